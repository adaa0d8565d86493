#!/usr/bin/env bash
# Builds the libFuzzer targets (the "fuzz" preset: clang, ASan and UBSan) and
# runs each one on its seed corpus and kept reproducers for the given number
# of seconds (default 30). Any crash, leak, sanitizer report, timeout or
# failed check stops the run with a non-zero status; the input that caused it
# is kept in build/fuzz/artifacts/.
#
#   fuzz/run.sh [seconds] [target...]
#
# New inputs found along the way go to build/fuzz/grown/<target>/, never into
# fuzz/corpus/; see fuzz/README.md for folding them in.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
shift || true
if [ "$#" -gt 0 ]; then
    targets=("$@")
else
    targets=(fuzz_packet_header fuzz_fragment_header fuzz_endpoint fuzz_sequence_buffer fuzz_messages fuzz_soak_record fuzz_connections)
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

artifacts=build/fuzz/artifacts
mkdir -p "$artifacts"
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

summary=()
for target in "${targets[@]}"; do
    grown="build/fuzz/grown/$target"
    mkdir -p "$grown"
    log="build/fuzz/$target.log"
    echo "== $target: ${seconds} s"
    status=0
    "build/fuzz/fuzz/$target" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$target-" \
        "$grown" "fuzz/corpus/$target" "fuzz/regressions/$target" >"$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|check failed' "$log"; then
        tail -n 60 "$log" >&2
        echo "$target failed (status $status); see $log and $artifacts/" >&2
        exit 1
    fi
    summary+=("$target: ${runs:-?} executions in ${seconds} s, no findings")
done
printf '%s\n' "${summary[@]}"
