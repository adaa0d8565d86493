// The tick's three calls over every connection: update (time, timeouts),
// receive (one datagram, to the handshake or a session) and flush (the
// message objects' payloads, keepalives, the client's handshake resends).

#include "connections/connections.h"
#include "connections/wire.h"

namespace orrim::detail {

namespace {

// The limit is inclusive: at 0 ms the wait is already over when now equals since. A since later
// than now gives a negative difference and so false for any limit from 0 up.
bool elapsed(double since, double now, float ms) { return now - since >= ms * seconds_per_ms; }

bool attempting(const orrim_connection_t &connection) {
    return connection.state == record_state::requesting ||
           connection.state == record_state::answering;
}

// Takes one of two ways by state: a handshake is judged only by its age, a session by its message
// object and by the time it last received something.
void update_connection(orrim_connection_t *connection, double time) {
    const orrim_connections_config_t &config = connection->owner->config;
    if (attempting(*connection)) {
        // Measured from started, while flush paces its resends by retried, so resending does not
        // prolong the attempt.
        if (elapsed(connection->started, time, config.connect_timeout_ms)) {
            end_connection(connection, ORRIM_CONNECTIONS_REASON_TIMED_OUT, false);
        }
        return;
    }
    // Updated before the link is asked about, so that a loss found at this time ends the
    // connection in the same tick.
    orrim_messages_update(connection->messages, time);
    if (orrim_messages_link_lost(connection->messages) != 0) {
        // A lost link takes precedence over silence; the else keeps a connection that meets both
        // tests from being ended twice.
        end_connection(connection, ORRIM_CONNECTIONS_REASON_LINK_LOST, true);
    } else if (elapsed(connection->received, time, config.timeout_ms)) {
        end_connection(connection, ORRIM_CONNECTIONS_REASON_TIMED_OUT, false);
    }
}

// Only the client's steps are resent here; an established session sends its message object's
// payloads first and a keepalive only if still due.
void flush_connection(orrim_connection_t *connection, double time) {
    const orrim_connections_config_t &config = connection->owner->config;
    if (attempting(*connection)) {
        if (elapsed(connection->retried, time, config.connect_retry_ms)) {
            send_client_step(connection);
        }
        return;
    }
    const uint32_t generation = connection->generation;
    orrim_messages_flush(connection->messages, time);
    // The sent time is read after the flush, so a time moved on by a payload puts the keepalive
    // off. A changed generation means that the record no longer stands for the connection flushed
    // above, and nothing more is sent for it.
    if (connection->generation == generation &&
        elapsed(connection->sent, time, config.keepalive_ms)) {
        send_session_datagram(connection, wire::keepalive);
    }
}

// Each record in use, from the end of the list: one that ends swaps the
// list's last into its place, which the loop has already passed. A
// destroy asked for from a callback stops the loop: the rest is freed.
template <typename Step>
void for_each_record(orrim_connections_t *connections, Step step) {
    for (int i = connections->live_count - 1; i >= 0 && !connections->destroy_pending; --i) {
        // One step may end several records, leaving the list shorter than i. With five live, if
        // the step at i = 4 ends three, live_count is 2: i = 3 and 2 are skipped and the loop goes
        // on at 1.
        if (i < connections->live_count) {
            step(&connections->records[connections->live[i]]);
        }
    }
}

// The upper bound matters beyond the lookup: the MAC input in wire.h has room for this many
// address bytes and no more.
bool address_usable(const uint8_t *address, int address_bytes) {
    return address != nullptr && address_bytes >= 1 &&
           address_bytes <= ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES;
}

// Needs at least one byte at data, which the receive call checks first. Returns whether a handler
// took the datagram.
bool dispatch(orrim_connections_t *connections, const uint8_t *address, int address_bytes,
              const uint8_t *data, int bytes) {
    const uint8_t first = data[0];
    // Tested before the switch, so a flagged byte is never read as a plain kind: 0x16 has kind 6
    // but leaves 0x10 here and is dropped as malformed.
    if ((first & ~wire::kind_mask) != 0) {
        ++connections->counters[ORRIM_CONNECTIONS_COUNTER_MALFORMED];
        return false;
    }
    // A client keeps its one connection in record 0; on a server the pointer stays null, which
    // makes from_server false.
    orrim_connection_t *client = connections->is_server ? nullptr : &connections->records[0];
    // The address lookup runs only for kinds 2 to 5 on a client. The range also spans answer (3),
    // whose case does not use the result.
    const bool from_server = client != nullptr && first >= wire::challenge &&
                             first <= wire::denial &&
                             orrim_connections_find(connections, address, address_bytes) == client;
    switch (first) {
        case wire::request:
            if (connections->is_server) {
                return server_take_request(connections, address, address_bytes, data, bytes);
            }
            break;
        case wire::answer:
            if (connections->is_server) {
                return server_take_answer(connections, address, address_bytes, data, bytes);
            }
            break;
        case wire::challenge:
            if (from_server) {
                return client_take_challenge(client, data, bytes);
            }
            break;
        case wire::accept:
            if (from_server) {
                return client_take_accept(client, data, bytes);
            }
            break;
        case wire::denial:
            if (from_server) {
                return client_take_denial(client, data, bytes);
            }
            break;
        case wire::payload:
        case wire::keepalive:
        case wire::disconnect:
            return take_session_datagram(connections, address, address_bytes, data, bytes);
        // Reached by kind 0 and by 9 to 15, the low-nibble values that have no name.
        default:
            ++connections->counters[ORRIM_CONNECTIONS_COUNTER_MALFORMED];
            return false;
    }
    // A known kind in the wrong place, such as a request at a client, an accept at a server, or a
    // challenge from an address other than the server's.
    ++connections->counters[ORRIM_CONNECTIONS_COUNTER_UNEXPECTED];
    return false;
}

}  // namespace

}  // namespace orrim::detail

using orrim::detail::object_enter;
using orrim::detail::object_leave;

int orrim_connections_receive(orrim_connections_t *connections, const uint8_t *address,
                              int address_bytes, const uint8_t *data, int bytes, double time) {
    if (orrim::detail::tick_call_refused(connections, "orrim_connections_receive")) {
        return 0;
    }
    object_enter(connections);
    // Set before dispatching, because the handlers are not passed the time.
    connections->time = time;
    // Counted before any check, so malformed and unexpected datagrams are part of this total too.
    ++connections->counters[ORRIM_CONNECTIONS_COUNTER_DATAGRAMS_RECEIVED];
    bool taken = false;
    if (!orrim::detail::address_usable(address, address_bytes) || data == nullptr || bytes < 1) {
        ++connections->counters[ORRIM_CONNECTIONS_COUNTER_MALFORMED];
    } else {
        taken = orrim::detail::dispatch(connections, address, address_bytes, data, bytes);
    }
    // The result is already in a local, so nothing reads the object after leaving it.
    object_leave(connections);
    return taken ? 1 : 0;
}

void orrim_connections_update(orrim_connections_t *connections, double time) {
    if (orrim::detail::tick_call_refused(connections, "orrim_connections_update")) {
        return;
    }
    object_enter(connections);
    connections->time = time;
    // Records that end during the pass are allowed for by the loop, so the step may end its own.
    orrim::detail::for_each_record(connections, [time](orrim_connection_t *connection) {
        orrim::detail::update_connection(connection, time);
    });
    object_leave(connections);
}

void orrim_connections_flush(orrim_connections_t *connections, double time) {
    if (orrim::detail::tick_call_refused(connections, "orrim_connections_flush")) {
        return;
    }
    object_enter(connections);
    connections->time = time;
    orrim::detail::for_each_record(connections, [time](orrim_connection_t *connection) {
        orrim::detail::flush_connection(connection, time);
    });
    object_leave(connections);
}
