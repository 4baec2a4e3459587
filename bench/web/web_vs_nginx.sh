#!/bin/sh
# Run by hand on a quiet machine, with an optimised build:
#   bench/web/web_vs_nginx.sh <build>/tests/service/web/web_test_server <build>/bench/web/ws_clients
#
# 1. Requests per second of a cheap JSON route (GET /api/app/settings where it exists, else the
#    API document, which is built once and served from memory through the same request path)
#    under `wrk -t2 -c32 -d5s`, beside nginx with 8 workers serving a static 2 KB
#    JSON file in the same run. Goal: the hub at least half of nginx's rate.
# 2. The hub's CPU time while 100 status WebSocket clients receive their 1 Hz messages for 20 s.
#    Goal: below 5% of one core.
set -eu
server="$1"
ws_clients="$2"
dir=$(mktemp -d)
cleanup() {
    [ -n "${hub:-}" ] && kill "$hub" 2>/dev/null && wait "$hub" 2>/dev/null || true
    [ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# nginx: 8 workers, one 2 KB JSON file.
mkdir -p "$dir/html" "$dir/logs"
python3 -c 'import json; print(json.dumps({"items":[{"id":i,"name":"device-%04d"%i} for i in range(64)]})[:2048].ljust(2048))' \
    > "$dir/html/settings.json"
nginx_port=$(free_port)
cat > "$dir/nginx.conf" <<CONF
worker_processes 8;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    server {
        listen 127.0.0.1:$nginx_port;
        root $dir/html;
        location / { default_type application/json; }
    }
}
CONF
nginx -c "$dir/nginx.conf" -p "$dir"

# The hub's web service.
mkdir -p "$dir/hub"
"$server" "$dir/hub" > "$dir/hub.out" 2> "$dir/hub.err" &
hub=$!
until grep -q '^PORT ' "$dir/hub.out" 2>/dev/null; do sleep 0.05; done
hub_port=$(sed -n 's/^PORT //p' "$dir/hub.out")
route=/api/app/settings
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$hub_port$route")" = 200 ] || route=/docs/openapi.json

rate() { wrk -t2 -c32 -d5s "$1" | sed -n 's/^Requests\/sec: *//p'; }
nginx_rate=$(rate "http://127.0.0.1:$nginx_port/settings.json")
hub_rate=$(rate "http://127.0.0.1:$hub_port$route")
echo "nginx (8 workers, static 2 KB JSON): $nginx_rate requests/s"
echo "hub GET $route:                       $hub_rate requests/s"
python3 -c "print('hub / nginx: %.2f (goal >= 0.50)' % ($hub_rate / $nginx_rate))"

# WebSocket: 100 clients for 20 s; the hub's user+system time from /proc.
ticks() { awk '{print $14 + $15}' "/proc/$hub/stat"; }
"$ws_clients" "$hub_port" 100 20 > "$dir/ws.out" &
clients=$!
until grep -q READY "$dir/ws.out" 2>/dev/null; do sleep 0.05; done
before=$(ticks)
start=$(date +%s.%N)
wait "$clients"
after=$(ticks)
end=$(date +%s.%N)
hz=$(getconf CLK_TCK)
python3 -c "print('hub CPU with 100 WebSocket clients: %.2f%% of one core (goal < 5%%)' % (100.0 * ($after - $before) / $hz / ($end - $start)))"
sed -n 's/^messages /WebSocket messages received: /p' "$dir/ws.out"
