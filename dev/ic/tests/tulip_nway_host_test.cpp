// The 2114x NWay software and the MII-over-CSR9 glue on a fake register
// file: restart schedule, the status decode, status changes with and
// without a matching medium, and the PHY glue's register traffic.

#include "dev/pci/tests/tlp_host_fixture.h"
#include "sys/callout.h"
#include "sys/time.h"

namespace {

using tlp_test::dbl;

// Drives the driver's NWay, MII and tick routines on a softc built by hand, over a register file
// that logs writes. A test loads the status registers, calls a routine directly and judges it by
// the order of the writes, the softc's flags and opmode, the console text and what dbl() recorded.
// Time passes only as a count of tick calls. Several tests change the softc in stages, so their
// blocks depend on the order in which they stand.
constexpr int kDev = 20;
constexpr int kAllCaps = 0x0800 | 0x1000 | 0x2000 | 0x4000;

class tlp_nway : public TlpFixture {
protected:
    // The softc, its device and its ifnet point at one another because the routines are entered
    // with different arguments: the PHY glue gets the device, tlp_mii_statchg the ifnet and the
    // NWay calls the softc. The result is an active device, interface up, with the automatic
    // medium selected, which is the state in which ticks negotiate.
    void SetUp() override {
        TlpFixture::SetUp();
        function(kDev, 0x1011, 0x0019, 0x41);
        dev_ = {};
        strcpy(dev_.dv_xname, "tlp0");
        dev_.dv_flags = DEVF_ACTIVE;
        dev_.dv_private = &sc_;
        sc_.dev = &dev_;
        sc_.st = &csr_tag;
        sc_.sh = mem_base(kDev);
        sc_.regshift = 3;
        sc_.chip = TULIP_CHIP_21143;
        sc_.bitbang_ops = &tlp_sio_mii_bitbang_ops;
        sc_.ec.ec_if.if_softc = &sc_;
        sc_.ec.ec_if.if_flags = IFF_UP;
        sc_.sia_cap = kAllCaps;
        sc_.statchg = tlp_2114x_nway_statchg;
        sc_.opmode = 0x2000 | 0x2;
        callout_init(&sc_.tick_callout, 0);
        struct ifmedia* ifm = &sc_.mii.media;
        ifmedia_init(ifm, 0, tlp_mediachange, tlp_mediastatus);
        // The two fixed media are half duplex, so a full-duplex result finds no entry. The data
        // word starts at 0, which is no Ethernet media word, so the first result counts as a
        // change.
        ifmedia_add(ifm, IFM_ETHER | IFM_10_T, 0, &m10_);
        ifmedia_add(ifm, IFM_ETHER | IFM_100_TX, 0, &m100_);
        ifmedia_add(ifm, IFM_ETHER | IFM_AUTO, 0, &auto_);
        ifmedia_set(ifm, IFM_ETHER | IFM_AUTO);
    }
    // A test may end with the tick still scheduled, so the callout is halted before it is
    // destroyed.
    void TearDown() override {
        callout_halt(&sc_.tick_callout, nullptr);
        callout_destroy(&sc_.tick_callout);
        ifmedia_removeall(&sc_.mii.media);
        TlpFixture::TearDown();
    }
    fake_csrs& chip() { return csrs(kDev); }
    // A restart writes 0 and then 1 to SIACONN, so counting the zeros counts a restart once. The
    // count runs from the last clearing of the write log.
    int restarts() {
        int n = 0;
        for (const auto& w : chip().writes)
            if (w.first == TLP_CSR_SIACONN && w.second == 0) n++;
        return n;
    }

    struct device dev_;
    struct tlp_ctrl_state sc_ = {};
    struct tlp_media_info m10_ = {}, m100_ = {}, auto_ = {};
};

TEST_F(tlp_nway, NegotiationRestartsEvery40TicksWithoutLink) {
    // The count steps on the 40th tick itself: 39 ticks give 0, 40 give 1, 79 still 1 and 120 give
    // 3. Ending on a multiple of 40 leaves the last restart's writes at the end of the log for the
    // checks below.
    for (int tick = 1; tick <= 120; tick++) {
        ASSERT_EQ(tlp_2114x_nway_service(&sc_, TLP_NWAY_CMD_TICK), 0);
        EXPECT_EQ(restarts(), tick / 40) << "after tick " << tick;
    }
    // The restart's programming, from the capabilities.
    const std::vector<std::pair<int, uint32_t>> tail(chip().writes.end() - 5, chip().writes.end());
    // This is 0x482202: the two bits from SetUp survive and the restart adds 0x480000 and 0x200.
    const uint32_t opmode = (0x2000 | 0x2 | 0x480000 | 0x200);
    EXPECT_EQ(tail[0], std::make_pair(TLP_CSR_OPMODE, opmode));
    EXPECT_EQ(tail[1], std::make_pair(TLP_CSR_SIACONN, 0u));
    EXPECT_EQ(tail[2], std::make_pair(TLP_CSR_SIATXRX, 0x3ffffu));
    EXPECT_EQ(tail[3], std::make_pair(TLP_CSR_SIACONN, 1u));
    EXPECT_EQ(tail[4], std::make_pair(TLP_CSR_SIASTAT, 0x1000u));
    EXPECT_EQ(dbl().idled.back(), 0x2002u);
}

// The three conditions are tried one at a time, with the previous one undone first, so that each
// must block the restart alone. A hundred ticks would otherwise hold two restarts.
TEST_F(tlp_nway, NoRestartWithLinkOrAFixedMediumOrTheInterfaceDown) {
    sc_.flags |= tlpf::link_up;
    for (int i = 0; i < 100; i++) tlp_2114x_nway_service(&sc_, TLP_NWAY_CMD_TICK);
    EXPECT_EQ(restarts(), 0);
    sc_.flags &= ~tlpf::link_up;
    ifmedia_set(&sc_.mii.media, IFM_ETHER | IFM_10_T);
    for (int i = 0; i < 100; i++) tlp_2114x_nway_service(&sc_, TLP_NWAY_CMD_TICK);
    EXPECT_EQ(restarts(), 0);
    ifmedia_set(&sc_.mii.media, IFM_ETHER | IFM_AUTO);
    sc_.ec.ec_if.if_flags = 0;
    for (int i = 0; i < 100; i++) EXPECT_EQ(tlp_2114x_nway_service(&sc_, TLP_NWAY_CMD_TICK), 0);
    EXPECT_EQ(restarts(), 0);
    // Stronger than a restart count of 0: the idle ticks may not touch a register at all.
    EXPECT_TRUE(chip().writes.empty());
}

// The first four fields are loaded before the call and the last two are the ifm_status and
// ifm_active it must report. The rows are filled by position, so the field order matters.
struct status_case {
    uint32_t csr12, csr14, opmode;
    int caps;
    int status, active;
};

TEST_F(tlp_nway, StatusFollowsNegotiationOrTheForcedSettings) {
    // The partner's abilities sit in the upper 16 bits of csr12 and count only with kLpn set. With
    // 0x1e0 there, full capabilities give 100TX full duplex, while 0x0800 | 0x1000 gives 10T full
    // duplex. Without kLpn the low bits decide, and they are set where link is missing: 0x4 means
    // 100 Mb/s, 0x2 means 10 Mb/s and 0x6 no link.
    constexpr uint32_t kDone = 5u << 12, kLpn = 0x8000;
    const int V = IFM_AVALID, A = IFM_ACTIVE, E = IFM_ETHER;
    const status_case cases[] = {
        // Negotiated: the best common ability.
        {kDone | kLpn | (0x1e0u << 16), 0x80, 0, kAllCaps, V | A, E | IFM_100_TX | IFM_FDX},
        {kDone | kLpn | (0x1e0u << 16), 0x80, 0, 0x0800 | 0x1000, V | A, E | IFM_10_T | IFM_FDX},
        {kDone | kLpn | (0x020u << 16), 0x80, 0, kAllCaps, V | A, E | IFM_10_T},
        {kDone | kLpn | (0x200u << 16), 0x80, 0, kAllCaps | 0x8000, V | A, E | IFM_100_T4},
        {kDone | kLpn | (0x200u << 16), 0x80, 0, kAllCaps, V | A, E | IFM_NONE},
        // A partner that cannot negotiate: the link that shows.
        {kDone | 0x4, 0x80, 0, kAllCaps, V | A, E | IFM_100_TX},
        {kDone | 0x2, 0x80, 0, kAllCaps, V | A, E | IFM_10_T},
        {kDone | 0x6, 0x80, 0, kAllCaps, V, E | IFM_NONE},
        // Still negotiating.
        {3u << 12, 0x80, 0, kAllCaps, V, E | IFM_NONE},
        // Negotiation off: the opmode says.
        {0x2, 0, 0x400000 | 0x200, kAllCaps, V | A, E | IFM_10_T | IFM_FDX},
        {0x4, 0, 0, kAllCaps, V | A, E | IFM_100_TX},
        {0x6, 0, 0x200, kAllCaps, V, E | IFM_100_TX | IFM_FDX},
    };
    // With the automatic medium current, a new result would also apply a medium, and the rows
    // would no longer be independent.
    ifmedia_set(&sc_.mii.media, IFM_ETHER | IFM_10_T);  // no status change follows
    for (const status_case& c : cases) {
        chip().regs[TLP_CSR_SIASTAT] = c.csr12;
        chip().regs[TLP_CSR_SIATXRX] = c.csr14;
        sc_.opmode = c.opmode;
        sc_.sia_cap = c.caps;
        struct ifmediareq req = {};
        tlp_2114x_nway_get(&sc_, &req);
        EXPECT_EQ(req.ifm_status, c.status) << std::hex << c.csr12 << "/" << c.csr14;
        EXPECT_EQ(req.ifm_active, c.active) << std::hex << c.csr12 << "/" << c.csr14;
    }
}

TEST_F(tlp_nway, AResultChangeAppliesTheMatchingMedium) {
    chip().regs[TLP_CSR_SIASTAT] = (5u << 12) | 0x4;  // parallel detection: 100 Mb/s
    chip().regs[TLP_CSR_SIATXRX] = 0x80;
    struct ifmediareq req = {};
    // The first call finds a result that differs from the stored 0, applies m100_ and stores the
    // new media word in the current entry's ifm_data. The second call gets the same word, so the
    // list of applied media stays at one.
    tlp_2114x_nway_get(&sc_, &req);
    EXPECT_EQ(dbl().sia_applied, std::vector<struct tlp_media_info*>{&m100_});
    EXPECT_EQ(sc_.mii.media.ifm_cur->ifm_data, IFM_ETHER | IFM_100_TX);
    // The same result again changes nothing.
    tlp_2114x_nway_get(&sc_, &req);
    EXPECT_EQ(dbl().sia_applied.size(), 1u);
}

TEST_F(tlp_nway, AResultWithoutAMediumKeepsTheSettings) {
    chip().regs[TLP_CSR_SIASTAT] = (5u << 12) | 0x8000 | (0x100u << 16);  // 100TX full duplex
    chip().regs[TLP_CSR_SIATXRX] = 0x80;
    chip().writes.clear();
    // Kept to show that a failed match leaves the software copy of the opmode alone as well as the
    // registers.
    const uint32_t opmode = sc_.opmode;
    struct ifmediareq req = {};
    tlp_2114x_nway_get(&sc_, &req);
    EXPECT_EQ(req.ifm_active, IFM_ETHER | IFM_100_TX | IFM_FDX);
    // 0x100026 is the media word looked for: IFM_ETHER 0x20, IFM_100_TX 0x6 and IFM_FDX 0x100000.
    // The status request above still reports this result although nothing was applied.
    EXPECT_NE(console().find("tlp_2114x_nway_statchg: no match for media 0x100026/0xffffffff\n"),
              std::string::npos);
    EXPECT_TRUE(dbl().sia_applied.empty());
    EXPECT_TRUE(chip().writes.empty());
    EXPECT_EQ(sc_.opmode, opmode);
}

TEST_F(tlp_nway, AFixedMediumThroughTheNwayRoutinesIsRefused) {
    ifmedia_set(&sc_.mii.media, IFM_ETHER | IFM_10_T);
    EXPECT_EQ(tlp_2114x_nway_set(&sc_), EINVAL);
    EXPECT_NE(console().find("tlp_2114x_nway_service: oops!\n"), std::string::npos);
    ifmedia_set(&sc_.mii.media, IFM_ETHER | IFM_AUTO);
    EXPECT_EQ(tlp_2114x_nway_set(&sc_), 0);
    // One restart in total shows that the refused call started none.
    EXPECT_EQ(restarts(), 1);
}

TEST_F(tlp_nway, TheTickRaisesLinkStartsOutputAndSlowsDown) {
    chip().regs[TLP_CSR_SIASTAT] = (5u << 12) | 0x4;
    chip().regs[TLP_CSR_SIATXRX] = 0x80;
    // The tick decodes the same registers as the status call: 0x4 after a finished negotiation is
    // a 100 Mb/s link, so the flag rises and output starts once. Losing the link below must clear
    // the flag without another start.
    tlp_2114x_nway_tick(&sc_);
    EXPECT_TRUE(sc_.flags & tlpf::link_up);
    EXPECT_EQ(dbl().started, std::vector<struct tlp_ctrl_state*>{&sc_});
    EXPECT_TRUE(callout_pending(&sc_.tick_callout));
    // Link lost.
    chip().regs[TLP_CSR_SIASTAT] = (5u << 12) | 0x6;
    tlp_2114x_nway_tick(&sc_);
    EXPECT_FALSE(sc_.flags & tlpf::link_up);
    EXPECT_EQ(dbl().started.size(), 1u);
    // An inactive device stops ticking.
    callout_halt(&sc_.tick_callout, nullptr);
    dev_.dv_flags = 0;
    tlp_2114x_nway_tick(&sc_);
    EXPECT_FALSE(callout_pending(&sc_.tick_callout));
}

// Without a PHY driver only the tick can tell the interface layer (and
// so the routing sockets) that the link went down or came back.
TEST_F(tlp_nway, TheTickAnnouncesTheLinkState) {
    struct ifnet* ifp = &sc_.ec.ec_if;
    // 0x80 keeps the decode on the negotiation result. With it clear, the status would follow the
    // opmode, as in the table of the status test.
    chip().regs[TLP_CSR_SIATXRX] = 0x80;
    const struct {
        uint32_t csr12;
        int state;
    } steps[] = {
        {3u << 12, LINK_STATE_DOWN},          // still negotiating
        {(5u << 12) | 0x4, LINK_STATE_UP},    // 100 Mb/s link
        {(5u << 12) | 0x4, LINK_STATE_UP},
        {(5u << 12) | 0x6, LINK_STATE_DOWN},  // link pulses gone
        {(5u << 12) | 0x2, LINK_STATE_UP},    // back at 10 Mb/s
    };
    // The steps run on one softc, so a row also tests the change from the row before: the repeated
    // row must hold the state up, and the last must raise it again at another speed.
    for (const auto& s : steps) {
        chip().regs[TLP_CSR_SIASTAT] = s.csr12;
        tlp_2114x_nway_tick(&sc_);
        EXPECT_EQ(ifp->if_link_state, s.state) << std::hex << s.csr12;
    }
}

// ---- MII over CSR9.

TEST_F(tlp_nway, TheBitBangTableDrivesCsr9) {
    const struct mii_bitbang_table& t = tlp_sio_mii_bitbang_ops;
    EXPECT_EQ(t.data_out, 0x20000u);
    EXPECT_EQ(t.data_in, 0x80000u);
    EXPECT_EQ(t.clock, 0x10000u);
    EXPECT_EQ(t.dir_host_to_phy, 0u);
    EXPECT_EQ(t.dir_phy_to_host, 0x40000u);
    chip().regs[TLP_CSR_ROMMII] = 0x12340000u;
    // The expected value is 0x1216: the upper half of CSR9, 0x1234, with PHY 1 shifted to 0x20 and
    // register 2 mixed in. Swapped arguments would mix in 0x41 and give another number.
    EXPECT_EQ(tlp_bitbang_mii_readreg(&dev_, 1, 2), 0x1234 ^ (1 << 5) ^ 2);
    EXPECT_EQ(dbl().bitbang_ops, &tlp_sio_mii_bitbang_ops);
    EXPECT_EQ(dbl().bitbang_dev, &dev_);
    tlp_bitbang_mii_writereg(&dev_, 1, 0, 0x30000);
    EXPECT_EQ(chip().writes.back(), std::make_pair(TLP_CSR_ROMMII, 0x30000u));
    // The Winbond's 4-byte spacing.
    sc_.regshift = 2;
    chip().regshift = 2;
    tlp_bitbang_mii_writereg(&dev_, 1, 0, 0x10000);
    EXPECT_EQ(chip().writes.back(), std::make_pair(TLP_CSR_ROMMII, 0x10000u));
}

// ENXIO from the media change becomes 0, while another error such as EIO is passed on. The
// clearing of CSR14 has to come before the PHYs are asked.
TEST_F(tlp_nway, SetMediaClearsCsr14On2114xFirstAndTakesEnxioAsDone) {
    dbl().mediachg_result = ENXIO;
    EXPECT_EQ(tlp_mii_setmedia(&sc_), 0);
    // Stops the test before size() - 2 could wrap around on a short list.
    ASSERT_GE(dbl().events.size(), 2u);
    EXPECT_EQ(dbl().events[dbl().events.size() - 2], "csr14=0");
    EXPECT_EQ(dbl().events.back(), "mediachg");
    dbl().mediachg_result = EIO;
    EXPECT_EQ(tlp_mii_setmedia(&sc_), EIO);
    // A 21140 leaves CSR14 alone; a down interface asks no PHY.
    sc_.chip = TULIP_CHIP_21140A;
    chip().writes.clear();
    dbl().mediachg_result = 0;
    EXPECT_EQ(tlp_mii_setmedia(&sc_), 0);
    EXPECT_TRUE(chip().writes.empty());
    dbl().events.clear();
    sc_.ec.ec_if.if_flags = 0;
    EXPECT_EQ(tlp_mii_setmedia(&sc_), 0);
    EXPECT_TRUE(dbl().events.empty());
}

TEST_F(tlp_nway, ProbingWithoutPhysLeavesTheSingleMediumNone) {
    // Drops SetUp's three entries, so that the single entry found later can only come from the
    // probe.
    ifmedia_removeall(&sc_.mii.media);
    sc_.preinit = tlp_2114x_preinit;
    dbl().phys_found = 0;
    tlp_sio_mii_tmsw_init(&sc_);
    ASSERT_NE(sc_.mii.media.ifm_list.tqh_first, nullptr);
    EXPECT_EQ(sc_.mii.media.ifm_list.tqh_first->ifm_list.tqe_next, nullptr);
    EXPECT_EQ(sc_.mii.media.ifm_cur->ifm_media, IFM_ETHER | IFM_NONE);
    EXPECT_FALSE(sc_.flags & tlpf::has_mii);
    // The probe replaces the preinit hook even when it finds no PHY.
    EXPECT_EQ(sc_.preinit, tlp_2114x_mii_preinit);
    EXPECT_EQ(sc_.mii.read_register, tlp_bitbang_mii_readreg);
    EXPECT_EQ(sc_.mii.write_register, tlp_bitbang_mii_writereg);
    EXPECT_EQ(sc_.mii.status_changed, tlp_2114x_nway_statchg);

    ifmedia_removeall(&sc_.mii.media);
    // Empties the PHY list so that the second probe starts like the first, this time with one PHY
    // to find.
    sc_.mii.phys.lh_first = nullptr;
    dbl().phys_found = 1;
    tlp_sio_mii_tmsw_init(&sc_);
    EXPECT_TRUE(sc_.flags & tlpf::has_mii);
    EXPECT_EQ(sc_.tick, tlp_mii_tick);
    EXPECT_EQ(sc_.mii.media.ifm_cur->ifm_media, IFM_ETHER | IFM_AUTO);
    sc_.mii.phys.lh_first = nullptr;
}

struct statchg_case {
    uint32_t opmode;
    int active;
    uint32_t expect;
};

TEST_F(tlp_nway, MiiStatusChangesReprogramTheOpmode) {
    // The speed and duplex bits are replaced and the rest kept. In the first row 0x402002 becomes
    // 0x82202: 0x400000 goes, 0x80000 and 0x200 come, and 0x2002 stays. At 10 Mb/s, 0x80000 is set
    // only with full duplex.
    const statchg_case cases[] = {
        {0x400000 | 0x2002, IFM_ETHER | IFM_100_TX | IFM_FDX, 0x80000 | 0x200 | 0x2002},
        {0x80000 | 0x200, IFM_ETHER | IFM_10_T, 0x400000},
        {0x400000 | 0x200, IFM_ETHER | IFM_100_TX, 0x80000},
        {0, IFM_ETHER | IFM_10_T | IFM_FDX, 0x400000 | 0x80000 | 0x200},
    };
    for (const statchg_case& c : cases) {
        sc_.opmode = c.opmode;
        sc_.mii.active_media = c.active;
        tlp_mii_statchg(&sc_.ec.ec_if);
        EXPECT_EQ(sc_.opmode, c.expect) << std::hex << c.active;
        EXPECT_EQ(chip().writes.back(), std::make_pair(TLP_CSR_OPMODE, c.expect));
        // The same two bits are idled even in the rows whose opmode has neither of them set.
        EXPECT_EQ(dbl().idled.back(), 0x2002u);
    }
}

TEST_F(tlp_nway, TheMiiTickTicksThePhysEverySecond) {
    sc_.tick = tlp_mii_tick;
    tlp_mii_tick(&sc_);
    EXPECT_EQ(dbl().mii_ticks, 1);
    EXPECT_TRUE(callout_pending(&sc_.tick_callout));
    // Cleared so that a pending callout after the next call could only be that call's doing; the
    // inactive device must neither tick the PHYs nor schedule again.
    callout_halt(&sc_.tick_callout, nullptr);
    dev_.dv_flags = 0;
    tlp_mii_tick(&sc_);
    EXPECT_EQ(dbl().mii_ticks, 1);
    EXPECT_FALSE(callout_pending(&sc_.tick_callout));
}

}  // namespace
