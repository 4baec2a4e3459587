#!/bin/sh
# The real hub's backup export against 7-Zip writing a ZIP of the same files with Deflate on as
# many threads (`7z a -tzip -mm=Deflate -mx=5 -mmt=N`), on the same cores. As root, with a release
# build:
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   cmake --build build/release --parallel 3 --target kestrino make_bench_images
#   for c in 2-3 2-5 0-7; do CORES=$c bench/backup/export_vs_7z.sh build/release/src/main/kestrino \
#       build/release/bench/backup/make_bench_images; done
#
# `kestrino` runs in a network namespace of the script's own (bench/hub_in_netns.sh) with its
# folders on a tmpfs the script mounts, so that the disk's writeback times neither side. Its
# images folder holds BENCH_MB MiB (default 256) of PNG-like files (already compressed, so they
# barely shrink), then as much of BMP-like files (raw pixels), each with its database row. A round
# of the hub is POST /api/backup/export until its archive takes its name in the backups folder; a
# round of 7z archives the same database and images folder into the same folder. Each round times
# one of each, which goes first alternating (ROUNDS, default 5); the ratio is 7z's time over the
# hub's. Printed: each round, then per kind the median and range, the cores and the load. Goal: at
# least 1.3 on 2, 4 and 8 cores.
#
# On a shared 8-core VM (5 rounds, 256 MiB of each kind), png / bmp: 2.15x (2.13-2.23) / 2.26x
# (2.21-2.27) on cores 2-3 at load 0.9-1.6; 2.31x (2.28-2.33) / 2.36x (2.30-2.43) on 2-5 at load
# 1.8-2.8; 2.49x (2.42-2.54) / 2.56x (2.47-2.64) on 0-7 at load 2.6-3.9. Earlier the same day, at
# load 3-5.6: 2.35/2.40x on 0-1, 2.42/2.41x on 0-3, 2.50/2.58x on 0-7. The hub's workers deflate
# with libdeflate (level 6), about 1.8x zlib's level 6 on a core, which runs at 7z's own speed.
set -eu
KESTRINO=$(realpath "$1")
MAKE_IMAGES=$(realpath "$2")
rounds="${ROUNDS:-5}"
cores="${CORES:-2-3}"
mb="${BENCH_MB:-256}"
. "$(dirname -- "$0")/../hub_in_netns.sh"
threads=$(cpu_count "$cores")

bed_up_on_tmpfs $((mb * 4 + 256)) kestrino-export-bench
data="$dir/hub/data/kestrino/data"
backups="$data/backups"

# One export through the route; its seconds, from the request to the archive under its name.
export_once() {
    in_bed taskset -c "$cores" python3 - "$backups" <<'PY'
import glob, http.client, os, sys, time
backups = sys.argv[1]
start = time.monotonic()
c = http.client.HTTPConnection("127.0.0.1", 8080)
c.request("POST", "/api/backup/export", body='{"deleteData":false}', headers={"Content-Type": "application/json"})
r = c.getresponse()
if r.status != 200:
    sys.exit("export answered %d: %s" % (r.status, r.read()))
while not glob.glob(os.path.join(backups, "kestrino_*.zip")):
    time.sleep(0.002)
print("%.6f" % (time.monotonic() - start))
PY
}
seven_once() {
    start=$(date +%s%N)
    (cd "$data" && taskset -c "$cores" 7z a -tzip -mm=Deflate -mx=5 -mmt="$threads" "$backups/anchor.zip" \
        db.sqlite3 images > /dev/null)
    end=$(date +%s%N)
    echo "scale=6; ($end - $start) / 1000000000" | bc
}
clear_backups() {
    # The hub's export may still remove its database copy; its archive is complete once named.
    sleep 0.2
    rm -f "$backups"/kestrino_*.zip "$backups/anchor.zip"
}

# A first start makes the database; the rows go in while the hub is stopped.
hub_start "$dir/hub" "$cores" 8080
hub_stop
echo "hub and 7z on cores $cores ($threads threads); $mb MiB of each kind on tmpfs"
: > "$dir/rounds"
for kind in png bmp; do
    rm -rf "$data/images"
    "$MAKE_IMAGES" "$kind" "$mb" "$data/images" > "$dir/rows.sql"
    sqlite3 "$data/db.sqlite3" "DELETE FROM image_data;" < /dev/null
    sqlite3 "$data/db.sqlite3" < "$dir/rows.sql"
    hub_start "$dir/hub" "$cores" 8080
    export_once > /dev/null  # warm-up of each, untimed; the hub's archive must hold every image
    entries=$(unzip -Z1 "$backups"/kestrino_*.zip | wc -l)
    files=$(find "$data/images" -type f | wc -l)
    [ "$entries" -eq $((files + 2)) ] || { echo "the hub archived $entries entries for $files images" >&2; exit 1; }
    clear_backups
    seven_once > /dev/null; clear_backups
    i=0
    while [ "$i" -lt "$rounds" ]; do
        i=$((i + 1))
        load=$(load_now)
        if [ $((i % 2)) -eq 1 ]; then
            hub_time=$(export_once); clear_backups
            seven_time=$(seven_once); clear_backups
        else
            seven_time=$(seven_once); clear_backups
            hub_time=$(export_once); clear_backups
        fi
        echo "$kind $seven_time $hub_time $load" >> "$dir/rounds"
        python3 -c "import sys; s, h, mb = map(float, sys.argv[1:4]); print('%s round %s: 7z %.3f s (%.0f MB/s), hub %.3f s (%.0f MB/s), ratio %.2f (load %s)' % (sys.argv[6], sys.argv[4], s, mb * 1.048576 / s, h, mb * 1.048576 / h, s / h, sys.argv[5]))" \
            "$seven_time" "$hub_time" "$mb" "$i" "$load" "$kind"
    done
    hub_stop
done
echo
python3 - "$dir/rounds" "$cores" "$mb" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
mb = float(sys.argv[3])
def spread(values, fmt):
    return (fmt + ' (' + fmt + '-' + fmt + ')') % (statistics.median(values), min(values), max(values))
for kind in ('png', 'bmp'):
    mine = [(float(s), float(h), float(l)) for k, s, h, l in rows if k == kind]
    ratio = [s / h for s, h, _ in mine]
    load = [l for _, _, l in mine]
    print('Summary %s: backup export route vs 7z, %d MiB on tmpfs, %d alternating rounds, cores %s, load %.1f-%.1f'
          % (kind, mb, len(mine), sys.argv[2], min(load), max(load)))
    print('  MB/s: hub %s, 7z %s; hub/7z %s, goal >= 1.30: %s'
          % (spread([mb * 1.048576 / h for _, h, _ in mine], '%.0f'), spread([mb * 1.048576 / s for s, _, _ in mine], '%.0f'),
             spread(ratio, '%.2f'), 'met' if statistics.median(ratio) >= 1.3 else 'NOT met'))
PY
