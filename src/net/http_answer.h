// Plain HTTP requests (no WebSocket upgrade), answered at once: the relay information document
// for a client that accepts application/nostr+json, a CORS preflight, a one-line page, or 404.
#pragma once

struct lws;

// Answers the HTTP request on wsi (LWS_CALLBACK_HTTP) in full: status line, headers, body.
// Returns 0 when the connection stays open for another request, -1 when it is to close (the
// answer could not be written, or libwebsockets ends the connection after it).
int answer_http_request(struct lws* wsi);
