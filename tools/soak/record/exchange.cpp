/*
 * Turns a side's figures, traffic log and samples, or a load run's connection end, into a flat run
 * of bytes and back. The visitors are templates that take either a Writer, which appends each
 * field, or a Reader, which fills the same field from the bytes, so the order of the calls in a
 * visitor is the layout itself. Nothing in the bytes names a field; only the version at the front
 * guards against a different layout. The Reader remembers its first failure and reads nothing
 * after it, so the visitors need no checks and the decoders ask once, at the end, whether all went
 * well.
 */
#include "record/exchange.h"

#include <bit>
#include <cstring>
#include <type_traits>

namespace soak {
namespace {

// Raised with any change to the layout below.
constexpr uint32_t kLayoutVersion = 1;

// Integers little-endian, assembled with shifts; floating point numbers as
// their bits.
class Writer {
public:
    // Keeps a reference and appends, so the vector must outlive the Writer and whatever it already
    // holds stays in front.
    explicit Writer(std::vector<uint8_t> &out) : out_(out) {}

    template <typename T>
    void integer(T value) {
        // Going through the unsigned type gives a negative number a defined bit pattern: an
        // int32_t of -1 goes out as four bytes of 0xFF. A uint16_t of 0x1234 goes out as 0x34,
        // then 0x12.
        const auto bits = static_cast<std::make_unsigned_t<T>>(value);
        for (size_t i = 0; i < sizeof(T); ++i) {
            out_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(bits) >> (8 * i)));
        }
    }
    template <typename T>
    void field(const T &value) {
        if constexpr (std::is_same_v<T, double>) {
            integer(std::bit_cast<uint64_t>(value));
        } else if constexpr (std::is_same_v<T, float>) {
            integer(std::bit_cast<uint32_t>(value));
        } else {
            integer(value);
        }
    }
    template <typename T>
    void list(const std::vector<T> &values) {
        // The count is always eight bytes, whatever the width of size_t, so that both processes
        // agree on it.
        integer(static_cast<uint64_t>(values.size()));
        for (const T &value : values) {
            field(value);
        }
    }
    // The least size of an element matters only to the reader.
    template <typename T, typename Visit>
    void each(const std::vector<T> &values, Visit visit, size_t /*least_bytes*/ = 1) {
        integer(static_cast<uint64_t>(values.size()));
        for (const T &value : values) {
            visit(*this, value);
        }
    }
    void text(const std::string &value) {
        integer(static_cast<uint64_t>(value.size()));
        out_.insert(out_.end(), value.begin(), value.end());
    }

private:
    std::vector<uint8_t> &out_;
};

// The mirror of Writer: each method here must consume exactly the bytes that its namesake there
// produces. Once ok_ is false it stays false, and later reads leave their targets as they were.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t> &in) : in_(in) {}

    template <typename T>
    void integer(T &value) {
        // The bits are gathered in the unsigned type and cast back only at the end, so four bytes
        // of 0xFF become -1 again in an int32_t. When too few bytes are left, value keeps what the
        // caller had in it.
        std::make_unsigned_t<T> bits = 0;
        if (!take(sizeof(T))) {
            return;
        }
        for (size_t i = 0; i < sizeof(T); ++i) {
            bits = static_cast<decltype(bits)>(
                bits | (static_cast<decltype(bits)>(in_[at_ + i]) << (8 * i)));
        }
        at_ += sizeof(T);
        value = static_cast<T>(bits);
    }
    template <typename T>
    void field(T &value) {
        if constexpr (std::is_same_v<T, double>) {
            uint64_t bits = 0;
            integer(bits);
            value = std::bit_cast<double>(bits);
        } else if constexpr (std::is_same_v<T, float>) {
            uint32_t bits = 0;
            integer(bits);
            value = std::bit_cast<float>(bits);
        } else {
            integer(value);
        }
    }
    template <typename T>
    void list(std::vector<T> &values) {
        uint64_t count = 0;
        integer(count);
        // Checked before the vector grows, so that a bad count cannot ask
        // for more memory than the bytes could fill.
        if (!ok_ || count > (in_.size() - at_) / sizeof(T)) {
            ok_ = false;
            return;
        }
        // Dividing the bytes left by sizeof(T) cannot overflow as count * sizeof(T) could. It is
        // the exact bound because an element takes sizeof(T) bytes in the layout: with 10 bytes
        // left, a list of uint16_t may claim at most 5.
        values.resize(static_cast<size_t>(count));
        for (T &value : values) {
            field(value);
        }
    }
    // Each element takes at least `least_bytes`, which bounds the count.
    template <typename T, typename Visit>
    void each(std::vector<T> &values, Visit visit, size_t least_bytes = 1) {
        uint64_t count = 0;
        integer(count);
        if (!ok_ || count > (in_.size() - at_) / least_bytes) {
            ok_ = false;
            return;
        }
        values.resize(static_cast<size_t>(count));
        for (T &value : values) {
            visit(*this, value);
        }
    }
    void text(std::string &value) {
        uint64_t bytes = 0;
        integer(bytes);
        if (!ok_ || bytes > in_.size() - at_) {
            ok_ = false;
            return;
        }
        value.assign(in_.begin() + static_cast<std::ptrdiff_t>(at_),
                     in_.begin() + static_cast<std::ptrdiff_t>(at_ + bytes));
        at_ += static_cast<size_t>(bytes);
    }
    // Bytes left over count as a failure too, so a longer record is refused just as a shortened
    // one is.
    bool whole() const { return ok_ && at_ == in_.size(); }

private:
    bool take(size_t bytes) {
        // The subtraction cannot wrap, since at_ only moves past bytes that were checked to be
        // there and so never exceeds the size.
        ok_ = ok_ && bytes <= in_.size() - at_;
        return ok_;
    }

    const std::vector<uint8_t> &in_;
    size_t at_ = 0;
    bool ok_ = true;
};

// The counters go without a count before them, so their number is part of the layout: both
// processes must be built with the same ORRIM_COUNTER_COUNT.
template <typename Io, typename S>
void visit_stats(Io &io, S &s) {
    for (auto *value :
         {&s.rtt, &s.rtt_min, &s.rtt_max, &s.rtt_avg, &s.jitter_avg, &s.jitter_max,
          &s.jitter_stddev, &s.packet_loss, &s.sent_kbps, &s.received_kbps, &s.acked_kbps}) {
        io.field(*value);
    }
    for (auto &counter : s.counters) {
        io.field(counter);
    }
}

template <typename Io, typename T>
void visit_tally(Io &io, T &t) {
    for (auto *count :
         {&t.payloads_sent, &t.fragmented_sent, &t.datagrams_sent, &t.fragment_datagrams_sent,
          &t.datagram_bytes_sent, &t.datagrams_received, &t.fragment_datagrams_received,
          &t.payloads_delivered, &t.acks, &t.sequence_wraps}) {
        io.field(*count);
    }
    // A braced list of pointers needs a single type, so the doubles have a loop apart from the
    // integer counts above. A new field joins the loop of its type, and the layout version goes
    // up.
    for (auto *figure :
         {&t.ack_rtt_sum_ms, &t.ack_rtt_min_ms, &t.ack_rtt_max_ms, &t.expected_lost_payloads}) {
        io.field(*figure);
    }
}

template <typename Io, typename L>
void visit_link(Io &io, L &l) {
    for (auto *count : {&l.offered, &l.dropped_random, &l.dropped_burst, &l.duplicated,
                        &l.held_back, &l.corrupted, &l.delivered, &l.out_of_order}) {
        io.field(*count);
    }
}

// R, G and S are the record, log and samples, const for the writer.
template <typename Io, typename R, typename G, typename S>
void visit(Io &io, R &r, G &g, S &samples) {
    visit_stats(io, r.final);
    visit_tally(io, r.tally);
    for (auto *figure : {&r.allocator.allocations, &r.allocator.frees, &r.allocator.peak_bytes,
                         &r.allocator.live_blocks}) {
        io.field(*figure);
    }
    visit_link(io, r.link);
    io.field(r.send_errors);
    io.field(r.strays);
    io.field(r.failures.count);
    io.text(r.failures.first);
    io.list(g.sent_sequence);
    io.list(g.sent_acked);
    io.list(g.received_sequence);
    io.each(samples, [](auto &inner, auto &stats) { visit_stats(inner, stats); });
}

template <typename Io, typename F>
void visit_message_figures(Io &io, F &f) {
    for (auto *count : {&f.queued, &f.sent, &f.resent, &f.repeated, &f.bytes_queued, &f.delivered,
                        &f.notified, &f.refused}) {
        io.field(*count);
    }
    for (auto *figure : {&f.latency_median_ms, &f.latency_p99_ms, &f.latency_max_ms}) {
        io.field(*figure);
    }
}

template <typename Io, typename L>
void visit_message_log(Io &io, L &l) {
    io.list(l.queued_ns);
    io.list(l.notified);
    io.list(l.delivered_ns);
    io.field(l.newest_delivered);
    io.field(l.delivered);
}

// The fewest bytes a channel's figures and log take, which bound their
// counts.
constexpr size_t kMessageFiguresBytes = 11 * 8;
// Three empty lists are a count of 8 bytes each, and the two numbers after them take 8 each, which
// makes 40.
constexpr size_t kMessageLogBytes = 5 * 8;

template <typename Io, typename E>
void visit_connection_end(Io &io, E &e) {
    io.field(e.port);
    io.field(e.reason);
    io.field(e.after_peer_done);
    io.field(e.handshake_ns);
    for (auto &counter : e.counters) {
        io.field(counter);
    }
    io.each(
        e.messages, [](auto &inner, auto &figures) { visit_message_figures(inner, figures); },
        kMessageFiguresBytes);
    io.each(
        e.log, [](auto &inner, auto &log) { visit_message_log(inner, log); }, kMessageLogBytes);
}

}  // namespace

std::vector<uint8_t> encode_connection_end(const ConnectionEnd &end) {
    std::vector<uint8_t> bytes;
    Writer writer(bytes);
    writer.integer(kLayoutVersion);
    visit_connection_end(writer, end);
    return bytes;
}

bool decode_connection_end(const std::vector<uint8_t> &bytes, ConnectionEnd &end) {
    Reader reader(bytes);
    uint32_t version = 0;
    reader.integer(version);
    if (version != kLayoutVersion) {
        // Input too short for a version leaves the 0 from above, which is not a valid version, so
        // empty bytes are refused here.
        return false;
    }
    visit_connection_end(reader, end);
    return reader.whole();
}

std::vector<uint8_t> encode_side(const SideRecord &record, const TrafficLog &log,
                                 const std::vector<Stats> &samples) {
    std::vector<uint8_t> bytes;
    Writer writer(bytes);
    writer.integer(kLayoutVersion);
    visit(writer, record, log, samples);
    return bytes;
}

// When this returns false, record, log and samples may already be partly filled, so the caller
// must not use them.
bool decode_side(const std::vector<uint8_t> &bytes, SideRecord &record, TrafficLog &log,
                 std::vector<Stats> &samples) {
    Reader reader(bytes);
    uint32_t version = 0;
    reader.integer(version);
    if (version != kLayoutVersion) {
        return false;
    }
    visit(reader, record, log, samples);
    return reader.whole();
}

}  // namespace soak
