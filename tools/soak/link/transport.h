// How datagrams travel once the link lets them go: real UDP sockets on the
// loopback interface, or in-memory inboxes for simulated runs. Side 0 is the
// client, side 1 the server; a datagram sent by one side goes to the other.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace soak {

class Transport {
public:
    using Sink = std::function<void(const uint8_t *data, int bytes)>;

    virtual ~Transport() = default;
    virtual void send(int from_side, const std::vector<uint8_t> &datagram) = 0;
    // Hands every datagram waiting for the side to the sink.
    virtual void drain(int side, const Sink &sink) = 0;
    virtual std::string describe() const = 0;
    // The side's UDP port, as bound or, in memory, as a capture shows it.
    virtual uint16_t port(int side) const = 0;
    // Datagrams the side could not send, or that came to it from an address
    // other than its peer's.
    virtual uint64_t send_errors(int /*side*/) const { return 0; }
    virtual uint64_t strays(int /*side*/) const { return 0; }
    // Whether datagrams travel through the kernel's sockets.
    virtual bool real() const { return false; }
    // Whether the peer's address is known, so that datagrams can be sent.
    virtual bool peer_known() const { return true; }
};

class MemoryTransport final : public Transport {
public:
    MemoryTransport(uint16_t client_port, uint16_t server_port)
        : ports_{client_port, server_port} {}

    void send(int from_side, const std::vector<uint8_t> &datagram) override;
    void drain(int side, const Sink &sink) override;
    std::string describe() const override { return "simulated link, virtual clock"; }
    uint16_t port(int side) const override { return ports_[side]; }

private:
    std::deque<std::vector<uint8_t>> inbox_[2];
    uint16_t ports_[2];
};

// Binds the client and the server to 127.0.0.1 on the given ports, 0 letting
// the kernel choose. Returns null and sets `error` when the sockets cannot be
// set up.
std::unique_ptr<Transport> make_udp_transport(uint16_t client_port, uint16_t server_port,
                                              std::string &error);

// Large enough for the longest datagram any setting can produce, so that
// nothing is truncated unnoticed.
inline constexpr size_t kTransportReceiveBytes = 1 << 21;

// Widens a socket's buffers, so that bursts of fragments do not overflow
// the kernel's queue between two ticks.
void widen_socket_buffers(int fd);

}  // namespace soak
