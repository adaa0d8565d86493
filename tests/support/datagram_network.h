// An in-memory network of many addresses for the connection library: each
// node is a server or a client object at an address of its own; datagrams
// wait in one queue with their source and destination, may be lost,
// duplicated or delayed, and reach their destination's object when the
// network is stepped. Anyone may also inject a datagram with any source
// address, as a spoofer would. A seeded random function stands in for
// getrandom, so that a run repeats.
#pragma once

#include <orrim_connections.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/random.h"

namespace orrim_test {

using Address = std::vector<uint8_t>;

// A 16-byte address, as a struct sockaddr_in is, numbered.
inline Address address_of(uint32_t number) {
    Address address(16, 0);
    address[0] = 2;
    for (int i = 0; i < 4; ++i) {
        address[4 + i] = static_cast<uint8_t>(number >> (8 * i));
    }
    return address;
}

struct Event {
    enum Kind { connected, disconnected, message, acked } kind;
    int index;  // the connection's
    int reason_or_channel;
    std::vector<uint8_t> bytes;
    double time = 0.0;  // s: the network's time when it fired
};

class DatagramNetwork;

// One object and what it was told.
class Node {
public:
    orrim_connections_t *object = nullptr;
    Address address;
    std::vector<Event> events;
    uint64_t bytes_sent = 0;
    uint64_t datagrams_sent = 0;
    // Called on each event, after it was recorded, from inside the call.
    std::function<void(Node &, orrim_connection_t *, const Event &)> on_event;

    ~Node() { orrim_connections_destroy(object); }

    int count(Event::Kind kind, int reason_or_channel = -1) const {
        int n = 0;
        for (const Event &event : events) {
            if (event.kind == kind &&
                (reason_or_channel < 0 || event.reason_or_channel == reason_or_channel)) {
                ++n;
            }
        }
        return n;
    }
    uint64_t counter(int index) const { return orrim_connections_counters(object)[index]; }
    orrim_connection_t *connection(int index = 0) const {
        return orrim_connections_get(object, index);
    }

private:
    friend class DatagramNetwork;
    DatagramNetwork *network_ = nullptr;
};

class DatagramNetwork {
public:
    struct Datagram {
        Address from;
        Address to;
        std::vector<uint8_t> bytes;
        double arrival;
    };

    explicit DatagramNetwork(uint64_t seed = 1) : random_(seed, 1), loss_random_(seed, 2) {}

    double now = 0.0;        // s
    double latency = 0.01;   // s, one way
    double loss = 0.0;       // of each datagram
    double duplicate = 0.0;  // of each datagram that arrives
    // Sees (and may change or drop, by returning false) each datagram sent.
    std::function<bool(Datagram &)> filter;
    std::deque<Datagram> in_flight;

    // A config with the network's callbacks and random source; `adjust`
    // changes it further.
    orrim_connections_config_t config(Node &node) {
        orrim_connections_config_t result;
        orrim_connections_default_config(&result);
        result.context = &node;
        result.transmit_function = &DatagramNetwork::transmit;
        result.connected_function = &DatagramNetwork::connected;
        result.disconnected_function = &DatagramNetwork::disconnected;
        result.receive_function = &DatagramNetwork::receive;
        result.acked_function = &DatagramNetwork::acked;
        result.random_function = &DatagramNetwork::draw;
        result.random_context = this;
        return result;
    }

    using Adjust = std::function<void(orrim_config_t &, orrim_messages_config_t &,
                                      orrim_connections_config_t &)>;

    Node &add_server(const Address &address, const Adjust &adjust = {}) {
        return add(address, adjust, true);
    }
    Node &add_client(const Address &address, const Adjust &adjust = {}) {
        return add(address, adjust, false);
    }
    // Destroys a node's object (a client that crashes, say) and forgets it.
    void remove(Node &node) {
        for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
            if (it->get() == &node) {
                nodes_.erase(it);
                return;
            }
        }
    }

    void inject(const Address &from, const Address &to, std::vector<uint8_t> bytes) {
        in_flight.push_back(Datagram{from, to, std::move(bytes), now});
    }

    // Delivers everything due by `now` to its destination, in send order.
    // Datagrams to an address with no node vanish.
    void deliver() {
        std::deque<Datagram> later;
        std::deque<Datagram> due;
        due.swap(in_flight);
        for (Datagram &datagram : due) {
            if (datagram.arrival > now + 1e-9) {
                later.push_back(std::move(datagram));
                continue;
            }
            Node *node = find(datagram.to);
            if (node != nullptr && node->object != nullptr) {
                orrim_connections_receive(
                    node->object, datagram.from.data(), static_cast<int>(datagram.from.size()),
                    datagram.bytes.data(), static_cast<int>(datagram.bytes.size()), now);
            }
        }
        for (Datagram &datagram : in_flight) {  // sent during the deliveries
            later.push_back(std::move(datagram));
        }
        in_flight.swap(later);
    }

    // One tick of every node at `now`: update, the datagrams due, flush.
    // A node whose object a test destroyed (and set to null) is skipped.
    void tick() {
        for (auto &node : nodes_) {
            if (node->object != nullptr) {
                orrim_connections_update(node->object, now);
            }
        }
        deliver();
        for (auto &node : nodes_) {
            if (node->object != nullptr) {
                orrim_connections_flush(node->object, now);
            }
        }
    }

    // Ticks every `step` seconds for `seconds`.
    void run(double seconds, double step = 0.01) {
        const double end = now + seconds;
        while (now < end - 1e-9) {
            now += step;
            tick();
        }
    }

    // Ticks every `step` seconds until `done` holds or `seconds` passed;
    // whether it held.
    bool run_until(const std::function<bool()> &done, double seconds, double step = 0.01) {
        const double end = now + seconds;
        while (!done()) {
            if (now >= end - 1e-9) {
                return false;
            }
            now += step;
            tick();
        }
        return true;
    }

    // Starts `client`'s connection to the server at `server` now.
    orrim_connection_t *connect(Node &client, const Address &server) {
        return orrim_connections_connect(client.object, server.data(),
                                         static_cast<int>(server.size()), now);
    }

    Node *find(const Address &address) {
        for (auto &node : nodes_) {
            if (node->address == address) {
                return node.get();
            }
        }
        return nullptr;
    }

private:
    Node &add(const Address &address, const Adjust &adjust, bool server) {
        auto node = std::make_unique<Node>();
        node->address = address;
        node->network_ = this;
        orrim_config_t endpoint;
        orrim_default_config(&endpoint);
        orrim_messages_config_t messages;
        orrim_messages_default_config(&messages);
        orrim_connections_config_t connections = config(*node);
        if (adjust) {
            adjust(endpoint, messages, connections);
        }
        node->object =
            server ? orrim_connections_create_server(&endpoint, &messages, &connections, now)
                   : orrim_connections_create_client(&endpoint, &messages, &connections, now);
        nodes_.push_back(std::move(node));
        return *nodes_.back();
    }

    static Node &node_of(void *context) { return *static_cast<Node *>(context); }

    static void record(void *context, orrim_connection_t *connection, Event event) {
        Node &node = node_of(context);
        event.time = node.network_->now;
        node.events.push_back(event);
        if (node.on_event) {
            node.on_event(node, connection, node.events.back());
        }
    }

    static void transmit(void *context, const uint8_t *address, int address_bytes,
                         const uint8_t *data, int bytes) {
        Node &node = node_of(context);
        DatagramNetwork &network = *node.network_;
        ++node.datagrams_sent;
        node.bytes_sent += static_cast<uint64_t>(bytes);
        Datagram datagram{node.address, Address(address, address + address_bytes),
                          std::vector<uint8_t>(data, data + bytes), network.now + network.latency};
        if (network.filter && !network.filter(datagram)) {
            return;
        }
        if (network.loss > 0.0 && network.loss_random_.uniform() < network.loss) {
            return;
        }
        if (network.duplicate > 0.0 && network.loss_random_.uniform() < network.duplicate) {
            network.in_flight.push_back(datagram);
        }
        network.in_flight.push_back(std::move(datagram));
    }

    static void connected(void *context, orrim_connection_t *connection) {
        record(context, connection,
               Event{Event::connected, orrim_connection_index(connection), 0, {}});
    }
    static void disconnected(void *context, orrim_connection_t *connection, int reason) {
        record(context, connection,
               Event{Event::disconnected, orrim_connection_index(connection), reason, {}});
    }
    static void receive(void *context, orrim_connection_t *connection, int channel, uint64_t,
                        const uint8_t *data, int bytes) {
        record(context, connection,
               Event{Event::message, orrim_connection_index(connection), channel,
                     std::vector<uint8_t>(data, data + bytes)});
    }
    static void acked(void *context, orrim_connection_t *connection, int channel, uint64_t) {
        record(context, connection,
               Event{Event::acked, orrim_connection_index(connection), channel, {}});
    }
    static int draw(void *context, uint8_t *buffer, int bytes) {
        auto &network = *static_cast<DatagramNetwork *>(context);
        for (int i = 0; i < bytes; ++i) {
            buffer[i] = static_cast<uint8_t>(network.random_.next());
        }
        return 1;
    }

    Random random_;
    Random loss_random_;
    std::vector<std::unique_ptr<Node>> nodes_;
};

}  // namespace orrim_test
