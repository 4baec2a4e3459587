# Sourced by the benchmark scripts that measure the real hub (`kestrino`): a network namespace
# of the script's own, the hub started in it on given cores with folders of its own, and the
# clean-up. As root. The hub broadcasts discovery requests on every wired card, so it runs only
# inside a namespace bed (tests/testbed/netns.sh: the hub's side holds hub0 198.51.100.1/24 and
# hub1 203.0.113.1/24, veth pairs to a device namespace; nothing leaves the machine); the peers a
# benchmark measures it against run in the same namespace and talk to it over its loopback.
#
#   bed_up                    builds the bed kstb-<pid>-bench-hub/-dev; sets $bed
#   in_bed CMD...             runs CMD inside the hub's namespace
#   hub_start DIR CORES PORT  starts the hub pinned to CORES, its home, XDG folders and TMPDIR
#                             below DIR, and waits until its web service listens; sets $hub
#   hub_stop                  SIGINT, then waits for it (SIGKILL after 10 s)
#   bed_down                  stops the hub and removes the bed
#   bed_up_on_tmpfs MIB NAME  bed_up, and $dir a fresh folder on a tmpfs of MIB MiB named NAME;
#                             the bed, the tmpfs and the folder go when the script ends
#   load_now                  the 1-minute load average
#   cpu_count CORES           how many cores a taskset list names (2-3,6 -> 3)

bench_root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
netns_sh="$bench_root/../tests/testbed/netns.sh"
bed_tag="$$-bench"
bed=""
hub=""

bed_up() {
    [ "$(id -u)" = 0 ] || { echo "run as root: the hub runs in a network namespace of its own" >&2; exit 1; }
    bed=$("$netns_sh" up "$bed_tag" | cut -d' ' -f1)
    [ -n "$bed" ] || { echo "could not build the namespace bed" >&2; exit 1; }
}

in_bed() { ip netns exec "$bed" "$@"; }

hub_start() {
    hub_dir="$1"
    for d in home data cache run tmp; do mkdir -p "$hub_dir/$d"; done
    chmod 700 "$hub_dir/run"
    # `ip netns exec`, env and taskset each exec the next: $! is the hub's own process id.
    ip netns exec "$bed" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME="$hub_dir/home" \
        XDG_DATA_HOME="$hub_dir/data" XDG_CACHE_HOME="$hub_dir/cache" XDG_RUNTIME_DIR="$hub_dir/run" \
        TMPDIR="$hub_dir/tmp" KESTRINO_WIRED_INTERFACES=hub0,hub1 \
        taskset -c "$2" "$KESTRINO" --port "$3" > "$hub_dir/stdout.txt" 2> "$hub_dir/stderr.txt" &
    hub=$!
    tries=0
    until grep -q 'Web service started' "$hub_dir/stdout.txt" 2>/dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 600 ] || ! kill -0 "$hub" 2>/dev/null; then
            echo "the hub did not start:" >&2
            cat "$hub_dir/stdout.txt" "$hub_dir/stderr.txt" >&2
            exit 1
        fi
        sleep 0.05
    done
}

hub_stop() {
    [ -n "$hub" ] || return 0
    kill -INT "$hub" 2>/dev/null || true
    tries=0
    while kill -0 "$hub" 2>/dev/null && [ "$tries" -lt 200 ]; do
        sleep 0.05
        tries=$((tries + 1))
    done
    kill -KILL "$hub" 2>/dev/null || true
    wait "$hub" 2>/dev/null || true
    hub=""
}

bed_down() {
    hub_stop
    [ -n "$bed" ] && "$netns_sh" down "$bed_tag"
    bed=""
}

bed_up_on_tmpfs() {
    dir=$(mktemp -d)
    tmpfs_mounted=""
    trap 'bed_down; if [ -n "$tmpfs_mounted" ]; then umount "$dir"; fi; rm -rf "$dir"' EXIT
    trap 'exit 130' INT TERM
    bed_up
    mount -t tmpfs -o "size=${1}m,mode=700" "$2" "$dir"
    tmpfs_mounted=1
}

load_now() { cut -d' ' -f1 /proc/loadavg; }

cpu_count() {
    echo "$1" | tr ',' '\n' | awk -F- '{ n += (NF == 2 ? $2 - $1 + 1 : 1) } END { print n }'
}
