// quarn-sign: the release signing tool. Makes Ed25519 key pairs, appends signed trailers to game
// and launcher executables, and checks signed files the way the launcher does.
//
// Each verb (keygen, pub, sign, verify, inspect) is a short function over small steps. A step
// that fails says what failed on which file itself and gives its exit code (1), which its verb
// passes on; a step that succeeds gives 0 and hands its result out through its last argument.
// A usage error gives exit code 2.
#include "os/file.h"
#include "os/path.h"
#include "os/readahead.h"
#include "os/system.h"
#include "os/tempfile.h"
#include "os/text.h"
#include "package/errors.h"
#include "package/signed.h"
#include "tools/sign/console.h"
#include "tools/sign/signer.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace {

// The private key file: one header line, then the 32-byte seed as 64 lowercase hex characters.
constexpr std::string_view seckeyHeader = "quarn-sign private key (Ed25519 seed)\n";
constexpr std::size_t seckeySize = seckeyHeader.size() + 65;
// A public key file, as pub prints it. Anything up to pubkeyMax bytes is read and then judged by
// its text.
constexpr const char* pubkeyForm = "64 hex characters and a line feed, as quarn-sign pub prints it";
constexpr std::size_t pubkeyMax = 4096;

constexpr std::int64_t minContent = package::minSignedSize - package::trailerSize;
constexpr std::int64_t maxContent = package::maxSignedSize - package::trailerSize;
constexpr std::size_t copyBlock = 1 << 20;

using trailerBytes = std::array<std::uint8_t, package::trailerSize>;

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

// Secret bytes (a key file's text, a seed) that are wiped when they go.
template <class T> struct secret {
    T bytes{};
    ~secret() { sign::wipe(bytes.data(), bytes.size()); }
};

// Writes s to standard output whole and flushes it.
bool writeout(std::string_view s) {
    return std::fwrite(s.data(), 1, s.size(), stdout) == s.size() && std::fflush(stdout) == 0;
}

// Reads a small file whole. Two refusals of its own: a path that is not a regular file
// (EINVAL), and a file larger than max (EFBIG).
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

// True for readsmall's own refusals: the file is there but cannot be the small file asked for.
bool notSmallFile(std::error_code ec) {
    return ec == std::errc::file_too_large || ec == std::errc::invalid_argument;
}

// Reads the first n bytes of f front to back, a block at a time, and hands each block to use,
// which answers false to stop there: os::eachBlock, with three blocks of 1 MiB read ahead (a
// wake-up of the reader is nothing beside hashing a block that large). Gives the first read
// error.
std::error_code eachBlock(const os::File& f, std::int64_t n,
                          const std::function<bool(std::span<const std::uint8_t>)>& use) {
    f.adviseSequential();
    return os::eachBlock(f, n, copyBlock, 3, use);
}

// The last 132 bytes of a file of `size` bytes.
std::error_code readtrailer(const os::File& f, std::int64_t size, trailerBytes& b) {
    return os::readFullAt(f, b.data(), b.size(), size - package::trailerSize);
}

// True when the trailer's signature verifies over its first 68 bytes with the public key.
bool signatureHolds(std::span<const std::uint8_t> pub, const trailerBytes& b) {
    const auto all = std::span<const std::uint8_t>(b);
    return package::ed25519Verify(pub, all.first(package::signedMessageSize),
                                  all.subspan(package::signedMessageSize));
}

// Gives an open file its permission bits, writes the bytes at its end, flushes and closes it:
// the first error.
std::error_code writeall(os::File& f, const void* data, std::size_t n, unsigned mode) {
    std::error_code ec = f.chmod(mode);
    if (!ec) ec = f.write(data, n);
    if (!ec) ec = f.sync();
    if (auto cec = f.close(); !ec) ec = cec;
    return ec;
}

// The command line after the verb: the options found, their values, and plain arguments.
struct args {
    std::optional<std::string> seckey, version, out, pubkey; // -s, -v, -o, -p
    bool launcher = false;                                   // -l
    std::vector<std::string> plain;
    std::string given; // the letters of the options found
};

// --- keys

// The seed in a private key file's text, which must be exactly the header, 64 lowercase hex
// digits and a line feed.
bool seedOf(std::string_view text, std::span<std::uint8_t, 32> seed) {
    if (text.size() != seckeySize || !text.starts_with(seckeyHeader) || text.back() != '\n')
        return false;
    return os::hexDecode(text.substr(seckeyHeader.size(), 64), seed, os::hexLetters::lowerOnly);
}

// The key pair of a private key file.
int readseckey(const std::string& path, std::optional<sign::keypair>& key) {
    secret<std::string> text;
    const std::error_code ec = readsmall(path, seckeySize, text.bytes);
    if (ec && !notSmallFile(ec))
        return fail("can't read private key %s: %s", path.c_str(), ec.message().c_str());
    secret<std::array<std::uint8_t, 32>> seed;
    if (ec || !seedOf(text.bytes, seed.bytes))
        return fail("%s: not a private key file (quarn-sign keygen makes one)", path.c_str());
    key.emplace(sign::fromSeed(seed.bytes));
    return 0;
}

// The private key file, created exclusively (never over a file, never through a link) and
// owner-only; a file that could not be written whole is removed again.
int writeseckey(const std::string& path, const sign::keypair& k) {
    auto f = os::File::createNew(path);
    if (!f && os::isExists(f.error()))
        return fail("%s already exists: a key is never overwritten; name a new file", path.c_str());
    if (!f)
        return fail("can't create %s: %s (is its folder there and writable?)", path.c_str(),
                    f.error().message().c_str());
    secret<std::string> text;
    text.bytes.reserve(seckeySize); // one buffer: no copy of the seed is left behind
    text.bytes += seckeyHeader;
    os::appendHex(text.bytes, k.seed);
    text.bytes += '\n';
    if (auto ec = writeall(*f, text.bytes.data(), text.bytes.size(), 0600)) {
        (void)os::removeFile(path);
        return fail("can't write %s: %s", path.c_str(), ec.message().c_str());
    }
    return 0;
}

// The public half on standard output, as the launcher's built-in key text.
int printpub(const sign::keypair& k) {
    if (!writeout(sign::keyText(k.pub))) return fail("can't write the public key to stdout");
    return 0;
}

// The key of a public key file.
int readpubkey(const std::string& path, package::key& key) {
    std::string text;
    if (auto ec = readsmall(path, pubkeyMax, text)) {
        if (notSmallFile(ec))
            return fail("%s: not a public key file (%s)", path.c_str(), pubkeyForm);
        return fail("can't read public key %s: %s", path.c_str(), ec.message().c_str());
    }
    key = package::pub57(text);
    if (key.empty()) return fail("%s: not a public key (%s)", path.c_str(), pubkeyForm);
    return 0;
}

int keygen(const args& a) {
    auto k = sign::generate();
    if (!k)
        return fail("can't generate a key pair: %s (the system's random source failed); "
                    "nothing was written",
                    k.error().message().c_str());
    if (int rc = writeseckey(*a.seckey, *k)) return rc;
    return printpub(*k);
}

int pub(const args& a) {
    std::optional<sign::keypair> k;
    if (int rc = readseckey(*a.seckey, k)) return rc;
    return printpub(*k);
}

// --- sign

// The version to sign: three numbers in their plain form, not 0.0.0.
int readversion(const std::string& text, package::version57& v) {
    v = package::parse57(text);
    if (v.zero())
        return fail("bad version %s: give three numbers such as 5.8.3 (no leading zeros, "
                    "not 0.0.0)",
                    text.c_str());
    return 0;
}

// What is signed: a regular file that may be signed, open for reading.
struct message {
    std::string path;
    os::File file;
    std::int64_t size = 0;
};

int openmsg(const std::string& path, std::optional<message>& msg) {
    auto f = os::File::openRead(path);
    if (!f) return fail("can't open %s for reading: %s", path.c_str(), f.error().message().c_str());
    auto st = f->stat();
    if (!st) return fail("can't look at %s: %s", path.c_str(), st.error().message().c_str());
    if (st->kind != os::kind::regular)
        return fail("%s: not a regular file: name the executable to sign", path.c_str());
    if (st->size < minContent || st->size > maxContent)
        return fail("%s: %lld bytes, but what is signed must be %lld to %lld bytes", path.c_str(),
                    static_cast<long long>(st->size), static_cast<long long>(minContent),
                    static_cast<long long>(maxContent));
    msg.emplace(path, std::move(*f), st->size);
    return 0;
}

// A write to the signed copy failed; the output keeps what it held.
int cantwrite(const os::tempFile& t, std::error_code ec, const std::string& out) {
    return fail("can't write %s: %s (is the disk full?); %s is left as it was", t.path().c_str(),
                ec.message().c_str(), out.c_str());
}

// Copies the message into the signed copy and hashes it in the same pass, so that what is
// hashed is exactly what is written.
int copymsg(const message& msg, os::tempFile& t, const std::string& out, package::digest& d) {
    package::sha256 h;
    std::error_code written;
    const std::error_code read = eachBlock(msg.file, msg.size, [&](auto block) {
        h.update(block.data(), block.size());
        written = t.file().write(block.data(), block.size());
        return !written;
    });
    if (read)
        return fail("can't read %s: %s; %s is left as it was", msg.path.c_str(),
                    read.message().c_str(), out.c_str());
    if (written) return cantwrite(t, written, out);
    d = h.finish();
    return 0;
}

// Signs IN into OUT through a temporary file beside OUT, which is renamed over OUT only once it
// is complete: OUT is either what it was or the whole signed file.
int signfile(const args& a) {
    const std::string& out = *a.out;
    package::version57 v;
    if (int rc = readversion(*a.version, v)) return rc;
    std::optional<sign::keypair> k;
    if (int rc = readseckey(*a.seckey, k)) return rc;
    std::optional<message> msg;
    if (int rc = openmsg(a.plain[0], msg)) return rc;

    auto t = os::tempFile::create(os::dirName(out), ".quarn-sign-", ".tmp");
    if (!t)
        return fail("can't create a temporary file beside %s: %s (is its folder there and "
                    "writable?)",
                    out.c_str(), t.error().message().c_str());
    package::digest d;
    if (int rc = copymsg(*msg, *t, out, d)) return rc;
    const auto magic = a.launcher ? package::launcherMagic : package::gameMagic;
    const trailerBytes trailer =
        sign::makeTrailer(*k, magic, v, static_cast<std::uint64_t>(msg->size), d);
    if (!signatureHolds(k->pub, trailer))
        return fail("signing %s failed: the signature does not verify (is the key file "
                    "damaged? quarn-sign pub -s reads it); %s is left as it was",
                    msg->path.c_str(), out.c_str());
    if (auto ec = writeall(t->file(), trailer.data(), trailer.size(), 0755))
        return cantwrite(*t, ec, out);
    msg.reset(); // OUT may be IN: let go of it before the rename
    if (auto ec = t->commit(out))
        return fail("can't rename %s to %s: %s", t->path().c_str(), out.c_str(),
                    ec.message().c_str());
    return 0;
}

// --- verify and inspect

// Why a file to check or inspect could not be opened (package::regular57's error); exit code 1.
int cantopen(const std::string& in, std::error_code ec) {
    if (ec == package::errUnsigned)
        return fail("can't open %s: missing, or not a regular file (a folder or a link)",
                    in.c_str());
    return fail("can't open %s for reading: %s", in.c_str(), ec.message().c_str());
}

// What a file is checked against: the public key (and the file it came from, for the
// messages) and the magic of the kind of file, game or launcher.
struct checkWith {
    const package::key& key;
    const std::string& keyPath;
    std::string_view magic;
};

// The outcome of the step-by-step check: the version when it passed, else why not.
struct checked {
    std::optional<package::version57> version;
    std::string why; // empty when it passed
};

// Why the trailer's magic is not the one looked for: the other kind's magic names the option
// that checks it.
std::string magicFault(std::string_view found, std::string_view magic) {
    if (magic == package::gameMagic && found == package::launcherMagic)
        return "carries the launcher's trailer (QUARN-LOBBY-WIN!): check it with -l";
    if (magic == package::launcherMagic && found == package::gameMagic)
        return "carries a game trailer (QUARN-PELLMAR57!): check it without -l";
    return "no signed trailer at its end: sign it with quarn-sign sign";
}

// Why the trailer of a file of `size` bytes does not pass, in the launcher's order (magic,
// signature, content length, version); empty when it passes.
std::string trailerFault(const trailerBytes& b, std::int64_t size, const checkWith& with) {
    const auto t = package::trailer57::parse(b);
    const std::string_view found(reinterpret_cast<const char*>(t.magic.data()), t.magic.size());
    if (found != with.magic) return magicFault(found, with.magic);
    if (!signatureHolds(with.key, b))
        return "the signature does not match " + with.keyPath +
               ": signed with another key, or the trailer was changed";
    if (const auto held = size - package::trailerSize;
        t.contentLength != static_cast<std::uint64_t>(held))
        return "the trailer signs " + std::to_string(t.contentLength) +
               " content bytes but the file holds " + std::to_string(held) +
               ": cut or grown after signing; sign it again";
    if (t.version.zero()) return "the trailer's version is 0.0.0";
    return {};
}

// The trailer check of one kind, step by step as the launcher takes it, saying which step
// failed: the tool's answer names the reason and what to do about it. It reads the trailer,
// then hashes the whole content once.
checked checkTrailer(const os::File& f, std::int64_t size, const checkWith& with) {
    if (size < package::minSignedSize || size > package::maxSignedSize)
        return {{},
                std::to_string(size) + " bytes, outside the " +
                    std::to_string(package::minSignedSize) + " to " +
                    std::to_string(package::maxSignedSize) + " bytes of a signed file"};
    trailerBytes b{};
    if (auto ec = readtrailer(f, size, b)) return {{}, "can't read its trailer: " + ec.message()};
    if (auto why = trailerFault(b, size, with); !why.empty()) return {{}, why};
    package::sha256 h;
    const auto read = eachBlock(f, size - package::trailerSize, [&](auto block) {
        h.update(block.data(), block.size());
        return true;
    });
    if (read) return {{}, "can't read its content: " + read.message()};
    const auto t = package::trailer57::parse(b);
    if (h.finish() != t.contentDigest)
        return {{},
                "its content was changed after signing (the SHA-256 differs); sign the "
                "original again"};
    return {t.version, {}};
}

// A game file is accepted exactly when the launcher's own check accepts it, so that check runs
// first and a good file is read once; only a refused file is read again, step by step, to name
// the step that failed.
checked checkGame(const package::opened& f, const checkWith& with) {
    if (auto v = package::verify57(f.file, with.key)) return {*v, {}};
    checked c = checkTrailer(f.file, f.info.size, with);
    if (c.version) return {{}, "refused by the launcher's check"};
    return c;
}

int verifyfile(const args& a) {
    const std::string& in = a.plain[0];
    const std::string& keyPath = *a.pubkey;
    package::key key;
    if (int rc = readpubkey(keyPath, key)) return rc;
    auto f = package::regular57(in);
    if (!f) return cantopen(in, f.error());
    const checkWith with{key, keyPath, a.launcher ? package::launcherMagic : package::gameMagic};
    // The launcher never checks its own trailer: for -l the step-by-step check is the one pass.
    const checked c = a.launcher ? checkTrailer(f->file, f->info.size, with) : checkGame(*f, with);
    if (!c.version)
        return fail("%s: not a %s signed with %s: %s", in.c_str(),
                    a.launcher ? "launcher" : "game file", keyPath.c_str(), c.why.c_str());
    if (!writeout(c.version->String() + "\n")) return fail("can't write to stdout");
    return 0;
}

// The bytes as text: printable ASCII as it is, every other byte (the backslash too) as \xNN.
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
    trailerBytes b{};
    if (auto ec = readtrailer(f->file, size, b))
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

// --- the command line

// Every option: its letter, the name the usage text gives it, and where it goes in args: the
// value of an option that takes one, else the flag it sets.
struct optionInfo {
    char letter;
    const char* name;
    std::optional<std::string> args::*value = nullptr;
    bool args::*flag = nullptr;
};

constexpr optionInfo options[] = {
    {.letter = 's', .name = "seckey", .value = &args::seckey},
    {.letter = 'v', .name = "version", .value = &args::version},
    {.letter = 'o', .name = "out", .value = &args::out},
    {.letter = 'p', .name = "pubkey", .value = &args::pubkey},
    {.letter = 'l', .name = "launcher", .flag = &args::launcher},
};

// Every verb: the letters of the options it must be given and of those it may also take,
// whether it takes one input file, its form in the usage text, and the function that runs it.
struct verbInfo {
    const char* name;
    std::string_view needs, mayTake;
    bool input;
    const char* form; // after "quarn-sign "
    int (*run)(const args&);
};

constexpr verbInfo verbs[] = {
    {"keygen", "s", "", false, "keygen -s seckey", keygen},
    {"pub", "s", "", false, "pub -s seckey", pub},
    {"sign", "svo", "l", true, "sign -s seckey -v version [-l] -o out in", signfile},
    {"verify", "p", "l", true, "verify -p pubkey [-l] in", verifyfile},
    {"inspect", "", "", true, "inspect in", inspectfile},
};

// Every form, from the table; exit code 2.
int usage() {
    for (std::size_t i = 0; i < std::size(verbs); ++i)
        std::fprintf(stderr, "%s quarn-sign %s\n", i ? "      " : "usage:", verbs[i].form);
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

// "a", "a and b", "a, b and c" (with "or" in place of "and" where asked).
std::string listed(const std::vector<std::string>& names, const char* last = " and ") {
    std::string s;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) s += i + 1 == names.size() ? last : ", ";
        s += names[i];
    }
    return s;
}

// "keygen, pub, sign, verify or inspect".
std::string verbList() {
    std::vector<std::string> names;
    for (const auto& v : verbs)
        names.emplace_back(v.name);
    return listed(names, " or ");
}

// "seckey (-s), version (-v) and out (-o)": the options of a set of letters, in table order.
std::string optionList(std::string_view letters) {
    std::vector<std::string> names;
    for (const auto& o : options)
        if (letters.find(o.letter) != std::string_view::npos)
            names.push_back(std::string(o.name) + " (-" + o.letter + ")");
    return listed(names);
}

// The letters of `set` that are not in `in`.
std::string lettersNotIn(std::string_view set, std::string_view in) {
    std::string rest;
    for (char c : set)
        if (in.find(c) == std::string_view::npos) rest += c;
    return rest;
}

// The option that a word such as "-s" names, or null.
const optionInfo* optionOf(std::string_view arg) {
    for (const auto& o : options)
        if (arg.size() == 2 && arg[1] == o.letter) return &o;
    return nullptr;
}

// Reads argv[2..] into `a`: a word of "-" and more is an option, given once and followed by its
// value where it takes one; every other word is a plain argument.
int readoptions(const verbInfo& verb, int argc, char** argv, args& a) {
    for (int i = 2; i < argc; ++i) {
        const std::string_view s = argv[i];
        if (s.size() < 2 || s[0] != '-') {
            a.plain.emplace_back(s);
            continue;
        }
        const optionInfo* o = optionOf(s);
        if (!o) return misuse("%s: unknown option %s; see the forms below", verb.name, argv[i]);
        if (a.given.find(o->letter) != std::string::npos)
            return misuse("%s: option -%c given twice; give it once", verb.name, o->letter);
        a.given += o->letter;
        if (o->flag) {
            a.*(o->flag) = true;
            continue;
        }
        if (i + 1 >= argc)
            return misuse("%s: option -%c needs its %s after it", verb.name, o->letter, o->name);
        a.*(o->value) = argv[++i];
    }
    return 0;
}

// Holds what was found against the verb's row: every option it needs, none it does not take,
// and its one input file or no plain argument at all.
int checkoptions(const verbInfo& verb, const args& a) {
    if (auto missing = lettersNotIn(verb.needs, a.given); !missing.empty())
        return misuse("%s: must specify %s: quarn-sign %s", verb.name, optionList(missing).c_str(),
                      verb.form);
    const std::string allowed = std::string(verb.needs) + std::string(verb.mayTake);
    if (auto extra = lettersNotIn(a.given, allowed); !extra.empty())
        return misuse("%s: %s not allowed here: quarn-sign %s", verb.name,
                      optionList(extra).c_str(), verb.form);
    if (verb.input && a.plain.empty())
        return misuse("%s: must specify the input file: quarn-sign %s", verb.name, verb.form);
    const auto extra = std::span(a.plain).subspan(verb.input ? 1 : 0);
    if (extra.empty()) return 0;
    std::string shown;
    for (const auto& e : extra)
        shown += " " + e;
    return misuse("%s: unexpected argument%s:%s; quarn-sign %s", verb.name,
                  extra.size() > 1 ? "s" : "", shown.c_str(), verb.form);
}

} // namespace

int main(int argc, char** argv) {
    sign::binaryStdout();
    if (argc < 2) return misuse("name a command: %s", verbList().c_str());
    const std::string_view name = argv[1];
    for (const auto& verb : verbs) {
        if (name != verb.name) continue;
        args a;
        if (int rc = readoptions(verb, argc, argv, a)) return rc;
        if (int rc = checkoptions(verb, a)) return rc;
        return verb.run(a);
    }
    return misuse("unknown command %s: use %s", argv[1], verbList().c_str());
}
