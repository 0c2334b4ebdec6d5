#!/usr/bin/env bash
# The release as the README gives it, run twice from clean copies of the tree in two folders:
# the README's release steps, exactly as written there, with only a public key file at build
# time; both runs must end in a launcher and a game that quarn-sign verify accepts, and the two
# launchers must be the same bytes before and after their trailer (no time stamp, no folder path
# in them).
#
#   tests/program/release_build.sh <source tree> <native quarn-sign> <unsigned game> <work folder>
set -euo pipefail
src=$1 tool=$2 game=$3 work=$4
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-8}

fail() { printf 'release_build: %s\n' "$*" >&2; exit 1; }
[ -x "$tool" ] || fail "no signing tool at $tool: build the Linux tree first (./dev build linux)"
git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  fail "$src is not a git checkout: the check copies the files git knows (clone the tree)"
[ -f "$game" ] || fail "no unsigned game at $game: build the Windows tree first (./dev build windows)"

# The lines between the README's markers, without the fence.
steps=$(awk '/^<!-- release steps -->$/ {on=1; next} /^<!-- end of release steps -->$/ {on=0}
             on && !/^```/' "$src/README.md")
[ -n "$steps" ] || fail "no release steps between the markers in $src/README.md"

rm -rf "$work"
mkdir -p "$work/keys"
"$tool" keygen -s "$work/keys/release.key" >"$work/keys/release.pub"

# A copy of the tree as git sees it (tracked and new files, nothing ignored), with the
# machine's set-up (.dev: mingw libraries) and the npm packages linked in.
copy() { # folder
  mkdir -p "$1"
  (cd "$src" && git ls-files -co --exclude-standard -z |
     while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
     tar --null -T - -cf -) | tar -C "$1" -xf -
  ln -s "$(readlink -f "$src/.dev")" "$1/.dev"
  ln -s "$(readlink -f "$src/node_modules")" "$1/node_modules"
  cp "$work/keys/release.pub" "$work/keys/release.key" "$1/"
  cp "$game" "$1/game.exe"
}

run() { # name
  local tree="$work/$1/quarn"
  copy "$tree"
  local start=$SECONDS
  if ! (cd "$tree" && bash -euo pipefail -c "$steps") >"$work/$1.log" 2>&1; then
    tail -n 40 "$work/$1.log" >&2
    fail "the README's release steps failed in $tree (whole log: $work/$1.log)"
  fi
  printf 'release_build: %s built and signed in %d s\n' "$1" $((SECONDS - start))
  grep -q '^magic: *QUARN-LOBBY-WIN!$' "$work/$1.log" || fail "$1: inspect showed no launcher magic"
  grep -q '^version: *5\.8\.3$' "$work/$1.log" || fail "$1: inspect showed no version 5.8.3"
  # The build itself signed nothing: no game beside the launcher, no trailer on the program.
  local unsigned
  unsigned=$(cd "$tree" && . build/release/release-files.sh && echo "$unsigned")
  [ ! -e "$tree/build/release/launcher/Quarn-Pellmar.exe" ] || fail "$1: the release build made a game"
  if "$tree/build/signer/tools/sign/quarn-sign" verify -l -p "$tree/release.pub" "$unsigned" >/dev/null 2>&1; then
    fail "$1: the program as built already carries a trailer"
  fi
  # The two verify lines, launcher first.
  [ "$(grep -E '^[0-9]+\.[0-9]+\.[0-9]+$' "$work/$1.log" | tr '\n' ' ')" = "5.8.3 5.8.1 " ] ||
    fail "$1: verify did not print 5.8.3 for the launcher and 5.8.1 for the game"
}

# A release configure that misses its key stops and names the setting and the file.
refuses() { # what it must name, cmake arguments...
  local want=$1 out
  shift
  rm -rf "$work/refused"
  if out=$(cd "$work/a/quarn" && cmake --preset release -B "$work/refused" "$@" 2>&1); then
    fail "a release configure with $* went through"
  fi
  grep -qF -- "$want" <<<"$out" || { printf '%s\n' "$out" >&2; fail "a release configure with $* did not name $want"; }
}

run a
refuses "-DQUARN_PUBKEY_FILE"
refuses "$work/a/quarn/missing.pub" -DQUARN_PUBKEY_FILE="$work/a/quarn/missing.pub"
rm -rf "$work/refused"
run b

# The file names come from each build, never from here.
names() { # name -> "unsigned launcher" as absolute paths
  (cd "$work/$1/quarn" && . build/release/release-files.sh && printf '%s\n%s\n' "$unsigned" "$launcher")
}
mapfile -t a < <(names a)
mapfile -t b < <(names b)

# The PE header's link time stamp: 4 bytes at 8 past the "PE\0\0" signature.
stamp() {
  local pe
  pe=$(od -An -t u4 -j 60 -N 4 "$1" | tr -d ' ')
  od -An -t u4 -j $((pe + 8)) -N 4 "$1" | tr -d ' '
}

status=0
for i in 0 1; do
  what=$([ $i = 0 ] && echo "unsigned launcher" || echo "signed launcher")
  [ "$(basename "${a[$i]}")" = "$(basename "${b[$i]}")" ] || fail "the two builds name the $what differently"
  if ! cmp "${a[$i]}" "${b[$i]}"; then
    printf 'release_build: the %s differs between %s and %s\n' "$what" "${a[$i]}" "${b[$i]}" >&2
    cmp -l "${a[$i]}" "${b[$i]}" | head -n 20 >&2 || true
    status=1
  fi
  s=$(stamp "${a[$i]}")
  [ "$s" = 0 ] || { printf 'release_build: %s has link time stamp %s, want 0 (-Wl,--no-insert-timestamp)\n' "$what" "$s" >&2; status=1; }
  for folder in "$work" "$src"; do
    if grep -qaF "$folder" "${a[$i]}"; then
      printf 'release_build: the %s names the folder %s\n' "$what" "$folder" >&2
      status=1
    fi
  done
done
[ $status = 0 ] || fail "the release builds are not reproducible (see above)"
printf 'release_build: %s and its unsigned form are the same bytes from both folders (%s bytes)\n' \
  "$(basename "${a[1]}")" "$(stat -c %s "${a[1]}")"
rm -rf "$work"
