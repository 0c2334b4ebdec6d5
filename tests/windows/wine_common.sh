#!/usr/bin/env bash
# What the tests that run the Windows launcher under Wine share. The scripts in tests/program
# source this file; the browser tests (tests/e2e/wine.test.mjs) run its commands:
#
#   tests/windows/wine_common.sh boot
#   tests/windows/wine_common.sh program-files <ProgramFiles> <ProgramFiles(x86)>
#   tests/windows/wine_common.sh program-files-default
#   tests/windows/wine_common.sh launcher-batch <batch file> <LocalAppData> <launcher .exe> [<from> <to>]...
#   tests/windows/wine_common.sh rename <batch file> <folder> <new name>
#   tests/windows/wine_common.sh run <batch file> [more DLL overrides]
#
# Each works on the Wine prefix named by WINEPREFIX, which should be one that nothing else uses:
# the values set here stay in its registry.

# Wine's own .NET and HTML engines would ask to be downloaded when a prefix is made; the tests
# need neither.
wine_overrides='mscoree,mshtml='

# The Windows form of a Linux path: Wine's drive Z: is the Linux root.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# Ends what a test script started under Wine: every process whose command line names the
# script's work folder "$work" (the batch file's cmd and the launcher copied into it), by
# process id.
stop_started() {
  local file pid
  while read -r file; do
    pid=${file#/proc/}; pid=${pid%/cmdline}
    if [ "$pid" != $$ ]; then kill "$pid" 2>/dev/null || true; fi
  done < <(grep -l -a -F "$(basename "$work")" /proc/[0-9]*/cmdline 2>/dev/null || true)
}

# Makes the prefix on its first use (some 15 s); later calls return at once.
wine_boot() {
  [ -f "$WINEPREFIX/system.reg" ] && return 0
  WINEDLLOVERRIDES=$wine_overrides WINEDEBUG=-all wineboot -i >/dev/null 2>&1 || true
  wineserver -w # the registry files are written when the server ends
  [ -f "$WINEPREFIX/system.reg" ]
}

# Wine sets "ProgramFiles" and "ProgramFiles(x86)" in every process it starts from its registry
# (ProgramFilesDir, "ProgramFilesDir (x86)"), whatever the parent passed; so the tests point
# those values at folders of their own. Windows forms, ProgramFiles first.
program_files() {
  local key='HKLM\Software\Microsoft\Windows\CurrentVersion'
  wine reg add "$key" /v ProgramFilesDir /d "$1" /f >/dev/null 2>&1
  wine reg add "$key" /v "ProgramFilesDir (x86)" /d "$2" /f >/dev/null 2>&1
}
program_files_default() { program_files 'C:\Program Files' 'C:\Program Files (x86)'; }

# "LocalAppData", on the other hand, is taken from the parent process: a batch file run by
# `wine cmd /c` sets it (the Windows form, given as it is) and then starts the launcher (a Linux
# path), which it waits for. Before that it puts files in place with Windows' own copy, each
# pair a Linux source and target, in order: cmd's copy matches names without regard to case, as
# Windows does, so two names that differ only in case end up as one file there too. A failed
# copy ends the batch before the launcher starts.
launcher_batch() { # batch file, LocalAppData, launcher, [from, to]...
  local out=$1 local_app=$2 launcher=$3
  shift 3
  {
    echo '@echo off'
    while [ $# -ge 2 ]; do
      echo "copy /y /b \"$(winpath "$1")\" \"$(winpath "$2")\" >nul"
      echo 'if errorlevel 1 exit 1'
      shift 2
    done
    echo "set \"LocalAppData=$local_app\""
    echo "\"$(winpath "$launcher")\""
  } >"$out"
}

# A batch file that renames a folder (a Linux path) with cmd's ren, which fails while a process
# holds the folder, for instance as its current folder.
rename_batch() { # batch file, folder, new name
  printf '@echo off\nren "%s" "%s"\n' "$(winpath "$2")" "$3" >"$1"
}

# Runs the batch file under `wine cmd /c` (which ends with it), quiet, with the overrides above
# and any more given ("comdlg32=n,b" to prefer a comdlg32.dll beside the program to Wine's).
wine_run() { # batch file, [more DLL overrides]
  WINEDLLOVERRIDES="$wine_overrides${2:+;$2}" WINEDEBUG=${WINEDEBUG:--all} \
    exec wine cmd /c "$(winpath "$1")"
}

# The launcher's own process among those a test script started: the one whose command line names
# the launcher in the script's work folder "$work" (the batch file's cmd names only the batch file).
launcher_pid() {
  local file
  for file in $(grep -l -a -F "$(basename "$work")" /proc/[0-9]*/cmdline 2>/dev/null); do
    if grep -q -a -F 'Quarn-Lobby.exe' "$file"; then
      file=${file#/proc/}; echo "${file%/cmdline}"; return 0
    fi
  done
}
threads_of() { awk '/^Threads:/ { print $2 }' "/proc/$1/status"; }

# Starts the launcher from a copy in "$work/app" under Wine, with the demo game in its recording
# mode (QUARN_DEMO_RECORD) as the only browser (Edge), and waits for it to open the lobby. Sets
# address (what the stand-in Edge was given) and pid (launcher_pid); says what did not come and
# fails otherwise.
start_recorded_launcher() { # launcher .exe, demo .exe
  local i
  mkdir -p "$work/app" "$work/local" "$work/pf/Microsoft/Edge/Application"
  cp "$1" "$work/app/Quarn-Lobby.exe"
  cp "$2" "$work/pf/Microsoft/Edge/Application/msedge.exe"
  program_files "$(winpath "$work/pf")" Programme
  launcher_batch "$work/run.bat" "$(winpath "$work/local")" "$work/app/Quarn-Lobby.exe"
  (cd "$work" && QUARN_DEMO_RECORD="$(winpath "$work/browser.jsonl")" \
     wine cmd /c "$(winpath "$work/run.bat")" >/dev/null 2>&1 &)
  for ((i = 0; i < 900; i++)); do [ -s "$work/browser.jsonl" ] && break; sleep 0.1; done
  address=$(grep -o '"--app=http://127\.0\.0\.1:[0-9]*/[0-9a-f]\{48\}/"' "$work/browser.jsonl" |
            head -n1 | sed 's/^"--app=//; s/"$//' || true)
  [ -n "$address" ] || { echo "the stand-in Edge was not started" >&2; return 1; }
  for ((i = 0; i < 50; i++)); do pid=$(launcher_pid); [ -n "$pid" ] && break; sleep 0.1; done
  [ -n "$pid" ] || { echo "the launcher's process was not found" >&2; return 1; }
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  export WINEDEBUG=${WINEDEBUG:--all} WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-$wine_overrides}
  case "${1:-}" in
    boot) wine_boot ;;
    program-files) program_files "$2" "$3" ;;
    program-files-default) program_files_default ;;
    launcher-batch) shift; launcher_batch "$@" ;;
    rename) rename_batch "$2" "$3" "$4" ;;
    run) wine_run "$2" "${3:-}" ;;
    *) sed -n '5,10p' "$0" | sed 's/^# *//' >&2; exit 2 ;;
  esac
fi
