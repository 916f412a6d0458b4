// The Internet checksum of a range of an IPv4 packet, with the transport
// pseudo-header of RFC 793/768 when a protocol is named.

#include "lib/libkern/libkern.h"
#include "netinet/in.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

extern "C" int in4_cksum(struct mbuf* m, uint8_t nxt, int off, int len) {
    uint32_t sum = 0;
    if (nxt != 0) {
        // The pseudo-header's addresses come from the packet's own header.
        if (m->m_len < static_cast<int>(sizeof(struct ip))) {
            kern::printf("%s: mbuf %d too short for IP header %zu\n", __func__, m->m_len, sizeof(struct ip));
            return -1;
        }
        if (off < static_cast<int>(sizeof(struct ip))) {
            kern::printf("%s: offset %d too short for IP header %zu\n", __func__, off, sizeof(struct ip));
            return -1;
        }
        // Words as they lie in memory; the one's-complement sum does not
        // care about the byte order as long as every term keeps it.
        const char* src = mtod(m, const char*) + offsetof(struct ip, ip_src);
        uint16_t a[4];
        if ((reinterpret_cast<uintptr_t>(src) & 1) == 0) {
            // The usual case, spared the call: halfword loads.
            const auto* w = reinterpret_cast<const uint16_t*>(src);
            a[0] = w[0], a[1] = w[1], a[2] = w[2], a[3] = w[3];
        } else {
            memcpy(a, src, sizeof a);  // source and destination, unaligned safe
        }
        sum = static_cast<uint32_t>(a[0]) + a[1] + a[2] + a[3];
        sum += htons(static_cast<uint16_t>(len));
        sum += htons(nxt);
    }
    return cpu_in_cksum(m, len, off, sum);
}
