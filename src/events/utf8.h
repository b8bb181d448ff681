// UTF-8 validation of client text.
#pragma once

#include <cstddef>

// True when the len bytes of text are well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool is_valid_utf8(const char* text, size_t len);
