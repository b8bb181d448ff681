// Subscription filters: building, freeing and matching. Matching allocates and copies nothing:
// it walks the event's members and the filter's arrays in place.
#include "subscriptions/subscription_filter.h"

#include <cstdlib>
#include <cstring>

#include "events/json_number.h"
#include "subscriptions/subscription_manager.h"

namespace {

// Bytes of an id or author prefix that its summary bit stands for. Real ids and pubkeys are
// 64 characters, and a bit per 8-byte key keeps about one filter in 60 for the full test.
constexpr size_t PREFIX_KEY_BYTES = 8;
constexpr uint64_t ALL_BITS = ~uint64_t{0};
// Set in every event's tag mask and in no hashed tag bit (those use bits 0 to 62): a filter
// without tag criteria (all bits) always passes.
constexpr uint64_t ANY_EVENT_TAGS = uint64_t{1} << 63;

uint32_t hash_bytes(uint32_t hash, const char* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 16777619u;
    return hash;
}

constexpr uint32_t FNV_OFFSET = 2166136261u;

// The hash of a value's key, or nothing when the value is shorter than a key.
bool key_hash(const char* value, size_t length, uint32_t* hash) {
    if (length < PREFIX_KEY_BYTES) return false;
    *hash = hash_bytes(FNV_OFFSET, value, PREFIX_KEY_BYTES);
    return true;
}

// A tag is hashed whole, name and value: tag values match by equality.
uint32_t tag_hash(const char* name, const char* value) {
    return hash_bytes(hash_bytes(FNV_OFFSET, name, std::strlen(name) + 1), value,
                      std::strlen(value));
}

cJSON* copy_array_member(const cJSON* filter_json, const char* name) {
    const cJSON* member = cJSON_GetObjectItem(filter_json, name);
    return cJSON_IsArray(member) ? cJSON_Duplicate(member, 1) : nullptr;
}

// Adds a copy of every "#x" member, repeats included, in order. A member that cannot be copied
// is skipped; the next one tries again.
void copy_tag_filters(const cJSON* filter_json, subscription_filter_t* filter) {
    for (const cJSON* member = filter_json->child; member != nullptr; member = member->next) {
        if (!is_tag_filter_name(member->string)) continue;
        if (filter->tag_filters == nullptr) filter->tag_filters = cJSON_CreateObject();
        if (filter->tag_filters == nullptr) continue;
        cJSON* copy = cJSON_Duplicate(member, 1);
        if (copy != nullptr) cJSON_AddItemToObject(filter->tag_filters, member->string, copy);
    }
}

int kinds_match(const cJSON* kinds, const filter_event_t* view) {
    if (!view->has_kind) return 0;
    for (const cJSON* k = kinds->child; k != nullptr; k = k->next) {
        if (cJSON_IsNumber(k) && json_number_to_int32(k) == view->kind) return 1;
    }
    return 0;
}

// Some string element of values is a prefix of text (null text: the member was no string).
int any_prefix_matches(const cJSON* values, const char* text, size_t text_length) {
    if (text == nullptr) return 0;
    for (const cJSON* v = values->child; v != nullptr; v = v->next) {
        if (cJSON_IsString(v) && v->valuestring != nullptr &&
            text_has_prefix(text, text_length, v->valuestring)) {
            return 1;
        }
    }
    return 0;
}

// The tag name and value of an event tag that takes part in matching: an array whose first two
// items are strings. False for any other tag.
bool tag_name_and_value(const cJSON* tag, const char** name, const char** value) {
    if (!cJSON_IsArray(tag)) return false;
    const cJSON* first = tag->child;
    if (first == nullptr || first->next == nullptr) return false;
    if (!cJSON_IsString(first) || !cJSON_IsString(first->next)) return false;
    *name = first->valuestring;
    *value = first->next->valuestring;
    return *name != nullptr && *value != nullptr;
}

// Some string element of values equals text.
int any_value_equals(const cJSON* values, const char* text) {
    for (const cJSON* v = values->child; v != nullptr; v = v->next) {
        if (cJSON_IsString(v) && v->valuestring != nullptr &&
            std::strcmp(v->valuestring, text) == 0) {
            return 1;
        }
    }
    return 0;
}

// The member named "#x" with values holds when some event tag named x exactly has a value equal
// to one of the string values (NIP-01: at least one item in common).
int tag_member_matches(const cJSON* member, const cJSON* tags) {
    const char* wanted_name = member->string + 1;
    for (const cJSON* tag = tags->child; tag != nullptr; tag = tag->next) {
        const char* name = nullptr;
        const char* value = nullptr;
        if (!tag_name_and_value(tag, &name, &value) || std::strcmp(name, wanted_name) != 0) {
            continue;
        }
        if (any_value_equals(member, value)) return 1;
    }
    return 0;
}

// Every array-valued tag member must hold (AND); members of other types only demand that the
// event has a tags array.
int tags_match(const cJSON* tag_filters, const filter_event_t* view) {
    if (view->tags == nullptr) return 0;
    for (const cJSON* member = tag_filters->child; member != nullptr; member = member->next) {
        if (!is_tag_filter_name(member->string) || !cJSON_IsArray(member)) continue;
        if (!tag_member_matches(member, view->tags)) return 0;
    }
    return 1;
}

uint32_t summarize_kinds(const cJSON* kinds) {
    if (kinds == nullptr) return UINT32_MAX;
    uint32_t bits = 0;
    for (const cJSON* k = kinds->child; k != nullptr; k = k->next) {
        if (cJSON_IsNumber(k)) bits |= uint32_t{1} << (json_number_to_int32(k) & 31);
    }
    return bits;
}

// One bit (mod width) per string value; every bit for a value shorter than a key.
uint64_t summarize_prefixes(const cJSON* values, unsigned width) {
    if (values == nullptr) return ALL_BITS;
    uint64_t bits = 0;
    for (const cJSON* v = values->child; v != nullptr; v = v->next) {
        if (!cJSON_IsString(v) || v->valuestring == nullptr) continue;
        uint32_t hash = 0;
        bits |= key_hash(v->valuestring, std::strlen(v->valuestring), &hash)
                    ? uint64_t{1} << (hash % width)
                    : ALL_BITS;
    }
    return bits;
}

// The first array-valued tag member stands for all of them: each must hold.
uint64_t summarize_tags(const cJSON* tag_filters) {
    if (tag_filters == nullptr) return ALL_BITS;
    for (const cJSON* member = tag_filters->child; member != nullptr; member = member->next) {
        if (!is_tag_filter_name(member->string) || !cJSON_IsArray(member)) continue;
        uint64_t bits = 0;
        for (const cJSON* v = member->child; v != nullptr; v = v->next) {
            if (!cJSON_IsString(v) || v->valuestring == nullptr) continue;
            bits |= uint64_t{1} << (tag_hash(member->string + 1, v->valuestring) % 63);
        }
        return bits;
    }
    return ALL_BITS;
}

uint64_t summarize_event_tags(const cJSON* tags) {
    uint64_t bits = ANY_EVENT_TAGS;
    if (tags == nullptr) return bits;
    for (const cJSON* tag = tags->child; tag != nullptr; tag = tag->next) {
        const char* name = nullptr;
        const char* value = nullptr;
        if (tag_name_and_value(tag, &name, &value)) {
            bits |= uint64_t{1} << (tag_hash(name, value) % 63);
        }
    }
    return bits;
}

// The event's bit for a text member. A text shorter than a key can only be matched by
// prefixes shorter than a key, which set every bit, so any one bit will do.
uint64_t bit_of_text(const char* text, size_t length, unsigned width) {
    uint32_t hash = 0;
    return text != nullptr && key_hash(text, length, &hash) ? uint64_t{1} << (hash % width) : 1;
}

void describe_text_member(const cJSON* member, const char** text, size_t* length) {
    if (cJSON_IsString(member) && member->valuestring != nullptr) {
        *text = member->valuestring;
        *length = std::strlen(member->valuestring);
    }
}

// The tags of an event stored without a tags array: an empty array, never written to.
const cJSON NO_TAGS = {nullptr, nullptr, nullptr, cJSON_Array, nullptr, 0, 0, nullptr};

// The summary bits of the members describe_filter_event found.
void summarize_event(filter_event_t* view) {
    view->summary.kinds = view->has_kind ? uint32_t{1} << (view->kind & 31) : 1;
    view->summary.ids = static_cast<uint32_t>(bit_of_text(view->id, view->id_length, 32));
    view->summary.authors = bit_of_text(view->pubkey, view->pubkey_length, 64);
    view->summary.tags = summarize_event_tags(view->tags);
}

}  // namespace

int is_tag_filter_name(const char* name) {
    return name != nullptr && name[0] == '#' && name[1] != '\0';
}

int text_has_prefix(const char* text, size_t text_length, const char* prefix) {
    size_t i = 0;
    for (; prefix[i] != '\0'; ++i) {
        if (i == text_length || text[i] != prefix[i]) return 0;
    }
    return 1;
}

subscription_filter_t* create_subscription_filter(const cJSON* filter_json) {
    if (filter_json == nullptr || !cJSON_IsObject(filter_json)) return nullptr;
    auto* filter =
        static_cast<subscription_filter_t*>(std::calloc(1, sizeof(subscription_filter_t)));
    if (filter == nullptr) return nullptr;
    filter->kinds = copy_array_member(filter_json, "kinds");
    filter->authors = copy_array_member(filter_json, "authors");
    filter->ids = copy_array_member(filter_json, "ids");
    filter->since = json_number_to_int64(cJSON_GetObjectItem(filter_json, "since"));
    filter->until = json_number_to_int64(cJSON_GetObjectItem(filter_json, "until"));
    const cJSON* limit = cJSON_GetObjectItem(filter_json, "limit");
    filter->limit = json_number_to_int32(limit);
    filter->limit_given = cJSON_IsNumber(limit) ? 1 : 0;
    copy_tag_filters(filter_json, filter);
    return filter;
}

void free_subscription_filter(subscription_filter_t* filter) {
    while (filter != nullptr) {
        subscription_filter_t* next = filter->next;
        cJSON_Delete(filter->kinds);
        cJSON_Delete(filter->authors);
        cJSON_Delete(filter->ids);
        cJSON_Delete(filter->tag_filters);
        std::free(filter);
        filter = next;
    }
}

void describe_filter_event(const cJSON* event, filter_event_t* view) {
    *view = filter_event_t{};
    const cJSON* kind = cJSON_GetObjectItem(event, "kind");
    view->has_kind = cJSON_IsNumber(kind) ? 1 : 0;
    view->kind = json_number_to_int32(kind);
    describe_text_member(cJSON_GetObjectItem(event, "pubkey"), &view->pubkey, &view->pubkey_length);
    describe_text_member(cJSON_GetObjectItem(event, "id"), &view->id, &view->id_length);
    const cJSON* created_at = cJSON_GetObjectItem(event, "created_at");
    view->has_created_at = cJSON_IsNumber(created_at) ? 1 : 0;
    view->created_at = json_number_to_int64(created_at);
    const cJSON* tags = cJSON_GetObjectItem(event, "tags");
    view->tags = cJSON_IsArray(tags) ? tags : nullptr;
    summarize_event(view);
}

void describe_stored_event(const cJSON* event, filter_event_t* view) {
    describe_filter_event(event, view);
    if (view->tags == nullptr) view->tags = &NO_TAGS;
    if (view->id == nullptr) view->id = "";
    if (view->pubkey == nullptr) view->pubkey = "";
    view->has_kind = 1;
    view->has_created_at = 1;
    summarize_event(view);
}

filter_summary_t summarize_subscription_filter(const subscription_filter_t* filter) {
    return {summarize_kinds(filter->kinds),
            static_cast<uint32_t>(summarize_prefixes(filter->ids, 32)),
            summarize_prefixes(filter->authors, 64), summarize_tags(filter->tag_filters)};
}

int filter_summary_may_match(const filter_summary_t* filter, const filter_summary_t* event) {
    return (filter->kinds & event->kinds) != 0 && (filter->ids & event->ids) != 0 &&
           (filter->authors & event->authors) != 0 && (filter->tags & event->tags) != 0;
}

// The criteria in their order; the first that fails decides.
int filter_event_matches(const filter_event_t* view, const subscription_filter_t* filter) {
    if (filter->kinds != nullptr && !kinds_match(filter->kinds, view)) return 0;
    if (filter->authors != nullptr &&
        !any_prefix_matches(filter->authors, view->pubkey, view->pubkey_length)) {
        return 0;
    }
    if (filter->ids != nullptr && !any_prefix_matches(filter->ids, view->id, view->id_length)) {
        return 0;
    }
    if (filter->since > 0 && (!view->has_created_at || view->created_at < filter->since)) return 0;
    if (filter->until > 0 && (!view->has_created_at || view->created_at > filter->until)) return 0;
    if (filter->tag_filters != nullptr && !tags_match(filter->tag_filters, view)) return 0;
    return 1;
}

int event_matches_filter(const cJSON* event, const subscription_filter_t* filter) {
    if (event == nullptr || filter == nullptr) return 0;
    filter_event_t view;
    describe_filter_event(event, &view);
    return filter_event_matches(&view, filter);
}

int event_matches_subscription(const cJSON* event, const struct subscription* sub) {
    if (event == nullptr || sub == nullptr) return 0;
    filter_event_t view;
    describe_filter_event(event, &view);
    return subscription_matches_event(sub, &view);
}
