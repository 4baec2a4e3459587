#!/bin/sh
# Lints the API document with Redocly's CLI, installed from npm into a folder of the build tree
# on first use (from npm's cache when it is there). Fails on any error; warnings are shown.
# Usage: openapi_lint.sh <openapi_dump> <redocly config> <cli version> <tools folder>
set -eu
dump="$1"; config="$2"; version="$3"; tools="$4"
cli="$tools/node_modules/.bin/redocly"
# No telemetry and no update check: the test talks to nothing.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
if [ ! -x "$cli" ] || [ "$(cat "$tools/version" 2>/dev/null)" != "$version" ]; then
    rm -rf "$tools"
    mkdir -p "$tools"
    # From npm's cache alone first, then from the registry.
    if ! npm install --prefix "$tools" --no-audit --no-fund --offline "@redocly/cli@$version" >"$tools/install.log" 2>&1 &&
        ! npm install --prefix "$tools" --no-audit --no-fund "@redocly/cli@$version" >>"$tools/install.log" 2>&1; then
        echo "Could not install @redocly/cli@$version from npm:"; cat "$tools/install.log"; exit 1
    fi
    echo "$version" >"$tools/version"
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
"$dump" >"$dir/openapi.json"
cd "$dir"
"$cli" lint --config "$config" openapi.json
