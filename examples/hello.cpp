// hello.cpp: the smallest complete use of orrim from C++, through orrim.hpp.
//
// Two endpoints, "alice" and "bob", live in one process. Instead of a
// socket, each endpoint's transmit lambda drops its datagrams in an
// in-memory mailbox, and the main loop hands them to the other endpoint.
// A real program does the same with sendto() and recvfrom().
//
// Each side sends four payloads, one of them large enough to be cut into
// fragments; then both print what was acknowledged and their statistics.

#include <orrim.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

namespace {

using Datagram = std::vector<uint8_t>;

// What each side keeps: its endpoint, the datagrams waiting for it, and
// what it has seen.
struct Side {
    std::string_view name;
    std::vector<Datagram> inbox;  // our stand-in for a UDP socket
    int payloads_received = 0;
    int acks_received = 0;
    std::optional<orrim::Endpoint> endpoint;
};

// The lambdas capture the two sides; orrim calls them from inside send and
// receive. The bytes they get are valid only during the call, so transmit
// copies them.
std::optional<orrim::Endpoint> create_endpoint(Side &self, Side &peer, double time) {
    orrim::Config config;  // the defaults; change what you need
    config.name(self.name);
    return orrim::Endpoint::create(
        config,
        [&peer](uint16_t, orrim::ByteView datagram) {
            peer.inbox.emplace_back(datagram.begin(), datagram.end());
        },
        [&self](uint16_t sequence, orrim::ByteView payload) {
            std::printf("%.*s received packet %u: %zu bytes, starting \"%.5s\"\n",
                        static_cast<int>(self.name.size()), self.name.data(),
                        static_cast<unsigned>(sequence), payload.size(),
                        reinterpret_cast<const char *>(payload.data()));
            ++self.payloads_received;
            return true;  // accept it; false would leave it unacknowledged
        },
        time);
}

// Feeds every waiting datagram to its endpoint: the recvfrom() loop.
void deliver(Side &to) {
    std::vector<Datagram> waiting;
    waiting.swap(to.inbox);
    for (const Datagram &datagram : waiting) {
        to.endpoint->receive(datagram);
    }
}

// Which of our packets got through. Clear the list once read, or it fills.
void print_acks(Side &side) {
    const orrim::AckView acks = side.endpoint->acks();
    std::printf("%.*s: %zu of its packets acknowledged:", static_cast<int>(side.name.size()),
                side.name.data(), acks.size());
    for (uint16_t sequence : acks) {
        std::printf(" %u", static_cast<unsigned>(sequence));
    }
    std::printf("\n");
    side.acks_received += static_cast<int>(acks.size());
    side.endpoint->clear_acks();
}

void print_statistics(const Side &side) {
    const orrim::Stats stats = side.endpoint->stats();
    const orrim::Counters counters = side.endpoint->counters();
    const int width = static_cast<int>(side.name.size());
    std::printf("%.*s: rtt %.1f ms (min %.1f, max %.1f, avg %.1f), jitter %.1f / %.1f / %.1f ms\n",
                width, side.name.data(), double(stats.rtt), double(stats.rtt_min),
                double(stats.rtt_max), double(stats.rtt_avg), double(stats.jitter_avg_vs_min_rtt),
                double(stats.jitter_max_vs_min_rtt), double(stats.jitter_stddev_vs_avg_rtt));
    std::printf("%.*s: packet loss %.1f%%, bandwidth sent %.1f / received %.1f / acked %.1f kbps\n",
                width, side.name.data(), double(stats.packet_loss),
                double(stats.sent_bandwidth_kbps), double(stats.received_bandwidth_kbps),
                double(stats.acked_bandwidth_kbps));
    std::printf(
        "%.*s: packets sent %llu, received %llu, acked %llu; fragments sent %llu, "
        "received %llu\n",
        width, side.name.data(),
        static_cast<unsigned long long>(counters[orrim::Counter::PacketsSent]),
        static_cast<unsigned long long>(counters[orrim::Counter::PacketsReceived]),
        static_cast<unsigned long long>(counters[orrim::Counter::PacketsAcked]),
        static_cast<unsigned long long>(counters[orrim::Counter::FragmentsSent]),
        static_cast<unsigned long long>(counters[orrim::Counter::FragmentsReceived]));
}

}  // namespace

int main() {
    Side alice;
    Side bob;
    alice.name = "alice";
    bob.name = "bob";
    double time = 0.0;  // seconds; orrim never reads a clock, you tell it the time

    alice.endpoint = create_endpoint(alice, bob, time);
    bob.endpoint = create_endpoint(bob, alice, time);
    if (!alice.endpoint || !bob.endpoint) {
        std::fprintf(stderr, "could not create the endpoints\n");  // the reason was logged
        return 1;
    }

    // Above the default fragment_threshold of 1024: sent as 3 fragments.
    std::vector<uint8_t> big(3000, 'x');
    std::copy_n("large", 5, big.begin());
    const std::string_view words[4] = {"hello", "world", {}, "bye!!"};  // tick 2 sends big

    // A game loop of four ticks, 1/60 s apart. Each tick: tell the endpoints
    // the time, send, then deliver what the other side sent.
    for (int tick = 0; tick < 4; ++tick) {
        time += 1.0 / 60.0;
        alice.endpoint->update(time);
        bob.endpoint->update(time);
        if (tick == 2) {
            alice.endpoint->send(big);
            bob.endpoint->send(big);
        } else {
            alice.endpoint->send(words[tick]);
            bob.endpoint->send(words[tick]);
        }
        deliver(bob);
        deliver(alice);
    }

    // Acknowledgements ride on the packets going the other way: a side
    // learns that its packet arrived when the peer's next packet does, so
    // packets 0 to 2 are acknowledged here and packet 3 would be by the
    // peer's next send. Nothing is resent; that decision is yours.
    print_acks(alice);
    print_acks(bob);

    // Packet loss and bandwidth look at an older part of the history (the
    // default tables hold 256 packets): after four packets they read 0.
    alice.endpoint->update(time);
    bob.endpoint->update(time);
    print_statistics(alice);
    print_statistics(bob);

    const bool ok = alice.payloads_received == 4 && bob.payloads_received == 4 &&
                    alice.acks_received == 3 && bob.acks_received == 3;
    return ok ? 0 : 1;
}
