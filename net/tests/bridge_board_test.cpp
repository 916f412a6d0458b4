// The bridge on the board: tests/user/l2_fixture.c makes etest20..22 and
// bridge0 and joins them through the interface requests; then frames are
// received on the members as their driver would hand them up, relayed by
// the bridge's soft interrupt, and what each member sends is read back
// (the forwarding matrix); the fixture then lists what was learned and
// takes everything down.  With the boot word "bridge_wire" the fixture
// bridges the emulator's three Tulips instead, for Linux on their taps
// (tests/net/bridge_check.py), for "brsecs" seconds (default 40).
// Suite l2_taps: the fixture's phases on taps it clones itself, its
// descriptors the far ends of the cables (bridge, VLAN, agr, LACP and the
// spanning tree between two guest interfaces).

#include <machine/bootconfig.h>
#include <machine/cpu.h>

#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_boot_word.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "kern/tests/user_launch.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_agrvar.h"
#include "net/if_bridgevar.h"
#include "net/if_tap.h"
#include "net/if_vlanvar.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/tests/bpf_board_setup.h"
#include "net/tests/if_etest.h"
#include "net/tests/socket_setup.h"
#include "netinet/tests/inet_loopback_setup.h"
#include "sys/conf.h"
#include "sys/lwp.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"
#include "sys/device.h"
#include "sys/intr.h"
#include "sys/ktest.h"
#include "sys/ktest_points.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/rnd.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

extern "C" const char user_l2_fixture_elf[];
extern "C" const char user_l2_fixture_elf_end[];

namespace {

constexpr int kMembers = 3;
const char* const kNames[kMembers] = {"etest20", "etest21", "etest22"};

void interfaces_up() {
    if (ifioctl != nullptr) return;
    ifinit1();
    ifinit();
}

int run_fixture(const char* phase, const char* arg) {
    const char* argv[] = {"l2_fixture", phase, arg, nullptr};
    static const char* const envp[] = {nullptr};
    struct user_result r;
    const int e = user_launch_as(user_l2_fixture_elf, (size_t)(user_l2_fixture_elf_end - user_l2_fixture_elf),
                                 argv, envp, 0, &r);
    if (e != 0) return -1;
    if (!r.reported) return -2;
    return r.failures;
}

enum dest_kind { kToHost, kToMember, kToBcast, kToMcast };

// One frame of the matrix: received on member `in`, addressed to a host
// (hosts[n] lives behind member n once it has sent), to a member's own
// address, or to a group; what each member sends and where it is
// delivered locally.
struct frame_row {
    int in;
    dest_kind kind;
    int dest;  // host or member number
    int src;   // host number
    unsigned out_mask;
    int local;  // member whose Ethernet input gets it, or -1
};

const frame_row kRows[] = {
    {0, kToBcast, 0, 0, 0x6, 0},   // flooded, delivered on etest20
    {1, kToBcast, 0, 1, 0x5, 1},   // and host 1 is learned behind etest21
    {2, kToHost, 0, 2, 0x1, -1},   // known: out of etest20 only
    {0, kToHost, 1, 0, 0x2, -1},   // known: out of etest21 only
    {0, kToHost, 0, 3, 0x0, -1},   // behind its own side: dropped
    {1, kToHost, 7, 1, 0x5, -1},   // unknown: flooded
    {0, kToMember, 1, 0, 0x0, 1},  // a member's own address: delivered there
    {2, kToMcast, 0, 2, 0x3, 2},   // a group: flooded and delivered
};

}  // namespace

KTEST_AT(bridge, forwarding_matrix_over_etest, KTEST_POINT_ROOT) {
    socket_test_setup();
    interfaces_up();
    if_etest_attach();
    // Start-up's attach, unless it has run (a lookup by name would try to
    // load a module).
    if (bridge_rtnode_pool.pr_size == 0) bridgeattach(1);

    KT_ASSERT_EQ(run_fixture("setup", nullptr), 0);
    struct ifnet* mif[kMembers];
    for (int i = 0; i < kMembers; i++) {
        mif[i] = ifunit(kNames[i]);
        KT_ASSERT_TRUE(mif[i] != nullptr);
        KT_ASSERT_TRUE(mif[i]->if_input == bridge_input);
        etest_keep(mif[i], 16);
    }
    struct ifnet* bifp = ifunit("bridge0");
    KT_ASSERT_TRUE(bifp != nullptr);

    uint8_t hosts[8][ETHER_ADDR_LEN];
    for (int h = 0; h < 8; h++) {
        const uint8_t a[ETHER_ADDR_LEN] = {0x02, 0x00, 0x5e, 0x10, 0x20, static_cast<uint8_t>(0x30 + h)};
        libkern::memcpy(hosts[h], a, ETHER_ADDR_LEN);
    }
    static const uint8_t mcast[ETHER_ADDR_LEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};

    int row = 0;
    {
    // The clock runs for the matrix: the waits are virtual time.
    ktest_clock::running_clock clock;
    for (const frame_row& r : kRows) {
        row++;
        uint8_t f[60] = {};
        const uint8_t* dst = r.kind == kToHost     ? hosts[r.dest]
                             : r.kind == kToMember ? reinterpret_cast<const uint8_t*>(CLLADDR(mif[r.dest]->if_sadl))
                             : r.kind == kToBcast  ? etherbroadcastaddr
                                                   : mcast;
        libkern::memcpy(f, dst, ETHER_ADDR_LEN);
        libkern::memcpy(f + 6, hosts[r.src], ETHER_ADDR_LEN);
        f[12] = 0x08;
        f[14] = static_cast<uint8_t>(row);
        uint64_t ibytes[kMembers];
        for (int i = 0; i < kMembers; i++) ibytes[i] = mif[i]->if_ibytes;

        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_len = 0;
        m->m_pkthdr.pktlen = 0;
        KT_ASSERT_EQ(m_append(m, sizeof f, f), 1);
        m->m_pkthdr.rcvif = mif[r.in];
        const int s = splnet();
        mif[r.in]->if_input(mif[r.in], m);
        splx(s);
        // The forwarding soft interrupt runs once the level is down; a tick
        // later it has certainly run.
        (void)kpause("brfwd", false, 1, nullptr);

        unsigned out = 0;
        for (int i = 0; i < kMembers; i++) {
            while (struct mbuf* sent = etest_take(mif[i])) {
                // The members' own traffic (IPv6 starting on them) leaves
                // through the bridge too: only the row's frame counts.
                uint8_t got[60];
                const bool whole = sent->m_pkthdr.pktlen == static_cast<int>(sizeof got);
                if (whole) m_copydata(sent, 0, sizeof got, got);
                if (whole && libkern::memcmp(got, f, sizeof f) == 0) out |= 1u << i;
                m_freem(sent);
            }
        }
        if (out != r.out_mask) kern::printf("bridge row %d: sent on 0x%x, expected 0x%x\n", row, out, r.out_mask);
        KT_EXPECT_EQ(out, r.out_mask);
        for (int i = 0; i < kMembers; i++) {
            const bool local = mif[i]->if_ibytes != ibytes[i];
            if (local != (i == r.local)) kern::printf("bridge row %d: local delivery on %d is %d\n", row, i, local);
            KT_EXPECT_EQ(local, i == r.local);
        }
    }
    }
    for (int i = 0; i < kMembers; i++) etest_keep(mif[i], 0);
    KT_EXPECT_EQ(bifp->if_oerrors, 0u);

    // Hosts 0, 1 and 2 were learned (3 too, behind etest20).
    KT_EXPECT_EQ(run_fixture("teardown", "4"), 0);
    KT_EXPECT_TRUE(ifunit("bridge0") == nullptr);
    KT_EXPECT_TRUE(ifunit("etest20") == nullptr);
}

KTEST_AT(bridge_wire, tulips_for_linux, KTEST_POINT_ROOT) {
    if (!ktest_boot_word("bridge_wire")) return;
    static char secs[8] = "40";
    (void)ktest_boot_string("brsecs", secs, sizeof secs);

    ktest_cpu::fixture f;
    prop_test_init();
    if (rnd_process == nullptr) rnd_init_softint();
    socket_test_setup();
    bpf_ready();
    config_init();
    SetCPSR(I32_bit, 0);
    cpu_configure();
    {
        ktest_clock::running_clock clock;
        for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("brcfg", false, 1, nullptr);
    }
    if (bridge_rtnode_pool.pr_size == 0) bridgeattach(1);
    static const char* const tulips[] = {"tlp0", "tlp1", "tlp2"};
    for (const char* n : tulips) KT_ASSERT_TRUE(ifunit(n) != nullptr);
    KT_EXPECT_EQ(run_fixture("wire", secs), 0);
}

namespace {

// The machine configured as main's step leaves it, the cloners as
// start-up's attach makes them (unless it has run).
void l2_machine() {
    {
        ktest_cpu::fixture f;
        prop_test_init();
        if (rnd_process == nullptr) rnd_init_softint();
        socket_test_setup();
        config_init();
        SetCPSR(I32_bit, 0);
        cpu_configure();
    }
    interfaces_up();
    int unit;
    if (if_clone_lookup("tap0", &unit) == nullptr) tapattach(1);
    if (if_clone_lookup("vlan0", &unit) == nullptr) vlanattach(1);
    if (if_clone_lookup("agr0", &unit) == nullptr) agrattach(1);
    if (bridge_rtnode_pool.pr_size == 0) bridgeattach(1);
}

}  // namespace

KTEST_AT(l2_taps, phases, KTEST_POINT_ROOT) {
    l2_machine();
    KT_ASSERT_EQ(inet_loopback_up(), 0);
    struct vnode* const saved = user_scratch_enter("/l2");
    KT_ASSERT_TRUE(saved != nullptr);
    register_t rv[2];
    KT_ASSERT_EQ(do_sys_mknod(curlwp, "/l2/tap", 0x2000 | 0666, devsw_dev(169, TAP_CLONER), rv, UIO_SYSSPACE), 0);
    static const char* const phases[] = {"taps", "vlan", "agr", "lacp", "stp"};
    static const char* const made[] = {"tap0", "tap1", "tap2", "tap3", "bridge0", "bridge1", "vlan0", "agr0", "agr1"};
    for (const char* phase : phases) {
        const int failures = run_fixture(phase, nullptr);
        if (failures != 0) kern::printf("l2_taps: phase %s: %d\n", phase, failures);
        KT_EXPECT_EQ(failures, 0);
        for (const char* n : made) KT_EXPECT_TRUE(ifunit(n) == nullptr);
    }
    KT_EXPECT_EQ(do_sys_unlink("/l2/tap", UIO_SYSSPACE), 0);
    user_scratch_leave(saved);
}
