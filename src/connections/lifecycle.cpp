// Creation and destruction of the object, the records' lives, the random
// source, and the depth rule that makes a destroy from a callback wait.

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>

#include <sodium.h>

#include "connections/connections.h"
#include "connections/wire.h"
#include "versioned/versioned_record.h"

namespace orrim::detail {

namespace {

constexpr int session_datagram_headroom = 64;  // beyond the endpoint's largest payload

// Fills the whole buffer or reports failure: 1 means that every byte arrived, 0 that the kernel
// refused. draw_random accepts exactly 1, so a replacement supplied through the configuration must
// answer in the same way.
int system_random(void *, uint8_t *buffer, int bytes) {
    for (int done = 0; done < bytes;) {
        // getrandom may hand back fewer bytes than asked, so each pass asks only for the rest. If
        // 40 bytes are wanted and 16 arrive, done becomes 16 and the next call asks for 24 at
        // offset 16.
        const ssize_t got = getrandom(buffer + done, static_cast<size_t>(bytes - done), 0);
        if (got < 0) {
            // A signal arrived before any byte was copied. done has not moved, so the same request
            // is simply repeated.
            if (errno == EINTR) {
                continue;
            }
            return 0;
        }
        done += static_cast<int>(got);
    }
    return 1;
}

// The largest datagram a connection's endpoint transmits, a fragment or a
// whole packet, with the session header before it.
int datagram_buffer_bytes(const orrim_config_t &endpoint_config) {
    // Either setting may be the larger. With a threshold of 1024 and a fragment size of 1200, 1200
    // sets the size.
    const int largest = endpoint_config.fragment_threshold > endpoint_config.fragment_size
                            ? endpoint_config.fragment_threshold
                            : endpoint_config.fragment_size;
    // transmit_payload checks each datagram against this size and drops what does not fit, so a
    // change to the session header or to the endpoint's own headers has to be reflected here.
    return ORRIM_CONNECTIONS_SESSION_HEADER_BYTES + largest + session_datagram_headroom;
}

// Also serves a creation that stopped halfway: create zeroes the object first, and object_free
// skips the blocks that are still null.
void free_blocks(orrim_connections_t *connections) {
    object_free(connections, connections->records);
    object_free(connections, connections->live);
    object_free(connections, connections->free_indexes);
    object_free(connections, connections->index.slots);
    object_free(connections, connections->sessions.slots);
    object_free(connections, connections->buffer);
    // The object goes last, because each object_free before it reads the free function and its
    // context from the object.
    orrim_free_function_t free_function = connections->free_function;
    free_function(connections->allocator_context, connections);
}

// Tries every block and checks them together afterwards. On failure it releases nothing itself:
// the caller passes the object to free_blocks, which frees whatever was obtained.
bool allocate_blocks(orrim_connections_t *connections) {
    // Widened before the multiplications below, so that a large capacity times a record size is
    // computed in 64 bits and not in int.
    const auto count = static_cast<uint64_t>(connections->capacity);
    const uint32_t slots = address_index_slots(connections->capacity);
    connections->records = static_cast<orrim_connection_t *>(
        object_allocate(connections, count * sizeof(orrim_connection_t)));
    connections->live = static_cast<int *>(object_allocate(connections, count * sizeof(int)));
    connections->free_indexes =
        static_cast<int *>(object_allocate(connections, count * sizeof(int)));
    connections->index.slots = static_cast<address_index::slot *>(
        object_allocate(connections, uint64_t{slots} * sizeof(address_index::slot)));
    connections->sessions.slots = static_cast<address_index::slot *>(
        object_allocate(connections, uint64_t{slots} * sizeof(address_index::slot)));
    connections->buffer = static_cast<uint8_t *>(
        object_allocate(connections, static_cast<uint64_t>(connections->buffer_bytes)));
    if (connections->records == nullptr || connections->live == nullptr ||
        connections->free_indexes == nullptr || connections->index.slots == nullptr ||
        connections->sessions.slots == nullptr || connections->buffer == nullptr) {
        return false;
    }
    // Slot count less one works as a mask only for a power of two: 16 slots give 15, binary 1111.
    // Both indexes have the same number of slots, so they share the value.
    connections->index.mask = slots - 1;
    connections->sessions.mask = slots - 1;
    address_index_clear(connections->index);
    address_index_clear(connections->sessions);
    for (int i = 0; i < connections->capacity; ++i) {
        orrim_connection_t &record = connections->records[i];
        // The allocator need not return zeroed memory. Owner and index are set once here and stay
        // with the record through all its later uses.
        std::memset(&record, 0, sizeof record);
        record.owner = connections;
        record.index = i;
        record.state = record_state::free;
        // Popped from the top, so index 0 goes first.
        connections->free_indexes[i] = connections->capacity - 1 - i;
    }
    // With a capacity of 3 the list reads 2, 1, 0. take_record looks at position free_count - 1,
    // here 2, and finds index 0.
    connections->free_count = connections->capacity;
    return true;
}

// The message settings are checked once here, by making and destroying one
// object, so that a bad setting fails the creation and not every handshake.
bool message_settings_usable(orrim_connections_t *connections) {
    orrim_config_t endpoint_config = connections->endpoint_config;
    // The copy gets a transmit function that does nothing, so the trial object cannot send through
    // whatever the caller put in the endpoint settings.
    endpoint_config.transmit_packet_function = [](void *, uint64_t, uint16_t, const uint8_t *,
                                                  int) {};
    orrim_messages_t *probe =
        orrim_messages_create(&endpoint_config, &connections->messages_config, connections->time);
    orrim_messages_destroy(probe);
    return probe != nullptr;
}

// The shared path of both public creators. A null endpoint or messages configuration means
// defaults, while a null connections configuration is refused. The settings are stored by value,
// so the caller's structures may go away afterwards, but whatever their pointers refer to must
// outlive the object. Each failure returns null with everything allocated so far released.
orrim_connections_t *create(const orrim_config_t *endpoint_config,
                            const orrim_messages_config_t *messages_config,
                            const orrim_connections_config_t *config, double time, bool is_server) {
    if (config == nullptr) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[orrim] connections: invalid configuration: null\n");
        return nullptr;
    }
    // Checked before any other field is used, since the caller's structure may be shorter than the
    // one compiled here.
    if (!connections_config_size_valid(config->struct_bytes)) {
        return nullptr;
    }
    // sodium_init answers 1 when the library is already running, so only a negative result is a
    // failure.
    if (sodium_init() < 0) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[orrim] connections: libsodium could not start\n");
        return nullptr;
    }
    const orrim_connections_config_t resolved = resolved_connections_config(*config);
    orrim_config_t endpoint;
    if (endpoint_config != nullptr) {
        endpoint = *endpoint_config;
    } else {
        orrim_default_config(&endpoint);
    }
    orrim_messages_config_t messages;
    if (messages_config != nullptr) {
        // The structure must reach at least to where statistics_interval_ms begins. One that ends
        // exactly there is accepted, because that field is overwritten below in either case.
        if (messages_config->struct_bytes <
            offsetof(orrim_messages_config_t, statistics_interval_ms)) {
            orrim_printf(ORRIM_LOG_LEVEL_ERROR,
                         "[orrim] connections: invalid messages configuration: struct_bytes\n");
            return nullptr;
        }
        orrim_messages_config_t defaults;
        orrim_messages_default_config(&defaults);
        messages = read_versioned_record(*messages_config, defaults);
    } else {
        orrim_messages_default_config(&messages);
    }
    // The connections' interval replaces the one in the messages settings. This comes before the
    // validation, so that the values checked are the ones used.
    messages.statistics_interval_ms = resolved.statistics_interval_ms;
    if (!connections_config_valid(resolved, is_server, messages)) {
        return nullptr;
    }
    orrim_allocate_function_t allocate_function = endpoint.allocate_function != nullptr
                                                      ? endpoint.allocate_function
                                                      : orrim_default_allocate_function;
    orrim_free_function_t free_function =
        endpoint.free_function != nullptr ? endpoint.free_function : orrim_default_free_function;
    auto *connections = static_cast<orrim_connections_t *>(
        allocate_function(endpoint.allocator_context, sizeof(orrim_connections_t)));
    if (connections == nullptr) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[orrim] connections: could not allocate the object\n");
        return nullptr;
    }
    // Zero is the starting state the rest relies on: null block pointers for free_blocks, depth 0,
    // no live connections, no destroy pending and all counters at 0.
    std::memset(connections, 0, sizeof *connections);
    connections->config = resolved;
    // Filled in once, so draw_random can call the function without a null check. The context is
    // cleared with it because system_random takes none.
    if (connections->config.random_function == nullptr) {
        connections->config.random_function = system_random;
        connections->config.random_context = nullptr;
    }
    connections->endpoint_config = endpoint;
    connections->messages_config = messages;
    connections->is_server = is_server;
    connections->time = time;
    connections->allocator_context = endpoint.allocator_context;
    connections->allocate_function = allocate_function;
    connections->free_function = free_function;
    // A client has exactly one record. session_connection relies on this when it looks only at
    // record 0.
    connections->capacity = is_server ? resolved.max_clients : 1;
    connections->buffer_bytes = datagram_buffer_bytes(endpoint);
    if (!allocate_blocks(connections)) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[orrim] connections: could not allocate the tables\n");
        free_blocks(connections);
        return nullptr;
    }
    // Both checks read settings stored above, so they cannot move earlier. The draw fills the
    // whole key structure at once, before any address can be hashed with it. No connection is live
    // yet, so free_blocks is enough on failure.
    if (!message_settings_usable(connections) ||
        !draw_random(connections, reinterpret_cast<uint8_t *>(&connections->keys),
                     static_cast<int>(sizeof connections->keys))) {
        free_blocks(connections);
        return nullptr;
    }
    return connections;
}

// Several at once, so that one loss does not hide the end.
void send_disconnects(orrim_connection_t *connection) {
    // A connection that is still connecting has session 0 and nothing the peer could match, so it
    // ends without a datagram.
    if (connection->state != record_state::connected) {
        return;
    }
    for (int copy = 0; copy < connection->owner->config.disconnect_copies; ++copy) {
        send_session_datagram(connection, wire::disconnect);
    }
}

// Expects destroy_pending to be set and the depth to be 0. No disconnected event is raised for the
// connections that end here. The raised depth matters because each transmit enters and leaves: 1
// to 2 and back to 1. Starting from 0, the leave would reach 0 and start a second destroy inside
// this one.
void destroy_now(orrim_connections_t *connections) {
    // The disconnects' transmit calls must not see an outermost call end.
    ++connections->depth;
    // The live list cannot change under this loop: with destroy_pending set, a close or a connect
    // from the transmit function returns at once.
    for (int i = connections->live_count - 1; i >= 0; --i) {
        orrim_connection_t *connection = &connections->records[connections->live[i]];
        send_disconnects(connection);
        orrim_messages_destroy(connection->messages);
    }
    // The keys lie inside the object, so they are wiped before its memory returns to the
    // allocator. sodium_memzero is used because a plain memset just before a free may be optimized
    // away.
    sodium_memzero(&connections->keys, sizeof connections->keys);
    free_blocks(connections);
}

}  // namespace

// The result may be null, and its contents are whatever the allocator left there.
void *object_allocate(orrim_connections_t *connections, uint64_t bytes) {
    return connections->allocate_function(connections->allocator_context, bytes);
}

// Skipping null lets free_blocks run over a half-built object without passing null to a caller's
// free function.
void object_free(orrim_connections_t *connections, void *block) {
    if (block != nullptr) {
        connections->free_function(connections->allocator_context, block);
    }
}

// On false the buffer may be partly written, so callers must drop it and give up the operation.
bool draw_random(orrim_connections_t *connections, uint8_t *buffer, int bytes) {
    if (connections->config.random_function(connections->config.random_context, buffer, bytes) ==
        1) {
        return true;
    }
    orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[%s] connections: the random source failed\n",
                 connections->endpoint_config.name);
    return false;
}

// Each enter needs one object_leave on every path out. While the depth is above 0,
// orrim_connections_destroy only sets its flag.
void object_enter(orrim_connections_t *connections) { ++connections->depth; }

// The object may be gone when this returns, so a caller reads what it still needs beforehand. If a
// destroy is asked for at depth 2, the first leave goes to 1 and does nothing, and the second
// reaches 0 and carries it out.
void object_leave(orrim_connections_t *connections) {
    if (--connections->depth == 0 && connections->destroy_pending) {
        destroy_now(connections);
    }
}

// Has to be asked before the caller enters the object itself, or its own depth would count as a
// callback. A pending destroy refuses silently, a call from a callback with a log line.
bool tick_call_refused(orrim_connections_t *connections, const char *call) {
    if (connections->destroy_pending) {
        return true;
    }
    if (connections->depth > 0) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR,
                     "[%s] connections: %s called from inside a callback, refused\n",
                     connections->endpoint_config.name, call);
        return true;
    }
    return false;
}

// Returns null when no record is free or when the message object cannot be made; only the second
// case is counted as out of memory. The address must already have been checked to fit the record.
// The state is left for the caller to set, as orrim_connections_connect does with requesting.
orrim_connection_t *take_record(orrim_connections_t *connections, const uint8_t *address,
                                int address_bytes, uint64_t nonce) {
    if (connections->free_count == 0) {
        return nullptr;
    }
    // Only read here, and taken off the list further down, so a failure in between leaves the free
    // list as it was.
    const int index = connections->free_indexes[connections->free_count - 1];
    orrim_connection_t *record = &connections->records[index];
    record->messages = nullptr;
    record->context = nullptr;
    record->session = 0;
    record->nonce = nonce;
    record->received = connections->time;
    record->sent = connections->time;
    record->started = connections->time;
    record->retried = connections->time;
    record->address_bytes = address_bytes;
    std::memcpy(record->address, address, static_cast<size_t>(address_bytes));
    record->address_hash = address_hash(connections->keys.index, address, address_bytes);
    // Comes before the record enters the live list and the address index, so that a failure has
    // nothing to undo there.
    if (!give_record_messages(connections, record)) {
        ++connections->counters[ORRIM_CONNECTIONS_COUNTER_OUT_OF_MEMORY];
        return nullptr;
    }
    --connections->free_count;
    record->live_position = connections->live_count;
    connections->live[connections->live_count++] = index;
    address_index_insert(connections->index, record->address_hash, index);
    return record;
}

// An ended record keeps its old live_position, so the position alone proves nothing. It must lie
// inside the list, and the entry there must name this record. Both parts are needed: a record that
// was last fails the first, one whose place was filled by another fails the second.
bool record_live(const orrim_connection_t *connection) {
    const orrim_connections_t *connections = connection->owner;
    return connection->live_position < connections->live_count &&
           connections->live[connection->live_position] == connection->index;
}

void end_connection(orrim_connection_t *connection, int reason, bool disconnect_peer) {
    orrim_connections_t *connections = connection->owner;
    // Holds the object until the last line, so a destroy from the transmit function or from the
    // event cannot free the record in use here.
    object_enter(connections);
    // Sent while the state is still connected, which send_disconnects requires.
    if (disconnect_peer) {
        send_disconnects(connection);
    }
    // Out of the indexes and the live list before the event, so that the
    // event may connect again (into a client's one record) and a close from
    // it finds nothing left to end. The record keeps its fields, and its
    // message object, for the event's queries.
    address_index_remove(connections->index, connection->address_hash, connection->index);
    // Mirrors connection_became_connected: only a server's connected records were put into the
    // session index.
    if (connections->is_server && connection->state == record_state::connected) {
        address_index_remove(connections->sessions, connection->session, connection->index);
    }
    ++connection->generation;
    // The last entry fills the gap, so removal needs no shifting. With a live list of 4, 7, 2,
    // ending record 4 moves 2 to position 0 and leaves 2, 7. If the record is itself the last, it
    // is written over itself and falls outside the shortened list.
    const int moved = connections->live[--connections->live_count];
    connections->live[connection->live_position] = moved;
    connections->records[moved].live_position = connection->live_position;
    connections->free_indexes[connections->free_count++] = connection->index;
    ++connections->counters[ORRIM_CONNECTIONS_COUNTER_DISCONNECTED];
    if (reason == ORRIM_CONNECTIONS_REASON_TIMED_OUT) {
        ++connections->counters[ORRIM_CONNECTIONS_COUNTER_TIMED_OUT];
    }
    // Kept aside because a connect from the event takes the same record and stores a new message
    // object in it. The old one must be destroyed, not the new.
    orrim_messages_t *messages = connection->messages;
    if (!connections->destroy_pending && connections->config.disconnected_function != nullptr) {
        connections->config.disconnected_function(connections->config.context, connection, reason);
    }
    orrim_messages_destroy(messages);
    // When the record is live again, its message object and state belong to the new connection and
    // must stay.
    if (!record_live(connection)) {  // else the event connected again
        connection->messages = nullptr;
        connection->state = record_state::free;
    }
    object_leave(connections);
}

// Session and state are set before the event, so its queries already see a connected record. The
// depth is not raised here: a destroy from the event waits only if the caller has entered the
// object.
void connection_became_connected(orrim_connection_t *connection, uint64_t session) {
    orrim_connections_t *connections = connection->owner;
    connection->session = session;
    connection->state = record_state::connected;
    connection->received = connections->time;
    if (connections->is_server) {
        // Lets session_connection find the record by session; end_connection takes the entry out
        // again.
        address_index_insert(connections->sessions, session, connection->index);
    }
    ++connections->counters[ORRIM_CONNECTIONS_COUNTER_CONNECTED];
    if (!connections->destroy_pending && connections->config.connected_function != nullptr) {
        connections->config.connected_function(connections->config.context, connection);
    }
}

}  // namespace orrim::detail

orrim_connections_t *orrim_connections_create_server(const orrim_config_t *endpoint_config,
                                                     const orrim_messages_config_t *messages_config,
                                                     const orrim_connections_config_t *config,
                                                     double time) {
    return orrim::detail::create(endpoint_config, messages_config, config, time, true);
}

// Differs from the server only in the flag: one record whatever max_clients says, and a session
// index that stays empty.
orrim_connections_t *orrim_connections_create_client(const orrim_config_t *endpoint_config,
                                                     const orrim_messages_config_t *messages_config,
                                                     const orrim_connections_config_t *config,
                                                     double time) {
    return orrim::detail::create(endpoint_config, messages_config, config, time, false);
}

// Null and a repeated call while a destroy is waiting do nothing. From inside a callback the
// object stays readable until the outermost object_leave frees it.
void orrim_connections_destroy(orrim_connections_t *connections) {
    if (connections == nullptr || connections->destroy_pending) {
        return;
    }
    // Set before destroy_now, so that calls made by the transmit function during the disconnects
    // are turned away.
    connections->destroy_pending = true;
    if (connections->depth == 0) {
        orrim::detail::destroy_now(connections);
    }
}
