// The socket addresses of a two-process run: what --listen binds and
// --connect reaches (their text is read by split_host_port, options.h).
#pragma once

#include <sys/socket.h>

#include <string>

namespace soak {

struct Options;

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family() const { return storage.ss_family; }
    std::string text() const;  // "127.0.0.1:40000", "[::1]:40000"
};

bool same_address(const SocketAddress &a, const SocketAddress &b);
// The same host, whatever the ports.
bool same_host(const SocketAddress &a, const SocketAddress &b);

// The address --listen binds or --connect reaches. A listener given no
// address takes IPv6 and IPv4 peers alike on one dual-stack socket.
bool resolve_address(const Options &options, SocketAddress &address, std::string &error);

// A socket of the address's family, non-blocking, IPv6 sockets dual-stack;
// -1 with `error` set when the system refuses one.
int open_socket(const SocketAddress &address, int type, std::string &error);

}  // namespace soak
