#!/usr/bin/env bash
# What a hostile archive costs the import, beside an ordinary import of a package of the same
# size (one stored game file, copied, flushed, hashed and renamed into the store):
#
#   records: one game entry and empty entries up to 10^3 ... 10^7 records, the end record
#            declaring their number (16 bits of it, as InfoZIP writes larger counts), or
#            declaring 1,000 whatever the directory holds
#   end records: 1,000 records and 1 ... 2,979 end records (as many as the comment can hold)
#   the biggest directory let through: 1,024 records whose names, extra fields and comments are
#            65,535 bytes each (a 256 MiB archive), the first of them an ordinary game entry
#   a deflate bomb: a game entry that declares 100,000 bytes and inflates to 1 GiB
#
# Each import runs in a process of its own, QUARN_BENCH_RUNS times (default 3), with the
# package in the page cache; the best time is printed, with the largest peak resident memory,
# the positional reads and bytes that choosing the entry took, and the bytes the whole import
# read. Archives are made once under <build>/bench-data/archive.
#
#   bench/archive.sh [build folder]     (default: build/bench, preset "bench")
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build/bench}
bin=$build/bench/archive_bench
data=$build/bench-data/archive

if [ ! -x "$bin" ]; then
  if [ "$build" = "$top/build/bench" ]; then
    (cd "$top" && cmake --preset bench >/dev/null && cmake --build "$build" --target archive_bench)
  else
    echo "archive.sh: no $bin; build the target archive_bench first" >&2
    exit 1
  fi
fi

mkdir -p "$data"
work=$(mktemp -d "$data/run.XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=${QUARN_BENCH_RUNS:-3}

# Runs the import of a package $runs times; prints "<code> <best s> <peak RSS KiB> <reads>
# <bytes read> <bytes the import read>".
measure() { # package
  local best="" rss=0 code reads bytes staged s r
  for _ in $(seq "$runs"); do
    rm -rf "$work/store" && mkdir -p "$work/store"
    read -r code s r reads bytes staged <<<"$("$bin" import "$1" "$work/store/Versionen")"
    if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
    [ "$r" -gt "$rss" ] && rss=$r
  done
  echo "$code $best $rss $reads $bytes $staged"
}

# An ordinary package of the given size, made once; prints its path.
ordinary() { # bytes
  local p="$data/ordinary-$1.zip"
  [ -f "$p" ] || "$bin" ordinary "$p" "$1" >&2
  echo "$p"
}

row() { # label, package
  local size code secs rss reads bytes staged ocode osecs
  size=$(stat -c %s "$2")
  cat "$2" >/dev/null
  read -r code secs rss reads bytes staged <<<"$(measure "$2")"
  local o
  o=$(ordinary "$size")
  cat "$o" >/dev/null
  read -r ocode osecs _ <<<"$(measure "$o")"
  printf '| %-34s | %11d | %-8s | %9.4f | %8d | %7d | %10d | %11d | %9.4f (%s) | %8.4f |\n' \
    "$1" "$size" "$code" "$secs" "$rss" "$reads" "$bytes" "$staged" "$osecs" "$ocode" \
    "$(awk -v a="$secs" -v b="$osecs" 'BEGIN { print a / b }')"
}

header() {
  printf '| %-34s | %11s | %-8s | %9s | %8s | %7s | %10s | %11s | %20s | %8s |\n' "$1" "bytes" \
    "code" "import s" "RSS KiB" "reads" "bytes read" "import read" "ordinary import s" "ratio"
  printf '|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n' "------------------------------------" \
    "-------------" "----------" "-----------" "----------" "---------" "------------" \
    "-------------" "----------------------" "----------"
}

echo "Hostile archives, $runs runs each (best time, largest peak RSS):"
echo
header "records (declared as held)"
for n in 1000 10000 100000 1000000 10000000; do
  p="$data/records-$n.zip"
  [ -f "$p" ] || "$bin" records "$p" "$n" "$n" 1
  row "$n records, declared $((n % 65536))" "$p"
done
echo
header "records (declared 1,000)"
for n in 1000 10000 100000 1000000 10000000; do
  p="$data/records-$n-as-1000.zip"
  [ -f "$p" ] || "$bin" records "$p" "$n" 1000 1
  row "$n records, declared 1000" "$p"
done
echo
header "end records (1,000 records)"
for k in 1 2 3 10 100 1000 2979; do
  p="$data/ends-$k.zip"
  [ -f "$p" ] || "$bin" records "$p" 1000 1000 "$k"
  row "$k end records" "$p"
done
echo
header "the biggest directory let through"
p="$data/biggest.zip"
[ -f "$p" ] || "$bin" biggest "$p"
row "1,024 records of 3 x 65,535 bytes" "$p"
echo
header "a deflate bomb"
p="$data/bomb.zip"
[ -f "$p" ] || "$bin" bomb "$p"
row "declares 100,000 bytes, inflates 1 GiB" "$p"
