// Signed game files: the trailer layout, the built-in key, and the trailer, file and open checks.
#include "package/signed.h"

#include "os/readahead.h"
#include "os/text.h"
#include "package/errors.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace package {

namespace {

// Big-endian integers of the trailer.
template <class T> void putBig(std::uint8_t* p, T v) {
    // Fills from the last byte backwards, lowest byte first: 0x00010203 becomes 00 01 02 03 on any
    // host.
    for (std::size_t i = sizeof(T); i-- > 0; v = static_cast<T>(v >> 8))
        p[i] = static_cast<std::uint8_t>(v);
}

template <class T> T getBig(const std::uint8_t* p) {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        v = static_cast<T>(v << 8 | p[i]);
    return v;
}

constexpr std::size_t hashBlock = 32 * 1024;
// Blocks read ahead of the hashing. The reader rests while the ring is full and is woken once all
// but two places are free, so once for every (ring - 2) blocks hashed. Each wake-up costs the
// hashing thread the waker's side of a futex wake, and that is what the check pays beyond
// SHA-256 alone (bench/verify.sh, "where" rows): about 2.5 us on the machine first measured,
// against 20 us to hash a block with SHA extensions, but about 9 us on an AMD EPYC under KVM,
// where waking a halted vCPU is an inter-processor interrupt that the hypervisor carries. Over
// 1 GiB, hot, against SHA-256 alone: there a ring of eight blocks cost 1.09 to 1.12, sixteen
// 1.05 to 1.08, thirty-two 1.02 to 1.05; on the first machine eight 1.02, sixteen 1.015. So
// thirty-two: 1 MiB of ring, 1,092 wake-ups over 1 GiB where eight made 5,461.
constexpr std::size_t aheadBlocks = 32;

// A source that runs a step before each read, on the thread that reads.
class stepped final : public os::readerAt {
  public:
    stepped(const os::readerAt& base, const std::function<void(std::int64_t)>& step)
        : base_(base), step_(step) {}
    std::expected<std::size_t, std::error_code> readAt(void* buf, std::size_t n,
                                                       std::int64_t off) const override {
        step_(off);
        return base_.readAt(buf, n, off);
    }

  private:
    const os::readerAt& base_;
    const std::function<void(std::int64_t)>& step_;
};

// SHA-256 of the first n bytes of src, or nothing when a read fails or comes up short. The
// blocks come through os::eachBlock, which reads them ahead on a thread of its own.
std::optional<digest> contentDigest(const os::readerAt& src, std::int64_t n) {
    sha256 h;
    const auto ec = os::eachBlock(src, n, hashBlock, aheadBlocks, [&](auto b) {
        h.update(b.data(), b.size());
        return true;
    });
    if (ec) return std::nullopt;
    return h.finish();
}

} // namespace

// Places each field at its fixed offset rather than copying the struct, so padding and host byte
// order never reach the file. The first 68 bytes are the signed message.
std::array<std::uint8_t, 132> trailer57::bytes() const {
    std::array<std::uint8_t, 132> b{};
    std::memcpy(b.data(), magic.data(), 16);
    putBig<std::uint32_t>(b.data() + 16, version.major);
    putBig<std::uint32_t>(b.data() + 20, version.minor);
    putBig<std::uint32_t>(b.data() + 24, version.patch);
    putBig<std::uint64_t>(b.data() + 28, contentLength);
    std::memcpy(b.data() + 36, contentDigest.data(), 32);
    std::memcpy(b.data() + 68, signature.data(), 64);
    return b;
}

// Checks nothing itself: inspect57 tests the magic and signature before it calls this, and the
// length and version afterwards.
trailer57 trailer57::parse(std::span<const std::uint8_t, 132> b) {
    trailer57 t;
    std::memcpy(t.magic.data(), b.data(), 16);
    t.version = {getBig<std::uint32_t>(b.data() + 16), getBig<std::uint32_t>(b.data() + 20),
                 getBig<std::uint32_t>(b.data() + 24)};
    t.contentLength = getBig<std::uint64_t>(b.data() + 28);
    std::memcpy(t.contentDigest.data(), b.data() + 36, 32);
    std::memcpy(t.signature.data(), b.data() + 68, 64);
    return t;
}

key pub57(std::string_view text) {
    text = os::trim(text, " \t\n\r\v\f");
    key k(32);
    // Text that does not decode into the 32 bytes yields an empty key, which inspect57 refuses by
    // its length.
    if (!os::hexDecode(text, k)) return {};
    return k;
}

std::expected<inspected, std::error_code> inspect57(const os::readerAt& src, std::int64_t size,
                                                    const key& pub) {
    // The lower bound also keeps size - trailerSize positive: 1156 - 132 leaves 1024 content
    // bytes.
    if (size < minSignedSize || size > maxSignedSize || pub.size() != 32)
        return std::unexpected(errUnsigned);

    std::array<std::uint8_t, 132> b{};
    if (os::readFullAt(src, b.data(), b.size(), size - trailerSize))
        return std::unexpected(errUnsigned);
    if (!std::equal(gameMagic.begin(), gameMagic.end(), b.begin()))
        return std::unexpected(errUnsigned);
    auto msg = std::span<const std::uint8_t>(b).first(signedMessageSize);
    auto sig = std::span<const std::uint8_t>(b).subspan(signedMessageSize);
    // Version, length and digest all lie within the signed 68 bytes, so nothing parsed below is
    // used before the signature holds. The content is bound only through its digest, which
    // verify57 compares.
    if (!ed25519Verify(pub, msg, sig)) return std::unexpected(errUnsigned);

    auto t = trailer57::parse(b);
    // Ties the signed length to the real size: a 1156-byte file must state 1024.
    if (t.contentLength != static_cast<std::uint64_t>(size - trailerSize))
        return std::unexpected(errUnsigned);
    if (t.version.zero()) return std::unexpected(errUnsigned);
    return inspected{t.contentDigest, t.version};
}

std::expected<version57, std::error_code> verify57(const os::File& f, const key& pub) {
    return detail::verify57(f, pub, {});
}

namespace detail {

std::expected<version57, std::error_code>
verify57(const os::File& f, const key& pub, const std::function<void(std::int64_t)>& beforeRead) {
    auto st = f.stat();
    if (!st || st->kind != os::kind::regular) return std::unexpected(errUnsigned);
    // The size is fixed here: the trailer is read at this size and exactly this much content is
    // hashed, whatever the file does meanwhile.
    const std::int64_t size = st->size;
    auto in = inspect57(f, size, pub);
    if (!in) return std::unexpected(errUnsigned);

    f.adviseSequential();
    const stepped withStep(f, beforeRead);
    const os::readerAt& src = beforeRead ? static_cast<const os::readerAt&>(withStep) : f;
    auto d = contentDigest(src, size - trailerSize);
    if (!d || *d != in->contentDigest) return std::unexpected(errUnsigned);
    return in->version;
}

std::expected<opened, std::error_code> regular57(const std::string& path,
                                                 const std::function<void()>& afterLook) {
    auto look = os::lstat(path);
    // A final link shows up here as a link, not as a regular file, and is refused before anything
    // is opened.
    if (!look || look->kind != os::kind::regular) return std::unexpected(errUnsigned);
    if (afterLook) afterLook();

    auto f = os::File::openRead(path);
    if (!f) return std::unexpected(f.error());
    auto st = f->stat();
    // The path may name another file by the time it is opened; comparing the identity of the open
    // file with the first look catches that exchange.
    if (!st || st->kind != os::kind::regular || !(st->id == look->id))
        return std::unexpected(errUnsigned); // the file closes on the way out
    // Hands on the information taken from the open file, not from the path.
    return opened{std::move(*f), *st};
}

} // namespace detail

std::expected<opened, std::error_code> regular57(const std::string& path) {
    // The empty function tests false, so no step runs between look and open.
    return detail::regular57(path, {});
}

} // namespace package
