// Hex codec: any text decodes or is refused without touching memory past the output's count,
// what decodes re-encodes to the same digits in lower case, and any bytes round-trip.
// Input: byte 0 picks the count (below 128: half the text's length; else byte 0 - 128), the
// rest is the text, read up to its first NUL as the codec reads it.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "utils.h"

namespace {

bool all_hex_digits(const std::string& text) {
    for (const unsigned char c : text) {
        if (!std::isxdigit(c)) return false;
    }
    return true;
}

// Decoding into a heap buffer of exactly count bytes, so a write past it is caught.
void check_decode(const std::string& text, size_t count) {
    auto* bytes = static_cast<unsigned char*>(std::malloc(count));
    const int rc = nostr_hex_to_bytes(text.c_str(), bytes, count);
    const bool valid = text.size() == 2 * count && all_hex_digits(text);
    FUZZ_CHECK(rc == (valid ? 0 : -1));
    if (rc == 0) {
        std::string lower = text;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string again(2 * count + 1, '\0');
        nostr_bytes_to_hex(bytes, count, again.data());
        FUZZ_CHECK(std::strlen(again.c_str()) == 2 * count);
        FUZZ_CHECK(again.compare(0, 2 * count, lower) == 0);
    }
    std::free(bytes);
}

void check_round_trip(const uint8_t* data, size_t size) {
    auto* hex = static_cast<char*>(std::malloc(2 * size + 1));
    nostr_bytes_to_hex(data, size, hex);
    auto* back = static_cast<unsigned char*>(std::malloc(size));
    FUZZ_CHECK(nostr_hex_to_bytes(hex, back, size) == 0);
    FUZZ_CHECK(size == 0 || std::memcmp(back, data, size) == 0);
    std::free(back);
    std::free(hex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string text(raw.c_str());  // the codec reads up to the first NUL
    const size_t count = data[0] < 128 ? text.size() / 2 : size_t(data[0] - 128);
    check_decode(text, count);
    check_round_trip(data + 1, size - 1);
    return 0;
}
