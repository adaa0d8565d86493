#!/usr/bin/env bash
# Counts the instructions of orrim's hot paths under callgrind and prints
# them per packet, per update, per ack-bits generation, per fragmented
# payload and, for the connection library, per datagram of a flood, per
# lookup and per connection-tick, as table rows ready to paste into
# docs/PERFORMANCE.md.
#
#   bench/callgrind.sh [--build-dir DIR] [--profile]
#
# --build-dir  the build tree holding bench/orrim_count_instructions
#              (default build/bench; configured with the bench preset and
#              built when missing)
# --profile    also list, for each scenario, the functions that spend the
#              instructions (self cost, top 12), and for each scenario of
#              the cache simulation those that miss the first-level data
#              cache
#
# The scenario is fixed (bench/count_instructions.cpp) and callgrind counts
# exactly, so two runs of the same build print the same numbers. Only the
# measured loops are collected: setup, warm-up and the process around them
# are not. The counts include the small harness that drives each loop (a
# loop step, the callbacks that pass datagrams between the two endpoints)
# and glibc's memcpy as valgrind's CPU model selects it.
#
# A second run, with callgrind's cache simulation, counts the cache lines
# that an update of one of 2 000 endpoints misses in the first-level data
# cache and in the last-level cache, after a tick's traffic of all of them,
# and those of a connection server's tick of 2 000 connections with its
# clients' ticks between, per connection; the simulated cache sizes are
# those valgrind takes from the processor, printed above that table.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$root/build/bench"
profile=0
while [ $# -gt 0 ]; do
    case "$1" in
    --build-dir) build_dir="$(cd "$2" && pwd)"; shift 2 ;;
    --profile) profile=1; shift ;;
    -h | --help) sed -n '2,30p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "callgrind.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done

command -v valgrind >/dev/null || { echo "callgrind.sh: valgrind is not installed" >&2; exit 1; }
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    (cd "$root" && cmake --preset bench >/dev/null)
fi
cmake --build "$build_dir" --target orrim_count_instructions >/dev/null
program="$build_dir/bench/orrim_count_instructions"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

valgrind --tool=callgrind --collect-atstart=no --compress-strings=no --compress-pos=no \
    --callgrind-out-file="$work/callgrind.out" "$program" >"$work/scenarios.txt" \
    2>"$work/valgrind.txt" || {
    cat "$work/valgrind.txt" >&2
    exit 1
}

# The cold updates, with the cache simulation on, in a run of their own so
# that the other scenarios' counts stay those of a plain run. The warm-up
# of their endpoints runs uninstrumented; the program starts the
# instrumentation, and with it the simulated caches, a few ticks before
# it collects.
valgrind --tool=callgrind --cache-sim=yes --instr-atstart=no --collect-atstart=no \
    --compress-strings=no --compress-pos=no --callgrind-out-file="$work/cache.out" \
    "$program" --cold >"$work/cache_scenarios.txt" 2>"$work/cache_valgrind.txt" || {
    cat "$work/cache_valgrind.txt" >&2
    exit 1
}

# The dump named after a scenario, among the dumps of run $2 (default the
# first).
dump_of() {
    grep -l -x "desc: Trigger: Client Request: $1" "$work"/"${2:-callgrind}".out.* | head -n 1
}

total_of() {
    awk '/^totals:/ { print $2 }' "$1"
}

# $1 / $2 to one decimal.
divided() {
    awk -v t="$1" -v n="$2" 'BEGIN { printf "%.1f", t / n }'
}

# The sum of the named events (Ir, D1mr, ...) in a dump's totals; callgrind
# leaves out the zeros at the end of the line.
events_of() {
    awk -v wanted="$2" '
        BEGIN { n = split(wanted, names, ",") }
        /^events:/ { for (i = 2; i <= NF; ++i) { column[$i] = i } }
        /^totals:/ {
            sum = 0
            for (k = 1; k <= n; ++k) { c = column[names[k]]; if (c && c <= NF) sum += $c }
            print sum
        }' "$1"
}

# Self cost per function: every cost line except the one after `calls=`,
# which is the callee's inclusive cost.
profile_of() {
    awk -v total="$2" '
        /^fn=/ { fn = substr($0, 4); next }
        /^calls=/ { skip = 1; next }
        /^[0-9+*-]/ { if (skip) { skip = 0 } else { self[fn] += $2 }; next }
        END {
            for (f in self) printf "%12d  %5.1f%%  %s\n", self[f], 100 * self[f] / total, f
        }' "$1" | sort -rn | head -n 12
}

# The same, of the first-level data cache misses (read + write) of a dump
# of the cache simulation: a cost line is the position, then the events in
# the order of the events: line.
misses_of() {
    awk -v total="$2" '
        /^events:/ { for (i = 2; i <= NF; ++i) { column[$i] = i } }
        /^fn=/ { fn = substr($0, 4); next }
        /^calls=/ { skip = 1; next }
        /^[0-9+*-]/ {
            if (skip) { skip = 0; next }
            self[fn] += $(column["D1mr"]) + $(column["D1mw"])
            next
        }
        END {
            for (f in self) if (self[f] > 0) printf "%12d  %5.1f%%  %s\n", self[f], 100 * self[f] / total, f
        }' "$1" | sort -rn | head -n 12
}

version="$(valgrind --version)"
commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
dirty=""
if ! git -C "$root" diff --quiet HEAD -- src include 2>/dev/null; then
    dirty=" + uncommitted changes in src/ or include/"
fi
echo "Instructions counted by $version (callgrind), $(date -u +%Y-%m-%d), commit $commit$dirty"
echo
echo "| Figure | Instructions | Goal |"
echo "|---|---:|---|"
while IFS=$'\t' read -r tag name items label goal; do
    [ "$tag" = scenario ] || continue
    echo "| $label | $(divided "$(total_of "$(dump_of "$name")")" "$items") | ${goal/<=/≤} |"
done <"$work/scenarios.txt"
echo
echo "Cache lines missed per item (an update, a connection-tick), simulated by callgrind --cache-sim=yes ($(
    dump="$(dump_of update_after_server_tick cache)"
    sed -n 's/^desc: \(I1\|D1\|LL\) cache: \(.*\)/\1 \2/p' "$dump" | paste -sd ';' | sed 's/;/; /g'
)):"
echo
echo "| Figure | D1 misses (read + write) | LL misses (read + write) | Instructions | Goal |"
echo "|---|---:|---:|---:|---|"
while IFS=$'\t' read -r tag name items label goal; do
    [ "$tag" = cache ] || continue
    dump="$(dump_of "$name" cache)"
    per_update() { divided "$(events_of "$dump" "$1")" "$items"; }
    echo "| $label | $(per_update D1mr,D1mw) | $(per_update DLmr,DLmw) | $(per_update Ir) | ${goal/<=/≤} |"
done <"$work/cache_scenarios.txt"
echo
grep -E '^(memory|sizes)' "$work/scenarios.txt" | cut -f2- | sed 's/^/Memory: /'
grep -E '^note' "$work/scenarios.txt" | cut -f2- | sed 's/^/Note: /' || true
echo
echo "Raw totals (instructions / items; for the cold updates instructions, D1 and LL misses / items):"
while IFS=$'\t' read -r tag name items _ _; do
    [ "$tag" = scenario ] || continue
    echo "  $name $(total_of "$(dump_of "$name")") / $items"
done <"$work/scenarios.txt"
while IFS=$'\t' read -r tag name items _ _; do
    [ "$tag" = cache ] || continue
    dump="$(dump_of "$name" cache)"
    echo "  $name $(events_of "$dump" Ir), $(events_of "$dump" D1mr,D1mw), $(events_of "$dump" DLmr,DLmw) / $items"
done <"$work/cache_scenarios.txt"

if [ "$profile" -eq 1 ]; then
    while IFS=$'\t' read -r tag name items _ _; do
        [ "$tag" = scenario ] || continue
        dump="$(dump_of "$name")"
        total="$(total_of "$dump")"
        echo
        echo "Where $name spends its $total instructions ($items items), self cost:"
        profile_of "$dump" "$total"
    done <"$work/scenarios.txt"
    while IFS=$'\t' read -r tag name items _ _; do
        [ "$tag" = cache ] || continue
        dump="$(dump_of "$name" cache)"
        total="$(events_of "$dump" D1mr,D1mw)"
        echo
        echo "Where $name misses its $total first-level data cache lines ($items items), self:"
        misses_of "$dump" "$total"
    done <"$work/cache_scenarios.txt"
fi
