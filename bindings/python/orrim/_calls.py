"""Calls into the libraries, and Python callbacks called back from them.

An exception cannot travel through C frames. So a Python callback that
raises while the library calls it is handled like this:

* the callback's exception is caught at the C boundary and kept (the first
  one of the call; later ones in the same call are counted), and the
  library gets the callback's neutral result: a process function
  refuses the payload, an accept function denies, a random function fails,
  the others return nothing;
* when the outermost call that the binding made into the library returns
  (``Endpoint.send``, ``Messages.receive``, ``Server.update``, ...; calls
  made from inside callbacks are nested in it), the kept exception is
  raised from that call, with its own traceback and, when others followed
  it, a note saying how many (a constructor destroys the object it made,
  if any, before raising);
* a callback that the library calls outside any call of this binding (the
  log function during a raw ``_native`` call, for one) has no call to be
  raised from: its exception goes to :func:`sys.unraisablehook`, as ctypes
  reports it.

The bookkeeping is per thread, as the libraries' objects are used by one
thread at a time.
"""

from __future__ import annotations

import ctypes
import threading
from typing import Any, Callable, TypeVar

from . import _native

_Result = TypeVar("_Result")


class _State(threading.local):
    def __init__(self) -> None:
        self.depth = 0
        self.error: BaseException | None = None
        self.dropped = 0


_state = _State()


def call(owner: Any, function: Callable[..., _Result], *args: Any) -> _Result:
    """Calls ``function(*args)`` (a library function) on behalf of ``owner``.

    ``owner`` (an object with an int attribute ``_depth``, or None) counts its
    running calls, so that it can tell a call made from inside one of its
    callbacks. An exception kept from a callback during the call is raised
    when the outermost such call returns.
    """
    state = _state
    state.depth += 1
    if owner is not None:
        owner._depth += 1
    try:
        result = function(*args)
    except BaseException as error:
        _leave(owner, error)
        raise
    _leave(owner, None)
    return result


def create(owner: Any, destroy: Callable[[Any], None], function: Callable[..., _Result],
           *args: Any) -> _Result:
    """:func:`call` for a library function that makes an object.

    When a callback's exception is raised from the call, an object that was
    made all the same is destroyed (``destroy(handle)``) first, so that
    nothing is leaked.
    """
    made: list[Any] = []

    def make(*args: Any) -> _Result:
        made.append(function(*args))
        return made[0]

    try:
        return call(owner, make, *args)
    except BaseException:
        if made and made[0]:
            try:
                call(owner, destroy, made[0])
            except BaseException:  # the first error is the one to report
                pass
        raise


def _leave(owner: Any, in_flight: BaseException | None) -> None:
    state = _state
    if owner is not None:
        owner._depth -= 1
    state.depth -= 1
    if state.depth or state.error is None:
        return
    error, dropped = state.error, state.dropped
    state.error, state.dropped = None, 0
    if dropped and hasattr(error, "add_note"):  # Python 3.11 and later
        error.add_note(
            f"({dropped} more exception{'s' if dropped > 1 else ''} raised by callbacks "
            "during the same library call were dropped)"
        )
    if in_flight is not None:
        if in_flight.__context__ is None:
            in_flight.__context__ = error
        return
    raise error


def guard(function: Callable[..., Any], default: Any = None) -> Callable[..., Any]:
    """Wraps the adapter of a callback that C calls, as the module describes."""

    def guarded(*args: Any) -> Any:
        try:
            return function(*args)
        except BaseException as error:
            state = _state
            if state.depth == 0:
                raise  # not inside a call of the binding: ctypes reports it
            if state.error is None:
                state.error = error
            else:
                state.dropped += 1
            return default

    return guarded


def callback(function_type: Any, adapter: Callable[..., Any], default: Any = None,
             wanted: bool = True) -> Any:
    """A C function pointer of ``function_type`` that calls ``adapter`` through
    :func:`guard`, or a null one when not ``wanted``. The caller keeps it alive
    as long as the library may call it."""
    if not wanted:
        return function_type()
    return function_type(guard(adapter, default))


def data_pointer(data: Any) -> tuple[Any, int]:
    """A ``const uint8_t *`` to a bytes-like object's bytes, and their count.

    ``bytes`` are passed without a copy; any other object with the buffer
    protocol (bytearray, memoryview, array) is copied first. The pointer
    holds a reference to the bytes it points into (a cast from a ``bytes``
    object itself would not), so that such a copy lives as long as the
    pointer, through the call it is passed to.
    """
    if type(data) is not bytes:
        data = memoryview(data).tobytes()
    return ctypes.cast(ctypes.c_char_p(data), _native.u8_pointer), len(data)


def to_bytes(pointer: Any, size: int) -> bytes:
    """A copy of the ``size`` bytes a callback's ``const uint8_t *`` points at."""
    if size <= 0:
        return b""
    return ctypes.string_at(pointer, size)
