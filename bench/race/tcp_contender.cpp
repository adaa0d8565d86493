// TCP in the race: one connection from namespace a to namespace b with
// TCP_NODELAY and the contender's congestion control (TCP_CONGESTION),
// every message on the same stream behind a 4-byte big-endian length. The
// sender keeps what the socket cannot take yet in a buffer of its own and
// writes as soon as the socket has room, so a message is handed over on
// time even while a large one is still going out; the receiver reads
// whatever arrives and takes each message once its last byte is in.

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "race.h"

namespace orrim_race {

namespace {

constexpr int kLengthBytes = 4;
constexpr int kReadBytes = 256 * 1024;
// Longest wait in one poll, so that the loop sees the end of the run.
constexpr int64_t kPollNs = 2'000'000;

struct socket_holder {
    int fd = -1;
    ~socket_holder() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

bool set_options(int fd, const char *congestion, run_shared &shared) {
    const int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, congestion, std::strlen(congestion)) != 0) {
        shared.report(std::string("cannot set TCP_NODELAY or TCP_CONGESTION ") + congestion + ": " +
                          std::strerror(errno),
                      true);
        return false;
    }
    return true;
}

// Waits for `events` on fd until `until_ns` or kPollNs from now; the revents.
int wait_for(int fd, short events, int64_t until_ns) {
    const int64_t left = std::clamp<int64_t>(until_ns - clock_now_ns(), 0, kPollNs);
    timespec timeout{0, static_cast<long>(left)};
    pollfd entry{fd, events, 0};
    return ppoll(&entry, 1, &timeout, nullptr) > 0 ? entry.revents : 0;
}

uint32_t read_length(const uint8_t *at) {
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

// Takes every whole message at the front of `stream`; false on a length
// that no message has, after which the stream cannot be read on.
bool take_messages(std::vector<uint8_t> &stream, delivery_log &log) {
    size_t at = 0;
    while (stream.size() - at >= kLengthBytes) {
        const uint32_t length = read_length(stream.data() + at);
        if (length > static_cast<uint32_t>(kLargeBytes)) {
            return false;
        }
        if (stream.size() - at - kLengthBytes < length) {
            break;
        }
        log.take(stream.data() + at + kLengthBytes, static_cast<int>(length));
        at += kLengthBytes + length;
    }
    stream.erase(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
}

int accept_one(int listener, run_shared &shared) {
    const int64_t give_up = clock_now_ns() + static_cast<int64_t>(kConnectS * kNsPerS);
    while (shared.running() && clock_now_ns() < give_up) {
        if ((wait_for(listener, POLLIN, give_up) & POLLIN) != 0) {
            return accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
        }
    }
    return -1;
}

bool connect_to_receiver(int fd, const run_settings &settings, run_shared &shared) {
    const sockaddr_in there = address_of(kAddressB, settings.port_b);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&there), sizeof there) != 0 &&
        errno != EINPROGRESS) {
        shared.report(std::string("connect: ") + std::strerror(errno), true);
        return false;
    }
    const int64_t give_up = clock_now_ns() + static_cast<int64_t>(kConnectS * kNsPerS);
    while (shared.running() && clock_now_ns() < give_up) {
        if ((wait_for(fd, POLLOUT, give_up) & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            int error = 0;
            socklen_t bytes = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &bytes);
            if (error == 0) {
                return true;
            }
            shared.report(std::string("connect: ") + std::strerror(error), true);
            return false;
        }
    }
    shared.report("the connection was never established", true);
    return false;
}

// The sender's bytes that the socket has not taken yet.
class pending_stream {
public:
    void add(const uint8_t *message, int bytes) {
        const auto length = static_cast<uint32_t>(bytes);
        for (int i = 0; i < kLengthBytes; ++i) {
            bytes_.push_back(static_cast<uint8_t>(length >> (24 - 8 * i)));
        }
        bytes_.insert(bytes_.end(), message, message + bytes);
    }
    bool empty() const { return front_ == bytes_.size(); }
    // Writes what the socket takes; false on an error other than a full socket.
    bool write_to(int fd) {
        while (!empty()) {
            const ssize_t sent =
                send(fd, bytes_.data() + front_, bytes_.size() - front_, MSG_NOSIGNAL);
            if (sent < 0) {
                return errno == EAGAIN || errno == EWOULDBLOCK;
            }
            front_ += static_cast<size_t>(sent);
        }
        bytes_.clear();
        front_ = 0;
        return true;
    }

private:
    std::vector<uint8_t> bytes_;
    size_t front_ = 0;
};

}  // namespace

void tcp_receive(const run_settings &settings, run_shared &shared, delivery_log &log) {
    socket_holder listener;
    listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int on = 1;
    setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in here = address_of(kAddressB, settings.port_b);
    if (listener.fd < 0 ||
        bind(listener.fd, reinterpret_cast<const sockaddr *>(&here), sizeof here) != 0 ||
        listen(listener.fd, 1) != 0) {
        shared.report(std::string("cannot listen: ") + std::strerror(errno), true);
        return;
    }
    shared.receiver_ready = true;
    socket_holder connection;
    connection.fd = accept_one(listener.fd, shared);
    if (connection.fd < 0 || !set_options(connection.fd, settings.who->congestion, shared)) {
        shared.report("no connection was accepted", true);
        return;
    }
    std::vector<uint8_t> stream;
    std::vector<uint8_t> chunk(kReadBytes);
    while (shared.running()) {
        if ((wait_for(connection.fd, POLLIN, INT64_MAX) & (POLLIN | POLLHUP)) == 0) {
            continue;
        }
        const ssize_t bytes = recv(connection.fd, chunk.data(), chunk.size(), 0);
        if (bytes == 0 || (bytes < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            shared.report("the connection closed early", true);
            return;
        }
        if (bytes > 0) {
            stream.insert(stream.end(), chunk.begin(), chunk.begin() + bytes);
            if (!take_messages(stream, log)) {
                shared.report("a length that no message has", true);
                return;
            }
        }
        if (log.complete()) {
            shared.done = true;
        }
    }
}

void tcp_send(const run_settings &settings, run_shared &shared) {
    if (!wait_for_receiver(shared)) {
        return;
    }
    socket_holder connection;
    connection.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connection.fd < 0 || !set_options(connection.fd, settings.who->congestion, shared) ||
        !connect_to_receiver(connection.fd, settings, shared)) {
        return;
    }
    const int64_t start = start_traffic(shared);
    traffic_plan plan(settings.seconds, start);
    pending_stream pending;
    std::vector<uint8_t> buffer(kLargeBytes);
    while (shared.running()) {
        wait_for(connection.fd, pending.empty() ? 0 : POLLOUT, plan.next_due_ns());
        message_kind kind{};
        uint32_t number = 0;
        while (plan.take_due(clock_now_ns(), &kind, &number)) {
            message_write(buffer.data(), kind, number, clock_now_ns());
            pending.add(buffer.data(), message_bytes(kind));
            ++(kind == message_kind::small ? shared.small_sent : shared.large_sent);
        }
        if (!pending.write_to(connection.fd)) {
            shared.report(std::string("send: ") + std::strerror(errno), true);
            return;
        }
        if (plan.finished()) {
            finish_sending(shared);
        }
    }
}

}  // namespace orrim_race
