"""The pointer types and helpers that the three libraries' declarations share."""

from __future__ import annotations

import ctypes
from ctypes import POINTER, c_uint8, c_void_p
from typing import Any

u8_pointer = POINTER(c_uint8)
cursor = POINTER(u8_pointer)  # uint8_t **: the byte stream primitives' cursor


def nullable(function_type: Any) -> Any:
    """An argument type for a function pointer parameter that also takes None
    (a null pointer), which a CFUNCTYPE type alone refuses."""

    class Nullable:
        @staticmethod
        def from_param(value: Any) -> Any:
            return None if value is None else function_type.from_param(value)

    Nullable.__name__ = Nullable.__qualname__ = "Nullable" + function_type.__name__
    return Nullable


def address(pointer: Any) -> int:
    """The address a ctypes pointer holds, 0 for null: a key for handles."""
    return ctypes.cast(pointer, c_void_p).value or 0
