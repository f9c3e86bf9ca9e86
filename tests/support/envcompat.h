// setenv and unsetenv for tests that also build for Windows, whose C runtime
// has _putenv_s instead.
#pragma once

#include <cstdlib>
#include <ctime>

#ifdef _WIN32
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif
