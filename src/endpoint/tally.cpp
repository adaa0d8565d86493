// Keeping the tallies: the per-packet notes, and what the update takes from
// them (see tally.h for the scheme).

#include "endpoint/tally.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>

#include "endpoint/endpoint.h"
#include "endpoint/statistics.h"
#include "sequence/sequence_buffer.h"

namespace {

using namespace orrim::detail;

constexpr int front = ORRIM_TALLY_FRONT;

// Between two updates a window moves by at most ORRIM_TALLY_FRONT for each
// packet sent or received and each first fragment of a packet (one that
// moves it further marks the tally for a recount), so that while fewer of
// them than this passed, the 16-bit distance the window moved is the whole
// distance.
constexpr uint64_t most_packets_between_updates = 3000;

// A table whose window the tally follows: a ring of a power-of-two size,
// with a window at least as long as the front. A window begins at the
// oldest sequence its table accepts.
bool is_tallied(const orrim_sequence_buffer_t *buffer) {
    // Both entry types are 16 bytes (kernels.h holds them to it).
    return entries_side_by_side(buffer, static_cast<int>(sizeof(orrim_sent_packet_data_t))) &&
           static_cast<unsigned>(buffer->num_entries) / 2 >= static_cast<unsigned>(front);
}

bool lies_within(uint16_t sequence, uint16_t start, unsigned length) {
    return static_cast<uint16_t>(sequence - start) < length;
}

// find() for the tallied tables, whose shape is known.
template <typename Entry>
const Entry *entry_of(const orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    return find_masked<const Entry>(buffer, sequence);
}

struct contribution {
    uint32_t bytes;
    bool acked;
};

contribution contribution_of(const orrim_sent_packet_data_t &entry) {
    return {entry.packet_bytes, entry.acked != 0};
}

contribution contribution_of(const orrim_received_packet_data_t &entry) {
    return {entry.packet_bytes, false};
}

void add(orrim_window_tally_t *tally, contribution part) {
    ++tally->entries;
    tally->bytes += part.bytes;
    if (part.acked) {
        ++tally->acked_entries;
        tally->acked_bytes += part.bytes;
    }
}

void subtract(orrim_window_tally_t *tally, contribution part) {
    --tally->entries;
    tally->bytes -= part.bytes;
    if (part.acked) {
        --tally->acked_entries;
        tally->acked_bytes -= part.bytes;
    }
}

uint16_t front_bit(uint16_t sequence) {
    return static_cast<uint16_t>(1u << (sequence & (front - 1)));
}

void keep_in_front(orrim_window_tally_t *tally, uint16_t sequence, const contribution *part) {
    const uint16_t bit = front_bit(sequence);
    tally->front_present = static_cast<uint16_t>(tally->front_present & ~bit);
    tally->front_acked = static_cast<uint16_t>(tally->front_acked & ~bit);
    if (part != nullptr) {
        tally->front_bytes[sequence & (front - 1)] = part->bytes;
        tally->front_present |= bit;
        tally->front_acked = static_cast<uint16_t>(tally->front_acked | (part->acked ? bit : 0));
    }
}

template <typename Entry>
void load_front(orrim_window_tally_t *tally, const orrim_sequence_buffer_t *buffer,
                uint16_t sequence) {
    const Entry *entry = entry_of<Entry>(buffer, sequence);
    if (entry == nullptr) {
        keep_in_front(tally, sequence, nullptr);
        return;
    }
    const contribution part = contribution_of(*entry);
    keep_in_front(tally, sequence, &part);
}

void drop_front(orrim_window_tally_t *tally, uint16_t sequence) {
    const uint16_t bit = front_bit(sequence);
    if ((tally->front_present & bit) != 0) {
        subtract(tally,
                 {tally->front_bytes[sequence & (front - 1)], (tally->front_acked & bit) != 0});
    }
}

template <typename Entry>
void enter(orrim_window_tally_t *tally, const orrim_sequence_buffer_t *buffer, uint16_t sequence) {
    const Entry *entry = entry_of<Entry>(buffer, sequence);
    if (entry != nullptr) {
        add(tally, contribution_of(*entry));
    }
}

// Moves the tally to the buffer's window now: the entries that left are
// taken from the front slots, the ones that came in are read. Returns false
// when the window moved too far to tell, and the tally must be counted anew.
template <typename Entry>
bool advance(orrim_window_tally_t *tally, const orrim_sequence_buffer_t *buffer, uint64_t counter) {
    const uint16_t start = oldest_sequence(buffer);
    const auto moved = static_cast<uint16_t>(start - tally->start);
    if (tally->counted == 0 || counter - tally->counter > most_packets_between_updates ||
        moved > front) {
        return false;
    }
    const auto half = static_cast<uint16_t>(buffer->num_entries / 2);
    for (uint16_t leaving = tally->start; leaving != start; ++leaving) {
        drop_front(tally, leaving);
        load_front<Entry>(tally, buffer, static_cast<uint16_t>(leaving + front));
        enter<Entry>(tally, buffer, static_cast<uint16_t>(leaving + half));
    }
    tally->start = start;
    tally->counter = counter;
    return true;
}

// Counts the window from its table, with the kernels, and keeps its front.
sent_window recount_sent(orrim_window_tally_t *tally, const kernel_set &kernels,
                         const orrim_sequence_buffer_t *buffer) {
    const sent_window window = gather_sent_window(kernels, buffer);
    tally->entries = static_cast<uint32_t>(window.sent);
    tally->acked_entries = static_cast<uint32_t>(window.sent - window.dropped);
    tally->bytes = window.all.bytes;
    tally->acked_bytes = window.acked.bytes;
    return window;
}

byte_span recount_received(orrim_window_tally_t *tally, const kernel_set &kernels,
                           const orrim_sequence_buffer_t *buffer) {
    const byte_span span = gather_received_window(kernels, buffer);
    tally->entries = 0;
    tally->acked_entries = 0;
    tally->bytes = span.bytes;
    tally->acked_bytes = 0;
    return span;
}

template <typename Entry>
void finish_recount(orrim_window_tally_t *tally, const orrim_sequence_buffer_t *buffer,
                    uint64_t counter) {
    tally->start = oldest_sequence(buffer);
    for (int i = 0; i < front; ++i) {
        load_front<Entry>(tally, buffer, static_cast<uint16_t>(tally->start + i));
    }
    tally->counter = counter;
    tally->counted = 1;
}

// The front slots in order of sequence from the window's start: bit i for
// start + i.
uint32_t front_from_start(uint16_t bits, uint16_t start) {
    const unsigned turn = start & (front - 1);
    return ((static_cast<uint32_t>(bits) >> turn) |
            (static_cast<uint32_t>(bits) << (front - turn))) &
           0xFFFFu;
}

// The entry of the first wanted sequence from start + from towards start +
// to (exclusive), one step at a time either way; null when there is none.
template <typename Entry, typename Wanted>
const Entry *scan_for(const orrim_sequence_buffer_t *buffer, uint16_t start, int from, int to,
                      Wanted wanted) {
    const int step = from < to ? 1 : -1;
    for (int i = from; i != to; i += step) {
        const auto sequence = static_cast<uint16_t>(start + i);
        const Entry *entry = entry_of<Entry>(buffer, sequence);
        if (entry != nullptr && wanted(sequence, *entry)) {
            return entry;
        }
    }
    return nullptr;
}

// The first wanted entry of the window, from its start: among the front
// slots whose `front_bits` say they may be wanted, then beyond them.
template <typename Entry, typename Wanted>
const Entry *first_wanted(const orrim_sequence_buffer_t *buffer, uint16_t start,
                          uint32_t front_bits, Wanted wanted) {
    for (uint32_t bits = front_bits; bits != 0; bits &= bits - 1) {
        const auto sequence = static_cast<uint16_t>(start + std::countr_zero(bits));
        const Entry *entry = entry_of<Entry>(buffer, sequence);
        if (entry != nullptr && wanted(sequence, *entry)) {
            return entry;
        }
    }
    return scan_for<Entry>(buffer, start, front, buffer->num_entries / 2, wanted);
}

// The span of a window whose entry times run in order of sequence: from
// the first wanted entry to the last, taken as the full pass would take
// them, so that the figures come out the same to the bit.
template <typename Entry, typename Wanted>
void add_ordered_span(byte_span *span, const orrim_sequence_buffer_t *buffer, uint16_t start,
                      uint32_t front_bits, Wanted wanted) {
    const Entry *first = first_wanted<Entry>(buffer, start, front_bits, wanted);
    if (first == nullptr) {
        return;
    }
    // There is a last one, the first at least.
    const Entry *last = scan_for<Entry>(buffer, start, buffer->num_entries / 2 - 1, -1, wanted);
    span->add(first->time, 0);
    span->add(last->time, 0);
}

sent_window ordered_sent_window(orrim_window_tally_t *window_tally,
                                const orrim_sequence_buffer_t *buffer) {
    const orrim_window_tally_t &tally = *window_tally;
    sent_window window;
    window.sent = static_cast<int>(tally.entries);
    window.dropped = static_cast<int>(tally.entries - tally.acked_entries);
    window.all.bytes = tally.bytes;
    window.acked.bytes = tally.acked_bytes;
    const auto any = [](uint16_t, const orrim_sent_packet_data_t &) { return true; };
    const auto acked = [](uint16_t, const orrim_sent_packet_data_t &entry) {
        return entry.acked != 0;
    };
    if (tally.entries > 0) {
        add_ordered_span<orrim_sent_packet_data_t>(
            &window.all, buffer, tally.start, front_from_start(tally.front_present, tally.start),
            any);
    }
    if (tally.acked_entries > 0) {
        add_ordered_span<orrim_sent_packet_data_t>(&window.acked, buffer, tally.start,
                                                   front_from_start(tally.front_acked, tally.start),
                                                   acked);
    }
    return window;
}

bool is_late(const orrim_window_tally_t &tally, uint16_t sequence) {
    for (int i = 0; i < tally.num_late; ++i) {
        if (tally.late_sequence[i] == sequence) {
            return true;
        }
    }
    return false;
}

// Forgets the late packets that the window of a tallied table has left
// behind or the table no longer holds. Every update does so, also one that counts the window anew,
// so that no time is kept for a sequence the table lost: were it recorded
// again, its old time would stand for the new entry's.
void forget_passed_late(orrim_window_tally_t *tally, const orrim_sequence_buffer_t *buffer) {
    const uint16_t start = oldest_sequence(buffer);
    int kept = 0;
    for (int i = 0; i < tally->num_late; ++i) {
        const uint16_t sequence = tally->late_sequence[i];
        if (orrim_sequence_less_than(sequence, start) == 0 && exists_masked(buffer, sequence)) {
            tally->late_sequence[kept] = sequence;
            tally->late_time[kept] = tally->late_time[i];
            ++kept;
        }
    }
    tally->num_late = static_cast<uint16_t>(kept);
}

// Follows a packet recorded behind the newest, in place of an earlier entry
// of the same sequence that the table has since lost. Returns false when
// ORRIM_TALLY_LATE others are followed already.
bool follow_late(orrim_window_tally_t *tally, uint16_t sequence, double time) {
    int i = 0;
    while (i < tally->num_late && tally->late_sequence[i] != sequence) {
        ++i;
    }
    if (i == ORRIM_TALLY_LATE) {
        return false;
    }
    tally->late_sequence[i] = sequence;
    tally->late_time[i] = time;
    tally->num_late = static_cast<uint16_t>(std::max<int>(tally->num_late, i + 1));
    return true;
}

// Packets recorded as the newest have their times in order of sequence;
// the late ones, recorded behind the newest, are added one by one.
byte_span ordered_received_window(orrim_window_tally_t *tally,
                                  const orrim_sequence_buffer_t *buffer) {
    byte_span span;
    span.bytes = tally->bytes;
    const auto in_order = [tally](uint16_t sequence, const orrim_received_packet_data_t &) {
        return !is_late(*tally, sequence);
    };
    add_ordered_span<orrim_received_packet_data_t>(
        &span, buffer, tally->start, front_from_start(tally->front_present, tally->start),
        in_order);
    const auto half = static_cast<unsigned>(buffer->num_entries / 2);
    for (int i = 0; i < tally->num_late; ++i) {
        if (lies_within(tally->late_sequence[i], tally->start, half)) {
            span.add(tally->late_time[i], 0);
        }
    }
    return span;
}

// Fixed-point RTT samples: 1/4096 ms (a quarter of a microsecond), rounded
// down, below 2^18 ms (262 s). A sample is then below 2^30 and its square
// below 2^60, so that sixteen squares add up in 64 bits. Larger samples
// are counted apart, and while the history holds one its figures are taken
// by the full float pass.
constexpr float fixed_scale = 4096.0f;
constexpr float fixed_limit = 262144.0f;
constexpr int squares_run = 16;

__extension__ typedef unsigned __int128 u128;

u128 squares_of(const uint64_t (&words)[2]) {
    return (static_cast<u128>(words[1]) << 64) | words[0];
}

void store_squares(uint64_t (&words)[2], u128 value) {
    words[0] = static_cast<uint64_t>(value);
    words[1] = static_cast<uint64_t>(value >> 64);
}

struct block_totals {
    uint64_t sum = 0;
    u128 squares = 0;
    uint32_t count = 0;
    uint32_t outliers = 0;
    float min = FLT_MAX;
    float max = 0.0f;
};

// Up to 16 samples: their squares add up below 2^64.
void count_run(block_totals *totals, const float *samples, int size) {
    uint64_t squares = 0;
    for (int i = 0; i < size; ++i) {
        const float value = samples[i];
        if (!is_sample(value)) {
            continue;
        }
        totals->min = min_of(totals->min, value);
        totals->max = max_of(totals->max, value);
        ++totals->count;
        if (value < fixed_limit) {
            const auto fixed = static_cast<uint64_t>(static_cast<int32_t>(value * fixed_scale));
            totals->sum += fixed;
            squares += fixed * fixed;
        } else {
            ++totals->outliers;
        }
    }
    totals->squares += squares;
}

block_totals count_block(const float *samples, int size) {
    block_totals totals;
    for (int done = 0; done < size; done += squares_run) {
        count_run(&totals, samples + done, std::min(squares_run, size - done));
    }
    return totals;
}

block_totals stored_block(const orrim_rtt_tally_t &tally, int block) {
    const orrim_rtt_sums_t &sums = tally.blocks[block];
    block_totals totals;
    totals.sum = sums.sum;
    totals.squares = squares_of(sums.squares);
    totals.count = sums.count;
    totals.outliers = sums.outliers;
    totals.min = tally.block_min[block];
    totals.max = tally.block_max[block];
    return totals;
}

void store_block(orrim_rtt_tally_t *tally, int block, const block_totals &totals) {
    orrim_rtt_sums_t &sums = tally->blocks[block];
    sums.sum = totals.sum;
    store_squares(sums.squares, totals.squares);
    sums.count = totals.count;
    sums.outliers = totals.outliers;
    tally->block_min[block] = totals.min;
    tally->block_max[block] = totals.max;
}

// Counts one block again and moves the totals by the difference. Returns
// false when the block may have held the history's minimum or maximum and
// no longer does, so that the extremes must be taken from every block.
bool recount_block(orrim_rtt_tally_t *tally, const float *history, int size, int block) {
    const int first = block << tally->block_shift;
    const int length = std::min(size - first, 1 << tally->block_shift);
    const block_totals before = stored_block(*tally, block);
    const block_totals after = count_block(history + first, length);
    store_block(tally, block, after);
    orrim_rtt_sums_t &all = tally->all;
    all.sum = all.sum - before.sum + after.sum;
    store_squares(all.squares, squares_of(all.squares) - before.squares + after.squares);
    all.count = all.count - before.count + after.count;
    all.outliers = all.outliers - before.outliers + after.outliers;
    if ((before.min == tally->min && after.min > before.min) ||
        (before.max == tally->max && after.max < before.max)) {
        return false;
    }
    tally->min = min_of(tally->min, after.min);
    tally->max = max_of(tally->max, after.max);
    return true;
}

void take_extremes_from_blocks(orrim_rtt_tally_t *tally) {
    tally->min = FLT_MAX;
    tally->max = 0.0f;
    for (int block = 0; block < tally->num_blocks; ++block) {
        tally->min = min_of(tally->min, tally->block_min[block]);
        tally->max = max_of(tally->max, tally->block_max[block]);
    }
}

void clear_rtt_tally(orrim_rtt_tally_t *tally) {
    const int shift = tally->block_shift;
    const int blocks = tally->num_blocks;
    *tally = orrim_rtt_tally_t{};
    tally->block_shift = shift;
    tally->num_blocks = blocks;
    for (int block = 0; block < blocks; ++block) {
        tally->block_min[block] = FLT_MAX;
    }
    tally->min = FLT_MAX;
}

// The entries recorded from `next` on may hold times before those of the
// entries before them, until the window starts at `next` or later.
void out_of_order_until_passed(orrim_window_tally_t *tally, uint16_t next) {
    tally->unordered = 1;
    tally->ordered_from = next;
}

// Once the window starts at or past the first entry that may be out of
// order, its entry times run in order of sequence again, and its span runs
// from its first entry to its last. A window that moved on half the
// sequence space or more without an update may stay out of order until it
// comes round; it is then counted in full, which is always right.
void forget_passed_disorder(orrim_window_tally_t *tally) {
    if (tally->unordered != 0 &&
        static_cast<uint16_t>(tally->start - tally->ordered_from) < 0x8000u) {
        tally->unordered = 0;
    }
}

// The window from the tally where it can follow the table; otherwise, and
// while the entry times may be out of order, counted in full.
template <typename Entry, typename Window,
          Window (*gather)(const kernel_set &, const orrim_sequence_buffer_t *),
          Window (*ordered)(orrim_window_tally_t *, const orrim_sequence_buffer_t *),
          Window (*recount)(orrim_window_tally_t *, const kernel_set &,
                            const orrim_sequence_buffer_t *)>
Window tallied_window(const kernel_set &kernels, const orrim_sequence_buffer_t *buffer,
                      orrim_window_tally_t *tally, uint64_t counter) {
    if (!is_tallied(buffer)) {
        return gather(kernels, buffer);
    }
    if (advance<Entry>(tally, buffer, counter)) {
        forget_passed_disorder(tally);
        return tally->unordered == 0 ? ordered(tally, buffer) : gather(kernels, buffer);
    }
    const Window window = recount(tally, kernels, buffer);
    finish_recount<Entry>(tally, buffer, counter);
    forget_passed_disorder(tally);
    return window;
}

uint64_t every_block(const orrim_rtt_tally_t &tally) {
    return tally.num_blocks == 64 ? ~uint64_t{0} : (uint64_t{1} << tally.num_blocks) - 1;
}

void mark_for_recount(orrim_window_tally_t *tally) { tally->counted = 0; }

void bring_rtt_tally_up_to_date(orrim_endpoint_t *endpoint) {
    orrim_rtt_tally_t &tally = endpoint->internal.rtt;
    const float *history = endpoint->rtt_history_buffer;
    const int size = endpoint->config.rtt_history_size;
    bool extremes_kept = true;
    for (uint64_t changed = tally.changed_blocks; changed != 0; changed &= changed - 1) {
        extremes_kept &= recount_block(&tally, history, size, std::countr_zero(changed));
    }
    tally.changed_blocks = 0;
    if (!extremes_kept) {
        take_extremes_from_blocks(&tally);
    }
}

// 128 bits as a double, each half converted on its own, so that no
// conversion routine of the compiler's runtime is called.
double to_double(u128 value) {
    return static_cast<double>(static_cast<uint64_t>(value >> 64)) * 18446744073709551616.0 +
           static_cast<double>(static_cast<uint64_t>(value));
}

}  // namespace

namespace orrim::detail {

void start_tallies(orrim_endpoint_t *endpoint) {
    orrim_rtt_tally_t &tally = endpoint->internal.rtt;
    const int size = endpoint->config.rtt_history_size;
    int shift = 3;
    while (((size - 1) >> shift) >= ORRIM_RTT_BLOCKS) {
        ++shift;
    }
    tally.block_shift = shift;
    tally.num_blocks = ((size - 1) >> shift) + 1;
    clear_rtt_tally(&tally);
    tally.changed_blocks = every_block(tally);
    restart_window_tallies(endpoint);
}

void restart_window_tallies(orrim_endpoint_t *endpoint) {
    orrim_endpoint_internal_t &internal = endpoint->internal;
    internal.sent = orrim_window_tally_t{};
    internal.received = orrim_window_tally_t{};
}

void note_tables_changed(orrim_endpoint_t *endpoint) {
    orrim_endpoint_internal_t &internal = endpoint->internal;
    mark_for_recount(&internal.sent);
    mark_for_recount(&internal.received);
    note_time_went_back(endpoint);
    orrim_rtt_tally_t &rtt = internal.rtt;
    rtt.changed_blocks = every_block(rtt);
    recount_recent_masks(endpoint);
}

void note_time_went_back(orrim_endpoint_t *endpoint) {
    orrim_endpoint_internal_t &internal = endpoint->internal;
    out_of_order_until_passed(&internal.sent, endpoint->sent_packets->sequence);
    out_of_order_until_passed(&internal.received, endpoint->received_packets->sequence);
    internal.received.num_late = 0;
}

void note_ack_in_window(orrim_endpoint_t *endpoint, uint16_t sequence,
                        const orrim_sent_packet_data_t *entry) {
    orrim_window_tally_t &tally = endpoint->internal.sent;
    tally.acked_entries += 1;
    tally.acked_bytes += entry->packet_bytes;
    if (lies_within(sequence, tally.start, front)) {
        tally.front_acked |= front_bit(sequence);
    }
}

void note_received_moved(orrim_endpoint_t *endpoint, unsigned moved) {
    orrim_window_tally_t &tally = endpoint->internal.received;
    // Its front slots tell what left the window only for a short move.
    if (moved > front) {
        mark_for_recount(&tally);
    }
    // Each move counts against the packets an update may have missed, also
    // one that no received packet is counted for (a first fragment): one
    // less at the last update is one more since.
    --tally.counter;
}

void note_late_receive(orrim_endpoint_t *endpoint, uint16_t sequence, uint16_t expected,
                       const orrim_received_packet_data_t *entry) {
    orrim_window_tally_t &tally = endpoint->internal.received;
    // In the newest place, where the buffer had moved on to without it (a
    // packet reassembled), it comes after every entry in both sequence and
    // time, and so is not out of order.
    if (sequence == static_cast<uint16_t>(expected - 1)) {
        return;
    }
    const int entries = endpoint->received_packets->num_entries;
    const contribution part = contribution_of(*entry);
    if (lies_within(sequence, tally.start, static_cast<unsigned>(entries / 2))) {
        add(&tally, part);
        if (lies_within(sequence, tally.start, front)) {
            keep_in_front(&tally, sequence, &part);
        }
    }
    if (tally.unordered == 0 && follow_late(&tally, sequence, entry->time)) {
        return;
    }
    // Too many to follow: out of order until they have all left.
    out_of_order_until_passed(&tally, expected);
    tally.num_late = 0;
}

sent_window tallied_sent_window(const kernel_set &kernels, orrim_endpoint_t *endpoint) {
    return tallied_window<orrim_sent_packet_data_t, sent_window, gather_sent_window,
                          ordered_sent_window, recount_sent>(
        kernels, endpoint->sent_packets, &endpoint->internal.sent,
        endpoint->counters[ORRIM_COUNTER_PACKETS_SENT]);
}

byte_span tallied_received_window(const kernel_set &kernels, orrim_endpoint_t *endpoint) {
    orrim_window_tally_t &tally = endpoint->internal.received;
    if (tally.num_late != 0 && is_tallied(endpoint->received_packets)) {
        forget_passed_late(&tally, endpoint->received_packets);
    }
    return tallied_window<orrim_received_packet_data_t, byte_span, gather_received_window,
                          ordered_received_window, recount_received>(
        kernels, endpoint->received_packets, &endpoint->internal.received,
        endpoint->counters[ORRIM_COUNTER_PACKETS_RECEIVED]);
}

// The average from the exact sum; the standard deviation from the sums of
// the samples and of their squares, n * squares - sum * sum being exact in
// 128 bits; the extremes as kept.
bool tallied_rtt_figures(orrim_endpoint_t *endpoint, rtt_figures *figures) {
    bring_rtt_tally_up_to_date(endpoint);
    const orrim_rtt_tally_t &tally = endpoint->internal.rtt;
    if (tally.all.outliers != 0) {
        return false;
    }
    *figures = rtt_figures{};
    if (tally.all.count == 0) {
        return true;
    }
    const double count = tally.all.count;
    figures->min = saw_rtt_min(tally.min) ? tally.min : 0.0f;
    figures->max = tally.max;
    // The samples were rounded down to fixed point: the mean of one sample,
    // or of samples all alike, can fall a rounding below their minimum,
    // which no average of them lies below.
    const double mean = std::max(static_cast<double>(tally.all.sum) / fixed_scale / count,
                                 static_cast<double>(figures->min));
    figures->avg = static_cast<float>(mean);
    figures->jitter_avg_vs_min = static_cast<float>(mean - figures->min);
    figures->jitter_max_vs_min = figures->max - figures->min;
    const u128 spread = static_cast<u128>(tally.all.count) * squares_of(tally.all.squares) -
                        static_cast<u128>(tally.all.sum) * tally.all.sum;
    const double scale = count * static_cast<double>(fixed_scale);
    figures->jitter_stddev_vs_avg = static_cast<float>(std::sqrt(to_double(spread)) / scale);
    return true;
}

}  // namespace orrim::detail
