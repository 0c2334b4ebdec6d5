// The demo game: a stand-in for the real game that shows which launcher folder started it.
#pragma once

#include <string>
#include <vector>

namespace demo {

// How this process was started, as the platform tells it.
struct started {
    std::string cwd;
    std::vector<std::string> argv;
    bool nullStdio[3] = {false, false, false}; // input, output, error on the null device
};

started observe();
void show(const std::string& title, const std::string& text);
bool appendLine(const std::string& path, const std::string& line);

// The program: records how it was started when QUARN_DEMO_RECORD names a file (the tests'
// mode, which shows nothing), else shows its message.
int run();

} // namespace demo
