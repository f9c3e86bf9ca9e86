/*
 * Turns a command line into a data shape, and makes, reuses and reads back folders of
 * pseudo-random files. ensureDataset has generate fill a folder under a partial name and renames
 * it only at the end, so a folder under the final name is a finished one. warm comes after that,
 * since it opens the files by the names fileName gave them. One Random runs through a whole data
 * set, seeded from its size and file count, so equal shapes hold equal bytes. The context is
 * checked once per file, so a stop takes effect at the next file.
 */
#include "dataset.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/format.h"
#include "base/oserror.h"
#include "base/signals.h"

namespace velmora::bench {

namespace {

namespace fs = std::filesystem;

// Part of the layout on disk, but not of the data set's folder name: after changing it, warm would
// look in the wrong folders of a data set made earlier.
constexpr int kPerFolder = 100;

// splitmix64: fast, and plenty random for defeating dedup and compression.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Copies eight bytes a step and fewer at the end: n = 13 takes 8, then 5. The buffer must hold
  // at least n bytes.
  void fill(std::vector<char>& buf, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      uint64_t v = next();
      std::memcpy(buf.data() + i, &v, std::min<size_t>(8, n - i));
    }
  }
};

std::string fileName(int i) { return format("d%d/f%d.bin", i / kPerFolder, i); }

// Refills the one buffer for each chunk, so memory does not grow with the file: with a 1 MiB
// buffer, 2.5 MiB goes out as 1, 1 and 0.5.
Error writeRandom(const std::string& path, int64_t size, Random& rng, std::vector<char>& buf) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return osError("open", path, errno);
  Error err;
  for (int64_t left = size; left > 0 && !err;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    rng.fill(buf, n);
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) err = osError("write", path, errno);
    left -= static_cast<int64_t>(n);
  }
  if (::close(fd) != 0 && !err) err = osError("close", path, errno);
  return err;
}

// Sizes differ by at most one byte and add up to bytes: 10 bytes in 4 files make 3, 3, 2 and 2.
// The count divides, so it must not be zero.
Error generate(const Context& ctx, const std::string& dir, int64_t bytes, int files) {
  std::vector<char> buf(1 << 20);
  Random rng{static_cast<uint64_t>(bytes) * 31 + static_cast<uint64_t>(files)};
  for (int i = 0; i < files; i++) {
    if (ctx.done()) return ctx.err();
    // Files come in index order, so each folder is made just before its first file: i = 200 makes
    // d2, which takes f200 to f299.
    if (i % kPerFolder == 0) fs::create_directories(dir + "/" + format("d%d", i / kPerFolder));
    // The remainder goes one byte each to the first files.
    int64_t size = bytes / files + (i < bytes % files ? 1 : 0);
    if (Error e = writeRandom(dir + "/" + fileName(i), size, rng, buf)) return e;
  }
  return {};
}

}  // namespace

std::optional<Shape> parseShape(int argc, char** argv) {
  Shape o;
  if (argc > 3) return std::nullopt;
  if (argc > 1) {
    char* end = nullptr;
    double gib = std::strtod(argv[1], &end);
    // The negated comparison refuses NaN as well as zero and below; an empty argument parses as 0
    // and fails here too.
    if (*end != '\0' || !(gib > 0) || gib > 1024) return std::nullopt;
    o.bytes = static_cast<int64_t>(gib * 1024 * 1024 * 1024);
  }
  if (argc > 2) {
    char* end = nullptr;
    long files = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || files < 1 || files > 10'000'000) return std::nullopt;
    o.files = static_cast<int>(files);
  }
  // Leaves at least one byte for each file, so none comes out empty.
  if (o.bytes < o.files) return std::nullopt;
  return o;
}

int benchMain(int argc, char** argv, const std::string& name,
              const std::function<int(const Context&, const Shape&)>& run) {
  auto shape = parseShape(argc, argv);
  if (!shape) {
    std::fprintf(stderr, "usage: %s [GiB] [files]   (2 and 20000 by default)\n", name.c_str());
    return 2;
  }
  // Before any other thread.
  auto [ctx, cancel] = withCancel(Context());
  StopSignals signals(cancel);
  try {
    return run(ctx, *shape);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
    return 1;
  }
}

Result<Dataset> ensureDataset(const Context& ctx, const std::string& root, int64_t bytes, int files) {
  Dataset d{format("%s/%d-bytes-%d-files", root, bytes, files), bytes, files};
  if (fs::exists(d.path)) return d;
  std::string partial = d.path + ".partial";
  std::error_code ec;
  fs::remove_all(partial, ec);
  fs::create_directories(partial, ec);
  if (ec) return fail(Error(format("cannot create %s: %s", partial, ec.message())));
  std::fprintf(stderr, "generating %d files of random data in %s...\n", files, d.path.c_str());
  if (Error e = generate(ctx, partial, bytes, files)) {
    // The error code only keeps the cleanup from throwing; the caller gets the error that stopped
    // the generation.
    fs::remove_all(partial, ec);
    return fail(e);
  }
  fs::rename(partial, d.path, ec);
  if (ec) return fail(Error(format("cannot rename %s: %s", partial, ec.message())));
  return d;
}

Error warm(const Context& ctx, const Dataset& d) {
  std::vector<char> buf(1 << 20);
  for (int i = 0; i < d.files; i++) {
    if (ctx.done()) return ctx.err();
    std::string path = d.path + "/" + fileName(i);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return osError("open", path, errno);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  }
  return {};
}

}  // namespace velmora::bench
