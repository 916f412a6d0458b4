// IPv6 on a real Ethernet card across a pulled and replaced cable, in
// virtual time: the machine configured as main's step does it, the
// emulator's Tulip (tlp0) with its PHY attached and brought up, and the
// emulator pulling the cable and putting it back at times of its own
// (`--nic ...,link-toggle=...`; the run's timeline, tests/ktest/tests.cmake:
// out at 30 s, in at 36 s, out at 44 s, in at 47 s, out at 48.5 s while
// detection runs, in at 55 s; the cases wait for what the driver reports).
// The addresses follow the link: tentative until detection ends, detached
// and unused while the cable is out, detected again when it is back.  What
// went on the wire is judged from the emulator's capture afterwards
// (netinet6/tests/in6link_check.py).  The suite needs the card and runs
// only when named.

#include <machine/cpu.h>

#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/msgbuf_capture.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/tests/bpf_board_setup.h"
#include "net/tests/socket_setup.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "netinet6/icmp6.h"
#include "netinet6/in6.h"
#include "netinet6/in6_var.h"
#include "netinet6/ip6_var.h"
#include "netinet6/scope6_var.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/proc.h"
#include "sys/rnd.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"

namespace {

using ktest_clock::running_clock;
// What is logged from here on only.
struct cleared_msgbuf {
    cleared_msgbuf() { memset(ktest_log::own_msgbuf::buf, 0, sizeof ktest_log::own_msgbuf::buf); }
};
struct own_msgbuf : cleared_msgbuf, ktest_log::own_msgbuf {};

constexpr uint32_t kNotUsable = IN6_IFF_TENTATIVE | IN6_IFF_DUPLICATED | IN6_IFF_DETACHED;

struct ifnet* tlp;
struct in6_ifaddr* ll_ia;
struct in6_ifaddr* global_ia;
struct in6_ifaddr* late_ia;  // added while the cable is out

constexpr uint8_t kReport = 131, kSolicitation = 135;

// ICMPv6 messages of a type sent so far.
uint64_t icmp6_sent(uint8_t type) {
    auto* c = static_cast<uint64_t*>(percpu_getref(icmp6stat_percpu));
    const uint64_t v = c[ICMP6_STAT_OUTHIST + type];
    percpu_putref(icmp6stat_percpu);
    return v;
}

void pass_ticks(int ticks) { (void)kpause("in6lk", false, ticks, nullptr); }

// Waits, a tick at a time, for the driver to report the link state;
// false when it has not within limit seconds.
bool wait_link(int state, int limit) {
    for (int t = 0; t < limit * hz; t++) {
        if (tlp->if_link_state == state) return true;
        pass_ticks(1);
    }
    return tlp->if_link_state == state;
}

struct in6_addr a6(uint16_t g0, uint16_t g7) {
    struct in6_addr a = {};
    a.s6_addr[0] = static_cast<uint8_t>(g0 >> 8);
    a.s6_addr[1] = static_cast<uint8_t>(g0);
    a.s6_addr[14] = static_cast<uint8_t>(g7 >> 8);
    a.s6_addr[15] = static_cast<uint8_t>(g7);
    return a;
}
// 2001:db8::g7
struct in6_addr global(uint16_t g7) {
    struct in6_addr a = a6(0x2001, g7);
    a.s6_addr[2] = 0x0d;
    a.s6_addr[3] = 0xb8;
    return a;
}
// 2001:db8::8000:0:0:g7, farther from 2001:db8::9 than 2001:db8::2 is.
struct in6_addr far_global(uint16_t g7) {
    struct in6_addr a = global(g7);
    a.s6_addr[8] = 0x80;
    return a;
}
// fe80::g7 in tlp0's zone.
struct in6_addr link_local(uint16_t g7) {
    struct in6_addr a = a6(0xfe80, g7);
    a.s6_addr[2] = static_cast<uint8_t>(tlp->if_index >> 8);
    a.s6_addr[3] = static_cast<uint8_t>(tlp->if_index);
    return a;
}

// The modified EUI-64 link-local address of the card's station address,
// in its zone.
struct in6_addr eui64_link_local() {
    struct in6_addr a = link_local(0);
    const auto* mac = reinterpret_cast<const uint8_t*>(CLLADDR(tlp->if_sadl));
    a.s6_addr[8] = mac[0] ^ 0x02;
    a.s6_addr[9] = mac[1];
    a.s6_addr[10] = mac[2];
    a.s6_addr[11] = 0xff;
    a.s6_addr[12] = 0xfe;
    a.s6_addr[13] = mac[3];
    a.s6_addr[14] = mac[4];
    a.s6_addr[15] = mac[5];
    return a;
}

struct sockaddr_in6 sin6_of(const struct in6_addr& a, uint16_t port) {
    struct sockaddr_in6 s = {};
    s.sin6_len = sizeof s;
    s.sin6_family = AF_INET6;
    s.sin6_port = htons(port);
    s.sin6_addr = a;
    return s;
}

int add_global(const struct in6_addr& a) {
    struct in6_alias_request r = {};
    strlcpy(r.name, tlp->if_xname, sizeof r.name);
    r.addr = sin6_of(a);
    r.prefixmask = sin6_of(a6(0xffff, 0));
    for (int i = 2; i < 8; i++) r.prefixmask.sin6_addr.s6_addr[i] = 0xff;
    r.lifetime.valid_time = r.lifetime.pref_time = IN6_LIFETIME_INFINITE;
    return in6_control(nullptr, SIOCAIFADDR_IN6, &r, tlp);
}

// A datagram to port 9 of `to` (user form: link-local with a scope id)
// from an unbound socket, whose source the kernel picks.
int send_from_any(const struct in6_addr& to) {
    struct socket* so = nullptr;
    if (socreate(AF_INET6, &so, SOCK_DGRAM, 0, curlwp, nullptr) != 0) return -1;
    struct sockaddr_in6 s = sin6_of(to, 9);
    if (IN6_IS_ADDR_LINKLOCAL(&s.sin6_addr)) {
        s.sin6_addr.s6_addr[2] = s.sin6_addr.s6_addr[3] = 0;
        s.sin6_scope_id = tlp->if_index;
    }
    static const char text[] = "in6link";
    struct iovec iov = {const_cast<char*>(text), sizeof text - 1};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = sizeof text - 1;
    uio.uio_rw = UIO_WRITE;
    uio_setup_sysspace(&uio);
    struct mbuf* nam = m_get(MBUF_WAIT, MT_SONAME);
    memcpy(mtod(nam, void*), &s, sizeof s);
    nam->m_len = sizeof s;
    const int error = sosend(so, nam, &uio, nullptr, nullptr, 0, curlwp);
    m_freem(nam);
    (void)soclose(so);
    return error;
}

// The machine configured once, with IRQs open, as main's step does it,
// the networking below it set up first; then tlp0 up.
bool tlp_up() {
    static bool configured;
    if (tlp != nullptr) return true;
    if (configured) return false;
    configured = true;
    {
        ktest_cpu::fixture f;
        prop_test_init();
        if (rnd_process == nullptr) rnd_init_softint();
        socket_test_setup();
        bpf_ready();
        config_init();
        SetCPSR(I32_bit, 0);
        cpu_configure();
    }
    struct ifnet* ifp = ifunit("tlp0");
    if (ifp == nullptr) return false;
    // Our own addresses' routes go through lo0, as a booted system has it.
    if (inet_loopback_up() != 0) return false;
    for (int i = 0; i < 1000 && config_pending > 0; i++) pass_ticks(1);
    tlp = ifp;
    return if_flags_set(ifp, static_cast<short>(ifp->if_flags | IFF_UP)) == 0;
}

}  // namespace

// Every case: the clock running, the machine configured, IPv6 in the
// image and tlp0 up.
#define CASE_START()             \
    running_clock clock;         \
    KT_ASSERT_TRUE(clock.ok());  \
    KT_ASSERT_TRUE(tlp_up());    \
    KT_ASSERT_TRUE(in6_present)

// Whether ia is what the kernel picks as source towards dst on tlp0, and
// whether a datagram from an unbound socket finds a source at all.
#define EXPECT_SOURCE(dst, ia)                                           \
    do {                                                                 \
        const struct in6_addr d_ = (dst);                                \
        KT_EXPECT_TRUE(in6_ifawithifp(tlp, &d_) == (ia));                \
        KT_EXPECT_EQ(send_from_any(d_), (ia) != nullptr ? 0 : EADDRNOTAVAIL); \
    } while (0)

// The addresses' usability flags.
#define EXPECT_BOTH(flags)                                                         \
    do {                                                                           \
        KT_EXPECT_EQ(ll_ia->flags6 & kNotUsable, static_cast<uint32_t>(flags));     \
        KT_EXPECT_EQ(global_ia->flags6 & kNotUsable, static_cast<uint32_t>(flags)); \
    } while (0)
#define EXPECT_ALL(flags)                                                        \
    do {                                                                         \
        EXPECT_BOTH(flags);                                                      \
        KT_EXPECT_EQ(late_ia->flags6 & kNotUsable, static_cast<uint32_t>(flags)); \
    } while (0)

// The link-local address from the card's station address and a global
// one added by hand are each tentative, unused as sources, until their
// detection ends; the link the PHY negotiated is reported up.
KTEST_AT(in6link_board, addresses_are_tentative_until_detection_ends, KTEST_POINT_ROOT) {
    CASE_START();
    const struct in6_addr ll = eui64_link_local();
    ll_ia = in6ifa_ifpwithaddr(tlp, &ll);
    KT_ASSERT_TRUE(ll_ia != nullptr);
    KT_EXPECT_EQ(ll_ia->flags6 & kNotUsable, static_cast<uint32_t>(IN6_IFF_TENTATIVE));
    EXPECT_SOURCE(link_local(9), nullptr);
    KT_ASSERT_TRUE(wait_link(LINK_STATE_UP, 5));
    // Detection: a random delay under a second, one probe, a second's wait.
    pass_ticks(3 * hz);
    KT_EXPECT_EQ(ll_ia->flags6 & kNotUsable, 0u);
    EXPECT_SOURCE(link_local(9), ll_ia);

    const struct in6_addr g = global(2);
    KT_ASSERT_EQ(add_global(g), 0);
    global_ia = in6ifa_ifpwithaddr(tlp, &g);
    KT_ASSERT_TRUE(global_ia != nullptr);
    KT_EXPECT_EQ(global_ia->flags6 & kNotUsable, static_cast<uint32_t>(IN6_IFF_TENTATIVE));
    // Meanwhile a global destination gets the link-local source.
    EXPECT_SOURCE(global(9), ll_ia);
    pass_ticks(3 * hz);
    KT_EXPECT_EQ(global_ia->flags6 & kNotUsable, 0u);
    EXPECT_SOURCE(global(9), global_ia);
    // The cable is pulled later: the run's times leave this case room.
    KT_EXPECT_EQ(tlp->if_link_state, LINK_STATE_UP);
}

// The cable pulled: both addresses detached, nothing sent from them.  An
// address added meanwhile starts detached and is not probed; only its
// solicited-node group's membership report goes out (MLD takes a detached
// link-local source and does not look at the link), to be lost: the
// capture's check compares the count printed here with the frames the
// card had no link for.  Put back: all tentative, probed, then sources.
KTEST_AT(in6link_board, cable_out_detaches_and_back_detects_again, KTEST_POINT_ROOT) {
    CASE_START();
    KT_ASSERT_TRUE(ll_ia != nullptr && global_ia != nullptr);
    KT_ASSERT_TRUE(wait_link(LINK_STATE_DOWN, 60));
    EXPECT_BOTH(IN6_IFF_DETACHED);
    const uint64_t sent = tlp->if_opackets;
    const uint64_t reports = icmp6_sent(kReport), solicitations = icmp6_sent(kSolicitation);
    EXPECT_SOURCE(link_local(9), nullptr);
    EXPECT_SOURCE(global(9), nullptr);
    KT_EXPECT_EQ(tlp->if_opackets, sent);

    const struct in6_addr late = far_global(3);
    KT_ASSERT_EQ(add_global(late), 0);
    late_ia = in6ifa_ifpwithaddr(tlp, &late);
    KT_ASSERT_TRUE(late_ia != nullptr);
    KT_EXPECT_EQ(late_ia->flags6 & kNotUsable, static_cast<uint32_t>(IN6_IFF_DETACHED));
    pass_ticks(2 * hz);
    EXPECT_ALL(IN6_IFF_DETACHED);

    KT_ASSERT_TRUE(wait_link(LINK_STATE_UP, 60));
    const uint64_t out = tlp->if_opackets - sent;
    KT_EXPECT_EQ(icmp6_sent(kSolicitation), solicitations);
    KT_EXPECT_GE(icmp6_sent(kReport) - reports, 1u);
    KT_EXPECT_EQ(icmp6_sent(kReport) - reports, out);
    printf("in6link: %llu frames while the cable was out\n", static_cast<unsigned long long>(out));
    EXPECT_ALL(IN6_IFF_TENTATIVE);
    EXPECT_SOURCE(link_local(9), nullptr);
    EXPECT_SOURCE(global(9), nullptr);
    pass_ticks(3 * hz);
    EXPECT_ALL(0u);
    // These go out after the probes: their neighbour solicitations carry
    // the addresses as sources (the capture's check looks for them).
    EXPECT_SOURCE(link_local(9), ll_ia);
    EXPECT_SOURCE(global(9), global_ia);
    pass_ticks(hz / 2);
}

// The cable pulled again and put back, then pulled while detection, made
// three probes long, runs: detection stops, nothing becomes usable while
// the link is down, and no stopped detection's timer fires later.  Back
// for good: detection starts over with all three probes.
KTEST_AT(in6link_board, a_pull_during_detection_starts_it_over, KTEST_POINT_ROOT) {
    CASE_START();
    KT_ASSERT_TRUE(ll_ia != nullptr && global_ia != nullptr && late_ia != nullptr);
    own_msgbuf log;
    KT_ASSERT_TRUE(wait_link(LINK_STATE_DOWN, 60));
    EXPECT_ALL(IN6_IFF_DETACHED);
    const int saved_count = ip6_dad_count;
    ip6_dad_count = 3;
    KT_ASSERT_TRUE(wait_link(LINK_STATE_UP, 60));
    EXPECT_ALL(IN6_IFF_TENTATIVE);
    // Tentative for the whole of the short return.
    int up_ticks = 0;
    for (; tlp->if_link_state == LINK_STATE_UP && up_ticks < 10 * hz; up_ticks++) {
        pass_ticks(1);
        if (tlp->if_link_state == LINK_STATE_UP) EXPECT_ALL(IN6_IFF_TENTATIVE);
    }
    KT_ASSERT_EQ(tlp->if_link_state, LINK_STATE_DOWN);
    EXPECT_ALL(IN6_IFF_DETACHED);
    const uint64_t sent = tlp->if_opackets;
    // Longer than the stopped detections had left.
    pass_ticks(4 * hz);
    EXPECT_ALL(IN6_IFF_DETACHED);
    KT_EXPECT_EQ(tlp->if_opackets, sent);
    printf("in6link: %llu frames while the cable was out\n", static_cast<unsigned long long>(tlp->if_opackets - sent));

    KT_ASSERT_TRUE(wait_link(LINK_STATE_UP, 60));
    EXPECT_ALL(IN6_IFF_TENTATIVE);
    // A delay of at most a second, three probes a second apart, a second's wait.
    pass_ticks(3 * hz - 2);
    EXPECT_ALL(IN6_IFF_TENTATIVE);
    pass_ticks(hz + hz / 5);
    EXPECT_ALL(0u);
    EXPECT_SOURCE(link_local(9), ll_ia);
    EXPECT_SOURCE(global(9), global_ia);
    ip6_dad_count = saved_count;
    KT_EXPECT_EQ(log.count("nd6_dad_timer"), 0);
    pass_ticks(hz / 2);
}
