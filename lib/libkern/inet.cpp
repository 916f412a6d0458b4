// inet_aton, inet_addr, intoa (declared in inet.h).

#include "lib/libkern/inet.h"

namespace {

// Converts IPv4 text to address bytes and back. inet_aton walks the text once, keeping the parts
// before dots in an array and the last in val, then joins them into one number and stores it
// highest byte first, whatever the machine's byte order. inet_addr wraps it, while intoa takes the
// bytes in memory order and builds its text backwards.
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }
inline int hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

namespace libkern {

int inet_aton(const char* cp, struct in_addr* addr) {
    const unsigned char* c = reinterpret_cast<const unsigned char*>(cp);
    uint32_t parts[3];
    unsigned nparts = 0;
    uint64_t val;
    for (;;) {
        if (!is_digit(*c)) return 0;
        unsigned base = 10;
        bool digits = false;
        if (*c == '0') {
            ++c;
            if (*c == 'x' || *c == 'X') {
                base = 16;
                ++c;
            } else {
                base = 8;
                digits = true;  // the "0" itself
            }
        }
        val = 0;
        for (;; ++c) {
            int d = base == 16 ? hex_value(*c) : is_digit(*c) ? *c - '0' : -1;
            if (d < 0) break;
            // An 8 or 9 after a leading zero fails the whole text, so "08" is not read as 0.
            if (base == 8 && d >= 8) return 0;
            val = val * base + static_cast<unsigned>(d);
            // Stop before the value could wrap; anything this large is refused below.
            if (val > 0xffffffffu) return 0;
            digits = true;
        }
        // Only a bare "0x" gets here without a digit.
        if (!digits) return 0;
        if (*c != '.') break;
        // Refusing a fourth dot also keeps the store below inside parts.
        if (nparts == 3 || val > 0xff) return 0;
        parts[nparts++] = static_cast<uint32_t>(val);
        ++c;
    }
    if (*c != '\0' && !is_space(*c)) return 0;

    // Indexed by the number of dots: "10.1.2" has two, so the last part may reach 0xffff, and the
    // joined value is 0x0a010002.
    static const uint32_t kLastMax[4] = {0xffffffffu, 0xffffffu, 0xffffu, 0xffu};
    if (val > kLastMax[nparts]) return 0;
    uint32_t a = static_cast<uint32_t>(val);
    for (unsigned i = 0; i < nparts; ++i) a |= parts[i] << (24 - 8 * i);

    if (addr != nullptr) {
        unsigned char* out = reinterpret_cast<unsigned char*>(addr);
        out[0] = static_cast<unsigned char>(a >> 24);
        out[1] = static_cast<unsigned char>(a >> 16);
        out[2] = static_cast<unsigned char>(a >> 8);
        out[3] = static_cast<unsigned char>(a);
    }
    return 1;
}

uint32_t inet_addr(const char* cp) {
    uint32_t a;
    if (libkern::inet_aton(cp, reinterpret_cast<struct in_addr*>(&a)) == 0) return 0xffffffffu;
    return a;
}

}  // namespace libkern

extern "C" {

char* intoa(uint32_t addr) {
    static char buf[17];
    // Network order: the first byte in memory is the first group.
    unsigned char bytes[4];
    const unsigned char* src = reinterpret_cast<const unsigned char*>(&addr);
    for (int i = 0; i < 4; ++i) bytes[i] = src[i];

    // Digits come out lowest first, so the text is filled from the end; the result usually starts
    // past buf.
    char* p = buf + sizeof buf - 1;
    *p = '\0';
    for (int i = 3; i >= 0; --i) {
        unsigned v = bytes[i];
        // Testing after the store makes a zero byte print as "0".
        do {
            *--p = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        if (i > 0) *--p = '.';
    }
    return p;
}

}  // extern "C"
