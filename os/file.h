// Files and folders, the thin platform layer under every check and every store operation.
//
// Paths are UTF-8 texts; the Windows build converts them to UTF-16 at the system call. Errors
// are the operating system's own (errno, or GetLastError on Windows) as std::error_code of the
// system category, handed back unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace os {

// What kind of thing a path or an open file is. A "regular" file is exactly what the package
// checks accept: on POSIX the regular-file type of the mode; on Windows a file that is not a
// folder, a device or a reparse point, except that a file whose reparse point holds its own
// content (data deduplication, system compression "WOF", cloud files) counts as regular.
enum class kind { regular, directory, symlink, other };

// The identity of a file: device and inode on POSIX; on Windows the volume serial number and
// the 128-bit file id (FILE_ID_INFO; the high half stays 0 where only the 64-bit file index
// could be had). Two looks name the same file when their identities are equal.
struct identity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t indexHigh = 0;
    friend bool operator==(const identity&, const identity&) = default;
};

struct info {
    std::int64_t size = 0;
    enum kind kind = kind::other;
    identity id;
};

// The Windows kind rule over a file's attributes and its reparse tag (only meaningful when the
// reparse-point attribute is set). Pure logic, so both builds can test it.
enum kind windowsKind(std::uint32_t attributes, std::uint32_t reparseTag);

// Anything that can be read at an absolute position: an open file, or a span of one.
class readerAt {
  public:
    // Reads up to n bytes at offset off. Fewer bytes than asked only at the end of the source; 0
    // means the source ends at or before off.
    virtual std::expected<std::size_t, std::error_code> readAt(void* buf, std::size_t n,
                                                               std::int64_t off) const = 0;

  protected:
    ~readerAt() = default;
};

// Reads exactly n bytes at off, or reports an error: a short source gives
// std::errc::io_error ("the source ended early").
std::error_code readFullAt(const readerAt& r, void* buf, std::size_t n, std::int64_t off);

// An open file. Closed when destroyed; close() reports the error of closing.
//
// On Windows the handle is a synchronous one (as openRead and createNew make it), and the File
// keeps track of where the handle's file pointer stands: readAt reads at the pointer and moves it
// only when a read starts elsewhere, which is what makes front-to-back reads cheap under Wine.
// Nothing outside the File moves that pointer (the native handle is for looking only); reads and
// writes may come from several threads, each still at its own offset.
class File final : public readerAt {
  public:
#ifdef _WIN32
    using native = void*;
#else
    using native = int;
#endif
    File() = default;
    explicit File(native h) : h_(h) {}
    File(File&& o) noexcept : h_(o.release()) {}
    File& operator=(File&& o) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        (void)close();
    }

    // Opens an existing path for reading only, never waiting (on POSIX, a named pipe opens at
    // once instead of waiting for a writer). On Windows the file is shared for reading,
    // writing and deleting, so that opening never locks the player out of their own file.
    static std::expected<File, std::error_code> openRead(const std::string& path);
    // Creates a new file for reading and writing with owner-only permissions; fails with the
    // system's "exists" error when the name is taken (a link there is never followed).
    static std::expected<File, std::error_code> createNew(const std::string& path);

    bool isOpen() const;
    native handle() const {
        return h_;
    }
    native release();

    // Information about the open file itself (never about what its path names now).
    std::expected<info, std::error_code> stat() const;
    std::expected<std::size_t, std::error_code> readAt(void* buf, std::size_t n,
                                                       std::int64_t off) const override;
    // Tells the system that the whole file is about to be read front to back, so that it reads
    // further ahead of the reads (POSIX: posix_fadvise SEQUENTIAL). A hint only: what the reads
    // return is the same, and a hint the system refuses is no error. On Windows it does nothing.
    void adviseSequential() const noexcept;
    // Writes all n bytes at the current position (the file's sequential write position).
    std::error_code write(const void* buf, std::size_t n);
    std::error_code sync();
    std::error_code chmod(unsigned mode);
    std::error_code close();

  private:
#ifdef _WIN32
    native h_ = reinterpret_cast<void*>(-1);
    // Where the handle's file pointer stands, or -1 when that is not known; true while it stands
    // at the end of the file after a write. Guarded by at_, which also keeps each move of the
    // pointer and the read or write after it together.
    mutable std::int64_t pos_ = -1;
    mutable bool atEnd_ = false;
    mutable std::mutex at_;
#else
    native h_ = -1;
#endif
};

// A window [offset, offset + size) of another source; reads past its end return 0 bytes.
class span final : public readerAt {
  public:
    span(const readerAt& base, std::int64_t offset, std::int64_t size)
        : base_(base), offset_(offset), size_(size) {}
    std::expected<std::size_t, std::error_code> readAt(void* buf, std::size_t n,
                                                       std::int64_t off) const override;

  private:
    const readerAt& base_;
    std::int64_t offset_;
    std::int64_t size_;
};

// A look at a path without following a link in its last component. On Windows a reparse point
// other than those content tags reports kind::symlink or kind::other.
std::expected<info, std::error_code> lstat(const std::string& path);

// True when something exists at the path (any kind of entry, a dangling link included).
bool exists(const std::string& path);

// Creates one folder level with the given permission bits (POSIX; ignored on Windows).
std::error_code makeDir(const std::string& path, unsigned mode = 0700);
// Creates a folder and every missing parent; succeeds when the folder already exists.
std::error_code makeDirs(const std::string& path, unsigned mode = 0700);
// True for the error that creating a folder or a new file gives when the name is taken
// (EEXIST; ERROR_ALREADY_EXISTS or ERROR_FILE_EXISTS on Windows).
bool isExists(std::error_code ec);

struct dirEntry {
    std::string name;
    enum kind kind = kind::other; // from the listing itself, links not followed
};
// Lists a folder (without "." and ".."). On a failure part-way, the entries read so far are
// kept in `entries` and the error is reported beside them.
struct listing {
    std::vector<dirEntry> entries;
    std::error_code error;
};
listing listDir(const std::string& path);

// Renames over an existing file of the target's name.
std::error_code renameReplace(const std::string& from, const std::string& to);
std::error_code removeFile(const std::string& path);

} // namespace os
