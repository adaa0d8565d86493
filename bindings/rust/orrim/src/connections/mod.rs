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

mod config;
mod connection;
mod reason;
mod trampolines;

use std::ffi::c_int;
use std::ptr::NonNull;

use crate::callback;
use crate::endpoint::refusal;
use crate::{Error, log, sys};
use trampolines::{Shared, Transmit, set_callbacks};

pub use config::ConnectionsConfig;
pub use connection::Connection;
pub use reason::{Reason, State};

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
        let mut raw_config = config.to_raw();
        let shared = NonNull::from(Box::leak(Box::new(Shared::new(transmit))));
        set_callbacks(&mut raw_config, shared);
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
        Some(Connection::new(raw, id))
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
