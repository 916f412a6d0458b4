// The recorders the IPv6 output tests link in place of neighbour
// discovery's output, ICMPv6's errors and redirects, the zone routines,
// the group records and the loopback output (--wrap): zones are interface
// indexes, every packet goes straight to the interface, errors and
// redirects are kept with what they quote.

#include <string.h>

#include <gtest/gtest.h>

#include "netinet6/tests/ip6out_setup.h"
#include "netinet6/icmp6.h"
#include "netinet6/mld6_var.h"
#include "sys/kmem.h"

namespace ip6out_test {
// Stands in for the services around IPv6 output and keeps what they were given in one Recorder.
// rec() returns the same static object each time, so the wraps write to it and the tests read it
// or preset its neighbour and source answers. Wraps that end a packet's life copy it first and
// then free it. Group records live apart in test_groups, so Recorder::clear forgets the joined
// list but leaves the slots taken until in6_leavegroup runs.
Recorder& rec() {
    static Recorder r;
    return r;
}
}  // namespace ip6out_test

using namespace ip6out_test;

namespace {

// Only link-local unicast and multicast of scope 1 or 2 carry a zone. ff02::1 does; ff05::1 does
// not, so its word 1 is left alone.
bool scoped(const struct in6_addr* a) {
    if (IN6_IS_ADDR_LINKLOCAL(a)) return true;
    return IN6_IS_ADDR_MULTICAST(a) && ((a->s6_addr[1] & 0x0f) == 1 || (a->s6_addr[1] & 0x0f) == 2);
}

// Group records of the tests: one per membership.
struct in6_multi test_groups[8];

}  // namespace

extern "C" {

int __wrap_nd6_output(struct ifnet* ifp, struct ifnet*, struct mbuf* m, const struct sockaddr_in6* dst,
                      struct rtentry* rt) {
    // Noted before the packet goes on, since if_output takes it over. The interface's own result
    // is returned, so its failures reach the caller.
    rec().events += 's';
    return ifp->if_output(ifp, m, reinterpret_cast<const struct sockaddr*>(dst), rt);
}

void __wrap_icmp6_error(struct mbuf* m, int type, int code, int param) {
    rec().errors.push_back({type, code, param, flat(m)});
    rec().events += 'e';
    m_freem(m);
}

void __wrap_icmp6_redirect_output(struct mbuf* m, struct rtentry*) {
    // The copy must precede m_freem, and the letter places the redirect among the sends and
    // errors.
    rec().redirects.push_back(flat(m));
    rec().events += 'r';
    m_freem(m);
}

int __wrap_nd6_is_addr_neighbor(const struct sockaddr_in6*, struct ifnet*) { return rec().neighbour ? 1 : 0; }

int __wrap_looutput(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    // Looped copies are kept without a letter in events.
    rec().looped.push_back(flat(m));
    m_freem(m);
    return 0;
}

struct in6_ifaddr* __wrap_in6_ifawithifp(struct ifnet*, const struct in6_addr*) { return rec().source; }

int __wrap_ip6_hopopts_input(uint32_t*, uint32_t*, struct mbuf**, int*) { return 0; }

int __wrap_in6_setscope(struct in6_addr* in6, const struct ifnet* ifp, uint32_t* ret_id) {
    // ::1 belongs only on a loopback interface, and the address is left unchanged on failure.
    if (IN6_IS_ADDR_LOOPBACK(in6) && (ifp->if_flags & IFF_LOOPBACK) == 0) return EINVAL;
    const uint32_t zone = scoped(in6) ? ifp->if_index : 0;
    if (ret_id != nullptr) *ret_id = zone;
    if (zone != 0) in6->s6_addr16[1] = htons(static_cast<uint16_t>(zone));
    return 0;
}

int __wrap_in6_clearscope(struct in6_addr* in6) {
    if (!scoped(in6) || in6->s6_addr16[1] == 0) return 0;
    in6->s6_addr16[1] = 0;
    return 1;
}

int __wrap_sa6_recoverscope(struct sockaddr_in6* sin6) {
    // The zone may be in the address or in sin6_scope_id, not both places to begin with.
    if (sin6->sin6_scope_id != 0) return EINVAL;
    if (scoped(&sin6->sin6_addr)) {
        // Moves the zone out of the address: fe80:2::1 becomes fe80::1 with scope id 2.
        sin6->sin6_scope_id = ntohs(sin6->sin6_addr.s6_addr16[1]);
        sin6->sin6_addr.s6_addr16[1] = 0;
    }
    return 0;
}

struct in6_multi* __wrap_in6_lookup_multi(const struct in6_addr* addr, const struct ifnet* ifp) {
    for (struct in6_multi& g : test_groups) {
        // A count of 0 marks a free slot, whose old address and interface must not match.
        if (g.refcount != 0 && g.ifp == ifp && same(g.addr, *addr)) return &g;
    }
    return nullptr;
}

// Takes the first free slot without looking for an earlier join, so joining a group twice uses two
// slots. With all eight taken it fails with ENOBUFS; errorp is written only then.
struct in6_multi_mship* __wrap_in6_joingroup(struct ifnet* ifp, struct in6_addr* addr, int* errorp, int) {
    for (struct in6_multi& g : test_groups) {
        if (g.refcount != 0) continue;
        g.addr = *addr;
        g.ifp = ifp;
        g.refcount = 1;
        auto* imm = static_cast<struct in6_multi_mship*>(kmem_zalloc(sizeof(struct in6_multi_mship), KM_SLEEPOK));
        imm->multi = &g;
        rec().joined.push_back(*addr);
        return imm;
    }
    *errorp = ENOBUFS;
    return nullptr;
}

int __wrap_in6_leavegroup(struct in6_multi_mship* imm) {
    auto& j = rec().joined;
    for (size_t i = 0; i < j.size(); i++) {
        // Drops one entry only, so a second join of the same address stays listed.
        if (same(j[i], imm->multi->addr)) {
            j.erase(j.begin() + static_cast<long>(i));
            break;
        }
    }
    // The slot is reached through imm, so it is released before imm is freed.
    imm->multi->refcount = 0;
    kmem_free(imm, sizeof *imm);
    return 0;
}

}  // extern "C"
