// Discovery of the newest valid game file, and the small path and folder helpers that the import
// shares with it. Nothing is cached: every call looks at the files afresh and checks in full
// each file it considers.
#include "store/store.h"

#include "os/file.h"
#include "os/path.h"
#include "package/errors.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace store {

namespace {

constexpr std::string_view gameName = "Quarn-Pellmar.exe";

// A network or device path by its first two bytes; only these two exact prefixes are refused.
bool doubleSeparator(std::string_view path) {
    return path.starts_with("\\\\") || path.starts_with("//");
}

bool separator(char c) {
    return c == '\\' || c == '/';
}

// The object manager's prefix: a separator, two question marks and a separator. Win32 hands a
// path that begins with "\??\" to the object manager as it is, so it can name anything there,
// a network share (\??\UNC\server\share) included; the other spellings are refused alike.
bool objectManagerPrefix(std::string_view path) {
    return path.size() >= 4 && separator(path[0]) && path[1] == '?' && path[2] == '?' &&
           separator(path[3]);
}

} // namespace

std::string pellmarUpdates::binary(version57 v) const {
    return os::join(cache, v.String(), gameName);
}

bool local583(std::string_view path) {
    return os::isAbs(path) && !doubleSeparator(path) && !objectManagerPrefix(path);
}

bool local583Windows(std::string_view path) {
    return os::absWindows(path) && !doubleSeparator(path) && !objectManagerPrefix(path);
}

std::error_code safeDir57(const std::string& path) {
    if (auto ec = os::makeDir(path, 0700); ec && !os::isExists(ec)) return ec;
    // Whatever holds the name now must be a real folder: a file, or a link (also one to a
    // folder), would let a store write land somewhere else.
    auto look = os::lstat(path);
    if (!look || look->kind != os::kind::directory) return package::errUnsigned;
    return {};
}

std::string_view extension(std::string_view path) {
    for (std::size_t i = path.size(); i > 0; --i) {
        char c = path[i - 1];
        if (c == '/' || c == '\\') break;
        if (c == '.') return path.substr(i - 1);
    }
    return {};
}

found verify(const pellmarUpdates& u, const std::string& path, version57 wanted) {
    std::expected<version57, std::error_code> checked;
    {
        auto opened = package::regular57(path);
        if (!opened) return {};
        checked = package::verify57(opened->file, u.pub);
    } // the file is closed here, before any answer is made
    if (!checked) return {};
    if (*checked <= package::minVersion) return {};
    if (!wanted.zero() && *checked != wanted) return {};
    return {path, *checked};
}

found installed(const pellmarUpdates& u, const std::string& dir) {
    found fallback;
    if (local583(dir)) fallback = verify(u, os::join(dir, gameName), {});
    const version57 threshold = fallback.version; // 0.0.0 when nothing is beside the launcher

    auto look = os::lstat(u.cache);
    if (!look || look->kind != os::kind::directory) return fallback;

    // A listing that fails part-way still counts with the entries it produced.
    const os::listing list = os::listDir(u.cache);
    std::vector<version57> candidates;
    for (const os::dirEntry& e : list.entries) {
        if (e.kind != os::kind::directory) continue;
        const version57 v = package::parse57(e.name);
        if (v > threshold) candidates.push_back(v);
    }
    std::sort(candidates.begin(), candidates.end(), std::greater<>{});

    for (const version57& v : candidates) {
        // The file must carry exactly the version its folder is named for.
        if (found f = verify(u, u.binary(v), v); !f.empty()) return f;
    }
    return fallback;
}

} // namespace store
