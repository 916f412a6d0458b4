// The SLIP interfaces and line discipline over loopback terminal lines:
// framing both ways at the byte level, the interface requests, the
// terminal's queue while attached, automatic header compression and TCP
// streams through two units joined back to back, the abort sequence, and
// a line switched between SLIP, PPP and the terminal discipline.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include <machine/cpu.h>

#include "kern/tests/kauth_test_support.h"
#include "kern/tests/tty_test_support.h"
#include "kern/tests/fd_test_process.h"
#include "kern/tests/kuio.h"
#include "net/bpf.h"
#include "net/bpfdesc.h"
#include "net/if.h"
#include "net/if_pppvar.h"
#include "net/if_slvar.h"
#include "net/pktqueue.h"
#include "net/ppp-comp.h"
#include "net/ppp_tty.h"
#include "net/tests/net_host_setup.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/sysctl.h"
#include "sys/time.h"
#include "sys/timetc.h"
#include "sys/tty.h"
#include "sys/ttycom.h"
#include "sys/vnode.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

// Every allocation while `watching`, with whether a spin lock (on this
// one CPU, tty_lock or one taken under it) was held.
struct allocation {
    size_t size;
    bool under_spin_lock;
};
bool watching;
std::vector<allocation> allocations;
extern "C" void* __real_kmem_zalloc(size_t size, int flags);
extern "C" void* __wrap_kmem_zalloc(size_t size, int flags) {
    if (watching) allocations.push_back({size, curcpu()->ci_mtx_count != 0});
    return __real_kmem_zalloc(size, flags);
}

namespace {

using bytes = std::vector<uint8_t>;

int net_root_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void*, void*, void*) {
    return (action == KAUTH_NETWORK_INTERFACE_SLIP || action == KAUTH_NETWORK_INTERFACE_PPP) && cred != nullptr &&
                   kauth_cred_geteuid(cred) == 0
               ? KAUTH_RESULT_ALLOW
               : KAUTH_RESULT_DEFER;
}

void no_handler(void*) {}

// The virtual clock: a timecounter counting ticks, and a snapshot after
// every tick as the clock interrupt would take.
uint32_t tick_count(struct timecounter*) { return static_cast<uint32_t>(hardclock_ticks) * (1000000u / hz); }
struct timecounter tick_tc = {tick_count, nullptr, 0xffffffffu, 1000000, "ticks", 1000, nullptr, nullptr};
void advance(int ticks) {
    for (int i = 0; i < ticks; i++) {
        host::clock_advance(1);
        tc_windup();
    }
}

uint16_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
    if (n & 1) sum += uint32_t(p[n - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}
void put16(uint8_t* p, unsigned v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
void put32(uint8_t* p, uint32_t v) { put16(p, v >> 16), put16(p + 2, v & 0xffff); }

// An IPv4 packet 203.0.113.1 -> 203.0.113.2 with a true header checksum:
// protocol `proto`, type of service `tos`, `payload` after the header.
bytes ip_packet(uint8_t proto, const bytes& payload, uint8_t tos = 0, uint16_t id = 1) {
    bytes p(20 + payload.size());
    p[0] = 0x45;
    p[1] = tos;
    put16(&p[2], unsigned(p.size()));
    put16(&p[4], id);
    p[8] = 64;
    p[9] = proto;
    put32(&p[12], 0xcb007101);
    put32(&p[16], 0xcb007102);
    memcpy(p.data() + 20, payload.data(), payload.size());
    put16(&p[10], uint16_t(~sum16(p.data(), 20)));
    return p;
}

// A TCP segment in an IP packet, both checksums true.
bytes tcp_packet(uint32_t seq, uint32_t ack, uint16_t id, const bytes& data, uint8_t flags = 0x18) {
    bytes t(20 + data.size());
    put16(&t[0], 1234);
    put16(&t[2], 80);
    put32(&t[4], seq);
    put32(&t[8], ack);
    t[12] = 0x50;
    t[13] = flags;
    put16(&t[14], 8192);
    memcpy(t.data() + 20, data.data(), data.size());
    bytes pseudo = {0xcb, 0, 0x71, 1, 0xcb, 0, 0x71, 2, 0, 6, uint8_t(t.size() >> 8), uint8_t(t.size())};
    uint32_t s = sum16(pseudo.data(), pseudo.size());
    put16(&t[16], uint16_t(~sum16(t.data(), t.size(), s)));
    return ip_packet(6, t, 0, id);
}

bytes of(const std::string& s) { return bytes(s.begin(), s.end()); }

struct mbuf* to_mbuf(const bytes& b) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    if (b.size() > size_t(MHLEN)) m_clget(m, MBUF_WAIT);
    memcpy(mtod(m, void*), b.data(), b.size());
    m->m_len = m->m_pkthdr.pktlen = int(b.size());
    return m;
}

bytes from_mbuf(struct mbuf* m) {
    bytes b(size_t(m->m_pkthdr.pktlen));
    m_copydata(m, 0, int(b.size()), b.data());
    return b;
}

struct sockaddr inet_dst() {
    struct sockaddr sa {};
    sa.sa_len = 16;
    sa.sa_family = AF_INET;
    return sa;
}

// SLIP framing of a packet from RFC 1055 alone, with the leading END an
// idle line gets.
bytes wire_of(const bytes& p, bool lead = true) {
    bytes w;
    if (lead) w.push_back(0xc0);
    for (uint8_t c : p) {
        if (c == 0xc0) w.insert(w.end(), {0xdb, 0xdc});
        else if (c == 0xdb) w.insert(w.end(), {0xdb, 0xdd});
        else w.push_back(c);
    }
    w.push_back(0xc0);
    return w;
}

class Slip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        net_host_setup();
        static bool once;
        if (once) return;
        once = true;
        sysctl_init();
        kauth_test::models_up();
        (void)kauth_listen_scope(KAUTH_SCOPE_NETWORK, net_root_cb, nullptr);
        ifinit1();
        // The capture device itself: an interface's hook is set only while
        // a descriptor listens on it.
        bpf_setops();
        bpfilterattach(1);
        bpf_ops_handover_enter(&bpf_ops_kernel);
        bpf_ops = &bpf_ops_kernel;
        bpf_ops_handover_exit();
        tty_test::setup();
        slattach(1);
        pppattach(1);
        inittimecounter();
        tc_init(&tick_tc);
    }

    void SetUp() override {
        net_host_setup();
        tty_test::setup();
        if (softnet_lock == nullptr) softnet_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
        host::softints_enable(true);
        ip_pktq = pktq_create(512, no_handler, nullptr);
        mb0 = pool_cache_outstanding(mb_cache);
        cl0 = pool_cache_outstanding(mcl_cache);
        root = new kauth_test::acting_as(kauth_test::kRoot);
        tc_windup();
    }

    void TearDown() override {
        for (auto& l : lines) {
            l->hold = false;  // the close waits for the output to drain
            if (l->tp->disc == &slip_disc || l->tp->disc == &ppp_disc) (void)ttyldisc_close(l->tp, 0);
        }
        lines.clear();
        for (const std::string& n : units) EXPECT_EQ(if_clone_destroy(n.c_str()), 0) << n;
        units.clear();
        for (struct mbuf* m : got) m_freem(m);
        got.clear();
        drain_ip();
        pktq_destroy(ip_pktq);
        ip_pktq = nullptr;
        host::softints_reset();
        delete root;
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mb0) << "mbufs not returned";
        EXPECT_EQ(pool_cache_outstanding(mcl_cache), cl0) << "clusters not returned";
    }

    struct ifnet* make_unit(int unit) {
        const std::string name = "sl" + std::to_string(unit);
        EXPECT_EQ(if_clone_create(name.c_str()), 0);
        units.push_back(name);
        return ifunit(name.c_str());
    }
    static struct sl_softc* softc(struct ifnet* ifp) { return static_cast<struct sl_softc*>(ifp->if_softc); }

    // A loopback line switched to SLIP as the discipline request does it.
    tty_test::loopback& slip_line(int* error = nullptr) {
        lines.push_back(std::make_unique<tty_test::loopback>());
        tty_test::loopback& l = *lines.back();
        const int e = set_discipline(l.tp, ttyldisc_lookup("slip"));
        if (error != nullptr)
            *error = e;
        else
            EXPECT_EQ(e, 0);
        return l;
    }
    static int set_discipline(struct tty* tp, struct linedisc* lp) {
        (void)(*tp->disc->ld_close)(tp, 0);
        struct linedisc* old = tp->disc;
        if (const int error = (*lp->ld_open)(tp->device, tp); error != 0) {
            (void)(*old->ld_open)(tp->device, tp);
            ttyldisc_release(lp);
            return error;
        }
        mutex_spin_enter(&tty_lock);
        tp->disc = lp;
        mutex_spin_exit(&tty_lock);
        ttyldisc_release(old);
        return 0;
    }

    void feed(tty_test::loopback& l, const bytes& b) {
        for (uint8_t c : b) (void)l.inject(c);
    }
    // What IPv4 received so far.
    std::vector<bytes> drain_ip() {
        std::vector<bytes> out;
        if (ip_pktq == nullptr) return out;
        while (struct mbuf* m = pktq_dequeue(ip_pktq)) {
            out.push_back(from_mbuf(m));
            m_freem(m);
        }
        return out;
    }
    int send(struct ifnet* ifp, const bytes& p) {
        struct sockaddr dst = inet_dst();
        return sloutput(ifp, to_mbuf(p), &dst, nullptr);
    }
    static bytes drained(tty_test::loopback& l) {
        bytes b(l.drained.begin(), l.drained.end());
        l.drained.clear();
        return b;
    }

    unsigned mb0 = 0, cl0 = 0;
    kauth_test::acting_as* root = nullptr;
    std::vector<std::unique_ptr<tty_test::loopback>> lines;
    std::vector<std::string> units;
    std::vector<struct mbuf*> got;
};

TEST_F(Slip, ClonedUnitHasTheLinkDefaults) {
    struct ifnet* ifp = make_unit(0);
    ASSERT_NE(ifp, nullptr);
    EXPECT_EQ(ifp->if_mtu, 296u);
    EXPECT_EQ(uint16_t(ifp->if_flags), 0xc010);
    EXPECT_EQ(ifp->if_type, 28);
    EXPECT_EQ(ifp->if_dlt, DLT_SLIP);
    EXPECT_EQ(softc(ifp)->sc_fastq.ifq_maxlen, 32);

    tty_test::loopback& l = slip_line();
    int unit = -1;
    EXPECT_EQ(sltioctl(l.tp, SLIOCGUNIT, &unit, 0, nullptr), 0);
    EXPECT_EQ(unit, 0);
    EXPECT_EQ(sltioctl(l.tp, TIOCSETD, &unit, 0, nullptr), TTY_PASSTHROUGH);
    EXPECT_EQ(if_clone_destroy("sl0"), EBUSY);
    // Reads and writes are not the discipline's business.
    std::string out;
    EXPECT_EQ(l.read(&out, 4), ENODEV);
    EXPECT_EQ(l.write("ab"), ENODEV);
}

TEST_F(Slip, OpenTakesTheFirstFreeUnitAndNeedsPrivilege) {
    make_unit(0);
    make_unit(1);
    int e = 0;
    tty_test::loopback& a = slip_line();
    tty_test::loopback& b = slip_line();
    int ua = -1, ub = -1;
    ASSERT_EQ(sltioctl(a.tp, SLIOCGUNIT, &ua, 0, nullptr), 0);
    ASSERT_EQ(sltioctl(b.tp, SLIOCGUNIT, &ub, 0, nullptr), 0);
    EXPECT_NE(ua, ub);
    (void)slip_line(&e);
    EXPECT_EQ(e, ENXIO);
    EXPECT_EQ(lines.back()->tp->disc, &termios_disc);

    (void)ttyldisc_close(a.tp, 0);
    {
        kauth_test::acting_as user(kauth_test::kUser);
        (void)slip_line(&e);
        EXPECT_EQ(e, EPERM);
    }
    EXPECT_EQ(slip_disc.ld_refs, 1);
}

// A line's 1024-character output queue grows to 3802 while attached and
// comes back as it was; the discipline's reference is dropped once.
TEST_F(Slip, OutputQueueEnlargedAndRestored) {
    make_unit(0);
    tty_test::loopback& l = slip_line();
    EXPECT_EQ(l.tp->out_queue.cl_size, 3802);
    EXPECT_EQ(l.tp->out_queue.cl_quote, nullptr);
    EXPECT_EQ(slip_disc.ld_refs, 1);
    ASSERT_EQ(set_discipline(l.tp, ttyldisc_lookup("termios")), 0);
    EXPECT_EQ(l.tp->out_queue.cl_size, TTY_DEFAULT_QSIZE);
    EXPECT_EQ(l.tp->disc, &termios_disc);
    EXPECT_EQ(slip_disc.ld_refs, 0);
    EXPECT_EQ(softc(ifunit("sl0"))->sc_ttyp, nullptr);

    // A queue already large enough is left alone.
    ASSERT_EQ(tty_set_qsize(l.tp, 4096), 0);
    ASSERT_EQ(set_discipline(l.tp, ttyldisc_lookup("slip")), 0);
    EXPECT_EQ(l.tp->out_queue.cl_size, 4096);
    EXPECT_EQ(softc(ifunit("sl0"))->sc_oldbufsize, 0);
}

// The queue's storage may sleep to allocate, so it is taken and given
// back outside tty_lock.
TEST_F(Slip, QueueStorageIsAllocatedOutsideTheTerminalLock) {
    make_unit(0);
    allocations.clear();
    watching = true;
    tty_test::loopback& l = slip_line();
    ASSERT_EQ(set_discipline(l.tp, ttyldisc_lookup("termios")), 0);
    watching = false;
    bool big = false, back = false;
    for (const allocation& a : allocations) {
        EXPECT_FALSE(a.under_spin_lock) << a.size << " bytes";
        big |= a.size == 3802;
        back |= a.size == TTY_DEFAULT_QSIZE;
    }
    EXPECT_TRUE(big && back);
}

TEST_F(Slip, MtuLimits) {
    struct ifnet* ifp = make_unit(0);
    const struct {
        int mtu;
        int error;
    } cases[] = {{2, EINVAL}, {3, 0}, {1500, 0}, {1900, 0}, {1901, EINVAL}, {-1, EINVAL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mtu);
        struct ifreq ifr {};
        ifr.ifr_mtu = c.mtu;
        const uint64_t before = ifp->if_mtu;
        EXPECT_EQ(slioctl(ifp, SIOCSIFMTU, &ifr), c.error);
        EXPECT_EQ(ifp->if_mtu, c.error == 0 ? uint64_t(c.mtu) : before);
    }
    struct ifreq ifr {};
    EXPECT_EQ(slioctl(ifp, SIOCGIFMTU, &ifr), 0);
    EXPECT_EQ(ifr.ifr_mtu, 1900);
}

TEST_F(Slip, AddressAndGroupRequestsTakeIpv4Only) {
    struct ifnet* ifp = make_unit(0);
    struct sockaddr in4 = inet_dst(), in6 = inet_dst();
    in6.sa_family = AF_INET6;
    struct ifaddr ifa {};
    ifa.ifa_addr = &in6;
    EXPECT_EQ(slioctl(ifp, SIOCINITIFADDR, &ifa), EAFNOSUPPORT);
    EXPECT_EQ(slioctl(ifp, SIOCSIFDSTADDR, &ifa), EAFNOSUPPORT);
    EXPECT_EQ(ifp->if_flags & IFF_UP, 0);
    ifa.ifa_addr = &in4;
    EXPECT_EQ(slioctl(ifp, SIOCSIFDSTADDR, &ifa), 0);
    EXPECT_EQ(slioctl(ifp, SIOCINITIFADDR, &ifa), 0);
    EXPECT_NE(ifp->if_flags & IFF_UP, 0);
    struct ifreq ifr {};
    ifr.ifr_addr = in4;
    EXPECT_EQ(slioctl(ifp, SIOCADDMULTI, &ifr), 0);
    ifr.ifr_addr = in6;
    EXPECT_EQ(slioctl(ifp, SIOCDELMULTI, &ifr), EAFNOSUPPORT);
    EXPECT_EQ(slioctl(ifp, SIOCADDMULTI, nullptr), EAFNOSUPPORT);
}

// Output bytes as RFC 1055 frames them: an END first on an idle line,
// both special bytes escaped, an END after each packet.
TEST_F(Slip, OutputFramesEscapeBothSpecialBytes) {
    struct ifnet* ifp = make_unit(0);
    tty_test::loopback& l = slip_line();
    const bytes p = ip_packet(17, {0xc0, 0x01, 0xdb, 0xdc, 0xdd, 0xc0, 0xc0, 0xdb});
    ASSERT_EQ(send(ifp, p), 0);
    host::softints_run();
    EXPECT_EQ(drained(l), wire_of(p));
    EXPECT_EQ(ifp->if_opackets, 1u);
    EXPECT_EQ(ifp->if_obytes, uint64_t(wire_of(p).size()));

    // A line still busy gets no leading END.
    l.hold = true;
    const bytes q = ip_packet(17, of("abc"));
    ASSERT_EQ(send(ifp, q), 0);
    ASSERT_EQ(send(ifp, q), 0);
    host::softints_run();
    l.drain();
    bytes want = wire_of(q);
    const bytes second = wire_of(q, false);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(drained(l), want);
}

TEST_F(Slip, InteractivePacketOvertakesBulk) {
    struct ifnet* ifp = make_unit(0);
    tty_test::loopback& l = slip_line();
    const bytes bulk1 = ip_packet(17, of("bulk-1")), bulk2 = ip_packet(17, of("bulk-2"));
    const bytes quick = ip_packet(17, of("quick"), 0x10);
    ASSERT_EQ(send(ifp, bulk1), 0);
    ASSERT_EQ(send(ifp, bulk2), 0);
    ASSERT_EQ(send(ifp, quick), 0);
    host::softints_run();
    bytes want = wire_of(quick);
    for (const bytes* b : {&bulk1, &bulk2}) {
        const bytes w = wire_of(*b);
        want.insert(want.end(), w.begin(), w.end());
    }
    EXPECT_EQ(drained(l), want);
    EXPECT_EQ(ifp->if_omcasts, 1u);
}

// The worst frame of the largest MTU, every byte escaped, fills the
// enlarged queue exactly; the next packet waits for room, and the
// driver's start call asks for it once the line has drained.
TEST_F(Slip, LargestEscapedFrameFillsTheQueueExactly) {
    struct ifnet* ifp = make_unit(0);
    tty_test::loopback& l = slip_line();
    struct ifreq ifr {};
    ifr.ifr_mtu = 1900;
    ASSERT_EQ(slioctl(ifp, SIOCSIFMTU, &ifr), 0);
    l.hold = true;
    bytes worst = ip_packet(17, bytes(1880, 0xc0));
    for (size_t i = 0; i < 20; i++) worst[i] = 0xdb;  // whatever the header, every byte escaped
    const bytes next = ip_packet(17, of("next"));
    ASSERT_EQ(send(ifp, worst), 0);
    ASSERT_EQ(send(ifp, next), 0);
    host::softints_run();
    EXPECT_EQ(l.tp->out_queue.cl_count, 3802);
    EXPECT_EQ(ifp->if_opackets, 1u);
    EXPECT_EQ(ifp->if_collisions, 0u);
    l.drain();
    EXPECT_EQ(drained(l), wire_of(worst));
    mutex_spin_enter(&tty_lock);
    (void)slstart(l.tp);
    mutex_spin_exit(&tty_lock);
    host::softints_run();
    l.drain();
    EXPECT_EQ(drained(l), wire_of(next));
}

// A frame that no longer fits (the MTU lowered under queued output) is
// cut with END in place of its last character, so the peer drops it
// instead of joining it to the next frame.
TEST_F(Slip, FrameCutShortEndsInEnd) {
    struct ifnet* ifp = make_unit(0);
    tty_test::loopback& l = slip_line();
    l.hold = true;
    const bytes filler(60, 'f');  // below the low-water mark: the unit is asked
    ASSERT_EQ(b_to_q(filler.data(), int(filler.size()), &l.tp->out_queue), 0);
    struct ifreq ifr {};
    ifr.ifr_mtu = 3;
    struct ifreq big {};
    big.ifr_mtu = 1900;
    ASSERT_EQ(slioctl(ifp, SIOCSIFMTU, &big), 0);
    ASSERT_EQ(send(ifp, ip_packet(17, bytes(1880, 0xc0))), 0);
    ASSERT_EQ(slioctl(ifp, SIOCSIFMTU, &ifr), 0);
    // The driver's call as its output moves on.
    mutex_spin_enter(&tty_lock);
    (void)slstart(l.tp);
    mutex_spin_exit(&tty_lock);
    host::softints_run();
    EXPECT_EQ(l.tp->out_queue.cl_count, 3802);
    EXPECT_EQ(ifp->if_collisions, 1u);
    EXPECT_EQ(ifp->if_opackets, 0u);
    l.drain();
    const bytes w = drained(l);
    ASSERT_EQ(w.size(), 3802u);
    EXPECT_EQ(w.back(), 0xc0);
    EXPECT_EQ(std::count(w.begin() + 60, w.end(), 0xc0), 1) << "one END: the cut frame's";
}

// A line whose output has not moved for more than a second while packets
// keep coming is kicked again from the output routine.
TEST_F(Slip, StalledLineIsRestarted) {
    struct ifnet* ifp = make_unit(0);
    tty_test::loopback& l = slip_line();
    l.hold = true;
    const bytes p = ip_packet(17, of("stall"));
    ASSERT_EQ(send(ifp, p), 0);
    host::softints_run();
    ASSERT_EQ(send(ifp, p), 0);  // the queue has the first frame: no restart yet
    EXPECT_EQ(softc(ifp)->sc_otimeout, 0);
    const int starts = l.start_calls;
    advance(3 * hz);
    ASSERT_EQ(send(ifp, p), 0);
    EXPECT_EQ(softc(ifp)->sc_otimeout, 1);
    EXPECT_GT(l.start_calls, starts);
}

TEST_F(Slip, OutputRefusals) {
    struct ifnet* ifp = make_unit(0);
    struct sockaddr dst = inet_dst();
    EXPECT_EQ(sloutput(ifp, to_mbuf(ip_packet(17, of("x"))), &dst, nullptr), ENETDOWN);
    tty_test::loopback& l = slip_line();
    dst.sa_family = AF_INET6;
    EXPECT_EQ(sloutput(ifp, to_mbuf(ip_packet(17, of("x"))), &dst, nullptr), EAFNOSUPPORT);
    EXPECT_EQ(ifp->if_noproto, 1u);
    ifp->if_flags |= SC_NOICMP;
    EXPECT_EQ(send(ifp, ip_packet(1, of("ping"))), ENETRESET);
    EXPECT_EQ(send(ifp, ip_packet(17, of("udp"))), 0);
    ifp->if_flags &= ~SC_NOICMP;
    mutex_spin_enter(&tty_lock);
    l.tp->termios.c_cflag &= ~CLOCAL;
    mutex_spin_exit(&tty_lock);
    EXPECT_EQ(send(ifp, ip_packet(17, of("x"))), EHOSTUNREACH);
    host::softints_run();
    EXPECT_EQ(drained(l), wire_of(ip_packet(17, of("udp"))));
}

// Received frames: each row is the line bytes and what IPv4 gets, with
// the input errors counted.
TEST_F(Slip, InputFrames) {
    const bytes p3 = {0x45, 0x11, 0x22};
    bytes max(1900, 0x41), over(1901, 0x41);
    max[0] = over[0] = 0x45;
    bytes max_wire = {0xc0};
    max_wire.insert(max_wire.end(), max.begin(), max.end());
    max_wire.push_back(0xc0);
    bytes over_wire = {0xc0};
    over_wire.insert(over_wire.end(), over.begin(), over.end());
    over_wire.insert(over_wire.end(), {0xc0, 0x45, 0x01, 0x02, 0xc0});
    const struct {
        const char* name;
        bytes line;
        std::vector<bytes> packets;
        uint64_t ierrors;
    } cases[] = {
        {"empty frames", {0xc0, 0xc0, 0xc0}, {}, 0},
        {"one and two bytes", {0x45, 0xc0, 0x45, 0x01, 0xc0}, {}, 0},
        {"three bytes", {0xc0, 0x45, 0x11, 0x22, 0xc0}, {p3}, 0},
        {"escapes", {0x45, 0xdb, 0xdc, 0xdb, 0xdd, 0xdc, 0xdd, 0xdb, 0x41, 0xc0},
         {{0x45, 0xc0, 0xdb, 0xdc, 0xdd, 0x41}}, 0},
        {"largest", max_wire, {max}, 0},
        {"one too long, then a good one", over_wire, {{0x45, 0x01, 0x02}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make_unit(0);
        struct ifnet* ifp = ifunit("sl0");
        tty_test::loopback& l = slip_line();
        feed(l, c.line);
        host::softints_run();
        EXPECT_EQ(drain_ip(), c.packets);
        EXPECT_EQ(ifp->if_ierrors, c.ierrors);
        EXPECT_EQ(ifp->if_ipackets, uint64_t(c.packets.size()));
        EXPECT_EQ(ifp->if_ibytes, uint64_t(c.line.size()));
        (void)ttyldisc_close(l.tp, 0);
        lines.clear();
        EXPECT_EQ(if_clone_destroy("sl0"), 0);
        units.clear();
    }
}

// A character with an error bit, or one arriving without carrier on a
// line that is not local, spoils its frame; the next frame is good.
TEST_F(Slip, LineErrorsDropTheFrame) {
    struct ifnet* ifp = make_unit(0);
    tty_test::loopback& l = slip_line();
    feed(l, {0xc0, 0x45, 0x01});
    (void)l.inject(0x02, TTY_PE);
    feed(l, {0x03, 0xc0, 0x45, 0x04, 0x05, 0xc0});
    mutex_spin_enter(&tty_lock);
    l.tp->termios.c_cflag &= ~CLOCAL;
    mutex_spin_exit(&tty_lock);
    feed(l, {0x45, 0x06, 0x07});
    mutex_spin_enter(&tty_lock);
    l.tp->termios.c_cflag |= CLOCAL;
    mutex_spin_exit(&tty_lock);
    feed(l, {0xc0, 0x45, 0x08, 0x09, 0xc0});
    host::softints_run();
    EXPECT_EQ(drain_ip(), (std::vector<bytes>{{0x45, 0x04, 0x05}, {0x45, 0x08, 0x09}}));
    EXPECT_EQ(ifp->if_ierrors, 0u);
}

// Packets long enough to keep their cluster are handed on in it; short
// ones are copied out; both come back to the pools (TearDown).
TEST_F(Slip, LongAndShortPacketsBothArrive) {
    make_unit(0);
    tty_test::loopback& l = slip_line();
    bytes big(1500, 0x5a), small(199, 0x5a);
    big[0] = small[0] = 0x45;
    feed(l, wire_of(big));
    feed(l, wire_of(small));
    host::softints_run();
    EXPECT_EQ(drain_ip(), (std::vector<bytes>{big, small}));
}

// With automatic compression, an uncompressed-TCP frame turns compression
// on; a compressed one before it is dropped.
TEST_F(Slip, AutomaticCompression) {
    struct ifnet* ifp = make_unit(0);
    tty_test::loopback& l = slip_line();
    ASSERT_NE(ifp->if_flags & SC_AUTOCOMP, 0);
    feed(l, {0xc0, 0x80 | 0x40, 0x00, 0x00, 0x00, 0x01, 0xc0});  // NEW_C, connection 0
    host::softints_run();
    EXPECT_TRUE(drain_ip().empty());
    EXPECT_EQ(ifp->if_flags & SC_COMPRESS, 0);

    bytes tcp = tcp_packet(1000, 2000, 7, of("hello"));
    bytes uncompressed = tcp;
    uncompressed[0] = 0x70 | (tcp[0] & 0x0f);
    uncompressed[9] = 0;  // the connection number
    feed(l, wire_of(uncompressed));
    host::softints_run();
    EXPECT_EQ(drain_ip(), std::vector<bytes>{tcp});
    EXPECT_NE(ifp->if_flags & SC_COMPRESS, 0);

    // A short uncompressed-TCP frame is not enough.
    make_unit(1);
    struct ifnet* ifp1 = ifunit("sl1");
    tty_test::loopback& l1 = slip_line();
    bytes shorty = {0x75, 0, 0, 39};
    shorty.resize(39, 0);
    feed(l1, wire_of(shorty));
    host::softints_run();
    EXPECT_TRUE(drain_ip().empty());
    EXPECT_EQ(ifp1->if_flags & SC_COMPRESS, 0);
}

// Two units back to back: what one sends with compression the other
// rebuilds exactly, the wire carrying compressed headers after the first
// segment of each direction's connection; the counters show it.
TEST_F(Slip, CompressedTcpRoundTrip) {
    struct ifnet* tx = make_unit(0);
    struct ifnet* rx = make_unit(1);
    tty_test::loopback& a = slip_line();
    tty_test::loopback& b = slip_line();
    if (softc(tx)->sc_ttyp != a.tp) std::swap(tx, rx);
    tx->if_flags |= SC_COMPRESS;
    rx->if_flags &= ~SC_AUTOCOMP;
    rx->if_flags |= SC_COMPRESS;

    std::vector<bytes> sent;
    uint32_t seq = 1;
    for (int i = 0; i < 40; i++) {
        bytes data(size_t(1 + i * 7), uint8_t(0xc0 + i % 32));  // plenty of bytes to escape
        sent.push_back(tcp_packet(seq, 5000, uint16_t(100 + i), data));
        seq += uint32_t(data.size());
    }
    sent.push_back(ip_packet(17, of("not tcp")));
    std::vector<uint8_t> first_bytes;
    for (const bytes& p : sent) {
        ASSERT_EQ(send(tx, p), 0);
        host::softints_run();
        const bytes w = drained(a);
        ASSERT_GE(w.size(), 2u);
        first_bytes.push_back(w[0] == 0xc0 ? w[1] : w[0]);
        feed(b, w);
        host::softints_run();
    }
    EXPECT_EQ(drain_ip(), sent);
    EXPECT_EQ(first_bytes[0] & 0xf0, 0x70);
    for (size_t i = 1; i + 1 < first_bytes.size(); i++) EXPECT_NE(first_bytes[i] & 0x80, 0) << i;
    EXPECT_EQ(first_bytes.back(), 0x45);

    struct ifpppstatsreq st {};
    ASSERT_EQ(slioctl(tx, SIOCGPPPSTATS, &st), 0);
    EXPECT_EQ(st.stats.p.ppp_opackets, uint32_t(sent.size()));
    EXPECT_EQ(st.stats.p.ppp_obytes, uint32_t(tx->if_obytes));
    EXPECT_EQ(st.stats.vj.vjs_packets, 40u);
    EXPECT_EQ(st.stats.vj.vjs_compressed, 39u);
    ASSERT_EQ(slioctl(rx, SIOCGPPPSTATS, &st), 0);
    EXPECT_EQ(st.stats.p.ppp_ipackets, uint32_t(sent.size()));
    EXPECT_EQ(st.stats.vj.vjs_uncompressedin, 1u);
    EXPECT_EQ(st.stats.vj.vjs_compressedin, 39u);
    EXPECT_EQ(st.stats.vj.vjs_errorin, 0u);
    struct ifpppcstatsreq cs;
    memset(&cs, 0xff, sizeof cs);
    ASSERT_EQ(slioctl(rx, SIOCGPPPCSTATS, &cs), 0);
    const struct ppp_comp_stats zero {};
    EXPECT_EQ(memcmp(&cs.stats, &zero, sizeof zero), 0);
}

// The capture device on both units of a compressed link: each record is
// the 16-byte SLIP link header (direction, then the first 15 bytes as on
// the wire, compressed or not) and the whole packet uncompressed.
TEST_F(Slip, CaptureHasTheLinkHeaderAndTheWholePacket) {
    fd_test::test_process proc;
    proc.start(4242);
    proc.tp.p_vmspace = proc0.p_vmspace;
    struct ifnet* tx = make_unit(0);
    struct ifnet* rx = make_unit(1);
    tty_test::loopback& a = slip_line();
    tty_test::loopback& b = slip_line();
    if (softc(tx)->sc_ttyp != a.tp) std::swap(tx, rx);
    tx->if_flags |= SC_COMPRESS;
    auto open_on = [](struct ifnet* ifp) {
        EXPECT_EQ(bpf_cdevsw.d_open(0, FREAD | FWRITE, 0, curlwp), E_MOVE_OPEN);
        struct file* fp = curlwp->l_fd->fd_slots->sa_slot[curlwp->l_dupfd]->fdf_file;
        struct ifreq ifr {};
        strlcpy(ifr.ifr_name, ifp->if_xname, sizeof ifr.ifr_name);
        EXPECT_EQ(fp->f_fileops->fo_ioctl(fp, BIOCSETIF, &ifr), 0);
        unsigned on = 1, dlt = 0;
        EXPECT_EQ(fp->f_fileops->fo_ioctl(fp, BIOCIMMEDIATE, &on), 0);
        EXPECT_EQ(fp->f_fileops->fo_ioctl(fp, BIOCGDLT, &dlt), 0);
        EXPECT_EQ(dlt, unsigned(DLT_SLIP));
        return fp;
    };
    struct file* ftx = open_on(tx);
    struct file* frx = open_on(rx);
    const bytes p1 = tcp_packet(1, 2, 10, of("first")), p2 = tcp_packet(6, 2, 11, of("second"));
    std::vector<bytes> wires;
    for (const bytes& p : {p1, p2}) {
        ASSERT_EQ(send(tx, p), 0);
        host::softints_run();
        wires.push_back(drained(a));
        feed(b, wires.back());
        host::softints_run();
    }
    EXPECT_EQ(drain_ip(), (std::vector<bytes>{p1, p2}));

    // Each record's packet data, in order.
    auto records = [](struct file* fp) {
        std::vector<bytes> out;
        unsigned blen = 0;  // a read takes the whole buffer
        EXPECT_EQ(fp->f_fileops->fo_ioctl(fp, BIOCGBLEN, &blen), 0);
        bytes buf(blen);
        kuio k(buf.data(), buf.size(), UIO_READ);
        EXPECT_EQ(fp->f_fileops->fo_read(fp, &fp->f_offset, &k.uio, fp->f_cred, 0), 0);
        buf.resize(buf.size() - k.uio.uio_resid);
        for (size_t at = 0; at + sizeof(struct bpf_capture_header) <= buf.size();) {
            struct bpf_capture_header h;
            memcpy(&h, buf.data() + at, sizeof h);
            EXPECT_EQ(h.bh_caplen, h.bh_datalen);
            out.emplace_back(buf.begin() + long(at + h.bh_hdrlen), buf.begin() + long(at + h.bh_hdrlen + h.bh_caplen));
            at = BPF_WORDALIGN(uint32_t(at + h.bh_hdrlen + h.bh_caplen));
        }
        return out;
    };
    // The link header of a frame on an idle line (END, frame, END):
    // direction, then the frame's first 15 bytes.
    auto link_header = [](uint8_t dir, const bytes& wire) {
        const bytes frame(wire.begin() + 1, wire.end() - 1);
        bytes h = {dir};
        for (size_t i = 0; i < 15; i++) h.push_back(i < frame.size() ? frame[i] : 0);
        return h;
    };
    const std::vector<bytes> out = records(ftx), in = records(frx);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(in.size(), 2u);
    const bytes* sent[] = {&p1, &p2};
    for (size_t i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        // No byte of these headers needs escaping, so the frame is the wire.
        const bytes want_out_hdr = link_header(1, wires[i]), want_in_hdr = link_header(0, wires[i]);
        EXPECT_EQ(bytes(out[i].begin(), out[i].begin() + 16), want_out_hdr);
        EXPECT_EQ(bytes(out[i].begin() + 16, out[i].end()), *sent[i]);
        EXPECT_EQ(bytes(in[i].begin(), in[i].begin() + 16), want_in_hdr);
        EXPECT_EQ(bytes(in[i].begin() + 16, in[i].end()), *sent[i]);
    }
    EXPECT_EQ(out[0][1] & 0xf0, 0x70);
    EXPECT_NE(out[1][1] & 0x80, 0);

    // What a descriptor writes on the unit goes out as an IPv4 packet.
    const bytes udp = ip_packet(17, {0xc0, 'w', 0xdb});
    bytes copy = udp;
    kuio k(copy.data(), copy.size(), UIO_WRITE);
    EXPECT_EQ(ftx->f_fileops->fo_write(ftx, &ftx->f_offset, &k.uio, ftx->f_cred, 0), 0);
    host::softints_run();
    EXPECT_EQ(drained(a), wire_of(udp));
    proc.finish();
}

// The abort sequence on a debug line: three escapes a second apart close
// the line, but never inside the receive call itself.
TEST_F(Slip, AbortSequenceClosesOnTheUnitsThread) {
    struct ifnet* ifp = make_unit(0);
    tty_test::loopback& l = slip_line();
    ifp->if_flags |= IFF_DEBUG;
    // Output that will never leave: the abort flushes it rather than wait.
    l.hold = true;
    ASSERT_EQ(send(ifp, ip_packet(17, of("stuck"))), 0);
    host::softints_run();
    ASSERT_GT(l.tp->out_queue.cl_count, 0);
    advance(2 * hz);
    (void)l.inject(0x1b);
    (void)l.inject(0x1b);  // too soon: not counted
    advance(hz);
    (void)l.inject(0x1b);
    advance(hz);
    (void)l.inject(0x1b);
    // Still attached when the receive call returns.
    EXPECT_EQ(l.tp->disc, &slip_disc);
    host::run_ready();
    EXPECT_EQ(l.tp->disc, &termios_disc);
    EXPECT_EQ(softc(ifp)->sc_ttyp, nullptr);
    EXPECT_EQ(l.tp->out_queue.cl_count, 0);
    EXPECT_EQ(l.tp->out_queue.cl_size, TTY_DEFAULT_QSIZE);
    EXPECT_EQ(slip_disc.ld_refs, 0);
    EXPECT_EQ(ifp->if_flags & IFF_UP, 0);
}

// The abort's close queued, but the line handed back to the default
// discipline before it runs: the thread finds nothing to close, and the
// discipline's reference is dropped once.
TEST_F(Slip, AbortAfterTheLineWentAnotherWayDoesNothing) {
    struct ifnet* ifp = make_unit(0);
    tty_test::loopback& l = slip_line();
    ifp->if_flags |= IFF_DEBUG;
    for (int i = 0; i < 3; i++) {
        advance(2 * hz);
        (void)l.inject(0x1b);
    }
    ASSERT_EQ(softc(ifp)->sc_abortpending, SL_ABORT_QUEUED | SL_ABORT_WANTED);
    ASSERT_EQ(set_discipline(l.tp, ttyldisc_lookup("termios")), 0);
    EXPECT_EQ(slip_disc.ld_refs, 0);
    // A new line takes the unit before the stale abort runs.
    tty_test::loopback& again = slip_line();
    host::run_ready();
    EXPECT_EQ(softc(ifp)->sc_abortpending, 0);
    EXPECT_EQ(softc(ifp)->sc_ttyp, again.tp);
    EXPECT_EQ(again.tp->disc, &slip_disc);
    EXPECT_EQ(l.tp->disc, &termios_disc);
    EXPECT_EQ(slip_disc.ld_refs, 1);
}

TEST_F(Slip, AbortSequenceNeedsDebugAndAWindow) {
    struct ifnet* ifp = make_unit(0);
    tty_test::loopback& l = slip_line();
    // Seconds before each character, and the character.
    const struct {
        const char* name;
        bool debug;
        std::vector<std::pair<int, int>> chars;
    } cases[] = {
        {"no debug flag", false, {{2, 0x1b}, {1, 0x1b}, {1, 0x1b}}},
        {"another character between", true, {{2, 0x1b}, {1, 0x1b}, {0, 0x41}, {1, 0x1b}}},
        {"outside the window", true, {{2, 0x1b}, {5, 0x1b}, {5, 0x1b}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.debug)
            ifp->if_flags |= IFF_DEBUG;
        else
            ifp->if_flags &= ~IFF_DEBUG;
        for (const auto& [secs, ch] : c.chars) {
            advance(secs * hz);
            (void)l.inject(ch);
        }
        host::run_ready();
        EXPECT_EQ(l.tp->disc, &slip_disc);
        feed(l, {0xc0});
    }
}

// A line handed from one discipline to the next by the terminal's own
// request, with characters passed in only while it is open, as the serial
// drivers pass them: after each switch a frame (a character for the
// terminal discipline) reaches the new discipline's reader, and back on
// the terminal discipline the line is as it was before the first switch.
TEST_F(Slip, LineCarriesOneDisciplineAfterAnother) {
    (void)make_unit(0);
    const bytes packet = ip_packet(17, of("after a switch"));
    const std::string lcp("\xff\x03\xc0\x21\x01\x01\x00\x04", 8);
    // Its line bytes under the default map, as tests/net/ref/hdlc.py encodes them.
    const bytes ppp_wire = {0x7e, 0xff, 0x7d, 0x23, 0xc0, 0x21, 0x7d, 0x21, 0x7d,
                            0x21, 0x7d, 0x20, 0x7d, 0x24, 0xd1, 0xb5, 0x7e};
    const auto pass = [](tty_test::loopback& l, const bytes& b) {
        for (uint8_t c : b) (void)l.receive(c);
        host::softints_run();
    };
    const auto read_now = [](tty_test::loopback& l) {
        std::string got;
        (void)l.read(&got, 64, IO_NDELAY);
        return got;
    };
    const auto reaches_reader = [&](tty_test::loopback& l, const std::string& disc) {
        if (disc == "slip") {
            pass(l, wire_of(packet));
            EXPECT_EQ(drain_ip(), std::vector<bytes>{packet});
        } else if (disc == "ppp") {
            pass(l, ppp_wire);
            EXPECT_EQ(read_now(l), lcp);
        } else {
            pass(l, of("x"));
            EXPECT_EQ(read_now(l), "x");
        }
    };
    const struct {
        const char* name;
        std::vector<std::string> discs;
        uint32_t state;  // besides open and carrier
    } cases[] = {
        {"slip then ppp", {"slip", "ppp"}, 0},
        {"ppp then slip", {"ppp", "slip"}, 0},
        {"ppp, terminal, ppp", {"ppp", "termios", "ppp"}, 0},
        {"slip, terminal, slip", {"slip", "termios", "slip"}, 0},
        {"slip, ppp, slip", {"slip", "ppp", "slip"}, 0},
        {"slip on a line the user made exclusive", {"slip", "ppp"}, TTY_EXCL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.push_back(std::make_unique<tty_test::loopback>());
        tty_test::loopback& l = *lines.back();
        l.tp->state |= TTY_CARRIER | c.state;  // a modem line with carrier up
        const uint32_t state = l.tp->state;
        const int qsize = l.tp->out_queue.cl_size;
        std::vector<std::string> discs = c.discs;
        discs.push_back("termios");
        for (const std::string& d : discs) {
            SCOPED_TRACE(d);
            char name[TTLINEDNAMELEN] = {};
            memcpy(name, d.c_str(), d.size());
            ASSERT_EQ(ttioctl(l.tp, TIOCSLINED, name, FREAD | FWRITE, curlwp), 0);
            ASSERT_STREQ(l.tp->disc->ld_name, name);
            reaches_reader(l, d);
        }
        EXPECT_EQ(l.tp->state, state);
        EXPECT_EQ(l.tp->out_queue.cl_size, qsize);
        EXPECT_EQ(l.tp->disc_private, nullptr);
        EXPECT_EQ(slip_disc.ld_refs, 0);
        EXPECT_EQ(ppp_disc.ld_refs, 0);
    }
}

}  // namespace
