#!/usr/bin/env bash
# The chat pair on 127.0.0.1: a server for three clients on a port the
# kernel picks; ann, bob and cat join one after the other, each saying one
# line once all three are in and leaving after three seconds; dan, who
# comes while they are there, must be told "full". Then the server is
# stopped with SIGTERM.
#
#   chat_test.sh SERVER CLIENT [EMULATOR...]
#
# Passes when every client got the other two's lines and not its own, the
# newcomers were told who was there and in which slot, the leaves were
# announced with their reasons, and each program exited as it should. Every
# process runs under `timeout`, so that a hang fails the test instead of
# stalling it.
set -u
server_program=$1
client_program=$2
emulator=("${@:3}")
work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=../tests/support/shell_test.sh
. "$(dirname "$0")/../tests/support/shell_test.sh"

wait_for_line() { # FILE REGEX: until FILE has a line that matches
    for _ in $(seq 1 200); do
        grep -Eq "$2" "$work/$1.out" 2>/dev/null && return
        sleep 0.05
    done
    fail "$1 never printed '$2'"
}

expect_output() { # FILE REGEX
    grep -Eq "$2" "$work/$1.out" || fail "$1 output does not match '$2'"
}

refuse_output() { # FILE REGEX
    ! grep -Eq "$2" "$work/$1.out" || fail "$1 output matches '$2'"
}

expect_status() { # NAME PID STATUS
    local got
    wait "$2"
    got=$?
    [ "$got" = "$3" ] || fail "$1 exited $got, expected $3"
}

timeout 60 "${emulator[@]}" "$server_program" --host 127.0.0.1 --port 0 --max-clients 3 \
    >"$work/server.out" 2>&1 &
server=$!
pids+=("$server")
wait_for_line server "^chat_server: listening on 127\\.0\\.0\\.1 port [0-9]+"
port=$(sed -n 's/^chat_server: listening on 127\.0\.0\.1 port \([0-9]*\),.*/\1/p' "$work/server.out")
[ -n "$port" ] || fail "no port in the server's first line"

names=(ann bob cat)
declare -A client
for name in "${names[@]}"; do
    timeout 30 "${emulator[@]}" "$client_program" "127.0.0.1:$port" --name "$name" \
        --say "hello from $name" --once-here 3 --seconds 3 >"$work/$name.out" 2>&1 &
    client[$name]=$!
    pids+=("$!")
    wait_for_line server "^chat_server: $name joined in slot [0-9], [0-9] here$"
done

# The room is full: the library turns dan away during the handshake.
timeout 30 "${emulator[@]}" "$client_program" "127.0.0.1:$port" --name dan --seconds 3 \
    >"$work/dan.out" 2>&1
status=$?
[ "$status" = 3 ] || fail "dan exited $status, expected 3"
expect_output dan "^chat_client: not admitted: full$"
refuse_output dan "^chat_client: connected"

for name in "${names[@]}"; do
    expect_status "$name" "${client[$name]}" 0
done

# Slots are the connections' indexes, taken in order while none is freed.
expect_output server "^chat_server: ann joined in slot 0, 1 here$"
expect_output server "^chat_server: cat joined in slot 2, 3 here$"
expect_output cat "^\\* welcome cat, slot 2; here: ann bob$"
expect_output ann "^\\* bob joined$"
for name in "${names[@]}"; do
    expect_output "$name" "^chat_client: connected to 127\\.0\\.0\\.1:$port$"
    for other in "${names[@]}"; do
        if [ "$other" = "$name" ]; then
            refuse_output "$name" "^<$other> "
        else
            expect_output "$name" "^<$other> hello from $other$"
        fi
    done
    expect_output "$name" "^chat_client: disconnected: closed$"
    expect_output server "^chat_server: $name left slot [0-9]: closed by peer, [0-9] here$"
done
# ann, first in, leaves while cat is still there.
expect_output cat "^\\* ann left \\(closed by peer\\)$"

kill -TERM "$server"
expect_status server "$server" 0
expect_output server "^chat_server: stopped after [0-9.]+ s: 3 joined, 3 left, [1-9][0-9]* turned away$"
echo "PASS: three clients chatted, the fourth was told the room was full"
