// The generic USB device on the host: its rings' arithmetic alone, and
// the driver over the emulator's OHCI and test device (read-ahead that
// fills and restarts, ring sizes, the refused requests, an alternate
// setting changed beside open nodes).

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "dev/usb/tests/hid_harness.h"
#include "dev/usb/ugen_ring.h"
#include "dev/usb/usbdivar.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/vnode.h"

extern const struct cdevsw ugen_cdevsw;

namespace {

using bytes = std::vector<uint8_t>;

// ---- The isochronous ring.

// A stream fed in requests of frames (each frame `packet` apart in the
// request buffer, frlen bytes of it received) into a ring of `size`
// bytes, with reads of `read` bytes after some requests; what the reader
// gets must be the stream in order, less only the oldest bytes a full
// ring had to give up.
struct isoc_case {
    const char* name;
    size_t size, packet;
    std::vector<std::vector<uint16_t>> requests;
    std::vector<size_t> reads;  // after request i, read this many (0: none)
    size_t expect_held;         // bytes left for the final read
};

TEST(ugen_ring, IsochronousReaderLosesOnlyTheOldestBytes) {
    const isoc_case cases[] = {
        {"fits", 64, 8, {{8, 8, 8, 8}}, {0}, 32},
        {"short frames take only what came", 64, 8, {{3, 0, 8, 1}}, {0}, 12},
        {"a frame longer than its slot is cut", 64, 8, {{200, 8}}, {0}, 16},
        {"overflow with the reader after fill", 64, 8, {{8, 8, 8, 8, 8, 8, 8}, {8, 8, 8, 8}, {8, 8, 8, 8}}, {40, 0, 0}, 63},
        // The writer wraps past the ring's end onto the reader's unread
        // start: the reader must move on, not keep bytes now overwritten.
        {"overflow wrapping onto an unread start", 64, 8, {{8, 8, 8, 8, 8, 8, 8}, {8, 8, 8}}, {4, 0}, 63},
        {"exactly full", 64, 8, {{8, 8, 8, 8, 8, 8, 8, 7}}, {0}, 63},
    };
    for (const isoc_case& c : cases) {
        SCOPED_TRACE(c.name);
        bytes ring(c.size, 0xee);
        size_t cur = 0, fill = 0;
        bytes stream, got;
        uint8_t next = 1;
        for (size_t r = 0; r < c.requests.size(); r++) {
            const auto& fr = c.requests[r];
            bytes buf(fr.size() * c.packet, 0);
            for (size_t i = 0; i < fr.size(); i++) {
                const size_t n = fr[i] < c.packet ? fr[i] : c.packet;
                for (size_t k = 0; k < n; k++) {
                    buf[i * c.packet + k] = next;
                    stream.push_back(next++);
                }
                for (size_t k = n; k < c.packet; k++) buf[i * c.packet + k] = 0xaa;  // never taken
            }
            ugen_ring::isoc_collect(ring.data(), c.size, &cur, &fill, buf.data(), c.packet, fr.data(),
                                    (int)fr.size());
            if (c.reads[r] != 0) {
                bytes b(c.reads[r]);
                ugen_ring::get(ring.data(), c.size, &cur, b.data(), c.reads[r]);
                got.insert(got.end(), b.begin(), b.end());
            }
        }
        const size_t held = ugen_ring::held(cur, fill, c.size);
        EXPECT_EQ(held, c.expect_held);
        bytes tail(held);
        ugen_ring::get(ring.data(), c.size, &cur, tail.data(), held);
        // What was read early is the stream's start; what is left is its newest end.
        EXPECT_EQ(got, bytes(stream.begin(), stream.begin() + (long)got.size()));
        ASSERT_LE(held, stream.size());
        EXPECT_EQ(tail, bytes(stream.end() - (long)held, stream.end()));
    }
}

// ---- The driver over the test device.

constexpr unsigned long kSetShortXfer = 0x80045571UL, kSetTimeout = 0x80045572UL, kSetBulkRa = 0x80045573UL,
                        kSetBulkWb = 0x80045574UL,
                        kSetBulkRaOpt = 0x80085575UL, kSetBulkWbOpt = 0x80085576UL, kSetConfig = 0x80045565UL,
                        kSetAltInterface = 0xc00c5567UL, kDoRequest = 0xc018556fUL;

struct ctl_request {
    int addr;
    usb_device_request_t req;
    void* data;
    int flags;
    int actlen;
};

class ugen_dev : public hidtest::hid_harness {
protected:
    void SetUp() override {
        hid_harness::SetUp();
        usbd_status st;
        ASSERT_TRUE(start("ohci", {"test,at=1"}, &st));
        ASSERT_TRUE(attach_root());
        text = console();
        ASSERT_NE(text.find("ugen0 at uhub0 port 1\n"), std::string::npos) << text;
    }
    void TearDown() override {
        for (auto [d, f] : opened) ugen_cdevsw.d_close(d, f, 0, curlwp);
        hid_harness::TearDown();
    }
    dev_t node(int ep) { return devsw_dev(72, static_cast<uint32_t>(ep)); }
    int open(int ep, int flags) {
        const int e = ugen_cdevsw.d_open(node(ep), flags, 0, curlwp);
        if (e == 0) opened.push_back({node(ep), flags});
        return e;
    }
    bytes read(int ep, size_t n, int flag, int* err) {
        bytes b(n);
        size_t done;
        *err = hidtest::cdev_io(ugen_cdevsw.d_read, node(ep), b.data(), n, UIO_READ, flag, &done);
        b.resize(done);
        return b;
    }
    int write(int ep, const bytes& data) {
        bytes b = data;
        size_t done;
        return hidtest::cdev_io(ugen_cdevsw.d_write, node(ep), b.data(), b.size(), UIO_WRITE, 0, &done);
    }
    int ioctl(int ep, unsigned long cmd, void* data, int flag = FREAD | FWRITE) {
        return ugen_cdevsw.d_ioctl(node(ep), cmd, data, flag, curlwp);
    }
    // The loopback bytes the device still holds (its statistics request).
    uint32_t held() {
        uint32_t stats[4] = {};
        usb_device_request_t r = {UT_READ_VENDOR_DEVICE, 0x01, {0, 0}, {0, 0}, {16, 0}};
        EXPECT_EQ(usbd_do_request(device(2), &r, stats), USBD_NORMAL_COMPLETION);
        return stats[3];
    }
    static bytes pattern(size_t n, uint8_t seed) {
        bytes b(n);
        for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 7 + i / 251);
        return b;
    }
    std::string text;
    std::vector<std::pair<dev_t, int>> opened;
};

TEST_F(ugen_dev, FullReadAheadRingStopsTheDeviceAndReadingRestartsIt) {
    ASSERT_EQ(open(1, FWRITE), 0);
    ASSERT_EQ(open(2, FREAD), 0);
    int opt[2] = {256, 64};
    ASSERT_EQ(ioctl(2, kSetBulkRaOpt, opt), 0);
    int on = 1;
    ASSERT_EQ(ioctl(2, kSetBulkRa, &on), 0);
    const bytes sent = pattern(1024, 3);
    ASSERT_EQ(write(1, sent), 0);
    run_ms(200);
    // The ring took 256 bytes and stopped asking: the rest waits in the device.
    EXPECT_EQ(held(), 1024u - 256u);
    int err;
    bytes got = read(2, 128, IO_NDELAY, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got.size(), 128u);
    run_ms(200);
    EXPECT_EQ(held(), 1024u - 256u - 128u) << "reading made room and the read-ahead went on for it";
    // A read waits until it has all it asked for.
    while (got.size() < sent.size()) {
        bytes more = read(2, 448, 0, &err);
        ASSERT_EQ(err, 0);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(got, sent);
    EXPECT_EQ(held(), 0u);
    read(2, 16, IO_NDELAY, &err);
    EXPECT_EQ(err, EWOULDBLOCK) << "an empty ring does not wait when asked not to";
}

TEST_F(ugen_dev, RingSizesOutsideTheLimitsAreRefused) {
    ASSERT_EQ(open(1, FWRITE), 0);
    ASSERT_EQ(open(2, FREAD), 0);
    struct {
        int ring, request, want;
    } rows[] = {
        {0, 1, EINVAL}, {1048577, 1024, EINVAL}, {1024, 1025, EINVAL}, {1024, 0, EINVAL},
        {-1, 1, EINVAL}, {1, 1, 0},             {1048576, 1024, 0},   {1048576, 1048576, 0},
    };
    for (const auto& r : rows) {
        int opt[2] = {r.ring, r.request};
        EXPECT_EQ(ioctl(2, kSetBulkRaOpt, opt), r.want) << r.ring << "/" << r.request;
        EXPECT_EQ(ioctl(1, kSetBulkWbOpt, opt), r.want) << r.ring << "/" << r.request;
    }
    int opt[2] = {1024, 64};
    EXPECT_EQ(ioctl(0, kSetBulkRaOpt, opt), EINVAL) << "not on the control node";
}

TEST_F(ugen_dev, RequestsThatWouldChangeTheDeviceUnderTheCoreAreRefused) {
    ASSERT_EQ(open(0, FREAD | FWRITE), 0);
    ASSERT_EQ(open(0, FREAD), 0) << "the control node opens more than once";
    uint8_t buf[64];
    struct {
        uint8_t type, request;
        uint16_t value, length;
        int flag, want;
    } rows[] = {
        {UT_WRITE_DEVICE, UR_SET_ADDRESS, 5, 0, FREAD | FWRITE, EINVAL},
        {UT_WRITE_DEVICE, UR_SET_CONFIG, 2, 0, FREAD | FWRITE, EINVAL},
        {UT_WRITE_INTERFACE, UR_SET_INTERFACE, 1, 0, FREAD | FWRITE, EINVAL},
        {UT_READ_VENDOR_DEVICE, 0x04, 0, 32768, FREAD | FWRITE, EINVAL},
        {UT_READ_VENDOR_DEVICE, 0x04, 0, 16, FREAD, EPERM},
        {UT_READ_VENDOR_DEVICE, 0x04, 0, 16, FREAD | FWRITE, 0},
    };
    for (const auto& r : rows) {
        ctl_request cr{};
        cr.req.bmRequestType = r.type;
        cr.req.bRequest = r.request;
        USETW(cr.req.wValue, r.value);
        USETW(cr.req.wLength, r.length);
        cr.data = buf;
        memset(buf, 0xee, sizeof buf);
        EXPECT_EQ(ioctl(0, kDoRequest, &cr, r.flag), r.want) << (int)r.type << "/" << (int)r.request;
        if (r.want == 0) {
            EXPECT_EQ(cr.actlen, 16);
            for (int i = 0; i < 16; i++) EXPECT_EQ(buf[i], i);
        }
    }
    EXPECT_EQ(device(2)->ud_config, 1) << "the refused SET_CONFIGURATION never reached the device";
    int conf = 2;
    ASSERT_EQ(open(1, FWRITE), 0);
    EXPECT_EQ(ioctl(0, kSetConfig, &conf), EBUSY) << "a data node is open";
    EXPECT_EQ(ioctl(0, kSetConfig, &conf, FREAD), EPERM);
    int t = 100;
    EXPECT_EQ(ioctl(0, kSetTimeout, &t), 0);
    EXPECT_EQ(ioctl(0, kSetShortXfer, &t), EINVAL) << "a data node's command";
}

TEST_F(ugen_dev, AlternateSettingOfOneInterfaceLeavesTheOthersOpenNodesWorking) {
    ASSERT_EQ(open(1, FWRITE), 0);
    ASSERT_EQ(open(2, FREAD), 0);
    int on = 1;
    ASSERT_EQ(ioctl(2, kSetShortXfer, &on), 0);
    int ai[3] = {-1, 1, 1};  // interface 1, alternate 1: the isochronous pair
    ASSERT_EQ(ioctl(0, kSetAltInterface, ai), 0);
    const bytes sent = pattern(200, 9);
    ASSERT_EQ(write(1, sent), 0);
    bytes got;
    int err = 0;
    while (got.size() < sent.size() && err == 0) {
        bytes more = read(2, 64, 0, &err);
        got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got, sent);
    // The new setting's endpoints are there; isochronous OUT is not for writing.
    EXPECT_EQ(open(5, FWRITE), EINVAL);
    ASSERT_EQ(open(4, FREAD), 0);
    run_ms(50);
    bytes iso = read(4, 512, IO_NDELAY, &err);
    EXPECT_EQ(err, 0);
    ASSERT_GE(iso.size(), 256u);
    for (size_t p = 128; p + 128 <= iso.size(); p += 128)
        EXPECT_EQ((uint8_t)(iso[p] - iso[p - 128]), 1) << "consecutive packets at " << p;
}

}  // namespace

namespace {

TEST_F(ugen_dev, WriteBehindAndReadAheadCarryMoreThanTheirRingsInOrder) {
    ASSERT_EQ(open(1, FWRITE), 0);
    ASSERT_EQ(open(2, FREAD), 0);
    int opt[2] = {4096, 512};
    ASSERT_EQ(ioctl(1, kSetBulkWbOpt, opt), 0);
    ASSERT_EQ(ioctl(2, kSetBulkRaOpt, opt), 0);
    int on = 1;
    ASSERT_EQ(ioctl(1, kSetBulkWb, &on), 0);
    ASSERT_EQ(ioctl(2, kSetBulkRa, &on), 0);
    // The last packet is short: it ends the last read-ahead transfer.
    const bytes sent = pattern(7999, 5);
    ASSERT_EQ(write(1, sent), 0);
    int err;
    bytes got = read(2, sent.size(), 0, &err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(got, sent);
}

}  // namespace
