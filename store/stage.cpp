// The import of a picked package into the store: check what can be checked early, copy the game
// bytes into a staging file inside the store, check the copy in full, and only then rename it
// into its version folder. What ends up in the store is exactly what was checked.
#include "store/store.h"

#include "os/file.h"
#include "os/path.h"
#include "os/tempfile.h"
#include "os/text.h"
#include "package/entry57.h"
#include "package/errors.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace store {

namespace {

using package::errPresent;
using package::errUnsigned;

// The copy's buffer: bounded, whatever the package's size, and small enough to stay in the
// processor's cache between the read and the write (a cached 1 GiB file copied through 64 KiB
// took less than half the time it took through 1 MiB).
constexpr std::size_t copyBuffer = 64 * 1024;

bool isZip(std::string_view path) {
    return os::lowerAscii(extension(path)) == ".zip";
}

} // namespace

std::expected<version57, std::error_code> pellmarUpdates::stage(const std::string& picked,
                                                                version57 floor) const {
    // The handles are declared in the order they are opened, so that every way out releases
    // them in reverse: the staging file, then the entry stream, then the picked file.
    auto opened = package::regular57(picked);
    if (!opened) return std::unexpected(opened.error());
    const os::File& file = opened->file;
    std::int64_t size = opened->info.size;

    std::optional<package::gameEntry> game;
    std::optional<package::entryStream> stream;
    std::optional<os::span> entryData;
    const os::readerAt* early = nullptr;

    if (isZip(picked)) {
        auto found = package::entry57(file, size);
        if (!found) return std::unexpected(found.error());
        game.emplace(std::move(*found));
        size = static_cast<std::int64_t>(game->entry.size); // at most 2^31 by entry57
        if (game->entry.method == 0) {
            auto at = game->zip.dataOffset(game->entry);
            if (!at) return std::unexpected(at.error());
            if (*at < 0 || *at > opened->info.size - size) return std::unexpected(errUnsigned);
            entryData.emplace(file, *at, size);
            early = &*entryData;
        }
        auto s = game->zip.openEntry(game->entry);
        if (!s) return std::unexpected(errUnsigned);
        stream.emplace(std::move(*s));
    } else {
        early = &file;
    }

    // Where the trailer can be read in place, an unsigned or not newer package is refused
    // before anything is written.
    if (early) {
        auto t = package::inspect57(*early, size, pub);
        if (!t) return std::unexpected(t.error());
        if (t->version <= floor) return std::unexpected(errPresent);
    }

    if (auto ec = safeDir57(cache)) return std::unexpected(ec);
    // The staging file in the store folder; only a checked copy is renamed into place.
    auto part = os::tempFile::create(cache, ".pruefung-", ".part");
    if (!part) return std::unexpected(part.error());

    // Copy at most size + 1 bytes: a source longer than announced shows in the count.
    {
        std::vector<std::uint8_t> buf(copyBuffer);
        const std::uint64_t want = static_cast<std::uint64_t>(size) + 1;
        std::uint64_t copied = 0;
        while (copied < want) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), want - copied));
            auto got = stream ? stream->read(buf.data(), n)
                              : file.readAt(buf.data(), n, static_cast<std::int64_t>(copied));
            if (!got) return std::unexpected(errUnsigned);
            if (*got == 0) break;
            if (part->file().write(buf.data(), *got)) return std::unexpected(errUnsigned);
            copied += *got;
        }
        if (copied != static_cast<std::uint64_t>(size)) return std::unexpected(errUnsigned);
    }

    auto v = package::verify57(part->file(), pub);
    if (!v) return std::unexpected(v.error());
    if (*v <= floor) return std::unexpected(errPresent);

    if (auto ec = part->file().sync()) return std::unexpected(ec);
    if (auto ec = part->file().chmod(0700)) return std::unexpected(ec);
    if (auto ec = part->file().close()) return std::unexpected(ec);

    const std::string target = binary(*v);
    if (auto ec = safeDir57(os::dirName(target))) return std::unexpected(ec);
    if (auto ec = part->commit(target)) return std::unexpected(ec);
    return *v;
}

} // namespace store
