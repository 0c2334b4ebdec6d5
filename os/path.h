// Path texts: joining and cleaning with the platform's separator, the folder part of a path, and
// the absolute-path rules. Pure text work; nothing here touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace os {

#ifdef _WIN32
inline constexpr char separator = '\\';
#else
inline constexpr char separator = '/';
#endif

// Lexical cleaning in the manner of Go's filepath.Clean: one separator between elements, no "."
// elements, ".." resolved against the element before it (never above the root), no trailing
// separator except for a root. On Windows both slashes count as separators and come out as
// backslashes; a drive ("C:") or a UNC prefix ("\\host\share") is kept in front. The empty path
// cleans to ".".
std::string clean(std::string_view path);
std::string cleanPosix(std::string_view path);
std::string cleanWindows(std::string_view path);

// Joins the non-empty elements with the separator and cleans the result.
std::string join(std::string_view a, std::string_view b);
std::string join(std::string_view a, std::string_view b, std::string_view c);

// The folder part of a path: everything before its last separator, cleaned.
std::string dirName(std::string_view path);

// Absolute by Windows rules (both slashes are separators): two leading separators; or a second
// byte ":" followed by a separator; or separator, "??", separator and a later separator.
bool absWindows(std::string_view path);
// Absolute by POSIX rules: begins with "/".
bool absPosix(std::string_view path);
// The platform's own rule: absWindows on Windows, absPosix elsewhere.
bool isAbs(std::string_view path);

// The form in which the Windows file calls take a path of any length (up to 32,767 units): an
// absolute drive path ("C:\..." or "C:/...") becomes "\\?\C:\...". The prefix turns off the
// normalisation that Windows otherwise applies, so it is done here first, as Windows does it:
// both slashes are separators, runs of them collapse, "." and ".." elements are resolved, an
// inner element loses one trailing period and the last element all its trailing periods and
// spaces. Every other path (relative, drive-relative "C:x", network and device paths, which the
// callers refuse before any file call) comes back unchanged.
std::string extendedWindows(std::string_view path);
// The reverse, for paths that the system hands back: "\\?\C:\..." gives "C:\..." and
// "\\?\UNC\host\share..." gives "\\host\share..."; anything else comes back unchanged.
std::string plainWindows(std::string_view path);

} // namespace os
