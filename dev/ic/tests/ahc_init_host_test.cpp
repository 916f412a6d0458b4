// The aic7xxx download, restart, critical-section stepping, per-target
// defaults and controller description, on the fake chip: small images
// that show each download rule, and the built-in image written out for
// the independent checker (tools/ahc-seq-check.py).

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ic/aic7xxx_init_seam.h"
#include "dev/ic/aic7xxx_seq.h"
#include "dev/ic/aic7xxxvar.h"
#include "dev/ic/tests/ahc_fake_chip.h"
#include "dev/ic/tests/ahc_init_rig.h"
#include "sys/kmem.h"
#include "tests/host/host_kernel.h"

using namespace ahc_test;

namespace {

using Rig = InitRig;

// A stored instruction (the Ultra2 encoding, bit 31 = immediate is a
// download constant).
uint32_t alu(unsigned op, unsigned dst, unsigned src, unsigned imm, bool konst = false) {
    return imm | src << 8 | dst << 17 | op << 27 | (konst ? 0x80000000u : 0);
}
uint32_t jump(unsigned op, unsigned addr, unsigned src = 0x6a, unsigned imm = 0, bool konst = false) {
    return imm | src << 8 | addr << 17 | op << 27 | (konst ? 0x80000000u : 0);
}
constexpr unsigned OR = 0, AND = 1, ADD = 3, BMOV = 6, JMP = 8, JNZ = 13, CALL = 11;

struct Image {
    std::vector<uint8_t> bytes;
    std::vector<struct ahc_patch> patches;
    std::vector<struct ahc_critical_section_range> crit;
    struct ahc_seq_image img {};
    Image(const std::vector<uint32_t>& prog, std::vector<struct ahc_patch> p,
          std::vector<struct ahc_critical_section_range> c = {})
        : patches(std::move(p)), crit(std::move(c)) {
        for (uint32_t w : prog)
            for (int s = 0; s < 32; s += 8) bytes.push_back((uint8_t)(w >> s));
        img = {bytes.data(), (unsigned)prog.size(), patches.data(), (unsigned)patches.size(), crit.data(),
               (unsigned)crit.size()};
    }
};

// Fields of an older chip's compressed word.
unsigned c_op(uint32_t w) { return (w >> 25) & 0xf; }
unsigned c_addr(uint32_t w) { return (w >> 16) & 0x1ff; }
unsigned c_imm(uint32_t w) { return w & 0xff; }

int parity(uint32_t w) { return __builtin_popcount(w) & 1; }

}  // namespace

// A false patch leaves its range out (and its nested entry with it); every
// jump lands on the instruction it aimed at in the stored program.
TEST(ahc, DownloadLeavesOutFalsePatchesAndRelocatesJumps) {
    Rig r(F7870);  // not twin, not wide: conditions 2 and 20 are false
    r.init();
    Image im(
        {
            alu(OR, 0x3a, 0x6a, 8),     // 0
            jump(JMP, 6),               // 1: over the removed range, to stored 6
            alu(OR, 0x1f, 0x1f, 8),     // 2  } twin (false) { 2, 3, 4 }
            alu(OR, 0x1f, 0x1f, 9),     // 3  }   wide (nested, skipped with it)
            jump(JMP, 3),               // 4  }
            alu(AND, 0x57, 0x57, 1),    // 5: 8-bit only (true)
            alu(ADD, 0x4d, 0x6a, 1),    // 6
            jump(JNZ, 0),               // 7: backwards past nothing removed
            jump(CALL, 3),              // 8: into the removed range: the next kept one (stored 5)
        },
        {{ahc_patch2_func, 2, 3, 2}, {ahc_patch20_func, 3, 1, 1}, {ahc_patch15_func, 5, 1, 1}});
    ahc_seq_image_set(&im.img);
    r.reload();
    auto w = r.words();
    ASSERT_EQ(w.size(), 6u);
    EXPECT_EQ(r.ahc->instruction_count, 6u);
    EXPECT_EQ(c_op(w[1]), JMP);
    EXPECT_EQ(c_addr(w[1]), 3u);  // stored 6 is downloaded 3rd (0, 1, 5, 6, ...)
    EXPECT_EQ(c_imm(w[2]), 1u);   // stored 5 kept
    EXPECT_EQ(c_addr(w[4]), 0u);
    EXPECT_EQ(c_op(w[5]), CALL);
    EXPECT_EQ(c_addr(w[5]), 2u);  // stored 5
    // Loading ends with the sequencer started at address 0 in fast mode.
    EXPECT_EQ(r.chip.written(SEQCTL).front(), PERRORDIS | FAILDIS | FASTMODE | LOADRAM);
    EXPECT_EQ(r.chip.regs[SEQCTL], FASTMODE);
    EXPECT_EQ(r.chip.seqaddr, 0u);
}

// Patches evaluated against the adapter: the same image, two chips.
TEST(ahc, DownloadChoosesByChipClass) {
    Image im({alu(OR, 1, 1, 1), alu(OR, 2, 2, 2), alu(OR, 3, 3, 3), alu(OR, 4, 4, 4)},
             {{ahc_patch1_func, 1, 1, 1}, {ahc_patch15_func, 2, 1, 1}});
    struct Case {
        uint32_t features;
        std::vector<unsigned> kept_imms;
    } cases[] = {{F7880, {1, 3, 4}}, {F7890, {1, 2, 4}}};
    for (const auto& c : cases) {
        Rig r(c.features);
        r.init();
        ahc_seq_image_set(&im.img);
        r.reload();
        std::vector<unsigned> imms;
        for (uint32_t w : r.words()) imms.push_back(w & 0xff);
        EXPECT_EQ(imms, c.kept_imms) << std::hex << c.features;
    }
}

// Flagged immediates take the download constants; the S/G prefetch count
// is the cache-line size but at least 16.
TEST(ahc, DownloadConstantsFollowTheCacheLine) {
    Image im({alu(OR, 0x10, 0x6a, 0, true), alu(OR, 0x10, 0x6a, 1, true), alu(OR, 0x10, 0x6a, 2, true),
              alu(OR, 0x10, 0x6a, 3, true), alu(OR, 0x10, 0x6a, 4, true), alu(OR, 0x10, 0x6a, 5, true),
              alu(OR, 0x10, 0x6a, 6, true), jump(JNZ, 0, 0x9b, 4, true), alu(OR, 0x10, 0x6a, 4)},
             {});
    struct Case {
        int cacheline;
        std::vector<unsigned> imms;
    } cases[] = {
        {0, {0, 1, 0xff, 0x00, 16, 0xf0, 15, 16, 4}},
        {8, {0, 1, 7, 0xf8, 16, 0xf0, 15, 16, 4}},
        {32, {0, 1, 31, 0xe0, 32, 0xe0, 31, 32, 4}},
        {64, {0, 1, 63, 0xc0, 64, 0xc0, 63, 64, 4}},
    };
    for (const auto& c : cases) {
        Rig r(F7880);
        r.init();
        r.ahc->pci_cachesize = c.cacheline;
        ahc_seq_image_set(&im.img);
        r.reload();
        auto w = r.words();
        ASSERT_EQ(w.size(), c.imms.size());
        for (size_t i = 0; i < w.size(); i++) {
            EXPECT_EQ(w[i] & 0xff, c.imms[i]) << "cache line " << c.cacheline << ", instruction " << i;
            EXPECT_EQ(w[i] >> 29, 0u) << "the flag bit does not reach an older chip";
        }
    }
}

// Ultra2-class chips take every word with odd parity; the built-in image.
TEST(ahc, Ultra2DownloadHasOddParity) {
    for (uint32_t f : {F7890, F7892}) {
        Rig r(f);
        r.init();
        r.ahc->pci_cachesize = 32;
        r.reload();
        auto w = r.words();
        ASSERT_GT(w.size(), 500u);
        for (size_t i = 0; i < w.size(); i++) ASSERT_EQ(parity(w[i]), 1) << "word " << i;
    }
}

// A one-byte block move becomes an AND with 0xff where there is no
// command channel; a longer one cannot be downloaded there.
TEST(ahc, BlockMovesOnBothChipClasses) {
    Image one({alu(BMOV, 0xa4, 0x40, 1)}, {});
    Rig old(F7880);
    old.init();
    ahc_seq_image_set(&one.img);
    old.reload();
    ASSERT_EQ(old.words().size(), 1u);
    EXPECT_EQ(c_op(old.words()[0]), AND);
    EXPECT_EQ(c_imm(old.words()[0]), 0xffu);
    EXPECT_EQ((old.words()[0] >> 16) & 0xff, 0xa4u);

    ahc_seq_image_set(nullptr);
    Rig cmdchan(F7895);
    cmdchan.init();
    ahc_seq_image_set(&one.img);
    cmdchan.reload();
    EXPECT_EQ(c_op(cmdchan.words()[0]), BMOV);

    Image four({alu(BMOV, 0xa0, 0x44, 4)}, {});
    ahc_seq_image_set(nullptr);
    Rig bad(F7880);
    bad.init();
    ahc_seq_image_set(&four.img);
    HOST_EXPECT_PANIC(bad.reload(), "ahc0: BMOV not supported");

    Image op7({7u << 27}, {});
    ahc_seq_image_set(nullptr);
    Rig bad7(F7890);
    bad7.init();
    ahc_seq_image_set(&op7.img);
    HOST_EXPECT_PANIC(bad7.reload(), "Unknown opcode encountered in seq program");

    ahc_seq_image_set(nullptr);
    Image const7({alu(OR, 0x10, 0x6a, 7, true)}, {});
    Rig badc(F7880);
    badc.init();
    ahc_seq_image_set(&const7.img);
    HOST_EXPECT_PANIC(badc.reload(), "ahc0: download constant 7 out of range");
}

// Sections move with the code left out below them; one stored address
// can end a section and start the next.
TEST(ahc, CriticalSectionsAreRecordedInDownloadedAddresses) {
    Image im({alu(OR, 1, 1, 0), alu(OR, 2, 2, 0), alu(OR, 3, 3, 0), alu(OR, 4, 4, 0), alu(OR, 5, 5, 0),
              alu(OR, 6, 6, 0), alu(OR, 7, 7, 0), alu(OR, 8, 8, 0)},
             {{ahc_patch0_func, 1, 2, 1}}, {{3, 5}, {5, 7}, {0, 2}});
    Rig r(F7880);
    r.init();
    ahc_seq_image_set(&im.img);
    r.reload();
    // Stored 1 and 2 are gone: 3 -> 1, 5 -> 3, 7 -> 5.  The table is walked
    // in order, so the third entry (below the first) is never reached.
    ASSERT_EQ(r.ahc->num_critical_sections, 2u);
    EXPECT_EQ(r.ahc->critical_sections[0].begin, 1);
    EXPECT_EQ(r.ahc->critical_sections[0].end, 3);
    EXPECT_EQ(r.ahc->critical_sections[1].begin, 3);
    EXPECT_EQ(r.ahc->critical_sections[1].end, 5);
}

// Stepping out: single steps until the program address leaves every
// section (an address at a section's first instruction is outside).
namespace {

// Eight plain instructions with the section (3, 6).
Image section_image() {
    std::vector<uint32_t> prog;
    for (unsigned i = 0; i < 8; i++) prog.push_back(alu(OR, i, i, 0));
    return Image(prog, {}, {{3, 6}});
}

}  // namespace

TEST(ahc, StepOutStopsWhenTheAddressLeavesTheSections) {
    struct Case {
        uint16_t start;
        int steps;
    } cases[] = {{4, 0}, {5, 3}, {7, 1}, {8, 0}, {0, 0}, {1, 0}};
    Image im = section_image();
    for (const auto& c : cases) {
        Rig r(F7892 | AHC_WIDE);
        r.init();
        ahc_seq_image_set(&im.img);
        r.reload();
        ASSERT_EQ(r.ahc->num_critical_sections, 1u);
        r.chip.regs[SIMODE0] = 0x08;
        r.chip.regs[SIMODE1] = 0xa4;
        r.chip.hcntrl = PAUSE;
        r.chip.seqaddr = c.start;
        int steps = 0;
        uint8_t simode1_while_stepping = 0xee;
        r.chip.on_write = [&](unsigned reg, uint8_t v) {
            if (reg == HCNTRL && (v & PAUSE) == 0) {
                steps++;
                simode1_while_stepping = r.chip.regs[SIMODE1];
                EXPECT_NE(r.chip.regs[SEQCTL] & SEQ_STEP, 0);
                r.chip.seqaddr++;
                r.chip.hcntrl = PAUSE;  // one instruction, then paused again
            }
        };
        ahc_clear_critical_section(r.ahc);
        r.chip.on_write = nullptr;
        EXPECT_EQ(steps, c.steps) << "from address " << c.start;
        if (c.steps > 0) {
            EXPECT_EQ(simode1_while_stepping, ENBUSFREE);  // DT chip: bus free only
        }
        EXPECT_EQ(r.chip.regs[SIMODE0], 0x08);
        EXPECT_EQ(r.chip.regs[SIMODE1], 0xa4);
        EXPECT_EQ(r.chip.regs[SEQCTL] & SEQ_STEP, 0);
    }
}

TEST(ahc, StepOutOfASectionThatNeverEndsPanics) {
    Image im = section_image();
    Rig r(F7880);
    r.init();
    ahc_seq_image_set(&im.img);
    r.reload();
    r.chip.hcntrl = PAUSE;
    r.chip.seqaddr = 5;
    int steps = 0;
    r.chip.on_write = [&](unsigned reg, uint8_t v) {
        if (reg == HCNTRL && (v & PAUSE) == 0) {
            steps++;
            r.chip.hcntrl = PAUSE;  // a loop: the address never moves
        }
    };
    HOST_EXPECT_PANIC(ahc_clear_critical_section(r.ahc), "critical section loop");
    r.chip.on_write = nullptr;
    EXPECT_EQ(steps, AHC_MAX_CS_STEPS);
}

// Restart: bus state cleaned up, sequencer at 0, an unfinished SCB DMA's
// slot back on the free list.
TEST(ahc, RestartStartsTheSequencerClean) {
    Rig r(F7890);
    r.init();
    r.chip.regs[SCSISEQ_TEMPLATE] = 0x5a;
    r.chip.regs[SEQ_FLAGS2] = SCB_DMA | 0x80;
    r.chip.regs[SXFRCTL1] = BITBUCKET | 0x06;
    r.chip.regs[SCBPTR] = 3;
    r.chip.regs[FREE_SCBH] = 9;
    r.chip.seqaddr = 0x123;
    r.ahc->msgout_len = 3;
    r.ahc->msg_type = MSG_TYPE_INITIATOR_MSGOUT;
    ahc_restart(r.ahc);
    EXPECT_EQ(r.chip.regs[SCSISEQ], 0x5a & 0x32);
    EXPECT_EQ(r.chip.regs[MSG_OUT], MSG_NOOP);
    EXPECT_EQ(r.chip.regs[LASTPHASE], P_BUSFREE);
    EXPECT_EQ(r.chip.regs[SAVED_SCSIID], 0xff);
    EXPECT_EQ(r.chip.regs[SXFRCTL1], 0x06);
    EXPECT_EQ(r.chip.regs[SEQ_FLAGS2], 0x80);
    EXPECT_EQ(r.chip.regs[FREE_SCBH], 3);  // the slot of the interrupted DMA
    EXPECT_EQ(r.chip.slot(3)[SCB_NEXT - SCB_BASE], 9);
    EXPECT_EQ(r.chip.regs[SEQCTL], FASTMODE);
    EXPECT_EQ(r.chip.seqaddr, 0u);
    EXPECT_EQ(r.ahc->msgout_len, 0u);
    EXPECT_EQ(r.ahc->msg_type, MSG_TYPE_NONE);
    EXPECT_EQ(r.chip.hcntrl & PAUSE, 0);  // running again
}

// The description: speed, width and channels, the SCB count (with paging
// for a small SCB memory), cut to the buffer.
TEST(ahc, ControllerInfo) {
    struct Case {
        uint32_t chip, features, flags;
        unsigned slots;
        size_t len;
        const char* text;
    } cases[] = {
        {AHC_AIC7880 | AHC_PCI, AHC_ULTRA | AHC_WIDE, 0, 16, 100,
         "aic7880: Ultra Wide Channel A, SCSI Id=7, 16/253 SCBs"},
        {AHC_AIC7892 | AHC_PCI, F7892 | AHC_WIDE, 0, 255, 100,
         "aic7892: Ultra160 Wide Channel A, SCSI Id=7, 255 SCBs"},
        {AHC_AIC7890 | AHC_PCI, F7890, 0, 255, 100, "aic7890/91: Ultra2 Single Channel A, SCSI Id=7, 255 SCBs"},
        {AHC_AIC7770, AHC_TWIN, 1, 4, 100, "aic7770: Twin Channel, A SCSI Id=7, B SCSI Id=6, primary B, 4/253 SCBs"},
        {AHC_AIC7870 | AHC_PCI, 0, 0, 32, 24, "aic7870: Single Channel"},
        {AHC_AIC7870 | AHC_PCI, 0, 0, 32, 5, "aic7"},
    };
    for (const auto& c : cases) {
        Rig r(c.features, c.flags | AHC_USETARGETDEFAULTS, c.slots, c.chip);
        r.ahc->our_id_b = 6;
        r.init();
        char buf[100];
        memset(buf, 'x', sizeof buf);
        ahc_controller_info(r.ahc, buf, c.len);
        EXPECT_STREQ(buf, c.text);
    }
}

// Reset: the channel kind read back after the chip reset, the
// termination settings kept.
TEST(ahc, ResetFindsTheChannelKind) {
    struct Case {
        uint32_t chip;
        uint8_t sblkctl;
        int result;
        uint32_t features;
    } cases[] = {
        {AHC_AIC7880 | AHC_PCI, 0, 0, 0},
        {AHC_AIC7880 | AHC_PCI, SELWIDE, 0, AHC_WIDE},
        {AHC_AIC7880 | AHC_PCI, SELBUSB, 0, 0},  // a PCI chip has no channel-B select there
        {AHC_AIC7770, SELBUSB, 0, AHC_TWIN},
        {AHC_AIC7770, SELBUSB | SELWIDE, -1, 0},
    };
    for (const auto& c : cases) {
        Rig r(0, AHC_USEDEFAULTS, 16, c.chip);
        // The reset leaves the chip's kind in the block control register.
        r.chip.on_write = [&](unsigned reg, uint8_t v) {
            if (reg == HCNTRL && (v & CHIPRST) != 0) r.chip.regs[SBLKCTL] = c.sblkctl;
        };
        r.chip.regs[SXFRCTL1] = 0x21;
        EXPECT_EQ(ahc_reset(r.ahc), c.result);
        r.chip.on_write = nullptr;
        EXPECT_EQ(r.ahc->features, c.features);
        if (c.result == 0) {
            EXPECT_EQ(r.chip.written(SXFRCTL1).back(), 0x21);
        }
        ASSERT_GE(r.chip.written(HCNTRL).size(), 2u);
        EXPECT_EQ(r.chip.written(HCNTRL)[1], CHIPRST | PAUSE);
        r.ahc->features = 0;  // ahc_free's shutdown resets again
    }
}

TEST(ahc, FailedChipResetOnlyWarns) {
    Rig r(F7880);
    r.chip.reset_acked = false;
    EXPECT_EQ(ahc_reset(r.ahc), 0);
    EXPECT_EQ(r.chip.written(HCNTRL).back(), PAUSE);
    r.chip.reset_acked = true;
}

// ahc_init on a 16-slot SCB memory: paging, the spare SCB, the areas the
// sequencer is told of, empty queues and lists, the SCSI block.
TEST(ahc, InitSetsUpTheChipForTheSequencer) {
    Rig r(F7880 | AHC_WIDE, AHC_USEDEFAULTS);
    r.ahc->seltime = 0x10;
    r.init();
    EXPECT_EQ(r.ahc->scb_data->maxhscbs, 16);
    EXPECT_NE(r.ahc->flags & AHC_PAGESCBS, 0u);
    EXPECT_NE(r.ahc->flags & AHC_INITIATORROLE, 0u);
    EXPECT_EQ(r.ahc->features & AHC_TARGETMODE, 0u);
    ASSERT_NE(r.ahc->next_queued_scb, nullptr);
    EXPECT_EQ(r.chip.regs[NEXT_QUEUED_SCB], r.ahc->next_queued_scb->hscb->tag);
    uint32_t hscb = r.ahc->scb_data->hscb_busaddr, shared = (uint32_t)r.ahc->shared_data_busaddr;
    for (unsigned i = 0; i < 4; i++) {
        EXPECT_EQ(r.chip.regs[HSCB_ADDR + i], (uint8_t)(hscb >> 8 * i));
        EXPECT_EQ(r.chip.regs[SHARED_DATA_ADDR + i], (uint8_t)(shared >> 8 * i));
    }
    const uint8_t cmdsize[8] = {5, 9, 9, 0, 15, 11, 0, 0};
    EXPECT_EQ(0, memcmp(&r.chip.regs[CMDSIZE_TABLE], cmdsize, 8));
    for (unsigned i = 0; i < 256; i++) {
        ASSERT_EQ(r.ahc->qoutfifo[i], 0xff);
        ASSERT_EQ(r.ahc->qinfifo[i], 0xff);
    }
    EXPECT_EQ(r.chip.regs[WAITING_SCBH], 0xff);
    EXPECT_EQ(r.chip.regs[DISCONNECTED_SCBH], 0xff);
    EXPECT_EQ(r.chip.regs[SCSISEQ_TEMPLATE], 0x5a);
    EXPECT_EQ(r.chip.regs[MSG_OUT], MSG_NOOP);
    EXPECT_EQ(r.chip.regs[SCSIID], 7);
    EXPECT_EQ(r.chip.regs[SXFRCTL1], 0x10 | 0x06);  // selection time-out bits and the fixed ones
    EXPECT_EQ(r.chip.regs[SIMODE1], 0xa4);
    EXPECT_EQ(r.chip.regs[SXFRCTL0], 0x88);
    EXPECT_EQ(r.ahc->user_tagenable, 0xffff);
    EXPECT_EQ(r.ahc->num_critical_sections, 7u);
    EXPECT_EQ(r.chip.hcntrl & PAUSE, 0);  // the sequencer runs
    char buf[80];
    ahc_controller_info(r.ahc, buf, sizeof buf);
    EXPECT_STREQ(buf, "aic7880: Ultra Wide Channel A, SCSI Id=7, 16/253 SCBs");
}

TEST(ahc, InitWithQueueRegisters) {
    Rig r(F7890 | AHC_WIDE, AHC_USEDEFAULTS, 255);
    r.init();
    EXPECT_EQ(r.ahc->flags & AHC_PAGESCBS, 0u);  // 255 slots: no paging
    EXPECT_EQ(r.chip.regs[QOFF_CTLSTA], SCB_QSIZE_256);
    EXPECT_EQ(r.chip.regs[SCSIID_ULTRA2], 7);
    EXPECT_NE(r.chip.regs[SIMODE0] & ENIOERR, 0);
    EXPECT_EQ(r.chip.regs[TARGID], 0);
}

TEST(ahc, InitFailures) {
    {
        Rig r(F7880);
        // An SCB memory that holds nothing.
        r.chip.on_read = [](unsigned reg) { return reg >= SCB_BASE && reg < SCB_BASE + 64 ? 0xff : -1; };
        EXPECT_EQ(ahc_init(r.ahc), ENOMEM);
        r.chip.on_read = nullptr;
    }
    {
        Rig r(F7880);
        r.dma.alloc_fail_at = 0;  // the shared area
        EXPECT_EQ(ahc_init(r.ahc), ENOMEM);
    }
    {
        Rig r(F7880);
        r.dma.alloc_fail_at = 2;  // the sense buffers
        EXPECT_EQ(ahc_init(r.ahc), ENOMEM);
    }
}

// BIOS bytes through ahc_init.  On Ultra2-class chips a rate code of 0x0f
// means the BIOS left the older format: the rate field read as an older
// chip reads it (Ultra rows first for an Ultra target; the Ultra field
// 0x40 is 10 MHz), carried to the Ultra2 code of the same period; periods
// the Ultra2 rows lack become the slowest one.
TEST(ahc, BiosRatesBecomeUserSettings) {
    struct Case {
        uint32_t features;
        uint8_t rate, offset;
        bool ultra;
        uint8_t period, user_offset, width, ppr;
    };
    const uint32_t W2 = F7890 | AHC_WIDE;
    const Case cases[] = {
        // Ultra2, not negotiated: converted.
        {W2, 0x0f, 0, true, 12, 0xff, 0, 0},
        {W2, 0x1f, 0, true, 15, 0xff, 0, 0},
        {W2, 0x4f, 0, true, 25, 0xff, 0, 0},
        {W2, 0x8f, 0, false, 25, 0xff, 1, 0},
        {W2, 0x3f, 0, true, 43, 0xff, 0, 0},
        {W2, 0x7f, 0, false, 50, 0xff, 0, 0},
        // Ultra2, negotiated: the code and the offset byte.
        {W2, 0x83, 0x20, false, 10, 0xff, 1, 0},
        {W2, 0x03, 0, false, 0, 0, 0, 0},
        {W2, 0x80, 5, false, 50, 0xff, 1, 0},
        // DT chip: code 2 is the 80 MHz row, and DT is asked.
        {F7892 | AHC_WIDE, 0x42, 0x7f, false, 9, 0xff, 0, MSG_EXT_PPR_DT_REQ},
        // Older chips: rate field and offset in one byte.
        {F7880, 0x0f, 0, true, 12, 0xff, 0, 0},
        {F7880, 0x4f, 0, true, 25, 0xff, 0, 0},
        {F7880, 0x0f, 0, false, 25, 0xff, 0, 0},
        {F7880, 0x70, 0, false, 0, 0, 0, 0},
        {F7880 | AHC_WIDE, 0x88, 0, false, 25, 0xff, 1, 0},
        {F7880, 0x88, 0, false, 25, 0xff, 0, 0},  // narrow adapter: the wide bit is ignored
    };
    for (const auto& c : cases) {
        Rig r(c.features, 0);
        r.chip.regs[TARG_SCSIRATE + 3] = c.rate;
        r.chip.regs[TARG_OFFSET + 3] = c.offset;
        r.chip.regs[ULTRA_ENB] = c.ultra ? 0x08 : 0;
        r.chip.regs[DISC_DSB] = 0x02;  // target 1 may not disconnect
        r.init();
        const struct ahc_tmode_tstate* ts = r.ahc->enabled_targets[7];
        const struct ahc_initiator_tinfo& t = ts->transinfo[3];
        SCOPED_TRACE(testing::Message() << std::hex << "features 0x" << c.features << " rate 0x" << +c.rate);
        EXPECT_EQ(t.user.period, c.period);
        EXPECT_EQ(t.user.offset, c.user_offset);
        EXPECT_EQ(t.user.width, c.width);
        EXPECT_EQ(t.user.ppr_options, c.ppr);
        EXPECT_EQ(t.user.protocol_version, 4);
        EXPECT_EQ(t.goal.transport_version, 2);
        EXPECT_EQ(t.curr.offset, 0);
        EXPECT_EQ(ts->ultraenb, 0);
        EXPECT_EQ(ts->discenable & 0xff, 0xfd);
        EXPECT_EQ(r.ahc->user_discenable & 0xff, 0xfd);
    }
}

TEST(ahc, DefaultTargetSettingsWithoutBiosData) {
    Rig r(F7880 | AHC_WIDE, AHC_USEDEFAULTS);
    r.ahc->our_id = 3;  // the defaults make it 7
    r.chip.regs[TARG_SCSIRATE + 3] = 0x0f;  // not looked at
    r.init();
    EXPECT_EQ(r.ahc->our_id, 7);
    ASSERT_NE(r.ahc->enabled_targets[7], nullptr);
    for (unsigned t = 0; t < 16; t++) {
        const struct ahc_initiator_tinfo& ti = r.ahc->enabled_targets[7]->transinfo[t];
        EXPECT_EQ(ti.user.period, 9);
        EXPECT_EQ(ti.user.offset, 0xff);
        EXPECT_EQ(ti.user.width, 1);
        EXPECT_EQ(ti.user.protocol_version, 0);
    }
    EXPECT_EQ(r.ahc->enabled_targets[7]->discenable, 0xffff);
}

// A twin adapter: channel B's own ID has its own state, with its targets
// at 8-15; the BIOS bytes of targets 8-15 are channel B's 0-7.
TEST(ahc, TwinInitHasATstatePerChannel) {
    Rig r(AHC_TWIN, AHC_USETARGETDEFAULTS, 16, AHC_AIC7770);
    r.ahc->our_id_b = 7;  // the same ID on both channels
    r.init();
    struct ahc_tmode_tstate* a = r.ahc->enabled_targets[7];
    struct ahc_tmode_tstate* b = r.ahc->enabled_targets[7 + 8];
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(a->transinfo[3].user.offset, 0xff);
    EXPECT_EQ(b->transinfo[8 + 3].user.offset, 0xff);
    EXPECT_EQ(b->transinfo[3].user.offset, 0);  // channel A's targets are not B's
    struct ahc_tmode_tstate* ts;
    EXPECT_EQ(ahc_fetch_transinfo(r.ahc, 'B', 7, 3, &ts), &b->transinfo[11]);
    EXPECT_EQ(ts, b);
    // Another ID on channel B starts from channel B's own state.
    struct ahc_tmode_tstate* other = ahc_alloc_tstate(r.ahc, 3, 'B');
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(r.ahc->enabled_targets[3 + 8], other);
    EXPECT_EQ(other->transinfo[8 + 3].user.offset, 0xff);
    EXPECT_EQ(other->transinfo[3].user.offset, 0);
}

TEST(ahc, TstateAllocationCopiesTheMaster) {
    Rig r(F7880);
    r.init();
    struct ahc_tmode_tstate* master = r.ahc->enabled_targets[7];
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(ahc_alloc_tstate(r.ahc, 7, 'A'), master);  // our own ID's exists once
    master->transinfo[2].user.period = 12;
    master->transinfo[2].curr.period = 25;
    master->ultraenb = 0x4;
    master->discenable = 0x5;
    struct ahc_tmode_tstate* other = ahc_alloc_tstate(r.ahc, 3, 'A');
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(r.ahc->enabled_targets[3], other);
    EXPECT_EQ(other->transinfo[2].user.period, 12);
    EXPECT_EQ(other->transinfo[2].curr.period, 0);
    EXPECT_EQ(other->ultraenb, 0);
    EXPECT_EQ(other->discenable, 0x5);
    HOST_EXPECT_PANIC(ahc_alloc_tstate(r.ahc, 3, 'A'), "ahc0: ahc_alloc_tstate - Target already allocated");
}

// The built-in image's download for each chip class, written out with
// the critical sections the driver recorded, for tools/ahc-seq-check.py.
TEST(ahc_download, WritesProgramRamForTheChecker) {
    const char* dir = getenv("AHC_PROG_DUMP_DIR");
    std::string out = dir != nullptr ? dir : testing::TempDir();
    struct Class {
        const char* name;
        uint32_t chip, features, flags, bugs;
        int cacheline;
    } classes[] = {
        {"aic7770_twin", AHC_AIC7770, AHC_TWIN, AHC_INITIATORROLE | AHC_PAGESCBS | 1, 0, 0},
        {"aic7850", AHC_AIC7850 | AHC_PCI, 0x10101, AHC_INITIATORROLE | AHC_PAGESCBS, 0x25, 16},
        {"aic7870", AHC_AIC7870 | AHC_PCI, F7870, AHC_INITIATORROLE | AHC_PAGESCBS, 0x25, 32},
        {"aic7880_wide", AHC_AIC7880 | AHC_PCI, F7880 | AHC_WIDE, AHC_INITIATORROLE, 0x11, 0},
        {"aic7895", AHC_AIC7895 | AHC_PCI, F7895 | AHC_WIDE, AHC_INITIATORROLE | AHC_NEWEEPROM_FMT, 0x35, 64},
        {"aic7890", AHC_AIC7890 | AHC_PCI, F7890 | AHC_WIDE, AHC_INITIATORROLE | AHC_SCB_BTT, 0x06, 32},
        {"aic7892", AHC_AIC7892 | AHC_PCI, F7892 | AHC_WIDE, AHC_INITIATORROLE | AHC_39BIT_ADDRESSING, 0x40, 8},
    };
    (void)mkdir(out.c_str(), 0755);
    std::string manifest = out + "/ahc_download.manifest";
    FILE* mf = fopen(manifest.c_str(), "w");
    ASSERT_NE(mf, nullptr) << manifest;
    for (const auto& c : classes) {
        Rig r(c.features, AHC_USEDEFAULTS, 16, c.chip);
        r.init();
        r.ahc->flags = c.flags;
        r.ahc->bugs = c.bugs;
        r.ahc->pci_cachesize = c.cacheline;
        r.reload();
        std::string file = std::string(c.name) + ".bin";
        FILE* f = fopen((out + "/" + file).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(r.chip.program.data(), 1, r.chip.program.size(), f), r.chip.program.size());
        fclose(f);
        fprintf(mf, "%s 0x%x 0x%x 0x%x %d %s crit=", c.name, c.features, c.flags, c.bugs, c.cacheline, file.c_str());
        for (unsigned i = 0; i < r.ahc->num_critical_sections; i++)
            fprintf(mf, "%s%u-%u", i ? "," : "", r.ahc->critical_sections[i].begin, r.ahc->critical_sections[i].end);
        fprintf(mf, "\n");
        EXPECT_EQ(r.ahc->num_critical_sections, (unsigned)AHC_SEQ_CRITICAL_SECTIONS) << c.name;
    }
    fclose(mf);
}
