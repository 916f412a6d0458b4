// The vendor-protocol USB serial models: what their speed and format
// requests mean by the chips' data sheets, and the keys they refuse.
#include <gtest/gtest.h>

#include <string>

#include "board/usb_serial.h"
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

// The low byte is the data bits, bits 8 to 10 the parity, bits 11 to 13 the stop bits and bit 14
// the break. So 0x1108 is 8 bits, parity 1 (odd) and stop code 2 (two stop bits). The refused rows
// have parity 5, 4 data bits and stop code 3.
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
        // A refused row has fillers in its other columns, so nothing more is compared.
        if (!c.ok) continue;
        EXPECT_EQ(f.data_bits, c.bits) << std::hex << c.value;
        EXPECT_EQ(f.parity, c.parity) << std::hex << c.value;
        EXPECT_EQ(f.stop_bits, c.stop) << std::hex << c.value;
        EXPECT_EQ(brk, c.brk) << std::hex << c.value;
    }
}

// The product ID decides how the number is read. For 0x0210 it divides 115200, so 12 gives 9600,
// and 0 must be caught before the division. For 0x0230 and 0x0109 it is a code, so 12 gives 115200
// and 8 gives 9600. Codes without a rate give 0, even 0xffffffff, far past the end of the codes.
TEST(UsbUserialModels, MctSpeedValues) {
    EXPECT_EQ(mct_baud(0x0210, 12), 9600u);
    EXPECT_EQ(mct_baud(0x0210, 1), 115200u);
    EXPECT_EQ(mct_baud(0x0210, 0), 0u);
    EXPECT_EQ(mct_baud(0x0230, 8), 9600u);
    EXPECT_EQ(mct_baud(0x0109, 12), 115200u);
    EXPECT_EQ(mct_baud(0x0230, 5), 0u);
    EXPECT_EQ(mct_baud(0x0230, 0xffffffff), 0u);
}

// The values sit close to the limits: 0x10000 is one more than a 16-bit product ID can hold, and
// p4 is accepted with the four-port chip.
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
    // Another maker's kind gives null and leaves the error empty, so a caller can tell it from a
    // refused key.
    EXPECT_EQ(make_usb_userial_device(clock, other, usb::DeviceFaults{}, err), nullptr);
    EXPECT_TRUE(err.empty());
}

}  // namespace
}  // namespace emu

namespace emu {
namespace {

// An FTDI model driven transaction by transaction, as a host would.
class FtdiWire : public ::testing::Test {
protected:
    // The order is that of a real host: power, bus reset, then the configuration, without which
    // the data endpoints used by in() and out() are not available.
    void make(const std::string& text) {
        DeviceSpec spec;
        std::string err;
        ASSERT_TRUE(parse_device_spec(text, spec, err)) << err;
        dev = make_usb_userial_device(clock, spec, usb::DeviceFaults{}, err);
        ASSERT_NE(dev, nullptr) << err;
        dev->power(true);
        dev->bus_reset();
        request(0x00, 9, 1, 0);  // SET_CONFIGURATION 1
    }
    // A request without a data stage: SETUP, then the IN status stage.
    usb::Reply request(uint8_t type, uint8_t req, uint16_t value, uint16_t index) {
        // Fields of a SETUP packet go low byte first, so value 0x0303 is sent as 03 03 and value
        // 10 as 0a 00. The last two bytes are the length, zero because no data stage follows.
        uint8_t setup[8] = {type, req, uint8_t(value), uint8_t(value >> 8), uint8_t(index), uint8_t(index >> 8), 0, 0};
        usb::Transaction t;
        t.pid = usb::Pid::Setup;
        t.data = setup;
        t.len = 8;
        // SETUP is acknowledged even for a request the device will refuse; the refusal shows as a
        // Stall in the status stage, which is the reply returned.
        EXPECT_EQ(dev->transact(t), usb::Reply::Ack);
        usb::Transaction s;
        s.pid = usb::Pid::In;
        // A status stage always uses DATA1, whatever came before it.
        s.toggle = true;
        uint8_t none[1];
        s.data = none;
        s.len = 0;
        return dev->transact(s);
    }
    usb::Reply in(uint8_t ep, std::vector<uint8_t>& got) {
        uint8_t buf[64];
        usb::Transaction t;
        t.pid = usb::Pid::In;
        t.ep = ep;
        t.data = buf;
        t.len = sizeof buf;
        const usb::Reply r = dev->transact(t);
        // t.len goes in as the room in the buffer and comes back as the bytes the device sent.
        // After any reply but Ack, got is left empty.
        got.assign(buf, buf + (r == usb::Reply::Ack ? t.len : 0));
        return r;
    }
    usb::Reply out(uint8_t ep, std::vector<uint8_t> bytes) {
        usb::Transaction t;
        t.pid = usb::Pid::Out;
        t.ep = ep;
        t.toggle = out_toggle_;
        t.data = bytes.data();
        t.len = bytes.size();
        const usb::Reply r = dev->transact(t);
        // The toggle moves on only after an Ack, since a packet that was not taken is sent again
        // with the same one. It starts at DATA0, as the endpoint does once configured.
        if (r == usb::Reply::Ack) out_toggle_ = !out_toggle_;
        return r;
    }
    // Declared ahead of dev so that it is destroyed after the device that was made with it.
    Clock clock;
    std::unique_ptr<usb::Device> dev;
    bool out_toggle_ = false;
};

TEST_F(FtdiWire, StatusHeadsEveryPacketAndComesAloneEachLatency) {
    make("ftdi,at=1,latency-ms=16,input=hello,cts=on,dsr=off,dcd=on");
    std::vector<uint8_t> got;
    // The first packet tells the modem lines at once.
    ASSERT_EQ(in(1, got), usb::Reply::Ack);
    ASSERT_EQ(got.size(), 2u);
    // The low bit is a fixed mark, 0x10 is CTS and 0x80 is carrier; DSR would be 0x20 and is off,
    // as the spec asks.
    EXPECT_EQ(got[0], 0x01 | 0x10 | 0x80);
    // Both transmitter-empty bits are set, as nothing has been sent.
    EXPECT_EQ(got[1] & 0x60, 0x60);
    EXPECT_EQ(in(1, got), usb::Reply::Nak);
    clock.run_for_us(17000);
    ASSERT_EQ(in(1, got), usb::Reply::Ack);
    EXPECT_EQ(got.size(), 2u);
    // Received bytes wait for the latency timer too, behind the header.
    EXPECT_EQ(request(0x40, 1, 0x0303, 1), usb::Reply::Ack);  // DTR and RTS up: the far end sends
    // The latency count runs from the last packet: 5 ms is short of 16, so the reply is Nak, and
    // the 12 ms more below make 17.
    clock.run_for_us(5000);
    EXPECT_EQ(in(1, got), usb::Reply::Nak);
    clock.run_for_us(12000);
    ASSERT_EQ(in(1, got), usb::Reply::Ack);
    // Two header bytes and the five of "hello".
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(std::string(got.begin() + 2, got.end()), "hello");
}

TEST_F(FtdiWire, SioOutPacketsNeedTheirLengthByte) {
    make("ftdi,chip=sio,at=1");
    EXPECT_EQ(request(0x40, 3, 9, 1), usb::Reply::Ack);
    EXPECT_EQ(request(0x40, 3, 10, 1), usb::Reply::Stall);  // no code 10
    // The first byte holds the count in its upper six bits: 3 << 2 announces the three letters
    // that follow. The next packet announces 5 but carries 2, and is acknowledged all the same, so
    // only the port's count can show that it was dropped.
    EXPECT_EQ(out(2, {(3 << 2) | 1, 'a', 'b', 'c'}), usb::Reply::Ack);
    EXPECT_EQ(out(2, {(5 << 2) | 1, 'a', 'b'}), usb::Reply::Ack);  // dropped: the length lies
    // Ample time: three characters of 10 bits at 115200 take about 0.26 ms.
    clock.run_for_us(10000);
    auto* serial = dynamic_cast<UsbSerialDevice*>(dev.get());
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ(serial->port(0).stats().tx, 3u);
    // Still the rate of code 9, so the stalled request for code 10 changed nothing.
    EXPECT_EQ(serial->port(0).format().baud, 115200u);
}

}  // namespace
}  // namespace emu
