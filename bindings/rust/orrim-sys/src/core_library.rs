//! `orrim.h`: the endpoint, its configuration and counters, the library
//! frame (logging, assertion hook, allocation) and the building blocks
//! (sequence numbers and buffers, byte streams, packet and fragment
//! headers, reassembly entries).

use core::ffi::{CStr, c_char, c_int, c_void};

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

pub const ORRIM_VERSION_MAJOR: c_int = 1;
pub const ORRIM_VERSION_MINOR: c_int = 0;
pub const ORRIM_VERSION_PATCH: c_int = 0;
pub const ORRIM_VERSION_STRING: &CStr = c"1.0.0";
/// major * 10000 + minor * 100 + patch.
pub const ORRIM_VERSION_NUMBER: c_int = ORRIM_VERSION_MAJOR * 10000 + ORRIM_VERSION_MINOR * 100 + ORRIM_VERSION_PATCH;

/// Length of `orrim_config_t::name`, terminating NUL included.
pub const ORRIM_MAX_NAME_BYTES: usize = 256;

/// Indexes of the array that `orrim_endpoint_counters` returns.
pub const ORRIM_COUNTER_PACKETS_SENT: usize = 0;
pub const ORRIM_COUNTER_PACKETS_RECEIVED: usize = 1;
pub const ORRIM_COUNTER_PACKETS_ACKED: usize = 2;
pub const ORRIM_COUNTER_PACKETS_STALE: usize = 3;
pub const ORRIM_COUNTER_PACKETS_INVALID: usize = 4;
pub const ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_SEND: usize = 5;
pub const ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE: usize = 6;
pub const ORRIM_COUNTER_FRAGMENTS_SENT: usize = 7;
pub const ORRIM_COUNTER_FRAGMENTS_RECEIVED: usize = 8;
pub const ORRIM_COUNTER_FRAGMENTS_INVALID: usize = 9;
pub const ORRIM_COUNTER_PACKETS_DUPLICATE: usize = 10;
pub const ORRIM_COUNTER_COUNT: usize = 11;

/// Result of `orrim_init`.
pub const ORRIM_OK: c_int = 1;

/// Log levels: a message of level L is printed when L <= the log level.
pub const ORRIM_LOG_LEVEL_NONE: c_int = 0;
pub const ORRIM_LOG_LEVEL_ERROR: c_int = 1;
pub const ORRIM_LOG_LEVEL_DEBUG: c_int = 3;

/// Size of `orrim_printf`'s formatting buffer, terminating NUL included.
pub const ORRIM_LOG_BUFFER_BYTES: usize = 4096;

/// A sequence buffer slot's `entry_sequence` word when the slot is empty.
pub const ORRIM_SEQUENCE_BUFFER_EMPTY: u32 = 0xFFFF_FFFF;

/// The longest packet header, and the fragment header's length.
pub const ORRIM_MAX_PACKET_HEADER_BYTES: usize = 9;
pub const ORRIM_FRAGMENT_HEADER_BYTES: usize = 5;

// ---------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------

/// Sends one datagram: context, id, sequence, bytes, length. The bytes are
/// valid only during the call.
pub type orrim_transmit_packet_function_t = Option<
    unsafe extern "C" fn(context: *mut c_void, id: u64, sequence: u16, packet_data: *const u8, packet_bytes: c_int),
>;

/// Takes one received payload; nonzero accepts it.
pub type orrim_process_packet_function_t = Option<
    unsafe extern "C" fn(
        context: *mut c_void,
        id: u64,
        sequence: u16,
        packet_data: *const u8,
        packet_bytes: c_int,
    ) -> c_int,
>;

/// The printf-like log sink, called as ("%s", text).
pub type orrim_printf_function_t = Option<unsafe extern "C" fn(format: *const c_char, ...) -> c_int>;

/// The log function: context, level, NUL-terminated text valid during the call.
pub type orrim_log_function_t = Option<unsafe extern "C" fn(context: *mut c_void, level: c_int, text: *const c_char)>;

/// The assertion hook: condition, function, file, line.
pub type orrim_assert_function_t =
    Option<unsafe extern "C" fn(condition: *const c_char, function: *const c_char, file: *const c_char, line: c_int)>;

/// Allocator: a block of at least `bytes` bytes, or null.
pub type orrim_allocate_function_t =
    Option<unsafe extern "C" fn(allocator_context: *mut c_void, bytes: u64) -> *mut c_void>;

/// Deallocator for the blocks of the matching allocator.
pub type orrim_free_function_t = Option<unsafe extern "C" fn(allocator_context: *mut c_void, pointer: *mut c_void)>;

/// Clean-up for sequence buffer entries that own memory.
pub type orrim_cleanup_function_t = Option<
    unsafe extern "C" fn(entry: *mut c_void, allocator_context: *mut c_void, free_function: orrim_free_function_t),
>;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

/// An endpoint's configuration; fill it with `orrim_default_config`.
#[repr(C)]
#[derive(Clone, Copy, Debug)]
pub struct orrim_config_t {
    pub name: [c_char; ORRIM_MAX_NAME_BYTES],
    pub context: *mut c_void,
    pub id: u64,
    pub max_packet_size: c_int,
    pub fragment_threshold: c_int,
    pub max_fragments: c_int,
    pub fragment_size: c_int,
    pub ack_buffer_size: c_int,
    pub sent_packets_buffer_size: c_int,
    pub received_packets_buffer_size: c_int,
    pub fragment_reassembly_buffer_size: c_int,
    pub rtt_smoothing_factor: f32,
    pub rtt_history_size: c_int,
    pub packet_loss_smoothing_factor: f32,
    pub bandwidth_smoothing_factor: f32,
    pub packet_overhead_bytes: c_int,
    pub transmit_packet_function: orrim_transmit_packet_function_t,
    pub process_packet_function: orrim_process_packet_function_t,
    pub allocator_context: *mut c_void,
    pub allocate_function: orrim_allocate_function_t,
    pub free_function: orrim_free_function_t,
}

/// A ring of fixed-size entries keyed by 16-bit sequence numbers.
#[repr(C)]
#[derive(Debug)]
pub struct orrim_sequence_buffer_t {
    pub allocator_context: *mut c_void,
    pub allocate_function: orrim_allocate_function_t,
    pub free_function: orrim_free_function_t,
    pub sequence: u16,
    pub num_entries: c_int,
    pub entry_stride: c_int,
    pub entry_sequence: *mut u32,
    pub entry_data: *mut u8,
    /// Private to the library.
    pub lap_start_slot: u32,
}

/// Entry of the sent-packets buffer. The C record's two bit fields,
/// `acked : 1` and `packet_bytes : 31`, share the word `bits`: read and
/// write them through the accessors.
#[repr(C)]
#[derive(Clone, Copy, Debug, Default)]
pub struct orrim_sent_packet_data_t {
    pub time: f64,
    pub bits: u32,
}

// The compiler allocates bit fields from the low bit on little-endian
// targets and from the high bit on big-endian ones.
#[cfg(target_endian = "little")]
const ACKED_SHIFT: u32 = 0;
#[cfg(target_endian = "little")]
const PACKET_BYTES_SHIFT: u32 = 1;
#[cfg(target_endian = "big")]
const ACKED_SHIFT: u32 = 31;
#[cfg(target_endian = "big")]
const PACKET_BYTES_SHIFT: u32 = 0;
const ACKED_MASK: u32 = 1;
const PACKET_BYTES_MASK: u32 = 0x7FFF_FFFF;

impl orrim_sent_packet_data_t {
    /// The `acked` bit field: 1 once acknowledged.
    pub const fn acked(&self) -> u32 {
        (self.bits >> ACKED_SHIFT) & ACKED_MASK
    }

    /// Stores the low bit of `value` in `acked`.
    pub const fn set_acked(&mut self, value: u32) {
        self.bits = (self.bits & !(ACKED_MASK << ACKED_SHIFT)) | ((value & ACKED_MASK) << ACKED_SHIFT);
    }

    /// The 31-bit `packet_bytes` bit field.
    pub const fn packet_bytes(&self) -> u32 {
        (self.bits >> PACKET_BYTES_SHIFT) & PACKET_BYTES_MASK
    }

    /// Stores the low 31 bits of `value` in `packet_bytes`.
    pub const fn set_packet_bytes(&mut self, value: u32) {
        self.bits = (self.bits & !(PACKET_BYTES_MASK << PACKET_BYTES_SHIFT))
            | ((value & PACKET_BYTES_MASK) << PACKET_BYTES_SHIFT);
    }
}

/// Entry of the received-packets buffer.
#[repr(C)]
#[derive(Clone, Copy, Debug, Default)]
pub struct orrim_received_packet_data_t {
    pub time: f64,
    pub packet_bytes: u32,
}

/// Entry of the fragment reassembly buffer: one packet being reassembled.
#[repr(C)]
#[derive(Clone, Copy, Debug)]
pub struct orrim_fragment_reassembly_data_t {
    pub sequence: u16,
    pub ack: u16,
    pub ack_bits: u32,
    pub num_fragments_received: c_int,
    pub num_fragments_total: c_int,
    pub packet_data: *mut u8,
    pub packet_bytes: c_int,
    pub packet_header_bytes: c_int,
    pub fragment_received: [u8; 256],
}

/// The endpoint's private state after its declared fields: an opaque block
/// of the C member's size and alignment, never to be read or written.
#[repr(C, align(8))]
pub struct orrim_endpoint_internal_t {
    _private: [u8; 3048],
}

/// One side of a conversation with one peer, as `orrim_endpoint_create`
/// makes it. Read it through the query functions; the fields before
/// `internal` are public for tools.
#[repr(C)]
pub struct orrim_endpoint_t {
    pub allocator_context: *mut c_void,
    pub allocate_function: orrim_allocate_function_t,
    pub free_function: orrim_free_function_t,
    pub config: orrim_config_t,
    pub time: f64,
    pub rtt: f32,
    pub rtt_min: f32,
    pub rtt_max: f32,
    pub rtt_avg: f32,
    pub jitter_avg_vs_min_rtt: f32,
    pub jitter_max_vs_min_rtt: f32,
    pub jitter_stddev_vs_avg_rtt: f32,
    pub packet_loss: f32,
    pub sent_bandwidth_kbps: f32,
    pub received_bandwidth_kbps: f32,
    pub acked_bandwidth_kbps: f32,
    pub num_acks: c_int,
    pub acks: *mut u16,
    pub sequence: u16,
    pub rtt_history_buffer: *mut f32,
    pub temp_packet_data: *mut u8,
    pub sent_packets: *mut orrim_sequence_buffer_t,
    pub received_packets: *mut orrim_sequence_buffer_t,
    pub fragment_reassembly: *mut orrim_sequence_buffer_t,
    pub counters: [u64; ORRIM_COUNTER_COUNT],
    /// Private to the library.
    pub internal: orrim_endpoint_internal_t,
}

// ---------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------

functions! {
    /// The names of the functions of `liborrim` declared here.
    CORE_FUNCTIONS;

    /// The loaded library's version as major * 10000 + minor * 100 + patch.
    pub fn orrim_version_number() -> c_int;
    /// The loaded library's version as "major.minor.patch": static, never null.
    pub fn orrim_version_string() -> *const c_char;

    /// An endpoint from a copy of `*config`, or null with an error message.
    pub fn orrim_endpoint_create(config: *const orrim_config_t, time: f64) -> *mut orrim_endpoint_t;
    /// Frees the endpoint (deferred when called from one of its callbacks); null is ignored.
    pub fn orrim_endpoint_destroy(endpoint: *mut orrim_endpoint_t);
    /// Stores the time and recomputes the statistics.
    pub fn orrim_endpoint_update(endpoint: *mut orrim_endpoint_t, time: f64);
    /// Stores the time alone.
    pub fn orrim_endpoint_set_time(endpoint: *mut orrim_endpoint_t, time: f64);
    /// Takes one datagram from the peer.
    pub fn orrim_endpoint_receive_packet(endpoint: *mut orrim_endpoint_t, packet_data: *const u8, packet_bytes: c_int);
    /// Sends one payload, fragmented above fragment_threshold.
    pub fn orrim_endpoint_send_packet(endpoint: *mut orrim_endpoint_t, packet_data: *const u8, packet_bytes: c_int);
    /// The sequence the next accepted send takes.
    pub fn orrim_endpoint_next_packet_sequence(endpoint: *mut orrim_endpoint_t) -> u16;
    /// The acknowledged sequences; their count in `*num_acks`.
    pub fn orrim_endpoint_get_acks(endpoint: *mut orrim_endpoint_t, num_acks: *mut c_int) -> *mut u16;
    /// Empties the acks list.
    pub fn orrim_endpoint_clear_acks(endpoint: *mut orrim_endpoint_t);
    pub fn orrim_endpoint_rtt(endpoint: *mut orrim_endpoint_t) -> f32;
    pub fn orrim_endpoint_rtt_min(endpoint: *mut orrim_endpoint_t) -> f32;
    pub fn orrim_endpoint_rtt_max(endpoint: *mut orrim_endpoint_t) -> f32;
    pub fn orrim_endpoint_rtt_avg(endpoint: *mut orrim_endpoint_t) -> f32;
    pub fn orrim_endpoint_jitter_avg_vs_min_rtt(endpoint: *mut orrim_endpoint_t) -> f32;
    pub fn orrim_endpoint_jitter_max_vs_min_rtt(endpoint: *mut orrim_endpoint_t) -> f32;
    pub fn orrim_endpoint_jitter_stddev_vs_avg_rtt(endpoint: *mut orrim_endpoint_t) -> f32;
    pub fn orrim_endpoint_packet_loss(endpoint: *mut orrim_endpoint_t) -> f32;
    /// The sent, received and acknowledged bandwidth (kbps).
    pub fn orrim_endpoint_bandwidth(
        endpoint: *mut orrim_endpoint_t,
        sent_bandwidth_kbps: *mut f32,
        received_bandwidth_kbps: *mut f32,
        acked_bandwidth_kbps: *mut f32,
    );
    /// The ORRIM_COUNTER_COUNT counters.
    pub fn orrim_endpoint_counters(endpoint: *mut orrim_endpoint_t) -> *const u64;
    /// Returns the endpoint to a fresh state for traffic.
    pub fn orrim_endpoint_reset(endpoint: *mut orrim_endpoint_t);
    /// Passes `pointer` to the endpoint's free function.
    pub fn orrim_endpoint_free_packet(endpoint: *mut orrim_endpoint_t, pointer: *mut c_void);
    /// The next update counts every figure from the tables again.
    pub fn orrim_endpoint_tables_changed(endpoint: *mut orrim_endpoint_t);

    /// Zeroes `*config` and sets the defaults.
    pub fn orrim_default_config(config: *mut orrim_config_t);

    /// Returns ORRIM_OK.
    pub fn orrim_init() -> c_int;
    pub fn orrim_term();
    /// Sets the process-wide log level (read without a lock).
    pub fn orrim_log_level(level: c_int);
    /// Sets the process-wide printf-like sink; null restores printf.
    pub fn orrim_set_printf_function(function: orrim_printf_function_t);
    /// Sets the process-wide log function and its context; null restores the sink.
    pub fn orrim_set_log_function(function: orrim_log_function_t, context: *mut c_void);
    /// Sets the assertion hook; null restores the default handler.
    pub fn orrim_set_assert_function(function: orrim_assert_function_t);
    /// malloc(bytes).
    pub fn orrim_default_allocate_function(allocator_context: *mut c_void, bytes: u64) -> *mut c_void;
    /// free(pointer).
    pub fn orrim_default_free_function(allocator_context: *mut c_void, pointer: *mut c_void);
    /// Bounded, zero-filling, always terminated string copy.
    pub fn orrim_copy_string(dest: *mut c_char, source: *const c_char, dest_size: u64);

    /// 1 when s1 is newer than s2.
    pub fn orrim_sequence_greater_than(s1: u16, s2: u16) -> c_int;
    /// 1 when s1 is older than s2.
    pub fn orrim_sequence_less_than(s1: u16, s2: u16) -> c_int;
    pub fn orrim_sequence_buffer_create(
        num_entries: c_int,
        entry_stride: c_int,
        allocator_context: *mut c_void,
        allocate_function: orrim_allocate_function_t,
        free_function: orrim_free_function_t,
    ) -> *mut orrim_sequence_buffer_t;
    pub fn orrim_sequence_buffer_destroy(buffer: *mut orrim_sequence_buffer_t);
    pub fn orrim_sequence_buffer_reset(buffer: *mut orrim_sequence_buffer_t);
    pub fn orrim_sequence_buffer_insert(buffer: *mut orrim_sequence_buffer_t, sequence: u16) -> *mut c_void;
    pub fn orrim_sequence_buffer_test_insert(buffer: *mut orrim_sequence_buffer_t, sequence: u16) -> c_int;
    pub fn orrim_sequence_buffer_advance(buffer: *mut orrim_sequence_buffer_t, sequence: u16);
    pub fn orrim_sequence_buffer_remove(buffer: *mut orrim_sequence_buffer_t, sequence: u16);
    pub fn orrim_sequence_buffer_available(buffer: *mut orrim_sequence_buffer_t, sequence: u16) -> c_int;
    pub fn orrim_sequence_buffer_exists(buffer: *mut orrim_sequence_buffer_t, sequence: u16) -> c_int;
    pub fn orrim_sequence_buffer_find(buffer: *mut orrim_sequence_buffer_t, sequence: u16) -> *mut c_void;
    pub fn orrim_sequence_buffer_at_index(buffer: *mut orrim_sequence_buffer_t, index: c_int) -> *mut c_void;
    pub fn orrim_sequence_buffer_generate_ack_bits(buffer: *mut orrim_sequence_buffer_t, ack: *mut u16, ack_bits: *mut u32);
    pub fn orrim_sequence_buffer_remove_entries(
        buffer: *mut orrim_sequence_buffer_t,
        start_sequence: c_int,
        finish_sequence: c_int,
        cleanup_function: orrim_cleanup_function_t,
    );
    pub fn orrim_sequence_buffer_advance_with_cleanup(
        buffer: *mut orrim_sequence_buffer_t,
        sequence: u16,
        cleanup_function: orrim_cleanup_function_t,
    );
    pub fn orrim_sequence_buffer_insert_with_cleanup(
        buffer: *mut orrim_sequence_buffer_t,
        sequence: u16,
        cleanup_function: orrim_cleanup_function_t,
    ) -> *mut c_void;
    pub fn orrim_sequence_buffer_remove_with_cleanup(
        buffer: *mut orrim_sequence_buffer_t,
        sequence: u16,
        cleanup_function: orrim_cleanup_function_t,
    );

    pub fn orrim_write_uint8(cursor: *mut *mut u8, value: u8);
    pub fn orrim_write_uint16(cursor: *mut *mut u8, value: u16);
    pub fn orrim_write_uint32(cursor: *mut *mut u8, value: u32);
    pub fn orrim_write_uint64(cursor: *mut *mut u8, value: u64);
    pub fn orrim_write_bytes(cursor: *mut *mut u8, source: *const u8, bytes: c_int);
    pub fn orrim_read_uint8(cursor: *mut *mut u8) -> u8;
    pub fn orrim_read_uint16(cursor: *mut *mut u8) -> u16;
    pub fn orrim_read_uint32(cursor: *mut *mut u8) -> u32;
    pub fn orrim_read_uint64(cursor: *mut *mut u8) -> u64;
    pub fn orrim_read_bytes(cursor: *mut *mut u8, dest: *mut u8, bytes: c_int);

    /// Writes a packet header (room for ORRIM_MAX_PACKET_HEADER_BYTES); returns its length.
    pub fn orrim_write_packet_header(packet_data: *mut u8, sequence: u16, ack: u16, ack_bits: u32) -> c_int;
    /// Reads a packet header; returns its length or -1.
    pub fn orrim_read_packet_header(
        name: *const c_char,
        packet_data: *const u8,
        packet_bytes: c_int,
        sequence: *mut u16,
        ack: *mut u16,
        ack_bits: *mut u32,
    ) -> c_int;
    /// Reads and checks a fragment datagram; returns ORRIM_FRAGMENT_HEADER_BYTES or -1.
    pub fn orrim_read_fragment_header(
        name: *const c_char,
        packet_data: *const u8,
        packet_bytes: c_int,
        max_fragments: c_int,
        fragment_size: c_int,
        fragment_id: *mut c_int,
        num_fragments: *mut c_int,
        fragment_bytes: *mut c_int,
        sequence: *mut u16,
        ack: *mut u16,
        ack_bits: *mut u32,
    ) -> c_int;
    /// Copies one fragment's data into its reassembly entry.
    pub fn orrim_store_fragment_data(
        reassembly_data: *mut orrim_fragment_reassembly_data_t,
        sequence: u16,
        ack: u16,
        ack_bits: u32,
        fragment_id: c_int,
        fragment_size: c_int,
        fragment_data: *const u8,
        fragment_bytes: c_int,
    );
    /// Frees a reassembly entry's block (an orrim_cleanup_function_t).
    pub fn orrim_fragment_reassembly_data_cleanup(
        reassembly_data: *mut c_void,
        allocator_context: *mut c_void,
        free_function: orrim_free_function_t,
    );
}
