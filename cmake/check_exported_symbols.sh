#!/usr/bin/env bash
# check_exported_symbols.sh <nm> <shared library> <allowlist>
# Fails when the library's dynamic symbol table defines a symbol that no pattern of the allowlist
# matches, and lists those symbols; also when the library needs a fuzzer's coverage symbols. Patterns are extended regular expressions matched against the
# whole demangled name; blank lines and lines starting with "#" are skipped.
set -euo pipefail
nm="$1" library="$2" allowlist="$3"

patterns="$(mktemp)"
trap 'rm -f "$patterns"' EXIT
grep -Ev '^[[:space:]]*(#|$)' "$allowlist" >"$patterns" || true

# "<address> <type> <name>": the name may hold blanks, so only the first two fields go.
symbols="$("$nm" -D --defined-only --demangle "$library" | sed -E 's/^[0-9a-fA-F]* *[A-Za-z] //')"
if [[ -z "$symbols" ]]; then
    echo "$library exports no symbols at all" >&2
    exit 1
fi

# Coverage instrumentation for a fuzzer leaves the library needing symbols that only a fuzzer or a
# sanitized program defines: any other program that loads it fails to start.
coverage="$("$nm" -D --undefined-only "$library" | grep -E ' __sancov_' || true)"
if [[ -n "$coverage" ]]; then
    echo "$library carries a fuzzer's coverage instrumentation; it needs:"
    echo "$coverage"
    exit 1
fi

unexpected="$(grep -Evx -f "$patterns" <<<"$symbols" || true)"
if [[ -n "$unexpected" ]]; then
    echo "$library exports $(wc -l <<<"$unexpected") symbols outside its public interface ($allowlist):"
    echo "$unexpected"
    exit 1
fi
echo "$library: $(wc -l <<<"$symbols") exported symbols, all in $allowlist"
