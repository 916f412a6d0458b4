// The EtherLink III Plug-and-Play cards driven through the host side of the
// protocol: isolation by identifier, the resource data a host parses, and
// the register window and IRQ that exist only while the device is active.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "board/nic/elink3_isa.h"
#include "board/nic/nic_registry.h"
#include "dev/chipset/isapnp_card.h"
#include "dev/net/elink3.h"
#include "dev/net/net_backend.h"
#include "dev/net/tests/nic_port.h"
#include "dev/net/vcd_writer.h"
#include "dev/tests/model_buses.h"
#include "dev/tests/pnp_host.h"

namespace emu {
namespace {

// Both isolate() and reg_read() use this port, so they must agree on it. Plug and Play read ports
// have the low two bits set: 0x20b is 0x82 << 2 | 3.
constexpr uint16_t kReadPort = 0x20b;

// What a host makes of the resource data, read with the published tag
// layout.
struct Resources {
    // card_ident takes an identifier string met before the logical device tag, dev_ident one met
    // after it.
    std::string card_ident, logical, compat, dev_ident;
    uint8_t io_info = 0;
    uint16_t io_min = 0, io_max = 0;
    uint8_t io_align = 0, io_len = 0;
    uint16_t irq_mask = 0;
    // Stays -1 when the IRQ tag carries just its two mask bytes, so a missing information byte
    // differs from one that reads 0.
    int irq_info = -1;
    bool ended = false;
    uint8_t sum = 0;  // of every byte after the identifier, checksum included
};

// Unpacks a compressed identifier of four bytes: three 5-bit letters, high bits first and offset
// by 0x40, then four hex digits. 50 6d 50 90 gives 0x14, 0x03, 0x0d, so "TCM", then "5090".
std::string vendor(const uint8_t* b) {
    std::string s;
    s += char(0x40 + ((b[0] >> 2) & 0x1f));
    s += char(0x40 + (((b[0] & 3) << 3) | (b[1] >> 5)));
    s += char(0x40 + (b[1] & 0x1f));
    static const char hex[] = "0123456789ABCDEF";
    for (int i = 2; i < 4; ++i) {
        s += hex[b[i] >> 4];
        s += hex[b[i] & 0xf];
    }
    return s;
}

// One card on a set of model buses, built from a command-line style text. If the text is refused,
// dev stays null and err is there to print, so a test checks dev before it touches the ports.
struct Rig {
    ModelBuses<NoDma> b;
    std::unique_ptr<NetPort> port;
    std::unique_ptr<Device> dev;
    std::string err;

    explicit Rig(const std::string& text) {
        EXPECT_TRUE(b.pnp.attach(b.io));
        NicSpec s;
        port = open_nic_port(text, s, err);
        if (!port) return;
        dev = elink3_isa_nic_model().create(b.ctx, nic_model_args(s), *port, err);
    }
    // The device was created on the port and the buses, so it goes first, while both still exist.
    ~Rig() { dev.reset(); }

    PnpHost host{b.io};

    void addr(uint8_t v) { host.addr(v); }
    void reg(uint8_t r, uint8_t v) { host.reg(r, v); }
    // Works only after isolate() has told the card where the read port is.
    uint8_t reg_read(uint8_t r) {
        addr(r);
        return static_cast<uint8_t>(b.io.read(kReadPort, 1));
    }
    // The card left in Config with CSN 1.
    std::vector<uint8_t> isolate() { return host.isolate(kReadPort); }
    // Status register 0x05 shows in bit 0 that a resource byte is ready; reading 0x04 then takes
    // it, so each call moves the stream on by one byte.
    uint8_t data() {
        EXPECT_EQ(reg_read(0x05) & 1, 1);
        return reg_read(0x04);
    }
    Resources resources() {
        Resources r;
        // The stream starts with the nine identifier bytes (vendor, serial, checksum). They are
        // not part of the resource checksum, so they are dropped before sum starts.
        for (int i = 0; i < 9; ++i) (void)data();  // the identifier again
        bool in_dev = false;
        // The guard bounds the loop at 64 tags: data without an end tag leaves ended false instead
        // of hanging the test.
        for (int guard = 0; guard < 64 && !r.ended; ++guard) {
            const uint8_t tag = data();
            r.sum = static_cast<uint8_t>(r.sum + tag);
            std::vector<uint8_t> body;
            size_t len;
            // A large tag has bit 7 set and a 16-bit length after it; a small one holds its length
            // in the low three bits. 0x47 is name 8 with 7 bytes, 0x79 is name 0x0f, the end tag,
            // with its one checksum byte.
            if (tag & 0x80) {
                // The two declarators are evaluated left to right, so the low byte is taken from
                // the stream first.
                const uint8_t lo = data(), hi = data();
                r.sum = static_cast<uint8_t>(r.sum + lo + hi);
                len = lo | hi << 8;
            } else {
                len = tag & 7;
            }
            for (size_t i = 0; i < len; ++i) {
                body.push_back(data());
                r.sum = static_cast<uint8_t>(r.sum + body.back());
            }
            // Large tags keep bit 7 in their name, so 0x82 cannot be confused with small tag 0x02.
            const uint8_t name = tag & 0x80 ? tag : (tag >> 3) & 0xf;
            switch (name) {
            case 0x82: (in_dev ? r.dev_ident : r.card_ident).assign(body.begin(), body.end()); break;
            case 0x02:
                r.logical = vendor(body.data());
                in_dev = true;
                break;
            case 0x03: r.compat = vendor(body.data()); break;
            case 0x08:
                r.io_info = body[0];
                r.io_min = static_cast<uint16_t>(body[1] | body[2] << 8);
                r.io_max = static_cast<uint16_t>(body[3] | body[4] << 8);
                r.io_align = body[5];
                r.io_len = body[6];
                break;
            case 0x04:
                r.irq_mask = static_cast<uint16_t>(body[0] | body[1] << 8);
                if (len == 3) r.irq_info = body[2];
                break;
            case 0x0f: r.ended = true; break;
            default: break;
            }
        }
        return r;
    }
    // Programs logical device 0 at `base` and `irq` and sets its activate bit.
    void configure(uint16_t base, uint8_t irq, bool on) {
        // Register 0x07 selects the logical device that the registers from 0x30 up then refer to,
        // so it is written first.
        reg(0x07, 0);
        reg(0x60, static_cast<uint8_t>(base >> 8));
        reg(0x61, static_cast<uint8_t>(base));
        reg(0x70, irq);
        // Activation comes last, when base and IRQ are already in place.
        reg(0x30, on ? 1 : 0);
    }
    uint16_t rd(uint16_t port) { return static_cast<uint16_t>(b.io.read(port, 2)); }
    void wr(uint16_t port, uint16_t v) { b.io.write(port, 2, v); }
    void wait_us(uint64_t us) { b.step_us(us); }
};

struct IdCase {
    const char* nic;
    const char* logical;
    const char* compat;
    uint8_t io_len;
    int irq_info;  // 0x01 high edge, 0x08 low level
};
// Makes a failing case show its card text rather than the raw bytes of the struct.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.nic; }

class Elink3IsaIds : public ::testing::TestWithParam<IdCase> {};

TEST_P(Elink3IsaIds, IsolatesByItsIdentifierAndDescribesItsResources) {
    const IdCase& c = GetParam();
    Rig r(std::string("3c509,") + c.nic + ",serial=0x12345678");
    ASSERT_TRUE(r.dev) << r.err;
    const std::vector<uint8_t> id = r.isolate();
    uint8_t want[4];
    ASSERT_TRUE(compress_isapnp_id(c.logical, want));
    // The serial number goes out low byte first, so 0x12345678 is expected as 78 56 34 12.
    const uint8_t serial[4] = {0x78, 0x56, 0x34, 0x12};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(id[i], want[i]) << i;
        EXPECT_EQ(id[4 + i], serial[i]) << i;
    }
    EXPECT_EQ(id[8], IsaPnp::id_checksum(id.data()));
    EXPECT_EQ(r.b.pnp.state(0), IsaPnp::State::kConfig);

    const Resources res = r.resources();
    ASSERT_TRUE(res.ended);
    // The end tag's byte is chosen so that the tags, lengths and bodies add up to 0 modulo 256.
    EXPECT_EQ(res.sum, 0) << "the end tag's checksum";
    EXPECT_EQ(res.logical, c.logical);
    EXPECT_EQ(res.compat, c.compat);
    EXPECT_FALSE(res.card_ident.empty());
    EXPECT_EQ(res.io_info & 1, 1) << "16-bit decode";
    EXPECT_EQ(res.io_len, c.io_len);
    EXPECT_EQ(res.io_align, c.io_len);
    EXPECT_LE(res.io_min, res.io_max);
    EXPECT_GE(res.io_min, 0x100);
    EXPECT_NE(res.irq_mask, 0);
    // 0x0107 covers IRQ 0, 1, 2 and 8.
    EXPECT_EQ(res.irq_mask & 0x0107, 0) << "timer, keyboard, cascade and RTC are not offered";
    EXPECT_EQ(res.irq_info, c.irq_info);
}

// TCM5051 appears twice to show that irq-type= overrides its level default. The last card has
// separate logical and compatible identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cards, Elink3IsaIds,
    ::testing::Values(IdCase{"id=TCM5090", "TCM5090", "", 0x10, 0x01},
                      IdCase{"id=TCM5051", "TCM5051", "", 0x20, 0x08},
                      IdCase{"id=TCM5098,irq-type=level", "TCM5098", "", 0x10, 0x08},
                      IdCase{"id=TCM5051,irq-type=edge", "TCM5051", "", 0x20, 0x01},
                      IdCase{"id=FAR0002", "FAR0002", "", 0x10, 0x01},
                      IdCase{"id=PNP80F8", "SVK5090", "PNP80F8", 0x10, 0x01}));

TEST(Elink3Isa, UnknownIdsAndKeysAreRefused) {
    for (const char* text : {"3c509,id=TCM5099", "3c509,irq-type=pulse", "3c509,xcvr=2", "3c509,tx-underrun@0",
                             "3c509,rx-overrun@x", "3c509,tx-drip@3"}) {
        Rig r(text);
        EXPECT_FALSE(r.dev) << text;
        EXPECT_FALSE(r.err.empty()) << text;
    }
}

// The steps build on each other: the interrupt latched at the first base has to survive
// deactivation and show up again at the second.
TEST(Elink3Isa, TheWindowAndIrqExistOnlyWhileActive) {
    Rig r("3c509,id=TCM5090,mac=00:00:5e:00:53:42");
    ASSERT_TRUE(r.dev) << r.err;
    (void)r.isolate();
    const uint16_t base = 0x300;
    r.configure(base, 5, false);
    EXPECT_EQ(r.rd(base + 0x0e), 0xffff) << "programmed but inactive: the ports float";

    r.reg(0x30, 1);
    r.wait_us(20);
    // The top three bits of the status word are the selected bank.
    EXPECT_EQ(r.rd(base + 0x0e) >> 13, 0) << "bank 0 after power-on";
    r.wr(base + 0x0a, 0x80);  // EEPROM word 0
    r.wait_us(Elink3::kEepromUs + 1);
    EXPECT_EQ(r.rd(base + 0x0a) & 0x8000, 0);
    EXPECT_EQ(r.rd(base + 0x0c), 0x0000);
    r.wr(base + 0x0a, 0x82);
    r.wait_us(Elink3::kEepromUs + 1);
    // The command 0x80 | n reads EEPROM word n. Word 2 holds the last two address bytes, the
    // earlier one in the high half: 53:42 reads as 0x5342.
    EXPECT_EQ(r.rd(base + 0x0c), 0x5342);

    // Transmit space at once: the latch raises the programmed IRQ.
    EXPECT_FALSE(r.b.pic.irq_level(5));
    // Commands are a 5-bit code over an 11-bit argument. The first lets status bit 3 (transmit
    // space) show, the second lets it interrupt, and the third asks for 0x40 bytes free, which the
    // empty FIFO already has.
    r.wr(base + 0x0e, 0x7808);
    r.wr(base + 0x0e, 0x7008);
    r.wr(base + 0x0e, 0x9000 | 0x40);
    EXPECT_TRUE(r.b.pic.irq_level(5));

    // Deactivated: the IRQ falls, the ports float and are free for others.
    r.reg(0x30, 0);
    EXPECT_FALSE(r.b.pic.irq_level(5));
    EXPECT_EQ(r.rd(base + 0x0e), 0xffff);
    struct Other : IoDevice {
        uint32_t io_read(uint16_t, unsigned) override { return 0x1234; }
        void io_write(uint16_t, unsigned, uint32_t) override {}
    } other;
    // The claim works only if deactivation gave the ports back. `other` then keeps 0x300, which is
    // why the card moves to 0x280 next.
    ASSERT_TRUE(r.b.io.claim(base, 0x10, &other));
    EXPECT_EQ(r.rd(base + 0x0e), 0x1234);

    // Active again at a new place and IRQ, the latch still set.
    r.configure(0x280, 10, true);
    EXPECT_TRUE(r.b.pic.irq_level(10));
    EXPECT_FALSE(r.b.pic.irq_level(5));
    // Bit 0 is the interrupt latch; nothing has acknowledged it since the first window.
    EXPECT_EQ(r.rd(0x280 + 0x0e) & 0x0001, 0x0001);

    // A reset of the card's devices deactivates it as well.
    r.reg(0x02, 0x01);
    EXPECT_FALSE(r.b.pic.irq_level(10));
    EXPECT_EQ(r.rd(0x280 + 0x0e), 0xffff);
    EXPECT_EQ(r.b.pnp.config_register(0, 0, 0x30), 0);

    // The board's reset (a warm reboot) lets go of the window, so the next
    // boot's host can put the card at the same place again.
    r.configure(0x280, 10, true);
    r.b.pnp.reset();
    EXPECT_EQ(r.rd(0x280 + 0x0e), 0xffff);
    (void)r.isolate();
    // The base, IRQ and activate bit are programmed afresh, after a new isolation has brought the
    // card back to Config.
    r.configure(0x280, 10, true);
    r.wait_us(20);
    EXPECT_NE(r.rd(0x280 + 0x0e), 0xffff);
}

TEST(Elink3Isa, AWindowOverAnotherDevicesPortsStaysOffTheBus) {
    Rig r("3c509,id=TCM5090");
    ASSERT_TRUE(r.dev) << r.err;
    struct Other : IoDevice {
        uint32_t io_read(uint16_t, unsigned) override { return 0x5555; }
        void io_write(uint16_t, unsigned, uint32_t) override {}
    } other;
    // A single foreign port inside 0x300-0x30f is enough to keep the whole window away, as the
    // read at 0x30e shows.
    ASSERT_TRUE(r.b.io.claim(0x308, 1, &other));
    (void)r.isolate();
    r.configure(0x300, 5, true);
    EXPECT_EQ(r.rd(0x30e), 0xffff);
    EXPECT_EQ(r.rd(0x308) & 0xff, 0x55);
    // Moved to free ports it answers.
    r.reg(0x30, 0);
    r.configure(0x320, 5, true);
    r.wait_us(20);
    EXPECT_NE(r.rd(0x32e), 0xffff);
}

TEST(Elink3Isa, TheFastPartReachesBankOneAndItsEepromWithoutSwitching) {
    Rig r("3c509,id=TCM5051,mac=00:00:5e:00:53:07");
    ASSERT_TRUE(r.dev) << r.err;
    (void)r.isolate();
    const uint16_t base = 0x240;
    r.configure(base, 11, true);
    r.wait_us(20);
    ASSERT_EQ(r.rd(base + 0x0e) >> 13, 0);

    // The EEPROM at 0x200a/0x200c with its own busy bit.
    r.wr(base + 0x200a, 0x82);
    // Busy is bit 9 here, where bank 0's own EEPROM command register uses bit 15.
    EXPECT_EQ(r.rd(base + 0x200a), 0x0200);
    r.wait_us(Elink3::kEepromUs + 1);
    EXPECT_EQ(r.rd(base + 0x200a), 0);
    EXPECT_EQ(r.rd(base + 0x200c), 0x5307);
    EXPECT_EQ(r.rd(base + 0x0e) >> 13, 0) << "the EEPROM window keeps the bank";

    // Bank 1's registers at +0x10 while bank 0 stays selected.
    const uint16_t free0 = r.rd(base + 0x1c);
    EXPECT_EQ(free0, 6 * 1024);
    EXPECT_EQ(r.rd(base + 0x18) & 0x8000, 0x8000) << "nothing received";
    r.wr(base + 0x10, 60);
    r.wr(base + 0x10, 0xffff);
    // The length word and the second word form a 4-byte preamble that takes FIFO space itself:
    // 6144 falls to 6140.
    EXPECT_EQ(r.rd(base + 0x1c), free0 - 4);
    EXPECT_EQ(r.rd(base + 0x0e) >> 13, 0);

    // The transmit-space threshold reads back in 4-byte units (bank 5).
    r.wr(base + 0x0e, 0x97ff);
    r.wr(base + 0x0e, 0x0805);
    // 0x97ff sets the threshold to 0x7ff and 0x0805 selects bank 5. Counted in 4-byte units it
    // reads back as 0x7ff << 2 = 0x1ffc.
    EXPECT_EQ(r.rd(base + 0x02), 0x1ffc);
}

TEST(Elink3Isa, TheThresholdUnitsCanBeChosen) {
    struct Case {
        const char* nic;
        uint16_t back;
    };
    // Each case gives an identifier the unit that the other one uses by default.
    for (const Case& c : {Case{"3c509,id=TCM5090,txavail=dwords", 0x1ffc}, Case{"3c509,id=TCM5051,txavail=bytes", 0x7ff}}) {
        SCOPED_TRACE(c.nic);
        Rig r(c.nic);
        ASSERT_TRUE(r.dev) << r.err;
        (void)r.isolate();
        r.configure(0x300, 5, true);
        r.wait_us(20);
        r.wr(0x30e, 0x97ff);
        r.wr(0x30e, 0x0805);
        EXPECT_EQ(r.rd(0x302), c.back);
    }
    Rig bad("3c509,txavail=words");
    EXPECT_FALSE(bad.dev);
}

TEST(Elink3Isa, The509ReadsBackThresholdsInBytesAndHasNoUpperWindow) {
    Rig r("3c509,id=TCM5090,xcvr=3");
    ASSERT_TRUE(r.dev) << r.err;
    (void)r.isolate();
    r.configure(0x300, 5, true);
    r.wait_us(20);
    r.wr(0x30e, 0x97ff);
    r.wr(0x30e, 0x0805);
    EXPECT_EQ(r.rd(0x302), 0x07ff);
    r.wr(0x30e, 0x0800);
    // The mask also takes in bit 13, the AUI connector, which has to read 0.
    EXPECT_EQ(r.rd(0x304) & 0x3200, 0x1200) << "10BASE-T and 10BASE2 present";
    r.wr(0x30a, 0x88);
    r.wait_us(Elink3::kEepromUs + 1);
    // Word 8 carries the transceiver choice in its top two bits.
    EXPECT_EQ(r.rd(0x30c) >> 14, 3) << "default transceiver from xcvr=";
    // 0x310 is the first port past the 16-byte window, and 0x230a is where the TCM5051 would have
    // its second EEPROM window; both float here.
    EXPECT_EQ(r.rd(0x310), 0xffff);
    EXPECT_EQ(r.rd(0x2300 + 0x0a), 0xffff);
}

TEST(Elink3Isa, ACardWithItsOwnTransceiverCarriesFramesOnTheCable) {
    for (const char* cable : {"link=up", "link=down"}) {
        SCOPED_TRACE(cable);
        Rig r(std::string("3c509,id=TCM5090,net=echo,mac=00:00:5e:00:53:01,") + cable);
        ASSERT_TRUE(r.dev) << r.err;
        const bool up = std::string(cable) == "link=up";
        EXPECT_EQ(r.port->link_up(), up);
        (void)r.isolate();
        const uint16_t b = 0x300;
        r.configure(b, 5, true);
        r.wait_us(20);
        // Bank 2 holds the station address, low byte first in each word: 0x0153 stores 53 then 01.
        // Bank 1, selected afterwards, has the FIFOs.
        r.wr(b + 0x0e, 0x0802);
        r.wr(b + 0x00, 0x0000);
        r.wr(b + 0x02, 0x005e);
        r.wr(b + 0x04, 0x0153);
        r.wr(b + 0x0e, 0x0801);
        r.wr(b + 0x0e, 0x8001);  // the station's own frames
        // 0x2000 enables the receiver and 0x4800 the transmitter; both must be on before the frame
        // is written for the echo to come back.
        r.wr(b + 0x0e, 0x2000);
        r.wr(b + 0x0e, 0x4800);
        uint8_t f[60] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x02, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x01, 0x88, 0xb5};
        r.wr(b + 0x00, sizeof f);
        r.wr(b + 0x00, 0xffff);
        // 60 bytes is a multiple of four, so the frame needs no padding in the FIFO.
        for (size_t i = 0; i < sizeof f; i += 2) r.wr(b + 0x00, static_cast<uint16_t>(f[i] | f[i + 1] << 8));
        r.wait_us(1000);
        // The echo swaps the addresses: back to the station, 60 bytes.
        EXPECT_EQ(r.rd(b + 0x08), up ? 60 : 0x8000);
    }
}

}  // namespace
}  // namespace emu
