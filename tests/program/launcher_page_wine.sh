#!/usr/bin/env bash
# The Windows launcher under Wine with a descriptor limit of 1024, its page's keep-alive timed
# while local programs load it, one load after the other, by the Linux build's pageload
# (tests/program/pageload_posix.cpp) running natively beside it:
#   1. 1000 connections that trickle request heads one byte every 2 s;
#   2. 10,000 connections without the token, opened and closed by 8 threads.
# Each must leave the page answered every time, and the launcher's threads within its cap of 64
# connections and 8 more than before the load. The page's p50 and p99 are printed, not judged
# (bench/page.sh times the page under these loads beside a reference run).
# Slow heads leave the page's kept-alive connection alone (a newcomer cuts off one that reads its
# head first) and take 54-88 ms at p99. Churn takes 150-210 ms at p99 on a machine where each Wine
# server call is slow: Wine 8 keeps no descriptor of an accepted socket on the program's side (of
# one accepted with AcceptEx neither), so every recv and send fetches it from the Wine server
# under one lock of the whole process, and the page's thread waits for that lock and for the Wine
# server behind the churn's connection threads. The stand-in Edge is the demo game in its
# recording mode (QUARN_DEMO_RECORD), as in launcher_flood_wine.sh.
#
#   tests/program/launcher_page_wine.sh <windows build folder> <pageload program>
set -euo pipefail

build=$(cd "$1" && pwd)
pageload=$2
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/tests/windows/wine_common.sh"
# A prefix of its own, so that its Wine server (which holds a copy of every socket) runs with the
# launcher's limit: it starts with the first Wine program of this script, or of the last run.
export WINEPREFIX=${QUARN_PAGE_WINEPREFIX:-$top/.dev/wineprefix-page}
export WINEDEBUG=-all WINEDLLOVERRIDES=$wine_overrides
ulimit -n 1024

launcher="$build/launcher/Quarn-Lobby.exe"
demo="$build/tools/demo/quarn-demo.exe"
for f in "$launcher" "$demo" "$pageload"; do
  [ -f "$f" ] || { echo "missing $f" >&2; exit 1; }
done
wine_boot || { echo "the Wine prefix could not be made" >&2; exit 1; }

work=$(mktemp -d /tmp/quarn-page-XXXXXXXX)
failures=0
finish() {
  stop_started
  rm -rf "$work"
}
trap finish EXIT

start_recorded_launcher "$launcher" "$demo" || exit 1
limit=$(awk '/^Max open files/ { print $4 }' "/proc/$pid/limits")
echo "launcher at $address, process $pid, descriptor limit $limit"

for load in slow-heads churn; do
  sleep 2 # the connections of the load before have ended
  before=$(threads_of "$pid")
  if "$pageload" "$load" "$address" "$pid" "$before"; then
    printf 'ok   %s\n' "$load"
  else
    printf 'FAIL %s\n' "$load"; failures=$((failures + 1))
  fi
done
[ -d "/proc/$pid" ] || { echo "FAIL the launcher ended under load" >&2; failures=$((failures + 1)); }

[ "$failures" = 0 ] || { echo "$failures load(s) failed" >&2; exit 1; }
