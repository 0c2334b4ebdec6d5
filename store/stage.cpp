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

// Where the game file's bytes come from: the picked file itself, or the game entry of a picked
// ZIP package. Built in place and never moved, since the archive, the span and the entry stream
// all read the picked file held here. The members are declared in the order they are opened, so
// that they are released in reverse: the entry stream, then the archive, then the picked file.
struct gameSource {
    explicit gameSource(package::opened o) : picked(std::move(o)), size(picked.info.size) {}
    gameSource(const gameSource&) = delete;
    gameSource& operator=(const gameSource&) = delete;

    package::opened picked;
    std::int64_t size; // of the game file: the picked file's size, or the entry's uncompressed one
    std::optional<package::gameEntry> game;     // a ZIP package's game entry
    std::optional<os::span> storedBytes;        // a stored (uncompressed) entry's bytes in place
    std::optional<package::entryStream> stream; // a ZIP package's entry, as it is read

    // The game file's bytes readable by position without unpacking, which lets the trailer be
    // read before anything is copied: the picked file, or a stored entry's span of it; null for
    // a compressed entry.
    const os::readerAt* readableInPlace() const {
        if (!game) return &picked.file;
        return storedBytes ? &*storedBytes : nullptr;
    }

    // The next up to n bytes of the game file, `copied` bytes having been read before.
    std::expected<std::size_t, std::error_code> read(std::uint8_t* buf, std::size_t n,
                                                     std::uint64_t copied) {
        if (stream) return stream->read(buf, n);
        return picked.file.readAt(buf, n, static_cast<std::int64_t>(copied));
    }
};

// Takes the game entry of a ZIP package as the source: its uncompressed size, a stream of its
// bytes, and the span of its bytes in place when it is stored, where the stream found them (its
// local header is read once). A stored entry whose data would lie outside the package is
// refused.
std::error_code openGameEntry(gameSource& src) {
    auto found = package::entry57(src.picked.file, src.picked.info.size);
    if (!found) return found.error();
    src.game.emplace(std::move(*found));
    src.size = static_cast<std::int64_t>(src.game->entry.size); // at most 2^31 by entry57
    auto s = src.game->zip.openEntry(src.game->entry);
    if (!s) return errUnsigned;
    src.stream.emplace(std::move(*s));
    if (src.game->entry.method == package::methodStored) {
        const std::int64_t at = src.stream->data().offset; // not negative: the stream opened
        if (at > src.picked.info.size - src.size) return errUnsigned;
        src.storedBytes.emplace(src.picked.file, at, src.size);
    }
    return {};
}

// Where the trailer can be read in place, an unsigned or not newer package is refused before
// anything is written; a compressed entry passes here and is judged on its copy.
std::error_code refuseByTrailerInPlace(const gameSource& src, const package::key& pub,
                                       version57 floor) {
    const os::readerAt* inPlace = src.readableInPlace();
    if (!inPlace) return {};
    auto t = package::inspect57(*inPlace, src.size, pub);
    if (!t) return t.error();
    if (t->version <= floor) return errPresent;
    return {};
}

// Copies the game file's bytes into the staging file, at most size + 1 of them: a source longer
// than announced shows in the count. Every failure, of a read or of a write, is errUnsigned.
std::error_code copyGameFile(gameSource& src, os::File& staging) {
    std::vector<std::uint8_t> buf(copyBuffer);
    const std::uint64_t want = static_cast<std::uint64_t>(src.size) + 1;
    std::uint64_t copied = 0;
    while (copied < want) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), want - copied));
        auto got = src.read(buf.data(), n, copied);
        if (!got) return errUnsigned;
        if (*got == 0) break;
        if (staging.write(buf.data(), *got)) return errUnsigned;
        copied += *got;
    }
    if (copied != static_cast<std::uint64_t>(src.size)) return errUnsigned;
    return {};
}

// The full check of the copy, which is what will be stored: its version, or errPresent when it
// is not newer than floor.
std::expected<version57, std::error_code> verifyCopy(const os::File& staging,
                                                     const package::key& pub, version57 floor) {
    auto v = package::verify57(staging, pub);
    if (!v) return std::unexpected(v.error());
    if (*v <= floor) return std::unexpected(errPresent);
    return *v;
}

// Makes the checked copy durable and executable by its owner only, then renames it into its
// version folder (made if missing) as the game file at target.
std::error_code commitCopy(os::tempFile& staging, const std::string& target) {
    if (auto ec = staging.file().sync()) return ec;
    if (auto ec = staging.file().chmod(0700)) return ec;
    if (auto ec = staging.file().close()) return ec;
    if (auto ec = safeDir57(os::dirName(target))) return ec;
    return staging.commit(target);
}

} // namespace

std::expected<version57, std::error_code> pellmarUpdates::stage(const std::string& picked,
                                                                version57 floor) const {
    auto opened = package::regular57(picked);
    if (!opened) return std::unexpected(opened.error());
    // Declared before the staging file, so that every way out closes the staging file first.
    gameSource source(std::move(*opened));
    if (isZip(picked))
        if (auto ec = openGameEntry(source)) return std::unexpected(ec);
    if (auto ec = refuseByTrailerInPlace(source, pub, floor)) return std::unexpected(ec);

    if (auto ec = safeDir57(cache)) return std::unexpected(ec);
    // The staging file in the store folder; only a checked copy is renamed into place.
    auto part = os::tempFile::create(cache, ".pruefung-", ".part");
    if (!part) return std::unexpected(part.error());
    if (auto ec = copyGameFile(source, part->file())) return std::unexpected(ec);

    auto v = verifyCopy(part->file(), pub, floor);
    if (!v) return std::unexpected(v.error());
    if (auto ec = commitCopy(*part, binary(*v))) return std::unexpected(ec);
    return *v;
}

} // namespace store
