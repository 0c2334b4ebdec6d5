// The lobby address built from the bound address and the token.
#include "launcher/startup.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(LauncherToken, LobbyAddressIsTheTokenFolder) {
    EXPECT_EQ(launcher::lobbyAddress("127.0.0.1:54321", std::string(48, 'a')),
              "http://127.0.0.1:54321/" + std::string(48, 'a') + "/");
}

} // namespace
