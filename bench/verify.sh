#!/usr/bin/env bash
# verify57 (trailer check and SHA-256 over the content in 32 KiB positional reads) and the
# signing tool's `quarn-sign verify` (a game file, and with -l a launcher file) against
# `openssl dgst -sha256` on the same 1 GiB of content, all with a hot page cache, best of 3 each.
# For each tool run it also counts what one run reads in all (strace: the bytes that every read
# and pread64 returned), against the file's size.
#
#   bench/verify.sh [build folder]     (default: build/bench, preset "bench")
#
# QUARN_SIGN=<program> times another build of the signing tool (an earlier one, say) in place
# of the build folder's own.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build/bench}
bin=$build/bench/verify_bench
tool=${QUARN_SIGN:-$build/tools/sign/quarn-sign}
data=$build/bench-data

if [ ! -x "$bin" ] || [ ! -x "$tool" ]; then
  if [ "$build" = "$top/build/bench" ]; then
    (cd "$top" && cmake --preset bench >/dev/null &&
      cmake --build "$build" --target verify_bench quarn-sign)
  else
    echo "verify.sh: no $bin or $tool; build the targets verify_bench and quarn-sign first" >&2
    exit 1
  fi
fi
command -v openssl >/dev/null || { echo "verify.sh: openssl is not installed" >&2; exit 1; }

out=$("$bin" "$data")
file=$(awk '$1 == "file" { print $2 }' <<<"$out")
launcher=$(awk '$1 == "launcher" { print $2 }' <<<"$out")
pub=$(awk '$1 == "pub" { print $2 }' <<<"$out")
read -r _ bytes ours_s ours_gbs < <(grep '^verify57 ' <<<"$out")
read -r _ _ reads_s reads_gbs < <(grep '^reads ' <<<"$out")
read -r _ _ hash_s hash_gbs < <(grep '^sha256 ' <<<"$out")

now() { date +%s.%N; }
# Best of 3 wall-clock seconds of a command, its output dropped.
best3() {
  local best= t0 t1
  for _ in 1 2 3; do
    t0=$(now)
    "$@" >/dev/null
    t1=$(now)
    best=$(awk -v a="$t0" -v b="$t1" -v best="$best" \
      'BEGIN { d = b - a; if (best == "" || d < best) print d; else print best }')
  done
  echo "$best"
}
gbs() { awk -v n="$bytes" -v s="$1" 'BEGIN { printf "%.3f", n / s / 1e9 }'; }
# What one run of a command reads, as a multiple of the file's size ("-" without strace).
readsOf() {
  command -v strace >/dev/null || { echo "-"; return; }
  local log
  log=$(mktemp)
  strace -f -qq -e trace=read,pread64 -o "$log" "$@" >/dev/null
  awk -v n="$bytes" '/= [0-9]+$/ { s += $NF } END { printf "%.2f", s / n }' "$log"
  rm -f "$log"
}

cat "$file" "$launcher" >/dev/null # warm-up
sign_s=$(best3 "$tool" verify -p "$pub" "$file")
signl_s=$(best3 "$tool" verify -l -p "$pub" "$launcher")
ssl_s=$(best3 openssl dgst -sha256 "$file")
sign_reads=$(readsOf "$tool" verify -p "$pub" "$file")
signl_reads=$(readsOf "$tool" verify -l -p "$pub" "$launcher")
ssl_reads=$(readsOf openssl dgst -sha256 "$file")
sign_gbs=$(gbs "$sign_s")
signl_gbs=$(gbs "$signl_s")
ssl_gbs=$(gbs "$ssl_s")
ratio() { awk -v a="$1" -v b="$ssl_gbs" 'BEGIN { printf "%.2f", a / b }'; }

printf '%-30s %14s %10s %14s\n' "over $bytes bytes" "best of 3" "GB/s" "read × file"
printf '%-30s %12.3f s %10s\n' "verify57" "$ours_s" "$ours_gbs"
printf '%-30s %12.3f s %10s %14s\n' "quarn-sign verify" "$sign_s" "$sign_gbs" "$sign_reads"
printf '%-30s %12.3f s %10s %14s\n' "quarn-sign verify -l" "$signl_s" "$signl_gbs" "$signl_reads"
printf '%-30s %12.3f s %10s %14s\n' "openssl dgst -sha256" "$ssl_s" "$ssl_gbs" "$ssl_reads"
printf '%-30s %12.3f s %10s\n' "  of verify57: reads alone" "$reads_s" "$reads_gbs"
printf '%-30s %12.3f s %10s\n' "  of verify57: SHA-256 alone" "$hash_s" "$hash_gbs"
printf 'ratio verify57/openssl: %s\n' "$(ratio "$ours_gbs")"
printf 'ratio quarn-sign verify/openssl: %s\n' "$(ratio "$sign_gbs")"
printf 'ratio quarn-sign verify -l/openssl: %s\n' "$(ratio "$signl_gbs")"
