/*
 * Refuses options that contradict each other once each value has been accepted by itself.
 * check_combination runs its tests in a fixed order and returns the text of the first that fails,
 * so a user sees one complaint at a time. The helpers share its convention that an empty string
 * means no objection; the mode, --messages and --clients decide which of them run. Nothing here
 * changes the options or keeps state, so the same checks serve a command line and settings adopted
 * from a peer.
 */
#include "options/checks.h"

#include "common/pcap.h"
#include "options/options.h"

#include <orrim.h>
#include <orrim_messages.h>

#include <algorithm>

namespace soak {
namespace {

// The size test comes first because the subtraction is unsigned: for a text shorter than the
// ending it would wrap to a huge position, and compare would throw.
bool ends_with(const std::string &text, const std::string &end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every datagram must fit in one UDP datagram over IPv4 (and so in a pcap
// record): a whole payload up to the threshold, or a fragment, with headers.
std::string check_datagram_sizes(const Options &o) {
    const int whole_limit = orrim_tools::kPcapMaxPayloadBytes - ORRIM_MAX_PACKET_HEADER_BYTES;
    // A fragment carries its own header besides the packet header, so its limit is lower than that
    // of a whole payload.
    const int fragment_limit = whole_limit - ORRIM_FRAGMENT_HEADER_BYTES;
    const std::string udp = " bytes of UDP payload that one IPv4 datagram carries";
    if (o.fragment_size > fragment_limit) {
        return "--fragment-size: " + std::to_string(o.fragment_size) +
               " bytes and the headers exceed the " +
               std::to_string(orrim_tools::kPcapMaxPayloadBytes) + udp + "; at most " +
               std::to_string(fragment_limit);
    }
    // Larger payloads than the threshold travel as fragments, and none exceeds the maximum size,
    // so the smaller value bounds a whole payload: threshold 1024 with maximum 600 gives 600.
    const int whole = std::min(o.fragment_threshold, o.max_packet_size);
    if (whole > whole_limit) {
        return "--fragment-threshold / --max-packet-size: unfragmented payloads of up to " +
               std::to_string(whole) + " bytes and the header exceed the " +
               std::to_string(orrim_tools::kPcapMaxPayloadBytes) + udp + "; at most " +
               std::to_string(whole_limit);
    }
    return {};
}

std::string check_two_process(const Options &o) {
    // Ports are negative until given, so an explicit 0 is refused here too.
    if (o.server_port >= 0 || o.client_port >= 0) {
        return "--server-port / --client-port: in a two-process run the port is part of "
               "--listen or --connect";
    }
    if (!o.pcap_path.empty()) {
        return "--pcap records a one-process run; capture a two-process run with tcpdump";
    }
    if (o.simulate) {
        return "--simulate runs both sides in one process; it cannot be combined with "
               "--listen or --connect";
    }
    return {};
}

std::string check_load(const Options &o) {
    if (o.mode != Mode::pair || o.simulate) {
        return "--clients runs its own server and clients over loopback sockets; it cannot be "
               "combined with --listen, --connect or --simulate";
    }
    if (!o.json_path.empty() || !o.plot_path.empty() || !o.pcap_path.empty()) {
        return "--clients reports in text only; --json, --plot and --pcap describe one pair";
    }
    if (o.server_port >= 0 || o.client_port >= 0) {
        return "--clients: the kernel chooses every port";
    }
    return {};
}

// The smallest acks array that orrim_messages_create accepts: the 33
// sequences one packet header acknowledges.
constexpr int kMessagesLeastAckBuffer = 33;

// The traffic of --messages, and of --clients, whose connections carry it.
std::string check_messages(const Options &o) {
    // With --clients, check_load has already refused the other modes, so this text can name
    // --messages alone.
    if (o.mode != Mode::pair) {
        return "--messages runs both sides in one process; it cannot be combined with "
               "--listen or --connect";
    }
    const std::string mode = o.clients > 0 ? "--clients" : "--messages";
    // A tick's payload is one datagram of at most --fragment-threshold bytes.
    const int largest = std::min(o.fragment_threshold, o.max_packet_size);
    // The header's worst case is subtracted, so that even the smallest message fits whatever
    // header a tick needs.
    if (largest - ORRIM_MESSAGES_MAX_HEADER_BYTES < kMinPayloadBytes) {
        return mode + ": payloads of " + std::to_string(largest) +
               " bytes (--fragment-threshold / --max-packet-size) leave no room for a message of " +
               std::to_string(kMinPayloadBytes) + " bytes";
    }
    // The messages object reads every acknowledgement a header can carry.
    if (o.ack_buffer < kMessagesLeastAckBuffer) {
        return mode + ": --ack-buffer " + std::to_string(o.ack_buffer) + " is below the " +
               std::to_string(kMessagesLeastAckBuffer) + " entries that the message library needs";
    }
    return {};
}

}  // namespace

std::string check_combination(const Options &o) {
    // Runs first and divides by the fragment size, which must be above 0. With fragments of 1024
    // bytes, 262144 bytes need exactly 256 and pass; one byte more needs 257.
    if (fragments_for(o.max_packet_size, o.fragment_size) > 256) {
        return "--max-packet-size / --fragment-size: a payload would need more than 256 "
               "fragments";
    }
    // Fragmented payloads lie above the threshold and at most at the maximum. If both are 1024, no
    // size is left for the requested share.
    if (o.fragment_ratio > 0 && o.fragment_threshold >= o.max_packet_size) {
        return "--fragment-threshold must be below --max-packet-size when --fragment-ratio is "
               "above 0";
    }
    const std::string datagrams = check_datagram_sizes(o);
    if (!datagrams.empty()) {
        return datagrams;
    }
    if (!o.plot_path.empty() && !ends_with(o.plot_path, ".svg")) {
        return "--plot: '" + o.plot_path + "' does not end in .svg; the chart is written as SVG";
    }
    if (o.mode != Mode::pair) {
        const std::string split = check_two_process(o);
        if (!split.empty()) {
            return split;
        }
    }
    if (o.batch && o.clients == 0) {
        return "--batch is for the server of --clients";
    }
    // check_load must come before check_messages, which relies on it for the mode.
    if (o.clients > 0) {
        const std::string load = check_load(o);
        if (!load.empty()) {
            return load;
        }
    }
    if (o.messages || o.clients > 0) {
        const std::string messages = check_messages(o);
        if (!messages.empty()) {
            return messages;
        }
    }
    const int client = port_for(o, 0);
    // Port 0 leaves the choice to the kernel, so two zeros do not clash. The effective ports are
    // compared, not the given ones: a simulated run fills in defaults, and a single given port can
    // collide with the other side's default.
    if (client != 0 && client == port_for(o, 1)) {
        return "--client-port and --server-port: both sides on port " + std::to_string(client);
    }
    // The product is a double, so it cannot overflow as an integer would. Exactly 10^8 ticks still
    // pass, such as 1000000 s at 100 Hz.
    if (o.simulate && o.packets == 0 && o.duration_s * o.tick_rate_hz > 1e8) {
        return "--duration x --tick-rate: more than 10^8 ticks";
    }
    return {};
}

}  // namespace soak
