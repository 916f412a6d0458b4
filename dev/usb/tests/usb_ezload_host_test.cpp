// The EZ-USB loader and the YAP handset's driver, on the fake controller:
// the chunking of records, the CPU hold around a download, and what a
// refused request leaves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev/usb/ezload.h"
#include "dev/usb/tests/usb_test_tree.h"
#include "tests/host/host_kernel.h"

// Runs the loader and the uyap attach against device models that log their control writes, then
// compares the log with the records expected. The fixture's handset model carries the ids that
// make uyap attach, and writes() reduces a model's log to loader requests. A stalled request never
// enters that log, because the fake controller records a write after it has succeeded, so the
// refusal tests read off what was delivered. Expected image bytes come from uyap_firmwares itself.
extern const struct ezdata* uyap_firmwares[];

namespace {

using usbtest::usb_tree;

struct write_seen {
    int value, length;
    std::vector<uint8_t> data;
};

class usb_ezload : public usb_tree {
public:
    usbfake::device_model* keep_handset() { return keep(handset()); }
    struct usbd_device* enumerate_handset(usbfake::device_model* m) { return enumerate(m); }

    // The loader's writes a model answered, in order, with their data stages.
    std::vector<write_seen> writes(const usbfake::device_model* m) {
        std::vector<write_seen> w;
        for (const auto& c : m->control_out) {
            if (c.type != UT_WRITE_VENDOR_DEVICE || c.request != EZLOAD_REQUEST) continue;
            EXPECT_EQ(c.index, 0);
            w.push_back({c.value, static_cast<int>(c.data.size()), c.data});
        }
        return w;
    }
    std::unique_ptr<usbfake::device_model> handset() {
        auto m = plain_device();
        m->ddesc = usbfake::device_desc(0x1527, 0x0200, 0x0001, 0xff, 1, 64);
        // With no strings to read, the attach line names the device by number, which is the text
        // the handset test looks for.
        m->strings.clear();
        return m;
    }
};

TEST_F(usb_ezload, RecordsGoInChunksOfSixteenAtTheirAddresses) {
    usbfake::device_model* m = keep(plain_device());
    struct usbd_device* dev = enumerate(m);
    ASSERT_NE(dev, nullptr);
    uint8_t a[40], b[3] = {7, 8, 9};
    // Bytes run 1 to 40, so each chunk differs and one sent from the wrong offset shows: the
    // second must be 17 to 32.
    for (int i = 0; i < 40; i++) a[i] = static_cast<uint8_t>(i + 1);
    // The zero length ends the list. 40 bytes split into 16, 16 and 8, and the next record opens a
    // chunk of its own instead of filling the short one.
    const struct ezdata recs[] = {{40, 0x1000, a}, {3, 0x2000, b}, {0, 0, nullptr}};
    ASSERT_EQ(ezload_download(dev, recs), USBD_NORMAL_COMPLETION);
    const std::vector<write_seen> w = writes(m);
    ASSERT_EQ(w.size(), 4u);
    const int want[][2] = {{0x1000, 16}, {0x1010, 16}, {0x1020, 8}, {0x2000, 3}};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(w[i].value, want[i][0]) << i;
        EXPECT_EQ(w[i].length, want[i][1]) << i;
    }
    EXPECT_EQ(w[1].data, std::vector<uint8_t>(a + 16, a + 32));
    EXPECT_EQ(w[3].data, std::vector<uint8_t>(b, b + 3));
}

TEST_F(usb_ezload, HandsetGetsItsImageBetweenHoldAndRelease) {
    usbfake::device_model* m = keep(handset());
    struct usbd_device* dev = enumerate(m);
    ASSERT_NE(dev, nullptr);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("uyap0 at uhub0 port 1\nuyap0: vendor 0x1527 product 0x0200, rev 1.10/0.01, addr 2\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("error"), std::string::npos) << text;

    const std::vector<write_seen> w = writes(m);
    // Hold, at least one image write, release; front() and back() also need a non-empty vector.
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(w.front().value, EZLOAD_CPUCS);
    EXPECT_EQ(w.front().data, std::vector<uint8_t>{1});
    EXPECT_EQ(w.back().value, EZLOAD_CPUCS);
    EXPECT_EQ(w.back().data, std::vector<uint8_t>{0});

    // Between them, the image record by record, as the device's memory sees it.
    size_t recs = 0, bytes = 0, i = 1;
    for (const struct ezdata* d = uyap_firmwares[0]; d->length != 0; d++, recs++) {
        for (unsigned off = 0; off < d->length; off += EZLOAD_CHUNK, i++) {
            // Stops before w[i] could be the release or lie past the end.
            ASSERT_LT(i, w.size() - 1);
            const unsigned len = d->length - off < EZLOAD_CHUNK ? d->length - off : EZLOAD_CHUNK;
            EXPECT_EQ(w[i].value, d->address + off);
            ASSERT_EQ(w[i].data, std::vector<uint8_t>(d->data + off, d->data + off + len));
            bytes += len;
        }
    }
    // i began at 1, past the hold, so ending on the release proves that nothing extra was sent.
    EXPECT_EQ(i, w.size() - 1);
    // The loop takes its expectations from the table, so a shortened table would still match;
    // these totals pin the table.
    EXPECT_EQ(recs, 598u);
    EXPECT_EQ(bytes, 8339u);
    EXPECT_EQ(uyap_firmwares[1], nullptr);
}

// The handset refuses the first loader write to this address; what it was
// sent before that is returned.
std::vector<write_seen> refused_at(usb_ezload& t, int value) {
    usbfake::device_model* m = t.keep_handset();
    int refused = 0;
    m->stall = [value, &refused](const usb_device_request_t& r) {
        // Once refused is set the same address is answered, so a later write to it would appear in
        // the log.
        if (r.bmRequestType != UT_WRITE_VENDOR_DEVICE || UGETW(r.wValue) != value || refused) return false;
        return ++refused != 0;
    };
    struct usbd_device* dev = t.enumerate_handset(m);
    const std::string text = host::console_take();
    EXPECT_NE(dev, nullptr) << text;
    EXPECT_EQ(refused, 1);
    EXPECT_NE(text.find("uyap0: download ezdata error: STALLED\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("complete"), std::string::npos) << text;
    // The hook holds a reference to the local refused and must not outlive this call.
    m->stall = nullptr;
    return t.writes(m);
}

// An empty log also shows that no release followed: it goes to the same address and would have
// been answered.
TEST_F(usb_ezload, RefusedHoldLoadsNothing) { EXPECT_TRUE(refused_at(*this, EZLOAD_CPUCS).empty()); }

TEST_F(usb_ezload, RefusedWriteLeavesTheCpuHeld) {
    // The third record (address 9) is refused: the hold and two records went.
    const std::vector<write_seen> w = refused_at(*this, 0x0009);
    // Exactly three writes means no release came after the failure.
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].value, EZLOAD_CPUCS);
    EXPECT_EQ(w[0].data, std::vector<uint8_t>{1});
    EXPECT_EQ(w[1].value, 0x0000);
    EXPECT_EQ(w[2].value, 0x0001);
}

}  // namespace
