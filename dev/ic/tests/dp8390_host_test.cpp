// The DP8390 core and the NE2000 board layer on the host, against a board
// fake: chip registers by page, packet memory behind remote DMA and a data
// port whose accesses are recorded, the PROM, and transmissions taken from
// memory when the host sets the transmit bit.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_autoconf.h"
#include "tests/host/host_isa.h"
#include "tests/host/host_kernel.h"

#include "dev/ic/dp8390var.h"
#include "dev/ic/ne2000var.h"
#include "dev/ic/rtl80x9var.h"
#include "dev/ic/tests/nic_host_setup.h"
#include "dev/isa/if_ne_isapnpvar.h"
#include "dev/isa/isapnpvar.h"
#include "dev/pci/if_ne_pcivar.h"
#include "dev/pci/pcireg.h"
#include "dev/pci/pcivar.h"
#include "dev/mii/miivar.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"
#include "sys/sockio.h"

namespace {

// Offset of the board's own ports behind the sixteen chip registers. r1 and w1 add handle and
// offset, so a sum below 16 is a chip register, 0x10 the data port and 0x10 plus NE2000_ASIC_RESET
// the reset port.
constexpr bus_space_handle_t kAsic = 0x10;

// One transmission as it was at the moment of the transmit command. The bytes are copied out of
// packet memory then, so a later load into the same buffer doesn't change the record.
struct Tx {
    unsigned page, len;
    std::vector<uint8_t> bytes;
};

// The board: which memory it has and how wide its data port is.
struct FakeNe {
    unsigned mem_base = 16384, mem_size = 16384;
    bool word_port = true;  // false: a 16-bit access moves only its low byte
    bool realtek = false;
    bool absent = false;
    // The entries are ordinals counted from 1 by frame_writes, not addresses. With {3}, the third
    // remote write started while the 0x20 bit of rcr is clear moves its data but never raises the
    // completion bit.
    std::vector<unsigned> stuck;  // remote writes (receiver on) that never complete
    uint8_t prom[32] = {};
    std::vector<uint8_t> mem = std::vector<uint8_t>(65536, 0);

    // The power-up state is stopped (0x01) with remote DMA off (0x20) and the reset bit 0x80
    // raised in isr. A write to the reset port puts cr and isr back to these values and leaves the
    // other registers alone.
    uint8_t cr = 0x21, isr = 0x80, imr = 0, rcr = 0, tcr = 0, dcr = 0;
    uint8_t pstart = 0, pstop = 0, bnry = 0, curr = 0, tpsr = 0, tsr = 0, ncr = 0;
    // rsar is the start address the driver programs and crda the running one; command copies the
    // first into the second when a transfer starts. rbcr counts down to zero as bytes move.
    uint16_t tbcr = 0, rsar = 0, rbcr = 0, crda = 0;
    uint8_t par[6] = {}, mar[8] = {};
    uint8_t cfg_access = 0, cfg0 = 0, cfg2 = 0, cfg3 = 0;
    bool hold = false;
    unsigned frame_writes = 0;
    // One entry per access, reads and writes alike, recorded even if no transfer is active and
    // nothing moves. Tests clear it before they count.
    std::vector<int> port;  // widths of the data-port accesses
    std::vector<Tx> sent;
    // Tests compare this before and after an event: a higher value means the driver has programmed
    // the chip anew, which is how they see a reset.
    int inits = 0;  // writes of the receive page start

    // Addresses below 32 reach the PROM and anything outside the board's memory reads 0xff. With
    // memory at 8192 only, a pattern written to 16384 reads back as 0xff, which is what lets
    // detection tell the boards apart.
    uint8_t rd_mem(unsigned a) const {
        a &= 0xffff;
        if (a < 32) return prom[a];
        return a >= mem_base && a < mem_base + mem_size ? mem[a] : 0xff;
    }
    // Moves the transfer on by one byte. The bit 0x40 is raised when the count reaches zero,
    // unless this transfer is held. Both callers return early on a zero count, so rbcr never wraps
    // below zero.
    void step() {
        crda = static_cast<uint16_t>(crda + 1);
        if (--rbcr == 0 && !hold) isr |= 0x40;
    }
    // Yields a byte only while a remote read is selected in cr and bytes remain; otherwise the
    // port floats at 0xff and neither address nor count changes.
    uint8_t data_rd() {
        if ((cr & 0x38) != 0x08 || rbcr == 0) return 0xff;
        const uint8_t v = rd_mem(crda);
        step();
        return v;
    }
    // A byte aimed outside the board's memory is dropped, but the transfer still advances. A write
    // to absent memory thus completes normally, and only reading it back shows that nothing was
    // stored.
    void data_wr(uint8_t v) {
        if ((cr & 0x38) != 0x10 || rbcr == 0) return;
        if (crda >= mem_base && crda < mem_base + mem_size) mem[crda] = v;
        step();
    }
    // Applies a write of the command register in a fixed order: stop and start first, then the
    // start of a remote transfer, then transmission. The order lets one write carry several of
    // these bits.
    void command(uint8_t v) {
        // The transmit bit is not kept, so a read of the register shows the transmitter idle at
        // once. The driver hears of the end of a transmission only when a test calls complete().
        cr = static_cast<uint8_t>(v & ~0x04);
        if (v & 0x01) isr |= 0x80;
        if (v & 0x02) isr &= 0x7f;
        const uint8_t dma = v & 0x38;
        if (dma == 0x08 || dma == 0x10) {
            // A new transfer starts at the programmed address and drops the hold of the one
            // before. The reset after a stuck write can therefore load further frames normally.
            crda = rsar;
            hold = false;
            // Remote writes are counted only with the 0x20 bit of rcr clear. Writes made with that
            // bit set don't use up an ordinal, so `stuck` selects among the later ones.
            if (dma == 0x10 && !(rcr & 0x20)) {
                ++frame_writes;
                for (unsigned n : stuck) hold |= n == frame_writes;
            }
        }
        // Transmission also needs the start bit. The frame begins at tpsr * 256, for example page
        // 0x40 at address 16384, and has tbcr bytes; reading through rd_mem gives 0xff for bytes
        // outside the memory.
        if ((v & 0x04) && (v & 0x02)) {
            Tx t{tpsr, tbcr, {}};
            for (unsigned i = 0; i < tbcr; ++i) t.bytes.push_back(rd_mem(tpsr * 256u + i));
            sent.push_back(t);
        }
    }
    // The top two bits of cr select the page, while register 0 is the command register on all
    // pages. An absent board answers 0xff everywhere. Page 2 has no case of its own and reads like
    // page 0.
    uint8_t reg_rd(unsigned r) {
        if (absent) return 0xff;
        const unsigned page = cr >> 6;
        if (r == 0) return cr;
        // On page 1 registers 1 to 6 are the station address, 7 the current page and 8 to 15 the
        // multicast filter, hence the index shifts by 1 and by 8.
        if (page == 1) return r <= 6 ? par[r - 1] : r == 7 ? curr : mar[r - 8];
        if (page == 3) return r == 1 ? cfg_access : r == 3 ? cfg0 : r == 5 ? cfg2 : r == 6 ? cfg3 : 0;
        switch (r) {
            case 3: return bnry;
            case 4: return tsr;
            case 5: return ncr;
            case 7: return isr;
            // Registers 8 and 9 read back the running address of the remote transfer, although
            // writes to the same numbers set its start address.
            case 8: return static_cast<uint8_t>(crda);
            case 9: return static_cast<uint8_t>(crda >> 8);
            // These two values on page 0 are the Realtek ID. Other boards read 0xff here and so
            // are not taken for one.
            case 10: return realtek ? 0x50 : 0xff;
            case 11: return realtek ? 0x70 : 0xff;
            default: return 0;
        }
    }
    // Writes to an absent board are lost, so cr keeps its stopped value and the data port never
    // leaves 0xff. Register 0 is handled before the page is looked at, since the page switch
    // itself goes through it.
    void reg_wr(unsigned r, uint8_t v) {
        if (absent) return;
        if (r == 0) return command(v);
        const unsigned page = cr >> 6;
        if (page == 1) {
            if (r <= 6) par[r - 1] = v;
            else if (r == 7) curr = v;
            else mar[r - 8] = v;
            return;
        }
        if (page == 3) {
            if (r == 1) cfg_access = v;
            // The two configuration registers take a value only while both top bits of cfg_access
            // are set. A driver that forgets to unlock them leaves cfg2 and cfg3 unchanged, and
            // the media test would see it.
            if ((cfg_access & 0xc0) == 0xc0 && r == 5) cfg2 = v;
            if ((cfg_access & 0xc0) == 0xc0 && r == 6) cfg3 = v;
            return;
        }
        switch (r) {
            // Each write of the receive start page counts as one initialisation of the chip.
            case 1: pstart = v; ++inits; break;
            case 2: pstop = v; break;
            case 3: bnry = v; break;
            case 4: tpsr = v; break;
            // The 16-bit registers are written as two halves, each keeping the other: writing 0x3c
            // to register 5 and then 0 to register 6 gives a length of 60 in either order.
            case 5: tbcr = static_cast<uint16_t>((tbcr & 0xff00) | v); break;
            case 6: tbcr = static_cast<uint16_t>((tbcr & 0xff) | v << 8); break;
            // Writing a 1 clears that bit, except 0x80, which follows the stop and start commands.
            // With isr at 0xc2, a write of 0x40 leaves 0x82.
            case 7: isr = static_cast<uint8_t>(isr & ~(v & 0x7f)); break;
            case 8: rsar = static_cast<uint16_t>((rsar & 0xff00) | v); break;
            case 9: rsar = static_cast<uint16_t>((rsar & 0xff) | v << 8); break;
            case 10: rbcr = static_cast<uint16_t>((rbcr & 0xff00) | v); break;
            case 11: rbcr = static_cast<uint16_t>((rbcr & 0xff) | v << 8); break;
            case 12: rcr = v; break;
            case 13: tcr = v; break;
            case 14: dcr = v; break;
            case 15: imr = v; break;
        }
    }
    // What the data port moves for an access of `width` bytes.
    uint16_t port_rd(int width) {
        // The width is recorded before the transfer state is looked at, so tests count what the
        // driver did and not what the board accepted.
        port.push_back(width);
        uint16_t v = data_rd();
        // A word holds the byte at the lower address in its low half. On an 8-bit port the high
        // half reads 0xff and the transfer advances by one byte instead of two, so a word pattern
        // does not survive.
        if (width == 2) v = static_cast<uint16_t>(v | (word_port ? data_rd() : 0xff) << 8);
        return v;
    }
    void port_wr(int width, uint16_t v) {
        port.push_back(width);
        data_wr(static_cast<uint8_t>(v));
        // On an 8-bit port the high byte is lost and only one byte of the count is used up. A
        // word-mode write there never reaches a count of zero after the expected number of
        // accesses.
        if (width == 2 && word_port) data_wr(static_cast<uint8_t>(v >> 8));
    }
    // A frame as the chip stores it: the header at `page`, then the bytes
    // wrapping at the stop page; `next` and `count` as given.
    void store(unsigned page, unsigned next, unsigned count, const std::vector<uint8_t>& body) {
        // The wrap uses the page limits that the driver programmed, so the chip must be
        // initialised before a frame is stored. The current page isn't touched: the caller sets
        // curr before it raises the receive interrupt.
        unsigned at = page * 256;
        auto put = [&](uint8_t b) {
            mem[at] = b;
            if (++at >= pstop * 256u) at = pstart * 256u;
        };
        // The four header bytes are a status of 0x01, the page of the next frame, and the count
        // with its low byte first.
        put(0x01);
        put(static_cast<uint8_t>(next));
        put(static_cast<uint8_t>(count));
        put(static_cast<uint8_t>(count >> 8));
        for (uint8_t b : body) put(b);
    }
};

FakeNe* fk(void* c) { return static_cast<FakeNe*>(c); }
// Reads of the board: the data port goes to port_rd with its side effects, the first sixteen
// addresses to the registers, and all else reads 0, the reset port included.
uint8_t r1(void* c, bus_space_handle_t h, bus_size_t o) {
    const bus_size_t a = h + o;
    if (a == kAsic) return static_cast<uint8_t>(fk(c)->port_rd(1));
    return a < 16 ? fk(c)->reg_rd(static_cast<unsigned>(a)) : 0;
}
void w1(void* c, bus_space_handle_t h, bus_size_t o, uint8_t v) {
    const bus_size_t a = h + o;
    if (a == kAsic) fk(c)->port_wr(1, v);
    else if (a == kAsic + NE2000_ASIC_RESET) {
        // Any value written to the reset port stops the chip and raises the reset bit. Packet
        // memory and the other registers survive.
        fk(c)->cr = 0x21;
        fk(c)->isr = 0x80;
    } else if (a < 16) fk(c)->reg_wr(static_cast<unsigned>(a), v);
}
// The offset stays fixed while the buffer advances, as for a FIFO: n accesses to one port and not
// to n neighbouring ones.
void rm1(void* c, bus_space_handle_t h, bus_size_t o, uint8_t* b, bus_size_t n) {
    for (bus_size_t i = 0; i < n; ++i) b[i] = r1(c, h, o);
}
void wm1(void* c, bus_space_handle_t h, bus_size_t o, const uint8_t* b, bus_size_t n) {
    for (bus_size_t i = 0; i < n; ++i) w1(c, h, o, b[i]);
}
// Handle and offset are ignored, because the data port is the one place where the fake expects
// 16-bit accesses.
void rm2(void* c, bus_space_handle_t, bus_size_t, uint16_t* b, bus_size_t n) {
    // Stores as the bus does: one halfword at a time, so the destination
    // must be aligned.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(b) & 1, 0u);
    for (bus_size_t i = 0; i < n; ++i) b[i] = fk(c)->port_rd(2);
}
void wm2(void* c, bus_space_handle_t, bus_size_t, const uint16_t* b, bus_size_t n) {
    // A driver that hands over an mbuf's odd address directly fails here, even on hosts that would
    // allow the access.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(b) & 1, 0u);
    for (bus_size_t i = 0; i < n; ++i) fk(c)->port_wr(2, b[i]);
}
void barrier(void*, bus_space_handle_t, bus_size_t, bus_size_t, int) {}
// The new handle is the sum of base and offset, which suits r1 and w1: they also only add. A
// subregion at offset 0x10 of handle 0 equals kAsic.
int subregion(void*, bus_space_handle_t h, bus_size_t o, bus_size_t, bus_space_handle_t* nh) {
    *nh = h + o;
    return 0;
}
// The Plug-and-Play code maps the card's ports: the board's ports are at 0.
bool map_fails = false;
// The bus address is ignored and every mapping gets handle 0, so the board answers wherever the
// front end places it. With map_fails set, the ports count as taken.
int map(void*, bus_addr_t, bus_size_t, int, bus_space_handle_t* hp) {
    if (map_fails) return EBUSY;
    *hp = 0;
    return 0;
}
void unmap(void*, bus_space_handle_t, bus_size_t) {}

// The attach test searches the console for these bytes written out as text, so the two must change
// together.
constexpr uint8_t kStation[ETHER_ADDR_LEN] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

// Filled by record_input and shared by all tests, so SetUp empties it and tests with several cases
// clear it before each one.
std::vector<std::vector<uint8_t>> delivered;
// The first mbuf of each delivered chain: where its data starts, whether
// it has a cluster, and the chain's length in mbufs.
struct Shape {
    uintptr_t data;
    bool ext;
    int mbufs;
};
std::vector<Shape> shapes;
// Stands in for the network stack and owns the chain it is given. Bytes and shape are noted first,
// then the chain is freed; without that the mbuf balance in TearDown would not come out even.
void record_input(struct ifnet*, struct mbuf* m) {
    delivered.push_back(packet_bytes(m));
    int n = 0;
    for (struct mbuf* x = m; x != nullptr; x = x->m_next) ++n;
    shapes.push_back({reinterpret_cast<uintptr_t>(m->m_data), (m->m_flags & M_EXT) != 0, n});
    m_freem(m);
}

// Test data that depends on length and seed alone, so an expected frame can be rebuilt or compared
// at any time.
std::vector<uint8_t> frame(size_t len, uint8_t seed = 1) { return pattern_frame(len, seed, 7); }

class dp8390 : public ::testing::Test {
protected:
    FakeNe chip;
    struct bus_space tag {};
    device_t dev = nullptr;
    // isc, nsc, sc and ifp all point into one allocation, the device's private state. Clearing or
    // freeing isc therefore affects all four, and tests that zero it must set up the tags, the
    // device and the power flag again.
    struct ne_isapnp_state* isc = nullptr;
    struct ne2000_board_state* nsc = nullptr;
    struct dp8390_core_state* sc = nullptr;
    struct ifnet* ifp = nullptr;
    // Number of mbufs in use before the test; TearDown demands the same number afterwards.
    unsigned mbufs_out = 0;
    // Set by attach() only. Tests that attach by another route must detach by themselves.
    bool attached = false;
    struct consdev* saved_cn_tab = nullptr;

    void SetUp() override {
        nic_host_setup();
        saved_cn_tab = capture_console();
        delivered.clear();
        shapes.clear();
        // Taken after the host setup and before the test allocates anything, so the later
        // comparison covers the test alone.
        mbufs_out = pool_cache_outstanding(mb_cache);
        // The accessors receive this pointer as their first argument. Assigning a new FakeNe to
        // chip keeps its address, so the tag stays valid.
        tag.bs_cookie = &chip;
        tag.bs_r_1 = r1;
        tag.bs_w_1 = w1;
        tag.bs_rm_1 = rm1;
        tag.bs_wm_1 = wm1;
        tag.bs_rm_2 = rm2;
        tag.bs_wm_2 = wm2;
        tag.bs_barrier = barrier;
        tag.bs_subregion = subregion;
        tag.bs_map = map;
        tag.bs_unmap = unmap;
        map_fails = false;
        dev = new_device("ne0", sizeof(struct ne_isapnp_state));
        isc = static_cast<struct ne_isapnp_state*>(dev->dv_private);
        nsc = &isc->sc_ne2000;
        sc = &nsc->sc_dp8390;
        ifp = &sc->ec.ec_if;
        sc->dev = dev;
        sc->reg_tag = &tag;
        sc->reg_handle = 0;
        nsc->asic_tag = &tag;
        nsc->asic_handle = kAsic;
        // Set by hand because no front end runs in most tests. The multicast test without power
        // shows that requests fail with EIO when it is 0.
        sc->powered = 1;
        // Word boards keep each PROM byte twice.
        for (int i = 0; i < 6; ++i) chip.prom[2 * i] = chip.prom[2 * i + 1] = kStation[i];
    }
    // Call before attach(), which looks at the board. An 8-bit board gets a PROM with each byte
    // once, replacing the doubled one from SetUp; for a word port the PROM is left as it is.
    void board(unsigned base, unsigned size, bool word_port) {
        chip.mem_base = base;
        chip.mem_size = size;
        chip.word_port = word_port;
        if (!word_port)
            for (int i = 0; i < 16; ++i) chip.prom[i] = i < 6 ? kStation[i] : 0;
    }
    // The receive hook and the queue limit are set after a successful attach, so the values given
    // here are the ones in force. On failure `attached` stays false and TearDown leaves the core
    // alone.
    int attach() {
        const int rv = ne2000_attach(nsc, nullptr);
        if (rv == 0) {
            attached = true;
            ifp->if_input = record_input;
            ifp->if_snd.ifq_maxlen = 50;
        }
        return rv;
    }
    // Brings the interface into running order and forgets the port accesses made on the way, so
    // tests count their own. A failed assertion here leaves this helper, not the test that called
    // it.
    void up() {
        ASSERT_EQ(attach(), 0) << host::console_take();
        ifp->if_flags |= IFF_UP;
        dp8390_init(sc);
        chip.port.clear();
    }
    void TearDown() override {
        // Some tests have detached or abandoned the interface already; the option bit shows this
        // and prevents a second detach.
        if (attached && (sc->options & DP8390_ATTACHED)) {
            while (struct mbuf* m = if_dequeue(&ifp->if_snd)) m_freem(m);
            (void)dp8390_detach(sc, 0);
        }
        // Checked after the queue is drained and the interface detached, since both may still hold
        // mbufs. A difference means that one was leaked or freed twice.
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
        cn_tab = saved_cn_tab;
        free(isc);
        free(dev);
    }
    // A packet of `f` in mbufs of the given sizes, each placed `skew`
    // bytes into its storage (odd: data at odd addresses).
    void queue(const std::vector<uint8_t>& f, std::vector<size_t> split = {}, size_t skew = 0) {
        if (split.empty()) split.push_back(f.size());
        struct mbuf* top = nullptr;
        struct mbuf** mp = &top;
        size_t at = 0;
        for (size_t i = 0; at < f.size(); ++i) {
            const size_t n = std::min(split[i % split.size()], f.size() - at);
            struct mbuf* m = top == nullptr ? m_gethdr(MBUF_WAIT, MT_DATA) : m_get(MBUF_WAIT, MT_DATA);
            // The skew counts towards the space needed, because the data starts that much later in
            // the storage.
            if (n + skew > MLEN - 24) m_clget(m, MBUF_WAIT);
            // This has to follow m_clget, which points m_data at the cluster; a skew added earlier
            // would be lost.
            m->m_data += skew;
            memcpy(m->m_data, f.data() + at, n);
            m->m_len = static_cast<int>(n);
            *mp = m;
            mp = &m->m_next;
            at += n;
        }
        // The total length belongs to the first mbuf alone; m_len in each mbuf covers only its own
        // part.
        top->m_pkthdr.pktlen = static_cast<int>(f.size());
        if_enqueue_tail(&ifp->if_snd, top);
    }
    // The chip reports the transmission done (or aborted).
    void complete(uint8_t isr = 0x02) {
        chip.isr |= isr;
        (void)dp8390_intr(sc);
    }
    uint8_t tx_page(unsigned i) const { return static_cast<uint8_t>(sc->tx_first_page + 6 * i); }
};

// Calls the detection alone, without attaching. The cases differ in where memory answers, whether
// a word survives the port, and what the ID registers read.
TEST_F(dp8390, detection_tells_the_boards_apart) {
    struct Case {
        const char* what;
        unsigned base, size;
        bool word, realtek, absent;
        int type;
    };
    const Case cases[] = {
        {"NE1000: 8 KB at 8192, 8 bits wide", 8192, 8192, false, false, false, NE2000_TYPE_NE1000},
        {"NE2000: 16 KB at 16384, words", 16384, 16384, true, false, false, NE2000_TYPE_NE2000},
        {"the Realtek ID on page 0", 16384, 16384, true, true, false, NE2000_TYPE_RTL8019},
        // Only the third test passes: still an NE2000.
        {"bytes only at 16384", 16384, 16384, false, false, false, NE2000_TYPE_NE2000},
        {"no memory at all", 0, 0, true, false, false, NE2000_TYPE_UNKNOWN},
        {"no board", 16384, 16384, true, false, true, NE2000_TYPE_UNKNOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new board for each case, so no pattern left in memory by the last one can be taken for
        // a successful test.
        chip = FakeNe{};
        board(c.base, c.size, c.word);
        chip.realtek = c.realtek;
        chip.absent = c.absent;
        EXPECT_EQ(ne2000_detect(&tag, 0, &tag, kAsic), c.type);
        // Every outcome leaves the status cleared.
        if (!c.absent) { EXPECT_EQ(chip.isr & 0x7f, 0); }
    }
}

// A transmit buffer is 6 pages, or 1536 bytes, and the ring gets the rest. For 16 KB at 16384 the
// memory starts at page 0x40; two buffers take 12 pages, so the ring runs from 0x4c up to, but not
// including, 0x80.
TEST_F(dp8390, the_memory_size_sets_the_transmit_buffers_and_the_ring) {
    struct Case {
        int base, size;
        uint32_t options;
        int buffers, first, stop;
    };
    const Case cases[] = {
        {8192, 8192, 0, 1, 0x26, 0x40},
        {16384, 16384, 0, 2, 0x4c, 0x80},
        {16384, 24576, 0, 3, 0x52, 0xa0},
        {16384, 16384, DP8390_NO_MULTI_BUFFERING, 1, 0x46, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // Each case starts from cleared state. This is possible because the case before has been
        // detached, so no registered interface is wiped.
        memset(isc, 0, sizeof *isc);
        sc->dev = dev;
        sc->reg_tag = &tag;
        sc->powered = 1;
        // ne2000_attach doesn't run here, so the test supplies the register map: register n at
        // port n, as r1 and w1 decode it.
        for (int i = 0; i < 16; ++i) sc->reg_offset[i] = static_cast<bus_size_t>(i);
        sc->pkt_mem_base = c.base;
        sc->pkt_mem_size = c.size;
        sc->options = c.options;
        sc->test_mem = ne2000_test_mem;
        sc->media_init = dp8390_media_init;
        memcpy(sc->station_addr, kStation, sizeof kStation);
        ASSERT_EQ(dp8390_config(sc), 0);
        EXPECT_EQ(sc->tx_buf_count, c.buffers);
        EXPECT_EQ(sc->rx_first_page, c.first);
        EXPECT_EQ(sc->rx_stop_page, c.stop);
        EXPECT_EQ(sc->rx_ring_base, c.base + 1536 * c.buffers);
        (void)dp8390_detach(sc, 0);
    }
}

// The third case is a full 16 KB word board with the 8-bit quirk set: the driver must then use
// byte mode, count only 8 KB and make do with one transmit buffer.
TEST_F(dp8390, attach_reads_the_prom_and_sizes_by_board) {
    struct Case {
        unsigned base;
        bool word;
        uint32_t quirks;
        int mem_base, mem_size, buffers, word_mode;
    };
    const Case cases[] = {
        {8192, false, 0, 8192, 8192, 1, 0},
        {16384, true, 0, 16384, 16384, 2, 1},
        {16384, true, NE2000_QUIRK_8BIT, 16384, 8192, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mem_size);
        chip = FakeNe{};
        // The doubled PROM layout comes first; board() overwrites it for the 8-bit case.
        for (int i = 0; i < 6; ++i) chip.prom[2 * i] = chip.prom[2 * i + 1] = kStation[i];
        board(c.base, c.base == 8192 ? 8192 : 16384, c.word);
        nsc->board_type = 0;
        nsc->board_quirks = c.quirks;
        sc->media_init = nullptr;
        // The streamed console text is fetched only if the assertion fails, so on success it is
        // still there for the search for the address line below.
        ASSERT_EQ(attach(), 0) << host::console_take();
        EXPECT_EQ(sc->pkt_mem_base, c.mem_base);
        EXPECT_EQ(sc->pkt_mem_size, c.mem_size);
        EXPECT_EQ(sc->tx_buf_count, c.buffers);
        EXPECT_EQ(nsc->word_mode, c.word_mode);
        EXPECT_EQ(memcmp(sc->station_addr, kStation, 6), 0);
        EXPECT_NE(host::console_take().find("ne0: Ethernet address 00:00:5e:00:53:01"), std::string::npos);
        (void)dp8390_detach(sc, 0);
        // The case has been detached here, so TearDown must not do it again. The state is then
        // zeroed and given its device, tags and power flag for the next attach.
        attached = false;
        memset(isc, 0, sizeof *isc);
        sc->dev = dev;
        sc->reg_tag = &tag;
        nsc->asic_tag = &tag;
        nsc->asic_handle = kAsic;
        sc->powered = 1;
    }
}

// Failure must leave nothing registered, since nobody will detach it: the fixture doesn't regard
// the interface as attached either.
TEST_F(dp8390, attach_without_a_board_fails) {
    chip.absent = true;
    EXPECT_EQ(attach(), 1);
    EXPECT_NE(host::console_take().find("ne0: where did the card go?"), std::string::npos);
    EXPECT_FALSE(sc->options & DP8390_ATTACHED);
}

// Abandoning must undo a complete attach: the name no longer resolves, the option bit is gone and
// the chip is stopped.
TEST_F(dp8390, a_board_whose_interrupt_cannot_be_had_gives_up_its_interface) {
    up();
    ASSERT_EQ(ifunit("ne0"), ifp);
    ne2000_abandon(nsc);
    EXPECT_EQ(ifunit("ne0"), nullptr);
    EXPECT_FALSE(sc->options & DP8390_ATTACHED);
    // Stopped, and a stray call of the handler leaves the chip alone.
    EXPECT_TRUE(chip.cr & 0x01);
    // In the fake this bit goes away only when the driver acknowledges it. That it is still set
    // after the call proves the handler wrote nothing to the status register.
    chip.isr |= 0x01;
    EXPECT_EQ(dp8390_intr(sc), 0);
    EXPECT_TRUE(chip.isr & 0x01);
}

// Runs the front end's own attach, from resources to interrupt. Each way to fail has its own
// console line and must leave no interface behind.
TEST_F(dp8390, the_isapnp_front_end_attaches_only_what_it_can_serve) {
    struct Case {
        const char* what;
        bool absent, map_fails, intr;
        const char* line;
        bool interface;
    };
    const Case cases[] = {
        {"a board and its interrupt", false, false, true, "ne0: NE2000 Ethernet", true},
        {"no interrupt to be had", false, false, false, "ne0: couldn't establish interrupt handler", false},
        {"nothing at the ports", true, false, true, "ne0: where did the card go?!", false},
        {"ports taken", false, true, true, "ne0: can't configure isapnp resources", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chip = FakeNe{};
        for (int i = 0; i < 6; ++i) chip.prom[2 * i] = chip.prom[2 * i + 1] = kStation[i];
        chip.absent = c.absent;
        map_fails = c.map_fails;
        // Cleared for each case so that the trigger type checked below was recorded by this
        // attach.
        host::isa_calls = {};
        host::isa_accept = c.intr;
        host_isa_busy_irqs = 0;
        memset(isc, 0, sizeof *isc);
        struct isapnp_attach_info ipa {};
        snprintf(ipa.ipi_devlogic, sizeof ipa.ipi_devlogic, "%s", "@@@1980");
        ipa.ipi_nio = 1;
        // Range, alignment and length allow four bases: 0x300, 0x320, 0x340 and 0x360. Which one
        // is chosen makes no difference to the fake, whose map ignores the address.
        ipa.ipi_io[0].minbase = 0x300;
        ipa.ipi_io[0].maxbase = 0x360;
        ipa.ipi_io[0].align = 0x20;
        ipa.ipi_io[0].length = 0x20;
        ipa.ipi_nirq = 1;
        ipa.ipi_irq[0].bits = 0x9ea8;
        ipa.ipi_irq[0].flags = 0x01;  // edge
        ipa.ipi_ic = &host_isa_chipset;
        ipa.ipi_iot = &tag;
        ipa.ipi_memt = &tag;
        ne_isapnp_attach(nullptr, dev, &ipa);
        EXPECT_NE(host::console_take().find(c.line), std::string::npos);
        EXPECT_EQ(ifunit("ne0") != nullptr, c.interface);
        EXPECT_EQ((sc->options & DP8390_ATTACHED) != 0, c.interface);
        // This attach doesn't go through the fixture's attach(), so TearDown would not clean it
        // up. It must be detached before the next case clears the state.
        if (c.interface) {
            EXPECT_EQ(host::isa_calls.type, 2);  // the card's edge trigger
            (void)dp8390_detach(sc, 0);
        }
    }
}

// Odd mbuf lengths together with a skew of 1 make words straddle two mbufs and start at odd
// addresses, while wm2 accepts aligned buffers only. The driver has to join such bytes itself. The
// count is the padded length halved and rounded up: 61 bytes take 31 words.
TEST_F(dp8390, word_mode_frames_reach_the_port_as_whole_words_padded_to_60) {
    struct Case {
        size_t len;
        std::vector<size_t> split;
        size_t skew;
        size_t words;  // data-port accesses
    };
    const Case cases[] = {
        // 27 words, the last byte with a zero, two zero words.
        {55, {}, 0, 30},
        {55, {7, 3, 10}, 1, 30},
        {60, {}, 0, 30},
        {61, {1, 1, 59}, 1, 31},
        {1514, {333, 17, 1164}, 1, 757},
        {1514, {}, 0, 757},
    };
    up();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " skew " << c.skew);
        chip.port.clear();
        chip.sent.clear();
        const auto f = frame(c.len, static_cast<uint8_t>(c.len));
        queue(f, c.split, c.skew);
        dp8390_start(ifp);
        ASSERT_EQ(chip.sent.size(), 1u);
        EXPECT_EQ(chip.port.size(), c.words);
        for (int w : chip.port) EXPECT_EQ(w, 2);
        std::vector<uint8_t> want = f;
        // Padding must be zeros, not remains of an earlier frame in the transmit buffer.
        if (want.size() < 60) want.resize(60, 0);
        // The length given to the chip is the frame's own, not the number of bytes moved: 61 stays
        // 61 although 31 words carry 62 bytes.
        EXPECT_EQ(chip.sent[0].len, want.size());
        EXPECT_EQ(chip.sent[0].bytes, want);
        // Frees the transmit buffer, so each case starts with an idle transmitter and its frame is
        // sent at once.
        complete();
    }
    EXPECT_EQ(sc->tx_buf_busy, 0);
}

// The 45 bytes and 15 zeros of padding make 60 single-byte accesses. The board must be set before
// up(), because attach picks the mode.
TEST_F(dp8390, byte_mode_frames_go_byte_by_byte) {
    board(8192, 8192, false);
    up();
    const auto f = frame(45);
    queue(f, {10, 35}, 1);
    dp8390_start(ifp);
    ASSERT_EQ(chip.sent.size(), 1u);
    EXPECT_EQ(chip.port.size(), 60u);
    for (int w : chip.port) EXPECT_EQ(w, 1);
    std::vector<uint8_t> want = f;
    want.resize(60, 0);
    EXPECT_EQ(chip.sent[0].bytes, want);
}

// A read of 5 bytes moves 6 in both modes, so the destination needs room for one more byte than
// asked. Byte 6 keeps its filler 0xee, which shows that the excess ends there.
TEST_F(dp8390, a_remote_read_of_odd_length_moves_one_byte_more) {
    for (int word : {0, 1}) {
        SCOPED_TRACE(word);
        for (unsigned i = 0; i < 8; ++i) chip.mem[16384 + i] = static_cast<uint8_t>(0xa0 + i);
        // rm2 rejects an odd destination, hence the forced alignment.
        alignas(2) uint8_t dst[8];
        memset(dst, 0xee, sizeof dst);
        // Set to match the mode as an initialised driver would have it; the fake stores the value
        // without acting on it.
        chip.dcr = word ? 0x49 : 0x48;
        ne2000_readmem(&tag, 0, &tag, kAsic, 16384, dst, 5, word);
        EXPECT_EQ(dst[4], 0xa4);
        EXPECT_EQ(dst[5], 0xa5);
        EXPECT_EQ(dst[6], 0xee);
    }
}

// The high byte of the length is rebuilt from the distance in pages. Two pages with a low byte of
// 0x10 give 0x110, whatever the 0x7f says; taking off 8 for header and FCS leaves 264 bytes. With
// three pages and 0xfe, 0xfe + 4 exceeds 256, so the high byte is 3 - 2 = 1.
TEST_F(dp8390, received_lengths_come_from_the_pages_and_lose_the_fcs) {
    up();
    struct Case {
        unsigned pages;
        unsigned count;  // as the chip wrote it; the high byte is not believed
        size_t delivered;
    };
    const Case cases[] = {
        // Fits its last page: high byte one below the distance.
        {1, 0x0044, 0x44 - 8},
        {2, 0x7f10, 0x110 - 8},
        // Its low byte and the 4 spare bytes pass the page: two below.
        {3, 0x01fe, 0x1fe - 8},
        {6, 0x05f2, 0x5f2 - 8},
        {6, 0x04fd, 0x4fd - 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        delivered.clear();
        const unsigned page = sc->rx_next_page;
        unsigned next = page + c.pages;
        // Wraps past the stop page by the size of the ring. With a ring from 0x4c to 0x80, page
        // 0x82 becomes 0x4e.
        if (next >= sc->rx_stop_page) next -= sc->rx_stop_page - sc->rx_first_page;
        // The last four bytes stand for the FCS and must not turn up in the delivered frame.
        const auto body = frame(c.delivered + 4, static_cast<uint8_t>(c.pages));
        chip.store(page, next, c.count, body);
        // Setting the current page to the next frame's page tells the driver that exactly one
        // frame is waiting.
        chip.curr = static_cast<uint8_t>(next);
        complete(0x01);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], std::vector<uint8_t>(body.begin(), body.begin() + static_cast<long>(c.delivered)));
        EXPECT_EQ(sc->rx_next_page, next);
        // The boundary follows, one page behind.
        EXPECT_EQ(chip.bnry, next == sc->rx_first_page ? sc->rx_stop_page - 1 : next - 1);
    }
    EXPECT_EQ(ifp->if_ierrors, 0u);
}

// The chip stores a frame of any length: a giant (1600 bytes) is one input
// error, passed over without a reset, and the frame behind it arrives.
TEST_F(dp8390, a_giant_is_an_input_error_and_the_next_frame_arrives) {
    up();
    const struct {
        unsigned pages, count;
        size_t len;  // the frame without its FCS
    } frames[] = {{7, 0x0648, 1600}, {1, 0x0044, 0x44 - 8}};
    // The giant's count is 1600 + 8 = 0x648, which spans 7 pages. It is below the 2048 at which a
    // header counts as corrupt, so the driver can trust the next page and step over the frame.
    for (const auto& f : frames) {
        const unsigned page = sc->rx_next_page;
        unsigned next = page + f.pages;
        if (next >= sc->rx_stop_page) next -= sc->rx_stop_page - sc->rx_first_page;
        chip.store(page, next, f.count, frame(f.len + 4, 7));
        chip.curr = static_cast<uint8_t>(next);
        complete(0x01);
        EXPECT_EQ(sc->rx_next_page, next) << "passed over, not reset";
    }
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].size(), 0x44u - 8);
    EXPECT_EQ(ifp->if_ierrors, 1u);
}

// The lengths sit on both sides of each limit: 198 + 224 = 422 bytes still fit two mbufs, 424 need
// a third, and 425 switch to a cluster.
TEST_F(dp8390, received_frames_fill_mbufs_by_length) {
    up();
    struct Case {
        size_t len;
        bool ext;
        int mbufs;
    };
    // The header mbuf holds 198 bytes once the payload is aligned, plain
    // mbufs 224 each; from 425 bytes a cluster takes the whole frame.
    const Case cases[] = {{60, false, 1}, {198, false, 1}, {199, false, 2}, {422, false, 2}, {424, false, 3},
                          {425, true, 1},  {1514, true, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        delivered.clear();
        shapes.clear();
        const unsigned page = sc->rx_next_page;
        const unsigned count = static_cast<unsigned>(c.len + 8);
        // The pages taken by the count plus 4 spare bytes, rounded up: 60 bytes give a count of 68
        // and one page, 1514 give 1522 and six.
        unsigned next = page + (count + 4 + 255) / 256;
        if (next >= sc->rx_stop_page) next -= sc->rx_stop_page - sc->rx_first_page;
        const auto body = frame(c.len + 4, static_cast<uint8_t>(c.len));
        chip.store(page, next, count, body);
        chip.curr = static_cast<uint8_t>(next);
        complete(0x01);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], std::vector<uint8_t>(body.begin(), body.begin() + static_cast<long>(c.len)));
        EXPECT_EQ(shapes[0].ext, c.ext);
        EXPECT_EQ(shapes[0].mbufs, c.mbufs);
        // The Ethernet header has 14 bytes, so the frame must start 2 bytes past a multiple of 8
        // for its payload to be aligned.
        EXPECT_EQ((shapes[0].data + ETHER_HDR_LEN) % 8, 0u);
    }
}

// The frame is handed to the chip but complete() is never called. The watchdog is then called by
// hand, as the timer would do, and must count one error, start the chip again and give the buffer
// back.
TEST_F(dp8390, a_lost_transmit_interrupt_ends_in_a_watchdog_reset) {
    up();
    queue(frame(64));
    dp8390_start(ifp);
    EXPECT_EQ(ifp->if_timer, 2);
    EXPECT_EQ(sc->tx_buf_busy, 1);
    const int inits = chip.inits;
    (*ifp->if_watchdog)(ifp);
    EXPECT_NE(host::console_take().find("ne0: device timeout"), std::string::npos);
    EXPECT_EQ(ifp->if_oerrors, 1u);
    EXPECT_GT(chip.inits, inits);
    EXPECT_EQ(sc->tx_buf_busy, 0);
}

TEST_F(dp8390, interface_flags_stop_and_restart_the_chip) {
    up();
    // Set here so that the check after the stop request shows a change of state and doesn't depend
    // on who set the flag before.
    ifp->if_flags |= IFF_RUNNING;
    struct ifreq ifr {};
    // The request carries the wanted flags while the interface still has the old ones; the handler
    // has to act on the difference.
    ifr.ifr_flags = static_cast<short>(ifp->if_flags & ~IFF_UP);
    ASSERT_EQ(dp8390_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_FALSE(ifp->if_flags & IFF_RUNNING);
    EXPECT_TRUE(chip.cr & 0x01);
    ifr.ifr_flags = static_cast<short>(ifp->if_flags | IFF_UP);
    ASSERT_EQ(dp8390_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
    EXPECT_TRUE(chip.cr & 0x02);
    // Promiscuous while running (as the interface layer sets it): the
    // chip is started again with it.
    ifp->if_flags |= IFF_PROMISC;
    ifr.ifr_flags = static_cast<short>(ifp->if_flags);
    ASSERT_EQ(dp8390_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    // All five low bits must be on, so each of the receiver's accept conditions is open.
    EXPECT_EQ(chip.rcr & 0x1f, 0x1f);
}

// From two pages before the stop page, 512 bytes fit before the wrap: 4 of header and 508 of the
// frame. The other 493 of the 1001 bytes lie at the start of the ring, and a word-mode copy must
// end them with a single byte.
TEST_F(dp8390, a_frame_wrapping_the_ring_arrives_whole) {
    up();
    // Two pages before the stop page: the wrap falls inside the frame, and
    // its odd length ends the part after the wrap with a single byte.
    const unsigned page = sc->rx_stop_page - 2;
    // Moves the driver's read position directly, which saves sending frames until the ring has
    // advanced that far.
    sc->rx_next_page = static_cast<uint16_t>(page);
    // 1001 bytes, header and FCS: four pages, two of them after the wrap.
    const unsigned next = sc->rx_first_page + 2;
    const size_t len = 1001;
    const auto body = frame(len + 4, 9);
    chip.store(page, next, static_cast<unsigned>(len + 8), body);
    chip.curr = static_cast<uint8_t>(next);
    complete(0x01);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], std::vector<uint8_t>(body.begin(), body.begin() + static_cast<long>(len)));
}

// With a 52-page ring, a next page of 52 is the stop page itself and already outside. In the third
// case the frame seems to span 10 pages, which with a low byte of 0xfc means at least 0x8fc, or
// 2300 bytes. In the last, 8 bytes are header and FCS with no frame.
TEST_F(dp8390, a_corrupt_header_resets_the_chip) {
    struct Case {
        const char* what;
        int next;  // relative to the first page; -1 the page before it
        unsigned count;
    };
    const Case cases[] = {
        {"next page past the ring", 52, 0x0100},
        {"next page before the ring", -1, 0x0100},
        {"rebuilt length above 2048", 11, 0x00fc},
        {"too short to hold a frame", 2, 0x0008},
    };
    up();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delivered.clear();
        const int inits = chip.inits;
        const unsigned page = sc->rx_next_page;
        chip.store(page, static_cast<unsigned>(static_cast<int>(sc->rx_first_page) + c.next), c.count, frame(64));
        // Must differ from the page being read, or the driver would find the ring empty and never
        // look at the header.
        chip.curr = static_cast<uint8_t>(page + 2);
        const uint64_t errs = ifp->if_ierrors;
        complete(0x01);
        EXPECT_TRUE(delivered.empty());
        EXPECT_EQ(ifp->if_ierrors, errs + 1);
        EXPECT_GT(chip.inits, inits);
        // After the reset reading begins one page past the first, so each following case starts
        // from the same place.
        EXPECT_EQ(sc->rx_next_page, sc->rx_first_page + 1);
        EXPECT_NE(host::console_take().find("ne0: NIC memory corrupt - invalid packet length"), std::string::npos);
    }
}

// Every header here is valid by itself, so only a limit on the walk can end it. Offset 3 lies
// inside the frame at offsets 1 to 4, and 60 is beyond the 52 pages of the ring.
TEST_F(dp8390, a_walk_that_never_reaches_the_current_page_resets) {
    // The ring holds a circle of well-formed 4-page frames; the current
    // page is inside one of them, or outside the ring: following the
    // headers never arrives there.
    const unsigned cases[] = {3, 60};
    up();
    for (unsigned curr : cases) {
        SCOPED_TRACE(curr);
        delivered.clear();
        const int inits = chip.inits;
        const unsigned first = sc->rx_first_page, ring = sc->rx_stop_page - first;
        for (unsigned k = 0; k < ring / 4; ++k) {
            // Frames start at offsets 1, 5, 9 and so on up to 49. The last one's next page is 53 %
            // 52 = 1, which closes the circle.
            const unsigned at = first + (1 + 4 * k) % ring, next = first + (1 + 4 * (k + 1)) % ring;
            chip.store(at, next, 0x0310, frame(0x310 - 4, static_cast<uint8_t>(k)));
        }
        chip.curr = static_cast<uint8_t>(first + curr);
        complete(0x01);
        EXPECT_GT(chip.inits, inits);
        // Some frames may be delivered before the driver gives up, but no more than the ring has
        // pages.
        EXPECT_LE(delivered.size(), size_t(ring));
        EXPECT_NE(host::console_take().find("ne0: NIC memory corrupt"), std::string::npos);
        EXPECT_EQ(sc->rx_next_page, first + 1);
    }
}

TEST_F(dp8390, a_remote_dma_time_out_while_loading_keeps_the_buffers_consistent) {
    // Two buffers.  The first frame loaded never completes its remote
    // write: the reset it causes loads the next two, and the chip must be
    // told to send exactly those, each once, and the counts end at zero.
    up();
    // Attaching may already have started remote writes, so the next one is named relative to the
    // count so far. Later writes have higher ordinals and complete.
    chip.stuck.push_back(chip.frame_writes + 1);
    const auto a = frame(100, 1), b = frame(200, 2), c = frame(300, 3);
    queue(a);
    queue(b);
    queue(c);
    dp8390_start(ifp);
    EXPECT_NE(host::console_take().find("ne0: remote transmit DMA failed to complete"), std::string::npos);
    EXPECT_EQ(ifp->if_oerrors, 1u);
    // The stuck frame has been dropped and counted as an error, and the frames b and c fill both
    // buffers.
    EXPECT_EQ(sc->tx_buf_busy, 2);
    // The bound ends the loop if the count never falls to zero, so a faulty driver fails the test
    // instead of hanging it.
    for (int i = 0; i < 4 && sc->tx_buf_busy != 0; ++i) complete();
    EXPECT_EQ(sc->tx_buf_busy, 0);
    ASSERT_EQ(chip.sent.size(), 2u);
    EXPECT_EQ(chip.sent[0].bytes, b);
    EXPECT_EQ(chip.sent[1].bytes, c);
    // Frames queued later go out normally.
    queue(a);
    dp8390_start(ifp);
    complete();
    ASSERT_EQ(chip.sent.size(), 3u);
    EXPECT_EQ(chip.sent[2].bytes, a);
    EXPECT_EQ(sc->tx_buf_busy, 0);
}

// An abort with a collision count of 0 is taken as 16 collisions, while a count of 5 stays 5. Each
// abort also adds one output error; a normal end with 3 collisions adds none.
TEST_F(dp8390, collisions_are_counted_and_an_abort_takes_sixteen) {
    up();
    struct Case {
        uint8_t isr, tsr, ncr;
        uint64_t collisions, oerrors;
    };
    const Case cases[] = {{0x02, 0x01, 3, 3, 0}, {0x08, 0x08, 0, 16, 1}, {0x08, 0x08, 5, 5, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.isr) << " " << int(c.ncr));
        ifp->if_collisions = ifp->if_oerrors = 0;
        queue(frame(64));
        dp8390_start(ifp);
        // Set after the start and before the interrupt, as the chip would leave them for the
        // handler to read.
        chip.tsr = c.tsr;
        chip.ncr = c.ncr;
        complete(c.isr);
        EXPECT_EQ(ifp->if_collisions, c.collisions);
        EXPECT_EQ(ifp->if_oerrors, c.oerrors);
        EXPECT_EQ(sc->tx_buf_busy, 0);
    }
}

TEST_F(dp8390, the_multicast_filter_hashes_the_big_endian_crc) {
    up();
    struct ifreq ifr {};
    // Joins a group given as twelve hex digits. The raw address goes into sa_data under AF_UNSPEC,
    // written through an unsigned byte pointer so that values such as 0xff are stored unchanged.
    auto join = [&](const char* hex) {
        memset(&ifr, 0, sizeof ifr);
        ifr.ifr_addr.sa_family = AF_UNSPEC;
        ifr.ifr_addr.sa_len = sizeof(struct sockaddr);
        for (int i = 0; i < 6; ++i) {
            unsigned v;
            sscanf(hex + 2 * i, "%2x", &v);
            reinterpret_cast<uint8_t*>(ifr.ifr_addr.sa_data)[i] = static_cast<uint8_t>(v);
        }
        return dp8390_ioctl(ifp, SIOCADDMULTI, &ifr);
    };
    // Buckets of zlib's CRC-32, bit-reversed, top six bits.
    ASSERT_EQ(join("01005e000001"), 0);
    ASSERT_EQ(join("01005e7ffffa"), 0);
    ASSERT_EQ(join("333300000001"), 0);
    uint8_t af[8];
    dp8390_getmcaf(&sc->ec, af);
    // The bucket number divided by 8 selects the byte and the remainder the bit: 0x80 in byte 3 is
    // bucket 31, 0x08 in byte 5 is 43 and 0x40 in byte 7 is 62.
    const uint8_t want[8] = {0, 0, 0, 0x80, 0, 0x08, 0, 0x40};
    EXPECT_EQ(memcmp(af, want, 8), 0);
    EXPECT_FALSE(ifp->if_flags & IFF_ALLMULTI);
    // The filter must also have reached the chip through the ioctl, not merely be computed on
    // request.
    EXPECT_EQ(memcmp(chip.mar, want, 8), 0);
    // Promiscuous: everything, and all-multicast.
    ifp->if_flags |= IFF_PROMISC;
    dp8390_getmcaf(&sc->ec, af);
    for (uint8_t b : af) EXPECT_EQ(b, 0xff);
    EXPECT_TRUE(ifp->if_flags & IFF_ALLMULTI);
}

// One hash bucket can't stand for a range of addresses, so an entry whose low and high address
// differ must open the whole filter and set IFF_ALLMULTI.
TEST_F(dp8390, a_multicast_range_opens_the_filter) {
    up();
    struct ether_multi range {};
    memcpy(range.enm_addrlo, "\x01\x00\x5e\x00\x00\x00", 6);
    memcpy(range.enm_addrhi, "\x01\x00\x5e\x7f\xff\xff", 6);
    // The entry lives on the stack and is linked in by hand, so it must be unlinked before the
    // test ends; otherwise the detach in TearDown would find it in the list.
    sc->ec.ec_multiaddrs.lh_first = &range;
    uint8_t af[8];
    dp8390_getmcaf(&sc->ec, af);
    sc->ec.ec_multiaddrs.lh_first = nullptr;
    for (uint8_t b : af) EXPECT_EQ(b, 0xff);
    EXPECT_TRUE(ifp->if_flags & IFF_ALLMULTI);
}

// The request must fail before the list changes, or the list would name a group that the chip's
// filter lacks.
TEST_F(dp8390, adding_a_group_while_unpowered_fails_and_keeps_the_list) {
    up();
    sc->powered = 0;
    struct ifreq ifr {};
    ifr.ifr_addr.sa_family = AF_UNSPEC;
    memcpy(ifr.ifr_addr.sa_data, "\x01\x00\x5e\x00\x00\x09", 6);
    EXPECT_EQ(dp8390_ioctl(ifp, SIOCADDMULTI, &ifr), EIO);
    EXPECT_EQ(sc->ec.ec_multiaddrs.lh_first, nullptr);
    // Power is restored so that the detach in TearDown finds the state it had after up().
    sc->powered = 1;
}

// Checks both directions: choosing a medium writes the configuration registers, and asking for the
// status reads back what the board uses. Automatic selection therefore reports the medium found,
// not IFM_AUTO.
TEST_F(dp8390, realtek_media_program_the_configuration_registers) {
    chip.realtek = true;
    up();
    ASSERT_EQ(nsc->board_type, NE2000_TYPE_RTL8019);
    EXPECT_NE(host::console_take().find("ne0: 10base2, 10baseT, 10baseT-FDX, auto, default [0x00 0x00] auto"),
              std::string::npos);
    int n = 0;
    for (struct ifmedia_entry* e = sc->media.ifm_list.tqh_first; e != nullptr; e = e->ifm_list.tqe_next) ++n;
    EXPECT_EQ(n, 4);
    struct Case {
        int word;
        uint8_t conf2, conf3;
        bool coax;
        int active;
    };
    const Case cases[] = {
        {IFM_ETHER | IFM_10_2, 0xc0, 0x00, true, IFM_ETHER | IFM_10_2},
        // Twisted pair keeps automatic port selection.
        {IFM_ETHER | IFM_10_T, 0x00, 0x00, false, IFM_ETHER | IFM_10_T | IFM_HDX},
        {IFM_ETHER | IFM_10_T | IFM_FDX, 0x00, 0x40, false, IFM_ETHER | IFM_10_T | IFM_FDX},
        {IFM_ETHER | IFM_AUTO, 0x00, 0x00, false, IFM_ETHER | IFM_10_T | IFM_HDX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // Only the top two bits may change: coax turns 0x3f into 0xff and the other media leave
        // 0x3f. As the fake ignores writes to locked registers, the coax case also proves that
        // they were unlocked.
        chip.cfg2 = 0x3f;  // the low bits are kept
        ifmedia_set(&sc->media, c.word);
        ASSERT_EQ(dp8390_mediachange(ifp), 0);
        EXPECT_EQ(chip.cfg2, 0x3f | c.conf2);
        EXPECT_EQ(chip.cfg3 & 0x40, c.conf3);
        EXPECT_EQ(chip.cfg_access, 0);  // locked again
        // The driver can't write this register in the fake, so the test plays the board's part:
        // bit 0x04 says that the coax port is in use.
        chip.cfg0 = c.coax ? 0x04 : 0x00;
        struct ifmediareq req {};
        dp8390_mediastatus(ifp, &req);
        EXPECT_EQ(req.ifm_active, c.active);
        EXPECT_EQ(req.ifm_status, 0);
    }
}

// Without the Realtek ID there are no registers to choose a port with, so the list holds a single
// entry, which must also be the current one.
TEST_F(dp8390, a_plain_board_offers_one_manual_medium) {
    up();
    int n = 0;
    for (struct ifmedia_entry* e = sc->media.ifm_list.tqh_first; e != nullptr; e = e->ifm_list.tqe_next) ++n;
    EXPECT_EQ(n, 1);
    ASSERT_NE(sc->media.ifm_cur, nullptr);
    EXPECT_EQ(sc->media.ifm_cur->ifm_media, IFM_ETHER | IFM_MANUAL);
}

// The matches need no board and run without the fixture. Vendor and product must fit as a pair:
// 0x8029 matches under 0x10ec but not under 0x1050.
TEST(dp8390_front_ends, match_the_clone_ids_and_the_plug_and_play_ids) {
    struct PciCase {
        uint16_t vendor, product;
        int match;
    };
    const PciCase pci[] = {{0x10ec, 0x8029, 1}, {0x1050, 0x0940, 1}, {0x1050, 0x5a5a, 1}, {0x1106, 0x0926, 1},
                           {0x10bd, 0x0e34, 1}, {0x4a14, 0x5000, 1}, {0x11f6, 0x1401, 1}, {0x8c4a, 0x1980, 1},
                           {0x8e2e, 0x3000, 1}, {0x10ec, 0x8139, 0}, {0x1050, 0x8029, 0}};
    for (const PciCase& c : pci) {
        // Everything but the ID is zero, and parent and match data are null, so the result can
        // come from the ID alone.
        struct pci_attach_info pa {};
        pa.pai_id = PCI_ID_CODE(c.vendor, c.product);
        EXPECT_EQ(ne_pci_match(nullptr, nullptr, &pa), c.match) << std::hex << c.vendor << ":" << c.product;
    }
    // Only the Realtek row brings media hooks.
    for (const struct ne_pci_product* p = ne_pci_products; p->name != nullptr; ++p)
        EXPECT_EQ(p->media_init != nullptr, p->vendor == 0x10ec) << p->name;
    struct PnpCase {
        const char *logical, *compat;
        int match;
    };
    const PnpCase pnp[] = {{"@@@1980", "", 1}, {"RTL8019", "PNP80D6", 1}, {"TCM5090", "PNP80F8", 0}};
    for (const PnpCase& c : pnp) {
        struct isapnp_attach_info ipa {};
        snprintf(ipa.ipi_devlogic, sizeof ipa.ipi_devlogic, "%s", c.logical);
        snprintf(ipa.ipi_devcompat, sizeof ipa.ipi_devcompat, "%s", c.compat);
        EXPECT_EQ(ne_isapnp_match(nullptr, nullptr, &ipa), c.match) << c.logical;
    }
}

}  // namespace
