// The byte source that libzip reads an archive from: positional reads of the package file,
// never an open by name. While the archive is being opened, the UTF-8 flag of every central
// directory record, and of every local header that libzip is going to compare with its record,
// is hidden from libzip, which would otherwise refuse the whole archive for one flagged name
// that is not valid UTF-8; names are judged by our own rules, as raw bytes.
#pragma once

#include "os/file.h"

// zip.h declares the function zip_stat beside the struct of that name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include <zip.h>
#pragma GCC diagnostic pop

#include <cstdint>
#include <vector>

namespace package {

class source {
  public:
    // Over the first size bytes of src, which must outlive the source; hidden: the sorted
    // positions of the flag bytes whose UTF-8 flag is hidden while the archive is opened.
    source(const os::readerAt& src, std::int64_t size, std::vector<std::int64_t> hidden);
    ~source();
    source(const source&) = delete;
    source& operator=(const source&) = delete;

    // libzip's archive over this source (read-only), or nullptr when libzip refuses it. The
    // source must outlive the archive, which reads through it until it is discarded.
    zip_t* open();

  private:
    zip_int64_t read(void* data, zip_uint64_t len);
    static zip_int64_t call(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd);

    const os::readerAt* src_ = nullptr;
    std::int64_t size_ = 0;
    std::int64_t pos_ = 0;
    zip_error_t error_{};
    std::vector<std::int64_t> hidden_; // sorted positions of flag bytes to clear
    bool hiding_ = false;
};

} // namespace package
