// The benchmark's source folder: files of random bytes (nothing for restic to
// deduplicate or compress), made once under a cache folder and reused.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmora::bench {

struct Dataset {
  std::string path;
  int64_t bytes = 0;
  int files = 0;
};

// The data set's size from the command line: [GiB] [files], 2 GiB in 20000
// files by default; none when the arguments make no sense.
struct Shape {
  int64_t bytes = 2LL << 30;
  int files = 20000;
};
std::optional<Shape> parseShape(int argc, char** argv);

// A benchmark's main: the shape from the command line (usage text and exit 2
// when it makes no sense), a context that a stop signal cancels (so storage
// and children are cleaned up on the way out), exceptions as exit 1.
int benchMain(int argc, char** argv, const std::string& name,
              const std::function<int(const Context&, const Shape&)>& run);

// `files` files totalling `bytes`, a hundred to a folder, under root. An
// earlier complete folder of the same shape is reused; a partial one is
// started over.
Result<Dataset> ensureDataset(const Context& ctx, const std::string& root, int64_t bytes, int files);

// Reads every file once, so that both backups start from the page cache.
Error warm(const Context& ctx, const Dataset& d);

}  // namespace velmora::bench
