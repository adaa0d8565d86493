// The transport of one side of a two-process run (see peer.h): one UDP
// socket, bound by --listen or connected by --connect.
#pragma once

#include "link/transport.h"

#include <memory>
#include <string>

namespace soak {

struct Options;
struct SocketAddress;

// One side of a two-process run (see peer.h) on a socket bound to, or
// connected to, `address`. A listener takes its peer's address from the
// first datagram that comes from `peer_host` (the host its peer connected
// from), and counts the others as stray. Returns null and sets `error` when
// the socket cannot be set up.
std::unique_ptr<Transport> make_peer_transport(const Options &options, const SocketAddress &address,
                                               const SocketAddress *peer_host, std::string &error);

}  // namespace soak
