// The handshake and the session: a client connects, both sides exchange
// messages, and either side's close reaches the other; the answers a
// server gives to sources that have not proven themselves.

#include <gtest/gtest.h>

#include <orrim_connections.h>

#include <vector>

#include "support/datagram_network.h"

namespace {

using orrim_test::address_of;
using orrim_test::DatagramNetwork;
using orrim_test::Event;
using orrim_test::Node;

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

}  // namespace
