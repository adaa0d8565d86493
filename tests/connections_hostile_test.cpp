// Datagrams from sources that lie about their address: floods of
// requests, of short and malformed datagrams, of answers that do not
// verify and of session datagrams, from many forged addresses, cost the
// server no memory, no connection and no more bytes out than in, and do
// not keep a genuine client out; replayed, stale and altered challenge
// answers are refused; datagrams of another session or with flags are
// dropped at a known address; a client takes handshake datagrams only
// from its server with its nonce.

#include <gtest/gtest.h>

#include <orrim_connections.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/connections_wire.h"
#include "support/datagram_network.h"
#include "support/random.h"
#include "support/recording_allocator.h"

namespace {

namespace wire = orrim_test::connections_wire;
using orrim_test::Address;
using orrim_test::address_of;
using orrim_test::DatagramNetwork;
using orrim_test::Event;
using orrim_test::Node;
using orrim_test::Random;
using orrim_test::RecordingAllocator;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t first_forged = 100000;

uint32_t number_of(const Address &address) {
    uint32_t number = 0;
    for (int i = 0; i < 4; ++i) {
        number |= uint32_t{address[static_cast<size_t>(4 + i)]} << (8 * i);
    }
    return number;
}

bool forged(const Address &address) { return number_of(address) >= first_forged; }

bool connected(const Node &node) { return node.count(Event::connected) > 0; }

// A server whose allocations are recorded, and what the network carried
// from it to forged addresses.
class ConnectionsHostile : public ::testing::Test {
protected:
    void SetUp() override {
        server = &network.add_server(address_of(1), [this](auto &endpoint, auto &, auto &) {
            allocator.install(&endpoint);
        });
        ASSERT_NE(server->object, nullptr);
        network.filter = [this](DatagramNetwork::Datagram &datagram) {
            if (forged(datagram.to)) {
                bytes_to_forged += datagram.bytes.size();
                ++datagrams_to_forged;
                to_forged.push_back(datagram);
            }
            return true;
        };
    }

    // Injects `datagram` from the n-th forged address.
    void inject(uint32_t n, const Bytes &datagram) {
        bytes_injected += datagram.size();
        network.inject(address_of(first_forged + n), server->address, datagram);
    }

    uint64_t counter(int index) const { return server->counter(index); }

    double ratio() const {
        return static_cast<double>(counter(ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_OUT)) /
               static_cast<double>(counter(ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_IN));
    }

    // Declared before the network, whose objects allocate from it and
    // whose last disconnects pass the filter that counts into them.
    RecordingAllocator allocator;
    uint64_t bytes_injected = 0;
    uint64_t bytes_to_forged = 0;
    uint64_t datagrams_to_forged = 0;
    std::vector<DatagramNetwork::Datagram> to_forged;
    DatagramNetwork network;
    Node *server = nullptr;
};

TEST_F(ConnectionsHostile, AFloodOfRequestsFromForgedAddressesCostsNothingAndAGenuineClientGetsIn) {
    constexpr uint32_t per_tick = 200;
    const int64_t allocations = allocator.allocations();
    uint32_t sent = 0;
    for (int tick = 0; tick < 50; ++tick) {
        for (uint32_t i = 0; i < per_tick; ++i, ++sent) {
            inject(sent, wire::request_datagram(sent));
        }
        network.run(0.01);
    }
    EXPECT_EQ(allocator.allocations(), allocations);
    EXPECT_EQ(orrim_connections_count(server->object), 0);
    EXPECT_TRUE(server->events.empty());
    EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT), sent);
    EXPECT_EQ(datagrams_to_forged, sent);
    EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_IN), bytes_injected);
    EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_OUT), bytes_to_forged);
    EXPECT_LE(bytes_to_forged, bytes_injected);
    EXPECT_LE(ratio(), 1.0);

    // The flood goes on while a genuine client connects.
    Node &client = network.add_client(address_of(2));
    network.connect(client, server->address);
    for (int tick = 0; tick < 20; ++tick) {
        for (uint32_t i = 0; i < per_tick; ++i, ++sent) {
            inject(sent, wire::request_datagram(sent));
        }
        network.run(0.01);
    }
    EXPECT_TRUE(connected(client));
    EXPECT_EQ(orrim_connections_count(server->object), 1);
    EXPECT_LE(bytes_to_forged, bytes_injected);
    EXPECT_LE(ratio(), 1.0);
}

// Every datagram of these floods is dropped before any work that costs:
// nothing allocated, nothing sent back, each counted where it belongs.
TEST_F(ConnectionsHostile, FloodsOfJunkAreDroppedAndCountedWithoutAnAnswer) {
    Random random(7, 1);
    struct Row {
        const char *name;
        std::function<Bytes(uint32_t)> datagram;
        int counter;
        // Or here: a kind that only a client takes is out of turn at a
        // server, whatever its length.
        int or_counter = -1;
    };
    const std::vector<Row> rows = {
        {"one byte of each kind", [](uint32_t n) { return Bytes{static_cast<uint8_t>(n % 16)}; },
         ORRIM_CONNECTIONS_COUNTER_MALFORMED, ORRIM_CONNECTIONS_COUNTER_UNEXPECTED},
        {"one random byte", [&](uint32_t) { return Bytes{static_cast<uint8_t>(random.next())}; },
         ORRIM_CONNECTIONS_COUNTER_MALFORMED, ORRIM_CONNECTIONS_COUNTER_UNEXPECTED},
        {"a request a byte short",
         [](uint32_t n) {
             Bytes request = wire::request_datagram(n);
             request.pop_back();
             return request;
         },
         ORRIM_CONNECTIONS_COUNTER_MALFORMED},
        {"an answer a byte short",
         [](uint32_t n) {
             Bytes answer = wire::answer_datagram(wire::Challenge{n, n, {}});
             answer.pop_back();
             return answer;
         },
         ORRIM_CONNECTIONS_COUNTER_MALFORMED},
        {"an unknown kind",
         [](uint32_t n) {
             Bytes datagram(wire::request_bytes, 0);
             datagram[0] = static_cast<uint8_t>(n % 2 == 0 ? 0 : 9 + n % 7);
             return datagram;
         },
         ORRIM_CONNECTIONS_COUNTER_MALFORMED},
        {"answers with random MACs",
         [&](uint32_t n) {
             wire::Challenge challenge{n, random.next(), {}};
             for (uint8_t &byte : challenge.mac) {
                 byte = static_cast<uint8_t>(random.next());
             }
             return wire::answer_datagram(challenge);
         },
         ORRIM_CONNECTIONS_COUNTER_ANSWERS_INVALID},
        {"session datagrams of every kind",
         [&](uint32_t n) {
             const uint8_t kinds[] = {wire::payload, wire::keepalive, wire::disconnect};
             return wire::session_datagram(kinds[n % 3], random.next(),
                                           n % 3 == 0 ? Bytes(40, 0xAB) : Bytes{});
         },
         ORRIM_CONNECTIONS_COUNTER_UNKNOWN_ADDRESS},
        {"a server's datagrams sent to a server",
         [&](uint32_t n) {
             switch (n % 3) {
                 case 0:
                     return wire::accept_datagram(random.next(), random.next());
                 case 1:
                     return wire::denial_datagram(random.next(), ORRIM_CONNECTIONS_REASON_FULL);
                 default:
                     return Bytes(wire::challenge_bytes, wire::challenge);
             }
         },
         ORRIM_CONNECTIONS_COUNTER_UNEXPECTED},
    };
    // A connected client, so that the server's tables are not empty.
    Node &client = network.add_client(address_of(2));
    network.connect(client, server->address);
    ASSERT_TRUE(network.run_until([&] { return connected(client); }, 1.0));
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int64_t allocations = allocator.allocations();
        const auto counted = [&] {
            return counter(row.counter) + (row.or_counter >= 0 ? counter(row.or_counter) : 0);
        };
        const uint64_t before = counted();
        const uint64_t datagrams_before = datagrams_to_forged;
        constexpr uint32_t count = 3000;
        for (uint32_t n = 0; n < count; ++n) {
            inject(n, row.datagram(n));
            if (n % 300 == 299) {
                network.run(0.01);
            }
        }
        network.run(0.01);
        EXPECT_EQ(counted() - before, count);
        EXPECT_EQ(allocator.allocations(), allocations);
        EXPECT_EQ(datagrams_to_forged, datagrams_before);
        EXPECT_EQ(orrim_connections_count(server->object), 1);
        EXPECT_EQ(client.count(Event::disconnected), 0);
        EXPECT_EQ(server->count(Event::connected), 1);
    }
    EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_OUT),
              static_cast<uint64_t>(wire::challenge_bytes))
        << "the genuine client's challenge is the only answer to an unproven source";
}

// The flood's share of the server's answers, what the network delivered
// to forged addresses, against what they injected, for each kind of
// datagram that gets an answer: no amplification.
TEST_F(ConnectionsHostile, NoAnswerToAForgedSourceIsLongerThanWhatItSent) {
    struct Row {
        const char *name;
        Bytes datagram;
    };
    Bytes long_request = wire::request_datagram(3);
    long_request.resize(1200, 0);
    const std::vector<Row> rows = {
        {"a request", wire::request_datagram(1)},
        {"a longer request", long_request},
        {"a request of another version", wire::request_datagram(2, 0, 9)},
        {"a request of another application", wire::request_datagram(2, 77)},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const uint64_t injected_before = bytes_injected;
        const uint64_t out_before = bytes_to_forged;
        for (uint32_t n = 0; n < 100; ++n) {
            inject(n, row.datagram);
        }
        network.run(0.02);
        EXPECT_GT(bytes_to_forged - out_before, 0U);
        EXPECT_LE(bytes_to_forged - out_before, bytes_injected - injected_before);
        for (const DatagramNetwork::Datagram &answer : to_forged) {
            EXPECT_LE(answer.bytes.size(), static_cast<size_t>(wire::request_bytes));
        }
        to_forged.clear();
    }
    EXPECT_LE(ratio(), 1.0);
    EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_OUT), bytes_to_forged);
}

// What a client receives at a forged address, a spoofer who is on the
// path there could return; this hand-made client shows that the model of
// the wire is the library's, which the replays below rely on.
class ConnectionsReplay : public ConnectionsHostile {
protected:
    // Asks from `from` and returns the challenge the server sent there.
    wire::Challenge challenge_for(const Address &from, uint64_t nonce) {
        to_forged.clear();
        network.inject(from, server->address, wire::request_datagram(nonce));
        network.run(0.03);
        wire::Challenge challenge;
        EXPECT_EQ(to_forged.size(), 1U);
        EXPECT_TRUE(!to_forged.empty() && wire::read_challenge(to_forged[0].bytes, challenge));
        return challenge;
    }
    int answer(const Address &from, const Bytes &datagram) {
        return orrim_connections_receive(server->object, from.data(), static_cast<int>(from.size()),
                                         datagram.data(), static_cast<int>(datagram.size()),
                                         network.now);
    }

    const Address spoofer = address_of(first_forged + 1);
    const Address other = address_of(first_forged + 2);
};

TEST_F(ConnectionsReplay, AnAnswerCountsOnlyFromTheAddressItWasSentToAndWhileFresh) {
    const wire::Challenge challenge = challenge_for(spoofer, 42);
    EXPECT_EQ(challenge.nonce, 42U);
    const Bytes returned = wire::answer_datagram(challenge);

    EXPECT_EQ(answer(other, returned), 0);
    EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_ANSWERS_INVALID), 1U);
    EXPECT_EQ(orrim_connections_count(server->object), 0);

    EXPECT_EQ(answer(spoofer, returned), 1);
    EXPECT_EQ(orrim_connections_count(server->object), 1);
    EXPECT_NE(orrim_connections_find(server->object, spoofer.data(), 16), nullptr);
}

TEST_F(ConnectionsReplay, AnAnswerPastTheChallengesLifetimeIsStale) {
    struct Row {
        const char *name;
        double age;  // s
        bool taken;
    };
    // The default lifetime is 10 s.
    const std::vector<Row> rows = {
        {"well within", 5.0, true},
        {"just within", 9.9, true},
        {"just past", 10.1, false},
        {"long past", 100.0, false},
    };
    uint32_t n = 10;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Address from = address_of(first_forged + ++n);
        const wire::Challenge challenge = challenge_for(from, n);
        network.run(row.age, 0.1);
        const uint64_t stale = counter(ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE);
        EXPECT_EQ(answer(from, wire::answer_datagram(challenge)), row.taken ? 1 : 0);
        EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE) - stale, row.taken ? 0U : 1U);
        EXPECT_EQ(orrim_connections_find(server->object, from.data(), 16) != nullptr, row.taken);
    }
}

TEST_F(ConnectionsReplay, AChallengeFromTheServersFutureIsRefused) {
    // A server whose clock the program moved back (or a challenge not of
    // this server's time) does not take a stamp it has not reached.
    const wire::Challenge challenge = challenge_for(spoofer, 1);
    const double later = network.now;
    const Bytes returned = wire::answer_datagram(challenge);
    EXPECT_EQ(orrim_connections_receive(server->object, spoofer.data(), 16, returned.data(),
                                        static_cast<int>(returned.size()), later - 1.0),
              0);
    EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE), 1U);
}

// Each field the MAC covers, changed in one byte, fails it; the bytes
// kept for a key share are not covered, so a change there is taken.
TEST_F(ConnectionsReplay, AnAnswerChangedInAnyCoveredByteFails) {
    using Layout = wire::AnswerLayout;
    struct Row {
        const char *name;
        int offset;
    };
    const std::vector<Row> rows = {
        {"version", Layout::version},
        {"version, high byte", Layout::version + 1},
        {"application id", Layout::application_id},
        {"application id, last byte", Layout::application_id + 7},
        {"nonce", Layout::nonce},
        {"nonce, last byte", Layout::nonce + 7},
        {"stamp", Layout::stamp},
        {"stamp, last byte", Layout::stamp + 7},
        {"MAC", Layout::mac},
        {"MAC, last byte", Layout::mac + wire::mac_bytes - 1},
    };
    const wire::Challenge challenge = challenge_for(spoofer, 9);
    const Bytes returned = wire::answer_datagram(challenge);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (const uint8_t flip : {0x01, 0x80}) {
            Bytes changed = returned;
            changed[static_cast<size_t>(row.offset)] ^= flip;
            const uint64_t invalid = counter(ORRIM_CONNECTIONS_COUNTER_ANSWERS_INVALID);
            EXPECT_EQ(answer(spoofer, changed), 0);
            EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_ANSWERS_INVALID) - invalid, 1U);
            EXPECT_EQ(orrim_connections_count(server->object), 0);
        }
    }
    Bytes key_share_changed = returned;
    key_share_changed[Layout::key_share] ^= 0xFF;
    EXPECT_EQ(answer(spoofer, key_share_changed), 1);
    EXPECT_EQ(orrim_connections_count(server->object), 1);
}

// The client's answer comes again (its acceptance was lost, or the network
// doubled it): the acceptance goes again, with the same session, and
// nothing else happens.
TEST_F(ConnectionsReplay, ARepeatedAnswerFromTheConnectedAddressResendsTheAcceptance) {
    const wire::Challenge challenge = challenge_for(spoofer, 5);
    const Bytes returned = wire::answer_datagram(challenge);
    ASSERT_EQ(answer(spoofer, returned), 1);
    network.run(0.03);
    ASSERT_EQ(to_forged.size(), 2U);
    const Bytes acceptance = to_forged[1].bytes;
    ASSERT_EQ(acceptance.size(), static_cast<size_t>(wire::accept_bytes));
    EXPECT_EQ(wire::nonce_of(acceptance), 5U);

    for (int repeat = 0; repeat < 3; ++repeat) {
        to_forged.clear();
        EXPECT_EQ(answer(spoofer, returned), 1);
        ASSERT_EQ(to_forged.size(), 1U);
        EXPECT_EQ(to_forged[0].bytes, acceptance);
    }
    EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_CONNECTED), 1U);
    EXPECT_EQ(server->count(Event::connected), 1);
    EXPECT_EQ(server->count(Event::disconnected), 0);
    EXPECT_EQ(orrim_connections_count(server->object), 1);
}

// A client restarted on the address and connected again; the network then
// brings a late copy of the old client's answer, still within its
// challenge's lifetime. It is older than the connection it would replace,
// so it is refused as stale, and the new connection stays.
TEST_F(ConnectionsReplay, ALateCopyOfAnOlderAnswerDoesNotReplaceANewerConnection) {
    const Bytes old_answer = wire::answer_datagram(challenge_for(spoofer, 7));
    ASSERT_EQ(answer(spoofer, old_answer), 1);
    network.run(1.0, 0.1);
    const Bytes new_answer = wire::answer_datagram(challenge_for(spoofer, 8));
    ASSERT_EQ(answer(spoofer, new_answer), 1);
    ASSERT_EQ(server->count(Event::disconnected, ORRIM_CONNECTIONS_REASON_REPLACED), 1);
    orrim_connection_t *current = orrim_connections_find(server->object, spoofer.data(), 16);
    ASSERT_NE(current, nullptr);

    const uint64_t stale = counter(ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE);
    EXPECT_EQ(answer(spoofer, old_answer), 0);
    EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE) - stale, 1U);
    EXPECT_EQ(server->count(Event::disconnected, ORRIM_CONNECTIONS_REASON_REPLACED), 1);
    EXPECT_EQ(orrim_connections_find(server->object, spoofer.data(), 16), current);
    EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_CONNECTED), 2U);
}

// With the session from the acceptance, the hand-made client is the
// server's peer; without it nothing of its address counts.
class ConnectionsSession : public ConnectionsReplay {
protected:
    void SetUp() override {
        ConnectionsReplay::SetUp();
        ASSERT_EQ(answer(spoofer, wire::answer_datagram(challenge_for(spoofer, 5))), 1);
        network.run(0.03);
        ASSERT_EQ(to_forged.size(), 2U);
        session = wire::get(to_forged[1].bytes, 9, 8);
        connection = orrim_connections_find(server->object, spoofer.data(), 16);
        ASSERT_NE(connection, nullptr);
    }

    uint64_t session = 0;
    orrim_connection_t *connection = nullptr;
};

TEST_F(ConnectionsSession, DatagramsOfAnotherSessionAtAKnownAddressAreDroppedAndCounted) {
    for (const uint8_t kind : {wire::payload, wire::keepalive, wire::disconnect}) {
        SCOPED_TRACE(kind);
        for (const uint64_t wrong : {session ^ 1, session ^ (uint64_t{1} << 63), uint64_t{0}}) {
            const uint64_t other_session = counter(ORRIM_CONNECTIONS_COUNTER_OTHER_SESSION);
            EXPECT_EQ(answer(spoofer, wire::session_datagram(kind, wrong, Bytes(12, 0))), 0);
            EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_OTHER_SESSION) - other_session, 1U);
        }
        // The right session from another address is that address's, which
        // has no connection.
        const uint64_t unknown = counter(ORRIM_CONNECTIONS_COUNTER_UNKNOWN_ADDRESS);
        EXPECT_EQ(answer(other, wire::session_datagram(kind, session)), 0);
        EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_UNKNOWN_ADDRESS) - unknown, 1U);
    }
    EXPECT_EQ(server->count(Event::disconnected), 0);
    EXPECT_EQ(answer(spoofer, wire::session_datagram(wire::keepalive, session)), 1);
    EXPECT_EQ(answer(spoofer, wire::session_datagram(wire::disconnect, session)), 1);
    EXPECT_EQ(server->count(Event::disconnected, ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER), 1);
}

// The first byte's high four bits are flags, none defined yet: a datagram
// that sets one is malformed whatever it is, and changes nothing.
TEST_F(ConnectionsSession, ADatagramWithAFlagIsMalformed) {
    const std::vector<Bytes> datagrams = {
        wire::session_datagram(wire::keepalive, session),
        wire::session_datagram(wire::disconnect, session),
        wire::session_datagram(wire::payload, session, Bytes(20, 0)),
        wire::request_datagram(6),
        wire::answer_datagram(challenge_for(other, 6)),
    };
    const size_t answered = to_forged.size();
    for (const Bytes &datagram : datagrams) {
        SCOPED_TRACE(static_cast<int>(datagram[0]));
        for (int flag = 0x10; flag <= 0x80; flag <<= 1) {
            Bytes flagged = datagram;
            flagged[0] |= static_cast<uint8_t>(flag);
            const uint64_t malformed = counter(ORRIM_CONNECTIONS_COUNTER_MALFORMED);
            const Address &from = datagram[0] == wire::answer ? other : spoofer;
            EXPECT_EQ(answer(from, flagged), 0);
            EXPECT_EQ(counter(ORRIM_CONNECTIONS_COUNTER_MALFORMED) - malformed, 1U);
        }
    }
    network.run(0.03);
    for (size_t i = answered; i < to_forged.size(); ++i) {
        EXPECT_EQ(to_forged[i].bytes[0], wire::keepalive) << "no answer but the session's own";
    }
    EXPECT_EQ(orrim_connections_count(server->object), 1);
    EXPECT_EQ(server->count(Event::disconnected), 0);
}

// A connection whose peer fell silent times out even while a spoofer
// sends datagrams from its address: only the session's own count.
TEST_F(ConnectionsSession, DatagramsOfAnotherSessionDoNotKeepAConnectionAlive) {
    const double silent_from = network.now;
    for (int i = 0; i < 70; ++i) {
        network.inject(spoofer, server->address,
                       wire::session_datagram(wire::keepalive, session + 1 + i));
        network.run(0.1);
    }
    ASSERT_EQ(server->count(Event::disconnected), 1);
    EXPECT_EQ(server->events.back().reason_or_channel, ORRIM_CONNECTIONS_REASON_TIMED_OUT);
    EXPECT_LE(server->events.back().time - silent_from, 5.0 + 0.2);
}

// Handshake datagrams a client did not ask for: from another address than
// its server's, or without its nonce. None ends or advances its attempt,
// which then completes.
TEST(ConnectionsHostileClient, TakesHandshakeDatagramsOnlyFromItsServerWithItsNonce) {
    DatagramNetwork network;
    network.latency = 0.1;
    Node &server = network.add_server(address_of(1));
    Node &client = network.add_client(address_of(2));
    const Address impostor = address_of(3);
    orrim_connection_t *connection = network.connect(client, server.address);
    const std::vector<std::pair<Address, Bytes>> forgeries = {
        {impostor, wire::denial_datagram(0, ORRIM_CONNECTIONS_REASON_FULL)},
        {server.address, wire::denial_datagram(12345, ORRIM_CONNECTIONS_REASON_DENIED)},
        {server.address, wire::accept_datagram(12345, 1)},
        {impostor, wire::accept_datagram(0, 1)},
        {server.address, wire::session_datagram(wire::disconnect, 0)},
        {server.address, wire::request_datagram(1)},
        {server.address, wire::answer_datagram(wire::Challenge{})},
    };
    for (const auto &[from, datagram] : forgeries) {
        EXPECT_EQ(orrim_connections_receive(client.object, from.data(), 16, datagram.data(),
                                            static_cast<int>(datagram.size()), network.now),
                  0);
    }
    EXPECT_EQ(client.counter(ORRIM_CONNECTIONS_COUNTER_UNEXPECTED), forgeries.size());
    EXPECT_EQ(orrim_connection_state(connection), ORRIM_CONNECTIONS_STATE_CONNECTING);
    EXPECT_TRUE(client.events.empty());
    ASSERT_TRUE(network.run_until([&] { return connected(client); }, 1.0));
    EXPECT_EQ(client.count(Event::disconnected), 0);

    // Connected, it takes only its session's datagrams, only from there.
    const Bytes other_session = wire::session_datagram(wire::disconnect, 12345);
    EXPECT_EQ(orrim_connections_receive(client.object, server.address.data(), 16,
                                        other_session.data(), wire::session_bytes, network.now),
              0);
    EXPECT_EQ(client.counter(ORRIM_CONNECTIONS_COUNTER_OTHER_SESSION), 1U);
    EXPECT_EQ(orrim_connections_receive(client.object, impostor.data(), 16, other_session.data(),
                                        wire::session_bytes, network.now),
              0);
    EXPECT_EQ(client.counter(ORRIM_CONNECTIONS_COUNTER_UNKNOWN_ADDRESS), 1U);
    EXPECT_EQ(orrim_connection_state(connection), ORRIM_CONNECTIONS_STATE_CONNECTED);
}

// A denial's reason is one of the handshake's; any other byte there is
// malformed, not a reason to give up.
TEST(ConnectionsHostileClient, ADenialWithAReasonNoServerSendsIsMalformed) {
    DatagramNetwork network;
    network.latency = 0.1;
    Node &server = network.add_server(address_of(1));
    Node &client = network.add_client(address_of(2));
    std::vector<Bytes> requests;
    network.filter = [&](DatagramNetwork::Datagram &datagram) {
        if (datagram.from == client.address) {
            requests.push_back(datagram.bytes);
        }
        return true;
    };
    network.connect(client, server.address);
    ASSERT_EQ(requests.size(), 1U);
    const uint64_t nonce = wire::get(requests[0], 11, 8);
    for (const int reason :
         {ORRIM_CONNECTIONS_REASON_CLOSED, ORRIM_CONNECTIONS_REASON_TIMED_OUT,
          ORRIM_CONNECTIONS_REASON_REPLACED, ORRIM_CONNECTIONS_REASON_LINK_LOST, 200}) {
        SCOPED_TRACE(reason);
        const Bytes denial = wire::denial_datagram(nonce, static_cast<uint8_t>(reason));
        EXPECT_EQ(orrim_connections_receive(client.object, server.address.data(), 16, denial.data(),
                                            wire::denial_bytes, network.now),
                  0);
    }
    EXPECT_EQ(client.counter(ORRIM_CONNECTIONS_COUNTER_MALFORMED), 5U);
    EXPECT_TRUE(client.events.empty());
    // The nonce is the whole of a denial's proof: with it, one is taken.
    const Bytes full = wire::denial_datagram(nonce, ORRIM_CONNECTIONS_REASON_FULL);
    EXPECT_EQ(orrim_connections_receive(client.object, server.address.data(), 16, full.data(),
                                        wire::denial_bytes, network.now),
              1);
    EXPECT_EQ(client.count(Event::disconnected, ORRIM_CONNECTIONS_REASON_FULL), 1);
}

}  // namespace
