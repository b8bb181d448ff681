// The settings of client authentication (NIP-42) and of what it guards: restricted reads of
// private kinds, writes only after AUTH and protected events (NIP-70). All off by default, which
// leaves the relay open to every client exactly as without them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// When a connection receives its challenge.
enum auth_challenge_t {
    AUTH_CHALLENGE_ON_CONNECT = 0,   // as soon as the connection opens
    AUTH_CHALLENGE_WHEN_NEEDED = 1,  // with the first refusal that asks for AUTH
};

struct auth_settings_t {
    bool enabled;  // AUTH messages are answered and challenges sent
    // The URL clients connect to (ws:// or wss://), which an AUTH event's relay tag must name
    // (both compared in their normal form, relay_url.h).
    std::string public_url;
    auth_challenge_t challenge;
    // Events of restricted_kinds reach only a connection authenticated as their author or as a
    // pubkey of one of their p tags.
    bool restricted_reads;
    std::vector<int32_t> restricted_kinds;  // ascending, without repeats
    bool writes_require_auth;               // EVENT only from an authenticated connection
    bool protected_events;  // an event with a ["-"] tag only from its authenticated author
};

// The settings of this process. Set before the relay serves; read everywhere after.
extern auth_settings_t g_auth_settings;

// Everything off; restricted_kinds holds the private inbox kinds, 4 (old direct messages) and
// 1059 (gift wraps).
auth_settings_t default_auth_settings();

// True when kind is one of the restricted kinds and restricted reads are on.
bool is_restricted_kind(int32_t kind);
