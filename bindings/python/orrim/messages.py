"""Message channels over one endpoint: reliable-ordered, unreliable and
unreliable-sequenced messages to one peer.

A :class:`Messages` object's tick, with the time in seconds::

    messages.update(now)
    for datagram in socket_datagrams:
        messages.receive(datagram, now)   # deliver() and acked() run in here
    message_id = messages.send(channel, data)
    messages.flush(now)                   # transmit() runs in here
"""

from __future__ import annotations

import ctypes
import weakref
from dataclasses import dataclass
from typing import Any, Callable, Mapping, Optional, Sequence

from . import _calls, _native
from .constants import MESSAGES_NO_ID, ChannelCounter, ChannelKind, MessagesCounter
from .endpoint import EndpointView, _apply, endpoint_config
from .errors import ClosedError, CreationError, RefusedError, SendError

__all__ = [
    "ChannelConfig",
    "Messages",
    "MessagesView",
    "MessagesStatistics",
    "MESSAGES_SETTINGS",
    "messages_config",
]

#: transmit(datagram): send one datagram to the peer.
MessagesTransmitCallback = Callable[[bytes], None]
#: deliver(channel, id, data): one message, in order on a reliable channel;
#: id is None on an unreliable channel, which does not number its messages.
DeliverCallback = Callable[[int, Optional[int], bytes], None]
#: acked(channel, id): the peer accepted a packet that carried message ``id``.
AckedCallback = Callable[[int, int], None]

#: The fields of orrim_messages_config_t that :func:`messages_config` takes.
MESSAGES_SETTINGS = (
    "payload_bytes",
    "max_messages_per_packet",
    "initial_rtt_ms",
    "resend_min_ms",
    "resend_max_ms",
    "send_rate_bytes_per_second",
    "send_burst_bytes",
    "immediate_acks",
    "redundant_copies",
    "resend_copies",
    "link_lost_ms",
    "link_lost_packets",
    "statistics_interval_ms",
)


@dataclass(frozen=True)
class ChannelConfig:
    """One channel's settings (orrim_messages_channel_config_t), with its defaults."""

    kind: ChannelKind = ChannelKind.RELIABLE_ORDERED
    max_queued_messages: int = 1024
    max_queued_bytes: int = 262144
    #: 0: reliable channels 256 KiB (in slices), the others one payload's worth.
    max_message_bytes: int = 0
    window: int = 128


@dataclass(frozen=True)
class MessagesStatistics:
    """The message object's view of the link (orrim_messages_stats_t)."""

    rtt_ms: float
    rtt_variation_ms: float
    latest_rtt_ms: float
    resend_timeout_ms: float
    budget_bytes: float


def messages_config(
    channels: Optional[Sequence[ChannelConfig]] = None, **settings: float
) -> _native.OrrimMessagesConfig:
    """An orrim_messages_config_t with the library's defaults and the given changes.

    ``channels`` replaces the default two (reliable-ordered 0, unreliable 1);
    ``settings`` are fields of :data:`MESSAGES_SETTINGS` (``immediate_acks``
    may be a bool). Raises :class:`TypeError` for another name.
    """
    config = _native.OrrimMessagesConfig()
    _native.orrim_messages_default_config_sized(ctypes.byref(config), ctypes.sizeof(config))
    _apply(config, {key: int(v) if key == "immediate_acks" else v for key, v in settings.items()},
           MESSAGES_SETTINGS, "message")
    if channels is not None:
        if len(channels) > len(config.channels):
            raise ValueError(f"at most {len(config.channels)} channels")
        config.num_channels = len(channels)
        for record, channel in zip(config.channels, channels):
            record.kind = int(channel.kind)
            record.max_queued_messages = channel.max_queued_messages
            record.max_queued_bytes = channel.max_queued_bytes
            record.max_message_bytes = channel.max_message_bytes
            record.window = channel.window
    return config


class _MessagesQueries:
    """The queries of a message object, owned or not."""

    def _handle(self) -> Any:
        raise NotImplementedError

    @property
    def link_lost(self) -> bool:
        """True once the object gave the link up (final: make a new object)."""
        return bool(_native.orrim_messages_link_lost(self._handle()))

    def counters(self) -> dict[str, int]:
        """The object's counters by name (:class:`~orrim.MessagesCounter`, lower case)."""
        values = _native.orrim_messages_counters(self._handle())
        return {counter.name.lower(): values[counter] for counter in MessagesCounter}

    def channel_counters(self, channel: int) -> dict[str, int]:
        """A channel's counters by name (:class:`~orrim.ChannelCounter`, lower case).

        Raises :class:`IndexError` for a channel the object does not have.
        """
        values = _native.orrim_messages_channel_counters(self._handle(), channel)
        if not values:
            raise IndexError(f"no channel {channel}")
        return {counter.name.lower(): values[counter] for counter in ChannelCounter}

    def queue_depth(self, channel: int) -> int:
        """Messages the channel holds: queued and, when reliable, unacknowledged."""
        return int(_native.orrim_messages_channel_queue_depth(self._handle(), channel))

    def queue_bytes(self, channel: int) -> int:
        """Bytes of the messages the channel holds."""
        return int(_native.orrim_messages_channel_queue_bytes(self._handle(), channel))

    def oldest_age(self, channel: int) -> float:
        """Seconds since the oldest message the channel holds was queued; 0 when none."""
        return float(_native.orrim_messages_channel_oldest_age(self._handle(), channel))

    def held(self, channel: int) -> int:
        """Reliable messages received out of order, held for in-order delivery."""
        return int(_native.orrim_messages_channel_held(self._handle(), channel))

    def max_message_bytes(self, channel: int) -> int:
        """The largest message the channel takes; :class:`IndexError` for no such channel."""
        result = int(_native.orrim_messages_channel_max_message_bytes(self._handle(), channel))
        if result < 0:
            raise IndexError(f"no channel {channel}")
        return result

    def statistics(self) -> MessagesStatistics:
        """The object's own round trip, resend timeout and send budget."""
        stats = _native.OrrimMessagesStats()
        _native.orrim_messages_get_stats(self._handle(), ctypes.byref(stats))
        return MessagesStatistics(
            rtt_ms=stats.rtt_ms,
            rtt_variation_ms=stats.rtt_variation_ms,
            latest_rtt_ms=stats.latest_rtt_ms,
            resend_timeout_ms=stats.resend_timeout_ms,
            budget_bytes=stats.budget_bytes,
        )

    @property
    def endpoint(self) -> EndpointView:
        """The object's endpoint, for its statistics, counters and acks."""
        return EndpointView(lambda: _native.orrim_messages_endpoint(self._handle()))


def _message_id(id: int) -> Optional[int]:
    return None if id == MESSAGES_NO_ID else int(id)


def _send(owner: Any, function: Any, handle: Any, channel: int, data: bytes) -> int:
    """orrim_messages_send or orrim_connection_send: the id, or SendError."""
    pointer, size = _calls.data_pointer(data)
    message_id = ctypes.c_uint64()
    result = _calls.call(owner, function, handle, channel, pointer, size, ctypes.byref(message_id))
    if result != 0:
        name = _native.orrim_messages_error_name(result).decode("ascii")
        raise SendError(result, name, channel)
    return message_id.value


class Messages(_MessagesQueries):
    """One peer's message channels and the endpoint that carries them.

    ``transmit(datagram)`` sends one datagram to the peer (inside
    :meth:`flush`, and inside :meth:`receive` when the object answers at
    once); ``deliver(channel, id, data)`` takes one message (``id`` is None
    on unreliable channels); ``acked(channel, id)`` reports that message
    ``id`` of :meth:`send` reached the peer. From inside them the program may
    send, update, flush, query and close, but not :meth:`receive`.

    ``channels`` and ``settings`` are those of :func:`messages_config` (both
    peers use the same); ``endpoint`` holds :func:`~orrim.endpoint_config`'s
    arguments (``name``, ``id``, the endpoint settings). Raises
    :class:`CreationError` when the library refuses them.
    """

    def __init__(
        self,
        transmit: MessagesTransmitCallback,
        deliver: Optional[DeliverCallback] = None,
        acked: Optional[AckedCallback] = None,
        *,
        time: float = 0.0,
        channels: Optional[Sequence[ChannelConfig]] = None,
        endpoint: Optional[Mapping[str, Any]] = None,
        **settings: float,
    ) -> None:
        self._depth = 0
        self._messages: Any = None
        endpoint_record = endpoint_config(**dict(endpoint or {}))
        config = messages_config(channels, **settings)
        self._transmit, self._deliver, self._acked = transmit, deliver, acked
        owner = weakref.ref(self)

        def on_transmit(_context: Any, _id: int, _sequence: int, data: Any, size: int) -> None:
            messages = owner()
            if messages is not None:
                messages._transmit(_calls.to_bytes(data, size))

        def on_deliver(_context: Any, channel: int, id: int, data: Any, size: int) -> None:
            messages = owner()
            if messages is not None and messages._deliver is not None:
                messages._deliver(channel, _message_id(id), _calls.to_bytes(data, size))

        def on_acked(_context: Any, channel: int, id: int) -> None:
            messages = owner()
            if messages is not None and messages._acked is not None:
                messages._acked(channel, int(id))

        # Kept as long as the object: the library calls them until it is destroyed.
        callback = _calls.callback
        self._callbacks = (
            callback(_native.TransmitPacketFunction, on_transmit, wanted=transmit is not None),
            callback(_native.MessagesReceiveFunction, on_deliver, wanted=deliver is not None),
            callback(_native.MessagesAckedFunction, on_acked, wanted=acked is not None),
        )
        endpoint_record.transmit_packet_function = self._callbacks[0]
        config.receive_function, config.acked_function = self._callbacks[1:]
        self.channels: tuple[ChannelConfig, ...] = tuple(
            ChannelConfig(ChannelKind(c.kind), c.max_queued_messages, c.max_queued_bytes,
                          c.max_message_bytes, c.window)
            for c in config.channels[: config.num_channels]
        )
        handle = _calls.create(
            self, _native.orrim_messages_destroy, _native.orrim_messages_create,
            ctypes.byref(endpoint_record), ctypes.byref(config), time,
        )
        if not handle:
            raise CreationError(
                "orrim_messages_create refused the configuration (its error message says why)"
            )
        self._messages = handle

    def _handle(self) -> Any:
        if self._messages is None:
            raise ClosedError("the message object is closed")
        return self._messages

    @property
    def closed(self) -> bool:
        """True once :meth:`close` was called."""
        return self._messages is None

    def close(self) -> None:
        """Destroys the object, its endpoint and its messages (once).

        From inside a callback it takes effect when the outermost call into
        the object returns; no callback fires after it.
        """
        handle, self._messages = self._messages, None
        if handle is not None:
            _calls.call(self, _native.orrim_messages_destroy, handle)

    def __enter__(self) -> Messages:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_messages", None) is not None:
            self.close()

    def send(self, channel: int, data: bytes) -> int:
        """Queues a copy of ``data`` on ``channel`` for the next flush; returns its id.

        Raises :class:`SendError` (with the code and its C name) when refused.
        """
        return _send(self, _native.orrim_messages_send, self._handle(), channel, data)

    def receive(self, datagram: bytes, time: float) -> bool:
        """Takes one datagram from the peer that arrived at ``time`` (s).

        True when its payload was accepted. Raises :class:`RefusedError` when
        called from inside one of the object's callbacks (keep the datagram
        and give it afterwards).
        """
        handle = self._handle()
        if self._depth:
            raise RefusedError("Messages.receive cannot be called from inside its callbacks")
        data, size = _calls.data_pointer(datagram)
        accepted = _calls.call(
            self, _native.orrim_messages_receive_packet, handle, data, size, time
        )
        return bool(accepted)

    def update(self, time: float) -> None:
        """Starts a tick: the time (s), the statistics, the resend timers."""
        _calls.call(self, _native.orrim_messages_update, self._handle(), time)

    def flush(self, time: float) -> None:
        """Ends a tick: sends what is due through ``transmit``."""
        _calls.call(self, _native.orrim_messages_flush, self._handle(), time)


class MessagesView(_MessagesQueries):
    """The queries of a message object that another object owns (a connection's)."""

    def __init__(self, handle: Callable[[], Any]) -> None:
        self._get_handle = handle

    def _handle(self) -> Any:
        return self._get_handle()
