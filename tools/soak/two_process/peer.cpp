/*
 * Carries the control connection of a two-process run as typed, length-prefixed messages over one
 * stream socket. Outgoing messages collect in out_ and incoming bytes in in_; pump() moves both,
 * and take_messages() turns whole messages into flags, texts and queued records. The blocking
 * calls go through wait(), which pumps until a condition on that state holds or the connection
 * falls silent. The meeting has a fixed order: the connecting side sends its hello, the listener
 * adopts or refuses the settings, and confirm() sends the ready that lets connect_peer() succeed.
 */
#include "two_process/peer.h"

#include "options/options.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace soak {
namespace {

// The first line of the hello: a peer of another make is refused at once.
constexpr const char *kGreeting = "orrim-soak peer 1";

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// Ends each line with '\n', the last one too, because split_lines() on the other side counts only
// ended lines.
std::string join_lines(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

// Text after the last '\n' is dropped: "a\nb\n" gives two lines, "a\nb" only "a".
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != text.npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// %g leaves out trailing zeros, so 10 reads "10 s" and 2.5 reads "2.5 s".
std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

std::vector<uint8_t> bytes_of(const std::string &text) { return {text.begin(), text.end()}; }

// Waits for a connection on `listener` for up to `seconds`; -1 when none came.
int accept_within(int listener, double seconds, SocketAddress &from) {
    pollfd waiting{listener, POLLIN, 0};
    const int ready = poll(&waiting, 1, static_cast<int>(seconds * 1000));
    if (ready <= 0) {
        return -1;
    }
    from.length = sizeof from.storage;
    // An accepted socket does not inherit O_NONBLOCK from the listener, so it is asked for here;
    // pump() relies on a recv or send that never blocks.
    return accept4(listener, reinterpret_cast<sockaddr *>(&from.storage), &from.length,
                   SOCK_NONBLOCK | SOCK_CLOEXEC);
}

// One non-blocking connect, waited for up to `seconds`: 0 connected, else
// the errno of the attempt.
int connect_once(int fd, const SocketAddress &address, double seconds) {
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address.storage), address.length) == 0) {
        return 0;
    }
    // EINPROGRESS is the usual answer of a non-blocking connect: the attempt goes on in the
    // background and its end shows as POLLOUT.
    if (errno != EINPROGRESS) {
        return errno;
    }
    pollfd waiting{fd, POLLOUT, 0};
    if (poll(&waiting, 1, static_cast<int>(seconds * 1000)) <= 0) {
        return ETIMEDOUT;
    }
    int status = 0;
    socklen_t bytes = sizeof status;
    // The socket becomes writable when the attempt fails as well, so only SO_ERROR tells the two
    // apart; it is 0 once connected.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &bytes);
    return status;
}

}  // namespace

std::string silence_message(const char *whom, double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return std::string("peer lost: no datagram from the ") + whom + " for " + text + " s";
}

// -1 means no socket. This also closes a descriptor handed to adopt(), and one still held after a
// failed meeting.
PeerChannel::~PeerChannel() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool PeerChannel::accept_peer(const SocketAddress &address, Options &options, std::string &error) {
    const int listener = open_socket(address, SOCK_STREAM, error);
    if (listener < 0) {
        return false;
    }
    const int on = 1;
    // Must come before bind: it lets a new run take the port while connections of the last one
    // linger in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, reinterpret_cast<const sockaddr *>(&address.storage), address.length) != 0 ||
        listen(listener, 1) != 0) {
        error = "listen on TCP " + address.text() + ": " + std::strerror(errno);
        close(listener);
        return false;
    }
    // One peer per run: the listening socket closes once it has come.
    fd_ = accept_within(listener, options.listen_timeout_s, peer_address_);
    close(listener);
    if (fd_ < 0) {
        error = "no peer connected to " + address.text() + " within " +
                seconds_text(options.listen_timeout_s);
        return false;
    }
    // Only the hello ends this wait. A connected peer that sends nothing fails it after the peer
    // time-out, a separate limit from the one for its arrival.
    if (!wait([this] { return have_hello_; }, options.peer_timeout_s, "the peer's settings",
              error)) {
        return false;
    }
    std::vector<std::string> lines = split_lines(hello_);
    // The greeting is compared before any setting is read, then erased below, so that
    // adopt_peer_settings() sees setting lines alone.
    if (lines.empty() || lines[0] != kGreeting) {
        error = "the peer is not an orrim-soak --connect of this version";
        return false;
    }
    lines.erase(lines.begin());
    if (!adopt_peer_settings(lines, options, error)) {
        settings_refused_ = true;
        // queue() only appends to out_, so the pump that follows is what sends the reason; without
        // it the peer would just see the connection close.
        queue(Message::refused, bytes_of(error));
        pump(1000, error);
        error = "the peer's settings: " + error;
        return false;
    }
    return true;
}

// Does not wait for the ready to leave: whatever the socket does not take now goes out with the
// next pump.
bool PeerChannel::confirm(std::string &error) {
    queue(Message::ready, {});
    return pump(0, error);
}

bool PeerChannel::connect_peer(const SocketAddress &address, const Options &options,
                               std::string &error) {
    const auto start = SteadyClock::now();
    // The listener may not have started yet: try again while nothing
    // listens, until the peer time-out.
    for (;;) {
        fd_ = open_socket(address, SOCK_STREAM, error);
        if (fd_ < 0) {
            return false;
        }
        // Each attempt may use only what is left of the whole time-out, not a fresh one.
        const double left = options.peer_timeout_s - seconds_since(start);
        const int status = connect_once(fd_, address, left);
        if (status == 0) {
            break;
        }
        // POSIX leaves a socket's state unspecified after a failed connect, so every attempt
        // starts on a new one.
        close(fd_);
        fd_ = -1;
        // Only a refused connection is worth another try, and only if the 0.1 s pause still fits:
        // with a 5 s time-out, a refusal at 4.95 s is final.
        if (status != ECONNREFUSED || seconds_since(start) + 0.1 >= options.peer_timeout_s) {
            error = "cannot reach " + address.text() + " within " +
                    seconds_text(options.peer_timeout_s) + ": " + std::strerror(status);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::vector<std::string> lines = peer_settings(options);
    lines.insert(lines.begin(), kGreeting);
    queue(Message::hello, bytes_of(join_lines(lines)));
    // A refusal is recognised by its text, so the listener has to send a reason that is not empty.
    if (!wait([this] { return ready_ || !refusal_.empty(); }, options.peer_timeout_s,
              "an answer to the settings", error)) {
        return false;
    }
    if (!refusal_.empty()) {
        settings_refused_ = true;
        error = "the listener refused the settings: " + refusal_;
        return false;
    }
    return true;
}

bool PeerChannel::poll(std::string &error) { return pump(0, error); }

// The error is dropped because nothing can be returned here. A closed connection is found again by
// the next pump, since recv goes on returning 0.
void PeerChannel::send_done() {
    queue(Message::done, {});
    std::string ignored;
    pump(0, ignored);
}

bool PeerChannel::exchange(const std::vector<uint8_t> &mine, std::vector<uint8_t> &theirs,
                           double silence_s, std::string &error) {
    send_record(mine);
    return receive_record(theirs, silence_s, error);
}

void PeerChannel::send_record(const std::vector<uint8_t> &record) {
    queue(Message::record, record);
}

// Waits for the outgoing bytes to leave as well, so that a process can end
// once its last exchange is over.
bool PeerChannel::receive_record(std::vector<uint8_t> &record, double silence_s,
                                 std::string &error) {
    if (!wait([this] { return !records_.empty() && out_.empty(); }, silence_s, "the peer's record",
              error)) {
        return false;
    }
    // Records leave in the order they came; one that arrived before this call is already waiting
    // in records_.
    record = std::move(records_.front());
    records_.pop_front();
    return true;
}

bool PeerChannel::flush(double silence_s, std::string &error) {
    return wait([this] { return out_.empty(); }, silence_s, "the peer to take the last bytes",
                error);
}

// Frames a message as one type byte, four length bytes with the lowest first, then the body. A
// record of 300 bytes (0x12C) starts 'C', 2C 01 00 00. The length has 32 bits, so a body has to
// stay below 4 GiB.
void PeerChannel::queue(Message type, const std::vector<uint8_t> &body) {
    out_.push_back(static_cast<uint8_t>(type));
    const auto bytes = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i) {
        out_.push_back(static_cast<uint8_t>(bytes >> (8 * i)));
    }
    out_.insert(out_.end(), body.begin(), body.end());
}

// Moves what can be moved within `timeout_ms`: writes what is queued,
// reads what has come. Reading and writing together, so that two sides
// sending large records at once cannot block each other.
bool PeerChannel::pump(int timeout_ms, std::string &error) {
    // POLLOUT is asked for only while bytes are queued; an idle socket is nearly always writable,
    // so poll would return at once and wait() would spin.
    pollfd waiting{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
    // The global poll needs the '::' because the member poll() hides it here. An interrupted call
    // counts as a pump that moved nothing.
    if (::poll(&waiting, 1, timeout_ms) < 0) {
        return errno == EINTR;
    }
    if ((waiting.revents & POLLOUT) != 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the process. The kernel may take only part of out_; the rest stays for
        // the next pump.
        const ssize_t sent = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
        if (sent > 0) {
            moved_bytes_ += static_cast<uint64_t>(sent);
            out_.erase(out_.begin(), out_.begin() + sent);
        }
    }
    if ((waiting.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        uint8_t buffer[65536];
        const ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
        // 0 is an orderly close by the peer. EAGAIN and EINTR only mean that nothing was read this
        // time.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            error = "the peer closed the control connection";
            return false;
        }
        if (got > 0) {
            moved_bytes_ += static_cast<uint64_t>(got);
            in_.insert(in_.end(), buffer, buffer + got);
            return take_messages(error);
        }
    }
    return true;
}

// There is no default case, so a compiler that checks enum switches can point here when a Message
// is added.
bool PeerChannel::known_type(uint8_t byte) {
    switch (static_cast<Message>(byte)) {
        case Message::hello:
        case Message::ready:
        case Message::refused:
        case Message::done:
        case Message::record:
            return true;
    }
    return false;
}

// Judged by its first byte, so that a peer that speaks something else is
// told at once, not after the body its "length" announces.
bool PeerChannel::take_messages(std::string &error) {
    // One read can bring several messages or a piece of one: the loop takes every whole message
    // and leaves an incomplete tail in in_ for the next read.
    for (;;) {
        if (!in_.empty() && !known_type(in_[0])) {
            char text[64];
            std::snprintf(text, sizeof text,
                          "the peer sent a control message of unknown type 0x%02x", in_[0]);
            error = text;
            return false;
        }
        if (in_.size() < 5) {
            return true;
        }
        uint32_t bytes = 0;
        for (int i = 0; i < 4; ++i) {
            bytes |= static_cast<uint32_t>(in_[1 + static_cast<size_t>(i)]) << (8 * i);
        }
        // The sum is made in size_t, so that with 64 bits a length near 4 GiB does not wrap when
        // the 5 header bytes are added.
        if (in_.size() < 5 + static_cast<size_t>(bytes)) {
            return true;
        }
        const auto type = static_cast<Message>(in_[0]);
        const std::vector<uint8_t> body(in_.begin() + 5, in_.begin() + 5 + bytes);
        in_.erase(in_.begin(), in_.begin() + 5 + bytes);
        switch (type) {
            case Message::hello:
                hello_.assign(body.begin(), body.end());
                have_hello_ = true;
                break;
            case Message::ready:
                ready_ = true;
                break;
            case Message::refused:
                refusal_.assign(body.begin(), body.end());
                break;
            case Message::done:
                peer_done_ = true;
                break;
            case Message::record:
                records_.push_back(body);
                break;
        }
    }
}

// Pumps until `arrived`, failing once nothing has come for `silence_s`.
bool PeerChannel::wait(const std::function<bool()> &arrived, double silence_s, const char *what,
                       std::string &error) {
    // The limit is on silence, not on total time: any byte sent or received restarts it, so a
    // large record on a slow link may take far longer than `silence_s`. The condition is tested
    // before the first pump, so something that has already come costs no waiting.
    auto last_progress = SteadyClock::now();
    uint64_t moved = moved_bytes_;
    while (!arrived()) {
        if (!pump(50, error)) {
            return false;
        }
        if (moved_bytes_ != moved) {
            moved = moved_bytes_;
            last_progress = SteadyClock::now();
        } else if (seconds_since(last_progress) > silence_s) {
            error = "nothing moved on the control connection for " + seconds_text(silence_s) +
                    " while waiting for " + what;
            return false;
        }
    }
    return true;
}

}  // namespace soak
