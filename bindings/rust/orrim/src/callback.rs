//! What every trampoline needs: turning the library's pointers into
//! slices, and keeping a closure's panic from crossing into C.

use std::any::Any;
use std::ffi::c_int;
use std::panic::{AssertUnwindSafe, catch_unwind, resume_unwind};

/// A caught panic's payload, kept until the call into the library returns.
pub(crate) type Panic = Box<dyn Any + Send>;

/// Runs a closure for a callback. A panic is caught and kept in `pending`;
/// while one is kept, no closure runs and the callback answers `neutral`.
pub(crate) fn guard<R>(pending: &mut Option<Panic>, neutral: R, closure: impl FnOnce() -> R) -> R {
    if pending.is_some() {
        return neutral;
    }
    // AssertUnwindSafe: the panic is resumed in the caller's thread once
    // the library returns, so whatever the closure broke is seen as after
    // any other panic.
    catch_unwind(AssertUnwindSafe(closure)).unwrap_or_else(|panic| {
        *pending = Some(panic);
        neutral
    })
}

/// Resumes the panic a closure raised during the last call, if any.
pub(crate) fn resume(pending: &mut Option<Panic>) {
    if let Some(panic) = pending.take() {
        resume_unwind(panic);
    }
}

/// The bytes the library passed, as a slice.
///
/// # Safety
/// `data` points to `bytes` readable bytes that live for `'a` (or `bytes`
/// is not above 0).
pub(crate) unsafe fn bytes<'a>(data: *const u8, bytes: c_int) -> &'a [u8] {
    match usize::try_from(bytes) {
        // SAFETY: the caller's promise.
        Ok(length) if length > 0 && !data.is_null() => unsafe { std::slice::from_raw_parts(data, length) },
        _ => &[],
    }
}

/// A slice's length as the library's int, when it fits.
pub(crate) fn length(bytes: &[u8]) -> Option<c_int> {
    c_int::try_from(bytes.len()).ok()
}
