// Plain HTTP requests: every one gets a whole answer at once, never a connection held open
// until libwebsockets' time-out. NIP-11 clients get the relay information document on any
// path (the WebSocket is served on any path too); browsers get CORS headers on every answer
// but the metrics page, which the operator turns on for the addresses it allows.
#include "net/http_answer.h"

#include <libwebsockets.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "config.h"
#include "events/event_text.h"
#include "metrics.h"
#include "relay_info.h"
#include "relay_log.h"

namespace {

constexpr const char* NOSTR_JSON = "application/nostr+json";
constexpr const char* TEXT_PLAIN = "text/plain; charset=utf-8";
constexpr const char* ALLOWED_METHODS = "GET, HEAD, OPTIONS";
constexpr const char* HOME_PAGE =
    "ostrel: a Nostr relay. Connect with a WebSocket client; ask with "
    "Accept: application/nostr+json for its information document.\n";
constexpr const char* NOT_FOUND_PAGE = "Not found\n";
constexpr const char* NOT_ALLOWED_PAGE = "Method not allowed\n";
constexpr const char* NO_MEMORY_PAGE = "Out of memory\n";
constexpr const char* METRICS_PATH = "/metrics";
constexpr const char* METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";
// Headers fit in this: the status line, about ten short headers.
constexpr size_t HEADER_SPACE = 1024;
constexpr size_t PATH_SIZE = 256;
constexpr size_t ACCEPT_SIZE = 512;

enum http_method_t { METHOD_GET, METHOD_HEAD, METHOD_OPTIONS, METHOD_OTHER };

// One answer: status, content type (null for none) and body ("" for none). send_body is false for
// HEAD, which gets the headers of the GET answer. cors is false for the metrics page: a web page
// in a browser on an allowed address must not read it.
struct http_reply_t {
    unsigned int status;
    const char* content_type;
    const char* body;
    bool send_body;
    bool cors = true;
};

http_method_t request_method(struct lws* wsi) {
    if (lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI) > 0) return METHOD_GET;
    if (lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0) return METHOD_HEAD;
    if (lws_hdr_total_length(wsi, WSI_TOKEN_OPTIONS_URI) > 0) return METHOD_OPTIONS;
    return METHOD_OTHER;
}

// True when the Accept header names the NIP-11 media type (among others or not; ASCII case
// ignored, as media types are).
bool accepts_nostr_json(struct lws* wsi) {
    char accept[ACCEPT_SIZE];
    if (lws_hdr_copy(wsi, accept, sizeof accept, WSI_TOKEN_HTTP_ACCEPT) <= 0) return false;
    const size_t wanted = std::strlen(NOSTR_JSON);
    for (const char* p = accept; *p != '\0'; ++p) {
        if (strncasecmp(p, NOSTR_JSON, wanted) == 0) return true;
    }
    return false;
}

// The path of a GET or HEAD request; "" when it cannot be read.
void request_path(struct lws* wsi, http_method_t method, char* path, size_t size) {
    const auto token = method == METHOD_HEAD ? WSI_TOKEN_HEAD_URI : WSI_TOKEN_GET_URI;
    if (lws_hdr_copy(wsi, path, static_cast<int>(size), token) < 0) path[0] = '\0';
}

bool add_header(struct lws* wsi, const char* name, const char* value, unsigned char** p,
                unsigned char* end) {
    return lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>(name),
                                       reinterpret_cast<const unsigned char*>(value),
                                       static_cast<int>(std::strlen(value)), p, end) == 0;
}

// CORS for browser clients (NIP-11 asks for all three), and Vary, as the answer on one path
// depends on Accept.
bool add_cors_headers(struct lws* wsi, unsigned char** p, unsigned char* end) {
    return add_header(wsi, "access-control-allow-origin:", "*", p, end) &&
           add_header(wsi, "access-control-allow-headers:", "*", p, end) &&
           add_header(wsi, "access-control-allow-methods:", ALLOWED_METHODS, p, end) &&
           add_header(wsi, "vary:", "Accept", p, end);
}

// Writes the status line, headers and body. 0 when written, -1 when the connection is to close.
int write_reply(struct lws* wsi, const http_reply_t& reply) {
    unsigned char headers[LWS_PRE + HEADER_SPACE];
    unsigned char* start = headers + LWS_PRE;
    unsigned char* p = start;
    unsigned char* end = headers + sizeof headers - 1;
    const size_t length = std::strlen(reply.body);
    if (lws_add_http_common_headers(wsi, reply.status, reply.content_type, length, &p, end) != 0 ||
        (reply.cors && !add_cors_headers(wsi, &p, end)) ||
        (reply.status == HTTP_STATUS_METHOD_NOT_ALLOWED &&
         !add_header(wsi, "allow:", ALLOWED_METHODS, &p, end)) ||
        lws_finalize_write_http_header(wsi, start, &p, end) != 0)
        return -1;
    if (!reply.send_body || length == 0) return 0;
    // lws_write needs LWS_PRE bytes of headroom before the body.
    malloc_ptr body(static_cast<char*>(std::malloc(LWS_PRE + length)));
    if (!body) return -1;
    std::memcpy(body.get() + LWS_PRE, reply.body, length);
    auto* bytes = reinterpret_cast<unsigned char*>(body.get() + LWS_PRE);
    return lws_write(wsi, bytes, length, LWS_WRITE_HTTP_FINAL) == static_cast<int>(length) ? 0 : -1;
}

// GET /metrics while metrics are on: the page to a peer the settings allow, 404 to others, as if
// there were no page.
int answer_metrics(struct lws* wsi, bool send_body) {
    if (!metrics_answered_to(wsi))
        return write_reply(wsi,
                           {HTTP_STATUS_NOT_FOUND, TEXT_PLAIN, NOT_FOUND_PAGE, send_body, false});
    text_buffer_t page{};
    text_buffer_guard guard(&page);
    if (render_metrics_page(&page) != 0 || page.data == nullptr)
        return write_reply(
            wsi, {HTTP_STATUS_INTERNAL_SERVER_ERROR, TEXT_PLAIN, NO_MEMORY_PAGE, send_body, false});
    return write_reply(wsi, {HTTP_STATUS_OK, METRICS_TYPE, page.data, send_body, false});
}

// The answer to a GET or HEAD: the metrics page when on, the document when asked for, the page
// on "/", else 404.
int answer_get(struct lws* wsi, http_method_t method) {
    const bool send_body = method == METHOD_GET;
    char path[PATH_SIZE];
    request_path(wsi, method, path, sizeof path);
    if (g_relay_config.metrics.enabled && std::strcmp(path, METRICS_PATH) == 0)
        return answer_metrics(wsi, send_body);
    if (accepts_nostr_json(wsi)) {
        json_text_ptr document = relay_info_document();
        if (!document)
            return write_reply(
                wsi, {HTTP_STATUS_INTERNAL_SERVER_ERROR, TEXT_PLAIN, NO_MEMORY_PAGE, send_body});
        return write_reply(wsi, {HTTP_STATUS_OK, NOSTR_JSON, document.get(), send_body});
    }
    if (std::strcmp(path, "/") == 0)
        return write_reply(wsi, {HTTP_STATUS_OK, TEXT_PLAIN, HOME_PAGE, send_body});
    return write_reply(wsi, {HTTP_STATUS_NOT_FOUND, TEXT_PLAIN, NOT_FOUND_PAGE, send_body});
}

int answer_method(struct lws* wsi, http_method_t method) {
    switch (method) {
        case METHOD_GET:
        case METHOD_HEAD:
            return answer_get(wsi, method);
        case METHOD_OPTIONS:
            // 200 with an empty body rather than 204, which libwebsockets would send without
            // a length and so close the connection after.
            return write_reply(wsi, {HTTP_STATUS_OK, nullptr, "", false});
        case METHOD_OTHER:
            break;
    }
    return write_reply(wsi, {HTTP_STATUS_METHOD_NOT_ALLOWED, TEXT_PLAIN, NOT_ALLOWED_PAGE, true});
}

}  // namespace

int answer_http_request(struct lws* wsi) {
    const http_method_t method = request_method(wsi);
    if (answer_method(wsi, method) != 0) {
        log_warning("Could not write an HTTP answer");
        return -1;
    }
    return lws_http_transaction_completed(wsi) != 0 ? -1 : 0;
}
