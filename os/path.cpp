// Path texts in the manner of Go's path/filepath: lexical cleaning, joining, the folder part,
// and the absolute-path rules of both systems.
#include "os/path.h"

#include "os/text.h"

namespace os {

namespace {

bool slashPosix(char c) {
    return c == '/';
}
bool slashWindows(char c) {
    return c == '/' || c == '\\';
}

// The letter of a drive, "C" in "C:".
bool driveLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The length of the volume in front of a Windows path: "C:" or "\\host\share".
std::size_t volumeLen(std::string_view p) {
    if (p.size() < 2) return 0;
    if (p[1] == ':' && driveLetter(p[0])) return 2;
    const std::size_t size = p.size();
    if (size >= 5 && slashWindows(p[0]) && slashWindows(p[1]) && !slashWindows(p[2]) &&
        p[2] != '.') {
        // The host name runs up to the next separator, then the share name must follow.
        for (std::size_t n = 3; n < size - 1; n++) {
            if (!slashWindows(p[n])) continue;
            n++;
            if (slashWindows(p[n]) || p[n] == '.') break;
            while (n < size && !slashWindows(p[n]))
                n++;
            return n;
        }
    }
    return 0;
}

// Cleans the part after the volume. `windows` adds the rule that an element with a ":" at the
// start of a relative path gets ".\" in front, so that "a/../c:" never turns into a drive.
std::string cleanRest(std::string_view path, bool (*isSep)(char), char sep, bool windows,
                      bool hasVolume) {
    std::string out;
    out.reserve(path.size());
    const std::size_t n = path.size();
    const bool rooted = n > 0 && isSep(path[0]);
    // r: the next byte of path to read. dotdot: how much of out a ".." may not take back (the
    // root, or the ".." elements that a relative path begins with).
    std::size_t r = 0, dotdot = 0;
    if (rooted) {
        out.push_back(sep);
        r = 1;
        dotdot = 1;
    }
    while (r < n) {
        if (isSep(path[r])) {
            r++;
        } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
            r++;
        } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
            r += 2;
            if (out.size() > dotdot) {
                // Drop the last element written.
                out.pop_back();
                while (out.size() > dotdot && !isSep(out.back()))
                    out.pop_back();
                if (out.size() > dotdot && isSep(out.back())) out.pop_back();
            } else if (!rooted) {
                if (!out.empty()) out.push_back(sep);
                out += "..";
                dotdot = out.size();
            }
        } else {
            if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
            if (windows && out.empty() && !hasVolume && r != 0) {
                for (std::size_t i = r; i < n && !isSep(path[i]); i++) {
                    if (path[i] == ':') {
                        out.push_back('.');
                        out.push_back(sep);
                        break;
                    }
                }
            }
            for (; r < n && !isSep(path[r]); r++)
                out.push_back(path[r]);
        }
    }
    if (out.empty()) out.push_back('.');
    return out;
}

std::string fromSlash(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c == '/') c = '\\';
    return out;
}

std::string dirWith(std::string_view path, bool windows) {
    std::size_t vol = windows ? volumeLen(path) : 0;
    std::size_t i = path.size();
    auto isSep = windows ? slashWindows : slashPosix;
    while (i > vol && !isSep(path[i - 1]))
        i--;
    std::string_view rest = path.substr(vol, i - vol);
    if (!windows) return cleanPosix(rest);
    std::string dir = cleanRest(rest, slashWindows, '\\', true, vol > 0);
    if (dir == "." && vol > 2) return fromSlash(path.substr(0, vol)); // a UNC volume alone
    return fromSlash(path.substr(0, vol)) + dir;
}

} // namespace

std::string cleanPosix(std::string_view path) {
    return cleanRest(path, slashPosix, '/', false, false);
}

std::string cleanWindows(std::string_view path) {
    std::size_t vol = volumeLen(path);
    std::string_view rest = path.substr(vol);
    std::string volume = fromSlash(path.substr(0, vol));
    if (rest.empty()) {
        // "\\host\share" stays as it is; "C:" means the current folder on that drive.
        if (vol > 2) return volume;
        return volume + ".";
    }
    return volume + cleanRest(rest, slashWindows, '\\', true, vol > 0);
}

std::string clean(std::string_view path) {
#ifdef _WIN32
    return cleanWindows(path);
#else
    return cleanPosix(path);
#endif
}

std::string join(std::string_view a, std::string_view b) {
    return join(a, b, {});
}

std::string join(std::string_view a, std::string_view b, std::string_view c) {
    std::string s;
    for (std::string_view e : {a, b, c}) {
        if (e.empty()) continue;
        if (!s.empty()) s.push_back(separator);
        s += e;
    }
    if (s.empty()) return s;
    return clean(s);
}

std::string dirName(std::string_view path) {
#ifdef _WIN32
    return dirWith(path, true);
#else
    return dirWith(path, false);
#endif
}

bool absWindows(std::string_view p) {
    auto sep = [&](std::size_t i) { return i < p.size() && slashWindows(p[i]); };
    if (sep(0) && sep(1)) return true;
    if (p.size() >= 3 && p[1] == ':' && sep(2)) return true;
    if (p.size() >= 5 && sep(0) && p[1] == '?' && p[2] == '?' && sep(3)) {
        for (std::size_t i = 4; i < p.size(); i++)
            if (slashWindows(p[i])) return true;
    }
    return false;
}

std::string extendedWindows(std::string_view p) {
    if (p.size() < 3 || !driveLetter(p[0]) || p[1] != ':' || !slashWindows(p[2]))
        return std::string(p);
    std::string c = cleanWindows(p); // "X:\" and then elements, one backslash apart
    // The trailing periods and spaces, element by element after the root "X:\".
    std::string out = c.substr(0, 3);
    std::size_t start = 3;
    while (start < c.size()) {
        std::size_t end = c.find('\\', start);
        const bool last = end == std::string::npos;
        if (last) end = c.size();
        std::string_view e(c.data() + start, end - start);
        if (last) {
            while (!e.empty() && (e.back() == '.' || e.back() == ' '))
                e.remove_suffix(1);
        } else if (e.back() == '.' && e.find_first_not_of('.') != std::string_view::npos) {
            e.remove_suffix(1);
        }
        if (!e.empty()) {
            if (out.size() > 3) out.push_back('\\');
            out += e;
        }
        start = end + 1;
    }
    std::string r = "\\\\?\\";
    r += out;
    return r;
}

std::string plainWindows(std::string_view p) {
    if (!p.starts_with("\\\\?\\")) return std::string(p);
    std::string_view rest = p.substr(4);
    if (rest.size() >= 4 && equalsIgnoringCase(rest.substr(0, 3), "UNC") && rest[3] == '\\') {
        std::string r = "\\";
        r += rest.substr(3);
        return r;
    }
    if (rest.size() >= 3 && rest[1] == ':' && rest[2] == '\\') return std::string(rest);
    return std::string(p);
}

bool absPosix(std::string_view p) {
    return !p.empty() && p[0] == '/';
}

bool isAbs(std::string_view p) {
#ifdef _WIN32
    return absWindows(p);
#else
    return absPosix(p);
#endif
}

} // namespace os
