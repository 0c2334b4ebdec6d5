#!/usr/bin/env bash
# The import of a signed game executable and of a ZIP that holds it deflated, each beside a
# reference run that does the same work with standard tools, in the same run of this script:
#
#   executable: import (copy into the store, fsync, SHA-256 of the copy, rename)
#               against `cp`, `sync`, `openssl dgst -sha256` of the copy
#   ZIP:        import (inflate into the store, fsync, SHA-256 of the copy, rename)
#               against `unzip -p` into a file, `openssl dgst -sha256` of it (and with `sync`)
#
# Packages of 256 MiB and 1 GiB, made once under <build>/bench-data; each is run 5 times
# (QUARN_BENCH_RUNS), runs of ours and of the reference taking turns, with the package in the
# page cache; best and median are printed. The import's peak resident memory is reported for
# each size, to show that it does not grow with the package.
#
#   bench/import.sh [build folder]     (default: build/bench, preset "bench")
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build/bench}
bin=$build/bench/import_bench
data=$build/bench-data

if [ ! -x "$bin" ]; then
  if [ "$build" = "$top/build/bench" ]; then
    (cd "$top" && cmake --preset bench >/dev/null && cmake --build "$build" --target import_bench)
  else
    echo "import.sh: no $bin; build the target import_bench first" >&2
    exit 1
  fi
fi
for tool in openssl zip unzip; do
  command -v "$tool" >/dev/null || { echo "import.sh: $tool is not installed" >&2; exit 1; }
done

mkdir -p "$data"
work=$(mktemp -d "$data/run.XXXXXX")
trap 'rm -rf "$work"' EXIT

runs=${QUARN_BENCH_RUNS:-5}

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4f", b - a }'; }

# The packages: a signed executable, and a ZIP holding it as Quarn-Pellmar.exe, deflated.
packages() { # MiB
  local mib=$1 exe="$data/game-$1m.exe" zip="$data/game-$1m.zip"
  if [ ! -f "$exe" ]; then
    echo "import.sh: making $exe" >&2
    "$bin" make "$exe" "$mib"
  fi
  if [ ! -f "$zip" ] || [ "$zip" -ot "$exe" ]; then
    echo "import.sh: making $zip" >&2
    local dir="$data/zip-$mib"
    rm -rf "$dir" "$zip" && mkdir -p "$dir"
    ln "$exe" "$dir/Quarn-Pellmar.exe"
    (cd "$dir" && zip -q -6 "$zip" Quarn-Pellmar.exe)
    rm -rf "$dir"
  fi
}

# One import into a fresh store; prints "<seconds> <peak RSS KiB>".
ours() { # package
  rm -rf "$work/store" && mkdir -p "$work/store"
  sync
  local out
  out=$("$bin" import "$1" "$work/store/Versionen")
  read -r _ _ secs rss <<<"$out"
  echo "$secs $rss"
}

refExe() { # package
  rm -f "$work/copy.exe"
  sync
  local t0 t1
  t0=$(now)
  cp "$1" "$work/copy.exe"
  sync
  openssl dgst -sha256 "$work/copy.exe" >/dev/null
  t1=$(now)
  elapsed "$t0" "$t1"
}

refZip() { # package, "sync" or ""
  rm -f "$work/copy.exe"
  sync
  local t0 t1
  t0=$(now)
  unzip -p "$1" Quarn-Pellmar.exe >"$work/copy.exe"
  [ -n "$2" ] && sync
  openssl dgst -sha256 "$work/copy.exe" >/dev/null
  t1=$(now)
  elapsed "$t0" "$t1"
}

# "<best> <median>" of the numbers given.
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s", v[1], v[int((NR + 1) / 2)] }'; }

report() { # label, our times, reference label, reference times
  local ob om rb rm
  read -r ob om <<<"$(stats $2)"
  read -r rb rm <<<"$(stats $4)"
  printf '  %-34s %8.3f s %8.3f s\n' "$1" "$ob" "$om"
  printf '  %-34s %8.3f s %8.3f s   ratio %.2f (best), %.2f (median)\n' "$3" "$rb" "$rm" \
    "$(awk -v a="$ob" -v b="$rb" 'BEGIN { print a / b }')" \
    "$(awk -v a="$om" -v b="$rm" 'BEGIN { print a / b }')"
}

for mib in 256 1024; do
  packages "$mib"
  exe="$data/game-${mib}m.exe"
  zip="$data/game-${mib}m.zip"
  cat "$exe" "$zip" >/dev/null # into the page cache
  ourExe=() refExe=() ourZip=() refZip=() refZipSync=() rssExe=0 rssZip=0
  for _ in $(seq "$runs"); do
    read -r s r < <(ours "$exe")
    ourExe+=("$s")
    [ "$r" -gt "$rssExe" ] && rssExe=$r
    refExe+=("$(refExe "$exe")")
    read -r s r < <(ours "$zip")
    ourZip+=("$s")
    [ "$r" -gt "$rssZip" ] && rssZip=$r
    refZip+=("$(refZip "$zip" "")")
    refZipSync+=("$(refZip "$zip" sync)")
  done
  printf '%d MiB game file (%s bytes; ZIP %s bytes), %d runs, each %s:\n' "$mib" \
    "$(stat -c %s "$exe")" "$(stat -c %s "$zip")" "$runs" "best, median"
  report "import of the executable" "${ourExe[*]}" "cp + sync + openssl dgst -sha256" "${refExe[*]}"
  report "import of the ZIP (deflated)" "${ourZip[*]}" "unzip -p + openssl dgst -sha256" "${refZip[*]}"
  report "import of the ZIP (deflated)" "${ourZip[*]}" "unzip -p + sync + openssl dgst" "${refZipSync[*]}"
  printf '  peak RSS of the import: executable %d KiB, ZIP %d KiB\n' "$rssExe" "$rssZip"
done
