#!/usr/bin/env bash
# Figures of the Linux launcher, printed, never asserted: the time from spawning it to the
# lobby answering on its loopback port (several runs), and its resident memory after a few
# seconds idle. A stand-in browser on PATH notes when it is asked and fetches the page; `cat`
# started the same way gives the reference for the cost of a process start alone.
#   tests/program/launcher_startup_figures.sh <linux build folder> [runs]
set -euo pipefail
build=$(cd "$1" && pwd)
runs=${2:-10}
launcher="$build/launcher/quarn-pellmar"
work=$(mktemp -d /tmp/quarn-figures-XXXXXXXX)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/cache"
cat >"$work/bin/chromium" <<EOS
#!/bin/sh
/bin/date +%s%N > '$work/asked'
address=\${1#--app=}
/usr/bin/curl -s -o /dev/null "\$address" && /bin/date +%s%N > '$work/answered'
EOS
chmod 755 "$work/bin/chromium"

ms() { echo "scale=1; ($1 - $2) / 1000000" | bc; }
asked_all=() answered_all=()
for ((i = 0; i < runs; i++)); do
  rm -f "$work/asked" "$work/answered"
  t0=$(date +%s%N)
  env -i PATH="$work/bin" XDG_CACHE_HOME="$work/cache" HOME="$work" "$launcher" &
  pid=$!
  while [ ! -s "$work/answered" ]; do sleep 0.005; done
  asked_all+=("$(ms "$(cat "$work/asked")" "$t0")")
  answered_all+=("$(ms "$(cat "$work/answered")" "$t0")")
  if [ "$i" = $((runs - 1)) ]; then
    sleep 5
    rss=$(grep VmRSS "/proc/$pid/status" | awk '{print $2}')
    threads=$(grep Threads "/proc/$pid/status" | awk '{print $2}')
  fi
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
done
ref=()
for ((i = 0; i < runs; i++)); do
  t0=$(date +%s%N); /bin/cat /dev/null; t1=$(date +%s%N)
  ref+=("$(ms "$t1" "$t0")")
done
printf 'launcher: %s\n' "$launcher"
printf 'spawn -> browser asked (server already serving), ms: %s\n' "${asked_all[*]}"
printf 'spawn -> page fetched by the browser stand-in,  ms: %s\n' "${answered_all[*]}"
printf 'reference: spawn -> end of /bin/cat,             ms: %s\n' "${ref[*]}"
printf 'idle after 5 s: VmRSS %s kB, %s threads\n' "$rss" "$threads"
