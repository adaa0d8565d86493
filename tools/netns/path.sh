#!/usr/bin/env bash
# A network path that the kernel impairs, between two network namespaces:
# NAME-a (10.77.0.1, fd77::1) and NAME-b (10.77.0.2, fd77::2), each with a
# tap device on a vde_switch of its own, the two switches joined by
# wirefilter, which delays every frame in both directions (wirefilter plugs
# into both switches itself: never through dpipe, which damages frames).
# Loss comes from nftables on each namespace's input hook, so that a drop is
# a datagram that never arrives rather than a send error:
#
#   meta l4proto udp counter                                  (seen)
#   meta l4proto udp numgen random mod 100 < P counter drop   (dropped)
#
# TCP, and so a control connection beside the datagrams, is not dropped,
# unless --loss-protocols names it: "--loss-protocols udp,tcp" counts and
# drops TCP segments as well (meta l4proto { udp, tcp }).
#
#   path.sh up NAME [--delay MS] [--loss P] [--loss-protocols LIST]
#                   [--static-neighbours]    build the path (default 0 ms, 0 %,
#                                            udp); --static-neighbours gives
#                                            each side the other's MAC address
#                                            from the start, so that the first
#                                            packet does not wait a round trip
#                                            for ARP
#   path.sh exec NAME a|b COMMAND...         run a command in one namespace
#   path.sh counters NAME a|b [--bytes]      "SEEN DROPPED": UDP datagrams (and
#                                            TCP segments, if named) that
#                                            reached the side's input hook, and
#                                            how many the loss rule dropped;
#                                            --bytes adds "SEEN_BYTES
#                                            DROPPED_BYTES", their IP bytes
#   path.sh down NAME                        remove everything up made; safe
#                                            after a partial up, or twice
#
# Needs root, iproute2, nftables and vde2 (tools/ci/install_dependencies.sh).
set -euo pipefail

state_dir() { echo "${TMPDIR:-/tmp}/orrim-path-$1"; }

address4() { [ "$1" = a ] && echo 10.77.0.1 || echo 10.77.0.2; }
address6() { [ "$1" = a ] && echo fd77::1 || echo fd77::2; }

# "udp" or "{ udp, tcp }" from a comma-separated list of protocols.
protocol_match() { # LIST
    local list=${1//,/ }
    case "$list" in
        *" "*) echo "{ ${list// /, } }" ;;
        *) echo "$list" ;;
    esac
}

# The loss rule and its counters on one namespace's input hook.
add_loss() { # NAMESPACE PERCENT PROTOCOLS
    local match
    match=$(protocol_match "$3")
    ip netns exec "$1" nft -f - <<RULES
table inet orrim_path {
    chain input {
        type filter hook input priority 0; policy accept;
        meta l4proto $match counter comment "seen"
        meta l4proto $match numgen random mod 100 < $2 counter drop comment "dropped"
    }
}
RULES
}

# Each side's permanent neighbour entries for the other's addresses.
add_neighbours() { # NAME
    local side other mac
    for side in a b; do
        other=$([ "$side" = a ] && echo b || echo a)
        mac=$(ip netns exec "$1-$other" cat "/sys/class/net/tap$other/address")
        ip -n "$1-$side" neigh replace "$(address4 "$other")" lladdr "$mac" dev "tap$side" nud permanent
        ip -n "$1-$side" neigh replace "$(address6 "$other")" lladdr "$mac" dev "tap$side" nud permanent
    done
}

# Waits for a file that a daemon writes once it is ready.
wait_for() { # PATH WHAT
    for _ in $(seq 1 50); do
        [ -e "$1" ] && return 0
        sleep 0.1
    done
    echo "path.sh: $2 did not start" >&2
    return 1
}

up() { # NAME [--delay MS] [--loss P] [--loss-protocols LIST] [--static-neighbours]
    local name=$1 delay=0 loss=0 protocols=udp neighbours=0
    shift
    while [ $# -gt 0 ]; do
        case "$1" in
            --delay) delay=$2; shift 2 ;;
            --loss) loss=$2; shift 2 ;;
            --loss-protocols)
                case "$2" in
                    udp | tcp | udp,tcp | tcp,udp) protocols=$2 ;;
                    *) echo "path.sh: --loss-protocols takes udp, tcp or udp,tcp" >&2; return 2 ;;
                esac
                shift 2 ;;
            --static-neighbours) neighbours=1; shift ;;
            *) echo "path.sh: unknown option $1" >&2; return 2 ;;
        esac
    done
    local dir
    dir=$(state_dir "$name")
    mkdir -p "$dir"
    for side in a b; do
        local ns=$name-$side
        ip netns add "$ns"
        echo "$ns" >>"$dir/namespaces"
        ip -n "$ns" link set lo up
        # The switch runs inside the namespace, so its tap device is made there.
        ip netns exec "$ns" vde_switch --sock "$dir/$side.switch" --tap "tap$side" \
            --daemon --pidfile "$dir/$side.pid"
        wait_for "$dir/$side.pid" "vde_switch in $ns"
        ip -n "$ns" addr add "$(address4 $side)/24" dev "tap$side"
        ip -n "$ns" addr add "$(address6 $side)/64" dev "tap$side" nodad
        ip -n "$ns" link set "tap$side" up
        add_loss "$ns" "$loss" "$protocols"
    done
    [ "$neighbours" = 1 ] && add_neighbours "$name"
    wirefilter --vde-plug "$dir/a.switch:$dir/b.switch" --delay "$delay" \
        --daemon --pidfile "$dir/wirefilter.pid"
    wait_for "$dir/wirefilter.pid" wirefilter
}

counters() { # NAME SIDE [--bytes]
    local bytes=0
    [ "${3:-}" = --bytes ] && bytes=1
    ip netns exec "$1-$2" nft list chain inet orrim_path input | awk -v bytes="$bytes" '
        function field(name) { for (i = 1; i < NF; ++i) if ($i == name) return $(i + 1); return 0 }
        /comment "seen"/    { seen = field("packets"); seen_bytes = field("bytes") }
        /comment "dropped"/ { dropped = field("packets"); dropped_bytes = field("bytes") }
        END {
            if (bytes) print seen + 0, dropped + 0, seen_bytes + 0, dropped_bytes + 0
            else print seen + 0, dropped + 0
        }'
}

# Alive and not merely waiting to be reaped.
running() { # PID
    [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

down() { # NAME
    local dir
    dir=$(state_dir "$1")
    local pids=()
    for pidfile in "$dir"/wirefilter.pid "$dir"/a.pid "$dir"/b.pid; do
        [ -s "$pidfile" ] && pids+=("$(cat "$pidfile")")
    done
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    # Gone before the namespaces go; a daemon that ignores the request
    # for two seconds is killed.
    for pid in "${pids[@]}"; do
        for _ in $(seq 1 20); do
            running "$pid" || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null || true
    done
    # Namespaces that up made, and any of this name that a crash left
    # unrecorded; deleting one removes its tap device and rules too.
    for ns in "$1-a" "$1-b"; do
        if ip netns list | awk '{print $1}' | grep -qx "$ns"; then
            ip netns del "$ns"
        fi
    done
    rm -rf "$dir"
}

command=${1:-}
shift || true
case "$command" in
    up) up "$@" ;;
    exec) name=$1 side=$2; shift 2; exec ip netns exec "$name-$side" "$@" ;;
    counters) counters "$@" ;;
    down) down "$@" ;;
    *) sed -n '2,34p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
