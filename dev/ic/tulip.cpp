// Tulip-family Ethernet controllers: the bus-independent chip core.
// Attach, reset and detach; the transmit and receive rings and the
// interrupt routine; initialisation, stop, the receive filters and the
// interface entry points.  The ROM, the media methods and the bus front end
// live in their own files and reach the chip through the state.

#include <stddef.h>
#include <stdint.h>

#include "dev/ic/tulipreg.h"
#include "dev/ic/tulipvar.h"

#include <machine/cpu.h>  // delay
#include <machine/intr.h>

#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pmf.h"
#include "sys/rnd.h"
#include "sys/sockio.h"
#include "sys/systm.h"
#include "sys/time.h"

#include "lib/libkern/libkern.h"
#include <machine/param.h>

// ---- Tables.

const char* const tlp_chip_names[TULIP_CHIP_NCODES] = {
    nullptr,
    "DE-425",
    "DECchip 21040",
    "DECchip 21041",
    "DECchip 21140",
    "DECchip 21140A",
    "DECchip 21142",
    "DECchip 21143",
    "Lite-On 82C168",
    "Lite-On 82C169",
    "Lite-On 82C115",
    "Macronix MX98713",
    "Macronix MX98713A",
    "Macronix MX98715",
    "Macronix MX98715A",
    "Macronix MX98715AEC-x",
    "Macronix MX98725",
    "Winbond 89C840F",
    "Davicom DM9102",
    "Davicom DM9102A",
    "ADMtek AL981",
    "ADMtek AN983",
    "ADMtek AN985",
    "ASIX AX88140",
    "ASIX AX88141",
    "Xircom X3201-3",
    "Conexant RS7112",
};

// The entries go up from the lowest threshold, each with the operating-mode bits that select it
// and the text tlp_intr prints. The null name ends the table: tlp_intr looks at entry txthresh + 1
// before it raises the index, so a table without that last entry would be read past its end.
const struct tlp_txthresh tlp_10_txthresh_tab[] = {
    {0x00000000u, "72 bytes"},
    {0x00004000u, "96 bytes"},
    {0x00008000u, "128 bytes"},
    {0x0000c000u, "160 bytes"},
    {0, nullptr},
};

const struct tlp_txthresh tlp_10_100_txthresh_tab[] = {
    {0x00000000u, "72/128 bytes"},
    {0x00004000u, "96/256 bytes"},
    {0x00008000u, "128/512 bytes"},
    {0x0000c000u, "160/1024 bytes"},
    {0x00200000u, "store and forward mode"},
    {0, nullptr},
};

// One step shorter than tlp_10_100_txthresh_tab, so store and forward is index 3 here and index 4
// there. The starting index in a parameter row therefore holds only for the table named in the
// same row.
const struct tlp_txthresh tlp_dm9102_txthresh_tab[] = {
    {0x00000000u, "72/128 bytes"},
    {0x00004000u, "96/256 bytes"},
    {0x00008000u, "128/512 bytes"},
    {0x00200000u, "store and forward mode"},
    {0, nullptr},
};

// Indexed by TLP_ST_TS of the status register in tlp_idle, so the position of a string is its
// meaning.
const char* const tlp_tx_state_names[8] = {
    "STOPPED",       "RUNNING - FETCH", "RUNNING - WAIT", "RUNNING - READING",
    "-- RESERVED --", "RUNNING - SETUP", "SUSPENDED",      "RUNNING - CLOSE",
};
const char* const tlp_rx_state_names[8] = {
    "STOPPED",   "RUNNING - FETCH", "RUNNING - CHECK", "RUNNING - WAIT",
    "SUSPENDED", "RUNNING - CLOSE", "RUNNING - FLUSH", "RUNNING - QUEUE",
};
// The DM9102 numbers its states differently: suspended is 7 here and 6 in the common transmit
// table, and 6 here against 4 for receive. tlp_idle picks both tables of a pair by chip, as mixing
// them would print wrong state names.
const char* const dm9102_tx_state_names[8] = {
    "STOPPED",
    "RUNNING - FETCH",
    "RUNNING - SETUP",
    "RUNNING - READING",
    "RUNNING - CLOSE - CLEAR OWNER",
    "RUNNING - WAIT",
    "RUNNING - CLOSE - WRITE STATUS",
    "SUSPENDED",
};
const char* const dm9102_rx_state_names[8] = {
    "STOPPED",
    "RUNNING - FETCH",
    "RUNNING - WAIT",
    "RUNNING - QUEUE",
    "RUNNING - CLOSE - CLEAR OWNER",
    "RUNNING - CLOSE - WRITE STATUS",
    "SUSPENDED",
    "RUNNING - FLUSH",
};

namespace {

// The values of a row are, in order: threshold table, filter routine, media status routine,
// pre-initialisation hook or null, whether descriptors are chained, transmit segments per packet,
// and the starting index in the threshold table. tlp_attach copies them into the state.
constexpr struct tlp_chip_params tlp_params_10 = {
    tlp_10_txthresh_tab, tlp_filter_setup, tlp_mii_statchg, nullptr, false, TLP_NTXSEGS, 0};
constexpr struct tlp_chip_params tlp_params_2114x = {
    tlp_10_100_txthresh_tab, tlp_filter_setup, tlp_mii_statchg, tlp_2114x_preinit, false, TLP_NTXSEGS, 0};
// Starts at index 4, store and forward. The next entry is the terminator, so an underrun never
// changes the threshold on these chips.
constexpr struct tlp_chip_params tlp_params_pnic = {
    tlp_10_100_txthresh_tab, tlp_filter_setup, tlp_mii_statchg, tlp_pnic_preinit, false, TLP_NTXSEGS, 4};
constexpr struct tlp_chip_params tlp_params_winb = {
    tlp_10_100_txthresh_tab, tlp_winb_filter_setup, tlp_winb_mii_statchg, nullptr, true, TLP_NTXSEGS, 0};
// Index 3 is store and forward in the DM9102 table, again the last step. With a single segment per
// packet, tlp_start copies each packet that is scattered or not word-aligned into one buffer.
constexpr struct tlp_chip_params tlp_params_dm9102 = {
    tlp_dm9102_txthresh_tab, tlp_filter_setup, tlp_dm9102_mii_statchg, tlp_dm9102_preinit, true, 1, 3};
constexpr struct tlp_chip_params tlp_params_admtek = {
    tlp_10_100_txthresh_tab, tlp_al981_filter_setup, tlp_mii_statchg, nullptr, false, TLP_NTXSEGS, 0};
constexpr struct tlp_chip_params tlp_params_asix = {
    tlp_10_100_txthresh_tab, tlp_asix_filter_setup, tlp_mii_statchg, tlp_asix_preinit, false, 1, 0};
// Chips with this row also get first and last segment bits on the setup frame; tlp_attach sets
// those by chip code, not from the row.
constexpr struct tlp_chip_params tlp_params_xircom = {
    tlp_10_100_txthresh_tab, tlp_filter_setup, tlp_mii_statchg, nullptr, false, 1, 0};

// The buffer length the chip is told: the cluster, rounded down to words.
constexpr uint32_t TLP_RXBUF_LEN = (TLP_RXBUF_SIZE - 1) & ~3u;

// Sets bits in a descriptor word.
inline void desc_or(volatile uint32_t& w, uint32_t bits) { w = w | bits; }

inline bool chip_is(const struct tlp_ctrl_state* sc, int a, int b) { return sc->chip == a || sc->chip == b; }

inline struct tlp_ctrl_state* ifp_sc(struct ifnet* ifp) { return static_cast<struct tlp_ctrl_state*>(ifp->if_softc); }

// Synchronises transmit descriptors [first, first + n) modulo the ring.
void tlp_txdesc_sync(struct tlp_ctrl_state* sc, int first, int n, int ops) {
    // A run that passes the end of the ring is synchronised in two pieces. With a ring of N
    // descriptors, first = N - 2 and n = 5, this syncs 2 descriptors at the end and leaves n = 3
    // from index 0 for the call below. It handles one wrap, so n must not exceed the ring size.
    if (first + n > TLP_NTXDESC) {
        TULIP_CDTXSYNC(sc, first, TLP_NTXDESC - first, ops);
        n -= TLP_NTXDESC - first;
        first = 0;
    }
    TULIP_CDTXSYNC(sc, first, n, ops);
}

const uint8_t* tlp_lladdr(struct tlp_ctrl_state* sc) {
    // The address comes from the interface's link-level entry, which ether_ifattach fills in, so
    // this can be used only once the attach has got that far. An address changed there later
    // reaches the chip with the next tlp_init.
    return reinterpret_cast<const uint8_t*>(CLLADDR(sc->ec.ec_if.if_sadl));
}

void tlp_txintr(struct tlp_ctrl_state* sc);
void tlp_rxintr(struct tlp_ctrl_state* sc);
int tlp_add_rxbuf(struct tlp_ctrl_state* sc, int idx);

}  // namespace

// Puts receive descriptor idx back to the chip around the slot's buffer.
static void tlp_init_rxdesc(struct tlp_ctrl_state* sc, int idx) {
    // The slot must already hold a loaded map, since its first segment gives the buffer address.
    // tlp_add_rxbuf calls this for a new buffer, tlp_init for one kept over a stop, and tlp_rxintr
    // to recycle a slot after each frame.
    struct tlp_rx_slot* rxs = &sc->rx_slots[idx];
    struct tlp_desc* d = &sc->control_data->tcd_rxdescs[idx];
    d->td_bufaddr1 = (uint32_t)rxs->rxs_dmamap->dm_segs[0].ds_addr;
    // The second address is the next descriptor, the last one pointing back to the first. It
    // serves as a link on chained chips; on the others the end-of-ring bit in the last control
    // word makes the chip wrap.
    d->td_bufaddr2 = (uint32_t)TULIP_CDRXADDR(sc, TLP_NEXTRX(idx));
    d->td_ctl = sc->tdctl_ch | TLP_RXBUF_LEN | (idx == TLP_NRXDESC - 1 ? sc->tdctl_er : 0);
    // The owner bit is stored after the addresses and the control word: once the chip sees it, it
    // may use all of them, and the driver must leave the descriptor alone until the bit is clear
    // again.
    d->td_status = TDSTAT_OWN | TDSTAT_RX_FSLS;
    TULIP_CDRXSYNC(sc, idx, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

const char* tlp_chip_name(int chip) {
    // Shared by all calls, so the text for one unknown code lasts only until the next unknown code
    // is looked up. Code 0 has a null name in the table and ends up here too.
    static char unknown[256];
    if (chip < 0 || chip >= TULIP_CHIP_NCODES || tlp_chip_names[chip] == nullptr) {
        kern::snprintf(unknown, sizeof unknown, "[unknown 0x%x]", chip);
        return unknown;
    }
    return tlp_chip_names[chip];
}

// Never returns null: a code without a case of its own, even one out of range, gets the 2114x row.
// A new chip that differs from the 2114x in its filter, thresholds or ring mode needs a case here.
const struct tlp_chip_params* tlp_chip_params_for(int chip) {
    switch (chip) {
        case TULIP_CHIP_DE425:
        case TULIP_CHIP_21040:
        case TULIP_CHIP_21041: return &tlp_params_10;
        case TULIP_CHIP_82C168:
        case TULIP_CHIP_82C169: return &tlp_params_pnic;
        case TULIP_CHIP_WB89C840F: return &tlp_params_winb;
        case TULIP_CHIP_DM9102:
        case TULIP_CHIP_DM9102A: return &tlp_params_dm9102;
        case TULIP_CHIP_AL981:
        case TULIP_CHIP_AN983:
        case TULIP_CHIP_AN985: return &tlp_params_admtek;
        case TULIP_CHIP_AX88140:
        case TULIP_CHIP_AX88141: return &tlp_params_asix;
        case TULIP_CHIP_X3201_3: return &tlp_params_xircom;
        default: return &tlp_params_2114x;
    }
}

// ---- Attach, reset, detach.

// Frees what the slots or jobs still hold and destroys their maps; the
// attach's unwinding and the detach share it.
template <class Slot>
static void tlp_destroy_maps(struct tlp_ctrl_state* sc, Slot* slots, int n, struct mbuf* Slot::*mbuf,
                             bus_dmamap_t Slot::*map) {
    // Mbuf and map are judged separately. A slot with an mbuf has a loaded map, which is unloaded
    // before the mbuf is freed; a null map was never created. That lets a half-finished attach
    // pass the whole array, provided the slots it did not reach are still zero. The pointers are
    // cleared so that a second pass finds nothing.
    for (int i = 0; i < n; i++) {
        Slot* s = &slots[i];
        if (s->*mbuf != nullptr) {
            bus_dmamap_unload(sc->dmat, s->*map);
            m_freem(s->*mbuf);
            s->*mbuf = nullptr;
        }
        if (s->*map != nullptr) {
            bus_dmamap_destroy(sc->dmat, s->*map);
            s->*map = nullptr;
        }
    }
}

// Returns 0 or an errno with the resources it took released. The caller must have set the chip
// code, device, DMA tag, name, media methods and register access in the state beforehand, as they
// are used here unchecked. DMA memory and maps come first, because they can fail and unwind;
// registration with the network stack follows, when nothing can fail the attach any more.
int tlp_attach(struct tlp_ctrl_state* sc, const uint8_t* enaddr) {
    struct ifnet* ifp = &sc->ec.ec_if;
    int error, i, rseg;

    callout_init(&sc->nway_callout, 0);
    callout_init(&sc->tick_callout, 0);

    const struct tlp_chip_params* p = tlp_chip_params_for(sc->chip);
    sc->txth = p->txth;
    sc->txthresh = p->txthresh;
    sc->filter_setup = p->filter_setup;
    sc->statchg = p->statchg;
    sc->preinit = p->preinit;
    // Zero for the other chips, so tlp_filter_setup can OR it in without a test.
    sc->setup_fsls = sc->chip == TULIP_CHIP_X3201_3 ? (TDCTL_Tx_FS | TDCTL_Tx_LS) : 0;
    // Exactly one of the two values is non-zero. Later code ORs tdctl_ch into every descriptor and
    // tdctl_er into the last one without asking for the mode, and tlp_intr tells the modes apart
    // by tdctl_er.
    if (p->chain) {
        sc->tdctl_ch = TDCTL_CH;
        sc->tdctl_er = 0;
    } else {
        sc->tdctl_ch = 0;
        sc->tdctl_er = TDCTL_ER;
    }
    // Makes tlp_start request the completion interrupt on the first descriptor of a batch's last
    // packet as well as on its last one.
    if (sc->chip == TULIP_CHIP_WB89C840F) sc->flags |= tlpf::ic_first_segment;

    sc->bitbang_ops = &tlp_sio_mii_bitbang_ops;
    tlp_txq_init(&sc->tx_freeq);
    tlp_txq_init(&sc->tx_dirtyq);

    void* kva = nullptr;
    if ((error = bus_dmamem_alloc(sc->dmat, sizeof(struct tlp_control_area), PAGE_SIZE, 0, &sc->cdseg, 1, &rseg,
                                  0)) != 0) {
        aprint_error_dev(sc->dev, "unable to allocate control data, error = %d\n", error);
        goto fail_0;
    }
    sc->cdnseg = rseg;
    if ((error = bus_dmamem_map(sc->dmat, &sc->cdseg, sc->cdnseg, sizeof(struct tlp_control_area), &kva,
                                BUS_DMA_COHERENT)) != 0) {
        aprint_error_dev(sc->dev, "unable to map control data, error = %d\n", error);
        goto fail_1;
    }
    sc->control_data = static_cast<struct tlp_control_area*>(kva);
    // One segment of the full size: the chip gets descriptor and setup-frame addresses computed
    // from a single base, so the control area must be contiguous on the bus.
    if ((error = bus_dmamap_create(sc->dmat, sizeof(struct tlp_control_area), 1, sizeof(struct tlp_control_area),
                                   0, 0, &sc->cddmamap)) != 0) {
        sc->cddmamap = nullptr;
        aprint_error_dev(sc->dev, "unable to create control data DMA map, error = %d\n", error);
        goto fail_2;
    }
    if ((error = bus_dmamap_load(sc->dmat, sc->cddmamap, sc->control_data, sizeof(struct tlp_control_area),
                                 nullptr, 0)) != 0) {
        aprint_error_dev(sc->dev, "unable to load control data DMA map, error = %d\n", error);
        goto fail_3;
    }

    // Read again by tlp_start, where a value of 1 turns on the alignment test. The transmit maps
    // are created with the same limit, so a packet with more pieces fails to load and is copied.
    sc->ntxsegs = p->ntxsegs;
    for (i = 0; i < TLP_TXQUEUELEN; i++) {
        if ((error = bus_dmamap_create(sc->dmat, TLP_TXBUF_SIZE, sc->ntxsegs, TLP_TXBUF_SIZE, 0, 0,
                                       &sc->tx_jobs[i].txs_dmamap)) != 0) {
            // Clearing the pointer of the failed map tells tlp_destroy_maps that there is nothing
            // to destroy in this slot.
            sc->tx_jobs[i].txs_dmamap = nullptr;
            aprint_error_dev(sc->dev, "unable to create tx DMA map %d, error = %d\n", i, error);
            goto fail_4;
        }
    }
    for (i = 0; i < TLP_NRXDESC; i++) {
        if ((error = bus_dmamap_create(sc->dmat, TLP_RXBUF_SIZE, 1, TLP_RXBUF_SIZE, 0, 0,
                                       &sc->rx_slots[i].rxs_dmamap)) != 0) {
            sc->rx_slots[i].rxs_dmamap = nullptr;
            aprint_error_dev(sc->dev, "unable to create rx DMA map %d, error = %d\n", i, error);
            goto fail_5;
        }
        sc->rx_slots[i].rxs_mbuf = nullptr;
    }

    // Set once the last step that can fail is done. tlp_detach does nothing without this flag,
    // since a failed attach has already cleaned up after itself.
    sc->flags |= tlpf::attached;
    tlp_reset(sc);

    aprint_normal_dev(sc->dev, "%s%sEthernet address %s\n", sc->name, sc->name[0] != '\0' ? ", " : "",
                      ether_sprintf(enaddr));

    // Adapters with this address prefix get over-long receive frames cut down in tlp_rxintr.
    if (enaddr[0] == 0x00 && enaddr[1] == 0x03 && enaddr[2] == 0xff) sc->flags |= tlpf::trim_long_frames;

    (*sc->mediasw->init)(sc);

    // The name, state pointer and entry points are filled in before if_attach, because the stack
    // may use them as soon as the interface is registered.
    strlcpy(ifp->if_xname, device_xname(sc->dev), IFNAMSIZ);
    ifp->if_softc = sc;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_ioctl = tlp_ioctl;
    ifp->if_start = tlp_start;
    ifp->if_watchdog = tlp_watchdog;
    ifp->if_init = tlp_init;
    ifp->if_stop = tlp_stop;
    sc->ec.ec_capabilities |= ETHERCAP_VLAN_MTU;
    // The baseline for tlp_ifflags_cb, which compares the interface flags with this copy to find
    // what changed.
    sc->if_flags_seen = (uint16_t)ifp->if_flags;

    if_attach(ifp);
    ether_ifattach(ifp, enaddr);
    ether_set_ifflags_cb(&sc->ec, tlp_ifflags_cb);

    rnd_attach_source(&sc->rnd_source, device_xname(sc->dev), RND_TYPE_NET, 0);

    // A failed power registration is only logged; the interface works without it and the attach
    // still returns 0.
    if (pmf_device_register1(sc->dev, nullptr, nullptr, nullptr))
        pmf_class_network_register(sc->dev, ifp);
    else
        aprint_error_dev(sc->dev, "couldn't establish power handler\n");
    return 0;

// The labels undo the steps in reverse, each falling into the next. A failure jumps to the label
// that releases what was obtained before it: a transmit map failure enters at fail_4, leaves the
// receive slots alone, and goes on to the control area and the callouts.
fail_5:
    tlp_destroy_maps(sc, sc->rx_slots, TLP_NRXDESC, &tlp_rx_slot::rxs_mbuf, &tlp_rx_slot::rxs_dmamap);
fail_4:
    tlp_destroy_maps(sc, sc->tx_jobs, TLP_TXQUEUELEN, &tlp_tx_job::txs_mbuf, &tlp_tx_job::txs_dmamap);
    bus_dmamap_unload(sc->dmat, sc->cddmamap);
fail_3:
    bus_dmamap_destroy(sc->dmat, sc->cddmamap);
    sc->cddmamap = nullptr;
fail_2:
    bus_dmamem_unmap(sc->dmat, sc->control_data, sizeof(struct tlp_control_area));
    sc->control_data = nullptr;
fail_1:
    bus_dmamem_free(sc->dmat, &sc->cdseg, sc->cdnseg);
fail_0:
    callout_destroy(&sc->nway_callout);
    callout_destroy(&sc->tick_callout);
    return error;
}

// Only deactivation is supported. The interface is shut off towards the stack here; nothing is
// freed, that is left to tlp_detach.
int tlp_activate(device_t self, int act) {
    struct tlp_ctrl_state* sc = static_cast<struct tlp_ctrl_state*>(device_private(self));
    switch (act) {
        case DEVICE_DEACTIVATE: if_deactivate(&sc->ec.ec_if); return 0;
        default: return EOPNOTSUPP;
    }
}

int tlp_detach(struct tlp_ctrl_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    // Covers a device whose attach failed and a second detach, as the flag is cleared at the end.
    if ((sc->flags & tlpf::attached) == 0) return 0;

    {
        // The stop runs with network interrupts blocked, so tlp_intr cannot walk the rings while
        // they are emptied. The scope ends before the waits below.
        splnet_scope g;
        tlp_stop(ifp, 1);
    }
    // Stopping is not enough here: callout_halt also waits for a handler that is already running,
    // which would otherwise touch state that is about to go away. tlp_stop does not touch
    // nway_callout at all, so this is where it ends.
    callout_halt(&sc->tick_callout, nullptr);
    callout_halt(&sc->nway_callout, nullptr);
    callout_destroy(&sc->tick_callout);
    callout_destroy(&sc->nway_callout);

    if (sc->flags & tlpf::has_mii) mii_detach(&sc->mii, MII_PHY_ANY, MII_OFFSET_ANY);
    ifmedia_delete_instance(&sc->mii.media, IFM_INST_ANY);

    rnd_detach_source(&sc->rnd_source);
    ether_ifdetach(ifp);
    if_detach(ifp);

    // tlp_stop with disable set has already freed the mbufs, so these two calls normally just
    // destroy the maps. They come after the interface is detached, when no packet can enter the
    // rings any more.
    tlp_destroy_maps(sc, sc->rx_slots, TLP_NRXDESC, &tlp_rx_slot::rxs_mbuf, &tlp_rx_slot::rxs_dmamap);
    tlp_destroy_maps(sc, sc->tx_jobs, TLP_TXQUEUELEN, &tlp_tx_job::txs_mbuf, &tlp_tx_job::txs_dmamap);
    bus_dmamap_unload(sc->dmat, sc->cddmamap);
    bus_dmamap_destroy(sc->dmat, sc->cddmamap);
    bus_dmamem_unmap(sc->dmat, sc->control_data, sizeof(struct tlp_control_area));
    bus_dmamem_free(sc->dmat, &sc->cdseg, sc->cdnseg);

    pmf_device_deregister(sc->dev);

    if (sc->srom != nullptr) kern_free(sc->srom);
    sc->srom = nullptr;
    sc->flags &= ~tlpf::attached;
    return 0;
}

// Resets the chip and waits up to 1000 rounds of 10 microseconds, about 10 ms, for the reset bit
// to clear. A reset that does not finish is logged but not reported to the caller. The register
// contents are lost, so everything in the chip has to be programmed again, which tlp_init does.
void tlp_reset(struct tlp_ctrl_state* sc) {
    TULIP_WRITE(sc, TLP_CSR_BUSMODE, TLP_BM_SWR);
    // These chips leave the reset bit set until software clears it.
    if (sc->chip == TULIP_CHIP_AX88140 || sc->chip == TULIP_CHIP_AX88141 || sc->chip == TULIP_CHIP_X3201_3 ||
        sc->chip == TULIP_CHIP_RS7112) {
        delay(10);
        TULIP_WRITE(sc, TLP_CSR_BUSMODE, 0);
    }
    int i;
    for (i = 0; i < 1000; i++) {
        delay(10);
        if ((TULIP_READ(sc, TLP_CSR_BUSMODE) & TLP_BM_SWR) == 0) break;
    }
    if (TULIP_READ(sc, TLP_CSR_BUSMODE) & TLP_BM_SWR) aprint_error_dev(sc->dev, "reset failed to complete\n");
    // The chip gets a further millisecond before the board's own reset hook, if there is one,
    // touches it.
    delay(1000);
    if (sc->reset != nullptr) (*sc->reset)(sc);
}

// ---- Transmit.

void tlp_start(struct ifnet* ifp) {
    // Moves packets from the send queue to the ring until the queue, the jobs or the descriptors
    // run out. All packets of one call form a batch that the chip sees at once: the owner bit of
    // the very first descriptor is held back until the rest is ready.
    struct tlp_ctrl_state* sc = ifp_sc(ifp);

    // A filter change is waiting for the ring to drain. New packets would keep the transmit queue
    // busy and postpone it, so output is held until tlp_txintr clears the flag and tlp_intr runs
    // the filter setup.
    if (sc->flags & tlpf::setup_wanted) ifp->if_flags |= IFF_OACTIVE;
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING) return;

    // Without link the 2114x's own negotiation holds packets back until
    // the queue grows.
    if (sc->tick == tlp_2114x_nway_tick && (sc->flags & tlpf::link_up) == 0 && ifp->if_snd.ifq_len < 10) return;

    // Remembered for the end of the batch: ofree shows whether anything was queued, and firsttx is
    // the descriptor whose owner bit is withheld.
    const int ofree = sc->txfree;
    const int firsttx = sc->txnext;
    struct tlp_tx_job* last_job = nullptr;

    for (;;) {
        if (tlp_txq_empty(&sc->tx_freeq) || sc->txfree == 0) {
            ifp->if_flags |= IFF_OACTIVE;
            break;
        }

        // The packet is only looked at here. Each failure below leaves the loop with it still at
        // the head of the send queue, so nothing is lost or sent out of order.
        struct mbuf* m0 = if_snd_poll(ifp);
        if (m0 == nullptr) break;

        struct tlp_tx_job* txs = tlp_txq_first(&sc->tx_freeq);
        bus_dmamap_t dmamap = txs->txs_dmamap;
        struct mbuf* m = nullptr;

        // Chips that take a single segment also need it to start on a word boundary, and a fresh
        // mbuf gives both. A packet in one piece at an address ending in 2 is copied for its
        // alignment; one in several pieces is copied because the one-segment map refuses it.
        bool copy = sc->ntxsegs == 1 && (mtod(m0, uintptr_t) & 3) != 0;
        if (!copy &&
            bus_dmamap_load_mbuf(sc->dmat, dmamap, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT) != 0)
            copy = true;
        if (copy) {
            m = m_gethdr(MBUF_NOWAIT, MT_DATA);
            if (m == nullptr) {
                aprint_error_dev(sc->dev, "unable to allocate Tx mbuf\n");
                break;
            }
            // A packet that fits the header mbuf needs no cluster.
            if (m0->m_pkthdr.pktlen > MHLEN) {
                m_clget(m, MBUF_NOWAIT);
                if ((m->m_flags & M_EXT) == 0) {
                    aprint_error_dev(sc->dev, "unable to allocate Tx cluster\n");
                    m_freem(m);
                    break;
                }
            }
            m_copydata(m0, 0, m0->m_pkthdr.pktlen, mtod(m, void*));
            m->m_pkthdr.pktlen = m->m_len = m0->m_pkthdr.pktlen;
            int error = bus_dmamap_load_mbuf(sc->dmat, dmamap, m, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
            if (error) {
                aprint_error_dev(sc->dev, "unable to load Tx buffer, error = %d\n", error);
                m_freem(m);
                break;
            }
        }

        if (dmamap->dm_nsegs > sc->txfree) {
            // Not enough room: leave the packet queued for the next
            // completion.
            ifp->if_flags |= IFF_OACTIVE;
            // The packet stays queued, so its mapping has to go: the same job and map are used
            // again by the next attempt. A copy made above is discarded as well.
            bus_dmamap_unload(sc->dmat, dmamap);
            if (m != nullptr) m_freem(m);
            break;
        }

        (void)if_snd_dequeue(ifp);
        // From here the copy takes the place of the original, which is no longer needed. The job
        // below frees whichever of the two m0 names.
        if (m != nullptr) {
            m_freem(m0);
            m0 = m;
        }

        bus_dmamap_sync(sc->dmat, dmamap, 0, dmamap->dm_mapsize, BUS_DMASYNC_PREWRITE);

        int nexttx = sc->txnext, lasttx = nexttx;
        const int pkt_first = sc->txnext;
        for (int seg = 0; seg < dmamap->dm_nsegs; seg++, nexttx = TLP_NEXTTX(nexttx)) {
            struct tlp_desc* d = &sc->control_data->tcd_txdescs[nexttx];
            // The descriptors after the first may belong to the chip at once, since it cannot get
            // past firsttx. Example: a batch starts at 5 with two packets of 2 and 3 segments; 6
            // to 9 are marked owned here, and 5 last, after the loop.
            d->td_status = nexttx == firsttx ? 0 : TDSTAT_OWN;
            d->td_bufaddr1 = (uint32_t)dmamap->dm_segs[seg].ds_addr;
            d->td_ctl = ((uint32_t)dmamap->dm_segs[seg].ds_len & TDCTL_SIZE1_MASK) | sc->tdctl_ch |
                        (nexttx == TLP_NTXDESC - 1 ? sc->tdctl_er : 0);
            lasttx = nexttx;
        }
        // The first and last marks are added after the loop because only then is lasttx known. A
        // packet with one segment gets both on the same descriptor.
        desc_or(sc->control_data->tcd_txdescs[pkt_first].td_ctl, TDCTL_Tx_FS);
        desc_or(sc->control_data->tcd_txdescs[lasttx].td_ctl, TDCTL_Tx_LS);
        tlp_txdesc_sync(sc, pkt_first, dmamap->dm_nsegs, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

        // The job keeps what tlp_txintr needs later: the mbuf to free, the last descriptor, whose
        // owner bit shows completion, and the number of descriptors to give back. A non-null mbuf
        // also sets packets apart from the setup frame.
        txs->txs_mbuf = m0;
        txs->txs_firstdesc = pkt_first;
        txs->txs_lastdesc = lasttx;
        txs->txs_ndescs = dmamap->dm_nsegs;
        sc->txfree -= dmamap->dm_nsegs;
        sc->txnext = nexttx;
        tlp_txq_remove_head(&sc->tx_freeq);
        tlp_txq_append(&sc->tx_dirtyq, txs);
        last_job = txs;

        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);
    }

    if (sc->txfree == 0) ifp->if_flags |= IFF_OACTIVE;

    // Also reached after a failure in the middle of a batch: packets queued before it must still
    // go to the chip, while an empty batch must not touch the ring or the timer.
    if (sc->txfree != ofree && last_job != nullptr) {
        // One completion interrupt for the batch, on its last descriptor.
        struct tlp_desc* ld = &sc->control_data->tcd_txdescs[last_job->txs_lastdesc];
        desc_or(ld->td_ctl, TDCTL_Tx_IC);
        TULIP_CDTXSYNC(sc, last_job->txs_lastdesc, 1, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        if ((sc->flags & tlpf::ic_first_segment) && last_job->txs_firstdesc != last_job->txs_lastdesc) {
            desc_or(sc->control_data->tcd_txdescs[last_job->txs_firstdesc].td_ctl, TDCTL_Tx_IC);
            TULIP_CDTXSYNC(sc, last_job->txs_firstdesc, 1, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        }
        // Hand the batch over: its first owner bit goes last.
        desc_or(sc->control_data->tcd_txdescs[firsttx].td_status, TDSTAT_OWN);
        TULIP_CDTXSYNC(sc, firsttx, 1, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        TULIP_WRITE(sc, TLP_CSR_TXPOLL, 1);
        // Five seconds for the chip to make progress; tlp_txintr cancels the timer when the ring
        // is empty.
        ifp->if_timer = 5;
    }
}

// Runs when the transmit timer expires. It reports what was outstanding and then recovers in the
// same way in all cases: tlp_init drops the jobs on the ring and restarts the chip, and tlp_start
// goes on with the packets still in the send queue. Only lost packets count as output errors, not
// a setup frame on its own.
void tlp_watchdog(struct ifnet* ifp) {
    struct tlp_ctrl_state* sc = ifp_sc(ifp);
    // The setup frame is itself a job on the dirty queue: count packets.
    bool dirty = false;
    for (struct tlp_tx_job* txs : islist<&tlp_tx_job::txs_next>(sc->tx_dirtyq.sqh_first))
        if (txs->txs_mbuf != nullptr) dirty = true;
    const bool setup = (sc->flags & tlpf::setup_busy) != 0;
    if (setup && dirty) {
        kern::printf("%s: filter setup and transmit timeout\n", device_xname(sc->dev));
        ifp->if_oerrors++;
    } else if (dirty) {
        kern::printf("%s: transmit timeout\n", device_xname(sc->dev));
        ifp->if_oerrors++;
    } else if (setup) {
        kern::printf("%s: filter setup timeout\n", device_xname(sc->dev));
    } else {
        kern::printf("%s: spurious watchdog timeout\n", device_xname(sc->dev));
    }
    (void)tlp_init(ifp);
    tlp_start(ifp);
}

// ---- Interrupts.

int tlp_intr(void* arg) {
    // Each round reads the status word, acknowledges it and serves all its causes. The loop ends
    // when no enabled cause is left, after a receive overrun, or after a restart of the chip.
    // Returns 1 if something was served and 0 otherwise, so that a shared line can be passed on.
    struct tlp_ctrl_state* sc = static_cast<struct tlp_ctrl_state*>(arg);
    struct ifnet* ifp = &sc->ec.ec_if;
    uint32_t status = 0;
    int handled = 0;

    // A stopped interface has its rings torn down or not yet built, so the interrupt is left to
    // other devices on the line.
    if ((ifp->if_flags & IFF_RUNNING) == 0 || !device_is_active(sc->dev)) return 0;

    const bool dm9102 = chip_is(sc, TULIP_CHIP_DM9102, TULIP_CHIP_DM9102A);
    // Interrupts stay off on the DM9102 during the loop and are enabled again after it, before the
    // final tlp_start.
    if (dm9102) TULIP_WRITE(sc, TLP_CSR_INTEN, 0);

    for (;;) {
        status = TULIP_READ(sc, TLP_CSR_STATUS);
        if (status == 0) break;
        // Acknowledged before the rings are looked at: a frame that completes during the work
        // below raises the bit again and gets another round, where a later acknowledgement would
        // wipe it out.
        TULIP_WRITE(sc, TLP_CSR_STATUS, status);
        if ((status & sc->inten) == 0) break;

        const uint32_t rxstatus = status & sc->rxint_mask;
        const uint32_t txstatus = status & sc->txint_mask;
        bool overrun = false;

        if (rxstatus) {
            tlp_rxintr(sc);
            if (rxstatus & TLP_ST_RWT) kern::printf("%s: receive watchdog timeout\n", device_xname(sc->dev));
            if (rxstatus & TLP_ST_RU) {
                kern::printf("%s: receive ring overrun\n", device_xname(sc->dev));
                // Chain-mode chips lose their place: restart them at rxptr.
                if (sc->tdctl_er != TDCTL_ER) {
                    // Only the receiver is stopped. tlp_idle leaves sc->opmode as it is, so
                    // writing that value back two lines down starts it again at the new list
                    // address.
                    tlp_idle(sc, TLP_OM_SR);
                    TULIP_WRITE(sc, TLP_CSR_RXLIST, (uint32_t)TULIP_CDRXADDR(sc, sc->rxptr));
                    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
                }
                TULIP_WRITE(sc, TLP_CSR_RXPOLL, 1);
                overrun = true;
            }
        }

        // After an overrun the loop ends with this word, but every cause it
        // carries is served: the word is acknowledged already, so a cause
        // left here gets no second interrupt (a filter change waiting for
        // the ring to drain would wait forever, a stopped chip stay so).
        if (txstatus) {
            tlp_txintr(sc);
            // The ring may just have drained. If it has not, tlp_filter_setup sets the flag again
            // and waits for the next completion.
            if (sc->flags & tlpf::setup_wanted) (*sc->filter_setup)(sc);
            if (txstatus & TLP_ST_TJT) kern::printf("%s: transmit jabber timeout\n", device_xname(sc->dev));
            // An underrun means the chip began sending before enough of the frame had arrived. The
            // next step is taken only if the table has one; at the last entry the threshold stays
            // and the underrun is only counted as an output error.
            if ((txstatus & TLP_ST_UNF) && sc->txth[sc->txthresh + 1].txth_name != nullptr) {
                // The transmitter is stopped while the threshold bits change, and the write of
                // sc->opmode below starts it again. Example: index 1, 96/256 bytes, clears the old
                // bits, moves to index 2 and reports 128/512 bytes.
                tlp_idle(sc, TLP_OM_ST);
                sc->opmode &= ~TLP_OM_TXTHRESH_BITS;
                sc->txthresh++;
                sc->opmode |= sc->txth[sc->txthresh].txth_opmode;
                kern::printf("%s: transmit underrun; new threshold: %s\n", device_xname(sc->dev),
                       sc->txth[sc->txthresh].txth_name);
                TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
            }
        }

        if (status & (TLP_ST_TPS | TLP_ST_RPS)) {
            if (status & TLP_ST_TPS) kern::printf("%s: transmit process stopped\n", device_xname(sc->dev));
            if (status & TLP_ST_RPS) kern::printf("%s: receive process stopped\n", device_xname(sc->dev));
            (void)tlp_init(ifp);
            handled = 1;
            break;
        }

        if (status & TLP_ST_FBE) {
            const char* str;
            switch (status & TLP_ST_EB_MASK) {
                case TLP_ST_EB_PARITY: str = "parity error"; break;
                case TLP_ST_EB_MABT: str = "master abort"; break;
                case TLP_ST_EB_TABT: str = "target abort"; break;
                default: str = "unknown error"; break;
            }
            aprint_error_dev(sc->dev, "fatal system error: %s\n", str);
            (void)tlp_init(ifp);
            handled = 1;
            break;
        }

        handled = 1;
        if (overrun) break;
    }

    if (dm9102) TULIP_WRITE(sc, TLP_CSR_INTEN, sc->inten);

    // Completions may have freed descriptors and cleared IFF_OACTIVE, so waiting packets get their
    // chance now.
    tlp_start(ifp);

    if (handled) {
        rnd_add_uint32(&sc->rnd_source, status);
        return 1;
    }
    return 0;
}

namespace {

// Not inlined: the benchmark profiles it as the receive path.
__attribute__((noinline)) void tlp_rxintr(struct tlp_ctrl_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    int i;

    // With VLAN frames enabled a different mask is used, because a tagged frame may be longer than
    // a plain one. Without an MII, its error bit means nothing and is masked out.
    uint32_t errors = (sc->ec.ec_capenable & ETHERCAP_VLAN_MTU) ? TLP_RX_ERRMASK_VLAN : TLP_RX_ERRMASK;
    if ((sc->flags & tlpf::has_mii) == 0) errors &= ~TDSTAT_RX_RE;

    // Starts where the last call stopped and walks the ring until it meets a descriptor the chip
    // still owns. Each descriptor passed is handed back by tlp_init_rxdesc, whether its frame was
    // good, broken or dropped for want of memory, so the ring keeps its full size.
    for (i = sc->rxptr;; i = TLP_NEXTRX(i)) {
        struct tlp_rx_slot* rxs = &sc->rx_slots[i];
        TULIP_CDRXSYNC(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        const uint32_t rxstat = sc->control_data->tcd_rxdescs[i].td_status;
        if (rxstat & TDSTAT_OWN) break;

        // A frame over several descriptors is more than a buffer holds.
        if ((rxstat & TDSTAT_RX_FSLS) != TDSTAT_RX_FSLS) {
            kern::printf("%s: incoming packet spilled, resetting\n", device_xname(sc->dev));
            (void)tlp_init(ifp);
            // Returns without storing i: tlp_init has rebuilt the ring and set rxptr to 0, and the
            // old index would point the driver at the wrong slot.
            return;
        }

        if (rxstat & TDSTAT_RX_CS) ifp->if_collisions++;

        if ((rxstat & TDSTAT_ES) && (rxstat & errors)) {
            ifp->if_ierrors++;
            static const struct {
                uint32_t bit;
                const char* what;
            } rx_errors[] = {
                {TDSTAT_RX_DE, "descriptor error"}, {TDSTAT_RX_RF, "runt frame"}, {TDSTAT_RX_TL, "frame too long"},
                {TDSTAT_RX_RE, "MII error"},        {TDSTAT_RX_DB, "dribbling bit"}, {TDSTAT_RX_CE, "CRC error"},
            };
            for (const auto& e : rx_errors)
                if (rxstat & errors & e.bit) aprint_error_dev(sc->dev, "receive error: %s\n", e.what);
            // The buffer never leaves its slot, so dropping a frame takes no more than giving the
            // descriptor back.
            tlp_init_rxdesc(sc, i);
            continue;
        }

        // The length is the chip's word: one that cannot lie in the buffer
        // given to it, or is shorter than the CRC, is a broken descriptor.
        const uint32_t flen = TDSTAT_RX_LENGTH(rxstat);
        if (flen > TLP_RXBUF_LEN || flen < TLP_MIN_RXLEN) {
            ifp->if_ierrors++;
            tlp_init_rxdesc(sc, i);
            continue;
        }

        // The buffer's syncs cover the bytes the chip wrote: the rest of it
        // has stayed out of the cache since the last pre-read sync, as the
        // copy reads no further.
        bus_dmamap_sync(sc->dmat, rxs->rxs_dmamap, 0, flen, BUS_DMASYNC_POSTREAD);

        const int len = (int)flen - ETHER_CRC_LEN;

        // The frame is copied into a new mbuf and the mapped cluster stays with the slot. A
        // shortage of memory thus costs a frame, never a receive buffer. The 2 bytes taken off
        // MHLEN are the alignment offset applied below.
        struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
        if (m != nullptr && len > MHLEN - 2) {
            m_clget(m, MBUF_NOWAIT);
            if ((m->m_flags & M_EXT) == 0) {
                m_freem(m);
                m = nullptr;
            }
        }
        if (m == nullptr) {
            ifp->if_ierrors++;
            bus_dmamap_sync(sc->dmat, rxs->rxs_dmamap, 0, flen, BUS_DMASYNC_PREREAD);
            tlp_init_rxdesc(sc, i);
            continue;
        }
        // The header then ends at offset 2 + 14 = 16, which puts the IP header on a four-byte
        // boundary.
        m->m_data += 2;  // align the payload after the 14-byte header
        memcpy(mtod(m, void*), mtod(rxs->rxs_mbuf, const void*), (size_t)len);
        tlp_init_rxdesc(sc, i);
        bus_dmamap_sync(sc->dmat, rxs->rxs_dmamap, 0, flen, BUS_DMASYNC_PREREAD);

        ifp->if_ipackets++;
        m->m_pkthdr.rcvif = ifp;
        m->m_pkthdr.pktlen = m->m_len = len;

        // With an MTU of 1500 a plain frame is cut to 1514 bytes and a VLAN frame to 1518. The
        // type field is read only for frames longer than the plain limit, so bytes 12 and 13 are
        // there.
        if ((sc->flags & tlpf::trim_long_frames) && len > (int)ifp->if_mtu + ETHER_HDR_LEN) {
            const uint8_t* f = mtod(m, const uint8_t*);
            const uint16_t etype = (uint16_t)(f[12] << 8 | f[13]);
            int limit = (int)ifp->if_mtu + ETHER_HDR_LEN;
            if (etype == ETHERTYPE_VLAN)
                limit += ETHER_VLAN_ENCAP_LEN;
            else if (etype == ETHERTYPE_PPPOE)
                limit += ETHER_PPPOE_ENCAP_LEN;
            if (len > limit) m->m_pkthdr.pktlen = m->m_len = limit;
        }

        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);

        // Hash-only filtering passes unicast frames for other stations.
        const uint8_t* dst = mtod(m, const uint8_t*);
        // Such a frame has been counted and shown to the packet filter already; only the stack
        // does not get it. In promiscuous mode it is wanted and passes.
        if (sc->filtmode == TDCTL_Tx_FT_HASHONLY && (ifp->if_flags & IFF_PROMISC) == 0 &&
            !ETHER_IS_MULTICAST(dst) && memcmp(dst, tlp_lladdr(sc), ETHER_ADDR_LEN) != 0) {
            m_freem(m);
            continue;
        }
        (*ifp->if_input)(ifp, m);
    }
    // The first descriptor still owned by the chip: the next call begins here, and so does the
    // chip when a chained ring is restarted after an overrun.
    sc->rxptr = i;
}

// Takes finished jobs off the dirty queue in the order they were queued, returning their
// descriptors and mbufs. The two queues together hold every job, which is why each path below
// appends the job to the free queue.
void tlp_txintr(struct tlp_ctrl_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;

    ifp->if_flags &= ~IFF_OACTIVE;

    struct tlp_tx_job* txs;
    while ((txs = tlp_txq_first(&sc->tx_dirtyq)) != nullptr) {
        tlp_txdesc_sync(sc, txs->txs_firstdesc, txs->txs_ndescs, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        // The chip clears the owner bit of the last descriptor when the whole packet is done, so
        // that one word decides for the job. Jobs behind an unfinished one are later in the ring
        // and cannot be done either.
        const uint32_t txstat = sc->control_data->tcd_txdescs[txs->txs_lastdesc].td_status;
        if (txstat & TDSTAT_OWN) break;

        tlp_txq_remove_head(&sc->tx_dirtyq);
        sc->txfree += txs->txs_ndescs;

        if (txs->txs_mbuf == nullptr) {
            // The setup frame went out.
            TULIP_CDSPSYNC(sc, BUS_DMASYNC_POSTWRITE);
            sc->flags &= ~tlpf::setup_busy;
            tlp_txq_append(&sc->tx_freeq, txs);
            continue;
        }

        bus_dmamap_sync(sc->dmat, txs->txs_dmamap, 0, txs->txs_dmamap->dm_mapsize, BUS_DMASYNC_POSTWRITE);
        bus_dmamap_unload(sc->dmat, txs->txs_dmamap);
        m_freem(txs->txs_mbuf);
        txs->txs_mbuf = nullptr;
        tlp_txq_append(&sc->tx_freeq, txs);

        if (txstat & (TDSTAT_TX_UF | TDSTAT_TX_JT)) ifp->if_oerrors++;
        // Excessive collisions mean the chip gave up after 16 tries, so 16 is added in place of
        // the counter from the status word.
        if (txstat & TDSTAT_TX_EC)
            ifp->if_collisions += 16;
        else
            ifp->if_collisions += TDSTAT_TX_COLLISIONS(txstat);
        if (txstat & TDSTAT_TX_LC) ifp->if_collisions++;
        ifp->if_opackets++;
    }

    // The timer goes on running while anything is outstanding, so a chip that stops halfway
    // through the ring is still noticed.
    if (tlp_txq_empty(&sc->tx_dirtyq) && (sc->flags & tlpf::setup_busy) == 0) ifp->if_timer = 0;
}

}  // namespace

// Stops the transmitter, the receiver or both, as chosen by the start bits in the argument, and
// waits up to about 10 ms for the chip to report it. sc->opmode keeps the start bits, so the
// caller restarts the stopped side by writing it back. A timeout is at most logged, and the
// function returns as usual.
void tlp_idle(struct tlp_ctrl_state* sc, uint32_t bits) {
    const char* const* tx_state_names;
    const char* const* rx_state_names;
    if (chip_is(sc, TULIP_CHIP_DM9102, TULIP_CHIP_DM9102A)) {
        rx_state_names = dm9102_rx_state_names;
        tx_state_names = dm9102_tx_state_names;
    } else {
        rx_state_names = tlp_rx_state_names;
        tx_state_names = tlp_tx_state_names;
    }

    // One stopped status bit for each side being stopped; the wait ends only when all of them are
    // set.
    uint32_t ackmask = 0;
    if (bits & TLP_OM_ST) ackmask |= TLP_ST_TPS;
    if (bits & TLP_OM_SR) ackmask |= TLP_ST_RPS;

    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode & ~bits);

    uint32_t csr = 0;
    for (int i = 0; i < 1000; i++) {
        csr = TULIP_READ(sc, TLP_CSR_STATUS);
        if ((csr & ackmask) == ackmask) break;
        delay(10);
    }

    if ((csr & ackmask) != ackmask) {
        // No message if the state field reads 0, which is stopped, even without the status bit.
        // The chips excluded here and below are likewise not reported.
        if ((bits & TLP_OM_ST) && (csr & TLP_ST_TPS) == 0 && TLP_ST_TS(csr) != 0 &&
            !chip_is(sc, TULIP_CHIP_AX88140, TULIP_CHIP_AX88141))
            kern::printf("%s: transmit process failed to idle: state %s\n", device_xname(sc->dev),
                   tx_state_names[TLP_ST_TS(csr)]);
        if ((bits & TLP_OM_SR) && (csr & TLP_ST_RPS) == 0 && TLP_ST_RS(csr) != 0 &&
            sc->chip != TULIP_CHIP_DM9102A && sc->chip != TULIP_CHIP_AN983 && sc->chip != TULIP_CHIP_AN985 &&
            sc->chip != TULIP_CHIP_RS7112)
            kern::printf("%s: receive process failed to idle: state %s\n", device_xname(sc->dev),
                   rx_state_names[TLP_ST_RS(csr)]);
    }

    // The stop was asked for, so its status bits are cleared here. Left standing, they would look
    // to tlp_intr like a chip that stopped by itself and cause a full reinitialisation.
    TULIP_WRITE(sc, TLP_CSR_STATUS, ackmask);
}

// Frees the receive buffers but keeps the maps for later use. The chip must be stopped first,
// since it may write into any buffer it still owns.
void tlp_rxdrain(struct tlp_ctrl_state* sc) {
    for (int i = 0; i < TLP_NRXDESC; i++) {
        struct tlp_rx_slot* rxs = &sc->rx_slots[i];
        if (rxs->rxs_mbuf != nullptr) {
            bus_dmamap_unload(sc->dmat, rxs->rxs_dmamap);
            m_freem(rxs->rxs_mbuf);
            rxs->rxs_mbuf = nullptr;
        }
    }
}

// ---- Initialisation and stop.

namespace {

// Gives slot idx a fresh cluster, loaded for the chip to write.
int tlp_add_rxbuf(struct tlp_ctrl_state* sc, int idx) {
    // Returns 0 with the slot owning the mbuf, or an errno with the slot empty and nothing leaked.
    // The slot must be empty on entry, as its old pointer is overwritten.
    struct tlp_rx_slot* rxs = &sc->rx_slots[idx];
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return ENOBUFS;
    m_clget(m, MBUF_NOWAIT);
    if ((m->m_flags & M_EXT) == 0) {
        m_freem(m);
        return ENOBUFS;
    }
    rxs->rxs_mbuf = m;
    struct m_ext* ext = m_ext_of(m);
    int error = bus_dmamap_load(sc->dmat, rxs->rxs_dmamap, ext->ext_buf, ext->ext_size, nullptr,
                                BUS_DMA_READ | BUS_DMA_NOWAIT);
    if (error) {
        aprint_error_dev(sc->dev, "can't load rx DMA map %d, error = %d\n", idx, error);
        // An mbuf in a slot stands for a loaded map. Without this, tlp_rxdrain would unload a map
        // that was never loaded and free the mbuf a second time.
        rxs->rxs_mbuf = nullptr;
        m_freem(m);
        return error;
    }
    bus_dmamap_sync(sc->dmat, rxs->rxs_dmamap, 0, rxs->rxs_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
    tlp_init_rxdesc(sc, idx);
    return 0;
}

}  // namespace

int tlp_init(struct ifnet* ifp) {
    // Brings the chip up from any state; also the way out of timeouts, bus errors and stopped
    // processes. Power comes first, then stop and reset, the rings, the register setup, and last
    // the filter and media. Returns 0 with the interface running or an errno with IFF_RUNNING
    // clear.
    struct tlp_ctrl_state* sc = ifp_sc(ifp);
    int error = 0;

    if (!TULIP_IS_ENABLED(sc) && sc->enable != nullptr) {
        if ((*sc->enable)(sc) != 0) {
            aprint_error_dev(sc->dev, "device enable failed\n");
            error = EIO;
            goto out;
        }
        sc->flags |= tlpf::enabled;
    }

    // Cancel what is in flight and reset the chip.
    tlp_stop(ifp, 0);

    // The preinit hook runs before the reset and collects its bits in sc->opmode, which the reset
    // leaves alone. They are written again together with the start bits further down.
    sc->opmode = 0;
    if (sc->preinit != nullptr) (*sc->preinit)(sc);
    tlp_reset(sc);

    sc->busmode = TLP_BM_BAR;
    switch (sc->chip) {
        case TULIP_CHIP_21140:
        case TULIP_CHIP_21140A:
        case TULIP_CHIP_21142:
        case TULIP_CHIP_21143:
        case TULIP_CHIP_82C115:
        case TULIP_CHIP_MX98725:
            if (sc->flags & tlpf::pci_mrl) sc->busmode |= TLP_BM_RLE;
            if (sc->flags & tlpf::pci_mrm) sc->busmode |= TLP_BM_RME;
            break;
        case TULIP_CHIP_82C168:
        case TULIP_CHIP_82C169:
            sc->busmode |= TLP_BM_PNIC;
            // A burst length already set is kept; 16 applies only if none was given.
            if (sc->maxburst == 0) sc->maxburst = 16;
            break;
        case TULIP_CHIP_AX88140:
        case TULIP_CHIP_AX88141:
            if (sc->maxburst == 0) sc->maxburst = 16;
            break;
        default: break;
    }
    switch (sc->cacheline) {
        case 16: sc->busmode |= TLP_BM_CAL_16LW; break;
        case 32: sc->busmode |= TLP_BM_CAL_32LW; break;
        default: sc->busmode |= TLP_BM_CAL_8LW; break;
    }
    switch (sc->maxburst) {
        case 1: sc->busmode |= TLP_BM_PBL_1LW; break;
        case 2: sc->busmode |= TLP_BM_PBL_2LW; break;
        case 4: sc->busmode |= TLP_BM_PBL_4LW; break;
        case 8: sc->busmode |= TLP_BM_PBL_8LW; break;
        case 16: sc->busmode |= TLP_BM_PBL_16LW; break;
        case 32: sc->busmode |= TLP_BM_PBL_32LW; break;
        default: sc->busmode |= TLP_BM_PBL_DEFAULT; break;
    }
    if (sc->flags & tlpf::be_buffers) sc->busmode |= TLP_BM_BLE;
    if (sc->flags & tlpf::be_descriptors) sc->busmode |= TLP_BM_DBO;
    // Discards everything gathered above: these chips run with a bus mode of 0.
    if (chip_is(sc, TULIP_CHIP_DM9102, TULIP_CHIP_DM9102A)) sc->busmode = 0;
    TULIP_WRITE(sc, TLP_CSR_BUSMODE, sc->busmode);

    // The threshold index only grows: an escalation survives reinitialisation.
    sc->opmode |= sc->txth[sc->txthresh].txth_opmode | TLP_OM_ST | TLP_OM_SR;
    if (sc->chip == TULIP_CHIP_MX98713)
        TULIP_WRITE(sc, TLP_CSR_MAGIC, 0x0f370000u);
    else if (sc->chip >= TULIP_CHIP_MX98713A && sc->chip <= TULIP_CHIP_MX98725)
        TULIP_WRITE(sc, TLP_CSR_MAGIC, 0x0b3c0000u);

    // Transmit ring.
    memset(sc->control_data->tcd_txdescs, 0, sizeof(sc->control_data->tcd_txdescs));
    for (int i = 0; i < TLP_NTXDESC; i++) {
        struct tlp_desc* d = &sc->control_data->tcd_txdescs[i];
        // Every descriptor is linked to its successor once, here; tlp_start rewrites the control
        // word and the first address but relies on the link staying intact. The end-of-ring bit is
        // zero on chained chips, so adding it below does no harm there.
        d->td_ctl = sc->tdctl_ch;
        d->td_bufaddr2 = (uint32_t)TULIP_CDTXADDR(sc, TLP_NEXTTX(i));
    }
    desc_or(sc->control_data->tcd_txdescs[TLP_NTXDESC - 1].td_ctl, sc->tdctl_er);
    TULIP_CDTXSYNC(sc, 0, TLP_NTXDESC, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sc->txfree = TLP_NTXDESC;
    sc->txnext = 0;
    // The queues are built anew from the job array. The mbufs may simply be set to null because
    // tlp_stop has just freed those on the dirty queue.
    tlp_txq_init(&sc->tx_freeq);
    tlp_txq_init(&sc->tx_dirtyq);
    for (int i = 0; i < TLP_TXQUEUELEN; i++) {
        sc->tx_jobs[i].txs_mbuf = nullptr;
        tlp_txq_append(&sc->tx_freeq, &sc->tx_jobs[i]);
    }

    // Receive ring.
    for (int i = 0; i < TLP_NRXDESC; i++) {
        // Buffers survive a tlp_stop without disable, so a reinitialisation needs no new memory
        // for them and only resets their descriptors.
        if (sc->rx_slots[i].rxs_mbuf != nullptr) {
            tlp_init_rxdesc(sc, i);
            continue;
        }
        if ((error = tlp_add_rxbuf(sc, i)) != 0) {
            aprint_error_dev(sc->dev, "unable to allocate or map rx buffer %d, error = %d\n", i, error);
            // All buffers go, including those placed before the failure: the ring runs complete or
            // not at all.
            tlp_rxdrain(sc);
            goto out;
        }
    }
    sc->rxptr = 0;

    if (sc->chip == TULIP_CHIP_WB89C840F) {
        sc->inten = TLP_INTEN_WINB;
        sc->rxint_mask = TLP_RXINT_WINB;
        sc->txint_mask = TLP_TXINT_WINB;
    } else {
        sc->inten = TLP_INTEN_DEFAULT;
        sc->rxint_mask = TLP_RXINT_DEFAULT;
        sc->txint_mask = TLP_TXINT_DEFAULT;
    }
    TULIP_WRITE(sc, TLP_CSR_INTEN, sc->inten);
    // Clears whatever status was left from before, so old causes do not reach the first interrupt.
    TULIP_WRITE(sc, TLP_CSR_STATUS, 0xffffffffu);
    // Both lists have to be in place before the filter setup, which starts the two processes with
    // its write of the operating mode.
    TULIP_WRITE(sc, TLP_CSR_TXLIST, (uint32_t)TULIP_CDTXADDR(sc, sc->txnext));
    TULIP_WRITE(sc, TLP_CSR_RXLIST, (uint32_t)TULIP_CDRXADDR(sc, sc->rxptr));

    {
        const uint8_t* enaddr = tlp_lladdr(sc);
        // Chips that filter through registers need the station address written here. For the
        // others it travels in the setup frame.
        switch (sc->chip) {
            case TULIP_CHIP_WB89C840F:
                for (int i = 0; i < ETHER_ADDR_LEN; i++)
                    bus_space_write_1(sc->st, sc->sh, ((bus_size_t)TLP_CSR_MAGIC << sc->regshift) + i, enaddr[i]);
                break;
            case TULIP_CHIP_AL981:
            case TULIP_CHIP_AN983:
            case TULIP_CHIP_AN985:
                TULIP_WRITE_OFF(sc, TLP_ADM_PAR0,
                                enaddr[0] | enaddr[1] << 8 | enaddr[2] << 16 | (uint32_t)enaddr[3] << 24);
                TULIP_WRITE_OFF(sc, TLP_ADM_PAR1, enaddr[4] | enaddr[5] << 8);
                break;
            case TULIP_CHIP_AX88140:
            case TULIP_CHIP_AX88141:
                // The first register selects a filter register by index and the second carries its
                // data, so each pair must stay together and in this order.
                TULIP_WRITE(sc, TLP_CSR_SIACONN, TLP_ASIX_FILT_PAR0);
                TULIP_WRITE(sc, TLP_CSR_SIATXRX,
                            enaddr[0] | enaddr[1] << 8 | enaddr[2] << 16 | (uint32_t)enaddr[3] << 24);
                TULIP_WRITE(sc, TLP_CSR_SIACONN, TLP_ASIX_FILT_PAR1);
                TULIP_WRITE(sc, TLP_CSR_SIATXRX, enaddr[4] | enaddr[5] << 8);
                break;
            default: break;
        }
    }

    (*sc->filter_setup)(sc);
    (void)(*sc->mediasw->set)(sc);

    TULIP_WRITE(sc, TLP_CSR_RXPOLL, 1);
    // Every eighth of a second: with hz = 100 that is 12 ticks.
    if (sc->tick != nullptr) callout_reset(&sc->tick_callout, hz >> 3, sc->tick, sc);

    // Set only after the filter setup. tlp_filter_setup would otherwise try to idle a chip not yet
    // started, and tlp_al981_filter_setup would call tlp_init again without end.
    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= ~IFF_OACTIVE;
    sc->if_flags_seen = (uint16_t)ifp->if_flags;
    return 0;

out:
    ifp->if_timer = 0;
    ifp->if_flags &= ~(IFF_RUNNING | IFF_OACTIVE);
    kern::printf("%s: interface not running\n", device_xname(sc->dev));
    return error;
}

// Stops the chip and drops all transmit work. With disable set it also frees the receive buffers
// and powers the device down; without it they stay in their slots for the next tlp_init. Packets
// still in the send queue are not touched.
void tlp_stop(struct ifnet* ifp, int disable) {
    struct tlp_ctrl_state* sc = ifp_sc(ifp);

    if (sc->tick != nullptr) callout_stop(&sc->tick_callout);
    if (sc->flags & tlpf::has_mii) mii_down(&sc->mii);

    // Interrupts go off before the processes are stopped and the rings emptied, so the stop itself
    // does not raise one.
    TULIP_WRITE(sc, TLP_CSR_INTEN, 0);
    sc->opmode = 0;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, 0);
    TULIP_WRITE(sc, TLP_CSR_RXLIST, 0);
    TULIP_WRITE(sc, TLP_CSR_TXLIST, 0);

    struct tlp_tx_job* txs;
    while ((txs = tlp_txq_remove_head(&sc->tx_dirtyq)) != nullptr) {
        if (txs->txs_mbuf != nullptr) {
            bus_dmamap_sync(sc->dmat, txs->txs_dmamap, 0, txs->txs_dmamap->dm_mapsize, BUS_DMASYNC_POSTWRITE);
            bus_dmamap_unload(sc->dmat, txs->txs_dmamap);
            m_freem(txs->txs_mbuf);
            txs->txs_mbuf = nullptr;
        }
        tlp_txq_append(&sc->tx_freeq, txs);
    }

    sc->flags &= ~(tlpf::setup_wanted | tlpf::setup_busy);
    ifp->if_flags &= ~(IFF_RUNNING | IFF_OACTIVE);
    // The saved copy follows the flags changed here, so tlp_ifflags_cb does not take the driver's
    // own change for one made by a user.
    sc->if_flags_seen &= (uint16_t) ~(IFF_RUNNING | IFF_OACTIVE);
    ifp->if_timer = 0;

    tlp_reset(sc);

    if (disable) {
        tlp_rxdrain(sc);
        if (TULIP_IS_ENABLED(sc) && sc->disable != nullptr) {
            (*sc->disable)(sc);
            sc->flags &= ~tlpf::enabled;
        }
    }
}

// ---- Receive filters.

namespace {

// Station address, broadcast and group addresses as setup-frame entries.
inline void setup_put(uint32_t* sp, int entry, const uint8_t* a) {
    // An address fills three words with two bytes each, the first byte in the low half. Bytes 1 2
    // 3 4 5 6 become 0x0201, 0x0403 and 0x0605, and entry 1 starts at word 3.
    for (int k = 0; k < 3; k++) sp[entry * 3 + k] = (uint32_t)(a[2 * k] | a[2 * k + 1] << 8);
}
// Each word of the setup frame carries 16 bits of the table: bit 35 is bit 3 of word 2.
inline void hash_set(uint32_t* sp, uint32_t bit) { sp[bit >> 4] |= 1u << (bit & 15); }

}  // namespace

void tlp_filter_setup(struct tlp_ctrl_state* sc) {
    struct ethercom* ec = &sc->ec;
    struct ifnet* ifp = &ec->ec_if;
    const uint8_t* enaddr = tlp_lladdr(sc);

    // The setup frame needs the ring to itself, and the control area has a single buffer for it,
    // which must not be rewritten while the chip may be reading it.
    if (!tlp_txq_empty(&sc->tx_dirtyq) || (sc->flags & tlpf::setup_busy)) {
        // The transmit completion calls again when the ring has drained.
        sc->flags |= tlpf::setup_wanted;
        return;
    }
    sc->flags &= ~tlpf::setup_wanted;

    const uint32_t hashsize = sc->chip == TULIP_CHIP_82C115 ? TLP_HASH_SIZE_PMAC : TLP_HASH_SIZE;
    // Both processes stand still while the filter mode changes; the write of sc->opmode near the
    // end starts them again. During initialisation they are not running yet.
    if (ifp->if_flags & IFF_RUNNING) tlp_idle(sc, TLP_OM_ST | TLP_OM_SR);

    sc->opmode &= ~(TLP_OM_PR | TLP_OM_PM);

    uint32_t* sp = sc->control_data->tcd_setup_desc;
    int cnt = 0;

    if (ifp->if_flags & IFF_PROMISC) {
        sc->opmode |= TLP_OM_PR;
        goto allmulti;
    }

    // Perfect filtering: up to 14 groups, the broadcast address and the
    // station address.
    sc->filtmode = TDCTL_Tx_FT_PERFECT;
    memset(sp, 0, TLP_SETUP_SIZE);
    for (struct ether_multi* enm = ec->ec_multiaddrs.lh_first; enm != nullptr; enm = enm->enm_list.le_next) {
        // Neither the perfect list nor the hash can express a range, so a group entry with
        // different ends means accepting all groups.
        if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) goto allmulti;
        // Two entries are reserved for the broadcast and station addresses. With 16 entries, the
        // 15th group finds cnt at 14 and the whole list is done again as a hash.
        if (cnt == TLP_SETUP_NADDRS - 2) goto hashit;
        setup_put(sp, cnt++, enm->enm_addrlo);
    }
    // The spare entries are filled with the station address, as the chip compares against all of
    // them and none may hold a stray address.
    if (ifp->if_flags & IFF_BROADCAST) setup_put(sp, cnt++, etherbroadcastaddr);
    while (cnt < TLP_SETUP_NADDRS) setup_put(sp, cnt++, enaddr);
    ifp->if_flags &= ~IFF_ALLMULTI;
    goto setit;

hashit:
    // The plain 21140 filters by hash only; the others keep one perfect
    // entry for the station.
    sc->filtmode = sc->chip == TULIP_CHIP_21140 ? TDCTL_Tx_FT_HASHONLY : TDCTL_Tx_FT_HASH;
    memset(sp, 0, TLP_SETUP_SIZE);
    for (struct ether_multi* enm = ec->ec_multiaddrs.lh_first; enm != nullptr; enm = enm->enm_list.le_next) {
        if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) goto allmulti;
        // The low bits of the CRC choose the table bit, which requires hashsize to be a power of
        // two. Different groups may share a bit, so frames of groups nobody joined can get
        // through.
        hash_set(sp, ether_crc32_le(enm->enm_addrlo, ETHER_ADDR_LEN) & (hashsize - 1));
    }
    if (ifp->if_flags & IFF_BROADCAST) hash_set(sp, ether_crc32_le(etherbroadcastaddr, ETHER_ADDR_LEN) & (hashsize - 1));
    if (sc->filtmode == TDCTL_Tx_FT_HASHONLY)
        hash_set(sp, ether_crc32_le(enaddr, ETHER_ADDR_LEN) & (hashsize - 1));
    else
        setup_put(sp + TLP_SETUP_HASH_PERFECT, 0, enaddr);
    ifp->if_flags &= ~IFF_ALLMULTI;
    goto setit;

allmulti:
    // The group addresses are not listed here: the pass-all-multicast bit set below lets them in.
    // In promiscuous mode this path is taken too, with the promiscuous bit already in sc->opmode.
    sc->filtmode = TDCTL_Tx_FT_PERFECT;
    memset(sp, 0, TLP_SETUP_SIZE);
    cnt = 0;
    if (ifp->if_flags & IFF_BROADCAST) setup_put(sp, cnt++, etherbroadcastaddr);
    while (cnt < TLP_SETUP_NADDRS) setup_put(sp, cnt++, enaddr);
    ifp->if_flags |= IFF_ALLMULTI;

setit:
    if (ifp->if_flags & IFF_ALLMULTI) sc->opmode |= TLP_OM_PM;
    TULIP_CDSPSYNC(sc, BUS_DMASYNC_PREWRITE);

    // The setup frame goes on the ring as a job without mbuf.
    struct tlp_tx_job* txs = tlp_txq_remove_head(&sc->tx_freeq);
    // The dirty queue was found empty above, so all jobs and descriptors are free and neither
    // needs a test.
    const int idx = sc->txnext;
    txs->txs_mbuf = nullptr;
    txs->txs_firstdesc = idx;
    txs->txs_lastdesc = idx;
    txs->txs_ndescs = 1;

    struct tlp_desc* d = &sc->control_data->tcd_txdescs[idx];
    // The descriptor is completed and synchronised without the owner bit first, then handed over
    // in a second step, so the chip never sees it half written. The interrupt bit makes sure that
    // tlp_txintr gets to clear setup_busy.
    d->td_status = 0;
    d->td_bufaddr1 = (uint32_t)TULIP_CDSPADDR(sc);
    d->td_ctl = sc->setup_fsls | sc->filtmode | sc->tdctl_ch | TDCTL_Tx_IC | TDCTL_Tx_SET | TLP_SETUP_SIZE |
                (idx == TLP_NTXDESC - 1 ? sc->tdctl_er : 0);
    TULIP_CDTXSYNC(sc, idx, 1, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    d->td_status = TDSTAT_OWN;
    TULIP_CDTXSYNC(sc, idx, 1, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

    sc->txfree -= 1;
    sc->txnext = TLP_NEXTTX(idx);
    tlp_txq_append(&sc->tx_dirtyq, txs);

    // Carries the new filter bits and the start bits at once, so it has to come after the
    // descriptor is on the ring.
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
    sc->flags |= tlpf::setup_busy;
    TULIP_WRITE(sc, TLP_CSR_TXPOLL, 1);
    ifp->if_timer = 5;
}

namespace {

// A 64-bit group hash shared by the register filters; h(addr) gives the bit.
template <class H>
bool tlp_hash64(struct tlp_ctrl_state* sc, uint32_t mchash[2], H h) {
    struct ethercom* ec = &sc->ec;
    // h must return 0 to 63. Bit 37 sets bit 5 of the second word.
    mchash[0] = mchash[1] = 0;
    const bool hashed = ether_multi_hash_each(ec, [&](const uint8_t* a) {
        const uint32_t bit = h(a);
        mchash[bit >> 5] |= 1u << (bit & 31);
    });
    // A group list that cannot be hashed opens the filter completely, and the result true tells
    // the caller to set the all-multicast flag.
    if (!hashed) mchash[0] = mchash[1] = 0xffffffffu;
    return !hashed;
}

// The group hash of a register filter: every bit when promiscuous (which
// sets promisc_bit in the opmode) or when a range is joined, and the
// interface's all-multicast flag to match.
template <class H>
void tlp_filter_hash64(struct tlp_ctrl_state* sc, uint32_t mchash[2], uint32_t promisc_bit, H h) {
    struct ifnet* ifp = &sc->ec.ec_if;
    bool all;
    if (ifp->if_flags & IFF_PROMISC) {
        sc->opmode |= promisc_bit;
        mchash[0] = mchash[1] = 0xffffffffu;
        all = true;
    } else {
        all = tlp_hash64(sc, mchash, h);
    }
    if (all)
        ifp->if_flags |= IFF_ALLMULTI;
    else
        ifp->if_flags &= ~IFF_ALLMULTI;
}

}  // namespace

void tlp_winb_filter_setup(struct tlp_ctrl_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    uint32_t mchash[2];

    // The bits of the last setup are removed first, as the mode may have changed since. This
    // filter lives in registers, so no setup frame is used and no wait for the transmit ring is
    // needed.
    sc->opmode &= ~(TLP_OM_WINB_PROMISC | TLP_OM_WINB_MCAST | TLP_OM_WINB_BCAST);
    if (ifp->if_flags & IFF_MULTICAST) sc->opmode |= TLP_OM_WINB_MCAST;
    if (ifp->if_flags & IFF_BROADCAST) sc->opmode |= TLP_OM_WINB_BCAST;

    // The top six bits of the inverted CRC give the table bit, 0 to 63. Each register filter
    // derives its bit in its own way, and the three must not be interchanged.
    tlp_filter_hash64(sc, mchash, TLP_OM_WINB_PROMISC, [](const uint8_t* a) { return (~ether_crc32_le(a, ETHER_ADDR_LEN)) >> 26; });

    TULIP_WRITE(sc, TLP_CSR_SIATXRX, mchash[0]);
    TULIP_WRITE(sc, TLP_CSR_SIAGEN, mchash[1]);
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
}

void tlp_al981_filter_setup(struct tlp_ctrl_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    uint32_t mchash[2];

    // The hash registers change only with the chip stopped; initialisation
    // calls back here with the interface not running.
    if (ifp->if_flags & IFF_RUNNING) {
        (void)tlp_init(ifp);
        return;
    }

    // Reached only with the interface not running. A change on a running one goes through
    // tlp_init, whose stop clears IFF_RUNNING before it calls back here.
    sc->opmode &= ~(TLP_OM_PR | TLP_OM_PM);
    // The low six bits of the little-endian CRC, not inverted, give the bit.
    tlp_filter_hash64(sc, mchash, TLP_OM_PR, [](const uint8_t* a) { return ether_crc32_le(a, ETHER_ADDR_LEN) & 0x3f; });

    TULIP_WRITE_OFF(sc, TLP_ADM_MAR0, mchash[0]);
    TULIP_WRITE_OFF(sc, TLP_ADM_MAR1, mchash[1]);
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
}

void tlp_asix_filter_setup(struct tlp_ctrl_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    uint32_t mchash[2];

    sc->opmode &= ~(TLP_OM_PR | TLP_OM_ASIX_MCAST | TLP_OM_ASIX_BCAST);
    if (ifp->if_flags & IFF_MULTICAST) sc->opmode |= TLP_OM_ASIX_MCAST;
    if (ifp->if_flags & IFF_BROADCAST) sc->opmode |= TLP_OM_ASIX_BCAST;

    // The top six bits of the big-endian CRC give the bit.
    tlp_filter_hash64(sc, mchash, TLP_OM_PR, [](const uint8_t* a) { return ether_crc32_be(a, ETHER_ADDR_LEN) >> 26; });

    // Index first, then data, as for the station address in tlp_init.
    TULIP_WRITE(sc, TLP_CSR_SIACONN, TLP_ASIX_FILT_MAR0);
    TULIP_WRITE(sc, TLP_CSR_SIATXRX, mchash[0]);
    TULIP_WRITE(sc, TLP_CSR_SIACONN, TLP_ASIX_FILT_MAR1);
    TULIP_WRITE(sc, TLP_CSR_SIATXRX, mchash[1]);
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
}

// ---- Pre-initialisation hooks.

void tlp_2114x_preinit(struct tlp_ctrl_state* sc) {
    // The medium chosen at the moment supplies the port bits. With no current medium, or one
    // without attached data, only the must-be-one bit is set.
    struct ifmedia_entry* ife = sc->mii.media.ifm_cur;
    const struct tlp_media_info* tm = ife != nullptr ? static_cast<const struct tlp_media_info*>(ife->ifm_aux) : nullptr;
    sc->opmode |= (tm != nullptr ? tm->media_opmode : 0) | TLP_OM_MBO;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
}

void tlp_2114x_mii_preinit(struct tlp_ctrl_state* sc) {
    sc->opmode |= TLP_OM_MBO | TLP_OM_PS;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
}

void tlp_pnic_preinit(struct tlp_ctrl_state* sc) {
    // Written later, with the start bits.
    if (sc->flags & tlpf::has_mii)
        sc->opmode |= TLP_OM_PS;
    else
        sc->opmode |= 0x00020000u;
}

void tlp_asix_preinit(struct tlp_ctrl_state* sc) {
    sc->opmode |= TLP_OM_PS | TLP_OM_HBD;
    // This hook and its neighbours write the register at once, as the mode has to be set before
    // the reset that follows in tlp_init; tlp_pnic_preinit alone leaves the write for later.
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
}

void tlp_dm9102_preinit(struct tlp_ctrl_state* sc) {
    if (sc->chip == TULIP_CHIP_DM9102)
        sc->opmode |= TLP_OM_MBO | TLP_OM_HBD | TLP_OM_PS | TLP_OM_TR_MASK;
    else
        sc->opmode |= TLP_OM_MBO | TLP_OM_HBD;
    TULIP_WRITE(sc, TLP_CSR_OPMODE, sc->opmode);
}

// ---- Interface entry points.

int tlp_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct tlp_ctrl_state* sc = ifp_sc(ifp);
    int error;
    // Network interrupts stay blocked until the function returns, so neither the filter setup nor
    // tlp_start runs against tlp_intr on the same rings.
    splnet_scope g;

    switch (cmd) {
        case SIOCSIFMEDIA:
        case SIOCGIFMEDIA:
            error = ifmedia_ioctl(ifp, static_cast<struct ifreq*>(data), &sc->mii.media, cmd);
            break;
        default:
            error = ether_ioctl(ifp, cmd, data);
            if (error == ENETRESET) {
                // The group list changed: reload the filter.
                if (ifp->if_flags & IFF_RUNNING) (*sc->filter_setup)(sc);
                error = 0;
            }
            break;
    }

    // The request may have ended a reason for holding output back; tlp_start returns at once if
    // the interface is not running.
    if (TULIP_IS_ENABLED(sc)) tlp_start(ifp);
    // Taken last, so that it includes flags changed by the filter setup, such as IFF_ALLMULTI. The
    // next call of tlp_ifflags_cb then sees only new changes.
    sc->if_flags_seen = (uint16_t)ifp->if_flags;
    return error;
}

int tlp_ifflags_cb(struct ethercom* ec) {
    struct ifnet* ifp = &ec->ec_if;
    struct tlp_ctrl_state* sc = ifp_sc(ifp);
    // The exclusive or leaves a one for each flag that differs from the saved copy; only the low
    // 16 bits are compared.
    const int change = (uint16_t)ifp->if_flags ^ sc->if_flags_seen;

    // A change outside the two masks cannot be handled here and is passed back as ENETRESET. A
    // change of IFF_PROMISC alone takes just a new filter, and IFF_DEBUG takes nothing.
    if (change & ~(IFF_CANTCHANGE | IFF_DEBUG)) return ENETRESET;
    if (change & IFF_PROMISC) (*sc->filter_setup)(sc);
    return 0;
}

void tlp_mediastatus(struct ifnet* ifp, struct ifmediareq* ifmr) {
    struct tlp_ctrl_state* sc = ifp_sc(ifp);
    // The registers of a device without power cannot be read, so it reports no medium and no valid
    // status.
    if (!TULIP_IS_ENABLED(sc)) {
        ifmr->ifm_active = IFM_ETHER | IFM_NONE;
        ifmr->ifm_status = 0;
        return;
    }
    (*sc->mediasw->get)(sc, ifmr);
}

int tlp_mediachange(struct ifnet* ifp) {
    struct tlp_ctrl_state* sc = ifp_sc(ifp);
    // With the interface down the choice just stays recorded in the media list; tlp_init applies
    // it when the interface comes up.
    if ((ifp->if_flags & IFF_UP) == 0) return 0;
    return (*sc->mediasw->set)(sc);
}
