// The ADMtek (aue) and CATC (cue) USB Ethernet drivers: frame checks,
// hashes, the match rule and the filter thread's hand-shake.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "dev/usb/if_auereg.h"
#include "dev/usb/if_cuereg.h"
#include "dev/usb/tests/uether_fixture.h"
#include "dev/usb/usbdivar.h"
#include "net/if.h"
#include "sys/lwp.h"
#include "sys/mbuf.h"
#include "sys/percpu.h"
#include "sys/sysctl.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "uvm/uvm_extern.h"

#include "lib/libkern/libkern.h"

// Checks the two Ethernet drivers from the host, without a device. Table-driven cases call the
// hash, frame-length and match functions directly, and a small thread loop runs under the host
// scheduler to test the filter hand-shake. The later cases build an adapter around a softc, call
// the driver's ops as the shared Ethernet layer would, and look at the delivered frames, the
// interface counters and the filter table.
int aue_match(device_t, struct cfdata*, void*);
int cue_match(device_t, struct cfdata*, void*);

namespace {

struct addr_hash {
    uint8_t addr[6];
    unsigned aue, cue;  // ~zlib.crc32(addr) & 0x3f, & 0x1ff
};
// Both columns come from one CRC, so the first is the low six bits of the second: 510 & 0x3f = 62.
// A new row must keep to that.
const addr_hash kHashes[] = {
    {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 62, 510},
    {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 31, 415},
    {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 63, 255},
    {{0x01, 0x00, 0x5e, 0x7f, 0x00, 0x01}, 19, 147},
    {{0x01, 0x80, 0xc2, 0x00, 0x00, 0x00}, 38, 486},
    {{0xcf, 0x00, 0x00, 0x00, 0x00, 0x00}, 61, 61},
};

TEST(aue_hash, LowSixBitsOfTheLittleEndianCrc) {
    for (const auto& h : kHashes) EXPECT_EQ(aue_mchash(h.addr), h.aue) << unsigned(h.addr[0]);
}

TEST(cue_hash, LowNineBitsOfTheLittleEndianCrc) {
    for (const auto& h : kHashes) EXPECT_EQ(cue_crc(h.addr), h.cue) << unsigned(h.addr[0]);
}

// A transfer: frame bytes, the CRC, then length, status, reserved.
std::vector<uint8_t> aue_transfer(uint32_t total, uint8_t status) {
    // At least one byte is allocated, so that data() has something to point at even for a total of
    // 0. Below 4 bytes there is no room for the trailer and only filler is returned.
    std::vector<uint8_t> b(total ? total : 1, 0x5a);
    if (total >= 4) {
        b[total - 4] = uint8_t(total - 8);
        b[total - 3] = uint8_t((total - 8) >> 8);
        b[total - 2] = status;
        b[total - 1] = 0;
    }
    return b;
}

// An accepted transfer loses 8 bytes, 4 of CRC and 4 of trailer: 72 gives 64 and 9 gives 1, while
// 8 leaves nothing and is refused. 1536 is the largest total taken. Status bits 0x02 to 0x10
// refuse the frame; 0xe1 has none of them and passes.
TEST(aue_rx, TransferLengthsAndStatusBits) {
    struct row {
        uint32_t total;
        uint8_t status;
        int want;
    } rows[] = {
        {72, 0x00, 64},  {8, 0x00, -1},   {4, 0x00, -1},   {9, 0x00, 1},     {1536, 0x00, 1528},
        {1537, 0x00, -1}, {72, 0x02, -1}, {72, 0x04, -1},  {72, 0x08, -1},   {72, 0x10, -1},
        {72, 0x01, 64},  {72, 0x20, 64},  {72, 0xe1, 64},
    };
    for (const auto& r : rows) {
        const auto b = aue_transfer(r.total, r.status);
        EXPECT_EQ(aue_rx_frame_len(b.data(), r.total), r.want) << r.total << " status " << unsigned(r.status);
    }
}

// The driver's match entry on a device record of these ids and class.
int match_device(int (*match)(device_t, struct cfdata*, void*), uint16_t vendor, uint16_t product, uint8_t cls) {
    static struct usbd_device dev;
    // The record is static, so it is cleared on each call to keep one row's ids from reaching the
    // next.
    memset(&dev, 0, sizeof dev);
    dev.ud_ddesc.bDeviceClass = cls;
    USETW(dev.ud_ddesc.idVendor, vendor);
    USETW(dev.ud_ddesc.idProduct, product);
    struct usb_attach_arg uaa = {};
    // The ids and class go into both the attach arguments and the device descriptor, so a match
    // function finds the same values whichever it reads.
    uaa.vendor = vendor;
    uaa.product = product;
    uaa.class_ = cls;
    uaa.device = &dev;
    return match(nullptr, nullptr, &uaa);
}

// The ids 0x050D:0x0121 match with class 0 only, while 0x07A6:0x8515 matches with class 0xff as
// well, so the class rule belongs to one device and not to the whole table.
TEST(aue_match, BelkinConverterOnlyWithDeviceClassZero) {
    struct row {
        uint16_t vendor, product;
        uint8_t cls;
        int want;
    } rows[] = {
        {0x050D, 0x0121, 0x00, UMATCH_VENDOR_PRODUCT}, {0x050D, 0x0121, 0xff, UMATCH_NONE},
        {0x050D, 0x0121, 0x02, UMATCH_NONE},           {0x07A6, 0x8515, 0xff, UMATCH_VENDOR_PRODUCT},
        {0x07A6, 0x8515, 0x00, UMATCH_VENDOR_PRODUCT}, {0x050D, 0x0122, 0x00, UMATCH_NONE},
        {0x0423, 0x000A, 0x00, UMATCH_NONE},
    };
    for (const auto& r : rows)
        EXPECT_EQ(match_device(aue_match, r.vendor, r.product, r.cls), r.want) << std::hex << r.vendor << ":"
                                                                                << r.product << " class " << int(r.cls);
}

// 0x000B lies between two listed products and must not match; the last row is a device of the
// other driver.
TEST(cue_match, TheThreeRows) {
    struct row {
        uint16_t vendor, product;
        int want;
    } rows[] = {
        {0x0423, 0x000A, UMATCH_VENDOR_PRODUCT}, {0x0423, 0x000C, UMATCH_VENDOR_PRODUCT},
        {0x08D1, 0x0001, UMATCH_VENDOR_PRODUCT}, {0x0423, 0x000B, UMATCH_NONE},
        {0x07A6, 0x8515, UMATCH_NONE},
    };
    for (const auto& r : rows) EXPECT_EQ(match_device(cue_match, r.vendor, r.product, 0), r.want) << r.product;
}

TEST(aue_devs, TableRowsAndFlags) {
    // The exact row count is pinned, so adding or removing a device means changing this number
    // too.
    EXPECT_EQ(aue_ndevs, 62u);
    struct row {
        uint16_t vendor, product, flags;
    } rows[] = {
        {0x0506, 0x4601, AUE_FLAG_PII},
        {0x07B8, 0x110C, AUE_FLAG_PNA | AUE_FLAG_PII},
        {0x2001, 0x200C, AUE_FLAG_LSYS | AUE_FLAG_PII},
        {0x066B, 0x2204, AUE_FLAG_LSYS | AUE_FLAG_PNA},
        {0x07A6, 0x0986, AUE_FLAG_PNA},
        {0x15E8, 0x9100, 0},
    };
    for (const auto& r : rows) {
        // The lookup steps through the table by the size of a whole row but returns a pointer to
        // the embedded id record. The cast back holds only while aue_dev is the first member of
        // aue_type.
        const auto* t = (const aue_type*)usb_match_device(&aue_devs[0].aue_dev, aue_ndevs, sizeof aue_devs[0],
                                                          r.vendor, r.product);
        // Stops the test here, since the next line reads through the pointer.
        ASSERT_NE(t, nullptr) << r.product;
        EXPECT_EQ(t->aue_flags, r.flags) << r.product;
    }
}

// A frame needs at least 14 bytes, and its prefix plus 2 may not exceed the bytes received: 60 in
// 62 fits, 61 in 62 doesn't. Surplus bytes are ignored, so 60 in 200 still gives 60.
TEST(cue_rx, LengthPrefixAgainstTheBytesReceived) {
    struct row {
        uint16_t prefix;
        uint32_t total;
        int want;
    } rows[] = {
        {13, 15, -1}, {14, 16, 14},     {60, 62, 60},       {1514, 1516, 1514}, {100, 52, -1},
        {61, 62, -1}, {60, 200, 60},    {0xffff, 1536, -1}, {14, 1, -1},        {14, 0, -1},
    };
    for (const auto& r : rows) {
        // Two spare bytes let the prefix be written even when the total is 0 or 1; the function is
        // still told the smaller total.
        std::vector<uint8_t> b(r.total + 2, 0);
        b[0] = uint8_t(r.prefix);
        b[1] = uint8_t(r.prefix >> 8);
        EXPECT_EQ(cue_rx_frame_len(b.data(), r.total), r.want) << r.prefix << " in " << r.total;
    }
}

// The filter thread's loop; its first round sees another change come in
// (a group joined while the filter is being written).
struct mc_fixture {
    aue_mcsync sync;
    int rounds = 0;
};

// Runs until aue_mcsync_next returns false, then reports its exit. Waking itself in round one
// stands for a change that arrives while the thread is busy, when no one is waiting for the
// signal.
void mc_loop(void* arg) {
    auto* f = static_cast<mc_fixture*>(arg);
    while (aue_mcsync_next(&f->sync)) {
        if (++f->rounds == 1) aue_mcsync_wake(&f->sync);
    }
    aue_mcsync_exit(&f->sync);
}

TEST(aue_mcthread, ChangeMadeDuringARoundGetsARoundOfItsOwn) {
    mc_fixture f;
    aue_mcsync_init(&f.sync);
    struct lwp* l = host::thread_start("aue0-mc", mc_loop, &f, PRI_KERNEL);
    host::run_ready();
    // The thread has run up to its first wait here; it must not count a round before it is woken.
    EXPECT_EQ(f.rounds, 0) << "a round before any change";
    aue_mcsync_wake(&f.sync);
    host::run_ready();
    // One round for the wake above and one for the wake made inside the first round. A result of 1
    // would mean that the second request was swallowed.
    EXPECT_EQ(f.rounds, 2) << "the change made during the first round was lost";
    aue_mcsync_close(&f.sync);
    // Accepts a thread that ended during the close as well as one that needs another turn of the
    // scheduler.
    EXPECT_TRUE(host::thread_done(l) || (host::run_ready(), host::thread_done(l)));
    EXPECT_EQ(f.rounds, 2);
    // Comes last, after the thread is known to be done, because the loop uses the sync record up
    // to its exit call.
    aue_mcsync_destroy(&f.sync);
}

// Here no change is ever signalled: the close alone has to get the thread out of its wait, without
// a filter round on the way.
TEST(aue_mcthread, CloseEndsAnIdleThreadAndWaitsForIt) {
    mc_fixture f;
    aue_mcsync_init(&f.sync);
    struct lwp* l = host::thread_start("aue0-mc", mc_loop, &f, PRI_KERNEL);
    host::run_ready();
    aue_mcsync_close(&f.sync);
    host::run_ready();
    EXPECT_TRUE(host::thread_done(l));
    EXPECT_EQ(f.rounds, 0);
    aue_mcsync_destroy(&f.sync);
}

// ---- The chips' hooks on a softc without a device (requests to a dying
// device do nothing), the frames handed up captured.

union aue_cue {
    struct aue_softc aue;
    struct cue_softc cue;
};
// One storage for either driver's softc; the ops passed in decide which member is live, so a test
// must read the member that belongs to its ops.
struct adapter : uether_fixture::adapter<aue_cue> {
    explicit adapter(const struct ue_ops* ops) : uether_fixture::adapter<aue_cue>(ops, ops->name, true) {}
};
using uether_fixture::delivered;

class chip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Each step is skipped if already done, since several suites share this fixture and
        // process. Per-CPU storage is set up before the mbuf layer.
        if (curcpu()->ci_curlwp == nullptr) curcpu()->ci_curlwp = &lwp0;
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        if (mb_cache == nullptr) {
            physmem = 16384;
            sysctl_basenode_init();
            mbinit();
        }
    }
    void SetUp() override {
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        // The list of delivered frames is shared by all tests, so it starts empty for each.
        delivered.clear();
    }
};

using aue_frames = chip;
using cue_frames = chip;
using aue_intr = chip;
using cue_filter = chip;

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> b(n);
    // Neighbouring bytes differ and the sequence repeats only after 256, so a frame cut at the
    // wrong offset would not compare equal: 5, 18, 31 and so on.
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(i * 13 + 5);
    return b;
}

TEST_F(aue_frames, TrailerStrippedOrTheTransferCountedBad) {
    struct row {
        uint32_t total;
        uint8_t status;
        int frame;  // -1: an input error
    } rows[] = {{72, 0x00, 64}, {8, 0x00, -1}, {72, 0x04, -1}, {1522, 0x00, 1514}, {72, 0x20, 64}};
    for (const auto& r : rows) {
        adapter a(&aue_ops);
        delivered.clear();
        std::vector<uint8_t> b = pattern(r.total);
        // Only the status byte is set; the trailer's length bytes keep their pattern values. The
        // 72-byte row still expects 64, so the length follows from the transfer size.
        b[r.total - 2] = r.status;
        aue_ops.rx_decode(a.ue(), b.data(), r.total);
        if (r.frame < 0) {
            // A bad transfer must do both: hand nothing up and count exactly one input error. The
            // adapter is new for each row, so the counters start at zero.
            EXPECT_TRUE(delivered.empty()) << r.total;
            EXPECT_EQ(a.ifp()->if_ierrors, 1u) << r.total;
        } else {
            ASSERT_EQ(delivered.size(), 1u) << r.total;
            EXPECT_EQ(delivered[0], std::vector<uint8_t>(b.begin(), b.begin() + r.frame)) << r.total;
            EXPECT_EQ(a.ifp()->if_ierrors, 0u);
        }
    }
}

TEST_F(cue_frames, PrefixStrippedOrTheTransferCountedBad) {
    struct row {
        uint16_t prefix;
        uint32_t total;
        bool good;
    } rows[] = {{60, 62, true}, {14, 16, true}, {13, 15, false}, {100, 52, false}, {61, 62, false}};
    for (const auto& r : rows) {
        adapter a(&cue_ops);
        delivered.clear();
        std::vector<uint8_t> b = pattern(r.total);
        b[0] = uint8_t(r.prefix);
        b[1] = uint8_t(r.prefix >> 8);
        cue_ops.rx_decode(a.ue(), b.data(), r.total);
        if (r.good) {
            ASSERT_EQ(delivered.size(), 1u) << r.prefix;
            // The frame begins after the two prefix bytes and has the prefix's length.
            EXPECT_EQ(delivered[0], std::vector<uint8_t>(b.begin() + 2, b.begin() + 2 + r.prefix));
        } else {
            EXPECT_TRUE(delivered.empty()) << r.prefix << " in " << r.total;
            EXPECT_EQ(a.ifp()->if_ierrors, 1u) << r.prefix;
        }
    }
}

// A non-zero status counts one output error. Bits 0x20 and 0x40 also count a collision, but 0x60,
// with both set, still counts one.
TEST_F(aue_intr, TransmitStatusCountsErrorsAndCollisions) {
    struct row {
        uint8_t status;
        uint64_t oerrors, collisions;
    } rows[] = {{0x00, 0, 0}, {0x20, 1, 1}, {0x40, 1, 1}, {0x01, 1, 0}, {0x60, 1, 1}};
    for (const auto& r : rows) {
        adapter a(&aue_ops);
        // The other seven bytes are all ones, so the row with status 0 shows that they don't add
        // to the counters.
        const uint8_t pkt[8] = {r.status, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        aue_ops.intr_packet(a.ue(), pkt, sizeof pkt);
        EXPECT_EQ(a.ifp()->if_oerrors, r.oerrors) << int(r.status);
        EXPECT_EQ(a.ifp()->if_collisions, r.collisions) << int(r.status);
    }
}

std::vector<unsigned> bits_of(const uint8_t* tab, size_t n) {
    std::vector<unsigned> v;
    // Bit i is in byte i / 8, lowest bit first: 255 is bit 7 of byte 31.
    for (unsigned i = 0; i < n * 8; i++)
        if (tab[i / 8] & (1u << (i % 8))) v.push_back(i);
    return v;
}

TEST_F(cue_filter, BroadcastBitGroupsAndAllMulticast) {
    adapter a(&cue_ops);
    const uint8_t* tab = a.sc.cue.cue_mctab;
    cue_ops.setmulti(a.ue());
    EXPECT_EQ(bits_of(tab, 64), std::vector<unsigned>{255}) << "only broadcast's bit";
    // Two groups joined (hash values as zlib's CRC gives them).
    struct ether_multi g[2] = {};
    const uint8_t addr[2][6] = {{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, {0x01, 0x00, 0x5e, 0x7f, 0x00, 0x01}};
    // Equal low and high addresses mean a single group, not a range.
    for (int i = 0; i < 2; i++) {
        memcpy(g[i].enm_addrlo, addr[i], 6);
        memcpy(g[i].enm_addrhi, addr[i], 6);
    }
    // The list is linked by hand from records on the stack, so they must outlive the setmulti
    // calls below.
    g[0].enm_list.le_next = &g[1];
    a.ue()->ue_ec.ec_multiaddrs.lh_first = &g[0];
    cue_ops.setmulti(a.ue());
    // 510 and 147 are the two groups' values from kHashes, and 255 is still broadcast's.
    EXPECT_EQ(bits_of(tab, 64), (std::vector<unsigned>{147, 255, 510}));
    EXPECT_EQ(a.ifp()->if_flags & IFF_ALLMULTI, 0);
    // A range: every bit, all-multicast.
    g[1].enm_addrhi[5] = 0x09;
    // The second entry now runs from a last byte of 0x01 to 0x09. A range can't be given as single
    // hash bits, so all 512 bits are expected.
    cue_ops.setmulti(a.ue());
    EXPECT_EQ(bits_of(tab, 64).size(), 512u);
    EXPECT_NE(a.ifp()->if_flags & IFF_ALLMULTI, 0);
    // The groups are taken away first, so the full table expected next must come from promiscuous
    // mode and not from the range.
    a.ue()->ue_ec.ec_multiaddrs.lh_first = nullptr;
    a.ifp()->if_flags |= IFF_PROMISC;
    cue_ops.setmulti(a.ue());
    EXPECT_EQ(bits_of(tab, 64).size(), 512u);
}

}  // namespace
