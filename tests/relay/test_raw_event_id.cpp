// The raw-text scanner of EVENT messages: which id it reads (the event object's own "id"
// member, never one nested inside it), when it reads none, escaped NULs, and text fed in
// pieces split anywhere giving the same answer as in one piece.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "events/raw_event_id.h"

namespace {

// One row of the table that three of the tests below share. The expected id and nul are
// independent of each other: a text can have an escaped NUL and still give its id, or have one
// inside the id and give none.
struct raw_id_case_t {
    const char* name;
    std::string text;
    const char* id;  // null: no id read
    bool nul;
};

// Has to be defined above CASES, because one row there stores ID64.c_str(). Objects in one source
// file are initialized in order of definition, and the string never changes afterwards, so that
// pointer stays valid. Its length is the longest id accepted: 64 characters are read, and 65 give
// no id at all rather than a cut one.
const std::string ID64(64, 'f');

const raw_id_case_t CASES[] = {
    // Where the id is.
    {"id first", R"(["EVENT",{"id":"abc","content":"x"}])", "abc", false},
    {"id last", R"(["EVENT",{"content":"x","tags":[],"id":"abc"}])", "abc", false},
    {"spaces everywhere", " [ \"EVENT\" ,\n{ \"id\" :\t\"abc\" } ] ", "abc", false},
    {"member name in another case, as the relay reads it", R"(["EVENT",{"ID":"abc"}])", "abc",
     false},
    {"escaped member name", R"(["EVENT",{"\u0069d":"abc"}])", "abc", false},
    {"escaped message type", R"(["\u0045VENT",{"id":"abc"}])", "abc", false},
    {"first id member counts", R"(["EVENT",{"id":"first","Id":"second"}])", "first", false},
    {"64 characters", "[\"EVENT\",{\"id\":\"" + ID64 + "\"}]", ID64.c_str(), false},
    {"numbers, literals and nesting before it",
     R"(["EVENT",{"kind":1,"created_at":-1.5e3,"x":true,"y":null,"z":[[],{}],"id":"abc"}])", "abc",
     false},
    // Decoys.
    {"id inside tags", R"(["EVENT",{"tags":[["id","decoy"]],"content":"x","id":"real"}])", "real",
     false},
    {"id inside a nested object", R"(["EVENT",{"x":{"id":"decoy"},"id":"real"}])", "real", false},
    {"id text inside content", R"(["EVENT",{"content":"\",\"id\":\"decoy","id":"real"}])", "real",
     false},
    {"escaped quotes and backslashes", R"(["EVENT",{"content":"a\"b\\","id":"real"}])", "real",
     false},
    {"only decoys", R"(["EVENT",{"tags":[["id","decoy"]],"o":{"id":"decoy"}}])", nullptr, false},
    {"id as a member value", R"(["EVENT",{"ref":"id","x":"y"}])", nullptr, false},
    // Ids that are not taken.
    {"id not a string", R"(["EVENT",{"id":123,"content":"x"}])", nullptr, false},
    {"id not a string, then a string", R"(["EVENT",{"id":[],"id":"later"}])", nullptr, false},
    {"id with an escape", R"(["EVENT",{"id":"a\u0062c"}])", nullptr, false},
    {"id of 65 characters", "[\"EVENT\",{\"id\":\"" + ID64 + "f\"}]", nullptr, false},
    {"empty id", R"(["EVENT",{"id":""}])", nullptr, false},
    {"id not ASCII", "[\"EVENT\",{\"id\":\"\xc3\xa9\"}]", nullptr, false},
    // Truncated text.
    {"cut inside the id", R"(["EVENT",{"id":"abc)", nullptr, false},
    {"cut after the id", R"(["EVENT",{"id":"abc","content":"unfinish)", "abc", false},
    {"cut before the id", R"(["EVENT",{"content":"x",)", nullptr, false},
    {"cut in the type", R"(["EVE)", nullptr, false},
    {"empty text", "", nullptr, false},
    // Not an EVENT message, or not its shape.
    {"REQ", R"(["REQ",{"id":"abc"}])", nullptr, false},
    {"type in lowercase", R"(["event",{"id":"abc"}])", nullptr, false},
    {"longer type", R"(["EVENTS",{"id":"abc"}])", nullptr, false},
    {"no array", R"({"id":"abc"})", nullptr, false},
    {"event not an object", R"(["EVENT",["id","abc"]])", nullptr, false},
    {"event third", R"(["EVENT","x",{"id":"abc"}])", nullptr, false},
    {"type not a string", R"([["EVENT"],{"id":"abc"}])", nullptr, false},
    {"member without a colon", R"(["EVENT",{"id" "abc"}])", nullptr, false},
    {"broken after the id keeps the id", R"(["EVENT",{"id":"abc" "x"}])", "abc", false},
    // Escaped NULs.
    {"NUL in content", R"(["EVENT",{"id":"abc","content":"a\u0000b"}])", "abc", true},
    {"NUL in a tag", R"(["EVENT",{"tags":[["t","\u0000"]],"id":"abc"}])", "abc", true},
    {"NUL in a member name", R"(["EVENT",{"x\u0000":1,"id":"abc"}])", "abc", true},
    {"NUL in the id", R"(["EVENT",{"id":"\u0000"}])", nullptr, true},
    {"escaped backslash before u0000", R"(["EVENT",{"id":"abc","content":"\\u0000"}])", "abc",
     false},
    {"NUL after the event", R"(["EVENT",{"id":"abc"},"\u0000"])", "abc", false},
    {"other escapes", R"(["EVENT",{"id":"abc","content":"\u0001\u0100\ud800\n"}])", "abc", false},
    {"bad unicode escape ends at a quote", R"(["EVENT",{"content":"\u12","id":"abc"}])", "abc",
     false},
};

// Checks both answers of a finished scan against its row. A failed ASSERT_NE returns from this
// helper only, so the caller goes on with its next split or row.
void expect_result(const raw_event_scan_t& scan, const raw_id_case_t& c) {
    const char* id = raw_event_scan_id(&scan);
    if (c.id == nullptr) {
        EXPECT_EQ(id, nullptr) << id;
    } else {
        ASSERT_NE(id, nullptr);
        EXPECT_STREQ(id, c.id);
    }
    EXPECT_EQ(raw_event_scan_has_nul(&scan), c.nul);
}

TEST(RawEventId, Cases) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // The temporary scan lives until the end of this full expression, so it outlasts every
        // read that expect_result makes from it.
        expect_result(raw_event_scan_text(c.text.data(), c.text.size()), c);
    }
}

TEST(RawEventId, TextSplitAtEveryOffsetGivesTheSameAnswer) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // Both ends are included, so either piece may be empty: the five characters of the "cut in
        // the type" row give six splits. The cuts also land inside escapes, member names and the
        // id, where the scanner has to carry its state over to the next feed.
        for (size_t split = 0; split <= c.text.size(); ++split) {
            SCOPED_TRACE(split);
            // A scan starts from all zeros and keeps its state between feeds, so each split needs
            // a new one.
            raw_event_scan_t scan{};
            raw_event_scan_feed(&scan, c.text.data(), split);
            raw_event_scan_feed(&scan, c.text.data() + split, c.text.size() - split);
            expect_result(scan, c);
        }
        // One byte per feed cuts at every offset at once. For the empty text nothing is fed, and
        // the untouched scan has to report no id and no NUL.
        raw_event_scan_t bytes{};
        for (const char byte : c.text) raw_event_scan_feed(&bytes, &byte, 1);
        expect_result(bytes, c);
    }
}

// Where cJSON parses the text, the id read from the raw text is the one the relay reads from
// the parsed event.
TEST(RawEventId, AgreesWithTheParsedEvent) {
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        cJSON* message = cJSON_Parse(c.text.c_str());
        // Rows that cJSON rejects, such as the truncated ones, have no parsed event to compare
        // with. cJSON_Delete accepts null, so one call serves both reasons for skipping.
        if (message == nullptr || c.id == nullptr) {
            cJSON_Delete(message);
            continue;
        }
        // cJSON_GetObjectItem ignores case and returns the first match, which is why the scanner
        // has to accept "ID" and prefer "first" over "second". It returns null when nothing
        // matches, and cJSON_IsString is false for null, so the assertion stops the test before
        // valuestring is read.
        const cJSON* id = cJSON_GetObjectItem(cJSON_GetArrayItem(message, 1), "id");
        ASSERT_TRUE(cJSON_IsString(id));
        EXPECT_STREQ(id->valuestring, c.id);
        cJSON_Delete(message);
    }
}

// The null and zero-length feeds come before the real text on the same scan. Reading "abc"
// afterwards shows that they left its state as it was.
TEST(RawEventId, MisuseReadsNothing) {
    raw_event_scan_t scan{};
    raw_event_scan_feed(&scan, nullptr, 10);
    raw_event_scan_feed(nullptr, "[", 1);
    const std::string text = R"(["EVENT",{"id":"abc"}])";
    raw_event_scan_feed(&scan, text.data(), 0);
    raw_event_scan_feed(&scan, text.data(), text.size());
    EXPECT_STREQ(raw_event_scan_id(&scan), "abc");
    EXPECT_EQ(raw_event_scan_id(nullptr), nullptr);
    EXPECT_FALSE(raw_event_scan_has_nul(nullptr));
}

}  // namespace
