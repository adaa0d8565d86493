// The server's half of a --clients run: one connections server on the one
// socket, a pair end per connection made in its connected event.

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

// The library gets this as its context and hands it back to the static callbacks, so the
// ServerLoad has to stay at the same address for as long as object_ exists.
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

// The order matters: time advances first, waiting datagrams are taken in next, and only then is
// this tick's traffic produced and flushed. A message that arrived in this tick can so be answered
// by the packets leaving in it.
void ServerLoad::run_tick(int64_t tick, int64_t now_ns) {
    const double time = ns_to_seconds(now_ns);
    {
        // The inner braces end the timing right after the library call, so that the socket work
        // that follows is not charged to it.
        const TimedCall timed(library_time_);
        orrim_connections_update(object_, time);
    }
    socket_.drain([&](const uint8_t *address, int address_bytes, const uint8_t *data, int bytes) {
        // Called for every datagram, including one that the connections object then refuses.
        heard(now_ns);
        int taken = 0;
        {
            const TimedCall timed(library_time_);
            taken = orrim_connections_receive(object_, address, address_bytes, data, bytes, time);
        }
        refused_ += taken == 0 ? 1 : 0;
    });
    // Connections made during the update or the drain above are already in live_, so they start
    // sending in the same tick.
    for (PairEnd *end : live_) {
        send_traffic(*end, tick, now_ns);
    }
    {
        const TimedCall timed(library_time_);
        orrim_connections_flush(object_, time);
    }
    // With batching, on_transmit may have left datagrams in the socket's queue. Without this call
    // they would wait for a later flush.
    socket_.flush();
}

// Done once every client has connected (or the clients are done, and no
// more will) and every connection's traffic is over.
bool ServerLoad::settled(int64_t now_ns) {
    // Each connection adds one entry to ends_. With 100 clients and 97 entries this stays false
    // until peer_done() says that no more will come.
    const bool all_came = static_cast<int>(ends_.size()) >= options_.clients || peer_done();
    return all_came && ends_settled(live_, now_ns);
}

bool ServerLoad::closed() { return orrim_connections_count(object_) == 0; }

void ServerLoad::finish() {
    // The order of the steps counts: connections are closed before the counters are read, the
    // counters are copied while the object that supplied the pointer still exists, and the
    // allocator is checked only after the destroy has had its chance to give the memory back.
    for (int index = 0; index < options_.clients; ++index) {
        orrim_connection_close(orrim_connections_get(object_, index));
    }
    const uint64_t *counters = orrim_connections_counters(object_);
    std::copy(counters, counters + ORRIM_CONNECTIONS_COUNTER_COUNT, counters_.begin());
    orrim_connections_destroy(object_);
    object_ = nullptr;
    object_side_.check_allocator();
}

// Runs inside a library call that is being timed. CallbackTime works on the same library_time_, as
// in the other callbacks here, so that this program's own work can be told apart from the
// library's.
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
    // The PairEnd is allocated on its own because live_ and the connection's context keep plain
    // pointers to it. Those stay valid when ends_, which owns it, grows and moves its elements.
    auto end = std::make_unique<PairEnd>();
    end->end.port = address_port(address, address_bytes);
    end->side =
        std::make_unique<ConnectionSide>(1, self->options_, end->end.port, self->library_time_);
    end->side->adopt(connection, self->now_ns_);
    end->connection = connection;
    end->first_tick = self->tick_;
    // on_receive and on_acked use this pointer without a null test, so it must be set before the
    // connection delivers anything.
    orrim_connection_set_context(connection, end.get());
    self->live_.push_back(end.get());
    self->ends_.push_back(std::move(end));
}

void ServerLoad::on_disconnected(void *context, orrim_connection_t *connection, int reason) {
    auto *self = static_cast<ServerLoad *>(context);
    const CallbackTime own(self->library_time_);
    auto *end = static_cast<PairEnd *>(orrim_connection_context(connection));
    // The context is null for a connection that on_connected never gave a PairEnd, and then there
    // is nothing to record.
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
    // The id names one of this side's own messages that the client has acknowledged, so it goes to
    // the side that sent it.
    auto *end = static_cast<PairEnd *>(orrim_connection_context(connection));
    end->side->take_notification(channel, id);
}

// --- The clients' process ----------------------------------------------------

}  // namespace soak
