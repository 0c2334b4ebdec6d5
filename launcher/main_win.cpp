// The program entry of the Windows GUI program: no console, no window of its own, no command
// line read.
#include "launcher/startup.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    return launcher::run();
}
