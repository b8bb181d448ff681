// Boost.Beast behind ws_test_client: sync connect and writes, reads with a time-out through
// an io_context run for a bounded time, so a test never hangs on a missing answer.
#include "ws_test_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Holds the connection and what reads leave behind for later calls. Connecting and sending block
// the caller, while a read is asynchronous and makes progress only while read() runs the
// io_context. Its handler puts a message in the inbox or records the close, and read() then takes
// the oldest message. Call connect() before sending or reading.
struct ws_test_client_impl {
    net::io_context ioc;
    // Built from ioc, so it must stay declared after it.
    websocket::stream<tcp::socket> ws{ioc};
    beast::flat_buffer buffer;
    std::deque<std::string> inbox;
    // True while an async_read is outstanding, which can last over several calls of read().
    bool reading = false;
    bool is_closed = false;
    int close_code = 0;
    std::string subprotocol;
};

ws_test_client::ws_test_client() : impl_(std::make_unique<ws_test_client_impl>()) {}
ws_test_client::~ws_test_client() { close(); }

bool ws_test_client::connect(int port, bool with_subprotocol, const std::string& forwarded_for) {
    beast::error_code ec;
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    impl_->ws.next_layer().connect(endpoint, ec);
    if (ec) return false;
    impl_->ws.read_message_max(64 * 1024 * 1024);
    // Each plain write then goes out as one frame; only send_fragmented splits a message.
    impl_->ws.auto_fragment(false);
    // Must be set before the handshake, whose request it fills in. The stream keeps the lambda,
    // hence the captures by value.
    impl_->ws.set_option(websocket::stream_base::decorator(
        [with_subprotocol, forwarded_for](websocket::request_type& req) {
            if (with_subprotocol)
                req.set(beast::http::field::sec_websocket_protocol, "nostr-relay-protocol");
            if (!forwarded_for.empty()) req.set("X-Forwarded-For", forwarded_for);
        }));
    websocket::response_type response;
    impl_->ws.handshake(response, "127.0.0.1:" + std::to_string(port), "/", ec);
    if (ec) return false;
    impl_->subprotocol = std::string(response[beast::http::field::sec_websocket_protocol]);
    return true;
}

bool ws_test_client::send_text(const std::string& text) {
    beast::error_code ec;
    impl_->ws.text(true);
    impl_->ws.write(net::buffer(text), ec);
    return !ec;
}

bool ws_test_client::send_binary(const std::string& data) {
    beast::error_code ec;
    impl_->ws.binary(true);
    impl_->ws.write(net::buffer(data), ec);
    // The stream remembers the message type, so it is put back to text.
    impl_->ws.text(true);
    return !ec;
}

// The final flag is set on the last piece only: 10 bytes with piece 4 go out as 4, 4 and 2. The
// piece size must be above zero or the loop does not advance; an empty text sends nothing and
// returns true.
bool ws_test_client::send_fragmented(const std::string& text, size_t piece) {
    beast::error_code ec;
    impl_->ws.text(true);
    for (size_t at = 0; at < text.size() && !ec; at += piece) {
        const size_t n = std::min(piece, text.size() - at);
        impl_->ws.write_some(at + n >= text.size(), net::buffer(text.data() + at, n), ec);
    }
    return !ec;
}

std::optional<std::string> ws_test_client::read(int timeout_ms) {
    auto& d = *impl_;
    if (d.inbox.empty() && !d.is_closed) {
        // A read that timed out is still pending, and the stream allows just one at a time, so a
        // later call waits on it instead of starting another.
        if (!d.reading) {
            d.reading = true;
            d.ws.async_read(d.buffer, [&d](beast::error_code ec, size_t) {
                d.reading = false;
                if (ec) {
                    d.is_closed = true;
                    // Beast answers a close frame itself and ends the read with closed.
                    d.close_code = ec == websocket::error::closed ? d.ws.reason().code : 1006;
                    return;
                }
                d.inbox.push_back(beast::buffers_to_string(d.buffer.data()));
                d.buffer.consume(d.buffer.size());
            });
        }
        // The context stops once it runs out of work, and without a restart run_for would return
        // at once. It also returns early when the read completes, so the full time-out passes only
        // if nothing arrives.
        d.ioc.restart();
        d.ioc.run_for(std::chrono::milliseconds(timeout_ms));
    }
    if (d.inbox.empty()) return std::nullopt;
    std::string message = std::move(d.inbox.front());
    d.inbox.pop_front();
    return message;
}

bool ws_test_client::closed() const { return impl_->is_closed; }
int ws_test_client::close_code() const { return impl_->close_code; }
std::string ws_test_client::accepted_subprotocol() const { return impl_->subprotocol; }

// Closes the TCP socket directly, without a WebSocket close frame. The is_open check lets the
// destructor call it again after an explicit close.
void ws_test_client::close() {
    if (!impl_) return;
    beast::error_code ec;
    if (impl_->ws.next_layer().is_open()) impl_->ws.next_layer().close(ec);
}
