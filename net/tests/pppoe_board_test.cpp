// PPPoE on the board's Ethernet for tests/net/pppoe_server_check.py --board:
// the machine configured as main's step does it, pppoe0 made on the
// interface of "lfif" (default tlp0) and brought up as ifconfig does;
// each change of its discovery state and of LCP is a console line
// ("pppoe_board: state N", "pppoe_board: session 0xS", "pppoe_board: lcp
// N", "pppoe_board: ipcp N", "pppoe_board: cleared"; "lfready ipcp" once
// IPCP has opened) until the session has come and gone or
// "ppsecs" seconds (default 30) have passed.  pppoe0's IPv4 address is
// 0.0.0.0 with peer 0.0.0.1 (both to be learnt from IPCP).  "ppauth=pap"
// or "ppauth=chap" gives pppoe0 the credentials "board"/"s3" for that
// protocol, for a concentrator that asks the board to authenticate.  With "ppdown" seconds given,
// pppoe0 is taken down that long after LCP opened ("pppoe_board: down").
// Nothing runs without the boot word "pppoe_board".

#include <machine/bootconfig.h>
#include <machine/cpu.h>

#include "kern/tests/ktest_boot_word.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/if.h"
#include "net/if_pppoe.h"
#include "net/tests/bpf_board_setup.h"
#include "net/tests/socket_setup.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/proc.h"
#include "sys/rnd.h"
#include "sys/sockio.h"
#include "sys/systm.h"

#include "kern/kern_rnd_internal.h"

namespace {

}  // namespace

KTEST_AT(pppoe_board, session_on_the_wire, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("pppoe_board")) return;
    char ethname[16] = "tlp0";
    (void)ktest_boot_string("lfif", ethname, sizeof ethname);
    char secs_text[8] = "30";
    (void)ktest_boot_string("ppsecs", secs_text, sizeof secs_text);
    auto number = [](const char* text) {
        int v = 0;
        for (const char* p = text; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
        return v;
    };
    const int secs = number(secs_text);
    char down_text[8] = "";
    const int down_after = ktest_boot_string("ppdown", down_text, sizeof down_text) ? number(down_text) : -1;

    ktest_cpu::fixture f;
    prop_test_init();
    if (rnd_process == nullptr) rnd_init_softint();
    socket_test_setup();
    bpf_ready();
    config_init();
    SetCPSR(I32_bit, 0);
    cpu_configure();
    ktest_clock::running_clock clock;
    for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("ppcfg", false, 1, nullptr);

    struct ifnet* eth = ifunit(ethname);
    KT_ASSERT_TRUE(eth != nullptr);
    KT_EXPECT_EQ(if_flags_set(eth, static_cast<short>(eth->if_flags | IFF_UP)), 0);
    if (pppoe_softintr == nullptr) pppoeattach(1);
    KT_ASSERT_EQ(if_clone_create("pppoe0"), 0);
    struct ifnet* ifp = ifunit("pppoe0");
    KT_ASSERT_TRUE(ifp != nullptr);
    auto* sc = static_cast<struct pppoe_softc*>(ifp->if_softc);
    struct pppoe_disc_params parms {};
    libkern::strlcpy(parms.ifname, "pppoe0", sizeof parms.ifname);
    libkern::strlcpy(parms.eth_ifname, ethname, sizeof parms.eth_ifname);
    KT_ASSERT_EQ(pppoe_ioctl(ifp, PPPOE_SETDISC, &parms), 0);
    char auth[8] = "";
    if (ktest_boot_string("ppauth", auth, sizeof auth)) {
        struct sauth& my = sc->sc_sppp.myauth;
        my.proto = libkern::strcmp(auth, "chap") == 0 ? PPP_CHAP : PPP_PAP;
        my.name = static_cast<char*>(kern_malloc(6, 0));
        libkern::strlcpy(my.name, "board", 6);
        my.name_len = 5;
        my.secret = static_cast<char*>(kern_malloc(3, 0));
        libkern::strlcpy(my.secret, "s3", 3);
        my.secret_len = 2;
        printf("pppoe_board: auth %s\n", auth);
    }
    struct in_alias_request r {};
    libkern::strlcpy(r.name, "pppoe0", sizeof r.name);
    struct sockaddr_in* const addrs[] = {&r.addr, &r.dstaddr, &r.mask};
    for (struct sockaddr_in* a : addrs) {
        a->sin_length = sizeof *a;
        a->sin_family = AF_INET;
    }
    r.dstaddr.sin_addr.s_addr = htonl(1);
    r.mask.sin_addr.s_addr = 0xffffffffu;
    KT_EXPECT_EQ(in_control(nullptr, SIOCAIFADDR, &r, ifp), 0);
    struct ifreq ifr {};
    ifr.ifr_flags = static_cast<short>(ifp->if_flags | IFF_UP);
    KT_ASSERT_EQ(pppoe_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);

    int state = -1, lcp_state = -1, ipcp_state = -1, opened_at = -1;
    bool held = false;
    for (int t = 0; t < secs * 10; t++) {
        const int s = splnet();
        const int now_state = sc->sc_state, now_lcp = sc->sc_sppp.state[IDX_LCP];
        const int now_ipcp = sc->sc_sppp.state[IDX_IPCP];
        const unsigned session = sc->sc_session;
        splx(s);
        if (now_state != state) {
            state = now_state;
            printf("pppoe_board: state %d\n", state);
            if (state == PPPOE_STATE_SESSION) {
                held = true;
                printf("pppoe_board: session 0x%04x\n", session);
            }
            if (held && state == PPPOE_STATE_INITIAL) {
                printf("pppoe_board: cleared\n");
                break;
            }
        }
        if (now_lcp != lcp_state) {
            lcp_state = now_lcp;
            printf("pppoe_board: lcp %d\n", lcp_state);
            if (lcp_state == STATE_OPENED && opened_at < 0) opened_at = t;
        }
        if (now_ipcp != ipcp_state) {
            ipcp_state = now_ipcp;
            printf("pppoe_board: ipcp %d\n", ipcp_state);
            if (ipcp_state == STATE_OPENED) printf("lfready ipcp\n");
        }
        if (down_after >= 0 && opened_at >= 0 && t - opened_at == down_after * 10) {
            printf("pppoe_board: down\n");
            ifr.ifr_flags = static_cast<short>(ifp->if_flags & ~IFF_UP);
            KT_EXPECT_EQ(pppoe_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
        }
        kpause("ppwait", false, hz / 10, nullptr);
    }
    KT_EXPECT_TRUE(held);
    KT_EXPECT_EQ(if_clone_destroy("pppoe0"), 0);
}
