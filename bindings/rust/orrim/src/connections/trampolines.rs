//! The closures' state behind the library's context pointer, and the
//! trampolines the library calls with it.

use std::collections::HashMap;
use std::ffi::{c_int, c_void};
use std::ptr::NonNull;

use super::{ConnectionId, Reason};
use crate::callback::{self, Panic};
use crate::messages::raw;
use crate::sys;

pub(super) type Transmit = Box<dyn FnMut(&[u8], &[u8])>;
type Connected = Box<dyn FnMut(ConnectionId, &[u8])>;
type Disconnected = Box<dyn FnMut(ConnectionId, Reason)>;
type Receive = Box<dyn FnMut(ConnectionId, usize, Option<u64>, &[u8])>;
type Acked = Box<dyn FnMut(ConnectionId, usize, u64)>;
type Accept = Box<dyn FnMut(&[u8]) -> bool>;

/// What the library's context pointer points to: the closures and the
/// live connections, which the trampolines keep up to date.
pub(super) struct Shared {
    transmit: Transmit,
    pub(super) connected: Option<Connected>,
    pub(super) disconnected: Option<Disconnected>,
    pub(super) receive: Option<Receive>,
    pub(super) acked: Option<Acked>,
    pub(super) accept: Option<Accept>,
    pub(super) live: HashMap<c_int, (u64, NonNull<sys::orrim_connection_t>)>,
    serials: u64,
    pub(super) panic: Option<Panic>,
}

impl Shared {
    /// The state of a new object: its transmit closure, no other.
    pub(super) fn new(transmit: Transmit) -> Self {
        Self {
            transmit,
            connected: None,
            disconnected: None,
            receive: None,
            acked: None,
            accept: None,
            live: HashMap::new(),
            serials: 0,
            panic: None,
        }
    }

    /// The id of a live connection, registered when first seen.
    pub(super) fn id_of(&mut self, connection: NonNull<sys::orrim_connection_t>) -> ConnectionId {
        // SAFETY: the library passed or returned a live connection.
        let index = unsafe { sys::orrim_connection_index(connection.as_ptr()) };
        if let Some(&(serial, known)) = self.live.get(&index) {
            if known == connection {
                return ConnectionId { index, serial };
            }
        }
        self.serials += 1;
        self.live.insert(index, (self.serials, connection));
        ConnectionId { index, serial: self.serials }
    }

    /// The live connection an id names, None when it ended.
    pub(super) fn find(&self, id: ConnectionId) -> Option<NonNull<sys::orrim_connection_t>> {
        self.live.get(&id.index).filter(|(serial, _)| *serial == id.serial).map(|&(_, connection)| connection)
    }
}

/// Points the record's callbacks at the trampolines, their context at `shared`.
pub(super) fn set_callbacks(config: &mut sys::orrim_connections_config_t, shared: NonNull<Shared>) {
    config.context = shared.as_ptr().cast();
    config.transmit_function = Some(transmit_trampoline);
    config.connected_function = Some(connected_trampoline);
    config.disconnected_function = Some(disconnected_trampoline);
    config.receive_function = Some(receive_trampoline);
    config.acked_function = Some(acked_trampoline);
    config.accept_function = Some(accept_trampoline);
}

/// The shared state behind a context pointer.
///
/// # Safety
/// `context` is a live object's state. Its closures cannot call into the
/// object (it is borrowed by the call that runs them), so no trampoline
/// runs inside another and this is the only reference.
unsafe fn shared<'a>(context: *mut c_void) -> &'a mut Shared {
    // SAFETY: the caller's promise.
    unsafe { &mut *context.cast::<Shared>() }
}

/// The connection pointer the library passed to an event.
fn connection(connection: *mut sys::orrim_connection_t) -> NonNull<sys::orrim_connection_t> {
    NonNull::new(connection).expect("the library passes a connection to its events")
}

unsafe extern "C" fn transmit_trampoline(
    context: *mut c_void,
    address: *const u8,
    address_bytes: c_int,
    data: *const u8,
    bytes: c_int,
) {
    // SAFETY: the library passes the context it was given and address and
    // datagram that live during the call.
    let (shared, address, datagram) =
        unsafe { (shared(context), callback::bytes(address, address_bytes), callback::bytes(data, bytes)) };
    callback::guard(&mut shared.panic, (), || (shared.transmit)(address, datagram));
}

unsafe extern "C" fn connected_trampoline(context: *mut c_void, raw: *mut sys::orrim_connection_t) {
    // SAFETY: the library passes the context it was given.
    let shared = unsafe { shared(context) };
    let raw = connection(raw);
    let id = shared.id_of(raw);
    let mut bytes: c_int = 0;
    // SAFETY: a live connection; its address lives as long as it.
    let address = unsafe { callback::bytes(sys::orrim_connection_address(raw.as_ptr(), &mut bytes), bytes) };
    if let Some(connected) = shared.connected.as_mut() {
        callback::guard(&mut shared.panic, (), || connected(id, address));
    }
}

unsafe extern "C" fn disconnected_trampoline(context: *mut c_void, raw: *mut sys::orrim_connection_t, reason: c_int) {
    // SAFETY: the library passes the context it was given.
    let shared = unsafe { shared(context) };
    // The connection is freed when this returns: its id dies now.
    let id = shared.id_of(connection(raw));
    shared.live.remove(&id.index);
    if let Some(disconnected) = shared.disconnected.as_mut() {
        callback::guard(&mut shared.panic, (), || disconnected(id, Reason::from_code(reason)));
    }
}

unsafe extern "C" fn receive_trampoline(
    context: *mut c_void,
    raw: *mut sys::orrim_connection_t,
    channel: c_int,
    id: u64,
    data: *const u8,
    bytes: c_int,
) {
    // SAFETY: the library passes the context it was given and a message
    // that lives during the call.
    let (shared, message) = unsafe { (shared(context), callback::bytes(data, bytes)) };
    let connection = shared.id_of(connection(raw));
    if let Some(receive) = shared.receive.as_mut() {
        callback::guard(&mut shared.panic, (), || {
            receive(connection, raw::channel_index(channel), raw::message_id(id), message)
        });
    }
}

unsafe extern "C" fn acked_trampoline(
    context: *mut c_void,
    raw: *mut sys::orrim_connection_t,
    channel: c_int,
    id: u64,
) {
    // SAFETY: the library passes the context it was given.
    let shared = unsafe { shared(context) };
    let connection = shared.id_of(connection(raw));
    if let Some(acked) = shared.acked.as_mut() {
        callback::guard(&mut shared.panic, (), || acked(connection, raw::channel_index(channel), id));
    }
}

unsafe extern "C" fn accept_trampoline(context: *mut c_void, address: *const u8, address_bytes: c_int) -> c_int {
    // SAFETY: the library passes the context it was given and an address
    // that lives during the call.
    let (shared, address) = unsafe { (shared(context), callback::bytes(address, address_bytes)) };
    match shared.accept.as_mut() {
        Some(accept) => c_int::from(callback::guard(&mut shared.panic, false, || accept(address))),
        None => 1,
    }
}
