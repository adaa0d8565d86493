//! What the library says of a connection: its state, and why it ended.

use std::ffi::CStr;

use crate::sys;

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
