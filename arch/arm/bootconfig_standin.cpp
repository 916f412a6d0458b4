// Stand-in for the network layer's Ethernet address conversion, which the
// boot-option parser uses for its MAC address options.  Weak, so the real
// one replaces it; this file goes when the network layer lands.

// By its path: the host test build has no board headers of its own.
#include "arch/arm/include/machine/bootconfig.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

}  // namespace

// stand-in: Ethernet framing (the Ethernet address conversion)
__attribute__((weak)) int ether_aton_r(uint8_t* dst, size_t len, const char* str) {
    if (len < 6) return EINVAL;
    uint8_t out[6];
    const char* p = str;
    for (int i = 0; i < 6; i++) {
        if (i > 0) {
            if (*p != ':' && *p != '-' && *p != '.') return EINVAL;
            p++;
        }
        int hi = hex_value(*p);
        if (hi >= 16) return EINVAL;
        p++;
        int lo = hex_value(*p);
        if (lo < 16) {
            out[i] = (uint8_t)(hi << 4 | lo);
            p++;
        } else {
            out[i] = (uint8_t)hi;
        }
    }
    if (*p != '\0') return EINVAL;
    libkern::memcpy(dst, out, 6);
    return 0;
}
