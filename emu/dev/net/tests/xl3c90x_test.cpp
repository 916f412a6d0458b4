// The 3c90x model driven through its registers as a driver drives it:
// download batches and their one completion, the transmit faults and the
// restart from the list pointer, the upload list resting on a null link,
// checksums both ways, the receive filter and hash, the EEPROM and D3.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/nic/nic_registry.h"
#include "dev/net/net_backend.h"
#include "dev/net/tests/nic_port.h"
#include "dev/net/vcd_writer.h"
#include "dev/net/xl3c90x.h"
#include "dev/tests/model_buses.h"

namespace emu {
namespace {

// RAM is carved into three areas: download descriptors at the start, upload descriptors at 0x4000,
// frame buffers from 0x8000. Download buffers take 0x800 a slot up to 0x18000, where upload
// buffers begin, so download slots 0 to 31 and upload slots 0 to 15 stay apart.
constexpr uint32_t kRam = 0x200000, kRamSize = 0x20000;
constexpr uint32_t kDn = kRam, kUp = kRam + 0x4000, kBufs = kRam + 0x8000;

using RamDma = RamDmaAt<kRam, kRamSize>;
const uint8_t kStation[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

struct TestWire : XlWire {
    std::vector<std::vector<uint8_t>> sent;
    Clock* clock = nullptr;
    // Copies the frame, since the tests look at it after the run, and returns a time 5 us ahead of
    // the clock. The clock pointer has to be set before the first frame goes out.
    uint64_t send(const uint8_t* f, size_t n) override {
        sent.emplace_back(f, f + n);
        return clock->now() + Clock::us_to_cycles(5);
    }
};

// Ones'-complement sum, as RFC 1071 gives it.
uint32_t ocsum(const std::vector<uint8_t>& b, size_t off, size_t n, uint32_t s = 0) {
    // Bytes pair up high byte first. An odd length gets a zero low byte at the end: 0x12 0x34 0x56
    // sums as 0x1234 + 0x5600.
    for (size_t i = 0; i < n; i += 2) s += (b[off + i] << 8) | (i + 1 < n ? b[off + i + 1] : 0);
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return s;
}

// Ethernet + IPv4 + UDP or TCP with a payload, checksums zero.
std::vector<uint8_t> ip_frame(uint8_t proto, size_t payload) {
    // Length of the segment with its header: 33 bytes of payload make 41 for UDP and 53 for TCP.
    const size_t l4 = (proto == 6 ? 20 : 8) + payload;
    std::vector<uint8_t> f(14 + 20 + l4);
    const uint8_t dst[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01}, src[6] = {0x02, 0, 0, 0, 0, 9};
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    f[12] = 0x08;
    f[14] = 0x45;
    f[16] = static_cast<uint8_t>((20 + l4) >> 8);
    f[17] = static_cast<uint8_t>(20 + l4);
    f[22] = 64;
    f[23] = proto;
    const uint8_t a[8] = {192, 0, 2, 1, 192, 0, 2, 2};
    std::memcpy(f.data() + 26, a, 8);
    f[34] = 0x12, f[35] = 0x34, f[36] = 0x00, f[37] = 0x50;
    // UDP carries its own length at offset 38. TCP has a header length instead: 0x50 at offset 46
    // means five 32-bit words, the 20 bytes counted above.
    if (proto == 17) f[38] = static_cast<uint8_t>(l4 >> 8), f[39] = static_cast<uint8_t>(l4);
    else f[46] = 0x50;
    for (size_t i = 0; i < payload; ++i) f[f.size() - payload + i] = static_cast<uint8_t>(i * 7 + 1);
    return f;
}

// Summed with its checksum field included, an intact header folds to 0xffff, so no field has to be
// blanked first.
bool ip_ok(const std::vector<uint8_t>& f) { return ocsum(f, 14, 20) == 0xffff; }
bool l4_ok(const std::vector<uint8_t>& f) {
    const size_t l4 = f.size() - 34;
    // The pseudo-header: both addresses, the protocol and the segment length. The length comes
    // from the frame size, so the frame must have a 20-byte IP header and no padding behind the
    // segment.
    uint32_t s = ocsum(f, 26, 8) + f[23] + static_cast<uint32_t>(l4);
    return ocsum(f, 34, l4, s) == 0xffff;
}

// A chip on its own buses with a recording wire. The buses, wire and EEPROM image are declared
// before the chip, so they are built before it and destroyed after it.
struct Rig {
    ModelBuses<RamDma> b;
    TestWire wire;
    std::vector<uint16_t> rom;
    std::unique_ptr<Xl3c90x> chip;
    explicit Rig(uint16_t product = 0x9200, Xl3c90x::Options o = {}) {
        const uint8_t mac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
        rom = xl_default_eeprom(*find_xl_product(product), mac);
        wire.clock = &b.clock;
        chip = std::make_unique<Xl3c90x>(b.ctx, *find_xl_product(product), o, rom, wire);
        chip->cfg_write(pcicfg::kCommand, 2, pcicfg::kCmdIo | pcicfg::kCmdMaster);
        b.wait_us(10);
        // Both commands carry the mask 0x686 in their low bits. It takes in the status bits the
        // tests look for: 0x0400 for an upload, 0x0200 for a marked download, 0x0004 for a
        // transmit fault and 0x0002 for a host failure.
        cmd(0x7800 | 0x686);
        cmd(0x7000 | 0x686);
    }
    // Lets virtual time pass in small steps, so that the events the
    // model schedules while running come due too.
    void run_us(unsigned us) {
        for (unsigned i = 0; i < us; ++i) b.wait_us(1);
    }
    // Offset 0x0e is two registers in one: a write issues a command, a read returns the status.
    void cmd(uint16_t v) { chip->bar_write(0, 0x0e, 2, v); }
    uint16_t status() { return static_cast<uint16_t>(chip->bar_read(0, 0x0e, 2)); }
    uint32_t reg(uint32_t off, unsigned size = 4) { return chip->bar_read(0, off, size); }
    void set(uint32_t off, uint32_t v, unsigned size = 4) { chip->bar_write(0, off, size, v); }
    // Download descriptor `slot` holding `frags` (each copied into the
    // buffer area), linked to `next`.
    uint32_t dpd(unsigned slot, const std::vector<std::vector<uint8_t>>& frags, uint32_t header_bits, uint32_t next) {
        // 264 bytes hold the link, the header word and 32 fragment entries of 8 bytes.
        const uint32_t d = kDn + 264 * slot;
        // Fragments are packed end to end in the slot's 0x800 bytes; a longer frame would run into
        // the next slot's buffer.
        uint32_t buf = kBufs + 0x800 * slot, total = 0;
        b.dma.put32(d, next);
        for (size_t i = 0; i < frags.size(); ++i) {
            b.dma.put(buf, frags[i]);
            b.dma.put32(d + 8 + 8 * i, buf);
            // The top bit ends the fragment list, so it goes on the last entry and no other.
            b.dma.put32(d + 12 + 8 * i, static_cast<uint32_t>(frags[i].size()) | (i + 1 == frags.size() ? 0x80000000u : 0));
            buf += static_cast<uint32_t>(frags[i].size());
            total += static_cast<uint32_t>(frags[i].size());
        }
        // The total shares this word with the flags, which must stay clear of the length bits. A
        // 60-byte frame marked for completion gives 0x8000003c.
        b.dma.put32(d + 4, total | header_bits);
        return d;
    }
    // Upload descriptor `slot` with a 2046-byte buffer, linked to `next`.
    // The receive filter on the station address (and broadcast), the
    // receiver on.
    void receive_station() {
        cmd(0x8005);
        // Commands 0x0800 + n select register window n. The station address is written at offsets
        // 0 to 5 of window 2, and window 1 is selected again afterwards.
        cmd(0x0802);
        for (unsigned i = 0; i < 6; ++i) set(i, kStation[i], 1);
        cmd(0x0801);
        cmd(0x2000);
    }
    uint32_t upd(unsigned slot, uint32_t next) {
        const uint32_t u = kUp + 16 * slot;
        b.dma.put32(u, next);
        // Bit 0x8000 is clear here, which makes the descriptor free. The chip sets it when it
        // stores a frame, so calling this again for a used slot hands the slot back.
        b.dma.put32(u + 4, 0x7fe);
        // The 2 bytes put the IP header on a 4-byte boundary, as 2 + 14 = 16. With 0x7fe bytes of
        // room the buffer ends exactly where the next slot begins.
        b.dma.put32(u + 8, kBufs + 0x10000 + 0x800 * slot + 2);
        b.dma.put32(u + 12, 0x800007fe);
        return u;
    }
};

// Counts up from the seed, so frames with different seeds differ from the second byte on. The
// first byte is fixed at 0x02, which keeps the destination from being a group address; n must be
// at least 1.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i);
    v[0] = 0x02;
    return v;
}

TEST(Xl3c90x, BatchIsDownloadedInOrderWithOneCompletionForTheMarkedFrame) {
    Rig r;
    r.cmd(0x4800);
    const std::vector<uint8_t> head = bytes(14, 1), body = bytes(46, 50), lone = bytes(60, 90);
    // Lists are built from the tail, because a descriptor needs the address of the one it links
    // to.
    const uint32_t d1 = r.dpd(1, {lone}, 0x80000000u, 0);
    const uint32_t d0 = r.dpd(0, {head, body}, 0, d1);
    r.set(0x24, d0);
    EXPECT_TRUE(r.reg(0x20) & 0x80) << "download in progress";
    // The wire holds a frame for 5 us, so at 3 us the first is out and the second has yet to
    // follow.
    r.run_us(3);
    EXPECT_EQ(r.wire.sent.size(), 1u);
    EXPECT_FALSE(r.status() & 0x0200) << "the unmarked frame raises nothing";
    EXPECT_FALSE(r.chip->intx());
    r.run_us(50);
    ASSERT_EQ(r.wire.sent.size(), 2u);
    std::vector<uint8_t> first = head;
    first.insert(first.end(), body.begin(), body.end());
    EXPECT_EQ(r.wire.sent[0], first);
    EXPECT_EQ(r.wire.sent[1], lone);
    // Bit 0x0001 comes up along with the cause 0x0200 while the interrupt is pending; the
    // acknowledgement below names both.
    EXPECT_EQ(r.status() & 0x0201, 0x0201);
    EXPECT_TRUE(r.chip->intx());
    EXPECT_EQ(r.reg(0x24), 0u);
    EXPECT_FALSE(r.reg(0x20) & 0x80);
    // The chip writes this mark back into the header word in memory, so a driver can tell finished
    // descriptors without reading a register.
    EXPECT_TRUE(r.b.dma.get32(d0 + 4) & 0x00010000u) << "downloaded mark";
    r.cmd(0x6800 | 0x0201);
    EXPECT_FALSE(r.chip->intx());
    EXPECT_EQ(r.status() & 0x0fff, 0);
}

TEST(Xl3c90x, StalledDownloadWaitsForTheUnstall) {
    Rig r;
    r.cmd(0x4800);
    // 0x3002 stalls the download and 0x3003 releases it. The list pointer written in between is
    // kept and taken up on release.
    r.cmd(0x3002);
    r.set(0x24, r.dpd(0, {bytes(60, 3)}, 0x80000000u, 0));
    r.run_us(50);
    EXPECT_TRUE(r.wire.sent.empty());
    r.cmd(0x3003);
    r.run_us(50);
    EXPECT_EQ(r.wire.sent.size(), 1u);
}

TEST(Xl3c90x, TransmitFaultsStopOnTheFrameUntilRestartedFromIt) {
    struct Case {
        Xl3c90x::Fault::Kind kind;
        uint16_t tx_status;  // 0: no status, a host failure instead
    };
    const Case cases[] = {
        {Xl3c90x::Fault::TxUnderrun, 0x9000},
        {Xl3c90x::Fault::Jabber, 0xa000},
        {Xl3c90x::Fault::AdapterFailure, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tx_status);
        Xl3c90x::Options o;
        // The fault strikes the second frame. It does not strike again when that frame is sent
        // once more after the restart.
        o.faults.push_back({c.kind, 2});
        Rig r(0x9200, o);
        r.cmd(0x4800);
        // Only the last of the three frames asks for a completion, so 0x0200 shows that the whole
        // list got through.
        const uint32_t d2 = r.dpd(2, {bytes(60, 30)}, 0x80000000u, 0);
        const uint32_t d1 = r.dpd(1, {bytes(60, 20)}, 0, d2);
        r.set(0x24, r.dpd(0, {bytes(60, 10)}, 0, d1));
        r.run_us(100);
        ASSERT_EQ(r.wire.sent.size(), 1u);
        EXPECT_FALSE(r.status() & 0x0200);
        if (!c.tx_status) {
            EXPECT_TRUE(r.status() & 0x0002);
            EXPECT_TRUE(r.chip->intx());
            // The transmitter reset and enable that cure the other two faults do not help here.
            r.cmd(0x5800);
            r.cmd(0x4800);
            r.set(0x24, d1);
            r.run_us(100);
            EXPECT_EQ(r.wire.sent.size(), 1u) << "dead until a global reset";
            continue;
        }
        EXPECT_TRUE(r.status() & 0x0004);
        EXPECT_EQ(r.reg(0x1a, 2), c.tx_status);
        // A write of any value is how the driver takes the top status off; the one entry gone, the
        // valid bit 0x8000 reads clear.
        r.set(0x1a, 0, 2);
        EXPECT_EQ(r.reg(0x1a, 2) & 0x8000, 0u) << "the stack drains";
        EXPECT_EQ(r.reg(0x24), d1) << "the list pointer stays on the failed frame";
        r.cmd(0x6800 | 0x0005);
        // The restart runs in order: stall the download, reset the transmitter and give it time,
        // enable it, release the stall, and only then write the list pointer with the failed
        // frame.
        r.cmd(0x3002);
        r.cmd(0x5800);
        r.run_us(5);
        r.cmd(0x4800);
        r.cmd(0x3003);
        r.set(0x24, d1);
        r.run_us(100);
        // One frame from before the fault, then the failed one and its successor. The failed
        // attempt itself never reached the wire.
        ASSERT_EQ(r.wire.sent.size(), 3u);
        EXPECT_EQ(r.wire.sent[1], bytes(60, 20));
        EXPECT_TRUE(r.status() & 0x0200);
    }
}

TEST(Xl3c90x, TransmitChecksumsOnlyOnNewerParts) {
    for (uint16_t product : {uint16_t(0x9200), uint16_t(0x9000)}) {
        SCOPED_TRACE(product);
        for (uint8_t proto : {uint8_t(17), uint8_t(6)}) {
            Rig r(product);
            r.cmd(0x4800);
            // An odd payload makes the segment odd too, so the chip's sum has to pad the last byte
            // with zero.
            const std::vector<uint8_t> f = ip_frame(proto, 33);
            // 0x02000000 asks for the IP checksum, 0x04000000 for TCP and 0x08000000 for UDP.
            const uint32_t bits = 0x02000000u | (proto == 6 ? 0x04000000u : 0x08000000u);
            // Header and rest in separate fragments, as a chain gives them.
            std::vector<uint8_t> a(f.begin(), f.begin() + 20), rest(f.begin() + 20, f.end());
            // The cut at byte 20 falls inside the IP header, which spans 14 to 33, so the sums
            // have to run over the joined frame and not over one fragment.
            r.set(0x24, r.dpd(0, {a, rest}, bits | 0x80000000u, 0));
            r.run_us(50);
            ASSERT_EQ(r.wire.sent.size(), 1u);
            // The older part ignores the request bits and sends the zero checksums as they were,
            // so both checks must fail there.
            const bool newer = product == 0x9200;
            EXPECT_EQ(ip_ok(r.wire.sent[0]), newer);
            EXPECT_EQ(l4_ok(r.wire.sent[0]), newer);
        }
    }
}

TEST(Xl3c90x, ShortFrameWithThePadFragmentIsSentAtItsFullLength) {
    Rig r;
    r.cmd(0x4800);
    const std::vector<uint8_t> f = bytes(20, 4), pad(17, 0);
    // 20 + 17 bytes go out as 37: the pad fragment is neither dropped nor stretched. The frame
    // also asks for an IP checksum although its type field is not IPv4.
    r.set(0x24, r.dpd(0, {f, pad}, 0x82000000u, 0));
    r.run_us(50);
    ASSERT_EQ(r.wire.sent.size(), 1u);
    EXPECT_EQ(r.wire.sent[0].size(), 37u);
}

// What the upload status tells of a frame: the port's runt and CRC marks,
// and a giant, stored as far as the fragment goes, oversized and overrun.
TEST(Xl3c90x, UploadStatusMarksRuntsAndGiants) {
    const struct {
        size_t len;
        uint32_t flags;
        // 0x4000 is the summary bit, set in each row that has an error. Beside it stand 0x20000
        // for the runt, 0x80000 for the bad CRC, and 0x100000 with 0x10000 for the giant.
        uint32_t errors;  // bits 14-20 of the status
    } rows[] = {{60, 0, 0}, {40, 4, 0x4000 | 0x20000}, {60, 1, 0x4000 | 0x80000},
                {2100, 0, 0x4000 | 0x100000 | 0x10000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.len);
        Rig r;
        const uint32_t u0 = r.upd(0, 0);
        r.set(0x38, u0);
        r.receive_station();
        std::vector<uint8_t> f = bytes(row.len, 9);
        // The filter is on the station address, so a frame to another destination would leave the
        // status word untouched.
        std::memcpy(f.data(), kStation, 6);
        r.chip->receive(f.data(), f.size(), row.flags);
        const uint32_t st = r.b.dma.get32(u0 + 4);
        // The mask leaves out bit 15, the done mark, which is not an error.
        EXPECT_EQ(st & 0x1f4000, row.errors) << std::hex << st;
        // The length is that of the frame as it arrived: 2100 is reported although the fragment
        // has room for 2046.
        EXPECT_EQ(st & 0x1fff, row.len);
    }
}

TEST(Xl3c90x, UploadStopsAtANullLinkUntilTheListIsWrittenAgain) {
    Rig r;
    const uint32_t u1 = r.upd(1, 0), u0 = r.upd(0, u1);
    r.set(0x38, u0);
    r.receive_station();
    std::vector<uint8_t> f = ip_frame(17, 10);
    // The last byte numbers the frame, so a buffer tells which frame it received.
    f.back() = 1;
    r.chip->receive(f.data(), f.size());
    EXPECT_EQ(r.reg(0x38), u1) << "on to the linked descriptor";
    for (uint8_t k = 2; k <= 3; ++k) {
        f.back() = k;
        r.chip->receive(f.data(), f.size());
    }
    // The mask keeps the done mark and the 13-bit length; the 52-byte frame gives 0x8034.
    EXPECT_EQ(r.b.dma.get32(u0 + 4) & 0x9fff, 0x8000u | f.size());
    EXPECT_EQ(r.b.dma.get32(u1 + 4) & 0x9fff, 0x8000u | f.size());
    EXPECT_EQ(r.b.dma.get(kBufs + 0x10000 + 0x800 + 2 + f.size() - 1, 1)[0], 2) << "the third frame had no room";
    EXPECT_EQ(r.reg(0x38), 0u) << "the list ran out";
    EXPECT_TRUE(r.status() & 0x0400);
    // Recycled slot 0 alone is not enough: the pointer must be written.
    r.upd(0, 0);
    f.back() = 4;
    r.chip->receive(f.data(), f.size());
    EXPECT_EQ(r.b.dma.get32(u0 + 4) & 0x8000, 0u);
    // Writing the pointer sets the upload going again, and the same frame that was just lost is
    // now stored.
    r.set(0x38, u0);
    r.chip->receive(f.data(), f.size());
    EXPECT_EQ(r.b.dma.get32(u0 + 4) & 0x8000, 0x8000u);
    EXPECT_EQ(r.b.dma.get(kBufs + 0x10000 + 2 + f.size() - 1, 1)[0], 4);
    // A descriptor the driver has not taken back is not written over.
    r.set(0x38, u1);
    r.chip->receive(f.data(), f.size());
    // The pointer stays on the full descriptor instead of skipping it, and the buffer still ends
    // in frame 2.
    EXPECT_EQ(r.reg(0x38), u1);
    EXPECT_EQ(r.b.dma.get(kBufs + 0x10000 + 0x800 + 2 + f.size() - 1, 1)[0], 2);
    // Stalled: nothing moves until unstalled.
    r.cmd(0x3000);
    EXPECT_TRUE(r.reg(0x30) & 0x2000);
    r.cmd(0x3001);
    EXPECT_FALSE(r.reg(0x30) & 0x2000);
}

TEST(Xl3c90x, ReceiveChecksumVerdicts) {
    struct Case {
        const char* what;
        uint8_t proto;
        int corrupt;      // 0 none, 1 IP header, 2 the segment
        uint32_t bits;    // status bits 25-31 expected
    };
    // 0x20000000 says the IP header was checked, 0x40000000 TCP and 0x80000000 UDP. The failures
    // are 0x02000000, 0x04000000 and 0x08000000 in the same order, so a bad TCP segment reads
    // 0x60000000 + 0x04000000.
    const Case cases[] = {
        {"good udp", 17, 0, 0xa0000000u},
        {"good tcp", 6, 0, 0x60000000u},
        {"bad ip header", 17, 1, 0xa2000000u},
        {"bad tcp", 6, 2, 0x64000000u},
        {"bad udp", 17, 2, 0xa8000000u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig r;
        r.set(0x38, r.upd(0, 0));
        // This filter takes any destination, so no station address has to be set.
        r.cmd(0x800f);
        r.cmd(0x2000);
        std::vector<uint8_t> f = ip_frame(c.proto, 21);
        // Valid checksums first, by the test's own sums.
        uint32_t s = ocsum(f, 14, 20);
        // The field was zero while it was summed; the complement stored there brings the full sum
        // to 0xffff.
        f[24] = static_cast<uint8_t>(~s >> 8), f[25] = static_cast<uint8_t>(~s);
        const size_t ck = c.proto == 6 ? 34 + 16 : 34 + 6, l4 = f.size() - 34;
        // The pseudo-header sum goes in as the starting value, and the segment is added to it.
        s = ocsum(f, 34, l4, ocsum(f, 26, 8) + c.proto + static_cast<uint32_t>(l4));
        f[ck] = static_cast<uint8_t>(~s >> 8), f[ck + 1] = static_cast<uint8_t>(~s);
        ASSERT_TRUE(ip_ok(f) && l4_ok(f));
        // This turns the time to live from 64 to 65. The pseudo-header does not cover that byte,
        // so the UDP verdict stays good.
        if (c.corrupt == 1) f[22] ^= 1;
        if (c.corrupt == 2) f.back() ^= 0x10;
        r.chip->receive(f.data(), f.size());
        EXPECT_EQ(r.b.dma.get32(kUp + 4) & 0xfe000000u, c.bits);
    }
}

TEST(Xl3c90x, ReceiveFilterAndHash) {
    // Big-endian CRC-32 of an address, bit by bit.
    auto hash_bit = [](const uint8_t* a) {
        uint32_t c = 0xffffffff;
        for (int i = 0; i < 6; ++i)
            for (int k = 0; k < 8; ++k) {
                // Bits enter lowest first within a byte, the order in which Ethernet sends them.
                const bool in = (a[i] >> k) & 1;
                c = (c << 1) ^ ((((c >> 31) & 1) != in) ? 0x04c11db7u : 0);
            }
        // The low 8 bits choose one of the 256 hash filter bits.
        return c & 0xff;
    };
    const uint8_t me[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01}, other[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x02};
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t grp[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb}, grp2[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    struct Case {
        uint16_t filter;
        bool me, other, bcast, grp, grp2;
    };
    // The low bits of the command build up: 5 takes the station address and broadcast, 2 adds all
    // groups, 8 adds everything, and 0x10 adds the groups whose hash bit is set.
    const Case cases[] = {
        {0x8005, true, false, true, false, false},
        {0x8007, true, false, true, true, true},
        {0x800f, true, true, true, true, true},
        {0x8015, true, false, true, true, false},  // grp's bit is set
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filter);
        Rig r;
        r.cmd(0x0802);
        for (unsigned i = 0; i < 6; ++i) r.set(i, me[i], 1);
        r.cmd(0x0801);
        // 0xc800 + n clears hash bit n and 0xcc00 + n sets it. Clearing all 256 first leaves the
        // one for grp as the only bit set.
        for (unsigned i = 0; i < 256; ++i) r.cmd(static_cast<uint16_t>(0xc800 + i));
        // Were the two hashes equal, grp2 would pass the 0x8015 filter and that row would prove
        // nothing.
        ASSERT_NE(hash_bit(grp), hash_bit(grp2));
        r.cmd(static_cast<uint16_t>(0xcc00 + hash_bit(grp)));
        r.cmd(c.filter);
        EXPECT_EQ(r.chip->accepts(me), c.me);
        EXPECT_EQ(r.chip->accepts(other), c.other);
        EXPECT_EQ(r.chip->accepts(bcast), c.bcast);
        EXPECT_EQ(r.chip->accepts(grp), c.grp);
        EXPECT_EQ(r.chip->accepts(grp2), c.grp2);
    }
}

TEST(Xl3c90x, EepromReadsByTheProductsCommandAndOffset) {
    struct Case {
        uint16_t product;
        uint16_t command_base;
        unsigned offset;
    };
    for (const Case& c : {Case{0x9200, 0x80, 0}, Case{0x6056, 0x200, 0x30}}) {
        SCOPED_TRACE(c.product);
        Rig r(c.product);
        r.cmd(0x0800);
        // The station address sits in words 10 to 12, two bytes to a word with the first byte
        // high: 53 01 reads as 0x5301.
        const uint16_t want[3] = {0x0000, 0x5e00, 0x5301};
        for (unsigned i = 0; i < 3; ++i) {
            // The command is the read opcode plus the word address: 0x80 + 10 = 0x8a for one
            // product, 0x200 + 0x30 + 10 = 0x23a for the other.
            r.set(0x0a, c.command_base + c.offset + 10 + i, 2);
            EXPECT_TRUE(r.reg(0x0a, 2) & 0x8000) << "busy";
            // The data register is read only after the busy bit has dropped, as a driver must do.
            r.b.wait_us(Xl3c90x::kEepromUs + 1);
            EXPECT_FALSE(r.reg(0x0a, 2) & 0x8000);
            EXPECT_EQ(r.reg(0x0c, 2), want[i]);
        }
    }
}

TEST(Xl3c90x, CountersClearWhenRead) {
    Rig r;
    r.cmd(0xa800);
    r.cmd(0x4800);
    const uint32_t d1 = r.dpd(1, {bytes(60, 1)}, 0x80000000u, 0);
    r.set(0x24, r.dpd(0, {bytes(100, 1)}, 0, d1));
    r.run_us(100);
    r.cmd(0x0806);
    EXPECT_EQ(r.reg(0x06, 1), 2u);
    EXPECT_EQ(r.reg(0x06, 1), 0u);
    // 100 + 60: the count covers the frames as given, headers included.
    EXPECT_EQ(r.reg(0x0c, 2), 160u);
    EXPECT_EQ(r.reg(0x0c, 2), 0u);
}

TEST(Xl3c90x, D3KeepsTheRegistersAwayAndLeavingItLosesTheConfiguration) {
    Xl3c90x::Options o;
    o.d3 = true;
    Rig r(0x9055, o);
    EXPECT_EQ(r.chip->cfg_read(pcicfg::kCapPtr, 1), 0xdcu);
    EXPECT_EQ(r.chip->cfg_read(0xdc, 1), 0x01u);
    // The capability at 0xdc is power management, with its control word 4 bytes on at 0xe0. The
    // low two bits are the power state, and 3 is D3.
    EXPECT_EQ(r.chip->cfg_read(0xe0, 2) & 3, 3u);
    r.chip->cfg_write(0x10, 4, 0x1000);
    r.chip->cfg_write(0x3c, 1, 9);
    EXPECT_EQ(r.status(), 0xffffu);
    // State 0 brings the chip back to D0, and that move wipes the two values written above. A
    // driver has to save them before and write them back after.
    r.chip->cfg_write(0xe0, 4, 0);
    EXPECT_EQ(r.chip->cfg_read(0xe0, 2) & 3, 0u);
    // The low two bits of an I/O base are flags and not address, so they are masked off.
    EXPECT_EQ(r.chip->cfg_read(0x10, 4) & ~3u, 0u) << "base address lost";
    EXPECT_EQ(r.chip->cfg_read(0x3c, 1), 0u) << "interrupt line lost";
    EXPECT_NE(r.status(), 0xffffu);
}

TEST(Xl3c90x, CoaxCarriesNothingUntilItsTransceiverIsStarted) {
    Rig r;
    r.cmd(0x0803);
    // The transceiver choice starts at bit 20 of this window 3 register; 3 is the coaxial one.
    r.set(0x00, 3u << 20);
    r.cmd(0x0801);
    r.cmd(0x4800);
    r.set(0x24, r.dpd(0, {bytes(60, 3)}, 0x80000000u, 0));
    r.run_us(50);
    EXPECT_TRUE(r.wire.sent.empty()) << "sent into a stopped coaxial transceiver";
    r.cmd(0x1000);
    r.set(0x24, r.dpd(1, {bytes(60, 4)}, 0x80000000u, 0));
    r.run_us(50);
    // One frame and not two: the one sent before the start was lost, not held back until now.
    EXPECT_EQ(r.wire.sent.size(), 1u);
    r.cmd(0xb800);
    r.set(0x24, r.dpd(2, {bytes(60, 5)}, 0x80000000u, 0));
    r.run_us(50);
    EXPECT_EQ(r.wire.sent.size(), 1u) << "stopped again";
}

TEST(Xl3c90x, IdentityAndPowerCapabilitySurviveAResetOnTheBus) {
    Rig r;
    ASSERT_TRUE(r.b.pci.add(8, 0, r.chip.get()));
    r.chip->reset();
    EXPECT_EQ(r.chip->cfg_read(0x00, 4), 0x920010b7u);
    // The shift drops the revision byte and leaves the class code, 0x020000 for an Ethernet
    // controller.
    EXPECT_EQ(r.chip->cfg_read(0x08, 4) >> 8, 0x020000u);
    EXPECT_EQ(r.chip->cfg_read(pcicfg::kCapPtr, 1), 0xdcu);
    EXPECT_EQ(r.chip->cfg_read(0xdc, 1), 0x01u);
}

// The --nic line's PHY answers where the product's management looks for
// it: a part that reads only address 24 has its PHY there by default.
TEST(Xl3c90xNic, TheDefaultPhyAddressFollowsTheProduct) {
    const struct {
        const char* line;
        int answers;  // the address with a PHY, of 1 and 24
    } rows[] = {
        {"3c90x,product=0x9055", 24},
        {"3c90x,product=0x9200", 1},
        {"3c90x,product=0x9055,phy=ukphy@1", 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        ModelBuses<NoDma> b;
        NicSpec s;
        std::string err;
        auto port = open_nic_port(r.line, s, err);
        ASSERT_TRUE(port) << err;
        const NicModel* model = nic_model_for(s, err);
        ASSERT_TRUE(model) << err;
        auto dev = model->create(b.ctx, nic_model_args(s), *port, err);
        ASSERT_TRUE(dev) << err;
        PciFunction* f = b.pci.function(s.pci_dev(8), 0);
        b.pci.firmware_configure();
        // The base address is assigned by the firmware step above, so it can be read only after
        // it.
        const uint16_t io = static_cast<uint16_t>(f->bar_base(0));
        auto rd = [&](unsigned off) {
            uint32_t v = 0;
            EXPECT_TRUE(b.pci.io_read(static_cast<uint16_t>(io + off), 2, v));
            return static_cast<uint16_t>(v);
        };
        auto wr = [&](unsigned off, uint16_t v) { b.pci.io_write(static_cast<uint16_t>(io + off), 2, v); };
        for (unsigned addr : {1u, 24u}) {
            // Register 2 is the first half of the PHY identifier. Trying both addresses on each
            // line also catches a PHY that answers in the wrong place.
            const int id = elink_bank4_mii_read(rd, wr, addr, 2);
            if ((int)addr == r.answers)
                EXPECT_GE(id, 0) << addr;
            else
                EXPECT_EQ(id, -1) << addr;
        }
    }
}

}  // namespace
}  // namespace emu
