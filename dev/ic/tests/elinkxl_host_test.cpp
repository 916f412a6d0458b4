// The 3c90x data path on the host: batches and their reclaim, the
// transmit-error restart and its thresholds, the short-frame pad and the
// receive verdicts, over a register fake and the strict-cache DMA tag of
// the Tulip rig.

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"

#include "dev/ic/elinkxlreg.h"
#include "dev/ic/elinkxlvar.h"
#include "dev/ic/tests/tulip_rig.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/tests/net_host_setup.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"

using namespace tlp_test;

// The rest of the driver is not on the host yet: these record that the
// data path asked for it.
namespace {
int inits, resets;
}
__attribute__((weak)) int ex_init(struct ifnet*) {
    inits++;
    return 0;
}
__attribute__((weak)) void ex_reset(struct ex_ctrl_state*) { resets++; }
__attribute__((weak)) void ex_getstats(struct ex_ctrl_state*) {}

namespace {

// The registers the data path touches: statuses it will read in turn, the
// transmit status stack, and the commands and list pointers written.
struct xl_fake {
    std::deque<uint16_t> statuses;
    std::vector<uint16_t> txstat;  // top last
    std::vector<uint16_t> cmds;
    std::vector<uint32_t> dnlist;
    uint32_t uplist = 1;
};
xl_fake* fake_of(void* t) { return static_cast<xl_fake*>(t); }
uint16_t r2(void* t, bus_space_handle_t, bus_size_t o) {
    xl_fake* f = fake_of(t);
    if (o == ELINK_STATUS) {
        if (f->statuses.empty()) return 0;
        const uint16_t s = f->statuses.front();
        f->statuses.pop_front();
        return s;
    }
    if (o == ELINK_TXSTATUS) return f->txstat.empty() ? 0 : f->txstat.back();
    return 0;
}
void w2(void* t, bus_space_handle_t, bus_size_t o, uint16_t v) {
    xl_fake* f = fake_of(t);
    if (o == ELINK_COMMAND) f->cmds.push_back(v);
    if (o == ELINK_TXSTATUS && !f->txstat.empty()) f->txstat.pop_back();
}
uint32_t r4(void* t, bus_space_handle_t, bus_size_t o) { return o == ELINK_UPLISTPTR ? fake_of(t)->uplist : 0; }
void w4(void* t, bus_space_handle_t, bus_size_t o, uint32_t v) {
    if (o == ELINK_DNLISTPTR) fake_of(t)->dnlist.push_back(v);
}
void w1(void*, bus_space_handle_t, bus_size_t, uint8_t) {}

std::vector<std::vector<uint8_t>> delivered;
void record_input(struct ifnet*, struct mbuf* m) {
    std::vector<uint8_t> b((size_t)m->m_pkthdr.pktlen);
    m_copydata(m, 0, m->m_pkthdr.pktlen, b.data());
    delivered.push_back(b);
    m_freem(m);
}

int free_slots(const struct ex_ctrl_state* sc) {
    int n = 0;
    for (struct ex_tx_slot* t = sc->tx_free; t != nullptr; t = t->tx_next) n++;
    return n;
}

class ex_rig : public ::testing::Test {
protected:
    fake_dma dma;
    xl_fake chip;
    struct arm32_bus_dma_tag dmat {};
    struct bus_space st {};
    device_t dev = nullptr;
    struct ex_ctrl_state* sc = nullptr;
    struct ifnet* ifp = nullptr;
    unsigned mbufs_out = 0;
    void* dpd_mem = nullptr;
    void* upd_mem = nullptr;

    void SetUp() override {
        net_host_setup();
        if (if_pfil == nullptr) ifinit1();
        if (bpf_ops == nullptr) bpf_setops();
        if (!rnd_ready) rnd_init();
        inits = resets = 0;
        delivered.clear();
        mbufs_out = pool_cache_outstanding(mb_cache);
        dmat = dma_tag(&dma);
        st.bs_cookie = &chip;
        st.bs_r_2 = r2;
        st.bs_w_2 = w2;
        st.bs_r_4 = r4;
        st.bs_w_4 = w4;
        st.bs_w_1 = w1;
        dev = static_cast<device_t>(calloc(1, sizeof(struct device)));
        strcpy(dev->dv_xname, "ex0");
        dev->dv_flags = DEVF_ACTIVE;
        sc = static_cast<struct ex_ctrl_state*>(calloc(1, sizeof(struct ex_ctrl_state)));
        ifp = &sc->ec.ec_if;
        sc->dev = dev;
        callout_init(&sc->tick_callout, 0);
        sc->st = &st;
        sc->dmat = &dmat;
        sc->flags = exf::newer;
        sc->tx_start_thresh = EX_TXTHRESH_START;
        dpd_mem = aligned_alloc(4096, 0x11000);
        memset(dpd_mem, 0, 0x11000);
        upd_mem = aligned_alloc(4096, 4096);
        memset(upd_mem, 0, 4096);
        sc->dpd = static_cast<struct ex_dpd*>(dpd_mem);
        sc->upd = static_cast<struct ex_upd*>(upd_mem);
        ASSERT_EQ(bus_dmamap_create(sc->dmat, EX_DPD_AREA, 1, EX_DPD_AREA, 0, BUS_DMA_NOWAIT, &sc->dpd_dmamap), 0);
        ASSERT_EQ(bus_dmamap_load(sc->dmat, sc->dpd_dmamap, dpd_mem, EX_DPD_AREA, nullptr, BUS_DMA_NOWAIT), 0);
        ASSERT_EQ(bus_dmamap_create(sc->dmat, EX_UPD_AREA, 1, EX_UPD_AREA, 0, BUS_DMA_NOWAIT, &sc->upd_dmamap), 0);
        ASSERT_EQ(bus_dmamap_load(sc->dmat, sc->upd_dmamap, upd_mem, EX_UPD_AREA, nullptr, BUS_DMA_NOWAIT), 0);
        for (int i = 0; i < EX_NDPD; i++)
            ASSERT_EQ(bus_dmamap_create(sc->dmat, MCLBYTES, EX_NTFRAGS, MCLBYTES, 0, BUS_DMA_NOWAIT, &sc->tx_dmamaps[i]), 0);
        for (int i = 0; i < EX_NUPD; i++)
            ASSERT_EQ(bus_dmamap_create(sc->dmat, MCLBYTES, 1, MCLBYTES, 0, BUS_DMA_NOWAIT, &sc->rx_dmamaps[i]), 0);
        ex_init_lists(sc);
        ifp->if_softc = sc;
        ifp->if_input = record_input;
        ifp->if_flags = IFF_UP | IFF_RUNNING;
    }

    void TearDown() override {
        ex_stop(ifp, 0);
        for (int i = 0; i < EX_NUPD; i++) {
            struct ex_rx_slot* r = &sc->rx_slots[i];
            if (r->rx_mbhead != nullptr) {
                bus_dmamap_unload(sc->dmat, r->rx_dmamap);
                m_freem(r->rx_mbhead);
            }
            bus_dmamap_destroy(sc->dmat, r->rx_dmamap);
        }
        for (int i = 0; i < EX_NDPD; i++) bus_dmamap_destroy(sc->dmat, sc->tx_dmamaps[i]);
        bus_dmamap_unload(sc->dmat, sc->dpd_dmamap);
        bus_dmamap_unload(sc->dmat, sc->upd_dmamap);
        bus_dmamap_destroy(sc->dmat, sc->dpd_dmamap);
        bus_dmamap_destroy(sc->dmat, sc->upd_dmamap);
        EXPECT_TRUE(dma.regions.empty()) << dma.regions.size() << " mappings left";
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
        free(dpd_mem);
        free(upd_mem);
        free(sc);
        free(dev);
    }

    void send(size_t len, uint32_t csum = 0) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        if (len > MHLEN) m_clget(m, MBUF_WAIT);
        memset(mtod(m, void*), 0x5a, len);
        m->m_len = m->m_pkthdr.pktlen = (int)len;
        m->m_pkthdr.csum_flags = csum;
        if_enqueue_tail(&ifp->if_snd, m);
    }
    uint32_t dpd_bus(int i) const { return (uint32_t)sc->dpd_dmamap->dm_segs[0].ds_addr + 264u * (uint32_t)i; }
    int intr(std::initializer_list<uint16_t> statuses) {
        chip.statuses.assign(statuses.begin(), statuses.end());
        return ex_intr(sc);
    }
    std::vector<int> thresholds() const {
        std::vector<int> v;
        for (uint16_t c : chip.cmds)
            if ((c & 0xf800) == ELINK_SET_TX_START_THRESH) v.push_back(c & 0x7ff);
        return v;
    }
};

TEST_F(ex_rig, BatchTakesEveryFreeSlotAndIsReclaimedWhole) {
    for (int i = 0; i < 300; i++) send(60);
    ex_start(ifp);
    EXPECT_EQ(free_slots(sc), 0);
    EXPECT_EQ(ifp->if_snd.ifq_len, 300 - EX_NDPD);
    ASSERT_EQ(chip.dnlist.size(), 1u);
    EXPECT_EQ(chip.dnlist[0], dpd_bus(0));
    EXPECT_TRUE(sc->dpd[255].dpd_fsh & EX_DPD_DNIND);
    EXPECT_FALSE(sc->dpd[254].dpd_fsh & EX_DPD_DNIND) << "one completion per batch";
    EXPECT_EQ(sc->dpd[0].dpd_nextptr, dpd_bus(1));
    EXPECT_EQ(sc->dpd[255].dpd_nextptr, 0u);
    EXPECT_EQ(ifp->if_timer, 5);
    // Reclaim, then the rest of the queue goes as the next batch.
    EXPECT_EQ(intr({S_DN_COMPLETE | S_INTR_LATCH}), 1);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(chip.dnlist.size(), 2u);
    EXPECT_EQ(free_slots(sc), EX_NDPD - 44);
    EXPECT_EQ(intr({S_DN_COMPLETE}), 1);
    EXPECT_EQ(free_slots(sc), EX_NDPD);
    EXPECT_EQ(sc->tx_ftail->tx_next, nullptr);
    EXPECT_EQ(sc->tx_ftail, &sc->tx_slots[43]) << "the tail is the last slot reclaimed";
    EXPECT_EQ(ifp->if_timer, 0);
}

TEST_F(ex_rig, TransmitErrorInTheSameWordAsCompletionRestartsTheBatch) {
    for (int i = 0; i < 3; i++) send(60);
    ex_start(ifp);
    chip.txstat = {0x9000};
    EXPECT_EQ(intr({S_TX_COMPLETE | S_DN_COMPLETE}), 1);
    EXPECT_EQ(free_slots(sc), EX_NDPD - 3) << "not reclaimed";
    ASSERT_EQ(chip.dnlist.size(), 2u);
    EXPECT_EQ(chip.dnlist[1], dpd_bus(0)) << "downloaded again from the head";
    EXPECT_EQ(ifp->if_oerrors, 1u);
    EXPECT_TRUE(ifp->if_flags & IFF_OACTIVE);
    EXPECT_EQ(intr({S_DN_COMPLETE}), 1);
    EXPECT_EQ(free_slots(sc), EX_NDPD);
}

TEST_F(ex_rig, UnderrunsRaiseTheThresholdTo1518UntilBatchesGoClean) {
    std::vector<int> want;
    for (int t = 40; t < 1518; t += 20) want.push_back(t);
    want.push_back(1518);
    want.push_back(1518);  // and no further
    for (size_t k = 0; k < want.size(); k++) {
        chip.txstat = {0x9000};
        intr({S_TX_COMPLETE});
    }
    EXPECT_EQ(thresholds(), want);
    // 256 clean batches: the next underrun keeps the threshold.
    sc->tx_start_thresh = 100;
    for (int i = 0; i < 300; i++) intr({S_DN_COMPLETE});
    EXPECT_EQ(sc->tx_succ_ok, EX_TXBATCH_CAP);
    chip.cmds.clear();
    chip.txstat = {0x9000};
    intr({S_TX_COMPLETE});
    EXPECT_EQ(thresholds(), std::vector<int>{100});
    EXPECT_EQ(sc->tx_succ_ok, 0);
    // Benign statuses (maximum collisions alone) restart nothing.
    chip.cmds.clear();
    chip.txstat = {0x8800};
    intr({S_TX_COMPLETE});
    EXPECT_TRUE(thresholds().empty());
    EXPECT_EQ(ifp->if_collisions, 1u);
}

TEST_F(ex_rig, ShortFramesWithHeaderChecksumArePaddedTo37Bytes) {
    struct Case {
        size_t len;
        uint32_t csum;
        uint32_t fsh;          // without the completion bit
        uint32_t last_len;     // second fragment's word, 0 when none
    };
    const Case cases[] = {
        {20, M_CSUM_IPv4, 37 | EX_DPD_IPCKSUM, EX_FR_LAST | 17},
        {20, 0, 20, 0},
        {36, M_CSUM_IPv4 | M_CSUM_UDPv4, 37 | EX_DPD_IPCKSUM | EX_DPD_UDPCKSUM, EX_FR_LAST | 1},
        {37, M_CSUM_IPv4 | M_CSUM_TCPv4, 37 | EX_DPD_IPCKSUM | EX_DPD_TCPCKSUM, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        send(c.len, c.csum);
        ex_start(ifp);
        struct ex_dpd* d = sc->tx_head->tx_dpd;
        EXPECT_EQ(d->dpd_fsh & ~EX_DPD_DNIND, c.fsh);
        if (c.last_len) {
            EXPECT_EQ(d->dpd_frags[0].fr_len, c.len);
            EXPECT_EQ(d->dpd_frags[1].fr_len, c.last_len);
            EXPECT_EQ(d->dpd_frags[1].fr_addr, (uint32_t)sc->dpd_dmamap->dm_segs[0].ds_addr + EX_PAD_OFFSET);
        } else {
            EXPECT_EQ(d->dpd_frags[0].fr_len, EX_FR_LAST | c.len);
        }
        intr({S_DN_COMPLETE});
    }
}

TEST_F(ex_rig, ReceiveVerdicts) {
    struct Case {
        const char* what;
        uint32_t status;  // beside complete and the length
        uint32_t len;
        bool vlan;
        bool delivered;
        uint64_t ierrors;
    };
    const Case cases[] = {
        {"good", 0, 60, false, true, 0},
        {"13 bytes", 0, 13, false, false, 0},
        {"crc error", 0x4000 | 0x80000, 60, false, false, 1},
        {"bit 14 alone with vlan", 0x4000, 60, true, true, 0},
        {"bit 20 alone with vlan", 0x100000, 60, true, true, 0},
        {"bit 20 alone", 0x100000, 60, false, false, 1},
        {"length beyond the buffer", 0, 3000, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delivered.clear();
        ifp->if_ierrors = 0;
        sc->ec.ec_capenable = c.vlan ? ETHERCAP_VLAN_MTU : 0;
        struct ex_rx_slot* head = sc->rx_head;
        const uint32_t upd_bus = (uint32_t)sc->upd_dmamap->dm_segs[0].ds_addr +
                                 (uint32_t)((char*)head->rx_upd - (char*)sc->upd);
        uint32_t* dev = reinterpret_cast<uint32_t*>(dma.dev_ptr(upd_bus, 16));
        ASSERT_NE(dev, nullptr);
        dev[1] = EX_UPD_COMPLETE | c.status | (c.len & EX_UPD_PKTLENMASK);
        intr({S_UP_COMPLETE});
        EXPECT_EQ(delivered.size(), c.delivered ? 1u : 0u);
        if (c.delivered) EXPECT_EQ(delivered[0].size(), c.len);
        EXPECT_EQ(ifp->if_ierrors, c.ierrors);
        EXPECT_EQ(sc->rx_tail, head) << "re-appended at the tail";
    }
}

TEST_F(ex_rig, LostUploadListReinitialises) {
    chip.uplist = 0;
    intr({S_UP_COMPLETE});
    EXPECT_EQ(inits, 1);
    chip.uplist = 1;
    EXPECT_EQ(intr({S_CARD_FAILURE | S_UP_COMPLETE}), 1);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(inits, 2);
}

}  // namespace
