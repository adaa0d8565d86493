"""The public constants of orrim.h, orrim_messages.h and orrim_connections.h.

Each family of related values is an :class:`enum.IntEnum` (so that a member
is also the plain ``int`` the C library takes); single values are module
constants named as in C less the ``ORRIM_`` prefix. :data:`C_CONSTANTS`
maps every C name to the value defined here.
"""

from __future__ import annotations

import enum

__all__ = [
    "VERSION_MAJOR",
    "VERSION_MINOR",
    "VERSION_PATCH",
    "VERSION_NUMBER",
    "VERSION_STRING",
    "MAX_NAME_BYTES",
    "COUNTER_COUNT",
    "OK",
    "LOG_BUFFER_BYTES",
    "SEQUENCE_BUFFER_EMPTY",
    "MAX_PACKET_HEADER_BYTES",
    "FRAGMENT_HEADER_BYTES",
    "MESSAGES_MAX_CHANNELS",
    "MESSAGES_MAX_HEADER_BYTES",
    "MESSAGES_MAX_MESSAGE_BYTES",
    "MESSAGES_DEFAULT_MAX_MESSAGE_BYTES",
    "MESSAGES_COUNTER_COUNT",
    "MESSAGES_OBJECT_COUNTER_COUNT",
    "MESSAGES_NO_ID",
    "CONNECTIONS_MAX_ADDRESS_BYTES",
    "CONNECTIONS_PROTOCOL_VERSION",
    "CONNECTIONS_REQUEST_BYTES",
    "CONNECTIONS_SESSION_HEADER_BYTES",
    "CONNECTIONS_MAX_CLIENTS",
    "CONNECTIONS_COUNTER_COUNT",
    "LogLevel",
    "Counter",
    "ChannelKind",
    "SendResult",
    "ChannelCounter",
    "MessagesCounter",
    "DisconnectReason",
    "ConnectionState",
    "ConnectionsCounter",
    "C_CONSTANTS",
]

# orrim.h ------------------------------------------------------------------

VERSION_MAJOR = 1
VERSION_MINOR = 0
VERSION_PATCH = 0
#: major * 10000 + minor * 100 + patch, as orrim_version_number() returns it.
VERSION_NUMBER = VERSION_MAJOR * 10000 + VERSION_MINOR * 100 + VERSION_PATCH
VERSION_STRING = f"{VERSION_MAJOR}.{VERSION_MINOR}.{VERSION_PATCH}"

#: Length of an endpoint configuration's name, terminating NUL included.
MAX_NAME_BYTES = 256
#: Entries of an endpoint's counters array.
COUNTER_COUNT = 11
#: Result of orrim_init.
OK = 1
#: Size of the library's formatting buffer, terminating NUL included.
LOG_BUFFER_BYTES = 4096
#: A sequence buffer slot's entry_sequence word when the slot is empty.
SEQUENCE_BUFFER_EMPTY = 0xFFFFFFFF
#: The longest packet header, and the fragment header's length.
MAX_PACKET_HEADER_BYTES = 9
FRAGMENT_HEADER_BYTES = 5


class LogLevel(enum.IntEnum):
    """Process-wide log levels: a message of level L is printed when L <= the level."""

    NONE = 0
    ERROR = 1
    DEBUG = 3


class Counter(enum.IntEnum):
    """Indexes of an endpoint's counters."""

    PACKETS_SENT = 0
    PACKETS_RECEIVED = 1
    PACKETS_ACKED = 2
    PACKETS_STALE = 3
    PACKETS_INVALID = 4
    PACKETS_TOO_LARGE_TO_SEND = 5
    PACKETS_TOO_LARGE_TO_RECEIVE = 6
    FRAGMENTS_SENT = 7
    FRAGMENTS_RECEIVED = 8
    FRAGMENTS_INVALID = 9
    PACKETS_DUPLICATE = 10


# orrim_messages.h ---------------------------------------------------------

MESSAGES_MAX_CHANNELS = 32
MESSAGES_MAX_HEADER_BYTES = 5
MESSAGES_MAX_MESSAGE_BYTES = 16 * 1024 * 1024
MESSAGES_DEFAULT_MAX_MESSAGE_BYTES = 256 * 1024
MESSAGES_COUNTER_COUNT = 10
MESSAGES_OBJECT_COUNTER_COUNT = 9
#: The id a message carries on a channel that does not number its messages.
MESSAGES_NO_ID = 0xFFFFFFFFFFFFFFFF


class ChannelKind(enum.IntEnum):
    """What a message channel guarantees."""

    RELIABLE_ORDERED = 0
    UNRELIABLE = 1
    UNRELIABLE_SEQUENCED = 2


class SendResult(enum.IntEnum):
    """Results of orrim_messages_send (and orrim_connection_send)."""

    OK = 0
    QUEUE_FULL = -1
    QUEUE_BYTES = -2
    TOO_LARGE = -3
    UNKNOWN_CHANNEL = -4
    INVALID = -5
    DESTROYED = -6
    NO_MEMORY = -7
    LINK_LOST = -8

    @property
    def c_name(self) -> str:
        """The C macro's name, as orrim_messages_error_name spells it."""
        if self is SendResult.OK:
            return "ORRIM_MESSAGES_OK"
        return "ORRIM_MESSAGES_ERROR_" + self.name


class ChannelCounter(enum.IntEnum):
    """Indexes of a message channel's counters."""

    SENT = 0
    RESENT = 1
    DELIVERED = 2
    ACKED = 3
    REFUSED_QUEUE_FULL = 4
    REFUSED_TOO_LARGE = 5
    DROPPED_DUPLICATE = 6
    DROPPED_OUT_OF_WINDOW = 7
    DROPPED_INVALID = 8
    REPEATED = 9


class MessagesCounter(enum.IntEnum):
    """Indexes of a message object's own counters."""

    PAYLOADS_SENT = 0
    PAYLOADS_ACCEPTED = 1
    PAYLOADS_REFUSED = 2
    UNKNOWN_CHANNEL = 3
    OUT_OF_MEMORY = 4
    PACKETS_LOST = 5
    BUDGET_LIMITED = 6
    ACKS_AT_ONCE = 7
    LINK_LOST = 8


# orrim_connections.h ------------------------------------------------------

CONNECTIONS_MAX_ADDRESS_BYTES = 128
CONNECTIONS_PROTOCOL_VERSION = 1
CONNECTIONS_REQUEST_BYTES = 80
CONNECTIONS_SESSION_HEADER_BYTES = 9
CONNECTIONS_MAX_CLIENTS = 65536
CONNECTIONS_COUNTER_COUNT = 16


class DisconnectReason(enum.IntEnum):
    """Why a connection ended or a client's attempt failed."""

    CLOSED = 0
    CLOSED_BY_PEER = 1
    TIMED_OUT = 2
    DENIED = 3
    FULL = 4
    VERSION_MISMATCH = 5
    APPLICATION_MISMATCH = 6
    REPLACED = 7
    LINK_LOST = 8


class ConnectionState(enum.IntEnum):
    """States of a connection."""

    CONNECTING = 1
    CONNECTED = 2


class ConnectionsCounter(enum.IntEnum):
    """Indexes of a server's or client's counters."""

    DATAGRAMS_RECEIVED = 0
    MALFORMED = 1
    CHALLENGES_SENT = 2
    DENIALS_SENT = 3
    ANSWERS_INVALID = 4
    ANSWERS_STALE = 5
    CONNECTED = 6
    DISCONNECTED = 7
    TIMED_OUT = 8
    UNKNOWN_ADDRESS = 9
    OTHER_SESSION = 10
    UNEXPECTED = 11
    OUT_OF_MEMORY = 12
    UNVERIFIED_BYTES_IN = 13
    UNVERIFIED_BYTES_OUT = 14
    KEEPALIVES_SENT = 15


def _c_table() -> dict[str, int | str]:
    table: dict[str, int | str] = {}
    scalars = [name for name in __all__ if name.isupper() and name != "C_CONSTANTS"]
    for name in scalars:
        table["ORRIM_" + name] = globals()[name]
    families: list[tuple[type[enum.IntEnum], str]] = [
        (LogLevel, "ORRIM_LOG_LEVEL_"),
        (Counter, "ORRIM_COUNTER_"),
        (ChannelKind, "ORRIM_MESSAGES_"),
        (ChannelCounter, "ORRIM_MESSAGES_COUNTER_"),
        (MessagesCounter, "ORRIM_MESSAGES_OBJECT_"),
        (DisconnectReason, "ORRIM_CONNECTIONS_REASON_"),
        (ConnectionState, "ORRIM_CONNECTIONS_STATE_"),
        (ConnectionsCounter, "ORRIM_CONNECTIONS_COUNTER_"),
    ]
    for family, prefix in families:
        for member in family:
            table[prefix + member.name] = int(member)
    for result in SendResult:
        table[result.c_name] = int(result)
    return table


#: Every public constant of the three headers by its C name, with the value
#: this package gives it (the version string included).
C_CONSTANTS: dict[str, int | str] = _c_table()
