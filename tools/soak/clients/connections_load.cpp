// What both halves of a --clients run share: the connection settings, a
// pair end's record, and the tick loop with its timing and its end
// (the halves are server_load.cpp and clients_load.cpp).

#include "clients/connections_load.h"

#include "clients/server_socket.h"
#include "options/options.h"
#include "pair/driver.h"
#include "two_process/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace soak {
namespace {

// One tick in this many has its library calls timed.
constexpr int64_t kMeasureEvery = 16;

// Both sides' application_id: "orrimsk" and a version byte.
constexpr uint64_t kApplicationId = 0x6f7272696d736b01;

}  // namespace

orrim_connections_config_t connection_settings() {
    orrim_connections_config_t config;
    orrim_connections_default_config(&config);
    config.application_id = kApplicationId;
    return config;
}

// fill_record goes first so that the two assignments after it prevail. They take the copies
// connection_ended made before the side let go of its connection; until then those copies hold
// their initial values.
SideRecord PairEnd::record() const {
    SideRecord r;
    side->fill_record(r);
    r.final = final;
    r.messages = end.messages;  // as the connection ended
    return r;
}

// --- Both processes ----------------------------------------------------------

LoadProcess::LoadProcess(const Options &options, const char *peer_name, LibraryTime *library_time)
    : options_(options),
      library_time_(library_time),
      tick_ns_(std::max<int64_t>(1, std::llround(1e9 / options.tick_rate_hz))),
      peer_name_(peer_name) {}

bool LoadProcess::run(PeerChannel &channel, RealClock &clock, std::string &error) {
    channel_ = &channel;
    const auto silence_ns = static_cast<int64_t>(options_.peer_timeout_s * 1e9);
    bool told_done = false;
    int64_t peer_done_ns = -1;
    for (int64_t tick = 0;; ++tick) {
        // The deadline comes from the tick number, not from the previous wake-up, so one late tick
        // does not shift those after it.
        clock.wait_until(tick * tick_ns_ + phase_ns_);
        const int64_t now = clock.now_ns();
        tick_ = tick;
        now_ns_ = now;
        ++ticks_;
        if (library_time_ != nullptr) {
            // Ticks 0, 16, 32 and so on are measured; library_s scales their time up to all ticks.
            library_time_->measuring = tick % kMeasureEvery == 0;
            measured_ticks_ += library_time_->measuring ? 1 : 0;
        }
        run_tick(tick, now);
        if (library_time_ != nullptr) {
            library_time_->measuring = false;
        }
        if (!channel.poll(error)) {
            return false;
        }
        // last_heard_ns_ starts at 0, so a peer that is never heard is given up one timeout after
        // the clock's zero. Once it has said it is done, its silence is no longer an error.
        if (!channel.peer_done() && now - last_heard_ns_ > silence_ns) {
            error = silence_message(peer_name_, options_.peer_timeout_s);
            return false;
        }
        if (!told_done && settled(now)) {
            channel.send_done();
            told_done = true;
        }
        if (told_done && channel.peer_done()) {
            // Set on the first tick on which both sides are done, so the linger is counted from
            // the later of the two. Ticks go on meanwhile, and closed() is first called when the
            // linger has passed.
            if (peer_done_ns < 0) {
                peer_done_ns = now;
            }
            if (now - peer_done_ns >= kPeerLingerNs && closed()) {
                break;
            }
        }
    }
    run_s_ = ns_to_seconds(clock.now_ns());
    return true;
}

bool LoadProcess::peer_done() const { return channel_ != nullptr && channel_->peer_done(); }

// With 3 ms measured in 20000 windows and 50 ns for a clock read, 2 ms remain; if 100 of 1600
// ticks were measured, the result is 0.032 s. The floor at 0 covers a clock cost estimated above
// the time measured.
double LoadProcess::library_s(double clock_read_ns) const {
    if (measured_ticks_ == 0 || library_time_ == nullptr) {
        return 0;
    }
    const double measured_ns = static_cast<double>(library_time_->ns) -
                               clock_read_ns * static_cast<double>(library_time_->windows);
    return std::max(0.0, measured_ns) * 1e-9 * static_cast<double>(ticks_) /
           static_cast<double>(measured_ticks_);
}

void LoadProcess::send_traffic(PairEnd &end, int64_t tick, int64_t now_ns) {
    if (end.connection == nullptr || !end.sending) {
        return;
    }
    // The time is counted from this end's own first tick, so an end that starts late still gets
    // its full duration.
    if (time_to_stop(options_, (tick - end.first_tick) * tick_ns_,
                     static_cast<uint64_t>(end.ticks_sent))) {
        end.sending = false;
        return;
    }
    end.side->send_next(now_ns);
    ++end.ticks_sent;
    traffic_end_ns_ = std::max(traffic_end_ns_, (tick + 1) * tick_ns_);
}

// Ends without a connection are skipped, so with none connected the answer is true. An end that is
// sending clears the quiet time, and the settling period starts afresh once the last one stops.
bool LoadProcess::ends_settled(const std::vector<PairEnd *> &ends, int64_t now_ns) {
    bool sending = false;
    bool holding = false;
    for (const PairEnd *end : ends) {
        if (end->connection == nullptr) {
            continue;
        }
        sending = sending || end->sending;
        holding = holding || (!end->sending && !end->side->settled());
    }
    if (sending) {
        quiet_since_ns_ = -1;
        return false;
    }
    if (quiet_since_ns_ < 0) {
        quiet_since_ns_ = now_ns;
    }
    return !holding || now_ns - quiet_since_ns_ >= kMessagesSettleNs;
}

// Everything is copied out before release(), as the side cannot read the connection afterwards.
// The null pointer then takes this end out of send_traffic and ends_settled.
void LoadProcess::connection_ended(PairEnd &end, int reason) {
    end.final = end.side->stats();
    end.side->check_counters();
    end.end.reason = reason;
    end.end.after_peer_done = peer_done() ? 1 : 0;
    end.end.messages = end.side->message_figures();
    end.end.log = end.side->message_log();
    end.side->release();
    end.connection = nullptr;
}

// --- The server's process ----------------------------------------------------

ServerLoad::ServerLoad(const Options &options, ServerSocket &socket, LibraryTime *library_time)
    : LoadProcess(options, "clients", library_time),
      socket_(socket),
      object_side_(1, options, 0, nullptr) {}

// The object is destroyed in the body, while object_side_, whose allocator supplied its memory,
// still exists.
ServerLoad::~ServerLoad() { orrim_connections_destroy(object_); }

}  // namespace soak
