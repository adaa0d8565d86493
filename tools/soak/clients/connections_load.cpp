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

// One tick in this many has its library calls timed.
constexpr int64_t kMeasureEvery = 16;

// Both sides' application_id: "orrimsk" and a version byte.
constexpr uint64_t kApplicationId = 0x6f7272696d736b01;

// The longest UDP datagram.
constexpr size_t kDatagramBytes = 65536;

// Both sides' connection settings: the library's defaults and the tool's
// application id; the callbacks and context are each side's.
orrim_connections_config_t connection_settings() {
    orrim_connections_config_t config;
    orrim_connections_default_config(&config);
    config.application_id = kApplicationId;
    return config;
}

}  // namespace

SideRecord PairEnd::record() const {
    SideRecord r;
    side->fill_record(r);
    r.final = final;
    r.messages = end.messages;  // as the connection ended
    return r;
}

// --- Both processes ----------------------------------------------------------

LoadProcess::LoadProcess(const Options &options, const char *peer_name, LibraryTime *library_time)
    : options_(options),
      library_time_(library_time),
      tick_ns_(std::max<int64_t>(1, std::llround(1e9 / options.tick_rate_hz))),
      peer_name_(peer_name) {}

bool LoadProcess::run(PeerChannel &channel, RealClock &clock, std::string &error) {
    channel_ = &channel;
    const auto silence_ns = static_cast<int64_t>(options_.peer_timeout_s * 1e9);
    bool told_done = false;
    int64_t peer_done_ns = -1;
    for (int64_t tick = 0;; ++tick) {
        clock.wait_until(tick * tick_ns_ + phase_ns_);
        const int64_t now = clock.now_ns();
        tick_ = tick;
        now_ns_ = now;
        ++ticks_;
        if (library_time_ != nullptr) {
            library_time_->measuring = tick % kMeasureEvery == 0;
            measured_ticks_ += library_time_->measuring ? 1 : 0;
        }
        run_tick(tick, now);
        if (library_time_ != nullptr) {
            library_time_->measuring = false;
        }
        if (!channel.poll(error)) {
            return false;
        }
        if (!channel.peer_done() && now - last_heard_ns_ > silence_ns) {
            error = silence_message(peer_name_, options_.peer_timeout_s);
            return false;
        }
        if (!told_done && settled(now)) {
            channel.send_done();
            told_done = true;
        }
        if (told_done && channel.peer_done()) {
            if (peer_done_ns < 0) {
                peer_done_ns = now;
            }
            if (now - peer_done_ns >= kPeerLingerNs && closed()) {
                break;
            }
        }
    }
    run_s_ = ns_to_seconds(clock.now_ns());
    return true;
}

bool LoadProcess::peer_done() const { return channel_ != nullptr && channel_->peer_done(); }

double LoadProcess::library_s(double clock_read_ns) const {
    if (measured_ticks_ == 0 || library_time_ == nullptr) {
        return 0;
    }
    const double measured_ns = static_cast<double>(library_time_->ns) -
                               clock_read_ns * static_cast<double>(library_time_->windows);
    return std::max(0.0, measured_ns) * 1e-9 * static_cast<double>(ticks_) /
           static_cast<double>(measured_ticks_);
}

void LoadProcess::send_traffic(PairEnd &end, int64_t tick, int64_t now_ns) {
    if (end.connection == nullptr || !end.sending) {
        return;
    }
    if (time_to_stop(options_, (tick - end.first_tick) * tick_ns_,
                     static_cast<uint64_t>(end.ticks_sent))) {
        end.sending = false;
        return;
    }
    end.side->send_next(now_ns);
    ++end.ticks_sent;
    traffic_end_ns_ = std::max(traffic_end_ns_, (tick + 1) * tick_ns_);
}

bool LoadProcess::ends_settled(const std::vector<PairEnd *> &ends, int64_t now_ns) {
    bool sending = false;
    bool holding = false;
    for (const PairEnd *end : ends) {
        if (end->connection == nullptr) {
            continue;
        }
        sending = sending || end->sending;
        holding = holding || (!end->sending && !end->side->settled());
    }
    if (sending) {
        quiet_since_ns_ = -1;
        return false;
    }
    if (quiet_since_ns_ < 0) {
        quiet_since_ns_ = now_ns;
    }
    return !holding || now_ns - quiet_since_ns_ >= kMessagesSettleNs;
}

void LoadProcess::connection_ended(PairEnd &end, int reason) {
    end.final = end.side->stats();
    end.side->check_counters();
    end.end.reason = reason;
    end.end.after_peer_done = peer_done() ? 1 : 0;
    end.end.messages = end.side->message_figures();
    end.end.log = end.side->message_log();
    end.side->release();
    end.connection = nullptr;
}

// --- The server's process ----------------------------------------------------

ServerLoad::ServerLoad(const Options &options, ServerSocket &socket, LibraryTime *library_time)
    : LoadProcess(options, "clients", library_time),
      socket_(socket),
      object_side_(1, options, 0, nullptr) {}

ServerLoad::~ServerLoad() { orrim_connections_destroy(object_); }

bool ServerLoad::create(std::string &error) {
    const orrim_config_t endpoint = object_side_.endpoint_config();
    const orrim_messages_config_t messages = object_side_.message_settings();
    orrim_connections_config_t config = connection_settings();
    config.context = this;
    config.max_clients = options_.clients;
    config.transmit_function = &ServerLoad::on_transmit;
    config.connected_function = &ServerLoad::on_connected;
    config.disconnected_function = &ServerLoad::on_disconnected;
    config.receive_function = &ServerLoad::on_receive;
    config.acked_function = &ServerLoad::on_acked;
    object_ = orrim_connections_create_server(&endpoint, &messages, &config, 0.0);
    if (object_ == nullptr) {
        error = "could not create the server's connections object";
        return false;
    }
    return true;
}

void ServerLoad::run_tick(int64_t tick, int64_t now_ns) {
    const double time = ns_to_seconds(now_ns);
    {
        const TimedCall timed(library_time_);
        orrim_connections_update(object_, time);
    }
    socket_.drain([&](const uint8_t *address, int address_bytes, const uint8_t *data, int bytes) {
        heard(now_ns);
        int taken = 0;
        {
            const TimedCall timed(library_time_);
            taken = orrim_connections_receive(object_, address, address_bytes, data, bytes, time);
        }
        refused_ += taken == 0 ? 1 : 0;
    });
    for (PairEnd *end : live_) {
        send_traffic(*end, tick, now_ns);
    }
    {
        const TimedCall timed(library_time_);
        orrim_connections_flush(object_, time);
    }
    socket_.flush();
}

// Done once every client has connected (or the clients are done, and no
// more will) and every connection's traffic is over.
bool ServerLoad::settled(int64_t now_ns) {
    const bool all_came = static_cast<int>(ends_.size()) >= options_.clients || peer_done();
    return all_came && ends_settled(live_, now_ns);
}

bool ServerLoad::closed() { return orrim_connections_count(object_) == 0; }

void ServerLoad::finish() {
    for (int index = 0; index < options_.clients; ++index) {
        orrim_connection_close(orrim_connections_get(object_, index));
    }
    const uint64_t *counters = orrim_connections_counters(object_);
    std::copy(counters, counters + ORRIM_CONNECTIONS_COUNTER_COUNT, counters_.begin());
    orrim_connections_destroy(object_);
    object_ = nullptr;
    object_side_.check_allocator();
}

void ServerLoad::on_transmit(void *context, const uint8_t *address, int address_bytes,
                             const uint8_t *data, int bytes) {
    auto *self = static_cast<ServerLoad *>(context);
    const CallbackTime own(self->library_time_);
    self->socket_.send_to(address, address_bytes, data, bytes);
}

// A client's handshake completed: the server's side of its pair begins,
// named by the client's port.
void ServerLoad::on_connected(void *context, orrim_connection_t *connection) {
    auto *self = static_cast<ServerLoad *>(context);
    const CallbackTime own(self->library_time_);
    int address_bytes = 0;
    const uint8_t *address = orrim_connection_address(connection, &address_bytes);
    auto end = std::make_unique<PairEnd>();
    end->end.port = address_port(address, address_bytes);
    end->side =
        std::make_unique<ConnectionSide>(1, self->options_, end->end.port, self->library_time_);
    end->side->adopt(connection, self->now_ns_);
    end->connection = connection;
    end->first_tick = self->tick_;
    orrim_connection_set_context(connection, end.get());
    self->live_.push_back(end.get());
    self->ends_.push_back(std::move(end));
}

void ServerLoad::on_disconnected(void *context, orrim_connection_t *connection, int reason) {
    auto *self = static_cast<ServerLoad *>(context);
    const CallbackTime own(self->library_time_);
    auto *end = static_cast<PairEnd *>(orrim_connection_context(connection));
    if (end != nullptr) {
        self->connection_ended(*end, reason);
    }
}

void ServerLoad::on_receive(void *context, orrim_connection_t *connection, int channel, uint64_t id,
                            const uint8_t *data, int bytes) {
    auto *self = static_cast<ServerLoad *>(context);
    const CallbackTime own(self->library_time_);
    auto *end = static_cast<PairEnd *>(orrim_connection_context(connection));
    end->side->take_message(channel, id, data, bytes, self->now_ns_);
}

void ServerLoad::on_acked(void *context, orrim_connection_t *connection, int channel, uint64_t id) {
    auto *self = static_cast<ServerLoad *>(context);
    const CallbackTime own(self->library_time_);
    auto *end = static_cast<PairEnd *>(orrim_connection_context(connection));
    end->side->take_notification(channel, id);
}

// --- The clients' process ----------------------------------------------------

struct ClientsLoad::Client {
    ClientsLoad *owner = nullptr;
    int fd = -1;
    orrim_connections_t *object = nullptr;
    PairEnd pair;
    std::unique_ptr<LinkDirection> outbound;  // to the server, before the socket
    std::unique_ptr<LinkDirection> inbound;   // from the server, after the socket
    int64_t connect_ns = 0;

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
    phase_ns_ = tick_ns_ / 2;
}

ClientsLoad::~ClientsLoad() = default;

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
        if (connect(client->fd, reinterpret_cast<const sockaddr *>(&server_), sizeof server_) !=
            0) {
            error = std::string("connect to the server's socket: ") + std::strerror(errno);
            return false;
        }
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
        client->connect_ns = now_ns;
        orrim_connection_t *connection = orrim_connections_connect(
            client->object, server, static_cast<int>(sizeof server_), ns_to_seconds(now_ns));
        if (connection == nullptr) {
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
    while ((got = recv(client.fd, buffer_.data(), buffer_.size(), 0)) >= 0) {
        heard(now_ns);
        client.inbound->offer(buffer_.data(), static_cast<int>(got), now_ns);
    }
    const auto *server = reinterpret_cast<const uint8_t *>(&server_);
    client.inbound->deliver_due(now_ns, [&](const std::vector<uint8_t> &datagram) {
        orrim_connections_receive(client.object, server, static_cast<int>(sizeof server_),
                                  datagram.data(), static_cast<int>(datagram.size()),
                                  ns_to_seconds(now_ns));
    });
}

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

bool ClientsLoad::settled(int64_t now_ns) { return ends_settled(ends_, now_ns) && links_idle(); }

// Every client leaves; the closing is over once its disconnects have
// crossed the link.
bool ClientsLoad::closed() {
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
        const uint64_t *counters = orrim_connections_counters(client->object);
        std::copy(counters, counters + ORRIM_CONNECTIONS_COUNTER_COUNT,
                  client->pair.end.counters.begin());
        orrim_connections_destroy(client->object);
        client->object = nullptr;
        client->pair.side->check_allocator();
    }
}

SideRecord ClientsLoad::side_record(int client) const {
    const Client &c = *clients_[static_cast<size_t>(client)];
    SideRecord r = c.pair.record();
    r.link = c.outbound->tally();
    return r;
}

const ConnectionEnd &ClientsLoad::connection_end(int client) const {
    return clients_[static_cast<size_t>(client)]->pair.end;
}

void ClientsLoad::on_transmit(void *context, const uint8_t *, int, const uint8_t *data, int bytes) {
    auto *client = static_cast<Client *>(context);
    client->outbound->offer(data, bytes, client->owner->now_ns_);
}

void ClientsLoad::on_connected(void *context, orrim_connection_t *) {
    auto *client = static_cast<Client *>(context);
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
