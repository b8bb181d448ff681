// The write policy's checks, each on what the event holds, cheapest first: the pubkey and kind
// lists, created_at against now, the number of tags, the content's length and the proof of
// work of the id with the nonce tag's committed target.
#include "access/write_policy.h"

#include <cstring>

#include "events/json_number.h"

write_policy_t g_write_policy = make_write_policy(default_write_policy_settings());

namespace {

const char* pubkey_refusal(const write_policy_t& policy, const cJSON* pubkey) {
    if (!cJSON_IsString(pubkey) || pubkey->valuestring == nullptr) return nullptr;
    const std::string key(pubkey->valuestring);
    if (policy.deny_pubkeys.count(key) != 0) return OK_PUBKEY_DENIED;
    if (!policy.allow_pubkeys.empty() && policy.allow_pubkeys.count(key) == 0)
        return OK_PUBKEY_NOT_ALLOWED;
    return nullptr;
}

const char* kind_refusal(const write_policy_t& policy, const cJSON* kind) {
    if (!cJSON_IsNumber(kind)) return nullptr;
    const int64_t value = json_number_to_int32(kind);
    if (policy.deny_kinds.count(value) != 0) return OK_KIND_DENIED;
    if (!policy.allow_kinds.empty() && policy.allow_kinds.count(value) == 0)
        return OK_KIND_NOT_ALLOWED;
    return nullptr;
}

// created_at as ingestion stores it, against now. The bounds are computed from now, which the
// configured ranges keep far from the ends of int64_t, so no subtraction meets an extreme
// created_at.
const char* time_refusal(const write_policy_settings_t& s, const cJSON* created_at, int64_t now) {
    if (!cJSON_IsNumber(created_at)) return nullptr;
    const int64_t at = json_number_to_int64(created_at);
    if (s.max_future_seconds > 0 && at > now + s.max_future_seconds) return OK_TOO_FAR_IN_FUTURE;
    if (s.max_age_seconds > 0 && at < now - s.max_age_seconds) return OK_TOO_OLD;
    return nullptr;
}

// Characters of UTF-8 text: every byte that does not continue a sequence starts one.
int64_t count_characters(const char* text) {
    int64_t count = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
        if ((*p & 0xC0) != 0x80) ++count;
    return count;
}

const char* size_refusal(const write_policy_settings_t& s, const cJSON* tags,
                         const cJSON* content) {
    if (s.max_tags > 0 && cJSON_IsArray(tags) && cJSON_GetArraySize(tags) > s.max_tags)
        return OK_TOO_MANY_TAGS;
    if (s.max_content_length > 0 && cJSON_IsString(content) && content->valuestring != nullptr &&
        count_characters(content->valuestring) > s.max_content_length)
        return OK_CONTENT_TOO_LONG;
    return nullptr;
}

// The target that the first ["nonce", n, target] tag commits to; -1 when there is none or it
// is not a decimal number (it then commits to nothing). Large values saturate.
int64_t committed_target(const cJSON* tags) {
    if (!cJSON_IsArray(tags)) return -1;
    for (const cJSON* tag = tags->child; tag != nullptr; tag = tag->next) {
        const cJSON* name = cJSON_GetArrayItem(tag, 0);
        if (!cJSON_IsArray(tag) || !cJSON_IsString(name) ||
            std::strcmp(name->valuestring, "nonce") != 0)
            continue;
        const cJSON* target = cJSON_GetArrayItem(tag, 2);
        if (!cJSON_IsString(target) || target->valuestring[0] == '\0') return -1;
        int64_t value = 0;
        for (const char* p = target->valuestring; *p != '\0'; ++p) {
            if (*p < '0' || *p > '9') return -1;
            if (value < 1000) value = value * 10 + (*p - '0');
        }
        return value;
    }
    return -1;
}

const char* pow_refusal(const write_policy_t& policy, const cJSON* id, const cJSON* tags) {
    const int64_t minimum = policy.settings.min_pow_difficulty;
    if (minimum <= 0 || !cJSON_IsString(id) || id->valuestring == nullptr) return nullptr;
    const int difficulty = pow_difficulty_of_id(id->valuestring);
    if (difficulty < 0) return nullptr;  // not an id at all: verification refuses it
    if (difficulty < minimum) return policy.pow_reason.c_str();
    const int64_t target = committed_target(tags);
    if (target >= 0 && target < minimum) return policy.target_reason.c_str();
    return nullptr;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

write_policy_settings_t default_write_policy_settings() { return write_policy_settings_t{}; }

write_policy_t make_write_policy(const write_policy_settings_t& settings) {
    write_policy_t policy;
    policy.settings = settings;
    policy.allow_pubkeys.insert(settings.allow_pubkeys.begin(), settings.allow_pubkeys.end());
    policy.deny_pubkeys.insert(settings.deny_pubkeys.begin(), settings.deny_pubkeys.end());
    policy.allow_kinds.insert(settings.allow_kinds.begin(), settings.allow_kinds.end());
    policy.deny_kinds.insert(settings.deny_kinds.begin(), settings.deny_kinds.end());
    const std::string bits = std::to_string(settings.min_pow_difficulty) + " bits";
    policy.pow_reason = "pow: difficulty below the minimum of " + bits;
    policy.target_reason = "pow: committed target below the minimum of " + bits;
    policy.any = write_policy_restricts_writes(policy) || settings.max_future_seconds > 0 ||
                 settings.max_age_seconds > 0 || settings.max_tags > 0 ||
                 settings.max_content_length > 0;
    return policy;
}

const char* write_policy_refusal(const write_policy_t& policy, const cJSON* event, int64_t now) {
    if (!policy.any || !cJSON_IsObject(event)) return nullptr;
    const cJSON* tags = cJSON_GetObjectItem(event, "tags");
    const char* reason = pubkey_refusal(policy, cJSON_GetObjectItem(event, "pubkey"));
    if (reason == nullptr) reason = kind_refusal(policy, cJSON_GetObjectItem(event, "kind"));
    if (reason == nullptr)
        reason = time_refusal(policy.settings, cJSON_GetObjectItem(event, "created_at"), now);
    if (reason == nullptr)
        reason = size_refusal(policy.settings, tags, cJSON_GetObjectItem(event, "content"));
    if (reason == nullptr) reason = pow_refusal(policy, cJSON_GetObjectItem(event, "id"), tags);
    return reason;
}

bool write_policy_restricts_writes(const write_policy_t& policy) {
    return !policy.allow_pubkeys.empty() || !policy.deny_pubkeys.empty() ||
           !policy.allow_kinds.empty() || !policy.deny_kinds.empty() ||
           policy.settings.min_pow_difficulty > 0;
}

int pow_difficulty_of_id(const char* id) {
    if (id == nullptr || std::strlen(id) != 64) return -1;
    int bits = 0;
    bool counting = true;
    for (const char* p = id; *p != '\0'; ++p) {
        const int nibble = hex_value(*p);
        if (nibble < 0) return -1;
        if (!counting) continue;
        if (nibble == 0) {
            bits += 4;
            continue;
        }
        for (int mask = 8; (nibble & mask) == 0; mask >>= 1) ++bits;
        counting = false;
    }
    return bits;
}
