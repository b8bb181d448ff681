// The relay's receive path from a payload to its replies: any bytes, as pieces of messages on
// two connections, go through the joining, parsing, routing, ingestion, stored queries, live
// broadcast and CLOSE, over an in-memory database, with the outbound framing replaced by a
// checking sink. Properties: no fault; every reply has a relay message's shape and goes to an
// open connection; a piece that does not end its message draws no reply; of the messages the
// relay reads (whole or joined from pieces; up to the first NUL; UTF-8 by is_valid_utf8;
// joined ones up to MAX_MESSAGE_SIZE bytes), a REQ with a string id ends in its EOSE or its
// CLOSED, and nothing follows a CLOSED for that id, a NEG-OPEN or NEG-MSG with a string id in
// NEG-MSG or NEG-ERR for it and a NEG-CLOSE in nothing, and an EVENT with a string id in its OK
// (true with "" or the duplicate text, false with an "invalid:" or "error:" reason); a message
// the relay drops unread gets no reply but an OK false naming an id it holds (and gets that OK
// when it opens with a plain id); once both connections close, no subscription and no
// negentropy session is left.
// Input: records separated by 0xff bytes. A record's first byte says which connection (bit 0)
// and whether more pieces of the message follow (bit 1); the rest is the piece.
#include <cjson/cJSON.h>
#include <libwebsockets.h>
#include <nostr_common.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "events/utf8.h"
#include "fixed_text.h"
#include "fuzz_check.h"
#include "fuzz_db.h"
#include "handles.h"
#include "negentropy/neg_session.h"
#include "net/message_dispatch.h"
#include "net/websocket_server.h"
#include "outbound_sink.h"
#include "relay_limits.h"
#include "store/database.h"
#include "store/service_pass.h"
#include "subscriptions/subscription_manager.h"

namespace {

constexpr uint8_t RECORD_SEPARATOR = 0xff;
constexpr size_t MAX_RECORDS = 64;
constexpr const char* CLEAR_TABLES_SQL =
    "DELETE FROM events; DELETE FROM event_tags; DELETE FROM subscription_events; "
    "DELETE FROM event_broadcasts;";

// The connections: a record each and an address that stands for its wsi.
struct fake_connection_t {
    alignas(16) char handle[16];
    per_session_data pss;
    std::string pieces;  // the message so far, as the client sent it
};
fake_connection_t g_connections[2];
bool g_piece_is_final = true;

struct lws* wsi_of(fake_connection_t& c) {
    return reinterpret_cast<struct lws*>(c.handle);
}

void open_connection(fake_connection_t& c) {
    std::memset(&c.pss, 0, sizeof c.pss);
    pthread_mutex_init(&c.pss.session_lock, nullptr);
    copy_truncated(c.pss.client_ip, sizeof c.pss.client_ip, "127.0.0.1");
    c.pss.established = 1;
    c.pss.wsi = wsi_of(c);
    c.pieces.clear();
    sink_set_open(wsi_of(c), true);
}

void close_connection(fake_connection_t& c) {
    nostr_relay_callback(wsi_of(c), LWS_CALLBACK_CLOSED, &c.pss, nullptr, 0);
    sink_set_open(wsi_of(c), false);
}

std::string string_at(const cJSON* array, int index) {
    const cJSON* item = cJSON_GetArrayItem(array, index);
    return cJSON_IsString(item) ? item->valuestring : std::string();
}

// The last reply to wsi among the messages sent since index from, parsed; null when none.
json_ptr last_reply_to(struct lws* wsi, size_t from) {
    for (size_t i = g_sent_messages.size(); i > from; --i) {
        if (g_sent_messages[i - 1].wsi == wsi)
            return json_ptr(cJSON_Parse(g_sent_messages[i - 1].text.c_str()));
    }
    return nullptr;
}

// The text the relay reads of a message, parsed: up to its first NUL, as a C string; null when
// the relay drops the message (too long once joined, not UTF-8) or it does not parse.
json_ptr parse_as_relay(const std::string& message, bool joined) {
    if (joined && message.size() > MAX_MESSAGE_SIZE) return nullptr;
    const std::string text(message.c_str());
    if (!is_valid_utf8(text.data(), text.size())) return nullptr;
    return json_ptr(cJSON_Parse(text.c_str()));
}

// The id that a message opening as ["EVENT",{"id":"<64 hex digits>" names; empty when it
// opens otherwise. Whatever follows that opening, the relay can read this id.
std::string leading_event_id(const std::string& message) {
    static const std::string opening = "[\"EVENT\",{\"id\":\"";
    constexpr size_t ID_LENGTH = 64;
    if (message.compare(0, opening.size(), opening) != 0) return {};
    const std::string id = message.substr(opening.size(), ID_LENGTH);
    if (id.size() != ID_LENGTH || id.find_first_not_of("0123456789abcdef") != std::string::npos ||
        message.compare(opening.size() + ID_LENGTH, 1, "\"") != 0)
        return {};
    return id;
}

// A message the relay drops unread (too long, not UTF-8, not JSON) draws at most one reply:
// an OK false for one of the two reasons, naming an id that the message holds as a string.
// One that opens with a plain event id draws that OK.
void check_dropped_replies(const std::string& message, struct lws* wsi, size_t from) {
    const size_t replies = g_sent_messages.size() - from;
    const std::string leading_id = leading_event_id(message);
    FUZZ_CHECK(replies <= 1);
    if (!leading_id.empty()) FUZZ_CHECK(replies == 1);
    if (replies == 0) return;
    json_ptr reply = last_reply_to(wsi, from);
    FUZZ_CHECK(string_at(reply.get(), 0) == "OK");
    const std::string id = string_at(reply.get(), 1);
    FUZZ_CHECK(!id.empty() && message.find('"' + id + '"') != std::string::npos);
    if (!leading_id.empty()) FUZZ_CHECK(id == leading_id);
    FUZZ_CHECK(cJSON_IsFalse(cJSON_GetArrayItem(reply.get(), 2)));
    const std::string reason = string_at(reply.get(), 3);
    FUZZ_CHECK(reason == "invalid: event is not valid JSON" ||
               reason == "invalid: event is larger than 131072 bytes");
}

// A REQ ends in EOSE or CLOSED for its id, and a CLOSED is the last message for that id.
void check_req_replies(const std::string& sub_id, struct lws* wsi, size_t from) {
    json_ptr reply = last_reply_to(wsi, from);
    const std::string last = string_at(reply.get(), 0);
    FUZZ_CHECK(last == "EOSE" || last == "CLOSED");
    FUZZ_CHECK(string_at(reply.get(), 1) == sub_id);
    bool closed = false;
    for (size_t i = from; i < g_sent_messages.size(); ++i) {
        if (g_sent_messages[i].wsi != wsi) continue;
        json_ptr message(cJSON_Parse(g_sent_messages[i].text.c_str()));
        if (string_at(message.get(), 1) != sub_id) continue;
        FUZZ_CHECK(!closed);
        closed = string_at(message.get(), 0) == "CLOSED";
    }
}

// A NEG-OPEN or NEG-MSG is answered, last, by NEG-MSG or NEG-ERR for its id; a NEG-CLOSE draws
// nothing.
void check_neg_replies(const std::string& type, const std::string& sub_id, struct lws* wsi,
                       size_t from) {
    if (type == "NEG-CLOSE") {
        FUZZ_CHECK(g_sent_messages.size() == from);
        return;
    }
    json_ptr reply = last_reply_to(wsi, from);
    const std::string last = string_at(reply.get(), 0);
    FUZZ_CHECK(last == "NEG-MSG" || last == "NEG-ERR");
    FUZZ_CHECK(string_at(reply.get(), 1) == sub_id);
}

// What a message ended by this piece must have drawn, checked against the replies it drew.
void check_replies(const std::string& message, bool joined, struct lws* wsi, size_t from) {
    json_ptr parsed = parse_as_relay(message, joined);
    if (!parsed) {
        check_dropped_replies(message, wsi, from);
        return;
    }
    if (!cJSON_IsArray(parsed.get())) return;
    const std::string type = string_at(parsed.get(), 0);
    const cJSON* second = cJSON_GetArrayItem(parsed.get(), 1);
    if (type == "REQ" && cJSON_IsString(second)) {
        check_req_replies(second->valuestring, wsi, from);
    } else if (type.rfind("NEG-", 0) == 0 && cJSON_IsString(second) &&
               (type == "NEG-OPEN" || type == "NEG-MSG" || type == "NEG-CLOSE")) {
        check_neg_replies(type, second->valuestring, wsi, from);
    } else if (type == "EVENT" && cJSON_IsObject(second)) {
        const cJSON* id = cJSON_GetObjectItem(second, "id");
        if (!cJSON_IsString(id)) return;
        json_ptr reply = last_reply_to(wsi, from);
        FUZZ_CHECK(string_at(reply.get(), 0) == "OK");
        FUZZ_CHECK(string_at(reply.get(), 1) == id->valuestring);
        // Accepted: new ("") or a duplicate; refused: the client's fault or the relay's.
        const std::string reason = string_at(reply.get(), 3);
        if (cJSON_IsTrue(cJSON_GetArrayItem(reply.get(), 2))) {
            FUZZ_CHECK(reason.empty() || reason == "duplicate: already have this event");
        } else {
            FUZZ_CHECK(reason.rfind("invalid: ", 0) == 0 || reason.rfind("error: ", 0) == 0);
        }
    }
}

void feed_record(const uint8_t* record, size_t size) {
    if (size == 0) return;
    fake_connection_t& c = g_connections[record[0] & 1];
    g_piece_is_final = (record[0] & 2) == 0;
    const char* piece = reinterpret_cast<const char*>(record + 1);
    const size_t len = size - 1;
    const size_t from = g_sent_messages.size();
    const bool joined = !c.pieces.empty();  // earlier pieces hold bytes
    // Each piece arrives in a service pass of its own, whose writes commit at its end.
    service_pass_begin();
    handle_received_payload(wsi_of(c), &c.pss, piece, len);
    service_pass_end();
    c.pieces.append(piece, len);
    if (g_piece_is_final) {
        check_replies(c.pieces, joined, wsi_of(c), from);
        c.pieces.clear();
    } else {
        FUZZ_CHECK(g_sent_messages.size() == from);
    }
}

}  // namespace

// libwebsockets' frame state, as the target sets it for each piece.
extern "C" int lws_is_final_fragment(struct lws*) { return g_piece_is_final ? 1 : 0; }
extern "C" size_t lws_remaining_packet_payload(struct lws*) { return 0; }
// The time-out of an incomplete message, which the target never reaches.
extern "C" void lws_set_timer_usecs(struct lws*, lws_usec_t) {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FUZZ_CHECK(nostr_init() == NOSTR_SUCCESS);
    g_db = open_schema_database();
    // The relay logs every message; here that is only noise and time.
    FUZZ_CHECK(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One database for the process, emptied for each input: as good as a fresh one, and a
    // hundred times faster than running the schema again.
    FUZZ_CHECK(sqlite3_exec(g_db, CLEAR_TABLES_SQL, nullptr, nullptr, nullptr) == SQLITE_OK);
    g_sent_messages.clear();
    for (auto& c : g_connections) open_connection(c);
    size_t start = 0, records = 0;
    for (size_t i = 0; i <= size && records < MAX_RECORDS; ++i) {
        if (i == size || data[i] == RECORD_SEPARATOR) {
            feed_record(data + start, i - start);
            start = i + 1;
            ++records;
        }
    }
    for (auto& c : g_connections) close_connection(c);
    FUZZ_CHECK(g_subscription_manager.total_subscriptions == 0);
    FUZZ_CHECK(neg_sessions_open() == 0 && neg_records_held() == 0);
    FUZZ_CHECK(g_subscription_manager.active_subscriptions == nullptr);
    return 0;
}
