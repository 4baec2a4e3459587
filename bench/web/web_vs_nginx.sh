#!/bin/sh
# Run by hand on a quiet machine, with an optimised build:
#   bench/web/web_vs_nginx.sh <build>/tests/service/web/web_test_server <build>/bench/web/ws_clients
#
# Pin it away from other work, e.g. `taskset -c 2-7 bench/web/web_vs_nginx.sh ...`: nginx and wrk
# inherit the cores.
# 1. Requests per second of each of ROUTES (default: GET /api/app, the cheap JSON route, which
#    gathers the status; then the API document, built once and served from memory through the
#    same request path) under `wrk -t2 -c32 -d5s`, beside nginx with 8 workers serving a static
#    file of the same bytes as the hub's answer (so that both send as much) in the same run, in
#    PAIRS (default 3) pairs whose order alternates; also the CPU time (user + system, all threads
#    or workers) each spends on a request. Goal: the hub at least 0.7x nginx's rate (median of
#    the pairs).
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

# nginx: 8 workers, one JSON file (the hub's answer, written once the hub is up).
mkdir -p "$dir/html" "$dir/logs"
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
# nginx's workers run as an unprivileged user: they must be able to read the copies, or nginx
# answers every request with a short 403 and the comparison means nothing.
chmod 755 "$dir" "$dir/html"

hz=$(getconf CLK_TCK)
# User + system clock ticks of the given processes.
ticks_of() { for pid in "$@"; do awk '{print $14 + $15}' "/proc/$pid/stat"; done | awk '{n += $1} END {print n}'; }
nginx_pids() { master=$(cat "$dir/nginx.pid"); echo "$master" $(pgrep -P "$master"); }
# "<requests/s> <CPU microseconds per request>" of one wrk run against $1, the CPU of the rest.
measure() {
    url="$1"
    shift
    before=$(ticks_of "$@")
    wrk -t2 -c32 -d5s "$url" > "$dir/wrk.out"
    after=$(ticks_of "$@")
    rate=$(sed -n 's/^Requests\/sec: *//p' "$dir/wrk.out")
    requests=$(sed -n 's/^ *\([0-9][0-9]*\) requests in .*/\1/p' "$dir/wrk.out")
    python3 -c "print($rate, 1e6 * ($after - $before) / $hz / $requests)"
}
n=0
for route in ${ROUTES:-/api/app /docs/openapi.json}; do
    n=$((n + 1))
    copy="answer$n.json"
    curl -s "http://127.0.0.1:$hub_port$route" > "$dir/html/$copy"
    chmod 644 "$dir/html/$copy"
    # Both must send the same: checked before measuring.
    want="200 $(wc -c < "$dir/html/$copy")"
    got=$(curl -s -o /dev/null -w '%{http_code} %{size_download}' "http://127.0.0.1:$nginx_port/$copy")
    if [ "$got" != "$want" ]; then
        echo "nginx answers '$got' where the hub's answer to $route is '$want'" >&2
        exit 1
    fi
    : > "$dir/pairs"
    pair=1
    while [ "$pair" -le "${PAIRS:-3}" ]; do
        if [ $((pair % 2)) -eq 1 ]; then
            nginx=$(measure "http://127.0.0.1:$nginx_port/$copy" $(nginx_pids))
            hub_figures=$(measure "http://127.0.0.1:$hub_port$route" "$hub")
        else
            hub_figures=$(measure "http://127.0.0.1:$hub_port$route" "$hub")
            nginx=$(measure "http://127.0.0.1:$nginx_port/$copy" $(nginx_pids))
        fi
        echo "$nginx $hub_figures" >> "$dir/pairs"
        set -- $nginx $hub_figures
        printf 'pair %d: nginx %.0f/s %.1f us CPU/request, hub GET %s %.0f/s %.1f us CPU/request\n' "$pair" "$1" "$2" "$route" "$3" "$4"
        pair=$((pair + 1))
    done
    python3 - "$dir/pairs" "$route" "$want" <<'PY'
import statistics, sys
pairs = [list(map(float, line.split())) for line in open(sys.argv[1])]
ratio = [hub / nginx for nginx, _, hub, _ in pairs]
cpu = [hub / nginx for _, nginx, _, hub in pairs]
print('GET %s (%s bytes): hub / nginx requests/s: median %.2f, %.2f-%.2f (goal >= 0.70)'
      % (sys.argv[2], sys.argv[3].split()[1], statistics.median(ratio), min(ratio), max(ratio)))
print('GET %s: hub / nginx CPU per request: median %.2f, %.2f-%.2f' % (sys.argv[2], statistics.median(cpu), min(cpu), max(cpu)))
PY
done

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
python3 -c "print('hub CPU with 100 WebSocket clients: %.2f%% of one core (goal < 5%%)' % (100.0 * ($after - $before) / $hz / ($end - $start)))"
sed -n 's/^messages /WebSocket messages received: /p' "$dir/ws.out"
