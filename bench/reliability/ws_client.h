// A minimal blocking WebSocket client over a plain socket for the reliability scenarios: the
// handshake, masked text frames out, whole messages in. Small enough to leave every socket
// option and every read to the scenario (a subscriber that never reads, for one).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

struct ws_client_t {
    int fd = -1;
    std::string inbound;  // bytes received and not yet parsed

    ws_client_t() = default;
    ws_client_t(const ws_client_t&) = delete;
    ws_client_t& operator=(const ws_client_t&) = delete;
    ws_client_t(ws_client_t&& other) noexcept : fd(other.fd), inbound(std::move(other.inbound)) {
        other.fd = -1;
    }
    ~ws_client_t();

    // Connects to 127.0.0.1:port and completes the handshake; false on any failure.
    bool connect(int port, int timeout_ms = 10000);
    bool send_text(const std::string& text);
    // The next whole message; nullopt when the peer closed or nothing came within timeout_ms.
    std::optional<std::string> read_message(int timeout_ms);
    // Parses one whole message out of inbound when it holds one.
    std::optional<std::string> take_message();
    // Reads what the socket has without blocking into inbound; false once the peer closed.
    bool fill();
    void close();
};
