/*
 * Turns a finished or running soak run into the text a user reads: live status lines, then a
 * report of aligned tables. summarize derives percentages and round-trip figures from the options
 * and the record, and judge reduces the same inputs to pass or fail; neither prints, and
 * print_report takes both results as arguments, so they have to be computed first, from the same
 * record. The row printers pair a label with a pointer to member and print that member for side 0
 * and side 1, client left and server right. StatusPrinter alone keeps state between calls, because
 * it must know whether its lines are already on the screen.
 */
#include "report/report.h"

#include "link/link.h"
#include "options/options.h"
#include "record/record.h"
#include "traffic/message_traffic.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <string>

namespace soak {
namespace {

// Indexed by the sending side, so entry i heads the column filled from record.side[i].link.
const char *const kDirection[2] = {"client->server", "server->client"};

// A zero whole yields 0 instead of dividing by zero, so a side that sent nothing prints 0.00;
// percent(5, 200) is 2.5.
double percent(double part, double whole) { return whole > 0 ? 100.0 * part / whole : 0.0; }

void print_stats_rows(std::FILE *out, const Stats (&s)[2]) {
    struct Row {
        const char *label;
        float Stats::*field;
    };
    const Row rows[] = {
        {"rtt smoothed (ms)", &Stats::rtt},
        {"rtt min (ms)", &Stats::rtt_min},
        {"rtt avg (ms)", &Stats::rtt_avg},
        {"rtt max (ms)", &Stats::rtt_max},
        {"jitter avg vs min (ms)", &Stats::jitter_avg},
        {"jitter max vs min (ms)", &Stats::jitter_max},
        {"jitter stddev vs avg (ms)", &Stats::jitter_stddev},
        {"packet loss (%)", &Stats::packet_loss},
        {"sent bandwidth (kbps)", &Stats::sent_kbps},
        {"received bandwidth (kbps)", &Stats::received_kbps},
        {"acked bandwidth (kbps)", &Stats::acked_kbps},
    };
    for (const Row &row : rows) {
        std::fprintf(out, "  %-30s %12.2f %12.2f\n", row.label,
                     static_cast<double>(s[0].*row.field), static_cast<double>(s[1].*row.field));
    }
    // The index is the library's counter number, so a counter added there needs its name at the
    // matching index of kCounterNames.
    for (int c = 0; c < ORRIM_COUNTER_COUNT; ++c) {
        std::fprintf(out, "  %-30s %12" PRIu64 " %12" PRIu64 "\n", kCounterNames[c],
                     s[0].counters[static_cast<size_t>(c)], s[1].counters[static_cast<size_t>(c)]);
    }
}

// Each column holds what that side itself counted, so sent and received compare diagonally: 100
// under the client's "payloads sent" and 97 under the server's "payloads received intact" mean 3
// did not get across from client to server.
void print_tool_rows(std::FILE *out, const RunRecord &record) {
    const SideTally &a = record.side[0].tally;
    const SideTally &b = record.side[1].tally;
    struct Row {
        const char *label;
        uint64_t SideTally::*field;
    };
    const Row rows[] = {
        {"payloads sent", &SideTally::payloads_sent},
        {"  of them fragmented", &SideTally::fragmented_sent},
        {"payloads received intact", &SideTally::payloads_delivered},
        {"acks checked", &SideTally::acks},
        {"sequence wraps", &SideTally::sequence_wraps},
    };
    for (const Row &row : rows) {
        std::fprintf(out, "  %-30s %12" PRIu64 " %12" PRIu64 "\n", row.label, a.*row.field,
                     b.*row.field);
    }
    // These figures live in a different struct from SideTally, so the member pointers of the table
    // above cannot reach them and the rows are written out.
    const AllocatorFigures &x = record.side[0].allocator;
    const AllocatorFigures &y = record.side[1].allocator;
    std::fprintf(out, "  %-30s %12" PRIu64 " %12" PRIu64 "\n", "allocations", x.allocations,
                 y.allocations);
    std::fprintf(out, "  %-30s %12" PRIu64 " %12" PRIu64 "\n", "peak bytes allocated", x.peak_bytes,
                 y.peak_bytes);
    std::fprintf(out, "  %-30s %12" PRIu64 " %12" PRIu64 "\n", "blocks left at exit", x.live_blocks,
                 y.live_blocks);
}

}  // namespace

void print_message_table(std::FILE *out, const MessageTally (&sides)[2],
                         const char *const (&names)[2], int label_width) {
    // Counts and latencies need separate row types because a pointer to member fixes the field's
    // type, and the two print with different formats.
    struct Count {
        const char *label;
        uint64_t MessageFigures::*field;
    };
    const Count counts[] = {
        {"queued", &MessageFigures::queued},
        {"sent", &MessageFigures::sent},
        {"resent", &MessageFigures::resent},
        {"repeated", &MessageFigures::repeated},
        {"bytes queued", &MessageFigures::bytes_queued},
        {"delivered", &MessageFigures::delivered},
        {"notified", &MessageFigures::notified},
        {"refused (queue full)", &MessageFigures::refused},
    };
    struct Latency {
        const char *label;
        double MessageFigures::*field;
    };
    const Latency latencies[] = {
        {"latency median (ms)", &MessageFigures::latency_median_ms},
        {"latency p99 (ms)", &MessageFigures::latency_p99_ms},
        {"latency max (ms)", &MessageFigures::latency_max_ms},
    };
    // Heading and rows must come to the same label width for the columns to line up: the heading
    // pads to label_width + 2, and the rows indent by 4 and pad to label_width - 2. With the
    // default 30 both make 32.
    std::fprintf(out, "\n%-*s %12s %12s\n", label_width + 2, "messages sent by", names[0],
                 names[1]);
    for (size_t c = 0; c < kMessageChannels; ++c) {
        const MessageFigures &a = sides[0][c];
        const MessageFigures &b = sides[1][c];
        std::fprintf(out, "  %s\n", kMessageChannelNames[c]);
        for (const Count &row : counts) {
            std::fprintf(out, "    %-*s %12" PRIu64 " %12" PRIu64 "\n", label_width - 2, row.label,
                         a.*row.field, b.*row.field);
        }
        for (const Latency &row : latencies) {
            std::fprintf(out, "    %-*s %12.2f %12.2f\n", label_width - 2, row.label, a.*row.field,
                         b.*row.field);
        }
    }
}

namespace {

// A --messages run: each side's messages by channel, delivered as the
// peer's records show, and the time from queueing to delivery.
void print_message_rows(std::FILE *out, const RunRecord &record) {
    // Copied because the table takes a reference to an array of two tallies, while the record
    // keeps each one inside its own SideRecord.
    const MessageTally sides[2] = {record.side[0].messages, record.side[1].messages};
    print_message_table(out, sides, {"client", "server"});
    double wire[2];
    for (int s = 0; s < 2; ++s) {
        const SideRecord &side = record.side[s];
        // The messages and the datagrams are taken from the same, sending side, so each ratio
        // covers one direction of the link.
        wire[s] = wire_bytes_per_message_byte(side.messages, side.tally.datagrams_sent,
                                              side.tally.datagram_bytes_sent);
    }
    std::fprintf(out, "  %-30s %12.2f %12.2f\n", "wire bytes per message byte", wire[0], wire[1]);
}

// Socket counts belong to a side, not to a direction of the link.
void print_socket_rows(std::FILE *out, const RunRecord &record) {
    struct Row {
        const char *label;
        uint64_t SideRecord::*field;
    };
    const Row rows[] = {
        {"sendto failures", &SideRecord::send_errors},
        {"stray datagrams", &SideRecord::strays},
    };
    // The heading is padded by hand to 33 characters, matching the rows' two spaces, 30-wide label
    // and one space; a change to the row format has to be repeated here.
    std::fprintf(out, "\nsockets                          %12s %12s\n", "client", "server");
    for (const Row &row : rows) {
        std::fprintf(out, "  %-30s %12" PRIu64 " %12" PRIu64 "\n", row.label,
                     record.side[0].*row.field, record.side[1].*row.field);
    }
}

void print_link_rows(std::FILE *out, const RunRecord &record) {
    struct Row {
        const char *label;
        uint64_t LinkTally::*field;
    };
    const Row rows[] = {
        {"offered", &LinkTally::offered},
        {"dropped (random)", &LinkTally::dropped_random},
        {"dropped (burst)", &LinkTally::dropped_burst},
        {"duplicated", &LinkTally::duplicated},
        {"held back to reorder", &LinkTally::held_back},
        {"corrupted", &LinkTally::corrupted},
        {"delivered", &LinkTally::delivered},
        {"delivered out of order", &LinkTally::out_of_order},
    };
    // Columns are 14 wide here, not 12, because "client->server" has 14 characters.
    std::fprintf(out, "\nlink                             %14s %14s\n", kDirection[0],
                 kDirection[1]);
    for (const Row &row : rows) {
        std::fprintf(out, "  %-30s %14" PRIu64 " %14" PRIu64 "\n", row.label,
                     record.side[0].link.*row.field, record.side[1].link.*row.field);
    }
}

// Sets each measured pair beside what the settings lead one to expect. The number formats leave
// room for their units, 11 plus a percent sign or 9 plus " ms", so that each cell is 12 wide like
// the headings.
void print_measured(std::FILE *out, const Options &o, const Summary &m) {
    std::fprintf(out, "\nmeasured vs configured             %12s %12s   configured\n", "client",
                 "server");
    std::fprintf(out, "  %-32s %11.2f%% %11.2f%%   %.2f%%\n", "datagram loss on the link",
                 m.link_loss_percent[0], m.link_loss_percent[1], m.configured_loss_percent);
    // Two expected values are printed, since each side's expectation comes from the payloads that
    // side actually sent.
    std::fprintf(out, "  %-32s %11.2f%% %11.2f%%   %.2f%% / %.2f%% expected from the size mix\n",
                 "packet loss (library)", m.library_loss_percent[0], m.library_loss_percent[1],
                 m.expected_payload_loss_percent[0], m.expected_payload_loss_percent[1]);
    std::fprintf(out, "  %-32s %11.2f%% %11.2f%%\n", "packet loss (library, mean)",
                 m.library_mean_loss_percent[0], m.library_mean_loss_percent[1]);
    std::fprintf(out, "  %-32s %11.2f%% %11.2f%%\n", "payloads lost (tool)",
                 m.payload_loss_percent[0], m.payload_loss_percent[1]);
    std::fprintf(out, "  %-32s %9.2f ms %9.2f ms\n", "rtt avg (library)", m.library_rtt_ms[0],
                 m.library_rtt_ms[1]);
    if (o.messages) {
        return;  // the messages object takes the acks; its latencies are above
    }
    std::fprintf(out,
                 "  %-32s %9.2f ms %9.2f ms   %.2f ms = 2 x %.2f ms latency, plus up to one "
                 "%.2f ms tick each way\n",
                 "rtt, send to ack (tool)", m.ack_rtt_ms[0], m.ack_rtt_ms[1], m.configured_rtt_ms,
                 o.latency_ms, m.tick_ms);
}

// The library looks at the older half of its sent-packets table, so its
// loss figure means something only once that table has filled.
double mean_loss_once_full(const Options &options, const RunRecord &record, int side) {
    double sum = 0;
    int count = 0;
    for (const Sample &sample : record.samples) {
        const Stats &s = sample.side[side];
        // Samples taken before this side had sent sent_buffer packets are skipped: with a table of
        // 256, a sample showing 200 packets sent does not enter the mean.
        if (s.counters[ORRIM_COUNTER_PACKETS_SENT] >= static_cast<uint64_t>(options.sent_buffer)) {
            sum += static_cast<double>(s.packet_loss);
            ++count;
        }
    }
    // A run too short to fill the table has no qualifying sample and yields 0, so 0 can mean
    // unmeasured as well as lossless.
    return count > 0 ? sum / count : 0;
}

}  // namespace

// Index i stands for the sending side throughout. What i sent is compared with what side 1 - i
// delivered, because only the receiver knows what arrived: 1000 payloads sent by the client and
// 950 delivered at the server give payload_loss_percent[0] = 5.
Summary summarize(const Options &options, const RunRecord &record) {
    Summary m;
    m.configured_loss_percent = expected_loss_percent(link_settings_from(options));
    m.configured_rtt_ms = 2 * options.latency_ms;
    // Milliseconds per tick: 50 Hz gives 20 ms.
    m.tick_ms = 1000.0 / options.tick_rate_hz;
    for (int i = 0; i < 2; ++i) {
        const LinkTally &link = record.side[i].link;
        const SideTally &own = record.side[i].tally;
        const SideTally &peer = record.side[1 - i].tally;
        const auto sent = static_cast<double>(own.payloads_sent);
        // This is loss per datagram, counting random and burst drops together, while the payload
        // figures below count whole payloads, so the two need not agree.
        m.link_loss_percent[i] =
            percent(static_cast<double>(link.dropped_random + link.dropped_burst),
                    static_cast<double>(link.offered));
        m.library_loss_percent[i] = static_cast<double>(record.side[i].final.packet_loss);
        m.expected_payload_loss_percent[i] = percent(own.expected_lost_payloads, sent);
        // The subtraction is done in double because the counts are unsigned: a delivered count
        // above the sent one gives a negative percentage instead of wrapping to a huge number.
        m.payload_loss_percent[i] =
            percent(sent - static_cast<double>(peer.payloads_delivered), sent);
        m.library_rtt_ms[i] = static_cast<double>(record.side[i].final.rtt_avg);
        m.library_mean_loss_percent[i] = mean_loss_once_full(options, record, i);
        // The mean of the summed send-to-ack times, for example 330 ms over 3 acks is 110 ms;
        // without acks it stays 0 rather than dividing by zero.
        m.ack_rtt_ms[i] = own.acks > 0 ? own.ack_rtt_sum_ms / static_cast<double>(own.acks) : 0;
    }
    return m;
}

// Recorded failures come first, and the client's are looked at before the server's, so the reason
// is the first failure of the first side that has any. Only a run without them is tested for
// silence, and the default Verdict returned at the end means ok.
Verdict judge(const Options &options, const RunRecord &record) {
    for (const SideRecord &side : record.side) {
        if (side.failures.count > 0) {
            return {false, side.failures.first};
        }
    }
    // A run in which nothing arrived proves nothing; say so rather than pass.
    const double loss = expected_loss_percent(link_settings_from(options));
    for (int i = 0; i < 2; ++i) {
        const auto sent = static_cast<double>(record.side[i].tally.payloads_sent);
        // Silence counts as failure only where chance cannot plausibly explain it: with
        // independent losses under 50%, losing 20 single-datagram payloads in a row has odds below
        // one in a million. Heavier loss or fewer payloads leave the run unjudged on this point.
        if (loss < 50 && sent >= 20 && record.side[1 - i].tally.payloads_delivered == 0) {
            return {false, std::string("no payload of the ") + side_name(i) + " reached the " +
                               side_name(1 - i)};
        }
    }
    return {};
}

namespace {

// Lines that wrap would defeat the redraw, so on a terminal they are cut to
// its width.
size_t terminal_columns() {
    // Asked anew for each print, so a resized terminal is followed. One column is left free to
    // keep the cursor from wrapping, so 80 columns give 79. When stdout is no terminal, or the
    // width is reported as 0 or 1, the fallback is 200.
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
        return size.ws_col - 1u;
    }
    return 200;
}

// Formats one side's sample. The slashes separate rtt average/smoothed, jitter average/max/stddev,
// kbps sent/received/acked, and sent/received for packets and fragments. snprintf cuts an overlong
// line to fit the buffer, terminator included.
std::string status_line(double time_s, const char *name, const Stats &s) {
    const auto &c = s.counters;
    char line[512];
    std::snprintf(line, sizeof line,
                  "%6.1fs %s rtt %5.1f/%5.1f ms  jitter %4.1f/%4.1f/%4.1f ms  loss %4.1f%%  "
                  "kbps %.0f/%.0f/%.0f  pkts %" PRIu64 "/%" PRIu64 "  frags %" PRIu64 "/%" PRIu64,
                  time_s, name, static_cast<double>(s.rtt_avg), static_cast<double>(s.rtt),
                  static_cast<double>(s.jitter_avg), static_cast<double>(s.jitter_max),
                  static_cast<double>(s.jitter_stddev), static_cast<double>(s.packet_loss),
                  static_cast<double>(s.sent_kbps), static_cast<double>(s.received_kbps),
                  static_cast<double>(s.acked_kbps), c[ORRIM_COUNTER_PACKETS_SENT],
                  c[ORRIM_COUNTER_PACKETS_RECEIVED], c[ORRIM_COUNTER_FRAGMENTS_SENT],
                  c[ORRIM_COUNTER_FRAGMENTS_RECEIVED]);
    return line;
}

}  // namespace

void StatusPrinter::print(const Sample &sample) {
    // The first call must not move up, or it would overwrite whatever stood above. Later calls go
    // up exactly as many lines as the previous call printed, one for a single side and two for
    // both, so other output to the terminal between calls would shift the redraw.
    if (redraw_ && drawn_) {
        std::fputs(only_side_ >= 0 ? "\x1b[1A" : "\x1b[2A", stdout);  // back to our first line
    }
    // Without redraw the limit is npos, so substr keeps the whole line.
    const size_t columns = redraw_ ? terminal_columns() : std::string::npos;
    for (int i = 0; i < 2; ++i) {
        if (only_side_ >= 0 && i != only_side_) {
            continue;
        }
        const std::string line = status_line(sample.time_s, side_name(i), sample.side[i]);
        // The escape returns to column one and erases the line, so a shorter status leaves no tail
        // of the longer one before it.
        std::printf("%s%s\n", redraw_ ? "\r\x1b[2K" : "", line.substr(0, columns).c_str());
    }
    // Needed for live output, since stdout is fully buffered when it goes to a pipe or a file.
    std::fflush(stdout);
    drawn_ = true;
}

void print_report(std::FILE *out, const Options &o, const RunRecord &record, const Summary &m,
                  const Verdict &verdict) {
    std::fprintf(out, "\norrim-soak: %.2f s of traffic over %s, seed %" PRIu64 "\n",
                 record.traffic_s, record.transport.c_str(), o.seed);
    std::fprintf(out,
                 "  link: latency %.1f ms, jitter +-%.1f ms%s, loss %.1f%%, bursts %.1f%% x %.1f, "
                 "duplicates %.1f%%, reorder %.1f%%\n",
                 o.latency_ms, o.jitter_ms, o.jitter_in_order ? " in order" : "", o.loss_percent,
                 o.burst_percent, o.burst_length, o.duplicate_percent, o.reorder_percent);
    if (o.messages) {
        std::fprintf(out,
                     "  load: %.1f Hz, one message a tick on each of %d channels, %d to %d "
                     "bytes, packed into payloads of up to %d bytes\n",
                     o.tick_rate_hz, kMessageChannels, kMinPayloadBytes,
                     std::min(o.small_size, o.fragment_threshold - ORRIM_MESSAGES_MAX_HEADER_BYTES),
                     o.fragment_threshold);
    } else {
        std::fprintf(out, "  load: %.1f Hz, %.0f%% of payloads above %d bytes, up to %d bytes\n",
                     o.tick_rate_hz, 100 * o.fragment_ratio, o.fragment_threshold,
                     o.max_packet_size);
    }
    std::fprintf(out, "\nendpoint                         %12s %12s\n", "client", "server");
    const Stats final[2] = {record.side[0].final, record.side[1].final};
    print_stats_rows(out, final);
    print_tool_rows(out, record);
    if (o.messages) {
        print_message_rows(out, record);
    }
    if (record.sockets) {
        print_socket_rows(out, record);
    }
    print_link_rows(out, record);
    print_measured(out, o, m);
    // The wording depends on the mode because different things are checked with and without
    // messages. The text is fixed and not derived from the checks, so a change to what is verified
    // has to be carried over here by hand.
    if (verdict.ok && o.messages) {
        std::fprintf(out,
                     "\nverification: PASS (messages intact, reliable ones delivered once and in "
                     "order, unreliable at most once, sequenced never older, notifications name "
                     "accepted messages once, counters agree, no allocation left)\n");
    } else if (verdict.ok) {
        std::fprintf(out,
                     "\nverification: PASS (payloads intact and delivered once, acks name "
                     "processed packets, counters agree, no allocation left)\n");
    } else {
        std::fprintf(out, "\nverification: FAIL: %s\n", verdict.reason.c_str());
    }
}

}  // namespace soak
