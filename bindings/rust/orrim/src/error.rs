//! The crate's errors.

use std::ffi::{CStr, c_int};
use std::fmt;

use crate::sys;

/// Why an operation failed.
#[derive(Clone, Debug, PartialEq, Eq)]
#[non_exhaustive]
pub enum Error {
    /// The library refused to create an object or to start a connection.
    /// The text is the error message it logged (through the crate's log
    /// hook, whatever the log level), or this crate's own for a setting it
    /// cannot pass on, such as a name with a NUL.
    Refused(String),
    /// A send was refused.
    Send(SendError),
    /// The id names no live connection: the connection ended.
    NoConnection,
}

impl fmt::Display for Error {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            Self::Refused(message) => write!(f, "refused: {message}"),
            Self::Send(error) => error.fmt(f),
            Self::NoConnection => f.write_str("the connection has ended"),
        }
    }
}

impl std::error::Error for Error {}

impl From<SendError> for Error {
    fn from(error: SendError) -> Self {
        Self::Send(error)
    }
}

/// Why a send was refused: the `ORRIM_MESSAGES_ERROR_` codes. Nothing was
/// queued and no id was used.
#[derive(Clone, Copy, Debug, PartialEq, Eq, Hash)]
#[non_exhaustive]
pub enum SendError {
    /// The channel's queue holds `max_queued_messages` messages.
    QueueFull,
    /// The queue's bytes would pass `max_queued_bytes`.
    QueueBytes,
    /// Above the channel's largest message (or, for an endpoint, above
    /// `max_packet_size` or 256 fragments): it can never be sent.
    TooLarge,
    /// No such channel.
    UnknownChannel,
    /// Malformed arguments.
    Invalid,
    /// Sent after a deferred destroy.
    Destroyed,
    /// The allocator refused the queue room to grow.
    NoMemory,
    /// The link is lost.
    LinkLost,
    /// A code this crate does not know (from a newer library).
    Other(i32),
}

impl SendError {
    /// The send error of a result code; None for `ORRIM_MESSAGES_OK`.
    pub fn from_code(code: i32) -> Option<Self> {
        Some(match code {
            sys::ORRIM_MESSAGES_OK => return None,
            sys::ORRIM_MESSAGES_ERROR_QUEUE_FULL => Self::QueueFull,
            sys::ORRIM_MESSAGES_ERROR_QUEUE_BYTES => Self::QueueBytes,
            sys::ORRIM_MESSAGES_ERROR_TOO_LARGE => Self::TooLarge,
            sys::ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL => Self::UnknownChannel,
            sys::ORRIM_MESSAGES_ERROR_INVALID => Self::Invalid,
            sys::ORRIM_MESSAGES_ERROR_DESTROYED => Self::Destroyed,
            sys::ORRIM_MESSAGES_ERROR_NO_MEMORY => Self::NoMemory,
            sys::ORRIM_MESSAGES_ERROR_LINK_LOST => Self::LinkLost,
            other => Self::Other(other),
        })
    }

    /// The library's result code.
    pub fn code(self) -> i32 {
        match self {
            Self::QueueFull => sys::ORRIM_MESSAGES_ERROR_QUEUE_FULL,
            Self::QueueBytes => sys::ORRIM_MESSAGES_ERROR_QUEUE_BYTES,
            Self::TooLarge => sys::ORRIM_MESSAGES_ERROR_TOO_LARGE,
            Self::UnknownChannel => sys::ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL,
            Self::Invalid => sys::ORRIM_MESSAGES_ERROR_INVALID,
            Self::Destroyed => sys::ORRIM_MESSAGES_ERROR_DESTROYED,
            Self::NoMemory => sys::ORRIM_MESSAGES_ERROR_NO_MEMORY,
            Self::LinkLost => sys::ORRIM_MESSAGES_ERROR_LINK_LOST,
            Self::Other(code) => code,
        }
    }

    /// The code's name as the library spells it,
    /// "ORRIM_MESSAGES_ERROR_QUEUE_FULL" for example.
    pub fn name(self) -> &'static str {
        // SAFETY: the library returns a static, NUL-terminated string for
        // any value.
        let name = unsafe { CStr::from_ptr(sys::orrim_messages_error_name(self.code())) };
        name.to_str().unwrap_or("unknown result")
    }

    /// Ok with `value` for `ORRIM_MESSAGES_OK`, else the error.
    pub(crate) fn check<T>(code: c_int, value: T) -> Result<T, Self> {
        Self::from_code(code).map_or(Ok(value), Err)
    }
}

impl fmt::Display for SendError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "send refused: {}", self.name())
    }
}

impl std::error::Error for SendError {}
