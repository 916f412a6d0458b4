// Hex strings to bytes, for the tests' vectors.
#pragma once

#include <stddef.h>
#include <stdint.h>

inline int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes up to max bytes; returns the count decoded.
inline size_t unhex(const char* s, uint8_t* out, size_t max) {
    size_t n = 0;
    while (n < max && hexval(s[0]) >= 0 && hexval(s[1]) >= 0) {
        out[n++] = static_cast<uint8_t>(hexval(s[0]) * 16 + hexval(s[1]));
        s += 2;
    }
    return n;
}
