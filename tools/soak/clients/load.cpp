/*
 * Runs the server and its clients as two processes on one machine and turns the outcome into an
 * exit status. run_load raises the open-files limit, binds the server's socket and forks; the
 * child drives the clients, the parent the server, and a socket pair joins them. Over that channel
 * they first agree on a start time, then tick independently on the same monotonic clock until both
 * are done. The clients then send two records each, which the server matches by port with its own
 * connections. An empty record from the server lets the child exit, and the parent prints the
 * report and waits for it.
 */
#include "clients/load.h"

#include "clients/connections_load.h"
#include "clients/load_report.h"
#include "clients/server_socket.h"
#include "link/clock.h"
#include "options/options.h"
#include "record/exchange.h"
#include "traffic/library_time.h"
#include "two_process/peer.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <orrim_connections.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace soak {
namespace {

// Descriptors beyond the clients' sockets: stdio, the socket pair, the
// server's socket, with room to spare.
constexpr rlim_t kSpareFiles = 64;

// How far ahead of its word the server sets the first tick, so that the
// clients have it in time.
constexpr int64_t kStartMarginNs = 50'000'000;

// Raises only the soft limit, and only when it is too low. With 1000 clients 1064 files are
// needed: a soft limit of 1024 under a hard limit of 4096 becomes 1064. run_load calls this before
// the fork, so the child, which opens the clients' sockets, inherits the new limit.
bool raise_open_files(rlim_t needed, std::string &error) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= needed) {
        return true;
    }
    if (limit.rlim_max < needed) {
        error = "--clients needs " + std::to_string(needed) + " open files; the hard limit is " +
                std::to_string(limit.rlim_max);
        return false;
    }
    limit.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        error =
            std::string("--clients: cannot raise the open-files limit: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// The first tick, on the monotonic clock, as the server tells the clients.
std::vector<uint8_t> start_record(int64_t steady_ns) {
    std::vector<uint8_t> bytes;
    // Lowest byte first: 50000000, which is 0x02FAF080, becomes 80 F0 FA 02 followed by four zero
    // bytes. read_start_record has to use the same order.
    for (int i = 0; i < 8; ++i) {
        bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(steady_ns) >> (8 * i)));
    }
    return bytes;
}

bool read_start_record(const std::vector<uint8_t> &bytes, int64_t &steady_ns) {
    // Any other length is refused and steady_ns is left as it was.
    if (bytes.size() != 8) {
        return false;
    }
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value |= static_cast<uint64_t>(bytes[static_cast<size_t>(i)]) << (8 * i);
    }
    steady_ns = static_cast<int64_t>(value);
    return true;
}

// --- The clients' process --------------------------------------------------

int run_clients(const Options &options, const sockaddr_in &server, int channel_fd) {
    PeerChannel channel;
    channel.adopt(channel_fd);
    std::string error;
    ClientsLoad clients(options, server);
    // Done before the exchange, so that every socket and object exists by the time the server
    // learns that the clients are ready.
    if (!clients.create(error)) {
        std::fprintf(stderr, "orrim-soak: clients: %s\n", error.c_str());
        return kExitEnvironment;
    }
    std::vector<uint8_t> start;
    int64_t start_ns = 0;
    // The empty record sent here is the clients' word that they are ready; the record that comes
    // back holds the first tick.
    if (!channel.exchange({}, start, options.peer_timeout_s, error) ||
        !read_start_record(start, start_ns)) {
        // An empty error means the exchange itself worked and the start record had the wrong
        // length.
        std::fprintf(stderr, "orrim-soak: clients: %s\n",
                     error.empty() ? "the server's start is damaged" : error.c_str());
        return kExitPeer;
    }
    RealClock clock(start_ns);
    if (!clients.run(channel, clock, error)) {
        std::fprintf(stderr, "orrim-soak: clients: %s\n", error.c_str());
        return kExitPeer;
    }
    // Has to precede the records: it closes connections still open and copies the counters that
    // connection_end returns.
    clients.finish();
    for (int client = 0; client < clients.count(); ++client) {
        // verify_pairs reads the records in this same order, the side and then the connection end
        // for each client. The traffic log and the samples are sent empty.
        channel.send_record(encode_side(clients.side_record(client), {}, {}));
        channel.send_record(encode_connection_end(clients.connection_end(client)));
    }
    // Waiting here keeps this process and its end of the channel alive until the server has taken
    // all the records.
    std::vector<uint8_t> goodbye;
    if (!channel.receive_record(goodbye, options.peer_timeout_s, error)) {
        std::fprintf(stderr, "orrim-soak: clients: %s\n", error.c_str());
        return kExitPeer;
    }
    return kExitVerified;
}

// --- The server's process --------------------------------------------------

// The longest datagram any connection sends: a whole payload up to the
// threshold, or a fragment, with the headers.
size_t largest_datagram(const Options &o) {
    // With a threshold of 1000, a maximum packet of 4000 and fragments of 1100 bytes, a whole
    // payload is at most 1000, so the fragment with its header decides. The packet and session
    // headers are added in either case.
    return static_cast<size_t>(std::max(std::min(o.fragment_threshold, o.max_packet_size),
                                        o.fragment_size + ORRIM_FRAGMENT_HEADER_BYTES) +
                               ORRIM_MAX_PACKET_HEADER_BYTES +
                               ORRIM_CONNECTIONS_SESSION_HEADER_BYTES);
}

struct CpuTimes {
    double user_s = 0;
    double system_s = 0;
};

// Totals since the process began, which is why run_server subtracts two readings. RUSAGE_SELF
// leaves out the clients' process.
CpuTimes process_cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec * 1e-6,
            static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec * 1e-6};
}

// Each client's two records, taken one pair at a time and verified against
// the server's end of its connection (found by the client's port).
bool verify_pairs(const Options &options, PeerChannel &channel, const ServerLoad &server,
                  LoadReport &report, std::string &error) {
    // A port maps to a list because the server may have made more than one connection for the same
    // client, which is reported below.
    std::unordered_map<uint16_t, std::vector<const PairEnd *>> by_port;
    for (const auto &end : server.ends()) {
        by_port[end->end.port].push_back(end.get());
    }
    for (int client = 0; client < options.clients; ++client) {
        std::vector<uint8_t> side_bytes;
        std::vector<uint8_t> end_bytes;
        SideRecord record;
        TrafficLog no_log;
        std::vector<Stats> no_samples;
        ConnectionEnd end;
        if (!channel.receive_record(side_bytes, options.peer_timeout_s, error) ||
            !channel.receive_record(end_bytes, options.peer_timeout_s, error)) {
            return false;
        }
        if (!decode_side(side_bytes, record, no_log, no_samples) ||
            !decode_connection_end(end_bytes, end)) {
            error = "a client's record is damaged";
            return false;
        }
        const std::string who = "client at port " + std::to_string(end.port);
        const auto found = by_port.find(end.port);
        if (found == by_port.end()) {
            // The client's record still enters the report, with null in place of the server's
            // half.
            report.add_pair(std::move(record), end, nullptr, nullptr);
            continue;
        }
        // With several connections from one port, the earliest is the one compared, since ends()
        // keeps the order in which they were made.
        const PairEnd &first = *found->second.front();
        if (found->second.size() > 1) {
            report.fail(who + ": the server connected it " + std::to_string(found->second.size()) +
                        " times");
        }
        SideRecord server_record = first.record();
        report.add_pair(std::move(record), end, &server_record, &first.end);
        // Removing each matched port leaves in the map only connections that belong to no client,
        // which the last loop reports.
        by_port.erase(found);
    }
    for (const auto &[port, ends] : by_port) {
        report.fail("the server had a connection from port " + std::to_string(port) +
                    ", which is no client's");
    }
    return true;
}

int run_server(const Options &options, int fd, const sockaddr_in &bound, int channel_fd) {
    PeerChannel channel;
    channel.adopt(channel_fd);
    ServerSocket socket(fd, options.batch, largest_datagram(options));
    LibraryTime library_time;
    ServerLoad server(options, socket, &library_time);
    std::string error;
    if (!server.create(error)) {
        std::fprintf(stderr, "orrim-soak: %s\n", error.c_str());
        return kExitEnvironment;
    }
    // Measured ahead of the start time and of the first CPU reading, so its own cost falls in
    // neither.
    const double clock_read_ns = clock_read_cost_ns();
    // Both processes tick on this clock, so that a message's latency is
    // read on one clock.
    const int64_t start_ns = RealClock().steady_start_ns() + kStartMarginNs;
    // Receives the clients' empty record; only its arrival matters.
    std::vector<uint8_t> ready;
    if (!channel.exchange(start_record(start_ns), ready, options.peer_timeout_s, error)) {
        std::fprintf(stderr, "orrim-soak: the clients did not start: %s\n", error.c_str());
        return kExitPeer;
    }
    RealClock clock(start_ns);
    // The two readings enclose the tick loop alone, so setup, closing and verification do not
    // count as the server's CPU time.
    const CpuTimes before = process_cpu();
    if (!server.run(channel, clock, error)) {
        std::fprintf(stderr, "orrim-soak: %s\n", error.c_str());
        return kExitPeer;
    }
    const CpuTimes after = process_cpu();
    // Has to come before the counters, the failures and the ends are read: it closes the remaining
    // connections, which completes their figures, and checks the allocator.
    server.finish();

    LoadFigures figures;
    figures.user_s = after.user_s - before.user_s;
    figures.system_s = after.system_s - before.system_s;
    figures.library_s = server.library_s(clock_read_ns);
    figures.traffic_s = server.traffic_s();
    // At least 1 ms, so the figure is never zero.
    figures.run_s = std::max(server.run_s(), 1e-3);
    figures.socket_drops = socket.dropped();
    figures.refused = server.refused();
    figures.send_errors = socket.send_errors();
    figures.counters = server.counters();

    LoadReport report(options);
    report.add_failures(server.failures(), "the server's connections object");
    if (!verify_pairs(options, channel, server, report, error)) {
        std::fprintf(stderr, "orrim-soak: closing exchange incomplete: %s\n", error.c_str());
        return kExitPeer;
    }
    // The record the clients' process waits for before it exits. It is sent only after
    // verify_pairs has read everything.
    channel.send_record({});
    channel.flush(options.peer_timeout_s, error);
    report.print(bound, figures);
    return report.verdict().count == 0 ? kExitVerified : kExitFailed;
}

}  // namespace

int run_load(const Options &options) {
    std::string error;
    if (!raise_open_files(static_cast<rlim_t>(options.clients) + kSpareFiles, error)) {
        std::fprintf(stderr, "orrim-soak: %s\n", error.c_str());
        return kExitEnvironment;
    }
    sockaddr_in bound{};
    const int server_fd = open_loopback_socket(bound, error);
    int pair[2] = {-1, -1};
    if (server_fd < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        // If the socket failed, error holds the reason; if it is empty, socketpair failed and
        // errno has it.
        std::fprintf(stderr, "orrim-soak: %s\n",
                     error.empty() ? std::strerror(errno) : error.c_str());
        return kExitEnvironment;
    }
    // The fork copies the stdio buffers, so pending output is written out first and exists only
    // once.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "orrim-soak: fork: %s\n", std::strerror(errno));
        return kExitEnvironment;
    }
    if (child == 0) {
        // The child drops the parent's descriptors. Holding pair[0] as well would keep the channel
        // open after the server's process had gone, so its end would not show.
        close(server_fd);
        close(pair[0]);
        // Ends the child without the exit handlers and static destructors it inherited from the
        // parent.
        std::_Exit(run_clients(options, bound, pair[1]));
    }
    close(pair[1]);
    const int status = run_server(options, server_fd, bound, pair[0]);
    int child_status = 0;
    waitpid(child, &child_status, 0);
    // The child's status matters only when the server found nothing wrong; otherwise the server's
    // own status is returned. A child ended by a signal has no exit code and is shown as -1.
    if (status == kExitVerified &&
        (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != kExitVerified)) {
        std::fprintf(stderr, "orrim-soak: the clients' process ended with status %d\n",
                     WIFEXITED(child_status) ? WEXITSTATUS(child_status) : -1);
        return kExitPeer;
    }
    return status;
}

}  // namespace soak
