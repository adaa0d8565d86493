//! A message object's settings and its channels'.

use std::ffi::c_int;

use crate::{Error, sys};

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
