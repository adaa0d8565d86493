// The clients' half of a --clients run, in the second process: a client
// object and a socket per client, each connected at the first tick.

#include "clients/connections_load.h"

#include "clients/server_socket.h"
#include "options/options.h"
#include "pair/driver.h"
#include "two_process/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace soak {
namespace {

// The longest UDP datagram.
constexpr size_t kDatagramBytes = 65536;

}  // namespace

// One client of the run: its socket, its connections object, its end of the pair and the two
// directions of its link. The library holds this struct's address as callback context, and ends_
// points at its pair, so a client must never move in memory; clients_ therefore holds it through a
// unique_ptr.
struct ClientsLoad::Client {
    ClientsLoad *owner = nullptr;
    int fd = -1;
    orrim_connections_t *object = nullptr;
    PairEnd pair;
    std::unique_ptr<LinkDirection> outbound;  // to the server, before the socket
    std::unique_ptr<LinkDirection> inbound;   // from the server, after the socket
    int64_t connect_ns = 0;

    // The body runs before the members are destroyed, so the side whose settings and allocator the
    // object was made with still exists while the object is destroyed.
    ~Client() {
        orrim_connections_destroy(object);
        if (fd >= 0) {
            close(fd);
        }
    }
};

// The clients tick half a tick after the server, as real clients would
// fall somewhere between its ticks: each side's datagrams wait half a tick
// for the other's next one, not a whole tick.
ClientsLoad::ClientsLoad(const Options &options, const sockaddr_in &server)
    : LoadProcess(options, "server", nullptr), server_(server), buffer_(kDatagramBytes) {
    // Set in the body because the base constructor computes tick_ns_ first. At 60 Hz a tick is
    // 16666667 ns, so run() wakes this process 8333333 ns into each shared tick.
    phase_ns_ = tick_ns_ / 2;
}

// Defined here because Client is complete only in this file, and the unique_ptrs in clients_ need
// the complete type to delete it.
ClientsLoad::~ClientsLoad() = default;

// Stops at the first failure. The client being built is freed by its own unique_ptr, and those
// already finished stay in clients_ until the load is destroyed.
bool ClientsLoad::create(std::string &error) {
    const LinkSettings settings = link_settings_from(options_);
    for (int index = 0; index < options_.clients; ++index) {
        auto client = std::make_unique<Client>();
        client->owner = this;
        sockaddr_in bound{};
        client->fd = open_loopback_socket(bound, error);
        if (client->fd < 0) {
            return false;
        }
        // Connecting a UDP socket sends nothing; it fixes the peer, which is what lets run_tick
        // call send without an address.
        if (connect(client->fd, reinterpret_cast<const sockaddr *>(&server_), sizeof server_) !=
            0) {
            error = std::string("connect to the server's socket: ") + std::strerror(errno);
            return false;
        }
        // Two random streams for each client, one for each direction: client 0 takes 0 and 1,
        // client 3 takes 6 and 7. No two links share a stream, and the same seed gives the same
        // streams again.
        const auto stream = static_cast<uint64_t>(2 * index);
        client->outbound =
            std::make_unique<LinkDirection>(settings, orrim_test::Random(options_.seed, stream));
        client->inbound = std::make_unique<LinkDirection>(
            settings, orrim_test::Random(options_.seed, stream + 1));
        client->pair.end.port = ntohs(bound.sin_port);
        client->pair.side =
            std::make_unique<ConnectionSide>(0, options_, client->pair.end.port, nullptr);
        const orrim_config_t endpoint = client->pair.side->endpoint_config();
        const orrim_messages_config_t messages = client->pair.side->message_settings();
        orrim_connections_config_t config = connection_settings();
        // The callbacks cast this pointer back to Client. It stays valid when the unique_ptr moves
        // into clients_, since only the ownership moves.
        config.context = client.get();
        config.transmit_function = &ClientsLoad::on_transmit;
        config.connected_function = &ClientsLoad::on_connected;
        config.disconnected_function = &ClientsLoad::on_disconnected;
        config.receive_function = &ClientsLoad::on_receive;
        config.acked_function = &ClientsLoad::on_acked;
        client->object = orrim_connections_create_client(&endpoint, &messages, &config, 0.0);
        if (client->object == nullptr) {
            error = "could not create a client's connections object";
            return false;
        }
        // Has to come before the move below, which leaves `client` null.
        ends_.push_back(&client->pair);
        clients_.push_back(std::move(client));
    }
    return true;
}

// Every client asks at the first tick; its traffic starts at once, queued
// until the server accepts it.
void ClientsLoad::connect_all(int64_t now_ns) {
    const auto *server = reinterpret_cast<const uint8_t *>(&server_);
    for (auto &client : clients_) {
        // Stored before the connect call, because on_connected subtracts it to get the handshake
        // time.
        client->connect_ns = now_ns;
        orrim_connection_t *connection = orrim_connections_connect(
            client->object, server, static_cast<int>(sizeof server_), ns_to_seconds(now_ns));
        if (connection == nullptr) {
            // The connection stays null, so send_traffic and ends_settled both pass over this
            // client and it cannot hold up the end of the run.
            client->pair.sending = false;
            continue;
        }
        client->pair.side->adopt(connection, now_ns);
        client->pair.connection = connection;
    }
}

// The socket is connected to the server's, so the kernel hands it only the
// server's datagrams: their source address is the server's, byte for byte
// the one the client connected to.
void ClientsLoad::receive(Client &client, int64_t now_ns) {
    ssize_t got = 0;
    // A result of 0 is an empty datagram, not the end of the input, so only a negative result ends
    // the loop.
    while ((got = recv(client.fd, buffer_.data(), buffer_.size(), 0)) >= 0) {
        // Noted before the datagram enters the link, so the link's impairment has no influence on
        // whether the server counts as silent.
        heard(now_ns);
        client.inbound->offer(buffer_.data(), static_cast<int>(got), now_ns);
    }
    const auto *server = reinterpret_cast<const uint8_t *>(&server_);
    // Runs even when the socket had nothing, since datagrams offered on earlier ticks may fall due
    // now.
    client.inbound->deliver_due(now_ns, [&](const std::vector<uint8_t> &datagram) {
        orrim_connections_receive(client.object, server, static_cast<int>(sizeof server_),
                                  datagram.data(), static_cast<int>(datagram.size()),
                                  ns_to_seconds(now_ns));
    });
}

// Each step covers all clients before the next begins. Traffic is queued before the flush, and the
// flush comes before the outbound link is emptied, so a message can be queued, framed and sent
// within one tick if the link does not delay it.
void ClientsLoad::run_tick(int64_t tick, int64_t now_ns) {
    const double time = ns_to_seconds(now_ns);
    if (tick == 0) {
        connect_all(now_ns);
    }
    for (auto &client : clients_) {
        orrim_connections_update(client->object, time);
    }
    for (auto &client : clients_) {
        receive(*client, now_ns);
    }
    for (auto &client : clients_) {
        send_traffic(client->pair, tick, now_ns);
    }
    for (auto &client : clients_) {
        orrim_connections_flush(client->object, time);
        const int fd = client->fd;
        client->outbound->deliver_due(now_ns, [fd](const std::vector<uint8_t> &datagram) {
            ::send(fd, datagram.data(), datagram.size(), 0);
        });
    }
}

bool ClientsLoad::links_idle() const {
    return std::all_of(clients_.begin(), clients_.end(), [](const auto &client) {
        return client->outbound->in_flight() == 0 && client->inbound->in_flight() == 0;
    });
}

// ends_settled has to run first on every call, because it also records when the sending stopped;
// the links are looked at only once it agrees.
bool ClientsLoad::settled(int64_t now_ns) { return ends_settled(ends_, now_ns) && links_idle(); }

// Every client leaves; the closing is over once its disconnects have
// crossed the link.
bool ClientsLoad::closed() {
    // The first call answers false even if the links are empty at that moment. on_transmit only
    // puts a disconnect on the outbound link, and only a later run_tick carries it from there to
    // the socket.
    if (!closing_) {
        closing_ = true;
        for (auto &client : clients_) {
            orrim_connection_close(client->pair.connection);
        }
        return false;
    }
    return links_idle();
}

void ClientsLoad::finish() {
    for (auto &client : clients_) {
        orrim_connection_close(client->pair.connection);
        // The counters are read through a pointer obtained from the object, so they are copied out
        // before it is destroyed.
        const uint64_t *counters = orrim_connections_counters(client->object);
        std::copy(counters, counters + ORRIM_CONNECTIONS_COUNTER_COUNT,
                  client->pair.end.counters.begin());
        orrim_connections_destroy(client->object);
        // Keeps ~Client from destroying the object a second time. The allocator is checked only
        // after the destruction, when a block still held is one the object left behind.
        client->object = nullptr;
        client->pair.side->check_allocator();
    }
}

SideRecord ClientsLoad::side_record(int client) const {
    const Client &c = *clients_[static_cast<size_t>(client)];
    SideRecord r = c.pair.record();
    // Only the outbound direction is tallied here: the datagrams this client offered on their way
    // to the server.
    r.link = c.outbound->tally();
    return r;
}

const ConnectionEnd &ClientsLoad::connection_end(int client) const {
    return clients_[static_cast<size_t>(client)]->pair.end;
}

// The address is ignored because the socket has just one peer. Nothing is sent here; run_tick
// sends the datagram once the link releases it.
void ClientsLoad::on_transmit(void *context, const uint8_t *, int, const uint8_t *data, int bytes) {
    auto *client = static_cast<Client *>(context);
    client->outbound->offer(data, bytes, client->owner->now_ns_);
}

void ClientsLoad::on_connected(void *context, orrim_connection_t *) {
    auto *client = static_cast<Client *>(context);
    // Both times are read at the start of a tick, so the result is no finer than the tick:
    // connected on tick 3 at 60 Hz reads as about 50 ms.
    client->pair.end.handshake_ns = client->owner->now_ns_ - client->connect_ns;
}

void ClientsLoad::on_disconnected(void *context, orrim_connection_t *, int reason) {
    auto *client = static_cast<Client *>(context);
    client->owner->connection_ended(client->pair, reason);
}

void ClientsLoad::on_receive(void *context, orrim_connection_t *, int channel, uint64_t id,
                             const uint8_t *data, int bytes) {
    auto *client = static_cast<Client *>(context);
    client->pair.side->take_message(channel, id, data, bytes, client->owner->now_ns_);
}

void ClientsLoad::on_acked(void *context, orrim_connection_t *, int channel, uint64_t id) {
    static_cast<Client *>(context)->pair.side->take_notification(channel, id);
}

}  // namespace soak
