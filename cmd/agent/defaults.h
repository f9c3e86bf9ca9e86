// The process environment and the folders the agent uses when not told
// otherwise. Thread safe.
#pragma once

#include <functional>
#include <string>

namespace velmora::cmd {

// Reads an environment variable; an unset one reads as empty.
using Getenv = std::function<std::string(const std::string&)>;

// The process environment, in UTF-8 (on Windows read as UTF-16, never
// through the ANSI code page).
std::string processEnv(const std::string& name);

// Linux: /var/lib/velmora. Windows: the folder ProgramData names (else
// C:\ProgramData), then Velmora.
std::string defaultStateDir(const Getenv& getenv);
// Linux: /opt/velmora/tools. Windows: the folder ProgramFiles names (else
// C:\Program Files), then Velmora\tools.
std::string defaultToolsDir(const Getenv& getenv);

}  // namespace velmora::cmd
