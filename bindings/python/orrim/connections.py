"""Connections over a socket the program owns: a :class:`Server` for many
clients, a :class:`Client` for one server, each connection carrying a
message object.

Addresses are opaque bytes (a packed ``struct sockaddr`` as the program's
socket gives it, or any other name that identifies a peer), compared byte
for byte. The tick of both kinds, with the time in seconds::

    server.update(now)
    for address, datagram in socket_datagrams:
        server.receive(address, datagram, now)   # the events fire in here
    connection.send(channel, data)
    server.flush(now)
"""

from __future__ import annotations

import ctypes
import weakref
from typing import Any, Callable, Mapping, Optional, Sequence

from . import _calls, _native
from .connection import Connection
from .constants import ConnectionsCounter, DisconnectReason
from .endpoint import _apply, endpoint_config
from .errors import ClosedError, CreationError, RefusedError
from .messages import ChannelConfig, _message_id, messages_config

__all__ = ["Connection", "Server", "Client", "CONNECTIONS_SETTINGS", "reason_name"]

#: transmit(address, datagram): send one datagram to that address.
ConnectionsTransmitCallback = Callable[[bytes, bytes], None]
#: connected(connection)
ConnectedCallback = Callable[["Connection"], None]
#: disconnected(connection, reason): the last event of a connection.
DisconnectedCallback = Callable[["Connection", DisconnectReason], None]
#: deliver(connection, channel, id, data); id is None on unreliable channels.
ConnectionDeliverCallback = Callable[["Connection", int, Optional[int], bytes], None]
#: acked(connection, channel, id)
ConnectionAckedCallback = Callable[["Connection", int, int], None]
#: accept(address): a server admits the client when it returns a true value.
AcceptCallback = Callable[[bytes], bool]
#: random(count): ``count`` unpredictable bytes; anything else is a failure.
RandomCallback = Callable[[int], bytes]

#: The numeric fields of orrim_connections_config_t that the objects take.
CONNECTIONS_SETTINGS = (
    "max_clients",
    "timeout_ms",
    "keepalive_ms",
    "connect_timeout_ms",
    "connect_retry_ms",
    "challenge_lifetime_ms",
    "disconnect_copies",
    "statistics_interval_ms",
)


def reason_name(reason: int) -> str:
    """The library's name of a disconnect reason: ``"closed"``, ``"timed out"``, ..."""
    return _native.orrim_connections_reason_name(int(reason)).decode("ascii")


class _Connections:
    """What a server and a client share: the tick, the events, the queries."""

    _create: Any = None

    def __init__(
        self,
        transmit: ConnectionsTransmitCallback,
        *,
        connected: Optional[ConnectedCallback],
        disconnected: Optional[DisconnectedCallback],
        deliver: Optional[ConnectionDeliverCallback],
        acked: Optional[ConnectionAckedCallback],
        accept: Optional[AcceptCallback],
        random: Optional[RandomCallback],
        time: float,
        application_id: int,
        channels: Optional[Sequence[ChannelConfig]],
        messages: Optional[Mapping[str, Any]],
        endpoint: Optional[Mapping[str, Any]],
        settings: dict[str, float],
    ) -> None:
        self._depth = 0
        self._object: Any = None
        self._connections: dict[int, Connection] = {}
        # The connections whose disconnected event is running: a client's
        # event may connect again, into the same record.
        self._ending: list[Connection] = []
        endpoint_record = endpoint_config(**dict(endpoint or {}))
        messages_record = messages_config(channels, **dict(messages or {}))
        config = _native.OrrimConnectionsConfig()
        _native.orrim_connections_default_config_sized(ctypes.byref(config), ctypes.sizeof(config))
        config.application_id = application_id
        _apply(config, settings, CONNECTIONS_SETTINGS, "connection")
        owner = weakref.ref(self)

        # The transmit function is held here, not reached through `owner`: a
        # destroy transmits the disconnects, also when the cycle collector
        # closes the object, which clears the weak reference first.
        def on_transmit(_context: Any, address: Any, address_size: int, data: Any,
                        size: int) -> None:
            transmit(_calls.to_bytes(address, address_size), _calls.to_bytes(data, size))

        def on_connected(_context: Any, handle: Any) -> None:
            this = owner()
            if this is not None:
                connection = this._wrap(handle)
                if connected is not None:
                    connected(connection)

        def on_disconnected(_context: Any, handle: Any, reason: int) -> None:
            this = owner()
            if this is None:
                return
            connection = this._wrap(handle)
            this._ending.append(connection)
            try:
                if disconnected is not None:
                    try:
                        reason = DisconnectReason(reason)
                    except ValueError:
                        pass
                    disconnected(connection, reason)  # type: ignore[arg-type]
            finally:
                this._ending.remove(connection)
                this._retire(connection)

        def on_deliver(_context: Any, handle: Any, channel: int, id: int, data: Any,
                       size: int) -> None:
            this = owner()
            if this is not None and deliver is not None:
                deliver(this._wrap(handle), channel, _message_id(id),
                        _calls.to_bytes(data, size))

        def on_acked(_context: Any, handle: Any, channel: int, id: int) -> None:
            this = owner()
            if this is not None and acked is not None:
                acked(this._wrap(handle), channel, int(id))

        def on_accept(_context: Any, address: Any, size: int) -> int:
            return 1 if accept is not None and accept(_calls.to_bytes(address, size)) else 0

        def on_random(_context: Any, buffer: Any, size: int) -> int:
            data = random(size) if random is not None else None
            if not isinstance(data, (bytes, bytearray)) or len(data) != size:
                return 0
            ctypes.memmove(buffer, bytes(data), size)
            return 1

        # Kept as long as the object: the library calls them until it is destroyed.
        # The connected and disconnected events are always taken, to follow the
        # connections' lifetimes.
        callback = _calls.callback
        self._callbacks = (
            callback(_native.ConnectionsTransmitFunction, on_transmit, wanted=transmit is not None),
            callback(_native.ConnectionsConnectedFunction, on_connected),
            callback(_native.ConnectionsDisconnectedFunction, on_disconnected),
            callback(_native.ConnectionsReceiveFunction, on_deliver, wanted=deliver is not None),
            callback(_native.ConnectionsAckedFunction, on_acked, wanted=acked is not None),
            callback(_native.ConnectionsAcceptFunction, on_accept, 0, wanted=accept is not None),
            callback(_native.ConnectionsRandomFunction, on_random, 0, wanted=random is not None),
        )
        (
            config.transmit_function,
            config.connected_function,
            config.disconnected_function,
            config.receive_function,
            config.acked_function,
            config.accept_function,
            config.random_function,
        ) = self._callbacks
        handle = _calls.create(
            self,
            _native.orrim_connections_destroy,
            self._create,
            ctypes.byref(endpoint_record),
            ctypes.byref(messages_record),
            ctypes.byref(config),
            time,
        )
        if not handle:
            raise CreationError(
                f"{type(self).__name__} creation refused the configuration "
                "(its error message says why)"
            )
        self._object = handle

    def _wrap(self, handle: Any) -> Connection:
        if self._object is None:
            # Events of a close deferred from inside a callback: the connection
            # is about to be freed with its owner.
            return Connection(self, None)
        key = _native.address(handle)
        connection = self._connections.get(key)
        if connection is None:
            connection = self._connections[key] = Connection(self, handle)
        return connection

    def _retire(self, connection: Connection) -> None:
        """Ends a Connection: out of the table, every operation ClosedError."""
        if connection._connection is not None:
            key = _native.address(connection._connection)
            if self._connections.get(key) is connection:
                del self._connections[key]
        connection._connection = None

    def _lookup(self, handle: Any) -> Optional[Connection]:
        return self._wrap(handle) if handle else None

    def _handle(self) -> Any:
        if self._object is None:
            raise ClosedError(f"the {type(self).__name__.lower()} is closed")
        return self._object

    def _not_nested(self, what: str) -> Any:
        handle = self._handle()
        if self._depth:
            raise RefusedError(
                f"{type(self).__name__}.{what} cannot be called from inside its callbacks"
            )
        return handle

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called."""
        return self._object is None

    def close(self) -> None:
        """Destroys the object: connected connections send their disconnects
        (through ``transmit``, inside this call), then everything is freed and
        every :class:`Connection` ends, with no other event. Once; from inside
        a callback it takes effect when the outermost call returns."""
        handle, self._object = self._object, None
        if handle is None:
            return
        try:
            _calls.call(self, _native.orrim_connections_destroy, handle)
        finally:
            for connection in self._connections.values():
                connection._connection = None
            self._connections.clear()

    def __enter__(self) -> Any:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_object", None) is not None:
            self.close()

    def update(self, time: float) -> None:
        """Starts a tick: the message objects' time, timeouts (disconnected events)."""
        _calls.call(self, _native.orrim_connections_update, self._not_nested("update"), time)

    def receive(self, address: bytes, datagram: bytes, time: float) -> bool:
        """Takes one datagram that arrived from ``address`` at ``time`` (s).

        True when it was taken, False when it was dropped (and counted).
        Raises :class:`RefusedError` from inside the object's callbacks.
        """
        handle = self._not_nested("receive")
        address_pointer, address_size = _calls.data_pointer(address)
        data, size = _calls.data_pointer(datagram)
        return bool(
            _calls.call(
                self, _native.orrim_connections_receive, handle, address_pointer, address_size,
                data, size, time,
            )
        )

    def flush(self, time: float) -> None:
        """Ends a tick: flushes every connection, sends keepalives and retries."""
        _calls.call(self, _native.orrim_connections_flush, self._not_nested("flush"), time)

    @property
    def connections(self) -> list[Connection]:
        """The connections the object holds now."""
        return [c for c in self._connections.values() if not c.closed]

    @property
    def count(self) -> int:
        """How many connections the object holds (on a client, one connecting too)."""
        return int(_native.orrim_connections_count(self._handle()))

    def get(self, index: int) -> Optional[Connection]:
        """The connection with that index, or None."""
        return self._lookup(_native.orrim_connections_get(self._handle(), index))

    def find(self, address: bytes) -> Optional[Connection]:
        """The connection of that address, or None."""
        pointer, size = _calls.data_pointer(address)
        return self._lookup(_native.orrim_connections_find(self._handle(), pointer, size))

    def counters(self) -> dict[str, int]:
        """The counters by name (:class:`~orrim.ConnectionsCounter`, lower case)."""
        values = _native.orrim_connections_counters(self._handle())
        return {counter.name.lower(): values[counter] for counter in ConnectionsCounter}


class Server(_Connections):
    """A server for up to ``max_clients`` clients on one socket.

    ``transmit(address, datagram)`` sends a datagram. The events, each
    optional: ``connected(connection)``, ``disconnected(connection, reason)``
    (the last event of a connection, with a :class:`~orrim.DisconnectReason`),
    ``deliver(connection, channel, id, data)`` (id None on unreliable
    channels), ``acked(connection, channel, id)``; ``accept(address)`` admits
    a client whose handshake completed when it returns a true value (no
    function: every client); ``random(count)`` returns ``count``
    unpredictable bytes (no function: the system's getrandom). From inside
    them the program may send on and close any connection, query, and close
    the server, but not receive, update or flush.

    ``channels`` and ``messages`` (:func:`~orrim.messages_config`'s
    settings) and ``endpoint`` (:func:`~orrim.endpoint_config`'s) configure
    every connection's message object; ``settings`` are fields of
    :data:`CONNECTIONS_SETTINGS`. Both sides use the same
    ``application_id``, channels and message settings.
    """

    _create = staticmethod(_native.orrim_connections_create_server)

    def __init__(
        self,
        transmit: ConnectionsTransmitCallback,
        *,
        connected: Optional[ConnectedCallback] = None,
        disconnected: Optional[DisconnectedCallback] = None,
        deliver: Optional[ConnectionDeliverCallback] = None,
        acked: Optional[ConnectionAckedCallback] = None,
        accept: Optional[AcceptCallback] = None,
        random: Optional[RandomCallback] = None,
        time: float = 0.0,
        application_id: int = 0,
        channels: Optional[Sequence[ChannelConfig]] = None,
        messages: Optional[Mapping[str, Any]] = None,
        endpoint: Optional[Mapping[str, Any]] = None,
        **settings: float,
    ) -> None:
        super().__init__(
            transmit,
            connected=connected,
            disconnected=disconnected,
            deliver=deliver,
            acked=acked,
            accept=accept,
            random=random,
            time=time,
            application_id=application_id,
            channels=channels,
            messages=messages,
            endpoint=endpoint,
            settings=settings,
        )


class Client(_Connections):
    """A client of one server at a time: :meth:`connect` starts a connection.

    The arguments are the :class:`Server`'s, less ``accept``;
    ``max_clients`` is not read.
    """

    _create = staticmethod(_native.orrim_connections_create_client)

    def __init__(
        self,
        transmit: ConnectionsTransmitCallback,
        *,
        connected: Optional[ConnectedCallback] = None,
        disconnected: Optional[DisconnectedCallback] = None,
        deliver: Optional[ConnectionDeliverCallback] = None,
        acked: Optional[ConnectionAckedCallback] = None,
        random: Optional[RandomCallback] = None,
        time: float = 0.0,
        application_id: int = 0,
        channels: Optional[Sequence[ChannelConfig]] = None,
        messages: Optional[Mapping[str, Any]] = None,
        endpoint: Optional[Mapping[str, Any]] = None,
        **settings: float,
    ) -> None:
        super().__init__(
            transmit,
            connected=connected,
            disconnected=disconnected,
            deliver=deliver,
            acked=acked,
            accept=None,
            random=random,
            time=time,
            application_id=application_id,
            channels=channels,
            messages=messages,
            endpoint=endpoint,
            settings=settings,
        )

    def connect(self, address: bytes, time: float) -> Connection:
        """Starts a connection to the server at ``address``: sends the first
        request and returns the connection (CONNECTING; the connected or the
        disconnected event follows). Raises :class:`RefusedError` when a
        connection exists already or the address is empty or too long.

        Called from the disconnected event of the client's connection (to
        try again), it returns a new Connection, and the ending one is over
        from then on: the new one has taken its place in the library."""
        handle = self._handle()
        pointer, size = _calls.data_pointer(address)
        connection = _calls.call(
            self, _native.orrim_connections_connect, handle, pointer, size, time
        )
        if not connection:
            raise RefusedError(
                "orrim_connections_connect refused the attempt (its error message says why)"
            )
        # Called from the disconnected event of the connection that held the
        # record, the new one takes it over: the ending one is over now.
        for ending in self._ending:
            if ending._connection is not None and (
                _native.address(ending._connection) == _native.address(connection)
            ):
                self._retire(ending)
        return self._wrap(connection)
