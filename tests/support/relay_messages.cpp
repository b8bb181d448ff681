// NIP-01 exchanges for the tests, read with cJSON.
#include "relay_messages.h"

#include <cjson/cJSON.h>

#include "handles.h"
#include "test_json.h"

// Sends one client message and then reads the connection until the matching reply turns up,
// passing over unrelated messages. publish_event matches on the event's id, request_stored_ids on
// the subscription id, so leftovers of earlier exchanges on the same client are not mistaken for
// the answer. timeout_ms is handed to each read anew, not to the exchange as a whole.
ok_reply_t publish_event(ws_test_client& client, const std::string& event_json, int timeout_ms) {
    ok_reply_t reply;
    const std::string id = json_string_member(event_json, "id");
    if (!client.send_text("[\"EVENT\"," + event_json + "]")) return reply;
    while (const auto text = client.read(timeout_ms)) {
        json_ptr message(cJSON_Parse(text->c_str()));
        if (json_string_element(message.get(), 0) != "OK" ||
            json_string_element(message.get(), 1) != id)
            continue;
        reply.received = true;
        // A missing third element counts as not accepted, since cJSON_IsTrue is false for null.
        reply.accepted = cJSON_IsTrue(cJSON_GetArrayItem(message.get(), 2));
        reply.message = json_string_element(message.get(), 3);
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
        json_ptr message(cJSON_Parse(text->c_str()));
        const std::string type = json_string_element(message.get(), 0);
        if (json_string_element(message.get(), 1) != sub_id) continue;
        // An empty list means that EOSE came with no stored events; nullopt is kept for a failed
        // send or reads that ended without EOSE.
        if (type == "EOSE") return ids;
        if (type == "EVENT") {
            const cJSON* id = cJSON_GetObjectItem(cJSON_GetArrayItem(message.get(), 2), "id");
            if (cJSON_IsString(id)) ids.push_back(id->valuestring);
        }
    }
    return std::nullopt;
}

bool serves_a_new_client(int port, const std::string& filter_json) {
    ws_test_client client;
    if (!client.connect(port)) return false;
    // Only the arrival of EOSE counts, so a relay with an empty database passes too.
    return request_stored_ids(client, "probe", filter_json).has_value();
}
