/*
 * Turns the command line into a checked Options and, in a two-process run, carries one side's
 * choices to the other. parse_options walks the arguments with getopt_long, apply_option
 * range-checks and stores each value, and check_combination then judges the result as a whole.
 * peer_settings writes the shared settings back out as option text, and adopt_peer_settings feeds
 * such text through the same two checks on the other side. The option table and the order of the
 * ids behind it serve all of these paths. Failures come back as message text; nothing here prints
 * or exits.
 */
#include "options.h"

#include "address.h"

#include "pcap.h"

#include <orrim.h>
#include <orrim_messages.h>

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace soak {
namespace {

// Asks the library for its default instead of repeating the number, so the help text and
// message_send_rate follow the library when its default changes.
int library_send_rate() {
    orrim_messages_config_t config;
    orrim_messages_default_config(&config);
    return config.send_rate_bytes_per_second;
}

// The ids start at 1000, above any character code, so they cannot clash with 'h' or with the
// character getopt leaves in optopt. The order matters: opt_loss to opt_corrupt and opt_tick_rate
// to opt_ack_buffer are tested as ranges, and a link option's distance from opt_loss is its bit in
// a 32-bit mask. A new id placed inside a range joins that group; one placed outside it does not.
enum OptionId {
    opt_duration = 1000,
    opt_packets,
    opt_seed,
    opt_loss,
    opt_burst_loss,
    opt_burst_length,
    opt_latency,
    opt_jitter,
    opt_jitter_in_order,
    opt_duplicate,
    opt_reorder,
    opt_reorder_delay,
    opt_corrupt,
    opt_tick_rate,
    opt_fragment_ratio,
    opt_small_size,
    opt_fragment_size,
    opt_fragment_threshold,
    opt_max_packet_size,
    opt_sent_buffer,
    opt_received_buffer,
    opt_reassembly_buffer,
    opt_ack_buffer,
    opt_log_level,
    opt_json,
    opt_plot,
    opt_pcap,
    opt_server_port,
    opt_client_port,
    opt_simulate,
    opt_quiet,
    opt_listen,
    opt_connect,
    opt_peer_timeout,
    opt_listen_timeout,
    opt_clients,
    opt_batch,
    opt_messages,
    opt_send_rate,
    opt_redundant_copies,
    opt_immediate_acks,
    opt_large_messages,
    opt_help,
};

// The link model's settings, opt_loss to opt_corrupt in OptionId order: off
// in a two-process run unless given, since there the path itself is the
// impairment.
bool is_link_option(int id) { return id >= opt_loss && id <= opt_corrupt; }

// The null flag pointers make getopt_long return the id in the last column. Each row also needs a
// case in apply_option, or the option is accepted here and then refused as unknown. The all-null
// row ends the table for getopt_long, but the range-for loops further down visit it too and must
// test for the null name.
const option kLongOptions[] = {
    {"duration", required_argument, nullptr, opt_duration},
    {"packets", required_argument, nullptr, opt_packets},
    {"seed", required_argument, nullptr, opt_seed},
    {"loss", required_argument, nullptr, opt_loss},
    {"burst-loss", required_argument, nullptr, opt_burst_loss},
    {"burst-length", required_argument, nullptr, opt_burst_length},
    {"latency", required_argument, nullptr, opt_latency},
    {"jitter", required_argument, nullptr, opt_jitter},
    {"jitter-in-order", no_argument, nullptr, opt_jitter_in_order},
    {"duplicate", required_argument, nullptr, opt_duplicate},
    {"reorder", required_argument, nullptr, opt_reorder},
    {"reorder-delay", required_argument, nullptr, opt_reorder_delay},
    {"corrupt", required_argument, nullptr, opt_corrupt},
    {"tick-rate", required_argument, nullptr, opt_tick_rate},
    {"fragment-ratio", required_argument, nullptr, opt_fragment_ratio},
    {"small-size", required_argument, nullptr, opt_small_size},
    {"fragment-size", required_argument, nullptr, opt_fragment_size},
    {"fragment-threshold", required_argument, nullptr, opt_fragment_threshold},
    {"max-packet-size", required_argument, nullptr, opt_max_packet_size},
    {"sent-buffer", required_argument, nullptr, opt_sent_buffer},
    {"received-buffer", required_argument, nullptr, opt_received_buffer},
    {"reassembly-buffer", required_argument, nullptr, opt_reassembly_buffer},
    {"ack-buffer", required_argument, nullptr, opt_ack_buffer},
    {"log-level", required_argument, nullptr, opt_log_level},
    {"json", required_argument, nullptr, opt_json},
    {"plot", required_argument, nullptr, opt_plot},
    {"pcap", required_argument, nullptr, opt_pcap},
    {"server-port", required_argument, nullptr, opt_server_port},
    {"client-port", required_argument, nullptr, opt_client_port},
    {"simulate", no_argument, nullptr, opt_simulate},
    {"quiet", no_argument, nullptr, opt_quiet},
    {"listen", required_argument, nullptr, opt_listen},
    {"connect", required_argument, nullptr, opt_connect},
    {"peer-timeout", required_argument, nullptr, opt_peer_timeout},
    {"listen-timeout", required_argument, nullptr, opt_listen_timeout},
    {"clients", required_argument, nullptr, opt_clients},
    {"batch", no_argument, nullptr, opt_batch},
    {"messages", no_argument, nullptr, opt_messages},
    {"send-rate", required_argument, nullptr, opt_send_rate},
    {"redundant-copies", required_argument, nullptr, opt_redundant_copies},
    {"immediate-acks", no_argument, nullptr, opt_immediate_acks},
    {"large-messages", no_argument, nullptr, opt_large_messages},
    {"help", no_argument, nullptr, opt_help},
    {nullptr, 0, nullptr, 0},
};

// Plain decimal text only: strtod would also read "0x10", "inf" and "nan".
bool is_decimal_text(const char *text) {
    // This only limits the characters. Text such as "+-" or "e" passes here and is refused by
    // parse_double, where strtod stops before the end.
    return text != nullptr && *text != '\0' &&
           std::strspn(text, "0123456789+-.eE") == std::strlen(text);
}

// Strict number parsing: the whole text must be the number, so that "5x" or
// "" is refused instead of read as 5 or 0.
bool parse_double(const char *text, double &out) {
    if (!is_decimal_text(text)) {
        return false;
    }
    // strtod reports a range error only through errno and never clears it, so an old value would
    // make a good number look bad. With the reset, "1e999" is refused for its range error and
    // "1.5e" because strtod stops at the "e".
    errno = 0;
    char *end = nullptr;
    out = std::strtod(text, &end);
    return errno == 0 && *end == '\0' && std::isfinite(out);
}

// Base 10 keeps "010" as ten and stops "0x10" at the "x". A value beyond 64 bits sets errno and is
// refused. `out` is written even on failure, so callers pass a local and copy it only on success.
bool parse_int64(const char *text, int64_t &out) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    out = value;
    return errno == 0 && *end == '\0';
}

// The bounds print with the stream's default six digits, so a limit of 1e6 appears as "1e+06".
std::string range_message(const char *name, const char *text, double low, double high) {
    std::ostringstream out;
    out << "--" << name << ": '" << (text ? text : "") << "' is not a number from " << low << " to "
        << high;
    return out.str();
}

// Both bounds are inclusive, and `field` is written only on success, so a refused value leaves the
// earlier setting in place. The comparisons rely on parse_double having refused NaN, which would
// pass both of them.
bool take_double(const char *name, const char *text, double low, double high, double &field,
                 std::string &error) {
    double value = 0;
    if (!parse_double(text, value) || value < low || value > high) {
        error = range_message(name, text, low, high);
        return false;
    }
    field = value;
    return true;
}

// Same contract as take_double, for whole numbers: "1e3" and "5.0" are refused here although
// take_double would read them.
bool take_int(const char *name, const char *text, int64_t low, int64_t high, int64_t &field,
              std::string &error) {
    int64_t value = 0;
    if (!parse_int64(text, value) || value < low || value > high) {
        std::ostringstream out;
        out << "--" << name << ": '" << (text ? text : "") << "' is not a whole number from " << low
            << " to " << high;
        error = out.str();
        return false;
    }
    field = value;
    return true;
}

// Range-checks in 64 bits first, so 4294967297 is refused instead of wrapping to 1. The cast keeps
// the value only while both bounds fit an int, which a caller with an int field has to see to. The
// inner call picks the 64-bit overload because `wide` is an int64_t.
bool take_int(const char *name, const char *text, int64_t low, int64_t high, int &field,
              std::string &error) {
    int64_t wide = 0;
    if (!take_int(name, text, low, high, wide, error)) {
        return false;
    }
    field = static_cast<int>(wide);
    return true;
}

// The seed uses the full unsigned 64-bit range, which take_int cannot represent. strtoull would
// turn "-1" into 2^64-1 without an error, hence the test for a leading minus before the
// conversion.
bool take_seed(const char *text, uint64_t &seed, std::string &error) {
    errno = 0;
    char *end = nullptr;
    if (text == nullptr || *text == '\0' || *text == '-') {
        error = "--seed: expects a whole number from 0 to 2^64-1";
        return false;
    }
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0') {
        error = "--seed: expects a whole number from 0 to 2^64-1";
        return false;
    }
    seed = value;
    return true;
}

// Only an absent or empty name is refused here; whether the file can be written is tested by main
// after parsing.
bool take_path(const char *name, const char *text, std::string &field, std::string &error) {
    if (text == nullptr || *text == '\0') {
        error = std::string("--") + name + ": needs a file name";
        return false;
    }
    field = text;
    return true;
}

// Mode::pair doubles as "neither option seen yet", so a second --listen or --connect is refused
// whichever came first. The mode and the address are stored together, and only after the address
// has passed.
bool take_mode(Mode mode, const char *text, Options &o, std::string &error) {
    const char *name = mode == Mode::listen ? "--listen" : "--connect";
    if (o.mode != Mode::pair) {
        error = std::string(name) + ": one process runs one of --listen and --connect, once";
        return false;
    }
    if (text == nullptr || *text == '\0') {
        error = std::string(name) + ": needs " +
                (mode == Mode::listen ? "[ADDRESS:]PORT" : "HOST:PORT");
        return false;
    }
    std::string host;
    std::string port;
    // The split serves as a syntax check: host and port are dropped and the text is kept whole in
    // o.address. No name is looked up while parsing.
    if (!split_host_port(text, mode == Mode::listen, host, port, error)) {
        return false;
    }
    o.mode = mode;
    o.address = text;
    return true;
}

// Bounds every size option at 1048576 bytes, which also keeps the sum in fragments_for far below
// the int limit.
constexpr int kMaxPacket = 1 << 20;
constexpr int kMaxClients = 100000;

// Stores one option and returns false with `error` set when its value is refused. It serves both
// the command line and the settings received from a peer, so the ranges here hold for both. `arg`
// is null for options that take no value. An option given twice takes its last value, except
// --listen and --connect.
bool apply_option(int id, const char *arg, Options &o, std::string &error) {
    switch (id) {
        case opt_duration:
            // Kept apart from the value because giving the default number explicitly differs from
            // giving none: only a given duration is passed on to a peer.
            o.duration_given = true;
            return take_double("duration", arg, 0.001, 1e6, o.duration_s, error);
        case opt_packets:
            return take_int("packets", arg, 1, int64_t{1} << 40, o.packets, error);
        case opt_seed:
            return take_seed(arg, o.seed, error);
        case opt_loss:
            return take_double("loss", arg, 0, 100, o.loss_percent, error);
        case opt_burst_loss:
            return take_double("burst-loss", arg, 0, 100, o.burst_percent, error);
        case opt_burst_length:
            return take_double("burst-length", arg, 1, 1e6, o.burst_length, error);
        case opt_latency:
            return take_double("latency", arg, 0, 10000, o.latency_ms, error);
        case opt_jitter:
            return take_double("jitter", arg, 0, 10000, o.jitter_ms, error);
        case opt_jitter_in_order:
            o.jitter_in_order = true;
            return true;
        case opt_duplicate:
            return take_double("duplicate", arg, 0, 100, o.duplicate_percent, error);
        case opt_reorder:
            return take_double("reorder", arg, 0, 100, o.reorder_percent, error);
        case opt_reorder_delay:
            return take_double("reorder-delay", arg, 0, 10000, o.reorder_delay_ms, error);
        case opt_corrupt:
            return take_double("corrupt", arg, 0, 100, o.corrupt_percent, error);
        case opt_tick_rate:
            return take_double("tick-rate", arg, 1, 100000, o.tick_rate_hz, error);
        case opt_fragment_ratio:
            return take_double("fragment-ratio", arg, 0, 1, o.fragment_ratio, error);
        case opt_small_size:
            return take_int("small-size", arg, kMinPayloadBytes, kMaxPacket, o.small_size, error);
        case opt_send_rate:
            // 0 is a real choice, no budget at all; a negative field means the option was not
            // given, and the lower bound stops a user from entering one.
            return take_int("send-rate", arg, 0, INT32_MAX, o.send_rate, error);
        case opt_redundant_copies:
            return take_int("redundant-copies", arg, 0, 16, o.redundant_copies, error);
        case opt_immediate_acks:
            o.immediate_acks = true;
            return true;
        case opt_large_messages:
            o.large_messages = true;
            return true;
        case opt_fragment_size:
            return take_int("fragment-size", arg, 1, kMaxPacket, o.fragment_size, error);
        case opt_fragment_threshold:
            return take_int("fragment-threshold", arg, kMinPayloadBytes, kMaxPacket,
                            o.fragment_threshold, error);
        case opt_max_packet_size:
            return take_int("max-packet-size", arg, kMinPayloadBytes, kMaxPacket, o.max_packet_size,
                            error);
        case opt_sent_buffer:
            return take_int("sent-buffer", arg, 1, 32767, o.sent_buffer, error);
        case opt_received_buffer:
            return take_int("received-buffer", arg, 1, 32767, o.received_buffer, error);
        case opt_reassembly_buffer:
            return take_int("reassembly-buffer", arg, 1, 32767, o.reassembly_buffer, error);
        case opt_ack_buffer:
            return take_int("ack-buffer", arg, 1, 65536, o.ack_buffer, error);
        case opt_log_level:
            return take_int("log-level", arg, 0, 3, o.log_level, error);
        case opt_json:
            return take_path("json", arg, o.json_path, error);
        case opt_plot:
            return take_path("plot", arg, o.plot_path, error);
        case opt_pcap:
            return take_path("pcap", arg, o.pcap_path, error);
        case opt_server_port:
            // 0 is accepted and asks the kernel for a port, so the field's "not given" state is a
            // negative value. port_for and the combination checks test for >= 0 for that reason.
            return take_int("server-port", arg, 0, 65535, o.server_port, error);
        case opt_client_port:
            return take_int("client-port", arg, 0, 65535, o.client_port, error);
        case opt_simulate:
            o.simulate = true;
            return true;
        case opt_quiet:
            o.quiet = true;
            return true;
        case opt_listen:
        case opt_connect:
            return take_mode(id == opt_listen ? Mode::listen : Mode::connect, arg, o, error);
        case opt_peer_timeout:
            return take_double("peer-timeout", arg, 0.1, 3600, o.peer_timeout_s, error);
        case opt_listen_timeout:
            return take_double("listen-timeout", arg, 0.1, 1e6, o.listen_timeout_s, error);
        case opt_clients:
            return take_int("clients", arg, 1, kMaxClients, o.clients, error);
        case opt_batch:
            o.batch = true;
            return true;
        case opt_messages:
            o.messages = true;
            return true;
        default:
            error = "unknown option";
            return false;
    }
}

// getopt names the failing option by its id in optopt: a known id means the
// option's value was missing, or given to an option that takes none.
std::string getopt_complaint(const char *text) {
    // Below the first id, optopt holds either 0 or a single character, so the option matched no
    // row of the table.
    if (optopt < opt_duration) {
        return std::string("unknown option '") + text + "' (see --help)";
    }
    // For a known id the equals sign tells the two cases apart. "--quiet=1" is cut at the sign and
    // reported as '--quiet' taking no value, while a final "--loss" has no sign and is reported as
    // needing one.
    const char *equals = std::strchr(text, '=');
    if (equals != nullptr) {
        return "option '" + std::string(text, equals) + "' takes no value";
    }
    return std::string("option '") + text + "' needs a value";
}

// A two-process run measures the path between the processes: the tool adds
// only the impairments that were asked for.
void switch_link_off(Options &o, uint32_t given) {
    // Clears a field whose bit is unset. With only --jitter 5 given, the mask is 1 << 4 = 16, so
    // jitter_ms stays 5 and loss_percent, bit 0, becomes 0. An impairment added to the link model
    // needs a call below, or its default stays active in two-process and --clients runs.
    const auto off = [given](int id, double &field) {
        if ((given & (1u << (id - opt_loss))) == 0) {
            field = 0;
        }
    };
    // Burst length, in-order jitter and reorder delay are not cleared: they shape an impairment
    // and do not start one. A burst length of 0 would also lie below the option's own minimum of
    // 1.
    off(opt_loss, o.loss_percent);
    off(opt_burst_loss, o.burst_percent);
    off(opt_latency, o.latency_ms);
    off(opt_jitter, o.jitter_ms);
    off(opt_duplicate, o.duplicate_percent);
    off(opt_reorder, o.reorder_percent);
    off(opt_corrupt, o.corrupt_percent);
}

bool ends_with(const std::string &text, const std::string &end) {
    // The size test has to come first: with a shorter text the unsigned subtraction would wrap and
    // compare would throw out_of_range. The match is case-sensitive, so ".SVG" does not count as
    // ".svg".
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Every datagram must fit in one UDP datagram over IPv4 (and so in a pcap
// record): a whole payload up to the threshold, or a fragment, with headers.
std::string check_datagram_sizes(const Options &o) {
    // Both limits reserve the largest packet header, and a fragment's limit also reserves the
    // fragment header, so it is the smaller of the two. As in the other check_ functions, an empty
    // string means no objection.
    const int whole_limit = kPcapMaxPayloadBytes - ORRIM_MAX_PACKET_HEADER_BYTES;
    const int fragment_limit = whole_limit - ORRIM_FRAGMENT_HEADER_BYTES;
    const std::string udp = " bytes of UDP payload that one IPv4 datagram carries";
    if (o.fragment_size > fragment_limit) {
        return "--fragment-size: " + std::to_string(o.fragment_size) +
               " bytes and the headers exceed the " + std::to_string(kPcapMaxPayloadBytes) + udp +
               "; at most " + std::to_string(fragment_limit);
    }
    // Payloads above the threshold are fragmented and none exceeds the maximum, so the smaller of
    // the two settings is the largest payload sent whole. A threshold of 100000 with a maximum of
    // 1000 is therefore judged as 1000.
    const int whole = std::min(o.fragment_threshold, o.max_packet_size);
    if (whole > whole_limit) {
        return "--fragment-threshold / --max-packet-size: unfragmented payloads of up to " +
               std::to_string(whole) + " bytes and the header exceed the " +
               std::to_string(kPcapMaxPayloadBytes) + udp + "; at most " +
               std::to_string(whole_limit);
    }
    return {};
}

std::string check_two_process(const Options &o) {
    // An explicit 0 counts as given, so "--server-port 0" is refused as well, although it would
    // only ask for a kernel-chosen port.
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

// Refuses what a run with many clients has no place for, rather than ignoring it. It runs before
// check_messages, so a --clients run combined with --listen or --connect gets the message here and
// not the one about --messages.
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
    if (o.mode != Mode::pair) {
        return "--messages runs both sides in one process; it cannot be combined with "
               "--listen or --connect";
    }
    const std::string mode = o.clients > 0 ? "--clients" : "--messages";
    // A tick's payload is one datagram of at most --fragment-threshold bytes.
    const int largest = std::min(o.fragment_threshold, o.max_packet_size);
    // The message header comes out of the same payload, so what is left after the largest header
    // must still hold the smallest message. The smaller of threshold and maximum counts, because
    // either one caps a whole payload.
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

// Settings that are fine one by one but not together.
std::string check_combination(const Options &o) {
    // The division is defined because --fragment-size is at least 1. With 1024-byte fragments, a
    // maximum of 262144 needs exactly 256 and passes, while 262145 needs 257 and is refused.
    if (fragments_for(o.max_packet_size, o.fragment_size) > 256) {
        return "--max-packet-size / --fragment-size: a payload would need more than 256 "
               "fragments";
    }
    // A ratio above 0 asks for payloads larger than the threshold. With the threshold at or above
    // the maximum, no size would qualify.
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
    // Tests the client count directly, so --batch and --clients may come in either order on the
    // command line.
    if (o.batch && o.clients == 0) {
        return "--batch is for the server of --clients";
    }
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
    // Two zeros do not clash, since the kernel picks a different port for each. port_for is used
    // instead of the raw fields so that a default can clash too: with --pcap, a --client-port
    // equal to kCaptureServerPort is caught even without --server-port.
    if (client != 0 && client == port_for(o, 1)) {
        return "--client-port and --server-port: both sides on port " + std::to_string(client);
    }
    // Only a virtual-clock run bounded by time alone is capped. 1000 s at 100000 Hz is exactly
    // 10^8 ticks and passes; 1001 s is refused. The multiplication is in double, so the largest
    // allowed values, 10^6 s at 10^5 Hz, cannot overflow it.
    if (o.simulate && o.packets == 0 && o.duration_s * o.tick_rate_hz > 1e8) {
        return "--duration x --tick-rate: more than 10^8 ticks";
    }
    return {};
}

}  // namespace

// Division rounded up: 1024 bytes in fragments of 1024 give 1, 1025 give 2, and an empty payload
// gives 0. fragment_size must be above 0, and the sum must fit an int.
int fragments_for(int payload_bytes, int fragment_size) {
    return (payload_bytes + fragment_size - 1) / fragment_size;
}

// Side 0 is the client and side 1 the server. The result lies between 0 and 65535 for fields set
// through the options, so main can narrow it to uint16_t.
int port_for(const Options &options, int side) {
    const int given = side == 0 ? options.client_port : options.server_port;
    const int capture_default = side == 0 ? kCaptureClientPort : kCaptureServerPort;
    // No kernel assigns ports in a simulated run, so 0 is treated like "not given" and both cases
    // fall back to the fixed capture port. The result here is never 0.
    if (options.simulate) {
        return given > 0 ? given : capture_default;
    }
    // A given 0 is returned as it is, even with --pcap, so the capture default applies only when
    // the option is absent.
    if (given >= 0) {
        return given;
    }
    // A capture is decoded on the server's port without any setting.
    return side == 1 && !options.pcap_path.empty() ? kCaptureServerPort : 0;
}

// Writes into `options` as it goes: fields not named on the command line keep the values they came
// in with, and after an error the struct may be half filled and should not be used. The checks on
// combinations wait until every argument has been read, so the order of the options does not
// matter to them.
ParseResult parse_options(int argc, char **argv, Options &options) {
    opterr = 0;  // our own messages, on one line, with the offending text
    // getopt keeps its position in a global, so this starts the scan at the first argument after
    // the program name.
    optind = 1;
    int id = 0;
    uint32_t link_given = 0;  // bit (id - opt_loss) per link option given
    while ((id = getopt_long(argc, argv, "h", kLongOptions, nullptr)) != -1) {
        // Help wins over everything after it, but an error earlier on the line is reported first.
        // The combination checks are skipped, so "--batch --help" still prints the help.
        if (id == 'h' || id == opt_help) {
            return {ParseStatus::help, {}};
        }
        if (id == '?' || id == ':') {
            return {ParseStatus::error, getopt_complaint(argv[optind - 1])};
        }
        std::string error;
        if (!apply_option(id, optarg, options, error)) {
            return {ParseStatus::error, error};
        }
        // The bit is set only after the value was accepted, and it records that the option was
        // given, not its value: "--loss 0" counts as given.
        if (is_link_option(id)) {
            link_given |= 1u << (id - opt_loss);
        }
    }
    // This has to follow the loop, since --listen or --clients may come after the link options.
    // "--loss 5 --listen 40000" and the reverse order both keep the 5 and clear the rest.
    if (options.mode != Mode::pair || options.clients > 0) {
        switch_link_off(options, link_given);
    }
    // getopt_long moves words that are not options to the end of argv, so optind now points at the
    // first of them, if there is one.
    if (optind < argc) {
        return {ParseStatus::error, std::string("unexpected argument '") + argv[optind] + "'"};
    }
    const std::string combination = check_combination(options);
    if (!combination.empty()) {
        return {ParseStatus::error, combination};
    }
    return {};
}

namespace {

// The --connect side's choices for both processes: the run's length and
// seed, and the load and library settings (opt_tick_rate to opt_ack_buffer
// in OptionId order).
bool is_peer_option(int id) {
    // An id added between opt_tick_rate and opt_ack_buffer is sent to the peer without a change
    // here, but it needs its own case in setting_text.
    return id == opt_duration || id == opt_packets || id == opt_seed ||
           (id >= opt_tick_rate && id <= opt_ack_buffer);
}

// Needs the full name, without the abbreviations getopt_long allows on the command line. The null
// test skips the table's last row, whose name must not reach the string comparison. Options
// outside the peer group, such as --json, give -1, so each process keeps its own output files.
int peer_option_id(const std::string &name) {
    for (const option &o : kLongOptions) {
        if (o.name != nullptr && name == o.name && is_peer_option(o.val)) {
            return o.val;
        }
    }
    return -1;
}

// The value as text that reads back to the same value (17 digits for a
// double); empty when the option was not given and keeps its default.
std::string setting_text(int id, const Options &o) {
    // Seventeen significant digits identify a double exactly: 0.1 becomes "0.10000000000000001"
    // and reads back as the same value. The exponent form uses only characters that
    // is_decimal_text accepts, and 40 bytes hold the longest result.
    const auto real = [](double value) {
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", value);
        return std::string(text);
    };
    switch (id) {
        case opt_duration:
            return o.duration_given ? real(o.duration_s) : std::string();
        case opt_packets:
            // 0 stands for no limit and lies below the option's minimum of 1, so sending it would
            // make the other side refuse the whole list. Leaving it out says the same thing.
            return o.packets != 0 ? std::to_string(o.packets) : std::string();
        case opt_seed:
            return std::to_string(o.seed);
        case opt_tick_rate:
            return real(o.tick_rate_hz);
        case opt_fragment_ratio:
            return real(o.fragment_ratio);
        case opt_small_size:
            return std::to_string(o.small_size);
        case opt_send_rate:
            return o.send_rate >= 0 ? std::to_string(o.send_rate) : std::string();
        case opt_fragment_size:
            return std::to_string(o.fragment_size);
        case opt_fragment_threshold:
            return std::to_string(o.fragment_threshold);
        case opt_max_packet_size:
            return std::to_string(o.max_packet_size);
        case opt_sent_buffer:
            return std::to_string(o.sent_buffer);
        case opt_received_buffer:
            return std::to_string(o.received_buffer);
        case opt_reassembly_buffer:
            return std::to_string(o.reassembly_buffer);
        case opt_ack_buffer:
            return std::to_string(o.ack_buffer);
        // An id without a case yields empty text, and peer_settings then leaves that option out
        // without any message.
        default:
            return {};
    }
}

}  // namespace

// Produces entries such as "--small-size=200" in table order, the form adopt_peer_settings takes
// apart. Settings at their defaults are sent too, so both sides agree even where the listener was
// started with other values; a duration or packet count that was not given is absent.
std::vector<std::string> peer_settings(const Options &options) {
    std::vector<std::string> settings;
    for (const option &o : kLongOptions) {
        const std::string value = o.name != nullptr && is_peer_option(o.val)
                                      ? setting_text(o.val, options)
                                      : std::string();
        if (!value.empty()) {
            settings.push_back(std::string("--") + o.name + "=" + value);
        }
    }
    return settings;
}

// Replaces the shared settings with the peer's and leaves the rest, such as the mode, link
// settings and output files, as this process was given them. All the work is done on a copy, so
// `options` is unchanged whenever false is returned.
bool adopt_peer_settings(const std::vector<std::string> &settings, Options &options,
                         std::string &error) {
    Options adopted = options;
    // The run's length belongs to the peer alone. Without this reset, a --packets given to the
    // listener would survive whenever the peer sent none, and the two sides would stop at
    // different points.
    adopted.duration_given = false;
    adopted.packets = 0;
    for (const std::string &setting : settings) {
        const size_t equals = setting.find('=');
        // Since the text starts with two dashes, the first equals sign is at index 2 or later and
        // the subtraction cannot wrap. "--seed=7" has it at index 6 and yields the name "seed";
        // "--=7" yields an empty name, which matches no option.
        const int id = setting.rfind("--", 0) == 0 && equals != setting.npos
                           ? peer_option_id(setting.substr(2, equals - 2))
                           : -1;
        if (id < 0) {
            error = "unexpected setting '" + setting + "'";
            return false;
        }
        // Passes the text after the equals sign. For "--seed=" that is the string's terminator, so
        // the option sees an empty value and refuses it. Every peer option takes a value, so none
        // ignores this argument.
        if (!apply_option(id, setting.c_str() + equals + 1, adopted, error)) {
            return false;
        }
    }
    // With neither limit sent, the peer runs for the default duration. The copy may still hold the
    // listener's own --duration, so the default is put back from a fresh Options.
    if (!adopted.duration_given && adopted.packets == 0) {
        adopted.duration_s = Options().duration_s;
    }
    // Values fine on each side can conflict once merged, so the combination is judged again, now
    // with this process's mode and files. Success leaves `error` empty.
    error = check_combination(adopted);
    if (!error.empty()) {
        return false;
    }
    options = adopted;
    return true;
}

// Defaults come from a fresh Options and from the library, so they follow the code. Limits and
// counts written out in the text, such as 0 to 16 copies or log level 0-3, do not: a changed range
// in apply_option has to be changed here by hand. The exit statuses listed at the top must
// likewise match the ones main returns.
std::string help_text(const char *program) {
    const Options d;
    std::ostringstream out;
    out << "Usage: " << program << " [options]\n"
        << "Runs two orrim endpoints, a client and a server, against each other through an\n"
           "impaired link and verifies every payload and acknowledgement. Exit status: 0\n"
           "verified, 1 verification failed, 2 bad options or unwritable output files,\n"
           "3 sockets unavailable, 4 peer lost or the closing exchange incomplete.\n\n"
        << "Run:\n"
        << "  --duration S            seconds of traffic (default " << d.duration_s
        << "; unlimited when only --packets is given)\n"
        << "  --packets N             stop after N payloads per side (default: no limit)\n"
        << "  --seed N                seed of every random choice (default " << d.seed << ")\n"
        << "  --simulate              virtual clock, no sockets: fast and reproducible\n"
        << "  --quiet                 no live status lines\n"
        << "  --json FILE             write the final report as JSON\n"
        << "  --plot FILE.svg         chart RTT, jitter, loss and bandwidth over time\n"
        << "  --pcap FILE             write every datagram the link delivers, in both\n"
           "                          directions, as a pcap file of IPv4/UDP on 127.0.0.1: what\n"
           "                          each endpoint is handed, after loss, duplication,\n"
           "                          reordering and corruption (tools/wireshark decodes it)\n"
        << "  --server-port N         the server's UDP port; 0 lets the kernel choose (default\n"
           "                          0, or "
        << kCaptureServerPort << " with --pcap; a simulated capture shows " << kCaptureServerPort
        << ")\n"
        << "  --client-port N         the client's UDP port; 0 lets the kernel choose (default\n"
           "                          0; a simulated capture shows "
        << kCaptureClientPort << ")\n"
        << "Two processes (the link settings below are off unless given; the load and\n"
           "library settings are the --connect side's, and the listener takes them):\n"
        << "  --listen [ADDR:]PORT    run the server alone; it serves the first peer that\n"
           "                          connects and takes datagrams from that peer's address\n"
           "                          only (IPv6 in brackets: [::]:40000; no address: any,\n"
           "                          IPv6 and IPv4)\n"
        << "  --connect HOST:PORT     run the client alone against a --listen process\n"
        << "  --peer-timeout S        silence after which the peer is lost (default "
        << d.peer_timeout_s << ")\n"
        << "  --listen-timeout S      how long --listen waits for its peer (default "
        << d.listen_timeout_s << ")\n"
        << "Many peers (the link settings below are off unless given):\n"
        << "  --clients N             one server socket against N clients, each on its own\n"
           "                          socket in a second process, all through the connection\n"
           "                          library, each connection carrying the traffic of\n"
           "                          --messages, every pair verified; reports the server's\n"
           "                          CPU per peer, what its socket dropped and what the\n"
           "                          connection library told\n"
        << "  --batch                 the server receives and sends with recvmmsg/sendmmsg,\n"
           "                          up to 64 datagrams a system call\n"
        << "Messages:\n"
        << "  --messages              carry the traffic over the message library instead:\n"
           "                          each tick one message per side on each of a\n"
           "                          reliable-ordered, an unreliable and a sequenced channel\n"
           "                          (16 to --small-size bytes), packed into one payload,\n"
           "                          every delivery and notification checked\n"
        << "  --send-rate B           the message library's send budget in bytes a second;\n"
           "                          0 for none (default the library's, "
        << library_send_rate() << ")\n"
        << "  --redundant-copies N    copies of each reliable message in the next ticks while\n"
           "                          unacknowledged, 0 to 16 (default 0; 3: low latency)\n"
        << "  --immediate-acks        acknowledge a reliable message as soon as it arrives\n"
        << "  --large-messages        every 100th reliable message is 2 to 256 KiB long, sent\n"
           "                          in slices\n"
        << "Link (each direction):\n"
        << "  --loss P                percent of datagrams dropped (default " << d.loss_percent
        << ")\n"
        << "  --burst-loss P          percent chance per datagram that a loss burst starts\n"
           "                          (default "
        << d.burst_percent << ")\n"
        << "  --burst-length N        mean datagrams lost per burst (default " << d.burst_length
        << ")\n"
        << "  --latency MS            one-way latency (default " << d.latency_ms << ")\n"
        << "  --jitter MS             latency varies uniformly by +-MS, drawn per datagram, so\n"
           "                          datagrams sent less than 2 x MS apart may arrive out of\n"
           "                          order (default "
        << d.jitter_ms << ")\n"
        << "  --jitter-in-order       the same jitter, but each datagram waits for the one\n"
           "                          sent before it: arrivals keep send order, as in a queue\n"
        << "  --duplicate P           percent of datagrams delivered twice (default "
        << d.duplicate_percent << ")\n"
        << "  --reorder P             percent of datagrams held back so later ones overtake\n"
           "                          them (default "
        << d.reorder_percent << ")\n"
        << "  --reorder-delay MS      most extra hold of a reordered datagram (default "
        << d.reorder_delay_ms << ")\n"
        << "  --corrupt P             percent of datagrams with one byte flipped; the\n"
           "                          verification must then fail (default "
        << d.corrupt_percent << ")\n"
        << "Load:\n"
        << "  --tick-rate HZ          ticks per second; one payload per side per tick (default "
        << d.tick_rate_hz << ")\n"
        << "  --fragment-ratio F      share of payloads above the fragment threshold, 0 to 1\n"
           "                          (default "
        << d.fragment_ratio << ")\n"
        << "  --small-size B          largest of the other payloads, at least " << kMinPayloadBytes
        << " (default " << d.small_size << ")\n"
        << "Library settings:\n"
        << "  --max-packet-size B     largest payload (default " << d.max_packet_size << ")\n"
        << "  --fragment-size B       payload bytes per fragment (default " << d.fragment_size
        << ")\n"
        << "  --fragment-threshold B  larger payloads are fragmented (default "
        << d.fragment_threshold << ")\n"
        << "  --sent-buffer N         sent-packets entries (default " << d.sent_buffer << ")\n"
        << "  --received-buffer N     received-packets entries (default " << d.received_buffer
        << ")\n"
        << "  --reassembly-buffer N   packets in reassembly at once (default "
        << d.reassembly_buffer << ")\n"
        << "  --ack-buffer N          acks array entries (default " << d.ack_buffer << ")\n"
        << "  --log-level N           library log level 0-3, to stderr (default " << d.log_level
        << ")\n"
        << "  --help                  this text\n";
    return out.str();
}

// Resolves the "not given" state to the library's own rate. 0 is passed through unchanged, because
// it means no budget and not a missing value.
int message_send_rate(const Options &options) {
    return options.send_rate >= 0 ? options.send_rate : library_send_rate();
}

}  // namespace soak
