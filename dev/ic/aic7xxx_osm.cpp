// aic7xxx glue to the SCSI midlayer: attach, the adapter request routine,
// SCB execution and completion, the escalating per-transfer time-out,
// transfer-mode reports, the bus-reset ioctl and the power hooks.
//
// Exclusion: the adapter state changes at splbio; the request routine,
// the time-out callout and the ioctl raise the level themselves.
#include "dev/ic/aic7xxxvar.h"

#include <machine/cpu.h>  // delay
#include <machine/intr.h>

#include "dev/scsipi/scsiconf.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/pmf.h"
#include "sys/systm.h"

// The midlayer's device-reset request (xfer control flag).
#ifndef XC_RESET
#define XC_RESET 0x00000400
#endif

namespace {

// Wraps the words shared with the chip (segment list, sgptr). It returns its argument unchanged,
// so it holds only while the host stores words in the byte order the chip reads.
constexpr uint32_t le(uint32_t v) { return v; }
constexpr uint8_t HOST_MSG = 0xff;

inline bool is_twin(const ahc_adapter_state* ahc) { return (ahc->features & AHC_TWIN) != 0; }

ahc_adapter_state* ahc_of(scsipi_channel* chan) {
    return static_cast<ahc_adapter_state*>(device_private(chan->chan_adapter->adapt_dev));
}

// Index into untagged_queues: channel A targets keep their number and channel B targets are moved
// up by eight, so target 3 on B gives 11. ahc_execute_scb computes the same index by hand; the two
// must agree, or ahc_done would remove an SCB from a queue it was never put on.
unsigned target_offset_of(ahc_adapter_state* ahc, const ahc_scb* scb) {
    return (unsigned)ahc_scb_target(ahc, scb) + (ahc_scb_channel(ahc, scb) == 'B' ? 8u : 0u);
}

// Whether the sequencer has yet to take this very SCB from the queue.
bool still_queued(ahc_adapter_state* ahc, const ahc_scb* scb) {
    // Adapters with queue registers keep the sequencer's read position in another register, so the
    // feature bit decides which one is read.
    uint8_t pos = (ahc->features & AHC_QUEUE_REGS) != 0 ? ahc_inb(ahc, SNSCB_QOFF) : ahc_inb(ahc, QINPOS);
    // Walks from the chip's read position to the driver's write position. pos is eight bits wide
    // and wraps from 255 to 0 with the ring: from 254 with qinfifonext at 1 it looks at slots 254,
    // 255 and 0. The count ends the walk after one full turn.
    for (int i = 0; pos != ahc->qinfifonext && i < 256; pos++, i++)
        if (ahc->qinfifo[pos] == scb->hscb->tag) return true;
    return false;
}

// Passes the SCB and not the xfer to the callout, so ahc_timeout has to check which command the
// SCB carries by the time it runs.
void arm_timeout(scsipi_xfer* xs, ahc_scb* scb) {
    callout_reset(&xs->xs_callout, ahc_timeout_ticks(xs->timeout), ahc_timeout, scb);
}

// Undoes the freeze made in ahc_set_recoveryscb. Both must cover the same channels with the same
// count, or a channel stays frozen for good.
void thaw_channels(ahc_adapter_state* ahc) {
    scsipi_channel_thaw(&ahc->sc_channel, 1);
    if (is_twin(ahc)) scsipi_channel_thaw(&ahc->sc_channel_b, 1);
}

// Waits up to `wait` ms for an interrupt cause and serves it; EIO when
// none came.
int ahc_poll(ahc_adapter_state* ahc, int wait) {
    // Decrements before it tests, so a wait of 3 gives two delays and two reads of INTSTAT.
    // Leaving through the break keeps wait at 1 or more, which is how the check below tells an
    // interrupt from running out of time.
    while (--wait > 0) {
        delay(1000);
        if ((ahc_inb(ahc, INTSTAT) & INT_PEND) != 0) break;
    }
    if (wait <= 0) {
        kern::printf("%s: board is not responding\n", ahc->name);
        return EIO;
    }
    // Serves whatever cause is pending, which need not be the command the caller waits for;
    // ahc_execute_scb therefore calls again until its own xfer is done.
    ahc_intr(ahc);
    return 0;
}

// Turns the settings now in force (curr, not goal) into the midlayer's mode bits. A period of zero
// stands for asynchronous transfers, so PCAP_SYNC is left out then.
void report_mode(scsipi_channel* chan, ahc_tmode_tstate* tstate, ahc_initiator_tinfo* tinfo, unsigned target) {
    struct scsipi_xfer_mode xm {};
    xm.xm_target = (int)target;
    if (tinfo->curr.width == MSG_EXT_WDTR_BUS_16_BIT) xm.xm_mode |= PCAP_WIDE16;
    if (tinfo->curr.period != 0) xm.xm_mode |= PCAP_SYNC;
    if ((tstate->tagenable & (1u << target)) != 0) xm.xm_mode |= PCAP_TAGGED;
    if ((tinfo->curr.ppr_options & MSG_EXT_PPR_DT_REQ) != 0) xm.xm_mode |= PCAP_DT;
    xm.xm_period = tinfo->curr.period;
    xm.xm_offset = tinfo->curr.offset;
    scsipi_async_event(chan, AEV_XFER_MODE, &xm);
}

// Builds the hardware SCB for one xfer and passes it to ahc_execute_scb. Each failure path here
// sets xs->error before scsipi_done, and once an SCB has been taken it is freed first, so neither
// the xfer nor the SCB is lost.
void run_xfer(ahc_adapter_state* ahc, scsipi_channel* chan, scsipi_xfer* xs) {
    scsipi_periph* periph = xs->xs_periph;
    if ((ahc->flags & AHC_HALTED) != 0) {
        // The chip was reset after a hard error and runs no program.
        xs->error = XE_DRIVER_FAILURE;
        scsipi_done(xs);
        return;
    }
    int s = splbio();
    ahc_scb* scb = ahc_scb_take(ahc);
    splx(s);
    if (scb == nullptr) {
        // An empty SCB pool is a passing condition, so it is reported as a resource shortage and
        // not as a driver failure.
        xs->error = XE_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    ahc_hw_scb* hscb = scb->hscb;
    scb->xs = xs;
    // Cleared because the SCB is reused; later steps only OR bits into it, so a message or tag bit
    // of the previous command would otherwise remain.
    hscb->control = 0;
    // On twin adapters bit 7 names channel B, as everything that reads
    // scsiid back expects.
    hscb->scsiid = (uint8_t)BUILD_SCSIID(is_twin(ahc), chan->chan_channel == 1 ? 'B' : 'A', periph->periph_target,
                                         chan->chan_id);
    hscb->lun = (uint8_t)periph->periph_lun;

    // A device reset carries no command bytes or data: the length is zero and MK_MESSAGE makes the
    // chip deliver a message instead. SCB_DEVICE_RESET also tells ahc_timeout that the milder step
    // has been used, so if this request times out it goes straight to a bus reset.
    if ((xs->xs_control & XC_RESET) != 0) {
        hscb->cdb_len = 0;
        scb->flags |= SCB_DEVICE_RESET;
        hscb->control |= MK_MESSAGE;
        ahc_execute_scb(scb, nullptr, 0);
        return;
    }
    xs->status = 0;
    xs->resid = 0;
    // Must come before any copy: cdb32 is the largest place a command can go, and a longer or
    // negative length would write past it.
    if (xs->cmdlen < 0 || xs->cmdlen > (int)sizeof(hscb->cdb32)) {
        xs->error = XE_DRIVER_FAILURE;
        s = splbio();
        ahc_free_scb(ahc, scb);
        splx(s);
        scsipi_done(xs);
        return;
    }
    // The length byte also carries the data direction: a 10-byte read is stored as 10 with
    // SCB_XFER_IN set, a 10-byte write as plain 10.
    hscb->cdb_len = (uint8_t)(xs->cmdlen | ((xs->xs_control & XC_DATA_IN) != 0 ? SCB_XFER_IN : 0));
    // Commands too long for the twelve bytes shared in the SCB go to cdb32, and SCB_CDB32_PTR
    // records that. A 16-byte command takes this path, a 12-byte one does not.
    if (xs->cmdlen > (int)sizeof(hscb->shared_data.cdb)) {
        memcpy(hscb->cdb32, xs->cmd, (size_t)xs->cmdlen);
        scb->flags |= SCB_CDB32_PTR;
    } else if (xs->cmd == xs->cmdstore) {
        // The midlayer's word-aligned store holds all twelve bytes: three
        // word copies, not a library call (the chip sends cdb_len of them).
        struct cdb_words {
            uint32_t w[3];
        };
        static_assert(sizeof(xs->cmdstore) >= sizeof(cdb_words) && sizeof(hscb->shared_data.cdb) == sizeof(cdb_words));
        *reinterpret_cast<cdb_words*>(hscb->shared_data.cdb) = *reinterpret_cast<const cdb_words*>(xs->cmdstore);
    } else {
        memcpy(hscb->shared_data.cdb, xs->cmd, (size_t)xs->cmdlen);
    }
    if (xs->datalen == 0) {
        ahc_execute_scb(scb, nullptr, 0);
        return;
    }
    // Only an xfer marked XC_NOSLEEP forbids the load to sleep. The load runs outside splbio,
    // after the earlier splx.
    int flags = ((xs->xs_control & XC_NOSLEEP) != 0 ? BUS_DMA_NOWAIT : BUS_DMA_WAITOK) | BUS_DMA_STREAMING |
                ((xs->xs_control & XC_DATA_IN) != 0 ? BUS_DMA_READ : BUS_DMA_WRITE);
    int error = bus_dmamap_load(ahc->parent_dmat, scb->dmamap, xs->data, (bus_size_t)xs->datalen, nullptr, flags);
    if (error != 0) {
        s = splbio();
        ahc_free_scb(ahc, scb);
        splx(s);
        xs->error = XE_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    ahc_execute_scb(scb, scb->dmamap->dm_segs, scb->dmamap->dm_nsegs);
}

// Sets the goal for one target from the midlayer's mode bits, limited by the user settings; only
// the goal is passed to ahc_set_width and ahc_set_syncrate. Width comes first, since the offset
// check below depends on it.
void set_xfer_mode(ahc_adapter_state* ahc, scsipi_channel* chan, scsipi_xfer_mode* xm) {
    if (xm->xm_target < 0 || xm->xm_target >= AHC_NUM_TARGETS) return;
    unsigned target = (unsigned)xm->xm_target;
    int s = splbio();
    char channel = chan->chan_channel == 1 ? 'B' : 'A';
    unsigned our_id = channel == 'B' ? ahc->our_id_b : ahc->our_id;
    struct ahc_tmode_tstate* tstate;
    ahc_initiator_tinfo* tinfo = ahc_fetch_transinfo(ahc, channel, our_id, target, &tstate);
    if (tinfo == nullptr) {
        splx(s);
        return;
    }
    struct ahc_devinfo devinfo;
    ahc_compile_devinfo(&devinfo, our_id, target, 0, channel, ROLE_INITIATOR);
    uint16_t old_autoneg = tstate->auto_negotiate;
    // Slot in inited_target, with channel B moved up by eight so that target 2 on A and target 2
    // on B are tracked apart. An index beyond the array falls back to the plain target number.
    unsigned seen = target + (channel == 'B' ? 8 : 0);
    if (seen >= AHC_NUM_TARGETS) seen = target;
    bool first = ahc->inited_target[seen] == 0;
    unsigned period = 0, offset = 0, ppr_opts = 0;
    // The request carries mode bits but no speed that is read here, so on first contact period,
    // offset and options are taken from the user settings. The steps below may then only narrow
    // them.
    if (first) {
        period = tinfo->user.period;
        offset = tinfo->user.offset;
        ppr_opts = tinfo->user.ppr_options;
        tstate->tagenable |= ahc->user_tagenable & devinfo.target_mask;
        tstate->discenable |= ahc->user_discenable & devinfo.target_mask;
        ahc->inited_target[seen] = 1;
    }

    unsigned width = (xm->xm_mode & (PCAP_WIDE16 | PCAP_DT)) != 0 ? MSG_EXT_WDTR_BUS_16_BIT : MSG_EXT_WDTR_BUS_8_BIT;
    ahc_validate_width(ahc, nullptr, &width, ROLE_UNKNOWN);
    // The adapter's limit was applied just before; this applies the user's, so the smaller of the
    // two wins.
    if (width > tinfo->user.width) width = tinfo->user.width;
    ahc_set_width(ahc, &devinfo, width, AHC_TRANS_GOAL, 0);

    if ((xm->xm_mode & (PCAP_SYNC | PCAP_DT)) == 0) {
        period = 0;
        offset = 0;
        ppr_opts = 0;
    }
    if ((xm->xm_mode & PCAP_DT) == 0) ppr_opts &= ~MSG_EXT_PPR_DT_REQ;
    // Information units need both disconnection and tagged queuing for this target, so the option
    // is dropped when either is off. The test uses the tag setting from before this request is
    // applied just below.
    if ((tstate->discenable & devinfo.target_mask) == 0 || (tstate->tagenable & devinfo.target_mask) == 0)
        ppr_opts &= ~MSG_EXT_PPR_IU_REQ;
    if ((xm->xm_mode & PCAP_TAGGED) != 0 && (ahc->user_tagenable & devinfo.target_mask) != 0)
        tstate->tagenable |= devinfo.target_mask;
    else
        tstate->tagenable &= (uint16_t)~devinfo.target_mask;

    // Takes period and options by address and may change both to what the chip can do, so the
    // offset check and ahc_set_syncrate must use the values left here.
    const ahc_syncrate* syncrate = ahc_find_syncrate(ahc, &period, &ppr_opts, AHC_SYNCRATE_DT);
    ahc_validate_offset(ahc, nullptr, syncrate, &offset, (int)width, ROLE_UNKNOWN);
    // An offset of zero means asynchronous transfer, for which a period or protocol options have
    // no meaning; all three are cleared together to keep the goal consistent.
    if (offset == 0) {
        period = 0;
        ppr_opts = 0;
    }
    if (ppr_opts != 0 && tinfo->user.transport_version >= 3) {
        tinfo->goal.transport_version = tinfo->user.transport_version;
        tinfo->curr.transport_version = tinfo->user.transport_version;
    }
    ahc_set_syncrate(ahc, &devinfo, syncrate, period, offset, ppr_opts, AHC_TRANS_GOAL, 0);

    // Nothing to negotiate: the midlayer hears the mode now.
    if (first && old_autoneg == tstate->auto_negotiate) report_mode(chan, tstate, tinfo, target);
    splx(s);
}

}  // namespace

extern "C" {

// Converts milliseconds to clock ticks, rounding down but never below 1 or above INT32_MAX. With
// hz at 100, 2000 ms gives 200 ticks, while 5 ms would give 0 and is raised to 1.
int ahc_timeout_ticks(int ms) {
    if (ms <= 0) return 1;
    const uint32_t t = (uint32_t)ms;
    int64_t ticks;
    // The largest product allowed is 4294 * 1000000 = 4294000000, just under 2^32 = 4294967296.
    // Above 1000000 ms the division comes first and drops the part of a second: 1500999 ms counts
    // as 1500 seconds.
    if (t <= 1000000 && hz > 0 && hz <= 4294)
        ticks = (uint32_t)hz * t / 1000;  // under 2^32: no 64-bit division on every command
    else
        ticks = t <= 1000000 ? (int64_t)hz * t / 1000 : (int64_t)(t / 1000) * hz;
    if (ticks < 1) ticks = 1;
    if (ticks > INT32_MAX) ticks = INT32_MAX;
    return (int)ticks;
}

// Fills in the adapter and channel records, attaches the SCSI busses, then enables interrupts and
// does any requested bus resets. All of it runs at splbio, and the queues are set up before any
// child can send a request.
int ahc_attach(struct ahc_adapter_state* ahc) {
    ahc->pending_scbs = nullptr;
    for (auto& q : ahc->untagged_queues) ahc_untagged(&q).init();
    int s = splbio();

    scsipi_adapter* adapt = &ahc->sc_adapter;
    adapt->adapt_dev = ahc->sc_dev;
    adapt->adapt_nchannels = is_twin(ahc) ? 2 : 1;
    // One SCB is held back from the midlayer's count. AREQ_GROW_RESOURCES later adds the number
    // ahc_alloc_scbs returns.
    adapt->adapt_openings = ahc->scb_data->numscbs - 1;
    adapt->adapt_max_periph = 16;
    adapt->adapt_request = ahc_action;
    adapt->adapt_minphys = ahc_minphys;
    adapt->adapt_ioctl = ahc_ioctl;

    scsipi_channel* chan = &ahc->sc_channel;
    chan->chan_bustype = &scsi_bustype;
    chan->chan_adapter = adapt;
    chan->chan_channel = 0;
    chan->chan_flags = CF_CANGROW;
    chan->chan_ntargets = (ahc->features & AHC_WIDE) != 0 ? 16 : 8;
    chan->chan_nluns = 8;
    chan->chan_id = ahc->our_id;
    if (is_twin(ahc)) {
        // A struct copy, so channel A must be complete by now; only the channel number and our own
        // ID differ on B.
        ahc->sc_channel_b = *chan;
        ahc->sc_channel_b.chan_channel = 1;
        ahc->sc_channel_b.chan_id = ahc->our_id_b;
    }

    char buf[128];
    ahc_controller_info(ahc, buf, sizeof(buf));
    aprint_normal("%s: %s\n", ahc->name, buf);

    // The order of attachment decides which bus the system finds first, so AHC_PRIMARY_CHANNEL
    // makes a twin adapter present channel B before A.
    if ((ahc->flags & AHC_PRIMARY_CHANNEL) == 0) {
        ahc->sc_child = config_found(ahc->sc_dev, &ahc->sc_channel, scsiprint);
        if (is_twin(ahc)) ahc->sc_child_b = config_found(ahc->sc_dev, &ahc->sc_channel_b, scsiprint);
    } else {
        if (is_twin(ahc)) ahc->sc_child_b = config_found(ahc->sc_dev, &ahc->sc_channel_b, scsiprint);
        ahc->sc_child = config_found(ahc->sc_dev, &ahc->sc_channel, scsiprint);
    }

    ahc_intr_enable(ahc, 1);
    if ((ahc->flags & AHC_RESET_BUS_A) != 0) ahc_reset_channel(ahc, 'A', 1);
    if (is_twin(ahc) && (ahc->flags & AHC_RESET_BUS_B) != 0) ahc_reset_channel(ahc, 'B', 1);

    if (!pmf_device_register1(ahc->sc_dev, ahc_pmf_suspend, ahc_pmf_resume, ahc_pmf_shutdown))
        aprint_error_dev(ahc->sc_dev, "couldn't establish power handler\n");
    splx(s);
    return 1;
}

void ahc_action(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg) {
    ahc_adapter_state* ahc = ahc_of(chan);
    switch (req) {
    case AREQ_RUN_XFER: run_xfer(ahc, chan, static_cast<scsipi_xfer*>(arg)); return;
    case AREQ_GROW_RESOURCES: {
        int s = splbio();
        ahc->sc_adapter.adapt_openings += ahc_alloc_scbs(ahc);
        // At the SCB limit further requests to grow could gain nothing, so the channel that asked
        // stops asking.
        if (ahc->scb_data->numscbs >= AHC_SCB_MAX_ALLOC) chan->chan_flags &= ~CF_CANGROW;
        splx(s);
        return;
    }
    case AREQ_SET_XFER_MODE: set_xfer_mode(ahc, chan, static_cast<scsipi_xfer_mode*>(arg)); return;
    default: return;
    }
}

// Takes a prepared SCB to the chip: fills the segment list, adds the target's negotiated settings,
// then queues it or holds it back behind another untagged command. A polled xfer is also waited
// for here. No data is passed as a null list with zero segments.
void ahc_execute_scb(void* arg, bus_dma_segment_t* dm_segs, int nsegments) {
    auto* scb = static_cast<ahc_scb*>(arg);
    scsipi_xfer* xs = scb->xs;
    ahc_adapter_state* ahc = scb->ahc;
    ahc_hw_scb* hscb = scb->hscb;
    xs->error = XE_NOERROR;
    xs->status = 0;
    xs->xs_status = 0;

    if (nsegments > AHC_NSEG) nsegments = AHC_NSEG;  // the map holds at most this many
    if (nsegments > 0) {
        ahc_dma_seg* sg = scb->sg_list;
        for (int i = 0; i < nsegments; i++) {
            sg[i].addr = le((uint32_t)dm_segs[i].ds_addr);
            sg[i].len = le((uint32_t)dm_segs[i].ds_len);
        }
        // Has to follow the loop, which overwrites len, and precede the copy into datacnt: with a
        // single segment, sg[0] is also the last one and datacnt must carry the mark too.
        sg[nsegments - 1].len |= le(AHC_DMA_LAST_SEG);
        bus_dmamap_sync(ahc->parent_dmat, scb->dmamap, 0, scb->dmamap->dm_mapsize,
                        (xs->xs_control & XC_DATA_IN) != 0 ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
        hscb->sgptr = le((uint32_t)scb->sg_list_phys | SG_FULL_RESID);
        hscb->dataptr = sg[0].addr;
        hscb->datacnt = sg[0].len;
    } else {
        hscb->sgptr = le(SG_LIST_NULL);
        hscb->dataptr = 0;
        hscb->datacnt = 0;
    }
    scb->sg_count = (unsigned)(nsegments > 0 ? nsegments : 0);
    // The chip takes the first segment from the SCB and fetches elements
    // of the list, from sgptr (element 1) on, only when there are more.
    if (nsegments > 1) ahc_sg_sync(ahc, scb, BUS_DMASYNC_PREWRITE);

    int s = splbio();
    if ((xs->xs_status & XST_DONE) != 0) {
        if (nsegments > 0) bus_dmamap_unload(ahc->parent_dmat, scb->dmamap);
        ahc_free_scb(ahc, scb);
        splx(s);
        scsipi_done(xs);
        return;
    }

    const bool twin = is_twin(ahc);
    char channel = SCSIID_CHANNEL(twin, hscb->scsiid);
    unsigned target = SCSIID_TARGET(twin, hscb->scsiid);
    unsigned offset = target + (channel == 'B' ? 8u : 0u);  // as target_offset_of
    uint16_t mask = (uint16_t)(1u << offset);
    struct ahc_tmode_tstate* tstate;
    ahc_initiator_tinfo* tinfo = ahc_transinfo_of(ahc, channel, SCSIID_OUR_ID(hscb->scsiid), target, &tstate);
    // The tag type must be in control before the TAG_ENB test further down, which decides whether
    // the command has to go through the untagged queue.
    hscb->control |= xs->xs_tag_type;
    if (tinfo != nullptr) {
        hscb->scsirate = tinfo->scsirate;
        hscb->scsioffset = tinfo->curr.offset;
        if ((tstate->ultraenb & mask) != 0) hscb->control |= ULTRAENB;
        if ((tstate->discenable & mask) != 0) hscb->control |= DISCENB;
        // A goal of narrow, asynchronous and no options is the default state. During discovery a
        // message is still requested for it, so that the target's settings are agreed on and not
        // just assumed.
        if ((xs->xs_control & XC_DISCOVERY) != 0 && tinfo->goal.width == 0 && tinfo->goal.offset == 0 &&
            tinfo->goal.ppr_options == 0) {
            scb->flags |= SCB_NEGOTIATE;
            hscb->control |= MK_MESSAGE;
        } else if ((tstate->auto_negotiate & mask) != 0) {
            scb->flags |= SCB_AUTO_NEGOTIATE;
            hscb->control |= MK_MESSAGE;
        }
    }

    ahc_pending_insert(ahc, scb);
    // The time-out is armed after the chip has the command, which it then
    // starts the sooner: nothing completes before splx either way.
    const bool polled = (xs->xs_control & XC_POLL) != 0;
    // Without SCB_BTT, untagged commands for a target go to the chip one at a time. Each joins
    // that target's queue, and only the head goes on; the others return here and are started by
    // ahc_run_untagged_queue when ahc_done removes the one in front.
    if ((hscb->control & (TARGET_SCB | TAG_ENB)) == 0 && (ahc->flags & AHC_SCB_BTT) == 0) {
        ahc_scb_queue* q = &ahc->untagged_queues[offset];
        ahc_untagged_append(q, scb);
        scb->flags |= SCB_UNTAGGEDQ;
        if (q->first != scb) {
            if (!polled) arm_timeout(xs, scb);
            splx(s);
            return;
        }
    }
    scb->flags |= SCB_ACTIVE;
    if ((scb->flags & SCB_TARGET_IMMEDIATE) != 0) {
        // The sequencer is stopped while the SCB pointer and the immediate register are written,
        // so that it cannot act on a half-made change.
        ahc_pause(ahc);
        if ((ahc->flags & AHC_PAGESCBS) == 0) ahc_outb(ahc, SCBPTR, hscb->tag);
        ahc_outb(ahc, TARG_IMMEDIATE_SCB, hscb->tag);
        ahc_unpause(ahc);
    } else {
        ahc_queue_scb(ahc, scb);
    }

    if (!polled) {
        arm_timeout(xs, scb);
    } else {
        // Every round allows the full time-out again, since an interrupt served may belong to
        // another command. When none comes, the time-out routine is called directly, as no callout
        // was armed for a polled xfer.
        do {
            if (ahc_poll(ahc, xs->timeout) != 0) {
                if ((xs->xs_control & XC_SILENT) == 0) kern::printf("cmd fail\n");
                ahc_timeout(scb);
                break;
            }
        } while ((xs->xs_status & XST_DONE) == 0);
    }
    splx(s);
}

// Completes one SCB: takes it off the lists, releases its DMA map, ends recovery if this SCB led
// it, settles the error code, and returns the SCB before telling the midlayer.
void ahc_done(struct ahc_adapter_state* ahc, struct ahc_scb* scb) {
    scsipi_xfer* xs = scb->xs;
    ahc_pending_remove(scb);
    if ((scb->flags & SCB_UNTAGGEDQ) != 0) {
        ahc_scb_queue* q = &ahc->untagged_queues[target_offset_of(ahc, scb)];
        ahc_untagged_remove(q, scb);
        scb->flags &= ~SCB_UNTAGGEDQ;
        // The finished SCB must be off the queue first, as the next one can only start once it is
        // the head.
        ahc_run_untagged_queue(ahc, q);
    }
    callout_stop(&xs->xs_callout);
    if (scb->dmamap->dm_nsegs != 0) {
        bus_dmamap_sync(ahc->parent_dmat, scb->dmamap, 0, scb->dmamap->dm_mapsize,
                        (xs->xs_control & XC_DATA_IN) != 0 ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
        bus_dmamap_unload(ahc->parent_dmat, scb->dmamap);
    }
    // Recovery ends with the SCB that started it. The timers stopped by ahc_set_recoveryscb start
    // afresh with their full time; this SCB has already left the pending list, so its own is not
    // armed again. Polled xfers have no callout to restore.
    if ((scb->flags & SCB_RECOVERY_SCB) != 0) {
        for (ahc_scb* l = ahc->pending_scbs; l != nullptr; l = l->pending_next)
            if ((l->xs->xs_control & XC_POLL) == 0)
                callout_reset(&l->xs->xs_callout, ahc_timeout_ticks(l->xs->timeout), ahc_timeout, l);
        // A reset or driver failure here came from the recovery itself, so the midlayer is told of
        // the time-out that caused it.
        if (xs->error == XE_RESET || xs->error == XE_DRIVER_FAILURE) xs->error = XE_TIMEOUT;
        scsi_print_addr(xs->xs_periph);
        kern::printf("%s: no longer in timeout, status = %x\n", ahc->name, xs->status);
        thaw_channels(ahc);
    }
    // Sense data is used only when no other error is set. Each SCB has its own slot in the shared
    // sense buffer, at its index times AHC_SENSE_BUFSIZE, and only that slot is synced. XE_SENSE
    // then keeps the status test below from replacing the result.
    if (xs->error == XE_NOERROR && (scb->flags & SCB_SENSE) != 0) {
        bus_dmamap_sync(ahc->parent_dmat, ahc->scb_data->sense_dmamap,
                        (bus_addr_t)(AHC_SENSE_BUFSIZE * ahc_scb_index(ahc, scb)), AHC_SENSE_BUFSIZE,
                        BUS_DMASYNC_POSTREAD);
        memset(&xs->sense.scsi_sense, 0, sizeof(xs->sense.scsi_sense));
        memcpy(&xs->sense.scsi_sense, ahc_get_sense_buf(ahc, scb), AHC_SENSE_BUFSIZE);
        xs->error = XE_SENSE;
    }
    // The midlayer reads the error, not the status byte: a command the
    // target did not carry out must not look done.  BUSY and TASK SET FULL
    // are retried by it, a check condition without sense has it fetch the
    // sense itself.
    if (xs->error == XE_NOERROR && xs->status != SCSI_OK) {
        switch (xs->status) {
        case SCSI_BUSY:
        case SCSI_QUEUE_FULL:
        case SCSI_CHECK: xs->error = XE_BUSY; break;
        default: xs->error = XE_DRIVER_FAILURE; break;
        }
    }
    // Balances one freeze of the periph; clearing the flag keeps a reused SCB from thawing it a
    // second time.
    if ((scb->flags & SCB_FREEZE_QUEUE) != 0) {
        scsipi_periph_thaw(xs->xs_periph, 1);
        scb->flags &= ~SCB_FREEZE_QUEUE;
    }
    // The SCB goes back before scsipi_done, so a command the midlayer starts from that call can
    // have it. xs is held in a local because scb must not be used after this.
    ahc_scb_give(ahc, scb);
    scsipi_done(xs);
}

void ahc_set_recoveryscb(struct ahc_adapter_state* ahc, struct ahc_scb* scb) {
    // A repeated call for the same SCB must not freeze again: ahc_done thaws once, and a second
    // freeze would leave the channels blocked.
    if ((scb->flags & SCB_RECOVERY_SCB) != 0) return;
    scb->flags |= SCB_RECOVERY_SCB;
    // The midlayer queues nothing new until this SCB completes.
    scsipi_channel_freeze(&ahc->sc_channel, 1);
    if (is_twin(ahc)) scsipi_channel_freeze(&ahc->sc_channel_b, 1);
    // Stops the timer of every pending command, the recovery SCB's included, so the caller must
    // arm its own new time-out after this call and not before.
    for (ahc_scb* l = ahc->pending_scbs; l != nullptr; l = l->pending_next) callout_stop(&l->xs->xs_callout);
}

// Recovers in steps. The first time-out tries a bus-device reset, through the live connection or
// by queuing the SCB again; an SCB already marked SCB_DEVICE_RESET or SCB_ABORT gets a bus reset.
// Once the chip is paused, each early return must first unpause or restart it.
void ahc_timeout(void* arg) {
    auto* scb = static_cast<ahc_scb*>(arg);
    ahc_adapter_state* ahc = scb->ahc;
    int s = splbio();
    scsipi_xfer* xs = scb->xs;
    if ((ahc->flags & AHC_HALTED) != 0) {
        // The hard error completed every SCB; a reset chip has nothing to recover.
        splx(s);
        return;
    }
    // Flushing can complete this very SCB, which is why xs was read beforehand and is compared
    // with scb->xs afterwards.
    ahc_pause_and_flushwork(ahc);
    // Completed meanwhile, perhaps with the SCB already carrying another
    // command: nothing of this time-out applies.
    if ((scb->flags & SCB_ACTIVE) == 0 || scb->xs != xs || xs == nullptr) {
        kern::printf("%s: Timedout SCB already complete. Interrupts may not be functioning.\n", ahc->name);
        ahc_unpause(ahc);
        splx(s);
        return;
    }
    int target = ahc_scb_target(ahc, scb);
    char channel = ahc_scb_channel(ahc, scb);
    int lun = scb->hscb->lun;

    ahc_print_path(ahc, scb);
    kern::printf("SCB 0x%x - timed out\n", scb->hscb->tag);
    ahc_dump_card_state(ahc);
    unsigned last_phase = ahc_inb(ahc, LASTPHASE);
    for (unsigned i = 0; i < scb->sg_count; i++)
        kern::printf("sg[%d] - Addr 0x%x : Length %d\n", (int)i, (unsigned)le(scb->sg_list[i].addr),
                     (int)(le(scb->sg_list[i].len) & AHC_SG_LEN_MASK));

    if ((scb->flags & (SCB_DEVICE_RESET | SCB_ABORT)) == 0) {
        // Saved because the requeue path below points SCBPTR at another SCB, and the chip must
        // find its own selection again when it resumes.
        uint8_t saved_scbptr = ahc_inb(ahc, SCBPTR);
        unsigned active_index = ahc_inb(ahc, SCB_TAG);
        ahc_scb* active = nullptr;
        // The tag in the chip means something only once a target has identified itself, and it is
        // checked against numscbs before the lookup.
        if ((ahc_inb(ahc, SEQ_FLAGS) & NOT_IDENTIFIED) == 0 && active_index < ahc->scb_data->numscbs)
            active = ahc_lookup_scb(ahc, active_index);
        if (active != nullptr) {
            if (active != scb) {
                ahc_print_path(ahc, scb);
                kern::printf("Other SCB Timeout%s", (scb->flags & SCB_OTHERTCL_TIMEOUT) != 0 ? " again\n" : "\n");
                scb->flags |= SCB_OTHERTCL_TIMEOUT;
                // Another command holds the bus, so this one waits for the longer of the two
                // limits: with 10000 ms here and 60000 ms on the active one, it is 60000.
                int t = active->xs != nullptr && active->xs->timeout > xs->timeout ? active->xs->timeout : xs->timeout;
                callout_reset(&xs->xs_callout, ahc_timeout_ticks(t), ahc_timeout, scb);
                ahc_unpause(ahc);
                splx(s);
                return;
            }
            if ((scb->flags & SCB_TARGET_SCB) != 0) {
                ahc_abort_scbs(ahc, target, channel, lun, scb->hscb->tag, ROLE_TARGET, XE_TIMEOUT);
                ahc_restart(ahc);
                splx(s);
                return;
            }
            // Connected: ask for a message and send a bus-device reset.
            ahc_set_recoveryscb(ahc, active);
            ahc_outb(ahc, MSG_OUT, HOST_MSG);
            // Attention is raised together with the last phase bits, so that writing the register
            // does not change the phase signals.
            ahc_outb(ahc, SCSISIGO, (uint8_t)(last_phase | ATNO));
            ahc_print_path(ahc, active);
            kern::printf("BDR message in message buffer\n");
            active->flags |= SCB_DEVICE_RESET;
            // Two seconds for the reset to work. If they pass, SCB_DEVICE_RESET, just set, sends
            // the next call to the bus reset.
            callout_reset(&active->xs->xs_callout, 2 * hz, ahc_timeout, active);
            ahc_unpause(ahc);
            splx(s);
            return;
        }
        if ((scb->flags & SCB_TARGET_SCB) != 0) panic("Timed-out target SCB but bus idle");
        if (last_phase != P_BUSFREE && (ahc_inb(ahc, SSTAT0) & TARGET_MODE) != 0) {
            kern::printf("%s: Hung target selection\n", ahc->name);
            ahc_restart(ahc);
            splx(s);
            return;
        }
        // The searches match a whole target and LUN; what matters here is
        // this SCB, not its neighbours in the queue.
        if (still_queued(ahc, scb)) {
            ahc_set_recoveryscb(ahc, scb);
            ahc_print_path(ahc, scb);
            kern::printf("SCB %d: Immediate reset.  Flags = 0x%x\n", scb->hscb->tag, scb->flags);
        } else {
            // Disconnected: queue it again carrying a bus-device reset.
            ahc_set_recoveryscb(ahc, scb);
            scb->hscb->control |= MK_MESSAGE | DISCONNECTED;
            scb->flags |= SCB_DEVICE_RESET;
            ahc_search_disc_list(ahc, target, channel, lun, scb->hscb->tag, 1, 1, 0);
            // Without SCB paging the chip holds this SCB in the slot numbered by its tag, so the
            // message bit has to be set in that copy as well as in host memory.
            if ((ahc->flags & AHC_PAGESCBS) == 0) {
                ahc_outb(ahc, SCBPTR, scb->hscb->tag);
                ahc_outb(ahc, SCB_CONTROL, ahc_inb(ahc, SCB_CONTROL) | MK_MESSAGE);
            }
            // Other commands queued for this target and LUN go back to the midlayer as XE_REQUEUE.
            // It must run before the SCB is queued again, since the wildcard tag would match that
            // one too.
            ahc_search_qinfifo(ahc, target, channel, lun, SCB_LIST_NULL_TAG, ROLE_INITIATOR, XE_REQUEUE,
                               SEARCH_COMPLETE);
            ahc_print_path(ahc, scb);
            kern::printf("Queuing a BDR SCB\n");
            ahc_qinfifo_requeue_tail(ahc, scb);
            ahc_outb(ahc, SCBPTR, saved_scbptr);
            callout_reset(&xs->xs_callout, 2 * hz, ahc_timeout, scb);
            ahc_unpause(ahc);
            splx(s);
            return;
        }
    }
    xs->error = XE_TIMEOUT;
    int found = ahc_reset_channel(ahc, channel, 1);
    kern::printf("%s: Issued Channel %c Bus Reset. %d SCBs aborted\n", ahc->name, channel, found);
    splx(s);
}

void ahc_send_async(struct ahc_adapter_state* ahc, char channel, unsigned target, unsigned, int code) {
    if (code != AC_TRANSFER_NEG || target >= AHC_NUM_TARGETS) return;
    scsipi_channel* chan = channel == 'B' ? &ahc->sc_channel_b : &ahc->sc_channel;
    struct ahc_tmode_tstate* tstate;
    ahc_initiator_tinfo* tinfo =
        ahc_fetch_transinfo(ahc, channel, channel == 'B' ? ahc->our_id_b : ahc->our_id, target, &tstate);
    if (tinfo == nullptr || tstate == nullptr) return;
    // Reports only when the settings in force have reached the goal. Width and speed can be agreed
    // in separate steps; after the first, curr still differs from goal and the midlayer would hear
    // of a passing state.
    if (tinfo->curr.period != tinfo->goal.period || tinfo->curr.width != tinfo->goal.width ||
        tinfo->curr.offset != tinfo->goal.offset || tinfo->curr.ppr_options != tinfo->goal.ppr_options)
        return;
    report_mode(chan, tstate, tinfo, target);
}

void ahc_platform_set_tags(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo, int alg) {
    struct ahc_tmode_tstate* tstate;
    if (ahc_fetch_transinfo(ahc, devinfo->channel, (unsigned)devinfo->our_scsiid, (unsigned)devinfo->target,
                            &tstate) == nullptr)
        return;
    if (alg == 0)
        tstate->tagenable &= (uint16_t)~devinfo->target_mask;
    else
        tstate->tagenable |= devinfo->target_mask;
}

// Applies the adapter's limit first and then the system's, so the smaller of the two bounds the
// transfer.
void ahc_minphys(struct buf* bp) {
    if (bp->b_bcount > AHC_MAXTRANSFER_SIZE) bp->b_bcount = AHC_MAXTRANSFER_SIZE;
    minphys(bp);
}

int ahc_ioctl(struct scsipi_channel* chan, unsigned long cmd, void*, int, struct lwp*) {
    if (cmd != SCBUSIORESET) return ENOTTY;
    ahc_adapter_state* ahc = ahc_of(chan);
    // A halted chip runs no program, so the reset is refused here, just as run_xfer refuses
    // commands.
    if ((ahc->flags & AHC_HALTED) != 0) return EIO;
    int s = splbio();
    ahc_reset_channel(ahc, chan->chan_channel == 1 ? 'B' : 'A', 1);
    splx(s);
    return 0;
}

bool ahc_pmf_suspend(device_t dev, const pmf_qual_t*) {
    ahc_shutdown(device_private(dev));
    return true;
}

bool ahc_pmf_resume(device_t, const pmf_qual_t*) { return true; }

bool ahc_pmf_shutdown(device_t dev, int) {
    ahc_shutdown(device_private(dev));
    return true;
}

}  // extern "C"
