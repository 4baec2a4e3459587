#!/usr/bin/env bash
# Runs the README's "Trying the hub out safely" block as a newcomer would, and checks that the hub
# it starts sees its card and serves its API document. The block is read from README.md at test
# time and changed only where it must be: the program's path (this build's, which CTest made, so
# its build line is left out) and the names of the namespace and of the veth ends (this run's own,
# so that it cannot meet a user's). The hub runs with the test's own home and folders. The test
# runs as root, where `sudo` is not needed: the block's `sudo` runs its command as it stands.
#
# The block's parts, told apart by the program's line and by the comment "# afterwards":
#   the lines before the program's   set up the namespace
#   the program's line               starts the hub (in the foreground, stopped with Ctrl+C)
#   the lines after it               ask the running hub, from inside the namespace
#   the lines after "# afterwards"   remove what was set up, once the hub has stopped
#
#   readme_try_out_test.sh README KESTRINO_EXE
set -euo pipefail
readme="$1"
exe="$2"

if [[ $EUID -ne 0 ]] || ! command -v ip >/dev/null || ! command -v curl >/dev/null; then
    echo "needs root, ip and curl"
    [[ "${CI:-}" == "true" ]] && exit 1
    exit 77
fi

work="$(mktemp -d)"
ns="kstb-$$-try"  # the test beds' form: removed as stale once this process is gone
hub_if="kth$$"
dev_if="ktd$$"
hub_pgid=""

cleanup() {
    [[ -n "$hub_pgid" ]] && kill -KILL -- "-$hub_pgid" 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
    ip link del "$dev_if" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    for f in "$work/block.sh" "$work/out" "$work/err"; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
    exit 1
}

# Polls until the command succeeds; fails after a minute (a guard against a hang, not a timing check).
poll() {
    local what="$1" deadline=$((SECONDS + 60))
    shift
    while ((SECONDS < deadline)); do
        "$@" && return 0
        sleep 0.1
    done
    fail "timed out waiting for $what"
}

# The section's first sh block.
awk '/^## Trying the hub out safely$/ { in_section = 1; next }
     in_section && /^## / { exit }
     in_section && /^```sh$/ { in_block = 1; next }
     in_block && /^```$/ { exit }
     in_block { print }' "$readme" >"$work/block.sh"
[[ -s "$work/block.sh" ]] || fail "README.md has no sh block under \"## Trying the hub out safely\""

# Every address the block gives lies in the documentation ranges.
while read -r address; do
    [[ "$address" == 198.51.100.* || "$address" == 203.0.113.* ]] || fail "the block uses the address $address"
done < <(grep -oE '[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+' "$work/block.sh" | grep -v '^127\.')

setup=() hub_line="" asks=() teardown=() part=setup
while IFS= read -r line; do
    if [[ "$line" =~ ^#.*afterwards ]]; then part=teardown; continue; fi
    [[ -z "${line// /}" || "$line" =~ ^# ]] && continue
    if [[ "$line" =~ ^scripts/build ]]; then continue; fi
    line="${line//build\/release\/src\/main\/kestrino/$exe}"
    line="${line//kestrino-try/$ns}"
    line="${line//kt-hub/$hub_if}"
    line="${line//kt-dev/$dev_if}"
    case "$part" in
        setup)
            if [[ "$line" == *"$exe"* ]]; then hub_line="$line"; part=asks; else setup+=("$line"); fi ;;
        asks) asks+=("$line") ;;
        teardown) teardown+=("$line") ;;
    esac
done <"$work/block.sh"
[[ -n "$hub_line" ]] || fail "the block never starts build/release/src/main/kestrino"
((${#asks[@]} > 0)) || fail "the block asks nothing of the running hub"
((${#teardown[@]} > 0)) || fail "the block has no \"# afterwards\" part"

# A user's own folders, and an xdg-open that only records what the hub asks to open.
mkdir -p "$work"/{home,data,cache,run,tmp,bin}
chmod 700 "$work/run"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/opened"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_RUNTIME_DIR="$work/run"
export TMPDIR="$work/tmp" PATH="$work/bin:$PATH"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS PORT COLOR TESSELO_URL SKIP_STORAGE_CHECK
sudo_function='sudo() { "$@"; }'
eval "$sudo_function"

for line in "${setup[@]}"; do
    eval "$line" || fail "the set-up line failed: $line"
done

# In a session of its own, so that SIGINT to its group is what Ctrl+C in its terminal sends.
setsid bash -c "$sudo_function; $hub_line" >"$work/out" 2>"$work/err" &
hub_pgid=$!

poll "the web service" grep -q "Web service started$" "$work/out"
# The hub reads its cards as its discovery starts, just after its web service.
nics_listed() {
    ip netns exec "$ns" curl -sf http://127.0.0.1:8080/api/app | grep -q '"nics":\[{'
}
poll "a card in the hub's status" nics_listed

i=0
for line in "${asks[@]}"; do
    eval "$line" >"$work/reply.$i" || fail "the line failed: $line"
    reply="$work/reply.$i"
    if [[ "$line" == */api/app* ]]; then
        python3 - "$reply" "$hub_if" <<'PY' || fail "GET /api/app does not list the card $hub_if: $(cat "$reply")"
import json, sys
nics = json.load(open(sys.argv[1]))["nics"]
card = [n for n in nics if n["name"] == sys.argv[2]]
sys.exit(0 if card and any(a["ip"] == "198.51.100.1" for a in card[0]["addresses"]) else 1)
PY
        saw_app=1
    elif [[ "$line" == */docs/openapi.json* ]]; then
        python3 - "$reply" <<'PY' || fail "/docs/openapi.json is not the API document: $(head -c 300 "$reply")"
import json, sys
doc = json.load(open(sys.argv[1]))
sys.exit(0 if doc["openapi"].startswith("3.1") and doc["paths"] else 1)
PY
        saw_docs=1
    fi
    i=$((i + 1))
done
[[ -n "${saw_app:-}" ]] || fail "the block does not ask GET /api/app"
[[ -n "${saw_docs:-}" ]] || fail "the block does not ask for /docs/openapi.json"

# Ctrl+C in the hub's terminal.
kill -INT -- "-$hub_pgid"
status=0
wait "$hub_pgid" || status=$?
hub_pgid=""
[[ $status -eq 0 ]] || fail "the hub ended with status $status"
grep -q "Kestrino stopped$" "$work/out" || fail "the hub did not stop in order"

for line in "${teardown[@]}"; do
    eval "$line" || fail "the line failed: $line"
done
if ip netns list | grep -qw "$ns"; then fail "the namespace is still there"; fi
if ip link show "$dev_if" >/dev/null 2>&1; then fail "the veth is still there"; fi
echo "the README's block ran: $hub_line"
