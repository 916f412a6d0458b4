// Weak placeholders of the IPv6 routines the pcbs, source selection and
// UDP over IPv6 call while their owners are being built; each does the
// least that keeps its callers honest.

#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"
#include "net/if.h"

namespace {

bool zoned(const struct in6_addr* a) {
    return IN6_IS_ADDR_LINKLOCAL(a) ||
           (IN6_IS_ADDR_MULTICAST(a) && ((a->s6_addr[1] & 0x0f) == 1 || (a->s6_addr[1] & 0x0f) == 2));
}

}  // namespace

extern "C" {

// Addresses: none configured.
__attribute__((weak)) struct in6_ifaddr* in6_ifaddr = nullptr;

// Zones: the interface index is the zone of link- and interface-local
// scopes; other scopes have none.
__attribute__((weak)) int in6_setscope(struct in6_addr* a, const struct ifnet* ifp, uint32_t* zoneid) {
    uint32_t zone = 0;
    if (zoned(a) && ifp != nullptr) {
        zone = ifp->if_index;
        a->s6_addr16[1] = __builtin_bswap16(static_cast<uint16_t>(zone));
    }
    if (zoneid != nullptr) *zoneid = zone;
    return 0;
}
__attribute__((weak)) int in6_clearscope(struct in6_addr* a) {
    if (!zoned(a) || a->s6_addr16[1] == 0) return 0;
    a->s6_addr16[1] = 0;
    return 1;
}
__attribute__((weak)) int sa6_recoverscope(struct sockaddr_in6* sin6) {
    if (zoned(&sin6->sin6_addr)) {
        sin6->sin6_scope_id = __builtin_bswap16(sin6->sin6_addr.s6_addr16[1]);
        sin6->sin6_addr.s6_addr16[1] = 0;
    }
    return 0;
}
__attribute__((weak)) int in6_addrscope(const struct in6_addr* a) {
    if (IN6_IS_ADDR_MULTICAST(a)) return a->s6_addr[1] & 0x0f;
    if (IN6_IS_ADDR_LINKLOCAL(a) || IN6_IS_ADDR_LOOPBACK(a)) return 2;
    if (a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0xc0) return 5;
    return 14;
}
__attribute__((weak)) int in6_matchlen(const struct in6_addr* a, const struct in6_addr* b) {
    for (int i = 0; i < 16; i++) {
        const uint8_t x = a->s6_addr[i] ^ b->s6_addr[i];
        if (x != 0) return i * 8 + __builtin_clz(static_cast<unsigned>(x) << 24);
    }
    return 128;
}
__attribute__((weak)) int in6_mask2len(const struct in6_addr* mask, const uint8_t*) {
    int len = 0, i = 0;
    for (; i < 16 && mask->s6_addr[i] == 0xff; i++) len += 8;
    if (i < 16) {
        const uint8_t b = mask->s6_addr[i];
        const int ones = b == 0 ? 0 : __builtin_clz(static_cast<unsigned>(static_cast<uint8_t>(~b)) << 24);
        if (static_cast<uint8_t>(b << ones) != 0) return -1;
        len += ones;
        for (i++; i < 16; i++)
            if (mask->s6_addr[i] != 0) return -1;
    }
    return len;
}

// IPv6 input's settings and counters.
__attribute__((weak)) int ip6_v6only = 1;
__attribute__((weak)) int ip6_prefer_tempaddr = 0;
__attribute__((weak)) void ip6_statinc(u_int) {}
__attribute__((weak)) void ip6_notify_pmtu(struct in6pcb*, const struct sockaddr_in6*, uint32_t*) {}

// Neighbour discovery: nobody is known to be on link.
__attribute__((weak)) int nd6_is_addr_neighbor(const struct sockaddr_in6*, struct ifnet*) { return 0; }

// Groups: nothing is joined without the group records.
__attribute__((weak)) int in6_leavegroup(struct in6_multi_mship*) { return 0; }

// Packet options: the sticky ones (or none) and no control messages.
__attribute__((weak)) void ip6_initpktopts(struct ip6_pktopts* opt) {
    *opt = {};
    opt->ip6po_hlim = -1;
    opt->ip6po_tclass = -1;
    opt->ip6po_minmtu = IP6PO_MINMTU_MCASTONLY;
    opt->ip6po_prefer_tempaddr = -1;
}
__attribute__((weak)) int ip6_setpktopts(struct mbuf*, struct ip6_pktopts* opt, struct ip6_pktopts* sticky,
                                         kauth_cred_t, int) {
    if (sticky != nullptr)
        *opt = *sticky;
    else
        ip6_initpktopts(opt);
    return 0;
}
__attribute__((weak)) void ip6_clearpktopts(struct ip6_pktopts*, int) {}
__attribute__((weak)) void ip6_freepcbopts(struct ip6_pktopts*) {}
__attribute__((weak)) void ip6_freemoptions(struct ip6_moptions*) {}

}  // extern "C"
