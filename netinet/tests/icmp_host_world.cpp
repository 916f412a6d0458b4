// The world of the ICMP and IGMP host tests (netinet/tests/icmp_host_world.h).

#include "netinet/tests/icmp_host_world.h"

#include <gtest/gtest.h>
#include <string.h>

#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "net/tests/net_host_setup.h"
#include "netinet/icmp_var.h"
#include "netinet/igmp_var.h"
#include "sys/cprng.h"
#include "sys/domain.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/rnd.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "tests/host/host_kthread.h"

// Builds a small in-memory IPv4 host and replaces the routines that ICMP and IGMP call, so a test
// can feed in packets and read back what would have left. setup() comes first: it brings up the
// kernel pieces, attaches the interfaces through world() and empties the records. A test then
// makes input with message(), datagram() and chain(); the __wrap_ functions, which the linker's
// --wrap option puts in place of the real ones, copy outgoing traffic into sent and raw or answer
// from selectsrc_answer, srcroute_answer and groups. These are plain globals shared by the test
// and the wrappers.
extern "C" struct domain inetdomain;

namespace inet_test {

std::vector<Sent> sent;
std::vector<Raw> raw;
struct sockaddr_in* selectsrc_answer;
std::vector<uint8_t> srcroute_answer;
// clear_records() leaves this list alone, so records put here stay visible to later tests until
// the test that added them takes them out.
std::vector<struct in_multi*> groups;

namespace {

// The address is stored as given, so it must already be in network order, as addr() returns it.
// Only a mask passes a shorter length.
struct sockaddr_in sin_of(uint32_t a, uint8_t len = sizeof(struct sockaddr_in)) {
    struct sockaddr_in s = {};
    s.sin_length = len;
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = a;
    return s;
}

// Fills in one interface with its single address and links both into the global lists. The lists
// keep pointers into ifp and ia, so both must outlive every user of those lists.
void attach(struct ifnet* ifp, struct in_ifaddr* ia, const char* name, uint16_t index, int flags, uint8_t type,
            uint32_t a, uint32_t mask, uint32_t dst) {
    // One counter serves all the addresses. It is static because each ifaddr keeps a pointer to it
    // after this function returns.
    static uint32_t seq = 1;
    strcpy(ifp->if_xname, name);
    ifp->if_index = index;
    ifp->if_flags = flags;
    ifp->if_type = type;
    ifp->if_mtu = type == IFT_LOOP ? 33184 : 1500;
    itailq<&ifaddr::ifa_list>(ifp->if_addrlist).init();
    ia->addr = sin_of(a);
    // The mask's length ends at its last non-zero byte.
    uint8_t mlen = 4;
    for (int i = 0; i < 4; i++)
        if (reinterpret_cast<const uint8_t*>(&mask)[i] != 0) mlen = static_cast<uint8_t>(5 + i);
    ia->sockmask = sin_of(mask, mlen);
    ia->dstaddr = sin_of(dst);
    ia->subnetmask.s_addr = mask;
    ia->netmask.s_addr = mask;
    ia->subnet.s_addr = a & mask;
    ia->net.s_addr = a & mask;
    ia->ifa.ifa_addr = sintosa(&ia->addr);
    ia->ifa.ifa_netmask = sintosa(&ia->sockmask);
    ia->ifa.ifa_dstaddr = sintosa(&ia->dstaddr);
    ia->ifa.ifa_ifp = ifp;
    ia->ifa.ifa_refcnt = 1;
    ia->ifa.ifa_seqno = &seq;
    itailq<&ifaddr::ifa_list>(ifp->if_addrlist).insert_tail(&ia->ifa);
    itailq<&ifnet::if_list>(ifnet_list).insert_tail(ifp);
    itailq<&in_ifaddr::list_link>(in_ifaddrhead).insert_tail(ia);
    // The bucket is chosen from the address, so ia->addr has to be filled in before this point.
    ilist<&in_ifaddr::hash_link>(*in_ifaddr_bucket(ia->addr.sin_addr)).insert_head(ia);
}

}  // namespace

// The object is never freed, since the global lists point into it. Later calls return the same one
// without attaching again.
World* world() {
    static World* w;
    if (w != nullptr) return w;
    w = new World;
    if (in_ifaddrhashtbl == nullptr)
        in_ifaddrhashtbl = static_cast<struct in_ifaddrhashhead*>(
            kmem_zalloc(sizeof(struct in_ifaddrhashhead) * IN_IFADDR_HASH_SIZE, KM_SLEEPOK));
    // An initialised tail queue has a non-null tqh_last even when empty, so null means the head
    // was never set up. Testing for it keeps entries that other code has already linked.
    if (ifnet_list.tqh_last == nullptr) itailq<&ifnet::if_list>(ifnet_list).init();
    if (in_ifaddrhead.tqh_last == nullptr) itailq<&in_ifaddr::list_link>(in_ifaddrhead).init();
    attach(&w->ifp, &w->ia, "tst0", 1, IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, IFT_ETHER,
           addr(192, 0, 2, 1), addr(255, 255, 255, 0), addr(192, 0, 2, 255));
    attach(&w->lo, &w->lia, "lo0", 2, IFF_UP | IFF_LOOPBACK | IFF_RUNNING | IFF_MULTICAST, IFT_LOOP,
           addr(127, 0, 0, 1), addr(255, 0, 0, 0), addr(127, 0, 0, 1));
    attach(&w->ifp2, &w->ia2, "tst1", 3, IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST, IFT_ETHER,
           addr(203, 0, 113, 1), addr(255, 255, 255, 0), addr(203, 0, 113, 255));
    return w;
}

// May be called before every test. The first three calls run each time, while the block under once
// must not be repeated, as it would attach the domain and initialise the protocols again.
void setup() {
    // The machine's CPU record, and with it the per-CPU state, is reset
    // between tests; the random generators are set up again as start-up
    // does; the rest is made once.
    net_host_setup();
    host::softints_enable(true);
    net_host_random();
    static bool once;
    if (!once) {
        once = true;
        if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        sysctl_init();
        kauth_test::models_up();
        domain_attach(&inetdomain);
        rt_init();
        (void)world();
        if (ip_mtudisc_timeout_q == nullptr) ip_mtudisc_timeout_q = rt_timer_queue_create(600);
        icmp_init();
        igmp_init();
    }
    clear_records();
}

void clear_records() {
    sent.clear();
    raw.clear();
    selectsrc_answer = nullptr;
    srcroute_answer.clear();
}

uint16_t cksum(const uint8_t* p, size_t n) {
    // Sums big-endian 16-bit words, an odd last byte counting as the high half of a word, then
    // folds the carries back in. Bytes ff ff 00 02 sum to 0x10001, fold to 0x0002 and return
    // 0xfffd. Data that already holds its correct checksum returns 0.
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// src and dst are in network order and copied as they are; off is the whole flags-and-offset field
// in host order. Options may take at most 40 bytes, because the header length has four bits.
std::vector<uint8_t> datagram(uint32_t src, uint32_t dst, uint8_t proto, const std::vector<uint8_t>& payload,
                              const std::vector<uint8_t>& options, uint16_t off) {
    const size_t hlen = 20 + options.size();
    std::vector<uint8_t> d(hlen + payload.size(), 0);
    // The header length is counted in 32-bit words: 4 bytes of options make hlen 24 and this byte
    // 0x46.
    d[0] = static_cast<uint8_t>(0x40 | hlen / 4);
    d[2] = static_cast<uint8_t>(d.size() >> 8);
    d[3] = static_cast<uint8_t>(d.size());
    d[4] = 0x12, d[5] = 0x34;
    d[6] = static_cast<uint8_t>(off >> 8);
    d[7] = static_cast<uint8_t>(off);
    d[8] = 64;
    d[9] = proto;
    memcpy(&d[12], &src, 4);
    memcpy(&d[16], &dst, 4);
    if (!options.empty()) memcpy(&d[20], options.data(), options.size());
    memcpy(&d[hlen], payload.data(), payload.size());
    // Bytes 10 and 11 are still zero here, as the checksum calculation requires.
    const uint16_t s = cksum(d.data(), hlen);
    d[10] = static_cast<uint8_t>(s >> 8);
    d[11] = static_cast<uint8_t>(s);
    return d;
}

// The checksum field starts as zero and is filled in last, so rest begins at byte 4 of the
// message.
std::vector<uint8_t> message(uint8_t type, uint8_t code, const std::vector<uint8_t>& rest) {
    std::vector<uint8_t> m = {type, code, 0, 0};
    m.insert(m.end(), rest.begin(), rest.end());
    const uint16_t s = cksum(m.data(), m.size());
    m[2] = static_cast<uint8_t>(s >> 8);
    m[3] = static_cast<uint8_t>(s);
    return m;
}

// The caller owns the returned chain. With 28 bytes and first = 8, the header mbuf holds 8 and one
// plain mbuf the other 20, while pktlen is 28. This lets a test split a header across mbufs.
struct mbuf* chain(const std::vector<uint8_t>& bytes, struct ifnet* rcvif, uint32_t mflags, size_t first) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    size_t n = first < bytes.size() ? first : bytes.size();
    // A header mbuf has less room than a plain one, so a larger first is cut to MHLEN and the
    // remainder moves to the next mbuf.
    if (n > MHLEN) n = MHLEN;
    memcpy(mtod(m, uint8_t*), bytes.data(), n);
    m->m_len = static_cast<int>(n);
    m->m_pkthdr.pktlen = static_cast<int>(bytes.size());
    m->m_pkthdr.rcvif = rcvif;
    m->m_flags |= mflags;
    struct mbuf* last = m;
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

// Copies the data and leaves the chain to its owner. A null chain gives an empty vector.
std::vector<uint8_t> bytes_of(struct mbuf* m) {
    std::vector<uint8_t> b;
    for (; m != nullptr; m = m->m_next) b.insert(b.end(), mtod(m, uint8_t*), mtod(m, uint8_t*) + m->m_len);
    return b;
}

unsigned mbufs_out() { return pool_cache_outstanding(mb_cache); }

// Runs with root credentials until it returns, so that writes are permitted. A null newv makes it
// a pure read, and a null oldv sends the old value to a dummy.
int inet_sysctl(int proto, int leaf, int* oldv, const int* newv) {
    kauth_test::acting_as root(kauth_test::kRoot);
    int name[4] = {4, 2, proto, leaf};
    int dummy = 0;
    size_t oldlen = sizeof(int);
    return old_sysctl(name, 4, oldv != nullptr ? oldv : &dummy, &oldlen, const_cast<int*>(newv),
                      newv != nullptr ? sizeof *newv : 0, curlwp);
}

// Asks the parent node for its children and compares names. The array has room for 32 children; a
// missing name fails the test and returns -1.
int leaf_number(int proto, const char* leaf) {
    int name[4] = {4, 2, proto, SYSCTL_OP_QUERY};
    std::vector<struct sysctlnode> nodes(32);
    size_t len = nodes.size() * sizeof(struct sysctlnode);
    struct sysctlnode q = {};
    q.sysctl_flags = SYSCTL_VERSION;
    // The call replaces len with the number of bytes returned, which bounds the search below.
    EXPECT_EQ(old_sysctl(name, 4, nodes.data(), &len, &q, sizeof q, curlwp), 0);
    for (size_t i = 0; i < len / sizeof(struct sysctlnode); i++)
        if (strcmp(nodes[i].sysctl_name, leaf) == 0) return nodes[i].sysctl_num;
    ADD_FAILURE() << "no node " << leaf;
    return -1;
}

// n must be the node's exact number of counters, since a different returned length fails the test.
// The vector comes back even then.
std::vector<uint64_t> stats(int proto, int leaf, size_t n) {
    std::vector<uint64_t> v(n, 0);
    int name[4] = {4, 2, proto, leaf};
    size_t len = n * sizeof(uint64_t);
    EXPECT_EQ(old_sysctl(name, 4, v.data(), &len, nullptr, 0, curlwp), 0);
    EXPECT_EQ(len, n * sizeof(uint64_t));
    return v;
}

}  // namespace inet_test

using namespace inet_test;

// ---- The wrapped routines.

extern "C" {

// The checksum loop's machine code is the board's; on the host, a model
// with its contract: each byte weighed by its address modulo 4.
uint32_t arm_cksumdata(const void* data, int len) {
    // The weight follows the address, not the index: data starting at an address with remainder 3
    // has its first byte shifted by 24 and its second by 0. Carries above 32 bits are added back
    // at the bottom, as one's complement addition needs.
    uint64_t s = 0;
    const auto* p = static_cast<const unsigned char*>(data);
    for (int i = 0; i < len; ++i) s += uint64_t{p[i]} << (8 * (reinterpret_cast<uintptr_t>(p + i) & 3));
    while (s >> 32) s = (s & 0xffffffffu) + (s >> 32);
    return static_cast<uint32_t>(s);
}

int __wrap_in_cksum(struct mbuf* m, int len) { return cpu_in_cksum(m, len, 0, 0); }

// Consumes m as the real routine does, so the bytes are copied out before the free. opt stays with
// the caller. The result is always 0, so callers see only successful sends.
int __wrap_ip_output(struct mbuf* m, struct mbuf* opt, struct route_cache*, int flags, struct ip_moptions* imo,
                     struct socket*) {
    Sent s;
    s.bytes = bytes_of(m);
    if (opt != nullptr) s.opts = bytes_of(opt);
    s.flags = flags;
    if (imo != nullptr) {
        s.imo = true;
        s.imo_ifp = imo->multicast_ifp;
        s.imo_ttl = imo->multicast_ttl;
        s.imo_loop = imo->multicast_loop;
    }
    // Only an mbuf with M_PKTHDR has valid packet header fields; otherwise the record keeps its
    // defaults.
    if ((m->m_flags & M_PKTHDR) != 0) {
        s.rcvif = m->m_pkthdr.rcvif;
        s.pktlen = m->m_pkthdr.pktlen;
        s.pkthdr_ok = s.pktlen == static_cast<int>(s.bytes.size());
        s.tag11 = m_tag_find(m, 11, nullptr) != nullptr;
    }
    s.mflags = m->m_flags;
    sent.push_back(std::move(s));
    m_freem(m);
    return 0;
}

// Takes ownership of the chain too, recording its bytes before freeing it.
void __wrap_rip_input(struct mbuf* m, int off, int proto) {
    raw.push_back({bytes_of(m), off, proto});
    m_freem(m);
}

// Classful: no class D or E, no network 0, no loopback.
int __wrap_in_canforward(struct in_addr a) {
    const uint32_t h = ntohl(a.s_addr);
    return !(IN_MULTICAST(h) || (h >> 28) == 0xf || (h >> 24) == 0 || (h >> 24) == 127);
}

struct sockaddr_in* __wrap_in_selectsrc(struct sockaddr_in*, struct route_cache*, int, struct ip_moptions*,
                                        int* errorp) {
    // *errorp is written only when there is no answer, so on success it keeps the caller's value.
    if (selectsrc_answer == nullptr && errorp != nullptr) *errorp = EADDRNOTAVAIL;
    return selectsrc_answer;
}

// Each call hands the caller a new mbuf and leaves the answer in place for the next call. The
// answer must fit in one plain mbuf.
struct mbuf* __wrap_ip_srcroute(void) {
    if (srcroute_answer.empty()) return nullptr;
    struct mbuf* m = m_get(MBUF_NOWAIT, MT_DATA);
    memcpy(mtod(m, uint8_t*), srcroute_answer.data(), srcroute_answer.size());
    m->m_len = static_cast<int>(srcroute_answer.size());
    return m;
}

// i_n is the index of the next record to return, and this call restarts it at 0. It must therefore
// run before __wrap_in_next_multi with the same step.
struct in_multi* __wrap_in_first_multi(struct in_multistep* step) {
    step->i_n = 0;
    step->i_inm = nullptr;
    return groups.empty() ? nullptr : groups[step->i_n++];
}

struct in_multi* __wrap_in_next_multi(struct in_multistep* step) {
    return step->i_n < groups.size() ? groups[step->i_n++] : nullptr;
}

// Both address and interface must match, as one group joined on two interfaces has two records.
struct in_multi* __wrap_in_lookup_multi(struct in_addr a, struct ifnet* ifp) {
    for (struct in_multi* inm : groups)
        if (inm->addr.s_addr == a.s_addr && inm->ifp == ifp) return inm;
    return nullptr;
}

}  // extern "C"
