// The per-connection authentication record: a malloc'd block, so that per_session_data stays
// plain data, holding the challenge and the proved pubkeys with a pointer to each for callers
// that want them as a list.
#include "access/connection_auth.h"

#include <cjson/cJSON.h>
#include <nostr_secp256k1.h>
#include <utils.h>

#include <cstdlib>
#include <cstring>

#include "access/auth_settings.h"
#include "handles.h"
#include "net/outbound.h"
#include "net/websocket_server.h"
#include "relay_log.h"

// The record starts zeroed, with no pubkeys and an unsent challenge. The first pubkey_count slots
// of pubkeys and pubkey_refs are filled in step and never removed singly; they go when the whole
// record is freed. Each pointer in pubkey_refs leads into this same block, so a byte copy of the
// record would still point into the old one.
struct connection_auth {
    // Two hex characters for each byte and the terminator: 16 random bytes need 33 chars.
    char challenge[2 * AUTH_CHALLENGE_BYTES + 1];
    bool challenge_sent;
    int pubkey_count;
    unsigned char pubkeys[MAX_AUTH_PUBKEYS_PER_CONNECTION][32];
    const unsigned char* pubkey_refs[MAX_AUTH_PUBKEYS_PER_CONNECTION];
};

namespace {

// A fresh challenge: random bytes from the kernel, as hex. False when none could be drawn.
bool draw_challenge(connection_auth_t* auth) {
    unsigned char bytes[AUTH_CHALLENGE_BYTES];
    if (nostr_secp256k1_get_random_bytes(bytes, sizeof bytes) != 1) return false;
    nostr_bytes_to_hex(bytes, sizeof bytes, auth->challenge);
    return true;
}

}  // namespace

int session_auth_pubkeys(const per_session_data* pss, const unsigned char* const** pubkeys) {
    const connection_auth_t* auth = pss != nullptr ? pss->auth : nullptr;
    // The list handed out lies inside the record, so it must not be used after
    // connection_auth_close. Without a record it is null and the count is 0.
    if (pubkeys != nullptr) *pubkeys = auth != nullptr ? auth->pubkey_refs : nullptr;
    return auth != nullptr ? auth->pubkey_count : 0;
}

bool session_authenticated_as(const per_session_data* pss, const unsigned char pubkey[32]) {
    const connection_auth_t* auth = pss != nullptr ? pss->auth : nullptr;
    if (auth == nullptr || pubkey == nullptr) return false;
    for (int i = 0; i < auth->pubkey_count; ++i) {
        if (std::memcmp(auth->pubkeys[i], pubkey, 32) == 0) return true;
    }
    return false;
}

bool session_is_authenticated(const per_session_data* pss) {
    return pss != nullptr && pss->auth != nullptr && pss->auth->pubkey_count > 0;
}

void connection_auth_open(struct lws* wsi, per_session_data* pss) {
    if (!g_auth_settings.enabled || pss == nullptr) return;
    auto* auth = static_cast<connection_auth_t*>(std::calloc(1, sizeof(connection_auth_t)));
    if (auth == nullptr) {
        log_error("Failed to allocate a connection's authentication record");
        return;
    }
    if (!draw_challenge(auth)) {
        log_error("Failed to draw an AUTH challenge: the connection cannot authenticate");
        std::free(auth);
        return;
    }
    // Attached only once the challenge is drawn, so code that finds a non-null pss->auth can rely
    // on a complete challenge.
    pss->auth = auth;
    // Has to follow the assignment above: send_auth_challenge finds the record through pss->auth
    // and does nothing while that is null.
    if (g_auth_settings.challenge == AUTH_CHALLENGE_ON_CONNECT) send_auth_challenge(wsi, pss);
}

void connection_auth_close(per_session_data* pss) {
    if (pss == nullptr) return;
    std::free(pss->auth);
    // With the pointer cleared, a second close frees null, which does nothing, and later queries
    // find the connection unauthenticated.
    pss->auth = nullptr;
}

void send_auth_challenge(struct lws* wsi, per_session_data* pss) {
    connection_auth_t* auth = pss != nullptr ? pss->auth : nullptr;
    if (auth == nullptr || auth->challenge_sent) return;
    json_ptr message(cJSON_CreateArray());
    // Returning before challenge_sent is set lets a later call try again.
    if (!message) return;
    cJSON_AddItemToArray(message.get(), cJSON_CreateString("AUTH"));
    cJSON_AddItemToArray(message.get(), cJSON_CreateString(auth->challenge));
    send_relay_message(wsi, message.get());
    auth->challenge_sent = true;
    // The challenge is a secret of the connection: the log shows only enough to tell two apart.
    log_formatted(log_info, LOG_LINE_SIZE, "Sent AUTH challenge %.*s... to %s",
                  AUTH_CHALLENGE_LOG_CHARS, auth->challenge, pss->client_ip);
}

const char* connection_challenge(const per_session_data* pss, bool* sent) {
    const connection_auth_t* auth = pss != nullptr ? pss->auth : nullptr;
    if (sent != nullptr) *sent = auth != nullptr && auth->challenge_sent;
    return auth != nullptr ? auth->challenge : nullptr;
}

int connection_auth_add(per_session_data* pss, const unsigned char pubkey[32]) {
    connection_auth_t* auth = pss != nullptr ? pss->auth : nullptr;
    if (auth == nullptr) return -1;
    // Comes before the limit check so that proving a known pubkey again succeeds even on a full
    // record: with 16 held, one of them gives 0 and a new one gives -1.
    if (session_authenticated_as(pss, pubkey)) return 0;
    if (auth->pubkey_count >= MAX_AUTH_PUBKEYS_PER_CONNECTION) return -1;
    // The old count is the free slot: with 2 pubkeys held, i is 2 and the count becomes 3.
    const int i = auth->pubkey_count++;
    std::memcpy(auth->pubkeys[i], pubkey, 32);
    auth->pubkey_refs[i] = auth->pubkeys[i];
    return 0;
}
