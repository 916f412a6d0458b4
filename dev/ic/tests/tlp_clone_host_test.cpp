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
#include "sys/callout.h"
#include "sys/errno.h"
#include "tests/host/host_kernel.h"

using tlp_test::Rig;

namespace {

constexpr int E = IFM_ETHER;

// A PNIC without PHY, its media list built and the interface up.
struct PnicRig : Rig {
    PnicRig() : Rig(TULIP_CHIP_82C169) {
        callout_init(&sc.nway_callout, 0);
        callout_init(&sc.tick_callout, 0);
        host::console_take();
        tlp_pnic_tmsw_init(&sc);
        up();
        statchgs = 0;
        sc.statchg = count_statchg;
    }
    ~PnicRig() {
        callout_stop(&sc.nway_callout);
        callout_stop(&sc.tick_callout);
        callout_destroy(&sc.nway_callout);
        callout_destroy(&sc.tick_callout);
    }
    static int statchgs;
    static void count_statchg(struct ifnet*) { statchgs++; }
};
int PnicRig::statchgs = 0;

}  // namespace

TEST(tlp_clone, pnic_mii_port) {
    Rig rig(TULIP_CHIP_82C168);
    uint32_t answer = 0x1234;
    rig.csr.reader[TLP_CSR_PNIC_MII] = [&] { return answer; };
    EXPECT_EQ(tlp_pnic_mii_readreg(&rig.dev, 1, 2), 0x1234);
    EXPECT_EQ(rig.csr.written(TLP_CSR_PNIC_MII), (std::vector<uint32_t>{0x608a0000}));
    answer = 0xffff;  // no PHY
    EXPECT_EQ(tlp_pnic_mii_readreg(&rig.dev, 1, 2), 0);
    rig.csr.clear();
    tlp_pnic_mii_writereg(&rig.dev, 1, 0, 0x1200);
    EXPECT_EQ(rig.csr.written(TLP_CSR_PNIC_MII), (std::vector<uint32_t>{0x50821200}));

    answer = 0x80000000;  // never completes
    host::console_take();
    EXPECT_EQ(tlp_pnic_mii_readreg(&rig.dev, 1, 2), 0);
    tlp_pnic_mii_writereg(&rig.dev, 1, 0, 0);
    EXPECT_EQ(host::console_take(), "tlp0: MII read timed out\ntlp0: MII write timed out\n");
}

TEST(tlp_clone, pnic_without_phy_offers_its_nway_media) {
    Rig rig(TULIP_CHIP_82C168);
    callout_init(&rig.sc.nway_callout, 0);
    host::console_take();
    tlp_pnic_tmsw_init(&rig.sc);
    EXPECT_EQ(host::console_take(), "tlp0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n");
    EXPECT_EQ(rig.csr.written(TLP_CSR_PNIC_NWAY), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(rig.media_words(), (std::vector<int>{E | IFM_10_T, E | IFM_10_T | IFM_FDX, E | IFM_100_TX,
                                                   E | IFM_100_TX | IFM_FDX, E | IFM_AUTO}));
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
        PnicRig rig;
        rig.csr.csr[TLP_CSR_PNIC_NWAY] = r.nway;
        struct ifmediareq req {};
        tlp_pnic_tmsw_get(&rig.sc, &req);
        EXPECT_EQ(req.ifm_active, r.active);
        EXPECT_EQ(req.ifm_status, r.status);
        EXPECT_EQ(PnicRig::statchgs, 1);
    }
}

TEST(tlp_clone, pnic_renegotiates_every_fifth_tick_until_a_result_shows) {
    PnicRig rig;
    rig.csr.csr[TLP_CSR_PNIC_NWAY] = 0x1000;  // negotiating, no result
    rig.csr.clear();
    for (int i = 0; i < 4; i++) tlp_pnic_nway_service(&rig.sc, TLP_NWAY_CMD_TICK);
    EXPECT_TRUE(rig.csr.written(TLP_CSR_PNIC_NWAY).empty());
    tlp_pnic_nway_service(&rig.sc, TLP_NWAY_CMD_TICK);
    EXPECT_EQ(rig.csr.written(TLP_CSR_PNIC_NWAY), (std::vector<uint32_t>{1, 0, 0x201f040}));
    EXPECT_NE(rig.sc.flags & tlpf::nway_timer_armed, 0);

    // The timeout finds a 100baseTX full-duplex partner: link, and no more
    // renegotiation.
    rig.csr.csr[TLP_CSR_PNIC_NWAY] = 0x1000 | 0x20000000;
    tlp_pnic_nway_auto_timeout(&rig.sc);
    EXPECT_EQ(rig.sc.flags & tlpf::nway_timer_armed, 0);
    EXPECT_NE(rig.sc.flags & tlpf::link_up, 0);
    EXPECT_EQ(rig.sc.mii.active_media, E | IFM_100_TX | IFM_FDX);
    // acomp: cleared 0x2000000 and 0x900, then 100 Mb/s and full duplex set.
    EXPECT_EQ(rig.csr.written(TLP_CSR_PNIC_NWAY).back(), 0x1000u | 0x20000000 | 0x900);
    rig.csr.clear();
    for (int i = 0; i < 10; i++) tlp_pnic_nway_service(&rig.sc, TLP_NWAY_CMD_TICK);
    EXPECT_TRUE(rig.csr.written(TLP_CSR_PNIC_NWAY).empty());
}

TEST(tlp_clone, pnic_fixed_media_load_their_nway_value) {
    PnicRig rig;
    ifmedia_set(&rig.sc.mii.media, E | IFM_100_TX);
    rig.csr.clear();
    EXPECT_EQ(tlp_pnic_tmsw_set(&rig.sc), 0);
    EXPECT_EQ(rig.csr.written(TLP_CSR_PNIC_NWAY), (std::vector<uint32_t>{0x10840}));
    EXPECT_EQ(PnicRig::statchgs, 1);
    // Down: nothing happens.
    rig.sc.ec.ec_if.if_flags &= ~IFF_UP;
    rig.csr.clear();
    EXPECT_EQ(tlp_pnic_tmsw_set(&rig.sc), 0);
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
        rig.sc.opmode = TLP_OM_ST | TLP_OM_SR | 0x1cc0200;
        rig.sc.mii.active_media = r.active;
        tlp_pnic_nway_statchg(&rig.sc.ec.ec_if);
        EXPECT_EQ(rig.sc.opmode, r.opmode);
        EXPECT_EQ(rig.csr.written(TLP_CSR_SIASTAT), (std::vector<uint32_t>{r.csr12}));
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
        Rig rig(TULIP_CHIP_WB89C840F);
        rig.sc.opmode = run | 0x20000000 | 0x400000 | 0x200;
        if (r.statchg == tlp_dm9102_mii_statchg) rig.sc.opmode &= ~0x20000000u;
        rig.sc.mii.active_media = r.active;
        r.statchg(&rig.sc.ec.ec_if);
        uint32_t want = r.opmode;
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
        rom[0x76] = 0x5c;
        rom[0x77] = 0xab;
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
        rig.sc.mediasw = &tlp_pmac_mediasw;
        tlp_pmac_tmsw_init(&rig.sc);
        EXPECT_EQ(rig.media_words(), r.words);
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
        rig.sc.preinit = tlp_2114x_preinit;
        r.init(&rig.sc);
        EXPECT_EQ(rig.csr.written(TLP_CSR_OPMODE), r.csr6);
        EXPECT_EQ(rig.media_words(), (std::vector<int>{E | IFM_NONE}));
        EXPECT_EQ(rig.current_word(), E | IFM_NONE);
        EXPECT_EQ(rig.sc.flags & tlpf::has_mii, 0);
        auto want = r.chip == TULIP_CHIP_RS7112 ? tlp_2114x_mii_preinit : tlp_2114x_preinit;
        EXPECT_EQ(rig.sc.preinit, want);
    }
}

TEST(tlp_clone, admtek_builtin_phy_register_map) {
    Rig rig(TULIP_CHIP_AL981);
    for (int r = 0; r < 11; r++) rig.csr.off[0xb4 + 4 * r] = 0xabcd0000u | static_cast<uint32_t>(r);
    for (int r = 0; r < 11; r++) EXPECT_EQ(tlp_al981_mii_readreg(&rig.dev, 0, r), r);
    EXPECT_EQ(tlp_al981_mii_readreg(&rig.dev, 1, 1), 0);
    EXPECT_EQ(tlp_al981_mii_readreg(&rig.dev, 0, 11), 0);
    rig.csr.clear();
    tlp_al981_mii_writereg(&rig.dev, 0, 4, 0x01e1);
    tlp_al981_mii_writereg(&rig.dev, 1, 4, 0x01e1);
    tlp_al981_mii_writereg(&rig.dev, 0, 11, 0x01e1);
    ASSERT_EQ(rig.csr.writes.size(), 1u);
    EXPECT_EQ(rig.csr.writes[0].off, 0xc4u);
    EXPECT_EQ(rig.csr.writes[0].value, 0x01e1u);
}
