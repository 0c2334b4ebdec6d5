#!/usr/bin/env bash
# The Linux launcher on a machine without a display, as `./dev run` starts it there: it prints
# "Lobby: http://127.0.0.1:PORT/TOKEN/" once it serves, and a curl of that address gets the page.
# Two ways it meets no window: a browser that is found but cannot show one (Chromium without a
# display ends at once), and no browser at all on a terminal, where the message stays until Enter.
#
#   tests/program/launcher_headless_posix.sh <launcher> <work folder>
set -euo pipefail
launcher=$1 work=$2

fail() { printf 'headless: %s\n' "$*" >&2; exit 1; }
command -v curl >/dev/null || fail "curl is missing: ./dev setup installs it"
command -v script >/dev/null || fail "script (util-linux) is missing: install bsdutils"
[ -x "$launcher" ] || fail "no launcher at $launcher: build it (./dev build linux)"

rm -rf "$work"
mkdir -p "$work/bin" "$work/home"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# The launcher's environment: no DISPLAY, no WAYLAND_DISPLAY, PATH only the stand-ins' folder.
env_of() { echo env -i "HOME=$work/home" "XDG_CACHE_HOME=$work/home/cache" "PATH=$work/bin" \
  "ASAN_OPTIONS=${ASAN_OPTIONS:-}" "UBSAN_OPTIONS=${UBSAN_OPTIONS:-}"; }

# Waits for the one Lobby line in the file and prints the address.
address_in() { # file
  local line
  for _ in $(seq 1 300); do
    line=$(tr -d '\r' <"$1" | grep -E '^Lobby: ' || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  [ -n "$line" ] || { cat "$1" >&2; fail "no Lobby line on the launcher's standard output"; }
  [ "$(printf '%s\n' "$line" | wc -l)" = 1 ] || fail "more than one Lobby line: $line"
  [[ $line =~ ^Lobby:\ (http://127\.0\.0\.1:[0-9]+/[0-9a-f]{48}/)$ ]] ||
    fail "not of the form Lobby: http://127.0.0.1:PORT/TOKEN/: $line"
  printf '%s\n' "${BASH_REMATCH[1]}"
}

# The page from the address, as a newcomer would fetch it.
page_at() { # address
  local body
  body=$(curl -sS --max-time 10 -w '\n%{http_code} %{content_type}' "$1") || fail "curl of $1 failed"
  case "$body" in
    *'200 text/html'*) ;;
    *) fail "curl of $1 did not answer the page: ${body##*$'\n'}" ;;
  esac
  grep -qi '<html' <<<"$body" || fail "the answer of $1 is not a page"
}

# 1. A browser is found but cannot show a window (it ends at once with an error): the launcher
#    serves on and watches, as it does when `./dev run` starts it on a machine without a display.
printf '#!/bin/sh\necho "cannot open display" >&2\nexit 1\n' >"$work/bin/chromium"
chmod +x "$work/bin/chromium"
$(env_of) "$launcher" </dev/null >"$work/one.out" 2>"$work/one.err" &
pids+=($!)
a=$(address_in "$work/one.out")
page_at "$a"
kill -0 "${pids[0]}" 2>/dev/null || fail "the launcher ended although a browser was started"
kill "${pids[0]}"
printf 'headless: with a browser that cannot show a window, %s answered the page\n' "$a"

# 2. No browser at all, started on a terminal: the message is a line on standard error and stays
#    until Enter; meanwhile the address answers. Enter closes it and the launcher ends.
rm "$work/bin/chromium"
mkfifo "$work/keys"
exec 3<>"$work/keys"
script -qfec "$(env_of) $launcher" /dev/null <&3 >"$work/two.out" 2>&1 &
pids+=($!)
b=$(address_in "$work/two.out")
page_at "$b"
sleep 1
page_at "$b"
grep -q 'Bitte Edge oder Chrome öffnen' "$work/two.out" || fail "no message that a browser is missing"
printf '\n' >&3
for _ in $(seq 1 100); do kill -0 "${pids[1]}" 2>/dev/null || break; sleep 0.1; done
kill -0 "${pids[1]}" 2>/dev/null && fail "the launcher did not end after Enter"
wait "${pids[1]}" || fail "the launcher ended with status $?"
if curl -s --max-time 5 -o /dev/null "$b"; then fail "the lobby still answers after the launcher ended"; fi
printf 'headless: with no browser, on a terminal, %s answered the page until Enter\n' "$b"
rm -rf "$work"
