// Destination options (the protocol-switch row of next header 60).  Unlike
// the hop-by-hop walk, an option running past its header drops the packet.

#include <stdint.h>

#include "netinet/in.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"

extern "C" int dest6_input(struct mbuf** mp, int* offp, int proto) {
    struct mbuf* m = *mp;
    const int off = *offp;
    *mp = nullptr;

    int o;
    struct mbuf* n = m_pulldown(m, off, sizeof(struct ip6_dest), &o);
    if (n == nullptr) return IPPROTO_DONE;
    const int dstoptlen = (mtod(n, uint8_t*)[o + 1] + 1) << 3;
    n = m_pulldown(m, off, dstoptlen, &o);
    if (n == nullptr) return IPPROTO_DONE;
    uint8_t* const hdr = mtod(n, uint8_t*) + o;

    uint8_t* opt = hdr + sizeof(struct ip6_dest);
    for (int left = dstoptlen - static_cast<int>(sizeof(struct ip6_dest)), optlen; left > 0;
         left -= optlen, opt += optlen) {
        if (*opt == IP6OPT_PAD1) {
            optlen = 1;
            continue;
        }
        if (left < IP6OPT_MINLEN || opt[1] + IP6OPT_MINLEN > left) {
            ip6_statinc(IP6_STAT_TOOSMALL);
            m_freem(m);
            return IPPROTO_DONE;
        }
        if (*opt == IP6OPT_PADN) {
            optlen = opt[1] + IP6OPT_MINLEN;
            continue;
        }
        // The offset the sender is told of is the option's place in the
        // packet, wherever the header now sits in the chain.
        const int skip = ip6_unknown_opt(opt, m, off + static_cast<int>(opt - hdr));
        if (skip == -1) return IPPROTO_DONE;
        optlen = skip + IP6OPT_MINLEN;
    }

    *offp = off + dstoptlen;
    *mp = m;
    return hdr[0];
}
