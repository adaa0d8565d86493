/*
 * Wraps one non-blocking UDP socket on the loopback address so that many datagrams can pass with
 * few system calls. Outgoing datagrams are copied into slots by send_to and leave on flush, or
 * when the slots run out; incoming ones are read by drain into slots of their own and handed to a
 * sink one at a time. With batching off the batch size is one, and sends go straight out. The
 * kernel's count of dropped datagrams is picked up along the way from data attached to received
 * messages.
 */
#include "clients/server_socket.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace soak {

// The port is left at zero, so the kernel picks a free one, and getsockname then writes it into
// bound for the caller. On success the caller owns the descriptor.
int open_loopback_socket(sockaddr_in &bound, std::string &error) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    bound = {};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t bytes = sizeof bound;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&bound), sizeof bound) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bytes) != 0) {
        // The error text is made before close, which may change errno.
        error = std::string("bind 127.0.0.1: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// Returns 0 for an address of another size or family. The bytes are copied into a sockaddr_in
// because a byte pointer need not be aligned for one.
uint16_t address_port(const uint8_t *address, int address_bytes) {
    sockaddr_in in{};
    if (address_bytes != static_cast<int>(sizeof in)) {
        return 0;
    }
    std::memcpy(&in, address, sizeof in);
    return in.sin_family == AF_INET ? ntohs(in.sin_port) : 0;
}

// Takes over fd, which the destructor closes. The largest datagram sets the slot size for both
// directions.
ServerSocket::ServerSocket(int fd, bool batch, size_t largest_datagram)
    : fd_(fd), batch_(batch ? kBatch : 1), slot_bytes_(largest_datagram) {
    const int on = 1;
    // Asks the kernel to attach its drop count to received datagrams, where take_drop_count finds
    // it.
    setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
    // A tick's datagrams from every client arrive in one burst. The kernel
    // caps SO_RCVBUF at net.core.rmem_max (often 208 KB, room for about a
    // hundred datagrams); a privileged process may go past it.
    const int buffer_bytes = 32 << 20;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0) {
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
    }
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0) {
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    }
    // Each buffer is one block cut into equal slots, with slot i starting at i * slot_bytes_.
    in_.resize(static_cast<size_t>(batch_) * slot_bytes_);
    out_.resize(static_cast<size_t>(batch_) * slot_bytes_);
}

ServerSocket::~ServerSocket() { close(fd_); }

// The pointers given to the sink are good only during the call, since the next round reads into
// the same slots.
void ServerSocket::drain(const Sink &sink) {
    for (;;) {
        mmsghdr messages[kBatch] = {};
        sockaddr_storage from[kBatch];
        iovec data[kBatch];
        alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(uint32_t))];
        // The headers are filled in anew every round because the kernel overwrites the address and
        // control lengths with what it actually stored.
        for (int i = 0; i < batch_; ++i) {
            data[i] = {in_.data() + static_cast<size_t>(i) * slot_bytes_, slot_bytes_};
            msghdr &m = messages[i].msg_hdr;
            m.msg_name = &from[i];
            m.msg_namelen = sizeof from[i];
            m.msg_iov = &data[i];
            m.msg_iovlen = 1;
            m.msg_control = control[i];
            m.msg_controllen = sizeof control[i];
        }
        // An empty queue gives -1 from recvmmsg or 0 from receive_one. Either way the loop below
        // is skipped and the short count ends the drain.
        const int got = batch_ > 1 ? recvmmsg(fd_, messages, static_cast<unsigned>(batch_),
                                              MSG_DONTWAIT, nullptr)
                                   : receive_one(messages[0]);
        for (int i = 0; i < got; ++i) {
            take_drop_count(messages[i].msg_hdr);
            sink(reinterpret_cast<const uint8_t *>(&from[i]),
                 static_cast<int>(messages[i].msg_hdr.msg_namelen),
                 static_cast<const uint8_t *>(data[i].iov_base),
                 static_cast<int>(messages[i].msg_len));
        }
        // A full batch may have left more behind, so another round follows. With a batch of 32 and
        // 40 waiting, the rounds return 32 and 8, and the second one ends the loop.
        if (got < batch_) {
            return;  // the queue is empty
        }
    }
}

void ServerSocket::send_to(const uint8_t *address, int address_bytes, const uint8_t *data,
                           int bytes) {
    const auto size = static_cast<size_t>(bytes);
    // The length decides how much is copied into a sockaddr_storage further down, so one that does
    // not fit is counted as a send error and dropped.
    if (address_bytes < 1 || address_bytes > static_cast<int>(sizeof(sockaddr_storage))) {
        ++send_errors_;
        return;
    }
    // A datagram larger than a slot cannot be queued and takes the direct path even when batching
    // is on.
    if (batch_ == 1 || size > slot_bytes_) {
        flush();  // what is queued goes first
        if (sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr *>(address),
                   static_cast<socklen_t>(address_bytes)) != static_cast<ssize_t>(size)) {
            ++send_errors_;
        }
        return;
    }
    if (queued_ == batch_) {
        flush();
    }
    // Address and payload are both copied, so the caller may reuse its buffers as soon as this
    // returns.
    std::memcpy(&to_[queued_], address, static_cast<size_t>(address_bytes));
    to_bytes_[queued_] = static_cast<socklen_t>(address_bytes);
    uint8_t *slot = out_.data() + static_cast<size_t>(queued_) * slot_bytes_;
    std::memcpy(slot, data, size);
    out_data_[queued_] = {slot, size};
    ++queued_;
}

// sendmmsg may accept only part of the queue, so the loop goes on from the first unsent entry. If
// 10 are queued, 6 go out and the next call fails, 4 are added to the errors and are not tried
// again. An empty queue makes no system call.
void ServerSocket::flush() {
    mmsghdr messages[kBatch] = {};
    for (int i = 0; i < queued_; ++i) {
        msghdr &m = messages[i].msg_hdr;
        m.msg_name = &to_[i];
        m.msg_namelen = to_bytes_[i];
        m.msg_iov = &out_data_[i];
        m.msg_iovlen = 1;
    }
    int sent = 0;
    while (sent < queued_) {
        const int now = sendmmsg(fd_, messages + sent, static_cast<unsigned>(queued_ - sent), 0);
        if (now <= 0) {
            send_errors_ += static_cast<uint64_t>(queued_ - sent);
            break;
        }
        sent += now;
    }
    queued_ = 0;
}

// Returns a count of messages like recvmmsg, not of bytes, so an empty datagram still gives 1 and
// does not end the drain.
int ServerSocket::receive_one(mmsghdr &message) {
    const ssize_t got = recvmsg(fd_, &message.msg_hdr, MSG_DONTWAIT);
    if (got < 0) {
        return 0;
    }
    message.msg_len = static_cast<unsigned>(got);
    return 1;
}

void ServerSocket::take_drop_count(msghdr &message) {
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
            // The kernel's count runs from the socket's start, so the new value replaces the old
            // one: 3 followed by 5 means 5 drops, not 8.
            std::memcpy(&dropped_, CMSG_DATA(c), sizeof dropped_);
        }
    }
}

}  // namespace soak
