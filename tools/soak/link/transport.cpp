/*
 * Carries datagrams between side 0 and side 1, either through two in-memory queues or through two
 * non-blocking UDP sockets on the loopback interface. In both, send finds the receiver as 1 -
 * from_side, and drain empties one side's queue into the caller's sink. The UDP variant is handed
 * out by make_udp_transport once both sockets are bound, because each side needs the other's
 * actual address to send to it and to recognise strays.
 */
#include "link/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace soak {

void MemoryTransport::send(int from_side, const std::vector<uint8_t> &datagram) {
    inbox_[1 - from_side].push_back(datagram);
}

void MemoryTransport::drain(int side, const Sink &sink) {
    auto &inbox = inbox_[side];
    while (!inbox.empty()) {
        // Moved out and popped before the sink runs, so that the sink may itself call send. A
        // datagram it adds to this same inbox is drained by this call too.
        const std::vector<uint8_t> datagram = std::move(inbox.front());
        inbox.pop_front();
        sink(datagram.data(), static_cast<int>(datagram.size()));
    }
}

// The kernel caps the request at its own maximum.
void widen_socket_buffers(int fd) {
    const int buffer_bytes = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
}

namespace {

class UdpTransport final : public Transport {
public:
    ~UdpTransport() override {
        // An entry is still -1 when its socket was never opened, as when open stops at side 0.
        for (int fd : sockets_) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    bool open(const uint16_t (&ports)[2], std::string &error) {
        for (int side = 0; side < 2; ++side) {
            if (!open_socket(side, ports[side], error)) {
                return false;
            }
        }
        return true;
    }

    void send(int from_side, const std::vector<uint8_t> &datagram) override {
        const sockaddr_in &to = addresses_[1 - from_side];
        const ssize_t sent = sendto(sockets_[from_side], datagram.data(), datagram.size(), 0,
                                    reinterpret_cast<const sockaddr *>(&to), sizeof to);
        // A full send buffer also ends up here, since the socket does not block; the datagram is
        // counted and not retried.
        if (sent != static_cast<ssize_t>(datagram.size())) {
            ++send_errors_[from_side];
        }
    }

    void drain(int side, const Sink &sink) override {
        for (;;) {
            sockaddr_in from{};
            socklen_t from_bytes = sizeof from;
            const ssize_t got = recvfrom(sockets_[side], buffer_.data(), buffer_.size(), 0,
                                         reinterpret_cast<sockaddr *>(&from), &from_bytes);
            // Zero is an empty datagram, not an end of stream, and still goes to the sink.
            if (got < 0) {
                return;  // EAGAIN: nothing more waiting
            }
            if (!from_peer(side, from)) {
                ++strays_[side];
                continue;
            }
            sink(buffer_.data(), static_cast<int>(got));
        }
    }

    std::string describe() const override {
        return "UDP 127.0.0.1:" + std::to_string(ntohs(addresses_[0].sin_port)) +
               " <-> 127.0.0.1:" + std::to_string(ntohs(addresses_[1].sin_port));
    }

    uint16_t port(int side) const override { return ntohs(addresses_[side].sin_port); }
    uint64_t send_errors(int side) const override { return send_errors_[side]; }
    uint64_t strays(int side) const override { return strays_[side]; }
    bool real() const override { return true; }

private:
    bool open_socket(int side, uint16_t port, std::string &error) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        // Stored before any check, so that the destructor closes the descriptor when a later step
        // fails.
        sockets_[side] = fd;
        if (fd < 0) {
            error = std::string("socket: ") + std::strerror(errno);
            return false;
        }
        widen_socket_buffers(fd);
        sockaddr_in &address = addresses_[side];
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // getsockname writes the bound address back over the requested one, so a port of 0 becomes
        // the port the kernel chose. send, from_peer and port() all read it from there.
        socklen_t bytes = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &bytes) != 0 ||
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
            error = "bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }

    // Both addresses are in network byte order, so they compare without conversion.
    bool from_peer(int side, const sockaddr_in &from) const {
        const sockaddr_in &peer = addresses_[1 - side];
        return from.sin_port == peer.sin_port && from.sin_addr.s_addr == peer.sin_addr.s_addr;
    }

    int sockets_[2] = {-1, -1};
    sockaddr_in addresses_[2] = {};
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kTransportReceiveBytes);
    uint64_t send_errors_[2] = {};
    uint64_t strays_[2] = {};
};

}  // namespace

std::unique_ptr<Transport> make_udp_transport(uint16_t client_port, uint16_t server_port,
                                              std::string &error) {
    auto transport = std::make_unique<UdpTransport>();
    const uint16_t ports[2] = {client_port, server_port};
    // On failure the transport is destroyed on return, which closes whichever socket was already
    // open.
    if (!transport->open(ports, error)) {
        return nullptr;
    }
    return transport;
}

}  // namespace soak
