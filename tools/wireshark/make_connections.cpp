// Writes a capture of the connection layer for the dissector, and what each
// datagram carried as the library and the documented layout say:
//
//   orrim-make-connections OUT.pcap OUT.expect
//
// A server of one client (UDP port 40000) and the connection library's own
// clients (ports 40001 to 40003) in one program, over an in-memory network
// that delivers every datagram in order: client 1's handshake (request,
// challenge, answer, accept), both sides' messages on a reliable and an
// unreliable channel, quiet ticks with keepalives, a client of another
// application and one that finds the server full (their denials), a request
// of another protocol version from port 40004, three datagrams the library
// drops for their form (a sealed one, an unknown kind, a challenge cut
// short), and client 1's close (its disconnects).
//
// Each line of OUT.expect is one datagram, in capture order, tab-separated
// as tshark prints orrim_connections.kind, .version, .application_id,
// .nonce, .stamp, .mac, .session, .reason and .refusal, orrim.message.length
// and orrim.refusal, then a text the Info column must contain. The version
// and application ids are the senders' settings, the stamp the server's
// time when it sent the challenge, the reasons those the clients'
// disconnected events gave, the message lengths those the receiving object
// delivered while it took the datagram; the nonces, MACs and session ids
// are read with the plain model of support/connections_wire.h, and checked
// against each other along the way (every reply echoes its nonce, every
// session datagram carries the accepted session).

#include <orrim_connections.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "expected_capture.h"
#include "support/connections_wire.h"
#include "support/datagram_network.h"

namespace {

namespace wire = orrim_test::connections_wire;
using orrim_test::Address;
using orrim_test::DatagramNetwork;
using orrim_test::Event;
using orrim_test::Node;
using Frame = wireshark_tools::ExpectedDatagram;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kApplication = 0x0123456789ABCDEFULL;
constexpr uint64_t kOtherApplication = 0x00000000DEADBEEFULL;
constexpr uint16_t kServerPort = 40000;
constexpr double kStep = 0.01;  // s, a tick

std::string hex64(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016" PRIx64, value);
    return text;
}

std::string hex_bytes(const Bytes &bytes, int offset, int count) {
    std::string text;
    char byte[4];
    for (int i = 0; i < count; ++i) {
        std::snprintf(byte, sizeof byte, "%02x", bytes[static_cast<size_t>(offset + i)]);
        text += byte;
    }
    return text;
}

uint64_t time_bits(double time) {
    uint64_t bits = 0;
    std::memcpy(&bits, &time, sizeof bits);
    return bits;
}

// One datagram's expected columns.
struct Columns {
    std::string kind, version, application, nonce, stamp, mac, session, reason, refusal, lengths,
        datagram_refusal, info;
    std::string line() const {
        return kind + "\t" + version + "\t" + application + "\t" + nonce + "\t" + stamp + "\t" +
               mac + "\t" + session + "\t" + reason + "\t" + refusal + "\t" + lengths + "\t" +
               datagram_refusal + "\t" + info;
    }
};

class Capture {
public:
    Capture() {
        network_.latency = 0.0;
        server_ = &add(address(kServerPort), true, kApplication);
    }

    // What a sender of `at` puts in its handshake.
    void expect_sender(const Address &at, uint16_t version, uint64_t application) {
        versions_[at] = version;
        applications_[at] = application;
    }

    Node &add(const Address &at, bool server, uint64_t application) {
        const auto adjust = [application](orrim_config_t &, orrim_messages_config_t &messages,
                                          orrim_connections_config_t &config) {
            config.application_id = application;
            config.max_clients = 1;
            messages.num_channels = 2;
            messages.channels[1].kind = ORRIM_MESSAGES_UNRELIABLE;
        };
        Node &node = server ? network_.add_server(at, adjust) : network_.add_client(at, adjust);
        expect_sender(at, ORRIM_CONNECTIONS_PROTOCOL_VERSION, application);
        return node;
    }

    static Address address(uint16_t port) {
        Address at = orrim_test::address_of(0x7F000001);
        at[2] = static_cast<uint8_t>(port >> 8);
        at[3] = static_cast<uint8_t>(port & 0xFF);
        return at;
    }

    static uint16_t port_of(const Address &at) { return static_cast<uint16_t>(at[2] << 8 | at[3]); }

    Node &server() { return *server_; }
    DatagramNetwork &network() { return network_; }

    // Ticks of every node: update, each datagram in flight to its node (and
    // its line), flush.
    void run(double seconds, const std::vector<Node *> &nodes) {
        for (double end = network_.now + seconds; network_.now < end - 1e-9;) {
            network_.now += kStep;
            for (Node *node : nodes) {
                orrim_connections_update(node->object, network_.now);
            }
            deliver_all();
            for (Node *node : nodes) {
                orrim_connections_flush(node->object, network_.now);
            }
        }
        deliver_all();
    }

    void deliver_all() {
        while (!network_.in_flight.empty()) {
            DatagramNetwork::Datagram datagram = network_.in_flight.front();
            network_.in_flight.pop_front();
            deliver(datagram);
        }
    }

    // A datagram that `to` must drop for its form, counted as malformed.
    bool inject_malformed(const Address &from, Node &to, const Bytes &bytes,
                          const std::string &refusal) {
        const uint64_t before = to.counter(ORRIM_CONNECTIONS_COUNTER_MALFORMED);
        malformed_ = refusal;
        network_.inject(from, to.address, bytes);
        deliver_all();
        malformed_.clear();
        return to.counter(ORRIM_CONNECTIONS_COUNTER_MALFORMED) == before + 1;
    }

    bool write(const char *capture, const char *expect) const {
        return wireshark_tools::write_expected_capture("orrim-make-connections", capture, expect,
                                                       frames_);
    }

    const std::string &failure() const { return failure_; }

    // The reason of the last disconnected event of `node`.
    static int last_reason(const Node &node) {
        for (auto it = node.events.rbegin(); it != node.events.rend(); ++it) {
            if (it->kind == Event::disconnected) {
                return it->reason_or_channel;
            }
        }
        return -1;
    }

    // Denials to `client` are expected with this reason: the one its
    // disconnected event gave.
    void settle_denial_reasons(const Address &client, int reason) {
        for (Frame &frame : frames_) {
            const std::string marker = "reason-of-" + std::to_string(port_of(client));
            const size_t at = frame.expect.find(marker);
            if (at != std::string::npos) {
                frame.expect.replace(at, marker.size(), std::to_string(reason));
                const std::string name =
                    "(" + std::string(orrim_connections_reason_name(reason)) + ")";
                const size_t info = frame.expect.rfind('\t');
                frame.expect.replace(info + 1, std::string::npos, name);
            }
        }
    }

private:
    void deliver(const DatagramNetwork::Datagram &datagram) {
        Node *to = network_.find(datagram.to);
        const size_t events = to != nullptr ? to->events.size() : 0;
        if (to != nullptr) {
            orrim_connections_receive(to->object, datagram.from.data(),
                                      static_cast<int>(datagram.from.size()), datagram.bytes.data(),
                                      static_cast<int>(datagram.bytes.size()), network_.now);
        }
        std::string lengths;
        for (size_t i = events; to != nullptr && i < to->events.size(); ++i) {
            if (to->events[i].kind == Event::message) {
                lengths +=
                    (lengths.empty() ? "" : ",") + std::to_string(to->events[i].bytes.size());
            }
        }
        const bool from_server = datagram.from == server_->address;
        Frame frame;
        frame.from_server = from_server;
        frame.client_port = port_of(from_server ? datagram.to : datagram.from);
        frame.datagram = datagram.bytes;
        frame.expect = malformed_.empty() ? line(datagram, lengths)
                                          : malformed_line(datagram.bytes, malformed_);
        frames_.push_back(frame);
    }

    void fail(const std::string &what) {
        if (failure_.empty()) {
            failure_ = what;
        }
    }

    std::string line(const DatagramNetwork::Datagram &datagram, const std::string &lengths) {
        const Bytes &b = datagram.bytes;
        const Address &client = datagram.from == server_->address ? datagram.to : datagram.from;
        Columns c;
        c.kind = std::to_string(b[0]);
        switch (b[0]) {
            case wire::request:
                c.version = std::to_string(versions_[client]);
                c.application = hex64(applications_[client]);
                nonces_[client] = wire::get(b, wire::RequestLayout::nonce, 8);
                c.nonce = hex64(nonces_[client]);
                c.info = "request";
                break;
            case wire::challenge: {
                wire::Challenge challenge;
                if (!wire::read_challenge(b, challenge) || challenge.nonce != nonces_[client]) {
                    fail("a challenge of another nonce, or not 65 bytes");
                }
                c.nonce = hex64(nonces_[client]);
                c.stamp = hex64(time_bits(network_.now));
                c.mac = hex_bytes(b, wire::ChallengeLayout::mac, wire::mac_bytes);
                c.info = "challenge";
                break;
            }
            case wire::answer:
                c.version = std::to_string(versions_[client]);
                c.application = hex64(applications_[client]);
                c.nonce = hex64(nonces_[client]);
                c.stamp = hex64(wire::get(b, wire::AnswerLayout::stamp, 8));
                c.mac = hex_bytes(b, wire::AnswerLayout::mac, wire::mac_bytes);
                c.info = "answer";
                break;
            case wire::accept:
                sessions_[client] = wire::get(b, wire::AcceptLayout::session, 8);
                c.nonce = hex64(nonces_[client]);
                c.session = hex64(sessions_[client]);
                c.info = "accept";
                break;
            case wire::denial:
                c.nonce = hex64(nonces_[client]);
                c.reason = "reason-of-" + std::to_string(port_of(client));
                c.info = "denial";
                break;
            default:
                if (wire::session_of(b) != sessions_[client]) {
                    fail("a session datagram of another session");
                }
                c.session = hex64(sessions_[client]);
                c.lengths = lengths;
                c.info = (b[0] == wire::payload     ? "payload"
                          : b[0] == wire::keepalive ? "keepalive"
                                                    : "disconnect") +
                         std::string(" session ") + hex64(sessions_[client]);
                break;
        }
        const bool reply = b[0] == wire::challenge || b[0] == wire::accept || b[0] == wire::denial;
        if ((reply && wire::nonce_of(b) != nonces_[client]) ||
            (b[0] == wire::answer &&
             wire::get(b, wire::AnswerLayout::nonce, 8) != nonces_[client])) {
            fail("a handshake datagram of another nonce than its request's");
        }
        return c.line();
    }

    static std::string malformed_line(const Bytes &bytes, const std::string &refusal) {
        Columns c;
        c.kind = std::to_string(bytes[0] & 0x0F);
        c.refusal = refusal;
        c.info = "[refused: " + refusal + "]";
        return c.line();
    }

    DatagramNetwork network_;
    Node *server_ = nullptr;
    std::map<Address, uint16_t> versions_;
    std::map<Address, uint64_t> applications_;
    std::map<Address, uint64_t> nonces_;
    std::map<Address, uint64_t> sessions_;
    std::vector<Frame> frames_;
    std::string failure_;
    std::string malformed_;  // the refusal of the datagram being injected
};

bool connect(Capture &capture, Node &client) {
    return orrim_connections_connect(client.object, capture.server().address.data(),
                                     static_cast<int>(capture.server().address.size()),
                                     capture.network().now) != nullptr;
}

bool send(Node &node, int channel, int bytes) {
    const Bytes message(static_cast<size_t>(bytes), 0x6D);
    return orrim_connection_send(node.connection(0), channel, message.data(), bytes, nullptr) ==
           ORRIM_MESSAGES_OK;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s OUT.pcap OUT.expect\n", argv[0]);
        return 2;
    }
    Capture capture;
    Node &server = capture.server();
    Node &client = capture.add(Capture::address(40001), false, kApplication);
    const std::vector<Node *> pair = {&server, &client};
    bool ok = server.object != nullptr && client.object != nullptr && connect(capture, client);
    capture.run(0.05, pair);
    ok = ok && client.count(Event::connected) == 1 && server.count(Event::connected) == 1;

    // Messages both ways, then quiet ticks: keepalives.
    for (int i = 0; ok && i < 4; ++i) {
        ok = send(client, 0, 10 + 90 * i) && send(client, 1, 3) && send(server, i % 2, 300 + i);
        capture.run(0.03, pair);
    }
    capture.run(0.6, pair);
    ok = ok && server.counter(ORRIM_CONNECTIONS_COUNTER_KEEPALIVES_SENT) > 0 &&
         client.counter(ORRIM_CONNECTIONS_COUNTER_KEEPALIVES_SENT) > 0;

    // Denied: another application, then a full server, then another
    // protocol version from a port with no object.
    Node &stranger = capture.add(Capture::address(40002), false, kOtherApplication);
    Node &late = capture.add(Capture::address(40003), false, kApplication);
    ok = ok && connect(capture, stranger) && connect(capture, late);
    capture.run(0.02, {&server, &client, &stranger, &late});
    capture.settle_denial_reasons(stranger.address, Capture::last_reason(stranger));
    capture.settle_denial_reasons(late.address, Capture::last_reason(late));
    ok = ok && Capture::last_reason(stranger) == ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH &&
         Capture::last_reason(late) == ORRIM_CONNECTIONS_REASON_FULL;
    // No object hears this denial: its reason is the server's counted one.
    const Address other_version = Capture::address(40004);
    capture.expect_sender(other_version, 2, kApplication);
    const uint64_t denials = server.counter(ORRIM_CONNECTIONS_COUNTER_DENIALS_SENT);
    capture.network().inject(other_version, server.address,
                             wire::request_datagram(0x0A0B0C0D0E0F1011ULL, kApplication, 2));
    capture.deliver_all();
    ok = ok && server.counter(ORRIM_CONNECTIONS_COUNTER_DENIALS_SENT) == denials + 1;
    capture.settle_denial_reasons(other_version, ORRIM_CONNECTIONS_REASON_VERSION_MISMATCH);

    // Dropped for their form.
    const Bytes sealed = {wire::payload | wire::sealed_flag, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ok = ok && capture.inject_malformed(client.address, server, sealed,
                                        "flags 0x10 set (0x10 is kept for sealed datagrams)");
    ok = ok && capture.inject_malformed(client.address, server, {9, 0, 0, 0, 0, 0, 0, 0, 0},
                                        "unknown kind 9");
    ok = ok && capture.inject_malformed(client.address, server, Bytes(40, 0), "unknown kind 0");
    Bytes short_challenge(30, 0);
    short_challenge[0] = wire::challenge;
    ok = ok && capture.inject_malformed(server.address, client, short_challenge,
                                        "challenge of 30 bytes, shorter than its 65");

    orrim_connection_close(client.connection(0));
    capture.run(0.02, pair);
    ok = ok && server.count(Event::disconnected) == 1;

    if (!capture.failure().empty()) {
        std::fprintf(stderr, "orrim-make-connections: %s\n", capture.failure().c_str());
        return 1;
    }
    if (!ok) {
        std::fprintf(stderr, "orrim-make-connections: the traffic did not go as planned\n");
        return 1;
    }
    return capture.write(argv[1], argv[2]) ? 0 : 1;
}
