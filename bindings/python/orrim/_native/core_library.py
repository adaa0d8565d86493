"""liborrim.so.1 (``orrim.h``): the endpoint, its configuration, the library
frame (log, assert, allocator), sequence numbers and buffers, the wire
encoding and fragment reassembly."""

from __future__ import annotations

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

from ..constants import COUNTER_COUNT, MAX_NAME_BYTES
from .loading import core, declare
from .pointers import cursor, nullable, u8_pointer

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

declare(core, "orrim_version_number", c_int)
declare(core, "orrim_version_string", c_char_p)

# Endpoint ------------------------------------------------------------------

declare(core, "orrim_endpoint_create", endpoint_pointer, POINTER(OrrimConfig), c_double)
declare(core, "orrim_endpoint_destroy", None, endpoint_pointer)
declare(core, "orrim_endpoint_update", None, endpoint_pointer, c_double)
declare(core, "orrim_endpoint_set_time", None, endpoint_pointer, c_double)
declare(core, "orrim_endpoint_receive_packet", None, endpoint_pointer, u8_pointer, c_int)
declare(core, "orrim_endpoint_send_packet", None, endpoint_pointer, u8_pointer, c_int)
declare(core, "orrim_endpoint_next_packet_sequence", c_uint16, endpoint_pointer)
declare(core, "orrim_endpoint_get_acks", POINTER(c_uint16), endpoint_pointer, POINTER(c_int))
declare(core, "orrim_endpoint_clear_acks", None, endpoint_pointer)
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
    declare(core, "orrim_endpoint_" + _statistic, c_float, endpoint_pointer)
del _statistic
declare(
    core,
    "orrim_endpoint_bandwidth",
    None,
    endpoint_pointer,
    POINTER(c_float),
    POINTER(c_float),
    POINTER(c_float),
)
declare(core, "orrim_endpoint_counters", POINTER(c_uint64), endpoint_pointer)
declare(core, "orrim_endpoint_reset", None, endpoint_pointer)
declare(core, "orrim_endpoint_free_packet", None, endpoint_pointer, c_void_p)
declare(core, "orrim_endpoint_tables_changed", None, endpoint_pointer)

# Configuration -------------------------------------------------------------

declare(core, "orrim_default_config", None, POINTER(OrrimConfig))

# Library frame -------------------------------------------------------------

declare(core, "orrim_init", c_int)
declare(core, "orrim_term", None)
declare(core, "orrim_log_level", None, c_int)
declare(core, "orrim_set_printf_function", None, nullable(PrintfFunction))
declare(core, "orrim_set_log_function", None, nullable(LogFunction), c_void_p)
declare(core, "orrim_set_assert_function", None, nullable(AssertFunction))
declare(core, "orrim_default_allocate_function", c_void_p, c_void_p, c_uint64)
declare(core, "orrim_default_free_function", None, c_void_p, c_void_p)
declare(core, "orrim_copy_string", None, POINTER(c_char), c_char_p, c_uint64)

# Sequence numbers and sequence buffers ------------------------------------

declare(core, "orrim_sequence_greater_than", c_int, c_uint16, c_uint16)
declare(core, "orrim_sequence_less_than", c_int, c_uint16, c_uint16)
declare(
    core,
    "orrim_sequence_buffer_create",
    sequence_buffer_pointer,
    c_int,
    c_int,
    c_void_p,
    nullable(AllocateFunction),
    nullable(FreeFunction),
)
declare(core, "orrim_sequence_buffer_destroy", None, sequence_buffer_pointer)
declare(core, "orrim_sequence_buffer_reset", None, sequence_buffer_pointer)
declare(core, "orrim_sequence_buffer_insert", c_void_p, sequence_buffer_pointer, c_uint16)
declare(core, "orrim_sequence_buffer_test_insert", c_int, sequence_buffer_pointer, c_uint16)
declare(core, "orrim_sequence_buffer_advance", None, sequence_buffer_pointer, c_uint16)
declare(core, "orrim_sequence_buffer_remove", None, sequence_buffer_pointer, c_uint16)
declare(core, "orrim_sequence_buffer_available", c_int, sequence_buffer_pointer, c_uint16)
declare(core, "orrim_sequence_buffer_exists", c_int, sequence_buffer_pointer, c_uint16)
declare(core, "orrim_sequence_buffer_find", c_void_p, sequence_buffer_pointer, c_uint16)
declare(core, "orrim_sequence_buffer_at_index", c_void_p, sequence_buffer_pointer, c_int)
declare(
    core,
    "orrim_sequence_buffer_generate_ack_bits",
    None,
    sequence_buffer_pointer,
    POINTER(c_uint16),
    POINTER(c_uint32),
)
declare(
    core,
    "orrim_sequence_buffer_remove_entries",
    None,
    sequence_buffer_pointer,
    c_int,
    c_int,
    nullable(CleanupFunction),
)
declare(
    core,
    "orrim_sequence_buffer_advance_with_cleanup",
    None,
    sequence_buffer_pointer,
    c_uint16,
    nullable(CleanupFunction),
)
declare(
    core,
    "orrim_sequence_buffer_insert_with_cleanup",
    c_void_p,
    sequence_buffer_pointer,
    c_uint16,
    nullable(CleanupFunction),
)
declare(
    core,
    "orrim_sequence_buffer_remove_with_cleanup",
    None,
    sequence_buffer_pointer,
    c_uint16,
    nullable(CleanupFunction),
)

# Wire encoding -------------------------------------------------------------

for _bits, _type in ((8, c_uint8), (16, c_uint16), (32, c_uint32), (64, c_uint64)):
    declare(core, f"orrim_write_uint{_bits}", None, cursor, _type)
    declare(core, f"orrim_read_uint{_bits}", _type, cursor)
del _bits, _type
declare(core, "orrim_write_bytes", None, cursor, u8_pointer, c_int)
declare(core, "orrim_read_bytes", None, cursor, u8_pointer, c_int)
declare(core, "orrim_write_packet_header", c_int, u8_pointer, c_uint16, c_uint16, c_uint32)
declare(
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
declare(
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

declare(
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
declare(
    core,
    "orrim_fragment_reassembly_data_cleanup",
    None,
    c_void_p,
    c_void_p,
    nullable(FreeFunction),
)

#: The records by their C names.
RECORDS: dict[str, type[Structure]] = {
    "orrim_config_t": OrrimConfig,
    "orrim_sequence_buffer_t": OrrimSequenceBuffer,
    "orrim_sent_packet_data_t": OrrimSentPacketData,
    "orrim_received_packet_data_t": OrrimReceivedPacketData,
    "orrim_fragment_reassembly_data_t": OrrimFragmentReassemblyData,
    "orrim_endpoint_t": OrrimEndpoint,
}
