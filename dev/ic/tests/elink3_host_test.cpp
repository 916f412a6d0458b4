// The EtherLink III data path on the host against a scripted register
// file: transmit framing and padding, the transmit-space wait, the
// underrun threshold, receive buffers by length and the spare ring.
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"

#include "dev/ic/elink3reg.h"
#include "dev/ic/elink3var.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/pfil.h"
#include "net/tests/net_host_setup.h"
#include "sys/callout.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"

namespace {

int inits;  // the controller's reinitialisations
}  // namespace

// The initialisation proper is not part of the data path; here it only
// counts.
int epinit(struct ifnet* ifp) {
    inits++;
    ifp->if_flags |= IFF_RUNNING;
    return 0;
}

namespace {

// The registers as the data path sees them: frames to receive, the FIFO
// bytes written, the commands issued.
struct FakeEp {
    int bank = 1;
    uint16_t status = 0;
    bool status_once = false;  // the status clears once read (one handler pass)
    uint16_t tx_free = 2044;
    uint16_t diag = 0;
    std::deque<uint16_t> tx_status;
    std::deque<std::vector<uint8_t>> rx;
    std::deque<uint16_t> rx_err;  // error bits of the frames of rx, in order
    size_t rx_pos = 0;
    std::vector<uint8_t> fifo_out;
    std::vector<int> fifo_widths;  // access width of each FIFO write
    std::vector<uint16_t> cmds;

    uint16_t rx_status() const {
        if (rx.empty()) return EP_RX_INCOMPLETE;
        const uint16_t err = rx_err.empty() ? 0 : rx_err.front();
        return static_cast<uint16_t>(err | ((rx.front().size() - rx_pos) & EP_RX_LEN));
    }
    uint8_t rx_byte() {
        if (rx.empty() || rx_pos >= rx.front().size()) return 0;
        return rx.front()[rx_pos++];
    }
    void command(uint16_t c) {
        cmds.push_back(c);
        if ((c & 0xf800) == EP_CMD_BANK) bank = c & 7;
        if (c == EP_CMD_RX_DISCARD && !rx.empty()) {
            rx.pop_front();
            if (!rx_err.empty()) rx_err.pop_front();
            rx_pos = 0;
        }
    }
    uint16_t read2(bus_size_t o) {
        if (o == EP_STATUS) {
            uint16_t s = status;
            if (!rx.empty()) s |= EP_ST_RX_DONE;
            if (status_once) status = 0;
            return s;
        }
        if (bank == 1) switch (o) {
                case EP_B1_FIFO: {
                    const uint8_t a = rx_byte();
                    return static_cast<uint16_t>(a | rx_byte() << 8);
                }
                case EP_B1_RX_STATUS: return rx_status();
                case EP_B1_TX_STATUS: return tx_status.empty() ? 0 : tx_status.front();
                case EP_B1_TX_FREE: return tx_free;
            }
        if (bank == 4 && o == EP_B4_FIFO_DIAG) return diag;
        return 0;
    }
    void write_fifo(uint32_t v, int n) {
        for (int i = 0; i < n; ++i) fifo_out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        fifo_widths.push_back(n);
    }
};

FakeEp* chip_of(void* c) { return static_cast<FakeEp*>(c); }
uint8_t r1(void* c, bus_space_handle_t, bus_size_t o) {
    return o == EP_B1_FIFO ? chip_of(c)->rx_byte() : static_cast<uint8_t>(chip_of(c)->read2(o));
}
uint16_t r2(void* c, bus_space_handle_t, bus_size_t o) { return chip_of(c)->read2(o); }
uint32_t r4(void* c, bus_space_handle_t, bus_size_t o) {
    FakeEp* f = chip_of(c);
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(f->rx_byte()) << (8 * i);
    (void)o;
    return v;
}
void w1(void* c, bus_space_handle_t, bus_size_t o, uint8_t v) {
    if (o == EP_B1_FIFO) chip_of(c)->write_fifo(v, 1);
}
void w2(void* c, bus_space_handle_t, bus_size_t o, uint16_t v) {
    FakeEp* f = chip_of(c);
    if (o == EP_COMMAND) f->command(v);
    else if (f->bank == 1 && o == EP_B1_FIFO) f->write_fifo(v, 2);
    else if (f->bank == 1 && o == EP_B1_TX_STATUS && !f->tx_status.empty()) f->tx_status.pop_front();
}
void w4(void* c, bus_space_handle_t, bus_size_t o, uint32_t v) {
    if (o == EP_B1_FIFO) chip_of(c)->write_fifo(v, 4);
}

std::vector<std::vector<uint8_t>> delivered;
std::vector<uintptr_t> delivered_at;
std::vector<bool> delivered_ext;
void record_input(struct ifnet*, struct mbuf* m) {
    std::vector<uint8_t> b(static_cast<size_t>(m->m_pkthdr.pktlen));
    m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
    delivered.push_back(b);
    delivered_at.push_back(reinterpret_cast<uintptr_t>(m->m_data));
    delivered_ext.push_back((m->m_flags & M_EXT) != 0);
    m_freem(m);
}

std::vector<uint8_t> frame(size_t len, uint8_t seed = 1) {
    std::vector<uint8_t> f(len);
    for (size_t i = 0; i < len; ++i) f[i] = static_cast<uint8_t>(seed + i * 13);
    return f;
}

class ep_rig : public ::testing::Test {
protected:
    FakeEp chip;
    struct bus_space tag {};
    device_t dev = nullptr;
    struct ep_ctrl_state* sc = nullptr;
    struct ifnet* ifp = nullptr;
    unsigned mbufs_out = 0;

    void SetUp() override {
        net_host_setup();
        if (if_pfil == nullptr) ifinit1();
        if (bpf_ops == nullptr) bpf_setops();
        if (!rnd_ready) rnd_init();
        delivered.clear();
        delivered_at.clear();
        delivered_ext.clear();
        inits = 0;
        mbufs_out = pool_cache_outstanding(mb_cache);
        tag.bs_cookie = &chip;
        tag.bs_r_1 = r1;
        tag.bs_r_2 = r2;
        tag.bs_r_4 = r4;
        tag.bs_w_1 = w1;
        tag.bs_w_2 = w2;
        tag.bs_w_4 = w4;
        dev = static_cast<device_t>(calloc(1, sizeof(struct device)));
        strcpy(dev->dv_xname, "ep0");
        dev->dv_flags = DEVF_ACTIVE;
        sc = static_cast<struct ep_ctrl_state*>(calloc(1, sizeof(struct ep_ctrl_state)));
        sc->dev = dev;
        sc->st = &tag;
        sc->sh = 0;
        sc->bustype = EP_BUS_PCI;
        sc->ep_chipset = EP_CHIP_3C59X;
        sc->tx_start_thresh = 20;
        sc->enabled = true;
        callout_init(&sc->mbuf_fill_ch, 0);
        callout_init(&sc->tick_ch, 0);
        ifp = &sc->ec.ec_if;
        ifp->if_softc = sc;
        ifp->if_flags = IFF_RUNNING;
        ifp->if_input = record_input;
        ifp->if_snd.ifq_maxlen = 50;
    }
    void TearDown() override {
        epmbufempty(sc);
        while (struct mbuf* m = if_dequeue(&ifp->if_snd)) m_freem(m);
        callout_destroy(&sc->mbuf_fill_ch);
        callout_destroy(&sc->tick_ch);
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
        free(sc);
        free(dev);
    }
    // A packet of `f` in mbufs of `split` bytes (odd sizes give unaligned
    // data in the later mbufs).
    void queue(const std::vector<uint8_t>& f, size_t split = 0) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_len = 0;
        m->m_pkthdr.pktlen = 0;
        if (split == 0) split = f.size();
        for (size_t at = 0; at < f.size(); at += split) {
            const size_t n = std::min(split, f.size() - at);
            ASSERT_EQ(m_append(m, static_cast<int>(n), f.data() + at), 1);
        }
        ASSERT_EQ(m->m_pkthdr.pktlen, static_cast<int>(f.size()));
        if_enqueue_tail(&ifp->if_snd, m);
    }
};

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
        const size_t padded = (c.len + 3) & ~size_t{3};
        ASSERT_EQ(chip.fifo_out.size(), 4 + padded);
        EXPECT_EQ(chip.fifo_out[0] | chip.fifo_out[1] << 8, static_cast<int>(c.len));
        EXPECT_EQ(chip.fifo_out[2], 0xff);
        EXPECT_EQ(chip.fifo_out[3], 0xff);
        EXPECT_TRUE(std::equal(f.begin(), f.end(), chip.fifo_out.begin() + 4));
        for (size_t i = 4 + c.len; i < chip.fifo_out.size(); ++i) EXPECT_EQ(chip.fifo_out[i], 0);
        const int widest = c.bus == EP_BUS_PCI ? 4 : 2;
        for (int w : chip.fifo_widths) EXPECT_LE(w, widest);
        EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    }
    EXPECT_EQ(ifp->if_opackets, 5u);
}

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
        ifp->if_flags = IFF_RUNNING;
        sc->txashift = static_cast<uint8_t>(shift);
        chip.tx_free = 1000;
        queue(frame(1000));
        epstart(ifp);
        EXPECT_TRUE(chip.fifo_out.empty());
        EXPECT_EQ(ifp->if_snd.ifq_len, 1);
        EXPECT_TRUE(ifp->if_flags & IFF_OACTIVE);
        ASSERT_FALSE(chip.cmds.empty());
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
        EXPECT_EQ(chip.cmds.front(), EP_CMD_TX_SPACE_THRESH | 0x7ff);
    }
}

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
        chip.status_once = true;
        const int before = inits;
        EXPECT_EQ(epintr(sc), 1);
        EXPECT_EQ(sc->tx_start_thresh, c.thresh_after);
        EXPECT_EQ(sc->tx_succ_ok, 0);
        EXPECT_EQ(inits, before + 1);
    }
    // Clean completions count modulo 128.
    sc->tx_succ_ok = 127;
    chip.tx_status.push_back(EP_TX_VALID);
    chip.status = EP_ST_TX_DONE;
    EXPECT_EQ(epintr(sc), 1);
    EXPECT_EQ(sc->tx_succ_ok, 0);
}

TEST_F(ep_rig, received_frames_take_the_buffer_their_length_needs) {
    struct Case {
        size_t len;
        bool ext;
        uint8_t bus;
    };
    const Case cases[] = {{60, false, EP_BUS_PCI}, {193, false, EP_BUS_PCI}, {194, true, EP_BUS_PCI},
                          {1514, true, EP_BUS_PCI}, {2041, true, EP_BUS_PCI}, {2045, true, EP_BUS_ISA},
                          {3, false, EP_BUS_PCI},   {61, false, EP_BUS_ISA}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " bus " << int(c.bus));
        delivered.clear();
        delivered_at.clear();
        delivered_ext.clear();
        sc->bustype = c.bus;
        const auto f = frame(c.len, static_cast<uint8_t>(c.len));
        chip.rx.push_back(f);
        epread(sc);
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0], f);
        EXPECT_EQ(delivered_ext[0], c.ext);
        EXPECT_EQ((delivered_at[0] + ETHER_HDR_LEN) % 8, 0u);
        EXPECT_TRUE(chip.rx.empty()) << "discarded from the FIFO";
    }
    EXPECT_EQ(ifp->if_ipackets, 8u);
}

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

TEST_F(ep_rig, the_spare_ring_is_used_up_then_refilled) {
    epmbuffill(sc);
    for (int i = 0; i < EP_SPARE_MBUFS; ++i) EXPECT_NE(sc->mb[i], nullptr);
    EXPECT_EQ(sc->last_mb, sc->next_mb);
    for (int i = 0; i < EP_SPARE_MBUFS + 2; ++i) chip.rx.push_back(frame(64, static_cast<uint8_t>(i)));
    epread(sc);
    while (!chip.rx.empty()) epread(sc);
    EXPECT_EQ(delivered.size(), size_t{EP_SPARE_MBUFS + 2});
    for (int i = 0; i < EP_SPARE_MBUFS; ++i) EXPECT_EQ(sc->mb[i], nullptr);
    EXPECT_TRUE(callout_pending(&sc->mbuf_fill_ch));
    epmbuffill(sc);
    for (int i = 0; i < EP_SPARE_MBUFS; ++i) EXPECT_NE(sc->mb[i], nullptr);
}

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
        const int before = inits;
        EXPECT_EQ(epstatus(sc), c.result);
        EXPECT_EQ(inits - before, c.reset ? 1 : 0);
        EXPECT_EQ(chip.bank, 1);
    }
}

}  // namespace
