// One fake connection in place of libwebsockets' own, for test programs that drive the sender
// (outbound.cpp) without a socket. A program includes this header in exactly one file: it
// defines the few libwebsockets calls the sender makes, which then stand in for the library's.
// lws_write records what it is given, or fails on demand.
#pragma once

#include <libwebsockets.h>

#include <cstring>
#include <string>

#include "websocket_server.h"

struct fake_socket_t {
    alignas(16) char handle[16];  // stands for the connection's wsi
    per_session_data pss;
    int write_result;  // negative: what lws_write returns
    int writes;
    int closes;         // lws_set_timeout calls that close the connection at once
    std::string* sent;  // where written bytes go (frames and all), when set
};
inline fake_socket_t g_socket;

inline struct lws* fake_wsi() { return reinterpret_cast<struct lws*>(g_socket.handle); }

// A fresh, established connection from client_ip, its writes recorded in *sent when given.
inline void open_fake_socket(const char* client_ip, std::string* sent = nullptr) {
    std::memset(static_cast<void*>(&g_socket), 0, sizeof g_socket);
    g_socket.pss.established = 1;
    g_socket.pss.wsi = fake_wsi();
    std::strcpy(g_socket.pss.client_ip, client_ip);
    g_socket.sent = sent;
}

extern "C" void* lws_wsi_user(struct lws*) { return &g_socket.pss; }
extern "C" int lws_send_pipe_choked(struct lws*) { return 0; }
extern "C" int lws_partial_buffered(struct lws*) { return 0; }
extern "C" int lws_callback_on_writable(struct lws*) { return 1; }
extern "C" int lws_write(struct lws*, unsigned char* buf, size_t len, enum lws_write_protocol) {
    ++g_socket.writes;
    if (g_socket.write_result < 0) return g_socket.write_result;
    if (g_socket.sent != nullptr) g_socket.sent->append(reinterpret_cast<char*>(buf), len);
    return static_cast<int>(len);
}
extern "C" void lws_set_timeout(struct lws*, enum pending_timeout, int secs) {
    if (secs == LWS_TO_KILL_ASYNC) ++g_socket.closes;
}
