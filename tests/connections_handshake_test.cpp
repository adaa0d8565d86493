// The handshake and the session: a client connects, both sides exchange
// messages, and either side's close reaches the other; a client that
// restarts on its address replaces its old connection; the denials a
// server gives (full, another version or application, refused by the
// program) and how fast they arrive.

#include <gtest/gtest.h>

#include <orrim_connections.h>

#include <string>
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

// The handshake is two round trips: request and challenge, answer and
// acceptance. Each side sees a datagram at the first tick after it arrives.
double handshake_seconds(const DatagramNetwork &network, double step = 0.01) {
    return 4 * network.latency + 2 * step;
}

const Event *first(const Node &node, Event::Kind kind) {
    for (const Event &event : node.events) {
        if (event.kind == kind) {
            return &event;
        }
    }
    return nullptr;
}

std::vector<uint8_t> bytes_of(const std::string &text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

int send_text(orrim_connection_t *connection, const std::string &text) {
    const std::vector<uint8_t> bytes = bytes_of(text);
    return orrim_connection_send(connection, 0, bytes.data(), static_cast<int>(bytes.size()),
                                 nullptr);
}

bool connected(const Node &node) { return node.count(Event::connected) > 0; }

TEST(ConnectionsHandshake, AClientConnectsAndBothSidesExchangeMessages) {
    DatagramNetwork network;
    Node &server = network.add_server(address_of(1));
    Node &client = network.add_client(address_of(2));
    ASSERT_NE(server.object, nullptr);
    ASSERT_NE(client.object, nullptr);
    orrim_connection_t *connection = orrim_connections_connect(
        client.object, server.address.data(), static_cast<int>(server.address.size()), 0.0);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(orrim_connection_state(connection), ORRIM_CONNECTIONS_STATE_CONNECTING);
    const std::vector<uint8_t> hello{1, 2, 3};
    // Queued before the acceptance, it goes once the client is accepted.
    ASSERT_EQ(orrim_connection_send(connection, 0, hello.data(), 3, nullptr), ORRIM_MESSAGES_OK);

    network.run(0.2);

    EXPECT_EQ(client.count(Event::connected), 1);
    EXPECT_EQ(server.count(Event::connected), 1);
    EXPECT_EQ(orrim_connection_state(connection), ORRIM_CONNECTIONS_STATE_CONNECTED);
    ASSERT_EQ(server.count(Event::message), 1);
    orrim_connection_t *on_server = server.connection(0);
    ASSERT_NE(on_server, nullptr);
    EXPECT_EQ(orrim_connections_find(server.object, client.address.data(), 16), on_server);
    ASSERT_EQ(orrim_connection_send(on_server, 0, hello.data(), 3, nullptr), ORRIM_MESSAGES_OK);
    network.run(0.2);
    EXPECT_EQ(client.count(Event::message), 1);

    orrim_connection_close(connection);
    EXPECT_EQ(client.count(Event::disconnected, ORRIM_CONNECTIONS_REASON_CLOSED), 1);
    network.run(0.1);
    EXPECT_EQ(server.count(Event::disconnected, ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER), 1);
    EXPECT_EQ(orrim_connections_count(server.object), 0);
    EXPECT_EQ(orrim_connections_count(client.object), 0);
}

TEST(ConnectionsHandshake, TheHandshakeTakesTwoRoundTripsAndTheFirstMessageOneWayMore) {
    DatagramNetwork network;
    network.latency = 0.05;
    Node &server = network.add_server(address_of(1));
    Node &client = network.add_client(address_of(2));
    orrim_connection_t *connection = network.connect(client, server.address);
    ASSERT_EQ(send_text(connection, "first"), ORRIM_MESSAGES_OK);
    ASSERT_TRUE(network.run_until([&] { return server.count(Event::message) == 1; }, 1.0));

    const Event *on_client = first(client, Event::connected);
    const Event *on_server = first(server, Event::connected);
    ASSERT_NE(on_client, nullptr);
    ASSERT_NE(on_server, nullptr);
    // The server admits the client when the answer arrives, 1.5 round trips
    // in; the client learns it half a round trip later.
    EXPECT_LE(on_server->time, 3 * network.latency + 0.02);
    EXPECT_LE(on_client->time, handshake_seconds(network));
    EXPECT_LE(first(server, Event::message)->time, on_client->time + network.latency + 0.02);
    EXPECT_EQ(server.events.back().bytes, bytes_of("first"));
}

// A client that crashes and starts again on the same address (a program
// restarted behind the same port) sends no disconnect; its new handshake
// must replace the connection the server still holds at once, not after
// that connection times out, and its messages must start afresh.
TEST(ConnectionsHandshake, AClientRestartedOnItsAddressReplacesItsOldConnection) {
    DatagramNetwork network;
    Node &server = network.add_server(address_of(1));
    const Address client_address = address_of(2);
    Node *client = &network.add_client(client_address);
    orrim_connection_t *old_connection = network.connect(*client, server.address);
    ASSERT_EQ(send_text(old_connection, "old"), ORRIM_MESSAGES_OK);
    ASSERT_TRUE(network.run_until([&] { return server.count(Event::message) == 1; }, 1.0));
    const int old_index = orrim_connection_index(server.connection(0));

    // The crash: the destroy's disconnects never leave the machine.
    network.filter = [&](DatagramNetwork::Datagram &datagram) {
        return datagram.from != client_address;
    };
    network.remove(*client);
    network.filter = nullptr;
    network.run(0.5);
    ASSERT_EQ(orrim_connections_count(server.object), 1);

    Node &restarted = network.add_client(client_address);
    const double restart = network.now;
    orrim_connection_t *connection = network.connect(restarted, server.address);
    ASSERT_NE(connection, nullptr);
    // The new client's first reliable message has the old one's id: it is
    // a new message of a new session, not a duplicate.
    ASSERT_EQ(send_text(connection, "new"), ORRIM_MESSAGES_OK);
    ASSERT_TRUE(network.run_until([&] { return server.count(Event::message) == 2; }, 1.0));

    ASSERT_EQ(server.count(Event::disconnected), 1);
    const Event *replaced = first(server, Event::disconnected);
    EXPECT_EQ(replaced->reason_or_channel, ORRIM_CONNECTIONS_REASON_REPLACED);
    EXPECT_EQ(replaced->index, old_index);
    EXPECT_LE(replaced->time - restart, handshake_seconds(network));
    ASSERT_TRUE(connected(restarted));
    EXPECT_LE(first(restarted, Event::connected)->time - restart, handshake_seconds(network));
    EXPECT_EQ(server.events.back().bytes, bytes_of("new"));
    EXPECT_EQ(server.count(Event::connected), 2);
    EXPECT_EQ(orrim_connections_count(server.object), 1);

    // Well past the timeout, the new connection lives on, and nothing of
    // the old one ends it.
    network.run(3 * 5.0);
    EXPECT_EQ(server.count(Event::disconnected), 1);
    EXPECT_EQ(restarted.count(Event::disconnected), 0);
    EXPECT_EQ(server.counter(ORRIM_CONNECTIONS_COUNTER_TIMED_OUT), 0U);
    ASSERT_EQ(orrim_connections_count(server.object), 1);
    orrim_connection_t *on_server =
        orrim_connections_find(server.object, client_address.data(), 16);
    ASSERT_NE(on_server, nullptr);
    ASSERT_EQ(send_text(on_server, "still here"), ORRIM_MESSAGES_OK);
    network.run(0.1);
    EXPECT_EQ(restarted.events.back().bytes, bytes_of("still here"));
}

TEST(ConnectionsHandshake, AFullServerDeniesAtOnceAndAdmitsWhenASlotFrees) {
    constexpr int max_clients = 3;
    DatagramNetwork network;
    Node &server = network.add_server(
        address_of(1), [](auto &, auto &, auto &config) { config.max_clients = max_clients; });
    std::vector<Node *> clients;
    for (int i = 0; i < max_clients; ++i) {
        clients.push_back(&network.add_client(address_of(10 + static_cast<uint32_t>(i))));
        network.connect(*clients.back(), server.address);
    }
    ASSERT_TRUE(network.run_until(
        [&] { return orrim_connections_count(server.object) == max_clients; }, 1.0));

    Node &late = network.add_client(address_of(99));
    const double asked = network.now;
    network.connect(late, server.address);
    ASSERT_TRUE(network.run_until([&] { return late.count(Event::disconnected) == 1; }, 1.0));
    EXPECT_EQ(late.events.back().reason_or_channel, ORRIM_CONNECTIONS_REASON_FULL);
    // One round trip, the request's answer, not a connect timeout.
    EXPECT_LE(late.events.back().time - asked, 2 * network.latency + 0.02);
    EXPECT_EQ(server.counter(ORRIM_CONNECTIONS_COUNTER_DENIALS_SENT), 1U);
    EXPECT_EQ(orrim_connections_count(late.object), 0);

    orrim_connection_t *leaving = orrim_connections_find(
        server.object, clients[1]->address.data(), static_cast<int>(clients[1]->address.size()));
    ASSERT_NE(leaving, nullptr);
    const int freed_index = orrim_connection_index(leaving);
    orrim_connection_close(leaving);
    network.connect(late, server.address);
    ASSERT_TRUE(network.run_until([&] { return connected(late); }, 1.0));
    EXPECT_EQ(
        orrim_connection_index(orrim_connections_find(server.object, late.address.data(), 16)),
        freed_index);
    EXPECT_EQ(orrim_connections_count(server.object), max_clients);
}

// Both clients are challenged while a slot is free; the second answer
// finds the server full and is denied after its address was proven.
TEST(ConnectionsHandshake, TheLastSlotGoesToTheFirstAnswerAndTheOtherIsDeniedAsFull) {
    DatagramNetwork network;
    Node &server = network.add_server(address_of(1),
                                      [](auto &, auto &, auto &config) { config.max_clients = 1; });
    Node &a = network.add_client(address_of(2));
    Node &b = network.add_client(address_of(3));
    network.connect(a, server.address);
    network.connect(b, server.address);
    network.run(0.2);
    EXPECT_TRUE(connected(a));
    EXPECT_FALSE(connected(b));
    EXPECT_EQ(b.count(Event::disconnected, ORRIM_CONNECTIONS_REASON_FULL), 1);
    EXPECT_EQ(server.counter(ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT), 2U);
    EXPECT_EQ(orrim_connections_count(server.object), 1);
}

// A request of another protocol or application gets a denial that names
// the reason and echoes the nonce, shorter than the request.
TEST(ConnectionsHandshake, ARequestThatDoesNotMatchIsDeniedWithItsReason) {
    constexpr uint64_t application = 0x0A11CE;
    struct Row {
        const char *name;
        uint16_t version;
        uint64_t application_id;
        int reason;
    };
    const std::vector<Row> rows = {
        {"a later version", ORRIM_CONNECTIONS_PROTOCOL_VERSION + 1, application,
         ORRIM_CONNECTIONS_REASON_VERSION_MISMATCH},
        {"version 0", 0, application, ORRIM_CONNECTIONS_REASON_VERSION_MISMATCH},
        // The version is the first thing compared.
        {"both", 0xFFFF, application + 1, ORRIM_CONNECTIONS_REASON_VERSION_MISMATCH},
        {"another application", ORRIM_CONNECTIONS_PROTOCOL_VERSION, application + 1,
         ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH},
        {"application 0", ORRIM_CONNECTIONS_PROTOCOL_VERSION, 0,
         ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DatagramNetwork network;
        Node &server = network.add_server(address_of(1), [](auto &, auto &, auto &config) {
            config.application_id = application;
        });
        const Address asker = address_of(7);
        std::vector<std::vector<uint8_t>> answers;
        network.filter = [&](DatagramNetwork::Datagram &datagram) {
            if (datagram.to == asker) {
                answers.push_back(datagram.bytes);
            }
            return true;
        };
        const uint64_t nonce = 0x1122334455667788;
        network.inject(asker, server.address,
                       wire::request_datagram(nonce, row.application_id, row.version));
        network.run(0.05);
        ASSERT_EQ(answers.size(), 1U);
        const std::vector<uint8_t> &denial = answers[0];
        ASSERT_EQ(denial.size(), static_cast<size_t>(wire::denial_bytes));
        EXPECT_EQ(denial[0], wire::denial);
        EXPECT_EQ(wire::nonce_of(denial), nonce);
        EXPECT_EQ(denial[9], row.reason);
        EXPECT_EQ(server.counter(ORRIM_CONNECTIONS_COUNTER_DENIALS_SENT), 1U);
        EXPECT_EQ(server.counter(ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT), 0U);
    }
}

TEST(ConnectionsHandshake, AClientOfAnotherApplicationIsToldSo) {
    DatagramNetwork network;
    Node &server = network.add_server(
        address_of(1), [](auto &, auto &, auto &config) { config.application_id = 1; });
    Node &client = network.add_client(
        address_of(2), [](auto &, auto &, auto &config) { config.application_id = 2; });
    network.connect(client, server.address);
    network.run(0.1);
    ASSERT_EQ(client.events.size(), 1U);
    EXPECT_EQ(client.events[0].kind, Event::disconnected);
    EXPECT_EQ(client.events[0].reason_or_channel, ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH);
    EXPECT_TRUE(server.events.empty());
}

// The program's verdict, asked only once the address is proven.
std::vector<Address> asked_to_accept;
int accept_all_but_three(void *, const uint8_t *address, int address_bytes) {
    asked_to_accept.emplace_back(address, address + address_bytes);
    return Address(address, address + address_bytes) == address_of(3) ? 0 : 1;
}

TEST(ConnectionsHandshake, TheAcceptFunctionDeniesAProvenClient) {
    asked_to_accept.clear();
    DatagramNetwork network;
    Node &server = network.add_server(address_of(1), [](auto &, auto &, auto &config) {
        config.accept_function = accept_all_but_three;
    });
    Node &welcome = network.add_client(address_of(2));
    Node &refused = network.add_client(address_of(3));
    // A spoofed request never reaches the program.
    network.inject(address_of(4), server.address, wire::request_datagram(5));
    network.connect(welcome, server.address);
    network.connect(refused, server.address);
    network.run(0.2);
    EXPECT_TRUE(connected(welcome));
    ASSERT_EQ(refused.events.size(), 1U);
    EXPECT_EQ(refused.events[0].reason_or_channel, ORRIM_CONNECTIONS_REASON_DENIED);
    EXPECT_EQ(server.count(Event::connected), 1);
    EXPECT_EQ(asked_to_accept, (std::vector<Address>{address_of(2), address_of(3)}));
}

}  // namespace
