#!/usr/bin/env bash
# The gate of two builds side by side (this one and a reference, e.g. a build of the commit
# before a change), both serving at the same time and driven in turn by wrk on one connection:
# GET of the page script and the page's POST "alive", a few short runs each, the order of the two
# swapped every round. Prints each run and the medians with their ratio. On a shared machine the
# figures of runs minutes apart differ by a factor of two or more (bench/gate.sh, against nginx);
# runs side by side see the same machine.
#
#   bench/gate_ab.sh <build folder> <reference build folder> [rounds] [seconds per run]
#       (both with the targets gate_server built; defaults 6 rounds of 3 s)
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
[ $# -ge 2 ] || { echo "usage: bench/gate_ab.sh <build folder> <reference build folder> [rounds] [seconds]" >&2; exit 1; }
ours=$1 ref=$2 rounds=${3:-6} secs=${4:-3}
for b in "$ours" "$ref"; do
  [ -x "$b/bench/gate_server" ] || { echo "gate_ab.sh: no $b/bench/gate_server; build it first" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "gate_ab.sh: wrk is not installed" >&2; exit 1; }
xquarn=$(sed -n 's/^QUARN_XQUARN:STRING=//p' "$ours/CMakeCache.txt")

work=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
"$ours/bench/gate_server" >"$work/ours" & pids+=($!)
"$ref/bench/gate_server" >"$work/ref" & pids+=($!)
for _ in $(seq 100); do [ -s "$work/ours" ] && [ -s "$work/ref" ] && break; sleep 0.05; done
declare -A url=([ours]=$(head -n1 "$work/ours") [ref]=$(head -n1 "$work/ref"))
for who in ours ref; do
  [ -n "${url[$who]}" ] || { echo "gate_ab.sh: the $who gate_server printed no address" >&2; exit 1; }
done

# One wrk run on one connection: "req/s p50" (p50 in microseconds).
run() { # url lua
  local address=${1#http://}
  address=${address%%/*}
  local args=(-t1 -c1 -d"${secs}s" --latency)
  [ -n "$2" ] && args+=(-s "$2")
  QUARN_ORIGIN="http://$address" QUARN_XQUARN="$xquarn" wrk "${args[@]}" "$1" | awk '
    function us(v) {
      if (v ~ /us$/) return v + 0
      if (v ~ /ms$/) return v * 1000
      return v * 1000000
    }
    /Requests\/sec:/ { rps = $2 } /^ +50%/ { p50 = us($2) }
    END { printf "%.0f %.0f\n", rps, p50 }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-12s %-10s %10s %9s\n' "case" "build" "req/s" "p50 us"
for what in get alive; do
  if [ "$what" = get ]; then path=lobby.js lua= label="GET lobby.js"; else path=alive lua=$top/bench/alive.lua label="POST alive"; fi
  : >"$work/ours.$what"; : >"$work/ref.$what"
  for i in $(seq "$rounds"); do
    order=(ours ref)
    [ $((i % 2)) = 0 ] && order=(ref ours)
    for who in "${order[@]}"; do
      read -r rps p50 < <(run "${url[$who]}$path" "$lua")
      echo "$rps" >>"$work/$who.$what"
      printf '%-12s %-10s %10s %9s\n' "$label" "$who" "$rps" "$p50"
    done
  done
  o=$(median <"$work/ours.$what") r=$(median <"$work/ref.$what")
  awk -v l="$label" -v o="$o" -v r="$r" 'BEGIN { printf "%-12s %-10s %10.0f %9s\n%-12s %-10s %10.0f\n%-12s %-10s %10.2f\n", l, "ours med", o, "", "", "ref med", r, "", "ratio", o / r }'
done
