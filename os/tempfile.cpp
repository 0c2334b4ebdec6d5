// Temporary files beside their target: drawn under a random name, created exclusively, renamed
// over the target once complete, and removed on every other way out.
#include "os/tempfile.h"

#include "os/path.h"
#include "os/system.h"
#include "os/text.h"

#include <array>
#include <cstdint>
#include <utility>

namespace os {

namespace {
// How many taken names are drawn before giving up.
constexpr int tries = 16;
} // namespace

std::expected<tempFile, std::error_code>
tempFile::create(const std::string& folder, std::string_view prefix, std::string_view suffix) {
    std::error_code taken;
    for (int i = 0; i < tries; ++i) {
        std::array<std::uint8_t, 4> r{};
        if (auto ec = secureRandom(r.data(), r.size())) return std::unexpected(ec);
        std::string name(prefix);
        appendHex(name, r);
        name += suffix;
        std::string path = join(folder, name);
        auto f = File::createNew(path);
        if (f) return tempFile(std::move(*f), std::move(path));
        if (!isExists(f.error())) return std::unexpected(f.error());
        taken = f.error();
    }
    return std::unexpected(taken);
}

tempFile::tempFile(tempFile&& o) noexcept
    : file_(std::move(o.file_)), path_(std::exchange(o.path_, {})) {}

tempFile::~tempFile() {
    if (file_.isOpen()) (void)file_.close();
    if (!path_.empty()) (void)removeFile(path_);
}

std::error_code tempFile::commit(const std::string& target) {
    if (file_.isOpen())
        if (auto ec = file_.close()) return ec;
    if (auto ec = renameReplace(path_, target)) return ec;
    path_.clear();
    return {};
}

} // namespace os
