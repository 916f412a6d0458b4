// Ethernet framing, the loopback interface and interface media on the
// host, over a small interface layer of the test's own (weak doubles the
// real one replaces when it is linked in): frames go through ether_input
// into recording packet queues, ether_output's frames land on the send
// queue, and the media requests run against a driver's list.

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"

#include <machine/cpu.h>

#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_loop.h"
#include "net/if_media.h"
#include "net/if_pppoe.h"
#include "net/if_agrvar.h"
#include "net/if_bridgevar.h"
#include "net/if_vlanvar.h"
#include "net/ieee8023ad.h"
#include "appletalk/ddp_var.h"
#include "net/pfil.h"
#include "net/pktqueue.h"
#include "net/route.h"
#include "net/tests/ether_crc_cases.h"
#include "net/tests/net_host_setup.h"
#include "netinet6/in6.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/systm.h"

// ---- What the protocols' input queues received.

namespace {

int hook_calls;
pktqueue_t* test_ip_pktq;
pktqueue_t* test_ip6_pktq;
std::vector<struct mbuf*> got4, got6;

void no_handler(void*) {}

// The packets queued on a queue so far, in order.
std::vector<struct mbuf*>& drained(pktqueue_t* pq, std::vector<struct mbuf*>& got) {
    while (struct mbuf* m = pktq_dequeue(pq)) got.push_back(m);
    return got;
}
std::vector<struct mbuf*>& ip4() { return drained(test_ip_pktq, got4); }
std::vector<struct mbuf*>& ip6() { return drained(test_ip6_pktq, got6); }

void free_all(std::vector<struct mbuf*>& got) {
    for (struct mbuf* m : got) m_freem(m);
    got.clear();
}

// The interface layer and the protocol queues, as start-up makes them.
void interfaces_up() {
    static bool once;
    if (once) return;
    once = true;
    ifinit1();  // with etherinit
    if (bpf_ops == nullptr) bpf_setops();
}

// Queues whose soft interrupts never run: the tests take the packets.
void use_test_queues() {
    host::softints_enable(true);
    ip_pktq = test_ip_pktq = pktq_create(256, no_handler, nullptr);
    ip6_pktq = test_ip6_pktq = pktq_create(256, no_handler, nullptr);
}

void drain_queues() {
    free_all(ip4());
    free_all(ip6());
    pktq_destroy(test_ip_pktq);
    pktq_destroy(test_ip6_pktq);
    ip_pktq = ip6_pktq = nullptr;
    host::softints_reset();
}

}  // namespace

namespace {

// What the kernel prints while a test runs.
std::string printed;
void capture_putc(dev_t, int c) {
    if (c != '\r') printed.push_back(static_cast<char>(c));
}
int no_getc(dev_t) { return -1; }
void no_pollc(dev_t, int) {}
struct consdev capture_cons = {nullptr, nullptr, no_getc, capture_putc, no_pollc, nullptr, nullptr, nullptr, 0, 0};
std::string take_printed() {
    std::string s;
    s.swap(printed);
    return s;
}
void capture_console() {
    cn_tab = &capture_cons;
    printed.clear();
}

int count_hook(void*, struct mbuf**, struct ifnet*, int) {
    hook_calls++;
    return 0;
}

const uint8_t kOwn[6] = {0x00, 0x1b, 0x21, 0x3a, 0x4c, 0x5d};
const uint8_t kOther[6] = {0x00, 0x1b, 0x21, 0x99, 0x88, 0x77};
const uint8_t kGroup[6] = {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03};

class ether_test : public ::testing::Test {
protected:
    struct ethercom ec {};
    struct ifnet* ifp = &ec.ec_if;
    unsigned mbufs_out = 0;

    void SetUp() override {
        net_host_setup();
        interfaces_up();
        // As a driver attaches: the interface, then its Ethernet part; its
        // start hook leaves what is sent on the queue for the test.
        if_initname(ifp, "etest", 0);
        ifp->if_start = [](struct ifnet*) {};
        if_attach(ifp);
        ether_ifattach(ifp, kOwn);
        ifp->if_flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
        use_test_queues();
        hook_calls = 0;
        ASSERT_EQ(pfil_add_hook(count_hook, nullptr, PFIL_IN, ifp->if_pfil), 0);
        capture_console();
        mbufs_out = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        ether_ifdetach(ifp);
        while (struct mbuf* m = if_dequeue(&ifp->if_snd)) m_freem(m);
        if_detach(ifp);
        drain_queues();
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
    }

    // A frame of len bytes with the given header, its payload a pattern.
    static struct mbuf* frame(const uint8_t* dst, const uint8_t* src, uint16_t type, int len,
                              const std::vector<uint8_t>& after = {}) {
        std::vector<uint8_t> b(static_cast<size_t>(len));
        for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i * 7);
        memcpy(b.data(), dst, 6);
        memcpy(b.data() + 6, src, 6);
        b[12] = static_cast<uint8_t>(type >> 8);
        b[13] = static_cast<uint8_t>(type);
        if (!after.empty()) memcpy(b.data() + 14, after.data(), after.size());
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_len = 0;
        m->m_pkthdr.pktlen = 0;
        EXPECT_EQ(m_append(m, len, b.data()), 1);
        return m;
    }
};

// The largest untagged frame is MTU + 14; a tag or a check sequence buys
// its own 4 bytes.
TEST_F(ether_test, oversize_frames_by_type_and_check_sequence) {
    ether_input(ifp, frame(kOwn, kOther, ETHERTYPE_IP, 1518));
    EXPECT_EQ(ip4().size(), 0u);
    EXPECT_NE(take_printed().find("etest0: discarding oversize frame (len=1518)"), std::string::npos);

    ether_input(ifp, frame(kOwn, kOther, ETHERTYPE_IP, 1514));
    ASSERT_EQ(ip4().size(), 1u);
    EXPECT_EQ(ip4()[0]->m_pkthdr.pktlen, 1500);

    // A priority tag in front of IPv4: delivered, the 18 bytes removed.
    ether_input(ifp, frame(kOwn, kOther, ETHERTYPE_VLAN, 1518, {0xa0, 0x00, 0x08, 0x00}));
    ASSERT_EQ(ip4().size(), 2u);
    EXPECT_EQ(ip4()[1]->m_pkthdr.pktlen, 1500);

    struct mbuf* m = frame(kOwn, kOther, ETHERTYPE_IP, 1518);
    m->m_flags |= M_HASFCS;
    ether_input(ifp, m);
    ASSERT_EQ(ip4().size(), 3u);
    EXPECT_EQ(ip4()[2]->m_pkthdr.pktlen, 1500);  // header and check sequence gone
    EXPECT_EQ(ip4()[2]->m_flags & M_HASFCS, 0u);
    EXPECT_EQ(take_printed(), "");
}

// The message is limited to two a second.
TEST_F(ether_test, oversize_message_is_rate_limited) {
    for (int i = 0; i < 5; i++) ether_input(ifp, frame(kOwn, kOther, ETHERTYPE_IP, 1600));
    const std::string out = take_printed();
    size_t n = 0;
    for (size_t at = out.find("discarding oversize"); at != std::string::npos; at = out.find("discarding oversize", at + 1))
        n++;
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 2u);
}

TEST_F(ether_test, own_multicast_dropped_only_without_simplex) {
    ether_input(ifp, frame(kGroup, kOwn, ETHERTYPE_IP, 60));
    EXPECT_EQ(ip4().size(), 0u);
    ifp->if_flags |= IFF_SIMPLEX;
    ether_input(ifp, frame(kGroup, kOwn, ETHERTYPE_IP, 60));
    ASSERT_EQ(ip4().size(), 1u);
    EXPECT_TRUE(ip4()[0]->m_flags & M_MCAST);
    EXPECT_EQ(ifp->if_imcasts, 1u);
}

TEST_F(ether_test, promiscuous_unicast_skips_hooks_and_protocols) {
    ifp->if_flags |= IFF_PROMISC;
    ether_input(ifp, frame(kOther, kOther, ETHERTYPE_IP, 60));
    EXPECT_EQ(hook_calls, 0);
    EXPECT_EQ(ip4().size(), 0u);
    ether_input(ifp, frame(kOwn, kOther, ETHERTYPE_IP, 60));
    EXPECT_EQ(hook_calls, 1);
    EXPECT_EQ(ip4().size(), 1u);
}

// Frames shorter than their header: pulled up when split, dropped when
// they cannot hold it.
TEST_F(ether_test, short_first_segment_and_short_frame) {
    struct mbuf* whole = frame(kOwn, kOther, ETHERTYPE_IP, 60);
    uint8_t bytes[60];
    m_copydata(whole, 0, 60, bytes);
    m_freem(whole);
    // An empty first mbuf whose storage holds a stale broadcast header.
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    memset(mtod(m, uint8_t*), 0xff, MHLEN);
    m->m_len = 0;
    m->m_next = m_get(MBUF_WAIT, MT_DATA);
    memcpy(mtod(m->m_next, uint8_t*), bytes, 60);
    m->m_next->m_len = 60;
    m->m_pkthdr.pktlen = 60;
    ether_input(ifp, m);
    ASSERT_EQ(ip4().size(), 1u);
    EXPECT_EQ(ip4()[0]->m_pkthdr.pktlen, 46);
    EXPECT_EQ(ip4()[0]->m_flags & (M_BCAST | M_MCAST), 0u);
    EXPECT_EQ(ifp->if_imcasts, 0u);

    std::vector<uint8_t> b(10, 0x11);
    struct mbuf* runt = m_gethdr(MBUF_WAIT, MT_DATA);
    runt->m_len = 0;
    runt->m_pkthdr.pktlen = 0;
    ASSERT_EQ(m_append(runt, 10, b.data()), 1);
    ether_input(ifp, runt);
    EXPECT_EQ(ip4().size(), 1u);
}

TEST_F(ether_test, ipv6_and_unknown_types) {
    ether_input(ifp, frame(kOwn, kOther, ETHERTYPE_IPV6, 80));
    EXPECT_EQ(ip6().size(), 1u);
    ether_input(ifp, frame(kOwn, kOther, 0x88b5, 80));  // no protocol takes it
    EXPECT_EQ(ip4().size() + ip6().size(), 1u);
    // A tagged frame with a real VLAN and none configured is dropped.
    ether_input(ifp, frame(kOwn, kOther, ETHERTYPE_VLAN, 80, {0x00, 0x07, 0x08, 0x00}));
    EXPECT_EQ(ip4().size(), 0u);
}

struct sockaddr_in_bytes {
    uint8_t len, family;
    uint8_t port[2];
    uint8_t addr[4];
    uint8_t zero[8];
};

TEST_F(ether_test, broadcast_on_simplex_also_loops_back) {
    ifp->if_flags |= IFF_SIMPLEX;
    sockaddr_in_bytes sin{16, AF_INET, {0, 0}, {255, 255, 255, 255}, {}};
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 0;
    const uint8_t payload[20] = {0x45};
    ASSERT_EQ(m_append(m, sizeof payload, payload), 1);
    m->m_flags |= M_BCAST;
    EXPECT_EQ(ether_output(ifp, m, reinterpret_cast<const struct sockaddr*>(&sin), nullptr), 0);
    ASSERT_EQ(ip4().size(), 1u);  // the host's own copy, through looutput
    EXPECT_EQ(ip4()[0]->m_pkthdr.rcvif, ifp);
    EXPECT_EQ(ip4()[0]->m_pkthdr.pktlen, 20);
    struct mbuf* sent = if_dequeue(&ifp->if_snd);
    ASSERT_NE(sent, nullptr);
    ASSERT_EQ(sent->m_pkthdr.pktlen, 34);
    const uint8_t* h = mtod(sent, const uint8_t*);
    EXPECT_EQ(memcmp(h, etherbroadcastaddr, 6), 0);
    EXPECT_EQ(memcmp(h + 6, kOwn, 6), 0);
    EXPECT_EQ(h[12], 0x08);
    EXPECT_EQ(h[13], 0x00);
    m_freem(sent);
}

TEST_F(ether_test, output_families) {
    // A stored header: destination, source and type as given.
    struct sockaddr sa {};
    sa.sa_len = 16;
    sa.sa_family = pseudo_AF_HDRCMPLT;
    memcpy(sa.sa_data, kGroup, 6);
    memcpy(sa.sa_data + 6, kOther, 6);
    sa.sa_data[12] = 0x88;
    sa.sa_data[13] = 0xb5;
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 0;
    ASSERT_EQ(m_append(m, 4, "abcd"), 1);
    EXPECT_EQ(ether_output(ifp, m, &sa, nullptr), 0);
    struct mbuf* sent = if_dequeue(&ifp->if_snd);
    ASSERT_NE(sent, nullptr);
    const uint8_t* h = mtod(sent, const uint8_t*);
    EXPECT_EQ(memcmp(h, kGroup, 6), 0);
    EXPECT_EQ(memcmp(h + 6, kOther, 6), 0);
    EXPECT_EQ(h[12], 0x88);
    m_freem(sent);

    // A family Ethernet does not carry.
    sa.sa_family = AF_LOCAL;
    m = m_gethdr(MBUF_WAIT, MT_DATA);
    m->m_len = m->m_pkthdr.pktlen = 0;
    EXPECT_EQ(ether_output(ifp, m, &sa, nullptr), EAFNOSUPPORT);
    EXPECT_NE(take_printed().find("etest0: can't handle af1"), std::string::npos);

    // Down: nothing is sent, the packet is freed.
    ifp->if_flags &= ~IFF_RUNNING;
    m = m_gethdr(MBUF_WAIT, MT_DATA);
    EXPECT_EQ(ether_output(ifp, m, &sa, nullptr), ENETDOWN);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
}

// Routes handed in: a reject route of its own is "host down", one reached
// through a lookup or a gateway "no route"; a route that went down and
// cannot be found again is "no route"; a gateway whose cached route is up
// sends.
TEST_F(ether_test, output_route_checks) {
    struct sockaddr dst {};
    dst.sa_len = 16;
    dst.sa_family = AF_UNSPEC;
    memcpy(dst.sa_data, kOther, 6);
    auto packet = [] {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_len = m->m_pkthdr.pktlen = 0;
        EXPECT_EQ(m_append(m, 8, "payload!"), 1);
        return m;
    };
    struct rtentry rt {};
    rt.rt_ifp = ifp;
    rt.rt_flags = RTF_UP | RTF_REJECT;
    EXPECT_EQ(ether_output(ifp, packet(), &dst, &rt), EHOSTDOWN);
    rt.rt_rmx.rmx_expire = static_cast<uint64_t>(time_uptime) + 100;
    EXPECT_EQ(ether_output(ifp, packet(), &dst, &rt), EHOSTDOWN);
    rt.rt_rmx.rmx_expire = 0;

    struct rtentry gw {};
    gw.rt_ifp = ifp;
    gw.rt_flags = RTF_UP | RTF_HOST;
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    rt.rt_gwroute = &gw;
    EXPECT_EQ(ether_output(ifp, packet(), &dst, &rt), 0);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    gw.rt_flags |= RTF_REJECT;
    EXPECT_EQ(ether_output(ifp, packet(), &dst, &rt), EHOSTUNREACH);

    rt.rt_flags = RTF_GATEWAY;  // down: looked up again, and gone
    EXPECT_EQ(ether_output(ifp, packet(), &dst, &rt), EHOSTUNREACH);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
}

// A train (the fragments of one datagram, linked by m_nextpkt): each
// frame gets its own header, the length of an 802.3 frame its own; the
// first error ends the train and frees the frames after it.
TEST_F(ether_test, output_train) {
    auto train = [](int n, int flags) {
        struct mbuf* head = nullptr;
        struct mbuf** tail = &head;
        for (int i = 0; i < n; i++) {
            struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
            m->m_data += 16;  // room for the header, as IPv6 output leaves it
            m->m_len = m->m_pkthdr.pktlen = 0;
            const std::string body(static_cast<size_t>(40 + 8 * i), static_cast<char>('a' + i));
            EXPECT_EQ(m_append(m, static_cast<int>(body.size()), body.data()), 1);
            m->m_flags |= flags;
            *tail = m;
            tail = &m->m_nextpkt;
        }
        return head;
    };
    struct sockaddr_dl gw {};
    gw.sdl_len = sizeof gw;
    gw.sdl_family = AF_LINK;
    gw.sdl_alen = 6;
    memcpy(gw.sdl_data, kOther, 6);
    struct rtentry rt {};
    rt.rt_ifp = ifp;
    rt.rt_flags = RTF_UP | RTF_HOST | RTF_LLINFO;
    rt.rt_gateway = reinterpret_cast<struct sockaddr*>(&gw);
    struct sockaddr_in6 dst {};
    dst.sin6_len = sizeof dst;
    dst.sin6_family = AF_INET6;
    const uint8_t group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
    memcpy(&dst.sin6_addr, group, 16);
    const auto* to = reinterpret_cast<const struct sockaddr*>(&dst);
    const uint8_t mapped[6] = {0x33, 0x33, 0x12, 0x34, 0x56, 0x78};

    struct Case {
        const char* name;
        int flags;
        const uint8_t* dhost;
    } const cases[] = {{"unicast", 0, kOther}, {"multicast", M_MCAST, mapped}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ether_output_train(ifp, train(3, c.flags), to, &rt), 0);
        ASSERT_EQ(ifp->if_snd.ifq_len, 3);
        for (int i = 0; i < 3; i++) {
            struct mbuf* f = if_dequeue(&ifp->if_snd);
            ASSERT_NE(f, nullptr);
            const uint8_t* h = mtod(f, const uint8_t*);
            EXPECT_EQ(memcmp(h, c.dhost, 6), 0);
            EXPECT_EQ(memcmp(h + 6, kOwn, 6), 0);
            EXPECT_EQ(h[12] << 8 | h[13], ETHERTYPE_IPV6);
            EXPECT_EQ(h[14], 'a' + i);
            EXPECT_EQ(f->m_pkthdr.pktlen, 14 + 40 + 8 * i);
            m_freem(f);
        }
    }

    // Type 0 asks for 802.3 frames: each carries its own length.
    struct sockaddr sa {};
    sa.sa_len = 16;
    sa.sa_family = AF_UNSPEC;
    memcpy(sa.sa_data, kOther, 6);
    EXPECT_EQ(ether_output_train(ifp, train(2, 0), &sa, nullptr), 0);
    for (int i = 0; i < 2; i++) {
        struct mbuf* f = if_dequeue(&ifp->if_snd);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(mtod(f, const uint8_t*)[12] << 8 | mtod(f, const uint8_t*)[13], 40 + 8 * i);
        m_freem(f);
    }

    // A queue with room for one: the second frame fails, the third is
    // freed unsent (the fixture counts the buffers back).
    const int maxlen = ifp->if_snd.ifq_maxlen;
    ifp->if_snd.ifq_maxlen = 1;
    EXPECT_EQ(ether_output_train(ifp, train(3, 0), to, &rt), ENOBUFS);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    ifp->if_snd.ifq_maxlen = maxlen;

    // Down: the whole train is freed.
    ifp->if_flags &= ~IFF_RUNNING;
    EXPECT_EQ(ether_output_train(ifp, train(3, 0), to, &rt), ENETDOWN);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
}

TEST_F(ether_test, multicast_sysctl_records) {
    sockaddr_in_bytes g1{16, AF_INET, {0, 0}, {224, 1, 2, 3}, {}};
    sockaddr_in_bytes g2{16, AF_INET, {0, 0}, {239, 255, 0, 9}, {}};
    ASSERT_EQ(ether_addmulti(reinterpret_cast<const struct sockaddr*>(&g1), &ec), ENETRESET);
    ASSERT_EQ(ether_addmulti(reinterpret_cast<const struct sockaddr*>(&g2), &ec), ENETRESET);
    ASSERT_EQ(ether_addmulti(reinterpret_cast<const struct sockaddr*>(&g2), &ec), 0);
    const int name[] = {ifp->if_index};
    size_t len = 0;
    EXPECT_EQ(ether_multicast_sysctl(name, 1, nullptr, &len, nullptr, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(len, 32u);
    struct ether_multisysctl recs[3] {};
    len = sizeof recs;
    EXPECT_EQ(ether_multicast_sysctl(name, 1, recs, &len, nullptr, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(len, 32u);
    // Newest first.
    EXPECT_EQ(recs[0].enm_refcount, 2u);
    const uint8_t mapped2[6] = {0x01, 0x00, 0x5e, 0x7f, 0x00, 0x09};
    EXPECT_EQ(memcmp(recs[0].enm_addrlo, mapped2, 6), 0);
    EXPECT_EQ(memcmp(recs[0].enm_addrhi, mapped2, 6), 0);
    EXPECT_EQ(recs[1].enm_refcount, 1u);
    EXPECT_EQ(memcmp(recs[1].enm_addrlo, kGroup, 6), 0);
    // Room for one record and a half: one record.
    len = 24;
    EXPECT_EQ(ether_multicast_sysctl(name, 1, recs, &len, nullptr, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(len, 16u);

    const int other[] = {ifp->if_index + 1};
    EXPECT_EQ(ether_multicast_sysctl(other, 1, nullptr, &len, nullptr, 0, nullptr, nullptr, nullptr), ENODEV);
    EXPECT_EQ(ether_multicast_sysctl(name, 0, nullptr, &len, nullptr, 0, nullptr, nullptr, nullptr), EINVAL);
    ifp->if_type = IFT_LOOP;
    len = 99;
    EXPECT_EQ(ether_multicast_sysctl(name, 1, nullptr, &len, nullptr, 0, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(len, 0u);
    ifp->if_type = IFT_ETHER;
}

// Set flags: the hooks by up and running, and the flags callback.
int stops, inits, cb_calls, cb_result;
void count_stop(struct ifnet*, int disable) { stops += disable; }
int count_init(struct ifnet* ifp) {
    inits++;
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}
int flags_cb(struct ethercom*) {
    cb_calls++;
    return cb_result;
}

TEST_F(ether_test, ioctl_set_flags_runs_hooks) {
    stops = inits = cb_calls = 0;
    ifp->if_stop = count_stop;
    ifp->if_init = count_init;
    struct ifreq ifr {};
    ifp->if_flags = IFF_RUNNING;
    ifr.ifr_flags = 0;  // down while running: stopped
    EXPECT_EQ(ether_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_EQ(stops, 1);
    ifp->if_flags = 0;
    ifr.ifr_flags = IFF_UP;  // up, not running: started
    EXPECT_EQ(ether_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_EQ(inits, 1);
    // Up and running: the callback decides; 52 asks for the init hook.
    ether_set_ifflags_cb(&ec, flags_cb);
    cb_result = 0;
    EXPECT_EQ(ether_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_EQ(inits, 1);
    cb_result = ENETRESET;
    EXPECT_EQ(ether_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_EQ(inits, 2);
    cb_result = EINVAL;
    EXPECT_EQ(ether_ioctl(ifp, SIOCSIFFLAGS, &ifr), EINVAL);
    EXPECT_EQ(cb_calls, 3);
    // A changed MTU reinitialises an interface that is up.
    ifr.ifr_mtu = 1000;
    EXPECT_EQ(ether_ioctl(ifp, SIOCSIFMTU, &ifr), 0);
    EXPECT_EQ(inits, 3);
}

// Frames for queues nobody drains yet are counted drops; PPPoE takes no
// group-addressed frames at all.
TEST_F(ether_test, snap_pppoe_and_slow_protocol_frames) {
    const std::vector<uint8_t> at_snap = {0xaa, 0xaa, 0x03, 0x08, 0x00, 0x07, 0x80, 0x9b};
    int drops = atintrq2.ifq_drops;
    ether_input(ifp, frame(kOwn, kOther, 60, 80, at_snap));  // an 802.3 length
    EXPECT_EQ(atintrq2.ifq_drops, drops + 1);

    drops = ppoeinq.ifq_drops;
    ether_input(ifp, frame(kOwn, kOther, ETHERTYPE_PPPOE, 60));
    EXPECT_EQ(ppoeinq.ifq_drops, drops + 1);
    ether_input(ifp, frame(etherbroadcastaddr, kOther, ETHERTYPE_PPPOE, 60));
    EXPECT_EQ(ppoeinq.ifq_drops, drops + 1);

    // Slow protocols: a frame too short for its subtype, and a subtype
    // beyond the known ones.
    ether_input(ifp, frame(kOwn, kOther, ETHERTYPE_SLOWPROTOCOLS, 14));
    ether_input(ifp, frame(kOwn, kOther, ETHERTYPE_SLOWPROTOCOLS, 60, {11}));
    EXPECT_EQ(ip4().size(), 0u);
}

// ARP output takes the target's hardware address from the message and
// marks it Ethernet; a message too short to hold that address is refused.
TEST_F(ether_test, arp_output) {
    struct sockaddr dst {};
    dst.sa_len = 16;
    dst.sa_family = AF_ARP;
    // hardware type, IPv4, lengths 6 and 4, request; sender; target.
    std::vector<uint8_t> msg = {0x00, 0x06, 0x08, 0x00, 6, 4, 0x00, 0x01};
    msg.insert(msg.end(), kOwn, kOwn + 6);
    msg.insert(msg.end(), {10, 0, 0, 1});
    msg.insert(msg.end(), kOther, kOther + 6);
    msg.insert(msg.end(), {10, 0, 0, 2});
    auto packet = [](const std::vector<uint8_t>& b) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_len = m->m_pkthdr.pktlen = 0;
        EXPECT_EQ(m_append(m, static_cast<int>(b.size()), b.data()), 1);
        return m;
    };
    EXPECT_EQ(ether_output(ifp, packet(msg), &dst, nullptr), 0);
    struct mbuf* sent = if_dequeue(&ifp->if_snd);
    ASSERT_NE(sent, nullptr);
    uint8_t h[16];
    m_copydata(sent, 0, sizeof h, h);
    EXPECT_EQ(memcmp(h, kOther, 6), 0);
    EXPECT_EQ(h[12], 0x08);
    EXPECT_EQ(h[13], 0x06);
    EXPECT_EQ(h[14], 0x00);
    EXPECT_EQ(h[15], 0x01);  // hardware type now Ethernet
    m_freem(sent);

    msg[7] = 3;  // reverse request
    EXPECT_EQ(ether_output(ifp, packet(msg), &dst, nullptr), 0);
    sent = if_dequeue(&ifp->if_snd);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(mtod(sent, const uint8_t*)[13], 0x35);
    m_freem(sent);

    msg.resize(20);
    EXPECT_EQ(ether_output(ifp, packet(msg), &dst, nullptr), EINVAL);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
}

TEST_F(ether_test, multicast_references) {
    sockaddr_in_bytes group{16, AF_INET, {0, 0}, {224, 1, 2, 3}, {}};
    const auto* sa = reinterpret_cast<const struct sockaddr*>(&group);
    EXPECT_EQ(ether_addmulti(sa, &ec), ENETRESET);
    EXPECT_EQ(ether_addmulti(sa, &ec), 0);
    EXPECT_EQ(ec.ec_multicnt, 1);
    ASSERT_NE(ec.ec_multiaddrs.lh_first, nullptr);
    EXPECT_EQ(memcmp(ec.ec_multiaddrs.lh_first->enm_addrlo, kGroup, 6), 0);
    EXPECT_EQ(ec.ec_multiaddrs.lh_first->enm_refcount, 2u);
    EXPECT_EQ(ether_delmulti(sa, &ec), 0);
    EXPECT_EQ(ether_delmulti(sa, &ec), ENETRESET);
    EXPECT_EQ(ether_delmulti(sa, &ec), ENXIO);
    EXPECT_EQ(ec.ec_multicnt, 0);

    // The any-address asks for the whole IPv4 range; a unicast link
    // address is refused.
    sockaddr_in_bytes any{16, AF_INET, {0, 0}, {0, 0, 0, 0}, {}};
    EXPECT_EQ(ether_addmulti(reinterpret_cast<const struct sockaddr*>(&any), &ec), ENETRESET);
    EXPECT_EQ(memcmp(ec.ec_multiaddrs.lh_first->enm_addrhi, ether_ipmulticast_max, 6), 0);
    struct sockaddr unspec {};
    unspec.sa_family = AF_UNSPEC;
    memcpy(unspec.sa_data, kOther, 6);
    EXPECT_EQ(ether_addmulti(&unspec, &ec), EINVAL);
    unspec.sa_family = AF_LOCAL;
    EXPECT_EQ(ether_addmulti(&unspec, &ec), EAFNOSUPPORT);
}

TEST_F(ether_test, ioctl_mtu_and_capabilities) {
    struct ifreq ifr {};
    ifr.ifr_mtu = 1501;
    EXPECT_EQ(ether_ioctl(ifp, SIOCSIFMTU, &ifr), EINVAL);
    ifr.ifr_mtu = 45;
    EXPECT_EQ(ether_ioctl(ifp, SIOCSIFMTU, &ifr), EINVAL);
    ifr.ifr_mtu = 1400;
    EXPECT_EQ(ether_ioctl(ifp, SIOCSIFMTU, &ifr), 0);
    EXPECT_EQ(ifp->if_mtu, 1400u);
    ec.ec_capabilities = ETHERCAP_JUMBO_MTU;
    ifr.ifr_mtu = 9000;
    EXPECT_EQ(ether_ioctl(ifp, SIOCSIFMTU, &ifr), 0);
    struct eccapreq eccr {};
    EXPECT_EQ(ether_ioctl(ifp, SIOCGETHERCAP, &eccr), 0);
    EXPECT_EQ(eccr.eccr_capabilities, ETHERCAP_JUMBO_MTU);
    EXPECT_EQ(ether_ioctl(ifp, SIOCSIFMEDIA, &ifr), ENOTTY);  // no PHY layer
}

// A link address whose name length points past the request is refused,
// not read beyond it.
TEST_F(ether_test, add_link_address_checks) {
    struct if_linkaddrreq iflr {};
    auto* sdl = reinterpret_cast<struct sockaddr_dl*>(&iflr.iflr_addr);
    sdl->sdl_family = AF_LINK;
    sdl->sdl_alen = 6;
    memcpy(sdl->sdl_data, kGroup, 6);
    EXPECT_EQ(ether_ioctl(ifp, SIOCALIFADDR, &iflr), EINVAL);
    memset(sdl->sdl_data, 0, 6);
    EXPECT_EQ(ether_ioctl(ifp, SIOCALIFADDR, &iflr), EINVAL);
    sdl->sdl_nlen = 255;
    EXPECT_EQ(ether_ioctl(ifp, SIOCALIFADDR, &iflr), EINVAL);
    sdl->sdl_nlen = 0;
}

TEST(ether_text, sprintf_snprintf_and_aton) {
    const uint8_t a[6] = {0x00, 0x1b, 0xa1, 0x0c, 0xff, 0x5d};
    EXPECT_STREQ(ether_sprintf(a), "00:1b:a1:0c:ff:5d");
    char buf[32];
    memset(buf, 'x', sizeof buf);
    EXPECT_STREQ(ether_snprintf(buf, 9, a), "00:1b:a1");
    // A buffer larger than the text still reads only the six bytes.
    EXPECT_STREQ(ether_snprintf(buf, sizeof buf, a), "00:1b:a1:0c:ff:5d");
    EXPECT_STREQ(ether_snprintf(buf, 2, a), "");

    struct {
        const char* text;
        size_t size;
        int error;
        uint8_t out[6];
    } const cases[] = {
        {"0:1:2:a:B:c", 6, 0, {0, 1, 2, 0x0a, 0x0b, 0x0c}},
        {"00-11-22-33-44-55", 6, 0, {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"001b.a10c.ff5d", 6, 0, {0x00, 0x1b, 0xa1, 0x0c, 0xff, 0x5d}},
        {"00:11:22:33:44:55:66", 6, ENAMETOOLONG, {}},
        {"00:11:22:33:44", 6, ENOBUFS, {}},
        {"00:11:g2:33:44:55", 6, EINVAL, {}},
        {"00:11:22:33:44:55", 5, ENOSPC, {}},
    };
    for (const auto& c : cases) {
        uint8_t out[6] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
        EXPECT_EQ(ether_aton_r(out, c.size, c.text), c.error) << c.text;
        if (c.error == 0) {
            EXPECT_EQ(memcmp(out, c.out, 6), 0) << c.text;
        }
    }
}

// The expected values come from Python's zlib (ether_crc_cases.h, made by
// net/tests/gen_ether_crc_cases.py): the little-endian register is
// zlib.crc32 without its final inversion, the big-endian one its bit
// reversal.
TEST(ether_crc, matches_zlib) {
    for (const auto& c : ether_crc_cases) {
        const auto* p = reinterpret_cast<const uint8_t*>(c.data);
        EXPECT_EQ(ether_crc32_le(p, c.len), c.le) << c.data;
        EXPECT_EQ(ether_crc32_be(p, c.len), c.be) << c.data;
    }
}

// ---- Loopback.

class loop_test : public ::testing::Test {
protected:
    struct ifnet* lo = nullptr;
    unsigned mbufs_out = 0;
    void SetUp() override {
        net_host_setup();
        interfaces_up();
        use_test_queues();
        ASSERT_EQ(loop_clone_create(&loop_cloner, 0), 0);
        lo = lo0ifp;
        ASSERT_NE(lo, nullptr);
        capture_console();
        mbufs_out = pool_cache_outstanding(mb_cache);
    }
    void TearDown() override {
        lo0ifp = nullptr;  // lo0 itself cannot be destroyed
        EXPECT_EQ(loop_clone_destroy(lo), 0);
        drain_queues();
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
    }
};

TEST_F(loop_test, created_as_lo0_and_kept) {
    EXPECT_STREQ(lo->if_xname, "lo0");
    EXPECT_EQ(lo->if_mtu, 33192u);
    EXPECT_EQ(static_cast<uint16_t>(lo->if_flags), 0x8048);
    EXPECT_EQ(lo->if_type, IFT_LOOP);
    EXPECT_EQ(loop_clone_destroy(lo), EPERM);
    ASSERT_EQ(loop_clone_create(&loop_cloner, 1), 0);
    struct ifnet* lo1 = ifunit("lo1");
    ASSERT_NE(lo1, nullptr);
    EXPECT_STREQ(lo1->if_xname, "lo1");
    EXPECT_EQ(lo0ifp, lo);
    EXPECT_EQ(loop_clone_destroy(lo1), 0);
}

// Through the cloner requests: lo0 exists, so making it again fails (each
// time) and destroying it is refused; a further unit comes and goes.
TEST_F(loop_test, cloner_requests) {
    static bool attached;
    if (!attached) if_clone_attach(&loop_cloner);
    attached = true;
    EXPECT_EQ(if_clone_create("lo0"), EEXIST);
    EXPECT_EQ(if_clone_create("lo0"), EEXIST);
    EXPECT_EQ(if_clone_destroy("lo0"), EPERM);
    EXPECT_EQ(if_clone_create("lo1"), 0);
    EXPECT_NE(ifunit("lo1"), nullptr);
    EXPECT_EQ(if_clone_destroy("lo1"), 0);
    EXPECT_EQ(if_clone_destroy("lo1"), ENXIO);
    EXPECT_EQ(ifunit("lo0"), lo);
}

TEST_F(loop_test, mtu_limit) {
    struct ifreq ifr {};
    ifr.ifr_mtu = 65960;
    EXPECT_EQ(loioctl(lo, SIOCSIFMTU, &ifr), 0);
    EXPECT_EQ(lo->if_mtu, 65960u);
    ifr.ifr_mtu = 65961;
    EXPECT_EQ(loioctl(lo, SIOCSIFMTU, &ifr), EINVAL);
    ifr.ifr_mtu = -1;
    EXPECT_EQ(loioctl(lo, SIOCSIFMTU, &ifr), EINVAL);
    EXPECT_EQ(lo->if_mtu, 65960u);
}

TEST_F(loop_test, reject_and_black_hole_routes) {
    struct sockaddr dst {};
    dst.sa_len = 16;
    dst.sa_family = AF_INET;
    auto packet = [] {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_len = m->m_pkthdr.pktlen = 0;
        return m;
    };
    struct rtentry rt {};
    rt.rt_flags = RTF_UP | RTF_BLACKHOLE;
    EXPECT_EQ(looutput(lo, packet(), &dst, &rt), 0);
    rt.rt_flags = RTF_UP | RTF_REJECT | RTF_HOST;
    EXPECT_EQ(looutput(lo, packet(), &dst, &rt), EHOSTUNREACH);
    rt.rt_flags = RTF_UP | RTF_REJECT;
    EXPECT_EQ(looutput(lo, packet(), &dst, &rt), ENETUNREACH);
    EXPECT_EQ(ip4().size(), 0u);
    EXPECT_EQ(lo->if_opackets, 0u);

    // Routes through a loopback address get lo0's MTU.
    struct ifaddr ifa {};
    ASSERT_EQ(loioctl(lo, SIOCINITIFADDR, &ifa), 0);
    EXPECT_TRUE(lo->if_flags & IFF_UP);
    ASSERT_EQ(ifa.ifa_rtrequest, lortrequest);
    ifa.ifa_rtrequest(RTM_ADD, &rt, nullptr);
    EXPECT_EQ(rt.rt_rmx.rmx_mtu, 33192u);
}

TEST_F(loop_test, multicast_by_family) {
    struct ifreq ifr {};
    ifr.ifr_addr.sa_family = AF_INET6;
    EXPECT_EQ(loioctl(lo, SIOCADDMULTI, &ifr), 0);
    ifr.ifr_addr.sa_family = AF_LINK;
    EXPECT_EQ(loioctl(lo, SIOCDELMULTI, &ifr), EAFNOSUPPORT);
    EXPECT_EQ(loioctl(lo, SIOCADDMULTI, nullptr), EAFNOSUPPORT);
}

TEST_F(loop_test, output_by_family) {
    struct sockaddr dst {};
    dst.sa_len = 16;
    auto packet = [] {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_len = m->m_pkthdr.pktlen = 0;
        EXPECT_EQ(m_append(m, 40, std::string(40, 'p').data()), 1);
        m->m_pkthdr.csum_flags = M_CSUM_UDPv4 | M_CSUM_UDPv6;
        return m;
    };
    dst.sa_family = AF_INET;
    EXPECT_EQ(looutput(lo, packet(), &dst, nullptr), 0);
    ASSERT_EQ(ip4().size(), 1u);
    EXPECT_EQ(ip4()[0]->m_flags & M_LOOP, 0u);
    EXPECT_EQ(ip4()[0]->m_pkthdr.csum_flags, 0u);
    EXPECT_EQ(ip4()[0]->m_pkthdr.rcvif, lo);
    dst.sa_family = AF_INET6;
    EXPECT_EQ(looutput(lo, packet(), &dst, nullptr), 0);
    ASSERT_EQ(ip6().size(), 1u);
    EXPECT_NE(ip6()[0]->m_flags & M_LOOP, 0u);
    EXPECT_EQ(lo->if_opackets, 2u);
    EXPECT_EQ(lo->if_ipackets, 2u);
    EXPECT_EQ(lo->if_ibytes, 80u);

    // AppleTalk's queue takes nothing until AppleTalk exists: a drop.
    dst.sa_family = AF_APPLETALK;
    const int drops = atintrq2.ifq_drops;
    EXPECT_EQ(looutput(lo, packet(), &dst, nullptr), ENOBUFS);
    EXPECT_EQ(atintrq2.ifq_drops, drops + 1);

    dst.sa_family = AF_LOCAL;
    EXPECT_EQ(looutput(lo, packet(), &dst, nullptr), EAFNOSUPPORT);
    EXPECT_NE(take_printed().find("lo0: can't handle af1"), std::string::npos);
}

// ---- Media.

struct media_driver {
    int changes = 0;
    int status_active = 0x26;
};
media_driver drv;

int media_change(struct ifnet*) {
    drv.changes++;
    return 0;
}
void media_status(struct ifnet*, struct ifmediareq* req) {
    req->ifm_status = IFM_AVALID | IFM_ACTIVE;
    req->ifm_active = drv.status_active;
}

class media_test : public ::testing::Test {
protected:
    struct ifmedia ifm {};
    struct ifnet ifn {};
    void SetUp() override {
        drv = {};
        ifmedia_init(&ifm, 0, media_change, media_status);
        capture_console();
    }
    void TearDown() override { ifmedia_removeall(&ifm); }
    int set(int word) {
        struct ifreq ifr {};
        ifr.ifr_media = word;
        return ifmedia_ioctl(&ifn, &ifr, &ifm, SIOCSIFMEDIA);
    }
};

TEST_F(media_test, get_media_counts_and_short_array) {
    for (int w : {0x20, 0x23, 0x26, 0x29, 0x2b}) ifmedia_add(&ifm, w, 0, nullptr);
    ifmedia_set(&ifm, 0x20);
    int words[5] = {-1, -1, -1, -1, -1};
    struct ifmediareq req {};
    req.ifm_count = 2;
    req.ifm_ulist = words;
    EXPECT_EQ(ifmedia_ioctl(&ifn, reinterpret_cast<struct ifreq*>(&req), &ifm, SIOCGIFMEDIA), E2BIG);
    EXPECT_EQ(req.ifm_count, 5);
    EXPECT_EQ(words[0], 0x20);
    EXPECT_EQ(words[1], 0x23);
    EXPECT_EQ(words[2], -1);
    EXPECT_EQ(req.ifm_current, 0x20);
    EXPECT_EQ(req.ifm_active, 0x26);
    EXPECT_EQ(req.ifm_status, IFM_AVALID | IFM_ACTIVE);

    req.ifm_count = 0;
    EXPECT_EQ(ifmedia_ioctl(&ifn, reinterpret_cast<struct ifreq*>(&req), &ifm, SIOCGIFMEDIA), 0);
    EXPECT_EQ(req.ifm_count, 5);
    req.ifm_count = 5;
    EXPECT_EQ(ifmedia_ioctl(&ifn, reinterpret_cast<struct ifreq*>(&req), &ifm, SIOCGIFMEDIA), 0);
    EXPECT_EQ(words[4], 0x2b);
    req.ifm_count = -1;
    EXPECT_EQ(ifmedia_ioctl(&ifn, reinterpret_cast<struct ifreq*>(&req), &ifm, SIOCGIFMEDIA), EINVAL);
    EXPECT_EQ(ifmedia_ioctl(&ifn, nullptr, &ifm, SIOCGIFMEDIA), EINVAL);
}

TEST_F(media_test, set_media_calls_driver_once_for_fixed_again_for_auto) {
    for (int w : {0x20, 0x26, 0x26 | 0x100000}) ifmedia_add(&ifm, w, 0, nullptr);
    ifmedia_set(&ifm, 0x20);
    EXPECT_EQ(set(0x26), 0);
    EXPECT_EQ(set(0x26), 0);
    EXPECT_EQ(drv.changes, 1);
    EXPECT_EQ(set(0x20), 0);
    EXPECT_EQ(set(0x20), 0);
    EXPECT_EQ(drv.changes, 3);
    EXPECT_EQ(set(0x2b), EINVAL);
    EXPECT_EQ(ifm.ifm_media, 0x20);
}

TEST_F(media_test, match_first_added_and_set_without_auto) {
    ifm.ifm_mask = 0x100000;
    ifmedia_add(&ifm, 0x26, 1, nullptr);
    ifmedia_add(&ifm, 0x26 | 0x100000, 2, nullptr);
    EXPECT_EQ(ifmedia_match(&ifm, 0x26 | 0x100000, ifm.ifm_mask)->ifm_data, 1);
    ifmedia_set(&ifm, 0x20);
    ASSERT_NE(ifm.ifm_cur, nullptr);
    EXPECT_EQ(ifm.ifm_cur->ifm_media, 0x22);
    EXPECT_NE(take_printed().find("ifmedia_set: no match for 0x20/0xffefffff"), std::string::npos);
    EXPECT_EQ(ifm.ifm_media, 0);
}

TEST_F(media_test, delete_instance) {
    ifmedia_add(&ifm, 0x26, 0, nullptr);
    ifmedia_add(&ifm, 0x10000026, 0, nullptr);
    ifmedia_add(&ifm, 0x10000029, 0, nullptr);
    ifmedia_set(&ifm, 0x10000026);
    ifmedia_delete_instance(&ifm, 1);
    EXPECT_EQ(ifm.ifm_cur, nullptr);
    EXPECT_NE(ifmedia_match(&ifm, 0x26, 0), nullptr);
    EXPECT_EQ(ifmedia_match(&ifm, 0x10000029, 0), nullptr);
}

TEST(media_rate, table) {
    int rows = 0;
    for (const auto* r = ifmedia_baudrate_descriptions; r->ifmb_word != 0; r++, rows++)
        if (rows > 0) {
            EXPECT_LT(r[-1].ifmb_word, r->ifmb_word);
        }
    EXPECT_EQ(rows, 42);
    EXPECT_EQ(ifmedia_baudrate(0x26), 100000000u);
    EXPECT_EQ(ifmedia_baudrate(0x30000026 | 0x100), 100000000u);  // instance and options ignored
    EXPECT_EQ(ifmedia_baudrate(0x35), 2500000000u);
    EXPECT_EQ(ifmedia_baudrate(0x92), 72000000u);
    EXPECT_EQ(ifmedia_baudrate(0x20), 0u);
}

}  // namespace
