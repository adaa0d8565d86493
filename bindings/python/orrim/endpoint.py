"""Endpoints: packet acknowledgement, link statistics and fragmentation.

An :class:`Endpoint` talks to one peer. The program owns the socket and the
clock: datagrams leave through the ``transmit`` callback, arrive through
:meth:`Endpoint.receive`, and every tick starts with
:meth:`Endpoint.update` and the time in seconds::

    endpoint.update(now)
    for datagram in socket_datagrams:
        endpoint.receive(datagram)
    for sequence in endpoint.take_acks():
        ...                       # that packet arrived
    endpoint.send(payload)
"""

from __future__ import annotations

import ctypes
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Optional

from . import _calls, _native
from .constants import MAX_NAME_BYTES, Counter
from .errors import ClosedError, CreationError, RefusedError

__all__ = [
    "Endpoint",
    "EndpointView",
    "EndpointStatistics",
    "ENDPOINT_SETTINGS",
    "endpoint_config",
]

#: transmit(sequence, datagram): send one datagram to the peer.
TransmitCallback = Callable[[int, bytes], None]
#: process(sequence, payload): take one payload; return False to refuse it.
ProcessCallback = Callable[[int, bytes], Optional[bool]]

#: The numeric fields of orrim_config_t that :func:`endpoint_config` takes.
ENDPOINT_SETTINGS = (
    "max_packet_size",
    "fragment_threshold",
    "max_fragments",
    "fragment_size",
    "ack_buffer_size",
    "sent_packets_buffer_size",
    "received_packets_buffer_size",
    "fragment_reassembly_buffer_size",
    "rtt_smoothing_factor",
    "rtt_history_size",
    "packet_loss_smoothing_factor",
    "bandwidth_smoothing_factor",
    "packet_overhead_bytes",
)


def endpoint_config(
    name: Optional[str] = None, id: int = 0, **settings: float
) -> _native.OrrimConfig:
    """An orrim_config_t with the library's defaults and the given changes.

    ``name`` is the log tag (default ``"endpoint"``), ``id`` the second
    argument of the packet callbacks; ``settings`` are fields of
    :data:`ENDPOINT_SETTINGS`. Raises :class:`TypeError` for another name,
    :class:`ValueError` for a name that does not fit.
    """
    config = _native.OrrimConfig()
    _native.orrim_default_config(ctypes.byref(config))
    if name is not None:
        encoded = name.encode("utf-8")
        if b"\0" in encoded or len(encoded) >= MAX_NAME_BYTES:
            raise ValueError(f"endpoint name {name!r} has a NUL or is too long")
        config.name = encoded
    config.id = id
    _apply(config, settings, ENDPOINT_SETTINGS, "endpoint")
    return config


def _apply(
    record: ctypes.Structure, settings: dict[str, Any], names: tuple[str, ...], what: str
) -> None:
    """Sets the fields ``settings`` names, each of them one of ``names``."""
    for key, value in settings.items():
        if key not in names:
            raise TypeError(f"{key!r} is not a {what} setting (one of {', '.join(names)})")
        setattr(record, key, value)


@dataclass(frozen=True)
class EndpointStatistics:
    """An endpoint's statistics as its last update computed them (rtt as it stands)."""

    rtt: float  #: ms, smoothed round-trip time
    rtt_min: float  #: ms
    rtt_max: float  #: ms
    rtt_avg: float  #: ms
    jitter_avg_vs_min_rtt: float  #: ms
    jitter_max_vs_min_rtt: float  #: ms
    jitter_stddev_vs_avg_rtt: float  #: ms
    packet_loss: float  #: percent
    sent_bandwidth_kbps: float
    received_bandwidth_kbps: float
    acked_bandwidth_kbps: float


class _EndpointQueries:
    """The queries every endpoint answers, owned or not."""

    def _handle(self) -> Any:
        raise NotImplementedError

    def statistics(self) -> EndpointStatistics:
        """The statistics: rtt changes as acknowledgements arrive, the rest in updates."""
        handle = self._handle()
        sent, received, acked = ctypes.c_float(), ctypes.c_float(), ctypes.c_float()
        _native.orrim_endpoint_bandwidth(
            handle, ctypes.byref(sent), ctypes.byref(received), ctypes.byref(acked)
        )
        return EndpointStatistics(
            rtt=_native.orrim_endpoint_rtt(handle),
            rtt_min=_native.orrim_endpoint_rtt_min(handle),
            rtt_max=_native.orrim_endpoint_rtt_max(handle),
            rtt_avg=_native.orrim_endpoint_rtt_avg(handle),
            jitter_avg_vs_min_rtt=_native.orrim_endpoint_jitter_avg_vs_min_rtt(handle),
            jitter_max_vs_min_rtt=_native.orrim_endpoint_jitter_max_vs_min_rtt(handle),
            jitter_stddev_vs_avg_rtt=_native.orrim_endpoint_jitter_stddev_vs_avg_rtt(handle),
            packet_loss=_native.orrim_endpoint_packet_loss(handle),
            sent_bandwidth_kbps=sent.value,
            received_bandwidth_kbps=received.value,
            acked_bandwidth_kbps=acked.value,
        )

    def counters(self) -> dict[str, int]:
        """The counters by name: ``"packets_sent"``, ``"fragments_received"``, ...
        (the :class:`~orrim.Counter` names in lower case)."""
        values = _native.orrim_endpoint_counters(self._handle())
        return {counter.name.lower(): values[counter] for counter in Counter}

    def acks(self) -> list[int]:
        """The sequences of the sent packets acknowledged since the acks were cleared."""
        count = ctypes.c_int()
        acks = _native.orrim_endpoint_get_acks(self._handle(), ctypes.byref(count))
        return acks[: count.value]

    @property
    def next_sequence(self) -> int:
        """The sequence the next accepted send takes."""
        return int(_native.orrim_endpoint_next_packet_sequence(self._handle()))

    @property
    def native(self) -> Any:
        """The ``orrim_endpoint_t *`` (a ctypes pointer), for reading its public fields."""
        return self._handle()


class Endpoint(_EndpointQueries):
    """One side of a conversation with one peer; owns its orrim_endpoint_t.

    ``transmit(sequence, datagram)`` sends one datagram (every fragment of a
    packet has the packet's sequence); ``process(sequence, payload)`` takes one
    received payload, whole, and returns a false value other than None
    (``False``, 0) to refuse it, which leaves it unrecorded and unacknowledged;
    None or a true value accepts it. Both
    run inside the call that causes them; from there they may call this
    endpoint as the header allows, close it included. Either may be None: the
    endpoint then refuses to send (or to receive).

    ``name``, ``id`` and ``settings`` are those of :func:`endpoint_config`.
    Raises :class:`CreationError` when the library refuses them.

    Use it as a context manager, or call :meth:`close`; an endpoint that is
    garbage collected is closed too.
    """

    def __init__(
        self,
        transmit: Optional[TransmitCallback],
        process: Optional[ProcessCallback],
        *,
        time: float = 0.0,
        name: Optional[str] = None,
        id: int = 0,
        **settings: float,
    ) -> None:
        self._depth = 0
        self._endpoint: Any = None
        self._resets = 0
        config = endpoint_config(name, id, **settings)
        owner = weakref.ref(self)
        self._transmit = transmit
        self._process = process

        def on_transmit(_context: Any, _id: int, sequence: int, data: Any, size: int) -> None:
            endpoint = owner()
            if endpoint is not None and endpoint._transmit is not None:
                endpoint._transmit(sequence, _calls.to_bytes(data, size))

        def on_process(_context: Any, _id: int, sequence: int, data: Any, size: int) -> int:
            endpoint = owner()
            if endpoint is None or endpoint._process is None:
                return 0
            result = endpoint._process(sequence, _calls.to_bytes(data, size))
            return 1 if result is None or result else 0

        # Kept as long as the endpoint: the library calls them until it is destroyed.
        callback = _calls.callback
        self._callbacks = (
            callback(_native.TransmitPacketFunction, on_transmit, wanted=transmit is not None),
            callback(_native.ProcessPacketFunction, on_process, 0, wanted=process is not None),
        )
        config.transmit_packet_function, config.process_packet_function = self._callbacks
        handle = _calls.create(self, _native.orrim_endpoint_destroy, _native.orrim_endpoint_create,
                               ctypes.byref(config), time)
        if not handle:
            raise CreationError(
                "orrim_endpoint_create refused the configuration (its error message says why)"
            )
        self._endpoint = handle

    def _handle(self) -> Any:
        if self._endpoint is None:
            raise ClosedError("the endpoint is closed")
        return self._endpoint

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called."""
        return self._endpoint is None

    def close(self) -> None:
        """Destroys the endpoint (once; later calls do nothing).

        Called from inside one of its callbacks, the library finishes the
        operation that called back first, as orrim.h describes.
        """
        handle, self._endpoint = self._endpoint, None
        if handle is not None:
            _calls.call(self, _native.orrim_endpoint_destroy, handle)

    def __enter__(self) -> Endpoint:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_endpoint", None) is not None:
            self.close()

    def update(self, time: float) -> None:
        """Starts a tick: stores the time (s) and recomputes the statistics."""
        _calls.call(self, _native.orrim_endpoint_update, self._handle(), time)

    def set_time(self, time: float) -> None:
        """Stores the time (s) without computing statistics."""
        _calls.call(self, _native.orrim_endpoint_set_time, self._handle(), time)

    def receive(self, datagram: bytes) -> None:
        """Takes one datagram from the peer (``process`` sees each new payload)."""
        data, size = _calls.data_pointer(datagram)
        _calls.call(self, _native.orrim_endpoint_receive_packet, self._handle(), data, size)

    def send(self, payload: bytes) -> int:
        """Sends one payload (as fragments above fragment_threshold) and returns its sequence.

        Raises :class:`RefusedError` when the endpoint refuses it (larger than
        max_packet_size or than 256 fragments, or no transmit function).
        """
        handle = self._handle()
        data, size = _calls.data_pointer(payload)
        sequence = _native.orrim_endpoint_next_packet_sequence(handle)
        resets = self._resets
        _calls.call(self, _native.orrim_endpoint_send_packet, handle, data, size)
        if self._endpoint is None or self._resets != resets:
            return int(sequence)  # closed or reset by a callback during the send
        if _native.orrim_endpoint_next_packet_sequence(handle) == sequence:
            raise RefusedError(f"the endpoint refused a payload of {size} bytes")
        return int(sequence)

    def clear_acks(self) -> None:
        """Empties the acks list; do it every tick, since a full list drops acks."""
        _native.orrim_endpoint_clear_acks(self._handle())

    def take_acks(self) -> list[int]:
        """The acknowledged sequences (as :meth:`acks`), and clears the list."""
        acks = self.acks()
        self.clear_acks()
        return acks

    def reset(self) -> None:
        """Returns the endpoint to a fresh state for traffic (sequence 0, no acks,
        counters 0); keeps the configuration, time and statistics."""
        self._resets += 1
        _calls.call(self, _native.orrim_endpoint_reset, self._handle())


class EndpointView(_EndpointQueries):
    """The queries of an endpoint that another object owns (a message object's,
    a connection's): statistics, counters, acks. Valid as long as its owner."""

    def __init__(self, handle: Callable[[], Any]) -> None:
        self._get_handle = handle

    def _handle(self) -> Any:
        return self._get_handle()
