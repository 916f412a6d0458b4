// The OHCI model driven the way a kernel driver drives it: registers
// through the board's PCI memory, descriptors built in RAM and read back
// after the controller's write-backs, devices from --usb-device texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <algorithm>

#include "dev/usb/tests/usb_rig.h"
#include "dev/usb/usb_test_device.h"

namespace emu {
namespace {

using Hc = usb::OhciCore;
using Rig = UsbRig;

// Reads the PCI configuration space and the operational registers before any driver has written to
// them, so every value here is a power-on default. The second rig shows which of them the option
// text can replace.
TEST(OhciModel, PciIdentityAndPowerOnRegisters) {
    Rig r("ohci,ports=3", {});
    EXPECT_EQ(r.cfg(0x00), 0x523710b9u) << "ALi M5237";
    // The shift drops the revision byte and leaves the class code: 0x0c serial bus, 0x03 USB, 0x10
    // OHCI, which is what a kernel driver matches on.
    EXPECT_EQ(r.cfg(0x08) >> 8, 0x0c0310u);
    EXPECT_EQ(r.cfg(0x04) & 6, 6u) << "memory and bus master on";
    // The low four bits of a memory BAR are flags, so they are masked off before checking that an
    // address has been assigned.
    EXPECT_NE(r.cfg(0x10) & ~0xfu, 0u);
    EXPECT_EQ(r.rd(Hc::kRevision), 0x10u);
    // 0x2edf is 11999, one less than the 12000 bit times in a 1 ms frame at 12 Mb/s.
    EXPECT_EQ(r.rd(Hc::kFmInterval), 0x2edfu);
    EXPECT_EQ(r.rd(Hc::kLsThreshold), 0x628u);
    EXPECT_EQ(r.rd(Hc::kRhDescriptorA) & 0xff, 3u);
    EXPECT_EQ(r.rd(Hc::kControl), 0u) << "reset state, the firmware not involved";
    // The mask 0x101 picks port power (bit 8) and current connect status (bit 0) out of the port
    // register.
    EXPECT_EQ(r.port(1) & 0x101, 0u) << "ports start unpowered";

    // Configuration word 0 holds the vendor in its low half and the product in its high half, so
    // 0x100b and 0x0012 read back as 0x0012100b. The rev key shows up in HcRevision.
    Rig s("ohci,vendor=0x100b,product=0x0012,rev=0x11", {});
    EXPECT_EQ(s.cfg(0x00), 0x0012100bu) << "SuperIO";
    EXPECT_EQ(s.rd(Hc::kRevision), 0x11u);
}

TEST(OhciModel, RefusedControllerAndDeviceTexts) {
    // Each row gives one controller text, its device texts and a piece of the expected message.
    // Devices are plugged in the order listed, which matters for rows such as the taken port,
    // where the first device has to succeed for the second to be refused.
    const struct {
        const char* hc;
        std::vector<const char*> devices;
        const char* why;
    } cases[] = {
        {"uhci", {}, "--usb uhci: unknown host controller 'uhci' (ohci)"},
        {"ohci,ports=16", {}, "--usb ohci: ports must be 1-15"},
        {"ohci,smm=maybe", {}, "smm must be none, ok or deaf"},
        {"ohci,dev=7", {}, "PCI device 7 is taken"},
        {"ohci,overrun@frame70000", {}, "overrun@frameN takes a frame number 0-65535"},
        {"ohci,pcap=/nonexistent/dir/x.pcap", {}, "/nonexistent/dir/x.pcap: No such file"},
        {"ohci", {"test"}, "--usb-device test: needs at=PORT[.PORT...]"},
        {"ohci", {"test,at=3"}, "no root port 3"},
        {"ohci", {"test,at=1.0"}, "at must be port numbers 1-15"},
        {"ohci", {"test,at=1", "hub,at=1"}, "--usb-device hub: port 1 is taken"},
        {"ohci", {"test,at=1", "test,at=1.2"}, "no hub at 1 (add it first)"},
        {"ohci", {"hub,at=1,ports=2", "test,at=1.3"}, "the hub at 1 has no port 3"},
        {"ohci", {"test,at=1,bus=1"}, "bus must be 0-0"},
        {"ohci", {"toaster,at=1"}, "unknown USB device 'toaster' (see --help for the kinds)"},
        {"ohci", {"test,at=1,ports=2"}, "--usb-device test: unknown key 'ports'"},
        {"ohci", {"test,at=1,mps=12"}, "mps must be 8, 16, 32 or 64"},
        {"ohci", {"test,at=1,bad-config=long"}, "bad-config must be zero-len, short or trailing2"},
        {"ohci", {"test,at=1,stall-ep0@req0"}, "stall-ep0@reqN takes a request number from 1"},
        {"ohci", {"test,at=1,desc=/nonexistent"}, "cannot read /nonexistent"},
        {"ohci", {"test,at=1,plug-ms=5,unplug-ms=5"}, "unplug-ms must come after plug-ms"},
        {"ohci", {"hub,at=1,port-error@10=5"}, "port-error@MS=PORT needs a port 1-4"},
        {"ohci", {"hub,at=1,power=mains"}, "power must be self or bus"},
        {"ohci", {"ezusb,at=1,renum-pid=0x10000"}, "renum-pid must be 0-65535"},
    };
    // Clock and board are made anew for each row, so PCI devices or ports taken by one row cannot
    // change the result of the next.
    for (const auto& c : cases) {
        Clock clock;
        CatsBoard board(clock, Rig::config());
        std::vector<DeviceSpec> hcs(1), devs(c.devices.size());
        std::string err;
        // Parsing has to succeed even for these rows: the texts are well formed, and it is
        // create_usb that refuses their meaning. A new row with broken syntax would stop the test
        // here.
        ASSERT_TRUE(parse_device_spec(c.hc, hcs[0], err));
        for (size_t i = 0; i < c.devices.size(); ++i) ASSERT_TRUE(parse_device_spec(c.devices[i], devs[i], err));
        EXPECT_FALSE(create_usb(board, hcs, devs, err)) << c.hc;
        // The message is searched for a substring, so a row may leave out the prefix that names
        // the option. The prefix is spelled out in the rows where it is part of what is checked.
        EXPECT_NE(err.find(c.why), std::string::npos) << c.hc << ": " << err;
    }
}

// Controllers are numbered like --nic cards: device 20 plus the number,
// and bus=N puts a device on controller N.
TEST(OhciModel, ControllersInOrderAndDevicesByBus) {
    Clock clock;
    CatsBoard board(clock, Rig::config());
    std::vector<DeviceSpec> hcs(3), devs(1);
    std::string err;
    ASSERT_TRUE(parse_device_spec("ohci", hcs[0], err));
    ASSERT_TRUE(parse_device_spec("ohci,ports=4", hcs[1], err));
    // An explicit dev= replaces the number derived from the position: this third controller would
    // otherwise be device 22, but is looked up at 25 below.
    ASSERT_TRUE(parse_device_spec("ohci,dev=25", hcs[2], err));
    // Port 4 needs the ports=4 of the second controller, so a device that landed on the wrong bus
    // would be refused or missing below.
    ASSERT_TRUE(parse_device_spec("test,at=4,bus=1", devs[0], err));
    ASSERT_TRUE(create_usb(board, hcs, devs, err)) << err;
    const std::vector<usb::Ohci*> found = board.find_devices<usb::Ohci>();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(board.context().pci.function(20, 0), found[0]);
    EXPECT_EQ(board.context().pci.function(21, 0), found[1]);
    EXPECT_EQ(board.context().pci.function(25, 0), found[2]);
    // Ports start unpowered and show no connection until powered, so the port is switched on
    // before its status is looked at.
    found[1]->core().root_port(4).set_power(true);
    EXPECT_TRUE(found[1]->core().root_port(4).status() & usb::DownstreamPort::kConnection);
    // rfind with position 0 tests for a prefix: the statistics line has to begin with the
    // controller's own number.
    EXPECT_EQ(found[1]->stats_line().rfind("ohci1: ", 0), 0u);
}

// Runs the driver's take-over sequence against three kinds of firmware: none, one that answers the
// ownership change request, and one that owns the controller but does not react. Routing (kIr),
// the request bit (kOcr) and the interrupt line are followed through each.
TEST(OhciModel, OwnershipHandOverFromTheFirmware) {
    struct Case {
        const char* smm;
        bool owned, answers;
    } cases[] = {{"none", false, false}, {"ok", true, true}, {"deaf", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.smm);
        Rig r(std::string("ohci,smm=") + c.smm, {});
        EXPECT_EQ((r.rd(Hc::kControl) & Hc::kIr) != 0, c.owned);
        // Interrupts go to the firmware while it owns the controller.
        r.wr(Hc::kInterruptEnable, Hc::kOc | Hc::kMie);
        // The request raises the ownership change interrupt at once. The status bit is set in all
        // three cases; what differs is whether it reaches the driver's interrupt line, which stays
        // low while routing points at the firmware.
        r.wr(Hc::kCommandStatus, Hc::kOcr);
        EXPECT_TRUE(r.rd(Hc::kInterruptStatus) & Hc::kOc);
        EXPECT_EQ(r.irq(), !c.owned);
        r.run_ms(1);
        EXPECT_EQ((r.rd(Hc::kControl) & Hc::kIr) != 0, c.owned) << "not answered within 1 ms";
        // Makes 100 ms in all since the request. By then "ok" has given up routing and the request
        // bit has cleared, while "deaf" still shows both.
        r.run_ms(99);
        EXPECT_EQ((r.rd(Hc::kControl) & Hc::kIr) != 0, c.owned && !c.answers);
        EXPECT_EQ((r.rd(Hc::kCommandStatus) & Hc::kOcr) != 0, c.owned && !c.answers);
        // Nothing has acknowledged the interrupt, so it is still pending. Once routing is off the
        // same pending interrupt drives the driver's line: high for "none" and "ok", low for
        // "deaf".
        EXPECT_EQ(r.irq(), !c.owned || c.answers);
        // The driver takes it by force: a reset-state write clears routing.
        r.wr(Hc::kControl, Hc::kRwc);
        EXPECT_EQ(r.rd(Hc::kControl), Hc::kRwc);
        // In the "deaf" case this is where the line first rises: clearing the routing bit lets the
        // interrupt still pending from the request through.
        EXPECT_TRUE(r.irq());
    }
}

// Follows the reset bit over time, with and without the reset-stuck option, and checks which
// register contents the reset throws away.
TEST(OhciModel, SoftwareResetEndsSuspendedUnlessStuck) {
    for (bool stuck : {false, true}) {
        SCOPED_TRACE(stuck);
        Rig r(stuck ? "ohci,reset-stuck" : "ohci", {});
        // Frame interval, HCCA and control get values other than their defaults first, otherwise
        // the checks after the reset would pass without any reset having happened.
        r.wr(Hc::kFmInterval, 0x1234);
        r.wr(Hc::kHcca, 0x20010000);
        r.wr(Hc::kControl, Hc::kRwc | Hc::kStateOperational | Hc::kCle);
        r.wr(Hc::kCommandStatus, Hc::kHcr);
        // The bit has to read back as set before time advances; a driver polls it to learn when
        // the reset is over.
        EXPECT_TRUE(r.rd(Hc::kCommandStatus) & Hc::kHcr);
        r.run_us(10);
        EXPECT_EQ((r.rd(Hc::kCommandStatus) & Hc::kHcr) != 0, stuck) << "done within 10 us";
        r.run_us(100);
        // A further 100 us tells a reset that is only slow from one that does not end.
        EXPECT_EQ((r.rd(Hc::kCommandStatus) & Hc::kHcr) != 0, stuck);
        // The list enable bit written above is gone and the state went from operational to
        // suspend, so a driver has to set up lists and state again. This holds for the stuck case
        // too: only the reset bit itself stays behind.
        EXPECT_EQ(r.rd(Hc::kControl), Hc::kRwc | Hc::kStateSuspend) << "remote wake-up connected survives";
        EXPECT_EQ(r.rd(Hc::kFmInterval), 0x2edfu);
        EXPECT_EQ(r.rd(Hc::kHcca), 0u);
        EXPECT_EQ(r.rd(Hc::kFmNumber), 0u);
    }
    Rig r("ohci", {});
    // Writing all ones shows which address bits exist: the low eight read back as zero.
    r.wr(Hc::kHcca, 0xffffffff);
    EXPECT_EQ(r.rd(Hc::kHcca), 0xffffff00u) << "256-byte alignment";
}

TEST(OhciModel, RootPortConnectResetEnableAndChangeBits) {
    Rig r("ohci,ports=3,port-reset-stuck=3", {"test,at=1", "test,at=2,low-speed", "test,at=3"});
    r.wr(Hc::kInterruptEnable, Hc::kRhsc | Hc::kMie);
    // Per-port power switching: global power leaves the ports alone.
    r.wr(Hc::kRhStatus, 0x10000);
    EXPECT_EQ(r.port(1), 0u);
    // Bits of the port register mean different things when written. Writing 0x100 powers the port,
    // 0x200 cuts the power, 0x10 starts a reset, 0x2 enables and 0x1 disables; when read, 0x200 is
    // low speed and 0x1 is connected.
    r.wr(Hc::kRhPortStatus, 0x100);
    EXPECT_EQ(r.port(1), 0x10101u) << "powered, connected, connect change";
    EXPECT_TRUE(r.rd(Hc::kInterruptStatus) & Hc::kRhsc);
    EXPECT_TRUE(r.irq());
    // The interrupt status and the port's change bit are separate latches, so each is cleared by
    // its own write.
    r.wr(Hc::kInterruptStatus, Hc::kRhsc);
    r.wr(Hc::kRhPortStatus, 0x10000);
    EXPECT_EQ(r.port(1), 0x101u) << "change bits written 1s clear";
    r.wr(Hc::kRhPortStatus, 0x10);
    EXPECT_EQ(r.port(1), 0x111u) << "resetting";
    // The two waits bracket the 10 ms reset: at 9.9 ms it still runs, at 10.1 ms it is over.
    r.run_us(9900);
    EXPECT_EQ(r.port(1) & 0x10, 0x10u) << "10 ms";
    r.run_us(200);
    // 0x100103 is reset change (bit 20), power (bit 8), enabled (bit 1) and connected (bit 0). The
    // end of the reset is what enabled the port; nothing wrote the enable bit.
    EXPECT_EQ(r.port(1), 0x100103u) << "enabled, reset change";
    r.wr(Hc::kRhPortStatus, 0x1);
    EXPECT_EQ(r.port(1) & 0x2, 0u) << "clear enable";
    EXPECT_EQ(r.port(1) & 0x20000, 0u) << "no enable change for the driver's own write";

    // Port registers are four bytes apart, so +4 is port 2 and +8 is port 3.
    r.wr(Hc::kRhPortStatus + 4, 0x100);
    EXPECT_EQ(r.port(2) & 0x201, 0x201u) << "low speed";

    // Reset and enable of an empty (here: unpowered, so unconnected) port
    // only flag a connect change; power off loses the device.
    r.wr(Hc::kRhPortStatus + 8, 0x12);
    EXPECT_EQ(r.port(3), 0x10000u);
    // One write does two jobs: bit 16 clears the connect change left by the refused reset, and
    // 0x100 powers the port so that its device becomes visible.
    r.wr(Hc::kRhPortStatus + 8, 0x10000 | 0x100);
    r.wr(Hc::kRhPortStatus + 8, 0x10010);
    // Ten times the length of a normal reset, so a reset still running afterwards is stuck and not
    // just late.
    r.run_ms(100);
    // The mask covers connected, enabled and resetting. 0x11 means the device is there and the
    // reset goes on, so the port never became enabled.
    EXPECT_EQ(r.port(3) & 0x13, 0x11u) << "port-reset-stuck: the reset never ends";
    r.wr(Hc::kRhPortStatus, 0x200);
    // Power and connection both read 0 while the connect change is set, which is how the driver
    // learns that the device has gone.
    EXPECT_EQ(r.port(1) & 0x10101, 0x10000u) << "power off: disconnect";

    // No power switching: every port powered whatever the driver writes.
    Rig n("ohci,ports=2", {"test,at=2"});
    n.wr(Hc::kRhDescriptorA, Hc::kNps);
    // No port write came before this check: setting the no-power-switching bit is enough for the
    // device to appear.
    EXPECT_EQ(n.port(2) & 0x101, 0x101u);
    n.wr(Hc::kRhPortStatus + 4, 0x200);
    EXPECT_EQ(n.port(2) & 0x101, 0x101u);
}

// Enumerates a device on a root port, then a hub, then a device behind the hub. A freshly reset
// device answers at address 0, so each one is moved to its own address before the next is reset;
// otherwise two would answer the same packets.
TEST(OhciModel, GetDescriptorThroughARootPortAndThroughAHub) {
    Rig r("ohci", {"test,at=2", "hub,at=1,ports=4", "test,at=1.3,pid=0x0042"});
    r.start();
    r.attach(2);
    // Arguments are address, endpoint, direction and maximum packet size. Direction 0 leaves it to
    // each TD, as a control endpoint needs; 1 is OUT and 2 is IN elsewhere in these tests.
    uint32_t ep0 = r.ed(0, 0, 0, 64);
    r.link_control(ep0);
    // Request type 0x80 with request 6 is GET_DESCRIPTOR, and value 0x0100 asks for descriptor
    // type 1 (device), index 0.
    Rig::Control c = r.control(ep0, Rig::setup(0x80, 6, 0x0100, 0, 18));
    EXPECT_EQ(c.setup, 0u);
    EXPECT_EQ(c.data, 0u);
    EXPECT_EQ(c.status, 0u);
    ASSERT_EQ(c.in.size(), 18u);
    EXPECT_EQ(c.in[0], 18);
    EXPECT_EQ(c.in[1], 1);
    // Two-byte descriptor fields are little-endian: the vendor is at offset 8 and the product at
    // offset 10. The product is 1 here because this device has no pid key.
    EXPECT_EQ(c.in[8] | c.in[9] << 8, 0x1209);
    EXPECT_EQ(c.in[10] | c.in[11] << 8, 0x0001);
    // Asking for 64 bytes of an 18-byte descriptor: a short packet, with
    // rounding no error; the buffer pointer shows where it stopped.
    c = r.control(ep0, Rig::setup(0x80, 6, 0x0100, 0, 64));
    EXPECT_EQ(c.data, 0u);
    EXPECT_EQ(c.in.size(), 18u);

    // Moves the device to address 2, which frees address 0 for the hub attached next.
    r.address_and_configure(ep0, 2, 1);
    r.skip(ep0);

    // The hub on root port 1, then the device behind its port 3.
    r.attach(1);
    uint32_t hub0 = r.ed(0, 0, 0, 64);
    r.link_control(hub0);
    r.address_and_configure(hub0, 1, 1);
    // 0xa0 is a class request to the device, and type 0x29 is the hub descriptor. Its length
    // depends on the port count: seven fixed bytes and two bitmaps of one byte each make 9 for 4
    // ports.
    c = r.control(hub0, Rig::setup(0xa0, 6, 0x2900, 0, 9));
    ASSERT_EQ(c.in.size(), 9u) << "4 ports: a 9-byte hub descriptor";
    EXPECT_EQ(c.in[1], 0x29);
    EXPECT_EQ(c.in[2], 4);
    // The status-change endpoint on the periodic list.
    const uint32_t sc = r.ed(1, 1, 2, 1);
    r.link_periodic(sc);
    // The TD is queued before anything has changed, so the hub answers NAK and the TD stays on the
    // ED. It completes only after the port power request below produces a change.
    const uint32_t map = r.alloc(1), sct = r.td(sc, Rig::kNotAccessed | Rig::kIn | Rig::kCarry | Rig::kDi0, map, 1);
    r.run_ms(5);
    EXPECT_EQ(Rig::cc(r.get32(sct)), 15u) << "NAK while nothing changed";
    // Request type 0x23 is a class request to a port, named by the index field (3). Request 3 sets
    // a feature and request 1 clears one.
    EXPECT_EQ(r.control(hub0, Rig::setup(0x23, 3, 8, 3, 0)).status, 0u) << "PORT_POWER";
    r.done();
    EXPECT_EQ(Rig::cc(r.get32(sct)), 0u);
    // Bit 0 of the map stands for the hub itself, so port n is bit n and port 3 gives 8.
    EXPECT_EQ(r.mem(map, 1)[0], 1u << 3) << "port 3 changed";
    // The four bytes are two little-endian words, the port's status and then its changes, with the
    // bit layout of the two halves of a root port register.
    c = r.control(hub0, Rig::setup(0xa3, 0, 0, 3, 4));
    ASSERT_EQ(c.in.size(), 4u);
    EXPECT_EQ(c.in[0] | c.in[1] << 8, 0x101) << "powered, connected";
    EXPECT_EQ(c.in[2] | c.in[3] << 8, 0x1) << "connection change";
    // Clears the connection change so that the second status read shows nothing but the reset
    // change.
    EXPECT_EQ(r.control(hub0, Rig::setup(0x23, 1, 16, 3, 0)).status, 0u) << "C_PORT_CONNECTION";
    EXPECT_EQ(r.control(hub0, Rig::setup(0x23, 3, 4, 3, 0)).status, 0u) << "PORT_RESET";
    // One millisecond more than the 10 ms a port reset takes here.
    r.run_ms(11);
    c = r.control(hub0, Rig::setup(0xa3, 0, 0, 3, 4));
    EXPECT_EQ(c.in[0] | c.in[1] << 8, 0x103) << "enabled";
    EXPECT_EQ(c.in[2] | c.in[3] << 8, 0x10) << "reset change";
    // The hub has moved to address 1 by now, so address 0 is the device just reset behind its port
    // 3.
    uint32_t dev0 = r.ed(0, 0, 0, 64);
    r.link_control(dev0);
    c = r.control(dev0, Rig::setup(0x80, 6, 0x0100, 0, 18));
    ASSERT_EQ(c.in.size(), 18u);
    // The pid key tells this device from the one on root port 2, which reports 0x0001.
    EXPECT_EQ(c.in[10] | c.in[11] << 8, 0x0042) << "the device behind the hub answered";
    EXPECT_EQ(c.status, 0u);
}

// A configured test device at address 1 on root port 1.
void test_device(Rig& r, uint32_t& ep0) {
    r.start();
    r.attach(1);
    // The ED is created for address 0 and given back to the caller in ep0, who goes on using the
    // same ED for control requests once the device has its address and configuration.
    ep0 = r.ed(0, 0, 0, 64);
    r.link_control(ep0);
    r.address_and_configure(ep0, 1, 1);
}

// Sends 200 bytes out and reads them back with a 256-byte TD, once with buffer rounding and once
// without. The same short packet is a success in the first case and in the second an error (code
// 9, data underrun) that halts the ED.
TEST(OhciModel, BulkLoopbackOverTwoPagesWithTogglesAndAShortPacket) {
    struct Case {
        bool rounding;
        unsigned in_cc;
        bool halted;
    } cases[] = {{true, 0, false}, {false, 9, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rounding);
        Rig r("ohci", {"test,at=1"});
        uint32_t ep0;
        test_device(r, ep0);
        const uint32_t out = r.ed(1, 1, 1, 64), in = r.ed(1, 2, 2, 64);
        r.link_bulk(out);
        r.link_bulk(in);
        // 200 bytes: 128 at the end of one page, 72 at the start of a page
        // elsewhere (the one the buffer end names).
        Rig::Bytes data(200);
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
        // 0x30f80 lies 128 bytes before the page end at 0x31000. The second page is deliberately
        // not the next one, since a TD takes its first page from the buffer pointer and its second
        // from the buffer end.
        const uint32_t p1 = 0x30f80, p2 = 0x35000;
        r.put(p1, Rig::Bytes(data.begin(), data.begin() + 128));
        r.put(p2, Rig::Bytes(data.begin() + 128, data.end()));
        // The buffer end is the address of the last byte, not one past it: 128 bytes in the first
        // page and bytes 0 to 71 of the second make 200.
        const uint32_t t_out = r.td_raw(out, Rig::kNotAccessed | Rig::kOut | Rig::kCarry | Rig::kDi0, Rig::bus(p1),
                                        Rig::bus(p2 + 71));
        // The controller has to be told that the bulk list is filled. Each later batch of TDs in
        // these tests writes this bit again after queueing.
        r.wr(Hc::kCommandStatus, Hc::kBlf);
        std::vector<uint32_t> d = r.done();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0], t_out);
        // The top byte is condition code (4 bits), error count (2) and toggle (2). 200 bytes are
        // packets of 64, 64, 64 and 8; after four of them the toggle is back at DATA0, which is
        // encoded as binary 10.
        EXPECT_EQ(r.get32(t_out) >> 24, 0x02u) << "no error, error count 0, toggle after 4 packets DATA0";
        EXPECT_EQ(r.get32(t_out + 4), 0u) << "all sent";
        // The low bits of the ED's head pointer are state and not address: bit 0 is halted, bit 1
        // the toggle carry. They have to be masked off before the pointer is used.
        EXPECT_EQ(r.get32(out + 8) & 3, 0u) << "ED carry DATA0, not halted";

        const uint32_t back = r.alloc(256);
        // The TD has room for 256 bytes but 200 are waiting, so the fourth packet, of 8 bytes, is
        // short and ends the TD early.
        const uint32_t t_in = r.td(in, Rig::kNotAccessed | Rig::kIn | Rig::kCarry | Rig::kDi0 |
                                           (c.rounding ? Rig::kRounding : 0),
                                   back, 256);
        r.wr(Hc::kCommandStatus, Hc::kBlf);
        d = r.done();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(Rig::cc(r.get32(t_in)), c.in_cc);
        EXPECT_EQ(Rig::phys(r.get32(t_in + 4)), back + 200) << "short: stopped after the data";
        EXPECT_EQ(r.mem(back, 200), data);
        // Without rounding the short packet halts the ED, so the driver has to clear bit 0 before
        // this endpoint can move again.
        EXPECT_EQ((r.get32(in + 8) & 1) != 0, c.halted);
        EXPECT_EQ(r.get32(in + 8) & 2, 0u) << "4 packets in: the carry is DATA0 again";

        // The next transfer starts from the carried toggle: three packets
        // leave the carry at DATA1.
        r.put32(in + 8, r.get32(in + 8) & ~1u);
        // 150 bytes are packets of 64, 64 and 22, an odd number, so the carry bit ends up set.
        const uint32_t t2 = r.td(out, Rig::kNotAccessed | Rig::kOut | Rig::kCarry | Rig::kDi0, p1 - 0x1000, 150);
        r.wr(Hc::kCommandStatus, Hc::kBlf);
        r.done();
        EXPECT_EQ(Rig::cc(r.get32(t2)), 0u);
        EXPECT_EQ(r.get32(out + 8) & 2, 2u);
    }
}

// A TD longer than a frame carries goes on in the next frames: the list
// stays filled while the frame ran out before its ED's next packet.
TEST(OhciModel, BulkTdLongerThanAFrameGoesOnInTheNextFrames) {
    Rig r("ohci", {"test,at=1"});
    uint32_t ep0;
    test_device(r, ep0);
    const uint32_t out = r.ed(1, 1, 1, 64);
    r.link_bulk(out);
    // A TD can reach two pages at most. Page alignment keeps the whole 4096 bytes in one.
    const uint32_t buf = r.alloc(4096, 4096);
    r.put(buf, Rig::Bytes(4096, 0x3c));
    const uint32_t t = r.td(out, Rig::kNotAccessed | Rig::kOut | Rig::kCarry | Rig::kDi0, buf, 4096);
    r.wr(Hc::kCommandStatus, Hc::kBlf);
    const std::vector<uint32_t> d = r.done(20);
    // At about 19 packets a frame, 64 packets need a fourth frame. The list-filled bit was written
    // once, so the controller has to keep the list alive by itself between frames.
    ASSERT_EQ(d.size(), 1u) << "64 packets: more than three frames' worth";
    EXPECT_EQ(d[0], t);
    EXPECT_EQ(Rig::cc(r.get32(t)), 0u);
    EXPECT_EQ(r.get32(t + 4), 0u) << "all sent";
}

// A frame carries what 12 Mb/s carries; an endpoint that NAKs for ever
// neither holds up the others nor runs the frame loop away.
TEST(OhciModel, BulkWithinTheFramesBandwidthBesideANakingEndpoint) {
    Rig r("ohci", {"test,at=1"});
    uint32_t ep0;
    test_device(r, ep0);
    // The NAKing endpoint is linked first, so the OUT endpoint gets its turn only if the
    // controller moves on after each NAK.
    const uint32_t nak = r.ed(1, 6, 2, 64), out = r.ed(1, 1, 1, 64);
    r.link_bulk(nak);
    r.link_bulk(out);
    // 8192 bytes from a page boundary fill exactly two pages, the most one TD can describe.
    const uint32_t sink = r.alloc(64), buf = r.alloc(8192, 4096);
    const uint32_t t_nak = r.td(nak, Rig::kNotAccessed | Rig::kIn | Rig::kCarry | Rig::kDi0, sink, 64);
    const uint32_t t = r.td(out, Rig::kNotAccessed | Rig::kOut | Rig::kCarry | Rig::kDi0, buf, 8192);
    // The count is taken before the list starts, so that enumeration's own transactions stay out
    // of the average below.
    const uint64_t t0 = r.ohci->core().transactions();
    r.wr(Hc::kCommandStatus, Hc::kBlf);
    const uint32_t f0 = r.rd(Hc::kFmNumber);
    // The done queue has to hold the OUT TD alone: the NAKed TD stays on its ED and still reads
    // code 15, not accessed.
    ASSERT_EQ(r.done(20), std::vector<uint32_t>{t});
    // 128 packets of 64 bytes at about 19 a frame, written back a frame later.
    const uint32_t frames = r.rd(Hc::kFmNumber) - f0;
    // 128 packets at 19 a frame take 6.7 frames, so 7, and the write-back and the frame already
    // running bring it to 8 or 9.
    EXPECT_GE(frames, 8u);
    EXPECT_LE(frames, 9u);
    EXPECT_EQ(Rig::cc(r.get32(t_nak)), 15u);
    const uint64_t per_frame = (r.ohci->core().transactions() - t0) / frames;
    // 120 is a frame's 12000 bit times at 100 for each transaction. If NAKs cost nothing, the
    // controller could poll that endpoint without limit inside a single frame.
    EXPECT_LE(per_frame, 120u) << "NAKs are charged their bit time too";
}

// A stall leaves two separate halts, one in the ED and one in the device's endpoint. The test
// clears them one at a time to show that clearing the ED alone is not enough.
TEST(OhciModel, AStallHaltsTheEdUntilTheDriverClearsIt) {
    Rig r("ohci", {"test,at=1"});
    uint32_t ep0;
    test_device(r, ep0);
    const uint32_t e = r.ed(1, 7, 1, 64);
    r.link_bulk(e);
    const uint32_t buf = r.alloc(64);
    r.put(buf, {0xff, 1, 2, 3});
    const uint32_t t1 = r.td(e, Rig::kNotAccessed | Rig::kOut | Rig::kCarry | Rig::kDiNone, buf, 4);
    // This TD starts one byte later and so leaves out the leading 0xff that the first one sends.
    // When it stalls too, the cause can only be the halt left in the device.
    const uint32_t t2 = r.td(e, Rig::kNotAccessed | Rig::kOut | Rig::kCarry | Rig::kDiNone, buf + 1, 3);
    r.wr(Hc::kCommandStatus, Hc::kBlf);
    const std::vector<uint32_t> d = r.done();
    ASSERT_EQ(d, std::vector<uint32_t>{t1}) << "an error is written back at once, whatever its delay";
    EXPECT_EQ(Rig::cc(r.get32(t1)), 4u);
    // The head pointer has moved past the failed TD to the next one, so clearing the halt bit
    // continues with t2 and does not repeat t1.
    EXPECT_EQ(Rig::phys(r.get32(e + 8) & ~0xfu), t2);
    EXPECT_EQ(r.get32(e + 8) & 1, 1u) << "halted";
    r.run_ms(5);
    EXPECT_EQ(Rig::cc(r.get32(t2)), 15u) << "nothing more on a halted ED";
    // The endpoint stays halted in the device too, until CLEAR_FEATURE.
    r.put32(e + 8, r.get32(e + 8) & ~3u);
    r.wr(Hc::kCommandStatus, Hc::kBlf);
    r.run_ms(3);
    EXPECT_EQ(Rig::cc(r.get32(t2)), 4u);
    // Request type 0x82 reads the status of an endpoint, and the index 0x07 is its address.
    // Control requests on endpoint 0 go on working while endpoint 7 is halted.
    Rig::Control s = r.control(ep0, Rig::setup(0x82, 0, 0, 0x07, 2));
    EXPECT_EQ(s.in, (Rig::Bytes{1, 0})) << "GET_STATUS: halted";
    EXPECT_EQ(r.control(ep0, Rig::setup(0x02, 1, 0, 0x07, 0)).status, 0u);
    // Clearing the halt puts the device's toggle back to DATA0, so this TD names DATA0 itself. It
    // is queued while the ED is still halted, and the write below lets it run.
    const uint32_t t3 = r.td(e, Rig::kNotAccessed | Rig::kOut | Rig::kData0 | Rig::kDi0, buf + 1, 3);
    // Clears halted and carry together; t2 has already been retired, so the head pointer now leads
    // to t3.
    r.put32(e + 8, (r.get32(e + 8) & ~3u));
    r.wr(Hc::kCommandStatus, Hc::kBlf);
    r.done();
    EXPECT_EQ(Rig::cc(r.get32(t3)), 0u);
}

TEST(OhciModel, NoDeviceIsThreeErrorsThenNotResponding) {
    Rig r("ohci", {"test,at=1"});
    uint32_t ep0;
    test_device(r, ep0);
    // Address 9 belongs to no device, so each packet goes unanswered and is tried again until the
    // error count is used up.
    const uint32_t e = r.ed(9, 1, 1, 64), buf = r.alloc(8);
    r.link_bulk(e);
    const uint32_t t = r.td(e, Rig::kNotAccessed | Rig::kOut | Rig::kCarry | Rig::kDiNone, buf, 8);
    r.wr(Hc::kCommandStatus, Hc::kBlf);
    r.done();
    // The shift leaves the condition code above the two-bit error count: 5 times 4 plus 3 is 23.
    // Checking both shows that the code was reported after the retries and not at the first
    // timeout.
    EXPECT_EQ(r.get32(t) >> 26, 5u << 2 | 3u) << "code 5 with the error count at 3";
    // A full-speed ED never reaches a low-speed device.
    Rig l("ohci", {"test,at=1,low-speed"});
    l.start();
    l.attach(1);
    const uint32_t fs = l.ed(0, 0, 0, 8);
    l.link_control(fs);
    EXPECT_EQ(l.control(fs, Rig::setup(0x80, 6, 0x0100, 0, 8)).setup, 5u);
    // The fifth argument marks the ED as low speed. Address, endpoint and packet size are the same
    // as before, so speed is the one difference between the failing ED and the working one.
    const uint32_t ls = l.ed(0, 0, 0, 8, true);
    l.link_control(ls);
    Rig::Control c = l.control(ls, Rig::setup(0x80, 6, 0x0100, 0, 18));
    EXPECT_EQ(c.status, 0u);
    ASSERT_EQ(c.in.size(), 18u);
    EXPECT_EQ(c.in[7], 8) << "bMaxPacketSize0 of a low-speed device";
}

// Covers when finished TDs are handed over and in what order they are chained, including what the
// controller holds back while the driver has not acknowledged the previous queue.
TEST(OhciModel, DoneQueueDelaysAndWriteBack) {
    Rig r("ohci", {"test,at=1"});
    uint32_t ep0;
    test_device(r, ep0);
    const uint32_t e = r.ed(1, 1, 1, 64), buf = r.alloc(8);
    r.link_bulk(e);
    // Delay d: written back d frames after the end of the frame it
    // completed in (the first frame after the driver's list-filled write).
    for (unsigned di : {0u, 1u, 3u, 6u}) {
        SCOPED_TRACE(di);
        // The delay is the three-bit field at bit 21 of the TD, where 7 would mean no interrupt at
        // all.
        const uint32_t t = r.td(e, Rig::kNotAccessed | Rig::kOut | Rig::kCarry | di << 21, buf, 8);
        r.wr(Hc::kCommandStatus, Hc::kBlf);
        const uint32_t f0 = r.rd(Hc::kFmNumber);
        ASSERT_EQ(r.done(), std::vector<uint32_t>{t});
        // With delay 0 the TD is queued in frame f0, runs in f0 + 1 and is written back as f0 + 2
        // begins. Each unit of delay adds one frame, so delay 6 gives 8.
        EXPECT_EQ(r.rd(Hc::kFmNumber) - f0, di + 2);
    }
    // While the driver has not taken a done queue (WDH still set), later
    // TDs wait in HcDoneHead, newest first; bit 0 says another interrupt
    // is pending.
    r.wr(Hc::kInterruptEnable, Hc::kSf);
    const uint32_t a = r.td(e, Rig::kNotAccessed | Rig::kOut | Rig::kCarry | Rig::kDi0, buf, 8);
    r.wr(Hc::kCommandStatus, Hc::kBlf);
    // Time is run without calling done(), because the write-back interrupt has to stay
    // unacknowledged for the next part.
    r.run_ms(2);
    ASSERT_TRUE(r.rd(Hc::kInterruptStatus) & Hc::kWdh);
    EXPECT_EQ(Rig::phys(r.get32(Rig::kHcca + 0x84) & ~1u), a);
    // Bit 0 of the done head is a flag: another enabled interrupt is pending beside the
    // write-back. It has to be masked off before the value is used as an address, as the line
    // above does.
    EXPECT_EQ(r.get32(Rig::kHcca + 0x84) & 1, 1u) << "start of frame pending too";
    const uint32_t b = r.td(e, Rig::kNotAccessed | Rig::kOut | Rig::kCarry | Rig::kDi0, buf, 8);
    const uint32_t c = r.td(e, Rig::kNotAccessed | Rig::kOut | Rig::kCarry | Rig::kDi0, buf, 8);
    r.wr(Hc::kCommandStatus, Hc::kBlf);
    r.run_ms(3);
    // Each finished TD is put in front of the queue, so c, which ran last, is the head and its
    // next pointer leads to b. A driver that wants completion order has to reverse the list.
    EXPECT_EQ(Rig::phys(r.rd(Hc::kDoneHead)), c);
    EXPECT_EQ(Rig::phys(r.get32(c + 8)), b);
    EXPECT_EQ(r.get32(b + 8), 0u) << "a new queue: the one held went to the driver";
    // Start of frame is disabled before everything is acknowledged. If it stayed enabled, bit 0
    // would be set in the next write-back and the exact comparison below would fail.
    r.wr(Hc::kInterruptDisable, Hc::kSf);
    r.wr(Hc::kInterruptStatus, 0x7f);
    r.run_ms(1);
    EXPECT_TRUE(r.rd(Hc::kInterruptStatus) & Hc::kWdh);
    EXPECT_EQ(r.get32(Rig::kHcca + 0x84), Rig::bus(c)) << "bit 0 clear: nothing else pending";
    // Handing the queue over empties the register, so the next TD to finish starts a new list.
    EXPECT_EQ(r.rd(Hc::kDoneHead), 0u);
    // The frame number goes to the HCCA every frame.
    EXPECT_EQ(r.get32(Rig::kHcca + 0x80), r.rd(Hc::kFmNumber));
}

TEST(OhciModel, IsochronousInWithALateFrameAndTheSecondPage) {
    Rig r("ohci", {"test,at=1"});
    uint32_t ep0;
    test_device(r, ep0);
    // Request 11 is SET_INTERFACE, with the alternate setting in the value and the interface in
    // the index. It is done before the isochronous endpoint is used.
    ASSERT_EQ(r.control(ep0, Rig::setup(0x01, 11, 1, 1, 0)).status, 0u) << "interface 1, alternate 1";
    // The last argument makes this an isochronous ED, whose descriptors carry a starting frame and
    // one offset word for each packet.
    const uint32_t e = r.ed(1, 4, 2, 128, false, true);
    r.link_periodic(e);
    // Four 100-byte packets; the buffer starts 0x80 before a page end and
    // goes on on another page (offsets with bit 12 set).
    const uint32_t page0 = 0x40000, page1 = 0x47000;
    // The placeholder at the ED's tail pointer becomes the new ITD, and a fresh block becomes the
    // tail. Isochronous TDs are 32 bytes and have to be aligned to 32.
    const uint32_t itd = r.phys(r.get32(e + 4)), tail = r.alloc(32, 32);
    const uint32_t f = r.rd(Hc::kFmNumber);
    // Starting in the frame just run: packet 0's time has gone.
    r.put32(itd, 0xf0000000 | 3u << 24 | (f & 0xffff));
    // This word holds the page of the first byte alone; where each packet starts within it comes
    // from the offset words.
    r.put32(itd + 4, Rig::bus(page0));
    r.put32(itd + 8, Rig::bus(tail));
    r.put32(itd + 12, Rig::bus(page1 + 0x10f));  // 400 bytes from 0xf80
    // Each offset is 100 more than the last: 0xf80, 0xfe4, 0x1048, 0x10ac. Bit 12 in the last two
    // picks the page of the buffer end instead of the first page.
    const uint16_t o[4] = {0xf80, 0xfe4, 0x1048, 0x10ac};
    for (unsigned k = 0; k < 4; ++k) r.put16(itd + 16 + 2 * k, static_cast<uint16_t>(0xe000 | o[k]));
    // Moving the tail is the step that hands the ITD over. Until then head and tail are equal and
    // the ED counts as empty, so every field has to be written before this line.
    r.put32(e + 4, Rig::bus(tail));
    std::vector<uint32_t> d = r.done();
    ASSERT_EQ(d, std::vector<uint32_t>{itd});
    EXPECT_EQ(Rig::cc(r.get32(itd)), 0u);
    EXPECT_EQ(r.get16(itd + 16) >> 13, 7u) << "the late frame was not accessed";
    // The controller overwrites each offset word with a result, condition code in the top bits and
    // size below. A plain 100 therefore means no error and 100 bytes received.
    for (unsigned k = 1; k < 4; ++k) EXPECT_EQ(r.get16(itd + 16 + 2 * k), 100u) << "packet " << k;
    // Packet 1 began in the first page and crossed into the second.
    const Rig::Bytes p1a = r.mem(page0 + 0xfe4, 0x1c), p1b = r.mem(page1, 100 - 0x1c);
    EXPECT_EQ(p1a[0], 0) << "the first packet the device sent";
    EXPECT_EQ(p1a[1], 1);
    // Packet 1 begins at 0xfe4, so 28 bytes (0x1c) fit before the page end. The byte count runs on
    // across the boundary, and the second page starts with 0x1c.
    EXPECT_EQ(p1b[0], 0x1c);
    EXPECT_EQ(r.mem(page1 + 0x48, 1)[0], 1) << "packet 2 starts at its own offset, counting from 1";

    // A wholly late ITD goes back at once with code 8, untouched.
    const uint32_t late = r.phys(r.get32(e + 4)), tail2 = r.alloc(32, 32);
    // The two packets are scheduled for frames g - 10 and g - 9, both of them past, so there is no
    // packet left to send.
    const uint32_t g = r.rd(Hc::kFmNumber);
    r.put32(late, 0xf0000000 | 1u << 24 | ((g - 10) & 0xffff));
    r.put32(late + 4, Rig::bus(page0));
    r.put32(late + 8, Rig::bus(tail2));
    r.put32(late + 12, Rig::bus(page0 + 199));
    r.put16(late + 16, 0xe000);
    r.put16(late + 18, 0xe000 | 100);
    r.put32(e + 4, Rig::bus(tail2));
    d = r.done();
    ASSERT_EQ(d, std::vector<uint32_t>{late});
    EXPECT_EQ(Rig::cc(r.get32(late)), 8u);
    // The offset words still hold what the driver wrote, so the overrun is reported in the ITD's
    // own code and not in those of the packets.
    EXPECT_EQ(r.get16(late + 16), 0xe000u);
    EXPECT_EQ(r.get16(late + 18), 0xe000u | 100);
}

TEST(OhciModel, IsochronousOutPacketsReachTheDevice) {
    Rig r("ohci", {"test,at=1"});
    uint32_t ep0;
    test_device(r, ep0);
    ASSERT_EQ(r.control(ep0, Rig::setup(0x01, 11, 1, 1, 0)).status, 0u);
    const uint32_t e = r.ed(1, 5, 1, 128, false, true);
    r.link_periodic(e);
    // Three 64-byte packets counting up, the third across into the page
    // the buffer end names; the second is spoilt.
    const uint32_t page0 = 0x50000, page1 = 0x58000;
    for (uint32_t i = 0; i < 0x40; ++i) r.put(page0 + 0xf60 + i, {uint8_t(10 + i)});
    // Byte 9 of the second packet breaks the upward count, which is how the device can tell a
    // damaged packet from a good one.
    for (uint32_t i = 0; i < 0x40; ++i) r.put(page0 + 0xfa0 + i, {uint8_t(i == 9 ? 0 : 20 + i)});
    for (uint32_t i = 0; i < 0x40; ++i) r.put(i < 0x20 ? page0 + 0xfe0 + i : page1 + i - 0x20, {uint8_t(30 + i)});
    const uint32_t itd = Rig::phys(r.get32(e + 4)), tail = r.alloc(32, 32);
    // The start lies one frame ahead of the current one so that none of the three packets is late.
    // The count field holds the number of packets less one.
    r.put32(itd, 0xf0000000 | 2u << 24 | ((r.rd(Hc::kFmNumber) + 1) & 0xffff));
    r.put32(itd + 4, Rig::bus(page0));
    r.put32(itd + 8, Rig::bus(tail));
    // The last packet has no following offset to give its length, so the buffer end does: 32 bytes
    // from 0xfe0 to the page end and 32 up to offset 0x1f of the other page.
    r.put32(itd + 12, Rig::bus(page1 + 0x1f));
    const uint16_t o[3] = {0xf60, 0xfa0, 0xfe0};
    for (unsigned k = 0; k < 3; ++k) r.put16(itd + 16 + 2 * k, static_cast<uint16_t>(0xe000 | o[k]));
    r.put32(e + 4, Rig::bus(tail));
    ASSERT_EQ(r.done(), std::vector<uint32_t>{itd});
    EXPECT_EQ(Rig::cc(r.get32(itd)), 0u);
    for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(r.get16(itd + 16 + 2 * k), 0u) << "OUT: no error, size 0";
    // An isochronous OUT gets no handshake, so the controller's result cannot show whether the
    // data was good. The device's own counters are read with a vendor request instead.
    const Rig::Control st = r.control(ep0, Rig::setup(0xc0, 1, 0, 0, 16));
    ASSERT_EQ(st.in.size(), 16u);
    EXPECT_EQ(st.in[0], 2) << "two packets counted up";
    EXPECT_EQ(st.in[4], 1) << "one did not";
}

TEST(OhciModel, InterruptReportsEveryTenMilliseconds) {
    Rig r("ohci", {"test,at=1"});
    uint32_t ep0;
    test_device(r, ep0);
    const uint32_t e = r.ed(1, 3, 2, 8), a = r.alloc(8), b = r.alloc(8);
    r.link_periodic(e);
    // One TD takes one report, so queueing two measures the time between reports without the test
    // having to refill the list.
    const uint32_t t1 = r.td(e, Rig::kNotAccessed | Rig::kIn | Rig::kCarry | Rig::kDi0, a, 8);
    const uint32_t t2 = r.td(e, Rig::kNotAccessed | Rig::kIn | Rig::kCarry | Rig::kDi0, b, 8);
    // The second TD must not be in this queue: the device NAKs it until its next report is due.
    ASSERT_EQ(r.done(), std::vector<uint32_t>{t1});
    EXPECT_EQ(r.mem(a, 8), (Rig::Bytes{0, 0, 0, 0, 'S', 'V', 'K', 0}));
    const uint32_t f = r.rd(Hc::kFmNumber);
    ASSERT_EQ(r.done(), std::vector<uint32_t>{t2});
    // Frames last 1 ms, so ten would be expected. The bound of 9 leaves one frame for where the
    // polls and write-backs fall.
    EXPECT_GE(r.rd(Hc::kFmNumber) - f, 9u) << "the next report 10 ms after the first";
    EXPECT_EQ(r.mem(b, 8)[0], 1);
    EXPECT_EQ(r.get32(e + 8) & 2, 0u) << "two packets: the carry back at DATA0";
}

TEST(OhciModel, DmaOutsideRamIsAnUnrecoverableError) {
    Rig r("ohci", {});
    r.start();
    // Points the bulk list 16 MiB above the start of RAM as the bus sees it, so fetching the first
    // ED fails. No device is needed, as the error comes before any packet.
    r.wr(Hc::kBulkHeadEd, Rig::kRamBus + (16u << 20));
    r.wr(Hc::kCommandStatus, Hc::kBlf);
    r.run_ms(2);
    EXPECT_TRUE(r.rd(Hc::kInterruptStatus) & Hc::kUe);
    EXPECT_TRUE(r.irq());
    // The frame number is the sign of life: it stands still while the controller is halted by the
    // error and moves again after the reset.
    const uint32_t f = r.rd(Hc::kFmNumber);
    r.run_ms(5);
    EXPECT_EQ(r.rd(Hc::kFmNumber), f) << "halted: no more frames";
    // The driver resets it; frames run again once it is operational.
    r.wr(Hc::kControl, 0);
    r.wr(Hc::kCommandStatus, Hc::kHcr);
    r.run_us(10);
    EXPECT_FALSE(r.rd(Hc::kInterruptStatus) & Hc::kUe);
    // The bad list pointer has to be gone as well, or the restarted controller would fetch from
    // the same address again.
    EXPECT_EQ(r.rd(Hc::kBulkCurrentEd), 0u);
    r.start();
    r.run_ms(3);
    EXPECT_NE(r.rd(Hc::kFmNumber), f);
    EXPECT_FALSE(r.rd(Hc::kInterruptStatus) & Hc::kUe);
}

TEST(OhciModel, ForcedOverrunFrameNumberOverflowAndResumeDetect) {
    Rig r("ohci,overrun@frame100", {"test,at=1,wake-ms=300"});
    uint32_t ep0;
    test_device(r, ep0);
    // Acknowledges any overrun recorded so far, so that the next one seen is the forced one at
    // frame 100.
    r.wr(Hc::kInterruptStatus, Hc::kSo);
    while (r.rd(Hc::kFmNumber) < 99) r.run_ms(1);
    EXPECT_FALSE(r.rd(Hc::kInterruptStatus) & Hc::kSo);
    r.run_ms(1);
    EXPECT_TRUE(r.rd(Hc::kInterruptStatus) & Hc::kSo);
    // The overrun count sits in bits 16 and 17 of the command status register and is separate from
    // the interrupt bit, which does not tell how many there were.
    EXPECT_EQ((r.rd(Hc::kCommandStatus) >> 16) & 3, 1u) << "overrun count";
    // Remote wake-up from a suspended bus.
    EXPECT_EQ(r.control(ep0, Rig::setup(0x00, 3, 1, 0, 0)).status, 0u) << "DEVICE_REMOTE_WAKEUP";
    // The device may only wake the bus after the request above has allowed it, and the controller
    // has to be suspended with its own wake-up enable set.
    r.wr(Hc::kControl, Hc::kRwe | Hc::kStateSuspend);
    r.wr(Hc::kInterruptStatus, 0x7f);
    r.run_ms(150);
    EXPECT_FALSE(r.rd(Hc::kInterruptStatus) & Hc::kRd);
    // The wake-up has to fall between 150 and 250 ms after the suspend although wake-ms is 300. At
    // least 100 frames ran before the suspend, so the time is not counted from there.
    r.run_ms(100);
    EXPECT_TRUE(r.rd(Hc::kInterruptStatus) & Hc::kRd);
    // The controller moved itself from suspend to resume; the test did not write the control
    // register again.
    EXPECT_EQ(r.rd(Hc::kControl) & Hc::kHcfs, Hc::kStateResume);
}

// Random register writes over random descriptors that point at each
// other (loops included): the controller stays bounded and sane.
TEST(OhciModel, RandomRegistersAndDescriptorsSmoke) {
    Rig r("ohci,ports=3", {"hub,at=1", "test,at=1.1", "test,at=2", "ezusb,at=3"});
    // The seed is fixed, so a failure can be repeated exactly. Adding or removing a call to next()
    // changes everything drawn after it.
    uint64_t seed = 1;
    auto next = [&] {
        // A linear congruential generator whose low bits repeat quickly, so the result is taken
        // from the high ones. The shift by 33 leaves 31 bits.
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(seed >> 33);
    };
    // Gives a 16-byte aligned bus address between 0x10000 and 0x2fff0, the region filled below, so
    // that descriptors lead to other descriptors.
    auto pointer = [&] { return Rig::kRamBus + 0x10000 + (next() & 0x1fff0); };
    // On average 15 words in 16 become pointers with random flag bits and the rest are fully
    // random. With random words alone nearly every chain would leave RAM at its first step.
    for (uint32_t a = 0x10000; a < 0x30000; a += 4) r.put32(a, (next() & 15) ? pointer() | (next() & 0xf) : next());
    r.wr(Hc::kHcca, Rig::bus(Rig::kHcca));
    for (unsigned p = 0; p < 3; ++p) r.wr(Hc::kRhPortStatus + 4 * p, 0x110);
    for (unsigned i = 0; i < 3000; ++i) {
        // Gives the offset of one of the 24 registers from 0 to 0x5c, aligned to a word.
        const uint32_t off = (next() % 0x60) & ~3u;
        uint32_t v = next();
        if (off == Hc::kHcca || off == Hc::kControlHeadEd || off == Hc::kBulkHeadEd) v = pointer();
        // About half of the control writes force the operational state. Otherwise the controller
        // would spend most of the run with no frames going.
        if (off == Hc::kControl && (next() & 1)) v = (v & ~Hc::kHcfs) | Hc::kStateOperational;
        // The reset bit is masked out except about one time in 50, when whatever the random value
        // holds is left in place. Frequent resets would keep the lists from running.
        if (off == Hc::kCommandStatus) v &= ~Hc::kHcr | (next() % 50 == 0 ? Hc::kHcr : 0);
        r.wr(off, v);
        // An unrecoverable error stops the frames, so without this recovery the rest of the loop
        // would exercise a halted controller. The reset clears the registers, which is why HCCA,
        // list heads and control are all written again.
        if (r.rd(Hc::kInterruptStatus) & Hc::kUe) {
            r.wr(Hc::kCommandStatus, Hc::kHcr);
            r.run_us(5);
            r.wr(Hc::kHcca, Rig::bus(Rig::kHcca));
            r.wr(Hc::kControlHeadEd, pointer());
            r.wr(Hc::kBulkHeadEd, pointer());
            r.wr(Hc::kControl, 0x3f | Hc::kStateOperational);
            r.wr(Hc::kCommandStatus, Hc::kClf | Hc::kBlf);
        }
        // Up to 3 ms pass between writes, so they fall at arbitrary points within a frame as well
        // as between frames.
        r.run_us(next() % 3000);
    }
    EXPECT_GT(r.ohci->core().transactions(), 100u) << r.ohci->stats_line();
    // Allows 120 transactions a frame (12000 bit times at 100 each) plus a fixed 1000. Descriptor
    // loops that were followed without charging bit time would go over it.
    EXPECT_LE(r.ohci->core().transactions(), r.ohci->core().frames() * 12000 / 100 + 1000)
        << "never more transactions than the frames' bit times allow";
}

// The controller's core and the devices on a clock and memory of their
// own, as a host program runs them without the board.
TEST(OhciModel, CoreRunsWithoutTheBoard) {
    // One MiB of zeroed memory starting at address 0. Bus and memory addresses are equal here, so
    // unlike with the rig nothing has to be translated.
    class Ram : public DmaPort {
    public:
        std::vector<uint8_t> m = std::vector<uint8_t>(1 << 20);
        bool dma_read(uint32_t a, void* out, size_t n) override {
            // Returning false without copying tells the controller that the access failed, the
            // case that DmaOutsideRamIsAnUnrecoverableError covers on the board.
            if (a + n > m.size()) return false;
            std::memcpy(out, m.data() + a, n);
            return true;
        }
        bool dma_write(uint32_t a, const void* in, size_t n) override {
            if (a + n > m.size()) return false;
            std::memcpy(m.data() + a, in, n);
            return true;
        }
        void put32(uint32_t a, uint32_t v) { std::memcpy(m.data() + a, &v, 4); }
        uint32_t get32(uint32_t a) {
            uint32_t v;
            std::memcpy(&v, m.data() + a, 4);
            return v;
        }
    } ram;
    Clock clock;
    usb::OhciOptions o;
    unsigned dev;
    std::string pcap, err;
    DeviceSpec hc, d;
    ASSERT_TRUE(parse_device_spec("ohci,ports=1", hc, err));
    // The second argument is the controller's number. With no dev= in the text, number 0 yields
    // PCI device 20, which a host without a board can ignore.
    ASSERT_TRUE(usb_controller_options(hc, 0, o, dev, pcap, err)) << err;
    EXPECT_EQ(dev, 20u);
    // The core works on the clock and memory passed in here, both declared earlier and so
    // destroyed later.
    Hc core(clock, ram, o);
    bool level = false;
    // Keeps the last level reported, standing in for an interrupt controller.
    core.set_irq_listener([&](bool l) { level = l; });
    usb::UsbTree tree(clock);
    ASSERT_TRUE(parse_device_spec("test,at=1,pid=0x77", d, err));
    ASSERT_TRUE(plug_usb_devices(clock, tree, {&core}, {d}, err)) << err;
    // Power has to come first, as a reset of an unpowered port only flags a connect change. The 11
    // ms wait then outlasts the 10 ms reset.
    core.write(Hc::kRhPortStatus, 0x100);
    core.write(Hc::kRhPortStatus, 0x10);
    clock.run_for_us(11000);
    EXPECT_EQ(core.read(Hc::kRhPortStatus) & 0x3, 0x3u);
    // HCCA at 0x1000, one control ED at 0x2000 with SETUP, IN and status TDs.
    const uint8_t req[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    std::memcpy(ram.m.data() + 0x3000, req, 8);
    // Three TDs to run and a fourth address as the tail. The ED is empty once its head reaches the
    // tail, so the TD at 0x2130 is never filled in.
    const uint32_t td[4] = {0x2100, 0x2110, 0x2120, 0x2130};
    // SETUP DATA0, IN DATA1 with rounding, status OUT DATA1 written back at once.
    const uint32_t w0[3] = {0xf2e00000, 0xf3f40000, 0xf3080000};
    // Each pair is the first and the last byte: 0x3100 to 0x3111 is 18 bytes. Two zeros mean no
    // data, as the status stage needs.
    const uint32_t buf[3][2] = {{0x3000, 0x3007}, {0x3100, 0x3111}, {0, 0}};
    // The first words decode as code 15 with SETUP and DATA0, IN and DATA1 with rounding, and OUT
    // and DATA1. The first two have the delay field at 7, no interrupt, and the status TD has 0,
    // so one write-back hands over all three.
    for (unsigned i = 0; i < 3; ++i) {
        ram.put32(td[i], w0[i]);
        ram.put32(td[i] + 4, buf[i][0]);
        ram.put32(td[i] + 8, td[i + 1]);
        ram.put32(td[i] + 12, buf[i][1]);
    }
    // A maximum packet of 64 at address 0, endpoint 0. The ED's next pointer at 0x200c is not
    // written and stays 0, which ends the list.
    ram.put32(0x2000, 64u << 16);
    ram.put32(0x2004, td[3]);
    ram.put32(0x2008, td[0]);
    core.write(Hc::kHcca, 0x1000);
    core.write(Hc::kControlHeadEd, 0x2000);
    core.write(Hc::kInterruptEnable, Hc::kWdh | Hc::kMie);
    // The pointers are written before this line turns frames and the control list on; the first
    // frame would otherwise use addresses that are not set yet.
    core.write(Hc::kControl, Hc::kCle | Hc::kStateOperational);
    core.write(Hc::kCommandStatus, Hc::kClf);
    clock.run_for_us(3000);
    EXPECT_TRUE(level) << "done queue written back";
    // The newest TD heads the done queue, so the status TD is found here. Bit 0 is clear because
    // no other interrupt is enabled.
    EXPECT_EQ(ram.get32(0x1084), td[2]);
    EXPECT_EQ(ram.m[0x3100], 18);
    // Offset 10 of the descriptor is the low byte of the product number, which the pid key set to
    // 0x77.
    EXPECT_EQ(ram.m[0x310a], 0x77);
}

// tshark's reading of a capture: the exit status and standard output.
std::pair<int, std::string> tshark(const std::string& args) {
    // The arguments pass through a shell, so callers have to quote filters that contain characters
    // special to it. Error output is dropped and a failure shows in the exit status only.
    const std::string cmd = "tshark " + args + " 2>/dev/null";
    std::FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return {-1, ""};
    std::string out;
    char b[4096];
    for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) out.append(b, n);
    const int rc = ::pclose(f);
    // pclose returns a wait status and not the exit code. A tshark that is not installed still
    // starts a shell, which exits with a nonzero code; -1 stands for a pipe that failed or a
    // process ended by a signal.
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, out};
}

// The capture of an enumeration, a bulk loopback and an isochronous
// transfer, as an independent decoder reads it.  tshark must be there
// (tools/setup.sh installs it): without it the test fails.
TEST(OhciModel, CaptureDecodesWithoutMalformedPackets) {
    const std::string file = ::testing::TempDir() + "/usb-capture.pcap";
    {
        // The rig lives in a block of its own so that it is destroyed, and its capture with it,
        // before tshark opens the file.
        Rig r("ohci,pcap=" + file, {"hub,at=2,ports=8", "test,at=1"});
        uint32_t ep0;
        test_device(r, ep0);
        for (uint16_t v : {0x0100, 0x0200, 0x0300, 0x0301, 0x0302, 0x0304})
            EXPECT_EQ(r.control(ep0, Rig::setup(0x80, 6, v, v == 0x0300 ? 0 : 0x0409, 255)).status, 0u) << v;
        EXPECT_EQ(r.control(ep0, Rig::setup(0x40, 5, 0, 0, 3), {1, 2, 3}).status, 0u);
        // The device has no string 9 and stalls the data stage. This puts a failed request into
        // the capture, looked for below as status -32.
        EXPECT_EQ(r.control(ep0, Rig::setup(0x80, 6, 0x0309, 0, 255)).data, 4u) << "a stalled request";
        // The stall halted the ED, and ep0 is needed again for the interface request further down.
        r.unhalt(ep0);
        const uint32_t ghost = r.ed(9, 0, 0, 64);
        r.link_control(ghost);
        EXPECT_EQ(r.control(ghost, Rig::setup(0x80, 6, 0x0100, 0, 18)).setup, 5u) << "nobody at address 9";
        r.skip(ghost);
        const uint32_t out = r.ed(1, 1, 1, 64), in = r.ed(1, 2, 2, 64), buf = r.alloc(100), back = r.alloc(128);
        r.link_bulk(out);
        r.link_bulk(in);
        r.td(out, Rig::kNotAccessed | Rig::kOut | Rig::kCarry | Rig::kDi0, buf, 100);
        r.td(in, Rig::kNotAccessed | Rig::kIn | Rig::kCarry | Rig::kDi0 | Rig::kRounding, back, 128);
        r.wr(Hc::kCommandStatus, Hc::kBlf);
        // The two TDs come back in separate done queues, since the IN can finish only after the
        // OUT data has reached the device, so done() is called once for each.
        r.done();
        r.done();
        ASSERT_EQ(r.control(ep0, Rig::setup(0x01, 11, 1, 1, 0)).status, 0u);
        const uint32_t e = r.ed(1, 4, 2, 128, false, true), itd = Rig::phys(r.get32(e + 4)), tail = r.alloc(32, 32);
        const uint32_t data = r.alloc(256);
        // Starts two frames ahead, because the ITD still has to be filled in and its ED linked
        // before the first packet is due.
        r.put32(itd, 0xf0000000 | 1u << 24 | ((r.rd(Hc::kFmNumber) + 2) & 0xffff));
        // The buffer comes from alloc at no particular alignment, so the page is cut out of its
        // address here and the offsets within the page go into the packet words below.
        r.put32(itd + 4, Rig::bus(data) & ~0xfffu);
        r.put32(itd + 8, Rig::bus(tail));
        r.put32(itd + 12, Rig::bus(data + 199));
        r.put16(itd + 16, static_cast<uint16_t>(0xe000 | (data & 0xfff)));
        r.put16(itd + 18, static_cast<uint16_t>(0xe000 | ((data + 100) & 0xfff)));
        r.put32(e + 4, Rig::bus(tail));
        r.link_periodic(e);
        r.done();
        // The hub's descriptors too.
        r.attach(2);
        const uint32_t h = r.ed(0, 0, 0, 64);
        r.link_control(h);
        r.address_and_configure(h, 2, 1);
        // With 8 ports each bitmap needs 9 bits and so two bytes, which makes the descriptor 7 + 2
        // + 2 = 11 bytes long.
        EXPECT_EQ(r.control(h, Rig::setup(0xa0, 6, 0x2900, 0, 11)).status, 0u);
        EXPECT_EQ(r.control(h, Rig::setup(0x80, 6, 0x0200, 0, 255)).status, 0u);
        EXPECT_GT(r.ohci->stats_line().find("capture records"), 0u);
    }
    const auto [rc, all] = tshark("-r " + file + " -T fields -e usb.urb_type");
    ASSERT_EQ(rc, 0) << "tshark missing or failing (tools/setup.sh installs it)";
    // tshark prints one line for each record, so counting newlines counts records.
    EXPECT_GE(std::count(all.begin(), all.end(), '\n'), 30);
    // With a display filter only matching records are printed, so empty output means that none
    // matched. The exit status checked above guards against output that is empty because tshark
    // did not run.
    EXPECT_EQ(tshark("-r " + file + " -Y _ws.malformed").second, "") << "malformed records";
    EXPECT_EQ(tshark("-r " + file + " -Y _ws.expert.severity==error").second, "");
    const std::string ids = tshark("-r " + file + " -T fields -e usb.idVendor -e usb.idProduct -Y usb.idVendor").second;
    EXPECT_NE(ids.find("0x1209\t0x0001"), std::string::npos) << ids;
    const std::string eps = tshark("-r " + file + " -T fields -e usb.bEndpointAddress -Y usb.bEndpointAddress").second;
    // Bit 7 marks an IN endpoint. 0x81 is the hub's status-change endpoint; the others belong to
    // the test device, including those of its isochronous alternate setting.
    for (const char* ep : {"0x01", "0x82", "0x83", "0x84", "0x05", "0x86", "0x07", "0x81"})
        EXPECT_NE(eps.find(ep), std::string::npos) << ep;
    const std::string strings = tshark("-r " + file + " -T fields -e usb.bString -Y usb.bString").second;
    EXPECT_NE(strings.find("USB test device"), std::string::npos) << strings;
    // The characters outside ASCII check that string descriptors are encoded as UTF-16, since
    // plain bytes would not decode to this text.
    EXPECT_NE(strings.find("Loopback \u00e9\u20ac"), std::string::npos) << strings;
    // This tshark names the hub requests but leaves the hub descriptor
    // undecoded: its bytes, after the 64-byte header, in the hex dump.
    const std::string hub = tshark("-r " + file + " -x").second;
    // Offset 0x40 is the first byte after the header. 0b is the length of 11, 29 the descriptor
    // type and 08 the port count; the last four bytes are the two 2-byte bitmaps.
    EXPECT_NE(hub.find("0040  0b 29 08 09 00 0a 00 00 00 ff ff"), std::string::npos) << hub;
    const std::string bulk = tshark("-r " + file + " -T fields -e usb.data_len -Y \"usb.transfer_type==3\"").second;
    EXPECT_NE(bulk.find("100"), std::string::npos) << bulk;
    const std::string statuses = tshark("-r " + file + " -T fields -e usb.urb_status -Y \"usb.urb_type=='C'\"").second;
    // Statuses are negative Linux error numbers: -32 is EPIPE, used for a stall, and -71 is
    // EPROTO, used for a device that does not respond.
    EXPECT_NE(statuses.find("-32"), std::string::npos) << "the stall";
    EXPECT_NE(statuses.find("-71"), std::string::npos) << "the device that never answered";
    const std::string iso = tshark("-r " + file + " -T fields -e usb.iso.iso_len -Y \"usb.transfer_type==0\"").second;
    EXPECT_NE(iso.find("100"), std::string::npos) << iso;
}

}  // namespace
}  // namespace emu
