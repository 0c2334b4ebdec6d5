// Ed25519 key pairs and signed trailers for the release signing, through libgcrypt.
#include "tools/sign/signer.h"

#include "os/text.h"
#include "package/crypto.h"
#include "package/sexp.h"

#include <gcrypt.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace sign {

namespace {

// The 32-byte value of the token name inside s (an EdDSA key or signature part), or false.
bool value32(gcry_sexp_t s, const char* name, std::uint8_t* out) {
    package::sexp tok(gcry_sexp_find_token(s, name, 0));
    if (!tok.get()) return false;
    std::size_t n = 0;
    const char* d = gcry_sexp_nth_data(tok.get(), 1, &n);
    if (!d) return false;
    // A point may carry libgcrypt's 0x40 prefix for its native compressed form.
    if (n == 33 && static_cast<std::uint8_t>(d[0]) == 0x40) ++d, --n;
    if (n != 32) return false;
    std::memcpy(out, d, 32);
    return true;
}

// libgcrypt's notes about its entropy sources (on Windows: "you should run 'diskperf -y'") are
// no business of the tool's users; warnings and errors still go to standard error.
void quietLog(void*, int level, const char* fmt, va_list ap) {
    if (level == GCRY_LOG_INFO || level == GCRY_LOG_DEBUG) return;
    std::vfprintf(stderr, fmt, ap);
}

void signerInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        gcry_set_log_handler(quietLog, nullptr);
        package::cryptoInit();
    });
}

} // namespace

void wipe(void* p, std::size_t n) {
    auto* v = static_cast<volatile std::uint8_t*>(p);
    while (n--)
        *v++ = 0;
}

keypair::~keypair() {
    wipe(seed.data(), seed.size());
    wipe(pub.data(), pub.size());
}

keypair fromSeed(std::span<const std::uint8_t, 32> seed) {
    signerInit();
    keypair k;
    std::copy(seed.begin(), seed.end(), k.seed.begin());
    // The public key is the secret's scalar times the base point; libgcrypt's curve context
    // derives it from the seed alone.
    package::sexp sk;
    if (gcry_sexp_build(sk.out(), nullptr,
                        "(private-key (ecc (curve Ed25519) (flags eddsa) (d %b)))", 32,
                        seed.data()) != 0)
        return k;
    gcry_ctx_t ctx = nullptr;
    if (gcry_mpi_ec_new(&ctx, sk.get(), nullptr) != 0) return k;
    if (gcry_mpi_t q = gcry_mpi_ec_get_mpi("q@eddsa", ctx, 1)) {
        unsigned bits = 0;
        auto* p = static_cast<const std::uint8_t*>(gcry_mpi_get_opaque(q, &bits));
        if (p && bits == 256) std::memcpy(k.pub.data(), p, 32);
        gcry_mpi_release(q);
    }
    gcry_ctx_release(ctx);
    return k;
}

std::expected<keypair, std::error_code> generate() {
    signerInit();
    package::sexp parms, key;
    if (gcry_sexp_build(parms.out(), nullptr, "(genkey (ecc (curve Ed25519) (flags eddsa)))") !=
            0 ||
        gcry_pk_genkey(key.out(), parms.get()) != 0)
        return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    keypair k;
    package::sexp secret(gcry_sexp_find_token(key.get(), "private-key", 0));
    if (!secret.get() || !value32(secret.get(), "d", k.seed.data()) ||
        !value32(secret.get(), "q", k.pub.data()))
        return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    // The pair must be what fromSeed makes of the seed, or a key file would not give this key.
    if (fromSeed(k.seed).pub != k.pub)
        return std::unexpected(std::make_error_code(std::errc::operation_not_supported));
    return k;
}

std::array<std::uint8_t, 64> signMessage(const keypair& k, std::span<const std::uint8_t> msg) {
    // On a library failure the signature stays all zero, which never verifies; callers check
    // what they signed.
    std::array<std::uint8_t, 64> sig{};
    signerInit();
    static const std::uint8_t none = 0;
    const void* m = msg.empty() ? &none : msg.data();
    package::sexp sk, data, out;
    if (gcry_sexp_build(sk.out(), nullptr,
                        "(private-key (ecc (curve Ed25519) (flags eddsa) (q %b) (d %b)))", 32,
                        k.pub.data(), 32, k.seed.data()) != 0 ||
        gcry_sexp_build(data.out(), nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(msg.size()), m) != 0 ||
        gcry_pk_sign(out.out(), data.get(), sk.get()) != 0)
        return sig;
    if (!value32(out.get(), "r", sig.data()) || !value32(out.get(), "s", sig.data() + 32))
        sig.fill(0);
    return sig;
}

std::array<std::uint8_t, 132> makeTrailer(const keypair& k, std::string_view magic,
                                          package::version57 v, std::uint64_t contentLength,
                                          const package::digest& contentDigest) {
    package::trailer57 t;
    std::copy_n(magic.begin(), std::min(magic.size(), t.magic.size()), t.magic.begin());
    t.version = v;
    t.contentLength = contentLength;
    t.contentDigest = contentDigest;
    auto b = t.bytes();
    auto sig = signMessage(k, std::span<const std::uint8_t>(b).first(package::signedMessageSize));
    std::copy(sig.begin(), sig.end(), b.begin() + package::signedMessageSize);
    return b;
}

std::string keyText(std::span<const std::uint8_t, 32> pub) {
    return os::hex(pub) + '\n';
}

} // namespace sign
