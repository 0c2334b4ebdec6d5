// The fuzz input as a source readable by position; it notes the lowest offset it was asked for
// and the highest end of a read asked for.
#pragma once

#include "os/file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

namespace fuzz {

class memory final : public os::readerAt {
  public:
    explicit memory(std::span<const std::uint8_t> b) : b_(b) {}
    std::expected<std::size_t, std::error_code> readAt(void* buf, std::size_t n,
                                                       std::int64_t off) const override {
        lowest = std::min(lowest, off);
        if (off >= 0 && static_cast<std::uint64_t>(off) + n > highest)
            highest = static_cast<std::uint64_t>(off) + n;
        if (off < 0) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
        if (static_cast<std::uint64_t>(off) >= b_.size()) return 0;
        std::size_t k = std::min(n, b_.size() - static_cast<std::size_t>(off));
        std::memcpy(buf, b_.data() + off, k);
        return k;
    }
    mutable std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
    mutable std::uint64_t highest = 0;

  private:
    std::span<const std::uint8_t> b_;
};

} // namespace fuzz
