// The client's connect, and the queries of the object and its connections.

#include <cstring>

#include "connections/connections.h"

namespace {

using orrim::detail::record_state;

// Goes by the state, not the live list. During the disconnected event the record has left the list
// but is still in use, so orrim_connections_get returns it while orrim_connections_find does not.
bool record_in_use(const orrim_connection_t &record) { return record.state != record_state::free; }

}  // namespace

// May be called from the disconnected event, since end_connection has by then emptied the live
// list and returned the record. The result is null if refused, if the random source or memory
// fails, or if a destroy is pending by the end.
orrim_connection_t *orrim_connections_connect(orrim_connections_t *connections,
                                              const uint8_t *address, int address_bytes,
                                              double time) {
    if (connections->destroy_pending) {
        return nullptr;
    }
    const char *refusal = nullptr;
    if (connections->is_server) {
        refusal = "a server does not connect";
    } else if (connections->live_count > 0) {
        refusal = "a connection exists already";
    } else if (address == nullptr || address_bytes < 1 ||
               address_bytes > ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES) {
        refusal = "the address is empty or too long";
    }
    if (refusal != nullptr) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[%s] connections: connect refused: %s\n",
                     connections->endpoint_config.name, refusal);
        return nullptr;
    }
    uint8_t nonce[8];
    // Drawn before the object is entered, so this early return owes no object_leave.
    if (!orrim::detail::draw_random(connections, nonce, 8)) {
        return nullptr;
    }
    orrim::detail::object_enter(connections);
    // Set before take_record, which stamps the record's four times from it.
    connections->time = time;
    uint64_t value = 0;
    std::memcpy(&value, nonce, sizeof value);
    orrim_connection_t *connection =
        orrim::detail::take_record(connections, address, address_bytes, value);
    if (connection == nullptr) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[%s] connections: connect refused: out of memory\n",
                     connections->endpoint_config.name);
    } else {
        // take_record leaves the state alone, so it is set before the first step is sent.
        connection->state = record_state::requesting;
        orrim::detail::send_client_step(connection);
    }
    // Read first: leaving the outermost call carries out a destroy that a
    // transmit function asked for, and frees the object.
    const bool destroyed = connections->destroy_pending;
    orrim::detail::object_leave(connections);
    return destroyed ? nullptr : connection;
}

// Null once the connection has ended and its event has returned. A later connection in the same
// record has a different object.
orrim_messages_t *orrim_connection_messages(orrim_connection_t *connection) {
    return connection->messages;
}

orrim_endpoint_t *orrim_connection_endpoint(orrim_connection_t *connection) {
    return orrim_messages_endpoint(connection->messages);
}

// Lasts for one connection: take_record resets it to null when the record is used again.
void orrim_connection_set_context(orrim_connection_t *connection, void *context) {
    connection->context = context;
}

void *orrim_connection_context(orrim_connection_t *connection) { return connection->context; }

// Points into the record, so the bytes change when a later connection takes it. The length may be
// skipped by passing null.
const uint8_t *orrim_connection_address(orrim_connection_t *connection, int *address_bytes) {
    if (address_bytes != nullptr) {
        *address_bytes = connection->address_bytes;
    }
    return connection->address;
}

int orrim_connection_index(orrim_connection_t *connection) { return connection->index; }

// Has two answers only: whatever is not connected reads as connecting.
int orrim_connection_state(orrim_connection_t *connection) {
    return connection->state == record_state::connected ? ORRIM_CONNECTIONS_STATE_CONNECTED
                                                        : ORRIM_CONNECTIONS_STATE_CONNECTING;
}

orrim_connections_t *orrim_connection_owner(orrim_connection_t *connection) {
    return connection->owner;
}

// An index outside the capacity gives null, so a caller can walk the records from 0 upwards and
// skip the nulls.
orrim_connection_t *orrim_connections_get(orrim_connections_t *connections, int index) {
    if (index < 0 || index >= connections->capacity ||
        !record_in_use(connections->records[index])) {
        return nullptr;
    }
    return &connections->records[index];
}

// Hashes with the same key as take_record, without which no entry would match. Connections still
// connecting are found too.
orrim_connection_t *orrim_connections_find(orrim_connections_t *connections, const uint8_t *address,
                                           int address_bytes) {
    // An empty object answers before the cost of the hash.
    if (address == nullptr || address_bytes < 1 ||
        address_bytes > ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES || connections->live_count == 0) {
        return nullptr;
    }
    const uint64_t hash =
        orrim::detail::address_hash(connections->keys.index, address, address_bytes);
    const orrim_connection_t *records = connections->records;
    // Different addresses can share a hash, so the candidate's bytes decide. The lengths are
    // compared first, so that a 4-byte address never matches the start of a 16-byte one.
    const int32_t found = orrim::detail::address_index_find(
        connections->index, hash, [records, address, address_bytes](int32_t record) {
            return records[record].address_bytes == address_bytes &&
                   std::memcmp(records[record].address, address,
                               static_cast<size_t>(address_bytes)) == 0;
        });
    return found < 0 ? nullptr : &connections->records[found];
}

// Includes connections that are still connecting.
int orrim_connections_count(orrim_connections_t *connections) { return connections->live_count; }

// The object's own array, not a copy: the values keep changing, and the pointer ends with the
// object.
const uint64_t *orrim_connections_counters(orrim_connections_t *connections) {
    return connections->counters;
}

// Returns constant strings that need no freeing, and never null, so the result can go straight
// into a log line.
const char *orrim_connections_reason_name(int reason) {
    switch (reason) {
        case ORRIM_CONNECTIONS_REASON_CLOSED:
            return "closed";
        case ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER:
            return "closed by peer";
        case ORRIM_CONNECTIONS_REASON_TIMED_OUT:
            return "timed out";
        case ORRIM_CONNECTIONS_REASON_DENIED:
            return "denied";
        case ORRIM_CONNECTIONS_REASON_FULL:
            return "full";
        case ORRIM_CONNECTIONS_REASON_VERSION_MISMATCH:
            return "version mismatch";
        case ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH:
            return "application mismatch";
        case ORRIM_CONNECTIONS_REASON_REPLACED:
            return "replaced";
        case ORRIM_CONNECTIONS_REASON_LINK_LOST:
            return "link lost";
        default:
            return "unknown reason";
    }
}
