// Folder listings and the machine's roots. The listing's rules (what is
// kept, the order, the cut, the flags, the probing) are portable
// (listing.cpp); the platform supplies an opened Folder: a stream of names
// and types (with attributes, sizes and times where the stream has them),
// a status call per file sent that the stream said nothing of, and a probe.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "base/duration.h"
#include "base/timefmt.h"
#ifdef _WIN32
#include "diskspace/diskspace.h"
#endif

namespace velmora::browse {

inline constexpr size_t kMaxEntries = 1000;  // sent per listing
inline constexpr size_t kMaxRead = 20000;    // kept while reading a folder
inline constexpr size_t kReadBatch = 512;    // entries read between checks of kMaxRead
inline constexpr size_t kProbeBatch = 64;    // entries a probe reads at a time
inline constexpr auto kProbeTime = std::chrono::milliseconds(1500);

// An entry's type as the folder's stream gives it.
enum class Kind : uint8_t { dir, link, file, other };

struct FileStatus {
  int64_t size = 0;
  Time modTime;
};

// The names of one folder as read, packed, and only those that can still be
// among the first `keep` of the listing: the names and their sort keys in
// one text, a small record per name, the records kept as a heap with the
// last of them on top. A folder of 20,000 entries costs what 1000 do.
class Names {
 public:
  struct Item {
    uint32_t at = 0, keyAt = 0;  // offsets in text_
    uint32_t size = 0, keySize = 0;
    Kind kind = Kind::other;
    bool invalid = false;              // not valid UTF-8
    uint32_t attributes = 0;           // Windows file attributes (0 elsewhere)
    std::optional<FileStatus> status;  // when the stream gave it
  };

  Names(bool files, size_t keep) : files_(files), keep_(keep) {}

  // Takes one entry of the folder unless the listing leaves it out (without
  // files, only folders and links are kept). A file's status, when the
  // stream has it, saves a status call.
  void offer(std::string_view name, Kind kind, uint32_t attributes = 0, std::optional<FileStatus> status = {});
  // The entries taken, the ones no longer held too.
  size_t taken() const { return taken_; }

  // Puts the names held in listing order; nothing may be offered after.
  void sort();

  const std::vector<Item>& items() const { return items_; }
  std::string_view name(const Item& i) const { return std::string_view(text_).substr(i.at, i.size); }
  std::string_view key(const Item& i) const { return std::string_view(text_).substr(i.keyAt, i.keySize); }
  // The listing's order: folders and links first, then by key, then by name.
  bool before(const Item& a, const Item& b) const;

 private:
  void compact();

  bool files_;
  size_t keep_;
  size_t taken_ = 0;
  size_t garbage_ = 0;  // bytes of text_ no item refers to
  std::string text_;
  std::vector<Item> items_;
};

// What a probe of a sub-folder found.
enum class Probe { found, empty, denied, failed };

// An opened folder (platform code). Names are as the system spells them.
class Folder {
 public:
  virtual ~Folder() = default;
  enum class Read { more, end, failed };
  // Offers the next entries of the stream (at most kReadBatch, "." and ".."
  // left out) to names: more, the end of the folder, or a read error.
  virtual Read read(Names& names) = 0;
  // Size and time of a file; none when they cannot be read.
  virtual std::optional<FileStatus> status(std::string_view name) = 0;
  // A link's target as the system stores it; empty when it cannot be read.
  virtual std::string linkTarget(std::string_view name) = 0;
  // Flags of a sub-folder that is a mount point ("mount", and "network"
  // for a network file system); none for a plain folder.
  virtual std::vector<std::string> mountFlags(std::string_view name) = 0;
  // Whether a sub-folder holds an entry that counts (any with files, else a
  // folder or a link).
  virtual Probe probe(std::string_view name, bool files) = 0;
};

// Where one folder listing's time went (the benchmark reads it).
struct Split {
  Duration read{};      // names and types from the folder, the first 1000 held
  Duration sort{};      // sorting those held
  Duration describe{};  // per-entry status calls: sizes, times, links, mounts
  Duration probe{};     // probing folders for children
};

// The listing of an opened folder whose cleaned path is `path`.
api::BrowseListing listOpened(Folder& folder, const std::string& path, bool files, Split* split = nullptr);

// The name's flags from its spelling and the Windows attributes, sorted.
std::vector<std::string> nameFlags(std::string_view name, bool invalid, uint32_t attributes);

// The machine's roots for an empty path, else the folder req.Path names
// (platform code).
api::BrowseListing listSystem(const api::BrowseRequest& req, Split* split = nullptr);

// Windows paths as the listing takes them: "/" read as a backslash,
// repeated separators, "." and ".." removed, a bare drive given its
// backslash (C: is C:\ ), a share's root left without one (\\srv\share).
// None unless the result is a drive path or a share path; the device forms
// (\\?\ and \\.\ ) are neither.
std::optional<std::string> cleanWindowsPath(std::string_view path);

// Names as the system spells them in UTF-16, held as bytes: UTF-8, except
// that an unpaired surrogate keeps a three-byte form of its own. Those bytes
// are not UTF-8, so the name is flagged and cleaned where it is sent, yet
// toUTF16 turns them back into the name the system knows.
void appendUTF16(std::u16string_view units, std::string& out);
// The UTF-8 bytes of a code point (a surrogate's are the three of its form).
void appendRune(uint32_t c, std::string& out);
// The inverse of appendUTF16; other bytes that are not UTF-8 become U+FFFD.
std::u16string toUTF16(std::string_view bytes);

// The target kept in a reparse point's data (as FSCTL_GET_REPARSE_POINT
// answers): a symbolic link's or a junction's print name, else its
// substitute name in the form people write. Empty for other kinds of
// reparse point and for data that does not hold together.
std::string reparseTarget(std::string_view data);

#ifdef _WIN32
void appendUTF16(std::wstring_view units, std::string& out);
std::wstring toWide(std::string_view bytes);

// Opens the folder at a cleaned path; when it cannot be listed, the
// listing that answers the request instead.
std::expected<std::unique_ptr<Folder>, api::BrowseListing> openFolder(const std::string& path);
// The drives: removable, fixed and RAM disks ("mount"), network drives
// ("mount", "network"), in letter order.
api::BrowseListing listDrives(const diskspace::System& sys);
// The drives for an empty path, else the folder req.Path names.
api::BrowseListing listFolder(const api::BrowseRequest& req, Split* split = nullptr);
#else
struct MountPoint {
  std::string path;
  bool network = false;
  bool root = false;  // offered among the machine's roots
};

// The mount table, in path order, one entry per mount point.
struct Mounts {
  std::vector<MountPoint> points;
  const MountPoint* find(std::string_view path) const;
};
Mounts mountsFrom(std::string_view mountInfo);
// The process's mount table; empty when it cannot be read.
Mounts systemMounts();

// Roots for an empty path, else the folder named by req.Path.
api::BrowseListing listFolder(const api::BrowseRequest& req, const Mounts& mounts, Split* split = nullptr);
#endif

}  // namespace velmora::browse
