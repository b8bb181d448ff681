// The event rules of relay_settings.h at ingestion. Replacement and deletion run inside the
// insert's transaction: the stored versions of the event's key are looked up before its row is
// written, a newer one refuses it, and the older ones go once it is in; the events_drop_tags
// trigger takes their tag rows. Deletions are remembered in deleted_events and
// deleted_addresses, so what was deleted is refused when it comes again.
#include "events/event_rules.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "events/json_number.h"
#include "relay_limits.h"
#include "relay_log.h"
#include "relay_settings.h"
#include "store/database.h"
#include "store/service_pass.h"
#include "store/statement_cache.h"

namespace {

// The value of an event's first d tag, as SQL reads it from a row's tags text: the second item
// when it is a string, else "", and "" without a d tag. Matches address_of() below.
#define FIRST_D_TAG_OF(tags)                                                                   \
    "coalesce((SELECT CASE WHEN json_type(d.value, '$[1]') = 'text' "                          \
    "THEN json_extract(d.value, '$[1]') ELSE '' END FROM json_each(CASE WHEN json_valid(" tags \
    ") AND json_type(" tags ") = 'array' THEN " tags                                           \
    " ELSE '[]' END) AS d "                                                                    \
    "WHERE d.type = 'array' AND json_type(d.value, '$[0]') = 'text' "                          \
    "AND json_extract(d.value, '$[0]') = 'd' ORDER BY d.key LIMIT 1), '')"

// The stored versions of a key: replaceable by (pubkey, kind) through
// idx_events_pubkey_kind_created_id; addressable with a d value through that value's tag rows
// (an author may hold many addresses of one kind); addressable with "" through the author's
// rows of the kind.
constexpr const char* REPLACEABLE_VERSIONS_SQL =
    "SELECT seq, id, created_at FROM events WHERE pubkey = ?1 AND kind = ?2";
constexpr const char* ADDRESS_VERSIONS_SQL =
    "SELECT e.seq, e.id, e.created_at FROM events AS e WHERE e.seq IN (SELECT t.event_seq FROM "
    "event_tags AS t WHERE t.name = 'd' AND t.value = ?3) AND +e.pubkey = ?1 AND +e.kind = ?2 "
    "AND " FIRST_D_TAG_OF("e.tags") " = ?3";
constexpr const char* EMPTY_ADDRESS_VERSIONS_SQL =
    "SELECT e.seq, e.id, e.created_at FROM events AS e WHERE e.pubkey = ?1 AND e.kind = ?2 "
    "AND " FIRST_D_TAG_OF("e.tags") " = ?3";
cached_statement_t g_replaceable_versions = {REPLACEABLE_VERSIONS_SQL, nullptr, nullptr};
cached_statement_t g_address_versions = {ADDRESS_VERSIONS_SQL, nullptr, nullptr};
cached_statement_t g_empty_address_versions = {EMPTY_ADDRESS_VERSIONS_SQL, nullptr, nullptr};

constexpr const char* DELETE_SEQ_SQL = "DELETE FROM events WHERE seq = ?1";
cached_statement_t g_delete_seq = {DELETE_SEQ_SQL, nullptr, nullptr};

// Deletion requests: an id is deleted for the requester's own events only (the id commits to
// the pubkey), and never a deletion request.
constexpr const char* ID_DELETED_SQL = "SELECT 1 FROM deleted_events WHERE id = ?1 AND pubkey = ?2";
constexpr const char* ADDRESS_DELETED_UNTIL_SQL =
    "SELECT deleted_until FROM deleted_addresses WHERE pubkey = ?1 AND kind = ?2 AND d = ?3";
constexpr const char* DELETE_BY_ID_SQL =
    "DELETE FROM events WHERE id = ?1 AND pubkey = ?2 AND kind <> 5";
constexpr const char* REMEMBER_ID_SQL =
    "INSERT OR IGNORE INTO deleted_events (id, pubkey) VALUES (?1, ?2)";
constexpr const char* REMEMBER_ADDRESS_SQL =
    "INSERT INTO deleted_addresses (pubkey, kind, d, deleted_until) VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT (pubkey, kind, d) DO UPDATE SET "
    "deleted_until = max(deleted_until, excluded.deleted_until)";
cached_statement_t g_id_deleted = {ID_DELETED_SQL, nullptr, nullptr};
cached_statement_t g_address_deleted_until = {ADDRESS_DELETED_UNTIL_SQL, nullptr, nullptr};
cached_statement_t g_delete_by_id = {DELETE_BY_ID_SQL, nullptr, nullptr};
cached_statement_t g_remember_id = {REMEMBER_ID_SQL, nullptr, nullptr};
cached_statement_t g_remember_address = {REMEMBER_ADDRESS_SQL, nullptr, nullptr};

// Start-up: every version of a replaceable or addressable key that a newer one of the same key
// (NIP-01's order: later created_at, then lower id) follows.
constexpr const char* PRUNE_REPLACED_SQL =
    "DELETE FROM events WHERE seq IN (SELECT o.seq FROM events AS o WHERE (o.kind IN (0, 3) OR "
    "o.kind BETWEEN 10000 AND 19999 OR o.kind BETWEEN 30000 AND 39999) AND EXISTS (SELECT 1 "
    "FROM events AS n WHERE n.pubkey = o.pubkey AND n.kind = o.kind AND (n.created_at > "
    "o.created_at OR (n.created_at = o.created_at AND n.id < o.id)) AND (o.kind < 30000 "
    "OR " FIRST_D_TAG_OF("n.tags") " = " FIRST_D_TAG_OF("o.tags") ")))";
#undef FIRST_D_TAG_OF
// The events with an expiration tag (read as filter_sql.cpp reads it) at or before ?1, at
// most ?2 of them (a batch of retention.h's).
constexpr const char* PRUNE_EXPIRED_SQL =
    "DELETE FROM events WHERE seq IN (SELECT t.event_seq FROM event_tags AS t WHERE "
    "t.name = 'expiration' AND t.value <> '' AND t.value NOT GLOB '*[^0-9]*' AND "
    "CAST(t.value AS INTEGER) <= ?1 LIMIT ?2)";
cached_statement_t g_prune_replaced = {PRUNE_REPLACED_SQL, nullptr, nullptr};
cached_statement_t g_prune_expired = {PRUNE_EXPIRED_SQL, nullptr, nullptr};

constexpr int DELETION_KIND = 5;

// The key of a replaceable or addressable event. d is "" for replaceable kinds.
struct event_address_t {
    int32_t kind;
    const char* pubkey;
    std::string d;
    bool addressable;
};

// One stored version of a key.
struct stored_version_t {
    sqlite3_int64 seq;
    int64_t created_at;
    std::string id;
};

bool is_keyed(event_type_t type) {
    return type == EVENT_TYPE_REPLACEABLE || type == EVENT_TYPE_ADDRESSABLE;
}

// The first item of tag when it is a string equal to name.
bool tag_is(const cJSON* tag, const char* name) {
    const cJSON* first = cJSON_GetArrayItem(tag, 0);
    return cJSON_IsArray(tag) && cJSON_IsString(first) && first->valuestring != nullptr &&
           std::strcmp(first->valuestring, name) == 0;
}

// The second item of tag when it is a string, else null.
const char* tag_value(const cJSON* tag) {
    const cJSON* value = cJSON_GetArrayItem(tag, 1);
    return cJSON_IsString(value) ? value->valuestring : nullptr;
}

// The value of the first d tag (FIRST_D_TAG_OF's rule).
std::string first_d_tag(const cJSON* tags) {
    if (!cJSON_IsArray(tags)) return "";
    for (const cJSON* tag = tags->child; tag != nullptr; tag = tag->next) {
        if (!tag_is(tag, "d")) continue;
        const char* value = tag_value(tag);
        return value != nullptr ? value : "";
    }
    return "";
}

event_address_t address_of(const event_members_t& m, event_type_t type) {
    const bool addressable = type == EVENT_TYPE_ADDRESSABLE;
    return {json_number_to_int32(m.kind), m.pubkey->valuestring,
            addressable ? first_d_tag(m.tags) : std::string(), addressable};
}

// Reads the stored versions of address into *out. False when the read failed (logged).
bool read_versions(const event_address_t& address, std::vector<stored_version_t>* out) {
    cached_statement_t* cached = !address.addressable ? &g_replaceable_versions
                                 : address.d.empty()  ? &g_empty_address_versions
                                                      : &g_address_versions;
    statement_use stmt(cached);
    if (!stmt || bind_text(stmt.get(), 1, address.pubkey) != SQLITE_OK ||
        sqlite3_bind_int(stmt.get(), 2, address.kind) != SQLITE_OK ||
        (address.addressable && bind_text(stmt.get(), 3, address.d.c_str()) != SQLITE_OK)) {
        log_formatted(log_error, LOG_LINE_SIZE, "Failed to read stored versions: %s",
                      sqlite3_errmsg(g_db));
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 1));
        out->push_back({sqlite3_column_int64(stmt.get(), 0), sqlite3_column_int64(stmt.get(), 2),
                        id != nullptr ? id : ""});
    }
    if (rc == SQLITE_DONE) return true;
    log_formatted(log_error, LOG_LINE_SIZE, "Failed to read stored versions: %s",
                  sqlite3_errmsg(g_db));
    return false;
}

// True when version a comes after b in NIP-01's order: a later created_at, or the same and a
// lower id.
bool is_newer(int64_t a_created_at, const char* a_id, int64_t b_created_at, const char* b_id) {
    if (a_created_at != b_created_at) return a_created_at > b_created_at;
    return std::strcmp(a_id, b_id) < 0;
}

// Steps a bound lookup once: 1 with a row, 0 without, -1 when it failed (logged).
int step_lookup(sqlite3_stmt* stmt, const char* what) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return 1;
    if (rc == SQLITE_DONE) return 0;
    log_formatted(log_error, LOG_LINE_SIZE, "Failed to read %s: %s", what, sqlite3_errmsg(g_db));
    return -1;
}

// 1 when the author deleted this id, 0 when not, -1 when the read failed.
int id_was_deleted(const event_members_t& m) {
    statement_use stmt(&g_id_deleted);
    if (!stmt || bind_text(stmt.get(), 1, m.id->valuestring) != SQLITE_OK ||
        bind_text(stmt.get(), 2, m.pubkey->valuestring) != SQLITE_OK)
        return -1;
    return step_lookup(stmt.get(), "deleted events");
}

// 1 when the author deleted the address at or after created_at, 0 when not, -1 on failure.
int address_was_deleted(const event_address_t& address, int64_t created_at) {
    statement_use stmt(&g_address_deleted_until);
    if (!stmt || bind_text(stmt.get(), 1, address.pubkey) != SQLITE_OK ||
        sqlite3_bind_int(stmt.get(), 2, address.kind) != SQLITE_OK ||
        bind_text(stmt.get(), 3, address.d.c_str()) != SQLITE_OK)
        return -1;
    const int found = step_lookup(stmt.get(), "deleted addresses");
    if (found <= 0) return found;
    return created_at <= sqlite3_column_int64(stmt.get(), 0) ? 1 : 0;
}

// The deletion checks: RULE_REFUSE with the reason, RULE_ACCEPT, or RULE_FAILED.
rule_verdict_t check_deleted(const event_members_t& m, event_type_t type, const char** reason) {
    // A deletion request is never itself deleted.
    if (json_number_to_int32(m.kind) == DELETION_KIND) return RULE_ACCEPT;
    const int deleted = id_was_deleted(m);
    if (deleted != 0) {
        *reason = OK_DELETED;
        return deleted > 0 ? RULE_REFUSE : RULE_FAILED;
    }
    if (!is_keyed(type)) return RULE_ACCEPT;
    const int at_address =
        address_was_deleted(address_of(m, type), json_number_to_int64(m.created_at));
    if (at_address == 0) return RULE_ACCEPT;
    *reason = OK_ADDRESS_DELETED;
    return at_address > 0 ? RULE_REFUSE : RULE_FAILED;
}

// The replacement check: refuses the event when a stored version is newer, else lists the
// older ones (the event itself, stored before, is neither: its insert finds the duplicate).
rule_verdict_t check_versions(const event_members_t& m, event_type_t type, event_rule_plan_t* plan,
                              const char** reason) {
    std::vector<stored_version_t> versions;
    if (!read_versions(address_of(m, type), &versions)) return RULE_FAILED;
    const int64_t created_at = json_number_to_int64(m.created_at);
    const char* id = m.id->valuestring;
    for (const stored_version_t& v : versions) {
        if (v.id == id) continue;
        if (is_newer(v.created_at, v.id.c_str(), created_at, id)) {
            *reason = OK_NEWER_VERSION_STORED;
            plan->replaced.clear();
            return RULE_REFUSE;
        }
        plan->replaced.push_back(v.seq);
    }
    return RULE_ACCEPT;
}

// Runs a cached statement that deletes or remembers, bound by bind; false when it failed.
template <typename Bind>
bool run_write(cached_statement_t* cached, Bind bind) {
    statement_use stmt(cached);
    if (!stmt || !bind(stmt.get()) || sqlite3_step(stmt.get()) != SQLITE_DONE) {
        log_formatted(log_error, LOG_LINE_SIZE, "Failed to apply an event rule: %s",
                      sqlite3_errmsg(g_db));
        return false;
    }
    return true;
}

bool delete_seq(sqlite3_int64 seq) {
    return run_write(&g_delete_seq,
                     [seq](sqlite3_stmt* s) { return sqlite3_bind_int64(s, 1, seq) == SQLITE_OK; });
}

// An e tag of a deletion request: the author's event with that id goes, and the id is
// remembered for the author.
bool delete_by_id(const char* id, const char* pubkey) {
    auto bind = [id, pubkey](sqlite3_stmt* s) {
        return bind_text(s, 1, id) == SQLITE_OK && bind_text(s, 2, pubkey) == SQLITE_OK;
    };
    return run_write(&g_delete_by_id, bind) && run_write(&g_remember_id, bind);
}

// Reads "<kind>:<pubkey>:<d>" into address (the d of a replaceable kind is ignored). False
// when the text is not an address of a replaceable or addressable kind of this author.
bool parse_address(const char* text, const char* author, event_address_t* address) {
    char* end = nullptr;
    errno = 0;
    const long kind = std::strtol(text, &end, 10);
    if (end == text || *end != ':' || errno != 0 || kind < 0 || kind > INT32_MAX) return false;
    const char* pubkey = end + 1;
    const char* colon = std::strchr(pubkey, ':');
    const size_t author_length = std::strlen(author);
    if (colon == nullptr || static_cast<size_t>(colon - pubkey) != author_length ||
        std::strncmp(pubkey, author, author_length) != 0)
        return false;
    const event_type_t type = classify_event_kind(static_cast<int32_t>(kind));
    if (!is_keyed(type)) return false;
    const bool addressable = type == EVENT_TYPE_ADDRESSABLE;
    *address = {static_cast<int32_t>(kind), author, addressable ? colon + 1 : "", addressable};
    return true;
}

// An a tag of a deletion request: the versions of the address up to the request's created_at
// go, and the address is remembered up to that time.
bool delete_by_address(const event_address_t& address, int64_t until) {
    std::vector<stored_version_t> versions;
    if (!read_versions(address, &versions)) return false;
    for (const stored_version_t& v : versions) {
        if (v.created_at <= until && !delete_seq(v.seq)) return false;
    }
    return run_write(&g_remember_address, [&address, until](sqlite3_stmt* s) {
        return bind_text(s, 1, address.pubkey) == SQLITE_OK &&
               sqlite3_bind_int(s, 2, address.kind) == SQLITE_OK &&
               bind_text(s, 3, address.d.c_str()) == SQLITE_OK &&
               sqlite3_bind_int64(s, 4, until) == SQLITE_OK;
    });
}

// Applies a stored deletion request's e and a tags. False when a write failed.
bool apply_deletion(const event_members_t& m) {
    if (!cJSON_IsArray(m.tags)) return true;
    const char* author = m.pubkey->valuestring;
    const int64_t until = json_number_to_int64(m.created_at);
    for (const cJSON* tag = m.tags->child; tag != nullptr; tag = tag->next) {
        const char* value = tag_value(tag);
        if (value == nullptr) continue;
        if (tag_is(tag, "e") && !delete_by_id(value, author)) return false;
        event_address_t address;
        if (tag_is(tag, "a") && parse_address(value, author, &address) &&
            !delete_by_address(address, until))
            return false;
    }
    return true;
}

// Runs one pruning statement in autocommit; the rows it deleted, or -1 (logged).
int run_pruning(cached_statement_t* cached, const char* what) {
    int changed = -1;
    {
        statement_use stmt(cached);
        if (stmt && sqlite3_step(stmt.get()) == SQLITE_DONE) changed = sqlite3_changes(g_db);
    }
    if (changed < 0) {
        log_formatted(log_error, LOG_LINE_SIZE, "Failed to prune %s: %s", what,
                      sqlite3_errmsg(g_db));
    } else if (changed > 0) {
        log_formatted(log_info, LOG_LINE_SIZE, "Pruned %d %s", changed, what);
    }
    return changed;
}

}  // namespace

int64_t event_expiration(const cJSON* tags) {
    if (!cJSON_IsArray(tags)) return 0;
    int64_t earliest = 0;
    for (const cJSON* tag = tags->child; tag != nullptr; tag = tag->next) {
        const char* value = tag_is(tag, "expiration") ? tag_value(tag) : nullptr;
        if (value == nullptr || value[0] == '\0' ||
            std::strspn(value, "0123456789") != std::strlen(value))
            continue;
        errno = 0;
        long long parsed = std::strtoll(value, nullptr, 10);
        if (errno == ERANGE) parsed = INT64_MAX;  // as SQLite's CAST reads it
        if (earliest == 0 || parsed < earliest) earliest = parsed;
    }
    return earliest;
}

const char* event_rule_refusal(const event_members_t& m) {
    if (!g_relay_settings.expiration) return nullptr;
    const int64_t expiration = event_expiration(m.tags);
    if (expiration != 0 && expiration <= static_cast<int64_t>(std::time(nullptr)))
        return OK_EXPIRED;
    return nullptr;
}

bool event_rule_live_only(event_type_t type) {
    return g_relay_settings.ephemeral && type == EVENT_TYPE_EPHEMERAL;
}

rule_verdict_t check_event_rules(const event_members_t& m, event_type_t type,
                                 event_rule_plan_t* plan, const char** reason) {
    if (g_relay_settings.deletion) {
        const rule_verdict_t verdict = check_deleted(m, type, reason);
        if (verdict != RULE_ACCEPT) return verdict;
    }
    if (g_relay_settings.replaceable && is_keyed(type)) {
        return check_versions(m, type, plan, reason);
    }
    return RULE_ACCEPT;
}

int apply_event_rules(const event_members_t& m, event_type_t type, const event_rule_plan_t& plan) {
    for (const sqlite3_int64 seq : plan.replaced) {
        if (!delete_seq(seq)) return -1;
    }
    if (g_relay_settings.deletion && json_number_to_int32(m.kind) == DELETION_KIND &&
        type == EVENT_TYPE_REGULAR && !apply_deletion(m))
        return -1;
    return 0;
}

int start_event_rules(void) {
    const relay_settings_t& s = g_relay_settings;
    if (s.replaceable || s.ephemeral || s.deletion || s.expiration) {
        log_formatted(log_info, LOG_LINE_SIZE, "Event rules on:%s%s%s%s",
                      s.replaceable ? " replaceable" : "", s.ephemeral ? " ephemeral" : "",
                      s.deletion ? " deletion" : "", s.expiration ? " expiration" : "");
    }
    if (g_db == nullptr) return 0;
    if (s.deletion && !statement_use(&g_id_deleted)) {
        log_formatted(log_error, LOG_LINE_SIZE,
                      "Deletion needs the tables of schema version 4 (%s): run scripts/init_db.sh",
                      sqlite3_errmsg(g_db));
        return -1;
    }
    if (s.replaceable) run_pruning(&g_prune_replaced, "replaced versions");
    return 0;
}

int prune_expired_events(int64_t now, int limit) {
    if (!g_relay_settings.expiration || g_db == nullptr) return 0;
    statement_use stmt(&g_prune_expired);
    if (!stmt || sqlite3_bind_int64(stmt.get(), 1, now) != SQLITE_OK ||
        sqlite3_bind_int(stmt.get(), 2, limit) != SQLITE_OK ||
        sqlite3_step(stmt.get()) != SQLITE_DONE)
        return -1;
    return sqlite3_changes(g_db);
}
