//! The queries of a live message object, shared with connections.

use std::ffi::c_int;

use super::{ChannelCounters, ChannelStatus, MessagesStats};
use crate::{SendError, callback, sys};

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
