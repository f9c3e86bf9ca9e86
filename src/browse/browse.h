// Remote browsing: listings of the machine's roots, of one folder or of the
// users' well-known folders, for the management web site. A listing never
// fails: every problem travels inside it as a code and a message.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "api/types.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/tasks.h"

namespace velmora::browse {

// What the agent's browse loop asks. Implementations are safe for concurrent use.
class Browser {
 public:
  virtual ~Browser() = default;
  virtual api::BrowseListing List(const Context& ctx, const api::BrowseRequest& req) const = 0;
};

// The work behind one request, run on a task of its own.
using Work = std::function<api::BrowseListing(const api::BrowseRequest&)>;

// The system's listings: roots, folders and users' folders.
api::BrowseListing systemWork(const api::BrowseRequest& req);

// Guards the work against dead network file systems: at most 4 listings
// unfinished at once (a fifth answers "busy" at once), and an answer
// ("timeout") after Timeout even when the work is stuck. A stuck work keeps
// its slot until it really ends. The agent holds one Lister, so the slots
// are the whole process's.
//
// Thread safety: List may be called from any thread. Destruction waits for
// every work still running.
class Lister : public Browser {
 public:
  static constexpr int kSlots = 4;

  explicit Lister(Duration timeout = {}, Work work = systemWork);
  ~Lister() override;
  Lister(const Lister&) = delete;
  Lister& operator=(const Lister&) = delete;

  api::BrowseListing List(const Context& ctx, const api::BrowseRequest& req) const override;

 private:
  Duration timeout_;
  Work work_;
  mutable std::mutex mu_;
  mutable int busy_ = 0;  // guarded by mu_
  mutable TaskGroup tasks_;
};

// A listing that carries only an error.
api::BrowseListing failed(std::string path, std::string code, std::string message);

// The path with repeated separators, "." and ".." removed ("/" when nothing is left).
std::string cleanPath(std::string_view path);

// s with every run of bytes that is not valid UTF-8 replaced by U+FFFD.
std::string validUTF8(std::string_view s);
bool isValidUTF8(std::string_view s);

// The order of names in a listing: lower-cased (Latin, Greek and Cyrillic
// letters), then exact.
std::string foldCase(std::string_view s);
// Appends the sort key of a name, foldCase(validUTF8(name)), in one pass;
// false when the name is not valid UTF-8.
bool appendKey(std::string_view name, std::string& out);

}  // namespace velmora::browse
