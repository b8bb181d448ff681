// In-process connections for the subscription benchmarks: a libwebsockets context without a
// listener adopts one end of a socket pair per connection and runs the relay's own callback,
// so the code under measurement sends through the real outbound queue. Nothing is serviced
// while measuring; the queued messages are dropped between runs.
#pragma once

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>
#include <libwebsockets.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/outbound.h"
#include "net/websocket_server.h"
#include "subscriptions/subscription_manager.h"

namespace bench {

inline struct lws* g_established = nullptr;

inline int session_callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                            size_t len) {
    if (reason == LWS_CALLBACK_ESTABLISHED) g_established = wsi;
    return nostr_relay_callback(wsi, reason, user, in, len);
}

inline struct lws_protocols session_protocols[] = {
    {"nostr-relay-protocol", session_callback, sizeof(per_session_data), RX_BUFFER_SIZE, 0, nullptr,
     0},
    {nullptr, nullptr, 0, 0, 0, nullptr, 0},
};

struct session_t {
    struct lws* wsi;
    per_session_data* pss;
    int client_fd;
};

inline struct lws_context* create_session_context() {
    lws_set_log_level(0, nullptr);
    struct lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN_SERVER;
    info.protocols = session_protocols;
    info.gid = -1;
    info.uid = -1;
    return lws_create_context(&info);
}

// A WebSocket connection established through the relay's callback; wsi null on failure.
inline session_t open_session(struct lws_context* context) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return {};
    g_established = nullptr;
    if (lws_adopt_socket(context, fds[0]) == nullptr) return {};
    const char request[] =
        "GET / HTTP/1.1\r\nHost: bench\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: nostr-relay-protocol\r\n\r\n";
    if (write(fds[1], request, sizeof request - 1) != static_cast<ssize_t>(sizeof request - 1)) {
        return {};
    }
    for (int i = 0; i < 200 && g_established == nullptr; ++i) lws_service(context, 10);
    if (g_established == nullptr) return {};
    struct lws* wsi = g_established;
    return {wsi, static_cast<per_session_data*>(lws_wsi_user(wsi)), fds[1]};
}

// Drops what the relay queued for the session since the last call; the number of bytes.
inline size_t drop_queued(const session_t& session) {
    const size_t bytes = session.pss->outbound.queued_bytes;
    outbound_queue_clear(&session.pss->outbound);
    return bytes;
}

// Broadcasts event to the registered subscriptions once per iteration of state, dropping what
// the sessions were queued after each outside the timing. The seconds spent broadcasting; the
// deliveries made are added to *deliveries.
inline double timed_broadcasts(benchmark::State& state, const cJSON* event,
                               const std::vector<session_t>& sessions, int64_t* deliveries) {
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        *deliveries += broadcast_event_to_subscriptions(event);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.PauseTiming();
        for (const auto& s : sessions) drop_queued(s);
        state.ResumeTiming();
    }
    return seconds;
}

}  // namespace bench
