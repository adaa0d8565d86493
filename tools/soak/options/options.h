// Command-line settings of orrim-soak. Every option is one row of the table
// in options.cpp: its name, its value and help, the field it sets, the
// range it accepts, its key in the JSON report, and its role in a
// two-process run. Parsing, --help, the JSON echo and the settings that the
// --connect side hands the --listen side all read that table. The library's
// settings start at the library's own defaults.
#pragma once

#include <orrim.h>
#include <orrim_messages.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace soak {

// Which sides this process runs: both, over loopback or the virtual clock,
// or one of them against a peer process.
enum class Mode { pair, listen, connect };

// The exit statuses (docs/SOAK.md).
constexpr int kExitVerified = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitEnvironment = 3;
constexpr int kExitPeer = 4;

// The library's defaults, which the library settings start from.
inline orrim_config_t library_endpoint_defaults() {
    orrim_config_t config;
    orrim_default_config(&config);
    return config;
}
inline orrim_messages_config_t library_message_defaults() {
    orrim_messages_config_t config;
    orrim_messages_default_config(&config);
    return config;
}

struct Options {
    // run
    Mode mode = Mode::pair;
    std::string address;           // --listen [ADDRESS:]PORT or --connect HOST:PORT, as given
    double peer_timeout_s = 5;     // silence after which a peer process counts as lost
    double listen_timeout_s = 60;  // how long --listen waits for its first peer
    int clients = 0;               // --clients: a load run of that many clients, 0 none
    bool batch = false;            // --batch: the load run's server batches its socket calls
    bool messages = false;         // --messages: the traffic goes over the message library
    double duration_s = 10.0;
    bool duration_given = false;
    int64_t packets = 0;  // payloads per side; 0 means no limit
    uint64_t seed = 1;
    bool simulate = false;
    bool quiet = false;
    std::string json_path;
    std::string plot_path;
    std::string pcap_path;
    int server_port = -1;  // -1: not given
    int client_port = -1;

    // link, per direction
    double loss_percent = 5.0;
    double burst_percent = 0.0;  // chance per datagram that a loss burst starts
    double burst_length = 8.0;   // mean datagrams per burst
    double latency_ms = 30.0;
    double jitter_ms = 5.0;
    bool jitter_in_order = false;  // jitter that never reorders a direction's datagrams
    double duplicate_percent = 1.0;
    double reorder_percent = 0.0;
    double reorder_delay_ms = 40.0;  // most extra hold of a reordered datagram
    double corrupt_percent = 0.0;

    // load
    double tick_rate_hz = 60.0;
    double fragment_ratio = 0.1;  // share of payloads above fragment_threshold
    int small_size = 200;         // largest of the small payloads

    // library settings, from the library's defaults
    int max_packet_size = library_endpoint_defaults().max_packet_size;
    int fragment_size = library_endpoint_defaults().fragment_size;
    int fragment_threshold = library_endpoint_defaults().fragment_threshold;
    int sent_buffer = library_endpoint_defaults().sent_packets_buffer_size;
    int received_buffer = library_endpoint_defaults().received_packets_buffer_size;
    int reassembly_buffer = library_endpoint_defaults().fragment_reassembly_buffer_size;
    int ack_buffer = library_endpoint_defaults().ack_buffer_size;
    int send_rate = library_message_defaults().send_rate_bytes_per_second;  // bytes/s; 0: none
    int redundant_copies = library_message_defaults().redundant_copies;
    bool immediate_acks = library_message_defaults().immediate_acks != 0;
    bool large_messages = false;  // --large-messages: some reliable ones of 2 to 256 KiB
    int log_level = ORRIM_LOG_LEVEL_NONE;
};

// The ports a capture shows when none is given: the server's is the port on
// which the Wireshark dissector in tools/wireshark listens by default.
constexpr int kCaptureServerPort = 40000;
constexpr int kCaptureClientPort = 40001;

// Smallest payload the tool sends: it must hold the send index, the length
// and the tag that the receiver checks.
constexpr int kMinPayloadBytes = 16;

enum class ParseStatus { run, help, error };

struct ParseResult {
    ParseStatus status = ParseStatus::run;
    std::string message;  // for error: one line, without the program name
};

ParseResult parse_options(int argc, char **argv, Options &options);
std::string help_text(const char *program);

// The settings as the JSON report echoes them (docs/SOAK.md), in the
// table's order: each key with its value, a number, a whole number, a
// truth, a text, or null (a port the kernel chose).
using SettingValue = std::variant<std::monostate, double, int64_t, bool, std::string>;
void for_each_setting(const Options &options,
                      const std::function<void(const char *key, const SettingValue &)> &echo);

// The settings that the --connect side chooses for both processes (how
// long, how fast and what both send, and how both endpoints are set up), as
// option text, and their adoption by the --listen side through the same
// checks as the command line's. adopt_peer_settings refuses any other
// option and returns false with `error` set.
std::vector<std::string> peer_settings(const Options &options);
bool adopt_peer_settings(const std::vector<std::string> &settings, Options &options,
                         std::string &error);

// The address of --listen or --connect in its parts: "HOST:PORT",
// "[IPV6]:PORT", and for a listener "PORT" alone. False, with `error` set,
// when the text is none of these forms.
bool split_host_port(const std::string &text, bool listening, std::string &host, std::string &port,
                     std::string &error);

// The run's mode in the JSON report: "simulate", "udp" (one process on
// loopback), "listen" or "connect".
const char *mode_name(const Options &options);

// The number of fragments the largest payload needs, so that the receiving
// endpoint's max_fragments can be set to accept it.
int fragments_for(int payload_bytes, int fragment_size);

// The side this process runs in a two-process mode: 0 client, 1 server.
inline int local_side(const Options &options) { return options.mode == Mode::listen ? 1 : 0; }

// The UDP port of a side (0 client, 1 server): in a real run the port to
// bind, 0 letting the kernel choose; in a simulated run the port that the
// capture shows.
int port_for(const Options &options, int side);

}  // namespace soak
