#!/bin/sh
# How long the real hub takes to stop on SIGINT: idle, and with a status WebSocket that never
# answers the close plus a connection that sent half a request head (each gets the stop grace, at
# the same time). As root, with a release build:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --parallel 3 --target kestrino
#   bench/web/stop_time.sh build/release/src/main/kestrino [rounds]
#
# `kestrino` runs in a network namespace of the script's own (bench/hub_in_netns.sh) on CORES
# (default 2-3), with its two test cards; it is started afresh for each stop and left idle for a
# second first. The time is from the signal to the end of the process. Printed: each stop, then
# the median and range of each kind (default 7 rounds of each), the cores and the load. Goals:
# idle < 0.2 s, with those clients < 1.3 s.
#
# On a shared 8-core VM at load 1.2-2.1 (7 rounds): idle 83 ms (71-88), with the clients 1,023 ms
# (1,019-1,026). Before the card sockets' receive threads were woken at their end (each waited
# out its 100-ms receive wait in turn, four in all): idle 280 ms (245-458), with the clients
# 1,198-1,380 ms.
set -eu
KESTRINO=$(realpath "$1")
rounds="${2:-7}"
cores="${CORES:-2-3}"
. "$(dirname -- "$0")/../hub_in_netns.sh"

dir=$(mktemp -d)
cleanup() {
    bed_down
    rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
bed_up

stop_once() {
    hub_start "$dir/hub" "$cores" 8080
    client=""
    if [ "$1" = clients ]; then
        in_bed python3 - <<'PY' &
import base64, os, socket, sys, time
ws = socket.create_connection(("127.0.0.1", 8080))
key = base64.b64encode(os.urandom(16)).decode()
ws.sendall(("GET /api/app/ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % key).encode())
if not ws.recv(200).startswith(b"HTTP/1.1 101"):
    sys.exit("the WebSocket was refused")
head = socket.create_connection(("127.0.0.1", 8080))
head.sendall(b"GET /api/app HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n")
time.sleep(10)  # reads nothing more, answers no close
PY
        client=$!
    fi
    sleep 1
    start=$(date +%s%N)
    kill -INT "$hub"
    wait "$hub" 2>/dev/null || true
    end=$(date +%s%N)
    hub=""
    [ -z "$client" ] || { kill "$client" 2>/dev/null || true; wait "$client" 2>/dev/null || true; }
    echo $(((end - start) / 1000000))
}

echo "hub on cores $cores"
: > "$dir/rounds"
i=0
while [ "$i" -lt "$rounds" ]; do
    i=$((i + 1))
    load=$(load_now)
    idle=$(stop_once idle)
    clients=$(stop_once clients)
    echo "round $i: idle $idle ms, with the clients $clients ms (load $load)"
    echo "$idle $clients $load" >> "$dir/rounds"
done
echo
python3 - "$dir/rounds" "$cores" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1])]
def spread(values):
    return '%.0f ms (%.0f-%.0f)' % (statistics.median(values), min(values), max(values))
idle = [r[0] for r in rows]
clients = [r[1] for r in rows]
load = [r[2] for r in rows]
print('Summary: stop on SIGINT, %d rounds, hub on cores %s, load %.1f-%.1f' % (len(rows), sys.argv[2], min(load), max(load)))
print('  idle %s, goal < 200 ms: %s' % (spread(idle), 'met' if statistics.median(idle) < 200 else 'NOT met'))
print('  with the clients %s, goal < 1300 ms: %s' % (spread(clients), 'met' if statistics.median(clients) < 1300 else 'NOT met'))
PY
