// Built outside the tree against an installed orrim, through find_package
// with the connections component: a server made through
// orrim_connections.hpp answers a client's request with a challenge.

#include <orrim_connections.hpp>

#include <cstdio>
#include <vector>

int main() {
    int answers = 0;
    auto server = orrim::Connections::create_server(
        orrim::Config{}, orrim::MessagesConfig{}, orrim::ConnectionsConfig{}.max_clients(4),
        orrim::ConnectionsCallbacks{}.transmit(
            [&answers](orrim::ByteView, orrim::ByteView) { ++answers; }));
    if (!server) {
        std::fprintf(stderr, "server creation failed\n");
        return 1;
    }
    // A request as a client of this version sends it: kind 1, the protocol
    // version, application id 0, a nonce, padded with zeros.
    std::vector<uint8_t> request(ORRIM_CONNECTIONS_REQUEST_BYTES, 0);
    request[0] = 1;
    request[1] = ORRIM_CONNECTIONS_PROTOCOL_VERSION;
    request[11] = 7;
    const std::vector<uint8_t> address = {127, 0, 0, 1};
    const bool taken = server->receive(address, request, 0.0);
    const bool ok = taken && answers == 1 && server->count() == 0;
    std::printf("orrim connections from C++: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
