"""liborrim_connections.so.1 (``orrim_connections.h``): a server of many
clients or a client of one server, each connection carrying message
channels."""

from __future__ import annotations

from ctypes import (
    CFUNCTYPE,
    POINTER,
    Structure,
    c_char_p,
    c_double,
    c_float,
    c_int,
    c_uint64,
    c_void_p,
)

from .core_library import OrrimConfig, endpoint_pointer
from .loading import connections, declare
from .messages_library import OrrimMessagesConfig, messages_pointer
from .pointers import u8_pointer


class OrrimConnections(Structure):
    """orrim_connections_t: a server or a client; opaque."""


class OrrimConnection(Structure):
    """orrim_connection_t: one connection; opaque."""


connections_pointer = POINTER(OrrimConnections)
connection_pointer = POINTER(OrrimConnection)

#: void (*)(void *context, const uint8_t *address, int address_bytes,
#:          const uint8_t *data, int bytes)
ConnectionsTransmitFunction = CFUNCTYPE(None, c_void_p, u8_pointer, c_int, u8_pointer, c_int)
#: void (*)(void *context, orrim_connection_t *connection)
ConnectionsConnectedFunction = CFUNCTYPE(None, c_void_p, connection_pointer)
#: void (*)(void *context, orrim_connection_t *connection, int reason)
ConnectionsDisconnectedFunction = CFUNCTYPE(None, c_void_p, connection_pointer, c_int)
#: void (*)(void *context, orrim_connection_t *connection, int channel, uint64_t id,
#:          const uint8_t *data, int bytes)
ConnectionsReceiveFunction = CFUNCTYPE(
    None, c_void_p, connection_pointer, c_int, c_uint64, u8_pointer, c_int
)
#: void (*)(void *context, orrim_connection_t *connection, int channel, uint64_t id)
ConnectionsAckedFunction = CFUNCTYPE(None, c_void_p, connection_pointer, c_int, c_uint64)
#: int (*)(void *context, const uint8_t *address, int address_bytes)
ConnectionsAcceptFunction = CFUNCTYPE(c_int, c_void_p, u8_pointer, c_int)
#: int (*)(void *random_context, uint8_t *buffer, int bytes)
ConnectionsRandomFunction = CFUNCTYPE(c_int, c_void_p, u8_pointer, c_int)


class OrrimConnectionsConfig(Structure):
    """orrim_connections_config_t: a server's or client's settings. Fill it with
    orrim_connections_default_config_sized(config, ctypes.sizeof(config))."""

    _fields_ = [
        ("struct_bytes", c_uint64),
        ("context", c_void_p),
        ("application_id", c_uint64),
        ("max_clients", c_int),
        ("timeout_ms", c_float),
        ("keepalive_ms", c_float),
        ("connect_timeout_ms", c_float),
        ("connect_retry_ms", c_float),
        ("challenge_lifetime_ms", c_float),
        ("disconnect_copies", c_int),
        ("statistics_interval_ms", c_float),
        ("transmit_function", ConnectionsTransmitFunction),
        ("connected_function", ConnectionsConnectedFunction),
        ("disconnected_function", ConnectionsDisconnectedFunction),
        ("receive_function", ConnectionsReceiveFunction),
        ("acked_function", ConnectionsAckedFunction),
        ("accept_function", ConnectionsAcceptFunction),
        ("random_function", ConnectionsRandomFunction),
        ("random_context", c_void_p),
    ]


declare(
    connections,
    "orrim_connections_default_config_sized",
    c_int,
    POINTER(OrrimConnectionsConfig),
    c_uint64,
)
declare(
    connections, "orrim_connections_default_config", None, POINTER(OrrimConnectionsConfig)
)
for _role in ("server", "client"):
    declare(
        connections,
        "orrim_connections_create_" + _role,
        connections_pointer,
        POINTER(OrrimConfig),
        POINTER(OrrimMessagesConfig),
        POINTER(OrrimConnectionsConfig),
        c_double,
    )
del _role
declare(connections, "orrim_connections_destroy", None, connections_pointer)
declare(
    connections,
    "orrim_connections_connect",
    connection_pointer,
    connections_pointer,
    u8_pointer,
    c_int,
    c_double,
)
declare(
    connections,
    "orrim_connections_receive",
    c_int,
    connections_pointer,
    u8_pointer,  # address
    c_int,  # address_bytes
    u8_pointer,  # data
    c_int,  # bytes
    c_double,  # time
)
declare(connections, "orrim_connections_update", None, connections_pointer, c_double)
declare(connections, "orrim_connections_flush", None, connections_pointer, c_double)
declare(connections, "orrim_connection_close", None, connection_pointer)
declare(
    connections,
    "orrim_connection_send",
    c_int,
    connection_pointer,
    c_int,
    u8_pointer,
    c_int,
    POINTER(c_uint64),
)
declare(connections, "orrim_connection_messages", messages_pointer, connection_pointer)
declare(connections, "orrim_connection_endpoint", endpoint_pointer, connection_pointer)
declare(connections, "orrim_connection_set_context", None, connection_pointer, c_void_p)
declare(connections, "orrim_connection_context", c_void_p, connection_pointer)
declare(
    connections, "orrim_connection_address", u8_pointer, connection_pointer, POINTER(c_int)
)
declare(connections, "orrim_connection_index", c_int, connection_pointer)
declare(connections, "orrim_connection_state", c_int, connection_pointer)
declare(connections, "orrim_connection_owner", connections_pointer, connection_pointer)
declare(connections, "orrim_connections_get", connection_pointer, connections_pointer, c_int)
declare(
    connections,
    "orrim_connections_find",
    connection_pointer,
    connections_pointer,
    u8_pointer,
    c_int,
)
declare(connections, "orrim_connections_count", c_int, connections_pointer)
declare(connections, "orrim_connections_counters", POINTER(c_uint64), connections_pointer)
declare(connections, "orrim_connections_reason_name", c_char_p, c_int)

#: The records by their C names.
RECORDS: dict[str, type[Structure]] = {
    "orrim_connections_config_t": OrrimConnectionsConfig,
}
