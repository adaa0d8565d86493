"""What the tests share: the build's inputs and in-memory links."""

from __future__ import annotations

import os
import unittest
from collections import deque
from typing import Callable, Optional


def build_file(variable: str) -> str:
    """The path the build gives in ``variable``; the test is skipped without it."""
    path = os.environ.get(variable)
    if not path:
        raise unittest.SkipTest(f"{variable} is not set (run the tests through CTest)")
    return path


class Wire:
    """One direction of an in-memory link: datagrams queue until delivered.

    ``drop`` decides from the datagram's number (from 0) whether it is lost.
    """

    def __init__(self, drop: Optional[Callable[[int], bool]] = None) -> None:
        self.queue: deque[bytes] = deque()
        self.sent = 0
        self.drop = drop

    def put(self, datagram: bytes) -> None:
        number, self.sent = self.sent, self.sent + 1
        if self.drop is None or not self.drop(number):
            self.queue.append(datagram)

    def take(self) -> list[bytes]:
        datagrams = list(self.queue)
        self.queue.clear()
        return datagrams


class Network:
    """An in-memory datagram network: addresses are opaque bytes."""

    def __init__(self) -> None:
        self.queue: deque[tuple[bytes, bytes, bytes]] = deque()  # (from, to, datagram)
        self.sent = 0

    def transmitter(self, source: bytes) -> Callable[[bytes, bytes], None]:
        """The transmit function of the host at ``source``."""

        def transmit(destination: bytes, datagram: bytes) -> None:
            self.sent += 1
            self.queue.append((source, destination, datagram))

        return transmit

    def take(self, destination: bytes) -> list[tuple[bytes, bytes]]:
        """The (source, datagram) pairs waiting for ``destination``."""
        mine = [(s, d) for s, to, d in self.queue if to == destination]
        self.queue = deque(item for item in self.queue if item[1] != destination)
        return mine
