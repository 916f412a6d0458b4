// 3Com EtherLink XL core: attachment, initialisation, reset, the EEPROM,
// media with and without an MII, the receive filter, flags and ioctls,
// statistics and the tick, management access and the power hooks.
//
// Every routine that switches register banks leaves bank 1 selected, the
// one the data path expects, except the EEPROM read, which only runs at
// attach before the data path does.

#include <stddef.h>
#include <stdint.h>

#include "dev/ic/elinkxlreg.h"
#include "dev/ic/elinkxlvar.h"

#include <machine/cpu.h>  // delay
#include <machine/param.h>

#include "dev/mii/mii_bitbang.h"
#include "lib/libkern/libkern.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/pmf.h"
#include "sys/rnd.h"
#include "sys/sockio.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"

// Takes the chip from attach to a running interface and keeps its settings current. ex_config runs
// once: it allocates the descriptor areas and maps, fills the lists through ex_init_lists, finds
// the media and registers the interface, or undoes it all on failure. ex_init is the restart that
// media changes, the watchdog and interrupt recovery share; it stops the chip, then programs
// address, thresholds, media and filter before receiving starts. The selected register bank is
// shared state, and sc->if_flags is the copy against which ex_ifflags_cb measures flag changes.
const struct ex_media ex_native_media[9] = {
    {MEDIAOPT_10T, "10baseT", IFM_ETHER | IFM_10_T, 0},
    {MEDIAOPT_10T, "10baseT-FDX", IFM_ETHER | IFM_10_T | IFM_FDX, 0},
    {MEDIAOPT_10AUI, "10base5", IFM_ETHER | IFM_10_5, 1},
    {MEDIAOPT_10BNC, "10base2", IFM_ETHER | IFM_10_2, 3},
    {MEDIAOPT_100TX, "100baseTX", IFM_ETHER | IFM_100_TX, 4},
    {MEDIAOPT_100TX, "100baseTX-FDX", IFM_ETHER | IFM_100_TX | IFM_FDX, 4},
    {MEDIAOPT_100FX, "100baseFX", IFM_ETHER | IFM_100_FX, 5},
    {MEDIAOPT_MII, "manual", IFM_ETHER | IFM_MANUAL, 6},
    {MEDIAOPT_100T4, "100baseT4", IFM_ETHER | IFM_100_T4, 7},
};

namespace {

inline void ex_cmd(struct ex_ctrl_state* sc, uint16_t v) { bus_space_write_2(sc->st, sc->sh, ELINK_COMMAND, v); }
inline uint16_t ex_status(struct ex_ctrl_state* sc) { return bus_space_read_2(sc->st, sc->sh, ELINK_STATUS); }
inline struct ex_ctrl_state* ifp_sc(struct ifnet* ifp) { return static_cast<struct ex_ctrl_state*>(ifp->if_softc); }

uint32_t ex_mii_bitbang_read(device_t self) {
    struct ex_ctrl_state* sc = static_cast<struct ex_ctrl_state*>(device_private(self));
    return bus_space_read_2(sc->st, sc->sh, ELINK_W4_PHYSMGMT);
}
void ex_mii_bitbang_write(device_t self, uint32_t val) {
    struct ex_ctrl_state* sc = static_cast<struct ex_ctrl_state*>(device_private(self));
    bus_space_write_2(sc->st, sc->sh, ELINK_W4_PHYSMGMT, (uint16_t)val);
}

// Data out and data in use the same bit, and MII_PHYS_DIR says who drives it: set when the host
// does, 0 when the PHY does.
constexpr struct mii_bitbang_table ex_mii_bitbang_ops = {
    ex_mii_bitbang_read, ex_mii_bitbang_write, MII_PHYS_DATA, MII_PHYS_DATA, MII_PHYS_CLK, MII_PHYS_DIR, 0,
};

// The option-register bits some products need, at attach and again at
// every initialisation (a reset clears them).
void ex_apply_options(struct ex_ctrl_state* sc) {
    // The bits are merged into the current register value, so the other options survive. Bank 2
    // stays selected afterwards, and the callers select the bank they need next.
    if ((sc->flags & (exf::invert_led | exf::invert_mii_power)) == 0) return;
    ex_select_bank(sc, 2);
    uint16_t v = bus_space_read_2(sc->st, sc->sh, ELINK_W2_RESET_OPTIONS);
    if (sc->flags & exf::invert_led) v |= 0x0010;
    if (sc->flags & exf::invert_mii_power) v |= 0x4000;
    bus_space_write_2(sc->st, sc->sh, ELINK_W2_RESET_OPTIONS, v);
}

// One DMA area: allocated, mapped coherent, one-segment map loaded.  The
// step that failed is left in *stage for the undo.
int ex_area(struct ex_ctrl_state* sc, size_t size, bus_dma_segment_t* seg, int* rseg, void** kva,
            bus_dmamap_t* map, const char* what, int* stage) {
    // The stage counts the steps completed. If creating the map fails, for instance, it is 2, and
    // ex_area_undo unmaps and frees the memory but leaves the map alone. The single segment makes
    // a descriptor's bus address the base plus its offset.
    int error;
    *stage = 0;
    if ((error = bus_dmamem_alloc(sc->dmat, size, PAGE_SIZE, 0, seg, 1, rseg, BUS_DMA_NOWAIT)) != 0) {
        aprint_error_dev(sc->dev, "can't allocate %s descriptors, error = %d\n", what, error);
        return error;
    }
    *stage = 1;
    if ((error = bus_dmamem_map(sc->dmat, seg, *rseg, size, kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) != 0) {
        aprint_error_dev(sc->dev, "can't map %s descriptors, error = %d\n", what, error);
        return error;
    }
    *stage = 2;
    if ((error = bus_dmamap_create(sc->dmat, size, 1, size, 0, BUS_DMA_NOWAIT, map)) != 0) {
        *map = nullptr;
        aprint_error_dev(sc->dev, "can't create %s desc. DMA map, error = %d\n", what, error);
        return error;
    }
    *stage = 3;
    if ((error = bus_dmamap_load(sc->dmat, *map, *kva, size, nullptr, BUS_DMA_NOWAIT)) != 0) {
        aprint_error_dev(sc->dev, "can't load %s desc. DMA map, error = %d\n", what, error);
        return error;
    }
    *stage = 4;
    return 0;
}

void ex_area_undo(struct ex_ctrl_state* sc, int stage, size_t size, bus_dma_segment_t* seg, int rseg, void* kva,
                  bus_dmamap_t* map) {
    // Undoes the steps in reverse order, each if its stage was reached; stage 0 does nothing, so
    // an area never started can be passed too.
    if (stage >= 4) bus_dmamap_unload(sc->dmat, *map);
    if (stage >= 3) {
        bus_dmamap_destroy(sc->dmat, *map);
        *map = nullptr;
    }
    if (stage >= 2) bus_dmamem_unmap(sc->dmat, kva, size);
    if (stage >= 1) bus_dmamem_free(sc->dmat, seg, rseg);
}

// Copes with a half-finished attach, provided that entries never created are null. Buffers go
// first, since a map has to be unloaded before it is destroyed. rx_dmamaps[i] is the map the slot
// really uses, because ex_add_rxbuf writes it back after each replacement.
void ex_destroy_maps(struct ex_ctrl_state* sc) {
    for (int i = 0; i < EX_NUPD; i++) {
        struct ex_rx_slot* rxd = &sc->rx_slots[i];
        if (rxd->rx_mbhead != nullptr) {
            bus_dmamap_unload(sc->dmat, sc->rx_dmamaps[i]);
            m_freem(rxd->rx_mbhead);
            rxd->rx_mbhead = nullptr;
        }
        if (sc->rx_dmamaps[i] != nullptr) bus_dmamap_destroy(sc->dmat, sc->rx_dmamaps[i]);
        sc->rx_dmamaps[i] = nullptr;
    }
    if (sc->rx_spare != nullptr) bus_dmamap_destroy(sc->dmat, sc->rx_spare);
    sc->rx_spare = nullptr;
    for (int i = 0; i < EX_NDPD; i++) {
        if (sc->tx_dmamaps[i] != nullptr) bus_dmamap_destroy(sc->dmat, sc->tx_dmamaps[i]);
        sc->tx_dmamaps[i] = nullptr;
    }
}

// The native media ex_set_media knows how to program.
bool ex_native_programmable(int word) {
    switch (IFM_SUBTYPE(word)) {
        case IFM_MANUAL:
        case IFM_NONE:
        case IFM_10_T:
        case IFM_10_2:
        case IFM_10_5:
        case IFM_100_TX:
        case IFM_100_FX: return true;
        default: return false;
    }
}

}  // namespace

int ex_eeprom_busy(struct ex_ctrl_state* sc) {
    // Waits up to 100 rounds of 100 microseconds, about 10 ms. Bank 0 must be selected, as the
    // command register is read without selecting it.
    for (int i = 0; i < 100; i++) {
        if ((bus_space_read_2(sc->st, sc->sh, ELINK_W0_EEPROM_COMMAND) & EEPROM_BUSY) == 0) return 0;
        delay(100);
    }
    aprint_error_dev(sc->dev, "eeprom stays busy.\n");
    return 1;
}

uint16_t ex_read_eeprom(struct ex_ctrl_state* sc, int offset) {
    const uint16_t readcmd = (sc->flags & exf::eeprom_8bit) ? EEPROM_READ_8 : EEPROM_READ_6;
    const uint16_t off = (sc->flags & exf::eeprom_offset) ? 0x30 : 0;
    ex_select_bank(sc, 0);
    if (ex_eeprom_busy(sc)) return 0;
    // The word number is added to the read opcode and the product's offset: with
    // exf::eeprom_offset, word 10 is fetched from 0x30 + 0x0a = 0x3a. The part must be idle before
    // the command and again before the data is read. A timeout returns 0, which the caller cannot
    // tell from a stored 0.
    bus_space_write_2(sc->st, sc->sh, ELINK_W0_EEPROM_COMMAND, (uint16_t)(readcmd + off + (offset & 0x3f)));
    if (ex_eeprom_busy(sc)) return 0;
    return bus_space_read_2(sc->st, sc->sh, ELINK_W0_EEPROM_DATA);
}

void ex_reset(struct ex_ctrl_state* sc) {
    ex_cmd(sc, (sc->flags & exf::reset_opt) ? ELINK_GLOBAL_RESET_OPT : ELINK_GLOBAL_RESET);
    // A fixed tenth of a second passes before the status is polled. The reset leaves the chip
    // unprogrammed, so at run time ex_init has to follow.
    delay(100000);
    ex_waitcmd(sc);
}

void ex_config(struct ex_ctrl_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    int error, i;

    pmf_self_suspensor_init(sc->dev, &sc->sc_suspensor, &sc->sc_qual);
    // Set up before anything can fail, because the failure path ends by destroying it.
    callout_init(&sc->tick_callout, 0);
    ex_reset(sc);

    uint8_t macaddr[ETHER_ADDR_LEN];
    for (i = 0; i < 3; i++) {
        // The address is in words 10 to 12, high byte first: a word of 0x1234 gives the bytes 0x12
        // and 0x34.
        const uint16_t w = ex_read_eeprom(sc, 10 + i);
        macaddr[2 * i] = (uint8_t)(w >> 8);
        macaddr[2 * i + 1] = (uint8_t)w;
    }
    aprint_normal_dev(sc->dev, "MAC address %s\n", ether_sprintf(macaddr));

    ex_apply_options(sc);
    if (sc->flags & exf::bank0_write) {
        ex_select_bank(sc, 0);
        bus_space_write_2(sc->st, sc->sh, ELINK_W0_BANK0_00, 0x0900);
    }

    void* ukva = nullptr;
    void* dkva = nullptr;
    int ustage = 0, dstage = 0;
    if (ex_area(sc, EX_UPD_AREA, &sc->sc_useg, &sc->sc_urseg, &ukva, &sc->upd_dmamap, "upload", &ustage) != 0)
        goto fail_upload;
    sc->upd = static_cast<struct ex_upd*>(ukva);
    memset(ukva, 0, EX_UPD_AREA);
    if (ex_area(sc, EX_DPD_AREA, &sc->sc_dseg, &sc->sc_drseg, &dkva, &sc->dpd_dmamap, "download", &dstage) != 0)
        goto fail_download;
    sc->dpd = static_cast<struct ex_dpd*>(dkva);
    memset(dkva, 0, EX_DPD_AREA);
    // The tail of the area holds the zeros that ex_start uses to pad short frames. Nothing writes
    // there after the memset, so this one sync is enough for good.
    bus_dmamap_sync(sc->dmat, sc->dpd_dmamap, EX_PAD_OFFSET, EX_DPD_AREA - EX_PAD_OFFSET, BUS_DMASYNC_PREWRITE);

    for (i = 0; i < EX_NDPD; i++) {
        // A transmit map takes up to EX_NTFRAGS pieces, and ex_start copies a frame that needs
        // more. The receive maps below allow a single segment, since ex_add_rxbuf fills in one
        // fragment.
        if ((error = bus_dmamap_create(sc->dmat, MCLBYTES, EX_NTFRAGS, MCLBYTES, 0, BUS_DMA_NOWAIT,
                                       &sc->tx_dmamaps[i])) != 0) {
            sc->tx_dmamaps[i] = nullptr;
            aprint_error_dev(sc->dev, "can't create tx DMA map %d, error = %d\n", i, error);
            goto fail_maps;
        }
    }
    for (i = 0; i < EX_NUPD; i++) {
        if ((error = bus_dmamap_create(sc->dmat, MCLBYTES, 1, MCLBYTES, 0, BUS_DMA_NOWAIT, &sc->rx_dmamaps[i])) !=
            0) {
            sc->rx_dmamaps[i] = nullptr;
            aprint_error_dev(sc->dev, "can't create rx DMA map %d, error = %d\n", i, error);
            goto fail_maps;
        }
    }
    // One map beyond the ring, so that ex_add_rxbuf can load a new cluster before it gives up the
    // old one.
    if ((error = bus_dmamap_create(sc->dmat, MCLBYTES, 1, MCLBYTES, 0, BUS_DMA_NOWAIT, &sc->rx_spare)) != 0) {
        sc->rx_spare = nullptr;
        aprint_error_dev(sc->dev, "can't create rx DMA map %d, error = %d\n", EX_NUPD, error);
        goto fail_maps;
    }

    ex_init_lists(sc);
    for (i = 0; i < EX_NUPD; i++) {
        // ex_init_lists ignores failures, so a slot that got no buffer is found by its null
        // pointer. Attach insists on a full ring.
        if (sc->rx_slots[i].rx_mbhead == nullptr) {
            aprint_error_dev(sc->dev, "can't allocate or map rx buffers\n");
            goto fail_maps;
        }
    }
    bus_dmamap_sync(sc->dmat, sc->upd_dmamap, 0, EX_UPD_AREA, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

    {
        ex_select_bank(sc, 3);
        const uint16_t media = bus_space_read_2(sc->st, sc->sh, ELINK_W3_MEDIA_OPTIONS);
        if (media & MEDIAOPT_MII) sc->flags |= exf::mii;

        sc->mii.ifp = ifp;
        sc->mii.read_register = ex_mii_readreg;
        sc->mii.write_register = ex_mii_writereg;
        sc->mii.status_changed = ex_mii_statchg;
        ifmedia_init(&sc->mii.media, IFM_IMASK, ex_media_chg, ex_media_stat);

        if (sc->flags & exf::mii) {
            // The transceiver is switched before mii_attach looks for PHYs, and bank 3 is still
            // selected from the read above, as ex_set_xcvr needs.
            ex_set_xcvr(sc, media);
            mii_attach(sc->dev, &sc->mii, 0xffffffff, MII_PHY_ANY, MII_OFFSET_ANY, 0);
            if (sc->mii.phys.lh_first == nullptr) {
                ifmedia_add(&sc->mii.media, IFM_ETHER | IFM_NONE, 0, nullptr);
                ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_NONE);
            } else {
                ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_AUTO);
            }
        } else {
            ex_probemedia(sc);
        }
    }

    strlcpy(ifp->if_xname, device_xname(sc->dev), IFNAMSIZ);
    ifp->if_softc = sc;
    sc->ec.ec_capabilities |= ETHERCAP_VLAN_MTU;
    ifp->if_start = ex_start;
    ifp->if_ioctl = ex_ioctl;
    ifp->if_watchdog = ex_watchdog;
    ifp->if_init = ex_init;
    ifp->if_stop = ex_stop;
    ifp->if_flags = IFF_BROADCAST | IFF_NOTRAILERS | IFF_SIMPLEX | IFF_MULTICAST;
    sc->if_flags = (uint16_t)ifp->if_flags;
    if (sc->flags & exf::newer)
        ifp->if_capabilities |= IFCAP_CSUM_IPv4_Tx | IFCAP_CSUM_IPv4_Rx | IFCAP_CSUM_TCPv4_Tx |
                                IFCAP_CSUM_TCPv4_Rx | IFCAP_CSUM_UDPv4_Tx | IFCAP_CSUM_UDPv4_Rx;
    if_attach(ifp);
    ether_ifattach(ifp, macaddr);
    ether_set_ifflags_cb(&sc->ec, ex_ifflags_cb);

    // The probing above can leave another bank selected, and the data path expects bank 1.
    ex_select_bank(sc, 1);
    sc->tx_start_thresh = EX_TXTHRESH_START;
    sc->tx_succ_ok = 0;
    rnd_attach_source(&sc->rnd_source, device_xname(sc->dev), RND_TYPE_NET,
                      RND_FLAG_COLLECT_TIME | RND_FLAG_COLLECT_VALUE | RND_FLAG_ESTIMATE_TIME);
    if (pmf_device_register1(sc->dev, nullptr, nullptr, ex_shutdown))
        pmf_class_network_register(sc->dev, ifp);
    else
        aprint_error_dev(sc->dev, "couldn't establish power handler\n");
    return;

fail_maps:
    // The labels fall through in the reverse order of allocation. Each area's stage says how far
    // it got, so a partly built area is undone correctly.
    ex_destroy_maps(sc);
fail_download:
    ex_area_undo(sc, dstage, EX_DPD_AREA, &sc->sc_dseg, sc->sc_drseg, dkva, &sc->dpd_dmamap);
    sc->dpd = nullptr;
fail_upload:
    ex_area_undo(sc, ustage, EX_UPD_AREA, &sc->sc_useg, sc->sc_urseg, ukva, &sc->upd_dmamap);
    sc->upd = nullptr;
    callout_destroy(&sc->tick_callout);
}

void ex_probemedia(struct ex_ctrl_state* sc) {
    ex_select_bank(sc, 3);
    const uint16_t config1 = bus_space_read_2(sc->st, sc->sh, ELINK_W3_INTERNAL_CONFIG_HI);
    // Bits 4 to 6 hold the default transceiver number, to be compared with the table's last
    // column: 0x0040 gives 4, which is 100baseTX.
    const int defmedia = (config1 >> 4) & 0x7;
    const uint16_t reset_options = bus_space_read_2(sc->st, sc->sh, ELINK_W3_MEDIA_OPTIONS) & 0xff;
    ex_select_bank(sc, 0);

    if ((reset_options & 0x7f) == 0) {
        aprint_error_dev(sc->dev, "no media present!\n");
        ifmedia_add(&sc->mii.media, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_NONE);
        return;
    }

    aprint_normal_dev(sc->dev, "%s", "");
    const char* sep = "";
    const struct ex_media* defmed = nullptr;
    bool default_found = false;
    for (const struct ex_media& exm : ex_native_media) {
        if ((reset_options & exm.exm_mpbit) == 0) continue;
        ifmedia_add(&sc->mii.media, exm.exm_ifmedia, exm.exm_xcvr, nullptr);
        aprint_normal("%s%s", sep, exm.exm_name);
        sep = ", ";
        // The first medium present is a fallback until a half-duplex entry matches the chip's
        // default. With 10baseT and 100baseTX present and a default of 4, 10baseT is chosen first,
        // 100baseTX then replaces it, and 100baseTX-FDX is passed over because the search is
        // settled.
        if (!default_found) {
            if (exm.exm_xcvr == defmedia && (exm.exm_ifmedia & IFM_FDX) == 0) {
                defmed = &exm;
                default_found = true;
            } else if (defmed == nullptr) {
                defmed = &exm;
            }
        }
    }
    aprint_normal(", default %s\n", defmed->exm_name);
    ifmedia_set(&sc->mii.media, defmed->exm_ifmedia);
}

void ex_set_xcvr(struct ex_ctrl_state* sc, uint16_t media) {
    // Bank 3 must be selected by the caller. The old transceiver number is cleared before the new
    // one is merged in, and the other configuration bits are kept.
    uint32_t icfg = bus_space_read_4(sc->st, sc->sh, ELINK_W3_INTERNAL_CONFIG);
    icfg &= ~CONFIG_XCVR4_MASK;
    if (media & (MEDIAOPT_MII | MEDIAOPT_100T4)) icfg |= 6u << CONFIG_XCVR_SHIFT;
    if (media & MEDIAOPT_100TX) icfg |= 8u << CONFIG_XCVR_SHIFT;
    if (media & MEDIAOPT_100FX) icfg |= 5u << CONFIG_XCVR_SHIFT;
    bus_space_write_4(sc->st, sc->sh, ELINK_W3_INTERNAL_CONFIG, icfg);
}

int ex_set_media(struct ex_ctrl_state* sc) {
    // Bank 3 must be selected on entry, because the duplex setting is written before any bank
    // switch here. With an MII the duplex comes from the active media that the MII layer reports,
    // otherwise from the user's selection; no selection at all counts as IFM_NONE.
    const int selected = sc->mii.media.ifm_cur != nullptr ? sc->mii.media.ifm_cur->ifm_media : IFM_ETHER | IFM_NONE;
    const int word = (sc->flags & exf::mii) ? sc->mii.active_media : selected;
    bus_space_write_2(sc->st, sc->sh, ELINK_W3_MAC_CONTROL, (word & IFM_FDX) ? MAC_CONTROL_FDX : 0);

    if (sc->flags & exf::mii) {
        ex_select_bank(sc, 3);
        const uint16_t media = bus_space_read_2(sc->st, sc->sh, ELINK_W3_MEDIA_OPTIONS);
        ex_set_xcvr(sc, media);
        return mii_mediachg(&sc->mii);
    }

    ex_select_bank(sc, 4);
    // Link beat, jabber guard and coax are all turned off first, so that nothing of the previous
    // medium stays on beside the new one.
    bus_space_write_2(sc->st, sc->sh, ELINK_W4_MEDIA_STATUS, 0);
    ex_cmd(sc, ELINK_STOP_COAX);
    delay(800);
    switch (IFM_SUBTYPE(selected)) {
        case IFM_MANUAL: break;
        case IFM_NONE: return 0;
        case IFM_10_T:
            bus_space_write_2(sc->st, sc->sh, ELINK_W4_MEDIA_STATUS,
                              MEDIA_STATUS_JABBER_GUARD | MEDIA_STATUS_LINKBEAT_ENABLE);
            break;
        case IFM_10_2:
            ex_cmd(sc, ELINK_START_COAX);
            delay(800);
            break;
        case IFM_10_5:
            bus_space_write_2(sc->st, sc->sh, ELINK_W4_MEDIA_STATUS, MEDIA_STATUS_SQE);
            delay(800);
            break;
        case IFM_100_TX:
        case IFM_100_FX:
            bus_space_write_2(sc->st, sc->sh, ELINK_W4_MEDIA_STATUS, MEDIA_STATUS_LINKBEAT_ENABLE);
            delay(800);
            break;
        default:
            // 100BASE-T4 without an MII has no programming here: refused,
            // the transceiver left as it was.
            ex_select_bank(sc, 1);
            return EINVAL;
    }
    ex_select_bank(sc, 3);
    uint32_t icfg = bus_space_read_4(sc->st, sc->sh, ELINK_W3_INTERNAL_CONFIG);
    icfg &= ~CONFIG_XCVR_MASK;
    // ifm_data is the transceiver number that ex_probemedia registered, for example 3 for 10base2.
    // ifm_cur cannot be null here, since that case became IFM_NONE and returned above.
    icfg |= (uint32_t)sc->mii.media.ifm_cur->ifm_data << CONFIG_XCVR_SHIFT;
    bus_space_write_4(sc->st, sc->sh, ELINK_W3_INTERNAL_CONFIG, icfg);
    return 0;
}

int ex_media_chg(struct ifnet* ifp) {
    struct ex_ctrl_state* sc = ifp_sc(ifp);
    // Refused before the chip is touched, so the media layer keeps the
    // previous selection.
    if ((sc->flags & exf::mii) == 0 && sc->mii.media.ifm_cur != nullptr &&
        !ex_native_programmable(sc->mii.media.ifm_cur->ifm_media))
        return EINVAL;
    // On an interface that is down the choice is simply kept, and the next ex_init programs it.
    if (ifp->if_flags & IFF_UP) ex_init(ifp);
    return 0;
}

void ex_media_stat(struct ifnet* ifp, struct ifmediareq* req) {
    struct ex_ctrl_state* sc = ifp_sc(ifp);
    // Unless the interface is both up and running, the chip is not touched and the request stays
    // as it came.
    if ((ifp->if_flags & (IFF_UP | IFF_RUNNING)) != (IFF_UP | IFF_RUNNING)) return;
    if (sc->flags & exf::mii) {
        mii_pollstat(&sc->mii);
        req->ifm_status = sc->mii.media_status;
        req->ifm_active = sc->mii.active_media;
        return;
    }
    ex_select_bank(sc, 4);
    req->ifm_status = IFM_AVALID;
    req->ifm_active = sc->mii.media.ifm_cur->ifm_media;
    if (bus_space_read_2(sc->st, sc->sh, ELINK_W4_MEDIA_STATUS) & MEDIA_STATUS_LINKBEAT) req->ifm_status |= IFM_ACTIVE;
    ex_select_bank(sc, 1);
}

void ex_mii_statchg(struct ifnet* ifp) {
    struct ex_ctrl_state* sc = ifp_sc(ifp);
    ex_select_bank(sc, 3);
    // Read, changed and written back, so that just the duplex bit follows the negotiated media.
    uint16_t mctl = bus_space_read_2(sc->st, sc->sh, ELINK_W3_MAC_CONTROL);
    if (sc->mii.active_media & IFM_FDX)
        mctl |= MAC_CONTROL_FDX;
    else
        mctl &= (uint16_t)~MAC_CONTROL_FDX;
    bus_space_write_2(sc->st, sc->sh, ELINK_W3_MAC_CONTROL, mctl);
    ex_select_bank(sc, 1);
}

int ex_mii_readreg(device_t self, int phy, int reg) {
    struct ex_ctrl_state* sc = static_cast<struct ex_ctrl_state*>(device_private(self));
    // These parts answer at every address with the one internal PHY.
    if ((sc->flags & exf::phy24_only) && phy != 24) return 0;
    // The bit-bang code reaches the management register through ex_mii_bitbang_read and
    // ex_mii_bitbang_write, which select no bank themselves. Bank 4 therefore has to stay selected
    // for the whole transfer, and bank 1 comes back after it.
    ex_select_bank(sc, 4);
    const int v = mii_bitbang_readreg(self, &ex_mii_bitbang_ops, phy, reg);
    ex_select_bank(sc, 1);
    return v;
}

void ex_mii_writereg(device_t self, int phy, int reg, int val) {
    struct ex_ctrl_state* sc = static_cast<struct ex_ctrl_state*>(device_private(self));
    ex_select_bank(sc, 4);
    mii_bitbang_writereg(self, &ex_mii_bitbang_ops, phy, reg, val);
    ex_select_bank(sc, 1);
}

void ex_set_mc(struct ex_ctrl_state* sc) {
    struct ethercom* ec = &sc->ec;
    struct ifnet* ifp = &ec->ec_if;
    uint16_t mask = FIL_INDIVIDUAL | FIL_BRDCST;

    if (ifp->if_flags & IFF_PROMISC) {
        mask |= FIL_PROMISC | FIL_MULTICAST;
        ifp->if_flags |= IFF_ALLMULTI;
    } else if (ec->ec_multiaddrs.lh_first == nullptr) {
        ifp->if_flags &= ~IFF_ALLMULTI;
    } else if ((sc->flags & exf::newer) == 0) {
        mask |= FIL_MULTICAST;
        ifp->if_flags |= IFF_ALLMULTI;
    } else {
        // All 256 hash bits are cleared first; otherwise a group that has been left would still be
        // let through.
        for (int i = 0; i < 256; i++) ex_cmd(sc, (uint16_t)(ELINK_CLEARHASHFILBIT + i));
        bool range = false;
        for (struct ether_multi* enm = ec->ec_multiaddrs.lh_first; enm != nullptr; enm = enm->enm_list.le_next) {
            // An entry whose two ends differ covers a range of addresses, which single hash bits
            // cannot express, so the filter falls back to all multicast.
            if (memcmp(enm->enm_addrlo, enm->enm_addrhi, ETHER_ADDR_LEN) != 0) {
                range = true;
                continue;
            }
            // The low eight bits of the CRC pick the filter bit: a CRC ending in 0xa7 sets bit
            // 167.
            const uint32_t crc = ether_crc32_be(enm->enm_addrlo, ETHER_ADDR_LEN);
            ex_cmd(sc, (uint16_t)(ELINK_SETHASHFILBIT + (crc & 0xff)));
        }
        if (range) {
            mask |= FIL_MULTICAST;
            ifp->if_flags |= IFF_ALLMULTI;
        } else {
            mask |= FIL_MULTIHASH;
            ifp->if_flags &= ~IFF_ALLMULTI;
        }
    }
    ex_cmd(sc, (uint16_t)(ELINK_SET_RX_FILTER | mask));
}

int ex_ifflags_cb(struct ethercom* ec) {
    struct ifnet* ifp = &ec->ec_if;
    struct ex_ctrl_state* sc = ifp_sc(ifp);
    // Both sides are cut to 16 bits, as the saved copy has no more. A saved 0x8843 against a new
    // 0x8943 gives 0x0100, which lies inside kNoReset, so no restart is asked for. A changed bit
    // outside it returns ENETRESET, the usual request to reinitialise.
    const int change = (uint16_t)ifp->if_flags ^ sc->if_flags;
    constexpr int kNoReset = 0x0002 | 0x0004 | 0x0010 | 0x0040 | 0x0100 | 0x0200 | 0x0400 | 0x0800;
    if (change & ~kNoReset) return ENETRESET;
    if (change & IFF_PROMISC) ex_set_mc(sc);
    return 0;
}

int ex_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct ex_ctrl_state* sc = ifp_sc(ifp);
    splnet_scope g;
    int error;
    switch (cmd) {
        case SIOCSIFMEDIA:
        case SIOCGIFMEDIA:
            error = ifmedia_ioctl(ifp, static_cast<struct ifreq*>(data), &sc->mii.media, cmd);
            break;
        default:
            error = ether_ioctl(ifp, cmd, data);
            if (error == ENETRESET) {
                error = 0;
                // A changed multicast list needs a new filter, not a restart. If the interface is
                // not running nothing is written, because ex_init sets the filter anyway.
                if ((cmd == SIOCADDMULTI || cmd == SIOCDELMULTI) && (ifp->if_flags & IFF_RUNNING)) ex_set_mc(sc);
            }
            break;
    }
    sc->if_flags = (uint16_t)ifp->if_flags;
    return error;
}

int ex_init(struct ifnet* ifp) {
    struct ex_ctrl_state* sc = ifp_sc(ifp);
    const int error = ex_enable(sc);
    if (error != 0) {
        ifp->if_flags &= ~(IFF_RUNNING | IFF_OACTIVE);
        ifp->if_timer = 0;
        aprint_error_dev(sc->dev, "interface not running\n");
        return error;
    }
    ex_waitcmd(sc);
    // Passing 0 keeps the card powered. This call also rebuilds both lists, which the list pointer
    // written further down depends on.
    ex_stop(ifp, 0);

    ex_apply_options(sc);
    ex_select_bank(sc, 2);
    const uint8_t* lla = reinterpret_cast<const uint8_t*>(CLLADDR(ifp->if_sadl));
    for (int i = 0; i < ETHER_ADDR_LEN; i++) {
        // The station address goes to offsets 0 to 5 of bank 2, and the six bytes after it, 6 to
        // 11, are zeroed.
        bus_space_write_1(sc->st, sc->sh, (bus_size_t)i, lla[i]);
        bus_space_write_1(sc->st, sc->sh, (bus_size_t)(i + ETHER_ADDR_LEN), 0);
    }

    // Stays selected until ex_set_media, which writes the duplex setting without selecting the
    // bank itself.
    ex_select_bank(sc, 3);
    ex_cmd(sc, ELINK_RX_RESET);
    ex_waitcmd(sc);
    ex_cmd(sc, ELINK_TX_RESET);
    ex_waitcmd(sc);
    // Comes after the transmitter reset has completed, so that the thresholds are not lost to it.
    ex_setup_tx(sc);

    ex_cmd(sc, ELINK_SET_RX_EARLY_THRESH | 0x7ff);
    bus_space_write_4(sc->st, sc->sh, ELINK_DMACTRL,
                      bus_space_read_4(sc->st, sc->sh, ELINK_DMACTRL) | ELINK_DMAC_UPRXEAREN);
    ex_cmd(sc, ELINK_SET_RD_0_MASK | ELINK_RUN_INTRS);
    ex_cmd(sc, ELINK_SET_INTR_MASK | ELINK_RUN_INTRS);
    // Drops events left from before the restart, so that the first interrupt reports new work.
    ex_cmd(sc, ELINK_ACK_INTR | 0xff);
    if (sc->intr_ack != nullptr) (*sc->intr_ack)(sc);

    (void)ex_set_media(sc);
    ex_set_mc(sc);
    ex_cmd(sc, ELINK_STATS_ENABLE);
    ex_cmd(sc, ELINK_TX_ENABLE);
    // The start of the area is descriptor 0, the one ex_stop refills first. The chip gets the
    // address before the receiver is enabled and uploads are released.
    bus_space_write_4(sc->st, sc->sh, ELINK_UPLISTPTR, (uint32_t)sc->upd_dmamap->dm_segs[0].ds_addr);
    ex_cmd(sc, ELINK_RX_ENABLE);
    ex_cmd(sc, ELINK_UPUNSTALL);

    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= ~IFF_OACTIVE;
    // Sends what queued up while the chip was down; ex_stop has cleared tx_head, so a new batch
    // may start.
    ex_start(ifp);
    sc->if_flags = (uint16_t)ifp->if_flags;
    ex_select_bank(sc, 1);
    callout_reset(&sc->tick_callout, hz, ex_tick, sc);
    return 0;
}

void ex_getstats(struct ex_ctrl_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    ex_select_bank(sc, 6);
    const uint8_t upperok = bus_space_read_1(sc->st, sc->sh, 0x09);
    // The high bits of both packet counters share one byte. With 0x21 there, a low receive byte of
    // 5 gives 5 + 256 = 261 packets, and a low transmit byte of 16 gives 16 + 512 = 528.
    ifp->if_ipackets += bus_space_read_1(sc->st, sc->sh, 0x07) + ((upperok & 0x03) << 8);
    ifp->if_opackets += bus_space_read_1(sc->st, sc->sh, 0x06) + ((upperok & 0x30) << 4);
    ifp->if_ierrors += bus_space_read_1(sc->st, sc->sh, 0x05);
    ifp->if_collisions += bus_space_read_1(sc->st, sc->sh, 0x04) + 2u * bus_space_read_1(sc->st, sc->sh, 0x02);
    // The rest only to clear them.
    (void)bus_space_read_2(sc->st, sc->sh, 0x0a);
    (void)bus_space_read_2(sc->st, sc->sh, 0x0c);
    (void)bus_space_read_1(sc->st, sc->sh, 0x08);
    (void)bus_space_read_1(sc->st, sc->sh, 0x03);
    (void)bus_space_read_1(sc->st, sc->sh, 0x01);
    (void)bus_space_read_1(sc->st, sc->sh, 0x00);
    ex_select_bank(sc, 4);
    (void)bus_space_read_1(sc->st, sc->sh, ELINK_W4_BADSSD);
    ex_select_bank(sc, 1);
}

void ex_tick(void* arg) {
    struct ex_ctrl_state* sc = static_cast<struct ex_ctrl_state*>(arg);
    if (!device_is_active(sc->dev)) return;
    {
        // Network interrupts are held off, because the MII and statistics code switch banks and
        // ex_intr must not run with the wrong one selected.
        splnet_scope g;
        if (sc->flags & exf::mii) mii_tick(&sc->mii);
        // Skipping a round while a command runs loses nothing by itself; the chip goes on counting
        // until the next read.
        if ((ex_status(sc) & S_COMMAND_IN_PROGRESS) == 0) ex_getstats(sc);
    }
    callout_reset(&sc->tick_callout, hz, ex_tick, sc);
}

int ex_enable(struct ex_ctrl_state* sc) {
    // Does nothing if the card is already enabled or has no enable hook; without a hook, enabled
    // stays as it is and the result is still 0. It is set after the hook has succeeded, so a
    // failed attempt can be repeated.
    if (sc->enabled == 0 && sc->enable != nullptr) {
        if ((*sc->enable)(sc) != 0) {
            aprint_error_dev(sc->dev, "device enable failed\n");
            return EIO;
        }
        sc->enabled = 1;
    }
    return 0;
}

void ex_disable(struct ex_ctrl_state* sc) {
    // The test on enabled keeps the hook from running twice, for instance after ex_stop has
    // already powered the card down.
    if (sc->enabled == 1 && sc->disable != nullptr) {
        (*sc->disable)(sc);
        sc->enabled = 0;
    }
}

bool ex_shutdown(device_t self, int) {
    struct ex_ctrl_state* sc = static_cast<struct ex_ctrl_state*>(device_private(self));
    // Passing 1 runs the disable hook and clears enabled, without which the ex_enable below would
    // do nothing.
    ex_stop(&sc->ec.ec_if, 1);
    // The boot ROM that runs next expects a powered chip.
    (void)ex_enable(sc);
    return true;
}
