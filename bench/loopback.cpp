/*
 * Wraps a loopback UDP socket with single and batched transfers. The constructor binds it and
 * records the address the kernel gave it, which other sockets then use as the destination when
 * sending to this one. If any setup step fails the descriptor goes back to -1, so ok() is to be
 * checked before a transfer.
 */
#include "loopback.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

namespace orrim_bench {

loopback_socket::loopback_socket() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_ < 0) {
        return;
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    any.sin_port = 0;
    timeval timeout{};
    timeout.tv_usec = 200000;
    socklen_t length = sizeof address_;
    // The order matters: getsockname can report the chosen port only after bind has replaced port
    // 0. The first failure skips the rest and closes the socket.
    if (bind(fd_, reinterpret_cast<const sockaddr *>(&any), sizeof any) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address_), &length) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

loopback_socket::~loopback_socket() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

void loopback_socket::send_to(const loopback_socket &peer, const uint8_t *data, int bytes) const {
    sendto(fd_, data, static_cast<size_t>(bytes), 0,
           reinterpret_cast<const sockaddr *>(&peer.address_), sizeof peer.address_);
}

int loopback_socket::receive(uint8_t *buffer) const {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // The buffer must hold receive_buffer_bytes; a longer datagram is cut to that size. The
    // sender's address is not passed on.
    const ssize_t bytes = recvfrom(fd_, buffer, receive_buffer_bytes, 0,
                                   reinterpret_cast<sockaddr *>(&from), &length);
    return static_cast<int>(bytes);
}

int loopback_socket::send_batch(const loopback_socket &peer, const iovec *datagrams,
                                int count) const {
    mmsghdr messages[max_batch_datagrams]{};
    // Requests beyond the array are cut, so asking for 20 sends at most 16.
    count = std::min(count, max_batch_datagrams);
    for (int i = 0; i < count; ++i) {
        messages[i].msg_hdr.msg_name = const_cast<sockaddr_in *>(&peer.address_);
        messages[i].msg_hdr.msg_namelen = sizeof peer.address_;
        messages[i].msg_hdr.msg_iov = const_cast<iovec *>(&datagrams[i]);
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // A datagram socket may take fewer than asked for; every call moves at
    // least one or fails, so the loop is bounded by `count`.
    int sent = 0;
    while (sent < count) {
        // Resumes after those already taken: if the first call moves 10 of 16, the next starts at
        // messages[10] and asks for 6.
        const int moved =
            sendmmsg(fd_, messages + sent, static_cast<unsigned int>(count - sent), 0);
        if (moved <= 0) {
            break;
        }
        sent += moved;
    }
    return sent;
}

int loopback_socket::receive_batch(received_batch *batch, int count) const {
    count = std::min(count, max_batch_datagrams);
    iovec buffers[max_batch_datagrams];
    mmsghdr messages[max_batch_datagrams]{};
    for (int i = 0; i < count; ++i) {
        // The kernel writes straight into the caller's batch, so slot i of data matches slot i of
        // bytes.
        buffers[i] = {batch->data[i], receive_buffer_bytes};
        messages[i].msg_hdr.msg_iov = &buffers[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    batch->count = 0;
    while (batch->count < count) {
        // Blocks for one datagram, then takes whatever else is queued. If 5 of 16 are there, the
        // next call asks for 11. A time-out returns -1 and ends the loop, keeping what came
        // earlier.
        const int got =
            recvmmsg(fd_, messages + batch->count, static_cast<unsigned int>(count - batch->count),
                     MSG_WAITFORONE, nullptr);
        if (got <= 0) {
            break;
        }
        for (int i = batch->count; i < batch->count + got; ++i) {
            batch->bytes[i] = static_cast<int>(messages[i].msg_len);
        }
        batch->count += got;
    }
    return batch->count;
}

}  // namespace orrim_bench
