// Constant-time pieces of the codecs, shared with the tests: the hex digit decoder and the
// BIP-39 word lookup. Neither branches on nor indexes memory by the secret characters.
// Internal: not installed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrel::internal {

// The value 0..15 of a hex digit of either case, with *valid all ones (0xff) for a digit and
// 0 for any other byte (the value is then meaningless). Arithmetic only: no branch, no table.
uint32_t hex_digit_value(uint8_t c, uint32_t* valid) noexcept;

// nostr_hex_to_bytes after its length check: decodes the 2*count digits at hex into bytes.
// The pairs before the first non-digit are written, the rest left as they were; 0 when all
// were digits, -1 otherwise. Only that first position is branched on.
int hex_decode(const char* hex, unsigned char* bytes, size_t count) noexcept;

// The BIP-39 word list packed for comparison: entry i holds word i's letters in its low bytes
// (first letter lowest), zero above. Defined beside the list, checked there at compile time.
extern const std::array<uint64_t, 2048> BIP39_PACKED_WORDS;

// 0 with the index of the len-byte word in *index, or -1 when the word is not listed (*index
// is then 0). Only that verdict is made public; the index is never branched on. Every entry is
// compared as one 64-bit word and the match is folded in with masks: the time does not depend on
// the letters or on the index found; only the length (known from the word's boundaries) is branched
// on. The word holds no NUL ("zoo\0" would pack like "zoo"); a mnemonic's words never do.
int bip39_word_index(const char* word, size_t len, unsigned* index) noexcept;

}  // namespace ostrel::internal
