#![doc = include_str!("../../README.md")]
//!
//! # Modules
//!
//! - [`endpoint`]: one [`Endpoint`] per peer: acknowledgements, statistics
//!   and fragmentation over datagrams the program carries.
//! - [`messages`]: [`Messages`], reliable-ordered and unreliable message
//!   channels over one endpoint.
//! - [`connections`]: [`Connections`], a server of many clients or a
//!   client of one server, each connection carrying message channels.
//! - [`log`]: the library's process-wide log sink and level.
//!
//! # Callbacks
//!
//! Every object owns its closures (boxed) and hands the library a pointer
//! to them, which lives as long as the object. The closures run inside the
//! call that triggers them, and they never reach their own object: it is
//! borrowed mutably by that call, so a closure can neither call into it
//! nor drop it. They record what happened; the program acts on it when the
//! call returns.
//!
//! A panic in a closure is caught where the library calls it: the closures
//! that the same call would run after it are skipped (the library is told
//! a neutral answer: a payload refused, a client denied), and the panic
//! resumes, with its payload, when the call into the library returns. The
//! object stays usable. A panic in a closure that runs while an object is
//! dropped is discarded; one in the log function aborts the process (see
//! [`log`]).
//!
//! Objects are neither `Send` nor `Sync`: the library takes no lock.

#![warn(missing_docs, clippy::undocumented_unsafe_blocks)]

/// A struct of named counters read from one of the library's arrays.
macro_rules! counters {
    ($(#[$doc:meta])* $name:ident[$count:expr] { $($(#[$field_doc:meta])* $field:ident = $index:expr,)* }) => {
        $(#[$doc])*
        #[derive(Clone, Copy, Debug, Default, PartialEq, Eq, Hash)]
        pub struct $name {
            $($(#[$field_doc])* pub $field: u64,)*
        }

        impl $name {
            /// # Safety
            /// `counters` points to the library's array of this many counters.
            pub(crate) unsafe fn read(counters: *const u64) -> Self {
                // SAFETY: the caller's promise.
                let counters = unsafe { std::slice::from_raw_parts(counters, $count) };
                Self { $($field: counters[$index],)* }
            }
        }
    };
}

mod callback;
pub mod connections;
pub mod endpoint;
mod error;
pub mod log;
pub mod messages;

pub use connections::{ConnectionId, Connections, ConnectionsConfig};
pub use endpoint::{Endpoint, EndpointConfig, Statistics};
pub use error::{Error, SendError};
pub use messages::{ChannelConfig, ChannelKind, Messages, MessagesConfig};
pub use orrim_sys as sys;

use std::ffi::CStr;

/// The version of the loaded library, major * 10000 + minor * 100 + patch;
/// compare it with [`sys::ORRIM_VERSION_NUMBER`], the version this crate
/// was written for.
pub fn version_number() -> i32 {
    // SAFETY: takes nothing, returns a number.
    unsafe { sys::orrim_version_number() }
}

/// The version of the loaded library as "major.minor.patch".
pub fn version_string() -> &'static str {
    // SAFETY: the library returns a static, NUL-terminated string.
    let version = unsafe { CStr::from_ptr(sys::orrim_version_string()) };
    version.to_str().unwrap_or("unknown")
}
