// The client connection of `ostrel sync`: a libwebsockets context of its own with one client
// connection, serviced only from inside sync_client_connect and sync_client_receive, so the
// caller reads like a blocking conversation while the library keeps the socket moving both ways.
#include "tools/sync_client.h"

#include <libwebsockets.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>

namespace {

// The largest message accepted from the other relay: a page of events or a reconciliation
// message is far smaller; past this the relay is not one we can sync with.
constexpr size_t MAX_INBOUND_MESSAGE_BYTES = 64 * 1024 * 1024;
// How long one lws_service call may wait, so that a receive notices its deadline.
constexpr int SERVICE_SLICE_MS = 50;

}  // namespace

struct sync_client_t {
    lws_context* context = nullptr;
    lws* wsi = nullptr;
    bool established = false;
    bool closed = false;
    std::string error;
    std::deque<std::string> outbound;  // each with LWS_PRE bytes of headroom before the text
    std::deque<std::string> inbound;
    std::string partial;  // the fragments of the message being received
    uint64_t bytes_sent = 0;
    uint64_t bytes_received = 0;
    // lws_service waits for its own next timer whatever timeout it is given (up to half a
    // minute); this one wakes it so that a receive keeps to its deadline.
    lws_sorted_usec_list_t wake = {};
};

namespace {

sync_client_t* client_of(lws* wsi) {
    return static_cast<sync_client_t*>(lws_context_user(lws_get_context(wsi)));
}

void mark_closed(sync_client_t* client, const char* reason) {
    if (!client->closed && client->error.empty()) client->error = reason;
    client->closed = true;
    client->wsi = nullptr;
}

// Writes the oldest queued message and asks to be called again while more wait. -1 (close)
// when the write fails.
int write_next(lws* wsi, sync_client_t* client) {
    if (client->outbound.empty()) return 0;
    std::string& frame = client->outbound.front();
    const size_t length = frame.size() - LWS_PRE;
    unsigned char* text = reinterpret_cast<unsigned char*>(&frame[LWS_PRE]);
    if (lws_write(wsi, text, length, LWS_WRITE_TEXT) < static_cast<int>(length)) {
        mark_closed(client, "cannot write to the connection");
        return -1;
    }
    client->bytes_sent += length;
    client->outbound.pop_front();
    if (!client->outbound.empty()) lws_callback_on_writable(wsi);
    return 0;
}

// Joins the fragments of one message; a whole one goes to the inbound queue. -1 (close) for a
// message past MAX_INBOUND_MESSAGE_BYTES.
int receive_piece(lws* wsi, sync_client_t* client, const void* in, size_t len) {
    if (client->partial.size() + len > MAX_INBOUND_MESSAGE_BYTES) {
        mark_closed(client, "the relay sent a message that is too large");
        return -1;
    }
    client->partial.append(static_cast<const char*>(in), len);
    if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return 0;
    client->bytes_received += client->partial.size();
    client->inbound.push_back(std::move(client->partial));
    client->partial.clear();
    return 0;
}

int connection_error(sync_client_t* client, const void* in) {
    std::string reason = "cannot connect";
    if (in != nullptr) reason += std::string(": ") + static_cast<const char*>(in);
    mark_closed(client, reason.c_str());
    return 0;
}

int sync_callback(lws* wsi, lws_callback_reasons reason, void*, void* in, size_t len) {
    sync_client_t* client = client_of(wsi);
    if (client == nullptr) return 0;
    switch (reason) {
        case LWS_CALLBACK_CLIENT_ESTABLISHED:
            client->established = true;
            if (!client->outbound.empty()) lws_callback_on_writable(wsi);
            return 0;
        case LWS_CALLBACK_CLIENT_RECEIVE:
            return receive_piece(wsi, client, in, len);
        case LWS_CALLBACK_CLIENT_WRITEABLE:
            return write_next(wsi, client);
        case LWS_CALLBACK_CLIENT_CONNECTION_ERROR:
            return connection_error(client, in);
        case LWS_CALLBACK_CLIENT_CLOSED:
            mark_closed(client, "the relay closed the connection");
            return 0;
        default:
            return 0;
    }
}

const lws_protocols SYNC_PROTOCOLS[] = {
    {"ostrel-sync", sync_callback, 0, 64 * 1024, 0, nullptr, 0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

// Reads an optional ":port" and the path after the host.
int parse_port_and_path(const std::string& rest, sync_url_t* out) {
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    out->path = slash == std::string::npos ? "/" : rest.substr(slash);
    const size_t colon = authority.rfind(':');
    const bool bracketed = !authority.empty() && authority.back() == ']';
    if (colon == std::string::npos || bracketed) {
        out->host = authority;
        return out->host.empty() ? -1 : 0;
    }
    out->host = authority.substr(0, colon);
    const std::string port = authority.substr(colon + 1);
    char* end = nullptr;
    const long number = std::strtol(port.c_str(), &end, 10);
    if (port.empty() || *end != '\0' || number < 1 || number > 65535) return -1;
    out->port = static_cast<int>(number);
    return out->host.empty() ? -1 : 0;
}

void wake_up(lws_sorted_usec_list_t*) {}

// Services the context until done() holds or timeout_ms passes; at least once, so that a
// timeout of 0 still moves what the socket has.
template <typename Done>
void service_until(sync_client_t* client, int timeout_ms, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        lws_sul_schedule(client->context, 0, &client->wake, wake_up,
                         static_cast<lws_usec_t>(SERVICE_SLICE_MS) * LWS_US_PER_MS);
        if (lws_service(client->context, timeout_ms > 0 ? SERVICE_SLICE_MS : 0) < 0) {
            mark_closed(client, "the connection failed");
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) return;
    }
}

}  // namespace

int sync_parse_url(const char* url, sync_url_t* out) {
    if (url == nullptr) return -1;
    const std::string text(url);
    if (text.rfind("ws://", 0) == 0) {
        *out = {false, "", 80, "/"};
        return parse_port_and_path(text.substr(5), out);
    }
    if (text.rfind("wss://", 0) == 0) {
        *out = {true, "", 443, "/"};
        return parse_port_and_path(text.substr(6), out);
    }
    return -1;
}

void sync_client_free(sync_client_t* client) {
    if (client == nullptr) return;
    if (client->context != nullptr) {
        lws_sul_cancel(&client->wake);
        lws_context_destroy(client->context);
    }
    delete client;
}

sync_client_ptr sync_client_connect(const char* url, int timeout_ms, std::string* error) {
    sync_url_t address;
    if (sync_parse_url(url, &address) != 0) {
        *error = "not a relay address (ws://host[:port][/path] or wss://...)";
        return nullptr;
    }
    lws_set_log_level(0, nullptr);
    sync_client_ptr client(new sync_client_t);
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = SYNC_PROTOCOLS;
    info.gid = -1;
    info.uid = -1;
    info.user = client.get();
    if (address.tls) info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    client->context = lws_create_context(&info);
    if (client->context == nullptr) {
        *error = "cannot create the WebSocket client";
        return nullptr;
    }
    // The bracketed form of an IPv6 literal is for the URL only.
    std::string host = address.host;
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    lws_client_connect_info connect;
    std::memset(&connect, 0, sizeof connect);
    connect.context = client->context;
    connect.address = host.c_str();
    connect.port = address.port;
    connect.path = address.path.c_str();
    connect.host = host.c_str();
    connect.origin = host.c_str();
    connect.ssl_connection = address.tls ? LCCSCF_USE_SSL : 0;
    connect.protocol = nullptr;  // relays serve clients that name no subprotocol
    connect.pwsi = &client->wsi;
    if (lws_client_connect_via_info(&connect) == nullptr && !client->closed) {
        client->error = "cannot connect";
        client->closed = true;
    }
    sync_client_t* raw = client.get();
    service_until(raw, timeout_ms, [raw] { return raw->established || raw->closed; });
    if (!client->established) {
        *error = client->closed ? client->error : "the relay did not answer the handshake in time";
        return nullptr;
    }
    return client;
}

int sync_client_send(sync_client_t* client, std::string text) {
    if (client->closed || client->wsi == nullptr) return -1;
    std::string frame(LWS_PRE, '\0');
    frame += text;
    client->outbound.push_back(std::move(frame));
    lws_callback_on_writable(client->wsi);
    return 0;
}

int sync_client_receive(sync_client_t* client, int timeout_ms, std::string* message,
                        std::string* error) {
    service_until(client, timeout_ms,
                  [client] { return !client->inbound.empty() || client->closed; });
    if (!client->inbound.empty()) {
        *message = std::move(client->inbound.front());
        client->inbound.pop_front();
        return 1;
    }
    if (client->closed) {
        *error = client->error;
        return -1;
    }
    return 0;
}

size_t sync_client_unsent(const sync_client_t* client) { return client->outbound.size(); }

uint64_t sync_client_bytes_sent(const sync_client_t* client) { return client->bytes_sent; }

uint64_t sync_client_bytes_received(const sync_client_t* client) { return client->bytes_received; }
