// Integration tests need lab parts (restic, the S3 server, database
// servers). Where one is missing a test skips, except under CI, where a skip
// would pass for a green run.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

// Ends the current test when `why` (the missing part) is not empty: a failure
// when the environment variable CI is set, else a skip.
#define REQUIRE_LAB(why)                     \
  do {                                       \
    if (std::string w = (why); !w.empty()) { \
      if (std::getenv("CI")) FAIL() << w;    \
      GTEST_SKIP() << w;                     \
    }                                        \
  } while (0)
