"""The library frame (version, log sink) and exceptions raised by callbacks."""

from __future__ import annotations

import gc
import sys
import unittest
from typing import Any
from unittest import mock

import orrim
from orrim import LogLevel, _native


class VersionTest(unittest.TestCase):
    def test_the_loaded_library_is_the_package_version(self) -> None:
        self.assertEqual(orrim.version_number(), orrim.VERSION_NUMBER)
        self.assertEqual(orrim.version_string(), orrim.VERSION_STRING)
        self.assertEqual(orrim.__version__, orrim.version_string())


class LogTest(unittest.TestCase):
    def setUp(self) -> None:
        self.messages: list[tuple[int, str]] = []
        self.addCleanup(orrim.set_log_level, LogLevel.NONE)
        self.addCleanup(orrim.set_log_function, None)

    def capture(self, level: int, text: str) -> None:
        self.messages.append((level, text))

    def test_a_refused_configuration_says_why(self) -> None:
        orrim.set_log_function(self.capture)
        gc.collect()  # the sink's C function must outlive this
        orrim.set_log_level(LogLevel.ERROR)
        with self.assertRaises(orrim.CreationError):
            orrim.Endpoint(None, None, name="probe", fragment_size=0)
        (level, text), = self.messages
        self.assertIs(level, LogLevel.ERROR)
        self.assertTrue(text.startswith("[probe] "), text)
        self.assertIn("fragment_size", text)

    def test_the_level_filters_and_debug_traces_packets(self) -> None:
        orrim.set_log_function(self.capture)
        with orrim.Endpoint(None, lambda sequence, payload: None) as endpoint:
            endpoint.receive(b"\xff")  # unreadable
            self.assertEqual(self.messages, [])  # level NONE: nothing
            orrim.set_log_level(LogLevel.DEBUG)
            endpoint.receive(b"\xff")
        self.assertTrue(self.messages)
        self.assertTrue(all(level == LogLevel.DEBUG for level, _ in self.messages))

    def test_no_function_sends_messages_back_to_printf(self) -> None:
        orrim.set_log_function(self.capture)
        orrim.set_log_function(None)
        orrim.set_log_level(LogLevel.ERROR)
        with self.assertRaises(orrim.CreationError):
            orrim.Endpoint(None, None, fragment_size=0)  # printed on standard output
        self.assertEqual(self.messages, [])


class OwnershipTest(unittest.TestCase):
    def test_each_object_is_destroyed_exactly_once(self) -> None:
        cases = [
            (lambda: orrim.Endpoint(None, None), "orrim_endpoint_destroy"),
            (lambda: orrim.Messages(lambda datagram: None), "orrim_messages_destroy"),
            (lambda: orrim.Server(lambda address, datagram: None), "orrim_connections_destroy"),
            (lambda: orrim.Client(lambda address, datagram: None), "orrim_connections_destroy"),
        ]
        for make, destroy_name in cases:
            with self.subTest(destroy_name), mock.patch.object(
                _native, destroy_name, wraps=getattr(_native, destroy_name)
            ) as destroy:
                with make() as owner:
                    owner.close()
                    owner.close()
                self.assertTrue(owner.closed)
                self.assertEqual(destroy.call_count, 1)
                with self.assertRaises(orrim.ClosedError):
                    owner.update(1.0)
                with self.assertRaises(orrim.ClosedError):
                    owner.counters()
                make()  # dropped at once: collected and destroyed
                gc.collect()
                self.assertEqual(destroy.call_count, 2)


class Boom(Exception):
    pass


class CallbackErrorTest(unittest.TestCase):
    """An exception in a callback is raised from the outermost call of the package."""

    def test_the_first_exception_is_raised_with_a_count_of_the_others(self) -> None:
        raised: list[Boom] = []

        def transmit(sequence: int, datagram: bytes) -> None:
            raised.append(Boom(len(raised)))
            raise raised[-1]

        with orrim.Endpoint(transmit, None) as endpoint:
            with self.assertRaises(Boom) as caught:
                endpoint.send(bytes(3000))  # three fragments, three calls
            self.assertIs(caught.exception, raised[0])
            self.assertEqual(len(raised), 3)
            if sys.version_info >= (3, 11):  # exception notes
                self.assertIn("2 more exceptions", caught.exception.__notes__[0])
            self.assertEqual(endpoint.next_sequence, 1)  # the send itself went on
            with self.assertRaises(Boom) as caught:
                endpoint.send(b"one")
            self.assertFalse(hasattr(caught.exception, "__notes__"))

    def test_a_raising_process_function_refuses_the_payload(self) -> None:
        datagrams: list[bytes] = []
        processes = iter([self.raise_boom, lambda sequence, payload: True])
        with orrim.Endpoint(lambda s, d: datagrams.append(d), None) as sender, \
                orrim.Endpoint(None, lambda *packet: next(processes)(*packet)) as receiver:
            sender.send(b"payload")
            with self.assertRaises(Boom):
                receiver.receive(datagrams[0])
            self.assertEqual(receiver.counters()["packets_received"], 1)
            receiver.receive(datagrams[0])  # not recorded before: taken now
            self.assertEqual(receiver.counters()["packets_duplicate"], 0)
            receiver.receive(datagrams[0])
            self.assertEqual(receiver.counters()["packets_duplicate"], 1)

    @staticmethod
    def raise_boom(*args: Any) -> None:
        raise Boom("from a callback")

    def test_exceptions_wait_for_the_outermost_call(self) -> None:
        # b's deliver function sends (a call nested in b's receive) and then
        # raises: the nested send returns normally, the receive raises.
        datagrams: list[bytes] = []
        order: list[str] = []
        a = orrim.Messages(datagrams.append)
        self.addCleanup(a.close)

        def deliver(channel: int, id: Any, data: bytes) -> None:
            b.send(0, b"answer")
            order.append("sent from the callback")
            raise Boom("after the nested send")

        b = orrim.Messages(lambda datagram: None, deliver)
        self.addCleanup(b.close)
        a.send(0, b"question")
        a.flush(0.01)
        with self.assertRaises(Boom):
            b.receive(datagrams[0], 0.01)
        self.assertEqual(order, ["sent from the callback"])
        self.assertEqual(b.queue_depth(0), 1)
        b.flush(0.02)  # nothing kept from before

    def test_a_callback_outside_any_call_of_the_package_is_unraisable(self) -> None:
        reports: list[Any] = []
        hook, sys.unraisablehook = sys.unraisablehook, reports.append
        self.addCleanup(setattr, sys, "unraisablehook", hook)
        self.addCleanup(orrim.set_log_level, LogLevel.NONE)
        self.addCleanup(orrim.set_log_function, None)
        orrim.set_log_function(self.raise_boom)
        orrim.set_log_level(LogLevel.ERROR)
        _native.orrim_endpoint_create(None, 0.0)  # refused with a message, raw
        (report,) = reports
        self.assertIsInstance(report.exc_value, Boom)
        with self.assertRaises(Boom):  # the same sink inside a package call
            orrim.Endpoint(None, None, fragment_size=0)


if __name__ == "__main__":
    unittest.main()
