// A WebSocket client over libwebsockets' client mode for `ostrel sync`: one connection to one
// relay, text messages sent in the order given, whole messages received, and the bytes counted
// each way (the figures a sync reports).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "handles.h"

// A relay's address: ws://host[:port][/path] (port 80 by default) or wss:// (443).
struct sync_url_t {
    bool tls;
    std::string host;
    int port;
    std::string path;  // begins with '/'
};

// Reads url into *out: 0, or -1 for another scheme, an empty host or a port outside 1..65535.
int sync_parse_url(const char* url, sync_url_t* out);

struct sync_client_t;
void sync_client_free(sync_client_t* client);
using sync_client_ptr = std::unique_ptr<sync_client_t, free_with<sync_client_free>>;

// Connects to url and completes the WebSocket handshake within timeout_ms. Null on failure,
// with *error saying why.
sync_client_ptr sync_client_connect(const char* url, int timeout_ms, std::string* error);

// Queues text as one text message; it leaves as the connection becomes writeable, after every
// message queued before it. 0, or -1 once the connection has closed.
int sync_client_send(sync_client_t* client, std::string text);

// Runs the connection until a whole message has arrived (1, with *message), timeout_ms passed
// without one (0), or the connection closed (-1, with *error). Messages already received are
// returned first, so nothing that came before a close is lost.
int sync_client_receive(sync_client_t* client, int timeout_ms, std::string* message,
                        std::string* error);

// Messages queued and not yet written to the socket.
size_t sync_client_unsent(const sync_client_t* client);

// Payload bytes of whole messages written and received so far (no framing).
uint64_t sync_client_bytes_sent(const sync_client_t* client);
uint64_t sync_client_bytes_received(const sync_client_t* client);
