// The version store: one folder per verified game version under the per-user cache, each
// holding one signed "Quarn-Pellmar.exe"; discovery of the newest valid game; the import of a
// picked package into the store.
#pragma once

#include "package/signed.h"
#include "package/version.h"

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace store {

using package::version57; // a game version: major, minor, patch

// A discovered game file: its path and version; the empty result has an empty path.
struct found {
    std::string path;
    version57 version;
    bool empty() const { return path.empty(); }
};

// pellmarUpdates: the version store, its folder and the key every game file is checked with.
struct pellmarUpdates {
    std::string cache; // the "Versionen" folder
    package::key pub;  // 32 bytes, or empty (then no game file ever passes)

    // cache / "%d.%d.%d" / "Quarn-Pellmar.exe", joined and cleaned; touches no file.
    std::string binary(version57 v) const;

    // Checks the picked package (a signed executable, or a ZIP holding one) and moves a
    // verified copy into its version folder. Gives the stored version; or errUnsigned,
    // errPresent (not newer than floor) or the operating system's error, unchanged.
    std::expected<version57, std::error_code> stage(const std::string& picked,
                                                    version57 floor) const;
};

// local583, the local path test. Local: absolute by Windows rules (on other platforms, by the
// platform's own rule), not beginning with two backslashes or two forward slashes, and not
// beginning with the object manager's prefix "\??\" (in any spelling of its two separators).
bool local583(std::string_view path);
// The Windows rule itself, on every platform (so both builds can test it).
bool local583Windows(std::string_view path);

// safeDir57, a store folder level: creates one folder level (0700) or accepts an existing real
// folder; errUnsigned when the name exists but is not a real folder, the system's error when
// creating fails otherwise.
std::error_code safeDir57(const std::string& path);

// The extension of a path: from its last dot on, unless a separator comes first.
std::string_view extension(std::string_view path);

// Discovery. `verify`: the path as given with its version when it opens as a regular file,
// passes verify57, is newer than minVersion and (unless wanted is 0.0.0) equals wanted.
found verify(const pellmarUpdates& u, const std::string& path, version57 wanted);
// The newest valid game: the file beside the launcher (when dir is local) first, then stored
// versions newer than it, newest first, each checked against its folder's version.
found installed(const pellmarUpdates& u, const std::string& dir);

} // namespace store
