// gre0 on the board's Ethernet card against Linux (tests/net/gre_peer_check.py):
// the card 192.0.2.2/24, Linux 192.0.2.1 with tests/net/gre_relay.py's end
// of the tunnel on a tun; gre0 10.9.0.2 to 10.9.0.1.  First raw GRE, then
// GRE in UDP (ports 4754 here, 4755 there), then GRE in UDP over a socket
// handed over by descriptor and closed at once.  Each phase answers
// Linux's pings (the kernel's own echo) and one TCP transfer on port 5001:
// everything read until Linux's end, then its SHA-256 in hex.  Nothing
// runs without the boot word "gre_peer".
//
// The same three phases between two boards on one wire (two emulators on
// the socket backend, tests/net/gre_peer_check.py --pair): with the boot
// word "gre_pair_a" the board is 192.0.2.2 and sends each phase's
// transfer, checking the hash that comes back; with "gre_pair_b" it is
// 192.0.2.1 and answers as for Linux.

#include <machine/armreg.h>
#include <machine/bootconfig.h>
#include <machine/cpu.h>
#include <machine/frame.h>

#include "crypto/sha2.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_boot_word.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/if.h"
#include "net/if_gre.h"
#include "net/tests/socket_setup.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sockio.h"
#include "sys/systm.h"
#include "sys/uio.h"

namespace {

// This board's end and the other's (Linux or the second board).
uint32_t kBoard = 0xc0000202u;  // 192.0.2.2
uint32_t kLinux = 0xc0000201u;  // 192.0.2.1
uint32_t kInnerBoard = 0x0a090002u;
uint32_t kInnerLinux = 0x0a090001u;
constexpr uint16_t kPort = 5001;
uint16_t kUdpHere = 4754;
uint16_t kUdpThere = 4755;

struct sockaddr_in sin_of(uint32_t a, uint16_t p = 0) {
    struct sockaddr_in s = {};
    s.sin_length = sizeof s;
    s.sin_family = AF_INET;
    s.sin_port = htons(p);
    s.sin_addr.s_addr = htonl(a);
    return s;
}

struct mbuf* name_of(uint32_t a, uint16_t p) {
    struct mbuf* m = m_get(MBUF_WAIT, MT_SONAME);
    const struct sockaddr_in s = sin_of(a, p);
    memcpy(mtod(m, void*), &s, sizeof s);
    m->m_len = sizeof s;
    return m;
}

int add_inet(struct ifnet* ifp, uint32_t addr, uint32_t mask, uint32_t dst) {
    struct in_alias_request r = {};
    strlcpy(r.name, ifp->if_xname, sizeof r.name);
    r.addr = sin_of(addr);
    r.mask = sin_of(mask);
    if (dst != 0) r.dstaddr = sin_of(dst);
    return in_control(nullptr, SIOCAIFADDR, &r, ifp);
}

int set_flags(struct ifnet* ifp, short flags) {
    struct ifreq ifr = {};
    ifr.ifr_flags = flags;
    return gre_ioctl(ifp, SIOCSIFFLAGS, &ifr);
}

int set_tunnel(struct ifnet* ifp, uint16_t sport, uint16_t dport) {
    struct if_linkaddrreq r = {};
    const struct sockaddr_in s = sin_of(kBoard, sport), d = sin_of(kLinux, dport);
    memcpy(&r.iflr_addr, &s, sizeof s);
    memcpy(&r.iflr_dstaddr, &d, sizeof d);
    return gre_ioctl(ifp, SIOCSLIFPHYADDR, &r);
}

struct ifnet* configure_card() {
    ktest_cpu::fixture f;
    prop_test_init();
    if (rnd_process == nullptr) rnd_init_softint();
    socket_test_setup();
    config_init();
    SetCPSR(I32_bit, 0);
    cpu_configure();
    return ifunit("tlp0");
}

int transfer(uint8_t* buf, size_t n, bool reading, struct socket* so) {
    struct iovec iov = {buf, n};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = n;
    uio.uio_rw = reading ? UIO_READ : UIO_WRITE;
    uio_setup_sysspace(&uio);
    if (!reading) return sosend(so, nullptr, &uio, nullptr, nullptr, 0, curlwp);
    int flags = 0;
    const int error = soreceive(so, nullptr, &uio, nullptr, nullptr, &flags);
    return error != 0 ? -error : static_cast<int>(n - uio.uio_resid);
}

// One connection on the listener: all it carries hashed, the hash sent
// back in hex; the byte count, or -1.
long serve_one(struct socket* l, const char* phase) {
    struct socket* a = nullptr;
    solock(l);
    for (int i = 0; i < 300 * hz && l->so_qlen == 0 && l->so_error == 0; i++) (void)sowait(l, false, 1);
    if (l->so_qlen > 0) {
        a = l->so_q.tqh_first;
        (void)soqremque(a, SOQ_COMPLETE);
        struct mbuf* n = m_get(MBUF_WAIT, MT_SONAME);
        (void)soaccept(a, n);
        m_freem(n);
    }
    sounlock(l);
    if (a == nullptr) return -1;
    solock(a);
    a->so_rcv.sb_timeo = 120 * hz;
    sounlock(a);
    SHA256_CTX ctx;
    (void)SHA256_Init(&ctx);
    static uint8_t buf[4096];
    long total = 0;
    for (;;) {
        const int got = transfer(buf, sizeof buf, true, a);
        if (got <= 0) break;
        (void)SHA256_Update(&ctx, buf, static_cast<uint32_t>(got));
        total += got;
    }
    uint8_t digest[SHA256_DIGEST_LENGTH];
    (void)SHA256_Final(digest, &ctx);
    static const char hex[] = "0123456789abcdef";
    uint8_t text[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) {
        text[2 * i] = static_cast<uint8_t>(hex[digest[i] >> 4]);
        text[2 * i + 1] = static_cast<uint8_t>(hex[digest[i] & 15]);
    }
    text[2 * SHA256_DIGEST_LENGTH] = '\n';
    (void)transfer(text, sizeof text, false, a);
    (void)soclose(a);
    printf("grepeer: %s %ld bytes, sha256 %.64s\n", phase, total, reinterpret_cast<const char*>(text));
    return total;
}

// The sending side of one phase: a connection to the other end's
// listener (tried again until that end has reached the phase), the
// pattern sent, and the hash that comes back compared; the byte count,
// or -1.
long send_one(const char* phase, uint8_t seed) {
    static uint8_t buf[4096];
    for (int attempt = 0; attempt < 60; attempt++) {
        struct socket* c = nullptr;
        if (socreate(AF_INET, &c, SOCK_STREAM, 0, curlwp, nullptr) != 0) return -1;
        struct mbuf* nam = name_of(kInnerLinux, kPort);
        solock(c);
        int error = soconnect(c, nam, curlwp);
        while (error == 0 && (c->so_state & SS_ISCONNECTING) != 0 && c->so_error == 0)
            (void)sowait(c, false, 1);
        if (error == 0) error = c->so_error;
        sounlock(c);
        m_freem(nam);
        if (error != 0 || (c->so_state & SS_ISCONNECTED) == 0) {
            (void)soclose(c);
            (void)kpause("grepair", false, hz, nullptr);
            continue;
        }
        SHA256_CTX ctx;
        (void)SHA256_Init(&ctx);
        long total = 0;
        uint32_t x = seed;
        for (int k = 0; k < 24 && error == 0; k++) {
            for (uint8_t& b : buf) {
                x = x * 1103515245u + 12345u;
                b = static_cast<uint8_t>(x >> 16);
            }
            (void)SHA256_Update(&ctx, buf, sizeof buf);
            error = transfer(buf, sizeof buf, false, c);
            total += sizeof buf;
        }
        solock(c);
        (void)soshutdown(c, SHUT_WR);
        c->so_rcv.sb_timeo = 120 * hz;
        sounlock(c);
        size_t got = 0;
        while (error == 0 && got < 2 * SHA256_DIGEST_LENGTH) {
            const int n = transfer(buf + got, sizeof buf - got, true, c);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        (void)soclose(c);
        uint8_t digest[SHA256_DIGEST_LENGTH];
        (void)SHA256_Final(digest, &ctx);
        static const char hex[] = "0123456789abcdef";
        for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) {
            if (got < 2 * SHA256_DIGEST_LENGTH || buf[2 * i] != hex[digest[i] >> 4] ||
                buf[2 * i + 1] != hex[digest[i] & 15]) {
                printf("grepeer: %s the other end's hash differs\n", phase);
                return -1;
            }
        }
        printf("grepeer: %s sent %ld bytes, hash agreed\n", phase, total);
        return total;
    }
    return -1;
}

// The three phases, this board answering (serve) or sending.
void run_phases(bool serve) {
    struct ifnet* card = configure_card();
    KT_ASSERT_TRUE(card != nullptr);
    ktest_clock::running_clock clock;
    for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("grecfg", false, 1, nullptr);
    KT_ASSERT_EQ(inet_loopback_up(), 0);
    KT_ASSERT_EQ(if_flags_set(card, static_cast<short>(card->if_flags | IFF_UP)), 0);
    KT_ASSERT_EQ(add_inet(card, kBoard, 0xffffff00u, 0), 0);
    if (if_clone_create("gre0") == EINVAL) {
        greattach(1);
        KT_ASSERT_EQ(if_clone_create("gre0"), 0);
    }
    struct ifnet* ifp = ifunit("gre0");
    KT_ASSERT_TRUE(ifp != nullptr);
    auto* sc = static_cast<struct gre_softc*>(ifp->if_softc);
    KT_ASSERT_EQ(set_tunnel(ifp, 0, 0), 0);
    KT_ASSERT_EQ(add_inet(ifp, kInnerBoard, 0xffffffffu, kInnerLinux), 0);
    KT_ASSERT_TRUE((ifp->if_flags & IFF_RUNNING) != 0);

    struct socket* l = nullptr;
    if (serve) {
        KT_ASSERT_EQ(socreate(AF_INET, &l, SOCK_STREAM, 0, curlwp, nullptr), 0);
        struct mbuf* nam = name_of(kInnerBoard, kPort);
        KT_ASSERT_EQ(sobind(l, nam, curlwp), 0);
        m_freem(nam);
        KT_ASSERT_EQ(solisten(l, 4, curlwp), 0);
    }
    auto phase = [&](const char* name, uint8_t seed) {
        return serve ? serve_one(l, name) : send_one(name, seed);
    };
    printf("grepeer: raw up\n");
    KT_EXPECT_TRUE(phase("raw", 1) > 0);

    // GRE in UDP: down, the protocol, the ports, up.
    KT_ASSERT_EQ(set_flags(ifp, static_cast<short>(IFF_LINK0 | IFF_LINK2)), 0);
    KT_ASSERT_EQ(set_tunnel(ifp, kUdpHere, kUdpThere), 0);
    KT_ASSERT_EQ(set_flags(ifp, static_cast<short>(IFF_UP | IFF_LINK0 | IFF_LINK2)), 0);
    KT_ASSERT_TRUE(sc->sc_soparm.sp_so != nullptr && sc->sc_soparm.sp_so->so_type == SOCK_DGRAM);
    printf("grepeer: udp up\n");
    KT_EXPECT_TRUE(phase("udp", 2) > 0);

    // A socket of the test's own, handed over and its descriptor closed.
    KT_ASSERT_EQ(set_flags(ifp, static_cast<short>(IFF_LINK2)), 0);
    struct socket* so;
    int fd;
    KT_ASSERT_EQ(fsocreate(AF_INET, &so, SOCK_DGRAM, 0, &fd), 0);
    struct mbuf* nam = name_of(kBoard, kUdpHere);
    KT_ASSERT_EQ(sobind(so, nam, curlwp), 0);
    m_freem(nam);
    nam = name_of(kLinux, kUdpThere);
    solock(so);
    KT_ASSERT_EQ(soconnect(so, nam, curlwp), 0);
    sounlock(so);
    m_freem(nam);
    struct ifreq ifr = {};
    ifr.ifr_value = static_cast<u_int>(fd);
    KT_ASSERT_EQ(gre_ioctl(ifp, GRESSOCK, &ifr), 0);
    KT_ASSERT_TRUE(fd_getfile(static_cast<unsigned>(fd)) != nullptr);
    (void)fd_close(static_cast<unsigned>(fd));
    KT_ASSERT_TRUE(sc->sc_soparm.sp_so == so);
    printf("grepeer: handed over\n");
    KT_EXPECT_TRUE(phase("handed", 3) > 0);

    if (l != nullptr) (void)soclose(l);
    printf("grepeer: gre0 %llu in, %llu out, %llu input errors, %llu output errors\n",
           static_cast<unsigned long long>(ifp->if_ipackets), static_cast<unsigned long long>(ifp->if_opackets),
           static_cast<unsigned long long>(ifp->if_ierrors), static_cast<unsigned long long>(ifp->if_oerrors));
    KT_EXPECT_EQ(if_clone_destroy("gre0"), 0);
}

}  // namespace

KTEST_AT(grepeer, raw_udp_and_handed_over_against_linux, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("gre_peer")) return;
    run_phases(true);
}

KTEST_AT(grepeer, raw_udp_and_handed_over_between_two_boards, KTEST_POINT_ROOT) {
    const bool a = ktest_boot_word("gre_pair_a");
    if (!a && !ktest_boot_word("gre_pair_b")) return;
    if (!a) {
        kBoard = 0xc0000201u;
        kLinux = 0xc0000202u;
        kInnerBoard = 0x0a090001u;
        kInnerLinux = 0x0a090002u;
        kUdpHere = 4755;
        kUdpThere = 4754;
    }
    run_phases(!a);
}
