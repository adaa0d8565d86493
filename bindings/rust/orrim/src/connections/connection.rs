//! A live connection, borrowed from its object.

use std::ffi::c_int;
use std::marker::PhantomData;
use std::ptr::NonNull;

use super::{ConnectionId, Connections, State};
use crate::endpoint::EndpointCounters;
use crate::messages::{ChannelStatus, MessagesStats, raw};
use crate::{SendError, Statistics, callback, sys};

/// A live connection, borrowed from its [`Connections`].
pub struct Connection<'a> {
    raw: NonNull<sys::orrim_connection_t>,
    id: ConnectionId,
    _owner: PhantomData<&'a Connections>,
}

impl Connection<'_> {
    /// The view of `raw`, a live connection of the object it borrows.
    pub(super) fn new(raw: NonNull<sys::orrim_connection_t>, id: ConnectionId) -> Self {
        Self { raw, id, _owner: PhantomData }
    }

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
