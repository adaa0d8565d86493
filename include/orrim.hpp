/*
 * orrim.hpp - a header-only C++ layer over orrim.h, for C++17 and later.
 *
 * The shared object stays a plain C library; everything here is inline and
 * compiles into the caller's program. An endpoint takes two callables of any
 * kind, capturing lambdas included:
 *
 *     orrim::Config config;
 *     config.name("client").fragment_size(512);
 *
 *     auto endpoint = orrim::Endpoint::create(
 *         config,
 *         [&socket](uint16_t sequence, orrim::ByteView datagram) {
 *             socket.send(datagram.data(), datagram.size());
 *         },
 *         [&game](uint16_t sequence, orrim::ByteView payload) {
 *             return game.apply(payload);   // true accepts it
 *         },
 *         now);
 *     if (!endpoint) { ... the reason was logged through orrim_printf ... }
 *
 *     each tick, in the order of orrim.h:
 *     endpoint->update(now);
 *     endpoint->receive(buffer, bytes);     // each datagram the socket holds
 *     for (uint16_t acked : endpoint->acks()) { ... }
 *     endpoint->clear_acks();
 *     endpoint->send(message);              // any contiguous bytes
 *
 * Creation failure. Endpoint::create returns std::optional<Endpoint> and
 * never throws. The library is built without exceptions and so are many of
 * the programs that use it (-fno-exceptions), where a throwing constructor
 * cannot be used at all; and the C interface reports a refused creation
 * only as a null pointer, with one error message naming the offending field
 * through orrim_printf. An empty optional carries exactly that: an error code
 * or an exception would have nothing more to say.
 *
 * Cost. The callables live in one block allocated at creation, through the
 * configured allocator (malloc by default), whose address is the endpoint's
 * callback context; the endpoint calls them through function pointers
 * instantiated for their exact types, so a packet costs no allocation, no
 * std::function and no virtual call. A moved Endpoint keeps that block:
 * the callbacks reach the same callables after the move.
 *
 * Exceptions. The callbacks run inside the library's C frames, which cannot
 * be unwound: an exception that leaves a callable ends the program through
 * std::terminate.
 *
 * Threads and lifetimes are those of orrim.h: one thread at a time per
 * endpoint; the bytes handed to the callables are valid only during the
 * call. The callables may call their own Endpoint as orrim.h allows
 * (send, receive, update, reset, the queries), but must not destroy it or
 * assign to it: the callable that runs lives in the block that would be
 * freed under it.
 */

#ifndef ORRIM_HPP
#define ORRIM_HPP

#include <orrim.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#if __cplusplus >= 202002L && __has_include(<span>)
#include <span>
#endif

#if defined(__cpp_lib_span) && __cpp_lib_span >= 202002L
#define ORRIM_HPP_HAS_SPAN 1
#else
#define ORRIM_HPP_HAS_SPAN 0
#endif

namespace orrim {

/* A read-only view of bytes that the library hands to a callback: a pointer
 * and a length, valid only during the call. */
class ByteView {
public:
    constexpr ByteView() noexcept = default;
    constexpr ByteView(const uint8_t *data, size_t size) noexcept : data_(data), size_(size) {}

    constexpr const uint8_t *data() const noexcept { return data_; }
    constexpr size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr const uint8_t *begin() const noexcept { return data_; }
    constexpr const uint8_t *end() const noexcept { return data_ + size_; }
    constexpr uint8_t operator[](size_t index) const noexcept { return data_[index]; }

#if ORRIM_HPP_HAS_SPAN
    constexpr operator std::span<const uint8_t>() const noexcept { return {data_, size_}; }
#endif

private:
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

/* The acknowledged sequences as the endpoint holds them: a pointer into the
 * endpoint and the count at the time of the call. Valid until the next
 * receive, clear_acks or reset, and never after the endpoint is gone. */
class AckView {
public:
    constexpr AckView() noexcept = default;
    constexpr AckView(const uint16_t *data, size_t size) noexcept : data_(data), size_(size) {}

    constexpr const uint16_t *data() const noexcept { return data_; }
    constexpr size_t size() const noexcept { return size_; }
    constexpr bool empty() const noexcept { return size_ == 0; }
    constexpr const uint16_t *begin() const noexcept { return data_; }
    constexpr const uint16_t *end() const noexcept { return data_ + size_; }
    constexpr uint16_t operator[](size_t index) const noexcept { return data_[index]; }

private:
    const uint16_t *data_ = nullptr;
    size_t size_ = 0;
};

/* Names of the eleven counters; each value is the matching ORRIM_COUNTER_
 * index. */
enum class Counter : int {
    PacketsSent = ORRIM_COUNTER_PACKETS_SENT,
    PacketsReceived = ORRIM_COUNTER_PACKETS_RECEIVED,
    PacketsAcked = ORRIM_COUNTER_PACKETS_ACKED,
    PacketsStale = ORRIM_COUNTER_PACKETS_STALE,
    PacketsInvalid = ORRIM_COUNTER_PACKETS_INVALID,
    PacketsTooLargeToSend = ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_SEND,
    PacketsTooLargeToReceive = ORRIM_COUNTER_PACKETS_TOO_LARGE_TO_RECEIVE,
    FragmentsSent = ORRIM_COUNTER_FRAGMENTS_SENT,
    FragmentsReceived = ORRIM_COUNTER_FRAGMENTS_RECEIVED,
    FragmentsInvalid = ORRIM_COUNTER_FRAGMENTS_INVALID,
    PacketsDuplicate = ORRIM_COUNTER_PACKETS_DUPLICATE,
};

inline constexpr size_t counter_count = ORRIM_COUNTER_COUNT;

/* A copy of the counters taken at one moment: later traffic does not change
 * it, so two copies can be compared. */
class Counters {
public:
    explicit Counters(const uint64_t *values) noexcept {
        std::copy(values, values + counter_count, values_.begin());
    }

    uint64_t operator[](Counter counter) const noexcept {
        return values_[static_cast<size_t>(counter)];
    }
    const uint64_t *data() const noexcept { return values_.data(); }
    static constexpr size_t size() noexcept { return counter_count; }
    const uint64_t *begin() const noexcept { return values_.data(); }
    const uint64_t *end() const noexcept { return values_.data() + counter_count; }

private:
    std::array<uint64_t, counter_count> values_{};
};

/* Every statistic of an endpoint at one moment. rtt moves when
 * acknowledgements arrive, the others at each update. */
struct Stats {
    float rtt = 0;                      /* ms: smoothed round-trip time */
    float rtt_min = 0;                  /* ms */
    float rtt_max = 0;                  /* ms */
    float rtt_avg = 0;                  /* ms */
    float jitter_avg_vs_min_rtt = 0;    /* ms */
    float jitter_max_vs_min_rtt = 0;    /* ms */
    float jitter_stddev_vs_avg_rtt = 0; /* ms */
    float packet_loss = 0;              /* % */
    float sent_bandwidth_kbps = 0;      /* kbps */
    float received_bandwidth_kbps = 0;  /* kbps */
    float acked_bandwidth_kbps = 0;     /* kbps */
};

/* An endpoint's configuration: orrim_default_config's values, changed by
 * name. Each setter returns the Config, so settings chain. The packet
 * callbacks and their context are not here: Endpoint::create sets them. */
class Config {
public:
    Config() noexcept { orrim_default_config(&config_); }

    /* The log tag; longer names are cut to ORRIM_MAX_NAME_BYTES - 1 (255)
     * bytes. */
    Config &name(std::string_view text) noexcept {
        const size_t bytes = std::min(text.size(), size_t{ORRIM_MAX_NAME_BYTES - 1});
        std::memset(config_.name, 0, sizeof config_.name);
        if (bytes != 0) {
            std::memcpy(config_.name, text.data(), bytes);
        }
        return *this;
    }
    std::string_view name() const noexcept {
        const char *end = std::find(config_.name, config_.name + ORRIM_MAX_NAME_BYTES, '\0');
        return std::string_view(config_.name, static_cast<size_t>(end - config_.name));
    }

    /* Passed to the C callbacks; the callables of Endpoint do not receive
     * it: they capture what they need. */
    Config &id(uint64_t value) noexcept { return set(config_.id, value); }
    Config &max_packet_size(int bytes) noexcept { return set(config_.max_packet_size, bytes); }
    Config &fragment_threshold(int bytes) noexcept {
        return set(config_.fragment_threshold, bytes);
    }
    Config &max_fragments(int count) noexcept { return set(config_.max_fragments, count); }
    Config &fragment_size(int bytes) noexcept { return set(config_.fragment_size, bytes); }
    Config &ack_buffer_size(int entries) noexcept { return set(config_.ack_buffer_size, entries); }
    Config &sent_packets_buffer_size(int entries) noexcept {
        return set(config_.sent_packets_buffer_size, entries);
    }
    Config &received_packets_buffer_size(int entries) noexcept {
        return set(config_.received_packets_buffer_size, entries);
    }
    Config &fragment_reassembly_buffer_size(int entries) noexcept {
        return set(config_.fragment_reassembly_buffer_size, entries);
    }
    Config &rtt_smoothing_factor(float factor) noexcept {
        return set(config_.rtt_smoothing_factor, factor);
    }
    Config &rtt_history_size(int entries) noexcept {
        return set(config_.rtt_history_size, entries);
    }
    Config &packet_loss_smoothing_factor(float factor) noexcept {
        return set(config_.packet_loss_smoothing_factor, factor);
    }
    Config &bandwidth_smoothing_factor(float factor) noexcept {
        return set(config_.bandwidth_smoothing_factor, factor);
    }
    Config &packet_overhead_bytes(int bytes) noexcept {
        return set(config_.packet_overhead_bytes, bytes);
    }
    /* Null functions select the defaults, each on its own. The wrapper's one
     * block comes from this allocator too, so its blocks must be aligned for
     * the callables as malloc's are. */
    Config &allocator(void *context, orrim_allocate_function_t allocate,
                      orrim_free_function_t release) noexcept {
        config_.allocator_context = context;
        config_.allocate_function = allocate;
        config_.free_function = release;
        return *this;
    }

    uint64_t id() const noexcept { return config_.id; }
    int max_packet_size() const noexcept { return config_.max_packet_size; }
    int fragment_threshold() const noexcept { return config_.fragment_threshold; }
    int max_fragments() const noexcept { return config_.max_fragments; }
    int fragment_size() const noexcept { return config_.fragment_size; }
    int ack_buffer_size() const noexcept { return config_.ack_buffer_size; }
    int sent_packets_buffer_size() const noexcept { return config_.sent_packets_buffer_size; }
    int received_packets_buffer_size() const noexcept {
        return config_.received_packets_buffer_size;
    }
    int fragment_reassembly_buffer_size() const noexcept {
        return config_.fragment_reassembly_buffer_size;
    }
    float rtt_smoothing_factor() const noexcept { return config_.rtt_smoothing_factor; }
    int rtt_history_size() const noexcept { return config_.rtt_history_size; }
    float packet_loss_smoothing_factor() const noexcept {
        return config_.packet_loss_smoothing_factor;
    }
    float bandwidth_smoothing_factor() const noexcept { return config_.bandwidth_smoothing_factor; }
    int packet_overhead_bytes() const noexcept { return config_.packet_overhead_bytes; }

    /* The record itself, for fields without a setter. */
    orrim_config_t &raw() noexcept { return config_; }
    const orrim_config_t &raw() const noexcept { return config_; }

private:
    template <typename Field, typename Value>
    Config &set(Field &field, Value value) noexcept {
        field = value;
        return *this;
    }

    orrim_config_t config_{};
};

namespace detail {

template <typename T>
using element_of =
    std::remove_cv_t<std::remove_pointer_t<decltype(std::data(std::declval<T &>()))>>;

template <typename T>
inline constexpr bool is_byte_v = std::is_same_v<T, unsigned char> || std::is_same_v<T, char> ||
                                  std::is_same_v<T, signed char> || std::is_same_v<T, std::byte>;

template <typename C, typename = void>
struct is_byte_range : std::false_type {};

template <typename C>
struct is_byte_range<C, std::void_t<decltype(std::data(std::declval<const C &>())),
                                    decltype(std::size(std::declval<const C &>()))>>
    : std::bool_constant<is_byte_v<element_of<const C>>> {};

/* The library counts bytes in an int. A longer length is passed as INT_MAX,
 * which is above every valid max_packet_size, so the library refuses and
 * counts it as too large instead of reading a wrapped length. */
inline int clamp_length(size_t bytes) noexcept {
    return bytes > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
}

/* The block that holds the callables. Its destroy function knows their
 * types, so Endpoint itself needs none. */
struct CallbackBlock {
    void (*destroy)(CallbackBlock *block) noexcept;
    void *allocator_context;
    orrim_free_function_t free_function;

    /* The destroy function of a block of type Block. */
    template <typename Block>
    static void destroy_as(CallbackBlock *block) noexcept {
        auto *self = static_cast<Block *>(block);
        void *context = self->allocator_context;
        orrim_free_function_t release = self->free_function;
        self->~Block();
        release(context, self);
    }
};

/* A Block made from `callables` in memory from the allocator of `config`,
 * or null, with the library's own report of a failed allocation. */
template <typename Block, typename... Callables>
Block *new_callback_block(const orrim_config_t &config, const char *what,
                          Callables &&...callables) {
    void *allocator_context = config.allocator_context;
    orrim_allocate_function_t allocate = config.allocate_function != nullptr
                                             ? config.allocate_function
                                             : &orrim_default_allocate_function;
    orrim_free_function_t deallocate =
        config.free_function != nullptr ? config.free_function : &orrim_default_free_function;
    void *memory = allocate(allocator_context, sizeof(Block));
    if (memory == nullptr) {
        orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[%s] could not allocate %s\n", config.name, what);
        return nullptr;
    }
    // Frees the raw block should a callable's constructor throw.
    struct Guard {
        void *pending;
        void *owner_context;
        orrim_free_function_t free_function;
        ~Guard() {
            if (pending != nullptr) {
                free_function(owner_context, pending);
            }
        }
    } guard{memory, allocator_context, deallocate};
    auto *block =
        new (memory) Block(std::forward<Callables>(callables)..., allocator_context, deallocate);
    guard.pending = nullptr;
    return block;
}

/* Owns a C object of the library and the block of its callables, and
 * destroys both, the object first: its destroy calls no callback, but
 * nothing may point at the callables once they are gone. Move-only. get()
 * is the C object, for any call of its header, null when empty; its
 * context and callbacks belong to the wrapper. */
template <typename Handle, void (*Destroy)(Handle *)>
class OwnedHandle {
public:
    OwnedHandle() noexcept = default;
    OwnedHandle(Handle *handle, CallbackBlock *callbacks) noexcept
        : handle_(handle), callbacks_(callbacks) {}
    OwnedHandle(const OwnedHandle &) = delete;
    OwnedHandle &operator=(const OwnedHandle &) = delete;
    OwnedHandle(OwnedHandle &&other) noexcept
        : handle_(std::exchange(other.handle_, nullptr)),
          callbacks_(std::exchange(other.callbacks_, nullptr)) {}
    OwnedHandle &operator=(OwnedHandle &&other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, nullptr);
            callbacks_ = std::exchange(other.callbacks_, nullptr);
        }
        return *this;
    }
    ~OwnedHandle() { release(); }

    Handle *get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

private:
    void release() noexcept {
        Destroy(std::exchange(handle_, nullptr));
        if (CallbackBlock *callbacks = std::exchange(callbacks_, nullptr)) {
            callbacks->destroy(callbacks);
        }
    }

    Handle *handle_ = nullptr;
    CallbackBlock *callbacks_ = nullptr;
};

template <typename Transmit, typename Process>
struct Callbacks : CallbackBlock {
    template <typename T, typename P>
    Callbacks(T &&transmit_callable, P &&process_callable, void *context,
              orrim_free_function_t release)
        : CallbackBlock{&CallbackBlock::destroy_as<Callbacks>, context, release},
          transmit(std::forward<T>(transmit_callable)),
          process(std::forward<P>(process_callable)) {}

    static void on_transmit(void *context, uint64_t, uint16_t sequence, const uint8_t *data,
                            int bytes) noexcept {
        static_cast<Callbacks *>(context)->transmit(sequence,
                                                    ByteView(data, static_cast<size_t>(bytes)));
    }

    static int on_process(void *context, uint64_t, uint16_t sequence, const uint8_t *data,
                          int bytes) noexcept {
        auto &callable = static_cast<Callbacks *>(context)->process;
        const ByteView payload(data, static_cast<size_t>(bytes));
        if constexpr (std::is_void_v<std::invoke_result_t<Process &, uint16_t, ByteView>>) {
            callable(sequence, payload);
            return 1;
        } else {
            return static_cast<bool>(callable(sequence, payload)) ? 1 : 0;
        }
    }

    Transmit transmit;
    Process process;
};

}  // namespace detail

/* One endpoint: owns the orrim_endpoint_t and the callables, and destroys
 * both. Move-only; a moved-from or default-constructed Endpoint is empty,
 * and only destruction, assignment, get() and the bool test may be used on
 * an empty one. */
class Endpoint : public detail::OwnedHandle<orrim_endpoint_t, &orrim_endpoint_destroy> {
public:
    Endpoint() noexcept = default;

    /* Creates an endpoint from `config` at `time` (s), with copies (or moves)
     * of the two callables:
     *   transmit(uint16_t sequence, orrim::ByteView datagram) sends one
     *     datagram to the peer; its result is ignored;
     *   process(uint16_t sequence, orrim::ByteView payload) takes one payload
     *     and returns true to accept it (false: not recorded, may come again);
     *     a process that returns nothing accepts every payload.
     * Empty when the library refuses the configuration (it then logs the
     * field at ORRIM_LOG_LEVEL_ERROR) or an allocation fails. */
    template <typename Transmit, typename Process>
    [[nodiscard]] static std::optional<Endpoint> create(const Config &config, Transmit &&transmit,
                                                        Process &&process, double time = 0.0) {
        using Block = detail::Callbacks<std::decay_t<Transmit>, std::decay_t<Process>>;
        static_assert(std::is_invocable_v<std::decay_t<Transmit> &, uint16_t, ByteView>,
                      "transmit must be callable as (uint16_t sequence, orrim::ByteView datagram)");
        static_assert(std::is_invocable_v<std::decay_t<Process> &, uint16_t, ByteView>,
                      "process must be callable as (uint16_t sequence, orrim::ByteView payload)");
        using ProcessResult = std::invoke_result_t<std::decay_t<Process> &, uint16_t, ByteView>;
        static_assert(std::is_void_v<ProcessResult> || std::is_constructible_v<bool, ProcessResult>,
                      "process must return bool (or nothing)");

        orrim_config_t raw = config.raw();
        Block *block = detail::new_callback_block<Block>(
            raw, "endpoint", std::forward<Transmit>(transmit), std::forward<Process>(process));
        if (block == nullptr) {
            return std::nullopt;
        }

        raw.context = block;  // the trampolines cast it back to Block
        raw.transmit_packet_function = &Block::on_transmit;
        raw.process_packet_function = &Block::on_process;
        orrim_endpoint_t *endpoint = orrim_endpoint_create(&raw, time);
        if (endpoint == nullptr) {
            detail::CallbackBlock::destroy_as<Block>(block);
            return std::nullopt;
        }
        return Endpoint(endpoint, block);
    }

    /* Sends one payload (see orrim_endpoint_send_packet); the bytes are
     * copied before return. */
    void send(const void *data, size_t bytes) noexcept {
        orrim_endpoint_send_packet(endpoint(), static_cast<const uint8_t *>(data),
                                   detail::clamp_length(bytes));
    }
    /* Any contiguous range of char, unsigned char, signed char or std::byte:
     * std::vector, std::array, std::string, std::string_view, ByteView... */
    template <typename Bytes, std::enable_if_t<detail::is_byte_range<Bytes>::value, int> = 0>
    void send(const Bytes &payload) noexcept {
        send(std::data(payload), std::size(payload));
    }
#if ORRIM_HPP_HAS_SPAN
    void send(std::span<const uint8_t> payload) noexcept { send(payload.data(), payload.size()); }
#endif

    /* Takes one datagram from the peer (see orrim_endpoint_receive_packet);
     * the bytes are only read, and only during the call. */
    void receive(const void *data, size_t bytes) noexcept {
        orrim_endpoint_receive_packet(endpoint(), static_cast<const uint8_t *>(data),
                                      detail::clamp_length(bytes));
    }
    template <typename Bytes, std::enable_if_t<detail::is_byte_range<Bytes>::value, int> = 0>
    void receive(const Bytes &datagram) noexcept {
        receive(std::data(datagram), std::size(datagram));
    }
#if ORRIM_HPP_HAS_SPAN
    void receive(std::span<const uint8_t> datagram) noexcept {
        receive(datagram.data(), datagram.size());
    }
#endif

    /* Stores the time (s) and recomputes the statistics from what changed
     * since the last update. */
    void update(double time) noexcept { orrim_endpoint_update(endpoint(), time); }
    /* The time alone, without the statistics (orrim_endpoint_set_time). */
    void set_time(double time) noexcept { orrim_endpoint_set_time(endpoint(), time); }

    /* After writing into the endpoint's tables by hand: the next update
     * counts every figure from the tables again. */
    void tables_changed() noexcept { orrim_endpoint_tables_changed(endpoint()); }

    /* The sequences acknowledged since the last clear_acks, in order of
     * acknowledgement. */
    AckView acks() const noexcept {
        int count = 0;
        const uint16_t *sequences = orrim_endpoint_get_acks(endpoint(), &count);
        return AckView(sequences, static_cast<size_t>(count));
    }
    void clear_acks() noexcept { orrim_endpoint_clear_acks(endpoint()); }

    Stats stats() const noexcept {
        Stats result;
        result.rtt = orrim_endpoint_rtt(endpoint());
        result.rtt_min = orrim_endpoint_rtt_min(endpoint());
        result.rtt_max = orrim_endpoint_rtt_max(endpoint());
        result.rtt_avg = orrim_endpoint_rtt_avg(endpoint());
        result.jitter_avg_vs_min_rtt = orrim_endpoint_jitter_avg_vs_min_rtt(endpoint());
        result.jitter_max_vs_min_rtt = orrim_endpoint_jitter_max_vs_min_rtt(endpoint());
        result.jitter_stddev_vs_avg_rtt = orrim_endpoint_jitter_stddev_vs_avg_rtt(endpoint());
        result.packet_loss = orrim_endpoint_packet_loss(endpoint());
        orrim_endpoint_bandwidth(endpoint(), &result.sent_bandwidth_kbps,
                                 &result.received_bandwidth_kbps, &result.acked_bandwidth_kbps);
        return result;
    }

    Counters counters() const noexcept { return Counters(orrim_endpoint_counters(endpoint())); }
    uint64_t counter(Counter which) const noexcept {
        return orrim_endpoint_counters(endpoint())[static_cast<int>(which)];
    }

    /* The sequence that the next accepted send takes. */
    uint16_t next_sequence() const noexcept {
        return orrim_endpoint_next_packet_sequence(endpoint());
    }

    /* Back to a fresh state for traffic (see orrim_endpoint_reset). */
    void reset() noexcept { orrim_endpoint_reset(endpoint()); }

private:
    Endpoint(orrim_endpoint_t *endpoint, detail::CallbackBlock *callbacks) noexcept
        : OwnedHandle(endpoint, callbacks) {}

    orrim_endpoint_t *endpoint() const noexcept { return get(); }
};

}  // namespace orrim

#endif /* ORRIM_HPP */
