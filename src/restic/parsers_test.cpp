/*
 * Checks the parsers of restic's output against sample text, with no restic process involved. The
 * stream readers get their input from in-memory Reader objects, some of which split it into small
 * pieces, count it or fail on purpose, while the document and line parsers take a string directly.
 * Most tests walk a table of cases, and SCOPED_TRACE names the failing one. The Spanish error
 * texts are compared too, so rewording a message means updating the expectations here.
 */
#include <gtest/gtest.h>

#include "restic/internal.h"

namespace velmora::restic {
namespace {

// Literal restic 0.18 output.
const std::string kStatusScanning =
    R"({"message_type":"status","percent_done":0,"total_files":2,"total_bytes":3000005,"current_files":["/src/a.bin","/src/b c.txt"]})";
// Unlike the scanning line, this one carries seconds_remaining, and the tests expect TotalKnown to
// be true only for this one.
const std::string kStatusDone =
    R"({"message_type":"status","seconds_remaining":3,"percent_done":0.68,"total_files":2,"files_done":1,"total_bytes":3000005,"bytes_done":2053678,"current_files":["/src/a.bin"]})";
// The three file counters differ from each other, as do the three directory counters, and
// data_added is 51 bytes above data_added_packed, so a mix-up within a group shows.
const std::string kSummary =
    R"({"message_type":"summary","files_new":2,"files_changed":1,"files_unmodified":4,"dirs_new":1,"dirs_changed":2,"dirs_unmodified":3,"data_blobs":4,"tree_blobs":2,"data_added":3001198,"data_added_packed":3001147,"total_files_processed":7,"total_bytes_processed":3000005,"total_duration":0.94,"backup_start":"2026-12-15T06:02:45.988086182Z","backup_end":"2026-12-15T06:02:46.931471252Z","snapshot_id":"d7a025b971765a65186a5670732de54ae98ee2e12e6287352b136069c8140ef2"})";

struct Collected {
  outputResult res;
  std::vector<Progress> progress;
};

// Runs readOutput over a string and keeps the progress reports in order of arrival. A small chunk
// forces lines to be put together from several reads.
Collected read(const std::string& out, size_t chunk = SIZE_MAX) {
  Collected c;
  StringReader r(out, chunk);
  c.res = readOutput(r, [&](const Progress& p) { c.progress.push_back(p); });
  return c;
}

TEST(ReadOutputTest, StatusAndSummary) {
  // Pieces of 1 and 13 bytes break lines, and the "\r\n" pair, across reads; the results must be
  // the same as with unlimited pieces.
  for (size_t chunk : {size_t(1), size_t(13), SIZE_MAX}) {
    SCOPED_TRACE(chunk);
    // The three lines end in a line feed, in a carriage return plus line feed, and in nothing at
    // all, so each way of ending a line is covered.
    auto c = read(kStatusScanning + "\n" + kStatusDone + "\r\n" + kSummary, chunk);
    ASSERT_FALSE(c.res.err);
    ASSERT_EQ(c.progress.size(), 2u);
    EXPECT_EQ(c.progress[0].TotalBytes, 3000005);
    EXPECT_EQ(c.progress[0].TotalFiles, 2);
    // The scanning line has no bytes_done, so the count keeps its default of zero.
    EXPECT_EQ(c.progress[0].BytesDone, 0);
    EXPECT_FALSE(c.progress[0].TotalKnown);
    EXPECT_EQ(c.progress[1].BytesDone, 2053678);
    EXPECT_EQ(c.progress[1].FilesDone, 1);
    EXPECT_TRUE(c.progress[1].TotalKnown);
    ASSERT_TRUE(c.res.summary);
    const backupSummary& s = *c.res.summary;
    EXPECT_EQ(s.SnapshotID, "d7a025b971765a65186a5670732de54ae98ee2e12e6287352b136069c8140ef2");
    EXPECT_EQ(s.FilesNew, 2);
    EXPECT_EQ(s.FilesChanged, 1);
    EXPECT_EQ(s.FilesUnmodified, 4);
    EXPECT_EQ(s.DirsNew, 1);
    EXPECT_EQ(s.DirsChanged, 2);
    EXPECT_EQ(s.DirsUnmodified, 3);
    EXPECT_EQ(s.DataAdded, 3001198);
    EXPECT_EQ(s.DataAddedPacked, 3001147);
    EXPECT_EQ(s.TotalFilesProcessed, 7);
    EXPECT_EQ(s.TotalBytesProcessed, 3000005);
  }
}

// Lines that cannot be used are skipped without an error. Several cases contain the quoted words
// "summary" or "status" and so pass the text search in readMessages; they must then be dropped
// because of their type, their shape or a missing snapshot id.
TEST(ReadOutputTest, IgnoredLines) {
  struct Case {
    std::string name, out;
    size_t progress;
    bool summary;
  };
  // Each case gives the number of progress reports and whether a summary remains. In the last one
  // a null bytes_done still yields a report, whereas a fractional 1.5 or a quoted "1" in an
  // integer member drops the whole line.
  std::vector<Case> cases{
      {"empty stdout", "", 0, false},
      {"garbage", "no json at all\n{{{\n\x01\x02\n", 0, false},
      {"summary with empty snapshot id", R"({"message_type":"summary","snapshot_id":""})", 0, false},
      {"summary without snapshot id", R"({"message_type":"summary","files_new":1})", 0, false},
      {"summary of a wrong type", R"({"message_type":"summary","files_new":"1","snapshot_id":"x"})", 0, false},
      {"array where an object is expected",
       R"([{"message_type":"summary","snapshot_id":"x"}])"
       "\n"
       R"(["status"])",
       0, false},
      {"status mentioned but another type", R"({"message_type":"verbose_status","action":"status"})", 0, false},
      {"float where an integer is expected", R"({"message_type":"status","bytes_done":1.5})", 0, false},
      {"a later summary replaces an earlier one",
       R"({"message_type":"summary","snapshot_id":"a"})"
       "\n"
       R"({"message_type":"summary","snapshot_id":"b"})",
       0, true},
      {"null values are zero", R"({"message_type":"status","bytes_done":null,"seconds_remaining":0})", 1, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = read(tc.out);
    EXPECT_FALSE(c.res.err);
    EXPECT_EQ(c.progress.size(), tc.progress);
    EXPECT_EQ(c.res.summary.has_value(), tc.summary);
  }
  // The table only sees that some summary exists; this shows that it is the second one, "b", that
  // was kept.
  EXPECT_EQ(read(R"({"message_type":"summary","snapshot_id":"a"})"
                 "\n"
                 R"({"message_type":"summary","snapshot_id":"b"})")
                .res.summary->SnapshotID,
            "b");
}

// The input is a good summary, a line of 2 MiB and a status line. The long line sets the error,
// but reading goes on to the end: a child process would block on a full pipe if its output were no
// longer read.
TEST(ReadOutputTest, OverlongLineIsAnErrorAndTheRestIsDrained) {
  std::string big(2 << 20, 'x');
  std::string out = kSummary + "\n" + big + "\n" + kStatusDone + "\n";
  size_t consumed = 0;
  // Wraps a StringReader and adds up the bytes it hands out. The total lives outside the object,
  // so it can be compared with the input size after the read.
  struct Counting : Reader {
    StringReader inner;
    size_t& n;
    Counting(std::string_view s, size_t& total) : inner(s, 4096), n(total) {}
    Result<size_t> read(char* b, size_t k) override {
      auto r = inner.read(b, k);
      if (r) n += *r;
      return r;
    }
  } r(out, consumed);
  auto res = readOutput(r, [](const Progress&) {});
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err.text(), "leyendo la salida de restic: una línea de la salida pasa de 1 MiB");
  // The error is wrapped with a prefix, so the check goes through Is, which looks inside it, and
  // not through the text alone.
  EXPECT_TRUE(Is(res.err, errLineTooLong));
  EXPECT_TRUE(res.summary);  // what was seen before the error
  // Equality proves that the status line after the long one was read as well, although it was not
  // reported.
  EXPECT_EQ(consumed, out.size());
}

// A failure on the very first read comes back with the usual prefix. The null callback shows that
// progress reports are optional.
TEST(ReadOutputTest, ReadFailure) {
  struct Failing : Reader {
    Result<size_t> read(char*, size_t) override { return fail(Error("se rompió")); }
  } r;
  auto res = readOutput(r, nullptr);
  EXPECT_EQ(res.err.text(), "leyendo la salida de restic: se rompió");
}

// Pins the limit to the exact byte: a line of kMaxLine bytes passes and one of kMaxLine + 1 fails,
// whether or not a line feed follows. The line ending does not count towards the length.
TEST(ReadOutputTest, LineLimit) {
  // A summary padded with white space, which JSON allows, to n bytes.
  auto padded = [](size_t n) { return kSummary + std::string(n - kSummary.size(), ' '); };
  struct Case {
    std::string name, out;
    bool tooLong;
  };
  std::vector<Case> cases{
      {"a line of exactly the limit", padded(kMaxLine) + "\n", false},
      {"a carriage return is not counted", padded(kMaxLine) + "\r\n", false},
      {"a last line of exactly the limit without line feed", padded(kMaxLine), false},
      {"one byte more", padded(kMaxLine + 1) + "\n", true},
      {"one byte more without line feed", padded(kMaxLine + 1), true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Reads of 1000 bytes spread each line over many calls, so the limit has to hold for the whole
    // line and not for a single piece.
    auto c = read(tc.out, 1000);
    EXPECT_EQ(Is(c.res.err, errLineTooLong), tc.tooLong) << c.res.err.text();
    // A line over the limit is not parsed, even though what exceeds it is only white space after a
    // valid summary.
    EXPECT_EQ(c.res.summary.has_value(), !tc.tooLong);
  }
}

// Ids must come out flat and in order across groups. The sample has a group with two removals, one
// whose "remove" is null and one without "keep" or "tags", and gives d7a0, e8b1, f9c2; the kept k1
// must not appear.
TEST(ParseForgottenTest, Outputs) {
  // Literal shape of restic 0.18 forget --json (shortened snapshot records).
  const std::string two =
      R"([{"tags":["policy=p1","velmora"],"host":"h1","paths":null,"keep":[{"id":"k1","short_id":"k1"}],"remove":[{"time":"2026-12-15T06:02:45Z","paths":["/tmp/src"],"id":"d7a0","short_id":"d7a0"},{"id":"e8b1"}],"reasons":[]},)"
      R"({"tags":["db=x","policy=p1","velmora"],"host":"h1","keep":[],"remove":null},{"host":"h2","remove":[{"id":"f9c2"}]}])";
  struct Case {
    std::string name, out;
    std::vector<std::string> ids;
    std::string err;
  };
  // An empty err marks a case that must succeed. Otherwise it is a prefix of the expected message,
  // because after it the text may come from the JSON parser, as for the "Fatal:" line.
  std::vector<Case> cases{
      {"groups in order", two, {"d7a0", "e8b1", "f9c2"}, ""},
      {"nothing printed", "", {}, ""},
      {"only white space", " \n\t\n", {}, ""},
      {"empty list", "[]", {}, ""},
      {"object instead of list",
       R"({"remove":[]})",
       {},
       "salida inesperada de `restic forget`: se esperaba una lista de grupos y llegó un objeto"},
      {"not json", "Fatal: unable to create lock", {}, "salida inesperada de `restic forget`: "},
      {"id of a wrong type",
       R"([{"remove":[{"id":5}]}])",
       {},
       "salida inesperada de `restic forget`: se esperaba un texto y llegó un número"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ids = parseForgotten(tc.out);
    if (tc.err.empty()) {
      ASSERT_TRUE(ids) << ids.error().text();
      EXPECT_EQ(*ids, tc.ids);
    } else {
      ASSERT_FALSE(ids);
      EXPECT_TRUE(ids.error().text().starts_with(tc.err)) << ids.error().text();
    }
  }
}

TEST(ParsePrunedTest, Units) {
  struct Case {
    std::string out;
    int64_t want;
  };
  // The "to repack:" line also has a slash and a size, so a parser that took the first size it met
  // would return 0 in the first case.
  const std::string head = "loading indexes...\n\nto repack:             0 blobs / 0 B\n";
  // From the PiB case on, the input is unusable in some way: an unknown unit, text that is no
  // number, an extra word, no slash, a value that overflows or is not finite, or no total line.
  // All of these give 0.
  std::vector<Case> cases{
      {head + "total prune:           3 blobs / 1.908 MiB\nremaining:  7 blobs / 2.862 MiB\n", 2000683},
      {"total prune:  112 blobs / 12.791 MiB", 13412335},
      {"total prune:  0 blobs / 0 B", 0},
      {"total prune:  5 blobs / 517 B", 517},
      {"total prune:  5 blobs / 1.500 KiB", 1536},
      {"total prune:  5 blobs / 2.250 GiB", 2415919104},
      {"total prune:  5 blobs / 1.001 TiB", 1100611139403},
      {"  total prune:  5 blobs / 3 B  \nsecond total prune:  1 blobs / 9 B", 3},
      {"total prune:  5 blobs / 3 PiB", 0},
      {"total prune:  5 blobs / x MiB", 0},
      {"total prune:  5 blobs / 3 MiB extra", 0},
      {"total prune:  5 blobs", 0},
      {"total prune:  5 blobs / 1e300 TiB", 0},
      {"total prune:  5 blobs / nan B", 0},
      {"remaining:  7 blobs / 2.862 MiB", 0},
      {"", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.out);
    EXPECT_EQ(parsePruned(tc.out), tc.want);
  }
}

// Only a line of exactly four words with plain digits in third place counts. When two lines
// qualify the first wins, so the second case gives 12 and not 3 or 15; a twenty-digit number is
// ignored and not cut short.
TEST(ParseUnlockedTest, Outputs) {
  struct Case {
    std::string out;
    int want;
  };
  std::vector<Case> cases{
      {"successfully removed 1 locks\n", 1},
      {"repository 1a2b opened\n  successfully removed 12 locks  \nsuccessfully removed 3 locks", 12},
      {"", 0},
      {"successfully removed locks", 0},
      {"successfully removed x locks", 0},
      {"successfully removed -1 locks", 0},
      {"successfully removed 99999999999999999999 locks", 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.out);
    EXPECT_EQ(parseUnlocked(tc.out), tc.want);
  }
}

// The second record has only paths and an id, so the parsers must cope without the time, host and
// tags.
const std::string kSnapshots =
    R"([{"time":"2026-12-15T06:02:47.034705528Z","tree":"25eb","paths":["/tmp/rlit/src","/etc/hosts"],"hostname":"h1","username":"root","tags":["velmora","policy=p1"],"program_version":"restic 0.18.0","id":"5217","short_id":"5217"},)"
    R"({"paths":["/srv"],"id":"6328"}])";

TEST(ParseSnapshotsTest, IDsAndPaths) {
  auto ids = parseSnapshotIDs(kSnapshots);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"5217", "6328"}));
  EXPECT_EQ(*parseSnapshotIDs("[]"), std::vector<std::string>{});

  // The paths are those of the record whose id equals the second argument, in their listed order.
  auto one = parseSnapshotPaths(R"([{"paths":["/tmp/rlit/src","/etc/hosts"],"id":"5217"}])", "5217");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (std::vector<std::string>{"/tmp/rlit/src", "/etc/hosts"}));

  struct Case {
    std::string out, err;
  };
  // An empty list and a list without the wanted id give the same message. The record with a text
  // in "paths" has no id at all, yet its shape is what gets reported, so a malformed record is not
  // passed over as a mere mismatch.
  std::vector<Case> cases{
      {"[]", "restic no encontró el snapshot abc"},
      {kSnapshots, "restic no encontró el snapshot abc"},
      {"", "salida inesperada de `restic snapshots`: "},
      {R"({"id":"x"})",
       "salida inesperada de `restic snapshots`: se esperaba una lista de snapshots y llegó un objeto"},
      {R"([{"paths":"/x"}])",
       "salida inesperada de `restic snapshots`: se esperaba una lista de rutas y llegó un texto"},
      {R"([1])", "salida inesperada de `restic snapshots`: se esperaba un snapshot y llegó un número"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.out);
    auto p = parseSnapshotPaths(tc.out, "abc");
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().text().starts_with(tc.err)) << p.error().text();
  }
  // A numeric id is an error, not a record to skip.
  EXPECT_FALSE(parseSnapshotIDs(R"([{"id":7}])"));
}

// The listing has one JSON object per line, and only nodes of type "file" are kept. The snapshot
// header, the directory, the symlink and the garbage line are passed over without an error, as is
// the file whose size is a text.
TEST(ParseFilesTest, OnlyFileNodes) {
  const std::string out =
      R"({"time":"2026-12-15T06:02:47Z","paths":["/src"],"id":"5217","message_type":"snapshot","struct_type":"snapshot"})"
      "\n"
      R"({"name":"src","type":"dir","path":"/src","uid":0,"mode":2147484141,"message_type":"node","struct_type":"node"})"
      "\n"
      R"({"name":"a.bin","type":"file","path":"/src/a.bin","uid":0,"gid":0,"size":3000000,"mode":420,"message_type":"node","struct_type":"node"})"
      "\n"
      R"({"name":"l","type":"symlink","path":"/src/l","linktarget":"a.bin","struct_type":"node"})"
      "\n"
      "garbage\n"
      R"({"name":"b c.txt","type":"file","path":"/src/b c.txt","size":5,"struct_type":"node"})"
      "\n"
      R"({"name":"empty","type":"file","path":"/src/empty","struct_type":"node"})"
      "\n"
      R"({"type":"file","path":"/src/bad","size":"5","struct_type":"node"})"
      "\n"
      R"({"type":"file","path":"/src/last","size":1,"struct_type":"node"})";
  auto files = parseFiles(out);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].Path, "/src/a.bin");
  EXPECT_EQ(files[0].Size, 3000000);
  EXPECT_EQ(files[1].Path, "/src/b c.txt");
  // The node for "/src/empty" has no size member, which reads as zero and does not exclude it.
  EXPECT_EQ(files[2].Size, 0);
  EXPECT_EQ(files[3].Path, "/src/last");
  EXPECT_TRUE(parseFiles("").empty());
}

// A file is charged the size of its File record plus the length of its path, so a budget of three
// such charges takes exactly three lines and refuses the fourth.
TEST(FileListingTest, StopsAtItsBudget) {
  std::string line = R"({"struct_type":"node","type":"file","path":"/d/0123456789","size":1})"
                     "\n";
  const size_t perFile = sizeof(File) + std::string("/d/0123456789").size();
  struct Case {
    size_t files;
    bool fits;
  };
  // Three files land exactly on the budget, four go one past it, and forty check that the listing
  // stays failed when writing continues after the refusal.
  for (Case tc : {Case{3, true}, Case{4, false}, Case{40, false}}) {
    SCOPED_TRACE(tc.files);
    fileListing listing(3 * perFile);
    Error first;
    // Writing goes on after an error, and only the first error is kept for the comparison below.
    for (size_t i = 0; i < tc.files; ++i)
      if (Error e = listing.write(line); e && !first) first = e;
    auto files = listing.finish();
    EXPECT_EQ(files.has_value(), tc.fits);
    if (tc.fits) {
      EXPECT_EQ(files->size(), tc.files);
      EXPECT_FALSE(first);
      continue;
    }
    // The message gives the budget in whole MiB, and this tiny one comes out as 0.
    EXPECT_EQ(files.error().text(), "el listado del snapshot pasa de 0 MiB");
    EXPECT_EQ(first.text(), files.error().text());  // known at once, so restic is stopped
  }
}

// A reported size of zero is valid and must differ from a missing one: "total_size":0 succeeds,
// while a missing or null member, or a document that is just null, is an error.
TEST(ParseStatsTest, Outputs) {
  struct Case {
    std::string out;
    int64_t size;
    std::string err;
  };
  // A wrong type for the document and a wrong type for total_size have separate messages. The
  // blank case checks only the prefix, as the rest is the JSON parser's wording.
  std::vector<Case> cases{
      {R"({"total_size":3000901,"total_uncompressed_size":3001390,"compression_ratio":1.0001,"total_blob_count":6,"snapshots_count":1})",
       3000901, ""},
      {R"({"total_size":0,"snapshots_count":0})", 0, ""},
      {R"({"snapshots_count":0})", 0, "restic stats no informó el tamaño del repositorio"},
      {R"({"total_size":null})", 0, "restic stats no informó el tamaño del repositorio"},
      {"null", 0, "restic stats no informó el tamaño del repositorio"},
      {R"([{"total_size":1}])", 0, "salida de restic stats: se esperaba un objeto y llegó un arreglo"},
      {R"({"total_size":"1"})", 0, "salida de restic stats: se esperaba un número entero y llegó un texto"},
      {"", 0, "salida de restic stats: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.out);
    auto s = parseStats(tc.out);
    if (tc.err.empty()) {
      ASSERT_TRUE(s) << s.error().text();
      EXPECT_EQ(*s, tc.size);
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().text().starts_with(tc.err)) << s.error().text();
    }
  }
}

// Restored and skipped amounts both count as done: 5 + 10 bytes give 15, and 1 + 2 files give 3.
TEST(ReadRestoreOutputTest, StatusAndSummary) {
  const std::string out =
      R"({"message_type":"status","percent_done":0.0000016,"total_files":3,"files_restored":1,"files_skipped":2,"total_bytes":3000005,"bytes_restored":5,"bytes_skipped":10})"
      "\n"
      R"({"message_type":"verbose_status","action":"restored","item":"/src/a"})"
      "\n"
      "[\"summary\"]\n"
      R"({"message_type":"summary","total_files":3,"files_restored":3,"total_bytes":3000005,"bytes_restored":3000005})"
      "\n";
  std::vector<Progress> seen;
  StringReader r(out);
  auto res = readRestoreOutput(r, [&](const Progress& p) { seen.push_back(p); });
  ASSERT_FALSE(res.err);
  // Only the plain status line is reported. The "verbose_status" line lacks the exact quoted word,
  // and the array holding "summary" is no object, so neither adds a report or an error.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].BytesDone, 15);
  EXPECT_EQ(seen[0].FilesDone, 3);
  EXPECT_EQ(seen[0].TotalBytes, 3000005);
  EXPECT_EQ(seen[0].TotalFiles, 3);
  // There is no seconds_remaining in this status line, and the total counts as not known.
  EXPECT_FALSE(seen[0].TotalKnown);
  ASSERT_TRUE(res.summary);
  EXPECT_EQ(res.summary->FilesRestored, 3);
  EXPECT_EQ(res.summary->BytesRestored, 3000005);

  // The line limit applies to restore output too: 3 MiB without a single line feed ends in the
  // same error.
  std::string huge(3 << 20, 'y');
  StringReader big(huge);
  res = readRestoreOutput(big, nullptr);
  EXPECT_TRUE(Is(res.err, errLineTooLong));
}

// A drive is a directory whose path is a slash and one letter. That leaves out "/tmp", the digit
// "/1" and "/E", which is a file; lines that are not JSON are skipped.
TEST(ParseDrivesTest, DriveFolders) {
  const std::string out = R"({"id":"5217","struct_type":"snapshot"})"
                          "\n"
                          R"({"name":"C","type":"dir","path":"/C","struct_type":"node"})"
                          "\n"
                          R"({"name":"d","type":"dir","path":"/d","struct_type":"node"})"
                          "\n"
                          R"({"name":"C","type":"dir","path":"/C","struct_type":"node"})"
                          "\n"
                          R"({"name":"c","type":"dir","path":"/c","struct_type":"node"})"
                          "\n"
                          R"({"name":"tmp","type":"dir","path":"/tmp","struct_type":"node"})"
                          "\n"
                          R"({"name":"E","type":"file","path":"/E","struct_type":"node"})"
                          "\n"
                          R"({"name":"1","type":"dir","path":"/1","struct_type":"node"})"
                          "\n"
                          "not json\n"
                          R"({"type":"dir","path":"/F","struct_type":"node"})";
  // The second "C" is dropped as a duplicate, but "c" stays, so comparison respects case and the
  // order is that of first appearance. "F" has no name member, which shows that the letter comes
  // from the path.
  EXPECT_EQ(parseDrives(out), (std::vector<std::string>{"C", "d", "c", "F"}));
}

}  // namespace
}  // namespace velmora::restic
