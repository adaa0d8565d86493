// The C++ layer of the connection library over an in-memory wire: capturing
// lambdas as every callback, a server's connections with their contexts,
// slots, addresses and lookups, messages both ways with their ids and
// acknowledgements, closes from either side, refusals by name, a client
// restarting on its address, foreign and forged datagrams, moves, a
// destroy that still reaches the peers, and each failed allocation of
// creation giving nothing and leaking nothing (the captures included).

#include <gtest/gtest.h>

#include <orrim_connections.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/datagram_network.h"
#include "support/random.h"
#include "support/recording_allocator.h"

namespace {

using orrim_test::Address;
using orrim_test::address_of;
using Bytes = std::vector<uint8_t>;

// Copies the bytes out, so what a test records does not depend on how long the callable's view
// stays usable.
std::string text_of(orrim::ByteView bytes) { return std::string(bytes.begin(), bytes.end()); }
Address address_in(orrim::ByteView bytes) { return Address(bytes.begin(), bytes.end()); }

// Wrapped objects at addresses of their own; a datagram sent in one tick's
// flush arrives in the next tick, between the updates and the flushes.
class Wire {
public:
    // Owns copies of both addresses and the payload, because delivery comes in a later step than
    // the transmit call that passed them as views.
    struct Datagram {
        Address from;
        Address to;
        Bytes bytes;
    };

    // One clock for every object on the wire. run() moves it forward; tick() and inject() use it
    // as it stands.
    double now = 0.0;  // s
    // Sees each datagram sent; false drops it.
    std::function<bool(const Datagram &)> filter;

    // The transmit callable of the object at `from`.
    auto transmit_from(const Address &from) {
        // The sender's address is captured by value but the wire by pointer, so the wire must
        // outlive each object holding this callable, including whatever that object sends while it
        // is destroyed. Hence each test declares its Wire first.
        return [this, from](orrim::ByteView to, orrim::ByteView datagram) {
            Datagram sent{from, Address(to.begin(), to.end()),
                          Bytes(datagram.begin(), datagram.end())};
            // The filter decides before queueing, so a dropped datagram can't turn up in a later
            // tick. With no filter set everything passes.
            if (!filter || filter(sent)) {
                queue_.push_back(std::move(sent));
            }
        };
    }
    // Keeps a pointer to the optional, not to the object inside. A test can therefore reset or
    // remake the object and the address follows it, but the optional itself has to stay in place
    // for as long as the wire ticks.
    void attach(const Address &address, std::optional<orrim::Connections> *object) {
        nodes_.emplace_back(address, object);
    }
    // All objects given this config draw from the wire's one generator, so two of them do not
    // start on the same sequence. The config holds a pointer to that member, which ties its use to
    // the wire's lifetime.
    orrim::ConnectionsConfig config() {
        return orrim::ConnectionsConfig{}.random(
            &random_, [](void *context, uint8_t *buffer, int bytes) {
                // The lambda captures nothing; the generator reaches it as the context pointer
                // given above.
                auto &random = *static_cast<orrim_test::Random *>(context);
                for (int i = 0; i < bytes; ++i) {
                    // Keeps the low 8 bits of each draw, one draw per byte.
                    buffer[i] = static_cast<uint8_t>(random.next());
                }
                return 1;
            });
    }
    // A datagram from anyone, as a spoofer sends it; the receiver's verdict.
    bool inject(const Address &from, const Address &to, const Bytes &bytes) {
        // Goes straight to the receiver, past the queue and the filter, so the verdict is there at
        // once. A missing receiver also gives false, so a test that expects a refusal needs a
        // counter to show that the datagram was really looked at.
        orrim::Connections *node = find(to);
        return node != nullptr && node->receive(from, bytes, now);
    }
    // Objects whose optional is empty are skipped in both passes, which lets a test destroy one
    // side and keep ticking the rest.
    void tick() {
        for (auto &[address, object] : nodes_) {
            if (*object) {
                (*object)->update(now);
            }
        }
        std::deque<Datagram> due;
        // Takes the whole queue before delivering. Whatever the receivers or the flushes send from
        // here on lands in the emptied queue and waits for the next tick: a datagram flushed at
        // 0.01 s is received at 0.02 s. Replies therefore can't chase each other within one tick.
        due.swap(queue_);
        for (const Datagram &datagram : due) {
            // Looked up for each datagram, since the receiver may be gone by now; a datagram to an
            // empty address is simply lost.
            if (orrim::Connections *node = find(datagram.to)) {
                node->receive(datagram.from, datagram.bytes, now);
            }
        }
        for (auto &[address, object] : nodes_) {
            if (*object) {
                (*object)->flush(now);
            }
        }
    }
    void run(double seconds, double step = 0.01) {
        // The small tolerance absorbs rounding in the repeated additions. run(0.2) makes 20 ticks
        // of 0.01 s; without it, a sum that fell a hair short of the end would add a 21st. The
        // clock moves before each tick, so the first one already runs at a later time.
        for (const double end = now + seconds; now < end - 1e-9;) {
            now += step;
            tick();
        }
    }
    // The last session datagram sent from `from`, to copy as a spoofer would.
    const Bytes &last_sent_from(const Address &from) { return sent_[from]; }
    // The wire does not call this itself: a test has to install a filter that does, and each call
    // replaces the sender's earlier bytes.
    void record(const Datagram &datagram) { sent_[datagram.from] = datagram.bytes; }

private:
    // Null covers both an address that was not attached and one whose object has been reset. The
    // pointer lasts until that optional is reset or given another object.
    orrim::Connections *find(const Address &address) {
        for (auto &[at, object] : nodes_) {
            if (at == address && *object) {
                return &**object;
            }
        }
        return nullptr;
    }

    orrim_test::Random random_{7, 1};
    std::deque<Datagram> queue_;
    // Not owned: the optionals belong to the tests.
    std::vector<std::pair<Address, std::optional<orrim::Connections> *>> nodes_;
    std::map<Address, Bytes> sent_;
};

// What a side's callables saw, in order.
struct Seen {
    std::vector<int> connected;  // indexes
    std::vector<std::pair<int, orrim::DisconnectReason>> disconnected;
    std::vector<std::pair<int, std::string>> messages;  // index, text
    // Grows together with messages in make_client's receive callable, so entry i of both describes
    // the same message.
    std::vector<uint64_t> message_ids;
    std::vector<uint64_t> acked;
};

// A client at `address` whose callables record into `seen`.
std::optional<orrim::Connections> make_client(Wire &wire, const Address &address, Seen &seen,
                                              const orrim::ConnectionsConfig &config) {
    // The callables hold `seen` by reference, so it has to outlive the client; the tests declare
    // it before the client for that reason.
    return orrim::Connections::create_client(
        orrim::Config{}.name("client"), orrim::MessagesConfig{}, config,
        orrim::ConnectionsCallbacks{}
            .transmit(wire.transmit_from(address))
            .connected([&seen](orrim::Connection connection) {
                seen.connected.push_back(connection.index());
            })
            .disconnected([&seen](orrim::Connection connection, orrim::DisconnectReason reason) {
                seen.disconnected.emplace_back(connection.index(), reason);
            })
            .receive(
                [&seen](orrim::Connection connection, int, uint64_t id, orrim::ByteView message) {
                    // This receive callable takes the message id as well, while the servers below
                    // use the form without it. The wrapper accepts both.
                    seen.messages.emplace_back(connection.index(), text_of(message));
                    seen.message_ids.push_back(id);
                })
            .acked([&seen](orrim::Connection, int, uint64_t id) { seen.acked.push_back(id); }),
        wire.now);
}

struct Player {
    // -1 until the connected event assigns the player.
    int slot = -1;
    std::string last;
};

TEST(ConnectionsCppWrapper, AServerConnectsRelaysAndClosesThroughLambdas) {
    Wire wire;
    const Address server_address = address_of(1);
    const Address client_address[2] = {address_of(10), address_of(11)};
    Player players[2];
    Seen server_seen;
    std::vector<orrim::Connection> server_side;  // by the connected event
    std::vector<uint64_t> ids_sent[2];           // by slot
    // Declared empty and assigned afterwards so that the callables can capture it by reference.
    // They use it during events, which come once the wire runs and the optional is filled.
    std::optional<orrim::Connections> server;
    server = orrim::Connections::create_server(
        orrim::Config{}.name("server"), orrim::MessagesConfig{}, wire.config().max_clients(2),
        orrim::ConnectionsCallbacks{}
            .transmit(wire.transmit_from(server_address))
            .connected([&](orrim::Connection connection) {
                server_seen.connected.push_back(connection.index());
                server_side.push_back(connection);
                // The same callable runs again when a client reconnects into a freed slot, so this
                // also checks that the previous player's context does not carry over.
                EXPECT_EQ(connection.context(), nullptr);
                // The index fits both arrays of two because max_clients(2) bounds the slots.
                Player &player = players[connection.index()];
                player.slot = connection.index();
                connection.set_context(&player);
                const orrim::SendOutcome welcome = connection.send(0, std::string("welcome"));
                EXPECT_TRUE(welcome);
                // Kept under the receiver's slot, to be compared later with the ids that client
                // reports.
                ids_sent[connection.index()].push_back(welcome.id);
            })
            .disconnected([&](orrim::Connection connection, orrim::DisconnectReason reason) {
                server_seen.disconnected.emplace_back(connection.index(), reason);
                // The lookup by index must still give the closing connection here, so a
                // disconnected callable can reach its state before the slot is freed.
                EXPECT_EQ(server->connection(connection.index()), connection)
                    << "still in its slot during its event";
            })
            .receive([&](orrim::Connection connection, int channel, orrim::ByteView message) {
                auto *player = static_cast<Player *>(connection.context());
                player->last = text_of(message);
                // The text was stored in the player above, so the context is not needed after the
                // close, and returning at once keeps this message from being relayed.
                if (player->last == "kick me") {
                    connection.close();  // from inside, ending its delivery here
                    return;
                }
                // Relays to every other slot, from inside the callable.
                for (int slot = 0; slot < 2; ++slot) {
                    orrim::Connection other = server->connection(slot);
                    // An empty slot gives a connection that tests false, so with one client
                    // connected nothing is sent.
                    if (other && other != connection) {
                        const orrim::SendOutcome relayed = other.send(channel, message);
                        EXPECT_TRUE(relayed);
                        ids_sent[slot].push_back(relayed.id);
                    }
                }
            }),
        wire.now);
    ASSERT_TRUE(server);
    wire.attach(server_address, &server);

    Seen seen[2];
    std::optional<orrim::Connections> clients[2];
    orrim::Connection mine[2];
    for (int c = 0; c < 2; ++c) {
        clients[c] = make_client(wire, client_address[c], seen[c], wire.config());
        ASSERT_TRUE(clients[c]);
        wire.attach(client_address[c], &clients[c]);
        // Returns a handle at once, while the connection is still being set up; the exchange
        // itself needs the ticks below. The handle stays the same one through to Connected.
        mine[c] = clients[c]->connect(server_address, wire.now);
        ASSERT_TRUE(mine[c]);
        EXPECT_EQ(mine[c].state(), orrim::ConnectionState::Connecting);
        EXPECT_EQ(address_in(mine[c].address()), server_address);
    }
    // The refused second attempt must also leave the first alone, which the Connected check
    // further down confirms.
    EXPECT_FALSE(clients[0]->connect(server_address, wire.now)) << "one connection at a time";
    wire.run(0.2);

    ASSERT_EQ(server->count(), 2);
    ASSERT_EQ(server_side.size(), 2U);
    // The slots must differ, but which client got which is not assumed: from here on the test
    // finds connections by address.
    EXPECT_NE(server_side[0].index(), server_side[1].index());
    for (int c = 0; c < 2; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(seen[c].connected, std::vector<int>{0}) << "a client's index is 0";
        EXPECT_EQ(mine[c].state(), orrim::ConnectionState::Connected);
        EXPECT_EQ(clients[c]->connection(0), mine[c]);
        ASSERT_EQ(seen[c].messages.size(), 1U);
        EXPECT_EQ(seen[c].messages[0].second, "welcome");
        const orrim::Connection on_server = server->find(client_address[c]);
        ASSERT_TRUE(on_server);
        EXPECT_EQ(address_in(on_server.address()), client_address[c]);
        EXPECT_EQ(static_cast<Player *>(on_server.context())->slot, on_server.index());
        EXPECT_EQ(server->connection(on_server.index()), on_server);
        EXPECT_NE(on_server.messages(), nullptr);
        EXPECT_EQ(orrim_messages_endpoint(on_server.messages()), on_server.endpoint());
    }
    EXPECT_FALSE(server->find(address_of(99)));
    // With two slots the valid indexes are 0 and 1, so 2 is the first one out of range and must
    // give an empty connection.
    EXPECT_FALSE(server->connection(2));

    const orrim::SendOutcome sent = mine[0].send(0, std::string("hello"));
    ASSERT_TRUE(sent);
    wire.run(0.2);
    const orrim::Connection first = server->find(client_address[0]);
    EXPECT_EQ(static_cast<Player *>(first.context())->last, "hello");
    ASSERT_EQ(seen[1].messages.size(), 2U);
    EXPECT_EQ(seen[1].messages[1].second, "hello") << "relayed to the other client";
    EXPECT_EQ(seen[0].messages.size(), 1U) << "not back to its sender";
    // Two ids in order, the welcome's and the relayed message's, as the server's sends returned
    // them for that slot.
    EXPECT_EQ(seen[1].message_ids, ids_sent[server->find(client_address[1]).index()]);
    EXPECT_EQ(seen[0].acked, std::vector<uint64_t>{sent.id});

    mine[0].close();
    // No tick has run since the close, so the event must have come before close() returned.
    ASSERT_EQ(seen[0].disconnected.size(), 1U) << "inside close";
    EXPECT_EQ(seen[0].disconnected[0].second, orrim::DisconnectReason::Closed);
    EXPECT_EQ(clients[0]->count(), 0);
    // Read before the wire runs: the server has not yet heard of the close, so its connection
    // still has its slot.
    const int freed_slot = first.index();
    wire.run(0.1);
    ASSERT_EQ(server_seen.disconnected.size(), 1U);
    EXPECT_EQ(server_seen.disconnected[0],
              std::make_pair(freed_slot, orrim::DisconnectReason::ClosedByPeer));
    EXPECT_EQ(server->count(), 1);
    EXPECT_STREQ(orrim::name(orrim::DisconnectReason::ClosedByPeer), "closed by peer");

    // The freed slot is the next client's.
    mine[0] = clients[0]->connect(server_address, wire.now);
    wire.run(0.2);
    // The other client still holds the second of two slots, so the freed one is the only place
    // left.
    EXPECT_EQ(server->find(client_address[0]).index(), freed_slot);
    // Two first connections plus the reconnect; the disconnect in between does not lower the
    // count.
    EXPECT_EQ(server->counters()[ORRIM_CONNECTIONS_COUNTER_CONNECTED], 3U);

    // The server's receive callable closes the connection it came on.
    const int kicked_slot = server->find(client_address[1]).index();
    ASSERT_TRUE(mine[1].send(0, std::string("kick me")));
    wire.run(0.1);
    ASSERT_EQ(server_seen.disconnected.size(), 2U);
    EXPECT_EQ(server_seen.disconnected[1],
              std::make_pair(kicked_slot, orrim::DisconnectReason::Closed));
    ASSERT_EQ(seen[1].disconnected.size(), 1U);
    EXPECT_EQ(seen[1].disconnected[0].second, orrim::DisconnectReason::ClosedByPeer);
    EXPECT_FALSE(server->find(client_address[1]));
}

TEST(ConnectionsCppWrapper, AFullServerAndARefusingAcceptAreToldByName) {
    Wire wire;
    const Address server_address = address_of(1);
    std::vector<Address> asked;  // the addresses accept saw
    // Captured by reference in accept, so each case below can switch the answer on the same
    // server.
    bool admit = true;
    // Declared before the server, which releases its blocks through it when destroyed.
    orrim_test::RecordingAllocator allocator;
    std::optional<orrim::Connections> server = orrim::Connections::create_server(
        orrim::Config{}.allocator(&allocator, &orrim_test::RecordingAllocator::allocate,
                                  &orrim_test::RecordingAllocator::release),
        orrim::MessagesConfig{}, wire.config().max_clients(1),
        orrim::ConnectionsCallbacks{}
            .transmit(wire.transmit_from(server_address))
            .accept([&](orrim::ByteView address) {
                asked.push_back(address_in(address));
                return admit;
            }),
        wire.now);
    ASSERT_TRUE(server);
    wire.attach(server_address, &server);

    struct Case {
        const char *name;
        bool admit;
        orrim::DisconnectReason reason;
    };
    // The order matters: "full" needs the first client still connected, and "denied" needs it
    // gone. Each name is also the text expected from orrim::name.
    const Case cases[] = {{"full", true, orrim::DisconnectReason::Full},
                          {"denied", false, orrim::DisconnectReason::Denied}};
    Seen first_seen;
    std::optional<orrim::Connections> first =
        make_client(wire, address_of(10), first_seen, wire.config());
    wire.attach(address_of(10), &first);
    first->connect(server_address, wire.now);
    wire.run(0.2);
    ASSERT_EQ(server->count(), 1);
    // Asked once for the one connection.
    EXPECT_EQ(asked, std::vector<Address>{address_of(10)});

    // The wire holds on to each client until the end.
    Seen seen[std::size(cases)];
    std::optional<orrim::Connections> clients[std::size(cases)];
    for (size_t c = 0; c < std::size(cases); ++c) {
        const Case &test = cases[c];
        SCOPED_TRACE(test.name);
        if (!test.admit) {
            first.reset();  // its disconnects free the one place
            wire.run(0.1);
            // With the place free, a refusal in this case can come from accept but not from the
            // limit.
            ASSERT_EQ(server->count(), 0);
        }
        admit = test.admit;
        const Address address = address_of(20 + static_cast<uint32_t>(c));
        clients[c] = make_client(wire, address, seen[c], wire.config());
        wire.attach(address, &clients[c]);
        // Clients are made without this allocator, so the count covers the server alone.
        const int64_t allocations = allocator.allocations();
        clients[c]->connect(server_address, wire.now);
        wire.run(0.3);
        EXPECT_EQ(allocator.allocations(), allocations) << "nothing allocated for a refusal";
        EXPECT_TRUE(seen[c].connected.empty());
        ASSERT_EQ(seen[c].disconnected.size(), 1U);
        EXPECT_EQ(seen[c].disconnected[0].second, test.reason);
        EXPECT_STREQ(orrim::name(seen[c].disconnected[0].second), test.name);
        EXPECT_EQ(clients[c]->count(), 0);
    }
}

TEST(ConnectionsCppWrapper, OnlyTransmitIsRequiredAndMovesKeepTheCallables) {
    Wire wire;
    const Address server_address = address_of(1);
    const Address client_address = address_of(10);
    std::vector<std::string> received;
    std::optional<orrim::Connections> server = orrim::Connections::create_server(
        orrim::Config{}, orrim::MessagesConfig{}, wire.config(),
        orrim::ConnectionsCallbacks{}
            .transmit(wire.transmit_from(server_address))
            .receive([&received](orrim::Connection, int, orrim::ByteView message) {
                received.push_back(text_of(message));
            }),
        wire.now);
    auto callbacks = orrim::ConnectionsCallbacks{}.transmit(wire.transmit_from(client_address));
    std::optional<orrim::Connections> made = orrim::Connections::create_client(
        orrim::Config{}, orrim::MessagesConfig{}, wire.config(), std::move(callbacks), wire.now);
    // The client was given nothing but transmit, so connecting and closing below must cope with
    // every other callable being absent.
    ASSERT_TRUE(server && made);
    orrim::Connection connection = made->connect(server_address, wire.now);
    // Queued before the acceptance, sent once it comes.
    EXPECT_TRUE(connection.send(0, std::string("early")));

    // The handle was taken before the move and must keep working through this move and the one
    // into `client`, with the queued message intact.
    orrim::Connections moved = std::move(*made);
    // Tests the moved-from object, not the optional, which still holds a value.
    EXPECT_FALSE(*made);
    std::optional<orrim::Connections> client;
    client.emplace(std::move(moved));
    // Attached after the last move, since the wire follows the optional's address. Nothing sent by
    // connect is lost meanwhile, because the queue waits for the first tick.
    wire.attach(server_address, &server);
    wire.attach(client_address, &client);
    wire.run(0.3);
    EXPECT_EQ(connection.state(), orrim::ConnectionState::Connected);
    EXPECT_EQ(received, std::vector<std::string>{"early"});

    // A default handle belongs to no connection: send reports Invalid, and close must return
    // without harm.
    EXPECT_EQ(orrim::Connection{}.send(0, std::string("x")).result, orrim::SendResult::Invalid);
    orrim::Connection{}.close();
}

TEST(ConnectionsCppWrapper, AClientThatCrashesTimesOutOrIsReplacedByItsRestart) {
    struct Case {
        const char *name;
        bool restarts;
        orrim::DisconnectReason reason;
    };
    const Case cases[] = {{"silent", false, orrim::DisconnectReason::TimedOut},
                          {"restarted", true, orrim::DisconnectReason::Replaced}};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Wire wire;
        const Address server_address = address_of(1);
        const Address client_address = address_of(10);
        Seen server_seen;
        // Filled beside server_seen.disconnected, one time per event.
        std::vector<double> ended_at;  // s
        std::optional<orrim::Connections> server = orrim::Connections::create_server(
            orrim::Config{}, orrim::MessagesConfig{}, wire.config(),
            orrim::ConnectionsCallbacks{}
                .transmit(wire.transmit_from(server_address))
                .connected([&](orrim::Connection connection) {
                    server_seen.connected.push_back(connection.index());
                })
                .disconnected([&](orrim::Connection connection, orrim::DisconnectReason reason) {
                    server_seen.disconnected.emplace_back(connection.index(), reason);
                    ended_at.push_back(wire.now);
                }),
            wire.now);
        wire.attach(server_address, &server);
        Seen seen[2];
        std::optional<orrim::Connections> client =
            make_client(wire, client_address, seen[0], wire.config());
        wire.attach(client_address, &client);
        client->connect(server_address, wire.now);
        // Keepalives hold an idle pair together past the timeout.
        const float timeout_s = wire.config().raw().timeout_ms / 1000.0f;
        // Longer than the timeout with no messages sent, so a pair without keepalives would have
        // been dropped by now.
        wire.run(timeout_s + 1.0);
        ASSERT_EQ(server_seen.connected.size(), 1U);
        ASSERT_TRUE(server_seen.disconnected.empty());

        // It crashes: its last words never leave.
        wire.filter = [](const Wire::Datagram &) { return false; };
        client.reset();
        wire.filter = nullptr;
        const double crashed = wire.now;
        if (test.restarts) {
            // Reuses the attached optional, so the new client answers at the old address, and a
            // fresh Seen keeps its events apart from the first one's.
            client = make_client(wire, client_address, seen[1], wire.config());
            client->connect(server_address, wire.now);
            wire.run(0.2);
            EXPECT_EQ(server_seen.connected.size(), 2U);
            EXPECT_EQ(seen[1].connected.size(), 1U);
            // Two connects but one connection: the restart took over from the old session and did
            // not sit beside it.
            EXPECT_EQ(server->count(), 1);
        } else {
            wire.run(timeout_s + 0.5);
            EXPECT_EQ(server->count(), 0);
        }
        ASSERT_EQ(server_seen.disconnected.size(), 1U);
        EXPECT_EQ(server_seen.disconnected[0].second, test.reason);
        if (!test.restarts) {
            // Heard last at most a keepalive interval before the crash.
            const double keepalive_s = wire.config().raw().keepalive_ms / 1000.0;
            const double tick_s = 0.01;
            // The timeout runs from the last datagram heard, which may be up to a keepalive
            // interval and a tick older than the crash. Were the timeout 5 s and the keepalive 1
            // s, the end would have to fall between 3.99 s and 5.01 s after it.
            EXPECT_GE(ended_at[0] - crashed, timeout_s - keepalive_s - tick_s);
            EXPECT_LE(ended_at[0] - crashed, timeout_s + tick_s);
        }
    }
}

TEST(ConnectionsCppWrapper, ForeignAndForgedDatagramsAreDroppedAndCounted) {
    Wire wire;
    const Address server_address = address_of(1);
    const Address client_address = address_of(10);
    const Address spoofer = address_of(66);
    Seen server_seen;
    std::optional<orrim::Connections> server = orrim::Connections::create_server(
        orrim::Config{}, orrim::MessagesConfig{}, wire.config(),
        orrim::ConnectionsCallbacks{}
            .transmit(wire.transmit_from(server_address))
            .disconnected([&](orrim::Connection connection, orrim::DisconnectReason reason) {
                server_seen.disconnected.emplace_back(connection.index(), reason);
            })
            .receive([&](orrim::Connection connection, int, orrim::ByteView message) {
                server_seen.messages.emplace_back(connection.index(), text_of(message));
            }),
        wire.now);
    wire.attach(server_address, &server);
    Seen seen;
    std::optional<orrim::Connections> client =
        make_client(wire, client_address, seen, wire.config());
    wire.attach(client_address, &client);
    // Records each datagram and lets it through, so the traffic is unchanged.
    wire.filter = [&wire](const Wire::Datagram &datagram) {
        wire.record(datagram);
        return true;
    };
    orrim::Connection connection = client->connect(server_address, wire.now);
    wire.run(0.2);
    ASSERT_TRUE(connection.send(0, std::string("mine")));
    // Two ticks: one to flush the message, the next to deliver it.
    wire.run(0.02);
    ASSERT_EQ(server_seen.messages.size(), 1U);
    // A copy, because the client's later sends overwrite the recorded buffer.
    const Bytes copy = wire.last_sent_from(client_address);
    ASSERT_GE(copy.size(), static_cast<size_t>(ORRIM_CONNECTIONS_SESSION_HEADER_BYTES));
    Bytes forged = copy;
    // Flips a single bit and leaves the rest as the client sent it, so the session is the one
    // thing wrong with this datagram.
    forged[1] ^= 0x01;  // the session id's first byte

    // The pointer is kept and read again after the injections, so it must show the live counts;
    // the two values below are copies to compare against.
    const uint64_t *counters = server->counters();
    const uint64_t unknown = counters[ORRIM_CONNECTIONS_COUNTER_UNKNOWN_ADDRESS];
    const uint64_t other = counters[ORRIM_CONNECTIONS_COUNTER_OTHER_SESSION];
    // Each injection gets one thing wrong: here the session is right and the address is not, in
    // the next the reverse. The separate counters show that each was dropped for its own reason.
    EXPECT_FALSE(wire.inject(spoofer, server_address, copy)) << "a real session from elsewhere";
    EXPECT_FALSE(wire.inject(client_address, server_address, forged)) << "a guessed session";
    EXPECT_EQ(counters[ORRIM_CONNECTIONS_COUNTER_UNKNOWN_ADDRESS], unknown + 1);
    EXPECT_EQ(counters[ORRIM_CONNECTIONS_COUNTER_OTHER_SESSION], other + 1);
    // Time for any late effect to show: no second delivery, no disconnect, and the real client
    // still connected.
    wire.run(0.2);
    EXPECT_EQ(server_seen.messages.size(), 1U);
    EXPECT_TRUE(server_seen.disconnected.empty());
    EXPECT_EQ(server->count(), 1);
}

TEST(ConnectionsCppWrapper, DestroyingTheServerStillTellsEveryClient) {
    Wire wire;
    const Address server_address = address_of(1);
    std::optional<orrim::Connections> server = orrim::Connections::create_server(
        orrim::Config{}, orrim::MessagesConfig{}, wire.config(),
        orrim::ConnectionsCallbacks{}.transmit(wire.transmit_from(server_address)), wire.now);
    wire.attach(server_address, &server);
    Seen seen[3];
    std::optional<orrim::Connections> clients[3];
    for (int c = 0; c < 3; ++c) {
        clients[c] = make_client(wire, address_of(10 + c), seen[c], wire.config());
        wire.attach(address_of(10 + c), &clients[c]);
        clients[c]->connect(server_address, wire.now);
    }
    wire.run(0.2);
    ASSERT_EQ(server->count(), 3);
    // The datagrams are queued in the wire, which outlives the server. Its optional is now empty,
    // so later ticks skip it and still deliver to the clients.
    server.reset();  // the disconnects go through the server's transmit
    wire.run(0.05);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        ASSERT_EQ(seen[c].disconnected.size(), 1U);
        EXPECT_EQ(seen[c].disconnected[0].second, orrim::DisconnectReason::ClosedByPeer);
    }
}

TEST(ConnectionsCppWrapper, EachFailedAllocationGivesNothingAndLeaksNothing) {
    auto through = [](orrim_test::RecordingAllocator &allocator) {
        return orrim::Config{}.allocator(&allocator, &orrim_test::RecordingAllocator::allocate,
                                         &orrim_test::RecordingAllocator::release);
    };
    // Three callables each hold a share of the witness, so its use count shows whether any of them
    // outlived a failed creation.
    auto create = [](const orrim::Config &config, const std::shared_ptr<int> &witness) {
        return orrim::Connections::create_server(
            config, orrim::MessagesConfig{}, orrim::ConnectionsConfig{},
            orrim::ConnectionsCallbacks{}
                .transmit([witness](orrim::ByteView, orrim::ByteView) {})
                .connected([witness](orrim::Connection) {})
                .receive([witness](orrim::Connection, int, orrim::ByteView) {}));
    };
    int blocks = 0;
    {
        orrim_test::RecordingAllocator allocator;
        auto server = create(through(allocator), std::make_shared<int>(0));
        ASSERT_TRUE(server);
        // Read while the server is still alive, so it counts the allocations of a successful
        // creation. The server then goes before the allocator it releases into.
        blocks = static_cast<int>(allocator.allocations());
    }
    // With more than one block, some failures strike partway through, when earlier blocks have to
    // be given back.
    ASSERT_GT(blocks, 1);
    for (int k = 1; k <= blocks; ++k) {
        SCOPED_TRACE(k);
        orrim_test::RecordingAllocator allocator;
        const orrim::Config config = through(allocator);
        // A fresh allocator each time, so k counts from creation's first allocation; the loop
        // reaches each one that the successful run made.
        allocator.fail_allocation(k);
        auto witness = std::make_shared<int>(0);
        auto server = create(config, witness);
        EXPECT_FALSE(server.has_value());
        EXPECT_EQ(allocator.live_blocks(), 0U);
        // Just the local pointer is left, since `create` takes it by reference. One surviving
        // capture would make it at least 2.
        EXPECT_EQ(witness.use_count(), 1);
    }
}

}  // namespace
