"""The message layer over an in-memory link, against the real library."""

from __future__ import annotations

import ctypes
import gc
import unittest
from typing import Any, Callable, Optional

import orrim
from orrim import ChannelConfig, ChannelKind, SendResult, _native

from support import Wire

TICK = 0.01  # s
RELIABLE, UNRELIABLE = 0, 1  # the default channels


class Peer:
    def __init__(self, name: str, wire: Wire, **options: Any) -> None:
        self.delivered: list[tuple[int, Optional[int], bytes]] = []
        self.acked: list[tuple[int, int]] = []
        self.on_deliver: Optional[Callable[[int, Optional[int], bytes], None]] = None

        def deliver(channel: int, id: Optional[int], data: bytes) -> None:
            self.delivered.append((channel, id, data))
            if self.on_deliver is not None:
                self.on_deliver(channel, id, data)

        self.messages = orrim.Messages(
            wire.put,
            deliver,
            lambda channel, id: self.acked.append((channel, id)),
            endpoint={"name": name},
            **options,
        )


class MessagesPair:
    def __init__(self, drop: Any = None, **options: Any) -> None:
        self.a_to_b, self.b_to_a = Wire(drop), Wire(drop)
        self.a = Peer("a", self.a_to_b, **options)
        self.b = Peer("b", self.b_to_a, **options)
        self.time = 0.0
        gc.collect()

    def tick(self) -> None:
        self.time += TICK
        for peer, wire in ((self.a, self.b_to_a), (self.b, self.a_to_b)):
            peer.messages.update(self.time)
            for datagram in wire.take():
                peer.messages.receive(datagram, self.time)
        for peer in (self.a, self.b):
            peer.messages.flush(self.time)

    def close(self) -> None:
        self.a.messages.close()
        self.b.messages.close()


class MessagesTest(unittest.TestCase):
    def test_reliable_messages_arrive_once_in_order_over_a_lossy_link(self) -> None:
        pair = MessagesPair(drop=lambda number: number % 3 == 1)
        self.addCleanup(pair.close)
        sizes = [0, 1, 17, 500, 1019, 5000, 40000, 3] * 4  # 5000 and 40000 go in slices
        sent = [bytes((n + i) % 256 for i in range(size)) for n, size in enumerate(sizes)]
        ids, unreliable_ids = [], []
        for tick in range(400):
            if tick < len(sent):
                ids.append(pair.a.messages.send(RELIABLE, sent[tick]))
                unreliable_ids.append(pair.a.messages.send(UNRELIABLE, b"u%d" % tick))
            pair.tick()
            if tick > len(sent) and pair.a.messages.queue_depth(RELIABLE) == 0:
                break
        reliable = [(id, data) for channel, id, data in pair.b.delivered if channel == RELIABLE]
        self.assertEqual(reliable, list(zip(ids, sent)))
        self.assertEqual(ids, [RELIABLE << 56 | n for n in range(len(sent))])  # channel on top
        acked = sorted(pair.a.acked)
        self.assertEqual([id for channel, id in acked if channel == RELIABLE], ids)
        # Unreliable messages are reported too, when a packet that carried them was.
        acked_unreliable = [id for channel, id in acked if channel == UNRELIABLE]
        self.assertTrue(set(acked_unreliable) < set(unreliable_ids))
        self.assertEqual(unreliable_ids[:2], [1 << 56, 1 << 56 | 1])
        unreliable = [(id, data) for channel, id, data in pair.b.delivered if channel == UNRELIABLE]
        self.assertTrue(all(id is None for id, _ in unreliable))
        self.assertLess(len(unreliable), len(sent))  # some were lost, none resent
        self.assertEqual(len(set(unreliable)), len(unreliable))
        counters = pair.a.messages.channel_counters(RELIABLE)
        self.assertEqual(counters["acked"], len(sent))
        self.assertGreater(counters["resent"], 0)
        self.assertEqual(pair.b.messages.channel_counters(RELIABLE)["delivered"], len(sent))
        self.assertGreater(pair.a.messages.counters()["packets_lost"], 0)
        self.assertEqual(pair.a.messages.queue_depth(RELIABLE), 0)
        stats = pair.a.messages.statistics()
        self.assertIsInstance(stats, orrim.MessagesStatistics)
        self.assertGreater(stats.rtt_ms, 0.0)
        self.assertGreater(stats.latest_rtt_ms, 0.0)
        self.assertGreater(pair.a.messages.endpoint.counters()["packets_acked"], 0)
        self.assertGreater(pair.a.messages.endpoint.statistics().rtt, 0.0)

    def test_refused_sends_raise_with_the_code_name(self) -> None:
        pair = MessagesPair(channels=[ChannelConfig(), ChannelConfig(ChannelKind.UNRELIABLE),
                                      ChannelConfig(max_queued_messages=1)])
        self.addCleanup(pair.close)
        messages = pair.a.messages
        messages.send(2, b"fills the queue")
        limit = messages.max_message_bytes(1)
        cases = [
            (5, b"x", SendResult.UNKNOWN_CHANNEL),
            (-1, b"x", SendResult.UNKNOWN_CHANNEL),
            (1, bytes(limit + 1), SendResult.TOO_LARGE),
            (0, bytes(orrim.MESSAGES_DEFAULT_MAX_MESSAGE_BYTES + 1), SendResult.TOO_LARGE),
            (2, b"one too many", SendResult.QUEUE_FULL),
        ]
        for channel, data, result in cases:
            with self.subTest(result=result.name, channel=channel):
                with self.assertRaises(orrim.SendError) as raised:
                    messages.send(channel, data)
                self.assertIs(raised.exception.result, result)
                self.assertEqual(raised.exception.name, result.c_name)
                self.assertEqual(raised.exception.channel, channel)
                self.assertIn(result.c_name, str(raised.exception))
        self.assertEqual(messages.send(1, bytes(limit)), 1 << 56)
        self.assertEqual(messages.channel_counters(1)["refused_too_large"], 1)
        self.assertEqual(messages.channel_counters(2)["refused_queue_full"], 1)
        with self.assertRaises(IndexError):
            messages.channel_counters(3)
        with self.assertRaises(IndexError):
            messages.max_message_bytes(3)

    def test_channel_defaults_are_the_library_defaults(self) -> None:
        record = _native.OrrimMessagesConfig()
        filled = _native.orrim_messages_default_config_sized(
            ctypes.byref(record), ctypes.sizeof(record)
        )
        self.assertEqual(filled, 1)
        self.assertEqual(record.struct_bytes, ctypes.sizeof(record))
        channel = record.channels[0]
        self.assertEqual(
            ChannelConfig(),
            ChannelConfig(ChannelKind(channel.kind), channel.max_queued_messages,
                          channel.max_queued_bytes, channel.max_message_bytes, channel.window),
        )
        with orrim.Messages(lambda datagram: None) as messages:
            self.assertEqual(messages.channels,
                             (ChannelConfig(), ChannelConfig(ChannelKind.UNRELIABLE)))

    def test_callbacks_may_send_but_not_receive(self) -> None:
        pair = MessagesPair()
        self.addCleanup(pair.close)
        answers: list[int] = []

        def deliver(channel: int, id: Optional[int], data: bytes) -> None:
            answers.append(pair.b.messages.send(RELIABLE, b"re: " + data))
            pair.b.messages.receive(b"", pair.time)  # refused: raised after the outer receive

        pair.b.on_deliver = deliver
        pair.a.messages.send(RELIABLE, b"question")
        pair.a.messages.flush(pair.time)
        datagram = pair.a_to_b.take()
        with self.assertRaises(orrim.RefusedError):
            pair.b.messages.receive(datagram[0], pair.time)
        self.assertEqual(len(answers), 1)
        self.assertEqual(pair.b.messages.queue_depth(RELIABLE), 1)

    def test_refused_configurations(self) -> None:
        cases: list[dict[str, Any]] = [
            {"max_messages_per_packet": 0},
            {"resend_min_ms": 600.0, "resend_max_ms": 500.0},
            {"channels": []},
            {"channels": [ChannelConfig(window=0)]},
            {"endpoint": {"ack_buffer_size": 32}},
        ]
        for options in cases:
            with self.subTest(options=options), self.assertRaises(orrim.CreationError):
                orrim.Messages(lambda datagram: None, **options)
        with self.assertRaises(orrim.CreationError):
            orrim.Messages(None)  # type: ignore[arg-type]
        with self.assertRaises(TypeError):
            orrim.Messages(lambda datagram: None, window=3)

    def test_closed_once_even_from_a_callback(self) -> None:
        pair = MessagesPair()
        self.addCleanup(pair.close)
        pair.a.messages.send(RELIABLE, b"one")
        pair.a.messages.send(RELIABLE, b"two")
        pair.a.messages.flush(pair.time)

        def deliver(channel: int, id: Optional[int], data: bytes) -> None:
            pair.b.messages.close()  # deferred to the end of the receive

        pair.b.on_deliver = deliver
        pair.b.messages.receive(pair.a_to_b.take()[0], pair.time)
        self.assertEqual([data for _, _, data in pair.b.delivered], [b"one"])
        self.assertTrue(pair.b.messages.closed)
        with self.assertRaises(orrim.ClosedError):
            pair.b.messages.send(RELIABLE, b"x")
        pair.b.messages.close()


if __name__ == "__main__":
    unittest.main()
