// The settings: their defaults, their checks, and a caller's record of any
// version read into this version's.

#include <cstddef>
#include <cstring>

#include "connections/connections.h"
#include "versioned/versioned_record.h"

namespace orrim::detail {

namespace {

constexpr int default_max_clients = 64;
constexpr float default_timeout_ms = 5000.0F;
constexpr float default_keepalive_ms = 250.0F;
constexpr float default_connect_timeout_ms = 5000.0F;
constexpr float default_connect_retry_ms = 200.0F;
constexpr float default_challenge_lifetime_ms = 10000.0F;
constexpr int default_disconnect_copies = 3;
constexpr float default_statistics_interval_ms = 100.0F;
constexpr int max_disconnect_copies = 16;

bool refuse(const char *field) {
    orrim_printf(ORRIM_LOG_LEVEL_ERROR, "[orrim] connections: invalid configuration: %s\n", field);
    return false;
}

bool positive(float value) { return value > 0.0F; }

// What the function without a size fills: the first release's record, the
// one of the programs that call it (built before the header's macro). It
// keeps this size when the record grows.
constexpr uint64_t release_one_config_bytes =
    offsetof(orrim_connections_config_t, random_context) + sizeof(void *);
static_assert(release_one_config_bytes == sizeof(orrim_connections_config_t),
              "the record grew: release_one_config_bytes keeps the first release's size");

orrim_connections_config_t default_connections_config() {
    orrim_connections_config_t config;
    std::memset(&config, 0, sizeof config);
    config.struct_bytes = sizeof config;
    config.max_clients = default_max_clients;
    config.timeout_ms = default_timeout_ms;
    config.keepalive_ms = default_keepalive_ms;
    config.connect_timeout_ms = default_connect_timeout_ms;
    config.connect_retry_ms = default_connect_retry_ms;
    config.challenge_lifetime_ms = default_challenge_lifetime_ms;
    config.disconnect_copies = default_disconnect_copies;
    config.statistics_interval_ms = default_statistics_interval_ms;
    return config;
}

}  // namespace

bool connections_config_size_valid(uint64_t struct_bytes) {
    // The first version's size: later versions only add fields after it.
    if (struct_bytes < sizeof(orrim_connections_config_t)) {
        return refuse("struct_bytes below the first version's size");
    }
    return true;
}

orrim_connections_config_t resolved_connections_config(const orrim_connections_config_t &config) {
    return read_versioned_record(config, default_connections_config());
}

bool connections_config_valid(const orrim_connections_config_t &config, bool is_server,
                              const orrim_messages_config_t &messages_config) {
    if (config.transmit_function == nullptr) {
        return refuse("transmit_function");
    }
    if (is_server &&
        (config.max_clients < 1 || config.max_clients > ORRIM_CONNECTIONS_MAX_CLIENTS)) {
        return refuse("max_clients");
    }
    if (!positive(config.timeout_ms)) {
        return refuse("timeout_ms");
    }
    if (!positive(config.keepalive_ms) || !(config.keepalive_ms < config.timeout_ms)) {
        return refuse("keepalive_ms");
    }
    // The connection must be given up long before the message object would
    // give its link up, or the object's verdict would come first.
    if (messages_config.link_lost_ms > 0.0F &&
        !(config.timeout_ms <= messages_config.link_lost_ms / 2.0F)) {
        return refuse("timeout_ms above half the messages' link_lost_ms");
    }
    if (!positive(config.connect_timeout_ms)) {
        return refuse("connect_timeout_ms");
    }
    if (!positive(config.connect_retry_ms)) {
        return refuse("connect_retry_ms");
    }
    if (!positive(config.challenge_lifetime_ms)) {
        return refuse("challenge_lifetime_ms");
    }
    if (config.disconnect_copies < 1 || config.disconnect_copies > max_disconnect_copies) {
        return refuse("disconnect_copies");
    }
    if (!(config.statistics_interval_ms >= 0.0F)) {
        return refuse("statistics_interval_ms");
    }
    return true;
}

}  // namespace orrim::detail

using namespace orrim::detail;

int orrim_connections_default_config_sized(orrim_connections_config_t *config,
                                           uint64_t struct_bytes) {
    if (config == nullptr) {
        return 0;
    }
    if (!connections_config_size_valid(struct_bytes)) {
        return 0;
    }
    write_versioned_record(config, struct_bytes, default_connections_config());
    return 1;
}

// In parentheses: the header's macro of this name passes the caller's size.
void(orrim_connections_default_config)(orrim_connections_config_t *config) {
    orrim_connections_default_config_sized(config, release_one_config_bytes);
}
