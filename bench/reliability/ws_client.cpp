// Blocking WebSocket client frames for the reliability programs.
#include "ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// send may accept only part of the bytes, so the loop resumes at the first unsent one.
// MSG_NOSIGNAL turns a write to a closed peer into a false return instead of a SIGPIPE that would
// end the process.
bool send_all(int fd, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// A hangup or socket error also counts as readable, which lets the following recv report it; a
// timeout and a failed poll both give false.
bool wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

}  // namespace

ws_client_t::~ws_client_t() { close(); }

// Resetting fd to -1 makes a second call harmless, such as the destructor's after an explicit
// close.
void ws_client_t::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// After a failure past socket creation, fd stays open until close() or the destructor releases it.
bool ws_client_t::connect(int port, int timeout_ms) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!send_all(fd, request)) return false;
    std::string answer;
    while (answer.find("\r\n\r\n") == std::string::npos) {
        if (!wait_readable(fd, timeout_ms)) return false;
        char buffer[1024];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        answer.append(buffer, static_cast<size_t>(n));
    }
    // The peer's first frames can arrive in the same recv as the handshake answer, so whatever
    // follows the blank line is kept for take_message.
    const size_t end = answer.find("\r\n\r\n") + 4;
    inbound = answer.substr(end);
    return answer.rfind("HTTP/1.1 101", 0) == 0;
}

bool ws_client_t::send_text(const std::string& text) {
    std::string frame;
    frame.push_back(static_cast<char>(0x81));
    const uint64_t n = text.size();
    // The second byte carries the mask bit 0x80 and a length below 126, or a marker for a longer
    // big-endian length: 300 bytes give 0xfe, 0x01, 0x2c.
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xff));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>(n >> shift));
    }
    const unsigned char mask[4] = {0x5a, 0xa5, 0x3c, 0xc3};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    const size_t header = frame.size();
    frame += text;
    // The mask cycles from the first payload byte, not from the frame's start, and the header
    // stays unmasked.
    for (size_t i = 0; i < text.size(); ++i) frame[header + i] ^= static_cast<char>(mask[i % 4]);
    return send_all(fd, frame);
}

// Works on inbound alone and never touches the socket. The size checks come before each read, so
// an incomplete frame stays in inbound until more bytes arrive.
std::optional<std::string> ws_client_t::take_message() {
    std::string message;
    size_t at = 0;
    for (;;) {
        if (inbound.size() < at + 2) return std::nullopt;
        const auto b0 = static_cast<unsigned char>(inbound[at]);
        const auto b1 = static_cast<unsigned char>(inbound[at + 1]);
        // The mask bit is dropped and no mask key is skipped, so frames must come unmasked, as
        // servers send them. Length bytes 126, 0x01, 0x2c give a length of 300 and a header of 4.
        uint64_t length = b1 & 0x7f;
        size_t header = 2;
        if (length == 126) {
            if (inbound.size() < at + 4) return std::nullopt;
            length = (uint64_t(uint8_t(inbound[at + 2])) << 8) | uint8_t(inbound[at + 3]);
            header = 4;
        } else if (length == 127) {
            if (inbound.size() < at + 10) return std::nullopt;
            length = 0;
            for (int i = 0; i < 8; ++i) length = (length << 8) | uint8_t(inbound[at + 2 + i]);
            header = 10;
        }
        if (inbound.size() < at + header + length) return std::nullopt;
        const unsigned opcode = b0 & 0x0f;
        // Continuation, text and binary payloads are joined alike; the FIN bit below decides when
        // the message is whole.
        if (opcode <= 2) message.append(inbound, at + header, length);
        at += header + length;
        if (opcode >= 8) {  // control frames stand alone
            inbound.erase(0, at);
            at = 0;
            if (opcode == 8) return std::nullopt;
            continue;
        }
        if (b0 & 0x80) {
            inbound.erase(0, at);
            return message;
        }
    }
}

// The socket is blocking, so MSG_DONTWAIT is what lets the loop drain it and stop; running out of
// data then counts as success.
bool ws_client_t::fill() {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            inbound.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return false;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// Parsing comes before waiting because inbound may already hold a message. The timeout starts anew
// with each wait, so a message arriving in pieces can take longer in total.
std::optional<std::string> ws_client_t::read_message(int timeout_ms) {
    for (;;) {
        if (auto message = take_message()) return message;
        if (fd < 0 || !wait_readable(fd, timeout_ms)) return std::nullopt;
        if (!fill()) {
            // fill may have appended the last bytes before it saw the close, so a final message
            // can still be there.
            if (auto message = take_message()) return message;
            return std::nullopt;
        }
    }
}
