// The Tulip chip core on the host: attach, the transmit and receive rings,
// the interrupt routine's recovery paths and the receive filters, against
// the host Tulip of tulip_rig.h (a CSR file and a strict-cache DMA tag).
// The media method is the test's own: one medium, nothing to program.

#include <stdlib.h>
#include <string.h>

#include <new>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_kernel.h"

#include "dev/ic/tests/tulip_rig.h"
#include "dev/ic/tulipreg.h"
#include "dev/ic/tulipvar.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "net/pfil.h"
#include "dev/ic/tests/nic_host_setup.h"
#include "net/tests/net_host_setup.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/rnd.h"
#include "sys/socket.h"
#include "sys/sockio.h"

using namespace tlp_test;

namespace {

// What the driver printed through the captured console.
std::string& printed = host::console_text();

const uint8_t kStation[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x01};
const uint8_t kPeer[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x02};

// The test's media method: one automatic medium.
int media_sets;
// The medium has to be added before ifmedia_set can select it. tlp_mediachange and tlp_mediastatus
// are the driver's own, so a media status request goes through the driver before it reaches
// tmsw_get.
void tmsw_init(struct tlp_ctrl_state* sc) {
    ifmedia_init(&sc->mii.media, 0, tlp_mediachange, tlp_mediastatus);
    ifmedia_add(&sc->mii.media, IFM_ETHER | IFM_AUTO, 0, nullptr);
    ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_AUTO);
}
void tmsw_get(struct tlp_ctrl_state*, struct ifmediareq* ifmr) {
    ifmr->ifm_status = IFM_AVALID | IFM_ACTIVE;
    ifmr->ifm_active = IFM_ETHER | IFM_AUTO;
}
int tmsw_set(struct tlp_ctrl_state*) {
    media_sets++;
    return 0;
}
const struct tlp_mediasw test_mediasw = {tmsw_init, tmsw_get, tmsw_set};

std::vector<std::vector<uint8_t>> delivered;
// Stands in for the network stack and, like it, owns the mbuf it is given: the bytes are copied
// out, then the mbuf is freed. Without the free the count of outstanding mbufs in TearDown would
// not match.
void record_input(struct ifnet*, struct mbuf* m) {
    delivered.push_back(packet_bytes(m));
    m_freem(m);
}

// pattern_frame lays down the contents and the destination; the source address and the type are
// then written over bytes 6 to 13, the type high byte first (0x88b5 gives 88, b5). len must be at
// least 14.
std::vector<uint8_t> make_frame(const uint8_t* dst, uint16_t type, size_t len, uint8_t seed = 1) {
    std::vector<uint8_t> f = pattern_frame(len, seed, 13, dst);
    memcpy(f.data() + 6, kPeer, 6);
    f[12] = (uint8_t)(type >> 8);
    f[13] = (uint8_t)type;
    return f;
}

// Fixture with one driver instance wired to a fake chip and a DMA tag that tracks mappings. A test
// attaches, calls up(), and takes one interrupt to complete the setup frame that tlp_init sends on
// chips filtering through the transmit ring. From there send() plus tlp_start() drives output, and
// chip.receive() plus intr() drives input. TearDown checks that no mapping and no mbuf is left.
class tlp_rig : public ::testing::Test {
protected:
    fake_dma dma;
    fake_tulip chip;
    struct arm32_bus_dma_tag dmat {};
    struct bus_space* st = nullptr;
    device_t dev = nullptr;
    struct tlp_ctrl_state* sc = nullptr;
    struct ifnet* ifp = nullptr;
    unsigned mbufs_out = 0;
    bool attached = false;
    struct consdev* saved_cn_tab = nullptr;

    void SetUp() override {
        nic_host_setup();
        saved_cn_tab = capture_console();
        delivered.clear();
        media_sets = 0;
        // The mbuf count before this rig allocates any. TearDown expects the same count again, so
        // whatever else is outstanding does not matter.
        mbufs_out = pool_cache_outstanding(mb_cache);
        dmat = dma_tag(&dma);
        chip.dma = &dma;
        st = space_tag(&chip);
        dev = static_cast<device_t>(calloc(1, sizeof(struct device)));
        strcpy(dev->dv_xname, "tlp0");
        dev->dv_flags = DEVF_ACTIVE;
        sc = static_cast<struct tlp_ctrl_state*>(calloc(1, sizeof(struct tlp_ctrl_state)));
        ifp = &sc->ec.ec_if;
    }

    // Another rig in the same test.
    void next_rig() {
        // Detaching comes first, while the fake chip and the DMA tag are still there to answer the
        // driver. SetUp does not reset attached, so it is cleared here; otherwise TearDown would
        // detach a next rig whose attach failed.
        TearDown();
        attached = false;
        dma.~fake_dma();
        new (&dma) fake_dma();
        chip.~fake_tulip();
        new (&chip) fake_tulip();
        SetUp();
    }

    void TearDown() override {
        // tlp_detach must run before the two checks, as it releases the maps and buffers they
        // count, and before sc is freed.
        if (attached) {
            EXPECT_EQ(tlp_detach(sc), 0);
        }
        EXPECT_TRUE(dma.regions.empty()) << dma.regions.size() << " mappings left";
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
        free(sc);
        free(dev);
        delete st;
        cn_tab = saved_cn_tab;
    }

    // Does the work of a bus front end: fills in the tags, the chip code, the register spacing and
    // the media method, then calls tlp_attach. It returns that call's error, and on failure
    // attached stays false so that TearDown skips the detach. sc->flags is assigned, not ORed, so
    // a test sets further flags after this call.
    int attach(int chip_code, const uint8_t* ea = kStation) {
        sc->dev = dev;
        sc->st = st;
        sc->sh = 0;
        sc->dmat = &dmat;
        sc->chip = chip_code;
        // The shift gives the register spacing: 2 puts the registers 4 bytes apart, 3 puts them 8
        // apart. The fake chip needs the same value to tell which register an access means.
        sc->regshift = chip_code == TULIP_CHIP_WB89C840F ? 2 : 3;
        chip.regshift = sc->regshift;
        // For these chips the driver links descriptors into a chain instead of marking the ring's
        // end, and the fake chip must walk them the same way.
        chip.chain = chip_code == TULIP_CHIP_WB89C840F || chip_code == TULIP_CHIP_DM9102 ||
                     chip_code == TULIP_CHIP_DM9102A;
        sc->mediasw = &test_mediasw;
        sc->flags = tlpf::enabled;
        int error = tlp_attach(sc, ea);
        if (error == 0) {
            attached = true;
            // The bus address of the descriptor area is known once tlp_attach has loaded the
            // control map; the fake chip uses it to find the rings. if_input is replaced after the
            // attach too, because attaching an Ethernet interface installs its own input routine.
            chip.cdbase = (uint32_t)sc->cddmamap->dm_segs[0].ds_addr;
            ifp->if_input = record_input;
        }
        return error;
    }

    // tlp_init hands a setup frame to the ring on chips without filter registers. It takes
    // descriptor 0, so the first data frame then uses descriptor 1, and tests call intr() once to
    // reclaim it.
    void up() {
        ifp->if_flags |= IFF_UP;
        ASSERT_EQ(tlp_init(ifp), 0) << printed;
    }

    // Queues the frame without starting output; tlp_start does that. A frame longer than MHLEN
    // gets a cluster, since the copy needs one contiguous buffer.
    void send(const std::vector<uint8_t>& f) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        if (f.size() > MHLEN) m_clget(m, MBUF_WAIT);
        memcpy(mtod(m, void*), f.data(), f.size());
        m->m_len = m->m_pkthdr.pktlen = (int)f.size();
        if_enqueue_tail(&ifp->if_snd, m);
    }

    // AF_UNSPEC lets the sockaddr carry a raw Ethernet address in sa_data. The group enters the
    // multicast list here; the chip learns of it when the test runs the filter setup.
    int join(const uint8_t* group) {
        struct sockaddr sa {};
        sa.sa_len = sizeof sa;
        sa.sa_family = AF_UNSPEC;
        memcpy(sa.sa_data, group, 6);
        return ether_addmulti(&sa, &sc->ec);
    }
    // An AF_INET address of 0 stands for all IPv4 groups, which ether_addmulti stores as one
    // range, 01:00:5e:00:00:00 to 01:00:5e:7f:ff:ff. A range does not fit a single filter entry,
    // so the driver has to accept all multicast.
    int join_all_ipv4() {
        struct sockaddr sa {};
        sa.sa_len = 16;
        sa.sa_family = AF_INET;
        return ether_addmulti(&sa, &sc->ec);
    }
    void leave_all() {
        while (struct ether_multi* enm = sc->ec.ec_multiaddrs.lh_first) {
            struct sockaddr sa {};
            sa.sa_len = sizeof sa;
            sa.sa_family = AF_UNSPEC;
            memcpy(sa.sa_data, enm->enm_addrlo, 6);
            // Different low and high addresses mean the range from join_all_ipv4, which has to be
            // removed in the form it was added: AF_INET with address 0.
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, 6) != 0) {
                sa.sa_family = AF_INET;
                memset(sa.sa_data, 0, sizeof sa.sa_data);
            }
            ether_delmulti(&sa, &sc->ec);
        }
    }

    // What a setup frame's entry holds, as an address.
    static std::vector<uint8_t> entry(const std::vector<uint32_t>& w, int e) {
        // An entry takes three words with two address bytes in the low half of each, lower byte
        // first. Entry 13 is therefore words 39 to 41, and entry 15 ends at word 47.
        std::vector<uint8_t> a;
        for (int k = 0; k < 3; k++) {
            a.push_back((uint8_t)w[(size_t)(e * 3 + k)]);
            a.push_back((uint8_t)(w[(size_t)(e * 3 + k)] >> 8));
        }
        return a;
    }
    // Sixteen hash bits per word, in the low half: bit 204 is in word 204 >> 4 = 12, at position
    // 204 & 15 = 12.
    static std::set<int> hash_bits(const std::vector<uint32_t>& w, int bits) {
        std::set<int> s;
        for (int b = 0; b < bits; b++)
            if (w[(size_t)(b >> 4)] & (1u << (b & 15))) s.insert(b);
        return s;
    }
    uint32_t opmode() const { return chip.csr[TLP_CSR_OPMODE]; }
    int intr() { return tlp_intr(sc); }
};

// ---- Attach.

TEST_F(tlp_rig, tlp_attach_prints_the_address_and_sets_trimming_by_prefix) {
    strcpy(sc->name, "");
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    EXPECT_NE(printed.find("tlp0: Ethernet address 00:00:5e:00:53:01\n"), std::string::npos) << printed;
    EXPECT_EQ(sc->flags & tlpf::trim_long_frames, 0);
    EXPECT_EQ(sc->flags & tlpf::attached, tlpf::attached);
    EXPECT_EQ((uint16_t)ifp->if_flags, IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
    EXPECT_EQ(sc->tdctl_er, TDCTL_ER);
    EXPECT_EQ(sc->tdctl_ch, 0u);
    EXPECT_EQ(sc->ntxsegs, 16);
}

TEST_F(tlp_rig, tlp_attach_with_board_name_and_vpc_prefix) {
    const uint8_t vpc[6] = {0x00, 0x03, 0xff, 0x12, 0x34, 0x56};
    strcpy(sc->name, "Board");
    ASSERT_EQ(attach(TULIP_CHIP_21140A, vpc), 0);
    EXPECT_NE(printed.find("tlp0: Board, Ethernet address 00:03:ff:12:34:56\n"), std::string::npos) << printed;
    EXPECT_EQ(sc->flags & tlpf::trim_long_frames, tlpf::trim_long_frames);
}

TEST_F(tlp_rig, tlp_attach_per_chip_choices) {
    struct row {
        int chip;
        const struct tlp_txthresh* txth;
        int txthresh;
        int ntxsegs;
        bool chain;
        uint32_t fsls;
        void (*filter)(struct tlp_ctrl_state*);
    };
    const row rows[] = {
        {TULIP_CHIP_21040, tlp_10_txthresh_tab, 0, 16, false, 0, tlp_filter_setup},
        {TULIP_CHIP_82C168, tlp_10_100_txthresh_tab, 4, 16, false, 0, tlp_filter_setup},
        {TULIP_CHIP_WB89C840F, tlp_10_100_txthresh_tab, 0, 16, true, 0, tlp_winb_filter_setup},
        {TULIP_CHIP_DM9102A, tlp_dm9102_txthresh_tab, 3, 1, true, 0, tlp_filter_setup},
        {TULIP_CHIP_AN985, tlp_10_100_txthresh_tab, 0, 16, false, 0, tlp_al981_filter_setup},
        {TULIP_CHIP_AX88140, tlp_10_100_txthresh_tab, 0, 1, false, 0, tlp_asix_filter_setup},
        {TULIP_CHIP_X3201_3, tlp_10_100_txthresh_tab, 0, 1, false, 0x60000000u, tlp_filter_setup},
    };
    for (const row& r : rows) {
        const struct tlp_chip_params* p = tlp_chip_params_for(r.chip);
        SCOPED_TRACE(r.chip);
        EXPECT_EQ(p->txth, r.txth);
        EXPECT_EQ(p->txthresh, r.txthresh);
        EXPECT_EQ(p->ntxsegs, r.ntxsegs);
        EXPECT_EQ(p->chain, r.chain);
        EXPECT_EQ(p->filter_setup, r.filter);
    }
    // The first and last segment bits appear in the setup frame's control word, so this chip is
    // brought up to see them there: 0x60000000 is both bits together.
    ASSERT_EQ(attach(TULIP_CHIP_X3201_3), 0);
    up();
    ASSERT_EQ(chip.setup_ctl.size(), 1u);
    EXPECT_EQ(chip.setup_ctl[0] & (TDCTL_Tx_FS | TDCTL_Tx_LS), TDCTL_Tx_FS | TDCTL_Tx_LS);
    intr();
}

TEST_F(tlp_rig, tlp_chip_name_unknown_code) {
    EXPECT_STREQ(tlp_chip_name(TULIP_CHIP_21143), "DECchip 21143");
    EXPECT_STREQ(tlp_chip_name(26), "Conexant RS7112");
    EXPECT_STREQ(tlp_chip_name(27), "[unknown 0x1b]");
}

TEST_F(tlp_rig, tlp_attach_failure_leaves_nothing_allocated) {
    const struct {
        int fail_at;  // map creations: the control map, 64 transmit maps, 64 receive maps
        const char* text;
    } rows[] = {
        {0, "tlp0: unable to create control data DMA map, error = 12\n"},
        {1 + 3, "tlp0: unable to create tx DMA map 3, error = 12\n"},
        {1 + 64 + 5, "tlp0: unable to create rx DMA map 5, error = 12\n"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.text);
        if (&r != &rows[0]) next_rig();
        // Counted from 0 over all map creations, so 1 + 3 refuses the transmit map with index 3
        // when the control map and three others already exist. It has to be set before attach(),
        // which does the creating.
        dma.create_fail_at = r.fail_at;
        EXPECT_EQ(attach(TULIP_CHIP_21143), ENOMEM);
        EXPECT_NE(printed.find(r.text), std::string::npos) << printed;
        EXPECT_EQ(sc->flags & tlpf::attached, 0);
        EXPECT_TRUE(dma.regions.empty());
        EXPECT_EQ(tlp_detach(sc), 0);  // never attached: nothing to undo
    }
}

// ---- Transmit.

TEST_F(tlp_rig, tlp_start_sends_frames_in_order_with_one_interrupt) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    ASSERT_EQ(chip.setups.size(), 1u);
    intr();  // the setup frame completes
    // Holding transmission freezes the descriptors as tlp_start left them, so the owner and
    // interrupt bits can be read before the chip hands them back.
    chip.tx_hold = true;
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 16; i++) frames.push_back(make_frame(kPeer, 0x88b5, (size_t)(60 + 90 * i), (uint8_t)i));
    for (auto& f : frames) send(f);
    tlp_start(ifp);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    EXPECT_EQ(ifp->if_timer, 5);
    // Only the batch's last descriptor asks for an interrupt, and the
    // batch's first owner bit is the one set last.
    int ic = 0;
    for (int i = 1; i < 1 + 16; i++) {
        const uint32_t* d = chip.txdesc(i);
        if (d[1] & TDCTL_Tx_IC) ic++;
        EXPECT_EQ(d[0] & TDSTAT_OWN, TDSTAT_OWN);
    }
    EXPECT_EQ(ic, 1);
    EXPECT_TRUE(chip.txdesc(16)[1] & TDCTL_Tx_IC);
    chip.tx_hold = false;
    chip.poll_tx();
    ASSERT_EQ(chip.sent.size(), frames.size()) << chip.faults;
    for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(chip.sent[i], frames[i]) << i;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(ifp->if_opackets, 16u);
    // One interrupt reclaims all sixteen: the free count is back at its full value and the
    // watchdog timer, 5 after tlp_start, is off.
    EXPECT_EQ(sc->txfree, TLP_NTXDESC);
    EXPECT_EQ(ifp->if_timer, 0);
    EXPECT_EQ(chip.faults, "");
}

TEST_F(tlp_rig, tlp_start_batch_wraps_at_1023) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    // Walk the ring up to descriptor 1022 with single-segment frames.
    for (int i = 0; i < 1021; i++) {
        send(make_frame(kPeer, 0x88b5, 60, (uint8_t)i));
        tlp_start(ifp);
        intr();
    }
    ASSERT_EQ(sc->txnext, 1022);
    chip.sent.clear();
    // A batch whose first packet spans descriptors 1022, 1023 and 0.
    std::vector<std::vector<uint8_t>> frames;
    frames.push_back(make_frame(kPeer, 0x88b5, 300, 0x30));
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    struct mbuf* m2 = m_get(MBUF_WAIT, MT_DATA);
    struct mbuf* m3 = m_get(MBUF_WAIT, MT_DATA);
    // The chain of three 100-byte mbufs is built by hand because send() makes a single buffer.
    // Each mbuf takes one descriptor, so this packet crosses the ring's end; the three frames
    // after it take 1, 2 and 3, leaving txnext at 4.
    memcpy(mtod(m, void*), frames[0].data(), 100);
    memcpy(mtod(m2, void*), frames[0].data() + 100, 100);
    memcpy(mtod(m3, void*), frames[0].data() + 200, 100);
    m->m_len = m2->m_len = m3->m_len = 100;
    m->m_next = m2;
    m2->m_next = m3;
    m->m_pkthdr.pktlen = 300;
    if_enqueue_tail(&ifp->if_snd, m);
    for (int i = 0; i < 3; i++) {
        frames.push_back(make_frame(kPeer, 0x88b5, 100, (uint8_t)(0x40 + i)));
        send(frames.back());
    }
    tlp_start(ifp);
    EXPECT_EQ(sc->txnext, 4);
    // The end-of-ring bit belongs to the last descriptor by position, not to the last one of a
    // packet: without it on 1023 the chip would read on past the table instead of going back to 0.
    EXPECT_TRUE(sc->control_data->tcd_txdescs[1023].td_ctl & TDCTL_ER);
    EXPECT_FALSE(sc->control_data->tcd_txdescs[1022].td_ctl & TDCTL_ER);
    ASSERT_EQ(chip.sent.size(), frames.size()) << chip.faults;
    for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(chip.sent[i], frames[i]) << i;
    EXPECT_EQ(chip.faults, "");
    intr();
    EXPECT_EQ(sc->txfree, TLP_NTXDESC);
    EXPECT_EQ(ifp->if_opackets, 1021u + 4u);
}

TEST_F(tlp_rig, tlp_start_multi_segment_chain_on_single_segment_chip_is_copied) {
    ASSERT_EQ(attach(TULIP_CHIP_AX88140), 0);
    up();
    intr();
    // This chip takes one segment per packet, so the two mbufs must be copied into one buffer
    // before they are mapped. The frame the chip sends has to equal the unsplit bytes.
    std::vector<uint8_t> f = make_frame(kPeer, 0x88b5, 300);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    struct mbuf* n = m_get(MBUF_WAIT, MT_DATA);
    memcpy(mtod(m, void*), f.data(), 100);
    m->m_len = 100;
    memcpy(mtod(n, void*), f.data() + 100, 200);
    n->m_len = 200;
    m->m_next = n;
    m->m_pkthdr.pktlen = 300;
    if_enqueue_tail(&ifp->if_snd, m);
    tlp_start(ifp);
    ASSERT_EQ(chip.sent.size(), 1u) << chip.faults;
    EXPECT_EQ(chip.sent[0], f);
    intr();
}

TEST_F(tlp_rig, tlp_start_holds_a_packet_that_needs_more_descriptors_than_free) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    chip.tx_hold = true;
    // 1 is below the two descriptors this two-mbuf packet needs. The count is forged, so the full
    // value is put back by hand below, and IFF_OACTIVE is cleared by hand too: no completion is
    // pending that would do it.
    sc->txfree = 1;  // as if the ring were nearly full
    std::vector<uint8_t> f = make_frame(kPeer, 0x88b5, 300);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    struct mbuf* n = m_get(MBUF_WAIT, MT_DATA);
    memcpy(mtod(m, void*), f.data(), 100);
    m->m_len = 100;
    memcpy(mtod(n, void*), f.data() + 100, 200);
    n->m_len = 200;
    m->m_next = n;
    m->m_pkthdr.pktlen = 300;
    if_enqueue_tail(&ifp->if_snd, m);
    tlp_start(ifp);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    EXPECT_TRUE(ifp->if_flags & IFF_OACTIVE);
    sc->txfree = TLP_NTXDESC;
    ifp->if_flags &= ~IFF_OACTIVE;
    chip.tx_hold = false;
    tlp_start(ifp);
    ASSERT_EQ(chip.sent.size(), 1u);
    EXPECT_EQ(chip.sent[0], f);
    intr();
}

TEST_F(tlp_rig, tlp_start_holds_packets_without_link_under_nway) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    sc->tick = tlp_2114x_nway_tick;  // no callout runs: only tlp_start looks
    // Nine frames stay queued while the link is down; the tenth passes the limit and all ten go
    // out. With link_up set, a single frame is enough.
    for (int i = 0; i < 9; i++) send(make_frame(kPeer, 0x88b5, 80, (uint8_t)i));
    tlp_start(ifp);
    EXPECT_EQ(chip.sent.size(), 0u);
    send(make_frame(kPeer, 0x88b5, 80, 9));
    tlp_start(ifp);  // more than 9 queued: they go all the same
    EXPECT_EQ(chip.sent.size(), 10u);
    intr();
    send(make_frame(kPeer, 0x88b5, 80, 10));
    sc->flags |= tlpf::link_up;
    tlp_start(ifp);
    EXPECT_EQ(chip.sent.size(), 11u);
    intr();
    sc->tick = nullptr;
}

// ---- Interrupts: underruns and failures.

TEST_F(tlp_rig, tlp_intr_underrun_escalates_to_store_and_forward) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    // Each pass is one underrun and one step up the threshold table; the fifth finds the table at
    // its end. 0x20c000 masks the two threshold bits, 0xc000, and the store and forward bit,
    // 0x200000.
    const char* names[] = {"96/256 bytes", "128/512 bytes", "160/1024 bytes", "store and forward mode"};
    const uint32_t bits[] = {0x4000, 0x8000, 0xc000, 0x200000};
    for (int i = 0; i < 5; i++) {
        printed.clear();
        chip.tx_done_status = TDSTAT_TX_UF;
        send(make_frame(kPeer, 0x88b5, 200, (uint8_t)i));
        tlp_start(ifp);
        intr();
        if (i < 4) {
            EXPECT_NE(printed.find(std::string("tlp0: transmit underrun; new threshold: ") + names[i]),
                      std::string::npos)
                << printed;
            EXPECT_EQ(opmode() & 0x20c000, bits[i]);
        } else {
            EXPECT_EQ(printed.find("underrun"), std::string::npos) << printed;  // at the end: no change
            EXPECT_EQ(opmode() & 0x20c000, 0x200000u);
        }
    }
    EXPECT_EQ(ifp->if_oerrors, 5u);
    // Reinitialisation keeps the escalated threshold.
    ASSERT_EQ(tlp_init(ifp), 0);
    EXPECT_EQ(sc->opmode & 0x20c000, 0x200000u);
    intr();
}

TEST_F(tlp_rig, tlp_intr_underrun_on_10mbit_chip_stops_at_160_bytes) {
    ASSERT_EQ(attach(TULIP_CHIP_21041), 0);
    up();
    intr();
    for (int i = 0; i < 4; i++) {
        // Clearing on each pass leaves just the fourth underrun's output for the check below: by
        // then the table's last entry is reached and nothing is printed.
        printed.clear();
        chip.tx_done_status = TDSTAT_TX_UF;
        send(make_frame(kPeer, 0x88b5, 200, (uint8_t)i));
        tlp_start(ifp);
        intr();
    }
    EXPECT_EQ(printed, "");
    EXPECT_EQ(sc->txth[sc->txthresh].txth_name, std::string("160 bytes"));
}

TEST_F(tlp_rig, tlp_intr_fatal_bus_error_texts) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    const struct {
        uint32_t eb;
        const char* text;
    } rows[] = {
        {0x000000, "tlp0: fatal system error: parity error\n"},
        {0x800000, "tlp0: fatal system error: master abort\n"},
        {0x1000000, "tlp0: fatal system error: target abort\n"},
        {0x1800000, "tlp0: fatal system error: unknown error\n"},
    };
    for (auto& r : rows) {
        printed.clear();
        // Counted before the error: the reinitialisation sends one more setup frame, which is how
        // the test sees that tlp_init ran. The intr() at the end of the pass reclaims it before
        // the next error.
        const int setups = (int)chip.setups.size();
        chip.status |= TLP_ST_FBE | TLP_ST_AIS | r.eb;
        EXPECT_EQ(intr(), 1);
        EXPECT_NE(printed.find(r.text), std::string::npos) << printed;
        EXPECT_EQ((int)chip.setups.size(), setups + 1);  // reinitialised
        EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
        intr();
    }
}

TEST_F(tlp_rig, tlp_intr_stopped_processes_reinitialise) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    printed.clear();
    // Both stops are raised in one status word: both must be reported, yet the chip is
    // reinitialised once, giving two setup frames in all.
    chip.status |= TLP_ST_TPS | TLP_ST_RPS | TLP_ST_AIS;
    EXPECT_EQ(intr(), 1);
    EXPECT_NE(printed.find("tlp0: transmit process stopped\ntlp0: receive process stopped\n"), std::string::npos)
        << printed;
    EXPECT_EQ(chip.setups.size(), 2u);
    intr();
}

TEST_F(tlp_rig, tlp_watchdog_messages) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    printed.clear();
    chip.tx_hold = true;  // what the reinitialisation hands over stays out
    tlp_watchdog(ifp);
    EXPECT_NE(printed.find("tlp0: spurious watchdog timeout\n"), std::string::npos) << printed;
    EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);  // reinitialised all the same
    EXPECT_EQ(ifp->if_oerrors, 0u);
    // The setup frame of that restart is still held, and output waits for it with IFF_OACTIVE set.
    // Clearing the flag puts a data frame behind it, so the next timeout finds both kinds
    // outstanding; the lost data frame counts as one output error.
    send(make_frame(kPeer, 0x88b5, 100));
    ifp->if_flags &= ~IFF_OACTIVE;
    tlp_start(ifp);
    printed.clear();
    tlp_watchdog(ifp);
    EXPECT_NE(printed.find("tlp0: filter setup and transmit timeout\n"), std::string::npos) << printed;
    EXPECT_EQ(ifp->if_oerrors, 1u);
    printed.clear();
    tlp_watchdog(ifp);  // only the new setup frame is out
    EXPECT_NE(printed.find("tlp0: filter setup timeout\n"), std::string::npos) << printed;
    chip.tx_hold = false;
    chip.poll_tx();
    intr();
}

// ---- Receive.

TEST_F(tlp_rig, tlp_rxintr_delivers_frames_and_wraps_the_ring) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 150; i++) {
        // The multiplier 37 scatters the lengths over 60 to 60 + 1454 = 1514 bytes. An interrupt
        // after each seventh frame keeps the 64-slot ring from filling; 150 frames go around it
        // twice and 22 slots further.
        frames.push_back(make_frame(kStation, 0x88b5, (size_t)(60 + (i * 37) % 1455), (uint8_t)i));
        ASSERT_TRUE(chip.receive(frames.back()));
        if (i % 7 == 6) intr();
    }
    intr();
    ASSERT_EQ(delivered.size(), frames.size());
    for (size_t i = 0; i < frames.size(); i++) EXPECT_EQ(delivered[i], frames[i]) << i;
    EXPECT_EQ(chip.faults, "");
    EXPECT_EQ(ifp->if_ipackets, 150u);
}

TEST_F(tlp_rig, tlp_rxintr_ring_overrun_restarts_reception) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    int taken = 0;
    for (int i = 0; i < 70; i++) taken += chip.receive(make_frame(kStation, 0x88b5, 64, (uint8_t)i));
    EXPECT_EQ(taken, 64);
    // Frames sent meanwhile complete in the same status word: the
    // interrupt that leaves on the overrun acknowledges their bit too.
    for (int i = 0; i < 3; i++) send(make_frame(kPeer, 0x88b5, 100, (uint8_t)i));
    tlp_start(ifp);
    ASSERT_EQ(chip.sent.size(), 3u) << chip.faults;
    printed.clear();
    chip.writes.clear();
    intr();
    EXPECT_NE(printed.find("tlp0: receive ring overrun\n"), std::string::npos) << printed;
    EXPECT_EQ(delivered.size(), 64u);
    EXPECT_EQ(ifp->if_opackets, 3u) << "completions left behind";
    EXPECT_EQ(sc->txfree, TLP_NTXDESC);
    EXPECT_EQ(ifp->if_timer, 0);
    EXPECT_EQ(chip.writes_to(TLP_CSR_RXPOLL), std::vector<uint32_t>{1});
    EXPECT_TRUE(chip.receive(make_frame(kStation, 0x88b5, 64)));
    intr();
    EXPECT_EQ(delivered.size(), 65u);
}

// Every cause an overrun's status word carries is served, as in any other
// interrupt (the word is acknowledged: none comes again): a filter change
// waiting for the ring to drain goes out (else output stays held with no
// completion left to release it), an underrun raises the threshold, and a
// fatal bus error reinitialises the chip.
TEST_F(tlp_rig, tlp_intr_ring_overrun_serves_every_cause_of_its_status) {
    const uint8_t g[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x01};
    enum cause { filter_change, underrun, bus_error };
    for (const cause c : {filter_change, underrun, bus_error}) {
        SCOPED_TRACE(c);
        ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
        up();
        intr();
        // Output is held so that the frame completes after the receive ring has filled. Its
        // completion, the overrun and, in the last case, the bus error then share one status word.
        chip.tx_hold = true;
        if (c == underrun) chip.tx_done_status = TDSTAT_TX_UF;
        send(make_frame(kPeer, 0x88b5, 100));
        tlp_start(ifp);
        if (c == filter_change) {
            join(g);
            tlp_filter_setup(sc);
            ASSERT_TRUE(sc->flags & tlpf::setup_wanted);
        }
        const size_t setups = chip.setups.size();
        int taken = 0;
        for (int i = 0; i < 70; i++) taken += chip.receive(make_frame(kStation, 0x88b5, 64, (uint8_t)i));
        EXPECT_EQ(taken, 64);
        chip.tx_hold = false;
        chip.poll_tx();
        if (c == bus_error) chip.status |= TLP_ST_FBE | TLP_ST_AIS | TLP_ST_EB_MABT;
        printed.clear();
        intr();
        EXPECT_NE(printed.find("tlp0: receive ring overrun\n"), std::string::npos) << printed;
        switch (c) {
            case filter_change:
                EXPECT_FALSE(sc->flags & tlpf::setup_wanted);
                EXPECT_EQ(chip.setups.size(), setups + 1);
                break;
            case underrun:
                EXPECT_NE(printed.find("tlp0: transmit underrun; new threshold: 96/256 bytes"), std::string::npos)
                    << printed;
                EXPECT_EQ(opmode() & 0x20c000, 0x4000u);
                break;
            case bus_error:
                EXPECT_NE(printed.find("tlp0: fatal system error: master abort\n"), std::string::npos) << printed;
                EXPECT_EQ(chip.setups.size(), setups + 1) << "reinitialised";
                break;
        }
        // Output goes on.
        EXPECT_FALSE(ifp->if_flags & IFF_OACTIVE);
        const size_t sent = chip.sent.size();
        send(make_frame(kPeer, 0x88b5, 100, 1));
        tlp_start(ifp);
        EXPECT_EQ(chip.sent.size(), sent + 1);
        intr();
        if (c == filter_change) leave_all();
        next_rig();
    }
}

TEST_F(tlp_rig, tlp_rxintr_errors_by_mask) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    // A CRC error is dropped with its message; "frame too long" only counts
    // while VLAN-sized frames are off; error summary alone delivers.
    chip.receive(make_frame(kStation, 0x88b5, 100), TDSTAT_ES | TDSTAT_RX_CE);
    chip.receive(make_frame(kStation, 0x88b5, 100), TDSTAT_ES | TDSTAT_RX_TL);
    chip.receive(make_frame(kStation, 0x88b5, 100), TDSTAT_ES | TDSTAT_RX_RE);  // no MII: ignored
    intr();
    EXPECT_NE(printed.find("tlp0: receive error: CRC error\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("tlp0: receive error: frame too long\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("MII error"), std::string::npos);
    EXPECT_EQ(ifp->if_ierrors, 2u);
    EXPECT_EQ(delivered.size(), 1u);
    // With VLAN-sized frames allowed, the too-long bit no longer counts as an error and the same
    // status delivers the frame.
    sc->ec.ec_capenable |= ETHERCAP_VLAN_MTU;
    chip.receive(make_frame(kStation, 0x88b5, 100), TDSTAT_ES | TDSTAT_RX_TL);
    intr();
    EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(tlp_rig, tlp_rxintr_bad_lengths_are_input_errors_and_the_buffer_is_reused) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    // Lengths the chip cannot have put in a 2044-byte buffer, or shorter
    // than the CRC.
    const int bad[] = {0x3fff, 2045, 3, 0};
    // The length includes the 4-byte CRC: 3 and 0 would go negative once it is taken off, and 2045
    // is one more than the buffer holds. 2044 is the largest length accepted and gives a 2040-byte
    // frame.
    for (int flen : bad) chip.receive(make_frame(kStation, 0x88b5, 64), 0, flen);
    const std::vector<uint8_t> good = make_frame(kStation, 0x88b5, 2040);
    chip.receive(good, 0, 2044);
    intr();
    EXPECT_EQ(ifp->if_ierrors, 4u);
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], good);
    // The slots went back to the chip.
    for (int i = 0; i < 5; i++) EXPECT_EQ(chip.rxdesc(i)[0], TDSTAT_OWN | TDSTAT_RX_FSLS) << i;
}

TEST_F(tlp_rig, tlp_rxintr_spilled_frame_resets) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    chip.receive(make_frame(kStation, 0x88b5, 100));
    // Without the last-segment bit the frame claims to go on in a further buffer, which one buffer
    // per frame rules out. The driver restarts the chip, so rxptr is back at 0 and a new setup
    // frame waits for the closing intr().
    chip.rxdesc(0)[0] &= ~TDSTAT_RX_LS;
    printed.clear();
    intr();
    EXPECT_NE(printed.find("tlp0: incoming packet spilled, resetting\n"), std::string::npos) << printed;
    EXPECT_EQ(delivered.size(), 0u);
    EXPECT_EQ(sc->rxptr, 0);
    intr();
}

TEST_F(tlp_rig, tlp_rxintr_trims_long_frames_for_00_03_ff) {
    const uint8_t vpc[6] = {0x00, 0x03, 0xff, 0x00, 0x53, 0x01};
    ASSERT_EQ(attach(TULIP_CHIP_21140A, vpc), 0);
    up();
    intr();
    // The limit without the CRC depends on the type: 1514 for a plain frame, 1518 with a VLAN tag
    // (1514 + 4), 1522 for PPPoE (1514 + 8). So the first loses 4 bytes, the second none and the
    // third 8.
    const auto plain = make_frame(vpc, 0x88b5, 1518);
    const auto tagged = make_frame(vpc, 0x8100, 1518);
    const auto pppoe = make_frame(vpc, 0x8864, 1530);
    chip.receive(plain);
    chip.receive(tagged);
    chip.receive(pppoe);
    intr();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0], std::vector<uint8_t>(plain.begin(), plain.begin() + 1514));
    EXPECT_EQ(delivered[1], tagged);
    EXPECT_EQ(delivered[2], std::vector<uint8_t>(pppoe.begin(), pppoe.begin() + 1522));
}

TEST_F(tlp_rig, tlp_rxintr_hash_only_drops_foreign_unicast) {
    ASSERT_EQ(attach(TULIP_CHIP_21140), 0);
    up();
    intr();
    // Sixteen perfect entries less the broadcast and the station leave 14 for groups, so the
    // fifteenth forces the hash. This chip then hashes its own address as well, and other unicast
    // addresses can share its bit: the driver has to compare the destination itself.
    for (int i = 0; i < 15; i++) {
        const uint8_t g[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, (uint8_t)i};
        join(g);
    }
    tlp_filter_setup(sc);
    intr();
    ASSERT_EQ(sc->filtmode, TDCTL_Tx_FT_HASHONLY);
    const uint8_t g0[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x00};
    chip.receive(make_frame(kPeer, 0x88b5, 80));  // another station's
    chip.receive(make_frame(kStation, 0x88b5, 80));
    chip.receive(make_frame(g0, 0x88b5, 80));
    intr();
    EXPECT_EQ(delivered.size(), 2u);
    ifp->if_flags |= IFF_PROMISC;
    chip.receive(make_frame(kPeer, 0x88b5, 80));
    intr();
    EXPECT_EQ(delivered.size(), 3u);
    ifp->if_flags &= ~IFF_PROMISC;
    leave_all();
}

// ---- Receive filters: golden setup frames.

// Bits from python3: (zlib.crc32(addr) ^ 0xffffffff) & (size - 1) for the
// groups 01:00:5e:90:10:00 .. 0e, the broadcast and the station address
// 00:00:5e:00:53:01.
const std::set<int> kGroups512 = {65, 106, 115, 206, 215, 229, 252, 326, 351, 365, 372, 457, 464, 482, 507};
const int kBcast512 = 255, kStation512 = 204;
// The same CRCs cut to 7 bits instead of 9: 457 & 127 = 73, 206 & 127 = 78, and the broadcast's
// 255 & 127 = 127.
const std::set<int> kGroups128 = {65, 70, 73, 78, 80, 87, 95, 98, 101, 106, 109, 115, 116, 123, 124};
const int kBcast128 = 127;

TEST_F(tlp_rig, tlp_filter_setup_golden_frames) {
    struct row {
        const char* what;
        int chip;
        int groups;    // 01:00:5e:90:10:00 onwards
        bool range;    // also join every IPv4 group
        bool promisc;
        uint32_t filtmode;
        std::set<int> bits;  // hash modes
        int hashsize;
        bool perfect_station;  // words 39-41
        bool allmulti;
    };
    // The broadcast is hashed in all three sets. The station's bit is added to h4 alone, for the
    // hash-only mode, where no perfect entry holds the address.
    std::set<int> h5 = kGroups512;
    h5.insert(kBcast512);
    std::set<int> h4 = h5;
    h4.insert(kStation512);
    std::set<int> h10 = kGroups128;
    h10.insert(kBcast128);
    const row rows[] = {
        {"14 groups: perfect", TULIP_CHIP_21140A, 14, false, false, 0, {}, 0, false, false},
        {"15th group: hash", TULIP_CHIP_21140A, 15, false, false, 0x00400000u, h5, 512, true, false},
        {"21140: hash only", TULIP_CHIP_21140, 15, false, false, 0x10400000u, h4, 512, false, false},
        {"82C115: 128-bit hash", TULIP_CHIP_82C115, 15, false, false, 0x00400000u, h10, 128, true, false},
        {"a range: all multicast", TULIP_CHIP_21140A, 3, true, false, 0, {}, 0, false, true},
        {"promiscuous", TULIP_CHIP_21140A, 3, false, true, 0, {}, 0, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (&r != &rows[0]) next_rig();
        ASSERT_EQ(attach(r.chip), 0);
        up();
        intr();
        std::vector<std::vector<uint8_t>> joined;
        for (int i = 0; i < r.groups; i++) {
            const uint8_t g[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, (uint8_t)i};
            join(g);
            joined.emplace_back(g, g + 6);
        }
        if (r.range) join_all_ipv4();
        if (r.promisc) ifp->if_flags |= IFF_PROMISC;
        tlp_filter_setup(sc);
        intr();
        ASSERT_FALSE(chip.setups.empty());
        const std::vector<uint32_t>& w = chip.setups.back();
        EXPECT_EQ(chip.setup_ctl.back() & ~TDCTL_ER,
                  r.filtmode | TDCTL_Tx_IC | TDCTL_Tx_SET | (uint32_t)TLP_SETUP_SIZE);
        for (uint32_t x : w) EXPECT_EQ(x >> 16, 0u);
        const std::vector<uint8_t> station(kStation, kStation + 6), bcast(6, 0xff);
        if (r.filtmode == 0 && !r.allmulti) {
            std::set<std::vector<uint8_t>> first;
            for (int e = 0; e < 14; e++) first.insert(entry(w, e));
            EXPECT_EQ(first, std::set<std::vector<uint8_t>>(joined.begin(), joined.end()));
            EXPECT_EQ(entry(w, 14), bcast);
            EXPECT_EQ(entry(w, 15), station);
        } else if (r.filtmode == 0) {
            // With all multicast accepted through the operation mode, the groups need no entries.
            // The broadcast comes first and the station address pads the other fifteen, so that
            // all sixteen are defined.
            EXPECT_EQ(entry(w, 0), bcast);
            for (int e = 1; e < 16; e++) EXPECT_EQ(entry(w, e), station) << e;
        } else {
            EXPECT_EQ(hash_bits(w, 512), r.bits);
            // Words past the hash must be 0: from 512 / 16 = 32 or from 128 / 16 = 8, up to 38.
            // Words 39 to 41 are looked at apart because they can hold the station address.
            for (int i = r.hashsize / 16; i < 39; i++) EXPECT_EQ(w[(size_t)i], 0u) << i;
            if (r.perfect_station)
                EXPECT_EQ(entry(w, 13), station);  // words 39-41
            else
                EXPECT_EQ(w[39] | w[40] | w[41], 0u);
        }
        EXPECT_EQ((opmode() & TLP_OM_PM) != 0, r.allmulti);
        EXPECT_EQ((ifp->if_flags & IFF_ALLMULTI) != 0, r.allmulti);
        EXPECT_EQ((opmode() & TLP_OM_PR) != 0, r.promisc);
        ifp->if_flags &= ~IFF_PROMISC;
        leave_all();
    }
}

TEST_F(tlp_rig, tlp_filter_setup_waits_for_the_ring_to_drain) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    chip.tx_hold = true;
    send(make_frame(kPeer, 0x88b5, 100));
    tlp_start(ifp);
    const uint8_t g[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x01};
    join(g);
    tlp_filter_setup(sc);
    // The setup frame is not queued behind a data frame: with the ring busy, tlp_filter_setup sets
    // a flag and returns, and the completion interrupt sends the frame once the ring is empty.
    EXPECT_TRUE(sc->flags & tlpf::setup_wanted);
    EXPECT_EQ(chip.setups.size(), 1u);
    chip.tx_hold = false;
    chip.poll_tx();
    intr();  // completion sends the pending setup frame
    EXPECT_FALSE(sc->flags & tlpf::setup_wanted);
    EXPECT_EQ(chip.setups.size(), 2u);
    intr();
    leave_all();
}

TEST_F(tlp_rig, tlp_register_filters) {
    // Winbond: the top 6 bits of the complemented CRC; ADMtek: its low 6
    // bits.  Bits from python3 zlib.crc32 of 01:00:5e:90:10:01: 36 and 31.
    const uint8_t g[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x01};
    struct expect {
        int chip;
        uint32_t lo, hi;
        int off_lo, off_hi;
    };
    // A 6-bit hash index selects one bit over two 32-bit registers: index 36 is bit 36 - 32 = 4 of
    // the high one, index 31 is bit 31 of the low one.
    const expect rows[] = {
        {TULIP_CHIP_WB89C840F, 0, 1u << (36 - 32), 14 << 2, 15 << 2},
        {TULIP_CHIP_AL981, 1u << 31, 0, TLP_ADM_MAR0, TLP_ADM_MAR1},
    };
    for (const expect& r : rows) {
        SCOPED_TRACE(r.chip);
        if (&r != &rows[0]) next_rig();
        ASSERT_EQ(attach(r.chip), 0);
        up();
        join(g);
        chip.writes.clear();
        ifp->if_flags &= ~IFF_RUNNING;  // the ADMtek reloads only while stopped
        (*sc->filter_setup)(sc);
        uint32_t lo = 0, hi = 0;
        for (auto& w : chip.writes) {
            if (w.first == r.off_lo) lo = w.second;
            if (w.first == r.off_hi) hi = w.second;
        }
        EXPECT_EQ(lo, r.lo);
        EXPECT_EQ(hi, r.hi);
        leave_all();
    }
}

// ---- Flags callback, ioctl, stop.

TEST_F(tlp_rig, tlp_ifflags_cb_by_changed_bits) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    const size_t setups = chip.setups.size();
    ifp->if_flags |= IFF_DEBUG;
    EXPECT_EQ(tlp_ifflags_cb(&sc->ec), 0);
    EXPECT_EQ(chip.setups.size(), setups);
    ifp->if_flags |= IFF_PROMISC;
    EXPECT_EQ(tlp_ifflags_cb(&sc->ec), 0);
    EXPECT_EQ(chip.setups.size(), setups + 1);
    intr();
    // Records the present flags as already seen, so IFF_UP is the one bit that differs next. A
    // change the callback does not apply by itself returns ENETRESET, which asks the caller to
    // reinitialise.
    sc->if_flags_seen = (uint16_t)ifp->if_flags;
    ifp->if_flags &= ~IFF_UP;
    EXPECT_EQ(tlp_ifflags_cb(&sc->ec), ENETRESET);
    ifp->if_flags &= ~IFF_PROMISC;
}

TEST_F(tlp_rig, tlp_init_fails_when_an_rx_buffer_cannot_be_mapped) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    // Relative to the loads done so far, so the failure hits receive buffer 7 with 0 to 6 already
    // in place. Those seven must be freed too, which the loop over the slots checks.
    dma.rx_load_fail_at = dma.rx_loads + 7;
    ifp->if_flags |= IFF_UP;
    EXPECT_EQ(tlp_init(ifp), ENOMEM);
    EXPECT_NE(printed.find("tlp0: can't load rx DMA map 7, error = 12\n"
                           "tlp0: unable to allocate or map rx buffer 7, error = 12\n"),
              std::string::npos)
        << printed;
    EXPECT_NE(printed.find("tlp0: interface not running\n"), std::string::npos);
    EXPECT_FALSE(ifp->if_flags & IFF_RUNNING);
    for (int i = 0; i < TLP_NRXDESC; i++) EXPECT_EQ(sc->rx_slots[i].rxs_mbuf, nullptr);
}

TEST_F(tlp_rig, tlp_stop_returns_queued_work) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    // The three frames stay owned by the chip, so tlp_stop has to reclaim descriptors that were
    // not completed. The mbuf count in TearDown shows that their buffers were freed.
    chip.tx_hold = true;
    for (int i = 0; i < 3; i++) send(make_frame(kPeer, 0x88b5, 100, (uint8_t)i));
    tlp_start(ifp);
    tlp_stop(ifp, 1);
    EXPECT_TRUE(tlp_txq_empty(&sc->tx_dirtyq));
    EXPECT_FALSE(ifp->if_flags & IFF_RUNNING);
    EXPECT_EQ(ifp->if_timer, 0);
    for (int i = 0; i < TLP_NRXDESC; i++) EXPECT_EQ(sc->rx_slots[i].rxs_mbuf, nullptr);
}

// ---- Chip variants.

TEST_F(tlp_rig, tlp_idle_reports_a_process_that_does_not_stop) {
    struct row {
        int chip;
        uint32_t bits;
        uint32_t state;  // status bits 17-22
        const char* text;  // nullptr: nothing printed
    };
    // The transmit state is in bits 20 to 22 and the receive state in bits 17 to 19, so 3u << 20
    // is transmit state 3. The AX88140 and AN985 rows are exempt from the message: nothing is
    // printed though their state is not the stopped one.
    const row rows[] = {
        {TULIP_CHIP_21143, TLP_OM_ST, 3u << 20, "tlp0: transmit process failed to idle: state RUNNING - READING\n"},
        {TULIP_CHIP_21143, TLP_OM_SR, 2u << 17, "tlp0: receive process failed to idle: state RUNNING - CHECK\n"},
        {TULIP_CHIP_DM9102, TLP_OM_ST, 4u << 20,
         "tlp0: transmit process failed to idle: state RUNNING - CLOSE - CLEAR OWNER\n"},
        {TULIP_CHIP_AX88140, TLP_OM_ST, 3u << 20, nullptr},
        {TULIP_CHIP_AN985, TLP_OM_SR, 2u << 17, nullptr},
        {TULIP_CHIP_21143, TLP_OM_ST, 0, nullptr},  // stopped state: no message
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.chip);
        if (&r != &rows[0]) next_rig();
        ASSERT_EQ(attach(r.chip), 0);
        up();
        intr();
        // The fake chip keeps the state given next whatever the operation mode says, so tlp_idle
        // waits in vain. Both settings are undone at the end because TearDown detaches the driver
        // from this same chip.
        chip.never_stops = true;
        chip.status = r.state;
        printed.clear();
        tlp_idle(sc, r.bits);
        EXPECT_EQ(printed, r.text == nullptr ? "" : r.text);
        EXPECT_EQ(sc->opmode & r.bits, r.bits);  // the saved opmode is unchanged
        chip.never_stops = false;
        chip.status = 0;
    }
}

TEST_F(tlp_rig, tlp_init_bus_mode) {
    struct row {
        int chip;
        int cacheline, maxburst, flags;
        uint32_t busmode;
    };
    const row rows[] = {
        {TULIP_CHIP_21143, 0, 0, 0, 0x4002},
        {TULIP_CHIP_21143, 16, 8, tlpf::pci_mrl | tlpf::pci_mrm, 0x00a08802},
        {TULIP_CHIP_21140A, 32, 32, tlpf::be_buffers | tlpf::be_descriptors, 0x0010e082},
        {TULIP_CHIP_82C169, 8, 0, 0, 0x04005002},  // burst 16 made up
        {TULIP_CHIP_21041, 16, 3, tlpf::pci_mrl, 0x00008002},  // no read line; 3 is unlimited
        {TULIP_CHIP_DM9102A, 16, 8, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.chip);
        if (&r != &rows[0]) next_rig();
        sc->cacheline = r.cacheline;
        sc->maxburst = r.maxburst;
        ASSERT_EQ(attach(r.chip), 0);
        // ORed in after attach(), which overwrites sc->flags; tlp_init reads them when up() sets
        // the bus mode.
        sc->flags |= r.flags;
        up();
        intr();
        EXPECT_EQ(chip.writes_to(TLP_CSR_BUSMODE).back(), r.busmode);
    }
}

TEST_F(tlp_rig, tlp_winbond_chains_descriptors_and_loads_its_registers) {
    ASSERT_EQ(attach(TULIP_CHIP_WB89C840F), 0);
    // On this chip descriptors are linked by address (TDCTL_CH) and no end-of-ring bit is used,
    // the reverse of what the 21143 gets in these two fields.
    EXPECT_EQ(sc->tdctl_ch, TDCTL_CH);
    EXPECT_EQ(sc->tdctl_er, 0u);
    EXPECT_TRUE(sc->flags & tlpf::ic_first_segment);
    up();
    // Station address bytes at CSR16 (offset 64 with 4-byte spacing).
    std::vector<uint32_t> sa;
    for (auto& w : chip.writes)
        if (w.first >= 64 && w.first < 70) sa.push_back(w.second);
    EXPECT_EQ(sa, std::vector<uint32_t>(kStation, kStation + 6));
    EXPECT_EQ(sc->inten, 0x1a1e7u);
    EXPECT_EQ(chip.writes_to(TLP_CSR_INTEN).back(), 0x1a1e7u);
    // Frames of two segments ask for an interrupt on both ends.
    std::vector<uint8_t> f = make_frame(kPeer, 0x88b5, 300);
    struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
    struct mbuf* n = m_get(MBUF_WAIT, MT_DATA);
    memcpy(mtod(m, void*), f.data(), 100);
    m->m_len = 100;
    memcpy(mtod(n, void*), f.data() + 100, 200);
    n->m_len = 200;
    m->m_next = n;
    m->m_pkthdr.pktlen = 300;
    if_enqueue_tail(&ifp->if_snd, m);
    chip.tx_hold = true;
    tlp_start(ifp);
    // Filters are registers on this chip, so no setup frame went before and the packet starts at
    // descriptor 0. ic_first_segment puts the interrupt request on the first segment as well as
    // the last.
    EXPECT_TRUE(chip.txdesc(0)[1] & TDCTL_Tx_IC);
    EXPECT_TRUE(chip.txdesc(1)[1] & TDCTL_Tx_IC);
    EXPECT_TRUE(chip.txdesc(1)[1] & TDCTL_CH);
    chip.tx_hold = false;
    chip.poll_tx();
    ASSERT_EQ(chip.sent.size(), 1u) << chip.faults;
    EXPECT_EQ(chip.sent[0], f);
    intr();
    // Receive follows the chain around the ring.
    for (int i = 0; i < 70; i++) {
        ASSERT_TRUE(chip.receive(make_frame(kStation, 0x88b5, 64, (uint8_t)i)));
        intr();
    }
    EXPECT_EQ(delivered.size(), 70u);
    EXPECT_EQ(chip.faults, "");
}

TEST_F(tlp_rig, tlp_intr_dm9102_masks_interrupts_while_serving) {
    ASSERT_EQ(attach(TULIP_CHIP_DM9102A), 0);
    up();
    chip.writes.clear();
    chip.receive(make_frame(kStation, 0x88b5, 64));
    EXPECT_EQ(intr(), 1);
    // The mask goes to 0 on entry and back to its full value on the way out, in that order; left
    // at 0, the chip would raise no further interrupts.
    EXPECT_EQ(chip.writes_to(TLP_CSR_INTEN), (std::vector<uint32_t>{0, 0x1a3ef}));
    EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(tlp_rig, tlp_intr_ignores_an_interface_not_running) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    // A pending status does not matter while IFF_RUNNING is clear: the routine returns 0, meaning
    // not its own. The same 0 comes back for a running chip with an empty status, which lets a
    // shared interrupt go on to other devices.
    chip.status = TLP_ST_RI | TLP_ST_NIS;
    EXPECT_EQ(intr(), 0);
    up();
    intr();
    chip.status = 0;
    EXPECT_EQ(intr(), 0);
}

TEST_F(tlp_rig, tlp_asix_filter_uses_the_big_endian_crc) {
    // Bit 62: the top six bits of the big-endian CRC-32 of
    // 01:00:5e:90:10:01 (python3, the polynomial clocked most significant
    // bit first; it gives 0x3d8212e8 for "a", as the CRC table does).
    ASSERT_EQ(attach(TULIP_CHIP_AX88140), 0);
    up();
    const uint8_t g[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x01};
    join(g);
    chip.writes.clear();
    tlp_asix_filter_setup(sc);
    // The filter words are reached through an index register and a data register: index 2 takes
    // the low 32 hash bits, index 3 the high ones. Bit 62 is therefore bit 62 - 32 = 30 of the
    // second word.
    EXPECT_EQ(chip.writes_to(TLP_CSR_SIACONN), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(chip.writes_to(TLP_CSR_SIATXRX), (std::vector<uint32_t>{0, 1u << 30}));
    EXPECT_EQ(opmode() & 0x1c0, 0x180u);  // multicast and broadcast, not promiscuous
    leave_all();
}

TEST_F(tlp_rig, tlp_admtek_filter_change_while_running_reinitialises) {
    ASSERT_EQ(attach(TULIP_CHIP_AN985), 0);
    up();
    // This chip's filter is loaded while it is stopped, so a change on a running interface goes
    // through tlp_init. The reset in there writes the bus mode register, which is what the count
    // detects.
    const size_t inits = chip.writes_to(TLP_CSR_BUSMODE).size();
    tlp_al981_filter_setup(sc);
    EXPECT_GT(chip.writes_to(TLP_CSR_BUSMODE).size(), inits);  // a reset: tlp_init ran
    EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
}

TEST_F(tlp_rig, tlp_ioctl_multicast_reloads_the_filter_and_media_requests) {
    ASSERT_EQ(attach(TULIP_CHIP_21143), 0);
    up();
    intr();
    struct ifreq ifr {};
    strcpy(ifr.ifr_name, "tlp0");
    ifr.ifr_addr.sa_len = sizeof ifr.ifr_addr;
    ifr.ifr_addr.sa_family = AF_UNSPEC;
    const uint8_t g[6] = {0x01, 0x00, 0x5e, 0x90, 0x10, 0x07};
    memcpy(ifr.ifr_addr.sa_data, g, 6);
    EXPECT_EQ(tlp_ioctl(ifp, SIOCADDMULTI, &ifr), 0);
    ASSERT_EQ(chip.setups.size(), 2u);
    intr();
    std::vector<std::vector<uint8_t>> entries;
    for (int e = 0; e < 16; e++) entries.push_back(entry(chip.setups.back(), e));
    EXPECT_EQ(entries[0], std::vector<uint8_t>(g, g + 6));

    struct ifmediareq ifmr {};
    strcpy(ifmr.ifm_name, "tlp0");
    EXPECT_EQ(tlp_ioctl(ifp, SIOCGIFMEDIA, &ifmr), 0);
    EXPECT_EQ(ifmr.ifm_status, IFM_AVALID | IFM_ACTIVE);
    // With the chip disabled the answer is no valid status and IFM_NONE instead of what tmsw_get
    // reports. The flag is put back before the group is deleted, as that request reloads the
    // filter on the chip.
    sc->flags &= ~tlpf::enabled;
    ifmr.ifm_count = 0;
    EXPECT_EQ(tlp_ioctl(ifp, SIOCGIFMEDIA, &ifmr), 0);
    EXPECT_EQ(ifmr.ifm_status, 0);
    EXPECT_EQ(ifmr.ifm_active, IFM_ETHER | IFM_NONE);
    sc->flags |= tlpf::enabled;
    EXPECT_EQ(tlp_ioctl(ifp, SIOCDELMULTI, &ifr), 0);
    intr();
}

TEST_F(tlp_rig, tlp_preinit_hooks) {
    struct tlp_media_info tm {};
    // One media entry serves all rows. The 21143's hook takes its mode from the medium, giving
    // 0x18c0200 | 0x2000000, while the other rows expect values that do not include it.
    tm.media_opmode = 0x18c0200;
    struct row {
        int chip;
        int flags;
        uint32_t opmode;
        bool written;
    };
    const row rows[] = {
        {TULIP_CHIP_21143, 0, 0x18c0200 | 0x2000000, true},
        {TULIP_CHIP_82C168, 0, 0x20000, false},
        {TULIP_CHIP_82C168, tlpf::has_mii, 0x40000, false},
        {TULIP_CHIP_AX88140, 0, 0xc0000, true},
        {TULIP_CHIP_DM9102, 0, 0x20c0000 | 0xc000, true},
        {TULIP_CHIP_DM9102A, 0, 0x2080000, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.chip);
        if (&r != &rows[0]) next_rig();
        ASSERT_EQ(attach(r.chip), 0);
        sc->mii.media.ifm_cur->ifm_aux = &tm;
        sc->flags |= r.flags;
        // Zeroed so that what stands there after the hook is the hook's own contribution. The
        // written column tells whether the hook also loads the register at once or just changes
        // the saved value.
        sc->opmode = 0;
        chip.writes.clear();
        ASSERT_NE(sc->preinit, nullptr);
        (*sc->preinit)(sc);
        EXPECT_EQ(sc->opmode, r.opmode);
        EXPECT_EQ(!chip.writes_to(TLP_CSR_OPMODE).empty(), r.written);
        // tm is a local variable, so the media list must not keep a pointer to it once the pass is
        // over.
        sc->mii.media.ifm_cur->ifm_aux = nullptr;
    }
    sc->opmode = 0;
    tlp_2114x_mii_preinit(sc);
    EXPECT_EQ(sc->opmode, 0x2040000u);
}

}  // namespace
