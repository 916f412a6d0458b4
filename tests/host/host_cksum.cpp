// The platform's Internet checksum for host programs that do not build the
// ARM one (kernel_host_tests builds it over a host inner loop, and that
// strong definition wins): the RFC 1071 sum byte by byte over the chain, in
// the machine's (little-endian) word order.

#include <stdint.h>

#include "sys/mbuf.h"
#include "sys/systm.h"

__attribute__((weak)) int cpu_in_cksum(struct mbuf* m, int len, int off, uint32_t initial_sum) {
    for (;;) {
        if (m == nullptr) panic("in_cksum: out of mbufs\n");
        if (off <= m->m_len) break;
        off -= m->m_len;
        m = m->m_next;
    }
    uint64_t sum = initial_sum;
    uint64_t at = 0;  // position in the summed stream
    for (; m != nullptr && len > 0; m = m->m_next, off = 0) {
        const auto* p = reinterpret_cast<const uint8_t*>(m->m_data) + off;
        int n = m->m_len - off;
        if (n > len) n = len;
        for (int i = 0; i < n; i++, at++) sum += (at & 1) ? static_cast<uint64_t>(p[i]) << 8 : p[i];
        len -= n;
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // Summed as little-endian words, as the ARM loop does: the result is
    // a word in memory order.
    return static_cast<int>(~sum & 0xffff);
}
