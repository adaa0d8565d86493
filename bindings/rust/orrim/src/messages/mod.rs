//! Message channels over one endpoint: reliable-ordered (each message
//! delivered once, in order, resent until acknowledged), unreliable and
//! unreliable-sequenced.
//!
//! Each tick, in this order: [`Messages::update`], [`Messages::receive`]
//! for every datagram from the peer, the program's
//! [`Messages::send`]s, then [`Messages::flush`], which transmits what is
//! due. A send never transmits by itself.

mod config;
pub(crate) mod raw;
mod status;

use std::ffi::{c_int, c_void};
use std::ptr::NonNull;

use crate::callback::{self, Panic};
use crate::endpoint::{EndpointCounters, refusal};
use crate::{EndpointConfig, Error, SendError, Statistics, log, sys};

pub use config::{ChannelConfig, ChannelKind, MessagesConfig};
pub use status::{ChannelCounters, ChannelStatus, MessagesCounters, MessagesStats};

type Transmit = Box<dyn FnMut(&[u8])>;
type Receive = Box<dyn FnMut(usize, Option<u64>, &[u8])>;
type Acked = Box<dyn FnMut(usize, u64)>;

struct State {
    transmit: Transmit,
    receive: Option<Receive>,
    acked: Option<Acked>,
    panic: Option<Panic>,
}

/// One peer's message channels and the endpoint that carries them; owns
/// the library's object and its closures, and destroys it when dropped.
pub struct Messages {
    raw: NonNull<sys::orrim_messages_t>,
    state: NonNull<State>,
}

impl Messages {
    /// Creates an object and its endpoint at `time` (s). `transmit`
    /// sends one datagram to the peer (the bytes live during the call).
    /// Without [`on_receive`](Self::on_receive) delivered messages are
    /// discarded.
    pub fn new(
        endpoint: &EndpointConfig,
        config: &MessagesConfig,
        time: f64,
        transmit: impl FnMut(&[u8]) + 'static,
    ) -> Result<Self, Error> {
        let mut endpoint_config = endpoint.to_raw()?;
        let mut raw_config = config.to_raw()?;
        let state = State { transmit: Box::new(transmit), receive: None, acked: None, panic: None };
        let state = NonNull::from(Box::leak(Box::new(state)));
        endpoint_config.context = state.as_ptr().cast();
        endpoint_config.transmit_packet_function = Some(transmit_trampoline);
        raw_config.context = state.as_ptr().cast();
        raw_config.receive_function = Some(receive_trampoline);
        raw_config.acked_function = Some(acked_trampoline);
        // SAFETY: valid records, copied; their contexts, the state, live
        // until after the object is destroyed (Drop).
        let (raw, message) =
            log::capture(|| unsafe { sys::orrim_messages_create(&endpoint_config, &raw_config, time) });
        match NonNull::new(raw) {
            Some(raw) => Ok(Self { raw, state }),
            None => {
                // SAFETY: from Box::leak, and the object was not made.
                drop(unsafe { Box::from_raw(state.as_ptr()) });
                Err(Error::Refused(refusal(message)))
            }
        }
    }

    fn state(&mut self) -> &mut State {
        // SAFETY: `&mut self` and no call into the library running: no
        // trampoline holds the state.
        unsafe { self.state.as_mut() }
    }

    /// Sets the closure that takes each delivered message: channel, id
    /// (None on unreliable channels), bytes (valid during the call). It
    /// runs inside [`receive`](Self::receive), in delivery order.
    pub fn on_receive(&mut self, receive: impl FnMut(usize, Option<u64>, &[u8]) + 'static) -> &mut Self {
        self.state().receive = Some(Box::new(receive));
        self
    }

    /// Sets the closure told, once per message, that the peer accepted a
    /// packet carrying it: channel and the id [`send`](Self::send) returned.
    pub fn on_acked(&mut self, acked: impl FnMut(usize, u64) + 'static) -> &mut Self {
        self.state().acked = Some(Box::new(acked));
        self
    }

    /// The start of a tick: time (s), statistics, timers. Sends nothing.
    pub fn update(&mut self, time: f64) {
        // SAFETY: a live object; calls no callback.
        unsafe { sys::orrim_messages_update(self.raw.as_ptr(), time) }
    }

    /// Takes one datagram from the peer, which arrived at `time` (s);
    /// true when its payload was accepted. The receive and acked closures
    /// run inside it, and transmit when an answer goes at once.
    pub fn receive(&mut self, datagram: &[u8], time: f64) -> bool {
        let Some(bytes) = callback::length(datagram) else { return false };
        // SAFETY: a live object and `bytes` bytes, only read.
        let accepted = unsafe { sys::orrim_messages_receive_packet(self.raw.as_ptr(), datagram.as_ptr(), bytes, time) };
        callback::resume(&mut self.state().panic);
        accepted != 0
    }

    /// Queues a copy of `data` on `channel` and returns its id (the channel
    /// in the top 8 bits). Nothing is transmitted before the next flush.
    pub fn send(&mut self, channel: usize, data: &[u8]) -> Result<u64, SendError> {
        let (channel, bytes) = raw::send_arguments(channel, data)?;
        let mut id = 0;
        // SAFETY: a live object and `bytes` bytes, copied; calls no callback.
        let result = unsafe { sys::orrim_messages_send(self.raw.as_ptr(), channel, data.as_ptr(), bytes, &mut id) };
        SendError::check(result, id)
    }

    /// The end of a tick: stores the time (s) and transmits what is due.
    pub fn flush(&mut self, time: f64) {
        // SAFETY: a live object.
        unsafe { sys::orrim_messages_flush(self.raw.as_ptr(), time) };
        callback::resume(&mut self.state().panic);
    }

    /// True once the object gave the link up (final: make a new object).
    pub fn link_lost(&self) -> bool {
        // SAFETY: a live object; a query.
        unsafe { sys::orrim_messages_link_lost(self.raw.as_ptr()) != 0 }
    }

    /// The object's round trip and send budget.
    pub fn stats(&self) -> MessagesStats {
        // SAFETY: a live object.
        unsafe { raw::stats(self.raw.as_ptr()) }
    }

    /// The object's counters.
    pub fn counters(&self) -> MessagesCounters {
        // SAFETY: a live object; the array has the object's counters.
        unsafe { MessagesCounters::read(sys::orrim_messages_counters(self.raw.as_ptr())) }
    }

    /// A channel's queues and counters, None for an unknown channel.
    pub fn channel(&self, channel: usize) -> Option<ChannelStatus> {
        // SAFETY: a live object.
        unsafe { raw::channel(self.raw.as_ptr(), channel) }
    }

    /// The endpoint's link statistics.
    pub fn endpoint_stats(&self) -> Statistics {
        // SAFETY: a live object's endpoint, which lives as long as it.
        unsafe { Statistics::read(sys::orrim_messages_endpoint(self.raw.as_ptr())) }
    }

    /// The endpoint's counters.
    pub fn endpoint_counters(&self) -> EndpointCounters {
        // SAFETY: as in endpoint_stats.
        unsafe { EndpointCounters::of(sys::orrim_messages_endpoint(self.raw.as_ptr())) }
    }
}

impl Drop for Messages {
    fn drop(&mut self) {
        // SAFETY: the object is live and destroyed once, here, outside its
        // callbacks (destroy calls none); then the state is unreferenced.
        unsafe {
            sys::orrim_messages_destroy(self.raw.as_ptr());
            drop(Box::from_raw(self.state.as_ptr()));
        }
    }
}

/// The state behind a context pointer.
///
/// # Safety
/// `context` is a live object's state. Its closures cannot call into the
/// object (it is borrowed by the call that runs them), so no trampoline
/// runs inside another and this is the only reference.
unsafe fn state<'a>(context: *mut c_void) -> &'a mut State {
    // SAFETY: the caller's promise.
    unsafe { &mut *context.cast::<State>() }
}

unsafe extern "C" fn transmit_trampoline(
    context: *mut c_void,
    _id: u64,
    _sequence: u16,
    data: *const u8,
    bytes: c_int,
) {
    // SAFETY: the library passes the context it was given and `bytes`
    // bytes that live during the call.
    let (state, datagram) = unsafe { (state(context), callback::bytes(data, bytes)) };
    callback::guard(&mut state.panic, (), || (state.transmit)(datagram));
}

unsafe extern "C" fn receive_trampoline(context: *mut c_void, channel: c_int, id: u64, data: *const u8, bytes: c_int) {
    // SAFETY: as in transmit_trampoline.
    let (state, message) = unsafe { (state(context), callback::bytes(data, bytes)) };
    if let Some(receive) = state.receive.as_mut() {
        callback::guard(&mut state.panic, (), || receive(raw::channel_index(channel), raw::message_id(id), message));
    }
}

unsafe extern "C" fn acked_trampoline(context: *mut c_void, channel: c_int, id: u64) {
    // SAFETY: the library passes the context it was given.
    let state = unsafe { state(context) };
    if let Some(acked) = state.acked.as_mut() {
        callback::guard(&mut state.panic, (), || acked(raw::channel_index(channel), id));
    }
}
