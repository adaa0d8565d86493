//! What a message object reports: its view of the link, its channels'
//! queues, and the counters.

use crate::sys;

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
