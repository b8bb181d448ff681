// Restricted reads: events of the restricted kinds (private inboxes: 4 and 1059 unless the file
// names others) reach only a connection authenticated as their author or as a pubkey of one of
// their p tags, in stored answers, in counts and live. A REQ or COUNT from a connection that has
// not authenticated is refused with CLOSED "auth-required: ..." when one of its filters asks for
// restricted kinds alone; a filter that names other kinds too (or no kinds) is served without
// the restricted events. Nothing changes while the setting is off.
#pragma once

#include <cjson/cJSON.h>

#include "subscriptions/subscription_filter.h"

struct lws;
struct per_session_data;

// The refusal's text, NIP-42's prefix first.
constexpr const char* CLOSED_RESTRICTED_AUTH =
    "auth-required: this filter asks only for private kinds, which are sent to their author and "
    "recipients once they authenticate";

// True when the filter object (of a REQ or COUNT) has a "kinds" list whose kinds, one or more,
// are all restricted.
bool filter_asks_only_restricted(const cJSON* filter_json);

// True when the built filter may match a restricted kind: it has no kinds, or one of them is
// restricted. False for everything while restricted reads are off.
bool filter_may_match_restricted(const subscription_filter_t* filter);

// CLOSED_RESTRICTED_AUTH when the connection has not authenticated and one of the filter
// objects of the list (the first filters_per_subscription) asks only for restricted kinds; null
// otherwise, and always while restricted reads are off.
const char* restricted_query_refusal(const cJSON* filters, const per_session_data* pss);

// Refuses a REQ or COUNT that restricted_query_refusal refuses: its challenge (when kept back),
// then ["CLOSED", sub_id, CLOSED_RESTRICTED_AUTH]. True when refused.
bool refuse_restricted_query(const char* sub_id, const cJSON* filters, struct lws* wsi,
                             per_session_data* pss);

// The pubkeys the reader has authenticated as, as a JSON list of lowercase hex texts for the
// stored-event statement: allocated by cJSON (free with cJSON_free), or null when there are none
// or memory ran out (the statement then leaves every restricted event out).
char* restricted_reader_pubkeys(const per_session_data* reader);

// The live side. A broadcast of an event of a restricted kind decodes its author and its p tags'
// pubkeys once; each matching subscription's connection is then compared with them.
struct restricted_event_t {
    bool restricted;  // of a restricted kind: the fields below are filled
    bool has_author;
    unsigned char author[32];
    unsigned char (*recipients)[32];  // the p tags' pubkeys, malloc'd; null when none
    int recipient_count;
    const cJSON* tags;  // read at each test instead when the pubkeys could not be held
    bool recipients_decoded;
};

// Fills event from the described event (which must outlive it), for a broadcast: only when its
// kind is restricted does it decode anything. Free with release_restricted_event.
void describe_restricted_event(const filter_event_t* view, restricted_event_t* event);
void release_restricted_event(restricted_event_t* event);

// True when the connection may receive the event: it is of no restricted kind, or the
// connection has authenticated as its author or as a pubkey of one of its p tags.
bool restricted_event_visible(const restricted_event_t* event, const per_session_data* pss);
