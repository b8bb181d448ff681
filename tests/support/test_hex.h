// The tests' own hex codec, independent of the library's, for decoding vectors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::vector<uint8_t> from_hex(std::string_view hex);  // aborts the test on a bad digit
std::string to_hex(const uint8_t* data, size_t size);
inline std::string to_hex(const std::vector<uint8_t>& bytes) {
    return to_hex(bytes.data(), bytes.size());
}
