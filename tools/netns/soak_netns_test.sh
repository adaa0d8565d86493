#!/usr/bin/env bash
# orrim-soak across a path the kernel impairs (tools/netns/path.sh): the
# server side with --listen in one namespace, the client side with
# --connect in the other, the tool's own impairment off, and the library's
# figures checked against the kernel's.
#
#   soak_netns_test.sh SOAK
#
# Loss: every payload is below the fragment threshold, so a payload is one
# datagram and the library's packet loss is the share of datagrams that
# nftables dropped on the receiver's input hook. The tool's own count of
# lost payloads must match the drop counters within tool_points (only the
# datagrams still in flight at the very end may differ); the library's
# mean loss, which it reads from a 128-packet window every second, within
# library_points.
#
# RTT: the library's samples are differences of update times, whole ticks
# T; a datagram waits for the receiver's next tick on each side, and a lost
# acknowledging datagram makes the next one carry the ack, a tick later. So
# the average lies between 2 x delay rounded up to a tick (less 1 ms for
# the clock's wake-ups) and 2 x delay + 2T + T x loss/(1 - loss), plus
# rtt_slack_ms for a loaded machine.
#
# Exit 77 (skipped) with the reason when not root or a tool is missing.
set -u
soak=$1
here=$(cd "$(dirname "$0")" && pwd)
path="$here/path.sh"

delay_ms=20
loss_percent=10
tick_hz=60
duration_s=20
tool_points=0.5
library_points=2.0
rtt_slack_ms=5

if [ "$(id -u)" != 0 ]; then
    echo "SKIPPED: builds network namespaces, tap devices and nftables rules, which needs root"
    exit 77
fi
for tool in ip nft vde_switch wirefilter; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIPPED: $tool is missing (tools/ci/install_dependencies.sh installs it)"
        exit 77
    fi
done

name=orrimsoak$$
work=$(mktemp -d)
listener=
cleanup() {
    [ -n "$listener" ] && kill "$listener" 2>/dev/null
    "$path" down "$name"
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# shellcheck source=../../tests/support/shell_test.sh
. "$(dirname "$0")/../../tests/support/shell_test.sh"

"$path" up "$name" --delay "$delay_ms" --loss "$loss_percent" || fail "cannot build the path"

timeout 120 "$path" exec "$name" b "$soak" --listen 10.77.0.2:40000 --quiet \
    --listen-timeout 20 >"$work/listen.out" 2>&1 &
listener=$!
timeout 120 "$path" exec "$name" a "$soak" --connect 10.77.0.2:40000 --quiet \
    --duration "$duration_s" --tick-rate "$tick_hz" --fragment-ratio 0 \
    --peer-timeout 10 >"$work/connect.out" 2>&1
connect_status=$?
wait "$listener"
listen_status=$?
listener=
[ "$connect_status" = 0 ] || fail "--connect exited $connect_status"
[ "$listen_status" = 0 ] || fail "--listen exited $listen_status"
grep -q "verification: PASS" "$work/connect.out" || fail "no PASS"

# Figures of the report, client then server.
row() { # LABEL-REGEX FIELD-OFFSETS...
    awk -v label="$1" -v a="$2" -v b="$3" '$0 ~ label { gsub("%", ""); print $a, $b; exit }' \
        "$work/connect.out"
}
read -r library_client library_server < <(row "packet loss \\(library, mean\\)" 5 6)
read -r tool_client tool_server < <(row "payloads lost \\(tool\\)" 4 5)
read -r rtt_client rtt_server < <(row "rtt avg \\(library\\)" 4 6)
# Client-to-server datagrams are dropped on the server's side (b).
read -r seen_b dropped_b < <("$path" counters "$name" b)
read -r seen_a dropped_a < <("$path" counters "$name" a)

check() { # WHAT MEASURED EXPECTED TOLERANCE
    awk -v m="$2" -v e="$3" -v t="$4" 'BEGIN { exit !(m - e <= t && e - m <= t) }' ||
        fail "$1: $2, expected $3 +- $4"
    echo "ok: $1 $2, expected $3 +- $4"
}
kernel_client=$(awk -v d="$dropped_b" -v s="$seen_b" 'BEGIN { printf "%.2f", 100 * d / s }')
kernel_server=$(awk -v d="$dropped_a" -v s="$seen_a" 'BEGIN { printf "%.2f", 100 * d / s }')
echo "nftables: client->server $dropped_b of $seen_b dropped, server->client $dropped_a of $seen_a"
check "client payloads lost (tool)" "$tool_client" "$kernel_client" "$tool_points"
check "server payloads lost (tool)" "$tool_server" "$kernel_server" "$tool_points"
check "client mean packet loss (library)" "$library_client" "$kernel_client" "$library_points"
check "server mean packet loss (library)" "$library_server" "$kernel_server" "$library_points"

read -r rtt_low rtt_high < <(awk -v d="$delay_ms" -v hz="$tick_hz" -v p="$loss_percent" \
    -v slack="$rtt_slack_ms" 'BEGIN {
        t = 1000 / hz
        low = t * int((2 * d + t - 1e-9) / t)
        high = 2 * d + 2 * t + t * (p / 100) / (1 - p / 100)
        printf "%.2f %.2f\n", low - 1, high + slack }')
for side in client server; do
    rtt=$([ "$side" = client ] && echo "$rtt_client" || echo "$rtt_server")
    awk -v r="$rtt" -v lo="$rtt_low" -v hi="$rtt_high" 'BEGIN { exit !(r >= lo && r <= hi) }' ||
        fail "$side rtt avg $rtt ms, expected $rtt_low to $rtt_high ms"
    echo "ok: $side rtt avg $rtt ms, expected $rtt_low to $rtt_high ms"
done
echo "PASS"
