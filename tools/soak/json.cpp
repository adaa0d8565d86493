// The final report as JSON, in the layout that docs/SOAK.md describes under
// its schema version. Numbers are printed with a fixed format so that a
// simulated run gives the same file, byte for byte, for the same seed.
#include "files.h"
#include "options.h"
#include "record.h"
#include "report.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace soak {
namespace {

// Writes indented JSON straight to the stream. A single flag, first_, is enough to place the
// commas at any depth: open() sets it for the new container, and close() clears it because the
// enclosing container now has at least one element. The caller must pair the brackets; nothing
// here checks them.
class JsonWriter {
public:
    explicit JsonWriter(std::FILE *out) : out_(out) {}

    // The key is null for the outermost object and for array elements, which have none.
    void open(const char *key, char bracket) {
        prefix(key);
        std::fputc(bracket, out_);
        first_ = true;
        ++depth_;
    }
    void close(char bracket) {
        // Lowered before the line break, so that the bracket lines up with the line that opened
        // it. An empty container still gets the break, which is valid JSON.
        --depth_;
        newline();
        std::fputc(bracket, out_);
        first_ = false;
    }
    void number(const char *key, double value) {
        prefix(key);
        // JSON has no notation for infinity or NaN, so both become null. Nine significant digits
        // turn 1234567.891234 into 1234567.89.
        if (std::isfinite(value)) {
            std::fprintf(out_, "%.9g", value);
        } else {
            std::fputs("null", out_);
        }
    }
    // Unsigned only: a caller's -1 would come out as 18446744073709551615, so a value that can be
    // negative needs its own case, as port() has.
    void integer(const char *key, uint64_t value) {
        prefix(key);
        std::fprintf(out_, "%" PRIu64, value);
    }
    void null(const char *key) {
        prefix(key);
        std::fputs("null", out_);
    }
    void boolean(const char *key, bool value) {
        prefix(key);
        std::fputs(value ? "true" : "false", out_);
    }
    void text(const char *key, const std::string &value) {
        prefix(key);
        std::fputc('"', out_);
        for (const char c : value) {
            if (c == '"' || c == '\\') {
                std::fprintf(out_, "\\%c", c);
            } else if (static_cast<unsigned char>(c) < 0x20) {
                std::fprintf(out_, "\\u%04x", c);
            } else {
                std::fputc(c, out_);
            }
        }
        std::fputc('"', out_);
    }

private:
    void newline() {
        std::fputc('\n', out_);
        for (int i = 0; i < depth_; ++i) {
            std::fputs("  ", out_);
        }
    }
    // Runs before every value and opening bracket. After {"a": 1 the next key first gets its
    // comma, then a new line, then its name; the first key after a bracket gets no comma. At depth
    // 0 there is no line break, so the file begins with its bracket.
    void prefix(const char *key) {
        if (!first_) {
            std::fputc(',', out_);
        }
        if (depth_ > 0) {
            newline();
        }
        first_ = false;
        // Keys are not escaped, unlike text values, so they must hold no quotes, backslashes or
        // control characters.
        if (key != nullptr) {
            std::fprintf(out_, "\"%s\": ", key);
        }
    }

    std::FILE *out_;
    bool first_ = true;
    int depth_ = 0;
};

// Raised whenever a key changes meaning or goes away; new keys keep it.
constexpr uint64_t kSchemaVersion = 2;

const char *mode_name(const Options &o) {
    // Only a pair run is told apart further, as simulated or over UDP; in the other two modes the
    // simulate option has no say.
    switch (o.mode) {
        case Mode::listen:
            return "listen";
        case Mode::connect:
            return "connect";
        case Mode::pair:
            break;
    }
    return o.simulate ? "simulate" : "udp";
}

// A port that was not given is null: the kernel chose it, and the
// transport names the one it chose.
void port(JsonWriter &w, const char *key, int value) {
    // Negative stands for not given; 0 and up are written as numbers.
    if (value < 0) {
        w.null(key);
    } else {
        w.integer(key, static_cast<uint64_t>(value));
    }
}

// Writes the options nearly as they stand, so that a report carries what is needed to repeat its
// run.
void write_settings(JsonWriter &w, const Options &o) {
    w.open("settings", '{');
    w.text("mode", mode_name(o));
    w.text("address", o.address);
    // 64-bit seeds do not survive a double, which is all that many JSON
    // readers have for numbers.
    w.text("seed", std::to_string(o.seed));
    w.number("duration_s", o.duration_s);
    // Needed to read the duration beside a packet count: when packets is not 0 and this is false,
    // the duration did not limit the run.
    w.boolean("duration_given", o.duration_given);
    // 0 means that no packet count limited the run.
    w.integer("packets", static_cast<uint64_t>(o.packets));
    port(w, "server_port", o.server_port);
    port(w, "client_port", o.client_port);
    w.number("peer_timeout_s", o.peer_timeout_s);
    w.number("listen_timeout_s", o.listen_timeout_s);
    w.number("loss_percent", o.loss_percent);
    w.number("burst_loss_percent", o.burst_percent);
    w.number("burst_length", o.burst_length);
    w.number("latency_ms", o.latency_ms);
    w.number("jitter_ms", o.jitter_ms);
    w.boolean("jitter_in_order", o.jitter_in_order);
    w.number("duplicate_percent", o.duplicate_percent);
    w.number("reorder_percent", o.reorder_percent);
    w.number("reorder_delay_ms", o.reorder_delay_ms);
    w.number("corrupt_percent", o.corrupt_percent);
    w.number("tick_rate_hz", o.tick_rate_hz);
    w.number("fragment_ratio", o.fragment_ratio);
    w.integer("small_size", static_cast<uint64_t>(o.small_size));
    // Worked out from the options by a function, where its neighbours are plain fields.
    w.integer("send_rate", static_cast<uint64_t>(message_send_rate(o)));
    w.integer("redundant_copies", static_cast<uint64_t>(o.redundant_copies));
    w.boolean("immediate_acks", o.immediate_acks);
    w.boolean("large_messages", o.large_messages);
    w.integer("max_packet_size", static_cast<uint64_t>(o.max_packet_size));
    w.integer("fragment_size", static_cast<uint64_t>(o.fragment_size));
    w.integer("fragment_threshold", static_cast<uint64_t>(o.fragment_threshold));
    w.integer("sent_buffer", static_cast<uint64_t>(o.sent_buffer));
    w.integer("received_buffer", static_cast<uint64_t>(o.received_buffer));
    w.integer("reassembly_buffer", static_cast<uint64_t>(o.reassembly_buffer));
    w.integer("ack_buffer", static_cast<uint64_t>(o.ack_buffer));
    w.integer("log_level", static_cast<uint64_t>(o.log_level));
    // The output files are left out: two runs of one seed must write the
    // same JSON wherever they write it.
    w.boolean("pcap", !o.pcap_path.empty());
    w.boolean("messages", o.messages);
    w.close('}');
}

// Serves both the final statistics and every sample, so the two have the same keys and a change
// here alters both.
void write_stats(JsonWriter &w, const char *key, const Stats &s) {
    w.open(key, '{');
    w.number("rtt_ms", s.rtt);
    w.number("rtt_min_ms", s.rtt_min);
    w.number("rtt_avg_ms", s.rtt_avg);
    w.number("rtt_max_ms", s.rtt_max);
    w.number("jitter_avg_vs_min_rtt_ms", s.jitter_avg);
    w.number("jitter_max_vs_min_rtt_ms", s.jitter_max);
    w.number("jitter_stddev_vs_avg_rtt_ms", s.jitter_stddev);
    w.number("packet_loss_percent", s.packet_loss);
    w.number("sent_bandwidth_kbps", s.sent_kbps);
    w.number("received_bandwidth_kbps", s.received_kbps);
    w.number("acked_bandwidth_kbps", s.acked_kbps);
    w.close('}');
}

// A --messages run's figures of one side's messages, by channel; null in
// other runs.
void write_messages(JsonWriter &w, const Options &o, const SideRecord &side) {
    // The key is written even without messages, so that a reader finds it in every report.
    if (!o.messages) {
        w.null("messages");
        return;
    }
    w.open("messages", '{');
    // The names are looked up by channel number, so their table must keep the order of the
    // figures.
    for (size_t c = 0; c < kMessageChannels; ++c) {
        const MessageFigures &f = side.messages[c];
        w.open(kMessageChannelNames[c], '{');
        w.integer("queued", f.queued);
        w.integer("sent", f.sent);
        w.integer("resent", f.resent);
        w.integer("repeated", f.repeated);
        w.integer("bytes_queued", f.bytes_queued);
        w.integer("delivered", f.delivered);
        w.integer("notified", f.notified);
        w.integer("refused_queue_full", f.refused);
        w.number("latency_median_ms", f.latency_median_ms);
        w.number("latency_p99_ms", f.latency_p99_ms);
        w.number("latency_max_ms", f.latency_max_ms);
        w.close('}');
    }
    // Set against all datagrams the side sent, not one channel's, which is why it stands outside
    // the channels.
    w.number("wire_bytes_per_message_byte",
             wire_bytes_per_message_byte(side.messages, side.tally.datagrams_sent,
                                         side.tally.datagram_bytes_sent));
    w.close('}');
}

// The index picks the same side in the record and in the summary's arrays: 0 is the client, 1 the
// server.
void write_side(JsonWriter &w, const Options &o, const RunRecord &record, int i, const Summary &m) {
    const SideRecord &side = record.side[i];
    const Stats &s = side.final;
    const SideTally &t = side.tally;
    w.open(Side::side_name(i), '{');
    write_stats(w, "statistics", s);
    w.open("counters", '{');
    // Names and values are paired by position, so kCounterNames must follow the order of the
    // library's counters and have an entry for each.
    for (int c = 0; c < ORRIM_COUNTER_COUNT; ++c) {
        w.integer(kCounterNames[c], s.counters[static_cast<size_t>(c)]);
    }
    w.close('}');
    w.integer("payloads_sent", t.payloads_sent);
    w.integer("fragmented_payloads_sent", t.fragmented_sent);
    w.integer("payloads_received_intact", t.payloads_delivered);
    w.integer("acks_checked", t.acks);
    w.integer("sequence_wraps", t.sequence_wraps);
    w.number("ack_rtt_avg_ms", m.ack_rtt_ms[i]);
    w.number("ack_rtt_min_ms", t.ack_rtt_min_ms);
    w.number("ack_rtt_max_ms", t.ack_rtt_max_ms);
    // Three separate figures: the mean of the library's own estimate, the loss measured on
    // payloads, and the loss to be expected of them.
    w.number("mean_packet_loss_percent", m.library_mean_loss_percent[i]);
    w.number("payload_loss_percent", m.payload_loss_percent[i]);
    w.number("expected_payload_loss_percent", m.expected_payload_loss_percent[i]);
    w.integer("sendto_failures", side.send_errors);
    w.integer("stray_datagrams", side.strays);
    w.open("allocator", '{');
    w.integer("allocations", side.allocator.allocations);
    w.integer("frees", side.allocator.frees);
    w.integer("peak_bytes", side.allocator.peak_bytes);
    // After a finished run this was read with the endpoint already destroyed, so anything but 0 is
    // memory not given back.
    w.integer("blocks_left", side.allocator.live_blocks);
    w.close('}');
    write_messages(w, o, side);
    w.close('}');
}

// The loss is passed in, since it cannot be had as offered less delivered: delivered includes
// copies, so 100 offered with 5 dropped and 3 duplicated give 98 once the link is empty.
void write_link(JsonWriter &w, const char *key, const LinkTally &t, double loss_percent) {
    w.open(key, '{');
    w.integer("offered", t.offered);
    w.integer("dropped_random", t.dropped_random);
    w.integer("dropped_burst", t.dropped_burst);
    w.integer("duplicated", t.duplicated);
    w.integer("held_back", t.held_back);
    w.integer("corrupted", t.corrupted);
    w.integer("delivered", t.delivered);
    w.integer("out_of_order", t.out_of_order);
    w.number("loss_percent", loss_percent);
    w.close('}');
}

void write_samples(JsonWriter &w, const RunRecord &record) {
    w.open("samples", '[');
    // Each element is an object without a key. With no samples, as in a run too short for one, the
    // array is empty.
    for (const Sample &sample : record.samples) {
        w.open(nullptr, '{');
        w.number("time_s", sample.time_s);
        write_stats(w, "client", sample.side[0]);
        write_stats(w, "server", sample.side[1]);
        w.close('}');
    }
    w.close(']');
}

}  // namespace

// Opens the file, writes the report in a fixed order of keys and closes it. Opening empties a file
// already there, so a later failure does not leave the old report in place.
bool write_json(const std::string &path, const Options &o, const RunRecord &record,
                const Summary &m, const Verdict &verdict, std::string &error) {
    std::FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        error = "cannot write " + path;
        return false;
    }
    JsonWriter w(out);
    w.open(nullptr, '{');
    w.text("tool", "orrim-soak");
    w.integer("schema_version", kSchemaVersion);
    w.text("mode", mode_name(o));
    w.text("transport", record.transport);
    w.text("seed", std::to_string(o.seed));
    write_settings(w, o);
    w.number("traffic_s", record.traffic_s);
    w.number("run_s", record.run_s);
    w.open("verification", '{');
    w.boolean("ok", verdict.ok);
    w.text("reason", verdict.reason);
    // The sum over both sides, which in a run of two processes takes in the failures from the
    // peer's record.
    w.integer("failures", record.side[0].failures.count + record.side[1].failures.count);
    w.close('}');
    w.open("measured", '{');
    w.number("configured_loss_percent", m.configured_loss_percent);
    w.number("configured_rtt_ms", m.configured_rtt_ms);
    w.number("tick_ms", m.tick_ms);
    w.close('}');
    w.open("link", '{');
    // A side's link figures are for what it sent, so the client's are those of the way to the
    // server.
    write_link(w, "client_to_server", record.side[0].link, m.link_loss_percent[0]);
    write_link(w, "server_to_client", record.side[1].link, m.link_loss_percent[1]);
    w.close('}');
    w.open("sides", '{');
    write_side(w, o, record, 0, m);
    write_side(w, o, record, 1, m);
    w.close('}');
    write_samples(w, record);
    w.close('}');
    std::fputc('\n', out);
    // Single writes go unchecked above: stdio keeps a failure in the stream's error flag, which is
    // looked at here, and closing reports what fails only when the buffer is written out.
    return close_written_file(out, path, error);
}

}  // namespace soak
