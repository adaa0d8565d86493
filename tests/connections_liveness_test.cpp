// Liveness: a peer that falls silent is given up after timeout_ms, on
// either side, and not much later; a client's attempt at a silent address
// resends every connect_retry_ms and gives up after connect_timeout_ms;
// keepalives hold an idle connection for as long as both sides run; a
// close reaches the peer though one of its disconnects is lost.

#include <gtest/gtest.h>

#include <orrim_connections.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "support/connections_wire.h"
#include "support/datagram_network.h"

namespace {

namespace wire = orrim_test::connections_wire;
using orrim_test::Address;
using orrim_test::address_of;
using orrim_test::DatagramNetwork;
using orrim_test::Event;
using orrim_test::Node;

// A tick of 1/64 s: every time below is exact in binary, so that a
// deadline falls on a tick and not one tick later by rounding.
constexpr double step = 1.0 / 64;

bool connected(const Node &node) { return node.count(Event::connected) > 0; }

const Event *last_disconnect(const Node &node) {
    for (auto it = node.events.rbegin(); it != node.events.rend(); ++it) {
        if (it->kind == Event::disconnected) {
            return &*it;
        }
    }
    return nullptr;
}

// A server and a client with the same settings, and for each side when its
// last datagram that passed arrives and its longest pause between sends.
class Link {
public:
    explicit Link(const DatagramNetwork::Adjust &adjust = {}) {
        server = &network.add_server(address_of(1), adjust);
        client = &network.add_client(address_of(2), adjust);
        network.filter = [this](DatagramNetwork::Datagram &datagram) {
            Side &side = sides[datagram.from];
            if (side.sent_before) {
                side.longest_pause = std::max(side.longest_pause, network.now - side.last_sent);
            }
            side.sent_before = true;
            side.last_sent = network.now;
            if (datagram.from == silenced) {
                return false;
            }
            side.last_arrival = datagram.arrival;
            return true;
        };
    }

    bool connect() {
        network.connect(*client, server->address);
        return network.run_until([&] { return connected(*server) && connected(*client); }, 1.0,
                                 step);
    }

    // From now on nothing that `node` sends arrives.
    void silence(const Node &node) { silenced = node.address; }

    struct Side {
        bool sent_before = false;
        double last_sent = 0.0;      // s
        double last_arrival = 0.0;   // s: of its last datagram that was not dropped
        double longest_pause = 0.0;  // s: between two sends
    };
    std::map<Address, Side> sides;
    Address silenced;
    DatagramNetwork network;
    Node *server = nullptr;
    Node *client = nullptr;
};

Link::Side &side_of(Link &link, const Node &node) { return link.sides[node.address]; }

// The side that still hears its peer ends the connection timeout_ms after
// the last datagram it took, at the first update past it; the silent side,
// which still hears it until then, follows a timeout later.
TEST(ConnectionsLiveness, ASilentPeerTimesOutOnEitherSideAfterTimeoutMs) {
    struct Row {
        const char *name;
        bool client_falls_silent;
        float timeout_ms;
    };
    const std::vector<Row> rows = {
        {"client silent, default timeout", true, 5000.0F},
        {"server silent, default timeout", false, 5000.0F},
        {"client silent, 1 s", true, 1000.0F},
        {"server silent, 12 s", false, 12000.0F},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Link link([&row](auto &, auto &, auto &config) { config.timeout_ms = row.timeout_ms; });
        ASSERT_TRUE(link.connect());
        DatagramNetwork &network = link.network;
        Node &silent = row.client_falls_silent ? *link.client : *link.server;
        Node &listener = row.client_falls_silent ? *link.server : *link.client;
        network.run(1.0, step);
        link.silence(silent);
        const double timeout = row.timeout_ms / 1000.0;
        // A datagram is taken at the first tick at or after its arrival,
        // and a timeout noticed at the first update at or after it.
        const auto expect_timed_out = [&](const Node &node, double heard) {
            ASSERT_TRUE(network.run_until([&] { return last_disconnect(node) != nullptr; },
                                          2 * timeout + 1.0, step));
            const Event &ended = *last_disconnect(node);
            EXPECT_EQ(ended.reason_or_channel, ORRIM_CONNECTIONS_REASON_TIMED_OUT);
            EXPECT_GE(ended.time, heard + timeout - 1e-6) << "too early";
            EXPECT_LE(ended.time, heard + timeout + 2 * step) << "late";
            EXPECT_EQ(node.counter(ORRIM_CONNECTIONS_COUNTER_TIMED_OUT), 1U);
            EXPECT_EQ(orrim_connections_count(node.object), 0);
        };
        expect_timed_out(listener, side_of(link, silent).last_arrival);
        expect_timed_out(silent, side_of(link, listener).last_arrival);
    }
}

TEST(ConnectionsLiveness, AnAttemptAtASilentAddressResendsAndGivesUpOnTime) {
    struct Row {
        const char *name;
        float connect_timeout_ms;
        float connect_retry_ms;
    };
    const std::vector<Row> rows = {
        {"defaults", 5000.0F, 200.0F},
        {"quick retries", 1000.0F, 125.0F},
        {"one retry", 1000.0F, 500.0F},
        {"no retry", 500.0F, 1000.0F},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DatagramNetwork network;
        Node &client = network.add_client(address_of(2), [&row](auto &, auto &, auto &config) {
            config.connect_timeout_ms = row.connect_timeout_ms;
            config.connect_retry_ms = row.connect_retry_ms;
        });
        std::vector<double> sent;
        network.filter = [&](DatagramNetwork::Datagram &datagram) {
            sent.push_back(network.now);
            EXPECT_EQ(datagram.bytes.size(), static_cast<size_t>(wire::request_bytes));
            return true;
        };
        network.connect(client, address_of(1));  // nobody there
        const double timeout = row.connect_timeout_ms / 1000.0;
        const double retry = row.connect_retry_ms / 1000.0;
        ASSERT_TRUE(network.run_until([&] { return !client.events.empty(); }, timeout + 1.0, step));
        ASSERT_EQ(client.events.size(), 1U);
        EXPECT_EQ(client.events[0].kind, Event::disconnected);
        EXPECT_EQ(client.events[0].reason_or_channel, ORRIM_CONNECTIONS_REASON_TIMED_OUT);
        EXPECT_GE(client.events[0].time, timeout - 1e-9);
        EXPECT_LE(client.events[0].time, timeout + step + 1e-9);
        // The first request at once, then one every retry (the first tick
        // that reaches it) until the attempt ends: none at its end.
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], 0.0);
        for (size_t i = 1; i < sent.size(); ++i) {
            EXPECT_GE(sent[i] - sent[i - 1], retry - 1e-9);
            EXPECT_LE(sent[i] - sent[i - 1], retry + step + 1e-9);
        }
        const auto resends = static_cast<size_t>((timeout - 1e-9) / retry);
        EXPECT_GE(sent.size(), resends) << "retries missing";
        EXPECT_LE(sent.size(), resends + 1);
        EXPECT_LT(sent.back(), timeout);
        if (retry < timeout) {
            EXPECT_GE(sent.back(), timeout - retry - step) << "retries stopped early";
        }
        EXPECT_EQ(orrim_connections_count(client.object), 0);
        // Nothing more goes once it ended.
        const size_t total = sent.size();
        network.run(1.0, step);
        EXPECT_EQ(sent.size(), total);
    }
}

// The challenge came, but the server's acceptances are all lost: the
// client resends its answer on the same schedule and gives up on time.
TEST(ConnectionsLiveness, AnAttemptWhoseAcceptanceNeverComesGivesUpOnTime) {
    DatagramNetwork network;
    Node &server = network.add_server(address_of(1));
    Node &client = network.add_client(address_of(2));
    int answers = 0;
    network.filter = [&](DatagramNetwork::Datagram &datagram) {
        answers += datagram.bytes[0] == wire::answer ? 1 : 0;
        return datagram.bytes[0] != wire::accept;
    };
    network.connect(client, server.address);
    ASSERT_TRUE(network.run_until([&] { return !client.events.empty(); }, 6.0, step));
    EXPECT_EQ(client.events[0].reason_or_channel, ORRIM_CONNECTIONS_REASON_TIMED_OUT);
    EXPECT_LE(client.events[0].time, 5.0 + step);
    // From the challenge's arrival, one round trip in, every 200 ms.
    EXPECT_GE(answers, static_cast<int>((5.0 - 2 * network.latency) / 0.2));
    // The server took the first answer, resent the acceptance for the
    // others, and times its connection out in turn.
    EXPECT_EQ(server.count(Event::connected), 1);
    ASSERT_TRUE(network.run_until(
        [&] { return !server.events.empty() && server.events.back().kind == Event::disconnected; },
        6.0, step));
    EXPECT_EQ(server.events.back().reason_or_channel, ORRIM_CONNECTIONS_REASON_TIMED_OUT);
}

// A minute without a message: keepalives go from both sides at least every
// keepalive_ms (a tick later at most), and neither side gives up.
TEST(ConnectionsLiveness, KeepalivesHoldAnIdleConnection) {
    Link link;
    ASSERT_TRUE(link.connect());
    link.sides.clear();
    link.network.run(60.0, step);
    EXPECT_EQ(link.server->count(Event::disconnected), 0);
    EXPECT_EQ(link.client->count(Event::disconnected), 0);
    for (const Node *node : {link.server, link.client}) {
        EXPECT_LE(side_of(link, *node).longest_pause, 0.25 + step + 1e-9);
        EXPECT_GE(node->counter(ORRIM_CONNECTIONS_COUNTER_KEEPALIVES_SENT), 60 / (0.25 + step));
    }
    // And the connection still carries messages.
    const uint8_t message[] = {9};
    ASSERT_EQ(orrim_connection_send(link.client->connection(), 0, message, 1, nullptr),
              ORRIM_MESSAGES_OK);
    link.network.run(0.1, step);
    EXPECT_EQ(link.server->count(Event::message), 1);
}

// A side that sends messages often sends no keepalives: they are for
// silence only.
TEST(ConnectionsLiveness, AConnectionThatCarriesMessagesSendsNoKeepalives) {
    Link link;
    ASSERT_TRUE(link.connect());
    Node &client = *link.client;
    const uint64_t before = client.counter(ORRIM_CONNECTIONS_COUNTER_KEEPALIVES_SENT);
    const uint8_t message[] = {1, 2};
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(orrim_connection_send(client.connection(), 1, message, 2, nullptr),
                  ORRIM_MESSAGES_OK);
        link.network.run(0.1, step);
    }
    EXPECT_EQ(client.counter(ORRIM_CONNECTIONS_COUNTER_KEEPALIVES_SENT), before);
    EXPECT_EQ(link.server->count(Event::message), 100);
}

// disconnect_copies go at once; with the first lost, the next still
// carries the close. With one copy only, its loss leaves the peer to time
// out.
TEST(ConnectionsLiveness, ACloseReachesThePeerThoughOneDisconnectIsLost) {
    struct Row {
        const char *name;
        int copies;
        int reason;
    };
    const std::vector<Row> rows = {
        {"three copies", 3, ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER},
        {"two copies", 2, ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER},
        {"one copy", 1, ORRIM_CONNECTIONS_REASON_TIMED_OUT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DatagramNetwork network;
        const auto adjust = [&row](auto &, auto &, auto &config) {
            config.disconnect_copies = row.copies;
        };
        Node &server = network.add_server(address_of(1), adjust);
        Node &client = network.add_client(address_of(2), adjust);
        network.connect(client, server.address);
        ASSERT_TRUE(
            network.run_until([&] { return connected(server) && connected(client); }, 1.0, step));
        int disconnects = 0;
        network.filter = [&](DatagramNetwork::Datagram &datagram) {
            if (datagram.bytes[0] != wire::disconnect) {
                return true;
            }
            return ++disconnects > 1;
        };
        const double closed = network.now;
        orrim_connection_close(client.connection());
        EXPECT_EQ(disconnects, row.copies);
        ASSERT_TRUE(
            network.run_until([&] { return last_disconnect(server) != nullptr; }, 6.0, step));
        EXPECT_EQ(last_disconnect(server)->reason_or_channel, row.reason);
        if (row.reason == ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER) {
            EXPECT_LE(last_disconnect(server)->time - closed, network.latency + step);
        }
        EXPECT_EQ(server.count(Event::disconnected), 1);
    }
}

// Destroying an object closes its connections as a close does.
TEST(ConnectionsLiveness, DestroyingAnObjectDisconnectsItsPeers) {
    Link link;
    ASSERT_TRUE(link.connect());
    DatagramNetwork &network = link.network;
    Node &second = network.add_client(address_of(3));
    network.connect(second, link.server->address);
    ASSERT_TRUE(network.run_until([&] { return connected(second); }, 1.0, step));
    network.remove(*link.server);
    network.run(0.1, step);
    EXPECT_EQ(link.client->count(Event::disconnected, ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER), 1);
    EXPECT_EQ(second.count(Event::disconnected, ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER), 1);
}

}  // namespace
