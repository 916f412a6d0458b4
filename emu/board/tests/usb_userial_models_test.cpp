// The vendor-protocol USB serial models: what their speed and format
// requests mean by the chips' data sheets, and the keys they refuse.
#include <gtest/gtest.h>

#include <string>

#include "board/usb_userial_models.h"
#include "core/clock.h"

namespace emu {
namespace {

TEST(UsbUserialModels, FtdiSpeedRequests) {
    const struct {
        FtdiChip chip;
        uint16_t value, index;
        uint32_t baud;
    } cases[] = {
        {FtdiChip::Am232, 0x4138, 1, 9600},        // 312.5
        {FtdiChip::Am232, 0xc04e, 1, 38400},       // 78.125
        {FtdiChip::Am232, 0x809c, 1, 19200},       // 156.25
        {FtdiChip::Am232, 0x0000, 1, 3000000},
        {FtdiChip::Am232, 0x001a, 0x101, 115384},  // the AM has no third fraction bit
        {FtdiChip::Dual2232c, 0x0001, 1, 2000000},
        {FtdiChip::Dual2232c, 0x0003, 0x102, 888888},  // code 4: 3.375
        {FtdiChip::Sio, 9, 1, 115200},
        {FtdiChip::Sio, 0, 1, 300},
        {FtdiChip::Sio, 10, 1, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ftdi_baud(c.chip, c.value, c.index), c.baud) << std::hex << c.value << " " << c.index;
}

TEST(UsbUserialModels, FtdiFormatRequests) {
    const struct {
        uint16_t value;
        bool ok;
        uint8_t bits;
        char parity;
        uint8_t stop;
        bool brk;
    } cases[] = {
        {0x0008, true, 8, 'N', 1, false}, {0x1108, true, 8, 'O', 2, false}, {0x0207, true, 7, 'E', 1, false},
        {0x4005, true, 5, 'N', 1, true},  {0x0408, true, 8, 'S', 1, false}, {0x0508, false, 0, 0, 0, false},
        {0x0004, false, 0, 0, 0, false},  {0x1808, false, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        SerialFormat f;
        bool brk = false;
        ASSERT_EQ(ftdi_format(c.value, f, brk), c.ok) << std::hex << c.value;
        if (!c.ok) continue;
        EXPECT_EQ(f.data_bits, c.bits) << std::hex << c.value;
        EXPECT_EQ(f.parity, c.parity) << std::hex << c.value;
        EXPECT_EQ(f.stop_bits, c.stop) << std::hex << c.value;
        EXPECT_EQ(brk, c.brk) << std::hex << c.value;
    }
}

TEST(UsbUserialModels, MctSpeedValues) {
    EXPECT_EQ(mct_baud(0x0210, 12), 9600u);
    EXPECT_EQ(mct_baud(0x0210, 1), 115200u);
    EXPECT_EQ(mct_baud(0x0210, 0), 0u);
    EXPECT_EQ(mct_baud(0x0230, 8), 9600u);
    EXPECT_EQ(mct_baud(0x0109, 12), 115200u);
    EXPECT_EQ(mct_baud(0x0230, 5), 0u);
    EXPECT_EQ(mct_baud(0x0230, 0xffffffff), 0u);
}

TEST(UsbUserialModels, RefusedKeys) {
    Clock clock;
    const struct {
        const char* spec;
        const char* err;  // a part of the reason; null: built
    } cases[] = {
        {"ftdi,chip=8u", "chip must be"},
        {"ftdi,latency-ms=0", "latency-ms"},
        {"ftdi,chip=4232h,p4.host=none", nullptr},
        {"pl2303,ifaces=3", "ifaces"},
        {"pl2303,hx=2", "hx takes no value"},
        {"mct,product=0x10000", "product"},
        {"mct,speed=9600", "unknown key 'speed'"},
        {"mct,product=0x0230,vid=0x0711", nullptr},
    };
    for (const auto& c : cases) {
        DeviceSpec spec;
        std::string err;
        ASSERT_TRUE(parse_device_spec(c.spec, spec, err)) << c.spec << ": " << err;
        auto dev = make_usb_userial_device(clock, spec, usb::DeviceFaults{}, err);
        if (c.err) {
            EXPECT_EQ(dev, nullptr) << c.spec;
            EXPECT_NE(err.find(c.err), std::string::npos) << c.spec << ": " << err;
        } else {
            EXPECT_NE(dev, nullptr) << c.spec << ": " << err;
        }
    }
    DeviceSpec other;
    std::string err;
    ASSERT_TRUE(parse_device_spec("hub,ports=4", other, err));
    EXPECT_EQ(make_usb_userial_device(clock, other, usb::DeviceFaults{}, err), nullptr);
    EXPECT_TRUE(err.empty());
}

}  // namespace
}  // namespace emu
