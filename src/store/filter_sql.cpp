// The stored-event statement of one filter, whole or one page. Its rows are the events that
// event_matches_filter accepts, newest created_at first and lowest id first among equal times,
// at most the row limit. One criterion drives the statement through its index (ids, then
// authors, when their values are long enough to be selective; then the first tag criterion;
// else kinds and times as SQLite chooses); a unary + keeps SQLite from trading that index for a
// worse one on the others. A page continues by keyset: its bounds start the driving index where
// the page before it stopped. Every list a client sends is bound as one JSON text and read once
// per statement (an IN over json_each is a list SQLite builds once), never once per row, so the
// cost of a candidate row does not grow with the lists.
#include "store/filter_sql.h"

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/auth_settings.h"
#include "access/restricted_reads.h"
#include "events/json_number.h"
#include "relay_settings.h"
#include "store/database.h"
#include "store/statement_cache.h"

namespace {

constexpr const char* SELECT_COLUMNS =
    "SELECT e.id, e.pubkey, e.created_at, e.kind, e.content, e.sig, e.tags FROM ";
// By authors the candidates are many: they are ordered and cut inside the covering index
// (pubkey, kind, created_at, id), and only the rows sent are read.
constexpr const char* SELECT_BY_ROWID =
    "SELECT id, pubkey, created_at, kind, content, sig, tags FROM events WHERE rowid IN ("
    "SELECT e.rowid FROM ";
constexpr const char* SELECT_BY_ROWID_END = ") ORDER BY created_at DESC, id";
// Several kinds and no other driver: each kind's newest rows through idx_events_kind_created_id,
// merged in order (the arms follow the conditions), so no sort runs over all rows of the kinds.
constexpr const char* SELECT_KIND_MERGE =
    "WITH k AS NOT MATERIALIZED (SELECT e.id, e.pubkey, e.created_at, e.kind, e.content, e.sig, "
    "e.tags FROM ";
constexpr const char* KIND_MERGE_ARM = "SELECT * FROM k WHERE kind = ";

constexpr const char* FROM_EVENTS = "events AS e";
constexpr const char* FROM_IDS =
    "json_each(?1) AS v CROSS JOIN events AS e ON e.id >= v.value AND e.id < v.value || x'ff'";
constexpr const char* FROM_AUTHORS =
    "json_each(?1) AS v CROSS JOIN events AS e "
    "ON e.pubkey >= v.value AND e.pubkey < v.value || x'ff'";
// One tag value drives: its index rows come newest first, each event's row is read in that order
// and the statement stops with the last row wanted.
constexpr const char* FROM_TAG_VALUE =
    "event_tags AS t CROSS JOIN events AS e ON e.seq = t.event_seq";
// An event with the tag twice is taken at its first tag row.
constexpr const char* TAG_VALUE_DRIVER =
    "t.name = ?2 AND t.value = ?1 AND NOT EXISTS (SELECT 1 FROM event_tags AS d "
    "WHERE d.name = t.name AND d.value = t.value AND d.created_at IS t.created_at "
    "AND d.event_seq = t.event_seq AND d.rowid < t.rowid)";
// Several tag values: their rows are gathered, and IN removes the repeats of an event with
// several matching tags. The bounds of time and seq follow inside, on the index's columns.
constexpr const char* TAG_SET_DRIVER =
    "e.seq IN (SELECT t.event_seq FROM json_each(?1) AS v CROSS JOIN event_tags AS t "
    "ON t.name = ?2 AND t.value = v.value";
// A prefix list beside the driver: some prefix of the column, of one of the lengths in the first
// parameter (a JSON list the relay writes), is in the second. The parts go between the column
// and the parameter numbers.
constexpr const char* PREFIX_CONDITION[4] = {
    "EXISTS (SELECT 1 FROM json_each(?", ") AS l WHERE substr(",
    ", 1, l.value) IN (SELECT value FROM json_each(?", ")))"};
// Kinds past those written into the text, as a bound list.
constexpr const char* KINDS_LIST_CONDITION[2] = {"e.kind IN (SELECT value FROM json_each(?", "))"};
// Every tag criterion beside the driver must be met by one of the event's tag rows: the pairs
// (length of the name, ':', name, value) of all of them are one bound list, and the event's rows
// that are in it must cover every criterion's name. The event's few rows are read through
// idx_event_tags_event; the list is built once.
constexpr const char* TAG_PAIRS_CONDITION[2] = {
    "(SELECT COUNT(DISTINCT o.name) FROM event_tags AS o WHERE o.event_seq = e.seq AND "
    "length(o.name) || ':' || o.name || o.value IN (SELECT value FROM json_each(?",
    "))) = "};
// The same for criteria that share a name (a filter object may repeat a member): each
// [name, values] pair must be met on its own. It reads its list once per row, which only such a
// filter pays.
constexpr const char* TAGS_CONDITION[2] = {
    "NOT EXISTS (SELECT 1 FROM json_each(?",
    ") AS m WHERE NOT EXISTS (SELECT 1 FROM json_each(m.value, '$[1]') AS w "
    "CROSS JOIN event_tags AS o ON o.name = json_extract(m.value, '$[0]') AND o.value = w.value "
    "AND o.created_at IS e.created_at AND o.event_seq = e.seq))"};
// A filter whose tag members are none of them arrays only needs a tags array, as the row's
// event object has it (NULL and unparsable text read as []).
constexpr const char* TAGS_ARRAY_CONDITION =
    "(e.tags IS NULL OR json_valid(e.tags) = 0 OR json_type(e.tags) = 'array')";
constexpr const char* MATCHES_NOTHING = "0";
// With ephemeral events kept live only, those a file holds from before are not served either.
constexpr const char* NOT_EPHEMERAL_CONDITION = "+e.kind NOT BETWEEN 20000 AND 29999";
// With expiration on, an event is left out from the time of its earliest expiration tag whose
// value is all digits (event_rules.h reads the tags the same way); the event's few tag rows are
// read through idx_event_tags_event. The time goes after the text.
constexpr const char* NOT_EXPIRED_CONDITION =
    "NOT EXISTS (SELECT 1 FROM event_tags AS x WHERE x.event_seq = e.seq AND "
    "+x.name = 'expiration' AND x.value <> '' AND x.value NOT GLOB '*[^0-9]*' AND "
    "CAST(x.value AS INTEGER) <= ";

// Restricted reads: an event of a restricted kind (the list follows the first part) is left
// out unless the reader is its author or named by one of its p tags (the reader's list is the
// parameter between the halves of each test). A reader without pubkeys has only the kind test.
constexpr const char* RESTRICTED_KINDS_CONDITION = "+e.kind NOT IN (";
constexpr const char* RESTRICTED_READER_CONDITION[3] = {
    " OR e.pubkey IN (SELECT value FROM json_each(?",
    ")) OR EXISTS (SELECT 1 FROM event_tags AS r WHERE r.event_seq = e.seq AND +r.name = 'p' "
    "AND r.value IN (SELECT value FROM json_each(?",
    ")))"};

enum plan_kind_t {
    PLAN_EVENTS,
    PLAN_KIND_MERGE,
    PLAN_IDS,
    PLAN_AUTHORS,
    PLAN_TAG_VALUE,
    PLAN_TAG_SET
};

// The text of each plan: the columns its bounds and order name, chosen for its driving index.
struct plan_text_t {
    const char* select;  // up to FROM
    const char* from;
    const char* time;   // the created_at that since, until and the cursor bound
    const char* seq;    // the seq that max_seq bounds
    const char* tie;    // the created_at of the cursor's tie on id
    const char* order;  // up to the row count
    const char* end;
};

constexpr plan_text_t PLAN_TEXTS[] = {
    {SELECT_COLUMNS, FROM_EVENTS, "e.created_at", "+e.seq", "e.created_at",
     " ORDER BY e.created_at DESC, e.id LIMIT ", ""},
    {SELECT_KIND_MERGE, FROM_EVENTS, "e.created_at", "+e.seq", "e.created_at",
     " ORDER BY created_at DESC, id LIMIT ", ""},
    {SELECT_COLUMNS, FROM_IDS, "+e.created_at", "+e.seq", "+e.created_at",
     " ORDER BY +e.created_at DESC, e.id LIMIT ", ""},
    {SELECT_BY_ROWID, FROM_AUTHORS, "+e.created_at", "+e.seq", "+e.created_at",
     " ORDER BY +e.created_at DESC, e.id LIMIT ", SELECT_BY_ROWID_END},
    {SELECT_COLUMNS, FROM_TAG_VALUE, "t.created_at", "t.event_seq", "t.created_at",
     " ORDER BY t.created_at DESC, e.id LIMIT ", ""},
    {SELECT_COLUMNS, FROM_EVENTS, "t.created_at", "t.event_seq", "+e.created_at",
     " ORDER BY +e.created_at DESC, e.id LIMIT ", ""},
};
static_assert(sizeof PLAN_TEXTS / sizeof PLAN_TEXTS[0] == PLAN_TAG_SET + 1);

using text_array_ptr = std::unique_ptr<const char*[], free_with<std::free>>;
using kind_array_ptr = std::unique_ptr<int32_t[], free_with<std::free>>;

void append(stored_query_t* q, const char* text) {
    const size_t n = std::strlen(text);
    if (q->overflowed || q->sql_length + n >= sizeof q->sql) {
        q->overflowed = 1;
        return;
    }
    std::memcpy(q->sql + q->sql_length, text, n + 1);
    q->sql_length += n;
}

void append_int(stored_query_t* q, int64_t value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%" PRId64, value);
    append(q, digits);
}

// The statement being written: its WHERE conditions so far, and whether the build failed
// (memory ran out or a parameter found no slot).
struct builder_t {
    stored_query_t* q;
    int conditions;
    bool failed;
};

// The number of the parameter now bound to text; 0, failing the build, when all are taken.
int add_param(builder_t* b, const char* text) {
    stored_query_t* q = b->q;
    if (q->param_count >= MAX_STORED_QUERY_PARAMS) {
        b->failed = true;
        return 0;
    }
    q->params[q->param_count] = text;
    return ++q->param_count;
}

// add_param for a JSON text the query keeps; a null text (memory ran out) fails the build.
int add_owned_param(builder_t* b, json_text_ptr text) {
    stored_query_t* q = b->q;
    if (!text || q->param_count >= MAX_STORED_QUERY_PARAMS) {
        b->failed = true;
        return 0;
    }
    q->owned[q->param_count] = std::move(text);
    return add_param(b, q->owned[q->param_count].get());
}

// The string values of a list, sorted bytewise and without repeats. With prefix_free (ids and
// authors) values that have another value as prefix are dropped too (they add no match), so
// that a join over them yields each event once. The array refers to the list's strings; null
// when memory runs out. *count is the number of values kept.
json_ptr distinct_values(const cJSON* list, bool prefix_free, int* count) {
    const int size = cJSON_GetArraySize(list);
    text_array_ptr values(static_cast<const char**>(
        std::malloc(sizeof(const char*) * static_cast<size_t>(size > 0 ? size : 1))));
    json_ptr array(cJSON_CreateArray());
    if (!values || !array) return nullptr;
    int n = 0;
    for (const cJSON* v = list->child; v != nullptr && n < size; v = v->next) {
        if (cJSON_IsString(v) && v->valuestring != nullptr) values[n++] = v->valuestring;
    }
    std::sort(values.get(), values.get() + n,
              [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    const char* kept = nullptr;
    *count = 0;
    for (int i = 0; i < n; ++i) {
        const char* v = values[i];
        if (kept != nullptr && (prefix_free ? text_has_prefix(v, std::strlen(v), kept) != 0
                                            : std::strcmp(v, kept) == 0)) {
            continue;
        }
        kept = v;
        if (!cJSON_AddItemToArray(array.get(), cJSON_CreateStringReference(v))) return nullptr;
        ++*count;
    }
    return array;
}

// The distinct numbers of a "kinds" list as int32, ascending.
struct kind_set_t {
    kind_array_ptr values;
    int count;
};

// Fills set from kinds (null: no criterion). False when memory runs out.
bool collect_kinds(const cJSON* kinds, kind_set_t* set) {
    if (kinds == nullptr) return true;
    const int size = cJSON_GetArraySize(kinds);
    set->values.reset(static_cast<int32_t*>(
        std::malloc(sizeof(int32_t) * static_cast<size_t>(size > 0 ? size : 1))));
    if (!set->values) return false;
    int32_t* values = set->values.get();
    int n = 0;
    for (const cJSON* k = kinds->child; k != nullptr && n < size; k = k->next) {
        if (cJSON_IsNumber(k)) values[n++] = json_number_to_int32(k);
    }
    std::sort(values, values + n);
    set->count = static_cast<int>(std::unique(values, values + n) - values);
    return true;
}

// A tag criterion's rows, counted up to a bound: the criterion with the fewest drives.
constexpr int TAG_PROBE_ROWS = 1000;
constexpr const char* TAG_ROWS_PROBE_SQL =
    "SELECT count(*) FROM (SELECT 1 FROM event_tags WHERE name = ?1 AND value IN "
    "(SELECT value FROM json_each(?2)) LIMIT 1000)";
static_assert(TAG_PROBE_ROWS == 1000, "the probe's text names the bound");
cached_statement_t g_tag_rows_probe = {TAG_ROWS_PROBE_SQL, nullptr, nullptr};

// Kinds up to this many are written into the text as integers, and two or more of them are
// merged arm by arm; more are bound as one list, so the text never grows with them.
constexpr int MAX_INLINE_KINDS = 8;
// An id or author list drives only when each of its prefixes has at least this many
// characters: a shorter one (the empty prefix matches every row) would read and sort a large
// part of the table for every page, where walking the time index meets its matches early.
constexpr size_t MIN_DRIVING_PREFIX = 4;
// Stored ids and public keys have 64 characters: a prefix condition never needs a longer one.
constexpr size_t MAX_QUERY_PREFIX_LENGTH = 65;

struct tag_plan_t {
    const cJSON* driver;     // the first array-valued tag member, or null
    json_ptr driver_values;  // its distinct string values
    int driver_count;        // how many
    json_ptr pairs;          // "<name length>:<name><value>" of the array-valued members after it
    json_ptr others;         // [[name, [values…]], …] of the same members, when a name repeats
    int other_names;         // how many members are after the driver
    bool any_array;          // the filter has an array-valued tag member
    bool any_member;         // the filter has a tag member of any type
    bool impossible;         // an array-valued member without a string value
};

// The number of characters of UTF-8 text, as SQLite's length() counts them.
size_t utf8_length(const char* text) {
    size_t n = 0;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
        n += (*c & 0xc0) != 0x80 ? 1 : 0;
    }
    return n;
}

// Adds the pairs of one member beside the driver to plan->pairs. False when memory runs out.
bool add_tag_pairs(tag_plan_t* plan, const char* name, const cJSON* values) {
    if (!plan->pairs) plan->pairs.reset(cJSON_CreateArray());
    if (!plan->pairs) return false;
    char prefix[32];
    const int prefix_length = std::snprintf(prefix, sizeof prefix, "%zu:", utf8_length(name));
    const std::string_view head(prefix, static_cast<size_t>(prefix_length));
    for (const cJSON* v = values->child; v != nullptr; v = v->next) {
        std::string pair;
        pair.reserve(head.size() + std::strlen(name) + std::strlen(v->valuestring));
        pair.append(head).append(name).append(v->valuestring);
        cJSON* item = cJSON_CreateString(pair.c_str());
        if (item == nullptr || !cJSON_AddItemToArray(plan->pairs.get(), item)) {
            cJSON_Delete(item);
            return false;
        }
    }
    return true;
}

// Adds one member beside the driver to plan->others. False when memory runs out.
bool add_tag_other(tag_plan_t* plan, const char* name, json_ptr values) {
    if (!plan->others) plan->others.reset(cJSON_CreateArray());
    json_ptr pair(cJSON_CreateArray());
    if (!plan->others || !pair) return false;
    cJSON_AddItemToArray(pair.get(), cJSON_CreateStringReference(name));
    cJSON_AddItemToArray(pair.get(), values.release());
    cJSON_AddItemToArray(plan->others.get(), pair.release());
    return true;
}

// True when two array-valued tag members of the filter share a name.
bool tag_names_repeat(const cJSON* tag_filters) {
    for (const cJSON* m = tag_filters->child; m != nullptr; m = m->next) {
        if (!is_tag_filter_name(m->string) || !cJSON_IsArray(m)) continue;
        for (const cJSON* n = m->next; n != nullptr; n = n->next) {
            if (cJSON_IsArray(n) && n->string != nullptr && std::strcmp(m->string, n->string) == 0)
                return true;
        }
    }
    return false;
}

// Splits the tag members into the driver (the array-valued member at position driver, when
// tag_may_drive) and the rest. The JSON refers to the filter's strings, but for the pairs. False
// when memory runs out.
bool plan_tags(const subscription_filter_t* filter, bool tag_may_drive, int driver,
               tag_plan_t* plan) {
    if (filter->tag_filters == nullptr) return true;
    plan->any_member = true;
    const bool repeats = tag_names_repeat(filter->tag_filters);
    int position = 0;
    for (const cJSON* m = filter->tag_filters->child; m != nullptr; m = m->next) {
        if (!is_tag_filter_name(m->string) || !cJSON_IsArray(m)) continue;
        plan->any_array = true;
        int count = 0;
        json_ptr values = distinct_values(m, false, &count);
        if (!values) return false;
        if (count == 0) plan->impossible = true;
        if (tag_may_drive && position++ == driver) {
            plan->driver = m;
            plan->driver_values = std::move(values);
            plan->driver_count = count;
            continue;
        }
        plan->other_names += 1;
        const bool added = repeats ? add_tag_other(plan, m->string + 1, std::move(values))
                                   : add_tag_pairs(plan, m->string + 1, values.get());
        if (!added) return false;
    }
    return true;
}

// True when the list may drive: each of its strings is a long prefix (a list without strings
// matches nothing, which any plan says at once).
bool list_may_drive(const cJSON* list) {
    if (list == nullptr) return false;
    for (const cJSON* v = list->child; v != nullptr; v = v->next) {
        if (cJSON_IsString(v) && v->valuestring != nullptr &&
            std::strlen(v->valuestring) < MIN_DRIVING_PREFIX)
            return false;
    }
    return true;
}

plan_kind_t choose_plan(const subscription_filter_t* filter, const tag_plan_t& tags,
                        const kind_set_t& kinds) {
    if (list_may_drive(filter->ids)) return PLAN_IDS;
    if (list_may_drive(filter->authors)) return PLAN_AUTHORS;
    if (tags.driver != nullptr) return tags.driver_count == 1 ? PLAN_TAG_VALUE : PLAN_TAG_SET;
    return kinds.count >= 2 && kinds.count <= MAX_INLINE_KINDS ? PLAN_KIND_MERGE : PLAN_EVENTS;
}

// The time and seq bounds of a statement: the filter's since and until, and a page's max_seq
// and cursor (whose created_at is one more upper bound).
struct bounds_t {
    bool has_since, has_upper, has_cursor;
    int64_t since, upper;  // created_at >= since, created_at <= upper
    int64_t max_seq;       // > 0: seq <= max_seq
    int64_t cursor_created_at;
};

bounds_t bounds_of(const subscription_filter_t* filter, const stored_page_t* page) {
    bounds_t b{filter->since > 0, filter->until > 0, false, filter->since, filter->until, 0, 0};
    if (page == nullptr) return b;
    b.max_seq = page->max_seq;
    if (page->has_cursor) {
        b.has_cursor = true;
        b.cursor_created_at = page->cursor_created_at;
        b.upper = b.has_upper ? std::min(b.upper, page->cursor_created_at) : b.cursor_created_at;
        b.has_upper = true;
    }
    return b;
}

void start_condition(builder_t* b) {
    append(b->q, b->conditions == 0 ? " WHERE " : " AND ");
    ++b->conditions;
}

void add_condition(builder_t* b, const char* text) {
    start_condition(b);
    append(b->q, text);
}

// A condition whose parameter number stands between its two halves.
void add_numbered_condition(builder_t* b, const char* const halves[2], int param) {
    start_condition(b);
    append(b->q, halves[0]);
    append_int(b->q, param);
    append(b->q, halves[1]);
}

// A comparison of a column with a bound the relay formats itself.
void add_bound_condition(builder_t* b, const char* column, const char* comparison, int64_t bound) {
    start_condition(b);
    append(b->q, column);
    append(b->q, comparison);
    append_int(b->q, bound);
}

void add_bounds(builder_t* b, const bounds_t& bounds, const plan_text_t& text) {
    if (bounds.has_since) add_bound_condition(b, text.time, " >= ", bounds.since);
    if (bounds.has_upper) add_bound_condition(b, text.time, " <= ", bounds.upper);
    if (bounds.max_seq > 0) add_bound_condition(b, text.seq, " <= ", bounds.max_seq);
}

// Rows of the cursor's created_at continue after its id; the upper bound has the rest.
void add_cursor_condition(builder_t* b, const bounds_t& bounds, const char* tie) {
    const int param = add_param(b, b->q->cursor_id);
    start_condition(b);
    append(b->q, "(");
    append(b->q, tie);
    append(b->q, " < ");
    append_int(b->q, bounds.cursor_created_at);
    append(b->q, " OR e.id > ?");
    append_int(b->q, param);
    append(b->q, ")");
}

// A JSON text of the kinds, for the bound list.
json_text_ptr print_kinds(const kind_set_t& kinds) {
    json_ptr array(cJSON_CreateArray());
    for (int i = 0; array && i < kinds.count; ++i) {
        if (!cJSON_AddItemToArray(array.get(), cJSON_CreateNumber(kinds.values[i]))) return nullptr;
    }
    return json_text_ptr(array ? cJSON_PrintUnformatted(array.get()) : nullptr);
}

// "kinds": a few as integers in the text, more as one bound list.
void add_kinds_condition(builder_t* b, const kind_set_t& kinds, const char* plus) {
    if (kinds.count == 0) {
        add_condition(b, MATCHES_NOTHING);
        return;
    }
    if (kinds.count > MAX_INLINE_KINDS) {
        // Never the driver: the rows of many kinds would all be read and sorted for each page,
        // where the time index meets the newest of them first.
        const int param = add_owned_param(b, print_kinds(kinds));
        start_condition(b);
        append(b->q, "+");
        append(b->q, KINDS_LIST_CONDITION[0]);
        append_int(b->q, param);
        append(b->q, KINDS_LIST_CONDITION[1]);
        return;
    }
    start_condition(b);
    append(b->q, plus);
    append(b->q, "e.kind IN (");
    for (int i = 0; i < kinds.count; ++i) {
        if (i > 0) append(b->q, ", ");
        append_int(b->q, kinds.values[i]);
    }
    append(b->q, ")");
}

// Closes the conditions of the merged kinds and writes one arm per kind.
void add_kind_arms(stored_query_t* q, const kind_set_t& kinds) {
    append(q, ")");
    for (int i = 0; i < kinds.count; ++i) {
        append(q, i == 0 ? " " : " UNION ALL ");
        append(q, KIND_MERGE_ARM);
        append_int(q, kinds.values[i]);
    }
}

// Binds an id or author list as a JSON parameter; false when the list holds no string (nothing
// can match).
bool add_prefix_list_param(builder_t* b, const cJSON* list) {
    int count = 0;
    json_ptr values = distinct_values(list, true, &count);
    add_owned_param(b, json_text_ptr(values ? cJSON_PrintUnformatted(values.get()) : nullptr));
    return count > 0;
}

// An id or author list that does not drive, as a condition on column; false when the list
// holds no string.
bool add_prefix_condition(builder_t* b, const cJSON* list, const char* column) {
    int count = 0;
    json_ptr values = distinct_values(list, true, &count);
    json_ptr lengths(cJSON_CreateArray());
    bool seen[MAX_QUERY_PREFIX_LENGTH + 1] = {};
    for (const cJSON* v = values ? values->child : nullptr; v != nullptr && lengths; v = v->next) {
        const size_t n = std::min(utf8_length(v->valuestring), MAX_QUERY_PREFIX_LENGTH);
        if (seen[n]) continue;
        seen[n] = true;
        cJSON_AddItemToArray(lengths.get(), cJSON_CreateNumber(static_cast<double>(n)));
    }
    const int lengths_param = add_owned_param(
        b, json_text_ptr(lengths ? cJSON_PrintUnformatted(lengths.get()) : nullptr));
    const int values_param =
        add_owned_param(b, json_text_ptr(values ? cJSON_PrintUnformatted(values.get()) : nullptr));
    start_condition(b);
    append(b->q, PREFIX_CONDITION[0]);
    append_int(b->q, lengths_param);
    append(b->q, PREFIX_CONDITION[1]);
    append(b->q, column);
    append(b->q, PREFIX_CONDITION[2]);
    append_int(b->q, values_param);
    append(b->q, PREFIX_CONDITION[3]);
    return count > 0;
}

// The tag criteria beside the driver.
void add_other_tags(builder_t* b, const tag_plan_t& tags) {
    if (tags.others) {
        json_text_ptr pairs(cJSON_PrintUnformatted(tags.others.get()));
        add_numbered_condition(b, TAGS_CONDITION, add_owned_param(b, std::move(pairs)));
        return;
    }
    if (!tags.pairs) return;
    json_text_ptr pairs(cJSON_PrintUnformatted(tags.pairs.get()));
    add_numbered_condition(b, TAG_PAIRS_CONDITION, add_owned_param(b, std::move(pairs)));
    append_int(b->q, tags.other_names);
}

// The driver's FROM and first conditions; false when nothing can match.
bool add_driver(builder_t* b, const subscription_filter_t* filter, const tag_plan_t& tags,
                plan_kind_t plan, const bounds_t& bounds) {
    switch (plan) {
        case PLAN_IDS:
            return add_prefix_list_param(b, filter->ids);
        case PLAN_AUTHORS:
            return add_prefix_list_param(b, filter->authors);
        case PLAN_TAG_VALUE:
            add_param(b, tags.driver_values->child->valuestring);
            add_param(b, tags.driver->string + 1);
            add_condition(b, TAG_VALUE_DRIVER);
            return true;
        case PLAN_TAG_SET:
            add_owned_param(b, json_text_ptr(cJSON_PrintUnformatted(tags.driver_values.get())));
            add_param(b, tags.driver->string + 1);
            add_condition(b, TAG_SET_DRIVER);
            add_bounds(b, bounds, PLAN_TEXTS[PLAN_TAG_SET]);
            append(b->q, ")");
            return tags.driver_count > 0;
        case PLAN_EVENTS:
        case PLAN_KIND_MERGE:
            return true;
    }
    return true;
}

// What the event rules that are on leave out of every stored answer.
void add_rule_conditions(builder_t* b) {
    if (g_relay_settings.ephemeral) add_condition(b, NOT_EPHEMERAL_CONDITION);
    if (g_relay_settings.expiration) {
        add_condition(b, NOT_EXPIRED_CONDITION);
        append_int(b->q, static_cast<int64_t>(std::time(nullptr)));
        append(b->q, ")");
    }
}

// What restricted reads leave out of a page for its reader; nothing when the filter's kinds
// hold no restricted kind.
void add_restricted_condition(builder_t* b, const subscription_filter_t* filter,
                              const stored_page_t* page) {
    if (page == nullptr || !page->restricted || !filter_may_match_restricted(filter)) return;
    const bool reader = page->reader_pubkeys != nullptr;
    start_condition(b);
    if (reader) append(b->q, "(");
    append(b->q, RESTRICTED_KINDS_CONDITION);
    const std::vector<int32_t>& kinds = g_auth_settings.restricted_kinds;
    for (size_t i = 0; i < kinds.size(); ++i) {
        if (i > 0) append(b->q, ", ");
        append_int(b->q, kinds[i]);
    }
    append(b->q, ")");
    if (!reader) return;
    const int param = add_param(b, page->reader_pubkeys);
    append(b->q, RESTRICTED_READER_CONDITION[0]);
    append_int(b->q, param);
    append(b->q, RESTRICTED_READER_CONDITION[1]);
    append_int(b->q, param);
    append(b->q, RESTRICTED_READER_CONDITION[2]);
    append(b->q, ")");
}

void reset_query(stored_query_t* q) {
    q->sql[0] = '\0';
    q->sql_length = 0;
    q->overflowed = 0;
    q->param_count = 0;
    for (json_text_ptr& owned : q->owned) owned.reset();
}

struct statement_input_t {
    const subscription_filter_t* filter;
    const tag_plan_t* tags;
    const kind_set_t* kinds;
    bounds_t bounds;
    int row_limit;
    const stored_page_t* page;  // null for a whole answer
};

// Writes the statement of one plan into q. 0, or -1 when it failed or did not fit.
int write_statement(const statement_input_t& in, plan_kind_t plan, stored_query_t* q) {
    reset_query(q);
    const plan_text_t& text = PLAN_TEXTS[plan];
    const subscription_filter_t* filter = in.filter;
    const tag_plan_t& tags = *in.tags;
    builder_t b{q, 0, false};
    append(q, text.select);
    append(q, text.from);
    bool possible = add_driver(&b, filter, tags, plan, in.bounds) && !tags.impossible;
    if (filter->ids != nullptr && plan != PLAN_IDS) {
        possible &= add_prefix_condition(&b, filter->ids, "e.id");
    }
    if (filter->authors != nullptr && plan != PLAN_AUTHORS) {
        possible &= add_prefix_condition(&b, filter->authors, "e.pubkey");
    }
    if (filter->kinds != nullptr && plan != PLAN_KIND_MERGE) {
        add_kinds_condition(&b, *in.kinds, plan == PLAN_EVENTS ? "" : "+");
    }
    if (plan != PLAN_TAG_SET) add_bounds(&b, in.bounds, text);
    if (in.bounds.has_cursor) add_cursor_condition(&b, in.bounds, text.tie);
    add_other_tags(&b, tags);
    add_rule_conditions(&b);
    add_restricted_condition(&b, filter, in.page);
    if (tags.any_member && !tags.any_array) add_condition(&b, TAGS_ARRAY_CONDITION);
    if (!possible) add_condition(&b, MATCHES_NOTHING);
    if (plan == PLAN_KIND_MERGE) add_kind_arms(q, *in.kinds);
    append(q, text.order);
    append_int(q, in.row_limit);
    append(q, text.end);
    return b.failed || q->overflowed ? -1 : 0;
}

// The page's cursor id, at most 64 characters, into the query that binds it.
void copy_cursor_id(const stored_page_t* page, stored_query_t* q) {
    q->cursor_id[0] = '\0';
    if (page == nullptr || !page->has_cursor) return;
    const void* end = std::memchr(page->cursor_id, '\0', sizeof page->cursor_id);
    const size_t n = end != nullptr
                         ? static_cast<size_t>(static_cast<const char*>(end) - page->cursor_id)
                         : sizeof page->cursor_id - 1;
    std::memcpy(q->cursor_id, page->cursor_id, n);
    q->cursor_id[n] = '\0';
}

// The stored rows of a tag criterion, counted up to TAG_PROBE_ROWS (past it the count says only
// "many"); 0 when it holds no string value; INT64_MAX when the count cannot be read.
int64_t count_tag_rows(const char* name, const cJSON* values_list) {
    int count = 0;
    json_ptr values = distinct_values(values_list, false, &count);
    if (count == 0 && values) return 0;
    json_text_ptr text(values ? cJSON_PrintUnformatted(values.get()) : nullptr);
    statement_use probe(&g_tag_rows_probe);
    if (!text || !probe || bind_text(probe.get(), 1, name) != SQLITE_OK ||
        bind_text(probe.get(), 2, text.get()) != SQLITE_OK ||
        sqlite3_step(probe.get()) != SQLITE_ROW)
        return INT64_MAX;
    return sqlite3_column_int64(probe.get(), 0);
}

}  // namespace

int stored_query_row_limit(const subscription_filter_t* filter) {
    if (!filter->limit_given) return g_limits.default_query_limit;
    if (filter->limit < 0 || filter->limit > g_limits.max_query_limit)
        return g_limits.max_query_limit;
    return filter->limit;
}

int build_stored_query(const subscription_filter_t* filter, const stored_page_t* page,
                       stored_query_t* q) {
    reset_query(q);
    copy_cursor_id(page, q);
    tag_plan_t tags{};
    kind_set_t kinds{};
    const bool list_drives = list_may_drive(filter->ids) || list_may_drive(filter->authors);
    const int driver = page != nullptr ? page->tag_driver : 0;
    if (!plan_tags(filter, !list_drives, driver, &tags) || !collect_kinds(filter->kinds, &kinds))
        return -1;
    int row_limit = page != nullptr ? std::clamp(page->row_limit, 0, g_limits.max_query_limit)
                                    : stored_query_row_limit(filter);
    if (page != nullptr && page->unlimited) row_limit = -1;  // SQLite: no limit
    const statement_input_t in{filter, &tags, &kinds, bounds_of(filter, page), row_limit, page};
    return write_statement(in, choose_plan(filter, tags, kinds), q);
}

int choose_tag_driver(const subscription_filter_t* filter) {
    if (filter->tag_filters == nullptr || list_may_drive(filter->ids) ||
        list_may_drive(filter->authors))
        return 0;
    int members = 0;
    for (const cJSON* m = filter->tag_filters->child; m != nullptr; m = m->next) {
        if (is_tag_filter_name(m->string) && cJSON_IsArray(m)) ++members;
    }
    if (members < 2) return 0;
    int best = 0, position = 0;
    int64_t fewest = INT64_MAX;
    for (const cJSON* m = filter->tag_filters->child; m != nullptr && fewest > 0; m = m->next) {
        if (!is_tag_filter_name(m->string) || !cJSON_IsArray(m)) continue;
        const int64_t rows = count_tag_rows(m->string + 1, m);
        if (rows < fewest) {
            fewest = rows;
            best = position;
        }
        ++position;
    }
    return best;
}

int bind_stored_query(const stored_query_t* query, sqlite3_stmt* stmt) {
    for (int i = 0; i < query->param_count; ++i) {
        const int rc = bind_text(stmt, i + 1, query->params[i]);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}
