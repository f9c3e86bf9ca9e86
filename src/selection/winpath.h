// Windows path text for the selection's Windows half. Pure text, so it is
// tested on every system. "/" separates like a backslash; results use
// backslashes.
#pragma once

#include <string>
#include <string_view>

namespace velmora::selection::winpath {

// Cleaned lexically, as Windows reads a path: doubled separators and "." go,
// ".." takes the name before it but never the root. The root stays as
// written: a drive (C:\, or C: for a drive-relative path), a share
// (\\server\share), the extended and device forms (\\?\C:\, \\?\UNC\server\share,
// \\.\name) or a single backslash. An empty path is ".".
std::string clean(std::string_view path);

// The name to ask the system for. Paths of 248 characters or more get the
// extended form (\\?\C:\..., \\?\UNC\server\share\...), which has no
// 260-character limit but is never normalised by the system, so it is made
// of the cleaned path; shorter paths and paths that are not absolute go as
// they are, for the system's own reading.
std::string systemName(std::string_view path);

// The name after the last separator (or after a drive's colon).
std::string_view lastName(std::string_view path);

// The folder and a name inside it, one backslash between them.
std::string join(std::string_view folder, std::string_view name);

}  // namespace velmora::selection::winpath
