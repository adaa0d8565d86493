//! `orrim_connections.h`: servers and clients over caller-owned sockets,
//! each connection carrying an orrim_messages object.

use core::ffi::{c_char, c_int, c_void};
use core::marker::{PhantomData, PhantomPinned};

use crate::{orrim_config_t, orrim_endpoint_t, orrim_messages_config_t, orrim_messages_t};

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

/// The longest address.
pub const ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES: usize = 128;
/// The version of the connection protocol.
pub const ORRIM_CONNECTIONS_PROTOCOL_VERSION: c_int = 1;
/// Bytes of a client's request.
pub const ORRIM_CONNECTIONS_REQUEST_BYTES: usize = 80;
/// Bytes a connected datagram carries before the message object's.
pub const ORRIM_CONNECTIONS_SESSION_HEADER_BYTES: usize = 9;
/// The most clients a server may be configured for.
pub const ORRIM_CONNECTIONS_MAX_CLIENTS: c_int = 65536;

/// Why a connection ended, as the disconnected function is told.
pub const ORRIM_CONNECTIONS_REASON_CLOSED: c_int = 0;
pub const ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER: c_int = 1;
pub const ORRIM_CONNECTIONS_REASON_TIMED_OUT: c_int = 2;
pub const ORRIM_CONNECTIONS_REASON_DENIED: c_int = 3;
pub const ORRIM_CONNECTIONS_REASON_FULL: c_int = 4;
pub const ORRIM_CONNECTIONS_REASON_VERSION_MISMATCH: c_int = 5;
pub const ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH: c_int = 6;
pub const ORRIM_CONNECTIONS_REASON_REPLACED: c_int = 7;
pub const ORRIM_CONNECTIONS_REASON_LINK_LOST: c_int = 8;

/// States of a connection, as `orrim_connection_state` tells them.
pub const ORRIM_CONNECTIONS_STATE_CONNECTING: c_int = 1;
pub const ORRIM_CONNECTIONS_STATE_CONNECTED: c_int = 2;

/// Indexes of the array that `orrim_connections_counters` returns.
pub const ORRIM_CONNECTIONS_COUNTER_DATAGRAMS_RECEIVED: usize = 0;
pub const ORRIM_CONNECTIONS_COUNTER_MALFORMED: usize = 1;
pub const ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT: usize = 2;
pub const ORRIM_CONNECTIONS_COUNTER_DENIALS_SENT: usize = 3;
pub const ORRIM_CONNECTIONS_COUNTER_ANSWERS_INVALID: usize = 4;
pub const ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE: usize = 5;
pub const ORRIM_CONNECTIONS_COUNTER_CONNECTED: usize = 6;
pub const ORRIM_CONNECTIONS_COUNTER_DISCONNECTED: usize = 7;
pub const ORRIM_CONNECTIONS_COUNTER_TIMED_OUT: usize = 8;
pub const ORRIM_CONNECTIONS_COUNTER_UNKNOWN_ADDRESS: usize = 9;
pub const ORRIM_CONNECTIONS_COUNTER_OTHER_SESSION: usize = 10;
pub const ORRIM_CONNECTIONS_COUNTER_UNEXPECTED: usize = 11;
pub const ORRIM_CONNECTIONS_COUNTER_OUT_OF_MEMORY: usize = 12;
pub const ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_IN: usize = 13;
pub const ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_OUT: usize = 14;
pub const ORRIM_CONNECTIONS_COUNTER_KEEPALIVES_SENT: usize = 15;
pub const ORRIM_CONNECTIONS_COUNTER_COUNT: usize = 16;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

/// A server or a client, with its connections. Opaque.
#[repr(C)]
pub struct orrim_connections_t {
    _private: [u8; 0],
    _marker: PhantomData<(*mut u8, PhantomPinned)>,
}

/// One connection. Opaque; valid from its connected event (on a client,
/// from `orrim_connections_connect`) to the return of its disconnected event.
#[repr(C)]
pub struct orrim_connection_t {
    _private: [u8; 0],
    _marker: PhantomData<(*mut u8, PhantomPinned)>,
}

// ---------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------

/// Sends one datagram to `address`; both valid only during the call.
pub type orrim_connections_transmit_function_t = Option<
    unsafe extern "C" fn(context: *mut c_void, address: *const u8, address_bytes: c_int, data: *const u8, bytes: c_int),
>;

/// A connection was made.
pub type orrim_connections_connected_function_t =
    Option<unsafe extern "C" fn(context: *mut c_void, connection: *mut orrim_connection_t)>;

/// A connection ended, or a client's attempt failed, with a reason.
pub type orrim_connections_disconnected_function_t =
    Option<unsafe extern "C" fn(context: *mut c_void, connection: *mut orrim_connection_t, reason: c_int)>;

/// One message delivered on a connection.
pub type orrim_connections_receive_function_t = Option<
    unsafe extern "C" fn(
        context: *mut c_void,
        connection: *mut orrim_connection_t,
        channel: c_int,
        id: u64,
        data: *const u8,
        bytes: c_int,
    ),
>;

/// A message sent on a connection was acknowledged.
pub type orrim_connections_acked_function_t =
    Option<unsafe extern "C" fn(context: *mut c_void, connection: *mut orrim_connection_t, channel: c_int, id: u64)>;

/// A server: whether to admit the client at `address`; 0 denies it.
pub type orrim_connections_accept_function_t =
    Option<unsafe extern "C" fn(context: *mut c_void, address: *const u8, address_bytes: c_int) -> c_int>;

/// Fills `bytes` bytes with unpredictable random bytes; 1 on success.
pub type orrim_connections_random_function_t =
    Option<unsafe extern "C" fn(random_context: *mut c_void, buffer: *mut u8, bytes: c_int) -> c_int>;

/// The settings; fill them with `orrim_connections_default_config_sized`.
#[repr(C)]
#[derive(Clone, Copy, Debug)]
pub struct orrim_connections_config_t {
    pub struct_bytes: u64,
    pub context: *mut c_void,
    pub application_id: u64,
    pub max_clients: c_int,
    pub timeout_ms: f32,
    pub keepalive_ms: f32,
    pub connect_timeout_ms: f32,
    pub connect_retry_ms: f32,
    pub challenge_lifetime_ms: f32,
    pub disconnect_copies: c_int,
    pub statistics_interval_ms: f32,
    pub transmit_function: orrim_connections_transmit_function_t,
    pub connected_function: orrim_connections_connected_function_t,
    pub disconnected_function: orrim_connections_disconnected_function_t,
    pub receive_function: orrim_connections_receive_function_t,
    pub acked_function: orrim_connections_acked_function_t,
    pub accept_function: orrim_connections_accept_function_t,
    pub random_function: orrim_connections_random_function_t,
    pub random_context: *mut c_void,
}

// ---------------------------------------------------------------------------
// Functions
// ---------------------------------------------------------------------------

functions! {
    /// The names of the functions of `liborrim_connections` declared here.
    CONNECTIONS_FUNCTIONS;

    /// Fills a record of `struct_bytes` bytes with the defaults; 1, or 0 when refused.
    pub fn orrim_connections_default_config_sized(config: *mut orrim_connections_config_t, struct_bytes: u64) -> c_int;
    /// The sized function with the first release's record size, for old programs.
    pub fn orrim_connections_default_config(config: *mut orrim_connections_config_t);
    /// A server, or null with an error message.
    pub fn orrim_connections_create_server(
        endpoint_config: *const orrim_config_t,
        messages_config: *const orrim_messages_config_t,
        config: *const orrim_connections_config_t,
        time: f64,
    ) -> *mut orrim_connections_t;
    /// A client, or null with an error message.
    pub fn orrim_connections_create_client(
        endpoint_config: *const orrim_config_t,
        messages_config: *const orrim_messages_config_t,
        config: *const orrim_connections_config_t,
        time: f64,
    ) -> *mut orrim_connections_t;
    /// Destroys the object (deferred inside its callbacks); null is ignored.
    pub fn orrim_connections_destroy(connections: *mut orrim_connections_t);
    /// A client: starts a connection to `address`; null with an error message when refused.
    pub fn orrim_connections_connect(
        connections: *mut orrim_connections_t,
        address: *const u8,
        address_bytes: c_int,
        time: f64,
    ) -> *mut orrim_connection_t;
    /// Takes one datagram from `address`; 1 when it was taken.
    pub fn orrim_connections_receive(
        connections: *mut orrim_connections_t,
        address: *const u8,
        address_bytes: c_int,
        data: *const u8,
        bytes: c_int,
        time: f64,
    ) -> c_int;
    /// The start of a tick: timers and timeouts.
    pub fn orrim_connections_update(connections: *mut orrim_connections_t, time: f64);
    /// The end of a tick: sends what is due.
    pub fn orrim_connections_flush(connections: *mut orrim_connections_t, time: f64);
    /// Closes the connection from this side; null is ignored.
    pub fn orrim_connection_close(connection: *mut orrim_connection_t);
    /// Queues a message: the result and id of `orrim_messages_send`.
    pub fn orrim_connection_send(
        connection: *mut orrim_connection_t,
        channel: c_int,
        data: *const u8,
        bytes: c_int,
        id: *mut u64,
    ) -> c_int;
    pub fn orrim_connection_messages(connection: *mut orrim_connection_t) -> *mut orrim_messages_t;
    pub fn orrim_connection_endpoint(connection: *mut orrim_connection_t) -> *mut orrim_endpoint_t;
    pub fn orrim_connection_set_context(connection: *mut orrim_connection_t, context: *mut c_void);
    pub fn orrim_connection_context(connection: *mut orrim_connection_t) -> *mut c_void;
    /// The peer's address; its length in `*address_bytes`.
    pub fn orrim_connection_address(connection: *mut orrim_connection_t, address_bytes: *mut c_int) -> *const u8;
    pub fn orrim_connection_index(connection: *mut orrim_connection_t) -> c_int;
    pub fn orrim_connection_state(connection: *mut orrim_connection_t) -> c_int;
    pub fn orrim_connection_owner(connection: *mut orrim_connection_t) -> *mut orrim_connections_t;
    /// The connection with that index, or null.
    pub fn orrim_connections_get(connections: *mut orrim_connections_t, index: c_int) -> *mut orrim_connection_t;
    /// The connection of that address, or null.
    pub fn orrim_connections_find(
        connections: *mut orrim_connections_t,
        address: *const u8,
        address_bytes: c_int,
    ) -> *mut orrim_connection_t;
    pub fn orrim_connections_count(connections: *mut orrim_connections_t) -> c_int;
    /// The ORRIM_CONNECTIONS_COUNTER_COUNT counters.
    pub fn orrim_connections_counters(connections: *mut orrim_connections_t) -> *const u64;
    /// The name of a disconnect reason: a static string.
    pub fn orrim_connections_reason_name(reason: c_int) -> *const c_char;
}
