// The file layer on POSIX: plain descriptors, pread, fstat/lstat, and errno as the error.
#include "os/eintr_posix.h"
#include "os/file.h"
#include "os/file_detail.h"
#include "os/lasterror.h"
#include "os/scoped.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <limits>

namespace os {

namespace {

enum kind modeKind(mode_t m) {
    if (S_ISREG(m)) return kind::regular;
    if (S_ISDIR(m)) return kind::directory;
    if (S_ISLNK(m)) return kind::symlink;
    return kind::other;
}

info infoOf(const struct stat& st) {
    info i;
    i.size = static_cast<std::int64_t>(st.st_size);
    i.kind = modeKind(st.st_mode);
    i.id.volume = static_cast<std::uint64_t>(st.st_dev);
    i.id.index = static_cast<std::uint64_t>(st.st_ino);
    return i;
}

enum kind direntKind(unsigned char t) {
    switch (t) {
    case DT_REG:
        return kind::regular;
    case DT_DIR:
        return kind::directory;
    case DT_LNK:
        return kind::symlink;
    default:
        return kind::other;
    }
}

// Closes a directory stream on every way out of listDir.
using dirHandle = scoped<DIR*, freedBy<DIR*, ::closedir>>;

} // namespace

bool detail::folderAt(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<File, std::error_code> File::openRead(const std::string& path) {
    // Without waiting: a named pipe or device that took the place of a looked-at file would
    // otherwise keep the open waiting for a writer; the look at the open file then refuses it.
    // Reads of a regular file are not affected by the flag.
    const int fd =
        uninterrupted([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
    if (fd < 0) return std::unexpected(lastError());
    return File(fd);
}

std::expected<File, std::error_code> File::createNew(const std::string& path) {
    const int fd = uninterrupted([&] {
        return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd < 0) return std::unexpected(lastError());
    return File(fd);
}

bool File::isOpen() const {
    return h_ >= 0;
}

File::native File::release() {
    native h = h_;
    h_ = -1;
    return h;
}

std::expected<info, std::error_code> File::stat() const {
    struct stat st;
    if (::fstat(h_, &st) != 0) return std::unexpected(lastError());
    return infoOf(st);
}

std::expected<std::size_t, std::error_code> File::readAt(void* buf, std::size_t n,
                                                         std::int64_t off) const {
    if (off < 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // One call reads at most what ssize_t can report.
    if (n > static_cast<std::size_t>(std::numeric_limits<ssize_t>::max()))
        n = static_cast<std::size_t>(std::numeric_limits<ssize_t>::max());
    const ssize_t got = uninterrupted([&] { return ::pread(h_, buf, n, static_cast<off_t>(off)); });
    if (got < 0) return std::unexpected(lastError());
    return static_cast<std::size_t>(got);
}

void File::adviseSequential() const noexcept {
    (void)::posix_fadvise(h_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::error_code File::write(const void* buf, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (n > 0) {
        const ssize_t put = uninterrupted([&] { return ::write(h_, p, n); });
        if (put < 0) return lastError();
        if (put == 0) return std::make_error_code(std::errc::io_error);
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return {};
}

std::error_code File::sync() {
    if (::fsync(h_) != 0) return lastError();
    return {};
}

std::error_code File::chmod(unsigned mode) {
    if (::fchmod(h_, static_cast<mode_t>(mode)) != 0) return lastError();
    return {};
}

std::error_code File::close() {
    if (h_ < 0) return {};
    int fd = release();
    // The descriptor is gone after close even when it reports EINTR; never retry.
    if (::close(fd) != 0 && errno != EINTR) return lastError();
    return {};
}

std::expected<info, std::error_code> lstat(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(lastError());
    return infoOf(st);
}

bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::error_code makeDir(const std::string& path, unsigned mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return lastError();
    return {};
}

bool isExists(std::error_code ec) {
    return ec.category() == std::system_category() && ec.value() == EEXIST;
}

listing listDir(const std::string& path) {
    listing out;
    const dirHandle d(::opendir(path.c_str()));
    if (!d) {
        out.error = lastError();
        return out;
    }
    int dfd = ::dirfd(d.get());
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(d.get());
        if (!e) {
            if (errno != 0) out.error = lastError();
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        dirEntry entry{std::move(name), direntKind(e->d_type)};
        if (e->d_type == DT_UNKNOWN) {
            struct stat st;
            if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone between the listing and the look: it is no longer there to report.
                if (errno == ENOENT) continue;
                out.error = lastError();
                break;
            }
            entry.kind = modeKind(st.st_mode);
        }
        out.entries.push_back(std::move(entry));
    }
    return out;
}

std::error_code renameReplace(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return lastError();
    return {};
}

std::error_code removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return lastError();
    return {};
}

} // namespace os
