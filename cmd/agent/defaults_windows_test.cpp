/*
 * Checks where the agent's folders land for a given environment, first through a lookup faked with
 * a map, then through the real variables of the process. The second part changes the process
 * environment, so each change is held by a guard object that puts the former value back when its
 * block ends. Variables are set as UTF-16 and the results compared as UTF-8.
 */
#include <windows.h>

#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/wide.h"
#include "cmd/agent/defaults.h"

namespace velmora::cmd {
namespace {

TEST(DefaultsWindowsTest, FoldersFollowTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string state, tools;
  } cases[] = {
      {"unset", {}, "C:\\ProgramData\\Velmora", "C:\\Program Files\\Velmora\\tools"},
      {"empty counts as unset",
       {{"ProgramData", ""}, {"ProgramFiles", ""}},
       "C:\\ProgramData\\Velmora",
       "C:\\Program Files\\Velmora\\tools"},
      {"a 32-bit process on 64-bit Windows",
       {{"ProgramData", "C:\\ProgramData"}, {"ProgramFiles", "C:\\Program Files (x86)"}},
       "C:\\ProgramData\\Velmora",
       "C:\\Program Files (x86)\\Velmora\\tools"},
      {"other drive, forward slashes, trailing separators",
       {{"ProgramData", "D:/Datos/"}, {"ProgramFiles", "E:\\Programas\\\\"}},
       "D:\\Datos\\Velmora",
       "E:\\Programas\\Velmora\\tools"},
      {"a drive's root", {{"ProgramData", "D:\\"}, {"ProgramFiles", "D:"}}, "D:\\Velmora", "D:\\Velmora\\tools"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A name missing from the map reads as empty, the same answer processEnv gives for an unset
    // variable.
    Getenv env = [&](const std::string& k) { return c.env.count(k) ? c.env.at(k) : ""; };
    EXPECT_EQ(defaultStateDir(env), c.state);
    EXPECT_EQ(defaultToolsDir(env), c.tools);
  }
}

// Sets a variable of the process for one test and puts the old value back.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const wchar_t* value) : name_(name) {
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(name, buf, 32768);
    // On success n counts the characters without the terminator. Zero leaves old_ without a value,
    // and the destructor then passes null, which removes the variable.
    if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
    SetEnvironmentVariableW(name, value);
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // Kept as a bare pointer: the name must outlive the guard, as the literals used here do.
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// The environment is read as UTF-16: a folder name outside the ANSI code
// page arrives whole, also when longer than a first guess of its size.
TEST(DefaultsWindowsTest, TheProcessEnvironmentKeepsNonAsciiNames) {
  // 3 + 300 + 3 = 306 characters, more than the 256 processEnv tries first, so its resized second
  // read is exercised.
  std::wstring longName = L"D:\\" + std::wstring(300, L'd') + L"\\数据";
  {
    ScopedVariable data(L"ProgramData", L"C:\\Datos ñ 数据 💾");
    ScopedVariable files(L"ProgramFiles", longName.c_str());
    EXPECT_EQ(processEnv("ProgramData"), "C:\\Datos ñ 数据 💾");
    EXPECT_EQ(defaultStateDir(processEnv), "C:\\Datos ñ 数据 💾\\Velmora");
    EXPECT_EQ(defaultToolsDir(processEnv), narrow(longName) + "\\Velmora\\tools");
  }
  {
    ScopedVariable data(L"ProgramData", nullptr);
    EXPECT_EQ(processEnv("ProgramData"), "");
    EXPECT_EQ(defaultStateDir(processEnv), "C:\\ProgramData\\Velmora");
  }
}

}  // namespace
}  // namespace velmora::cmd
