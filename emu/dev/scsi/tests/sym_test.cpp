// The 53c8xx model on the board: SCRIPTS programs assembled by
// tools/scripts-asm.py (sym_programs.ss) run against targets on its bus,
// the words a driver writes into script memory, interrupts, FIFO counts,
// the clock and bus-mode registers, and the PCI face.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "board/cats.h"
#include "board/scsi_registry.h"
#include "dev/chipset/dc21285.h"
#include "dev/scsi/options.h"
#include "dev/scsi/scripts_isa.h"
#include "dev/scsi/sym.h"
#include "dev/scsi/tests/mem_medium.h"
#include "sym_programs.h"

namespace emu::scsi {
namespace {

using Bytes = std::vector<uint8_t>;
namespace r = scripts::reg;

// RAM is reached in two ways: put32, get32, put and mem take a plain RAM offset, while anything
// the chip reads (script addresses, table entries, DSA, DSP) needs kBus added. Script offset
// 0x10000 is therefore 0x20010000 to the chip.
constexpr uint32_t kBus = 0x20000000;  // RAM offset 0 as the chip addresses it
constexpr unsigned kSlot = 14;
// RAM offsets, spaced so that the blocks do not run into each other. The moved tables at kTable +
// 0x400 and + 0x800 must end below kCdb, and the per-command data buffers grow upwards from kData
// towards 0x40000, which some tests use for scratch buffers.
constexpr uint32_t kScript = 0x10000, kTable = 0x20000, kCdb = 0x21000, kData = 0x30000;

// Splits a comma-separated key list and applies each entry to one config. "sync=12/15" passes key
// "sync" and value "12/15"; a key without '=' passes an empty value. An empty list leaves the
// defaults, which in these tests let the target disconnect. A refused key fails the test but
// parsing goes on.
BusTargetConfig target_cfg(const std::string& keys) {
    BusTargetConfig c;
    std::stringstream ss(keys);
    std::string kv;
    while (std::getline(ss, kv, ',')) {
        if (kv.empty()) continue;
        const size_t eq = kv.find('=');
        bool known = false;
        std::string err;
        EXPECT_TRUE(parse_bus_target_option(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1), c,
                                            known, err))
            << kv << ": " << err;
    }
    return c;
}

// A board with one chip in its slot, the bus behind the chip and disk targets on that bus. Tests
// play the driver: they lay out scripts and tables in RAM, write DSP to start the processor, let
// simulated time run until it halts, then read the registers for the reason.
struct Rig {
    struct Tgt {
        unsigned id;
        std::string keys;
    };
    // The default target sits at ID 2 and never disconnects, so a command runs from selection to
    // bus free in a single script run. Tests about reselection pass their own list with other
    // keys.
    explicit Rig(Sym53c8xx::Options o = {}, std::vector<Tgt> targets = {{2, "disconnect=never"}})
        : board(clock, config()) {
        auto bus = std::make_unique<Bus>(clock);
        std::vector<std::unique_ptr<Medium>> own;
        for (const Tgt& t : targets) {
            auto m = std::make_unique<MemMedium>(1 << 20);
            // The raw pointer is kept for the tests to look at the data. Ownership goes to `own`
            // and then to the chip; moving the unique_ptr does not move the medium, so the LUN's
            // pointer and this one stay good.
            media.push_back(m.get());
            auto tg = std::make_unique<Target>();
            tg->attach(0, make_lun(lun_defaults(LunConfig::Type::Disk), m.get()));
            std::string err;
            EXPECT_TRUE(bus->attach(t.id, std::move(tg), target_cfg(t.keys), err)) << err;
            own.push_back(std::move(m));
        }
        auto c = std::make_unique<Sym53c8xx>(board.context(), o, std::move(bus), std::move(own));
        // Taken before the chip is handed to the board, which owns it from then on; `chip` is
        // valid as long as the board is.
        chip = c.get();
        EXPECT_TRUE(board.context().pci.add(kSlot, 0, chip));
        board.add_device(std::move(c));
        // Must come before the first register access: regs() takes the register window's address
        // from the BAR that this step has placed.
        board.firmware_configure();
        // The chip's own set-up, as a driver's reset leaves it.
        w8(r::SCID, 0x47);
        w8(r::DIEN, 0xff);
        // 0x8f is 0x80, 0x08, 0x04, 0x02 and 0x01: phase mismatch, gross error, unexpected
        // disconnect, bus reset and parity error, the SIST0 causes the tests below look for.
        w8(r::SIEN0, 0x8f);
        w8(r::SIEN1, 0xfc);
        // The selection timeout the chip runs with: 0x0b is 128 ms, which
        // SelectionTimesOutAfterStime0 brackets from both sides.
        w8(r::STIME0, 0x0b);
    }
    // Static because the constructor needs it before any member exists, and because the --scsi
    // test builds a board without a Rig. 16 MiB puts RAM at bus addresses 0x20000000 to
    // 0x20ffffff; the bus fault test relies on 0x10000000 lying outside.
    static BoardConfig config() {
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        return c;
    }
    // Reads a configuration dword as the CPU would, through the bridge's configuration window. The
    // slot is part of the address: slot 14 gives 14 << 11 = 0x7000, so register 0x14 is at 0x7014
    // from the window's base.
    uint32_t cfg(unsigned reg) {
        uint32_t v = 0;
        EXPECT_TRUE(board.read(Dc21285::kConfig0Base + (kSlot << 11) + reg, 4, v, Access::Read));
        return v;
    }
    // The CPU address of the register window, worked out from the BAR at each call, so no test
    // depends on where the firmware placed it. The low four bits are type bits (0x4 for a 64-bit
    // BAR) and have to be masked off.
    uint32_t regs() { return Dc21285::kMemBase + (cfg(0x14) & ~0xfu); }
    // Register reads go over the board and have their real side effects: reading DSTAT, SIST0 or
    // SIST1 takes back what they report. A test that needs such a value twice must keep it.
    uint32_t rd(unsigned off, unsigned size) {
        uint32_t v = 0;
        EXPECT_TRUE(board.read(regs() + off, size, v, Access::Read));
        return v;
    }
    uint8_t r8(unsigned off) { return uint8_t(rd(off, 1)); }
    uint32_t r32(unsigned off) { return rd(off, 4); }
    void w8(unsigned off, uint8_t v) { EXPECT_TRUE(board.write(regs() + off, 1, v)); }
    void w32(unsigned off, uint32_t v) { EXPECT_TRUE(board.write(regs() + off, 4, v)); }
    // Copies straight into RAM in the byte order of the machine running the test, past the board's
    // address decoding and without a bounds check. The offset need not be aligned.
    void put32(uint32_t off, uint32_t v) { std::memcpy(board.ram() + off, &v, 4); }
    uint32_t get32(uint32_t off) {
        uint32_t v;
        std::memcpy(&v, board.ram() + off, 4);
        return v;
    }
    void put(uint32_t off, const Bytes& b) { std::memcpy(board.ram() + off, b.data(), b.size()); }
    Bytes mem(uint32_t off, size_t n) { return Bytes(board.ram() + off, board.ram() + off + n); }

    // A program into host memory at kScript (its absolute label words
    // relocated); its bus address.
    template <size_t N, size_t R>
    uint32_t load(const uint32_t (&words)[N], const uint32_t (&reloc)[R], unsigned nreloc) {
        // All words go in unrelocated first; the next loop then overwrites those that hold label
        // addresses.
        for (size_t i = 0; i < N; ++i) put32(kScript + 4 * uint32_t(i), words[i]);
        // `reloc` holds word indices, not byte offsets. A label word of 0x40 becomes 0x20010040.
        // The sum starts from the assembled array and not from RAM, so loading the same program
        // again does not add the base twice.
        for (unsigned i = 0; i < nreloc; ++i) put32(kScript + 4 * reloc[i], words[reloc[i]] + kBus + kScript);
        return kBus + kScript;
    }
    uint32_t load_cmd() { return load(symprog::run_cmd, symprog::run_cmd_reloc, symprog::run_cmd_reloc_count); }

    // The command's table block at kTable.
    void table(unsigned id, const Bytes& msgout, const Bytes& cdb, uint32_t data_len, uint8_t scntl3 = 0) {
        // Clears the 232 bytes of the table, including the counts and the second data entry a test
        // may have set by hand, so such changes must come after this call.
        std::memset(board.ram() + kTable, 0, 232);
        const uint32_t t = kBus + kTable;
        // The status byte starts as 0xff, so a later 0 shows that the target's GOOD status really
        // arrived.
        put32(kTable + 32, 0xff);
        // The word a table-indirect SELECT reads: SCNTL3 in the top byte, the target ID below it,
        // and SXFER left at 0. ID 2 with SCNTL3 0x08 gives 0x08020000. The selection loads these
        // values into the chip, so a wide transfer needs `scntl3` set here.
        put32(kTable + 40, uint32_t(scntl3) << 24 | id << 16);
        // From here on the table is made of pairs, a byte count and then a bus address. This one
        // takes the first message byte to offset 16.
        put32(kTable + 48, 1), put32(kTable + 52, t + 16);
        // The next two bytes of an extended message, its length and code, go to offset 17, right
        // behind the first byte.
        put32(kTable + 56, 2), put32(kTable + 60, t + 17);
        // Address for the rest of an extended message. Its count at offset 64 stays 0, since it
        // depends on the message; the test writes it before going on at run_cmd_entry_ext_data.
        put32(kTable + 68, t + 19);
        put(kTable, msgout);
        // The message-out bytes lie at the start of the table and must end before offset 16, where
        // message-in begins. The longest one used here, the PPR, takes 9.
        put32(kTable + 72, uint32_t(msgout.size())), put32(kTable + 76, t);
        put(kCdb, cdb);
        put32(kTable + 80, uint32_t(cdb.size())), put32(kTable + 84, kBus + kCdb);
        put32(kTable + 88, 1), put32(kTable + 92, t + 32);
        // The length of the data move is independent of the CDB, which lets a test ask for more
        // bytes than the target will transfer.
        put32(kTable + 96, data_len), put32(kTable + 100, kBus + kData);
        w32(r::DSA, t);
    }
    // The table block built at kTable, moved to `to` with its self
    // references and its data buffer at kData + data_off; DSA points at it.
    void move_table(uint32_t to, uint32_t data_off) {
        std::memcpy(board.ram() + to, board.ram() + kTable, 232);
        put32(to + 100, kBus + kData + data_off);
        // Moves the addresses that point into the table itself by the distance between the two
        // places: with `to` = kTable + 0x400 the message-in address 0x20020010 becomes 0x20020410.
        // The CDB entry at 80 is left out, so moved tables share kCdb, and a command must have
        // been sent before the next table is built.
        for (unsigned e : {48u, 56u, 64u, 72u, 88u}) put32(to + e + 4, get32(kTable + e + 4) - kTable + to);
        w32(r::DSA, kBus + to);
    }
    // Writing DSP is what sets the processor going. DSA must already point at the table, which
    // table() and move_table() see to.
    void start(uint32_t at) { w32(r::DSP, at); }
    // Runs until the processor stops (or `us` pass); the script interrupt
    // code, or 0 when it stopped otherwise.
    void run_until_halt(uint64_t us = 1'000'000) {
        // Steps simulated time by 10 us. Reaching the limit ends the loop just as quietly as a
        // halt, and nothing is returned, so callers check halted() or DSPS themselves. The default
        // of one second is well past the 128 ms selection timeout.
        for (uint64_t t = 0; t < us && !chip->halted(); t += 10) clock.run_for_us(10);
    }
    bool irq() { return chip->intx_pin_asserted(); }

    // Declared before the board, which is built on it; members are destroyed in reverse order, so
    // the board and its chip go before the clock they use.
    Clock clock;
    CatsBoard board;
    // Not owned: the board holds the chip.
    Sym53c8xx* chip = nullptr;
    // Not owned, and indexed by position in the target list, not by SCSI ID: with the default list
    // media[0] belongs to ID 2.
    std::vector<MemMedium*> media;
};

// Only the low 16 bits of the block address are filled in, which is plenty for a 1 MiB medium of
// 2048 blocks. read10(7, 1) has 7 in byte 5 and the block count 1 in byte 8.
Bytes read10(uint32_t lba, uint8_t blocks) { return {0x28, 0, 0, 0, uint8_t(lba >> 8), uint8_t(lba), 0, 0, blocks, 0}; }
Bytes write10(uint32_t lba, uint8_t blocks) { return {0x2a, 0, 0, 0, uint8_t(lba >> 8), uint8_t(lba), 0, 0, blocks, 0}; }
// INQUIRY with an allocation length of 36, the number of bytes the target returns even when the
// table offers more room.
const Bytes kInquiry = {0x12, 0, 0, 0, 36, 0};

// --- The words a driver writes into script memory ---

TEST(Sym, HostWrittenWordsDecodeToTheirMeanings) {
    struct Case {
        uint32_t w0, w1;
        const char* text;
    } cases[] = {
        {0x80000000, 0, "NOP"},                                   // jump never: a free slot
        {0x80080000, 0x1234, "JUMP 0x1234"},                      // jump always: an armed slot
        {0x800c0083, 0x40, "JUMP 0x40, IF 0x83"},                 // reselecting ID 0x80 | 3
        {0x800c00ff, 0x40, "JUMP 0x40, IF 0xff"},                 // a free reselection slot
        {0x800c0005, 0x40, "JUMP 0x40, IF 0x5"},                  // identified LUN 5
        {0x98080000, 0x0000ff81, "INT 0xff81"},                   // script interrupt 0xff81
        {0x78033500, 0, "MOVE 0x35 TO SCNTL3"},                   // byte into SCNTL3
        {0x78050f00, 0, "MOVE 0xf TO SXFER"},
        {0x7812a500, 0, "MOVE 0xa5 TO DSA2"},
        {0x786d1100, 0, "MOVE 0x11 TO SCRATCHF1"},
        {0x7c07fe00, 0, "MOVE GPREG AND 0xfe TO GPREG"},          // LED on: GPIO0 cleared
        {0x7a070100, 0, "MOVE GPREG OR 0x1 TO GPREG"},            // LED off
    };
    for (const Case& k : cases) EXPECT_EQ(scripts::describe(k.w0, k.w1), k.text) << std::hex << k.w0;

    // And they do what they say, run from host memory.
    Rig g;
    const uint32_t base = kBus + kScript;
    // Each wrong turn has its own ending: a jump that should not be taken lands on INT 0xbad at
    // 0x100, and a jump wrongly missed runs into INT 0xdead at 0x28 or INT 0xbeef at 0x68. Only
    // the right path reaches 0xff81, so DSPS tells which decision failed.
    const uint32_t words[] = {
        0x80000000, base + 0x100,  // 0x00: never jumps
        0x78088300, 0,             // 0x08: SFBR = 0x83, as a reselecting ID 3 leaves it
        0x800c00ff, base + 0x100,  // 0x10: a free reselection slot never matches
        0x800c0082, base + 0x100,  // 0x18: another ID
        0x800c0083, base + 0x30,   // 0x20: ours
        0x98080000, 0xdead,        // 0x28
        0x78033500, 0,             // 0x30
        0x78050f00, 0,             // 0x38
        0x78104400, 0, 0x78113300, 0, 0x78122200, 0, 0x78131100, 0,  // 0x40: DSA bytes
        0x80080000, base + 0x70,   // 0x60: always
        0x98080000, 0xbeef,        // 0x68
        0x98080000, 0x0000ff81,    // 0x70
    };
    for (size_t i = 0; i < std::size(words); ++i) g.put32(kScript + 4 * uint32_t(i), words[i]);
    // The target of the jumps that must not be taken, a single INT instruction outside the program
    // proper.
    for (uint32_t a = 0x100; a < 0x108; a += 8) g.put32(kScript + a, 0x98080000), g.put32(kScript + a + 4, 0xbad);
    g.start(base);
    g.run_until_halt();
    ASSERT_TRUE(g.chip->halted());
    // ISTAT is read before DSTAT because it only shows that something is pending; the DSTAT read
    // that follows takes the interrupt back.
    EXPECT_EQ(g.r8(r::ISTAT) & 0x01, 0x01);
    EXPECT_EQ(g.r8(r::DSTAT) & 0x04, 0x04);  // script interrupt
    EXPECT_EQ(g.r32(r::DSPS), 0xff81u);
    // DSP has already moved past the halting instruction: the INT is at 0x70 and is two words
    // long.
    EXPECT_EQ(g.r32(r::DSP), base + 0x78);
    EXPECT_EQ(g.r8(r::SCNTL3), 0x35);
    EXPECT_EQ(g.r8(r::SXFER), 0x0f);
    // The four byte moves wrote 0x44, 0x33, 0x22 and 0x11 from the lowest byte of DSA upwards.
    EXPECT_EQ(g.r32(r::DSA), 0x11223344u);
    EXPECT_FALSE(g.irq());  // DSTAT read: nothing pending
}

// --- Commands over the bus ---

TEST(Sym, CommandsRunWithTableIndirectMoves) {
    struct Case {
        const char* name;
        Bytes cdb;
        uint32_t len;
        bool out;
    } cases[] = {
        {"inquiry", kInquiry, 36, false},
        {"read", read10(3, 2), 1024, false},
        {"write", write10(5, 1), 512, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new rig for each case, so the command count of 1 and the contents of the medium belong
        // to this command alone.
        Rig g;
        const uint32_t prog = g.load_cmd();
        Bytes out(k.len);
        // A pattern with no two neighbouring bytes alike, so that a shifted or repeated transfer
        // shows up. It repeats after 256 bytes.
        for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(0xa0 ^ i);
        if (k.out) g.put(kData, out);
        // 0x80 is IDENTIFY for LUN 0 without permission to disconnect; the tests that want a
        // disconnect send 0xc0.
        g.table(2, {0x80}, k.cdb, k.len);
        g.start(prog + symprog::run_cmd_entry_start);
        g.run_until_halt();
        ASSERT_TRUE(g.chip->halted());
        EXPECT_EQ(g.r8(r::DSTAT) & 0x04, 0x04);
        EXPECT_EQ(g.r32(r::DSPS), 0xff00u);  // COMMAND COMPLETE, bus free
        EXPECT_EQ(g.get32(kTable + 32) & 0xff, 0u) << "status GOOD in the table";
        EXPECT_EQ(g.mem(kTable + 16, 1), Bytes{0x00});
        EXPECT_EQ(g.r8(r::ISTAT) & 0x08, 0) << "not connected";
        EXPECT_EQ(g.chip->bus().commands(2), 1u);
        if (k.cdb[0] == 0x12) {
            const Bytes inq = g.mem(kData, 36);
            EXPECT_EQ(inq[0], 0x00);  // direct access
            // The additional length: 31 bytes follow the first 5, making the 36 asked for.
            EXPECT_EQ(inq[4], 31);
        } else if (!k.out) {
            // read10(3, 2) covers blocks 3 and 4, bytes 1536 to 2559 of the medium.
            EXPECT_EQ(g.mem(kData, k.len), Bytes(g.media[0]->data.begin() + 3 * 512, g.media[0]->data.begin() + 5 * 512));
        } else {
            EXPECT_EQ(Bytes(g.media[0]->data.begin() + 5 * 512, g.media[0]->data.begin() + 6 * 512), out);
        }
    }
}

TEST(Sym, OnChipRamRunsTheSameProgram) {
    Sym53c8xx::Options o;
    o.product = 0x0f;
    o.rev = 0x02;
    Rig g(o);
    // The RAM's address as the chip sees it on the bus, used for DSP and for relocation. The CPU
    // reaches the same bytes at Dc21285::kMemBase + ram.
    const uint32_t ram = g.cfg(0x18) & ~0xfu;
    ASSERT_NE(ram, 0u);
    // Written through the RAM BAR as a driver does; relocated to the RAM's
    // bus address.
    for (size_t i = 0; i < std::size(symprog::run_cmd); ++i)
        EXPECT_TRUE(g.board.write(Dc21285::kMemBase + ram + 4 * uint32_t(i), 4, symprog::run_cmd[i]));
    for (unsigned i = 0; i < symprog::run_cmd_reloc_count; ++i)
        EXPECT_TRUE(g.board.write(Dc21285::kMemBase + ram + 4 * symprog::run_cmd_reloc[i], 4,
                                  symprog::run_cmd[symprog::run_cmd_reloc[i]] + ram));
    // Only the script is in on-chip RAM; the table, the CDB and the data stay in host memory.
    g.table(2, {0x80}, kInquiry, 36);
    g.start(ram + symprog::run_cmd_entry_start);
    g.run_until_halt();
    EXPECT_EQ(g.r32(r::DSPS), 0xff00u);
    EXPECT_EQ(g.mem(kData, 1), Bytes{0x00});
    EXPECT_EQ(g.mem(kData + 4, 1), Bytes{31});
    // Host memory stays untouched by the fetches: nothing at kScript.
    EXPECT_EQ(g.get32(kScript), 0u);
}

// Two targets take their commands and go away; each comes back on its
// own, and the reselecting ID picks the table the rest runs on.
TEST(Sym, DisconnectThenReselectionFinishesEachCommand) {
    Rig g({}, {{2, ""}, {3, ""}});
    const uint32_t prog = g.load_cmd();
    const uint32_t tables[] = {kTable + 0x400, kTable + 0x800};  // built at kTable, then moved
    const uint32_t lba[] = {7, 9};
    for (unsigned i = 0; i < 2; ++i) {
        // 0xc0 is IDENTIFY with the disconnect bit, and empty keys leave the target free to use
        // it.
        g.table(2 + i, {0xc0}, read10(lba[i], 1), 512);
        // By this point the next round's table() may rebuild kTable and kCdb, because this
        // command's CDB goes out in the run started just below, before the loop comes round.
        g.move_table(tables[i], 0x1000 * i);  // each command its own data buffer
        g.start(prog + symprog::run_cmd_entry_start);
        g.run_until_halt();
        ASSERT_EQ(g.r32(r::DSPS), 0xff04u);  // DISCONNECT after the command
        // Reading DSTAT takes back the script interrupt before the next program is started.
        g.r8(r::DSTAT);
    }
    // Each target now holds one command while the bus is free, which is the state the reselections
    // below need.
    EXPECT_EQ(g.chip->bus().tasks(2), 1u);
    EXPECT_EQ(g.chip->bus().tasks(3), 1u);
    std::vector<unsigned> order;
    for (int n = 0; n < 2; ++n) {
        // The idle entry waits for a reselection; the script then stops with 0xff81 so that the
        // host can choose the table.
        g.start(prog + symprog::run_cmd_entry_idle);
        g.run_until_halt();
        ASSERT_EQ(g.r32(r::DSPS), 0xff81u);
        const uint8_t id = g.r8(r::SCRATCHA0);
        ASSERT_TRUE(id == 0x82 || id == 0x83) << int(id);  // SSID: valid, the ID
        EXPECT_EQ(g.r8(r::SCRATCHA1), 0) << "LUN";
        order.push_back(id & 0xf);
        // The low four bits give the ID and IDs start at 2, so 0x83 picks tables[1]. Without this
        // DSA would still point at the table moved last, and target 2's data would go to target
        // 3's buffer.
        g.w32(r::DSA, kBus + tables[(id & 0xf) - 2]);
        g.start(prog + symprog::run_cmd_entry_resume);
        g.run_until_halt();
        EXPECT_EQ(g.r32(r::DSPS), 0xff00u);
    }
    EXPECT_EQ(order, (std::vector<unsigned>{2, 3})) << "the first to finish its work first";
    // Each command's data must be in its own buffer and come from its own target's medium, which
    // fails if the tables were mixed up on reselection.
    for (unsigned i = 0; i < 2; ++i)
        EXPECT_EQ(g.mem(kData + 0x1000 * i, 512),
                  Bytes(g.media[i]->data.begin() + lba[i] * 512, g.media[i]->data.begin() + (lba[i] + 1) * 512));
    EXPECT_EQ(g.chip->bus().tasks(2) + g.chip->bus().tasks(3), 0u);
}

// A data phase is checked against the target on the bus: after target 2
// (synchronous) was selected last, the asynchronous target 3 reselecting
// with SXFER 0 is no gross error, and target 2 with its own SXFER neither.
TEST(Sym, AReselectingTargetsDataPhaseMeetsItsOwnAgreement) {
    Rig g({}, {{2, "sync=12/15"}, {3, ""}});
    const uint32_t prog = g.load_cmd();
    const uint32_t tables[] = {kTable + 0x400, kTable + 0x800};  // target 3's, then 2's
    const unsigned ids[] = {3, 2};
    // Target 3 gets a plain IDENTIFY and stays asynchronous. Target 2 gets IDENTIFY followed by a
    // synchronous request (1, 3, 1) with period factor 12 and offset 15.
    const Bytes msgout[] = {{0xc0}, {0xc0, 0x01, 0x03, 0x01, 12, 15}};
    for (unsigned i = 0; i < 2; ++i) {
        g.table(ids[i], msgout[i], read10(3 + i, 1), 512);
        g.move_table(tables[i], 0x1000 * i);
        g.start(prog + symprog::run_cmd_entry_start);
        g.run_until_halt();
        // Only target 2 was sent a negotiation, so only its command stops first at 0xff02, with
        // the header of the target's answer read in.
        if (i == 1) {  // the target's SDTR answer
            ASSERT_EQ(g.r32(r::DSPS), 0xff02u);
            // Two bytes of the answer are left, period and offset: the length 3 in the header also
            // counts the code byte already read. The count goes into the moved table, since that
            // is where DSA points.
            g.put32(tables[i] + 64, 2);
            g.start(prog + symprog::run_cmd_entry_ext_data);
            g.run_until_halt();
        }
        ASSERT_EQ(g.r32(r::DSPS), 0xff04u) << i;  // DISCONNECT after the command
        g.r8(r::DSTAT);
    }
    // The two agreements have to differ, or the data phases below would pass whichever target they
    // were checked against.
    ASSERT_EQ(g.chip->bus().agreement(2).offset, 15u);
    ASSERT_EQ(g.chip->bus().agreement(3).offset, 0u);
    for (int n = 0; n < 2; ++n) {
        g.start(prog + symprog::run_cmd_entry_idle);
        g.run_until_halt();
        ASSERT_EQ(g.r32(r::DSPS), 0xff81u);
        const unsigned id = g.r8(r::SCRATCHA0) & 0xf;
        SCOPED_TRACE(id);
        g.w8(r::SXFER, id == 2 ? 15 : 0);  // the reselecting target's setting, as a driver restores it
        // Table 0 belongs to target 3 and table 1 to target 2, the order in which they were
        // selected.
        g.w32(r::DSA, kBus + tables[id == 3 ? 0 : 1]);
        g.start(prog + symprog::run_cmd_entry_resume);
        g.run_until_halt();
        EXPECT_EQ(g.r32(r::DSPS), 0xff00u);
        EXPECT_EQ(g.r8(r::SIST0) & 0x08, 0) << "no gross error";
    }
    // media follows the rig's target list (ID 2, then ID 3) while i follows the commands (ID 3,
    // then ID 2), hence i ^ 1: command 0 read block 3 of media[1].
    for (unsigned i = 0; i < 2; ++i)
        EXPECT_EQ(g.mem(kData + 0x1000 * i, 512),
                  Bytes(g.media[i ^ 1]->data.begin() + (3 + i) * 512, g.media[i ^ 1]->data.begin() + (4 + i) * 512));
}

TEST(Sym, SignalTakesWaitReselectToItsOtherAddress) {
    Rig g;
    const uint32_t prog = g.load_cmd();
    g.start(prog + symprog::run_cmd_entry_idle);
    // No target has a command outstanding, so nothing can reselect and the wait lasts until the
    // signal.
    g.clock.run_for_us(500);
    EXPECT_FALSE(g.chip->halted()) << "waiting for a reselection";
    g.w8(r::ISTAT, 0x20);
    g.run_until_halt(100);
    ASSERT_TRUE(g.chip->halted());
    EXPECT_EQ(g.r32(r::DSPS), 0xff83u);
    EXPECT_EQ(g.r8(r::SFBR) & 0x40, 0x40) << "CTEST2 showed the signal";
    EXPECT_EQ(g.r8(r::ISTAT) & 0x20, 0) << "and reading it took it back";
    // Already signalled: straight through.
    g.w8(r::ISTAT, 0x20);
    // Here the signal is set before the wait begins; the WAIT RESELECT must take its other address
    // at once instead of waiting for a new edge.
    g.start(prog + symprog::run_cmd_entry_idle);
    g.run_until_halt(100);
    EXPECT_EQ(g.r32(r::DSPS), 0xff83u);
}

// The words a host writes, in the places it writes them: armed scheduler
// slots jump to per-command stubs that load DSA byte by byte, put their
// slot back to jump-never with a memory move and select; free slots fall
// through to the idle wait, which the host's signal sends round again.
TEST(Sym, SchedulerSlotsAndStubsAsTheHostWritesThem) {
    for (const bool in_ram : {false, true}) {
        SCOPED_TRACE(in_ram ? "scheduler in on-chip RAM" : "all in host memory");
        Sym53c8xx::Options o;
        o.product = in_ram ? 0x0f : 0x01;
        o.rev = in_ram ? 0x02 : 0x12;
        Rig g(o, {{2, "disconnect=never"}, {3, "disconnect=never"}});
        const uint32_t ram = g.cfg(0x18) & ~0xfu;
        // Takes bus addresses and picks the way in: the 4 KiB window of on-chip RAM is written
        // through the board as a CPU would, everything else goes into host RAM with kBus taken
        // off. The same set-up code thus serves both placements.
        auto word = [&](uint32_t bus, uint32_t v) {
            if (in_ram && bus >= ram && bus < ram + 4096)
                EXPECT_TRUE(g.board.write(Dc21285::kMemBase + bus, 4, v));
            else
                g.put32(bus - kBus, v);
        };
        auto read_word = [&](uint32_t bus) {
            uint32_t v = 0;
            if (in_ram && bus >= ram && bus < ram + 4096)
                EXPECT_TRUE(g.board.read(Dc21285::kMemBase + bus, 4, v, Access::Read));
            else
                v = g.get32(bus - kBus);
            return v;
        };
        const uint32_t cmd = g.load_cmd();
        // In host memory the scheduler lies 0x1000 behind the command script so that neither
        // overwrites the other.
        const uint32_t sched = in_ram ? ram : kBus + kScript + 0x1000;
        for (size_t i = 0; i < std::size(symprog::sched); ++i) word(sched + 4 * uint32_t(i), symprog::sched[i]);
        const uint32_t lba[] = {11, 13};
        for (unsigned i = 0; i < 2; ++i) {
            const uint32_t t = kTable + 0x400 * (i + 1);
            g.table(2 + i, {0x80}, read10(lba[i], 1), 512);
            std::memcpy(g.board.ram() + t, g.board.ram() + kTable, 232);
            // The same five self references that move_table shifts; it is spelled out here because
            // DSA must be left for the stub to load.
            for (unsigned e : {48u, 56u, 64u, 72u, 88u}) g.put32(t + e + 4, g.get32(kTable + e + 4) - kTable + t);
            g.put32(t + 100, kBus + kData + 0x1000 * i);
            // Both commands are prepared before either runs, so each needs its own CDB: the second
            // table() call overwrites kCdb.
            g.put(kCdb + 0x10 * (i + 1), read10(lba[i], 1));
            g.put32(t + 84, kBus + kCdb + 0x10 * (i + 1));
            // The stub behind the table, patched as a host does.
            const uint32_t dsa = kBus + t, stub = dsa + 232;
            for (size_t w = 0; w < std::size(symprog::stub); ++w) word(stub + 4 * uint32_t(w), symprog::stub[w]);
            // Writes the four instructions that load DSA one byte at a time, with the register
            // number in bits 16 and up and the value in bits 8 to 15. For the first table,
            // 0x20020400, byte 1 is 0x04 and the word becomes 0x78110400.
            for (unsigned b = 0; b < 4; ++b) word(stub + 8 * b, 0x78100000 | b << 16 | ((dsa >> (8 * b)) & 0xff) << 8);
            word(stub + 4 * symprog::stub_patch_own_data[0], stub + symprog::stub_entry_data);
            // Where the stub's memory move writes to free its slot; slots are 8 bytes each, so
            // slot 1 is at sched + 8.
            word(stub + 4 * symprog::stub_patch_slot[0], sched + 8 * i);
            // After a successful selection the stub continues in the shared command script, which
            // finds everything else through DSA.
            word(stub + 4 * symprog::stub_patch_selected[0], cmd + symprog::run_cmd_entry_selected);
            word(stub + 4 * symprog::stub_patch_reselected[0], cmd + symprog::run_cmd_entry_idle);
            // The address goes in while the slot still says jump never. Were the opcode written
            // first, a running scheduler could jump to whatever address was there before.
            word(sched + 8 * i + 4, stub);
            word(sched + 8 * i, 0x80080000);  // armed last
        }
        // Both slots are armed. The first run takes slot 0 and its stub frees it, so the second
        // run falls through to slot 1.
        for (unsigned i = 0; i < 2; ++i) {
            g.start(sched + symprog::sched_entry_scheduler);
            g.run_until_halt();
            ASSERT_EQ(g.r32(r::DSPS), 0xff00u) << i;
            // The stub set DSA itself; the host last pointed it at kTable, so this value proves
            // the four byte moves.
            EXPECT_EQ(g.r32(r::DSA), kBus + kTable + 0x400 * (i + 1));
            EXPECT_EQ(read_word(sched + 8 * i), 0x80000000u) << "the stub freed its slot";
            EXPECT_EQ(g.mem(kData + 0x1000 * i, 512),
                      Bytes(g.media[i]->data.begin() + lba[i] * 512, g.media[i]->data.begin() + (lba[i] + 1) * 512));
        }
        // Nothing armed: the idle wait, and round again at a signal.
        g.start(sched + symprog::sched_entry_scheduler);
        g.clock.run_for_us(100);
        EXPECT_FALSE(g.chip->halted());
        const uint64_t before = g.chip->instructions();
        g.w8(r::ISTAT, 0x20);
        g.clock.run_for_us(100);
        EXPECT_FALSE(g.chip->halted());
        // More than four further instructions means the script left the wait, went past the slots
        // and came back, all without stopping for the host.
        EXPECT_GT(g.chip->instructions(), before + 4);
        EXPECT_EQ(g.r8(r::ISTAT) & 0x20, 0);
        // Waiting again: DSP stands just behind the 8-byte instruction at the idle entry.
        EXPECT_EQ(g.r32(r::DSP), sched + symprog::sched_entry_idle + 8);
    }
}

// A data move longer than the transfer: the target's next phase stops it
// with what is left in DBC; a data-out move fetched ahead, and the driver
// counts the FIFO's and the output latch's bytes back from the registers.
TEST(Sym, PhaseMismatchLeavesTheCountsADriverRecomputes) {
    // `table_len` is what the script offers and `moved` what the target takes before it changes
    // phase. The difference is what the driver must work out: 600 offered and 512 taken leaves 88.
    struct Case {
        const char* name;
        uint16_t product;
        uint8_t rev;
        bool large;  // the driver sets CTEST5 0x20
        bool out;
        uint32_t table_len, moved;
    } cases[] = {
        {"data in", 0x01, 0x12, false, false, 100, 36},
        {"810a data out", 0x01, 0x12, false, true, 600, 512},
        {"875 large FIFO", 0x0f, 0x02, true, true, 700, 512},
        {"875 short leftover", 0x0f, 0x02, true, true, 520, 512},
        {"1010 DFBC", 0x20, 0x01, true, true, 1000, 512},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Sym53c8xx::Options o;
        o.product = k.product;
        o.rev = k.rev;
        o.ram = false;
        Rig g(o);
        // Has to be set before the transfer, since it decides how the FIFO counts, and with that
        // which formula below applies.
        if (k.large) g.w8(r::CTEST5, 0x20);
        const uint32_t prog = g.load_cmd();
        g.table(2, {0x80}, k.out ? write10(1, 1) : kInquiry, k.table_len);
        g.start(prog + symprog::run_cmd_entry_start);
        g.run_until_halt();
        ASSERT_TRUE(g.chip->halted());
        EXPECT_EQ(g.r8(r::ISTAT) & 0x02, 0x02);
        EXPECT_EQ(g.r8(r::SIST0) & 0x80, 0x80) << "phase mismatch";
        EXPECT_EQ(g.r8(r::SSTAT1) & 7, 3) << "the target wants status";
        // The byte counter is 24 bits wide; the top byte of this dword is the opcode of the
        // current instruction.
        const uint32_t dbc = g.r32(r::DBC) & 0xffffff;
        // For data in, DBC alone is the remainder: 100 - 36 = 64. For data out it counts bytes not
        // yet fetched from memory, so bytes fetched but not sent must be added back.
        uint32_t left = dbc;
        if (k.out) {
            // Three ways to count the FIFO: a chip with the DFBC register gives the number
            // directly, a large FIFO needs a 10-bit counter made from CTEST5 and DFIFO, and a
            // small one a 7-bit counter. The subtraction is masked because both counters wrap,
            // modulo 1024 or 128.
            const uint32_t features = g.chip->product().features;
            if (features & Sym53c8xx::kDfbc)
                left += g.rd(0xf0, 2);
            else if (k.large)
                left += ((((g.r8(r::CTEST5) & 3) << 8) | g.r8(r::DFIFO)) - dbc) & 0x3ff;
            else
                left += (g.r8(r::DFIFO) - dbc) & 0x7f;
            // A byte already taken out of the FIFO but not yet put on the bus sits in the output
            // latch, which no FIFO count includes.
            if (g.r8(r::SSTAT0) & 0x20) ++left;
            EXPECT_LT(dbc, k.table_len - k.moved) << "fetched ahead";
            EXPECT_EQ(g.r8(r::DSTAT) & 0x80, 0) << "DMA FIFO not empty";
            // Clears the FIFO before the script goes on. BytesLeftInTheFifoGoOutAheadOfTheNextMove
            // shows what happens when this step is left out.
            g.w8(r::CTEST3, 0x04);
            EXPECT_EQ(g.r8(r::DSTAT) & 0x80, 0x80) << "cleared";
        }
        EXPECT_EQ(left, k.table_len - k.moved);
        // DNAD follows the fetches from memory, not what the target accepted. In the data-in case
        // it stands at kData + 100 - 64 = kData + 36.
        EXPECT_EQ(g.r32(r::DNAD), kBus + kData + k.table_len - dbc);
        // The status phase then runs from its own entry.
        g.start(prog + symprog::run_cmd_entry_phases);
        g.run_until_halt();
        EXPECT_EQ(g.r32(r::DSPS), 0xff00u);
        EXPECT_EQ(g.get32(kTable + 32) & 0xff, 0u);
    }
}

TEST(Sym, BytesLeftInTheFifoGoOutAheadOfTheNextMove) {
    // A driver that does not clear the FIFO after a mismatch sends stale
    // bytes first: the second WRITE lands shifted on the medium.
    Rig g;
    const uint32_t prog = g.load_cmd();
    Bytes one(600, 0x11);
    g.put(kData, one);
    // 600 bytes are offered to a one-block write, so 88 are not taken. Part of those are already
    // in the chip when the target changes phase.
    g.table(2, {0x80}, write10(1, 1), 600);
    g.start(prog + symprog::run_cmd_entry_start);
    g.run_until_halt();
    ASSERT_EQ(g.r8(r::SIST0) & 0x80, 0x80);
    // Finishes the first command through its status phase, deliberately leaving the FIFO as it is.
    g.start(prog + symprog::run_cmd_entry_phases);
    g.run_until_halt();
    ASSERT_EQ(g.r32(r::DSPS), 0xff00u);
    Bytes two(512, 0x22);
    g.put(kData, two);
    g.table(2, {0x80}, write10(2, 1), 512);
    g.start(prog + symprog::run_cmd_entry_start);
    g.run_until_halt();
    EXPECT_EQ(g.r8(r::SIST0) & 0x80, 0x80) << "more bytes than the target takes";
    // Block 2 begins with 16 stale bytes, those fetched but not sent in the first command, and the
    // new data follows from byte 16. The last 16 new bytes find no room, which is the mismatch
    // just checked.
    const Bytes got(g.media[0]->data.begin() + 2 * 512, g.media[0]->data.begin() + 3 * 512);
    EXPECT_EQ(got[0], 0x11) << "the stale bytes came first";
    EXPECT_EQ(got[15], 0x11);
    EXPECT_EQ(got[16], 0x22);
}

TEST(Sym, SelectionTimesOutAfterStime0) {
    Rig g;
    const uint32_t prog = g.load_cmd();
    g.table(5, {0x80}, kInquiry, 36);  // nobody at 5
    g.start(prog + symprog::run_cmd_entry_start);
    // 120 ms is still inside the 128 ms timeout, and the 10 ms added below takes it to 130 ms,
    // just past it.
    g.clock.run_for_us(120'000);
    EXPECT_FALSE(g.chip->halted()) << "0x0b: 128 ms";
    EXPECT_NE(g.chip->bus().signals() & Bus::kSel, 0);
    g.clock.run_for_us(10'000);
    ASSERT_TRUE(g.chip->halted());
    EXPECT_TRUE(g.irq());
    EXPECT_EQ(g.r8(r::ISTAT) & 0x02, 0x02);
    // Both status registers have to be read before the line drops: SIST0 has nothing to report
    // here and SIST1 holds the timeout.
    EXPECT_EQ(g.r8(r::SIST0), 0);
    EXPECT_EQ(g.r8(r::SIST1) & 0x04, 0x04);
    EXPECT_FALSE(g.irq());
    // The processor stopped right behind the 8-byte SELECT, so nothing after it has run.
    EXPECT_EQ(g.r32(r::DSP), prog + symprog::run_cmd_entry_start + 8);
    EXPECT_EQ(g.r8(r::SDID), 5);
    EXPECT_EQ(g.chip->bus().signals(), 0) << "SEL let go";
}

TEST(Sym, UnexpectedDisconnectAndParity) {
    struct Case {
        const char* keys;
        uint8_t scntl0;
        uint8_t sist0;
    } cases[] = {
        {"disconnect=never,busfree@cmd1", 0xca, 0x04},
        {"disconnect=never,parity@cmd1:data-in", 0xca, 0x01},
        {"disconnect=never,parity@cmd1:data-in", 0xc0, 0x00},  // no parity checking: runs on
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.keys);
        Rig g({}, {{2, k.keys}});
        // The last two cases inject the same parity fault and differ only in this register, so the
        // second of them shows that an unchecked error passes unnoticed.
        g.w8(r::SCNTL0, k.scntl0);
        const uint32_t prog = g.load_cmd();
        g.table(2, {0x80}, kInquiry, 36);
        g.start(prog + symprog::run_cmd_entry_start);
        g.run_until_halt();
        ASSERT_TRUE(g.chip->halted());
        if (k.sist0) {
            // The whole register is compared, so the injected fault must be reported alone with no
            // second cause beside it.
            EXPECT_EQ(g.r8(r::SIST0), k.sist0);
        } else {
            EXPECT_EQ(g.r32(r::DSPS), 0xff00u);
        }
    }
}

// A message the script does not know stops it with ACK still held; the
// host's MESSAGE REJECT goes out with ATN raised before ACK drops.
TEST(Sym, UnknownMessageRejectedWhileAckIsHeld) {
    Rig g({}, {{2, "disconnect=never,bad-msg@cmd1"}});
    const uint32_t prog = g.load_cmd();
    g.table(2, {0x80}, kInquiry, 36);
    g.start(prog + symprog::run_cmd_entry_start);
    g.run_until_halt();
    ASSERT_EQ(g.r32(r::DSPS), 0xff01u);
    // The first byte of the unknown message, 0x17, which is the 23 in the bus log line searched
    // for below.
    EXPECT_EQ(g.r8(r::SFBR), 0x17);
    EXPECT_NE(g.chip->bus().signals() & Bus::kAck, 0) << "ACK held";
    // Replaces the IDENTIFY in the message-out buffer with MESSAGE REJECT; the table entry keeps
    // its address, and the length is one byte.
    g.put(kTable, {0x07});
    g.put32(kTable + 72, 1);
    g.start(prog + symprog::run_cmd_entry_reject);
    g.run_until_halt();
    EXPECT_EQ(g.r32(r::DSPS), 0xff00u);
    // The target accepted the rejection and carried on, so the INQUIRY data still arrived.
    EXPECT_EQ(g.mem(kData + 4, 1), Bytes{31});
    bool seen = false;
    for (const std::string& l : g.chip->bus().log()) seen = seen || l.find("message reject after 23") != std::string::npos;
    EXPECT_TRUE(seen);
}

// The width the chip runs at is SCNTL3's: after a wide agreement a chip
// still narrow meets the target's words as a gross error.
TEST(Sym, WideAgreementNeedsScntl3) {
    for (const bool wide : {false, true}) {
        SCOPED_TRACE(wide ? "SCNTL3 wide" : "SCNTL3 narrow");
        Sym53c8xx::Options o;
        o.product = 0x03;  // 53c825
        o.rev = 0;
        Rig g(o, {{2, "disconnect=never,wide=1"}});
        const uint32_t prog = g.load_cmd();
        // IDENTIFY followed by a wide request (1, 2, 3) whose last byte 1 asks for 16 bits.
        g.table(2, {0x80, 0x01, 0x02, 0x03, 0x01}, kInquiry, 36);
        g.start(prog + symprog::run_cmd_entry_start);
        g.run_until_halt();
        ASSERT_EQ(g.r32(r::DSPS), 0xff02u);
        EXPECT_EQ(g.mem(kTable + 16, 3), (Bytes{0x01, 0x02, 0x03}));
        g.put32(kTable + 64, 1);  // the one data byte of the WDTR answer
        // Must be written before the answer is read to its end, because the same run goes straight
        // on into the data phase.
        if (wide) g.w8(r::SCNTL3, 0x08);
        g.start(prog + symprog::run_cmd_entry_ext_data);
        g.run_until_halt();
        // The agreement is made in both cases; only the chip's own setting differs, so the gross
        // error comes from that difference.
        EXPECT_EQ(g.chip->bus().agreement(2).width, 1);
        if (wide) {
            EXPECT_EQ(g.r32(r::DSPS), 0xff00u);
            EXPECT_EQ(g.mem(kData + 4, 1), Bytes{31});
        } else {
            EXPECT_EQ(g.r8(r::SIST0) & 0x08, 0x08);
        }
    }
}

// On a wide bus a transfer split at an odd byte needs chained moves: the
// odd byte waits for the next move's first; plain moves send it alone.
TEST(Sym, ChainedMovesCarryTheOddByteOnAWideBus) {
    for (const bool chained : {true, false}) {
        SCOPED_TRACE(chained ? "CHMOV" : "MOVE");
        Sym53c8xx::Options o;
        o.product = 0x03;
        o.rev = 0;
        Rig g(o, {{2, "disconnect=never,wide=1"}});
        // Not const: the negotiation runs with the command script, and the chained script is
        // loaded over it later.
        uint32_t prog = g.load_cmd();
        // An INQUIRY is used only to carry the wide negotiation; the agreement stays in force for
        // the WRITE that follows.
        g.table(2, {0x80, 0x01, 0x02, 0x03, 0x01}, kInquiry, 36);
        g.start(prog + symprog::run_cmd_entry_start);
        g.run_until_halt();
        ASSERT_EQ(g.r32(r::DSPS), 0xff02u);
        g.put32(kTable + 64, 1);
        g.w8(r::SCNTL3, 0x08);
        g.start(prog + symprog::run_cmd_entry_ext_data);
        g.run_until_halt();
        ASSERT_EQ(g.r32(r::DSPS), 0xff00u);
        ASSERT_EQ(g.chip->bus().agreement(2).width, 1);

        Bytes out(512);
        for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 3 + 1);
        g.put(kData, out);
        // Passes SCNTL3 0x08 in the table, as the selection would otherwise load 0 and make the
        // chip narrow again.
        g.table(2, {0x80}, write10(4, 1), 255, 0x08);
        // The second data entry: 255 + 257 = 512 bytes in all, split at an odd address. It has to
        // follow table(), which clears the table.
        g.put32(kTable + 104, 257), g.put32(kTable + 108, kBus + kData + 255);
        prog = g.load(symprog::chained, symprog::chained_reloc, symprog::chained_reloc_count);
        g.start(prog + (chained ? symprog::chained_entry_start : symprog::chained_entry_plain));
        g.run_until_halt();
        if (chained) {
            EXPECT_EQ(g.r32(r::DSPS), 0xff00u);
        } else {
            // The padded word counted two bytes: the target has had its 512
            // one byte early.
            EXPECT_EQ(g.r8(r::SIST0) & 0x80, 0x80);
            // The lone byte travels as a two-byte word, so the first move counts 256 at the
            // target. The second then has room for 256 of its 257 bytes; all 257 were fetched,
            // hence DBC 0, and the last one stays behind.
            EXPECT_EQ(g.r32(r::DBC) & 0xffffff, 0u);
            EXPECT_EQ(g.r8(r::SSTAT0) & 0x20, 0x20) << "the last byte still in the output latch";
        }
        const Bytes got(g.media[0]->data.begin() + 4 * 512, g.media[0]->data.begin() + 5 * 512);
        if (chained) {
            EXPECT_EQ(got, out);
            // No odd byte is still held back for a further move: the second one used it up.
            EXPECT_EQ(g.r8(r::SCNTL2) & 0x08, 0);
        } else {
            // The first 255 bytes are unaffected. Byte 255 should be 255 * 3 + 1 = 766, or 0xfe in
            // one byte, but the pad took its place.
            EXPECT_EQ(Bytes(got.begin(), got.begin() + 255), Bytes(out.begin(), out.begin() + 255));
            EXPECT_NE(got[255], out[255]) << "the lone byte's word carried a pad";
        }
    }
}

// After PPR with DT the chip needs SCNTL3, SXFER and SCNTL4 to match.
TEST(Sym, DtAgreementNeedsScntl4) {
    // One case with all three registers matching the agreement, then one for each register set
    // wrongly while the other two are right.
    struct Case {
        const char* name;
        uint8_t scntl3, sxfer, scntl4;
        bool ok;
    } cases[] = {
        {"all three", 0x08, 31, 0x80, true},
        {"no SCNTL4", 0x08, 31, 0x00, false},
        {"offset short", 0x08, 16, 0x80, false},
        {"narrow", 0x00, 31, 0x80, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Sym53c8xx::Options o;
        o.product = 0x20;
        o.rev = 1;
        Rig g(o, {{2, "disconnect=never,ppr=on,sync=9/31"}});
        const uint32_t prog = g.load_cmd();
        // IDENTIFY followed by a PPR message (1, 6, 4): period factor 9, a reserved 0, offset 31,
        // width 1 and option 2 for DT.
        g.table(2, {0x80, 0x01, 0x06, 0x04, 9, 0, 31, 1, 2}, kInquiry, 36);
        g.start(prog + symprog::run_cmd_entry_start);
        g.run_until_halt();
        ASSERT_EQ(g.r32(r::DSPS), 0xff02u);
        EXPECT_EQ(g.mem(kTable + 17, 2), (Bytes{0x06, 0x04}));
        // The length 6 in the header counts the code byte already read, which leaves five.
        g.put32(kTable + 64, 5);
        g.w8(r::SCNTL3, k.scntl3);
        g.w8(r::SXFER, k.sxfer);
        // 0xbc is SCNTL4's offset in the register window, the same one the memory move test below
        // writes from a script.
        g.w8(0xbc, k.scntl4);
        g.start(prog + symprog::run_cmd_entry_ext_data);
        g.run_until_halt();
        EXPECT_EQ(g.mem(kTable + 19, 5), (Bytes{9, 0, 31, 1, 2}));
        // The agreement is DT in each case, so the failures come from the chip's registers and not
        // from the negotiation.
        const Bus::Agreement a = g.chip->bus().agreement(2);
        EXPECT_EQ(a.options, kPprDt);
        if (k.ok) {
            EXPECT_EQ(g.r32(r::DSPS), 0xff00u);
            EXPECT_EQ(g.mem(kData + 4, 1), Bytes{31});
        } else {
            EXPECT_EQ(g.r8(r::SIST0) & 0x08, 0x08);
        }
    }
}

// A memory move that names the chip's own memory BAR reads and writes its
// registers: the way a script sets SCNTL4, which LOAD cannot reach.
TEST(Sym, MemoryMovesReachTheRegistersThroughTheMemoryBar) {
    struct Case {
        uint32_t product, rev;
        // The second product takes the move without a bus fault but has nothing to hold at this
        // offset, so it reads back 0.
        uint8_t scntl4;  // what SCNTL4 holds after the move
    } const cases[] = {{0x20, 1, 0x80}, {0x0f, 2, 0x00}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.product);
        Sym53c8xx::Options o;
        o.product = k.product;
        o.rev = k.rev;
        Rig g(o);
        const uint32_t base = g.load(symprog::regwin, symprog::regwin_reloc, symprog::regwin_reloc_count);
        // The BAR value alone, without Dc21285::kMemBase: the move is made by the chip on the PCI
        // bus and not by the CPU.
        const uint32_t bar = g.cfg(0x14) & ~0xfu, in = 0x40000, out = 0x40100;
        // Puts one value into each script word that names the same symbol. The lists hold word
        // indices, hence the factor 4.
        auto patch = [&](const uint32_t* words, unsigned n, uint32_t v) {
            for (unsigned i = 0; i < n; ++i) g.put32(kScript + 4 * words[i], v);
        };
        patch(symprog::regwin_patch_scntl4_reg, symprog::regwin_patch_scntl4_reg_count, bar + 0xbc);
        patch(symprog::regwin_patch_scratcha_reg, symprog::regwin_patch_scratcha_reg_count, bar + r::SCRATCHA);
        patch(symprog::regwin_patch_mem_in, symprog::regwin_patch_mem_in_count, kBus + in);
        patch(symprog::regwin_patch_mem_out, symprog::regwin_patch_mem_out_count, kBus + out);
        g.put(in, {0x80});
        // The script copies this register to memory, where the lowest byte comes first: 0x44332211
        // arrives as 11 22 33 44.
        g.w32(r::SCRATCHA, 0x44332211);
        g.start(base + symprog::regwin_entry_go);
        g.run_until_halt();
        ASSERT_EQ(g.r32(r::DSPS), 0x5u) << "no bus fault";
        EXPECT_EQ(g.r8(0xbc), k.scntl4);
        EXPECT_EQ(g.mem(out, 4), (Bytes{0x11, 0x22, 0x33, 0x44}));
    }
}

// --- Interrupts of the processor itself ---

TEST(Sym, DmaInterrupts) {
    Sym53c8xx::Options o;
    o.product = 0x0f;
    o.rev = 0x02;
    o.ram = false;
    Rig g(o);
    const uint32_t base = g.load(symprog::misc, symprog::misc_reloc, symprog::misc_reloc_count);
    const uint32_t src = 0x40000, dst = 0x40100;
    for (unsigned i = 0; i < symprog::misc_patch_src_buf_count; ++i)
        g.put32(kScript + 4 * symprog::misc_patch_src_buf[i], kBus + src);
    for (unsigned i = 0; i < symprog::misc_patch_dst_buf_count; ++i)
        g.put32(kScript + 4 * symprog::misc_patch_dst_buf[i], kBus + dst);
    g.put(src, {1, 2, 3, 4, 5, 6, 7, 8});
    // Base for the load and store instructions; the stored bytes are checked at 0x40204, 4 above
    // it.
    g.w32(r::DSA, kBus + 0x40200);

    struct Case {
        const char* name;
        uint32_t entry;
        uint8_t dstat;
        uint32_t dsps;
    } cases[] = {
        {"illegal opcode", symprog::misc_entry_illegal, 0x01, 0},
        {"zero-byte move", symprog::misc_entry_zero_move, 0x01, 0},
        {"call and return", symprog::misc_entry_calls, 0x04, 0x1},
        {"memory move, load, store", symprog::misc_entry_memory, 0x04, 0x2},
        {"data compares under a mask", symprog::misc_entry_compare, 0x04, 0x3},
    };
    // All entries run on one chip, one after the other, and the checks after the loop read what
    // they left in the scratch registers and in memory. Reordering the cases or giving each its
    // own rig would break them.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        g.start(base + k.entry);
        g.run_until_halt();
        ASSERT_TRUE(g.chip->halted());
        // Bit 0x80 only says that the DMA FIFO is empty and is not an interrupt cause, so it is
        // masked out.
        EXPECT_EQ(g.r8(r::DSTAT) & 0x7f, k.dstat);
        if (k.dstat == 0x04) {
            EXPECT_EQ(g.r32(r::DSPS), k.dsps);
        }
    }
    EXPECT_EQ(g.r8(r::SCRATCHA0), 0x00);
    // 0x40 plus the carry is 0x41, and shifted left by one that is 0x82.
    EXPECT_EQ(g.r8(r::SCRATCHA1), 0x82) << "0x40 + carry, shifted";
    EXPECT_EQ(g.r8(r::SCRATCHA2), 0x3c) << "OR with SFBR";
    EXPECT_EQ(g.mem(dst, 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(g.r32(r::SCRATCHB), 0x04030201u);
    EXPECT_EQ(g.mem(0x40204, 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(g.r8(r::ISTAT) & 0x04, 0x04) << "INTFLY on the way";
    // Unlike DSTAT, this flag is not taken back by reading; writing a 1 to it clears it.
    g.w8(r::ISTAT, 0x04);
    EXPECT_EQ(g.r8(r::ISTAT) & 0x04, 0);

    // Single step: one instruction, then DCNTL 0x04 goes on by one.
    g.w8(r::DCNTL, 0x10);
    g.start(base + symprog::misc_entry_calls);
    g.run_until_halt();
    EXPECT_EQ(g.r8(r::DSTAT) & 0x08, 0x08);
    EXPECT_EQ(g.r32(r::DSP), base + symprog::misc_entry_calls + 0x10) << "CALL taken";
    // 0x10 keeps single stepping on while 0x04 starts the next instruction without a new write to
    // DSP.
    g.w8(r::DCNTL, 0x14);
    g.run_until_halt();
    EXPECT_EQ(g.r8(r::DSTAT) & 0x08, 0x08);
    EXPECT_EQ(g.r8(r::SCRATCHA0), 0xff);
    // Stepping has to be turned off, or the loop below would halt after its first instruction.
    g.w8(r::DCNTL, 0x00);

    // Abort stops a running loop.
    g.start(base + symprog::misc_entry_loop);
    g.clock.run_for_us(100);
    EXPECT_FALSE(g.chip->halted());
    // The abort acts within the write itself: the chip is halted without the clock being run any
    // further.
    g.w8(r::ISTAT, 0x80);
    EXPECT_TRUE(g.chip->halted());
    EXPECT_EQ(g.r8(r::ISTAT) & 0x81, 0x81);
    // The abort bit stays set until the host clears it, so it goes back to 0 before DSTAT is read
    // for the cause.
    g.w8(r::ISTAT, 0);
    EXPECT_EQ(g.r8(r::DSTAT) & 0x10, 0x10);

    // Fetches and data outside memory are bus faults; so is host memory
    // without bus mastering.
    g.put32(kScript + 0x800, 0x80080000), g.put32(kScript + 0x804, 0x10000000);
    // The instruction at 0x800 jumps to 0x10000000, where there is no memory, so it is the fetch
    // after the jump that fails.
    g.start(base + 0x800);
    g.run_until_halt();
    EXPECT_EQ(g.r8(r::DSTAT) & 0x20, 0x20);
    // Clears bus mastering, bit 2 of the PCI command register. The write is two bytes wide so that
    // it does not touch the status half of the dword.
    g.board.write(Dc21285::kConfig0Base + (kSlot << 11) + 4, 2, g.cfg(4) & ~4u);
    // The same program ran to its end earlier in this test, so the fault now can only come from
    // the cleared bit.
    g.start(base + symprog::misc_entry_calls);
    g.run_until_halt();
    EXPECT_EQ(g.r8(r::DSTAT) & 0x20, 0x20);
}

TEST(Sym, BusResetHaltsAndReports) {
    Rig g;
    const uint32_t prog = g.load_cmd();
    g.start(prog + symprog::run_cmd_entry_idle);
    g.clock.run_for_us(100);
    ASSERT_FALSE(g.chip->halted());
    // The bus reset line stays asserted until the bit is written back to 0, so the test holds it
    // for 100 us and then lets go.
    g.w8(r::SCNTL1, 0x08);
    g.clock.run_for_us(100);
    g.w8(r::SCNTL1, 0x00);
    EXPECT_TRUE(g.chip->halted());
    EXPECT_EQ(g.chip->bus().resets(), 1u);
    EXPECT_EQ(g.r8(r::SIST0) & 0x02, 0x02);
    EXPECT_EQ(g.chip->bus().signals(), 0);
}

// Faults that leave a driver's wait without an end, for its bounds.
TEST(Sym, StuckProcessorAndFifoNeverFinish) {
    Sym53c8xx::Options o;
    o.scripts_stuck = true;
    o.fifo_stuck = true;
    Rig g(o);
    const uint32_t prog = g.load_cmd();
    g.table(2, {0x80}, kInquiry, 36);
    g.start(prog + symprog::run_cmd_entry_start);
    g.clock.run_for_us(200'000);
    // The run of 200 ms is longer than the selection timeout, so even a processor stuck in a
    // SELECT would have reported something by now.
    EXPECT_EQ(g.chip->instructions(), 0u);
    EXPECT_EQ(g.r8(r::ISTAT) & 0x03, 0);
    EXPECT_FALSE(g.irq());
    EXPECT_EQ(g.chip->bus().commands(2), 0u);
    g.w8(r::CTEST3, 0x04);
    g.clock.run_for_us(2000);
    EXPECT_EQ(g.r8(r::CTEST3) & 0x04, 0x04) << "still clearing";
    // A working chip's clear is over at once.
    Rig h;
    // The bit clears itself when the FIFO is empty; a driver polls it, which is why the stuck chip
    // above needs a bound on the wait.
    h.w8(r::CTEST3, 0x04);
    EXPECT_EQ(h.r8(r::CTEST3) & 0x04, 0);
}

// --- Clock, bus mode ---

TEST(Sym, QuadruplerLockAndTheClockSwitch) {
    struct Case {
        uint16_t product;
        uint8_t rev;
        bool stuck;
        bool locks;
    } cases[] = {
        {0x0c, 0, false, true},   // 53c895: quadrupler
        {0x0c, 0, true, false},   // ... that never locks
        {0x0f, 2, false, false},  // 53c875: a doubler has no lock bit
    };
    for (const Case& k : cases) {
        Sym53c8xx::Options o;
        o.product = k.product;
        o.rev = k.rev;
        o.pll_stuck = k.stuck;
        Rig g(o);
        // Powers the clock multiplier up. Lock takes time, so the bit read straight afterwards
        // must still be clear.
        g.w8(r::STEST1, 0x08);
        EXPECT_EQ(g.r8(r::STEST4) & 0x20, 0);
        g.clock.run_for_us(50);
        EXPECT_EQ((g.r8(r::STEST4) & 0x20) != 0, k.locks) << k.product;
        // The order a driver has to keep: stop the SCSI clock with 0x20 in STEST3, select the
        // multiplied clock in STEST1, then let the clock run again.
        g.w8(r::STEST3, 0xa0);
        g.w8(r::STEST1, 0x0c);
        g.w8(r::STEST3, 0x80);
        // A switch counts as unsafe when the quadrupler has not locked. The doubler has no lock
        // bit to look at, so its switch with the clock stopped is fine.
        EXPECT_EQ(g.chip->unsafe_clock_switches(), k.locks || k.product == 0x0f ? 0u : 1u);
    }
    // Switching with the clock running counts too.
    Sym53c8xx::Options o;
    o.product = 0x0f;
    o.rev = 2;
    Rig g(o);
    g.w8(r::STEST1, 0x08);
    // The same switch without stopping the clock through STEST3 first.
    g.w8(r::STEST1, 0x0c);
    EXPECT_EQ(g.chip->unsafe_clock_switches(), 1u);
}

TEST(Sym, ModeChangeInterruptsTheWaitItFindsThere) {
    Sym53c8xx::Options o;
    o.product = 0x0c;
    o.mode_change_ms = {2};
    Rig g(o);
    EXPECT_EQ(g.r8(r::STEST4) & 0xc0, 0xc0) << "LVD";
    const uint32_t prog = g.load_cmd();
    g.start(prog + symprog::run_cmd_entry_idle);
    g.clock.run_for_us(1000);
    ASSERT_FALSE(g.chip->halted());
    // The mode change is due at 2 ms: the first run ends at 1 ms with the processor still waiting,
    // this one at 2.5 ms.
    g.clock.run_for_us(1500);
    ASSERT_TRUE(g.chip->halted());
    EXPECT_EQ(g.r8(r::SIST1) & 0x10, 0x10);
    EXPECT_EQ(g.r8(r::STEST4) & 0xc0, 0x80) << "single-ended";
    EXPECT_EQ(g.r32(r::DSP) - 8, prog + symprog::run_cmd_entry_idle) << "DSP - 8 is the WAIT RESELECT";
}

// --- PCI ---

TEST(Sym, ProductRowsAndBars) {
    // The revision matters as much as the product: 0x01 is a different chip at 0x05 and 0x12, and
    // 0x0f has the doubler at revision 2 but not at 1.
    struct Row {
        uint16_t product;
        uint8_t rev;
        const char* name;
        bool doubler;
    } rows[] = {
        {0x01, 0x12, "53c810a", false}, {0x01, 0x05, "53c810", false}, {0x0f, 0x01, "53c875", false},
        {0x0f, 0x02, "53c875", true},   {0x0c, 0x00, "53c895", false},
    };
    for (const Row& k : rows) {
        const Sym53c8xx::Product* p = Sym53c8xx::lookup(k.product, k.rev);
        ASSERT_TRUE(p);
        EXPECT_STREQ(p->name, k.name);
        EXPECT_EQ((p->features & Sym53c8xx::kDoubler) != 0, k.doubler) << k.name;
    }
    EXPECT_FALSE(Sym53c8xx::lookup(0x77, 0));

    struct Bars {
        const char* name;
        bool ram, bar64;
        // With 64-bit BARs the register BAR takes up 0x14 and 0x18, the upper half reading 0, and
        // the RAM BAR moves from 0x18 to 0x1c.
        uint32_t t14, t18, t1c;  // type bits (low 4) or 0 for unimplemented; 1 a placed 32-bit BAR
    } cases[] = {
        {"ram", true, false, 0x0, 0x1, 0x0},
        {"ram=off", false, false, 0x0, 0x0, 0x0},
        {"bar64", true, true, 0x4, 0x0, 0x4},
    };
    for (const Bars& k : cases) {
        SCOPED_TRACE(k.name);
        Sym53c8xx::Options o;
        o.product = 0x0f;
        o.rev = 2;
        o.ram = k.ram;
        o.bar64 = k.bar64;
        Rig g(o);
        EXPECT_EQ(g.cfg(0) & 0xffff, 0x1000u);
        EXPECT_EQ(g.cfg(0) >> 16, 0x0fu);
        // Class code 0x010000, SCSI storage, in the upper three bytes and revision 2 in the
        // lowest.
        EXPECT_EQ(g.cfg(8), 0x01000002u);
        EXPECT_EQ(g.cfg(0x10) & 1, 1u) << "I/O registers";
        EXPECT_EQ(g.cfg(0x14) & 0xf, k.t14);
        EXPECT_NE(g.cfg(0x14) & ~0xfu, 0u);
        if (k.t18 == 1)
            EXPECT_NE(g.cfg(0x18), 0u);
        else
            EXPECT_EQ(g.cfg(0x18), 0u);
        EXPECT_EQ(g.cfg(0x1c) & 0xf, k.t1c);
        // The registers answer through I/O as through memory.
        g.w8(r::SCRATCHA2, 0x5a);
        uint32_t v = 0;
        // An I/O BAR has two type bits at the bottom, where a memory BAR has four.
        const uint32_t io = g.cfg(0x10) & ~3u;
        EXPECT_TRUE(g.board.read(Dc21285::kIoBase + io + r::SCRATCHA2, 1, v, Access::Read));
        EXPECT_EQ(v, 0x5au);
    }
}

TEST(Sym, TraceNamesEachInstruction) {
    char name[] = "/tmp/sorvik-sym-trace-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    // mkstemp is used only to get a unique file; the chip opens the path for itself.
    close(fd);
    {
        // The rig lives in a block of its own so that the chip is destroyed, and its trace written
        // out, before the file is read.
        Sym53c8xx::Options o;
        o.trace_path = name;
        Rig g(o);
        const uint32_t prog = g.load_cmd();
        g.table(2, {0x80}, kInquiry, 36);
        g.start(prog + symprog::run_cmd_entry_start);
        g.run_until_halt();
    }
    std::ifstream f(name);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string t = ss.str();
    // Removed before the checks, so that no file is left behind when one of them fails.
    std::remove(name);
    // 0x28 is offset 40 of the table, the select word, and 0x60 in the next check is offset 96,
    // the data entry.
    EXPECT_NE(t.find("SELECT ATN FROM 0x28"), std::string::npos) << t;
    EXPECT_NE(t.find("MOVE FROM 0x60, WHEN DATA_IN"), std::string::npos);
    EXPECT_NE(t.find("INT 0xff00"), std::string::npos);
}

// --- The --scsi row ---

TEST(Sym, ScsiKeysRefusedWithTheirReasons) {
    const ScsiModel* m = find_scsi_model("sym");
    ASSERT_TRUE(m);
    struct Case {
        const char* text;
        const char* why;  // nullptr: built
    } cases[] = {
        {"sym", nullptr},
        {"sym,product=0x0f,rev=2,bar64,trace=/dev/null", nullptr},
        {"sym,product=0x0c,mode-change@ms=5/9,pll=stuck", nullptr},
        {"sym,product=0x77", "is not a 53c8xx"},
        {"sym,rev=300", "rev must be"},
        {"sym,ram=maybe", "ram is on or off"},
        {"sym,bar64=1", "bar64 takes no value"},
        {"sym,pll=fast", "pll is stuck"},
        {"sym,scripts=stuck,fifo=stuck", nullptr},
        {"sym,fifo=slow", "fifo is stuck"},
        {"sym,mode-change@ms=5", "needs an LVD product"},
        {"sym,product=0x0c,mode-change@ms=5/", "millisecond count"},
        {"sym,trace=/nonexistent/dir/t", "cannot write"},
        {"sym,colour=blue", "unknown key 'colour'"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        ScsiSpec spec;
        std::string err;
        bool ok = parse_scsi_spec(k.text, 0, spec, err);
        // A bad row may be refused by the parser or only when the device is built; `ok` and `err`
        // cover both, and the check below does not care which step it was.
        if (ok) {
            Clock clock;
            CatsBoard board(clock, Rig::config());
            HostBacking host;
            ok = create_scsi(board, *m, host, spec, err);
            if (ok) {
                EXPECT_TRUE(board.find_device<Sym53c8xx>());
            }
        }
        EXPECT_EQ(ok, k.why == nullptr) << err;
        if (k.why) {
            EXPECT_NE(err.find(k.why), std::string::npos) << err;
        }
    }
}

// Random register writes and random script words with targets on the bus:
// nothing crashes or reaches outside its buffers (the sanitizers watch).
TEST(Sym, RandomRegisterAndScriptSmoke) {
    for (const uint16_t product : {uint16_t(0x01), uint16_t(0x0f), uint16_t(0x20)}) {
        Sym53c8xx::Options o;
        o.product = product;
        o.rev = 2;
        o.mode_change_ms = {};
        Rig g(o, {{2, "disconnect=always"}, {3, "wide=1,ppr=on"}});
        // A fixed start value, different for each product, so a failing run can be repeated
        // exactly. The generator must not start at 0, where it would stay for good.
        uint64_t x = 0x9e3779b97f4a7c15ull ^ product;
        auto next = [&x] {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            return x;
        };
        // Random script words: every class, mostly nonsense.
        for (uint32_t a = 0; a < 0x400; a += 4) g.put32(kScript + a, uint32_t(next()));
        for (unsigned i = 0; i < 4000; ++i) {
            // This `r` does not hide the register namespace: a name before :: is looked up among
            // namespaces and types only, so r::ISTAT still works below.
            const uint64_t r = next();
            const unsigned off = unsigned((r >> 8) & 0xff);
            switch ((r >> 4) % 6) {
            case 0: g.rd(off & ~3u, 4); break;
            case 1:
                // ISTAT is left out here and written in case 4 with a mask. 0xa4 allows abort
                // (0x80), signal (0x20) and the INTFLY flag (0x04) but keeps out the other bits,
                // among them software reset.
                if (off != r::ISTAT) g.w8(off, uint8_t(r >> 32));
                break;
            // Dividing by 4 and multiplying again aligns the start to a word within the 0x400
            // bytes of random script.
            case 2: g.start(kBus + kScript + uint32_t((r >> 20) % 0x400) / 4 * 4); break;
            case 3: g.put32(kScript + uint32_t((r >> 24) % 0x400) / 4 * 4, uint32_t(r >> 32)); break;
            case 4: g.w8(r::ISTAT, uint8_t((r >> 32) & 0xa4)); break;
            default: g.clock.run_for_us((r >> 40) % 300); break;
            }
        }
        // A last long run gives selections and transfers still under way the time to end or to
        // time out.
        g.clock.run_for_us(300'000);
        EXPECT_GT(g.chip->instructions(), 20u) << "the processor ran";
    }
}

}  // namespace
}  // namespace emu::scsi
