/*
 * orrim_messages.hpp - a header-only C++ layer over orrim_messages.h, for
 * C++17 and later, in the manner of orrim.hpp (whose Config and ByteView it
 * uses). The message object takes three callables of any kind, capturing
 * lambdas included:
 *
 *     orrim::MessagesConfig config;
 *     config.channels(2).kind(1, orrim::ChannelKind::UnreliableSequenced);
 *
 *     auto messages = orrim::Messages::create(
 *         orrim::Config{}.name("client"), config,
 *         [&socket](uint16_t sequence, orrim::ByteView datagram) {
 *             socket.send(datagram.data(), datagram.size());
 *         },
 *         [&game](int channel, orrim::ByteView message) { game.apply(channel, message); },
 *         [&game](int channel, uint64_t id) { game.arrived(id); },   // optional
 *         now);
 *     if (!messages) { ... the reason was logged through orrim_printf ... }
 *
 *     each tick, in this order:
 *     messages->update(now);                                // time, statistics
 *     messages->receive(buffer, bytes, now);                // each datagram
 *     orrim::SendOutcome sent = messages->send(0, event);   // any contiguous bytes
 *     if (!sent) { ... sent.result says why; nothing was queued ... }
 *     messages->flush(now);                                 // sends what is due
 *
 * Creation returns std::optional<Messages> and never throws, for the reasons
 * orrim.hpp gives. The callables live in one block allocated at creation
 * through the endpoint configuration's allocator; the object calls them
 * through function pointers instantiated for their types. They may call
 * their own Messages as orrim_messages.h allows (send, update, flush, the
 * queries; not receive), but must not destroy it or assign to it: the callable that
 * runs lives in the block that would be freed under it. An exception that
 * leaves a callable ends the program through std::terminate.
 */

#ifndef ORRIM_MESSAGES_HPP
#define ORRIM_MESSAGES_HPP

#include <orrim.hpp>
#include <orrim_messages.h>

#include <cstdint>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace orrim {

enum class ChannelKind : int {
    ReliableOrdered = ORRIM_MESSAGES_RELIABLE_ORDERED,
    Unreliable = ORRIM_MESSAGES_UNRELIABLE,
    UnreliableSequenced = ORRIM_MESSAGES_UNRELIABLE_SEQUENCED,
};

/* What orrim_messages_send answered. */
enum class SendResult : int {
    Ok = ORRIM_MESSAGES_OK,
    QueueFull = ORRIM_MESSAGES_ERROR_QUEUE_FULL,
    QueueBytes = ORRIM_MESSAGES_ERROR_QUEUE_BYTES,
    TooLarge = ORRIM_MESSAGES_ERROR_TOO_LARGE,
    UnknownChannel = ORRIM_MESSAGES_ERROR_UNKNOWN_CHANNEL,
    Invalid = ORRIM_MESSAGES_ERROR_INVALID,
    Destroyed = ORRIM_MESSAGES_ERROR_DESTROYED,
    NoMemory = ORRIM_MESSAGES_ERROR_NO_MEMORY,
    LinkLost = ORRIM_MESSAGES_ERROR_LINK_LOST,
};

/* The result's name, as orrim_messages_error_name spells it. */
inline const char *name(SendResult result) noexcept {
    return orrim_messages_error_name(static_cast<int>(result));
}

/* A send's result and, when it is Ok, the message's id. */
struct SendOutcome {
    SendResult result = SendResult::Invalid;
    uint64_t id = 0;
    explicit operator bool() const noexcept { return result == SendResult::Ok; }
};

/* orrim_messages_config_t with its defaults and chained setters; the
 * callbacks and their context belong to Messages::create. Channel indexes
 * outside 0 to ORRIM_MESSAGES_MAX_CHANNELS - 1 are ignored here and the
 * count is checked by create. */
class MessagesConfig {
public:
    MessagesConfig() noexcept { orrim_messages_default_config(&config_); }

    MessagesConfig &payload_bytes(int bytes) noexcept { return set(config_.payload_bytes, bytes); }
    MessagesConfig &max_messages_per_packet(int count) noexcept {
        return set(config_.max_messages_per_packet, count);
    }
    MessagesConfig &resend(float min_ms, float max_ms) noexcept {
        config_.resend_min_ms = min_ms;
        config_.resend_max_ms = max_ms;
        return *this;
    }
    MessagesConfig &initial_rtt_ms(float ms) noexcept { return set(config_.initial_rtt_ms, ms); }
    MessagesConfig &send_budget(int bytes_per_second, int burst_bytes) noexcept {
        config_.send_rate_bytes_per_second = bytes_per_second;
        config_.send_burst_bytes = burst_bytes;
        return *this;
    }
    MessagesConfig &immediate_acks(bool on) noexcept {
        return set(config_.immediate_acks, on ? 1 : 0);
    }
    /* Copies of each reliable message in the next flushes; 3 is the
     * low-latency setting. */
    MessagesConfig &redundant_copies(int count) noexcept {
        return set(config_.redundant_copies, count);
    }
    /* Copies of a resent message in the next flushes; 1 by default. */
    MessagesConfig &resend_copies(int count) noexcept { return set(config_.resend_copies, count); }
    MessagesConfig &link_lost(float ms, int packets) noexcept {
        config_.link_lost_ms = ms;
        config_.link_lost_packets = packets;
        return *this;
    }
    /* Least time between two updates of the endpoint's statistics; 0: every update. */
    MessagesConfig &statistics_interval_ms(float ms) noexcept {
        return set(config_.statistics_interval_ms, ms);
    }
    MessagesConfig &channels(int count) noexcept { return set(config_.num_channels, count); }
    MessagesConfig &kind(int channel, ChannelKind value) noexcept {
        return set_channel(channel, &orrim_messages_channel_config_t::kind,
                           static_cast<int>(value));
    }
    MessagesConfig &max_queued_messages(int channel, int count) noexcept {
        return set_channel(channel, &orrim_messages_channel_config_t::max_queued_messages, count);
    }
    MessagesConfig &max_queued_bytes(int channel, int bytes) noexcept {
        return set_channel(channel, &orrim_messages_channel_config_t::max_queued_bytes, bytes);
    }
    MessagesConfig &max_message_bytes(int channel, int bytes) noexcept {
        return set_channel(channel, &orrim_messages_channel_config_t::max_message_bytes, bytes);
    }
    MessagesConfig &window(int channel, int count) noexcept {
        return set_channel(channel, &orrim_messages_channel_config_t::window, count);
    }

    const orrim_messages_config_t &raw() const noexcept { return config_; }
    orrim_messages_config_t &raw() noexcept { return config_; }

private:
    template <typename T>
    MessagesConfig &set(T &field, T value) noexcept {
        field = value;
        return *this;
    }
    MessagesConfig &set_channel(int channel, int orrim_messages_channel_config_t::*field,
                                int value) noexcept {
        if (channel >= 0 && channel < ORRIM_MESSAGES_MAX_CHANNELS) {
            config_.channels[channel].*field = value;
        }
        return *this;
    }

    orrim_messages_config_t config_{};
};

namespace detail {

/* An acked callable for programs that pass none. */
struct NoAcked {
    void operator()(int, uint64_t) const noexcept {}
};

template <typename Transmit, typename Receive, typename Acked>
struct MessageCallbacks : CallbackBlock {
    template <typename T, typename R, typename A>
    MessageCallbacks(T &&transmit_callable, R &&receive_callable, A &&acked_callable, void *context,
                     orrim_free_function_t release)
        : CallbackBlock{&CallbackBlock::destroy_as<MessageCallbacks>, context, release},
          transmit(std::forward<T>(transmit_callable)),
          receive(std::forward<R>(receive_callable)),
          acked(std::forward<A>(acked_callable)) {}

    static void on_transmit(void *context, uint64_t, uint16_t sequence, const uint8_t *data,
                            int bytes) noexcept {
        static_cast<MessageCallbacks *>(context)->transmit(
            sequence, ByteView(data, static_cast<size_t>(bytes)));
    }
    static void on_receive(void *context, int channel, uint64_t id, const uint8_t *data,
                           int bytes) noexcept {
        auto &receive = static_cast<MessageCallbacks *>(context)->receive;
        const ByteView message(data, static_cast<size_t>(bytes));
        if constexpr (std::is_invocable_v<Receive &, int, uint64_t, ByteView>) {
            receive(channel, id, message);
        } else {
            receive(channel, message);
        }
    }
    static void on_acked(void *context, int channel, uint64_t id) noexcept {
        static_cast<MessageCallbacks *>(context)->acked(channel, id);
    }

    Transmit transmit;
    Receive receive;
    Acked acked;
};

}  // namespace detail

/* One message object: owns the orrim_messages_t (and so its endpoint) and
 * the callables, and destroys both. Move-only; a moved-from or
 * default-constructed Messages is empty, and only destruction, assignment,
 * get() and the bool test may be used on an empty one. */
class Messages : public detail::OwnedHandle<orrim_messages_t, &orrim_messages_destroy> {
public:
    Messages() noexcept = default;

    /* Creates an object and its endpoint at `time` (s), with copies (or
     * moves) of the callables:
     *   transmit(uint16_t sequence, orrim::ByteView datagram) sends one
     *     datagram to the peer;
     *   receive(int channel, orrim::ByteView message), or
     *     receive(int channel, uint64_t id, orrim::ByteView message) for the
     *     message's id too (ORRIM_MESSAGES_NO_ID on unreliable channels),
     *     takes one delivered message;
     *   acked(int channel, uint64_t id), optional, learns that the peer
     *     accepted a packet carrying message `id`.
     * Empty when the library refuses a configuration (it then logs the
     * field at ORRIM_LOG_LEVEL_ERROR) or an allocation fails. */
    template <typename Transmit, typename Receive, typename Acked = detail::NoAcked,
              std::enable_if_t<!std::is_arithmetic_v<std::decay_t<Acked>>, int> = 0>
    [[nodiscard]] static std::optional<Messages> create(const Config &endpoint_config,
                                                        const MessagesConfig &config,
                                                        Transmit &&transmit, Receive &&receive,
                                                        Acked &&acked = Acked{},
                                                        double time = 0.0) {
        using Block = detail::MessageCallbacks<std::decay_t<Transmit>, std::decay_t<Receive>,
                                               std::decay_t<Acked>>;
        static_assert(std::is_invocable_v<std::decay_t<Transmit> &, uint16_t, ByteView>,
                      "transmit must be callable as (uint16_t sequence, orrim::ByteView datagram)");
        static_assert(std::is_invocable_v<std::decay_t<Receive> &, int, ByteView> ||
                          std::is_invocable_v<std::decay_t<Receive> &, int, uint64_t, ByteView>,
                      "receive must be callable as (int channel, orrim::ByteView message) or "
                      "(int channel, uint64_t id, orrim::ByteView message)");
        static_assert(std::is_invocable_v<std::decay_t<Acked> &, int, uint64_t>,
                      "acked must be callable as (int channel, uint64_t id)");

        orrim_config_t raw = endpoint_config.raw();
        Block *block = detail::new_callback_block<Block>(
            raw, "messages", std::forward<Transmit>(transmit), std::forward<Receive>(receive),
            std::forward<Acked>(acked));
        if (block == nullptr) {
            return std::nullopt;
        }

        raw.context = block;
        raw.transmit_packet_function = &Block::on_transmit;
        orrim_messages_config_t messages_config = config.raw();
        messages_config.context = block;
        messages_config.receive_function = &Block::on_receive;
        messages_config.acked_function =
            std::is_same_v<std::decay_t<Acked>, detail::NoAcked> ? nullptr : &Block::on_acked;
        orrim_messages_t *messages = orrim_messages_create(&raw, &messages_config, time);
        if (messages == nullptr) {
            detail::CallbackBlock::destroy_as<Block>(block);
            return std::nullopt;
        }
        return Messages(messages, block);
    }
    /* The same without an acked callable, starting at `time` (s). */
    template <typename Transmit, typename Receive>
    [[nodiscard]] static std::optional<Messages> create(const Config &endpoint_config,
                                                        const MessagesConfig &config,
                                                        Transmit &&transmit, Receive &&receive,
                                                        double time) {
        return create(endpoint_config, config, std::forward<Transmit>(transmit),
                      std::forward<Receive>(receive), detail::NoAcked{}, time);
    }

    /* Queues a copy of the message on `channel` (see orrim_messages_send). */
    SendOutcome send(int channel, const void *data, size_t bytes) noexcept {
        SendOutcome outcome;
        outcome.result = static_cast<SendResult>(
            orrim_messages_send(messages(), channel, static_cast<const uint8_t *>(data),
                                detail::clamp_length(bytes), &outcome.id));
        return outcome;
    }
    /* Any contiguous range of bytes, as Endpoint::send takes. */
    template <typename Bytes, std::enable_if_t<detail::is_byte_range<Bytes>::value, int> = 0>
    SendOutcome send(int channel, const Bytes &message) noexcept {
        return send(channel, std::data(message), std::size(message));
    }

    /* Takes one datagram from the peer that arrived at `time` (s); true
     * when its payload was accepted (see orrim_messages_receive_packet). */
    bool receive(const void *data, size_t bytes, double time) noexcept {
        return orrim_messages_receive_packet(messages(), static_cast<const uint8_t *>(data),
                                             detail::clamp_length(bytes), time) != 0;
    }
    template <typename Bytes, std::enable_if_t<detail::is_byte_range<Bytes>::value, int> = 0>
    bool receive(const Bytes &datagram, double time) noexcept {
        return receive(std::data(datagram), std::size(datagram), time);
    }

    /* The start of a tick: time and statistics (see orrim_messages_update). */
    void update(double time) noexcept { orrim_messages_update(messages(), time); }
    /* The end of a tick: sends what is due (see orrim_messages_flush). */
    void flush(double time) noexcept { orrim_messages_flush(messages(), time); }

    /* The channel's ORRIM_MESSAGES_COUNTER_COUNT counters, or null for an
     * unknown channel; the object's own. */
    const uint64_t *channel_counters(int channel) const noexcept {
        return orrim_messages_channel_counters(messages(), channel);
    }
    const uint64_t *counters() const noexcept { return orrim_messages_counters(messages()); }
    int queue_depth(int channel) const noexcept {
        return orrim_messages_channel_queue_depth(messages(), channel);
    }
    int queue_bytes(int channel) const noexcept {
        return orrim_messages_channel_queue_bytes(messages(), channel);
    }
    double oldest_age(int channel) const noexcept {
        return orrim_messages_channel_oldest_age(messages(), channel);
    }
    int held(int channel) const noexcept {
        return orrim_messages_channel_held(messages(), channel);
    }
    /* The object's round trip and budget (see orrim_messages_get_stats). */
    orrim_messages_stats_t stats() const noexcept {
        orrim_messages_stats_t stats{};
        orrim_messages_get_stats(messages(), &stats);
        return stats;
    }
    /* Whether the object gave the link up (orrim_messages_link_lost). */
    bool link_lost() const noexcept { return orrim_messages_link_lost(messages()) != 0; }
    /* The largest message `channel` takes, or -1 for an unknown channel. */
    int max_message_bytes(int channel) const noexcept {
        return orrim_messages_channel_max_message_bytes(messages(), channel);
    }

    /* The endpoint, for its statistics and counters (orrim.h's queries). */
    orrim_endpoint_t *endpoint() const noexcept { return orrim_messages_endpoint(messages()); }

private:
    Messages(orrim_messages_t *messages, detail::CallbackBlock *callbacks) noexcept
        : OwnedHandle(messages, callbacks) {}

    orrim_messages_t *messages() const noexcept { return get(); }
};

}  // namespace orrim

#endif /* ORRIM_MESSAGES_HPP */
