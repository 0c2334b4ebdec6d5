#!/usr/bin/env bash
# verify57 (trailer check, then SHA-256 over the content while a reader thread reads the next
# 32 KiB blocks) and the signing tool's `quarn-sign verify` (a game file, and with -l a launcher
# file) against `openssl dgst -sha256` on the same 1 GiB of content, all with a hot page cache,
# best of 3 each. For each tool run it also counts what one run reads in all (strace: the bytes
# that every read and pread64 returned), against the file's size.
#
# Then verify57 against its limit, reading and hashing side by side:
#   hot:  SHA-256 alone (in memory, one cached 32 KiB buffer hashed over and over);
#   cold: max(the reads alone, SHA-256 alone), each pass with the page cache emptied first
#         (as root, where /proc/sys/vm/drop_caches can be written; skipped otherwise);
#   the same two rows for the Windows build under Wine, when a Windows benchmark build and wine
#   are there.
# The cold passes take turns, QUARN_BENCH_RUNS times (default 3); best and median are printed.
#
# Last, where the time beyond SHA-256 alone goes, hot, each build (verify_bench ... where): each
# way against SHA-256 alone. What it showed on an AMD EPYC (family 26, 1 MiB L2 per core) under
# KVM, on two cores of their own while others built on the rest (load average 8 to 13), six
# runs: hashing the blocks that the reader's core wrote costs no more than hashing a buffer warm
# in the hasher's own cache ("ownBuffer" as fast as verify57), and handing over blocks that were
# never read costs as much as the whole pass ("noReads"). The cost is the wake-ups: the reader is
# woken once every (ring - 2) blocks, and a futex wake of a thread resting on another core costs
# the waker about 9 us there (median of a two-thread loop of wake-ups; a halted vCPU is woken by
# an inter-processor interrupt that the hypervisor carries), against about 2.5 us on the machine
# the ring was first sized on. The guest has no performance counters (perf stat shows only
# software events), but those count it: one verify57 made about 4,160 context switches with a
# ring of 8 and 820 to 1,250 with 32, and took 820 ms of CPU time on both threads against 720 to
# 760 ms. So the overhead falls with the ring, best of six against SHA-256 alone, Linux / Wine:
# 4 blocks 1.23 / 1.21, 8 blocks 1.12 / 1.10, 16 blocks 1.08 / 1.05, 32 blocks 1.05 / 1.04
# (medians of the per-run ratios 1.09 / 1.12 for 8, 1.02 / 1.06 for 32). verify57's ring is 32
# blocks (1 MiB) since; the signing tool's three blocks of 1 MiB wake its reader once a MiB and
# pay under 2 %.
#
# Figures on a shared machine move by several per cent from run to run (SHA-256 alone from 0.53
# to 0.59 s in one series): compare rows of one run, and runs taken in turns.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build/bench}
winBuild=${2:-$top/build/windows-bench}
runs=${QUARN_BENCH_RUNS:-3}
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

# ---- against the limit: reading and hashing side by side ------------------------------------
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s", v[1], v[int((NR + 1) / 2)] }'; }
ratioOf() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
maxOf() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }
canDrop() { [ -w /proc/sys/vm/drop_caches ] && sync && echo 3 >/proc/sys/vm/drop_caches 2>/dev/null; }
# Seconds of one pass of verify_bench, with the page cache emptied first.
cold() { # what, command...
  local what=$1
  shift
  sync
  echo 3 >/proc/sys/vm/drop_caches
  "$@" once "$what" | awk -v w="$what" '$1 == w { print $3 }'
}

# One build's rows: hot against SHA-256 alone, and cold against max(reads, SHA-256), both alone.
limitRows() { # name, verify57 seconds (hot, best of 3), SHA-256 seconds, verify_bench command...
  local name=$1 hot=$2 hash=$3
  shift 3
  printf '%-48s %10.3f s %10.3f s %10s\n' "$name, hot: verify57 / SHA-256" "$hot" "$hash" \
    "$(ratioOf "$hot" "$hash")"
  if ! canDrop; then
    printf '%-48s %s\n' "$name, cold" "(skipped: the page cache can be emptied only as root)"
    return
  fi
  local v=() r=() i
  for ((i = 0; i < runs; i++)); do
    v+=("$(cold verify57 "$@")")
    r+=("$(cold reads "$@")")
  done
  local vb vm rb rm
  read -r vb vm <<<"$(stats "${v[@]}")"
  read -r rb rm <<<"$(stats "${r[@]}")"
  printf '%-48s %10.3f s %10.3f s %10s   (reads alone %.3f s, SHA-256 %.3f s)\n' \
    "$name, cold, best of $runs" "$vb" "$(maxOf "$rb" "$hash")" \
    "$(ratioOf "$vb" "$(maxOf "$rb" "$hash")")" "$rb" "$hash"
  printf '%-48s %10.3f s %10.3f s %10s   (reads alone %.3f s)\n' "$name, cold, median" "$vm" \
    "$(maxOf "$rm" "$hash")" "$(ratioOf "$vm" "$(maxOf "$rm" "$hash")")" "$rm"
  cat "$file" >/dev/null # hot again for what follows
}

echo
printf '%-48s %12s %12s %10s\n' "verify57 against its limit" "verify57" "limit" "ratio"
limitRows "Linux build" "$ours_s" "$hash_s" "$bin" "$data"
winBin=$winBuild/bench/verify_bench.exe
if [ -f "$winBin" ] && command -v wine >/dev/null && command -v winepath >/dev/null; then
  export WINEPREFIX=${WINEPREFIX:-$top/.dev/wineprefix} WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
  winData=$(winepath -w "$data" 2>/dev/null)
  winOut=$(wine "$winBin" "$winData")
  read -r _ _ winVerify_s _ < <(grep '^verify57 ' <<<"$winOut")
  read -r _ _ winHash_s _ < <(grep '^sha256 ' <<<"$winOut")
  limitRows "Windows build under Wine" "$winVerify_s" "$winHash_s" wine "$winBin" "$winData"
else
  printf '%-34s %s\n' "Windows build under Wine" "(skipped: no $winBin, or no wine)"
fi

# ---- where the time beyond SHA-256 alone goes, hot ------------------------------------------
whereRows() { # name, verify_bench command...
  local name=$1 out alone
  shift
  out=$("$@" where)
  alone=$(awk '$1 == "where" && $2 == "alone" { print $3 }' <<<"$out")
  awk -v a="$alone" -v n="$name" '$1 == "where" {
    printf "%-48s %10.3f s %10.3f\n", n ": " $2, $3, $3 / a }' <<<"$out"
}

echo
printf '%-48s %12s %10s\n' "where the time goes, hot (best of 3)" "seconds" "× alone"
cat "$file" >/dev/null
whereRows "Linux build" "$bin" "$data"
if [ -n "${winOut:-}" ]; then
  whereRows "Windows build under Wine" wine "$winBin" "$winData"
fi
