// What the loopback socket benchmarks share: a UDP socket on 127.0.0.1
// whose receives are bounded by a time-out, with one-by-one and batched
// (sendmmsg/recvmmsg) transfers, and a timer that adds up blocks of work
// so that several kinds can be timed side by side in one loop.

#ifndef ORRIM_BENCH_LOOPBACK_H
#define ORRIM_BENCH_LOOPBACK_H

#include <netinet/in.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>

namespace orrim_bench {

constexpr int receive_buffer_bytes = 2048;

// The most datagrams one batched call moves.
constexpr int max_batch_datagrams = 16;

// Datagrams received in one batch: each in its own buffer, with its length.
struct received_batch {
    uint8_t data[max_batch_datagrams][receive_buffer_bytes];
    int bytes[max_batch_datagrams];
    int count = 0;
};

// A UDP socket bound to an ephemeral port of 127.0.0.1, whose blocking
// receives give up after 200 ms.
class loopback_socket {
public:
    loopback_socket();
    ~loopback_socket();
    loopback_socket(const loopback_socket &) = delete;
    loopback_socket &operator=(const loopback_socket &) = delete;

    bool ok() const { return fd_ >= 0; }

    void send_to(const loopback_socket &peer, const uint8_t *data, int bytes) const;

    // The datagram's length, or -1 when none came within the time-out.
    int receive(uint8_t *buffer) const;

    // Sends `count` (at most max_batch_datagrams) datagrams to the peer in
    // as few sendmmsg calls as the kernel takes them in; returns how many
    // went out.
    int send_batch(const loopback_socket &peer, const iovec *datagrams, int count) const;

    // Receives up to `count` datagrams with recvmmsg, waiting for the first
    // of each call only, until `count` have come or one call finds none
    // within the time-out; returns the number received into `batch`.
    int receive_batch(received_batch *batch, int count) const;

private:
    int fd_ = -1;
    sockaddr_in address_{};
};

// Adds up the wall time and the items (packets, messages) of blocks of work.
class block_timer {
public:
    template <typename Work>
    void run(Work work, int items) {
        const auto start = std::chrono::steady_clock::now();
        work();
        nanoseconds_ +=
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count();
        items_ += items;
    }

    double per_item() const { return items_ > 0 ? nanoseconds_ / items_ : 0.0; }

private:
    double nanoseconds_ = 0.0;
    double items_ = 0.0;
};

}  // namespace orrim_bench

#endif  // ORRIM_BENCH_LOOPBACK_H
