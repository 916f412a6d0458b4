// libFuzzer target: router advertisements and solicitations.  Byte 0:
// bit 0 temporary addresses on, bit 1 a prefix limit of 2, bits 2-4 the
// low byte of the link-local source, bit 5 the advertising router counts
// as reachable, bit 6 a solicitation on a forwarding node instead; the
// rest is the ICMPv6 message, received on tst0 (fe80::1/64).  What the
// router code asks of the neighbour cache, the option parser and the
// address layer is answered here (linked with --wrap) until those parts
// join.  After each input the lists are flushed and the addresses purged:
// the mbufs, clusters and routes counted must come back.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/nd6_rtr.h"
#include "sys/ilist.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/mutex.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "tests/host/host_kernel.h"

extern "C" {
// The routing-socket announcements have empty bodies, so address and route changes made while an
// input runs queue no messages that would have to be drained before the mbuf count is compared.
void rt_missmsg(int, const struct rt_addrinfo*, int, int) {}
void rt_newaddrmsg(int, struct ifaddr*, int, struct rtentry*) {}
void rt_ifmsg(struct ifnet*) {}
void rt_ifannouncemsg(struct ifnet*, int) {}
}

namespace {

// Bounds the addresses one input can configure besides the link-local one. While all 64 slots are
// taken, the next request gets ENOBUFS from __wrap_in6_update_ifa.
constexpr int kPool = 64;

// One static object outlives every input. The interface and address lists hold pointers into it,
// so it must not move, and whatever an input links in has to be unlinked by cleanup() before the
// next one.
struct World {
    struct ifnet ifp = {};
    struct in6_ifdata ext = {};
    struct nd6_ifdata ndi = {};
    struct in6_ifaddr ll = {};
    struct in6_ifaddr pool[kPool] = {};
    bool used[kPool] = {};
    struct rtentry reachable = {};
    struct llinfo_nd6 ln = {};
    bool router_reachable = false;
} w;

// Links an address into both the interface's list and the global in6_ifaddr list;
// __wrap_in6_purgeaddr has to undo both. The ifa pointers refer to fields of the same record, so a
// record must stay in place while it is linked.
void link_addr(struct in6_ifaddr* ia) {
    ia->ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&ia->addr);
    ia->ifa.ifa_netmask = reinterpret_cast<struct sockaddr*>(&ia->prefixmask);
    ia->ifa.ifa_ifp = &w.ifp;
    ia->ifa.ifa_refcnt = 1;
    itailq<&ifaddr::ifa_list>(w.ifp.if_addrlist).insert_tail(&ia->ifa);
    islist<&in6_ifaddr::next>(in6_ifaddr).insert_head(ia);
}

void setup() {
    host::reset_machine_state();
    net_host_setup();
    net_host_random();
    sysctl_init();
    kauth_test::models_up();
    log_open = 1;
    softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
    rt_init();
    strcpy(w.ifp.if_xname, "tst0");
    w.ifp.if_index = 1;
    w.ifp.if_type = IFT_ETHER;
    w.ifp.if_mtu = 1500;
    w.ifp.if_addrlen = 6;
    w.ifp.if_flags = IFF_UP | IFF_MULTICAST | IFF_RUNNING;
    itailq<&ifaddr::ifa_list>(w.ifp.if_addrlist).init();
    w.ext.nd_info = &w.ndi;
    w.ifp.if_afdata[AF_INET6] = &w.ext;
    w.ll.addr.sin6_len = w.ll.prefixmask.sin6_len = sizeof(struct sockaddr_in6);
    w.ll.addr.sin6_family = w.ll.prefixmask.sin6_family = AF_INET6;
    w.ll.addr.sin6_addr.s6_addr[0] = 0xfe;
    w.ll.addr.sin6_addr.s6_addr[1] = 0x80;
    w.ll.addr.sin6_addr.s6_addr[15] = 1;
    // Eight bytes of 0xff give the /64 mask; the other eight are still zero from the static
    // initialiser.
    memset(&w.ll.prefixmask.sin6_addr, 0xff, 8);
    link_addr(&w.ll);
    itailq<&ifnet::if_list>(ifnet_list).init();
    itailq<&ifnet::if_list>(ifnet_list).insert_tail(&w.ifp);
    w.reachable.rt_llinfo = &w.ln;
    w.ln.ln_state = ND_STATE_REACHABLE;
}

// The order matters: purging an address writes to the reference count of its prefix, so the
// addresses go first and the prefixes are removed after them.
void cleanup() {
    struct in6_if_request r = {};
    (void)nd6_ioctl(SIOCSRTRFLUSH_IN6, &r, &w.ifp);
    for (int i = 0; i < kPool; i++)
        if (w.used[i]) in6_purgeaddr(&w.pool[i].ifa);
    while (nd_prefix.lh_first != nullptr) prelist_remove(nd_prefix.lh_first);
    if (nd_defrouter.tqh_first != nullptr || w.ext.router_count != 0 || w.ext.prefix_count != 0) abort();
    if (nd6_numroutes != 0) abort();
}

}  // namespace

extern "C" {

struct nd6_ifdata* __wrap_ND_IFINFO(const struct ifnet* ifp) { return ifp == &w.ifp ? &w.ndi : nullptr; }

// The address asked for is ignored: the control byte alone decides whether a neighbour is known,
// and a known one is in the reachable state set up once in setup().
struct rtentry* __wrap_nd6_lookup(const struct in6_addr*, int, struct ifnet*) {
    return w.router_reachable ? &w.reachable : nullptr;
}

// The first option of each kind and the last prefix; a zero length or an
// overrun spoils the message.
int __wrap_nd6_options(struct nd_opts* o) {
    auto* p = reinterpret_cast<uint8_t*>(o->nd_opts_search);
    auto* end = reinterpret_cast<uint8_t*>(o->nd_opts_last);
    while (p != nullptr && p < end) {
        auto* h = reinterpret_cast<struct nd_opt_hdr*>(p);
        // The two-byte test comes first because the length byte must exist before it is read.
        // Lengths count 8 bytes: with 12 bytes left, a length of 2 means 16, so the whole record
        // is cleared and -1 returned.
        if (end - p < 2 || h->nd_opt_len == 0 || (h->nd_opt_len << 3) > end - p) {
            memset(o, 0, sizeof(*o));
            return -1;
        }
        if (h->nd_opt_type <= ND_OPT_MAX && o->nd_opt_array[h->nd_opt_type] == nullptr)
            o->nd_opt_array[h->nd_opt_type] = h;
        // Each prefix option overwrites this, so it ends on the last one; with the first one kept
        // in the array it brackets the run of prefix options.
        if (h->nd_opt_type == ND_OPT_PREFIX_INFORMATION)
            o->nd_opts_pi_end = reinterpret_cast<struct nd_opt_prefix_info*>(h);
        p += h->nd_opt_len << 3;
    }
    return 0;
}

struct in6_ifaddr* __wrap_in6ifa_ifpforlinklocal(const struct ifnet* ifp, uint32_t) {
    return ifp == &w.ifp ? &w.ll : nullptr;
}

struct in6_ifaddr* __wrap_in6ifa_ifpwithaddr(const struct ifnet*, const struct in6_addr* a) {
    for (struct ifaddr* ifa = IFADDR_FIRST(&w.ifp); ifa != nullptr; ifa = IFADDR_NEXT(ifa))
        if (memcmp(&ifatoia6(ifa)->addr.sin6_addr, a, 16) == 0) return ifatoia6(ifa);
    return nullptr;
}

// Every successful call takes the first free slot and wipes it, so a reused slot starts without a
// prefix pointer. The address argument that could name an existing entry is not looked at.
int __wrap_in6_update_ifa(struct ifnet*, struct in6_alias_request* r, struct in6_ifaddr*, int) {
    for (int i = 0; i < kPool; i++) {
        if (w.used[i]) continue;
        struct in6_ifaddr* ia = &w.pool[i];
        memset(ia, 0, sizeof(*ia));
        w.used[i] = true;
        ia->addr = r->addr;
        ia->prefixmask = r->prefixmask;
        ia->flags6 = r->flags;
        ia->lifetime = r->lifetime;
        ia->createtime = ia->updatetime = time_second;
        link_addr(ia);
        return 0;
    }
    return ENOBUFS;
}

// The slot is found by pointer difference, so the address must be an element of the pool. Dropping
// the prefix's count here is what lets that prefix go unreferenced later.
void __wrap_in6_purgeaddr(struct ifaddr* ifa) {
    struct in6_ifaddr* ia = ifatoia6(ifa);
    itailq<&ifaddr::ifa_list>(w.ifp.if_addrlist).remove(ifa);
    islist<&in6_ifaddr::next>(in6_ifaddr).remove(ia);
    if (ia->prefix != nullptr) ia->prefix->refcnt--;
    ia->prefix = nullptr;
    w.used[ia - w.pool] = false;
}

// A fixed xor keeps runs repeatable, and the result differs from the base identifier in every
// byte.
int __wrap_in6_get_tmpifid(struct ifnet*, uint8_t* out, const uint8_t* base, int) {
    for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(base[i] ^ 0x5a);
    return 0;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1 || size > 1 + 1600) return 0;
    const unsigned nout = pool_cache_outstanding(mb_cache), ncl = pool_cache_outstanding(mcl_cache);
    const uint8_t ctl = data[0];
    ip6_use_tempaddr = ctl & 1;
    ip6_maxifprefixes = (ctl & 2) != 0 ? 2 : 16;
    w.router_reachable = (ctl & 0x20) != 0;
    const bool rs = (ctl & 0x40) != 0;
    ip6_forwarding = rs ? 1 : 0;
    // The interface settings are written again for each input because w persists and a processed
    // advertisement may have changed them.
    w.ndi.flags = rs ? 0 : NDF_ACCEPT_RTADV | NDF_OVERRIDE_RTADV;
    w.ndi.base_reachable_time = 30000;
    w.ndi.retrans_timer = 1000;
    w.ndi.cur_hop_limit = 64;
    w.ndi.link_mtu = 0;

    const size_t len = size - 1;
    uint8_t ip6[40] = {0x60};
    const uint16_t plen = htons(static_cast<uint16_t>(len));
    memcpy(ip6 + 4, &plen, 2);
    ip6[6] = 58;
    ip6[7] = 255;
    ip6[8] = 0xfe;
    ip6[9] = 0x80;
    // Three bits give a source from fe80::1 to fe80::8: a control byte of 0x14 has 5 in bits 2-4
    // and yields fe80::6.
    ip6[23] = static_cast<uint8_t>(1 + ((ctl >> 2) & 7));
    ip6[24] = 0xff;
    ip6[25] = 0x02;
    // A solicitation goes to ff02::2, all routers, and an advertisement to ff02::1, all nodes.
    ip6[39] = rs ? 2 : 1;
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) abort();
    m->m_len = m->m_pkthdr.pktlen = 0;
    if (m_append(m, sizeof(ip6), ip6) == 0) abort();
    // Long messages come in a chain, as from a driver's clusters.
    if (len != 0 && m_append(m, static_cast<int>(len), data + 1) == 0) abort();
    m->m_pkthdr.rcvif = &w.ifp;
    if (rs)
        nd6_rs_input(m, 40, static_cast<int>(len));
    else
        nd6_ra_input(m, 40, static_cast<int>(len));
    // The clocks move on by ten minutes per input and are not set back, so code under test sees
    // time that only grows.
    time_uptime += 600;
    time_second += 600;
    cleanup();
    if (pool_cache_outstanding(mb_cache) != nout || pool_cache_outstanding(mcl_cache) != ncl) abort();
    return 0;
}

}  // extern "C"
