// The USB device core and its devices at the level of transactions, as a
// host controller hands them over: the default pipe's stages, standard
// requests, toggles, halts, faults, hubs and the EZ-USB download.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "dev/net/net_backend.h"
#include "dev/net/vcd_writer.h"
#include "dev/usb/ezusb.h"
#include "dev/usb/usb_hub.h"
#include "dev/usb/usb_kue.h"
#include "dev/usb/usb_upl.h"
#include "dev/usb/usb_test_device.h"
#include "dev/usb/usb_tree.h"
#include "usb_transact.h"

namespace emu::usb {
namespace {

// Drives emulated USB devices with hand-built transactions and checks the reply, the data, the
// toggles and the port status that come back. A test makes a Clock, builds devices on it, powers
// them, sends control transfers, and calls run_for_us() wherever a reset, delay or timed fault has
// to elapse. Devices can be spoken to directly, without an address, or found through a port, a
// hub's route() or a UsbTree. Endpoints other than the default pipe need SET_CONFIGURATION first,
// and a device behind a port needs port power and a reset. The network tests add bulk helpers
// whose toggle lives in the caller, because the device's own toggle carries on from transfer to
// transfer.
std::unique_ptr<TestDevice> test_device(Clock& clock, const TestDeviceOptions& o = {}, const DeviceFaults& f = {}) {
    std::string err;
    auto d = TestDevice::create(clock, o, f, err);
    EXPECT_TRUE(d) << err;
    d->power(true);
    return d;
}

// Runs the same three requests against each fault plan. A fault must hit its own request and then
// be over: with fail_ddesc = 1 the first descriptor request stays silent, while the same request
// sent third is answered in full.
TEST(UsbDevice, EnumerationFaults) {
    Clock clock;
    struct Case {
        const char* what;
        DeviceFaults f;
        // Replies of requests 1-3: GET_DESCRIPTOR(device), SET_ADDRESS 5,
        // GET_DESCRIPTOR(device).
        Reply r1, r2, r3;
    };
    // setaddr_fail picks its request by kind and stall_requests by position. SET_ADDRESS is
    // request 2 here, so both plans expect the same replies.
    DeviceFaults ddesc, setaddr, stall2;
    ddesc.fail_ddesc = 1;
    setaddr.setaddr_fail = true;
    stall2.stall_requests = {2};
    const Case cases[] = {
        {"none", {}, Reply::Ack, Reply::Ack, Reply::Ack},
        {"fail-ddesc=1", ddesc, Reply::Silent, Reply::Ack, Reply::Ack},
        {"setaddr=fail", setaddr, Reply::Ack, Reply::Stall, Reply::Ack},
        {"stall-ep0@req2", stall2, Reply::Ack, Reply::Stall, Reply::Ack},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh device for each case puts the address back to 0 and starts the request count
        // over; position-based faults depend on that count.
        auto d = test_device(clock, {}, c.f);
        EXPECT_EQ(control(*d, setup(0x80, 6, 0x0100, 0, 18)).reply, c.r1);
        EXPECT_EQ(control(*d, setup(0x00, 5, 5, 0, 0)).reply, c.r2);
        // A stalled SET_ADDRESS must leave the device at address 0, or the host's retry there
        // would find nobody.
        EXPECT_EQ(d->address(), c.r2 == Reply::Ack ? 5 : 0);
        Result r = control(*d, setup(0x80, 6, 0x0100, 0, 18));
        EXPECT_EQ(r.reply, c.r3);
        EXPECT_EQ(r.in.size(), 18u);
        // Requests that were stalled or left unanswered count too, so the total is 3 in each row.
        EXPECT_EQ(d->requests(), 3u);
    }
}

// Compares each damaged configuration descriptor with the one an unfaulted device returns, so the
// expected sizes are differences from `good` and survive a change of the built-in descriptors.
TEST(UsbDevice, DescriptorFaults) {
    Clock clock;
    auto plain = test_device(clock);
    // A wLength of 255 asks for more than there is; the device ends the data stage early, and the
    // length received must equal wTotalLength in bytes 2 and 3, low byte first.
    const Bytes good = control(*plain, setup(0x80, 6, 0x0200, 0, 255)).in;
    ASSERT_GE(good.size(), 9u);
    EXPECT_EQ(good.size(), size_t(good[2] | good[3] << 8));
    // bMaxPower counts in units of 2 mA, so 50 stands for 100 mA.
    EXPECT_EQ(good[8], 50) << "100 mA";

    DeviceFaults f;
    f.bad_config = DeviceFaults::BadConfig::ZeroLength;
    // The temporary device lives until the end of this full expression, long enough for the
    // reply's bytes to reach c.
    Bytes c = control(*test_device(clock, {}, f), setup(0x80, 6, 0x0200, 0, 255)).in;
    ASSERT_EQ(c.size(), good.size() + 2);
    // Offset 18 is 9 bytes of configuration descriptor plus 9 of interface descriptor. A parser
    // that steps by bLength would stand still on the zero found there.
    EXPECT_EQ(c[18], 0) << "a zero length where the endpoints begin";
    f.bad_config = DeviceFaults::BadConfig::Short;
    c = control(*test_device(clock, {}, f), setup(0x80, 6, 0x0200, 0, 255)).in;
    // An endpoint descriptor is 7 bytes long.
    EXPECT_EQ(c.size(), good.size() - 7) << "the last endpoint missing";
    // The total length shrinks with the data, so a host that checks lengths alone does not notice
    // the missing endpoint.
    EXPECT_EQ(size_t(c[2] | c[3] << 8), c.size());
    f.bad_config = DeviceFaults::BadConfig::Trailing2;
    c = control(*test_device(clock, {}, f), setup(0x80, 6, 0x0200, 0, 255)).in;
    ASSERT_EQ(c.size(), good.size() + 2);
    // The extra descriptor is a bare length and type, and wTotalLength includes it, so a parser
    // does reach it.
    EXPECT_EQ(c[c.size() - 2], 2) << "a 2-byte descriptor at the end";
    EXPECT_EQ(size_t(c[2] | c[3] << 8), c.size());

    DeviceFaults p;
    p.maxpower_ma = 500;
    p.low_speed = true;
    auto d = test_device(clock, {}, p);
    EXPECT_EQ(d->speed(), Speed::Low);
    // The last argument is the packet size of the default pipe, 8 for this low-speed device. The
    // 18 bytes travel as 8 + 8 + 2, and the short packet ends the data stage.
    const Bytes dd = control(*d, setup(0x80, 6, 0x0100, 0, 18), {}, 8).in;
    ASSERT_EQ(dd.size(), 18u) << "in 8-byte packets";
    // Byte 7 is bMaxPacketSize0 and has to agree with the packet size used for the transfer.
    EXPECT_EQ(dd[7], 8);
    // 500 mA in 2 mA units is 250, which still fits the one-byte field.
    EXPECT_EQ(control(*d, setup(0x80, 6, 0x0200, 0, 9), {}, 8).in[8], 250);
}

TEST(UsbDevice, StringsInUtf16AndSwapped) {
    Clock clock;
    auto d = test_device(clock);
    // String index 0 is the list of language IDs: length 4, type 3, then 0x0409 with its low byte
    // first.
    EXPECT_EQ(control(*d, setup(0x80, 6, 0x0300, 0, 255)).in, (Bytes{4, 3, 0x09, 0x04}));
    const Bytes s = control(*d, setup(0x80, 6, 0x0304, 0x0409, 255)).in;
    // Two header bytes and 11 UTF-16 units make 24 bytes; the last two units, at offsets 20 to 23,
    // are the ones outside ASCII.
    ASSERT_EQ(s.size(), 2u + 2 * 11);
    EXPECT_EQ(s[0], s.size());
    EXPECT_EQ(s[1], 3);
    EXPECT_EQ((Bytes{s[20], s[21], s[22], s[23]}), (Bytes{0xe9, 0x00, 0xac, 0x20})) << "é and €";
    EXPECT_EQ(control(*d, setup(0x80, 6, 0x0300, 0, 2)).in, (Bytes{4, 3})) << "cut to wLength";
    // The high byte of wValue is the descriptor type and the low byte the index, so 0x0309 asks
    // for string 9.
    EXPECT_EQ(control(*d, setup(0x80, 6, 0x0309, 0, 255)).reply, Reply::Stall) << "no string 9";
    EXPECT_EQ(control(*d, setup(0x80, 6, 0x0600, 0, 10)).reply, Reply::Stall) << "no device qualifier";

    TestDeviceOptions o;
    o.swap_strings = true;
    auto w = test_device(clock, o);
    EXPECT_EQ(control(*w, setup(0x80, 6, 0x0300, 0, 255)).in, (Bytes{4, 3, 0x09, 0x04})) << "not the languages";
    const Bytes sw = control(*w, setup(0x80, 6, 0x0301, 0, 255)).in;
    // Unswapped, 'S' would travel as 53 00; the option reverses the bytes of each unit behind the
    // two-byte header.
    EXPECT_EQ((Bytes{sw[2], sw[3]}), (Bytes{0x00, 'S'}));
}

// One device goes through the whole sequence, so later steps rest on earlier ones: the halt set on
// endpoint 3 must outlast the SET_INTERFACE on interface 1, and the toggles passed in follow from
// the packets already sent.
TEST(UsbDevice, ConfigurationsAlternatesHaltsAndToggles) {
    Clock clock;
    auto d = test_device(clock);
    Bytes got;
    EXPECT_EQ(out_packet(*d, 1, false, {1}), Reply::Silent) << "no endpoints before configuration";
    EXPECT_EQ(control(*d, setup(0x00, 9, 3, 0, 0)).reply, Reply::Stall) << "no configuration 3";
    EXPECT_EQ(control(*d, setup(0x00, 9, 1, 0, 0)).reply, Reply::Ack);
    EXPECT_EQ(control(*d, setup(0x80, 8, 0, 0, 1)).in, Bytes{1});
    // GET_STATUS of the device: bit 0 is self-powered, bit 1 remote wake-up. SET_FEATURE 1 below
    // turns bit 1 on, which makes the first byte 2.
    EXPECT_EQ(control(*d, setup(0x80, 0, 0, 0, 2)).in, (Bytes{0, 0})) << "bus-powered, no wake-up yet";
    EXPECT_EQ(control(*d, setup(0x00, 3, 1, 0, 0)).reply, Reply::Ack);
    EXPECT_EQ(control(*d, setup(0x80, 0, 0, 0, 2)).in, (Bytes{2, 0}));

    // Loopback with toggles: a repeated DATA0 is taken and dropped.
    EXPECT_EQ(out_packet(*d, 1, false, {10, 11}), Reply::Ack);
    // The same toggle twice looks like a retry after a lost handshake. The device must acknowledge
    // it so that the host moves on, yet not queue it; the reads below find {10, 11} once, then
    // {12}, then nothing.
    EXPECT_EQ(out_packet(*d, 1, false, {10, 11}), Reply::Ack);
    EXPECT_EQ(out_packet(*d, 1, true, {12}), Reply::Ack);
    bool tog;
    EXPECT_EQ(in_packet(*d, 2, got, &tog), Reply::Ack);
    EXPECT_EQ(got, (Bytes{10, 11}));
    EXPECT_FALSE(tog);
    EXPECT_EQ(in_packet(*d, 2, got, &tog), Reply::Ack);
    EXPECT_EQ(got, Bytes{12});
    EXPECT_TRUE(tog);
    EXPECT_EQ(in_packet(*d, 2, got), Reply::Nak) << "empty";
    EXPECT_EQ(in_packet(*d, 6, got), Reply::Nak) << "the endpoint that NAKs for ever";

    // Halt and clear: the toggle starts over at DATA0.
    EXPECT_EQ(control(*d, setup(0x02, 3, 0, 0x82, 0)).reply, Reply::Ack);
    EXPECT_EQ(in_packet(*d, 2, got), Reply::Stall);
    // GET_STATUS of an endpoint reports the halt in bit 0. Index 0x82 is endpoint 2 with the IN
    // direction bit set.
    EXPECT_EQ(control(*d, setup(0x82, 0, 0, 0x82, 2)).in, (Bytes{1, 0}));
    EXPECT_EQ(control(*d, setup(0x02, 1, 0, 0x82, 0)).reply, Reply::Ack);
    // OUT endpoint 1 has taken a new DATA0 and a new DATA1, so DATA0 is next there; the halt was
    // on the IN side and does not touch it.
    EXPECT_EQ(out_packet(*d, 1, false, {13}), Reply::Ack);
    EXPECT_EQ(in_packet(*d, 2, got, &tog), Reply::Ack);
    EXPECT_FALSE(tog);
    // Stall on demand: a packet starting 0xff halts endpoint 7.
    EXPECT_EQ(out_packet(*d, 7, false, {1, 2}), Reply::Ack);
    EXPECT_EQ(out_packet(*d, 7, true, {0xff}), Reply::Stall);
    // The packet without 0xff is refused as well: the halt belongs to the endpoint, not to the
    // packet that caused it.
    EXPECT_EQ(out_packet(*d, 7, false, {1}), Reply::Stall) << "halted until cleared";
    EXPECT_EQ(control(*d, setup(0x40, 2, 0, 0x83, 0)).reply, Reply::Ack) << "vendor request halts 0x83";
    EXPECT_EQ(in_packet(*d, 3, got), Reply::Stall);

    // Isochronous endpoints exist only in alternate 1 of interface 1.
    EXPECT_EQ(in_packet(*d, 4, got), Reply::Silent);
    // SET_INTERFACE carries the alternate in wValue and the interface number in wIndex.
    EXPECT_EQ(control(*d, setup(0x01, 11, 2, 1, 0)).reply, Reply::Stall) << "no alternate 2";
    EXPECT_EQ(control(*d, setup(0x01, 11, 1, 1, 0)).reply, Reply::Ack);
    EXPECT_EQ(control(*d, setup(0x81, 10, 0, 1, 1)).in, Bytes{1});
    EXPECT_EQ(in_packet(*d, 3, got), Reply::Stall) << "interface 0 keeps its halt";
    // The last argument limits the packet to 5 bytes. The data counts upwards from a start that
    // moves on by one with each packet, so the next one, 3 bytes long, begins at 1.
    EXPECT_EQ(in_packet(*d, 4, got, nullptr, 5), Reply::Ack);
    EXPECT_EQ(got, (Bytes{0, 1, 2, 3, 4}));
    EXPECT_EQ(in_packet(*d, 4, got, nullptr, 3), Reply::Ack);
    EXPECT_EQ(got, (Bytes{1, 2, 3}));
    // Both packets carry DATA0 and both are taken, as isochronous transfers have no toggle
    // sequence and no retries. {7, 8, 9} counts up by one and is good; {7, 9} skips 8 and is
    // counted as bad.
    EXPECT_EQ(out_packet(*d, 5, false, {7, 8, 9}), Reply::Ack);
    EXPECT_EQ(out_packet(*d, 5, false, {7, 9}), Reply::Ack);
    // The counters are read back from the device because a bad isochronous packet still gives Ack
    // here and so cannot be told from the reply.
    const Bytes stats = control(*d, setup(0xc0, 1, 0, 0, 16)).in;
    ASSERT_EQ(stats.size(), 16u);
    EXPECT_EQ(stats[0], 1) << "one good isochronous OUT packet";
    EXPECT_EQ(stats[4], 1) << "one bad";

    // Control OUT data kept and given back; counting data of any length.
    const Bytes blob(100, 0x5a);
    EXPECT_EQ(control(*d, setup(0x40, 5, 0, 0, 100), blob).reply, Reply::Ack);
    EXPECT_EQ(control(*d, setup(0xc0, 6, 0, 0, 100)).in, blob);
    EXPECT_EQ(control(*d, setup(0xc0, 4, 0, 0, 130)).in.size(), 130u);
}

// Brackets the 3 ms hold from both sides: NAK at 2.9 ms, data at 3.1 ms after the OUT packet.
TEST(UsbDevice, LoopbackHoldsDataForNakMs) {
    Clock clock;
    TestDeviceOptions o;
    o.nak_ms = 3;
    auto d = test_device(clock, o);
    // Without a configuration the loopback endpoints would stay silent instead of answering NAK.
    control(*d, setup(0x00, 9, 1, 0, 0));
    Bytes got;
    EXPECT_EQ(out_packet(*d, 1, false, {1}), Reply::Ack);
    clock.run_for_us(2900);
    EXPECT_EQ(in_packet(*d, 2, got), Reply::Nak);
    clock.run_for_us(200);
    EXPECT_EQ(in_packet(*d, 2, got), Reply::Ack);
    // Configuration 2: 16-byte packets, self-powered.
    EXPECT_EQ(control(*d, setup(0x00, 9, 2, 0, 0)).reply, Reply::Ack);
    // Bit 0 is set: this configuration reports itself as self-powered, unlike configuration 1.
    EXPECT_EQ(control(*d, setup(0x80, 0, 0, 0, 2)).in, (Bytes{1, 0}));
}

// A lone downstream port, numbered 1, standing in for a host controller's root port. Change
// notices are merely counted; the tests read status() and change() at chosen times instead.
class Port : public DownstreamPort::Owner {
public:
    explicit Port(Clock& c) : port(c, *this, 1) {}
    void port_changed(DownstreamPort&) override { ++changes; }
    DownstreamPort port;
    unsigned changes = 0;
};

// Follows one part through a firmware download: hold the CPU, write the image, read it back, let
// the CPU run, then watch the part leave the bus and return under a new product ID. A second part
// checks the refusal of writes to the CPU control register.
TEST(UsbDevice, EzUsbLoadsRunsAndComesBackRenumerated) {
    Clock clock;
    const std::string dump = ::testing::TempDir() + "/ezusb.dump";
    EzUsbOptions o;
    o.dump = dump;
    EzUsb ez(clock, o, {});
    Port p(clock);
    p.port.set_power(true);
    p.port.plug(&ez);
    p.port.start_reset();
    // start_reset() only begins the reset; 11 ms of clock time let it end before the first
    // request.
    clock.run_for_us(11000);
    Bytes dd = control(ez, setup(0x80, 6, 0x0100, 0, 18)).in;
    ASSERT_EQ(dd.size(), 18u);
    // Bytes 8 and 9 of the device descriptor are the vendor ID, 10 and 11 the product ID and 12
    // and 13 the release, low byte first.
    EXPECT_EQ((dd[8] | dd[9] << 8), 0x1527);
    EXPECT_EQ((dd[10] | dd[11] << 8), 0x0200);
    // Vendor request 0xa0 takes the target address in wValue; type 0x40 writes and 0xc0 reads. A 1
    // in the control register holds the CPU while its memory is being filled.
    EXPECT_EQ(control(ez, setup(0x40, 0xa0, EzUsb::kCpuCs, 0, 1), {1}).reply, Reply::Ack);
    EXPECT_TRUE(ez.cpu_held());
    Bytes image(40);
    // The bytes run from 0x80 to 0xa7, all different, so a chunk written to the wrong place shows
    // up in the read-back.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(0x80 + i);
    for (unsigned off = 0; off < 40; off += 16) {
        // 40 bytes go out as 16, 16 and 8; the last chunk must not run past the end of the image.
        const unsigned n = std::min(16u, 40 - off);
        EXPECT_EQ(control(ez, setup(0x40, 0xa0, 0x100 + off, 0, n), Bytes(image.begin() + off, image.begin() + off + n)).reply,
                  Reply::Ack);
    }
    EXPECT_EQ(control(ez, setup(0xc0, 0xa0, 0x100, 0, 40)).in, image) << "read back";
    // Writing 0 releases the CPU. The part leaves the bus a little later, since this very request
    // still needs its status stage.
    EXPECT_EQ(control(ez, setup(0x40, 0xa0, EzUsb::kCpuCs, 0, 1), {0}).reply, Reply::Ack) << "run";
    EXPECT_FALSE(ez.cpu_held());
    EXPECT_TRUE(p.port.status() & DownstreamPort::kConnection) << "still there for the status stage";
    clock.run_for_us(1500);
    EXPECT_FALSE(p.port.status() & DownstreamPort::kConnection) << "off the bus";
    // 1.5 + 98 ms make 99.5 ms since the CPU was released, and the part must still be away; 2 ms
    // more bring it to 101.5 ms, when it must be back.
    clock.run_for_us(98000);
    EXPECT_FALSE(p.port.status() & DownstreamPort::kConnection);
    clock.run_for_us(2000);
    EXPECT_TRUE(p.port.status() & DownstreamPort::kConnection) << "back after 100 ms";
    EXPECT_TRUE(ez.renumerated());
    // The returned part counts as a new connection, so the port needs another reset before
    // enumeration.
    p.port.start_reset();
    clock.run_for_us(11000);
    dd = control(ez, setup(0x80, 6, 0x0100, 0, 18)).in;
    // The product ID went from 0x0200 to 0x0201, which is how a driver tells a loaded part from an
    // empty one.
    EXPECT_EQ((dd[10] | dd[11] << 8), 0x0201);
    EXPECT_EQ((dd[12] | dd[13] << 8), 0x0100);
    std::ifstream in(dump, std::ios::binary);
    const Bytes saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The dump covers the whole 64 KiB address space, so a file offset is a memory address: the
    // image sits at 0x100 up to, not including, 0x128, which is 0x100 + 40.
    ASSERT_EQ(saved.size(), 65536u);
    EXPECT_EQ(Bytes(saved.begin() + 0x100, saved.begin() + 0x128), image);
    EXPECT_EQ(ez.dump_error(), "");
    // Power off: the program is gone, the part is back without firmware.
    p.port.set_power(false);
    p.port.set_power(true);
    p.port.start_reset();
    clock.run_for_us(11000);
    dd = control(ez, setup(0x80, 6, 0x0100, 0, 18)).in;
    EXPECT_EQ((dd[10] | dd[11] << 8), 0x0200);
    // Reading zeroes where the image was shows that power loss clears the memory as well as the
    // IDs.
    EXPECT_EQ(control(ez, setup(0xc0, 0xa0, 0x100, 0, 4)).in, Bytes(4, 0));

    EzUsbOptions refuse;
    // With this option a write that touches the CPU control register stalls, while other memory
    // still takes writes.
    refuse.refuse_reset = true;
    EzUsb r(clock, refuse, {});
    r.power(true);
    EXPECT_EQ(control(r, setup(0x40, 0xa0, EzUsb::kCpuCs, 0, 1), {1}).reply, Reply::Stall);
    // 16 bytes from 0x7f80 end at 0x7f8f and pass. The next write covers 0x7f90 to 0x7f9f and is
    // refused although it need not start at the register: the whole range counts, not just the
    // first address.
    EXPECT_EQ(control(r, setup(0x40, 0xa0, 0x7f80, 0, 16), Bytes(16)).reply, Reply::Ack) << "below the register";
    EXPECT_EQ(control(r, setup(0x40, 0xa0, 0x7f90, 0, 16), Bytes(16)).reply, Reply::Stall) << "reaching it";
}

// Request 0x07 pulls the test device's own cable after the status stage
// (wValue ms) and plugs it back wIndex ms later, enumerating afresh; with
// wIndex 0 it stays away.
TEST(UsbDevice, TestDeviceLeavesTheBusAndComesBack) {
    Clock clock;
    auto d = test_device(clock);
    Port p(clock);
    p.port.set_power(true);
    // The port gets a plain pointer; ownership stays with d, so the device lives on while it is
    // unplugged.
    p.port.plug(d.get());
    p.port.start_reset();
    clock.run_for_us(11000);
    ASSERT_EQ(control(*d, setup(0x00, 9, 1, 0, 0)).reply, Reply::Ack);  // SET_CONFIGURATION 1
    // wValue 5 and wIndex 30: gone 5 ms after the request, back 30 ms after that, at 35 ms. The
    // steps below look at 4, 6, 34 and 36 ms.
    EXPECT_EQ(control(*d, setup(0x40, 0x07, 5, 30, 0)).reply, Reply::Ack);
    EXPECT_TRUE(p.port.status() & DownstreamPort::kConnection) << "there for the status stage";
    clock.run_for_us(4000);
    EXPECT_TRUE(p.port.status() & DownstreamPort::kConnection);
    clock.run_for_us(2000);
    EXPECT_EQ(p.port.status() & DownstreamPort::kConnection, 0) << "off the bus after 5 ms";
    EXPECT_EQ(p.port.device(), nullptr);
    clock.run_for_us(28000);
    EXPECT_EQ(p.port.status() & DownstreamPort::kConnection, 0);
    clock.run_for_us(2000);
    EXPECT_TRUE(p.port.status() & DownstreamPort::kConnection) << "back 30 ms later";
    EXPECT_EQ(p.port.device(), d.get());
    // A reconnected device sits behind a port that is not enabled, so it needs a reset before it
    // is spoken to again.
    p.port.start_reset();
    clock.run_for_us(11000);
    Bytes cfg = control(*d, setup(0x80, 8, 0, 0, 1)).in;  // GET_CONFIGURATION
    ASSERT_EQ(cfg.size(), 1u);
    // Configuration 1 was set before the cable was pulled; 0 here shows that the old state did not
    // survive.
    EXPECT_EQ(cfg[0], 0) << "unconfigured, as a new device";

    // Staying away; a port that got another device meanwhile keeps it.
    EXPECT_EQ(control(*d, setup(0x40, 0x07, 0, 0, 0)).reply, Reply::Ack);
    clock.run_for_us(1000);
    EXPECT_EQ(p.port.device(), nullptr);
    // A full second, far longer than the delays used above, shows that no return is pending.
    clock.run_for_us(1000000);
    EXPECT_EQ(p.port.device(), nullptr) << "wIndex 0: gone for good";
    p.port.plug(d.get());
    p.port.start_reset();
    clock.run_for_us(11000);
    // Leaves at once and is due back after 20 ms. The other device takes the port at about 1 ms,
    // and at 31 ms, well past the due time, it must still be there.
    EXPECT_EQ(control(*d, setup(0x40, 0x07, 0, 20, 0)).reply, Reply::Ack);
    clock.run_for_us(1000);
    auto other = test_device(clock);
    p.port.plug(other.get());
    clock.run_for_us(30000);
    EXPECT_EQ(p.port.device(), other.get());
}

// Takes a hub through what a hub driver does: read the descriptor, configure, power the ports,
// read the change bitmap, reset, suspend and resume. Only port 2 is reset, so just one device can
// answer at address 0.
TEST(UsbDevice, HubDescriptorPortFeaturesAndStatusChanges) {
    Clock clock;
    HubOptions o;
    o.ports = 8;
    Hub hub(clock, o, {});
    hub.power(true);
    auto a = test_device(clock), b = test_device(clock);
    hub.port(2).plug(a.get());
    hub.port(3).plug(b.get());
    const Bytes hd = control(hub, setup(0xa0, 6, 0x2900, 0, 9)).in;
    ASSERT_EQ(hd.size(), 9u);
    // The fixed part is 7 bytes. Bit 0 of each mask is not a port, so 8 ports need 9 bits, or 2
    // bytes per mask: 7 + 2 + 2 = 11. The reply is still cut to the 9 bytes asked for.
    EXPECT_EQ(hd[0], 11) << "8 ports: two bytes each of removable and power mask";
    EXPECT_EQ(control(hub, setup(0xa0, 6, 0x2900, 0, 10)).in.size(), 10u);
    EXPECT_EQ(control(hub, setup(0x00, 5, 1, 0, 0)).reply, Reply::Ack);
    EXPECT_EQ(control(hub, setup(0x00, 9, 1, 0, 0)).reply, Reply::Ack);
    Bytes map;
    // Both devices are plugged in, but their ports have no power yet, so there is no change to
    // report.
    EXPECT_EQ(in_packet(hub, 1, map), Reply::Nak);
    // Feature 8 is PORT_POWER, with the port number in wIndex; the connections show up once the
    // ports are powered.
    for (unsigned p : {2, 3}) EXPECT_EQ(control(hub, setup(0x23, 3, 8, p, 0)).reply, Reply::Ack);
    EXPECT_EQ(in_packet(hub, 1, map), Reply::Ack);
    // Bit n stands for port n and bit 0 for the hub itself: ports 2 and 3 give 0x04 + 0x08 = 0x0c.
    // Port 8 needs bit 8, hence the second byte.
    EXPECT_EQ(map, (Bytes{0x0c, 0x00}));
    // Feature 4 is PORT_RESET. It completes with time, and the port is enabled at its end.
    EXPECT_EQ(control(hub, setup(0x23, 3, 4, 2, 0)).reply, Reply::Ack);
    clock.run_for_us(10500);
    // Two little-endian words. Status 0x0103 is connected, enabled and powered; change 0x0011 is
    // connection change and reset change.
    EXPECT_EQ(control(hub, setup(0xa3, 0, 0, 2, 4)).in, (Bytes{0x03, 0x01, 0x11, 0x00})) << "port error not yet";
    // Features 20 and 16 clear the reset and connection changes, so that the later status shows
    // the suspend change alone.
    EXPECT_EQ(control(hub, setup(0x23, 1, 20, 2, 0)).reply, Reply::Ack);
    EXPECT_EQ(control(hub, setup(0x23, 1, 16, 2, 0)).reply, Reply::Ack);
    // The device on port 3 also has address 0, but its port was not reset, so traffic does not
    // reach it.
    EXPECT_EQ(hub.route(0), a.get()) << "the enabled port's device answers at 0";
    EXPECT_EQ(hub.route(1), &hub);
    EXPECT_EQ(control(hub, setup(0x23, 3, 2, 2, 0)).reply, Reply::Ack) << "PORT_SUSPEND";
    EXPECT_EQ(hub.route(0), nullptr) << "a suspended port passes nothing";
    // Clearing PORT_SUSPEND starts the resume, which takes time; 21 ms are enough for it to finish
    // and to set the suspend change, bit 2.
    EXPECT_EQ(control(hub, setup(0x23, 1, 2, 2, 0)).reply, Reply::Ack);
    clock.run_for_us(21000);
    EXPECT_EQ(control(hub, setup(0xa3, 0, 0, 2, 4)).in, (Bytes{0x03, 0x01, 0x04, 0x00})) << "resumed, suspend change";
    EXPECT_EQ(control(hub, setup(0x23, 3, 16, 2, 0)).reply, Reply::Stall) << "change features are only cleared";
    EXPECT_EQ(control(hub, setup(0xa3, 0, 0, 9, 4)).reply, Reply::Stall) << "no port 9";
}

// Lets faults fire at their set times and looks just after each one. The first number of a fault
// is its time in ms and the second the port, with 0 for the hub as a whole. The looks come at 21,
// 31 and 41 ms.
TEST(UsbDevice, HubTimedFaultsFire) {
    Clock clock;
    HubOptions o;
    o.ports = 4;
    o.port_errors = {{20, 2}};
    o.over_currents = {{30, 3}, {40, 0}};
    Hub hub(clock, o, {});
    hub.power(true);
    auto a = test_device(clock), b = test_device(clock);
    hub.port(2).plug(a.get());
    hub.port(3).plug(b.get());
    for (unsigned p : {2, 3}) control(hub, setup(0x23, 3, 8, p, 0));
    control(hub, setup(0x23, 3, 4, 2, 0));
    clock.run_for_us(15000);
    // Clears the changes left by connecting and by the reset before the first fault at 20 ms, so
    // the words read later hold what the fault itself set.
    for (unsigned p : {2, 3}) control(hub, setup(0x23, 1, 16, p, 0));
    control(hub, setup(0x23, 1, 20, 2, 0));
    clock.run_for_us(6000);
    // The port keeps power and connection (0x0101) and loses only its enable bit; change bit 1
    // reports that.
    EXPECT_EQ(control(hub, setup(0xa3, 0, 0, 2, 4)).in, (Bytes{0x01, 0x01, 0x02, 0x00}))
        << "connected, not enabled, enable change";
    clock.run_for_us(10000);
    // Status bit 3 is over-current and the power bit, 0x0100, is gone. Change 0x0009 is connection
    // change plus over-current change.
    EXPECT_EQ(control(hub, setup(0xa3, 0, 0, 3, 4)).in, (Bytes{0x08, 0x00, 0x09, 0x00}))
        << "over-current: power off, connection lost";
    clock.run_for_us(10000);
    // Type 0xa0 with index 0 reads the status of the hub itself, where bit 1 is over-current in
    // both the status and the change word.
    EXPECT_EQ(control(hub, setup(0xa0, 0, 0, 0, 4)).in, (Bytes{0x02, 0x00, 0x02, 0x00})) << "the hub's own";
    EXPECT_EQ(control(hub, setup(0x20, 1, 1, 0, 0)).reply, Reply::Ack);
    EXPECT_EQ(control(hub, setup(0xa0, 0, 0, 0, 4)).in, (Bytes{0, 0, 0, 0}));
}

// Six hubs in a chain and a device at the end, placed by path as
// --usb-device places them: traffic for each address goes down the tree.
TEST(UsbDevice, NestedHubsRouteByAddress) {
    Clock clock;
    Port root(clock);
    UsbTree tree(clock);
    // This bus has a single root port; any other number gives null.
    auto roots = [&](unsigned n) { return n == 1 ? &root.port : nullptr; };
    // The first entry is the root port and each further one a port on the hub before it, so {1, 3,
    // 3} is port 3 of the hub on port 3 of the hub at root port 1.
    std::vector<unsigned> path{1};
    std::string err;
    for (int level = 0; level < 6; ++level) {
        // Hubs go in from the root outwards, because add() needs the parent hub to be in the tree.
        // The 0 and {} behind the device are its plug and unplug times: there from the start, with
        // no time to leave.
        ASSERT_TRUE(tree.add(roots, 0, path, std::make_unique<Hub>(clock, HubOptions{}, DeviceFaults{}), 0, {}, err))
            << err;
        path.push_back(3);
    }
    DeviceFaults low;
    low.low_speed = true;
    std::string why;
    ASSERT_TRUE(tree.add(roots, 0, path, TestDevice::create(clock, {}, low, why), 0, {}, err)) << err;
    EXPECT_FALSE(tree.add(roots, 0, {1, 3, 3, 3, 3, 3, 3, 3}, TestDevice::create(clock, {}, {}, why), 0, {}, err))
        << "a test device is no hub";
    // The message names the missing parent, the path without its last port, and not the path that
    // was asked for.
    EXPECT_EQ(err, "no hub at 1.3.3.3.3.3.3 (add it first)");

    root.port.set_power(true);
    root.port.start_reset();
    clock.run_for_us(11000);
    // All further traffic starts from this outermost hub, as it would from a real root port.
    Device* top = root.port.reachable();
    ASSERT_TRUE(top);
    // Enumerates from the root outwards. A hub must have its own address before the port below it
    // is enabled, or two devices would answer at address 0.
    for (unsigned level = 0; level < 6; ++level) {
        // The first level + 1 entries of the path lead to the hub of that level: {1} at level 0,
        // {1, 3, 3, 3, 3, 3} at level 5.
        auto* hub = dynamic_cast<Hub*>(tree.at(0, std::vector<unsigned>(path.begin(), path.begin() + level + 1)));
        ASSERT_TRUE(hub);
        ASSERT_EQ(top->route(0), hub) << "level " << level;
        ASSERT_EQ(control(*hub, setup(0x00, 5, level + 1, 0, 0)).reply, Reply::Ack);
        control(*hub, setup(0x00, 9, 1, 0, 0));
        // Power before reset, on port 3 where the next hub hangs. After the 11 ms the port is
        // enabled and the next device can be reached at address 0.
        control(*hub, setup(0x23, 3, 8, 3, 0));
        control(*hub, setup(0x23, 3, 4, 3, 0));
        clock.run_for_us(11000);
        if (level == 5) {
            // Status 0x0303 is connected, enabled and powered, plus the low-speed bit 0x0200.
            EXPECT_EQ(control(*hub, setup(0xa3, 0, 0, 3, 4)).in, (Bytes{0x03, 0x03, 0x11, 0x00}))
                << "a low-speed device, enabled";
        }
    }
    Device* dev = tree.at(0, path);
    EXPECT_EQ(top->route(0), dev);
    // Addresses are level + 1, so address 4 belongs to level 3, whose path has four entries.
    EXPECT_EQ(top->route(4), tree.at(0, {1, 3, 3, 3})) << "every hub keeps its address";
    // Unplugging a hub in the middle takes its subtree off the bus.
    dynamic_cast<Hub*>(tree.at(0, {1, 3}))->port(3).unplug();
    EXPECT_EQ(top->route(0), nullptr);
    // The hub at {1, 3} has address 2 and stays reachable; only what hung on its port 3 is gone,
    // the device at address 0 included.
    EXPECT_EQ(top->route(2), tree.at(0, {1, 3}));
}

TEST(UsbDevice, PlugAndUnplugAtTheirTimes) {
    Clock clock;
    Port root(clock);
    UsbTree tree(clock);
    auto roots = [&](unsigned n) { return n == 1 ? &root.port : nullptr; };
    std::string err, why;
    // Plugged in at 50 ms and pulled out at 120 ms. The checks fall at 49, 51 and 121 ms, on
    // either side of the first event and just after the second.
    ASSERT_TRUE(tree.add(roots, 0, {1}, TestDevice::create(clock, {}, {}, why), 50, 120, err)) << err;
    root.port.set_power(true);
    EXPECT_EQ(root.port.status(), DownstreamPort::kPower);
    clock.run_for_us(49000);
    EXPECT_EQ(root.port.change(), 0);
    clock.run_for_us(2000);
    EXPECT_EQ(root.port.status(), DownstreamPort::kPower | DownstreamPort::kConnection);
    EXPECT_EQ(root.port.change(), DownstreamPort::kCConnection);
    // The bit stays set until it is cleared; left alone, it would hide whether the unplugging
    // raised it again.
    root.port.clear_change(DownstreamPort::kCConnection);
    clock.run_for_us(70000);
    EXPECT_EQ(root.port.status(), DownstreamPort::kPower) << "pulled out";
    EXPECT_EQ(root.port.change(), DownstreamPort::kCConnection);
    EXPECT_EQ(root.port.device(), nullptr);
}

TEST(UsbDevice, DescriptorFilesRoundTrip) {
    Clock clock;
    const Descriptors d = TestDevice::builtin({});
    // A descriptor file is the device descriptor, the configurations and the strings end to end,
    // with nothing between them; the parser finds the borders from the lengths inside.
    Bytes file = d.device;
    for (const Bytes& c : d.configs) file.insert(file.end(), c.begin(), c.end());
    for (const Bytes& s : d.strings) file.insert(file.end(), s.begin(), s.end());
    Descriptors back;
    std::vector<Bytes> extra;
    std::string err;
    ASSERT_TRUE(back.parse_file(file, extra, err)) << err;
    EXPECT_EQ(back.device, d.device);
    EXPECT_EQ(back.configs, d.configs);
    EXPECT_EQ(back.strings, d.strings);
    // The same file through the decoder written apart from the models.
    const std::string path = ::testing::TempDir() + "/test-device.desc";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the tool below opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    // Standard error is merged into the output so that a failure of the tool shows its message in
    // the test log.
    std::FILE* p = ::popen((std::string(USB_PYTHON) + " " + USB_DESC_TOOL + " decode " + path + " 2>&1").c_str(), "r");
    ASSERT_TRUE(p);
    std::string text;
    char b[4096];
    for (size_t n; (n = std::fread(b, 1, sizeof b, p)) > 0;) text.append(b, n);
    // pclose() waits for the tool and returns its exit status; the output has to be read to the
    // end first, or a full pipe could block the tool.
    EXPECT_EQ(::pclose(p), 0) << text;
    for (const char* want : {"idVendor 0x1209 idProduct 0x0001 bcdDevice 1.00", "bNumConfigurations 2",
                             "bEndpointAddress 0x84 (4 IN isochronous) wMaxPacketSize 128",
                             "bAlternateSetting 1 bNumEndpoints 2", "MaxPower 100 mA",
                             "String 4: \"Loopback \u00e9\u20ac\""})
        EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
    // One file for each way of being wrong: a configuration descriptor in first place, a device
    // descriptor that claims 18 bytes with 17 there, and one that promises two configurations with
    // none behind it.
    const struct {
        Bytes bytes;
        const char* why;
    } bad[] = {
        {{9, 2, 9, 0, 0, 1, 0, 0x80, 0}, "the first descriptor must be an 18-byte device descriptor"},
        {Bytes(d.device.begin(), d.device.end() - 1), "runs past the end"},
        {d.device, "bNumConfigurations is 2 but the file has 0"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(back.parse_file(b.bytes, extra, err));
        EXPECT_NE(err.find(b.why), std::string::npos) << err;
    }
}

// ---- the USB network devices

// Bulk-out packets of 64 bytes (the last one short) on endpoint 2, toggles
// from DATA0 on.
void bulk_out(Device& d, const Bytes& t, bool& toggle) {
    // An empty transfer still sends one packet, of length zero; since that moves off by nothing,
    // the break below is what ends the loop. 200 bytes go out as 64, 64, 64 and 8, while 128 go
    // out as two full packets with no zero-length one behind them.
    for (size_t off = 0; off < t.size() || (off == 0 && t.empty());) {
        const size_t n = std::min<size_t>(64, t.size() - off);
        // A failed ASSERT returns from this helper alone; the calling test goes on with the
        // failure recorded.
        ASSERT_EQ(out_packet(d, 2, toggle, Bytes(t.begin() + off, t.begin() + off + n)), Reply::Ack);
        toggle = !toggle;
        off += n;
        if (n == 0) break;
    }
}

// One bulk-in transfer of at most `room` bytes from endpoint 1: packets
// until a short one or the room is used; empty when the device NAKs.
Bytes bulk_in(Device& d, size_t room) {
    Bytes all, got;
    // The room is checked between packets, not within one, so callers pass multiples of 64: 1536
    // or 1024.
    while (all.size() < room) {
        if (in_packet(d, 1, got) != Reply::Ack) break;
        all.insert(all.end(), got.begin(), got.end());
        // A zero-length packet counts as short too and ends the transfer without adding data.
        if (got.size() < 64) break;
    }
    return all;
}

// Brings a network device to configuration 1 without giving it an address; the bulk endpoints can
// be used from here on, with toggles starting at DATA0.
void configure(Device& d) {
    d.power(true);
    d.bus_reset();
    ASSERT_EQ(control(d, setup(0x00, 9, 1, 0, 0)).reply, Reply::Ack);
}

// Reads bcdDevice, which shows whether the adapter runs its firmware. A short or refused reply
// gives 0, which matches none of the releases expected here.
uint16_t release(Device& d) {
    const Result r = control(d, setup(0x80, 6, 0x0100, 0, 18));
    return r.in.size() == 18 ? uint16_t(r.in[12] | r.in[13] << 8) : 0;
}

// A Kawasaki LSI adapter on `net` without a PHY, as --usb-device kue makes it.
std::unique_ptr<Kue> kue_on(Clock& clock, const KueOptions& k, const std::string& net, EtherOptions& eo) {
    // `eo` is filled in for the caller as well: the tests read the MAC address back from eo.nic,
    // so it must be the same object that the adapter was built from.
    std::string err;
    EXPECT_TRUE(parse_nic_spec("kue,net=" + net + ",phy=none,mac=00:00:5e:00:53:20", 0, eo.nic, err)) << err;
    eo.vid = 0x05e9;
    eo.pid = 0x0008;
    // The release decides whether the adapter shows up as still waiting for firmware or as already
    // running it.
    eo.bcd = k.warm ? Kue::kWarmRev : Kue::kColdRev;
    auto port = EtherFunction::open_port(eo, err);
    EXPECT_TRUE(port) << err;
    return std::make_unique<Kue>(clock, k, DeviceFaults{}, eo, std::move(port));
}

TEST(UsbNet, KueTakesAnyFirmwareThenShowsTheWarmRelease) {
    Clock clock;
    EtherOptions o;
    auto kp = kue_on(clock, {}, "echo", o);
    Kue& k = *kp;
    configure(k);
    EXPECT_EQ(release(k), 0x0100);
    // Neither of these two downloads changes the release; the switch comes with the 8-byte one
    // after them.
    for (size_t len : {3838u, 720u}) {
        ASSERT_EQ(control(k, setup(0x40, 0xff, 0, 0, uint16_t(len)), Bytes(len, 0x5a)).reply, Reply::Ack);
        EXPECT_EQ(release(k), 0x0100);
    }
    ASSERT_EQ(control(k, setup(0x40, 0xff, 0, 0, 8), Bytes(8, 1)).reply, Reply::Ack);
    EXPECT_EQ(release(k), 0x0202);
    // The count adds up all three downloads: 3838 + 720 + 8 = 4566 bytes.
    EXPECT_EQ(k.firmware_bytes(), 3838u + 720 + 8);
    const Result desc = control(k, setup(0xc0, 0x00, 0, 0, 18));
    ASSERT_EQ(desc.in.size(), 18u);
    // The adapter's own descriptor holds the MAC address in bytes 3 to 8.
    EXPECT_EQ(Bytes(desc.in.begin() + 3, desc.in.begin() + 9), Bytes(o.nic.mac.begin(), o.nic.mac.end()));
    EXPECT_EQ(desc.in[15] | desc.in[16] << 8, 128);

    KueOptions bad;
    // Makes the first download stall, as seen in the reply below.
    bad.fw_fail = 1;
    EtherOptions fo;
    auto f = kue_on(clock, bad, "none", fo);
    configure(*f);
    EXPECT_EQ(control(*f, setup(0x40, 0xff, 0, 0, 16), Bytes(16, 0)).reply, Reply::Stall);
}

// Frames through the echo backend, which swaps the addresses: what the
// host sends to itself comes back through the packet filter.
TEST(UsbNet, KueFramesWithTheirLengthAndTheFilter) {
    Clock clock;
    KueOptions warm;
    // Starts with the firmware already running, so no download is needed before frames flow.
    warm.warm = true;
    EtherOptions o;
    auto kp = kue_on(clock, warm, "echo", o);
    Kue& k = *kp;
    configure(k);
    ASSERT_EQ(control(k, setup(0x40, 0x02, 0x0c, 0, 0)).reply, Reply::Ack);
    // Shared by all bulk_out calls of this test; starting again at DATA0 could make the device
    // take a new packet for a repeat and drop it.
    bool toggle = false;
    struct row {
        size_t frame;
        Bytes dst;
        bool passes;
    };
    const Bytes own(o.nic.mac.begin(), o.nic.mac.end()), other = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x99},
                group = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    // 62 bytes fill a whole packet behind the prefix: a zero-length packet
    // ends the transfer; 1514 bytes take the whole transmit buffer.
    for (const row& r : {row{60, own, true}, row{62, own, true}, row{63, own, true}, row{1514, own, true},
                         row{100, other, false}, row{100, group, false}}) {
        SCOPED_TRACE(r.frame);
        Bytes f(r.frame);
        // The pattern depends on the frame length, so a frame left over from an earlier row does
        // not match.
        for (size_t i = 0; i < f.size(); i++) f[i] = uint8_t(i * 3 + r.frame);
        // Echo swaps the addresses: the source is where it comes back to.
        std::copy(r.dst.begin(), r.dst.end(), f.begin() + 6);
        // The prefix is the frame length, low byte first: 1514 is 0x05ea and goes out as ea 05.
        Bytes t = {uint8_t(r.frame), uint8_t(r.frame >> 8)};
        t.insert(t.end(), f.begin(), f.end());
        // Rounds prefix and frame up to whole packets: 60 + 2 becomes 64, 63 + 2 becomes 128 and
        // 1514 + 2 becomes 1536. The 0xee filler lies outside the stated length and would show in
        // the echo if the device sent it on.
        t.resize((t.size() + 63) & ~size_t(63), 0xee);
        bulk_out(k, t, toggle);
        clock.run_for_us(2000);
        const Bytes got = bulk_in(k, 1536);
        if (!r.passes) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        Bytes want = f;
        for (unsigned i = 0; i < 6; ++i) std::swap(want[i], want[6 + i]);
        // The device answers with its own prefix and the bare frame, without the filler.
        ASSERT_EQ(got.size(), r.frame + 2);
        EXPECT_EQ(got[0] | got[1] << 8, int(r.frame));
        EXPECT_EQ(Bytes(got.begin() + 2, got.end()), want);
        // Of these rows just 62 + 2 = 64 gets here. bulk_in goes on past the full packet and takes
        // the empty one, so the endpoint has nothing left.
        if ((r.frame + 2) % 64 == 0) {
            Bytes zlp;
            EXPECT_EQ(in_packet(k, 1, zlp), Reply::Nak) << "the zero-length packet went with the transfer";
        }
    }
    // A transfer of whole packets ends with its zero-length packet, so the
    // frame queued behind it is a transfer of its own.
    for (size_t len : {62u, 100u}) {
        Bytes f(len, uint8_t(len));
        std::copy(own.begin(), own.end(), f.begin() + 6);
        Bytes t = {uint8_t(len), 0};
        t.insert(t.end(), f.begin(), f.end());
        t.resize((t.size() + 63) & ~size_t(63), 0);
        bulk_out(k, t, toggle);
    }
    clock.run_for_us(4000);
    // 62 + 2 bytes, ended by the zero-length packet, and then 100 + 2 on their own. Without that
    // packet the first read would run on into the second frame and return 64 + 102 = 166 bytes.
    EXPECT_EQ(bulk_in(k, 1536).size(), 64u);
    EXPECT_EQ(bulk_in(k, 1536).size(), 102u);
    // A group in the perfect filter passes.
    ASSERT_EQ(control(k, setup(0x40, 0x01, 1, 0, 6), group).reply, Reply::Ack);
    // 0x1c is the earlier filter 0x0c plus 0x10; with that bit and the address loaded above, the
    // group frame that was dropped before comes through.
    ASSERT_EQ(control(k, setup(0x40, 0x02, 0x1c, 0, 0)).reply, Reply::Ack);
    Bytes f(80, 0x11);
    // The group address goes into the source field, as the echo turns it into the destination.
    std::copy(group.begin(), group.end(), f.begin() + 6);
    Bytes t = {80, 0};
    t.insert(t.end(), f.begin(), f.end());
    t.resize(128, 0);
    bulk_out(k, t, toggle);
    clock.run_for_us(2000);
    EXPECT_EQ(bulk_in(k, 1536).size(), 82u);
}

// Two cables joined by a socket, as two emulators are: an IPv4 packet that
// fills whole packets ends by its own length, and arrives unpadded.
TEST(UsbNet, UplCarriesBareIpv4PacketsToTheOtherEnd) {
    // The process ID in the name keeps test runs at the same time from meeting on one socket.
    const std::string path = ::testing::TempDir() + "upl-" + std::to_string(::getpid());
    // One clock for each end, as the two emulators do not share time; each has to be run for its
    // own device to deliver.
    Clock ca, cb;
    std::string err;
    auto cable = [&](Clock& c, unsigned index) {
        EtherOptions o;
        EXPECT_TRUE(parse_nic_spec("upl,phy=none,net=socket:" + path, index, o.nic, err)) << err;
        o.vid = 0x067b;
        o.pid = 0x0001;
        auto port = EtherFunction::open_port(o, err);
        EXPECT_TRUE(port) << err;
        return Upl::create(c, o, "", {}, std::move(port), err);
    };
    auto a = cable(ca, 0);
    ASSERT_TRUE(a) << err;
    auto b = cable(cb, 1);
    ASSERT_TRUE(b) << err;
    // Lets the first cable see the second, which has opened the same path by now, before any
    // packet is sent.
    a->port().poll_host();
    configure(*a);
    configure(*b);
    bool ta = false, tb = false;
    for (size_t len : {128u, 28u, 1024u}) {
        SCOPED_TRACE(len);
        Bytes p(len);
        for (size_t i = 0; i < len; i++) p[i] = uint8_t(i + len);
        // Set after the pattern, which would overwrite it: 0x45 is IP version 4 with a header of
        // five 32-bit words.
        p[0] = 0x45;
        // The IPv4 total length has its high byte first, unlike the USB fields: 1024 is 04 00. 128
        // and 1024 fill whole packets and bulk_out adds no empty one, so this field is the one
        // sign of where the packet ends.
        p[2] = uint8_t(len >> 8);
        p[3] = uint8_t(len);
        bulk_out(*a, p, ta);
        // The receiving end first takes the data from its socket, then needs time on its own clock
        // before the bulk endpoint has it.
        b->port().poll_host();
        cb.run_for_us(5000);
        EXPECT_EQ(bulk_in(*b, 1024), p);
    }
    // The fill value doubles as the version byte, so only the length, 40, is left to set. This
    // direction uses its own toggle, since it goes to the other device.
    Bytes back(40, 0x45);
    back[2] = 0;
    back[3] = 40;
    bulk_out(*b, back, tb);
    a->port().poll_host();
    ca.run_for_us(5000);
    EXPECT_EQ(bulk_in(*a, 1024), back);
}

}  // namespace
}  // namespace emu::usb
