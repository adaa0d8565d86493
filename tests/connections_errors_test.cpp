// The refusals of the connection layer: settings that create refuses (one
// error naming the field, nothing left allocated), a random source or an
// allocator that fails at creation, at a connect or at a handshake, and
// the arguments that connect and receive refuse.

#include <gtest/gtest.h>

#include <orrim_connections.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/config_growth.h"
#include "support/connections_wire.h"
#include "support/datagram_network.h"
#include "support/log_capture.h"
#include "support/recording_allocator.h"

namespace {

namespace wire = orrim_test::connections_wire;
using orrim_test::Address;
using orrim_test::address_of;
using orrim_test::DatagramNetwork;
using orrim_test::Event;
using orrim_test::expect_filled_exactly;
using orrim_test::LogCapture;
using orrim_test::marked_memory;
using orrim_test::Node;
using orrim_test::RecordingAllocator;

using Adjust =
    std::function<void(orrim_config_t &, orrim_messages_config_t &, orrim_connections_config_t &)>;

// Stands in for a socket and discards what it is given. Creation refuses a null transmit_function,
// so tests that drive one object by hand need some function here.
void ignore_datagram(void *, const uint8_t *, int, const uint8_t *, int) {}

// The three settings of a creation, the allocator installed, adjusted.
struct Settings {
    // The defaults go in first and adjust runs last, so a row can override one value or derive one
    // from another default, as the row that sets timeout_ms from link_lost_ms / 2 does. Run
    // earlier, the adjustment would be overwritten by the defaults.
    explicit Settings(const Adjust &adjust = {}) {
        orrim_default_config(&endpoint);
        allocator.install(&endpoint);
        orrim_messages_default_config(&messages);
        orrim_connections_default_config(&connections);
        connections.transmit_function = ignore_datagram;
        // The default argument is an empty std::function, and calling an empty one throws
        // std::bad_function_call.
        if (adjust) {
            adjust(endpoint, messages, connections);
        }
    }
    // Creates either side at time 0.0 from the same three records. The caller destroys the result
    // while this Settings still exists, because the blocks go back to the allocator held here.
    orrim_connections_t *create(bool server) {
        return server ? orrim_connections_create_server(&endpoint, &messages, &connections, 0.0)
                      : orrim_connections_create_client(&endpoint, &messages, &connections, 0.0);
    }

    RecordingAllocator allocator;
    orrim_config_t endpoint{};
    orrim_messages_config_t messages{};
    orrim_connections_config_t connections{};
};

// One case of a table of settings, starting from the defaults. The refusal test looks for name in
// the error text; the edge test uses it as a label and, for one row, to choose client or server.
struct ConfigRow {
    std::string name;  // what the error names
    Adjust adjust;
    // Skips the client pass for max_clients, which a client does not read. Only the refusal test
    // looks at this flag.
    bool server_only = false;
};

// Runs every row on both sides where it applies. Each case gets its own log and allocator, so the
// counts checked belong to that single creation.
TEST(ConnectionsErrors, CreateRefusesEachBrokenSettingByName) {
    using E = orrim_config_t;
    using M = orrim_messages_config_t;
    using C = orrim_connections_config_t;
    // NaN compares false with everything, so a range check written as "refuse if value <= 0" would
    // let it through. The NaN rows hold creation to checks that catch it.
    const float nan = std::nanf("");
    // Some rows break a relation between two settings. keepalive_ms must stay below timeout_ms, so
    // equal values are refused. timeout_ms may be at most half of link_lost_ms, and the error
    // names link_lost_ms whichever of the two was changed: 9000 ms allows a timeout of 4500 ms,
    // which the default timeout exceeds. A timeout of 0 breaks the keepalive relation too, yet
    // still a single message is expected.
    const std::vector<ConfigRow> rows = {
        {"struct_bytes", [](E &, M &, C &c) { c.struct_bytes = 8; }},
        {"struct_bytes", [](E &, M &, C &c) { c.struct_bytes = sizeof(C) - 1; }},
        {"transmit_function", [](E &, M &, C &c) { c.transmit_function = nullptr; }},
        {"max_clients", [](E &, M &, C &c) { c.max_clients = 0; }, true},
        {"max_clients", [](E &, M &, C &c) { c.max_clients = -1; }, true},
        {"max_clients", [](E &, M &, C &c) { c.max_clients = ORRIM_CONNECTIONS_MAX_CLIENTS + 1; },
         true},
        {"timeout_ms", [](E &, M &, C &c) { c.timeout_ms = 0.0F; }},
        {"timeout_ms", [nan](E &, M &, C &c) { c.timeout_ms = nan; }},
        {"keepalive_ms", [](E &, M &, C &c) { c.keepalive_ms = 0.0F; }},
        {"keepalive_ms", [](E &, M &, C &c) { c.keepalive_ms = c.timeout_ms; }},
        {"keepalive_ms", [](E &, M &, C &c) { c.keepalive_ms = c.timeout_ms * 2; }},
        {"keepalive_ms", [nan](E &, M &, C &c) { c.keepalive_ms = nan; }},
        {"link_lost_ms", [](E &, M &m, C &c) { c.timeout_ms = m.link_lost_ms / 2 + 1; }},
        {"link_lost_ms", [](E &, M &m, C &) { m.link_lost_ms = 9000.0F; }},
        {"connect_timeout_ms", [](E &, M &, C &c) { c.connect_timeout_ms = -1.0F; }},
        {"connect_timeout_ms", [nan](E &, M &, C &c) { c.connect_timeout_ms = nan; }},
        {"connect_retry_ms", [](E &, M &, C &c) { c.connect_retry_ms = 0.0F; }},
        {"challenge_lifetime_ms", [](E &, M &, C &c) { c.challenge_lifetime_ms = 0.0F; }},
        {"disconnect_copies", [](E &, M &, C &c) { c.disconnect_copies = 0; }},
        {"disconnect_copies", [](E &, M &, C &c) { c.disconnect_copies = 17; }},
        {"statistics_interval_ms", [](E &, M &, C &c) { c.statistics_interval_ms = -1.0F; }},
        {"statistics_interval_ms", [nan](E &, M &, C &c) { c.statistics_interval_ms = nan; }},
        // The message library's own refusals, in its own words.
        {"num_channels", [](E &, M &m, C &) { m.num_channels = 0; }},
        {"struct_bytes", [](E &, M &m, C &) { m.struct_bytes = 8; }},
        {"fragment_size", [](E &e, M &, C &) { e.fragment_size = 0; }},
    };
    for (const ConfigRow &row : rows) {
        for (const bool server : {true, false}) {
            if (row.server_only && !server) {
                continue;
            }
            SCOPED_TRACE(row.name + (server ? " (server)" : " (client)"));
            LogCapture log(ORRIM_LOG_LEVEL_ERROR);
            Settings settings(row.adjust);
            EXPECT_EQ(settings.create(server), nullptr);
            // A refusal must leave no block behind, whether it came before the first allocation or
            // after some.
            EXPECT_EQ(settings.allocator.live_blocks(), 0U);
            // An ASSERT, because the failure text of the next check reads lines()[0], which needs
            // a line to exist.
            ASSERT_EQ(log.count(), 1) << "one message";
            EXPECT_TRUE(log.mentions(row.name)) << log.lines()[0];
        }
    }
}

// This header's record and a newer header's: filling one writes exactly
// its bytes, and creation takes what was filled. A shorter one is refused.
TEST(ConnectionsErrors, DefaultConfigWritesOnlyTheCallersRecord) {
    using Record = orrim_connections_config_t;
    // Left uninitialised on purpose: the call below has to fill it, and it then serves as the
    // reference for the records filled into marked memory.
    Record defaults;
    orrim_connections_default_config(&defaults);
    // The first size is this header's record; the second claims 24 bytes more, as a program built
    // against a longer record would.
    for (const uint64_t bytes : {uint64_t{sizeof defaults}, sizeof defaults + 24}) {
        SCOPED_TRACE(bytes);
        // The memory is marked before the call, so bytes the function leaves alone can be told
        // from bytes it writes.
        std::vector<uint8_t> memory = marked_memory(sizeof defaults);
        auto *config = reinterpret_cast<Record *>(memory.data());
        ASSERT_EQ(orrim_connections_default_config_sized(config, bytes), 1);
        expect_filled_exactly(memory, bytes, defaults);
        // Set only after the comparison with the defaults, which it would upset, and before
        // creation, which refuses a null transmit_function.
        config->transmit_function = ignore_datagram;
        // Lends its endpoint and message settings; its own connections record is not used here, as
        // config takes that place.
        Settings settings;
        orrim_connections_t *server =
            orrim_connections_create_server(&settings.endpoint, &settings.messages, config, 0.0);
        EXPECT_NE(server, nullptr);
        // Runs even if the check above failed, since destroy accepts null.
        orrim_connections_destroy(server);
    }
    // Programs built against the first release's header call the function
    // without a size: it fills that release's record.
    std::vector<uint8_t> memory = marked_memory(sizeof defaults);
    (orrim_connections_default_config)(reinterpret_cast<Record *>(memory.data()));
    // The parentheses around the function's name in the call above keep a function-like macro of
    // that name from expanding, so the call reaches the function that takes no size.
    expect_filled_exactly(memory, sizeof defaults, defaults);

    LogCapture log(ORRIM_LOG_LEVEL_ERROR);
    memory = marked_memory(sizeof defaults);
    // One byte below the smallest accepted size: the call returns 0 and logs one error.
    EXPECT_EQ(orrim_connections_default_config_sized(reinterpret_cast<Record *>(memory.data()),
                                                     sizeof defaults - 1),
              0);
    EXPECT_EQ(log.count(), 1);
    EXPECT_TRUE(log.mentions("struct_bytes below the first version's size"));
    // Compared with freshly marked memory, so a refused call must not have written even the size
    // field.
    EXPECT_EQ(memory, marked_memory(sizeof defaults));
}

// The edges of each range are taken, and a client does not read
// max_clients.
TEST(ConnectionsErrors, CreateTakesEachSettingAtTheEdgeOfItsRange) {
    using E = orrim_config_t;
    using M = orrim_messages_config_t;
    using C = orrim_connections_config_t;
    // The accepted neighbours of the refused values above: disconnect_copies takes 1 and 16 where
    // 0 and 17 fail, and timeout_ms takes exactly link_lost_ms / 2 where one more fails.
    const std::vector<ConfigRow> rows = {
        {"one client", [](E &, M &, C &c) { c.max_clients = 1; }},
        {"one disconnect", [](E &, M &, C &c) { c.disconnect_copies = 1; }},
        {"sixteen disconnects", [](E &, M &, C &c) { c.disconnect_copies = 16; }},
        {"timeout at half link_lost_ms",
         [](E &, M &m, C &c) { c.timeout_ms = m.link_lost_ms / 2; }},
        {"link_lost_ms off, a long timeout",
         [](E &, M &m, C &c) {
             // Zero switches the relation off. Taken as a plain limit, half of 0 would refuse
             // every timeout, the 1e9 of the next line included.
             m.link_lost_ms = 0.0F;
             c.timeout_ms = 1e9F;
         }},
        {"statistics at every update", [](E &, M &, C &c) { c.statistics_interval_ms = 0.0F; }},
        {"a client ignores max_clients", [](E &, M &, C &c) { c.max_clients = 0; }, false},
    };
    for (const ConfigRow &row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        Settings settings(row.adjust);
        // The side is chosen by the row's text, not by server_only. Rewording that row would
        // create a server with max_clients 0, which is refused, and the test would fail.
        const bool server = row.name.find("client ignores") == std::string::npos;
        orrim_connections_t *object = settings.create(server);
        EXPECT_NE(object, nullptr);
        EXPECT_EQ(log.count(), 0);
        orrim_connections_destroy(object);
        EXPECT_EQ(settings.allocator.live_blocks(), 0U);
    }
    // The largest table: 65536 records.
    Settings largest([](E &, M &, C &c) { c.max_clients = ORRIM_CONNECTIONS_MAX_CLIENTS; });
    // Takes the maximum itself; the refusal table covers the maximum plus one.
    orrim_connections_t *object = largest.create(true);
    ASSERT_NE(object, nullptr);
    // The last valid index, 65535, reaches the far end of the table, and an unused record there
    // reads as no connection.
    EXPECT_EQ(orrim_connections_get(object, ORRIM_CONNECTIONS_MAX_CLIENTS - 1), nullptr);
    orrim_connections_destroy(object);
}

// A random source that fails after `successes` draws.
struct FailingRandom {
    // Tests move this while the source is in use: a large value keeps it working, and setting it
    // to draws makes the next call fail.
    int successes = 0;
    // Counts failed draws as well, because the increment happens before the outcome is known.
    int draws = 0;
    // Reports success as 1 and failure as 0, leaving the buffer untouched on failure. The context
    // is the FailingRandom itself, so it must outlive the object that draws from it.
    static int draw(void *context, uint8_t *buffer, int bytes) {
        auto *self = static_cast<FailingRandom *>(context);
        // With successes at 1, the first call compares 0 >= 1 and fills the buffer; the second
        // compares 1 >= 1 and fails, as do those after it.
        if (self->draws++ >= self->successes) {
            return 0;
        }
        for (int i = 0; i < bytes; ++i) {
            // Repeatable bytes that differ from draw to draw: draws is already incremented, so the
            // first buffer starts at 31 and the second at 62, wrapping at 256.
            buffer[i] = static_cast<uint8_t>(self->draws * 31 + i);
        }
        return 1;
    }
};

TEST(ConnectionsErrors, CreateFailsWhenTheRandomSourceFails) {
    for (const bool server : {true, false}) {
        SCOPED_TRACE(server ? "server" : "client");
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        // With successes left at 0, the very first draw fails.
        FailingRandom random;
        Settings settings([&random](auto &, auto &, auto &config) {
            config.random_function = FailingRandom::draw;
            config.random_context = &random;
        });
        EXPECT_EQ(settings.create(server), nullptr);
        // Exactly one draw: creation gives up at the first failure and does not ask again.
        EXPECT_EQ(random.draws, 1);
        EXPECT_EQ(settings.allocator.live_blocks(), 0U);
        ASSERT_EQ(log.count(), 1);
        EXPECT_TRUE(log.mentions("random")) << log.lines()[0];
    }
}

// First counts the allocations of a creation that works, then repeats the creation once for each
// of them, with that one failing. This relies on equal settings allocating in the same order every
// time.
TEST(ConnectionsErrors, CreateReleasesEverythingWhenAnAllocationFails) {
    for (const bool server : {true, false}) {
        SCOPED_TRACE(server ? "server" : "client");
        int64_t allocations = 0;
        {
            Settings settings;
            orrim_connections_t *object = settings.create(server);
            ASSERT_NE(object, nullptr);
            // Read before the destroy, so the number covers creation alone.
            allocations = settings.allocator.allocations();
            orrim_connections_destroy(object);
        }
        // With a single allocation the loop would never meet a failure that has earlier blocks to
        // release.
        ASSERT_GT(allocations, 1);
        // Counted from 1 and inclusive, so the last allocation is made to fail too. At k = 3, two
        // allocations have succeeded before the failure, and live_blocks() must still end at 0.
        for (int k = 1; k <= allocations; ++k) {
            SCOPED_TRACE("allocation " + std::to_string(k));
            LogCapture log(ORRIM_LOG_LEVEL_ERROR);
            Settings settings;
            settings.allocator.fail_allocation(k);
            EXPECT_EQ(settings.create(server), nullptr);
            EXPECT_EQ(settings.allocator.live_blocks(), 0U);
            EXPECT_EQ(settings.allocator.foreign_frees(), 0);
            EXPECT_EQ(log.count(), 1);
        }
    }
}

// On a running server, a failed draw or allocation refuses the one
// handshake (counted, nothing kept); the client's next answer, once they
// work again, connects.
TEST(ConnectionsErrors, AServerThatCannotMakeAConnectionRefusesItAndRecovers) {
    struct Row {
        const char *name;
        bool random_fails;
    };
    for (const Row &row : {Row{"the allocator", false}, Row{"the random source", true}}) {
        SCOPED_TRACE(row.name);
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        // The allocator and the random source are declared before the network, so they are
        // destroyed after it and outlast the server that uses them.
        RecordingAllocator allocator;
        FailingRandom random;
        // Enough draws for the server's creation and its challenge; the filter below cuts them off
        // later.
        random.successes = 1000000;
        DatagramNetwork network;
        Node &server = network.add_server(address_of(1), [&](auto &endpoint, auto &, auto &config) {
            allocator.install(&endpoint);
            config.random_function = FailingRandom::draw;
            config.random_context = &random;
        });
        Node &client = network.add_client(address_of(2));
        // The baseline is the running server without connections. The client does not use this
        // allocator, so later changes come from the server alone.
        const size_t blocks = allocator.live_blocks();
        // Armed when the answer arrives: from the challenge's departure on.
        network.filter = [&](DatagramNetwork::Datagram &datagram) {
            // The first byte tells a challenge from other datagrams. By the time the filter sees
            // it, the server has finished making it, so the failure strikes when the answer is
            // handled.
            if (datagram.bytes[0] == wire::challenge) {
                if (row.random_fails) {
                    // Makes the next draw the first to fail: after 7 draws, successes becomes 7
                    // and the eighth call finds 7 >= 7.
                    random.successes = random.draws;
                } else {
                    allocator.fail_from_now_on(true);
                }
            }
            // True lets the datagram through; the challenge has to arrive for the client to answer
            // it.
            return true;
        };
        network.connect(client, server.address);
        network.run(0.1);
        EXPECT_EQ(orrim_connections_count(server.object), 0);
        EXPECT_EQ(server.count(Event::connected), 0);
        EXPECT_EQ(allocator.live_blocks(), blocks);
        EXPECT_GE(log.count(), 1);
        if (!row.random_fails) {
            EXPECT_GE(server.counter(ORRIM_CONNECTIONS_COUNTER_OUT_OF_MEMORY), 1U);
        }
        // Removed before the sources are repaired, or another challenge passing through would arm
        // the failure again.
        network.filter = nullptr;
        allocator.fail_from_now_on(false);
        random.successes = 1000000;
        // There is no second connect here: the attempt begun earlier has to succeed by itself
        // within a second of network time.
        ASSERT_TRUE(network.run_until([&] { return client.count(Event::connected) == 1; }, 1.0));
        EXPECT_EQ(orrim_connections_count(server.object), 1);
        // The server's trouble must not have reached the client as a denial, which would have
        // ended its attempt.
        EXPECT_EQ(client.count(Event::disconnected), 0);
    }
}

// A client whose random source or allocator fails cannot start: connect
// returns null with a message, and the client may try again later.
TEST(ConnectionsErrors, ConnectFailsWhenTheClientCannotDrawOrAllocate) {
    for (const bool random_fails : {true, false}) {
        SCOPED_TRACE(random_fails ? "random" : "allocation");
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        FailingRandom random;
        random.successes = 1;  // the keys of the creation
        Settings settings([&random](auto &, auto &, auto &config) {
            config.random_function = FailingRandom::draw;
            config.random_context = &random;
        });
        orrim_connections_t *client = settings.create(false);
        ASSERT_NE(client, nullptr);
        // Taken after creation, so a failed connect is held to giving back just what it took
        // itself.
        const size_t blocks = settings.allocator.live_blocks();
        const Address server = address_of(1);
        if (!random_fails) {
            random.successes = 1000000;
            // Counts from this call, not from creation, so it is the first allocation made by
            // connect that fails. The random source is opened first, so that only the allocator
            // can be the cause.
            settings.allocator.fail_allocation(1);
        }
        EXPECT_EQ(orrim_connections_connect(client, server.data(), 16, 0.0), nullptr);
        EXPECT_EQ(orrim_connections_count(client), 0);
        EXPECT_EQ(settings.allocator.live_blocks(), blocks);
        // The message library names what it could not allocate as well.
        EXPECT_GE(log.count(), 1);
        random.successes = 1000000;
        // The same address again. A half-made connection left by the failed call would make this
        // one refuse, since a client that has a connection is refused another. The allocator needs
        // no repair, as only one allocation was set to fail.
        EXPECT_NE(orrim_connections_connect(client, server.data(), 16, 0.0), nullptr);
        EXPECT_EQ(orrim_connections_count(client), 1);
        orrim_connections_destroy(client);
        EXPECT_EQ(settings.allocator.live_blocks(), 0U);
    }
}

TEST(ConnectionsErrors, ConnectRefusesWhatItCannotStart) {
    Settings server_settings;
    orrim_connections_t *server = server_settings.create(true);
    Settings client_settings;
    orrim_connections_t *client = client_settings.create(false);
    ASSERT_NE(server, nullptr);
    ASSERT_NE(client, nullptr);
    // Exactly the greatest length and one byte more, both backed by real memory, so a length in
    // the table never claims more than its buffer holds.
    const std::vector<uint8_t> longest(ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES, 7);
    const std::vector<uint8_t> too_long(ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES + 1, 7);
    struct Row {
        const char *name;
        orrim_connections_t *object;
        const uint8_t *address;
        int bytes;
        // A word the error must contain, which ties each refusal to its own cause.
        const char *says;
    };
    // Each row breaks one thing only. The server row passes a usable address, so the refusal can
    // only come from the kind of object.
    const std::vector<Row> rows = {
        {"a server", server, longest.data(), 16, "server"},
        {"a null address", client, nullptr, 16, "address"},
        {"an empty address", client, longest.data(), 0, "address"},
        {"a negative length", client, longest.data(), -1, "address"},
        {"an address too long", client, too_long.data(), ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES + 1,
         "address"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        EXPECT_EQ(orrim_connections_connect(row.object, row.address, row.bytes, 0.0), nullptr);
        EXPECT_EQ(orrim_connections_count(row.object), 0);
        ASSERT_EQ(log.count(), 1);
        EXPECT_TRUE(log.mentions(row.says)) << log.lines()[0];
    }
    // The greatest length is itself accepted, and the address read back below must match in length
    // and content.
    orrim_connection_t *connection =
        orrim_connections_connect(client, longest.data(), ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES, 0.0);
    ASSERT_NE(connection, nullptr);
    int bytes = 0;
    const uint8_t *address = orrim_connection_address(connection, &bytes);
    EXPECT_EQ(std::vector<uint8_t>(address, address + bytes), longest);
    {
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        EXPECT_EQ(orrim_connections_connect(client, longest.data(), 16, 0.0), nullptr);
        // The failure text checks the count first, because with no message logged lines()[0] would
        // not exist.
        EXPECT_TRUE(log.mentions("exists")) << (log.count() > 0 ? log.lines()[0] : "");
    }
    // The refused second connect leaves the first connection in place.
    EXPECT_EQ(orrim_connections_count(client), 1);
    orrim_connections_destroy(client);
    orrim_connections_destroy(server);
}

// Arguments no socket gives: counted as malformed, 0, nothing else.
TEST(ConnectionsErrors, ReceiveDropsArgumentsNoSocketGives) {
    Settings settings;
    orrim_connections_t *server = settings.create(true);
    ASSERT_NE(server, nullptr);
    // A well-formed request, so that each row fails by its arguments and not by the datagram's
    // content.
    const wire::Bytes request = wire::request_datagram(1);
    const std::vector<uint8_t> address(ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES + 1, 3);
    struct Row {
        const char *name;
        const uint8_t *address;
        int address_bytes;
        const uint8_t *data;
        int bytes;
    };
    const std::vector<Row> rows = {
        {"a null address", nullptr, 16, request.data(), wire::request_bytes},
        {"an empty address", address.data(), 0, request.data(), wire::request_bytes},
        {"an address too long", address.data(), ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES + 1,
         request.data(), wire::request_bytes},
        {"null data", address.data(), 16, nullptr, wire::request_bytes},
        {"no bytes", address.data(), 16, request.data(), 0},
        {"negative bytes", address.data(), 16, request.data(), -5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Read anew for each row, so every call must add exactly one, whatever the rows before it
        // added.
        const uint64_t malformed =
            orrim_connections_counters(server)[ORRIM_CONNECTIONS_COUNTER_MALFORMED];
        EXPECT_EQ(orrim_connections_receive(server, row.address, row.address_bytes, row.data,
                                            row.bytes, 0.0),
                  0);
        EXPECT_EQ(orrim_connections_counters(server)[ORRIM_CONNECTIONS_COUNTER_MALFORMED],
                  malformed + 1);
    }
    const uint64_t *counters = orrim_connections_counters(server);
    // Dropped calls still count as received, all six of them, but they add no unverified bytes and
    // draw no challenge.
    EXPECT_EQ(counters[ORRIM_CONNECTIONS_COUNTER_DATAGRAMS_RECEIVED], rows.size());
    EXPECT_EQ(counters[ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT], 0U);
    EXPECT_EQ(counters[ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_IN], 0U);
    // The longest address is one a socket may give.
    EXPECT_EQ(orrim_connections_receive(server, address.data(), ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES,
                                        request.data(), wire::request_bytes, 0.0),
              1);
    // Read through the pointer fetched before the last receive, so the array is live and not a
    // snapshot. The same request now draws a challenge, which shows that the arguments alone
    // caused the drops.
    EXPECT_EQ(counters[ORRIM_CONNECTIONS_COUNTER_CHALLENGES_SENT], 1U);
    orrim_connections_destroy(server);
}

// Nulls where the header says they are ignored, and the lookups that find
// nothing.
TEST(ConnectionsErrors, NullsAndMissesAreHarmless) {
    (orrim_connections_default_config)(nullptr);
    EXPECT_EQ(orrim_connections_default_config_sized(nullptr, sizeof(orrim_connections_config_t)),
              0);
    orrim_connections_destroy(nullptr);
    orrim_connection_close(nullptr);
    {
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        EXPECT_EQ(orrim_connections_create_server(nullptr, nullptr, nullptr, 0.0), nullptr);
        EXPECT_EQ(orrim_connections_create_client(nullptr, nullptr, nullptr, 0.0), nullptr);
        // One message from each of the two creations; which of the null arguments it names is not
        // checked.
        EXPECT_EQ(log.count(), 2);
    }
    Settings settings;
    orrim_connections_t *server = settings.create(true);
    ASSERT_NE(server, nullptr);
    // No client has connected, so an index inside the table and one far outside it both give null.
    for (const int index : {-1, 0, 63, 64, 1 << 30}) {
        EXPECT_EQ(orrim_connections_get(server, index), nullptr) << index;
    }
    const Address somewhere = address_of(5);
    // Well formed but unknown; the next two lookups pass a null address and an empty one, and all
    // three simply find nothing.
    EXPECT_EQ(orrim_connections_find(server, somewhere.data(), 16), nullptr);
    EXPECT_EQ(orrim_connections_find(server, nullptr, 16), nullptr);
    EXPECT_EQ(orrim_connections_find(server, somewhere.data(), 0), nullptr);
    EXPECT_STREQ(orrim_connections_reason_name(-1), "unknown reason");
    // Treats LINK_LOST as the last reason. A reason added after it would have a name of its own,
    // and this line would have to move on to the new last one.
    EXPECT_STREQ(orrim_connections_reason_name(ORRIM_CONNECTIONS_REASON_LINK_LOST + 1),
                 "unknown reason");
    orrim_connections_destroy(server);
}

}  // namespace
