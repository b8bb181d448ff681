// NIP-01 exchanges for the tests, read with cJSON.
#include "relay_messages.h"

#include <cjson/cJSON.h>

#include <memory>

namespace {

struct json_deleter {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
using json_tree = std::unique_ptr<cJSON, json_deleter>;

std::string string_at(const cJSON* array, int index) {
    const cJSON* item = cJSON_GetArrayItem(array, index);
    return cJSON_IsString(item) ? item->valuestring : "";
}

}  // namespace

std::string event_id_of(const std::string& event_json) {
    json_tree event(cJSON_Parse(event_json.c_str()));
    const cJSON* id = cJSON_GetObjectItem(event.get(), "id");
    return cJSON_IsString(id) ? id->valuestring : "";
}

ok_reply_t publish_event(ws_test_client& client, const std::string& event_json, int timeout_ms) {
    ok_reply_t reply;
    const std::string id = event_id_of(event_json);
    if (!client.send_text("[\"EVENT\"," + event_json + "]")) return reply;
    while (const auto text = client.read(timeout_ms)) {
        json_tree message(cJSON_Parse(text->c_str()));
        if (string_at(message.get(), 0) != "OK" || string_at(message.get(), 1) != id) continue;
        reply.received = true;
        reply.accepted = cJSON_IsTrue(cJSON_GetArrayItem(message.get(), 2));
        reply.message = string_at(message.get(), 3);
        break;
    }
    return reply;
}

std::optional<std::vector<std::string>> request_stored_ids(ws_test_client& client,
                                                           const std::string& sub_id,
                                                           const std::string& filter_json,
                                                           int timeout_ms) {
    if (!client.send_text("[\"REQ\",\"" + sub_id + "\"," + filter_json + "]")) return std::nullopt;
    std::vector<std::string> ids;
    while (const auto text = client.read(timeout_ms)) {
        json_tree message(cJSON_Parse(text->c_str()));
        const std::string type = string_at(message.get(), 0);
        if (string_at(message.get(), 1) != sub_id) continue;
        if (type == "EOSE") return ids;
        if (type == "EVENT") {
            const cJSON* id = cJSON_GetObjectItem(cJSON_GetArrayItem(message.get(), 2), "id");
            if (cJSON_IsString(id)) ids.push_back(id->valuestring);
        }
    }
    return std::nullopt;
}
