// The entry rule of the package archive.
#include "package/entry57.h"

#include "os/system.h"

#include "package/errors.h"
#include "package/signed.h"

#include <optional>
#include <string_view>
#include <utility>

namespace package {

namespace {

// Simple case folding, as far as it matters for comparing with an ASCII text: the capital
// letters A-Z fold to a-z, and the only other code points whose simple folding is ASCII are
// U+017F LATIN SMALL LETTER LONG S (to "s") and U+212A KELVIN SIGN (to "k"). Every other code
// point folds to a code point outside ASCII and so can never equal a character of an ASCII
// text; it is left as it is.
char32_t foldSimple(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + (U'a' - U'A');
    if (c == 0x017F) return U's';
    if (c == 0x212A) return U'k';
    return c;
}

// Whether name equals the ASCII text under simple case folding. Invalid UTF-8 never does.
bool foldEqual(std::string_view name, std::string_view ascii) {
    std::size_t i = 0;
    for (char a : ascii) {
        if (i == name.size()) return false;
        auto c = os::decodeUtf8(name, i);
        if (!c || foldSimple(*c) != foldSimple(static_cast<unsigned char>(a))) return false;
    }
    return i == name.size();
}

} // namespace

bool entryRegular(std::uint8_t host, std::uint32_t externalAttributes) {
    switch (host) {
    case 3:  // UNIX
    case 19: // OS X
        switch ((externalAttributes >> 16) & 0xF000) {
        case 0x1000: // named pipe
        case 0x2000: // character device
        case 0x4000: // directory
        case 0x6000: // block device
        case 0xA000: // symbolic link
        case 0xC000: // socket
            return false;
        default:
            return true;
        }
    case 0:  // MS-DOS and OS/2 FAT
    case 11: // NTFS
    case 14: // VFAT
        return (externalAttributes & 0x10) == 0;
    default:
        return true;
    }
}

std::expected<gameEntry, std::error_code> entry57(const os::readerAt& f, std::int64_t size) {
    if (size < minArchiveSize || size > maxArchiveSize) return std::unexpected(errUnsigned);
    // Opening refuses an archive that declares more than maxArchiveEntries entries before its
    // directory is read; the walk holds the directory to that count.
    auto zip = archive::open(f, size);
    if (!zip) return std::unexpected(errUnsigned);

    std::optional<zipEntry> chosen;
    directory dir = zip->records();
    while (dir.next()) {
        const zipEntry& e = dir.entry();
        const std::string_view name = e.name;
        const std::size_t lastSlash = name.rfind('/');
        const std::string_view last =
            lastSlash == std::string_view::npos ? name : name.substr(lastSlash + 1);
        if (!foldEqual(last, gameFileName)) continue;

        // A match: it must be the only one and it must be sound, else the archive fails.
        if (chosen) return std::unexpected(errUnsigned);
        if (name.find('/') != lastSlash) return std::unexpected(errUnsigned); // three segments
        if (!entryRegular(e.host, e.externalAttributes)) return std::unexpected(errUnsigned);
        if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos)
            return std::unexpected(errUnsigned);
        if (lastSlash != std::string_view::npos) {
            const std::string_view folder = name.substr(0, lastSlash);
            if (folder.empty() || folder == "." || folder == "..")
                return std::unexpected(errUnsigned);
        }
        if (e.size < static_cast<std::uint64_t>(minSignedSize) ||
            e.size > static_cast<std::uint64_t>(maxSignedSize))
            return std::unexpected(errUnsigned);
        chosen = e;
    }
    // A directory that does not read to its end refuses the archive, also behind a good match.
    if (dir.err() || !chosen) return std::unexpected(errUnsigned);
    return gameEntry{std::move(*zip), std::move(*chosen)};
}

} // namespace package
