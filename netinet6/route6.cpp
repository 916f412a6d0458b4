// Routing headers (the protocol-switch row of next header 43): this node
// visits no source route, so a header with segments left is refused.

#include <stddef.h>
#include <stdint.h>

#include "netinet/in.h"
#include "netinet6/icmp6.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_var.h"
#include "sys/mbuf.h"

extern "C" int route6_input(struct mbuf** mp, int* offp, int proto) {
    struct mbuf* m = *mp;
    const int off = *offp;
    *mp = nullptr;

    int o;
    struct mbuf* n = m_pulldown(m, off, sizeof(struct ip6_rthdr), &o);
    if (n == nullptr) {
        ip6_statinc(IP6_STAT_TOOSHORT);
        return IPPROTO_DONE;
    }
    const struct ip6_rthdr rh = *reinterpret_cast<struct ip6_rthdr*>(mtod(n, uint8_t*) + o);
    if (rh.ip6r_segleft == 0) {
        *offp = off + ((rh.ip6r_len + 1) << 3);
        *mp = m;
        return rh.ip6r_nxt;
    }
    ip6_statinc(IP6_STAT_BADOPTIONS);
    icmp6_error(m, ICMP6_PARAM_PROB, ICMP6_PARAMPROB_HEADER,
                off + static_cast<int>(offsetof(struct ip6_rthdr, ip6r_type)));
    return IPPROTO_DONE;
}
