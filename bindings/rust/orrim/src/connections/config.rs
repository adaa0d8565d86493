//! A server's or client's settings.

use crate::{EndpointConfig, MessagesConfig, sys};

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

impl ConnectionsConfig {
    /// The library's record: these settings, no callbacks.
    pub(super) fn to_raw(&self) -> sys::orrim_connections_config_t {
        let mut raw = default_raw();
        raw.application_id = self.application_id;
        raw.max_clients = self.max_clients;
        raw.timeout_ms = self.timeout_ms;
        raw.keepalive_ms = self.keepalive_ms;
        raw.connect_timeout_ms = self.connect_timeout_ms;
        raw.connect_retry_ms = self.connect_retry_ms;
        raw.challenge_lifetime_ms = self.challenge_lifetime_ms;
        raw.disconnect_copies = self.disconnect_copies;
        raw.statistics_interval_ms = self.statistics_interval_ms;
        raw
    }
}
