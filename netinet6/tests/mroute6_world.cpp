// The raw IPv6 and multicast-routing test world (mroute6_world.h).

#include "netinet6/tests/mroute6_world.h"

#include <stdlib.h>
#include <string.h>

#include <machine/cpu.h>

#include "host_kernel.h"
#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet/in_pcb.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_mroute.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/raw_ip6.h"
#include "sys/callout.h"
#include "sys/clock_intr.h"
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"

// Builds a small IPv6 world in which raw sockets and multicast routing run against recording
// doubles. setup() brings up the kernel pieces, two interfaces and their addresses once per
// process, then calls reset(), which empties the recordings and restores the default answers. The
// __wrap_ functions stand in for the neighbouring IPv6 services: they copy what they were handed
// into the shared vectors and reply from shared knobs such as ip6_output_error or selected_ifp. A
// test therefore calls setup() first, sets knobs, drives the code with packet(), and inspects the
// vectors, the counters or drain().
extern "C" struct domain mr6testdomain;

namespace mr6_test {

// Each group is stored high byte first, so 0x2001 becomes the bytes 0x20, 0x01. Fewer than eight
// groups leave the tail zero; more than eight would run past the 16 bytes, so callers pass at most
// eight.
struct in6_addr a6(std::initializer_list<uint16_t> groups) {
    struct in6_addr a = {};
    int i = 0;
    for (uint16_t g : groups) {
        a.s6_addr[2 * i] = static_cast<uint8_t>(g >> 8);
        a.s6_addr[2 * i + 1] = static_cast<uint8_t>(g);
        i++;
    }
    return a;
}

const struct in6_addr kHost = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
const struct in6_addr kPeer = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 2});
const struct in6_addr kOther = a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 3});
// Global scope (the e in ff0e), so __wrap_in6_setscope gives it zone 0 whatever the interface.
const struct in6_addr kGroup = a6({0xff0e, 0, 0, 0, 0, 0, 0xdb8, 1});
const struct in6_addr kLinkLocal = a6({0xfe80, 0, 0, 0, 0, 0, 0, 1});
const struct in6_addr kMapped = a6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201});

struct ifnet tst0, tst1;
std::vector<sent> ip6_out, nd6_out, mloop, looped;
int ip6_output_error;
std::vector<icmp6_sent> icmp6_errors;
std::vector<unsigned> ifstat_counted, ip6stat_counted;
std::vector<std::pair<struct ifnet*, unsigned long>> mcast_ops;
int mcast_op_error;
struct in6_addr member_group;
int prevhdr_at = -1;
struct ifnet* selected_ifp;
std::vector<int> ctloutput_names;
std::vector<int> mtudisc_validated;
std::vector<notified> notifications;
std::vector<uint32_t> savecontrol_flags;
int setpktopts_error, setpktopts_calls;

namespace {

// Has internal linkage, so tests can't set it: reset() makes it kHost. __wrap_in6_selectsrc hands
// out its address, not a copy.
struct in6_addr selected_src;

struct test_addr {
    struct in6_ifaddr ia;
};
// Static because add_addr() links these objects into the interface's address list by pointer; they
// must outlive the interface.
test_addr host_addr, tentative_addr, deprecated_addr;

// ifa_addr points into the same object, so the sockaddr has to be filled in and t must stay where
// it is afterwards.
void add_addr(struct ifnet* ifp, test_addr* t, const struct in6_addr& a, uint32_t flags6) {
    t->ia.addr = {sizeof(struct sockaddr_in6), AF_INET6, 0, 0, a, 0};
    t->ia.flags6 = flags6;
    t->ia.ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&t->ia.addr);
    ifa_insert(ifp, &t->ia.ifa);
}

// Records the request even when it is about to fail with mcast_op_error, so a test can see
// attempts as well as successes.
int t_mcastop(struct ifnet* ifp, u_long cmd, const struct sockaddr*) {
    mcast_ops.emplace_back(ifp, cmd);
    return mcast_op_error;
}

// An interface output routine owns the chain it is given, so the packet is freed here; nothing is
// recorded.
int t_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return 0;
}

void make_if(struct ifnet* ifp, int unit) {
    if_initname(ifp, "tst", unit);
    ifp->if_output = t_output;
    ifp->if_mcastop = t_mcastop;
    ifp->if_flags = IFF_UP | IFF_MULTICAST;
    ifp->if_mtu = 1500;
    if_attach(ifp);
}

// Grants root the network scope, as the superuser model does; everyone
// may open sockets, so raw sockets rest on their own check.
int network_cb(kauth_cred_t cred, kauth_action_t action, void*, void* arg0, void*, void*, void*) {
    // For this action the request code travels in arg0 as a pointer-sized integer, hence the cast
    // before comparing.
    if (action == KAUTH_NETWORK_SOCKET && reinterpret_cast<intptr_t>(arg0) == KAUTH_REQ_NETWORK_SOCKET_OPEN)
        return KAUTH_RESULT_ALLOW;
    // A null or non-root credential defers rather than denies, which leaves the decision to the
    // other listeners on the scope.
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

// The row with protocol 0 is the wildcard that serves raw protocols without a row of their own;
// ICMPv6 has its own. The domain's end pointer is written as mr6testsw + 2, so a change in the
// number of rows must change it too.
const struct protosw mr6testsw[] = {
    {SOCK_RAW, &mr6testdomain, IPPROTO_ICMPV6, PR_ATOMIC | PR_ADDR | PR_PURGEIF, nullptr, nullptr, rip6_ctlinput, rip6_ctloutput,
     &rip6_usrreqs, nullptr, nullptr, nullptr, nullptr},
    {SOCK_RAW, &mr6testdomain, 0, PR_ATOMIC | PR_ADDR | PR_PURGEIF, nullptr, nullptr, rip6_ctlinput, rip6_ctloutput,
     &rip6_usrreqs, nullptr, nullptr, nullptr, nullptr},
};

// Reads the current CPU's copy only, not a sum over CPUs. A counter block that isn't allocated yet
// reads as 0.
uint64_t counter(percpu_t* pc, int i) {
    if (pc == nullptr) return 0;
    auto* c = static_cast<uint64_t*>(percpu_getref(pc));
    const uint64_t v = c[i];
    percpu_putref(pc);
    return v;
}

// Clears the current CPU's copy, the same one counter() reads. Unlike counter() it has no null
// check, so the block must exist.
void zero(percpu_t* pc, int n) {
    auto* c = static_cast<uint64_t*>(percpu_getref(pc));
    memset(c, 0, static_cast<size_t>(n) * sizeof(uint64_t));
    percpu_putref(pc);
}

}  // namespace

extern "C" {
// GCC 12 warns on members a designated initializer leaves out; they start zeroed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct domain mr6testdomain = {.dom_family = AF_INET6,
                               .dom_name = "mr6test",
                               .dom_protosw = mr6testsw,
                               .dom_protoswNPROTOSW = mr6testsw + 2,
                               .dom_sa_cmpofs = 8,
                               .dom_sa_cmplen = 16};
#pragma GCC diagnostic pop
}

void setup() {
    net_host_setup();
    static bool once;
    // Guards work that can't be repeated: a second pass would attach the same static domain,
    // interfaces and addresses again and link them into their lists twice.
    if (!once) {
        once = true;
        // Skipped when this CPU already has callout state, so an earlier start-up in the same
        // process is kept.
        if (curcpu()->ci_data.cpu_callout == nullptr) callout_startup();
        sysctl_init();
        net_host_random();
        kauth_test::models_up();
        (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, network_cb, nullptr);
        soinit();
        ifinit1();
        ifinit();
        domain_attach(&mr6testdomain);
        make_if(&tst0, 0);
        make_if(&tst1, 1);
        add_addr(&tst0, &host_addr, kHost, 0);
        // A tentative address is still under duplicate address detection and a deprecated one is
        // past its preferred lifetime; together with kHost they give tst0 one address in each
        // state. tst1 gets none here.
        add_addr(&tst0, &tentative_addr, a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5}), IN6_IFF_TENTATIVE);
        add_addr(&tst0, &deprecated_addr, a6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 6}), IN6_IFF_DEPRECATED);
        rip6_init();
        pim6_init();
        if (ip6stat_percpu == nullptr) ip6stat_percpu = percpu_alloc(IP6_NSTATS * sizeof(uint64_t));
    }
    // Comes after the one-time block because reset() zeroes the per-CPU counters and those must be
    // allocated by then.
    reset();
}

// Restores recordings, knobs and counters only. Sockets, pcbs and multicast routing state survive
// it, so a test that creates them has to take them down itself.
void reset() {
    if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
    ip6_out.clear();
    ctloutput_names.clear();
    mtudisc_validated.clear();
    notifications.clear();
    savecontrol_flags.clear();
    setpktopts_error = 0;
    setpktopts_calls = 0;
    nd6_out.clear();
    mloop.clear();
    looped.clear();
    icmp6_errors.clear();
    ifstat_counted.clear();
    ip6stat_counted.clear();
    mcast_ops.clear();
    ip6_output_error = 0;
    mcast_op_error = 0;
    // No multicast group equals the unspecified address, so this node belongs to no group until a
    // test sets one.
    member_group = in6_addr{};
    prevhdr_at = -1;
    selected_ifp = &tst0;
    selected_src = kHost;
    // A plain array rather than per-CPU storage, so memset is enough.
    memset(mrt6stat, 0, sizeof mrt6stat);
    zero(ip6stat_percpu, IP6_NSTATS);
    zero(rip6stat_percpu, RIP6_NSTATS);
    zero(pim6stat_percpu, PIM6_NSTATS);
}

uint64_t ip6stat(int i) { return counter(ip6stat_percpu, i); }
uint64_t rip6stat(int i) { return counter(rip6stat_percpu, i); }
uint64_t pim6stat(int i) { return counter(pim6stat_percpu, i); }

struct mbuf* packet(const struct in6_addr& src, const struct in6_addr& dst, int nxt,
                    const std::vector<uint8_t>& payload, struct ifnet* rcvif, int hlim) {
    struct ip6_hdr h = {};
    // The top four bits hold the IP version, 6; traffic class and flow label stay 0.
    h.ip6_flow = htonl(0x60000000u);
    // The length field has 16 bits and excludes the header, so a payload over 65535 bytes would be
    // truncated here.
    h.ip6_plen = htons(static_cast<uint16_t>(payload.size()));
    h.ip6_nxt = static_cast<uint8_t>(nxt);
    h.ip6_hlim = static_cast<uint8_t>(hlim);
    h.ip6_src = src;
    h.ip6_dst = dst;
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    // Leaves 16 bytes of leading space, so a short header can be prepended without a new mbuf.
    m->m_data += 16;
    m->m_len = 0;
    // Both lengths start at 0 because m_copyback() extends the chain and the packet length as it
    // writes past the end.
    m->m_pkthdr.pktlen = 0;
    m_copyback(m, 0, sizeof h, &h);
    if (!payload.empty()) m_copyback(m, sizeof h, static_cast<int>(payload.size()), payload.data());
    m->m_pkthdr.rcvif = rcvif;
    return m;
}

// Copies the whole chain, however it is split, and leaves m with the caller. The size comes from
// the packet header, so m must be the first mbuf of a packet.
std::vector<uint8_t> bytes_of(struct mbuf* m) {
    std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.pktlen));
    if (!b.empty()) m_copydata(m, 0, static_cast<int>(b.size()), b.data());
    return b;
}

// Adds big-endian 16-bit words to s, padding an odd last byte with zero: 12 34 56 gives 0x1234 +
// 0x5600 = 0x6834. When sums are chained through s, every block but the last must have even
// length.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t s) {
    for (size_t i = 0; i + 1 < n; i += 2) s += static_cast<uint32_t>(p[i]) << 8 | p[i + 1];
    if (n % 2 != 0) s += static_cast<uint32_t>(p[n - 1]) << 8;
    return s;
}

// Adding the carries back can carry again, hence the loop: 0x2fffe becomes 0x10000, then 1, and
// the complement is 0xfffe.
uint16_t fold(uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return static_cast<uint16_t>(~s & 0xffff);
}

// RFC 8200 8.1: the upper-layer sum over the pseudo-header, computed in
// network order over bytes and returned as the wire's two bytes read big
// endian.
uint16_t cksum6(const struct in6_addr& src, const struct in6_addr& dst, int nxt, const std::vector<uint8_t>& payload) {
    // Layout: source in bytes 0-15, destination in 16-31, payload length in 32-35, three zero
    // bytes, next header in 39.
    uint8_t ph[40] = {};
    memcpy(ph, &src, 16);
    memcpy(ph + 16, &dst, 16);
    const uint32_t len = static_cast<uint32_t>(payload.size());
    ph[32] = static_cast<uint8_t>(len >> 24);
    ph[33] = static_cast<uint8_t>(len >> 16);
    ph[34] = static_cast<uint8_t>(len >> 8);
    ph[35] = static_cast<uint8_t>(len);
    ph[39] = static_cast<uint8_t>(nxt);
    // With the checksum field zeroed in payload this is the value to store; with a correct
    // checksum already in place the result is 0.
    return fold(sum16(payload.data(), payload.size(), sum16(ph, sizeof ph, 0)));
}

// Records are linked through m_nextpkt and the mbufs of one record through m_next. Names and
// control are told apart by mbuf type and the rest is joined into data. An empty buffer gives an
// empty vector.
std::vector<record> drain(struct socket* so) {
    std::vector<record> out;
    for (struct mbuf* rec = so->so_rcv.sb_mb; rec != nullptr; rec = rec->m_nextpkt) {
        record r = {};
        for (struct mbuf* n = rec; n != nullptr; n = n->m_next) {
            if (n->m_type == MT_SONAME)
                memcpy(&r.from, mtod(n, const void*), sizeof r.from);
            else if (n->m_type == MT_CONTROL)
                r.control = true;
            else
                r.data.insert(r.data.end(), mtod(n, const uint8_t*), mtod(n, const uint8_t*) + n->m_len);
        }
        out.push_back(r);
    }
    // Everything was copied above, so the buffer can be emptied; the next drain() sees only
    // records that arrive later.
    sbflush(&so->so_rcv);
    return out;
}

// Moves one tick at a time and runs due callouts at each, so a callout that rearms itself can fire
// several times within one call.
void ticks(int n) {
    for (int i = 0; i < n; i++) {
        hardclock_ticks = hardclock_ticks + 1;
        callout_hardclock();
        callout_softclock(nullptr);
    }
}

}  // namespace mr6_test

using namespace mr6_test;

// ---- The doubles.

extern "C" {

// The rest of the pcb is zero; hop_limit is -1 because 0 is a valid hop limit and can't mean
// unset. Inserting at the head makes queue walks meet the newest pcb first.
int __wrap_in6_pcballoc(struct socket* so, struct inpcb_table* table) {
    auto* in6p = static_cast<struct in6pcb*>(kmem_zalloc(sizeof(struct in6pcb), KM_SLEEPOK));
    in6p->head.family = AF_INET6;
    in6p->head.socket = so;
    in6p->head.table = table;
    in6p->hop_limit = -1;
    so->so_pcb = in6p;
    itailq<&pcb_header::queue_link>(table->queue).insert_head(&in6p->head);
    return 0;
}

void __wrap_in6_pcbdetach(struct in6pcb* in6p) {
    struct socket* so = in6p->head.socket;
    // Cleared before sofree(), which keeps a socket that still has a pcb.
    so->so_pcb = nullptr;
    itailq<&pcb_header::queue_link>(in6p->head.table->queue).remove(&in6p->head);
    sofree(so);
    kmem_free(in6p, sizeof *in6p);
    // sofree() drops the socket's lock, so it is taken again for the caller, who expects to hold
    // it still.
    mutex_enter(softnet_lock);
}

// The sum as the checksum code hands it back: to be stored in memory order.
int __wrap_in6_cksum(struct mbuf* m, uint8_t nxt, uint32_t off, uint32_t len) {
    // The addresses come from the header at the packet start, which must be contiguous in the
    // first mbuf; the protocol and length come from the arguments, not the header.
    const auto* ip6 = mtod(m, const struct ip6_hdr*);
    std::vector<uint8_t> b(len);
    m_copydata(m, static_cast<int>(off), static_cast<int>(len), b.data());
    const uint16_t c = cksum6(ip6->ip6_src, ip6->ip6_dst, nxt, b);
    return htons(c);
}

// An address that is already bound wins; only an unspecified laddr gets the selected source. This
// double never fails.
struct in6_addr* __wrap_in6_selectsrc(struct sockaddr_in6*, struct ip6_pktopts*, struct ip6_moptions*,
                                      struct route_cache*, struct in6_addr* laddr, struct ifnet** ifpp, int* errorp) {
    *errorp = 0;
    if (ifpp != nullptr) *ifpp = selected_ifp;
    return IN6_IS_ADDR_UNSPECIFIED(laddr) ? &mr6_test::selected_src : laddr;
}

int __wrap_ip6_output(struct mbuf* m, struct ip6_pktopts* opt, struct route_cache*, int flags,
                      struct ip6_moptions* im6o, struct socket*, struct ifnet** ifpp) {
    sent s = {bytes_of(m), im6o != nullptr ? im6o->im6o_multicast_ifp : nullptr,
              im6o != nullptr ? im6o->im6o_multicast_hlim : -1, flags, opt != nullptr};
    ip6_out.push_back(s);
    // Output consumes the packet whether or not it reports an error, so it is recorded first and
    // freed even when ip6_output_error is set.
    m_freem(m);
    if (ifpp != nullptr) *ifpp = selected_ifp;
    return ip6_output_error;
}

void __wrap_icmp6_error(struct mbuf* m, int type, int code, int param) {
    icmp6_errors.push_back({type, code, param, bytes_of(m)});
    m_freem(m);
}

int __wrap_nd6_output(struct ifnet* ifp, struct ifnet*, struct mbuf* m, const struct sockaddr_in6*, struct rtentry*) {
    // The flags slot holds the mbuf's own flags here, not output flags as in ip6_out.
    nd6_out.push_back({bytes_of(m), ifp, -1, static_cast<int>(m->m_flags), false});
    m_freem(m);
    return 0;
}

// Doesn't free m, unlike the output doubles: the caller keeps the packet and goes on using it.
void __wrap_ip6_mloopback(struct ifnet* ifp, struct mbuf* m, const struct sockaddr_in6*) {
    mloop.push_back({bytes_of(m), ifp, -1, 0, false});
}

int __wrap_looutput(struct ifnet* ifp, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    looped.push_back({bytes_of(m), ifp, -1, 0, false});
    m_freem(m);
    return 0;
}

void __wrap_in6_ifstat_inc(struct ifnet*, u_int idx) { ifstat_counted.push_back(idx); }

// Notes the index without touching the per-CPU block, so these counts show in ip6stat_counted and
// not through ip6stat().
void __wrap_ip6_statinc(u_int idx) { ip6stat_counted.push_back(idx); }

uint8_t* __wrap_ip6_get_prevhdr(struct mbuf* m, int) {
    // Offset 6 is the next-header field of the fixed IPv6 header, the right answer for a packet
    // without extension headers.
    return mtod(m, uint8_t*) + (prevhdr_at >= 0 ? prevhdr_at : 6);
}

// Membership exists on tst1 alone; the same group asked for on tst0 gives null. The record is a
// shared zeroed object, useful only as a non-null answer.
struct in6_multi* __wrap_in6_lookup_multi(const struct in6_addr* addr, const struct ifnet* ifp) {
    static struct in6_multi record;
    return ifp == &tst1 && memcmp(addr, &member_group, sizeof *addr) == 0 ? &record : nullptr;
}

// Link-local scopes are zoned by interface, the others are global.
int __wrap_in6_setscope(struct in6_addr* a, const struct ifnet* ifp, uint32_t* zoneid) {
    const bool link = IN6_IS_ADDR_LINKLOCAL(a) || IN6_IS_ADDR_MC_LINKLOCAL(a);
    if (zoneid != nullptr) *zoneid = link ? ifp->if_index : 0;
    return 0;
}

}  // extern "C"

extern "C" {

uint32_t __wrap_nd6_linkmtu(const struct ifnet* ifp) { return ifp->if_mtu; }

// Always refuses, so a test recognises an option passed down to the IPv6 level by its recorded
// name and by ENOPROTOOPT.
int __wrap_ip6_ctloutput(int, struct socket*, struct sockopt* sopt) {
    ctloutput_names.push_back(sopt->sopt_name);
    return ENOPROTOOPT;
}

}  // extern "C"

extern "C" {

void __wrap_icmp6_mtudisc_update(struct ip6_ctlinput_args*, int validated) { mtudisc_validated.push_back(validated); }

int __wrap_in6_pcbnotify(struct inpcb_table*, const struct sockaddr*, u_int, const struct sockaddr* src, u_int,
                         int cmd, void* cmdarg, in6_pcb_notify_fn notify) {
    // The callback isn't recorded, so an unexpected one stops the test at once.
    if (notify != in6_rtchange) abort();
    notifications.push_back({cmd, reinterpret_cast<const struct sockaddr_in6*>(src)->sin6_addr, cmdarg});
    return 0;
}

// The connected pcb of the queue whose addresses are these.
struct in6pcb* __wrap_in6_pcblookup_connect(struct inpcb_table* table, const struct in6_addr* faddr, u_int,
                                            const struct in6_addr* laddr, u_int, int, struct vtw_match*) {
    // Compares addresses only and ignores the ports. The cast relies on the header being the first
    // member of struct in6pcb, and the family is checked before the addresses are read.
    for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(table->queue)) {
        auto* in6p = reinterpret_cast<struct in6pcb*>(ph);
        if (ph->family == AF_INET6 && memcmp(&in6pcb_faddr(in6p), faddr, 16) == 0 &&
            memcmp(&in6pcb_laddr(in6p), laddr, 16) == 0)
            return in6p;
    }
    return nullptr;
}

// Leaves a control message when asked, as the real one would.
void __wrap_ip6_savecontrol(struct in6pcb* in6p, struct mbuf** mp, struct ip6_hdr*, struct mbuf*) {
    savecontrol_flags.push_back(in6p->flags);
    struct mbuf* c = m_get(MBUF_NOWAIT, MT_CONTROL);
    // On allocation failure *mp stays as the caller set it, though the flags have already been
    // recorded.
    if (c == nullptr) return;
    c->m_len = 4;
    memset(mtod(c, void*), 0, 4);
    *mp = c;
}

}  // extern "C"

extern "C" {

// As the address layer does: purging an interface's IPv6 state takes it
// out of multicast routing too.
void __wrap_in6_purgeif(struct ifnet* ifp) { ip6_mrouter_detach(ifp); }

}  // extern "C"

extern "C" {

// Counts the call before deciding, so failures count too. An error leaves opt untouched; success
// sets a hop limit of 7 that a test can recognise.
int __wrap_ip6_setpktopts(struct mbuf*, struct ip6_pktopts* opt, struct ip6_pktopts*, kauth_cred_t, int) {
    setpktopts_calls++;
    if (setpktopts_error != 0) return setpktopts_error;
    opt->ip6po_hlim = 7;
    return 0;
}

}  // extern "C"
