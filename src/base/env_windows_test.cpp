#include <windows.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/wide.h"

namespace velmora {
namespace {

// A name and value outside the ANSI code page come back as written.
TEST(ProcessEnv, ReadsTheEnvironmentAsUtf16) {
  const std::string name = "VELMORA_PRUEBA_\xc3\x91", value = "a\xc3\xb1o \xe2\x82\xac \xf0\x9f\x98\x80";
  ASSERT_TRUE(SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str()));
  EXPECT_EQ(processEnv(name), value);
  auto all = processEnvironment();
  EXPECT_NE(std::find(all.begin(), all.end(), name + "=" + value), all.end());

  ASSERT_TRUE(SetEnvironmentVariableW(widen(name).c_str(), nullptr));
  EXPECT_EQ(processEnv(name), "");
  EXPECT_EQ(processEnv("VELMORA_NUNCA_PUESTA"), "");
}

}  // namespace
}  // namespace velmora
