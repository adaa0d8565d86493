//! `orrim_messages.h`: reliable-ordered and unreliable message channels
//! over one orrim endpoint.

use core::ffi::{c_char, c_int, c_void};
use core::marker::{PhantomData, PhantomPinned};

use crate::{orrim_config_t, orrim_endpoint_t};

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

/// Most channels per object.
pub const ORRIM_MESSAGES_MAX_CHANNELS: usize = 32;
/// Most bytes a message's header takes on the wire.
pub const ORRIM_MESSAGES_MAX_HEADER_BYTES: usize = 5;
/// The largest reliable message a channel may take (16 MiB).
pub const ORRIM_MESSAGES_MAX_MESSAGE_BYTES: c_int = 16_777_216;
/// The default largest message of reliable channels (256 KiB).
pub const ORRIM_MESSAGES_DEFAULT_MAX_MESSAGE_BYTES: c_int = 262_144;

/// Channel kinds.
pub const ORRIM_MESSAGES_RELIABLE_ORDERED: c_int = 0;
pub const ORRIM_MESSAGES_UNRELIABLE: c_int = 1;
pub const ORRIM_MESSAGES_UNRELIABLE_SEQUENCED: c_int = 2;

/// Results of `orrim_messages_send`.
pub const ORRIM_MESSAGES_OK: c_int = 0;
pub const ORRIM_MESSAGES_ERROR_QUEUE_FULL: c_int = -1;
pub const ORRIM_MESSAGES_ERROR_QUEUE_BYTES: c_int = -2;
pub const ORRIM_MESSAGES_ERROR_TOO_LARGE: c_int = -3;
pub const ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL: c_int = -4;
pub const ORRIM_MESSAGES_ERROR_INVALID: c_int = -5;
pub const ORRIM_MESSAGES_ERROR_DESTROYED: c_int = -6;
pub const ORRIM_MESSAGES_ERROR_NO_MEMORY: c_int = -7;
pub const ORRIM_MESSAGES_ERROR_LINK_LOST: c_int = -8;

/// Indexes of the array that `orrim_messages_channel_counters` returns.
pub const ORRIM_MESSAGES_COUNTER_SENT: usize = 0;
pub const ORRIM_MESSAGES_COUNTER_RESENT: usize = 1;
pub const ORRIM_MESSAGES_COUNTER_DELIVERED: usize = 2;
pub const ORRIM_MESSAGES_COUNTER_ACKED: usize = 3;
pub const ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL: usize = 4;
pub const ORRIM_MESSAGES_COUNTER_REFUSED_TOO_LARGE: usize = 5;
pub const ORRIM_MESSAGES_COUNTER_DROPPED_DUPLICATE: usize = 6;
pub const ORRIM_MESSAGES_COUNTER_DROPPED_OUT_OF_WINDOW: usize = 7;
pub const ORRIM_MESSAGES_COUNTER_DROPPED_INVALID: usize = 8;
pub const ORRIM_MESSAGES_COUNTER_REPEATED: usize = 9;
pub const ORRIM_MESSAGES_COUNTER_COUNT: usize = 10;

/// Indexes of the array that `orrim_messages_counters` returns.
pub const ORRIM_MESSAGES_OBJECT_PAYLOADS_SENT: usize = 0;
pub const ORRIM_MESSAGES_OBJECT_PAYLOADS_ACCEPTED: usize = 1;
pub const ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED: usize = 2;
pub const ORRIM_MESSAGES_OBJECT_UNKNOWN_CHANNEL: usize = 3;
pub const ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY: usize = 4;
pub const ORRIM_MESSAGES_OBJECT_PACKETS_LOST: usize = 5;
pub const ORRIM_MESSAGES_OBJECT_BUDGET_LIMITED: usize = 6;
pub const ORRIM_MESSAGES_OBJECT_ACKS_AT_ONCE: usize = 7;
pub const ORRIM_MESSAGES_OBJECT_LINK_LOST: usize = 8;
pub const ORRIM_MESSAGES_OBJECT_COUNTER_COUNT: usize = 9;

/// The id a delivered message carries on a channel that does not number
/// its messages (an unreliable one).
pub const ORRIM_MESSAGES_NO_ID: u64 = u64::MAX;

// ---------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------

/// Takes one delivered message: context, channel, id, bytes, length.
pub type orrim_messages_receive_function_t =
    Option<unsafe extern "C" fn(context: *mut c_void, channel: c_int, id: u64, data: *const u8, bytes: c_int)>;

/// Reports that the peer accepted a packet carrying message `id`.
pub type orrim_messages_acked_function_t = Option<unsafe extern "C" fn(context: *mut c_void, channel: c_int, id: u64)>;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

/// One peer's message channels and their endpoint. Opaque.
#[repr(C)]
pub struct orrim_messages_t {
    _private: [u8; 0],
    _marker: PhantomData<(*mut u8, PhantomPinned)>,
}

/// One channel's settings.
#[repr(C)]
#[derive(Clone, Copy, Debug, Default)]
pub struct orrim_messages_channel_config_t {
    pub kind: c_int,
    pub max_queued_messages: c_int,
    pub max_queued_bytes: c_int,
    pub max_message_bytes: c_int,
    pub window: c_int,
}

/// The object's settings; fill them with `orrim_messages_default_config_sized`.
#[repr(C)]
#[derive(Clone, Copy, Debug)]
pub struct orrim_messages_config_t {
    pub struct_bytes: u64,
    pub context: *mut c_void,
    pub receive_function: orrim_messages_receive_function_t,
    pub acked_function: orrim_messages_acked_function_t,
    pub payload_bytes: c_int,
    pub max_messages_per_packet: c_int,
    pub initial_rtt_ms: f32,
    pub resend_min_ms: f32,
    pub resend_max_ms: f32,
    pub send_rate_bytes_per_second: c_int,
    pub send_burst_bytes: c_int,
    pub immediate_acks: c_int,
    pub redundant_copies: c_int,
    pub resend_copies: c_int,
    pub link_lost_ms: f32,
    pub link_lost_packets: c_int,
    pub num_channels: c_int,
    pub channels: [orrim_messages_channel_config_t; ORRIM_MESSAGES_MAX_CHANNELS],
    pub statistics_interval_ms: f32,
}

/// The object's view of the link, as `orrim_messages_get_stats` fills it.
#[repr(C)]
#[derive(Clone, Copy, Debug, Default, PartialEq)]
pub struct orrim_messages_stats_t {
    pub rtt_ms: f32,
    pub rtt_variation_ms: f32,
    pub latest_rtt_ms: f32,
    pub resend_timeout_ms: f32,
    pub budget_bytes: f32,
}

// ---------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------

functions! {
    /// The names of the functions of `liborrim_messages` declared here.
    MESSAGES_FUNCTIONS;

    /// Fills a record of `struct_bytes` bytes with the defaults; 1, or 0 when refused.
    pub fn orrim_messages_default_config_sized(config: *mut orrim_messages_config_t, struct_bytes: u64) -> c_int;
    /// The sized function with the first release's record size, for old programs.
    pub fn orrim_messages_default_config(config: *mut orrim_messages_config_t);
    /// An object and its endpoint, or null with an error message.
    pub fn orrim_messages_create(
        endpoint_config: *const orrim_config_t,
        config: *const orrim_messages_config_t,
        time: f64,
    ) -> *mut orrim_messages_t;
    /// Destroys the object (deferred inside its callbacks); null is ignored.
    pub fn orrim_messages_destroy(messages: *mut orrim_messages_t);
    /// Queues a message; ORRIM_MESSAGES_OK or an ORRIM_MESSAGES_ERROR_ code.
    pub fn orrim_messages_send(
        messages: *mut orrim_messages_t,
        channel: c_int,
        data: *const u8,
        bytes: c_int,
        id: *mut u64,
    ) -> c_int;
    /// Takes one datagram from the peer; 1 when its payload was accepted.
    pub fn orrim_messages_receive_packet(messages: *mut orrim_messages_t, data: *const u8, bytes: c_int, time: f64) -> c_int;
    /// The start of a tick.
    pub fn orrim_messages_update(messages: *mut orrim_messages_t, time: f64);
    /// The end of a tick: sends what is due.
    pub fn orrim_messages_flush(messages: *mut orrim_messages_t, time: f64);
    /// 1 once the object gave the link up.
    pub fn orrim_messages_link_lost(messages: *mut orrim_messages_t) -> c_int;
    /// The object's endpoint, for its queries only.
    pub fn orrim_messages_endpoint(messages: *mut orrim_messages_t) -> *mut orrim_endpoint_t;
    /// The ORRIM_MESSAGES_COUNTER_COUNT counters of a channel, or null.
    pub fn orrim_messages_channel_counters(messages: *mut orrim_messages_t, channel: c_int) -> *const u64;
    /// The ORRIM_MESSAGES_OBJECT_COUNTER_COUNT counters of the object.
    pub fn orrim_messages_counters(messages: *mut orrim_messages_t) -> *const u64;
    pub fn orrim_messages_channel_queue_depth(messages: *mut orrim_messages_t, channel: c_int) -> c_int;
    pub fn orrim_messages_channel_queue_bytes(messages: *mut orrim_messages_t, channel: c_int) -> c_int;
    pub fn orrim_messages_channel_oldest_age(messages: *mut orrim_messages_t, channel: c_int) -> f64;
    pub fn orrim_messages_channel_held(messages: *mut orrim_messages_t, channel: c_int) -> c_int;
    pub fn orrim_messages_get_stats(messages: *mut orrim_messages_t, stats: *mut orrim_messages_stats_t);
    pub fn orrim_messages_channel_max_message_bytes(messages: *mut orrim_messages_t, channel: c_int) -> c_int;
    /// The macro name of a send result: a static string.
    pub fn orrim_messages_error_name(result: c_int) -> *const c_char;
}
