// orrim-soak: two orrim endpoints exchanging game-like traffic through an
// impaired link, over real UDP or on a virtual clock, with every payload and
// acknowledgement checked. See --help.
#include "clients/load.h"
#include "common/output_file.h"
#include "common/pcap.h"
#include "link/clock.h"
#include "link/transport.h"
#include "options/options.h"
#include "pair/driver.h"
#include "report/report.h"
#include "two_process/peer.h"
#include "two_process/peer_driver.h"
#include "two_process/peer_transport.h"

#include <orrim.h>

#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <memory>

namespace {

using soak::kExitEnvironment;
using soak::kExitFailed;
using soak::kExitPeer;
using soak::kExitUsage;
using soak::kExitVerified;

// The library's trace goes to stderr, away from the status lines and the
// report on stdout.
int log_to_stderr(const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int written = std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    return written;
}

bool output_files_writable(const soak::Options &options, std::string &error) {
    for (const std::string *path : {&options.json_path, &options.plot_path, &options.pcap_path}) {
        if (!path->empty() && !orrim_tools::can_write_file(*path, error)) {
            return false;
        }
    }
    return true;
}

void request_stop(int) { soak::g_stop_requested = 1; }

// Runs `driver` to its end and reports: status lines while it runs, the
// report, the files asked for. `capture` is written when --pcap is given;
// `only_side` is the side this process runs against a peer, else -1.
int run(const soak::Options &options, soak::PairDriver &driver, soak::Transport &transport,
        orrim_tools::PcapWriter &capture, int only_side) {
    std::string error;
    // Here rather than at parsing: a listener warns of the settings it
    // took from its peer.
    for (const std::string &warning : soak::window_warnings(options)) {
        std::fprintf(stderr, "orrim-soak: warning: %s\n", warning.c_str());
    }
    soak::StatusPrinter printer(isatty(STDOUT_FILENO) != 0, only_side);
    const auto on_sample = [&](const soak::Sample &sample) {
        if (!options.quiet) {
            printer.print(sample);
        }
    };
    const soak::PairDriver::End end = driver.run(on_sample, error);
    if (end != soak::PairDriver::End::finished) {
        std::fprintf(stderr, "orrim-soak: %s\n", error.c_str());
        return end == soak::PairDriver::End::peer_lost ? kExitPeer : kExitEnvironment;
    }
    const soak::RunRecord record = driver.record();
    const soak::Summary summary = soak::summarize(options, record);
    const soak::Verdict verdict = soak::judge(options, record);
    soak::print_report(stdout, options, record, summary, verdict);
    int status = verdict.ok ? kExitVerified : kExitFailed;
    if (!options.pcap_path.empty()) {
        if (!capture.close(error)) {
            std::fprintf(stderr, "orrim-soak: %s\n", error.c_str());
            status = verdict.ok ? kExitEnvironment : kExitFailed;
        }
        std::printf("\ncapture: %llu datagrams written to %s (UDP port %u: server, %u: client)\n",
                    static_cast<unsigned long long>(capture.records()), capture.path().c_str(),
                    transport.port(1), transport.port(0));
        if (capture.skipped() != 0) {
            std::printf("capture: %llu datagrams too large for IPv4 left out\n",
                        static_cast<unsigned long long>(capture.skipped()));
        }
    }
    if ((!options.json_path.empty() &&
         !soak::write_json(options.json_path, options, record, summary, verdict, error)) ||
        (!options.plot_path.empty() &&
         !soak::write_svg(options.plot_path, options, record, summary, error))) {
        std::fprintf(stderr, "orrim-soak: %s\n", error.c_str());
        // A failed verification is the graver news and keeps its status.
        status = verdict.ok ? kExitEnvironment : kExitFailed;
    }
    if (!verdict.ok) {
        std::fprintf(stderr, "orrim-soak: FAIL: %s\n", verdict.reason.c_str());
    }
    return status;
}

// Both sides in this process, on `clock` and `transport`.
int run_pair(const soak::Options &options, soak::Clock &clock, soak::Transport &transport) {
    std::string error;
    orrim_tools::PcapWriter capture;
    if (!options.pcap_path.empty() && !capture.open(options.pcap_path, error)) {
        std::fprintf(stderr, "orrim-soak: %s\n", error.c_str());
        return kExitEnvironment;
    }
    const std::unique_ptr<soak::PairDriver> driver = soak::make_pair_driver(
        options, clock, transport, options.pcap_path.empty() ? nullptr : &capture);
    return run(options, *driver, transport, capture, -1);
}

// One side against a peer process. The listener binds its UDP socket once
// its peer has connected, so that it knows the peer's host, and before it
// tells the peer to start, so that the first datagram finds it.
int run_with_peer(soak::Options &options) {
    std::string error;
    soak::SocketAddress address;
    if (!soak::resolve_address(options, address, error)) {
        std::fprintf(stderr, "orrim-soak: %s\n", error.c_str());
        return kExitEnvironment;
    }
    soak::PeerChannel channel;
    const bool listening = options.mode == soak::Mode::listen;
    if (listening && !options.quiet) {
        std::printf("orrim-soak: listening on %s\n", address.text().c_str());
        std::fflush(stdout);
    }
    if (listening && !channel.accept_peer(address, options, error)) {
        std::fprintf(stderr, "orrim-soak: %s\n", error.c_str());
        return channel.settings_refused() ? kExitUsage : kExitPeer;
    }
    std::unique_ptr<soak::Transport> transport = soak::make_peer_transport(
        options, address, listening ? &channel.peer_address() : nullptr, error);
    if (!transport) {
        std::fprintf(stderr, "orrim-soak: %s\n", error.c_str());
        return kExitEnvironment;
    }
    const bool met =
        listening ? channel.confirm(error) : channel.connect_peer(address, options, error);
    if (!met) {
        std::fprintf(stderr, "orrim-soak: %s\n", error.c_str());
        return channel.settings_refused() ? kExitUsage : kExitPeer;
    }
    soak::RealClock clock;
    soak::PeerDriver driver(options, clock, *transport, channel);
    orrim_tools::PcapWriter no_capture;
    return run(options, driver, *transport, no_capture, soak::local_side(options));
}

}  // namespace

int main(int argc, char **argv) {
    soak::Options options;
    const soak::ParseResult parsed = soak::parse_options(argc, argv, options);
    if (parsed.status == soak::ParseStatus::help) {
        std::fputs(soak::help_text(argv[0]).c_str(), stdout);
        return kExitVerified;
    }
    if (parsed.status == soak::ParseStatus::error) {
        std::fprintf(stderr, "orrim-soak: %s\n", parsed.message.c_str());
        return kExitUsage;
    }
    std::string unwritable;
    if (!output_files_writable(options, unwritable)) {
        std::fprintf(stderr, "orrim-soak: %s\n", unwritable.c_str());
        return kExitUsage;
    }
    orrim_init();
    orrim_set_printf_function(&log_to_stderr);
    orrim_log_level(options.log_level);
    std::signal(SIGINT, &request_stop);
    std::signal(SIGTERM, &request_stop);
    int status = kExitVerified;
    if (options.clients > 0) {
        status = soak::run_load(options);
    } else if (options.mode != soak::Mode::pair) {
        status = run_with_peer(options);
    } else if (options.simulate) {
        soak::VirtualClock clock;
        soak::MemoryTransport transport(static_cast<uint16_t>(soak::port_for(options, 0)),
                                        static_cast<uint16_t>(soak::port_for(options, 1)));
        status = run_pair(options, clock, transport);
    } else {
        std::string error;
        std::unique_ptr<soak::Transport> transport =
            soak::make_udp_transport(static_cast<uint16_t>(soak::port_for(options, 0)),
                                     static_cast<uint16_t>(soak::port_for(options, 1)), error);
        if (!transport) {
            std::fprintf(stderr, "orrim-soak: %s\n", error.c_str());
            return kExitEnvironment;
        }
        soak::RealClock clock;
        status = run_pair(options, clock, *transport);
    }
    orrim_term();
    return status;
}
