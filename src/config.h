// The relay's configuration: one record filled from built-in defaults, then from a TOML file
// (ostrel.toml), then from the command line, and put in force before the relay serves.
#pragma once

#include <string>

#include "access/auth_settings.h"
#include "access/rate_limit.h"
#include "access/write_policy.h"
#include "metrics.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "relay_settings.h"
#include "store/retention.h"

// The relay's own identity in its information document (NIP-11); empty members are left out.
struct relay_identity_t {
    std::string name;
    std::string description;
    std::string pubkey;  // 64 lowercase hex characters, or empty
    std::string contact;
    std::string icon;
    std::string banner;
    std::string software;
    std::string privacy_policy;
    std::string terms_of_service;
};

struct relay_config_t {
    std::string bind_address;  // empty: every interface
    int port;
    std::string database_path;
    int database_cache_kib;
    relay_identity_t info;
    lowerable_limits_t limits;
    int max_subscriptions_per_client;
    int max_total_subscriptions;
    log_level_t log_level;
    relay_settings_t rules;
    int verify_threads;
    metrics_settings_t metrics;
    auth_settings_t auth;
    write_policy_settings_t policy;
    rate_limit_settings_t rate_limits;
    retention_settings_t retention;
};

// The configuration in force, for the information document. Set by apply_relay_config.
extern relay_config_t g_relay_config;

// The configuration of a relay that no one has configured: today's compiled-in values.
relay_config_t default_relay_config();

// The file read when the command line names none, if it exists in the working directory.
constexpr const char* DEFAULT_CONFIG_FILE = "ostrel.toml";

// Reads the TOML file at path into *config, over the values it holds. Returns 0, or -1 with
// one ERROR line naming the file, the line and the key ("ostrel.toml:12: unknown key
// 'limits.max_filter'") for a file that cannot be read or parsed, an unknown key, a value of
// the wrong type or one out of range; *config is then partly filled.
int read_config_file(const char* path, relay_config_t* config);

// Reads the file at path, or DEFAULT_CONFIG_FILE when path is null and that file exists:
// 0 with *config filled (the defaults without a file), -1 as read_config_file.
int load_relay_config(const char* path, relay_config_t* config);

// Puts config in force: the limits, the event rules, the authentication settings, the write
// policy, the rate limits with the trusted proxies, retention, the log level and
// g_relay_config.
void apply_relay_config(const relay_config_t& config);
