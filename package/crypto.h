// SHA-256 over a stream and Ed25519 verification (plain RFC 8032), through libgcrypt. The
// launcher verifies only; signing lives in the release signing tool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace package {

using digest = std::array<std::uint8_t, 32>;

class sha256 {
  public:
    sha256();
    ~sha256();
    sha256(const sha256&) = delete;
    sha256& operator=(const sha256&) = delete;
    void update(const void* data, std::size_t n);
    digest finish(); // once; the object is spent afterwards
  private:
    void* h_ = nullptr;
};

digest sha256Of(std::span<const std::uint8_t> data);

// True when sig (64 bytes) is a valid Ed25519 signature of msg under pub (32 bytes).
bool ed25519Verify(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> msg,
                   std::span<const std::uint8_t> sig);

// Initialises libgcrypt once (thread-safe); every function above calls it.
void cryptoInit();

} // namespace package
