// The outbound framing replaced for the dispatcher target: messages are checked and recorded
// instead of being queued on a connection.
#pragma once

#include <string>
#include <vector>

struct lws;

// One message that the relay sent: to which connection, as its printed text.
struct sent_message_t {
    struct lws* wsi;
    std::string text;
};

// Every message sent since the target last cleared it, in order.
extern std::vector<sent_message_t> g_sent_messages;

// Tells the sink whether wsi's connection is open; a message to a closed one is a fault.
void sink_set_open(struct lws* wsi, bool open);
