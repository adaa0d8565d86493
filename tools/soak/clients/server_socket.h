// The sockets of a load run (orrim-soak --clients): each client's and the
// server's one, all on 127.0.0.1. The server's receives with recvmsg, so
// that SO_RXQ_OVFL's count of the datagrams the kernel dropped for want of
// room comes along, and hands each datagram on with its source address as
// the kernel gave it, the bytes that the connection library keys its
// connections by; with --batch it makes up to kBatch datagrams a system
// call each way, with recvmmsg and sendmmsg.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace soak {

// A non-blocking UDP socket on 127.0.0.1, the port the kernel's choice;
// -1, with `error`, when it cannot be had.
int open_loopback_socket(sockaddr_in &bound, std::string &error);

// The port of an address that is a struct sockaddr_in, else 0.
uint16_t address_port(const uint8_t *address, int address_bytes);

class ServerSocket {
public:
    static constexpr int kBatch = 64;

    // Owns `fd`. `largest_datagram` bounds what one batch slot holds.
    ServerSocket(int fd, bool batch, size_t largest_datagram);
    ~ServerSocket();
    ServerSocket(const ServerSocket &) = delete;
    ServerSocket &operator=(const ServerSocket &) = delete;

    using Sink = std::function<void(const uint8_t *address, int address_bytes, const uint8_t *data,
                                    int bytes)>;

    // Hands every waiting datagram to the sink with its source address.
    void drain(const Sink &sink);

    // Without --batch sends at once; with it, queues and sends in batches.
    void send_to(const uint8_t *address, int address_bytes, const uint8_t *data, int bytes);

    // Sends what send_to queued.
    void flush();

    uint32_t dropped() const { return dropped_; }
    uint64_t send_errors() const { return send_errors_; }

private:
    int receive_one(mmsghdr &message);
    void take_drop_count(msghdr &message);

    int fd_;
    int batch_;
    size_t slot_bytes_;
    std::vector<uint8_t> in_;
    std::vector<uint8_t> out_;
    sockaddr_storage to_[kBatch] = {};
    socklen_t to_bytes_[kBatch] = {};
    iovec out_data_[kBatch] = {};
    int queued_ = 0;
    uint32_t dropped_ = 0;  // the kernel's count since the socket was opened
    uint64_t send_errors_ = 0;
};

}  // namespace soak
