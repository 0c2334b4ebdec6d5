// A lobby over a fresh data folder for the import tests of both builds. The only double is the
// lobby's picker, which answers the path that a test sets.
#pragma once

#include "lobby/lobby.h"
#include "os/file.h"
#include "os/path.h"
#include "tests/support/fixtures.h"
#include "tests/support/zipwriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace importTest {

namespace fs = std::filesystem;
using fixtures::bytes;
using package::version57;

constexpr std::string_view exe = "Quarn-Pellmar.exe";

inline fs::path fsPath(const std::string& s) {
    return fs::path(std::u8string(s.begin(), s.end()));
}
inline bool exists(const std::string& s) {
    return os::exists(s);
}

inline void expectResult(const lobby::result& r, std::string_view version, std::string_view code) {
    EXPECT_EQ(r.Code, code) << "version " << r.Version;
    EXPECT_EQ(r.Version, version) << "code " << r.Code;
}

// How many bytes follow the last end record of a ZIP package (its 22 bytes and its comment, if
// any, included): more than 22 where the writer padded its output.
inline std::size_t behindLastEndRecord(const bytes& zip) {
    const std::string_view text(reinterpret_cast<const char*>(zip.data()), zip.size());
    const std::size_t at = text.rfind(std::string_view("PK\x05\x06", 4));
    return at == std::string_view::npos ? 0 : zip.size() - at;
}

class importing : public ::testing::Test {
  protected:
    fixtures::tempDir root;
    std::string data = root / "QuarnPellmar"; // the data folder, made as start-up makes it
    std::string cache = os::join(data, "Versionen");
    std::string app = root / "app";
    std::string packages = root / "packages";
    std::string picked;
    int picks = 0;
    lobby::lobby l;
    std::set<std::string> staleStaging; // staging files a test put there on purpose

    importing() {
        fs::create_directories(fsPath(data));
        fs::create_directories(fsPath(app));
        fs::create_directories(fsPath(packages));
        l.u.cache = cache;
        l.u.pub = fixtures::testPub();
        l.dir = app;
        l.pick = [this] {
            ++picks;
            return picked;
        };
        l.start = [](const std::string&) { return std::error_code(); };
    }

    // A package file of these bytes in the packages folder.
    std::string package(std::string_view name, const bytes& b) {
        const std::string path = os::join(packages, name);
        fixtures::writeFile(path, b);
        return path;
    }
    // A signed game of version v as a plain package.
    std::string plain(std::string_view name, version57 v, std::size_t contentSize = 4096) {
        return package(name, fixtures::signedGame(fixtures::content(contentSize, seed(v)), v));
    }
    // A ZIP package that holds a signed game of version v, stored or deflated.
    std::string zipped(std::string_view name, version57 v, std::uint16_t method,
                       std::string entry = "build/Quarn-Pellmar.exe") {
        fixtures::zipItem readme;
        readme.name = "liesmich.txt";
        readme.data = bytes(300, 'x');
        return package(name, fixtures::makeZip({readme, gameEntry(entry, v, method)}).data);
    }
    fixtures::zipItem gameEntry(std::string entry, version57 v, std::uint16_t method) {
        fixtures::zipItem it;
        it.name = std::move(entry);
        it.data = gameBytes(v);
        it.method = method;
        return it;
    }
    static bytes gameBytes(version57 v, std::size_t contentSize = 4096) {
        return fixtures::signedGame(fixtures::content(contentSize, seed(v)), v);
    }
    static std::uint32_t seed(version57 v) { return v.major * 10000 + v.minor * 100 + v.patch; }

    // One import through the command core. Afterwards no staging file of it is left.
    lobby::result import(const std::string& path) {
        picked = path;
        lobby::result r = l.act("import");
        EXPECT_EQ(stagingFiles(), staleStaging) << "after importing " << path;
        return r;
    }
    std::string code(const std::string& path) { return import(path).Code; }

    std::set<std::string> stagingFiles() const {
        std::set<std::string> names;
        for (const os::dirEntry& e : os::listDir(cache).entries)
            if (e.name.starts_with(".pruefung-") && e.name.ends_with(".part")) names.insert(e.name);
        return names;
    }
    std::string stored(version57 v) const { return l.u.binary(v); }
    std::string versionFolder(version57 v) const { return os::join(cache, v.String()); }
};

} // namespace importTest
