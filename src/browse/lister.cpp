/*
 * Runs browse requests on background tasks with a time limit, and supplies the path and UTF-8
 * helpers that listings use. List takes one of a fixed number of slots, starts a task that runs
 * the work, and waits for its answer or for a timeout. The task, not the waiting caller, gives the
 * slot back, so listings stuck on a dead share keep counting as busy. systemWork is the work for
 * the real system and chooses by the request's Kind. The text helpers all step through their input
 * with sequenceLength.
 */
#include <algorithm>
#include <cstdint>

#include "base/sync.h"
#include "browse/browse.h"
#include "browse/folders.h"
#include "browse/userfolders.h"

namespace velmora::browse {

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(8);
constexpr char kBusy[] = "hay demasiados listados sin terminar (¿un recurso de red caído?)";
constexpr char kTimeout[] = "el listado no terminó a tiempo (¿un recurso de red caído?)";

// Length of the valid UTF-8 sequence at the start of s; 0 when there is none.
size_t sequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could start only overlong forms.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// n must be the nonzero result of sequenceLength for s. For "ñ", bytes C3 B1, it gives 3 << 6 |
// 0x31 = 0xF1.
uint32_t decode(std::string_view s, size_t n) {
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i])); };
  if (n == 1) return b(0);
  if (n == 2) return (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
  if (n == 3) return (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  return (b(0) & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
}

uint32_t lowerRune(uint32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  // Latin-1, Greek and Cyrillic capitals lie 32 below their small letters. 0xD7 is the
  // multiplication sign and 0x3A2 is unassigned, so both are skipped.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
    return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  // Latin Extended-A pairs an upper-case letter with the next code point.
  bool evenUpper = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
  bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
  if ((evenUpper && c % 2 == 0) || (oddUpper && c % 2 == 1)) return c + 1;
  if (c == 0x178) return 0xFF;
  return c;
}

api::BrowseListing dispatch(const api::BrowseRequest& req) {
  if (req.Kind == "user-folders") {
    api::BrowseListing out;
    out.Entries = std::vector<api::BrowseEntry>{};
    out.UserFolders = Find();
    return out;
  }
  if (req.Kind.empty() || req.Kind == "list") return listSystem(req);
  return failed(req.Path, "unknown", "pedido del explorador desconocido: " + req.Kind);
}

}  // namespace

api::BrowseListing systemWork(const api::BrowseRequest& req) { return dispatch(req); }

// c must be a valid code point, since nothing is checked here. Shifts bind tighter than & and |,
// so 0xF1 gives 0xC0 | 3 and 0x80 | 0x31, the bytes C3 B1.
void appendRune(uint32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Entries is set to an empty list rather than left unset, so callers can read it after an error
// too.
api::BrowseListing failed(std::string path, std::string code, std::string message) {
  api::BrowseListing out;
  out.Path = std::move(path);
  out.Entries = std::vector<api::BrowseEntry>{};
  out.Error = api::BrowseError{std::move(code), std::move(message)};
  return out;
}

Lister::Lister(Duration timeout, Work work)
    : timeout_(timeout > Duration::zero() ? timeout : kDefaultTimeout), work_(std::move(work)) {}

// Running tasks use work_, mu_ and busy_ through this, so they must end before the members go. A
// stuck listing holds up the destructor.
Lister::~Lister() { tasks_.wait(); }

api::BrowseListing Lister::List(const Context& ctx, const api::BrowseRequest& req) const {
  {
    std::lock_guard l(mu_);
    // Tested and raised under one lock, so two callers cannot both take the last slot.
    if (busy_ >= kSlots) return failed(req.Path, "busy", kBusy);
    ++busy_;
  }
  OneSlot<api::BrowseListing> done;
  // req and done are captured by value because the task may outlive this call after a timeout.
  tasks_.start([this, req, done] {
    std::ignore = done.trySend(work_(req));  // the only sender: the slot is free
    std::lock_guard l(mu_);
    --busy_;
  });
  auto listing = done.receiveFor(ctx, timeout_);
  if (listing) return std::move(*listing);
  // Both ways of giving up share the code "timeout"; the message tells a finished context from a
  // listing that took too long.
  if (ctx.done()) return failed(req.Path, "timeout", ctx.err().text());
  return failed(req.Path, "timeout", kTimeout);
}

// Works on the text alone, without asking the file system. "/a/./b//../c" gives "/a/c", and an
// empty path gives ".".
std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the top of a rooted path ".." is dropped, so "/../x" gives "/x"; a relative path keeps
      // it, so "../../x" stays as it is.
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = sequenceLength(s.substr(i));
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  bool inBad = false;
  for (size_t i = 0; i < s.size();) {
    size_t n = sequenceLength(s.substr(i));
    if (n == 0) {
      // A run of bad bytes gives a single U+FFFD: "a", FF, FE, "b" becomes "a", U+FFFD, "b".
      if (!inBad) out += "\xEF\xBF\xBD";
      inBad = true;
      ++i;
      continue;
    }
    inBad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::string foldCase(std::string_view s) {
  std::string out;
  // Enough for the whole result: each mapping in lowerRune keeps the encoded length, and bad bytes
  // are copied one for one.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = sequenceLength(s.substr(i));
    if (n == 0) {
      out += s[i++];
      continue;
    }
    appendRune(lowerRune(decode(s.substr(i), n)), out);
    i += n;
  }
  return out;
}

// Appends to out without clearing it, and gives in one pass what foldCase(validUTF8(s)) would.
// Returns false if any byte was bad, so the caller need not check the name again.
bool appendKey(std::string_view s, std::string& out) {
  bool valid = true, inBad = false;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {  // most names are ASCII
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      inBad = false;
      ++i;
      continue;
    }
    size_t n = sequenceLength(s.substr(i));
    if (n == 0) {
      if (!inBad) out += "\xEF\xBF\xBD";
      valid = false;
      inBad = true;
      ++i;
      continue;
    }
    inBad = false;
    appendRune(lowerRune(decode(s.substr(i), n)), out);
    i += n;
  }
  return valid;
}

}  // namespace velmora::browse
