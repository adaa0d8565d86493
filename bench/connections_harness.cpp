/*
 * Builds the two fixtures of the connection benchmarks in one process, with in-memory queues where
 * the network would be. The first is a server whose connections were made in turn by a single
 * client object, with handshake, keepalive and session datagrams recorded for replay. The second
 * keeps a client object per connection and runs both ends tick by tick. Transmit callbacks append
 * datagrams to a queue under a peer number, and the receiving side drains it later, turning the
 * number back into an address or a client index.
 */
#include "connections_harness.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace orrim_bench {

// The number goes into bytes 4 to 7, lowest byte first; peer 10000 (0x2710) has 0x10 in byte 4 and
// 0x27 in byte 5.
peer_address peer_address_of(uint32_t number) {
    peer_address address{};
    address[0] = 2;  // AF_INET, as a struct sockaddr_in starts
    for (int i = 0; i < 4; ++i) {
        address[static_cast<size_t>(4 + i)] = static_cast<uint8_t>(number >> (8 * i));
    }
    return address;
}

// Must keep the byte order of peer_address_of, since clients_tick uses the result to pick a
// client.
uint32_t peer_number_of(const uint8_t *address) {
    uint32_t number = 0;
    for (int i = 0; i < 4; ++i) {
        number |= uint32_t{address[4 + i]} << (8 * i);
    }
    return number;
}

// Uses the low byte of one draw per output byte, so the order of calls on a shared generator
// decides what each caller gets.
int seeded_random(void *random_context, uint8_t *buffer, int bytes) {
    auto *random = static_cast<orrim_test::Random *>(random_context);
    for (int i = 0; i < bytes; ++i) {
        buffer[i] = static_cast<uint8_t>(random->next());
    }
    return 1;
}

void datagram_queue::push(uint32_t peer, const uint8_t *data, int bytes) {
    // The entry keeps an offset, not a pointer, because the insert below can move the storage. The
    // size must be read before the insert: after datagrams of 20 and 30 bytes, the next starts at
    // 50. With a 32-bit offset, the queue has to be cleared before it reaches 4 GiB.
    entries_.push_back(entry{peer, static_cast<uint32_t>(bytes_.size()), bytes});
    bytes_.insert(bytes_.end(), data, data + bytes);
}

uint64_t message_object_bytes(const orrim_config_t &endpoint_config,
                              const orrim_messages_config_t &messages_config) {
    orrim_test::RecordingAllocator allocator;
    orrim_config_t config = endpoint_config;
    config.transmit_packet_function = discard_datagram;
    allocator.install(&config);
    orrim_messages_t *messages = orrim_messages_create(&config, &messages_config, 0.0);
    // Read while the object still exists, as destroying it gives its blocks back. The local
    // allocator is installed in a copy of the settings, which leaves the caller's own untouched.
    const uint64_t bytes = allocator.live_bytes();
    orrim_messages_destroy(messages);
    return bytes;
}

namespace {

// Setup goes wrong only when the library does: the figures would mean
// nothing, so the program stops.
void require(bool holds, const char *what) {
    if (!holds) {
        std::fprintf(stderr, "connections harness: %s\n", what);
        std::abort();
    }
}

void capture_datagram(void *context, const uint8_t *, int, const uint8_t *data, int bytes) {
    static_cast<datagram_queue *>(context)->push(server_number, data, bytes);
}

void idle_server_transmit(void *context, const uint8_t *address, int, const uint8_t *data,
                          int bytes) {
    auto *idle = static_cast<idle_server *>(context);
    ++idle->datagrams_out;
    idle->bytes_out += static_cast<uint64_t>(bytes);
    // The totals count at any time, but datagrams are kept only during setup, when the constructor
    // drains the queue. In a benchmark loop the queue would keep growing and add its cost to the
    // measured receive.
    if (idle->capturing) {
        idle->to_client.push(peer_number_of(address), data, bytes);
    }
}

std::vector<uint8_t> copy_of(const datagram_queue &queue, const datagram_queue::entry &datagram) {
    const uint8_t *data = queue.data(datagram);
    return std::vector<uint8_t>(data, data + datagram.bytes);
}

}  // namespace

// One client object makes every connection in turn: connect, the two round
// trips of the handshake, a flush late enough for a keepalive, and a close
// whose disconnects go nowhere, so the server keeps the connection.
idle_server::idle_server(int count, int room) : connections(count), max_clients(room) {
    allocator.keep_events(false);
    orrim_default_config(&endpoint_config);
    // Installed before the server is created, so that the server's blocks are counted from the
    // first one.
    allocator.install(&endpoint_config);
    orrim_connections_config_t config;
    orrim_connections_default_config(&config);
    // The settings the server gives its message objects, for
    // message_object_bytes to make one of.
    orrim_messages_default_config(&messages_config);
    messages_config.statistics_interval_ms = config.statistics_interval_ms;
    config.context = this;
    // Room for at least count connections: 10 000 with room 0 gives 10 000, 1 000 with room 1 024
    // gives 1 024. The member max_clients keeps room as passed, which is what idle_server_of
    // compares.
    config.max_clients = room > count ? room : count;
    config.transmit_function = idle_server_transmit;
    config.random_function = seeded_random;
    config.random_context = &random;
    server = orrim_connections_create_server(&endpoint_config, &messages_config, &config, now);
    require(server != nullptr, "the server could not be made");

    datagram_queue client_mail;
    orrim_connections_config_t client_config;
    orrim_connections_default_config(&client_config);
    client_config.context = &client_mail;
    client_config.transmit_function = capture_datagram;
    client_config.random_function = seeded_random;
    client_config.random_context = &random;
    orrim_connections_t *client =
        orrim_connections_create_client(nullptr, nullptr, &client_config, now);
    require(client != nullptr, "the client could not be made");

    const peer_address server_address = peer_address_of(server_number);
    // Peer numbers start at 1, so peers has a spare slot at the front, while keepalives is packed
    // with peer 1 at offset 0.
    peers.resize(static_cast<size_t>(count) + 1);
    keepalives.resize(static_cast<size_t>(count) * ORRIM_CONNECTIONS_SESSION_HEADER_BYTES);
    capturing = true;
    // The client's clock runs on by 1.3 s a peer while the server is handed the same now
    // throughout, so no time passes for its connections during setup. After 10 000 peers the
    // client is 13 000 s ahead.
    double client_time = now;
    for (uint32_t peer = 1; peer <= static_cast<uint32_t>(count); ++peer) {
        peers[peer] = peer_address_of(peer);
        orrim_connection_t *connection = orrim_connections_connect(client, server_address.data(),
                                                                   peer_address_bytes, client_time);
        require(connection != nullptr, "the client could not connect");
        // The request, then the answer to the challenge.
        for (int step = 0; step < 2; ++step) {
            for (const datagram_queue::entry &datagram : client_mail.entries()) {
                if (peer == 1) {
                    (step == 0 ? request : answer) = copy_of(client_mail, datagram);
                }
                require(
                    orrim_connections_receive(server, peers[peer].data(), peer_address_bytes,
                                              client_mail.data(datagram), datagram.bytes, now) == 1,
                    "the server refused a handshake step");
            }
            // Cleared before the replies are delivered, because the client's answer to the
            // challenge lands in this same queue during the receive below and a later clear would
            // lose it.
            client_mail.clear();
            for (const datagram_queue::entry &datagram : to_client.entries()) {
                orrim_connections_receive(client, server_address.data(), peer_address_bytes,
                                          to_client.data(datagram), datagram.bytes, client_time);
            }
            to_client.clear();
        }
        require(orrim_connection_state(connection) == ORRIM_CONNECTIONS_STATE_CONNECTED,
                "the handshake did not complete");
        client_time += 0.3;  // past keepalive_ms
        orrim_connections_flush(client, client_time);
        require(client_mail.entries().size() == 1 &&
                    client_mail.entries()[0].bytes == ORRIM_CONNECTIONS_SESSION_HEADER_BYTES,
                "the client's flush sent something else than a keepalive");
        // Recorded without being delivered to the server. Peer 3's copy starts two headers into
        // keepalives.
        const uint8_t *keepalive = client_mail.data(client_mail.entries()[0]);
        std::copy(keepalive, keepalive + ORRIM_CONNECTIONS_SESSION_HEADER_BYTES,
                  keepalives.begin() + (peer - 1) * ORRIM_CONNECTIONS_SESSION_HEADER_BYTES);
        // Emptied before the close, so that entry 0 is then a datagram of the disconnect and not
        // the keepalive.
        client_mail.clear();
        orrim_connection_close(connection);
        if (peer == 1) {
            ended_session = copy_of(client_mail, client_mail.entries()[0]);
        }
        client_mail.clear();
        client_time += 1.0;
    }
    capturing = false;
    orrim_connections_destroy(client);
    require(orrim_connections_count(server) == count, "the server lost a connection");
}

// Runs before the members are destroyed, so the allocator is still there to take the server's
// blocks back.
idle_server::~idle_server() { orrim_connections_destroy(server); }

namespace {

using client = ticking_server::client;

void server_transmit(void *context, const uint8_t *address, int, const uint8_t *data, int bytes) {
    auto *ticking = static_cast<ticking_server *>(context);
    ++ticking->server_datagrams_out;
    ticking->to_clients.push(peer_number_of(address), data, bytes);
}

void server_received(void *context, orrim_connection_t *, int, uint64_t, const uint8_t *, int) {
    ++static_cast<ticking_server *>(context)->server_delivered;
}

void server_lost(void *context, orrim_connection_t *, int) {
    ++static_cast<ticking_server *>(context)->disconnects;
}

// The context is the client's own record, whose peer number tells server_receive which source
// address to present.
void client_transmit(void *context, const uint8_t *, int, const uint8_t *data, int bytes) {
    const auto *self = static_cast<const client *>(context);
    self->owner->to_server.push(self->peer, data, bytes);
}

void client_received(void *context, orrim_connection_t *, int, uint64_t, const uint8_t *, int) {
    ++static_cast<const client *>(context)->owner->clients_delivered;
}

// Counts connect events and is not lowered when a connection ends, so unharmed also checks the
// disconnects and the server's count.
void client_connected(void *context, orrim_connection_t *) {
    ++static_cast<const client *>(context)->owner->clients_connected;
}

void client_lost(void *context, orrim_connection_t *, int) {
    ++static_cast<const client *>(context)->owner->disconnects;
}

// The ticks a handshake may take: request, challenge, answer, accept.
constexpr int handshake_ticks = 4;

}  // namespace

ticking_server::ticking_server(const tick_settings &chosen)
    : settings(chosen), message(static_cast<size_t>(chosen.message_bytes), 0x5A) {
    orrim_config_t endpoint_config;
    orrim_default_config(&endpoint_config);
    // The clients are created with null endpoint settings, so their allocations stay out of this
    // count.
    endpoint_config.allocator_context = &server_allocations;
    endpoint_config.allocate_function = counting_allocate;
    endpoint_config.free_function = counting_free;
    orrim_connections_config_t config;
    orrim_connections_default_config(&config);
    config.context = this;
    config.max_clients = settings.connections;
    config.statistics_interval_ms = settings.statistics_interval_ms;
    config.transmit_function = server_transmit;
    config.receive_function = server_received;
    config.disconnected_function = server_lost;
    config.random_function = seeded_random;  // the clients' too: a copy of config
    config.random_context = &random;
    server = orrim_connections_create_server(&endpoint_config, nullptr, &config, now);
    require(server != nullptr, "the server could not be made");

    // Sized once and then filled in place, so the reference to the server's address below stays
    // valid.
    peers.resize(static_cast<size_t>(settings.connections) + 1);
    peers[server_number] = peer_address_of(server_number);
    const peer_address &server_address = peers[server_number];
    for (uint32_t peer = 1; peer <= static_cast<uint32_t>(settings.connections); ++peer) {
        peers[peer] = peer_address_of(peer);
        // Held by pointer because the record's address becomes its client's callback context and
        // must survive the vector's growth.
        clients.push_back(std::make_unique<client>(client{this, peer, nullptr}));
        // The copy inherits callbacks that cast the context to ticking_server. Here the context is
        // a client record, so each callback using it has to be replaced; seeded_random can stay
        // because it has a context of its own.
        orrim_connections_config_t client_config = config;
        client_config.context = clients.back().get();
        client_config.transmit_function = client_transmit;
        client_config.receive_function = client_received;
        client_config.connected_function = client_connected;
        client_config.disconnected_function = client_lost;
        orrim_connections_t *object =
            orrim_connections_create_client(nullptr, nullptr, &client_config, now);
        require(object != nullptr, "a client could not be made");
        clients.back()->object = object;
        require(orrim_connections_connect(object, server_address.data(), peer_address_bytes, now) !=
                    nullptr,
                "a client could not connect");
    }
    // The requests already wait in to_server. The first tick sends the challenges, the second the
    // answers and acceptances, and the third delivers the acceptances, one tick inside the bound.
    for (int tick = 0; tick < handshake_ticks && clients_connected < settings.connections; ++tick) {
        run_ticks(1);
    }
    require(clients_connected == settings.connections, "a handshake did not complete");
    run_ticks(settings.warm_up_ticks);
    require(unharmed(), "the warm-up lost a connection or a message");
}

// The callbacks' contexts and the queues are members, so both ends are destroyed here while those
// still stand.
ticking_server::~ticking_server() {
    for (const std::unique_ptr<client> &each : clients) {
        orrim_connections_destroy(each->object);
    }
    orrim_connections_destroy(server);
}

// Takes what the server sent in the tick before; what it leaves in to_server is read by
// server_receive in the same tick.
void ticking_server::clients_tick() {
    for (const std::unique_ptr<client> &each : clients) {
        orrim_connections_update(each->object, now);
    }
    const peer_address &server_address = peers[server_number];
    // Clients transmit into to_server, so the queue walked here does not change under the loop.
    for (const datagram_queue::entry &datagram : to_clients.entries()) {
        orrim_connections_receive(clients[datagram.peer - 1]->object, server_address.data(),
                                  peer_address_bytes, to_clients.data(datagram), datagram.bytes,
                                  now);
    }
    to_clients.clear();
    for (const std::unique_ptr<client> &each : clients) {
        if (settings.clients_send) {
            // A refused send is not counted, so unharmed does not expect it to arrive.
            orrim_connection_t *connection = orrim_connections_get(each->object, 0);
            if (connection != nullptr &&
                orrim_connection_send(connection, 0, message.data(), settings.message_bytes,
                                      nullptr) == ORRIM_MESSAGES_OK) {
                ++clients_sent;
            }
        }
        // Runs even when clients_send is off, since the flush also sends keepalives.
        orrim_connections_flush(each->object, now);
    }
}

void ticking_server::server_receive() {
    for (const datagram_queue::entry &datagram : to_server.entries()) {
        orrim_connections_receive(server, peers[datagram.peer].data(), peer_address_bytes,
                                  to_server.data(datagram), datagram.bytes, now);
    }
    to_server.clear();
}

void ticking_server::server_send() {
    for (int index = 0; index < settings.connections; ++index) {
        orrim_connection_t *connection = orrim_connections_get(server, index);
        if (connection != nullptr &&
            orrim_connection_send(connection, 0, message.data(), settings.message_bytes, nullptr) ==
                ORRIM_MESSAGES_OK) {
            ++server_sent;
        }
    }
}

// The server_tick benchmark repeats this sequence by hand to time its phases, so a change of order
// belongs in both places.
void ticking_server::run_ticks(int ticks) {
    for (int tick = 0; tick < ticks; ++tick) {
        clients_tick();
        server_update();
        server_receive();
        server_send();
        server_flush();
        next_tick();
    }
}

bool ticking_server::unharmed() const {
    // The server's last message on each connection waits in to_clients until the next tick, so one
    // per connection may be outstanding: with 10 000 connections and 1 200 000 sent, 1 190 000
    // delivered is enough. The allowance is added to the delivered side because subtracting it
    // from a smaller unsigned total, such as clients_sent at 0, would wrap.
    const auto in_flight = static_cast<uint64_t>(settings.connections);
    return disconnects == 0 && orrim_connections_count(server) == settings.connections &&
           clients_connected == settings.connections &&
           server_delivered + in_flight >= clients_sent &&
           clients_delivered + in_flight >= server_sent;
}

}  // namespace orrim_bench
