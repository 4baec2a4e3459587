#!/bin/sh
# The real hub's backup upload route against `cp` of the same file into the same folder. As root,
# with a release build:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --parallel 3 --target kestrino
#   bench/backup/upload_vs_cp.sh build/release/src/main/kestrino [rounds]
#
# `kestrino` runs in a network namespace of the script's own (bench/hub_in_netns.sh) with folders
# of its own; a client sends it the file from inside the namespace over its loopback (PUT
# /api/backup/import, the archive as the multipart part "file"), and the route writes it into the
# hub's temporary folder. `cp` copies the same file into that folder. Everything lies on a tmpfs
# the script mounts (BENCH_MB * 3 of room), so that neither side's time is the disk's writeback
# (on disk, cp's own time swings 9x). The hub, the client and cp run on the same cores, CORES
# (default 2-3). The client (CLIENT) is by default curl -F, which reads the file and copies it into
# the socket and costs about as much CPU a GiB as the route itself (0.50-0.55 s); CLIENT=sendfile
# sends it from a few lines of Python with sendfile, so that the client's own copies weigh little. Each round times one of each, which goes first alternating; the ratio is cp's time over
# the upload's (the route's throughput as a share of cp's). Printed: each round, then the median
# and range of the rounds (default 7), the cores and the load. Goal: at least 0.8.
#
# The file is random bytes, so no archive: the import that the upload starts ends at once with
# "Failed to decode backup file" and deletes it. BENCH_MB sets the file's size in MiB (default
# 1024). cp copies inside the kernel; the upload's bytes pass the client, the socket and the hub.
#
# On a shared 8-core VM at load 2.6-2.8 (7 rounds): 0.63x cp (0.60-0.66) on 2 cores; at load 7-16
# earlier, 0.41-0.58x on 2 cores and 0.55-0.60x on 4. A GiB costs the hub about 0.7 s of CPU beside cp's 0.4-0.7 s and curl's 0.5 s:
# the write into the file 0.27 s (a blocking-pool thread), the connection's thread 0.37 s (the
# socket's receive with its acknowledgements, the copies from the socket's buffer to the part's
# data and the delimiter search).
#
# Since the body is received straight into the buffers that go to the file, in batches of up to
# 256 KiB (7 rounds each, cores 4-5): 0.68x cp (0.65-0.70) at load 1.3, 0.71x (0.66-0.74) at load
# 0.8-0.9; the build before it, paired, 0.58x (0.54-0.61) at load 1.4 and 0.60x (0.56-0.66) at load
# 0.5-0.7. A GiB now costs the hub about 0.44 s of CPU (was 0.7 s), and the upload takes about as
# long as curl's own CPU time (0.50-0.55 s, on one core of the two, never waiting on the hub): curl
# is what bounds it. A 30-line C sink doing only recv into 1 MiB + memmem + write to tmpfs, with
# curl on the same 2 cores, reached 0.54x cp at load 0.1, 0.64x with the same 256 KiB batches.
#
# On the tree of today's last change (7 rounds each, cores 2-3): curl 0.66x cp (0.61-0.83) at load
# 0.9-1.0, the sendfile client 0.65x (0.63-0.67) at load 0.7-0.9. The upload itself runs at
# 1.8-1.9 GB/s; cp's own time is bimodal on this VM (2.2-2.3 GB/s in some runs, 2.8-3.1 GB/s in
# others), which moves the ratio more than the client does.
set -eu
KESTRINO=$(realpath "$1")
rounds="${2:-7}"
cores="${CORES:-2-3}"
mb="${BENCH_MB:-1024}"
client="${CLIENT:-curl}"
. "$(dirname -- "$0")/../hub_in_netns.sh"

bed_up_on_tmpfs $((mb * 3 + 64)) kestrino-upload-bench
head -c $((mb * 1048576)) /dev/urandom > "$dir/archive.zip"
hub_start "$dir/hub" "$cores" 8080
port=8080

uploads_left() { find "$dir/hub/tmp" -name 'kestrino_*.zip' | wc -l; }
copy_once() {
    start=$(date +%s%N)
    taskset -c "$cores" cp "$dir/archive.zip" "$dir/hub/tmp/copy.zip"
    end=$(date +%s%N)
    rm -f "$dir/hub/tmp/copy.zip"
    echo "scale=6; ($end - $start) / 1000000000" | bc
}
# The client's time, from its connect to the end of the reply: the status and the seconds.
send_with_sendfile() {
    in_bed taskset -c "$cores" python3 - "$dir/archive.zip" "$port" <<'PY'
import os, socket, sys, time
path, port = sys.argv[1], int(sys.argv[2])
boundary = "kestrino-bench-3f9a1c7e"
head = ('--%s\r\nContent-Disposition: form-data; name="file"; filename="archive.zip"\r\n'
        'Content-Type: application/zip\r\n\r\n' % boundary).encode()
tail = ("\r\n--%s--\r\n" % boundary).encode()
length = len(head) + os.path.getsize(path) + len(tail)
start = time.monotonic()
s = socket.create_connection(("127.0.0.1", port))
s.sendall(("PUT /api/backup/import HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: multipart/form-data; "
           "boundary=%s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (port, boundary, length)).encode() + head)
with open(path, "rb") as f:
    s.sendfile(f)  # os.sendfile: the file's pages go to the socket without a copy in the client
s.sendall(tail)
reply = b""
while piece := s.recv(65536):
    reply += piece
print(reply.split(b" ", 2)[1].decode(), "%.6f" % (time.monotonic() - start))
PY
}
send_with_curl() {
    in_bed taskset -c "$cores" curl -sS -o /dev/null -w '%{http_code} %{time_total}' -X PUT -H 'Expect:' \
        -F "file=@$dir/archive.zip;type=application/zip" "http://127.0.0.1:$port/api/backup/import"
}
upload_once() {
    set -- $(if [ "$client" = sendfile ]; then send_with_sendfile; else send_with_curl; fi)
    [ "$1" = 200 ] || { echo "upload answered $1" >&2; cat "$dir/hub/stdout.txt" >&2; exit 1; }
    # The import deletes the upload; wait for it before the next copy.
    while [ "$(uploads_left)" -gt 0 ]; do sleep 0.05; done
    echo "$2"
}

echo "hub, client ($client) and cp on cores $cores; $mb MiB on tmpfs"
upload_once > /dev/null  # warm-up
copy_once > /dev/null
: > "$dir/rounds"
i=0
while [ "$i" -lt "$rounds" ]; do
    i=$((i + 1))
    load=$(load_now)
    if [ $((i % 2)) -eq 1 ]; then
        cp_time=$(copy_once)
        upload_time=$(upload_once)
    else
        upload_time=$(upload_once)
        cp_time=$(copy_once)
    fi
    echo "$cp_time $upload_time $load" >> "$dir/rounds"
    python3 -c "import sys; c, u, mb = map(float, sys.argv[1:4]); print('round %s: cp %.3f s (%.0f MB/s), upload %.3f s (%.0f MB/s), ratio %.2f (load %s)' % (sys.argv[4], c, mb * 1.048576 / c, u, mb * 1.048576 / u, c / u, sys.argv[5]))" \
        "$cp_time" "$upload_time" "$mb" "$i" "$load"
done
echo
python3 - "$dir/rounds" "$cores" "$mb" "$client" <<'PY'
import statistics, sys
rows = [list(map(float, line.split())) for line in open(sys.argv[1])]
mb = float(sys.argv[3])
def spread(values, fmt):
    return (fmt + ' (' + fmt + '-' + fmt + ')') % (statistics.median(values), min(values), max(values))
ratio = [c / u for c, u, _ in rows]
load = [r[2] for r in rows]
print('Summary: backup upload route vs cp, %d MiB on tmpfs, %d alternating rounds, hub, client (%s) and cp on cores %s, load %.1f-%.1f'
      % (mb, len(rows), sys.argv[4], sys.argv[2], min(load), max(load)))
print('  MB/s: upload %s, cp %s; upload/cp %s, goal >= 0.80: %s'
      % (spread([mb * 1.048576 / u for _, u, _ in rows], '%.0f'), spread([mb * 1.048576 / c for c, _, _ in rows], '%.0f'),
         spread(ratio, '%.2f'), 'met' if statistics.median(ratio) >= 0.8 else 'NOT met'))
PY
