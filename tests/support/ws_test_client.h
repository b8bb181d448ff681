// A small synchronous WebSocket client for the end-to-end tests (Boost.Beast underneath).
#pragma once

#include <memory>
#include <optional>
#include <string>

struct ws_test_client_impl;

struct ws_test_client {
    ws_test_client();
    ~ws_test_client();
    ws_test_client(const ws_test_client&) = delete;
    ws_test_client& operator=(const ws_test_client&) = delete;

    // Connects to ws://127.0.0.1:port/, asking for the "nostr-relay-protocol" subprotocol
    // unless with_subprotocol is false; an X-Forwarded-For header with forwarded_for when it is
    // not empty (as a proxy in front of the relay would add).
    bool connect(int port, bool with_subprotocol = true, const std::string& forwarded_for = "");
    bool send_text(const std::string& text);
    bool send_binary(const std::string& data);
    // Sends text as one message in continuation fragments of piece bytes.
    bool send_fragmented(const std::string& text, size_t piece);
    // The next message, or nullopt when none came within timeout_ms or the connection closed.
    std::optional<std::string> read(int timeout_ms = 5000);
    // True once a read found the connection closed by the relay.
    bool closed() const;
    // Once closed: the code of the relay's close frame, or 1006 when the connection ended
    // without one. 0 while open.
    int close_code() const;
    // The subprotocol the relay accepted in its handshake answer ("" for none).
    std::string accepted_subprotocol() const;
    void close();

private:
    std::unique_ptr<ws_test_client_impl> impl_;
};
