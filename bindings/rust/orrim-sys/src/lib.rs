//! Raw declarations of the three orrim libraries: `liborrim` (`orrim.h`),
//! `liborrim_messages` (`orrim_messages.h`) and `liborrim_connections`
//! (`orrim_connections.h`), under their C names.
//!
//! The headers are the manual: calling order, ownership, what each callback
//! may call. Every record is `#[repr(C)]` and laid out as the C compiler
//! lays it out (the layout test compares them with the compiler's output);
//! callbacks are `Option<unsafe extern "C" fn ...>`, None standing for a
//! null pointer. Two exports are not declared: the variadic `orrim_printf`
//! and the variable `orrim_assert_function` (set it through
//! `orrim_set_assert_function`). Where the headers give a macro over an
//! exported function, as `orrim_messages_default_config`, call the function
//! behind it (`orrim_messages_default_config_sized` with the size of the
//! record).
//!
//! The `orrim` crate is the safe layer over these declarations.

#![no_std]
#![allow(non_camel_case_types)]

/// Declares a library's functions in one `unsafe extern "C"` block and
/// lists their names in a constant, so that the list cannot miss one.
macro_rules! functions {
    ($(#[$list_doc:meta])* $list:ident;
     $($(#[$doc:meta])* pub fn $name:ident($($arg:ident: $ty:ty),* $(,)?) $(-> $result:ty)?;)*) => {
        unsafe extern "C" {
            $($(#[$doc])* pub fn $name($($arg: $ty),*) $(-> $result)?;)*
        }
        $(#[$list_doc])*
        pub const $list: &[&str] = &[$(stringify!($name)),*];
    };
}

mod connections;
mod core_library;
mod messages;

pub use connections::*;
pub use core_library::*;
pub use messages::*;

/// The names of every function this crate declares, library by library.
pub const FUNCTIONS: [&[&str]; 3] = [CORE_FUNCTIONS, MESSAGES_FUNCTIONS, CONNECTIONS_FUNCTIONS];
