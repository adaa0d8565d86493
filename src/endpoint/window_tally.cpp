// The window tallies: the totals of each packet buffer's window as it
// stood at the last update, which the per-packet paths keep, and the
// window the update takes from them (see tally.h for the scheme).

#include "endpoint/tally.h"

#include <algorithm>
#include <bit>

#include "endpoint/endpoint.h"
#include "endpoint/statistics.h"
#include "sequence/sequence_buffer.h"

namespace {

using namespace orrim::detail;

// The slots at a window's start whose entries the tally keeps: the next
// windows leave them first.
constexpr int front_slots = ORRIM_TALLY_FRONT;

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
           static_cast<unsigned>(buffer->num_entries) / 2 >= static_cast<unsigned>(front_slots);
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

void count_in(orrim_window_tally_t *tally, contribution part) {
    ++tally->entries;
    tally->bytes += part.bytes;
    if (part.acked) {
        ++tally->acked_entries;
        tally->acked_bytes += part.bytes;
    }
}

void count_out(orrim_window_tally_t *tally, contribution part) {
    --tally->entries;
    tally->bytes -= part.bytes;
    if (part.acked) {
        --tally->acked_entries;
        tally->acked_bytes -= part.bytes;
    }
}

uint16_t front_bit(uint16_t sequence) {
    return static_cast<uint16_t>(1u << (sequence & (front_slots - 1)));
}

void keep_in_front(orrim_window_tally_t *tally, uint16_t sequence, const contribution *part) {
    const uint16_t bit = front_bit(sequence);
    tally->front_present = static_cast<uint16_t>(tally->front_present & ~bit);
    tally->front_acked = static_cast<uint16_t>(tally->front_acked & ~bit);
    if (part != nullptr) {
        tally->front_bytes[sequence & (front_slots - 1)] = part->bytes;
        tally->front_present |= bit;
        tally->front_acked = static_cast<uint16_t>(tally->front_acked | (part->acked ? bit : 0));
    }
}

template <typename Entry>
void remember_in_front(orrim_window_tally_t *tally, const orrim_sequence_buffer_t *buffer,
                       uint16_t sequence) {
    const Entry *entry = entry_of<Entry>(buffer, sequence);
    if (entry == nullptr) {
        keep_in_front(tally, sequence, nullptr);
        return;
    }
    const contribution part = contribution_of(*entry);
    keep_in_front(tally, sequence, &part);
}

void count_out_of_front(orrim_window_tally_t *tally, uint16_t sequence) {
    const uint16_t bit = front_bit(sequence);
    if ((tally->front_present & bit) != 0) {
        count_out(tally, {tally->front_bytes[sequence & (front_slots - 1)],
                          (tally->front_acked & bit) != 0});
    }
}

template <typename Entry>
void count_entering(orrim_window_tally_t *tally, const orrim_sequence_buffer_t *buffer,
                    uint16_t sequence) {
    const Entry *entry = entry_of<Entry>(buffer, sequence);
    if (entry != nullptr) {
        count_in(tally, contribution_of(*entry));
    }
}

// Moves the tally to the buffer's window now: the entries that left are
// taken from the front slots, the ones that came in are read. Returns false
// when the window moved too far to tell, and the tally must be counted anew.
template <typename Entry>
bool follow_the_window(orrim_window_tally_t *tally, const orrim_sequence_buffer_t *buffer,
                       uint64_t counter) {
    const uint16_t start = oldest_sequence(buffer);
    const auto moved = static_cast<uint16_t>(start - tally->start);
    if (tally->counted == 0 || counter - tally->counter > most_packets_between_updates ||
        moved > front_slots) {
        return false;
    }
    const auto half = static_cast<uint16_t>(buffer->num_entries / 2);
    for (uint16_t leaving = tally->start; leaving != start; ++leaving) {
        count_out_of_front(tally, leaving);
        remember_in_front<Entry>(tally, buffer, static_cast<uint16_t>(leaving + front_slots));
        count_entering<Entry>(tally, buffer, static_cast<uint16_t>(leaving + half));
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
    for (int i = 0; i < front_slots; ++i) {
        remember_in_front<Entry>(tally, buffer, static_cast<uint16_t>(tally->start + i));
    }
    tally->counter = counter;
    tally->counted = 1;
}

// The front slots in order of sequence from the window's start: bit i for
// start + i.
uint32_t front_from_start(uint16_t bits, uint16_t start) {
    const unsigned turn = start & (front_slots - 1);
    return ((static_cast<uint32_t>(bits) >> turn) |
            (static_cast<uint32_t>(bits) << (front_slots - turn))) &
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
    return scan_for<Entry>(buffer, start, front_slots, buffer->num_entries / 2, wanted);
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
    if (follow_the_window<Entry>(tally, buffer, counter)) {
        forget_passed_disorder(tally);
        return tally->unordered == 0 ? ordered(tally, buffer) : gather(kernels, buffer);
    }
    const Window window = recount(tally, kernels, buffer);
    finish_recount<Entry>(tally, buffer, counter);
    forget_passed_disorder(tally);
    return window;
}

void mark_for_recount(orrim_window_tally_t *tally) { tally->counted = 0; }

// An update compares the packets counter with the snapshot of it the tally
// took at the last update: fewer than most_packets_between_updates since
// means the window moved less than the 16-bit distance can tell. A move no
// counted packet made (the first fragment of a packet, a packet beyond the
// next) counts too, by taking one from the snapshot: as if one more packet
// had passed.
void count_move_without_packet(orrim_window_tally_t *tally) { --tally->counter; }

}  // namespace

namespace orrim::detail {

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
    mark_rtt_tally_for_recount(endpoint);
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
    if (lies_within(sequence, tally.start, front_slots)) {
        tally.front_acked |= front_bit(sequence);
    }
}

void note_received_moved(orrim_endpoint_t *endpoint, unsigned moved) {
    orrim_window_tally_t &tally = endpoint->internal.received;
    // Its front slots tell what left the window only for a short move.
    if (moved > front_slots) {
        mark_for_recount(&tally);
    }
    count_move_without_packet(&tally);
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
        count_in(&tally, part);
        if (lies_within(sequence, tally.start, front_slots)) {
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

}  // namespace orrim::detail
