// EVENT messages refused before verification, against the real relay: too large, not valid
// JSON, holding escaped NULs. Each gets its OK false when its id can be read, none otherwise,
// and the connection goes on serving.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>

#include "event_signer.h"
#include "relay_limits.h"
#include "relay_messages.h"
#include "relay_test.h"
#include "sqlite_fixture.h"
#include "ws_test_client.h"

namespace {

using EventRefusals = relay_test;

// The size is spelled out here while the cases below use MAX_MESSAGE_SIZE, so the two have to be
// changed together.
constexpr const char* TOO_LARGE = "invalid: event is larger than 131072 bytes";
constexpr const char* NOT_JSON = "invalid: event is not valid JSON";
constexpr const char* HOLDS_NUL = "invalid: NUL characters are not supported";
// Both placeholders consist of characters that JSON does not escape, so they appear unchanged in
// the serialized event, and neither contains the other, so a search for one cannot hit the other.
constexpr const char* PLACEHOLDER = "@content@";
constexpr const char* TAG_PLACEHOLDER = "@tag@";

// The key is made at the first call and kept, so the pubkey put into a serialization and the key
// that signs it always belong together.
const test_signer_t& dave() {
    static const test_signer_t signer = make_test_signer(4);
    return signer;
}

// Replaces the first occurrence only. If from is missing, the test is marked as failed and the
// text comes back unchanged.
std::string replace_once(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The id of a signed event's text: the signer writes it first, as {"id":"<64 hex>", ...
std::string leading_id(const std::string& event) {
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(event.rfind("{\"id\":\"", 0), 0u) << event.substr(0, 80);
    // The prefix {"id":" is 7 characters long, and the 64 hex digits follow it directly.
    return event.substr(7, 64);
}

// The event with its id member moved from the front (where the signer writes it) to the end,
// as nostr-tools writes it.
std::string with_id_last(const std::string& event) {
    // The id is hex and holds no comma, so the first comma ends the id member. For
    // {"id":"ab","kind":1} this takes "id":"ab", and the result is {"kind":1,"id":"ab"}. The
    // length does not change, so an event over the size limit stays over it.
    const std::string id_member = event.substr(1, event.find(',') - 1);
    return "{" + event.substr(event.find(',') + 1, event.size() - event.find(',') - 2) + "," +
           id_member + "}";
}

// A correctly signed event whose JSON text holds content_json in place of its content and
// tag_json in place of the value of its one "t" tag (JSON string text without the quotes, as a
// client writes it): id and sig are over that text, which the signer's own parser would change.
std::string event_with_raw_strings(const std::string& content_json, const std::string& tag_json,
                                   int64_t created_at) {
    test_event_t event{.created_at = created_at,
                       .tags = std::string("[[\"t\",\"") + TAG_PLACEHOLDER + "\"]]",
                       .content = PLACEHOLDER};
    // Content is filled in before the tag, so content_json must not contain the tag placeholder
    // itself.
    auto raw = [&](std::string text) {
        return replace_once(replace_once(text, PLACEHOLDER, content_json), TAG_PLACEHOLDER,
                            tag_json);
    };
    // The same replacement is applied twice: to the serialization that is hashed and signed, and
    // to the finished event text. Were only one of them changed, the id and signature would not
    // belong to the text that is sent.
    return raw(
        sign_test_event_over(dave(), event, raw(client_serialization(dave().pubkey, event))));
}

// The ["EVENT", event] message of exactly size bytes (content of 'x's, signed).
std::string event_message_of_size(size_t size, int64_t created_at) {
    test_event_t event{.created_at = created_at, .content = ""};
    // With empty content this is the length of everything else in the message. The id and
    // signature have a fixed length and each 'x' adds exactly one byte, so size - bare of them
    // reach size. The subtraction is unsigned, so size must not be smaller than bare.
    const size_t bare = ("[\"EVENT\"," + sign_test_event(dave(), event) + "]").size();
    event.content = std::string(size - bare, 'x');
    return "[\"EVENT\"," + sign_test_event(dave(), event) + "]";
}

// The next message, which must be ["OK", id, accepted, reason].
ok_reply_t read_ok(ws_test_client& client, const std::string& id) {
    // When nothing arrives in time this is returned with received still unset, which callers check
    // before they look at the other members.
    ok_reply_t reply;
    const auto text = client.read(5000);
    if (!text) return reply;
    cJSON* message = cJSON_Parse(text->c_str());
    const cJSON* type = cJSON_GetArrayItem(message, 0);
    const cJSON* ok_id = cJSON_GetArrayItem(message, 1);
    const cJSON* reason = cJSON_GetArrayItem(message, 3);
    // The cJSON functions accept null, so a reply that is not JSON, is too short or is of another
    // type ends here as not received. An OK for another id counts as not received too.
    reply.received = cJSON_IsString(type) && std::string(type->valuestring) == "OK" &&
                     cJSON_IsString(ok_id) && ok_id->valuestring == id;
    reply.accepted = cJSON_IsTrue(cJSON_GetArrayItem(message, 2));
    reply.message = cJSON_IsString(reason) ? reason->valuestring : "<absent>";
    // The strings were copied into reply above; type, ok_id and reason point into the tree and
    // must not be used after this.
    cJSON_Delete(message);
    EXPECT_TRUE(reply.received) << *text;
    return reply;
}

// A REQ on the same connection is answered with EOSE next: nothing else was queued.
void expect_connection_goes_on(ws_test_client& client) {
    // The filter matches every event, but limit 0 asks for no stored ones, so EOSE comes at once
    // however many events the test has stored. An answer to an earlier message that should have
    // had none would be read here in place of the EOSE, so silence is proved without waiting for a
    // time-out.
    ASSERT_TRUE(client.send_text(R"(["REQ","after",{"limit":0}])"));
    const auto next = client.read(5000);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(*next, "[\"EOSE\", \"after\"]");
    // Left open, this subscription would match the events accepted in later cases, and their live
    // copies could arrive where the next OK is expected.
    ASSERT_TRUE(client.send_text(R"(["CLOSE","after"])"));
}

TEST_F(EventRefusals, OversizedEventGetsAnOkWhenItsIdCanBeRead) {
    struct size_case_t {
        const char* name;
        size_t size;
        bool id_last;
        size_t piece;  // 0: one frame
        bool accepted;
    };
    // The bound is inclusive: a message of exactly MAX_MESSAGE_SIZE bytes is accepted and one byte
    // more is refused. The larger cases check that the id is still found when it stands at either
    // end of a message far over the limit and arrives in pieces.
    constexpr size_case_t CASES[] = {
        {"one byte under the limit", MAX_MESSAGE_SIZE - 1, false, 0, true},
        {"at the limit", MAX_MESSAGE_SIZE, false, 0, true},
        {"one byte over the limit", MAX_MESSAGE_SIZE + 1, false, 0, false},
        {"over, id last", MAX_MESSAGE_SIZE + 1, true, 0, false},
        {"1 MiB, id first, in fragments", 1024 * 1024, false, 5000, false},
        {"1 MiB, id last, in fragments", 1024 * 1024, true, 5000, false},
    };
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    int64_t created_at = 1700000000;
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        // The time moves on with each case so that each event has its own id. Without that, the
        // two cases of one byte over the limit would send the same event, and their answers could
        // not be told apart.
        std::string message = event_message_of_size(c.size, ++created_at);
        ASSERT_EQ(message.size(), c.size);
        // The message starts with the 9 characters ["EVENT", and ends with one bracket, so 10
        // characters fall away and the event text remains.
        const std::string event = message.substr(9, message.size() - 10);
        const std::string id = leading_id(event);
        if (c.id_last) message = "[\"EVENT\"," + with_id_last(event) + "]";
        ASSERT_TRUE(c.piece == 0 ? client.send_text(message)
                                 : client.send_fragmented(message, c.piece));
        const ok_reply_t ok = read_ok(client, id);
        ASSERT_TRUE(ok.received) << relay.output().substr(relay.output().size() - 2000);
        EXPECT_EQ(ok.accepted, c.accepted);
        EXPECT_EQ(ok.message, c.accepted ? "" : TOO_LARGE);
        expect_connection_goes_on(client);
    }
    // Only the first two cases are accepted, so a third row would mean that a refused event was
    // stored.
    EXPECT_EQ(sql_value(relay.db_path(), "SELECT count(*) FROM events"), "2");
}

TEST_F(EventRefusals, OversizedMessageWithoutAReadableIdGetsNoAnswer) {
    // 200 KiB is 204800 bytes, so each message passes the limit of 131072 through this one string.
    // The messages are a REQ, an EVENT whose only "id" is text inside a tag, and an EVENT whose id
    // is far too long to be one.
    const std::string big(200 * 1024, 'a');
    const std::string CASES[] = {
        "[\"REQ\",\"big\",{\"authors\":[\"" + big + "\"]}]",
        "[\"EVENT\",{\"content\":\"" + big + "\",\"tags\":[[\"id\",\"decoy\"]]}]",
        "[\"EVENT\",{\"id\":\"" + big + "\"}]",
    };
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    for (const auto& message : CASES) {
        SCOPED_TRACE(message.substr(0, 30));
        ASSERT_TRUE(client.send_text(message));
        expect_connection_goes_on(client);
    }
}

TEST_F(EventRefusals, UnparsableEventGetsAnOk) {
    // A made-up id is enough here: the text is refused before an id or signature is checked, and
    // the OK only has to repeat it.
    const std::string id(64, 'd');
    const std::string surrogate = event_with_raw_strings("a\\ud800b", "t", 1700000100);
    struct unparsable_case_t {
        const char* name;
        std::string message;
        std::string id;
        bool binary;
    };
    // In the last case the byte C3 opens a two-byte UTF-8 sequence that 28 cannot continue. It
    // goes out in a binary frame because WebSocket text frames must hold valid UTF-8, and the
    // check for that could end the connection before the event is looked at.
    const unparsable_case_t CASES[] = {
        {"lone surrogate escape, as JSON.stringify writes it", "[\"EVENT\"," + surrogate + "]",
         leading_id(surrogate), false},
        {"truncated", "[\"EVENT\",{\"id\":\"" + id + "\",\"content\":\"cut", id, false},
        {"missing comma", "[\"EVENT\",{\"id\":\"" + id + "\" \"content\":\"x\"}]", id, false},
        {"invalid UTF-8 in a binary frame",
         "[\"EVENT\",{\"id\":\"" + id + "\",\"content\":\"\xc3\x28\"}]", id, true},
    };
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.binary ? client.send_binary(c.message) : client.send_text(c.message));
        const ok_reply_t ok = read_ok(client, c.id);
        ASSERT_TRUE(ok.received) << relay.output();
        EXPECT_FALSE(ok.accepted);
        EXPECT_EQ(ok.message, NOT_JSON);
        expect_connection_goes_on(client);
    }
}

TEST_F(EventRefusals, UnparsableMessagesWithoutAnEventIdGetNoAnswer) {
    // Each message fails to parse but offers no id to answer with: one is a REQ, one has "id" only
    // as a tag value, one has a number as its id and one is a NOTICE.
    const std::string CASES[] = {
        "[\"REQ\",\"s\",{\"#t\":[\"\\ud800\"]}",
        "[\"EVENT\",{\"tags\":[[\"id\",\"decoy\"]],\"content\":\"\\ud800\"}]",
        "[\"EVENT\",{\"id\":1,\"content\":\"\\ud800\"}]",
        "[\"NOTICE\",{\"id\":\"abc\"},\"\\ud800\"]",
    };
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    for (const auto& message : CASES) {
        SCOPED_TRACE(message);
        ASSERT_TRUE(client.send_text(message));
        expect_connection_goes_on(client);
    }
}

TEST_F(EventRefusals, EscapedNulIsRefusedByName) {
    struct nul_case_t {
        const char* name;
        const char* content_json;
        const char* tag_json;
        bool accepted;
    };
    constexpr nul_case_t CASES[] = {
        {"NUL in content", "a\\u0000b", "t", false},
        {"NUL alone", "\\u0000", "t", false},
        {"NUL in a tag value", "tagged", "x\\u0000y", false},
        {"an escaped backslash before u0000 is no NUL", "a\\\\u0000b", "t", true},
    };
    ws_test_client client;
    ASSERT_TRUE(client.connect(relay.port));
    int64_t created_at = 1700000200;
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.name);
        const std::string event = event_with_raw_strings(c.content_json, c.tag_json, ++created_at);
        ASSERT_TRUE(client.send_text("[\"EVENT\"," + event + "]"));
        const ok_reply_t ok = read_ok(client, leading_id(event));
        ASSERT_TRUE(ok.received) << relay.output();
        EXPECT_EQ(ok.accepted, c.accepted) << ok.message;
        EXPECT_EQ(ok.message, c.accepted ? "" : HOLDS_NUL);
        expect_connection_goes_on(client);
    }
    // Only the event with the escaped backslash was accepted, so one row is expected.
    EXPECT_EQ(sql_value(relay.db_path(), "SELECT count(*) FROM events"), "1");
}

}  // namespace
