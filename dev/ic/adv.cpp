// The AdvanSys narrow adapter's transfer glue: CCBs in one DMA control area,
// the request routine, the queue pump with its watchdog, time-outs and the
// completion callback the chip library calls.
#include <machine/bus_funcs.h>
#include <machine/cpu.h>  // delay
#include <machine/param.h>

#include "dev/ic/advlib.h"
#include "dev/scsipi/scsiconf.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"

namespace {

using ccb_queue = itailq<&adv_ccb::chain>;
#define TQ_INIT(h) ccb_queue(*(h)).init()
#define TQ_FIRST(h) ((h)->tqh_first)

void tq_insert_tail(struct adv_ccb_list* h, struct adv_ccb* c) { ccb_queue(*h).insert_tail(c); }

void tq_insert_head(struct adv_ccb_list* h, struct adv_ccb* c) { ccb_queue(*h).insert_head(c); }

void tq_remove(struct adv_ccb_list* h, struct adv_ccb* c) { ccb_queue(*h).remove(c); }

inline struct adv_ccb* ccb_at(struct asc_unit_state* sc, int i) {
    return reinterpret_cast<struct adv_ccb*>(static_cast<uint8_t*>(sc->sc_control) + i * sizeof(struct adv_ccb));
}

inline uint32_t ccb_offset(struct asc_unit_state* sc, struct adv_ccb* c) {
    return static_cast<uint32_t>(reinterpret_cast<uint8_t*>(c) - static_cast<uint8_t*>(sc->sc_control));
}

inline uint32_t ccb_phys(struct asc_unit_state* sc, struct adv_ccb* c) {
    return static_cast<uint32_t>(sc->sc_dmamap_control->dm_segs[0].ds_addr) + ccb_offset(sc, c);
}

inline size_t control_bytes() {
    const size_t b = ADV_MAX_CCB * sizeof(struct adv_ccb) + ADV_OVERRUN_BSIZE;
    return b > ADV_CTRL_AREA_BYTES ? b : ADV_CTRL_AREA_BYTES;
}

// The control area is coherent memory when the map says so, and then its
// syncs have nothing to do (PREREAD and POSTREAD only: no write buffer to
// drain): told here, so that the transfer paths make no call for them.
void sync_sense(struct asc_unit_state* sc, struct adv_ccb* c, int ops) {
    const int f = sc->sc_dmamap_control->map_flags;
    if ((f & (_BUS_DMAMAP_COHERENT | _BUS_DMAMAP_IS_BOUNCING)) == _BUS_DMAMAP_COHERENT) return;
    bus_dmamap_sync(sc->sc_dmat, sc->sc_dmamap_control, ccb_offset(sc, c) + offsetof(struct adv_ccb, scsi_sense),
                    sizeof c->scsi_sense, ops);
}

void free_ccb(struct asc_unit_state* sc, struct adv_ccb* c) {
    splbio_scope s;
    c->flags = 0;
    tq_insert_head(&sc->sc_free_ccb, c);
}

struct adv_ccb* get_ccb(struct asc_unit_state* sc) {
    splbio_scope s;
    struct adv_ccb* c = TQ_FIRST(&sc->sc_free_ccb);
    if (c) {
        tq_remove(&sc->sc_free_ccb, c);
        c->flags |= CCB_ALLOC;
    }
    return c;
}

// Completes a CCB the chip no longer holds (its queues were rebuilt).
void finish_lost(struct asc_unit_state* sc, struct adv_ccb* c, scsipi_xfer_result_t err) {
    struct scsipi_xfer* xs = c->xs;
    c->flags &= ~CCB_ACTIVE;
    callout_stop(&xs->xs_callout);
    if (xs->datalen) {
        bus_dmamap_sync(sc->sc_dmat, c->dmamap_xfer, 0, c->dmamap_xfer->dm_mapsize,
                        (xs->xs_control & XC_DATA_IN) ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
        bus_dmamap_unload(sc->sc_dmat, c->dmamap_xfer);
    }
    sync_sense(sc, c, BUS_DMASYNC_POSTREAD);
    xs->error = err;
    free_ccb(sc, c);
    scsipi_done(xs);
}

void adv_run_xfer(struct asc_unit_state* sc, struct scsipi_xfer* xs) {
    struct scsipi_periph* periph = xs->xs_periph;
    const int target = periph->periph_target & ASC_MAX_TID;
    struct adv_ccb* c = get_ccb(sc);
    if (c == nullptr) {
        // The midlayer never has more outstanding than our openings.
        xs->error = XE_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    c->xs = xs;
    c->timeout = xs->timeout;
    // Every field set here, without a call to clear the block first (its
    // pads were cleared with the control area and are never written).
    struct asc_scsi_queue* q = &c->scsiq;
    q->q_status = 0;
    q->q_no = 0;
    q->cntl = (xs->xs_control & XC_DATA_IN) != 0 ? QC_DATA_IN : (xs->xs_control & XC_DATA_OUT) != 0 ? QC_DATA_OUT : 0;
    q->sg_queue_cnt = 0;
    q->target_id = static_cast<uint8_t>(1u << target);
    q->target_lun = static_cast<uint8_t>(periph->periph_lun);
    q->data_addr = 0;
    q->data_cnt = 0;
    q->sense_addr = c->hashkey + offsetof(struct adv_ccb, scsi_sense);  // the key is the CCB's bus address
    q->sense_len = sizeof c->scsi_sense;
    q->extra_bytes = 0;
    q->ccb_ptr = c->hashkey;
    q->target_ix = static_cast<uint8_t>(target + 8 * (periph->periph_lun & 7));
    q->flag = 0;
    q->cdb_len = static_cast<uint8_t>(xs->cmdlen);
    q->q_rfu = 0;
    q->cdbptr = xs->cmd;
    q->sg_head = nullptr;

    sc->reqcnt[target]++;
    if ((sc->reqcnt[target] != 0 && sc->reqcnt[target] % 255 == 0) || xs->bp == nullptr ||
        !(xs->bp->b_flags & B_ASYNC))
        q->tag_code = MSG_ORDERED_Q_TAG;
    else
        q->tag_code = MSG_SIMPLE_Q_TAG;

    if (xs->datalen) {
        const int flags = ((xs->xs_control & XC_NOSLEEP) ? BUS_DMA_NOWAIT : BUS_DMA_WAITOK) |
                          ((xs->xs_control & XC_DATA_IN) ? BUS_DMA_READ : BUS_DMA_WRITE) | BUS_DMA_STREAMING;
        const int err = bus_dmamap_load(sc->sc_dmat, c->dmamap_xfer, xs->data, static_cast<bus_size_t>(xs->datalen),
                                        nullptr, flags);
        if (err) {
            if (err == ENOMEM || err == EAGAIN) {
                xs->error = XE_RESOURCE_SHORTAGE;
            } else {
                if (err == EFBIG)
                    printf("adv_scsi_cmd, more than %d DMA segments\n", ASC_MAX_SG_LIST);
                else
                    printf("adv_scsi_cmd, error %d loading DMA map\n", err);
                xs->error = XE_DRIVER_FAILURE;
            }
            free_ccb(sc, c);
            scsipi_done(xs);
            return;
        }
        bus_dmamap_sync(sc->sc_dmat, c->dmamap_xfer, 0, c->dmamap_xfer->dm_mapsize,
                        (xs->xs_control & XC_DATA_IN) ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
        const int n = c->dmamap_xfer->dm_nsegs;
        c->sghead.entry_cnt = static_cast<uint16_t>(n);
        for (int i = 0; i < n; ++i) {
            c->sghead.sg_list[i].addr = static_cast<uint32_t>(c->dmamap_xfer->dm_segs[i].ds_addr);
            c->sghead.sg_list[i].bytes = static_cast<uint32_t>(c->dmamap_xfer->dm_segs[i].ds_len);
        }
        q->sg_head = &c->sghead;
        q->cntl |= QC_SG_HEAD;
        q->data_addr = 0;
        q->data_cnt = 0;
    }
    sync_sense(sc, c, BUS_DMASYNC_PREREAD);

    {
        splbio_scope s;
        tq_insert_tail(&sc->sc_waiting_ccb, c);
        adv_start_ccbs(sc);
    }
    if (!(xs->xs_control & XC_POLL)) return;

    auto poll = [&]() {
        for (int ms = xs->timeout; ms > 0; --ms) {
            AscISR(sc);
            if (xs->xs_status & XST_DONE) return true;
            delay(1000);
        }
        return (xs->xs_status & XST_DONE) != 0;
    };
    if (poll()) return;
    adv_timeout(c);
    if (poll()) return;
    adv_timeout(c);
}

}  // namespace

extern "C" {

struct adv_ccb* adv_ccb_phys_kv(struct asc_unit_state* sc, uint32_t ccb_phys_addr) {
    struct adv_ccb* c = sc->sc_ccbhash[(ccb_phys_addr >> ADV_CCB_HASH_SHIFT) & (ADV_CCB_HASH_SIZE - 1)];
    while (c && c->hashkey != ccb_phys_addr) c = c->nexthash;
    return c;
}

void advminphys(struct buf* bp) {
    if (bp->b_bcount > ADV_MAXPHYS) bp->b_bcount = ADV_MAXPHYS;
    minphys(bp);
}

int adv_init(struct asc_unit_state* sc) {
    device_t dev = sc->sc_dev;
    if (!AscFindSignature(sc->sc_iot, sc->sc_ioh)) {
        aprint_error("adv_init: failed to find signature\n");
        return 1;
    }
    AscInitASC_SOFTC(sc);
    const int w = AscInitFromEEP(sc);
    if (w) {
        aprint_error_dev(dev, "-get: ");
        switch (w) {
        case -1: aprint_error("Chip is not halted\n"); break;
        case -2: aprint_error("Couldn't get MicroCode Start address\n"); break;
        case ASC_WARN_IO_PORT_ROTATE: aprint_error("I/O port increment switch enabled\n"); break;
        case ASC_WARN_AUTO_CONFIG: aprint_error("tag queuing enabled w/o disconnects\n"); break;
        case 1: aprint_error("I/O port address modified\n"); break;
        case ASC_WARN_EEPROM_CHKSUM: aprint_error("EEPROM checksum error\n"); break;
        case 4: aprint_error("IRQ modified\n"); break;
        default: aprint_error("unknown warning %d\n", w); break;
        }
    }
    if (sc->scsi_reset_wait > 30) sc->scsi_reset_wait = 30;
    const int s = AscInitFromASC_SOFTC(sc);
    if (s) {
        aprint_error_dev(dev, "-set: ");
        switch (s) {
        case ASC_WARN_IO_PORT_ROTATE: aprint_error("I/O port increment switch enabled\n"); break;
        case ASC_WARN_AUTO_CONFIG: aprint_error("tag queuing enabled w/o disconnects\n"); break;
        default: aprint_error("unknown warning %d\n", s); break;
        }
    }
    sc->isr_callback = adv_narrow_isr_callback;
    return 0;
}

void adv_attach(struct asc_unit_state* sc) {
    device_t dev = sc->sc_dev;
    TQ_INIT(&sc->sc_free_ccb);
    TQ_INIT(&sc->sc_waiting_ccb);

    // The control area first: the microcode is told where the overrun
    // buffer lives when it is loaded.
    const size_t bytes = control_bytes();
    int err = bus_dmamem_alloc(sc->sc_dmat, bytes, PAGE_SIZE, 0, &sc->sc_control_seg, 1, &sc->sc_control_nsegs,
                               BUS_DMA_NOWAIT);
    if (err) {
        aprint_error_dev(dev, "unable to allocate control structures, error = %d\n", err);
        return;
    }
    err = bus_dmamem_map(sc->sc_dmat, &sc->sc_control_seg, sc->sc_control_nsegs, bytes, &sc->sc_control,
                         BUS_DMA_NOWAIT | BUS_DMA_COHERENT);
    if (err) {
        aprint_error_dev(dev, "unable to map control structures, error = %d\n", err);
        bus_dmamem_free(sc->sc_dmat, &sc->sc_control_seg, sc->sc_control_nsegs);
        return;
    }
    err = bus_dmamap_create(sc->sc_dmat, bytes, 1, bytes, 0, BUS_DMA_NOWAIT, &sc->sc_dmamap_control);
    if (err) {
        aprint_error_dev(dev, "unable to create control DMA map, error = %d\n", err);
        goto unmap;
    }
    err = bus_dmamap_load(sc->sc_dmat, sc->sc_dmamap_control, sc->sc_control, bytes, nullptr, BUS_DMA_NOWAIT);
    if (err) {
        aprint_error_dev(dev, "unable to load control DMA map, error = %d\n", err);
        goto destroy;
    }
    memset(sc->sc_control, 0, bytes);
    sc->overrun_buf = static_cast<uint32_t>(sc->sc_dmamap_control->dm_segs[0].ds_addr) +
                      ADV_MAX_CCB * static_cast<uint32_t>(sizeof(struct adv_ccb));

    switch (AscInitDriver(sc)) {
    case 0: break;
    case 1: aprint_error("%s: bad signature\n", device_xname(dev)); goto unload;
    case 2: aprint_error("%s: unable to load MicroCode\n", device_xname(dev)); goto unload;
    case 3: aprint_error("%s: unable to initialize MicroCode\n", device_xname(dev)); goto unload;
    default: aprint_error("%s: unable to initialize board RISC chip\n", device_xname(dev)); goto unload;
    }

    sc->sc_nccbs = 0;
    for (int i = 0; i < ADV_MAX_CCB; ++i) {
        struct adv_ccb* c = ccb_at(sc, i);
        callout_init(&c->ccb_watchdog, 0);
        err = bus_dmamap_create(sc->sc_dmat, ADV_MAXPHYS, ASC_MAX_SG_LIST, ADV_MAXPHYS, 0,
                                BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW, &c->dmamap_xfer);
        if (err) {
            aprint_error_dev(dev, "unable to create DMA map, error = %d\n", err);
            aprint_error_dev(dev, "unable to initialize ccb, error = %d\n", err);
            callout_destroy(&c->ccb_watchdog);
            break;
        }
        c->hashkey = ccb_phys(sc, c);
        const int h = (c->hashkey >> ADV_CCB_HASH_SHIFT) & (ADV_CCB_HASH_SIZE - 1);
        c->nexthash = sc->sc_ccbhash[h];
        sc->sc_ccbhash[h] = c;
        c->flags = 0;
        ccb_queue::new_entry(c);
        tq_insert_tail(&sc->sc_free_ccb, c);
        ++sc->sc_nccbs;
    }
    if (sc->sc_nccbs == 0) {
        aprint_error_dev(dev, "unable to create control blocks\n");
        goto unload;
    }
    if (sc->sc_nccbs < ADV_MAX_CCB)
        aprint_error_dev(dev, "WARNING: only %d of %d control blocks created\n", sc->sc_nccbs, ADV_MAX_CCB);

    memset(&sc->sc_adapter, 0, sizeof sc->sc_adapter);
    sc->sc_adapter.adapt_dev = dev;
    sc->sc_adapter.adapt_nchannels = 1;
    sc->sc_adapter.adapt_openings = sc->sc_nccbs;
    sc->sc_adapter.adapt_max_periph = sc->sc_nccbs;
    sc->sc_adapter.adapt_request = adv_scsipi_request;
    sc->sc_adapter.adapt_minphys = advminphys;
    memset(&sc->sc_channel, 0, sizeof sc->sc_channel);
    sc->sc_channel.chan_adapter = &sc->sc_adapter;
    sc->sc_channel.chan_bustype = &scsi_bustype;
    sc->sc_channel.chan_channel = 0;
    sc->sc_channel.chan_ntargets = 8;
    sc->sc_channel.chan_nluns = 8;
    sc->sc_channel.chan_id = sc->chip_scsi_id;
    sc->sc_child = config_found(dev, &sc->sc_channel, scsiprint);
    return;

unload:
    bus_dmamap_unload(sc->sc_dmat, sc->sc_dmamap_control);
destroy:
    bus_dmamap_destroy(sc->sc_dmat, sc->sc_dmamap_control);
unmap:
    bus_dmamem_unmap(sc->sc_dmat, sc->sc_control, bytes);
    bus_dmamem_free(sc->sc_dmat, &sc->sc_control_seg, sc->sc_control_nsegs);
    sc->sc_control = nullptr;
}

int adv_detach(struct asc_unit_state* sc, int flags) {
    int rv = 0;
    if (sc->sc_child) rv = config_detach(sc->sc_child, flags);
    if (rv) return rv;
    sc->sc_child = nullptr;
    if (sc->sc_control) {
        for (int i = 0; i < sc->sc_nccbs; ++i) {
            struct adv_ccb* c = ccb_at(sc, i);
            callout_halt(&c->ccb_watchdog, nullptr);
            callout_destroy(&c->ccb_watchdog);
            bus_dmamap_destroy(sc->sc_dmat, c->dmamap_xfer);
        }
        bus_dmamap_unload(sc->sc_dmat, sc->sc_dmamap_control);
        bus_dmamap_destroy(sc->sc_dmat, sc->sc_dmamap_control);
        bus_dmamem_unmap(sc->sc_dmat, sc->sc_control, control_bytes());
        bus_dmamem_free(sc->sc_dmat, &sc->sc_control_seg, sc->sc_control_nsegs);
        sc->sc_control = nullptr;
    }
    return 0;
}

int adv_intr(void* arg) {
    AscISR(static_cast<struct asc_unit_state*>(arg));
    return 1;
}

void adv_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg) {
    auto* sc = reinterpret_cast<struct asc_unit_state*>(device_private(chan->chan_adapter->adapt_dev));
    switch (req) {
    case AREQ_RUN_XFER: adv_run_xfer(sc, static_cast<struct scsipi_xfer*>(arg)); return;
    case AREQ_GROW_RESOURCES: return;
    case AREQ_SET_XFER_MODE: {
        auto* xm = static_cast<struct scsipi_xfer_mode*>(arg);
        const int t = xm->xm_target & ASC_MAX_TID;
        xm->xm_mode = 0;
        xm->xm_period = 0;
        xm->xm_offset = 0;
        if (sc->sdtr_done & (1u << t)) {
            const uint8_t d = sc->sdtr_data[t];
            xm->xm_mode = PCAP_SYNC;
            xm->xm_period = sc->sdtr_period_tbl[(d >> 4) & (sc->sdtr_period_tbl_size - 1)];
            xm->xm_offset = d & 0x0f;
        }
        if (sc->use_tagged_qng & (1u << t)) xm->xm_mode |= PCAP_TAGGED;
        scsipi_async_event(chan, AEV_XFER_MODE, xm);
        return;
    }
    }
}

void adv_start_ccbs(struct asc_unit_state* sc) {
    struct adv_ccb* c;
    while ((c = TQ_FIRST(&sc->sc_waiting_ccb)) != nullptr) {
        if (c->flags & CCB_WATCHDOG) {
            callout_stop(&c->ccb_watchdog);
            c->flags &= ~CCB_WATCHDOG;
        }
        if (AscExeScsiQueue(sc, &c->scsiq) == 0) {
            ++sc->sc_full_waits;
            c->flags |= CCB_WATCHDOG;
            callout_reset(&c->ccb_watchdog, hz, adv_watchdog, c);
            return;
        }
        tq_remove(&sc->sc_waiting_ccb, c);
        c->flags |= CCB_ACTIVE;
        if (!(c->xs->xs_control & XC_POLL)) callout_reset(&c->xs->xs_callout, ms_to_ticks(c->timeout), adv_timeout, c);
    }
}

void adv_watchdog(void* arg) {
    auto* c = static_cast<struct adv_ccb*>(arg);
    struct asc_unit_state* sc =
        reinterpret_cast<struct asc_unit_state*>(device_private(c->xs->xs_periph->periph_channel->chan_adapter->adapt_dev));
    splbio_scope s;
    c->flags &= ~CCB_WATCHDOG;
    adv_start_ccbs(sc);
}

// A time-out aborts the command and gives it one more try of two seconds
// (sent again when the abort took it back from the chip); a second one
// resets the bus and ends every command the chip held.  The transfer is
// completed once, here or by its completion, never by the abort itself.
void adv_timeout(void* arg) {
    auto* c = static_cast<struct adv_ccb*>(arg);
    struct scsipi_xfer* xs = c->xs;
    if (xs == nullptr) return;
    struct scsipi_periph* periph = xs->xs_periph;
    struct asc_unit_state* sc =
        reinterpret_cast<struct asc_unit_state*>(device_private(periph->periph_channel->chan_adapter->adapt_dev));
    splbio_scope s;
    // Completed meanwhile (the polling loop calls us too).
    if (!(c->flags & CCB_ALLOC) || c->xs != xs || (xs->xs_status & XST_DONE)) return;
    periph->periph_channel->chan_bustype->bustype_printaddr(periph);
    printf("timed out");
    if (!(c->flags & CCB_ABORTED)) {
        printf("\n");
        c->flags |= CCB_ABORTED;
        xs->error = XE_TIMEOUT;
        c->timeout = 2000;
        if (c->flags & CCB_ACTIVE) {
            if (AscAbortCCB(sc, c->hashkey) == 1 && !(c->flags & CCB_ACTIVE)) {
                tq_insert_tail(&sc->sc_waiting_ccb, c);
                adv_start_ccbs(sc);
                return;
            }
        }
        // With the target, or still waiting for room: two seconds more.
        if (!(xs->xs_control & XC_POLL)) callout_reset(&xs->xs_callout, ms_to_ticks(c->timeout), adv_timeout, c);
        return;
    }
    printf(" AGAIN. Resetting Bus\n");
    if (AscResetBus(sc) == 1) {
        // The queues were rebuilt: what the chip held is gone.
        for (int i = 0; i < sc->sc_nccbs; ++i) {
            struct adv_ccb* o = ccb_at(sc, i);
            if ((o->flags & (CCB_ALLOC | CCB_ACTIVE)) == (CCB_ALLOC | CCB_ACTIVE))
                finish_lost(sc, o, o == c ? XE_TIMEOUT : XE_RESET);
        }
        if (c->flags & CCB_ALLOC) {
            // It never got back onto the chip.
            tq_remove(&sc->sc_waiting_ccb, c);
            if (c->flags & CCB_WATCHDOG) callout_stop(&c->ccb_watchdog);
            finish_lost(sc, c, XE_TIMEOUT);
        }
        scsipi_async_event(&sc->sc_channel, AEV_RESET, nullptr);
        adv_start_ccbs(sc);
        return;
    }
    c->timeout = sc->scsi_reset_wait * 1000;
    if (!(xs->xs_control & XC_POLL)) callout_reset(&xs->xs_callout, ms_to_ticks(c->timeout), adv_timeout, c);
}

void adv_narrow_isr_callback(struct asc_unit_state* sc, struct asc_done_info* d) {
    struct adv_ccb* c = adv_ccb_phys_kv(sc, d->ccb_ptr);
    if (c == nullptr || !(c->flags & CCB_ALLOC) || c->xs == nullptr) {
        // Device-supplied: count it and go on.
        ++sc->sc_stray_done;
        aprint_error_dev(sc->sc_dev, "exiting ccb not allocated!\n");
        return;
    }
    struct scsipi_xfer* xs = c->xs;
    c->flags &= ~CCB_ACTIVE;
    // Taken back by the time-out's abort: it is sent again from there.
    if (d->d_stat == QD_ABORTED_BY_HOST && (c->flags & CCB_ABORTED)) return;
    callout_stop(&xs->xs_callout);
    if (xs->datalen) {
        bus_dmamap_sync(sc->sc_dmat, c->dmamap_xfer, 0, c->dmamap_xfer->dm_mapsize,
                        (xs->xs_control & XC_DATA_IN) ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
        bus_dmamap_unload(sc->sc_dmat, c->dmamap_xfer);
    }
    sync_sense(sc, c, BUS_DMASYNC_POSTREAD);
    switch (d->d_stat) {
    case QD_NO_ERROR:
        if (d->h_stat == 0) {
            xs->error = XE_NOERROR;
            // What the target did not move (a short read) is no data.
            xs->resid = d->remain_bytes <= static_cast<uint32_t>(xs->datalen) ? static_cast<int>(d->remain_bytes)
                                                                              : xs->datalen;
        } else {
            xs->error = XE_DRIVER_FAILURE;
        }
        break;
    case QD_WITH_ERROR:
        if (d->h_stat == 0) {
            if (d->s_stat == SCSI_CHECK) {
                memcpy(&xs->sense.scsi_sense, &c->scsi_sense, sizeof xs->sense.scsi_sense);
                xs->error = XE_SENSE;
            } else {
                xs->error = XE_DRIVER_FAILURE;
            }
        } else if (d->h_stat == QHSTA_M_SEL_TIMEOUT) {
            xs->error = XE_SELTIMEOUT;
        } else if (d->h_stat == QHSTA_M_UNEXPECTED_BUS_FREE) {
            // The target let the bus go mid-command: lost like a timed-out
            // one, so the midlayer retries it.
            aprint_error_dev(sc->sc_dev, "unexpected bus free\n");
            xs->error = XE_TIMEOUT;
        } else {
            xs->error = XE_DRIVER_FAILURE;
        }
        break;
    default: xs->error = XE_DRIVER_FAILURE; break;
    }
    xs->status = d->s_stat;
    if (xs->error == XE_NOERROR && xs->cmd[0] == 0x12 && xs->xs_periph->periph_lun == 0) {
        const long got = static_cast<long>(xs->datalen) - static_cast<long>(d->remain_bytes);
        if (got > 7) AscInquiryHandling(sc, xs->xs_periph->periph_target, xs->data, static_cast<int>(got));
    }
    free_ccb(sc, c);
    scsipi_done(xs);
}

}  // extern "C"
