#!/usr/bin/env bash
# The Windows launcher itself under Wine, driven from Linux:
#   1. with a stand-in msedge.exe under a temporary "ProgramFiles" (and a relative
#      "ProgramFiles(x86)", which is skipped), the stand-in records its two arguments; the lobby
#      at that address answers curl from Linux with the page, and "check" finds the signed demo
#      game beside the launcher;
#   2. with no browser at all, ShellExecuteW hands the address to Wine's winebrowser, which
#      calls xdg-open: a stand-in xdg-open on PATH records it, and the lobby answers there too.
# The stand-in browser is the demo game in its recording mode (QUARN_DEMO_RECORD).
#
#   tests/windows/launcher_wine.sh <windows build folder> [X-Quarn value]
set -euo pipefail

build=$(cd "$1" && pwd)
xquarn=${2:-pm}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$top/.dev/wineprefix}
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="

launcher="$build/launcher/quarn-pellmar.exe"
game="$build/launcher/Quarn-Pellmar.exe"
demo="$build/tools/demo/quarn-demo.exe"
for f in "$launcher" "$game" "$demo"; do
  [ -f "$f" ] || { echo "missing $f" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quarn-wine-XXXXXXXX)
failures=0

# Ends what this script started under Wine: every process whose command line names the work
# folder (the batch file's cmd and the launcher copied into it), by process id.
stop_started() {
  local pid
  for pid in $(grep -l -a -F "$(basename "$work")" /proc/[0-9]*/cmdline 2>/dev/null |
               sed 's|/proc/\([0-9]*\)/cmdline|\1|'); do
    [ "$pid" != $$ ] && kill "$pid" 2>/dev/null || true
  done
}
trap 'stop_started; rm -rf "$work"' EXIT

winpath() { printf 'Z:%s' "${1//\//\\}"; }
check() { # description, then a command that must succeed
  local what=$1; shift
  if "$@"; then printf 'ok   %s\n' "$what"; else printf 'FAIL %s\n' "$what"; failures=$((failures + 1)); fi
}
wait_for() { # seconds, file
  local i
  for ((i = 0; i < $1 * 10; i++)); do [ -s "$2" ] && return 0; sleep 0.1; done
  return 1
}

# A stand-in xdg-open for winebrowser: records its arguments, one per line.
mkdir -p "$work/bin"
cat >"$work/bin/xdg-open" <<EOS
#!/bin/sh
for a in "\$@"; do printf '%s\n' "\$a"; done >> '$work/xdg-open.log'
exit 0
EOS
chmod 755 "$work/bin/xdg-open"

# The launcher with the signed demo game beside it, in a folder of its own.
mkdir -p "$work/app" "$work/local"
cp "$launcher" "$work/app/quarn-pellmar.exe"
cp "$game" "$work/app/Quarn-Pellmar.exe"

# Wine sets "ProgramFiles", "ProgramFiles(x86)" and "LocalAppData" from its registry in every
# process it starts from Unix, so a batch file sets them for the launcher it starts.
run_launcher() { # program-files folder
  cat >"$work/run.bat" <<EOS
@echo off
set "ProgramFiles(x86)=Programme"
set "ProgramFiles=$(winpath "$1")"
set "LocalAppData=$(winpath "$work/local")"
"$(winpath "$work/app/quarn-pellmar.exe")"
EOS
  (cd "$work" && PATH="$work/bin:$PATH" QUARN_DEMO_RECORD="$(winpath "$work/browser.jsonl")" \
     wine cmd /c "$(winpath "$work/run.bat")" >/dev/null 2>&1 &)
}

lobby_answers() { # address
  local code
  code=$(curl -s -o "$work/page.html" -w '%{http_code}' --max-time 20 "$1") &&
    [ "$code" = 200 ] && grep -q '<html' "$work/page.html"
}

check_reports_ready() { # address
  local host=${1#http://}; host=${host%%/*}
  local body
  body=$(curl -s --max-time 20 -X POST -H "Origin: http://$host" -H "X-Quarn: $xquarn" "${1}check")
  [ "$body" = '{"version":"5.8.1","code":"ready"}' ]
}

address_form='http://127\.0\.0\.1:[0-9]\{1,5\}/[0-9a-f]\{48\}/'

# --- 1. Edge under ProgramFiles -----------------------------------------------------------------
pf="$work/pf"
mkdir -p "$pf/Microsoft/Edge/Application"
cp "$demo" "$pf/Microsoft/Edge/Application/msedge.exe"
run_launcher "$pf"
if wait_for 90 "$work/browser.jsonl"; then
  argv=$(grep -o '"argv":\[[^]]*\]' "$work/browser.jsonl" | head -n1)
  address=$(grep -o "\"--app=$address_form\"" <<<"$argv" | head -n1 | sed 's/^"--app=//; s/"$//')
  edge=$(winpath "$pf/Microsoft/Edge/Application/msedge.exe")
  expected="\"argv\":[\"${edge//\\/\\\\}\",\"--app=$address\",\"--window-size=1390,874\"]"
  check "Edge started with exactly the two arguments" test -n "$address" -a "$argv" = "$expected"
  check "one browser start" test "$(wc -l <"$work/browser.jsonl")" = 1
  check "the lobby page answers at $address" lobby_answers "$address"
  check "check finds the signed demo game beside the launcher" check_reports_ready "$address"
  check "the data folder was made" test -d "$work/local/TORVENHALDE/QuarnPellmar"
  check "xdg-open was not asked" test ! -e "$work/xdg-open.log"
else
  check "the stand-in Edge was started" false
fi
stop_started
sleep 1

# --- 2. no browser: ShellExecuteW ---------------------------------------------------------------
rm -f "$work/browser.jsonl"
run_launcher "$work/empty"
if wait_for 90 "$work/xdg-open.log"; then
  address=$(head -n1 "$work/xdg-open.log")
  check "ShellExecuteW reached xdg-open with the lobby address ($address)" \
    grep -qx "$address_form" <<<"$address"
  check "the lobby page answers there" lobby_answers "$address"
else
  check "ShellExecuteW reached xdg-open" false
fi

[ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
