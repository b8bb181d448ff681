// Plain TCP client sockets for the end-to-end tests.
#include "raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

// Drives a blocking IPv4 socket by hand and builds the bytes of WebSocket handshakes and client
// frames. connect must succeed before send, read or wait_closed are of use; fd is the only state
// and is -1 while no socket is held. The reading methods poll against a fixed deadline, so a slow
// trickle of bytes cannot stretch the wait. websocket_frame only returns bytes, which the caller
// passes to send, so a test can split or distort them first.
raw_socket::~raw_socket() { close(); }

// Resetting fd makes a second close, or the destructor after a close, do nothing.
void raw_socket::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool raw_socket::connect(int port) {
    close();
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close();
        return false;
    }
    return true;
}

bool raw_socket::send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write
        // to a closed peer into an error instead of a SIGPIPE that would end the test program.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::string raw_socket::read(int timeout_ms, size_t max) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got.size() < max) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
        // An HTTP answer ends the read at the blank line after its headers, so a handshake need
        // not wait out the time-out. Other data is gathered until the deadline, max or the peer's
        // close.
        if (got.find("\r\n\r\n") != std::string::npos && got.rfind("HTTP/", 0) == 0) break;
    }
    return got;
}

bool raw_socket::wait_closed(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Data that arrives before the close is thrown away; a reset connection counts as closed,
        // like end of file.
        if (n <= 0) return true;
    }
}

std::string websocket_upgrade_request() {
    return "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

bool raw_socket::websocket_handshake(int timeout_ms) {
    if (!send(websocket_upgrade_request())) return false;
    return read(timeout_ms).rfind("HTTP/1.1 101", 0) == 0;
}

std::string websocket_frame(uint8_t opcode, const std::string& payload, bool fin,
                            uint64_t length_override) {
    std::string frame;
    frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0f)));
    // Zero means no override, so a false length of 0 cannot be asked for. Any other value forces
    // the 64-bit form, even when it is small, while the payload bytes written stay the real ones.
    const uint64_t length = length_override != 0 ? length_override : payload.size();
    if (length_override == 0 && length < 126) {
        frame.push_back(static_cast<char>(0x80 | length));
    } else if (length_override == 0 && length < 65536) {
        // The high bit marks the frame as masked and 126 announces a 16-bit length, high byte
        // first: 300 is written as 0x01 0x2c.
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(length >> 8));
        frame.push_back(static_cast<char>(length & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    // A fixed mask keeps frames repeatable: "hi" with opcode 1 and fin becomes 81 82 12 34 56 78
    // 7a 5d.
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i)
        frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
    return frame;
}
