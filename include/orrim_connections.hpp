/*
 * orrim_connections.hpp - a header-only C++ layer over orrim_connections.h,
 * for C++17 and later, in the manner of orrim.hpp and orrim_messages.hpp
 * (whose Config, MessagesConfig, ByteView and SendOutcome it uses). The
 * callbacks are callables of any kind, capturing lambdas included, named
 * one by one on an orrim::ConnectionsCallbacks; only transmit is required:
 *
 *     auto server = orrim::Connections::create_server(
 *         orrim::Config{}, orrim::MessagesConfig{},
 *         orrim::ConnectionsConfig{}.application_id(MY_GAME_ID).max_clients(32),
 *         orrim::ConnectionsCallbacks{}
 *             .transmit([&socket](orrim::ByteView address, orrim::ByteView datagram) {
 *                 socket.send_to(address, datagram);
 *             })
 *             .connected([&game](orrim::Connection player) {
 *                 player.set_context(game.seat(player.index()));
 *             })
 *             .disconnected([&game](orrim::Connection player, orrim::DisconnectReason why) {
 *                 game.leave(player.index(), orrim::name(why));
 *             })
 *             .receive([&game](orrim::Connection player, int channel, orrim::ByteView message) {
 *                 game.apply(player.context(), channel, message);
 *             }),
 *         now);
 *     if (!server) { ... the reason was logged through orrim_printf ... }
 *
 *     each tick, in this order:
 *     server->update(now);                                  // timers, timeouts
 *     server->receive(&from, from_bytes, datagram, bytes, now);  // each datagram
 *     orrim::SendOutcome sent = player.send(0, event);      // the game's work
 *     server->flush(now);                                   // sends what is due
 *
 * A client is made by Connections::create_client with the same arguments
 * and started by connect(address, now), which returns its Connection.
 *
 * Creation returns std::optional<Connections> and never throws, for the
 * reasons orrim.hpp gives. The callables live in one block allocated at
 * creation through the endpoint configuration's allocator; the object calls
 * them through function pointers instantiated for their types. They may
 * call their own Connections and any Connection as orrim_connections.h
 * allows (send, close, connect, the queries; not receive, update or flush),
 * but must not destroy the Connections or assign to it: the callable that
 * runs lives in the block that would be freed under it. An exception that
 * leaves a callable ends the program through std::terminate.
 */

#ifndef ORRIM_CONNECTIONS_HPP
#define ORRIM_CONNECTIONS_HPP

#include <orrim_connections.h>
#include <orrim_messages.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>

namespace orrim {

/* Why a connection ended, or a client's attempt failed. */
enum class DisconnectReason : int {
    Closed = ORRIM_CONNECTIONS_REASON_CLOSED,
    ClosedByPeer = ORRIM_CONNECTIONS_REASON_CLOSED_BY_PEER,
    TimedOut = ORRIM_CONNECTIONS_REASON_TIMED_OUT,
    Denied = ORRIM_CONNECTIONS_REASON_DENIED,
    Full = ORRIM_CONNECTIONS_REASON_FULL,
    VersionMismatch = ORRIM_CONNECTIONS_REASON_VERSION_MISMATCH,
    ApplicationMismatch = ORRIM_CONNECTIONS_REASON_APPLICATION_MISMATCH,
    Replaced = ORRIM_CONNECTIONS_REASON_REPLACED,
    LinkLost = ORRIM_CONNECTIONS_REASON_LINK_LOST,
};

/* The reason's name, as orrim_connections_reason_name spells it ("full"). */
inline const char *name(DisconnectReason reason) noexcept {
    return orrim_connections_reason_name(static_cast<int>(reason));
}

enum class ConnectionState : int {
    Connecting = ORRIM_CONNECTIONS_STATE_CONNECTING,
    Connected = ORRIM_CONNECTIONS_STATE_CONNECTED,
};

/* orrim_connections_config_t with its defaults and chained setters; the
 * callbacks and their context belong to Connections::create_server and
 * create_client, which check the values. */
class ConnectionsConfig {
public:
    ConnectionsConfig() noexcept { orrim_connections_default_config(&config_); }

    ConnectionsConfig &application_id(uint64_t id) noexcept {
        return set(config_.application_id, id);
    }
    ConnectionsConfig &max_clients(int count) noexcept { return set(config_.max_clients, count); }
    ConnectionsConfig &timeout_ms(float ms) noexcept { return set(config_.timeout_ms, ms); }
    ConnectionsConfig &keepalive_ms(float ms) noexcept { return set(config_.keepalive_ms, ms); }
    ConnectionsConfig &connect_timeout_ms(float ms) noexcept {
        return set(config_.connect_timeout_ms, ms);
    }
    ConnectionsConfig &connect_retry_ms(float ms) noexcept {
        return set(config_.connect_retry_ms, ms);
    }
    ConnectionsConfig &challenge_lifetime_ms(float ms) noexcept {
        return set(config_.challenge_lifetime_ms, ms);
    }
    ConnectionsConfig &disconnect_copies(int count) noexcept {
        return set(config_.disconnect_copies, count);
    }
    ConnectionsConfig &statistics_interval_ms(float ms) noexcept {
        return set(config_.statistics_interval_ms, ms);
    }
    /* The source of the keys, nonces and session ids (getrandom when the
     * function is null); see orrim_connections_random_function_t. */
    ConnectionsConfig &random(void *context,
                              orrim_connections_random_function_t function) noexcept {
        config_.random_context = context;
        config_.random_function = function;
        return *this;
    }

    const orrim_connections_config_t &raw() const noexcept { return config_; }
    orrim_connections_config_t &raw() noexcept { return config_; }

private:
    template <typename Field, typename Value>
    ConnectionsConfig &set(Field &field, Value value) noexcept {
        field = value;
        return *this;
    }

    orrim_connections_config_t config_{};
};

/* One connection of a Connections: a pointer, copied freely, owning
 * nothing. It is valid from the connected event (on a client, from
 * connect) to the return of its disconnected event; after that it must not
 * be used. An empty Connection (default-made, or a refused connect, get or
 * find) is false, and only the bool test, get(), comparison, send (which
 * answers Invalid) and close (which does nothing) may be used on it. */
class Connection {
public:
    Connection() noexcept = default;
    explicit Connection(orrim_connection_t *connection) noexcept : connection_(connection) {}

    orrim_connection_t *get() const noexcept { return connection_; }
    explicit operator bool() const noexcept { return connection_ != nullptr; }
    friend bool operator==(Connection a, Connection b) noexcept {
        return a.connection_ == b.connection_;
    }
    friend bool operator!=(Connection a, Connection b) noexcept { return !(a == b); }

    /* Queues a copy of the message on `channel` (see orrim_connection_send). */
    SendOutcome send(int channel, const void *data, size_t bytes) noexcept {
        SendOutcome outcome;
        if (connection_ != nullptr) {
            outcome.result = static_cast<SendResult>(
                orrim_connection_send(connection_, channel, static_cast<const uint8_t *>(data),
                                      detail::clamp_length(bytes), &outcome.id));
        }
        return outcome;
    }
    /* Any contiguous range of bytes, as Messages::send takes. */
    template <typename Bytes, std::enable_if_t<detail::is_byte_range<Bytes>::value, int> = 0>
    SendOutcome send(int channel, const Bytes &message) noexcept {
        return send(channel, std::data(message), std::size(message));
    }

    /* Closes it from this side: the disconnected event fires, with
     * DisconnectReason::Closed, before this returns, and the handle is then
     * invalid (see orrim_connection_close). */
    void close() noexcept { orrim_connection_close(connection_); }

    /* The program's pointer for the connection; null until it sets one. */
    void set_context(void *context) noexcept { orrim_connection_set_context(connection_, context); }
    void *context() const noexcept { return orrim_connection_context(connection_); }

    /* 0 to max_clients - 1 on a server, 0 on a client: a player's slot. */
    int index() const noexcept { return orrim_connection_index(connection_); }
    /* The peer's address as the program gave it; lives as the connection. */
    ByteView address() const noexcept {
        int bytes = 0;
        const uint8_t *address = orrim_connection_address(connection_, &bytes);
        return ByteView(address, static_cast<size_t>(bytes));
    }
    ConnectionState state() const noexcept {
        return static_cast<ConnectionState>(orrim_connection_state(connection_));
    }

    /* The connection's message object (channels, queries, counters) and its
     * endpoint (statistics); the connection's own, never to be destroyed,
     * updated, flushed or given datagrams. */
    orrim_messages_t *messages() const noexcept { return orrim_connection_messages(connection_); }
    orrim_endpoint_t *endpoint() const noexcept { return orrim_connection_endpoint(connection_); }

private:
    orrim_connection_t *connection_ = nullptr;
};

namespace detail {

/* A callback the program did not name: its C function stays null. */
struct Unset {};

template <typename Transmit, typename Connected, typename Disconnected, typename Receive,
          typename Acked, typename Accept>
struct ConnectionCallbacks;

}  // namespace detail

/* The callables of a Connections, named one by one. Each setter takes a
 * callable of any kind and returns a new ConnectionsCallbacks that holds it
 * with the ones named before; chain them on a temporary, or std::move a
 * named one into the next setter:
 *   transmit(orrim::ByteView address, orrim::ByteView datagram), required,
 *     sends one datagram to the address;
 *   connected(orrim::Connection) learns of a new connection;
 *   disconnected(orrim::Connection, orrim::DisconnectReason) of its end, or
 *     of a client's failed attempt;
 *   receive(orrim::Connection, int channel, orrim::ByteView message), or
 *     receive(orrim::Connection, int channel, uint64_t id, orrim::ByteView
 *     message) for the message's id too, takes one delivered message;
 *   acked(orrim::Connection, int channel, uint64_t id) learns that the peer
 *     accepted a packet carrying message `id`;
 *   accept(orrim::ByteView address), a server's, returns false to deny a
 *     client whose handshake proved its address.
 * The bytes in every ByteView live only during the call. */
template <typename Transmit = detail::Unset, typename Connected = detail::Unset,
          typename Disconnected = detail::Unset, typename Receive = detail::Unset,
          typename Acked = detail::Unset, typename Accept = detail::Unset>
class ConnectionsCallbacks {
public:
    ConnectionsCallbacks() = default;

    template <typename F>
    [[nodiscard]] ConnectionsCallbacks<std::decay_t<F>, Connected, Disconnected, Receive, Acked,
                                       Accept>
    transmit(F &&callable) && {
        static_assert(std::is_invocable_v<std::decay_t<F> &, ByteView, ByteView>,
                      "transmit must be callable as (orrim::ByteView address, "
                      "orrim::ByteView datagram)");
        return {std::forward<F>(callable), std::move(connected_), std::move(disconnected_),
                std::move(receive_),       std::move(acked_),     std::move(accept_)};
    }
    template <typename F>
    [[nodiscard]] ConnectionsCallbacks<Transmit, std::decay_t<F>, Disconnected, Receive, Acked,
                                       Accept>
    connected(F &&callable) && {
        static_assert(std::is_invocable_v<std::decay_t<F> &, Connection>,
                      "connected must be callable as (orrim::Connection)");
        return {std::move(transmit_), std::forward<F>(callable), std::move(disconnected_),
                std::move(receive_),  std::move(acked_),         std::move(accept_)};
    }
    template <typename F>
    [[nodiscard]] ConnectionsCallbacks<Transmit, Connected, std::decay_t<F>, Receive, Acked, Accept>
    disconnected(F &&callable) && {
        static_assert(std::is_invocable_v<std::decay_t<F> &, Connection, DisconnectReason>,
                      "disconnected must be callable as (orrim::Connection, "
                      "orrim::DisconnectReason)");
        return {std::move(transmit_), std::move(connected_), std::forward<F>(callable),
                std::move(receive_),  std::move(acked_),     std::move(accept_)};
    }
    template <typename F>
    [[nodiscard]] ConnectionsCallbacks<Transmit, Connected, Disconnected, std::decay_t<F>, Acked,
                                       Accept>
    receive(F &&callable) && {
        static_assert(
            std::is_invocable_v<std::decay_t<F> &, Connection, int, ByteView> ||
                std::is_invocable_v<std::decay_t<F> &, Connection, int, uint64_t, ByteView>,
            "receive must be callable as (orrim::Connection, int channel, orrim::ByteView) or "
            "(orrim::Connection, int channel, uint64_t id, orrim::ByteView)");
        return {std::move(transmit_),      std::move(connected_), std::move(disconnected_),
                std::forward<F>(callable), std::move(acked_),     std::move(accept_)};
    }
    template <typename F>
    [[nodiscard]] ConnectionsCallbacks<Transmit, Connected, Disconnected, Receive, std::decay_t<F>,
                                       Accept>
    acked(F &&callable) && {
        static_assert(std::is_invocable_v<std::decay_t<F> &, Connection, int, uint64_t>,
                      "acked must be callable as (orrim::Connection, int channel, uint64_t id)");
        return {std::move(transmit_), std::move(connected_),     std::move(disconnected_),
                std::move(receive_),  std::forward<F>(callable), std::move(accept_)};
    }
    template <typename F>
    [[nodiscard]] ConnectionsCallbacks<Transmit, Connected, Disconnected, Receive, Acked,
                                       std::decay_t<F>>
    accept(F &&callable) && {
        static_assert(std::is_invocable_r_v<bool, std::decay_t<F> &, ByteView>,
                      "accept must be callable as (orrim::ByteView address) and return bool");
        return {std::move(transmit_), std::move(connected_), std::move(disconnected_),
                std::move(receive_),  std::move(acked_),     std::forward<F>(callable)};
    }

private:
    template <typename, typename, typename, typename, typename, typename>
    friend class ConnectionsCallbacks;
    template <typename, typename, typename, typename, typename, typename>
    friend struct detail::ConnectionCallbacks;

    template <typename T, typename C, typename D, typename R, typename K, typename A>
    ConnectionsCallbacks(T &&transmit, C &&connected, D &&disconnected, R &&receive, K &&acked,
                         A &&accept)
        : transmit_(std::forward<T>(transmit)),
          connected_(std::forward<C>(connected)),
          disconnected_(std::forward<D>(disconnected)),
          receive_(std::forward<R>(receive)),
          acked_(std::forward<K>(acked)),
          accept_(std::forward<A>(accept)) {}

    Transmit transmit_;
    Connected connected_;
    Disconnected disconnected_;
    Receive receive_;
    Acked acked_;
    Accept accept_;
};

namespace detail {

template <typename T>
inline constexpr bool is_unset_v = std::is_same_v<T, Unset>;

template <typename Transmit, typename Connected, typename Disconnected, typename Receive,
          typename Acked, typename Accept>
struct ConnectionCallbacks : CallbackBlock {
    static_assert(!is_unset_v<Transmit>, "the callbacks must name transmit");

    template <typename C>
    ConnectionCallbacks(C &&callables, void *context, orrim_free_function_t release)
        : CallbackBlock{&CallbackBlock::destroy_as<ConnectionCallbacks>, context, release},
          transmit(std::forward<C>(callables).transmit_),
          connected(std::forward<C>(callables).connected_),
          disconnected(std::forward<C>(callables).disconnected_),
          receive(std::forward<C>(callables).receive_),
          acked(std::forward<C>(callables).acked_),
          accept(std::forward<C>(callables).accept_) {}

    /* Points the record's callbacks at this block; the unnamed stay null. */
    void install(orrim_connections_config_t &config) noexcept {
        config.context = this;
        config.transmit_function = &on_transmit;
        config.connected_function = nullptr;
        config.disconnected_function = nullptr;
        config.receive_function = nullptr;
        config.acked_function = nullptr;
        config.accept_function = nullptr;
        if constexpr (!is_unset_v<Connected>) {
            config.connected_function = &on_connected;
        }
        if constexpr (!is_unset_v<Disconnected>) {
            config.disconnected_function = &on_disconnected;
        }
        if constexpr (!is_unset_v<Receive>) {
            config.receive_function = &on_receive;
        }
        if constexpr (!is_unset_v<Acked>) {
            config.acked_function = &on_acked;
        }
        if constexpr (!is_unset_v<Accept>) {
            config.accept_function = &on_accept;
        }
    }

    static ConnectionCallbacks &self(void *context) noexcept {
        return *static_cast<ConnectionCallbacks *>(context);
    }
    static void on_transmit(void *context, const uint8_t *address, int address_bytes,
                            const uint8_t *data, int bytes) noexcept {
        self(context).transmit(ByteView(address, static_cast<size_t>(address_bytes)),
                               ByteView(data, static_cast<size_t>(bytes)));
    }
    static void on_connected(void *context, orrim_connection_t *connection) noexcept {
        self(context).connected(Connection(connection));
    }
    static void on_disconnected(void *context, orrim_connection_t *connection,
                                int reason) noexcept {
        self(context).disconnected(Connection(connection), static_cast<DisconnectReason>(reason));
    }
    static void on_receive(void *context, orrim_connection_t *connection, int channel, uint64_t id,
                           const uint8_t *data, int bytes) noexcept {
        auto &callable = self(context).receive;
        const ByteView message(data, static_cast<size_t>(bytes));
        if constexpr (std::is_invocable_v<Receive &, Connection, int, uint64_t, ByteView>) {
            callable(Connection(connection), channel, id, message);
        } else {
            callable(Connection(connection), channel, message);
        }
    }
    static void on_acked(void *context, orrim_connection_t *connection, int channel,
                         uint64_t id) noexcept {
        self(context).acked(Connection(connection), channel, id);
    }
    static int on_accept(void *context, const uint8_t *address, int address_bytes) noexcept {
        const bool admitted = static_cast<bool>(
            self(context).accept(ByteView(address, static_cast<size_t>(address_bytes))));
        return admitted ? 1 : 0;
    }

    Transmit transmit;
    Connected connected;
    Disconnected disconnected;
    Receive receive;
    Acked acked;
    Accept accept;
};

template <typename Callables>
struct connection_callbacks_of;

template <typename T, typename C, typename D, typename R, typename K, typename A>
struct connection_callbacks_of<ConnectionsCallbacks<T, C, D, R, K, A>> {
    using type = ConnectionCallbacks<T, C, D, R, K, A>;
};

}  // namespace detail

/* A server or a client: owns the orrim_connections_t (and so every
 * connection and message object) and the callables, and destroys both, the
 * object first, so that its disconnects still go through transmit.
 * Move-only; a moved-from or default-constructed Connections is empty, and
 * only destruction, assignment, get() and the bool test may be used on an
 * empty one. */
class Connections : public detail::OwnedHandle<orrim_connections_t, &orrim_connections_destroy> {
public:
    Connections() noexcept = default;

    /* Creates a server at `time` (s) with copies (or moves) of the
     * callables. The endpoint and message settings are those of every
     * connection's message object (see orrim_connections_create_server).
     * Empty when the library refuses a setting (it then logs the field at
     * ORRIM_LOG_LEVEL_ERROR), the random source fails or an allocation
     * fails. */
    template <typename Callables>
    [[nodiscard]] static std::optional<Connections> create_server(
        const Config &endpoint_config, const MessagesConfig &messages_config,
        const ConnectionsConfig &config, Callables &&callbacks, double time = 0.0) {
        return create(endpoint_config, messages_config, config, std::forward<Callables>(callbacks),
                      time, &orrim_connections_create_server);
    }
    /* Creates a client at `time` (s); connect starts its one connection. */
    template <typename Callables>
    [[nodiscard]] static std::optional<Connections> create_client(
        const Config &endpoint_config, const MessagesConfig &messages_config,
        const ConnectionsConfig &config, Callables &&callbacks, double time = 0.0) {
        return create(endpoint_config, messages_config, config, std::forward<Callables>(callbacks),
                      time, &orrim_connections_create_client);
    }

    /* A client: starts a connection to the server at `address` (a struct
     * sockaddr, say, of address_bytes) at `time` (s). Empty when refused
     * (see orrim_connections_connect). */
    Connection connect(const void *address, size_t address_bytes, double time) noexcept {
        return Connection(orrim_connections_connect(get(), static_cast<const uint8_t *>(address),
                                                    detail::clamp_length(address_bytes), time));
    }
    template <typename Address, std::enable_if_t<detail::is_byte_range<Address>::value, int> = 0>
    Connection connect(const Address &address, double time) noexcept {
        return connect(std::data(address), std::size(address), time);
    }

    /* Takes one datagram that arrived from `address` at `time` (s); true
     * when it was taken, false when dropped and counted (see
     * orrim_connections_receive). */
    bool receive(const void *address, size_t address_bytes, const void *data, size_t bytes,
                 double time) noexcept {
        return orrim_connections_receive(get(), static_cast<const uint8_t *>(address),
                                         detail::clamp_length(address_bytes),
                                         static_cast<const uint8_t *>(data),
                                         detail::clamp_length(bytes), time) != 0;
    }
    template <
        typename Address, typename Bytes,
        std::enable_if_t<
            detail::is_byte_range<Address>::value && detail::is_byte_range<Bytes>::value, int> = 0>
    bool receive(const Address &address, const Bytes &datagram, double time) noexcept {
        return receive(std::data(address), std::size(address), std::data(datagram),
                       std::size(datagram), time);
    }

    /* The start of a tick: time, timeouts (see orrim_connections_update). */
    void update(double time) noexcept { orrim_connections_update(get(), time); }
    /* The end of a tick: sends what is due (see orrim_connections_flush). */
    void flush(double time) noexcept { orrim_connections_flush(get(), time); }

    /* The connection with that index (a player's slot), or empty. */
    Connection connection(int index) const noexcept {
        return Connection(orrim_connections_get(get(), index));
    }
    /* The connection of that address, or empty. */
    Connection find(const void *address, size_t address_bytes) const noexcept {
        return Connection(orrim_connections_find(get(), static_cast<const uint8_t *>(address),
                                                 detail::clamp_length(address_bytes)));
    }
    template <typename Address, std::enable_if_t<detail::is_byte_range<Address>::value, int> = 0>
    Connection find(const Address &address) const noexcept {
        return find(std::data(address), std::size(address));
    }
    /* Connections held: connected ones, and a client's while connecting. */
    int count() const noexcept { return orrim_connections_count(get()); }
    /* The ORRIM_CONNECTIONS_COUNTER_COUNT counters, indexed by the
     * ORRIM_CONNECTIONS_COUNTER_ values; they live as the object. */
    const uint64_t *counters() const noexcept { return orrim_connections_counters(get()); }

private:
    using CreateFunction = orrim_connections_t *(*)(const orrim_config_t *,
                                                    const orrim_messages_config_t *,
                                                    const orrim_connections_config_t *, double);

    Connections(orrim_connections_t *connections, detail::CallbackBlock *callbacks) noexcept
        : OwnedHandle(connections, callbacks) {}

    template <typename Callables>
    static std::optional<Connections> create(const Config &endpoint_config,
                                             const MessagesConfig &messages_config,
                                             const ConnectionsConfig &config, Callables &&callbacks,
                                             double time, CreateFunction create_function) {
        using Block = typename detail::connection_callbacks_of<std::decay_t<Callables>>::type;
        const orrim_config_t &raw = endpoint_config.raw();
        Block *block = detail::new_callback_block<Block>(raw, "connections",
                                                         std::forward<Callables>(callbacks));
        if (block == nullptr) {
            return std::nullopt;
        }
        orrim_connections_config_t connections_config = config.raw();
        block->install(connections_config);
        orrim_connections_t *connections =
            create_function(&raw, &messages_config.raw(), &connections_config, time);
        if (connections == nullptr) {
            detail::CallbackBlock::destroy_as<Block>(block);
            return std::nullopt;
        }
        return Connections(connections, block);
    }
};

}  // namespace orrim

#endif /* ORRIM_CONNECTIONS_HPP */
