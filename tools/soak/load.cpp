/*
 * Runs many client endpoints against one server socket, in two processes so that the server's CPU
 * time is measured alone. run_load opens the server's socket and a socket pair, then forks; each
 * process builds a Crowd with its half of the pairs. The clients first tell the server their
 * ports, then both processes run the same tick loop, and afterwards the clients send a record per
 * pair, which the server checks against its own. A closing record from the server lets the clients
 * exit, and the server's verdict is the result unless the child ended badly.
 */
#include "load.h"

#include "clock.h"
#include "driver.h"
#include "exchange.h"
#include "link.h"
#include "options.h"
#include "peer.h"
#include "side.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace soak {
namespace {

// The size of the clients' one receive buffer, which their sockets can share because each datagram
// is handed on before the next recv.
constexpr size_t kDatagramBytes = 1 << 21;
// One tick in this many has its library calls timed.
constexpr int64_t kMeasureEvery = 16;

// Descriptors beyond the clients' sockets: stdio, the socket pair, the
// server's socket, with room to spare.
constexpr rlim_t kSpareFiles = 64;

// Raises the soft limit only, and at most to the hard limit, which needs no privilege. run_load
// calls it before the fork so that the child inherits the result: 1000 clients ask for 1000 + 64 =
// 1064 files.
bool raise_open_files(rlim_t needed, std::string &error) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur >= needed) {
        return true;
    }
    if (limit.rlim_max < needed) {
        error = "--clients needs " + std::to_string(needed) + " open files; the hard limit is " +
                std::to_string(limit.rlim_max);
        return false;
    }
    limit.rlim_cur = needed;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        error =
            std::string("--clients: cannot raise the open-files limit: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// A non-blocking UDP socket on 127.0.0.1, the port the kernel's choice.
int open_loopback_socket(sockaddr_in &bound, std::string &error) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // The port stays 0, which lets bind pick a free one; getsockname then writes the chosen port
    // back into bound, where the callers read it.
    bound = {};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t bytes = sizeof bound;
    if (bind(fd, reinterpret_cast<const sockaddr *>(&bound), sizeof bound) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &bytes) != 0) {
        // The message is built before close, which may overwrite errno.
        error = std::string("bind 127.0.0.1: ") + std::strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// One process's half of every pair: side 0 (the clients) or 1 (the server)
// of each, with the tool's link on its outbound direction.
class Crowd {
public:
    // Links are held by pointer, so the reference given to a Side stays valid while the vector
    // grows. The members are declared in the same order, so the sides are destroyed before their
    // links.
    Crowd(const Options &options, int side, int count, LibraryTime *library_time)
        : options_(options), side_(side), library_time_(library_time) {
        const LinkSettings settings = link_settings_from(options);
        for (int pair = 0; pair < count; ++pair) {
            // The second number is 2 * pair + side, so no two directions share one, even across
            // the two processes: pair 3 takes 6 for the clients' direction and 7 for the server's.
            links_.push_back(std::make_unique<LinkDirection>(
                settings,
                orrim_test::Random(options.seed, static_cast<uint64_t>(2 * pair + side))));
            sides_.push_back(
                std::make_unique<Side>(side, options, *links_.back(), pair, library_time));
        }
    }

    int count() const { return static_cast<int>(sides_.size()); }
    Side &side(int pair) { return *sides_[static_cast<size_t>(pair)]; }
    LinkDirection &link(int pair) { return *links_[static_cast<size_t>(pair)]; }

    using Drain = std::function<void(int64_t now_ns)>;
    using Send = std::function<void(int pair, const std::vector<uint8_t> &datagram)>;
    using Flush = std::function<void()>;

    // The tick loop of a load run, on either side: update all, drain (the
    // caller's socket work), send, hand what the links let go to `send`.
    // Ends as a two-process run does; false, with `error`, when the other
    // process is lost.
    // `flush`, when given, runs once the tick's datagrams have been sent.
    bool run(PeerChannel &channel, const Drain &drain, const Send &send, const Flush &flush,
             std::string &error);

    // Each side's final figures taken, its own checks made, its endpoint
    // destroyed.
    void finish() {
        for (auto &side : sides_) {
            // The order matters: the figures and counters are read while the endpoint exists, and
            // the allocator is checked once destroy has had its chance to give memory back.
            // finals_ gains one entry per side in pair order, which is how record() indexes it.
            finals_.push_back(side->stats());
            side->check_counters();
            side->destroy();
            side->check_allocator();
        }
    }

    // The drain callbacks call this for a datagram from a known peer. run() compares it with the
    // current time to decide that the other process is lost.
    void heard(int64_t now_ns) { last_heard_ns_ = now_ns; }
    // After finish().
    SideRecord record(int pair, uint64_t strays) const {
        const auto at = static_cast<size_t>(pair);
        const Side &side = *sides_[at];
        SideRecord r;
        r.final = finals_[at];
        r.tally = side.tally();
        r.allocator = side.allocator_figures();
        r.link = links_[at]->tally();
        r.strays = strays;
        r.failures = side.failures();
        return r;
    }
    double traffic_s() const { return traffic_s_; }
    // The library's time over all ticks, from the ticks measured, less the
    // clock reads of their windows.
    double library_s(double clock_read_ns) const {
        // The clients pass no LibraryTime, and with no measured tick the scaling below would
        // divide by zero.
        if (measured_ticks_ == 0 || library_time_ == nullptr) {
            return 0;
        }
        const double measured_ns = static_cast<double>(library_time_->ns) -
                                   clock_read_ns * static_cast<double>(library_time_->windows);
        // Scales the sample up to the whole run: 3 ms net over 100 measured ticks out of 1600
        // gives 0.003 * 1600 / 100 = 0.048 s. The floor of 0 covers a sample smaller than the
        // estimated cost of its clock reads.
        return std::max(0.0, measured_ns) * 1e-9 * static_cast<double>(ticks_) /
               static_cast<double>(measured_ticks_);
    }
    double run_s() const { return run_s_; }

private:
    // True once no outbound link still holds a delayed datagram; until then run() does not tell
    // the peer that this side is done.
    bool all_idle() const {
        for (const auto &link : links_) {
            if (link->in_flight() != 0) {
                return false;
            }
        }
        return true;
    }

    // Held by reference, so the options must outlive the crowd.
    const Options &options_;
    int side_;
    LibraryTime *library_time_;
    int64_t ticks_ = 0;
    int64_t measured_ticks_ = 0;
    std::vector<std::unique_ptr<LinkDirection>> links_;
    std::vector<std::unique_ptr<Side>> sides_;
    std::vector<Stats> finals_;
    // Starting at 0 means that a peer which is never heard is timed out from the start of the run.
    int64_t last_heard_ns_ = 0;
    double traffic_s_ = 0;
    double run_s_ = 0;
};

bool Crowd::run(PeerChannel &channel, const Drain &drain, const Send &send, const Flush &flush,
                std::string &error) {
    // Created here, so each process counts from its own start; the two clocks are not aligned with
    // each other.
    RealClock clock;
    for (auto &side : sides_) {
        if (!side->create(0)) {
            error = "could not create an endpoint";
            return false;
        }
    }
    // At 60 Hz this rounds 16666666.67 to 16666667 ns. The minimum of 1 keeps a very high rate
    // from giving a tick of no length.
    const auto tick_ns = std::max<int64_t>(1, std::llround(1e9 / options_.tick_rate_hz));
    const auto silence_ns = static_cast<int64_t>(options_.peer_timeout_s * 1e9);
    bool sending = true;
    bool told_done = false;
    int64_t peer_done_ns = -1;
    for (int64_t tick = 0;; ++tick) {
        // Taken from the tick's number rather than from the previous tick's end, so lateness does
        // not build up: after an overrun wait_until returns at once until the loop has caught up.
        const int64_t tick_time = tick * tick_ns;
        clock.wait_until(tick_time);
        const int64_t now = clock.now_ns();
        // Once false it stays false. Pair 0's count of payloads decides for the whole crowd, so
        // all pairs stop at the same tick.
        sending = sending && !time_to_stop(options_, tick_time, sides_[0]->tally().payloads_sent);
        if (sending) {
            // Counts to the end of the tick, so that at 50 Hz the hundredth sending tick, number
            // 99, gives (99 + 1) * 20 ms = 2 s.
            traffic_s_ = ns_to_seconds(tick_time + tick_ns);
        }
        ++ticks_;
        if (library_time_ != nullptr) {
            // Ticks 0, 16, 32 and so on are measured. The sides were given the same LibraryTime,
            // so setting the flag here reaches them all.
            library_time_->measuring = tick % kMeasureEvery == 0;
            measured_ticks_ += library_time_->measuring ? 1 : 0;
        }
        for (auto &side : sides_) {
            side->update(now);
        }
        // Comes before the sends, so that what has arrived is taken in before this tick's payloads
        // go out.
        drain(now);
        for (int pair = 0; pair < count(); ++pair) {
            if (sending) {
                side(pair).send_next(now);
            }
            // Flushing and delivery go on after sending has stopped. Without them datagrams held
            // for latency would stay in the links and all_idle would not become true.
            side(pair).flush(now);
            link(pair).deliver_due(now, [&](const std::vector<uint8_t> &d) { send(pair, d); });
        }
        // The clients pass an empty function here; the server passes one that sends what its batch
        // still holds.
        if (flush) {
            flush();
        }
        if (!channel.poll(error)) {
            return false;
        }
        // A peer that has said it is done may fall silent, so the timeout applies only before
        // that.
        if (!channel.peer_done() && now - last_heard_ns_ > silence_ns) {
            error = silence_message(side_ == 0 ? "server" : "clients", options_.peer_timeout_s);
            return false;
        }
        // The closing handshake. This side says once that it is done, when its links are empty,
        // but keeps ticking so that it can still receive. peer_done_ns is set at the first tick
        // that finds this side idle and the peer done, so the linger runs from the later of the
        // two events and catches datagrams still on their way.
        if (!sending && all_idle()) {
            if (!told_done) {
                channel.send_done();
                told_done = true;
            }
            if (channel.peer_done() && peer_done_ns < 0) {
                peer_done_ns = now;
            }
            if (peer_done_ns >= 0 && now - peer_done_ns >= kPeerLingerNs) {
                break;
            }
        }
    }
    // The clock's time, not the last tick's: a server that cannot keep up
    // falls behind its ticks, and its CPU share is of the time it took.
    run_s_ = ns_to_seconds(clock.now_ns());
    return true;
}

// Two bytes a port, low byte first, in pair order: 5000 is 0x1388 and becomes 0x88, 0x13.
// run_server decodes the same layout, so the two must change together.
std::vector<uint8_t> ports_record(const std::vector<uint16_t> &ports) {
    std::vector<uint8_t> bytes;
    for (const uint16_t port : ports) {
        bytes.push_back(static_cast<uint8_t>(port));
        bytes.push_back(static_cast<uint8_t>(port >> 8));
    }
    return bytes;
}

// --- The clients' process --------------------------------------------------

int run_clients(const Options &options, const sockaddr_in &server, int channel_fd) {
    PeerChannel channel;
    channel.adopt(channel_fd);
    std::string error;
    std::vector<int> sockets;
    std::vector<uint16_t> ports;
    for (int pair = 0; pair < options.clients; ++pair) {
        sockaddr_in bound{};
        const int fd = open_loopback_socket(bound, error);
        // Connecting fixes the server as the only peer: send needs no address, and the kernel
        // passes on only datagrams from the server. The clients' records therefore report 0
        // strays.
        if (fd < 0 ||
            connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) != 0) {
            std::fprintf(stderr, "orrim-soak: clients: %s\n", error.c_str());
            return kExitEnvironment;
        }
        sockets.push_back(fd);
        ports.push_back(ntohs(bound.sin_port));
    }
    // No LibraryTime, since the report gives library time for the server alone.
    Crowd crowd(options, 0, options.clients, nullptr);
    std::vector<uint8_t> ready;
    // The server needs the ports before any traffic, because it tells the clients apart by them.
    // It answers with an empty record.
    if (!channel.exchange(ports_record(ports), ready, options.peer_timeout_s, error)) {
        std::fprintf(stderr, "orrim-soak: clients: %s\n", error.c_str());
        return kExitPeer;
    }
    std::vector<uint8_t> buffer(kDatagramBytes);
    const auto drain = [&](int64_t now_ns) {
        for (int pair = 0; pair < crowd.count(); ++pair) {
            ssize_t got = 0;
            // A result of 0 is an empty datagram and is passed on; a negative one, as when nothing
            // is waiting on the non-blocking socket, ends this pair's turn.
            while ((got = recv(sockets[static_cast<size_t>(pair)], buffer.data(), buffer.size(),
                               0)) >= 0) {
                crowd.heard(now_ns);
                crowd.side(pair).receive(buffer.data(), static_cast<int>(got), now_ns);
            }
        }
    };
    // The body needs the :: because the plain name send would mean this lambda.
    const auto send = [&](int pair, const std::vector<uint8_t> &datagram) {
        ::send(sockets[static_cast<size_t>(pair)], datagram.data(), datagram.size(), 0);
    };
    if (!crowd.run(channel, drain, send, {}, error)) {
        std::fprintf(stderr, "orrim-soak: clients: %s\n", error.c_str());
        return kExitPeer;
    }
    crowd.finish();
    for (int pair = 0; pair < crowd.count(); ++pair) {
        Side &side = crowd.side(pair);
        // No pair number is passed along, so the ascending order is what tells the server which
        // pair a record belongs to.
        channel.send_record(encode_side(crowd.record(pair, 0), side.log(), {}));
    }
    // The server sends this closing record only after it has read every pair's record, so waiting
    // for it keeps this process from leaving while they are still being read.
    std::vector<uint8_t> goodbye;
    if (!channel.receive_record(goodbye, options.peer_timeout_s, error)) {
        std::fprintf(stderr, "orrim-soak: clients: %s\n", error.c_str());
        return kExitPeer;
    }
    for (const int fd : sockets) {
        close(fd);
    }
    return kExitVerified;
}

// --- The server's process --------------------------------------------------

// The longest datagram any pair sends: a whole payload up to the threshold,
// or a fragment, with the headers.
size_t largest_datagram(const Options &o) {
    // With a threshold of 1000, a maximum packet of 4000 and fragments of 1200 bytes, the fragment
    // and its header outweigh the 1000, and the largest packet header is added on top. A threshold
    // above the maximum packet size counts only as that maximum. The result sets ServerSocket's
    // slot size.
    return static_cast<size_t>(std::max(std::min(o.fragment_threshold, o.max_packet_size),
                                        o.fragment_size + ORRIM_FRAGMENT_HEADER_BYTES) +
                               ORRIM_MAX_PACKET_HEADER_BYTES);
}

struct CpuTimes {
    double user_s = 0;
    double system_s = 0;
};

// A running total since the process started, so run_server takes the difference of two readings.
// RUSAGE_SELF leaves the forked clients out.
CpuTimes process_cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {static_cast<double>(usage.ru_utime.tv_sec) + usage.ru_utime.tv_usec * 1e-6,
            static_cast<double>(usage.ru_stime.tv_sec) + usage.ru_stime.tv_usec * 1e-6};
}

// The server's one socket. Receives with recvmsg, so that SO_RXQ_OVFL's
// count of datagrams the kernel dropped for want of room comes along; with
// --batch, up to kBatch datagrams a system call each way, with recvmmsg and
// sendmmsg.
class ServerSocket {
public:
    // Also the length of the arrays below. batch_ is either this or 1, so an index under batch_
    // stays within them.
    static constexpr int kBatch = 64;

    // Takes over the descriptor, which the destructor closes. Without batching batch_ is 1, so the
    // same loops serve both modes with a single slot.
    ServerSocket(int fd, bool batch, size_t largest_datagram)
        : fd_(fd), batch_(batch ? kBatch : 1), slot_bytes_(largest_datagram) {
        const int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
        // A tick's datagrams from every client arrive in one burst. The
        // kernel caps SO_RCVBUF at net.core.rmem_max (often 208 KB, room for
        // about a hundred datagrams); a privileged process may go past it.
        const int buffer_bytes = 32 << 20;
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
        }
        if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &buffer_bytes, sizeof buffer_bytes) != 0) {
            setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
        }
        // Slot i starts at i * slot_bytes_, so with batching and slots of 1300 bytes each buffer
        // takes 64 * 1300 = 83200 bytes.
        in_.resize(static_cast<size_t>(batch_) * slot_bytes_);
        out_.resize(static_cast<size_t>(batch_) * slot_bytes_);
    }
    ~ServerSocket() { close(fd_); }
    // A copy would close the same descriptor a second time.
    ServerSocket(const ServerSocket &) = delete;
    ServerSocket &operator=(const ServerSocket &) = delete;

    using Sink = std::function<void(const uint8_t *data, int bytes, uint16_t from_port)>;

    // Hands every waiting datagram to the sink with its source port (0 for
    // one from another host than 127.0.0.1).
    void drain(const Sink &sink) {
        for (;;) {
            // Set up afresh for each pass, because the kernel overwrites the address and control
            // lengths with those of what it received.
            mmsghdr messages[kBatch] = {};
            sockaddr_in from[kBatch] = {};
            iovec data[kBatch];
            // Aligned for cmsghdr because the CMSG macros read headers in place; each message has
            // room for one 32-bit drop count.
            alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(uint32_t))];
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
            // Neither call waits. recvmmsg gives the number of messages taken, or -1 when there
            // are none, and receive_one gives 1 or 0, so the loop below is skipped when nothing
            // came.
            const int got = batch_ > 1 ? recvmmsg(fd_, messages, static_cast<unsigned>(batch_),
                                                  MSG_DONTWAIT, nullptr)
                                       : receive_one(messages[0]);
            for (int i = 0; i < got; ++i) {
                take_drop_count(messages[i].msg_hdr);
                // No client is bound to port 0, so run_server's lookup counts such a datagram as a
                // stray.
                const uint16_t port =
                    from[i].sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? ntohs(from[i].sin_port) : 0;
                sink(static_cast<const uint8_t *>(data[i].iov_base),
                     static_cast<int>(messages[i].msg_len), port);
            }
            // A full batch may have left more behind, so only a short one ends the loop: 100
            // waiting datagrams are taken as 64 and then 36.
            if (got < batch_) {
                return;  // the queue is empty
            }
        }
    }

    // Without --batch sends at once; with it, queues and sends in batches.
    void send_to(uint16_t port, const std::vector<uint8_t> &datagram) {
        // A full queue must be emptied first, or to_[queued_] would lie past the array's end. An
        // oversized datagram is sent directly, so flushing ahead of it keeps the datagrams in
        // order.
        if (queued_ == batch_ || datagram.size() > slot_bytes_) {
            flush();
        }
        sockaddr_in &to = to_[queued_];
        to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(port);
        if (batch_ == 1 || datagram.size() > slot_bytes_) {
            if (sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
                       sizeof to) != static_cast<ssize_t>(datagram.size())) {
                ++send_errors_;
            }
            return;
        }
        uint8_t *slot = out_.data() + static_cast<size_t>(queued_) * slot_bytes_;
        // Copied because the message leaves only at a later flush, by which time the caller's
        // vector may be gone.
        std::memcpy(slot, datagram.data(), datagram.size());
        out_data_[queued_] = {slot, datagram.size()};
        ++queued_;
    }

    // Sends what send_to queued.
    void flush() {
        // With nothing queued, as in each call without --batch, no system call is made.
        mmsghdr messages[kBatch] = {};
        for (int i = 0; i < queued_; ++i) {
            msghdr &m = messages[i].msg_hdr;
            m.msg_name = &to_[i];
            m.msg_namelen = sizeof to_[i];
            m.msg_iov = &out_data_[i];
            m.msg_iovlen = 1;
        }
        int sent = 0;
        // sendmmsg may take fewer messages than offered, so the loop resumes at the first unsent
        // one. On an error the rest are counted and discarded: if 10 of 64 go out and the next
        // call fails, 54 are added.
        while (sent < queued_) {
            const int now =
                sendmmsg(fd_, messages + sent, static_cast<unsigned>(queued_ - sent), 0);
            if (now <= 0) {
                send_errors_ += static_cast<uint64_t>(queued_ - sent);
                break;
            }
            sent += now;
        }
        queued_ = 0;
    }

    uint32_t dropped() const { return dropped_; }
    uint64_t send_errors() const { return send_errors_; }

private:
    // Gives recvmsg the results of recvmmsg, a message count and the length in msg_len, so that
    // drain treats both alike. An empty datagram counts as one message.
    int receive_one(mmsghdr &message) {
        const ssize_t got = recvmsg(fd_, &message.msg_hdr, MSG_DONTWAIT);
        if (got < 0) {
            return 0;
        }
        message.msg_len = static_cast<unsigned>(got);
        return 1;
    }

    // The kernel reports a running total, so the newest value replaces the old one and is not
    // added to it. A message without the count leaves dropped_ as it was.
    void take_drop_count(msghdr &message) {
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::memcpy(&dropped_, CMSG_DATA(c), sizeof dropped_);
            }
        }
    }

    int fd_;
    int batch_;
    size_t slot_bytes_;
    std::vector<uint8_t> in_;
    std::vector<uint8_t> out_;
    sockaddr_in to_[kBatch] = {};
    iovec out_data_[kBatch] = {};
    // The number of filled entries in to_ and out_data_, from 0 to batch_; it stays 0 without
    // --batch.
    int queued_ = 0;
    uint32_t dropped_ = 0;  // the kernel's count since the socket was opened
    uint64_t send_errors_ = 0;
};

// Measured in the server's process. strays grows during the run, while the other fields are set
// after the tick loop has ended.
struct LoadFigures {
    double traffic_s = 0;
    double run_s = 0;
    CpuTimes cpu;
    double library_s = 0;
    uint32_t socket_drops = 0;
    uint64_t strays = 0;
    uint64_t send_errors = 0;
};

// Sums over all pairs, index 0 for the clients and 1 for the server. The report divides the rtt
// and loss sums by the number of clients to get means.
struct Totals {
    uint64_t sent[2] = {};
    uint64_t delivered[2] = {};  // of the other side's payloads
    uint64_t acks[2] = {};
    double rtt_sum_ms[2] = {};
    double loss_sum_percent[2] = {};
};

Totals add_up(const std::vector<SideRecord> (&records)[2]) {
    Totals t;
    for (int side = 0; side < 2; ++side) {
        for (const SideRecord &r : records[side]) {
            t.sent[side] += r.tally.payloads_sent;
            t.delivered[side] += r.tally.payloads_delivered;
            t.acks[side] += r.tally.acks;
            t.rtt_sum_ms[side] += static_cast<double>(r.final.rtt_avg);
            t.loss_sum_percent[side] += static_cast<double>(r.final.packet_loss);
        }
    }
    return t;
}

void print_load_report(const Options &o, const sockaddr_in &server, const LoadFigures &f,
                       const std::vector<SideRecord> (&records)[2], const Failures &verdict) {
    const Totals t = add_up(records);
    const double peers = o.clients;
    std::printf(
        "\norrim-soak: %.2f s of traffic, %d clients against one server socket (UDP "
        "127.0.0.1:%u%s) at %g Hz, seed %" PRIu64 "\n",
        f.traffic_s, o.clients, ntohs(server.sin_port), o.batch ? ", recvmmsg/sendmmsg" : "",
        o.tick_rate_hz, o.seed);
    std::printf("\n%-34s %12s %12s\n", "pairs", "clients", "server");
    std::printf("  %-32s %12" PRIu64 " %12" PRIu64 "\n", "payloads sent", t.sent[0], t.sent[1]);
    std::printf("  %-32s %12" PRIu64 " %12" PRIu64 "\n", "payloads received intact", t.delivered[0],
                t.delivered[1]);
    std::printf("  %-32s %12" PRIu64 " %12" PRIu64 "\n", "acks checked", t.acks[0], t.acks[1]);
    std::printf("  %-32s %12.2f %12.2f\n", "rtt avg, mean over peers (ms)", t.rtt_sum_ms[0] / peers,
                t.rtt_sum_ms[1] / peers);
    std::printf("  %-32s %12.2f %12.2f\n", "packet loss, mean over peers (%)",
                t.loss_sum_percent[0] / peers, t.loss_sum_percent[1] / peers);
    // For 100 peers over 10 s, one second of CPU becomes 1e6 / (100 * 10) = 1000 us. run_server
    // keeps run_s at 1 ms or more, so it cannot make this a division by zero.
    const double per_peer_second = 1e6 / (peers * f.run_s);  // s to us per peer per second
    const double busy_s = f.cpu.user_s + f.cpu.system_s;
    std::printf("\nserver CPU over %.2f s (this process only; the clients run in another)\n",
                f.run_s);
    std::printf("  %-32s %9.2f us per peer per second\n", "user", f.cpu.user_s * per_peer_second);
    std::printf("  %-32s %9.2f us per peer per second\n", "system",
                f.cpu.system_s * per_peer_second);
    std::printf("  %-32s %9.2f us per peer per second (%.1f%% of the server's CPU)\n",
                "inside orrim calls", f.library_s * per_peer_second,
                busy_s > 0 ? 100 * f.library_s / busy_s : 0.0);
    std::printf("  %-32s %9.1f%% of one core\n", "all of it", 100 * busy_s / f.run_s);
    std::printf("\nserver drops\n");
    std::printf("  %-32s %12u\n", "socket queue full (SO_RXQ_OVFL)", f.socket_drops);
    std::printf("  %-32s %12" PRIu64 "\n", "from unknown addresses", f.strays);
    std::printf("  %-32s %12" PRIu64 "\n", "sendto failures", f.send_errors);
    if (verdict.count == 0) {
        std::printf(
            "\nverification: PASS (every pair: payloads intact and delivered once, acks "
            "name processed packets, counters agree, no allocation left)\n");
    } else {
        std::printf("\nverification: FAIL, %" PRIu64 " failures; the first: %s\n", verdict.count,
                    verdict.first.c_str());
    }
}

// Every pair's checks across its two logs, and a run in which some pair
// got nothing through proves nothing.
Failures verify(const Options &o, const std::vector<SideRecord> (&records)[2],
                const std::vector<TrafficLog> (&logs)[2]) {
    Failures all;
    // When half or more of the datagrams are expected to be lost, a side that gets nothing through
    // is not held to be a failure below.
    const bool lossy = expected_loss_percent(link_settings_from(o)) >= 50;
    for (int pair = 0; pair < o.clients; ++pair) {
        // Working copies: records is const, and the failures passed to cross_check are the ones
        // counted below.
        SideRecord side[2] = {records[0][static_cast<size_t>(pair)],
                              records[1][static_cast<size_t>(pair)]};
        const TrafficLog &client = logs[0][static_cast<size_t>(pair)];
        const TrafficLog &server = logs[1][static_cast<size_t>(pair)];
        // Called once each way, so that each log is checked against the other.
        cross_check(client, "client", side[0].failures, server, "server", side[1].failures);
        cross_check(server, "server", side[1].failures, client, "client", side[0].failures);
        for (int s = 0; s < 2; ++s) {
            if (side[s].failures.count > 0) {
                all.count += side[s].failures.count;
                // The count covers all the failures, but only the first message met is kept,
                // marked with its pair.
                if (all.first.empty()) {
                    all.first = "pair " + std::to_string(pair) + ": " + side[s].failures.first;
                }
            }
            // What side s sent is counted as delivered on the other side, hence 1 - s. Fewer than
            // 20 payloads are too few to judge by, so a side that sent 19 and got none through
            // adds no failure here.
            if (!lossy && side[s].tally.payloads_sent >= 20 &&
                side[1 - s].tally.payloads_delivered == 0) {
                all.add("pair " + std::to_string(pair) + ": no payload of the " +
                        Side::side_name(s) + " reached the " + Side::side_name(1 - s));
            }
        }
    }
    return all;
}

int run_server(const Options &options, int fd, const sockaddr_in &bound, int channel_fd) {
    PeerChannel channel;
    channel.adopt(channel_fd);
    ServerSocket socket(fd, options.batch, largest_datagram(options));
    std::string error;
    std::vector<uint8_t> ports;
    // Each client takes two bytes. A record of any other length is refused, since the loop below
    // would otherwise read past its end or leave ports unused.
    if (!channel.exchange({}, ports, options.peer_timeout_s, error) ||
        ports.size() != 2 * static_cast<size_t>(options.clients)) {
        std::fprintf(stderr, "orrim-soak: the clients did not start: %s\n", error.c_str());
        return kExitPeer;
    }
    // Dispatch by address: every client is on 127.0.0.1, so its port is
    // the key.
    std::unordered_map<uint16_t, int> pair_of_port;
    // The same mapping the other way round, used to address what a pair sends.
    std::vector<uint16_t> port_of_pair;
    for (int pair = 0; pair < options.clients; ++pair) {
        const auto at = static_cast<size_t>(2 * pair);
        // Undoes ports_record: 0x88 and 0x13 give 0x88 | 0x1300 = 0x1388, port 5000.
        const auto port = static_cast<uint16_t>(ports[at] | (ports[at + 1] << 8));
        pair_of_port[port] = pair;
        port_of_pair.push_back(port);
    }
    LibraryTime library_time;
    Crowd crowd(options, 1, options.clients, &library_time);
    LoadFigures figures;
    const auto drain = [&](int64_t now_ns) {
        socket.drain([&](const uint8_t *data, int bytes, uint16_t from) {
            const auto found = pair_of_port.find(from);
            if (found == pair_of_port.end()) {
                // Strays return before heard(), so they cannot keep a run going whose clients have
                // gone silent.
                ++figures.strays;
                return;
            }
            crowd.heard(now_ns);
            crowd.side(found->second).receive(data, bytes, now_ns);
        });
    };
    const auto send = [&](int pair, const std::vector<uint8_t> &datagram) {
        socket.send_to(port_of_pair[static_cast<size_t>(pair)], datagram);
    };
    // Measured before the first CPU reading, so that its own cost stays out of the server's
    // figures.
    const double clock_read_ns = clock_read_cost_ns();
    const CpuTimes before = process_cpu();
    if (!crowd.run(
            channel, drain, send, [&] { socket.flush(); }, error)) {
        std::fprintf(stderr, "orrim-soak: %s\n", error.c_str());
        return kExitPeer;
    }
    // Read before finish() and the exchange of records, so that neither is charged to the server.
    // Creating the endpoints happens inside run() and does count.
    const CpuTimes after = process_cpu();
    figures.cpu = {after.user_s - before.user_s, after.system_s - before.system_s};
    figures.library_s = crowd.library_s(clock_read_ns);
    figures.traffic_s = crowd.traffic_s();
    // Keeps the report's divisions by run_s finite when a run ends almost at once.
    figures.run_s = std::max(crowd.run_s(), 1e-3);
    figures.socket_drops = socket.dropped();
    figures.send_errors = socket.send_errors();
    // Has to come before crowd.record(), which reads the figures stored here.
    crowd.finish();

    std::vector<SideRecord> records[2];
    std::vector<TrafficLog> logs[2];
    for (int pair = 0; pair < options.clients; ++pair) {
        std::vector<uint8_t> bytes;
        SideRecord record;
        TrafficLog log;
        std::vector<Stats> no_samples;
        // A failed receive and a record that does not decode both end here; an empty error is
        // taken to mean the second.
        if (!channel.receive_record(bytes, options.peer_timeout_s, error) ||
            !decode_side(bytes, record, log, no_samples)) {
            std::fprintf(stderr, "orrim-soak: closing exchange incomplete: %s\n",
                         error.empty() ? "a client's record is damaged" : error.c_str());
            return kExitPeer;
        }
        // The four vectors grow together, so one index names the same pair in each. The server's
        // records carry 0 strays because a stray belongs to no pair; figures.strays holds the
        // socket's total.
        records[0].push_back(record);
        logs[0].push_back(std::move(log));
        records[1].push_back(crowd.record(pair, 0));
        logs[1].push_back(crowd.side(pair).log());
    }
    // The clients wait for this empty record before they close their sockets and exit.
    channel.send_record({});
    channel.flush(options.peer_timeout_s, error);
    const Failures verdict = verify(options, records, logs);
    print_load_report(options, bound, figures, records, verdict);
    return verdict.count == 0 ? kExitVerified : kExitFailed;
}

}  // namespace

int run_load(const Options &options) {
    std::string error;
    if (!raise_open_files(static_cast<rlim_t>(options.clients) + kSpareFiles, error)) {
        std::fprintf(stderr, "orrim-soak: %s\n", error.c_str());
        return kExitEnvironment;
    }
    sockaddr_in bound{};
    // Opened before the fork, so that the child already knows the server's port when it connects
    // its sockets.
    const int server_fd = open_loopback_socket(bound, error);
    int pair[2] = {-1, -1};
    if (server_fd < 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::fprintf(stderr, "orrim-soak: %s\n",
                     error.empty() ? std::strerror(errno) : error.c_str());
        return kExitEnvironment;
    }
    // Empties the buffer so that the child does not inherit a copy of pending output.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::fprintf(stderr, "orrim-soak: fork: %s\n", std::strerror(errno));
        return kExitEnvironment;
    }
    if (child == 0) {
        // The child keeps only its own end of the socket pair. Had it kept pair[0] too, the
        // parent's exit would not show as the end of the stream on pair[1]; the parent closes
        // pair[1] for the same reason.
        close(server_fd);
        close(pair[0]);
        // _Exit skips the exit handlers and static destructors that the child shares with the
        // parent.
        std::_Exit(run_clients(options, bound, pair[1]));
    }
    close(pair[1]);
    const int status = run_server(options, server_fd, bound, pair[0]);
    int child_status = 0;
    waitpid(child, &child_status, 0);
    // The child's status matters only when the server's own verdict is good; otherwise the
    // server's code is returned as it is. A child ended by a signal has no exit status and is
    // printed as -1.
    if (status == kExitVerified &&
        (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != kExitVerified)) {
        std::fprintf(stderr, "orrim-soak: the clients' process ended with status %d\n",
                     WIFEXITED(child_status) ? WEXITSTATUS(child_status) : -1);
        return kExitPeer;
    }
    return status;
}

}  // namespace soak
