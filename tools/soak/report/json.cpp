// The final report as JSON, in the layout that docs/SOAK.md describes under
// its schema version. Numbers are printed with a fixed format so that a
// simulated run gives the same file, byte for byte, for the same seed.
#include "common/output_file.h"
#include "options/options.h"
#include "record/record.h"
#include "report/report.h"
#include "traffic/message_traffic.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>

namespace soak {
namespace {

using Json = nlohmann::ordered_json;

// Raised whenever a key changes meaning or goes away; new keys keep it.
constexpr uint64_t kSchemaVersion = 2;

// nlohmann's own dump gives a double up to 17 digits; the report keeps 9,
// all that a float figure has, in the same layout: two spaces a level, one
// key or element a line, null for a figure that is not finite.
void print(std::string &out, const Json &value, int depth) {
    // Writes value at the given depth and calls itself for nested ones. The caller has already
    // placed the cursor, so no line break comes before the value or after it.
    const auto newline = [&out](int level) {
        out += '\n';
        out.append(static_cast<size_t>(2 * level), ' ');
    };
    if (value.is_structured()) {
        const bool object = value.is_object();
        out += object ? '{' : '[';
        for (auto item = value.begin(); item != value.end(); ++item) {
            // The comma goes before each item but the first, so none trails after the last, which
            // JSON forbids.
            out += item == value.begin() ? "" : ",";
            newline(depth + 1);
            if (object) {
                // The key passes through a Json string, which adds the quotes and escapes.
                out += Json(item.key()).dump() + ": ";
            }
            print(out, item.value(), depth + 1);
        }
        // An empty object or array gets this line break as well, so its closing bracket stands on
        // a line of its own.
        newline(depth);
        out += object ? '}' : ']';
    } else if (value.is_number_float()) {
        // The longest text that %.9g gives is a sign, nine digits with a point and an exponent
        // such as e-308, 16 characters in all, which fits. A whole number loses its point: 2.0 is
        // printed as 2.
        char text[32];
        const auto number = value.get<double>();
        std::snprintf(text, sizeof text, "%.9g", number);
        out += std::isfinite(number) ? text : "null";
    } else {
        // Integers, strings, booleans and null come here. With the replace handler, a string that
        // is not valid UTF-8 gets replacement characters, where the default handler would throw
        // and lose the report.
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

// The keys appear in the order in which for_each_setting visits them, since ordered_json keeps the
// order of insertion. A setting without a value, held as monostate, stays in the report as null.
Json settings(const Options &o) {
    Json out = Json::object();
    for_each_setting(o, [&](const char *key, const SettingValue &value) {
        std::visit(
            [&](const auto &v) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                    out[key] = nullptr;
                } else {
                    out[key] = v;
                }
            },
            value);
    });
    return out;
}

// A braced list becomes an object only when each element is a pair that starts with a string; one
// entry of another shape would turn the whole into an array. The floats are widened to double, so
// 0.1f is printed as 0.100000001.
Json stats(const Stats &s) {
    return {
        {"rtt_ms", s.rtt},
        {"rtt_min_ms", s.rtt_min},
        {"rtt_avg_ms", s.rtt_avg},
        {"rtt_max_ms", s.rtt_max},
        {"jitter_avg_vs_min_rtt_ms", s.jitter_avg},
        {"jitter_max_vs_min_rtt_ms", s.jitter_max},
        {"jitter_stddev_vs_avg_rtt_ms", s.jitter_stddev},
        {"packet_loss_percent", s.packet_loss},
        {"sent_bandwidth_kbps", s.sent_kbps},
        {"received_bandwidth_kbps", s.received_kbps},
        {"acked_bandwidth_kbps", s.acked_kbps},
    };
}

// A --messages run's figures of one side's messages, by channel; null in
// other runs.
Json messages(const Options &o, const SideRecord &side) {
    if (!o.messages) {
        return nullptr;
    }
    Json out = Json::object();
    for (size_t c = 0; c < kMessageChannels; ++c) {
        // The index is not checked: in a --messages run, both sides must have an entry for each
        // channel before the report is written.
        const MessageFigures &f = side.messages[c];
        out[kMessageChannelNames[c]] = {
            {"queued", f.queued},
            {"sent", f.sent},
            {"resent", f.resent},
            {"repeated", f.repeated},
            {"bytes_queued", f.bytes_queued},
            {"delivered", f.delivered},
            {"notified", f.notified},
            {"refused_queue_full", f.refused},
            {"latency_median_ms", f.latency_median_ms},
            {"latency_p99_ms", f.latency_p99_ms},
            {"latency_max_ms", f.latency_max_ms},
        };
    }
    // This key stands beside the channels' own and covers them together, so a reader that walks
    // the object must not take it for a channel.
    out["wire_bytes_per_message_byte"] = wire_bytes_per_message_byte(
        side.messages, side.tally.datagrams_sent, side.tally.datagram_bytes_sent);
    return out;
}

// The index i picks the side in the record and also in the summary's arrays, which hold the
// figures worked out from the record, so both must use the same order: 0 the client, 1 the server.
Json side_json(const Options &o, const RunRecord &record, int i, const Summary &m) {
    const SideRecord &side = record.side[i];
    const SideTally &t = side.tally;
    Json counters = Json::object();
    for (int c = 0; c < ORRIM_COUNTER_COUNT; ++c) {
        counters[kCounterNames[c]] = side.final.counters[static_cast<size_t>(c)];
    }
    return {
        {"statistics", stats(side.final)},
        {"counters", counters},
        {"payloads_sent", t.payloads_sent},
        {"fragmented_payloads_sent", t.fragmented_sent},
        {"payloads_received_intact", t.payloads_delivered},
        {"acks_checked", t.acks},
        {"sequence_wraps", t.sequence_wraps},
        {"ack_rtt_avg_ms", m.ack_rtt_ms[i]},
        {"ack_rtt_min_ms", t.ack_rtt_min_ms},
        {"ack_rtt_max_ms", t.ack_rtt_max_ms},
        {"mean_packet_loss_percent", m.library_mean_loss_percent[i]},
        {"payload_loss_percent", m.payload_loss_percent[i]},
        {"expected_payload_loss_percent", m.expected_payload_loss_percent[i]},
        {"sendto_failures", side.send_errors},
        {"stray_datagrams", side.strays},
        {"allocator",
         {{"allocations", side.allocator.allocations},
          {"frees", side.allocator.frees},
          {"peak_bytes", side.allocator.peak_bytes},
          {"blocks_left", side.allocator.live_blocks}}},
        {"messages", messages(o, side)},
    };
}

// The counts are the link's own tally, while loss_percent comes ready from the summary and is not
// worked out from them here.
Json link(const LinkTally &t, double loss_percent) {
    return {
        {"offered", t.offered},
        {"dropped_random", t.dropped_random},
        {"dropped_burst", t.dropped_burst},
        {"duplicated", t.duplicated},
        {"held_back", t.held_back},
        {"corrupted", t.corrupted},
        {"delivered", t.delivered},
        {"out_of_order", t.out_of_order},
        {"loss_percent", loss_percent},
    };
}

Json samples(const RunRecord &record) {
    // Starting from an explicit array makes a run without samples report an empty array; a default
    // Json would be null.
    Json out = Json::array();
    for (const Sample &sample : record.samples) {
        out.push_back({{"time_s", sample.time_s},
                       {"client", stats(sample.side[0])},
                       {"server", stats(sample.side[1])}});
    }
    return out;
}

}  // namespace

bool write_json(const std::string &path, const Options &o, const RunRecord &record,
                const Summary &m, const Verdict &verdict, std::string &error) {
    // The report is complete before the file is opened. The seed goes in as a string, because many
    // JSON readers hold numbers as doubles and would round a large one: 9007199254740993 would
    // come back as 9007199254740992. Each side's link tally covers what it sends, so side 0 gives
    // client_to_server.
    const Json report = {
        {"tool", "orrim-soak"},
        {"schema_version", kSchemaVersion},
        {"mode", mode_name(o)},
        {"transport", record.transport},
        {"seed", std::to_string(o.seed)},
        {"settings", settings(o)},
        {"traffic_s", record.traffic_s},
        {"run_s", record.run_s},
        {"verification",
         {{"ok", verdict.ok},
          {"reason", verdict.reason},
          {"failures", record.side[0].failures.count + record.side[1].failures.count}}},
        {"measured",
         {{"configured_loss_percent", m.configured_loss_percent},
          {"configured_rtt_ms", m.configured_rtt_ms},
          {"tick_ms", m.tick_ms}}},
        {"link",
         {{"client_to_server", link(record.side[0].link, m.link_loss_percent[0])},
          {"server_to_client", link(record.side[1].link, m.link_loss_percent[1])}}},
        {"sides",
         {{side_name(0), side_json(o, record, 0, m)}, {side_name(1), side_json(o, record, 1, m)}}},
        {"samples", samples(record)},
    };
    // Mode "w" empties a file already at this path.
    std::FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        error = "cannot write " + path;
        return false;
    }
    std::string text;
    print(text, report, 0);
    text += '\n';
    // The text holds no null byte that could end fputs early, since dump escapes control
    // characters within strings.
    std::fputs(text.c_str(), out);
    return orrim_tools::close_written_file(out, path, error);
}

}  // namespace soak
