// Negentropy V1 set reconciliation over (created_at, id) records: the binary messages of both
// sides (varints, bounds with id prefixes, fingerprints), as bytes. NIP-77's message layer hex
// encodes them; the relay serves the responder, `ostrel sync` drives the initiator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using neg_id_t = std::array<unsigned char, 32>;
struct neg_record_t {
    uint64_t created_at;  // below UINT64_MAX, which the protocol keeps for infinity
    neg_id_t id;
};

// The one protocol version spoken here, as its version byte.
constexpr unsigned char NEG_PROTOCOL_VERSION = 0x61;
// The smallest frame size limit honoured: a nonzero limit below it is taken as this. It holds
// the version byte, a Skip, one range that makes progress (one id of an IdList) and the closing
// Fingerprint to infinity, so every round trip moves reconciliation forward.
constexpr size_t NEG_MIN_FRAME_SIZE = 256;

// Sorts by (created_at, id) ascending, as the protocol orders records; drops exact repeats.
void neg_sort_records(std::vector<neg_record_t>* records);

// The protocol's fingerprint of records[0, count): sum of ids mod 2^256 (little-endian),
// then the count as a varint, SHA-256 of that, its first 16 bytes.
void neg_fingerprint(const neg_record_t* records, size_t count, unsigned char out[16]);

// Responder: the answer to one message of an initiator over sorted records. 0 with *reply;
// 1 when the message asks for a protocol version we do not speak (*reply is then the single
// version byte to send back); -1 for a malformed message, with *error a short reason.
// frame_size_limit 0 = none, else *reply stays within that many bytes (at least
// NEG_MIN_FRAME_SIZE); what does not fit is left to a closing Fingerprint, which the initiator
// answers in its next message.
int neg_respond(const std::vector<neg_record_t>& records, std::string_view message,
                size_t frame_size_limit, std::string* reply, std::string* error);

// Initiator over sorted records.
struct neg_initiator_t {
    const std::vector<neg_record_t>* records;
    size_t frame_size_limit;  // 0 = none, else as for neg_respond
};

// The initiator's first message.
std::string neg_initiate(const neg_initiator_t& initiator);

// Reads the responder's message: appends to *have ids we hold that the other side lacks, to
// *need ids it holds that we lack; *next is the next message to send, empty when reconciliation
// is complete. 0, or -1 for a malformed message with *error (a reply in another protocol
// version is malformed here: we speak only NEG_PROTOCOL_VERSION).
int neg_reconcile(const neg_initiator_t& initiator, std::string_view message, std::string* next,
                  std::vector<neg_id_t>* have, std::vector<neg_id_t>* need, std::string* error);
