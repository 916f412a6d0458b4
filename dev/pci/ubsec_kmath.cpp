// The uBsec key unit's operand arithmetic: significant bits, the operand
// sizes the chip takes and the normalising shifts of little-endian numbers.
// Pure functions, shared by the driver and its host tests.

#include <stddef.h>
#include <stdint.h>

#include "dev/pci/ubsec_kmath.h"

namespace {

inline unsigned bytes_of(unsigned bits) { return (bits + 7) / 8; }

}  // namespace

unsigned ubsec_ksigbits(const uint8_t* p, unsigned bits) {
    for (unsigned i = bytes_of(bits); i-- > 0;)
        if (p[i] != 0) return i * 8 + 32 - static_cast<unsigned>(__builtin_clz(p[i]));
    return 0;
}

void ubsec_kshift_r(unsigned shiftbits, const uint8_t* src, unsigned srcbits, uint8_t* dst, unsigned dstbits) {
    const unsigned dlen = bytes_of(dstbits);
    const unsigned slen = bytes_of(srcbits) < dlen ? bytes_of(srcbits) : dlen;
    for (unsigned i = 0; i < dlen; i++) dst[i] = i < slen ? src[i] : 0;
    const unsigned by = shiftbits / 8, bi = shiftbits % 8;
    // From the top down, so every byte read is still the unshifted one.
    for (unsigned i = dlen; i-- > 0;) {
        unsigned v = 0;
        if (i >= by) v = static_cast<unsigned>(dst[i - by]) << bi;
        if (bi != 0 && i >= by + 1) v |= dst[i - by - 1] >> (8 - bi);
        dst[i] = static_cast<uint8_t>(v);
    }
}

void ubsec_kshift_l(unsigned shiftbits, const uint8_t* src, unsigned srcbits, uint8_t* dst, unsigned dstbits) {
    const unsigned slen = bytes_of(srcbits), dlen = bytes_of(dstbits);
    const unsigned by = shiftbits / 8, bi = shiftbits % 8;
    for (unsigned i = 0; i < dlen; i++) {
        const unsigned j = i + by;
        unsigned v = j < slen ? src[j] >> bi : 0;
        if (bi != 0 && j + 1 < slen) v |= static_cast<unsigned>(src[j + 1]) << (8 - bi);
        dst[i] = static_cast<uint8_t>(v);
    }
}

unsigned ubsec_normbits(unsigned bits, bool bigkeys) {
    if (bits <= 512) return 512;
    if (bits <= 768) return 768;
    if (bits <= 1024) return 1024;
    if (bigkeys && bits <= 1536) return 1536;
    if (bigkeys && bits <= 2048) return 2048;
    return 0;
}
