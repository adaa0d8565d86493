"""One connection of a :class:`~orrim.Server` or a :class:`~orrim.Client`:
its queries, its sends and its close."""

from __future__ import annotations

import ctypes
from typing import TYPE_CHECKING, Any

from . import _calls, _native
from .constants import ConnectionState
from .endpoint import EndpointView
from .errors import ClosedError
from .messages import MessagesView, _send

if TYPE_CHECKING:
    from .connections import _Connections

__all__ = ["Connection"]


class Connection:
    """One connection of a :class:`Server` or a :class:`Client`.

    It exists from its connected event (on a client, from
    :meth:`Client.connect`) until its disconnected event returns; after that
    (or once its owner is closed) every operation raises
    :class:`ClosedError`. ``data`` is free for the program's own use.
    """

    def __init__(self, owner: _Connections, handle: Any) -> None:
        self._owner = owner
        self._connection: Any = handle
        self.data: Any = None

    def _handle(self) -> Any:
        if self._connection is None:
            raise ClosedError("the connection has ended")
        return self._connection

    @property
    def owner(self) -> _Connections:
        """The server or client the connection belongs to."""
        return self._owner

    @property
    def closed(self) -> bool:
        """True once the connection ended (or its owner was closed)."""
        return self._connection is None

    @property
    def index(self) -> int:
        """0 to max_clients - 1 on a server (0 on a client), reused after it ends."""
        return int(_native.orrim_connection_index(self._handle()))

    @property
    def address(self) -> bytes:
        """The peer's address, as the socket gave it."""
        size = ctypes.c_int()
        pointer = _native.orrim_connection_address(self._handle(), ctypes.byref(size))
        return _calls.to_bytes(pointer, size.value)

    @property
    def state(self) -> ConnectionState:
        """CONNECTING (a client's attempt) or CONNECTED."""
        return ConnectionState(_native.orrim_connection_state(self._handle()))

    @property
    def messages(self) -> MessagesView:
        """The connection's message object: channels, counters, statistics."""
        return MessagesView(lambda: _native.orrim_connection_messages(self._handle()))

    @property
    def endpoint(self) -> EndpointView:
        """The endpoint of the connection's message object: link statistics."""
        return EndpointView(lambda: _native.orrim_connection_endpoint(self._handle()))

    def send(self, channel: int, data: bytes) -> int:
        """Queues a message for the next flush and returns its id (:class:`~orrim.SendError`
        when refused). On a client it may be queued before the connection is accepted."""
        return _send(self._owner, _native.orrim_connection_send, self._handle(), channel, data)

    def close(self) -> None:
        """Closes the connection from this side: the disconnected event fires
        (reason CLOSED) inside this call. Does nothing once it has ended."""
        if self._connection is not None:
            _calls.call(self._owner, _native.orrim_connection_close, self._connection)

    def __repr__(self) -> str:
        if self._connection is None:
            return "<orrim.Connection (ended)>"
        return f"<orrim.Connection {self.index} {self.state.name} {self.address!r}>"
