// The elink3 --nic model on a PCI bus: its identity, the EEPROM built from
// mac=, the PHYs behind the bank-4 pins and frames through the port.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "board/nic/nic_registry.h"
#include "dev/net/elink3.h"
#include "dev/net/net_backend.h"
#include "dev/net/tests/nic_port.h"
#include "dev/net/vcd_writer.h"
#include "dev/tests/model_buses.h"

namespace emu {
namespace {

// Runs network cards built from a text description behind a modelled PCI bus, using 16-bit port
// accesses. A Rig parses the text into a spec and a port, lets the matching model create the
// device, has the firmware step assign addresses, and then offers register access relative to the
// I/O base. Writes to 0x0e are commands; those of the form 0x08nn pick bank n, and the meaning of
// the other offsets depends on it. Model time moves through wait_us, so delays have to be waited
// out explicitly.
struct Rig {
    ModelBuses<NoDma> b;
    std::unique_ptr<NetPort> port;
    std::unique_ptr<Device> dev;
    PciFunction* f = nullptr;
    uint16_t io = 0;
    std::string err;

    // Every early return leaves dev null, f null and io 0, with err there to print. A test
    // therefore has to check dev before it touches a register.
    explicit Rig(const std::string& text) {
        NicSpec s;
        port = open_nic_port(text, s, err);
        if (!port) return;
        const NicModel* model = nic_model_for(s, err);
        if (!model) return;
        dev = model->create(b.ctx, nic_model_args(s), *port, err);
        if (!dev) return;
        f = b.pci.function(s.pci_dev(8), 0);
        // The I/O base is read from BAR 0 only after this step has configured the functions on the
        // bus.
        b.pci.firmware_configure();
        io = static_cast<uint16_t>(f->bar_base(0));
        wait_us(100);
    }
    uint16_t rd(unsigned off) {
        uint32_t v = 0;
        EXPECT_TRUE(b.pci.io_read(static_cast<uint16_t>(io + off), 2, v));
        return static_cast<uint16_t>(v);
    }
    void wr(unsigned off, uint16_t v) { b.pci.io_write(static_cast<uint16_t>(io + off), 2, v); }
    void wait_us(uint64_t us) { b.step_us(us); }
    // Leaves bank 0 selected, so the caller must choose its own bank again afterwards. The wait
    // runs one microsecond past the busy time, and bit 15 must be clear before the data word
    // counts.
    uint16_t eeprom(unsigned w) {
        wr(0x0e, 0x0800);
        wr(0x0a, static_cast<uint16_t>(0x80 | w));
        wait_us(Elink3::kEepromUs + 1);
        EXPECT_EQ(rd(0x0a) & 0x8000, 0);
        return rd(0x0c);
    }
    int mii_read(unsigned phy, unsigned reg) {
        return elink_bank4_mii_read([&](unsigned o) { return rd(o); }, [&](unsigned o, uint16_t v) { wr(o, v); }, phy,
                                    reg);
    }
};

TEST(Elink3Nic, IdentityEepromAndMedia) {
    struct Case {
        const char* chip;
        uint16_t device, media;
    };
    for (const Case c : {Case{"3c590", 0x5900, 0x38}, Case{"3c595-mii", 0x5952, 0x40}, Case{"3c900-tpo", 0x9000, 0x08}}) {
        SCOPED_TRACE(c.chip);
        Rig r(std::string("elink3,chip=") + c.chip + ",mac=02:11:22:33:44:55");
        ASSERT_TRUE(r.dev) << r.err;
        EXPECT_EQ(r.f->vendor(), 0x10b7);
        EXPECT_EQ(r.f->device_id(), c.device);
        // The EEPROM holds the address high byte first, two bytes to a word: 02:11 becomes 0x0211.
        EXPECT_EQ(r.eeprom(0), 0x0211);
        EXPECT_EQ(r.eeprom(1), 0x2233);
        EXPECT_EQ(r.eeprom(2), 0x4455);
        r.wr(0x0e, 0x0803);
        EXPECT_EQ(r.rd(0x08), c.media);
        EXPECT_EQ(r.rd(0x00), 0x000a);  // 32 KB, word-wide, 5:3
        r.wr(0x0e, 0x0801);
        // The 5:3 split leaves transmit three eighths of the 32 KB, which is 12 KB, all free while
        // nothing is queued.
        EXPECT_EQ(r.rd(0x0c), 12 * 1024);
        // 4-byte threshold units.
        r.wr(0x0e, 0x97ff);
        r.wr(0x0e, 0x0805);
        // The command 0x97ff carries 0x7ff in its low 11 bits; in units of four bytes it reads
        // back as 0x7ff * 4 = 0x1ffc.
        EXPECT_EQ(r.rd(0x02), 0x1ffc);
    }
    Rig bad("elink3,chip=3c999");
    EXPECT_FALSE(bad.dev);
    EXPECT_NE(bad.err.find("3c595-mii"), std::string::npos) << bad.err;
}

TEST(Elink3Nic, TheProductByNumberOrNameAndTheThresholdUnits) {
    struct Case {
        const char* text;
        uint16_t device;
        uint16_t readback;  // of threshold 0x7ff
    };
    const Case cases[] = {{"3c59x", 0x5900, 0x1ffc},
                          {"3c59x,product=0x5952", 0x5952, 0x1ffc},
                          {"3c59x,product=3c900-combo,txavail=bytes", 0x9001, 0x7ff},
                          {"3c59x,product=0x5950,txavail=dwords", 0x5950, 0x1ffc},
                          {"elink3,chip=3c595-t4", 0x5951, 0x1ffc}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Rig r(c.text);
        ASSERT_TRUE(r.dev) << r.err;
        EXPECT_EQ(r.f->device_id(), c.device);
        r.wr(0x0e, 0x97ff);
        r.wr(0x0e, 0x0805);
        EXPECT_EQ(r.rd(0x02), c.readback);
    }
    struct Bad {
        const char* text;
        const char* said;
    };
    const Bad bad[] = {{"3c59x,product=0x9050", "0x5900 3c590"},
                       {"3c59x,txavail=words", "txavail must be bytes or dwords"},
                       {"3c59x,tx-underrun@0", "must be 1 or more"},
                       {"3c59x,rx-overrun@3=2", "takes no value"},
                       {"3c59x,tx-collisions@3", "unknown key"}};
    for (const Bad& c : bad) {
        SCOPED_TRACE(c.text);
        Rig r(c.text);
        EXPECT_FALSE(r.dev);
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    }
}

TEST(Elink3Nic, ThePhyAnswersThroughTheManagementPins) {
    Rig r("elink3,chip=3c595-mii");
    ASSERT_TRUE(r.dev) << r.err;
    const int bmsr = r.mii_read(1, 1);
    // Has to stop the test on -1: that value has all bits set and would pass the check of bit
    // 0x0008 below.
    ASSERT_GE(bmsr, 0);
    EXPECT_NE(bmsr & 0x0008, 0) << "the PHY negotiates";
    EXPECT_EQ(r.mii_read(7, 1), -1) << "nobody at 7";
}

TEST(Elink3Nic, AnEchoedFrameComesBackAndInterrupts) {
    Rig r("elink3,net=echo,mac=02:00:00:00:00:01");
    ASSERT_TRUE(r.dev) << r.err;
    r.wait_us(200000);  // the PHY's negotiation
    r.wr(0x0e, 0x0802);
    // The station address registers take the low byte first, unlike the EEPROM words:
    // 02:00:00:00:00:01 is written as 0x0002, 0x0000, 0x0100.
    r.wr(0x00, 0x0002);
    r.wr(0x02, 0x0000);
    r.wr(0x04, 0x0100);
    r.wr(0x0e, 0x0801);
    r.wr(0x0e, 0x7810);
    r.wr(0x0e, 0x7010);
    // Filter 1 takes the station address alone, so the frame is received only if the echo really
    // swapped the addresses.
    r.wr(0x0e, 0x8001);
    r.wr(0x0e, 0x2000);
    r.wr(0x0e, 0x4800);
    // To us from a peer; the echo swaps the addresses back.
    uint8_t f[64] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x09, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
    // Length, then a reserved word, then the data. 64 is a multiple of four, so no padding
    // follows.
    r.wr(0x00, sizeof f);
    r.wr(0x00, 0xffff);
    for (size_t i = 0; i < sizeof f; i += 2) r.wr(0x00, static_cast<uint16_t>(f[i] | f[i + 1] << 8));
    r.wait_us(5000);
    EXPECT_TRUE(r.f->intx());
    EXPECT_EQ(r.rd(0x08), sizeof f);
    uint16_t w0 = r.rd(0x00);
    EXPECT_EQ(w0, 0x0002);
}

}  // namespace
}  // namespace emu
