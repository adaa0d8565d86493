// Endpoint configuration, creation, reset, destruction and the plain
// queries: what creation allocates and in which order, what it refuses,
// what a fresh endpoint reports and what reset clears and keeps.

#include <gtest/gtest.h>

#include <orrim.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/endpoint_harness.h"
#include "support/log_capture.h"
#include "support/recording_allocator.h"

namespace {

using orrim_test::Bytes;
using orrim_test::default_config;
using orrim_test::EndpointHarness;
using orrim_test::LogCapture;
using orrim_test::RecordingAllocator;

using Adjust = std::function<void(orrim_config_t &)>;

// The count is the endpoint record, the acks array, three tables of three blocks each, the RTT
// history and the scratch buffer: 1 + 1 + 9 + 1 + 1 = 13. Tests also use it as an offset:
// allocation events after the first 13 belong to traffic, not to creation. A block added to or
// dropped from creation needs a change here, in creation_sizes and in
// owned_blocks_in_release_order.
constexpr int kCreationAllocations = 13;

// The blocks creation takes, in order, with their sizes.
std::vector<uint64_t> creation_sizes(const orrim_config_t &config) {
    // Yields a table's three blocks in the order creation takes them: the record, 4 bytes per
    // entry for the sequence array, then one stride per entry for the data. With 7 entries the
    // sequence array is 28 bytes.
    auto table = [](int entries, size_t stride) {
        const auto n = static_cast<uint64_t>(entries);
        return std::vector<uint64_t>{sizeof(orrim_sequence_buffer_t), n * 4, n * stride};
    };
    // An endpoint that keeps no acks still gets a one-entry array.
    const auto ack_entries = static_cast<uint64_t>(std::max(config.ack_buffer_size, 1));
    // An ack is a 16-bit sequence, hence 2 bytes per entry: the default 256 acks take 512 bytes
    // and an ack buffer of 0 still takes 2.
    std::vector<uint64_t> sizes{sizeof(orrim_endpoint_t), ack_entries * 2};
    for (const auto &part :
         {table(config.sent_packets_buffer_size, sizeof(orrim_sent_packet_data_t)),
          table(config.received_packets_buffer_size, sizeof(orrim_received_packet_data_t)),
          table(config.fragment_reassembly_buffer_size,
                sizeof(orrim_fragment_reassembly_data_t))}) {
        // Tables are appended in the order sent, received, reassembly. The caller compares
        // position by position, so the order matters as much as the sizes.
        sizes.insert(sizes.end(), part.begin(), part.end());
    }
    sizes.push_back(static_cast<uint64_t>(config.rtt_history_size) * 4);
    // The scratch buffer must hold the larger of a whole packet with up to 9 header bytes and a
    // single fragment with up to 14. The defaults give max(16384 + 9, 1024 + 14) = 16393; a packet
    // limit of 100 with fragments of 1000 gives max(109, 1014) = 1014.
    sizes.push_back(
        static_cast<uint64_t>(std::max(config.max_packet_size + 9, config.fragment_size + 14)));
    return sizes;
}

// Every block the endpoint owns, in the order destroy releases them: each
// table's entry_sequence, entry_data, then the table record.
std::vector<void *> owned_blocks_in_release_order(orrim_endpoint_t *endpoint) {
    // The pointers are read out of the live endpoint, so this has to be called before
    // orrim_endpoint_destroy. Release order is not simply creation order: a table's record is
    // allocated before its arrays but freed after them, because the record holds the pointers to
    // both, and the endpoint record goes last for the same reason.
    std::vector<void *> blocks{endpoint->acks};
    for (orrim_sequence_buffer_t *buffer :
         {endpoint->sent_packets, endpoint->received_packets, endpoint->fragment_reassembly}) {
        blocks.insert(blocks.end(), {buffer->entry_sequence, buffer->entry_data, buffer});
    }
    blocks.push_back(endpoint->rtt_history_buffer);
    blocks.push_back(endpoint->temp_packet_data);
    blocks.push_back(endpoint);
    return blocks;
}

// Keeps just the release events, in the order they happened. Tests that want the frees of one call
// clear the event list right before that call.
std::vector<void *> freed_blocks(const RecordingAllocator &allocator) {
    std::vector<void *> blocks;
    for (const RecordingAllocator::Event &event : allocator.events()) {
        if (!event.is_allocation) {
            blocks.push_back(event.block);
        }
    }
    return blocks;
}

// Empty means that each slot carries the empty marker and that the table's own sequence is back at
// 0. The second condition catches a table whose slots were wiped but which still remembers how far
// traffic had advanced. Entry data is not looked at, so callers that care about leftover pointers
// check those themselves.
bool table_is_empty(const orrim_sequence_buffer_t *buffer) {
    for (int slot = 0; slot < buffer->num_entries; ++slot) {
        if (buffer->entry_sequence[slot] != ORRIM_SEQUENCE_BUFFER_EMPTY) {
            return false;
        }
    }
    return buffer->sequence == 0;
}

// Takes a copy, so that a history read before a reset can be compared with the one read after it.
std::vector<float> rtt_history(const orrim_endpoint_t *endpoint) {
    return std::vector<float>(endpoint->rtt_history_buffer,
                              endpoint->rtt_history_buffer + endpoint->config.rtt_history_size);
}

// The library hands out a pointer to the live counters, which change under the caller. Copying the
// values gives a snapshot that stays put and compares as a whole.
std::vector<uint64_t> counters(orrim_endpoint_t *endpoint) {
    const uint64_t *values = orrim_endpoint_counters(endpoint);
    return std::vector<uint64_t>(values, values + ORRIM_COUNTER_COUNT);
}

// One snapshot of the queried figures. The defaulted comparison is exact for each float, which
// suits its two uses: a fresh endpoint must report plain zeros and a reset must leave the figures
// untouched. A NaN in any field would make a snapshot unequal even to itself.
struct Statistics {
    float rtt, rtt_min, rtt_max, rtt_avg, jitter_avg, jitter_max, jitter_stddev, packet_loss;
    float sent_kbps, received_kbps, acked_kbps;
    bool operator==(const Statistics &) const = default;
};

// Starts from zeros, so a bandwidth output the library failed to write would read as 0 here. The
// fresh endpoint test therefore also queries bandwidth separately, with outputs preset to -1.
Statistics statistics(orrim_endpoint_t *endpoint) {
    Statistics s{};
    s.rtt = orrim_endpoint_rtt(endpoint);
    s.rtt_min = orrim_endpoint_rtt_min(endpoint);
    s.rtt_max = orrim_endpoint_rtt_max(endpoint);
    s.rtt_avg = orrim_endpoint_rtt_avg(endpoint);
    s.jitter_avg = orrim_endpoint_jitter_avg_vs_min_rtt(endpoint);
    s.jitter_max = orrim_endpoint_jitter_max_vs_min_rtt(endpoint);
    s.jitter_stddev = orrim_endpoint_jitter_stddev_vs_avg_rtt(endpoint);
    s.packet_loss = orrim_endpoint_packet_loss(endpoint);
    orrim_endpoint_bandwidth(endpoint, &s.sent_kbps, &s.received_kbps, &s.acked_kbps);
    return s;
}

// Fills the buffer with a fixed pattern, so a test can rebuild the expected bytes from the length
// alone. The values run 3, 10, 17 and so on and wrap at 256: index 37 gives 262, stored as 6.
// Payloads of different lengths share their leading bytes, so comparing them relies on the length
// as well.
Bytes payload(size_t bytes) {
    Bytes data(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return data;
}

// Two endpoints exchanging `rounds` small packets each way, each round
// acknowledging what the other sent before it.
void converse(EndpointHarness &a, EndpointHarness &b, int rounds, double start_time) {
    // Rounds are 0.05 s apart and each clock is set before its endpoint sends or receives. Within
    // a round a's clock moves 0.03 s between sending and getting b's answer, while b sees its own
    // packet answered in the next round, 0.05 s later on its clock. Clock values increase steadily
    // for both endpoints. The last packet b sends stays unacknowledged until a sends again.
    for (int round = 0; round < rounds; ++round) {
        const double time = start_time + 0.05 * round;
        orrim_endpoint_update(a.endpoint, time);
        a.send(payload(40));
        orrim_endpoint_update(b.endpoint, time + 0.01);
        a.deliver_to(b);
        b.send(payload(40));
        orrim_endpoint_update(a.endpoint, time + 0.03);
        b.deliver_to(a);
    }
}

// ---------------------------------------------------------------------------
// Configuration defaults

TEST(DefaultConfig, OverwritesEveryByteOfAnyRecord) {
    // The expected record is zeroed as raw bytes, not merely value-initialized, because the final
    // comparison is a memcmp that includes padding. That is also why copying 8 name bytes without
    // a terminator is enough: the zeros behind them supply it.
    orrim_config_t expected;
    std::memset(&expected, 0, sizeof expected);
    std::memcpy(expected.name, "endpoint", 8);
    expected.max_packet_size = 16384;
    expected.fragment_threshold = 1024;
    expected.max_fragments = 16;
    expected.fragment_size = 1024;
    expected.ack_buffer_size = 256;
    expected.sent_packets_buffer_size = 256;
    expected.received_packets_buffer_size = 256;
    expected.fragment_reassembly_buffer_size = 64;
    expected.rtt_smoothing_factor = 0.0025f;
    expected.rtt_history_size = 512;
    expected.packet_loss_smoothing_factor = 0.1f;
    expected.bandwidth_smoothing_factor = 0.1f;
    expected.packet_overhead_bytes = 28;

    // A byte the function forgets keeps the fill value. With zero fill alone a skipped zero field
    // would go unnoticed; as the four fills differ from one another, a skipped byte can match the
    // expected one under at most one of them.
    for (int fill : {0x00, 0xFF, 0xA5, 0x5A}) {
        SCOPED_TRACE("fill byte " + std::to_string(fill));
        orrim_config_t config;
        std::memset(&config, fill, sizeof config);
        orrim_default_config(&config);

        // The field checks come before the memcmp so that a wrong default is reported by name
        // instead of only as two records that differ.
        EXPECT_STREQ(config.name, "endpoint");
        const char *tail = config.name + 8;
        const char *end = config.name + ORRIM_MAX_NAME_BYTES;
        EXPECT_TRUE(std::all_of(tail, end, [](char c) { return c == '\0'; }))
            << "name must be NUL-padded over all 248 bytes after \"endpoint\"";
        EXPECT_EQ(config.context, nullptr);
        EXPECT_EQ(config.id, 0u);
        EXPECT_EQ(config.transmit_packet_function, nullptr);
        EXPECT_EQ(config.process_packet_function, nullptr);
        EXPECT_EQ(config.allocator_context, nullptr);
        EXPECT_EQ(config.allocate_function, nullptr);
        EXPECT_EQ(config.free_function, nullptr);
        EXPECT_EQ(config.packet_overhead_bytes, 28);
        // Padding included: the record is zeroed before the defaults go in.
        EXPECT_EQ(std::memcmp(&config, &expected, sizeof config), 0);
    }
}

// ---------------------------------------------------------------------------
// Creation: the copy of the configuration

TEST(EndpointCreate, KeepsItsOwnCopyOfTheConfiguration) {
    EndpointHarness harness([](orrim_config_t &config) {
        orrim_copy_string(config.name, "keeper", sizeof config.name);
        config.id = 77;
    });
    ASSERT_NE(harness.endpoint, nullptr);
    // Must be taken before the scribbling below, since harness.config is the very record that gets
    // changed.
    const orrim_config_t original = harness.config;

    // The caller scribbles over its record after creation.
    orrim_config_t &caller = harness.config;
    // The new values are chosen to show if the endpoint still looked at them: a packet limit of 10
    // would refuse the 100 byte payload, a fragment threshold of 1 would split it, and a null
    // transmit callback would leave nothing captured.
    orrim_copy_string(caller.name, "changed", sizeof caller.name);
    caller.id = 1;
    caller.max_packet_size = 10;
    caller.fragment_threshold = 1;
    caller.sent_packets_buffer_size = 1;
    caller.transmit_packet_function = nullptr;
    caller.process_packet_function = nullptr;
    caller.allocate_function = nullptr;
    caller.free_function = nullptr;

    EXPECT_EQ(std::memcmp(&harness.endpoint->config, &original, sizeof original), 0);

    // And the endpoint behaves by its copy: 100 bytes go out as one datagram
    // through the original callback, with the original id.
    harness.send(payload(100));
    ASSERT_EQ(harness.sent.size(), 1u);
    EXPECT_EQ(harness.sent[0].id, 77u);
    // The lowest bit of the first byte tells the two kinds of datagram apart: 0 for a regular
    // packet, 1 for a fragment.
    EXPECT_EQ(harness.sent[0].bytes[0] & 1, 0) << "a regular datagram, not a fragment";
    // A regular header takes 4 to 9 bytes, so 100 bytes of payload give a datagram of 104 to 109.
    // The upper bound is the same 9 that creation reserves in the scratch buffer.
    EXPECT_GE(harness.sent[0].bytes.size(), 104u);
    EXPECT_LE(harness.sent[0].bytes.size(), 109u);
    EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_SEND), 0u);

    LogCapture log(ORRIM_LOG_LEVEL_ERROR);
    // One byte above the default limit of 16384, so the send is refused with an error. The message
    // prefix shows which name the endpoint uses: it must be the copied one, not the caller's later
    // "changed".
    harness.send(payload(16385));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[keeper] ", 0), 0u) << log.lines()[0];
}

// Checks that the time and the allocator triple reach the endpoint, and that the triple is also
// handed on to each table. The tables need their own copies because their blocks are compared and
// released through them separately from the endpoint's.
TEST(EndpointCreate, StoresTheGivenTimeAndAllocatorFields) {
    RecordingAllocator allocator;
    orrim_config_t config = default_config();
    allocator.install(&config);
    orrim_endpoint_t *endpoint = orrim_endpoint_create(&config, 12.5);
    ASSERT_NE(endpoint, nullptr);

    EXPECT_EQ(endpoint->time, 12.5);
    EXPECT_EQ(endpoint->allocator_context, &allocator);
    EXPECT_EQ(endpoint->allocate_function, &RecordingAllocator::allocate);
    EXPECT_EQ(endpoint->free_function, &RecordingAllocator::release);
    for (const orrim_sequence_buffer_t *buffer :
         {endpoint->sent_packets, endpoint->received_packets, endpoint->fragment_reassembly}) {
        EXPECT_EQ(buffer->allocator_context, &allocator);
        EXPECT_EQ(buffer->allocate_function, &RecordingAllocator::allocate);
        EXPECT_EQ(buffer->free_function, &RecordingAllocator::release);
    }
    // The stride is stored as an int, so the sizes are cast for the comparison. A wrong stride
    // would make slot lookups land inside a neighbouring entry.
    EXPECT_EQ(endpoint->sent_packets->entry_stride,
              static_cast<int>(sizeof(orrim_sent_packet_data_t)));
    EXPECT_EQ(endpoint->received_packets->entry_stride,
              static_cast<int>(sizeof(orrim_received_packet_data_t)));
    EXPECT_EQ(endpoint->fragment_reassembly->entry_stride,
              static_cast<int>(sizeof(orrim_fragment_reassembly_data_t)));
    EXPECT_EQ(endpoint->fragment_reassembly->num_entries, 64);
    orrim_endpoint_destroy(endpoint);
}

// ---------------------------------------------------------------------------
// Creation and destruction: the allocator's view

TEST(EndpointCreate, MakesThirteenAllocationsInOrderWithTheConfiguredContext) {
    struct Case {
        const char *name;
        Adjust adjust;
    };
    // With the defaults the sent and received tables both have 256 entries, so swapping their
    // sequence arrays would not show in the sizes. The small odd case gives each table its own
    // count: 3 acks take 6 bytes, the sequence arrays take 28, 36 and 20, and 11 history values
    // take 44.
    const std::vector<Case> cases = {
        {"defaults", [](orrim_config_t &) {}},
        {"small odd tables",
         [](orrim_config_t &c) {
             c.ack_buffer_size = 3;
             c.sent_packets_buffer_size = 7;
             c.received_packets_buffer_size = 9;
             c.fragment_reassembly_buffer_size = 5;
             c.rtt_history_size = 11;
             c.max_packet_size = 100;
             c.fragment_size = 50;
         }},
        {"scratch sized by the fragment",
         [](orrim_config_t &c) {
             // Makes the fragment side of the scratch size win: 1000 + 14 = 1014 against 100 + 9 =
             // 109.
             c.max_packet_size = 100;
             c.fragment_size = 1000;
         }},
        {"no room for acks", [](orrim_config_t &c) { c.ack_buffer_size = 0; }},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        RecordingAllocator allocator;
        orrim_config_t config = default_config();
        allocator.install(&config);
        test.adjust(config);
        // This counter is static and shared by the allocators of the whole run, so the test
        // compares it with its value from before the call instead of with zero.
        const int wrong_contexts = RecordingAllocator::wrong_contexts();

        orrim_endpoint_t *endpoint = orrim_endpoint_create(&config, 0.0);
        ASSERT_NE(endpoint, nullptr);

        EXPECT_EQ(RecordingAllocator::wrong_contexts(), wrong_contexts);
        const std::vector<RecordingAllocator::Event> &events = allocator.events();
        // Stops the test on a wrong count, because the loops below index the event list and the
        // two expected lists in step.
        ASSERT_EQ(events.size(), static_cast<size_t>(kCreationAllocations));
        const std::vector<uint64_t> sizes = creation_sizes(config);
        for (size_t i = 0; i < events.size(); ++i) {
            SCOPED_TRACE("allocation " + std::to_string(i + 1));
            EXPECT_TRUE(events[i].is_allocation);
            EXPECT_EQ(events[i].bytes, sizes[i]);
        }
        // Ties each recorded block to the pointer that ends up holding it. Sizes alone could not
        // tell two equal blocks apart, such as the sequence arrays of two tables with the same
        // number of entries.
        const std::vector<void *> in_creation_order = {
            endpoint,
            endpoint->acks,
            endpoint->sent_packets,
            endpoint->sent_packets->entry_sequence,
            endpoint->sent_packets->entry_data,
            endpoint->received_packets,
            endpoint->received_packets->entry_sequence,
            endpoint->received_packets->entry_data,
            endpoint->fragment_reassembly,
            endpoint->fragment_reassembly->entry_sequence,
            endpoint->fragment_reassembly->entry_data,
            endpoint->rtt_history_buffer,
            endpoint->temp_packet_data,
        };
        for (size_t i = 0; i < in_creation_order.size(); ++i) {
            EXPECT_EQ(events[i].block, in_creation_order[i]) << "allocation " << i + 1;
        }

        allocator.clear_events();
        // Collected before destroy, since afterwards the endpoint and its table records can no
        // longer be read.
        const std::vector<void *> expected_frees = owned_blocks_in_release_order(endpoint);
        orrim_endpoint_destroy(endpoint);
        EXPECT_EQ(freed_blocks(allocator), expected_frees);
        EXPECT_EQ(allocator.live_blocks(), 0u);
        EXPECT_EQ(allocator.foreign_frees(), 0);
        EXPECT_EQ(RecordingAllocator::wrong_contexts(), wrong_contexts);
    }
}

// A half reassembled packet owns one block beyond the 13 from creation. Destroy has to find these
// blocks through the reassembly table's entries, so they must go before the table's entry data is
// released.
TEST(EndpointDestroy, FreesReassemblyBlocksFirstAndTheRecordLast) {
    EndpointHarness sender;
    EndpointHarness receiver;
    // Two packets stay half reassembled: only their first fragment arrives.
    for (int packet = 0; packet < 2; ++packet) {
        // With fragments of 1024 bytes, 3000 bytes split into 1024 + 1024 + 952, which is three
        // datagrams. Delivering just the first makes the receiver allocate a block and keep it.
        sender.send(payload(3000));
        ASSERT_EQ(sender.sent.size(), 3u);
        receiver.receive(sender.sent[0].bytes);
        // Without this the second pass would find six datagrams, and index 0 would still be the
        // first packet's fragment.
        sender.sent.clear();
    }
    ASSERT_EQ(receiver.allocator.live_blocks(), static_cast<size_t>(kCreationAllocations + 2));
    std::vector<void *> reassembly_blocks;
    for (const RecordingAllocator::Event &event : receiver.allocator.events()) {
        if (event.is_allocation) {
            reassembly_blocks.push_back(event.block);
        }
    }
    // Dropping the first 13 allocations leaves the two made on arrival of the fragments, in packet
    // order.
    reassembly_blocks.erase(reassembly_blocks.begin(),
                            reassembly_blocks.begin() + kCreationAllocations);

    receiver.allocator.clear_events();
    const std::vector<void *> table_frees = owned_blocks_in_release_order(receiver.endpoint);
    orrim_endpoint_destroy(receiver.endpoint);
    // The endpoint has been destroyed by hand, so the harness must not keep a pointer to the freed
    // record.
    receiver.endpoint = nullptr;

    const std::vector<void *> frees = freed_blocks(receiver.allocator);
    // Two reassembly blocks plus the 13 from creation make 15 frees. The size is asserted first
    // because the ranges below step two elements into the list.
    ASSERT_EQ(frees.size(), table_frees.size() + 2);
    // The two reassembly blocks go first, in slot order, before their table.
    EXPECT_EQ(std::vector<void *>(frees.begin(), frees.begin() + 2), reassembly_blocks);
    EXPECT_EQ(std::vector<void *>(frees.begin() + 2, frees.end()), table_frees);
    EXPECT_EQ(receiver.allocator.live_blocks(), 0u);
    EXPECT_EQ(receiver.allocator.foreign_frees(), 0);
}

TEST(EndpointDestroy, IgnoresANullEndpoint) {
    LogCapture log;
    orrim_endpoint_destroy(nullptr);
    EXPECT_TRUE(log.lines().empty());
}

// Counts its calls and otherwise behaves like malloc and free.
struct CountingMalloc {
    // The counters are function-local statics returned by reference, so the callbacks can count
    // without using their context and a test can set them back to zero between cases.
    static int &allocations() {
        static int count = 0;
        return count;
    }
    static int &frees() {
        static int count = 0;
        return count;
    }
    static void *allocate(void *, uint64_t bytes) {
        ++allocations();
        // malloc(0) may return null, which the library would take for a failed allocation. Asking
        // for one byte keeps an empty request distinguishable from a failure.
        return std::malloc(bytes == 0 ? 1 : bytes);
    }
    static void release(void *, void *block) {
        ++frees();
        std::free(block);
    }
};

// Each function pointer is replaced on its own when null, rather than both or neither. The two
// mixed cases pair a library default with malloc or free, so they rely on the defaults using the
// same heap as those.
TEST(EndpointCreate, NullAllocatorFunctionsFallBackToTheDefaultsOneByOne) {
    struct Case {
        const char *name;
        orrim_allocate_function_t allocate;
        orrim_free_function_t release;
    };
    const Case cases[] = {
        {"both null", nullptr, nullptr},
        {"allocate null", nullptr, &CountingMalloc::release},
        {"free null", &CountingMalloc::allocate, nullptr},
    };
    int context_target = 0;
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        // The counters outlive a case, so they are cleared here; otherwise the exact counts at the
        // end would include the previous case.
        CountingMalloc::allocations() = 0;
        CountingMalloc::frees() = 0;
        orrim_config_t config = default_config();
        config.allocator_context = &context_target;
        config.allocate_function = test.allocate;
        config.free_function = test.release;

        orrim_endpoint_t *endpoint = orrim_endpoint_create(&config, 0.0);
        ASSERT_NE(endpoint, nullptr);
        // Works out the effective function for this case. The endpoint and its tables must hold
        // this one, while the endpoint's config copy must still hold the null that was passed in.
        const orrim_allocate_function_t expected_allocate =
            test.allocate != nullptr ? test.allocate : &orrim_default_allocate_function;
        const orrim_free_function_t expected_free =
            test.release != nullptr ? test.release : &orrim_default_free_function;
        EXPECT_EQ(endpoint->allocate_function, expected_allocate);
        EXPECT_EQ(endpoint->free_function, expected_free);
        EXPECT_EQ(endpoint->allocator_context, &context_target);
        for (const orrim_sequence_buffer_t *buffer :
             {endpoint->sent_packets, endpoint->received_packets, endpoint->fragment_reassembly}) {
            EXPECT_EQ(buffer->allocate_function, expected_allocate);
            EXPECT_EQ(buffer->free_function, expected_free);
        }
        // The endpoint's copy keeps exactly what the caller gave.
        EXPECT_EQ(endpoint->config.allocate_function, test.allocate);
        EXPECT_EQ(endpoint->config.free_function, test.release);
        EXPECT_EQ(endpoint->config.allocator_context, &context_target);

        orrim_endpoint_destroy(endpoint);
        // A supplied function must serve the whole set of 13 blocks and a defaulted one must leave
        // the counter at 0, which shows that no block goes round the chosen functions.
        EXPECT_EQ(CountingMalloc::allocations(),
                  test.allocate != nullptr ? kCreationAllocations : 0);
        EXPECT_EQ(CountingMalloc::frees(), test.release != nullptr ? kCreationAllocations : 0);
    }
}

// Fails each of the 13 creation requests in turn, so cleanup is tried with every possible number
// of blocks already taken, from none to 12. The caller sees the same null and the same single
// message wherever the failure falls.
TEST(EndpointCreate, FailedAllocationReleasesEverythingTaken) {
    for (int k = 1; k <= kCreationAllocations; ++k) {
        SCOPED_TRACE("failing allocation " + std::to_string(k));
        RecordingAllocator allocator;
        orrim_config_t config = default_config();
        orrim_copy_string(config.name, "short-of-memory", sizeof config.name);
        allocator.install(&config);
        allocator.fail_allocation(k);
        const int wrong_contexts = RecordingAllocator::wrong_contexts();
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);

        EXPECT_EQ(orrim_endpoint_create(&config, 0.0), nullptr);

        // Creation may stop at the failed request or try the remaining ones and check afterwards;
        // the test admits both.
        EXPECT_GE(allocator.allocations(), k);
        // The failed request counts as an allocation but yields no block, hence one free fewer. If
        // creation stops at k = 3, there are 3 requests and 2 blocks to give back.
        EXPECT_EQ(allocator.frees(), allocator.allocations() - 1);
        EXPECT_EQ(allocator.live_blocks(), 0u);
        EXPECT_EQ(allocator.foreign_frees(), 0);
        EXPECT_EQ(RecordingAllocator::wrong_contexts(), wrong_contexts);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"[short-of-memory] could not allocate endpoint\n"});
    }
}

// Missing packet callbacks are not a configuration error: creation must succeed silently and make
// its full set of allocations. Nothing is sent or received here, so the test says nothing about
// traffic without them.
TEST(EndpointCreate, AcceptsNullPacketCallbacks) {
    struct Case {
        const char *name;
        bool transmit;
        bool process;
    };
    const Case cases[] = {
        {"neither", false, false}, {"no transmit", false, true}, {"no process", true, false}};
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        LogCapture log;
        EndpointHarness harness([&](orrim_config_t &config) {
            if (!test.transmit) {
                config.transmit_packet_function = nullptr;
            }
            if (!test.process) {
                config.process_packet_function = nullptr;
            }
        });
        EXPECT_NE(harness.endpoint, nullptr);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_EQ(harness.allocator.allocations(), kCreationAllocations);
    }
}

// ---------------------------------------------------------------------------
// Creation: configurations that would break the library are refused

struct RefusedCase {
    // One configuration that creation must refuse, with what the log has to say about it. An empty
    // message means that only the field and its value are checked, not the permitted range.
    const char *name;
    Adjust adjust;
    std::string field;    // named in the message
    long long value;      // reported in the message
    std::string message;  // the whole message, where checked
};

// Builds the part of the message that can be predicted for each case. It starts at the closing
// bracket so that it fits whichever name stands in the prefix, and it stops before the range, for
// example "] invalid config: fragment_size is 0, must be from ". An unterminated name has no
// number to report and gets its own wording.
std::string field_fragment(const RefusedCase &test) {
    if (test.field == "name") {
        return "] invalid config: name has no NUL in its 256 bytes\n";
    }
    return "] invalid config: " + test.field + " is " + std::to_string(test.value) +
           ", must be from ";
}

TEST(EndpointCreate, RefusesConfigurationsBeyondTheLimits) {
    // The largest packet whose datagram size still fits an int: 2147483647 - 14 - 28 = 2147483605.
    // One byte more would overflow once the 14 byte header allowance and the 28 byte overhead are
    // added.
    const int largest_payload = INT_MAX - 14 - 28;  // with the default overhead
    // The reassembly table's data size, entries times record size, has to fit an int. The limit is
    // kept in a long long to match the type of the reported value.
    const long long reassembly_limit =
        INT_MAX / static_cast<long long>(sizeof(orrim_fragment_reassembly_data_t));
    // Cases sit just outside a limit where the limit itself is in question, and
    // AcceptsTheLimitsThemselves holds their counterparts just inside. When a limit changes, both
    // lists have to move together.
    const std::vector<RefusedCase> cases = {
        {"name without NUL", [](orrim_config_t &c) { std::memset(c.name, 'x', sizeof c.name); },
         "name", 0, "[orrim] invalid config: name has no NUL in its 256 bytes\n"},
        {"negative ack buffer", [](orrim_config_t &c) { c.ack_buffer_size = -1; },
         "ack_buffer_size", -1, ""},
        {"negative max packet size", [](orrim_config_t &c) { c.max_packet_size = -1; },
         "max_packet_size", -1, ""},
        {"empty sent buffer", [](orrim_config_t &c) { c.sent_packets_buffer_size = 0; },
         "sent_packets_buffer_size", 0, ""},
        {"negative sent buffer", [](orrim_config_t &c) { c.sent_packets_buffer_size = -5; },
         "sent_packets_buffer_size", -5, ""},
        {"sent buffer of 32768",
         [](orrim_config_t &c) {
             // A name of its own shows that the message is prefixed with the configured name. The
             // unterminated name above is the exception: it cannot be printed, so that message
             // falls back to "[orrim]".
             orrim_copy_string(c.name, "peer-7", sizeof c.name);
             c.sent_packets_buffer_size = 32768;
         },
         "sent_packets_buffer_size", 32768,
         "[peer-7] invalid config: sent_packets_buffer_size is 32768, must be from 1 to 32767\n"},
        {"empty received buffer", [](orrim_config_t &c) { c.received_packets_buffer_size = 0; },
         "received_packets_buffer_size", 0,
         "[endpoint] invalid config: received_packets_buffer_size is 0, must be from 1 to "
         "32767\n"},
        {"received buffer of 32768",
         [](orrim_config_t &c) { c.received_packets_buffer_size = 32768; },
         "received_packets_buffer_size", 32768, ""},
        {"empty reassembly buffer",
         [](orrim_config_t &c) { c.fragment_reassembly_buffer_size = 0; },
         "fragment_reassembly_buffer_size", 0, ""},
        {"reassembly buffer whose data overflows an int",
         [=](orrim_config_t &c) {
             c.fragment_reassembly_buffer_size = static_cast<int>(reassembly_limit + 1);
         },
         "fragment_reassembly_buffer_size", reassembly_limit + 1, ""},
        {"empty rtt history", [](orrim_config_t &c) { c.rtt_history_size = 0; }, "rtt_history_size",
         0, ""},
        {"negative rtt history", [](orrim_config_t &c) { c.rtt_history_size = -1; },
         "rtt_history_size", -1, ""},
        {"negative overhead", [](orrim_config_t &c) { c.packet_overhead_bytes = -1; },
         "packet_overhead_bytes", -1, ""},
        {"overhead leaving no room for a header",
         [](orrim_config_t &c) { c.packet_overhead_bytes = INT_MAX - 13; }, "packet_overhead_bytes",
         INT_MAX - 13, ""},
        {"max packet whose datagram overflows",
         [=](orrim_config_t &c) { c.max_packet_size = largest_payload + 1; }, "max_packet_size",
         largest_payload + 1, ""},
        {"max packet overflowing without overhead",
         [](orrim_config_t &c) {
             // With no overhead the limit rises to INT_MAX - 14, so INT_MAX - 13 is the first
             // value refused. This shows that the limit follows the configured overhead instead of
             // a fixed 28.
             c.packet_overhead_bytes = 0;
             c.max_packet_size = INT_MAX - 13;
         },
         "max_packet_size", INT_MAX - 13, ""},
        {"negative fragment threshold", [](orrim_config_t &c) { c.fragment_threshold = -1; },
         "fragment_threshold", -1,
         "[endpoint] invalid config: fragment_threshold is -1, must be from 0 to 2147483647\n"},
        {"zero fragment size", [](orrim_config_t &c) { c.fragment_size = 0; }, "fragment_size", 0,
         ""},
        {"negative fragment size", [](orrim_config_t &c) { c.fragment_size = -3; }, "fragment_size",
         -3, ""},
        {"reassembled packet of 16 fragments overflows",
         [](orrim_config_t &c) { c.fragment_size = 134217725; }, "fragment_size", 134217725,
         "[endpoint] invalid config: fragment_size is 134217725, must be from 1 to "
         "134217724\n"},
        {"16 fragments without overhead",
         [](orrim_config_t &c) {
             // The bound covers all fragments together plus 9 + 14 header bytes and the overhead.
             // Here 16 * 134217727 + 23 = 2147483655, which is above 2147483647. With the default
             // overhead the bound drops to 134217724, since 16 * 134217725 + 51 = 2147483651 is
             // already too large.
             c.packet_overhead_bytes = 0;
             c.fragment_size = 134217727;
         },
         "fragment_size", 134217727, ""},
        {"max_fragments 0 counts as one fragment",
         [](orrim_config_t &c) {
             // If 0 were multiplied in as it stands, any fragment size would pass. Counted as one
             // fragment, the limit is 2147483647 - 51 = 2147483596, and this value is one above
             // it.
             c.max_fragments = 0;
             c.fragment_size = INT_MAX - 14 - 28 - 9 + 1;
         },
         "fragment_size", INT_MAX - 14 - 28 - 9 + 1, ""},
        {"max_fragments above 256 counts as 256",
         [](orrim_config_t &c) {
             // 256 * 8388608 is exactly 2147483648, one more than an int holds. The accepted
             // counterpart, 8388607, proves that the 1000 is capped: taken literally it would
             // limit fragments to about 2147483 bytes.
             c.max_fragments = 1000;
             c.fragment_size = 8388608;
         },
         "fragment_size", 8388608, ""},
    };

    {
        // Handled apart from the table, because there is no record to adjust and no name to put in
        // the prefix.
        SCOPED_TRACE("null config");
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);
        EXPECT_EQ(orrim_endpoint_create(nullptr, 0.0), nullptr);
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"[orrim] invalid config: config is null\n"});
    }
    for (const RefusedCase &test : cases) {
        SCOPED_TRACE(test.name);
        RecordingAllocator allocator;
        orrim_config_t config = default_config();
        allocator.install(&config);
        test.adjust(config);
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);

        EXPECT_EQ(orrim_endpoint_create(&config, 0.0), nullptr);

        // Validation has to finish before the first allocation; a refusal must not take memory
        // even for a moment.
        EXPECT_EQ(allocator.allocations(), 0);
        // Exactly one line per refusal. The assertion also protects the access to the first line
        // below.
        ASSERT_EQ(log.lines().size(), 1u);
        const std::string &line = log.lines()[0];
        EXPECT_NE(line.find(field_fragment(test)), std::string::npos) << line;
        if (!test.message.empty()) {
            EXPECT_EQ(line, test.message);
        }
    }
}

// A NaN or an infinite time would poison every figure taken from it: create
// and update refuse one with an error and change nothing.
TEST(EndpointCreate, RefusesATimeThatIsNotFinite) {
    // The text is both the trace label and what the library is expected to print. HUGE_VAL stands
    // for positive infinity here, as its expected text shows.
    const std::vector<std::pair<double, std::string>> cases = {
        {std::nan(""), "nan"},
        {HUGE_VAL, "inf"},
        {-HUGE_VAL, "-inf"},
    };
    for (const auto &[time, printed] : cases) {
        SCOPED_TRACE(printed);
        const std::string message = "[endpoint] invalid time: " + printed + " is not finite\n";
        RecordingAllocator allocator;
        orrim_config_t config = default_config();
        allocator.install(&config);
        {
            LogCapture log(ORRIM_LOG_LEVEL_ERROR);
            EXPECT_EQ(orrim_endpoint_create(&config, time), nullptr);
            EXPECT_EQ(allocator.allocations(), 0);
            EXPECT_EQ(log.lines(), std::vector<std::string>{message});
        }
        // The same configuration with a finite time succeeds, so the refusal above was due to the
        // time alone. The endpoint then serves for the update half of the test.
        orrim_endpoint_t *endpoint = orrim_endpoint_create(&config, 2.5);
        ASSERT_NE(endpoint, nullptr);
        // A byte copy of the record, taken to prove that a refused update leaves it alone, its
        // time of 2.5 included. It covers the pointers in the record but not the blocks they point
        // to.
        std::vector<uint8_t> before(sizeof *endpoint);
        std::memcpy(before.data(), endpoint, sizeof *endpoint);
        {
            LogCapture log(ORRIM_LOG_LEVEL_ERROR);
            orrim_endpoint_update(endpoint, time);
            EXPECT_EQ(log.lines(), std::vector<std::string>{message});
        }
        EXPECT_EQ(std::memcmp(before.data(), endpoint, sizeof *endpoint), 0);
        orrim_endpoint_destroy(endpoint);
    }
}

// The null result does not depend on logging: with the level at none the refusal is silent, and
// the return value is the one sign the caller gets.
TEST(EndpointCreate, NothingIsLoggedForARefusedConfigAtTheDefaultLevel) {
    orrim_config_t config = default_config();
    config.rtt_history_size = 0;
    LogCapture log(ORRIM_LOG_LEVEL_NONE);
    EXPECT_EQ(orrim_endpoint_create(&config, 0.0), nullptr);
    EXPECT_TRUE(log.lines().empty());
}

// The largest values each limit still admits. Creation goes past the check
// and only stops at its first allocation, which fails on purpose: the huge
// tables these values imply are never requested.
TEST(EndpointCreate, AcceptsTheLimitsThemselves) {
    // Each entry is the last admissible value on its side of a limit. For 256 fragments, 256 *
    // 8388607 + 51 = 2147483443 still fits an int; for 16, 16 * 134217724 + 51 = 2147483635 does
    // too.
    const std::vector<std::pair<const char *, Adjust>> cases = {
        {"ack buffer 0", [](orrim_config_t &c) { c.ack_buffer_size = 0; }},
        {"tables of one entry",
         [](orrim_config_t &c) {
             c.sent_packets_buffer_size = 1;
             c.received_packets_buffer_size = 1;
             c.fragment_reassembly_buffer_size = 1;
             c.rtt_history_size = 1;
             c.fragment_size = 1;
         }},
        {"packet buffers of 32767",
         [](orrim_config_t &c) {
             c.sent_packets_buffer_size = 32767;
             c.received_packets_buffer_size = 32767;
         }},
        {"largest reassembly buffer",
         [](orrim_config_t &c) {
             c.fragment_reassembly_buffer_size =
                 static_cast<int>(INT_MAX / sizeof(orrim_fragment_reassembly_data_t));
         }},
        {"no overhead", [](orrim_config_t &c) { c.packet_overhead_bytes = 0; }},
        {"largest max packet", [](orrim_config_t &c) { c.max_packet_size = INT_MAX - 14 - 28; }},
        {"largest fragment of 16", [](orrim_config_t &c) { c.fragment_size = 134217724; }},
        {"largest fragment of one",
         [](orrim_config_t &c) {
             c.max_fragments = 0;
             c.fragment_size = INT_MAX - 14 - 28 - 9;
         }},
        {"largest fragment of 256",
         [](orrim_config_t &c) {
             c.max_fragments = 1000;
             c.fragment_size = 8388607;
         }},
    };
    for (const auto &[name, adjust] : cases) {
        SCOPED_TRACE(name);
        RecordingAllocator allocator;
        orrim_config_t config = default_config();
        allocator.install(&config);
        adjust(config);
        // Set before creation so that even the first request fails.
        allocator.fail_from_now_on(true);
        LogCapture log(ORRIM_LOG_LEVEL_ERROR);

        EXPECT_EQ(orrim_endpoint_create(&config, 0.0), nullptr);
        // A refused configuration and a failed allocation both return null, so the message is what
        // tells them apart: "could not allocate" means that validation was passed.
        EXPECT_EQ(log.lines(),
                  std::vector<std::string>{"[endpoint] could not allocate endpoint\n"});
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }
}

// The scratch buffer is the 13th request, so failing exactly that one lets its size be recorded
// without reserving about 2 GiB. The 12 smaller blocks before it are really allocated and must be
// returned.
TEST(EndpointCreate, SizesTheScratchBufferWithoutOverflowAtTheLimits) {
    struct Case {
        const char *name;
        Adjust adjust;
        // Expected size of the 13th request. The largest packet gives 2147483605 + 9 = 2147483614;
        // the largest single fragment gives 2147483596 + 14 = 2147483610, which beats the default
        // packet limit plus 9.
        uint64_t scratch_bytes;
    };
    const Case cases[] = {
        {"largest max packet", [](orrim_config_t &c) { c.max_packet_size = INT_MAX - 14 - 28; },
         static_cast<uint64_t>(INT_MAX) - 14 - 28 + 9},
        {"largest single fragment",
         [](orrim_config_t &c) {
             c.max_fragments = 1;
             c.fragment_size = INT_MAX - 14 - 28 - 9;
         },
         static_cast<uint64_t>(INT_MAX) - 14 - 28 - 9 + 14},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        RecordingAllocator allocator;
        orrim_config_t config = default_config();
        allocator.install(&config);
        test.adjust(config);
        allocator.fail_allocation(kCreationAllocations);

        EXPECT_EQ(orrim_endpoint_create(&config, 0.0), nullptr);
        ASSERT_GE(allocator.events().size(), static_cast<size_t>(kCreationAllocations));
        // The event list counts from 0, so the 13th request is at index 12. Its size is recorded
        // even though the request was made to fail.
        EXPECT_EQ(allocator.events()[kCreationAllocations - 1].bytes, test.scratch_bytes);
        EXPECT_EQ(allocator.live_blocks(), 0u);
    }
}

TEST(EndpointCreate, WorksAtTheTableSizeLimits) {
    // Combines the largest packet tables with an ack buffer of 0 and then runs real traffic, where
    // the acceptance test above stops at the first allocation.
    auto adjust = [](orrim_config_t &c) {
        c.ack_buffer_size = 0;
        c.sent_packets_buffer_size = 32767;
        c.received_packets_buffer_size = 32767;
    };
    EndpointHarness a(adjust);
    EndpointHarness b(adjust);
    ASSERT_NE(a.endpoint, nullptr);
    ASSERT_NE(b.endpoint, nullptr);
    converse(a, b, 5, 0.0);

    // Every acknowledgement is dropped for want of room, and none is counted.
    EXPECT_EQ(b.processed.size(), 5u);
    EXPECT_EQ(a.counter(ORRIM_COUNTER_PACKETS_ACKED), 0u);
    EXPECT_EQ(b.counter(ORRIM_COUNTER_PACKETS_ACKED), 0u);
    EXPECT_TRUE(a.acks().empty());
    // Packets still arrive as usual; a missing ack buffer costs the acknowledgements and not the
    // data.
    EXPECT_EQ(a.counter(ORRIM_COUNTER_PACKETS_RECEIVED), 5u);
}

// ---------------------------------------------------------------------------
// Queries

TEST(EndpointQueries, FreshEndpointReportsNothingYet) {
    EndpointHarness harness;
    orrim_endpoint_t *endpoint = harness.endpoint;
    ASSERT_NE(endpoint, nullptr);

    EXPECT_EQ(orrim_endpoint_next_packet_sequence(endpoint), 0);
    // Starts at -1 so that a count the library failed to write cannot pass for 0. The float
    // outputs below start at -1 for the same reason.
    int num_acks = -1;
    const uint16_t *acks = orrim_endpoint_get_acks(endpoint, &num_acks);
    EXPECT_EQ(num_acks, 0);
    EXPECT_EQ(acks, endpoint->acks);
    // Reads the full capacity of 256 although the count is 0, to show that the array is zeroed at
    // creation and not left with whatever the allocator returned.
    EXPECT_TRUE(std::all_of(acks, acks + 256, [](uint16_t a) { return a == 0; }));

    float sent = -1.0f;
    float received = -1.0f;
    float acked = -1.0f;
    orrim_endpoint_bandwidth(endpoint, &sent, &received, &acked);
    EXPECT_EQ(statistics(endpoint), Statistics{});
    EXPECT_EQ(sent, 0.0f);
    EXPECT_EQ(received, 0.0f);
    EXPECT_EQ(acked, 0.0f);

    EXPECT_EQ(orrim_endpoint_counters(endpoint), endpoint->counters);
    EXPECT_EQ(counters(endpoint), std::vector<uint64_t>(ORRIM_COUNTER_COUNT, 0));
    // A fresh history holds -1 in each of its 512 default slots, so an unused slot cannot be
    // mistaken for a round trip of 0.
    EXPECT_EQ(rtt_history(endpoint), std::vector<float>(512, -1.0f));
    EXPECT_TRUE(table_is_empty(endpoint->sent_packets));
    EXPECT_TRUE(table_is_empty(endpoint->received_packets));
    EXPECT_TRUE(table_is_empty(endpoint->fragment_reassembly));
    // No reassembly entry owns a block.
    const auto *entries = reinterpret_cast<const orrim_fragment_reassembly_data_t *>(
        endpoint->fragment_reassembly->entry_data);
    for (int slot = 0; slot < 64; ++slot) {
        EXPECT_EQ(entries[slot].packet_data, nullptr) << "slot " << slot;
    }
}

TEST(EndpointQueries, BandwidthStoresTheThreeFieldsInOrder) {
    EndpointHarness harness;
    // Three different values, each exactly representable as a float, are written straight into the
    // record. A swapped pair of outputs would then show, and exact comparison is in order.
    harness.endpoint->sent_bandwidth_kbps = 1.5f;
    harness.endpoint->received_bandwidth_kbps = 2.5f;
    harness.endpoint->acked_bandwidth_kbps = 3.5f;
    float sent = 0.0f;
    float received = 0.0f;
    float acked = 0.0f;
    orrim_endpoint_bandwidth(harness.endpoint, &sent, &received, &acked);
    EXPECT_EQ(sent, 1.5f);
    EXPECT_EQ(received, 2.5f);
    EXPECT_EQ(acked, 3.5f);
}

TEST(EndpointQueries, AcksAndCountersPointIntoTheEndpointForItsLifetime) {
    EndpointHarness a;
    EndpointHarness b;
    // Both pointers are fetched before any traffic and reused to the end, so the checks also prove
    // that the arrays do not move.
    const uint64_t *a_counters = orrim_endpoint_counters(a.endpoint);
    int num_acks = -1;
    uint16_t *acks = orrim_endpoint_get_acks(a.endpoint, &num_acks);

    for (int i = 0; i < 3; ++i) {
        a.send(payload(10));
    }
    EXPECT_EQ(a_counters[ORRIM_COUNTER_PACKETS_SENT], 3u) << "the counters pointer shows changes";
    a.deliver_to(b);
    // One packet from b is enough to acknowledge the three it has received.
    b.send(payload(10));
    b.deliver_to(a);

    EXPECT_EQ(orrim_endpoint_get_acks(a.endpoint, &num_acks), acks);
    ASSERT_EQ(num_acks, 3);
    std::vector<uint16_t> first(acks, acks + 3);
    std::vector<uint16_t> sorted = first;
    // Sorted because the order in which acknowledgements are listed is not part of what is checked
    // here. The unsorted copy is kept for the comparison after the clear.
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<uint16_t>{0, 1, 2}));

    orrim_endpoint_clear_acks(a.endpoint);
    EXPECT_EQ(orrim_endpoint_get_acks(a.endpoint, &num_acks), acks);
    EXPECT_EQ(num_acks, 0);
    // Clearing sets the count back without wiping the array, so a reader must go by the count and
    // not by the contents. A reset differs: it zeroes the array too.
    EXPECT_EQ(std::vector<uint16_t>(acks, acks + 3), first) << "old entries stay in the array";

    // New acknowledgements fill the same array from its start.
    a.send(payload(10));
    a.deliver_to(b);
    b.send(payload(10));
    b.deliver_to(a);
    EXPECT_EQ(orrim_endpoint_get_acks(a.endpoint, &num_acks), acks);
    ASSERT_EQ(num_acks, 1);
    // Packets 0 to 2 were sent earlier, so the fourth has sequence 3, and it lands at index 0 over
    // the old entry.
    EXPECT_EQ(acks[0], 3);
    EXPECT_EQ(orrim_endpoint_counters(a.endpoint), a_counters);
}

TEST(EndpointQueries, FreePacketReturnsTheBlockToTheEndpointAllocator) {
    EndpointHarness harness;
    // The block is taken through the allocator's own callback with the harness allocator as
    // context, so it looks just like one the endpoint had allocated.
    void *block = RecordingAllocator::allocate(&harness.allocator, 64);
    ASSERT_TRUE(harness.allocator.owns(block));
    const int frees = harness.allocator.frees();
    orrim_endpoint_free_packet(harness.endpoint, block);
    EXPECT_EQ(harness.allocator.frees(), frees + 1);
    EXPECT_FALSE(harness.allocator.owns(block));
    EXPECT_EQ(harness.allocator.foreign_frees(), 0);
}

// Sequences are 16 bits wide, so 65536 sends go once round the whole range and come back to the
// start. Starting at 3 puts the wrap inside the loop instead of at its edge.
TEST(EndpointQueries, SequenceComesBackAfter65536Sends) {
    EndpointHarness harness;
    const Bytes one_byte = payload(1);
    for (int i = 0; i < 3; ++i) {
        harness.send(one_byte);
    }
    const uint16_t start = orrim_endpoint_next_packet_sequence(harness.endpoint);
    ASSERT_EQ(start, 3);
    harness.sent.clear();
    // The harness records each send. Both lists are emptied here and after each pass, so they do
    // not grow to 65536 entries.
    harness.transmit_pointers.clear();

    uint16_t previous = 2;
    bool wrapped = false;
    for (int i = 0; i < 65536; ++i) {
        harness.send(one_byte);
        const uint16_t sequence = harness.sent.back().sequence;
        // previous + 1 is computed as an int, so after 65535 it is 65536; the cast brings it back
        // to 0 and lets the wrap count as consecutive.
        if (sequence != static_cast<uint16_t>(previous + 1)) {
            ADD_FAILURE() << "send " << i << " used " << sequence << " after " << previous;
            // One break in the sequence would throw off what follows, so the loop ends after the
            // first report instead of flooding the output.
            break;
        }
        wrapped = wrapped || (previous == 65535 && sequence == 0);
        previous = sequence;
        harness.sent.clear();
        harness.transmit_pointers.clear();
    }
    EXPECT_TRUE(wrapped);
    EXPECT_EQ(orrim_endpoint_next_packet_sequence(harness.endpoint), start);
    // The counter is 64 bits wide and does not wrap with the sequence: 65536 + 3 = 65539.
    EXPECT_EQ(harness.counter(ORRIM_COUNTER_PACKETS_SENT), 65536u + 3u);
    // Regular sends allocate nothing.
    EXPECT_EQ(harness.allocator.allocations(), kCreationAllocations);
}

// ---------------------------------------------------------------------------
// Reset

TEST(EndpointReset, ClearsTrafficStateAndKeepsStatistics) {
    EndpointHarness a;
    EndpointHarness b;
    // Forty rounds from 1.0 end with a's clock at 2.98, so the later update to 4.0 still moves
    // time forward.
    converse(a, b, 40, 1.0);
    // A fragmented payload, all of whose fragments arrive.
    a.send(payload(3000));
    // A split payload adds its three fragments to one counter but just one packet to the other: 40
    // + 1 = 41.
    EXPECT_EQ(a.counter(ORRIM_COUNTER_FRAGMENTS_SENT), 3u);
    EXPECT_EQ(a.counter(ORRIM_COUNTER_PACKETS_SENT), 41u);
    a.deliver_to(b);
    EXPECT_EQ(b.counter(ORRIM_COUNTER_FRAGMENTS_RECEIVED), 3u);
    EXPECT_EQ(b.counter(ORRIM_COUNTER_PACKETS_RECEIVED), 41u);
    b.send(payload(40));
    b.deliver_to(a);
    orrim_endpoint_update(a.endpoint, 4.0);

    orrim_endpoint_t *endpoint = a.endpoint;
    // These assertions make sure there is something to clear and something to keep. With idle
    // endpoints the comparisons after the reset would hold without proving anything.
    ASSERT_GT(orrim_endpoint_rtt(endpoint), 0.0f);
    ASSERT_GT(a.acks().size(), 0u);
    ASSERT_GT(a.counter(ORRIM_COUNTER_PACKETS_ACKED), 0u);
    const Statistics before = statistics(endpoint);
    const std::vector<float> history = rtt_history(endpoint);
    // Copies of what reset must leave alone, taken just before the call. The acks pointer is noted
    // as well, because the array must be zeroed in place and not replaced.
    const orrim_config_t config = endpoint->config;
    const double time = endpoint->time;
    uint16_t *acks = endpoint->acks;
    const int allocations = a.allocator.allocations();
    const int frees = a.allocator.frees();

    orrim_endpoint_reset(endpoint);

    EXPECT_EQ(orrim_endpoint_next_packet_sequence(endpoint), 0);
    EXPECT_TRUE(a.acks().empty());
    EXPECT_EQ(endpoint->acks, acks);
    EXPECT_TRUE(
        std::all_of(acks, acks + config.ack_buffer_size, [](uint16_t s) { return s == 0; }));
    EXPECT_EQ(counters(endpoint), std::vector<uint64_t>(ORRIM_COUNTER_COUNT, 0));
    EXPECT_TRUE(table_is_empty(endpoint->sent_packets));
    EXPECT_TRUE(table_is_empty(endpoint->received_packets));
    EXPECT_TRUE(table_is_empty(endpoint->fragment_reassembly));

    EXPECT_EQ(statistics(endpoint), before);
    EXPECT_EQ(rtt_history(endpoint), history);
    EXPECT_EQ(std::memcmp(&endpoint->config, &config, sizeof config), 0);
    EXPECT_EQ(endpoint->time, time);
    // Endpoint a has no half reassembled packet, so its reset has no block to release and must not
    // touch the allocator at all.
    EXPECT_EQ(a.allocator.allocations(), allocations);
    EXPECT_EQ(a.allocator.frees(), frees);

    // The endpoint starts over: its next packet is sequence 0 again.
    a.send(payload(10));
    ASSERT_EQ(a.sent.size(), 1u);
    EXPECT_EQ(a.sent[0].sequence, 0);
}

TEST(EndpointReset, PacketProcessedBeforeIsProcessedAgainAfter) {
    EndpointHarness sender;
    EndpointHarness receiver;
    for (int i = 0; i < 6; ++i) {
        sender.send(payload(20 + static_cast<size_t>(i)));
    }
    // Index 5 is the sixth packet: sequence 5 with 20 + 5 = 25 bytes. The copy is made before
    // delivery so that it can be replayed later regardless of what happens to the captured list.
    const Bytes fifth = sender.sent[5].bytes;
    sender.deliver_to(receiver);
    ASSERT_EQ(receiver.processed.size(), 6u);

    // Reset empties the received table, and with it the memory of sequence 5. The replayed packet
    // is therefore new to the receiver.
    orrim_endpoint_reset(receiver.endpoint);
    EXPECT_TRUE(table_is_empty(receiver.endpoint->received_packets));

    receiver.receive(fifth);
    ASSERT_EQ(receiver.processed.size(), 7u);
    EXPECT_EQ(receiver.processed.back().sequence, 5);
    EXPECT_EQ(receiver.processed.back().bytes, payload(25));
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_DUPLICATE), 0u);
    // The counters were cleared too, so the replay counts as the first packet received and not as
    // the seventh.
    EXPECT_EQ(receiver.counter(ORRIM_COUNTER_PACKETS_RECEIVED), 1u);
}

TEST(EndpointReset, FreesAHalfReassembledPacket) {
    EndpointHarness sender;
    EndpointHarness receiver;
    sender.send(payload(3000));
    // Kept as a copy because the same three datagrams are replayed after the resets.
    const std::vector<orrim_test::Captured> fragments = sender.sent;
    ASSERT_EQ(fragments.size(), 3u);
    receiver.receive(fragments[0].bytes);
    ASSERT_EQ(receiver.allocator.live_blocks(), static_cast<size_t>(kCreationAllocations + 1));
    // The fragment's arrival was the last thing to reach the allocator, so the latest event is the
    // reassembly block.
    void *block = receiver.allocator.events().back().block;
    receiver.allocator.clear_events();
    const int allocations = receiver.allocator.allocations();

    orrim_endpoint_reset(receiver.endpoint);

    // The 13 creation blocks stay; reset gives back the reassembly block and nothing else.
    EXPECT_EQ(freed_blocks(receiver.allocator), std::vector<void *>{block});
    EXPECT_EQ(receiver.allocator.allocations(), allocations);
    EXPECT_EQ(receiver.allocator.live_blocks(), static_cast<size_t>(kCreationAllocations));
    EXPECT_TRUE(table_is_empty(receiver.endpoint->fragment_reassembly));
    const auto *entries = reinterpret_cast<const orrim_fragment_reassembly_data_t *>(
        receiver.endpoint->fragment_reassembly->entry_data);
    // The sender's first packet has sequence 0, so its entry is slot 0. A pointer left behind
    // would be freed again by the next reset or by destroy.
    EXPECT_EQ(entries[0].packet_data, nullptr) << "a freed block must not stay in its entry";

    // A second reset finds nothing left to free.
    orrim_endpoint_reset(receiver.endpoint);
    EXPECT_EQ(receiver.allocator.foreign_frees(), 0);
    // The event list still holds the single free from the first reset, so the second one added
    // none.
    EXPECT_EQ(freed_blocks(receiver.allocator).size(), 1u);

    // The whole packet, sent again, is reassembled from scratch.
    for (const orrim_test::Captured &fragment : fragments) {
        receiver.receive(fragment.bytes);
    }
    ASSERT_EQ(receiver.processed.size(), 1u);
    EXPECT_EQ(receiver.processed[0].bytes, payload(3000));
    // Finishing the packet also releases its new reassembly block, which brings the count back to
    // the 13 from creation.
    EXPECT_EQ(receiver.allocator.live_blocks(), static_cast<size_t>(kCreationAllocations));
    EXPECT_EQ(receiver.allocator.foreign_frees(), 0);
}

}  // namespace
