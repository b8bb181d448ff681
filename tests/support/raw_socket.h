// Plain TCP to the relay, for what a WebSocket library will not send: partial and slow
// handshakes, plain HTTP, hand-made frames.
#pragma once

#include <cstdint>
#include <string>

// An owned client socket on 127.0.0.1; closed with the record.
struct raw_socket {
    int fd = -1;

    raw_socket() = default;
    raw_socket(const raw_socket&) = delete;
    raw_socket& operator=(const raw_socket&) = delete;
    raw_socket(raw_socket&& other) noexcept : fd(other.fd) { other.fd = -1; }
    ~raw_socket();

    bool connect(int port);
    bool send(const std::string& bytes);
    // What arrived within timeout_ms (up to max bytes); "" when nothing came or the peer closed.
    std::string read(int timeout_ms, size_t max = 65536);
    // True once the peer has closed (read gives end of file) within timeout_ms.
    bool wait_closed(int timeout_ms);
    // Sends a WebSocket upgrade request and reads the answer; true on "101".
    bool websocket_handshake(int timeout_ms = 5000);
    void close();
};

// A WebSocket upgrade request for the relay (no subprotocol named).
std::string websocket_upgrade_request();

// One client frame: FIN as given, opcode, masked payload. length_override, when set, is written
// as the frame's 64-bit length in place of the payload's real one.
std::string websocket_frame(uint8_t opcode, const std::string& payload, bool fin = true,
                            uint64_t length_override = 0);
