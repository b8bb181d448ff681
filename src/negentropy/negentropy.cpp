// Negentropy V1: one engine reads a message range by range over our sorted records and writes
// the answer; the responder and the initiator differ only in what they do with an IdList (the
// responder answers with its own ids there, the initiator learns the differences).
#include "negentropy/negentropy.h"

#include <utils.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint64_t INFINITY_TIMESTAMP = UINT64_MAX;
constexpr size_t ID_SIZE = 32;
constexpr size_t FINGERPRINT_SIZE = 16;
constexpr uint64_t MODE_SKIP = 0;
constexpr uint64_t MODE_FINGERPRINT = 1;
constexpr uint64_t MODE_ID_LIST = 2;
// A range that differs is split into this many Fingerprint ranges, unless it holds fewer than
// twice as many records, which are then sent as one IdList.
constexpr size_t BUCKETS = 16;
// Kept free at the end of a limited frame: a pending Skip (a 10-byte timestamp, a length, a
// 32-byte prefix and its mode: 44 bytes) and the closing Fingerprint to infinity (19 bytes).
constexpr size_t TAIL_RESERVE = 64;
constexpr size_t MAX_VARINT_SIZE = 10;
constexpr size_t MAX_BOUND_SIZE = MAX_VARINT_SIZE + 1 + ID_SIZE;
static_assert(NEG_MIN_FRAME_SIZE >=
                  1 + MAX_BOUND_SIZE + 1 + 2 * (MAX_BOUND_SIZE + 1) + 3 + ID_SIZE + TAIL_RESERVE,
              "the smallest frame holds a Skip, one id of an IdList and the closing range");

// An exclusive upper bound: a timestamp and an id prefix, zero-padded to 32 bytes.
struct bound_t {
    uint64_t timestamp = 0;
    size_t prefix_length = 0;
    neg_id_t id = {};
};

bound_t infinity_bound() {
    bound_t b;
    b.timestamp = INFINITY_TIMESTAMP;
    return b;
}

bool record_below(const neg_record_t& r, const bound_t& b) {
    if (r.created_at != b.timestamp) return r.created_at < b.timestamp;
    return std::memcmp(r.id.data(), b.id.data(), ID_SIZE) < 0;
}

int compare_bounds(const bound_t& a, const bound_t& b) {
    if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp ? -1 : 1;
    return std::memcmp(a.id.data(), b.id.data(), ID_SIZE);
}

bool records_less(const neg_record_t& a, const neg_record_t& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return std::memcmp(a.id.data(), b.id.data(), ID_SIZE) < 0;
}

// The shortest bound above prev and at most next (prev < next): the timestamp alone when they
// differ, else next's id up to and including the first byte where the ids differ.
bound_t bound_between(const neg_record_t& prev, const neg_record_t& next) {
    bound_t b;
    b.timestamp = next.created_at;
    if (prev.created_at != next.created_at) return b;
    size_t common = 0;
    while (common < ID_SIZE && prev.id[common] == next.id[common]) ++common;
    b.prefix_length = std::min(common + 1, ID_SIZE);
    std::memcpy(b.id.data(), next.id.data(), b.prefix_length);
    return b;
}

void put_varint(std::string* out, uint64_t value) {
    unsigned char digits[MAX_VARINT_SIZE];
    size_t n = 0;
    do {
        digits[n++] = static_cast<unsigned char>(value & 0x7f);
        value >>= 7;
    } while (value != 0);
    while (n-- > 0) out->push_back(static_cast<char>(digits[n] | (n > 0 ? 0x80 : 0)));
}

size_t varint_size(uint64_t value) {
    size_t n = 1;
    while (value >>= 7) ++n;
    return n;
}

// Appends b; *last_timestamp is the previous bound's timestamp in this message (0 at its start).
void put_bound(std::string* out, const bound_t& b, uint64_t* last_timestamp) {
    if (b.timestamp == INFINITY_TIMESTAMP) {
        put_varint(out, 0);
    } else {
        put_varint(out, 1 + (b.timestamp - *last_timestamp));
    }
    *last_timestamp = b.timestamp;
    put_varint(out, b.prefix_length);
    out->append(reinterpret_cast<const char*>(b.id.data()), b.prefix_length);
}

// The bytes of a message still to read, and the decoding state of its timestamps.
struct reader_t {
    const unsigned char* at;
    const unsigned char* end;
    uint64_t last_timestamp;
};

// A varint of at most 64 bits. False past the end or past 64 bits.
bool get_varint(reader_t* r, uint64_t* value) {
    uint64_t v = 0;
    while (r->at < r->end) {
        const unsigned char byte = *r->at++;
        if (v >> 57 != 0) return false;
        v = (v << 7) | (byte & 0x7f);
        if ((byte & 0x80) == 0) {
            *value = v;
            return true;
        }
    }
    return false;
}

// A timestamp that would pass the largest finite one is taken as infinity.
bool get_bound(reader_t* r, bound_t* b) {
    uint64_t encoded = 0;
    uint64_t length = 0;
    if (!get_varint(r, &encoded)) return false;
    if (encoded == 0) {
        b->timestamp = INFINITY_TIMESTAMP;
    } else {
        const uint64_t offset = encoded - 1;
        const bool past = offset >= INFINITY_TIMESTAMP - r->last_timestamp;
        b->timestamp = past ? INFINITY_TIMESTAMP : r->last_timestamp + offset;
    }
    r->last_timestamp = b->timestamp;
    if (!get_varint(r, &length) || length > ID_SIZE) return false;
    if (static_cast<size_t>(r->end - r->at) < length) return false;
    b->prefix_length = static_cast<size_t>(length);
    b->id.fill(0);
    std::memcpy(b->id.data(), r->at, b->prefix_length);
    r->at += b->prefix_length;
    return true;
}

}  // namespace

void neg_sort_records(std::vector<neg_record_t>* records) {
    std::sort(records->begin(), records->end(), records_less);
    auto same = [](const neg_record_t& a, const neg_record_t& b) {
        return a.created_at == b.created_at && a.id == b.id;
    };
    records->erase(std::unique(records->begin(), records->end(), same), records->end());
}

void neg_fingerprint(const neg_record_t* records, size_t count, unsigned char out[16]) {
    uint64_t sum[4] = {0, 0, 0, 0};  // little-endian limbs
    for (size_t i = 0; i < count; ++i) {
        uint64_t carry = 0;
        for (int limb = 0; limb < 4; ++limb) {
            uint64_t word = 0;
            for (int k = 7; k >= 0; --k) word = (word << 8) | records[i].id[limb * 8 + k];
            const uint64_t partial = sum[limb] + word;
            const uint64_t total = partial + carry;
            carry = (partial < word || total < partial) ? 1 : 0;
            sum[limb] = total;
        }
    }
    std::string input;
    for (int limb = 0; limb < 4; ++limb) {
        for (int k = 0; k < 8; ++k) input.push_back(static_cast<char>(sum[limb] >> (8 * k)));
    }
    put_varint(&input, count);
    unsigned char digest[32];
    nostr_sha256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    std::memcpy(out, digest, FINGERPRINT_SIZE);
}

namespace {

// One side's pass over one message: its records, its role, and the answer being written.
struct engine_t {
    const std::vector<neg_record_t>* records;
    bool initiator;
    size_t limit;  // 0: none
    std::string out;
    uint64_t last_timestamp = 0;  // of the answer's bounds
    bool skip_pending = false;    // ranges since the last written one are skipped
    bool closed = false;          // the frame is full: the closing Fingerprint is written
    std::vector<neg_id_t>* have = nullptr;
    std::vector<neg_id_t>* need = nullptr;
};

const neg_record_t* record_at(const engine_t& e, size_t index) { return e.records->data() + index; }

// Writes the pending Skip (up to lower) and then range into the answer when they fit the frame
// with its reserve. range is the range's bytes after its bound.
bool try_write(engine_t* e, const bound_t& lower, const bound_t& upper, std::string_view range) {
    std::string bytes;
    uint64_t last = e->last_timestamp;
    if (e->skip_pending) {
        put_bound(&bytes, lower, &last);
        put_varint(&bytes, MODE_SKIP);
    }
    put_bound(&bytes, upper, &last);
    bytes.append(range);
    if (e->limit != 0 && e->out.size() + bytes.size() + TAIL_RESERVE > e->limit) return false;
    e->out += bytes;
    e->last_timestamp = last;
    e->skip_pending = false;
    return true;
}

// Ends the answer at lower: the pending Skip, then one Fingerprint of our records from
// lower_index to the end, which the other side answers in its next message.
void close_frame(engine_t* e, const bound_t& lower, size_t lower_index) {
    if (e->skip_pending) {
        put_bound(&e->out, lower, &e->last_timestamp);
        put_varint(&e->out, MODE_SKIP);
        e->skip_pending = false;
    }
    put_bound(&e->out, infinity_bound(), &e->last_timestamp);
    put_varint(&e->out, MODE_FINGERPRINT);
    unsigned char fp[FINGERPRINT_SIZE];
    neg_fingerprint(record_at(*e, lower_index), e->records->size() - lower_index, fp);
    e->out.append(reinterpret_cast<const char*>(fp), FINGERPRINT_SIZE);
    e->closed = true;
}

// Writes one range, or closes the frame at its lower bound when it does not fit. False when
// the frame is closed.
bool write_range(engine_t* e, const bound_t& lower, size_t lower_index, const bound_t& upper,
                 std::string_view range) {
    if (try_write(e, lower, upper, range)) return true;
    close_frame(e, lower, lower_index);
    return false;
}

// Our ids in [from, to) as an IdList up to upper; when they do not all fit, as many as fit, up
// to the bound before the first left out, and the frame closes there.
bool write_id_list(engine_t* e, const bound_t& lower, size_t from, size_t to,
                   const bound_t& upper) {
    size_t count = to - from;
    if (e->limit != 0) {
        const size_t fixed =
            e->out.size() + TAIL_RESERVE + 2 * (MAX_BOUND_SIZE + 1) + varint_size(count);
        const size_t room = e->limit > fixed ? (e->limit - fixed) / ID_SIZE : 0;
        count = std::min(count, room);
    }
    if (count == 0 && from != to) {
        close_frame(e, lower, from);
        return false;
    }
    std::string range;
    put_varint(&range, MODE_ID_LIST);
    put_varint(&range, count);
    for (size_t i = from; i < from + count; ++i) {
        range.append(reinterpret_cast<const char*>(record_at(*e, i)->id.data()), ID_SIZE);
    }
    if (count == to - from) return write_range(e, lower, from, upper, range);
    const bound_t cut =
        bound_between(*record_at(*e, from + count - 1), *record_at(*e, from + count));
    if (!write_range(e, lower, from, cut, range)) return false;
    close_frame(e, cut, from + count);
    return false;
}

void write_fingerprint_range(engine_t* e, const bound_t& lower, size_t from, size_t to,
                             const bound_t& upper, bool* open) {
    std::string range;
    put_varint(&range, MODE_FINGERPRINT);
    unsigned char fp[FINGERPRINT_SIZE];
    neg_fingerprint(record_at(*e, from), to - from, fp);
    range.append(reinterpret_cast<const char*>(fp), FINGERPRINT_SIZE);
    *open = write_range(e, lower, from, upper, range);
}

// Our records in [from, to), between lower and upper, sent to be compared more finely: as an
// IdList when few, else as BUCKETS Fingerprint ranges of nearly equal counts.
void split_range(engine_t* e, const bound_t& lower, size_t from, size_t to, const bound_t& upper) {
    const size_t count = to - from;
    if (count < 2 * BUCKETS) {
        write_id_list(e, lower, from, to, upper);
        return;
    }
    const size_t per_bucket = count / BUCKETS;
    const size_t extra = count % BUCKETS;
    size_t at = from;
    bound_t bucket_lower = lower;
    bool open = true;
    for (size_t i = 0; i < BUCKETS && open; ++i) {
        const size_t end = at + per_bucket + (i < extra ? 1 : 0);
        const bound_t bucket_upper =
            i + 1 == BUCKETS ? upper : bound_between(*record_at(*e, end - 1), *record_at(*e, end));
        write_fingerprint_range(e, bucket_lower, at, end, bucket_upper, &open);
        at = end;
        bucket_lower = bucket_upper;
    }
}

// The initiator's reading of the responder's IdList over our [from, to): what each side lacks.
void learn_differences(engine_t* e, size_t from, size_t to, std::vector<neg_id_t> theirs) {
    std::vector<neg_id_t> ours;
    ours.reserve(to - from);
    for (size_t i = from; i < to; ++i) ours.push_back(record_at(*e, i)->id);
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
    theirs.erase(std::unique(theirs.begin(), theirs.end()), theirs.end());
    if (e->have != nullptr) {
        std::set_difference(ours.begin(), ours.end(), theirs.begin(), theirs.end(),
                            std::back_inserter(*e->have));
    }
    if (e->need != nullptr) {
        std::set_difference(theirs.begin(), theirs.end(), ours.begin(), ours.end(),
                            std::back_inserter(*e->need));
    }
}

// Reads an IdList's ids. False when the message ends first.
bool get_id_list(reader_t* r, std::vector<neg_id_t>* ids) {
    uint64_t count = 0;
    if (!get_varint(r, &count)) return false;
    if (count > static_cast<uint64_t>(r->end - r->at) / ID_SIZE) return false;
    ids->resize(static_cast<size_t>(count));
    for (auto& id : *ids) {
        std::memcpy(id.data(), r->at, ID_SIZE);
        r->at += ID_SIZE;
    }
    return true;
}

// Handles one range of the message, [lower, upper) over our [from, to). False with *error for
// a malformed payload.
bool handle_range(engine_t* e, reader_t* r, uint64_t mode, const bound_t& lower, size_t from,
                  size_t to, const bound_t& upper, std::string* error) {
    if (mode == MODE_SKIP) {
        e->skip_pending = true;
    } else if (mode == MODE_FINGERPRINT) {
        if (static_cast<size_t>(r->end - r->at) < FINGERPRINT_SIZE) {
            *error = "truncated fingerprint";
            return false;
        }
        unsigned char ours[FINGERPRINT_SIZE];
        neg_fingerprint(record_at(*e, from), to - from, ours);
        const bool same = std::memcmp(ours, r->at, FINGERPRINT_SIZE) == 0;
        r->at += FINGERPRINT_SIZE;
        if (same) {
            e->skip_pending = true;
        } else {
            split_range(e, lower, from, to, upper);
        }
    } else if (mode == MODE_ID_LIST) {
        std::vector<neg_id_t> theirs;
        if (!get_id_list(r, &theirs)) {
            *error = "truncated id list";
            return false;
        }
        if (e->initiator) {
            learn_differences(e, from, to, std::move(theirs));
            e->skip_pending = true;
        } else {
            write_id_list(e, lower, from, to, upper);
        }
    } else {
        *error = "unknown range mode";
        return false;
    }
    return true;
}

// Reads the ranges after the version byte and writes the answer into e->out. False with
// *error for a malformed message.
bool run_engine(engine_t* e, std::string_view message, std::string* error) {
    reader_t r = {reinterpret_cast<const unsigned char*>(message.data()) + 1,
                  reinterpret_cast<const unsigned char*>(message.data()) + message.size(), 0};
    const std::vector<neg_record_t>& records = *e->records;
    bound_t lower;
    size_t from = 0;
    while (r.at < r.end && !e->closed) {
        if (lower.timestamp == INFINITY_TIMESTAMP) {
            *error = "range after the bound at infinity";
            return false;
        }
        bound_t upper;
        uint64_t mode = 0;
        if (!get_bound(&r, &upper) || !get_varint(&r, &mode)) {
            *error = "truncated or invalid bound";
            return false;
        }
        if (compare_bounds(upper, lower) < 0) {
            *error = "bounds out of order";
            return false;
        }
        const size_t to = static_cast<size_t>(
            std::partition_point(
                records.begin() + static_cast<std::ptrdiff_t>(from), records.end(),
                [&](const neg_record_t& rec) { return record_below(rec, upper); }) -
            records.begin());
        if (!handle_range(e, &r, mode, lower, from, to, upper, error)) return false;
        lower = upper;
        from = to;
    }
    return true;
}

size_t effective_limit(size_t frame_size_limit) {
    if (frame_size_limit == 0) return 0;
    return std::max(frame_size_limit, NEG_MIN_FRAME_SIZE);
}

}  // namespace

int neg_respond(const std::vector<neg_record_t>& records, std::string_view message,
                size_t frame_size_limit, std::string* reply, std::string* error) {
    reply->clear();
    if (message.empty()) {
        *error = "empty message";
        return -1;
    }
    const auto version = static_cast<unsigned char>(message[0]);
    if (version != NEG_PROTOCOL_VERSION) {
        // 0x60 to 0x6f are protocol versions; other bytes do not start a negentropy message.
        if ((version & 0xf0) != 0x60) {
            *error = "invalid protocol version byte";
            return -1;
        }
        reply->assign(1, static_cast<char>(NEG_PROTOCOL_VERSION));
        return 1;
    }
    engine_t e;
    e.records = &records;
    e.initiator = false;
    e.limit = effective_limit(frame_size_limit);
    e.out.assign(1, static_cast<char>(NEG_PROTOCOL_VERSION));
    if (!run_engine(&e, message, error)) return -1;
    *reply = std::move(e.out);
    return 0;
}

std::string neg_initiate(const neg_initiator_t& initiator) {
    engine_t e;
    e.records = initiator.records;
    e.initiator = true;
    e.limit = effective_limit(initiator.frame_size_limit);
    e.out.assign(1, static_cast<char>(NEG_PROTOCOL_VERSION));
    split_range(&e, bound_t{}, 0, initiator.records->size(), infinity_bound());
    return std::move(e.out);
}

int neg_reconcile(const neg_initiator_t& initiator, std::string_view message, std::string* next,
                  std::vector<neg_id_t>* have, std::vector<neg_id_t>* need, std::string* error) {
    next->clear();
    if (message.empty()) {
        *error = "empty message";
        return -1;
    }
    if (static_cast<unsigned char>(message[0]) != NEG_PROTOCOL_VERSION) {
        *error = "unsupported protocol version";
        return -1;
    }
    engine_t e;
    e.records = initiator.records;
    e.initiator = true;
    e.limit = effective_limit(initiator.frame_size_limit);
    e.out.assign(1, static_cast<char>(NEG_PROTOCOL_VERSION));
    e.have = have;
    e.need = need;
    if (!run_engine(&e, message, error)) return -1;
    // Only Skips left to say: both sides agree everywhere.
    if (e.out.size() > 1) *next = std::move(e.out);
    return 0;
}
