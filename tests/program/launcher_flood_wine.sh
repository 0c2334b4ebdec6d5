#!/usr/bin/env bash
# The Windows launcher under Wine against a flood of local connections, driven from Linux:
#   1. 40 connections that each fetch the page and then stay open (waiting for their next
#      request) cost one thread each in the launcher's process: counted against the threads
#      before them;
#   2. a flood of 400 connections that each send the first line of a request and wait leaves
#      the launcher running, its threads at every look within its cap of 64 connections and 8
#      more (those cut off to make room are over within milliseconds), settling to the cap, and
#      the page at its address still answers.
# The stand-in Edge is the demo game in its recording mode (QUARN_DEMO_RECORD), as in
# tests/program/launcher_wine.sh.
#
#   tests/program/launcher_flood_wine.sh <windows build folder>
set -euo pipefail

build=$(cd "$1" && pwd)
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
source "$top/tests/windows/wine_common.sh"
# A prefix of its own: the ProgramFiles values set here stay in its registry.
export WINEPREFIX=${QUARN_FLOOD_WINEPREFIX:-$top/.dev/wineprefix-flood}
export WINEDEBUG=-all WINEDLLOVERRIDES=$wine_overrides
cap=64

launcher="$build/launcher/Quarn-Lobby.exe"
demo="$build/tools/demo/quarn-demo.exe"
for f in "$launcher" "$demo"; do
  [ -f "$f" ] || { echo "missing $f" >&2; exit 1; }
done
wine_boot || { echo "the Wine prefix could not be made" >&2; exit 1; }

work=$(mktemp -d /tmp/quarn-flood-XXXXXXXX)
failures=0
held=()

close_held() {
  local fd
  for fd in "${held[@]}"; do exec {fd}>&-; done
  held=()
}
finish() {
  close_held
  stop_started
  rm -rf "$work"
}
trap finish EXIT

check() { # description, then a command that must succeed
  local what=$1; shift
  if "$@"; then printf 'ok   %s\n' "$what"; else printf 'FAIL %s\n' "$what"; failures=$((failures + 1)); fi
}

# Connections waiting in the accept queue of the listener on the port (for a listening socket,
# the receive queue of /proc/net/tcp counts them).
backlog() { # port
  local hex
  hex=$(awk -v p="$(printf ':%04X' "$1")" \
    '$2 ~ p "$" && $4 == "0A" { split($5, q, ":"); print q[2]; exit }' /proc/net/tcp)
  echo $((16#${hex:-0}))
}

page_answers() { # address
  local code
  code=$(curl -s -o "$work/page.html" -w '%{http_code}' --max-time 20 "$1") &&
    [ "$code" = 200 ] && grep -q '<html' "$work/page.html"
}

# Opens n connections to the port and sends each the text (printf format).
open_held() { # port n text
  local i fd
  for ((i = 0; i < $2; i++)); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$1" || continue
    # shellcheck disable=SC2059
    printf "$3" >&"$fd" 2>/dev/null || true
    held+=("$fd")
  done
}

start_recorded_launcher "$launcher" "$demo" || exit 1
hostport=${address#http://}; hostport=${hostport%%/*}
port=${hostport#*:}
path=${address#http://$hostport}

check "the page answers at $address" page_answers "$address"
sleep 1
before=$(threads_of "$pid")

# 1. Kept-alive connections, each waiting for its next request after its answer.
open_held "$port" 40 "GET ${path} HTTP/1.1\r\nHost: $hostport\r\n\r\n"
sleep 2
idle=$(threads_of "$pid")
per=$(awk -v a="$before" -v b="$idle" 'BEGIN { printf "%.2f", (b - a) / 40 }')
printf 'threads: %s before, %s with 40 idle connections: %s per connection\n' "$before" "$idle" "$per"
check "one thread per connection ($per)" awk -v p="$per" 'BEGIN { exit !(p >= 0.9 && p <= 1.1) }'
close_held
sleep 1

# 2. The flood.
open_held "$port" 400 'GET / HTTP/1.1\r\n'
# Under Wine the accepts of the flood take a few seconds, each making room by cutting off an
# earlier one, whose thread is free again within milliseconds: threads are looked at every 0.1 s
# until the listener's queue is empty, and once more after a second, while the last 64 of the
# flood's connections are still held (their 6 s for the head are not over).
most=0 drained=
for ((i = 0; i < 100; i++)); do
  t=$(threads_of "$pid" || echo 0)
  [ "$t" -gt "$most" ] && most=$t
  [ "$(backlog "$port")" = 0 ] && { drained=yes; break; }
  sleep 0.1
done
sleep 1
flood=$(threads_of "$pid" || echo 0)
printf 'threads: at most %s while the flood was accepted (%s looks), %s after, %s held\n' \
  "$most" "$i" "$flood" "${#held[@]}"
check "the launcher runs on under the flood" test -d "/proc/$pid"
check "it accepted the whole flood within 10 s" test -n "$drained"
check "its threads never pass the cap and 8 more ($most)" test "$most" -le $((before + cap + 8))
check "its threads settle at the cap ($flood)" test "$flood" -le $((before + cap + 4))
check "the page still answers" page_answers "$address"
close_held
check "and again after the flood" page_answers "$address"

[ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
