"""Raw ctypes declarations of the three orrim libraries.

Everything here is the C interface as the headers state it: the records
(:class:`ctypes.Structure` subclasses laid out as ``orrim.h``,
``orrim_messages.h`` and ``orrim_connections.h`` lay them out), the callback
types (:func:`ctypes.CFUNCTYPE`) and every exported function with its
``argtypes`` and ``restype``, grouped by library. The functions are module
attributes named as in C (``orrim_endpoint_create``, ...), and
:data:`DECLARATIONS` lists them with the library that exports each.

Two exports are left out on purpose: the variadic ``orrim_printf``, which
ctypes cannot call safely on every processor, and the variable
``orrim_assert_function``; set the hook with ``orrim_set_assert_function``.

The libraries are found through the environment variable
``ORRIM_LIBRARY_DIR`` (a directory that holds all three ``.so.1`` files)
when it is set, else through the dynamic loader's usual search
(``LD_LIBRARY_PATH``, the loader cache, the system's library directories),
by their run-time names ``liborrim.so.1``, ``liborrim_messages.so.1`` and
``liborrim_connections.so.1``: an installation with only the run-time
files is enough.

These declarations do no checking: a null handle or a dangling pointer
crashes the process as it would in C. The classes of :mod:`orrim` are the
safe way in.
"""

from __future__ import annotations

import ctypes
import os
from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char,
    c_char_p,
    c_double,
    c_float,
    c_int,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)
from typing import Any

from .constants import COUNTER_COUNT, MAX_NAME_BYTES, MESSAGES_MAX_CHANNELS

#: The environment variable naming the directory that holds the libraries.
LIBRARY_DIR_VARIABLE = "ORRIM_LIBRARY_DIR"

CORE_LIBRARY = "liborrim.so.1"
MESSAGES_LIBRARY = "liborrim_messages.so.1"
CONNECTIONS_LIBRARY = "liborrim_connections.so.1"


def load_library(file_name: str) -> ctypes.CDLL:
    """Loads one of the libraries by its run-time name (``liborrim.so.1``, ...).

    From ``$ORRIM_LIBRARY_DIR`` when that is set, else through the loader's
    search path. Raises :class:`OSError` naming both ways when it fails.
    """
    directory = os.environ.get(LIBRARY_DIR_VARIABLE)
    path = os.path.join(directory, file_name) if directory else file_name
    try:
        return ctypes.CDLL(path)
    except OSError as error:
        where = f"{LIBRARY_DIR_VARIABLE}={directory}" if directory else "the loader's search path"
        raise OSError(
            f"cannot load {file_name} from {where}: {error}; install the orrim libraries "
            f"or set {LIBRARY_DIR_VARIABLE} to the directory that holds them"
        ) from error


# The core first: the other two need it, and find it loaded by its soname.
core = load_library(CORE_LIBRARY)
messages = load_library(MESSAGES_LIBRARY)
connections = load_library(CONNECTIONS_LIBRARY)

#: Every declared function by its C name, with the file name of the library
#: that exports it.
DECLARATIONS: dict[str, str] = {}

_library_names = {
    id(core): CORE_LIBRARY,
    id(messages): MESSAGES_LIBRARY,
    id(connections): CONNECTIONS_LIBRARY,
}


def _declare(library: ctypes.CDLL, name: str, restype: Any, *argtypes: Any) -> None:
    function = getattr(library, name)
    function.restype = restype
    function.argtypes = list(argtypes)
    globals()[name] = function
    DECLARATIONS[name] = _library_names[id(library)]


def nullable(function_type: Any) -> Any:
    """An argument type for a function pointer parameter that also takes None
    (a null pointer), which a CFUNCTYPE type alone refuses."""

    class Nullable:
        @staticmethod
        def from_param(value: Any) -> Any:
            return None if value is None else function_type.from_param(value)

    Nullable.__name__ = Nullable.__qualname__ = "Nullable" + function_type.__name__
    return Nullable


u8_pointer = POINTER(c_uint8)
cursor = POINTER(u8_pointer)  # uint8_t **: the byte stream primitives' cursor

# ==========================================================================
# liborrim.so.1 (orrim.h)
# ==========================================================================

# Callback types ------------------------------------------------------------

#: void (*)(void *context, uint64_t id, uint16_t sequence, const uint8_t *data, int bytes)
TransmitPacketFunction = CFUNCTYPE(None, c_void_p, c_uint64, c_uint16, u8_pointer, c_int)
#: int (*)(void *context, uint64_t id, uint16_t sequence, const uint8_t *data, int bytes)
ProcessPacketFunction = CFUNCTYPE(c_int, c_void_p, c_uint64, c_uint16, u8_pointer, c_int)
#: int (*)(const char *format, ...): variadic in C. Only a C function (or None,
#: the standard printf) can serve; a Python sink is set with orrim_set_log_function.
PrintfFunction = CFUNCTYPE(c_int, c_char_p)
#: void (*)(void *context, int level, const char *text)
LogFunction = CFUNCTYPE(None, c_void_p, c_int, c_char_p)
#: void (*)(const char *condition, const char *function, const char *file, int line)
AssertFunction = CFUNCTYPE(None, c_char_p, c_char_p, c_char_p, c_int)
#: void *(*)(void *allocator_context, uint64_t bytes)
AllocateFunction = CFUNCTYPE(c_void_p, c_void_p, c_uint64)
#: void (*)(void *allocator_context, void *pointer)
FreeFunction = CFUNCTYPE(None, c_void_p, c_void_p)
#: void (*)(void *entry, void *allocator_context, orrim_free_function_t free_function)
CleanupFunction = CFUNCTYPE(None, c_void_p, c_void_p, FreeFunction)

# Records -------------------------------------------------------------------

#: Bytes of orrim_endpoint_t's private member `internal` (orrim_endpoint_internal_t).
ENDPOINT_INTERNAL_BYTES = 3048


class OrrimConfig(Structure):
    """orrim_config_t: an endpoint's configuration."""

    _fields_ = [
        ("name", c_char * MAX_NAME_BYTES),
        ("context", c_void_p),
        ("id", c_uint64),
        ("max_packet_size", c_int),
        ("fragment_threshold", c_int),
        ("max_fragments", c_int),
        ("fragment_size", c_int),
        ("ack_buffer_size", c_int),
        ("sent_packets_buffer_size", c_int),
        ("received_packets_buffer_size", c_int),
        ("fragment_reassembly_buffer_size", c_int),
        ("rtt_smoothing_factor", c_float),
        ("rtt_history_size", c_int),
        ("packet_loss_smoothing_factor", c_float),
        ("bandwidth_smoothing_factor", c_float),
        ("packet_overhead_bytes", c_int),
        ("transmit_packet_function", TransmitPacketFunction),
        ("process_packet_function", ProcessPacketFunction),
        ("allocator_context", c_void_p),
        ("allocate_function", AllocateFunction),
        ("free_function", FreeFunction),
    ]


class OrrimSequenceBuffer(Structure):
    """orrim_sequence_buffer_t."""

    _fields_ = [
        ("allocator_context", c_void_p),
        ("allocate_function", AllocateFunction),
        ("free_function", FreeFunction),
        ("sequence", c_uint16),
        ("num_entries", c_int),
        ("entry_stride", c_int),
        ("entry_sequence", POINTER(c_uint32)),
        ("entry_data", u8_pointer),
        ("lap_start_slot", c_uint32),
    ]


class OrrimSentPacketData(Structure):
    """orrim_sent_packet_data_t: an entry of the sent-packets buffer."""

    _fields_ = [
        ("time", c_double),
        ("acked", c_uint32, 1),
        ("packet_bytes", c_uint32, 31),
    ]


class OrrimReceivedPacketData(Structure):
    """orrim_received_packet_data_t: an entry of the received-packets buffer."""

    _fields_ = [
        ("time", c_double),
        ("packet_bytes", c_uint32),
    ]


class OrrimFragmentReassemblyData(Structure):
    """orrim_fragment_reassembly_data_t: one packet being reassembled."""

    _fields_ = [
        ("sequence", c_uint16),
        ("ack", c_uint16),
        ("ack_bits", c_uint32),
        ("num_fragments_received", c_int),
        ("num_fragments_total", c_int),
        ("packet_data", u8_pointer),
        ("packet_bytes", c_int),
        ("packet_header_bytes", c_int),
        ("fragment_received", c_uint8 * 256),
    ]


class OrrimEndpoint(Structure):
    """orrim_endpoint_t. The fields up to ``internal`` may be read; ``internal``
    is the library's private state, an opaque block here."""

    _fields_ = [
        ("allocator_context", c_void_p),
        ("allocate_function", AllocateFunction),
        ("free_function", FreeFunction),
        ("config", OrrimConfig),
        ("time", c_double),
        ("rtt", c_float),
        ("rtt_min", c_float),
        ("rtt_max", c_float),
        ("rtt_avg", c_float),
        ("jitter_avg_vs_min_rtt", c_float),
        ("jitter_max_vs_min_rtt", c_float),
        ("jitter_stddev_vs_avg_rtt", c_float),
        ("packet_loss", c_float),
        ("sent_bandwidth_kbps", c_float),
        ("received_bandwidth_kbps", c_float),
        ("acked_bandwidth_kbps", c_float),
        ("num_acks", c_int),
        ("acks", POINTER(c_uint16)),
        ("sequence", c_uint16),
        ("rtt_history_buffer", POINTER(c_float)),
        ("temp_packet_data", u8_pointer),
        ("sent_packets", POINTER(OrrimSequenceBuffer)),
        ("received_packets", POINTER(OrrimSequenceBuffer)),
        ("fragment_reassembly", POINTER(OrrimSequenceBuffer)),
        ("counters", c_uint64 * COUNTER_COUNT),
        ("internal", c_uint8 * ENDPOINT_INTERNAL_BYTES),
    ]


endpoint_pointer = POINTER(OrrimEndpoint)
sequence_buffer_pointer = POINTER(OrrimSequenceBuffer)

# Version -------------------------------------------------------------------

_declare(core, "orrim_version_number", c_int)
_declare(core, "orrim_version_string", c_char_p)

# Endpoint ------------------------------------------------------------------

_declare(core, "orrim_endpoint_create", endpoint_pointer, POINTER(OrrimConfig), c_double)
_declare(core, "orrim_endpoint_destroy", None, endpoint_pointer)
_declare(core, "orrim_endpoint_update", None, endpoint_pointer, c_double)
_declare(core, "orrim_endpoint_set_time", None, endpoint_pointer, c_double)
_declare(core, "orrim_endpoint_receive_packet", None, endpoint_pointer, u8_pointer, c_int)
_declare(core, "orrim_endpoint_send_packet", None, endpoint_pointer, u8_pointer, c_int)
_declare(core, "orrim_endpoint_next_packet_sequence", c_uint16, endpoint_pointer)
_declare(core, "orrim_endpoint_get_acks", POINTER(c_uint16), endpoint_pointer, POINTER(c_int))
_declare(core, "orrim_endpoint_clear_acks", None, endpoint_pointer)
for _statistic in (
    "rtt",
    "rtt_min",
    "rtt_max",
    "rtt_avg",
    "jitter_avg_vs_min_rtt",
    "jitter_max_vs_min_rtt",
    "jitter_stddev_vs_avg_rtt",
    "packet_loss",
):
    _declare(core, "orrim_endpoint_" + _statistic, c_float, endpoint_pointer)
del _statistic
_declare(
    core,
    "orrim_endpoint_bandwidth",
    None,
    endpoint_pointer,
    POINTER(c_float),
    POINTER(c_float),
    POINTER(c_float),
)
_declare(core, "orrim_endpoint_counters", POINTER(c_uint64), endpoint_pointer)
_declare(core, "orrim_endpoint_reset", None, endpoint_pointer)
_declare(core, "orrim_endpoint_free_packet", None, endpoint_pointer, c_void_p)
_declare(core, "orrim_endpoint_tables_changed", None, endpoint_pointer)

# Configuration -------------------------------------------------------------

_declare(core, "orrim_default_config", None, POINTER(OrrimConfig))

# Library frame -------------------------------------------------------------

_declare(core, "orrim_init", c_int)
_declare(core, "orrim_term", None)
_declare(core, "orrim_log_level", None, c_int)
_declare(core, "orrim_set_printf_function", None, nullable(PrintfFunction))
_declare(core, "orrim_set_log_function", None, nullable(LogFunction), c_void_p)
_declare(core, "orrim_set_assert_function", None, nullable(AssertFunction))
_declare(core, "orrim_default_allocate_function", c_void_p, c_void_p, c_uint64)
_declare(core, "orrim_default_free_function", None, c_void_p, c_void_p)
_declare(core, "orrim_copy_string", None, POINTER(c_char), c_char_p, c_uint64)

# Sequence numbers and sequence buffers ------------------------------------

_declare(core, "orrim_sequence_greater_than", c_int, c_uint16, c_uint16)
_declare(core, "orrim_sequence_less_than", c_int, c_uint16, c_uint16)
_declare(
    core,
    "orrim_sequence_buffer_create",
    sequence_buffer_pointer,
    c_int,
    c_int,
    c_void_p,
    nullable(AllocateFunction),
    nullable(FreeFunction),
)
_declare(core, "orrim_sequence_buffer_destroy", None, sequence_buffer_pointer)
_declare(core, "orrim_sequence_buffer_reset", None, sequence_buffer_pointer)
_declare(core, "orrim_sequence_buffer_insert", c_void_p, sequence_buffer_pointer, c_uint16)
_declare(core, "orrim_sequence_buffer_test_insert", c_int, sequence_buffer_pointer, c_uint16)
_declare(core, "orrim_sequence_buffer_advance", None, sequence_buffer_pointer, c_uint16)
_declare(core, "orrim_sequence_buffer_remove", None, sequence_buffer_pointer, c_uint16)
_declare(core, "orrim_sequence_buffer_available", c_int, sequence_buffer_pointer, c_uint16)
_declare(core, "orrim_sequence_buffer_exists", c_int, sequence_buffer_pointer, c_uint16)
_declare(core, "orrim_sequence_buffer_find", c_void_p, sequence_buffer_pointer, c_uint16)
_declare(core, "orrim_sequence_buffer_at_index", c_void_p, sequence_buffer_pointer, c_int)
_declare(
    core,
    "orrim_sequence_buffer_generate_ack_bits",
    None,
    sequence_buffer_pointer,
    POINTER(c_uint16),
    POINTER(c_uint32),
)
_declare(
    core,
    "orrim_sequence_buffer_remove_entries",
    None,
    sequence_buffer_pointer,
    c_int,
    c_int,
    nullable(CleanupFunction),
)
_declare(
    core,
    "orrim_sequence_buffer_advance_with_cleanup",
    None,
    sequence_buffer_pointer,
    c_uint16,
    nullable(CleanupFunction),
)
_declare(
    core,
    "orrim_sequence_buffer_insert_with_cleanup",
    c_void_p,
    sequence_buffer_pointer,
    c_uint16,
    nullable(CleanupFunction),
)
_declare(
    core,
    "orrim_sequence_buffer_remove_with_cleanup",
    None,
    sequence_buffer_pointer,
    c_uint16,
    nullable(CleanupFunction),
)

# Wire encoding -------------------------------------------------------------

for _bits, _type in ((8, c_uint8), (16, c_uint16), (32, c_uint32), (64, c_uint64)):
    _declare(core, f"orrim_write_uint{_bits}", None, cursor, _type)
    _declare(core, f"orrim_read_uint{_bits}", _type, cursor)
del _bits, _type
_declare(core, "orrim_write_bytes", None, cursor, u8_pointer, c_int)
_declare(core, "orrim_read_bytes", None, cursor, u8_pointer, c_int)
_declare(core, "orrim_write_packet_header", c_int, u8_pointer, c_uint16, c_uint16, c_uint32)
_declare(
    core,
    "orrim_read_packet_header",
    c_int,
    c_char_p,
    u8_pointer,
    c_int,
    POINTER(c_uint16),
    POINTER(c_uint16),
    POINTER(c_uint32),
)
_declare(
    core,
    "orrim_read_fragment_header",
    c_int,
    c_char_p,  # name
    u8_pointer,  # packet_data
    c_int,  # packet_bytes
    c_int,  # max_fragments
    c_int,  # fragment_size
    POINTER(c_int),  # fragment_id
    POINTER(c_int),  # num_fragments
    POINTER(c_int),  # fragment_bytes
    POINTER(c_uint16),  # sequence
    POINTER(c_uint16),  # ack
    POINTER(c_uint32),  # ack_bits
)

# Fragment reassembly entries ----------------------------------------------

_declare(
    core,
    "orrim_store_fragment_data",
    None,
    POINTER(OrrimFragmentReassemblyData),
    c_uint16,  # sequence
    c_uint16,  # ack
    c_uint32,  # ack_bits
    c_int,  # fragment_id
    c_int,  # fragment_size
    u8_pointer,  # fragment_data
    c_int,  # fragment_bytes
)
_declare(
    core,
    "orrim_fragment_reassembly_data_cleanup",
    None,
    c_void_p,
    c_void_p,
    nullable(FreeFunction),
)

# ==========================================================================
# liborrim_messages.so.1 (orrim_messages.h)
# ==========================================================================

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

_declare(
    messages,
    "orrim_messages_default_config_sized",
    c_int,
    POINTER(OrrimMessagesConfig),
    c_uint64,
)
_declare(messages, "orrim_messages_default_config", None, POINTER(OrrimMessagesConfig))
_declare(
    messages,
    "orrim_messages_create",
    messages_pointer,
    POINTER(OrrimConfig),
    POINTER(OrrimMessagesConfig),
    c_double,
)
_declare(messages, "orrim_messages_destroy", None, messages_pointer)
_declare(
    messages,
    "orrim_messages_send",
    c_int,
    messages_pointer,
    c_int,
    u8_pointer,
    c_int,
    POINTER(c_uint64),
)
_declare(
    messages,
    "orrim_messages_receive_packet",
    c_int,
    messages_pointer,
    u8_pointer,
    c_int,
    c_double,
)
_declare(messages, "orrim_messages_update", None, messages_pointer, c_double)
_declare(messages, "orrim_messages_flush", None, messages_pointer, c_double)
_declare(messages, "orrim_messages_link_lost", c_int, messages_pointer)
_declare(messages, "orrim_messages_endpoint", endpoint_pointer, messages_pointer)
_declare(
    messages, "orrim_messages_channel_counters", POINTER(c_uint64), messages_pointer, c_int
)
_declare(messages, "orrim_messages_counters", POINTER(c_uint64), messages_pointer)
_declare(messages, "orrim_messages_channel_queue_depth", c_int, messages_pointer, c_int)
_declare(messages, "orrim_messages_channel_queue_bytes", c_int, messages_pointer, c_int)
_declare(messages, "orrim_messages_channel_oldest_age", c_double, messages_pointer, c_int)
_declare(messages, "orrim_messages_channel_held", c_int, messages_pointer, c_int)
_declare(
    messages, "orrim_messages_get_stats", None, messages_pointer, POINTER(OrrimMessagesStats)
)
_declare(messages, "orrim_messages_channel_max_message_bytes", c_int, messages_pointer, c_int)
_declare(messages, "orrim_messages_error_name", c_char_p, c_int)

# ==========================================================================
# liborrim_connections.so.1 (orrim_connections.h)
# ==========================================================================


class OrrimConnections(Structure):
    """orrim_connections_t: a server or a client; opaque."""


class OrrimConnection(Structure):
    """orrim_connection_t: one connection; opaque."""


connections_pointer = POINTER(OrrimConnections)
connection_pointer = POINTER(OrrimConnection)

#: void (*)(void *context, const uint8_t *address, int address_bytes,
#:          const uint8_t *data, int bytes)
ConnectionsTransmitFunction = CFUNCTYPE(None, c_void_p, u8_pointer, c_int, u8_pointer, c_int)
#: void (*)(void *context, orrim_connection_t *connection)
ConnectionsConnectedFunction = CFUNCTYPE(None, c_void_p, connection_pointer)
#: void (*)(void *context, orrim_connection_t *connection, int reason)
ConnectionsDisconnectedFunction = CFUNCTYPE(None, c_void_p, connection_pointer, c_int)
#: void (*)(void *context, orrim_connection_t *connection, int channel, uint64_t id,
#:          const uint8_t *data, int bytes)
ConnectionsReceiveFunction = CFUNCTYPE(
    None, c_void_p, connection_pointer, c_int, c_uint64, u8_pointer, c_int
)
#: void (*)(void *context, orrim_connection_t *connection, int channel, uint64_t id)
ConnectionsAckedFunction = CFUNCTYPE(None, c_void_p, connection_pointer, c_int, c_uint64)
#: int (*)(void *context, const uint8_t *address, int address_bytes)
ConnectionsAcceptFunction = CFUNCTYPE(c_int, c_void_p, u8_pointer, c_int)
#: int (*)(void *random_context, uint8_t *buffer, int bytes)
ConnectionsRandomFunction = CFUNCTYPE(c_int, c_void_p, u8_pointer, c_int)


class OrrimConnectionsConfig(Structure):
    """orrim_connections_config_t: a server's or client's settings. Fill it with
    orrim_connections_default_config_sized(config, ctypes.sizeof(config))."""

    _fields_ = [
        ("struct_bytes", c_uint64),
        ("context", c_void_p),
        ("application_id", c_uint64),
        ("max_clients", c_int),
        ("timeout_ms", c_float),
        ("keepalive_ms", c_float),
        ("connect_timeout_ms", c_float),
        ("connect_retry_ms", c_float),
        ("challenge_lifetime_ms", c_float),
        ("disconnect_copies", c_int),
        ("statistics_interval_ms", c_float),
        ("transmit_function", ConnectionsTransmitFunction),
        ("connected_function", ConnectionsConnectedFunction),
        ("disconnected_function", ConnectionsDisconnectedFunction),
        ("receive_function", ConnectionsReceiveFunction),
        ("acked_function", ConnectionsAckedFunction),
        ("accept_function", ConnectionsAcceptFunction),
        ("random_function", ConnectionsRandomFunction),
        ("random_context", c_void_p),
    ]


_declare(
    connections,
    "orrim_connections_default_config_sized",
    c_int,
    POINTER(OrrimConnectionsConfig),
    c_uint64,
)
_declare(
    connections, "orrim_connections_default_config", None, POINTER(OrrimConnectionsConfig)
)
for _role in ("server", "client"):
    _declare(
        connections,
        "orrim_connections_create_" + _role,
        connections_pointer,
        POINTER(OrrimConfig),
        POINTER(OrrimMessagesConfig),
        POINTER(OrrimConnectionsConfig),
        c_double,
    )
del _role
_declare(connections, "orrim_connections_destroy", None, connections_pointer)
_declare(
    connections,
    "orrim_connections_connect",
    connection_pointer,
    connections_pointer,
    u8_pointer,
    c_int,
    c_double,
)
_declare(
    connections,
    "orrim_connections_receive",
    c_int,
    connections_pointer,
    u8_pointer,  # address
    c_int,  # address_bytes
    u8_pointer,  # data
    c_int,  # bytes
    c_double,  # time
)
_declare(connections, "orrim_connections_update", None, connections_pointer, c_double)
_declare(connections, "orrim_connections_flush", None, connections_pointer, c_double)
_declare(connections, "orrim_connection_close", None, connection_pointer)
_declare(
    connections,
    "orrim_connection_send",
    c_int,
    connection_pointer,
    c_int,
    u8_pointer,
    c_int,
    POINTER(c_uint64),
)
_declare(connections, "orrim_connection_messages", messages_pointer, connection_pointer)
_declare(connections, "orrim_connection_endpoint", endpoint_pointer, connection_pointer)
_declare(connections, "orrim_connection_set_context", None, connection_pointer, c_void_p)
_declare(connections, "orrim_connection_context", c_void_p, connection_pointer)
_declare(
    connections, "orrim_connection_address", u8_pointer, connection_pointer, POINTER(c_int)
)
_declare(connections, "orrim_connection_index", c_int, connection_pointer)
_declare(connections, "orrim_connection_state", c_int, connection_pointer)
_declare(connections, "orrim_connection_owner", connections_pointer, connection_pointer)
_declare(connections, "orrim_connections_get", connection_pointer, connections_pointer, c_int)
_declare(
    connections,
    "orrim_connections_find",
    connection_pointer,
    connections_pointer,
    u8_pointer,
    c_int,
)
_declare(connections, "orrim_connections_count", c_int, connections_pointer)
_declare(connections, "orrim_connections_counters", POINTER(c_uint64), connections_pointer)
_declare(connections, "orrim_connections_reason_name", c_char_p, c_int)

#: The records by their C names.
RECORDS: dict[str, type[Structure]] = {
    "orrim_config_t": OrrimConfig,
    "orrim_sequence_buffer_t": OrrimSequenceBuffer,
    "orrim_sent_packet_data_t": OrrimSentPacketData,
    "orrim_received_packet_data_t": OrrimReceivedPacketData,
    "orrim_fragment_reassembly_data_t": OrrimFragmentReassemblyData,
    "orrim_endpoint_t": OrrimEndpoint,
    "orrim_messages_stats_t": OrrimMessagesStats,
    "orrim_messages_channel_config_t": OrrimMessagesChannelConfig,
    "orrim_messages_config_t": OrrimMessagesConfig,
    "orrim_connections_config_t": OrrimConnectionsConfig,
}


def address(pointer: Any) -> int:
    """The address a ctypes pointer holds, 0 for null: a key for handles."""
    return ctypes.cast(pointer, c_void_p).value or 0
