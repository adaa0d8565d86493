// The rows of orrim-soak's options table (table.h), in the order of --help.

#include "options/table.h"

#include <string>

namespace soak::option_rows {

// In bytes, 1 << 20 is 1,048,576, the common ceiling of --small-size, --max-packet-size,
// --fragment-size and --fragment-threshold. It is a double because a row's low and high are
// doubles, which hold this value exactly, and it fits the int fields those rows set. A row bounds
// one value by itself: no range here can express that one of these sizes must not exceed another.
constexpr double kMaxPacket = 1 << 20;

// A row is filled by position: name, value, group, help, field, then low, high, json, roles and
// given. Whatever is left off the end keeps its default, so "simulate" stops at its field and is
// not echoed, while "messages" needs 0, 0 as placeholders to reach its JSON key. The pointer's
// type picks the Field alternative: &O::packets is an int64_t member, &O::loss_percent a double
// one, so changing a field's type in Options also changes the kind of its option. The rows point
// at members, not at an object, so one table serves every Options.
const std::vector<OptionRow> &option_table() {
    using O = Options;
    // The help quotes the port from kCaptureServerPort, so changing the constant changes the text
    // too. This string and min_payload are made anew on each call but used only on the first, when
    // the rows are built; each row keeps its own copy in help, a std::string. The names, value
    // labels and JSON keys are bare pointers and must therefore point at text that lives as long
    // as the table, as literals do.
    const std::string server_port = std::to_string(kCaptureServerPort);
    // This gives "16" for the help of --messages and --small-size. The same constant is the low
    // end of the range for --small-size, --max-packet-size and --fragment-threshold, so text and
    // limits move together. --fragment-size starts at 1 instead, as a fragment need not hold a
    // whole payload header.
    const std::string min_payload = std::to_string(kMinPayloadBytes);
    // Ranges keep the "not given" values out of reach: --packets and --clients start at 1, so
    // their 0 comes only from the default, and the ports start at 0, so -1 stays distinct from a
    // typed 0. The packet limit shifts an int64_t because 1 << 40 would overflow an int. --listen
    // and --connect share one address, so only the first carries its key. --burst-length,
    // --reorder-delay and --jitter-in-order lack kLink because they only shape an impairment that
    // another row turns on. --log-level lacks kPeer, so it is not the connecting side's choice.
    static const std::vector<OptionRow> table = {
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
    // The vector is const and static, so it is built once, even if several threads make the first
    // call together, and never grows. References and pointers to its rows stay valid until the
    // program's static objects are destroyed.
    return table;
}

}  // namespace soak::option_rows
