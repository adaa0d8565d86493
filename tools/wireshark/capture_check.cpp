// orrim-capture-check: compares what tshark with orrim.lua says about each
// datagram of a capture with what the library's own readers make of it.
//
//   orrim-capture-check CAPTURE.pcap FIELDS.tsv [--max-packet-size N]
//       [--fragment-size N] [--max-fragments N] [--records N] [--expect FILE]
//
// FIELDS.tsv is the output of
//   tshark -r CAPTURE.pcap -X lua_script:orrim.lua -T fields -E aggregator='|'
//          -e udp.srcport -e udp.dstport -e orrim.kind -e orrim.sequence -e orrim.ack
//          -e orrim.ack_bits -e orrim.acked -e orrim.fragment_id -e orrim.fragment_count
//          -e orrim.payload_length -e orrim.refusal
// The capture must be IPv4/UDP in LINKTYPE_RAW, as orrim-soak writes it; its
// framing (lengths, IPv4 header checksum, time order) is checked on the way.
// For a datagram that a receiver accepts every column must agree; for one
// that it refuses, the ports, the kind and the refusals, in the receiver's
// order. --expect names a file of one line per datagram, "name<TAB>reasons"
// with the reasons joined by '|', that the refusal column must match too.
// Exit status 0 when everything agrees, 1 otherwise, 2 for bad arguments.
#include <orrim.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

// With this link type a record begins at the IP header, with no Ethernet header before it.
constexpr uint32_t kLinktypeRaw = 101;

// The order is that of the -e options in the tshark command, since a field's position in the line
// is its column here. A new column goes before column_count, with its name at the same place in
// kColumnNames.
enum Column {
    col_src_port,
    col_dst_port,
    col_kind,
    col_sequence,
    col_ack,
    col_ack_bits,
    col_acked,
    col_fragment_id,
    col_fragment_count,
    col_payload_length,
    col_refusal,
    column_count,
};

const char *const kColumnNames[column_count] = {
    "udp.srcport",          "udp.dstport",       "orrim.kind",
    "orrim.sequence",       "orrim.ack",         "orrim.ack_bits",
    "orrim.acked",          "orrim.fragment_id", "orrim.fragment_count",
    "orrim.payload_length", "orrim.refusal",
};

using orrim_test::LogCapture;
using Row = std::vector<std::string>;

// These limits decide which datagrams the library refuses, so they have to match those of the
// receiver in the run that wrote the capture.
struct Settings {
    int max_packet_size = 16384;
    int fragment_size = 1024;
    int max_fragments = 16;
};

struct Datagram {
    uint16_t src_port = 0;
    uint16_t dst_port = 0;
    std::vector<uint8_t> payload;
};

// Built byte by byte, so it works at any alignment and on any host: D4 C3 B2 A1 gives 0xA1B2C3D4.
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Network order: 1F 90 gives 0x1F90, which is 8080.
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Always returns false, so that a reader can set the error and leave in one statement.
bool fail(std::string &error, const std::string &what) {
    error = what;
    return false;
}

// One frame: an IPv4 header of 20 bytes without options, then UDP.
bool parse_frame(const uint8_t *frame, size_t bytes, Datagram &out, std::string &error) {
    // 28 is the 20-byte IPv4 header plus the 8-byte UDP header, so the fixed offsets below stay
    // inside the frame. 0x45 is version 4 with a header of 5 words of 4 bytes.
    if (bytes < 28 || frame[0] != 0x45) {
        return fail(error, "not an IPv4 header of 20 bytes");
    }
    // The ones' complement sum of a valid header, its checksum field included, is 0xFFFF. Carries
    // above 16 bits are folded back in: 0x2FFFD becomes 0xFFFD + 2 = 0xFFFF.
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) {
        sum += be16(frame + i);
    }
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    if (sum != 0xFFFF) {
        return fail(error, "bad IPv4 header checksum");
    }
    if (be16(frame + 2) != bytes) {
        return fail(error, "IPv4 total length " + std::to_string(be16(frame + 2)) +
                               " in a frame of " + std::to_string(bytes) + " bytes");
    }
    // Byte 9 is the protocol field, and 17 is UDP.
    if (frame[9] != 17) {
        return fail(error, "not UDP");
    }
    // The UDP length counts its own 8-byte header but not the IP header: a frame of 100 bytes must
    // say 80.
    if (be16(frame + 24) != bytes - 20) {
        return fail(error, "UDP length " + std::to_string(be16(frame + 24)) + ", expected " +
                               std::to_string(bytes - 20));
    }
    out.src_port = be16(frame + 20);
    out.dst_port = be16(frame + 22);
    // A frame of exactly 28 bytes is valid and gives an empty payload.
    out.payload.assign(frame + 28, frame + bytes);
    return true;
}

// Loads the whole file, then walks it record by record. It stops at the first fault, and the
// frames read before that stay in `out`.
bool read_capture(const std::string &path, std::vector<Datagram> &out, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (!in.eof() && !in.good()) {
        return fail(error, "cannot read " + path);
    }
    // The 24-byte file header has to be there in full before its fields are read. The magic number
    // fixes both the byte order and the microsecond unit of the timestamps.
    if (file.size() < 24 || le32(file.data()) != 0xA1B2C3D4) {
        return fail(error, path + ": not a little-endian microsecond pcap file");
    }
    if (le32(file.data() + 20) != kLinktypeRaw) {
        return fail(error, path + ": link type is not LINKTYPE_RAW");
    }
    uint64_t previous_us = 0;
    for (size_t at = 24; at < file.size();) {
        // Records are numbered from 1, as the frame numbers in the report are.
        const std::string where = path + " record " + std::to_string(out.size() + 1) + ": ";
        if (file.size() - at < 16) {
            return fail(error, where + "truncated record header");
        }
        // Widened before multiplying: 5000 s is already 5,000,000,000 us, more than 32 bits hold.
        const uint64_t time_us = uint64_t{le32(&file[at])} * 1'000'000 + le32(&file[at + 4]);
        const uint32_t captured = le32(&file[at + 8]);
        // Two frames may share a timestamp; only a step backwards is refused. The microsecond part
        // must stay below one second.
        if (le32(&file[at + 4]) >= 1'000'000 || time_us < previous_us) {
            return fail(error, where + "timestamp out of order or out of range");
        }
        // The two lengths are the bytes kept and the bytes the frame had, so a frame cut short by
        // a snapshot limit is refused too. The 16 header bytes were checked above, so the
        // subtraction cannot wrap.
        if (captured != le32(&file[at + 12]) || file.size() - at - 16 < captured) {
            return fail(error, where + "truncated frame");
        }
        Datagram datagram;
        if (!parse_frame(&file[at + 16], captured, datagram, error)) {
            return fail(error, where + error);
        }
        out.push_back(std::move(datagram));
        previous_us = time_us;
        at += 16 + captured;
    }
    return true;
}

// Pads to eight digits, 5 giving "0x00000005", because the columns are compared as text.
std::string hex32(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Uses '|' to match the aggregator given to tshark, so that a field with several values compares
// as one string.
std::string join(const std::vector<std::string> &parts) {
    std::string out;
    for (const std::string &part : parts) {
        out += (out.empty() ? "" : "|") + part;
    }
    return out;
}

// Bit i of ack_bits acknowledges ack - i; newest first.
std::string acked_list(uint16_t ack, uint32_t ack_bits) {
    std::vector<std::string> list;
    for (int i = 0; i < 32; ++i) {
        if ((ack_bits >> i & 1) != 0) {
            // The cast wraps below zero as sequence numbers do: ack 1 with bits 0 and 2 set gives
            // "1|65535".
            list.push_back(std::to_string(static_cast<uint16_t>(ack - i)));
        }
    }
    return join(list);
}

// Fills the row from the library's own fragment reader. On a refusal, the messages it logged
// become the refusal column and the fields of the header stay empty.
void expect_fragment(const uint8_t *data, int bytes, const Settings &s, LogCapture &log, Row &row) {
    int fragment_id = 0, num_fragments = 0, fragment_bytes = 0;
    uint16_t sequence = 0, ack = 0;
    uint32_t ack_bits = 0;
    // Cleared first, so that the messages joined below belong to this datagram alone.
    log.clear();
    if (orrim_read_fragment_header("capture", data, bytes, s.max_fragments, s.fragment_size,
                                   &fragment_id, &num_fragments, &fragment_bytes, &sequence, &ack,
                                   &ack_bits) < 0) {
        row[col_refusal] = join(log.messages());
        return;
    }
    row[col_sequence] = std::to_string(sequence);
    // The ack columns are filled for fragment 0 only. For later fragments they stay empty, and
    // tshark must leave them empty as well.
    if (fragment_id == 0) {
        row[col_ack] = std::to_string(ack);
        row[col_ack_bits] = hex32(ack_bits);
        row[col_acked] = acked_list(ack, ack_bits);
    }
    row[col_fragment_id] = std::to_string(fragment_id);
    row[col_fragment_count] = std::to_string(num_fragments);
    row[col_payload_length] = std::to_string(fragment_bytes);
}

void expect_regular(const uint8_t *data, int bytes, const Settings &s, LogCapture &log, Row &row) {
    uint16_t sequence = 0, ack = 0;
    uint32_t ack_bits = 0;
    log.clear();
    // The result is the length of the header read, negative on a refusal. What follows the header
    // is payload: 100 bytes with a header of 5 leave 95.
    const int length = orrim_read_packet_header("capture", data, bytes, &sequence, &ack, &ack_bits);
    if (length < 0) {
        row[col_refusal] = join(log.messages());
        return;
    }
    row[col_sequence] = std::to_string(sequence);
    row[col_ack] = std::to_string(ack);
    row[col_ack_bits] = hex32(ack_bits);
    row[col_acked] = acked_list(ack, ack_bits);
    row[col_payload_length] = std::to_string(bytes - length);
    // The receive path's test of the payload, after the header is read.
    if (bytes - length > s.max_packet_size) {
        row[col_refusal] = "packet too large to receive. packet is at " +
                           std::to_string(bytes - length) + " bytes, maximum is " +
                           std::to_string(s.max_packet_size);
    }
}

// What the receive path makes of one datagram: its size test, then the
// reader that bit 0 of the first byte selects.
Row expected_row(const Datagram &datagram, const Settings &s, LogCapture &log) {
    Row row(column_count);
    const uint8_t *data = datagram.payload.data();
    const int bytes = static_cast<int>(datagram.payload.size());
    // The size is tested first, so an empty payload is not read; it counts as a regular packet and
    // goes to that reader.
    const bool fragment = bytes > 0 && (data[0] & 1) != 0;
    row[col_src_port] = std::to_string(datagram.src_port);
    row[col_dst_port] = std::to_string(datagram.dst_port);
    row[col_kind] = std::string(1, fragment ? '1' : '0');
    // Allows for both headers, because the real header length is not known before parsing. A
    // payload slightly over the maximum can therefore pass here and be caught in expect_regular().
    const int limit =
        s.max_packet_size + ORRIM_FRAGMENT_HEADER_BYTES + ORRIM_MAX_PACKET_HEADER_BYTES;
    if (bytes > limit) {
        row[col_refusal] =
            "packet too large to receive. packet is at least " +
            std::to_string(bytes - ORRIM_FRAGMENT_HEADER_BYTES - ORRIM_MAX_PACKET_HEADER_BYTES) +
            " bytes, maximum is " + std::to_string(s.max_packet_size);
    } else if (fragment) {
        expect_fragment(data, bytes, s, log, row);
    } else {
        expect_regular(data, bytes, s, log, row);
    }
    return row;
}

// getline gives no empty part after a final separator, so it is added by hand: "a\t" gives "a" and
// "". An empty line gives no parts at all.
std::vector<std::string> split(const std::string &line, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, separator)) {
        parts.push_back(part);
    }
    if (!line.empty() && line.back() == separator) {
        parts.emplace_back();
    }
    return parts;
}

// A file that cannot be opened reads as no lines; callers notice it by comparing the number of
// lines with the number of frames.
std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Counts every mismatch but prints only the first 20, so one systematic difference does not flood
// the output while the total stays exact.
class Report {
public:
    // Frames count from 1; 0 stands for a mismatch of the capture as a whole.
    void mismatch(size_t frame, const std::string &what) {
        if (++mismatches_ <= 20) {
            std::fprintf(stderr, "frame %zu: %s\n", frame, what.c_str());
        }
    }
    int mismatches() const { return mismatches_; }

private:
    int mismatches_ = 0;
};

// The library decides whether a datagram is refused. If only tshark refuses it, all columns are
// compared and the refusal column differs; if only the library does, that column is still among
// those compared.
void compare_row(size_t frame, const Row &tshark, const Row &library, Report &report) {
    const bool refused = !library[col_refusal].empty();
    for (int c = 0; c < column_count; ++c) {
        const bool compared =
            !refused || c == col_src_port || c == col_dst_port || c == col_kind || c == col_refusal;
        if (compared && tshark[static_cast<size_t>(c)] != library[static_cast<size_t>(c)]) {
            report.mismatch(frame, std::string(kColumnNames[c]) + ": tshark '" +
                                       tshark[static_cast<size_t>(c)] + "', library '" +
                                       library[static_cast<size_t>(c)] + "'");
        }
    }
}

void compare_expectations(const std::string &path, const std::vector<Row> &tshark, Report &report) {
    const std::vector<std::string> lines = read_lines(path);
    if (lines.size() != tshark.size()) {
        report.mismatch(0, path + " has " + std::to_string(lines.size()) + " lines for " +
                               std::to_string(tshark.size()) + " frames");
        // With different counts the lines no longer pair with frames, so comparing them would only
        // report follow-on differences.
        return;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        const size_t tab = lines[i].find('\t');
        const std::string name = lines[i].substr(0, tab);
        // A line without a tab, or with nothing after it, expects the datagram to be accepted. Its
        // name is then the whole line, since substr takes npos as "to the end".
        const std::string reasons = tab == std::string::npos ? "" : lines[i].substr(tab + 1);
        if (tshark[i][col_refusal] != reasons) {
            report.mismatch(i + 1, name + ": tshark refuses with '" + tshark[i][col_refusal] +
                                       "', expected '" + reasons + "'");
        }
    }
}

// Takes a whole decimal number from 0 to 1 << 30, which fits an int. "12x" and an empty text are
// refused, and so is a value too long for strtol, which comes back as the largest or smallest
// long. `out` changes only on success.
bool take_number(const char *text, int &out) {
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*text == '\0' || *end != '\0' || value < 0 || value > 1 << 30) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

struct Arguments {
    std::string capture_path;
    std::string fields_path;
    std::string expect_path;
    Settings settings;
    // -1 means --records was not given; 0 is a real expectation of an empty capture.
    int records = -1;
};

bool take_flag(const std::string &flag, const char *value, Arguments &a) {
    if (flag == "--expect") {
        a.expect_path = value;
        return true;
    }
    // Pairs with names[] below by position, so the two lists have to keep the same order and
    // length.
    int *const numbers[] = {&a.settings.max_packet_size, &a.settings.fragment_size,
                            &a.settings.max_fragments, &a.records};
    const char *const names[] = {"--max-packet-size", "--fragment-size", "--max-fragments",
                                 "--records"};
    for (size_t i = 0; i < std::size(names); ++i) {
        if (flag == names[i]) {
            return take_number(value, *numbers[i]);
        }
    }
    // An unknown flag fails like a bad value does, and main then prints the usage.
    return false;
}

bool parse_arguments(int argc, char **argv, Arguments &a) {
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // rfind from position 0 can only match at the start, so this tests for the prefix "--".
        if (flag.rfind("--", 0) != 0) {
            // The test for a following argument comes first, so argv[++i] never reads past the
            // end. The increment also skips the value, which may itself begin with "--".
            positional.push_back(flag);
        } else if (i + 1 >= argc || !take_flag(flag, argv[++i], a)) {
            return false;
        }
    }
    if (positional.size() != 2) {
        return false;
    }
    a.capture_path = positional[0];
    a.fields_path = positional[1];
    return true;
}

}  // namespace

// Reads both files, compares them frame by frame and sums up. Bad arguments and an unreadable
// capture end the run at once; all later differences go into the report, so that one run shows as
// many as possible.
int main(int argc, char **argv) {
    Arguments a;
    if (!parse_arguments(argc, argv, a)) {
        std::fprintf(stderr,
                     "usage: %s CAPTURE.pcap FIELDS.tsv [--max-packet-size N] "
                     "[--fragment-size N] [--max-fragments N] [--records N] [--expect FILE]\n",
                     argv[0]);
        return 2;
    }
    std::vector<Datagram> datagrams;
    std::string error;
    if (!read_capture(a.capture_path, datagrams, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::vector<Row> tshark;
    for (const std::string &line : read_lines(a.fields_path)) {
        tshark.push_back(split(line, '\t'));
        // A short line, such as an empty one, is padded with empty columns, because the
        // comparisons index every column without checking the size.
        tshark.back().resize(column_count);
    }
    Report report;
    // Catches a capture that is well formed but lacks datagrams of the run, which comparing frames
    // alone would not show.
    if (a.records >= 0 && datagrams.size() != static_cast<size_t>(a.records)) {
        report.mismatch(0, "the capture holds " + std::to_string(datagrams.size()) +
                               " datagrams, the run delivered " + std::to_string(a.records));
    }
    if (tshark.size() != datagrams.size()) {
        report.mismatch(0, "tshark decoded " + std::to_string(tshark.size()) + " frames of " +
                               std::to_string(datagrams.size()));
    }
    // Every library message at every level, to compare the refusals.
    LogCapture log(ORRIM_LOG_LEVEL_DEBUG);
    size_t accepted = 0;
    // Stops at the shorter list; a difference in count was already reported above.
    for (size_t i = 0; i < datagrams.size() && i < tshark.size(); ++i) {
        const Row library = expected_row(datagrams[i], a.settings, log);
        accepted += library[col_refusal].empty() ? 1 : 0;
        compare_row(i + 1, tshark[i], library, report);
    }
    if (!a.expect_path.empty()) {
        // Checks tshark against the file only. The library is covered by the rows compared above,
        // so agreement in both means all three agree on the refusals.
        compare_expectations(a.expect_path, tshark, report);
    }
    if (report.mismatches() > 0) {
        std::fprintf(stderr, "%d disagreements between tshark and the library\n",
                     report.mismatches());
        return 1;
    }
    // Reached only when both counts are equal, so the loop has seen every datagram and those not
    // accepted were refused.
    std::printf("%zu datagrams agree (%zu accepted, %zu refused)\n", datagrams.size(), accepted,
                datagrams.size() - accepted);
    return 0;
}
