// The upper-layer checksum of IPv6 (RFC 8200 section 8.1) over the
// platform's chain walk, the pseudo-header summed first.

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet6/in6.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

// Bytes 2-3 of a link-scoped address carry the kernel's embedded zone;
// on the wire they are 0, so they stay out of the sum.
inline bool zone_word(const uint8_t* a) {
    if (a[0] == 0xfe) return (a[1] & 0xc0) == 0x80;
    if (a[0] == 0xff) {
        const uint8_t scope = a[1] & 0x0f;
        return scope == 1 || scope == 2;
    }
    return false;
}

// Words as they lie in memory: the ones'-complement sum keeps any byte
// order as long as every term has the same.
inline uint32_t sum_addr(const uint16_t* w) {
    uint32_t s = w[0];
    if (!zone_word(reinterpret_cast<const uint8_t*>(w))) s += w[1];
    for (int i = 2; i < 8; i++) s += w[i];
    return s;
}

}  // namespace

extern "C" int in6_cksum(struct mbuf* m, uint8_t nxt, uint32_t off, uint32_t len) {
    if (nxt == 0) return cpu_in_cksum(m, static_cast<int>(len), static_cast<int>(off), 0);
    if (off < sizeof(struct ip6_hdr)) panic("in6_cksum: offset too short for IPv6 header");
    if (m->m_len < static_cast<int>(sizeof(struct ip6_hdr))) panic("in6_cksum: mbuf too short for IPv6 header");

    const char* src = mtod(m, const char*) + offsetof(struct ip6_hdr, ip6_src);
    uint32_t sum;
    if ((reinterpret_cast<uintptr_t>(src) & 1) == 0) {
        const auto* w = reinterpret_cast<const uint16_t*>(src);
        sum = sum_addr(w) + sum_addr(w + 8);
    } else {
        uint16_t a[16];
        memcpy(a, src, sizeof a);
        sum = sum_addr(a) + sum_addr(a + 8);
    }
    const uint32_t plen = htonl(len);
    const uint32_t pnxt = htonl(nxt);
    uint16_t h[4];
    memcpy(h, &plen, 4);
    memcpy(h + 2, &pnxt, 4);
    sum += static_cast<uint32_t>(h[0]) + h[1] + h[2] + h[3];
    return cpu_in_cksum(m, static_cast<int>(len), static_cast<int>(off), sum);
}
