// Link aggregation on the board's Ethernet for tests/net/lacp_partner.py:
// the machine configured as main's step does it, agr0 made over the
// interfaces of "agrports" (default "tlp0,tlp1", at most four) and brought
// up with the IPv4 address 192.0.2.N/24 ("agrip=N", default 2).  Each change
// of a port's collecting and distributing flags, its actor state and key
// and its partner's system address is a console line ("agr_board: tlp0
// flags F state S key K partner M"), and "lfready agr" comes
// once every port distributes (or, with "agrwait=N", once N do).  After
// "agrsecs" seconds (default 60) each port's sent-frame count is printed
// ("agr_board: tlp0 opackets N"), the ports leave and agr0 goes.  Nothing
// runs without the boot word "agr_board".

#include <machine/bootconfig.h>
#include <machine/cpu.h>

#include "kern/tests/ktest_boot_word.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/ieee8023ad.h"
#include "net/if.h"
#include "net/if_agrvar.h"
#include "net/tests/bpf_board_setup.h"
#include "net/tests/socket_setup.h"
#include "netinet/in.h"
#include "netinet/in_var.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/proc.h"
#include "sys/rnd.h"
#include "sys/sockio.h"
#include "sys/systm.h"

#include "kern/kern_rnd_internal.h"

namespace {

int number(const char* text) {
    int v = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; p++) v = v * 10 + (*p - '0');
    return v;
}

constexpr int kMaxPorts = 4;

}  // namespace

KTEST_AT(agr_board, aggregation_on_the_wire, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("agr_board")) return;
    char list[64] = "tlp0,tlp1";
    (void)ktest_boot_string("agrports", list, sizeof list);
    char text[8] = "60";
    (void)ktest_boot_string("agrsecs", text, sizeof text);
    const int secs = number(text);
    char ports[kMaxPorts][IFNAMSIZ] = {};
    int nports = 0;
    for (char* p = list; *p != '\0' && nports < kMaxPorts;) {
        size_t n = 0;
        while (p[n] != '\0' && p[n] != ',' && n + 1 < IFNAMSIZ) {
            ports[nports][n] = p[n];
            n++;
        }
        nports++;
        p += n;
        if (*p == ',') p++;
    }
    int want = nports;
    if (ktest_boot_string("agrwait", text, sizeof text)) want = number(text);

    ktest_cpu::fixture f;
    prop_test_init();
    if (rnd_process == nullptr) rnd_init_softint();
    socket_test_setup();
    bpf_ready();
    config_init();
    SetCPSR(I32_bit, 0);
    cpu_configure();
    ktest_clock::running_clock clock;
    for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("agrcfg", false, 1, nullptr);

    int unit = 0;
    if (if_clone_lookup("agr0", &unit) == nullptr) agrattach(1);
    KT_ASSERT_EQ(if_clone_create("agr0"), 0);
    struct ifnet* ifp = ifunit("agr0");
    KT_ASSERT_TRUE(ifp != nullptr);
    struct ifnet* port_ifp[kMaxPorts] = {};
    for (int i = 0; i < nports; i++) {
        port_ifp[i] = ifunit(ports[i]);
        KT_ASSERT_TRUE(port_ifp[i] != nullptr);
        // Added while down: bringing a port up gives it an IPv6 link-local
        // address, and a port with protocol addresses is refused.
        KT_ASSERT_EQ(agr_setport(ifp, AGRCMD_ADDPORT, port_ifp[i]), 0);
        KT_EXPECT_EQ(if_flags_set(port_ifp[i], static_cast<short>(port_ifp[i]->if_flags | IFF_UP)), 0);
    }
    struct in_alias_request r {};
    libkern::strlcpy(r.name, "agr0", sizeof r.name);
    struct sockaddr_in* const addrs[] = {&r.addr, &r.dstaddr, &r.mask};
    for (struct sockaddr_in* a : addrs) {
        a->sin_length = sizeof *a;
        a->sin_family = AF_INET;
    }
    char ip_text[8] = "2";
    (void)ktest_boot_string("agrip", ip_text, sizeof ip_text);
    r.addr.sin_addr.s_addr = htonl(0xc0000200u | static_cast<uint32_t>(number(ip_text) & 0xff));
    r.dstaddr.sin_addr.s_addr = htonl(0xc00002ff);
    r.mask.sin_addr.s_addr = htonl(0xffffff00);
    KT_EXPECT_EQ(in_control(nullptr, SIOCAIFADDR, &r, ifp), 0);
    printf("agr_board: agr0 index %d\n", ifp->if_index);

    uint32_t seen_flags[kMaxPorts];
    int seen_state[kMaxPorts], seen_key[kMaxPorts];
    uint8_t seen_partner[kMaxPorts][6] = {};
    for (int i = 0; i < kMaxPorts; i++) seen_flags[i] = ~0u, seen_state[i] = -1, seen_key[i] = -1;
    bool ready = false;
    for (int t = 0; t < secs * 10; t++) {
        int distributing = 0;
        for (int i = 0; i < nports; i++) {
            const int s = splnet();
            struct agr_port* port = ifp_to_port(port_ifp[i]);
            const uint32_t flags = port->port_flags & (AGRPORT_COLLECTING | AGRPORT_DISTRIBUTING);
            const struct lacp_port* lp = port_lacp(port);
            const int state = lp->lp_state;
            const int key = lp->lp_key[0] << 8 | lp->lp_key[1];
            uint8_t partner[6];
            libkern::memcpy(partner, lp->lp_partner.lip_systemid.lsi_mac, sizeof partner);
            splx(s);
            if (flags & AGRPORT_DISTRIBUTING) distributing++;
            if (flags != seen_flags[i] || state != seen_state[i] || key != seen_key[i] ||
                libkern::memcmp(partner, seen_partner[i], sizeof partner) != 0) {
                seen_flags[i] = flags;
                seen_state[i] = state;
                seen_key[i] = key;
                libkern::memcpy(seen_partner[i], partner, sizeof partner);
                printf("agr_board: %s flags %u state 0x%02x key 0x%04x partner %02x:%02x:%02x:%02x:%02x:%02x\n",
                       ports[i], static_cast<unsigned>(flags), state, key, partner[0], partner[1], partner[2],
                       partner[3], partner[4], partner[5]);
            }
        }
        if (!ready && distributing >= want) {
            ready = true;
            printf("lfready agr\n");
        }
        kpause("agrwait", false, hz / 10, nullptr);
    }
    KT_EXPECT_TRUE(ready);
    for (int i = 0; i < nports; i++)
        printf("agr_board: %s opackets %llu\n", ports[i], static_cast<unsigned long long>(port_ifp[i]->if_opackets));
    printf("agr_board: agr0 opackets %llu oerrors %llu collisions %llu\n",
           static_cast<unsigned long long>(ifp->if_opackets), static_cast<unsigned long long>(ifp->if_oerrors),
           static_cast<unsigned long long>(ifp->if_collisions));
    struct ifreq dr {};
    libkern::strlcpy(dr.ifr_name, "agr0", sizeof dr.ifr_name);
    libkern::memcpy(&dr.ifr_addr, &r.addr, sizeof r.addr);
    KT_EXPECT_EQ(in_control(nullptr, SIOCDIFADDR, &dr, ifp), 0);
    for (int i = 0; i < nports; i++) KT_EXPECT_EQ(agr_setport(ifp, AGRCMD_REMPORT, port_ifp[i]), 0);
    KT_EXPECT_EQ(if_clone_destroy("agr0"), 0);
    printf("agr_board: done\n");
}
