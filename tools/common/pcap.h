// A capture file of datagrams, as orrim-soak's link delivers them and the
// capture makers of tools/wireshark write them, in the classic libpcap
// format that Wireshark and tcpdump open directly. Each datagram is framed as
// IPv4 and UDP with the link type LINKTYPE_RAW (packets begin with the IP
// header): correct lengths, the IPv4 header checksum, UDP checksum 0 ("not
// computed"). Times are microseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace orrim_tools {

// The most UDP payload bytes an IPv4 datagram can carry: 65535 less the
// 20-byte IPv4 and 8-byte UDP headers.
constexpr int kPcapMaxPayloadBytes = 65507;

// One end of a captured datagram; the address in host byte order.
struct PcapAddress {
    uint32_t ip = 0;
    uint16_t port = 0;
};

// 127.0.0.1 in host byte order.
constexpr uint32_t kLoopbackIp = 0x7F000001;

class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    // Creates the file and writes the file header. Returns false, with
    // `error` set, when the file cannot be created.
    bool open(const std::string &path, std::string &error);

    // Appends one record. A payload above kPcapMaxPayloadBytes cannot be
    // framed and is counted in skipped() instead.
    void write(int64_t unix_time_ns, PcapAddress from, PcapAddress to, const uint8_t *data,
               int bytes);

    // Flushes and closes; false, with `error` set, when any write failed.
    bool close(std::string &error);

    uint64_t records() const { return records_; }
    uint64_t skipped() const { return skipped_; }
    const std::string &path() const { return path_; }

private:
    std::FILE *file_ = nullptr;
    std::string path_;
    uint64_t records_ = 0;
    uint64_t skipped_ = 0;
    uint16_t next_ip_id_ = 0;
};

}  // namespace orrim_tools
