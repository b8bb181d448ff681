// Negentropy messages from an untrusted peer: any bytes, read by the responder and by the
// initiator over a small record set. Properties: no fault; the responder's answer is 0 with a
// message in our version, 1 with our version byte alone, or -1 with a reason; every message
// either side writes stays within the frame limit and is one the other side reads without
// error.
// Input: byte 0 picks the frame limit (0: none, else NEG_MIN_FRAME_SIZE + 8 * byte), byte 1 the
// records (count and how their times collide), the rest is the message.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "negentropy/negentropy.h"

namespace {

// Up to 95 records whose times fall in a range as narrow as one value, so that bounds need id
// prefixes; their ids come from a fixed linear congruential sequence.
std::vector<neg_record_t> make_records(uint8_t choice) {
    std::vector<neg_record_t> records(choice % 96);
    const uint64_t spread = 1 + (choice / 96);
    uint64_t state = 0x9e3779b97f4a7c15ULL * (choice + 1);
    for (auto& r : records) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        r.created_at = 100 + (state >> 33) % spread;
        for (auto& b : r.id) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            b = static_cast<unsigned char>(state >> 56);
        }
    }
    neg_sort_records(&records);
    return records;
}

bool within(const std::string& message, size_t limit) {
    return limit == 0 || message.size() <= limit;
}

void check_responder(const std::vector<neg_record_t>& records, const std::string& message,
                     size_t limit) {
    std::string reply;
    std::string error;
    const int rc = neg_respond(records, message, limit, &reply, &error);
    FUZZ_CHECK(rc == -1 || rc == 0 || rc == 1);
    if (rc == -1) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(!reply.empty() && static_cast<unsigned char>(reply[0]) == NEG_PROTOCOL_VERSION);
    if (rc == 1) {
        FUZZ_CHECK(reply.size() == 1);
        return;
    }
    FUZZ_CHECK(within(reply, limit));
    // What the responder writes, an initiator reads.
    const neg_initiator_t init = {&records, limit};
    std::string next;
    std::vector<neg_id_t> have, need;
    FUZZ_CHECK(neg_reconcile(init, reply, &next, &have, &need, &error) == 0);
    FUZZ_CHECK(within(next, limit));
}

void check_initiator(const std::vector<neg_record_t>& records, const std::string& message,
                     size_t limit) {
    const neg_initiator_t init = {&records, limit};
    std::string next;
    std::string error;
    std::vector<neg_id_t> have, need;
    if (neg_reconcile(init, message, &next, &have, &need, &error) != 0) {
        FUZZ_CHECK(!error.empty());
        return;
    }
    FUZZ_CHECK(within(next, limit));
    if (next.empty()) return;
    // What the initiator writes, a responder reads.
    std::string reply;
    FUZZ_CHECK(neg_respond(records, next, limit, &reply, &error) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t limit = data[0] == 0 ? 0 : NEG_MIN_FRAME_SIZE + 8 * size_t{data[0]};
    const std::vector<neg_record_t> records = make_records(data[1]);
    const std::string message(reinterpret_cast<const char*>(data + 2), size - 2);
    check_responder(records, message, limit);
    check_initiator(records, message, limit);
    return 0;
}
