// Signed events for the benchmarks that publish: distinct notes (kind 1 unless asked otherwise),
// made before anything is timed, with the message a client sends and the row the relay stores for
// each.
#pragma once

#include <cjson/cJSON.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <utils.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "events/event_serialize.h"
#include "handles.h"

namespace bench {

// One event as sent, and the row the relay stores for it.
struct bench_event_t {
    std::string message;  // ["EVENT", {...}]
    std::string id, pubkey, content, sig, tags_text;
    int64_t created_at;
    int32_t kind;
};

inline std::string hex(const unsigned char* bytes, size_t count) {
    std::string out(count * 2, '\0');
    nostr_bytes_to_hex(bytes, count, out.data());
    return out;
}

// Distinct notes of about 300 bytes with three tags, signed by one of 16 keys in turn, each
// newer than the one before: kind 1 by default. With addresses > 0 each event has a d tag too,
// one of that many per key (for addressable kinds: every key's stream goes round its addresses).
inline std::vector<bench_event_t> make_events(size_t count, int salt, int32_t kind = 1,
                                              size_t addresses = 0) {
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
    std::vector<bench_event_t> events;
    events.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        unsigned char seckey[32] = {0};
        seckey[30] = static_cast<unsigned char>(salt + 1);
        seckey[31] = static_cast<unsigned char>(i % 16 + 1);
        secp256k1_keypair keypair;
        secp256k1_xonly_pubkey xonly;
        unsigned char pub[32], id[32], sig[64];
        if (secp256k1_keypair_create(ctx, &keypair, seckey) != 1 ||
            secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &keypair) != 1)
            std::abort();
        secp256k1_xonly_pubkey_serialize(ctx, pub, &xonly);
        bench_event_t e;
        e.pubkey = hex(pub, 32);
        e.created_at = 1700000000 + static_cast<int64_t>(i);
        e.kind = kind;
        e.content = "Benchmark note " + std::to_string(salt) + "/" + std::to_string(i) +
                    ": a line of ordinary text, long enough to look like a short post on a "
                    "relay, with a \"quote\" and a second line.\nThat is all for now, thanks "
                    "for reading this far down the note.";
        const std::string d =
            addresses > 0 ? ",[\"d\",\"article-" + std::to_string(i / 16 % addresses) + "\"]" : "";
        json_ptr tags(cJSON_Parse(("[[\"e\",\"" + std::string(64, 'a') + "\"],[\"p\",\"" +
                                   e.pubkey + "\"],[\"t\",\"bench\"]" + d + "]")
                                      .c_str()));
        event_serialization_t text{};
        serialize_event_for_id(e.pubkey.c_str(), e.created_at, e.kind, tags.get(),
                               e.content.c_str(), EVENT_ESCAPE_NIP01, &text);
        nostr_sha256(reinterpret_cast<const unsigned char*>(text.text.get()), text.length, id);
        if (secp256k1_schnorrsig_sign32(ctx, sig, id, &keypair, nullptr) != 1) std::abort();
        e.id = hex(id, 32);
        e.sig = hex(sig, 64);
        json_text_ptr tags_text(cJSON_Print(tags.get()));
        e.tags_text = tags_text.get();

        json_ptr event(cJSON_CreateObject());
        cJSON_AddStringToObject(event.get(), "id", e.id.c_str());
        cJSON_AddStringToObject(event.get(), "pubkey", e.pubkey.c_str());
        cJSON_AddNumberToObject(event.get(), "created_at", static_cast<double>(e.created_at));
        cJSON_AddNumberToObject(event.get(), "kind", e.kind);
        cJSON_AddItemToObject(event.get(), "tags", tags.release());
        cJSON_AddStringToObject(event.get(), "content", e.content.c_str());
        cJSON_AddStringToObject(event.get(), "sig", e.sig.c_str());
        json_text_ptr printed(cJSON_PrintUnformatted(event.get()));
        e.message = std::string("[\"EVENT\",") + printed.get() + "]";
        events.push_back(std::move(e));
    }
    secp256k1_context_destroy(ctx);
    return events;
}

}  // namespace bench
