// The USB network adapters' shared body and the udav and url chips, on a
// softc without a device behind it: framing both ways, the rate-limited
// receive errors, transmit completions, start without a running
// interface, the MTU bounds, the multicast hash and the PHY mappings.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dev/usb/if_udav.h"
#include "dev/usb/if_url.h"
#include "dev/usb/tests/uether_fixture.h"
#include "dev/usb/usbdivar.h"
#include "net/if.h"
#include "net/tests/net_host_setup.h"
#include "netinet/in.h"
#include "sys/cons.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/sockio.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

#include "lib/libkern/libkern.h"

// The rate check's clock, set by the tests.
static struct timeval test_uptime = {100, 0};
// The linker's wrap option routes calls of getmicrouptime here, and extern "C" keeps the symbol
// name it looks for. Time stands still unless a test moves test_uptime.
extern "C" void __wrap_getmicrouptime(struct timeval* tv) { *tv = test_uptime; }

namespace {

// One storage area serves either chip. A test must use the member that matches the ops table it
// gave the adapter.
union udav_url {
    struct udav_softc udav;
    struct url_softc url;
};
using adapter = uether_fixture::adapter<udav_url>;
using uether_fixture::delivered;

// Gives each test an empty capture list, a console whose output can be compared, and a clock at
// 100 s. All of these are globals, so anything left by one test would otherwise show up in the
// next.
class uether : public ::testing::Test {
protected:
    void SetUp() override {
        net_host_setup();
        delivered.clear();
        saved_cn_tab = cn_tab;
        cn_tab = &host::capture_cons;
        // Throws away whatever was printed so far, so that a test's first console_take() returns
        // only its own messages.
        host::console_take();
        test_uptime = {100, 0};
    }
    void TearDown() override { cn_tab = saved_cn_tab; }
    struct consdev* saved_cn_tab = nullptr;
};

// Since 7 is odd, the pattern (1, 8, 15, ...) repeats only after 256 bytes. A frame delivered from
// the wrong offset, for instance with a header byte left in, therefore fails the comparison.
std::vector<uint8_t> frame_bytes(size_t len) {
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; i++) f[i] = static_cast<uint8_t>(i * 7 + 1);
    return f;
}

// Builds a single contiguous mbuf with a packet header; the cluster makes room for full-sized
// frames. The caller owns the result and must free it or hand it to something that does.
struct mbuf* packet(const std::vector<uint8_t>& data) {
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    m_clget(m, MBUF_NOWAIT);
    memcpy(mtod(m, uint8_t*), data.data(), data.size());
    // Both lengths must agree, as this one mbuf is the whole packet.
    m->m_len = m->m_pkthdr.pktlen = static_cast<int>(data.size());
    return m;
}

// ---- udav receive: status byte, length with the CRC, then frame and CRC.
struct udav_rx_case {
    const char* what;
    uint8_t status;
    unsigned length_field;  // as the chip wrote it
    size_t frame_bytes;     // bytes behind the 3-byte header actually received
    int delivered_len;      // -1: nothing handed up
    int ierrors, collisions;
};

TEST_F(uether, UdavReceiveChecksStatusAndLength) {
    // The length field includes the 4-byte CRC, which is cut off: 64 delivers 60 and 14 delivers
    // 10, while 13 is refused. The late collision drops the frame too but counts as a collision,
    // not as an input error. The last row claims just one byte more than arrived.
    const udav_rx_case cases[] = {
        {"64 with status 0 delivers 60", 0x00, 64, 64, 60, 0, 0},
        {"1518 delivers 1514", 0x00, 1518, 1518, 1514, 0, 0},
        {"late collision only", 0x20, 64, 64, -1, 0, 1},
        {"length 13", 0x00, 13, 13, -1, 1, 0},
        {"length 14", 0x00, 14, 14, 10, 0, 0},
        {"CRC error bit", 0x02, 64, 64, -1, 1, 0},
        {"status 0x40 alone is no error", 0x40, 64, 64, 60, 0, 0},
        {"status 0x80", 0x80, 64, 64, -1, 1, 0},
        {"length past the data", 0x00, 200, 64, -1, 1, 0},
        {"length one past the data", 0x00, 65, 64, -1, 1, 0},
    };
    for (const udav_rx_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new adapter for each row starts the interface counters at zero, so the expected counts
        // are absolute.
        adapter a(&udav_ops, "udav0");
        delivered.clear();
        // The length goes in low byte first: 1518 is 0x05ee, so the header is status, 0xee, 0x05.
        std::vector<uint8_t> x = {c.status, static_cast<uint8_t>(c.length_field),
                                  static_cast<uint8_t>(c.length_field >> 8)};
        const std::vector<uint8_t> f = frame_bytes(c.frame_bytes);
        x.insert(x.end(), f.begin(), f.end());
        udav_rx_frame(&a.sc.udav, x.data(), static_cast<uint32_t>(x.size()));
        if (c.delivered_len < 0) {
            EXPECT_TRUE(delivered.empty());
        } else {
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_EQ(delivered[0], std::vector<uint8_t>(f.begin(), f.begin() + c.delivered_len));
        }
        EXPECT_EQ(a.ifp()->if_ierrors, static_cast<uint64_t>(c.ierrors));
        EXPECT_EQ(a.ifp()->if_collisions, static_cast<uint64_t>(c.collisions));
    }
}

TEST_F(uether, UdavTransfersShorterThanTheHeaderAreInputErrors) {
    adapter a(&udav_ops, "udav0");
    // The header takes three bytes, so the length's high byte is absent here and the transfer must
    // be refused whatever the first two bytes say.
    const uint8_t x[2] = {0, 60};
    udav_rx_frame(&a.sc.udav, x, sizeof x);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(a.ifp()->if_ierrors, 1u);
}

// ---- url receive: the frame, then a trailer whose first 16 bits have 0x1000.
TEST_F(uether, UrlReceiveNeedsTheTrailersValidBit) {
    // The trailer takes four bytes, so 68 delivers 64, while 4 leaves no frame and 3 cannot even
    // hold the trailer. 0x0fff sets every bit below the valid bit but not that bit; 0x1044 shows
    // that other bits beside it do no harm.
    struct {
        size_t total;
        uint16_t trailer;
        int delivered_len;
    } cases[] = {{4, 0x1000, -1}, {3, 0x1000, -1}, {68, 0x1000, 64}, {68, 0x0fff, -1}, {1518, 0x1044, 1514}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        adapter a(&url_ops, "url0");
        delivered.clear();
        std::vector<uint8_t> x = frame_bytes(c.total);
        // The trailer overwrites the last four bytes of the pattern, low byte first. The guard
        // matters because total is unsigned: with 3, total - 4 would wrap to a huge index.
        if (c.total >= 4) {
            x[c.total - 4] = static_cast<uint8_t>(c.trailer);
            x[c.total - 3] = static_cast<uint8_t>(c.trailer >> 8);
        }
        url_rx_frame(&a.sc.url, x.data(), static_cast<uint32_t>(x.size()));
        if (c.delivered_len < 0) {
            EXPECT_TRUE(delivered.empty());
            EXPECT_EQ(a.ifp()->if_ierrors, 1u);
        } else {
            ASSERT_EQ(delivered.size(), 1u);
            EXPECT_EQ(delivered[0], std::vector<uint8_t>(x.begin(), x.begin() + c.delivered_len));
            EXPECT_EQ(a.ifp()->if_ierrors, 0u);
        }
    }
}

// ---- Transmit framing.
TEST_F(uether, ShortFramesArePaddedToSixtyWithZeros) {
    // The 60-byte minimum applies to the frame alone. With udav, 42 bytes are padded to 60 and the
    // 2-byte header makes 62; url adds no header, so 14 becomes 60 and 61 stays as it is.
    struct {
        const struct ue_ops* ops;
        size_t len;
        int bulk_len;
        int header;  // bytes before the frame
    } cases[] = {{&udav_ops, 42, 62, 2}, {&udav_ops, 60, 62, 2}, {&udav_ops, 1514, 1516, 2},
                 {&url_ops, 14, 60, 0},  {&url_ops, 61, 61, 0},  {&url_ops, 1514, 1514, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ops->name) + " " + std::to_string(c.len));
        adapter a(c.ops, "x0");
        // Filled with 0xee so that the zeros checked at the end must have been written by encap,
        // not left over from the buffer.
        std::vector<uint8_t> buf(UDAV_BUFSZ, 0xee);
        const std::vector<uint8_t> f = frame_bytes(c.len);
        struct mbuf* m = packet(f);
        ASSERT_EQ(c.ops->encap(a.ue(), m, buf.data()), c.bulk_len);
        // encap only copies the data out; the packet still belongs to the caller.
        m_freem(m);
        const int padded = c.bulk_len - c.header;
        if (c.header == 2) {
            // The header holds the padded length, low byte first, and does not count itself: 60
            // for the 42-byte frame.
            EXPECT_EQ(buf[0] | buf[1] << 8, padded);
        }
        EXPECT_EQ(std::vector<uint8_t>(buf.begin() + c.header, buf.begin() + c.header + c.len), f);
        for (int i = c.header + static_cast<int>(c.len); i < c.bulk_len; i++) EXPECT_EQ(buf[i], 0) << i;
    }
}

TEST_F(uether, PacketsLongerThanTheSlotAreRefused) {
    adapter a(&udav_ops, "udav0");
    std::vector<uint8_t> buf(UDAV_BUFSZ);
    // With the 2-byte header this frame needs one byte more than the slot has. After the refusal
    // the packet is still the caller's to free.
    struct mbuf* m = packet(frame_bytes(UDAV_BUFSZ - 1));
    EXPECT_EQ(udav_encap(a.ue(), m, buf.data()), -1);
    m_freem(m);
}

// ---- Receive errors: counted, one message per 0.25 s with the count.
TEST_F(uether, ReceiveErrorsPrintOncePerQuarterSecondWithTheirCount) {
    adapter a(&udav_ops, "udav0");
    // The quarter second runs from the last message printed, not from the last error. The errors
    // at 100000, 249999 and 250000 make the count of 3, the last of them being the first allowed
    // to print. Those at 400000 and 900000 make the 2, so the count restarts after each message.
    struct {
        long usec;  // after 100 s
        const char* printed;
    } steps[] = {
        {0, "udav0: 1 usb errors on rx: IOERROR\n"},
        {100000, ""},
        {249999, ""},
        {250000, "udav0: 3 usb errors on rx: IOERROR\n"},
        {400000, ""},
        {900000, "udav0: 2 usb errors on rx: IOERROR\n"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.usec);
        // Splits the offset into seconds and microseconds, since tv_usec must stay below one
        // million.
        test_uptime = {100 + s.usec / 1000000, static_cast<long>(s.usec % 1000000)};
        ue_rxeof(nullptr, &a.ue()->ue_rx, USBD_IOERROR);
        // console_take() also empties the capture, so each step is compared with its own output
        // only.
        EXPECT_EQ(host::console_take(), s.printed);
    }
    // Neither the interface's input errors nor anything delivered.
    EXPECT_EQ(a.ifp()->if_ierrors, 0u);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(uether, CancelledReceiveIsNeitherCountedNorPrinted) {
    adapter a(&udav_ops, "udav0");
    for (usbd_status st : {USBD_CANCELLED, USBD_NOT_STARTED}) ue_rxeof(nullptr, &a.ue()->ue_rx, st);
    // The counter is checked as well as the console, because a silently counted error would
    // inflate the next message.
    EXPECT_EQ(a.ue()->ue_rx_errs, 0u);
    EXPECT_EQ(host::console_take(), "");
}

// ---- Transmit completion: whatever the status, the packet in flight goes.
TEST_F(uether, TransmitCompletionFreesThePacketOnEveryOutcome) {
    // A cancelled transfer is neither a sent packet nor an error, so both of its counters stay at
    // zero and nothing is printed.
    struct {
        usbd_status st;
        uint64_t opackets, oerrors;
        const char* printed;
    } cases[] = {
        {USBD_NORMAL_COMPLETION, 1, 0, ""},
        {USBD_IOERROR, 0, 1, "udav0: usb error on tx: IOERROR\n"},
        {USBD_TIMEOUT, 0, 1, "udav0: usb error on tx: TIMEOUT\n"},
        {USBD_CANCELLED, 0, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(usbd_errstr(c.st));
        adapter a(&udav_ops, "udav0");
        struct mbuf* m = packet(frame_bytes(60));
        // The completion takes over the packet. It must clear this pointer after freeing, or the
        // adapter's destructor would free the packet a second time.
        a.ue()->ue_tx.mbuf = m;
        // Sets the state of a transmit under way. Completion must clear the busy flag, or start
        // would go on holding packets, and the timer, or the watchdog would fire for a finished
        // transfer.
        a.ifp()->if_flags |= IFF_OACTIVE;
        a.ifp()->if_timer = 5;
        ue_txeof(nullptr, &a.ue()->ue_tx, c.st);
        EXPECT_EQ(a.ue()->ue_tx.mbuf, nullptr);
        EXPECT_EQ(a.ifp()->if_opackets, c.opackets);
        EXPECT_EQ(a.ifp()->if_oerrors, c.oerrors);
        EXPECT_EQ(a.ifp()->if_flags & IFF_OACTIVE, 0);
        EXPECT_EQ(a.ifp()->if_timer, 0);
        EXPECT_EQ(host::console_take(), c.printed);
    }
}

// ---- The watchdog: a transfer still in flight keeps its packet and the
// slot (its own time-out ends it); a finished one is completed.
TEST_F(uether, WatchdogCompletesOnlyAFinishedTransfer) {
    // The watchdog itself counts one error. For the transfer that already ended in TIMEOUT it also
    // runs the completion, which adds the second error and the second message.
    struct {
        usbd_status st;
        bool still_active;
        uint64_t oerrors;
        const char* printed;
    } cases[] = {
        {USBD_IN_PROGRESS, true, 1, "udav0: watchdog timeout\n"},
        {USBD_TIMEOUT, false, 2, "udav0: watchdog timeout\nudav0: usb error on tx: TIMEOUT\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(usbd_errstr(c.st));
        adapter a(&udav_ops, "udav0");
        // Only the status is filled in; the transfer is never submitted to a controller.
        struct usbd_xfer x {};
        x.ux_status = c.st;
        a.ue()->ue_tx.xfer = &x;
        a.ue()->ue_tx.mbuf = packet(frame_bytes(60));
        a.ifp()->if_flags |= IFF_OACTIVE;
        ue_if_watchdog(a.ifp());
        // The flag and the packet must go together: a packet freed while its transfer is active,
        // or a slot held after it ended, would each be wrong.
        EXPECT_EQ((a.ifp()->if_flags & IFF_OACTIVE) != 0, c.still_active);
        EXPECT_EQ(a.ue()->ue_tx.mbuf != nullptr, c.still_active);
        EXPECT_EQ(a.ifp()->if_oerrors, c.oerrors);
        EXPECT_EQ(host::console_take(), c.printed);
        // The transfer is a local and ends before the adapter does, so the pointer to it is
        // dropped first.
        a.ue()->ue_tx.xfer = nullptr;
    }
}

// ---- Start: a link-gated or stopped interface sends nothing and keeps the packet.
TEST_F(uether, StartHoldsPacketsWithoutLinkOrWhenStopped) {
    // Each row breaks one condition for sending: no link, not running, or a transmit already under
    // way.
    struct {
        int link;
        int flags;
    } cases[] = {{0, IFF_UP | IFF_RUNNING}, {1, IFF_UP}, {1, IFF_UP | IFF_RUNNING | IFF_OACTIVE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        adapter a(&udav_ops, "udav0");
        a.ue()->ue_link = c.link;
        a.ifp()->if_flags = c.flags;
        struct mbuf* m = packet(frame_bytes(100));
        if_enqueue_tail(&a.ifp()->if_snd, m);
        ue_if_start(a.ifp());
        // The very same packet must still head the queue, which shows that start neither replaced
        // nor consumed it.
        EXPECT_EQ(if_snd_poll(a.ifp()), m);
        EXPECT_EQ(a.ue()->ue_tx.mbuf, nullptr);
        // The adapter's destructor frees just the receive and transmit slots' packets, so the
        // queued one is released here.
        if_purge_queue(&a.ifp()->if_snd);
    }
}

TEST_F(uether, PacketsTooLongForTheSlotAreDroppedAndTheNextOneTried) {
    adapter a(&udav_ops, "udav0");
    a.ue()->ue_link = 1;
    // Three in a row show that a single start call goes on past each refused packet. None of them
    // fits, so no transfer is needed and the missing device does not matter.
    for (int i = 0; i < 3; i++) if_enqueue_tail(&a.ifp()->if_snd, packet(frame_bytes(UDAV_BUFSZ - 1)));
    ue_if_start(a.ifp());
    EXPECT_EQ(if_snd_poll(a.ifp()), nullptr);
    EXPECT_EQ(a.ifp()->if_oerrors, 3u);
}

// A controller that reports more bytes than the buffer has.
TEST_F(uether, ReceivedCountBeyondTheBufferIsAnInputError) {
    adapter a(&udav_ops, "udav0");
    struct usbd_xfer x {};
    x.ux_status = USBD_NORMAL_COMPLETION;
    std::vector<uint8_t> buf(UDAV_BUFSZ);
    // The remaining bytes are zero, so the header itself is valid and only the transfer count can
    // cause the refusal.
    buf[1] = 64;  // a good header: status 0, length 64
    a.ue()->ue_rx.buf = buf.data();
    x.ux_actlen = UDAV_BUFSZ + 1;
    ue_rxeof(&x, &a.ue()->ue_rx, USBD_NORMAL_COMPLETION);
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(a.ifp()->if_ierrors, 1u);
    // 3 header bytes and the 64 they announce: the same buffer is accepted once the count is true.
    x.ux_actlen = 67;
    ue_rxeof(&x, &a.ue()->ue_rx, USBD_NORMAL_COMPLETION);
    EXPECT_EQ(delivered.size(), 1u);
    // The buffer belongs to the local vector, so the adapter must not keep pointing at it.
    a.ue()->ue_rx.buf = nullptr;
}

// ---- MTU bounds, through either ioctl path.
TEST_F(uether, MtuOutsideFortySixToFifteenHundredIsRefused) {
    // A copy of the udav table with the new-style flag cleared, so that the other ioctl path is
    // taken with the same chip hooks. It is static because the adapters keep a pointer to it.
    static const struct ue_ops oldstyle = [] {
        struct ue_ops o = udav_ops;
        o.flags &= ~UE_NEWSTYLE;
        return o;
    }();
    for (const struct ue_ops* ops : {&udav_ops, &url_ops, &oldstyle}) {
        for (const auto& [mtu, want] : {std::pair{45, EINVAL}, {46, 0}, {1500, 0}, {1501, EINVAL}, {0, EINVAL}}) {
            SCOPED_TRACE(std::to_string(mtu) + (ops->flags & UE_NEWSTYLE ? " ether_ioctl" : " own"));
            adapter a(ops, "x0");
            a.ifp()->if_flags = IFF_BROADCAST;  // not running: nothing to re-initialise
            struct ifreq ifr {};
            ifr.ifr_mtu = mtu;
            EXPECT_EQ(ue_if_ioctl(a.ifp(), SIOCSIFMTU, &ifr), want);
            // A refused value must leave the fixture's ETHERMTU in place, not just return an
            // error.
            EXPECT_EQ(a.ifp()->if_mtu, static_cast<uint64_t>(want == 0 ? mtu : ETHERMTU));
        }
    }
}

// An adapter whose attach stopped early is unplugged.
TEST_F(uether, DeactivatingAnAdapterThatNeverAttachedOnlyMarksItDying) {
    adapter a(&udav_ops, "udav0");
    // A request other than deactivation is refused and must not mark the adapter as dying.
    EXPECT_EQ(ue_activate(a.ue(), 1), EOPNOTSUPP);
    EXPECT_EQ(a.ue()->ue_dying, 0);
    EXPECT_EQ(ue_activate(a.ue(), DEVICE_DEACTIVATE), 0);
    EXPECT_EQ(a.ue()->ue_dying, 1);
    // The fixture never sets if_start, so a null here shows that deactivation left the hooks of an
    // unattached interface alone.
    EXPECT_EQ(a.ifp()->if_start, nullptr);
}

TEST_F(uether, DyingAdapterRefusesRequests) {
    adapter a(&udav_ops, "udav0");
    a.ue()->ue_dying = 1;
    struct ifreq ifr {};
    // 1000 is within the MTU bounds, so EIO can come only from the dying check.
    ifr.ifr_mtu = 1000;
    EXPECT_EQ(ue_if_ioctl(a.ifp(), SIOCSIFMTU, &ifr), EIO);
}

// ---- The 64-bit hash over the listed groups; a range opens everything.
TEST_F(uether, MulticastHashSetsOneBitPerGroupAndARangeGoesAllMulticast) {
    adapter a(&udav_ops, "udav0");
    // Bits from zlib's CRC-32 of each address: ~crc32(addr) & 0x3f.
    const struct {
        uint8_t addr[6];
        int bit;
    } groups[] = {{{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, 62}, {{0x01, 0x00, 0x5e, 0x7f, 0x00, 0x01}, 19}};
    // AF_UNSPEC passes a raw Ethernet address in sa_data. ENETRESET is the success case here: the
    // group is new and the receive filter has to be reprogrammed.
    for (const auto& g : groups) {
        struct sockaddr sa {};
        sa.sa_len = sizeof sa;
        sa.sa_family = AF_UNSPEC;
        memcpy(sa.sa_data, g.addr, 6);
        ASSERT_EQ(ether_addmulti(&sa, &a.ue()->ue_ec), ENETRESET);
    }
    uint8_t table[8] = {};
    // Set beforehand to prove that a successful hash clears it again.
    a.ifp()->if_flags |= IFF_ALLMULTI;
    EXPECT_TRUE(ue_multi_hash64(a.ue(), [](const uint8_t* x) { return ether_crc32_le(x, ETHER_ADDR_LEN); }, table));
    uint8_t want[8] = {};
    // The upper three bits of the number pick the byte and the lower three the bit: 62 is bit 6 of
    // byte 7, and 19 is bit 3 of byte 2.
    for (const auto& g : groups) want[g.bit >> 3] |= static_cast<uint8_t>(1u << (g.bit & 7));
    EXPECT_EQ(memcmp(table, want, 8), 0);
    EXPECT_EQ(a.ifp()->if_flags & IFF_ALLMULTI, 0);

    // All of IPv4's groups at once: a range.
    struct sockaddr_in any {};
    any.sin_length = sizeof any;
    any.sin_family = AF_INET;
    ASSERT_EQ(ether_addmulti(reinterpret_cast<struct sockaddr*>(&any), &a.ue()->ue_ec), ENETRESET);
    uint8_t t2[8] = {};
    // A range cannot be hashed address by address, so the function returns false and sets the
    // all-multicast flag, although the two single groups are still listed.
    EXPECT_FALSE(ue_multi_hash64(a.ue(), [](const uint8_t* x) { return ether_crc32_le(x, ETHER_ADDR_LEN); }, t2));
    EXPECT_NE(a.ifp()->if_flags & IFF_ALLMULTI, 0);
    // Each group added must be deleted again, since the adapter's destructor does not empty the
    // list. ENETRESET here says that the entry really went away.
    EXPECT_EQ(ether_delmulti(reinterpret_cast<struct sockaddr*>(&any), &a.ue()->ue_ec), ENETRESET);
    for (const auto& g : groups) {
        struct sockaddr sa {};
        sa.sa_len = sizeof sa;
        sa.sa_family = AF_UNSPEC;
        memcpy(sa.sa_data, g.addr, 6);
        EXPECT_EQ(ether_delmulti(&sa, &a.ue()->ue_ec), ENETRESET);
    }
}

// ---- PHY access that needs no request.
TEST_F(uether, PhyRegistersWithoutARequest) {
    adapter u(&udav_ops, "udav0");
    // No device handle: a request would fault.
    EXPECT_EQ(udav_miibus_readreg(&u.dev, 1, 1), 0);
    udav_miibus_writereg(&u.dev, 1, 0, 0x8000);
    adapter r(&url_ops, "url0");
    // Registers 2 and 3 read as zero and a write to 2 is dropped, all without a message. Registers
    // 7 and 9 are refused as well, but each prints a line naming the function and the register.
    EXPECT_EQ(url_int_miibus_readreg(&r.dev, 0, 2), 0);
    EXPECT_EQ(url_int_miibus_readreg(&r.dev, 0, 3), 0);
    url_int_miibus_writereg(&r.dev, 0, 2, 1);
    EXPECT_EQ(host::console_take(), "");
    EXPECT_EQ(url_int_miibus_readreg(&r.dev, 0, 7), 0);
    url_int_miibus_writereg(&r.dev, 0, 9, 1);
    EXPECT_EQ(host::console_take(),
              "url0: url_int_miibus_readreg: bad register 0007\n"
              "url0: url_int_miibus_writereg: bad register 0009\n");
}

}  // namespace
