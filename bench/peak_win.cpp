/*
 * Takes the peak from the process's memory counters, and gives 0 when the query fails.
 */
#include "bench/peak.h"

#include <windows.h>

#include <psapi.h>

namespace bench {

long peakKiB() {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return 0;
    return static_cast<long>(pmc.PeakWorkingSetSize / 1024);
}

} // namespace bench
