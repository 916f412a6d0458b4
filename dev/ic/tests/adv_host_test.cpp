// The AdvanSys chip library against the emulator's chip (emu/dev/advansys):
// bring-up with its EEPROM rules and clamps, the microcode load, requests
// through queue blocks to disks on the emulated bus, the room rules, halt
// codes, completions, abort and bus reset.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dev/ic/advlib.h"
#include "dev/ic/advmcode.h"
#include "dev/scsi/advansys.h"
#include "dev/scsi/options.h"
#include "tests/host/host_autoconf.h"

namespace {

// The window runs from 0x100000 up to but not including 0x200000. An address below it, such as a 0
// left in a segment, is refused by Mem, so the DMA fails and does not hit test data.
constexpr uint32_t kMemBase = 0x100000, kMemSize = 1 << 20;

// Host memory as the chip's DMA sees it: bus address a is bytes[a - kMemBase], so 0x102000 is
// index 0x2000. A transfer that does not fit whole is refused and copies nothing.
class Mem final : public emu::DmaPort {
public:
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kMemSize);
    bool dma_read(uint32_t a, void* out, size_t n) override {
        // The first test has to come first, because a - kMemBase is unsigned and would wrap for a
        // lower address. At 0x1ffe00 a transfer of 512 bytes ends exactly at kMemSize and passes;
        // 513 bytes are refused.
        if (a < kMemBase || a - kMemBase + n > kMemSize) return false;
        memcpy(out, &bytes[a - kMemBase], n);
        return true;
    }
    bool dma_write(uint32_t a, const void* in, size_t n) override {
        if (a < kMemBase || a - kMemBase + n > kMemSize) return false;
        memcpy(&bytes[a - kMemBase], in, n);
        return true;
    }
    // No range check here, unlike the DMA calls: the address must lie inside the window.
    uint8_t* at(uint32_t a) { return &bytes[a - kMemBase]; }
};

class Disk final : public emu::scsi::Medium {
public:
    explicit Disk(size_t n) : data(n) {
        // At the start of block b the term i * 7 is a multiple of 256, so the first byte is b
        // itself, and the same offset in the next block is one higher. Data that lands in the
        // wrong segment therefore compares unequal. The pattern repeats after 256 blocks.
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 512);
    }
    uint64_t size() const override { return data.size(); }
    bool read(uint64_t off, void* buf, size_t n) override {
        // Neither read nor write checks the range; the caller has to stay within size().
        memcpy(buf, &data[off], n);
        return true;
    }
    bool write(uint64_t off, const void* buf, size_t n) override {
        memcpy(&data[off], buf, n);
        return true;
    }
    std::vector<uint8_t> data;
};

// The callback receives no Rig, so completions gather in a global. Each record is copied, and the
// Rig constructor empties the list, so building a second Rig drops what the first one had
// collected.
std::vector<asc_done_info> g_done;
void record_done(struct asc_unit_state*, struct asc_done_info* d) { g_done.push_back(*d); }

// A chip on a bus with a disk at target 0 (and whatever else a test adds),
// its registers behind a bus-space tag whose accesses first let the
// virtual time the library has waited pass.
struct Rig {
    // The chip is built on clock, bus and mem, so they are declared before it and destroyed after
    // it.
    emu::Clock clock;
    emu::scsi::Bus bus{clock};
    Mem mem;
    std::vector<std::unique_ptr<Disk>> disks;
    std::unique_ptr<emu::AdvChip> chip;
    struct bus_space tag = {};
    struct asc_unit_state sc = {};
    // How much of host::delay_total_us has already been run on the clock. It starts at 0 for each
    // Rig, while the total is global, so the first register access runs the clock by whatever the
    // total then holds.
    unsigned long seen_us = 0;
    // The interrupt line's level as the chip last reported it; run() polls it, nothing calls
    // AscISR from the listener.
    bool irq = false;

    explicit Rig(const emu::AdvChip::Options& o = {}, const emu::scsi::BusTargetConfig& t0 = {}) {
        // The disk is on the bus before the chip exists, so no test sees a chip with an empty bus.
        add_disk(0, t0);
        chip = std::make_unique<emu::AdvChip>(clock, bus, mem, o);
        chip->set_irq_listener([this](bool l) { irq = l; });
        // The lambdas below capture nothing, since they must convert to plain function pointers,
        // and find the Rig through this cookie. The cookie, the irq listener and sc.sc_iot hold
        // addresses inside this object, so a Rig must not be copied or moved.
        tag.bs_cookie = this;
        tag.bs_r_1 = [](void* t, bus_space_handle_t, bus_size_t off) {
            return static_cast<uint8_t>(static_cast<Rig*>(t)->rd(off, 1));
        };
        tag.bs_r_2 = [](void* t, bus_space_handle_t, bus_size_t off) {
            return static_cast<uint16_t>(static_cast<Rig*>(t)->rd(off, 2));
        };
        tag.bs_w_1 = [](void* t, bus_space_handle_t, bus_size_t off, uint8_t v) { static_cast<Rig*>(t)->wr(off, 1, v); };
        tag.bs_w_2 = [](void* t, bus_space_handle_t, bus_size_t off, uint16_t v) {
            static_cast<Rig*>(t)->wr(off, 2, v);
        };
        sc.sc_iot = &tag;
        sc.bus_type = ASC_IS_PCI;
        sc.pci_device_id = o.product;
        // A first value only: init() overwrites it with the version it reads from the chip.
        sc.chip_version = o.chip_version;
        g_done.clear();
    }
    // Adds a disk of 256 KiB, which is 512 blocks of 512 bytes. The Rig owns the medium and the
    // logical unit gets a bare pointer to it. If the attach fails, the assertion returns from
    // here, not from the test that called.
    void add_disk(unsigned id, const emu::scsi::BusTargetConfig& cfg = {}) {
        disks.push_back(std::make_unique<Disk>(256 * 1024));
        auto t = std::make_unique<emu::scsi::Target>();
        t->attach(0, emu::scsi::make_lun(emu::scsi::lun_defaults(emu::scsi::LunConfig::Type::Disk), disks.back().get()));
        std::string err;
        ASSERT_TRUE(bus.attach(id, std::move(t), cfg, err)) << err;
    }
    void sync() {
        // Runs just the new part of the wait: with 1500 us in total and 1000 already seen, the
        // clock moves by 500.
        if (host::delay_total_us > seen_us) clock.run_for_us(host::delay_total_us - seen_us);
        seen_us = host::delay_total_us;
    }
    uint32_t rd(bus_size_t off, unsigned size) {
        sync();
        return chip->read(static_cast<unsigned>(off), size);
    }
    void wr(bus_size_t off, unsigned size, uint32_t v) {
        sync();
        chip->write(static_cast<unsigned>(off), size, v);
    }
    // The bring-up adv_init and adv_attach run; the init result.
    int init(int* eep_warn = nullptr) {
        // The chip is halted and its status cleared before the library touches it, so a second
        // bring-up would also start from a stopped chip.
        wr(ASC_REG_CTRL, 1, CC_HALT);
        wr(ASC_REG_STATUS, 2, 0);
        sc.chip_version = static_cast<uint8_t>(rd(ASC_REG_CHIP_VER, 1));
        AscInitASC_SOFTC(&sc);
        // The EEPROM step's warning is kept apart from the result: a bad checksum can warn while
        // init() still returns 0. A test that cares passes eep_warn.
        const int w = AscInitFromEEP(&sc);
        if (eep_warn) *eep_warn = w;
        AscInitFromASC_SOFTC(&sc);
        // Must be set before AscInitDriver, which leaves the address in the chip's LRAM. The
        // buffer sits near the top of the window, above the sense buffer at 0xfe000 and clear of
        // the segments Req lays out from 0x2000 up.
        sc.overrun_buf = kMemBase + 0xff000;
        sc.isr_callback = record_done;
        return AscInitDriver(&sc);
    }
    // Lets time pass, serving interrupts, until `n` completions or `ms`.
    void run(size_t n, int ms = 2000) {
        // n counts completions since the Rig was built, not since this call, so a test that has
        // one already waits for its second with run(2). If n is reached at entry no time passes.
        // Running out of time is not a failure here; the caller checks g_done.
        for (int i = 0; i < ms && g_done.size() < n; ++i) {
            // Time is advanced the way the library's own waits do it, by raising the total; sync()
            // then runs the clock 1 ms and may change irq, which is why irq is tested after it.
            host::delay_total_us += 1000;
            sync();
            if (irq) AscISR(&sc);
        }
    }
};

// A request for target 0 with `segs` scatter/gather entries of `each`
// bytes, at scattered addresses.
struct Req {
    // The constructor points q at cdb and sg of the same object, so a Req must stay at its address
    // and live until its request is finished. Copying one would leave the copy's queue pointing
    // into the original.
    asc_scsi_queue q = {};
    asc_sg_head sg = {};
    uint8_t cdb[12] = {};
    Req(int target, uint8_t op, uint32_t lba, int blocks, int segs, uint32_t each, uint32_t key = 0x1000) {
        // The ten-byte READ (0x28) and WRITE (0x2a) layout: block address in bytes 2 to 5 and
        // block count in bytes 7 and 8, high byte first. Block 0x100000 becomes 00 10 00 00.
        cdb[0] = op;
        cdb[2] = static_cast<uint8_t>(lba >> 24);
        cdb[3] = static_cast<uint8_t>(lba >> 16);
        cdb[4] = static_cast<uint8_t>(lba >> 8);
        cdb[5] = static_cast<uint8_t>(lba);
        cdb[7] = static_cast<uint8_t>(blocks >> 8);
        cdb[8] = static_cast<uint8_t>(blocks);
        q.cdbptr = cdb;
        q.cdb_len = 10;
        // The target is given twice, as a bit and as a number: target 2 has target_id 0x04 and
        // target_ix 2.
        q.target_id = static_cast<uint8_t>(1u << target);
        q.target_ix = static_cast<uint8_t>(target);
        // The key comes back as ccb_ptr in the completion, which is how a test tells its requests
        // apart.
        q.ccb_ptr = key;
        q.tag_code = MSG_SIMPLE_Q_TAG;
        q.sense_addr = kMemBase + 0xfe000;
        q.sense_len = 32;
        // With segs 0 the request carries no list and QC_SG_HEAD stays clear, which makes it a
        // direct transfer with zero address and count. RoomRules uses this form.
        if (segs) {
            sg.entry_cnt = static_cast<uint16_t>(segs);
            // Entry 0 is at 0x102000, entry 1 at 0x104000, and so on, so entries of up to 8 KiB do
            // not overlap and are never adjacent.
            for (int i = 0; i < segs; ++i) sg.sg_list[i] = {kMemBase + 0x2000u * static_cast<uint32_t>(i + 1), each};
            q.sg_head = &sg;
            q.cntl = QC_SG_HEAD;
        }
    }
};

TEST(AdvLib, BringsTheChipUpAndStartsTheLoadedMicrocodeAt0x80) {
    uint32_t image_sum = 0;
    // The size is in bytes and the image is an array of 16-bit words, so 2302 bytes are 1151
    // words. This sum covers the whole image, unlike the one the library leaves in LRAM, which is
    // checked further down.
    for (unsigned i = 0; i < asc_mcode_size / 2u; ++i) image_sum += asc_mcode[i];
    EXPECT_EQ(asc_mcode_size, 2302);
    EXPECT_EQ(image_sum, asc_mcode_chksum);
    Rig r;
    EXPECT_EQ(AscFindSignature(&r.tag, 0), 1);
    // Starts at a value that init() has to replace, so the 0 checked below is one it wrote.
    int warn = -99;
    ASSERT_EQ(r.init(&warn), 0);
    EXPECT_EQ(warn, 0);
    EXPECT_EQ(r.chip->pc(), 0x80);
    EXPECT_FALSE(r.chip->halted());
    // The date and version are read at byte offsets 0x44 and 0x46 of the image, halved to index
    // words.
    EXPECT_EQ(r.sc.mcode_date, asc_mcode[0x44 / 2]);
    EXPECT_EQ(r.sc.mcode_version, asc_mcode[0x46 / 2]);
    EXPECT_EQ(r.chip->lram_word(ASCV_MCODE_SIZE_W), 2302);
    uint32_t code_sum = 0;
    // Word 0x40 is byte 0x80, the address the program counter starts at. The words before it are
    // left out of this checksum, and the 32-bit sum is cut to 16 bits for the comparison.
    for (int i = 0x40; i < 1151; ++i) code_sum += asc_mcode[i];
    EXPECT_EQ(r.chip->lram_word(ASCV_MCODE_CHKSUM_W), static_cast<uint16_t>(code_sum));
    // The buffer was given at offset 0xff000 and the chip gets an address 8 bytes above that; this
    // reads the low half of it, 0xf008.
    EXPECT_EQ(r.chip->lram_word(ASCV_OVERRUN_PADDR_D), static_cast<uint16_t>(kMemBase + 0xff008));
    // The free list starts at block 1, so a free head of 1 later in these tests means an untouched
    // or rebuilt list.
    EXPECT_EQ(r.chip->lram_word(ASCV_FREE_Q_HEAD_W), 1);
    EXPECT_EQ(r.sc.max_total_qng, 240);
    EXPECT_EQ(r.sc.chip_scsi_id, 7);
    // Host interrupts are on once the microcode runs.
    EXPECT_NE(r.rd(ASC_REG_CFG_LW, 2) & ASC_CFG0_HOST_INT_ON, 0u);
}

TEST(AdvLib, AMicrocodeWhoseSumDiffersIsNotStarted) {
    Rig r;
    // Address 0x100 lies above 0x80, inside the part of the code the checksum covers, so the
    // loaded sum no longer matches. The chip has to stay halted, since the code in its LRAM is not
    // what was sent.
    r.chip->stick_lram(0x100, 0xffff);
    EXPECT_EQ(r.init(), 2);
    EXPECT_TRUE(r.chip->halted());
}

// ---- EEPROM images.

std::vector<uint8_t> image(const uint8_t cfg[26], uint16_t lsw, uint16_t msw, int sum_fix) {
    // Lays out 64 words: the two chip configuration words first, the 13 configuration words at 32
    // to 44, and the checksum at 45. The sum runs over those 15 words, modulo 65536; the remaining
    // words stay 0 and do not count.
    std::vector<uint16_t> w(64, 0);
    w[0] = lsw;
    w[1] = msw;
    uint16_t s = static_cast<uint16_t>(lsw + msw);
    for (int i = 0; i < 13; ++i) {
        // Byte pairs are joined low byte first: 0x0f, 0xff gives 0xff0f.
        w[32 + i] = static_cast<uint16_t>(cfg[2 * i] | cfg[2 * i + 1] << 8);
        s = static_cast<uint16_t>(s + w[32 + i]);
    }
    // sum_fix 0 stores the right sum and 1 stores it off by one; another value is stored as it is,
    // as the 0xaa55 case needs.
    w[45] = sum_fix == 0 ? s : sum_fix == 1 ? static_cast<uint16_t>(s + 1) : static_cast<uint16_t>(sum_fix);
    std::vector<uint8_t> b;
    for (uint16_t x : w) b.push_back(static_cast<uint8_t>(x)), b.push_back(static_cast<uint8_t>(x >> 8));
    return b;
}

std::string write_temp(const std::vector<uint8_t>& b) {
    // mkstemp writes the chosen name over the X's, so this has to be a writable array. The file
    // stays behind until the caller unlinks it.
    char name[] = "/tmp/adv_eepromXXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    close(fd);
    return name;
}

TEST(AdvLib, EepromChecksumRules) {
    uint8_t cfg[26] = {};
    // The cases expect these back: byte 2 as the tag mask 0x03, byte 4 as 64 queues, byte 5 as 12
    // tags, and the low digit of byte 9 as chip ID 5. They differ from the built-in 0x00, 240, 32
    // and 7, so it shows which source was used.
    cfg[0] = 0x0f, cfg[1] = 0xff, cfg[2] = 0x03, cfg[3] = 0xff, cfg[4] = 64, cfg[5] = 12, cfg[9] = 0x45;
    cfg[24] = 0xff, cfg[25] = 0xff;
    // A configuration whose 15 words sum to 0 (the last block word balances it).
    uint8_t zero[26] = {};
    {
        uint16_t s = 0;
        memcpy(zero, cfg, 26);
        for (int i = 0; i < 12; ++i) s = static_cast<uint16_t>(s + (zero[2 * i] | zero[2 * i + 1] << 8));
        // The last word is the negative of the other twelve: if they add up to 0x1234 it is
        // 0xedcc, and together they give 0x10000, which is 0 in 16 bits. The two configuration
        // words must be 0 for this to hold, as the call to image() below makes them.
        const uint16_t last = static_cast<uint16_t>(0 - s);
        zero[24] = static_cast<uint8_t>(last), zero[25] = static_cast<uint8_t>(last >> 8);
    }
    // A bad sum is handled by chip version: version 9 keeps the stored values, warns and repairs
    // the EEPROM, while version 11 falls back to the defaults without a warning. A computed sum of
    // 0 has to be stored as 0xaa55; stored as 0 it counts as bad, so a block of nothing but zeros
    // does not pass.
    struct Case {
        const char* what;
        const uint8_t* cfg;
        int sum_fix;
        uint8_t chipver;
        int warn;
        bool rewritten;
        uint8_t tag_allowed, id;
        int queues, tags;
    } cases[] = {
        {"good sum", cfg, 0, 9, 0, false, 0x03, 5, 64, 12},
        {"bad sum, version 9: stored values, warning, write-back", cfg, 1, 9, ASC_WARN_EEPROM_CHKSUM, true, 0x03, 5, 64,
         12},
        {"bad sum, version 11: built-in defaults, no write-back", cfg, 1, 11, 0, false, 0x00, 7, 240, 32},
        {"sum 0 stored as 0", zero, 0, 9, ASC_WARN_EEPROM_CHKSUM, true, 0x03, 5, 64, 12},
        {"sum 0 stored as 0xaa55", zero, 0xaa55, 9, 0, false, 0x03, 5, 64, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = write_temp(image(c.cfg, 0, 0, c.sum_fix));
        emu::AdvChip::Options o;
        o.chip_version = c.chipver;
        o.product = 0x1200;
        o.eeprom_path = path;
        // Lets the chip's EEPROM writes reach the file, from which the second Rig below reads the
        // repaired image.
        o.eeprom_rw = true;
        Rig r(o);
        std::string err;
        ASSERT_TRUE(r.chip->load_eeprom(err)) << err;
        int warn = -1;
        ASSERT_EQ(r.init(&warn), 0);
        EXPECT_EQ(warn, c.warn);
        EXPECT_EQ(r.chip->eeprom_writes() > 0, c.rewritten);
        EXPECT_EQ(r.sc.cmd_qng_enabled, c.tag_allowed);
        EXPECT_EQ(r.sc.chip_scsi_id, c.id);
        EXPECT_EQ(r.sc.max_total_qng, c.queues);
        EXPECT_EQ(r.sc.max_tag_qng[3], c.tags);
        // The chip runs at the configured ID, with its interrupts on again.
        EXPECT_EQ((r.rd(ASC_REG_CFG_LW, 2) >> 8) & 7, c.id);
        EXPECT_NE(r.rd(ASC_REG_CFG_LW, 2) & ASC_CFG0_HOST_INT_ON, 0u);
        if (c.rewritten) {
            // The file holds the repaired image: the next start is clean.
            emu::AdvChip::Options again = o;
            // A separate bus and chip on the same file, so the repaired values can only have come
            // through it.
            Rig r2(again);
            ASSERT_TRUE(r2.chip->load_eeprom(err)) << err;
            int warn2 = -1;
            ASSERT_EQ(r2.init(&warn2), 0);
            EXPECT_EQ(warn2, 0);
            // The repair happens once: a start from a good image writes nothing.
            EXPECT_EQ(r2.chip->eeprom_writes(), 0u);
            EXPECT_EQ(r2.sc.max_total_qng, c.queues);
        }
        unlink(path.c_str());
    }
}

TEST(AdvLib, QueueAndTagCountsAreClampedAndFollowTheLram) {
    // With large LRAM the counts are held to their limits: 5 queues rise to 9, 2 tags to 4, 250
    // queues drop to 240, and 30 tags drop to the 20 queues there are. With small LRAM version 9
    // gets 20 and 16, version 10 gets 16 and 8; there the last row even raises 9 queues to 16.
    struct Case {
        uint8_t queues, tags;
        bool large;
        uint8_t chipver;
        int want_queues, want_tags;
    } cases[] = {
        {5, 2, true, 9, 9, 4},       {250, 32, true, 9, 240, 32}, {20, 30, true, 9, 20, 20},
        {240, 32, false, 9, 20, 16}, {240, 32, false, 10, 16, 8}, {9, 64, false, 10, 16, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.queues) << "/" << int(c.tags) << (c.large ? " large" : " small")
                                        << " version " << int(c.chipver));
        uint8_t cfg[26] = {};
        cfg[0] = cfg[1] = cfg[3] = 0xff;
        cfg[4] = c.queues, cfg[5] = c.tags, cfg[9] = 0x47, cfg[24] = cfg[25] = 0xff;
        const std::string path = write_temp(image(cfg, 0, 0, 0));
        emu::AdvChip::Options o;
        o.chip_version = c.chipver;
        o.large_lram = c.large;
        o.eeprom_path = path;
        Rig r(o);
        std::string err;
        ASSERT_TRUE(r.chip->load_eeprom(err));
        ASSERT_EQ(r.init(), 0);
        // The read below looks at the link byte of the last block: with 20 queues that is 0x4000 +
        // 64 * 20 = 0x4500, and 0xff there ends the chain.
        EXPECT_EQ(r.sc.max_total_qng, c.want_queues);
        EXPECT_EQ(r.sc.max_tag_qng[0], c.want_tags);
        // The queue layout fits the LRAM it found.
        EXPECT_EQ(r.chip->lram_word(0x4000 + 64 * c.want_queues) & 0xff, 0xff);
        unlink(path.c_str());
    }
}

// ---- Requests.

TEST(AdvLib, ScatterGatherListsTakeContinuationBlocksAndLandTheData) {
    // The head block carries the first entry and each continuation block up to seven more. Eight
    // entries take 1 + 1 = 2 blocks, nine take 1 + 2 = 3, and fifty take 1 + 7 = 8.
    struct Case {
        int segs;
        int queues;
    } cases[] = {{1, 1}, {2, 2}, {8, 2}, {9, 3}, {50, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.segs);
        Rig r;
        ASSERT_EQ(r.init(), 0);
        Req q(0, 0x28, 3, c.segs, c.segs, 512);
        ASSERT_EQ(AscExeScsiQueue(&r.sc, &q.q), 1);
        EXPECT_EQ(r.sc.cur_total_qng, c.queues);
        // A list of one entry is turned into a direct transfer, and the library clears the flag in
        // the caller's own request to do so.
        EXPECT_EQ((q.q.cntl & QC_SG_HEAD) != 0, c.segs > 1);
        r.run(1);
        ASSERT_EQ(g_done.size(), 1u);
        EXPECT_EQ(g_done[0].d_stat, QD_NO_ERROR);
        EXPECT_EQ(g_done[0].ccb_ptr, 0x1000u);
        // The continuation blocks have to come back together with the head, or the count would
        // stay above 0.
        EXPECT_EQ(r.sc.cur_total_qng, 0);
        // Segment i must hold disk block 3 + i; swapped or skipped entries show because
        // neighbouring blocks differ in each byte.
        for (int i = 0; i < c.segs; ++i)
            EXPECT_EQ(memcmp(r.mem.at(kMemBase + 0x2000u * (i + 1)), &r.disks[0]->data[(3 + i) * 512], 512), 0)
                << "segment " << i;
    }
}

TEST(AdvLib, WritesThroughAListReachTheDisk) {
    Rig r;
    ASSERT_EQ(r.init(), 0);
    Req q(0, 0x2a, 10, 9, 9, 512);
    // Each segment gets its own fill value, so the disk shows which segment reached which block.
    for (int i = 0; i < 9; ++i) memset(r.mem.at(kMemBase + 0x2000u * (i + 1)), 0x30 + i, 512);
    ASSERT_EQ(AscExeScsiQueue(&r.sc, &q.q), 1);
    r.run(1);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].d_stat, QD_NO_ERROR);
    // Before the write this byte of block 10 + i held 0xc6 + i by the disk's pattern, so 0x30 + i
    // can only come from the request.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(r.disks[0]->data[(10 + i) * 512 + 100], 0x30 + i);
}

// Nine entries need 3 blocks, so a list fits at 235 in use (235 + 3 + 2 = 240) and is refused at
// 236. A refused list leaves its need, 3, as the shortage unless a larger one, such as 5, is
// already noted. That shortage then holds back direct transfers: 236 + 2 + 3 is 241. An urgent
// request gets in at 238, where a plain one does not.
TEST(AdvLib, RoomRules) {
    // Direct transfers need current + shortage + 3 within the maximum; lists
    // current + needed + 2.  With 240 queues and 237 in use a direct
    // transfer still fits (240 >= 237 + 0 + 3).
    struct Case {
        int cur, shortage, segs;
        bool urgent;
        int want;
        int shortage_after;
    } cases[] = {
        {237, 0, 0, false, 1, 0}, {238, 0, 0, false, 0, 0}, {236, 2, 0, false, 0, 2}, {238, 0, 0, true, 1, 0},
        {235, 0, 9, false, 1, 0}, {236, 0, 9, false, 0, 3},  {236, 5, 9, false, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cur << "+" << c.shortage << " segs " << c.segs);
        Rig r;
        ASSERT_EQ(r.init(), 0);
        // The counts are planted; no request is outstanding and the chip's own blocks are free.
        // The answer therefore comes from the library's arithmetic, not from a free list that has
        // run dry.
        r.sc.cur_total_qng = static_cast<uint8_t>(c.cur);
        r.sc.last_q_shortage = static_cast<uint8_t>(c.shortage);
        Req q(0, 0x28, 0, c.segs ? c.segs : 1, c.segs, 512);
        if (c.urgent) q.q.cntl |= QC_URGENT;
        EXPECT_EQ(AscExeScsiQueue(&r.sc, &q.q), c.want);
        if (c.want == 0) {
            EXPECT_EQ(r.chip->lram_word(ASCV_FREE_Q_HEAD_W), 1) << "nothing written";
        }
        // A list that gets in clears the shortage; a direct transfer leaves it as it was.
        if (c.want == 1 && c.segs > 1) {
            EXPECT_EQ(r.sc.last_q_shortage, 0);
        } else {
            EXPECT_EQ(r.sc.last_q_shortage, c.shortage_after);
        }
    }
}

TEST(AdvLib, ARunOfCommandsReusesTheBlocksTheDoneListReturns) {
    Rig r;
    ASSERT_EQ(r.init(), 0);
    std::vector<std::unique_ptr<Req>> reqs;
    // A third of the requests take 3 blocks and the others 1, so 600 requests use 200 * 3 + 400 =
    // 1000 blocks. That is over four times the 240 there are, so a block lost on return would soon
    // make a request fail.
    for (int i = 0; i < 600; ++i) {
        const int n = i % 3 == 0 ? 9 : 1;
        reqs.push_back(std::make_unique<Req>(0, 0x28, i % 100, n, n, 512, 0x2000 + i));
        ASSERT_EQ(AscExeScsiQueue(&r.sc, &reqs.back()->q), 1) << i;
        // Waits for each completion before the next request, so one request is outstanding at a
        // time.
        r.run(static_cast<size_t>(i + 1));
        ASSERT_EQ(g_done.size(), static_cast<size_t>(i + 1));
        EXPECT_EQ(g_done.back().d_stat, QD_NO_ERROR) << i;
    }
    EXPECT_EQ(r.sc.cur_total_qng, 0);
    EXPECT_EQ(r.sc.err_code, 0);
}

TEST(AdvLib, CompletionsMapTheTargetsAnswers) {
    Rig r;
    r.add_disk(2);
    ASSERT_EQ(r.init(), 0);
    // Absent target: selection time-out.
    Req absent(5, 0x28, 0, 1, 1, 512, 0x3000);
    // Nothing is attached at target 5. The failure is the host side's, so it is reported in h_stat
    // and not as a SCSI status.
    ASSERT_EQ(AscExeScsiQueue(&r.sc, &absent.q), 1);
    r.run(1);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].d_stat, QD_WITH_ERROR);
    EXPECT_EQ(g_done[0].h_stat, QHSTA_M_SEL_TIMEOUT);
    // A buffer larger than what the target sends: the short transfer is
    // reported as success with the remainder.
    Req shortread(2, 0x28, 0, 1, 1, 1024, 0x3001);
    ASSERT_EQ(AscExeScsiQueue(&r.sc, &shortread.q), 1);
    r.run(2);
    ASSERT_EQ(g_done.size(), 2u);
    EXPECT_EQ(g_done[1].d_stat, QD_NO_ERROR);
    EXPECT_EQ(g_done[1].h_stat, 0);
    // One block of 512 bytes into a buffer of 1024 leaves 512.
    EXPECT_EQ(g_done[1].remain_bytes, 512u);
    // Past the end: CHECK CONDITION, the sense fetched into the block's
    // sense address after the host's halt service.
    memset(r.mem.at(kMemBase + 0xfe000), 0, 32);
    // The disk has 512 blocks, so 0x100000 is far past its end.
    Req beyond(2, 0x28, 0x100000, 1, 1, 512, 0x3002);
    ASSERT_EQ(AscExeScsiQueue(&r.sc, &beyond.q), 1);
    r.run(3);
    ASSERT_EQ(g_done.size(), 3u);
    EXPECT_EQ(g_done[2].d_stat, QD_WITH_ERROR);
    // The transfer itself went well, so h_stat is 0 and the refusal appears just in s_stat.
    EXPECT_EQ(g_done[2].h_stat, 0);
    EXPECT_EQ(g_done[2].s_stat, SCSI_CHECK);
    // Fixed-format sense data: 0x70 in the low seven bits of byte 0 is a current error, and the
    // low four bits of byte 2 are the sense key. The buffer was zeroed above, so both values come
    // from this fetch.
    EXPECT_EQ(r.mem.at(kMemBase + 0xfe000)[0] & 0x7f, 0x70);
    EXPECT_EQ(r.mem.at(kMemBase + 0xfe000)[2] & 0x0f, SKEY_ILLEGAL_REQUEST);
    EXPECT_EQ(r.sc.cur_total_qng, 0);
}

// Done blocks whose LRAM does not add up are logged with the library's
// error code and not followed further: no completion from a broken list or
// an unknown status, no count below zero.
TEST(AdvLib, InconsistentDoneBlocksAreRecordedNotTrusted) {
    // Each kind is planted in a finished request before the host looks at it. A broken link or
    // status suppresses the completion; a wrong count does not, because the block itself is still
    // good.
    enum class Break { ListLink, Status, Count };
    struct Case {
        Break what;
        uint16_t code;
        size_t completions;
    } cases[] = {{Break::ListLink, ASCQ_ERR_SG_Q_LINKS, 0}, {Break::Status, ASCQ_ERR_Q_STATUS, 0},
                 {Break::Count, ASCQ_ERR_CUR_QNG, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Rig r;
        ASSERT_EQ(r.init(), 0);
        Req q(0, 0x28, 0, 9, 9, 512);
        ASSERT_EQ(AscExeScsiQueue(&r.sc, &q.q), 1);
        // The library fills in q_no with the number of the head block it used.
        const int head = q.q.q_no;
        // The chip finishes; the host has not served it yet.
        host::delay_total_us += 100000;
        // Lets the chip finish through sync() and not run(), because run() would call AscISR
        // before the damage is planted.
        r.sync();
        ASSERT_TRUE(r.irq);
        // Queue blocks are 64 bytes each from LRAM address 0x4000, so block 1 is at 0x4040.
        const uint32_t qa = 0x4000 + 64u * head;
        switch (c.what) {
        // The low byte of the first word is the link to the next block. 0xff ends the chain at the
        // head, although nine entries need two more blocks.
        case Break::ListLink: r.chip->set_lram_word(qa, static_cast<uint16_t>(r.chip->lram_word(qa) | 0xff)); break;
        case Break::Status:
            // The status is the low byte of the word at offset 2; the high byte is kept, so just
            // the status is wrong.
            r.chip->set_lram_word(qa + 2, static_cast<uint16_t>((r.chip->lram_word(qa + 2) & 0xff00) | 0x21));
            break;
        // Three blocks come back while the count says 1. Subtracting them in eight bits would give
        // 254, above the maximum of 240, which the last check of the loop would catch.
        case Break::Count: r.sc.cur_total_qng = 1; break;
        }
        AscISR(&r.sc);
        EXPECT_EQ(r.sc.err_code, c.code);
        EXPECT_EQ(r.chip->lram_word(ASCV_ASCDVC_ERR_CODE_W), c.code);
        EXPECT_EQ(g_done.size(), c.completions);
        EXPECT_LE(r.sc.cur_total_qng, r.sc.max_total_qng);
    }
}

TEST(AdvLib, ATargetsSdtrWithOffset20IsAnsweredWithOffset15) {
    emu::scsi::BusTargetConfig t;
    // A period of 25 stands for 100 ns in the message's units of 4 ns. The offset of 20 is above
    // the 15 the library agrees to, so it has to answer with a message of its own.
    t.sync_period = 25;
    t.sync_offset = 20;
    t.initiate_sdtr = true;
    t.disconnect = emu::scsi::BusTargetConfig::Disconnect::Never;
    Rig r({}, t);
    ASSERT_EQ(r.init(), 0);
    Req q(0, 0x28, 0, 1, 1, 512);
    ASSERT_EQ(AscExeScsiQueue(&r.sc, &q.q), 1);
    r.run(1);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].d_stat, QD_NO_ERROR);
    // The halt service's answer: SDTR with the period and offset 15.
    EXPECT_EQ(r.chip->lram_word(ASCV_MSGOUT_BEG), 0x0301);
    // The words hold the message low byte first: 0x0301 is 01 03, an extended message of 3 bytes,
    // 0x1901 is 01 19, SDTR with period 25, and the low byte of the next word is the offset.
    EXPECT_EQ(r.chip->lram_word(ASCV_MSGOUT_BEG + 2), 0x1901);
    EXPECT_EQ(r.chip->lram_word(ASCV_MSGOUT_BEG + 4) & 0xff, 15);
    EXPECT_NE(r.sc.sdtr_done & 0x01, 0);
    // The target has taken the lower offset too, so both ends agree.
    EXPECT_EQ(r.bus.agreement(0).offset, 15);
    // The halt code is back to 0 once the halt has been served.
    EXPECT_EQ(r.chip->lram_word(ASCV_HALTCODE_W), 0);
}

TEST(AdvLib, AbortTakesBackAReadyQueueAndTheBlocksComeBack) {
    Rig r;
    ASSERT_EQ(r.init(), 0);
    r.chip->silence(r.chip->commands() + 1, 1);  // the next command never answers
    Req q(0, 0x28, 0, 1, 1, 512, 0x4000);
    ASSERT_EQ(AscExeScsiQueue(&r.sc, &q.q), 1);
    // Passes 50 ms to show that the request really is stuck before it is aborted.
    r.run(1, 50);
    ASSERT_TRUE(g_done.empty());
    // The abort delivers the completion itself: g_done is filled on return, with no run() in
    // between.
    EXPECT_EQ(AscAbortCCB(&r.sc, 0x4000), 1);
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].d_stat, QD_ABORTED_BY_HOST);
    EXPECT_EQ(g_done[0].ccb_ptr, 0x4000u);
    // The aborted block goes through the done list without a second
    // completion, and its queue is free again.
    r.run(2, 100);
    // run() was asked for two completions, so the full 100 ms passed and a second one would have
    // been seen.
    EXPECT_EQ(g_done.size(), 1u);
    EXPECT_EQ(r.sc.cur_total_qng, 0);
    // The key is no longer in a block, so a repeated abort finds nothing and returns 0.
    EXPECT_EQ(AscAbortCCB(&r.sc, 0x4000), 0);
}

TEST(AdvLib, BusResetRebuildsTheQueuesAndRestarts) {
    Rig r;
    ASSERT_EQ(r.init(), 0);
    r.chip->silence(r.chip->commands() + 1, 1);
    // Nine entries hold 3 blocks, so the reset has continuation blocks to recover as well as a
    // head.
    Req q(0, 0x28, 0, 1, 9, 512);
    ASSERT_EQ(AscExeScsiQueue(&r.sc, &q.q), 1);
    // The count is compared with its value just before the call, so resets during bring-up do not
    // matter.
    const uint64_t resets = r.bus.resets();
    EXPECT_EQ(AscResetBus(&r.sc), 1);
    EXPECT_EQ(r.bus.resets(), resets + 1);
    // The count, the free head and the program counter are back at their values after bring-up.
    EXPECT_EQ(r.sc.cur_total_qng, 0);
    EXPECT_EQ(r.chip->lram_word(ASCV_FREE_Q_HEAD_W), 1);
    EXPECT_EQ(r.chip->pc(), 0x80);
    EXPECT_FALSE(r.chip->halted());
    // And it runs commands again.
    Req again(0, 0x28, 0, 1, 1, 512, 0x5000);
    ASSERT_EQ(AscExeScsiQueue(&r.sc, &again.q), 1);
    r.run(1);
    // One completion, and it is a good one: the request that was pending at the reset does not get
    // a completion record through the callback.
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(g_done[0].d_stat, QD_NO_ERROR);
}

TEST(AdvLib, InquiryHandlingTurnsOnTagsAndSyncBySupport) {
    Rig r;
    ASSERT_EQ(r.init(), 0);
    // Allows tags for each target. Without its bit in this mask a target that supports them would
    // not get them.
    r.sc.cmd_qng_enabled = 0xff;
    // Byte 4 is the number of bytes after it: 36 in all, less the first 5, is 31.
    uint8_t inq[36] = {0x00, 0x00, 0x02, 0x02, 31, 0, 0, 0x12};
    memcpy(inq + 8, "SORVIK  DISK            1.0 ", 28);
    struct Case {
        uint8_t flags;
        int len;
        bool tags, sync;
    } cases[] = {{0x12, 36, true, true}, {0x02, 36, true, false}, {0x10, 36, false, true}, {0x12, 7, false, false}};
    // The cases share one Rig, so a false also shows that the bit an earlier case had set is
    // cleared. In byte 7, 0x02 is command queuing and 0x10 synchronous transfer. With a length of
    // 7 that byte is not part of the data, so 0x12 in it counts for nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.flags) << " len " << c.len);
        inq[7] = c.flags;
        // Target 1, hence the mask 0x02 in the checks below.
        AscInquiryHandling(&r.sc, 1, inq, c.len);
        EXPECT_EQ((r.sc.use_tagged_qng & 0x02) != 0, c.tags);
        EXPECT_EQ((r.sc.init_sdtr & 0x02) != 0, c.sync);
        if (c.tags) {
            // With tags on, the target's limit rises to its tag count.
            EXPECT_EQ(r.sc.max_dvc_qng[1], r.sc.max_tag_qng[1]);
            EXPECT_EQ(r.chip->lram_word(ASCV_USE_TAGGED_QNG_B) >> 8 & 0x02, 0) << "byte 0x4a is the low byte";
            EXPECT_NE(r.chip->lram_word(ASCV_USE_TAGGED_QNG_B) & 0x02, 0);
        }
    }
}

}  // namespace

namespace {

// A completion the chip reports for a CCB the glue does not have in use is
// counted and dropped; the machine goes on.
TEST(AdvGlue, ACompletionForACcbNotInUseIsCountedAndDropped) {
    struct device dev = {};
    memcpy(dev.dv_xname, "adv0", 5);
    struct asc_unit_state sc = {};
    sc.sc_dev = &dev;
    struct adv_ccb idle = {};
    idle.hashkey = 0x2000;
    // Puts the CCB in the bucket its key hashes to, so that the lookup finds it; its other fields
    // are zero, so it is not marked in use.
    sc.sc_ccbhash[(0x2000 >> ADV_CCB_HASH_SHIFT) & (ADV_CCB_HASH_SIZE - 1)] = &idle;
    struct asc_done_info d = {};
    d.d_stat = QD_NO_ERROR;
    // Three ways to miss: a CCB that is known but idle, a key that no CCB has, and key 0.
    for (uint32_t key : {0x2000u, 0x4242u, 0u}) {
        d.ccb_ptr = key;
        adv_narrow_isr_callback(&sc, &d);
    }
    EXPECT_EQ(sc.sc_stray_done, 3u);
    // The stray completion leaves the idle CCB in the hash, ready to be used later.
    EXPECT_EQ(adv_ccb_phys_kv(&sc, 0x2000), &idle);
    EXPECT_EQ(adv_ccb_phys_kv(&sc, 0x2200), nullptr);
}

}  // namespace
