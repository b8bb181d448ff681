// Fake connections in place of libwebsockets' own, for test programs that drive the sender
// (outbound.cpp) without a socket. A program includes this header in exactly one file: it
// defines the few libwebsockets calls the sender makes, which then stand in for the library's.
// lws_write records what it is given, or fails on demand; a socket can be made to choke.
#pragma once

#include <libwebsockets.h>

#include <cstring>
#include <string>

#include "net/websocket_server.h"

struct fake_socket_t {
    alignas(16) char handle[16];  // stands for the connection's wsi; the record's first member
    per_session_data pss;
    int write_result;  // negative: what lws_write returns
    int writes;
    int closes;         // lws_set_timeout calls that close the connection at once
    std::string* sent;  // where written bytes go (frames and all), when set
    int choked;         // the socket takes no more: lws_send_pipe_choked is true
    int writes_left;    // with choked set, writes it still takes before it chokes again
};
inline fake_socket_t g_socket;

inline fake_socket_t* fake_socket_of(struct lws* wsi) {
    return reinterpret_cast<fake_socket_t*>(wsi);
}
inline struct lws* fake_wsi(fake_socket_t* socket = &g_socket) {
    return reinterpret_cast<struct lws*>(socket->handle);
}

// Makes *socket a fresh, established connection from client_ip, its writes recorded in *sent
// when given.
inline void open_fake_socket_at(fake_socket_t* socket, const char* client_ip,
                                std::string* sent = nullptr) {
    std::memset(static_cast<void*>(socket), 0, sizeof *socket);
    socket->pss.established = 1;
    socket->pss.wsi = fake_wsi(socket);
    std::strcpy(socket->pss.client_ip, client_ip);
    socket->sent = sent;
}
inline void open_fake_socket(const char* client_ip, std::string* sent = nullptr) {
    open_fake_socket_at(&g_socket, client_ip, sent);
}

extern "C" void* lws_wsi_user(struct lws* wsi) { return &fake_socket_of(wsi)->pss; }
extern "C" int lws_send_pipe_choked(struct lws* wsi) {
    const fake_socket_t* socket = fake_socket_of(wsi);
    return socket->choked && socket->writes_left <= 0;
}
extern "C" int lws_partial_buffered(struct lws*) { return 0; }
extern "C" int lws_callback_on_writable(struct lws*) { return 1; }
extern "C" int lws_write(struct lws* wsi, unsigned char* buf, size_t len, enum lws_write_protocol) {
    fake_socket_t* socket = fake_socket_of(wsi);
    ++socket->writes;
    if (socket->writes_left > 0) --socket->writes_left;
    if (socket->write_result < 0) return socket->write_result;
    if (socket->sent != nullptr) socket->sent->append(reinterpret_cast<char*>(buf), len);
    return static_cast<int>(len);
}
extern "C" void lws_set_timeout(struct lws* wsi, enum pending_timeout, int secs) {
    if (secs == LWS_TO_KILL_ASYNC) ++fake_socket_of(wsi)->closes;
}
