// A small temporary-folder helper for the platform-layer tests. Setup and clean-up use the
// standard library, so that the code under test never prepares its own ground.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace ostest {

namespace fs = std::filesystem;

inline fs::path fsPath(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8Of(const fs::path& p) {
    auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class tmpFolder {
  public:
    tmpFolder() {
        std::random_device rd;
        root_ = fs::temp_directory_path() /
                ("quarn-os-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        fs::create_directories(root_);
    }
    ~tmpFolder() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    tmpFolder(const tmpFolder&) = delete;
    tmpFolder& operator=(const tmpFolder&) = delete;

    std::string operator/(const std::string& name) const { return utf8Of(root_ / fsPath(name)); }
    std::string path() const { return utf8Of(root_); }

  private:
    fs::path root_;
};

inline void put(const std::string& path, const std::string& data) {
    std::ofstream out(fsPath(path), std::ios::binary);
    out << data;
    ASSERT_TRUE(out.good()) << path;
}

inline std::string get(const std::string& path) {
    std::ifstream in(fsPath(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace ostest
