// Instruction cost of an Ethernet card's data path (bench.tlp_echo on
// tlp0 or the card tlp_bench_if names, bench.ex_echo on ex0), profiled by
// tools/bench-kernel.sh on a board booted with the card on the emulator's
// echo backend (every frame comes back with its addresses swapped): 16
// batches of 16 frames of one length (boot option "tlp_bench_len", 60 to
// 1514, default 1514), each batch queued and handed to the driver's start
// routine in one call (bench_tlp_start_16), then its echoes taken in by
// the receive path up to the interface's input hook, which here only
// counts and frees them (bench_tlp_input).  With "tlp_bench_rx=0" the
// frames carry a foreign source, so their echoes are for another station
// and the chip's filter drops them: the interrupt routine then does only
// the transmit side's work, which the bench takes off.  "tlp_bench_if"
// names another card's interface; with "tlp_bench_link=0" the card reports
// no link state (native media, no PHY) and the bench does not wait for it.

#include <machine/bootconfig.h>
#include <machine/cpu.h>

#include "kern/kern_rnd_internal.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/tests/socket_setup.h"
#include "sys/device.h"
#include "sys/ktest.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"
#include "sys/systm.h"

extern "C" {

int bench_tlp_frames_in;

// Only the bench's own frames count: the echoes of what IPv6 sends by
// itself once the interface is up (detection, group reports) are for
// groups the filter passes.
__attribute__((noinline)) void bench_tlp_input(struct ifnet*, struct mbuf* m) {
    const uint8_t* p = mtod(m, const uint8_t*);
    if (m->m_len >= 14 && p[12] == 0x88 && p[13] == 0xb5) bench_tlp_frames_in++;
    m_freem(m);
}

__attribute__((noinline)) void bench_tlp_start_16(struct ifnet* ifp) { ifp->if_start(ifp); }
}

namespace {

constexpr int kBatches = 16;
constexpr int kBatch = 16;

// `offset` bytes into the cluster: off the 4-byte alignment, a card that
// sends only aligned buffers in place must copy.
struct mbuf* frame(const uint8_t* src, int len, int offset) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return nullptr;
    m_clget(m, MBUF_NOWAIT);
    if ((m->m_flags & M_EXT) == 0) {
        m_freem(m);
        return nullptr;
    }
    m->m_data += offset;
    uint8_t* p = mtod(m, uint8_t*);
    static const uint8_t peer[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0xfe};
    memcpy(p, peer, 6);
    memcpy(p + 6, src, 6);
    p[12] = 0x88;
    p[13] = 0xb5;
    for (int i = 14; i < len; i++) p[i] = static_cast<uint8_t>(i);
    m->m_len = m->m_pkthdr.pktlen = len;
    return m;
}

void echo_bench(const char* ifname) {
    int len = 1514;
    (void)get_bootconf_option(boot_args, "tlp_bench_len", BOOTOPT_TYPE_INT, &len);
    KT_ASSERT_TRUE(len >= 60 && len <= 1514);
    int rx = 1;
    (void)get_bootconf_option(boot_args, "tlp_bench_rx", BOOTOPT_TYPE_INT, &rx);
    int offset = 0;
    (void)get_bootconf_option(boot_args, "tlp_bench_offset", BOOTOPT_TYPE_INT, &offset);
    KT_ASSERT_TRUE(offset >= 0 && offset <= 3);
    {
        // What main has done by the configuration step: the property
        // pools and the entropy pool the driver attaches a source to.
        ktest_cpu::fixture f;
        prop_test_init();
        static bool rnd_ready;
        if (!rnd_ready) rnd_init();
        rnd_ready = true;
        if (rnd_process == nullptr) rnd_init_softint();
        socket_test_setup();
        config_init();
        SetCPSR(I32_bit, 0);
        // A USB adapter: the controller's bring-up sleeps and the bus
        // attaches from a thread, its interfaces after the first exploration.
        ktest_clock::running_clock clock;
        cpu_configure();
        config_create_interruptthreads();
        for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("tlpbcfg", false, 1, nullptr);
    }
    char name[16];
    const char* given = ifname;
    (void)get_bootconf_option(boot_args, "tlp_bench_if", BOOTOPT_TYPE_STRING, &given);
    size_t n = 0;
    for (; given != nullptr && given[n] != '\0' && given[n] != ' ' && n + 1 < sizeof name; n++) name[n] = given[n];
    name[n] = '\0';
    int link = 1;
    (void)get_bootconf_option(boot_args, "tlp_bench_link", BOOTOPT_TYPE_INT, &link);
    struct ifnet* ifp = ifunit(name);
    KT_ASSERT_TRUE(ifp != nullptr);
    ktest_clock::running_clock clock;
    for (int i = 0; i < 1000 && config_pending > 0; i++) kpause("tlpbcfg", false, 1, nullptr);
    KT_ASSERT_EQ(if_flags_set(ifp, static_cast<short>(ifp->if_flags | IFF_UP)), 0);
    if (link) {
        for (int i = 0; i < 5 * hz && ifp->if_link_state != LINK_STATE_UP; i++) kpause("tlpblnk", false, 1, nullptr);
        KT_ASSERT_EQ(ifp->if_link_state, LINK_STATE_UP);
    }
    auto* const saved_input = ifp->if_input;
    ifp->if_input = bench_tlp_input;
    static const uint8_t foreign[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x99};
    const auto* const src = rx ? reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl)) : foreign;
    bench_tlp_frames_in = 0;
    int queued = 0;
    for (int b = 0; b < kBatches; b++) {
        const int s = splnet();
        for (int i = 0; i < kBatch; i++) {
            struct mbuf* m = frame(src, len, offset);
            if (m == nullptr) break;
            if_enqueue_tail(&ifp->if_snd, m);
            queued++;
        }
        bench_tlp_start_16(ifp);
        splx(s);
        for (int t = 0; t < hz && (rx ? bench_tlp_frames_in < queued : t < 3); t++) kpause("tlpbech", false, 1, nullptr);
    }
    ifp->if_input = saved_input;
    printf("# tlp_bench: %d frames of %d bytes sent, %d came back\n", queued, len, bench_tlp_frames_in);
    KT_EXPECT_EQ(queued, kBatches * kBatch);
    KT_EXPECT_EQ(bench_tlp_frames_in, rx ? queued : 0);
    KT_EXPECT_EQ(if_flags_set(ifp, static_cast<short>(ifp->if_flags & ~IFF_UP)), 0);
}

}  // namespace

KTEST(bench, tlp_echo) { echo_bench("tlp0"); }

KTEST(bench, ex_echo) { echo_bench("ex0"); }
