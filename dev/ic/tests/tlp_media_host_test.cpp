// Media of the DEC chips over the fake register file: the fixed lists of
// the 21040 and 21041, the ISV media blocks of the 2114x, the SIA and GPIO
// programming, link status and the PHY sequences.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/tests/tlp_fake_csr.h"
#include "dev/ic/tulip_romvar.h"
#include "dev/ic/tulipvar.h"
#include "sys/errno.h"
#include "tests/host/host_kernel.h"

using tlp_test::isv_rom;
using tlp_test::put16;
using tlp_test::Rig;

namespace {

constexpr int E = IFM_ETHER;

// An ISV ROM without checksum for one controller, leaf at 30.
std::vector<uint8_t> leaf_rom(const std::vector<uint8_t>& leaf) {
    // Byte i of the leaf lands at ROM offset 30 + i, from which the tests work out offsets such as
    // 30 + 8.
    auto rom = isv_rom({{0, 30}}, 30, leaf);
    put16(rom, TLP_ROM_CRC32_CHECKSUM, 0xffff);
    return rom;
}

// A media list of one entry with this record, selected.
void one_medium(Rig& rig, int word, struct tlp_media_info* tm) {
    // The record stays the caller's. Where it is a local declared after the Rig it dies first, so
    // such tests empty the list themselves, and the Rig's destructor then finds no entry pointing
    // at it.
    ifmedia_init(&rig.sc.mii.media, 0, tlp_mediachange, tlp_mediastatus);
    ifmedia_add(&rig.sc.mii.media, word, 0, tm);
    ifmedia_set(&rig.sc.mii.media, word);
}

}  // namespace

TEST(tlp_media, fixed_21040_lists) {
    struct row {
        const struct tlp_mediasw* sw;
        std::vector<int> words;
        int def;
        const char* printed;
    };
    const row rows[] = {
        {&tlp_21040_mediasw, {E | IFM_10_T, E | IFM_10_T | IFM_FDX, E | IFM_10_5, E | IFM_MANUAL}, E | IFM_10_T,
         "tlp0: 10baseT, 10baseT-FDX, 10base5, manual\n"},
        {&tlp_21040_tp_mediasw, {E | IFM_10_T, E | IFM_10_T | IFM_FDX}, E | IFM_10_T, "tlp0: 10baseT, 10baseT-FDX\n"},
        {&tlp_21040_auibnc_mediasw, {E | IFM_10_5}, E | IFM_10_5, "tlp0: 10base5\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.printed);
        Rig rig(TULIP_CHIP_21040);
        // Drops earlier console output, so that the comparison below sees only the line init
        // prints.
        host::console_take();
        r.sw->init(&rig.sc);
        EXPECT_EQ(rig.media_words(), r.words);
        EXPECT_EQ(rig.current_word(), r.def);
        EXPECT_EQ(host::console_take(), r.printed);
    }
    Rig rig(TULIP_CHIP_21040);
    tlp_21040_tmsw_init(&rig.sc);
    struct tlp_media_info* manual = rig.record(E | IFM_MANUAL);
    // ASSERT rather than EXPECT, because the next lines dereference the record.
    ASSERT_NE(manual, nullptr);
    EXPECT_EQ(manual->sia[0], 0x3041u);
    EXPECT_EQ(manual->sia[2], 6u);
    EXPECT_EQ(rig.record(E | IFM_10_T)->sia[1], 0xffffu);
}

TEST(tlp_media, the_21041_leaf_gives_the_media_and_the_default) {
    // Connection 0x204 (10baseT full duplex); 10baseT; 10baseT-FDX with SIA
    // values; an unknown code with SIA values; 10base2.
    const std::vector<uint8_t> leaf = {0x04, 0x02, 4,    0x00, 0x44, 0x01, 0xef, 0x3d, 0xff, 0x00,
                                       0x00, 0x43, 1,    2,    3,    4,    5,    6,    0x01};
    Rig rig(TULIP_CHIP_21041);
    rig.set_rom(leaf_rom(leaf), 6);
    host::console_take();
    tlp_21041_tmsw_init(&rig.sc);
    // Four blocks give three media. The unknown block, 0x43, still has its six value bytes stepped
    // over; otherwise the final 0x01 would not be found as 10base2.
    EXPECT_EQ(rig.media_words(), (std::vector<int>{E | IFM_10_T, E | IFM_10_T | IFM_FDX, E | IFM_10_2}));
    // The default comes from the connection word, not from list order: full duplex is the second
    // entry.
    EXPECT_EQ(rig.current_word(), E | IFM_10_T | IFM_FDX);
    struct tlp_media_info* fdx = rig.record(E | IFM_10_T | IFM_FDX);
    // The values are little-endian pairs after the 0x44 byte: 01 ef gives 0xef01, 3d ff gives
    // 0xff3d and 00 00 gives 0.
    EXPECT_EQ(fdx->sia[0], 0xef01u);
    EXPECT_EQ(fdx->sia[1], 0xff3du);
    EXPECT_EQ(fdx->sia[2], 0u);
    // The 10base2 block is a single byte without SIA values, so this one comes from the driver's
    // own defaults.
    EXPECT_EQ(rig.record(E | IFM_10_2)->sia[1], 0xf73du);
    EXPECT_EQ(host::console_take(), "tlp0: unknown media code 0x03\ntlp0: 10baseT, 10baseT-FDX, 10base2\n");
}

TEST(tlp_media, a_21041_without_an_isv_rom_gets_the_fixed_list) {
    Rig rig(TULIP_CHIP_21041);
    // An image filled with 0x5a yields no usable leaf. The list expected below contains 10base5,
    // which the leaf of the previous test does not give, so the two paths can be told apart.
    rig.set_rom(std::vector<uint8_t>(128, 0x5a), 6);
    tlp_21041_tmsw_init(&rig.sc);
    EXPECT_EQ(rig.media_words(),
              (std::vector<int>{E | IFM_10_T, E | IFM_10_T | IFM_FDX, E | IFM_10_2, E | IFM_10_5}));
    EXPECT_EQ(rig.current_word(), E | IFM_10_T);
}

TEST(tlp_media, gpio_blocks_of_a_21140) {
    // Connection, GPIO direction 0x1f, two compact blocks: 10baseT with
    // GPIO data 8 and no indicator (threshold mode); 100baseTX with data 9,
    // port, PCS and scrambler, link when bit 6 reads 0.
    const std::vector<uint8_t> leaf = {0x00, 0x08, 0x1f, 2, 0x00, 0x08, 0x10, 0x80, 0x03, 0x09, 0xed, 0x00};
    Rig rig(TULIP_CHIP_21140);
    rig.set_rom(leaf_rom(leaf), 6);
    host::console_take();
    tlp_2114x_isv_tmsw_init(&rig.sc);
    EXPECT_EQ(host::console_take(), "tlp0: 10baseT, 100baseTX\n");
    EXPECT_EQ(rig.sc.gp_dir, 0x1f);
    EXPECT_EQ(rig.media_words(), (std::vector<int>{E | IFM_10_T, E | IFM_100_TX}));
    EXPECT_EQ(rig.current_word(), E | IFM_10_T);
    struct tlp_media_info* tp = rig.record(E | IFM_10_T);
    EXPECT_EQ(tp->gp_data, 0x08u);
    // The block's last two bytes form the command word 0x8010: bit 4 selects threshold mode,
    // 0x400000, and bit 15 says there is no indicator, which leaves act_mask at 0.
    EXPECT_EQ(tp->media_opmode, 0x400000u);
    EXPECT_EQ(tp->act_mask, 0u);
    struct tlp_media_info* tx = rig.record(E | IFM_100_TX);
    EXPECT_EQ(tx->gp_data, 0x09u);
    // Command word 0x00ed: bits 0, 5 and 6 select port 0x40000, PCS 0x800000 and scrambler
    // 0x1000000, together 0x1840000. Bits 1 to 3 hold 6, the indicator's bit number, hence the
    // mask 1 << 6 = 0x40.
    EXPECT_EQ(tx->media_opmode, 0x1840000u);
    EXPECT_EQ(tx->act_mask, 0x40u);
    EXPECT_EQ(tx->act_data, 0u);

    // Link on the 100baseTX medium follows GPIO bit 6, active low.
    ifmedia_set(&rig.sc.mii.media, E | IFM_100_TX);
    // The indicator is up when the masked GPIO value equals act_data, here 0. Status 3 is valid
    // plus active; status 1 is valid without link.
    for (auto [gpio, status] : {std::pair<uint32_t, int>{0x00, 3}, {0x40, 1}}) {
        rig.csr.csr[TLP_CSR_SIASTAT] = gpio;
        struct ifmediareq req {};
        tlp_2114x_isv_tmsw_get(&rig.sc, &req);
        EXPECT_EQ(req.ifm_status, status) << gpio;
        EXPECT_EQ(req.ifm_active, E | IFM_100_TX);
    }

    // The same port bits: only the GPIO port is rewritten.
    rig.sc.opmode = 0x1840000 | TLP_OM_ST | TLP_OM_SR;
    rig.csr.clear();
    EXPECT_EQ(tlp_2114x_isv_tmsw_set(&rig.sc), 0);
    // The direction goes out first, marked by 0x100: 0x100 | 0x1f = 0x11f. The medium's data,
    // 0x09, follows as a plain value.
    EXPECT_EQ(rig.csr.written(TLP_CSR_SIASTAT), (std::vector<uint32_t>{0x11f, 0x09}));
    EXPECT_EQ(rig.csr.written(TLP_CSR_OPMODE).back(), 0x1840000u | TLP_OM_ST | TLP_OM_SR);

    // Running at 10 Mb/s: the chip is reinitialised instead (here its
    // enable hook refuses, so the initialisation stops at once).
    rig.sc.opmode = 0x400000 | TLP_OM_ST | TLP_OM_SR;
    rig.sc.enable = [](struct tlp_ctrl_state*) { return 1; };
    rig.csr.clear();
    host::console_take();
    EXPECT_EQ(tlp_2114x_isv_tmsw_set(&rig.sc), EIO);
    EXPECT_EQ(host::console_take(), "tlp0: device enable failed\ntlp0: interface not running\n");
    // The GPIO port is untouched, because the refused enable ends the initialisation before it
    // gets that far.
    EXPECT_TRUE(rig.csr.written(TLP_CSR_SIASTAT).empty());
}

// Bit 7 of a block's first byte clear: a compact block, except on the
// 21143, where every block is an extended one.
TEST(tlp_media, the_21143_reads_every_block_as_extended) {
    // 0x06: on the 21143 a 6-byte SIA block (code 0, control 0x080f, data
    // 0x0005); elsewhere a compact block for code 6.
    const std::vector<uint8_t> leaf = {0x00, 0x08, 1, 0x06, 0x02, 0x00, 0x0f, 0x08, 0x05, 0x00};
    struct row {
        int chip;
        int first;
    };
    // The same bytes are read two ways. The 21143 takes 0x06 as a length and the next byte, 0x02,
    // as the block type; the 21142 takes 0x06 as the media code, 100baseT4, of a four-byte block.
    for (row r : {row{TULIP_CHIP_21143, E | IFM_10_T}, row{TULIP_CHIP_21142, E | IFM_100_T4}}) {
        SCOPED_TRACE(r.chip);
        Rig rig(r.chip);
        rig.set_rom(leaf_rom(leaf), 6);
        tlp_2114x_isv_tmsw_init(&rig.sc);
        EXPECT_EQ(rig.media_words(), (std::vector<int>{r.first, E | IFM_AUTO}));
        // The leaf has no entry for autonegotiation: init adds IFM_AUTO after the leaf's own
        // media, selects it and installs the two NWAY hooks checked below.
        EXPECT_EQ(rig.current_word(), E | IFM_AUTO);
        EXPECT_EQ(rig.sc.statchg, tlp_2114x_nway_statchg);
        EXPECT_EQ(rig.sc.tick, tlp_2114x_nway_tick);
        if (r.chip == TULIP_CHIP_21143) {
            struct tlp_media_info* tm = rig.record(E | IFM_10_T);
            EXPECT_EQ(tm->type, TLP_ROM_MB_21142_SIA);
            // Both leaf words are kept in the upper half, 0x080f << 16 and 0x0005 << 16. The lower
            // half stays free for the SIA value, which is ORed in when CSR15 is written.
            EXPECT_EQ(tm->gp_ctl, 0x080f0000u);
            EXPECT_EQ(tm->gp_data, 0x00050000u);
        }
    }
}

TEST(tlp_media, a_leaf_without_blocks_probes_phys_over_csr9) {
    Rig rig(TULIP_CHIP_21143);
    // Set beforehand so that the switch to the CSR9 MII methods shows up as a change.
    rig.sc.mediasw = &tlp_2114x_isv_mediasw;
    rig.set_rom(leaf_rom({0x00, 0x08, 0}), 6);
    tlp_2114x_isv_tmsw_init(&rig.sc);
    EXPECT_EQ(rig.sc.mediasw, &tlp_sio_mii_mediasw);
    // The fake MDIO bus has no PHYs here, so the probe finds nothing and the empty medium is
    // selected.
    EXPECT_EQ(rig.current_word(), E | IFM_NONE);
}

// The PHY reset sequence, then the select sequence, before the PHYs are
// probed, and again by the board reset after every chip reset.
TEST(tlp_media, mii_blocks_play_their_sequences) {
    struct row {
        const char* what;
        int chip;
        std::vector<uint8_t> leaf;
        int csr;
        std::vector<uint32_t> writes;
        void (*reset)(struct tlp_ctrl_state*);
    };
    // In the GPIO leaf the select bytes 01 02 come before the reset byte 05, yet the reset is
    // played first, after the direction write. SIA sequences are made of 16-bit words that go to
    // the upper half of CSR15: 00 08 is 0x0800 and is written as 0x08000000. With both sequences
    // empty, one write of 0 is still expected.
    const row rows[] = {
        {"MII on GPIO", TULIP_CHIP_21140,
         {0x00, 0x08, 0x1f, 1, 0x88, 0x01, 0x00, 2, 0x01, 0x02, 1, 0x05, 0x00},
         TLP_CSR_SIASTAT, {0x11f, 0x05, 0x01, 0x02}, tlp_21140_reset},
        {"MII on SIA", TULIP_CHIP_21143,
         {0x00, 0x08, 1, 0x88, 0x03, 0x00, 2, 0x00, 0x08, 0x01, 0x00, 0},
         TLP_CSR_SIAGEN, {0x08000000, 0x00010000}, tlp_21142_reset},
        {"MII on SIA, no sequences", TULIP_CHIP_21143, {0x00, 0x08, 1, 0x85, 0x03, 0x00, 0, 0, 0},
         TLP_CSR_SIAGEN, {0}, tlp_21142_reset},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        Rig rig(r.chip);
        rig.set_rom(leaf_rom(r.leaf), 6);
        host::console_take();
        tlp_2114x_isv_tmsw_init(&rig.sc);
        EXPECT_EQ(rig.csr.written(r.csr), r.writes);
        EXPECT_EQ(rig.sc.reset, r.reset);
        // No PHY answers: the medium cannot be configured, and none is left.
        EXPECT_EQ(host::console_take(), "tlp0: unable to configure MII\ntlp0: no media found!\n");
        EXPECT_EQ(rig.current_word(), E | IFM_NONE);
        // The failed probe must not leave the state marked as having an MII.
        EXPECT_EQ(rig.sc.flags & tlpf::has_mii, 0);
    }
}

TEST(tlp_media, board_reset_replays_the_current_mediums_sequences) {
    const std::vector<uint8_t> leaf = {0x00, 0x08, 0x1f, 1, 0x88, 0x01, 0x00, 2, 0x01, 0x02, 1, 0x05, 0x00};
    Rig rig(TULIP_CHIP_21140);
    rig.set_rom(leaf_rom(leaf), 6);
    // No init runs in this test, so the direction is set by hand to the leaf's third byte.
    rig.sc.gp_dir = 0x1f;
    struct tlp_media_info tm {};
    tm.type = TLP_ROM_MB_21140_MII;
    tm.gp_len = 2;
    // Leaf bytes 8 and 9 are the select sequence, 01 02, and byte 11 is the reset sequence, 05.
    // The record holds only offsets and lengths, so the reset reads the bytes from the ROM copy
    // again.
    tm.gp_off = 30 + 8;
    tm.reset_len = 1;
    tm.reset_off = 30 + 11;
    // The reset takes its sequences from the current medium, so the record has to be on the list
    // and selected first.
    one_medium(rig, E | IFM_AUTO, &tm);
    tlp_21140_reset(&rig.sc);
    EXPECT_EQ(rig.csr.written(TLP_CSR_SIASTAT), (std::vector<uint32_t>{0x11f, 0x05, 0x01, 0x02}));
    ifmedia_removeall(&rig.sc.mii.media);
}

TEST(tlp_media, sia_programming_per_chip) {
    struct row {
        int chip;
        std::vector<uint32_t> csr15;
    };
    for (row r : {row{TULIP_CHIP_21143, {0x080f0008, 0x00050008}}, row{TULIP_CHIP_21041, {0x8}}}) {
        SCOPED_TRACE(r.chip);
        Rig rig(r.chip);
        struct tlp_media_info tm {};
        tm.sia[0] = 0x1;
        tm.sia[1] = 0x7f3f;
        tm.sia[2] = 0x8;
        tm.gp_ctl = 0x080f0000;
        tm.gp_data = 0x00050000;
        tm.media_opmode = 0x400000;
        // Starts with full duplex and the 100 Mb/s port bits set, to show that they are removed
        // while the two run bits survive.
        rig.sc.opmode = TLP_OM_ST | TLP_OM_SR | TLP_OM_FD | 0x1840000;
        EXPECT_EQ(tlp_sia_media(&rig.sc, &tm), 0);
        // The SIA is held in reset by writing 0 to CSR13 first, and the connection value is
        // written to release it.
        EXPECT_EQ(rig.csr.written(TLP_CSR_SIACONN), (std::vector<uint32_t>{0, 0x1}));
        EXPECT_EQ(rig.csr.written(TLP_CSR_SIATXRX), (std::vector<uint32_t>{0x7f3f}));
        // On the 21143, CSR15 is written twice, control and then data, each ORed with the SIA
        // value: 0x080f0000 | 0x8, then 0x00050000 | 0x8. The 21041 gets the SIA value alone.
        EXPECT_EQ(rig.csr.written(TLP_CSR_SIAGEN), r.csr15);
        EXPECT_EQ(rig.sc.opmode, TLP_OM_ST | TLP_OM_SR | 0x400000u);
        EXPECT_EQ(rig.csr.written(TLP_CSR_OPMODE).back(), rig.sc.opmode);
    }
}

TEST(tlp_media, sia_link_status) {
    struct row {
        const char* what;
        int chip;
        int word;
        int type;
        uint32_t act_mask, act_data;
        uint32_t csr12, csr15;
        int status;
    };
    // The CSR12 link bits mean failure when set: 0x4 for 10baseT and 0x2 for 100baseTX. The
    // "100baseTX link" row sets only the 10 Mb/s bit, which must not count. In the last two rows
    // the indicator in CSR15 decides against CSR12: link is up although 0x2 is set, and down
    // although it is clear. Status 0 means that the 21041 gives no valid answer for AUI.
    const row rows[] = {
        {"10baseT link", TULIP_CHIP_21041, E | IFM_10_T, 0, 0, 0, 0x0, 0, 3},
        {"10baseT link fail", TULIP_CHIP_21041, E | IFM_10_T, 0, 0, 0, 0x4, 0, 1},
        {"100baseTX link fail", TULIP_CHIP_21143, E | IFM_100_TX, 2, 0, 0, 0x2, 0, 1},
        {"100baseTX link", TULIP_CHIP_21143, E | IFM_100_TX, 2, 0, 0, 0x4, 0, 3},
        {"AUI activity on a 21041", TULIP_CHIP_21041, E | IFM_10_5, 0, 0, 0, 0x100, 0, 0},
        {"AUI activity on a 21143", TULIP_CHIP_21143, E | IFM_10_5, 2, 0, 0, 0x100, 0, 3},
        {"AUI quiet on a 21143", TULIP_CHIP_21143, E | IFM_10_5, 2, 0, 0, 0x0, 0, 1},
        {"symbol port indicator down", TULIP_CHIP_21143, E | IFM_100_TX, 4, 0x8, 0x8, 0x0, 0x0, 1},
        {"symbol port indicator up", TULIP_CHIP_21143, E | IFM_100_TX, 4, 0x8, 0x8, 0x2, 0x8, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        Rig rig(r.chip);
        struct tlp_media_info tm {};
        tm.type = r.type;
        tm.act_mask = r.act_mask;
        tm.act_data = r.act_data;
        one_medium(rig, r.word, &tm);
        rig.csr.csr[TLP_CSR_SIASTAT] = r.csr12;
        rig.csr.csr[TLP_CSR_SIAGEN] = r.csr15;
        struct ifmediareq req {};
        tlp_sia_get(&rig.sc, &req);
        EXPECT_EQ(req.ifm_status, r.status);
        EXPECT_EQ(req.ifm_active, r.word);
        // The link flag in the state has to agree with the status handed to the caller.
        EXPECT_EQ((rig.sc.flags & tlpf::link_up) != 0, (r.status & IFM_ACTIVE) != 0);
        if (r.word == (E | IFM_10_5) && r.status == 3) {
            // The activity bit is latched, so it is written back as 1 to clear it, and a later
            // poll reports new activity only.
            EXPECT_EQ(rig.csr.written(TLP_CSR_SIASTAT), (std::vector<uint32_t>{0x100}));
        }
        ifmedia_removeall(&rig.sc.mii.media);
    }
}

TEST(tlp_media, print_skips_mii_media_and_names_the_nway_medium) {
    Rig rig(TULIP_CHIP_21143);
    struct tlp_media_info tp {}, mii {};
    tp.name = "10baseT";
    mii.type = TLP_ROM_MB_21142_MII;
    mii.name = "mii";
    ifmedia_init(&rig.sc.mii.media, 0, tlp_mediachange, tlp_mediastatus);
    ifmedia_add(&rig.sc.mii.media, E | IFM_10_T, 0, &tp);
    // Instance 1 keeps this entry apart from the built-in media. It is the record's MII type that
    // keeps "mii" out of the printed line.
    ifmedia_add(&rig.sc.mii.media, E | IFM_100_TX | (1 << IFM_ISHIFT), 0, &mii);
    // This entry has no record to take a name from, so printing "auto" must work from the media
    // word alone.
    ifmedia_add(&rig.sc.mii.media, E | IFM_AUTO, 0, nullptr);
    host::console_take();
    tlp_print_media(rig.sc.dev, &rig.sc.mii.media);
    EXPECT_EQ(host::console_take(), "tlp0: 10baseT, auto\n");
    ifmedia_removeall(&rig.sc.mii.media);
}

TEST(tlp_media, sia_fixup_masks_the_macronix_and_lite_on_values) {
    struct row {
        int chip;
        uint32_t sia[3];
    };
    // For the Macronix chip, 0x7f3f & 0x711c6 is 0x1106 and 0x8 & 0x37 is 0, so the third value is
    // masked away entirely. The 21143 row checks that another chip's values pass through
    // unchanged.
    for (row r : {row{TULIP_CHIP_MX98713A, {0x1, 0x7f3f & 0x711c6, 0x8 & 0x37}},
                  row{TULIP_CHIP_21143, {0xef01, 0x7f3f, 0x3f8}}}) {
        SCOPED_TRACE(r.chip);
        Rig rig(r.chip);
        struct tlp_media_info tm {};
        tm.sia[0] = 0xef01;
        tm.sia[1] = 0x7f3f;
        tm.sia[2] = 0x3f8;
        if (r.chip == TULIP_CHIP_MX98713A) tm.sia[2] = 0x8;
        one_medium(rig, E | IFM_10_T, &tm);
        tlp_sia_fixup(r.chip, &rig.sc.mii.media);
        EXPECT_EQ(tm.sia[0], r.sia[0]);
        EXPECT_EQ(tm.sia[1], r.sia[1]);
        EXPECT_EQ(tm.sia[2], r.sia[2]);
        ifmedia_removeall(&rig.sc.mii.media);
    }
}

// The media methods read a leaf only when it lies whole within the copy
// (a heap block of exactly its size here, so a read past it is caught).
TEST(tlp_media, leaves_running_past_the_copy_are_not_parsed) {
    {
        // A block of 127 bytes from offset 113.
        auto rom = tlp_test::isv_rom({{0, 110}}, 110, {0x00, 0x08, 1, 0xff, 0x02, 0x00});
        // The block's first byte, 0xff, sits at 113 and claims 127 more bytes, while the copy ends
        // at 128.
        put16(rom, TLP_ROM_CRC32_CHECKSUM, 0xffff);
        Rig rig(TULIP_CHIP_21143);
        rig.set_rom(rom, 6);
        host::console_take();
        tlp_2114x_isv_tmsw_init(&rig.sc);
        EXPECT_EQ(host::console_take(), "tlp0: unable to locate info leaf in SROM\n");
        // The 21143 has no fixed list to fall back on, so the whole leaf is refused and the media
        // list stays empty.
        EXPECT_TRUE(rig.media_words().empty());
    }
    {
        // SIA values from offset 126.
        auto rom = tlp_test::isv_rom({{0, 122}}, 122, {0x00, 0x00, 1, 0x40});
        put16(rom, TLP_ROM_CRC32_CHECKSUM, 0xffff);
        // The media byte 0x40 at offset 125 announces six value bytes, 126 to 131, but the last
        // byte of the copy is 127. The 21041 then uses its fixed list instead of an empty one.
        Rig rig(TULIP_CHIP_21041);
        rig.set_rom(rom, 6);
        tlp_21041_tmsw_init(&rig.sc);
        EXPECT_EQ(rig.media_words(),
                  (std::vector<int>{E | IFM_10_T, E | IFM_10_T | IFM_FDX, E | IFM_10_2, E | IFM_10_5}));
    }
}

TEST(tlp_media, reset_blocks_unknown_types_and_codes_are_reported_and_skipped) {
    // A reset block, a block of type 9, an SIA block with code 0x3f, and
    // an SIA block for 10baseT.
    const std::vector<uint8_t> leaf = {0x00, 0x08, 4,    0x81, 0x05, 0x81, 0x09, 0x86, 0x02, 0x3f, 0, 0,
                                       0,    0,    0x86, 0x02, 0x00, 0,    0,    0,    0};
    // A block takes one byte more than the length in the low seven bits of its first byte, so
    // these four take 2, 2, 7 and 7 bytes. A wrong step over a skipped block would lose the
    // 10baseT block at the end.
    Rig rig(TULIP_CHIP_21143);
    rig.set_rom(leaf_rom(leaf), 6);
    host::console_take();
    tlp_2114x_isv_tmsw_init(&rig.sc);
    // The SIA block with code 0x3f is dropped without a message; only the reset block and the
    // unknown type are reported.
    EXPECT_EQ(host::console_take(),
              "tlp0: 21143 reset block\ntlp0: unknown ISV media block type 0x09\ntlp0: 10baseT, auto\n");
    EXPECT_EQ(rig.media_words(), (std::vector<int>{E | IFM_10_T, E | IFM_AUTO}));
    // The types of the skipped reset block and of block type 9 leave no bit here.
    EXPECT_EQ(rig.sc.media_seen, 1 << TLP_ROM_MB_21142_SIA);
}

// A 21140 board without 10baseT starts on its first medium.
TEST(tlp_media, a_21140_without_10baset_starts_on_its_first_medium) {
    const std::vector<uint8_t> leaf = {0x00, 0x08, 0x1f, 2, 0x03, 0x09, 0x01, 0x80, 0x05, 0x09, 0x01, 0x80};
    Rig rig(TULIP_CHIP_21140A);
    rig.set_rom(leaf_rom(leaf), 6);
    tlp_2114x_isv_tmsw_init(&rig.sc);
    // The connection word is the same 0x0800 that gives 10baseT on the earlier 21140 board; with
    // that medium absent, the first list entry becomes current.
    EXPECT_EQ(rig.current_word(), E | IFM_100_TX);
    // Command word 0x8001 has bit 0 set, giving port select 0x40000, and media code 5 is the
    // full-duplex form, which adds 0x200.
    EXPECT_EQ(rig.record(E | IFM_100_TX | IFM_FDX)->media_opmode, 0x40200u);
}
