// Many clients on one server: a thousand connect at once, each exchanges a
// reliable message, has a slot of its own and is found by its address, a
// third leave and come back, then all close; fifty connect through a
// network that loses and doubles datagrams both ways, and every reliable
// message arrives exactly once, in order.

#include <gtest/gtest.h>

#include <orrim_connections.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "support/datagram_network.h"
#include "support/recording_allocator.h"

namespace {

using orrim_test::Address;
using orrim_test::address_of;
using orrim_test::DatagramNetwork;
using orrim_test::Event;
using orrim_test::Node;
using orrim_test::RecordingAllocator;

std::vector<uint8_t> numbered(uint32_t number) {
    return {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
            static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
}

uint32_t number_in(const std::vector<uint8_t> &bytes) {
    uint32_t number = 0;
    for (size_t i = 0; i < 4 && i < bytes.size(); ++i) {
        number |= uint32_t{bytes[i]} << (8 * i);
    }
    return number;
}

int send_number(orrim_connection_t *connection, uint32_t number) {
    const std::vector<uint8_t> bytes = numbered(number);
    return orrim_connection_send(connection, 0, bytes.data(), 4, nullptr);
}

Address address_of_connection(orrim_connection_t *connection) {
    int bytes = 0;
    const uint8_t *address = orrim_connection_address(connection, &bytes);
    return Address(address, address + bytes);
}

std::vector<uint32_t> numbers_received(const Node &node) {
    std::vector<uint32_t> numbers;
    for (const Event &event : node.events) {
        if (event.kind == Event::message) {
            numbers.push_back(number_in(event.bytes));
        }
    }
    return numbers;
}

TEST(ConnectionsScale, AThousandClientsConnectExchangeAMessageAndClose) {
    constexpr int count = 1000;
    DatagramNetwork network;
    Node &server = network.add_server(
        address_of(1), [](auto &, auto &, auto &config) { config.max_clients = count; });
    ASSERT_NE(server.object, nullptr);
    // The server answers each message on the connection it came from, with
    // the number it carried: a reply that reaches another client shows.
    std::map<Address, std::vector<uint32_t>> received;
    server.on_event = [&](Node &, orrim_connection_t *connection, const Event &event) {
        if (event.kind == Event::message) {
            received[address_of_connection(connection)].push_back(number_in(event.bytes));
            EXPECT_EQ(send_number(connection, number_in(event.bytes)), ORRIM_MESSAGES_OK);
        }
    };
    std::vector<Node *> clients;
    for (uint32_t i = 0; i < count; ++i) {
        clients.push_back(&network.add_client(address_of(1000 + i)));
        orrim_connection_t *connection = network.connect(*clients.back(), server.address);
        ASSERT_NE(connection, nullptr);
        ASSERT_EQ(send_number(connection, i), ORRIM_MESSAGES_OK);
    }
    ASSERT_TRUE(network.run_until(
        [&] {
            for (const Node *client : clients) {
                if (client->count(Event::message) == 0) {
                    return false;
                }
            }
            return true;
        },
        2.0));

    EXPECT_EQ(orrim_connections_count(server.object), count);
    EXPECT_EQ(server.count(Event::connected), count);
    std::set<int> indexes;
    for (uint32_t i = 0; i < count; ++i) {
        const Node &client = *clients[i];
        orrim_connection_t *connection =
            orrim_connections_find(server.object, client.address.data(), 16);
        ASSERT_NE(connection, nullptr) << i;
        EXPECT_EQ(address_of_connection(connection), client.address);
        const int index = orrim_connection_index(connection);
        EXPECT_EQ(orrim_connections_get(server.object, index), connection);
        indexes.insert(index);
        EXPECT_EQ(received[client.address], std::vector<uint32_t>{i});
        EXPECT_EQ(numbers_received(client), std::vector<uint32_t>{i});
    }
    ASSERT_EQ(indexes.size(), static_cast<size_t>(count));
    EXPECT_EQ(*indexes.begin(), 0);
    EXPECT_EQ(*indexes.rbegin(), count - 1);

    // One more is told the server is full.
    Node &late = network.add_client(address_of(99));
    network.connect(late, server.address);
    network.run(0.05);
    EXPECT_EQ(late.count(Event::disconnected, ORRIM_CONNECTIONS_REASON_FULL), 1);

    // Churn: every third leaves and comes back. The others stay found by
    // address and by session through the removals, the newcomers too.
    const auto churned = [](uint32_t i) { return i % 3 == 0; };
    for (uint32_t i = 0; i < count; ++i) {
        if (churned(i)) {
            orrim_connection_close(clients[i]->connection());
        }
    }
    network.run(0.05);
    for (uint32_t i = 0; i < count; ++i) {
        const bool found =
            orrim_connections_find(server.object, clients[i]->address.data(), 16) != nullptr;
        EXPECT_EQ(found, !churned(i)) << i;
        if (churned(i)) {
            network.connect(*clients[i], server.address);
        }
    }
    ASSERT_TRUE(
        network.run_until([&] { return orrim_connections_count(server.object) == count; }, 1.0));
    received.clear();
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(send_number(clients[i]->connection(), count + i), ORRIM_MESSAGES_OK);
    }
    network.run(0.1);
    indexes.clear();
    for (uint32_t i = 0; i < count; ++i) {
        orrim_connection_t *connection =
            orrim_connections_find(server.object, clients[i]->address.data(), 16);
        ASSERT_NE(connection, nullptr) << i;
        indexes.insert(orrim_connection_index(connection));
        EXPECT_EQ(received[clients[i]->address], std::vector<uint32_t>{count + i});
    }
    EXPECT_EQ(indexes.size(), static_cast<size_t>(count));
    EXPECT_EQ(server.count(Event::disconnected), count / 3 + 1);

    for (Node *client : clients) {
        orrim_connection_close(client->connection());
    }
    network.run(0.05);
    EXPECT_EQ(server.count(Event::disconnected, ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER),
              count + count / 3 + 1);
    EXPECT_EQ(orrim_connections_count(server.object), 0);
    for (int index = 0; index < count; ++index) {
        EXPECT_EQ(orrim_connections_get(server.object, index), nullptr);
    }
    for (const Node *client : clients) {
        EXPECT_EQ(orrim_connections_find(server.object, client->address.data(), 16), nullptr);
    }
}

// A fifth of the datagrams lost and a tenth doubled, both ways, handshakes
// included. A client whose attempt fails tries again from its disconnected
// function; once connected, each side sends its reliable messages.
TEST(ConnectionsScale, FiftyClientsThroughLossAndDuplicationGetEveryMessageOnceInOrder) {
    constexpr int count = 50;
    constexpr uint32_t messages = 40;
    DatagramNetwork network(2027);
    network.loss = 0.2;
    network.duplicate = 0.1;
    Node &server = network.add_server(address_of(1));
    const auto send_all = [](orrim_connection_t *connection) {
        for (uint32_t n = 0; n < messages; ++n) {
            ASSERT_EQ(send_number(connection, n), ORRIM_MESSAGES_OK);
        }
    };
    std::map<Address, std::vector<uint32_t>> received;
    server.on_event = [&](Node &, orrim_connection_t *connection, const Event &event) {
        if (event.kind == Event::connected) {
            send_all(connection);
        } else if (event.kind == Event::message) {
            received[address_of_connection(connection)].push_back(number_in(event.bytes));
        }
    };
    std::vector<Node *> clients;
    for (uint32_t i = 0; i < count; ++i) {
        clients.push_back(&network.add_client(address_of(1000 + i)));
        clients.back()->on_event = [&](Node &node, orrim_connection_t *connection,
                                       const Event &event) {
            if (event.kind == Event::connected) {
                send_all(connection);
            } else if (event.kind == Event::disconnected) {
                EXPECT_EQ(event.reason_or_channel, ORRIM_CONNECTIONS_REASON_TIMED_OUT);
                EXPECT_NE(network.connect(node, server.address), nullptr);
            }
        };
        network.connect(*clients.back(), server.address);
    }
    const auto everything_arrived = [&] {
        for (const Node *client : clients) {
            if (client->count(Event::message) < static_cast<int>(messages) ||
                received[client->address].size() < messages) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(network.run_until(everything_arrived, 60.0));
    // And nothing more comes later: no late duplicate.
    network.run(2.0);

    std::vector<uint32_t> in_order(messages);
    for (uint32_t n = 0; n < messages; ++n) {
        in_order[n] = n;
    }
    for (const Node *client : clients) {
        SCOPED_TRACE(number_in({client->address[4], client->address[5], 0, 0}));
        EXPECT_EQ(client->count(Event::connected), 1);
        EXPECT_EQ(numbers_received(*client), in_order);
        EXPECT_EQ(received[client->address], in_order);
    }
    EXPECT_EQ(orrim_connections_count(server.object), count);
    EXPECT_EQ(server.count(Event::connected), count);
    EXPECT_EQ(server.count(Event::disconnected), 0);
    // The loss did its work: handshakes and messages had to go again.
    uint64_t resent = 0;
    for (const Node *client : clients) {
        resent += orrim_messages_channel_counters(orrim_connection_messages(client->connection()),
                                                  0)[ORRIM_MESSAGES_COUNTER_RESENT];
    }
    EXPECT_GT(resent, 0U);
    EXPECT_GT(server.counter(ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT), uint64_t{count});
}

// What a server takes at creation is the formula of docs/TUNING.md: the
// object, a record, a live-list and a free-stack entry per client, two
// indexes of 8-byte slots at most half full, and one datagram buffer. The
// sizes are those of a 64-bit Linux build.
TEST(ConnectionsScale, CreationTakesTheBytesOfTheFormula) {
    constexpr uint64_t object_bytes = 1512;
    constexpr uint64_t record_bytes = 256 + 4 + 4;
    const auto index_bytes = [](uint64_t clients) {
        uint64_t slots = 4;
        while (slots < 2 * clients) {
            slots *= 2;
        }
        return 2 * 8 * slots;
    };
    if (sizeof(void *) != 8) {
        GTEST_SKIP() << "the figures are a 64-bit build's";
    }
    for (const int clients : {1, 64, 1000, 10000}) {
        SCOPED_TRACE(clients);
        RecordingAllocator allocator;
        orrim_config_t endpoint;
        orrim_default_config(&endpoint);
        allocator.install(&endpoint);
        orrim_connections_config_t config;
        orrim_connections_default_config(&config);
        config.transmit_function = [](void *, const uint8_t *, int, const uint8_t *, int) {};
        config.max_clients = clients;
        orrim_connections_t *server =
            orrim_connections_create_server(&endpoint, nullptr, &config, 0.0);
        ASSERT_NE(server, nullptr);
        const uint64_t buffer_bytes = 9 + 1024 + 64;
        const auto n = static_cast<uint64_t>(clients);
        EXPECT_EQ(allocator.live_bytes(),
                  object_bytes + n * record_bytes + index_bytes(n) + buffer_bytes);
        orrim_connections_destroy(server);
        EXPECT_EQ(allocator.live_blocks(), 0U);
    }
}

}  // namespace
