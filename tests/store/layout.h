// A store layout in a fresh temporary folder, shared by the discovery tests of both builds.
#pragma once

#include "os/path.h"
#include "store/store.h"
#include "tests/support/fixtures.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>

namespace storeTest {

namespace fs = std::filesystem;
using package::version57;

// GoogleTest wants case names of letters, digits and underscores.
inline const auto caseName = [](const auto& info) {
    std::string n;
    for (char ch : std::string_view(info.param.name))
        n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
};

constexpr std::string_view exe = "Quarn-Pellmar.exe";

// A launcher folder ("app") and a store folder ("Versionen") side by side in a fresh folder.
// Nothing exists until a case makes it.
struct layout {
    fixtures::tempDir root;
    std::string app = root / "app";
    std::string cache = root / "Versionen";
    store::pellmarUpdates u{cache, fixtures::testPub()};

    std::string besidePath() const { return os::join(app, exe); }
    std::string storedPath(std::string_view folder) const { return os::join(cache, folder, exe); }

    std::string beside(version57 v) const {
        fs::create_directories(app);
        return fixtures::writeGame(besidePath(), v);
    }
    std::string stored(std::string_view folder, version57 v,
                       const sign::keypair& k = fixtures::testKey()) const {
        fs::create_directories(os::join(cache, folder));
        return fixtures::writeGame(storedPath(folder), v, 2048, k);
    }
    void storeFolder() const { fs::create_directories(cache); }
};

// Flips one content byte, so that the digest no longer matches the signed trailer.
inline void damage(const std::string& path) {
    fixtures::bytes b = fixtures::readFile(path);
    ASSERT_GT(b.size(), 200u);
    b[100] ^= 0x5a;
    fixtures::writeFile(path, b);
}

} // namespace storeTest
