// The aic7xxx model on the board: its registers, and the queue protocol run
// end to end against disks on its bus, with a small driver written here
// from the chip's contract (hardware SCBs in host memory, the queue-in and
// queue-out FIFOs, the sequencer's interrupt codes and the host message
// loop).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board/cats.h"
#include "board/registry.h"
#include "board/scsi_registry.h"
#include "dev/scsi/ahc.h"
#include "dev/scsi/options.h"

namespace emu {
namespace {

using Bytes = std::vector<uint8_t>;

class MemMedium : public scsi::Medium {
public:
    explicit MemMedium(size_t n) : data(n) {
        for (size_t i = 0; i < n; ++i) data[i] = uint8_t(i * 7 + i / 512);
    }
    uint64_t size() const override { return data.size(); }
    bool read(uint64_t off, void* buf, size_t n) override {
        if (off > data.size() || n > data.size() - off) return false;
        std::memcpy(buf, data.data() + off, n);
        return true;
    }
    bool write(uint64_t off, const void* buf, size_t n) override {
        if (off > data.size() || n > data.size() - off) return false;
        std::memcpy(data.data() + off, buf, n);
        return true;
    }
    Bytes data;
};

scsi::BusTargetConfig target_cfg(const char* keys) {
    scsi::BusTargetConfig c;
    std::string k = keys, err;
    size_t at = 0;
    while (!k.empty() && at <= k.size()) {
        const size_t end = std::min(k.find(',', at), k.size());
        const std::string kv = k.substr(at, end - at);
        const size_t eq = kv.find('=');
        bool known;
        EXPECT_TRUE(scsi::parse_bus_target_option(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1),
                                                  c, known, err))
            << err;
        at = end + 1;
    }
    return c;
}

// Host memory layout (RAM offsets; bus address = 0x20000000 + offset).
constexpr uint32_t kBus = 0x20000000, kHscb = 0x10000, kShared = 0x20000, kSg = 0x21000, kData = 0x30000,
                   kSense = 0x28000;

struct Rig {
    explicit Rig(Ahc::Options o = {}, std::vector<std::pair<unsigned, const char*>> targets = {{0, ""}})
        : board(clock, config()) {
        auto bus = std::make_unique<scsi::Bus>(clock);
        std::vector<std::unique_ptr<scsi::Medium>> media;
        for (auto [id, keys] : targets) {
            auto m = std::make_unique<MemMedium>(1 << 20);
            disks.push_back(m.get());
            auto t = std::make_unique<scsi::Target>();
            t->attach(0, scsi::make_lun(scsi::lun_defaults(scsi::LunConfig::Type::Disk), m.get()));
            std::string err;
            EXPECT_TRUE(bus->attach(id, std::move(t), target_cfg(keys), err)) << err;
            media.push_back(std::move(m));
        }
        chip = std::make_unique<Ahc>(board.context(), std::move(o), std::move(bus), std::move(media));
        EXPECT_TRUE(board.context().pci.add(14, 0, chip.get()));
        board.firmware_configure();
    }
    static BoardConfig config() {
        BoardConfig c;
        c.ram_bytes = 16u << 20;
        return c;
    }
    uint8_t rd(uint8_t r) { return chip->read8(r); }
    void wr(uint8_t r, uint8_t v) { chip->write8(r, v); }
    uint8_t* mem(uint32_t off) { return board.ram() + off; }
    void run_us(uint64_t us) { clock.run_for_us(us); }
    // Runs until the chip interrupts (or `us` passes); the interrupt status.
    uint8_t wait_irq(uint64_t us = 1'000'000) {
        for (uint64_t t = 0; t < us && !(rd(0x91) & 0x0f); t += 10) run_us(10);
        return rd(0x91);
    }
    bool ultra2() const { return chip->ultra2(); }

    // What a driver's initialisation leaves: the areas, empty lists and
    // queues, busy targets free, interrupts enabled, the sequencer at 0.
    void init() {
        wr(0x87, 0x04);
        ASSERT_TRUE(rd(0x87) & 0x04);
        const unsigned n = chip->slot_count();
        for (unsigned s = 0; s < n; ++s) {
            wr(0x90, uint8_t(s));
            for (unsigned i = 0; i < 32; ++i) wr(uint8_t(0xa0 + i), 0xff);
            wr(0xb8, 0);
            wr(0xbf, n < 254 ? uint8_t(s + 1 < n ? s + 1 : 0xff) : 0xff);
        }
        wr(0x42, n < 254 ? 0 : 0xff);
        for (unsigned t = 0; t < 16; ++t) wr(uint8_t(0x20 + t), 0xff);
        std::memset(mem(kShared), 0xff, 512);
        for (unsigned i = 0; i < 4; ++i) {
            wr(uint8_t(0x44 + i), uint8_t((kBus + kHscb) >> (8 * i)));
            wr(uint8_t(0x48 + i), uint8_t((kBus + kShared) >> (8 * i)));
        }
        wr(0x4c, 0);
        wr(0x4d, 0);
        wr(0x4e, 0);
        wr(0xf4, 0);
        wr(0xf6, 0);
        wr(0x40, 0xff);
        wr(0x41, 0xff);
        wr(0x3a, 0x08);
        wr(0x11, 0xa4);
        if (ultra2()) wr(0x10, 0x08);
        spare = 0;
        wr(0x39, spare);
        next_tag = 1;
        wr(0x00, 0x12);
        wr(0x62, 0);
        wr(0x63, 0);
        wr(0x87, 0x02);  // interrupts on, running
    }
    // Queues an SCB the way the driver's swap does: it goes into the spare
    // hardware SCB (whose tag the sequencer fetches next), and a fresh tag
    // becomes the spare.  Returns the tag it runs under.
    uint8_t queue(Bytes cdb, uint8_t target, uint32_t data_len, uint32_t data_off = kData, uint8_t control = 0,
                  unsigned segments = 1, uint8_t lun = 0) {
        const uint8_t tag = spare;
        spare = next_tag++;
        uint8_t* h = mem(kHscb + 64u * tag);
        std::memset(h, 0, 64);
        if (cdb.size() <= 12) {
            std::memcpy(h, cdb.data(), cdb.size());
        } else {
            std::memcpy(h + 32, cdb.data(), cdb.size());
            put32(h, kBus + kHscb + 64u * tag + 32);
        }
        uint8_t* sg = mem(kSg + 256u * tag);
        if (data_len) {
            const uint32_t per = data_len / segments;
            for (unsigned i = 0; i < segments; ++i) {
                const uint32_t len = i + 1 == segments ? data_len - per * i : per;
                // Each segment a page apart, so a wrong pointer shows.
                put32(sg + 8 * i, kBus + data_off + 0x1000 * i);
                put32(sg + 8 * i + 4, len | (i + 1 == segments ? 0x80000000u : 0));
            }
            std::memcpy(h + 12, sg, 8);
            put32(h + 20, (kBus + kSg + 256u * tag + 8) | 0x2);
        } else {
            put32(h + 20, 1);
        }
        h[24] = control;
        h[25] = uint8_t(target << 4 | 7);
        h[26] = lun;
        h[27] = tag;
        // The data may come in but for the writes these tests send.
        const uint8_t op = cdb.empty() ? 0 : cdb[0];
        const bool out = op == 0x0a || op == 0x2a || op == 0x8a || op == 0xaa || op == 0x15 || op == 0x55 || op == 0x3b;
        h[28] = uint8_t(cdb.size() | (out ? 0 : 0x80));
        h[31] = spare;
        mem(kShared + 256)[qin] = tag;
        ++qin;
        if (ultra2()) {
            wr(0xf4, qin);
        } else {
            wr(0x87, 0x06);
            wr(0x4c, qin);
            wr(0x87, 0x02);
        }
        return tag;
    }
    // The next queue-out entry, 0xff when none.
    uint8_t take_qout() {
        uint8_t& e = mem(kShared)[qout];
        const uint8_t t = e;
        if (t != 0xff) e = 0xff, ++qout;
        return t;
    }
    uint8_t status_of(uint8_t tag) { return mem(kHscb + 64u * tag)[8]; }
    uint32_t sgptr_of(uint8_t tag) { return get32(mem(kHscb + 64u * tag) + 20); }
    static void put32(uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
    }
    static uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
    void clear_and_unpause(uint8_t clr) {
        wr(0x92, clr);
        wr(0x87, 0x02);
    }
    unsigned pc() { return rd(0x62) | rd(0x63) << 8; }

    Clock clock;
    CatsBoard board;
    std::unique_ptr<Ahc> chip;
    std::vector<MemMedium*> disks;
    uint8_t spare = 0, next_tag = 1, qin = 0, qout = 0;
};

Bytes read10(uint32_t lba, uint16_t blocks) { return {0x28, 0, 0, 0, uint8_t(lba >> 8), uint8_t(lba), 0, 0, uint8_t(blocks), 0}; }

Ahc::Options opts(uint16_t product) {
    Ahc::Options o;
    o.product = product;
    return o;
}

// --- Registers ---

TEST(Ahc, IdentityAndBlockControlByChip) {
    struct Case {
        uint16_t product;
        int wide;
        uint16_t vendor;
        uint8_t sblkctl;  // wide 0x02; LVD 0x08 / SE 0x04 on Ultra2-class chips
    } cases[] = {
        {0x8178, -1, 0x9004, 0x00}, {0x8178, 1, 0x9004, 0x02}, {0x0010, -1, 0x9005, 0x0a},
        {0x0080, 0, 0x9005, 0x08},  {0x7895, 1, 0x9004, 0x02},
    };
    for (const Case& k : cases) {
        Ahc::Options o = opts(k.product);
        o.wide = k.wide;
        Rig r(std::move(o), {});
        EXPECT_EQ(r.chip->vendor(), k.vendor) << std::hex << k.product;
        EXPECT_EQ(r.chip->device_id(), k.product);
        EXPECT_EQ(r.chip->int_pin(), 1);
        EXPECT_EQ(r.chip->bar_kind(0), PciFunction::BarKind::Io);
        EXPECT_EQ(r.chip->bar_kind(1), PciFunction::BarKind::Mem32);
        EXPECT_EQ(r.rd(0x1f) & 0x0e, k.sblkctl) << std::hex << k.product;
    }
    Ahc::Options se = opts(0x0010);
    se.lvd = false;
    Rig r(std::move(se), {});
    EXPECT_EQ(r.rd(0x1f) & 0x0c, 0x04);
}

TEST(Ahc, ResetAcknowledgeAndPause) {
    Rig r(opts(0x8178), {});
    EXPECT_EQ(r.rd(0x87) & 0x05, 0x05) << "fresh from power-up: reset shown, paused";
    r.wr(0x20, 0x5a);
    r.wr(0x87, 0x04);
    EXPECT_EQ(r.rd(0x87) & 0x01, 0) << "acknowledge cleared";
    r.wr(0x87, 0x05);
    EXPECT_EQ(r.rd(0x87) & 0x05, 0x05);
    EXPECT_EQ(r.rd(0x20), 0x5a) << "scratch RAM outlives a chip reset";
    r.wr(0x87, 0x00);
    EXPECT_EQ(r.rd(0x87) & 0x04, 0) << "unpaused";
    r.wr(0x87, 0x04);
    EXPECT_TRUE(r.rd(0x87) & 0x04);
}

TEST(Ahc, SlotsAliasAfterTheirCount) {
    // A probe as the driver's: write i into slot i, stop when it does not read back.
    auto probe = [](Rig& r) {
        unsigned i = 0;
        for (; i < 255; ++i) {
            r.wr(0x90, uint8_t(i));
            r.wr(0xa0, uint8_t(i));
            r.wr(0x90, 0);
            if (r.rd(0xa0) != 0) break;
            r.wr(0x90, uint8_t(i));
            if (r.rd(0xa0) != i) break;
        }
        return i;
    };
    Ahc::Options o = opts(0x8178);
    o.scbs = 16;
    Rig a(std::move(o), {});
    EXPECT_EQ(probe(a), 16u);

    // External RAM on an aic7870: 255 slots once selected, halved when
    // 64-byte SCBs are asked of a 32-byte part, noise under fast timing on
    // a slow part, a parity error when checked on a part without parity.
    Ahc::Options e = opts(0x7178);
    e.ext_scbs = 255;
    e.ext_64 = false;
    e.ext_fast = false;
    e.ext_parity = false;
    Rig b(std::move(e), {});
    const uint32_t cfg = b.chip->cfg_read(0x40, 4);
    EXPECT_EQ(cfg & 0x600, 0x600u) << "single-user port, RAM present";
    EXPECT_EQ(probe(b), 16u) << "internal until selected";
    b.chip->cfg_write(0x40, 4, cfg & ~0x80u);  // external, slow, 32-byte
    EXPECT_EQ(probe(b), 255u);
    b.chip->cfg_write(0x40, 4, cfg & ~0x10080u);  // 64-byte SCBs
    EXPECT_EQ(probe(b), 127u);
    b.chip->cfg_write(0x40, 4, cfg & ~0x100a0u);  // and fast
    EXPECT_EQ(probe(b), 0u);
    b.chip->cfg_write(0x40, 4, (cfg & ~0x80u) | 0x10);  // parity checking
    b.wr(0x90, 3);
    (void)b.rd(0xa0);
    EXPECT_TRUE(b.rd(0x91) & 0x08) << "break-address interrupt";
    EXPECT_EQ(b.rd(0x92), 0x20);
    b.wr(0x92, 0x10);
    b.wr(0x92, 0x08);
    EXPECT_EQ(b.rd(0x91) & 0x08, 0);
    EXPECT_EQ(b.rd(0x92), 0);
}

// Program RAM keeps every byte; Ultra2-class chips check odd parity when
// the program runs; the dump holds what was loaded.
TEST(Ahc, ProgramRamLoadReadBackParityAndDump) {
    const std::string dump = ::testing::TempDir() + "/ahc-prog.bin";
    const uint32_t words[] = {0x80000000, 0x00000003, 0xfe0000ff};  // odd, even, odd parity
    for (uint16_t product : {uint16_t(0x8178), uint16_t(0x0010)}) {
        Ahc::Options o = opts(product);
        o.prog_dump = dump;
        Rig r(std::move(o), {});
        r.wr(0x87, 0x04);
        r.wr(0x60, 0xb1);
        r.wr(0x62, 0);
        r.wr(0x63, 0);
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i) r.wr(0x61, uint8_t(w >> (8 * i)));
        EXPECT_EQ(r.pc(), 3u) << "the address counts instructions";
        r.wr(0x62, 1);
        r.wr(0x63, 0);
        EXPECT_EQ(r.rd(0x61), 0x03);
        EXPECT_EQ(r.rd(0x61), 0x00);
        r.wr(0x60, 0xb0);
        r.wr(0x60, 0x10);  // as a restart leaves it: parity errors not disabled
        std::ifstream f(dump, std::ios::binary);
        const Bytes got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(got, (Bytes{0x00, 0x00, 0x00, 0x80, 0x03, 0, 0, 0, 0xff, 0, 0, 0xfe})) << "only what was loaded";
        r.wr(0x62, 0);
        r.wr(0x87, 0x00);
        if (product == 0x0010) {
            EXPECT_TRUE(r.rd(0x91) & 0x08);
            EXPECT_EQ(r.rd(0x92), 0x08) << "Sequencer Parity Error";
            EXPECT_EQ(r.pc(), 1u) << "at the word that failed";
            EXPECT_TRUE(r.rd(0x87) & 0x04);
        } else {
            EXPECT_EQ(r.rd(0x91) & 0x08, 0) << "older chips take the compressed words unchecked";
        }
    }
}

// The SEEPROM behind register 0x1e, read bit by bit as MicroWire wants:
// request, wait for ready, chip select, opcode 110 and the address, then
// the dummy 0 and sixteen bits.
Bytes seeprom_image(size_t bytes) {
    Bytes b(bytes);
    for (size_t i = 0; i < bytes; i += 2) b[i] = uint8_t(i / 2), b[i + 1] = uint8_t(0xa0 + i / 2);
    return b;
}

uint16_t read_word(Rig& r, unsigned addr, unsigned addr_bits) {
    auto out = [&](uint8_t v) { r.wr(0x1e, uint8_t(0x20 | 0x08 | v)); };
    auto bit = [&](bool b) {
        out(b ? 0x02 : 0);
        out(uint8_t((b ? 0x02 : 0) | 0x04));
    };
    bit(1), bit(1), bit(0);
    for (int i = int(addr_bits) - 1; i >= 0; --i) bit((addr >> i) & 1);
    uint16_t w = 0;
    for (int i = 0; i < 17; ++i) {
        out(0);
        w = uint16_t(w << 1 | (r.rd(0x1e) & 0x01));
        out(0x04);
    }
    r.wr(0x1e, 0x20);
    return w;
}

TEST(Ahc, SeepromReadsByItsWidth) {
    struct Case {
        size_t bytes;
        unsigned read_bits;
        bool good;
    } cases[] = {{128, 6, true}, {256, 8, true}, {512, 8, true}, {128, 8, false}, {256, 6, false}};
    for (const Case& k : cases) {
        Ahc::Options o = opts(0x8178);
        const Bytes img = seeprom_image(k.bytes);
        for (size_t i = 0; i < img.size(); i += 2) o.seeprom.push_back(uint16_t(img[i] | img[i + 1] << 8));
        Rig r(std::move(o), {});
        r.wr(0x1e, 0x20);
        ASSERT_TRUE(r.rd(0x1e) & 0x10) << "ready after the request";
        bool all = true;
        for (unsigned a : {0u, 1u, 31u, 32u, 63u})
            all = all && read_word(r, a, k.read_bits) == uint16_t(0xa000 + a * 0x101);
        EXPECT_EQ(all, k.good) << k.bytes << " bytes read with " << k.read_bits << " address bits";
    }
    Rig none(opts(0x8178), {});
    none.wr(0x1e, 0x20);
    EXPECT_EQ(read_word(none, 0, 6), 0xffff) << "no part: the line floats high";
}

// The SEEPROM's pins as a value-change dump, decoded by an independent
// reader (sigrok-cli's microwire and eeprom93xx): every word read at both
// address widths, with the words the image holds.
TEST(Ahc, SeepromPinDumpDecodedBySigrok) {
    ASSERT_EQ(std::system("command -v sigrok-cli >/dev/null 2>&1"), 0) << "sigrok-cli is needed (tools/setup.sh installs it)";
    for (const auto& [bytes, bits] : {std::pair<size_t, unsigned>{128, 6}, std::pair<size_t, unsigned>{512, 8}}) {
        const std::string path = ::testing::TempDir() + "/ahc-seeprom-" + std::to_string(bits) + ".vcd";
        const unsigned words = unsigned(bytes / 2);
        {
            Ahc::Options o = opts(0x8178);
            const Bytes img = seeprom_image(bytes);
            for (size_t i = 0; i < img.size(); i += 2) o.seeprom.push_back(uint16_t(img[i] | img[i + 1] << 8));
            std::string err;
            o.vcd = VcdWriter::open(path, err);
            ASSERT_TRUE(o.vcd) << err;
            Rig r(std::move(o), {});
            r.run_us(10);
            r.wr(0x1e, 0x20);
            // A microsecond between pin changes, as a driver's delays give.
            auto out = [&](uint8_t v) {
                r.wr(0x1e, uint8_t(0x28 | v));
                r.run_us(1);
            };
            for (unsigned a = 0; a < words; ++a) {
                auto bit = [&](bool b) {
                    out(b ? 0x02 : 0);
                    out(uint8_t((b ? 0x02 : 0) | 0x04));
                };
                bit(1), bit(1), bit(0);
                for (int i = int(bits) - 1; i >= 0; --i) bit((a >> i) & 1);
                for (int i = 0; i < 17; ++i) out(0), out(0x04);
                out(0);
                r.wr(0x1e, 0x20);
                r.run_us(2);
            }
            // The decoder closes a word at the next edge after it.
            out(0x04);
            r.wr(0x1e, 0);
            r.run_us(5);
        }
        const std::string cmd = "sigrok-cli -I vcd:compress=2000 -i " + path +
                                " -P microwire:cs=CS:sk=SK:si=DI:so=DO,eeprom93xx:addresssize=" + std::to_string(bits) +
                                ":wordsize=16 -A eeprom93xx 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        ::pclose(p);
        unsigned seen = 0, addr = 0;
        bool have_addr = false;
        for (size_t at = 0; at < text.size();) {
            const size_t nl = std::min(text.find('\n', at), text.size());
            const std::string line = text.substr(at, nl - at);
            at = nl + 1;
            unsigned v;
            if (std::sscanf(line.c_str(), "eeprom93xx-1: Address: 0x%x", &v) == 1) {
                addr = v;
                have_addr = true;
            } else if (have_addr && std::sscanf(line.c_str(), "eeprom93xx-1: Data: 0x%x", &v) == 1) {
                EXPECT_EQ(v, ((0xa0u + addr) & 0xff) << 8 | (addr & 0xff)) << "word " << addr;
                EXPECT_EQ(addr, seen) << "in order";
                ++seen;
                have_addr = false;
            }
        }
        EXPECT_EQ(seen, words) << text.substr(0, 2000);
    }
}

TEST(Ahc, BoardControlReportsCables) {
    // aic7880: bank 0 (latch 0) internal 50 (0x40 clear: present) and 68
    // (0x80 clear); bank 1 (latch 0x20) external (0x40) and EEPROM (0x80).
    auto latch = [](Rig& r, uint8_t v) {  // strobe, strobe | value, value, back
        r.wr(0x1d, 0x10 | 0x08);
        r.wr(0x1d, uint8_t(0x10 | 0x08 | v));
        r.wr(0x1d, uint8_t(0x08 | v));
        r.wr(0x1d, v);
    };
    auto read = [](Rig& r) {
        r.wr(0x1d, 0x04 | 0x08);
        const uint8_t v = r.rd(0x1d);
        r.wr(0x1d, 0);
        return v;
    };
    Ahc::Options o = opts(0x8178);
    o.cable50 = true;
    o.cable68 = false;
    o.cable_ext = true;
    Rig r(std::move(o), {});
    latch(r, 0);
    EXPECT_EQ(read(r) & 0xc0, 0x80);
    latch(r, 0x20);
    EXPECT_EQ(read(r) & 0xc0, 0x00) << "external present, no EEPROM";
    latch(r, 0x40);
    EXPECT_EQ(r.chip->board_latch(), 0x40) << "high-byte termination latched";
}

// --- The queue protocol against a disk ---

TEST(Ahc, ReadThroughScatterGatherToQueueOut) {
    for (uint16_t product : {uint16_t(0x8178), uint16_t(0x0080)}) {
        Ahc::Options o = opts(product);
        Rig r(std::move(o), {{0, "disconnect=never"}});
        r.init();
        std::memset(r.mem(kData), 0, 0x4000);
        const uint8_t tag = r.queue(read10(4, 3), 0, 3 * 512, kData, 0x40, 3);
        EXPECT_EQ(r.wait_irq() & 0x0f, 0x02) << "command complete only";
        EXPECT_EQ(r.take_qout(), tag);
        EXPECT_EQ(r.take_qout(), 0xff);
        for (unsigned i = 0; i < 3; ++i)
            EXPECT_EQ(std::memcmp(r.mem(kData + 0x1000 * i), r.disks[0]->data.data() + 512 * (4 + i), 512), 0)
                << "segment " << i;
        EXPECT_EQ(r.sgptr_of(tag) & 0x4, 0u) << "no residual";
        EXPECT_EQ(r.status_of(tag), 0);
        r.clear_and_unpause(0x02);
        EXPECT_EQ(r.rd(0x91) & 0x0f, 0);
        EXPECT_EQ(r.rd(0x40), 0xff) << "waiting list empty again";
    }
}

TEST(Ahc, WriteWithLongCdbAndResidual) {
    Rig r(opts(0x8178), {{3, ""}});
    r.init();
    for (unsigned i = 0; i < 1024; ++i) r.mem(kData)[i] = uint8_t(i ^ 0x5c);
    // WRITE(16) of one block from a two-block buffer: the CDB comes through
    // its pointer, the second half of the buffer is left over.
    Bytes w16 = {0x8a, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0};
    const uint8_t tag = r.queue(w16, 3, 1024, kData, 0x40, 1);
    for (int i = 0; i < 3 && r.take_qout() == 0xff; ++i) {
        r.wait_irq();
        r.clear_and_unpause(0x02);
    }
    EXPECT_EQ(std::memcmp(r.disks[0]->data.data() + 9 * 512, r.mem(kData), 512), 0);
    EXPECT_EQ(r.sgptr_of(tag) & 0x6, 0x4u) << "residual valid, some data moved";
    EXPECT_EQ(Rig::get32(r.mem(kHscb + 64u * tag)) & 0xffffff, 512u) << "residual count";
}

// CHECK CONDITION: code 0x71 with the status in the hardware SCB; the host
// answers through ARG_1: 0x40 after requeueing the SCB as a REQUEST SENSE
// (nothing posted for the failed command), else the command completes.
TEST(Ahc, BadStatusWaitsOnArg1) {
    for (uint8_t arg : {uint8_t(0x40), uint8_t(0x00)}) {
        Rig r(opts(0x8178), {{0, "disconnect=never"}});
        r.init();
        const uint8_t tag = r.queue(read10(0xffff, 1), 0, 512, kData, 0x40);  // past the end
        ASSERT_EQ(r.wait_irq() & 0xf1, 0x71);
        EXPECT_TRUE(r.rd(0x87) & 0x04) << "paused for the host";
        EXPECT_EQ(r.rd(0xbb), tag) << "SCBPTR shows the SCB";
        EXPECT_EQ(r.status_of(tag), 0x02);
        EXPECT_EQ(r.sgptr_of(tag) & 0x6, 0x6u) << "full residual";
        r.wr(0x51, arg);
        uint8_t sense_tag = 0xff;
        if (arg == 0x40) {
            sense_tag = r.queue({0x03, 0, 0, 0, 32, 0}, 0, 32, kSense, 0);
            r.clear_and_unpause(0x01);
            r.wait_irq();
            EXPECT_EQ(r.take_qout(), sense_tag);
            EXPECT_EQ(r.mem(kSense)[0] & 0x7f, 0x70);
            EXPECT_EQ(r.mem(kSense)[2] & 0x0f, 0x05) << "ILLEGAL REQUEST";
        } else {
            r.clear_and_unpause(0x01);
            r.wait_irq();
            EXPECT_EQ(r.take_qout(), tag);
        }
        EXPECT_EQ(r.take_qout(), 0xff) << "one entry";
    }
}

TEST(Ahc, SelectionTimeoutKeepsTheWaitingList) {
    Rig r(opts(0x8178), {{0, ""}});
    r.init();
    const uint8_t a = r.queue({0, 0, 0, 0, 0, 0}, 5, 0);  // nobody at 5
    const uint8_t b = r.queue({0, 0, 0, 0, 0, 0}, 5, 0);
    r.run_us(100'000);
    EXPECT_EQ(r.rd(0x91) & 0x0f, 0) << "not before 250 ms";
    EXPECT_TRUE(r.rd(0x0b) & 0x10) << "selection in progress";
    EXPECT_EQ(r.wait_irq() & 0x0f, 0x04);
    EXPECT_TRUE(r.rd(0x0c) & 0x80);
    EXPECT_TRUE(r.rd(0x87) & 0x04);
    const uint8_t head = r.rd(0x40);
    r.wr(0x90, head);
    EXPECT_EQ(r.rd(0xbb), a);
    r.wr(0x90, r.rd(0xbf));
    EXPECT_EQ(r.rd(0xbb), b) << "the next one waits behind it";
    EXPECT_EQ(r.rd(0xbf), 0xff);
}

// A read that disconnects: its slot sits in the disconnected list while the
// target works, and the reselection finds it.
TEST(Ahc, DisconnectAndReselection) {
    Rig r(opts(0x8178), {{2, ""}});
    r.init();
    std::memset(r.mem(kData), 0, 512);
    const uint8_t tag = r.queue(read10(7, 1), 2, 512, kData, 0x40);
    r.run_us(20);
    r.wr(0x87, 0x06);
    ASSERT_NE(r.rd(0x41), 0xff) << "on the disconnected list";
    r.wr(0x90, r.rd(0x41));
    EXPECT_EQ(r.rd(0xbb), tag);
    EXPECT_TRUE(r.rd(0xb8) & 0x04);
    EXPECT_EQ(r.rd(0x22), tag) << "busy target";
    r.wr(0x87, 0x02);
    r.wait_irq();
    EXPECT_EQ(r.take_qout(), tag);
    EXPECT_EQ(std::memcmp(r.mem(kData), r.disks[0]->data.data() + 7 * 512, 512), 0);
    EXPECT_EQ(r.rd(0x41), 0xff);
    EXPECT_EQ(r.rd(0x22), 0xff);
}

// The host message loop: code 0x61 for each byte, SCSISIGI and SCSIBUSL to
// look, the data latch to move a byte, ATN held until the last.  A
// reselection with no SCB (code 0x31) answered with BUS DEVICE RESET ends
// in a bus free with message out as the last phase.
TEST(Ahc, ReselectionWithoutScbAndTheHostMessageLoop) {
    Rig r(opts(0x8178), {{2, ""}});
    r.init();
    r.queue(read10(7, 1), 2, 512, kData, 0x40);
    r.run_us(20);
    r.wr(0x87, 0x06);
    ASSERT_NE(r.rd(0x41), 0xff);
    r.wr(0x41, 0xff);  // the host forgets the SCB
    r.wr(0x87, 0x02);
    ASSERT_EQ(r.wait_irq() & 0xf1, 0x31);
    EXPECT_EQ(r.rd(0x3d) >> 4, 2) << "SAVED_SCSIID";
    r.wr(0x3a, 0xff);
    r.wr(0x03, 0x10);  // ATN
    r.clear_and_unpause(0x01);
    ASSERT_EQ(r.wait_irq() & 0xf1, 0x61);
    EXPECT_EQ(r.rd(0x03) & 0xe0, 0xa0) << "message out";
    EXPECT_TRUE(r.rd(0x0c) & 0x01) << "REQ";
    r.wr(0x0c, 0x40);  // ATN off before the last byte
    r.wr(0x0c, 0x01);
    r.wr(0x06, 0x0c);
    r.wr(0x51, 0x04);
    r.clear_and_unpause(0x01);
    EXPECT_EQ(r.wait_irq() & 0x0f, 0x04) << "bus free";
    EXPECT_TRUE(r.rd(0x0c) & 0x08);
    EXPECT_EQ(r.rd(0x3f), 0xa0) << "LASTPHASE message out";
    EXPECT_EQ(r.chip->bus().tasks(2), 0u) << "the target dropped its task";
}

// An SCB with a message to send (control 0x10) selects with ATN and hands
// the whole message phase to the host: IDENTIFY and an SDTR out, the
// target's SDTR back in byte by byte, then the command runs by itself.
TEST(Ahc, NegotiationThroughTheHostMessageLoop) {
    Rig r(opts(0x8178), {{0, "sync=25/8,disconnect=never"}});
    r.init();
    const uint8_t tag = r.queue({0x12, 0, 0, 0, 36, 0}, 0, 36, kData, 0x10);
    ASSERT_EQ(r.wait_irq() & 0xf1, 0x61);
    EXPECT_EQ(r.rd(0x3a), 0x80) << "IDENTIFY still to go";
    EXPECT_EQ(r.rd(0x03) & 0xe0, 0xa0);
    const Bytes out = {0x80, 0x01, 0x03, 0x01, 12, 15};
    for (size_t i = 0; i < out.size(); ++i) {
        if (i + 1 == out.size()) r.wr(0x0c, 0x40);
        r.wr(0x06, out[i]);
        r.wr(0x51, 0x04);
        r.clear_and_unpause(0x01);
        ASSERT_EQ(r.wait_irq() & 0xf1, 0x61) << i;
    }
    Bytes in;
    while ((r.rd(0x03) & 0xe0) == 0xe0 && in.size() < 5) {
        in.push_back(r.rd(0x12));
        (void)r.rd(0x06);
        r.wr(0x51, 0x04);
        r.clear_and_unpause(0x01);
        ASSERT_EQ(r.wait_irq() & 0xf1, 0x61);
    }
    EXPECT_EQ(in, (Bytes{0x01, 0x03, 0x01, 25, 8}));
    r.wr(0x51, 0x08);  // leave the loop
    r.clear_and_unpause(0x01);
    EXPECT_EQ(r.wait_irq() & 0x0f, 0x02);
    EXPECT_EQ(r.take_qout(), tag);
    EXPECT_EQ(r.chip->bus().agreement(0).offset, 8);
    EXPECT_EQ(r.mem(kData)[0], 0x00) << "INQUIRY data: a disk";
}

// Carries one message out and the target's answer over the host message
// loop (code 0x61 per byte), then leaves the loop; returns what came in.
Bytes host_loop(Rig& r, const Bytes& out) {
    EXPECT_EQ(r.wait_irq() & 0xf1, 0x61);
    for (size_t i = 0; i < out.size(); ++i) {
        if (i + 1 == out.size()) r.wr(0x0c, 0x40);
        r.wr(0x06, out[i]);
        r.wr(0x51, 0x04);
        r.clear_and_unpause(0x01);
        EXPECT_EQ(r.wait_irq() & 0xf1, 0x61) << i;
    }
    Bytes in;
    while ((r.rd(0x03) & 0xe0) == 0xe0 && in.size() < 16) {
        in.push_back(r.rd(0x12));
        (void)r.rd(0x06);
        r.wr(0x51, 0x04);
        r.clear_and_unpause(0x01);
        EXPECT_EQ(r.wait_irq() & 0xf1, 0x61);
    }
    r.wr(0x51, 0x08);
    r.clear_and_unpause(0x01);
    return in;
}

// A wide transfer of an odd count ends with IGNORE WIDE RESIDUE: code 0x41
// with the residual in the SCB window, and what the host leaves there is
// what the hardware SCB gets.
TEST(Ahc, IgnoreWideResidueTakesTheWindowsResidual) {
    Ahc::Options o = opts(0x8178);
    o.wide = 1;
    Rig r(std::move(o), {{0, "disconnect=never"}});
    r.init();
    const uint8_t tag = r.queue({0x12, 0, 0, 0, 35, 0}, 0, 36, kData, 0x10);
    EXPECT_EQ(host_loop(r, {0x80, 0x01, 0x02, 0x03, 0x01}), (Bytes{0x01, 0x02, 0x03, 0x01}));
    ASSERT_EQ(r.wait_irq() & 0xf1, 0x41);
    EXPECT_TRUE(r.rd(0x3c) & 0x20) << "data phase seen";
    EXPECT_EQ(r.rd(0xbb), tag);
    EXPECT_EQ(r.rd(0xa0) | r.rd(0xa1) << 8 | r.rd(0xa2) << 16, 0) << "36 bytes went, the pad with them";
    EXPECT_EQ(r.rd(0xa4) & 0x01, 0) << "not marked done";
    r.wr(0xa0, 1);  // the pad byte was not data
    r.clear_and_unpause(0x01);
    EXPECT_EQ(r.wait_irq() & 0x0f, 0x02);
    EXPECT_EQ(r.take_qout(), tag);
    EXPECT_EQ(Rig::get32(r.mem(kHscb + 64u * tag)) & 0xffffff, 1u);
    EXPECT_EQ(r.sgptr_of(tag) & 0x6, 0x4u);
    EXPECT_EQ(r.chip->bus().agreement(0).width, 1);
}

// A target that refuses tags answers the tag message with MESSAGE REJECT,
// which goes to the host; MSG_OUT 0x80 and ATN make the sequencer send
// IDENTIFY again and the command runs untagged.
TEST(Ahc, RefusedTagRunsUntagged) {
    Rig r(opts(0x8178), {{1, "reject=tag,disconnect=never"}});
    r.init();
    std::memset(r.mem(kData), 0, 512);
    const uint8_t tag = r.queue(read10(3, 1), 1, 512, kData, 0x60);
    ASSERT_EQ(r.wait_irq() & 0xf1, 0x61);
    EXPECT_EQ(r.rd(0x03) & 0xe0, 0xe0);
    EXPECT_EQ(r.rd(0x12), 0x07);
    r.wr(0x3a, 0x80);
    r.wr(0x03, 0x10);  // ATN before the byte is taken
    (void)r.rd(0x06);
    r.wr(0x51, 0x08);
    r.clear_and_unpause(0x01);
    EXPECT_EQ(r.wait_irq() & 0x0f, 0x02);
    EXPECT_EQ(r.take_qout(), tag);
    EXPECT_EQ(std::memcmp(r.mem(kData), r.disks[0]->data.data() + 3 * 512, 512), 0);
    EXPECT_EQ(r.rd(0x3a), 0x08);
}

// A twin chip's channel B has nothing on it: a selection there times out in
// channel B's registers, channel A's stay quiet.
TEST(Ahc, TwinChannelBSelectionTimesOutInItsBank) {
    Ahc::Options o = opts(0x7178);
    o.twin = true;
    Rig r(std::move(o), {{0, ""}});
    r.init();
    r.wr(0x87, 0x06);
    r.wr(0x1f, 0x08);
    r.wr(0x11, 0xa4);
    r.wr(0x1f, 0x00);
    r.wr(0x87, 0x02);
    const uint8_t tag = r.queue({0, 0, 0, 0, 0, 0}, 0x08 | 0, 0);  // scsiid 0x87: target 0 of channel B
    EXPECT_EQ(r.wait_irq() & 0x0f, 0x04);
    EXPECT_EQ(r.rd(0x0c) & 0x80, 0) << "not on A";
    r.wr(0x1f, 0x08);
    EXPECT_TRUE(r.rd(0x0c) & 0x80);
    EXPECT_EQ(r.rd(0x1f) & 0x08, 0x08);
    r.wr(0x90, r.rd(0x40));
    EXPECT_EQ(r.rd(0xbb), tag);
    EXPECT_EQ(r.chip->bus().commands(0), 0u) << "channel A's target saw nothing";
}

// Fewer slots than commands: disconnected SCBs are paged out to host memory
// and back in when their targets reselect.
TEST(Ahc, PagingWithFewSlots) {
    Ahc::Options o = opts(0x8178);
    o.scbs = 2;
    Rig r(std::move(o), {{0, "disconnect=always"}, {1, "disconnect=always"}, {2, "disconnect=always"}});
    r.init();
    uint8_t tags[3];
    for (unsigned t = 0; t < 3; ++t) tags[t] = r.queue(read10(t, 1), uint8_t(t), 512, kData + 0x4000 * t, 0x40);
    std::vector<uint8_t> done;
    for (int i = 0; i < 20 && done.size() < 3; ++i) {
        r.wait_irq(100'000);
        for (uint8_t t; (t = r.take_qout()) != 0xff;) done.push_back(t);
        ASSERT_EQ(r.rd(0x91) & 0x0d, 0) << "no sequencer, SCSI or hard-error interrupt: " << std::hex << int(r.rd(0x91)) << " sstat1 " << int(r.rd(0x0c));
        r.clear_and_unpause(0x02);
    }
    ASSERT_EQ(done.size(), 3u);
    unsigned paged = 0;
    for (uint8_t t : tags) paged += (r.mem(kHscb + 64u * t)[24] & 0x04) != 0;
    EXPECT_GE(paged, 1u) << "an SCB went out to host memory marked disconnected";
    for (unsigned t = 0; t < 3; ++t) {
        EXPECT_NE(std::find(done.begin(), done.end(), tags[t]), done.end());
        EXPECT_EQ(std::memcmp(r.mem(kData + 0x4000 * t), r.disks[t]->data.data() + 512 * t, 512), 0) << t;
    }
}

// A pause that comes while an SCB is being fetched leaves the program
// address in a critical section until the stated number of single steps.
TEST(Ahc, PauseDuringAFetchStopsInACriticalSection) {
    Ahc::Options o = opts(0x8178);
    o.critical = {{11, 18}, {21, 30}};
    o.crit_steps = 3;
    Rig r(std::move(o), {{0, "disconnect=never"}});
    r.init();
    r.queue(read10(0, 1), 0, 512, kData, 0x40);
    r.run_us(2);
    r.wr(0x87, 0x06);  // mid-fetch
    unsigned steps = 0;
    auto inside = [&] {
        const unsigned a = r.pc() ? r.pc() - 1 : 0;
        return a > 11 && a <= 18;
    };
    ASSERT_TRUE(inside()) << r.pc();
    EXPECT_EQ(r.rd(0x40), 0xff) << "not fetched yet";
    r.wr(0x60, 0x04);
    while (inside() && steps < 10) {
        r.wr(0x87, 0x02);
        EXPECT_TRUE(r.rd(0x87) & 0x04) << "paused after each step";
        ++steps;
    }
    r.wr(0x60, 0x00);
    EXPECT_EQ(steps, 3u);
    EXPECT_NE(r.rd(0x40), 0xff) << "the fetch finished";
    r.wr(0x87, 0x02);
    r.wait_irq();
    EXPECT_NE(r.take_qout(), 0xff);
}

// What the sequencer reports on the way to the end of one command, by the
// trigger: each sequencer interrupt by its code, a SCSI interrupt by
// SSTAT1, and "done" for the queue-out entry.  The host answers every code
// by going on (ARG_1 0) and clears each SCSI status it sees.
std::vector<std::string> events(Rig& r, uint64_t us = 2'000'000) {
    std::vector<std::string> ev;
    char b[32];
    for (int i = 0; i < 16; ++i) {
        const uint8_t st = r.wait_irq(us);
        if (!(st & 0x0f)) break;
        if (st & 0x01) {
            std::snprintf(b, sizeof b, "0x%02x", st & 0xf1);
            ev.push_back(b);
            r.wr(0x51, 0);
            r.clear_and_unpause(0x01);
        } else if (st & 0x04) {
            const uint8_t s1 = r.rd(0x0c);
            std::snprintf(b, sizeof b, "scsi %02x last %02x", s1, r.rd(0x3f));
            ev.push_back(b);
            r.wr(0x0c, s1);
            r.wr(0x11, r.rd(0x11) & ~0x08);
            r.clear_and_unpause(0x04);
            if (s1 & 0x08) break;  // the host would restart the sequencer
        } else if (st & 0x02) {
            while (r.take_qout() != 0xff) ev.push_back("done");
            r.clear_and_unpause(0x02);
            break;
        } else {
            ev.push_back("hard error");
            break;
        }
    }
    return ev;
}

TEST(Ahc, SequencerCodesOnTheirTriggers) {
    struct Case {
        const char* keys;
        Bytes cdb;
        uint32_t buffer;
        uint8_t simode1;
        std::vector<std::string> want;
    } cases[] = {
        {"disconnect=never", read10(0, 1), 512, 0xa4, {"done"}},
        {"disconnect=never", read10(0, 2), 512, 0xa4, {"0x91", "done"}},  // overrun
        // A parity error in data in: INITIATOR DETECTED ERROR, the target
        // goes back (RESTORE POINTERS) and sends again.
        {"disconnect=never,parity@cmd1:data-in", read10(0, 1), 512, 0xa0, {"0x81", "0x51", "done"}},
        {"disconnect=never,parity@cmd1:data-in", read10(0, 1), 512, 0xa4, {"scsi 04 last 40", "0x51", "done"}},
        {"disconnect=never,busfree@cmd1", read10(0, 1), 512, 0xa4, {"scsi 08 last 80"}},
    };
    for (const Case& k : cases) {
        Rig r(opts(0x8178), {{0, k.keys}});
        r.init();
        r.wr(0x87, 0x06);
        r.wr(0x11, k.simode1);
        r.wr(0x87, 0x02);
        std::memset(r.mem(kData), 0, 1024);
        r.queue(k.cdb, 0, k.buffer, kData, 0x40);
        EXPECT_EQ(events(r), k.want) << k.keys << " simode1 " << int(k.simode1);
        if (k.want.back() == "done") {
            EXPECT_EQ(std::memcmp(r.mem(kData), r.disks[0]->data.data(), 512), 0) << k.keys;
        }
    }
}

// Tagged commands to one target: each disconnects, the target takes them
// in its order and reselects with each tag; every buffer gets its blocks.
TEST(Ahc, TaggedCommandsReselectByTag) {
    Rig r(opts(0x0010), {{4, ""}});
    r.init();
    uint8_t tags[6];
    for (unsigned i = 0; i < 6; ++i) tags[i] = r.queue(read10(10 + i, 1), 4, 512, kData + 0x1000 * i, 0x60);
    std::vector<uint8_t> done;
    for (int i = 0; i < 40 && done.size() < 6; ++i) {
        ASSERT_EQ(r.wait_irq() & 0x0d, 0) << "only completions";
        for (uint8_t t; (t = r.take_qout()) != 0xff;) done.push_back(t);
        r.clear_and_unpause(0x02);
    }
    ASSERT_EQ(done.size(), 6u);
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_NE(std::find(done.begin(), done.end(), tags[i]), done.end()) << i;
        EXPECT_EQ(std::memcmp(r.mem(kData + 0x1000 * i), r.disks[0]->data.data() + 512 * (10 + i), 512), 0) << i;
    }
}

// A host that pauses every microsecond and steps out of whatever section
// it finds meets both kinds of queue operation: the fetch in the first
// section, the completion in the second, each left after the stated steps
// and each finished by then.
TEST(Ahc, PausesMeetTheCompletionInItsSection) {
    Ahc::Options o = opts(0x8178);
    o.critical = {{11, 18}, {21, 30}};
    o.crit_steps = 2;
    Rig r(std::move(o), {{0, "disconnect=never"}});
    r.init();
    const uint8_t tag = r.queue(read10(0, 1), 0, 512, kData, 0x40);
    std::vector<std::pair<unsigned, unsigned>> met;  // section, steps
    for (int us = 0; us < 2000 && !(r.rd(0x91) & 0x0f); ++us) {
        r.wr(0x87, 0x06);
        const unsigned a = r.pc() ? r.pc() - 1 : 0;
        const unsigned sec = a > 11 && a <= 18 ? 1 : a > 21 && a <= 30 ? 2 : 0;
        if (sec) {
            unsigned steps = 0;
            r.wr(0x60, 0x04);
            for (unsigned b = a; steps < 10 && ((b > 11 && b <= 18) || (b > 21 && b <= 30)); ++steps) {
                r.wr(0x87, 0x06);  // the unpause byte with the step bit: one step
                r.wr(0x87, 0x02);
                b = r.pc() ? r.pc() - 1 : 0;
            }
            r.wr(0x60, 0x00);
            met.emplace_back(sec, steps);
        }
        r.wr(0x87, 0x02);
        r.run_us(1);
    }
    EXPECT_EQ(r.take_qout(), tag) << "posted once the section was left";
    ASSERT_EQ(met.size(), 2u);
    EXPECT_EQ(met[0], std::make_pair(1u, 2u));
    EXPECT_EQ(met[1], std::make_pair(2u, 2u));
}

// The queue-in entry names one tag, the SCB fetched another: code 0xc1
// with the entry in ARG_1 and SCBPTR at the slot it went into.
TEST(Ahc, QueueEntryAndScbTagDisagree) {
    Rig r(opts(0x8178), {{0, ""}});
    r.init();
    const uint8_t tag = r.queue({0, 0, 0, 0, 0, 0}, 0, 0);
    r.mem(kShared + 256)[0] = 0x55;
    ASSERT_EQ(r.wait_irq() & 0xf1, 0xc1);
    EXPECT_EQ(r.rd(0x51), 0x55);
    EXPECT_EQ(r.rd(0xbb), tag);
    EXPECT_EQ(r.rd(0x40), 0xff) << "nothing waits for selection";
}

TEST(Ahc, PciErrorOnTheNthCommand) {
    Ahc::Options o = opts(0x8178);
    o.pci_error_cmd = 2;
    Rig r(std::move(o), {{0, "disconnect=never"}});
    r.init();
    const uint8_t first = r.queue({0, 0, 0, 0, 0, 0}, 0, 0);
    r.wait_irq();
    EXPECT_EQ(r.take_qout(), first);
    r.clear_and_unpause(0x02);
    r.queue({0, 0, 0, 0, 0, 0}, 0, 0);
    EXPECT_EQ(r.wait_irq() & 0x0f, 0x08);
    EXPECT_EQ(r.rd(0x92), 0x40) << "PCI Error detected";
    EXPECT_TRUE(r.chip->status() & 0x2000) << "master abort latched in the PCI status";
    // Clearing the error ends the break-address interrupt, so the host's
    // unpause takes, and the fetch that failed is made again.
    r.wr(0x92, 0x10);
    EXPECT_EQ(r.rd(0x92), 0);
    EXPECT_EQ(r.rd(0x91) & 0x08, 0);
    r.clear_and_unpause(0);
    r.wait_irq();
    EXPECT_NE(r.take_qout(), 0xff) << "the second command completes after all";
}

// A program parity error is not one 0x10 clears: the break-address
// interrupt stays, the sequencer paused.
TEST(Ahc, SequencerParityErrorStays) {
    Ahc::Options o = opts(0x8178);
    o.seq_parity_cmd = 1;
    Rig r(std::move(o), {{0, ""}});
    r.init();
    r.queue({0, 0, 0, 0, 0, 0}, 0, 0);
    EXPECT_EQ(r.wait_irq() & 0x0f, 0x08);
    r.wr(0x92, 0x10);
    EXPECT_EQ(r.rd(0x92), 0x08);
    EXPECT_EQ(r.rd(0x91) & 0x08, 0x08);
}

TEST(Ahc, ForeignResetAndTransceiverChange) {
    Ahc::Options o = opts(0x0010);
    o.transceiver_change_ms = {5};
    Rig r(std::move(o), {{0, ""}});
    r.init();
    EXPECT_EQ(r.rd(0x1f) & 0x0c, 0x08);
    EXPECT_EQ(r.wait_irq(10'000) & 0x0f, 0x04);
    EXPECT_TRUE(r.rd(0x0b) & 0x08);
    EXPECT_EQ(r.rd(0x1f) & 0x0c, 0x04) << "now single-ended";
    r.wr(0x0b, 0x08);
    r.clear_and_unpause(0x04);
    EXPECT_EQ(r.rd(0x91) & 0x0f, 0);
    r.chip->bus().reset();
    EXPECT_TRUE(r.rd(0x0c) & 0x20);
    EXPECT_EQ(r.rd(0x91) & 0x0f, 0x04);
}

// --- The option keys ---

std::string temp_file(const std::string& name, const Bytes& content) {
    const std::string path = ::testing::TempDir() + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), long(content.size()));
    return path;
}

bool build(CatsBoard& board, const std::string& text, std::string& err) {
    ScsiSpec spec;
    if (!parse_scsi_spec(text, 0, spec, err)) return false;
    HostBacking host;
    return create_scsi(board, *find_scsi_model("ahc"), host, spec, err);
}

TEST(Ahc, KeysRefusedWithTheirReasons) {
    const std::string odd = temp_file("ahc-odd.rom", Bytes(100));
    const std::string big = temp_file("ahc-big.bin", Bytes(65));
    const struct {
        std::string spec;
        const char* why;
    } cases[] = {
        {"ahc,product=0x1234", "product must be"},
        {"ahc,product=0x8178,ultra2=se", "Ultra2-class"},
        {"ahc,product=0x8178,transceiver-change@ms=5", "Ultra2-class"},
        {"ahc,product=0x0010,twin", "no twin"},
        {"ahc,scbs=0", "slot count 1-255"},
        {"ahc,ext-scbs=256", "slot count 1-255"},
        {"ahc,ext-fast=maybe", "ext-fast is on or off"},
        {"ahc,pci-error@cmd0", "from 1"},
        {"ahc,pci-error@cmdx", "from 1"},
        {"ahc,seq-parity@cmd0", "from 1"},
        {"ahc,critical=18-11", "A below B"},
        {"ahc,critical=11-18/x", "A below B"},
        {"ahc,crit-steps=0", "step count"},
        {"ahc,seeprom=" + odd, "128 (93C46), 256 (93C56) or 512 (93C66) bytes, not 100"},
        {"ahc,seeprom=/nonexistent/ahc.rom", "cannot read"},
        {"ahc,bios-copy=" + big, "at most one 64-byte SCB"},
        {"ahc,cables=50/75", "cables is a /-list"},
        {"ahc,fn=8", "fn is a PCI function 0-7"},
        {"ahc,colour=red", "unknown key 'colour'"},
        {"ahc,dev=7", "PCI device 7 is taken"},
    };
    for (const auto& k : cases) {
        Clock clock;
        CatsBoard board(clock, Rig::config());
        std::string err;
        EXPECT_FALSE(build(board, k.spec, err)) << k.spec;
        EXPECT_NE(err.find(k.why), std::string::npos) << k.spec << ": " << err;
    }
}

// A board built from the keys: where it sits, the BIOS's copy in slot 2,
// the SEEPROM read through register 0x1e with every pin change in the dump.
TEST(Ahc, KeysBuildTheBoard) {
    Bytes rom = seeprom_image(128), bios(64, 0x11);
    std::memcpy(bios.data(), "ADPT", 4);
    const std::string vcd = ::testing::TempDir() + "/ahc.vcd";
    const std::string spec = "ahc,product=0x0080,subsys=0xe2a09005,rev=1,dev=9,seeprom=" + temp_file("ahc.rom", rom) +
                             ",bios-copy=" + temp_file("ahc-bios.bin", bios) + ",vcd=" + vcd;
    Clock clock;
    {
        CatsBoard board(clock, Rig::config());
        std::string err;
        // A dual-channel aic7896: one device, a function per channel.
        ScsiSpec fa, fb;
        ASSERT_TRUE(parse_scsi_spec("ahc,product=0x0050,dev=10,fn=0", 0, fa, err)) << err;
        ASSERT_TRUE(parse_scsi_spec("ahc,product=0x0050,dev=10,fn=1", 1, fb, err)) << err;
        HostBacking host;
        ASSERT_TRUE(create_scsi(board, *find_scsi_model("ahc"), host, fa, err)) << err;
        ASSERT_TRUE(create_scsi(board, *find_scsi_model("ahc"), host, fb, err)) << err;
        ASSERT_NE(board.context().pci.function(10, 1), nullptr);
        EXPECT_TRUE(board.context().pci.function(10, 0)->multi_function());
        EXPECT_FALSE(create_scsi(board, *find_scsi_model("ahc"), host, fb, err));
        EXPECT_NE(err.find("PCI device 10 function 1 is taken"), std::string::npos) << err;
        ASSERT_TRUE(build(board, spec, err)) << err;
        PciFunction* f = board.context().pci.function(9, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->cfg_read(0, 4), 0x00809005u);
        EXPECT_EQ(f->cfg_read(0x2c, 4), 0xe2a09005u);
        EXPECT_EQ(f->cfg_read(0x08, 1), 1u);
        Ahc* a = dynamic_cast<Ahc*>(f);
        ASSERT_NE(a, nullptr);
        a->write8(0x90, 2);
        EXPECT_EQ(a->read8(0xa0), 'A');
        EXPECT_EQ(a->read8(0xa3), 'T');
        EXPECT_EQ(a->read8(0xa4), 0x11);
        a->write8(0x1e, 0x20);
        // Word 5 through the pins, as in SeepromReadsByItsWidth.
        auto out = [&](uint8_t v) { a->write8(0x1e, uint8_t(0x28 | v)); };
        auto bit = [&](bool b) {
            out(b ? 0x02 : 0);
            out(uint8_t((b ? 0x02 : 0) | 0x04));
        };
        bit(1), bit(1), bit(0);
        for (int i = 5; i >= 0; --i) bit((5 >> i) & 1);
        uint16_t w = 0;
        for (int i = 0; i < 17; ++i) {
            out(0);
            w = uint16_t(w << 1 | (a->read8(0x1e) & 1));
            out(0x04);
        }
        a->write8(0x1e, 0);
        EXPECT_EQ(w, 0xa505);
    }
    std::ifstream f(vcd);
    const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (const char* pin : {"CS", "SK", "DI", "DO"}) EXPECT_NE(text.find(pin), std::string::npos) << pin;
    size_t changes = 0;
    for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) ++changes;
    EXPECT_GT(changes, 2u * (3 + 6 + 17)) << "a line for each clock edge at least";
}

}  // namespace
}  // namespace emu
