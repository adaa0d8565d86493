// A connection's message object and the datagrams of its session: the
// object's datagrams go out behind the session header, the peer's come in
// through it, and keepalives and disconnects carry the header alone.

#include <cstring>

#include "connections/connections.h"
#include "connections/wire.h"

namespace orrim::detail {

namespace {

// One byte of kind, then the eight bytes of the session. take_session_datagram reads them back at
// offsets 0 and 1, so both must change together.
void write_session_header(uint8_t *datagram, uint8_t kind, uint64_t session) {
    wire::writer out{datagram};
    out.u8(kind);
    out.u64(session);
}

// The message object's endpoint sends one datagram.
void transmit_payload(void *context, uint64_t, uint16_t, const uint8_t *data, int bytes) {
    auto *connection = static_cast<orrim_connection_t *>(context);
    orrim_connections_t *connections = connection->owner;
    const int total = wire::session_bytes + bytes;
    // The size set at creation is the limit of the shared buffer. A longer datagram is logged and
    // dropped before anything is written.
    if (total > connections->buffer_bytes) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR,
                     "[%s] connections: a datagram of %d bytes is too long\n",
                     connections->endpoint_config.name, bytes);
        return;
    }
    // One buffer serves every connection, so its contents hold only for the transmit call that
    // follows.
    write_session_header(connections->buffer, wire::payload, connection->session);
    std::memcpy(connections->buffer + wire::session_bytes, data, static_cast<size_t>(bytes));
    connection->sent = connections->time;
    transmit(connections, connection->address, connection->address_bytes, connections->buffer,
             total);
}

// The message object hands over a received message. Once a destroy is pending the application
// hears nothing more, even if the same packet carried further messages.
void deliver(void *context, int channel, uint64_t id, const uint8_t *data, int bytes) {
    auto *connection = static_cast<orrim_connection_t *>(context);
    const orrim_connections_config_t &config = connection->owner->config;
    if (!connection->owner->destroy_pending && config.receive_function != nullptr) {
        config.receive_function(config.context, connection, channel, id, data, bytes);
    }
}

// Silenced by a pending destroy in the same way as deliver.
void report_acked(void *context, int channel, uint64_t id) {
    auto *connection = static_cast<orrim_connection_t *>(context);
    const orrim_connections_config_t &config = connection->owner->config;
    if (!connection->owner->destroy_pending && config.acked_function != nullptr) {
        config.acked_function(config.context, connection, channel, id);
    }
}

}  // namespace

// Works on copies, so the settings shared by all connections stay as they were. On false the
// record's message object is null.
bool give_record_messages(orrim_connections_t *connections, orrim_connection_t *connection) {
    orrim_config_t endpoint_config = connections->endpoint_config;
    // The record itself is the context that the callbacks get back. This holds because the
    // records' array is allocated once and never moves.
    endpoint_config.context = connection;
    endpoint_config.transmit_packet_function = transmit_payload;
    // Clears whatever the caller had set, as received messages reach the application through
    // deliver.
    endpoint_config.process_packet_function = nullptr;
    orrim_messages_config_t messages_config = connections->messages_config;
    messages_config.context = connection;
    messages_config.receive_function = deliver;
    messages_config.acked_function = report_acked;
    connection->messages =
        orrim_messages_create(&endpoint_config, &messages_config, connections->time);
    return connection->messages != nullptr;
}

// Wraps the application's transmit function in an enter and a leave, so a destroy from inside it
// waits. Called at depth 0, the leave may free the object, and the caller must not touch it
// afterwards.
void transmit(orrim_connections_t *connections, const uint8_t *address, int address_bytes,
              const uint8_t *data, int bytes) {
    object_enter(connections);
    connections->config.transmit_function(connections->config.context, address, address_bytes, data,
                                          bytes);
    object_leave(connections);
}

// Sends the header alone, from the stack, so a payload waiting in the shared buffer is not
// disturbed.
void send_session_datagram(orrim_connection_t *connection, uint8_t kind) {
    orrim_connections_t *connections = connection->owner;
    uint8_t datagram[wire::session_bytes];
    write_session_header(datagram, kind, connection->session);
    // The time and the counter are updated before the transmit, after which the object may no
    // longer exist.
    connection->sent = connections->time;
    if (kind == wire::keepalive) {
        ++connections->counters[ORRIM_CONNECTIONS_COUNTER_KEEPALIVES_SENT];
    }
    transmit(connections, connection->address, connection->address_bytes, datagram,
             wire::session_bytes);
}

// The session alone is not enough: the datagram must also come from the address the connection was
// made with, or the result is null.
orrim_connection_t *session_connection(orrim_connections_t *connections, uint64_t session,
                                       const uint8_t *address, int address_bytes) {
    orrim_connection_t *records = connections->records;
    const auto matches = [records, session, address, address_bytes](int32_t record) {
        const orrim_connection_t &connection = records[record];
        return connection.session == session && connection.address_bytes == address_bytes &&
               std::memcmp(connection.address, address, static_cast<size_t>(address_bytes)) == 0;
    };
    // The session number serves directly as the hash here. The index holds connected records only,
    // so no check of the state is needed.
    if (connections->is_server) {
        const int32_t found = address_index_find(connections->sessions, session, matches);
        return found < 0 ? nullptr : &records[found];
    }
    // A client's one connection, once accepted.
    const bool accepted = records[0].state == record_state::connected;
    return accepted && matches(0) ? &records[0] : nullptr;
}

// True means that a connection took the datagram. Each refusal raises one counter and changes no
// connection. The payload case can run application callbacks, so the caller must have entered the
// object for a destroy from them to wait.
bool take_session_datagram(orrim_connections_t *connections, const uint8_t *address,
                           int address_bytes, const uint8_t *data, int bytes) {
    // Checked before the kind and the session are read, since both lie within these first bytes.
    if (bytes < wire::session_bytes) {
        ++connections->counters[ORRIM_CONNECTIONS_COUNTER_MALFORMED];
        return false;
    }
    const uint64_t session = wire::reader{data + 1}.u64();
    orrim_connection_t *connection =
        session_connection(connections, session, address, address_bytes);
    if (connection == nullptr) {
        // Only refusals pay for the address's hash, to say why.
        orrim_connection_t *at_address =
            orrim_connections_find(connections, address, address_bytes);
        if (at_address == nullptr) {
            ++connections->counters[ORRIM_CONNECTIONS_COUNTER_UNKNOWN_ADDRESS];
        } else if (at_address->state != record_state::connected) {
            // A client not yet accepted knows no session: whatever claims
            // one is not the server's yet.
            ++connections->counters[ORRIM_CONNECTIONS_COUNTER_UNEXPECTED];
        } else {
            ++connections->counters[ORRIM_CONNECTIONS_COUNTER_OTHER_SESSION];
        }
        return false;
    }
    // Every kind counts as a sign of life, but only after session and address have matched.
    connection->received = connections->time;
    switch (data[0]) {
        case wire::payload:
            orrim_messages_receive_packet(connection->messages, data + wire::session_bytes,
                                          bytes - wire::session_bytes, connections->time);
            break;
        case wire::disconnect:
            // The peer has already ended its side, so no disconnect goes back.
            end_connection(connection, ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER, false);
            break;
        default:  // a keepalive: its arrival is all it says
            break;
    }
    return true;
}

}  // namespace orrim::detail

// Goes straight to the message object, so the connection must not have ended.
int orrim_connection_send(orrim_connection_t *connection, int channel, const uint8_t *data,
                          int bytes, uint64_t *id) {
    return orrim_messages_send(connection->messages, channel, data, bytes, id);
}

// Null, an ended connection and a pending destroy are ignored. A close from the disconnected event
// stops at record_live, so the connection is not ended twice.
void orrim_connection_close(orrim_connection_t *connection) {
    if (connection == nullptr || !orrim::detail::record_live(connection) ||
        connection->owner->destroy_pending) {
        return;
    }
    orrim::detail::end_connection(connection, ORRIM_CONNECTIONS_REASON_CLOSED, true);
}
