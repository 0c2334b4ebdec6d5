// SHA-256 and Ed25519 verification through libgcrypt.
#include "package/crypto.h"
#include "package/sexp.h"

#include <gcrypt.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace package {

void cryptoInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The version check is also libgcrypt's own initialisation.
        if (!gcry_check_version(GCRYPT_VERSION)) std::abort();
        // No secure memory: the launcher holds no secrets, and the signing tool wipes its own
        // key bytes. libgcrypt's secure pool would also need the right to lock memory, and it
        // is never given back (LeakSanitizer reports it).
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_DISABLE_SECMEM_WARN);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

sha256::sha256() {
    cryptoInit();
    gcry_md_hd_t h = nullptr;
    // SHA-256 is always present in libgcrypt; failing to open it means a broken library, and
    // carrying on would hand out digests of nothing.
    if (gcry_md_open(&h, GCRY_MD_SHA256, 0) != 0) std::abort();
    h_ = h;
}

sha256::~sha256() {
    gcry_md_close(static_cast<gcry_md_hd_t>(h_));
}

void sha256::update(const void* data, std::size_t n) {
    if (n > 0) gcry_md_write(static_cast<gcry_md_hd_t>(h_), data, n);
}

digest sha256::finish() {
    auto h = static_cast<gcry_md_hd_t>(h_);
    gcry_md_final(h);
    digest d{};
    std::memcpy(d.data(), gcry_md_read(h, GCRY_MD_SHA256), d.size());
    return d;
}

digest sha256Of(std::span<const std::uint8_t> data) {
    sha256 h;
    h.update(data.data(), data.size());
    return h.finish();
}

namespace {

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::uint8_t groupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// RFC 8032 (5.1.7, step 1) refuses a signature whose S is not below L. libgcrypt 1.10 reduces S
// instead, which would accept S + L as a second valid signature of the same message.
bool belowOrder(std::span<const std::uint8_t> s) {
    for (std::size_t i = 32; i-- > 0;) {
        if (s[i] != groupOrder[i]) return s[i] < groupOrder[i];
    }
    return false; // equal to L
}

} // namespace

bool ed25519Verify(std::span<const std::uint8_t> pub, std::span<const std::uint8_t> msg,
                   std::span<const std::uint8_t> sig) {
    if (pub.size() != 32 || sig.size() != 64) return false;
    if (!belowOrder(sig.subspan(32))) return false;
    cryptoInit();

    // libgcrypt takes the lengths as int; no message of ours comes near that.
    if (msg.size() > 0x7fffffff) return false;
    static const std::uint8_t none = 0;
    const void* m = msg.empty() ? &none : msg.data();

    sexp key, data, sv;
    if (gcry_sexp_build(key.out(), nullptr,
                        "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                        pub.data()) != 0)
        return false;
    if (gcry_sexp_build(data.out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(msg.size()), m) != 0)
        return false;
    if (gcry_sexp_build(sv.out(), nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, sig.data(), 32,
                        sig.data() + 32) != 0)
        return false;
    return gcry_pk_verify(sv.get(), data.get(), key.get()) == 0;
}

} // namespace package
