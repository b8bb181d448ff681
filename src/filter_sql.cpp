// The stored-event statement of one filter. Its rows are the events that event_matches_filter
// accepts, newest created_at first and lowest id first among equal times, at most the filter's
// row limit. One criterion drives the statement through its index (ids, then authors, then
// the first tag criterion, else kinds and times as SQLite chooses); a unary + keeps SQLite
// from trading that index for a worse one on the others.
#include "filter_sql.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "database.h"
#include "json_number.h"

namespace {

constexpr const char* SELECT_COLUMNS =
    "SELECT e.id, e.pubkey, e.created_at, e.kind, e.content, e.sig, e.tags FROM ";
// By authors the candidates are many: they are ordered and cut inside the covering index
// (pubkey, kind, created_at, id), and only the rows sent are read.
constexpr const char* SELECT_BY_ROWID =
    "SELECT id, pubkey, created_at, kind, content, sig, tags FROM events WHERE rowid IN ("
    "SELECT e.rowid FROM ";
constexpr const char* SELECT_BY_ROWID_END = ") ORDER BY created_at DESC, id";

constexpr const char* FROM_EVENTS = "events AS e";
constexpr const char* FROM_IDS =
    "json_each(?1) AS v CROSS JOIN events AS e ON e.id >= v.value AND e.id < v.value || x'ff'";
constexpr const char* FROM_AUTHORS =
    "json_each(?1) AS v CROSS JOIN events AS e "
    "ON e.pubkey >= v.value AND e.pubkey < v.value || x'ff'";
// IN removes the repeats of an event with several matching tags.
constexpr const char* TAG_DRIVER =
    "e.seq IN (SELECT t.event_seq FROM json_each(?1) AS v CROSS JOIN event_tags AS t "
    "ON t.name = ?2 AND t.value >= v.value AND t.value < v.value || x'ff')";
// The parameter number goes between the two halves.
constexpr const char* AUTHORS_CONDITION[2] = {
    "EXISTS (SELECT 1 FROM json_each(?",
    ") WHERE e.pubkey >= value AND e.pubkey < value || x'ff')"};
// Every [name, values] pair must be met by some tag of the event.
constexpr const char* TAGS_CONDITION[2] = {
    "NOT EXISTS (SELECT 1 FROM json_each(?",
    ") AS m WHERE NOT EXISTS (SELECT 1 FROM json_each(m.value, '$[1]') AS w "
    "CROSS JOIN event_tags AS t ON t.event_seq = e.seq AND t.name = json_extract(m.value, '$[0]') "
    "AND t.value >= w.value AND t.value < w.value || x'ff'))"};
// A filter whose tag members are none of them arrays only needs a tags array, as the row's
// event object has it (NULL and unparsable text read as []).
constexpr const char* TAGS_ARRAY_CONDITION =
    "(e.tags IS NULL OR json_valid(e.tags) = 0 OR json_type(e.tags) = 'array')";
constexpr const char* MATCHES_NOTHING = "0";

enum driver_t { DRIVER_NONE, DRIVER_IDS, DRIVER_AUTHORS, DRIVER_TAG };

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

int add_param(stored_query_t* q, const char* text) {
    q->params[q->param_count] = text;
    return ++q->param_count;
}

int add_owned_param(stored_query_t* q, json_text_ptr text) {
    q->owned[q->param_count] = std::move(text);
    return add_param(q, q->owned[q->param_count].get());
}

// The string values of a list, sorted bytewise, without repeats and without values that have
// another value as prefix (they add no match): no event then matches two values, so a join
// over them yields each event once. The array refers to the list's strings; null when memory
// runs out. *empty tells that the list has no string.
json_ptr prefix_free_values(const cJSON* list, bool* empty) {
    std::vector<const char*> values;
    for (const cJSON* v = list->child; v != nullptr; v = v->next) {
        if (cJSON_IsString(v) && v->valuestring != nullptr) values.push_back(v->valuestring);
    }
    std::sort(values.begin(), values.end(),
              [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
    json_ptr array(cJSON_CreateArray());
    if (!array) return nullptr;
    const char* kept = nullptr;
    for (const char* v : values) {
        if (kept != nullptr && text_has_prefix(v, std::strlen(v), kept)) continue;
        kept = v;
        if (!cJSON_AddItemToArray(array.get(), cJSON_CreateStringReference(v))) return nullptr;
    }
    *empty = kept == nullptr;
    return array;
}

struct tag_plan_t {
    const cJSON* driver;  // the first array-valued tag member, or null
    json_ptr others;      // [[name, [values…]], …] for the array-valued members after it
    bool any_array;       // the filter has an array-valued tag member
    bool any_member;      // the filter has a tag member of any type
    bool impossible;      // an array-valued member without a string value
};

// Splits the tag members into the driver (the first, when no ids or authors drive) and the
// rest. The JSON of the rest refers to the filter's strings. False when memory runs out.
bool plan_tags(const subscription_filter_t* filter, tag_plan_t* plan) {
    const bool tag_may_drive = filter->ids == nullptr && filter->authors == nullptr;
    if (filter->tag_filters == nullptr) return true;
    plan->any_member = true;
    for (const cJSON* m = filter->tag_filters->child; m != nullptr; m = m->next) {
        if (!is_tag_filter_name(m->string) || !cJSON_IsArray(m)) continue;
        plan->any_array = true;
        bool empty = true;
        json_ptr values = prefix_free_values(m, &empty);
        if (!values) return false;
        if (empty) plan->impossible = true;
        if (tag_may_drive && plan->driver == nullptr) {
            plan->driver = m;
            continue;
        }
        if (!plan->others) plan->others.reset(cJSON_CreateArray());
        json_ptr pair(cJSON_CreateArray());
        if (!plan->others || !pair) return false;
        cJSON_AddItemToArray(pair.get(), cJSON_CreateStringReference(m->string + 1));
        cJSON_AddItemToArray(pair.get(), values.release());
        cJSON_AddItemToArray(plan->others.get(), pair.release());
    }
    return true;
}

struct conditions_t {
    stored_query_t* q;
    int count;
};

void add_condition(conditions_t* c, const char* text) {
    append(c->q, c->count == 0 ? " WHERE " : " AND ");
    append(c->q, text);
    ++c->count;
}

// A condition whose parameter number stands between its two halves.
void add_numbered_condition(conditions_t* c, const char* const halves[2], int param) {
    append(c->q, c->count == 0 ? " WHERE " : " AND ");
    append(c->q, halves[0]);
    append_int(c->q, param);
    append(c->q, halves[1]);
    ++c->count;
}

// A comparison of created_at with a bound the relay formats itself.
void add_time_condition(conditions_t* c, const char* comparison, int64_t bound) {
    append(c->q, c->count == 0 ? " WHERE " : " AND ");
    append(c->q, comparison);
    append_int(c->q, bound);
    ++c->count;
}

// "kinds" as a list of integers in the text: the one part that grows with the request.
void add_kinds_condition(conditions_t* c, const cJSON* kinds, const char* plus) {
    bool first = true;
    for (const cJSON* k = kinds->child; k != nullptr; k = k->next) {
        if (!cJSON_IsNumber(k)) continue;
        if (first) {
            append(c->q, c->count == 0 ? " WHERE " : " AND ");
            append(c->q, plus);
            append(c->q, "e.kind IN (");
            ++c->count;
        }
        if (!first) append(c->q, ", ");
        append_int(c->q, json_number_to_int32(k));
        first = false;
    }
    if (first) {
        add_condition(c, MATCHES_NOTHING);
    } else {
        append(c->q, ")");
    }
}

driver_t choose_driver(const subscription_filter_t* filter, const tag_plan_t& tags) {
    if (filter->ids != nullptr) return DRIVER_IDS;
    if (filter->authors != nullptr) return DRIVER_AUTHORS;
    if (tags.driver != nullptr) return DRIVER_TAG;
    return DRIVER_NONE;
}

// Binds a list as a JSON parameter; false when the list holds no string (nothing can match)
// or memory ran out (*failed).
bool add_list_param(stored_query_t* q, const cJSON* list, bool* failed) {
    bool empty = true;
    json_ptr values = prefix_free_values(list, &empty);
    json_text_ptr text(values ? cJSON_PrintUnformatted(values.get()) : nullptr);
    if (!text) {
        *failed = true;
        return false;
    }
    add_owned_param(q, std::move(text));
    return !empty;
}

}  // namespace

int stored_query_row_limit(const subscription_filter_t* filter) {
    if (!filter->limit_given) return DEFAULT_QUERY_LIMIT;
    if (filter->limit < 0 || filter->limit > MAX_QUERY_LIMIT) return MAX_QUERY_LIMIT;
    return filter->limit;
}

int build_stored_query(const subscription_filter_t* filter, stored_query_t* q) {
    q->sql[0] = '\0';
    q->sql_length = 0;
    q->overflowed = 0;
    q->param_count = 0;
    tag_plan_t tags{};
    if (!plan_tags(filter, &tags)) return -1;

    const driver_t driver = choose_driver(filter, tags);
    const char* plus = driver == DRIVER_NONE ? "" : "+";
    bool possible = !tags.impossible, failed = false;
    conditions_t c{q, 0};

    append(q, driver == DRIVER_AUTHORS ? SELECT_BY_ROWID : SELECT_COLUMNS);
    if (driver == DRIVER_IDS) {
        append(q, FROM_IDS);
        possible &= add_list_param(q, filter->ids, &failed);
    } else if (driver == DRIVER_AUTHORS) {
        append(q, FROM_AUTHORS);
        possible &= add_list_param(q, filter->authors, &failed);
    } else {
        append(q, FROM_EVENTS);
    }
    if (driver == DRIVER_TAG) {
        possible &= add_list_param(q, tags.driver, &failed);
        add_param(q, tags.driver->string + 1);
        add_condition(&c, TAG_DRIVER);
    }
    if (filter->authors != nullptr && driver == DRIVER_IDS) {
        possible &= add_list_param(q, filter->authors, &failed);
        add_numbered_condition(&c, AUTHORS_CONDITION, q->param_count);
    }
    if (filter->kinds != nullptr) add_kinds_condition(&c, filter->kinds, plus);
    if (filter->since > 0) {
        add_time_condition(&c, driver == DRIVER_NONE ? "e.created_at >= " : "+e.created_at >= ",
                           filter->since);
    }
    if (filter->until > 0) {
        add_time_condition(&c, driver == DRIVER_NONE ? "e.created_at <= " : "+e.created_at <= ",
                           filter->until);
    }
    if (tags.others) {
        json_text_ptr pairs(cJSON_PrintUnformatted(tags.others.get()));
        if (!pairs) return -1;
        add_numbered_condition(&c, TAGS_CONDITION, add_owned_param(q, std::move(pairs)));
    }
    if (tags.any_member && !tags.any_array) add_condition(&c, TAGS_ARRAY_CONDITION);
    if (failed) return -1;
    if (!possible) add_condition(&c, MATCHES_NOTHING);

    append(q, driver == DRIVER_NONE ? " ORDER BY e.created_at DESC, e.id LIMIT "
                                    : " ORDER BY +e.created_at DESC, e.id LIMIT ");
    append_int(q, stored_query_row_limit(filter));
    if (driver == DRIVER_AUTHORS) append(q, SELECT_BY_ROWID_END);
    return q->overflowed ? -1 : 0;
}

int bind_stored_query(const stored_query_t* query, sqlite3_stmt* stmt) {
    for (int i = 0; i < query->param_count; ++i) {
        const int rc = bind_text(stmt, i + 1, query->params[i]);
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}
