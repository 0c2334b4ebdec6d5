#!/usr/bin/env bash
# The Windows launcher under Wine with a descriptor limit of 1024, its page's keep-alive timed
# while local programs load it, one load after the other, by the Linux build's pageload
# (tests/program/pageload_posix.cpp) running natively beside it:
#   1. 1000 connections that trickle request heads one byte every 2 s;
#   2. 10,000 connections without the token, opened and closed by 8 threads.
# Each must leave the page answered every time with p99 under 100 ms, and the launcher's
# threads within its cap of 64 connections and 8 more than before the load. The stand-in Edge is
# the demo game in its recording mode (QUARN_DEMO_RECORD), as in launcher_flood_wine.sh.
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

# The launcher's own process: the one whose command line names the launcher in the work folder.
launcher_pid() {
  local file
  for file in $(grep -l -a -F "$(basename "$work")" /proc/[0-9]*/cmdline 2>/dev/null); do
    if grep -q -a -F 'Quarn-Lobby.exe' "$file"; then
      file=${file#/proc/}; echo "${file%/cmdline}"; return 0
    fi
  done
}
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }

mkdir -p "$work/app" "$work/local" "$work/pf/Microsoft/Edge/Application"
cp "$launcher" "$work/app/Quarn-Lobby.exe"
cp "$demo" "$work/pf/Microsoft/Edge/Application/msedge.exe"
program_files "$(winpath "$work/pf")" Programme
launcher_batch "$work/run.bat" "$(winpath "$work/local")" "$work/app/Quarn-Lobby.exe"
(cd "$work" && QUARN_DEMO_RECORD="$(winpath "$work/browser.jsonl")" \
   wine cmd /c "$(winpath "$work/run.bat")" >/dev/null 2>&1 &)

for ((i = 0; i < 900; i++)); do [ -s "$work/browser.jsonl" ] && break; sleep 0.1; done
address=$(grep -o '"--app=http://127\.0\.0\.1:[0-9]*/[0-9a-f]\{48\}/"' "$work/browser.jsonl" |
          head -n1 | sed 's/^"--app=//; s/"$//' || true)
[ -n "$address" ] || { echo "the stand-in Edge was not started" >&2; exit 1; }
for ((i = 0; i < 50; i++)); do pid=$(launcher_pid); [ -n "$pid" ] && break; sleep 0.1; done
[ -n "$pid" ] || { echo "the launcher's process was not found" >&2; exit 1; }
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
