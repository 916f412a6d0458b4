// The EtherLink III data path on the host against a scripted register
// file: transmit framing and padding, the transmit-space wait, the
// underrun threshold, receive buffers by length and the spare ring.
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"

#include "dev/ic/elink3reg.h"
#include "dev/ic/elink3var.h"
#include "dev/ic/tests/tlp_fake_csr.h"
#include "dev/ic/tulipreg.h"
#include "dev/mii/tests/mii_test_tree.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "dev/pci/if_ep_pcivar.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "net/pfil.h"
#include "dev/ic/tests/nic_host_setup.h"
#include "net/tests/net_host_setup.h"
#include "sys/callout.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/early_cons.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pmf.h"
#include "sys/sockio.h"
#include "sys/rnd.h"

namespace {

// The registers as the driver sees them: frames to receive, the FIFO bytes
// written, the commands issued, the banked registers and the EEPROM.
struct FakeEp {
    // Selected register window. Only command() changes it, on a bank-select command. Many tests
    // expect it to be back at 1 after a driver call, since the data-path registers in read2() and
    // write2() answer only there.
    int bank = 1;
    bus_size_t shift = 0;  // the PnP part's data and status offset
    uint16_t status = 0;
    bool status_once = false;  // the status clears once read (one handler pass)
    uint16_t tx_free = 2044;
    uint16_t diag = 0;
    // Returned for the transmit-space threshold whatever the driver wrote there. The attach
    // derives its shift from this value: 0x7ff gives shift 0 and 0x1ffc gives shift 2.
    uint16_t thresh_readback = 0x7ff;
    std::deque<uint16_t> tx_status;
    int tx_status_reads = 0;
    std::deque<std::vector<uint8_t>> rx;
    // May hold fewer entries than rx: with no entry at the front the frame reads as error-free. A
    // discard pops both queues together, so an error stays with its frame.
    std::deque<uint16_t> rx_err;  // error bits of the frames of rx, in order
    // Read offset into rx.front(). It goes back to 0 on a discard, because the next frame is then
    // at the front.
    size_t rx_pos = 0;
    std::vector<uint8_t> fifo_out;
    std::vector<int> fifo_widths;  // access width of each FIFO write
    std::vector<uint16_t> cmds;
    std::map<int, uint16_t> regs;  // bank << 8 | offset
    // Log of register writes in order. Commands, FIFO data, transmit-status pops and
    // management-pin writes with a PHY present return earlier in write2() and do not appear here.
    std::vector<std::pair<int, uint16_t>> writes;

    // PHYs on the bank-4 management pins (0x1 clock, 0x2 data, 0x4 the
    // host drives the data line).
    tlp_test::MdioSlave* mdio = nullptr;
    // Last value written to the management pins. It is kept outside regs because a read may have
    // to replace the data bit with what the PHY drives.
    uint16_t pins = 0;

    uint16_t eeprom[64] = {};
    uint16_t rom_busy = 0x8000;   // 0x0200 on the PnP part
    bool rom_stuck = false;       // busy for ever
    bool rom_test = false;        // the test-mode bit stays up
    int rom_busy_polls = 0;       // reads still showing busy
    int rom_polls = 0;            // reads of the command register
    uint16_t rom_data = 0;

    // Puts the bank above the offset, so bank 3 offset 8 becomes 0x308. The same key indexes regs
    // and labels the entries of writes.
    static int key(int b, bus_size_t o) { return b << 8 | static_cast<int>(o); }
    // Creates a missing register with value 0, so a register that no test or driver code has set
    // reads as zero.
    uint16_t& reg(int b, bus_size_t o) { return regs[key(b, o)]; }

    // The length is what is left of the front frame, not its full size: a 100-byte frame of which
    // 60 bytes have been read reports 40. An empty queue reports the incomplete bit instead of a
    // length.
    uint16_t rx_status() const {
        if (rx.empty()) return EP_RX_INCOMPLETE;
        const uint16_t err = rx_err.empty() ? 0 : rx_err.front();
        return static_cast<uint16_t>(err | ((rx.front().size() - rx_pos) & EP_RX_LEN));
    }
    // Reading past the end gives 0 and does not advance, so a driver that fetches whole words gets
    // zero bytes after an odd-sized frame. The frame itself stays queued until the discard
    // command.
    uint8_t rx_byte() {
        if (rx.empty() || rx_pos >= rx.front().size()) return 0;
        return rx.front()[rx_pos++];
    }
    // The top five bits of a command are the operation and the low bits its argument. Every
    // command is logged before it takes effect, and those not handled here have no effect beyond
    // the log.
    void command(uint16_t c) {
        cmds.push_back(c);
        if ((c & 0xf800) == EP_CMD_BANK) bank = c & 7;
        if (c == EP_CMD_RX_DISCARD && !rx.empty()) {
            rx.pop_front();
            // rx_err can run out before rx does, hence the separate check before popping it.
            if (!rx_err.empty()) rx_err.pop_front();
            rx_pos = 0;
        }
    }
    // Commands issued since `from` whose top five bits are those of c.
    int count(uint16_t c, size_t from = 0) const {
        // The whole word is compared, argument included, so a caller must pass the exact command.
        // inits() relies on this to tell the interrupt-enabling mask from other masks.
        int n = 0;
        for (size_t i = from; i < cmds.size(); ++i) n += cmds[i] == c;
        return n;
    }
    // Each read counts as one poll and uses up one busy answer. With rom_busy_polls at 40, forty
    // reads show busy and the forty-first shows ready; rom_stuck keeps the bit up regardless of
    // that count.
    uint16_t rom_cmd() {
        ++rom_polls;
        uint16_t v = rom_test ? EP_ROM_TEST : 0;
        if (rom_stuck || rom_busy_polls > 0) {
            if (rom_busy_polls > 0) --rom_busy_polls;
            v |= rom_busy;
        }
        return v;
    }
    // With a non-zero shift the EEPROM registers answer in whichever bank is selected. Without one
    // they exist only in bank 0, so a driver that forgot to select it would reach an ordinary
    // register.
    bool is_rom_cmd(bus_size_t o) const {
        return shift != 0 ? o == EP_PNP5051_ROM_CMD : bank == 0 && o == EP_B0_ROM_CMD;
    }
    bool is_rom_data(bus_size_t o) const {
        return shift != 0 ? o == EP_PNP5051_ROM_DATA : bank == 0 && o == EP_B0_ROM_DATA;
    }
    // Status and EEPROM offsets are tested before the banked registers because their answer must
    // not be hidden by the selected window. Whatever matches nothing falls through to the plain
    // register store.
    uint16_t read2(bus_size_t o) {
        if (o == EP_STATUS) {
            uint16_t s = status;
            // The receive bit follows the queue, so a test that pushes a frame need not set
            // status. It also survives status_once, which clears only the stored bits.
            if (!rx.empty()) s |= EP_ST_RX_DONE;
            if (status_once) status = 0;
            return s;
        }
        if (is_rom_cmd(o)) return rom_cmd();
        if (is_rom_data(o)) return rom_data;
        // Window 1 is compared relative to the shift. The guard keeps the subtraction from going
        // below zero, and an offset without a case here carries on to the tests below.
        if (bank == 1 && o >= shift) switch (o - shift) {
                case EP_B1_FIFO: {
                    // The first byte is taken in its own statement. With both calls in one
                    // expression the language would not fix which runs first, and the two bytes
                    // could swap.
                    const uint8_t a = rx_byte();
                    return static_cast<uint16_t>(a | rx_byte() << 8);
                }
                case EP_B1_RX_STATUS: return rx_status();
                // Reading leaves the entry in place; a write to the same register pops it. The
                // read counter lets the initialisation test see how often the driver drains this
                // stack.
                case EP_B1_TX_STATUS: ++tx_status_reads; return tx_status.empty() ? 0 : tx_status.front();
                case EP_B1_TX_FREE: return tx_free;
            }
        if (bank == 4 && o == EP_B4_FIFO_DIAG) return diag;
        // While the host drives the line it reads back its own pins. Otherwise bit 0x2 is replaced
        // by the PHY's output and the other pins keep their written values.
        if (bank == 4 && o == EP_B4_MII_PINS && mdio != nullptr)
            return (pins & 0x4) ? pins : static_cast<uint16_t>((pins & ~0x2) | (mdio->data_in() ? 0x2 : 0));
        if (bank == 5 && o == EP_B5_TX_SPACE_THRESH) return thresh_readback;
        return reg(bank, o);
    }
    void write2(bus_size_t o, uint16_t v) {
        if (o == EP_COMMAND) return command(v);
        if (is_rom_cmd(o)) {
            writes.push_back({key(bank, o), v});
            // The word is latched at once from the low six bits of the command. The busy answers
            // from rom_cmd() delay only what the driver sees, not when the data is ready.
            rom_data = eeprom[v & 0x3f];
            return;
        }
        if (bank == 1 && o == EP_B1_FIFO + shift) return write_fifo(v, 2);
        if (bank == 1 && o == EP_B1_TX_STATUS + shift) {
            if (!tx_status.empty()) tx_status.pop_front();
            return;
        }
        // Translates the pin layout of this chip to the clock and data bits that the shared
        // MdioSlave expects. The direction bit is not passed on; it matters only when the pins are
        // read.
        if (bank == 4 && o == EP_B4_MII_PINS && mdio != nullptr) {
            pins = v;
            mdio->pins(((v & 0x1) ? TLP_MII_MDC : 0) | ((v & 0x2) ? TLP_MII_MDO : 0));
            return;
        }
        writes.push_back({key(bank, o), v});
        reg(bank, o) = v;
    }
    // Emits the low byte first whatever the host's byte order: v = 0x1234 with n = 2 appends 0x34,
    // then 0x12. One width entry per call lets a test check the access size as well as the data.
    void write_fifo(uint32_t v, int n) {
        for (int i = 0; i < n; ++i) fifo_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        fifo_widths.push_back(n);
    }
};

FakeEp* chip_of(void* c) { return static_cast<FakeEp*>(c); }
// A byte read at the FIFO consumes one frame byte. Elsewhere it performs a full 16-bit read, with
// its side effects, and keeps the low half.
uint8_t r1(void* c, bus_space_handle_t, bus_size_t o) {
    FakeEp* f = chip_of(c);
    return o == EP_B1_FIFO + f->shift ? f->rx_byte() : static_cast<uint8_t>(f->read2(o));
}
uint16_t r2(void* c, bus_space_handle_t, bus_size_t o) { return chip_of(c)->read2(o); }
// Treats every offset as the FIFO, so a 32-bit read consumes four frame bytes wherever it is
// aimed. Missing bytes at the end of a frame come back as zero.
uint32_t r4(void* c, bus_space_handle_t, bus_size_t o) {
    FakeEp* f = chip_of(c);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(f->rx_byte()) << (8 * i);
    (void)o;
    return v;
}
// Byte writes outside the FIFO are dropped without being logged, and the same holds for the 32-bit
// writes in w4().
void w1(void* c, bus_space_handle_t, bus_size_t o, uint8_t v) {
    if (o == EP_B1_FIFO + chip_of(c)->shift) chip_of(c)->write_fifo(v, 1);
}
void w2(void* c, bus_space_handle_t, bus_size_t o, uint16_t v) { chip_of(c)->write2(o, v); }
void w4(void* c, bus_space_handle_t, bus_size_t o, uint32_t v) {
    if (o == EP_B1_FIFO + chip_of(c)->shift) chip_of(c)->write_fifo(v, 4);
}

// Block read: builds each item from FIFO bytes, low byte first, and stores it with memcpy so that
// the destination needs no particular alignment. The count n is in items, not bytes.
template <typename T>
void rm(void* c, bus_space_handle_t h, bus_size_t o, T* b, bus_size_t n) {
    for (bus_size_t i = 0; i < n; ++i) {
        T v = 0;
        for (size_t k = 0; k < sizeof(T); ++k) v = static_cast<T>(v | T(chip_of(c)->rx_byte()) << (8 * k));
        memcpy(b + i, &v, sizeof v);
    }
    (void)h;
    (void)o;
}
// Block write: memcpy loads each item without assuming that the packet data is aligned, and
// write_fifo() records one access of the item's width. On a little-endian host the bytes reach
// fifo_out in memory order, which the frame comparison depends on.
template <typename T>
void wm(void* c, bus_space_handle_t, bus_size_t o, const T* b, bus_size_t n) {
    if (o != EP_B1_FIFO + chip_of(c)->shift) return;
    for (bus_size_t i = 0; i < n; ++i) {
        T v;
        memcpy(&v, b + i, sizeof v);
        chip_of(c)->write_fifo(v, sizeof(T));
    }
}

// Mapping always succeeds with handle 0. The accessors ignore the handle and find the chip through
// the tag's cookie.
int map(void*, bus_addr_t, bus_size_t, int, bus_space_handle_t* hp) {
    *hp = 0;
    return 0;
}

using host::capture_cons;

// Stored in the EEPROM as the words 0x0000, 0x5e00 and 0x5301. The station address registers take
// the opposite byte order, 0x0000, 0x005e and 0x0153.
constexpr uint8_t kStation[ETHER_ADDR_LEN] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

// These lists are globals because if_input is a plain function pointer and cannot carry the
// fixture. SetUp() clears them, so nothing carries over between tests; the three stay parallel,
// one entry per packet.
std::vector<std::vector<uint8_t>> delivered;
std::vector<uintptr_t> delivered_at;
std::vector<bool> delivered_ext;
// Takes ownership of the packet and frees it. Contents, data address and cluster flag are copied
// out first, and the saved address serves only for alignment checks, as its memory is gone
// afterwards.
void record_input(struct ifnet*, struct mbuf* m) {
    delivered.push_back(packet_bytes(m));
    delivered_at.push_back(reinterpret_cast<uintptr_t>(m->m_data));
    delivered_ext.push_back((m->m_flags & M_EXT) != 0);
    m_freem(m);
}

std::vector<uint8_t> frame(size_t len, uint8_t seed = 1) { return pattern_frame(len, seed, 13); }

// Fixture that joins the driver's softc to a FakeEp through a bus_space tag whose methods are the
// accessors above. SetUp() prepares the chip before any attach, attach() runs the driver's
// configuration, and TearDown() undoes whatever the attach created and then checks for leaked
// mbufs.
class ep_rig : public ::testing::Test {
protected:
    FakeEp chip;
    struct bus_space tag {};
    device_t dev = nullptr;
    struct ep_ctrl_state* sc = nullptr;
    struct ifnet* ifp = nullptr;
    unsigned mbufs_out = 0;
    // Tells TearDown() whether there is an interface to take apart. It is set only after a
    // successful attach, so a refused controller skips the detach calls.
    bool attached = false;
    struct consdev* saved_cn_tab = nullptr;

    // The data-path tests run on a 3c590 attached as its front end would.
    virtual bool attach_at_setup() const { return true; }

    void SetUp() override {
        nic_host_setup();
        saved_cn_tab = cn_tab;
        cn_tab = &capture_cons;
        (void)host::console_take();
        delivered.clear();
        delivered_at.clear();
        delivered_ext.clear();
        // The baseline is taken before the attach, so mbufs allocated by the driver during the
        // test count against it when TearDown() compares.
        mbufs_out = pool_cache_outstanding(mb_cache);
        tag.bs_cookie = &chip;
        tag.bs_r_1 = r1;
        tag.bs_r_2 = r2;
        tag.bs_r_4 = r4;
        tag.bs_w_1 = w1;
        tag.bs_w_2 = w2;
        tag.bs_w_4 = w4;
        tag.bs_map = map;
        tag.bs_rm_2 = rm<uint16_t>;
        tag.bs_rm_4 = rm<uint32_t>;
        tag.bs_wm_2 = wm<uint16_t>;
        tag.bs_wm_4 = wm<uint32_t>;
        dev = new_device("ep0", sizeof(struct ep_pci_state));
        // Room for the PCI front end's state, which begins with the core's.
        sc = static_cast<struct ep_ctrl_state*>(dev->dv_private);
        sc->dev = dev;
        sc->st = &tag;
        sc->sh = 0;
        sc->bustype = EP_BUS_PCI;
        sc->enabled = true;
        ifp = &sc->ec.ec_if;
        // The EEPROM keeps the address high byte first.
        for (int i = 0; i < 3; ++i) chip.eeprom[i] = static_cast<uint16_t>(kStation[2 * i] << 8 | kStation[2 * i + 1]);
        chip.reg(3, EP_B3_INTERNAL) = 0x000a;  // 32 KB, word-wide
        // Media option that makes the default configuration offer 10baseT and its full-duplex
        // form. Tests wanting other media overwrite it between SetUp() and the attach.
        chip.reg(3, EP_B3_MEDIA_OPTIONS) = 0x08;
        // Derived fixtures return false here to change registers or EEPROM words first. ASSERT_EQ
        // leaves SetUp() at once if the attach fails, and the message then carries the console
        // output.
        if (attach_at_setup()) {
            ASSERT_EQ(attach(EP_CHIP_3C59X), 0) << host::console_take();
            ifp->if_flags |= IFF_RUNNING;
        }
    }
    int attach(uint16_t chipset) {
        // The shift and the busy bit have to be in place before epconfig() runs, because the
        // configuration already reads the EEPROM through them.
        if (chipset == EP_CHIP_PNP5051) {
            chip.shift = EP_PNP5051_SHIFT;
            chip.rom_busy = EP_PNP5051_ROM_BUSY;
        }
        const int rv = epconfig(sc, chipset, nullptr);
        if (rv == 0) {
            attached = true;
            // The input routine is replaced after epconfig() has set up the interface, so received
            // packets go to record_input() instead of the network stack.
            ifp->if_input = record_input;
            ifp->if_snd.ifq_maxlen = 50;
        }
        return rv;
    }
    // Stops the chip before taking the interface apart, and detaches the Ethernet layer before the
    // generic interface under it. The softc and device are freed last because the earlier steps
    // still use them.
    void TearDown() override {
        if (attached) {
            epstop(ifp, 1);
            while (struct mbuf* m = if_dequeue(&ifp->if_snd)) m_freem(m);
            pmf_device_deregister(sc->dev);
            rnd_detach_source(&sc->rnd_source);
            ether_ifdetach(ifp);
            if_detach(ifp);
            // Only a part run through the MII has PHY children to detach. The media list exists
            // either way and is emptied separately.
            if (sc->ep_flags & EP_FLAGS_MII) mii_detach(&sc->mii, MII_PHY_ANY, MII_OFFSET_ANY);
            ifmedia_removeall(&sc->mii.media);
        }
        callout_destroy(&sc->mbuf_fill_ch);
        callout_destroy(&sc->tick_ch);
        // Every mbuf must be back by now: packets left in the send queue, the driver's spares and
        // those delivered. A difference means that the test or the driver lost or double-counted
        // one.
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
        cn_tab = saved_cn_tab;
        free(sc);
        free(dev);
    }
    // Reinitialisations so far: each one enables the interrupts.
    int inits() const { return chip.count(EP_CMD_INT_MASK | EP_INTR_MASK); }
    // A packet of `f` in mbufs of `split` bytes (odd sizes give unaligned
    // data in the later mbufs).
    void queue(const std::vector<uint8_t>& f, size_t split = 0) {
        // The header mbuf starts empty and m_append() grows both the chain and pktlen, which is
        // why the two lengths are zeroed first. The final check confirms that the chain describes
        // the whole frame.
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_len = 0;
        m->m_pkthdr.pktlen = 0;
        // Zero means one piece. Replacing it also keeps the loop below from stepping by zero.
        if (split == 0) split = f.size();
        for (size_t at = 0; at < f.size(); at += split) {
            const size_t n = std::min(split, f.size() - at);
            ASSERT_EQ(m_append(m, static_cast<int>(n), f.data() + at), 1);
        }
        ASSERT_EQ(m->m_pkthdr.pktlen, static_cast<int>(f.size()));
        if_enqueue_tail(&ifp->if_snd, m);
    }
};

// Covers even and odd lengths, split and unsplit packets, and both bus types. The interface is not
// reset between cases, so the packet counter reaches five at the end.
TEST_F(ep_rig, frames_are_written_with_their_header_and_padding) {
    struct Case {
        size_t len, split;
        uint8_t bus;
    };
    const Case cases[] = {{60, 0, EP_BUS_PCI}, {1515, 0, EP_BUS_PCI}, {301, 7, EP_BUS_PCI},
                          {1515, 0, EP_BUS_ISA}, {99, 13, EP_BUS_ISA}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " split " << c.split << " bus " << int(c.bus));
        chip.fifo_out.clear();
        chip.fifo_widths.clear();
        sc->bustype = c.bus;
        const auto f = frame(c.len);
        queue(f, c.split);
        epstart(ifp);
        // Rounds up to four bytes: 301 becomes 304, so 308 bytes are expected with the four-byte
        // header. The 1515-byte case pads to 1516, and the surplus bytes must be zero.
        const size_t padded = (c.len + 3) & ~size_t{3};
        ASSERT_EQ(chip.fifo_out.size(), 4 + padded);
        EXPECT_EQ(chip.fifo_out[0] | chip.fifo_out[1] << 8, static_cast<int>(c.len));
        EXPECT_EQ(chip.fifo_out[2], 0xff);
        EXPECT_EQ(chip.fifo_out[3], 0xff);
        EXPECT_TRUE(std::equal(f.begin(), f.end(), chip.fifo_out.begin() + 4));
        for (size_t i = 4 + c.len; i < chip.fifo_out.size(); ++i) EXPECT_EQ(chip.fifo_out[i], 0);
        // PCI may use 32-bit FIFO accesses while ISA must stay within 16 bits. Narrower accesses
        // are accepted on both, as odd tails and short mbufs need them.
        const int widest = c.bus == EP_BUS_PCI ? 4 : 2;
        for (int w : chip.fifo_widths) EXPECT_LE(w, widest);
        EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    }
    EXPECT_EQ(ifp->if_opackets, 5u);
}

// 1517 bytes pad to 1520 and are refused, whereas the test above sends 1515, which pads to 1516.
// The drop must not block the queue: the 64-byte frame behind it still goes out, giving 68 FIFO
// bytes.
TEST_F(ep_rig, a_frame_too_long_with_its_padding_is_dropped) {
    queue(frame(1517));
    queue(frame(64));
    epstart(ifp);
    EXPECT_EQ(ifp->if_oerrors, 1u);
    EXPECT_EQ(ifp->if_opackets, 1u);
    EXPECT_EQ(chip.fifo_out.size(), 4u + 64);
}

TEST_F(ep_rig, without_room_the_packet_waits_for_the_space_interrupt) {
    for (int shift : {0, 2}) {
        SCOPED_TRACE(shift);
        chip.cmds.clear();
        chip.fifo_out.clear();
        // Plain assignment, so the busy flag left by the previous pass cannot stop epstart()
        // early.
        ifp->if_flags = IFF_RUNNING;
        sc->txashift = static_cast<uint8_t>(shift);
        chip.tx_free = 1000;
        queue(frame(1000));
        epstart(ifp);
        EXPECT_TRUE(chip.fifo_out.empty());
        EXPECT_EQ(ifp->if_snd.ifq_len, 1);
        EXPECT_TRUE(ifp->if_flags & IFF_OACTIVE);
        ASSERT_FALSE(chip.cmds.empty());
        // The wait is for frame plus header, 1000 + 4 = 1004 bytes, and 1000 free bytes fall just
        // short. The command argument is in the chip's units: 1004 with shift 0, 251 with shift 2.
        EXPECT_EQ(chip.cmds.back(), EP_CMD_TX_SPACE_THRESH + (1004 >> shift));
        // The space interrupt resumes it.
        chip.tx_free = 2044;
        chip.status = EP_ST_TX_SPACE;
        chip.cmds.clear();
        // The interrupt is acknowledged before it is served; the fake keeps
        // the bit, so serve once by hand as the handler would.
        ifp->if_flags &= ~IFF_OACTIVE;
        epstart(ifp);
        chip.status = 0;
        EXPECT_EQ(chip.fifo_out.size(), 4u + 1000);
        EXPECT_EQ(ifp->if_snd.ifq_len, 0);
        // The first command of the resumed start sets the threshold to 0x7ff, replacing the value
        // the wait had programmed.
        EXPECT_EQ(chip.cmds.front(), EP_CMD_TX_SPACE_THRESH | 0x7ff);
    }
}

// An underrun after fewer than 100 clean frames raises the threshold, from 20 to 40 here, and
// after 100 it stays. The result is capped: 1510 ends at 1518. Each underrun also clears the clean
// count and reinitialises the chip once.
TEST_F(ep_rig, underruns_raise_the_start_threshold_only_after_few_clean_frames) {
    struct Case {
        int clean_before, thresh_before, thresh_after;
    };
    const Case cases[] = {{0, 20, 40}, {99, 20, 40}, {100, 20, 20}, {0, 1510, 1518}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clean_before << " " << c.thresh_before);
        sc->tx_succ_ok = c.clean_before;
        sc->tx_start_thresh = c.thresh_before;
        chip.tx_status.push_back(EP_TX_VALID | EP_TX_UNDERRUN);
        chip.status = EP_ST_TX_DONE;
        // Once the handler has read the status, its next read must find nothing, or it would serve
        // the same event again. The setting stays on for the clean completion at the end of the
        // test.
        chip.status_once = true;
        const int before = inits();
        EXPECT_EQ(epintr(sc), 1);
        EXPECT_EQ(sc->tx_start_thresh, c.thresh_after);
        EXPECT_EQ(sc->tx_succ_ok, 0);
        EXPECT_EQ(inits(), before + 1);
    }
    // Clean completions count modulo 128.
    sc->tx_succ_ok = 127;
    chip.tx_status.push_back(EP_TX_VALID);
    chip.status = EP_ST_TX_DONE;
    EXPECT_EQ(epintr(sc), 1);
    EXPECT_EQ(sc->tx_succ_ok, 0);
}

// The boundary lies between 193 and 194 bytes: 193 + 7 = 200 still fits the header mbuf, 194 + 7 =
// 201 does not. Odd lengths such as 3, 61 and 2041 also exercise the bytes left after the last
// whole word.
TEST_F(ep_rig, received_frames_take_the_buffer_their_length_needs) {
    struct Case {
        size_t len;
        bool ext;
        uint8_t bus;
    };
    // n + 7 above the header mbuf's 200 bytes takes a cluster: a 200-byte
    // frame does too.
    const Case cases[] = {{60, false, EP_BUS_PCI}, {193, false, EP_BUS_PCI}, {194, true, EP_BUS_PCI},
                          {200, true, EP_BUS_PCI},
                          {1514, true, EP_BUS_PCI}, {2041, true, EP_BUS_PCI}, {2045, true, EP_BUS_ISA},
                          {3, false, EP_BUS_PCI},   {61, false, EP_BUS_ISA}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " bus " << int(c.bus));
        delivered.clear();
        delivered_at.clear();
        delivered_ext.clear();
        sc->bustype = c.bus;
        // The seed is the length modulo 256, so 2045 gives 253. The cases thus start from
        // different patterns, and data left over from an earlier frame would show up in the
        // comparison.
        const auto f = frame(c.len, static_cast<uint8_t>(c.len));
        chip.rx.push_back(f);
        epread(sc);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], f);
        EXPECT_EQ(delivered_ext[0], c.ext);
        // The payload after the 14-byte Ethernet header must start on an 8-byte boundary, so the
        // frame itself has to start 2 bytes before a multiple of 8 plus 14 less 16, that is at 2
        // modulo 8.
        EXPECT_EQ((delivered_at[0] + ETHER_HDR_LEN) % 8, 0u);
        EXPECT_TRUE(chip.rx.empty()) << "discarded from the FIFO";
    }
    EXPECT_EQ(ifp->if_ipackets, 9u);
}

// One call discards the bad frame and then returns, which is why the good 80-byte frame is still
// queued and nothing has been delivered.
TEST_F(ep_rig, frames_with_errors_are_counted_and_discarded) {
    chip.rx.push_back(frame(100));
    chip.rx_err.push_back(EP_RX_K_CRC);
    chip.rx.push_back(frame(80));
    chip.rx_err.push_back(0);
    epread(sc);
    EXPECT_EQ(ifp->if_ierrors, 1u);
    EXPECT_TRUE(delivered.empty());
    ASSERT_EQ(chip.rx.size(), 1u);
    EXPECT_EQ(chip.rx.front().size(), 80u);
}

// Two frames more than there are spares are received, so the last ones need buffers from outside
// the ring. Delivery must continue when the ring is empty, with a refill left pending on the
// callout.
TEST_F(ep_rig, the_spare_ring_is_used_up_then_refilled) {
    epmbuffill(sc);
    for (int i = 0; i < EP_SPARE_MBUFS; ++i) EXPECT_NE(sc->mb[i], nullptr);
    // Equal indices here mean a full ring. They say nothing by themselves about how many spares
    // remain; the slot pointers do.
    EXPECT_EQ(sc->last_mb, sc->next_mb);
    for (int i = 0; i < EP_SPARE_MBUFS + 2; ++i) chip.rx.push_back(frame(64, static_cast<uint8_t>(i)));
    epread(sc);
    while (!chip.rx.empty()) epread(sc);
    EXPECT_EQ(delivered.size(), size_t{EP_SPARE_MBUFS + 2});
    for (int i = 0; i < EP_SPARE_MBUFS; ++i) EXPECT_EQ(sc->mb[i], nullptr);
    EXPECT_TRUE(callout_pending(&sc->mbuf_fill_ch));
    // Does by hand what the pending callout would do, without waiting for the clock.
    epmbuffill(sc);
    for (int i = 0; i < EP_SPARE_MBUFS; ++i) EXPECT_NE(sc->mb[i], nullptr);
}

// A receive underrun or a transmit overrun reinitialises the chip and returns 0, while the other
// receive faults return 1 without a reset. Two resetting faults at once still cause a single
// reset. Bank 1 must be selected again on return, although the diagnostics are in bank 4.
TEST_F(ep_rig, a_fifo_fault_resets_or_asks_for_another_pass) {
    struct Case {
        uint16_t diag;
        int result;
        bool reset;
    };
    const Case cases[] = {{0, 0, false},
                          {EP_DIAG_RX_UNDERRUN, 0, true},
                          {EP_DIAG_RX_STATUS_OVERRUN, 1, false},
                          {EP_DIAG_RX_OVERRUN, 1, false},
                          {EP_DIAG_TX_OVERRUN, 0, true},
                          {EP_DIAG_RX_UNDERRUN | EP_DIAG_TX_OVERRUN, 0, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diag);
        chip.diag = c.diag;
        const int before = inits();
        EXPECT_EQ(epstatus(sc), c.result);
        EXPECT_EQ(inits() - before, c.reset ? 1 : 0);
        EXPECT_EQ(chip.bank, 1);
    }
}

// ---- Attachment, EEPROM, media, filter and initialisation.

class ep_attach : public ep_rig {
protected:
    // Leaves the chip prepared but unattached, so a test can change what the driver will find
    // before calling attach().
    bool attach_at_setup() const override { return false; }
    // The media list as names of words, in order.
    std::vector<int> media_words() {
        std::vector<int> words;
        // Walks the list in insertion order, because the tests compare the order of the entries as
        // well as their presence.
        for (struct ifmedia_entry* e = sc->mii.media.ifm_list.tqh_first; e != nullptr; e = e->ifm_list.tqe_next)
            words.push_back(e->ifm_media);
        return words;
    }
    int current_word() { return sc->mii.media.ifm_cur != nullptr ? sc->mii.media.ifm_cur->ifm_media : -1; }
    // Writes to a banked register since `from`.
    std::vector<uint16_t> written(int b, bus_size_t o, size_t from = 0) {
        // Callers pass the log size noted before a driver call, which leaves out the writes made
        // during the attach.
        std::vector<uint16_t> v;
        for (size_t i = from; i < chip.writes.size(); ++i)
            if (chip.writes[i].first == FakeEp::key(b, o)) v.push_back(chip.writes[i].second);
        return v;
    }
};

TEST_F(ep_attach, the_address_comes_from_the_eeprom_and_the_fifo_line_is_printed) {
    ASSERT_EQ(attach(EP_CHIP_3C59X), 0);
    const std::string out = host::console_take();
    EXPECT_NE(out.find("ep0: address 00:00:5e:00:53:01, 32KB word-wide FIFO, 5:3 Rx:Tx split\n"), std::string::npos)
        << out;
    EXPECT_EQ(memcmp(CLLADDR(ifp->if_sadl), kStation, ETHER_ADDR_LEN), 0);
    // The cast drops the sign extension that the set top bit would cause if if_flags is a signed
    // 16-bit field.
    EXPECT_EQ(static_cast<uint16_t>(ifp->if_flags), 0x8822);
    EXPECT_EQ(sc->tx_start_thresh, 20);
    EXPECT_EQ(chip.bank, 1);
    // The attach ends by resetting both sides.
    ASSERT_GE(chip.cmds.size(), 2u);
    EXPECT_EQ(chip.cmds[chip.cmds.size() - 2], EP_CMD_RX_RESET);
    EXPECT_EQ(chip.cmds.back(), EP_CMD_TX_RESET);
}

// The low word gives size and width and the high word the split. 0x0009 reads as 16KB word-wide,
// and a high word of 2 as a 1:1 split; 0x0003 with 3 reads as 64KB byte-wide, 3:5.
TEST_F(ep_attach, the_fifo_line_names_size_width_and_split) {
    struct Case {
        uint16_t low, high;
        const char* line;
    };
    const Case cases[] = {{0x0000, 0x0001, "8KB byte-wide FIFO, 3:1 Rx:Tx split"},
                          {0x0009, 0x0002, "16KB word-wide FIFO, 1:1 Rx:Tx split"},
                          {0x0003, 0x0003, "64KB byte-wide FIFO, 3:5 Rx:Tx split"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Ends the rig of the previous round, or the one the framework set up, and builds a new
        // one. The order matters: TearDown() needs the old attached flag and chip state, and
        // SetUp() writes its defaults into the fresh chip, so the case's registers are set after
        // it.
        TearDown();
        chip = FakeEp{};
        attached = false;
        SetUp();
        chip.reg(3, EP_B3_INTERNAL) = c.low;
        chip.reg(3, EP_B3_INTERNAL + 2) = c.high;
        ASSERT_EQ(attach(EP_CHIP_3C59X), 0);
        const std::string out = host::console_take();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
}

TEST_F(ep_attach, the_threshold_read_back_gives_the_units_or_refuses_the_controller) {
    struct Case {
        uint16_t back;
        int result;
        uint8_t shift;
        uint16_t thresh_cmd;
    };
    // The commands carry 1600 bytes in chip units: 0x9640 has argument 0x640 = 1600, and 0x9190
    // has 0x190 = 400 = 1600 >> 2. A read-back of 0x1ffc is 0x7ff shifted left by two, hence shift
    // 2.
    const Case cases[] = {{0x7ff, 0, 0, 0x9640}, {0x7fc, 0, 0, 0x9640}, {0x1ffc, 0, 2, 0x9190},
                          {0x07f8, 1, 0, 0}, {0xffff, 1, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.back);
        TearDown();
        chip = FakeEp{};
        attached = false;
        SetUp();
        chip.thresh_readback = c.back;
        ASSERT_EQ(attach(EP_CHIP_3C59X), c.result);
        const std::string out = host::console_take();
        if (c.result == 0) {
            EXPECT_EQ(sc->txashift, c.shift);
            EXPECT_EQ(chip.count(c.thresh_cmd), 1);
            continue;
        }
        char want[96];
        snprintf(want, sizeof want, "ep0: wrote 0x7ff to TX_AVAIL_THRESH, read back 0x%x. Interface disabled\n",
                 c.back);
        EXPECT_NE(out.find(want), std::string::npos) << out;
        EXPECT_EQ(ifp->if_sadl, nullptr) << "no interface";
        EXPECT_EQ(chip.bank, 1);
        // Its interrupt, hooked by the front end before the attach, finds
        // nothing to serve and touches nothing.
        chip.rx.push_back(frame(64));
        chip.status = EP_ST_RX_DONE | EP_ST_LATCH;
        const size_t cmds = chip.cmds.size();
        EXPECT_EQ(epintr(sc), 0);
        EXPECT_EQ(chip.cmds.size(), cmds);
        EXPECT_EQ(chip.rx.size(), 1u);
    }
}

TEST_F(ep_attach, media_lists_and_defaults_follow_options_and_transceiver) {
    // Short names for the media words that fill the table. The 10baseT and 100baseTX options list
    // a full-duplex entry on the 3c59x, while the ISA cases list none.
    const int T = IFM_ETHER | IFM_10_T, TF = T | IFM_FDX, B2 = IFM_ETHER | IFM_10_2, B5 = IFM_ETHER | IFM_10_5,
              TX = IFM_ETHER | IFM_100_TX, TXF = TX | IFM_FDX, FX = IFM_ETHER | IFM_100_FX,
              MAN = IFM_ETHER | IFM_MANUAL, T4 = IFM_ETHER | IFM_100_T4, NONE = IFM_ETHER | IFM_NONE;
    struct Case {
        uint16_t chipset;
        uint16_t present;  // media options, or configuration control on the 3c509
        int xcvr;          // internal configuration, or EEPROM word 8 bits 14-15
        std::vector<int> list;
        int chosen;
        const char* line;
    };
    const Case cases[] = {
        {EP_CHIP_3C59X, 0x08, 0, {T, TF}, T, "ep0: 10baseT, 10baseT-FDX (default 10baseT)\n"},
        {EP_CHIP_3C59X, 0x0a, 4, {T, TF, TX, TXF}, TX, "(default 100baseTX)"},
        {EP_CHIP_3C59X, 0x38, 3, {T, TF, B5, B2}, B2, "ep0: 10baseT, 10baseT-FDX, 10base5, 10base2 (default 10base2)\n"},
        // No row of the default transceiver: the first present row.
        {EP_CHIP_3C59X, 0x06, 0, {TX, TXF, FX}, TX, "(default 100baseTX)"},
        {EP_CHIP_3C59X, 0x40, 6, {MAN}, MAN, "ep0: manual (default manual)\n"},
        {EP_CHIP_3C59X, 0x01, 7, {T4}, T4, "(default 100baseT4)"},
        {EP_CHIP_3C59X, 0x80, 0, {NONE}, NONE, "no media present!\n"},
        {EP_CHIP_3C90X, 0x18, 0, {T, TF, B2}, T, "(default 10baseT)"},
        {EP_CHIP_ISA, EP_CONFIG_UTP | EP_CONFIG_BNC, 3, {T, B2}, B2, "ep0: 10baseT, 10base2 (default 10base2)\n"},
        {EP_CHIP_ISA, EP_CONFIG_UTP | EP_CONFIG_AUI | EP_CONFIG_BNC, 1, {T, B5, B2}, B5, "(default 10base5)"},
        {EP_CHIP_ISA, EP_CONFIG_AUI, 0, {B5}, B5, "ep0: 10base5 (default 10base5)\n"},
        {EP_CHIP_ISA, 0x0001, 0, {NONE}, NONE, "no media present!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chipset << " " << c.present << " " << c.xcvr);
        TearDown();
        chip = FakeEp{};
        attached = false;
        SetUp();
        if (c.chipset == EP_CHIP_ISA) {
            sc->bustype = EP_BUS_ISA;
            chip.reg(0, EP_B0_CONFIG) = c.present;
            // The default transceiver sits in the top two bits, so 3 gives 0xc000 and the stored
            // word is 0xff00. The lower bits are non-zero, so the driver has to isolate the field.
            chip.eeprom[EP_ROM_ADDR_CONFIG] = static_cast<uint16_t>(c.xcvr << 14 | 0x3f00);
        } else {
            chip.reg(3, EP_B3_MEDIA_OPTIONS) = c.present;
            // The transceiver number occupies bits 4 and up of the high word: 4 is stored as 0x40.
            chip.reg(3, EP_B3_INTERNAL + 2) = static_cast<uint16_t>(c.xcvr << 4);
        }
        ASSERT_EQ(attach(c.chipset), 0);
        const std::string out = host::console_take();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_EQ(media_words(), c.list);
        EXPECT_EQ(current_word(), c.chosen);
    }
}

TEST_F(ep_attach, the_pnp_part_reads_its_eeprom_past_the_window_and_goes_through_the_mii) {
    sc->bustype = EP_BUS_ISA;
    // chip.mdio is null in this fixture, so the management pins act as a plain register and the
    // probe finds nothing. The address check shows that the EEPROM was still read through the
    // shifted registers.
    ASSERT_EQ(attach(EP_CHIP_PNP5051), 0);
    EXPECT_EQ(memcmp(CLLADDR(ifp->if_sadl), kStation, ETHER_ADDR_LEN), 0);
    EXPECT_TRUE(sc->ep_flags & EP_FLAGS_MII);
    // No PHY answers on these pins.
    EXPECT_EQ(media_words(), std::vector<int>{IFM_ETHER | IFM_NONE});
    EXPECT_EQ(current_word(), IFM_ETHER | IFM_NONE);
}

TEST_F(ep_attach, an_eeprom_that_never_comes_ready_reads_as_zero) {
    struct Case {
        bool stuck, test_mode;
        const char* said;
    };
    const Case cases[] = {{true, false, "ep0: eeprom failed to come ready\n"},
                          {false, true, "\nep0: erase pencil mark!\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        // ep_read_eeprom() is called here without an attach, so the bank is chosen by hand: with
        // no shift the EEPROM registers answer only in bank 0.
        chip.bank = 0;
        chip.rom_stuck = c.stuck;
        chip.rom_test = c.test_mode;
        chip.rom_polls = 0;
        chip.eeprom[5] = 0x1234;
        (void)host::console_take();
        EXPECT_EQ(ep_read_eeprom(sc, 5), 0);
        const std::string out = host::console_take();
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        // Busy: the first wait gives up after its hundred polls.
        EXPECT_EQ(chip.rom_polls, c.stuck ? 100 : 1);
    }
    // A slow but working EEPROM.
    chip.rom_stuck = chip.rom_test = false;
    // Forty busy answers stay under the limit of one hundred polls, so the read must succeed and
    // return the word stored in the loop above.
    chip.rom_busy_polls = 40;
    EXPECT_EQ(ep_read_eeprom(sc, 5), 0x1234);
}

// Compares only what epsetmedia() writes after the attach. The 3c59x cases use the transceiver
// field and the MAC control in bank 3; the ISA cases use the top bits of the address configuration
// in bank 0 and must leave the bank-3 register unwritten.
TEST_F(ep_attach, media_selection_programs_the_transceiver) {
    struct Case {
        uint16_t chipset;
        int word;
        std::vector<uint16_t> media_status;  // bank-4 writes
        bool coax_start;
        int xcvr;      // bank-3 transceiver bits, or -1 when untouched
        int fdx;       // MAC control full duplex, or -1 when untouched
        int addr_cfg;  // bank-0 address configuration bits 14-15, or -1
    };
    const int T = IFM_ETHER | IFM_10_T;
    const Case cases[] = {
        {EP_CHIP_3C59X, T, {0, 0xc0}, false, 0, 0, -1},
        {EP_CHIP_3C59X, T | IFM_FDX, {0, 0xc0}, false, 0, 1, -1},
        {EP_CHIP_3C59X, IFM_ETHER | IFM_10_2, {0}, true, 3, 0, -1},
        {EP_CHIP_3C59X, IFM_ETHER | IFM_10_5, {0, 0x08}, false, 1, 0, -1},
        {EP_CHIP_3C59X, IFM_ETHER | IFM_100_TX | IFM_FDX, {0, 0x80}, false, 4, 1, -1},
        {EP_CHIP_3C59X, IFM_ETHER | IFM_100_FX, {0, 0x80}, false, 5, 0, -1},
        {EP_CHIP_3C59X, IFM_ETHER | IFM_100_T4, {0, 0x80}, false, 7, 0, -1},
        {EP_CHIP_3C59X, IFM_ETHER | IFM_MANUAL, {0}, false, 6, 0, -1},
        {EP_CHIP_ISA, IFM_ETHER | IFM_10_2, {0}, true, -1, -1, 3},
        {EP_CHIP_ISA, IFM_ETHER | IFM_10_5, {0, 0x08}, false, -1, -1, 1},
        {EP_CHIP_ISA, T, {0, 0xc0}, false, -1, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chipset << " " << std::hex << c.word);
        TearDown();
        chip = FakeEp{};
        attached = false;
        SetUp();
        if (c.chipset == EP_CHIP_ISA) {
            sc->bustype = EP_BUS_ISA;
            chip.reg(0, EP_B0_CONFIG) = EP_CONFIG_UTP | EP_CONFIG_AUI | EP_CONFIG_BNC;
        } else {
            // Offers every medium the table selects, so that ifmedia_set() finds an entry for each
            // word.
            chip.reg(3, EP_B3_MEDIA_OPTIONS) = 0x7f;
        }
        chip.reg(3, EP_B3_INTERNAL) = 0x1234;
        // The field to be programmed is zero and its neighbours are set, which shows whether they
        // survive: transceiver 3 must give 0x0f3f.
        chip.reg(3, EP_B3_INTERNAL + 2) = 0x0f0f;  // transceiver 0, other bits set
        // Full duplex starts set, so the half-duplex cases prove that the bit is cleared and that
        // bit 0 beside it is kept.
        chip.reg(3, EP_B3_MAC_CTRL) = EP_MAC_FDX | 0x0001;
        // The top two bits start set, so choosing a lower value has to clear them first: 1 must
        // give 0x40ff.
        chip.reg(0, EP_B0_ADDR_CONFIG) = 0xc0ff;
        ASSERT_EQ(attach(c.chipset), 0);
        ifmedia_set(&sc->mii.media, c.word);
        const size_t w0 = chip.writes.size(), c0 = chip.cmds.size();
        EXPECT_EQ(epsetmedia(sc), 0);
        EXPECT_EQ(written(4, EP_B4_MEDIA_STATUS, w0), c.media_status);
        EXPECT_EQ(chip.count(EP_CMD_COAX_STOP, c0), 1);
        EXPECT_EQ(chip.count(EP_CMD_COAX_START, c0), c.coax_start ? 1 : 0);
        if (c.xcvr >= 0) {
            EXPECT_EQ(chip.reg(3, EP_B3_INTERNAL), 0x1234);
            EXPECT_EQ(chip.reg(3, EP_B3_INTERNAL + 2), 0x0f0f | (c.xcvr << 4));
            EXPECT_EQ(chip.reg(3, EP_B3_MAC_CTRL), c.fdx ? EP_MAC_FDX | 0x0001 : 0x0001);
        } else {
            EXPECT_TRUE(written(3, EP_B3_INTERNAL + 2, w0).empty());
            EXPECT_EQ(chip.reg(0, EP_B0_ADDR_CONFIG), 0x00ff | (c.addr_cfg << 14));
        }
        EXPECT_EQ(chip.bank, 1);
    }
}

TEST_F(ep_attach, selecting_no_medium_leaves_the_transceiver_alone) {
    chip.reg(3, EP_B3_MEDIA_OPTIONS) = 0;
    // A non-zero transceiver field, so the attach sees a value other than the default. The test
    // then checks that epsetmedia() issues no write to this register at all.
    chip.reg(3, EP_B3_INTERNAL + 2) = 0x0030;
    ASSERT_EQ(attach(EP_CHIP_3C59X), 0);
    (void)host::console_take();
    const size_t w0 = chip.writes.size();
    EXPECT_EQ(epsetmedia(sc), 0);
    EXPECT_NE(host::console_take().find("ep0: interface disabled\n"), std::string::npos);
    EXPECT_TRUE(written(3, EP_B3_INTERNAL + 2, w0).empty());
    EXPECT_EQ(chip.bank, 1);
}

TEST_F(ep_attach, the_filter_follows_the_interface_flags) {
    ASSERT_EQ(attach(EP_CHIP_3C59X), 0);
    struct Case {
        int flags;
        uint16_t filter;
    };
    const Case cases[] = {{0, 0x8005}, {IFF_MULTICAST, 0x8007}, {IFF_PROMISC, 0x800d},
                          {IFF_MULTICAST | IFF_PROMISC, 0x800f}};
    for (const Case& c : cases) {
        // Clears both flags before adding the case's own, so a case does not inherit the previous
        // one. Multicast adds 2 to the base filter 0x8005 and promiscuous mode adds 8, giving
        // 0x800f for both.
        ifp->if_flags = (ifp->if_flags & ~(IFF_MULTICAST | IFF_PROMISC)) | c.flags;
        epsetfilter(sc);
        EXPECT_EQ(chip.cmds.back(), c.filter);
        EXPECT_EQ(chip.bank, 1);
    }
}

TEST_F(ep_attach, initialisation_programs_address_thresholds_interrupts_and_filter) {
    struct Case {
        uint8_t bus;
        uint16_t back;  // threshold read-back at attach
        uint16_t thresh;
    };
    const Case cases[] = {{EP_BUS_PCI, 0x7ff, 0x9640}, {EP_BUS_PCI, 0x1ffc, 0x9190}, {EP_BUS_ISA, 0x7ff, 0x9640}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.bus) << " " << c.back);
        TearDown();
        chip = FakeEp{};
        attached = false;
        SetUp();
        sc->bustype = c.bus;
        chip.thresh_readback = c.back;
        ASSERT_EQ(attach(EP_CHIP_3C59X), 0);
        // Noted after the attach, which already issues some of the same commands, so that the
        // checks see only what epinit() does.
        const size_t w0 = chip.writes.size(), c0 = chip.cmds.size();
        chip.tx_status_reads = 0;
        // The busy flag is set on purpose: epinit() must clear it while setting the running flag.
        ifp->if_flags |= IFF_UP | IFF_OACTIVE;
        ASSERT_EQ(epinit(ifp), 0);
        EXPECT_EQ(written(2, EP_B2_ADDR, w0), std::vector<uint16_t>{0x0000});
        EXPECT_EQ(written(2, EP_B2_ADDR + 2, w0), std::vector<uint16_t>{0x005e});
        EXPECT_EQ(written(2, EP_B2_ADDR + 4, w0), std::vector<uint16_t>{0x0153});
        for (int i = 0; i < 3; ++i) EXPECT_EQ(written(2, EP_B2_MASK + 2 * i, w0), std::vector<uint16_t>{0});
        // On ISA the configuration register is written with 0 and then 1; on PCI it must not be
        // written.
        const std::vector<uint16_t> config_writes = c.bus == EP_BUS_ISA ? std::vector<uint16_t>{0, 1} : std::vector<uint16_t>{};
        EXPECT_EQ(written(0, EP_B0_CONFIG, w0), config_writes);
        EXPECT_EQ(chip.tx_status_reads, 31);
        // From the threshold on, in order.
        const std::vector<uint16_t> want = {c.thresh, 0x781e, 0x701e, 0x68ff};
        // The four commands must follow one another without anything in between, so the comparison
        // starts at the first threshold command after the attach.
        auto at = std::find(chip.cmds.begin() + static_cast<long>(c0), chip.cmds.end(), c.thresh);
        ASSERT_NE(at, chip.cmds.end());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), at));
        EXPECT_EQ(chip.count(0x8007, c0), 1) << "station, multicast and broadcast";
        const auto rx_on = std::find(at, chip.cmds.end(), EP_CMD_RX_ENABLE);
        ASSERT_NE(rx_on, chip.cmds.end());
        // Searching from the receive enable onwards checks the order too: the transmitter has to
        // be enabled after the receiver.
        EXPECT_EQ(std::find(rx_on, chip.cmds.end(), EP_CMD_TX_ENABLE) != chip.cmds.end(), true);
        EXPECT_EQ(ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE), IFF_RUNNING);
        for (int i = 0; i < EP_SPARE_MBUFS; ++i) EXPECT_NE(sc->mb[i], nullptr);
        EXPECT_EQ(chip.bank, 1);
    }
}

TEST_F(ep_attach, multicast_changes_fail_while_disabled_and_keep_the_transmit_fifo) {
    ASSERT_EQ(attach(EP_CHIP_3C59X), 0);
    struct ifreq ifr {};
    ifr.ifr_addr.sa_len = sizeof ifr.ifr_addr;
    // With this family the six bytes of sa_data are taken as a raw Ethernet address, so no IP
    // group has to be mapped.
    ifr.ifr_addr.sa_family = AF_UNSPEC;
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x7b};
    memcpy(ifr.ifr_addr.sa_data, group, 6);

    sc->enabled = false;
    EXPECT_EQ(epioctl(ifp, SIOCADDMULTI, &ifr), EIO);
    EXPECT_EQ(epioctl(ifp, SIOCDELMULTI, &ifr), EIO);
    sc->enabled = true;

    // The list changes (the interface layer answers ENETRESET) reach the
    // filter while running and nothing while stopped; neither resets the
    // transmitter, which would drop the frames it holds.
    struct Case {
        bool running;
        int filters;
    };
    for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
        SCOPED_TRACE(c.running);
        if (c.running) ifp->if_flags |= IFF_RUNNING;
        else ifp->if_flags &= ~IFF_RUNNING;
        // Adding and then deleting the same group changes the list both times and leaves it empty
        // for the next case.
        for (u_long request : {SIOCADDMULTI, SIOCDELMULTI}) {
            const size_t c0 = chip.cmds.size();
            EXPECT_EQ(epioctl(ifp, request, &ifr), 0);
            EXPECT_EQ(chip.count(EP_CMD_TX_RESET, c0), 0);
            EXPECT_EQ(chip.count(0x8007, c0), c.filters);
        }
    }
}

TEST_F(ep_attach, shutdown_resets_and_disables_until_the_next_init) {
    ASSERT_EQ(attach(EP_CHIP_3C59X), 0);
    ifp->if_flags |= IFF_UP;
    ASSERT_EQ(epinit(ifp), 0);
    const size_t c0 = chip.cmds.size();
    EXPECT_TRUE(epshutdown(dev, 0));
    EXPECT_EQ(chip.count(EP_CMD_RESET, c0), 1);
    EXPECT_FALSE(sc->enabled);
    EXPECT_FALSE(ifp->if_flags & IFF_RUNNING);
    // Status bits are raised while the chip is down: the handler must return 0 because the driver
    // is disabled, not because nothing is pending. They are cleared again before the next
    // epinit().
    chip.status = EP_ST_RX_DONE | EP_ST_LATCH;
    EXPECT_EQ(epintr(sc), 0);
    struct ifmediareq req {};
    sc->mii.media.ifm_status(ifp, &req);
    EXPECT_EQ(req.ifm_active, IFM_ETHER | IFM_NONE);
    EXPECT_EQ(req.ifm_status, 0);
    chip.status = 0;
    ASSERT_EQ(epinit(ifp), 0);
    EXPECT_TRUE(sc->enabled);
    sc->mii.media.ifm_status(ifp, &req);
    EXPECT_EQ(req.ifm_active, IFM_ETHER | IFM_10_T);
    EXPECT_EQ(req.ifm_status, IFM_AVALID);
    // The 10baseT status becomes active only once the link-beat bit is seen; before that it is
    // valid but inactive.
    chip.reg(4, EP_B4_MEDIA_STATUS) = EP_MEDIA_LINK_BEAT;
    sc->mii.media.ifm_status(ifp, &req);
    EXPECT_EQ(req.ifm_status, IFM_AVALID | IFM_ACTIVE);
}

// ---- The PCI front end.

// One function's configuration space, its interrupt line and what was
// hooked on it.
struct FakePci {
    uint32_t cfg[64] = {};
    // Set between the write of all ones to the base register and the next write to it, as in the
    // usual PCI size probe.
    bool sizing = false;
    bool map_intr_fails = false;
    std::vector<std::pair<int (*)(void*), void*>> established;
    std::vector<void*> disestablished;
};
// The chipset callbacks ignore their cookie argument and use this pointer, which ep_pci sets in
// SetUp() and clears in TearDown(). They must not run outside that span.
FakePci* pci;

// Device 3 gives 0x1800, the same tag that attach_pci() fills in. Bus and function are ignored
// because there is just one function.
pcitag_t pci_tag(void*, int, int d, int) { return d << 11; }
pcireg_t pci_read(void*, pcitag_t, int reg) {
    // The low bit marks I/O space. Without it the mask is 0xffffffe0, whose complement plus one is
    // 0x20, or 32 ports.
    if (reg == 0x10 && pci->sizing) return 0xffffffe1u;  // 32 ports
    return pci->cfg[reg / 4];
}
void pci_write(void*, pcitag_t, int reg, pcireg_t v) {
    if (reg == 0x10) {
        pci->sizing = v == 0xffffffffu;
        // The probe value is not stored, so the base address survives even before the driver
        // writes it back.
        if (pci->sizing) return;
    }
    pci->cfg[reg / 4] = v;
}
int pci_map_intr(const struct pci_attach_info*, pci_intr_handle_t* ihp) {
    *ihp = 9;
    return pci->map_intr_fails ? 1 : 0;
}
const char* pci_intr_name(void*, pci_intr_handle_t, char* buf, size_t len) {
    snprintf(buf, len, "irq 9");
    return buf;
}
int intr_cookie;
// The returned address is non-null and unique, so a test can tell that the same cookie comes back
// when the interrupt is released.
void* pci_establish(void*, pci_intr_handle_t, int, int (*func)(void*), void* arg) {
    pci->established.push_back({func, arg});
    return &intr_cookie;
}
void pci_disestablish(void*, void* cookie) { pci->disestablished.push_back(cookie); }

// Filled by position, so the order must match struct pci_chipset. The null entries must not be
// reached by the code under test.
const struct pci_chipset fake_pci = {
    nullptr, nullptr, nullptr, pci_tag, nullptr, pci_read, pci_write, nullptr,
    pci_map_intr, pci_intr_name, nullptr, pci_establish, pci_disestablish, nullptr, nullptr,
};

class ep_pci : public ep_rig {
protected:
    FakePci fn;
    struct device bus {};

    bool attach_at_setup() const override { return false; }
    // The base runs first, and its attach hook returns false, so no driver code needs the PCI
    // pointer before it is set.
    void SetUp() override {
        ep_rig::SetUp();
        pci = &fn;
        strcpy(bus.dv_xname, "pci0");
    }
    void TearDown() override {
        ep_rig::TearDown();
        pci = nullptr;
    }
    void attach_pci(uint16_t vendor, uint16_t product) {
        fn.cfg[PCI_ID_REG / 4] = vendor | uint32_t(product) << 16;
        fn.cfg[PCI_CLASS_REG / 4] = 0x02000000u;
        // Only I/O decoding is enabled at the start. Bus mastering is left off, so the attach test
        // can see the driver turn it on.
        fn.cfg[PCI_COMMAND_STATUS_REG / 4] = PCI_COMMAND_IO_ENABLE;
        fn.cfg[0x10 / 4] = 0x1000 | PCI_MAPREG_TYPE_IO;
        struct pci_attach_info pa = {};
        pa.pai_iot = &tag;
        pa.pai_memt = &tag;
        pa.pai_pc = &fake_pci;
        pa.pai_flags = PCIF_IO | PCIF_MEM;
        pa.pai_device = 3;
        pa.pai_tag = 3 << 11;
        // The identifier has the vendor in the low half and the product in the high half, as in
        // configuration space.
        pa.pai_id = fn.cfg[PCI_ID_REG / 4];
        pa.pai_class = fn.cfg[PCI_CLASS_REG / 4];
        ep_pci_attach(&bus, dev, &pa);
        // The PCI attach is judged by its effect: a link-level address exists only once the
        // interface has been attached. The flag then makes TearDown() detach it.
        if (ifp->if_sadl != nullptr) {
            attached = true;
            ifp->if_input = record_input;
        }
    }
    int match(uint16_t vendor, uint16_t product) {
        struct pci_attach_info pa = {};
        pa.pai_pc = &fake_pci;
        pa.pai_id = vendor | uint32_t(product) << 16;
        return ep_pci_match(&bus, nullptr, &pa);
    }
};

// A match returns 1. The last row pairs a known product number with another vendor, so matching on
// the product alone would fail the test.
TEST_F(ep_pci, matches_the_eight_products_at_the_lower_priority) {
    struct Case {
        uint16_t vendor, product;
        int result;
    };
    const Case cases[] = {{0x10b7, 0x5900, 1}, {0x10b7, 0x5950, 1}, {0x10b7, 0x5951, 1}, {0x10b7, 0x5952, 1},
                          {0x10b7, 0x9000, 1}, {0x10b7, 0x9001, 1}, {0x10b7, 0x9050, 1}, {0x10b7, 0x9051, 1},
                          {0x10b7, 0x9200, 0}, {0x10b7, 0x9055, 0}, {0x1011, 0x5900, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.vendor << ":" << c.product);
        EXPECT_EQ(match(c.vendor, c.product), c.result);
    }
}

TEST_F(ep_pci, a_3c590_attaches_as_a_bus_master_with_its_interrupt_and_fifo_line) {
    attach_pci(0x10b7, 0x5900);
    ASSERT_TRUE(attached);
    const std::string out = host::console_take();
    EXPECT_NE(out.find(": 3Com 3c590 Ethernet\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ep0: interrupting at irq 9\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ep0: address 00:00:5e:00:53:01, 32KB word-wide FIFO, 5:3 Rx:Tx split\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("ep0: 10baseT, 10baseT-FDX (default 10baseT)\n"), std::string::npos) << out;
    EXPECT_TRUE(fn.cfg[PCI_COMMAND_STATUS_REG / 4] & PCI_COMMAND_MASTER_ENABLE);
    EXPECT_EQ(sc->ep_chipset, EP_CHIP_3C59X);
    EXPECT_EQ(sc->bustype, EP_BUS_PCI);
    EXPECT_TRUE(sc->enabled);
    ASSERT_EQ(fn.established.size(), 1u);
    EXPECT_EQ(fn.established[0].first, epintr);
    EXPECT_EQ(fn.established[0].second, sc);
    EXPECT_TRUE(fn.disestablished.empty());
}

TEST_F(ep_pci, the_rows_give_chipset_and_media_path) {
    struct Case {
        uint16_t product;
        uint16_t options;
        uint16_t chipset;
        uint32_t flags;
        const char* name;
        int chosen;
    };
    const Case cases[] = {
        {0x5952, 0x40, EP_CHIP_3C59X, 0, ": 3Com 3c595-MII 10/100 Ethernet\n", IFM_ETHER | IFM_MANUAL},
        {0x9001, 0x38, EP_CHIP_3C90X, 0, ": 3Com 3c900-COMBO Ethernet\n", IFM_ETHER | IFM_10_T},
        // Through the MII: no PHY answers these pins.
        {0x9050, 0x0a, EP_CHIP_3C90X, EP_FLAGS_MII, ": 3Com 3c905-TX 10/100 Ethernet\n", IFM_ETHER | IFM_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        chip = FakeEp{};
        // The object is replaced in place, so its address stays the same and SetUp() points pci at
        // the fresh state.
        fn = FakePci{};
        attached = false;
        SetUp();
        chip.reg(3, EP_B3_MEDIA_OPTIONS) = c.options;
        attach_pci(0x10b7, c.product);
        ASSERT_TRUE(attached);
        EXPECT_NE(host::console_take().find(c.name), std::string::npos);
        EXPECT_EQ(sc->ep_chipset, c.chipset);
        EXPECT_EQ(sc->ep_flags, c.flags);
        ASSERT_NE(sc->mii.media.ifm_cur, nullptr);
        EXPECT_EQ(sc->mii.media.ifm_cur->ifm_media, c.chosen);
    }
}

// The interrupt is hooked before the controller is configured, so a refusal has to unhook it with
// the cookie it was given and clear sc->ih.
TEST_F(ep_pci, a_refused_controller_gives_its_interrupt_back) {
    chip.thresh_readback = 0x1234;
    attach_pci(0x10b7, 0x5900);
    EXPECT_FALSE(attached);
    EXPECT_NE(host::console_take().find("Interface disabled"), std::string::npos);
    ASSERT_EQ(fn.established.size(), 1u);
    ASSERT_EQ(fn.disestablished.size(), 1u);
    EXPECT_EQ(fn.disestablished[0], &intr_cookie);
    EXPECT_EQ(sc->ih, nullptr);
}

TEST_F(ep_pci, an_unmappable_interrupt_stops_before_the_attach) {
    fn.map_intr_fails = true;
    attach_pci(0x10b7, 0x5900);
    EXPECT_FALSE(attached);
    EXPECT_NE(host::console_take().find("ep0: couldn't map interrupt\n"), std::string::npos);
    EXPECT_TRUE(fn.established.empty());
}

// ---- Behind an MII: a test PHY under an autoconfigured controller.

int eptphy_service(struct mii_phy_state* sc, struct mii_bus_state*, int cmd) {
    // The status is refreshed before mii_phy_update(), which then works from the current media and
    // link values.
    sc->ops->status(sc);
    mii_phy_update(sc, cmd);
    return 0;
}
// It always reports a 10BASE-T full-duplex link.
void eptphy_status(struct mii_phy_state* sc) {
    sc->bus->media_status = IFM_AVALID | IFM_ACTIVE;
    sc->bus->active_media = IFM_ETHER | IFM_10_T | IFM_FDX;
}
void eptphy_reset(struct mii_phy_state*) {}
const struct mii_phy_ops eptphy_ops = {eptphy_service, eptphy_status, eptphy_reset};

// Adds a PHY to the unattached rig. The bit-level slave answers on the chip's pins, and an
// autoconfiguration tree supplies the parent device under which the driver attaches its PHY.
class ep_mii : public ep_attach {
protected:
    tlp_test::MdioSlave phys;
    device_t parent = nullptr;

    void SetUp() override {
        ep_attach::SetUp();
        ASSERT_NO_FATAL_FAILURE(mii_test::tree_up({&eptphy_ops}, &parent));
        // Callbacks that receive the parent device must find the driver state through it, so the
        // softc is shared with the tree's device and sc->dev names that device instead of the
        // rig's own.
        parent->dv_private = sc;
        sc->dev = parent;
        chip.mdio = &phys;
        // One PHY, at 24, as on the PnP part.
        phys.regs[24][MII_BMSR] = 0x7809;
        phys.regs[24][MII_PHYIDR1] = 0x0000;
        phys.regs[24][MII_PHYIDR2] = 0x5e10;
    }
    void TearDown() override {
        // The base teardown runs while the parent still exists, because it deregisters sc->dev,
        // which is the parent here. It also frees the softc, so the parent's pointer to it is
        // cleared before the tree goes down.
        ep_attach::TearDown();
        parent->dv_private = nullptr;
        mii_test::tree_down(parent);
    }
};

TEST_F(ep_mii, the_pnp_part_finds_its_phy_through_the_bank_4_pins) {
    sc->bustype = EP_BUS_ISA;
    ASSERT_EQ(attach(EP_CHIP_PNP5051), 0);
    ASSERT_NE(sc->mii.phys.lh_first, nullptr);
    EXPECT_EQ(sc->mii.phys.lh_first->phy, 24);
    EXPECT_EQ(sc->mii.phys.lh_first->list.le_next, nullptr);
    EXPECT_EQ(current_word(), IFM_ETHER | IFM_AUTO);
    EXPECT_EQ(chip.bank, 1);

    // Up: the transceiver is the MII, the PHY's full duplex reaches the
    // MAC, the tick runs.
    chip.reg(3, EP_B3_INTERNAL + 2) = 0x0002;
    ifp->if_flags |= IFF_UP;
    ASSERT_EQ(epinit(ifp), 0);
    // Transceiver 6 is placed in bits 4 and up, 0x60, while the 0x0002 already in the register is
    // kept.
    EXPECT_EQ(chip.reg(3, EP_B3_INTERNAL + 2), 0x0062);
    // The PHY reports full duplex, and this shows that the driver carried the result over to the
    // MAC control register.
    EXPECT_EQ(chip.reg(3, EP_B3_MAC_CTRL) & EP_MAC_FDX, EP_MAC_FDX);
    EXPECT_TRUE(callout_pending(&sc->tick_ch));
    struct ifmediareq req {};
    sc->mii.media.ifm_status(ifp, &req);
    EXPECT_EQ(req.ifm_status, IFM_AVALID | IFM_ACTIVE);
    EXPECT_EQ(req.ifm_active, IFM_ETHER | IFM_10_T | IFM_FDX);
    EXPECT_EQ(chip.bank, 1);

    // Down: the tick stops.
    epstop(ifp, 0);
    EXPECT_FALSE(callout_pending(&sc->tick_ch));
}

}  // namespace
