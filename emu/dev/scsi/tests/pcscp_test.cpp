// The Am53c974 model driven from the host as its driver drives it: core
// registers at every fourth port, the DMA engine with an MDL in the
// board's RAM, disks on the SCSI bus behind it, time run event by event.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/cats.h"
#include "dev/scsi/options.h"
#include "dev/scsi/pcscp.h"
#include "dev/scsi/tests/mem_medium.h"

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;
using scsi::MemMedium;
using scsi::Bus;

// Core registers and commands.
enum : unsigned { kTcl = 0, kTcm = 1, kFifo = 2, kCmd = 3, kStat = 4, kIntr = 5, kStep = 6, kFflag = 7, kTch = 14 };
enum : uint8_t { kDis = 0x20, kBs = 0x10, kFc = 0x08, kResel = 0x04, kSbr = 0x80 };
constexpr uint32_t kBusRam = 0x20000000;  // RAM offset 0 through the bridge's inbound window
// The list at 0x10000 takes 17 entries of 4 bytes, so it ends well below the data buffers that
// start at 0x20000.
constexpr uint32_t kMdl = 0x10000, kBuf = 0x20000;

// A whole board with the chip as PCI device 13 and one disk as SCSI target 1, LUN 0. Registers are
// reached through the host bridge, so the address decoding and bus mastering are exercised too.
struct Rig {
    explicit Rig(const Pcscp::Options& o = {}, scsi::BusTargetConfig tcfg = {}) : board(clock, config()) {
        auto bus = std::make_unique<Bus>(board.context().clock);
        std::vector<std::unique_ptr<scsi::Medium>> media;
        auto m = std::make_unique<MemMedium>(1 << 20);
        // The raw pointer is taken before the medium moves into the chip, which owns it from then
        // on, so it is good only while the board lives.
        disk = m.get();
        auto t = std::make_unique<scsi::Target>();
        t->attach(0, scsi::make_lun(scsi::lun_defaults(scsi::LunConfig::Type::Disk), disk));
        std::string err;
        EXPECT_TRUE(bus->attach(1, std::move(t), tcfg, err)) << err;
        media.push_back(std::move(m));
        auto c = std::make_unique<Pcscp>(board.context(), std::move(bus), std::move(media), o);
        chip = c.get();
        EXPECT_TRUE(board.context().pci.add(13, 0, chip));
        board.add_device(std::move(c));
        // The device must be on the PCI bus before this runs, since the BAR read below is assigned
        // here.
        board.firmware_configure();
        uint32_t cmdreg = cfg(0x04);
        // Bit 0 turns on I/O decoding and bit 2 bus mastering. Without them neither the register
        // window nor the DMA engine would work.
        set_cfg(0x04, cmdreg | 0x5);
        // The low two bits of an I/O BAR are flags, not address.
        io = cfg(0x10) & ~3u;
    }
    static BoardConfig config() {
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        return c;
    }
    uint32_t cfg(unsigned reg) {
        uint32_t v = 0;
        EXPECT_TRUE(board.read(Dc21285::kConfig0Base + (13u << 11) + reg, 4, v, Access::Read));
        return v;
    }
    void set_cfg(unsigned reg, uint32_t v) { EXPECT_TRUE(board.write(Dc21285::kConfig0Base + (13u << 11) + reg, 4, v)); }
    uint8_t r8(unsigned reg) {
        uint32_t v = 0;
        // Takes a register number, not an offset: register 7 is at io + 0x1c. The 32-bit accessors
        // below take a byte offset.
        EXPECT_TRUE(board.read(Dc21285::kIoBase + io + reg * 4, 1, v, Access::Read));
        return uint8_t(v);
    }
    void w8(unsigned reg, uint8_t v) { EXPECT_TRUE(board.write(Dc21285::kIoBase + io + reg * 4, 1, v)); }
    uint32_t r32(unsigned off) {
        uint32_t v = 0;
        EXPECT_TRUE(board.read(Dc21285::kIoBase + io + off, 4, v, Access::Read));
        return v;
    }
    void w32(unsigned off, uint32_t v) { EXPECT_TRUE(board.write(Dc21285::kIoBase + io + off, 4, v)); }
    void run_us(uint64_t us) { clock.run_for_us(us); }
    bool irq() { return chip->intx(); }
    // The latched interrupt: (interrupt register, step, status).
    struct Got {
        uint8_t intr, step, stat;
    };
    // Lets the chip work for 20 us, then collects the event. The interrupt register is read last
    // because reading it drops the interrupt and the latched state that goes with it.
    Got take() {
        run_us(20);
        EXPECT_TRUE(irq());
        Got g;
        g.stat = r8(kStat);
        g.step = r8(kStep) & 7;
        g.intr = r8(kIntr);
        return g;
    }
    void fifo(const Bytes& b) {
        for (uint8_t x : b) w8(kFifo, x);
    }
    // Splits a 24-bit count over three registers: 1024 becomes 0x00, 0x04, 0x00. It takes effect
    // when a command with bit 0x80 set loads it.
    void count(uint32_t n) {
        w8(kTcl, uint8_t(n));
        w8(kTcm, uint8_t(n >> 8));
        w8(kTch, uint8_t(n >> 16));
    }
    // An MDL for RAM buffer `off`, `n` bytes; starts the engine.
    void dma(uint32_t off, uint32_t n, bool to_mem) {
        const uint32_t first = kBusRam + off;
        uint32_t page = first & ~0xfffu;
        // Seventeen pages cover 64 KB from any offset within the first. For off 0x20234 the first
        // entry is 0x20020000, and the offset 0x234 goes into register 0x48.
        for (unsigned i = 0; i < 17; i++, page += 0x1000) std::memcpy(board.ram() + kMdl + 4 * i, &page, 4);
        w32(0x40, to_mem ? 0x80 : 0);
        w32(0x44, n);
        w32(0x48, first & 0xfff);
        w32(0x58, kBusRam + kMdl);
        // The direction and list bits are set with the engine idle, then repeated with the start
        // code 3: 0x90 then 0x93 towards memory, 0x10 then 0x13 towards the disk.
        w32(0x40, 0x10 | (to_mem ? 0x80 : 0));
        w32(0x40, 0x13 | (to_mem ? 0x80 : 0));
    }
    Bytes ram(uint32_t off, size_t n) { return Bytes(board.ram() + off, board.ram() + off + n); }
    // Selection without disconnection of target 1, CDB through the FIFO.
    Got select(const Bytes& cdb, uint8_t identify = 0x80) {
        // The status register's port takes the destination ID when written.
        w8(kStat, 1);
        fifo({identify});
        fifo(cdb);
        // Select with ATN sends one FIFO byte as the message and the rest as the CDB, so the FIFO
        // must be filled first.
        w8(kCmd, 0x42);
        return take();
    }
    // Status and COMMAND COMPLETE, then bus free.
    uint8_t finish() {
        // Makes the chip fetch the status and message bytes into the FIFO. The count of two
        // checked below also requires the FIFO to have been empty before.
        w8(kCmd, 0x11);
        Got g = take();
        EXPECT_EQ(g.intr, kFc);
        EXPECT_EQ(r8(kFflag) & 0x1f, 2);
        const uint8_t status = r8(kFifo);
        EXPECT_EQ(r8(kFifo), 0x00);  // COMMAND COMPLETE
        // The target holds the bus until its message is accepted; only then does the disconnect
        // interrupt come.
        w8(kCmd, 0x12);
        g = take();
        EXPECT_EQ(g.intr, kDis);
        return status;
    }

    // Declared before the board, which keeps using it, so that it is built first and destroyed
    // last.
    Clock clock;
    CatsBoard board;
    Pcscp* chip = nullptr;
    MemMedium* disk = nullptr;
    uint32_t io = 0;
};

// Carries the low 16 bits of the LBA and the low 8 bits of the block count, enough for the small
// transfers here.
Bytes read10(uint32_t lba, uint16_t blocks) { return {0x28, 0, 0, 0, uint8_t(lba >> 8), uint8_t(lba), 0, 0, uint8_t(blocks), 0}; }

TEST(Pcscp, IdentityAndIoWindow) {
    Rig r;
    EXPECT_EQ(r.cfg(0x00), 0x20201022u);
    EXPECT_EQ(r.cfg(0x08) >> 16, 0x0100u);
    EXPECT_TRUE(r.cfg(0x10) & 1);  // an I/O BAR
    r.w8(8, 0x17);
    EXPECT_EQ(r.r8(8), 0x17);
}

TEST(Pcscp, SelectionRunsTheCommandAndStatusEndsIt) {
    Rig r;
    const Rig::Got g = r.select({0, 0, 0, 0, 0, 0});
    EXPECT_EQ(g.intr, kFc | kBs);
    EXPECT_EQ(g.step, 4);
    EXPECT_EQ(g.stat & 7, 3);  // status phase
    EXPECT_FALSE(r.irq());
    EXPECT_EQ(r.finish(), 0x00);
    EXPECT_FALSE(r.irq());
}

TEST(Pcscp, ReadThroughTheMdlFromAnOffsetIntoAPage) {
    Rig r;
    Rig::Got g = r.select(read10(3, 2));
    ASSERT_EQ(g.stat & 7, 1);  // data in
    // The filler shows up any byte written outside the transfer.
    std::memset(r.board.ram() + kBuf, 0xee, 0x2000);
    r.count(1024);
    // 0x80 is a no-op with the DMA bit, which loads the count; 0x90 then starts the transfer in
    // the current phase, and the engine supplies the memory side.
    r.w8(kCmd, 0x80);
    r.w8(kCmd, 0x90);
    r.dma(kBuf + 0x234, 1024, true);
    g = r.take();
    EXPECT_EQ(g.intr, kBs);
    EXPECT_TRUE(g.stat & 0x10);  // terminal count
    EXPECT_EQ(g.stat & 7, 3);
    EXPECT_TRUE(r.r32(0x54) & 0x08);  // engine done
    EXPECT_EQ(r.ram(kBuf + 0x234, 1024), Bytes(r.disk->data.begin() + 3 * 512, r.disk->data.begin() + 5 * 512));
    EXPECT_EQ(r.ram(kBuf + 0x234 + 1024, 1)[0], 0xee);
    EXPECT_EQ(r.finish(), 0x00);
}

TEST(Pcscp, WriteThroughTheMdl) {
    Rig r;
    const uint8_t w10[] = {0x2a, 0, 0, 0, 0, 9, 0, 0, 1, 0};
    Rig::Got g = r.select(Bytes(w10, w10 + 10));
    ASSERT_EQ(g.stat & 7, 0);  // data out
    // Starting at 0xff0 puts 16 bytes in the first page and 496 in the second, so the engine has
    // to follow the list.
    for (int i = 0; i < 512; i++) r.board.ram()[kBuf + 0xff0 + i] = uint8_t(0x55 ^ i);
    r.count(512);
    r.w8(kCmd, 0x80);
    r.w8(kCmd, 0x90);
    r.dma(kBuf + 0xff0, 512, false);
    g = r.take();
    EXPECT_TRUE(g.stat & 0x10);
    EXPECT_EQ(Bytes(r.disk->data.begin() + 9 * 512, r.disk->data.begin() + 10 * 512), r.ram(kBuf + 0xff0, 512));
    EXPECT_EQ(r.finish(), 0x00);
}

// A short read that ends on an odd byte leaves it in the FIFO: the engine
// moves pairs and a blast does not reach it.
TEST(Pcscp, OddByteStaysInTheFifoAfterTheBlast) {
    Rig r;
    auto inquiry = [&](uint8_t alloc, uint32_t at) {
        Rig::Got g = r.select({0x12, 0, 0, 0, alloc, 0});
        EXPECT_EQ(g.stat & 7, 1);
        std::memset(r.board.ram() + at, 0xee, 16);
        r.count(16);
        r.w8(kCmd, 0x80);
        r.w8(kCmd, 0x90);
        r.dma(at, 16, true);
        return r.take();
    };
    Rig::Got g = inquiry(16, kBuf);
    EXPECT_TRUE(g.stat & 0x10);
    EXPECT_EQ(r.finish(), 0x00);
    const Bytes whole = r.ram(kBuf, 16);

    g = inquiry(7, kBuf + 0x100);
    EXPECT_EQ(g.intr, kBs);
    EXPECT_FALSE(g.stat & 0x10);
    // The count was 16 and the target sent 7, which leaves 9.
    EXPECT_EQ(r.r8(kTcl), 9);
    EXPECT_EQ(r.r8(kFflag) & 0x1f, 1);
    // Blast, with the direction and list bits kept. The six paired bytes reach memory; the seventh
    // has to be read from the FIFO by hand, which also empties it for the finish.
    r.w32(0x40, 0x91);
    EXPECT_TRUE(r.r32(0x54) & 0x20);
    EXPECT_EQ(r.ram(kBuf + 0x100, 6), Bytes(whole.begin(), whole.begin() + 6));
    EXPECT_EQ(r.ram(kBuf + 0x106, 1)[0], 0xee);
    EXPECT_EQ(r.r8(kFifo), whole[6]);
    EXPECT_EQ(r.finish(), 0x00);
}

TEST(Pcscp, AbsentTargetTimesOutWithADisconnect) {
    Rig r;
    r.w8(kStat, 5);
    r.fifo({0x80, 0, 0, 0, 0, 0, 0});
    r.w8(kCmd, 0x42);
    // Nothing at 200 ms and a disconnect by 260 ms brackets the selection time-out.
    r.run_us(200000);
    EXPECT_FALSE(r.irq());
    r.run_us(60000);
    const Rig::Got g = r.take();
    EXPECT_EQ(g.intr, kDis);
}

TEST(Pcscp, TargetLettingTheBusGoAfterTheCommandIsNoTimeout) {
    scsi::BusTargetConfig tc;
    scsi::BusTargetConfig::Fault f;
    f.kind = scsi::BusTargetConfig::Fault::Kind::BusFree;
    f.at = 1;
    tc.faults.push_back(f);
    Rig r({}, tc);
    const Rig::Got g = r.select(read10(0, 1));
    // A time-out gives the disconnect bit alone; here the function-complete bit and step 4 show
    // that the command was delivered first.
    EXPECT_EQ(g.intr, kFc | kDis);
    EXPECT_EQ(g.step, 4);
}

TEST(Pcscp, SelectAndStopLeavesTheTargetInMessageOut) {
    Rig r;
    r.w8(kStat, 1);
    r.fifo({0x80});
    r.w8(kCmd, 0x43);
    Rig::Got g = r.take();
    EXPECT_EQ(g.intr, kFc | kBs);
    EXPECT_EQ(g.step, 1);
    EXPECT_EQ(g.stat & 7, 6);
    // SDTR by DMA; ATN drops with its last byte.
    const uint8_t sdtr[] = {0x01, 0x03, 0x01, 25, 15};
    std::memcpy(r.board.ram() + kBuf, sdtr, 5);
    r.count(5);
    r.w8(kCmd, 0x80);
    r.w8(kCmd, 0x90);
    r.dma(kBuf, 5, false);
    g = r.take();
    EXPECT_EQ(g.stat & 7, 7);  // the target's answer, a byte at a time
    // Without the DMA bit, message in moves a single byte into the FIFO.
    r.w8(kCmd, 0x10);
    g = r.take();
    EXPECT_EQ(g.intr, kFc);
    EXPECT_EQ(r.r8(kFifo), 0x01);
}

TEST(Pcscp, ReselectionPutsTheIdsAndIdentifyInTheFifo) {
    scsi::BusTargetConfig tc;
    tc.disconnect = scsi::BusTargetConfig::Disconnect::Always;
    Rig r({}, tc);
    Rig::Got g = r.select(read10(0, 1), 0xc0);
    // The target disconnects after the command.
    ASSERT_EQ(g.stat & 7, 7);
    r.w8(kCmd, 0x10);
    g = r.take();
    EXPECT_EQ(g.intr, kFc);
    EXPECT_EQ(r.r8(kFifo), 0x04);  // DISCONNECT (SAVE DATA POINTER may come first)
    r.w8(kCmd, 0x12);
    g = r.take();
    EXPECT_EQ(g.intr, kDis);
    // Reselection must be enabled before the target returns, or the chip does not answer it.
    r.w8(kCmd, 0x44);
    r.run_us(2000);
    g = r.take();
    EXPECT_EQ(g.intr, kResel | kFc);
    EXPECT_EQ(r.r8(kFflag) & 0x1f, 2);
    // The ID byte has one bit for each party: 0x80 for the host at ID 7 and 0x02 for target 1. The
    // target's IDENTIFY for LUN 0 follows.
    EXPECT_EQ(r.r8(kFifo), 0x82);
    EXPECT_EQ(r.r8(kFifo), 0x80);
}

TEST(Pcscp, BusResetInterrupts) {
    Rig r;
    r.w8(kCmd, 0x03);
    const Rig::Got g = r.take();
    EXPECT_EQ(g.intr, kSbr);
    EXPECT_EQ(r.chip->bus().resets(), 1u);
}

TEST(Pcscp, DmaErrorAtTheNthStartMovesNothing) {
    Pcscp::Options o;
    o.dma_error_at = {1};
    Rig r(o);
    Rig::Got g = r.select(read10(0, 1));
    ASSERT_EQ(g.stat & 7, 1);
    std::memset(r.board.ram() + kBuf, 0xee, 512);
    r.count(512);
    r.w8(kCmd, 0x80);
    r.w8(kCmd, 0x90);
    r.dma(kBuf, 512, true);
    g = r.take();
    EXPECT_EQ(g.intr, kBs);
    // The error appears in the engine's own status; the core's interrupt looks like that of an
    // ordinary transfer.
    EXPECT_TRUE(r.r32(0x54) & 0x02);
    EXPECT_EQ(r.ram(kBuf, 1)[0], 0xee);
    EXPECT_EQ(r.chip->dma_starts(), 1u);
}

// Random register traffic, with time passing: nothing breaks, the FIFO
// never holds more than 16 bytes, and the disk can still be read after a
// chip and bus reset.
TEST(Pcscp, RandomRegisterWritesSmoke) {
    Rig r;
    // A fixed seed makes each run repeat the same traffic.
    uint32_t x = 12345;
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    for (int i = 0; i < 4000; i++) {
        const uint32_t v = next();
        if (v & 1)
            r.w8((v >> 1) % 16, uint8_t(v >> 9));
        else
            r.w32(0x40 + 4 * ((v >> 1) % 8), next());
        if (i % 16 == 0) r.run_us(300);
        EXPECT_LE(r.r8(kFflag) & 0x1f, 16);
        (void)r.r8(kIntr);
    }
    // Stops the engine, then resets the chip and the bus. The 300 ms outlasts a selection still
    // waiting to time out, and pending interrupts are drained so that the final selection sees
    // only its own.
    r.w32(0x40, 0);
    r.w8(kCmd, 0x02);
    r.w8(kCmd, 0x03);
    r.run_us(300000);
    while (r.irq()) (void)r.r8(kIntr);
    Rig::Got g = r.select({0, 0, 0, 0, 0, 0});
    EXPECT_EQ(g.intr, kFc | kBs);
}

}  // namespace
}  // namespace emu
