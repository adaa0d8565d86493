//! One side of a conversation with one peer: sequence numbers,
//! acknowledgements, link statistics and fragmentation, over datagrams
//! that the program carries.
//!
//! Each tick, in this order: [`Endpoint::update`], [`Endpoint::receive`]
//! for every datagram that arrived, [`Endpoint::acks`] and
//! [`Endpoint::clear_acks`], then [`Endpoint::send`]. Nothing is ever
//! resent: the acks say which of the endpoint's packets arrived.

use std::ffi::{c_int, c_void};
use std::ptr::NonNull;

use crate::callback::{self, Panic};
use crate::{Error, SendError, log, sys};

/// An endpoint's settings, the library's defaults by [`Default`]. Both
/// peers need the same fragment settings. The library checks the values
/// when the endpoint is created.
#[derive(Clone, Debug, PartialEq)]
pub struct EndpointConfig {
    /// The tag of the endpoint's log messages, below 256 bytes, no NUL.
    pub name: String,
    /// Bytes: the most payload sent or received.
    pub max_packet_size: i32,
    /// Bytes: larger payloads go as fragments.
    pub fragment_threshold: i32,
    /// The most fragments of a received packet.
    pub max_fragments: i32,
    /// Bytes of payload per fragment but the last.
    pub fragment_size: i32,
    /// Entries of the acks list.
    pub ack_buffer_size: i32,
    /// Entries of the sent-packets window.
    pub sent_packets_buffer_size: i32,
    /// Entries of the received-packets window.
    pub received_packets_buffer_size: i32,
    /// Packets in reassembly at once.
    pub fragment_reassembly_buffer_size: i32,
    /// Weight of a new RTT sample in the smoothed RTT.
    pub rtt_smoothing_factor: f32,
    /// Entries of the RTT history.
    pub rtt_history_size: i32,
    /// Weight of a new packet-loss value.
    pub packet_loss_smoothing_factor: f32,
    /// Weight of a new bandwidth value.
    pub bandwidth_smoothing_factor: f32,
    /// Bytes added per packet for the bandwidth figures.
    pub packet_overhead_bytes: i32,
}

impl Default for EndpointConfig {
    fn default() -> Self {
        Self::from_raw(&default_raw())
    }
}

fn default_raw() -> sys::orrim_config_t {
    // SAFETY: orrim_config_t is plain data, for which all zero bytes are
    // valid (null pointers, None callbacks); the library fills it.
    unsafe {
        let mut raw = std::mem::zeroed::<sys::orrim_config_t>();
        sys::orrim_default_config(&mut raw);
        raw
    }
}

impl EndpointConfig {
    fn from_raw(raw: &sys::orrim_config_t) -> Self {
        let name: Vec<u8> = raw.name.iter().take_while(|&&c| c != 0).map(|&c| c as u8).collect();
        Self {
            name: String::from_utf8_lossy(&name).into_owned(),
            max_packet_size: raw.max_packet_size,
            fragment_threshold: raw.fragment_threshold,
            max_fragments: raw.max_fragments,
            fragment_size: raw.fragment_size,
            ack_buffer_size: raw.ack_buffer_size,
            sent_packets_buffer_size: raw.sent_packets_buffer_size,
            received_packets_buffer_size: raw.received_packets_buffer_size,
            fragment_reassembly_buffer_size: raw.fragment_reassembly_buffer_size,
            rtt_smoothing_factor: raw.rtt_smoothing_factor,
            rtt_history_size: raw.rtt_history_size,
            packet_loss_smoothing_factor: raw.packet_loss_smoothing_factor,
            bandwidth_smoothing_factor: raw.bandwidth_smoothing_factor,
            packet_overhead_bytes: raw.packet_overhead_bytes,
        }
    }

    /// The library's record: these settings, no callbacks, the default
    /// allocator.
    pub(crate) fn to_raw(&self) -> Result<sys::orrim_config_t, Error> {
        let mut raw = default_raw();
        let name = self.name.as_bytes();
        if name.len() >= sys::ORRIM_MAX_NAME_BYTES || name.contains(&0) {
            return Err(Error::Refused(format!(
                "endpoint name {:?}: must be below {} bytes, without NUL",
                self.name,
                sys::ORRIM_MAX_NAME_BYTES
            )));
        }
        raw.name = [0; sys::ORRIM_MAX_NAME_BYTES];
        for (slot, &byte) in raw.name.iter_mut().zip(name) {
            *slot = byte as std::ffi::c_char;
        }
        raw.max_packet_size = self.max_packet_size;
        raw.fragment_threshold = self.fragment_threshold;
        raw.max_fragments = self.max_fragments;
        raw.fragment_size = self.fragment_size;
        raw.ack_buffer_size = self.ack_buffer_size;
        raw.sent_packets_buffer_size = self.sent_packets_buffer_size;
        raw.received_packets_buffer_size = self.received_packets_buffer_size;
        raw.fragment_reassembly_buffer_size = self.fragment_reassembly_buffer_size;
        raw.rtt_smoothing_factor = self.rtt_smoothing_factor;
        raw.rtt_history_size = self.rtt_history_size;
        raw.packet_loss_smoothing_factor = self.packet_loss_smoothing_factor;
        raw.bandwidth_smoothing_factor = self.bandwidth_smoothing_factor;
        raw.packet_overhead_bytes = self.packet_overhead_bytes;
        Ok(raw)
    }
}

/// An endpoint's link statistics, as the last update computed them (the
/// smoothed RTT as the last acknowledgement left it).
#[derive(Clone, Copy, Debug, Default, PartialEq)]
pub struct Statistics {
    /// ms: the smoothed round-trip time.
    pub rtt_ms: f32,
    /// ms: the least RTT of the history.
    pub rtt_min_ms: f32,
    /// ms: the largest RTT of the history.
    pub rtt_max_ms: f32,
    /// ms: the history's average RTT.
    pub rtt_avg_ms: f32,
    /// ms: average RTT less the least.
    pub jitter_avg_vs_min_rtt_ms: f32,
    /// ms: largest RTT less the least.
    pub jitter_max_vs_min_rtt_ms: f32,
    /// ms: the RTT's standard deviation.
    pub jitter_stddev_vs_avg_rtt_ms: f32,
    /// %: packets of the older half of the sent window not acknowledged.
    pub packet_loss_percent: f32,
    /// kbps sent.
    pub sent_bandwidth_kbps: f32,
    /// kbps received.
    pub received_bandwidth_kbps: f32,
    /// kbps acknowledged by the peer.
    pub acked_bandwidth_kbps: f32,
}

impl Statistics {
    /// # Safety
    /// `endpoint` is a live endpoint.
    pub(crate) unsafe fn read(endpoint: *mut sys::orrim_endpoint_t) -> Self {
        let (mut sent, mut received, mut acked) = (0.0, 0.0, 0.0);
        // SAFETY: the caller's promise; the queries only read.
        unsafe {
            sys::orrim_endpoint_bandwidth(endpoint, &mut sent, &mut received, &mut acked);
            Self {
                rtt_ms: sys::orrim_endpoint_rtt(endpoint),
                rtt_min_ms: sys::orrim_endpoint_rtt_min(endpoint),
                rtt_max_ms: sys::orrim_endpoint_rtt_max(endpoint),
                rtt_avg_ms: sys::orrim_endpoint_rtt_avg(endpoint),
                jitter_avg_vs_min_rtt_ms: sys::orrim_endpoint_jitter_avg_vs_min_rtt(endpoint),
                jitter_max_vs_min_rtt_ms: sys::orrim_endpoint_jitter_max_vs_min_rtt(endpoint),
                jitter_stddev_vs_avg_rtt_ms: sys::orrim_endpoint_jitter_stddev_vs_avg_rtt(endpoint),
                packet_loss_percent: sys::orrim_endpoint_packet_loss(endpoint),
                sent_bandwidth_kbps: sent,
                received_bandwidth_kbps: received,
                acked_bandwidth_kbps: acked,
            }
        }
    }
}

counters! {
    /// An endpoint's counters (`ORRIM_COUNTER_...`).
    EndpointCounters[sys::ORRIM_COUNTER_COUNT] {
        /// Payloads transmitted.
        packets_sent = sys::ORRIM_COUNTER_PACKETS_SENT,
        /// Regular datagrams received, rejected ones too.
        packets_received = sys::ORRIM_COUNTER_PACKETS_RECEIVED,
        /// Sent packets acknowledged for the first time.
        packets_acked = sys::ORRIM_COUNTER_PACKETS_ACKED,
        /// Regular packets older than the window.
        packets_stale = sys::ORRIM_COUNTER_PACKETS_STALE,
        /// Regular packets with an unreadable header.
        packets_invalid = sys::ORRIM_COUNTER_PACKETS_INVALID,
        /// Payloads refused by send.
        packets_too_large_to_send = sys::ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_SEND,
        /// Datagrams or payloads too long.
        packets_too_large_to_receive = sys::ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE,
        /// Fragment datagrams transmitted.
        fragments_sent = sys::ORRIM_COUNTER_FRAGMENTS_SENT,
        /// Fragments accepted into reassembly.
        fragments_received = sys::ORRIM_COUNTER_FRAGMENTS_RECEIVED,
        /// Fragments refused.
        fragments_invalid = sys::ORRIM_COUNTER_FRAGMENTS_INVALID,
        /// Regular packets already received.
        packets_duplicate = sys::ORRIM_COUNTER_PACKETS_DUPLICATE,
    }
}

impl EndpointCounters {
    /// # Safety
    /// `endpoint` is a live endpoint.
    pub(crate) unsafe fn of(endpoint: *mut sys::orrim_endpoint_t) -> Self {
        // SAFETY: the caller's promise; the array has ORRIM_COUNTER_COUNT
        // counters.
        unsafe { Self::read(sys::orrim_endpoint_counters(endpoint)) }
    }
}

type Transmit = Box<dyn FnMut(u16, &[u8])>;
type Process = Box<dyn FnMut(u16, &[u8]) -> bool>;

/// What the library's context pointer points to.
struct State {
    transmit: Transmit,
    process: Process,
    panic: Option<Panic>,
}

/// An orrim endpoint: owns the library's endpoint and its two closures, and
/// destroys the endpoint when dropped.
pub struct Endpoint {
    raw: NonNull<sys::orrim_endpoint_t>,
    state: NonNull<State>,
}

impl Endpoint {
    /// Creates an endpoint at `time` (s).
    ///
    /// `transmit(sequence, datagram)` sends one datagram to the peer (the
    /// bytes live during the call); `process(sequence, payload)` takes one
    /// received payload and returns whether to accept it (a refused one is
    /// not acknowledged and may come again).
    ///
    /// A configuration the library refuses gives [`Error::Refused`] with
    /// its message.
    pub fn new(
        config: &EndpointConfig,
        time: f64,
        transmit: impl FnMut(u16, &[u8]) + 'static,
        process: impl FnMut(u16, &[u8]) -> bool + 'static,
    ) -> Result<Self, Error> {
        let mut raw_config = config.to_raw()?;
        let state = Box::new(State { transmit: Box::new(transmit), process: Box::new(process), panic: None });
        let state = NonNull::from(Box::leak(state));
        raw_config.context = state.as_ptr().cast();
        raw_config.transmit_packet_function = Some(transmit_trampoline);
        raw_config.process_packet_function = Some(process_trampoline);
        // SAFETY: the record is valid and copied; its context, the state,
        // lives until after the endpoint is destroyed (Drop).
        let (raw, message) = log::capture(|| unsafe { sys::orrim_endpoint_create(&raw_config, time) });
        match NonNull::new(raw) {
            Some(raw) => Ok(Self { raw, state }),
            None => {
                // SAFETY: the state came from Box::leak and nothing refers
                // to it: the endpoint was not made.
                drop(unsafe { Box::from_raw(state.as_ptr()) });
                Err(Error::Refused(refusal(message)))
            }
        }
    }

    /// Resumes a panic of a closure during the last call.
    fn resume(&mut self) {
        // SAFETY: no call into the library is running, so no trampoline
        // holds the state.
        callback::resume(unsafe { &mut self.state.as_mut().panic });
    }

    /// Stores the time (s) and recomputes the statistics.
    pub fn update(&mut self, time: f64) {
        // SAFETY: a live endpoint; the update calls no callback.
        unsafe { sys::orrim_endpoint_update(self.raw.as_ptr(), time) }
    }

    /// Stores the time (s) for the following sends and receives, and
    /// computes no statistic.
    pub fn set_time(&mut self, time: f64) {
        // SAFETY: a live endpoint; calls no callback.
        unsafe { sys::orrim_endpoint_set_time(self.raw.as_ptr(), time) }
    }

    /// Takes one datagram from the peer: reassembles fragments, offers new
    /// payloads to the process closure, takes the acknowledgements.
    /// Datagrams the library cannot be given (above 2 GiB) are dropped.
    pub fn receive(&mut self, datagram: &[u8]) {
        let Some(bytes) = callback::length(datagram) else { return };
        // SAFETY: a live endpoint and a datagram of `bytes` bytes, only read.
        unsafe { sys::orrim_endpoint_receive_packet(self.raw.as_ptr(), datagram.as_ptr(), bytes) };
        self.resume();
    }

    /// Sends one payload (copied), as fragments above fragment_threshold,
    /// and returns the sequence it took, which its acknowledgement will
    /// name. A payload above max_packet_size or needing more than 256
    /// fragments is refused with [`SendError::TooLarge`] and takes none.
    pub fn send(&mut self, payload: &[u8]) -> Result<u16, SendError> {
        let bytes = callback::length(payload).ok_or(SendError::TooLarge)?;
        let sequence = self.next_sequence();
        // SAFETY: a live endpoint and a payload of `bytes` bytes, only read.
        unsafe { sys::orrim_endpoint_send_packet(self.raw.as_ptr(), payload.as_ptr(), bytes) };
        self.resume();
        // An accepted send takes exactly one sequence.
        if self.next_sequence() == sequence { Err(SendError::TooLarge) } else { Ok(sequence) }
    }

    /// The sequence the next accepted send takes.
    pub fn next_sequence(&self) -> u16 {
        // SAFETY: a live endpoint; a query.
        unsafe { sys::orrim_endpoint_next_packet_sequence(self.raw.as_ptr()) }
    }

    /// The sequences acknowledged since the last [`clear_acks`](Self::clear_acks).
    pub fn acks(&self) -> &[u16] {
        let mut count: c_int = 0;
        // SAFETY: a live endpoint; the array lives as long as it and is
        // changed only by calls that take `&mut self`.
        unsafe {
            let acks = sys::orrim_endpoint_get_acks(self.raw.as_ptr(), &mut count);
            let count = usize::try_from(count).unwrap_or(0);
            if acks.is_null() || count == 0 { &[] } else { std::slice::from_raw_parts(acks, count) }
        }
    }

    /// Empties the acks list; do it every tick, as a full list drops acks.
    pub fn clear_acks(&mut self) {
        // SAFETY: a live endpoint.
        unsafe { sys::orrim_endpoint_clear_acks(self.raw.as_ptr()) }
    }

    /// The link statistics.
    pub fn stats(&self) -> Statistics {
        // SAFETY: a live endpoint.
        unsafe { Statistics::read(self.raw.as_ptr()) }
    }

    /// The counters.
    pub fn counters(&self) -> EndpointCounters {
        // SAFETY: a live endpoint.
        unsafe { EndpointCounters::of(self.raw.as_ptr()) }
    }

    /// Returns the endpoint to a fresh state for traffic (sequence 0, no
    /// acks, counters 0), keeping its settings, time and statistics.
    pub fn reset(&mut self) {
        // SAFETY: a live endpoint; calls no callback.
        unsafe { sys::orrim_endpoint_reset(self.raw.as_ptr()) }
    }
}

impl Drop for Endpoint {
    fn drop(&mut self) {
        // SAFETY: the endpoint is live and destroyed once, here, outside
        // any of its callbacks; then nothing refers to the state, which
        // came from Box::leak.
        unsafe {
            sys::orrim_endpoint_destroy(self.raw.as_ptr());
            drop(Box::from_raw(self.state.as_ptr()));
        }
    }
}

/// The text of a refused creation.
pub(crate) fn refusal(message: String) -> String {
    if message.is_empty() { "refused without a message (out of memory?)".to_owned() } else { message }
}

unsafe extern "C" fn transmit_trampoline(context: *mut c_void, _id: u64, sequence: u16, data: *const u8, bytes: c_int) {
    // SAFETY: the context is the endpoint's state, alive while the endpoint
    // is. The closures cannot call into their endpoint (it is borrowed by
    // the call that runs them), so no other reference to the state exists.
    let state = unsafe { &mut *context.cast::<State>() };
    // SAFETY: the library passes `bytes` bytes that live during the call.
    let datagram = unsafe { callback::bytes(data, bytes) };
    callback::guard(&mut state.panic, (), || (state.transmit)(sequence, datagram));
}

unsafe extern "C" fn process_trampoline(
    context: *mut c_void,
    _id: u64,
    sequence: u16,
    data: *const u8,
    bytes: c_int,
) -> c_int {
    // SAFETY: as in transmit_trampoline.
    let state = unsafe { &mut *context.cast::<State>() };
    // SAFETY: the library passes `bytes` bytes that live during the call.
    let payload = unsafe { callback::bytes(data, bytes) };
    c_int::from(callback::guard(&mut state.panic, false, || (state.process)(sequence, payload)))
}
