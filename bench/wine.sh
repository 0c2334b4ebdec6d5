#!/usr/bin/env bash
# The Windows build under Wine beside the Linux build, in one run, on the same files with a hot
# page cache:
#
#   verify57 over a signed 1 GiB file, and the SHA-256 speed of the same build in memory (the
#     "sha256" figure of verify_bench: one cached 32 KiB buffer hashed over and over, no reads);
#   the import of a signed 1 GiB executable (copy into the store, fsync, SHA-256 of the copy,
#     rename) beside `cp`, `sync` and `openssl dgst -sha256` of the copy.
#
# The files are the ones bench/verify.sh and bench/import.sh make (<Linux build>/bench-data).
# The import runs QUARN_BENCH_RUNS times (default 3) for each build and for the reference,
# taking turns; best and median are printed.
#
#   bench/wine.sh [Linux build folder] [Windows build folder]
#       defaults: build/bench (preset "bench") and build/windows-bench (preset "windows-bench",
#       which takes the development key of build/linux like the "windows" preset)
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lin=${1:-$top/build/bench}
win=${2:-$top/build/windows-bench}
data=$lin/bench-data

# Builds the two benchmark programs in a build folder of the given preset when they are missing.
need() { # build folder, preset, suffix of the executables
  local b=$1 preset=$2 ext=$3 t
  for t in verify_bench import_bench; do
    [ -x "$b/bench/$t$ext" ] && continue
    if [ "$b" = "$top/build/$preset" ]; then
      (cd "$top" && cmake --preset "$preset" >/dev/null &&
        cmake --build "$b" --target verify_bench import_bench >/dev/null)
    else
      echo "wine.sh: no $b/bench/$t$ext; build the targets verify_bench and import_bench first" >&2
      exit 1
    fi
  done
}
need "$lin" bench ""
need "$win" windows-bench .exe
for tool in wine winepath openssl; do
  command -v "$tool" >/dev/null || { echo "wine.sh: $tool is not installed" >&2; exit 1; }
done

export WINEPREFIX=${WINEPREFIX:-$top/.dev/wineprefix} WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/system.reg" ] || { echo "wine.sh: no Wine prefix at $WINEPREFIX" >&2; exit 1; }
winPath() { winepath -w "$1" 2>/dev/null; }

mkdir -p "$data"
work=$(mktemp -d "$data/wine.XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=${QUARN_BENCH_RUNS:-3}

# verify57 and SHA-256 in memory: "<verify GB/s> <sha256 GB/s>" of one build.
verifyOf() { # command...
  local out
  out=$("$@")
  awk '$1 == "verify57" { v = $4 } $1 == "sha256" { h = $4 } END { print v, h }' <<<"$out"
}
read -r linVerify linHash < <(verifyOf "$lin/bench/verify_bench" "$data")
read -r winVerify winHash < <(verifyOf wine "$win/bench/verify_bench.exe" "$(winPath "$data")")

exe=$data/game-1024m.exe
if [ ! -f "$exe" ]; then
  echo "wine.sh: making $exe" >&2
  "$lin/bench/import_bench" make "$exe" 1024
fi
cat "$exe" >/dev/null # into the page cache

now() { date +%s.%N; }
# One import into a fresh store; prints its seconds.
ours() { # command...
  rm -rf "$work/store" && mkdir -p "$work/store"
  sync
  local out
  out=$("$@")
  awk '$1 == "import" { print $3 }' <<<"$out"
}
ref() {
  rm -f "$work/copy.exe"
  sync
  local t0 t1
  t0=$(now)
  cp "$exe" "$work/copy.exe"
  sync
  openssl dgst -sha256 "$work/copy.exe" >/dev/null
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }'
}
linImport=() winImport=() refImport=()
for _ in $(seq "$runs"); do
  linImport+=("$(ours "$lin/bench/import_bench" import "$exe" "$work/store/Versionen")")
  winImport+=("$(ours wine "$win/bench/import_bench.exe" import "$(winPath "$exe")" \
    "$(winPath "$work/store")\\Versionen")")
  refImport+=("$(ref)")
done

# "<best> <median>" of the numbers given.
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s", v[1], v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
read -r lb lm <<<"$(stats "${linImport[@]}")"
read -r wb wm <<<"$(stats "${winImport[@]}")"
read -r rb rm <<<"$(stats "${refImport[@]}")"

printf '%-44s %16s %16s\n' "1 GiB files, hot page cache" "Linux build" "Windows / Wine"
printf '%-44s %11s GB/s %11s GB/s\n' "verify57 (best of 3)" "$linVerify" "$winVerify"
printf '%-44s %11s GB/s %11s GB/s\n' "SHA-256 in memory, same build (best of 3)" "$linHash" "$winHash"
printf '%-44s %16s %16s\n' "  ratio verify57 / in memory" "$(ratio "$linVerify" "$linHash")" \
  "$(ratio "$winVerify" "$winHash")"
printf '%-44s %14.3f s %14.3f s\n' "import of the executable, best of $runs" "$lb" "$wb"
printf '%-44s %14.3f s %14.3f s\n' "import of the executable, median" "$lm" "$wm"
printf '%-44s %14.3f s %16s\n' "cp + sync + openssl dgst -sha256, best" "$rb" "(the same)"
printf '%-44s %14.3f s %16s\n' "cp + sync + openssl dgst -sha256, median" "$rm" "(the same)"
printf '%-44s %16s %16s\n' "  ratio import / reference (best)" "$(ratio "$lb" "$rb")" \
  "$(ratio "$wb" "$rb")"
printf '%-44s %16s %16s\n' "  ratio import / reference (median)" "$(ratio "$lm" "$rm")" \
  "$(ratio "$wm" "$rm")"
