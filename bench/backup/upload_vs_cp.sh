#!/bin/sh
# Run by hand on a quiet machine, with an optimised build:
#   bench/backup/upload_vs_cp.sh <build>/tests/service/web/web_test_server [rounds]
#
# The backup upload route (PUT /api/backup/import over loopback, the archive as the multipart part
# "file", sent by curl) against `cp` of the same 1 GiB file into the same folder (the hub's
# temporary folder, where the route writes its upload), alternated in one run. Each round gives
# the ratio of the route's throughput to cp's (cp time / upload time); printed: the median and the
# range over the rounds, and the load average. Goal: at least 0.5.
#
# The file is random bytes, so no archive: the import that the upload starts ends at once with
# "Failed to decode backup file" and deletes it. BENCH_DIR sets where the files go (default
# /var/tmp; the folder must hold 3 GiB), BENCH_MB the file's size in MiB (default 1024). cp copies
# inside the kernel (copy_file_range); the upload's bytes pass curl, the socket and the hub.
set -eu
server="$1"
rounds="${2:-5}"
dir=$(mktemp -d -p "${BENCH_DIR:-/var/tmp}" kestrino-upload-bench-XXXXXX)
cleanup() {
    [ -n "${hub:-}" ] && kill "$hub" 2>/dev/null && wait "$hub" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

mb="${BENCH_MB:-1024}"
head -c $((mb * 1048576)) /dev/urandom > "$dir/archive.zip"
mkdir -p "$dir/hub/tmp"
"$server" "$dir/hub" > "$dir/hub.out" 2> "$dir/hub.err" &
hub=$!
until grep -q '^PORT ' "$dir/hub.out" 2>/dev/null; do sleep 0.05; done
port=$(sed -n 's/^PORT //p' "$dir/hub.out")
folder="$dir/hub/tmp"

now() { date +%s.%N; }
uploads_left() { find "$folder" -name 'kestrino_*.zip' | wc -l; }

: > "$dir/ratios"
i=0
while [ "$i" -lt "$rounds" ]; do
    i=$((i + 1))
    # Each copy starts with no dirty pages of the one before, so that neither pays for the other's.
    sync
    start=$(now)
    cp "$dir/archive.zip" "$folder/copy.zip"
    end=$(now)
    cp_time=$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$end")
    rm -f "$folder/copy.zip"

    sync
    start=$(now)
    code=$(curl -sS -o /dev/null -w '%{http_code}' -X PUT -H 'Expect:' \
        -F "file=@$dir/archive.zip;type=application/zip" "http://127.0.0.1:$port/api/backup/import")
    end=$(now)
    [ "$code" = 200 ] || { echo "upload answered $code"; cat "$dir/hub.err"; exit 1; }
    upload_time=$(python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$start" "$end")
    # The import deletes the upload; wait for it before the next round.
    while [ "$(uploads_left)" -gt 0 ]; do sleep 0.05; done

    python3 -c "import sys; c, u = float(sys.argv[1]), float(sys.argv[2]); print('round %d: cp %.2f s (%.0f MB/s), upload %.2f s (%.0f MB/s), ratio %.2f' % (int(sys.argv[3]), c, float(sys.argv[4]) * 1.048576 / c, u, float(sys.argv[4]) * 1.048576 / u, c / u))" "$cp_time" "$upload_time" "$i" "$mb"
    python3 -c "import sys; print(float(sys.argv[1]) / float(sys.argv[2]))" "$cp_time" "$upload_time" >> "$dir/ratios"
done
python3 - "$dir/ratios" <<'PY'
import statistics, sys
r = [float(line) for line in open(sys.argv[1])]
print('upload / cp throughput: median %.2f, range %.2f-%.2f over %d rounds (goal >= 0.50)' % (statistics.median(r), min(r), max(r), len(r)))
PY
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
