/*
 * Moves the datagrams of one side over a single UDP socket. make_peer_transport() builds the
 * object and opens its socket, bound for a listener and connected otherwise. A connecting side
 * knows its peer from the start; a listener drops what it is asked to send until drain() has
 * learnt the peer's address. From then on, only datagrams from exactly that address and port reach
 * the sink.
 */
#include "two_process/peer_transport.h"

#include "options/options.h"
#include "two_process/address.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace soak {
namespace {

// One side of a two-process run: one socket, and the peer's address, given
// to a connecting side and learnt from the first datagram by a listener.
class PeerTransport final : public Transport {
public:
    // No host given leaves an address of length 0, which drain() takes as leave to accept a peer
    // from any host.
    PeerTransport(int side, const SocketAddress *peer_host)
        : side_(side), peer_host_(peer_host != nullptr ? *peer_host : SocketAddress{}) {}
    ~PeerTransport() override {
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    bool open(const SocketAddress &address, bool listening, std::string &error) {
        fd_ = open_socket(address, SOCK_DGRAM, error);
        if (fd_ < 0) {
            return false;
        }
        widen_socket_buffers(fd_);
        if (listening) {
            if (bind(fd_, reinterpret_cast<const sockaddr *>(&address.storage), address.length) !=
                0) {
                error = "bind UDP " + address.text() + ": " + std::strerror(errno);
                return false;
            }
        } else {
            // Set here because a connecting side may have to send first, before anything has come
            // from which to learn an address.
            peer_ = address;
            peer_known_ = true;
            // Binds an address of the kernel's choice, which describe() names.
            if (connect(fd_, reinterpret_cast<const sockaddr *>(&address.storage),
                        address.length) != 0) {
                error = "connect UDP " + address.text() + ": " + std::strerror(errno);
                return false;
            }
        }
        local_.length = sizeof local_.storage;
        // Asks for the address really in use, so that a listener on port 0 reports the port the
        // kernel chose.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&local_.storage), &local_.length);
        return true;
    }

    void send(int /*from_side*/, const std::vector<uint8_t> &datagram) override {
        // Dropped without counting as a send error: there is nowhere to send it yet.
        if (!peer_known_) {
            return;
        }
        // The destination is given on every call because a listener's socket is never connected;
        // Linux accepts it on a connected UDP socket too.
        const ssize_t sent =
            sendto(fd_, datagram.data(), datagram.size(), 0,
                   reinterpret_cast<const sockaddr *>(&peer_.storage), peer_.length);
        if (sent != static_cast<ssize_t>(datagram.size())) {
            ++send_errors_;
        }
    }

    // Reads until the socket is empty, which needs the non-blocking socket of open_socket(): on a
    // blocking one the last recvfrom would hang the tick.
    void drain(int /*side*/, const Sink &sink) override {
        for (;;) {
            SocketAddress from;
            from.length = sizeof from.storage;
            const ssize_t got = recvfrom(fd_, buffer_.data(), buffer_.size(), 0,
                                         reinterpret_cast<sockaddr *>(&from.storage), &from.length);
            if (got < 0) {
                // EAGAIN: nothing more waiting; an ICMP error is reported
                // once, and the next call reads on.
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    return;
                }
                continue;
            }
            // Learning comes before the stray test, so the datagram that reveals the peer is
            // itself delivered. The TCP connection gives only the host, as the peer's UDP port
            // differs from its TCP one.
            if (!peer_known_ && (peer_host_.length == 0 || same_host(from, peer_host_))) {
                peer_ = from;
                peer_known_ = true;
            }
            if (!peer_known_ || !same_address(from, peer_)) {
                ++strays_;
                continue;
            }
            // The next recvfrom overwrites buffer_, so the sink has to use or copy the bytes
            // before it returns.
            sink(buffer_.data(), static_cast<int>(got));
        }
    }

    std::string describe() const override {
        return "UDP " + local_.text() + " <-> " + (peer_known_ ? peer_.text() : "?");
    }
    // The peer's port reads 0 until its address is known, because the storage starts zeroed.
    uint16_t port(int side) const override {
        const SocketAddress &address = side == side_ ? local_ : peer_;
        return ntohs(address.family() == AF_INET6
                         ? reinterpret_cast<const sockaddr_in6 &>(address.storage).sin6_port
                         : reinterpret_cast<const sockaddr_in &>(address.storage).sin_port);
    }
    // This process counts only its own side; the peer's figure is not known here and reads 0.
    uint64_t send_errors(int side) const override { return side == side_ ? send_errors_ : 0; }
    uint64_t strays(int side) const override { return side == side_ ? strays_ : 0; }
    bool real() const override { return true; }
    bool peer_known() const override { return peer_known_; }

private:
    int side_;
    SocketAddress peer_host_;  // empty: any
    int fd_ = -1;
    SocketAddress local_;
    SocketAddress peer_;
    bool peer_known_ = false;
    std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kTransportReceiveBytes);
    uint64_t send_errors_ = 0;
    uint64_t strays_ = 0;
};

}  // namespace

std::unique_ptr<Transport> make_peer_transport(const Options &options, const SocketAddress &address,
                                               const SocketAddress *peer_host, std::string &error) {
    auto transport = std::make_unique<PeerTransport>(local_side(options), peer_host);
    // On failure the unique_ptr destroys the transport, and its destructor closes a socket that
    // was already opened.
    if (!transport->open(address, options.mode == Mode::listen, error)) {
        return nullptr;
    }
    return transport;
}

}  // namespace soak
