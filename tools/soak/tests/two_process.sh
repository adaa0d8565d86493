#!/usr/bin/env bash
# Runs orrim-soak as two processes on the loopback interface, --listen and
# --connect, and checks what both say and how both exit.
#
#   two_process.sh CASE PORT SOAK...
#
# SOAK is the command that runs the tool: its path, after an emulator for a
# cross build.
# Cases: ipv4, ipv6 (both verify, and both print the same endpoint table,
# the peer's half taken from the closing exchange), corrupt (both fail the
# verification), no_listener, no_peer, peer_killed (exit status 4 with one
# line saying why, within the time-outs); and, against fake_peer.py, which
# speaks the control protocol part of the way, hello_cut, hello_silent,
# answer_silent, record_cut, record_short, record_silent and
# record_unknown_type (its behaviours: the same status and one line).
# ipv6 exits 77 (skipped) where the loopback interface has no ::1. Every
# process runs under `timeout`, so a hang fails the test instead of
# stalling it; every one still running at the end is killed.
set -u
case_name=$1
port=$2
soak=("${@:3}")
work=$(mktemp -d)
pids=()
# A background subshell first, then the `timeout` it started, which passes
# the signal on to its command.
cleanup() {
    for pid in "${pids[@]}"; do
        pkill -P "$pid" 2>/dev/null
        kill "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../../../tests/support/shell_test.sh
. "$(dirname "$0")/../../../tests/support/shell_test.sh"

# Starts the listener in the background; its status lands in listen.rc.
listen() {
    (timeout 60 "${soak[@]}" --listen "$@" >"$work/listen.out" 2>&1; echo $? >"$work/listen.rc") &
    pids+=($!)
}

connect() {
    timeout 60 "${soak[@]}" --connect "$@" >"$work/connect.out" 2>&1
    echo $? >"$work/connect.rc"
}

# Starts fake_peer.py ROLE BEHAVIOUR against this case's port in the
# background; its status lands in fake.rc.
fake_peer() { # ROLE BEHAVIOUR
    (timeout 60 python3 "$(dirname "$0")/fake_peer.py" "$1" 127.0.0.1 "$port" "$2" \
        >"$work/fake.out" 2>&1; echo $? >"$work/fake.rc") &
    pids+=($!)
}

wait_for() { # NAME: until NAME.rc holds its status
    for _ in $(seq 1 600); do
        [ -e "$work/$1.rc" ] && return
        sleep 0.1
    done
    fail "$1 did not end"
}

expect_status() { # FILE STATUS
    local got
    got=$(cat "$work/$1.rc")
    [ "$got" = "$2" ] || fail "$1 exited $got, expected $2"
}

expect_output() { # FILE REGEX
    grep -Eq "$2" "$work/$1.out" || fail "$1 output does not match '$2'"
}

# The final table of both sides, from "endpoint" to the allocator rows.
endpoint_table() {
    sed -n '/^endpoint /,/blocks left at exit/p' "$work/$1.out"
}

both_verify() { # LISTEN_ADDRESS CONNECT_ADDRESS
    listen "$1" --quiet
    connect "$2" --quiet --duration 2 --loss 10 --jitter 2
    wait_for listen
    expect_status connect 0
    expect_status listen 0
    expect_output connect "verification: PASS"
    expect_output listen "verification: PASS"
    # The listener took the connecting side's settings, and the link
    # impairment only where it was asked for.
    expect_output listen "load: 60\\.0 Hz"
    expect_output listen "link: latency 0\\.0 ms, jitter \\+-0\\.0 ms, loss 0\\.0%"
    [ -n "$(endpoint_table connect)" ] || fail "no endpoint table"
    [ "$(endpoint_table connect)" = "$(endpoint_table listen)" ] ||
        fail "the two processes report different figures"
}

# The tool (MODE listen or connect) against a fake peer that breaks off
# with BEHAVIOUR: the tool ends with status 4 and LINE alone, within its
# time-outs (1 s of traffic, half a second for the last datagrams, a
# --peer-timeout of 1 s), and the fake got as far as it meant to.
broken_peer() { # MODE BEHAVIOUR LINE
    local start elapsed
    start=$(date +%s)
    if [ "$1" = listen ]; then
        listen "127.0.0.1:$port" --quiet --peer-timeout 1 --listen-timeout 10
        fake_peer connect "$2"
        wait_for listen
    else
        fake_peer listen "$2"
        for _ in $(seq 1 100); do
            grep -q '^listening$' "$work/fake.out" 2>/dev/null && break
            sleep 0.1
        done
        connect "127.0.0.1:$port" --quiet --peer-timeout 1
    fi
    elapsed=$(($(date +%s) - start))
    expect_status "$1" 4
    expect_output "$1" "^orrim-soak: $3\$"
    [ "$(wc -l <"$work/$1.out")" = 1 ] || fail "more than one line"
    [ "$elapsed" -lt 10 ] || fail "the $1 side took $elapsed s to give up"
    # The fake ends once the tool has closed the connection.
    wait_for fake
    expect_status fake 0
}

silence="nothing moved on the control connection for 1 s while waiting for"
incomplete="closing exchange incomplete:"

case "$case_name" in
    ipv4)
        both_verify "127.0.0.1:$port" "127.0.0.1:$port"
        expect_output connect "over UDP 127\\.0\\.0\\.1:[0-9]+ <-> 127\\.0\\.0\\.1:$port"
        ;;
    ipv6)
        if ! grep -q '^0\{31\}1 ' /proc/net/if_inet6 2>/dev/null; then
            echo "SKIPPED: the loopback interface has no ::1"
            exit 77
        fi
        both_verify "$port" "[::1]:$port"
        expect_output connect "over UDP \\[::1\\]:[0-9]+ <-> \\[::1\\]:$port"
        ;;
    corrupt)
        listen "127.0.0.1:$port" --quiet
        connect "127.0.0.1:$port" --quiet --duration 2 --corrupt 5
        wait_for listen
        expect_status connect 1
        expect_status listen 1
        expect_output listen "FAIL: server was handed"
        expect_output connect "FAIL: server was handed"
        ;;
    no_listener)
        connect "127.0.0.1:$port" --quiet --peer-timeout 0.5
        expect_status connect 4
        expect_output connect "^orrim-soak: cannot reach 127\\.0\\.0\\.1:$port within 0\\.5 s: Connection refused$"
        [ "$(wc -l <"$work/connect.out")" = 1 ] || fail "more than one line"
        ;;
    no_peer)
        listen "127.0.0.1:$port" --quiet --listen-timeout 0.5
        wait_for listen
        expect_status listen 4
        expect_output listen "^orrim-soak: no peer connected to 127\\.0\\.0\\.1:$port within 0\\.5 s$"
        ;;
    peer_killed)
        # The listener is killed outright, mid-run: no word to its peer.
        timeout 60 "${soak[@]}" --listen "127.0.0.1:$port" --quiet >"$work/listen.out" 2>&1 &
        guard=$!
        pids+=("$guard")
        (sleep 1.5; kill -KILL "$(pgrep -P "$guard")") &
        pids+=($!)
        start=$(date +%s)
        connect "127.0.0.1:$port" --quiet --duration 30 --peer-timeout 1
        elapsed=$(($(date +%s) - start))
        expect_status connect 4
        expect_output connect "^orrim-soak: (peer lost: no datagram from the server for 1 s|the peer closed the control connection)$"
        [ "$elapsed" -lt 10 ] || fail "the connecting side took $elapsed s to notice"
        ;;
    hello_cut)
        broken_peer listen "$case_name" "the peer closed the control connection"
        ;;
    hello_silent)
        broken_peer listen "$case_name" "$silence the peer's settings"
        ;;
    answer_silent)
        broken_peer connect "$case_name" "$silence an answer to the settings"
        ;;
    record_cut)
        broken_peer listen "$case_name" "$incomplete the peer closed the control connection"
        ;;
    record_short)
        broken_peer listen "$case_name" \
            "$incomplete the peer's record is not one this version reads"
        ;;
    record_silent)
        broken_peer listen "$case_name" "$incomplete $silence the peer's record"
        ;;
    record_unknown_type)
        broken_peer listen "$case_name" \
            "$incomplete the peer sent a control message of unknown type 0x5a"
        ;;
    *)
        fail "unknown case $case_name"
        ;;
esac
echo "PASS: $case_name"
