// The two halves of orrim-soak --clients, over the connection library
// (orrim_connections.h). The server is one connections object on one
// socket: every datagram goes to it with the source address the kernel
// gave, and its connection events make and end the server's side of each
// pair. The clients, in the other process, are one client object and one
// socket each; each connects at the first tick, queues its traffic from
// then on, and closes its connection at the end. Each side of a pair is a
// ConnectionSide (traffic/message_side.h), the traffic of --messages on its
// connection's messages object, for --duration from its own first tick, and
// the pair is named by the client's port, which tags its messages.
//
// The tool's link impairment sits in the clients' process, both ways: a
// client's datagrams cross its outbound link before its socket, the
// server's cross the client's inbound link after it, so that the server
// process's CPU time is the server's alone.
//
// Both processes run one tick loop, on one clock, and end as a two-process
// run does: each says it is done once its sides have sent everything and
// hold nothing unacknowledged (or kMessagesSettleNs passed), and after the
// other's word and kPeerLingerNs the clients close their connections and
// the server waits until it has none left.
#pragma once

#include "link/clock.h"
#include "record/record.h"
#include "traffic/library_time.h"
#include "traffic/message_side.h"

#include <netinet/in.h>

#include <orrim_connections.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace soak {

class PeerChannel;
class ServerSocket;
struct Options;

// Short names of the connection counters, indexed by
// ORRIM_CONNECTIONS_COUNTER_...
inline constexpr const char *kConnectionCounterNames[ORRIM_CONNECTIONS_COUNTER_COUNT] = {
    "datagrams_received", "malformed",           "challenges_sent",
    "denials_sent",       "answers_invalid",     "answers_stale",
    "connected",          "disconnected",        "timed_out",
    "unknown_address",    "other_session",       "unexpected",
    "out_of_memory",      "unverified_bytes_in", "unverified_bytes_out",
    "keepalives_sent",
};

using ConnectionCounters = std::array<uint64_t, ORRIM_CONNECTIONS_COUNTER_COUNT>;

// One end of a pair in this process: its side of the traffic and the life
// of its connection.
struct PairEnd {
    std::unique_ptr<ConnectionSide> side;
    orrim_connection_t *connection = nullptr;  // null before it was made and once it ended
    ConnectionEnd end;                         // its log is filled when the connection ends
    Stats final;                               // the endpoint's figures as it ended
    int64_t first_tick = 0;                    // of its traffic
    int64_t ticks_sent = 0;
    bool sending = true;

    SideRecord record() const;
};

// Both sides' connection settings: the library's defaults and the tool's
// application id; the callbacks and context are each side's.
orrim_connections_config_t connection_settings();

class LoadProcess {
public:
    virtual ~LoadProcess() = default;
    LoadProcess(const LoadProcess &) = delete;
    LoadProcess &operator=(const LoadProcess &) = delete;

    // Ticks on `clock` until both processes are done and this one's closing
    // is over; false, with `error`, when the other process is lost.
    bool run(PeerChannel &channel, RealClock &clock, std::string &error);

    // From the first tick to the end of the last one on which a side sent.
    double traffic_s() const { return ns_to_seconds(traffic_end_ns_); }
    // The clock's time at the end: a process that cannot keep up falls
    // behind its ticks, and its CPU share is of the time it took.
    double run_s() const { return run_s_; }
    // The library's time over all ticks, from the ticks measured, less the
    // clock reads of their windows; 0 for a process that does not measure.
    double library_s(double clock_read_ns) const;

protected:
    LoadProcess(const Options &options, const char *peer_name, LibraryTime *library_time);

    // One tick: the library's calls and this process's sockets.
    virtual void run_tick(int64_t tick, int64_t now_ns) = 0;
    // Whether this process has nothing more to send or to have
    // acknowledged.
    virtual bool settled(int64_t now_ns) = 0;
    // Once both processes are done, every tick: the closing; true once it
    // is over.
    virtual bool closed() = 0;

    // The end's traffic of this tick, while its time lasts.
    void send_traffic(PairEnd &end, int64_t tick, int64_t now_ns);
    // Whether every end still connected has stopped sending and holds
    // nothing, or kMessagesSettleNs have passed since the last stopped.
    bool ends_settled(const std::vector<PairEnd *> &ends, int64_t now_ns);
    // The connection of `end` ended (inside the disconnected event): its
    // final figures and checks, before the connections object frees it.
    void connection_ended(PairEnd &end, int reason);
    void heard(int64_t now_ns) { last_heard_ns_ = now_ns; }
    // Whether the other process has said it is done.
    bool peer_done() const;

    const Options &options_;
    LibraryTime *library_time_;
    int64_t tick_ns_;
    int64_t phase_ns_ = 0;  // of this process's ticks, within the shared tick
    int64_t now_ns_ = 0;    // of the tick in progress, for the callbacks
    int64_t tick_ = 0;

private:
    const char *peer_name_;
    const PeerChannel *channel_ = nullptr;
    int64_t ticks_ = 0;
    int64_t measured_ticks_ = 0;
    int64_t last_heard_ns_ = 0;
    int64_t quiet_since_ns_ = -1;  // the first tick on which no end was sending
    int64_t traffic_end_ns_ = 0;
    double run_s_ = 0;
};

// The server's process: one connections object on the server's socket.
class ServerLoad final : public LoadProcess {
public:
    ServerLoad(const Options &options, ServerSocket &socket, LibraryTime *library_time);
    ~ServerLoad() override;

    // False, with `error`, when the connections object cannot be made.
    bool create(std::string &error);
    // After run(): closes what is still connected, takes the counters,
    // destroys the object and checks that it left no allocation.
    void finish();

    // Every connection the server had, in the order they were made.
    const std::vector<std::unique_ptr<PairEnd>> &ends() const { return ends_; }
    const ConnectionCounters &counters() const { return counters_; }
    // Datagrams orrim_connections_receive did not take.
    uint64_t refused() const { return refused_; }
    // The object's own failures: memory it left behind.
    const Failures &failures() const { return object_side_.failures(); }

private:
    void run_tick(int64_t tick, int64_t now_ns) override;
    bool settled(int64_t now_ns) override;
    bool closed() override;

    static void on_transmit(void *context, const uint8_t *address, int address_bytes,
                            const uint8_t *data, int bytes);
    static void on_connected(void *context, orrim_connection_t *connection);
    static void on_disconnected(void *context, orrim_connection_t *connection, int reason);
    static void on_receive(void *context, orrim_connection_t *connection, int channel, uint64_t id,
                           const uint8_t *data, int bytes);
    static void on_acked(void *context, orrim_connection_t *connection, int channel, uint64_t id);

    ServerSocket &socket_;
    // A side of no pair, whose settings and allocator the connections
    // object takes: every connection's memory comes from that allocator.
    ConnectionSide object_side_;
    orrim_connections_t *object_ = nullptr;
    std::vector<std::unique_ptr<PairEnd>> ends_;
    std::vector<PairEnd *> live_;  // ends_ as pointers, for ends_settled
    ConnectionCounters counters_ = {};
    uint64_t refused_ = 0;
};

// The clients' process: a connections object and a socket per client.
class ClientsLoad final : public LoadProcess {
public:
    ClientsLoad(const Options &options, const sockaddr_in &server);
    ~ClientsLoad() override;

    // Opens the sockets and makes the objects; false, with `error`, when
    // one cannot be had.
    bool create(std::string &error);
    // After run(): closes what is still open, takes each object's counters,
    // destroys it and checks that it left no allocation.
    void finish();

    int count() const { return static_cast<int>(clients_.size()); }
    // After finish(): a client's records for the server.
    SideRecord side_record(int client) const;
    const ConnectionEnd &connection_end(int client) const;

private:
    struct Client;

    void run_tick(int64_t tick, int64_t now_ns) override;
    bool settled(int64_t now_ns) override;
    bool closed() override;
    void connect_all(int64_t now_ns);
    void receive(Client &client, int64_t now_ns);
    bool links_idle() const;

    static void on_transmit(void *context, const uint8_t *address, int address_bytes,
                            const uint8_t *data, int bytes);
    static void on_connected(void *context, orrim_connection_t *connection);
    static void on_disconnected(void *context, orrim_connection_t *connection, int reason);
    static void on_receive(void *context, orrim_connection_t *connection, int channel, uint64_t id,
                           const uint8_t *data, int bytes);
    static void on_acked(void *context, orrim_connection_t *connection, int channel, uint64_t id);

    sockaddr_in server_;
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<PairEnd *> ends_;
    std::vector<uint8_t> buffer_;
    bool closing_ = false;
};

}  // namespace soak
