/*
 * Turns the address given in the options into a socket address, and compares, prints and opens
 * sockets for such addresses. resolve_address fills in the storage and its length, by hand for an
 * empty host and through getaddrinfo otherwise. The family stored there then decides how the bytes
 * are read and what kind of socket open_socket makes, so an address must be filled in before it is
 * used.
 */
#include "two_process/address.h"

#include "options/options.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace soak {
namespace {

// Any address, on one dual-stack IPv6 socket, or IPv4 alone where the
// system has no IPv6.
void any_address(uint16_t port, SocketAddress &address) {
    // Opened only to learn whether the system can make IPv6 sockets; it is never bound.
    const int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
        close(probe);
        auto &any = reinterpret_cast<sockaddr_in6 &>(address.storage);
        any.sin6_family = AF_INET6;
        any.sin6_addr = in6addr_any;
        any.sin6_port = htons(port);
        address.length = sizeof any;
        return;
    }
    auto &any = reinterpret_cast<sockaddr_in &>(address.storage);
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(port);
    address.length = sizeof any;
}

}  // namespace

std::string SocketAddress::text() const {
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    // The numeric flags print the address as it is, without a name lookup.
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&storage), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    // Appended piece by piece: gcc 12 at -O3 takes "[" + std::string for a
    // memcpy that overlaps itself and stops the build.
    const bool bracketed = family() == AF_INET6;
    // The brackets keep the colons inside an IPv6 host apart from the one before the port.
    std::string text;
    text.append(bracketed ? "[" : "").append(host).append(bracketed ? "]:" : ":").append(port);
    return text;
}

// The port counts here, unlike in same_host. Comparing the lengths first keeps memcmp within what
// both hold.
bool same_address(const SocketAddress &a, const SocketAddress &b) {
    return a.length == b.length && std::memcmp(&a.storage, &b.storage, a.length) == 0;
}

// An IPv4 address and its IPv4-mapped IPv6 form differ in family and so count as different hosts.
bool same_host(const SocketAddress &a, const SocketAddress &b) {
    if (a.family() != b.family()) {
        return false;
    }
    if (a.family() == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6 &>(a.storage);
        const auto &y = reinterpret_cast<const sockaddr_in6 &>(b.storage);
        return std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    const auto &x = reinterpret_cast<const sockaddr_in &>(a.storage);
    const auto &y = reinterpret_cast<const sockaddr_in &>(b.storage);
    return x.sin_addr.s_addr == y.sin_addr.s_addr;
}

bool resolve_address(const Options &options, SocketAddress &address, std::string &error) {
    const bool listening = options.mode == Mode::listen;
    std::string host;
    std::string port;
    if (!split_host_port(options.address, listening, host, port, error)) {
        return false;
    }
    if (host.empty()) {
        // Relies on split_host_port to let through only a number that fits 16 bits.
        any_address(static_cast<uint16_t>(std::stoi(port)), address);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | (listening ? AI_PASSIVE : 0);
    addrinfo *found = nullptr;
    const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (status != 0 || found == nullptr) {
        error = "cannot resolve " + options.address + ": " + gai_strerror(status);
        return false;
    }
    // Takes the first result and ignores the rest; the copy must be made before the list is freed.
    std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
    address.length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

// Returns a non-blocking descriptor that the caller must close, or -1 with the reason in `error`.
int open_socket(const SocketAddress &address, int type, std::string &error) {
    const int fd = socket(address.family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    // Lets an IPv6 socket take IPv4 traffic too. The system's default varies, and the option has
    // to be set before the socket is bound.
    if (address.family() == AF_INET6) {
        const int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    return fd;
}

}  // namespace soak
