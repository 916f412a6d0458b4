// VIA Rhine 10/100 Ethernet on PCI.  Transmit hands the chip whole frames
// (copied into one cluster when they cannot be mapped as they are);
// receive copies every frame out of its cluster and gives the cluster
// straight back; the PHYs are reached by bit-banging register 0x70.

#include <stddef.h>
#include <stdint.h>

#include "dev/pci/if_vrvar.h"

#include <machine/cpu.h>  // delay
#include <machine/intr.h>
#include <machine/param.h>

#include "dev/mii/mii.h"
#include "dev/mii/mii_bitbang.h"
#include "dev/pci/pcireg.h"
#include "net/bpf.h"
#include "net/if.h"
#include "net/if_dl.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "sys/callout.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/sockio.h"
#include "sys/systm.h"

#include "lib/libkern/libkern.h"

namespace {

constexpr uint16_t kVendorVia = 0x1106;
constexpr struct {
    uint16_t vendor, product;
} vr_devs[] = {
    {kVendorVia, VR_PRODUCT_VT86C100A}, {kVendorVia, VR_PRODUCT_VT6102},  {kVendorVia, VR_PRODUCT_VT6105},
    {kVendorVia, VR_PRODUCT_VT6105M},   {kVendorVia, VR_PRODUCT_VT86C100A2},
};

constexpr int kCfgIoBase = 0x10, kCfgMemBase = 0x14;
constexpr size_t kPadLen = 60;     // shortest frame without its CRC
constexpr int kCopyInHeader = 198; // with the 2-byte shift, what a header mbuf holds

inline struct vr_state* ifp_sc(struct ifnet* ifp) { return static_cast<struct vr_state*>(ifp->if_softc); }
inline uint8_t rd1(struct vr_state* sc, bus_size_t r) { return bus_space_read_1(sc->reg_tag, sc->reg_handle, r); }
inline uint16_t rd2(struct vr_state* sc, bus_size_t r) { return bus_space_read_2(sc->reg_tag, sc->reg_handle, r); }
inline void wr1(struct vr_state* sc, bus_size_t r, uint8_t v) { bus_space_write_1(sc->reg_tag, sc->reg_handle, r, v); }
inline void wr2(struct vr_state* sc, bus_size_t r, uint16_t v) { bus_space_write_2(sc->reg_tag, sc->reg_handle, r, v); }
inline void wr4(struct vr_state* sc, bus_size_t r, uint32_t v) { bus_space_write_4(sc->reg_tag, sc->reg_handle, r, v); }
inline void cmd_set(struct vr_state* sc, uint16_t bits) { wr2(sc, VR_COMMAND, (uint16_t)(rd2(sc, VR_COMMAND) | bits)); }
inline void cmd_clr(struct vr_state* sc, uint16_t bits) { wr2(sc, VR_COMMAND, (uint16_t)(rd2(sc, VR_COMMAND) & ~bits)); }

inline uint16_t product_of(const struct vr_state* sc) { return (uint16_t)(sc->pci_id >> 16); }

inline bus_addr_t txd_addr(struct vr_state* sc, int i) {
    return sc->cd_map->dm_segs[0].ds_addr + VR_CD_TXOFF + sizeof(struct vr_desc) * (size_t)i;
}
inline bus_addr_t rxd_addr(struct vr_state* sc, int i) {
    return sc->cd_map->dm_segs[0].ds_addr + VR_CD_RXOFF + sizeof(struct vr_desc) * (size_t)i;
}
inline void sync_txd(struct vr_state* sc, int i, int ops) {
    bus_dmamap_sync(sc->dma_tag, sc->cd_map, VR_CD_TXOFF + sizeof(struct vr_desc) * (size_t)i,
                    sizeof(struct vr_desc), ops);
}
inline void sync_rxd(struct vr_state* sc, int i, int ops) {
    bus_dmamap_sync(sc->dma_tag, sc->cd_map, VR_CD_RXOFF + sizeof(struct vr_desc) * (size_t)i,
                    sizeof(struct vr_desc), ops);
}

// Hands receive descriptor i back to the chip with its cluster.
void init_rxdesc(struct vr_state* sc, int i) {
    struct vr_desc* d = &sc->control_data->vr_rxdescs[i];
    d->vr_next = (uint32_t)rxd_addr(sc, VR_NEXTRX(i));
    d->vr_data = (uint32_t)sc->rx_soft[i].ds_dmamap->dm_segs[0].ds_addr;
    d->vr_ctl = VR_RXCTL;
    d->vr_status = VR_RXSTAT_GIVEN;
    sync_rxd(sc, i, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// Polls the command register for `bits` to clear after the host cleared them.
bool wait_cmd_clear(struct vr_state* sc, uint16_t bits) {
    for (int i = 0; i < 1000; i++) {
        if ((rd2(sc, VR_COMMAND) & bits) == 0) return true;
        delay(10);
    }
    return false;
}

constexpr struct {
    uint32_t bit;
    const char* why;
} rx_reasons[] = {
    {0x02, "crc error"},
    {0x04, "frame alignment error"},
    {0x08, "FIFO overflow"},
    {0x10, "received giant packet"},
    {0x20, "received runt packet"},
    {0x40, "system bus error"},
    {0x80, "rx buffer error"},
};

// The single reason bit among bits 1-7; none or several are unknown.
const char* rx_error_name(uint32_t status) {
    const uint32_t bits = status & 0xfe;
    for (const auto& r : rx_reasons)
        if (bits == r.bit) return r.why;
    return "unknown rx error";
}

const struct mii_bitbang_table vr_mii_bitbang_ops = {
    vr_mii_bitbang_read, vr_mii_bitbang_write, VR_MIICMD_DATAOUT, VR_MIICMD_DATAIN, VR_MIICMD_CLK, VR_MIICMD_DIR, 0,
};

}  // namespace

// ---- Transmit.

void vr_start(struct ifnet* ifp) {
    struct vr_state* sc = ifp_sc(ifp);
    if ((ifp->if_flags & (IFF_RUNNING | IFF_OACTIVE)) != IFF_RUNNING || !sc->link_up) return;
    const int opending = sc->tx_pending;
    const int firsttx = VR_NEXTTX(sc->tx_last);

    while (sc->tx_pending < VR_NTXDESC) {
        struct mbuf* m0 = if_snd_poll(ifp);
        if (m0 == nullptr) break;
        const int nexttx = VR_NEXTTX(sc->tx_last);
        struct vr_descsoft* ds = &sc->tx_soft[nexttx];
        bus_dmamap_t map = ds->ds_dmamap;
        struct mbuf* m = nullptr;

        const bool aligned = ((uintptr_t)mtod(m0, char*) & 3) == 0;
        if (!aligned || m0->m_pkthdr.pktlen < (int)kPadLen ||
            bus_dmamap_load_mbuf(sc->dma_tag, map, m0, BUS_DMA_WRITE | BUS_DMA_NOWAIT) != 0) {
            m = m_gethdr(MBUF_NOWAIT, MT_DATA);
            if (m == nullptr) {
                kern::printf("%s: unable to allocate Tx mbuf\n", device_xname(sc->dev));
                break;
            }
            if (m0->m_pkthdr.pktlen > MHLEN) {
                m_clget(m, MBUF_NOWAIT);
                if ((m->m_flags & M_EXT) == 0) {
                    kern::printf("%s: unable to allocate Tx cluster\n", device_xname(sc->dev));
                    m_freem(m);
                    break;
                }
            }
            int len = m0->m_pkthdr.pktlen;
            if (m0->m_next == nullptr)
                memcpy(mtod(m, void*), mtod(m0, const void*), (size_t)len);
            else
                m_copydata(m0, 0, len, mtod(m, void*));
            if (len < (int)kPadLen) {
                memset(mtod(m, char*) + len, 0, kPadLen - (size_t)len);
                len = (int)kPadLen;
            }
            m->m_pkthdr.pktlen = m->m_len = len;
            const int error = bus_dmamap_load_mbuf(sc->dma_tag, map, m, BUS_DMA_WRITE | BUS_DMA_NOWAIT);
            if (error != 0) {
                kern::printf("%s: unable to load Tx buffer, error = %d\n", device_xname(sc->dev), error);
                m_freem(m);
                break;
            }
        }
        (void)if_snd_dequeue(ifp);
        if (m != nullptr) {
            m_freem(m0);
            m0 = m;
        }
        bus_dmamap_sync(sc->dma_tag, map, 0, map->dm_mapsize, BUS_DMASYNC_PREWRITE);
        ds->ds_mbuf = m0;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m0);

        struct vr_desc* d = &sc->control_data->vr_txdescs[nexttx];
        d->vr_data = (uint32_t)map->dm_segs[0].ds_addr;
        d->vr_ctl = ((uint32_t)m0->m_pkthdr.pktlen & VR_TXCTL_LEN) | VR_TXCTL_TLINK;
        // The batch's first descriptor goes to the chip last, so it never
        // starts on a half-built batch.
        d->vr_status = nexttx == firsttx ? 0 : VR_STS_OWN;
        sync_txd(sc, nexttx, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        sc->tx_last = nexttx;
        sc->tx_pending++;
    }

    if (sc->tx_pending == VR_NTXDESC) ifp->if_flags |= IFF_OACTIVE;
    if (sc->tx_pending != opending) {
        if (opending == 0) sc->tx_dirty = firsttx;
        sc->control_data->vr_txdescs[sc->tx_last].vr_ctl |= VR_TXCTL_FINT;
        sync_txd(sc, sc->tx_last, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        sc->control_data->vr_txdescs[firsttx].vr_status = VR_STS_OWN;
        sync_txd(sc, firsttx, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        cmd_set(sc, VR_CMD_TX_GO);
        ifp->if_timer = 5;
    }
}

void vr_txeof(struct vr_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    ifp->if_flags &= ~IFF_OACTIVE;
    while (sc->tx_pending > 0) {
        const int i = sc->tx_dirty;
        struct vr_desc* d = &sc->control_data->vr_txdescs[i];
        sync_txd(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        const uint32_t status = d->vr_status;
        if (status & (VR_TXSTAT_ABRT | VR_TXSTAT_UDF)) {
            // Sent again from the same descriptor once the interrupt
            // routine turns the transmitter back on.
            cmd_clr(sc, VR_CMD_TX_ON);
            if (!wait_cmd_clear(sc, VR_CMD_TX_ON))
                kern::printf("%s: TX shutdown never complete\n", device_xname(sc->dev));
            d->vr_status = VR_STS_OWN;
            sync_txd(sc, i, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            wr4(sc, VR_TXADDR, (uint32_t)txd_addr(sc, i));
            break;
        }
        if (status & VR_STS_OWN) break;
        struct vr_descsoft* ds = &sc->tx_soft[i];
        bus_dmamap_sync(sc->dma_tag, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_POSTWRITE);
        bus_dmamap_unload(sc->dma_tag, ds->ds_dmamap);
        m_freem(ds->ds_mbuf);
        ds->ds_mbuf = nullptr;
        if (status & VR_TXSTAT_ERRSUM) {
            ifp->if_oerrors++;
            if (status & VR_TXSTAT_COLLDETECT) ifp->if_collisions++;
            if (status & VR_TXSTAT_OWC) ifp->if_collisions++;
        }
        ifp->if_collisions += VR_TXSTAT_COLLCNT(status);
        ifp->if_opackets++;
        sc->tx_pending--;
        sc->tx_dirty = VR_NEXTTX(i);
    }
    if (sc->tx_pending == 0) ifp->if_timer = 0;
}

// ---- Receive.

// Apart from the interrupt routine, so that its cost can be measured alone.
__attribute__((noinline)) void vr_rxeof(struct vr_state* sc) {
    struct ifnet* ifp = &sc->ec.ec_if;
    int i;
    for (i = sc->rx_next;; i = VR_NEXTRX(i)) {
        sync_rxd(sc, i, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        const uint32_t status = sc->control_data->vr_rxdescs[i].vr_status;
        if (status & VR_STS_OWN) break;
        if (status & VR_RXSTAT_RXERR) {
            ifp->if_ierrors++;
            kern::printf("%s: receive error: %s\n", device_xname(sc->dev), rx_error_name(status));
            init_rxdesc(sc, i);
            continue;
        }
        if ((status & VR_RXSTAT_WHOLE) != VR_RXSTAT_WHOLE) {
            ifp->if_ierrors++;
            kern::printf("%s: receive error: incomplete frame; size = %d, status = 0x%x\n", device_xname(sc->dev),
                         VR_RXBYTES(status), (unsigned)status);
            init_rxdesc(sc, i);
            continue;
        }
        // The chip's length is outside input: one too short to hold a
        // header and the CRC is a broken descriptor.
        const int len = VR_RXBYTES(status) - ETHER_CRC_LEN;
        if (len < ETHER_HDR_LEN) {
            ifp->if_ierrors++;
            init_rxdesc(sc, i);
            continue;
        }
        struct vr_descsoft* ds = &sc->rx_soft[i];
        struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
        if (m != nullptr && len > kCopyInHeader) {
            m_clget(m, MBUF_NOWAIT);
            if ((m->m_flags & M_EXT) == 0) {
                m_freem(m);
                m = nullptr;
            }
        }
        if (m == nullptr) {
            ifp->if_ierrors++;
            init_rxdesc(sc, i);
            continue;
        }
        bus_dmamap_sync(sc->dma_tag, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_POSTREAD);
        // The payload after the 14-byte header then lands 4-byte aligned.
        m->m_data += 2;
        memcpy(mtod(m, void*), mtod(ds->ds_mbuf, const void*), (size_t)len);
        bus_dmamap_sync(sc->dma_tag, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
        init_rxdesc(sc, i);
        ifp->if_ipackets++;
        m->m_pkthdr.rcvif = ifp;
        m->m_pkthdr.pktlen = m->m_len = len;
        if (ifp->if_bpf != nullptr) bpf_mtap(ifp->if_bpf, m);
        (*ifp->if_input)(ifp, m);
    }
    sc->rx_next = i;
}

// ---- Interrupts, watchdog and tick.

int vr_intr(void* arg) {
    struct vr_state* sc = static_cast<struct vr_state*>(arg);
    struct ifnet* ifp = &sc->ec.ec_if;
    if ((ifp->if_flags & IFF_UP) == 0) {
        vr_stop(ifp, 1);
        return 0;
    }
    wr2(sc, VR_IMR, 0);
    int handled = 0;
    bool restart = false;
    for (;;) {
        const uint16_t status = rd2(sc, VR_ISR);
        if (status == 0) break;
        wr2(sc, VR_ISR, status);
        if ((status & VR_INTRS) == 0) break;
        handled = 1;
        rnd_add_uint32(&sc->rnd_source, status);

        if (status & VR_ISR_RX_OK) vr_rxeof(sc);
        if (status & VR_ISR_RX_DROPPED) {
            kern::printf("%s: rx packet lost\n", device_xname(sc->dev));
            ifp->if_ierrors++;
        }
        if (status & VR_ISR_RX_TROUBLE) {
            ifp->if_ierrors++;
            cmd_clr(sc, VR_CMD_RX_ON);
            if (!wait_cmd_clear(sc, VR_CMD_RX_ON))
                kern::printf("%s: RX shutdown never complete\n", device_xname(sc->dev));
            vr_rxeof(sc);
            wr4(sc, VR_RXADDR, (uint32_t)rxd_addr(sc, sc->rx_next));
            cmd_set(sc, VR_CMD_RX_ON);
            cmd_set(sc, VR_CMD_RX_GO);
        }
        if (status & VR_ISR_FATAL) {
            if (status & VR_ISR_BUSERR) kern::printf("%s: PCI bus error\n", device_xname(sc->dev));
            if (status & VR_ISR_TX_UNDERRUN) kern::printf("%s: transmit underrun\n", device_xname(sc->dev));
            (void)vr_init(ifp);
            restart = false;
        }
        if (status & VR_ISR_TX_OK) {
            vr_txeof(sc);
            restart = true;
        }
        if (status & VR_ISR_TX_FAIL) {
            if (status & (VR_ISR_TX_ABRT | VR_ISR_TX_ABRT2))
                kern::printf("%s: transmit aborted\n", device_xname(sc->dev));
            if (status & VR_ISR_TX_UDFI) kern::printf("%s: transmit underflow\n", device_xname(sc->dev));
            ifp->if_oerrors++;
            vr_txeof(sc);
            if (sc->tx_pending) {
                cmd_set(sc, VR_CMD_TX_ON);
                cmd_set(sc, VR_CMD_TX_GO);
            }
            restart = true;
        }
    }
    wr2(sc, VR_IMR, VR_INTRS);
    if (restart) vr_start(ifp);
    return handled;
}

void vr_watchdog(struct ifnet* ifp) {
    struct vr_state* sc = ifp_sc(ifp);
    kern::printf("%s: device timeout\n", device_xname(sc->dev));
    ifp->if_oerrors++;
    (void)vr_init(ifp);
}

void vr_tick(void* arg) {
    struct vr_state* sc = static_cast<struct vr_state*>(arg);
    splnet_scope g;
    if (sc->need_restart & VR_NEED_RESTART) {
        kern::printf("%s: restarting\n", device_xname(sc->dev));
        (void)vr_init(&sc->ec.ec_if);
        sc->need_restart &= ~VR_NEED_RESTART;
    }
    mii_tick(&sc->mii);
    callout_reset(&sc->tick_callout, hz, vr_tick, sc);
}

// ---- Reset, initialisation and stop.

void vr_reset(struct vr_state* sc) {
    cmd_set(sc, VR_CMD_RESET);
    int i;
    for (i = 0; i < 1000; i++) {
        delay(10);
        if ((rd2(sc, VR_COMMAND) & VR_CMD_RESET) == 0) break;
    }
    if (i == 1000) {
        if (sc->revision < VR_REV_FORCE_RESET) {
            kern::printf("%s: reset never completed!\n", device_xname(sc->dev));
        } else {
            kern::printf("%s: using force reset command.\n", device_xname(sc->dev));
            wr1(sc, VR_MISC_CR1, (uint8_t)(rd1(sc, VR_MISC_CR1) | VR_MISCCR1_FORSRST));
        }
    }
    delay(1000);
}

void vr_rxdrain(struct vr_state* sc) {
    for (int i = 0; i < VR_NRXDESC; i++) {
        struct vr_descsoft* ds = &sc->rx_soft[i];
        if (ds->ds_mbuf != nullptr) {
            bus_dmamap_unload(sc->dma_tag, ds->ds_dmamap);
            m_freem(ds->ds_mbuf);
            ds->ds_mbuf = nullptr;
        }
        // No descriptor stays the chip's with a cluster that is gone.
        if (sc->control_data != nullptr) {
            sc->control_data->vr_rxdescs[i].vr_status = 0;
            sync_rxd(sc, i, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        }
    }
}

namespace {

// A cluster for receive slot i, loaded into its map; the slot keeps
// nothing when that fails, so its descriptor is never armed with the
// address of an earlier load.  `no_buffer` tells a shortage from a map
// that would not load.
int add_rxbuf(struct vr_state* sc, int i, bool& no_buffer) {
    struct vr_descsoft* ds = &sc->rx_soft[i];
    no_buffer = true;
    struct mbuf* m = m_gethdr(MBUF_NOWAIT, MT_DATA);
    if (m == nullptr) return ENOBUFS;
    m_clget(m, MBUF_NOWAIT);
    if ((m->m_flags & M_EXT) == 0) {
        m_freem(m);
        return ENOBUFS;
    }
    no_buffer = false;
    struct m_ext* ext = m_ext_of(m);
    const int error = bus_dmamap_load(sc->dma_tag, ds->ds_dmamap, ext->ext_buf, ext->ext_size, nullptr,
                                      BUS_DMA_READ | BUS_DMA_NOWAIT);
    if (error != 0) {
        m_freem(m);
        return error;
    }
    ds->ds_mbuf = m;
    bus_dmamap_sync(sc->dma_tag, ds->ds_dmamap, 0, ds->ds_dmamap->dm_mapsize, BUS_DMASYNC_PREREAD);
    return 0;
}

}  // namespace

int vr_init(struct ifnet* ifp) {
    struct vr_state* sc = ifp_sc(ifp);
    int error = 0;
    vr_stop(ifp, 0);
    vr_reset(sc);

    uint8_t b = rd1(sc, VR_BCR0);
    b = (uint8_t)((b & ~0x07) | 0x07);
    b = (uint8_t)((b & ~0x38) | 0x10);
    wr1(sc, VR_BCR0, b);
    wr1(sc, VR_BCR1, (uint8_t)(rd1(sc, VR_BCR1) | 0x38));
    wr1(sc, VR_RXCFG, (uint8_t)((rd1(sc, VR_RXCFG) & 0x1f) | 0x40));
    wr1(sc, VR_TXCFG, (uint8_t)(rd1(sc, VR_TXCFG) | 0xe0));

    for (int i = 0; i < VR_NTXDESC; i++) {
        struct vr_desc* d = &sc->control_data->vr_txdescs[i];
        memset(d, 0, sizeof *d);
        d->vr_next = (uint32_t)txd_addr(sc, VR_NEXTTX(i));
        sync_txd(sc, i, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
    sc->tx_pending = 0;
    sc->tx_dirty = 0;
    sc->tx_last = VR_NTXDESC - 1;

    for (int i = 0; i < VR_NRXDESC; i++) {
        if (sc->rx_soft[i].ds_mbuf == nullptr) {
            bool no_buffer = false;
            if ((error = add_rxbuf(sc, i, no_buffer)) != 0) {
                if (no_buffer)
                    kern::printf("%s: unable to allocate or map rx buffer %d, error = %d\n", device_xname(sc->dev),
                                 i, error);
                else
                    aprint_error_dev(sc->dev, "unable to load rx DMA map %d, error = %d\n", i, error);
                // The initialisation fails as a whole: no slot is left to the
                // chip with a cluster that is gone or a map that is empty.
                vr_rxdrain(sc);
                goto out;
            }
        }
        init_rxdesc(sc, i);
    }
    sc->rx_next = 0;

    {
        uint8_t rcr = rd1(sc, VR_RXCFG);
        rcr = (ifp->if_flags & IFF_PROMISC) ? rcr | VR_RXCFG_RX_PROMISC : rcr & ~VR_RXCFG_RX_PROMISC;
        rcr = (ifp->if_flags & IFF_BROADCAST) ? rcr | VR_RXCFG_RX_BROAD : rcr & ~VR_RXCFG_RX_BROAD;
        wr1(sc, VR_RXCFG, rcr);
    }
    vr_setmulti(sc);

    wr4(sc, VR_RXADDR, (uint32_t)rxd_addr(sc, sc->rx_next));
    wr4(sc, VR_TXADDR, (uint32_t)txd_addr(sc, VR_NEXTTX(sc->tx_last)));
    sc->link_up = 1;

    if ((error = ether_mediachange(ifp)) != 0) goto out;

    wr2(sc, VR_COMMAND, VR_CMD_INIT);
    wr2(sc, VR_ISR, 0xffff);
    wr2(sc, VR_IMR, VR_INTRS);

    ifp->if_flags |= IFF_RUNNING;
    ifp->if_flags &= ~IFF_OACTIVE;
    callout_reset(&sc->tick_callout, hz, vr_tick, sc);
    vr_start(ifp);
    return 0;

out:
    kern::printf("%s: interface not running\n", device_xname(sc->dev));
    return error;
}

void vr_stop(struct ifnet* ifp, int disable) {
    struct vr_state* sc = ifp_sc(ifp);
    callout_stop(&sc->tick_callout);
    mii_down(&sc->mii);
    ifp->if_timer = 0;
    cmd_set(sc, VR_CMD_STOP);
    cmd_clr(sc, VR_CMD_RX_ON | VR_CMD_TX_ON);
    wr2(sc, VR_IMR, 0);
    wr4(sc, VR_TXADDR, 0);
    wr4(sc, VR_RXADDR, 0);
    for (int i = 0; i < VR_NTXDESC; i++) {
        struct vr_descsoft* ds = &sc->tx_soft[i];
        if (ds->ds_mbuf != nullptr) {
            bus_dmamap_unload(sc->dma_tag, ds->ds_dmamap);
            m_freem(ds->ds_mbuf);
            ds->ds_mbuf = nullptr;
        }
    }
    ifp->if_flags &= ~(IFF_RUNNING | IFF_OACTIVE);
    if (disable) vr_rxdrain(sc);
}

// ---- MII.

uint32_t vr_mii_bitbang_read(device_t self) {
    struct vr_state* sc = static_cast<struct vr_state*>(device_private(self));
    return rd1(sc, VR_MIICMD);
}

void vr_mii_bitbang_write(device_t self, uint32_t val) {
    struct vr_state* sc = static_cast<struct vr_state*>(device_private(self));
    wr1(sc, VR_MIICMD, (uint8_t)((val & 0xff) | VR_MIICMD_DIRECTPGM));
}

int vr_mii_readreg(device_t self, int phy, int reg) {
    struct vr_state* sc = static_cast<struct vr_state*>(device_private(self));
    wr1(sc, VR_MIICMD, VR_MIICMD_DIRECTPGM);
    return mii_bitbang_readreg(self, &vr_mii_bitbang_ops, phy, reg);
}

void vr_mii_writereg(device_t self, int phy, int reg, int val) {
    struct vr_state* sc = static_cast<struct vr_state*>(device_private(self));
    wr1(sc, VR_MIICMD, VR_MIICMD_DIRECTPGM);
    mii_bitbang_writereg(self, &vr_mii_bitbang_ops, phy, reg, val);
}

void vr_mii_statchg(struct ifnet* ifp) {
    struct vr_state* sc = ifp_sc(ifp);
    if ((sc->mii.media_status & IFM_ACTIVE) && IFM_SUBTYPE(sc->mii.active_media) != IFM_NONE) {
        sc->link_up = 1;
        if (rd2(sc, VR_COMMAND) & (VR_CMD_RX_ON | VR_CMD_TX_ON)) cmd_clr(sc, VR_CMD_RX_ON | VR_CMD_TX_ON);
        if (sc->mii.active_media & IFM_FDX)
            cmd_set(sc, VR_CMD_FULLDUPLEX);
        else
            cmd_clr(sc, VR_CMD_FULLDUPLEX);
        cmd_set(sc, VR_CMD_RX_ON | VR_CMD_TX_ON);
        // What was queued while the link was down goes now, not with
        // whatever is sent next.
        vr_start(ifp);
    } else {
        sc->link_up = 0;
        cmd_clr(sc, VR_CMD_RX_ON | VR_CMD_TX_ON);
        if (!wait_cmd_clear(sc, VR_CMD_RX_ON | VR_CMD_TX_ON)) sc->need_restart |= VR_NEED_RESTART;
    }
}

// ---- Filter and requests.

void vr_setmulti(struct vr_state* sc) {
    struct ethercom* ec = &sc->ec;
    struct ifnet* ifp = &ec->ec_if;
    uint8_t rcr = rd1(sc, VR_RXCFG);
    uint32_t hashes[2] = {0, 0};
    bool all = (ifp->if_flags & IFF_PROMISC) != 0;
    int mcnt = 0;
    if (!all)
        all = !ether_multi_hash_each(ec, [&](const uint8_t* a) {
            const uint32_t h = ether_crc32_be(a, ETHER_ADDR_LEN) >> 26;
            hashes[h >> 5] |= 1u << (h & 31);
            mcnt++;
        });
    // The promiscuous bit goes with the filter: turning the flag on or off
    // on a running interface reaches the chip only through here.
    rcr = (ifp->if_flags & IFF_PROMISC) ? rcr | VR_RXCFG_RX_PROMISC : rcr & ~VR_RXCFG_RX_PROMISC;
    if (all) {
        ifp->if_flags |= IFF_ALLMULTI;
        rcr |= VR_RXCFG_RX_MULTI;
        hashes[0] = hashes[1] = 0xffffffffu;
    } else {
        rcr = mcnt ? rcr | VR_RXCFG_RX_MULTI : rcr & ~VR_RXCFG_RX_MULTI;
        ifp->if_flags &= ~IFF_ALLMULTI;
    }
    wr4(sc, VR_MAR0, hashes[0]);
    wr4(sc, VR_MAR1, hashes[1]);
    wr1(sc, VR_RXCFG, rcr);
}

int vr_ioctl(struct ifnet* ifp, u_long cmd, void* data) {
    struct vr_state* sc = ifp_sc(ifp);
    splnet_scope g;
    int error;
    if (cmd == SIOCSIFFLAGS) {
        if ((error = ifioctl_common(ifp, cmd, data)) != 0) return error;
        switch (ifp->if_flags & (IFF_UP | IFF_RUNNING)) {
            case IFF_RUNNING: vr_stop(ifp, 1); break;
            case IFF_UP | IFF_RUNNING:
                // The state the kernel and the driver keep in the flags is no
                // request.
                if (((ifp->if_flags ^ sc->saved_if_flags) & ~(IFF_RUNNING | IFF_OACTIVE | IFF_ALLMULTI)) ==
                    IFF_PROMISC)
                    vr_setmulti(sc);
                else
                    error = vr_init(ifp);
                break;
            case IFF_UP: error = vr_init(ifp); break;
            default: break;
        }
        sc->saved_if_flags = ifp->if_flags;
        return error;
    }
    error = ether_ioctl(ifp, cmd, data);
    if (error == ENETRESET) {
        if (cmd == SIOCADDMULTI || cmd == SIOCDELMULTI) vr_setmulti(sc);
        error = 0;
    }
    return error;
}

// ---- Power.

int vr_restore_state(pci_chipset_tag_t pc, pcitag_t tag, device_t self, int state) {
    struct vr_state* sc = static_cast<struct vr_state*>(device_private(self));
    if (state == 0) return 0;
    const int error = pci_set_powerstate(pc, tag, PCI_PMCSR_STATE_D0);
    if (error != 0) return error;
    pci_conf_write(pc, tag, kCfgIoBase, sc->saved_bar0);
    pci_conf_write(pc, tag, kCfgMemBase, sc->saved_bar1);
    pci_conf_write(pc, tag, PCI_INTERRUPT_REG, sc->saved_intline);
    return 0;
}

bool vr_resume(device_t self, const pmf_qual_t*) {
    struct vr_state* sc = static_cast<struct vr_state*>(device_private(self));
    if (product_of(sc) != VR_PRODUCT_VT86C100A)
        wr1(sc, VR_STICKHW, (uint8_t)(rd1(sc, VR_STICKHW) & ~VR_STICKHW_DS_MASK));
    return true;
}

bool vr_shutdown(device_t self, int) {
    struct vr_state* sc = static_cast<struct vr_state*>(device_private(self));
    vr_stop(&sc->ec.ec_if, 1);
    return true;
}

// ---- Match and attach.

int vr_probe(device_t, struct cfdata*, void* aux) {
    const auto* pa = static_cast<const struct pci_attach_info*>(aux);
    for (const auto& d : vr_devs)
        if (PCI_VENDOR(pa->pai_id) == d.vendor && PCI_PRODUCT(pa->pai_id) == d.product) return 1;
    return 0;
}

void vr_attach(device_t, device_t self, void* aux) {
    struct vr_state* sc = static_cast<struct vr_state*>(device_private(self));
    auto* pa = static_cast<struct pci_attach_info*>(aux);
    pci_chipset_tag_t pc = pa->pai_pc;
    struct ifnet* ifp = &sc->ec.ec_if;
    bus_dma_segment_t seg;
    int rseg = 0, error, i;
    void* kva = nullptr;

    sc->dev = self;
    sc->pci_chipset = pc;
    sc->pci_tag = pa->pai_tag;
    sc->pci_id = pa->pai_id;
    callout_init(&sc->tick_callout, 0);
    {
        char devinfo[256];
        pci_devinfo(pa->pai_id, pa->pai_class, 0, devinfo, sizeof devinfo);
        pci_aprint_devinfo_fancy(pa, nullptr, devinfo, 0);
    }

    sc->saved_bar0 = pci_conf_read(pc, pa->pai_tag, kCfgIoBase);
    sc->saved_bar1 = pci_conf_read(pc, pa->pai_tag, kCfgMemBase);
    sc->saved_intline = pci_conf_read(pc, pa->pai_tag, PCI_INTERRUPT_REG);
    error = pci_activate(pc, pa->pai_tag, self, vr_restore_state);
    if (error != 0 && error != EOPNOTSUPP) {
        aprint_error_dev(self, "cannot activate %d\n", error);
        return;
    }

    pci_conf_write(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG,
                   pci_conf_read(pc, pa->pai_tag, PCI_COMMAND_STATUS_REG) | PCI_COMMAND_MASTER_ENABLE);
    sc->revision = (uint8_t)(pci_conf_read(pc, pa->pai_tag, PCI_CLASS_REG) & 0xff);

    {
        bus_space_tag_t iot = nullptr, memt = nullptr;
        bus_space_handle_t ioh = 0, memh = 0;
        const bool io_ok =
            pci_mapreg_map(pa, kCfgIoBase, PCI_MAPREG_TYPE_IO, 0, &iot, &ioh, nullptr, nullptr) == 0;
        const bool mem_ok = pci_mapreg_map(pa, kCfgMemBase, PCI_MAPREG_TYPE_MEM | PCI_MAPREG_MEM_TYPE_32BIT, 0,
                                           &memt, &memh, nullptr, nullptr) == 0;
        if (io_ok) {
            sc->reg_tag = iot;
            sc->reg_handle = ioh;
        } else if (mem_ok) {
            sc->reg_tag = memt;
            sc->reg_handle = memh;
        } else {
            aprint_error("%s: unable to map device registers\n", device_xname(self));
            return;
        }
    }

    sc->intr_cookie = pci_intr_attach(pa, self, SPL_VM, vr_intr, sc);
    if (sc->intr_cookie == nullptr) return;

    if (product_of(sc) != VR_PRODUCT_VT86C100A)
        wr1(sc, VR_STICKHW, (uint8_t)(rd1(sc, VR_STICKHW) & ~VR_STICKHW_DS_MASK));
    vr_reset(sc);

    {
        uint8_t ea[ETHER_ADDR_LEN];
        bool zero = true;
        for (i = 0; i < ETHER_ADDR_LEN; i++) {
            ea[i] = rd1(sc, VR_PAR0 + (bus_size_t)i);
            zero = zero && ea[i] == 0;
        }
        if (zero || (product_of(sc) != VR_PRODUCT_VT6102 && product_of(sc) != VR_PRODUCT_VT6105)) {
            wr1(sc, VR_EECSR, (uint8_t)(rd1(sc, VR_EECSR) | VR_EECSR_LOAD));
            delay(200);
            for (i = 0; i < ETHER_ADDR_LEN; i++) ea[i] = rd1(sc, VR_PAR0 + (bus_size_t)i);
        }
        aprint_normal_dev(self, "Ethernet address: %s\n", ether_sprintf(ea));
        memcpy(sc->station_addr, ea, ETHER_ADDR_LEN);
    }

    sc->dma_tag = pa->pai_dmat;
    if ((error = bus_dmamem_alloc(sc->dma_tag, VR_CD_SIZE, PAGE_SIZE, 0, &seg, 1, &rseg, BUS_DMA_NOWAIT)) != 0) {
        aprint_error_dev(self, "unable to allocate control data, error = %d\n", error);
        goto fail_0;
    }
    if ((error = bus_dmamem_map(sc->dma_tag, &seg, rseg, VR_CD_SIZE, &kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT)) !=
        0) {
        aprint_error_dev(self, "unable to map control data, error = %d\n", error);
        goto fail_1;
    }
    sc->control_data = static_cast<struct vr_control_data*>(kva);
    memset(kva, 0, VR_CD_SIZE);
    if ((error = bus_dmamap_create(sc->dma_tag, VR_CD_SIZE, 1, VR_CD_SIZE, 0, BUS_DMA_NOWAIT, &sc->cd_map)) != 0) {
        aprint_error_dev(self, "unable to create control data DMA map, error = %d\n", error);
        goto fail_2;
    }
    if ((error = bus_dmamap_load(sc->dma_tag, sc->cd_map, kva, VR_CD_SIZE, nullptr, BUS_DMA_NOWAIT)) != 0) {
        aprint_error_dev(self, "unable to load control data DMA map, error = %d\n", error);
        goto fail_3;
    }
    for (i = 0; i < VR_NTXDESC; i++) {
        if ((error = bus_dmamap_create(sc->dma_tag, MCLBYTES, 1, MCLBYTES, 0, BUS_DMA_NOWAIT,
                                       &sc->tx_soft[i].ds_dmamap)) != 0) {
            aprint_error_dev(self, "unable to create tx DMA map %d, error = %d\n", i, error);
            goto fail_4;
        }
    }
    for (i = 0; i < VR_NRXDESC; i++) {
        if ((error = bus_dmamap_create(sc->dma_tag, MCLBYTES, 1, MCLBYTES, 0, BUS_DMA_NOWAIT,
                                       &sc->rx_soft[i].ds_dmamap)) != 0) {
            aprint_error_dev(self, "unable to create rx DMA map %d, error = %d\n", i, error);
            goto fail_5;
        }
        sc->rx_soft[i].ds_mbuf = nullptr;
    }

    ifp->if_softc = sc;
    ifp->if_mtu = ETHERMTU;
    ifp->if_flags = IFF_BROADCAST | IFF_SIMPLEX | IFF_MULTICAST;
    ifp->if_ioctl = vr_ioctl;
    ifp->if_stop = vr_stop;
    ifp->if_start = vr_start;
    ifp->if_watchdog = vr_watchdog;
    ifp->if_init = vr_init;
    strlcpy(ifp->if_xname, device_xname(self), IFNAMSIZ);

    sc->mii.ifp = ifp;
    sc->mii.read_register = vr_mii_readreg;
    sc->mii.write_register = vr_mii_writereg;
    sc->mii.status_changed = vr_mii_statchg;
    sc->ec.ec_mii = &sc->mii;
    ifmedia_init(&sc->mii.media, (int)IFM_IMASK, ether_mediachange, ether_mediastatus);
    mii_attach(self, &sc->mii, -1, MII_PHY_ANY, MII_OFFSET_ANY, MII_FLAG_FORCE_AUTONEG);
    if (sc->mii.phys.lh_first == nullptr) {
        ifmedia_add(&sc->mii.media, IFM_ETHER | IFM_NONE, 0, nullptr);
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_NONE);
    } else {
        ifmedia_set(&sc->mii.media, IFM_ETHER | IFM_AUTO);
    }

    sc->ec.ec_capabilities |= ETHERCAP_VLAN_MTU;
    if_attach(ifp);
    ether_ifattach(ifp, sc->station_addr);
    rnd_attach_source(&sc->rnd_source, device_xname(self), RND_TYPE_NET,
                      RND_FLAG_COLLECT_TIME | RND_FLAG_COLLECT_VALUE | RND_FLAG_ESTIMATE_TIME);

    if (pmf_device_register1(self, nullptr, vr_resume, vr_shutdown))
        pmf_class_network_register(self, ifp);
    else
        aprint_error_dev(self, "couldn't establish power handler\n");
    return;

fail_5:
    bus_dmamap_destroy_slots(sc->dma_tag, sc->rx_soft, VR_NRXDESC, &vr_descsoft::ds_dmamap);
fail_4:
    bus_dmamap_destroy_slots(sc->dma_tag, sc->tx_soft, VR_NTXDESC, &vr_descsoft::ds_dmamap);
    bus_dmamap_unload(sc->dma_tag, sc->cd_map);
fail_3:
    bus_dmamap_destroy(sc->dma_tag, sc->cd_map);
fail_2:
    bus_dmamem_unmap(sc->dma_tag, kva, VR_CD_SIZE);
    sc->control_data = nullptr;
fail_1:
    bus_dmamem_free(sc->dma_tag, &seg, rseg);
fail_0:
    return;
}

struct cfattach vr_ca = {
    "vr", {nullptr, nullptr}, sizeof(struct vr_state), DEVF_PRIV_ALLOC, vr_probe, vr_attach,
    nullptr, nullptr, nullptr, nullptr,
};
