// Signed events for the reliability programs, made with the library: the id is the SHA-256 of
// the compact serialisation and the signature BIP-340 over it.
#pragma once

#include <cstdint>
#include <string>

struct signer_t {
    unsigned char seckey[32];
    std::string pubkey;  // 64 lowercase hex characters
};

// A key derived from n (the SHA-256 of a fixed text and n). Needs nostr_init.
signer_t make_signer(uint32_t n);

// A kind-1 event with one tag ["t", topic] and the content, as compact JSON; *id gets its id.
std::string make_event(const signer_t& signer, int64_t created_at, const std::string& topic,
                       const std::string& content, std::string* id);
