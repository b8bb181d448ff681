// Boost.Beast behind the HTTP test client: a connect, then for each request a write and a read
// run on an io_context for a bounded time.
#include "http_test_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Sends HTTP/1.1 requests one after another over a single loopback connection and turns each
// response into a plain record. http_exchange owns the io_context, stream and read buffer and
// lends them to exchange_one for each request. There the write's handler starts the read, and the
// context runs until both are done or the time is up. The first request without a whole answer
// ends the loop, so the result can be shorter than the request list.
std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

http::request<http::string_body> make_request(int port, const http_request_t& request) {
    http::request<http::string_body> req;
    req.method_string(request.method);
    req.target(request.target);
    req.version(11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // set replaces a field of the same name, so a caller's own Host header wins over the default
    // above.
    for (const auto& [name, value] : request.headers) req.set(name, value);
    req.prepare_payload();
    return req;
}

// Writes one request and reads its answer within timeout_ms.
http_answer_t exchange_one(net::io_context& ioc, beast::tcp_stream& stream,
                           beast::flat_buffer& buffer, int port, const http_request_t& request,
                           int timeout_ms) {
    http_answer_t answer;
    const auto req = make_request(port, request);
    http::response_parser<http::string_body> parser;
    // A HEAD answer can announce a Content-Length yet carry no body; without skip the parser would
    // wait for those bytes until the time-out.
    parser.skip(request.method == "HEAD");
    parser.body_limit(1024 * 1024);
    const auto started = std::chrono::steady_clock::now();
    bool done = false;
    // The handlers hold references to this call's locals. After a time-out they may still be
    // pending, so ioc must not run again; http_exchange stops at the first missing answer.
    http::async_write(stream, req, [&](beast::error_code ec, size_t) {
        if (ec) return;
        http::async_read(stream, buffer, parser,
                         [&](beast::error_code read_ec, size_t) { done = !read_ec; });
    });
    // A context that ran out of work stays stopped, and without restart the next request's run_for
    // would return at once.
    ioc.restart();
    ioc.run_for(std::chrono::milliseconds(timeout_ms));
    if (!done) return answer;
    answer.elapsed_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    const auto& res = parser.get();
    answer.received = true;
    answer.status = res.result_int();
    for (const auto& field : res) {
        answer.headers[lowercase(std::string(field.name_string()))] = std::string(field.value());
    }
    answer.body = res.body();
    answer.keep_alive = res.keep_alive();
    return answer;
}

}  // namespace

std::string http_answer_t::header(const std::string& name) const {
    const auto found = headers.find(name);
    return found != headers.end() ? found->second : "";
}

std::vector<http_answer_t> http_exchange(int port, const std::vector<http_request_t>& requests,
                                         int timeout_ms) {
    std::vector<http_answer_t> answers;
    net::io_context ioc;
    beast::tcp_stream stream(ioc);
    beast::error_code ec;
    stream.socket().connect(
        tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)), ec);
    if (ec) return answers;
    // Shared by all requests, because a read may take in bytes beyond the end of its own answer.
    beast::flat_buffer buffer;
    for (const auto& request : requests) {
        http_answer_t answer = exchange_one(ioc, stream, buffer, port, request, timeout_ms);
        if (!answer.received) break;
        answers.push_back(std::move(answer));
    }
    stream.socket().close(ec);
    return answers;
}

http_answer_t http_fetch(int port, const http_request_t& request, int timeout_ms) {
    auto answers = http_exchange(port, {request}, timeout_ms);
    return answers.empty() ? http_answer_t{} : answers.front();
}
