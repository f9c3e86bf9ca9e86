// The listing's rules over a folder in memory: the read cap, the cut, the
// order and the flags, whatever the platform's stream gives.
#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "browse/browse.h"
#include "browse/folders.h"

namespace velmora::browse {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// The defaults make an entry given by name alone a plain folder.
struct FakeEntry {
  std::string name;
  Kind kind = Kind::dir;
  uint32_t attributes = 0;
};

class FakeFolder : public Folder {
 public:
  // Reading fails on reaching index failAt; SIZE_MAX means it does not fail.
  explicit FakeFolder(std::vector<FakeEntry> entries, size_t failAt = SIZE_MAX)
      : entries_(std::move(entries)), failAt_(failAt) {}

  Read read(Names& names) override {
    ++batches;
    // A batch ends at the nearest of the batch size, the end of the entries and the failure point.
    size_t end = std::min({next_ + kReadBatch, entries_.size(), failAt_});
    for (; next_ < end; ++next_) names.offer(entries_[next_].name, entries_[next_].kind, entries_[next_].attributes);
    // Checked before the end, so 10 entries failing at 10 report a failure and not a finished
    // folder.
    if (next_ >= failAt_) return Read::failed;  // after what it read
    // The batch that takes the last entry already reports the end, with no empty read after it.
    return next_ >= entries_.size() ? Read::end : Read::more;
  }
  std::optional<FileStatus> status(std::string_view) override { return FileStatus{7, Time{}}; }
  std::string linkTarget(std::string_view name) override { return "/destino/" + std::string(name); }
  std::vector<std::string> mountFlags(std::string_view name) override {
    if (name == "nas") return {"mount", "network"};
    if (name == "disco") return {"mount"};
    return {};
  }
  Probe probe(std::string_view name, bool) override {
    // Recorded in the order of the calls, with the raw name, so a test can tell which folders were
    // looked into.
    probed.emplace_back(name);
    return name == "cerrada" ? Probe::denied : Probe::found;
  }

  // Counts the calls to read(), including one that fails.
  int batches = 0;
  std::vector<std::string> probed;

 private:
  std::vector<FakeEntry> entries_;
  size_t failAt_;
  size_t next_ = 0;
};

// Makes n folders, last name first: folders(3) gives d00002, d00001, d00000. The padding to five
// digits makes text order match number order.
std::vector<FakeEntry> folders(int n) {
  std::vector<FakeEntry> out;
  char name[16];
  for (int i = n - 1; i >= 0; --i) {
    std::snprintf(name, sizeof name, "d%05d", i);
    out.push_back({name});
  }
  return out;
}

// Entries must be set; the tests that could doubt it assert that first.
std::vector<std::string> names(const api::BrowseListing& l) {
  std::vector<std::string> out;
  for (const auto& e : *l.Entries) out.push_back(e.Name);
  return out;
}

TEST(ListingTest, ReadingStopsBetweenBatchesOnceTwentyThousandAreTaken) {
  // Given in descending order, so what was never read would come first.
  FakeFolder folder(folders(30000));
  auto out = listOpened(folder, "/x", false);
  // Batches are of 512. After 39 the count is 19,968, still under 20,000, so a fortieth is read
  // and 20,480 are taken.
  EXPECT_EQ(folder.batches, 40);  // 39 batches hold 19,968 entries
  EXPECT_TRUE(out.Truncated);
  auto got = names(out);
  ASSERT_EQ(got.size(), kMaxEntries);
  // The names run down from d29999, so the 20,480th is d09520: the first in order among those
  // read, though the folder holds smaller ones.
  EXPECT_EQ(got.front(), "d09520");
  EXPECT_EQ(out.Entries->front().Path, std::string("/x") + kSeparator + "d09520");
}

// Exactly 1000 entries are a whole answer and 1001 are cut. A failure marks the answer as
// truncated however few it has: 2000 entries failing at 600 give a batch of 512, then 88 more and
// the error, and those 600 are sent.
TEST(ListingTest, TruncatedWhenCutOrCutShortByAReadError) {
  struct Case {
    int entries;
    size_t failAt;
    bool truncated;
    size_t sent;
  } cases[] = {
      {1000, SIZE_MAX, false, 1000}, {1001, SIZE_MAX, true, 1000}, {10, 10, true, 10},
      {2000, 600, true, 600},        {0, SIZE_MAX, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.entries << " entries, failing at " << c.failAt);
    FakeFolder folder(folders(c.entries), c.failAt);
    auto out = listOpened(folder, "/x", false);
    EXPECT_FALSE(out.Error);
    EXPECT_EQ(out.Truncated, c.truncated);
    ASSERT_TRUE(out.Entries);
    auto got = names(out);
    EXPECT_EQ(got.size(), c.sent);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  }
}

// The order as the rule reads: folders and links first, then by the
// lower-cased name as sent, then by the name as sent.
std::vector<std::string> reference(const std::vector<FakeEntry>& all, bool files) {
  // Sorts everything with plain strings, with no heap or shared text, so that it can judge the
  // listing's way of keeping only the first names.
  struct Key {
    bool first;
    std::string folded, name, raw;
  };
  std::vector<Key> keys;
  for (const auto& e : all) {
    bool first = e.kind == Kind::dir || e.kind == Kind::link;
    if (!files && !first) continue;
    std::string name = validUTF8(e.name);
    keys.push_back({first, foldCase(name), name, e.name});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.first != b.first) return a.first;
    return std::tie(a.folded, a.name, a.raw) < std::tie(b.folded, b.name, b.raw);
  });
  std::vector<std::string> out;
  for (size_t i = 0; i < keys.size() && i < kMaxEntries; ++i) out.push_back(keys[i].name);
  return out;
}

// The octal escapes are needed because in "\xffB" the B would be read as another hexadecimal
// digit. The 17 stems give 680 entries in 40 rounds and 6800 in 400, below and above the 1000 sent
// both with files and without, and well under the read limit.
TEST(ListingTest, TheEntriesSentAreTheFirstOfTheWholeFolderSorted) {
  // Cases, scripts, names that are not UTF-8, two of them equal once cleaned
  // but for case ("\377B", "\376b").
  const char* stems[] = {"alfa", "Alfa", "ALFA",    "Ñandú",   "ñandú", "árbol", "ÁRBOL", "дом",  "ДОМ",
                         "Z",    "a",    "mal\xff", "mal\xfe", "\377B", "\376b", "_x",    "Œuvre"};
  // The kind changes with the round, and both round counts are multiples of four, so folders and
  // links are exactly half.
  const Kind kinds[] = {Kind::dir, Kind::file, Kind::link, Kind::other};
  // A folder that fits in one answer and one that is cut, each in three orders.
  for (int rounds : {40, 400}) {
    std::vector<FakeEntry> all;
    for (int i = 0; i < rounds; ++i)
      for (size_t s = 0; s < std::size(stems); ++s)
        all.push_back({stems[s] + std::to_string(i % 97) + (i >= 97 ? "-" + std::to_string(i) : ""),
                       kinds[i % std::size(kinds)]});
    std::vector<FakeEntry> shuffled = all;
    // The fixed seed gives the same order on each run, so a failure can be repeated.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    auto descending = all;
    // In descending order later names tend to displace those held, which works the heap and its
    // compaction hard.
    std::sort(descending.begin(), descending.end(), [](const auto& a, const auto& b) { return a.name > b.name; });
    struct Case {
      const char* order;
      const std::vector<FakeEntry>& entries;
    } cases[] = {{"as made", all}, {"shuffled", shuffled}, {"descending", descending}};
    for (const auto& c : cases)
      for (bool files : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << all.size() << " entries " << c.order << (files ? ", with files" : ", folders only"));
        FakeFolder folder(c.entries);
        auto out = listOpened(folder, "/x", files);
        const size_t eligible = files ? all.size() : all.size() / 2;  // half are folders and links
        EXPECT_EQ(out.Truncated, eligible > kMaxEntries);
        EXPECT_EQ(names(out), reference(c.entries, files));
      }
  }
}

// Covers each source of a flag and its effect on probing. Mounts, cloud folders and invalid names
// are not looked into, so their children stay unknown; "cerrada" is looked into but refused, so it
// gains "unreadable" and stays unknown too. Hidden and system folders are probed as usual.
TEST(ListingTest, FlagsTypesAndWhatIsProbed) {
  FakeFolder folder({
      {"plana"},
      {".oculta"},
      {"atributo", Kind::dir, 0x2},
      {"sistema", Kind::dir, 0x4 | 0x2},
      {"nube", Kind::dir, 0x1000},
      {"bajo demanda", Kind::dir, 0x400000},
      {"mal\xff", Kind::dir},
      {"nas"},
      {"disco"},
      {"cerrada"},
      {"enlace", Kind::link},
      {"archivo", Kind::file, 0x1000},
      {"tubo", Kind::other},
  });
  auto out = listOpened(folder, "/", true);
  struct Want {
    std::string name, type;
    std::vector<std::string> flags;
    // Unset means unknown, which differs from false.
    std::optional<bool> children;
  } want[] = {
      {".oculta", "dir", {"hidden"}, true},
      {"atributo", "dir", {"hidden"}, true},
      {"bajo demanda", "dir", {"cloud"}, {}},
      {"cerrada", "dir", {"unreadable"}, {}},
      {"disco", "dir", {"mount"}, {}},
      {"enlace", "link", {}, {}},
      {"mal\uFFFD", "dir", {"invalid-name"}, {}},
      {"nas", "dir", {"mount", "network"}, {}},
      {"nube", "dir", {"cloud"}, {}},
      {"plana", "dir", {}, true},
      {"sistema", "dir", {"hidden", "system"}, true},
      {"archivo", "file", {"cloud"}, {}},
      {"tubo", "other", {}, {}},
  };
  ASSERT_EQ(out.Entries->size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& e = (*out.Entries)[i];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(e.Name, want[i].name);
    // The listed path "/" already ends in a separator, so none is added on either platform.
    EXPECT_EQ(e.Path, "/" + want[i].name);
    EXPECT_EQ(e.Type, want[i].type);
    EXPECT_EQ(e.Flags, want[i].flags);
    EXPECT_EQ(e.HasChildren, want[i].children);
  }
  EXPECT_EQ((*out.Entries)[5].Target, "/destino/enlace");
  // The fake gives no status while reading, so this size comes from the separate lookup.
  EXPECT_EQ((*out.Entries)[11].Size, 7);
  EXPECT_EQ(folder.probed, (std::vector<std::string>{".oculta", "atributo", "cerrada", "plana", "sistema"}));
}

}  // namespace
}  // namespace velmora::browse
