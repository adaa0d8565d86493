// The tick loop. One loop serves both modes: it asks the clock for the time
// and the transport for datagrams, and the link decides when datagrams may
// go. Only the clock and the transport tell a real run from a simulated one.
#pragma once

#include "link.h"
#include "record.h"
#include "side.h"

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace soak {

class Clock;
class PcapWriter;
class PeerChannel;
class Transport;
struct Options;

// Set from a signal handler: stop sending, drain, and report as usual.
extern volatile std::sig_atomic_t g_stop_requested;

// Whether a side stops sending at a tick: its time is up (unless only
// --packets limits it), it has sent --packets payloads, or a signal asked.
bool time_to_stop(const Options &options, int64_t tick_time_ns, uint64_t payloads_sent);

// How long a process ticks on after the other said it sent its last
// datagram: those datagrams left before the word did, and get this long to
// cross the path.
inline constexpr int64_t kPeerLingerNs = 500'000'000;

// How long a run over the message library ticks on after its last message,
// at most, for the reliable ones still in flight: long past any resend
// interval.
inline constexpr int64_t kMessagesSettleNs = 10'000'000'000;

// "peer lost: no datagram from the <whom> for <S> s".
std::string silence_message(const char *whom, double seconds);

class Driver {
public:
    using SampleSink = std::function<void(const Sample &)>;

    enum class End {
        finished,     // the run and its verification are complete
        no_endpoint,  // an endpoint could not be created
        peer_lost,    // the peer process fell silent, or the closing exchange failed
    };

    // With a capture, every datagram the link delivers is written to it
    // as it is handed to the transport. With a peer, this process runs only
    // its own side (local_side(options)) and hears from the other process
    // through the channel.
    Driver(const Options &options, Clock &clock, Transport &transport,
           PcapWriter *capture = nullptr, PeerChannel *peer = nullptr);

    // Runs to the end and leaves the endpoints destroyed; `error` says why
    // when it ends otherwise than finished.
    End run(const SampleSink &on_sample, std::string &error);

    // The run's figures, once run() has returned.
    RunRecord record() const;
    const Side &side(int index) const { return *sides_[index]; }

private:
    bool still_sending(int64_t tick_time_ns);
    void deliver_until(int64_t time_ns);
    void flush_links(int64_t now_ns);
    void record(int from_side, const std::vector<uint8_t> &datagram, int64_t now_ns);
    void tick_side(int index, int64_t now_ns, bool sending);
    bool runs(int side) const { return local_side_ < 0 || local_side_ == side; }
    bool messages_settled(int64_t now_ns);
    bool finished(int64_t now_ns);
    bool peer_silent(int64_t now_ns, std::string &error) const;
    Sample take_sample(int64_t time_ns) const;
    void finish_checks();
    bool exchange_records(std::string &error);
    SideRecord side_record(int i) const;

    const Options &options_;
    Clock &clock_;
    Transport &transport_;
    PcapWriter *capture_;
    PeerChannel *peer_;
    int local_side_;      // -1: both sides in this process
    SimulatedLink link_;  // from side 0 (the client) is a to b
    std::unique_ptr<Side> sides_[2];
    std::vector<Sample> samples_;
    Sample final_;
    bool sending_ = true;
    int drain_ticks_ = 0;
    bool told_done_ = false;
    int64_t peer_done_ns_ = -1;
    int64_t last_sending_ns_ = -1;  // the first tick after the last message, in --messages
    int64_t last_heard_ns_ = 0;     // the last datagram from the peer process
    SideRecord remote_;             // the peer process's side, from the closing exchange
    TrafficLog remote_log_;
    std::vector<Stats> remote_samples_;
    double traffic_s_ = 0;
    double run_s_ = 0;
};

}  // namespace soak
