#!/usr/bin/env bash
# "check" timed from outside: the launcher runs with a signed 1 GiB game beside it and an empty
# store, and curl posts "check" over loopback, as the page does on every load; the answer comes
# once the launcher has checked the game in full. Timed with a hot page cache and, as root, with
# the page cache emptied before each check; against the limit of reading and hashing side by
# side: SHA-256 alone in memory (verify_bench's "sha256" of the same build), and cold
# max(the reads alone, SHA-256 alone) (verify_bench once reads, after emptying the cache).
#
# The Linux launcher and, when wine and a Windows benchmark build are there, the Windows launcher
# under Wine; each beside the same launcher of a reference build when one is given (a build of
# the commit before a change, say), taking turns. QUARN_BENCH_RUNS checks each (default 3); best
# and median are printed.
#
#   bench/check.sh [build] [Windows build] [reference build] [reference Windows build]
#       defaults: build/bench and build/windows-bench (presets "bench", "windows-bench"), no
#       reference
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lin=${1:-$top/build/bench}
win=${2:-$top/build/windows-bench}
linRef=${3:-}
winRef=${4:-}
runs=${QUARN_BENCH_RUNS:-3}
absolute() { [ -z "$1" ] || (cd "$1" && pwd); }
lin=$(absolute "$lin") win=$(absolute "$win") linRef=$(absolute "$linRef") winRef=$(absolute "$winRef")
data=$lin/bench-data
source "$top/tests/windows/wine_common.sh" # winpath, launcher_batch, wine_overrides

for t in curl openssl; do
  command -v "$t" >/dev/null || { echo "check.sh: $t is not installed" >&2; exit 1; }
done
[ -x "$lin/bench/verify_bench" ] && [ -x "$lin/launcher/quarn-pellmar" ] || {
  echo "check.sh: build the launcher, quarn-sign and verify_bench in $lin first" >&2
  exit 1
}
xquarn=$(sed -n 's/^QUARN_XQUARN:STRING=//p' "$lin/CMakeCache.txt")
content=$data/verify-1g.exe
[ -f "$content" ] || "$lin/bench/verify_bench" "$data" >/dev/null

work=$(mktemp -d "$data/check.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "${WINEPREFIX:-}" ] && stop_started
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The key a build signs its own games with: the Linux build's development key, which a Windows
# build names as its signing key.
keyOf() { # build folder
  local k
  k=$(sed -n 's/^QUARN_SIGN_KEY:FILEPATH=//p' "$1/CMakeCache.txt")
  echo "${k:-$1/devkey/dev.key}"
}
signTool() { # build folder
  local t
  t=$(sed -n 's/^QUARN_SIGN_TOOL:FILEPATH=//p' "$1/CMakeCache.txt")
  echo "${t:-$1/tools/sign/quarn-sign}"
}

# A launcher's folder: the launcher, and beside it a game of 1 GiB of content signed with the
# build's key.
place() { # name, build folder, launcher file name
  local dir=$work/$1
  mkdir -p "$dir/home/cache" "$dir/bin"
  cp "$2/launcher/$3" "$dir/$3"
  "$(signTool "$2")" sign -s "$(keyOf "$2")" -v 5.8.1 -o "$dir/Quarn-Pellmar.exe" "$content" \
    >/dev/null
}

# Starts the Linux launcher with a stand-in browser that ends at once; sets address.
startLinux() { # name
  local dir=$work/$1 i
  printf '#!/bin/sh\nexit 0\n' >"$dir/bin/google-chrome"
  chmod +x "$dir/bin/google-chrome"
  env -i PATH="$dir/bin" HOME="$dir/home" XDG_CACHE_HOME="$dir/home/cache" \
    "$dir/quarn-pellmar" >"$dir/out" 2>&1 &
  pids+=($!)
  for ((i = 0; i < 100; i++)); do grep -q '^Lobby: ' "$dir/out" && break; sleep 0.1; done
  address=$(sed -n 's/^Lobby: //p' "$dir/out")
}

# Starts the Windows launcher under Wine; sets address. With no browser under Program Files it
# hands the address to the default browser, which Wine asks xdg-open for: a stand-in records it.
startWine() { # name
  local dir=$work/$1 i
  printf '#!/bin/sh\nprintf "%%s\\n" "$@" >> "%s/xdg-open.log"\n' "$dir" >"$dir/bin/xdg-open"
  chmod +x "$dir/bin/xdg-open"
  launcher_batch "$dir/run.bat" "$(winpath "$dir/home")" "$dir/Quarn-Lobby.exe"
  (cd "$dir" && PATH="$dir/bin:$PATH" wine cmd /c "$(winpath "$dir/run.bat")" >/dev/null 2>&1) &
  pids+=($!)
  for ((i = 0; i < 600; i++)); do [ -s "$dir/xdg-open.log" ] && break; sleep 0.1; done
  address=$(grep -o 'http://127\.0\.0\.1:[0-9]*/[0-9a-f]*/' "$dir/xdg-open.log" | head -n1)
}

# Seconds of one "check", and its answer must say the game is there.
checkOnce() { # address
  local host=${1#http://} out
  host=${host%%/*}
  out=$(curl -s --max-time 60 -w '\n%{time_total}' -X POST -H "Origin: http://$host" \
    -H "X-Quarn: $xquarn" "${1}check")
  [ "$(head -n1 <<<"$out")" = '{"version":"5.8.1","code":"ready"}' ] || {
    echo "check.sh: check at $1 answered: $(head -n1 <<<"$out") (curl: $(tail -n1 <<<"$out") s)" >&2
    exit 1
  }
  tail -n1 <<<"$out"
}
dropCache() { sync && echo 3 >/proc/sys/vm/drop_caches; }
canDrop() { [ -w /proc/sys/vm/drop_caches ] && dropCache 2>/dev/null; }
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { printf "%s %s", v[1], v[int((NR + 1) / 2)] }'; }
ratioOf() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
maxOf() { awk -v a="$1" -v b="$2" 'BEGIN { print (a > b ? a : b) }'; }

names=() addresses=() limitsOf=()
# The limits of one build: "<SHA-256 alone> <reads alone, cold (best)>" (reads "-" unless root).
limits() { # verify_bench command...
  local hash reads="-" r=() i
  hash=$("$@" | awk '$1 == "sha256" { print $3 }')
  if canDrop; then
    for ((i = 0; i < runs; i++)); do
      dropCache
      r+=("$("$@" once reads | awk '$1 == "reads" { print $3 }')")
    done
    reads=$(stats "${r[@]}" | cut -d' ' -f1)
  fi
  echo "$hash $reads"
}

# The launchers are placed and their limits measured first; they are started only then, since
# a launcher ends when nothing has asked it anything for two minutes.
kinds=()
add() { # name, kind (linux|wine), build folder
  local name=$1 kind=$2 b=$3
  if [ "$kind" = linux ]; then
    place "$name" "$b" quarn-pellmar
    limitsOf+=("$(limits "$b/bench/verify_bench" "$data")")
  else
    place "$name" "$b" Quarn-Lobby.exe
    limitsOf+=("$(limits wine "$b/bench/verify_bench.exe" "$(winpath "$data")")")
  fi
  names+=("$name")
  kinds+=("$kind")
}

add "Linux" linux "$lin"
[ -n "$linRef" ] && add "Linux, reference" linux "$linRef"
if [ -x "$win/launcher/Quarn-Lobby.exe" ] && command -v wine >/dev/null; then
  export WINEPREFIX=${WINEPREFIX:-$top/.dev/wineprefix} WINEDEBUG=-all
  export WINEDLLOVERRIDES=$wine_overrides
  wine_boot
  add "Wine" wine "$win"
  [ -n "$winRef" ] && add "Wine, reference" wine "$winRef"
fi
for i in "${!names[@]}"; do
  if [ "${kinds[$i]}" = linux ]; then startLinux "${names[$i]}"; else startWine "${names[$i]}"; fi
  [ -n "$address" ] || { echo "check.sh: the ${names[$i]} launcher gave no address" >&2; exit 1; }
  addresses+=("$address")
done

# Hot: the games in the page cache, one check each in turn; cold: the cache emptied each time.
declare -A hot cold
for ((r = 0; r < runs; r++)); do
  for i in "${!names[@]}"; do
    cat "$work/${names[$i]}/Quarn-Pellmar.exe" >/dev/null
    hot[$i]+="$(checkOnce "${addresses[$i]}") "
  done
done
dropping=false
if canDrop; then
  dropping=true
  for ((r = 0; r < runs; r++)); do
    for i in "${!names[@]}"; do
      dropCache
      cold[$i]+="$(checkOnce "${addresses[$i]}") "
    done
  done
fi

printf '%-44s %9s %9s %9s %8s %8s\n' "check over HTTP, 1 GiB game" best median limit "best/" "median/"
for i in "${!names[@]}"; do
  read -r hash reads <<<"${limitsOf[$i]}"
  read -r b m <<<"$(stats ${hot[$i]})"
  printf '%-44s %7.3f s %7.3f s %7.3f s %8s %8s\n' "${names[$i]}, hot (limit SHA-256 alone)" \
    "$b" "$m" "$hash" "$(ratioOf "$b" "$hash")" "$(ratioOf "$m" "$hash")"
  if $dropping; then
    limit=$(maxOf "$reads" "$hash")
    read -r b m <<<"$(stats ${cold[$i]})"
    printf '%-44s %7.3f s %7.3f s %7.3f s %8s %8s   (reads alone %.3f s; each: %s)\n' \
      "${names[$i]}, cold (max(reads, SHA-256))" "$b" "$m" "$limit" "$(ratioOf "$b" "$limit")" \
      "$(ratioOf "$m" "$limit")" "$reads" "${cold[$i]% }"
  fi
done
$dropping || echo "(no cold rows: the page cache can be emptied only as root)"
