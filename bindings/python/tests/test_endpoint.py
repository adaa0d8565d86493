"""Two endpoints over an in-memory link, against the real library."""

from __future__ import annotations

import gc
import math
import unittest
from typing import Any

import orrim

from support import Wire

TICK = 0.01  # s


class Pair:
    """Endpoints a and b; what a sends waits on a_to_b until delivered."""

    def __init__(self, process_b: Any = None, drop_a_to_b: Any = None, **settings: Any) -> None:
        self.a_to_b, self.b_to_a = Wire(drop_a_to_b), Wire()
        self.received: dict[str, list[tuple[int, bytes]]] = {"a": [], "b": []}
        self.acks: dict[str, list[int]] = {"a": [], "b": []}
        self.time = 0.0
        # Callbacks made inline and dropped: the endpoints must keep them alive.
        self.a = orrim.Endpoint(
            lambda sequence, datagram: self.a_to_b.put(datagram),
            lambda sequence, payload: self.received["a"].append((sequence, payload)),
            name="a",
            **settings,
        )
        self.b = orrim.Endpoint(
            lambda sequence, datagram: self.b_to_a.put(datagram),
            process_b or (lambda sequence, payload: self.received["b"].append((sequence, payload))),
            name="b",
            **settings,
        )
        gc.collect()

    def tick(self, a_sends: list[bytes] = (), b_sends: list[bytes] = ()) -> None:
        """One tick of both sides: update, receive what the last tick sent, acks, send."""
        self.time += TICK
        for endpoint, wire, name in ((self.a, self.b_to_a, "a"), (self.b, self.a_to_b, "b")):
            endpoint.update(self.time)
            for datagram in wire.take():
                endpoint.receive(datagram)
            self.acks[name] += endpoint.take_acks()
        for payload in a_sends:
            self.a.send(payload)
        for payload in b_sends:
            self.b.send(payload)

    def close(self) -> None:
        self.a.close()
        self.b.close()


class ExchangeTest(unittest.TestCase):
    def test_payloads_arrive_whole_and_large_ones_in_fragments(self) -> None:
        # (payload bytes, fragments): one datagram up to fragment_threshold (1024).
        cases = [(0, 0), (1, 0), (200, 0), (1024, 0), (1025, 2), (3000, 3), (16384, 16)]
        pair = Pair()
        self.addCleanup(pair.close)
        payloads = [bytes((size + i) % 251 for i in range(size)) for size, _ in cases]
        for sequence, payload in enumerate(payloads):
            self.assertEqual(pair.a.send(payload), sequence)
        pair.tick()
        self.assertEqual(pair.received["b"], list(enumerate(payloads)))
        fragments = sum(count for _, count in cases)
        self.assertEqual(pair.a.counters()["fragments_sent"], fragments)
        self.assertEqual(pair.b.counters()["fragments_received"], fragments)
        self.assertEqual(pair.a_to_b.sent, fragments + sum(1 for _, count in cases if not count))
        self.assertEqual(pair.b.counters()["packets_received"], len(cases))

    def test_bytes_like_payloads_and_datagrams_are_read_whole(self) -> None:
        # Objects other than bytes are copied for the call: the copy must live
        # until the library has read it (a socket's recv_into buffer, a view).
        pair = Pair()
        self.addCleanup(pair.close)
        payloads = [bytes((size * 3 + i) % 251 for i in range(size)) for size in (1, 8, 100, 3000)]
        for payload in payloads:
            pair.a.send(bytearray(payload))
        for datagram in pair.a_to_b.take():
            pair.b.receive(memoryview(bytearray(datagram)))
        self.assertEqual([payload for _, payload in pair.received["b"]], payloads)

    def test_acks_and_statistics_after_round_trips(self) -> None:
        # Each side sends every tick and reads the other's datagrams one tick
        # later: a packet's acknowledgement comes back two ticks after it left.
        pair = Pair()
        self.addCleanup(pair.close)
        ticks = 300
        for tick in range(ticks):
            big = tick % 10 == 0
            pair.tick([bytes([tick % 256]) * (2500 if big else 40)], [b"b" * 30])
        pair.tick()  # take the last tick's datagrams
        for name, endpoint in (("a", pair.a), ("b", pair.b)):
            with self.subTest(endpoint=name):
                # Every packet but the one whose answer has not been sent yet.
                self.assertEqual(sorted(pair.acks[name]), list(range(ticks - 1)))
                counters = endpoint.counters()
                self.assertEqual(counters["packets_sent"], ticks)
                self.assertEqual(counters["packets_received"], ticks)
                self.assertEqual(counters["packets_acked"], ticks - 1)
                self.assertEqual(counters["packets_stale"] + counters["packets_invalid"], 0)
                stats = endpoint.statistics()
                self.assertIsInstance(stats, orrim.EndpointStatistics)
                for value in (stats.rtt, stats.rtt_min, stats.rtt_max, stats.rtt_avg):
                    self.assertAlmostEqual(value, 2 * TICK * 1000, delta=0.01)
                self.assertEqual(stats.packet_loss, 0.0)
                self.assertGreater(stats.sent_bandwidth_kbps, 0.0)
                self.assertGreater(stats.received_bandwidth_kbps, 0.0)
                self.assertGreater(stats.acked_bandwidth_kbps, 0.0)
        self.assertEqual(pair.a.counters()["fragments_sent"], 3 * ticks // 10)
        self.assertGreater(pair.a.statistics().sent_bandwidth_kbps,
                           pair.b.statistics().sent_bandwidth_kbps)
        # The record's public fields read the same as the queries.
        record = pair.a.native.contents
        self.assertEqual(record.config.name, b"a")
        self.assertEqual(record.counters[orrim.Counter.PACKETS_SENT], ticks)
        self.assertEqual(record.rtt, pair.a.statistics().rtt)

    def test_lost_packets_are_counted_as_loss(self) -> None:
        pair = Pair(drop_a_to_b=lambda number: number % 4 == 0)
        self.addCleanup(pair.close)
        for _ in range(300):
            pair.tick([b"a" * 20], [b"b" * 20])
        pair.tick()
        self.assertEqual(pair.b.counters()["packets_received"], 300 - 300 // 4)
        # Every packet that arrived is acknowledged, but the last, which no
        # answer followed, and no lost one.
        self.assertEqual(sorted(pair.acks["a"]), [n for n in range(299) if n % 4])
        self.assertAlmostEqual(pair.a.statistics().packet_loss, 25.0, delta=5.0)
        self.assertEqual(pair.b.statistics().packet_loss, 0.0)

    def test_a_refused_payload_is_not_recorded_and_may_come_again(self) -> None:
        answers = iter([False, 0, None, True])
        seen: list[bytes] = []

        def process(sequence: int, payload: bytes) -> Any:
            seen.append(payload)
            return next(answers)

        pair = Pair(process_b=process)
        self.addCleanup(pair.close)
        pair.a.send(b"first")
        pair.a.send(b"second")
        datagrams = pair.a_to_b.take()
        for datagram in datagrams * 2:  # refused twice, then accepted twice
            pair.b.receive(datagram)
        self.assertEqual(seen, [b"first", b"second"] * 2)
        counters = pair.b.counters()
        self.assertEqual((counters["packets_received"], counters["packets_duplicate"]), (4, 0))
        pair.b.receive(datagrams[0])  # now a duplicate
        self.assertEqual(pair.b.counters()["packets_duplicate"], 1)

    def test_refused_sends_raise_and_count(self) -> None:
        pair = Pair(max_packet_size=4000)
        self.addCleanup(pair.close)
        with self.assertRaises(orrim.RefusedError):
            pair.a.send(b"x" * 4001)
        self.assertEqual(pair.a.counters()["packets_too_large_to_send"], 1)
        self.assertEqual(pair.a.next_sequence, 0)
        self.assertEqual(pair.a.send(bytearray(4000)), 0)  # any bytes-like object
        silent = orrim.Endpoint(None, None)
        self.addCleanup(silent.close)
        with self.assertRaises(orrim.RefusedError):
            silent.send(b"no transmit function")
        with self.assertRaises(TypeError):
            pair.a.send("text is not bytes")  # type: ignore[arg-type]

    def test_refused_configurations(self) -> None:
        cases = [
            {"fragment_size": 0},
            {"sent_packets_buffer_size": 32768},
            {"max_packet_size": -1},
            {"time": math.nan},
        ]
        for settings in cases:
            with self.subTest(**settings), self.assertRaises(orrim.CreationError):
                orrim.Endpoint(None, None, **settings)
        with self.assertRaises(TypeError):
            orrim.Endpoint(None, None, transmit_packet_function=1)
        with self.assertRaises(ValueError):
            orrim.Endpoint(None, None, name="x" * orrim.MAX_NAME_BYTES)


class LifetimeTest(unittest.TestCase):
    def test_closed_from_inside_its_own_callback(self) -> None:
        closed_in: list[str] = []

        def transmit(sequence: int, datagram: bytes) -> None:
            closed_in.append("transmit")
            endpoint.close()

        endpoint = orrim.Endpoint(transmit, None)
        self.assertEqual(endpoint.send(b"y" * 3000), 0)  # the fragments after the first stop
        self.assertEqual(closed_in, ["transmit"])
        self.assertTrue(endpoint.closed)

    def test_reset_from_inside_a_callback(self) -> None:
        def transmit(sequence: int, datagram: bytes) -> None:
            endpoint.reset()

        endpoint = orrim.Endpoint(transmit, None)
        self.addCleanup(endpoint.close)
        self.assertEqual(endpoint.send(b"z"), 0)
        self.assertEqual(endpoint.next_sequence, 0)
        self.assertEqual(endpoint.counters()["packets_sent"], 0)


if __name__ == "__main__":
    unittest.main()
