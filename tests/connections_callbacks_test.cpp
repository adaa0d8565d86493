// What a program may do from inside the callbacks: close a connection
// (the one the event is about included), connect again, destroy the whole
// object (which waits for the outermost call, after which no callback
// fires), send; and what it may not: a nested receive, update or flush,
// refused with an error message and changing nothing.

#include <gtest/gtest.h>

#include <orrim_connections.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "support/connections_wire.h"
#include "support/datagram_network.h"
#include "support/log_capture.h"

namespace {

namespace wire = orrim_test::connections_wire;
using orrim_test::Address;
using orrim_test::address_of;
using orrim_test::DatagramNetwork;
using orrim_test::Event;
using orrim_test::LogCapture;
using orrim_test::Node;

bool connected(const Node &node) { return node.count(Event::connected) > 0; }

bool connect_pair(DatagramNetwork &network, Node &client, const Node &server) {
    network.connect(client, server.address);
    return network.run_until(
        [&] {
            return orrim_connection_state(client.connection()) == ORRIM_CONNECTIONS_STATE_CONNECTED;
        },
        1.0);
}

// Three messages that leave in one datagram.
void send_three(orrim_connection_t *connection) {
    for (uint8_t i = 0; i < 3; ++i) {
        ASSERT_EQ(orrim_connection_send(connection, 0, &i, 1, nullptr), ORRIM_MESSAGES_OK);
    }
}

// Destroys the node's object from inside one of its callbacks, once; the
// node then holds no object, as a program would forget it.
void destroy_from_inside(Node &node, size_t &events_at_destroy) {
    orrim_connections_destroy(node.object);
    node.object = nullptr;
    events_at_destroy = node.events.size();
}

// During its disconnected event a connection still answers its queries,
// and is already out of the count and the address index.
TEST(ConnectionsCallbacks, TheDisconnectedFunctionSeesTheConnectionOutOfCountAndIndex) {
    DatagramNetwork network;
    Node &server = network.add_server(address_of(1));
    Node &client = network.add_client(address_of(2));
    ASSERT_TRUE(connect_pair(network, client, server));
    int seen = 0;
    server.on_event = [&](Node &node, orrim_connection_t *connection, const Event &event) {
        if (event.kind != Event::disconnected) {
            return;
        }
        ++seen;
        int address_bytes = 0;
        const uint8_t *address = orrim_connection_address(connection, &address_bytes);
        EXPECT_EQ(Address(address, address + address_bytes), client.address);
        EXPECT_EQ(orrim_connection_index(connection), 0);
        EXPECT_NE(orrim_connection_messages(connection), nullptr);
        EXPECT_NE(orrim_connection_endpoint(connection), nullptr);
        EXPECT_EQ(orrim_connections_count(node.object), 0);
        EXPECT_EQ(orrim_connections_find(node.object, address, address_bytes), nullptr);
    };
    orrim_connection_close(client.connection());
    network.run(0.1);
    EXPECT_EQ(seen, 1);
}

TEST(ConnectionsCallbacks, ClosingFromInsideTheReceiveFunctionEndsDeliveryThere) {
    DatagramNetwork network;
    Node &server = network.add_server(address_of(1));
    Node &client = network.add_client(address_of(2));
    ASSERT_TRUE(connect_pair(network, client, server));
    server.on_event = [](Node &, orrim_connection_t *connection, const Event &event) {
        if (event.kind == Event::message) {
            orrim_connection_close(connection);
        }
    };
    send_three(client.connection());
    network.run(0.1);
    EXPECT_EQ(server.count(Event::message), 1);
    EXPECT_EQ(server.count(Event::disconnected, ORRIM_CONNECTIONS_REASON_CLOSED), 1);
    EXPECT_EQ(client.count(Event::disconnected, ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER), 1);
    EXPECT_EQ(orrim_connections_count(server.object), 0);
}

TEST(ConnectionsCallbacks, EitherSideMayCloseFromInsideItsConnectedFunction) {
    for (const bool server_closes : {true, false}) {
        SCOPED_TRACE(server_closes ? "the server closes" : "the client closes");
        DatagramNetwork network;
        Node &server = network.add_server(address_of(1));
        Node &client = network.add_client(address_of(2));
        Node &closer = server_closes ? server : client;
        Node &peer = server_closes ? client : server;
        closer.on_event = [](Node &, orrim_connection_t *connection, const Event &event) {
            if (event.kind == Event::connected) {
                orrim_connection_close(connection);
            }
        };
        network.connect(client, server.address);
        network.run(0.2);
        EXPECT_EQ(closer.count(Event::connected), 1);
        EXPECT_EQ(closer.count(Event::disconnected, ORRIM_CONNECTIONS_REASON_CLOSED), 1);
        EXPECT_EQ(peer.count(Event::disconnected, ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER), 1);
        EXPECT_EQ(orrim_connections_count(server.object), 0);
        EXPECT_EQ(orrim_connections_count(client.object), 0);
    }
}

// A program that closes whatever its disconnected function is told about
// (or everything) closes the connection that is ending: nothing more
// happens to it, and the object's tables stay whole.
TEST(ConnectionsCallbacks, ClosingTheEndingConnectionFromItsDisconnectedFunctionDoesNothing) {
    DatagramNetwork network;
    Node &server = network.add_server(address_of(1));
    std::vector<Node *> clients;
    for (uint32_t i = 0; i < 3; ++i) {
        clients.push_back(&network.add_client(address_of(10 + i)));
        ASSERT_TRUE(connect_pair(network, *clients.back(), server));
    }
    server.on_event = [](Node &, orrim_connection_t *connection, const Event &event) {
        if (event.kind == Event::disconnected) {
            orrim_connection_close(connection);
        }
    };
    orrim_connection_close(clients[1]->connection());
    network.run(0.1);
    EXPECT_EQ(server.count(Event::disconnected), 1);
    EXPECT_EQ(orrim_connections_count(server.object), 2);
    // The others are still served, and a newcomer gets the freed slot.
    Node &late = network.add_client(address_of(20));
    ASSERT_TRUE(connect_pair(network, late, server));
    EXPECT_EQ(orrim_connections_count(server.object), 3);
    for (const Node *client : {clients[0], clients[2], &late}) {
        orrim_connection_t *connection =
            orrim_connections_find(server.object, client->address.data(), 16);
        ASSERT_NE(connection, nullptr);
        EXPECT_EQ(orrim_connections_get(server.object, orrim_connection_index(connection)),
                  connection);
    }
    EXPECT_EQ(orrim_connections_count(server.object), 3);
}

// The natural place to try again is the disconnected function of the
// failed attempt: here, a full server's denial sends the client to
// another server.
TEST(ConnectionsCallbacks, AClientMayConnectAgainFromInsideItsDisconnectedFunction) {
    DatagramNetwork network;
    Node &full = network.add_server(address_of(1),
                                    [](auto &, auto &, auto &config) { config.max_clients = 1; });
    Node &spare = network.add_server(address_of(2));
    Node &first = network.add_client(address_of(10));
    ASSERT_TRUE(connect_pair(network, first, full));
    Node &client = network.add_client(address_of(11));
    orrim_connection_t *retry = nullptr;
    client.on_event = [&](Node &node, orrim_connection_t *, const Event &event) {
        if (event.kind == Event::disconnected && retry == nullptr) {
            retry = network.connect(node, spare.address);
        }
    };
    network.connect(client, full.address);
    network.run(0.2);
    ASSERT_EQ(client.count(Event::disconnected, ORRIM_CONNECTIONS_REASON_FULL), 1);
    ASSERT_NE(retry, nullptr);
    EXPECT_EQ(client.count(Event::connected), 1);
    EXPECT_EQ(orrim_connections_count(spare.object), 1);
    EXPECT_EQ(orrim_connection_state(client.connection()), ORRIM_CONNECTIONS_STATE_CONNECTED);
    const std::array<uint8_t, 1> message{7};
    ASSERT_EQ(orrim_connection_send(client.connection(), 0, message.data(), 1, nullptr),
              ORRIM_MESSAGES_OK);
    network.run(0.1);
    EXPECT_EQ(spare.count(Event::message), 1);
}

// Destroying the object from inside each callback: it goes when the
// outermost call returns, no callback fires after the destroy, and its
// peers are told.
TEST(ConnectionsCallbacks, DestroyingFromInsideACallbackWaitsAndEndsEveryEvent) {
    struct Row {
        const char *name;
        Event::Kind kind;
    };
    const std::vector<Row> rows = {
        {"receive", Event::message},
        {"acked", Event::acked},
        {"connected", Event::connected},
        {"disconnected", Event::disconnected},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        DatagramNetwork network;
        Node &server = network.add_server(address_of(1));
        std::vector<Node *> clients;
        for (uint32_t i = 0; i < 3; ++i) {
            clients.push_back(&network.add_client(address_of(10 + i)));
        }
        size_t events_at_destroy = 0;
        server.on_event = [&](Node &node, orrim_connection_t *, const Event &event) {
            if (event.kind == row.kind && node.object != nullptr) {
                destroy_from_inside(node, events_at_destroy);
            }
        };
        for (Node *client : clients) {
            network.connect(*client, server.address);
        }
        network.run(0.2);
        if (row.kind != Event::connected) {
            for (Node *client : clients) {
                ASSERT_EQ(orrim_connection_state(client->connection()),
                          ORRIM_CONNECTIONS_STATE_CONNECTED);
            }
            for (Node *client : clients) {
                send_three(client->connection());
                ASSERT_TRUE(orrim_connection_send(server.connection(0), 0,
                                                  reinterpret_cast<const uint8_t *>("x"), 1,
                                                  nullptr) == ORRIM_MESSAGES_OK);
            }
        }
        if (row.kind == Event::disconnected) {
            // All fall silent at once: their timeouts come in one update.
            network.filter = [&](DatagramNetwork::Datagram &datagram) {
                return datagram.to != server.address;
            };
        }
        // Long enough for a client the destroy sent no disconnect to, the
        // one whose timeout was the event, to time out in turn.
        network.run(12.0);
        ASSERT_EQ(server.object, nullptr) << "the event never came";
        EXPECT_EQ(server.events.size(), events_at_destroy) << "an event after the destroy";
        network.filter = nullptr;
        for (Node *client : clients) {
            // Each was told, by the destroy's disconnects or its timeout.
            EXPECT_EQ(orrim_connections_count(client->object), 0);
        }
    }
}

// The transmit function may destroy too, even inside the connect that
// sends the first request: connect then returns null.
TEST(ConnectionsCallbacks, DestroyingFromInsideTheTransmitFunction) {
    for (const bool while_connecting : {true, false}) {
        SCOPED_TRACE(while_connecting ? "in connect" : "in flush");
        DatagramNetwork network;
        Node &server = network.add_server(address_of(1));
        Node &client = network.add_client(address_of(2));
        size_t events_at_destroy = 0;
        bool armed = while_connecting;
        network.filter = [&](DatagramNetwork::Datagram &datagram) {
            if (armed && datagram.from == client.address && client.object != nullptr) {
                destroy_from_inside(client, events_at_destroy);
            }
            return true;
        };
        orrim_connection_t *connection = network.connect(client, server.address);
        if (while_connecting) {
            EXPECT_EQ(connection, nullptr);
        } else {
            ASSERT_TRUE(network.run_until([&] { return connected(client); }, 1.0));
            armed = true;
            send_three(client.connection());
        }
        network.run(0.5);
        EXPECT_EQ(client.object, nullptr);
        EXPECT_EQ(client.events.size(), events_at_destroy);
        if (!while_connecting) {
            EXPECT_EQ(server.count(Event::disconnected, ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER),
                      1);
        }
    }
}

// Inside every callback, each tick call on the same object is refused:
// one error message, no counter changed, nothing sent; the outer call
// goes on as if it had not been made.
TEST(ConnectionsCallbacks, ANestedTickCallIsRefusedAndChangesNothing) {
    using Call = std::function<int(orrim_connections_t *, double)>;
    const wire::Bytes request = wire::request_datagram(1);
    const Address stranger = address_of(99);
    struct Tick {
        const char *name;
        Call call;
    };
    const std::vector<Tick> calls = {
        {"orrim_connections_receive",
         [&](orrim_connections_t *object, double now) {
             return orrim_connections_receive(object, stranger.data(), 16, request.data(),
                                              static_cast<int>(request.size()), now);
         }},
        {"orrim_connections_update",
         [](orrim_connections_t *object, double now) {
             orrim_connections_update(object, now + 100.0);
             return 0;
         }},
        {"orrim_connections_flush",
         [](orrim_connections_t *object, double now) {
             orrim_connections_flush(object, now + 100.0);
             return 0;
         }},
    };
    const std::vector<std::pair<const char *, Event::Kind>> callbacks = {
        {"connected", Event::connected},
        {"receive", Event::message},
        {"acked", Event::acked},
        {"disconnected", Event::disconnected},
    };
    for (const Tick &tick : calls) {
        for (const auto &[callback, kind] : callbacks) {
            SCOPED_TRACE(std::string(tick.name) + " from " + callback);
            LogCapture log(ORRIM_LOG_LEVEL_ERROR);
            DatagramNetwork network;
            Node &server = network.add_server(address_of(1));
            Node &client = network.add_client(address_of(2));
            int nested = 0;
            server.on_event = [&, kind = kind](Node &node, orrim_connection_t *, const Event &e) {
                if (e.kind != kind || nested > 0) {
                    return;
                }
                ++nested;
                const uint64_t *counters = orrim_connections_counters(node.object);
                const std::vector<uint64_t> before(counters,
                                                   counters + ORRIM_CONNECTIONS_COUNTER_COUNT);
                const uint64_t datagrams = node.datagrams_sent;
                const size_t events = node.events.size();
                EXPECT_EQ(tick.call(node.object, network.now), 0);
                EXPECT_EQ(
                    std::vector<uint64_t>(counters, counters + ORRIM_CONNECTIONS_COUNTER_COUNT),
                    before);
                EXPECT_EQ(node.datagrams_sent, datagrams);
                EXPECT_EQ(node.events.size(), events);
            };
            ASSERT_TRUE(connect_pair(network, client, server));
            const uint8_t message = 1;
            ASSERT_EQ(orrim_connection_send(client.connection(), 0, &message, 1, nullptr),
                      ORRIM_MESSAGES_OK);
            ASSERT_EQ(orrim_connection_send(server.connection(0), 0, &message, 1, nullptr),
                      ORRIM_MESSAGES_OK);
            network.run(0.2);
            orrim_connection_close(client.connection());
            network.run(0.1);
            ASSERT_EQ(nested, 1) << "the callback never fired";
            ASSERT_EQ(log.count(), 1);
            EXPECT_TRUE(log.mentions(tick.name)) << log.lines()[0];
            EXPECT_TRUE(log.mentions("inside a callback")) << log.lines()[0];
            // The outer call went on: the connection lived its life.
            EXPECT_EQ(server.count(Event::message), 1);
            EXPECT_EQ(server.count(Event::disconnected, ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER),
                      1);
        }
    }
}

// From the transmit function too, which the refusal covers on a client
// as on a server.
TEST(ConnectionsCallbacks, ANestedReceiveFromTheTransmitFunctionIsRefused) {
    LogCapture log(ORRIM_LOG_LEVEL_ERROR);
    DatagramNetwork network;
    Node &server = network.add_server(address_of(1));
    Node &client = network.add_client(address_of(2));
    int refused = 0;
    network.filter = [&](DatagramNetwork::Datagram &datagram) {
        Node *sender = network.find(datagram.from);
        const wire::Bytes junk{wire::keepalive, 0, 0, 0, 0, 0, 0, 0, 0};
        const uint64_t received = orrim_connections_counters(
            sender->object)[ORRIM_CONNECTIONS_COUNTER_DATAGRAMS_RECEIVED];
        refused += orrim_connections_receive(sender->object, datagram.to.data(), 16, junk.data(),
                                             static_cast<int>(junk.size()), network.now) == 0
                       ? 1
                       : 0;
        EXPECT_EQ(orrim_connections_counters(
                      sender->object)[ORRIM_CONNECTIONS_COUNTER_DATAGRAMS_RECEIVED],
                  received);
        return true;
    };
    ASSERT_TRUE(connect_pair(network, client, server));
    network.filter = nullptr;
    EXPECT_GE(refused, 3);
    EXPECT_EQ(log.count(), refused);
}

// Sending from inside the receive function is how a server answers: the
// reply goes at the tick's flush.
TEST(ConnectionsCallbacks, TheReceiveFunctionMayReplyOnAnyConnection) {
    DatagramNetwork network;
    Node &server = network.add_server(address_of(1));
    Node &a = network.add_client(address_of(2));
    Node &b = network.add_client(address_of(3));
    ASSERT_TRUE(connect_pair(network, a, server));
    ASSERT_TRUE(connect_pair(network, b, server));
    server.on_event = [&](Node &node, orrim_connection_t *from, const Event &event) {
        if (event.kind != Event::message) {
            return;
        }
        // To everyone: the sender and the other.
        for (int index = 0; index < 2; ++index) {
            orrim_connection_t *to = orrim_connections_get(node.object, index);
            ASSERT_NE(to, nullptr);
            EXPECT_EQ(orrim_connection_send(to, 0, event.bytes.data(),
                                            static_cast<int>(event.bytes.size()), nullptr),
                      ORRIM_MESSAGES_OK);
        }
        EXPECT_EQ(orrim_connection_owner(from), node.object);
    };
    const uint8_t message[] = {4, 2};
    ASSERT_EQ(orrim_connection_send(a.connection(), 0, message, 2, nullptr), ORRIM_MESSAGES_OK);
    network.run(0.1);
    EXPECT_EQ(a.count(Event::message), 1);
    EXPECT_EQ(b.count(Event::message), 1);
}

}  // namespace
