// Base64 codec: any text decodes into at most 3 * ceil(n / 4) bytes or is refused, what decodes
// survives an encode and a decode unchanged, any bytes round-trip, and a capacity one byte short
// is refused without a write.
// Input: the bytes to encode; the same bytes up to their first NUL are the text to decode.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "utils.h"

namespace {

size_t encoded_chars(size_t len) { return 4 * ((len + 2) / 3); }
size_t decoded_capacity(size_t chars) { return 3 * ((chars + 3) / 4); }

// Encodes into a buffer of exactly the documented size and decodes the text back.
void check_round_trip(const unsigned char* data, size_t len) {
    const size_t chars = encoded_chars(len);
    auto* text = static_cast<char*>(std::malloc(chars + 1));
    const size_t written = base64_encode(data, len, text, chars + 1);
    FUZZ_CHECK(written == chars);
    FUZZ_CHECK(std::strlen(text) == chars);
    auto* back = static_cast<unsigned char*>(std::malloc(decoded_capacity(chars) + 1));
    FUZZ_CHECK(base64_decode(text, back) == len);
    FUZZ_CHECK(len == 0 || std::memcmp(back, data, len) == 0);
    std::free(back);

    // No room for the NUL: refused, and the buffer is left as it was.
    if (len > 0) {
        std::memset(text, 0x5a, chars + 1);
        FUZZ_CHECK(base64_encode(data, len, text, chars) == 0);
        for (size_t i = 0; i < chars + 1; ++i) FUZZ_CHECK(text[i] == 0x5a);
    }
    std::free(text);
}

void check_decode(const std::string& text) {
    const size_t capacity = decoded_capacity(text.size());
    auto* bytes = static_cast<unsigned char*>(std::malloc(capacity));
    const size_t len = base64_decode(text.c_str(), bytes);
    FUZZ_CHECK(len <= capacity);
    if (len > 0) check_round_trip(bytes, len);
    std::free(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    check_decode(std::string(raw.c_str()));
    check_round_trip(data, size);
    return 0;
}
