#!/usr/bin/env bash
# Installs the build into a staging folder (DESTDIR) and runs the installed hub the way a desktop
# launcher does: from the home folder, on an X display (Xvfb, so that the tray loads its
# translations), inside a network namespace of the test bed. Checks the layout, the launcher file,
# that the program takes its libraries from the prefix, finds its translations, and serves its
# web root.
#
#   install_test.sh BUILD_DIR NETNS_SCRIPT
set -euo pipefail
build="$1"
netns_script="$2"

# Without them the test is skipped (77, see cmake/KestrinoTest.cmake); CI=true runs every test.
if [[ $EUID -ne 0 ]] || ! command -v ip >/dev/null || ! command -v Xvfb >/dev/null; then
    echo "needs root, ip and Xvfb"
    [[ "${CI:-}" == "true" ]] && exit 1
    exit 77
fi

work="$(mktemp -d)"
tag="$$-install"
ns="kstb-$tag-hub"
prefix=/opt/kestrino
root="$work/stage$prefix"
hub_pid=""
xvfb_pid=""

cleanup() {
    [[ -n "$hub_pid" ]] && kill -KILL "$hub_pid" 2>/dev/null || true
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
    "$netns_script" down "$tag" || true
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    for f in "$work/out" "$work/err"; do [[ -f "$f" ]] && { echo "--- $f"; cat "$f"; }; done
    exit 1
}

# Polls until the command succeeds; fails after a minute (a guard against a hang, not a timing check).
poll() {
    local what="$1"
    shift
    for _ in $(seq 600); do
        "$@" && return 0
        sleep 0.1
    done
    fail "timed out waiting for $what"
}

# The install as the README gives it, from a build tree it cannot write to (a tree mounted
# read-only, or another user's): the build tree is mounted read-only for the install alone, in a
# mount namespace of its own. CMake itself ends every install by writing the list of what it
# installed, install_manifest.txt, into the build tree; that one file is redirected to the test's.
manifest="$work/install_manifest.txt"
: >"$manifest"
[[ -e "$build/install_manifest.txt" ]] || : >"$build/install_manifest.txt"
unshare --mount --propagation private bash -c '
    set -e
    mount --bind "$1" "$1"
    mount -o remount,bind,ro "$1"
    mount --bind "$2" "$1/install_manifest.txt"
    if touch "$1/written-at-install" 2>/dev/null; then echo "the build tree is not read-only"; exit 1; fi
    DESTDIR="$3" cmake --install "$1" --prefix "$4" --strip' \
    install "$build" "$manifest" "$work/stage" "$prefix" >"$work/install.log" 2>&1 || {
    cat "$work/install.log"
    fail "cmake --install from a read-only build tree failed"
}

for f in bin/kestrino lib/libdevscout.so lib/libsockweave.so include/devscout/device_protocol.hpp \
    include/sockweave/socket_udp_async.hpp share/kestrino/www/vantrel/index.html \
    share/kestrino/translations_json/en.json share/icons/hicolor/48x48/apps/kestrino.png \
    share/icons/hicolor/scalable/apps/kestrino.svg share/applications/kestrino.desktop; do
    [[ -e "$root/$f" ]] || fail "$f is not installed"
done

desktop="$root/share/applications/kestrino.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate refuses the launcher"
grep -qx "Exec=$prefix/bin/kestrino %u" "$desktop" || fail "the launcher's Exec line: $(grep Exec "$desktop")"
grep -qx "MimeType=x-scheme-handler/kestrino;" "$desktop" || fail "the launcher does not handle kestrino:// links"
grep -qx "$prefix/share/applications/kestrino.desktop" "$manifest" || fail "the launcher is not in the install manifest"
# --strip: the program and the libraries carry no symbol table.
for f in bin/kestrino lib/libdevscout.so lib/libsockweave.so; do
    if readelf -S "$root/$f" | grep -q '\.symtab'; then fail "$f is not stripped"; fi
done

# The libraries come from the prefix, not from the build tree.
# ldd's output is read whole first: grep -q stops at the first match, and under pipefail ldd's
# write into the closed pipe would fail the check.
deps="$(ldd "$root/bin/kestrino")"
for lib in libdevscout libsockweave; do
    grep -qF "$lib.so.1 => $root/bin/../lib/$lib.so.1" <<<"$deps" ||
        fail "$lib is not taken from the prefix: $(grep "$lib" <<<"$deps")"
done

# A user's own folders, and an xdg-open that only records what the hub asks to open.
mkdir -p "$work"/{home,data,cache,run,tmp,bin}
chmod 700 "$work/run"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s/opened"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
# GTK's font cache stays allocated until the process ends; NO_AT_BRIDGE below keeps GTK off the
# accessibility bus, whose connection does the same.
printf 'leak:libfontconfig.so\n' >"$work/lsan.supp"

exec 3>"$work/display"
Xvfb -displayfd 3 -nolisten tcp -screen 0 640x480x24 >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec 3>&-
poll "Xvfb" test -s "$work/display"
display=":$(head -n1 "$work/display")"

"$netns_script" up "$tag"

ip_cmd="$(command -v ip)"
(
    cd "$work/home"
    exec env -i HOME="$work/home" XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" \
        XDG_RUNTIME_DIR="$work/run" TMPDIR="$work/tmp" DISPLAY="$display" NO_AT_BRIDGE=1 \
        PATH="$work/bin:/usr/local/bin:/usr/bin:/bin" \
        ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
        LSAN_OPTIONS="suppressions=$work/lsan.supp" \
        "$ip_cmd" netns exec "$ns" "$root/bin/kestrino" >"$work/out" 2>"$work/err"
) &
hub_pid=$!

poll "the web service" grep -q "Web service started$" "$work/out"
page="$("$ip_cmd" netns exec "$ns" curl -sf http://127.0.0.1:8080/)" || fail "GET / failed"
grep -q 'Kestrino is running' <<<"$page" || fail "GET / did not serve the web root's index.html: $page"
grep -q 'href="/docs/"' <<<"$page" || fail "the start page does not link to /docs/"
"$ip_cmd" netns exec "$ns" curl -sf -o /dev/null http://127.0.0.1:8080/docs/ || fail "GET /docs/ failed"

kill -INT "$hub_pid"
status=0
wait "$hub_pid" || status=$?
hub_pid=""
[[ $status -eq 0 ]] || fail "the hub ended with status $status"

grep -q "Website dir $root/share/kestrino/www/vantrel$" "$work/out" || fail "the web root is not the installed one"
grep -q "Tray service stopped$" "$work/out" || fail "the tray did not run"
if grep -q "Could not load translation" "$work/out"; then fail "the translations were not found"; fi

# The README's uninstall: the manifest names every installed file and link by its final path
# (here below the staging folder); only folders remain.
sed "s|^|$work/stage|" "$manifest" | xargs -d '\n' rm -f --
left="$(find "$work/stage" ! -type d)"
[[ -z "$left" ]] || fail "files left after removing the manifest's: $left"
echo "installed hub ran from $root"
