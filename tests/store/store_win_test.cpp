// On Windows the local path test is the Windows rule itself.
#include "store/store.h"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace {

// Checks that store::local583 gives the Windows answers when built there, by running a short list
// of paths through it. "/home/x" must be refused although it starts at a root, while the mixed
// pairs "\\/x" and "/\\x" count as local.
TEST(local583, usesTheWindowsRuleOnWindows) {
    const std::pair<std::string_view, bool> cases[] = {
        {"C:\\Spiele\\paket.zip", true},
        {"C:/Spiele/paket.zip", true},
        {"\\/x", true},
        {"/\\x", true},
        {"\\??\\C:\\x", false},
        {"\\??\\UNC\\server\\share\\paket.zip", false},
        {"C:paket.zip", false},
        {"\\Spiele\\paket.zip", false},
        {"/home/x", false},
        {"Spiele\\paket.zip", false},
        {"", false},
        {"\\\\x", false},
        {"//x", false},
        {"\\\\server\\share\\paket.zip", false},
    };
    for (const auto& [path, local] : cases)
        EXPECT_EQ(store::local583(path), local) << '"' << path << '"';
}

} // namespace
