// quarn-sign: the release signing tool. Makes Ed25519 key pairs, appends signed trailers to game
// and launcher executables, and checks signed files the way the launcher does.
#include "os/file.h"
#include "os/path.h"
#include "os/system.h"
#include "package/errors.h"
#include "package/signed.h"
#include "tools/sign/console.h"
#include "tools/sign/signer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char* usageText = "usage: quarn-sign keygen -s seckey\n"
                                  "       quarn-sign pub -s seckey\n"
                                  "       quarn-sign sign -s seckey -v version [-l] -o out in\n"
                                  "       quarn-sign verify -p pubkey in\n"
                                  "       quarn-sign inspect in\n";

// The private key file: one header line, then the 32-byte seed as 64 lowercase hex characters.
constexpr std::string_view seckeyHeader = "quarn-sign private key (Ed25519 seed)\n";
constexpr std::size_t seckeySize = seckeyHeader.size() + 65;

constexpr std::int64_t minContent = package::minSignedSize - package::trailerSize;
constexpr std::int64_t maxContent = package::maxSignedSize - package::trailerSize;
constexpr std::size_t copyBlock = 1 << 20;

int usage() {
    std::fputs(usageText, stderr);
    return 2;
}

// One line on standard error, "quarn-sign: " and what failed on which file; gives exit code 1.
__attribute__((format(gnu_printf, 1, 2))) int fail(const char* fmt, ...) {
    std::fputs("quarn-sign: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return 1;
}

void wipe(void* p, std::size_t n) {
    auto* v = static_cast<volatile char*>(p);
    while (n--)
        *v++ = 0;
}

// A string that holds secret bytes and clears them when it goes.
struct secretText {
    std::string s;
    ~secretText() { wipe(s.data(), s.size()); }
};

void appendhex(std::string& s, std::span<const std::uint8_t> b) {
    static const char digits[] = "0123456789abcdef";
    for (auto c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
}

std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    appendhex(s, b);
    return s;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool writeout(std::string_view s) {
    return std::fwrite(s.data(), 1, s.size(), stdout) == s.size() && std::fflush(stdout) == 0;
}

// Reads a small file whole; larger than max is an error of its own (EFBIG).
std::error_code readsmall(const std::string& path, std::size_t max, std::string& out) {
    auto f = os::File::openRead(path);
    if (!f) return f.error();
    auto st = f->stat();
    if (!st) return st.error();
    if (st->kind != os::kind::regular) return std::make_error_code(std::errc::invalid_argument);
    if (st->size < 0 || static_cast<std::uint64_t>(st->size) > max)
        return std::make_error_code(std::errc::file_too_large);
    out.assign(static_cast<std::size_t>(st->size), '\0');
    return os::readFullAt(*f, out.data(), out.size(), 0);
}

// The command line after the verb: options with a value (-s -v -o -p), the flag -l, and plain
// arguments. Unknown options make it a usage error.
struct args {
    std::optional<std::string> seckey, version, out, pubkey;
    bool launcher = false;
    std::vector<std::string> plain;
    bool bad = false;
};

args parseargs(int argc, char** argv) {
    args a;
    for (int i = 2; i < argc; ++i) {
        std::string_view s = argv[i];
        std::optional<std::string>* slot = nullptr;
        if (s == "-l") {
            a.launcher = true;
            continue;
        }
        if (s == "-s")
            slot = &a.seckey;
        else if (s == "-v")
            slot = &a.version;
        else if (s == "-o")
            slot = &a.out;
        else if (s == "-p")
            slot = &a.pubkey;
        else if (s.size() > 1 && s[0] == '-') {
            a.bad = true;
            continue;
        }
        if (!slot) {
            a.plain.emplace_back(s);
            continue;
        }
        if (i + 1 >= argc || *slot) {
            a.bad = true;
            continue;
        }
        *slot = argv[++i];
    }
    return a;
}

int readseckey(const std::string& path, std::optional<sign::keypair>& key) {
    secretText text;
    if (auto ec = readsmall(path, seckeySize, text.s)) {
        if (ec == std::errc::file_too_large || ec == std::errc::invalid_argument)
            return fail("%s: not a private key file", path.c_str());
        return fail("can't read private key %s: %s", path.c_str(), ec.message().c_str());
    }
    std::string_view t = text.s;
    if (t.size() != seckeySize || !t.starts_with(seckeyHeader) || t.back() != '\n')
        return fail("%s: not a private key file", path.c_str());
    t.remove_prefix(seckeyHeader.size());
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = hexValue(t[2 * i]), lo = hexValue(t[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            wipe(seed.data(), seed.size());
            return fail("%s: not a private key file", path.c_str());
        }
        seed[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    key.emplace(sign::fromSeed(seed));
    wipe(seed.data(), seed.size());
    return 0;
}

int keygen(const args& a) {
    if (!a.seckey || a.version || a.out || a.pubkey || a.launcher || !a.plain.empty())
        return usage();
    const std::string& path = *a.seckey;
    auto k = sign::generate();
    if (!k) return fail("can't generate a key pair: %s", k.error().message().c_str());

    auto f = os::File::createNew(path);
    if (!f) {
        if (os::isExists(f.error())) return fail("%s already exists", path.c_str());
        return fail("can't create %s: %s", path.c_str(), f.error().message().c_str());
    }
    secretText text;
    text.s.reserve(seckeySize);
    text.s += seckeyHeader;
    appendhex(text.s, k->seed);
    text.s += '\n';
    std::error_code ec = f->chmod(0600);
    if (!ec) ec = f->write(text.s.data(), text.s.size());
    if (!ec) ec = f->sync();
    if (auto cec = f->close(); !ec) ec = cec;
    if (ec) {
        (void)os::removeFile(path);
        return fail("can't write %s: %s", path.c_str(), ec.message().c_str());
    }
    if (!writeout(sign::keyText(k->pub))) return fail("can't write the public key to stdout");
    return 0;
}

int pub(const args& a) {
    if (!a.seckey || a.version || a.out || a.pubkey || a.launcher || !a.plain.empty())
        return usage();
    std::optional<sign::keypair> k;
    if (int rc = readseckey(*a.seckey, k)) return rc;
    if (!writeout(sign::keyText(k->pub))) return fail("can't write the public key to stdout");
    return 0;
}

// A temporary file beside its final name; removed unless it was renamed into place.
struct tempout {
    std::string path;
    os::File file;
    bool done = false;
    ~tempout() {
        if (!path.empty() && !done) {
            (void)file.close();
            (void)os::removeFile(path);
        }
    }
};

std::error_code createtemp(const std::string& out, tempout& t) {
    for (int attempt = 0;; ++attempt) {
        std::uint8_t r[8];
        if (auto ec = os::secureRandom(r, sizeof r)) return ec;
        auto p = os::join(os::dirName(out), ".quarn-sign-" + hex(r) + ".tmp");
        auto f = os::File::createNew(p);
        if (f) {
            t.path = p;
            t.file = std::move(*f);
            return {};
        }
        if (!os::isExists(f.error()) || attempt == 10) return f.error();
    }
}

int signfile(const args& a) {
    if (!a.seckey || !a.version || !a.out || a.pubkey || a.plain.size() != 1) return usage();
    const std::string& in = a.plain[0];
    const std::string& out = *a.out;
    auto v = package::parse57(*a.version);
    if (v.zero())
        return fail("bad version %s: three numbers such as 5.8.3, not 0.0.0", a.version->c_str());
    std::optional<sign::keypair> k;
    if (int rc = readseckey(*a.seckey, k)) return rc;

    auto src = os::File::openRead(in);
    if (!src)
        return fail("can't open %s for reading: %s", in.c_str(), src.error().message().c_str());
    auto st = src->stat();
    if (!st) return fail("can't look at %s: %s", in.c_str(), st.error().message().c_str());
    if (st->kind != os::kind::regular) return fail("%s: not a regular file", in.c_str());
    const std::int64_t size = st->size;
    if (size < minContent || size > maxContent)
        return fail("%s: %lld bytes, but content must be %lld to %lld bytes", in.c_str(),
                    static_cast<long long>(size), static_cast<long long>(minContent),
                    static_cast<long long>(maxContent));

    tempout t;
    if (auto ec = createtemp(out, t))
        return fail("can't create a temporary file beside %s: %s", out.c_str(),
                    ec.message().c_str());
    // One pass: what is hashed is exactly what is written.
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(copyBlock);
    package::sha256 h;
    for (std::int64_t off = 0; off < size;) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(copyBlock, size - off));
        if (auto ec = os::readFullAt(*src, buf.get(), want, off))
            return fail("can't read %s: %s", in.c_str(), ec.message().c_str());
        h.update(buf.get(), want);
        if (auto ec = t.file.write(buf.get(), want))
            return fail("can't write %s: %s", t.path.c_str(), ec.message().c_str());
        off += static_cast<std::int64_t>(want);
    }
    auto magic = a.launcher ? package::launcherMagic : package::gameMagic;
    auto trailer = sign::makeTrailer(*k, magic, v, static_cast<std::uint64_t>(size), h.finish());
    auto msg = std::span<const std::uint8_t>(trailer).first(package::signedMessageSize);
    auto sig = std::span<const std::uint8_t>(trailer).subspan(package::signedMessageSize);
    if (!package::ed25519Verify(k->pub, msg, sig))
        return fail("signing %s failed: the signature does not verify", in.c_str());

    std::error_code ec = t.file.write(trailer.data(), trailer.size());
    if (!ec) ec = t.file.chmod(0755);
    if (!ec) ec = t.file.sync();
    if (auto cec = t.file.close(); !ec) ec = cec;
    if (ec) return fail("can't write %s: %s", t.path.c_str(), ec.message().c_str());
    (void)src->close(); // OUT may be IN: let go of it before the rename
    if (auto rec = os::renameReplace(t.path, out))
        return fail("can't rename %s to %s: %s", t.path.c_str(), out.c_str(),
                    rec.message().c_str());
    t.done = true;
    return 0;
}

int verifyfile(const args& a) {
    if (!a.pubkey || a.seckey || a.version || a.out || a.launcher || a.plain.size() != 1)
        return usage();
    const std::string& in = a.plain[0];
    std::string text;
    if (auto ec = readsmall(*a.pubkey, 4096, text)) {
        if (ec == std::errc::file_too_large || ec == std::errc::invalid_argument)
            return fail("%s: not a public key", a.pubkey->c_str());
        return fail("can't read public key %s: %s", a.pubkey->c_str(), ec.message().c_str());
    }
    auto key = package::pub57(text);
    if (key.empty()) return fail("%s: not a public key", a.pubkey->c_str());

    auto f = package::regular57(in);
    if (!f) {
        if (f.error() == package::errUnsigned)
            return fail("can't open %s: missing or not a regular file", in.c_str());
        return fail("can't open %s for reading: %s", in.c_str(), f.error().message().c_str());
    }
    auto v = package::verify57(f->file, key);
    if (!v) return fail("%s: not a game file signed with %s", in.c_str(), a.pubkey->c_str());
    if (!writeout(v->String() + "\n")) return fail("can't write to stdout");
    return 0;
}

std::string printable(std::span<const std::uint8_t> b) {
    std::string s;
    for (auto c : b) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            s += static_cast<char>(c);
        } else {
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            s += esc;
        }
    }
    return s;
}

int inspectfile(const args& a) {
    if (a.seckey || a.version || a.out || a.pubkey || a.launcher || a.plain.size() != 1)
        return usage();
    const std::string& in = a.plain[0];
    auto f = package::regular57(in);
    if (!f) {
        if (f.error() == package::errUnsigned)
            return fail("can't open %s: missing or not a regular file", in.c_str());
        return fail("can't open %s for reading: %s", in.c_str(), f.error().message().c_str());
    }
    const std::int64_t size = f->info.size;
    if (size < package::trailerSize)
        return fail("%s: %lld bytes, too short for a trailer", in.c_str(),
                    static_cast<long long>(size));
    std::array<std::uint8_t, 132> b{};
    if (auto ec = os::readFullAt(f->file, b.data(), b.size(), size - package::trailerSize))
        return fail("can't read %s: %s", in.c_str(), ec.message().c_str());
    auto t = package::trailer57::parse(b);
    std::string report;
    report += "magic:          " + printable(t.magic) + "\n";
    report += "version:        " + t.version.String() + "\n";
    report += "content length: " + std::to_string(t.contentLength) + "\n";
    report += "digest:         " + hex(t.contentDigest) + "\n";
    report += "signature:      " + hex(t.signature) + "\n";
    if (!writeout(report)) return fail("can't write to stdout");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    sign::binaryStdout();
    if (argc < 2) return usage();
    std::string_view verb = argv[1];
    args a = parseargs(argc, argv);
    if (a.bad) return usage();
    if (verb == "keygen") return keygen(a);
    if (verb == "pub") return pub(a);
    if (verb == "sign") return signfile(a);
    if (verb == "verify") return verifyfile(a);
    if (verb == "inspect") return inspectfile(a);
    return usage();
}
