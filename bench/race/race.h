// The latency race: what one run of one contender shares between its two
// sides (a sender in namespace a, a receiver in namespace b, one thread
// each), the traffic both sides agree on, and the contenders.
//
// Traffic: 100-byte messages at 60 a second and one 64 KiB message every
// 5 s (the first 1 s in), each stamped with the CLOCK_MONOTONIC time at
// which the sender handed it over, which the namespaces share, and filled
// with a pattern that depends on its kind, its number and each byte's
// place. The receiver checks the length and the pattern, counts duplicates
// and messages that arrive behind a later one of their kind, and takes the
// one-way latency from the stamp to the moment the message is in its hands.

#ifndef ORRIM_RACE_RACE_H
#define ORRIM_RACE_RACE_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace orrim_race {

constexpr int kSmallBytes = 100;
constexpr int kLargeBytes = 65536;
constexpr int kSmallPerSecond = 60;
constexpr double kLargeFirstS = 1.0;
constexpr double kLargePeriodS = 5.0;
// From the moment the sender is connected to its first message.
constexpr double kStartS = 0.3;
// After the last send, what is still missing may take this long to arrive.
constexpr double kDrainS = 15.0;
// A sender that has no connection by then gives up.
constexpr double kConnectS = 20.0;
constexpr int64_t kNsPerS = 1'000'000'000;

constexpr const char *kAddressA = "10.77.0.1";
constexpr const char *kAddressB = "10.77.0.2";

int64_t clock_now_ns();
void clock_sleep_until_ns(int64_t when_ns);

enum class message_kind : uint32_t { small = 1, large = 2 };

constexpr int message_bytes(message_kind kind) {
    return kind == message_kind::small ? kSmallBytes : kLargeBytes;
}

// Where the fields of a message sit; each integer big-endian.
struct message_layout {
    static constexpr int kind = 0;      // 4 bytes
    static constexpr int number = 4;    // 4 bytes, from 0 within the kind
    static constexpr int sent_ns = 8;   // 8 bytes, CLOCK_MONOTONIC
    static constexpr int pattern = 16;  // to the end
};

// Fills `bytes` bytes (message_bytes(kind)) at `data`.
void message_write(uint8_t *data, message_kind kind, uint32_t number, int64_t sent_ns);

// The sender's schedule from `start_ns`: small message i at i/60 s, large
// message k at 1 + 5k s, each while before `seconds`.
class traffic_plan {
public:
    traffic_plan(double seconds, int64_t start_ns);
    int small_count() const { return small_count_; }
    int large_count() const { return large_count_; }
    bool finished() const { return small_next_ >= small_count_ && large_next_ >= large_count_; }
    // When the next message of either kind is due; INT64_MAX when finished.
    int64_t next_due_ns() const;
    // Takes the earliest message due at or before `now_ns`; false if none is.
    bool take_due(int64_t now_ns, message_kind *kind, uint32_t *number);

private:
    int64_t small_due_ns(int number) const;
    int64_t large_due_ns(int number) const;

    int64_t start_ns_;
    int small_count_;
    int large_count_;
    int small_next_ = 0;
    int large_next_ = 0;
};

// What the two threads of one run share.
struct run_shared {
    std::atomic<bool> receiver_ready{false};
    std::atomic<bool> sending_finished{false};
    std::atomic<bool> done{false};  // the receiver has every message sent
    std::atomic<bool> failed{false};
    std::atomic<int> small_sent{0};
    std::atomic<int> large_sent{0};
    std::atomic<bool> large_refused{false};
    std::atomic<int64_t> stop_ns{INT64_MAX};  // both sides stop by then
    std::atomic<int64_t> start_ns{0};         // the first message's time, once known
    std::atomic<bool> note_taken{false};
    char note[240] = {};

    bool running() const { return !done && !failed && clock_now_ns() < stop_ns; }
    // Keeps the first note of the run, with the time into the traffic when
    // it has begun; with `fatal`, ends the run.
    void report(const std::string &text, bool fatal);
};

// The receiver's record of what arrived.
class delivery_log {
public:
    explicit delivery_log(run_shared *shared) : shared_(shared) {}
    // One message as the contender delivered it; reads the clock.
    void take(const uint8_t *data, int bytes);
    // Every message sent so far arrived, and the sender is finished.
    bool complete() const;

    std::vector<float> small_latency_ms;  // in delivery order
    std::vector<float> large_latency_ms;
    double longest_small_gap_ms = 0;
    uint64_t duplicates = 0;
    uint64_t reorderings = 0;  // arrived behind a later message of their kind
    uint64_t corrupt = 0;      // wrong length, kind or pattern

private:
    struct kind_record {
        std::vector<uint8_t> seen;
        int unique = 0;
        int64_t highest = -1;
    };
    bool take_number(kind_record &record, uint32_t number);

    run_shared *shared_;
    kind_record small_;
    kind_record large_;
    int64_t last_small_arrival_ns_ = 0;
};

enum class contender_kind { orrim, enet, tcp };

struct contender {
    const char *name;   // for --only
    const char *label;  // for the table and the chart
    contender_kind kind;
    int redundant_copies;    // orrim
    const char *congestion;  // tcp
    const char *colour;      // the chart's
};

const std::vector<contender> &contenders();

// One run's settings, as both sides see them.
struct run_settings {
    const contender *who;
    double seconds;
    int tick_hz;
    uint16_t port_a;
    uint16_t port_b;
};

// Each contender's two sides. Both return when the run is done, failed or
// past stop_ns; a side that cannot go on says why through shared.report.
void orrim_receive(const run_settings &settings, run_shared &shared, delivery_log &log);
void orrim_send(const run_settings &settings, run_shared &shared);
void enet_receive(const run_settings &settings, run_shared &shared, delivery_log &log);
void enet_send(const run_settings &settings, run_shared &shared);
void tcp_receive(const run_settings &settings, run_shared &shared, delivery_log &log);
void tcp_send(const run_settings &settings, run_shared &shared);

// Whether the contender can run here; why not in *why.
bool contender_available(const contender &who, std::string *why);

// The sender's part every contender shares: waits for the receiver (false
// when it never comes), sets the time of the first message (kStartS from
// now) and, after the plan is done, marks the end.
bool wait_for_receiver(run_shared &shared);
int64_t start_traffic(run_shared &shared);
void finish_sending(run_shared &shared);

// An IPv4 address and port for the UDP and TCP contenders' sockets.
inline sockaddr_in address_of(const char *ip, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip, &address.sin_addr);
    return address;
}

}  // namespace orrim_race

#endif  // ORRIM_RACE_RACE_H
