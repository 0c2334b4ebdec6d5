// The peak resident memory of this process, for the benchmarks that show memory stays bounded.
#pragma once

namespace bench {

// In KiB: the peak resident set on POSIX, the peak working set on Windows.
long peakKiB();

} // namespace bench
