// The doubles of inet4_doubles.h.  The pcb table keeps the shape the
// real one has (the queue newest first, state, addresses in the template)
// but looks pcbs up by walking the queue, which is all UDP and raw IP
// need of it.

#include "netinet/tests/inet4_doubles.h"

#include <string.h>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "net/if.h"
#include "net/if_loop.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_pcb.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6.h"
#include "netinet6/ip6_output.h"
#include "netinet6/ip6_var.h"
#include "netinet6/nd6.h"
#include "netinet6/udp6_var.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "host_kthread.h"
#include "netinet/icmp_var.h"
#include "netinet/in_pcb.h"
#include "netinet/in_proto.h"
#include "netinet/in_var.h"
#include "netinet/ip.h"
#include "netinet/ip_var.h"
#include "netinet/raw_ip.h"
#include "netinet/udp_var.h"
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

namespace inet4_test {

// Stands in for the layers around UDP and raw IP, so that tests can feed in datagrams and see what
// comes out. setup() brings up sockets, two interfaces and the Internet domain on its first call,
// and each call ends in reset(), which empties the records. The protocol code then calls the
// extern "C" functions below, which append to global vectors and answer from global settings such
// as output_error, connect_error and mapped_takers. Pcbs live on their table's queue, and lookups
// walk it from the newest. Helpers take addresses and ports in host order, while pcbs and headers
// hold network order.
std::vector<sent> output;
int output_error;
std::vector<icmp_sent> icmp_errors;
int connect_error;
std::vector<mapped_offer> mapped;
int mapped_takers;

uint64_t ipstat(int i) {
    // The reference pins the current CPU's counters, so the value is copied out before it is
    // dropped.
    auto* c = static_cast<uint64_t*>(percpu_getref(ipstat_percpu));
    const uint64_t v = c[i];
    percpu_putref(ipstat_percpu);
    return v;
}

struct in_addr addr(uint32_t h) { return in_addr{__builtin_bswap32(h)}; }
uint16_t port(uint16_t h) { return __builtin_bswap16(h); }

namespace {

// m must start with a packet header, and pktlen must agree with the chain, because it sets how
// many bytes are copied. An empty packet skips the copy.
std::vector<uint8_t> bytes_of(struct mbuf* m) {
    std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.pktlen));
    if (!b.empty()) m_copydata(m, 0, static_cast<int>(b.size()), b.data());
    return b;
}

struct ifnet test_ifp;
// The ifaddr points at the three socket addresses beside it, so the whole struct must live as long
// as the interface does; hence the static instances.
struct test_ifaddr {
    struct ifaddr ifa;
    struct sockaddr_in addr, mask, bcast;
} host_ifa, loop_ifa;

// Output owns the mbuf it is given, so it is freed even though nothing is sent.
int t_output(struct ifnet*, struct mbuf* m, const struct sockaddr*, struct rtentry*) {
    m_freem(m);
    return 0;
}

void add_addr(struct ifnet* ifp, test_ifaddr* t, uint32_t a, uint32_t mask, uint32_t bcast) {
    t->addr = {16, AF_INET, 0, addr(a), {}};
    // The mask's length of 8 covers length, family, port and address and leaves out the zero
    // padding.
    t->mask = {8, AF_INET, 0, addr(mask), {}};
    t->bcast = {16, AF_INET, 0, addr(bcast), {}};
    t->ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&t->addr);
    t->ifa.ifa_netmask = reinterpret_cast<struct sockaddr*>(&t->mask);
    t->ifa.ifa_broadaddr = reinterpret_cast<struct sockaddr*>(&t->bcast);
    ifa_insert(ifp, &t->ifa);
}

// Grants root the network scope, as the superuser model does.
int root_network_cb(kauth_cred_t cred, kauth_action_t, void*, void*, void*, void*, void*) {
    // Deferring, unlike denying, leaves the decision to the scope's other listeners. A null
    // credential defers too.
    return cred != nullptr && kauth_cred_geteuid(cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

// Host order. reset() leaves it alone, so the port a test is given depends on the binds and
// connects before it.
uint16_t next_port = 49152;

bool port_taken(struct inpcb_table* t, struct inpcb* self, struct in_addr a, uint16_t p) {
    for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(t->queue)) {
        struct inpcb* o = pcbtoinpcb(ph);
        if (o == nullptr || o == self || o->local_port != p) continue;
        if (inpcb_laddr(o).s_addr != a.s_addr && inpcb_laddr(o).s_addr != 0 && a.s_addr != 0) continue;
        const short reuse = SO_REUSEADDR | SO_REUSE_PORT;
        if ((o->head.socket->so_options & reuse) && (self->head.socket->so_options & reuse)) continue;
        return true;
    }
    return false;
}

}  // namespace

// All 16 bytes are copied, but m_len follows len, so a test can pass a wrong length or family on
// purpose: a len of 8 makes in_pcbbind return EINVAL. The caller owns the mbuf.
struct mbuf* sin_mbuf(uint32_t a, uint16_t p, uint8_t len, uint8_t family) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    struct sockaddr_in sin = {len, family, port(p), addr(a), {}};
    memcpy(mtod(m, void*), &sin, sizeof sin);
    m->m_len = len;
    return m;
}

struct mbuf* datagram(uint32_t src, uint32_t dst, uint8_t proto, const std::vector<uint8_t>& payload, uint8_t ttl,
                      bool loopback) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    const int len = 20 + static_cast<int>(payload.size());
    // Data beyond the header mbuf's room goes into one cluster, so header and payload together
    // must fit in that. Everything stays contiguous, which the two memcpy calls below rely on.
    if (len > MHLEN) m_clget(m, MBUF_WAIT);
    struct ip ip = {};
    ip.ip_v = 4;
    ip.ip_hl = 5;
    // port() serves here as a plain 16-bit swap: an 8-byte payload gives 28, stored as the bytes
    // 00 1c.
    ip.ip_len = port(static_cast<uint16_t>(len));
    ip.ip_ttl = ttl;
    ip.ip_p = proto;
    ip.ip_src = addr(src);
    ip.ip_dst = addr(dst);
    memcpy(mtod(m, void*), &ip, 20);
    if (!payload.empty()) memcpy(mtod(m, char*) + 20, payload.data(), payload.size());
    m->m_len = m->m_pkthdr.pktlen = len;
    m->m_pkthdr.rcvif = loopback ? lo0ifp : &test_ifp;
    return m;
}

struct ifnet* test_interface() { return &test_ifp; }

uint16_t sum16(const std::vector<uint8_t>& b) {
    uint64_t sum = 0;
    // Words are big-endian and an odd last byte is padded with a zero: 12 34 56 sums as 0x1234 +
    // 0x5600 = 0x6834. The 64-bit sum keeps the carries until the fold.
    for (size_t i = 0; i < b.size(); i += 2) sum += (b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint16_t cksum(const std::vector<uint8_t>& b, uint32_t src, uint32_t dst, uint8_t proto) {
    uint64_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2) sum += (b[i] << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
    // Adding the length whole is enough, since folding brings any high half back into the low one.
    // src and dst are in host order.
    if (proto != 0) sum += (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + proto + b.size();
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Records are linked by m_nextpkt and the mbufs within one by m_next. The buffer is only read, so
// a second call gives the same answer. A record without a name mbuf keeps an all-zero from.
std::vector<record> queued(struct socket* so) {
    std::vector<record> out;
    for (struct mbuf* r = so->so_rcv.sb_mb; r != nullptr; r = r->m_nextpkt) {
        record rec = {};
        for (struct mbuf* m = r; m != nullptr; m = m->m_next) {
            if (m->m_type == MT_SONAME)
                memcpy(&rec.from, mtod(m, void*), sizeof rec.from);
            else if (m->m_type == MT_CONTROL)
                rec.control.append(mtod(m, char*), static_cast<size_t>(m->m_len));
            else if (m->m_type == MT_DATA || m->m_type == MT_HEADER)
                rec.data.append(mtod(m, char*), static_cast<size_t>(m->m_len));
        }
        out.push_back(rec);
    }
    return out;
}

void setup() {
    net_host_setup();
    // The domain, the interfaces and the listener are registered globally, so they are set up once
    // per process, while reset() runs for every caller.
    static bool once;
    if (!once) {
        once = true;
        sysctl_init();
        // The fast generator IGMP and the identification salts draw from,
        // as start-up sets it up.
        net_host_random();
        kauth_test::models_up();
        (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, root_network_cb, nullptr);
        soinit();
        ifinit1();
        ifinit();
        // This creates lo0ifp, which the second add_addr below needs.
        loopattach(1);
        if_initname(&test_ifp, "tst", 0);
        test_ifp.if_output = t_output;
        test_ifp.if_flags = IFF_UP | IFF_BROADCAST | IFF_MULTICAST;
        if_attach(&test_ifp);
        add_addr(&test_ifp, &host_ifa, kHost, 0xffffff00, kBcast);
        add_addr(lo0ifp, &loop_ifa, kLoop, 0xff000000, 0);
        // ip_init's input queue needs soft interrupts; nothing here runs them.
        host::softints_enable(true);
        domain_attach(&inetdomain);
    }
    reset();
}

void reset() {
    // The per-CPU counters are reached through the current CPU, so its lwp and per-CPU area must
    // be in place before percpu_getref below.
    if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
    if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
    output.clear();
    icmp_errors.clear();
    output_error = 0;
    mapped.clear();
    mapped_takers = 0;
    connect_error = 0;
    auto* c = static_cast<uint64_t*>(percpu_getref(ipstat_percpu));
    memset(c, 0, 30 * sizeof(uint64_t));
    percpu_putref(ipstat_percpu);
}

}  // namespace inet4_test

using namespace inet4_test;

extern "C" {

// ---- The rest of the IPv4 layer this program leaves out: no addresses
// in its tables, no groups, ICMP input dropped.

struct in_ifaddrhead_t in_ifaddrhead;
struct in_ifaddrhashhead* in_ifaddrhashtbl;
void in_init(void) {}
int in_canforward(struct in_addr) { return 0; }
struct in_multi* in_lookup_multi(struct in_addr, struct ifnet*) { return nullptr; }
bool in_multi_group(struct in_addr, struct ifnet*, int) { return false; }
// Leaves the cursor at its end, so a walk over memberships stops at once.
struct in_multi* in_first_multi(struct in_multistep* step) {
    step->i_n = 0;
    step->i_inm = nullptr;
    return nullptr;
}
struct in_multi* in_next_multi(struct in_multistep*) { return nullptr; }
void in_multi_lock(int) {}
void in_multi_unlock(void) {}
uint32_t iptime(void) { return 0; }
void icmp_init(void) {}
// The input routine owns the packet, so dropping it means freeing it.
void icmp_input(struct mbuf* m, int, int) { m_freem(m); }
int udbhashsize = UDBHASHSIZE;
void in_pcbpurgeif0(struct inpcb_table*, struct ifnet*) {}
void in_pcbpurgeif(struct inpcb_table*, struct ifnet*) {}

int ip_ctloutput(int, struct socket*, struct sockopt*) { return ENOPROTOOPT; }

// The bytes are copied before the mbuf is freed. It is consumed even when output_error makes the
// call fail, so a caller must not touch it afterwards. The options are noted as present or absent
// and not freed.
int ip_output(struct mbuf* m, struct mbuf* opt, struct route_cache*, int flags, struct ip_moptions*,
              struct socket*) {
    output.push_back({bytes_of(m), flags, m->m_pkthdr.csum_flags, m->m_pkthdr.csum_data, opt != nullptr});
    m_freem(m);
    return output_error;
}

// The IP header must be at the front of m, for the pseudo-header addresses, while off and len pick
// the part summed. Data that carries a correct checksum yields 0.
int in4_cksum(struct mbuf* m, uint8_t nxt, int off, int len) {
    std::vector<uint8_t> b(static_cast<size_t>(len));
    m_copydata(m, off, len, b.data());
    const struct ip* ip = mtod(m, const struct ip*);
    return cksum(b, __builtin_bswap32(ip->ip_src.s_addr), __builtin_bswap32(ip->ip_dst.s_addr), nxt);
}

void icmp_error(struct mbuf* n, int type, int code, uint32_t, int) {
    icmp_errors.push_back({type, code, bytes_of(n)});
    m_freem(n);
}

int in_broadcast(struct in_addr a, struct ifnet* ifp) {
    return a.s_addr == 0xffffffffu || (ifp == &test_ifp && a.s_addr == addr(kBcast).s_addr);
}
// The test interface's network 192.0.2.0/24 is the only attached one.
int in_localaddr(struct in_addr a) { return (ntohl(a.s_addr) & 0xffffff00u) == (kHost & 0xffffff00u); }
int in_control(struct socket*, u_long, void*, struct ifnet*) { return EOPNOTSUPP; }
void in_purgeif(struct ifnet*) {}

// ---- The pcb table.

void in_pcbinit(struct inpcb_table* t, int, int) { itailq<&pcb_header::queue_link>(t->queue).init(); }

// The zeroed pcb starts with no addresses or ports, which in_pcbbind takes to mean unbound.
// Inserting at the head keeps the queue newest first, and that order decides which of several
// matches a lookup returns.
int in_pcballoc(struct socket* so, struct inpcb_table* t) {
    auto* inp = static_cast<struct inpcb*>(kmem_zalloc(sizeof(struct inpcb), KM_SLEEPOK));
    inp->head.family = AF_INET;
    inp->head.socket = so;
    inp->head.table = t;
    inp->head.port_algo = PORTALGO_DEFAULT;
    inp->error_mtu = -1;
    so->so_pcb = inp;
    itailq<&pcb_header::queue_link>(t->queue).insert_head(&inp->head);
    return 0;
}

// The socket's pointer and the queue link go before the memory does, so neither is left pointing
// at a freed pcb.
void in_pcbdetach(struct inpcb* inp) {
    inp->head.socket->so_pcb = nullptr;
    itailq<&pcb_header::queue_link>(inp->head.table->queue).remove(&inp->head);
    kmem_free(inp, sizeof *inp);
}

void in_pcbstate(struct inpcb* inp, int state) { inp->head.state = state; }

int in_pcbbind(struct inpcb* inp, struct mbuf* nam, struct lwp*) {
    // A pcb binds once: a port or an address already set refuses a second bind.
    if (inp->local_port != 0 || inpcb_laddr(inp).s_addr != 0) return EINVAL;
    struct sockaddr_in sin = {16, AF_INET, 0, {0}, {}};
    if (nam != nullptr) {
        if (nam->m_len != 16) return EINVAL;
        memcpy(&sin, mtod(nam, void*), sizeof sin);
    }
    uint16_t p = sin.sin_port;
    if (p == 0) p = port(next_port++);
    // Nothing has been stored in the pcb yet, so a refused bind leaves it unbound and able to try
    // again.
    if (port_taken(inp->head.table, inp, sin.sin_addr, p)) return EADDRINUSE;
    inpcb_laddr(inp) = sin.sin_addr;
    inp->local_port = p;
    in_pcbstate(inp, INP_BOUND);
    return 0;
}

int in_pcbconnect(struct inpcb* inp, struct mbuf* nam, struct lwp*) {
    if (connect_error != 0) return connect_error;
    if (nam->m_len != 16) return EINVAL;
    struct sockaddr_in sin;
    memcpy(&sin, mtod(nam, void*), sizeof sin);
    if (sin.sin_family != AF_INET) return EAFNOSUPPORT;
    if (sin.sin_port == 0) return EADDRNOTAVAIL;
    if (inpcb_laddr(inp).s_addr == 0)
        inpcb_laddr(inp) = (sin.sin_addr.s_addr & 0xff) == 127 ? addr(kLoop) : addr(kHost);
    if (inp->local_port == 0) inp->local_port = port(next_port++);
    inpcb_faddr(inp) = sin.sin_addr;
    inp->foreign_port = sin.sin_port;
    in_pcbstate(inp, INP_CONNECTED);
    return 0;
}

// The local address and port stay, and the state returns to bound so that in_pcblookup_bind finds
// the pcb again.
void in_pcbdisconnect(struct inpcb* inp) {
    inpcb_faddr(inp).s_addr = 0;
    inp->foreign_port = 0;
    in_pcbstate(inp, INP_BOUND);
}

// Matches all four of addresses and ports, in network order, on connected pcbs; there is no
// wildcard here.
struct inpcb* in_pcblookup_connect(struct inpcb_table* t, struct in_addr faddr, u_int fport, struct in_addr laddr,
                                   u_int lport, struct vtw_match*) {
    for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(t->queue)) {
        struct inpcb* o = pcbtoinpcb(ph);
        if (o != nullptr && o->head.state == INP_CONNECTED && inpcb_faddr(o).s_addr == faddr.s_addr &&
            o->foreign_port == fport && inpcb_laddr(o).s_addr == laddr.s_addr && o->local_port == lport)
            return o;
    }
    return nullptr;
}

// Ignores the state and does not prefer an exact address to a wildcard one: the newest match wins.
struct inpcb* in_pcblookup_port(struct inpcb_table* t, struct in_addr laddr, u_int lport, int, struct vtw_match*) {
    for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(t->queue)) {
        struct inpcb* o = pcbtoinpcb(ph);
        if (o != nullptr && o->local_port == lport &&
            (inpcb_laddr(o).s_addr == laddr.s_addr || inpcb_laddr(o).s_addr == 0))
            return o;
    }
    return nullptr;
}

struct inpcb* in_pcblookup_bind(struct inpcb_table* t, struct in_addr laddr, u_int lport) {
    struct inpcb* wild = nullptr;
    for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(t->queue)) {
        struct inpcb* o = pcbtoinpcb(ph);
        if (o == nullptr || o->head.state != INP_BOUND || o->local_port != lport) continue;
        if (inpcb_laddr(o).s_addr == laddr.s_addr) return o;
        if (inpcb_laddr(o).s_addr == 0 && wild == nullptr) wild = o;
    }
    return wild;
}

// Returns how many pcbs were told, 0 or 1. The pcb is not used after notify, which may have
// detached it.
int in_pcbnotify(struct inpcb_table* t, struct in_addr faddr, u_int fport, struct in_addr laddr, u_int lport,
                 int error, in_pcb_notify_fn notify) {
    struct inpcb* o = in_pcblookup_connect(t, faddr, fport, laddr, lport, nullptr);
    if (o == nullptr) return 0;
    notify(o, error);
    return 1;
}

void in_pcbnotifyall(struct inpcb_table* t, struct in_addr faddr, int error, in_pcb_notify_fn notify) {
    // The safe walk has the next entry in hand before notify runs, so notify may detach the
    // current pcb.
    for (struct pcb_header* ph : itailq<&pcb_header::queue_link>(t->queue).safe()) {
        struct inpcb* o = pcbtoinpcb(ph);
        if (o != nullptr && inpcb_faddr(o).s_addr == faddr.s_addr) notify(o, error);
    }
}

void in_rtchange(struct inpcb*, int) {}

// Copies both addresses, since the caller's may not outlive the call. The mbuf is neither freed
// nor kept, so it stays the caller's.
int udp6_realinput(int af, struct sockaddr_in6* src, struct sockaddr_in6* dst, struct mbuf* m, int off) {
    const auto* s = reinterpret_cast<const uint8_t*>(src);
    const auto* d = reinterpret_cast<const uint8_t*>(dst);
    mapped.push_back({std::vector<uint8_t>(s, s + 28), std::vector<uint8_t>(d, d + 28), af, off, m->m_pkthdr.pktlen});
    return mapped_takers;
}

// The caller supplies nam with room for 16 bytes. Port and address are already in network order
// and go in unswapped.
void in_setsockaddr(struct inpcb* inp, struct mbuf* nam) {
    struct sockaddr_in sin = {16, AF_INET, inp->local_port, inpcb_laddr(inp), {}};
    memcpy(mtod(nam, void*), &sin, sizeof sin);
    nam->m_len = 16;
}
void in_setpeeraddr(struct inpcb* inp, struct mbuf* nam) {
    struct sockaddr_in sin = {16, AF_INET, inp->foreign_port, inpcb_faddr(inp), {}};
    memcpy(mtod(nam, void*), &sin, sizeof sin);
    nam->m_len = 16;
}

}  // extern "C"
