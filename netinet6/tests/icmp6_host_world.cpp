// The world of the ICMPv6 and MLD host tests (netinet6/tests/icmp6_host_world.h).

// GoogleTest's C library headers come before the kernel's.
#include <gtest/gtest.h>
#include <string.h>

#include "netinet6/tests/icmp6_host_world.h"

#include "kern/tests/kauth_test_support.h"
#include "net/route.h"
#include "net/tests/net_host_setup.h"
#include "netinet6/in6_proto.h"
#include "netinet6/ip6_pktopts.h"
#include "netinet6/ip6_var.h"
#include "netinet6/mld6_var.h"
#include "netinet6/raw_ip6.h"
#include "sys/clock_intr.h"
#include "sys/domain.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "tests/host/host_kthread.h"

namespace icmp6_test {

// Builds a small IPv6 host inside the kernel's own tables and replaces the routines around ICMPv6
// and MLD with recorders. A test calls setup(), makes a packet with icmp6_packet() and chain(),
// passes it to input(), and reads the vectors below to see what came out. The one-time part of
// setup() has to come first, since input() takes softnet_lock and the interfaces must be on the
// kernel's lists. The packet builders and the wrapped checksum and zone routines share scoped()
// and cksum6(), so they agree on where a zone sits and that it is left out of the sum.
std::vector<Sent> sent;
std::vector<Handed> handed;
std::vector<Ctl> ctl;
std::vector<Appended> appended;
std::vector<McastOp> mcast_ops;
std::vector<struct in6_addr> mtu_callbacks;
int mcast_error;
const struct in6_addr* selectsrc_answer;
bool copies_fail;

namespace {

// True for addresses that carry a zone in bytes 2-3: link-local unicast, and multicast whose scope
// nibble is 1 or 2. So ff02::1 is scoped and ff0e::1 is not.
bool scoped(const struct in6_addr& a) {
    return IN6_IS_ADDR_LINKLOCAL(&a) ||
           (IN6_IS_ADDR_MULTICAST(&a) && ((a.s6_addr[1] & 0x0f) == 1 || (a.s6_addr[1] & 0x0f) == 2));
}

// Adds big-endian 16-bit words to sum without folding the carries; cksum6() folds at the end. An
// odd last byte counts as the high half of a word, so a run that another run continues must have
// even length, as the 40-byte pseudo-header has.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
    return sum;
}

// The checksum over the pseudo-header (zones left out) and the bytes.
uint16_t cksum6(const struct in6_addr& src, const struct in6_addr& dst, uint8_t nxt, const uint8_t* p, size_t n) {
    uint8_t ph[40] = {};
    memcpy(ph, &src, 16);
    memcpy(ph + 16, &dst, 16);
    struct in6_addr s = src, d = dst;
    // Bytes 2-3 of the source and 18-19 of the destination are where an embedded zone lands in the
    // pseudo-header. The packet keeps its zones; they are cleared in this copy alone.
    if (scoped(s)) ph[2] = ph[3] = 0;
    if (scoped(d)) ph[18] = ph[19] = 0;
    ph[32] = static_cast<uint8_t>(n >> 24);
    ph[33] = static_cast<uint8_t>(n >> 16);
    ph[34] = static_cast<uint8_t>(n >> 8);
    ph[35] = static_cast<uint8_t>(n);
    ph[39] = nxt;
    uint32_t sum = sum16(p, n, sum16(ph, sizeof ph));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // One fold can leave a new carry, hence the loop: 0x2fffe becomes 0x10000 and then 1. Over a
    // message whose checksum field is already right the result is 0, which icmp6_sum_ok() relies
    // on.
    return static_cast<uint16_t>(~sum);
}

// Stands in the UDP row of inet6sw. It copies a whole sockaddr_in6 from sa, so sa must be that
// large. Without arg the record keeps its defaults, such as nxt -1 and has_mtu false.
void* record_ctlinput(int cmd, const struct sockaddr* sa, void* arg) {
    Ctl c;
    c.cmd = cmd;
    memcpy(&c.dst, sa, sizeof c.dst);
    if (arg != nullptr) {
        // The argument block holds pointers, so the values are copied out now; the record outlives
        // this call.
        auto* a = static_cast<struct ip6_ctlinput_args*>(arg);
        c.src = *a->source;
        c.final_dst = *a->final_destination;
        c.offset = a->offset;
        c.nxt = a->next_header;
        if (a->argument != nullptr) {
            c.has_mtu = true;
            c.mtu = *static_cast<uint32_t*>(a->argument);
        }
        // What TCP does with a report matching one of its connections.
        if (cmd == PRC_MSGSIZE) icmp6_mtudisc_update(a, 1);
    }
    ctl.push_back(c);
    return nullptr;
}

void record_mtu(struct in6_addr* a) { mtu_callbacks.push_back(*a); }

int mcast_op(struct ifnet*, u_long cmd, const struct sockaddr* sa) {
    // A forced error returns before the record is made, so mcast_ops lists successful operations
    // and no refused ones.
    if (mcast_error != 0) return mcast_error;
    struct sockaddr_in6 s;
    memcpy(&s, sa, sizeof s);
    mcast_ops.push_back({cmd, s.sin6_addr});
    return 0;
}

// Links an interface into ifnet_list and the index table. The address list is initialised here, so
// attach() must come before add_addr() on the same interface.
void attach(Iface* x, const char* name, uint16_t index, int flags, uint8_t type) {
    struct ifnet* ifp = &x->ifp;
    strcpy(ifp->if_xname, name);
    ifp->if_index = index;
    ifp->if_flags = flags;
    ifp->if_type = type;
    ifp->if_mtu = type == IFT_LOOP ? 33184 : 1500;
    ifp->if_addrlen = type == IFT_LOOP ? 0 : 6;
    ifp->if_mcastop = mcast_op;
    itailq<&ifaddr::ifa_list>(ifp->if_addrlist).init();
    // The IPv6 data points back into the same Iface, so an Iface must stay at its address once
    // attached.
    x->ext.stats = x->stats;
    x->ext.icmp6_stats = x->icmp6_stats;
    x->ext.nd_info = &x->nd;
    // Differs from the default of 64 in the packet builders, so a hop limit taken from here can be
    // told from one copied out of a received packet.
    x->nd.cur_hop_limit = 77;
    ifp->if_afdata[AF_INET6] = &x->ext;
    itailq<&ifnet::if_list>(ifnet_list).insert_tail(ifp);
    // The table is installed when the kernel has none yet. It has eight slots, so indexes run up
    // to 7; world() uses 1 to 3.
    static struct ifnet* byindex[8];
    if (ifindex2ifnet == nullptr) {
        ifindex2ifnet = byindex;
        if_indexlim = 8;
    }
    ifindex2ifnet[index] = ifp;
}

}  // namespace

// The Internet6 domain as the routing table sees it (the switch file is
// left out of this program): the table hooks and no protocols.
struct domain inet6domain = {
    .dom_family = AF_INET6,
    .dom_name = "internet6",
    .dom_init = nullptr,
    .dom_externalize = nullptr,
    .dom_dispose = nullptr,
    .dom_protosw = nullptr,
    .dom_protoswNPROTOSW = nullptr,
    .dom_rtattach = rt_inithead,
    .dom_rtoffset = 64,
    .dom_maxrtkey = 60,
    .dom_ifattach = nullptr,
    .dom_ifdetach = nullptr,
    .dom_sockaddr_const_addr = nullptr,
    .dom_sockaddr_addr = nullptr,
    .dom_sockaddr_cmp = nullptr,
    .dom_sockaddr_externalize = nullptr,
    .dom_sa_any = nullptr,
    .dom_ifqueues = {nullptr, nullptr},
    .dom_next = nullptr,
    .dom_sa_cmpofs = 8,
    .dom_sa_cmplen = 16,
    .dom_rtcache = {nullptr},
};

// Groups before the "::" go to head and those after it to tail. "2001:db8::1" gives head {2001,
// db8} and tail {1}, and the 1 lands in group 7. The text must be well formed, as nothing here
// rejects it.
struct in6_addr a6(const char* text) {
    // Groups of hex digits separated by ':', one "::" at most.
    uint16_t head[8] = {}, tail[8] = {};
    int nh = 0, nt = 0;
    bool gap = false;
    const char* p = text;
    while (*p != '\0') {
        if (p[0] == ':' && p[1] == ':') {
            gap = true;
            p += 2;
            continue;
        }
        if (*p == ':') {
            p++;
            continue;
        }
        unsigned v = 0;
        while (*p != '\0' && *p != ':') {
            const char c = *p++;
            // Or-ing in 0x20 turns a capital into a small letter, so 'B' and 'b' both give 11.
            // Digits sort below the letters and take the first branch.
            v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        (gap ? tail[nt++] : head[nh++]) = static_cast<uint16_t>(v);
    }
    struct in6_addr a = {};
    for (int i = 0; i < nh; i++) a.s6_addr16[i] = htons(head[i]);
    // The tail is aligned to the right end; the groups between head and tail stay zero from the
    // initialiser.
    for (int i = 0; i < nt; i++) a.s6_addr16[8 - nt + i] = htons(tail[i]);
    return a;
}

struct in6_addr zoned(const char* text, uint16_t index) {
    struct in6_addr a = a6(text);
    // Overwrites the second group, so the text should have zero there: "fe80::1" with index 3
    // becomes fe80:3::1, the embedded form the zone wraps read and write.
    a.s6_addr16[1] = htons(index);
    return a;
}

// Puts ia on two lists: the interface's own, at the head or tail by front, and the global
// in6_ifaddr, at the head. The caller owns ia and must keep it alive until remove_addr(). Since ia
// is wiped first, it must not be linked already.
void add_addr(struct ifnet* ifp, struct in6_ifaddr* ia, const struct in6_addr& a, uint32_t flags6, bool front) {
    static uint32_t seq = 1;
    *ia = {};
    ia->addr.sin6_len = sizeof(struct sockaddr_in6);
    ia->addr.sin6_family = AF_INET6;
    ia->addr.sin6_addr = a;
    ia->ifa.ifa_addr = reinterpret_cast<struct sockaddr*>(&ia->addr);
    // A /64, its mask ending after byte 8 of the address.
    ia->prefixmask.sin6_len = 8 + 8;
    ia->prefixmask.sin6_family = AF_INET6;
    memset(&ia->prefixmask.sin6_addr, 0xff, 8);
    ia->ifa.ifa_netmask = reinterpret_cast<struct sockaddr*>(&ia->prefixmask);
    ia->ifa.ifa_ifp = ifp;
    ia->ifa.ifa_refcnt = 1;
    // One sequence number variable serves all addresses made here; being static, it outlives them.
    ia->ifa.ifa_seqno = &seq;
    ia->flags6 = flags6;
    itailq<&ifaddr::ifa_list> list(ifp->if_addrlist);
    if (front)
        list.insert_head(&ia->ifa);
    else
        list.insert_tail(&ia->ifa);
    ia->next = in6_ifaddr;
    in6_ifaddr = ia;
}

// Undoes both links of add_addr(). The address must be on ifp's list; the global list is searched,
// and walking by pointer to pointer lets the first entry be unlinked like any other.
void remove_addr(struct ifnet* ifp, struct in6_ifaddr* ia) {
    itailq<&ifaddr::ifa_list>(ifp->if_addrlist).remove(&ia->ifa);
    for (struct in6_ifaddr** pp = &in6_ifaddr; *pp != nullptr; pp = &(*pp)->next)
        if (*pp == ia) {
            *pp = ia->next;
            break;
        }
}

// Made on first use and kept for the life of the program, because ifnet_list, the index table and
// in6_ifaddr point into it.
World* world() {
    static World* w;
    if (w != nullptr) return w;
    w = new World;
    // A null tqh_last means the list head was never initialised, as an initialised empty queue
    // points at its own head. Initialising a list in use would drop its interfaces.
    if (ifnet_list.tqh_last == nullptr) itailq<&ifnet::if_list>(ifnet_list).init();
    attach(&w->eth, "tst0", 1, IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, IFT_ETHER);
    attach(&w->eth2, "tst1", 2, IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, IFT_ETHER);
    attach(&w->lo, "lo0", 3, IFF_UP | IFF_LOOPBACK | IFF_RUNNING | IFF_MULTICAST, IFT_LOOP);
    // tst0 and lo0 both get fe80::1; the embedded zones 1 and 3 keep the two apart.
    add_addr(&w->eth.ifp, &w->ll, zoned("fe80::1", 1));
    add_addr(&w->eth.ifp, &w->global, a6("2001:db8::1"));
    add_addr(&w->lo.ifp, &w->lo_ll, zoned("fe80::1", 3));
    return w;
}

// Call at the start of each test. The kernel subsystems come up once per program, while the host
// setup, the random source and the records are renewed on each call.
void setup() {
    net_host_setup();
    host::softints_enable(true);
    net_host_random();
    static bool once;
    if (!once) {
        once = true;
        // The null checks here and below keep a lock, table or counter block that already exists,
        // so whatever points at it stays valid.
        if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        sysctl_init();
        kauth_test::models_up();
        domain_attach(&inet6domain);
        rt_init();
        (void)world();
        if (raw6cbtable.queue.tqh_last == nullptr) itailq<&pcb_header::queue_link>(raw6cbtable.queue).init();
        if (ip6stat_percpu == nullptr) ip6stat_percpu = percpu_alloc(sizeof(uint64_t) * IP6_NSTATS);
        // Points each next header at the raw row first and then gives UDP its own. In the other
        // order the loop would overwrite the UDP entry.
        for (uint8_t& row : ip6_protox) row = INET6SW_RAW;
        ip6_protox[IPPROTO_UDP] = INET6SW_UDP;
        icmp6_init();
        EXPECT_EQ(icmp6_mtudisc_callback_register(record_mtu), 0);
    }
    clear_records();
}

// Resets the failure switches as well as the records, so one test's forced error does not reach
// the next. A test must therefore set them after setup().
void clear_records() {
    sent.clear();
    handed.clear();
    ctl.clear();
    appended.clear();
    mcast_ops.clear();
    mtu_callbacks.clear();
    mcast_error = 0;
    selectsrc_answer = nullptr;
    copies_fail = false;
}

std::vector<uint8_t> packet6(const struct in6_addr& src, const struct in6_addr& dst, uint8_t nxt,
                             const std::vector<uint8_t>& payload, uint8_t hlim, int plen) {
    std::vector<uint8_t> p(40 + payload.size(), 0);
    p[0] = 0x60;
    // A plen of 0 or more makes the header disagree with the bytes that follow, for length tests.
    // Otherwise a 300-byte payload gives 0x012c, stored as 1 and 0x2c.
    const size_t len = plen >= 0 ? static_cast<size_t>(plen) : payload.size();
    p[4] = static_cast<uint8_t>(len >> 8);
    p[5] = static_cast<uint8_t>(len);
    p[6] = nxt;
    p[7] = hlim;
    memcpy(&p[8], &src, 16);
    memcpy(&p[24], &dst, 16);
    // With no payload the vector ends at byte 40, so &p[40] would index past it.
    if (!payload.empty()) memcpy(&p[40], payload.data(), payload.size());
    return p;
}

std::vector<uint8_t> icmp6_packet(const struct in6_addr& src, const struct in6_addr& dst, uint8_t type, uint8_t code,
                                  const std::vector<uint8_t>& body, uint8_t hlim) {
    // The sum is taken while the checksum field is zero and stored afterwards, high byte first.
    // The body starts at byte 4 of the message, so it includes any type-specific word such as an
    // identifier and sequence number.
    std::vector<uint8_t> msg = {type, code, 0, 0};
    msg.insert(msg.end(), body.begin(), body.end());
    const uint16_t s = cksum6(src, dst, IPPROTO_ICMPV6, msg.data(), msg.size());
    msg[2] = static_cast<uint8_t>(s >> 8);
    msg[3] = static_cast<uint8_t>(s);
    return packet6(src, dst, IPPROTO_ICMPV6, msg, hlim);
}

bool icmp6_sum_ok(const std::vector<uint8_t>& b, size_t off) {
    struct in6_addr src, dst;
    memcpy(&src, &b[8], 16);
    memcpy(&dst, &b[24], 16);
    // Sums from off to the end of b, so nothing may follow the message. The next header is taken
    // as ICMPv6 even when extension headers stand before off.
    return cksum6(src, dst, IPPROTO_ICMPV6, b.data() + off, b.size() - off) == 0;
}

struct mbuf* chain(const std::vector<uint8_t>& bytes, struct ifnet* rcvif, uint32_t mflags, size_t first) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    size_t n = first < bytes.size() ? first : bytes.size();
    // The header mbuf takes at most MHLEN bytes however large first is. A first of 0 leaves it
    // empty, with the data starting in the second mbuf.
    if (n > MHLEN) n = MHLEN;
    if (n != 0) memcpy(mtod(m, uint8_t*), bytes.data(), n);
    m->m_len = static_cast<int>(n);
    m->m_pkthdr.pktlen = static_cast<int>(bytes.size());
    m->m_pkthdr.rcvif = rcvif;
    m->m_flags |= mflags;
    struct mbuf* last = m;
    // Continues at the first byte not yet copied. With 60 bytes and first 8, the other 52 follow
    // from offset 8 in pieces of at most MLEN.
    for (size_t at = n; at < bytes.size();) {
        struct mbuf* x = m_get(MBUF_WAIT, MT_DATA);
        const size_t k = bytes.size() - at < MLEN ? bytes.size() - at : MLEN;
        memcpy(mtod(x, uint8_t*), &bytes[at], k);
        x->m_len = static_cast<int>(k);
        last->m_next = x;
        last = x;
        at += k;
    }
    return m;
}

std::vector<uint8_t> bytes_of(struct mbuf* m) {
    std::vector<uint8_t> b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), mtod(m, uint8_t*), mtod(m, uint8_t*) + m->m_len);
    return b;
}

// Counts mbufs held anywhere in the program, so it is the difference between two readings that
// shows a leak.
unsigned mbufs_out() { return pool_cache_outstanding(mb_cache); }

std::vector<uint64_t> icmp6_stats() {
    std::vector<uint64_t> v(ICMP6_NSTATS, 0);
    int name[4] = {4, AF_INET6, IPPROTO_ICMPV6, ICMPV6CTL_STATS};
    size_t len = v.size() * sizeof(uint64_t);
    EXPECT_EQ(old_sysctl(name, 4, v.data(), &len, nullptr, 0, curlwp), 0);
    // The length goes in as the room available and comes back as the bytes written; equality shows
    // the kernel and ICMP6_NSTATS agree on the number of counters.
    EXPECT_EQ(len, v.size() * sizeof(uint64_t));
    return v;
}

// Needs setup() first, for the lock. The chain is given up to icmp6_input(), so the test must not
// use or free m afterwards.
void input(struct mbuf* m, int off) {
    int o = off;
    mutex_enter(softnet_lock);
    EXPECT_EQ(icmp6_input(&m, &o, IPPROTO_ICMPV6), ICMP6_INPUT_DONE);
    mutex_exit(softnet_lock);
}

// Links the socket, pcb and filter by address and puts the pcb on raw6cbtable. The object must
// therefore not be copied or moved, and setup() must have initialised the queue.
RawPcb::RawPcb() {
    in6p.head.family = AF_INET6;
    in6p.head.socket = &so;
    so.so_pcb = &in6p.head;
    in6p.ip6_template.ip6_nxt = IPPROTO_ICMPV6;
    ICMP6_FILTER_SETPASSALL(&filter);
    in6p.icmp6_filter = &filter;
    itailq<&pcb_header::queue_link>(raw6cbtable.queue).insert_tail(&in6p.head);
}

// Takes the pcb off the table before its storage goes away, so later input does not reach a dead
// pcb.
RawPcb::~RawPcb() { itailq<&pcb_header::queue_link>(raw6cbtable.queue).remove(&in6p.head); }

}  // namespace icmp6_test

using namespace icmp6_test;

// The test switch: the UDP row records control input; every other next
// header goes to the raw row, which has none.
extern "C" {

// The rows are given by position, so their order must agree with the INET6SW_RAW and INET6SW_UDP
// indexes that setup() stores in ip6_protox.
const struct protosw inet6sw[INET6SW_NROWS] = {
    {}, {2, nullptr, IPPROTO_UDP, 0, nullptr, nullptr, record_ctlinput, nullptr, nullptr, nullptr, nullptr, nullptr,
         nullptr},
};
// No input routines: IPv6 input, which names the table, never runs here.
const ip6_input_fn inet6sw_input[INET6SW_NROWS] = {};
uint8_t ip6_protox[IPPROTO_MAX];
bool in6_present = true;

// ---- The wrapped routines.

int __wrap_ip6_output(struct mbuf* m, struct ip6_pktopts* opt, struct route_cache*, int flags,
                      struct ip6_moptions* im6o, struct socket*, struct ifnet** ifpp) {
    Sent s;
    // Copied before the chain is freed below: output owns its packet, and a test checking
    // mbufs_out() counts on that release.
    s.bytes = bytes_of(m);
    s.flags = flags;
    if (opt != nullptr) {
        s.hbh = opt->ip6po_hbh != nullptr;
        s.po_hlim = opt->ip6po_hlim;
    }
    if (im6o != nullptr) {
        s.im6o = true;
        s.im6o_ifp = im6o->im6o_multicast_ifp;
        s.im6o_hlim = im6o->im6o_multicast_hlim;
        s.im6o_loop = im6o->im6o_multicast_loop;
    }
    s.rcvif = m->m_pkthdr.rcvif;
    s.pkthdr_ok = m->m_pkthdr.pktlen == static_cast<int>(s.bytes.size());
    sent.push_back(std::move(s));
    m_freem(m);
    // Reports tst0 as the outgoing interface whatever the multicast options asked for; a test
    // reads the requested one from im6o_ifp.
    if (ifpp != nullptr) *ifpp = &world()->eth.ifp;
    return 0;
}

int __wrap_in6_cksum(struct mbuf* m, uint8_t nxt, uint32_t off, uint32_t len) {
    // Flattening the chain first makes the answer independent of how the packet is split. The IPv6
    // header must be at byte 0, and off plus len must lie within the packet.
    std::vector<uint8_t> b = bytes_of(m);
    struct in6_addr src, dst;
    memcpy(&src, &b[8], 16);
    memcpy(&dst, &b[24], 16);
    // In memory order, as the field holds it.
    return htons(cksum6(src, dst, nxt, b.data() + off, len));
}

int __wrap_in6_setscope(struct in6_addr* a, const struct ifnet* ifp, uint32_t* zoneid) {
    if (!scoped(*a)) return 0;
    if (ifp == nullptr) return EINVAL;
    const uint16_t z = ntohs(a->s6_addr16[1]);
    // A zone already present must name this interface. With index 1, fe80::1 and fe80:1::1 pass
    // and fe80:2::1 gives EINVAL.
    if (z != 0 && z != ifp->if_index) return EINVAL;
    a->s6_addr16[1] = htons(ifp->if_index);
    if (zoneid != nullptr) *zoneid = ifp->if_index;
    return 0;
}

int __wrap_in6_clearscope(struct in6_addr* a) {
    // Returns 1 when a zone was removed and 0 when there was nothing to remove.
    if (!scoped(*a) || a->s6_addr16[1] == 0) return 0;
    a->s6_addr16[1] = 0;
    return 1;
}

int __wrap_sa6_recoverscope(struct sockaddr_in6* s) {
    if (scoped(s->sin6_addr)) {
        // Moves the zone into sin6_scope_id in host order. The id must be read before the embedded
        // copy is cleared.
        s->sin6_scope_id = ntohs(s->sin6_addr.s6_addr16[1]);
        s->sin6_addr.s6_addr16[1] = 0;
    }
    return 0;
}

char* __wrap_ip6_sprintf(const struct in6_addr*) {
    static char text[] = "addr";
    return text;
}

struct in6_ifaddr* __wrap_in6ifa_ifpforlinklocal(const struct ifnet* ifp, uint32_t ignoreflags) {
    for (struct ifaddr* ifa = ifp->if_addrlist.tqh_first; ifa != nullptr; ifa = ifa->ifa_list.tqe_next) {
        if (ifa->ifa_addr->sa_family != AF_INET6) continue;
        struct in6_ifaddr* ia = ifatoia6(ifa);
        // The first match in list order wins, so add_addr() with front set can change the answer.
        // An address with any of the ignoreflags bits is passed over; 0 accepts them all.
        if (IN6_IS_ADDR_LINKLOCAL(&ia->addr.sin6_addr) && (ia->flags6 & ignoreflags) == 0) return ia;
    }
    return nullptr;
}

struct in6_addr* __wrap_in6_selectsrc(struct sockaddr_in6*, struct ip6_pktopts*, struct ip6_moptions*,
                                      struct route_cache*, struct in6_addr*, struct ifnet**, int* errorp) {
    if (selectsrc_answer == nullptr) {
        if (errorp != nullptr) *errorp = EADDRNOTAVAIL;
        return nullptr;
    }
    // Success leaves *errorp as the caller set it. The cast only fits the return type; the address
    // is the test's constant and must not be written through.
    return const_cast<struct in6_addr*>(selectsrc_answer);
}

struct ip6_aux_record* __wrap_ip6_getdstifaddr(struct mbuf* m) {
    struct m_tag* t = m_tag_find(m, PACKET_TAG_INET6, nullptr);
    return t != nullptr ? static_cast<struct ip6_aux_record*>(m_tag_data(t)) : nullptr;
}

// The walk over hop-by-hop, routing, destination options and first
// fragments.
int __wrap_ip6_lasthdr(struct mbuf* m, int off, int proto, int* nxtp) {
    std::vector<uint8_t> b = bytes_of(m);
    int nxt = proto == IPPROTO_IPV6 ? b.at(6) : proto;
    // When proto is IPPROTO_IPV6 the walk starts from the fixed header at byte 0 and the off
    // passed in is ignored.
    off = proto == IPPROTO_IPV6 ? 40 : off;
    for (;;) {
        if (nxt == IPPROTO_HOPOPTS || nxt == IPPROTO_ROUTING || nxt == IPPROTO_DSTOPTS) {
            if (static_cast<size_t>(off) + 2 > b.size()) return -1;
            // The length byte counts 8-byte units after the first, so 0 means 8 bytes and 1 means
            // 16.
            const int len = (b[static_cast<size_t>(off) + 1] + 1) * 8;
            nxt = b[static_cast<size_t>(off)];
            off += len;
        } else if (nxt == IPPROTO_FRAGMENT) {
            if (static_cast<size_t>(off) + 8 > b.size()) return -1;
            // The low three bits are not part of the fragment offset. 0x0001, a first fragment
            // with more to come, goes on; 0x0008 is a later fragment with no upper-layer header to
            // find, so the walk fails.
            if ((be16(b, static_cast<size_t>(off) + 2) & 0xfff8) != 0) return -1;
            nxt = b[static_cast<size_t>(off)];
            off += 8;
        } else {
            *nxtp = nxt;
            return off;
        }
    }
}

struct nd6_ifdata* __wrap_ND_IFINFO(const struct ifnet* ifp) {
    auto* ext = static_cast<struct in6_ifdata*>(ifp->if_afdata[AF_INET6]);
    return ext != nullptr ? ext->nd_info : nullptr;
}

// For the neighbour-discovery inputs, which own the packet they are given. The bytes are copied
// before the chain is freed.
void record_handed(const char* to, struct mbuf* m, int off) {
    handed.push_back({to, bytes_of(m), off});
    m_freem(m);
}
void __wrap_nd6_ns_input(struct mbuf* m, int off, int) { record_handed("ns", m, off); }
void __wrap_nd6_na_input(struct mbuf* m, int off, int) { record_handed("na", m, off); }
void __wrap_nd6_rs_input(struct mbuf* m, int off, int) { record_handed("rs", m, off); }
void __wrap_nd6_ra_input(struct mbuf* m, int off, int) { record_handed("ra", m, off); }
// Unlike the neighbour-discovery inputs, this leaves the packet to its caller; freeing it here
// would release it twice.
void __wrap_ni6_respond(struct mbuf* m, int off) { handed.push_back({"ni", bytes_of(m), off}); }
struct rtentry* __wrap_nd6_cache_lladdr(struct ifnet*, struct in6_addr* from, char*, int, int type, int code) {
    std::vector<uint8_t> b(reinterpret_cast<uint8_t*>(from), reinterpret_cast<uint8_t*>(from) + 16);
    // Records the 16 bytes of the address, with the code in the off field; the message type is not
    // kept.
    handed.push_back({"cache", b, code});
    return nullptr;
}
// Neighbours: link-local addresses and 2001:db8::/64; no cache entries.
int __wrap_nd6_is_addr_neighbor(const struct sockaddr_in6* a, struct ifnet*) {
    // Comparing 8 bytes checks the /64: 2001:db8::5 matches, 2001:db8:1::5 does not.
    const struct in6_addr net = a6("2001:db8::");
    return IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) || memcmp(&a->sin6_addr, &net, 8) == 0;
}
struct rtentry* __wrap_nd6_lookup(const struct in6_addr*, int, struct ifnet*) { return nullptr; }
void __wrap_nd6_option_init(void* opt, int icmp6len, struct nd_opts* ndopts) {
    *ndopts = {};
    ndopts->nd_opts_search = static_cast<struct nd_opt_hdr*>(opt);
    ndopts->nd_opts_last = reinterpret_cast<struct nd_opt_hdr*>(static_cast<uint8_t*>(opt) + icmp6len);
}
// Only the target link-layer option; a zero length is malformed.
int __wrap_nd6_options(struct nd_opts* o) {
    auto* p = reinterpret_cast<uint8_t*>(o->nd_opts_search);
    auto* end = reinterpret_cast<uint8_t*>(o->nd_opts_last);
    // Two bytes must remain before the type and length can be read; a single byte left over ends
    // the walk without an error.
    while (p != nullptr && p + 2 <= end) {
        // Lengths are in units of 8 bytes. A zero would keep p in place forever, and an option
        // reaching past the end is refused before it is recorded.
        if (p[1] == 0 || p + p[1] * 8 > end) return -1;
        if (p[0] == ND_OPT_TARGET_LINKADDR && o->nd_opts_tgt_lladdr == nullptr)
            o->nd_opts_tgt_lladdr = reinterpret_cast<struct nd_opt_hdr*>(p);
        p += p[1] * 8;
    }
    return 0;
}

// Takes over both chains and reports success, as a socket buffer with room would. The full-buffer
// path of the caller is not reached through this wrap.
int __wrap_sbappendaddr(struct sockbuffer* sb, const struct sockaddr* asa, struct mbuf* m, struct mbuf* control) {
    Appended a;
    a.sb = sb;
    a.control = control != nullptr;
    a.bytes = bytes_of(m);
    memcpy(&a.from, asa, sizeof a.from);
    appended.push_back(std::move(a));
    m_freem(m);
    m_freem(control);
    return 1;
}
void __wrap_sorwakeup(struct socket*) {}

// m_copym has C++ linkage: its wrap goes by the mangled name.
struct mbuf* __real__Z7m_copymP4mbufiii(struct mbuf* m, int off, int len, int how);
// Fails copies alone, so other mbuf allocations go on working. The mangled name encodes the
// parameter types, so a changed m_copym signature needs new names here and in the link options.
struct mbuf* __wrap__Z7m_copymP4mbufiii(struct mbuf* m, int off, int len, int how) {
    return copies_fail ? nullptr : __real__Z7m_copymP4mbufiii(m, off, len, how);
}

// Virtual time: 1000 s at tick 0, then the callout ticks.
void __wrap_microtime(struct timeval* tv) {
    // Widened before multiplying, because 2148 ticks times 1000000 already exceeds a 32-bit int.
    // With hz at 100, tick 150 gives 1001 s and 500000 us.
    const int64_t us = static_cast<int64_t>(hardclock_ticks) * 1000000 / hz;
    tv->tv_sec = 1000 + us / 1000000;
    tv->tv_usec = static_cast<suseconds_t>(us % 1000000);
}
// Uptime and wall time are the same clock here, so intervals measured with either agree.
void __wrap_getmicrouptime(struct timeval* tv) { __wrap_microtime(tv); }

}  // extern "C"
