// Subscription filters: building, freeing and matching. Matching allocates and copies nothing:
// it walks the event's members and the filter's arrays in place.
#include "subscription_filter.h"

#include <cstdlib>
#include <cstring>

#include "json_number.h"
#include "subscription_manager.h"

namespace {

constexpr uint64_t ALL_BITS = ~uint64_t{0};
// Set in every event's tag mask and in no filter's tag bits: a filter without tag criteria
// (all bits) always passes, while tag hashes use the other 63 bits.
constexpr uint64_t ANY_EVENT_TAGS = uint64_t{1} << 63;

uint64_t bit_of_byte(unsigned char byte) { return uint64_t{1} << (byte & 63); }

// A small hash of a tag name and the first byte of a value; 0 stands for the empty value.
uint64_t bit_of_tag(const char* name, unsigned char first) {
    unsigned hash = 5381;
    for (const char* c = name; *c != '\0'; ++c) hash = hash * 33 + static_cast<unsigned char>(*c);
    return uint64_t{1} << ((hash * 33 + first) % 63);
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

// The member named "#x" with values holds when some event tag named x exactly has a value that
// starts with one of the string values.
int tag_member_matches(const cJSON* member, const cJSON* tags) {
    const char* wanted_name = member->string + 1;
    for (const cJSON* tag = tags->child; tag != nullptr; tag = tag->next) {
        const char* name = nullptr;
        const char* value = nullptr;
        if (!tag_name_and_value(tag, &name, &value) || std::strcmp(name, wanted_name) != 0) {
            continue;
        }
        if (any_prefix_matches(member, value, std::strlen(value))) return 1;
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

uint64_t summarize_kinds(const cJSON* kinds) {
    if (kinds == nullptr) return ALL_BITS;
    uint64_t bits = 0;
    for (const cJSON* k = kinds->child; k != nullptr; k = k->next) {
        if (cJSON_IsNumber(k)) bits |= uint64_t{1} << (json_number_to_int32(k) & 63);
    }
    return bits;
}

uint64_t summarize_prefixes(const cJSON* values) {
    if (values == nullptr) return ALL_BITS;
    uint64_t bits = 0;
    for (const cJSON* v = values->child; v != nullptr; v = v->next) {
        if (!cJSON_IsString(v) || v->valuestring == nullptr) continue;
        const auto first = static_cast<unsigned char>(v->valuestring[0]);
        bits |= first == 0 ? ALL_BITS : bit_of_byte(first);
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
            const auto first = static_cast<unsigned char>(v->valuestring[0]);
            bits |= first == 0 ? ALL_BITS : bit_of_tag(member->string + 1, first);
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
            bits |= bit_of_tag(name, static_cast<unsigned char>(value[0]));
        }
    }
    return bits;
}

void describe_text_member(const cJSON* member, const char** text, size_t* length) {
    if (cJSON_IsString(member) && member->valuestring != nullptr) {
        *text = member->valuestring;
        *length = std::strlen(member->valuestring);
    }
}

// Without the member no filter that tests it can match, so any one bit will do.
uint64_t bit_of_text(const char* text) {
    return text != nullptr ? bit_of_byte(static_cast<unsigned char>(text[0])) : 1;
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
    auto* filter = static_cast<subscription_filter_t*>(std::calloc(1, sizeof(subscription_filter_t)));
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

    view->summary.kinds = view->has_kind ? uint64_t{1} << (view->kind & 63) : 1;
    view->summary.authors = bit_of_text(view->pubkey);
    view->summary.ids = bit_of_text(view->id);
    view->summary.tags = summarize_event_tags(view->tags);
}

filter_summary_t summarize_subscription_filter(const subscription_filter_t* filter) {
    return {summarize_kinds(filter->kinds), summarize_prefixes(filter->authors),
            summarize_prefixes(filter->ids), summarize_tags(filter->tag_filters)};
}

int filter_summary_may_match(const filter_summary_t* filter, const filter_summary_t* event) {
    return (filter->kinds & event->kinds) != 0 && (filter->authors & event->authors) != 0 &&
           (filter->ids & event->ids) != 0 && (filter->tags & event->tags) != 0;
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
