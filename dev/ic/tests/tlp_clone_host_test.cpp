// Media of the clone chips over the fake register file: the PNIC's MII
// port and NWay engine, the PMAC family, the MII-only clones, the ADMtek
// built-in PHY and the clones' MAC reprogramming.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/tests/tlp_fake_csr.h"
#include "dev/ic/tulip_romvar.h"
#include "dev/ic/tulipvar.h"
#include "dev/mii/tests/mii_test_tree.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "tests/host/host_autoconf.h"
#include "tests/host/host_kernel.h"

using tlp_test::Rig;
using tlp_test::write_record;

namespace {

// Or'ed with a subtype and options to make the full media words that the tables compare.
constexpr int E = IFM_ETHER;

// A PNIC without PHY, its media list built and the interface up.
struct PnicRig : Rig {
    // Order matters: tlp_pnic_tmsw_init installs its own statchg hook, so the counting hook goes
    // in afterwards or it would be overwritten. The counter is cleared after up(), so a test
    // counts just the status changes it causes itself. The console is drained first to drop text
    // left by earlier tests.
    PnicRig() : Rig(TULIP_CHIP_82C169) {
        callout_init(&sc.nway_callout, 0);
        callout_init(&sc.tick_callout, 0);
        host::console_take();
        tlp_pnic_tmsw_init(&sc);
        up();
        statchgs = 0;
        sc.statchg = count_statchg;
    }
    // Callouts have to be stopped before they are destroyed, and a test may end with the
    // negotiation timer still armed. Both live inside sc, which goes away with the rig.
    ~PnicRig() {
        callout_stop(&sc.nway_callout);
        callout_stop(&sc.tick_callout);
        callout_destroy(&sc.nway_callout);
        callout_destroy(&sc.tick_callout);
    }
    // Static because the statchg hook is a plain function pointer that receives just the ifnet.
    // The count is therefore shared by all rigs, and the constructor's reset is what lets each
    // table row expect exactly 1.
    static int statchgs;
    static void count_statchg(struct ifnet*) { statchgs++; }
};
int PnicRig::statchgs = 0;

}  // namespace

// A command word carries the PHY address from bit 23 and the register from bit 18. Reading PHY 1,
// register 2 gives 0x60020000 | 0x800000 | 0x80000 = 0x608a0000; writing 0x1200 to PHY 1, register
// 0 gives 0x50020000 | 0x800000 | 0x1200 = 0x50821200.
TEST(tlp_clone, pnic_mii_port) {
    Rig rig(TULIP_CHIP_82C168);
    uint32_t answer = 0x1234;
    // Captures answer by reference, so assigning to it later changes what the chip returns without
    // installing a new reader.
    rig.csr.reader[TLP_CSR_PNIC_MII] = [&] { return answer; };
    EXPECT_EQ(tlp_pnic_mii_readreg(&rig.dev, 1, 2), 0x1234);
    EXPECT_EQ(rig.csr.written(TLP_CSR_PNIC_MII), (std::vector<uint32_t>{0x608a0000}));
    // All ones in the data half is what an absent PHY gives; the read must turn it into 0 so that
    // probing sees nothing there.
    answer = 0xffff;  // no PHY
    EXPECT_EQ(tlp_pnic_mii_readreg(&rig.dev, 1, 2), 0);
    rig.csr.clear();
    tlp_pnic_mii_writereg(&rig.dev, 1, 0, 0x1200);
    EXPECT_EQ(rig.csr.written(TLP_CSR_PNIC_MII), (std::vector<uint32_t>{0x50821200}));

    // The top bit stays set on every poll, so both accesses have to give up by themselves. A
    // timed-out read returns 0, the same as no PHY, and each access prints one message.
    answer = 0x80000000;  // never completes
    host::console_take();
    EXPECT_EQ(tlp_pnic_mii_readreg(&rig.dev, 1, 2), 0);
    tlp_pnic_mii_writereg(&rig.dev, 1, 0, 0);
    EXPECT_EQ(host::console_take(), "tlp0: MII read timed out\ntlp0: MII write timed out\n");
}

TEST(tlp_clone, pnic_without_phy_offers_its_nway_media) {
    // A plain Rig rather than PnicRig, since this test checks the console text and the statchg
    // hook that PnicRig discards or replaces.
    Rig rig(TULIP_CHIP_82C168);
    callout_init(&rig.sc.nway_callout, 0);
    host::console_take();
    tlp_pnic_tmsw_init(&rig.sc);
    EXPECT_EQ(host::console_take(), "tlp0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n");
    // Set-up writes just the pair 1, 0 and loads no medium value; that happens when a medium is
    // selected or renegotiated.
    EXPECT_EQ(rig.csr.written(TLP_CSR_PNIC_NWAY), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(rig.media_words(), (std::vector<int>{E | IFM_10_T, E | IFM_10_T | IFM_FDX, E | IFM_100_TX,
                                                   E | IFM_100_TX | IFM_FDX, E | IFM_AUTO}));
    // Each entry's ifm_data is the value later loaded into the NWay register for that medium.
    // Other tests rely on two of them: 0x10840 for 100baseTX and 0x201f040 for auto.
    std::vector<int> data;
    for (struct ifmedia_entry* e = rig.sc.mii.media.ifm_list.tqh_first; e; e = e->ifm_list.tqe_next)
        data.push_back(e->ifm_data);
    EXPECT_EQ(data, (std::vector<int>{0x2040, 0x4140, 0x10840, 0x8940, 0x201f040}));
    EXPECT_EQ(rig.current_word(), E | IFM_AUTO);
    EXPECT_EQ(rig.sc.statchg, tlp_pnic_nway_statchg);
    EXPECT_EQ(rig.sc.tick, tlp_pnic_nway_tick);
    EXPECT_EQ(rig.sc.flags & tlpf::has_mii, 0);
    callout_destroy(&rig.sc.nway_callout);
}

// The NWay register gives the media, and the link: a negotiation with a
// result has link, one without has none; a forced medium runs.
TEST(tlp_clone, pnic_status_from_the_nway_register) {
    struct row {
        uint32_t nway;
        int active;
        int status;
    };
    // With 0x1000 set, the high bits hold the negotiated result. The second row sets two of them,
    // 0x40000000 and 0x08000000, and the faster 100baseTX must win. With 0x1000 clear, the medium
    // is a forced one, read from other bits: 0x0900 is 100baseTX full duplex and 0 is 10baseT.
    // Status 3 is IFM_AVALID | IFM_ACTIVE; status 1 is valid without link.
    const row rows[] = {
        {0x1000 | 0x20000000, E | IFM_100_TX | IFM_FDX, 3},
        {0x1000 | 0x40000000 | 0x08000000, E | IFM_100_TX, 3},
        {0x1000 | 0x10000000, E | IFM_10_T | IFM_FDX, 3},
        {0x1000 | 0x08000000, E | IFM_10_T, 3},
        {0x1000, E | IFM_NONE, 1},
        {0x0900, E | IFM_100_TX | IFM_FDX, 3},
        {0x0000, E | IFM_10_T, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.nway);
        // A fresh rig for each row puts the status change count back to zero.
        PnicRig rig;
        rig.csr.csr[TLP_CSR_PNIC_NWAY] = r.nway;
        struct ifmediareq req {};
        tlp_pnic_tmsw_get(&rig.sc, &req);
        EXPECT_EQ(req.ifm_active, r.active);
        EXPECT_EQ(req.ifm_status, r.status);
        // Asking for the status also runs the status change hook once, even when no medium was
        // found.
        EXPECT_EQ(PnicRig::statchgs, 1);
    }
}

TEST(tlp_clone, pnic_renegotiates_every_fifth_tick_until_a_result_shows) {
    PnicRig rig;
    rig.csr.csr[TLP_CSR_PNIC_NWAY] = 0x1000;  // negotiating, no result
    // Forgets the writes made while the rig was built, so the checks below see just what the ticks
    // do.
    rig.csr.clear();
    // Four ticks must leave the register alone. The fifth restarts negotiation with 1, 0 and then
    // the auto entry's value, and arms the timer.
    for (int i = 0; i < 4; i++) tlp_pnic_nway_service(&rig.sc, TLP_NWAY_CMD_TICK);
    EXPECT_TRUE(rig.csr.written(TLP_CSR_PNIC_NWAY).empty());
    tlp_pnic_nway_service(&rig.sc, TLP_NWAY_CMD_TICK);
    EXPECT_EQ(rig.csr.written(TLP_CSR_PNIC_NWAY), (std::vector<uint32_t>{1, 0, 0x201f040}));
    EXPECT_NE(rig.sc.flags & tlpf::nway_timer_armed, 0);

    // The timeout finds a 100baseTX full-duplex partner: link, and no more
    // renegotiation.
    rig.csr.csr[TLP_CSR_PNIC_NWAY] = 0x1000 | 0x20000000;
    // Called directly instead of letting the callout expire, so the test needs no running clock.
    tlp_pnic_nway_auto_timeout(&rig.sc);
    EXPECT_EQ(rig.sc.flags & tlpf::nway_timer_armed, 0);
    EXPECT_NE(rig.sc.flags & tlpf::link_up, 0);
    EXPECT_EQ(rig.sc.mii.active_media, E | IFM_100_TX | IFM_FDX);
    // acomp: cleared 0x2000000 and 0x900, then 100 Mb/s and full duplex set.
    EXPECT_EQ(rig.csr.written(TLP_CSR_PNIC_NWAY).back(), 0x1000u | 0x20000000 | 0x900);
    rig.csr.clear();
    // Ten ticks cover two renegotiation periods, so a tick handler that ignored the link would
    // show up here.
    for (int i = 0; i < 10; i++) tlp_pnic_nway_service(&rig.sc, TLP_NWAY_CMD_TICK);
    EXPECT_TRUE(rig.csr.written(TLP_CSR_PNIC_NWAY).empty());
}

TEST(tlp_clone, pnic_fixed_media_load_their_nway_value) {
    PnicRig rig;
    // ifmedia_set just marks the entry as current; the register is loaded by tlp_pnic_tmsw_set
    // below.
    ifmedia_set(&rig.sc.mii.media, E | IFM_100_TX);
    rig.csr.clear();
    EXPECT_EQ(tlp_pnic_tmsw_set(&rig.sc), 0);
    EXPECT_EQ(rig.csr.written(TLP_CSR_PNIC_NWAY), (std::vector<uint32_t>{0x10840}));
    EXPECT_EQ(PnicRig::statchgs, 1);
    // Down: nothing happens.
    rig.sc.ec.ec_if.if_flags &= ~IFF_UP;
    rig.csr.clear();
    EXPECT_EQ(tlp_pnic_tmsw_set(&rig.sc), 0);
    // Checks the writes to every register, not just the NWay one: with the interface down the call
    // succeeds without touching the chip.
    EXPECT_TRUE(rig.csr.writes.empty());
}

TEST(tlp_clone, pnic_status_change_programs_opmode_and_gpio) {
    struct row {
        int active;
        uint32_t opmode;
        uint32_t csr12;
    };
    const row rows[] = {
        {E | IFM_10_T, TLP_OM_ST | TLP_OM_SR | 0x400000, 0x32},
        {E | IFM_10_T | IFM_FDX, TLP_OM_ST | TLP_OM_SR | 0x400000 | 0x80000 | 0x200, 0x32},
        {E | IFM_100_TX, TLP_OM_ST | TLP_OM_SR | 0x18c0000, 0x33},
        {E | IFM_100_TX | IFM_FDX, TLP_OM_ST | TLP_OM_SR | 0x18c0200, 0x33},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.active);
        Rig rig(TULIP_CHIP_82C168);
        // Starts with every bit the rows differ in already set (0x1cc0200), so a row passes only
        // if stale bits are cleared as well as the right ones kept. For 10baseT, 0x400000 is the
        // one left besides ST and SR; 100baseTX drops it and keeps 0x18c0000.
        rig.sc.opmode = TLP_OM_ST | TLP_OM_SR | 0x1cc0200;
        rig.sc.mii.active_media = r.active;
        tlp_pnic_nway_statchg(&rig.sc.ec.ec_if);
        EXPECT_EQ(rig.sc.opmode, r.opmode);
        EXPECT_EQ(rig.csr.written(TLP_CSR_SIASTAT), (std::vector<uint32_t>{r.csr12}));
        // Looks at the last write alone, so intermediate opmode writes during the change are
        // allowed.
        EXPECT_EQ(rig.csr.written(TLP_CSR_OPMODE).back(), r.opmode);
    }
}

TEST(tlp_clone, clone_status_changes) {
    struct row {
        const char* what;
        void (*statchg)(struct ifnet*);
        int active;
        uint32_t opmode;
    };
    const uint32_t run = TLP_OM_ST | TLP_OM_SR;
    const row rows[] = {
        {"Winbond 100baseTX-FDX", tlp_winb_mii_statchg, E | IFM_100_TX | IFM_FDX, run | 0x20000000 | 0x200},
        {"Winbond 10baseT", tlp_winb_mii_statchg, E | IFM_10_T, run},
        {"Davicom 100baseTX", tlp_dm9102_mii_statchg, E | IFM_100_TX, run},
        {"Davicom 10baseT-FDX", tlp_dm9102_mii_statchg, E | IFM_10_T | IFM_FDX, run | 0x400000 | 0x200},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // One chip type serves all rows because the row's function is called directly.
        Rig rig(TULIP_CHIP_WB89C840F);
        rig.sc.opmode = run | 0x20000000 | 0x400000 | 0x200;
        // The Davicom rows make no claim about 0x20000000, so it is removed beforehand rather than
        // expected to be cleared.
        if (r.statchg == tlp_dm9102_mii_statchg) rig.sc.opmode &= ~0x20000000u;
        rig.sc.mii.active_media = r.active;
        r.statchg(&rig.sc.ec.ec_if);
        uint32_t want = r.opmode;
        // The Winbond function must leave 0x400000 as it found it. Its 10baseT row starts from run
        // | 0x20400200 and ends at run | 0x400000.
        if (r.statchg == tlp_winb_mii_statchg) want |= 0x400000;  // not the Winbond's bit
        EXPECT_EQ(rig.sc.opmode, want);
        EXPECT_EQ(rig.csr.written(TLP_CSR_OPMODE).back(), want);
    }
}

TEST(tlp_clone, pmac_reset_writes_the_rom_configuration) {
    struct row {
        int chip;
        std::vector<uint32_t> csr9;
    };
    const row rows[] = {
        {TULIP_CHIP_82C115, {0xab000000}},
        {TULIP_CHIP_MX98725, {0xab000000}},
        {TULIP_CHIP_MX98715AEC_X, {0xc5000000}},
        {TULIP_CHIP_MX98713, {}},
        {TULIP_CHIP_MX98713A, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.chip);
        Rig rig(r.chip);
        std::vector<uint8_t> rom(128, 0);
        // The two configuration bytes differ so the rows show which one was used. Most of the
        // writing chips put byte 0x77 in the top of CSR9, giving 0xab000000; the MX98715AEC_X uses
        // byte 0x76 with its nibbles swapped, 0x5c becoming 0xc5. An empty list means CSR9 must
        // not be written at all.
        rom[0x76] = 0x5c;
        rom[0x77] = 0xab;
        // 128 bytes are 64 sixteen-bit words, which is what 6 address bits can reach.
        rig.set_rom(rom, 6);
        tlp_pmac_reset(&rig.sc);
        EXPECT_EQ(rig.csr.written(TLP_CSR_ROMMII), r.csr9);
    }
}

TEST(tlp_clone, pmac_without_phy) {
    struct row {
        int chip;
        std::vector<int> words;
        int def;
    };
    const row rows[] = {
        {TULIP_CHIP_MX98713A,
         {E | IFM_10_T, E | IFM_10_T | IFM_FDX, E | IFM_100_TX, E | IFM_100_TX | IFM_FDX, E | IFM_AUTO},
         E | IFM_AUTO},
        {TULIP_CHIP_MX98715A,
         {E | IFM_10_T, E | IFM_10_T | IFM_FDX, E | IFM_100_TX, E | IFM_100_TX | IFM_FDX, E | IFM_AUTO},
         E | IFM_AUTO},
        {TULIP_CHIP_MX98713, {E | IFM_10_T, E | IFM_10_T | IFM_FDX, E | IFM_100_TX, E | IFM_100_TX | IFM_FDX},
         E | IFM_10_T},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.chip);
        Rig rig(r.chip);
        rig.set_rom(std::vector<uint8_t>(128, 0), 6);
        // Set before the call so the check below can show that initialisation leaves the same
        // media switch in place.
        rig.sc.mediasw = &tlp_pmac_mediasw;
        tlp_pmac_tmsw_init(&rig.sc);
        EXPECT_EQ(rig.media_words(), r.words);
        // The plain MX98713 offers no auto entry, so its default falls to 10baseT; the other two
        // default to auto.
        EXPECT_EQ(rig.current_word(), r.def);
        EXPECT_EQ(rig.sc.mediasw, &tlp_pmac_mediasw);
        EXPECT_EQ(rig.sc.reset, tlp_pmac_reset);
        if (r.chip != TULIP_CHIP_MX98713) {
            EXPECT_EQ(rig.sc.statchg, tlp_2114x_nway_statchg);
            struct tlp_media_info* tp = rig.record(E | IFM_10_T);
            EXPECT_EQ(tp->type, TLP_ROM_MB_21142_SIA);
            // The 21143-family values, masked (0x7f3f & 0x711c6); the
            // MX98713A has no SIA values of its own.
            EXPECT_EQ(tp->sia[1], r.chip == TULIP_CHIP_MX98715A ? 0x1106u : 0u);
            EXPECT_EQ(rig.record(E | IFM_100_TX)->type, TLP_ROM_MB_21143_SYM);
        } else {
            // The MX98713 takes the 21140 route, where a medium is set through the general-purpose
            // pins instead of SIA or SYM records.
            EXPECT_EQ(rig.record(E | IFM_100_TX)->set, tlp_21140_gpio_set);
        }
    }
}

TEST(tlp_clone, mii_only_clones_without_a_phy) {
    struct row {
        int chip;
        void (*init)(struct tlp_ctrl_state*);
        std::vector<uint32_t> csr6;
    };
    const row rows[] = {
        {TULIP_CHIP_DM9102, tlp_dm9102_tmsw_init, {0x20c0000}},
        {TULIP_CHIP_DM9102A, tlp_dm9102_tmsw_init, {0x2080000}},
        {TULIP_CHIP_AX88140, tlp_asix_tmsw_init, {0xc0000}},
        {TULIP_CHIP_AL981, tlp_al981_tmsw_init, {}},
        {TULIP_CHIP_AN985, tlp_an985_tmsw_init, {}},
        {TULIP_CHIP_RS7112, tlp_rs7112_tmsw_init, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.chip);
        Rig rig(r.chip);
        // A known starting hook, so the last check can tell replacement from no change: the RS7112
        // ends with the MII variant, the others with this one.
        rig.sc.preinit = tlp_2114x_preinit;
        r.init(&rig.sc);
        EXPECT_EQ(rig.csr.written(TLP_CSR_OPMODE), r.csr6);
        // With no PHY found, a lone IFM_NONE entry is added and made current, so the media list is
        // never left without a selection.
        EXPECT_EQ(rig.media_words(), (std::vector<int>{E | IFM_NONE}));
        EXPECT_EQ(rig.current_word(), E | IFM_NONE);
        EXPECT_EQ(rig.sc.flags & tlpf::has_mii, 0);
        auto want = r.chip == TULIP_CHIP_RS7112 ? tlp_2114x_mii_preinit : tlp_2114x_preinit;
        EXPECT_EQ(rig.sc.preinit, want);
    }
}

TEST(tlp_clone, admtek_builtin_phy_register_map) {
    Rig rig(TULIP_CHIP_AL981);
    // The built-in PHY's registers 0 to 10 lie four bytes apart from 0xb4 to 0xdc. The 0xabcd in
    // the upper half must be cut off by the read: 0xabcd0003 comes back as 3.
    for (int r = 0; r < 11; r++) rig.csr.off[0xb4 + 4 * r] = 0xabcd0000u | static_cast<uint32_t>(r);
    for (int r = 0; r < 11; r++) EXPECT_EQ(tlp_al981_mii_readreg(&rig.dev, 0, r), r);
    // Another PHY address, or a register past 10, reads as 0.
    EXPECT_EQ(tlp_al981_mii_readreg(&rig.dev, 1, 1), 0);
    EXPECT_EQ(tlp_al981_mii_readreg(&rig.dev, 0, 11), 0);
    rig.csr.clear();
    // Of these three writes only the first names PHY 0 and a mapped register. It lands at 0xb4 + 4
    // * 4 = 0xc4; the other two are dropped.
    tlp_al981_mii_writereg(&rig.dev, 0, 4, 0x01e1);
    tlp_al981_mii_writereg(&rig.dev, 1, 4, 0x01e1);
    tlp_al981_mii_writereg(&rig.dev, 0, 11, 0x01e1);
    ASSERT_EQ(rig.csr.writes.size(), 1u);
    EXPECT_EQ(rig.csr.writes[0].off, 0xc4u);
    EXPECT_EQ(rig.csr.writes[0].value, 0x01e1u);
}

// ---- With a PHY: a test PHY driver under a controller device whose
// ---- private state is the Tulip state.


namespace {

// Does nothing and reports success, as the tests look at which PHYs attach and not at what their
// driver does.
int tphy_service(struct mii_phy_state*, struct mii_bus_state*, int) { return 0; }
void tphy_status(struct mii_phy_state*) {}
void tphy_reset(struct mii_phy_state*) {}
const struct mii_phy_ops tlptphy_ops = {tphy_service, tphy_status, tphy_reset};


// A controller with PHYs answering at the given addresses with these
// status words (0 elsewhere).
class tlp_phy : public ::testing::Test {
protected:
    device_t parent = nullptr;
    void SetUp() override {
        // Passes on a fatal failure from the helper, so a test does not go on with a null parent.
        ASSERT_NO_FATAL_FAILURE(mii_test::tree_up({&tlptphy_ops}, &parent));
    }
    void TearDown() override {
        mii_test::tree_down(parent);
    }
    // The rig's state on the autoconfigured controller device.
    void adopt(Rig& rig) {
        // Must come before the chip's media initialisation: PHYs attach beneath this device, and
        // the register routines reach the state through it.
        parent->dv_private = &rig.sc;
        rig.sc.dev = parent;
    }
    // The rig is a local of the test, or of one table row, while the parent device lives until
    // TearDown. PHYs, media entries and the private pointer must therefore be dropped here, before
    // the rig's state goes out of scope.
    void release(Rig& rig) {
        mii_detach(&rig.sc.mii, MII_PHY_ANY, MII_OFFSET_ANY);
        ifmedia_removeall(&rig.sc.mii.media);
        parent->dv_private = nullptr;
    }
};

}  // namespace

// The PNIC's PHYs answer through CSR20: the MII path, and CSR23 is never
// written.
TEST_F(tlp_phy, a_pnic_with_a_phy_uses_the_mii_path) {
    Rig rig(TULIP_CHIP_82C168);
    adopt(rig);
    uint32_t last = 0;
    // Plays the PHYs from the latest command written to the MII register, searching backwards; CSR
    // n sits at offset n << 3. For PHY 5, register 1 the command is 0x62860000: shifted by 23 and
    // masked it gives 5, by 18 it gives 1. The masks remove the opcode bits.
    rig.csr.reader[TLP_CSR_PNIC_MII] = [&] {
        const std::vector<write_record>& w = rig.csr.writes;
        for (auto it = w.rbegin(); it != w.rend(); ++it)
            if (it->off == TLP_CSR_PNIC_MII << 3) {
                last = it->value;
                break;
            }
        int phy = (last >> 23) & 0x1f, reg = (last >> 18) & 0x1f;
        // 0x7809 announces 10 and 100 Mb/s in both duplexes and the ability to autonegotiate.
        // Every other address or register answers 0, which probes as empty.
        return uint32_t(phy == 5 && reg == MII_BMSR ? 0x7809 : 0);
    };
    tlp_pnic_tmsw_init(&rig.sc);
    EXPECT_NE(rig.sc.flags & tlpf::has_mii, 0);
    EXPECT_EQ(rig.sc.tick, tlp_mii_tick);
    EXPECT_EQ(rig.current_word(), E | IFM_AUTO);
    EXPECT_TRUE(rig.csr.written(TLP_CSR_PNIC_NWAY).empty());
    release(rig);
}

// The ADMtek AL981's built-in PHY answers as PHY 0 through the fixed
// offsets, and only there.
TEST_F(tlp_phy, the_admtek_builtin_phy_attaches_through_its_register_map) {
    Rig rig(TULIP_CHIP_AL981);
    adopt(rig);
    rig.csr.off[0xb4 + 4 * MII_BMSR] = 0x7809;
    tlp_al981_tmsw_init(&rig.sc);
    EXPECT_NE(rig.sc.flags & tlpf::has_mii, 0);
    ASSERT_NE(rig.sc.mii.phys.lh_first, nullptr);
    EXPECT_EQ(rig.sc.mii.phys.lh_first->phy, 0);
    // No second PHY may appear: the register map must not answer for the other addresses probed.
    EXPECT_EQ(rig.sc.mii.phys.lh_first->list.le_next, nullptr);
    EXPECT_EQ(rig.current_word(), E | IFM_AUTO);
    release(rig);
}

// Selecting auto waits up to 500 ms for the engine's result; one that
// does not come is not reported, and the status step still runs.
TEST(tlp_clone, pnic_auto_selection_waits_for_the_result) {
    struct row {
        uint32_t result;
        int active;
        unsigned long min_wait_us;
    };
    for (row r : {row{0x40000000, E | IFM_100_TX, 0}, row{0, E | IFM_NONE, 500000}}) {
        SCOPED_TRACE(r.result);
        PnicRig rig;
        rig.csr.clear();
        uint32_t loaded = 0;
        // Returns the last value loaded with the engine's result added. The auto value 0x201f040
        // contains 0x1000, so it reads as negotiating: with 0x40000000 the outcome is 100baseTX,
        // with nothing added it is IFM_NONE.
        rig.csr.reader[TLP_CSR_PNIC_NWAY] = [&] {
            for (const auto& w : rig.csr.writes)
                if (w.off == TLP_CSR_PNIC_NWAY << 3) loaded = w.value;
            return loaded | r.result;
        };
        // The delay total is global and building the rig may have added to it, so it is reset just
        // before the call being timed.
        host::delay_total_us = 0;
        EXPECT_EQ(tlp_pnic_tmsw_set(&rig.sc), 0);
        // The auto value has to be the first write; further writes may follow once a result is
        // known.
        EXPECT_EQ(rig.csr.written(TLP_CSR_PNIC_NWAY).front(), 0x201f040u);
        EXPECT_GE(host::delay_total_us, r.min_wait_us);
        EXPECT_EQ(rig.sc.mii.active_media, r.active);
        EXPECT_EQ(PnicRig::statchgs, 1);
    }
}

// A 21143 whose ROM describes MII on the SIA port: the PHY answering over
// CSR9 takes the record, and its auto medium is the default.
TEST_F(tlp_phy, a_21143_mii_block_with_its_phy) {
    Rig rig(TULIP_CHIP_21143);
    adopt(rig);
    rig.csr.mdio.regs[1][MII_BMSR] = 0x7809;
    rig.csr.mdio.regs[1][MII_PHYIDR1] = 0x0022;
    // Built as one media block for device 0, then patched and handed to the fake chip before
    // initialisation parses it.
    std::vector<uint8_t> rom = tlp_test::isv_rom({{0, 30}}, 30, {0x00, 0x08, 1, 0x85, 0x03, 0x00, 0x00, 0x00, 0x00});
    tlp_test::put16(rom, TLP_ROM_CRC32_CHECKSUM, 0xffff);
    rig.set_rom(rom, 6);
    host::console_take();
    tlp_2114x_isv_tmsw_init(&rig.sc);
    std::string out = host::console_take();
    EXPECT_EQ(out.find("nict0: "), std::string::npos) << out;  // the PHY driver names the media
    EXPECT_NE(rig.sc.flags & tlpf::has_mii, 0);
    EXPECT_EQ(rig.sc.tick, tlp_mii_tick);
    EXPECT_EQ(rig.sc.reset, tlp_21142_reset);
    ASSERT_NE(rig.sc.mii.phys.lh_first, nullptr);
    EXPECT_EQ(rig.sc.mii.phys.lh_first->phy, 1);
    EXPECT_EQ(rig.current_word(), E | IFM_AUTO);
    struct tlp_media_info* tm = tlp_cur_media(&rig.sc);
    // A fatal check, because the record is dereferenced next. The current auto entry must lead to
    // the ROM's MII record, not to one made up without it.
    ASSERT_NE(tm, nullptr);
    EXPECT_EQ(tm->type, TLP_ROM_MB_21142_MII);
    EXPECT_EQ(tm->media_opmode, TLP_OM_PS);
    release(rig);
}

// The AN983/AN985 PHY is probed at address 1 only.
TEST_F(tlp_phy, the_an985_takes_a_phy_at_address_1_only) {
    struct row {
        int addr;
        bool attached;
    };
    // Both rows have a PHY that answers; at address 3 it must still be ignored, which leaves the
    // IFM_NONE entry.
    for (row r : {row{1, true}, row{3, false}}) {
        SCOPED_TRACE(r.addr);
        Rig rig(TULIP_CHIP_AN985);
        adopt(rig);
        rig.csr.mdio.regs[r.addr][MII_BMSR] = 0x7809;
        tlp_an985_tmsw_init(&rig.sc);
        EXPECT_EQ(rig.sc.mii.phys.lh_first != nullptr, r.attached);
        EXPECT_EQ(rig.current_word(), r.attached ? (E | IFM_AUTO) : (E | IFM_NONE));
        // Released inside the loop because every row adopts the same parent device, and a PHY left
        // from the first row would still hang beneath it in the second.
        release(rig);
    }
}
