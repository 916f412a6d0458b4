// The 3c90x core and its PCI front end on the host: batches and their
// reclaim, the transmit-error restart and its thresholds, the short-frame
// pad and the receive verdicts, attachment, media, the filter, statistics,
// the management lines and the power-state recovery.  The chip is a banked
// register fake; DMA goes through the strict-cache tag of the Tulip rig.

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"

#include "dev/ic/elinkxlreg.h"
#include "dev/ic/elinkxlvar.h"
#include "dev/ic/tests/tlp_fake_csr.h"
#include "dev/ic/tests/tulip_rig.h"
#include "dev/mii/mii.h"
#include "dev/pci/if_ex_pcivar.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "dev/ic/tests/nic_host_setup.h"
#include "net/tests/net_host_setup.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pmf.h"
#include "sys/rnd.h"
#include "sys/sockio.h"

using namespace tlp_test;

namespace {

// The registers: the window of the selected bank (bytes per bank), the
// command/status word, the transmit status stack and the list pointers.
struct xl_fake {
    // Each status read takes one value from the front, and an empty queue reads as zero, so an
    // interrupt handler that loops on the status ends after the values a test supplied.
    std::deque<uint16_t> statuses;
    std::vector<uint16_t> txstat;  // top last
    std::vector<uint16_t> cmds;
    // Bus addresses written to the download list pointer, in order. One entry stands for one batch
    // start or restart, so its size tells how often the transmitter was set going.
    std::vector<uint32_t> dnlist;
    // Nonzero stands for a chip that still has a receive descriptor to fill. A test sets it to
    // zero to play a chip that ran off the end of its list; the register writes below never change
    // it.
    uint32_t uplist = 1;
    int bank = 0;
    // One byte map for each of the eight banks. A byte nobody wrote reads as zero, since
    // operator[] inserts it.
    std::map<int, uint8_t> win[8];
    // Window writes in order: (bank << 8 | offset, value).
    std::vector<std::pair<int, uint32_t>> wwrites;
    std::map<uint16_t, uint16_t> eeprom;  // by the whole read command
    std::vector<uint16_t> eeprom_cmds;
    MdioSlave mdio;
    // True while the driver drives the management data line, that is, after a write with the
    // direction bit set. The PHY's output is hidden from reads during that time.
    bool drive = false;
    bool eeprom_stuck = false;  // the busy bit never clears

    // Assembles n bytes of the selected bank, lowest offset in the low bits, so a 16-bit write can
    // be read back as two bytes and the other way round.
    uint32_t get(int off, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; i++) v |= (uint32_t)win[bank][off + i] << (8 * i);
        return v;
    }
    // Takes the bank explicitly, so a test can preload a window without disturbing the bank the
    // driver has selected, and without leaving an entry in the write log.
    void put(int bk, int off, int n, uint32_t v) {
        for (int i = 0; i < n; i++) win[bk][off + i] = (uint8_t)(v >> (8 * i));
    }
    uint32_t wread(int off, int n) {
        if (bank == 4 && off == ELINK_W4_PHYSMGMT) {
            // The stored data bit is only what the driver last wrote. It is masked off and
            // replaced by the PHY's output, and only when the driver has released the line.
            const uint32_t v = get(off, n) & ~(uint32_t)MII_PHYS_DATA;
            return v | (!drive && mdio.data_in() ? MII_PHYS_DATA : 0);
        }
        // Busy is added on the way out and not stored, so a driver that polls this register sees
        // it for as long as the flag is set.
        if (bank == 0 && off == ELINK_W0_EEPROM_COMMAND && eeprom_stuck) return get(off, n) | EEPROM_BUSY;
        const uint32_t v = get(off, n);
        // Clearing goes byte by byte over the width read, so a counter left out of a read keeps
        // its value. The statistics test uses this to find counters the driver skipped.
        if (bank == 6)  // counters clear on read
            for (int i = 0; i < n; i++) win[6][off + i] = 0;
        return v;
    }
    void wwrite(int off, int n, uint32_t v) {
        // The bank is logged with the offset, because the same offset means another register in
        // each bank.
        wwrites.push_back({bank << 8 | off, v});
        put(bank, off, n, v);
        if (bank == 0 && off == ELINK_W0_EEPROM_COMMAND) {
            eeprom_cmds.push_back((uint16_t)v);
            // The data word is ready at once. The lookup uses the whole command, opcode and
            // address together, so a wrong read opcode or word offset yields 0xdead and a wrong
            // station address instead of passing unnoticed.
            put(0, ELINK_W0_EEPROM_DATA, 2, eeprom.count((uint16_t)v) ? eeprom[(uint16_t)v] : 0xdead);
        }
        if (bank == 4 && off == ELINK_W4_PHYSMGMT) {
            drive = (v & MII_PHYS_DIR) != 0;
            // The shared PHY model takes its clock and data at the Tulip bit positions, so the two
            // lines are translated here. The direction has already been recorded in drive, which
            // decides what the next read shows.
            mdio.pins(((v & MII_PHYS_CLK) ? TLP_MII_MDC : 0) | ((v & MII_PHYS_DATA) ? TLP_MII_MDO : 0));
        }
    }
    uint16_t status() {
        if (statuses.empty()) return 0;
        const uint16_t s = statuses.front();
        statuses.pop_front();
        return s;
    }
    void command(uint16_t v) {
        cmds.push_back(v);
        // The top five bits are the command and the rest its argument; for a bank selection the
        // low three bits name the bank used by the window accesses that follow.
        if ((v & 0xf800) == ELINK_SELECT_BANK) bank = v & 7;
    }
    // Commands of one kind (the top five bits), with their arguments.
    std::vector<uint16_t> cmds_of(uint16_t kind) const {
        std::vector<uint16_t> v;
        for (uint16_t c : cmds)
            if ((c & 0xf800) == kind) v.push_back(c & 0x7ff);
        return v;
    }
    // Compares whole command words, argument included, so a plain global reset and one with
    // options are counted apart.
    size_t count(uint16_t cmd) const { return (size_t)std::count(cmds.begin(), cmds.end(), cmd); }
};
xl_fake* fake_of(void* t) { return static_cast<xl_fake*>(t); }
uint8_t r1(void* t, bus_space_handle_t, bus_size_t o) { return (uint8_t)fake_of(t)->wread((int)o, 1); }
uint16_t r2(void* t, bus_space_handle_t, bus_size_t o) {
    xl_fake* f = fake_of(t);
    if (o == ELINK_STATUS) return f->status();
    // Reading shows the top of the transmit status stack without removing it. The pop happens in
    // w2, on a write of any value, so a driver that never writes back would see the same status
    // again.
    if (o == ELINK_TXSTATUS) return f->txstat.empty() ? 0 : f->txstat.back();
    // Only offsets below the command register belong to the banked window. Anything above it that
    // has no case of its own reads as zero.
    return o < ELINK_COMMAND ? (uint16_t)f->wread((int)o, 2) : 0;
}
uint32_t r4(void* t, bus_space_handle_t, bus_size_t o) {
    xl_fake* f = fake_of(t);
    if (o == ELINK_UPLISTPTR) return f->uplist;
    return o < ELINK_COMMAND ? f->wread((int)o, 4) : 0;
}
void w1(void* t, bus_space_handle_t, bus_size_t o, uint8_t v) {
    if (o < ELINK_COMMAND) fake_of(t)->wwrite((int)o, 1, v);
}
void w2(void* t, bus_space_handle_t, bus_size_t o, uint16_t v) {
    xl_fake* f = fake_of(t);
    if (o == ELINK_COMMAND) f->command(v);
    else if (o == ELINK_TXSTATUS && !f->txstat.empty()) f->txstat.pop_back();
    else if (o < ELINK_COMMAND) f->wwrite((int)o, 2, v);
}
void w4(void* t, bus_space_handle_t, bus_size_t o, uint32_t v) {
    xl_fake* f = fake_of(t);
    // The pointer is only recorded. No download takes place: a test reports completion itself
    // through the status queue.
    if (o == ELINK_DNLISTPTR) f->dnlist.push_back(v);
    else if (o < ELINK_COMMAND) f->wwrite((int)o, 4, v);
}

// The function-status window: writes at their offsets.
std::vector<std::pair<bus_size_t, uint32_t>> fn_writes;
// The only accessor installed for this window, so an access of another width or a read would go
// through a null pointer. The log is global because the cookie is ignored, and SetUp empties it.
void fn_w4(void*, bus_space_handle_t, bus_size_t o, uint32_t v) { fn_writes.push_back({o, v}); }

std::vector<std::vector<uint8_t>> delivered;
// Stands in for the network stack and so owns the mbuf. It copies the bytes out first and then
// frees the chain, which keeps the mbuf count that TearDown checks in balance.
void record_input(struct ifnet*, struct mbuf* m) {
    delivered.push_back(packet_bytes(m));
    m_freem(m);
}

// Walks the free list instead of trusting a counter, so a slot lost from the chain shows up as a
// smaller number.
int free_slots(const struct ex_ctrl_state* sc) {
    int n = 0;
    for (struct ex_tx_slot* t = sc->tx_free; t != nullptr; t = t->tx_next) n++;
    return n;
}

// An address from the range reserved for documentation. As EEPROM words it is 0x0000, 0x5e00 and
// 0x5301, high byte first.
const uint8_t kMac[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};

// A controller attached by ex_config over the fake, as the front end
// hands it over: registers, DMA tag and flags filled in.
class ex_rig : public ::testing::Test {
protected:
    fake_dma dma;
    xl_fake chip;
    struct arm32_bus_dma_tag dmat {};
    struct bus_space st {};
    struct bus_space fnt {};
    device_t dev = nullptr;
    struct ex_pci_state* psc = nullptr;
    struct ex_ctrl_state* sc = nullptr;
    struct ifnet* ifp = nullptr;
    unsigned mbufs_out = 0;
    // Set once the interface exists. Tests that call driver functions without attaching leave it
    // false, and TearDown then skips resources that were never created.
    bool attached = false;

    void SetUp() override {
        nic_host_setup();
        delivered.clear();
        fn_writes.clear();
        // The baseline for the leak check in TearDown, taken before the driver can allocate a
        // receive buffer.
        mbufs_out = pool_cache_outstanding(mb_cache);
        dmat = dma_tag(&dma);
        st.bs_cookie = &chip;
        st.bs_r_1 = r1;
        st.bs_r_2 = r2;
        st.bs_r_4 = r4;
        st.bs_w_1 = w1;
        st.bs_w_2 = w2;
        st.bs_w_4 = w4;
        fnt.bs_w_4 = fn_w4;
        // EEPROM words 10-12 at the plain offset; media 100BASE-TX and
        // 10BASE-T, default transceiver 0.
        eeprom(0x80, 0);
        chip.put(3, ELINK_W3_MEDIA_OPTIONS, 2, MEDIAOPT_100TX | MEDIAOPT_10T);
        dev = static_cast<device_t>(calloc(1, sizeof(struct device)));
        strcpy(dev->dv_xname, "ex0");
        dev->dv_flags = DEVF_ACTIVE;
        psc = static_cast<struct ex_pci_state*>(calloc(1, sizeof(struct ex_pci_state)));
        sc = &psc->sc_ex;
        // The management-line functions are handed only the device, so the controller state has to
        // be reachable from it even in tests that never attach.
        dev->dv_private = sc;
        ifp = &sc->ec.ec_if;
        sc->dev = dev;
        sc->st = &st;
        sc->dmat = &dmat;
        sc->flags = exf::newer;
    }
    // The station address at words 10-12 for the given read command base.
    void eeprom(uint16_t base, uint16_t off) {
        // Old words are dropped, so after a change of base or offset the former commands read
        // 0xdead. With base 0x80 and offset 0 the address sits under commands 0x8a, 0x8b and 0x8c.
        chip.eeprom.clear();
        for (int i = 0; i < 3; i++)
            chip.eeprom[(uint16_t)(base + off + 10 + i)] = (uint16_t)(kMac[2 * i] << 8 | kMac[2 * i + 1]);
    }
    void attach() {
        ex_config(sc);
        // ex_config returns no result, so the link-level address set during interface attachment
        // serves as the sign of success.
        ASSERT_NE(ifp->if_sadl, nullptr) << "no interface";
        attached = true;
        // Replaces the stack's input routine after attachment, so received frames land in the
        // delivered list.
        ifp->if_input = record_input;
    }
    void up() {
        attach();
        ifp->if_flags |= IFF_UP;
        ASSERT_EQ(ex_init(ifp), 0);
        // Drops what attachment and the first initialisation wrote, so that later counts, such as
        // one receiver reset, cover only what the test itself provokes. A test that wants to see
        // the attachment writes calls attach() alone.
        chip.cmds.clear();
        chip.wwrites.clear();
    }

    void TearDown() override {
        if (attached) {
            // Stopping comes first, while the rings, maps and callout it works on still exist. The
            // rest then takes the attachment apart, with each map unloaded before it is destroyed
            // and the descriptor memory unmapped before it is freed.
            ex_stop(ifp, 0);
            callout_halt(&sc->tick_callout, nullptr);
            pmf_device_deregister(dev);
            rnd_detach_source(&sc->rnd_source);
            ether_ifdetach(ifp);
            if_detach(ifp);
            ifmedia_removeall(&sc->mii.media);
            for (int i = 0; i < EX_NUPD; i++) {
                struct ex_rx_slot* r = &sc->rx_slots[i];
                // A slot can be without a buffer, as after a stop during a shortage. Otherwise its
                // mapping is undone before the mbuf goes back to the pool.
                if (r->rx_mbhead != nullptr) {
                    bus_dmamap_unload(sc->dmat, r->rx_dmamap);
                    m_freem(r->rx_mbhead);
                }
                bus_dmamap_destroy(sc->dmat, sc->rx_dmamaps[i]);
            }
            if (sc->rx_spare != nullptr) bus_dmamap_destroy(sc->dmat, sc->rx_spare);
            for (int i = 0; i < EX_NDPD; i++) bus_dmamap_destroy(sc->dmat, sc->tx_dmamaps[i]);
            bus_dmamap_unload(sc->dmat, sc->dpd_dmamap);
            bus_dmamap_unload(sc->dmat, sc->upd_dmamap);
            bus_dmamap_destroy(sc->dmat, sc->dpd_dmamap);
            bus_dmamap_destroy(sc->dmat, sc->upd_dmamap);
            bus_dmamem_unmap(sc->dmat, sc->dpd, EX_DPD_AREA);
            bus_dmamem_unmap(sc->dmat, sc->upd, EX_UPD_AREA);
            bus_dmamem_free(sc->dmat, &sc->sc_dseg, sc->sc_drseg);
            bus_dmamem_free(sc->dmat, &sc->sc_useg, sc->sc_urseg);
            callout_destroy(&sc->tick_callout);
        }
        // Both leak checks also run for tests that never attached, where they prove that the
        // functions called left nothing behind.
        EXPECT_TRUE(dma.regions.empty()) << dma.regions.size() << " mappings left";
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
        // The controller state is embedded in the front end's state, so this releases sc as well
        // and must come after the last use of it.
        free(psc);
        free(dev);
    }

    // Only queues the frame; nothing is sent until ex_start runs. The data lies in a single mbuf,
    // with a cluster when it exceeds MHLEN, which is why the descriptor tests can expect one data
    // fragment per frame.
    void send(size_t len, uint32_t csum = 0) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        if (len > MHLEN) m_clget(m, MBUF_WAIT);
        memset(mtod(m, void*), 0x5a, len);
        m->m_len = m->m_pkthdr.pktlen = (int)len;
        m->m_pkthdr.csum_flags = csum;
        if_enqueue_tail(&ifp->if_snd, m);
    }
    // The stride is written out as a number, not taken from the structure, so a change to the
    // descriptor's size makes the tests disagree. Descriptor 1 lies 264 bytes after the start of
    // the area, descriptor 2 at 528.
    uint32_t dpd_bus(int i) const { return (uint32_t)sc->dpd_dmamap->dm_segs[0].ds_addr + 264u * (uint32_t)i; }
    uint32_t upd_bus(const struct ex_upd* u) const {
        // The descriptor area is a single DMA segment, so the offset within the driver's mapping
        // is also the offset on the bus.
        return (uint32_t)sc->upd_dmamap->dm_segs[0].ds_addr + (uint32_t)((const char*)u - (const char*)sc->upd);
    }
    int intr(std::initializer_list<uint16_t> statuses) {
        // Replaces whatever an earlier call left unread. With {S_DN_COMPLETE} the handler reads
        // that word, then zero, and returns; the result is the handler's own claim on the
        // interrupt.
        chip.statuses.assign(statuses.begin(), statuses.end());
        return ex_intr(sc);
    }
    std::vector<int> thresholds() const {
        std::vector<int> v;
        for (uint16_t c : chip.cmds_of(ELINK_SET_TX_START_THRESH)) v.push_back(c);
        return v;
    }
    // The chip completes the receive list's head with this status word.
    void complete_head(uint32_t status) {
        // The descriptor is written through the device's side of the DMA memory, not through the
        // driver's pointer, so the driver sees the status only if it synchronises the descriptor
        // before reading. Word 0 is the link to the next descriptor, word 1 the status.
        uint32_t* d = reinterpret_cast<uint32_t*>(dma.dev_ptr(upd_bus(sc->rx_head->rx_upd), 16));
        ASSERT_NE(d, nullptr);
        d[1] = status;
    }
    int media_ioctl(int word) {
        struct ifreq ifr {};
        ifr.ifr_media = word;
        return ex_ioctl(ifp, SIOCSIFMEDIA, &ifr);
    }
    int multi(u_long cmd, const uint8_t* lo) {
        struct ifreq ifr {};
        // With AF_UNSPEC the six bytes are taken as the Ethernet address itself, so exactly one
        // group is added or removed.
        ifr.ifr_addr.sa_family = AF_UNSPEC;
        ifr.ifr_addr.sa_len = sizeof(struct sockaddr);
        memcpy(ifr.ifr_addr.sa_data, lo, 6);
        return ex_ioctl(ifp, cmd, &ifr);
    }
    int multi_range(u_long cmd) {
        struct ifreq ifr {};
        // An AF_INET address of zero means all IP multicast groups, which the Ethernet layer
        // records as a range of addresses, not as a single one.
        ifr.ifr_addr.sa_family = AF_INET;
        ifr.ifr_addr.sa_len = 16;
        return ex_ioctl(ifp, cmd, &ifr);
    }
};

TEST_F(ex_rig, BatchTakesEveryFreeSlotAndIsReclaimedWhole) {
    up();
    for (int i = 0; i < 300; i++) send(60);
    ex_start(ifp);
    EXPECT_EQ(free_slots(sc), 0);
    // The ring has 256 slots, so 256 of the 300 frames go out and 44 stay queued.
    EXPECT_EQ(ifp->if_snd.ifq_len, 300 - EX_NDPD);
    ASSERT_EQ(chip.dnlist.size(), 1u);
    EXPECT_EQ(chip.dnlist[0], dpd_bus(0));
    // Only the last descriptor asks for a completion interrupt. One interrupt therefore reclaims
    // the batch as a whole, and losing this bit would leave all 256 slots in use until the
    // watchdog ran.
    EXPECT_TRUE(sc->dpd[255].dpd_fsh & EX_DPD_DNIND);
    EXPECT_FALSE(sc->dpd[254].dpd_fsh & EX_DPD_DNIND) << "one completion per batch";
    EXPECT_EQ(sc->dpd[0].dpd_nextptr, dpd_bus(1));
    EXPECT_EQ(sc->dpd[255].dpd_nextptr, 0u);
    // The watchdog is armed while a batch is with the chip and disarmed at the end, when nothing
    // is in flight.
    EXPECT_EQ(ifp->if_timer, 5);
    // Reclaim, then the rest of the queue goes as the next batch.
    EXPECT_EQ(intr({S_DN_COMPLETE | S_INTR_LATCH}), 1);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(chip.dnlist.size(), 2u);
    // The 44 remaining frames were sent from within the same interrupt: 256 slots came back and 44
    // were taken again, leaving 212.
    EXPECT_EQ(free_slots(sc), EX_NDPD - 44);
    EXPECT_EQ(intr({S_DN_COMPLETE}), 1);
    EXPECT_EQ(free_slots(sc), EX_NDPD);
    EXPECT_EQ(sc->tx_ftail->tx_next, nullptr);
    // The second batch used slots 0 to 43, and reclaiming appends them behind slot 255. A stale
    // tail would make the next reclaim link its slots in the wrong place.
    EXPECT_EQ(sc->tx_ftail, &sc->tx_slots[43]) << "the tail is the last slot reclaimed";
    EXPECT_EQ(ifp->if_timer, 0);
}

TEST_F(ex_rig, TransmitErrorInTheSameWordAsCompletionRestartsTheBatch) {
    up();
    for (int i = 0; i < 3; i++) send(60);
    ex_start(ifp);
    chip.txstat = {0x9000};
    EXPECT_EQ(intr({S_TX_COMPLETE | S_DN_COMPLETE}), 1);
    // Completion and error arrive in one status word. The error has to win: reclaiming would free
    // frames that are about to be downloaded again.
    EXPECT_EQ(free_slots(sc), EX_NDPD - 3) << "not reclaimed";
    ASSERT_EQ(chip.dnlist.size(), 2u);
    EXPECT_EQ(chip.dnlist[1], dpd_bus(0)) << "downloaded again from the head";
    EXPECT_EQ(ifp->if_oerrors, 1u);
    // The batch is still with the chip, so the interface stays marked busy until the completion
    // that follows.
    EXPECT_TRUE(ifp->if_flags & IFF_OACTIVE);
    EXPECT_EQ(intr({S_DN_COMPLETE}), 1);
    EXPECT_EQ(free_slots(sc), EX_NDPD);
}

TEST_F(ex_rig, UnderrunsRaiseTheThresholdTo1518UntilBatchesGoClean) {
    up();
    std::vector<int> want;
    // The first underrun is answered with 40 and each further one adds 20, up to 1500. The next
    // step would be 1520, which is cut to 1518, the largest untagged Ethernet frame.
    for (int t = 40; t < 1518; t += 20) want.push_back(t);
    want.push_back(1518);
    want.push_back(1518);  // and no further
    for (size_t k = 0; k < want.size(); k++) {
        // One underrun status per interrupt. The handler has to pop it, or it would be seen again
        // and the threshold would rise by more than one step.
        chip.txstat = {0x9000};
        intr({S_TX_COMPLETE});
    }
    EXPECT_EQ(thresholds(), want);
    // 256 clean batches: the next underrun keeps the threshold.
    sc->tx_start_thresh = 100;
    for (int i = 0; i < 300; i++) intr({S_DN_COMPLETE});
    // The count of clean batches stops at the cap: 300 completions still leave it at
    // EX_TXBATCH_CAP.
    EXPECT_EQ(sc->tx_succ_ok, EX_TXBATCH_CAP);
    chip.cmds.clear();
    chip.txstat = {0x9000};
    intr({S_TX_COMPLETE});
    // After that many clean batches the underrun counts as a stray one, so 100 is written again
    // instead of 120.
    EXPECT_EQ(thresholds(), std::vector<int>{100});
    // The error starts the count afresh, so a threshold is not excused twice on the strength of
    // the same clean batches.
    EXPECT_EQ(sc->tx_succ_ok, 0);
    // Benign statuses (maximum collisions alone) restart nothing.
    chip.cmds.clear();
    chip.txstat = {0x8800};
    intr({S_TX_COMPLETE});
    // The status is still consumed and the collision counted, but no threshold is written, which
    // is how the test tells that no restart took place.
    EXPECT_TRUE(thresholds().empty());
    EXPECT_EQ(ifp->if_collisions, 1u);
}

TEST_F(ex_rig, ShortFramesWithHeaderChecksumArePaddedTo37Bytes) {
    up();
    struct Case {
        size_t len;
        uint32_t csum;
        uint32_t fsh;          // without the completion bit
        uint32_t last_len;     // second fragment's word, 0 when none
    };
    // Padding needs both a header checksum request and a length under 37. For 20 bytes the pad is
    // 17 and for 36 bytes it is 1; a 37-byte frame has none, nor does a 20-byte frame without
    // checksums.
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
        // Each batch here is a single frame, so its only descriptor also carries the completion
        // bit. That bit is masked off because the table leaves it out.
        EXPECT_EQ(d->dpd_fsh & ~EX_DPD_DNIND, c.fsh);
        if (c.last_len) {
            // With a pad the data fragment must not carry the last-fragment mark, or the chip
            // would stop before the second one. The mark moves to the pad, which lies in the
            // descriptor area at EX_PAD_OFFSET and so needs no mapping of its own.
            EXPECT_EQ(d->dpd_frags[0].fr_len, c.len);
            EXPECT_EQ(d->dpd_frags[1].fr_len, c.last_len);
            EXPECT_EQ(d->dpd_frags[1].fr_addr, (uint32_t)sc->dpd_dmamap->dm_segs[0].ds_addr + EX_PAD_OFFSET);
        } else {
            EXPECT_EQ(d->dpd_frags[0].fr_len, EX_FR_LAST | c.len);
        }
        // Reclaims the frame, so that tx_head is the new descriptor in the next case.
        intr({S_DN_COMPLETE});
    }
}

TEST_F(ex_rig, ReceiveVerdicts) {
    up();
    struct Case {
        const char* what;
        uint32_t status;  // beside complete and the length
        uint32_t len;
        bool vlan;
        bool delivered;
        uint64_t ierrors;
    };
    // A frame too short for an Ethernet header is dropped without counting an error. The usable
    // buffer is 2046 bytes, a 2048-byte cluster less the two bytes skipped at its start, so 2046
    // passes and 2047 is an error.
    const Case cases[] = {
        {"good", 0, 60, false, true, 0},
        {"13 bytes", 0, 13, false, false, 0},
        {"crc error", 0x4000 | 0x80000, 60, false, false, 1},
        {"bit 14 alone with vlan", 0x4000, 60, true, true, 0},
        {"bit 20 alone with vlan", 0x100000, 60, true, true, 0},
        {"bit 20 alone", 0x100000, 60, false, false, 1},
        {"the whole buffer", 0, 2046, false, true, 0},
        {"one byte beyond the buffer", 0, 2047, false, false, 1},
        {"length beyond the buffer", 0, 3000, false, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        delivered.clear();
        ifp->if_ierrors = 0;
        // With VLAN frames enabled a frame may be longer than the chip expects, so the two
        // oversize indications are forgiven when they stand alone. Without the capability the same
        // bit 20 is an error.
        sc->ec.ec_capenable = c.vlan ? ETHERCAP_VLAN_MTU : 0;
        // Saved before the interrupt, because the driver moves the slot to the tail whatever the
        // verdict. A dropped frame that did not give its slot back would shrink the list.
        struct ex_rx_slot* head = sc->rx_head;
        const uint32_t upd_bus = (uint32_t)sc->upd_dmamap->dm_segs[0].ds_addr +
                                 (uint32_t)((char*)head->rx_upd - (char*)sc->upd);
        uint32_t* dev = reinterpret_cast<uint32_t*>(dma.dev_ptr(upd_bus, 16));
        ASSERT_NE(dev, nullptr);
        dev[1] = EX_UPD_COMPLETE | c.status | (c.len & EX_UPD_PKTLENMASK);
        intr({S_UP_COMPLETE});
        EXPECT_EQ(delivered.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(delivered[0].size(), c.len);
        }
        EXPECT_EQ(ifp->if_ierrors, c.ierrors);
        EXPECT_EQ(sc->rx_tail, head) << "re-appended at the tail";
    }
}

TEST_F(ex_rig, LostUploadListReinitialises) {
    up();
    chip.uplist = 0;
    // The upload pointer reads zero, so the chip has no descriptor left to fill. The driver starts
    // the receiver again through a plain reinitialisation, without a global reset.
    intr({S_UP_COMPLETE});
    EXPECT_EQ(chip.count(ELINK_RX_RESET), 1u) << "reinitialised";
    EXPECT_EQ(chip.count(ELINK_GLOBAL_RESET), 0u);
    chip.uplist = 1;
    EXPECT_EQ(intr({S_CARD_FAILURE | S_UP_COMPLETE}), 1);
    EXPECT_EQ(chip.count(ELINK_GLOBAL_RESET), 1u);
    // The failure adds one reinitialisation to the earlier one, although an upload completion came
    // in the same word.
    EXPECT_EQ(chip.count(ELINK_RX_RESET), 2u);
    EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
}


// ---- Attachment and configuration flags.

TEST_F(ex_rig, MiniPciFlagsTakeTheirOwnEepromOffsetResetAndWindow) {
    // The 3c556B: MII, newer, both option bits, word offset 0x30, the
    // function window, reset 0x0010, the bank-0 write.
    sc->flags = 0x775;
    eeprom(EEPROM_READ_6, 0x30);
    // The front end normally fills in the acknowledge hook and the function window before
    // attachment, so the test does the same.
    sc->intr_ack = ex_pci_intr_ack;
    psc->sc_funct = &fnt;
    // attach() is used instead of up(), since up() would clear the reset command and the window
    // writes examined below.
    attach();
    EXPECT_EQ(memcmp(CLLADDR(ifp->if_sadl), kMac, 6), 0);
    // The commands add up to 0xba, 0xbb and 0xbc: read opcode 0x80, offset 0x30 and words 10 to
    // 12.
    EXPECT_EQ(chip.eeprom_cmds, (std::vector<uint16_t>{0x80 + 0x30 + 10, 0x80 + 0x30 + 11, 0x80 + 0x30 + 12}));
    EXPECT_EQ(chip.count(ELINK_GLOBAL_RESET_OPT), 1u);
    EXPECT_EQ(chip.count(ELINK_GLOBAL_RESET), 0u);
    // Searches the whole write log, because only the presence of these writes matters, not their
    // place among the others.
    auto written = [&](int bank, int off, uint32_t v) {
        for (auto& w : chip.wwrites)
            if (w.first == (bank << 8 | off) && w.second == v) return true;
        return false;
    };
    EXPECT_TRUE(written(0, 0x00, 0x0900));
    EXPECT_TRUE(written(2, ELINK_W2_RESET_OPTIONS, 0x4010));
    EXPECT_TRUE(sc->flags & exf::mii);
    EXPECT_EQ(sc->mii.media.ifm_cur->ifm_media, IFM_ETHER | IFM_NONE) << "no PHY answered";
    // Bank 1 is the operating window. The driver's functions assume it is selected on entry and
    // reselect it before returning, so several tests check it after a path that visits other
    // banks.
    EXPECT_EQ(chip.bank, 1);
    ifp->if_flags |= IFF_UP;
    fn_writes.clear();
    ASSERT_EQ(ex_init(ifp), 0);
    EXPECT_EQ(fn_writes, (std::vector<std::pair<bus_size_t, uint32_t>>{{4, 0x8000}}));
    // Interrupts are acknowledged in the window too.
    fn_writes.clear();
    intr({S_UP_COMPLETE});
    EXPECT_EQ(fn_writes.size(), 1u);
}

TEST_F(ex_rig, EightBitEepromAddressesUseTheOtherReadCommand) {
    sc->flags = exf::newer | exf::eeprom_8bit;
    eeprom(EEPROM_READ_8, 0);
    attach();
    EXPECT_EQ(chip.eeprom_cmds, (std::vector<uint16_t>{0x20a, 0x20b, 0x20c}));
    EXPECT_EQ(memcmp(CLLADDR(ifp->if_sadl), kMac, 6), 0);
}

// Lists the media in the order they were added, so the comparison covers order as well as content.
std::vector<int> media_words(struct ifmedia* m) {
    std::vector<int> v;
    for (struct ifmedia_entry* e = m->ifm_list.tqh_first; e != nullptr; e = e->ifm_list.tqe_next)
        v.push_back(e->ifm_media);
    return v;
}

TEST_F(ex_rig, NativeMediaAndTheirDefault) {
    constexpr int E = IFM_ETHER;
    struct Case {
        const char* what;
        uint16_t options;
        int defxcvr;
        std::vector<int> words;
        int dflt;
    };
    // The default transceiver index picks the row whose code matches, and the half-duplex entry
    // comes before its full-duplex twin. If no present medium has that index, the first one
    // present is chosen; with no known option bit the list holds only "none".
    const Case cases[] = {
        {"10BASE2 only", MEDIAOPT_10BNC, 0, {E | IFM_10_2}, E | IFM_10_2},
        {"10BASE-T, index 0: never the full-duplex row", MEDIAOPT_10T, 0, {E | IFM_10_T, E | IFM_10_T | IFM_FDX},
         E | IFM_10_T},
        {"combo, index 3", MEDIAOPT_10T | MEDIAOPT_10AUI | MEDIAOPT_10BNC, 3,
         {E | IFM_10_T, E | IFM_10_T | IFM_FDX, E | IFM_10_5, E | IFM_10_2}, E | IFM_10_2},
        {"index with no row: the first present", MEDIAOPT_100TX, 0, {E | IFM_100_TX, E | IFM_100_TX | IFM_FDX},
         E | IFM_100_TX},
        {"nothing", 0x80, 0, {E | IFM_NONE}, E | IFM_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        chip.put(3, ELINK_W3_MEDIA_OPTIONS, 2, c.options);
        // The index sits from bit 4 of the register's upper half, which is bit 20 of the whole.
        // Index 3 is stored here as 0x30.
        chip.put(3, ELINK_W3_INTERNAL_CONFIG_HI, 2, (uint32_t)c.defxcvr << 4);
        // The probe is called directly, without attachment, so each case needs a fresh media list.
        // The last one is released by hand below, because TearDown skips interfaces that were not
        // attached.
        ifmedia_removeall(&sc->mii.media);
        ifmedia_init(&sc->mii.media, IFM_IMASK, ex_media_chg, ex_media_stat);
        ex_probemedia(sc);
        EXPECT_EQ(media_words(&sc->mii.media), c.words);
        ASSERT_NE(sc->mii.media.ifm_cur, nullptr);
        EXPECT_EQ(sc->mii.media.ifm_cur->ifm_media, c.dflt);
    }
    ifmedia_removeall(&sc->mii.media);
}

TEST_F(ex_rig, SelectingCoaxStartsItsTransceiver) {
    chip.put(3, ELINK_W3_MEDIA_OPTIONS, 2, MEDIAOPT_10BNC);
    // Set before up(), because the probe reads it during attachment. With all transceiver bits set
    // the stored index names no row, and the top byte is there to show whether later writes
    // preserve it.
    chip.put(3, ELINK_W3_INTERNAL_CONFIG, 4, 0xff000000u | CONFIG_XCVR_MASK);
    up();
    ASSERT_EQ(media_ioctl(IFM_ETHER | IFM_10_2), 0);
    const auto stop = std::find(chip.cmds.begin(), chip.cmds.end(), ELINK_STOP_COAX);
    ASSERT_NE(stop, chip.cmds.end());
    // The search begins at the stop command, so a start that came earlier would not satisfy it.
    EXPECT_NE(std::find(stop, chip.cmds.end(), ELINK_START_COAX), chip.cmds.end()) << "started after the stop";
    uint32_t cfg = 0;
    for (int i = 0; i < 4; i++) cfg |= (uint32_t)chip.win[3][i] << (8 * i);
    // The transceiver field must have gone from all ones to 3, the coax code, while its neighbours
    // stayed: the register has to be read, modified and written back.
    EXPECT_EQ((cfg & CONFIG_XCVR_MASK) >> CONFIG_XCVR_SHIFT, 3u);
    EXPECT_EQ(cfg & 0xff000000u, 0xff000000u) << "other bits kept";
    EXPECT_EQ(chip.bank, 1);
}

TEST_F(ex_rig, NativeMediumWithNoProgrammingIsRefused) {
    chip.put(3, ELINK_W3_MEDIA_OPTIONS, 2, MEDIAOPT_10T | MEDIAOPT_100T4);
    up();
    // The option bit puts the medium in the list, so the request finds an entry, yet the driver
    // has no settings for it. The change must be refused before the chip is touched and the former
    // choice put back.
    EXPECT_EQ(media_ioctl(IFM_ETHER | IFM_100_T4), EINVAL);
    EXPECT_EQ(sc->mii.media.ifm_cur->ifm_media, IFM_ETHER | IFM_10_T) << "the selection is kept";
    EXPECT_EQ(chip.count(ELINK_RX_RESET), 0u) << "not reinitialised";
    // A medium it can program goes through, full duplex in the MAC.
    EXPECT_EQ(media_ioctl(IFM_ETHER | IFM_10_T | IFM_FDX), 0);
    EXPECT_EQ(chip.count(ELINK_RX_RESET), 1u);
    EXPECT_EQ(chip.win[3][ELINK_W3_MAC_CONTROL], MAC_CONTROL_FDX);
}

TEST_F(ex_rig, TransceiverCodesAreOredForMiiParts) {
    struct Case {
        uint16_t options;
        uint32_t code;
    };
    const Case cases[] = {
        {MEDIAOPT_MII, 6}, {MEDIAOPT_100TX, 8}, {MEDIAOPT_MII | MEDIAOPT_100TX, 0xe}, {MEDIAOPT_100FX, 5}, {0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // ex_set_xcvr works on the bank already selected, so the test selects it first, as a
        // caller must.
        chip.bank = 3;
        chip.put(3, 0, 4, 0x00f00000u | 0x0f0f0f0fu);
        ex_set_xcvr(sc, c.options);
        // Only the four bits from 20 up may change. With MII and 100BASE-TX the codes 6 and 8
        // combine to 0xe, so 0x0fff0f0f becomes 0x0fef0f0f.
        EXPECT_EQ(chip.get(0, 4), 0x0f0f0f0fu | c.code << 20);
    }
}

TEST_F(ex_rig, EepromThatStaysBusyReadsAsZero) {
    chip.eeprom_stuck = true;
    attach();
    const uint8_t zero[6] = {};
    // The wait for the EEPROM is bounded: attachment still finishes, with an address of zeros,
    // instead of hanging.
    EXPECT_EQ(memcmp(CLLADDR(ifp->if_sadl), zero, 6), 0);
    EXPECT_TRUE(chip.eeprom_cmds.empty()) << "no command written while busy";
}

TEST_F(ex_rig, WatchdogResetsAndReinitialises) {
    up();
    send(60);
    ex_start(ifp);
    // Called directly, in place of waiting for the interface timer to run out while the frame is
    // in flight.
    ex_watchdog(ifp);
    EXPECT_EQ(ifp->if_oerrors, 1u);
    EXPECT_EQ(chip.count(ELINK_GLOBAL_RESET), 1u);
    EXPECT_EQ(chip.count(ELINK_RX_RESET), 1u);
    EXPECT_EQ(free_slots(sc), EX_NDPD) << "the frame in flight is gone";
    EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
    EXPECT_EQ(chip.bank, 1);
}

TEST_F(ex_rig, NativeMediaStatusFollowsTheLinkBeat) {
    up();
    struct ifmediareq req {};
    chip.put(4, ELINK_W4_MEDIA_STATUS, 2, MEDIA_STATUS_LINKBEAT);
    ex_media_stat(ifp, &req);
    // The two bits are separate: the status is valid whenever the interface runs, and active only
    // with link beat. Without link beat just the valid bit remains.
    EXPECT_EQ(req.ifm_status, IFM_AVALID | IFM_ACTIVE);
    EXPECT_EQ(req.ifm_active, IFM_ETHER | IFM_10_T);
    chip.put(4, ELINK_W4_MEDIA_STATUS, 2, 0);
    ex_media_stat(ifp, &req);
    EXPECT_EQ(req.ifm_status, IFM_AVALID);
    EXPECT_EQ(chip.bank, 1);
    // Nothing while the interface is down.
    ex_stop(ifp, 0);
    req = {};
    ex_media_stat(ifp, &req);
    EXPECT_EQ(req.ifm_status, 0);
}

// ---- Management lines.

TEST_F(ex_rig, OnlyPhy24AnswersWhenTheFlagSaysSo) {
    chip.mdio.regs[1][MII_BMSR] = 0x7849;
    chip.mdio.regs[24][MII_BMSR] = 0x786d;
    sc->flags = exf::phy24_only;
    // The PHY at address 1 does have a register value in the model, so a zero here means the
    // driver refused the address and did not pass on the answer.
    EXPECT_EQ(ex_mii_readreg(dev, 1, MII_BMSR), 0);
    EXPECT_EQ(ex_mii_readreg(dev, 24, MII_BMSR), 0x786d);
    EXPECT_EQ(chip.bank, 1);
    sc->flags = 0;
    EXPECT_EQ(ex_mii_readreg(dev, 1, MII_BMSR), 0x7849);
    ex_mii_writereg(dev, 24, MII_ANAR, 0x01e1);
    EXPECT_EQ(chip.mdio.regs[24][MII_ANAR], 0x01e1);
    EXPECT_EQ(chip.bank, 1);
}

// ---- The receive filter.

// The big-endian CRC-32 of an address, bit by bit.
uint32_t crc_be(const uint8_t* a) {
    uint32_t crc = 0xffffffffu;
    for (int i = 0; i < 6; i++)
        for (int b = 0; b < 8; b++) {
            // The bits of each byte enter lowest first, in the order they go out on the wire,
            // while the remainder shifts upwards. There is no final inversion, and the filter uses
            // the low eight bits as the hash position.
            const uint32_t bit = ((a[i] >> b) & 1) ^ (crc >> 31);
            crc <<= 1;
            if (bit) crc ^= 0x04c11db7u;
        }
    return crc;
}

TEST_F(ex_rig, FilterAndHash) {
    up();
    // Gives the most recent filter command's argument, or -1 if none was issued. The base value is
    // 0x05; the hash adds 0x10, all multicast 0x02 and promiscuous mode 0x08.
    auto filter = [&] {
        const auto f = chip.cmds_of(ELINK_SET_RX_FILTER);
        return f.empty() ? -1 : (int)f.back();
    };
    ex_set_mc(sc);
    EXPECT_EQ(filter(), 0x05);
    EXPECT_FALSE(ifp->if_flags & IFF_ALLMULTI);

    const uint8_t a[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const uint8_t b[6] = {0x01, 0x00, 0x5e, 0x12, 0x34, 0x56};
    ASSERT_EQ(multi(SIOCADDMULTI, a), 0);
    // Leaves only the commands of the second addition, so the clears and sets below belong to a
    // single reprogramming of the table.
    chip.cmds.clear();
    ASSERT_EQ(multi(SIOCADDMULTI, b), 0);
    std::vector<uint16_t> clears, sets;
    for (uint16_t c : chip.cmds) {
        if ((c & 0xff00) == ELINK_CLEARHASHFILBIT) clears.push_back(c & 0xff);
        if ((c & 0xff00) == ELINK_SETHASHFILBIT) sets.push_back(c & 0xff);
    }
    // The whole table is cleared before the current groups are set. Otherwise the bit of a group
    // that has left would stay on.
    EXPECT_EQ(clears.size(), 256u);
    // The newer group comes first, as the list is walked from its most recent entry.
    EXPECT_EQ(sets, (std::vector<uint16_t>{(uint16_t)(crc_be(b) & 0xff), (uint16_t)(crc_be(a) & 0xff)}));
    EXPECT_EQ(filter(), 0x15);
    EXPECT_FALSE(ifp->if_flags & IFF_ALLMULTI);

    // A range cannot be reduced to one hash bit per address, so the driver accepts all multicast.
    // Removing the range must bring the hash back for the two single groups.
    ASSERT_EQ(multi_range(SIOCADDMULTI), 0);
    EXPECT_EQ(filter(), 0x07);
    EXPECT_TRUE(ifp->if_flags & IFF_ALLMULTI);
    ASSERT_EQ(multi_range(SIOCDELMULTI), 0);
    EXPECT_EQ(filter(), 0x15);
    EXPECT_FALSE(ifp->if_flags & IFF_ALLMULTI);

    // Promiscuous by the flags alone: the filter, no reinitialisation.
    chip.cmds.clear();
    ifp->if_flags |= IFF_PROMISC;
    EXPECT_EQ(ex_ifflags_cb(&sc->ec), 0);
    // Promiscuous mode also takes all multicast: 0x05, 0x02 and 0x08 together give 0x0f.
    EXPECT_EQ(filter(), 0x0f);
    EXPECT_EQ(chip.count(ELINK_RX_RESET), 0u);
    // A flag outside the harmless ones asks for a reinitialisation.
    sc->if_flags = (uint16_t)ifp->if_flags;
    ifp->if_flags |= IFF_LINK0;
    EXPECT_EQ(ex_ifflags_cb(&sc->ec), ENETRESET);
    ifp->if_flags &= ~(IFF_LINK0 | IFF_PROMISC);

    // An older part takes every group once it has any.
    sc->flags &= ~exf::newer;
    ex_set_mc(sc);
    EXPECT_EQ(filter(), 0x07);
    EXPECT_TRUE(ifp->if_flags & IFF_ALLMULTI);
    ASSERT_EQ(multi(SIOCDELMULTI, a), 0);
    ASSERT_EQ(multi(SIOCDELMULTI, b), 0);
}

// ---- Statistics.

TEST_F(ex_rig, StatisticsAddTheUpperBitsAndClearEveryCounter) {
    up();
    // Starting values are kept because bringing the interface up may already have counted
    // something; the checks below compare differences.
    const uint64_t ip = ifp->if_ipackets, op = ifp->if_opackets, ie = ifp->if_ierrors, co = ifp->if_collisions;
    // The values that feed a total are distinct, and 9 marks counters that only have to be
    // cleared. Byte 0x09 holds upper bits for both directions: of 0x31 the low digit adds 1 * 256
    // to the received packets and the high digit 3 * 256 to the sent ones.
    const std::map<int, uint8_t> counters = {{0x00, 9}, {0x01, 9}, {0x02, 4}, {0x03, 9}, {0x04, 3}, {0x05, 2},
                                             {0x06, 7}, {0x07, 5}, {0x08, 9}, {0x09, 0x31}, {0x0a, 9}, {0x0b, 9},
                                             {0x0c, 9}, {0x0d, 9}};
    chip.win[6] = counters;
    chip.win[4][ELINK_W4_BADSSD] = 9;
    ex_getstats(sc);
    EXPECT_EQ(ifp->if_ipackets - ip, 5u + 256u);
    EXPECT_EQ(ifp->if_opackets - op, 7u + 0x300u);
    EXPECT_EQ(ifp->if_ierrors - ie, 2u);
    // The counter at 0x04 counts once per frame and the one at 0x02 twice: 3 + 2 * 4 = 11.
    EXPECT_EQ(ifp->if_collisions - co, 3u + 2u * 4u);
    // The fake clears a byte only when it is read, so a value left over names a counter the driver
    // never read.
    for (auto& [off, v] : chip.win[6]) EXPECT_EQ(v, 0) << "counter " << off << " left";
    EXPECT_EQ(chip.bank, 1);
}

// ---- Faults mended.

TEST_F(ex_rig, StopUnderShortageNeverHandsBackAFreedBuffer) {
    up();
    dma.rx_load_fail_at = dma.rx_loads + 5;  // slot 5's fresh cluster
    ex_stop(ifp, 0);
    EXPECT_EQ(sc->rx_slots[5].rx_mbhead, nullptr) << "the freed buffer is gone from the slot";
    int n = 0;
    // The slot without a buffer must be out of the list altogether; left in, it would offer the
    // chip memory that already belongs to someone else.
    for (struct ex_rx_slot* r = sc->rx_head; r != nullptr; r = r->rx_next, n++) EXPECT_NE(r, &sc->rx_slots[5]);
    EXPECT_EQ(n, EX_NUPD - 1);
    // The hardware chain must skip the slot as well. The chip follows this link and not the
    // driver's list, so slot 4 has to point at slot 6.
    EXPECT_EQ(sc->rx_slots[4].rx_upd->upd_nextptr, upd_bus(sc->rx_slots[6].rx_upd));
}

// However many fresh buffers in a row cannot be mapped, each slot goes
// back on the list with its old buffer, still mapped, and no slot is lost.
TEST_F(ex_rig, ReceiveBuffersThatCannotBeMappedKeepTheOldOnes) {
    up();
    for (int fails : {1, 2, 3}) {
        SCOPED_TRACE(fails);
        delivered.clear();
        // The next load is the first to fail, and the number of failures in a row is set below.
        // Several in a row show whether the spare map survives one failure in a state fit for the
        // next.
        dma.rx_load_fail_at = dma.rx_loads;
        dma.rx_load_fails = fails;
        for (int k = 0; k < fails; k++) {
            struct ex_rx_slot* head = sc->rx_head;
            const struct mbuf* before = head->rx_mbhead;
            complete_head(EX_UPD_COMPLETE | 60);
            intr({S_UP_COMPLETE});
            EXPECT_EQ(sc->rx_tail, head);
            EXPECT_EQ(head->rx_mbhead, before);
            // The fragment begins two bytes into the cluster, so subtracting 2 gives the address
            // the mapping starts at. The region found there must belong to this slot's own map and
            // to the buffer it still holds.
            const uint32_t frag = head->rx_upd->upd_frags[0].fr_addr;
            const dma_region* r = dma.find(frag - 2, MCLBYTES);
            ASSERT_NE(r, nullptr) << "the chip would write through a stale address";
            EXPECT_EQ(r->map, head->rx_dmamap);
            EXPECT_EQ(r->host, reinterpret_cast<uint8_t*>(m_ext_of(head->rx_mbhead)->ext_buf));
        }
        EXPECT_TRUE(delivered.empty()) << "the frames are the price";
        int n = 0;
        for (struct ex_rx_slot* r = sc->rx_head; r != nullptr; r = r->rx_next) n++;
        EXPECT_EQ(n, EX_NUPD) << "a slot fell off the list";
        complete_head(EX_UPD_COMPLETE | 60);
        intr({S_UP_COMPLETE});
        EXPECT_EQ(delivered.size(), 1u) << "and the next frame arrives";
    }
}

// ---- The PCI front end.

struct cfg_space {
    std::map<int, uint32_t> regs;
    std::vector<std::pair<int, uint32_t>> writes;
};
// The accessors ignore their cookie and reach the test's registers through this pointer, so each
// test that uses them sets it first.
cfg_space* cfgs;
pcireg_t cfg_read(void*, pcitag_t, int reg) { return cfgs->regs[reg]; }
void cfg_write(void*, pcitag_t, int reg, pcireg_t v) {
    // The value is stored whole, without read-only or write-one-to-clear bits, and the log keeps
    // the order, which the tests compare.
    cfgs->regs[reg] = v;
    cfgs->writes.push_back({reg, v});
}
// Only configuration reads and writes are provided. Using another entry would call through a null
// pointer.
const struct pci_chipset cfg_chipset = {
    nullptr, nullptr, nullptr, nullptr, nullptr, cfg_read, cfg_write, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

TEST(ex_pci, ProductsMatchAboveTheEtherLinkIIIDriver) {
    struct pci_attach_info pa {};
    int n = 0;
    for (const struct ex_pci_product* p = ex_pci_products; p->epp_name != nullptr; p++, n++) {
        // The identification register holds the product in the upper half and the vendor in the
        // lower.
        pa.pai_id = (pcireg_t)p->epp_prodid << 16 | 0x10b7;
        EXPECT_EQ(ex_pci_match(nullptr, nullptr, &pa), 2) << std::hex << p->epp_prodid;
    }
    // A fixed count, so an entry added to or lost from the table has to be acknowledged here.
    EXPECT_EQ(n, 21);
    pa.pai_id = 0x9000u << 16 | 0x10b7;
    EXPECT_EQ(ex_pci_lookup(&pa)->epp_flags, 0u);
    pa.pai_id = 0x6056u << 16 | 0x10b7;
    EXPECT_EQ(ex_pci_lookup(&pa)->epp_flags, 0x775u);
    pa.pai_id = 0x5900u << 16 | 0x10b7;  // an EtherLink III
    EXPECT_EQ(ex_pci_match(nullptr, nullptr, &pa), 0);
    // A different vendor must not match, whatever its product number.
    pa.pai_id = 0x9200u << 16 | 0x1011;
    EXPECT_EQ(ex_pci_match(nullptr, nullptr, &pa), 0);
}

TEST(ex_pci, WakingFromD3RestoresTheConfigurationInOrder) {
    cfg_space c;
    cfgs = &c;
    c.regs = {{0x04, 0x02900000}, {0x0c, 0x00004008}, {0x10, 0x0000e001}, {0x14, 0x00000000},
              {0x30, 0xfeb00001}, {0x3c, 0x0000010b}};
    struct device d {};
    strcpy(d.dv_xname, "ex0");
    EXPECT_EQ(ex_d3tod0(&cfg_chipset, 0, &d, 0), 0);
    EXPECT_TRUE(c.writes.empty()) << "nothing to do in D0";
    EXPECT_EQ(ex_d3tod0(&cfg_chipset, 0, &d, 3), 0);
    // The power-state write to 0xe0 comes first, since a device can lose its configuration on
    // leaving D3. The base addresses and the rest follow, and the command register is last, so the
    // device answers and masters the bus only once its addresses are back; 5 enables I/O space and
    // bus mastering.
    const std::vector<std::pair<int, uint32_t>> want = {
        {0xe0, 0}, {0x10, 0xe001}, {0x14, 0}, {0x30, 0xfeb00001}, {0x3c, 0x010b}, {0x0c, 0x4008}, {0x04, 5}};
    EXPECT_EQ(c.writes, want);
}

TEST(ex_pci, EnableRestoresTheSavedRegistersKeepingTheStatusHalf) {
    cfg_space c;
    cfgs = &c;
    c.regs = {{0x04, 0x02900000}};
    struct ex_pci_state psc {};
    psc.sc_pc = &cfg_chipset;
    // The upper half differs on purpose from the status half now in the register: 0x0210 was saved
    // and 0x0290 is current.
    psc.sc_cmd = 0x02100007;
    psc.sc_bhlc = 0x4008;
    psc.sc_iobase = 0xe001;
    psc.sc_fnbase = 0xfe000000;
    psc.sc_intr = 0x010b;
    struct device d {};
    psc.sc_ex.dev = &d;
    psc.sc_ex.flags = 0x775;
    EXPECT_EQ(ex_pci_enable(&psc.sc_ex), 0);
    // The command is merged from the current upper half and the saved lower half, 0x02900000 and
    // 0x0007. Writing back the saved status would be wrong because its bits are cleared by writing
    // ones. The base at 0x18 is the function window of parts with these flags.
    const std::vector<std::pair<int, uint32_t>> want = {
        {0x04, 0x02900007}, {0x0c, 0x4008}, {0x10, 0xe001}, {0x18, 0xfe000000}, {0x3c, 0x010b}};
    EXPECT_EQ(c.writes, want);
}

}  // namespace
