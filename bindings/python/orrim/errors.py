"""The exceptions of the orrim package."""

from __future__ import annotations

from .constants import SendResult

__all__ = ["OrrimError", "CreationError", "ClosedError", "RefusedError", "SendError"]


class OrrimError(Exception):
    """Base of every error this package raises."""


class CreationError(OrrimError):
    """The library refused to create an object.

    The library says why in one ``LogLevel.ERROR`` message: set a log
    function (:func:`orrim.set_log_function`) and a log level of at least
    ``LogLevel.ERROR`` to receive it.
    """


class ClosedError(OrrimError, ValueError):
    """An operation on an object that was closed (or a connection that ended)."""


class RefusedError(OrrimError):
    """The library refused an operation (its log message says why)."""


class SendError(RefusedError):
    """A message send was refused.

    ``result`` is the :class:`~orrim.SendResult` (or the plain int, for a
    code this package does not know), ``name`` the C name of the code as
    ``orrim_messages_error_name`` spells it (``"ORRIM_MESSAGES_ERROR_QUEUE_FULL"``),
    ``channel`` the channel the message was for.
    """

    def __init__(self, result: int, name: str, channel: int) -> None:
        try:
            self.result: SendResult | int = SendResult(result)
        except ValueError:
            self.result = result
        self.name = name
        self.channel = channel
        super().__init__(f"send on channel {channel} refused: {name} ({result})")
