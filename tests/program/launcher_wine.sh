#!/usr/bin/env bash
# The Windows launcher itself under Wine, driven from Linux:
#   1. without a usable "LocalAppData", or with a file where the data folder belongs, the
#      launcher shows its message (MessageBoxW: no owner, the caption, type 0x40) and ends with
#      status 0 without starting anything. Wine's relay trace shows each call with its texts;
#      with no display the box returns at once;
#   2. with a stand-in msedge.exe under a temporary "ProgramFiles" (and a relative
#      "ProgramFiles(x86)", which is skipped), the stand-in records its two arguments; the lobby
#      at that address answers curl from Linux with the page, and "check" finds the signed demo
#      game beside the launcher; the data folder is made under "LocalAppData";
#      the stand-in browser runs in its own folder; a planted bcrypt.dll beside the launcher,
#      which Wine is told to prefer ("bcrypt=n,b"), is never loaded;
#   3. with no browser at all, ShellExecuteW ("open", the address, show command 1) hands the
#      address to Wine's winebrowser, which calls xdg-open: a stand-in xdg-open on PATH records
#      it, and the lobby answers there too. The relay trace shows COM set up apartment-threaded
#      on the thread that calls ShellExecuteW, and shell32 never freed.
# The launcher and the game are put in place by Windows' own copy (cmd's copy under Wine, which
# matches names without regard to case as Windows does), so a launcher whose name the game's
# copy could overwrite fails here. The stand-in browser is the demo game in its recording mode
# (QUARN_DEMO_RECORD).
#
#   tests/program/launcher_wine.sh <windows build folder> [X-Quarn value]
set -euo pipefail

build=$(cd "$1" && pwd)
xquarn=${2:-pm}
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# winpath, program_files (Wine takes "ProgramFiles" from its registry, so this script points it
# at its temporary folders, in a Wine prefix of its own that nothing else uses), launcher_batch.
source "$top/tests/windows/wine_common.sh"
# One prefix per build folder, so that runs of two checkouts never share one.
export WINEPREFIX=${QUARN_LAUNCHER_WINEPREFIX:-$top/.dev/wineprefix-launcher-run-$(printf '%s' "$build" | md5sum | cut -c1-8)}
export WINEDEBUG=-all WINEDLLOVERRIDES=$wine_overrides

launcher="$build/launcher/Quarn-Lobby.exe"
game="$build/launcher/Quarn-Pellmar.exe"
demo="$build/tools/demo/quarn-demo.exe"
planted="$build/tests/windows/planted/bcrypt.dll"
for f in "$launcher" "$game" "$demo" "$planted"; do
  [ -f "$f" ] || { echo "missing $f" >&2; exit 1; }
done

work=$(mktemp -d /tmp/quarn-wine-XXXXXXXX)
failures=0

finish() {
  stop_started
  program_files_default || true
  rm -rf "$work"
}
trap finish EXIT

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

# The launcher with the signed demo game and a planted bcrypt.dll beside it, in a folder of its
# own, copied there by Windows' own copy, the launcher first.
mkdir -p "$work/app" "$work/local"
{ echo '@echo off'
  for pair in "$launcher|Quarn-Lobby.exe" "$game|Quarn-Pellmar.exe" "$planted|bcrypt.dll"; do
    echo "copy /y /b \"$(winpath "${pair%%|*}")\" \"$(winpath "$work/app/${pair#*|}")\" >nul"
    echo 'if errorlevel 1 exit 1'
  done; } >"$work/place.bat"
(cd "$work" && wine cmd /c "$(winpath "$work/place.bat")" >/dev/null 2>&1) || true
check "the launcher and the game are two files side by side" \
  cmp -s "$launcher" "$work/app/Quarn-Lobby.exe"
check "the game beside the launcher is the game" cmp -s "$game" "$work/app/Quarn-Pellmar.exe"

# "LocalAppData" is taken from the parent: a batch file sets it for the launcher it starts.
run_launcher() { # "ProgramFiles", "ProgramFiles(x86)"
  program_files "$1" "$2"
  launcher_batch "$work/run.bat" "$(winpath "$work/local")" "$work/app/Quarn-Lobby.exe"
  # Under the relay trace, the calls around ShellExecuteW are kept in shell.trace: COM's set-up,
  # the loading and freeing of libraries, and ShellExecuteW itself.
  (cd "$work" && PATH="$work/bin:$PATH" QUARN_DEMO_RECORD="$(winpath "$work/browser.jsonl")" \
     QUARN_PLANTED_RECORD="$(winpath "$work/planted.log")" \
     WINEDLLOVERRIDES="$wine_overrides;bcrypt=n,b" WINEDEBUG=${3:--all} \
     wine cmd /c "$(winpath "$work/run.bat")" 2>&1 >/dev/null |
     grep -a --line-buffered -E '(Call|Ret) +[A-Za-z0-9]+\.(ShellExecuteW|CoInitializeEx|CoUninitialize|LoadLibrary(Ex)?W|FreeLibrary)\(' \
       >"$work/shell.trace" &)
}

# Runs the launcher with a batch file's environment lines under Wine's relay trace; keeps the
# MessageBoxW and ShellExecuteW calls in trace and the exit status in exit.txt.
run_traced() { # batch lines...
  { echo '@echo off'; printf '%s\n' "$@"
    echo "\"$(winpath "$work/app/Quarn-Lobby.exe")\""
    echo "echo %ERRORLEVEL%> \"$(winpath "$work/exit.txt")\""; } >"$work/traced.bat"
  rm -f "$work/exit.txt"
  (cd "$work" && WINEDEBUG=+relay timeout 120 wine cmd /c "$(winpath "$work/traced.bat")" 2>&1 |
     grep -a -E 'Call (user32\.MessageBoxW|shell32\.ShellExecuteW)\(' >"$work/trace" || true)
}
# The one MessageBoxW call of the trace with this text (non-ASCII letters as the trace writes
# them, \00fc for ü), and the exit status 0.
shows_message() { # text
  local calls
  calls=$(grep -c 'MessageBoxW(' "$work/trace" || true)
  [ "$calls" = 1 ] &&
    grep -qF "MessageBoxW(00000000," "$work/trace" &&
    grep -qF " L\"$1\"," "$work/trace" &&
    grep -qF ' L"Quarn Pellmar  \2022  TORVENHALDE",00000040)' "$work/trace" &&
    [ "$(tr -d '\r\n ' <"$work/exit.txt")" = 0 ] &&
    ! grep -q 'ShellExecuteW' "$work/trace"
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

# In shell.trace: the thread that called ShellExecuteW called CoInitializeEx with
# COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE (6) before it.
com_before_shell() {
  local thread
  thread=$(grep -a -m1 -o '^[0-9a-f]*:Call shell32\.ShellExecuteW(' "$work/shell.trace" | cut -d: -f1)
  [ -n "$thread" ] &&
    sed -n "/^$thread:Call shell32\.ShellExecuteW(/q;p" "$work/shell.trace" |
      grep -a -q "^$thread:Call [A-Za-z0-9]*\.CoInitializeEx(00000000,00000006)"
}
# The handle that the load of shell32.dll returned is never handed to FreeLibrary.
shell32_kept() {
  local handle
  handle=$(grep -a -A1 -i 'Call [A-Za-z0-9]*\.LoadLibraryExW([0-9a-f]* L"shell32.dll"' "$work/shell.trace" |
    grep -a -o 'Ret .*LoadLibraryExW() retval=[0-9a-f]*' | head -n1 | sed 's/.*retval=//')
  [ -n "$handle" ] && ! grep -a -q "FreeLibrary($handle)" "$work/shell.trace"
}

address_form='http://127\.0\.0\.1:[0-9]\{1,5\}/[0-9a-f]\{48\}/'

# --- 1. the start-up messages ---------------------------------------------------------------
program_files "$(winpath "$work/empty")" "$(winpath "$work/empty86")"
storage='Kein lokaler Speicher verf\00fcgbar.'
for value in relativ '\\server\share\AppData' '//server/share/AppData' ''; do
  run_traced "set \"LocalAppData=$value\""
  check "LocalAppData \"$value\": the first message, nothing started" shows_message "$storage"
done
check "no data folder was made anywhere" test ! -e "$work/relativ"
mkdir -p "$work/blocked"
printf 'kein Ordner' >"$work/blocked/TORVENHALDE"
run_traced "set \"LocalAppData=$(winpath "$work/blocked")\""
check "a file where the data folder belongs: the second message" \
  shows_message 'Quarn Pellmar kann den Spielordner nicht \00f6ffnen.'

# --- 2. Edge under ProgramFiles -----------------------------------------------------------------
pf="$work/pf"
mkdir -p "$pf/Microsoft/Edge/Application"
cp "$demo" "$pf/Microsoft/Edge/Application/msedge.exe"
run_launcher "$(winpath "$pf")" Programme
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
  # Wine keeps a folder's access rules as Unix mode bits: for the owner-only rules nothing for
  # others, where a folder made by Wine with the parent's rules lets everyone read.
  check "the data folder is closed to others (what Wine keeps of its access rules)" \
    test "$(( 0$(stat -c %a "$work/local/TORVENHALDE/QuarnPellmar") & 07 ))" = 0
  check "xdg-open was not asked" test ! -e "$work/xdg-open.log"
  folder=${edge%\\*}
  check "the browser runs in its own folder" \
    grep -qF "\"cwd\":\"${folder//\\/\\\\}\"" "$work/browser.jsonl"
  check "the planted bcrypt.dll beside the launcher was not loaded" test ! -e "$work/planted.log"
else
  check "the stand-in Edge was started" false
fi
stop_started
sleep 1

# --- 3. no browser: ShellExecuteW ---------------------------------------------------------------
rm -f "$work/browser.jsonl" "$work/xdg-open.log"
run_launcher "$(winpath "$work/empty")" "$(winpath "$work/empty86")" +relay
if wait_for 120 "$work/xdg-open.log"; then
  address=$(head -n1 "$work/xdg-open.log")
  check "ShellExecuteW reached xdg-open with the lobby address ($address)" \
    grep -qx "$address_form" <<<"$address"
  check "ShellExecuteW: no owner, \"open\", the address, no parameters or folder, show 1" \
    grep -qE "ShellExecuteW\(00000000,[0-9a-f]+ L\"open\",[0-9a-f]+ L\"${address//./\\.}\",00000000,00000000,00000001\)" \
    "$work/shell.trace"
  check "the lobby page answers there" lobby_answers "$address"
  check "no browser was started" test ! -e "$work/browser.jsonl"
  check "COM apartment-threaded on the ShellExecuteW thread, before it" com_before_shell
  check "shell32 is never freed" shell32_kept
else
  check "ShellExecuteW reached xdg-open" false
fi

[ "$failures" = 0 ] || { echo "$failures check(s) failed" >&2; exit 1; }
