#!/usr/bin/env bash
# The packages that bsdtar writes to standard output, for the import test under Wine
# (tests/lobby/import_win_test.cpp): bsdtar pads what it writes there with zeros to whole blocks
# of 10,240 bytes. A Windows program under Wine can start a Linux program but cannot wait for it,
# so they are made here, on the Linux side, before that test runs: the content file signed with
# the build's key as game 5.8.4, packed deflated, and as game 5.8.5, packed stored. Beside each
# package lies the signed game it holds:
#   <out>/deflated.zip  <out>/deflated.exe  <out>/stored.zip  <out>/stored.exe
#
#   tests/windows/bsdtar_packages.sh <quarn-sign> <private key> <content file> <out folder>
set -euo pipefail
sign=$1
key=$2
content=$3
out=$4
rm -rf "$out"
mkdir -p "$out"
# Without bsdtar the folder stays empty, and the test says it skips.
command -v bsdtar >/dev/null || { echo "no bsdtar on PATH (Debian: libarchive-tools)"; exit 0; }
pack() { # name, version, bsdtar options...
  local name=$1 version=$2 src="$out/src-$1"
  shift 2
  mkdir -p "$src/Spiel"
  "$sign" sign -s "$key" -v "$version" -o "$src/Spiel/Quarn-Pellmar.exe" "$content"
  printf 'Viel Spass\n' >"$src/Spiel/liesmich.txt"
  (cd "$src" && bsdtar --format zip "$@" -cf - Spiel) >"$out/$name.zip"
  cp "$src/Spiel/Quarn-Pellmar.exe" "$out/$name.exe"
  rm -rf "$src"
  echo "$name.zip: $(stat -c %s "$out/$name.zip") bytes, game $version"
}
pack deflated 5.8.4
pack stored 5.8.5 --options zip:compression=store
