#!/usr/bin/env bash
# Requests per second and latency of the launcher's gate (bench/gate_server) against nginx
# serving the same file from a private configuration on another loopback port, both driven by
# wrk in the same run: GET of the page script (index.html while there is no lobby.js) and the
# page's keep-alive POST "alive" (nginx: a location that returns 204), at 1 and 50 connections.
#
#   bench/gate.sh [build folder] [seconds per run]   (defaults: build/bench, preset "bench"; 5)
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$top/build/bench}
secs=${2:-5}
bin=$build/bench/gate_server

if [ ! -x "$bin" ]; then
  if [ "$build" = "$top/build/bench" ]; then
    (cd "$top" && cmake --preset bench >/dev/null && cmake --build "$build" --target gate_server)
  else
    echo "gate.sh: no $bin; build the target gate_server first" >&2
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
gate_pid= nginx_pid=
cleanup() {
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
