// The tun devices through their device switch and interface hooks: units
// made by opening the node, the read and write formats of the three header
// modes, the fixed write bound, a full queue, the interface requests, the
// production security model, and a unit destroyed under a sleeping reader
// (host threads, one CPU).

#include <gtest/gtest.h>

#include <string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <machine/cpu.h>

#include "host_kthread.h"
#include "host_threads.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/kuio.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_tun.h"
#include "net/pktqueue.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "netinet6/in6.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/poll.h"
#include "sys/socket.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ttycom.h"

namespace {

using bytes = std::vector<uint8_t>;

// Calls the tun driver directly, by dev_t through its device entries and by ifnet through its
// interface hooks, and compares what leaves one side with what entered the other. A packet given
// to tun_output waits on if_snd until tunread takes it; a packet given to tunwrite lands in
// ip_pktq or ip6_pktq, where the test dequeues it. The fixture makes both input queues afresh for
// each test, then closes and destroys the units used and checks that no mbuf was lost.
constexpr uint32_t kTunMajor = 33;

dev_t tun_dev(uint32_t unit) { return devsw_dev(kTunMajor, unit); }

// The input queues' handler does nothing, so a written packet stays queued until the test takes
// it.
void nothing(void*) {}

// An IPv4 header's first bytes followed by filler: the unit never looks
// inside.
bytes packet(size_t n, uint8_t first = 0x45) {
    bytes p(n);
    // The filler repeats only after 256 bytes, so a payload shifted by a header's length compares
    // unequal.
    for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(i * 7 + 1);
    if (n > 0) p[0] = first;
    return p;
}

struct mbuf* chain_of(const bytes& p) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    // m_copyback grows the chain from these lengths, so both start at zero; it leaves pktlen at
    // p.size().
    m->m_len = 0;
    m->m_pkthdr.pktlen = 0;
    m_copyback(m, 0, static_cast<int>(p.size()), p.data());
    return m;
}

// Sized by the packet header, so the whole chain is copied and not just its first mbuf. The chain
// is not freed: the caller still owes the m_freem.
bytes bytes_of(struct mbuf* m) {
    bytes b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, static_cast<int>(b.size()), b.data());
    return b;
}

struct sockaddr_in sin_of(uint32_t host_order) {
    struct sockaddr_in s = {};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(host_order);
    return s;
}

struct sockaddr_in6 sin6_of(uint8_t last) {
    struct sockaddr_in6 s = {};
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_addr.s6_addr[0] = 0x20;
    s.sin6_addr.s6_addr[1] = 0x01;
    s.sin6_addr.s6_addr[15] = last;
    return s;
}

// Cuts the buffer to what was really moved: asked for 1000 with a 30-byte packet queued, uio_resid
// ends at 970 and out holds 30 bytes. A read that fails before moving anything leaves out empty.
int rd(dev_t dev, size_t n, bytes* out) {
    out->assign(n, 0xee);
    kuio k(out->data(), n, UIO_READ);
    const int error = tunread(dev, &k.uio, 0);
    out->resize(n - k.uio.uio_resid);
    return error;
}

int wr(dev_t dev, bytes p) {
    kuio k(p.data(), p.size(), UIO_WRITE);
    return tunwrite(dev, &k.uio, 0);
}

// For requests that only pass an int in. The driver's answer would be lost with v, so tests that
// want a value back call tunioctl themselves.
int dev_ioctl(dev_t dev, unsigned long cmd, int v) { return tunioctl(dev, cmd, &v, 0, curlwp); }

struct ifnet* unit_if(uint32_t unit) {
    const std::string name = "tun" + std::to_string(unit);
    return ifunit(name.c_str());
}

class Tun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        net_host_setup();
        static bool once;
        // GoogleTest runs this again for each repeat of the suite; the attach and the security
        // model are set up once per process.
        if (once) return;
        once = true;
        sysctl_init();
        kauth_test::scopes_up();
        secmodel_suser_init();
        secmodel_suser_start();
        ifinit1();
        if (bpf_ops == nullptr) bpf_setops();
        tunattach(1);
    }
    void SetUp() override {
        net_host_setup();
        host::softints_enable(true);
        root.emplace(kauth_test::kRoot);
        // Room for 4 packets each is enough, since the write tests dequeue after each accepted
        // write.
        ip_pktq = pktq_create(4, nothing, nullptr);
        ip6_pktq = pktq_create(4, nothing, nullptr);
        mbufs_before = pool_cache_outstanding(mb_cache);
    }
    // The closes come first, because destroying an open unit leaves a zombie that waits for its
    // close. Results are ignored and a missing interface is skipped, so a test may close or
    // destroy units itself. A unit opened twice is listed twice: for {3, 3} the second round finds
    // nothing left to destroy.
    void TearDown() override {
        for (uint32_t u : opened) (void)tunclose(tun_dev(u), 0, 0, curlwp);
        for (uint32_t u : opened)
            if (struct ifnet* ifp = unit_if(u); ifp != nullptr) {
                drop_addrs(ifp);
                (void)tun_clone_destroy(ifp);
            }
        // Input a test left queued is freed before the count below, so that it does not pass for a
        // leak.
        for (pktqueue_t* pq : {ip_pktq, ip6_pktq})
            for (struct mbuf* m; (m = pktq_dequeue(pq)) != nullptr;) m_freem(m);
        pktq_destroy(ip_pktq);
        pktq_destroy(ip6_pktq);
        ip_pktq = ip6_pktq = nullptr;
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_before) << "mbufs left behind";
        // Kept until here so that the closes and destroys above still act as root.
        root.reset();
    }

    // Opens tunN, making it, and gives it an IPv4 address with a peer so
    // that it is ready.
    struct ifnet* ready_unit(uint32_t unit) {
        EXPECT_EQ(open(unit), 0);
        struct ifnet* ifp = unit_if(unit);
        add_addr(ifp, reinterpret_cast<const struct sockaddr*>(&local4),
                 reinterpret_cast<const struct sockaddr*>(&peer4));
        return ifp;
    }
    // Lists the unit for TearDown only when the open succeeded. Tests call tunopen directly where
    // they expect a refusal.
    int open(uint32_t unit) {
        const int error = tunopen(tun_dev(unit), FREAD | FWRITE, 0, curlwp);
        if (error == 0) opened.push_back(unit);
        return error;
    }
    static void add_addr(struct ifnet* ifp, const struct sockaddr* addr, const struct sockaddr* dst) {
        // The 64 extra bytes are two slots of 32, one for the address and one for its peer; a
        // sockaddr_in6 takes 28, so either family fits.
        auto* ifa = static_cast<struct ifaddr*>(kern_malloc(sizeof(struct ifaddr) + 64, M_ZEROFILL));
        auto* a = reinterpret_cast<char*>(ifa + 1);
        memcpy(a, addr, addr->sa_len);
        ifa->ifa_addr = reinterpret_cast<struct sockaddr*>(a);
        if (dst != nullptr) {
            memcpy(a + 32, dst, dst->sa_len);
            ifa->ifa_dstaddr = reinterpret_cast<struct sockaddr*>(a + 32);
        }
        ifa->ifa_ifp = ifp;
        ifa_insert(ifp, ifa);
        // The driver learns of the address only through this request, which marks the unit as
        // having an address and brings it up.
        EXPECT_EQ(tun_ioctl(ifp, SIOCINITIFADDR, ifa), 0);
    }
    static void drop_addrs(struct ifnet* ifp) {
        struct ifaddr* ifa = IFADDR_FIRST(ifp);
        while (ifa != nullptr) {
            // Fetched before the removal, after which ifa may no longer be used. The link-level
            // address did not come from add_addr and stays.
            struct ifaddr* next = IFADDR_NEXT(ifa);
            if (ifa->ifa_addr->sa_family != AF_LINK) ifa_remove(ifp, ifa);
            ifa = next;
        }
    }
    static struct tun_softc* softc(struct ifnet* ifp) { return static_cast<struct tun_softc*>(ifp->if_softc); }
    // The chain belongs to tun_output from here on, queued or dropped; no test frees it, and the
    // mbuf count in TearDown covers it.
    static int output(struct ifnet* ifp, const bytes& p, const struct sockaddr* dst) {
        return tun_output(ifp, chain_of(p), dst, nullptr);
    }

    static inline const struct sockaddr_in local4 = sin_of(0xc0000201);
    static inline const struct sockaddr_in peer4 = sin_of(0xc0000202);
    // Optional, so that the root credentials begin in SetUp and end at a chosen point in TearDown.
    std::optional<kauth_test::acting_as> root;
    std::vector<uint32_t> opened;
    unsigned mbufs_before = 0;
};

TEST_F(Tun, OpeningAMissingUnitMakesItAndASecondOpenIsBusy) {
    ASSERT_EQ(unit_if(3), nullptr);
    ASSERT_EQ(open(3), 0);
    struct ifnet* ifp = unit_if(3);
    ASSERT_NE(ifp, nullptr);
    EXPECT_EQ(ifp->if_mtu, 1500u);
    EXPECT_EQ(ifp->if_type, IFT_TUNNEL);
    EXPECT_EQ(ifp->if_flags & (IFF_POINTOPOINT | IFF_BROADCAST), IFF_POINTOPOINT);
    // Compared whole, so a header mode or address flag set by default would fail here too.
    EXPECT_EQ(softc(ifp)->tun_flags, TUN_OPEN | TUN_INITED);
    EXPECT_EQ(tunopen(tun_dev(3), FREAD, 0, curlwp), EBUSY);
    // Closed, the unit stays but is down.
    EXPECT_EQ(tunclose(tun_dev(3), 0, 0, curlwp), 0);
    EXPECT_EQ(unit_if(3), ifp);
    EXPECT_EQ(softc(ifp)->tun_flags & TUN_OPEN, 0);
    EXPECT_EQ(open(3), 0);
}

TEST_F(Tun, AnOrdinaryUserMayNotOpenAUnit) {
    {
        // Ends with the block: the last open runs as root again and shows that the refusal was
        // about the user, not about unit 5.
        kauth_test::acting_as user(kauth_test::kUser);
        EXPECT_NE(tunopen(tun_dev(5), FREAD | FWRITE, 0, curlwp), 0);
    }
    EXPECT_EQ(unit_if(5), nullptr) << "a refused open made no interface";
    EXPECT_EQ(open(5), 0);
}

TEST_F(Tun, ReadsWaitForAnAddressAndNonBlockingReadsForAPacket) {
    ASSERT_EQ(open(0), 0);
    bytes got;
    // Still a blocking read, yet it returns at once: a unit without an address is refused before
    // any wait for a packet.
    EXPECT_EQ(rd(tun_dev(0), 100, &got), EHOSTDOWN);
    // Output before then is dropped, and still answered 0.
    struct ifnet* ifp = unit_if(0);
    EXPECT_EQ(output(ifp, packet(40), reinterpret_cast<const struct sockaddr*>(&peer4)), 0);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    add_addr(ifp, reinterpret_cast<const struct sockaddr*>(&local4), reinterpret_cast<const struct sockaddr*>(&peer4));
    EXPECT_EQ(softc(ifp)->tun_flags & (TUN_IASET | TUN_DSTADDR), TUN_IASET | TUN_DSTADDR);
    EXPECT_EQ(ifp->if_flags & (IFF_UP | IFF_RUNNING), IFF_UP | IFF_RUNNING);
    // Without this the next read would sleep on the empty queue, with no other thread to wake it.
    EXPECT_EQ(dev_ioctl(tun_dev(0), FIONBIO, 1), 0);
    EXPECT_EQ(rd(tun_dev(0), 100, &got), EWOULDBLOCK);
}

TEST_F(Tun, AShortReadGivesTheStartAndDropsTheRest) {
    struct ifnet* ifp = ready_unit(0);
    const bytes p = packet(600);
    ASSERT_EQ(output(ifp, p, reinterpret_cast<const struct sockaddr*>(&peer4)), 0);
    ASSERT_EQ(output(ifp, packet(30), reinterpret_cast<const struct sockaddr*>(&peer4)), 0);
    EXPECT_EQ(ifp->if_opackets, 2u);
    EXPECT_EQ(ifp->if_obytes, 630u);
    int n = 0;
    // Answers for the packet at the head alone: 600, not the 630 bytes queued.
    EXPECT_EQ(tunioctl(tun_dev(0), FIONREAD, &n, 0, curlwp), 0);
    EXPECT_EQ(n, 600);
    bytes got;
    // Takes 100 of the 600 bytes; the other 500 go with the packet.
    ASSERT_EQ(rd(tun_dev(0), 100, &got), 0);
    EXPECT_EQ(got, bytes(p.begin(), p.begin() + 100));
    // One read, one packet: the next is the second whole.
    ASSERT_EQ(rd(tun_dev(0), 1000, &got), 0);
    EXPECT_EQ(got.size(), 30u);
}

// What a reader sees of IPv4 and IPv6 output in each header mode.
TEST_F(Tun, ReadFormatsFollowTheHeaderMode) {
    struct ifnet* ifp = ready_unit(1);
    const dev_t dev = tun_dev(1);
    const auto* v4 = reinterpret_cast<const struct sockaddr*>(&peer4);
    const struct sockaddr_in6 peer6 = sin6_of(2);
    const auto* v6 = reinterpret_cast<const struct sockaddr*>(&peer6);
    const bytes p4 = packet(28), p6 = packet(48, 0x60);
    // The rows run in order on one unit and the mode carries over, so the TUNSLMODE rows begin
    // with the family header still switched on.
    struct row {
        unsigned long cmd;
        int on;
        const struct sockaddr* dst;
        const bytes* p;
        bytes head;  // before the packet; absent = dropped
        bool dropped;
    };
    // The socket address precedes the packet byte for byte: 16 bytes for IPv4, 28 for IPv6.
    const bytes sa4(reinterpret_cast<const uint8_t*>(v4), reinterpret_cast<const uint8_t*>(v4) + 16);
    const bytes sa6(reinterpret_cast<const uint8_t*>(v6), reinterpret_cast<const uint8_t*>(v6) + 28);
    // The family header is four bytes in network order: AF_INET, 2, reads as 0 0 0 2 and AF_INET6
    // as 0 0 0 24.
    const row rows[] = {
        {TUNSIFHEAD, 0, v4, &p4, {}, false},
        {TUNSIFHEAD, 0, v6, &p6, {}, true},  // only IPv4 goes bare
        {TUNSIFHEAD, 1, v4, &p4, {0, 0, 0, 2}, false},
        {TUNSIFHEAD, 1, v6, &p6, {0, 0, 0, 24}, false},
        {TUNSLMODE, 1, v4, &p4, sa4, false},
        {TUNSLMODE, 1, v6, &p6, sa6, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "cmd " << std::hex << r.cmd << " on " << r.on << " family "
                                        << std::dec << int(r.dst->sa_family));
        ASSERT_EQ(dev_ioctl(dev, r.cmd, r.on), 0);
        ASSERT_EQ(output(ifp, *r.p, r.dst), 0);
        // Nothing was queued, so a read here would sleep.
        if (r.dropped) {
            EXPECT_EQ(ifp->if_snd.ifq_len, 0);
            continue;
        }
        bytes want = r.head;
        want.insert(want.end(), r.p->begin(), r.p->end());
        bytes got;
        // Far more room than the longest row needs (28 + 48 = 76), so a surplus byte would show up
        // in got.
        ASSERT_EQ(rd(dev, 2000, &got), 0);
        EXPECT_EQ(got, want);
    }
    // The address-header mode put the family-header mode out.
    int on = -1;
    EXPECT_EQ(tunioctl(dev, TUNGIFHEAD, &on, 0, curlwp), 0);
    EXPECT_EQ(on, 0);
    ASSERT_EQ(dev_ioctl(dev, TUNSIFHEAD, 1), 0);
    EXPECT_EQ(tunioctl(dev, TUNGIFHEAD, &on, 0, curlwp), 0);
    // The request answers with the flag bit itself.
    EXPECT_EQ(on, TUN_IFHEAD);
    // The exclusion works both ways: TUNSIFHEAD has cleared what TUNSLMODE set.
    EXPECT_EQ(softc(ifp)->tun_flags & TUN_PREPADDR, 0);
    // A family the unit cannot carry is dropped, and answered 0.
    struct sockaddr other = {};
    other.sa_len = 16;
    other.sa_family = AF_APPLETALK;
    EXPECT_EQ(output(ifp, p4, &other), 0);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
}

TEST_F(Tun, WritesAreInjectedByFamilyAndBoundedAt1500) {
    struct ifnet* ifp = ready_unit(2);
    const dev_t dev = tun_dev(2);
    // The first packet dequeued below is the 1500-byte one, so this refused write queued nothing.
    EXPECT_EQ(wr(dev, packet(1501)), EIO);
    EXPECT_EQ(wr(dev, packet(1500)), 0);
    struct mbuf* m = pktq_dequeue(ip_pktq);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bytes_of(m), packet(1500));
    EXPECT_EQ(m->m_pkthdr.rcvif, ifp);
    m_freem(m);
    // The bound is the constant, not the MTU.
    struct ifreq ifr = {};
    ifr.ifr_mtu = 1000;
    ASSERT_EQ(tun_ioctl(ifp, SIOCSIFMTU, &ifr), 0);
    EXPECT_EQ(wr(dev, packet(1200)), 0);
    m_freem(pktq_dequeue(ip_pktq));
    // Bare, an IPv6 packet is taken as IPv4.
    EXPECT_EQ(wr(dev, packet(60, 0x60)), 0);
    m_freem(pktq_dequeue(ip_pktq));
    EXPECT_EQ(pktq_dequeue(ip6_pktq), nullptr);

    ASSERT_EQ(dev_ioctl(dev, TUNSIFHEAD, 1), 0);
    bytes w = {0, 0, 0, 24};
    const bytes p6 = packet(60, 0x60);
    w.insert(w.end(), p6.begin(), p6.end());
    EXPECT_EQ(wr(dev, w), 0);
    m = pktq_dequeue(ip6_pktq);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bytes_of(m), p6);
    m_freem(m);
    // Too short to hold the 4-byte family header.
    EXPECT_EQ(wr(dev, {0, 0}), EIO);
    // A complete header with a family the unit does not take is an error on write, whereas on
    // output such a packet is dropped and answered 0.
    EXPECT_EQ(wr(dev, {0, 0, 0, 16, 1, 2, 3}), EAFNOSUPPORT);
    // The header does not count against the bound.
    w = {0, 0, 0, 2};
    const bytes full = packet(1500);
    // 1504 bytes in all: 4 of header and the full 1500 of packet.
    w.insert(w.end(), full.begin(), full.end());
    EXPECT_EQ(wr(dev, w), 0);
    m_freem(pktq_dequeue(ip_pktq));

    // Address-header mode: a longer socket address is skipped whole.
    ASSERT_EQ(dev_ioctl(dev, TUNSLMODE, 1), 0);
    const struct sockaddr_in6 s6 = sin6_of(9);
    // These 28 bytes are 12 more than a plain sockaddr. The driver must go by the address's own
    // length, or those 12 would end up in front of the packet.
    w.assign(reinterpret_cast<const uint8_t*>(&s6), reinterpret_cast<const uint8_t*>(&s6) + sizeof s6);
    w.insert(w.end(), p6.begin(), p6.end());
    EXPECT_EQ(wr(dev, w), 0);
    m = pktq_dequeue(ip6_pktq);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bytes_of(m), p6);
    m_freem(m);
    // One byte short of a plain sockaddr's 16.
    EXPECT_EQ(wr(dev, bytes(15, 0)), EIO);
    // Six writes were accepted: bare ones of 1500, 1200 and 60 bytes, two with a family header and
    // one with an address. The four refused ones do not count.
    EXPECT_EQ(ifp->if_ipackets, 6u);
}

TEST_F(Tun, AFullQueueDropsAndCountsCollisions) {
    struct ifnet* ifp = ready_unit(4);
    // Five packets for three places: three are queued and two dropped. Each output still answers
    // 0, so only the counters tell of the drops.
    ifp->if_snd.ifq_maxlen = 3;
    for (int i = 0; i < 5; i++) EXPECT_EQ(output(ifp, packet(20), reinterpret_cast<const struct sockaddr*>(&peer4)), 0);
    EXPECT_EQ(ifp->if_snd.ifq_len, 3);
    EXPECT_EQ(ifp->if_snd.ifq_drops, 2);
    EXPECT_EQ(ifp->if_collisions, 2u);
    EXPECT_EQ(ifp->if_opackets, 3u);
    // The close frees what is queued.
    EXPECT_EQ(tunclose(tun_dev(4), 0, 0, curlwp), 0);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(ifp->if_flags & IFF_UP, 0);
}

TEST_F(Tun, InterfaceModeAndMtuRequests) {
    ASSERT_EQ(open(6), 0);
    struct ifnet* ifp = unit_if(6);
    const dev_t dev = tun_dev(6);
    // Exactly one of broadcast and point-to-point must be given; both or neither is refused, and
    // multicast may come along.
    EXPECT_EQ(dev_ioctl(dev, TUNSIFMODE, IFF_BROADCAST | IFF_POINTOPOINT), EINVAL);
    EXPECT_EQ(dev_ioctl(dev, TUNSIFMODE, 0), EINVAL);
    EXPECT_EQ(dev_ioctl(dev, TUNSIFMODE, IFF_BROADCAST | IFF_MULTICAST), 0);
    EXPECT_EQ(ifp->if_flags & (IFF_BROADCAST | IFF_POINTOPOINT | IFF_MULTICAST), IFF_BROADCAST | IFF_MULTICAST);
    EXPECT_EQ(dev_ioctl(dev, TUNSIFMODE, IFF_POINTOPOINT), 0);
    // A request replaces all three bits, so multicast, not named this time, is off again.
    EXPECT_EQ(ifp->if_flags & (IFF_BROADCAST | IFF_POINTOPOINT | IFF_MULTICAST), IFF_POINTOPOINT);
    // Set by hand, as this unit has no address to bring it up; the mode may not change while it is
    // up.
    ifp->if_flags |= IFF_UP;
    EXPECT_EQ(dev_ioctl(dev, TUNSIFMODE, IFF_BROADCAST), EBUSY);
    ifp->if_flags &= static_cast<short>(~IFF_UP);
    // Both accepted ends and the first value beyond each; the last pair leaves the 1500 checked
    // after the loop.
    for (const auto& [mtu, error] : {std::pair{575, EINVAL}, {1501, EINVAL}, {576, 0}, {1500, 0}}) {
        struct ifreq ifr = {};
        ifr.ifr_mtu = mtu;
        EXPECT_EQ(tun_ioctl(ifp, SIOCSIFMTU, &ifr), error) << mtu;
    }
    EXPECT_EQ(ifp->if_mtu, 1500u);
    EXPECT_EQ(dev_ioctl(dev, _IOW('t', 1, int), 0), ENOTTY);
    int d = -1;
    EXPECT_EQ(dev_ioctl(dev, TUNSDEBUG, 0), 0);
    EXPECT_EQ(tunioctl(dev, TUNGDEBUG, &d, 0, curlwp), 0);
    EXPECT_EQ(d, 0);
    EXPECT_EQ(tunioctl(tun_dev(77), TUNGDEBUG, &d, 0, curlwp), ENXIO);
}

TEST_F(Tun, PollAndTheReadFilterSeeTheQueue) {
    struct ifnet* ifp = ready_unit(7);
    const dev_t dev = tun_dev(7);
    EXPECT_EQ(tunpoll(dev, POLLIN | POLLOUT, curlwp), POLLOUT);
    struct knote kn = {};
    kn.kn_kevent.filter = EVFILT_READ;
    ASSERT_EQ(tunkqfilter(dev, &kn), 0);
    EXPECT_EQ(softc(ifp)->tun_rsel.sel_klist.slh_first, &kn);
    // The filter is called directly, as the note was built by hand and belongs to no kqueue.
    EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 0);
    // Off the list again before the output notifies it: this note has no
    // queue to be activated on.
    kn.kn_fop->f_detach(&kn);
    EXPECT_EQ(softc(ifp)->tun_rsel.sel_klist.slh_first, nullptr);
    ASSERT_EQ(output(ifp, packet(77), reinterpret_cast<const struct sockaddr*>(&peer4)), 0);
    // Being off the list does not matter here: the filter looks at the unit's queue when called
    // and reports the 77 bytes waiting.
    EXPECT_EQ(kn.kn_fop->f_event(&kn, 0), 1);
    EXPECT_EQ(kn.kn_kevent.data, 77);
    EXPECT_EQ(tunpoll(dev, POLLIN | POLLRDNORM, curlwp), POLLIN | POLLRDNORM);
    struct knote wn = {};
    wn.kn_kevent.filter = EVFILT_WRITE;
    ASSERT_EQ(tunkqfilter(dev, &wn), 0);
    EXPECT_EQ(wn.kn_fop->f_event(&wn, 0), 1);
    wn.kn_fop->f_detach(&wn);
    struct knote bad = {};
    bad.kn_kevent.filter = 5;
    EXPECT_EQ(tunkqfilter(dev, &bad), EINVAL);
}

// Shared by the test and its reader thread. The error stays -1 until rd returns, which tells a
// sleeping reader from a finished one. It lives on the test's stack, so the reader must finish
// before the test does.
struct sleeper {
    dev_t dev;
    int error = -1;
};

void sleeping_reader(void* arg) {
    auto* s = static_cast<sleeper*>(arg);
    bytes got;
    s->error = rd(s->dev, 100, &got);
}

TEST_F(Tun, DestroyingTheUnitWakesASleepingReaderWithEnxio) {
    struct ifnet* ifp = ready_unit(8);
    const dev_t dev = tun_dev(8);
    sleeper s{dev};
    host::thread_start("reader", sleeping_reader, &s, 100);
    // Lets the reader run until it blocks in tunread; there is one CPU, so control comes back here
    // only then.
    host::run_ready();
    ASSERT_EQ(s.error, -1) << "the reader did not sleep";
    EXPECT_NE(softc(ifp)->tun_flags & TUN_RWAIT, 0);
    drop_addrs(ifp);
    EXPECT_EQ(tun_clone_destroy(ifp), 0);
    // Gives the woken reader the CPU, so that it leaves tunread and stores its error before the
    // check.
    host::run_all();
    EXPECT_EQ(s.error, ENXIO);
    EXPECT_EQ(unit_if(8), nullptr);
    // The open device is a zombie: reads and writes fail until the close.
    bytes got;
    EXPECT_EQ(rd(dev, 10, &got), ENXIO);
    EXPECT_EQ(wr(dev, packet(20)), ENXIO);
    // The reader is done with s.error, which here only serves as the int that FIONREAD expects.
    // The zombie itself ends with TearDown's close.
    EXPECT_EQ(tunioctl(dev, FIONREAD, &s.error, 0, curlwp), ENXIO);
}

TEST_F(Tun, AZombieIsFreedByTheCloseOrRevivedByTheNextCreation) {
    struct ifnet* ifp = ready_unit(9);
    drop_addrs(ifp);
    ASSERT_EQ(tun_clone_destroy(ifp), 0);
    // The same number made again while the device is still open reuses it.
    ASSERT_EQ(tun_clone_create(&tun_cloner, 9), 0);
    ifp = unit_if(9);
    ASSERT_NE(ifp, nullptr);
    // TUN_OPEN outlived the destroy, so the earlier open now holds the new interface and another
    // open is busy.
    EXPECT_EQ(softc(ifp)->tun_flags & (TUN_OPEN | TUN_INITED), TUN_OPEN | TUN_INITED);
    EXPECT_EQ(tunopen(tun_dev(9), FREAD, 0, curlwp), EBUSY);
    // Destroyed again and closed: the record goes (the sanitizer would
    // catch a later touch of it).
    ASSERT_EQ(tun_clone_destroy(ifp), 0);
    EXPECT_EQ(tunclose(tun_dev(9), 0, 0, curlwp), 0);
    EXPECT_EQ(tun_find_zunit(9), nullptr);
    // The unit is already closed and destroyed, so TearDown has nothing to do for it.
    opened.clear();
}

}  // namespace
