"""liborrim_messages.so.1 (``orrim_messages.h``): message channels over one
endpoint."""

from __future__ import annotations

from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char_p,
    c_double,
    c_float,
    c_int,
    c_uint64,
    c_void_p,
)

from ..constants import MESSAGES_MAX_CHANNELS
from .core_library import OrrimConfig, endpoint_pointer
from .loading import declare, messages
from .pointers import u8_pointer

#: void (*)(void *context, int channel, uint64_t id, const uint8_t *data, int bytes)
MessagesReceiveFunction = CFUNCTYPE(None, c_void_p, c_int, c_uint64, u8_pointer, c_int)
#: void (*)(void *context, int channel, uint64_t id)
MessagesAckedFunction = CFUNCTYPE(None, c_void_p, c_int, c_uint64)


class OrrimMessagesStats(Structure):
    """orrim_messages_stats_t: the message object's view of the link."""

    _fields_ = [
        ("rtt_ms", c_float),
        ("rtt_variation_ms", c_float),
        ("latest_rtt_ms", c_float),
        ("resend_timeout_ms", c_float),
        ("budget_bytes", c_float),
    ]


class OrrimMessagesChannelConfig(Structure):
    """orrim_messages_channel_config_t: one channel's settings."""

    _fields_ = [
        ("kind", c_int),
        ("max_queued_messages", c_int),
        ("max_queued_bytes", c_int),
        ("max_message_bytes", c_int),
        ("window", c_int),
    ]


class OrrimMessagesConfig(Structure):
    """orrim_messages_config_t: a message object's settings. Fill it with
    orrim_messages_default_config_sized(config, ctypes.sizeof(config))."""

    _fields_ = [
        ("struct_bytes", c_uint64),
        ("context", c_void_p),
        ("receive_function", MessagesReceiveFunction),
        ("acked_function", MessagesAckedFunction),
        ("payload_bytes", c_int),
        ("max_messages_per_packet", c_int),
        ("initial_rtt_ms", c_float),
        ("resend_min_ms", c_float),
        ("resend_max_ms", c_float),
        ("send_rate_bytes_per_second", c_int),
        ("send_burst_bytes", c_int),
        ("immediate_acks", c_int),
        ("redundant_copies", c_int),
        ("resend_copies", c_int),
        ("link_lost_ms", c_float),
        ("link_lost_packets", c_int),
        ("num_channels", c_int),
        ("channels", OrrimMessagesChannelConfig * MESSAGES_MAX_CHANNELS),
        ("statistics_interval_ms", c_float),
    ]


class OrrimMessages(Structure):
    """orrim_messages_t: opaque; only pointers to it are used."""


messages_pointer = POINTER(OrrimMessages)

declare(
    messages,
    "orrim_messages_default_config_sized",
    c_int,
    POINTER(OrrimMessagesConfig),
    c_uint64,
)
declare(messages, "orrim_messages_default_config", None, POINTER(OrrimMessagesConfig))
declare(
    messages,
    "orrim_messages_create",
    messages_pointer,
    POINTER(OrrimConfig),
    POINTER(OrrimMessagesConfig),
    c_double,
)
declare(messages, "orrim_messages_destroy", None, messages_pointer)
declare(
    messages,
    "orrim_messages_send",
    c_int,
    messages_pointer,
    c_int,
    u8_pointer,
    c_int,
    POINTER(c_uint64),
)
declare(
    messages,
    "orrim_messages_receive_packet",
    c_int,
    messages_pointer,
    u8_pointer,
    c_int,
    c_double,
)
declare(messages, "orrim_messages_update", None, messages_pointer, c_double)
declare(messages, "orrim_messages_flush", None, messages_pointer, c_double)
declare(messages, "orrim_messages_link_lost", c_int, messages_pointer)
declare(messages, "orrim_messages_endpoint", endpoint_pointer, messages_pointer)
declare(
    messages, "orrim_messages_channel_counters", POINTER(c_uint64), messages_pointer, c_int
)
declare(messages, "orrim_messages_counters", POINTER(c_uint64), messages_pointer)
declare(messages, "orrim_messages_channel_queue_depth", c_int, messages_pointer, c_int)
declare(messages, "orrim_messages_channel_queue_bytes", c_int, messages_pointer, c_int)
declare(messages, "orrim_messages_channel_oldest_age", c_double, messages_pointer, c_int)
declare(messages, "orrim_messages_channel_held", c_int, messages_pointer, c_int)
declare(
    messages, "orrim_messages_get_stats", None, messages_pointer, POINTER(OrrimMessagesStats)
)
declare(messages, "orrim_messages_channel_max_message_bytes", c_int, messages_pointer, c_int)
declare(messages, "orrim_messages_error_name", c_char_p, c_int)

#: The records by their C names.
RECORDS: dict[str, type[Structure]] = {
    "orrim_messages_stats_t": OrrimMessagesStats,
    "orrim_messages_channel_config_t": OrrimMessagesChannelConfig,
    "orrim_messages_config_t": OrrimMessagesConfig,
}
