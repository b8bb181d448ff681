// Subscription filters: the record built from one JSON filter object of a REQ, and the test of
// an event against a filter and against a subscription's chain. The same record drives the
// stored-event query (filter_sql.h), so live and stored answers follow one set of rules.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

struct subscription;

// One filter. The arrays and the tag object are deep copies of the client's members, kept as
// received (elements of any type); matching skips elements of the wrong type.
struct subscription_filter {
    cJSON* kinds;               // "kinds" when it is an array, else null
    cJSON* authors;             // "authors" when it is an array, else null
    cJSON* ids;                 // "ids" when it is an array, else null
    int64_t since;              // "since" truncated; 0 or less sets no bound
    int64_t until;              // "until" truncated; 0 or less sets no bound
    int32_t limit;              // "limit" truncated, 0 when absent; matching ignores it
    cJSON* tag_filters;         // every "#x" member (x not empty) under its own name, or null
    subscription_filter* next;  // the next filter of the same subscription, in REQ order
    int limit_given;            // 1 when "limit" was a number (a limit of 0 then means none)
};
using subscription_filter_t = subscription_filter;

// Builds a filter from a JSON filter object. Null when filter_json is null, not an object, or
// memory runs out. Member names are found letter case ignored (first occurrence counts); tag
// names are kept exactly. The caller owns the result.
subscription_filter_t* create_subscription_filter(const cJSON* filter_json);

// Frees filter, every filter after it in its chain and all the JSON they own. Null is allowed.
void free_subscription_filter(subscription_filter_t* filter);

// 1 when the event object matches the filter, else 0 (also for a null argument). Reads only.
int event_matches_filter(const cJSON* event, const subscription_filter_t* filter);

// 1 when the event matches at least one filter of the subscription's chain, else 0.
int event_matches_subscription(const cJSON* event, const struct subscription* sub);

// ---- matching many filters against one event ----

// Bit masks that can only rule a filter out: a filter whose mask shares no bit with the
// event's, in any of the four, cannot match it, so the broadcast skips it without touching the
// filter's trees. A mask is all ones where the filter has no such criterion. Id and author
// prefixes are hashed by their first PREFIX_KEY_BYTES bytes (a shorter prefix sets every bit);
// tag values, which match whole, are hashed whole with their tag name.
struct filter_summary_t {
    uint32_t kinds;    // bit (kind mod 32) of each kind
    uint32_t ids;      // bit of the hashed key of each id prefix
    uint64_t authors;  // bit of the hashed key of each author prefix
    uint64_t tags;     // bit of the hashed (name, value) of the first tag criterion's values
};

// The members of an event that matching reads, looked up and converted once.
struct filter_event_t {
    int has_kind;
    int32_t kind;
    const char* pubkey;  // null when "pubkey" is not a string
    size_t pubkey_length;
    const char* id;  // null when "id" is not a string
    size_t id_length;
    int has_created_at;
    int64_t created_at;
    const cJSON* tags;         // null when "tags" is not an array
    filter_summary_t summary;  // one bit per mask: the event's kind, pubkey, id, tags
};

// Fills view from event (which must outlive it). Allocates nothing.
void describe_filter_event(const cJSON* event, filter_event_t* view);
// Fills view from a published event as the relay stores it (event_text.h's
// write_live_event_object), so that live matching agrees with the stored answer: tags absent or
// not an array count as [], id and pubkey that are not strings as "", created_at and kind as
// the numbers stored for them (0 when not numbers). Allocates nothing.
void describe_stored_event(const cJSON* event, filter_event_t* view);

// The summary of a filter's criteria.
filter_summary_t summarize_subscription_filter(const subscription_filter_t* filter);

// 0 when the filter with this summary cannot match the event; 1 when it may.
int filter_summary_may_match(const filter_summary_t* filter, const filter_summary_t* event);

// event_matches_filter over an event already described.
int filter_event_matches(const filter_event_t* view, const subscription_filter_t* filter);

// 1 when text starts with the NUL-ended prefix: the prefix rule of authors and ids (tag values
// match whole).
int text_has_prefix(const char* text, size_t text_length, const char* prefix);

// True for a tag criterion's member name: '#' and at least one more character.
int is_tag_filter_name(const char* name);
