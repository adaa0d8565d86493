#!/usr/bin/env python3
"""A peer of orrim-soak that speaks its control protocol part of the way.

    fake_peer.py connect HOST PORT BEHAVIOUR   against orrim-soak --listen
    fake_peer.py listen HOST PORT BEHAVIOUR    against orrim-soak --connect

Every control message is a type byte, the body's length (4 bytes,
little-endian) and the body: 'H' the hello (a greeting line, then one
setting a line), 'R' ready, 'D' done, 'C' a side's record (its layout
version, 4 bytes little-endian, then the fields). The peer sends no
datagram: its 'D' at the start tells the tool not to wait for any.

Behaviours, connecting:
  hello_cut            sends half a hello and closes
  hello_silent         sends nothing and keeps the connection open
  record_cut           meets, takes the tool's record, sends the first half
                       of one under a header that announces all of it, closes
  record_short         ... sends a whole message holding half a record
  record_silent        ... sends half a message, keeps the connection open
  record_unknown_type  ... sends a message of a type the protocol lacks
Listening (it prints "listening" once it does):
  answer_silent        takes the hello and never answers it

Exits 0 once it has done its part and the tool has closed the connection,
1 when the tool said something else than the protocol has it say.
"""
import socket
import struct
import sys
import time

GREETING = "orrim-soak peer 1"
# Long enough for any one step of the tool; the test's `timeout` bounds
# the whole.
STEP_S = 30
# The listener may not be listening yet: a refused connection is tried
# again, as orrim-soak --connect does.
CONNECT_TRIES = 100


def frame(kind, body=b""):
    return kind + struct.pack("<I", len(body)) + body


def read_exactly(conn, count):
    data = b""
    while len(data) < count:
        got = conn.recv(count - len(data))
        if not got:
            sys.exit(f"fake peer: the tool closed after {len(data)} of {count} bytes")
        data += got
    return data


def read_message(conn):
    kind = read_exactly(conn, 1)
    (length,) = struct.unpack("<I", read_exactly(conn, 4))
    return kind, read_exactly(conn, length)


def expect(conn, wanted):
    kind, body = read_message(conn)
    if kind != wanted:
        sys.exit(f"fake peer: expected {wanted!r}, the tool sent {kind!r} {body[:80]!r}")
    return body


def wait_for_close(conn):
    """Stays silent, reading, until the tool gives up and closes."""
    while conn.recv(65536):
        pass


def hello():
    # One second of traffic: the tool's side sends for that long and then
    # comes to the closing exchange.
    return frame(b"H", f"{GREETING}\n--duration=1\n".encode())


def meet_and_take_record(conn):
    conn.sendall(hello())
    expect(conn, b"R")
    conn.sendall(frame(b"D"))
    expect(conn, b"D")
    return expect(conn, b"C")


def connect(address):
    for _ in range(CONNECT_TRIES - 1):
        try:
            return socket.create_connection(address, timeout=STEP_S)
        except ConnectionRefusedError:
            time.sleep(0.1)
    return socket.create_connection(address, timeout=STEP_S)


def accept(address):
    listener = socket.create_server(address)
    listener.settimeout(STEP_S)
    print("listening", flush=True)
    conn, _ = listener.accept()
    listener.close()
    return conn


def hello_cut(conn):
    message = hello()
    conn.sendall(message[: len(message) // 2])


def answer_silent(conn):
    if not expect(conn, b"H").startswith(GREETING.encode() + b"\n"):
        sys.exit(f"fake peer: the hello does not start with {GREETING!r}")
    wait_for_close(conn)


# Half of the tool's own record stands in for a record of ours cut short:
# the right layout, too few bytes.
def record_cut(conn):
    record = meet_and_take_record(conn)
    conn.sendall(frame(b"C", record)[: 5 + len(record) // 2])


def record_short(conn):
    record = meet_and_take_record(conn)
    conn.sendall(frame(b"C", record[: len(record) // 2]))
    wait_for_close(conn)


def record_silent(conn):
    record_cut(conn)
    wait_for_close(conn)


def record_unknown_type(conn):
    conn.sendall(frame(b"Z", meet_and_take_record(conn)))
    wait_for_close(conn)


BEHAVIOURS = {
    "hello_cut": hello_cut,
    "hello_silent": wait_for_close,
    "answer_silent": answer_silent,
    "record_cut": record_cut,
    "record_short": record_short,
    "record_silent": record_silent,
    "record_unknown_type": record_unknown_type,
}


def main():
    role, host, port, behaviour = sys.argv[1:5]
    if behaviour not in BEHAVIOURS:
        sys.exit(f"fake peer: unknown behaviour {behaviour}")
    address = (host, int(port))
    conn = accept(address) if role == "listen" else connect(address)
    conn.settimeout(STEP_S)
    BEHAVIOURS[behaviour](conn)
    conn.close()


if __name__ == "__main__":
    main()
