// The release signing: Ed25519 key pairs and signed trailers. Used by the signing tool and by
// the tests that make signed fixtures; the launcher never links it.
#pragma once

#include "package/signed.h"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace sign {

// Overwrites secret bytes in a way the compiler may not drop as a dead store.
void wipe(void* p, std::size_t n);

struct keypair {
    std::array<std::uint8_t, 32> seed{}; // the private key (RFC 8032 secret), wiped on destruction
    std::array<std::uint8_t, 32> pub{};
    ~keypair();
};

// A fresh key pair from libgcrypt's strong random source.
std::expected<keypair, std::error_code> generate();
// The key pair of a private seed.
keypair fromSeed(std::span<const std::uint8_t, 32> seed);

std::array<std::uint8_t, 64> signMessage(const keypair& k, std::span<const std::uint8_t> msg);

// The 132-byte trailer for content of the given length and digest.
std::array<std::uint8_t, 132> makeTrailer(const keypair& k, std::string_view magic,
                                          package::version57 v, std::uint64_t contentLength,
                                          const package::digest& contentDigest);

// The public key as the built-in key text: 64 lowercase hex characters and a line feed.
std::string keyText(std::span<const std::uint8_t, 32> pub);

} // namespace sign
