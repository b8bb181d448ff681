// Filters: building from JSON and matching events, through one filter and through a
// subscription (whose per-filter summaries must never rule a match out).
#include <gtest/gtest.h>

#include <string>

#include "handles.h"
#include "subscriptions/subscription_filter.h"
#include "subscriptions/subscription_manager.h"

namespace {

const std::string PK = "ab" + std::string(62, '1');

// One row runs twice in the table test, on a lone filter and inside a subscription, and both runs
// must give the same result.
struct match_case_t {
    const char* name;
    // Member names are found in any letter case, so {"KINDS":[7]} is a real criterion and rejects
    // kind 1. The letter after # keeps its case: #E does not accept an "e" tag. When a name is
    // repeated, the first counts: kinds [1] followed by kinds [7] rejects kind 7.
    const char* filter;
    const char* event;
    // Compared by equality with what the matchers return, so a match has to be exactly 1, not just
    // any nonzero value.
    int expected;
};

// The rows for since and until turn on created_at 100: a bound equal to it passes, while since 101
// and until 99 fail. Changing this value means changing those rows too.
constexpr const char* EVENT_ALL =
    R"({"id":"ffee00","pubkey":"ab11","created_at":100,"kind":1,"tags":[["e","abcdef"]]})";

// An empty array is a criterion no event meets, while a member of the wrong type sets no
// condition: "kinds":[] gives 0, "kinds":"1" gives 1. Numbers are cut toward zero, so 1.9 equals 1
// and -1.9 equals -1, and huge ones clamp to one limit, which makes 1e300 equal 3e12. Authors and
// ids match by prefix, tag values only in full: "ab" accepts "ab11", but "abc" does not accept
// "abcdef". A "#e" that is not an array asks only that the event has a tags array.
const match_case_t MATCH_CASES[] = {
    {"empty filter, bare event", "{}", "{}", 1},
    {"empty filter, full event", "{}", EVENT_ALL, 1},
    {"kinds empty never passes", R"({"kinds":[]})", EVENT_ALL, 0},
    {"authors empty never passes", R"({"authors":[]})", EVENT_ALL, 0},
    {"ids empty never passes", R"({"ids":[]})", EVENT_ALL, 0},
    {"kinds not an array is ignored", R"({"kinds":"1"})", R"({"kind":7})", 1},
    {"kinds string element never matches", R"({"kinds":["1"]})", R"({"kind":1})", 0},
    {"kinds 1.9 matches kind 1", R"({"kinds":[1.9]})", R"({"kind":1})", 1},
    {"kinds 1 matches kind 1.2", R"({"kinds":[1]})", R"({"kind":1.2})", 1},
    {"kinds -1.9 matches kind -1", R"({"kinds":[-1.9]})", R"({"kind":-1})", 1},
    {"kind as string", R"({"kinds":[1]})", R"({"kind":"1"})", 0},
    {"kind missing", R"({"kinds":[1]})", R"({"pubkey":"ab"})", 0},
    {"kinds huge saturate alike", R"({"kinds":[1e300]})", R"({"kind":3e12})", 1},
    {"second of two kinds", R"({"kinds":[7,"x",1]})", R"({"kind":1})", 1},
    {"author prefix", R"({"authors":["ab"]})", R"({"pubkey":"ab11"})", 1},
    {"author prefix case matters", R"({"authors":["AB"]})", R"({"pubkey":"ab11"})", 0},
    {"empty author matches any string", R"({"authors":[""]})", R"({"pubkey":"zz"})", 1},
    {"empty author needs a string", R"({"authors":[""]})", R"({"pubkey":5})", 0},
    {"author longer than pubkey", R"({"authors":["ab111"]})", R"({"pubkey":"ab11"})", 0},
    {"author not string skipped", R"({"authors":[5,"ab"]})", R"({"pubkey":"ab11"})", 1},
    {"id prefix", R"({"ids":["ffe"]})", EVENT_ALL, 1},
    {"id other", R"({"ids":["ffd"]})", EVENT_ALL, 0},
    {"since equal", R"({"since":100})", EVENT_ALL, 1},
    {"since after", R"({"since":101})", EVENT_ALL, 0},
    {"until equal", R"({"until":100})", EVENT_ALL, 1},
    {"until before", R"({"until":99})", EVENT_ALL, 0},
    {"since 0 no bound", R"({"since":0})", R"({})", 1},
    {"since negative no bound", R"({"since":-5})", R"({})", 1},
    {"since string no bound", R"({"since":"100"})", R"({})", 1},
    {"since needs created_at", R"({"since":1})", R"({})", 0},
    {"until needs numeric created_at", R"({"until":1})", R"({"created_at":"0"})", 0},
    {"since 99.9 truncates", R"({"since":100.9})", EVENT_ALL, 1},
    {"tag prefix is no match", R"({"#e":["abc"]})", R"({"tags":[["e","abcdef"]]})", 0},
    {"tag exact", R"({"#e":["abcdef"]})", R"({"tags":[["e","abcdef"]]})", 1},
    {"tag extra items", R"({"#e":["abc"]})", R"({"tags":[["e","abc","x"]]})", 1},
    {"tag without value", R"({"#e":["abc"]})", R"({"tags":[["e"]]})", 0},
    {"tag value number", R"({"#e":["abc"]})", R"({"tags":[["e",5]]})", 0},
    {"tag name case", R"({"#e":["abc"]})", R"({"tags":[["E","abc"]]})", 0},
    {"tag other name", R"({"#e":["abc"]})", R"({"tags":[["x","abc"]]})", 0},
    {"tag not an array", R"({"#e":["abc"]})", R"({"tags":["e","abc"]})", 0},
    {"tags AND both", R"({"#e":["abc"],"#p":["def0"]})", R"({"tags":[["e","abc"],["p","def0"]]})",
     1},
    {"tags AND one missing", R"({"#e":["abc"],"#p":["def"]})", R"({"tags":[["e","abc"]]})", 0},
    {"tag value not array: no condition", R"({"#e":"abc"})", R"({"tags":[]})", 1},
    {"tag value not array still needs tags", R"({"#e":"abc"})", R"({})", 0},
    {"hash alone ignored", R"({"#":["abc"]})", R"({})", 1},
    {"tag empty values never", R"({"#e":[]})", R"({"tags":[["e","abc"]]})", 0},
    {"tag against empty tags", R"({"#e":["a"]})", R"({"tags":[]})", 0},
    {"tag empty value matches no other", R"({"#e":[""]})", R"({"tags":[["e","zz"]]})", 0},
    {"tag empty value matches empty", R"({"#e":[""]})", R"({"tags":[["e",""]]})", 1},
    {"tag equal in the first 8 bytes only", R"({"#p":["0123456789"]})",
     R"({"tags":[["p","0123456780"]]})", 0},
    {"tag long value exact", R"({"#p":["0123456789"]})", R"({"tags":[["p","0123456789"]]})", 1},
    {"tag k 1 is not 10002", R"({"#k":["1"]})", R"({"tags":[["k","10002"]]})", 0},
    {"upper-case member name KINDS", R"({"KINDS":[7]})", R"({"kind":1})", 0},
    {"#E is tag E", R"({"#E":["x"]})", R"({"tags":[["E","x"]]})", 1},
    {"#E is not tag e", R"({"#E":["x"]})", R"({"tags":[["e","x"]]})", 0},
    {"event members any case", R"({"authors":["ab"]})", R"({"PUBKEY":"ab11"})", 1},
    {"first duplicate member counts", R"({"kinds":[1],"kinds":[7]})", R"({"kind":7})", 0},
    {"all criteria",
     R"({"kinds":[1],"authors":["ab"],"ids":["ff"],"since":50,"until":150,"#e":["abcdef"]})",
     EVENT_ALL, 1},
};

// A parse failure is recorded with the offending text, but the null is still returned and the test
// goes on. ASSERT_NE can't be used here because it needs a function returning void.
json_ptr parse(const char* text) {
    json_ptr value(cJSON_Parse(text));
    EXPECT_NE(value, nullptr) << text;
    return value;
}

// Gives a non-null handle that stays the same for the whole run, since the int behind it is
// static. There is no real connection there, so it may serve as an identity but must not be
// dereferenced as an lws.
struct lws* fake_wsi() {
    static int connection;
    return reinterpret_cast<struct lws*>(&connection);
}

TEST(SubscriptionFilter, MatchesEventsAsATable) {
    for (const auto& c : MATCH_CASES) {
        SCOPED_TRACE(c.name);
        json_ptr filter_json = parse(c.filter);
        json_ptr event = parse(c.event);
        // The filter is a raw pointer that has to be freed by hand, whereas the JSON it was built
        // from is held by filter_json until the iteration ends and so outlives it.
        subscription_filter_t* filter = create_subscription_filter(filter_json.get());
        ASSERT_NE(filter, nullptr);
        EXPECT_EQ(event_matches_filter(event.get(), filter), c.expected);
        free_subscription_filter(filter);

        // Through a subscription, behind a filter that matches nothing: the summaries may only
        // skip filters that cannot match.
        const std::string pair = std::string("[{\"kinds\":[]},") + c.filter + "]";
        // For the first row this is [{"kinds":[]},{}]. The leading filter rejects every event, so
        // the subscription's answer depends on the row's own filter alone.
        json_ptr filters = parse(pair.c_str());
        subscription_t* sub = create_subscription("s", fake_wsi(), filters.get(), nullptr);
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(event_matches_subscription(event.get(), sub), c.expected);
        free_subscription(sub);
    }
}

// The broadcast matches an event as the relay stores it, where tags that are absent or not an
// array are [], so a live subscription gets what the stored answer to the same filter lists.
TEST(SubscriptionFilter, StoredEventViewCountsMissingTagsAsEmpty) {
    // Holds two expected results because the same event is described in two ways and matched after
    // each.
    struct stored_case_t {
        const char* name;
        const char* filter;
        const char* event;
        int as_sent;    // describe_filter_event
        int as_stored;  // describe_stored_event
    };
    // The views differ only in the first two rows: "#e":"abc" asks for a tags array and nothing
    // more, so the [] of the stored view satisfies it. With "#e":["abc"] an empty array is no
    // help, as it holds no such value, and both views give 0.
    constexpr stored_case_t CASES[] = {
        {"tag member not an array, no tags", R"({"#e":"abc"})", R"({"kind":1})", 0, 1},
        {"tag member not an array, tags a string", R"({"#e":"abc"})", R"({"tags":"e"})", 0, 1},
        {"tag values, no tags", R"({"#e":["abc"]})", R"({"kind":1})", 0, 0},
        {"tag values, tags an object", R"({"#e":["abc"]})", R"({"tags":{"e":"abc"}})", 0, 0},
        {"tag values, tags that hold them", R"({"#e":["abc"]})", R"({"tags":[["e","abc"]]})", 1, 1},
        {"no tag criteria, no tags", R"({"kinds":[1]})", R"({"kind":1})", 1, 1},
    };
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        json_ptr event = parse(c.event);
        const std::string pair = std::string("[{\"kinds\":[]},") + c.filter + "]";
        json_ptr filters = parse(pair.c_str());
        subscription_t* sub = create_subscription("s", fake_wsi(), filters.get(), nullptr);
        ASSERT_NE(sub, nullptr);
        // Filled twice, so each check has to follow its own describe call; moving one would test
        // the other view.
        filter_event_t view;
        describe_filter_event(event.get(), &view);
        EXPECT_EQ(subscription_matches_event(sub, &view), c.as_sent);
        describe_stored_event(event.get(), &view);
        EXPECT_EQ(subscription_matches_event(sub, &view), c.as_stored);
        // Index 1 is the row's own filter, index 0 being the one that matches nothing. Asking it
        // directly shows that the single filter agrees with the subscription.
        EXPECT_EQ(filter_event_matches(&view, sub->filter_refs[1]), c.as_stored);
        free_subscription(sub);
    }
}

TEST(SubscriptionFilter, BuildsOnlyFromObjects) {
    EXPECT_EQ(create_subscription_filter(nullptr), nullptr);
    // The text "null" parses to a real JSON node, not a null pointer, so it tests the type check,
    // unlike the nullptr call above.
    for (const char* text : {"[]", "1", "\"x\"", "null"}) {
        SCOPED_TRACE(text);
        json_ptr value = parse(text);
        EXPECT_EQ(create_subscription_filter(value.get()), nullptr);
    }
    // Freeing null must do nothing, and matching with null arguments must answer 0 instead of
    // crashing.
    free_subscription_filter(nullptr);
    EXPECT_EQ(event_matches_filter(nullptr, nullptr), 0);
    EXPECT_EQ(event_matches_subscription(nullptr, nullptr), 0);
}

TEST(SubscriptionFilter, KeepsMembersAsTheRecordDescribes) {
    // The two raw strings join into one object. It mixes usable members with ones of the wrong
    // type, a repeated "#e" and a bare "#".
    json_ptr json = parse(R"({"Kinds":[1,"a"],"since":12.9,"until":"5","limit":2.9,)"
                          R"("#e":["x"],"#":["y"],"#e":5,"#p":[]})");
    subscription_filter_t* f = create_subscription_filter(json.get());
    ASSERT_NE(f, nullptr);
    // The string "a" stays in the list although it can never match a kind.
    EXPECT_EQ(cJSON_GetArraySize(f->kinds), 2);
    // Null means the member was absent, which differs from an empty array: that one would reject
    // every event.
    EXPECT_EQ(f->authors, nullptr);
    EXPECT_EQ(f->since, 12);
    // A string is not taken as a number, so until stays 0, the value that sets no bound.
    EXPECT_EQ(f->until, 0);
    EXPECT_EQ(f->limit, 2);
    EXPECT_EQ(f->limit_given, 1);
    ASSERT_NE(f->tag_filters, nullptr);
    // Repeated tag names are all kept, in order; "#" alone is not a tag filter.
    json_text_ptr tags(cJSON_PrintUnformatted(f->tag_filters));
    // The text is compared exactly, so member order counts, and both the non-array "#e":5 and the
    // empty "#p" have to survive.
    EXPECT_STREQ(tags.get(), R"({"#e":["x"],"#e":5,"#p":[]})");
    free_subscription_filter(f);
}

// Converting an out-of-range double to an integer is undefined in C++, so the values must be
// clamped first. The time bounds clamp to 64 bits but limit to 32: 1e20 becomes 2147483647.
TEST(SubscriptionFilter, NumbersOutOfRangeSaturate) {
    json_ptr json = parse(R"({"since":1e300,"until":-1e300,"limit":1e20})");
    subscription_filter_t* f = create_subscription_filter(json.get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->since, INT64_MAX);
    EXPECT_EQ(f->until, INT64_MIN);
    EXPECT_EQ(f->limit, INT32_MAX);
    free_subscription_filter(f);
}

// Filters combine by OR: kinds 1 and 7 each satisfy one of the two, and kind 3 satisfies neither.
TEST(SubscriptionFilter, SubscriptionMatchesAnyOfItsFilters) {
    json_ptr filters = parse(R"([{"kinds":[1]},{"kinds":[7]}])");
    subscription_t* sub = create_subscription("s", fake_wsi(), filters.get(), nullptr);
    ASSERT_NE(sub, nullptr);
    // The first entry spells out std::pair so that the list's element type can be deduced; the
    // plain braces after it convert to that type.
    for (const auto& [event_text, expected] :
         {std::pair{R"({"kind":1})", 1}, {R"({"kind":7})", 1}, {R"({"kind":3})", 0}}) {
        SCOPED_TRACE(event_text);
        json_ptr event = parse(event_text);
        EXPECT_EQ(event_matches_subscription(event.get(), sub), expected);
    }
    free_subscription(sub);
}

}  // namespace
