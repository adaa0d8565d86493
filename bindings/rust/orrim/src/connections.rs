//! Connections over a socket the program owns: a server for many clients,
//! or a client for one server, with a handshake, sessions, keepalives,
//! timeouts and disconnects; each connection carries message channels.
//! Addresses are opaque bytes (a `sockaddr` as the socket gives it),
//! compared byte for byte.
//!
//! Each tick, in this order: [`Connections::update`],
//! [`Connections::receive`] for every datagram with its source address,
//! the program's sends, then [`Connections::flush`].
//!
//! # Connection ids
//!
//! The library frees a connection when its disconnected event returns, so
//! the crate never hands out its pointer. A connection is named by a
//! [`ConnectionId`]: its index and a serial number that no later
//! connection of the same object takes, even on the same index. The
//! object keeps the live ids; [`Connections::get`] turns one into a
//! [`Connection`] view, borrowed from the object, so that no call that
//! may end a connection (receive, update, close, drop) can run while the
//! view lives. An id whose connection ended finds nothing: `get` gives
//! None, `close` false.

use std::collections::HashMap;
use std::ffi::{CStr, c_int, c_void};
use std::marker::PhantomData;
use std::ptr::NonNull;

use crate::callback::{self, Panic};
use crate::endpoint::{EndpointCounters, refusal};
use crate::messages::{ChannelStatus, MessagesStats, raw};
use crate::{EndpointConfig, Error, MessagesConfig, SendError, Statistics, log, sys};

/// A server's or client's settings, the library's defaults by [`Default`].
/// Both sides use the same application_id and message settings.
#[derive(Clone, Debug, PartialEq)]
pub struct ConnectionsConfig {
    /// The program's own id; a peer's must match.
    pub application_id: u64,
    /// A server's most connections, 1 to 65536.
    pub max_clients: i32,
    /// ms: a peer silent this long is gone.
    pub timeout_ms: f32,
    /// ms: send a keepalive after this long without a send.
    pub keepalive_ms: f32,
    /// ms: a client's attempt gives up.
    pub connect_timeout_ms: f32,
    /// ms: a client resends its handshake step.
    pub connect_retry_ms: f32,
    /// ms: a server takes a challenge back this long.
    pub challenge_lifetime_ms: f32,
    /// Disconnect datagrams sent on close, 1 to 16.
    pub disconnect_copies: i32,
    /// ms: the message objects' statistics interval.
    pub statistics_interval_ms: f32,
    /// Every connection's endpoint settings.
    pub endpoint: EndpointConfig,
    /// Every connection's message settings.
    pub messages: MessagesConfig,
}

fn default_raw() -> sys::orrim_connections_config_t {
    // SAFETY: the record is plain data, valid all zero; the library fills
    // as many bytes as its size says.
    unsafe {
        let mut raw = std::mem::zeroed::<sys::orrim_connections_config_t>();
        sys::orrim_connections_default_config_sized(&mut raw, size_of::<sys::orrim_connections_config_t>() as u64);
        raw
    }
}

impl Default for ConnectionsConfig {
    fn default() -> Self {
        let raw = default_raw();
        Self {
            application_id: raw.application_id,
            max_clients: raw.max_clients,
            timeout_ms: raw.timeout_ms,
            keepalive_ms: raw.keepalive_ms,
            connect_timeout_ms: raw.connect_timeout_ms,
            connect_retry_ms: raw.connect_retry_ms,
            challenge_lifetime_ms: raw.challenge_lifetime_ms,
            disconnect_copies: raw.disconnect_copies,
            statistics_interval_ms: raw.statistics_interval_ms,
            endpoint: EndpointConfig::default(),
            messages: MessagesConfig::default(),
        }
    }
}

/// Why a connection ended, or a client's attempt failed.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash)]
#[non_exhaustive]
pub enum Reason {
    /// Closed by this side.
    Closed,
    /// The peer's disconnect arrived.
    ClosedByPeer,
    /// Nothing valid within the timeout.
    TimedOut,
    /// Refused by the server's accept closure.
    Denied,
    /// The server has max_clients connections.
    Full,
    /// Another protocol version.
    VersionMismatch,
    /// Another application_id.
    ApplicationMismatch,
    /// Its address completed a new handshake.
    Replaced,
    /// The message object gave the link up.
    LinkLost,
    /// A reason this crate does not know (from a newer library).
    Other(i32),
}

impl Reason {
    /// The reason of a library code.
    pub fn from_code(code: i32) -> Self {
        match code {
            sys::ORRIM_CONNECTIONS_REASON_CLOSED => Self::Closed,
            sys::ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER => Self::ClosedByPeer,
            sys::ORRIM_CONNECTIONS_REASON_TIMED_OUT => Self::TimedOut,
            sys::ORRIM_CONNECTIONS_REASON_DENIED => Self::Denied,
            sys::ORRIM_CONNECTIONS_REASON_FULL => Self::Full,
            sys::ORRIM_CONNECTIONS_REASON_VERSION_MISMATCH => Self::VersionMismatch,
            sys::ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH => Self::ApplicationMismatch,
            sys::ORRIM_CONNECTIONS_REASON_REPLACED => Self::Replaced,
            sys::ORRIM_CONNECTIONS_REASON_LINK_LOST => Self::LinkLost,
            other => Self::Other(other),
        }
    }

    /// The library's code.
    pub fn code(self) -> i32 {
        match self {
            Self::Closed => sys::ORRIM_CONNECTIONS_REASON_CLOSED,
            Self::ClosedByPeer => sys::ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER,
            Self::TimedOut => sys::ORRIM_CONNECTIONS_REASON_TIMED_OUT,
            Self::Denied => sys::ORRIM_CONNECTIONS_REASON_DENIED,
            Self::Full => sys::ORRIM_CONNECTIONS_REASON_FULL,
            Self::VersionMismatch => sys::ORRIM_CONNECTIONS_REASON_VERSION_MISMATCH,
            Self::ApplicationMismatch => sys::ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH,
            Self::Replaced => sys::ORRIM_CONNECTIONS_REASON_REPLACED,
            Self::LinkLost => sys::ORRIM_CONNECTIONS_REASON_LINK_LOST,
            Self::Other(code) => code,
        }
    }

    /// The library's name of the reason, "closed by peer" for example.
    pub fn name(self) -> &'static str {
        // SAFETY: the library returns a static, NUL-terminated string for
        // any value.
        let name = unsafe { CStr::from_ptr(sys::orrim_connections_reason_name(self.code())) };
        name.to_str().unwrap_or("unknown reason")
    }
}

impl std::fmt::Display for Reason {
    fn fmt(&self, f: &mut std::fmt::Formatter<'_>) -> std::fmt::Result {
        f.write_str(self.name())
    }
}

/// A connection's state.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash)]
pub enum State {
    /// A client's attempt, not yet accepted.
    Connecting,
    /// Connected.
    Connected,
}

/// Names one connection of one object for as long as it lives (see the
/// module's text).
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash, PartialOrd, Ord)]
pub struct ConnectionId {
    index: c_int,
    serial: u64,
}

impl ConnectionId {
    /// The connection's index, 0 to max_clients - 1 (0 on a client):
    /// unique among the live connections, reused after one ends.
    pub fn index(self) -> usize {
        usize::try_from(self.index).unwrap_or(0)
    }
}

counters! {
    /// A server's or client's counters (`ORRIM_CONNECTIONS_COUNTER_...`).
    ConnectionsCounters[sys::ORRIM_CONNECTIONS_COUNTER_COUNT] {
        /// Every datagram given to receive.
        datagrams_received = sys::ORRIM_CONNECTIONS_COUNTER_DATAGRAMS_RECEIVED,
        /// Too short, unknown kind, flags.
        malformed = sys::ORRIM_CONNECTIONS_COUNTER_MALFORMED,
        /// Server: requests answered.
        challenges_sent = sys::ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT,
        /// Server: full, mismatch, refused.
        denials_sent = sys::ORRIM_CONNECTIONS_COUNTER_DENIALS_SENT,
        /// Challenge answers whose MAC fails.
        answers_invalid = sys::ORRIM_CONNECTIONS_COUNTER_ANSWERS_INVALID,
        /// Challenge answers past their lifetime.
        answers_stale = sys::ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE,
        /// Connections made.
        connected = sys::ORRIM_CONNECTIONS_COUNTER_CONNECTED,
        /// Connections ended, any reason.
        disconnected = sys::ORRIM_CONNECTIONS_COUNTER_DISCONNECTED,
        /// Of them, by a timeout.
        timed_out = sys::ORRIM_CONNECTIONS_COUNTER_TIMED_OUT,
        /// Session datagrams of no connection.
        unknown_address = sys::ORRIM_CONNECTIONS_COUNTER_UNKNOWN_ADDRESS,
        /// Session datagrams of another session.
        other_session = sys::ORRIM_CONNECTIONS_COUNTER_OTHER_SESSION,
        /// Handshake datagrams out of turn.
        unexpected = sys::ORRIM_CONNECTIONS_COUNTER_UNEXPECTED,
        /// Connections refused for want of memory.
        out_of_memory = sys::ORRIM_CONNECTIONS_COUNTER_OUT_OF_MEMORY,
        /// Server: bytes from unproven sources.
        unverified_bytes_in = sys::ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_IN,
        /// Server: bytes sent back to them.
        unverified_bytes_out = sys::ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_OUT,
        /// Keepalives sent.
        keepalives_sent = sys::ORRIM_CONNECTIONS_COUNTER_KEEPALIVES_SENT,
    }
}

type Transmit = Box<dyn FnMut(&[u8], &[u8])>;
type Connected = Box<dyn FnMut(ConnectionId, &[u8])>;
type Disconnected = Box<dyn FnMut(ConnectionId, Reason)>;
type Receive = Box<dyn FnMut(ConnectionId, usize, Option<u64>, &[u8])>;
type Acked = Box<dyn FnMut(ConnectionId, usize, u64)>;
type Accept = Box<dyn FnMut(&[u8]) -> bool>;

/// What the library's context pointer points to: the closures and the
/// live connections, which the trampolines keep up to date.
struct Shared {
    transmit: Transmit,
    connected: Option<Connected>,
    disconnected: Option<Disconnected>,
    receive: Option<Receive>,
    acked: Option<Acked>,
    accept: Option<Accept>,
    live: HashMap<c_int, (u64, NonNull<sys::orrim_connection_t>)>,
    serials: u64,
    panic: Option<Panic>,
}

impl Shared {
    /// The id of a live connection, registered when first seen.
    fn id_of(&mut self, connection: NonNull<sys::orrim_connection_t>) -> ConnectionId {
        // SAFETY: the library passed or returned a live connection.
        let index = unsafe { sys::orrim_connection_index(connection.as_ptr()) };
        if let Some(&(serial, known)) = self.live.get(&index) {
            if known == connection {
                return ConnectionId { index, serial };
            }
        }
        self.serials += 1;
        self.live.insert(index, (self.serials, connection));
        ConnectionId { index, serial: self.serials }
    }

    fn find(&self, id: ConnectionId) -> Option<NonNull<sys::orrim_connection_t>> {
        self.live.get(&id.index).filter(|(serial, _)| *serial == id.serial).map(|&(_, connection)| connection)
    }
}

/// A server or a client with its connections; owns the library's object
/// and its closures, and destroys it when dropped (live connections send
/// their disconnects; no event fires).
pub struct Connections {
    raw: NonNull<sys::orrim_connections_t>,
    shared: NonNull<Shared>,
}

impl Connections {
    /// Creates a server at `time` (s). `transmit(address, datagram)` sends
    /// one datagram (both valid during the call).
    pub fn server(
        config: &ConnectionsConfig,
        time: f64,
        transmit: impl FnMut(&[u8], &[u8]) + 'static,
    ) -> Result<Self, Error> {
        Self::create(sys::orrim_connections_create_server, config, time, Box::new(transmit))
    }

    /// Creates a client at `time` (s); [`connect`](Self::connect) starts
    /// its connection.
    pub fn client(
        config: &ConnectionsConfig,
        time: f64,
        transmit: impl FnMut(&[u8], &[u8]) + 'static,
    ) -> Result<Self, Error> {
        Self::create(sys::orrim_connections_create_client, config, time, Box::new(transmit))
    }

    fn create(
        create: unsafe extern "C" fn(
            *const sys::orrim_config_t,
            *const sys::orrim_messages_config_t,
            *const sys::orrim_connections_config_t,
            f64,
        ) -> *mut sys::orrim_connections_t,
        config: &ConnectionsConfig,
        time: f64,
        transmit: Transmit,
    ) -> Result<Self, Error> {
        let endpoint_config = config.endpoint.to_raw()?;
        let messages_config = config.messages.to_raw()?;
        let mut raw_config = default_raw();
        raw_config.application_id = config.application_id;
        raw_config.max_clients = config.max_clients;
        raw_config.timeout_ms = config.timeout_ms;
        raw_config.keepalive_ms = config.keepalive_ms;
        raw_config.connect_timeout_ms = config.connect_timeout_ms;
        raw_config.connect_retry_ms = config.connect_retry_ms;
        raw_config.challenge_lifetime_ms = config.challenge_lifetime_ms;
        raw_config.disconnect_copies = config.disconnect_copies;
        raw_config.statistics_interval_ms = config.statistics_interval_ms;
        let shared = Shared {
            transmit,
            connected: None,
            disconnected: None,
            receive: None,
            acked: None,
            accept: None,
            live: HashMap::new(),
            serials: 0,
            panic: None,
        };
        let shared = NonNull::from(Box::leak(Box::new(shared)));
        raw_config.context = shared.as_ptr().cast();
        raw_config.transmit_function = Some(transmit_trampoline);
        raw_config.connected_function = Some(connected_trampoline);
        raw_config.disconnected_function = Some(disconnected_trampoline);
        raw_config.receive_function = Some(receive_trampoline);
        raw_config.acked_function = Some(acked_trampoline);
        raw_config.accept_function = Some(accept_trampoline);
        // SAFETY: valid records, copied; the context, the shared state,
        // lives until after the object is destroyed (Drop).
        let (raw, message) = log::capture(|| unsafe { create(&endpoint_config, &messages_config, &raw_config, time) });
        match NonNull::new(raw) {
            Some(raw) => Ok(Self { raw, shared }),
            None => {
                // SAFETY: from Box::leak, and the object was not made.
                drop(unsafe { Box::from_raw(shared.as_ptr()) });
                Err(Error::Refused(refusal(message)))
            }
        }
    }

    fn shared(&mut self) -> &mut Shared {
        // SAFETY: `&mut self` and no call into the library running: no
        // trampoline holds the state.
        unsafe { self.shared.as_mut() }
    }

    fn shared_ref(&self) -> &Shared {
        // SAFETY: as in shared; the trampolines only run inside calls that
        // take `&mut self`.
        unsafe { self.shared.as_ref() }
    }

    /// Resumes a panic of a closure during the last call.
    fn resume(&mut self) {
        callback::resume(&mut self.shared().panic);
    }

    /// Sets the closure told of each new connection, with its address: on
    /// a server when a handshake completed, on a client when accepted.
    pub fn on_connected(&mut self, connected: impl FnMut(ConnectionId, &[u8]) + 'static) -> &mut Self {
        self.shared().connected = Some(Box::new(connected));
        self
    }

    /// Sets the closure told, exactly once per connection, that it ended
    /// (or that a client's attempt failed). Its id is dead from then on.
    pub fn on_disconnected(&mut self, disconnected: impl FnMut(ConnectionId, Reason) + 'static) -> &mut Self {
        self.shared().disconnected = Some(Box::new(disconnected));
        self
    }

    /// Sets the closure that takes each delivered message: connection,
    /// channel, id (None on unreliable channels), bytes (valid during the
    /// call). Without it messages are discarded.
    pub fn on_receive(&mut self, receive: impl FnMut(ConnectionId, usize, Option<u64>, &[u8]) + 'static) -> &mut Self {
        self.shared().receive = Some(Box::new(receive));
        self
    }

    /// Sets the closure told that a message sent on a connection was
    /// acknowledged: connection, channel, the id the send returned.
    pub fn on_acked(&mut self, acked: impl FnMut(ConnectionId, usize, u64) + 'static) -> &mut Self {
        self.shared().acked = Some(Box::new(acked));
        self
    }

    /// A server: sets the closure that decides whether to admit a client
    /// whose handshake proved it receives at the address; false denies
    /// it. Without it every client is admitted.
    pub fn on_accept(&mut self, accept: impl FnMut(&[u8]) -> bool + 'static) -> &mut Self {
        self.shared().accept = Some(Box::new(accept));
        self
    }

    /// A client: starts a connection to the server at `address` at `time`
    /// (s) and sends the first request. The connection exists at once
    /// (messages may be queued on it); its connected or disconnected event
    /// follows. Refused on a server, while a connection exists, or for an
    /// empty address or one above 128 bytes.
    pub fn connect(&mut self, address: &[u8], time: f64) -> Result<ConnectionId, Error> {
        let bytes = callback::length(address).unwrap_or(c_int::MAX);
        // SAFETY: a live object and `bytes` bytes of address, only read.
        let (connection, message) = log::capture(|| unsafe {
            sys::orrim_connections_connect(self.raw.as_ptr(), address.as_ptr(), bytes, time)
        });
        self.resume();
        let connection = NonNull::new(connection).ok_or_else(|| Error::Refused(refusal(message)))?;
        Ok(self.shared().id_of(connection))
    }

    /// Takes one datagram that arrived from `address` at `time` (s); true
    /// when it was taken. The event closures run inside it.
    pub fn receive(&mut self, address: &[u8], datagram: &[u8], time: f64) -> bool {
        let (Some(address_bytes), Some(bytes)) = (callback::length(address), callback::length(datagram)) else {
            return false;
        };
        // SAFETY: a live object, address and datagram of their lengths, only read.
        let taken = unsafe {
            sys::orrim_connections_receive(
                self.raw.as_ptr(),
                address.as_ptr(),
                address_bytes,
                datagram.as_ptr(),
                bytes,
                time,
            )
        };
        self.resume();
        taken != 0
    }

    /// The start of a tick: timers, and the end of silent connections.
    pub fn update(&mut self, time: f64) {
        // SAFETY: a live object.
        unsafe { sys::orrim_connections_update(self.raw.as_ptr(), time) };
        self.resume();
    }

    /// The end of a tick: transmits what is due, keepalives, handshake
    /// retries.
    pub fn flush(&mut self, time: f64) {
        // SAFETY: a live object.
        unsafe { sys::orrim_connections_flush(self.raw.as_ptr(), time) };
        self.resume();
    }

    /// Closes a connection from this side: sends its disconnects and fires
    /// its disconnected event ([`Reason::Closed`]) inside this call. False
    /// when the id names no live connection.
    pub fn close(&mut self, id: ConnectionId) -> bool {
        let Some(connection) = self.shared_ref().find(id) else { return false };
        // SAFETY: a live connection of this object, outside its callbacks.
        unsafe { sys::orrim_connection_close(connection.as_ptr()) };
        self.resume();
        true
    }

    /// A view of a live connection, None when its id is dead.
    pub fn get(&self, id: ConnectionId) -> Option<Connection<'_>> {
        let raw = self.shared_ref().find(id)?;
        Some(Connection { raw, id, _owner: PhantomData })
    }

    /// The live connection of an address (a client's while connecting too).
    pub fn find(&self, address: &[u8]) -> Option<ConnectionId> {
        let bytes = callback::length(address)?;
        // SAFETY: a live object and `bytes` bytes of address; a query.
        let connection = unsafe { sys::orrim_connections_find(self.raw.as_ptr(), address.as_ptr(), bytes) };
        let connection = NonNull::new(connection)?;
        // SAFETY: a live connection; a query.
        let index = unsafe { sys::orrim_connection_index(connection.as_ptr()) };
        let &(serial, known) = self.shared_ref().live.get(&index)?;
        (known == connection).then_some(ConnectionId { index, serial })
    }

    /// The ids of the live connections, by index.
    pub fn ids(&self) -> Vec<ConnectionId> {
        let mut ids: Vec<_> =
            self.shared_ref().live.iter().map(|(&index, &(serial, _))| ConnectionId { index, serial }).collect();
        ids.sort();
        ids
    }

    /// Connections the library holds (connected ones, and a client's that
    /// is connecting).
    pub fn count(&self) -> usize {
        // SAFETY: a live object; a query.
        usize::try_from(unsafe { sys::orrim_connections_count(self.raw.as_ptr()) }).unwrap_or(0)
    }

    /// The object's counters.
    pub fn counters(&self) -> ConnectionsCounters {
        // SAFETY: a live object; the array has the object's counters.
        unsafe { ConnectionsCounters::read(sys::orrim_connections_counters(self.raw.as_ptr())) }
    }
}

impl Drop for Connections {
    fn drop(&mut self) {
        // SAFETY: the object is live and destroyed once, here, outside its
        // callbacks; destroy runs only the transmit trampoline, whose state
        // is freed after it returns. A panic of that closure is discarded.
        unsafe {
            sys::orrim_connections_destroy(self.raw.as_ptr());
            drop(Box::from_raw(self.shared.as_ptr()));
        }
    }
}

/// A live connection, borrowed from its [`Connections`].
pub struct Connection<'a> {
    raw: NonNull<sys::orrim_connection_t>,
    id: ConnectionId,
    _owner: PhantomData<&'a Connections>,
}

impl Connection<'_> {
    /// The connection's id.
    pub fn id(&self) -> ConnectionId {
        self.id
    }

    /// The peer's address.
    pub fn address(&self) -> &[u8] {
        let mut bytes: c_int = 0;
        // SAFETY: a live connection; the bytes live as long as it, and it
        // lives as long as the borrow of its object.
        unsafe {
            let address = sys::orrim_connection_address(self.raw.as_ptr(), &mut bytes);
            callback::bytes(address, bytes)
        }
    }

    /// Connecting (a client not yet accepted) or connected.
    pub fn state(&self) -> State {
        // SAFETY: a live connection; a query.
        match unsafe { sys::orrim_connection_state(self.raw.as_ptr()) } {
            sys::ORRIM_CONNECTIONS_STATE_CONNECTING => State::Connecting,
            _ => State::Connected,
        }
    }

    /// Queues a copy of `data` on `channel` and returns its id; it goes at
    /// the next flush (on a client's connection, once it is accepted).
    pub fn send(&self, channel: usize, data: &[u8]) -> Result<u64, SendError> {
        let (channel, bytes) = raw::send_arguments(channel, data)?;
        let mut id = 0;
        // SAFETY: a live connection and `bytes` bytes, copied; calls no
        // callback, so no connection ends during it.
        let result = unsafe { sys::orrim_connection_send(self.raw.as_ptr(), channel, data.as_ptr(), bytes, &mut id) };
        SendError::check(result, id)
    }

    fn messages(&self) -> *mut sys::orrim_messages_t {
        // SAFETY: a live connection; its object lives as long as it.
        unsafe { sys::orrim_connection_messages(self.raw.as_ptr()) }
    }

    /// The message object's round trip and send budget.
    pub fn messages_stats(&self) -> MessagesStats {
        // SAFETY: the connection's live message object.
        unsafe { raw::stats(self.messages()) }
    }

    /// A channel's queues and counters, None for an unknown channel.
    pub fn channel(&self, channel: usize) -> Option<ChannelStatus> {
        // SAFETY: the connection's live message object.
        unsafe { raw::channel(self.messages(), channel) }
    }

    /// The endpoint's link statistics.
    pub fn stats(&self) -> Statistics {
        // SAFETY: a live connection's endpoint, which lives as long as it.
        unsafe { Statistics::read(sys::orrim_connection_endpoint(self.raw.as_ptr())) }
    }

    /// The endpoint's counters.
    pub fn endpoint_counters(&self) -> EndpointCounters {
        // SAFETY: as in stats.
        unsafe { EndpointCounters::of(sys::orrim_connection_endpoint(self.raw.as_ptr())) }
    }
}

/// The shared state behind a context pointer.
///
/// # Safety
/// `context` is a live object's state. Its closures cannot call into the
/// object (it is borrowed by the call that runs them), so no trampoline
/// runs inside another and this is the only reference.
unsafe fn shared<'a>(context: *mut c_void) -> &'a mut Shared {
    // SAFETY: the caller's promise.
    unsafe { &mut *context.cast::<Shared>() }
}

/// The connection pointer the library passed to an event.
fn connection(connection: *mut sys::orrim_connection_t) -> NonNull<sys::orrim_connection_t> {
    NonNull::new(connection).expect("the library passes a connection to its events")
}

unsafe extern "C" fn transmit_trampoline(
    context: *mut c_void,
    address: *const u8,
    address_bytes: c_int,
    data: *const u8,
    bytes: c_int,
) {
    // SAFETY: the library passes the context it was given and address and
    // datagram that live during the call.
    let (shared, address, datagram) =
        unsafe { (shared(context), callback::bytes(address, address_bytes), callback::bytes(data, bytes)) };
    callback::guard(&mut shared.panic, (), || (shared.transmit)(address, datagram));
}

unsafe extern "C" fn connected_trampoline(context: *mut c_void, raw: *mut sys::orrim_connection_t) {
    // SAFETY: the library passes the context it was given.
    let shared = unsafe { shared(context) };
    let raw = connection(raw);
    let id = shared.id_of(raw);
    let mut bytes: c_int = 0;
    // SAFETY: a live connection; its address lives as long as it.
    let address = unsafe { callback::bytes(sys::orrim_connection_address(raw.as_ptr(), &mut bytes), bytes) };
    if let Some(connected) = shared.connected.as_mut() {
        callback::guard(&mut shared.panic, (), || connected(id, address));
    }
}

unsafe extern "C" fn disconnected_trampoline(context: *mut c_void, raw: *mut sys::orrim_connection_t, reason: c_int) {
    // SAFETY: the library passes the context it was given.
    let shared = unsafe { shared(context) };
    // The connection is freed when this returns: its id dies now.
    let id = shared.id_of(connection(raw));
    shared.live.remove(&id.index);
    if let Some(disconnected) = shared.disconnected.as_mut() {
        callback::guard(&mut shared.panic, (), || disconnected(id, Reason::from_code(reason)));
    }
}

unsafe extern "C" fn receive_trampoline(
    context: *mut c_void,
    raw: *mut sys::orrim_connection_t,
    channel: c_int,
    id: u64,
    data: *const u8,
    bytes: c_int,
) {
    // SAFETY: the library passes the context it was given and a message
    // that lives during the call.
    let (shared, message) = unsafe { (shared(context), callback::bytes(data, bytes)) };
    let connection = shared.id_of(connection(raw));
    if let Some(receive) = shared.receive.as_mut() {
        callback::guard(&mut shared.panic, (), || {
            receive(connection, raw::channel_index(channel), raw::message_id(id), message)
        });
    }
}

unsafe extern "C" fn acked_trampoline(
    context: *mut c_void,
    raw: *mut sys::orrim_connection_t,
    channel: c_int,
    id: u64,
) {
    // SAFETY: the library passes the context it was given.
    let shared = unsafe { shared(context) };
    let connection = shared.id_of(connection(raw));
    if let Some(acked) = shared.acked.as_mut() {
        callback::guard(&mut shared.panic, (), || acked(connection, raw::channel_index(channel), id));
    }
}

unsafe extern "C" fn accept_trampoline(context: *mut c_void, address: *const u8, address_bytes: c_int) -> c_int {
    // SAFETY: the library passes the context it was given and an address
    // that lives during the call.
    let (shared, address) = unsafe { (shared(context), callback::bytes(address, address_bytes)) };
    match shared.accept.as_mut() {
        Some(accept) => c_int::from(callback::guard(&mut shared.panic, false, || accept(address))),
        None => 1,
    }
}
