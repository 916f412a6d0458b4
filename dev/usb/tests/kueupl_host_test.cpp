// The Kawasaki LSI adapters and the Prolific host-to-host link on the fake
// controller: firmware download by release, the receive and transmit
// framing, the perfect filter's capacity, and the raw IPv4 link's MTU,
// input queue and oversized packets.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dev/usb/if_kue_fw.h"
#include "dev/usb/tests/usb_test_tree.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/pktqueue.h"
#include "sys/mbuf.h"
#include "sys/sockio.h"
#include "sys/socket.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "net/tests/net_host_setup.h"

namespace {

using usbtest::usb_tree;

// The address the fake Kawasaki chip reports; the firmware test looks for its text form in the
// console output, so the two must change together.
constexpr uint8_t kMac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x10};

// Frames the driver handed up. The test owns them: each is freed either by the test that compares
// it or in TearDown.
std::vector<struct mbuf*> delivered;
void capture_input(struct ifnet*, struct mbuf* m) { delivered.push_back(m); }

// Copies through m_copydata, so the comparison does not depend on how the driver split the packet
// over mbufs.
std::vector<uint8_t> bytes_of(struct mbuf* m) {
    std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
    return b;
}

struct mbuf* packet(const std::vector<uint8_t>& b) {
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    // m_append adds to both lengths, so they have to start at zero. It returns 1 only when all the
    // bytes found room. The caller passes the finished packet on to the interface, which then owns
    // it.
    m->m_len = m->m_pkthdr.pktlen = 0;
    EXPECT_EQ(m_append(m, static_cast<int>(b.size()), b.data()), 1);
    return m;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

// Common ground of both drivers' tests: the network stack brought up once for the process, a fake
// device with the three endpoints, and a way to complete a receive as the controller would.
class uether : public usb_tree {
protected:
    void SetUp() override {
        net_host_setup();
        static bool once;
        // The interface list and the random source last for the whole process, so they are set up
        // by the first test only.
        if (!once) {
            once = true;
            net_host_random();
            ifinit1();
            if (bpf_ops == nullptr) bpf_setops();
        }
        usb_tree::SetUp();
        delivered.clear();
    }
    void TearDown() override {
        for (struct mbuf* m : delivered) m_freem(m);
        delivered.clear();
        // The device is pulled while the tree still stands, so the driver detaches before its bus
        // goes. This makes each test that leaves its device plugged in a detach test as well,
        // often with the interface still up.
        if (dummy.device != nullptr) {
            EXPECT_EQ(usb_disconnect_port(&dummy, parent, CFDETACH_FORCE), 0);
        }
        usb_tree::TearDown();
    }

    // A device with bulk in 0x81, bulk out 0x02 and interrupt in 0x83.
    usbfake::device_model* model(uint16_t vid, uint16_t pid, uint16_t bcd) {
        auto m = plain_device();
        m->ddesc = usbfake::device_desc(vid, pid, bcd, 0, 1, 64);
        m->strings.clear();
        // The tree takes ownership; the pointer returned is only borrowed and serves for the
        // test's lifetime.
        return keep(std::move(m));
    }
    // Searches the pipes the driver has open on interface 0. The address includes the direction
    // bit, so 0x81 is the receive pipe and 0x02 the transmit pipe. The result is null if the
    // driver has not opened that endpoint.
    struct usbd_pipe* pipe_of(struct usbd_device* dev, int ep) {
        struct usbd_interface* iface;
        EXPECT_EQ(usbd_device2interface_handle(dev, 0, &iface), USBD_NORMAL_COMPLETION);
        for (struct usbd_pipe* p = iface->ui_pipes; p != nullptr; p = p->up_next)
            if (p->up_endpoint->edesc->bEndpointAddress == ep) return p;
        return nullptr;
    }
    // Completes the queued receive transfer with these bytes, reporting
    // `count` bytes received.
    void receive(struct usbd_device* dev, const std::vector<uint8_t>& data, uint32_t count) {
        struct usbd_pipe* p = pipe_of(dev, 0x81);
        ASSERT_NE(p, nullptr);
        // Completion runs with the controller's lock held, as from its interrupt handler, and the
        // queue head is read under the same lock.
        mutex_enter(&hc.lock);
        struct usbd_xfer* x = p->up_qhead;
        ASSERT_NE(x, nullptr);
        // The copy stops at the transfer's own length while the reported count is passed on
        // unchanged, so a test can claim more bytes than the buffer holds without writing past it.
        if (!data.empty()) memcpy(KERNADDR(&x->ux_dmabuf, 0), data.data(), std::min<size_t>(data.size(), x->ux_length));
        x->ux_status = USBD_NORMAL_COMPLETION;
        x->ux_actlen = count;
        usb_transfer_complete(x);
        mutex_exit(&hc.lock);
    }
    int set_flags(struct ifnet* ifp, short flags) {
        struct ifreq ifr {};
        // Adds to the flags already set; passing the new flag alone would ask the driver to clear
        // the others.
        ifr.ifr_flags = static_cast<short>(ifp->if_flags | flags);
        return ifp->if_ioctl(ifp, SIOCSIFFLAGS, &ifr);
    }
};

// ---- kue

struct kue_device {
    // The default release is that of a chip without running firmware, so a plain kue_device takes
    // the download path; 0x0202 skips it.
    uint16_t bcd = 0x0100;
    unsigned mcast = 4;  // the perfect filter's capacity
};

class kue : public uether {
protected:
    usbfake::device_model* kue_model(const kue_device& d) {
        usbfake::device_model* m = model(0x05E9, 0x0008, d.bcd);
        // The lambda belongs to the model and holds a plain pointer back to it. It needs that
        // pointer because the 8-byte trigger segment rewrites the release in the device descriptor
        // to 0x0202, which is what the driver finds when the chip comes back.
        m->answer = [m, d](const usb_device_request_t& r, std::vector<uint8_t>* in, usbd_status*) {
            if (r.bmRequestType == UT_READ_VENDOR_DEVICE && r.bRequest == 0x00) {
                std::vector<uint8_t> desc(18, 0);
                // Layout the driver reads: the length in byte 0, the address in bytes 3 to 8, the
                // filter capacity low byte first in 15 and 16. A capacity of 4 is sent as 04 80;
                // without masking bit 15 the driver would see 32772.
                desc[0] = 18;
                memcpy(&desc[3], kMac, 6);
                desc[15] = static_cast<uint8_t>(d.mcast);
                desc[16] = static_cast<uint8_t>(d.mcast >> 8) | 0x80;  // bit 15 is not part of the count
                *in = desc;
            }
            // The trigger segment restarts the chip with its firmware running.
            if (r.bmRequestType == UT_WRITE_VENDOR_DEVICE && r.bRequest == 0xFF && UGETW(r.wLength) == 8)
                m->ddesc[12] = 0x02, m->ddesc[13] = 0x02;
        };
        return m;
    }
    // Vendor writes of one request code, in the order the device received them and with their
    // data.
    std::vector<usbfake::control_write> requests(const usbfake::device_model* m, int req) {
        std::vector<usbfake::control_write> v;
        for (const auto& c : m->control_out)
            if (c.type == UT_WRITE_VENDOR_DEVICE && c.request == req) v.push_back(c);
        return v;
    }
    // The last packet filter word the driver set.
    int filter_word(const usbfake::device_model*) {
        // Stays -1 if the driver sent no filter word. That value has both tested bits set, so the
        // filter test fails for either expected outcome.
        int w = -1;
        for (const auto& r : hc.requests)
            if (r.type == UT_WRITE_VENDOR_DEVICE && r.request == 0x02) w = r.value;
        return w;
    }
    struct ifnet* up(usbfake::device_model* m, struct usbd_device** devp = nullptr) {
        struct usbd_device* dev = enumerate(m);
        EXPECT_NE(dev, nullptr);
        if (devp) *devp = dev;
        struct ifnet* ifp = ifunit("kue0");
        EXPECT_NE(ifp, nullptr) << host::console_take();
        if (ifp == nullptr) return nullptr;
        // Replaced before the interface goes up, so that no received frame reaches the real
        // Ethernet input.
        ifp->if_input = capture_input;
        EXPECT_EQ(set_flags(ifp, IFF_UP), 0);
        EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
        return ifp;
    }
    int add_group(struct ifnet* ifp, uint8_t last) {
        struct ifreq ifr {};
        // AF_UNSPEC lets the raw Ethernet address be passed in sa_data, with no mapping from an IP
        // group.
        ifr.ifr_addr.sa_family = AF_UNSPEC;
        const uint8_t g[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, last};
        memcpy(ifr.ifr_addr.sa_data, g, 6);
        return ifp->if_ioctl(ifp, SIOCADDMULTI, &ifr);
    }
};

struct firmware_row {
    uint16_t bcd;
    const char* says;
    // Number of 0xFF writes expected: none when warm, three when cold.
    size_t segments;
};
class kue_firmware : public kue, public ::testing::WithParamInterface<firmware_row> {};

TEST_P(kue_firmware, GoesOnlyToAColdChip) {
    const firmware_row& r = GetParam();
    usbfake::device_model* m = kue_model({r.bcd, 4});
    ASSERT_NE(enumerate(m), nullptr);
    const std::string text = host::console_take();
    EXPECT_NE(text.find(r.says), std::string::npos) << text;
    EXPECT_NE(text.find("kue0: Ethernet address 00:00:5e:00:53:10\n"), std::string::npos) << text;
    const auto segs = requests(m, 0xFF);
    ASSERT_EQ(segs.size(), r.segments);
    // The order matters as well as the content: the trigger restarts the chip, so the code and fix
    // segments must be in place before it.
    if (r.segments == 3) {
        EXPECT_EQ(segs[0].data, std::vector<uint8_t>(kue_code_seg, kue_code_seg + KUE_CODE_SEG_LEN));
        EXPECT_EQ(segs[1].data, std::vector<uint8_t>(kue_fix_seg, kue_fix_seg + KUE_FIX_SEG_LEN));
        EXPECT_EQ(segs[2].data, std::vector<uint8_t>(kue_trig_seg, kue_trig_seg + KUE_TRIG_SEG_LEN));
    }
    EXPECT_NE(ifunit("kue0"), nullptr);
}
INSTANTIATE_TEST_SUITE_P(kue, kue_firmware,
                         ::testing::Values(firmware_row{0x0202, "kue0: warm boot, no firmware download\n", 0},
                                           firmware_row{0x0100, "kue0: cold boot, downloading firmware\n", 3}),
                         [](const auto& i) { return i.param.segments ? "cold" : "warm"; });

TEST_F(kue, RefusedCodeSegmentLeavesNoInterface) {
    usbfake::device_model* m = kue_model({});
    // Refuses the code segment alone, recognised by its length. The two console lines are matched
    // as one string, so the driver must give up at once, without trying the fix segment. The
    // device itself still enumerates; it just gets no interface.
    m->stall = [](const usb_device_request_t& r) { return r.bRequest == 0xFF && UGETW(r.wLength) == 3838; };
    ASSERT_NE(enumerate(m), nullptr);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("kue0: failed to load code segment: STALLED\nkue0: loading firmware failed\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(ifunit("kue0"), nullptr);
}

TEST_F(kue, ReceivedLengthIsCutToTheTransfer) {
    struct usbd_device* dev;
    struct ifnet* ifp = up(kue_model({0x0202, 4}), &dev);
    ASSERT_NE(ifp, nullptr);
    struct row {
        unsigned prefix;
        uint32_t count;
        int frame;  // bytes handed up; -1 an input error; 0 nothing at all
    };
    // A frame is as long as its two-byte prefix says, but at most count - 2: prefix 1600 in 1000
    // bytes gives 998. Below 60 it is an input error, as with 59. A one-byte transfer cannot hold
    // the prefix and is passed over without being counted.
    const row rows[] = {
        {1600, 1000, 998}, {998, 1000, 998}, {100, 102, 100}, {60, 62, 60}, {59, 200, -1},
        {2000, 1536, 1534}, {60, 1, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.prefix);
        std::vector<uint8_t> t = pattern(r.count, static_cast<uint8_t>(r.prefix));
        t[0] = static_cast<uint8_t>(r.prefix);
        // A one-byte transfer has room for the low half of the prefix only.
        if (r.count > 1) t[1] = static_cast<uint8_t>(r.prefix >> 8);
        const uint64_t ierrors = ifp->if_ierrors;
        delivered.clear();
        receive(dev, t, r.count);
        if (r.frame > 0) {
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_EQ(bytes_of(delivered[0]), std::vector<uint8_t>(t.begin() + 2, t.begin() + 2 + r.frame));
            // Freed and cleared here, so that neither the next row nor TearDown frees it a second
            // time.
            m_freem(delivered[0]);
            delivered.clear();
        } else {
            EXPECT_TRUE(delivered.empty());
        }
        EXPECT_EQ(ifp->if_ierrors - ierrors, r.frame < 0 ? 1u : 0u);
        EXPECT_NE(pipe_of(dev, 0x81)->up_qhead, nullptr);  // resubmitted
    }
}

TEST_F(kue, TransmitRoundsToSixtyFourWithZeroPadding) {
    usbfake::device_model* m = kue_model({0x0202, 4});
    // Transfers stay queued until the test completes them through sent, so each frame can be
    // examined before the next one is started.
    m->hold_out = true;
    struct usbd_device* dev;
    struct ifnet* ifp = up(m, &dev);
    ASSERT_NE(ifp, nullptr);
    auto sent = [&] { usbfake::complete_head(&hc, pipe_of(dev, 0x02), {}, USBD_NORMAL_COMPLETION); };
    // A long frame first, so a short one after it would carry its bytes.
    const std::vector<uint8_t> big(1000, 0xAA);
    ASSERT_EQ(ifq_enqueue(ifp, packet(big)), 0);
    sent();
    struct row {
        size_t frame, transfer;
    };
    // The prefix and frame together are rounded up to 64: 62 + 2 just fits in 64, 63 + 2 is 65 and
    // takes 128, and 1514 + 2 is 1516 and takes 1536.
    for (const row& r : {row{60, 64}, row{62, 64}, row{63, 128}, row{1514, 1536}}) {
        SCOPED_TRACE(r.frame);
        m->out_data.clear();
        const std::vector<uint8_t> f = pattern(r.frame, 7);
        ASSERT_EQ(ifq_enqueue(ifp, packet(f)), 0);
        ASSERT_EQ(m->out_data.size(), 1u);
        const std::vector<uint8_t>& t = m->out_data[0];
        ASSERT_EQ(t.size(), r.transfer);
        EXPECT_EQ(t[0] | t[1] << 8, static_cast<int>(r.frame));
        EXPECT_EQ(std::vector<uint8_t>(t.begin() + 2, t.begin() + 2 + r.frame), f);
        // The padding must be written for each frame; otherwise the 0xAA bytes of the long frame
        // would still be in the buffer here.
        EXPECT_EQ(std::vector<uint8_t>(t.begin() + 2 + r.frame, t.end()),
                  std::vector<uint8_t>(r.transfer - 2 - r.frame, 0));
        sent();
    }
    EXPECT_EQ(ifp->if_opackets, 5u);
}

struct filter_row {
    unsigned capacity, groups;
    bool all;
};
class kue_filter : public kue, public ::testing::WithParamInterface<filter_row> {};

TEST_P(kue_filter, PerfectFilterHoldsUpToItsCapacity) {
    const filter_row& r = GetParam();
    usbfake::device_model* m = kue_model({0x0202, r.capacity});
    struct ifnet* ifp = up(m);
    ASSERT_NE(ifp, nullptr) << "a firmware of capacity " << r.capacity << " attaches";
    // Joining succeeds even beyond the capacity: the driver then opens the filter instead of
    // refusing the group.
    for (unsigned g = 0; g < r.groups; g++) EXPECT_EQ(add_group(ifp, static_cast<uint8_t>(g + 1)), 0);
    const int w = filter_word(m);
    // The interface flag and the chip's word must agree. Bit 0x02 and bit 0x10 exclude each other
    // here: either all multicast passes or the loaded list decides.
    EXPECT_EQ((ifp->if_flags & IFF_ALLMULTI) != 0, r.all);
    EXPECT_EQ((w & 0x02) != 0, r.all) << w;
    EXPECT_EQ((w & 0x10) != 0, !r.all) << w;
    const auto loads = requests(m, 0x01);
    if (!r.all && r.groups > 0) {
        ASSERT_FALSE(loads.empty());
        // The request's value is the number of addresses and its data their six bytes each. Each
        // load replaces the list, so the last one holds all groups. Byte 5 ends the first address,
        // and its value shows that the newest group comes first.
        EXPECT_EQ(loads.back().value, static_cast<int>(r.groups));
        ASSERT_EQ(loads.back().data.size(), 6u * r.groups);
        EXPECT_EQ(loads.back().data[5], r.groups);
    }
}
// Capacity 0: every group opens the chip to all multicast.
INSTANTIATE_TEST_SUITE_P(kue, kue_filter,
                         ::testing::Values(filter_row{0, 1, true}, filter_row{2, 2, false}, filter_row{2, 3, true},
                                           filter_row{0, 0, false}),
                         [](const auto& i) {
                             return "capacity" + std::to_string(i.param.capacity) + "_groups" +
                                    std::to_string(i.param.groups);
                         });

TEST_F(kue, DetachPostsTheDriverEvent) {
    ASSERT_NE(enumerate(kue_model({0x0202, 4})), nullptr);
    // Discards the events of the attach, so that what is found afterwards comes from the
    // disconnect.
    drain_events();
    EXPECT_EQ(usb_disconnect_port(&dummy, parent, CFDETACH_FORCE), 0);
    bool seen = false;
    for (const usb_event& e : drain_events())
        if (e.ue_type == USB_EVENT_DRIVER_DETACH && strcmp(e.u.ue_driver.ue_devname, "kue0") == 0) seen = true;
    EXPECT_TRUE(seen);
    EXPECT_EQ(ifunit("kue0"), nullptr);
}

// ---- upl

pktqueue_t* test_ip_pktq;
// The packet queue wants a handler for its soft interrupt. This one leaves the packets where they
// are, for queued to take out.
void no_handler(void*) {}

class upl : public uether {
protected:
    void SetUp() override {
        uether::SetUp();
        host::softints_enable(true);
    }
    void TearDown() override {
        // The interface goes first, so nothing can enqueue any more when the queue is drained and
        // destroyed. Clearing ip_pktq afterwards keeps the next test from reaching a freed queue.
        uether::TearDown();
        if (test_ip_pktq != nullptr) {
            while (struct mbuf* m = pktq_dequeue(test_ip_pktq)) m_freem(m);
            pktq_destroy(test_ip_pktq);
        }
        ip_pktq = test_ip_pktq = nullptr;
        host::softints_reset();
    }
    struct ifnet* up(usbfake::device_model* m, struct usbd_device** devp = nullptr) {
        struct usbd_device* dev = enumerate(m);
        EXPECT_NE(dev, nullptr);
        if (devp) *devp = dev;
        struct ifnet* ifp = ifunit("upl0");
        EXPECT_NE(ifp, nullptr) << host::console_take();
        if (ifp == nullptr) return nullptr;
        EXPECT_EQ(set_flags(ifp, IFF_UP), 0);
        EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
        return ifp;
    }
    // Empties the queue as it copies, which also makes room for the packets that follow.
    std::vector<std::vector<uint8_t>> queued() {
        std::vector<std::vector<uint8_t>> v;
        while (struct mbuf* m = pktq_dequeue(test_ip_pktq)) {
            v.push_back(bytes_of(m));
            m_freem(m);
        }
        return v;
    }
};

TEST_F(upl, PointToPointLinkOfTheCable) {
    struct ifnet* ifp = up(model(0x067B, 0x0001, 0x0100));
    ASSERT_NE(ifp, nullptr);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("upl0 at uhub0 port 1\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Ethernet address"), std::string::npos) << "a cable has no station address:\n" << text;
    // Up and running are masked out because bringing the interface up has set them; the rest is
    // what the attach chose.
    EXPECT_EQ(ifp->if_flags & ~(IFF_UP | IFF_RUNNING), 0x0890);
    EXPECT_EQ(ifp->if_mtu, 1024u);
    EXPECT_EQ(ifp->if_type, IFT_OTHER);
    struct row {
        int mtu, error;
    };
    // The rows act on one interface in turn. 1024 is the largest MTU taken, and a refused value
    // must leave the old one, so 576 is still in force after 4096 fails.
    for (const row& r : {row{1025, EINVAL}, row{1024, 0}, row{576, 0}, row{4096, EINVAL}}) {
        struct ifreq ifr {};
        ifr.ifr_mtu = r.mtu;
        EXPECT_EQ(ifp->if_ioctl(ifp, SIOCSIFMTU, &ifr), r.error) << r.mtu;
    }
    EXPECT_EQ(ifp->if_mtu, 576u);
}

TEST_F(upl, PacketsGoUpWholeUntilTheQueueIsFull) {
    // Room for two packets, so the third receive below meets a full queue.
    ip_pktq = test_ip_pktq = pktq_create(2, no_handler, nullptr);
    struct usbd_device* dev;
    struct ifnet* ifp = up(model(0x067B, 0x0000, 0x0100), &dev);
    ASSERT_NE(ifp, nullptr);
    // The middle packet is empty. It still counts as a packet and takes up one of the two places.
    const std::vector<uint8_t> a = pattern(1024, 1), b = pattern(0, 2), c = pattern(84, 3);
    receive(dev, a, 1024);
    receive(dev, b, 0);
    receive(dev, c, 84);
    EXPECT_EQ(ifp->if_ipackets, 3u);
    EXPECT_EQ(ifp->if_iqdrops, 1u);
    // Bytes count only for queued packets: 1024 + 0, without the 84 of the dropped one, although
    // that one is included in the packet count.
    EXPECT_EQ(ifp->if_ibytes, 1024u);
    EXPECT_EQ(ifp->if_ierrors, 0u);
    const auto got = queued();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1], b);
    // With the queue drained the next packet is accepted, so the drop did not stop the receive
    // pipe.
    receive(dev, c, 84);
    ASSERT_EQ(queued(), std::vector<std::vector<uint8_t>>{c});
}

TEST_F(upl, TransferLongerThanTheBufferIsAnInputError) {
    ip_pktq = test_ip_pktq = pktq_create(8, no_handler, nullptr);
    struct usbd_device* dev;
    struct ifnet* ifp = up(model(0x067B, 0x0000, 0x0100), &dev);
    ASSERT_NE(ifp, nullptr);
    // The data fills the buffer exactly while the count claims one byte more. The packet is
    // dropped whole, and the transfer must be queued again afterwards.
    receive(dev, pattern(1024, 9), 1025);
    EXPECT_EQ(ifp->if_ierrors, 1u);
    EXPECT_TRUE(queued().empty());
    EXPECT_NE(pipe_of(dev, 0x81)->up_qhead, nullptr);
}

TEST_F(upl, PacketsLongerThanTheBufferAreNotSent) {
    usbfake::device_model* m = model(0x067B, 0x0000, 0x0100);
    m->hold_out = true;
    struct usbd_device* dev;
    struct ifnet* ifp = up(m, &dev);
    ASSERT_NE(ifp, nullptr);
    const std::vector<uint8_t> full = pattern(1024, 4), over = pattern(1500, 5), small = pattern(40, 6);
    // if_output accepts all three, the 1500-byte one included; it fails only when the driver comes
    // to send it. It is then counted as an output error, and the small packet behind it still goes
    // out.
    for (const auto& p : {full, over, small}) ASSERT_EQ(ifp->if_output(ifp, packet(p), nullptr, nullptr), 0);
    for (int i = 0; i < 3; i++) usbfake::complete_head(&hc, pipe_of(dev, 0x02), {}, USBD_NORMAL_COMPLETION);
    ASSERT_EQ(m->out_data.size(), 2u);
    EXPECT_EQ(m->out_data[0], full);
    EXPECT_EQ(m->out_data[1], small);
    EXPECT_EQ(ifp->if_oerrors, 1u);
    EXPECT_EQ(ifp->if_opackets, 2u);
}

TEST_F(upl, MulticastRequestsFail) {
    struct ifnet* ifp = up(model(0x067B, 0x0000, 0x0100));
    ASSERT_NE(ifp, nullptr);
    struct ifreq ifr {};
    ifr.ifr_addr.sa_family = AF_INET;
    // The error's value is left open; what matters is that a link without a multicast filter does
    // not report success.
    EXPECT_NE(ifp->if_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
}

}  // namespace
