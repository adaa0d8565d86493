//! The library's log: a process-wide closure and level.
//!
//! The crate installs its own log function in the library once, at the
//! first object it creates or the first call here, and sets the library's
//! level to at least [`Level::Error`], so that the error message of a
//! refused creation can be returned in [`Error::Refused`](crate::Error).
//! Messages then reach the closure set with [`set_log_function`] when
//! their level is at most the one set with [`set_level`] (None, nothing,
//! by default, as the library's own default): setting a closure alone
//! shows nothing until the level is raised.
//!
//! The closure may be called from any thread that uses an object, hence
//! `Send + Sync`; it gets the text without its final newline. A panic in it
//! aborts the process: it runs inside any call of any object, where no
//! caller could take the panic.
//!
//! Do not also set a log function or printf sink through [`crate::sys`]:
//! it would replace the crate's hook.

use std::cell::RefCell;
use std::ffi::{CStr, c_char, c_int, c_void};
use std::panic::catch_unwind;
use std::sync::atomic::{AtomicI32, Ordering};
use std::sync::{Arc, Once, PoisonError, RwLock};

use crate::sys;

/// A message's level, or the most detailed level that is shown.
#[derive(Clone, Copy, Debug, PartialEq, Eq, PartialOrd, Ord, Hash)]
pub enum Level {
    /// Nothing (as a level to show).
    None = sys::ORRIM_LOG_LEVEL_NONE as isize,
    /// Errors: refused settings, refused sends, lost links.
    Error = sys::ORRIM_LOG_LEVEL_ERROR as isize,
    /// The per-packet trace and routine rejections.
    Debug = sys::ORRIM_LOG_LEVEL_DEBUG as isize,
}

type Sink = Arc<dyn Fn(Level, &str) + Send + Sync>;

static SINK: RwLock<Option<Sink>> = RwLock::new(None);
static LEVEL: AtomicI32 = AtomicI32::new(sys::ORRIM_LOG_LEVEL_NONE);
static INSTALL: Once = Once::new();

thread_local! {
    /// The error messages logged on this thread while a creation runs.
    static CAPTURE: RefCell<Option<String>> = const { RefCell::new(None) };
}

/// Installs the crate's log function in the library, once.
pub(crate) fn install() {
    INSTALL.call_once(|| {
        // SAFETY: the trampoline is a valid log function for the whole
        // process and ignores its context. No object of this crate exists
        // yet, and every later one is made after this Once.
        unsafe {
            sys::orrim_set_log_function(Some(trampoline), std::ptr::null_mut());
            sys::orrim_log_level(sys::ORRIM_LOG_LEVEL_ERROR);
        }
    });
}

/// Sends the library's messages to `function` (see the module's text for
/// which ones), replacing the closure set before.
pub fn set_log_function(function: impl Fn(Level, &str) + Send + Sync + 'static) {
    install();
    *SINK.write().unwrap_or_else(PoisonError::into_inner) = Some(Arc::new(function));
}

/// Drops the closure: messages go nowhere.
pub fn clear_log_function() {
    *SINK.write().unwrap_or_else(PoisonError::into_inner) = None;
}

/// Shows the messages of `level` and below to the closure.
///
/// [`Level::Debug`] makes the library format its per-packet trace: the
/// library reads its level without a lock, so choose Debug at start-up,
/// before objects are in use on other threads. None and Error change only
/// this crate's filter.
pub fn set_level(level: Level) {
    install();
    let previous = LEVEL.swap(level as i32, Ordering::Relaxed);
    if previous.max(level as i32) > sys::ORRIM_LOG_LEVEL_ERROR {
        let library = (level as i32).max(sys::ORRIM_LOG_LEVEL_ERROR);
        // SAFETY: a plain store of the library's level (see above).
        unsafe { sys::orrim_log_level(library) };
    }
}

/// Runs `create` and returns, with its result, the error messages it logged
/// on this thread, one per line.
pub(crate) fn capture<R>(create: impl FnOnce() -> R) -> (R, String) {
    install();
    let outer = CAPTURE.replace(Some(String::new()));
    let result = create();
    let text = CAPTURE.replace(outer).unwrap_or_default();
    (result, text)
}

/// The library's log function.
unsafe extern "C" fn trampoline(_context: *mut c_void, level: c_int, text: *const c_char) {
    let delivered = catch_unwind(|| {
        // SAFETY: the library passes a NUL-terminated text that lives
        // during the call.
        let text = unsafe { CStr::from_ptr(text) }.to_string_lossy();
        let text = text.strip_suffix('\n').unwrap_or(&text);
        if level <= sys::ORRIM_LOG_LEVEL_ERROR {
            let _ = CAPTURE.try_with(|capture| {
                if let Some(captured) = capture.borrow_mut().as_mut() {
                    if !captured.is_empty() {
                        captured.push('\n');
                    }
                    captured.push_str(text);
                }
            });
        }
        if level <= LEVEL.load(Ordering::Relaxed) {
            let sink = SINK.read().unwrap_or_else(PoisonError::into_inner).clone();
            if let Some(sink) = sink {
                let level = if level <= sys::ORRIM_LOG_LEVEL_ERROR { Level::Error } else { Level::Debug };
                sink(level, text);
            }
        }
    });
    if delivered.is_err() {
        std::process::abort();
    }
}
