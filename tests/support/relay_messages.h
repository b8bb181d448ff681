// Client-side NIP-01 messages for the fault and load tests: publish and read the OK, subscribe
// and read to EOSE, over a ws_test_client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ws_test_client.h"

// The answer to one EVENT: whether an OK for the id came, and its accepted flag and message.
struct ok_reply_t {
    bool received = false;
    bool accepted = false;
    std::string message;
};

// Sends ["EVENT", event] and reads until the OK for its id (other messages are skipped).
ok_reply_t publish_event(ws_test_client& client, const std::string& event_json,
                         int timeout_ms = 5000);

// Whether a new connection to the relay on port gets its EOSE for a REQ of filter_json: the
// relay still serves clients.
bool serves_a_new_client(int port, const std::string& filter_json = "{\"limit\":1}");

// Sends ["REQ", sub_id, filter] and gathers the stored EVENT messages' event ids until EOSE.
// Nullopt when no EOSE came.
std::optional<std::vector<std::string>> request_stored_ids(ws_test_client& client,
                                                           const std::string& sub_id,
                                                           const std::string& filter_json,
                                                           int timeout_ms = 5000);
