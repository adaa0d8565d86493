/*
 * Writes UDP payloads to a pcap capture file, building an IPv4 and a UDP header for each so that
 * capture readers can decode them. open() writes the file header, write() assembles one record at
 * a time in memory, and close() ends the file. Write errors stay marked on the stdio stream until
 * close() reports them. While file_ is null the writer is idle: write() does nothing and close()
 * succeeds, so the destructor has no work after an explicit close().
 */
#include "common/pcap.h"

#include "common/output_file.h"

#include <vector>

namespace orrim_tools {
namespace {

constexpr uint32_t kPcapMagicMicroseconds = 0xA1B2C3D4;
// Raw link type: each packet starts at its IP header, with no Ethernet header before it.
constexpr uint32_t kLinktypeRaw = 101;
constexpr uint32_t kSnapshotLength = 65535;
constexpr int kIpv4HeaderBytes = 20;
constexpr int kUdpHeaderBytes = 8;
constexpr uint8_t kIpProtocolUdp = 17;
constexpr uint8_t kTimeToLive = 64;

// The file header and record headers are written little-endian, which
// readers recognise from the magic number; the IP and UDP headers are in
// network byte order. Both are assembled with shifts, whatever the host.
void put_le16(std::vector<uint8_t> &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void put_le32(std::vector<uint8_t> &out, uint32_t value) {
    put_le16(out, static_cast<uint16_t>(value));
    put_le16(out, static_cast<uint16_t>(value >> 16));
}

void put_be16(std::vector<uint8_t> &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void put_be32(std::vector<uint8_t> &out, uint32_t value) {
    put_be16(out, static_cast<uint16_t>(value >> 16));
    put_be16(out, static_cast<uint16_t>(value));
}

// The one's-complement sum of the header's 16-bit words, complemented.
uint16_t ipv4_checksum(const uint8_t *header) {
    uint32_t sum = 0;
    for (int i = 0; i < kIpv4HeaderBytes; i += 2) {
        sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
    }
    // Folding a carry can produce another, hence the loop: 0x2FFFE becomes 0x10000, then 1.
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

void put_ipv4_udp(std::vector<uint8_t> &out, uint16_t ip_id, PcapAddress from, PcapAddress to,
                  int payload_bytes) {
    // The buffer already holds the record header, so the checksum is placed relative to this
    // start. The lengths are 16 bits wide and rely on the payload limit checked in write(); a
    // payload of 100 gives 128 for IP and 108 for UDP.
    const size_t start = out.size();
    put_be16(out, 0x4500);  // version 4, 5 words, no DSCP
    put_be16(out, static_cast<uint16_t>(kIpv4HeaderBytes + kUdpHeaderBytes + payload_bytes));
    put_be16(out, ip_id);
    put_be16(out, 0x4000);  // don't fragment, offset 0
    out.push_back(kTimeToLive);
    out.push_back(kIpProtocolUdp);
    put_be16(out, 0);  // checksum, filled in below
    put_be32(out, from.ip);
    put_be32(out, to.ip);
    const uint16_t checksum = ipv4_checksum(out.data() + start);
    out[start + 10] = static_cast<uint8_t>(checksum >> 8);
    out[start + 11] = static_cast<uint8_t>(checksum);

    put_be16(out, from.port);
    put_be16(out, to.port);
    put_be16(out, static_cast<uint16_t>(kUdpHeaderBytes + payload_bytes));
    put_be16(out, 0);  // UDP checksum not computed, which IPv4 allows
}

}  // namespace

PcapWriter::~PcapWriter() {
    // A destructor cannot report failure, so a caller that needs the outcome calls close() first.
    std::string ignored;
    close(ignored);
}

bool PcapWriter::open(const std::string &path, std::string &error) {
    path_ = path;
    file_ = std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        error = "cannot write " + path;
        return false;
    }
    std::vector<uint8_t> header;
    put_le32(header, kPcapMagicMicroseconds);
    put_le16(header, 2);  // format version 2.4
    put_le16(header, 4);
    put_le32(header, 0);  // time zone offset, always 0
    put_le32(header, 0);  // timestamp accuracy, always 0
    put_le32(header, kSnapshotLength);
    put_le32(header, kLinktypeRaw);
    std::fwrite(header.data(), 1, header.size(), file_);
    return true;
}

void PcapWriter::write(int64_t unix_time_ns, PcapAddress from, PcapAddress to, const uint8_t *data,
                       int bytes) {
    if (file_ == nullptr) {
        return;
    }
    // An unusable size is counted and dropped whole, not cut short.
    if (bytes < 0 || bytes > kPcapMaxPayloadBytes) {
        ++skipped_;
        return;
    }
    // A time of 1234567890 ns becomes 1234567 microseconds, stored as 1 second and 234567
    // microseconds.
    const int64_t microseconds = unix_time_ns / 1000;
    const auto frame_bytes = static_cast<uint32_t>(kIpv4HeaderBytes + kUdpHeaderBytes + bytes);
    std::vector<uint8_t> record;
    record.reserve(16 + frame_bytes);
    put_le32(record, static_cast<uint32_t>(microseconds / 1'000'000));
    put_le32(record, static_cast<uint32_t>(microseconds % 1'000'000));
    put_le32(record, frame_bytes);  // captured
    put_le32(record, frame_bytes);  // on the wire
    put_ipv4_udp(record, next_ip_id_++, from, to, bytes);
    record.insert(record.end(), data, data + bytes);
    std::fwrite(record.data(), 1, record.size(), file_);
    ++records_;
}

bool PcapWriter::close(std::string &error) {
    if (file_ == nullptr) {
        return true;
    }
    std::FILE *file = file_;
    // Cleared before closing, so that even after a failed close the destructor does not close the
    // same stream twice.
    file_ = nullptr;
    return close_written_file(file, path_, error);
}

}  // namespace orrim_tools
