// The program entry of the Windows GUI program: no console, no window of its own, no command
// line read.
#include "launcher/startup.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    // Before anything else loads a library: every later load by name comes from System32 only,
    // never from the program's folder (perhaps Downloads, beside a planted DLL) or the current
    // folder. The program's own imports are all KnownDLLs, which Windows takes from System32
    // in any case.
    if (!::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) return 0;
    return launcher::run();
}
