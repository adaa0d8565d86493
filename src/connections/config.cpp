// The settings: their defaults, their checks, and a caller's record of any
// version read into this version's.

#include <cstddef>
#include <cstring>

#include "connections/connections.h"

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

}  // namespace

orrim_connections_config_t resolved_connections_config(const orrim_connections_config_t &config) {
    orrim_connections_config_t result;
    orrim_connections_default_config(&result);
    const uint64_t bytes =
        config.struct_bytes < sizeof result ? config.struct_bytes : sizeof result;
    std::memcpy(&result, &config, static_cast<size_t>(bytes));
    result.struct_bytes = sizeof result;
    return result;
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

void orrim_connections_default_config(orrim_connections_config_t *config) {
    if (config == nullptr) {
        return;
    }
    std::memset(config, 0, sizeof *config);
    config->struct_bytes = sizeof *config;
    config->max_clients = orrim::detail::default_max_clients;
    config->timeout_ms = orrim::detail::default_timeout_ms;
    config->keepalive_ms = orrim::detail::default_keepalive_ms;
    config->connect_timeout_ms = orrim::detail::default_connect_timeout_ms;
    config->connect_retry_ms = orrim::detail::default_connect_retry_ms;
    config->challenge_lifetime_ms = orrim::detail::default_challenge_lifetime_ms;
    config->disconnect_copies = orrim::detail::default_disconnect_copies;
    config->statistics_interval_ms = orrim::detail::default_statistics_interval_ms;
}
