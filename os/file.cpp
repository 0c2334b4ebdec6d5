// The portable parts of the file layer: exact positional reads, windows into a source, and the
// Windows kind rule (kept here so that both builds can test it).
#include "os/file.h"
#include "os/file_detail.h"
#include "os/path.h"

namespace os {

namespace {
// Windows attribute bits and reparse tags, spelled out so that the rule compiles everywhere.
constexpr std::uint32_t attrDirectory = 0x10;
constexpr std::uint32_t attrDevice = 0x40;
constexpr std::uint32_t attrReparsePoint = 0x400;
constexpr std::uint32_t tagDedup = 0x80000013;
constexpr std::uint32_t tagWof = 0x80000017;
constexpr std::uint32_t tagSymlink = 0xA000000C;
constexpr std::uint32_t tagMountPoint = 0xA0000003;
// The cloud-file tags: 0x9000001A and its fifteen variants 0x9000101A to 0x9000F01A, which
// differ only in the four bits of IO_REPARSE_TAG_CLOUD_MASK (0x0000F000).
constexpr std::uint32_t tagCloud = 0x9000001A;
constexpr std::uint32_t tagCloudMask = 0x0000F000;

// Tags whose reparse point holds the file's own content (deduplicated, compressed by the
// system, or kept in sync by a cloud provider) rather than a pointer to another name: reading
// such a file gives its bytes, nothing is followed.
bool contentTag(std::uint32_t tag) {
    return tag == tagDedup || tag == tagWof || (tag & ~tagCloudMask) == tagCloud;
}
} // namespace

// The same on both platforms: release() is what also forgets a handle's state (on Windows, where
// the file pointer stands), so the File ends up with the other's handle and nothing else of it.
File& File::operator=(File&& o) noexcept {
    if (this != &o) {
        (void)close();
        (void)release(); // a File that was not open may still hold a position
        h_ = o.release();
    }
    return *this;
}

enum kind windowsKind(std::uint32_t attributes, std::uint32_t reparseTag) {
    if (attributes & attrReparsePoint) {
        // A file with a content tag reads like the plain file it is. Every other reparse point
        // (links, junctions, app execution aliases, any tag not known here, a folder behind
        // any tag) is not a plain entry.
        if (contentTag(reparseTag) && !(attributes & (attrDirectory | attrDevice)))
            return kind::regular;
        if (reparseTag == tagSymlink || reparseTag == tagMountPoint) return kind::symlink;
        return kind::other;
    }
    if (attributes & attrDirectory) return kind::directory;
    if (attributes & attrDevice) return kind::other;
    return kind::regular;
}

std::error_code readFullAt(const readerAt& r, void* buf, std::size_t n, std::int64_t off) {
    auto* p = static_cast<unsigned char*>(buf);
    std::size_t done = 0;
    while (done < n) {
        auto got = r.readAt(p + done, n - done, off + static_cast<std::int64_t>(done));
        if (!got) return got.error();
        if (*got == 0) return std::make_error_code(std::errc::io_error);
        done += *got;
    }
    return {};
}

std::expected<std::size_t, std::error_code> span::readAt(void* buf, std::size_t n,
                                                         std::int64_t off) const {
    if (off < 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (off >= size_) return 0;
    auto left = static_cast<std::uint64_t>(size_ - off);
    std::size_t want = n;
    if (static_cast<std::uint64_t>(want) > left) want = static_cast<std::size_t>(left);
    return base_.readAt(buf, want, offset_ + off);
}

std::error_code makeDirs(const std::string& path, unsigned mode) {
    if (detail::folderAt(path)) return {};
    auto ec = makeDir(path, mode);
    if (!ec) return {};
    // Taken: fine when a folder is there now (made meanwhile, or a link to one); anything else
    // in the way is reported with the system's own "exists" error.
    if (isExists(ec)) return detail::folderAt(path) ? std::error_code{} : ec;
    // Otherwise a parent may be missing: make the parents, then try again.
    std::string parent = dirName(path);
    if (parent.empty() || parent == path || parent == "." || detail::folderAt(parent)) return ec;
    if (auto pec = makeDirs(parent, mode)) return pec;
    ec = makeDir(path, mode);
    if (ec && isExists(ec) && detail::folderAt(path)) return {};
    return ec;
}

} // namespace os
