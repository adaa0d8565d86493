"""orrim for Python: packet acknowledgement, link statistics and
fragmentation (:class:`Endpoint`), message channels (:class:`Messages`) and
connections (:class:`Server`, :class:`Client`) over datagram sockets that
the program owns, through ctypes and the orrim shared libraries.

The program owns the socket and the clock: datagrams leave through the
callbacks it gives and arrive through the ``receive`` methods, and every
call takes the time in seconds. Payloads, messages and addresses are
``bytes``. Callbacks run inside the call that causes them; an exception one
raises is raised from that call once the library returns (see
:mod:`orrim._calls`).

The libraries are loaded from ``$ORRIM_LIBRARY_DIR`` when it is set, else
through the dynamic loader's search path (``liborrim.so.1``, ...). The raw
declarations are in :mod:`orrim._native`.
"""

from __future__ import annotations

from .connections import CONNECTIONS_SETTINGS, Client, Connection, Server, reason_name
from .constants import *  # noqa: F403 (the constants are the package's names too)
from .constants import __all__ as _constant_names
from .endpoint import (
    ENDPOINT_SETTINGS,
    Endpoint,
    EndpointStatistics,
    EndpointView,
    endpoint_config,
)
from .errors import ClosedError, CreationError, OrrimError, RefusedError, SendError
from .library import set_log_function, set_log_level, version_number, version_string
from .messages import (
    MESSAGES_SETTINGS,
    ChannelConfig,
    Messages,
    MessagesStatistics,
    MessagesView,
    messages_config,
)

#: The package's version: the version of the libraries it was written for.
__version__ = "1.0.0"

__all__ = [
    "__version__",
    "Endpoint",
    "EndpointView",
    "EndpointStatistics",
    "ENDPOINT_SETTINGS",
    "endpoint_config",
    "Messages",
    "MessagesView",
    "MessagesStatistics",
    "ChannelConfig",
    "MESSAGES_SETTINGS",
    "messages_config",
    "Server",
    "Client",
    "Connection",
    "CONNECTIONS_SETTINGS",
    "reason_name",
    "OrrimError",
    "CreationError",
    "ClosedError",
    "RefusedError",
    "SendError",
    "set_log_function",
    "set_log_level",
    "version_number",
    "version_string",
    *_constant_names,
]
