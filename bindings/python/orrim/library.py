"""The library frame: version, log level and the log sink."""

from __future__ import annotations

from typing import Any, Callable, Optional

from . import _calls, _native
from .constants import LogLevel

__all__ = ["version_number", "version_string", "set_log_level", "set_log_function"]

#: A log sink: called with the message's level and its text (newline
#: included when the message has one).
LogCallback = Callable[[int, str], None]

# The function the library holds, kept alive here as long as it is set.
_log_function: Optional[Any] = None


def version_number() -> int:
    """The loaded library's version as major * 10000 + minor * 100 + patch."""
    return int(_native.orrim_version_number())


def version_string() -> str:
    """The loaded library's version, ``"major.minor.patch"``."""
    return _native.orrim_version_string().decode("ascii")


def set_log_level(level: int) -> None:
    """Sets the process-wide log level (:class:`~orrim.LogLevel`); any int is taken.

    Messages of a level up to it are printed (to the log function, when one
    is set). Set it before objects are in use.
    """
    _native.orrim_log_level(int(level))


def set_log_function(function: Optional[LogCallback]) -> None:
    """Sends every message the libraries print to ``function(level, text)``.

    ``level`` is a :class:`~orrim.LogLevel` (or the plain int of another
    level), ``text`` the finished message decoded as UTF-8 (bytes that are
    not are replaced). ``None`` sends messages back to the standard output's
    printf sink. The setting is process-wide: set it before objects are in
    use. An exception the function raises during a call of this package is
    raised from that call (see :mod:`orrim._calls`).
    """
    global _log_function
    if function is None:
        _native.orrim_set_log_function(None, None)
        _log_function = None
        return

    def deliver(_context: Any, level: int, text: Optional[bytes]) -> None:
        try:
            level = LogLevel(level)
        except ValueError:
            pass
        function(level, (text or b"").decode("utf-8", "replace"))

    trampoline = _native.LogFunction(_calls.guard(deliver))
    _native.orrim_set_log_function(trampoline, None)
    _log_function = trampoline  # replaced only after the library let go of the old one
