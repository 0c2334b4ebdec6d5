// quarn-sign: the release signing tool. Makes Ed25519 key pairs, appends signed trailers to game
// and launcher executables, and checks signed files the way the launcher does.
#include "os/file.h"
#include "os/path.h"
#include "os/system.h"
#include "os/tempfile.h"
#include "os/text.h"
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

// The private key file: one header line, then the 32-byte seed as 64 lowercase hex characters.
constexpr std::string_view seckeyHeader = "quarn-sign private key (Ed25519 seed)\n";
constexpr std::size_t seckeySize = seckeyHeader.size() + 65;

constexpr std::int64_t minContent = package::minSignedSize - package::trailerSize;
constexpr std::int64_t maxContent = package::maxSignedSize - package::trailerSize;
constexpr std::size_t copyBlock = 1 << 20;

// One line on standard error: "quarn-sign: " and the message.
void say(const char* fmt, va_list ap) {
    std::fputs("quarn-sign: ", stderr);
    std::vfprintf(stderr, fmt, ap);
    std::fputc('\n', stderr);
}

// What failed on which file, said in one line; gives exit code 1.
__attribute__((format(gnu_printf, 1, 2))) int fail(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    say(fmt, ap);
    va_end(ap);
    return 1;
}

// A string that holds secret bytes and clears them when it goes.
struct secretText {
    std::string s;
    ~secretText() { sign::wipe(s.data(), s.size()); }
};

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

// The options of the command line. Each verb names the options it requires and the ones it
// allows; one table drives both the checks and the message that names what is missing or not
// allowed.
enum option : unsigned { optS = 1, optV = 2, optO = 4, optP = 8, optL = 16 };

struct optionInfo {
    option bit;
    char letter;
    const char* name; // as the usage text names its value
    bool value;       // takes a value (else a flag)
};

constexpr optionInfo options[] = {
    {optS, 's', "seckey", true}, {optV, 'v', "version", true},   {optO, 'o', "out", true},
    {optP, 'p', "pubkey", true}, {optL, 'l', "launcher", false},
};

// The command line after the verb: the options found, their values, and plain arguments.
struct args {
    unsigned given = 0;
    std::optional<std::string> seckey, version, out, pubkey;
    bool launcher = false;
    std::vector<std::string> plain;
};

struct verbInfo {
    const char* name;
    unsigned required, allowed;
    bool input;        // takes exactly one input file
    const char* usage; // its line of the usage text, after "quarn-sign "
    int (*run)(const args&);
};

int keygen(const args& a);
int pub(const args& a);
int signfile(const args& a);
int verifyfile(const args& a);
int inspectfile(const args& a);

constexpr verbInfo verbs[] = {
    {"keygen", optS, optS, false, "keygen -s seckey", keygen},
    {"pub", optS, optS, false, "pub -s seckey", pub},
    {"sign", optS | optV | optO, optS | optV | optO | optL, true,
     "sign -s seckey -v version [-l] -o out in", signfile},
    {"verify", optP, optP | optL, true, "verify -p pubkey [-l] in", verifyfile},
    {"inspect", 0, 0, true, "inspect in", inspectfile},
};

// Every form, from the table.
int usage() {
    for (std::size_t i = 0; i < std::size(verbs); ++i)
        std::fprintf(stderr, "%s quarn-sign %s\n", i ? "      " : "usage:", verbs[i].usage);
    return 2;
}

// A usage error: one line naming what is wrong and what to do, then every form; exit code 2.
__attribute__((format(gnu_printf, 1, 2))) int misuse(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    say(fmt, ap);
    va_end(ap);
    return usage();
}

// "seckey (-s) and version (-v)": the options of a set, in table order.
std::string optionList(unsigned set) {
    std::vector<std::string> names;
    for (const auto& o : options)
        if (set & o.bit) names.push_back(std::string(o.name) + " (-" + o.letter + ")");
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += i + 1 == names.size() ? " and " : ", ";
        s += names[i];
    }
    return s;
}

std::optional<std::string>* slotOf(args& a, option o) {
    switch (o) {
    case optS:
        return &a.seckey;
    case optV:
        return &a.version;
    case optO:
        return &a.out;
    case optP:
        return &a.pubkey;
    case optL:
        return nullptr;
    }
    return nullptr;
}

// Reads the options of argv[2..] and checks them against the verb's table row. Gives the exit
// code of a usage error, or 0 with `a` filled.
int parseargs(const verbInfo& verb, int argc, char** argv, args& a) {
    for (int i = 2; i < argc; ++i) {
        std::string_view s = argv[i];
        if (s.size() < 2 || s[0] != '-') {
            a.plain.emplace_back(s);
            continue;
        }
        const optionInfo* o = nullptr;
        for (const auto& c : options)
            if (s.size() == 2 && s[1] == c.letter) o = &c;
        if (!o) return misuse("%s: unknown option %s; see the forms below", verb.name, argv[i]);
        if (a.given & o->bit)
            return misuse("%s: option -%c given twice; give it once", verb.name, o->letter);
        a.given |= o->bit;
        if (!o->value) {
            a.launcher = true;
            continue;
        }
        if (i + 1 >= argc)
            return misuse("%s: option -%c needs its %s after it", verb.name, o->letter, o->name);
        *slotOf(a, o->bit) = argv[++i];
    }
    if (unsigned missing = verb.required & ~a.given)
        return misuse("%s: must specify %s: quarn-sign %s", verb.name, optionList(missing).c_str(),
                      verb.usage);
    if (unsigned extra = a.given & ~verb.allowed)
        return misuse("%s: %s not allowed here: quarn-sign %s", verb.name,
                      optionList(extra).c_str(), verb.usage);
    if (verb.input && a.plain.empty())
        return misuse("%s: must specify the input file: quarn-sign %s", verb.name, verb.usage);
    if (verb.input ? a.plain.size() > 1 : !a.plain.empty()) {
        std::string shown;
        for (std::size_t i = verb.input ? 1 : 0; i < a.plain.size(); ++i)
            shown += " " + a.plain[i];
        return misuse("%s: unexpected argument%s:%s; quarn-sign %s", verb.name,
                      a.plain.size() - (verb.input ? 1 : 0) > 1 ? "s" : "", shown.c_str(),
                      verb.usage);
    }
    return 0;
}

int readseckey(const std::string& path, std::optional<sign::keypair>& key) {
    secretText text;
    if (auto ec = readsmall(path, seckeySize, text.s)) {
        if (ec == std::errc::file_too_large || ec == std::errc::invalid_argument)
            return fail("%s: not a private key file (quarn-sign keygen makes one)", path.c_str());
        return fail("can't read private key %s: %s", path.c_str(), ec.message().c_str());
    }
    std::string_view t = text.s;
    if (t.size() != seckeySize || !t.starts_with(seckeyHeader) || t.back() != '\n')
        return fail("%s: not a private key file (quarn-sign keygen makes one)", path.c_str());
    t.remove_prefix(seckeyHeader.size());
    std::array<std::uint8_t, 32> seed{};
    if (!os::hexDecode(t.substr(0, 64), seed, os::hexLetters::lowerOnly)) {
        sign::wipe(seed.data(), seed.size());
        return fail("%s: not a private key file (quarn-sign keygen makes one)", path.c_str());
    }
    key.emplace(sign::fromSeed(seed));
    sign::wipe(seed.data(), seed.size());
    return 0;
}

int keygen(const args& a) {
    const std::string& path = *a.seckey;
    auto k = sign::generate();
    if (!k)
        return fail("can't generate a key pair: %s (the system's random source failed); "
                    "nothing was written",
                    k.error().message().c_str());

    auto f = os::File::createNew(path);
    if (!f) {
        if (os::isExists(f.error()))
            return fail("%s already exists: a key is never overwritten; name a new file",
                        path.c_str());
        return fail("can't create %s: %s (is its folder there and writable?)", path.c_str(),
                    f.error().message().c_str());
    }
    secretText text;
    text.s.reserve(seckeySize);
    text.s += seckeyHeader;
    os::appendHex(text.s, k->seed);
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
    std::optional<sign::keypair> k;
    if (int rc = readseckey(*a.seckey, k)) return rc;
    if (!writeout(sign::keyText(k->pub))) return fail("can't write the public key to stdout");
    return 0;
}

int signfile(const args& a) {
    const std::string& in = a.plain[0];
    const std::string& out = *a.out;
    auto v = package::parse57(*a.version);
    if (v.zero())
        return fail("bad version %s: give three numbers such as 5.8.3 (no leading zeros, "
                    "not 0.0.0)",
                    a.version->c_str());
    std::optional<sign::keypair> k;
    if (int rc = readseckey(*a.seckey, k)) return rc;

    auto src = os::File::openRead(in);
    if (!src)
        return fail("can't open %s for reading: %s", in.c_str(), src.error().message().c_str());
    auto st = src->stat();
    if (!st) return fail("can't look at %s: %s", in.c_str(), st.error().message().c_str());
    if (st->kind != os::kind::regular)
        return fail("%s: not a regular file: name the executable to sign", in.c_str());
    const std::int64_t size = st->size;
    if (size < minContent || size > maxContent)
        return fail("%s: %lld bytes, but what is signed must be %lld to %lld bytes", in.c_str(),
                    static_cast<long long>(size), static_cast<long long>(minContent),
                    static_cast<long long>(maxContent));

    auto t = os::tempFile::create(os::dirName(out), ".quarn-sign-", ".tmp");
    if (!t)
        return fail("can't create a temporary file beside %s: %s (is its folder there and "
                    "writable?)",
                    out.c_str(), t.error().message().c_str());
    // One pass: what is hashed is exactly what is written.
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(copyBlock);
    package::sha256 h;
    for (std::int64_t off = 0; off < size;) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(copyBlock, size - off));
        if (auto ec = os::readFullAt(*src, buf.get(), want, off))
            return fail("can't read %s: %s; %s is left as it was", in.c_str(), ec.message().c_str(),
                        out.c_str());
        h.update(buf.get(), want);
        if (auto ec = t->file().write(buf.get(), want))
            return fail("can't write %s: %s (is the disk full?); %s is left as it was",
                        t->path().c_str(), ec.message().c_str(), out.c_str());
        off += static_cast<std::int64_t>(want);
    }
    auto magic = a.launcher ? package::launcherMagic : package::gameMagic;
    auto trailer = sign::makeTrailer(*k, magic, v, static_cast<std::uint64_t>(size), h.finish());
    auto msg = std::span<const std::uint8_t>(trailer).first(package::signedMessageSize);
    auto sig = std::span<const std::uint8_t>(trailer).subspan(package::signedMessageSize);
    if (!package::ed25519Verify(k->pub, msg, sig))
        return fail("signing %s failed: the signature does not verify (is the key file "
                    "damaged? quarn-sign pub -s reads it); %s is left as it was",
                    in.c_str(), out.c_str());

    std::error_code ec = t->file().write(trailer.data(), trailer.size());
    if (!ec) ec = t->file().chmod(0755);
    if (!ec) ec = t->file().sync();
    if (auto cec = t->file().close(); !ec) ec = cec;
    if (ec)
        return fail("can't write %s: %s (is the disk full?); %s is left as it was",
                    t->path().c_str(), ec.message().c_str(), out.c_str());
    (void)src->close(); // OUT may be IN: let go of it before the rename
    if (auto rec = t->commit(out))
        return fail("can't rename %s to %s: %s", t->path().c_str(), out.c_str(),
                    rec.message().c_str());
    return 0;
}

// Why a file to check or inspect could not be opened (package::regular57's error); exit code 1.
int cantopen(const std::string& in, std::error_code ec) {
    if (ec == package::errUnsigned)
        return fail("can't open %s: missing, or not a regular file (a folder or a link)",
                    in.c_str());
    return fail("can't open %s for reading: %s", in.c_str(), ec.message().c_str());
}

// The trailer check of one kind (game or launcher magic), step by step as the launcher takes
// it, saying which step failed: the tool's answer names the reason and what to do about it.
// It reads the trailer, then hashes the whole content once.
struct checked {
    std::optional<package::version57> version;
    std::string why; // empty when it passed
};

checked checkTrailer(const os::File& f, std::int64_t size, const package::key& key,
                     std::string_view magic, const std::string& keyPath) {
    const bool launcher = magic == package::launcherMagic;
    if (size < package::minSignedSize || size > package::maxSignedSize)
        return {{},
                std::to_string(size) + " bytes, outside the " +
                    std::to_string(package::minSignedSize) + " to " +
                    std::to_string(package::maxSignedSize) + " bytes of a signed file"};
    std::array<std::uint8_t, 132> b{};
    if (auto ec = os::readFullAt(f, b.data(), b.size(), size - package::trailerSize))
        return {{}, "can't read its trailer: " + ec.message()};
    auto t = package::trailer57::parse(b);
    std::string_view found(reinterpret_cast<const char*>(t.magic.data()), t.magic.size());
    if (found != magic) {
        if (found == (launcher ? package::gameMagic : package::launcherMagic))
            return {{},
                    launcher ? "carries a game trailer (QUARN-PELLMAR57!): check it without -l"
                             : "carries the launcher's trailer (QUARN-LOBBY-WIN!): check it "
                               "with -l"};
        return {{}, "no signed trailer at its end: sign it with quarn-sign sign"};
    }
    auto msg = std::span<const std::uint8_t>(b).first(package::signedMessageSize);
    auto sig = std::span<const std::uint8_t>(b).subspan(package::signedMessageSize);
    if (!package::ed25519Verify(key, msg, sig))
        return {{},
                "the signature does not match " + keyPath +
                    ": signed with another key, or the trailer was changed"};
    if (t.contentLength != static_cast<std::uint64_t>(size - package::trailerSize))
        return {{},
                "the trailer signs " + std::to_string(t.contentLength) +
                    " content bytes but the file holds " +
                    std::to_string(size - package::trailerSize) +
                    ": cut or grown after signing; sign it again"};
    if (t.version.zero()) return {{}, "the trailer's version is 0.0.0"};
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(copyBlock);
    package::sha256 h;
    const std::int64_t n = size - package::trailerSize;
    for (std::int64_t off = 0; off < n;) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(copyBlock, n - off));
        if (auto ec = os::readFullAt(f, buf.get(), want, off))
            return {{}, "can't read its content: " + ec.message()};
        h.update(buf.get(), want);
        off += static_cast<std::int64_t>(want);
    }
    if (h.finish() != t.contentDigest)
        return {{},
                "its content was changed after signing (the SHA-256 differs); sign the "
                "original again"};
    return {t.version, {}};
}

int verifyfile(const args& a) {
    const std::string& in = a.plain[0];
    const std::string& keyPath = *a.pubkey;
    std::string text;
    if (auto ec = readsmall(keyPath, 4096, text)) {
        if (ec == std::errc::file_too_large || ec == std::errc::invalid_argument)
            return fail("%s: not a public key file (64 hex characters and a line feed, as "
                        "quarn-sign pub prints it)",
                        keyPath.c_str());
        return fail("can't read public key %s: %s", keyPath.c_str(), ec.message().c_str());
    }
    auto key = package::pub57(text);
    if (key.empty())
        return fail("%s: not a public key (64 hex characters and a line feed, as quarn-sign pub "
                    "prints it)",
                    keyPath.c_str());

    auto f = package::regular57(in);
    if (!f) return cantopen(in, f.error());
    const auto magic = a.launcher ? package::launcherMagic : package::gameMagic;
    const char* kind = a.launcher ? "launcher" : "game file";
    // A good file is read once. A game file is accepted exactly when the launcher's own check
    // accepts it, so that check runs first; only a refused file is read again, step by step,
    // to name the step that failed. The launcher never checks its own trailer: for -l the
    // step-by-step check is the one pass.
    checked c;
    if (!a.launcher) {
        if (auto v = package::verify57(f->file, key)) c.version = *v;
    }
    if (!c.version) {
        c = checkTrailer(f->file, f->info.size, key, magic, keyPath);
        if (c.version && !a.launcher) c = {{}, "refused by the launcher's check"};
    }
    if (!c.version)
        return fail("%s: not a %s signed with %s: %s", in.c_str(), kind, keyPath.c_str(),
                    c.why.c_str());
    if (!writeout(c.version->String() + "\n")) return fail("can't write to stdout");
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
    const std::string& in = a.plain[0];
    auto f = package::regular57(in);
    if (!f) return cantopen(in, f.error());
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
    report += "digest:         " + os::hex(t.contentDigest) + "\n";
    report += "signature:      " + os::hex(t.signature) + "\n";
    if (!writeout(report)) return fail("can't write to stdout");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    sign::binaryStdout();
    if (argc < 2) return misuse("name a command: keygen, pub, sign, verify or inspect");
    std::string_view name = argv[1];
    for (const auto& verb : verbs) {
        if (name != verb.name) continue;
        args a;
        if (int rc = parseargs(verb, argc, argv, a)) return rc;
        return verb.run(a);
    }
    return misuse("unknown command %s: use keygen, pub, sign, verify or inspect", argv[1]);
}
