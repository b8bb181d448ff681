// The relay's outbound framing (outbound.h) for the dispatcher target, linked in place of it.
// Each message is recorded as the relay sends it and must read back as one of the relay's four
// message shapes (and the negentropy replies), addressed to an open connection.
#include "outbound_sink.h"

#include <cjson/cJSON.h>

#include <cstring>
#include <set>
#include <string>

#include "fuzz_check.h"
#include "handles.h"
#include "net/outbound.h"
#include "net/websocket_server.h"

std::vector<sent_message_t> g_sent_messages;

namespace {

std::set<struct lws*> g_open_connections;

bool is_string_at(const cJSON* array, int index) {
    return cJSON_IsString(cJSON_GetArrayItem(array, index));
}

// A NEG-MSG's message: lowercase hex of a message in our protocol version ("61…").
bool is_negentropy_hex(const cJSON* item) {
    if (!cJSON_IsString(item)) return false;
    const std::string hex = item->valuestring;
    if (hex.size() < 2 || hex.size() % 2 != 0 || hex.compare(0, 2, "61") != 0) return false;
    return hex.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A NEG-ERR's reason: one of its machine-readable prefixes, then the text.
bool is_negentropy_reason(const cJSON* item) {
    if (!cJSON_IsString(item)) return false;
    const std::string reason = item->valuestring;
    for (const char* prefix : {"invalid: ", "blocked: ", "closed: ", "error: "}) {
        if (reason.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// ["OK", id, bool, text], ["EOSE", id], ["EVENT", id, {…}], ["CLOSED", id, text],
// ["NEG-MSG", id, hex] or ["NEG-ERR", id, reason].
bool has_relay_message_shape(const cJSON* message) {
    if (!cJSON_IsArray(message) || !is_string_at(message, 0) || !is_string_at(message, 1))
        return false;
    const char* type = cJSON_GetArrayItem(message, 0)->valuestring;
    const int size = cJSON_GetArraySize(message);
    if (std::strcmp(type, "OK") == 0)
        return size == 4 && cJSON_IsBool(cJSON_GetArrayItem(message, 2)) &&
               is_string_at(message, 3);
    if (std::strcmp(type, "EOSE") == 0) return size == 2;
    if (std::strcmp(type, "EVENT") == 0)
        return size == 3 && cJSON_IsObject(cJSON_GetArrayItem(message, 2));
    if (std::strcmp(type, "CLOSED") == 0) return size == 3 && is_string_at(message, 2);
    if (std::strcmp(type, "NEG-MSG") == 0)
        return size == 3 && is_negentropy_hex(cJSON_GetArrayItem(message, 2));
    if (std::strcmp(type, "NEG-ERR") == 0)
        return size == 3 && is_negentropy_reason(cJSON_GetArrayItem(message, 2));
    return false;
}

}  // namespace

void sink_set_open(struct lws* wsi, bool open) {
    if (open) {
        g_open_connections.insert(wsi);
    } else {
        g_open_connections.erase(wsi);
    }
}

int send_relay_text(struct lws* wsi, const outbound_part_t* parts, int count, outbound_type_t) {
    FUZZ_CHECK(g_open_connections.count(wsi) == 1);
    if (parts == nullptr) return -1;
    std::string text;
    for (int i = 0; i < count; ++i) text.append(parts[i].text, parts[i].length);
    // Every message reads back as a relay message, whether cJSON printed it or the relay wrote
    // it as text itself.
    json_ptr again(cJSON_ParseWithLength(text.data(), text.size()));
    FUZZ_CHECK(has_relay_message_shape(again.get()));
    g_sent_messages.push_back({wsi, std::move(text)});
    return 0;
}

int send_relay_message(struct lws* wsi, const cJSON* message, outbound_type_t type) {
    if (message == nullptr) return -1;
    json_text_ptr text(cJSON_Print(message));
    FUZZ_CHECK(text != nullptr);
    const outbound_part_t part = {text.get(), std::strlen(text.get())};
    return send_relay_text(wsi, &part, 1, type);
}

void write_queued_messages(struct lws*) {}
void close_connection(per_session_data* pss) { pss->outbound.overflowed = 1; }
void outbound_go_away(per_session_data*) {}
void outbound_close_with(per_session_data*, int, const char*) {}
int outbound_go_away_all(void) { return 0; }
bool outbound_connections_open(void) { return false; }
void outbound_settle(per_session_data*, uint64_t, bool) {}
void outbound_register_connection(per_session_data*) {}
void outbound_unregister_connection(per_session_data*) {}
