// Weak doubles of the IPv6 services neighbour discovery calls, for the nd6
// host program, which links only the neighbour-discovery sources: each does
// the least, and the tests' own doubles take their place where they care.

#include "netinet6/icmp6.h"
#include "netinet6/in6_ifattach.h"
#include "netinet6/in6_src.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"
#include "netinet6/scope6_var.h"
#include "sys/errno.h"
#include "sys/mbuf.h"

extern "C" {

// Addresses: none, nothing forwards, the documented defaults.
__attribute__((weak)) extern const struct in6_addr in6addr_linklocal_allnodes = {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
// A null head is an empty address list, so code that walks it finds no address and ends at once.
__attribute__((weak)) struct in6_ifaddr* in6_ifaddr = nullptr;
__attribute__((weak)) int ip6_forwarding = 0;
__attribute__((weak)) int ip6_accept_rtadv = 0;
__attribute__((weak)) int ip6_auto_linklocal = 1;
__attribute__((weak)) int ip6_use_tempaddr = 0;
// One probe for each address by default; a test sets the variable to change that.
__attribute__((weak)) int ip6_dad_count = 1;
__attribute__((weak)) int ip6_neighborgcthresh = 2048;
__attribute__((weak)) struct in6_ifaddr* in6ifa_ifpforlinklocal(const struct ifnet*, uint32_t) { return nullptr; }
__attribute__((weak)) void in6_purgeaddr(struct ifaddr*) {}
__attribute__((weak)) void in6_setmaxmtu(void) {}
// Does the real comparison, as callers depend on the result. Whole bytes are compared first, then
// the leading bits of the next. A length of 61 gives 7 bytes and 5 bits, so the mask is 0xf8.
__attribute__((weak)) int in6_are_prefix_equal(const struct in6_addr* a, const struct in6_addr* b, int len) {
    // Lengths outside 0 to 128 match nothing. This also keeps the byte count at 16 or below,
    // within the address.
    if (len < 0 || len > 128) return 0;
    const int bytes = len / 8, bits = len % 8;
    if (__builtin_memcmp(a, b, static_cast<size_t>(bytes)) != 0) return 0;
    // Needed for a length of 128, where bytes is 16 and the index below would lie past the end of
    // the address.
    if (bits == 0) return 1;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
    return (a->s6_addr[bytes] & mask) == (b->s6_addr[bytes] & mask) ? 1 : 0;
}
// Each call returns the same static text, so nothing has to be freed and two results in one
// message read alike.
__attribute__((weak)) char* ip6_sprintf(const struct in6_addr*) {
    static char unknown[] = "?";
    return unknown;
}
// Fails, so no interface has an identifier derived from its hardware address.
__attribute__((weak)) int in6_get_hw_ifid(struct ifnet*, struct in6_addr*) { return -1; }
// Zones: the address stays as given.
__attribute__((weak)) int in6_setscope(struct in6_addr*, const struct ifnet*, uint32_t* zoneid) {
    // The zone pointer is optional; a caller that passes one reads zone 0.
    if (zoneid != nullptr) *zoneid = 0;
    return 0;
}
__attribute__((weak)) int in6_clearscope(struct in6_addr*) { return 0; }
__attribute__((weak)) int sa6_recoverscope(struct sockaddr_in6*) { return 0; }
// Source selection: none.
__attribute__((weak)) struct in6_addr* in6_selectsrc(struct sockaddr_in6*, struct ip6_pktopts*, struct ip6_moptions*,
                                                     struct route_cache*, struct in6_addr*, struct ifnet**,
                                                     int* errorp) {
    // The reason is reported along with the null result, so a caller that passes errorp can hand
    // it on.
    if (errorp != nullptr) *errorp = EADDRNOTAVAIL;
    return nullptr;
}
// ICMPv6: errors freed, nothing counted.
__attribute__((weak)) void icmp6_error2(struct mbuf* m, int, int, int, struct ifnet*) { m_freem(m); }
__attribute__((weak)) void icmp6_statinc(u_int) {}
__attribute__((weak)) void icmp6_ifstat_inc(struct ifnet*, u_int) {}
// Groups: none joined.
__attribute__((weak)) struct in6_multi* in6_addmulti(struct in6_addr*, struct ifnet*, int* errorp, int) {
    // Joining fails with an error as well as a null group, so the caller never holds a membership
    // that it would have to give back.
    if (errorp != nullptr) *errorp = EOPNOTSUPP;
    return nullptr;
}
__attribute__((weak)) void in6_delmulti(struct in6_multi*) {}
__attribute__((weak)) struct in6_multi* in6_lookup_multi(const struct in6_addr*, const struct ifnet*) { return nullptr; }
// Routers and prefixes: empty lists.
__attribute__((weak)) struct nd_drhead nd_defrouter = {nullptr, &nd_defrouter.tqh_first};
__attribute__((weak)) struct nd_prhead nd_prefix = {nullptr};
__attribute__((weak)) struct nd_defrouter* defrouter_lookup(const struct in6_addr*, struct ifnet*) { return nullptr; }
__attribute__((weak)) void defrouter_select(void) {}
__attribute__((weak)) void defrtrlist_del(struct nd_defrouter*, struct in6_ifdata*) {}
__attribute__((weak)) void prelist_remove(struct nd_prefix*) {}
__attribute__((weak)) void pfxlist_onlink_check(void) {}
// Refuses to make a temporary address, so no address appears that the test did not add.
__attribute__((weak)) int in6_tmpifadd(const struct in6_ifaddr*, int, int) { return EOPNOTSUPP; }
__attribute__((weak)) void rt6_flush(const struct in6_addr*, struct ifnet*) {}
__attribute__((weak)) void nd6_gwroute_note(struct rtentry*) {}
__attribute__((weak)) void nd6_gwroute_forget(struct rtentry*) {}
__attribute__((weak)) void nd6_rtmsg(int, struct rtentry*) {}
// Records the index and reports success for any value, without looking for an interface of that
// index.
__attribute__((weak)) int nd6_setdefaultiface(int ifindex) {
    nd6_defifindex = ifindex;
    // Clearing the index clears the pointer too. For another index the pointer stays as it was.
    if (ifindex == 0) nd6_defifp = nullptr;
    return 0;
}

}  // extern "C"
