// The USB MIDI driver on the fake controller: the senders' code index
// numbers, the garbled layout's shared packets, input unpacking and the
// stray-packet stop, endpoint discovery and its limits (cables, short
// class descriptors), and opening a device twice.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/midi_if.h"
#include "dev/usb/tests/usb_test_tree.h"
#include "dev/usb/umidivar.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"

namespace {

using usbtest::usb_tree;

// The MIDI layer's side: what each attached MIDI device handed over (the
// audio stand-ins' registry holds fewer devices than one interface may have).
struct midi_port {
    const struct midi_hw_if* hw;
    void* handle;
};
std::vector<midi_port> ports;
const struct midi_hw_extension* registered_ext;

}  // namespace

device_t midi_attach_mi(const struct midi_hw_if* hw, void* handle, device_t) {
    ports.push_back(midi_port{hw, handle});
    return nullptr;
}
void midi_register_hw_if_ext(const struct midi_hw_extension* ext) { registered_ext = ext; }

namespace {

void put16(std::vector<uint8_t>& v, unsigned x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

struct ms_endpoint {
    uint8_t addr;
    int jacks;           // the class descriptor's count
    uint8_t cs_len = 0;  // 0: 4 + jacks
};

// A configuration with an audio-control interface and a MIDI streaming
// interface: each endpoint a 9-byte bulk descriptor followed by its
// class-specific one (jack identifiers 1, 2, ...).
std::vector<uint8_t> midi_config(const std::vector<ms_endpoint>& eps, uint16_t mps = 64) {
    std::vector<uint8_t> c = {9, UDESC_CONFIG, 0, 0, 2, 1, 0, 0x80, 50};
    c.insert(c.end(), {9, UDESC_INTERFACE, 0, 0, 0, 1, 1, 0, 0});
    c.insert(c.end(), {9, UDESC_CS_INTERFACE, 1, 0x00, 0x01, 9, 0, 1, 1});
    c.insert(c.end(), {9, UDESC_INTERFACE, 1, 0, static_cast<uint8_t>(eps.size()), 1, 3, 0, 0});
    c.insert(c.end(), {7, UDESC_CS_INTERFACE, 1, 0x00, 0x01, 7, 0});
    for (const ms_endpoint& e : eps) {
        c.insert(c.end(), {9, UDESC_ENDPOINT, e.addr, UE_BULK});
        put16(c, mps);
        c.insert(c.end(), {0, 0, 0});
        const uint8_t len = e.cs_len ? e.cs_len : static_cast<uint8_t>(4 + e.jacks);
        std::vector<uint8_t> cs = {len, UDESC_CS_ENDPOINT, 1, static_cast<uint8_t>(e.jacks)};
        for (int j = 0; j < e.jacks; j++) cs.push_back(static_cast<uint8_t>(j + 1));
        cs.resize(len);
        c.insert(c.end(), cs.begin(), cs.end());
    }
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    return c;
}

// The 2x4 interface of its quirk row: bulk IN at index 0, bulk OUT at 2 and 4.
std::vector<uint8_t> midisport_config() {
    std::vector<uint8_t> c = {9, UDESC_CONFIG, 0, 0, 1, 1, 0, 0x80, 50};
    c.insert(c.end(), {9, UDESC_INTERFACE, 0, 0, 5, 0xff, 0, 0, 0});
    const uint8_t eps[5][2] = {
        {0x81, UE_BULK}, {0x83, UE_INTERRUPT}, {0x02, UE_BULK}, {0x85, UE_INTERRUPT}, {0x04, UE_BULK}};
    for (const auto& e : eps) {
        c.insert(c.end(), {7, UDESC_ENDPOINT, e[0], e[1]});
        put16(c, e[1] == UE_BULK ? 64 : 16);
        c.push_back(e[1] == UE_BULK ? 0 : 4);
    }
    c[2] = static_cast<uint8_t>(c.size());
    c[3] = static_cast<uint8_t>(c.size() >> 8);
    return c;
}

class umidi : public usb_tree {
protected:
    void SetUp() override {
        usb_tree::SetUp();
        host::softints_enable(true);
        ports.clear();
        registered_ext = nullptr;
        received.clear();
        ready = 0;
    }
    void TearDown() override {
        if (dummy.device != nullptr) {
            EXPECT_EQ(usb_disconnect_port(&dummy, parent, CFDETACH_FORCE), 0);
        }
        host::softints_run();
        host::softints_reset();
        usb_tree::TearDown();
    }
    usbfake::device_model* model(uint16_t vid, uint16_t pid, std::vector<uint8_t> config) {
        auto m = plain_device();
        m->ddesc = usbfake::device_desc(vid, pid, 0x0100, 0, 1, 64);
        m->strings.clear();
        m->configs = {std::move(config)};
        fn = keep(std::move(m));
        return fn;
    }
    struct usbd_device* attach(usbfake::device_model* m) {
        struct usbd_device* dev = enumerate(m);
        console = host::console_take();
        return dev;
    }
    struct usbd_pipe* pipe_of(struct usbd_device* dev, int ifaceno, int ep) {
        struct usbd_interface* iface;
        EXPECT_EQ(usbd_device2interface_handle(dev, static_cast<uint8_t>(ifaceno), &iface), USBD_NORMAL_COMPLETION);
        for (struct usbd_pipe* p = iface->ui_pipes; p != nullptr; p = p->up_next)
            if (p->up_endpoint->edesc->bEndpointAddress == ep) return p;
        return nullptr;
    }
    // The MIDI layer's entries run with the device's lock held.
    kmutex_t* lock_of(const midi_port& p) {
        kmutex_t *intr, *thread;
        p.hw->get_locks(p.handle, &intr, &thread);
        return thread;
    }
    int open(const midi_port& p, int flags) {
        mutex_enter(lock_of(p));
        const int err = p.hw->open(p.handle, flags, in_byte, out_ready, this);
        mutex_exit(lock_of(p));
        return err;
    }
    void close(const midi_port& p) {
        mutex_enter(lock_of(p));
        p.hw->close(p.handle);
        mutex_exit(lock_of(p));
    }
    template <typename F>
    int locked(const midi_port& p, F f) {
        mutex_enter(lock_of(p));
        const int r = f();
        mutex_exit(lock_of(p));
        return r;
    }
    const struct midi_hw_extension* ext_of(const midi_port& p) {
        struct midi_hw_info mi {};
        p.hw->getinfo(p.handle, &mi);
        return registered_ext;
    }
    // Delivers IN bytes to the queued input transfer of an endpoint.
    void receive(struct usbd_pipe* p, const std::vector<uint8_t>& data) {
        ASSERT_NE(p, nullptr);
        ASSERT_NE(p->up_qhead, nullptr);
        usbfake::complete_head(&hc, p, data, USBD_NORMAL_COMPLETION);
    }
    static void in_byte(void* arg, int b) { static_cast<umidi*>(arg)->received.push_back(static_cast<uint8_t>(b)); }
    static void out_ready(void* arg) { static_cast<umidi*>(arg)->ready++; }

    usbfake::device_model* fn = nullptr;  // the MIDI function
    std::string console;
    std::vector<uint8_t> received;
    int ready = 0;
};

TEST_F(umidi, AttachesAClassCompliantInterfaceWithAJackPairPerDevice) {
    ASSERT_NE(attach(model(0x1209, 0x0003, midi_config({{0x01, 2}, {0x81, 1}}))), nullptr);
    EXPECT_NE(console.find("umidi0: (genuine USB-MIDI)\n"), std::string::npos) << console;
    EXPECT_NE(console.find("umidi0: out=2, in=1\n"), std::string::npos) << console;
    ASSERT_EQ(ports.size(), 2u);
    struct midi_hw_info mi {};
    ports[0].hw->getinfo(ports[0].handle, &mi);
    EXPECT_STREQ(mi.name, "<0 >0 on umidi0");
    EXPECT_EQ(mi.props, MIDI_PROP_OUT_INTR | MIDI_PROP_CAN_INPUT);
    EXPECT_EQ(registered_ext->compress, 0);
    ports[1].hw->getinfo(ports[1].handle, &mi);
    EXPECT_STREQ(mi.name, ">1 on umidi0");
    EXPECT_EQ(mi.props, MIDI_PROP_OUT_INTR);
}

// What each sender puts in the packet, cable 0.
struct sender_row {
    const char* what;
    int kind;  // 0 sysex, 1 channel, 2 common, 3 real-time byte
    int status;
    std::vector<uint8_t> bytes;
    int err;
    std::vector<uint8_t> packet;
};

class umidi_senders : public umidi, public ::testing::WithParamInterface<sender_row> {};

TEST_P(umidi_senders, PackByCodeIndex) {
    const sender_row& r = GetParam();
    ASSERT_NE(attach(model(0x1209, 0x0003, midi_config({{0x01, 1}, {0x81, 1}}))), nullptr);
    ASSERT_EQ(ports.size(), 1u);
    const midi_port& p = ports[0];
    const struct midi_hw_extension* ext = ext_of(p);
    ASSERT_EQ(open(p, FWRITE), 0);
    std::vector<uint8_t> b = r.bytes;
    const int len = static_cast<int>(b.size());
    const int err = locked(p, [&] {
        switch (r.kind) {
            case 0: return ext->sysex(p.handle, b.data(), len);
            case 1: return ext->channel(p.handle, r.status, r.status & 0xf, b.data(), len);
            case 2: return ext->common(p.handle, r.status, b.data(), len);
            default: return p.hw->output(p.handle, b[0]);
        }
    });
    EXPECT_EQ(err, r.err);
    host::softints_run();
    const std::vector<std::vector<uint8_t>>& out = fn->out_data;
    if (r.err != 0) {
        EXPECT_TRUE(out.empty());
    } else {
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], r.packet);
    }
    close(p);
}

INSTANTIATE_TEST_SUITE_P(
    rows, umidi_senders,
    ::testing::Values(
        sender_row{"SysexEndingInF7", 0, 0, {0x01, 0x02, 0xF7}, 0, {0x07, 0x01, 0x02, 0xF7}},
        sender_row{"SysexGoingOn", 0, 0, {0xF0, 0x7E, 0x7F}, 0, {0x04, 0xF0, 0x7E, 0x7F}},
        sender_row{"SysexEndOfOne", 0, 0, {0xF7}, 0, {0x05, 0xF7, 0, 0}},
        sender_row{"SysexEndOfTwo", 0, 0, {0x11, 0xF7}, 0, {0x06, 0x11, 0xF7, 0}},
        sender_row{"SysexOfFour", 0, 0, {0xF0, 1, 2, 0xF7}, EIO, {}},
        sender_row{"NoteOn", 1, 0x90, {0x93, 0x3C, 0x40}, 0, {0x09, 0x93, 0x3C, 0x40}},
        sender_row{"ProgramChange", 1, 0xC0, {0xC5, 0x07}, 0, {0x0C, 0xC5, 0x07, 0}},
        sender_row{"PitchBend", 1, 0xE0, {0xE1, 0x00, 0x40}, 0, {0x0E, 0xE1, 0x00, 0x40}},
        sender_row{"RunningStatus", 1, 0x80, {0x3C, 0x00}, 0, {0x08, 0x3C, 0x00, 0}},
        sender_row{"SongPosition", 2, 0xF2, {0xF2, 0x10, 0x20}, 0, {0x03, 0xF2, 0x10, 0x20}},
        sender_row{"QuarterFrame", 2, 0xF1, {0xF1, 0x31}, 0, {0x02, 0xF1, 0x31, 0}},
        sender_row{"TuneRequest", 2, 0xF6, {0xF6}, 0, {0x05, 0xF6, 0, 0}},
        sender_row{"CommonOfFour", 2, 0xF2, {0xF2, 1, 2, 3}, EIO, {}},
        sender_row{"TimingClock", 3, 0, {0xF8}, 0, {0x0F, 0xF8, 0, 0}}),
    [](const ::testing::TestParamInfo<sender_row>& i) { return std::string(i.param.what); });

TEST_F(umidi, SendersRefuseADeviceNotOpenForWriting) {
    ASSERT_NE(attach(model(0x1209, 0x0003, midi_config({{0x01, 1}, {0x81, 1}}))), nullptr);
    const midi_port& p = ports[0];
    const struct midi_hw_extension* ext = ext_of(p);
    uint8_t note[3] = {0x90, 0x3C, 0x40};
    EXPECT_EQ(locked(p, [&] { return ext->channel(p.handle, 0x90, 0, note, 3); }), EIO);
    ASSERT_EQ(open(p, FREAD), 0);
    EXPECT_EQ(locked(p, [&] { return ext->channel(p.handle, 0x90, 0, note, 3); }), ENODEV);
    close(p);
}

TEST_F(umidi, MessagesWrittenTogetherGoInOneTransferAndTheJackIsAskedForMore) {
    ASSERT_NE(attach(model(0x1209, 0x0003, midi_config({{0x01, 1}, {0x81, 1}}))), nullptr);
    const midi_port& p = ports[0];
    const struct midi_hw_extension* ext = ext_of(p);
    ASSERT_EQ(open(p, FWRITE), 0);
    uint8_t on[3] = {0x90, 0x3C, 0x40}, off[3] = {0x80, 0x3C, 0x00};
    locked(p, [&] { return ext->channel(p.handle, 0x90, 0, on, 3) | ext->channel(p.handle, 0x80, 0, off, 3); });
    EXPECT_TRUE(fn->out_data.empty());  // the soft interrupt sends
    host::softints_run();
    ASSERT_EQ(fn->out_data.size(), 1u);
    EXPECT_EQ(fn->out_data[0], (std::vector<uint8_t>{0x09, 0x90, 0x3C, 0x40, 0x08, 0x80, 0x3C, 0x00}));
    EXPECT_GE(ready, 1);
    close(p);
}

TEST_F(umidi, OpeningTwiceIsBusy) {
    ASSERT_NE(attach(model(0x1209, 0x0003, midi_config({{0x01, 1}, {0x81, 1}}))), nullptr);
    const midi_port& p = ports[0];
    ASSERT_EQ(open(p, FREAD | FWRITE), 0);
    EXPECT_EQ(open(p, FREAD | FWRITE), EBUSY);
    close(p);
    EXPECT_EQ(open(p, FWRITE), 0);
    close(p);
}

TEST_F(umidi, OutEndpointsSortByNumberBeforeTheInOnes) {
    usbfake::device_model* m = model(0x1209, 0x0003, midi_config({{0x82, 1}, {0x02, 1}, {0x81, 1}, {0x01, 1}}));
    struct usbd_device* dev = attach(m);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(ports.size(), 2u);
    m->hold_out = true;
    const midi_port& p = ports[0];
    ASSERT_EQ(open(p, FWRITE), 0);
    locked(p, [&] { return p.hw->output(p.handle, 0xFE); });
    host::softints_run();
    // Jack 0 (cable 0) is on the lowest OUT endpoint.
    EXPECT_NE(pipe_of(dev, 1, 0x01)->up_qhead, nullptr);
    EXPECT_EQ(pipe_of(dev, 1, 0x02)->up_qhead, nullptr);
    complete_head(&hc, pipe_of(dev, 1, 0x01), {}, USBD_NORMAL_COMPLETION);
    close(p);
}

TEST_F(umidi, InputIsUnpackedByCodeIndexAndReservedCodesAreSkipped) {
    struct usbd_device* dev = attach(model(0x1209, 0x0003, midi_config({{0x01, 1}, {0x81, 1}})));
    ASSERT_NE(dev, nullptr);
    const midi_port& p = ports[0];
    ASSERT_EQ(open(p, FREAD), 0);
    struct usbd_pipe* in = pipe_of(dev, 1, 0x81);
    receive(in, {0x09, 0x90, 0x3C, 0x40, 0x00, 0x11, 0x22, 0x33, 0x01, 0x44, 0x55, 0x66,
                 0x0C, 0xC0, 0x05, 0x99, 0x0F, 0xF8, 0x77, 0x77, 0x05, 0xF7, 0, 0});
    EXPECT_EQ(received, (std::vector<uint8_t>{0x90, 0x3C, 0x40, 0xC0, 0x05, 0xF8, 0xF7}));
    // Input goes on with the next transfer.
    ASSERT_NE(in->up_qhead, nullptr);
    receive(in, {0x0B, 0xB0, 0x07, 0x64});
    EXPECT_EQ(received.size(), 10u);
    close(p);
}

// A packet for a cable without a jack stops input on that endpoint (the
// packets after it are dropped and no transfer follows) until the next
// first open.
TEST_F(umidi, AStrayPacketStopsInputUntilTheNextOpen) {
    struct usbd_device* dev = attach(model(0x1209, 0x0003, midi_config({{0x01, 1}, {0x81, 1}})));
    ASSERT_NE(dev, nullptr);
    const midi_port& p = ports[0];
    ASSERT_EQ(open(p, FREAD), 0);
    struct usbd_pipe* in = pipe_of(dev, 1, 0x81);
    receive(in, {0x0F, 0xF8, 0, 0, 0x3F, 0xFA, 0, 0, 0x0F, 0xFC, 0, 0});
    EXPECT_EQ(received, (std::vector<uint8_t>{0xF8}));
    EXPECT_EQ(in->up_qhead, nullptr);
    close(p);
    ASSERT_EQ(open(p, FREAD), 0);
    receive(in, {0x0F, 0xFE, 0, 0});
    EXPECT_EQ(received, (std::vector<uint8_t>{0xF8, 0xFE}));
    close(p);
}

// The garbled layout: two single bytes on one cable share a packet while
// the first waits, and input takes the count from byte 3.
TEST_F(umidi, GarbledPacketsShareBytesOnACable) {
    struct usbd_device* dev = attach(model(0x0763, 0x1041, midisport_config()));
    ASSERT_NE(dev, nullptr);
    EXPECT_NE(console.find("(Fixed Endpoint, Cable Numbers Fixed, Unit Mapping Fixed, Midiman Packet Garbling)"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("umidi0: out=4, in=2\n"), std::string::npos) << console;
    ASSERT_EQ(ports.size(), 4u);
    const struct midi_hw_extension* ext = ext_of(ports[1]);
    EXPECT_EQ(ext->compress, 1);
    struct midi_hw_info mi {};
    ports[1].hw->getinfo(ports[1].handle, &mi);
    EXPECT_STREQ(mi.name, "<1 >1 on umidi0");  // out jack 2: the second OUT endpoint's cable 1
    const midi_port& p = ports[0];
    ASSERT_EQ(open(p, FREAD | FWRITE), 0);
    locked(p, [&] { return p.hw->output(p.handle, 0xF8) | p.hw->output(p.handle, 0xFA); });
    uint8_t on[3] = {0x90, 0x3C, 0x40};
    locked(p, [&] { return ext->channel(p.handle, 0x90, 0, on, 3); });
    host::softints_run();
    ASSERT_EQ(fn->out_data.size(), 1u);
    // F8 FA, topped up with the note's first byte; the rest in a packet of two.
    EXPECT_EQ(fn->out_data[0], (std::vector<uint8_t>{0xF8, 0xFA, 0x90, 0x03, 0x3C, 0x40, 0x00, 0x02}));
    receive(pipe_of(dev, 0, 0x81), {0xB0, 0x07, 0x64, 0x03, 0xFE, 0x00, 0x00, 0x01});
    EXPECT_EQ(received, (std::vector<uint8_t>{0xB0, 0x07, 0x64, 0xFE}));
    // A count past the packet's three bytes carries only those.
    receive(pipe_of(dev, 0, 0x81), {0xF2, 0x01, 0x02, 0x0F});
    EXPECT_EQ(received, (std::vector<uint8_t>{0xB0, 0x07, 0x64, 0xFE, 0xF2, 0x01, 0x02}));
    close(p);
}

// Each open jack not yet asked for output keeps a free slot; a sender that
// writes on regardless while the transfer is out finds the buffer full
// and is refused rather than writing past it.
TEST_F(umidi, AFullBufferRefusesAMessageUntilTheTransferCompletes) {
    struct usbd_device* dev = attach(model(0x1209, 0x0003, midi_config({{0x01, 1}, {0x81, 1}}, 8)));
    ASSERT_NE(dev, nullptr);
    fn->hold_out = true;
    const midi_port& p = ports[0];
    ASSERT_EQ(open(p, FWRITE), 0);
    auto send = [&](int b) { return locked(p, [&] { return p.hw->output(p.handle, b); }); };
    EXPECT_EQ(send(0xF8), 0);
    host::softints_run();
    ASSERT_EQ(fn->out_data.size(), 1u);  // in flight, held
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(send(0xFA), 0);
    EXPECT_EQ(send(0xFB), EIO);  // two slots of eight bytes, both taken
    host::softints_run();
    EXPECT_EQ(fn->out_data.size(), 1u);
    complete_head(&hc, pipe_of(dev, 1, 0x01), {}, USBD_NORMAL_COMPLETION);
    host::softints_run();
    ASSERT_EQ(fn->out_data.size(), 2u);
    EXPECT_EQ(fn->out_data[1], (std::vector<uint8_t>{0x0F, 0xFA, 0, 0}));
    EXPECT_EQ(ready, 2);
    EXPECT_EQ(send(0xFC), 0);
    complete_head(&hc, pipe_of(dev, 1, 0x01), {}, USBD_NORMAL_COMPLETION);
    host::softints_run();
    ASSERT_EQ(fn->out_data.size(), 3u);
    EXPECT_EQ(fn->out_data[2], (std::vector<uint8_t>{0x0F, 0xFC, 0, 0}));
    complete_head(&hc, pipe_of(dev, 1, 0x01), {}, USBD_NORMAL_COMPLETION);
    close(p);
}

// An endpoint whose buffer has fewer slots than it has jacks: the jacks
// that fit open, the next is refused at once rather than waiting for
// output that is not there.
TEST_F(umidi, AJackWithoutASlotOfItsOwnIsRefused) {
    ASSERT_NE(attach(model(0x1209, 0x0003, midi_config({{0x01, 3}, {0x81, 1}}, 8))), nullptr);
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(open(ports[0], FWRITE), 0);
    EXPECT_EQ(open(ports[1], FWRITE), 0);
    EXPECT_EQ(open(ports[2], FWRITE), EIO);
    close(ports[1]);
    EXPECT_EQ(open(ports[2], FWRITE), 0);
    close(ports[2]);
    close(ports[0]);
}

// Pulled out while open for both directions, with input queued and
// output in flight: the detach closes the device and frees everything.
TEST_F(umidi, UnplugWhileOpen) {
    struct usbd_device* dev = attach(model(0x1209, 0x0003, midi_config({{0x01, 1}, {0x81, 1}})));
    ASSERT_NE(dev, nullptr);
    fn->hold_out = true;
    const midi_port& p = ports[0];
    ASSERT_EQ(open(p, FREAD | FWRITE), 0);
    locked(p, [&] { return p.hw->output(p.handle, 0xF8); });
    host::softints_run();
    ASSERT_NE(pipe_of(dev, 1, 0x81)->up_qhead, nullptr);
    EXPECT_EQ(usb_disconnect_port(&dummy, parent, CFDETACH_FORCE), 0);
    host::softints_run();
}

// Deactivated (the device going), an open device takes no more output and
// refuses a new open.
TEST_F(umidi, DeactivatedTheDeviceRefusesOutputAndOpens) {
    ASSERT_NE(attach(model(0x1209, 0x0003, midi_config({{0x01, 1}, {0x81, 1}}))), nullptr);
    const midi_port& p = ports[0];
    ASSERT_EQ(open(p, FWRITE), 0);
    device_t self = device_find_by_xname("umidi0");
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(config_deactivate(self), 0);
    EXPECT_EQ(locked(p, [&] { return p.hw->output(p.handle, 0xF8); }), EIO);
    close(p);
    EXPECT_EQ(open(p, FWRITE), EIO);
    host::softints_run();
    EXPECT_TRUE(fn->out_data.empty());
}

// A Yamaha interface: its class header (of hdr_len bytes, the total
// length in bytes 5-6), two MIDI OUT jacks and one MIDI IN jack, a jack
// descriptor too short to count, one past the header's total length, and
// bulk endpoints OUT 0x01, OUT 0x02, IN 0x81.
std::vector<uint8_t> yamaha_config(uint8_t hdr_len) {
    std::vector<uint8_t> c = {9, UDESC_CONFIG, 0, 0, 1, 1, 0, 0x80, 50};
    c.insert(c.end(), {9, UDESC_INTERFACE, 0, 0, 3, 0xff, 3, 0xff, 0});
    const std::vector<uint8_t> jacks = {9, UDESC_CS_INTERFACE, 3, 1, 1, 1, 2, 1, 0,  // two MIDI OUT jacks
                                        9, UDESC_CS_INTERFACE, 3, 1, 2, 1, 3, 1, 0,
                                        6, UDESC_CS_INTERFACE, 2, 1, 3, 0,  // one MIDI IN jack
                                        4, UDESC_CS_INTERFACE, 2, 1};      // too short to count
    std::vector<uint8_t> hdr = {7, UDESC_CS_INTERFACE, 1, 0x00, 0x01, static_cast<uint8_t>(7 + jacks.size()), 0};
    hdr[0] = hdr_len;
    hdr.resize(hdr_len);
    c.insert(c.end(), hdr.begin(), hdr.end());
    c.insert(c.end(), jacks.begin(), jacks.end());
    c.insert(c.end(), {6, UDESC_CS_INTERFACE, 2, 1, 4, 0});  // past the total length
    for (const uint8_t ep : {0x01, 0x02, 0x81}) {
        c.insert(c.end(), {7, UDESC_ENDPOINT, ep, UE_BULK});
        put16(c, 64);
        c.push_back(0);
    }
    c[2] = static_cast<uint8_t>(c.size());
    return c;
}

// Yamaha interfaces are counted from their class-specific jack
// descriptors within the header's total length, their endpoints taken from
// the last to the first.
TEST_F(umidi, YamahaInterfacesCountTheirJacks) {
    const std::vector<uint8_t> c = yamaha_config(7);
    struct usbd_device* dev = attach(model(0x0499, 0x1234, c));
    ASSERT_NE(dev, nullptr);
    EXPECT_NE(console.find("umidi0: (Yamaha Specific)\n"), std::string::npos) << console;
    EXPECT_NE(console.find("umidi0: out=2, in=1\n"), std::string::npos) << console;
    ASSERT_EQ(ports.size(), 2u);
    // The last bulk OUT endpoint (0x02) carries the out jacks.
    fn->hold_out = true;
    ASSERT_EQ(open(ports[1], FWRITE), 0);
    locked(ports[1], [&] { return ports[1].hw->output(ports[1].handle, 0xFE); });
    host::softints_run();
    ASSERT_NE(pipe_of(dev, 0, 0x02)->up_qhead, nullptr);
    EXPECT_EQ(fn->out_data.back(), (std::vector<uint8_t>{0x1F, 0xFE, 0, 0}));
    complete_head(&hc, pipe_of(dev, 0, 0x02), {}, USBD_NORMAL_COMPLETION);
    close(ports[1]);
}

// A class header too short to hold its total length is refused.
TEST_F(umidi, YamahaHeaderWithoutItsTotalLengthIsRefused) {
    ASSERT_NE(attach(model(0x0499, 0x1234, yamaha_config(5))), nullptr);
    EXPECT_NE(console.find("umidi0: alloc_all_endpoints failed."), std::string::npos) << console;
    EXPECT_NE(console.find("umidi0: disabled.\n"), std::string::npos) << console;
    EXPECT_TRUE(ports.empty());
}

// Endpoint descriptions the driver cannot use leave the device disabled.
struct refusal_row {
    const char* what;
    std::vector<ms_endpoint> eps;
    const char* message;
};

class umidi_refused : public umidi, public ::testing::WithParamInterface<refusal_row> {};

TEST_P(umidi_refused, AndDisabled) {
    const refusal_row& r = GetParam();
    ASSERT_NE(attach(model(0x1209, 0x0003, midi_config(r.eps))), nullptr);
    EXPECT_NE(console.find(r.message), std::string::npos) << console;
    EXPECT_NE(console.find("umidi0: disabled.\n"), std::string::npos) << console;
    EXPECT_TRUE(ports.empty());
}

INSTANTIATE_TEST_SUITE_P(
    rows, umidi_refused,
    ::testing::Values(
        // Cable 16 has no room in the packet's 4-bit field.
        refusal_row{"SeventeenJacksOnOneEndpoint", {{0x01, 17}, {0x81, 1}}, "alloc_all_jacks failed."},
        refusal_row{"SeventeenJacksAcrossTwo", {{0x01, 9}, {0x02, 8}, {0x81, 1}}, "alloc_all_jacks failed."},
        // A class-specific endpoint descriptor too short for its jack count.
        refusal_row{"ShortEndpointDescriptor", {{0x01, 1, 3}, {0x81, 1}}, "alloc_all_endpoints failed."}),
    [](const ::testing::TestParamInfo<refusal_row>& i) { return std::string(i.param.what); });

// A fixed-endpoint row whose endpoints are not there, or not of the kind
// it names, leaves the device disabled (the UX256's row: out index 0, in
// index 1).
struct fixed_row {
    const char* what;
    std::vector<std::pair<uint8_t, uint8_t>> eps;  // address, type, by index
    const char* message;
};

class umidi_fixed : public umidi, public ::testing::WithParamInterface<fixed_row> {};

TEST_P(umidi_fixed, EndpointsMustBeThereAndOfTheirKind) {
    const fixed_row& r = GetParam();
    std::vector<uint8_t> c = {9, UDESC_CONFIG, 0, 0, 1, 1, 0, 0x80, 50};
    c.insert(c.end(), {9, UDESC_INTERFACE, 0, 0, static_cast<uint8_t>(r.eps.size()), 0xff, 0, 0, 0});
    for (const auto& [addr, type] : r.eps) {
        c.insert(c.end(), {7, UDESC_ENDPOINT, addr, type});
        put16(c, 64);
        c.push_back(type == UE_ISOCHRONOUS ? 1 : 0);
    }
    c[2] = static_cast<uint8_t>(c.size());
    ASSERT_NE(attach(model(0x0499, 0x1000, c)), nullptr);
    EXPECT_NE(console.find(r.message), std::string::npos) << console;
    EXPECT_NE(console.find("umidi0: disabled.\n"), std::string::npos) << console;
    EXPECT_TRUE(ports.empty());
}

INSTANTIATE_TEST_SUITE_P(
    rows, umidi_fixed,
    ::testing::Values(fixed_row{"InFirst", {{0x81, UE_BULK}, {0x02, UE_BULK}}, "umidi0: illegal endpoint(out:0)\n"},
                      fixed_row{"IsochronousIn", {{0x01, UE_BULK}, {0x82, UE_ISOCHRONOUS}},
                                "umidi0: illegal endpoint(in:1)\n"},
                      fixed_row{"NoIn", {{0x01, UE_BULK}}, "umidi0: cannot get endpoint descriptor(in:1)\n"}),
    [](const ::testing::TestParamInfo<fixed_row>& i) { return std::string(i.param.what); });

TEST_F(umidi, SixteenJacksAreTheMost) {
    ASSERT_NE(attach(model(0x1209, 0x0003, midi_config({{0x01, 8}, {0x02, 8}, {0x81, 1}}))), nullptr);
    EXPECT_NE(console.find("umidi0: out=16, in=1\n"), std::string::npos) << console;
    EXPECT_EQ(ports.size(), 16u);
}

struct quirk_row {
    int vendor, product, iface;
    uint32_t mask;  // 0: no row
};

TEST(umidi_quirks, RowsMatchByVendorProductAndInterface) {
    const quirk_row rows[] = {
        {0x0499, 0x1000, 0, 1u << 0},  // the UX256's fixed endpoints before the vendor's catch-all
        {0x0499, 0x1234, 5, 1u << 1},
        {0x0582, 0x0009, 2, 1u << 0},
        {0x0582, 0x0009, 0, 0},  // its MIDI interface is number 2
        {0x0582, 0x012a, 7, 1u << 0},
        {0x0763, 0x1041, 0, 1u << 0 | 1u << 2 | 1u << 5 | 1u << 6},
        {0x1209, 0x0003, 1, 0},
    };
    for (const quirk_row& r : rows) {
        uint32_t mask = 0xdead;
        const umidi_quirk* q = umidi_search_quirk(r.vendor, r.product, r.iface, &mask);
        EXPECT_EQ(q != nullptr, r.mask != 0) << std::hex << r.vendor << ":" << r.product;
        EXPECT_EQ(mask, r.mask) << std::hex << r.vendor << ":" << r.product;
    }
    uint32_t mask;
    const auto* fixed = static_cast<const umq_fixed_ep_desc*>(
        umidi_get_quirk_data_from_type(umidi_search_quirk(0x0582, 0x0027, 0, &mask), UMQ_TYPE_FIXED_EP));
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->eps[0].num_jacks, 2);
    EXPECT_EQ(fixed->eps[1].num_jacks, 3);
}

}  // namespace
