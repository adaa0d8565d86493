// orrim-make-malformed: writes a capture of hand-made datagrams, one for each
// reason for which an orrim receiver refuses a datagram and the accepted
// neighbours of those edges, and a file of the reasons expected for each:
//
//   orrim-make-malformed OUT.pcap OUT.expect
//
// Every row is first fed to a fresh endpoint with the default settings
// (max_packet_size 16384, fragment_size 1024, max_fragments 16): a refused
// row must raise exactly one of the invalid or too-large counters and log
// its reasons first, in order; an accepted row must raise none. The worked
// header examples are checked against orrim_write_packet_header and the
// fragments of the 2500-byte example are the ones an endpoint sends. Any
// disagreement is printed and ends the program with status 1, so that the
// capture only ever holds what the library does.
#include "expected_capture.h"

#include <orrim.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One test case: confirm() feeds the datagram to an endpoint and compares the outcome with
// reasons, then main() writes name and reasons to the expectation file, separated by a tab and
// with reasons joined by '|'. Neither character can therefore appear inside a name or a reason.
struct Row {
    std::string name;
    Bytes datagram;
    std::vector<std::string> reasons;  // empty: accepted
};

// Reads space-separated hex numbers, one byte each, until extraction fails, normally at the end of
// the text. The spaces matter: "3E 00" gives two bytes, while "3E00" would be read as one number
// and cut to 00.
Bytes hex(const char *text) {
    Bytes out;
    std::istringstream in(text);
    for (unsigned value = 0; in >> std::hex >> value;) {
        out.push_back(static_cast<uint8_t>(value));
    }
    return out;
}

// The left operand is taken by value, so neither operand changes and a header held in a variable
// can start several rows.
Bytes operator+(Bytes a, const Bytes &b) {
    for (uint8_t byte : b) {
        a.push_back(byte);
    }
    return a;
}

// Payload bytes that follow from their index: 1, 8, 15 and so on, modulo 256. As 7 is odd, the
// pattern repeats only after 256 bytes.
Bytes filler(int bytes) {
    Bytes out(static_cast<size_t>(bytes));
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return out;
}

// Cuts the end off or pads it with 0xAB. The front stays as it was, so a resized fragment keeps
// its headers and differs only in its byte count.
Bytes resized(Bytes bytes, int size) {
    bytes.resize(static_cast<size_t>(size), 0xAB);
    return bytes;
}

std::string hex_text(const Bytes &bytes) {
    std::string out;
    // Two hex digits and the terminator need three of these four characters.
    char text[4];
    for (uint8_t byte : bytes) {
        std::snprintf(text, sizeof text, "%02X", byte);
        if (!out.empty()) {
            out += ' ';
        }
        out += text;
    }
    return out;
}

// The header examples of docs/WIRE.md.
struct HeaderExample {
    uint16_t sequence;
    uint16_t ack;
    uint32_t ack_bits;
    const char *header;
};

// The last two rows sit on either side of the one-byte limit for the distance from sequence to
// ack: 255 - 0 is written as FF, while 256 - 0 needs the two-byte ack. The distance wraps at
// 65536, so sequence 3 with ack 65530 gives 9.
const HeaderExample kHeaderExamples[] = {
    {0, 65535, 0x00000000, "3E 00 00 01 00 00 00 00"},
    {1000, 998, 0xFFFFFFFF, "20 E8 03 02"},
    {0x1234, 0x0F00, 0xFFF0FFFE, "0A 34 12 00 0F FE F0"},
    {5, 300, 0x12345678, "1E 05 00 2C 01 78 56 34 12"},
    {3, 65530, 0x7FFFFFFF, "30 03 00 09 7F"},
    {256, 0, 0xFFFFFFFF, "00 00 01 00 00"},
    {255, 0, 0xFFFFFFFF, "20 FF 00 FF"},
};

// Disagreements are counted instead of ending the run at once, so one run prints them all. main()
// tests the count before it writes a file.
int g_failures = 0;

void complain(const std::string &what) {
    ++g_failures;
    std::fprintf(stderr, "orrim-make-malformed: %s\n", what.c_str());
}

// Compares each example with the writer's output and adds a row from the bytes actually written.
// If the two differ, the row is still added, but the counted failure keeps the capture from being
// written.
void check_header_examples(std::vector<Row> &rows) {
    for (const HeaderExample &e : kHeaderExamples) {
        uint8_t written[ORRIM_MAX_PACKET_HEADER_BYTES];
        const int length = orrim_write_packet_header(written, e.sequence, e.ack, e.ack_bits);
        const Bytes header(written, written + length);
        if (header != hex(e.header)) {
            complain("the writer encodes " + std::to_string(e.sequence) + "/" +
                     std::to_string(e.ack) + " as " + hex_text(header) + ", not " + e.header);
        }
        rows.push_back({"example " + hex_text(header), header + filler(3), {}});
    }
}

// Sends through a real endpoint and keeps its datagrams.
struct Sender {
    orrim_endpoint_t *endpoint = nullptr;
    // Own copies of the transmitted datagrams, in the order the endpoint sent them.
    std::vector<Bytes> sent;

    static void transmit(void *context, uint64_t, uint16_t, const uint8_t *data, int bytes) {
        static_cast<Sender *>(context)->sent.emplace_back(data, data + bytes);
    }
    static int process(void *, uint64_t, uint16_t, const uint8_t *, int) { return 1; }

    Sender() {
        orrim_config_t config;
        orrim_default_config(&config);
        // The endpoint holds this object's address and transmit() writes through it, so the object
        // must stay where it was built. Copying is deleted for that reason, and because two copies
        // would destroy the same endpoint.
        config.context = this;
        config.transmit_packet_function = &Sender::transmit;
        config.process_packet_function = &Sender::process;
        endpoint = orrim_endpoint_create(&config, 0.0);
    }
    ~Sender() { orrim_endpoint_destroy(endpoint); }
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    void send(int bytes) {
        const Bytes payload = filler(bytes);
        orrim_endpoint_send_packet(endpoint, payload.data(), bytes);
    }
};

// Sequence 7, ack 6, ack bits 0x0000000B: the sender has sent 0 to 6 and
// received its peer's 3, 5 and 6; then a payload of 2500 bytes.
std::vector<Bytes> fragments_of_example() {
    // Both sides send seven small packets, which take sequences 0 to 6, so the large payload gets
    // sequence 7. Only the peer's 3, 5 and 6 are handed over: the ack is then 6, and bits 0, 1 and
    // 3 (6, 5 and 3) make 0x0B.
    Sender peer, sender;
    for (int i = 0; i < 7; ++i) {
        peer.send(20);
        sender.send(20);
    }
    for (int sequence : {3, 5, 6}) {
        const Bytes &datagram = peer.sent[static_cast<size_t>(sequence)];
        orrim_endpoint_receive_packet(sender.endpoint, datagram.data(),
                                      static_cast<int>(datagram.size()));
    }
    // Drops the seven small datagrams, so that sent holds nothing but the fragments of the next
    // payload.
    sender.sent.clear();
    sender.send(2500);
    const std::vector<Bytes> fragments = sender.sent;
    // A fragment header is 01, the sequence with its low byte first, the fragment id and the
    // number of fragments less one, here 02 for three. Only fragment 0 carries the packet header
    // after it.
    const char *const starts[] = {"01 07 00 00 02 3E 07 00 01 0B 00 00 00", "01 07 00 01 02",
                                  "01 07 00 02 02"};
    // Fragment 0 has 5 + 8 header bytes and 1024 of payload, 1037 in all; fragment 1 has 5 + 1024
    // = 1029; the last has 5 and the remaining 2500 - 2048 = 452, so 457.
    const size_t lengths[] = {1037, 1029, 457};
    // Checked first because the loop below indexes three entries. The empty result makes
    // add_fragment_rows() add nothing, and the failure is already counted.
    if (fragments.size() != 3) {
        complain("2500 bytes went out in " + std::to_string(fragments.size()) + " datagrams");
        return {};
    }
    for (size_t i = 0; i < 3; ++i) {
        const Bytes start = hex(starts[i]);
        const Bytes got(fragments[i].begin(),
                        fragments[i].begin() + static_cast<long>(start.size()));
        if (got != start || fragments[i].size() != lengths[i]) {
            complain("fragment " + std::to_string(i) + " of the example begins " + hex_text(got) +
                     " and has " + std::to_string(fragments[i].size()) + " bytes");
        }
    }
    return fragments;
}

// Varies the real fragments around the fragment size. Each row meets an endpoint of its own, so
// these fragments are judged singly and are not put together into a packet.
void add_fragment_rows(std::vector<Row> &rows) {
    const std::vector<Bytes> f = fragments_of_example();
    if (f.empty()) {
        return;
    }
    rows.push_back({"example fragment 0 of 3", f[0], {}});
    rows.push_back({"example fragment 1 of 3", f[1], {}});
    rows.push_back({"example fragment 2 of 3", f[2], {}});
    // 1028 less the 5-byte fragment header leaves 1023. Only the last fragment may be shorter than
    // 1024.
    rows.push_back({"non-last fragment one byte short",
                    resized(f[1], 1028),
                    {"fragment 1 is 1023 bytes, which is not the expected fragment size 1024"}});
    rows.push_back({"non-last fragment one byte over",
                    resized(f[1], 1030),
                    {"fragment bytes 1025 > fragment size 1024"}});
    // The embedded packet header does not count as fragment bytes: 1036 - 5 - 8 = 1023.
    rows.push_back({"fragment 0 one byte short",
                    resized(f[0], 1036),
                    {"fragment 0 is 1023 bytes, which is not the expected fragment size 1024"}});
    // Grows the last fragment from 457 to 5 + 1024 bytes, the most it may have; one byte more is
    // refused in the next row.
    rows.push_back({"last fragment of exactly fragment_size", resized(f[2], 1029), {}});
    rows.push_back({"last fragment one byte over",
                    resized(f[2], 1030),
                    {"fragment bytes 1025 > fragment size 1024"}});
}

// The number in brackets tells how far reading the header got. The short rows lack one byte for
// their form: the distance form needs 4 bytes, the two-byte ack form 5, and prefix 3E with its
// four ack bits bytes 8.
void add_regular_rows(std::vector<Row> &rows) {
    rows.push_back({"empty datagram", {}, {"packet too small for packet header (1)"}});
    rows.push_back({"two bytes", hex("20 07"), {"packet too small for packet header (1)"}});
    rows.push_back(
        {"distance form, 3 bytes", hex("20 01 00"), {"packet too small for packet header (2)"}});
    rows.push_back({"two-byte ack form, 4 bytes",
                    hex("00 01 00 00"),
                    {"packet too small for packet header (3)"}});
    rows.push_back({"ack bits bytes cut off",
                    hex("3E 00 00 01 00 00 00"),
                    {"packet too small for packet header (4)"}});
    // The writer leaves out an ack bits byte of FF and uses the one-byte distance where it fits. A
    // receiver still accepts the longer forms in a regular packet; the same kind of header inside
    // fragment 0 is refused, as add_fragment_header_rows() shows.
    rows.push_back(
        {"non-canonical regular header: an ack bits byte of FF", hex("22 E8 03 02 FF"), {}});
    rows.push_back(
        {"non-canonical regular header: two-byte ack", hex("00 07 00 06 00") + filler(2), {}});
    rows.push_back({"unused prefix bits set", hex("E0 07 00 01") + filler(2), {}});
    rows.push_back({"payload of max_packet_size", hex("20 07 00 01") + filler(16384), {}});
    rows.push_back({"payload one byte above max_packet_size",
                    hex("20 07 00 01") + filler(16385),
                    {"packet too large to receive. packet is at 16385 bytes, maximum is 16384"}});
    // 4 + 16395 = 16399 bytes, the first size above 16384 + 14 = 16398. The reason then gives only
    // a lower bound, 16399 - 14 = 16385, while the row before, at 16389 bytes, is reported with
    // its exact payload size.
    rows.push_back({"datagram above max_packet_size + 14",
                    hex("20 07 00 01") + filler(16395),
                    {"packet too large to receive. packet is at least 16385 bytes, maximum is "
                     "16384"}});
}

// Covers the fragment header and the packet header inside fragment 0. Where a datagram breaks two
// rules, the expected reason also fixes which check comes first.
void add_fragment_header_rows(std::vector<Row> &rows) {
    const Bytes header = hex("20 07 00 01");  // sequence 7, ack 6, all ack bits set
    rows.push_back({"fragment of 4 bytes",
                    hex("01 07 00 00"),
                    {"packet is too small to read fragment header"}});
    rows.push_back(
        {"prefix 03", hex("03 07 00 01 02") + filler(1024), {"prefix byte is not a fragment"}});
    // Id 0F is the last of 0F + 1 = 16 fragments, the highest count allowed, and a last fragment
    // may be empty.
    rows.push_back({"16 fragments of 16", hex("01 07 00 0F 0F"), {}});
    rows.push_back({"17 fragments",
                    hex("01 07 00 00 10") + header + filler(1024),
                    {"num fragments 17 outside of range of max fragments 16"}});
    // Id 0x14 is 20, outside 17 fragments too, but the count is checked first and is the only
    // reason expected.
    rows.push_back({"17 fragments and an id beyond them",
                    hex("01 07 00 14 10"),
                    {"num fragments 17 outside of range of max fragments 16"}});
    rows.push_back({"fragment id equal to the count",
                    hex("01 07 00 03 02") + filler(10),
                    {"fragment id 3 outside of range of num fragments 3"}});
    rows.push_back({"empty last fragment", hex("01 07 00 01 01"), {}});
    rows.push_back({"one fragment holding only its headers", hex("01 07 00 00 00") + header, {}});
    // A bad embedded header logs two reasons, first the one from reading the header and then the
    // one for the fragment, yet counts as one refusal.
    rows.push_back({"fragment 0 without packet header",
                    hex("01 07 00 00 02"),
                    {"packet too small for packet header (1)", "bad packet header in fragment"}});
    // The odd prefix 21 is not reported here, because the length is checked before it. The next
    // row has enough bytes to reach the prefix check.
    rows.push_back({"fragment 0 with two bytes of packet header, odd prefix",
                    hex("01 07 00 00 00 21 07"),
                    {"packet too small for packet header (1)", "bad packet header in fragment"}});
    rows.push_back(
        {"fragment 0 with a fragment prefix in its header",
         hex("01 07 00 00 00 21 07 00 01"),
         {"prefix byte does not indicate a regular packet", "bad packet header in fragment"}});
    rows.push_back({"fragment 0 with a cut packet header",
                    hex("01 07 00 00 02 3E 07 00 01 0B 00 00"),
                    {"packet too small for packet header (4)", "bad packet header in fragment"}});
    rows.push_back({"fragment 0 of another sequence",
                    hex("01 08 00 00 00 20 07 00 01"),
                    {"bad packet sequence in fragment. expected 8, got 7"}});
    // Sequence 255 with ack 0 is the largest distance that fits one byte. The next row spells the
    // same ack in two bytes and is refused; at sequence 256 the distance no longer fits, so two
    // bytes are the canonical form.
    rows.push_back(
        {"fragment 0, ack 255 behind in one byte", hex("01 FF 00 00 00 20 FF 00 FF"), {}});
    rows.push_back({"fragment 0, ack 255 behind in two bytes",
                    hex("01 FF 00 00 00 00 FF 00 00 00"),
                    {"non-canonical packet header in fragment"}});
    rows.push_back(
        {"fragment 0, ack 256 behind in two bytes", hex("01 00 01 00 00 00 00 01 00 00"), {}});
    // In order: a two-byte ack for a distance of 1, an ack bits byte of FF, and each of the two
    // unused prefix bits set alone.
    const char *const non_canonical[] = {"00 07 00 06 00", "22 07 00 01 FF", "60 07 00 01",
                                         "A0 07 00 01"};
    for (const char *embedded : non_canonical) {
        rows.push_back({std::string("fragment 0 with non-canonical header ") + embedded,
                        hex("01 07 00 00 00") + hex(embedded),
                        {"non-canonical packet header in fragment"}});
    }
}

// Only the beginning of the log is compared, so messages logged after the expected reasons do not
// matter.
bool starts_with(const std::vector<std::string> &log, const std::vector<std::string> &reasons) {
    if (log.size() < reasons.size()) {
        return false;
    }
    for (size_t i = 0; i < reasons.size(); ++i) {
        if (log[i] != reasons[i]) {
            return false;
        }
    }
    return true;
}

// The sum is 1 only if exactly one of the three counters rose by one, which is how confirm() tests
// for a single refusal.
uint64_t refusals_counted(const uint64_t *counters) {
    return counters[ORRIM_COUNTER_PACKETS_INVALID] + counters[ORRIM_COUNTER_FRAGMENTS_INVALID] +
           counters[ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE];
}

// Each row gets a new endpoint, so neither counters nor received sequences carry over from the row
// before. Many rows share sequence 7 and depend on this.
void confirm(const Row &row, orrim_test::LogCapture &log) {
    Sender receiver;
    // Cleared after the endpoint is created, so that anything logged during creation cannot stand
    // before the refusal reasons.
    log.clear();
    orrim_endpoint_receive_packet(receiver.endpoint, row.datagram.data(),
                                  static_cast<int>(row.datagram.size()));
    const std::vector<std::string> messages = log.messages();
    const uint64_t counted = refusals_counted(orrim_endpoint_counters(receiver.endpoint));
    // For an accepted row only the counters decide, whatever was logged. A refused row needs both
    // the single count and the reasons in order.
    const bool agrees =
        row.reasons.empty() ? counted == 0 : counted == 1 && starts_with(messages, row.reasons);
    if (!agrees) {
        std::string said;
        for (const std::string &line : messages) {
            said += "\n    " + line;
        }
        complain(row.name + ": the endpoint counted " + std::to_string(counted) +
                 " refusals and logged:" + said);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT.pcap OUT.expect\n", argv[0]);
        return 2;
    }
    // Every library message at every level, to compare the refusals.
    orrim_test::LogCapture log(ORRIM_LOG_LEVEL_DEBUG);
    std::vector<Row> rows;
    check_header_examples(rows);
    add_fragment_rows(rows);
    add_regular_rows(rows);
    add_fragment_header_rows(rows);
    for (const Row &row : rows) {
        confirm(row, log);
    }
    // All rows have been confirmed by now and neither output file has been written, so a
    // disagreement leaves no new capture behind.
    if (g_failures > 0) {
        return 1;
    }

    std::vector<wireshark_tools::ExpectedDatagram> datagrams;
    for (const Row &row : rows) {
        std::string reasons;
        for (const std::string &reason : row.reasons) {
            // Two reasons become "first|second"; an accepted row ends with its tab and nothing
            // after it.
            reasons += (reasons.empty() ? "" : "|") + reason;
        }
        datagrams.push_back({false, row.datagram, row.name + "\t" + reasons});
    }
    if (!wireshark_tools::write_expected_capture("orrim-make-malformed", argv[1], argv[2],
                                                 datagrams)) {
        return 1;
    }
    return 0;
}
