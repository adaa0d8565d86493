"""Raw ctypes declarations of the three orrim libraries.

Everything here is the C interface as the headers state it: the records
(:class:`ctypes.Structure` subclasses laid out as ``orrim.h``,
``orrim_messages.h`` and ``orrim_connections.h`` lay them out), the callback
types (:func:`ctypes.CFUNCTYPE`) and every exported function with its
``argtypes`` and ``restype``, one module per library:
:mod:`.core_library`, :mod:`.messages_library` and
:mod:`.connections_library`; :mod:`.loading` finds the libraries and
:mod:`.pointers` holds what the three share. This package gathers them: the
functions are its attributes named as in C (``orrim_endpoint_create``, ...),
:data:`DECLARATIONS` lists them with the library that exports each, and
:data:`RECORDS` the records by their C names.

Two exports are left out on purpose: the variadic ``orrim_printf``, which
ctypes cannot call safely on every processor, and the variable
``orrim_assert_function``; set the hook with ``orrim_set_assert_function``.

The libraries are found as :mod:`.loading` says: in ``$ORRIM_LIBRARY_DIR``
when it is set, else through the dynamic loader's search path, by their
run-time names (``liborrim.so.1``, ...).

These declarations do no checking: a null handle or a dangling pointer
crashes the process as it would in C. The classes of :mod:`orrim` are the
safe way in.
"""

from __future__ import annotations

from ctypes import Structure

# The names the rest of the package and its tests use, gathered from the modules.
from . import connections_library, core_library, messages_library
from .connections_library import (
    ConnectionsAcceptFunction,
    ConnectionsAckedFunction,
    ConnectionsConnectedFunction,
    ConnectionsDisconnectedFunction,
    ConnectionsRandomFunction,
    ConnectionsReceiveFunction,
    ConnectionsTransmitFunction,
    OrrimConnection,
    OrrimConnections,
    OrrimConnectionsConfig,
    connection_pointer,
    connections_pointer,
)
from .core_library import (
    ENDPOINT_INTERNAL_BYTES,
    AllocateFunction,
    AssertFunction,
    CleanupFunction,
    FreeFunction,
    LogFunction,
    OrrimConfig,
    OrrimEndpoint,
    OrrimFragmentReassemblyData,
    OrrimReceivedPacketData,
    OrrimSentPacketData,
    OrrimSequenceBuffer,
    PrintfFunction,
    ProcessPacketFunction,
    TransmitPacketFunction,
    endpoint_pointer,
    sequence_buffer_pointer,
)
from .loading import (
    CONNECTIONS_LIBRARY,
    CORE_LIBRARY,
    DECLARATIONS,
    FUNCTIONS,
    LIBRARY_DIR_VARIABLE,
    MESSAGES_LIBRARY,
    connections,
    core,
    load_library,
    messages,
)
from .messages_library import (
    MessagesAckedFunction,
    MessagesReceiveFunction,
    OrrimMessages,
    OrrimMessagesChannelConfig,
    OrrimMessagesConfig,
    OrrimMessagesStats,
    messages_pointer,
)
from .pointers import address, cursor, nullable, u8_pointer

# Every declared function as an attribute named as in C. The package's
# classes call them through this module (``_native.orrim_endpoint_destroy``),
# so that replacing an attribute here reaches every call.
globals().update(FUNCTIONS)

#: The records by their C names.
RECORDS: dict[str, type[Structure]] = {
    **core_library.RECORDS,
    **messages_library.RECORDS,
    **connections_library.RECORDS,
}
