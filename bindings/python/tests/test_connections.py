"""A server and clients over an in-memory network, against the real library."""

from __future__ import annotations

import gc
import os
import unittest
from typing import Any, Callable, Optional

import orrim
from orrim import ConnectionState, DisconnectReason

from support import Network

TICK = 0.01  # s
SERVER = b"\x02server:7000"  # addresses are opaque bytes
RELIABLE = 0


class Host:
    """A server or a client on the network, recording its events."""

    def __init__(self, network: Network, address: bytes, kind: type, **options: Any) -> None:
        self.address = address
        self.events: list[tuple[Any, ...]] = []
        self.delivered: list[tuple[orrim.Connection, int, Optional[int], bytes]] = []
        self.acked: list[tuple[orrim.Connection, int, int]] = []
        self.on_connected: Optional[Callable[[orrim.Connection], None]] = None
        self.on_disconnected: Optional[Callable[[orrim.Connection, Any], None]] = None

        def connected(connection: orrim.Connection) -> None:
            self.events.append(("connected", connection))
            if self.on_connected is not None:
                self.on_connected(connection)

        def disconnected(connection: orrim.Connection, reason: Any) -> None:
            self.events.append(("disconnected", connection, reason))
            if self.on_disconnected is not None:
                self.on_disconnected(connection, reason)

        self.object = kind(
            network.transmitter(address),
            connected=connected,
            disconnected=disconnected,
            deliver=lambda connection, channel, id, data: self.delivered.append(
                (connection, channel, id, data)
            ),
            acked=lambda connection, channel, id: self.acked.append((connection, channel, id)),
            **options,
        )


class World:
    def __init__(self, server_options: Optional[dict[str, Any]] = None,
                 client_options: Optional[dict[str, Any]] = None) -> None:
        self.network = Network()
        self.time = 0.0
        self.server = Host(self.network, SERVER, orrim.Server, **(server_options or {}))
        self.clients: list[Host] = []
        self.client_options = client_options or {}
        gc.collect()

    def add_client(self, address: bytes) -> Host:
        client = Host(self.network, address, orrim.Client, time=self.time, **self.client_options)
        self.clients.append(client)
        return client

    def tick(self, count: int = 1) -> None:
        for _ in range(count):
            self.time += TICK
            for host in [self.server, *self.clients]:
                if host.object.closed:
                    continue
                host.object.update(self.time)
                for source, datagram in self.network.take(host.address):
                    # As a socket's recvfrom_into leaves them: copies of a buffer.
                    host.object.receive(bytearray(source), memoryview(bytearray(datagram)),
                                        self.time)
                host.object.flush(self.time)

    def close(self) -> None:
        for host in [self.server, *self.clients]:
            host.object.close()


class ConnectionsTest(unittest.TestCase):
    def test_handshake_messages_and_disconnect(self) -> None:
        world = World(server_options={"application_id": 77}, client_options={"application_id": 77})
        self.addCleanup(world.close)
        client = world.add_client(b"\x02client:1234")
        connection = client.object.connect(SERVER, world.time)
        self.assertIs(connection.state, ConnectionState.CONNECTING)
        self.assertEqual(connection.address, SERVER)
        queued = connection.send(RELIABLE, b"queued before acceptance")
        world.tick(5)

        self.assertEqual(client.events, [("connected", connection)])
        self.assertIs(connection.state, ConnectionState.CONNECTED)
        (event, accepted), = world.server.events
        self.assertEqual((event, accepted.address, accepted.index),
                         ("connected", b"\x02client:1234", 0))
        self.assertIs(world.server.object.find(b"\x02client:1234"), accepted)
        self.assertIs(world.server.object.get(0), accepted)
        self.assertEqual(world.server.object.count, 1)
        self.assertEqual(world.server.delivered,
                         [(accepted, RELIABLE, queued, b"queued before acceptance")])

        reply = accepted.send(RELIABLE, b"welcome")
        connection.send(1, b"unreliable hello")
        world.tick(5)
        self.assertEqual(client.delivered, [(connection, RELIABLE, reply, b"welcome")])
        self.assertEqual(world.server.delivered[-1][1:], (1, None, b"unreliable hello"))
        self.assertIn((connection, RELIABLE, queued), client.acked)
        self.assertIn((accepted, RELIABLE, reply), world.server.acked)
        self.assertGreater(accepted.endpoint.statistics().rtt, 0.0)
        self.assertEqual(accepted.messages.channel_counters(RELIABLE)["acked"], 1)
        counters = world.server.object.counters()
        self.assertEqual((counters["challenges_sent"], counters["connected"]), (1, 1))

        connection.close()
        self.assertEqual(client.events[-1], ("disconnected", connection, DisconnectReason.CLOSED))
        self.assertTrue(connection.closed)
        world.tick()
        self.assertEqual(world.server.events[-1],
                         ("disconnected", accepted, DisconnectReason.CLOSED_BY_PEER))
        self.assertEqual(world.server.object.count, 0)
        self.assertIsNone(world.server.object.find(b"\x02client:1234"))
        for operation in (lambda: accepted.address, lambda: accepted.send(0, b"late"),
                          lambda: connection.messages.counters()):
            with self.assertRaises(orrim.ClosedError):
                operation()
        connection.close()  # ended: nothing happens

    def test_failed_attempts_and_endings_give_their_reason(self) -> None:
        cases = [
            ("application mismatch", {"application_id": 1}, {"application_id": 2}, None,
             DisconnectReason.APPLICATION_MISMATCH),
            ("denied", {"accept": lambda address: address != b"banned"}, {}, b"banned",
             DisconnectReason.DENIED),
            ("full", {"max_clients": 1}, {}, None, DisconnectReason.FULL),
        ]
        for name, server_options, client_options, address, reason in cases:
            with self.subTest(name):
                world = World(server_options, client_options)
                self.addCleanup(world.close)
                if name == "full":
                    world.add_client(b"first").object.connect(SERVER, world.time)
                    world.tick(5)
                client = world.add_client(address or b"someone")
                attempt = client.object.connect(SERVER, world.time)
                world.tick(5)
                self.assertEqual(client.events, [("disconnected", attempt, reason)])
                self.assertEqual(client.object.count, 0)
                self.assertEqual(world.server.object.count, 1 if name == "full" else 0)

    def test_a_silent_client_times_out(self) -> None:
        world = World()
        self.addCleanup(world.close)
        client = world.add_client(b"quiet")
        client.object.connect(SERVER, world.time)
        world.tick(5)
        (_, accepted), = world.server.events
        world.clients.clear()  # the client falls silent
        world.tick(int(5.0 / TICK) + 10)
        self.assertEqual(world.server.events[-1],
                         ("disconnected", accepted, DisconnectReason.TIMED_OUT))
        self.assertEqual(world.server.object.counters()["timed_out"], 1)

    def test_a_client_connects_again_from_its_disconnected_event(self) -> None:
        # The event may connect again, into the client's one record: the new
        # connection is a new object, and the ending one stays ended.
        world = World(client_options={"connect_timeout_ms": 100.0})
        self.addCleanup(world.close)
        client = world.add_client(b"c")
        attempts: list[orrim.Connection] = []

        def disconnected(connection: orrim.Connection, reason: Any) -> None:
            if not attempts:
                attempts.append(client.object.connect(SERVER, world.time))
                self.assertTrue(connection.closed)
                with self.assertRaises(orrim.ClosedError):
                    connection.address

        client.on_disconnected = disconnected
        first = client.object.connect(b"nobody", world.time)
        world.tick(int(0.1 / TICK) + 5)
        (again,) = attempts
        self.assertEqual(client.events, [("disconnected", first, DisconnectReason.TIMED_OUT),
                                         ("connected", again)])
        self.assertIsNot(again, first)
        self.assertFalse(again.closed)
        self.assertIs(again.state, ConnectionState.CONNECTED)
        self.assertEqual((again.address, client.object.connections), (SERVER, [again]))

    def test_a_collected_server_still_sends_its_disconnects(self) -> None:
        world = World()
        self.addCleanup(world.close)
        client = world.add_client(b"c")
        connection = client.object.connect(SERVER, world.time)
        world.tick(5)
        # The server, its connection and its recorded events hold each other:
        # only the cycle collector frees them, and it closes the server.
        world.server = Host(world.network, b"elsewhere", orrim.Server)
        gc.collect()
        world.tick()
        self.assertEqual(client.events[-1],
                         ("disconnected", connection, DisconnectReason.CLOSED_BY_PEER))

    def test_nested_ticks_are_refused_and_close_ends_every_connection(self) -> None:
        world = World()
        self.addCleanup(world.close)
        server = world.server.object
        refusals: list[str] = []

        def connected(connection: orrim.Connection) -> None:
            for name, call in (("update", lambda: server.update(world.time)),
                               ("flush", lambda: server.flush(world.time)),
                               ("receive", lambda: server.receive(b"x", b"y", world.time))):
                try:
                    call()
                except orrim.RefusedError:
                    refusals.append(name)

        world.server.on_connected = connected
        client = world.add_client(b"c")
        client.object.connect(SERVER, world.time)
        world.tick(5)
        self.assertEqual(refusals, ["update", "flush", "receive"])
        (accepted,) = server.connections
        sent_before = world.network.sent
        server.close()
        self.assertTrue(accepted.closed)
        self.assertEqual(world.network.sent - sent_before, 3)  # disconnect_copies
        self.assertEqual(world.server.events, [("connected", accepted)])  # no event on close
        world.tick()
        self.assertEqual(client.events[-1][2], DisconnectReason.CLOSED_BY_PEER)
        with self.assertRaises(orrim.ClosedError):
            server.update(world.time)
        for address in (b"", bytes(orrim.CONNECTIONS_MAX_ADDRESS_BYTES + 1)):
            with self.assertRaises(orrim.RefusedError):
                client.object.connect(address, world.time)

    def test_a_program_random_source(self) -> None:
        drawn: list[int] = []

        def random(count: int) -> bytes:
            drawn.append(count)
            return os.urandom(count)

        world = World(server_options={"random": random}, client_options={"random": random})
        self.addCleanup(world.close)
        world.add_client(b"c").object.connect(SERVER, world.time)
        world.tick(5)
        self.assertEqual(world.server.object.count, 1)
        self.assertTrue(drawn)
        for broken in (lambda count: b"", lambda count: None, lambda count: bytes(count + 1)):
            with self.subTest(broken=broken), self.assertRaises(orrim.CreationError):
                orrim.Server(lambda address, datagram: None, random=broken)
        with self.assertRaises(OSError):  # the function's own error, raised from the call
            orrim.Server(lambda address, datagram: None, random=self.fail_to_draw)

    @staticmethod
    def fail_to_draw(count: int) -> bytes:
        raise OSError("no entropy")

    def test_refused_configurations(self) -> None:
        cases: list[dict[str, Any]] = [
            {"max_clients": 0},
            {"keepalive_ms": 6000.0},
            {"disconnect_copies": 17},
            {"messages": {"link_lost_ms": 8000.0}},
            {"channels": [orrim.ChannelConfig(window=0)]},
        ]
        for options in cases:
            with self.subTest(options=options), self.assertRaises(orrim.CreationError):
                orrim.Server(lambda address, datagram: None, **options)
        with self.assertRaises(orrim.CreationError):
            orrim.Client(None)  # type: ignore[arg-type]


if __name__ == "__main__":
    unittest.main()
