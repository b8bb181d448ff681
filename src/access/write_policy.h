// The write policy an operator turns on: who and what may be published (allow and deny lists
// of pubkeys and kinds), how far created_at may stray from now, how many tags and how much
// content an event may carry, and a minimum proof of work. Every check reads the event only,
// so each runs before the signature is checked, and refused spam costs no verification.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

// The settings as the configuration file gives them. Empty lists and zeros are off.
struct write_policy_settings_t {
    std::vector<std::string> allow_pubkeys;  // when not empty, only these may write
    std::vector<std::string> deny_pubkeys;
    std::vector<int64_t> allow_kinds;  // when not empty, only these kinds are accepted
    std::vector<int64_t> deny_kinds;
    int64_t max_future_seconds;  // created_at at most this far past now
    int64_t max_age_seconds;     // created_at at most this far before now
    int64_t max_tags;            // entries of the tags array
    int64_t max_content_length;  // characters (code points) of content
    int64_t min_pow_difficulty;  // leading zero bits of the id (NIP-13)
};

// The policy in force: the settings with their lists as sets, and the pow reasons, which name
// the minimum, formatted once.
struct write_policy_t {
    write_policy_settings_t settings;
    std::unordered_set<std::string> allow_pubkeys;
    std::unordered_set<std::string> deny_pubkeys;
    std::unordered_set<int64_t> allow_kinds;
    std::unordered_set<int64_t> deny_kinds;
    std::string pow_reason;     // "pow: difficulty below the minimum of N bits"
    std::string target_reason;  // "pow: committed target below the minimum of N bits"
    bool any;                   // some check is on
};

// The OK reasons of the refusals that do not depend on the settings' values.
constexpr const char* OK_PUBKEY_DENIED = "blocked: this pubkey may not write to this relay";
constexpr const char* OK_PUBKEY_NOT_ALLOWED = "restricted: this pubkey is not on the writers' list";
constexpr const char* OK_KIND_DENIED = "blocked: events of this kind are not accepted";
constexpr const char* OK_KIND_NOT_ALLOWED = "restricted: events of this kind are not accepted";
constexpr const char* OK_TOO_FAR_IN_FUTURE = "invalid: created_at is too far in the future";
constexpr const char* OK_TOO_OLD = "invalid: created_at is too old";
constexpr const char* OK_TOO_MANY_TAGS = "invalid: too many tags";
constexpr const char* OK_CONTENT_TOO_LONG = "invalid: content is too long";

// The settings of a relay that no one has configured: every check off.
write_policy_settings_t default_write_policy_settings();

// Builds the policy in force from settings.
write_policy_t make_write_policy(const write_policy_settings_t& settings);

// The policy of this process; set before the relay serves (apply_relay_config).
extern write_policy_t g_write_policy;

// The reason policy refuses event for, now being the Unix time; null when it passes. The text
// lives as long as policy. Members that are absent or of the wrong type are left to the checks
// that follow (they refuse the event as invalid), so only what the event holds is judged.
const char* write_policy_refusal(const write_policy_t& policy, const cJSON* event, int64_t now);

// True when the policy restricts who or what may write (the lists or a proof of work), which
// the information document states as restricted_writes.
bool write_policy_restricts_writes(const write_policy_t& policy);

// The leading zero bits of a 64-character hex id (NIP-13's difficulty); -1 when id is not
// 64 hex digits.
int pow_difficulty_of_id(const char* id);
