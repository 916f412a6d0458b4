// The Internet checksum over an mbuf chain, around the assembly inner loop
// arm_cksumdata (in_cksum_arm.S).

#include <stdint.h>

#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" uint32_t arm_cksumdata(const void* data, int len);

namespace {

// One's-complement addition of 32-bit sums.
inline uint32_t add_carry(uint32_t a, uint32_t b) {
    uint32_t s = a + b;
    return s + (s < b ? 1 : 0);
}

// The 32-bit sum folded to 16 bits and complemented.
inline int finish(uint32_t sum) {
    uint32_t folded = sum + (sum << 16);
    if (folded < (sum << 16)) folded += 0x10000;
    return (int)(~folded >> 16 & 0xffff);
}

}  // namespace

int cpu_in_cksum(struct mbuf* m, int len, int off, uint32_t initial_sum) {
    uint32_t sum = initial_sum;
    // The whole range in the first mbuf (headers, most packets): no walk.
    if (m != nullptr && off + len <= m->m_len) {
        const char* data = m->m_data + off;
        uint32_t partial = arm_cksumdata(data, len);
        if ((uintptr_t)data & 1) partial = (partial << 8) | (partial >> 24);
        return finish(add_carry(sum, partial));
    }
    // Find the mbuf the offset lies in; an offset equal to a buffer's
    // length starts there, with nothing to sum in it.
    for (;;) {
        if (m == nullptr) panic("in_cksum: out of mbufs\n");
        if (off <= m->m_len) break;
        off -= m->m_len;
        m = m->m_next;
    }

    uint32_t done = 0;  // bytes summed so far
    for (; m != nullptr; m = m->m_next, off = 0) {
        const int avail = m->m_len - off;
        const int n = len < avail ? len : avail;
        const char* data = m->m_data + off;
        uint32_t partial = arm_cksumdata(data, n);
        // arm_cksumdata weighs each byte by its address's parity; the
        // checksum wants its parity within the summed stream.
        if (((uintptr_t)data + done) & 1) partial = (partial << 8) | (partial >> 24);
        sum = add_carry(sum, partial);
        done += n;
        len -= n;
    }
    return finish(sum);
}
