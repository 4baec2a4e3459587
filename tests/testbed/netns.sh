#!/usr/bin/env bash
# Test bed of two network namespaces, a hub and a device, joined by two veth pairs:
#
#   hub namespace                         device namespace
#   hub0 198.51.100.1/24  <--- veth --->  dev0 198.51.100.2/24
#   hub1 203.0.113.1/24   <--- veth --->  dev1 203.0.113.2/24
#
# Broadcasts sent inside the bed never reach the machine's own interfaces.
#
#   netns.sh up TAG     builds kstb-TAG-hub and kstb-TAG-dev (removing stale beds first)
#   netns.sh down TAG   removes both namespaces of TAG; missing ones are not an error
#   netns.sh clean      removes the beds whose owning process has ended
#
# TAG starts with the owner's process id followed by "-" (for example 4711-0): a bed whose
# owner is gone (a crashed or killed test) is stale and removed by the next "up" or "clean".
set -euo pipefail

readonly prefix="kstb-"

die() {
    echo "netns.sh: $*" >&2
    exit 1
}

list_beds() {
    ip netns list 2>/dev/null | awk '{print $1}' | grep "^${prefix}" || true
}

delete_ns() {
    # Another run may be removing the same stale namespace at this moment.
    ip netns del "$1" 2>/dev/null || true
}

clean_stale() {
    local ns pid
    for ns in $(list_beds); do
        pid="${ns#"$prefix"}"
        pid="${pid%%-*}"
        [[ "$pid" =~ ^[0-9]+$ ]] || continue
        if ! kill -0 "$pid" 2>/dev/null; then
            delete_ns "$ns"
        fi
    done
}

check_tag() {
    [[ "${1:-}" =~ ^[0-9]+-[A-Za-z0-9]+$ ]] || die "TAG must look like <pid>-<word>, got '${1:-}'"
}

up() {
    check_tag "${1:-}"
    local hub="${prefix}$1-hub" dev="${prefix}$1-dev"
    clean_stale
    # A bed of this very tag can only be left over from an earlier process with the same id.
    delete_ns "$hub"
    delete_ns "$dev"

    ip netns add "$hub"
    ip netns add "$dev" || { delete_ns "$hub"; die "cannot create $dev"; }
    if ! build "$hub" "$dev"; then
        delete_ns "$hub"
        delete_ns "$dev"
        die "cannot build the links of bed $1"
    fi
    echo "$hub $dev"
}

build() {
    local hub="$1" dev="$2"
    ip -n "$hub" link set lo up &&
    ip -n "$dev" link set lo up &&
    ip -n "$hub" link add hub0 type veth peer name dev0 netns "$dev" &&
    ip -n "$hub" link add hub1 type veth peer name dev1 netns "$dev" &&
    ip -n "$hub" addr add 198.51.100.1/24 dev hub0 &&
    ip -n "$hub" addr add 203.0.113.1/24 dev hub1 &&
    ip -n "$dev" addr add 198.51.100.2/24 dev dev0 &&
    ip -n "$dev" addr add 203.0.113.2/24 dev dev1 &&
    ip -n "$hub" link set hub0 up &&
    ip -n "$hub" link set hub1 up &&
    ip -n "$dev" link set dev0 up &&
    ip -n "$dev" link set dev1 up
}

down() {
    check_tag "${1:-}"
    delete_ns "${prefix}$1-hub"
    delete_ns "${prefix}$1-dev"
}

command -v ip >/dev/null || die "iproute2's ip is not installed"
case "${1:-}" in
    up) up "${2:-}" ;;
    down) down "${2:-}" ;;
    clean) clean_stale ;;
    *) die "usage: netns.sh up TAG | down TAG | clean" ;;
esac
