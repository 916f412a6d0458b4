// The MB86960 core and the FMV-18x board layer on the host against a
// scripted register file: the transmit banks' bookkeeping, the words and
// padding written to the data port, the sixteen-collision skip, receive
// bounds, the deferred filter, the model table and the unknown board.
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_autoconf.h"
#include "tests/host/host_isa.h"
#include "tests/host/host_kernel.h"

#include "dev/ic/mb86960reg.h"
#include "dev/ic/mb86960var.h"
#include "dev/ic/tests/nic_host_setup.h"
#include "dev/isa/fmvvar.h"
#include "dev/isa/if_fmv_isapnpvar.h"
#include "dev/isa/isapnpvar.h"
#include "dev/isa/isavar.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"
#include "sys/sockio.h"

namespace {

// The chip's ports and the board's as the driver sees them.
struct FakeFe {
    uint8_t dlcr[8] = {};
    uint8_t tstat = 0, rstat = 0;  // DLCR0, DLCR1 as the chip raised them
    uint8_t collisions = 0;        // DLCR4 bits 4-7
    uint8_t banks[3][8] = {};
    uint8_t left = 0;              // BMPR10 read
    std::vector<uint8_t> starts;   // BMPR10 writes
    std::vector<uint8_t> bmpr11;
    std::vector<uint8_t> port_out;  // bytes through the data port
    std::vector<int> port_widths;
    std::deque<std::vector<uint8_t>> rx;  // header and frame, as the port gives them
    size_t rx_pos = 0;
    int skips = 0;
    int chip_writes = 0;
    // The board above the chip.
    uint8_t type = 5, revision = 0;
    uint8_t rom[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
    std::vector<std::pair<unsigned, uint8_t>> board_writes;
    bool map_fails = false;

    unsigned bank() const { return (dlcr[7] >> 2) & 3; }
    uint8_t rx_byte() {
        if (rx.empty()) return 0;
        const uint8_t b = rx.front()[rx_pos++];
        if (rx_pos >= rx.front().size()) {
            rx.pop_front();
            rx_pos = 0;
        }
        return b;
    }
    void arrive(uint16_t status, const std::vector<uint8_t>& f, uint16_t len) {
        std::vector<uint8_t> b = {uint8_t(status), uint8_t(status >> 8), uint8_t(len), uint8_t(len >> 8)};
        b.insert(b.end(), f.begin(), f.end());
        if (b.size() & 1) b.push_back(0);
        rx.push_back(b);
        rstat |= FE_D1_PKTRDY;
    }
    uint8_t read1(bus_size_t o) {
        if (o >= 0x10) {
            if (o == FE_FMV0) return type;
            if (o == FE_FMV1) return revision;
            if (o >= FE_FMV4 && o < FE_FMV4 + 6) return rom[o - FE_FMV4];
            return 0;
        }
        switch (o) {
            case 0: return tstat;
            case 1: return rstat;
            case 4: return static_cast<uint8_t>((dlcr[4] & 0x0f) | collisions << 4);
            case 5: return static_cast<uint8_t>(dlcr[5] | (rx.empty() ? FE_D5_BUFEMP : 0));
        }
        if (o < 8) return dlcr[o];
        if (bank() == 2 && o == FE_BMPR8) return rx_byte();
        if (bank() == 2 && o == FE_BMPR10) return left;
        return banks[bank()][o - 8];
    }
    void write1(bus_size_t o, uint8_t v) {
        if (o >= 0x10) {
            board_writes.push_back({static_cast<unsigned>(o), v});
            return;
        }
        ++chip_writes;
        if (o == 0) tstat &= static_cast<uint8_t>(~v);
        else if (o == 1) rstat &= static_cast<uint8_t>(~v);
        if (o < 8) {
            dlcr[o] = v;
            return;
        }
        if (bank() == 2) {
            switch (o) {
                case FE_BMPR8: port(v, 1); return;
                case FE_BMPR10: starts.push_back(v); return;
                case FE_BMPR11: bmpr11.push_back(v); return;
                case FE_BMPR14:
                    if ((v & FE_B14_SKIP) && !rx.empty()) {
                        ++skips;
                        rx.pop_front();
                        rx_pos = 0;
                    }
                    return;
            }
        }
        banks[bank()][o - 8] = v;
    }
    void port(uint16_t v, int width) {
        port_out.push_back(static_cast<uint8_t>(v));
        if (width == 2) port_out.push_back(static_cast<uint8_t>(v >> 8));
        port_widths.push_back(width);
    }
};

FakeFe* fe(void* c) { return static_cast<FakeFe*>(c); }
uint8_t r1(void* c, bus_space_handle_t, bus_size_t o) { return fe(c)->read1(o); }
void w1(void* c, bus_space_handle_t, bus_size_t o, uint8_t v) { fe(c)->write1(o, v); }
uint16_t r2(void* c, bus_space_handle_t, bus_size_t o) {
    if (o != FE_BMPR8) return fe(c)->read1(o);
    const uint8_t a = fe(c)->rx_byte();
    return static_cast<uint16_t>(a | fe(c)->rx_byte() << 8);
}
void w2(void* c, bus_space_handle_t, bus_size_t o, uint16_t v) {
    if (o == FE_BMPR8) fe(c)->port(v, 2);
    else fe(c)->write1(o, static_cast<uint8_t>(v));
}
void rm2(void* c, bus_space_handle_t h, bus_size_t o, uint16_t* b, bus_size_t n) {
    for (bus_size_t i = 0; i < n; ++i) {
        const uint16_t v = r2(c, h, o);
        memcpy(b + i, &v, 2);
    }
}
void wm2(void* c, bus_space_handle_t h, bus_size_t o, const uint16_t* b, bus_size_t n) {
    for (bus_size_t i = 0; i < n; ++i) {
        uint16_t v;
        memcpy(&v, b + i, 2);
        w2(c, h, o, v);
    }
}
void rm1(void* c, bus_space_handle_t, bus_size_t o, uint8_t* b, bus_size_t n) {
    for (bus_size_t i = 0; i < n; ++i) b[i] = fe(c)->read1(o);
}
void wm1(void* c, bus_space_handle_t, bus_size_t o, const uint8_t* b, bus_size_t n) {
    for (bus_size_t i = 0; i < n; ++i) fe(c)->write1(o, b[i]);
}
int map(void* c, bus_addr_t a, bus_size_t, int, bus_space_handle_t* hp) {
    if (fe(c)->map_fails) return EBUSY;
    *hp = a;
    return 0;
}

std::vector<std::vector<uint8_t>> delivered;
void record_input(struct ifnet*, struct mbuf* m) {
    delivered.push_back(packet_bytes(m));
    m_freem(m);
}

std::vector<uint8_t> frame(size_t len, uint8_t seed = 1) { return pattern_frame(len, seed, 7); }

// The core attached through the board layer as the PnP front end does;
// the chip running.
class mb86960 : public ::testing::Test {
protected:
    FakeFe chip;
    struct bus_space tag {};
    device_t dev = nullptr;
    struct fmv_isapnp_state* isc = nullptr;
    struct mb86960_state* sc = nullptr;
    struct ifnet* ifp = nullptr;
    struct consdev* saved_cn_tab = nullptr;
    unsigned mbufs_out = 0;

    virtual bool attach_at_setup() const { return true; }

    void SetUp() override {
        nic_host_setup();
        saved_cn_tab = capture_console();
        delivered.clear();
        mbufs_out = pool_cache_outstanding(mb_cache);
        tag.bs_cookie = &chip;
        tag.bs_r_1 = r1;
        tag.bs_w_1 = w1;
        tag.bs_r_2 = r2;
        tag.bs_w_2 = w2;
        tag.bs_rm_1 = rm1;
        tag.bs_wm_1 = wm1;
        tag.bs_rm_2 = rm2;
        tag.bs_wm_2 = wm2;
        tag.bs_map = map;
        dev = new_device("fmv0", fmv_isapnp_ca.ca_devsize);
        isc = static_cast<struct fmv_isapnp_state*>(dev->dv_private);
        sc = &isc->sc_mb86960;
        ifp = &sc->ec.ec_if;
        host::isa_calls = {};
        host::isa_accept = true;
        host_isa_busy_irqs = 0;
        if (attach_at_setup()) {
            sc->dev = dev;
            sc->reg_tag = &tag;
            sc->reg_handle = 0;
            ASSERT_EQ(fmv_attach(sc), 0) << host::console_take();
            ifp->if_input = record_input;
            ifp->if_snd.ifq_maxlen = 50;
            ifp->if_flags |= IFF_UP;
            mb86960_init(sc);
            ASSERT_TRUE(ifp->if_flags & IFF_RUNNING);
            chip.starts.clear();  // the init's own BMPR10 = 0
        }
    }
    void TearDown() override {
        if (sc->status & FE_STAT_ATTACHED) {
            while (struct mbuf* m = if_dequeue(&ifp->if_snd)) m_freem(m);
            (void)mb86960_detach(sc);
        }
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
        cn_tab = saved_cn_tab;
        free(isc);
        free(dev);
    }
    // A packet of `f` in mbufs of `split` bytes; an odd split gives odd
    // lengths and odd-addressed data in the later mbufs.
    void queue(const std::vector<uint8_t>& f, size_t split = 0) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        m->m_len = 0;
        m->m_pkthdr.pktlen = 0;
        if (split == 0) split = f.size();
        for (size_t at = 0; at < f.size(); at += split) {
            const size_t n = std::min(split, f.size() - at);
            ASSERT_EQ(m_append(m, static_cast<int>(n), f.data() + at), 1);
        }
        if_enqueue_tail(&ifp->if_snd, m);
    }
};

// The length word, the frame, a pad byte after an odd length and zeros
// to 60; the bank booked with the rounded length plus the length word.
TEST_F(mb86960, frames_go_out_as_words_with_the_length_first) {
    struct Case {
        size_t len, split;
        size_t header, words, booked;
    };
    const Case cases[] = {
        {61, 0, 61, 31, 62 + 2},      // the odd byte with a zero high byte
        {55, 13, 60, 30, 60 + 2},     // 27 words, a carry word, two zero words
        {60, 7, 60, 30, 60 + 2},      // carries across mbufs of odd length
        {1514, 301, 1514, 757, 1516},
        {14, 3, 60, 30, 60 + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " split " << c.split);
        chip.port_out.clear();
        chip.port_widths.clear();
        const int free_before = sc->tx_bank_free;
        sc->tx_sent = 1;  // something is being sent: the frame stays in the bank
        const auto f = frame(c.len);
        queue(f, c.split);
        mb86960_start(ifp);
        ASSERT_EQ(chip.port_out.size(), 2 + 2 * c.words);
        for (int w : chip.port_widths) EXPECT_EQ(w, 2);
        EXPECT_EQ(chip.port_out[0] | chip.port_out[1] << 8, static_cast<int>(c.header));
        EXPECT_TRUE(std::equal(f.begin(), f.end(), chip.port_out.begin() + 2));
        for (size_t i = 2 + c.len; i < chip.port_out.size(); ++i) EXPECT_EQ(chip.port_out[i], 0) << i;
        EXPECT_EQ(free_before - sc->tx_bank_free, static_cast<int>(c.booked));
        sc->tx_queued = 0;
        sc->tx_bank_free = sc->tx_bank_size;
        sc->tx_sent = 0;
    }
}

// With the 8-bit port: the length low byte first, the frame as it is, zero
// bytes to 60, and no rounding in the bank's bookkeeping.
TEST_F(mb86960, frames_go_out_as_bytes_on_an_8_bit_port) {
    sc->chip_options = FE_FLAGS_SBW_BYTE;
    struct Case {
        size_t len, split;
        size_t header, bytes;
    };
    const Case cases[] = {{61, 0, 61, 61}, {55, 13, 60, 60}, {1514, 301, 1514, 1514}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.len << " split " << c.split);
        chip.port_out.clear();
        chip.port_widths.clear();
        const int free_before = sc->tx_bank_free;
        sc->tx_sent = 1;
        const auto f = frame(c.len);
        queue(f, c.split);
        mb86960_start(ifp);
        ASSERT_EQ(chip.port_out.size(), 2 + c.bytes);
        for (int w : chip.port_widths) EXPECT_EQ(w, 1);
        EXPECT_EQ(chip.port_out[0] | chip.port_out[1] << 8, static_cast<int>(c.header));
        EXPECT_TRUE(std::equal(f.begin(), f.end(), chip.port_out.begin() + 2));
        for (size_t i = 2 + c.len; i < chip.port_out.size(); ++i) EXPECT_EQ(chip.port_out[i], 0) << i;
        EXPECT_EQ(free_before - sc->tx_bank_free, static_cast<int>(2 + c.bytes));
        sc->tx_queued = 0;
        sc->tx_bank_free = sc->tx_bank_size;
        sc->tx_sent = 0;
    }
}

// A 4096-byte bank with nothing being sent: the first frame goes at once;
// while it is sent the other bank takes two more, then the interface
// waits with the fourth still queued.
TEST_F(mb86960, a_4096_byte_bank_takes_two_frames_while_the_first_is_sent) {
    ASSERT_EQ(sc->tx_bank_size, 4096);
    for (uint8_t i = 0; i < 4; ++i) queue(frame(1514, i));
    mb86960_start(ifp);
    ASSERT_EQ(chip.starts, std::vector<uint8_t>({0x81}));
    EXPECT_EQ(sc->tx_sent, 1);
    EXPECT_EQ(sc->tx_queued, 2);
    EXPECT_EQ(sc->tx_bank_free, 4096 - 2 * 1516);
    EXPECT_TRUE(ifp->if_flags & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_EQ(ifp->if_timer, 2);
    // Done: the two go as one batch and the fourth follows into the bank.
    chip.tstat = FE_D0_TXDONE;
    EXPECT_EQ(mb86960_intr(sc), 1);
    EXPECT_EQ(chip.starts, std::vector<uint8_t>({0x81, 0x82}));
    EXPECT_EQ(ifp->if_opackets, 1u);
    EXPECT_EQ(sc->tx_sent, 2);
    EXPECT_EQ(sc->tx_queued, 1);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
}

// Frames the writer refuses are counted and leave the transmitter alone:
// no start with nothing in the bank, no timer for a watchdog reset.
TEST_F(mb86960, a_refused_frame_does_not_start_the_transmitter) {
    struct Case {
        size_t len;
        const char* line;
    };
    const Case cases[] = {{13, "fmv0: got a partial packet (13 bytes) to send\n"},
                          {1515, "fmv0: got a big packet (1515 bytes) to send\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        chip.starts.clear();
        ifp->if_oerrors = 0;
        queue(frame(c.len));
        mb86960_start(ifp);
        EXPECT_NE(host::console_take().find(c.line), std::string::npos);
        EXPECT_TRUE(chip.starts.empty());
        EXPECT_EQ(ifp->if_timer, 0);
        EXPECT_EQ(ifp->if_oerrors, 1u);
        EXPECT_EQ(sc->tx_sent, 0);
        EXPECT_FALSE(ifp->if_flags & IFF_OACTIVE);
    }
    // Behind a refused frame a good one still goes.
    queue(frame(13));
    queue(frame(100));
    mb86960_start(ifp);
    EXPECT_EQ(chip.starts, std::vector<uint8_t>({0x81}));
}

// Sixteen collisions at the second of a batch of three: one output error,
// sixteen collisions, the first frame counted sent, the skip, and the
// third left to the transmitter.
TEST_F(mb86960, sixteen_collisions_in_a_batch_of_three) {
    for (uint8_t i = 0; i < 3; ++i) queue(frame(200, i));
    sc->tx_sent = 1;  // hold them in the bank, then send all three at once
    mb86960_start(ifp);
    sc->tx_sent = 0;
    chip.starts.clear();
    ifp->if_flags &= ~IFF_OACTIVE;
    mb86960_start(ifp);  // "transmitter idle": the three go
    EXPECT_NE(host::console_take().find("fmv0: transmitter idle with 3 buffered packets\n"), std::string::npos);
    ASSERT_EQ(chip.starts, std::vector<uint8_t>({0x83}));
    ifp->if_opackets = 0;
    chip.left = 2;
    chip.tstat = FE_D0_COLL16 | FE_D0_COLLID;
    EXPECT_EQ(mb86960_intr(sc), 1);
    EXPECT_EQ(ifp->if_oerrors, 1u);
    EXPECT_EQ(ifp->if_collisions, 16u);
    EXPECT_EQ(ifp->if_opackets, 1u);
    EXPECT_EQ(chip.bmpr11.back(), FE_B11_CTRL_SKIP | FE_B11_MODE1);
    EXPECT_EQ(sc->tx_sent, 1);
    EXPECT_TRUE(ifp->if_timer > 0) << "the rest of the batch is still on its way";
    // The third goes after a few collisions of its own.
    chip.tstat = FE_D0_TXDONE | FE_D0_COLLID;
    chip.collisions = 3;
    EXPECT_EQ(mb86960_intr(sc), 1);
    EXPECT_EQ(ifp->if_opackets, 2u);
    EXPECT_EQ(ifp->if_collisions, 19u);
    EXPECT_EQ(sc->tx_sent, 0);
    EXPECT_EQ(ifp->if_timer, 0);
}

// Lengths and statuses from the chip are outside input: frames that
// cannot be Ethernet frames are skipped in the chip and counted.
TEST_F(mb86960, received_frames_are_bounded_and_bad_ones_skipped) {
    struct Case {
        uint16_t status, len;
        size_t data;
        bool delivered;
    };
    const Case cases[] = {{0x20, 60, 60, true},   {0x20, 1514, 1514, true}, {0x20, 13, 13, false},
                          {0x20, 1515, 1515, false}, {0x00, 60, 60, false},  {0x20, 0xffff, 64, false},
                          {0x20, 199, 199, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.status << " " << c.len);
        delivered.clear();
        ifp->if_ierrors = 0;
        const auto f = frame(c.data, 9);
        chip.arrive(c.status, f, c.len);
        chip.arrive(0x20, frame(64, 3), 64);
        EXPECT_EQ(mb86960_intr(sc), 1);
        EXPECT_TRUE(chip.rx.empty());
        ASSERT_EQ(delivered.size(), c.delivered ? 2u : 1u);
        if (c.delivered) { EXPECT_EQ(delivered[0], f); }
        EXPECT_EQ(delivered.back(), frame(64, 3));
        EXPECT_EQ(ifp->if_ierrors, c.delivered ? 0u : 1u);
    }
}

// A group joined while frames are in the banks waits for the transmitter
// to go idle: nothing more is written meanwhile, then the filter loads
// with the controller held off and the queue moves again.
TEST_F(mb86960, a_filter_change_waits_for_the_transmitter) {
    queue(frame(100, 1));
    mb86960_start(ifp);
    ASSERT_EQ(sc->tx_sent, 1);
    struct ifreq ifr = {};
    struct sockaddr* sa = &ifr.ifr_addr;
    sa->sa_len = 16;
    sa->sa_family = AF_UNSPEC;
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x01};
    memcpy(sa->sa_data, group, 6);
    ASSERT_EQ(mb86960_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    EXPECT_TRUE(sc->filter_change_pending);
    const uint8_t before[8] = {};
    EXPECT_EQ(memcmp(chip.banks[1], before, 8), 0) << "not loaded while sending";
    queue(frame(100, 2));
    chip.port_out.clear();
    mb86960_start(ifp);
    EXPECT_TRUE(chip.port_out.empty());
    EXPECT_TRUE(ifp->if_flags & IFF_OACTIVE);

    chip.tstat = FE_D0_TXDONE;
    EXPECT_EQ(mb86960_intr(sc), 1);
    EXPECT_FALSE(sc->filter_change_pending);
    const uint32_t crc = ether_crc32_le(group, 6);
    EXPECT_EQ(chip.banks[1][crc >> 29], 1u << ((crc >> 26) & 7));
    EXPECT_EQ(chip.dlcr[5] & FE_D5_AFM_MASK, FE_D5_AFM_MULTI);
    EXPECT_EQ(chip.dlcr[6], sc->proto_dlcr6) << "the controller runs again";
    EXPECT_EQ(chip.bank(), 2u);
    EXPECT_FALSE(chip.port_out.empty()) << "the waiting frame goes";
}

TEST_F(mb86960, the_watchdog_counts_what_it_loses_and_restarts) {
    for (uint8_t i = 0; i < 3; ++i) queue(frame(1514, i));
    mb86960_start(ifp);
    ASSERT_EQ(sc->tx_sent + sc->tx_queued, 3);
    mb86960_watchdog(ifp);
    EXPECT_NE(host::console_take().find("fmv0: device timeout\n"), std::string::npos);
    EXPECT_EQ(ifp->if_oerrors, 3u);
    EXPECT_EQ(sc->tx_sent, 0);
    EXPECT_EQ(sc->tx_queued, 0);
    EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
}

// Taken down with a batch on its way: the watchdog must not find a timer
// left running and bring the stopped chip back up.
TEST_F(mb86960, a_stopped_interface_keeps_no_watchdog_timer) {
    queue(frame(100));
    mb86960_start(ifp);
    ASSERT_GT(ifp->if_timer, 0);
    struct ifreq ifr = {};
    strcpy(ifr.ifr_name, "fmv0");
    ifr.ifr_flags = static_cast<short>(ifp->if_flags & ~IFF_UP);
    ASSERT_EQ(mb86960_ioctl(ifp, SIOCSIFFLAGS, &ifr), 0);
    EXPECT_FALSE(ifp->if_flags & IFF_RUNNING);
    EXPECT_EQ(ifp->if_timer, 0);
}

// ---- The board layer and its front end.

class mb86960_board : public mb86960 {
protected:
    bool attach_at_setup() const override { return false; }
    struct isapnp_attach_info ipa_for() {
        struct isapnp_attach_info ipa = {};
        strcpy(ipa.ipi_devident, "FUJITSU FMV-181");
        strcpy(ipa.ipi_devlogic, "FUJ01C1");
        strcpy(ipa.ipi_devstring, "Ethernet");
        ipa.ipi_nio = 1;
        ipa.ipi_io[0].minbase = 0x300;
        ipa.ipi_io[0].maxbase = 0x300;
        ipa.ipi_io[0].align = 0x20;
        ipa.ipi_io[0].length = 0x20;
        ipa.ipi_nirq = 1;
        ipa.ipi_irq[0].bits = 0x20;
        ipa.ipi_irq[0].flags = ISAPNP_IRQTYPE_EDGE_PLUS;
        ipa.ipi_ic = &host_isa_chipset;
        ipa.ipi_iot = &tag;
        ipa.ipi_memt = &tag;
        return ipa;
    }
};

TEST(mb86960_match, takes_the_two_logical_ids) {
    struct Case {
        const char* logical;
        int pri;
    };
    for (const Case& c : {Case{"FUJ01C1", 1}, Case{"FUJ01D1", 1}, Case{"FUJ01E1", 0}, Case{"TCM5090", 0}}) {
        struct isapnp_attach_info ipa = {};
        strcpy(ipa.ipi_devlogic, c.logical);
        EXPECT_EQ(fmv_isapnp_match(nullptr, nullptr, &ipa), c.pri) << c.logical;
    }
}

// The ID ROM must hold a manufacturer's individual address; then the type
// and revision registers name the model.
TEST_F(mb86960_board, the_id_rom_and_board_registers_name_the_model) {
    struct Case {
        uint8_t rom0, rom1, rom2;
        uint8_t type, revision;
        int code;
    };
    const Case cases[] = {
        {0x00, 0x00, 0x0e, 5, 0, FE_TYPE_FMV181}, {0x00, 0x00, 0x0e, 5, 1, FE_TYPE_FMV181A},
        {0x00, 0x00, 0x0e, 0xfd, 0xf1, FE_TYPE_FMV181A},  // only bits 0-2 and 0-3 count
        {0x00, 0x00, 0x0e, 3, 0, FE_TYPE_FMV182}, {0x00, 0x00, 0x0e, 3, 1, FE_TYPE_FMV182A},
        {0x00, 0x00, 0x0e, 3, 8, FE_TYPE_FMV184}, {0x00, 0x00, 0x0e, 3, 2, FE_TYPE_FMV182},
        {0x00, 0x00, 0x0e, 4, 9, FE_TYPE_FMV183}, {0x00, 0x00, 0x0e, 0, 0, 0},
        {0x00, 0x00, 0x0e, 7, 0, 0},              {0x00, 0x00, 0x00, 5, 0, 0},  // no manufacturer
        {0x01, 0x00, 0x0e, 5, 0, 0},              // a group address
        {0x02, 0x00, 0x0e, 5, 0, 0},              // locally administered
        {0x00, 0x00, 0x01, 5, 0, FE_TYPE_FMV181}, {0x04, 0x00, 0x00, 5, 0, FE_TYPE_FMV181},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.rom0) << ":" << int(c.rom1) << ":" << int(c.rom2)
                                        << " type " << int(c.type) << " rev " << int(c.revision));
        chip.rom[0] = c.rom0;
        chip.rom[1] = c.rom1;
        chip.rom[2] = c.rom2;
        chip.type = c.type;
        chip.revision = c.revision;
        uint8_t ea[6] = {};
        EXPECT_EQ(fmv_detect(&tag, 0, ea), c.code);
        EXPECT_EQ(memcmp(ea, chip.rom, 6), 0);
    }
}

TEST_F(mb86960_board, attaches_with_its_model_line_and_address) {
    struct isapnp_attach_info ipa = ipa_for();
    fmv_isapnp_attach(nullptr, dev, &ipa);
    const std::string out = host::console_take();
    EXPECT_NE(out.find(": FMV-181 Ethernet\n"), std::string::npos) << out;
    EXPECT_NE(out.find("fmv0: Ethernet address 00:00:5e:00:53:01\n"), std::string::npos) << out;
    EXPECT_EQ(host::isa_calls.establishes, 1);
    EXPECT_EQ(host::isa_calls.type, IST_EDGE);
    EXPECT_EQ(host::isa_calls.level, SPL_VM);
    EXPECT_EQ(isc->sc_ih, &host::isa_calls);
    // Interrupts off while the chip is set up, on afterwards.
    ASSERT_GE(chip.board_writes.size(), 3u);
    EXPECT_EQ(chip.board_writes.front(), std::make_pair(FE_FMV3, uint8_t{0}));
    EXPECT_EQ(chip.board_writes.back(), std::make_pair(FE_FMV3, FE_FMV3_IRQENB));
    EXPECT_EQ(sc->tx_bank_size, 4096);
    EXPECT_STREQ(ifp->if_xname, "fmv0");
}

// A board of no known model: the message, and neither the chip nor the
// interrupt touched.
TEST_F(mb86960_board, an_unknown_board_is_left_alone) {
    for (uint8_t type : {uint8_t{7}, uint8_t{0}}) {
        SCOPED_TRACE(int(type));
        chip.type = type;
        chip.chip_writes = 0;
        chip.board_writes.clear();
        host::isa_calls = {};
        struct isapnp_attach_info ipa = ipa_for();
        fmv_isapnp_attach(nullptr, dev, &ipa);
        const std::string out = host::console_take();
        EXPECT_NE(out.find("fmv0: unknown FMV-18x card\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Ethernet address"), std::string::npos) << out;
        EXPECT_EQ(chip.chip_writes, 0);
        EXPECT_TRUE(chip.board_writes.empty());
        EXPECT_EQ(host::isa_calls.establishes, 0);
        EXPECT_FALSE(sc->status & FE_STAT_ATTACHED);
        EXPECT_EQ(ifp->if_sadl, nullptr);
    }
}

// The resources or the interrupt cannot be had: the first leaves the
// board untouched, the second an interface that never hears its chip.
TEST_F(mb86960_board, stops_when_its_ports_or_interrupt_cannot_be_had) {
    chip.map_fails = true;
    struct isapnp_attach_info ipa = ipa_for();
    fmv_isapnp_attach(nullptr, dev, &ipa);
    std::string out = host::console_take();
    EXPECT_NE(out.find(": can't configure isapnp resources\n"), std::string::npos) << out;
    EXPECT_EQ(chip.chip_writes, 0);
    EXPECT_EQ(host::isa_calls.establishes, 0);

    chip.map_fails = false;
    host::isa_accept = false;
    ipa = ipa_for();
    fmv_isapnp_attach(nullptr, dev, &ipa);
    out = host::console_take();
    EXPECT_NE(out.find("fmv0: couldn't establish interrupt handler\n"), std::string::npos) << out;
    EXPECT_EQ(isc->sc_ih, nullptr);
}

// Not powered: the interrupt is not this chip's, groups cannot be joined
// and the medium reads as none.
TEST_F(mb86960, a_chip_not_powered_ignores_its_interrupt_and_requests) {
    mb86960_stop(sc);
    ifp->if_flags &= ~IFF_RUNNING;
    sc->disable = [](struct mb86960_state*) {};
    mb86960_disable(sc);
    sc->disable = nullptr;
    ASSERT_FALSE(sc->status & FE_STAT_ENABLED);
    chip.tstat = FE_D0_TXDONE;
    EXPECT_EQ(mb86960_intr(sc), 0);
    struct ifreq ifr = {};
    ifr.ifr_addr.sa_len = 16;
    EXPECT_EQ(mb86960_ioctl(ifp, SIOCADDMULTI, &ifr), EIO);
    struct ifmediareq req = {};
    mb86960_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_active, IFM_ETHER | IFM_NONE);
    EXPECT_EQ(req.ifm_status, 0);
    // Enabled again by the next request that brings it up.
    EXPECT_EQ(mb86960_enable(sc), 0);
    EXPECT_TRUE(sc->status & FE_STAT_ENABLED);
    chip.tstat = 0;
    EXPECT_EQ(mb86960_intr(sc), 0) << "nothing raised";
}

}  // namespace
