// Weak placeholders for what routers, prefixes, the ND requests and node
// information call before their owners' code joins this branch; each does
// the least.  The owners' definitions replace them.
#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "net/if.h"
#include "net/route.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_ifattach.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/scope6_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {
// ---- neighbour cache and options (nd6)
__attribute__((weak)) int nd6_debug = 0;
__attribute__((weak)) int nd6_recalc_reachtm_interval = 7200;
__attribute__((weak)) int nd6_defifindex = 0;
__attribute__((weak)) struct ifnet* nd6_defifp = nullptr;
__attribute__((weak)) struct nd6_ifdata* ND_IFINFO(const struct ifnet*) { return nullptr; }
// With NDF_OVERRIDE_RTADV set, the interface's own NDF_ACCEPT_RTADV decides alone; without it the
// global ip6_accept_rtadv must be nonzero as well. With that global at 0, only an interface that
// has both flags accepts. ndi is read unchecked, so a null from ND_IFINFO must be ruled out first.
__attribute__((weak)) bool nd6_accepts_rtadv(const struct nd6_ifdata* ndi) {
    return (ndi->flags & NDF_OVERRIDE_RTADV) != 0 ? (ndi->flags & NDF_ACCEPT_RTADV) != 0
                                                   : (ndi->flags & NDF_ACCEPT_RTADV) != 0 && ip6_accept_rtadv != 0;
}
__attribute__((weak)) struct rtentry* nd6_lookup(const struct in6_addr*, int, struct ifnet*) { return nullptr; }
__attribute__((weak)) struct rtentry* nd6_lookup1(const struct in6_addr*, int, struct ifnet*, int) { return nullptr; }
// Sets up a walk over icmp6len bytes of options: search is the first option and last is the
// address just past the end, not the last option itself. An empty area is marked done at once with
// search null, so that no header is read where there is none.
__attribute__((weak)) void nd6_option_init(void* opt, int icmp6len, struct nd_opts* ndopts) {
    memset(ndopts, 0, sizeof(*ndopts));
    ndopts->nd_opts_search = static_cast<struct nd_opt_hdr*>(opt);
    ndopts->nd_opts_last = reinterpret_cast<struct nd_opt_hdr*>(static_cast<uint8_t*>(opt) + icmp6len);
    if (icmp6len == 0) {
        ndopts->nd_opts_done = 1;
        ndopts->nd_opts_search = nullptr;
    }
}
__attribute__((weak)) int nd6_options(struct nd_opts*) { return 0; }
__attribute__((weak)) struct rtentry* nd6_cache_lladdr(struct ifnet*, struct in6_addr*, char*, int, int, int) {
    return nullptr;
}
// Turns milliseconds into whole seconds, rounding down: 30000 gives 30, and 999 gives 0.
__attribute__((weak)) uint32_t nd6_compute_rtime(uint32_t base_ms) { return base_ms / 1000; }
__attribute__((weak)) bool nd6_need_cache(const struct ifnet*) { return true; }
// This name, ip6_sprintf, in6_setscope, sa6_recoverscope and icmp6_statinc also have weak
// definitions in pending_mroute6.cpp. They link together only while at most one definition of each
// is strong.
__attribute__((weak)) uint32_t nd6_linkmtu(const struct ifnet* ifp) { return ifp->if_mtu; }
__attribute__((weak)) void nd6_dad_start(struct in6_ifaddr*, int) {}
__attribute__((weak)) void nd6_dad_stop(struct in6_ifaddr*) {}
__attribute__((weak)) void nd6_newaddrmsg(struct in6_ifaddr*) {}

// ---- addresses, identifiers and zones (in6addr)
__attribute__((weak)) struct in6_ifaddr* in6_ifaddr = nullptr;
__attribute__((weak)) int ip6_desync_factor = 0;
__attribute__((weak)) void in6_purgeaddr(struct ifaddr*) {}
__attribute__((weak)) struct in6_ifaddr* in6ifa_ifpforlinklocal(const struct ifnet*, uint32_t) { return nullptr; }
__attribute__((weak)) int in6_update_ifa(struct ifnet*, struct in6_alias_request*, struct in6_ifaddr*, int) {
    return EOPNOTSUPP;
}
__attribute__((weak)) int in6_if2idlen(const struct ifnet*) { return 64; }
__attribute__((weak)) void in6_setmaxmtu(void) {}
// Compares whole bytes first, then the leftover high bits. For len 60, bytes is 7 and bits is 4,
// so m is 0xf0 and only the upper half of byte 7 counts. A length outside 0 to 128 is never equal;
// length 0 always is.
__attribute__((weak)) int in6_are_prefix_equal(const struct in6_addr* a, const struct in6_addr* b, int len) {
    if (len < 0 || len > 128) return 0;
    const int bytes = len / 8, bits = len % 8;
    if (memcmp(a, b, static_cast<size_t>(bytes)) != 0) return 0;
    // Must come before the masked compare: at len 128, bytes is 16 and s6_addr[16] would lie past
    // the address.
    if (bits == 0) return 1;
    const uint8_t m = static_cast<uint8_t>(0xff << (8 - bits));
    return (a->s6_addr[bytes] & m) == (b->s6_addr[bytes] & m);
}
__attribute__((weak)) void in6_prefixlen2mask(struct in6_addr* mask, int len) {
    memset(mask, 0, sizeof(*mask));
    // For len 60 seven bytes become 0xff, the eighth has 4 bits left and becomes 0xf0, and len
    // then drops to -4 and ends the loop. A zero or negative len leaves the mask all zero; one
    // above 128 stops after 16 bytes.
    for (int i = 0; i < 16 && len > 0; i++, len -= 8)
        mask->s6_addr[i] = len >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - len));
}
// Counts set bits, which is the prefix length when the ones are contiguous: ffff:ffff:: gives 32.
// The second argument is not looked at.
__attribute__((weak)) int in6_mask2len(const struct in6_addr* mask, const uint8_t*) {
    int n = 0;
    for (int i = 0; i < 16; i++) n += __builtin_popcount(mask->s6_addr[i]);
    return n;
}
__attribute__((weak)) char* ip6_sprintf(const struct in6_addr*) {
    static char s[] = "?";
    return s;
}
__attribute__((weak)) int in6_get_tmpifid(struct ifnet*, uint8_t*, const uint8_t*, int) { return -1; }
__attribute__((weak)) void in6_ifattach(struct ifnet*, struct ifnet*) {}
__attribute__((weak)) void scope6_setdefault(struct ifnet*) {}
__attribute__((weak)) int in6_addrscope(const struct in6_addr* a) {
    // A multicast address carries its scope in the low four bits of its second byte, so ff02::1
    // gives 2. This test goes first because the others deal with unicast forms.
    if (IN6_IS_ADDR_MULTICAST(a)) return a->s6_addr[1] & 0x0f;
    if (IN6_IS_ADDR_LINKLOCAL(a) || IN6_IS_ADDR_LOOPBACK(a)) return IPV6_ADDR_SCOPE_LINKLOCAL;
    // Matches fec0::/10: first byte 0xfe and the top two bits of the second both set.
    if (a->s6_addr[0] == 0xfe && (a->s6_addr[1] & 0xc0) == 0xc0) return IPV6_ADDR_SCOPE_SITELOCAL;
    return IPV6_ADDR_SCOPE_GLOBAL;
}
__attribute__((weak)) int in6_setscope(struct in6_addr*, const struct ifnet*, uint32_t*) { return 0; }
// The zone sits in the second 16-bit word of a link-local address, so fe80:3::1 becomes fe80::1
// and 1 is returned. Other addresses are left alone, since that word is a real part of them.
__attribute__((weak)) int in6_clearscope(struct in6_addr* a) {
    if (!IN6_IS_ADDR_LINKLOCAL(a) && !IN6_IS_ADDR_MC_LINKLOCAL(a)) return 0;
    const int had = a->s6_addr16[1] != 0;
    a->s6_addr16[1] = 0;
    return had;
}
__attribute__((weak)) int sa6_recoverscope(struct sockaddr_in6*) { return 0; }

// ---- settings (ip6in)
__attribute__((weak)) int ip6_forwarding = 0;
__attribute__((weak)) int ip6_accept_rtadv = 0;
__attribute__((weak)) int ip6_rtadv_maxroutes = 100;
__attribute__((weak)) int ip6_maxifprefixes = 16;
__attribute__((weak)) int ip6_maxifdefrouters = 16;
__attribute__((weak)) int ip6_use_tempaddr = 0;
__attribute__((weak)) int ip6_temp_preferred_lifetime = 86400;
__attribute__((weak)) int ip6_temp_valid_lifetime = 604800;

// ---- ICMPv6 (icmp6)
__attribute__((weak)) int icmp6_nodeinfo = 1;
__attribute__((weak)) void icmp6_statinc(u_int) {}
// Takes over m as a real reply would, so the caller must not touch the packet afterwards.
__attribute__((weak)) void icmp6_reflect(struct mbuf* m, size_t) { m_freem(m); }
}
