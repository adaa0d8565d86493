// A target for what a server hears from sources it has not verified. One
// server of a small configuration, chosen by the input's first byte (1 to 4
// clients, a challenge lifetime of 40 ms to 10 s, a short or the default
// timeout, the debug log on or off), is fed a script: datagrams from
// addresses of 0 to 130 bytes or none (arbitrary bytes; requests with
// spoiled fields; answers that echo a challenge the server sent, as it
// came, a byte changed, cut short, longer or flagged, from its address or
// another; datagrams of the sessions the server gave out, with their id or
// another), time steps (back too), ticks, failed allocations and random
// draws, the accept function's verdict, and closes.
//
// A model keeps every challenge the server sent, and so knows which answers
// are valid: from the address the challenge went to, every field the MAC
// covers as it came, no older than challenge_lifetime_ms. Checks after every
// datagram: a connection is made only inside a valid answer, and by each
// one unless the address has it already or one of a challenge no older (a
// late answer, counted stale), the server is full, the program refuses it
// or a random draw or an allocation fails; a request gets exactly
// the challenge or the denial the model expects; nothing else unverified is
// answered at all, and nothing is sent anywhere but to the source; no
// datagram makes the server send more bytes to an unverified source than it
// brought, and the unverified byte counters agree with the model's tally of
// what came in and with what the transmit callback saw go out; a datagram
// that is neither a valid answer nor of a live session allocates and frees
// nothing. After the script the server is destroyed, its disconnects go to
// its connections only, and the allocator is back to zero blocks.

#include <orrim.h>
#include <orrim_connections.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "connections_script.h"
#include "fuzz_check.h"
#include "script.h"
#include "support/connections_wire.h"
#include "support/log_capture.h"
#include "support/random.h"
#include "support/recording_allocator.h"

namespace {

using fuzz_support::Script;
using Bytes = std::vector<uint8_t>;
namespace ops = fuzz_support::connection_ops;
namespace wire = orrim_test::connections_wire;

constexpr uint64_t kApplicationId = 0x6F7272696D2D667AULL;
constexpr uint16_t kVersion = ORRIM_CONNECTIONS_PROTOCOL_VERSION;
constexpr double kSecondsPerMs = 0.001;

struct SentChallenge {
    Bytes address;
    wire::Challenge challenge;
    double time;  // s: when it was sent, which its stamp holds
};

struct Transmission {
    Bytes address;
    Bytes datagram;
};

// What the model knows of a connection the server made.
struct Peer {
    Bytes address;
    uint64_t nonce;
    uint64_t session;
    double challenged;  // s: the time of the challenge its handshake returned
};

uint64_t time_bits(double time) {
    uint64_t bits = 0;
    std::memcpy(&bits, &time, sizeof bits);
    return bits;
}

// A struct sockaddr_in's 16 bytes, 10.0.0.slot port 40001.
Bytes default_address(int slot) {
    Bytes address(16, 0);
    address[0] = 2;
    address[2] = 0x9C;
    address[3] = 0x41;
    address[4] = 10;
    address[7] = static_cast<uint8_t>(slot);
    return address;
}

class Server {
public:
    explicit Server(uint8_t a) : random_(0x5EED0000u + a, 1) {
        static const float lifetimes_ms[] = {40.0f, 300.0f, 2000.0f, 10000.0f};
        orrim_config_t endpoint;
        orrim_default_config(&endpoint);
        endpoint.sent_packets_buffer_size = 32;
        endpoint.received_packets_buffer_size = 32;
        endpoint.fragment_reassembly_buffer_size = 4;
        allocator_.install(&endpoint);
        orrim_connections_default_config(&config_);
        config_.context = this;
        config_.application_id = kApplicationId;
        config_.max_clients = 1 + (a & 3);
        config_.challenge_lifetime_ms = lifetimes_ms[(a >> 2) & 3];
        if ((a & 0x10) != 0) {
            config_.timeout_ms = 200.0f;
            config_.keepalive_ms = 50.0f;
        }
        config_.disconnect_copies = 1 + ((a >> 5) & 1) * 2;
        config_.transmit_function = &Server::transmit;
        config_.connected_function = &Server::connected;
        config_.disconnected_function = &Server::disconnected;
        config_.accept_function = &Server::accept;
        config_.random_function = &Server::draw;
        config_.random_context = this;
        if ((a & 0x40) != 0) {
            log_.emplace(ORRIM_LOG_LEVEL_DEBUG, orrim_test::OnMisuse::abort,
                         orrim_test::LogCapture::Keep::count);
        }
        server_ = orrim_connections_create_server(&endpoint, nullptr, &config_, time_);
        FUZZ_CHECK(server_ != nullptr);
        for (int slot = 0; slot < ops::slots; ++slot) {
            slots_[slot] = default_address(slot);
        }
    }
    ~Server() {
        sent_.clear();
        allowed_ = destinations();
        orrim_connections_destroy(server_);
        check_destinations();
        FUZZ_CHECK(allocator_.live_blocks() == 0);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    void step(Script &script) {
        switch (script.byte() % ops::count) {
            case ops::set_address:
                set_address(script);
                break;
            case ops::raw: {
                const uint8_t slot = script.byte();
                receive(slot, script.take(script.byte()));
                break;
            }
            case ops::request:
                send_request(script);
                break;
            case ops::answer:
                send_answer(script);
                break;
            case ops::session:
                send_session(script);
                break;
            case ops::time_step:
                step_time(script.byte());
                break;
            case ops::tick:
                tick();
                break;
            case ops::fail_allocation:
                allocator_.fail_allocation(1 + (script.byte() & 3));
                failure_armed_ = true;
                break;
            case ops::fail_random:
                random_fails_ = true;
                break;
            case ops::set_verdict:
                verdict_ = (script.byte() & 1) != 0;
                break;
            default:
                close(script.byte());
                break;
        }
        check_state();
    }

private:
    // The callbacks.
    static Server &of(void *context) { return *static_cast<Server *>(context); }
    static void transmit(void *context, const uint8_t *address, int address_bytes,
                         const uint8_t *data, int bytes) {
        FUZZ_CHECK(address != nullptr && address_bytes >= 1 && data != nullptr && bytes >= 1);
        of(context).sent_.push_back(
            {Bytes(address, address + address_bytes), Bytes(data, data + bytes)});
    }
    static void connected(void *context, orrim_connection_t *connection) {
        Server &server = of(context);
        // Only a valid answer makes a connection.
        FUZZ_CHECK(server.valid_answer_ != nullptr);
        FUZZ_CHECK(server.made_ == nullptr);
        server.made_ = connection;
    }
    static void disconnected(void *context, orrim_connection_t *connection, int reason) {
        Server &server = of(context);
        const int index = orrim_connection_index(connection);
        FUZZ_CHECK(server.peers_.count(index) == 1);
        FUZZ_CHECK(reason >= ORRIM_CONNECTIONS_REASON_CLOSED &&
                   reason <= ORRIM_CONNECTIONS_REASON_LINK_LOST);
        server.peers_.erase(index);
        server.last_reason_ = reason;
    }
    static int accept(void *context, const uint8_t *, int) {
        Server &server = of(context);
        FUZZ_CHECK(server.valid_answer_ != nullptr);
        return server.verdict_ ? 1 : 0;
    }
    static int draw(void *context, uint8_t *buffer, int bytes) {
        Server &server = of(context);
        if (server.random_fails_) {
            server.random_fails_ = false;
            server.random_failed_ = true;
            return 0;
        }
        for (int i = 0; i < bytes; ++i) {
            buffer[i] = static_cast<uint8_t>(server.random_.next());
        }
        return 1;
    }

    // The script's steps.
    void set_address(Script &script) {
        const int slot = script.byte() % ops::slots;
        const int length = script.byte() % (ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES + 3);
        const uint8_t fill = script.byte();
        Bytes address(static_cast<size_t>(length));
        for (int i = 0; i < length; ++i) {
            address[static_cast<size_t>(i)] = static_cast<uint8_t>(fill + 37 * i);
        }
        slots_[slot] = address;
    }

    void send_request(Script &script) {
        const uint8_t slot = script.byte();
        const uint8_t how = script.byte();
        uint64_t nonce = 0;
        for (int i = 0; i < 4; ++i) {
            nonce = nonce << 16 | script.word();
        }
        const uint16_t version = script.word();
        const uint8_t length = script.byte();
        Bytes datagram = wire::request_datagram(
            nonce,
            kApplicationId ^ ((how & ops::request_application) != 0 ? 1ULL << (length & 63) : 0),
            (how & ops::request_version) != 0 ? version : kVersion);
        if ((how & ops::request_key_share_set) != 0) {
            std::memset(&datagram[wire::RequestLayout::key_share], 0xA5, wire::key_share_bytes);
        }
        if ((how & ops::request_flagged) != 0) {
            datagram[0] |= static_cast<uint8_t>(wire::sealed_flag << (length & 3));
        }
        if ((how & ops::request_cut) != 0) {
            datagram.resize(static_cast<size_t>(wire::request_bytes - 1 - length % 80));
        } else if ((how & ops::request_extended) != 0) {
            datagram.resize(datagram.size() + length, length);
        }
        receive(slot, datagram);
    }

    void send_answer(Script &script) {
        const uint8_t back = script.byte();
        uint8_t slot = script.byte();
        const uint8_t how = script.byte();
        const uint8_t where = script.byte();
        wire::Challenge challenge;
        if (!challenges_.empty()) {
            const SentChallenge &sent =
                challenges_[challenges_.size() - 1 - back % challenges_.size()];
            challenge = sent.challenge;
            if ((slot & ops::own_address) != 0 && (slot & ops::null_address) == 0) {
                const Bytes address = sent.address;
                receive_from(address, false, answer_datagram(challenge, how, where));
                return;
            }
        } else {
            challenge.nonce = back * 0x0101010101010101ULL;
            challenge.stamp = time_bits(time_);
            challenge.mac.fill(where);
        }
        receive(slot, answer_datagram(challenge, how, where));
    }

    static Bytes answer_datagram(const wire::Challenge &challenge, uint8_t how, uint8_t where) {
        Bytes datagram = wire::answer_datagram(challenge, kApplicationId, kVersion);
        switch (how % ops::answer_mutations) {
            case ops::flip_byte:
                datagram[where % datagram.size()] ^= static_cast<uint8_t>(1 + how % 255);
                break;
            case ops::cut:
                datagram.resize(where % datagram.size());
                break;
            case ops::extend:
                datagram.resize(datagram.size() + where, where);
                break;
            case ops::flagged:
                datagram[0] |= static_cast<uint8_t>(wire::sealed_flag << (where & 3));
                break;
            default:
                break;
        }
        return datagram;
    }

    void send_session(Script &script) {
        const uint8_t which = script.byte();
        const uint8_t slot = script.byte();
        const uint8_t kind = script.byte();
        const uint8_t how = script.byte();
        const Bytes body = script.take(script.byte());
        uint64_t session = 0;
        Bytes address;
        if (!peers_.empty()) {
            auto it = peers_.begin();
            std::advance(it, which % peers_.size());
            session = it->second.session;
            address = it->second.address;
        }
        if ((how & ops::session_other) != 0) {
            session ^= 1ULL << ((how >> 1) & 63);
        }
        const uint8_t first = (kind & ops::session_raw_kind) != 0
                                  ? static_cast<uint8_t>(kind - ops::session_raw_kind)
                                  : static_cast<uint8_t>(wire::payload + kind % 3);
        const Bytes datagram = wire::session_datagram(first, session, body);
        if ((slot & ops::own_address) != 0 && (slot & ops::null_address) == 0 && !address.empty()) {
            receive_from(address, false, datagram);
        } else {
            receive(slot, datagram);
        }
    }

    void step_time(uint8_t b) {
        if (b < 200) {
            time_ += b * kSecondsPerMs;
        } else if (b < 250) {
            time_ += b - 199;
        } else {
            time_ -= (b - 249) * 0.01;
        }
    }

    // Update and flush: the datagrams go to the connections of the start.
    void tick() {
        sent_.clear();
        allowed_ = destinations();
        orrim_connections_update(server_, time_);
        orrim_connections_flush(server_, time_);
        check_destinations();
    }

    void close(uint8_t which) {
        if (peers_.empty()) {
            return;
        }
        auto it = peers_.begin();
        std::advance(it, which % peers_.size());
        const int index = it->first;
        orrim_connection_t *connection = orrim_connections_get(server_, index);
        FUZZ_CHECK(connection != nullptr);
        sent_.clear();
        allowed_ = {it->second.address};
        orrim_connection_close(connection);
        FUZZ_CHECK(peers_.count(index) == 0 && last_reason_ == ORRIM_CONNECTIONS_REASON_CLOSED);
        check_destinations();
        FUZZ_CHECK(static_cast<int>(sent_.size()) == config_.disconnect_copies);
    }

    std::vector<Bytes> destinations() const {
        std::vector<Bytes> addresses;
        for (const auto &[index, peer] : peers_) {
            addresses.push_back(peer.address);
        }
        return addresses;
    }

    void check_destinations() const {
        for (const Transmission &t : sent_) {
            bool allowed = false;
            for (const Bytes &address : allowed_) {
                allowed = allowed || t.address == address;
            }
            FUZZ_CHECK(allowed);
        }
    }

    // One datagram to the server, from a slot's address (or none), and what
    // the model expects of it.
    void receive(uint8_t slot, const Bytes &datagram) {
        receive_from(slots_[slot % ops::slots], (slot & ops::null_address) != 0, datagram);
    }

    void receive_from(const Bytes &address, bool null_address, const Bytes &datagram) {
        const bool usable = !null_address && !address.empty() &&
                            address.size() <= ORRIM_CONNECTIONS_MAX_ADDRESS_BYTES &&
                            !datagram.empty();
        const uint8_t first = datagram.empty() ? 0 : datagram[0];
        const bool request = usable && first == wire::request &&
                             datagram.size() >= static_cast<size_t>(wire::request_bytes);
        const bool answer = usable && first == wire::answer &&
                            datagram.size() >= static_cast<size_t>(wire::answer_bytes);
        const SentChallenge *valid = answer ? answered(address, datagram) : nullptr;
        const Peer *session_peer = usable ? peer_of_session(address, datagram) : nullptr;
        const uint64_t *counters = orrim_connections_counters(server_);
        const uint64_t in_before = counters[ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_IN];
        const uint64_t out_before = counters[ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_OUT];
        const uint64_t invalid_before = counters[ORRIM_CONNECTIONS_COUNTER_ANSWERS_INVALID];
        const uint64_t stale_before = counters[ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE];
        out_of_memory_before_ = counters[ORRIM_CONNECTIONS_COUNTER_OUT_OF_MEMORY];
        stale_before_ = stale_before;
        existing_.reset();
        for (const auto &[index, peer] : peers_) {
            if (peer.address == address) {
                existing_ = std::make_pair(index, peer);
            }
        }
        const int64_t allocations = allocator_.allocations();
        const int64_t frees = allocator_.frees();
        const size_t peers_before = peers_.size();

        // Exactly sized heap copies, so that a read past either is reported.
        std::vector<uint8_t> address_copy(address);
        std::vector<uint8_t> copy(datagram);
        sent_.clear();
        valid_answer_ = valid;
        made_ = nullptr;
        random_failed_ = false;
        const int taken = orrim_connections_receive(
            server_, null_address ? nullptr : address_copy.data(),
            static_cast<int>(address_copy.size()), copy.empty() ? nullptr : copy.data(),
            static_cast<int>(copy.size()), time_);
        valid_answer_ = nullptr;

        for (const Transmission &t : sent_) {
            FUZZ_CHECK(t.address == address);
        }
        if (request || answer) {
            bytes_in_ += datagram.size();
        }
        FUZZ_CHECK(counters[ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_IN] - in_before ==
                   ((request || answer) ? datagram.size() : 0));
        uint64_t sent_bytes = 0;
        for (const Transmission &t : sent_) {
            sent_bytes += t.datagram.size();
        }
        const uint64_t out = counters[ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_OUT] - out_before;
        if (valid != nullptr) {
            FUZZ_CHECK(out == 0);
            after_valid_answer(*valid, address, taken);
        } else {
            // Unverified: answered with no more than it brought, all of it
            // counted, and nothing of it kept.
            FUZZ_CHECK(made_ == nullptr);
            FUZZ_CHECK(out == sent_bytes && sent_bytes <= datagram.size());
            bytes_out_ += sent_bytes;
            if (request) {
                after_request(address, datagram, taken);
            } else {
                FUZZ_CHECK(sent_.empty());
            }
            if (answer) {
                const bool stale = answered_stale(address, datagram);
                FUZZ_CHECK(counters[ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE] - stale_before ==
                           (stale ? 1 : 0));
                FUZZ_CHECK(counters[ORRIM_CONNECTIONS_COUNTER_ANSWERS_INVALID] - invalid_before ==
                           (stale ? 0 : 1));
                FUZZ_CHECK(taken == 0);
            }
            if (session_peer == nullptr) {
                FUZZ_CHECK(allocator_.allocations() == allocations && allocator_.frees() == frees);
                FUZZ_CHECK(peers_.size() == peers_before);
            }
        }
    }

    // The challenge this answer from `address` echoes validly, if any.
    const SentChallenge *answered(const Bytes &address, const Bytes &datagram) const {
        const SentChallenge *sent = matching_challenge(address, datagram);
        if (sent == nullptr) {
            return nullptr;
        }
        const double age = time_ - sent->time;
        const bool fresh = age >= 0.0 && age <= config_.challenge_lifetime_ms * kSecondsPerMs;
        return fresh ? sent : nullptr;
    }

    bool answered_stale(const Bytes &address, const Bytes &datagram) const {
        return matching_challenge(address, datagram) != nullptr;
    }

    // A challenge sent to `address` whose fields the answer carries as they
    // came, whatever its age.
    const SentChallenge *matching_challenge(const Bytes &address, const Bytes &datagram) const {
        using layout = wire::AnswerLayout;
        if (wire::get(datagram, layout::version, 2) != kVersion ||
            wire::get(datagram, layout::application_id, 8) != kApplicationId) {
            return nullptr;
        }
        const uint64_t nonce = wire::get(datagram, layout::nonce, 8);
        const uint64_t stamp = wire::get(datagram, layout::stamp, 8);
        for (const SentChallenge &sent : challenges_) {
            if (sent.address == address && sent.challenge.nonce == nonce &&
                sent.challenge.stamp == stamp &&
                std::memcmp(sent.challenge.mac.data(), &datagram[layout::mac], wire::mac_bytes) ==
                    0) {
                return &sent;
            }
        }
        return nullptr;
    }

    // A peer of this address whose session the datagram names.
    const Peer *peer_of_session(const Bytes &address, const Bytes &datagram) const {
        const uint8_t first = datagram[0];
        if (first < wire::payload || first > wire::disconnect ||
            datagram.size() < static_cast<size_t>(wire::session_bytes)) {
            return nullptr;
        }
        const uint64_t session = wire::session_of(datagram);
        for (const auto &[index, peer] : peers_) {
            if (peer.address == address && peer.session == session) {
                return &peer;
            }
        }
        return nullptr;
    }

    // A request gets one datagram: the denial that its fields call for, or
    // a challenge that echoes its nonce and stamps the time.
    void after_request(const Bytes &address, const Bytes &datagram, int taken) {
        FUZZ_CHECK(taken == 1 && sent_.size() == 1);
        const Bytes &reply = sent_.front().datagram;
        const uint64_t nonce = wire::get(datagram, wire::RequestLayout::nonce, 8);
        int reason = -1;
        if (wire::get(datagram, wire::RequestLayout::version, 2) != kVersion) {
            reason = ORRIM_CONNECTIONS_REASON_VERSION_MISMATCH;
        } else if (wire::get(datagram, wire::RequestLayout::application_id, 8) != kApplicationId) {
            reason = ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH;
        } else if (static_cast<int>(peers_.size()) == config_.max_clients) {
            reason = ORRIM_CONNECTIONS_REASON_FULL;
        }
        if (reason >= 0) {
            check_denial(reply, nonce, reason);
            return;
        }
        wire::Challenge challenge;
        FUZZ_CHECK(wire::read_challenge(reply, challenge));
        FUZZ_CHECK(challenge.nonce == nonce && challenge.stamp == time_bits(time_));
        for (int i = 0; i < wire::key_share_bytes; ++i) {
            FUZZ_CHECK(reply[static_cast<size_t>(wire::ChallengeLayout::key_share + i)] == 0);
        }
        // The most recent few are enough for the script to echo.
        if (challenges_.size() == 64) {
            challenges_.erase(challenges_.begin());
        }
        challenges_.push_back({address, challenge, time_});
    }

    static void check_denial(const Bytes &reply, uint64_t nonce, int reason) {
        FUZZ_CHECK(reply == wire::denial_datagram(nonce, static_cast<uint8_t>(reason)));
    }

    // A valid answer: the address's connection again, or a new one unless
    // the server is full, the program refuses, or memory or randomness
    // fails.
    void after_valid_answer(const SentChallenge &sent, const Bytes &address, int taken) {
        if (!proven(address)) {
            verified_.push_back(address);
        }
        const uint64_t nonce = sent.challenge.nonce;
        if (existing_ && existing_->second.nonce == nonce) {
            // The acceptance was lost: it goes again.
            FUZZ_CHECK(taken == 1 && made_ == nullptr && sent_.size() == 1);
            check_accept(sent_.front().datagram, nonce, existing_->second.session);
            return;
        }
        if (existing_ && !(sent.time > existing_->second.challenged)) {
            // A late copy of an older handshake: the newer connection stays.
            FUZZ_CHECK(taken == 0 && made_ == nullptr && sent_.empty());
            FUZZ_CHECK(peers_.count(existing_->first) == 1);
            FUZZ_CHECK(orrim_connections_counters(
                           server_)[ORRIM_CONNECTIONS_COUNTER_ANSWERS_STALE] == stale_before_ + 1);
            return;
        }
        // A connection of an earlier handshake was replaced.
        for (const auto &[index, peer] : peers_) {
            FUZZ_CHECK(peer.address != address);
        }
        FUZZ_CHECK(!existing_ || last_reason_ == ORRIM_CONNECTIONS_REASON_REPLACED);
        if (made_ != nullptr) {
            FUZZ_CHECK(taken == 1 && sent_.size() == 1 && verdict_);
            const Bytes &reply = sent_.front().datagram;
            FUZZ_CHECK(reply.size() == wire::accept_bytes);
            const uint64_t session = wire::get(reply, wire::AcceptLayout::session, 8);
            check_accept(reply, nonce, session);
            int address_bytes = 0;
            const uint8_t *at = orrim_connection_address(made_, &address_bytes);
            FUZZ_CHECK(Bytes(at, at + address_bytes) == address);
            FUZZ_CHECK(orrim_connection_state(made_) == ORRIM_CONNECTIONS_STATE_CONNECTED);
            peers_[orrim_connection_index(made_)] = Peer{address, nonce, session, sent.time};
            made_ = nullptr;
            failure_armed_ = false;
            return;
        }
        const bool full = static_cast<int>(peers_.size()) == config_.max_clients;
        if (full || !verdict_) {
            FUZZ_CHECK(taken == 1 && sent_.size() == 1);
            check_denial(sent_.front().datagram, nonce,
                         full ? ORRIM_CONNECTIONS_REASON_FULL : ORRIM_CONNECTIONS_REASON_DENIED);
            return;
        }
        // Made nothing though it could have: the random source or memory
        // failed, one of them.
        const uint64_t out_of_memory =
            orrim_connections_counters(server_)[ORRIM_CONNECTIONS_COUNTER_OUT_OF_MEMORY] -
            out_of_memory_before_;
        FUZZ_CHECK(random_failed_ ? out_of_memory == 0 : out_of_memory == 1 && failure_armed_);
        FUZZ_CHECK(taken == 0 && sent_.empty());
    }

    static void check_accept(const Bytes &reply, uint64_t nonce, uint64_t session) {
        FUZZ_CHECK(reply == wire::accept_datagram(nonce, session));
    }

    bool proven(const Bytes &address) const {
        for (const Bytes &verified : verified_) {
            if (verified == address) {
                return true;
            }
        }
        return false;
    }

    // The server's connections are the model's, each of an address that
    // proved it receives there, and the unverified bytes add up.
    void check_state() const {
        const uint64_t *counters = orrim_connections_counters(server_);
        FUZZ_CHECK(orrim_connections_count(server_) == static_cast<int>(peers_.size()));
        FUZZ_CHECK(static_cast<int>(peers_.size()) <= config_.max_clients);
        for (const auto &[index, peer] : peers_) {
            orrim_connection_t *connection = orrim_connections_get(server_, index);
            FUZZ_CHECK(connection != nullptr);
            FUZZ_CHECK(orrim_connections_find(server_, peer.address.data(),
                                              static_cast<int>(peer.address.size())) == connection);
            FUZZ_CHECK(proven(peer.address));
        }
        FUZZ_CHECK(counters[ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_IN] == bytes_in_);
        FUZZ_CHECK(counters[ORRIM_CONNECTIONS_COUNTER_UNVERIFIED_BYTES_OUT] == bytes_out_);
        FUZZ_CHECK(bytes_out_ <= bytes_in_);
    }

    orrim_test::RecordingAllocator allocator_{orrim_test::OnMisuse::abort};
    std::optional<orrim_test::LogCapture> log_;
    orrim_connections_config_t config_{};
    orrim_connections_t *server_ = nullptr;
    orrim_test::Random random_;
    double time_ = 0.0;
    Bytes slots_[ops::slots];
    std::vector<SentChallenge> challenges_;
    std::map<int, Peer> peers_;  // by connection index
    std::vector<Bytes> verified_;
    std::vector<Transmission> sent_;
    std::vector<Bytes> allowed_;
    uint64_t bytes_in_ = 0;
    uint64_t bytes_out_ = 0;
    const SentChallenge *valid_answer_ = nullptr;  // during its receive
    orrim_connection_t *made_ = nullptr;
    int last_reason_ = -1;
    bool verdict_ = true;
    bool random_fails_ = false;
    bool random_failed_ = false;
    bool failure_armed_ = false;
    uint64_t out_of_memory_before_ = 0;
    uint64_t stale_before_ = 0;
    std::optional<std::pair<int, Peer>> existing_;  // the source's connection before the datagram
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Script script(data, size);
    Server server(script.byte());
    for (int steps = 0; steps < 512 && !script.done(); ++steps) {
        server.step(script);
    }
    return 0;
}
