// What a check should end with, and a table of checks to run. Shared by
// the module's tests.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "restrict/restrict.h"

namespace velmora::restrict {

// What a check should end with: nothing, a conflict, or another error's text.
struct Outcome {
  std::optional<Conflict> conflict;
  std::string text;
};
inline Outcome allowed() { return {}; }
inline Outcome inside(std::string path, std::string folder) { return {Conflict{path, folder, false}, ""}; }
inline Outcome contains(std::string path, std::string folder) { return {Conflict{path, folder, true}, ""}; }
inline Outcome refused(std::string text) { return {std::nullopt, std::move(text)}; }

struct Case {
  std::string name;
  std::vector<Folder> folders;
  std::vector<std::string> paths;
  Outcome want;
};

inline void expectOutcome(const Error& err, const Outcome& want) {
  if (want.conflict) {
    const Conflict* got = As<Conflict>(err);
    ASSERT_NE(got, nullptr) << (err ? err.text() : "allowed");
    EXPECT_EQ(got->Path, want.conflict->Path);
    EXPECT_EQ(got->Folder, want.conflict->Folder);
    EXPECT_EQ(got->Contains, want.conflict->Contains);
    EXPECT_EQ(err.text(), want.conflict->text());
  } else if (!want.text.empty()) {
    EXPECT_EQ(err.text(), want.text);
    EXPECT_EQ(As<Conflict>(err), nullptr);
  } else {
    EXPECT_FALSE(err) << err.text();
  }
}

inline void runCases(const checker& c, const std::vector<Case>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    expectOutcome(c.check(tc.paths, tc.folders), tc.want);
  }
}

}  // namespace velmora::restrict
