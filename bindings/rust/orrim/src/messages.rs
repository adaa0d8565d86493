//! Message channels over one endpoint: reliable-ordered (each message
//! delivered once, in order, resent until acknowledged), unreliable and
//! unreliable-sequenced.
//!
//! Each tick, in this order: [`Messages::update`], [`Messages::receive`]
//! for every datagram from the peer, the program's
//! [`Messages::send`]s, then [`Messages::flush`], which transmits what is
//! due. A send never transmits by itself.

use std::ffi::{c_int, c_void};
use std::ptr::NonNull;

use crate::callback::{self, Panic};
use crate::endpoint::{EndpointCounters, refusal};
use crate::{EndpointConfig, Error, SendError, Statistics, log, sys};

/// A channel's kind.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash)]
pub enum ChannelKind {
    /// Every message delivered exactly once, in send order.
    ReliableOrdered,
    /// At most once, never resent.
    Unreliable,
    /// As unreliable, and older than the newest delivered is dropped.
    UnreliableSequenced,
}

impl ChannelKind {
    fn to_raw(self) -> c_int {
        match self {
            Self::ReliableOrdered => sys::ORRIM_MESSAGES_RELIABLE_ORDERED,
            Self::Unreliable => sys::ORRIM_MESSAGES_UNRELIABLE,
            Self::UnreliableSequenced => sys::ORRIM_MESSAGES_UNRELIABLE_SEQUENCED,
        }
    }

    fn from_raw(kind: c_int) -> Self {
        match kind {
            sys::ORRIM_MESSAGES_UNRELIABLE => Self::Unreliable,
            sys::ORRIM_MESSAGES_UNRELIABLE_SEQUENCED => Self::UnreliableSequenced,
            _ => Self::ReliableOrdered,
        }
    }
}

/// One channel's settings. Both peers configure the same channels.
#[derive(Clone, Copy, Debug, PartialEq, Eq)]
pub struct ChannelConfig {
    /// The channel's kind.
    pub kind: ChannelKind,
    /// Messages queued or unacknowledged, 1 to 16384.
    pub max_queued_messages: i32,
    /// Bytes of those messages.
    pub max_queued_bytes: i32,
    /// Bytes; 0: the kind's default (reliable: 256 KiB, in slices).
    pub max_message_bytes: i32,
    /// Reliable: messages in flight past the oldest unacknowledged.
    pub window: i32,
}

impl ChannelConfig {
    /// A channel of `kind` with the library's default limits.
    pub fn new(kind: ChannelKind) -> Self {
        let channel = default_raw().channels[0];
        Self {
            kind,
            max_queued_messages: channel.max_queued_messages,
            max_queued_bytes: channel.max_queued_bytes,
            max_message_bytes: channel.max_message_bytes,
            window: channel.window,
        }
    }
}

/// A message object's settings, the library's defaults by [`Default`]
/// (channel 0 reliable-ordered, channel 1 unreliable). Both peers use the
/// same payload_bytes, max_messages_per_packet and channels.
#[derive(Clone, Debug, PartialEq)]
pub struct MessagesConfig {
    /// Bytes per payload; 0: the endpoint's fragment_threshold.
    pub payload_bytes: i32,
    /// Messages per payload, sent and accepted.
    pub max_messages_per_packet: i32,
    /// ms: the round trip assumed before the first sample.
    pub initial_rtt_ms: f32,
    /// ms: the shortest resend timeout.
    pub resend_min_ms: f32,
    /// ms: the longest resend timeout.
    pub resend_max_ms: f32,
    /// The send budget's rate; 0: no budget.
    pub send_rate_bytes_per_second: i32,
    /// The most the budget holds.
    pub send_burst_bytes: i32,
    /// Answer a reliable message at once.
    pub immediate_acks: bool,
    /// Reliable: copies in the next flushes (3: low latency).
    pub redundant_copies: i32,
    /// Reliable: copies after each resend, 0 to 16.
    pub resend_copies: i32,
    /// ms: no ack while reliable messages wait gives the link up; 0: never.
    pub link_lost_ms: f32,
    /// Payloads in a row with no ack that give the link up.
    pub link_lost_packets: i32,
    /// ms: least time between two updates of the endpoint's statistics.
    pub statistics_interval_ms: f32,
    /// The channels, 1 to 32; a message names its channel by index.
    pub channels: Vec<ChannelConfig>,
}

fn default_raw() -> sys::orrim_messages_config_t {
    // SAFETY: the record is plain data, valid all zero; the library fills
    // as many bytes as its size says.
    unsafe {
        let mut raw = std::mem::zeroed::<sys::orrim_messages_config_t>();
        sys::orrim_messages_default_config_sized(&mut raw, size_of::<sys::orrim_messages_config_t>() as u64);
        raw
    }
}

impl Default for MessagesConfig {
    fn default() -> Self {
        let raw = default_raw();
        let count = usize::try_from(raw.num_channels).unwrap_or(0).min(raw.channels.len());
        Self {
            payload_bytes: raw.payload_bytes,
            max_messages_per_packet: raw.max_messages_per_packet,
            initial_rtt_ms: raw.initial_rtt_ms,
            resend_min_ms: raw.resend_min_ms,
            resend_max_ms: raw.resend_max_ms,
            send_rate_bytes_per_second: raw.send_rate_bytes_per_second,
            send_burst_bytes: raw.send_burst_bytes,
            immediate_acks: raw.immediate_acks != 0,
            redundant_copies: raw.redundant_copies,
            resend_copies: raw.resend_copies,
            link_lost_ms: raw.link_lost_ms,
            link_lost_packets: raw.link_lost_packets,
            statistics_interval_ms: raw.statistics_interval_ms,
            channels: raw.channels[..count]
                .iter()
                .map(|channel| ChannelConfig {
                    kind: ChannelKind::from_raw(channel.kind),
                    max_queued_messages: channel.max_queued_messages,
                    max_queued_bytes: channel.max_queued_bytes,
                    max_message_bytes: channel.max_message_bytes,
                    window: channel.window,
                })
                .collect(),
        }
    }
}

impl MessagesConfig {
    /// The library's record: these settings, no callbacks.
    pub(crate) fn to_raw(&self) -> Result<sys::orrim_messages_config_t, Error> {
        let mut raw = default_raw();
        if self.channels.len() > raw.channels.len() {
            return Err(Error::Refused(format!(
                "{} channels: at most {}",
                self.channels.len(),
                sys::ORRIM_MESSAGES_MAX_CHANNELS
            )));
        }
        raw.payload_bytes = self.payload_bytes;
        raw.max_messages_per_packet = self.max_messages_per_packet;
        raw.initial_rtt_ms = self.initial_rtt_ms;
        raw.resend_min_ms = self.resend_min_ms;
        raw.resend_max_ms = self.resend_max_ms;
        raw.send_rate_bytes_per_second = self.send_rate_bytes_per_second;
        raw.send_burst_bytes = self.send_burst_bytes;
        raw.immediate_acks = c_int::from(self.immediate_acks);
        raw.redundant_copies = self.redundant_copies;
        raw.resend_copies = self.resend_copies;
        raw.link_lost_ms = self.link_lost_ms;
        raw.link_lost_packets = self.link_lost_packets;
        raw.statistics_interval_ms = self.statistics_interval_ms;
        raw.num_channels = self.channels.len() as c_int;
        raw.channels = [sys::orrim_messages_channel_config_t::default(); sys::ORRIM_MESSAGES_MAX_CHANNELS];
        for (slot, channel) in raw.channels.iter_mut().zip(&self.channels) {
            *slot = sys::orrim_messages_channel_config_t {
                kind: channel.kind.to_raw(),
                max_queued_messages: channel.max_queued_messages,
                max_queued_bytes: channel.max_queued_bytes,
                max_message_bytes: channel.max_message_bytes,
                window: channel.window,
            };
        }
        Ok(raw)
    }
}

/// The object's view of the link.
#[derive(Clone, Copy, Debug, Default, PartialEq)]
pub struct MessagesStats {
    /// ms: smoothed round trip of the acks as they arrive.
    pub rtt_ms: f32,
    /// ms: its mean deviation.
    pub rtt_variation_ms: f32,
    /// ms: the last sample; 0 before the first.
    pub latest_rtt_ms: f32,
    /// ms: what the resend timer waits now.
    pub resend_timeout_ms: f32,
    /// Bytes the send budget allows now; below 0 while owed.
    pub budget_bytes: f32,
}

counters! {
    /// A channel's counters (`ORRIM_MESSAGES_COUNTER_...`).
    ChannelCounters[sys::ORRIM_MESSAGES_COUNTER_COUNT] {
        /// Messages sent the first time.
        sent = sys::ORRIM_MESSAGES_COUNTER_SENT,
        /// Reliable messages sent again.
        resent = sys::ORRIM_MESSAGES_COUNTER_RESENT,
        /// Messages delivered.
        delivered = sys::ORRIM_MESSAGES_COUNTER_DELIVERED,
        /// Messages reported acknowledged.
        acked = sys::ORRIM_MESSAGES_COUNTER_ACKED,
        /// Sends refused: messages or bytes.
        refused_queue_full = sys::ORRIM_MESSAGES_COUNTER_REFUSED_QUEUE_FULL,
        /// Sends refused: above max_message_bytes.
        refused_too_large = sys::ORRIM_MESSAGES_COUNTER_REFUSED_TOO_LARGE,
        /// Received again, or older when sequenced.
        dropped_duplicate = sys::ORRIM_MESSAGES_COUNTER_DROPPED_DUPLICATE,
        /// Reliable ids past the window.
        dropped_out_of_window = sys::ORRIM_MESSAGES_COUNTER_DROPPED_OUT_OF_WINDOW,
        /// Malformed messages on this channel.
        dropped_invalid = sys::ORRIM_MESSAGES_COUNTER_DROPPED_INVALID,
        /// Reliable: redundant and resend copies.
        repeated = sys::ORRIM_MESSAGES_COUNTER_REPEATED,
    }
}

counters! {
    /// A message object's counters (`ORRIM_MESSAGES_OBJECT_...`).
    MessagesCounters[sys::ORRIM_MESSAGES_OBJECT_COUNTER_COUNT] {
        /// Payloads handed to the endpoint.
        payloads_sent = sys::ORRIM_MESSAGES_OBJECT_PAYLOADS_SENT,
        /// Payloads from the peer accepted.
        payloads_accepted = sys::ORRIM_MESSAGES_OBJECT_PAYLOADS_ACCEPTED,
        /// Payloads refused whole.
        payloads_refused = sys::ORRIM_MESSAGES_OBJECT_PAYLOADS_REFUSED,
        /// Received messages on no configured channel.
        unknown_channel = sys::ORRIM_MESSAGES_OBJECT_UNKNOWN_CHANNEL,
        /// Blocks the allocator refused.
        out_of_memory = sys::ORRIM_MESSAGES_OBJECT_OUT_OF_MEMORY,
        /// Payloads found lost from the acknowledgements.
        packets_lost = sys::ORRIM_MESSAGES_OBJECT_PACKETS_LOST,
        /// Flushes that left due messages to the budget.
        budget_limited = sys::ORRIM_MESSAGES_OBJECT_BUDGET_LIMITED,
        /// Payloads sent from a receive, to acknowledge.
        acks_at_once = sys::ORRIM_MESSAGES_OBJECT_ACKS_AT_ONCE,
        /// 1 once the link is lost.
        link_lost = sys::ORRIM_MESSAGES_OBJECT_LINK_LOST,
    }
}

/// One channel's queues and counters.
#[derive(Clone, Copy, Debug, PartialEq)]
pub struct ChannelStatus {
    /// Messages held: queued and, when reliable, unacknowledged.
    pub queue_depth: usize,
    /// Bytes of those messages.
    pub queue_bytes: usize,
    /// s: since the oldest of them was queued.
    pub oldest_age: f64,
    /// Reliable messages received out of order, held for delivery.
    pub held: usize,
    /// Bytes of the largest message the channel takes.
    pub max_message_bytes: usize,
    /// The channel's counters.
    pub counters: ChannelCounters,
}

/// The queries of a live message object, shared with connections.
pub(crate) mod raw {
    use super::*;

    /// # Safety
    /// `messages` is a live object.
    pub(crate) unsafe fn stats(messages: *mut sys::orrim_messages_t) -> MessagesStats {
        let mut stats = sys::orrim_messages_stats_t::default();
        // SAFETY: the caller's promise; fills the record.
        unsafe { sys::orrim_messages_get_stats(messages, &mut stats) };
        MessagesStats {
            rtt_ms: stats.rtt_ms,
            rtt_variation_ms: stats.rtt_variation_ms,
            latest_rtt_ms: stats.latest_rtt_ms,
            resend_timeout_ms: stats.resend_timeout_ms,
            budget_bytes: stats.budget_bytes,
        }
    }

    /// # Safety
    /// `messages` is a live object.
    pub(crate) unsafe fn channel(messages: *mut sys::orrim_messages_t, channel: usize) -> Option<ChannelStatus> {
        let channel = c_int::try_from(channel).ok()?;
        // SAFETY: the caller's promise; queries, and a counters array of
        // ORRIM_MESSAGES_COUNTER_COUNT for a known channel.
        unsafe {
            let counters = sys::orrim_messages_channel_counters(messages, channel);
            if counters.is_null() {
                return None;
            }
            let count = |value: c_int| usize::try_from(value).unwrap_or(0);
            Some(ChannelStatus {
                queue_depth: count(sys::orrim_messages_channel_queue_depth(messages, channel)),
                queue_bytes: count(sys::orrim_messages_channel_queue_bytes(messages, channel)),
                oldest_age: sys::orrim_messages_channel_oldest_age(messages, channel),
                held: count(sys::orrim_messages_channel_held(messages, channel)),
                max_message_bytes: count(sys::orrim_messages_channel_max_message_bytes(messages, channel)),
                counters: ChannelCounters::read(counters),
            })
        }
    }

    /// The channel and length as the library's ints.
    pub(crate) fn send_arguments(channel: usize, data: &[u8]) -> Result<(c_int, c_int), SendError> {
        let channel = c_int::try_from(channel).map_err(|_| SendError::UnknownChannel)?;
        Ok((channel, callback::length(data).ok_or(SendError::TooLarge)?))
    }

    /// The id a delivered message carries, None on unreliable channels.
    pub(crate) fn message_id(id: u64) -> Option<u64> {
        (id != sys::ORRIM_MESSAGES_NO_ID).then_some(id)
    }

    /// A channel number the library passed.
    pub(crate) fn channel_index(channel: c_int) -> usize {
        usize::try_from(channel).unwrap_or(usize::MAX)
    }
}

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
