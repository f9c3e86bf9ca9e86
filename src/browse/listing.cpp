// The rules of one folder listing, over whatever the platform's Folder reads.
// While reading, only the names, types and sort keys of the entries that can
// still be among the 1000 answered are held; the records sent are built,
// looked up and probed for those 1000 alone.
#include <algorithm>
#include <chrono>

#include "browse/browse.h"
#include "browse/folders.h"

namespace velmora::browse {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Windows file attributes that give flags.
constexpr uint32_t kHidden = 0x2, kSystem = 0x4;
// Any one of these bits is enough for the "cloud" flag.
constexpr uint32_t kCloud = 0x1000 | 0x40000 | 0x400000;

// Decides both the first level of the order and what is still taken when files are not wanted.
bool listedFirst(Kind k) { return k == Kind::dir || k == Kind::link; }

const char* typeName(Kind k) {
  switch (k) {
    case Kind::dir:
      return "dir";
    case Kind::link:
      return "link";
    case Kind::file:
      return "file";
    case Kind::other:
      break;
  }
  return "other";
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // Either slash at the end counts on both platforms, so "/" and "tmp" give "/tmp", not "//tmp".
  if (out.empty() || (out.back() != '/' && out.back() != '\\')) out += kSeparator;
  out += name;
  return out;
}

// Keeps the flags sorted and without repeats. The binary search needs them sorted already, which
// is how nameFlags() returns them.
void addFlag(api::BrowseEntry& e, const std::string& flag) {
  auto at = std::lower_bound(e.Flags.begin(), e.Flags.end(), flag);
  if (at == e.Flags.end() || *at != flag) e.Flags.insert(at, flag);
}

bool hasFlag(const api::BrowseEntry& e, std::string_view flag) {
  return std::find(e.Flags.begin(), e.Flags.end(), flag) != e.Flags.end();
}

// Builds the record to send from a held item. The folder is asked with the raw name, the one it
// gave, while Name and Path carry the cleaned text.
api::BrowseEntry describe(Folder& folder, const std::string& dir, const Names& names, const Names::Item& item) {
  const std::string_view raw = names.name(item);
  api::BrowseEntry e;
  e.Name = item.invalid ? validUTF8(raw) : std::string(raw);
  e.Path = join(dir, e.Name);
  e.Type = typeName(item.kind);
  e.Flags = nameFlags(raw, item.invalid, item.attributes);
  switch (item.kind) {
    case Kind::link:
      e.Target = validUTF8(folder.linkTarget(raw));
      break;
    case Kind::dir:
      // These must be in place before probe(), which skips folders by their flags.
      for (const auto& f : folder.mountFlags(raw)) addFlag(e, f);
      break;
    case Kind::file:
      // A status that came with the reading saves a second lookup. With neither, size and time are
      // left untouched.
      if (auto st = item.status ? item.status : folder.status(raw)) {
        e.Size = st->size;
        e.ModTime = st->modTime;
      }
      break;
    case Kind::other:
      break;
  }
  return e;
}

bool probed(const api::BrowseEntry& e) {
  return e.Type == "dir" && !hasFlag(e, "mount") && !hasFlag(e, "network") && !hasFlag(e, "cloud") &&
         !hasFlag(e, "invalid-name");
}

// Pairs entries[i] with names.items()[i], so the names must be sorted before the entries are built
// and not touched afterwards.
void probe(Folder& folder, const Names& names, std::vector<api::BrowseEntry>& entries, bool files) {
  const auto deadline = Clock::now() + kProbeTime;
  for (size_t i = 0; i < entries.size(); ++i) {
    api::BrowseEntry& e = entries[i];
    if (!probed(e)) continue;
    // The limit covers all the probes together and is checked between them: one slow probe can run
    // past it. Folders not reached keep HasChildren unset, which means unknown rather than empty.
    if (Clock::now() >= deadline) return;
    switch (folder.probe(names.name(names.items()[i]), files)) {
      case Probe::found:
        e.HasChildren = true;
        break;
      case Probe::empty:
        e.HasChildren = false;
        break;
      case Probe::denied:
        addFlag(e, "unreadable");
        break;
      case Probe::failed:
        break;
    }
  }
}

}  // namespace

// Keeps the first keep_ names of the order seen so far in a heap whose front is the last of them.
// A new name either fills a free place, replaces the front or is dropped.
void Names::offer(std::string_view name, Kind kind, uint32_t attributes, std::optional<FileStatus> status) {
  if (!files_ && !listedFirst(kind)) return;
  // Counts names that are later dropped too, since listOpened() compares this with its limits.
  // Files skipped above do not count.
  ++taken_;
  if (keep_ == 0) return;
  const size_t start = text_.size();
  Item item;
  item.at = static_cast<uint32_t>(start);
  item.size = static_cast<uint32_t>(name.size());
  item.kind = kind;
  item.attributes = attributes;
  item.status = status;
  text_.append(name);
  const size_t keyAt = text_.size();
  item.invalid = !appendKey(name, text_);
  // The key is written right after the name and shared when equal. From an empty text, "abc"
  // leaves "abc" with keyAt 0; "Abc" leaves "Abcabc" with keyAt 3.
  if (std::string_view(text_).substr(keyAt) == name) {
    text_.resize(keyAt);  // the name is its own key
    item.keyAt = item.at;
    item.keySize = item.size;
  } else {
    item.keyAt = static_cast<uint32_t>(keyAt);
    item.keySize = static_cast<uint32_t>(text_.size() - keyAt);
  }

  auto less = [this](const Item& x, const Item& y) { return before(x, y); };
  if (items_.size() < keep_) {
    items_.push_back(item);
    std::push_heap(items_.begin(), items_.end(), less);
    return;
  }
  if (!before(item, items_.front())) {
    text_.resize(start);  // comes after all those held
    return;
  }
  std::pop_heap(items_.begin(), items_.end(), less);
  const Item& out = items_.back();
  // Counted before the slot is overwritten, because out refers to it. A shared key has no bytes of
  // its own to count.
  garbage_ += out.size + (out.keyAt != out.at ? out.keySize : 0);
  items_.back() = item;
  std::push_heap(items_.begin(), items_.end(), less);
  // Waiting until over half the text is dead spreads the cost of copying: 1000 bytes are rewritten
  // once more than 500 are garbage.
  if (garbage_ > text_.size() / 2) compact();
}

// Copies the live names and keys to a new text and moves the offsets. The heap stays valid, as the
// order depends on the characters and not on where they lie.
void Names::compact() {
  std::string text;
  text.reserve(text_.size() - garbage_);
  for (Item& i : items_) {
    const auto at = static_cast<uint32_t>(text.size());
    text.append(name(i));
    if (i.keyAt != i.at) {
      const auto keyAt = static_cast<uint32_t>(text.size());
      text.append(key(i));
      i.keyAt = keyAt;
    } else {
      i.keyAt = at;
    }
    // Set last: name(i) and the test for a shared key still need the old offset.
    i.at = at;
  }
  text_ = std::move(text);
  garbage_ = 0;
}

// Two different raw names can be sent as the same text, as "mal\xff" and "mal\xfe" are; the raw
// bytes then settle the order.
bool Names::before(const Item& a, const Item& b) const {
  if (listedFirst(a.kind) != listedFirst(b.kind)) return listedFirst(a.kind);
  if (int c = key(a).compare(key(b)); c != 0) return c < 0;
  // Equal keys: by the name as sent, then as spelt.
  if (a.invalid || b.invalid) {
    std::string sa = validUTF8(name(a)), sb = validUTF8(name(b));
    if (int c = sa.compare(sb); c != 0) return c < 0;
  }
  return name(a) < name(b);
}

// Turns the heap into a sorted list, first entry first. It is no longer a heap for offer(), so
// this comes after the last read.
void Names::sort() {
  std::sort_heap(items_.begin(), items_.end(), [this](const Item& a, const Item& b) { return before(a, b); });
}

std::vector<std::string> nameFlags(std::string_view name, bool invalid, uint32_t attributes) {
  std::vector<std::string> out;  // in alphabetical order
  if (attributes & kCloud) out.emplace_back("cloud");
  if (name.starts_with('.') || (attributes & kHidden)) out.emplace_back("hidden");
  if (invalid) out.emplace_back("invalid-name");
  if (attributes & kSystem) out.emplace_back("system");
  return out;
}

api::BrowseListing listOpened(Folder& folder, const std::string& path, bool files, Split* split) {
  Split times;
  // Each call stores the time since the previous one, so the four stages follow each other without
  // gaps.
  auto lap = [at = Clock::now()](Duration& d) mutable {
    auto now = Clock::now();
    d = now - at;
    at = now;
  };
  Names names(files, kMaxEntries);
  Folder::Read read = Folder::Read::more;
  while (read == Folder::Read::more && names.taken() < kMaxRead) read = folder.read(names);
  lap(times.read);

  api::BrowseListing out;
  out.Path = path;
  // A failed read still answers with what was taken before it, marked as incomplete.
  out.Truncated = read == Folder::Read::failed || names.taken() > kMaxEntries;
  names.sort();
  lap(times.sort);

  std::vector<api::BrowseEntry> entries;
  entries.reserve(names.items().size());
  for (const auto& item : names.items()) entries.push_back(describe(folder, path, names, item));
  lap(times.describe);
  probe(folder, names, entries, files);
  lap(times.probe);

  out.Entries = std::move(entries);
  if (split) *split = times;
  return out;
}

}  // namespace velmora::browse
