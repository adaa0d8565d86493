#!/usr/bin/env bash
# The perf test: runs bench/callgrind.sh on a bench build and fails when a
# headline count exceeds its ceiling in bench/count_ceilings.txt by more
# than 3 %. Exits 77 (skipped) without valgrind or with another compiler
# than the one the ceilings were measured with.
#
#   bench/check_counts.sh BUILD_DIR CXX
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$1"
cxx="$2"
ceilings="$root/bench/count_ceilings.txt"
tolerance=1.03

if ! command -v valgrind >/dev/null; then
    echo "valgrind is not installed: skipped"
    exit 77
fi
# The version line without the name it was called by (g++, c++).
measured_with="$(sed -n 's/^compiler [^ ]* //p' "$ceilings")"
compiler="$("$cxx" --version | head -n 1 | sed 's/^[^ ]* //')"
if [ "$compiler" != "$measured_with" ]; then
    echo "the ceilings were measured with '$measured_with', this build uses '$compiler': skipped"
    exit 77
fi

report="$(bash "$root/bench/callgrind.sh" --build-dir "$build_dir")"
# "  name total / items", or for the cold updates "  name Ir, D1, LL / items".
figure_of() {
    printf '%s\n' "$report" | awk -v name="$1" '
        $1 == name {
            gsub(",", "", $2); gsub(",", "", $3)
            value = (NF == 6) ? $3 : $2
            printf "%.1f", value / $NF
        }'
}

# The connection library's scenarios are there only when the library is
# built (it needs libsodium); without them their ceilings are skipped.
has_connections=0
if printf '%s\n' "$report" | grep -q '^  connections_'; then
    has_connections=1
fi

failed=0
while read -r name ceiling; do
    case "$name" in '' | '#'* | compiler) continue ;; esac
    figure="$(figure_of "$name")"
    if [ -z "$figure" ] && [ "$has_connections" -eq 0 ] && [ "${name#connections_}" != "$name" ]; then
        echo "skip $name: the connection library is not built (no libsodium)"
        continue
    fi
    if [ -z "$figure" ]; then
        echo "FAIL $name: not in the report of bench/callgrind.sh"
        failed=1
        continue
    fi
    if awk -v f="$figure" -v c="$ceiling" -v t="$tolerance" 'BEGIN { exit !(f > c * t) }'; then
        echo "FAIL $name: $figure per item, above its ceiling $ceiling by more than 3 %"
        failed=1
    else
        echo "ok   $name: $figure per item (ceiling $ceiling)"
    fi
done <"$ceilings"
if [ "$failed" -ne 0 ]; then
    echo "A count rose: find the cause with bash bench/callgrind.sh --profile; when the rise is"
    echo "meant, write the new figure in bench/count_ceilings.txt (see its head)."
fi
exit "$failed"
