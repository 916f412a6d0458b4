// The i8255x chip core on the host: attach, initialisation, the transmit
// ring of command blocks, receive frames in clusters, the interrupt and
// its receive-unit restart, multicast, microcode, the tick and the ioctl's
// wait for the ring, against the host i8255x of fxp_rig.h (an SCB file and
// a strict-cache DMA tag).

#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/host/host_autoconf.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

#include "dev/ic/fxpreg.h"
#include "dev/ic/fxpvar.h"
#include "dev/ic/tests/fxp_rig.h"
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

using namespace fxp_test;

namespace {

// What the driver printed through the captured console.
std::string& printed = host::console_text();

const uint8_t kPeer[6] = {0x00, 0x00, 0x5e, 0x00, 0x53, 0x02};

struct delivery {
    std::vector<uint8_t> bytes;
    uint32_t csum_flags, csum_data;
    int vlan;  // -1 without a tag
};
// Shared by the tests in this file, since the input hook has no argument to carry it. SetUp clears
// it.
std::vector<delivery> delivered;
// Stands in for the network stack: it copies what the tests compare and then frees the packet. The
// hook owns the mbuf, and TearDown's count of outstanding mbufs would show one that was not freed.
void record_input(struct ifnet*, struct mbuf* m) {
    delivery d;
    d.bytes = packet_bytes(m);
    d.csum_flags = m->m_pkthdr.csum_flags;
    d.csum_data = m->m_pkthdr.csum_data;
    struct m_tag* t = m_tag_find(m, PACKET_TAG_VLAN, nullptr);
    d.vlan = t == nullptr ? -1 : (int)*static_cast<uint32_t*>(m_tag_data(t));
    delivered.push_back(d);
    m_freem(m);
}

std::vector<uint8_t> make_frame(const uint8_t* dst, uint16_t type, size_t len, uint8_t seed = 1) {
    // The frame is built with at least the 14 header bytes so that the writes to bytes 6 to 13
    // stay inside the vector, and is cut to len afterwards. A 13-byte runt thus loses the last
    // byte of its type field.
    std::vector<uint8_t> f = pattern_frame(len < 14 ? 14 : len, seed, 13, dst);
    memcpy(f.data() + 6, kPeer, 6);
    f[12] = (uint8_t)(type >> 8);
    f[13] = (uint8_t)type;
    f.resize(len);
    return f;
}

// An Ethernet frame carrying an IPv4 datagram of protocol proto with plen
// bytes of payload after a 20-byte header.
std::vector<uint8_t> ipv4_frame(const uint8_t* dst, uint8_t proto, size_t plen, uint16_t frag = 0) {
    // Bytes that are not set below, such as the header checksum and the payload, keep the pattern
    // of make_frame. The total length is 20 + plen, so 40 bytes of payload give a 60-byte datagram
    // in a 74-byte frame.
    std::vector<uint8_t> f = make_frame(dst, 0x0800, 14 + 20 + plen);
    uint8_t* ip = f.data() + 14;
    const size_t tot = 20 + plen;
    ip[0] = 0x45;
    ip[1] = 0;
    ip[2] = (uint8_t)(tot >> 8);
    ip[3] = (uint8_t)tot;
    // Flags and fragment offset share these 16 bits; 0x2000 is the "more fragments" bit.
    ip[6] = (uint8_t)(frag >> 8);
    ip[7] = (uint8_t)frag;
    ip[9] = proto;
    return f;
}

// Generations as the PCI front end sets them.
constexpr int kI82557 = 0;
constexpr int kI82559 = FXPF_FLOW_CONTROL | FXPF_INLINE_BUFFERS | FXPF_RX_CSUM_TRAILER;
constexpr int kI82550 = FXPF_FLOW_CONTROL | FXPF_INLINE_BUFFERS | FXPF_OFFLOAD_DESC;

class fxp_rig : public ::testing::Test {
protected:
    tlp_test::fake_dma dma;
    fake_fxp chip;
    struct arm32_bus_dma_tag dmat {};
    struct bus_space* st = nullptr;
    device_t dev = nullptr;
    struct fxp_dev_state* sc = nullptr;
    struct ifnet* ifp = nullptr;
    // The number of mbufs in use before the test, which TearDown expects to find again.
    unsigned mbufs_out = 0;
    // Tells TearDown whether to detach. It stays false after a failed attach, whose test calls
    // fxp_detach itself.
    bool attached = false;
    struct consdev* saved_cn_tab = nullptr;
    int saved_threshold = 0;

    void SetUp() override {
        nic_host_setup();
        saved_cn_tab = capture_console();
        delivered.clear();
        // tx_threshold is a global that the tick raises, so a test that leaves it changed would
        // alter the threshold later tests expect.
        saved_threshold = tx_threshold;
        // Taken before anything is attached, so that the 128 receive buffers of a running
        // interface have to be given back as well.
        mbufs_out = pool_cache_outstanding(mb_cache);
        dma.control_len = sizeof(struct fxp_dma_area);
        dmat = tlp_test::dma_tag(&dma);
        chip.dma = &dma;
        // A 64-word EEPROM: station address, PHY type 1 at address 1, the 0xBABA sum.
        chip.rom.addrbits = 6;
        chip.rom.words.assign(64, 0);
        chip.rom.words[0] = 0x0000;
        chip.rom.words[1] = 0x005e;
        chip.rom.words[2] = 0x0153;
        chip.rom.words[3] = 0x0003;
        chip.rom.words[6] = 0x0101;
        uint16_t sum = 0;
        for (int i = 0; i < 63; i++) sum = (uint16_t)(sum + chip.rom.words[(size_t)i]);
        // Makes the 16-bit sum over all 64 words wrap to 0xbaba.
        chip.rom.words[63] = (uint16_t)(0xbaba - sum);
        st = space_tag(&chip);
        dev = new_device("fxp0", sizeof(struct fxp_dev_state));
        // As autoconfiguration leaves it: the MDI callbacks find the state here.
        sc = static_cast<struct fxp_dev_state*>(dev->dv_private);
        ifp = &sc->ec.ec_if;
    }

    // Gives a table row a fresh chip, DMA tag and device within one test. The old rig goes through
    // the full set of TearDown checks first, so a leak is reported for the row that caused it.
    void next_rig() {
        TearDown();
        attached = false;
        // The two fakes are destroyed and built again in place, so their addresses stay the same
        // and the fixture's destructor still finds live objects. This has to come before SetUp,
        // which fills them in and points new tags at them.
        dma.~fake_dma();
        new (&dma) tlp_test::fake_dma();
        chip.~fake_fxp();
        new (&chip) fake_fxp();
        SetUp();
    }

    void TearDown() override {
        // Detaching comes first: it must release the DMA mappings and mbufs that the next two
        // checks count.
        if (attached) { EXPECT_EQ(fxp_detach(sc), 0); }
        EXPECT_TRUE(dma.regions.empty()) << dma.regions.size() << " mappings left";
        EXPECT_EQ(pool_cache_outstanding(mb_cache), mbufs_out);
        // Text the fake chip collected during the test; a non-empty string fails the test even
        // when its own checks passed.
        EXPECT_EQ(chip.faults, "");
        tx_threshold = saved_threshold;
        // The state and the device are separate allocations, so each is freed, the state through
        // sc.
        free(sc);
        free(dev);
        delete st;
        cn_tab = saved_cn_tab;
    }

    bool attach(int flags, int rev = 8) {
        sc->dev = dev;
        sc->st = st;
        sc->sh = 0;
        sc->dmat = &dmat;
        sc->flags = flags;
        sc->rev = rev;
        sc->enabled = true;
        fxp_attach(sc);
        // Failure shows only in the flags: fxp_attach leaves FXPF_ATTACHED clear, and the fake
        // chip is then left unconfigured.
        if ((sc->flags & FXPF_ATTACHED) == 0) return false;
        attached = true;
        // The control area gets its bus address during attach, so the fake chip can learn it only
        // now. It needs it to find the slots, as slot_addr() does for the tests.
        chip.cdbase = (uint32_t)sc->cddmamap->dm_segs[0].ds_addr;
        chip.rfa_size = sc->rfa_size;
        chip.inline_tbd = (flags & FXPF_INLINE_BUFFERS) != 0;
        // Set after fxp_attach so that nothing done to the ifnet during attach replaces the hook.
        ifp->if_input = record_input;
        return true;
    }

    void up() {
        ifp->if_flags |= IFF_UP;
        ASSERT_EQ(fxp_init(ifp), 0) << printed;
        intr();  // the software interrupt starts the receive unit
        // A failed ASSERT here returns from up() alone; the calling test carries on.
        ASSERT_EQ(chip.rus, RU_READY);
    }

    int intr() { return fxp_intr(sc); }

    void send(const std::vector<uint8_t>& f, uint32_t csum = 0, int vlan = -1) {
        struct mbuf* m = m_gethdr(MBUF_WAIT, MT_DATA);
        // A frame larger than a header mbuf's data area gets a cluster, so the packet is one
        // contiguous piece and normally takes one descriptor.
        if (f.size() > MHLEN) m_clget(m, MBUF_WAIT);
        memcpy(mtod(m, void*), f.data(), f.size());
        m->m_len = m->m_pkthdr.pktlen = (int)f.size();
        m->m_pkthdr.csum_flags = csum;
        if (vlan >= 0) {
            struct m_tag* t = m_tag_get(PACKET_TAG_VLAN, sizeof(uint32_t), MBUF_WAIT);
            *static_cast<uint32_t*>(m_tag_data(t)) = (uint32_t)vlan;
            m_tag_prepend(m, t);
        }
        // Only queues the packet. Nothing reaches the ring until a test calls fxp_start or an
        // interrupt does so.
        if_enqueue_tail(&ifp->if_snd, m);
    }
    // A packet in pieces of the given sizes, each its own mbuf.
    void send_chain(const std::vector<uint8_t>& f, const std::vector<size_t>& pieces, uint32_t csum = 0) {
        struct mbuf* head = nullptr;
        // tail points at the link to fill next, at first head itself, so the first mbuf needs no
        // special case when linking.
        struct mbuf** tail = &head;
        size_t off = 0;
        for (size_t len : pieces) {
            // Only the first mbuf carries a packet header. No clusters are added, so each piece
            // must fit the data area of a plain mbuf.
            struct mbuf* m = head == nullptr ? m_gethdr(MBUF_WAIT, MT_DATA) : m_get(MBUF_WAIT, MT_DATA);
            memcpy(mtod(m, void*), f.data() + off, len);
            m->m_len = (int)len;
            off += len;
            *tail = m;
            tail = &m->m_next;
        }
        // The pieces must cover the frame exactly, or the length set below would not match the
        // chain.
        ASSERT_EQ(off, f.size());
        head->m_pkthdr.pktlen = (int)f.size();
        head->m_pkthdr.csum_flags = csum;
        if_enqueue_tail(&ifp->if_snd, head);
    }

    // An AF_UNSPEC address carries the raw six bytes of the group. ether_addmulti answers
    // ENETRESET when the filter has to be reloaded; this helper leaves that to the test.
    int join(const uint8_t* group) {
        struct sockaddr sa {};
        sa.sa_len = sizeof sa;
        sa.sa_family = AF_UNSPEC;
        memcpy(sa.sa_data, group, 6);
        return ether_addmulti(&sa, &sc->ec);
    }

    const uint8_t* lladdr() const { return reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl)); }
    // Looks the slot up through its bus address, so tests see the block where the chip does. The
    // pointer refers to live memory and shows later changes.
    struct fxp_tx_slot* slot(int i) { return reinterpret_cast<struct fxp_tx_slot*>(chip.dev(chip.slot_addr(i), 144)); }
    size_t configs_before = 0;
};

// ---- Attach.

TEST_F(fxp_rig, attach_sets_the_generation_choices_and_prints_the_address) {
    struct row {
        int flags;
        int txcmd, rfa_size, segs;
        uint64_t caps;
        bool hwtag;
    };
    const row rows[] = {
        {kI82557, FXP_CB_COMMAND_XMIT, 16, 16, 0, false},
        {kI82559, FXP_CB_COMMAND_XMIT, 16, 16, IFCAP_CSUM_TCPv4_Rx | IFCAP_CSUM_UDPv4_Rx, false},
        {kI82550, FXP_CB_COMMAND_IPCBXMIT, 32, 15, 0x3f00, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.flags);
        // The first row uses the rig from SetUp; each later row needs a new one.
        if (&r != &rows[0]) next_rig();
        ASSERT_TRUE(attach(r.flags));
        EXPECT_NE(printed.find("fxp0: Ethernet address "), std::string::npos) << printed;
        EXPECT_EQ(sc->txcmd, r.txcmd);
        EXPECT_EQ(sc->rfa_size, r.rfa_size);
        EXPECT_EQ(sc->txs[0].dmamap->map_segcnt, r.segs);
        EXPECT_EQ(ifp->if_capabilities, r.caps);
        EXPECT_EQ((sc->ec.ec_capabilities & ETHERCAP_VLAN_HWTAGGING) != 0, r.hwtag);
        EXPECT_TRUE(sc->ec.ec_capabilities & ETHERCAP_VLAN_MTU);
        // Compared as an unsigned 16-bit value, so that a flag in the top bit does not sign-extend
        // and break the comparison.
        EXPECT_EQ((uint16_t)ifp->if_flags, IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST);
        // Attach resets the chip before it reads the EEPROM.
        ASSERT_FALSE(chip.ports.empty());
        EXPECT_EQ(chip.ports[0], (uint32_t)FXP_PORT_SELECTIVE_RESET);
    }
}

TEST_F(fxp_rig, attach_failure_leaves_nothing_allocated) {
    const struct {
        // Counted from 0: the control map is creation 0, transmit map 7 is creation 8, and receive
        // map 5 is creation 1 + 256 + 5 = 262. Each row thus fails with a different set of maps
        // already made.
        int fail_at;  // map creations: the control map, 256 transmit maps, 128 receive maps
        const char* text;
    } rows[] = {
        {0, "fxp0: unable to create control data DMA map, error = 12\n"},
        {1 + 7, "fxp0: unable to create tx DMA map 7, error = 12\n"},
        {1 + 256 + 5, "fxp0: unable to create rx DMA map 5, error = 12\n"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.text);
        if (&r != &rows[0]) next_rig();
        dma.create_fail_at = r.fail_at;
        EXPECT_FALSE(attach(kI82557));
        EXPECT_NE(printed.find(r.text), std::string::npos) << printed;
        EXPECT_TRUE(dma.regions.empty());
        // Detaching after a failed attach has to succeed without anything left to release.
        EXPECT_EQ(fxp_detach(sc), 0);
    }
}

// ---- Initialisation.

TEST_F(fxp_rig, init_configures_the_chip_and_leaves_it_suspended_on_the_last_slot) {
    ASSERT_TRUE(attach(kI82557, 2));
    up();
    // Bases 0, then the commands through the stand-alone blocks.
    ASSERT_EQ(chip.configs.size(), 1u);
    // The golden i82557 bytes with an MII PHY; the serial interface flips bytes 8 and 15.
    std::vector<uint8_t> golden = {0x16, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3a, 0x03, 0x01, 0x00, 0x2e,
                                   0x00, 0x60, 0x00, 0xf2, 0x48, 0x00, 0x40, 0xb3, 0x80, 0x3f, 0x05};
    // Without an MII PHY the chip is set for its serial interface: byte 8 becomes 0 and byte 15
    // goes from 0x48 to 0xc8.
    if ((sc->flags & FXPF_MII) == 0) {
        golden[8] = 0x00;
        golden[15] |= 0x80;
    }
    // The fake records the whole block; these 22 bytes are the ones listed in the golden row.
    EXPECT_EQ(std::vector<uint8_t>(chip.configs[0].begin(), chip.configs[0].begin() + 22), golden);
    ASSERT_EQ(chip.ias.size(), 1u);
    EXPECT_EQ(memcmp(chip.ias[0].data(), lladdr(), 6), 0);
    EXPECT_EQ(chip.dump_addr, chip.cdbase + offsetof(struct fxp_dma_area, stats));

    // The ring: suspending no-ops linked in a circle, the command unit
    // asleep on slot 255.
    for (int i = 0; i < FXP_NTXSLOTS; i++) {
        struct fxp_tx_slot* s = slot(i);
        ASSERT_EQ(s->tx_hdr.link_addr, chip.slot_addr(FXP_NEXTTX(i))) << i;
        // In the plain command block the descriptors start 16 bytes into the slot. The extended
        // block moves them to 32, as a later test checks.
        ASSERT_EQ(s->tbd_array_addr, chip.slot_addr(i) + 16) << i;
        // The mask keeps the three opcode bits, where 0 is the no-op, and the top two control
        // bits. Suspend must be set and end-of-list clear, so the unit sleeps on a slot and can be
        // resumed instead of running off the ring.
        ASSERT_EQ(s->tx_hdr.cb_command & 0xc007, FXP_CB_COMMAND_S) << i;
    }
    EXPECT_EQ(chip.cus, CU_SUSPENDED);
    EXPECT_EQ(chip.cu_ptr, chip.slot_addr(255));
    EXPECT_EQ(sc->txpending, 0);
    // The driver's idea of the last used slot has to match where the unit sleeps, so that the
    // first packet goes into slot 0.
    EXPECT_EQ(sc->txlast, 255);

    // 128 receive buffers, the chip started at the first; only the newest
    // ends the list.
    ASSERT_EQ(sc->rxq.ifq_len, FXP_NRFABUFS);
    // The descriptor starts 2 bytes into the cluster. With its 16 bytes and the 14-byte Ethernet
    // header, the payload begins at 2 + 16 + 14 = 32, a multiple of four.
    EXPECT_EQ(chip.ru_ptr, (uint32_t)(sc->rxmaps[0]->dm_segs[0].ds_addr + 2));
    int ends = 0;
    for (struct mbuf* m = sc->rxq.ifq_head; m != nullptr; m = m->m_nextpkt) {
        const uint8_t* d = chip.dev((uint32_t)static_cast<bus_dmamap_t>(m->m_owner)->dm_segs[0].ds_addr + 2, 16);
        ASSERT_NE(d, nullptr);
        // Byte 3 is the high half of the little-endian command word; 0xc0 covers end-of-list and
        // suspend. If an older buffer kept one of them, the receive unit would stop there early.
        if (d[3] & 0xc0) ends++;
        EXPECT_EQ(mtod(m, uintptr_t) - (uintptr_t)m_ext_of(m)->ext_buf, 2u + 16u);
    }
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
}

TEST_F(fxp_rig, init_gives_up_with_etimedout_when_the_configure_never_completes) {
    ASSERT_TRUE(attach(kI82557));
    chip.hold_cu = true;  // commands are accepted but never run
    ifp->if_flags |= IFF_UP;
    EXPECT_EQ(fxp_init(ifp), ETIMEDOUT);
    // The text contains a line number, so it must match the driver's message digit for digit.
    EXPECT_NE(printed.find("fxp0: line 1883: dmasync timeout\n"), std::string::npos) << printed;
    EXPECT_FALSE(ifp->if_flags & IFF_RUNNING);
}

TEST_F(fxp_rig, every_command_wait_is_bounded_and_only_configure_and_address_fail_init) {
    // Stands in as the microcode for revision 4, so that init issues the load command at all. It
    // is static because the table keeps a pointer to it, and the table's own pointer goes back at
    // the end for the tests that follow.
    static uint32_t image[102];
    struct fxp_ucode* row = ucode_table;
    while (row->revision != 4) row++;
    const uint32_t* saved = row->ucode;
    row->ucode = image;
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const struct {
        int cmd;
        const char* text;
        int error;
    } rows[] = {
        {FXP_CB_COMMAND_CONFIG, "fxp0: line 1883: dmasync timeout\n", ETIMEDOUT},
        {FXP_CB_COMMAND_IAS, "fxp0: individual address setup timeout\n", ETIMEDOUT},
        {FXP_CB_COMMAND_MCAS, "fxp0: line 2311: dmasync timeout\n", 0},
        {FXP_CB_COMMAND_UCODE, "fxp0: timeout loading microcode\n", 0},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.text);
        if (&r != &rows[0]) next_rig();
        ASSERT_TRUE(attach(FXPF_FLOW_CONTROL | FXPF_INLINE_BUFFERS, 4));
        // Option flag 0 asks for the microcode. Together with the group joined next, it makes init
        // issue all four commands in the table.
        ifp->if_flags |= IFF_UP | IFF_LINK0;
        ASSERT_EQ(join(group), ENETRESET);
        // Only the row's command stays incomplete; the others finish, so init gets as far as that
        // one.
        chip.never_complete = r.cmd;
        EXPECT_EQ(fxp_init(ifp), r.error);
        EXPECT_NE(printed.find(r.text), std::string::npos) << printed;
        EXPECT_EQ((ifp->if_flags & IFF_RUNNING) != 0, r.error == 0);
        // A load that timed out must not be recorded as done, even though init goes on and
        // succeeds.
        EXPECT_EQ((sc->flags & FXPF_MICROCODE_IN) != 0, r.cmd != FXP_CB_COMMAND_UCODE);
        fxp_stop(ifp, 0);
    }
    row->ucode = saved;
}

TEST_F(fxp_rig, a_stuck_scb_logs_and_the_wait_is_bounded) {
    ASSERT_TRUE(attach(kI82557));
    up();
    chip.stuck = true;
    const unsigned long t0 = host::delay_total_us;
    fxp_scb_wait(sc);
    EXPECT_NE(printed.find("fxp0: WARNING: SCB timed out!\n"), std::string::npos) << printed;
    // 10,000 reads 2 us apart.
    EXPECT_LE(host::delay_total_us - t0, 20000u);
    // 10,000 waits of 2 us are 20,000 us; the lower bound allows for a few waits less, depending
    // on where in the loop the delay stands.
    EXPECT_GE(host::delay_total_us - t0, 19990u);
    fxp_stop(ifp, 0);  // the port reset frees the chip
}

// ---- Transmit.

TEST_F(fxp_rig, a_queue_of_300_fills_254_slots_and_a_no_op_then_the_interrupt_sends_the_rest) {
    ASSERT_TRUE(attach(kI82557));
    up();
    std::vector<std::vector<uint8_t>> frames;
    // Lengths run from 60 to 60 + 22 * 61 = 1402 bytes and the seed differs from frame to frame in
    // the low byte, so frames sent out of order would not match.
    for (int i = 0; i < 300; i++) frames.push_back(make_frame(kPeer, 0x88b5, (size_t)(60 + (i % 23) * 61), (uint8_t)i));
    for (auto& f : frames) send(f);
    fxp_start(ifp);
    // 254 frames and the closing no-op take 255 of the 256 slots. Slot 255, where the unit was
    // asleep, stays out of this batch.
    EXPECT_EQ(sc->txpending, 255);
    EXPECT_TRUE(ifp->if_flags & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 300 - 254);
    EXPECT_EQ(ifp->if_timer, 5);
    ASSERT_EQ(chip.sent.size(), 254u);
    // The batch's no-op in slot 254 holds the unit; slot 255 no longer does.
    EXPECT_EQ(slot(254)->tx_hdr.cb_command, FXP_CB_COMMAND_NOP | FXP_CB_COMMAND_S | FXP_CB_COMMAND_I);
    // Clearing suspend on the old stopping place is what lets the unit run on. It comes after the
    // new batch is complete, with its own suspend at the end, so the unit cannot run into
    // unfinished slots.
    EXPECT_EQ(slot(255)->tx_hdr.cb_command & FXP_CB_COMMAND_S, 0);
    EXPECT_EQ(chip.cu_ptr, chip.slot_addr(254));
    EXPECT_EQ(chip.commands.back(), FXP_SCB_COMMAND_CU_RESUME);

    // One interrupt reclaims the first batch and also puts the 46 waiting frames on the ring.
    intr();
    EXPECT_FALSE(ifp->if_flags & IFF_OACTIVE);
    EXPECT_EQ(ifp->if_snd.ifq_len, 0);
    ASSERT_EQ(chip.sent.size(), 300u);
    for (size_t i = 0; i < 300; i++) {
        ASSERT_EQ(chip.sent[i].bytes, frames[i]) << i;
        ASSERT_EQ(chip.sent[i].command, FXP_CB_COMMAND_XMIT | FXP_CB_COMMAND_SF) << i;
        ASSERT_EQ(chip.sent[i].threshold, 64) << i;
    }
    // Second batch: slots 255 and 0-44, its no-op in 45.
    EXPECT_EQ(chip.sent[254].slot, 255);
    EXPECT_EQ(chip.sent[299].slot, 44);
    EXPECT_EQ(sc->txlast, 45);
    // A second interrupt is needed to reclaim the second batch; with the ring empty the watchdog
    // timer is switched off.
    intr();
    EXPECT_EQ(sc->txpending, 0);
    EXPECT_EQ(ifp->if_timer, 0);
    // The links are those of initialisation.
    for (int i = 0; i < FXP_NTXSLOTS; i++) ASSERT_EQ(slot(i)->tx_hdr.link_addr, chip.slot_addr(FXP_NEXTTX(i))) << i;
}

TEST_F(fxp_rig, nothing_runs_past_a_batch_until_its_no_op_is_released) {
    ASSERT_TRUE(attach(kI82557));
    up();
    send(make_frame(kPeer, 0x88b5, 100, 1));
    fxp_start(ifp);
    ASSERT_EQ(chip.sent.size(), 1u);
    // Frames queued while the first is outstanding make a second batch
    // behind the first one's no-op.
    send(make_frame(kPeer, 0x88b5, 200, 2));
    send(make_frame(kPeer, 0x88b5, 300, 3));
    // The command unit accepts the resume but does not run, which gives the test time to look at
    // the ring between queueing and sending.
    chip.hold_cu = true;
    fxp_start(ifp);
    EXPECT_EQ(chip.sent.size(), 1u);
    // The first batch still holds slots 0 and 1, a frame and its no-op; the second takes slots 2
    // and 3 for its frames and slot 4 for its no-op.
    EXPECT_EQ(sc->txpending, 2 + 3);
    EXPECT_EQ(slot(1)->tx_hdr.cb_command & FXP_CB_COMMAND_S, 0);  // the first batch's no-op, released
    EXPECT_EQ(slot(4)->tx_hdr.cb_command, FXP_CB_COMMAND_NOP | FXP_CB_COMMAND_S | FXP_CB_COMMAND_I);
    chip.hold_cu = false;
    // Clearing hold_cu does not start the unit, so the test resumes it by hand. It must then pass
    // the released no-op in slot 1 and send both frames.
    chip.resume();
    ASSERT_EQ(chip.sent.size(), 3u);
    EXPECT_EQ(chip.sent[2].bytes.size(), 300u);
    intr();
    EXPECT_EQ(sc->txpending, 0);
}

TEST_F(fxp_rig, short_frames_with_header_checksum_offload_get_the_pad_buffer) {
    ASSERT_TRUE(attach(kI82550, 12));
    up();
    // The interface must count a VLAN as configured for the row that sends a tagged packet.
    sc->ec.ec_nvlans = 1;
    // With header checksum offload a frame below 37 bytes is brought up to 37 by a second
    // descriptor: 34 + 3 and 36 + 1. At 37 bytes, or without that offload, there is one
    // descriptor. The tag 0x123 lies in the block as the bytes 0x01, 0x23, which the little-endian
    // read below turns into 0x2301.
    const struct {
        size_t len;
        uint32_t csum;
        int vlan;
        std::vector<uint32_t> lens;  // descriptor lengths
        uint8_t req, act;
        uint16_t vid;                // network order in the block
    } rows[] = {
        {34, M_CSUM_IPv4, -1, {34, 3}, 0x10, 0x01, 0},
        {36, M_CSUM_IPv4 | M_CSUM_UDPv4, -1, {36, 1}, 0x30, 0x01, 0},
        {37, M_CSUM_IPv4, -1, {37}, 0x10, 0x01, 0},
        {42, 0, -1, {42}, 0x00, 0x01, 0},
        {60, M_CSUM_TCPv4, 0x123, {60}, 0x20, 0x03, 0x2301},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.len);
        chip.sent.clear();
        send(make_frame(kPeer, 0x0800, r.len), r.csum, r.vlan);
        fxp_start(ifp);
        ASSERT_EQ(chip.sent.size(), 1u);
        const sent_frame& f = chip.sent[0];
        EXPECT_EQ(f.command, FXP_CB_COMMAND_IPCBXMIT);
        std::vector<uint32_t> lens;
        for (auto& t : f.tbds) lens.push_back(t.second);
        EXPECT_EQ(lens, r.lens);
        if (r.lens.size() == 2) {
            // The extra bytes come from a fixed area in the control memory, so the packet itself
            // is not lengthened.
            EXPECT_EQ(f.tbds[1].first, chip.cdbase + offsetof(struct fxp_dma_area, pad));
        }
        EXPECT_EQ(f.ipcb[2], r.req);
        EXPECT_EQ(f.ipcb[3], r.act);
        EXPECT_EQ((uint16_t)(f.ipcb[4] | f.ipcb[5] << 8), r.vid);
        // Reclaims the slots and frees the packet before the next row.
        intr();
    }
}

TEST_F(fxp_rig, a_packet_in_too_many_pieces_goes_out_as_one_copy) {
    // The i82557 map takes 16 segments, so 20 pieces do not fit. The i82550 map takes 15, so 15
    // pieces do fit, but a 30-byte frame also needs a pad descriptor. Both cases must end in a
    // copy to a single buffer.
    const struct {
        int flags;
        size_t pieces;
        uint32_t csum;
        size_t len;
    } rows[] = {
        {kI82557, 20, 0, 400},        // more pieces than the map's 16
        {kI82550, 15, M_CSUM_IPv4, 30},  // a full map leaves no room for the pad
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.pieces);
        if (&r != &rows[0]) next_rig();
        ASSERT_TRUE(attach(r.flags, r.flags == kI82550 ? 12 : 2));
        up();
        std::vector<uint8_t> f = make_frame(kPeer, 0x0800, r.len);
        std::vector<size_t> pieces(r.pieces, r.len / r.pieces);
        // The last piece takes the remainder, so the sizes add up to the frame length for any
        // count.
        pieces.back() += r.len % r.pieces;
        send_chain(f, pieces, r.csum);
        fxp_start(ifp);
        ASSERT_EQ(chip.sent.size(), 1u);
        std::vector<uint8_t> got = chip.sent[0].bytes;
        if (r.csum & M_CSUM_IPv4) {
            ASSERT_EQ(chip.sent[0].tbds.size(), 2u);
            // The copy is one descriptor and the pad a second one of 37 - 30 = 7 bytes.
            EXPECT_EQ(chip.sent[0].tbds[1].second, 37u - r.len);
            // The fake joins all descriptors into bytes, so the pad is cut off before the
            // comparison.
            got.resize(r.len);
            EXPECT_EQ(chip.sent[0].ipcb[2], 0x10);
        } else {
            EXPECT_EQ(chip.sent[0].tbds.size(), 1u);
        }
        EXPECT_EQ(got, f);
        intr();
    }
}

TEST_F(fxp_rig, the_extended_block_takes_its_first_descriptors_from_the_slot) {
    ASSERT_TRUE(attach(kI82559, 8));
    up();
    // The extended block is 16 bytes longer than the plain one: the descriptor array starts at
    // offset 32, not 16.
    EXPECT_EQ(slot(0)->tbd_array_addr, chip.slot_addr(0) + 32);
    std::vector<uint8_t> f = make_frame(kPeer, 0x88b5, 300);
    send_chain(f, {100, 100, 50, 50});
    fxp_start(ifp);
    ASSERT_EQ(chip.sent.size(), 1u);
    // The four pieces must stay four descriptors, in order, wherever the chip fetched each one
    // from.
    EXPECT_EQ(chip.sent[0].tbds.size(), 4u);
    EXPECT_EQ(chip.sent[0].bytes, f);
    intr();
}

// ---- Receive.

TEST_F(fxp_rig, frames_are_delivered_and_their_buffers_replaced) {
    ASSERT_TRUE(attach(kI82557));
    up();
    std::vector<std::vector<uint8_t>> frames;
    for (int i = 0; i < 5; i++) frames.push_back(make_frame(lladdr(), 0x88b5, (size_t)(60 + 300 * i), (uint8_t)i));
    for (auto& f : frames) ASSERT_TRUE(chip.receive(f));
    // A single interrupt has to drain all five frames, not one frame per interrupt.
    EXPECT_EQ(intr(), 1);
    ASSERT_EQ(delivered.size(), 5u);
    for (size_t i = 0; i < 5; i++) EXPECT_EQ(delivered[i].bytes, frames[i]);
    EXPECT_EQ(sc->rxq.ifq_len, FXP_NRFABUFS);
    // The receive unit goes on into the new buffers.
    for (int i = 0; i < 200; i++) {
        // 200 more frames are more than the 128 buffers of the list, so the chip must run on into
        // buffers that were put in as replacements.
        ASSERT_TRUE(chip.receive(frames[(size_t)i % 5])) << i;
        intr();
    }
    EXPECT_EQ(delivered.size(), 205u);
    EXPECT_EQ(ifp->if_ierrors, 0u);
}

TEST_F(fxp_rig, runts_and_bad_frames_are_reused_silently_and_chip_lengths_checked) {
    ASSERT_TRUE(attach(kI82557, 2));
    up();
    const struct {
        size_t len;
        // The members are extra status bits, a received length that overrides the real one unless
        // it is -1, a VLAN tag and the checksum byte.
        rx_extra x;
        bool vlan_mtu;
        bool delivered;
        uint64_t ierrors;
    } rows[] = {
        {13, {}, false, false, 0},
        {14, {}, false, true, 0},
        {60, {0x0100, -1, 0, 0}, true, false, 0},  // an error bit kept by save-bad-frames
        {60, {0x0100, -1, 0, 0}, false, true, 0},
        {60, {0, 2040, 0, 0}, false, false, 1},    // more than the buffer holds
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.len);
        delivered.clear();
        ifp->if_ierrors = 0;
        // The status error bit leads to a drop only while VLAN MTU is enabled, because then the
        // chip may hand over bad frames. The two rows with 0x0100 differ in nothing but this
        // setting.
        if (r.vlan_mtu)
            sc->ec.ec_capenable |= ETHERCAP_VLAN_MTU;
        else
            sc->ec.ec_capenable &= ~ETHERCAP_VLAN_MTU;
        ASSERT_TRUE(chip.receive(make_frame(lladdr(), 0x88b5, r.len), r.x));
        intr();
        EXPECT_EQ(delivered.size(), r.delivered ? 1u : 0u);
        EXPECT_EQ(ifp->if_ierrors, r.ierrors);
        // Dropped or delivered, the list must be back at its full 128 buffers.
        EXPECT_EQ(sc->rxq.ifq_len, FXP_NRFABUFS);
    }
}

TEST_F(fxp_rig, the_i82559_trailer_gives_tcp_and_udp_sums_only_for_whole_datagrams) {
    ASSERT_TRUE(attach(kI82559, 8));
    // Set before up() so that initialisation already sees which checksums are wanted.
    ifp->if_capenable = IFCAP_CSUM_TCPv4_Rx | IFCAP_CSUM_UDPv4_Rx;
    up();
    // The chip's sum covers the payload without the pseudo-header, so the stack has to add that
    // part itself.
    const uint32_t full = M_CSUM_DATA | M_CSUM_NO_PSEUDOHDR;
    struct row {
        const char* what;
        std::vector<uint8_t> f;
        uint32_t flags;
    };
    std::vector<row> rows;
    rows.push_back({"tcp", ipv4_frame(lladdr(), 6, 40), M_CSUM_TCPv4 | full});
    std::vector<uint8_t> udp = ipv4_frame(lladdr(), 17, 30);
    // A non-zero UDP checksum field. A zero field means that the sender computed none, which is
    // the case of the row after it.
    udp[14 + 20 + 6] = 0x12;
    rows.push_back({"udp", udp, M_CSUM_UDPv4 | full});
    std::vector<uint8_t> udp0 = ipv4_frame(lladdr(), 17, 30);
    udp0[14 + 20 + 6] = udp0[14 + 20 + 7] = 0;
    rows.push_back({"udp without a checksum", udp0, 0});
    rows.push_back({"fragment", ipv4_frame(lladdr(), 6, 40, 0x2000), 0});
    // 12 bytes of payload cannot hold the 20 bytes of a TCP header, so the sum is not to be used.
    rows.push_back({"short tcp header", ipv4_frame(lladdr(), 6, 12), 0});
    std::vector<uint8_t> padded = ipv4_frame(lladdr(), 6, 40);
    // The chip sums to the end of the frame. With bytes after the datagram the sum would include
    // them, so no result may be reported.
    padded.resize(padded.size() + 4);  // frame longer than the datagram
    rows.push_back({"padded", padded, 0});
    rows.push_back({"not ip", make_frame(lladdr(), 0x86dd, 80), 0});
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        delivered.clear();
        std::vector<uint8_t> wire = r.f;
        // The trailer is part of the received length. The driver has to cut these two bytes off in
        // every row, also where it does not use the sum.
        wire.push_back(0xbe);  // the chip's sum, big-endian, after the frame
        wire.push_back(0xef);
        ASSERT_TRUE(chip.receive(wire));
        intr();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].bytes, r.f);
        EXPECT_EQ(delivered[0].csum_flags, r.flags);
        EXPECT_EQ(delivered[0].csum_data, r.flags ? 0xbeefu : 0u);
    }
}

TEST_F(fxp_rig, the_i82550_reports_checksums_and_vlan_tags_from_its_descriptor) {
    ASSERT_TRUE(attach(kI82550, 12));
    ifp->if_capenable = IFCAP_CSUM_TCPv4_Rx;
    up();
    // In the checksum byte the low half speaks for the IP header and the high half for TCP or UDP;
    // in each, the lower bit says "checked" and the next one "good". So 0x33 is good for both,
    // 0x11 checked but bad for both, and 0x03 covers the IP header alone. Without the parse status
    // bit the byte is ignored.
    const struct {
        rx_extra x;
        uint32_t flags;
        int vlan;
    } rows[] = {
        {{0, -1, 0, 0x33}, 0, -1},  // status not valid
        {{FXP_RFA_STATUS_PARSE, -1, 0, 0x33}, M_CSUM_IPv4 | M_CSUM_TCPv4 | M_CSUM_UDPv4, -1},
        {{FXP_RFA_STATUS_PARSE, -1, 0, 0x11}, M_CSUM_IPv4 | M_CSUM_IPv4_BAD | M_CSUM_TCPv4 | M_CSUM_UDPv4 |
                                                  M_CSUM_TCP_UDP_BAD, -1},
        {{FXP_RFA_STATUS_PARSE, -1, 0, 0x03}, M_CSUM_IPv4, -1},
        {{FXP_RFA_STATUS_VLAN, -1, 0x0abc, 0}, 0, 0x0abc},
    };
    for (auto& r : rows) {
        delivered.clear();
        ASSERT_TRUE(chip.receive(ipv4_frame(lladdr(), 6, 40), r.x));
        intr();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].csum_flags, r.flags);
        EXPECT_EQ(delivered[0].vlan, r.vlan);
    }
}

// A frame longer than the interface takes is an input error and its
// buffer goes back on the list; the frame after it arrives.
TEST_F(fxp_rig, a_giant_is_an_input_error_and_never_reaches_the_stack) {
    ASSERT_TRUE(attach(kI82557));
    up();
    // 1514 bytes is the 14-byte header and a full 1500-byte payload. It comes last, so its arrival
    // also shows that the two frames before it did not block the list.
    for (size_t len : {(size_t)1515, (size_t)1600, (size_t)1514}) ASSERT_TRUE(chip.receive(make_frame(lladdr(), 0x88b5, len)));
    intr();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].bytes.size(), 1514u);
    EXPECT_EQ(ifp->if_ierrors, 2u);
    EXPECT_EQ(sc->rxq.ifq_len, FXP_NRFABUFS);
}

TEST_F(fxp_rig, a_full_list_stops_the_receive_unit_and_the_interrupt_restarts_it_at_the_head) {
    ASSERT_TRUE(attach(kI82557));
    up();
    const std::vector<uint8_t> f = make_frame(lladdr(), 0x88b5, 100);
    for (int i = 0; i < FXP_NRFABUFS; i++) ASSERT_TRUE(chip.receive(f)) << i;
    EXPECT_EQ(chip.rus, RU_NORES);
    // With the list used up the chip drops the frame and counts it as missed; the driver never
    // sees it.
    EXPECT_FALSE(chip.receive(f));
    EXPECT_EQ(chip.missed, 1);
    intr();
    EXPECT_EQ(delivered.size(), (size_t)FXP_NRFABUFS);
    EXPECT_EQ(chip.rus, RU_READY);
    // The restart must point at the head of the refilled list, again 2 bytes into its cluster. An
    // address from the old list would make the chip write into buffers already handed to the
    // stack.
    EXPECT_EQ(chip.ru_ptr, (uint32_t)static_cast<bus_dmamap_t>(sc->rxq.ifq_head->m_owner)->dm_segs[0].ds_addr + 2);
    ASSERT_TRUE(chip.receive(f));
    intr();
    EXPECT_EQ(delivered.size(), (size_t)FXP_NRFABUFS + 1);
}

TEST_F(fxp_rig, replacements_that_cannot_be_mapped_keep_the_old_buffers_on_the_list) {
    ASSERT_TRUE(attach(kI82557));
    up();
    const std::vector<uint8_t> f = make_frame(lladdr(), 0x88b5, 100);
    size_t want = 0;
    uint64_t ierr = 0;
    for (int fails : {1, 2, 3}) {
        SCOPED_TRACE(fails);
        printed.clear();
        // rx_loads is the number of loads so far, so the failure begins with the very next one and
        // lasts for the given number of loads.
        dma.rx_load_fail_at = dma.rx_loads;  // the next replacements
        dma.rx_load_fails = fails;
        for (int k = 0; k < fails; k++) {
            ASSERT_TRUE(chip.receive(f));
            intr();
        }
        // A frame whose buffer cannot be replaced is dropped and counted as an input error, and
        // its buffer goes back on the list. That keeps the list at full length, at the price of
        // the frame.
        ierr += (uint64_t)fails;
        EXPECT_NE(printed.find("can't load rx DMA map"), std::string::npos) << printed;
        EXPECT_EQ(delivered.size(), want);
        EXPECT_EQ(ifp->if_ierrors, ierr);
        EXPECT_EQ(sc->rxq.ifq_len, FXP_NRFABUFS) << "a buffer short";
        // Every buffer the chip can reach is mapped: a lap of the whole list.
        for (int i = 0; i < 2 * FXP_NRFABUFS; i++) {
            ASSERT_TRUE(chip.receive(f)) << i;
            intr();
        }
        // The deliveries are not cleared between passes, so the expected count grows by 256 each
        // time.
        want += 2u * FXP_NRFABUFS;
        EXPECT_EQ(delivered.size(), want);
    }
}

// ---- Multicast.

TEST_F(fxp_rig, up_to_80_groups_are_loaded_exactly_and_more_open_all_multicast) {
    const struct {
        int groups;
        bool allmulti;
    } rows[] = {{80, false}, {81, true}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.groups);
        if (&r != &rows[0]) next_rig();
        ASSERT_TRUE(attach(kI82557));
        up();
        for (int i = 0; i < r.groups; i++) {
            const uint8_t g[6] = {0x01, 0x00, 0x5e, 0x00, (uint8_t)(i >> 8), (uint8_t)i};
            ASSERT_EQ(join(g), ENETRESET);
        }
        // Forgets the commands of the first init, so the checks below see only the one that
        // follows the joins.
        chip.mcs.clear();
        chip.configs.clear();
        ASSERT_EQ(fxp_init(ifp), 0);
        ASSERT_EQ(chip.configs.size(), 1u);
        EXPECT_EQ((ifp->if_flags & IFF_ALLMULTI) != 0, r.allmulti);
        // The same bit turns byte 21 from 0x05 into 0x0d in the golden block for all multicast.
        EXPECT_EQ((chip.configs[0][21] & 0x08) != 0, r.allmulti);
        if (r.allmulti) {
            // When the groups do not fit, no list is sent at all, not a shortened one.
            EXPECT_TRUE(chip.mcs.empty());
            continue;
        }
        ASSERT_EQ(chip.mcs.size(), 1u);
        ASSERT_EQ(chip.mcs[0].size(), 80u);
        // In list order: the Ethernet layer puts the newest first.
        size_t k = 0;
        for (struct ether_multi* enm = sc->ec.ec_multiaddrs.lh_first; enm != nullptr; enm = enm->enm_list.le_next, k++)
            EXPECT_EQ(memcmp(chip.mcs[0][k].data(), enm->enm_addrlo, 6), 0) << k;
    }
}

// ---- Microcode.

TEST_F(fxp_rig, microcode_gets_the_tunables_and_says_so_once) {
    static uint32_t image[134];
    // Each word is distinct and has a recognisable upper half, so the test can tell a patched low
    // half from an overwritten word.
    for (int i = 0; i < 134; i++) image[i] = 0xabcd0000u | (uint32_t)i;
    struct fxp_ucode* row = ucode_table;
    while (row->revision != 9) row++;
    const uint32_t* saved = row->ucode;
    // Replaces the image pointer in the shared table; the test puts the saved one back on its last
    // line.
    row->ucode = image;

    ASSERT_TRUE(attach(kI82559, 9));
    ifp->if_flags |= IFF_LINK0;
    up();
    ASSERT_EQ(chip.ucodes.size(), 1u);
    // Only the low 16 bits are replaced, so the word becomes 0xabcd05dc. A delay of 1000 usec is
    // stored as 1500, one and a half units per microsecond.
    EXPECT_EQ(chip.ucodes[0][78], 0xabcd0000u | 1500);
    EXPECT_EQ(chip.ucodes[0][67], 0xabcd0000u | 6);
    EXPECT_EQ(chip.ucodes[0][5], image[5]);
    EXPECT_EQ(chip.ucodes[0][133], image[133]);
    const char* msg = "fxp0: Microcode loaded: int delay: 1000 usec, max bundle: 6\n";
    EXPECT_NE(printed.find(msg), std::string::npos) << printed;
    EXPECT_TRUE(sc->flags & FXPF_MICROCODE_IN);

    // Reloaded after the stop's reset, silently with the same tunables.
    printed.clear();
    // The stop inside init resets the chip and with it the loaded microcode, so the image must go
    // out again although the tunables have not changed.
    ASSERT_EQ(fxp_init(ifp), 0);
    EXPECT_EQ(chip.ucodes.size(), 2u);
    EXPECT_EQ(printed.find("Microcode loaded"), std::string::npos) << printed;

    // Option flag 0 clear: nothing is loaded.
    ifp->if_flags &= ~IFF_LINK0;
    ASSERT_EQ(fxp_init(ifp), 0);
    EXPECT_EQ(chip.ucodes.size(), 2u);
    // Zeroed so that the driver does not go on recording a delay that the chip no longer applies.
    EXPECT_EQ(sc->int_delay, 0);
    row->ucode = saved;
}

TEST_F(fxp_rig, without_an_image_nothing_is_loaded) {
    ASSERT_TRUE(attach(kI82559, 9));
    ifp->if_flags |= IFF_LINK0;
    // The table row for this revision has no image here, so the request by option flag 0 is passed
    // over and init still succeeds.
    up();
    EXPECT_TRUE(chip.ucodes.empty());
    EXPECT_FALSE(sc->flags & FXPF_MICROCODE_IN);
}

// ---- The tick.

TEST_F(fxp_rig, the_tick_counts_dumps_and_raises_the_threshold_one_step_a_tick) {
    ASSERT_TRUE(attach(kI82557));
    up();
    tx_threshold = 64;
    // The first two ticks each raise the threshold by 64, even though the second reports three
    // underruns. At 192 the third tick leaves it alone, which is the upper limit.
    struct {
        uint32_t tx, under, coll, rx, err;
        int threshold;
    } ticks[] = {
        {10, 1, 2, 7, 1, 128},
        {5, 3, 0, 0, 0, 192},
        {1, 1, 0, 1, 0, 192},
    };
    uint64_t opackets = 0, oerrors = 0, ipackets = 0, ierrors = 0, coll = 0;
    // Initialisation may already have counted something, so all totals start from 0 here.
    ifp->if_opackets = ifp->if_oerrors = ifp->if_ipackets = ifp->if_ierrors = ifp->if_collisions = 0;
    for (auto& t : ticks) {
        chip.counters[0] = t.tx;
        chip.counters[3] = t.under;
        chip.counters[8] = t.coll;
        chip.counters[9] = t.rx;
        chip.counters[11] = t.err;
        // A tick adds up the dump requested by the tick before it and then asks for the next. The
        // test therefore puts the row's counters into the statistics area before it calls
        // fxp_tick.
        chip.command(FXP_SCB_COMMAND_CU_DUMPRESET);  // the dump the last tick asked for
        fxp_tick(sc);
        opackets += t.tx;
        oerrors += t.under;
        coll += t.coll;
        ipackets += t.rx;
        ierrors += t.err;
        EXPECT_EQ(tx_threshold, t.threshold);
        EXPECT_EQ(chip.commands.back(), FXP_SCB_COMMAND_CU_DUMPRESET);
    }
    EXPECT_EQ(ifp->if_opackets, opackets);
    EXPECT_EQ(ifp->if_oerrors, oerrors);
    EXPECT_EQ(ifp->if_collisions, coll);
    EXPECT_EQ(ifp->if_ipackets, ipackets);
    EXPECT_EQ(ifp->if_ierrors, ierrors);

    // The frames now carry the raised threshold.
    send(make_frame(kPeer, 0x88b5, 100));
    fxp_start(ifp);
    ASSERT_FALSE(chip.sent.empty());
    EXPECT_EQ(chip.sent.back().threshold, 192);
    intr();
}

TEST_F(fxp_rig, a_tick_that_cannot_dump_counts_nothing_twice) {
    ASSERT_TRUE(attach(kI82557));
    up();
    ifp->if_opackets = 0;
    chip.counters[0] = 10;
    chip.command(FXP_SCB_COMMAND_CU_DUMPRESET);
    // The tick finds the chip's command byte in use once, so it skips its dump request instead of
    // waiting.
    chip.busy_reads = 1;  // the command byte still shows a command at the tick
    const size_t commands = chip.commands.size();
    fxp_tick(sc);
    EXPECT_EQ(ifp->if_opackets, 10u);
    EXPECT_EQ(chip.commands.size(), commands);  // no dump asked for
    // No new dump has arrived, so the statistics area holds what the first tick left there. It
    // must have been zeroed, or the 10 packets would be counted again.
    fxp_tick(sc);
    EXPECT_EQ(ifp->if_opackets, 10u);
}

TEST_F(fxp_rig, sixteen_idle_ticks_reinitialise_with_option_flag_1) {
    const struct {
        bool link1;
        int ticks;
        bool reinit;
    } rows[] = {{true, 15, false}, {true, 16, true}, {false, 40, false}};
    for (auto& r : rows) {
        SCOPED_TRACE(r.ticks);
        if (&r != &rows[0]) next_rig();
        ASSERT_TRUE(attach(kI82557));
        if (r.link1) ifp->if_flags |= IFF_LINK1;
        up();
        const size_t configs = chip.configs.size();
        for (int i = 0; i < r.ticks; i++) {
            // The counters are all 0, so each dump reports no received frames and the tick counts
            // as idle.
            chip.command(FXP_SCB_COMMAND_CU_DUMPRESET);
            fxp_tick(sc);
        }
        EXPECT_EQ(chip.configs.size() > configs, r.reinit);
        // A frame resets the count.
        chip.counters[9] = 1;
        chip.command(FXP_SCB_COMMAND_CU_DUMPRESET);
        fxp_tick(sc);
        EXPECT_EQ(sc->rx_idle, 0);
    }
}

// ---- Interrupt, watchdog, ioctl.

TEST_F(fxp_rig, the_interrupt_only_acknowledges_while_not_running) {
    ASSERT_TRUE(attach(kI82557));
    // The interface is attached but not up, so the pending receive cause has to be acknowledged
    // without looking at the receive list.
    chip.statack = FXP_SCB_STATACK_FR;
    EXPECT_EQ(intr(), 1);
    EXPECT_EQ(chip.statack, 0);
    // With no cause pending the handler returns 0, meaning that the interrupt was not from this
    // chip, as a shared line requires.
    EXPECT_EQ(intr(), 0);
    sc->enabled = false;
    chip.statack = FXP_SCB_STATACK_FR;
    EXPECT_EQ(intr(), 0);
    // A disabled device must not be touched: the cause is still pending because the handler
    // returned before it reached the registers.
    EXPECT_EQ(chip.statack, FXP_SCB_STATACK_FR);
    // Enabled again so that TearDown detaches the device in its usual state.
    sc->enabled = true;
}

TEST_F(fxp_rig, the_watchdog_logs_counts_and_reinitialises) {
    ASSERT_TRUE(attach(kI82557));
    up();
    // Holds the command unit so that the frame and its no-op stay on the ring, as they would on a
    // hung chip.
    chip.hold_cu = true;
    send(make_frame(kPeer, 0x88b5, 100));
    fxp_start(ifp);
    EXPECT_EQ(sc->txpending, 2);
    // Released before the watchdog runs, because its reinitialisation issues commands that have to
    // complete.
    chip.hold_cu = false;
    const size_t configs = chip.configs.size();
    fxp_watchdog(ifp);
    EXPECT_NE(printed.find("fxp0: device timeout\n"), std::string::npos) << printed;
    EXPECT_EQ(ifp->if_oerrors, 1u);
    // Exactly one more configure command, so the chip was initialised once.
    EXPECT_EQ(chip.configs.size(), configs + 1);
    EXPECT_EQ(sc->txpending, 0);
    EXPECT_TRUE(ifp->if_flags & IFF_RUNNING);
}

struct drain_job {
    struct ifnet* ifp;
    uint8_t group[6];
    // Stays -1 until the ioctl returns, so a result of 0 shows that it finished and succeeded.
    int result = -1;
};

// Runs in its own kernel thread because the ioctl sleeps while packets are on the ring; called
// from the test directly, it would leave nobody to empty it.
void drain_ioctl(void* arg) {
    auto* j = static_cast<drain_job*>(arg);
    struct ifreq ifr {};
    ifr.ifr_addr.sa_len = sizeof ifr.ifr_addr;
    ifr.ifr_addr.sa_family = AF_UNSPEC;
    memcpy(ifr.ifr_addr.sa_data, j->group, 6);
    j->result = fxp_ioctl(j->ifp, SIOCADDMULTI, &ifr);
}

TEST_F(fxp_rig, a_multicast_change_waits_for_the_ring_and_a_reinitialisation_ends_the_wait) {
    ASSERT_TRUE(attach(kI82557));
    up();
    chip.hold_cu = true;
    send(make_frame(kPeer, 0x88b5, 100));
    fxp_start(ifp);
    ASSERT_EQ(sc->txpending, 2);

    drain_job j{ifp, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x07}};
    struct lwp* l = host::thread_start("mcast", drain_ioctl, &j, 100);
    host::run_ready();
    // The thread has run as far as it can and is asleep, since two slots are still pending.
    ASSERT_FALSE(host::thread_done(l));
    EXPECT_TRUE(sc->flags & FXPF_WAIT_DRAIN);
    // Meanwhile nothing new goes on the ring.
    send(make_frame(kPeer, 0x88b5, 100));
    fxp_start(ifp);
    // New packets stay in the interface queue while someone waits for the ring to drain; otherwise
    // a steady load could keep the sleeper waiting.
    EXPECT_EQ(sc->txpending, 2);
    EXPECT_EQ(ifp->if_snd.ifq_len, 1);
    // The test takes the frame back and frees it, so the reinitialisation does not send it and
    // TearDown's mbuf count comes out even.
    m_freem(if_dequeue(&ifp->if_snd));

    // The watchdog's reinitialisation empties the ring: the sleeper goes on
    // at once, without waiting for a time-out.
    chip.hold_cu = false;
    // Remembered so that the multicast command checked below is one issued from here on.
    const size_t mcs = chip.mcs.size();
    fxp_watchdog(ifp);
    host::run_ready();
    EXPECT_TRUE(host::thread_done(l));
    EXPECT_EQ(j.result, 0);
    EXPECT_FALSE(sc->flags & FXPF_WAIT_DRAIN);
    ASSERT_GT(chip.mcs.size(), mcs);
    EXPECT_EQ(chip.mcs.back().size(), 1u);
    host::run_all();
    intr();
}

TEST_F(fxp_rig, a_drain_sleeper_that_misses_its_wakeup_looks_again_after_a_tick) {
    ASSERT_TRUE(attach(kI82557));
    up();
    chip.hold_cu = true;
    send(make_frame(kPeer, 0x88b5, 100));
    fxp_start(ifp);
    drain_job j{ifp, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x08}};
    struct lwp* l = host::thread_start("mcast", drain_ioctl, &j, 100);
    host::run_ready();
    ASSERT_FALSE(host::thread_done(l));
    // The ring empties through a reclaim that wakes nobody.
    chip.hold_cu = false;
    chip.resume();
    // Called directly, not through fxp_intr, because the reclaim alone empties the ring without
    // waking the sleeper.
    fxp_txintr(sc);
    ASSERT_EQ(sc->txpending, 0);
    host::run_ready();
    EXPECT_FALSE(host::thread_done(l));
    // Advancing the clock by hz ticks, one second, lets the sleep time out. The thread then checks
    // the ring again and finds it empty.
    host::clock_advance(hz);
    host::run_ready();
    EXPECT_TRUE(host::thread_done(l));
    EXPECT_EQ(j.result, 0);
    if (!host::thread_done(l)) wakeup(sc);  // let a failed run end
    host::run_all();
    intr();
}

}  // namespace
