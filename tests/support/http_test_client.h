// A small HTTP/1.1 client for the end-to-end tests (Boost.Beast underneath): requests on one
// connection, each answer read with a time-out, so a test never hangs on a missing answer.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

struct http_request_t {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::pair<std::string, std::string>> headers;  // besides Host
};

struct http_answer_t {
    bool received = false;  // a whole answer was read within the time-out
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lowercase
    std::string body;
    double elapsed_ms = 0;    // from sending the request to the end of the answer
    bool keep_alive = false;  // the relay keeps the connection for another request

    // The value of a header ("" when absent); name in lowercase.
    std::string header(const std::string& name) const;
};

// Sends the requests one after another on one connection to 127.0.0.1:port, reading each
// answer within timeout_ms. The answers come in order; a missing one ends the list.
std::vector<http_answer_t> http_exchange(int port, const std::vector<http_request_t>& requests,
                                         int timeout_ms = 5000);

// One request on a connection of its own.
http_answer_t http_fetch(int port, const http_request_t& request, int timeout_ms = 5000);
