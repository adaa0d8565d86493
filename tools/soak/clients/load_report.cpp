/*
 * Gathers the pairs of a load run into two sets of sums, index 0 for the clients and 1 for the
 * server, and turns them into printed tables and one verdict. Each pair passes through add_pair,
 * which cross-checks the two message logs, judges how the connection ended, adds both sides to the
 * sums and merges their failures into the shared verdict. Printing only reads this state, so the
 * pairs and any failure outside them have to be added before print is called. Raw latencies and
 * sums are kept until then, and medians and means are worked out while printing.
 */
#include "clients/load_report.h"

#include "link/link.h"
#include "options/options.h"
#include "report/report.h"
#include "traffic/message_traffic.h"

#include <arpa/inet.h>

#include <cinttypes>
#include <cstdio>

namespace soak {
namespace {

// The labels' column, as wide as the widest label.
constexpr int kLabelWidth = 32;

// kStillConnected is tested first because it is this program's own mark for an end without a
// reason, not a value to look up among the library's names.
std::string reason_text(int32_t reason) {
    return reason == ConnectionEnd::kStillConnected ? "still connected"
                                                    : orrim_connections_reason_name(reason);
}

// The first pair's failure, named, and the count of all.
void merge(Failures &into, const Failures &failures, const std::string &who) {
    // A side without failures must leave the text alone, or an empty message could take the place
    // of the first real one.
    if (failures.count == 0) {
        return;
    }
    // Only the first failing source gives its text, while the counts add up: sources with 0, 2 and
    // 3 failures leave the second one's message and a count of 5.
    if (into.count == 0) {
        into.first = who + ": " + failures.first;
    }
    into.count += failures.count;
}

// Whether an end holds every channel's figures and log: one that was never
// connected, or a damaged record, may not.
bool whole(const ConnectionEnd &end) {
    // The code after this check indexes both vectors by channel without testing bounds, so a short
    // vector has to be turned away before it.
    return end.messages.size() == kMessageChannels && end.log.size() == kMessageChannels;
}

// Adds only figures that can be summed. Latency medians cannot, so the raw samples are collected
// in Sums and reduced in print_pairs. Figures must have at least as many channels as into, which
// whole() has established for a pair's records.
void add_messages(MessageTally &into, const MessageTally &figures) {
    for (size_t c = 0; c < into.size(); ++c) {
        MessageFigures &sum = into[c];
        const MessageFigures &f = figures[c];
        sum.queued += f.queued;
        sum.sent += f.sent;
        sum.resent += f.resent;
        sum.repeated += f.repeated;
        sum.bytes_queued += f.bytes_queued;
        sum.delivered += f.delivered;
        sum.notified += f.notified;
        sum.refused += f.refused;
    }
}

}  // namespace

// From an expected loss of 50 percent upwards, a side that hears nothing is no longer taken as a
// failure in add_pair.
LoadReport::LoadReport(const Options &options)
    : options_(options), lossy_(expected_loss_percent(link_settings_from(options)) >= 50) {}

void LoadReport::add_failures(const Failures &failures, const std::string &who) {
    merge(verdict_, failures, who);
}

// A client is accepted and stays until it closes its connection at the
// end; the server's end learns of that close, or, when the link lost every
// copy of the disconnect, times out once the clients are done.
void LoadReport::check_endings(const ConnectionEnd &client_end, Failures &client_failures,
                               const ConnectionEnd *server_end, Failures *server_failures) const {
    // A negative handshake time marks a client that never got in. Its end reason then describes
    // the attempt, so the two cases get different messages.
    if (client_end.handshake_ns < 0) {
        client_failures.add(
            "client was never accepted (its attempt: " + reason_text(client_end.reason) + ")");
    } else if (client_end.reason != ORRIM_CONNECTIONS_REASON_CLOSED) {
        client_failures.add("client's connection ended before its close: " +
                            reason_text(client_end.reason));
    }
    // A missing server end is a failure only if the client believes it was accepted. Returning
    // here also keeps server_failures from being used when it is null: the caller passes it
    // non-null whenever server_end is.
    if (server_end == nullptr) {
        if (client_end.handshake_ns >= 0) {
            client_failures.add("client was accepted by a server that has no connection of it");
        }
        return;
    }
    const bool closed = server_end->reason == ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER;
    // A timeout counts as a lost disconnect only after the clients were done. The same timeout
    // during the run means that the connection broke, and it is reported as such.
    const bool lost_close =
        server_end->reason == ORRIM_CONNECTIONS_REASON_TIMED_OUT && server_end->after_peer_done;
    if (!closed && !lost_close) {
        server_failures->add(std::string("server's connection ended") +
                             (server_end->after_peer_done ? ": " : " during the run: ") +
                             reason_text(server_end->reason));
    }
}

// The messages come as a separate argument because add_pair hands over the copy that went through
// the cross-check, not the one inside end.
void LoadReport::add_side(int side, const SideRecord &record, const ConnectionEnd &end,
                          const MessageTally &messages) {
    Sums &s = sums_[side];
    ++s.ends;
    s.sent += record.tally.payloads_sent;
    s.delivered += record.tally.payloads_delivered;
    for (const MessageFigures &channel : messages) {
        s.acks += channel.notified;
    }
    // Each end adds its own average, and print_pairs divides by ends. Every peer therefore weighs
    // the same, however much it sent: averages of 10 and 30 ms give 20 ms.
    s.rtt_sum_ms += static_cast<double>(record.final.rtt_avg);
    s.loss_sum_percent += static_cast<double>(record.final.packet_loss);
    add_messages(s.messages, messages);
    // The reason indexes a fixed array, so a value outside 0 to kReasons - 1 is left out of the
    // table instead of writing past it.
    if (end.reason >= 0 && end.reason < kReasons) {
        ++s.reasons[end.reason];
    }
    for (size_t i = 0; i < s.counters.size(); ++i) {
        s.counters[i] += end.counters[i];
    }
}

// The client record is taken by value, so failures found here go into a local copy, while the
// server's record is changed in place. Server and server_end must be both null or both set, since
// one is tested before the other is read.
void LoadReport::add_pair(SideRecord client, const ConnectionEnd &client_end, SideRecord *server,
                          const ConnectionEnd *server_end) {
    const std::string who = "client at port " + std::to_string(client_end.port);
    // Such a pair adds one failure and nothing to the sums, so it does not count in the means
    // either.
    if (!whole(client_end) || (server_end != nullptr && !whole(*server_end))) {
        verdict_.add(who + ": a record without the " + std::to_string(kMessageChannels) +
                     " channels");
        return;
    }
    // The cross-check and the sums share this copy, and client_end keeps its own figures. Without
    // a server end there is no second log to compare with, so the copy is summed as it came.
    MessageTally client_messages = client_end.messages;
    if (server != nullptr) {
        MessageTally server_messages = server_end->messages;
        // Each log is checked against the other, once from each side, and the latencies are kept
        // under the side whose log is being checked.
        cross_check_messages(client_end.log, "client", client.failures, server_end->log,
                             client_messages, &sums_[0].latencies);
        cross_check_messages(server_end->log, "server", server->failures, client_end.log,
                             server_messages, &sums_[1].latencies);
        add_side(1, *server, *server_end, server_messages);
    }
    // This has to come before the merges below, as it can still add failures to both records.
    check_endings(client_end, client.failures, server_end,
                  server != nullptr ? &server->failures : nullptr);
    add_side(0, client, client_end, client_messages);
    // Clients that were never accepted are left out, so the negative mark does not pull the median
    // down. The factor turns nanoseconds into milliseconds: 2,500,000 becomes 2.5.
    if (client_end.handshake_ns >= 0) {
        handshake_ms_.push_back(static_cast<double>(client_end.handshake_ns) * 1e-6);
    }
    if (server != nullptr && !lossy_) {
        SideRecord *sides[2] = {&client, server};
        for (int s = 0; s < 2; ++s) {
            // What a side sent shows up as delivered in the other side's record, hence 1 - s.
            // Below 20 payloads silence proves little: 19 sent and none delivered passes, 20 sent
            // and none delivered fails.
            if (sides[s]->tally.payloads_sent >= 20 &&
                sides[1 - s]->tally.payloads_delivered == 0) {
                sides[s]->failures.add("no payload of the " + std::string(side_name(s)) +
                                       " reached the " + side_name(1 - s));
            }
        }
    }
    // The client is merged first, so when both sides failed and the verdict was still empty, the
    // client's message is the one shown.
    merge(verdict_, client.failures, who);
    if (server != nullptr) {
        merge(verdict_, server->failures, who);
    }
}

void LoadReport::print_pairs() const {
    const Sums &c = sums_[0];
    const Sums &s = sums_[1];
    // A run without a usable pair has no ends, and prints 0.00 instead of dividing by zero.
    const auto mean = [](double sum, uint64_t count) {
        return count == 0 ? 0.0 : sum / static_cast<double>(count);
    };
    // Headings are two characters wider than the labels because the rows below are indented by
    // two, which keeps the number columns aligned.
    std::printf("\n%-*s %12s %12s\n", kLabelWidth + 2, "pairs", "clients", "server");
    std::printf("  %-*s %12" PRIu64 " %12" PRIu64 "\n", kLabelWidth, "payloads sent", c.sent,
                s.sent);
    std::printf("  %-*s %12" PRIu64 " %12" PRIu64 "\n", kLabelWidth, "payloads received intact",
                c.delivered, s.delivered);
    std::printf("  %-*s %12" PRIu64 " %12" PRIu64 "\n", kLabelWidth, "acks checked", c.acks,
                s.acks);
    std::printf("  %-*s %12.2f %12.2f\n", kLabelWidth, "rtt avg, mean over peers (ms)",
                mean(c.rtt_sum_ms, c.ends), mean(s.rtt_sum_ms, s.ends));
    std::printf("  %-*s %12.2f %12.2f\n", kLabelWidth, "packet loss, mean over peers (%)",
                mean(c.loss_sum_percent, c.ends), mean(s.loss_sum_percent, s.ends));
    // The method is const, so the totals and the latency samples are copied before fill_latencies
    // writes the results into them.
    MessageTally messages[2] = {c.messages, s.messages};
    for (int side = 0; side < 2; ++side) {
        for (int channel = 0; channel < kMessageChannels; ++channel) {
            std::vector<double> latencies = sums_[side].latencies[static_cast<size_t>(channel)];
            fill_latencies(latencies, messages[side][static_cast<size_t>(channel)]);
        }
    }
    print_message_table(stdout, messages, {"clients", "server"}, kLabelWidth);
}

// The connection library's account: how long the handshakes took, why the
// connections ended, and its counters (the clients' summed over their
// objects).
void LoadReport::print_connections(const LoadFigures &figures) const {
    std::printf("\n%-*s %12s %12s\n", kLabelWidth + 2, "connections", "clients", "server");
    // A MessageFigures serves here only to hold the median and maximum that fill_latencies
    // computes. The server column shows a dash because handshakes are timed at the clients.
    MessageFigures handshake;
    std::vector<double> sorted = handshake_ms_;
    fill_latencies(sorted, handshake);
    std::printf("  %-*s %12.2f %12s\n", kLabelWidth, "handshake median (ms)",
                handshake.latency_median_ms, "-");
    std::printf("  %-*s %12.2f %12s\n", kLabelWidth, "handshake max (ms)", handshake.latency_max_ms,
                "-");
    for (int reason = 0; reason < kReasons; ++reason) {
        // A reason that ended no connection on either side gets no row.
        if (sums_[0].reasons[reason] == 0 && sums_[1].reasons[reason] == 0) {
            continue;
        }
        const std::string label = std::string("ended: ") + orrim_connections_reason_name(reason);
        std::printf("  %-*s %12" PRIu64 " %12" PRIu64 "\n", kLabelWidth, label.c_str(),
                    sums_[0].reasons[reason], sums_[1].reasons[reason]);
    }
    // The clients' column is the sum over their ends, but the server's comes from figures, since a
    // single connections object serves all of its connections.
    for (int i = 0; i < ORRIM_CONNECTIONS_COUNTER_COUNT; ++i) {
        std::printf("  %-*s %12" PRIu64 " %12" PRIu64 "\n", kLabelWidth, kConnectionCounterNames[i],
                    sums_[0].counters[static_cast<size_t>(i)],
                    figures.counters[static_cast<size_t>(i)]);
    }
}

void LoadReport::print_server(const LoadFigures &f) const {
    const double peers = options_.clients;
    // Needs at least one client and a run time above zero. With 100 clients over 10 s the factor
    // is 1e6 / 1000 = 1000, so 0.5 s of user time prints as 500.00 us.
    const double per_peer_second = 1e6 / (peers * f.run_s);  // s to us per peer per second
    const double busy_s = f.user_s + f.system_s;
    std::printf("\nserver CPU over %.2f s (this process only; the clients run in another)\n",
                f.run_s);
    std::printf("  %-*s %9.2f us per peer per second\n", kLabelWidth, "user",
                f.user_s * per_peer_second);
    std::printf("  %-*s %9.2f us per peer per second\n", kLabelWidth, "system",
                f.system_s * per_peer_second);
    // The share is taken of user plus system time: 0.3 s inside the library out of 0.6 s busy
    // gives 50.0%. A busy time of zero prints 0.0.
    std::printf("  %-*s %9.2f us per peer per second (%.1f%% of the server's CPU)\n", kLabelWidth,
                "inside orrim calls", f.library_s * per_peer_second,
                busy_s > 0 ? 100 * f.library_s / busy_s : 0.0);
    std::printf("  %-*s %9.1f%% of one core\n", kLabelWidth, "all of it", 100 * busy_s / f.run_s);
    std::printf("\nserver drops\n");
    std::printf("  %-*s %12u\n", kLabelWidth, "socket queue full (SO_RXQ_OVFL)", f.socket_drops);
    std::printf("  %-*s %12" PRIu64 "\n", kLabelWidth, "from unknown addresses",
                f.counters[ORRIM_CONNECTIONS_COUNTER_UNKNOWN_ADDRESS]);
    std::printf("  %-*s %12" PRIu64 "\n", kLabelWidth, "not taken by the connections", f.refused);
    std::printf("  %-*s %12" PRIu64 "\n", kLabelWidth, "sendto failures", f.send_errors);
}

// The port is stored in network byte order, so ntohs is needed before it is printed.
void LoadReport::print(const sockaddr_in &server, const LoadFigures &figures) const {
    std::printf(
        "\norrim-soak: %.2f s of traffic, %d clients against one server socket (UDP "
        "127.0.0.1:%u%s) over orrim_connections at %g Hz, seed %" PRIu64 "\n",
        figures.traffic_s, options_.clients, ntohs(server.sin_port),
        options_.batch ? ", recvmmsg/sendmmsg" : "", options_.tick_rate_hz, options_.seed);
    print_pairs();
    print_connections(figures);
    print_server(figures);
    // The verdict covers the pairs as well as failures added through fail and add_failures, so a
    // run whose pairs are all fine can still end in FAIL.
    if (verdict_.count == 0) {
        std::printf(
            "\nverification: PASS (every pair: accepted once and closed at the end, messages "
            "intact, reliable ones delivered once and in order, notifications name delivered "
            "messages, counters agree, no allocation left)\n");
    } else {
        std::printf("\nverification: FAIL, %" PRIu64 " failures; the first: %s\n", verdict_.count,
                    verdict_.first.c_str());
    }
}

}  // namespace soak
