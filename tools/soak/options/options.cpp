#include "options/options.h"

#include "options/checks.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <type_traits>

namespace soak {
namespace {

// The sections of --help, in its order, and their titles.
enum class Group { run, two_process, clients, messages, link, load, library };
constexpr const char *kGroupTitles[] = {
    "Run:",
    "Two processes (the link settings below are off unless given; the load and\n"
    "library settings are the --connect side's, and the listener takes them):",
    "Many peers (the link settings below are off unless given):",
    "Messages:",
    "Link (each direction):",
    "Load:",
    "Library settings:",
};

// What an option's value sets: a flag, a number, a whole number, the seed,
// a file name, or a two-process mode with its address; --help sets nothing.
struct Help {};
using Field = std::variant<bool Options::*, double Options::*, int Options::*, int64_t Options::*,
                           uint64_t Options::*, std::string Options::*, Mode, Help>;

// Roles in a run with another process (bits).
constexpr unsigned kLink = 1;  // a link impairment: off in a two-process or load run unless given
constexpr unsigned kPeer = 2;  // the --connect side's choice, which the listener takes

struct OptionSpec {
    const char *name;
    const char *value;  // in the help; null for an option that takes none
    Group group;
    std::string help;  // its lines; '%' stands for the default
    Field field;
    double low = 0;  // the range of a number or a whole number
    double high = 0;
    const char *json = nullptr;  // the key of the JSON echo; null: not echoed
    unsigned roles = 0;
    bool Options::*given = nullptr;  // set once the option is given
};

constexpr double kMaxPacket = 1 << 20;

const std::vector<OptionSpec> &option_table() {
    using O = Options;
    const std::string server_port = std::to_string(kCaptureServerPort);
    const std::string min_payload = std::to_string(kMinPayloadBytes);
    static const std::vector<OptionSpec> table = {
        // Run
        {"duration", "S", Group::run,
         "seconds of traffic (default %; unlimited when only --packets is given)", &O::duration_s,
         0.001, 1e6, "duration_s", kPeer, &O::duration_given},
        {"packets", "N", Group::run, "stop after N payloads per side (default: no limit)",
         &O::packets, 1, static_cast<double>(int64_t{1} << 40), "packets", kPeer},
        {"seed", "N", Group::run, "seed of every random choice (default %)", &O::seed, 0, 0, "seed",
         kPeer},
        {"simulate", nullptr, Group::run, "virtual clock, no sockets: fast and reproducible",
         &O::simulate},
        {"quiet", nullptr, Group::run, "no live status lines", &O::quiet},
        {"json", "FILE", Group::run, "write the final report as JSON", &O::json_path},
        {"plot", "FILE.svg", Group::run, "chart RTT, jitter, loss and bandwidth over time",
         &O::plot_path},
        // The output paths are left out of the echo: two runs of one seed
        // must write the same JSON wherever they write it.
        {"pcap", "FILE", Group::run,
         "write every datagram the link delivers, in both\n"
         "directions, as a pcap file of IPv4/UDP on 127.0.0.1: what\n"
         "each endpoint is handed, after loss, duplication,\n"
         "reordering and corruption (tools/wireshark decodes it)",
         &O::pcap_path, 0, 0, "pcap"},
        {"server-port", "N", Group::run,
         "the server's UDP port; 0 lets the kernel choose (default\n0, or " + server_port +
             " with --pcap; a simulated capture shows " + server_port + ")",
         &O::server_port, 0, 65535, "server_port"},
        {"client-port", "N", Group::run,
         "the client's UDP port; 0 lets the kernel choose (default\n0; a simulated capture "
         "shows " +
             std::to_string(kCaptureClientPort) + ")",
         &O::client_port, 0, 65535, "client_port"},
        // Two processes
        {"listen", "[ADDR:]PORT", Group::two_process,
         "run the server alone; it serves the first peer that\n"
         "connects and takes datagrams from that peer's address\n"
         "only (IPv6 in brackets: [::]:40000; no address: any,\n"
         "IPv6 and IPv4)",
         Mode::listen, 0, 0, "address"},
        {"connect", "HOST:PORT", Group::two_process,
         "run the client alone against a --listen process", Mode::connect},
        {"peer-timeout", "S", Group::two_process,
         "silence after which the peer is lost (default %)", &O::peer_timeout_s, 0.1, 3600,
         "peer_timeout_s"},
        {"listen-timeout", "S", Group::two_process,
         "how long --listen waits for its peer (default %)", &O::listen_timeout_s, 0.1, 1e6,
         "listen_timeout_s"},
        // Many peers
        {"clients", "N", Group::clients,
         "one server socket against N clients, each on its own\n"
         "socket in a second process, all through the connection\n"
         "library, each connection carrying the traffic of\n"
         "--messages, every pair verified; reports the server's\n"
         "CPU per peer, what its socket dropped and what the\n"
         "connection library told",
         &O::clients, 1, 100000},
        {"batch", nullptr, Group::clients,
         "the server receives and sends with recvmmsg/sendmmsg,\n"
         "up to 64 datagrams a system call",
         &O::batch},
        // Messages
        {"messages", nullptr, Group::messages,
         "carry the traffic over the message library instead:\n"
         "each tick one message per side on each of a\n"
         "reliable-ordered, an unreliable and a sequenced channel\n"
         "(" +
             min_payload +
             " to --small-size bytes), packed into one payload,\n"
             "every delivery and notification checked",
         &O::messages, 0, 0, "messages"},
        {"send-rate", "B", Group::messages,
         "the message library's send budget in bytes a second;\n"
         "0 for none (default the library's, %)",
         &O::send_rate, 0, INT32_MAX, "send_rate"},
        {"redundant-copies", "N", Group::messages,
         "copies of each reliable message in the next ticks while\n"
         "unacknowledged, 0 to 16 (default %; 3: low latency)",
         &O::redundant_copies, 0, 16, "redundant_copies"},
        {"immediate-acks", nullptr, Group::messages,
         "acknowledge a reliable message as soon as it arrives", &O::immediate_acks, 0, 0,
         "immediate_acks"},
        {"large-messages", nullptr, Group::messages,
         "every 100th reliable message is 2 to 256 KiB long, sent\nin slices", &O::large_messages,
         0, 0, "large_messages"},
        // Link
        {"loss", "P", Group::link, "percent of datagrams dropped (default %)", &O::loss_percent, 0,
         100, "loss_percent", kLink},
        {"burst-loss", "P", Group::link,
         "percent chance per datagram that a loss burst starts\n(default %)", &O::burst_percent, 0,
         100, "burst_loss_percent", kLink},
        {"burst-length", "N", Group::link, "mean datagrams lost per burst (default %)",
         &O::burst_length, 1, 1e6, "burst_length"},
        {"latency", "MS", Group::link, "one-way latency (default %)", &O::latency_ms, 0, 10000,
         "latency_ms", kLink},
        {"jitter", "MS", Group::link,
         "latency varies uniformly by +-MS, drawn per datagram, so\n"
         "datagrams sent less than 2 x MS apart may arrive out of\n"
         "order (default %)",
         &O::jitter_ms, 0, 10000, "jitter_ms", kLink},
        {"jitter-in-order", nullptr, Group::link,
         "the same jitter, but each datagram waits for the one\n"
         "sent before it: arrivals keep send order, as in a queue",
         &O::jitter_in_order, 0, 0, "jitter_in_order"},
        {"duplicate", "P", Group::link, "percent of datagrams delivered twice (default %)",
         &O::duplicate_percent, 0, 100, "duplicate_percent", kLink},
        {"reorder", "P", Group::link,
         "percent of datagrams held back so later ones overtake\nthem (default %)",
         &O::reorder_percent, 0, 100, "reorder_percent", kLink},
        {"reorder-delay", "MS", Group::link, "most extra hold of a reordered datagram (default %)",
         &O::reorder_delay_ms, 0, 10000, "reorder_delay_ms"},
        {"corrupt", "P", Group::link,
         "percent of datagrams with one byte flipped; the\n"
         "verification must then fail (default %)",
         &O::corrupt_percent, 0, 100, "corrupt_percent", kLink},
        // Load
        {"tick-rate", "HZ", Group::load,
         "ticks per second; one payload per side per tick (default %)", &O::tick_rate_hz, 1, 100000,
         "tick_rate_hz", kPeer},
        {"fragment-ratio", "F", Group::load,
         "share of payloads above the fragment threshold, 0 to 1\n(default %)", &O::fragment_ratio,
         0, 1, "fragment_ratio", kPeer},
        {"small-size", "B", Group::load,
         "largest of the other payloads, at least " + min_payload + " (default %)", &O::small_size,
         kMinPayloadBytes, kMaxPacket, "small_size", kPeer},
        // Library settings
        {"max-packet-size", "B", Group::library, "largest payload (default %)", &O::max_packet_size,
         kMinPayloadBytes, kMaxPacket, "max_packet_size", kPeer},
        {"fragment-size", "B", Group::library, "payload bytes per fragment (default %)",
         &O::fragment_size, 1, kMaxPacket, "fragment_size", kPeer},
        {"fragment-threshold", "B", Group::library, "larger payloads are fragmented (default %)",
         &O::fragment_threshold, kMinPayloadBytes, kMaxPacket, "fragment_threshold", kPeer},
        {"sent-buffer", "N", Group::library, "sent-packets entries (default %)", &O::sent_buffer, 1,
         32767, "sent_buffer", kPeer},
        {"received-buffer", "N", Group::library, "received-packets entries (default %)",
         &O::received_buffer, 1, 32767, "received_buffer", kPeer},
        {"reassembly-buffer", "N", Group::library, "packets in reassembly at once (default %)",
         &O::reassembly_buffer, 1, 32767, "reassembly_buffer", kPeer},
        {"ack-buffer", "N", Group::library, "acks array entries (default %)", &O::ack_buffer, 1,
         65536, "ack_buffer", kPeer},
        {"log-level", "N", Group::library, "library log level 0-3, to stderr (default %)",
         &O::log_level, 0, 3, "log_level"},
        {"help", nullptr, Group::library, "this text", Help{}},
    };
    return table;
}

// getopt's ids of the table's rows: kFirstId + the row.
constexpr int kFirstId = 1000;

const std::vector<option> &getopt_options() {
    static const std::vector<option> options = [] {
        std::vector<option> all;
        const auto &table = option_table();
        for (size_t row = 0; row < table.size(); ++row) {
            const int id = kFirstId + static_cast<int>(row);
            all.push_back({table[row].name,
                           table[row].value != nullptr ? required_argument : no_argument, nullptr,
                           id});
        }
        all.push_back({nullptr, 0, nullptr, 0});
        return all;
    }();
    return options;
}

// Plain decimal text only: strtod would also read "0x10", "inf" and "nan".
bool is_decimal_text(const char *text) {
    return text != nullptr && *text != '\0' &&
           std::strspn(text, "0123456789+-.eE") == std::strlen(text);
}

// Strict number parsing: the whole text must be the number, so that "5x" or
// "" is refused instead of read as 5 or 0.
bool parse_double(const char *text, double &out) {
    if (!is_decimal_text(text)) {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    out = std::strtod(text, &end);
    return errno == 0 && *end == '\0' && std::isfinite(out);
}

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

bool parse_seed(const char *text, uint64_t &out) {
    if (text == nullptr || *text == '\0' || *text == '-') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    out = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0';
}

std::string range_error(const OptionSpec &spec, const char *text, const char *what) {
    std::ostringstream out;
    out << "--" << spec.name << ": '" << (text ? text : "") << "' is not a " << what << " from ";
    if (std::holds_alternative<double Options::*>(spec.field)) {
        out << spec.low << " to " << spec.high;
    } else {
        out << static_cast<int64_t>(spec.low) << " to " << static_cast<int64_t>(spec.high);
    }
    return out.str();
}

bool is_port(const std::string &text) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos) {
        return false;
    }
    const int value = std::stoi(text);
    return value >= 1 && value <= 65535;
}

bool take_mode(const OptionSpec &spec, Mode mode, const char *text, Options &o,
               std::string &error) {
    const std::string name = std::string("--") + spec.name;
    if (o.mode != Mode::pair) {
        error = name + ": one process runs one of --listen and --connect, once";
        return false;
    }
    if (text == nullptr || *text == '\0') {
        error = name + ": needs " + (mode == Mode::listen ? "[ADDRESS:]PORT" : "HOST:PORT");
        return false;
    }
    std::string host;
    std::string port;
    if (!split_host_port(text, mode == Mode::listen, host, port, error)) {
        return false;
    }
    o.mode = mode;
    o.address = text;
    return true;
}

// The visitor of apply_option, by the kind of field.
struct ApplyValue {
    const OptionSpec &spec;
    const char *text;
    Options &o;
    std::string &error;

    bool operator()(bool Options::*field) const {
        o.*field = true;
        return true;
    }
    bool operator()(double Options::*field) const {
        double value = 0;
        if (!parse_double(text, value) || value < spec.low || value > spec.high) {
            error = range_error(spec, text, "number");
            return false;
        }
        o.*field = value;
        return true;
    }
    template <typename Whole>
    bool whole(Whole Options::*field) const {
        int64_t value = 0;
        if (!parse_int64(text, value) || value < static_cast<int64_t>(spec.low) ||
            value > static_cast<int64_t>(spec.high)) {
            error = range_error(spec, text, "whole number");
            return false;
        }
        o.*field = static_cast<Whole>(value);
        return true;
    }
    bool operator()(int Options::*field) const { return whole(field); }
    bool operator()(int64_t Options::*field) const { return whole(field); }
    bool operator()(uint64_t Options::*field) const {
        if (!parse_seed(text, o.*field)) {
            error = std::string("--") + spec.name + ": expects a whole number from 0 to 2^64-1";
            return false;
        }
        return true;
    }
    bool operator()(std::string Options::*field) const {
        if (text == nullptr || *text == '\0') {
            error = std::string("--") + spec.name + ": needs a file name";
            return false;
        }
        o.*field = text;
        return true;
    }
    bool operator()(Mode mode) const { return take_mode(spec, mode, text, o, error); }
    bool operator()(Help) const { return true; }
};

// Sets the option's field from its value text; false, with `error`, when
// the text is not a value it accepts.
bool apply_option(const OptionSpec &spec, const char *text, Options &o, std::string &error) {
    if (spec.given != nullptr) {
        o.*spec.given = true;
    }
    return std::visit(ApplyValue{spec, text, o, error}, spec.field);
}

// getopt names the failing option by its id in optopt: a known id means the
// option's value was missing, or given to an option that takes none.
std::string getopt_complaint(const char *text) {
    if (optopt < kFirstId) {
        return std::string("unknown option '") + text + "' (see --help)";
    }
    const char *equals = std::strchr(text, '=');
    if (equals != nullptr) {
        return "option '" + std::string(text, equals) + "' takes no value";
    }
    return std::string("option '") + text + "' needs a value";
}

// A run with another process measures the path between the processes: the
// tool adds only the impairments that were asked for.
void switch_link_off(Options &o, const std::vector<bool> &given) {
    const auto &table = option_table();
    for (size_t row = 0; row < table.size(); ++row) {
        if ((table[row].roles & kLink) != 0 && !given[row]) {
            o.*std::get<double Options::*>(table[row].field) = 0;
        }
    }
}

// The default of an option's field, as --help shows it.
std::string default_text(const Field &field) {
    static const Options defaults;
    std::ostringstream out;
    std::visit(
        [&](const auto &member) {
            using Member = std::decay_t<decltype(member)>;
            if constexpr (std::is_member_object_pointer_v<Member>) {
                out << defaults.*member;
            }
        },
        field);
    return out.str();
}

}  // namespace

bool split_host_port(const std::string &text, bool listening, std::string &host, std::string &port,
                     std::string &error) {
    const std::string bad = std::string(listening ? "--listen" : "--connect") + ": '" + text + "' ";
    size_t port_at = 0;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == text.npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = bad + "is not [IPV6]:PORT";
            return false;
        }
        host = text.substr(1, close - 1);
        port_at = close + 2;
    } else {
        const size_t colon = text.find(':');
        if (colon == text.npos) {
            if (!listening) {
                error = bad + "is not HOST:PORT";
                return false;
            }
            host.clear();
        } else if (text.find(':', colon + 1) != text.npos) {
            error = bad +
                    "has more than one ':'; an IPv6 address goes in brackets, as in "
                    "[::1]:40000";
            return false;
        } else {
            host = text.substr(0, colon);
            port_at = colon + 1;
        }
    }
    port = text.substr(port_at);
    if (!is_port(port)) {
        error = bad + "names no port from 1 to 65535";
        return false;
    }
    if (!listening && host.empty()) {
        error = bad + "names no host";
        return false;
    }
    return true;
}

const char *mode_name(const Options &options) {
    switch (options.mode) {
        case Mode::listen:
            return "listen";
        case Mode::connect:
            return "connect";
        case Mode::pair:
            break;
    }
    return options.simulate ? "simulate" : "udp";
}

int fragments_for(int payload_bytes, int fragment_size) {
    return (payload_bytes + fragment_size - 1) / fragment_size;
}

int port_for(const Options &options, int side) {
    const int given = side == 0 ? options.client_port : options.server_port;
    const int capture_default = side == 0 ? kCaptureClientPort : kCaptureServerPort;
    if (options.simulate) {
        return given > 0 ? given : capture_default;
    }
    if (given >= 0) {
        return given;
    }
    // A capture is decoded on the server's port without any setting.
    return side == 1 && !options.pcap_path.empty() ? kCaptureServerPort : 0;
}

ParseResult parse_options(int argc, char **argv, Options &options) {
    opterr = 0;  // our own messages, on one line, with the offending text
    optind = 1;
    const auto &table = option_table();
    std::vector<bool> given(table.size(), false);
    int id = 0;
    while ((id = getopt_long(argc, argv, "h", getopt_options().data(), nullptr)) != -1) {
        if (id == '?' || id == ':') {
            return {ParseStatus::error, getopt_complaint(argv[optind - 1])};
        }
        const OptionSpec *spec =
            id >= kFirstId ? &table[static_cast<size_t>(id - kFirstId)] : nullptr;
        if (spec == nullptr || std::holds_alternative<Help>(spec->field)) {
            return {ParseStatus::help, {}};
        }
        std::string error;
        if (!apply_option(*spec, optarg, options, error)) {
            return {ParseStatus::error, error};
        }
        given[static_cast<size_t>(id - kFirstId)] = true;
    }
    if (options.mode != Mode::pair || options.clients > 0) {
        switch_link_off(options, given);
    }
    if (optind < argc) {
        return {ParseStatus::error, std::string("unexpected argument '") + argv[optind] + "'"};
    }
    const std::string combination = check_combination(options);
    if (!combination.empty()) {
        return {ParseStatus::error, combination};
    }
    return {};
}

std::string help_text(const char *program) {
    std::ostringstream out;
    out << "Usage: " << program << " [options]\n"
        << "Runs two orrim endpoints, a client and a server, against each other through an\n"
           "impaired link and verifies every payload and acknowledgement. Exit status: 0\n"
           "verified, 1 verification failed, 2 bad options or unwritable output files,\n"
           "3 sockets unavailable, 4 peer lost or the closing exchange incomplete.\n\n";
    constexpr int kNameColumns = 22;
    const std::string indent(2 + kNameColumns + 2, ' ');
    const Group *group = nullptr;
    for (const OptionSpec &spec : option_table()) {
        if (group == nullptr || *group != spec.group) {
            out << kGroupTitles[static_cast<int>(spec.group)] << '\n';
            group = &spec.group;
        }
        std::string name = std::string("--") + spec.name;
        if (spec.value != nullptr) {
            name += std::string(" ") + spec.value;
        }
        name.resize(std::max(name.size(), static_cast<size_t>(kNameColumns)), ' ');
        std::string help = spec.help;
        const size_t mark = help.find('%');
        if (mark != std::string::npos) {
            help.replace(mark, 1, default_text(spec.field));
        }
        for (size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += indent.size()) {
            help.insert(at + 1, indent);
        }
        out << "  " << name << "  " << help << '\n';
    }
    return out.str();
}

void for_each_setting(const Options &o,
                      const std::function<void(const char *key, const SettingValue &)> &echo) {
    echo("mode", std::string(mode_name(o)));
    for (const OptionSpec &spec : option_table()) {
        if (spec.json == nullptr) {
            continue;
        }
        struct Echo {
            const Options &o;
            SettingValue operator()(bool Options::*field) const { return o.*field; }
            SettingValue operator()(double Options::*field) const { return o.*field; }
            // A port that was not given is null: the kernel chose it, and
            // the transport names the one it chose.
            SettingValue operator()(int Options::*field) const {
                return o.*field < 0 ? SettingValue() : SettingValue(int64_t{o.*field});
            }
            SettingValue operator()(int64_t Options::*field) const { return o.*field; }
            // 64-bit seeds do not survive a double, which is all that many
            // JSON readers have for numbers.
            SettingValue operator()(uint64_t Options::*field) const {
                return std::to_string(o.*field);
            }
            // A file is echoed as whether it is written.
            SettingValue operator()(std::string Options::*field) const {
                return !(o.*field).empty();
            }
            SettingValue operator()(Mode) const { return o.address; }
            SettingValue operator()(Help) const { return {}; }
        };
        echo(spec.json, std::visit(Echo{o}, spec.field));
        if (spec.given != nullptr) {
            echo((std::string(spec.name) + "_given").c_str(), o.*spec.given);
        }
    }
}

std::vector<std::string> peer_settings(const Options &options) {
    std::vector<std::string> settings;
    for (const OptionSpec &spec : option_table()) {
        if ((spec.roles & kPeer) == 0 || (spec.given != nullptr && !(options.*spec.given))) {
            continue;
        }
        // The value as text that reads back to the same value (17 digits
        // for a double); none for --packets 0, no limit, which is no value
        // the option takes.
        std::string value;
        if (const auto *real = std::get_if<double Options::*>(&spec.field)) {
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", options.**real);
            value = text;
        } else if (const auto *whole = std::get_if<int Options::*>(&spec.field)) {
            value = std::to_string(options.**whole);
        } else if (const auto *wide = std::get_if<int64_t Options::*>(&spec.field)) {
            value = options.**wide != 0 ? std::to_string(options.**wide) : std::string();
        } else if (const auto *seed = std::get_if<uint64_t Options::*>(&spec.field)) {
            value = std::to_string(options.**seed);
        }
        if (!value.empty()) {
            settings.push_back(std::string("--") + spec.name + "=" + value);
        }
    }
    return settings;
}

bool adopt_peer_settings(const std::vector<std::string> &settings, Options &options,
                         std::string &error) {
    Options adopted = options;
    adopted.duration_given = false;
    adopted.packets = 0;
    for (const std::string &setting : settings) {
        const size_t equals = setting.find('=');
        const OptionSpec *spec = nullptr;
        if (setting.rfind("--", 0) == 0 && equals != setting.npos) {
            const std::string name = setting.substr(2, equals - 2);
            for (const OptionSpec &candidate : option_table()) {
                if ((candidate.roles & kPeer) != 0 && name == candidate.name) {
                    spec = &candidate;
                }
            }
        }
        if (spec == nullptr) {
            error = "unexpected setting '" + setting + "'";
            return false;
        }
        if (!apply_option(*spec, setting.c_str() + equals + 1, adopted, error)) {
            return false;
        }
    }
    if (!adopted.duration_given && adopted.packets == 0) {
        adopted.duration_s = Options().duration_s;
    }
    error = check_combination(adopted);
    if (!error.empty()) {
        return false;
    }
    options = adopted;
    return true;
}

}  // namespace soak
