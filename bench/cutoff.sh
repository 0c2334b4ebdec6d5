#!/usr/bin/env bash
# How soon a connection that the server cuts off is over (bench/cutoff.cpp), on the Linux build
# and, when its benchmarks are built, on the Windows build under Wine, one after the other.
#
#   bench/cutoff.sh [Linux build folder] [Windows build folder] [rounds]
#       defaults: build/bench (preset "bench"), build/windows-bench (preset "windows-bench"), 200
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lin=${1:-$top/build/bench}
win=${2:-$top/build/windows-bench}
rounds=${3:-200}

[ -x "$lin/bench/cutoff_bench" ] || { echo "cutoff.sh: no $lin/bench/cutoff_bench; build the target cutoff_bench first" >&2; exit 1; }
echo "== Linux ($lin)"
"$lin/bench/cutoff_bench" "$rounds"
if [ -f "$win/bench/cutoff_bench.exe" ] && command -v wine >/dev/null; then
  echo "== Windows under Wine ($win)"
  WINEPREFIX=${WINEPREFIX:-$top/.dev/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    wine "$win/bench/cutoff_bench.exe" "$rounds"
else
  echo "== no Windows build with cutoff_bench.exe at $win (preset windows-bench): Linux only"
fi
