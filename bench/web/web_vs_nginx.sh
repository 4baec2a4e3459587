#!/bin/sh
# The real hub's web server against nginx serving the same bytes. As root, with a release build:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --parallel 3 --target kestrino ws_clients
#   bench/web/web_vs_nginx.sh build/release/src/main/kestrino build/release/bench/web/ws_clients
#
# `kestrino` runs in a network namespace of the script's own (bench/hub_in_netns.sh) with folders
# of its own; nginx, wrk and the WebSocket clients run in the same namespace and reach both over
# its loopback. The hub and nginx are pinned to the same cores, wrk to others:
#   CORES      the servers' cores (default 2-3); nginx gets one worker a core, as the hub runs one
#              connection thread a core it may use
#   WRK_CORES  wrk's cores (default 4-5); one wrk thread a core
#   PAIRS      alternating pairs a route (default 5), RUN_SECONDS each run (default 5),
#              CONNECTIONS wrk holds open (default 32)
#   ROUTES     default: /api/app (the cheap JSON route, which gathers the status) and
#              /docs/openapi.json (the API document, built once and sent from memory through the
#              same request path)
#
# 1. For each route: requests/s and CPU time (user + system of every thread or worker) per
#    request of the hub and of nginx serving a static file of the hub's very answer (so that both
#    send as much), with nginx's usual settings (sendfile, tcp_nopush, keep-alive, access log
#    off as the hub logs no requests); pairs alternate which goes first. Printed: each pair, then
#    the medians and ranges, the cores and the load. Goals (median of the pairs' ratios): GET
#    /api/app at least 0.9x nginx's requests/s, the API document at least 1.0x.
# 2. The hub's CPU time while 100 status WebSocket clients receive their 1 Hz messages for 20 s.
#    Goal: below 5% of one core.
#
# The machine should be quiet: the load average is printed with each pair, and a figure taken
# while other work competes for the same cores means little.
#
# Last run, on a shared 8-core VM at load 2.8-3.6 (5 pairs): GET /api/app 1.41x nginx (1.39-1.42)
# at 0.71x its CPU a request, the API document 1.03x (1.00-1.24), 100 WebSocket clients 1.15 % of
# a core. Before, at load 3-7 (7 pairs): GET /api/app 1.38x nginx (1.33-1.43) at 0.74x its
# CPU a request (the status unchanged between requests, so its text is reused; writing it anew
# was about 30 % of a request's CPU); the API document 1.07x (0.75-1.35) at 0.75x the CPU; 100
# WebSocket clients 1.4 % of a core. The hub before, with 8 connection threads on the 2 cores and
# the text written for each request: /api/app 0.73x (0.66-0.75) at 1.39x the CPU.
set -eu
KESTRINO=$(realpath "$1")
ws_clients=$(realpath "$2")
cores="${CORES:-2-3}"
wrk_cores="${WRK_CORES:-4-5}"
pairs="${PAIRS:-5}"
seconds="${RUN_SECONDS:-5}"
connections="${CONNECTIONS:-32}"
. "$(dirname -- "$0")/../hub_in_netns.sh"

dir=$(mktemp -d)
cleanup() {
    [ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null || true
    bed_down
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

hub_port=8080
nginx_port=8081
workers=$(cpu_count "$cores")
wrk_threads=$(cpu_count "$wrk_cores")

bed_up
hub_start "$dir/hub" "$cores" "$hub_port"

# nginx: one worker a core of the hub's, one JSON file a route (the hub's answer, copied below).
mkdir -p "$dir/html" "$dir/logs"
cat > "$dir/nginx.conf" <<CONF
worker_processes $workers;
pid $dir/nginx.pid;
error_log $dir/logs/error.log;
events { worker_connections 1024; }
http {
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 65;
    access_log off;
    server {
        listen 127.0.0.1:$nginx_port;
        root $dir/html;
        location / { default_type application/json; }
    }
}
CONF
# nginx's workers run as an unprivileged user: they must be able to read the copies, or nginx
# answers every request with a short 403 and the comparison means nothing.
chmod 755 "$dir" "$dir/html"
in_bed taskset -c "$cores" nginx -c "$dir/nginx.conf" -p "$dir"

hz=$(getconf CLK_TCK)
# User + system clock ticks of the given processes.
ticks_of() { for pid in "$@"; do awk '{print $14 + $15}' "/proc/$pid/stat"; done | awk '{n += $1} END {print n}'; }
nginx_pids() { master=$(cat "$dir/nginx.pid"); echo "$master" $(pgrep -P "$master"); }
# "<requests/s> <CPU microseconds per request>" of one wrk run against $1, the CPU of the rest.
measure() {
    url="$1"
    shift
    before=$(ticks_of "$@")
    in_bed taskset -c "$wrk_cores" wrk -t"$wrk_threads" -c"$connections" -d"$seconds"s "$url" > "$dir/wrk.out"
    after=$(ticks_of "$@")
    if grep -q 'Non-2xx' "$dir/wrk.out"; then
        echo "$url answered with errors:" >&2
        cat "$dir/wrk.out" >&2
        exit 1
    fi
    rate=$(sed -n 's/^Requests\/sec: *//p' "$dir/wrk.out")
    requests=$(sed -n 's/^ *\([0-9][0-9]*\) requests in .*/\1/p' "$dir/wrk.out")
    python3 -c "print($rate, 1e6 * ($after - $before) / $hz / $requests)"
}

echo "hub and nginx ($workers workers) on cores $cores; wrk -t$wrk_threads -c$connections -d${seconds}s on cores $wrk_cores"
n=0
summary=""
for route in ${ROUTES:-/api/app /docs/openapi.json}; do
    n=$((n + 1))
    copy="answer$n.json"
    hub_url="http://127.0.0.1:$hub_port$route"
    nginx_url="http://127.0.0.1:$nginx_port/$copy"
    in_bed curl -sf "$hub_url" > "$dir/html/$copy"
    chmod 644 "$dir/html/$copy"
    # Both must send the same: checked before measuring.
    want="200 $(wc -c < "$dir/html/$copy")"
    got=$(in_bed curl -s -o /dev/null -w '%{http_code} %{size_download}' "$nginx_url")
    if [ "$got" != "$want" ]; then
        echo "nginx answers '$got' where the hub's answer to $route is '$want'" >&2
        exit 1
    fi
    # Warm-up: connections, caches and both servers' buffers.
    seconds_was=$seconds
    seconds=1
    measure "$nginx_url" $(nginx_pids) > /dev/null
    measure "$hub_url" "$hub" > /dev/null
    seconds=$seconds_was

    : > "$dir/pairs"
    pair=1
    while [ "$pair" -le "$pairs" ]; do
        load=$(load_now)
        if [ $((pair % 2)) -eq 1 ]; then
            nginx=$(measure "$nginx_url" $(nginx_pids))
            hub_figures=$(measure "$hub_url" "$hub")
        else
            hub_figures=$(measure "$hub_url" "$hub")
            nginx=$(measure "$nginx_url" $(nginx_pids))
        fi
        echo "$nginx $hub_figures $load" >> "$dir/pairs"
        set -- $nginx $hub_figures
        printf 'pair %d: GET %s: nginx %.0f/s %.1f us CPU/request, hub %.0f/s %.1f us CPU/request (load %s)\n' \
            "$pair" "$route" "$1" "$2" "$3" "$4" "$load"
        pair=$((pair + 1))
    done
    case "$route" in
        /api/app) goal=0.9 ;;
        /docs/openapi.json) goal=1.0 ;;
        *) goal="" ;;
    esac
    summary="$summary$(python3 - "$dir/pairs" "$route" "${want#200 }" "$goal" "$cores" "$workers" "$wrk_cores" \
        "$wrk_threads" "$connections" "$seconds" <<'PY'
import statistics, sys
path, route, size, goal, cores, workers, wrk_cores, wrk_threads, connections, seconds = sys.argv[1:]
rows = [list(map(float, line.split())) for line in open(path)]
def spread(values, fmt):
    return (fmt + ' (' + fmt + '-' + fmt + ')') % (statistics.median(values), min(values), max(values))
rate = [hub / nginx for nginx, _, hub, _, _ in rows]
cpu = [hub / nginx for _, nginx, _, hub, _ in rows]
load = [r[4] for r in rows]
verdict = ''
if goal:
    verdict = ', goal >= %s: %s' % (goal, 'met' if statistics.median(rate) >= float(goal) else 'NOT met')
print('GET %s (%s bytes): %d pairs of %s s, hub and nginx (%s workers) on cores %s, wrk -t%s -c%s on cores %s, load %.1f-%.1f'
      % (route, size, len(rows), seconds, workers, cores, wrk_threads, connections, wrk_cores, min(load), max(load)))
print('  requests/s: hub %s, nginx %s; hub/nginx %s%s'
      % (spread([r[2] for r in rows], '%.0f'), spread([r[0] for r in rows], '%.0f'), spread(rate, '%.2f'), verdict))
print('  CPU per request: hub %s us, nginx %s us; hub/nginx %s'
      % (spread([r[3] for r in rows], '%.1f'), spread([r[1] for r in rows], '%.1f'), spread(cpu, '%.2f')))
PY
)
"
done

# WebSocket: 100 clients for 20 s; the hub's user+system time from /proc.
in_bed taskset -c "$wrk_cores" "$ws_clients" "$hub_port" 100 20 > "$dir/ws.out" &
clients=$!
until grep -q READY "$dir/ws.out" 2>/dev/null; do sleep 0.05; done
load=$(load_now)
before=$(ticks_of "$hub")
start=$(date +%s.%N)
wait "$clients"
after=$(ticks_of "$hub")
end=$(date +%s.%N)
ws=$(python3 -c "print('hub CPU with 100 WebSocket clients for 20 s: %.2f%% of one core (goal < 5%%), load %s; %s'
    % (100.0 * ($after - $before) / $hz / ($end - $start), '$load', '$(sed -n 's/^messages /messages received: /p' "$dir/ws.out")'))")

echo
echo "Summary ($(uname -n), $(nproc) cores, kestrino $KESTRINO):"
printf '%s' "$summary"
echo "$ws"
