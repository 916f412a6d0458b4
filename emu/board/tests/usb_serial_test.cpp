// The USB serial ports' far ends: their keys, a cable between two ports
// at the programmed speed and format, and the receive side held back
// under hardware flow control instead of overrunning.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "board/usb_serial.h"
#include "core/clock.h"

namespace emu {
namespace {

// Lets `cycles` pass, each event firing at its own time.
void pass(Clock& clock, uint64_t cycles) {
    const uint64_t end = clock.now() + cycles;
    while (clock.next_deadline() <= end) {
        clock.advance_to(clock.next_deadline());
        clock.run_due();
    }
    clock.advance_to(end);
}

DeviceSpec spec_of(const std::string& text) {
    DeviceSpec s;
    std::string err;
    EXPECT_TRUE(parse_device_spec(text, s, err)) << err;
    return s;
}

TEST(UsbSerialFarSpec, KeysByPort) {
    const struct {
        const char* text;
        unsigned port;
        bool ok;
        std::string host;
        int link;
    } cases[] = {
        {"cdc-acm,at=1,host=pty", 0, true, "pty", -1},
        {"cdc-acm,at=1,host=pty", 1, true, "none", -1},  // plain keys are port 1's
        {"ftdi,at=1,p2.host=unix:/tmp/x,host=pty", 1, true, "unix:/tmp/x", -1},
        {"cdc-acm,at=1,link=1", 0, true, "none", 1},
        {"cdc-acm,at=1,link=2", 0, false, "", -1},
        {"cdc-acm,at=1,link=0,host=pty", 0, false, "", -1},
        {"cdc-acm,at=1,wait", 0, false, "", -1},  // wait needs a host end
        {"cdc-acm,at=1,dcd=maybe", 0, false, "", -1},
    };
    for (const auto& c : cases) {
        SerialFarSpec fs;
        std::string err;
        EXPECT_EQ(usb_serial_far_spec(spec_of(c.text), c.port, fs, err), c.ok) << c.text << ": " << err;
        if (!c.ok) continue;
        EXPECT_EQ(fs.host, c.host) << c.text;
        EXPECT_EQ(fs.link, c.link) << c.text;
    }
    EXPECT_TRUE(usb_serial_far_key("p3.dcd"));
    EXPECT_FALSE(usb_serial_far_key("p9.dcd"));
    EXPECT_FALSE(usb_serial_far_key("notify"));
}

// Two ports cabled together: what one sends the other receives one
// character time apart, garbled when the formats differ; DTR arrives as
// DSR and carrier, RTS as CTS.
TEST(UsbSerialPort, CableCarriesBytesLinesAndBreaks) {
    Clock clock;
    UsbSerialPort a(clock, "a"), b(clock, "b");
    a.far().link_to(&b.far());
    b.far().link_to(&a.far());
    a.set_format({9600, 8, 'N', 1});
    b.set_format({9600, 8, 'N', 1});
    a.set_outputs(true, true);
    b.set_outputs(false, true);
    EXPECT_EQ(b.modem_inputs() & (SerialNearEnd::kMsrDcd | SerialNearEnd::kMsrDsr | SerialNearEnd::kMsrCts),
              SerialNearEnd::kMsrDcd | SerialNearEnd::kMsrDsr | SerialNearEnd::kMsrCts);
    EXPECT_EQ(a.modem_inputs() & (SerialNearEnd::kMsrDcd | SerialNearEnd::kMsrCts), SerialNearEnd::kMsrCts);

    const uint8_t msg[] = {'h', 'i', '!'};
    ASSERT_TRUE(a.send(msg, sizeof msg));
    const uint64_t ch = a.line_char_cycles();  // 10 bits at 9600
    EXPECT_EQ(ch, 10 * Clock::kCpuHz / 9600);
    pass(clock, 2 * ch + 1);
    EXPECT_EQ(b.rx_pending(), 2u);
    pass(clock, ch);
    uint8_t got[8], err[8];
    ASSERT_EQ(b.take(got, sizeof got, err), 3u);
    EXPECT_EQ(std::string(got, got + 3), "hi!");
    EXPECT_EQ(err[0], 0);

    b.set_format({19200, 8, 'N', 1});
    ASSERT_TRUE(a.send(msg, 1));
    pass(clock, ch + 1);
    ASSERT_EQ(b.take(got, sizeof got, err), 1u);
    EXPECT_NE(err[0] & SerialNearEnd::kLsrFe, 0);
    EXPECT_EQ(b.stats().framing, 1u);

    a.set_break(true);
    a.set_break(false);
    EXPECT_EQ(b.stats().breaks, 1u);
    EXPECT_NE(b.take_line_errors() & SerialNearEnd::kLsrBi, 0);
    a.far().link_to(nullptr);
    b.far().link_to(nullptr);
}

// With hardware flow control a full receive buffer holds the far end back
// (its bytes wait) and nothing is lost; without it the rest overruns.
TEST(UsbSerialPort, FullBufferHoldsTheFarEndUnderFlowControl) {
    for (bool rtscts : {true, false}) {
        Clock clock;
        UsbSerialPort a(clock, "a"), b(clock, "b");
        a.far().link_to(&b.far());
        b.far().link_to(&a.far());
        for (UsbSerialPort* p : {&a, &b}) {
            p->set_format({115200, 8, 'N', 1});
            p->set_flow(rtscts);
            p->set_outputs(true, true);
        }
        const size_t total = UsbSerialPort::kRxFifo + 100;
        size_t sent = 0;
        std::string data;
        for (size_t i = 0; i < total; ++i) data.push_back(static_cast<char>(i));
        // The guest keeps a's transmit buffer fed; nobody reads b.
        for (int step = 0; step < 2000 && sent < total; ++step) {
            const size_t n = std::min(a.tx_room(), total - sent);
            if (n && a.send(reinterpret_cast<const uint8_t*>(data.data()) + sent, n)) sent += n;
            pass(clock, a.line_char_cycles());
        }
        pass(clock, 400 * a.line_char_cycles());
        EXPECT_EQ(b.rx_pending(), UsbSerialPort::kRxFifo) << rtscts;
        if (rtscts) {
            EXPECT_EQ(b.stats().overruns, 0u);
            // Reading lets the held bytes come, all of them in order.
            std::string got;
            uint8_t buf[64];
            for (int step = 0; step < 4000 && got.size() < total; ++step) {
                const size_t n = b.take(buf, sizeof buf);
                got.append(reinterpret_cast<char*>(buf), n);
                pass(clock, a.line_char_cycles());
            }
            EXPECT_EQ(got, data);
        } else {
            EXPECT_EQ(b.stats().overruns, total - UsbSerialPort::kRxFifo);
        }
        a.far().link_to(nullptr);
        b.far().link_to(nullptr);
    }
}

}  // namespace
}  // namespace emu
