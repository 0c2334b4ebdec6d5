#!/usr/bin/env bash
# How soon the launcher answers the page's keep-alive (POST "alive" on one kept-alive connection)
# while other local programs load it, one kind of load at a time, the loads of
# tests/program/launcher_page_posix_test.cpp made by the same program (pageload,
# tests/program/pageload_posix.cpp):
#   none        no load, the figures to read the others against;
#   slow-heads  1000 connections that trickle request heads one byte every 2 s;
#   churn       10,000 connections without the token, opened and closed by 8 threads;
#   unread      64 connections with the token that hold unread pipelined answers.
# p50, p99 and max of the page's answers, for the launcher of this build and, when a reference
# build is given (a build of the commit before a change, say), for its launcher too, the two
# taking turns under each load. Each launcher is started anew for each load, with a descriptor
# limit of 1024. The ratio is this build's p99 over the reference's under the same load, and
# without a reference over its own with no load.
#
#   bench/page.sh [build folder] [reference build folder]
#       defaults: build/bench (preset "bench"), no reference
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build/bench}
ours=$build/launcher/quarn-pellmar
pageload=$build/tests/pageload
ref=${2:+$2/launcher/quarn-pellmar}

if [ ! -x "$ours" ] || [ ! -x "$pageload" ]; then
  if [ "$build" = "$top/build/bench" ]; then
    (cd "$top" && cmake --preset bench >/dev/null &&
       cmake --build "$build" --target quarn-launcher pageload)
  else
    echo "page.sh: no $ours or $pageload; build the targets quarn-launcher and pageload first" >&2
    exit 1
  fi
fi
[ -z "$ref" ] || [ -x "$ref" ] || { echo "page.sh: no reference launcher $ref; build it first" >&2; exit 1; }

work=$(mktemp -d)
launcher_pid=
cleanup() {
  [ -n "$launcher_pid" ] && kill "$launcher_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A stand-in browser that starts and ends: the launcher goes on as with a browser window.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/google-chrome"
chmod +x "$work/bin/google-chrome"

# One launcher in a fresh home under one load; prints "p50 p99 max answered failed threads" (ms)
# or, when it printed no address or pageload no figures, "-".
measure() { # launcher load
  local home=$work/home address out i
  rm -rf "$home" && mkdir -p "$home"
  (ulimit -n 1024 && exec env -i PATH="$work/bin" HOME="$home" XDG_CACHE_HOME="$home/cache" "$1") \
    >"$work/out" 2>&1 &
  launcher_pid=$!
  for ((i = 0; i < 100; i++)); do grep -q '^Lobby: ' "$work/out" && break; sleep 0.1; done
  address=$(sed -n 's/^Lobby: //p' "$work/out")
  if [ -z "$address" ]; then
    echo -
  else
    out=$("$pageload" "$2" "$address" "$launcher_pid" || true)
    out=$(sed -nE 's/.* ([0-9]+) answered, ([0-9]+) not; p50 ([0-9.]+) ms, p99 ([0-9.]+) ms, max ([0-9.]+) ms; at most ([0-9]+) threads.*/\3 \4 \5 \1 \2 \6/p' <<<"$out")
    echo "${out:--}"
  fi
  kill "$launcher_pid" 2>/dev/null || true
  wait "$launcher_pid" 2>/dev/null || true
  launcher_pid=
}

names=(this)
launchers=("$ours")
if [ -n "$ref" ]; then names+=(reference); launchers+=("$ref"); fi

printf '%-11s %-10s %9s %9s %9s %9s %7s %8s %7s\n' load build "p50 ms" "p99 ms" "max ms" \
  answered failed threads ratio
base=
for load in none slow-heads churn unread; do
  declare -A p99=()
  for i in "${!names[@]}"; do
    read -r p50 p99v max answered failed threads < <(measure "${launchers[$i]}" "$load")
    if [ "$p50" = - ]; then
      echo "page.sh: no figures from ${launchers[$i]} under $load" >&2
      exit 1
    fi
    p99[$i]=$p99v
    [ "$load" = none ] && [ "$i" = 0 ] && base=$p99v
    ratio=-
    if [ "$i" -gt 0 ]; then
      ratio=$(awk -v a="${p99[0]}" -v b="$p99v" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    elif [ -z "$ref" ] && [ "$load" != none ]; then
      ratio=$(awk -v a="$p99v" -v b="$base" 'BEGIN { if (b > 0) printf "%.1f", a / b; else print "-" }')
    fi
    printf '%-11s %-10s %9s %9s %9s %9s %7s %8s %7s\n' "$load" "${names[$i]}" "$p50" "$p99v" \
      "$max" "$answered" "$failed" "$threads" "$ratio"
  done
done
if [ -n "$ref" ]; then
  echo "ratio: this build's p99 over the reference's under the same load"
else
  echo "ratio: p99 under the load over p99 with none"
fi
