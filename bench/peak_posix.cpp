/*
 * RUSAGE_SELF covers the whole process, all its threads included.
 */
#include "bench/peak.h"

#include <sys/resource.h>

namespace bench {

long peakKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

} // namespace bench
