// The release signing tool, run as the built program: key files, signing, checking, and the
// refusals with their exit codes.
#include "package/signed.h"
#include "tests/support/fixtures.h"

#include "os/file.h"
#include "os/path.h"
#include "os/system.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using fixtures::bytes;

// The tool is built beside the tests: <build>/tools/sign/quarn-sign, the tests in <build>/tests.
std::string toolPath() {
    // Two dirName calls take off the program's own name and then its folder, so /b/tests/t gives
    // /b before the tool's relative path is joined on. When the test's own path can't be had, the
    // result is an empty string, and SetUp checks that like any other path.
    auto self = os::executablePath();
    if (!self) return {};
    return os::join(os::dirName(os::dirName(*self)), "tools/sign/quarn-sign");
}

// The code stays -1 when the fork or the wait failed or a signal ended the tool. The tests expect
// 0, 1 or 2, so such a run can't be taken for an answer of the tool.
struct ran {
    int code = -1;
    // Both stay empty as well when the run had no exit code, so an empty stream means something
    // only together with a check of the code.
    std::string out, err;
    // Every byte that the run's read calls returned ("rchar" of /proc/<pid>/io), or -1 when
    // the system does not keep that count.
    std::int64_t readBytes = -1;
};

// The "rchar" line of a process's I/O counts, read while it has exited but is not yet reaped.
std::int64_t bytesRead(pid_t pid) {
    // The file holds pairs of a name with a colon and a number, which the loop takes two words at
    // a time. If it can't be opened, the first extraction fails and the result is -1.
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    std::int64_t n = -1;
    while (io >> name >> n)
        if (name == "rchar:") return n;
    return -1;
}

// Turns the file's bytes into text, so that a test can compare them with a literal or search them
// for a line end.
std::string slurp(const std::string& path) {
    auto b = fixtures::readFile(path);
    return std::string(b.begin(), b.end());
}

// Each test gets a new object of this class and with it a folder of its own, so fixed names such
// as game.exe can't clash between tests. Within one test the folder is shared by all runs, and a
// file that one run left is seen by the next.
class signTool : public testing::Test {
  protected:
    fixtures::tempDir dir;
    // Not const, because run puts a pointer to its characters into an argument list of type char*.
    std::string tool = toolPath();

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a tool that was not built
        // shows as this one message and not as a row of failed exit codes.
        ASSERT_TRUE(os::exists(tool)) << "no signing tool at " << tool;
        // Others may pass through the folder (for the run without privileges).
        std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_exec);
    }

    // Runs the tool with the given arguments; its output is caught in files of the folder.
    ran run(std::vector<std::string> args, bool unprivileged = false) {
        // The two names are the same for every run, so runs within one test must follow one
        // another. The early returns below leave the files where they are; the next run empties
        // them when it opens them.
        const auto out = dir / ".stdout", err = dir / ".stderr";
        // The list holds pointers into tool and args, not copies. args is taken by value and
        // walked by reference, so the pointers stay good until the fork; a loop over copies would
        // leave them dangling.
        std::vector<char*> argv{tool.data()};
        for (auto& a : args)
            argv.push_back(a.data());
        // execv finds the end of the list by this null pointer.
        argv.push_back(nullptr);
        // The child leaves only through execv or _exit. A plain exit would run the test program's
        // exit handlers and flush its copied output buffers a second time.
        pid_t pid = ::fork();
        if (pid == 0) {
            // Both files are opened before root is given up, so the child may write to them
            // although their mode is for the owner only. The descriptors stay open across setuid
            // and execv.
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // The setup steps have exit codes of their own: 127 for the output files, 126 for
            // giving up root and 125 for execv. None of them is a code that a test expects from
            // the tool, so a broken setup fails the test.
            if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(127);
            ::umask(0); // the key file's mode must not depend on the caller's mask
            // The group goes first: once the user is no longer root, the process may not change
            // its group. A test program that is not root skips this step and runs the tool as
            // itself, which is unprivileged already.
            if (unprivileged && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(126);
            ::execv(argv[0], argv.data());
            ::_exit(125);
        }
        ran r;
        if (pid < 0) return r;
        // Wait for the end without reaping, so that its I/O counts can still be read.
        siginfo_t info{};
        // WNOWAIT leaves the ended child as a zombie, and its /proc entry lasts until it is
        // reaped. If this wait fails, only the count is lost: readBytes stays -1 and the waitpid
        // below still collects the exit code.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0)
            r.readBytes = bytesRead(pid);
        int status = 0;
        // This call reaps the child. A tool that crashed has a signal in its status instead of an
        // exit code, so it returns here with code -1 and empty output.
        if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return r;
        r.code = WEXITSTATUS(status);
        // The streams are read only after the child has ended, so they hold everything it wrote.
        r.out = slurp(out);
        r.err = slurp(err);
        (void)os::removeFile(out);
        (void)os::removeFile(err);
        return r;
    }

    // A key pair made by the tool: the key file's path and the public key text.
    std::pair<std::string, std::string> keygen(const std::string& name = "release.key") {
        // The tool refuses a file that is already there, so a second pair in the same test needs
        // another name.
        auto path = dir / name;
        auto r = run({"keygen", "-s", path});
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        // After a failed keygen the test is marked as failed but goes on, with whatever was
        // printed as its public key text.
        EXPECT_EQ(r.code, 0) << r.err;
        return {path, r.out};
    }

    std::string writePub(const std::string& text, const std::string& name = "release.pub") {
        // The text is written as given, without a check, so tests can also store a malformed key
        // here. A test that needs two public key files at once gives the second its own name.
        auto p = dir / name;
        fixtures::writeFile(p, text);
        return p;
    }

    // Signing writes a temporary file beside the output and renames it at the end. Names with that
    // prefix still in the folder therefore mean that a run did not finish or clean up. Only the
    // test folder itself is listed, not folders inside it.
    std::vector<std::string> leftovers() {
        std::vector<std::string> names;
        for (const auto& e : os::listDir(dir.path()).entries)
            if (e.name.starts_with(".quarn-sign-")) names.push_back(e.name);
        return names;
    }
};

bool oneLine(const std::string& s) {
    // True when the first line feed is also the last character: "a\n" passes, while "a", "a\nb\n"
    // and an empty text do not. A lone line feed passes too, so what the line says needs a check
    // of its own.
    return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1;
}

TEST_F(signTool, keygenWritesAnOwnerOnlyKeyAndPrintsThePublicKey) {
    auto [key, pub] = keygen();
    struct stat st {};
    // lstat does not follow a link, so the check for a regular file below would fail if the path
    // were a link to one.
    ASSERT_EQ(::lstat(key.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mode is compared whole, with the set-user, set-group and sticky bits. It shows what the
    // tool asked for, because run clears the mask: under a mask of 077 a file created with 0666
    // would also end up as 0600.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // 64 hex characters for 32 bytes, and a line feed. The assertion comes first because back()
    // must not be called on an empty string.
    ASSERT_EQ(pub.size(), 65u);
    EXPECT_EQ(pub.back(), '\n');
    EXPECT_EQ(package::pub57(pub).size(), 32u);
    // The first character that is not a lowercase hex digit is the line feed at index 64, so the
    // 64 before it are all digits and none is in upper case.
    EXPECT_EQ(pub.find_first_not_of("0123456789abcdef"), 64u);

    // pub gives the same text again, from the key file alone.
    auto again = run({"pub", "-s", key});
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, pub);

    // The secret never shows: not on either stream, and it is not the public text.
    auto secret = slurp(key);
    // The search starts at the last character but one, so it skips the final line feed and finds
    // the one that ends the line before. With a header of 20 characters and a file of 85, it
    // starts at 83, finds 19 and takes 64 characters from 20.
    auto lastLine = secret.substr(secret.rfind('\n', secret.size() - 2) + 1, 64);
    // The searches below must look for the whole secret line. A shorter piece could turn up by
    // chance, and an empty one is found in every text.
    ASSERT_EQ(lastLine.size(), 64u);
    EXPECT_EQ(pub.find(lastLine), std::string::npos);
    EXPECT_EQ(again.out.find(lastLine), std::string::npos);
    EXPECT_EQ(again.err.find(lastLine), std::string::npos);

    // Two key pairs differ.
    auto [key2, pub2] = keygen("second.key");
    // Equal texts would mean that the key does not depend on fresh random bytes.
    EXPECT_NE(pub2, pub);
}

TEST_F(signTool, keygenRefusesAnExistingFileOrLink) {
    auto existing = dir / "taken.key";
    fixtures::writeFile(existing, "keep me\n");
    auto r = run({"keygen", "-s", existing});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(oneLine(r.err)) << r.err;
    EXPECT_NE(r.err.find(existing), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
    // The exit code alone would not show a file that was emptied before the refusal, so the
    // content is compared too.
    EXPECT_EQ(slurp(existing), "keep me\n");

    // A dangling link is not followed: nothing appears at its target.
    auto target = dir / "target.key";
    auto link = dir / "link.key";
    // The target does not exist, so a tool that created its file through the link would make it
    // appear there.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    r = run({"keygen", "-s", link});
    EXPECT_EQ(r.code, 1);
    EXPECT_FALSE(os::exists(target));
}

TEST_F(signTool, signedFilePassesTheToolAndTheLaunchersCheck) {
    auto [key, pubText] = keygen();
    auto pub = writePub(pubText);
    auto body = fixtures::content(5000, 9);
    auto in = dir / "game-in.exe";
    auto out = dir / "game.exe";
    fixtures::writeFile(in, body);

    auto r = run({"sign", "-s", key, "-v", "5.8.1", "-o", out, in});
    ASSERT_EQ(r.code, 0) << r.err;
    auto signedBytes = fixtures::readFile(out);
    // Asserted before the comparison below, which reads as many bytes from the signed file as the
    // body has and would run past the end of a shorter one.
    ASSERT_EQ(signedBytes.size(), body.size() + 132);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), signedBytes.begin()));
    EXPECT_EQ(fixtures::readFile(in), body); // the input stays as it was

    r = run({"verify", "-p", pub, out});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "5.8.1\n");

    // The same file goes through the library's check in this process, so signing is held to what
    // that check accepts and not only to the tool's own verify.
    auto o = package::regular57(out);
    ASSERT_TRUE(o.has_value());
    auto v = package::verify57(o->file, package::pub57(pubText));
    ASSERT_TRUE(v.has_value());
    // The extra parentheses are needed: the preprocessor does not treat braces as a group and
    // would split the macro's arguments at the commas between the numbers.
    EXPECT_EQ(*v, (package::version57{5, 8, 1}));

    r = run({"inspect", out});
    EXPECT_EQ(r.code, 0) << r.err;
    // The trailer is the last 132 bytes, here from offset 5000 to the end at 5132. It is parsed in
    // this process to get the values that inspect has to print.
    auto t = package::trailer57::parse(
        std::span<const std::uint8_t, 132>(signedBytes.data() + body.size(), 132));
    std::string digest, sig;
    // Each byte becomes two lowercase digits, the high half first: 0xa3 gives "a3".
    for (auto c : t.contentDigest)
        digest += "0123456789abcdef"[c >> 4], digest += "0123456789abcdef"[c & 15];
    for (auto c : t.signature)
        sig += "0123456789abcdef"[c >> 4], sig += "0123456789abcdef"[c & 15];
    EXPECT_NE(r.out.find("QUARN-PELLMAR57!"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("5.8.1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("5000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(digest), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(sig), std::string::npos) << r.out;
    // The digest covers the 5000 body bytes only and not the trailer that carries it.
    EXPECT_EQ(t.contentDigest, package::sha256Of(body));
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(signTool, signsInPlaceAndAgainOverItsOwnTrailer) {
    auto [key, pubText] = keygen();
    auto pub = writePub(pubText);
    auto path = dir / "game.exe";
    auto body = fixtures::content(1024);
    fixtures::writeFile(path, body);

    // Input and output are the same path. The whole input has to be read before the output takes
    // its place, or the 1024 content bytes would be lost.
    ASSERT_EQ(run({"sign", "-s", key, "-v", "5.8.0", "-o", path, path}).code, 0);
    EXPECT_EQ(fixtures::readFile(path).size(), 1024u + 132);
    EXPECT_EQ(run({"verify", "-p", pub, path}).out, "5.8.0\n");

    // Signed again: the earlier trailer is content now, the last one decides.
    ASSERT_EQ(run({"sign", "-s", key, "-v", "5.8.2", "-o", path, path}).code, 0);
    // The second run signs 1156 bytes, the body with the first trailer, and adds 132 more: 1024 +
    // 264 = 1288.
    EXPECT_EQ(fixtures::readFile(path).size(), 1024u + 264);
    EXPECT_EQ(run({"verify", "-p", pub, path}).out, "5.8.2\n");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(signTool, launcherTrailerIsRefusedByTheGameCheck) {
    auto [key, pubText] = keygen();
    auto pub = writePub(pubText);
    auto in = dir / "launcher-in.exe";
    auto out = dir / "launcher.exe";
    fixtures::writeFile(in, fixtures::content(3000));
    ASSERT_EQ(run({"sign", "-s", key, "-v", "5.8.3", "-l", "-o", out, in}).code, 0);
    auto r = run({"inspect", out});
    EXPECT_NE(r.out.find("QUARN-LOBBY-WIN!"), std::string::npos) << r.out;
    // The key is the right one and nothing was changed, so the kind of trailer is the only ground
    // for this refusal.
    r = run({"verify", "-p", pub, out});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(oneLine(r.err)) << r.err;
    // A version on standard output would read as a pass, so a refusal must print nothing there.
    EXPECT_TRUE(r.out.empty());
}

TEST_F(signTool, verifyRefusesAnotherKeyAndAChangedFile) {
    auto [key, pubText] = keygen();
    auto [otherKey, otherText] = keygen("other.key");
    auto in = dir / "in.exe";
    auto out = dir / "game.exe";
    fixtures::writeFile(in, fixtures::content(2000));
    ASSERT_EQ(run({"sign", "-s", key, "-v", "5.8.1", "-o", out, in}).code, 0);

    // The file is whole and properly signed; only the key differs. The message names the file that
    // was checked.
    auto r = run({"verify", "-p", writePub(otherText, "other.pub"), out});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(out), std::string::npos) << r.err;

    auto b = fixtures::readFile(out);
    // One bit of the content is flipped and the trailer is left alone, so the signature still fits
    // the trailer but the digest in it no longer fits the content.
    b[10] ^= 1;
    fixtures::writeFile(out, b);
    r = run({"verify", "-p", writePub(pubText), out});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(oneLine(r.err)) << r.err;

    // The file is still the changed one, so this run has two faults. The key file is read first
    // and is the one named.
    r = run({"verify", "-p", writePub("not a key\n", "bad.pub"), out});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("bad.pub"), std::string::npos) << r.err;
}

TEST_F(signTool, badVersionsAreRefused) {
    auto [key, pub] = keygen();
    auto in = dir / "in.exe";
    fixtures::writeFile(in, fixtures::content(2000));
    auto out = dir / "out.exe";
    // Each text breaks one rule: all zeros, a leading zero, two numbers, four numbers, no number,
    // nothing at all, and a number of 2^32, which is one more than 32 bits can hold.
    for (std::string v : {"0.0.0", "05.8.1", "5.8", "5.8.1.2", "abc", "", "5.8.4294967296"}) {
        auto r = run({"sign", "-s", key, "-v", v, "-o", out, in});
        EXPECT_EQ(r.code, 1) << "version \"" << v << "\"";
        EXPECT_TRUE(oneLine(r.err)) << r.err;
        // The output is not removed between the rounds, so a file written for one bad version
        // would fail this check for each version after it as well.
        EXPECT_FALSE(os::exists(out)) << v;
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(signTool, contentSizeBoundsAreKept) {
    auto [key, pub] = keygen();
    auto out = dir / "out.exe";
    // The sizes stand on either side of the lower bound and just past the upper one. The largest
    // content is 2147483516 bytes, which with 132 bytes of trailer makes 2^31; the last row, 2^31
    // - 131 = 2147483517, is one byte more.
    struct {
        std::int64_t size;
        bool signs;
    } cases[] = {{0, false}, {1023, false}, {1024, true}, {(std::int64_t{1} << 31) - 131, false}};
    for (const auto& c : cases) {
        auto in = dir / "in.exe";
        fixtures::writeFile(in, std::string_view{});
        std::filesystem::resize_file(in, static_cast<std::uintmax_t>(c.size)); // sparse
        (void)os::removeFile(out);
        auto r = run({"sign", "-s", key, "-v", "5.8.1", "-o", out, in});
        EXPECT_EQ(r.code, c.signs ? 0 : 1) << c.size << ": " << r.err;
        // The output of the round before was removed, so this tells what the present run did.
        EXPECT_EQ(os::exists(out), c.signs) << c.size;
        if (!c.signs) {
            EXPECT_NE(r.err.find(in), std::string::npos) << r.err;
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(signTool, missingOrMalformedKeyFileIsRefused) {
    auto [key, pub] = keygen();
    auto in = dir / "in.exe";
    auto out = dir / "out.exe";
    fixtures::writeFile(in, fixtures::content(2000));
    // The malformed files are built from the parts of a good one, its header line and its 64 seed
    // characters, so that a row can differ from a valid file in a single point.
    auto good = slurp(key);
    auto header = good.substr(0, good.find('\n') + 1);
    auto seed = good.substr(header.size(), 64);

    // The short seed has 62 digits, still an even number, so only its length is wrong. The row
    // with "zz" replaces two digits and keeps the length at 64, so only a check of the characters
    // can refuse it.
    std::vector<std::string> bad = {
        "",
        seed + "\n",                           // no header
        header,                                // no seed
        header + seed.substr(0, 62) + "\n",    // short seed
        header + seed + "00\n",                // long seed
        header + seed,                         // no line end
        header + seed + "\n\n",                // something behind it
        header + "zz" + seed.substr(2) + "\n", // not hex
        "other header\n" + seed + "\n",
        std::string(5000, 'x'),
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        auto p = dir / "bad.key";
        fixtures::writeFile(p, bad[i]);
        // Both commands that take a private key must refuse it in the same way. The input and the
        // version are good, so the key is the only thing wrong.
        for (std::vector<std::string> args :
             {std::vector<std::string>{"sign", "-s", p, "-v", "5.8.1", "-o", out, in},
              std::vector<std::string>{"pub", "-s", p}}) {
            auto r = run(args);
            EXPECT_EQ(r.code, 1) << "malformed key " << i << " with " << args[0];
            EXPECT_TRUE(oneLine(r.err)) << r.err;
            EXPECT_NE(r.err.find(p), std::string::npos) << r.err;
            EXPECT_TRUE(r.out.empty());
        }
        EXPECT_FALSE(os::exists(out));
    }
    auto missing = dir / "missing.key";
    auto r = run({"sign", "-s", missing, "-v", "5.8.1", "-o", out, in});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
    EXPECT_FALSE(os::exists(out));
}

TEST_F(signTool, unreadableOrIrregularInputIsRefused) {
    auto [key, pubText] = keygen();
    // keygen made the file for its owner only. When the test runs as root, the later run as
    // another user could not read it and would fail on the key before it came to the input.
    ASSERT_EQ(::chmod(key.c_str(), 0644), 0); // readable to the unprivileged run below
    auto out = dir / "out.exe";

    auto folder = dir / "folder.exe";
    // makeDir gives back an error, so false means that the folder was made.
    ASSERT_FALSE(os::makeDir(folder));
    auto missing = dir / "missing.exe";
    for (const auto& in : {folder, missing}) {
        auto r = run({"sign", "-s", key, "-v", "5.8.1", "-o", out, in});
        EXPECT_EQ(r.code, 1) << in;
        EXPECT_NE(r.err.find(in), std::string::npos) << r.err;
        EXPECT_TRUE(oneLine(r.err)) << r.err;
    }

    // A file that its reader may not open: the system's reason is named. Root reads everything,
    // so that run gives up root first.
    auto secret = dir / "secret.exe";
    fixtures::writeFile(secret, fixtures::content(2000));
    // Without any mode bits even the owner can't open the file, so the test also holds when it is
    // not run as root and the tool keeps its user.
    ASSERT_EQ(::chmod(secret.c_str(), 0000), 0);
    // SetUp let others only pass through the folder. With write permission for them too, the
    // missing output below is due to the refused input and not to a folder that can't be written.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0); // so the unprivileged run may write out
    auto r = run({"sign", "-s", key, "-v", "5.8.1", "-o", out, secret}, true);
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(secret), std::string::npos) << r.err;
    // The reason is taken from the system's own table and not spelled out here, so the test does
    // not depend on how the platform words it.
    EXPECT_NE(r.err.find(std::error_code(EACCES, std::system_category()).message()),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(os::exists(out));

    auto pub = writePub(pubText);
    // The reader of this key file may be another user here too; otherwise the key would be refused
    // before the input is opened.
    ASSERT_EQ(::chmod(pub.c_str(), 0644), 0);
    r = run({"verify", "-p", pub, secret}, true);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(secret), std::string::npos) << r.err;
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(signTool, usageErrorsExitWith2AndShowEveryForm) {
    auto [key, pub] = keygen();
    // Files such as in.exe do not exist. The command line is judged before any file is opened, so
    // these runs end with 2 and not with the 1 of a missing file.
    std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"keygen"},
        {"keygen", "-s"},
        {"pub"},
        {"sign", "-s", key, "-v", "5.8.1", "in.exe"},        // no -o
        {"sign", "-s", key, "-o", "out.exe", "in.exe"},      // no -v
        {"sign", "-s", key, "-v", "5.8.1", "-o", "out.exe"}, // no input
        {"sign", "-s", key, "-v", "5.8.1", "-o", "o", "a", "b"},
        {"sign", "-s", key, "-v", "5.8.1", "-x", "-o", "o", "a"},
        {"verify", "in.exe"},
        {"verify", "-p", "pub"},
        {"inspect"},
        {"inspect", "a", "b"},
        {"pub", "-s", key, "-s", key},
    };
    for (const auto& args : cases) {
        auto r = run(args);
        std::string shown;
        for (const auto& a : args)
            shown += a + " ";
        EXPECT_EQ(r.code, 2) << shown;
        // The whole usage text is shown for each mistake, whichever command was given, so every
        // form is looked for in every row.
        for (const char* form : {"keygen -s", "pub -s", "sign -s", "-l", "verify -p", "inspect"})
            EXPECT_NE(r.err.find(form), std::string::npos) << shown << ": " << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

// A usage error, word for word: one line that names what is missing or not allowed, then every
// form of the usage text.
TEST_F(signTool, misuseNamesWhatIsMissingOrNotAllowed) {
    const std::string forms = "usage: quarn-sign keygen -s seckey\n"
                              "       quarn-sign pub -s seckey\n"
                              "       quarn-sign sign -s seckey -v version [-l] -o out in\n"
                              "       quarn-sign verify -p pubkey [-l] in\n"
                              "       quarn-sign inspect in\n";
    const std::string signForm = "quarn-sign sign -s seckey -v version [-l] -o out in";
    struct row {
        std::vector<std::string> args;
        std::string line; // the first line of standard error, after "quarn-sign: "
    };
    // Faults in reading the options come before a look at what is missing: sign -l -l lacks a key,
    // a version and an output, but the answer is about the option given twice. Missing options are
    // gathered into one message, joined by commas and "and". Letters are not split into single
    // options, so -sv is unknown as a whole.
    const row rows[] = {
        {.args = {}, .line = "name a command: keygen, pub, sign, verify or inspect"},
        {.args = {"frobnicate"},
         .line = "unknown command frobnicate: use keygen, pub, sign, verify or inspect"},
        {.args = {"keygen"},
         .line = "keygen: must specify seckey (-s): quarn-sign keygen -s seckey"},
        {.args = {"sign", "in.exe"},
         .line = "sign: must specify seckey (-s), version (-v) and out (-o): " + signForm},
        {.args = {"sign", "-s", "k", "-o", "o", "in.exe"},
         .line = "sign: must specify version (-v): " + signForm},
        {.args = {"sign", "-s", "k", "-v", "5.8.1", "-o", "o"},
         .line = "sign: must specify the input file: " + signForm},
        {.args = {"sign", "-s", "k", "-v", "5.8.1", "-o", "o", "-p", "p", "in"},
         .line = "sign: pubkey (-p) not allowed here: " + signForm},
        {.args = {"sign", "-s", "k", "-v", "5.8.1", "-o", "o", "a", "b"},
         .line = "sign: unexpected argument: b; " + signForm},
        {.args = {"sign", "-s", "k", "-v", "5.8.1", "-o", "o", "a", "b", "c"},
         .line = "sign: unexpected arguments: b c; " + signForm},
        {.args = {"verify", "in.exe"},
         .line = "verify: must specify pubkey (-p): quarn-sign verify -p pubkey [-l] in"},
        {.args = {"verify", "-p", "p", "-s", "k", "in"},
         .line = "verify: seckey (-s) not allowed here: quarn-sign verify -p pubkey [-l] in"},
        {.args = {"inspect", "-l", "in"},
         .line = "inspect: launcher (-l) not allowed here: quarn-sign inspect in"},
        {.args = {"inspect", "-v", "1", "-o", "o", "in"},
         .line = "inspect: version (-v) and out (-o) not allowed here: quarn-sign inspect in"},
        {.args = {"inspect"},
         .line = "inspect: must specify the input file: quarn-sign inspect in"},
        {.args = {"pub", "-s", "k", "extra"},
         .line = "pub: unexpected argument: extra; quarn-sign pub -s seckey"},
        {.args = {"pub", "-s", "k", "-s", "k"}, .line = "pub: option -s given twice; give it once"},
        {.args = {"sign", "-l", "-l"}, .line = "sign: option -l given twice; give it once"},
        {.args = {"keygen", "-s"}, .line = "keygen: option -s needs its seckey after it"},
        {.args = {"sign", "-x"}, .line = "sign: unknown option -x; see the forms below"},
        {.args = {"sign", "-sv", "k"}, .line = "sign: unknown option -sv; see the forms below"},
    };
    for (const auto& r : rows) {
        auto got = run(r.args);
        EXPECT_EQ(got.code, 2) << r.line;
        // The full text is compared, so an extra line, a changed form or a missing line feed fails
        // as well.
        EXPECT_EQ(got.err, "quarn-sign: " + r.line + "\n" + forms);
        EXPECT_TRUE(got.out.empty()) << r.line;
    }
}

// Every refusal of keygen, pub, sign and inspect and of verify's key file, word for word and
// with its exit code, in the order the steps are taken: a run with two faults names the first.
TEST_F(signTool, refusalsSayWhatFailedOnWhichFile) {
    auto [key, pubText] = keygen();
    const auto pub = writePub(pubText);
    const auto write = [&](const std::string& name, std::string_view text) {
        fixtures::writeFile(dir / name, text);
        return dir / name;
    };
    // The length is set without writing the data, so a file of two gigabytes takes next to no
    // space. Returns the path, as write does.
    const auto sized = [&](const std::string& name, std::int64_t size) {
        const auto p = write(name, {});
        std::filesystem::resize_file(p, static_cast<std::uintmax_t>(size)); // sparse
        return p;
    };
    const auto in = dir / "in.exe";
    fixtures::writeFile(in, fixtures::content(2000));
    const auto badKey = write("bad.key", "not a key\n");
    const auto bigKey = write("big.key", std::string(5000, 'x'));
    // One byte below the smallest content that can be signed. The next two are one byte above the
    // largest, and one byte short of a trailer.
    const auto small = sized("small.exe", 1023);
    const auto large = sized("large.exe", (std::int64_t{1} << 31) - 131);
    const auto tiny = sized("tiny.exe", 131);
    const auto folder = dir / "folder.exe";
    ASSERT_FALSE(os::makeDir(folder));
    const auto missing = dir / "missing.exe";
    const auto out = dir / "out.exe";
    // The path operator binds tighter than the plus sign, here and in the texts below: "can't
    // create " + dir / "x" first makes the path and then joins it to the text.
    const auto noFolder = dir / "no/such/out.exe";
    const std::string noEntry = std::error_code(ENOENT, std::system_category()).message();
    const std::string isFolder = std::error_code(EISDIR, std::system_category()).message();
    const std::string notKeyFile = ": not a private key file (quarn-sign keygen makes one)";
    const std::string notPubFile =
        ": not a public key file (64 hex characters and a line feed, as quarn-sign pub prints it)";
    // The upper bound is 2^31 - 132, so that content and trailer together are at most 2^31 bytes.
    const std::string badSize = "bytes, but what is signed must be 1024 to 2147483516 bytes";
    const auto sign = [&](const std::string& k, const std::string& v, const std::string& o,
                          const std::string& i) {
        return std::vector<std::string>{"sign", "-s", k, "-v", v, "-o", o, i};
    };
    struct row {
        std::string name;
        std::vector<std::string> args;
        std::string says; // standard error after "quarn-sign: "; a temporary name as TEMP
    };
    // Several rows hold two faults to fix the order of the steps in sign: version, key, input, its
    // size, temporary file, rename. A missing input with no folder for the output names the input,
    // for example, and so does one that is too small. In verify, a malformed key is named before a
    // missing file.
    const row rows[] = {
        {.name = "keygen over a file",
         .args = {"keygen", "-s", key},
         .says = key + " already exists: a key is never overwritten; name a new file"},
        {.name = "keygen, no folder",
         .args = {"keygen", "-s", dir / "no/such.key"},
         .says = "can't create " + dir / "no/such.key" + ": " + noEntry +
                 " (is its folder there and writable?)"},
        {.name = "pub, missing key",
         .args = {"pub", "-s", dir / "missing.key"},
         .says = "can't read private key " + dir / "missing.key" + ": " + noEntry},
        {.name = "pub, malformed key", .args = {"pub", "-s", badKey}, .says = badKey + notKeyFile},
        {.name = "pub, folder", .args = {"pub", "-s", folder}, .says = folder + notKeyFile},
        {.name = "pub, too large", .args = {"pub", "-s", bigKey}, .says = bigKey + notKeyFile},
        {.name = "sign, bad version before a missing key",
         .args = sign(dir / "missing.key", "05.8.1", out, missing),
         .says = "bad version 05.8.1: give three numbers such as 5.8.3 (no leading zeros, not "
                 "0.0.0)"},
        {.name = "sign, malformed key before a missing input",
         .args = sign(badKey, "5.8.1", out, missing),
         .says = badKey + notKeyFile},
        {.name = "sign, missing input",
         .args = sign(key, "5.8.1", noFolder, missing),
         .says = "can't open " + missing + " for reading: " + noEntry},
        {.name = "sign, folder as input",
         .args = sign(key, "5.8.1", out, folder),
         .says = folder + ": not a regular file: name the executable to sign"},
        {.name = "sign, too small",
         .args = sign(key, "5.8.1", noFolder, small),
         .says = small + ": 1023 " + badSize},
        {.name = "sign, too large",
         .args = sign(key, "5.8.1", out, large),
         .says = large + ": 2147483517 " + badSize},
        {.name = "sign, no folder for out",
         .args = sign(key, "5.8.1", noFolder, in),
         .says = "can't create a temporary file beside " + noFolder + ": " + noEntry +
                 " (is its folder there and writable?)"},
        {.name = "sign over a folder",
         .args = sign(key, "5.8.1", folder, in),
         .says = "can't rename " + dir / "TEMP" + " to " + folder + ": " + isFolder},
        {.name = "verify, missing key",
         .args = {"verify", "-p", dir / "missing.pub", in},
         .says = "can't read public key " + dir / "missing.pub" + ": " + noEntry},
        {.name = "verify, key file too large",
         .args = {"verify", "-p", bigKey, in},
         .says = bigKey + notPubFile},
        {.name = "verify, folder as key",
         .args = {"verify", "-p", folder, in},
         .says = folder + notPubFile},
        {.name = "verify, malformed key",
         .args = {"verify", "-p", badKey, missing},
         .says = badKey + ": not a public key (64 hex characters and a line feed, as quarn-sign "
                          "pub prints it)"},
        {.name = "inspect, too short",
         .args = {"inspect", tiny},
         .says = tiny + ": 131 bytes, too short for a trailer"},
        {.name = "inspect, folder",
         .args = {"inspect", folder},
         .says = "can't open " + folder + ": missing, or not a regular file (a folder or a link)"},
    };
    for (const auto& r : rows) {
        auto got = run(r.args);
        // The temporary file's name is drawn at random: prefix, 8 hex digits, suffix.
        if (auto at = got.err.find(".quarn-sign-"); at != std::string::npos)
            got.err.replace(at, std::string_view(".quarn-sign-12345678.tmp").size(), "TEMP");
        EXPECT_EQ(got.code, 1) << r.name;
        EXPECT_EQ(got.err, "quarn-sign: " + r.says + "\n") << r.name;
        EXPECT_TRUE(got.out.empty()) << r.name;
    }
    EXPECT_FALSE(os::exists(out));
    // The run that signs over a folder gets as far as the rename with a complete temporary file,
    // so this also shows that a failed rename removes it.
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(run({"pub", "-s", key}).out, pubText); // the refused keygen left the key alone
}

TEST_F(signTool, verifyChecksTheLauncherTrailerWithL) {
    auto [key, pubText] = keygen();
    auto pub = writePub(pubText);
    auto in = dir / "launcher-in.exe";
    auto launcher = dir / "launcher.exe";
    auto game = dir / "game.exe";
    // Both files are signed from the same input with the same key, so besides the version only the
    // kind of trailer sets them apart.
    fixtures::writeFile(in, fixtures::content(3000));
    ASSERT_EQ(run({"sign", "-s", key, "-v", "5.8.3", "-l", "-o", launcher, in}).code, 0);
    ASSERT_EQ(run({"sign", "-s", key, "-v", "5.8.1", "-o", game, in}).code, 0);

    auto r = run({"verify", "-l", "-p", pub, launcher});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "5.8.3\n");

    // Each kind is refused by the other's check, and the answer says which option to use.
    r = run({"verify", "-p", pub, launcher});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("with -l"), std::string::npos) << r.err;
    r = run({"verify", "-l", "-p", pub, game});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("without -l"), std::string::npos) << r.err;

    // The launcher check is as strict as the game check: another key, a changed byte, a cut
    // file and a file without a trailer are refused, each with its reason.
    auto [otherKey, otherText] = keygen("other.key");
    auto other = writePub(otherText, "other.pub");
    auto changed = dir / "changed.exe";
    auto b = fixtures::readFile(launcher);
    b[100] ^= 1;
    fixtures::writeFile(changed, b);
    auto cut = dir / "cut.exe";
    auto c = fixtures::readFile(launcher);
    // Taking the byte from the front leaves the trailer whole at the end. It is still found and
    // its signature holds, but it speaks of 3000 content bytes where 2999 are left.
    c.erase(c.begin());
    fixtures::writeFile(cut, c);
    struct row {
        std::string name, pubkey, file, reason;
    };
    const row rows[] = {
        {.name = "other key", .pubkey = other, .file = launcher, .reason = "another key"},
        {.name = "changed", .pubkey = pub, .file = changed, .reason = "content was changed"},
        {.name = "cut", .pubkey = pub, .file = cut, .reason = "cut or grown"},
        {.name = "unsigned", .pubkey = pub, .file = in, .reason = "no signed trailer"},
    };
    for (const auto& row : rows) {
        r = run({"verify", "-l", "-p", row.pubkey, row.file});
        EXPECT_EQ(r.code, 1) << row.name;
        EXPECT_TRUE(oneLine(r.err)) << r.err;
        EXPECT_NE(r.err.find(row.file), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(row.reason), std::string::npos) << row.name << ": " << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST_F(signTool, aFailedSignLeavesAnEarlierSignedFileAsItWas) {
    auto [key, pubText] = keygen();
    auto pub = writePub(pubText);
    auto in = dir / "in.exe";
    auto out = dir / "game.exe";
    fixtures::writeFile(in, fixtures::content(2000));
    ASSERT_EQ(run({"sign", "-s", key, "-v", "5.8.1", "-o", out, in}).code, 0);
    // Kept as bytes, so that a run which wrote the same version again in another form would show
    // too.
    const auto before = fixtures::readFile(out);

    // A missing key, a missing input and a folder that is not there: each named, and the signed
    // file stays whole.
    auto missingKey = dir / "missing.key";
    auto missingIn = dir / "missing.exe";
    struct row {
        std::vector<std::string> args;
        std::string named;
    };
    const row rows[] = {
        {.args = {"sign", "-s", missingKey, "-v", "5.8.2", "-o", out, in}, .named = missingKey},
        {.args = {"sign", "-s", key, "-v", "5.8.2", "-o", out, missingIn}, .named = missingIn},
        {.args = {"sign", "-s", key, "-v", "5.8.2", "-o", dir / "no/such/game.exe", in},
         .named = dir / "no/such/game.exe"},
    };
    for (const auto& r : rows) {
        auto got = run(r.args);
        EXPECT_EQ(got.code, 1) << r.named;
        EXPECT_TRUE(oneLine(got.err)) << got.err;
        EXPECT_NE(got.err.find(r.named), std::string::npos) << got.err;
        // Compared after each run and not once at the end, so a failure points to the run that
        // touched the file.
        EXPECT_EQ(fixtures::readFile(out), before) << r.named;
    }
    // Still the first version: none of the runs with 5.8.2 got through.
    EXPECT_EQ(run({"verify", "-p", pub, out}).out, "5.8.1\n");
    EXPECT_TRUE(leftovers().empty());
}

// Every refusal of verify, word for word and with its exit code: the reason names the step that
// failed, for the game check and for the launcher check (-l).
TEST_F(signTool, verifyRefusalsNameTheFailedStep) {
    // The files are signed in this process with fixed test keys and not by the tool. That allows
    // files which the tool refuses to make, such as one with version 0.0.0, and keeps faults of
    // sign out of a test of verify.
    const auto pub = writePub(sign::keyText(fixtures::testKey().pub), "test.pub");
    const auto other = writePub(sign::keyText(fixtures::otherKey().pub), "other.pub");
    const auto body = fixtures::content(3000, 7);
    const auto write = [&](const std::string& name, const fixtures::bytes& b) {
        fixtures::writeFile(dir / name, b);
        return dir / name;
    };
    const auto game = write("game.exe", fixtures::signedGame(body, {5, 8, 1}));
    const auto launcher =
        write("launcher.exe",
              fixtures::signedGame(body, {5, 8, 3}, fixtures::testKey(), package::launcherMagic));
    const auto zero = write("zero.exe", fixtures::signedGame(body, {0, 0, 0}));
    auto b = fixtures::signedGame(body, {5, 8, 1});
    b[10] ^= 1;
    const auto changed = write("changed.exe", b);
    b = fixtures::signedGame(body, {5, 8, 1});
    // The offset is counted from the start of the trailer, the last 132 bytes. The content and its
    // digest still agree after this, so only the signature can give the change away.
    b[b.size() - 132 + 19] ^= 1; // the trailer's major version
    const auto trailer = write("trailer.exe", b);
    b = fixtures::signedGame(body, {5, 8, 1});
    b.erase(b.begin());
    const auto cut = write("cut.exe", b);
    b = fixtures::signedGame(body, {5, 8, 1});
    // With one byte more at the end, the last 132 bytes begin one byte too late in the trailer and
    // are not recognised as one. The reason is therefore a missing trailer and not a wrong length,
    // unlike for the cut file.
    b.push_back(0);
    const auto grown = write("grown.exe", b);
    const auto plain = write("plain.exe", body);
    // The smallest signed file is 1024 + 132 = 1156 bytes, so this is one byte too few; the large
    // file, at 2^31 + 1, is one byte too many.
    const auto small = write("small.exe", fixtures::content(1155));
    const auto large = dir / "large.exe";
    fixtures::writeFile(large, std::string_view{});
    std::filesystem::resize_file(large, (std::uintmax_t{1} << 31) + 1); // sparse
    const auto link = dir / "link.exe";
    // The link leads to a good file, so the refusal below is about the link itself and not about
    // what it points to.
    ASSERT_EQ(::symlink(game.c_str(), link.c_str()), 0);
    const auto folder = dir / "folder.exe";
    ASSERT_FALSE(os::makeDir(folder));
    const auto missing = dir / "missing.exe";

    const std::string anotherKey = ": signed with another key, or the trailer was changed";
    struct row {
        std::string name;
        bool launcher = false;
        std::string key, file, says; // says: standard error after "quarn-sign: <file>: "
    };
    // The key's path is part of the message, so the expected text depends on which key file the
    // row uses.
    const auto notGame = [](const std::string& key) {
        return "not a game file signed with " + key + ": ";
    };
    const auto notLauncher = [](const std::string& key) {
        return "not a launcher signed with " + key + ": ";
    };
    const row rows[] = {
        {.name = "game, other key",
         .key = other,
         .file = game,
         .says = notGame(other) + "the signature does not match " + other + anotherKey},
        {.name = "game, changed content",
         .key = pub,
         .file = changed,
         .says = notGame(pub) + "its content was changed after signing (the SHA-256 differs); "
                                "sign the original again"},
        {.name = "game, changed trailer",
         .key = pub,
         .file = trailer,
         .says = notGame(pub) + "the signature does not match " + pub + anotherKey},
        {.name = "game, cut",
         .key = pub,
         .file = cut,
         .says = notGame(pub) + "the trailer signs 3000 content bytes but the file holds 2999: "
                                "cut or grown after signing; sign it again"},
        {.name = "game, grown",
         .key = pub,
         .file = grown,
         .says = notGame(pub) + "no signed trailer at its end: sign it with quarn-sign sign"},
        {.name = "game, version 0.0.0",
         .key = pub,
         .file = zero,
         .says = notGame(pub) + "the trailer's version is 0.0.0"},
        {.name = "game, unsigned",
         .key = pub,
         .file = plain,
         .says = notGame(pub) + "no signed trailer at its end: sign it with quarn-sign sign"},
        {.name = "game, too small",
         .key = pub,
         .file = small,
         .says =
             notGame(pub) + "1155 bytes, outside the 1156 to 2147483648 bytes of a signed file"},
        {.name = "game, too large",
         .key = pub,
         .file = large,
         .says = notGame(pub) +
                 "2147483649 bytes, outside the 1156 to 2147483648 bytes of a signed file"},
        {.name = "game, launcher trailer",
         .key = pub,
         .file = launcher,
         .says = notGame(pub) + "carries the launcher's trailer (QUARN-LOBBY-WIN!): check it "
                                "with -l"},
        {.name = "launcher, other key",
         .launcher = true,
         .key = other,
         .file = launcher,
         .says = notLauncher(other) + "the signature does not match " + other + anotherKey},
        {.name = "launcher, game trailer",
         .launcher = true,
         .key = pub,
         .file = game,
         .says = notLauncher(pub) + "carries a game trailer (QUARN-PELLMAR57!): check it "
                                    "without -l"},
        {.name = "launcher, unsigned",
         .launcher = true,
         .key = pub,
         .file = plain,
         .says = notLauncher(pub) + "no signed trailer at its end: sign it with quarn-sign sign"},
        {.name = "launcher, too small",
         .launcher = true,
         .key = pub,
         .file = small,
         .says = notLauncher(pub) +
                 "1155 bytes, outside the 1156 to 2147483648 bytes of a signed file"},
    };
    for (const auto& r : rows) {
        std::vector<std::string> args{"verify", "-p", r.key, r.file};
        // The option goes right behind the command, which gives verify -l -p and then the key and
        // the file.
        if (r.launcher) args.insert(args.begin() + 1, "-l");
        auto got = run(args);
        EXPECT_EQ(got.code, 1) << r.name;
        EXPECT_EQ(got.err, "quarn-sign: " + r.file + ": " + r.says + "\n") << r.name;
        EXPECT_TRUE(got.out.empty()) << r.name;
    }

    // A path that is not a regular file is refused before any check, by either form.
    for (const auto& file : {link, folder, missing}) {
        // The kind of check must make no difference here: all three paths give the same words with
        // -l and without it.
        for (bool l : {false, true}) {
            std::vector<std::string> args{"verify", "-p", pub, file};
            if (l) args.insert(args.begin() + 1, "-l");
            auto got = run(args);
            EXPECT_EQ(got.code, 1) << file;
            EXPECT_EQ(got.err, "quarn-sign: can't open " + file +
                                   ": missing, or not a regular file (a folder or a link)\n")
                << file;
        }
    }
    // The good files pass, so each refusal above is the file's fault.
    EXPECT_EQ(run({"verify", "-p", pub, game}).out, "5.8.1\n");
    EXPECT_EQ(run({"verify", "-l", "-p", pub, launcher}).out, "5.8.3\n");
}

// A good file is read once: what the run reads in all (the program itself, the key file and the
// signed file) stays below one and a quarter times the signed file. A second pass over the file
// would read twice its size.
// Content that ends inside a block, of the launcher's 32 KiB or of the tool's own 1 MiB: signed
// by the tool and checked by it, as a game and as a launcher file, the last, partial block
// counts with exactly the bytes it holds. Signed, the file passes; with one byte of that block
// changed (the first of the 32 KiB one, the last of the content), it is refused.
TEST_F(signTool, contentEndingInsideABlockIsSignedAndCheckedWhole) {
    auto [key, pubText] = keygen();
    const auto pub = writePub(pubText);
    constexpr std::size_t small = 32 * 1024, large = 1 << 20;
    struct row {
        const char* name;
        std::size_t content;
    };
    const row rows[] = {
        {.name = "oneBlockAnd1", .content = small + 1},
        {.name = "threeBlocksAnd131", .content = 3 * small + 131},
        {.name = "twoBlocksAnd32767", .content = 2 * small + 32767},
        {.name = "oneToolBlockAnd131", .content = large + 131},
        {.name = "threeToolBlocksAnd32767", .content = 3 * large + 32767},
    };
    const auto in = dir / "in.exe";
    const auto out = dir / "out.exe";
    for (const auto& r : rows) {
        for (const bool launcher : {false, true}) {
            const std::string what = std::string(r.name) + (launcher ? " -l" : "");
            const std::vector<std::string> l =
                launcher ? std::vector<std::string>{"-l"} : std::vector<std::string>{};
            auto sign = std::vector<std::string>{"sign", "-s", key, "-v", "5.8.1"};
            sign.insert(sign.end(), l.begin(), l.end());
            sign.insert(sign.end(), {"-o", out, in});
            auto verify = std::vector<std::string>{"verify", "-p", pub};
            verify.insert(verify.end(), l.begin(), l.end());
            verify.push_back(out);

            fixtures::writeFile(in, fixtures::content(r.content, 5));
            auto got = run(sign);
            ASSERT_EQ(got.code, 0) << what << ": " << got.err;
            got = run(verify);
            EXPECT_EQ(got.code, 0) << what << ": " << got.err;
            EXPECT_EQ(got.out, "5.8.1\n") << what;

            const auto good = fixtures::readFile(out);
            ASSERT_EQ(good.size(), r.content + 132) << what;
            for (std::size_t at : {r.content / small * small, r.content - 1}) {
                auto b = good;
                b[at] ^= 0x01;
                fixtures::writeFile(out, b);
                got = run(verify);
                EXPECT_EQ(got.code, 1) << what << ", content byte " << at;
                EXPECT_NE(got.err.find("content was changed"), std::string::npos)
                    << what << ", content byte " << at << ": " << got.err;
            }
        }
    }
}

// A good file is read once: what the run reads in all (the program itself, the key file and the
// signed file) stays below one and a quarter times the signed file. A second pass over the file
// would read twice its size.
TEST_F(signTool, verifyReadsAGoodFileOnce) {
    const auto pub = writePub(sign::keyText(fixtures::testKey().pub), "test.pub");
    // 16 MiB, so that loading the program and reading the key are small beside the file. The limit
    // below leaves a quarter of the file's size, about 4 MiB, for them.
    const auto body = fixtures::content(16 << 20, 3);
    const auto game = dir / "game.exe";
    const auto launcher = dir / "launcher.exe";
    fixtures::writeFile(game, fixtures::signedGame(body, {5, 8, 1}));
    fixtures::writeFile(launcher, fixtures::signedGame(body, {5, 8, 3}, fixtures::testKey(),
                                                       package::launcherMagic));
    const auto size = static_cast<std::int64_t>(body.size()) + package::trailerSize;
    struct row {
        std::string name;
        std::vector<std::string> args;
        std::string out;
    };
    const row rows[] = {
        {.name = "game", .args = {"verify", "-p", pub, game}, .out = "5.8.1\n"},
        {.name = "launcher", .args = {"verify", "-l", "-p", pub, launcher}, .out = "5.8.3\n"},
    };
    for (const auto& r : rows) {
        auto got = run(r.args);
        EXPECT_EQ(got.code, 0) << r.name << ": " << got.err;
        EXPECT_EQ(got.out, r.out) << r.name;
        // Where the system keeps no counts, the value is -1 and the test stops here with that
        // reason, before it compares anything.
        ASSERT_GE(got.readBytes, 0) << "no I/O counts in /proc on this system";
        // The lower bound keeps the upper one honest: bytes that reach a program through a mapping
        // are not in the count, and a tool that read the file that way would pass the limit at any
        // number of passes.
        EXPECT_GE(got.readBytes, size) << r.name << ": the whole file is read";
        EXPECT_LT(got.readBytes, size + size / 4)
            << r.name << ": read " << got.readBytes << " bytes for a file of " << size;
    }

    // A refused file is read again, step by step, to name the failed step.
    auto b = fixtures::signedGame(body, {5, 8, 1});
    // One bit in the middle of the content. Only the reason is checked for this run and not the
    // count, because the limit applies to good files alone.
    b[b.size() / 2] ^= 1;
    const auto changed = dir / "changed.exe";
    fixtures::writeFile(changed, b);
    auto got = run({"verify", "-p", pub, changed});
    EXPECT_EQ(got.code, 1);
    EXPECT_NE(got.err.find("content was changed"), std::string::npos) << got.err;
}

// A file that ends before the size it had when the tool looked at it, as one cut while it is
// signed: the read fails, the tool says so, and the signed file already there stays as it was.
// A sysfs attribute is such a file, every time: a regular file that states 4096 bytes and ends
// after its short text (the test reads it first to see that this holds here).
TEST_F(signTool, aFileThatEndsEarlyLeavesTheOutputAsItWas) {
    std::string cut;
    for (const char* path : {"/sys/devices/system/cpu/online", "/sys/kernel/uevent_seqnum"}) {
        struct stat st {};
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1024) continue;
        std::ifstream f(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(f)), {});
        if (f.bad() || static_cast<off_t>(text.size()) >= st.st_size) continue;
        cut = path;
        break;
    }
    if (cut.empty()) GTEST_SKIP() << "no sysfs file here that ends before its stated size";

    auto [key, pubText] = keygen();
    auto pub = writePub(pubText);
    auto in = dir / "in.exe";
    auto out = dir / "out.exe";
    fixtures::writeFile(in, fixtures::content(2000));
    ASSERT_EQ(run({"sign", "-s", key, "-v", "5.8.1", "-o", out, in}).code, 0);
    const auto before = fixtures::readFile(out);

    auto r = run({"sign", "-s", key, "-v", "5.8.2", "-o", out, cut});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(oneLine(r.err)) << r.err;
    EXPECT_NE(r.err.find("can't read " + cut + ": " +
                         std::make_error_code(std::errc::io_error).message()),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(out + " is left as it was"), std::string::npos) << r.err;
    EXPECT_EQ(fixtures::readFile(out), before);
    EXPECT_EQ(run({"verify", "-p", pub, out}).out, "5.8.1\n");
    EXPECT_TRUE(leftovers().empty());
}

} // namespace
