// The configuration file: a table of every key with its type, its range and where it goes,
// read with toml++ without exceptions, and the record it fills. The first fault in the file,
// by line, stops the start with one line naming file, line and key.
#include "config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The distribution's toml++ is built with exceptions; this file compiles it in without them.
#undef TOML_HEADER_ONLY
#undef TOML_SHARED_LIB
// Both macros must stand before the include, since toml++ reads them while its headers compile.
// With exceptions off, parse_file returns a result holding either a table or an error, which
// read_config_file tests.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include "access/client_address.h"
#include "access/relay_url.h"
#include "events/verify_pool.h"
#include "relay_info.h"
#include "relay_log.h"
#include "subscriptions/subscription_manager.h"

relay_config_t g_relay_config = default_relay_config();

namespace {

// The kind selects the branch of check_value and, with it, the one member of config_value_t that
// the key's set function may read.
enum key_kind_t { KEY_TEXT, KEY_INTEGER, KEY_BOOLEAN, KEY_TEXT_LIST, KEY_INTEGER_LIST };

// A value read from the file, of the kind its key wants.
struct config_value_t {
    std::string text;
    int64_t integer;
    bool boolean;
    std::vector<std::string> list;
    std::vector<int64_t> integers;  // a list's, each in the key's range
};

struct config_key_t {
    // find_key compares this whole dotted name, and is_section derives the sections from it, so a
    // new key in a new section needs no other registration.
    const char* name;  // "section.key", or "key" at the top
    key_kind_t kind;
    // Both ends are allowed values. check_value reads the range for integers and for each integer
    // of a list; other kinds leave it 0 to 0, unread.
    int64_t low;  // integer keys' range
    int64_t high;
    // Text keys (each text of a list): null when the text is acceptable, else what it must be.
    const char* (*check)(const std::string& text);
    // Called by read_entry only after check_value has accepted the value, so a setter may convert
    // it without testing it again. The setters capture nothing, which is what lets a lambda become
    // this plain function pointer.
    void (*set)(relay_config_t* config, const config_value_t& value);
};

const char* check_pubkey(const std::string& text) {
    // Empty text passes, so info.pubkey may be written as "" to mean none. Upper case hex is
    // refused, not converted.
    if (text.empty()) return nullptr;
    if (text.size() != 64) return "64 lowercase hex characters";
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return "64 lowercase hex characters";
    return nullptr;
}

// An empty entry is refused in a list, unlike in info.pubkey: it would match no author, yet make
// an allow list non-empty and so switch that list on. Lower case matters as well, because the
// write policy compares these texts with the event's pubkey character by character.
const char* check_listed_pubkey(const std::string& text) {
    return text.empty() ? "64 lowercase hex characters" : check_pubkey(text);
}

// The order must follow the values of log_level_t, since log_level_named casts the index:
// "warning" at index 2 becomes the level with value 2.
constexpr const char* LOG_LEVEL_NAMES[] = {"info", "success", "warning", "error"};

const char* check_log_level(const std::string& text) {
    for (const char* name : LOG_LEVEL_NAMES)
        if (text == name) return nullptr;
    return "one of info, success, warning, error";
}

const char* check_address_block(const std::string& text) {
    address_block_t block;
    return parse_address_block(text.c_str(), &block) == 0 ? nullptr : "an address or a CIDR block";
}

// The blocks of a checked list.
std::vector<address_block_t> address_blocks(const std::vector<std::string>& texts) {
    std::vector<address_block_t> blocks;
    for (const std::string& text : texts) {
        address_block_t block;
        // A text that does not parse is left out without a word, so the list must have passed
        // check_address_block first, as the texts of both metrics.allow and
        // rate_limits.trusted_proxies have.
        if (parse_address_block(text.c_str(), &block) == 0) blocks.push_back(block);
    }
    return blocks;
}

log_level_t log_level_named(const std::string& text) {
    // The 4 is the length of LOG_LEVEL_NAMES and has to grow with it; otherwise a new name would
    // pass check_log_level and still end up as LOG_LEVEL_INFO below.
    for (int i = 0; i < 4; ++i)
        if (text == LOG_LEVEL_NAMES[i]) return static_cast<log_level_t>(i);
    return LOG_LEVEL_INFO;
}

const char* check_relay_url(const std::string& text) {
    std::string normal;
    // The normal form serves only as the test and is then dropped; the setting keeps the text as
    // written. Empty text passes here, and check_auth_together refuses it when auth is enabled.
    return text.empty() || normalize_relay_url(text, &normal) ? nullptr : "a ws:// or wss:// URL";
}

const char* check_challenge(const std::string& text) {
    return text == "on_connect" || text == "when_needed" ? nullptr : "on_connect or when_needed";
}

// The restricted kinds, ascending and without repeats, as the lookup wants them.
std::vector<int32_t> kind_list(const std::vector<int64_t>& integers) {
    // Narrowing to 32 bits loses nothing, as check_integer_list has already held each value to 0
    // to 65535. std::unique removes only neighbouring repeats, so the sort must come first: [1059,
    // 4, 4] becomes [4, 4, 1059] and then [4, 1059].
    std::vector<int32_t> kinds(integers.begin(), integers.end());
    std::sort(kinds.begin(), kinds.end());
    kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
    return kinds;
}

// Being 64 bits wide, this carries the products built on it: MAX_QUEUE_SETTING is 68719476736,
// which would overflow a 32-bit int.
constexpr int64_t MIB = 1024 * 1024;
// Kinds are 0 to 65535; the list is written into every restricted statement, so it is short.
constexpr int64_t MAX_KIND = 65535;
// Compared with the list after kind_list has removed repeats, so 20 entries naming two kinds count
// as 2.
constexpr size_t MAX_RESTRICTED_KINDS = 16;
constexpr int64_t MAX_RETENTION_DAYS = 36500;
// 36500 days make 3153600000 seconds, more than a signed 32-bit value holds, so the code that uses
// a rule's seconds needs 64 bits too.
constexpr int64_t MAX_RETENTION_SECONDS = MAX_RETENTION_DAYS * 86400;
// The array of tables that holds the event retention rules, read by read_event_rules.
constexpr const char* EVENT_RULES_KEY = "retention.events";
constexpr int64_t MAX_QUEUE_SETTING = 64 * 1024 * MIB;

// The field is pasted in as a member path, so a nested one such as info.name works. The check may
// be nullptr, and then any string is accepted.
#define TEXT_KEY(key, field, check)                                               \
    {                                                                             \
        key, KEY_TEXT, 0, 0, check,                                               \
            [](relay_config_t* c, const config_value_t& v) { c->field = v.text; } \
    }
// The cast takes the type of the field itself, whatever its width, so the high bound given to a
// key must fit that type; a larger one would let a value pass the range check and change in the
// cast.
#define INT_KEY(key, field, low, high)                                                         \
    {                                                                                          \
        key, KEY_INTEGER, low, high, nullptr, [](relay_config_t* c, const config_value_t& v) { \
            c->field = static_cast<decltype(c->field)>(v.integer);                             \
        }                                                                                      \
    }
#define BOOL_KEY(key, field)                                                         \
    {                                                                                \
        key, KEY_BOOLEAN, 0, 0, nullptr,                                             \
            [](relay_config_t* c, const config_value_t& v) { c->field = v.boolean; } \
    }

#define TEXT_LIST_KEY(key, field, check)                                          \
    {                                                                             \
        key, KEY_TEXT_LIST, 0, 0, check,                                          \
            [](relay_config_t* c, const config_value_t& v) { c->field = v.list; } \
    }
// Stores the integers in the order of the file, repeats included. A key that needs them sorted or
// converted has its own entry instead, as auth.restricted_kinds does.
#define INT_LIST_KEY(key, field, low, high)                                           \
    {                                                                                 \
        key, KEY_INTEGER_LIST, low, high, nullptr,                                    \
            [](relay_config_t* c, const config_value_t& v) { c->field = v.integers; } \
    }

// The LL makes the product 64 bits wide: it is 3162240000, too large for a 32-bit int. The bound
// also keeps the write policy's now plus or minus a setting far from the ends of int64_t.
constexpr int64_t MAX_SECONDS_SETTING = 100LL * 366 * 24 * 3600;  // a century
constexpr int64_t MAX_RATE_SETTING = 1000000;

// Every key of the file. The sections are the prefixes before the dot.
const config_key_t CONFIG_KEYS[] = {
    TEXT_KEY("bind", bind_address, nullptr),
    INT_KEY("port", port, 1, 65535),
    TEXT_KEY("database", database_path, nullptr),
    INT_KEY("database_cache_kib", database_cache_kib, 64, 64 * 1024 * 1024),
    TEXT_KEY("info.name", info.name, nullptr),
    TEXT_KEY("info.description", info.description, nullptr),
    TEXT_KEY("info.pubkey", info.pubkey, check_pubkey),
    TEXT_KEY("info.contact", info.contact, nullptr),
    TEXT_KEY("info.icon", info.icon, nullptr),
    TEXT_KEY("info.banner", info.banner, nullptr),
    TEXT_KEY("info.software", info.software, nullptr),
    TEXT_KEY("info.privacy_policy", info.privacy_policy, nullptr),
    TEXT_KEY("info.terms_of_service", info.terms_of_service, nullptr),
    INT_KEY("limits.max_message_length", limits.message_size, 1024, MAX_MESSAGE_SIZE),
    INT_KEY("limits.max_subscriptions", max_subscriptions_per_client, 1, 100000),
    INT_KEY("limits.max_total_subscriptions", max_total_subscriptions, 1, 10000000),
    INT_KEY("limits.max_filters", limits.filters_per_subscription, 1, MAX_FILTERS_PER_SUBSCRIPTION),
    INT_KEY("limits.default_limit", limits.default_query_limit, 1, MAX_QUERY_LIMIT),
    INT_KEY("limits.max_limit", limits.max_query_limit, 1, MAX_QUERY_LIMIT),
    INT_KEY("limits.max_subid_length", limits.subscription_id_length, 1, SUBSCRIPTION_ID_SIZE - 1),
    // A stored answer keeps up to a page (STREAM_HIGH_WATER_BYTES) queued: a queue must hold it.
    INT_KEY("limits.max_outbound_bytes", limits.outbound_queue_bytes, 2 * STREAM_HIGH_WATER_BYTES,
            MAX_QUEUE_SETTING),
    INT_KEY("limits.max_outbound_total_bytes", limits.outbound_total_bytes,
            2 * STREAM_HIGH_WATER_BYTES, MAX_QUEUE_SETTING),
    INT_KEY("limits.max_connections", limits.max_connections, 0, MAX_OPEN_FILES),
    {"log.level", KEY_TEXT, 0, 0, check_log_level,
     [](relay_config_t* c, const config_value_t& v) { c->log_level = log_level_named(v.text); }},
    BOOL_KEY("rules.replaceable", rules.replaceable),
    BOOL_KEY("rules.ephemeral", rules.ephemeral),
    BOOL_KEY("rules.deletion", rules.deletion),
    BOOL_KEY("rules.expiration", rules.expiration),
    BOOL_KEY("rules.count", rules.count),
    INT_KEY("rules.verify_threads", verify_threads, 0, MAX_VERIFY_THREADS),
    BOOL_KEY("metrics.enabled", metrics.enabled),
    {"metrics.allow", KEY_TEXT_LIST, 0, 0, check_address_block,
     [](relay_config_t* c, const config_value_t& v) { c->metrics.allow = address_blocks(v.list); }},
    BOOL_KEY("auth.enabled", auth.enabled),
    TEXT_KEY("auth.public_url", auth.public_url, check_relay_url),
    {"auth.challenge", KEY_TEXT, 0, 0, check_challenge,
     [](relay_config_t* c, const config_value_t& v) {
         // check_challenge has let only two texts through, so whatever is not "when_needed" is
         // "on_connect".
         c->auth.challenge =
             v.text == "when_needed" ? AUTH_CHALLENGE_WHEN_NEEDED : AUTH_CHALLENGE_ON_CONNECT;
     }},
    BOOL_KEY("auth.restricted_reads", auth.restricted_reads),
    {"auth.restricted_kinds", KEY_INTEGER_LIST, 0, MAX_KIND, nullptr,
     [](relay_config_t* c, const config_value_t& v) {
         c->auth.restricted_kinds = kind_list(v.integers);
     }},
    BOOL_KEY("auth.writes_require_auth", auth.writes_require_auth),
    BOOL_KEY("auth.protected_events", auth.protected_events),
    TEXT_LIST_KEY("policy.allow_pubkeys", policy.allow_pubkeys, check_listed_pubkey),
    TEXT_LIST_KEY("policy.deny_pubkeys", policy.deny_pubkeys, check_listed_pubkey),
    INT_LIST_KEY("policy.allow_kinds", policy.allow_kinds, 0, 65535),
    INT_LIST_KEY("policy.deny_kinds", policy.deny_kinds, 0, 65535),
    INT_KEY("policy.max_future_seconds", policy.max_future_seconds, 0, MAX_SECONDS_SETTING),
    INT_KEY("policy.max_age_seconds", policy.max_age_seconds, 0, MAX_SECONDS_SETTING),
    INT_KEY("policy.max_tags", policy.max_tags, 0, MAX_MESSAGE_SIZE),
    INT_KEY("policy.max_content_length", policy.max_content_length, 0, MAX_MESSAGE_SIZE),
    INT_KEY("policy.min_pow_difficulty", policy.min_pow_difficulty, 0, 256),
    INT_KEY("rate_limits.events_per_minute", rate_limits.address[RATE_EVENT].per_minute, 0,
            MAX_RATE_SETTING),
    INT_KEY("rate_limits.event_burst", rate_limits.address[RATE_EVENT].burst, 0, MAX_RATE_SETTING),
    INT_KEY("rate_limits.reqs_per_minute", rate_limits.address[RATE_REQ].per_minute, 0,
            MAX_RATE_SETTING),
    INT_KEY("rate_limits.req_burst", rate_limits.address[RATE_REQ].burst, 0, MAX_RATE_SETTING),
    INT_KEY("rate_limits.pubkey_events_per_minute", rate_limits.pubkey[RATE_EVENT].per_minute, 0,
            MAX_RATE_SETTING),
    INT_KEY("rate_limits.pubkey_event_burst", rate_limits.pubkey[RATE_EVENT].burst, 0,
            MAX_RATE_SETTING),
    INT_KEY("rate_limits.pubkey_reqs_per_minute", rate_limits.pubkey[RATE_REQ].per_minute, 0,
            MAX_RATE_SETTING),
    INT_KEY("rate_limits.pubkey_req_burst", rate_limits.pubkey[RATE_REQ].burst, 0,
            MAX_RATE_SETTING),
    INT_KEY("rate_limits.max_connections_per_address", rate_limits.max_connections_per_address, 0,
            MAX_OPEN_FILES),
    INT_KEY("rate_limits.close_multiple", rate_limits.close_multiple, 0, 1000),
    TEXT_LIST_KEY("rate_limits.trusted_proxies", rate_limits.trusted_proxies, check_address_block),
    INT_KEY("retention.audit_days", retention.audit_days, 0, MAX_RETENTION_DAYS),
};

#undef TEXT_KEY
#undef INT_KEY
#undef BOOL_KEY
#undef TEXT_LIST_KEY
#undef INT_LIST_KEY

// The first fault of the file by line, as its one ERROR line.
struct config_fault_t {
    // Starts above any real line, so the first fault noted is taken whatever its line. An empty
    // message means that no fault has been found.
    int64_t line = INT64_MAX;
    std::string message;
};

void note_fault(config_fault_t* fault, const char* path, int64_t line, const std::string& what) {
    if (line >= fault->line) return;
    fault->line = line;
    fault->message = std::string(path) + ":" + std::to_string(line) + ": " + what;
}

const config_key_t* find_key(const std::string& name) {
    for (const config_key_t& key : CONFIG_KEYS)
        if (name == key.name) return &key;
    return nullptr;
}

bool is_section(const std::string& name) {
    // The dot keeps part of a section's name from counting as a section: "rate" does not match
    // "rate_limits.req_burst", while "rate_limits" does. "retention" is known only through
    // retention.audit_days, and read_entry needs that to get as far as the event rules.
    const std::string prefix = name + ".";
    for (const config_key_t& key : CONFIG_KEYS)
        if (std::string(key.name).rfind(prefix, 0) == 0) return true;
    return false;
}

// A list of texts, each passing the key's check: empty when it fits (with value->list set),
// otherwise what is wrong with it, naming the first text that is not acceptable.
std::string check_list(const config_key_t& key, const toml::node& node, config_value_t* value) {
    const std::string quoted = std::string("key '") + key.name + "'";
    if (!node.is_array()) return quoted + " must be a list of strings";
    for (const toml::node& element : *node.as_array()) {
        if (!element.is_string()) return quoted + " must be a list of strings";
        // Stored before it is checked, so that the message can quote it. After a fault the caller
        // drops the whole value, so the refused text never reaches the configuration.
        value->list.push_back(element.as_string()->get());
        const char* wanted = key.check != nullptr ? key.check(value->list.back()) : nullptr;
        if (wanted != nullptr)
            return quoted + " must hold " + wanted + " in each string, not '" + value->list.back() +
                   "'";
    }
    return std::string();
}

// A list of integers, each within the key's range: empty when it fits (with value->integers
// set), otherwise what is wrong with it.
std::string check_integer_list(const config_key_t& key, const toml::node& node,
                               config_value_t* value) {
    const std::string quoted = std::string("key '") + key.name + "'";
    const toml::array* array = node.as_array();
    // as_array gives null for a node of another type, so a single integer is refused here rather
    // than read as a list of one.
    if (array == nullptr) return quoted + " must be a list of integers";
    for (const toml::node& element : *array) {
        if (!element.is_integer()) return quoted + " must be a list of integers";
        const int64_t integer = element.as_integer()->get();
        if (integer < key.low || integer > key.high)
            return quoted + " holds a value out of range (" + std::to_string(key.low) + " to " +
                   std::to_string(key.high) + ")";
        value->integers.push_back(integer);
    }
    return std::string();
}

// Checks the node against its key's kind and range: empty when it fits (with *value set),
// otherwise what is wrong with it.
std::string check_value(const config_key_t& key, const toml::node& node, config_value_t* value) {
    const std::string quoted = std::string("key '") + key.name + "'";
    switch (key.kind) {
        case KEY_TEXT: {
            if (!node.is_string()) return quoted + " must be a string";
            value->text = node.as_string()->get();
            const char* wanted = key.check != nullptr ? key.check(value->text) : nullptr;
            return wanted != nullptr ? quoted + " must be " + wanted : std::string();
        }
        case KEY_INTEGER:
            // A TOML float is not an integer even when it is whole: port = 8080.0 is refused.
            if (!node.is_integer()) return quoted + " must be an integer";
            value->integer = node.as_integer()->get();
            if (value->integer >= key.low && value->integer <= key.high) return std::string();
            return quoted + " is out of range (" + std::to_string(key.low) + " to " +
                   std::to_string(key.high) + ")";
        case KEY_BOOLEAN:
            if (!node.is_boolean()) return quoted + " must be true or false";
            value->boolean = node.as_boolean()->get();
            return std::string();
        case KEY_TEXT_LIST:
            return check_list(key, node, value);
        case KEY_INTEGER_LIST:
            return check_integer_list(key, node, value);
    }
    // Reached only by a kind that has no case above, so a key of a new kind is reported as a fault
    // instead of being set from an unfilled value.
    return quoted + " has no kind";
}

// Declared ahead because read_entry and read_table call each other: a table's entries may be
// tables themselves.
void read_table(const toml::table& table, const std::string& prefix, const char* path,
                relay_config_t* config, config_fault_t* fault);

// One entry of a rule's kinds: a kind, or a range [first, last]. False when it is neither.
bool read_kind_range(const toml::node& node, retention_kind_range_t* range) {
    // Takes a pointer so that an element fetched from a pair can be passed straight in, null
    // included. The number is written to *out before its range is tested, so *out counts only when
    // the result is true.
    auto in_range = [](const toml::node* n, int64_t* out) {
        if (n == nullptr || !n->is_integer()) return false;
        *out = n->as_integer()->get();
        return *out >= 0 && *out <= MAX_KIND;
    };
    int64_t first = 0;
    int64_t last = 0;
    if (node.is_integer()) {
        if (!in_range(&node, &first)) return false;
        last = first;
    } else {
        const toml::array* pair = node.as_array();
        // The size is tested before the elements are fetched, and both ends are read before they
        // are compared. A lone 7 becomes {7, 7}, [5, 5] is accepted, and [9, 3] is refused.
        if (pair == nullptr || pair->size() != 2 || !in_range(pair->get(0), &first) ||
            !in_range(pair->get(1), &last) || first > last)
            return false;
    }
    *range = {static_cast<int32_t>(first), static_cast<int32_t>(last)};
    return true;
}

// One [[retention.events]] table: kinds and seconds, both required. Empty when it fits (with
// *rule set), otherwise what is wrong with it, at *line.
std::string read_event_rule(const toml::table& table, retention_event_rule_t* rule, int64_t* line) {
    const std::string prefix = std::string(EVENT_RULES_KEY) + ".";
    // *line follows the key being read, so a return from inside the loop leaves it at the key at
    // fault. It goes back to the table's own start afterwards, since a missing key has no line.
    for (auto&& [key, node] : table) {
        *line = node.source().begin.line;
        const std::string name(key.str());
        if (name == "kinds") {
            const toml::array* kinds = node.as_array();
            if (kinds == nullptr || kinds->empty())
                return "key '" + prefix + "kinds' must be a list of kinds and [first, last] ranges";
            for (const toml::node& kind : *kinds) {
                retention_kind_range_t range{};
                if (!read_kind_range(kind, &range))
                    return "key '" + prefix + "kinds' holds a kind out of range (0 to 65535)";
                rule->kinds.push_back(range);
            }
        } else if (name == "seconds") {
            if (!node.is_integer()) return "key '" + prefix + "seconds' must be an integer";
            rule->seconds = node.as_integer()->get();
            // Refusing 0 here is what lets seconds == 0 stand for a missing key in the test after
            // the loop; an empty kinds list is refused above for the same reason.
            if (rule->seconds < 1 || rule->seconds > MAX_RETENTION_SECONDS)
                return "key '" + prefix + "seconds' is out of range (1 to " +
                       std::to_string(MAX_RETENTION_SECONDS) + ")";
        } else {
            return "unknown key '" + prefix + name + "'";
        }
    }
    *line = table.source().begin.line;
    if (rule->kinds.empty() || rule->seconds == 0)
        return "key '" + std::string(EVENT_RULES_KEY) + "' needs kinds and seconds in each rule";
    return std::string();
}

// The [[retention.events]] rules, replacing any that the configuration held.
void read_event_rules(const toml::node& node, const char* path, relay_config_t* config,
                      config_fault_t* fault) {
    const toml::array* rules = node.as_array();
    // This test also guards the loop below, which uses each entry's as_table() without checking it
    // for null.
    if (rules == nullptr || !rules->is_array_of_tables()) {
        note_fault(fault, path, node.source().begin.line,
                   "key '" + std::string(EVENT_RULES_KEY) + "' must be an array of tables");
        return;
    }
    config->retention.events.clear();
    for (const toml::node& entry : *rules) {
        // A fresh, zeroed rule for each table, so that kinds or seconds left out of one rule are
        // not taken over from the rule before.
        retention_event_rule_t rule{};
        int64_t line = entry.source().begin.line;
        const std::string wrong = read_event_rule(*entry.as_table(), &rule, &line);
        if (!wrong.empty()) {
            note_fault(fault, path, line, wrong);
            // The rules come in file order, so a later one could not hold an earlier fault. Those
            // already added stay in config, but the noted fault makes read_config_file fail.
            return;
        }
        config->retention.events.push_back(rule);
    }
}

// Reads one key of the file (a section's table is read key by key).
void read_entry(const std::string& name, const toml::node& node, const char* path,
                relay_config_t* config, config_fault_t* fault) {
    const int64_t line = node.source().begin.line;
    // Handled before find_key, because the array of tables has no entry in CONFIG_KEYS and would
    // be reported as an unknown key.
    if (name == EVENT_RULES_KEY) {
        read_event_rules(node, path, config, fault);
        return;
    }
    const config_key_t* key = find_key(name);
    if (key == nullptr) {
        // A name that is no key has three outcomes: "colour" is unknown, info = 3 names a section
        // but is not a table, and [info] is read in turn with "info." put before its keys.
        if (!is_section(name))
            note_fault(fault, path, line, "unknown key '" + name + "'");
        else if (!node.is_table())
            note_fault(fault, path, line, "key '" + name + "' must be a table");
        else
            read_table(*node.as_table(), name + ".", path, config, fault);
        return;
    }
    // Made anew for each key, so its lists start empty; check_list and check_integer_list only
    // append.
    config_value_t value{};
    const std::string wrong = check_value(*key, node, &value);
    if (!wrong.empty()) {
        note_fault(fault, path, line, wrong);
        // The setting keeps its earlier value and reading goes on with the other keys, since one
        // read later may hold a fault on an earlier line.
        return;
    }
    key->set(config, value);
}

void read_table(const toml::table& table, const std::string& prefix, const char* path,
                relay_config_t* config, config_fault_t* fault) {
    for (auto&& [key, node] : table)
        read_entry(prefix + std::string(key.str()), node, path, config, fault);
}

// The limits that depend on each other: the default limit is at most the maximum.
void check_together(const toml::table& table, const char* path, const relay_config_t& config,
                    config_fault_t* fault) {
    if (config.limits.default_query_limit <= config.limits.max_query_limit) return;
    const toml::node* node = table.at_path("limits.default_limit").node();
    // When the file sets only max_limit, below the built-in default limit, default_limit has no
    // line of its own, so the fault is placed at max_limit.
    if (node == nullptr) node = table.at_path("limits.max_limit").node();
    const int64_t line = node != nullptr ? node->source().begin.line : 0;
    note_fault(fault, path, line,
               "key 'limits.default_limit' is out of range (at most limits.max_limit)");
}

// The line of a key of the file; 0 when it is not there.
int64_t line_of(const toml::table& table, const char* key) {
    const toml::node* node = table.at_path(key).node();
    return node != nullptr ? node->source().begin.line : 0;
}

// The settings that need AUTH refuse to start without it, AUTH without the public URL that its
// events must name, and a list of restricted kinds too long to write into every statement.
void check_auth_together(const toml::table& table, const char* path, const auth_settings_t& auth,
                         config_fault_t* fault) {
    const struct {
        const char* key;
        bool on;
    } needing_auth[] = {{"auth.restricted_reads", auth.restricted_reads},
                        {"auth.writes_require_auth", auth.writes_require_auth},
                        {"auth.protected_events", auth.protected_events}};
    // Goes through all the settings without stopping at a fault; note_fault keeps the earliest
    // line. A further setting that depends on auth needs only a row in the table above.
    for (const auto& setting : needing_auth) {
        if (setting.on && !auth.enabled) {
            note_fault(fault, path, line_of(table, setting.key),
                       std::string("key '") + setting.key + "' needs auth.enabled = true");
        }
    }
    if (auth.restricted_kinds.size() > MAX_RESTRICTED_KINDS) {
        note_fault(fault, path, line_of(table, "auth.restricted_kinds"),
                   "key 'auth.restricted_kinds' holds more than " +
                       std::to_string(MAX_RESTRICTED_KINDS) + " kinds");
    }
    // Tested only with auth on, so a file may leave public_url out while auth is off. When
    // auth.enabled is not in the file its line is 0, which note_fault ranks before every real
    // line.
    if (auth.enabled && auth.public_url.empty()) {
        note_fault(fault, path, line_of(table, "auth.enabled"),
                   "key 'auth.enabled' needs auth.public_url, the ws:// or wss:// URL clients "
                   "connect to");
    }
}

}  // namespace

relay_config_t default_relay_config() {
    // The braces matter: bind_address, retention and several texts of info get no value below and
    // rely on this initialisation.
    relay_config_t config{};
    config.port = DEFAULT_PORT;
    config.database_path = DATABASE_PATH;
    config.database_cache_kib = DATABASE_CACHE_KIB;
    config.info.name = RELAY_NAME;
    config.info.description = RELAY_DESCRIPTION;
    config.info.software = RELAY_SOFTWARE_URL;
    // Copied from the limits in force, not from constants. Once apply_relay_config has stored
    // others in g_limits, a later call returns those as the defaults.
    config.limits = g_limits;
    config.max_subscriptions_per_client = MAX_SUBSCRIPTIONS_PER_CLIENT;
    config.max_total_subscriptions = MAX_TOTAL_SUBSCRIPTIONS;
    config.log_level = LOG_LEVEL_INFO;
    config.rules = DEFAULT_RELAY_SETTINGS;
    config.verify_threads = default_verify_threads();
    config.metrics = default_metrics_settings();
    config.auth = default_auth_settings();
    config.policy = default_write_policy_settings();
    config.rate_limits = default_rate_limit_settings();
    return config;
}

int read_config_file(const char* path, relay_config_t* config) {
    toml::parse_result parsed = toml::parse_file(path);
    if (!parsed) {
        const toml::parse_error& error = parsed.error();
        const int64_t line = error.source().begin.line;
        if (line == 0) {
            log_formatted(log_error, LOG_LINE_SIZE, "%s: cannot read the file", path);
        } else {
            // The description is a string view, which need not end in a null byte, so its length
            // is passed along with it.
            log_formatted(log_error, LOG_LINE_SIZE, "%s:%lld: %.*s", path,
                          static_cast<long long>(line),
                          static_cast<int>(error.description().size()), error.description().data());
        }
        return -1;
    }
    config_fault_t fault;
    read_table(parsed.table(), "", path, config, &fault);
    // The settings are compared with each other only when each was accepted by itself. A refused
    // key still holds its earlier value, and comparing that could report a conflict that the file
    // does not contain.
    if (fault.message.empty()) check_together(parsed.table(), path, *config, &fault);
    if (fault.message.empty()) check_auth_together(parsed.table(), path, config->auth, &fault);
    if (fault.message.empty()) return 0;
    log_formatted(log_error, LOG_SQL_LINE_SIZE, "%s", fault.message.c_str());
    // By now config may hold part of the file's settings, so a caller that gets -1 must not apply
    // it.
    return -1;
}

int load_relay_config(const char* path, relay_config_t* config) {
    *config = default_relay_config();
    // A path given by the caller must be readable, and a missing file is an error. The default
    // file is optional: if stat fails, the built-in defaults stand and the result is 0, but once
    // it exists its faults count like those of any other.
    if (path != nullptr) return read_config_file(path, config);
    struct stat st;
    if (stat(DEFAULT_CONFIG_FILE, &st) != 0) return 0;
    return read_config_file(DEFAULT_CONFIG_FILE, config);
}

void apply_relay_config(const relay_config_t& config) {
    g_relay_config = config;
    g_limits = config.limits;
    // Only the two maxima are assigned, so whatever else the subscription manager holds is left as
    // it was.
    g_subscription_manager.max_subscriptions_per_client = config.max_subscriptions_per_client;
    g_subscription_manager.max_total_subscriptions = config.max_total_subscriptions;
    g_relay_settings = config.rules;
    g_auth_settings = config.auth;
    // Builds the lookup sets and the pow texts anew. Reasons that write_policy_refusal returned
    // from the old policy's pow texts must not be used after this line.
    g_write_policy = make_write_policy(config.policy);
    rate_limiter_reset(&g_rate_limiter, config.rate_limits, MAX_RATE_LIMIT_BUCKETS);
    // The proxies are kept as texts in the configuration and parsed here, whereas metrics.allow
    // was already turned into blocks by its setter.
    g_trusted_proxies = address_blocks(config.rate_limits.trusted_proxies);
    g_retention_settings = config.retention;
    log_set_least_level(config.log_level);
}
