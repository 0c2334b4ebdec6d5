#!/usr/bin/env bash
# Requests per second and latency of the launcher's gate (bench/gate_server) against nginx
# serving the same file from a private configuration on another loopback port, both driven by
# wrk in the same run: GET of the page script (index.html while there is no lobby.js) and the
# page's keep-alive POST "alive" (nginx: a location that returns 204), at 1 and 50 connections.
# Then what held connections cost each server (threads, descriptors, resident memory with 0, 100
# and 1000 idle connections, held by bench/hold), and the p99 latency of the page's POST "alive"
# on one connection while 300 silent hostile connections are held (opened anew whenever the
# server closes one) beside the p99 with none.
#
#   bench/gate.sh [build folder] [seconds per run]   (defaults: build/bench, preset "bench"; 5)
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build/bench}
secs=${2:-5}
bin=$build/bench/gate_server
hold=$build/bench/hold

if [ ! -x "$bin" ] || [ ! -x "$hold" ]; then
  if [ "$build" = "$top/build/bench" ]; then
    (cd "$top" && cmake --preset bench >/dev/null &&
       cmake --build "$build" --target gate_server hold)
  else
    echo "gate.sh: no $bin or $hold; build the targets gate_server and hold first" >&2
    exit 1
  fi
fi
for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || { echo "gate.sh: $tool is not installed" >&2; exit 1; }
done
xquarn=$(sed -n 's/^QUARN_XQUARN:STRING=//p' "$build/CMakeCache.txt")
file=lobby.js
[ -f "$build/media/$file" ] || file=index.html

work=$(mktemp -d)
gate_pid= nginx_pid= hold_pid=
cleanup() {
  [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null || true
  [ -n "$gate_pid" ] && kill "$gate_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The gate.
"$bin" >"$work/url" &
gate_pid=$!
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.05; done
gate_url=$(head -n1 "$work/url")
[ -n "$gate_url" ] || { echo "gate.sh: gate_server printed no address" >&2; exit 1; }
address=${gate_url#http://}
address=${address%%/*}
token_path=${gate_url#http://$address}

# nginx on a free port, the same file under the same path, the same security headers.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$work/www" "$work/tmp"
cp "$build/media/$file" "$work/www/$file"
chmod 0755 "$work" "$work/www" && chmod 0644 "$work/www/$file" # nginx's workers may run as nobody
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { text/html html; text/javascript js; }
  charset utf-8;
  charset_types text/javascript;
  server {
    listen 127.0.0.1:$port;
    add_header Referrer-Policy no-referrer always;
    add_header X-Frame-Options DENY always;
    add_header X-Content-Type-Options nosniff always;
    add_header Cache-Control no-store always;
    add_header Content-Security-Policy "default-src 'none'" always;
    location = ${token_path}alive { return 204; }
    location $token_path { alias $work/www/; }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port$token_path$file" && break; sleep 0.05; done
nginx_url="http://127.0.0.1:$port$token_path"

# Both answer as expected before anything is measured.
check() { # url method expected-status
  local got
  got=$(curl -s -o /dev/null -w '%{http_code}' -X "$2" -H "Origin: http://$address" \
        -H "X-Quarn: $xquarn" "$1")
  [ "$got" = "$3" ] || { echo "gate.sh: $2 $1 answered $got, not $3" >&2; exit 1; }
}
check "$gate_url$file" GET 200
check "$gate_url"alive POST 204
check "$nginx_url$file" GET 200
check "$nginx_url"alive POST 204

# One wrk run: prints "req/s p50 p90 p99" (latencies in microseconds).
run() { # url connections [lua script]
  local conns=$2 threads=1 out
  [ "$conns" -gt 1 ] && threads=4
  local args=(-t"$threads" -c"$conns" -d"${secs}s" --latency)
  [ -n "${3:-}" ] && args+=(-s "$3")
  out=$(QUARN_ORIGIN="http://$address" QUARN_XQUARN="$xquarn" wrk "${args[@]}" "$1")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "gate.sh: wrk saw failed answers from $1" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '
    function us(v) {
      if (v ~ /us$/) return v + 0
      if (v ~ /ms$/) return v * 1000
      if (v ~ /s$/) return v * 1000000
      return v
    }
    /Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = us($2) } /^ +90%/ { p90 = us($2) } /^ +99%/ { p99 = us($2) }
    END { printf "%.0f %.0f %.0f %.0f\n", rps, p50, p90, p99 }' <<<"$out"
}

printf 'gate: %s   nginx: %s   %s s per run, file %s (%s bytes)\n' \
  "$gate_url" "$nginx_url" "$secs" "$file" "$(stat -c %s "$build/media/$file")"
printf '%-22s %-6s %10s %9s %9s %9s\n' "case" "server" "req/s" "p50 us" "p90 us" "p99 us"
for conns in 1 50; do
  for what in get alive; do
    if [ "$what" = get ]; then path=$file lua=; else path=alive lua=$top/bench/alive.lua; fi
    read -r g_rps g_50 g_90 g_99 < <(run "$gate_url$path" "$conns" "$lua")
    read -r n_rps n_50 n_90 n_99 < <(run "$nginx_url$path" "$conns" "$lua")
    label="$([ "$what" = get ] && echo "GET $file" || echo "POST alive") c=$conns"
    printf '%-22s %-6s %10s %9s %9s %9s\n' "$label" gate "$g_rps" "$g_50" "$g_90" "$g_99"
    printf '%-22s %-6s %10s %9s %9s %9s\n' "" nginx "$n_rps" "$n_50" "$n_90" "$n_99"
    awk -v a="$g_rps" -v b="$n_rps" -v c="$g_50" -v d="$n_50" -v e="$g_99" -v f="$n_99" \
      'BEGIN { printf "%-22s %-6s %10.2f %9.2f %9s %9.2f\n", "", "ratio", a / b, c / d, "", e / f }'
  done
done

# --- held connections -------------------------------------------------------------------------

# Threads, descriptors and resident kB, summed over the processes.
stats() { # pid...
  local t=0 f=0 r=0 p
  for p in "$@"; do
    t=$((t + $(awk '/^Threads:/ { print $2 }' "/proc/$p/status")))
    r=$((r + $(awk '/^VmRSS:/ { print $2 }' "/proc/$p/status")))
    f=$((f + $(find "/proc/$p/fd" -mindepth 1 -maxdepth 1 | wc -l)))
  done
  echo "$t $f $r"
}
nginx_pids() { echo "$nginx_pid" $(pgrep -P "$nginx_pid"); }

# Starts bench/hold in the background and waits until its connections are open.
start_hold() { # port count text [again]
  "$hold" "$@" >"$work/hold.out" &
  hold_pid=$!
  for _ in $(seq 200); do [ -s "$work/hold.out" ] && break; sleep 0.05; done
}
stop_hold() {
  kill "$hold_pid" 2>/dev/null || true
  wait "$hold_pid" 2>/dev/null || true
  hold_pid=
  sleep 0.5
}

nginx_port=$port
printf '\n%-22s %-6s %10s %9s %9s\n' "idle connections" "server" "threads" "fds" "RSS kB"
for n in 0 100 1000; do
  for server in gate nginx; do
    if [ "$server" = gate ]; then p=${address#*:} pids=$gate_pid host=$address
    else p=$nginx_port pids=$(nginx_pids) host=127.0.0.1:$nginx_port; fi
    [ "$n" -gt 0 ] && start_hold "$p" "$n" "GET $token_path$file HTTP/1.1\\r\\nHost: $host\\r\\n\\r\\n"
    sleep 1
    read -r t f r < <(stats $pids)
    [ "$n" -gt 0 ] && stop_hold
    printf '%-22s %-6s %10s %9s %9s\n' "$([ "$server" = gate ] && echo "$n")" "$server" "$t" "$f" "$r"
  done
done

# One wrk run on one connection: "p99 errors" (p99 in microseconds; socket errors of any kind).
alive_p99() { # url
  local out
  out=$(QUARN_ORIGIN="http://$address" QUARN_XQUARN="$xquarn" \
        wrk -t1 -c1 -d"${secs}s" --latency -s "$top/bench/alive.lua" "$1")
  awk '
    function us(v) {
      if (v ~ /us$/) return v + 0
      if (v ~ /ms$/) return v * 1000
      if (v ~ /s$/) return v * 1000000
      return v
    }
    /^ +99%/ { p99 = us($2) }
    /Socket errors:/ { gsub(/,/, ""); e = $4 + $6 + $8 + $10 }
    END { printf "%.0f %d\n", p99, e }' <<<"$out"
}

printf '\n%-22s %-6s %10s %9s %9s\n' "POST alive, c=1" "server" "p99 us" "errors" "ratio"
for server in gate nginx; do
  if [ "$server" = gate ]; then url=${gate_url}alive p=${address#*:}
  else url=${nginx_url}alive p=$nginx_port; fi
  read -r quiet_99 quiet_e < <(alive_p99 "$url")
  start_hold "$p" 300 "" again
  read -r load_99 load_e < <(alive_p99 "$url")
  stop_hold
  printf '%-22s %-6s %10s %9s\n' "no hostile peers" "$server" "$quiet_99" "$quiet_e"
  awk -v a="$load_99" -v b="$quiet_99" -v e="$load_e" -v s="$server" \
    'BEGIN { printf "%-22s %-6s %10s %9s %9.2f\n", "300 held", s, a, e, a / b }'
done
