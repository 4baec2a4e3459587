#!/bin/sh
# End to end through curl: a web service over a scratch folder, probed the way a user or script
# would. Usage: web_end_to_end.sh <web_test_server>
set -eu
server="$1"
dir=$(mktemp -d)
out="$dir/server.out"
cleanup() {
    [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT

mkdir -p "$dir/www"
printf '<h1>hub</h1>' > "$dir/www/index.html"
"$server" "$dir" >"$out" 2>"$dir/server.err" &
pid=$!
i=0
until grep -q '^PORT ' "$out" 2>/dev/null; do
    i=$((i + 1)); [ "$i" -lt 400 ] || { echo "server did not start"; cat "$dir/server.err"; exit 1; }
    sleep 0.05
done
port=$(sed -n 's/^PORT //p' "$out")
base="http://127.0.0.1:$port"
fail=0
check() {  # name expected actual
    if [ "$2" != "$3" ]; then echo "FAIL $1: expected [$2], got [$3]"; fail=1; else echo "ok   $1"; fi
}

check "index page" '<h1>hub</h1>' "$(curl -s "$base/")"
check "status is JSON" 'application/json' "$(curl -s -o /dev/null -w '%{content_type}' "$base/api/app")"
check "set theme" '{"message":"Success"}' \
    "$(curl -s -X PUT -H 'Content-Type: application/json' -d '{"value":"dark"}' "$base/api/app/theme")"
check "theme took" '"dark"' "$(curl -s "$base/api/app" | sed -n 's/^{"theme":\("[a-z]*"\).*/\1/p')"
check "no content type" '415 Expected request with `Content-Type: application/json`' \
    "$(curl -s -X PUT -w '%{http_code}' -o "$dir/body" -d '{"value":"dark"}' "$base/api/app/theme" -H 'Content-Type:'; printf ' '; cat "$dir/body")"
check "bad literal" '422 Failed to deserialize the JSON body into the target type: value: unknown variant `Dark`, expected `light` or `dark` at line 1 column 15' \
    "$(curl -s -X PUT -w '%{http_code}' -o "$dir/body" -H 'Content-Type: application/json' -d '{"value":"Dark"}' "$base/api/app/theme"; printf ' '; cat "$dir/body")"
check "method not allowed" '405 GET,HEAD' \
    "$(curl -s -X POST -o /dev/null -D "$dir/head" -w '%{http_code}' "$base/api/app"; printf ' '; sed -n 's/^[Aa]llow: \(.*\)\r$/\1/p' "$dir/head")"
check "missing page" '404 /' \
    "$(curl -s -o /dev/null -D "$dir/head" -w '%{http_code}' "$base/nothing"; printf ' '; sed -n 's/^[Ll]ocation: \(.*\)\r$/\1/p' "$dir/head")"
check "docs redirect" '303' "$(curl -s -o /dev/null -w '%{http_code}' "$base/docs")"
check "api document" '"3.1.0"' "$(curl -s "$base/docs/openapi.json" | sed -n 's/^{"openapi":\("[0-9.]*"\).*/\1/p')"
check "foreign origin" '403' "$(curl -s -o /dev/null -w '%{http_code}' -H 'Origin: https://evil.example' "$base/api/app")"
check "foreign host" '403' "$(curl -s -o /dev/null -w '%{http_code}' -H 'Host: rebound.example' "$base/api/app")"
check "escape attempt" '404' "$(curl -s --path-as-is -o /dev/null -w '%{http_code}' "$base/%2e%2e/%2e%2e/etc/passwd")"
head -c 2097153 /dev/zero | tr '\0' ' ' > "$dir/big"
check "body limit" '413' \
    "$(curl -s -X PUT -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' --data-binary @"$dir/big" "$base/api/app/theme")"

kill -TERM "$pid"
wait "$pid" || true
pid=
check "graceful stop" '1' "$(grep -c 'Web service stopped' "$dir/server.err")"
exit $fail
