#!/usr/bin/env bash
# verify57 (trailer check and SHA-256 over the content in 32 KiB positional reads) against
# `openssl dgst -sha256` on the same 1 GiB file, both with a hot page cache, best of 3 each.
#
#   bench/verify.sh [build folder]     (default: build/bench, preset "bench")
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build/bench}
bin=$build/bench/verify_bench
data=$build/bench-data

if [ ! -x "$bin" ]; then
  if [ "$build" = "$top/build/bench" ]; then
    (cd "$top" && cmake --preset bench >/dev/null && cmake --build "$build" --target verify_bench)
  else
    echo "verify.sh: no $bin; build the target verify_bench first" >&2
    exit 1
  fi
fi
command -v openssl >/dev/null || { echo "verify.sh: openssl is not installed" >&2; exit 1; }

out=$("$bin" "$data")
file=$(awk '$1 == "file" { print $2 }' <<<"$out")
read -r _ bytes ours_s ours_gbs < <(grep '^verify57 ' <<<"$out")
read -r _ _ reads_s reads_gbs < <(grep '^reads ' <<<"$out")
read -r _ _ hash_s hash_gbs < <(grep '^sha256 ' <<<"$out")

now() { date +%s.%N; }
cat "$file" >/dev/null # warm-up
best=
for _ in 1 2 3; do
  t0=$(now)
  openssl dgst -sha256 "$file" >/dev/null
  t1=$(now)
  best=$(awk -v a="$t0" -v b="$t1" -v best="$best" \
    'BEGIN { d = b - a; if (best == "" || d < best) print d; else print best }')
done
ssl_gbs=$(awk -v n="$bytes" -v s="$best" 'BEGIN { printf "%.3f", n / s / 1e9 }')
ratio=$(awk -v a="$ours_gbs" -v b="$ssl_gbs" 'BEGIN { printf "%.2f", a / b }')

printf '%-28s %14s %10s %8s\n' "over $bytes bytes" "best of 3" "GB/s" ""
printf '%-28s %12.3f s %10s\n' "verify57" "$ours_s" "$ours_gbs"
printf '%-28s %12.3f s %10s\n' "openssl dgst -sha256" "$best" "$ssl_gbs"
printf '%-28s %12.3f s %10s\n' "  of verify57: reads alone" "$reads_s" "$reads_gbs"
printf '%-28s %12.3f s %10s\n' "  of verify57: SHA-256 alone" "$hash_s" "$hash_gbs"
printf 'ratio verify57/openssl: %s\n' "$ratio"
