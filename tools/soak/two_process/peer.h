// A run split across two processes: `--listen` runs the server side and
// `--connect` the client side, each with one UDP socket for the endpoint's
// datagrams and one TCP connection between them for what must not be lost:
// the settings at the start and each side's record at the end. TCP
// retransmits, so the closing exchange survives whatever loss the path
// puts on the datagrams.
#pragma once

#include "two_process/address.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace soak {

struct Options;

// "peer lost: no datagram from the <whom> for <S> s".
std::string silence_message(const char *whom, double seconds);

class PeerChannel {
public:
    PeerChannel() = default;
    ~PeerChannel();
    PeerChannel(const PeerChannel &) = delete;
    PeerChannel &operator=(const PeerChannel &) = delete;

    // --listen: waits up to --listen-timeout for the first peer and takes
    // the settings it chose for both (see adopt_peer_settings); confirm()
    // then tells the peer to start, once this side can take its datagrams.
    bool accept_peer(const SocketAddress &address, Options &options, std::string &error);
    bool confirm(std::string &error);
    // --connect: reaches the listener (retrying until --peer-timeout while
    // nothing listens yet), sends the settings, waits for the answer.
    bool connect_peer(const SocketAddress &address, const Options &options, std::string &error);

    // A load run: the two processes of one machine, joined by one end of a
    // socket pair, which the channel then owns.
    void adopt(int fd) { fd_ = fd; }

    // Once a tick, without blocking: reads what the peer sent. False, with
    // `error` set, when the connection has gone.
    bool poll(std::string &error);
    // Tells the peer that this side has sent its last datagram.
    void send_done();
    bool peer_done() const { return peer_done_; }
    // The address the peer connected from (after accept_peer).
    const SocketAddress &peer_address() const { return peer_address_; }
    // Whether the meeting failed on the settings rather than on the peer.
    bool settings_refused() const { return settings_refused_; }

    // Sends this side's record and waits for the peer's, failing once
    // nothing has moved for `silence_s`. May be called more than once; each
    // call takes the peer's next record.
    bool exchange(const std::vector<uint8_t> &mine, std::vector<uint8_t> &theirs, double silence_s,
                  std::string &error);
    // The two halves of exchange, for a side that sends several records or
    // only receives.
    void send_record(const std::vector<uint8_t> &record);
    bool receive_record(std::vector<uint8_t> &record, double silence_s, std::string &error);
    // Waits until everything queued has left.
    bool flush(double silence_s, std::string &error);

private:
    enum class Message : uint8_t {
        hello = 'H',
        ready = 'R',
        refused = 'X',
        done = 'D',
        record = 'C'
    };

    void queue(Message type, const std::vector<uint8_t> &body);
    bool pump(int timeout_ms, std::string &error);
    static bool known_type(uint8_t byte);
    // False, with `error` set, at a message of a type this protocol lacks.
    bool take_messages(std::string &error);
    bool wait(const std::function<bool()> &arrived, double silence_s, const char *what,
              std::string &error);

    int fd_ = -1;
    SocketAddress peer_address_;
    std::vector<uint8_t> in_;
    std::vector<uint8_t> out_;
    uint64_t moved_bytes_ = 0;  // sent and received, to tell a slow peer from a silent one
    bool peer_done_ = false;
    bool ready_ = false;
    bool settings_refused_ = false;
    bool have_hello_ = false;
    std::string hello_;
    std::string refusal_;
    std::deque<std::vector<uint8_t>> records_;
};

}  // namespace soak
