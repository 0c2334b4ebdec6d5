// A file written beside its target under a name of its own and renamed over the target only
// once it is complete, so that the target is either what it was or the whole new file.
#pragma once

#include "os/file.h"

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace os {

// A new file in a folder, named prefix + 8 random hex digits + suffix and created exclusively
// (a taken name draws another, a few times at most); the name stays short, so that it fits
// wherever the target's folder leaves room for a short file name. Whatever way out is taken before
// commit, the file is closed if still open and its name removed; a failed removal is ignored. Once
// committed, the name is no longer the tempFile's and is left alone.
class tempFile {
  public:
    static std::expected<tempFile, std::error_code>
    create(const std::string& folder, std::string_view prefix, std::string_view suffix);

    tempFile(tempFile&& o) noexcept;
    tempFile& operator=(tempFile&&) = delete;
    tempFile(const tempFile&) = delete;
    tempFile& operator=(const tempFile&) = delete;
    ~tempFile();

    File& file() { return file_; }
    // The file's name while it is the tempFile's (empty once committed).
    const std::string& path() const { return path_; }

    // Closes the file if it is still open and renames it over target. On an error the file
    // stays the tempFile's, to be removed on the way out.
    std::error_code commit(const std::string& target);

  private:
    tempFile(File f, std::string path) : file_(std::move(f)), path_(std::move(path)) {}
    File file_;
    std::string path_;
};

} // namespace os
