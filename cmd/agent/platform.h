// What the entry point needs of the system it was built for.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::cmd {

// The system's name as the API and the release assets spell it: "linux",
// "windows".
const char* systemName();
// The processor's name in release assets: "amd64", "386", "arm64".
const char* machineName();
// The architecture part of this build's release assets: the legacy edition's
// are "386-legacy" wherever it runs, the full edition's the machine's.
std::string releaseArch(std::string_view machine, bool legacyEdition);

// The command line after the program's name, in UTF-8 (on Windows read as
// UTF-16, never through the ANSI code page).
std::vector<std::string> commandArguments(int argc, char** argv);
// Standard output and error carry the program's bytes as they are (Windows
// would turn each line end into two bytes).
void rawStandardStreams();

}  // namespace velmora::cmd
