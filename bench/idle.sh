#!/usr/bin/env bash
# How often an idle launcher wakes up: context switches per second of all its threads (voluntary
# and not, from /proc/<pid>/task/*/status) over a window of 60 s, while the page is open in the
# way the page keeps it: one kept-alive connection and a POST "alive" every 15 s. The launcher of
# this build beside another one (the reference, e.g. a build of the commit before a change), run
# at the same time, so that both see the same machine.
#
#   bench/idle.sh [build folder] [reference build folder] [seconds]
#       defaults: build/bench (preset "bench"), no reference, 60
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build/bench}
ours=$build/launcher/quarn-pellmar
ref=${2:+$2/launcher/quarn-pellmar}
secs=${3:-60}
for l in "$ours" ${ref:+"$ref"}; do
  [ -x "$l" ] || { echo "idle.sh: no launcher $l; build it first" >&2; exit 1; }
done
xquarn=$(sed -n 's/^QUARN_XQUARN:STRING=//p' "$build/CMakeCache.txt")

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A stand-in browser that starts and ends: the launcher goes on as with a browser window.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/google-chrome"
chmod +x "$work/bin/google-chrome"

# Starts a launcher in a home of its own; sets started (its pid) and address.
start() { # name launcher
  local home=$work/$1 i
  mkdir -p "$home"
  env -i PATH="$work/bin" HOME="$home" XDG_CACHE_HOME="$home/cache" "$2" >"$home/out" 2>&1 &
  started=$!
  pids+=("$started")
  for ((i = 0; i < 100; i++)); do grep -q '^Lobby: ' "$home/out" && break; sleep 0.1; done
  address=$(sed -n 's/^Lobby: //p' "$home/out")
}

# The page's keep-alive on one connection: POST "alive" now and every 15 s, reading each answer.
keepalive() { # address
  local hostport=${1#http://}
  hostport=${hostport%%/*}
  local path=${1#http://$hostport} fd line
  exec {fd}<>"/dev/tcp/${hostport%:*}/${hostport#*:}"
  while :; do
    printf 'POST %salive HTTP/1.1\r\nHost: %s\r\nOrigin: http://%s\r\nX-Quarn: %s\r\n\r\n' \
      "$path" "$hostport" "$hostport" "$xquarn" >&"$fd"
    while IFS= read -r -t 5 line <&"$fd"; do [ "$line" = $'\r' ] && break; done
    sleep 15
  done
}

# Context switches of all threads of a process so far.
switches() { # pid
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches:/ { n += $2 } END { print n + 0 }'
}
threads() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }

names=(this)
launchers=("$ours")
if [ -n "$ref" ]; then names+=(reference); launchers+=("$ref"); fi
declare -A pid before
for i in "${!names[@]}"; do
  start "${names[$i]}" "${launchers[$i]}"
  [ -n "$address" ] || { echo "idle.sh: ${launchers[$i]} printed no lobby address" >&2; exit 1; }
  pid[$i]=$started
  keepalive "$address" &
  pids+=($!)
done
sleep 2 # the first keep-alive is answered, the connection waits for the next
for i in "${!names[@]}"; do before[$i]=$(switches "${pid[$i]}"); done
sleep "$secs"

printf '%-10s %8s %12s %14s  %s\n' build threads switches "per second" launcher
for i in "${!names[@]}"; do
  n=$(( $(switches "${pid[$i]}") - ${before[$i]} ))
  printf '%-10s %8s %12s %14s  %s\n' "${names[$i]}" "$(threads "${pid[$i]}")" "$n" \
    "$(awk -v n="$n" -v s="$secs" 'BEGIN { printf "%.2f", n / s }')" "${launchers[$i]}"
done
