// The output of the capture makers: a capture of datagrams between clients
// (port 40001 unless a datagram names another) and a server (port 40000) on
// loopback, 1 ms apart, and beside it one line per datagram of what the
// maker expects the dissector to show.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/pcap.h"

namespace wireshark_tools {

struct ExpectedDatagram {
    bool from_server;
    std::vector<uint8_t> datagram;
    std::string expect;  // one line, without its newline
    uint16_t client_port = 40001;
};

// Writes both files; false, with a message naming `tool`, when one cannot
// be written.
inline bool write_expected_capture(const char *tool, const char *capture_path,
                                   const char *expect_path,
                                   const std::vector<ExpectedDatagram> &datagrams) {
    orrim_tools::PcapWriter capture;
    std::string error;
    std::FILE *expect = std::fopen(expect_path, "w");
    if (!capture.open(capture_path, error) || expect == nullptr) {
        std::fprintf(stderr, "%s: cannot write %s or %s\n", tool, capture_path, expect_path);
        if (expect != nullptr) {
            std::fclose(expect);
        }
        return false;
    }
    const orrim_tools::PcapAddress server{orrim_tools::kLoopbackIp, 40000};
    int64_t time_ns = 1'735'689'600'000'000'000;
    for (const ExpectedDatagram &d : datagrams) {
        const orrim_tools::PcapAddress client{orrim_tools::kLoopbackIp, d.client_port};
        capture.write(time_ns, d.from_server ? server : client, d.from_server ? client : server,
                      d.datagram.data(), static_cast<int>(d.datagram.size()));
        time_ns += 1'000'000;
        std::fprintf(expect, "%s\n", d.expect.c_str());
    }
    const bool written = std::ferror(expect) == 0;
    if (std::fclose(expect) != 0 || !written || !capture.close(error)) {
        std::fprintf(stderr, "%s: cannot write %s or %s\n", tool, capture_path, expect_path);
        return false;
    }
    std::printf("%zu datagrams written to %s\n", datagrams.size(), capture_path);
    return true;
}

}  // namespace wireshark_tools
