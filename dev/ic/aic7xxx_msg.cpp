// aic7xxx: transfer negotiation and the host message loop.  The sequencer
// hands the message phase to the driver one byte at a time whenever a
// message needs a decision; the settings agreed land in the target's
// current set, in the chip, in every pending SCB and with the midlayer.
//
// Called from the interrupt routine (sequencer paused) or at the block-I/O
// level; every message byte comes from the target and is checked before it
// is used as a length or an index.

#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "dev/ic/aic7xxxvar.h"

#include "sys/systm.h"

// Rows run from fastest to slowest, and the searches below depend on that order. The columns are
// the Ultra2 rate bits, the rate bits of the older chips, the period and the rate as text. A zero
// in the first column ends the table for Ultra2 chips, so their slowest row is 5.0. A zero in the
// second column is no such mark, because the 10.0 row uses it as its real value.
const struct ahc_syncrate ahc_syncrates[AHC_SYNCRATE_ROWS + 1] = {
    {0x42, 0x000, 9, "80.0"},  {0x03, 0x000, 10, "40.0"}, {0x04, 0x000, 11, "33.0"}, {0x05, 0x100, 12, "20.0"},
    {0x06, 0x110, 15, "16.0"}, {0x07, 0x120, 18, "13.4"}, {0x08, 0x000, 25, "10.0"}, {0x19, 0x010, 31, "8.0"},
    {0x1a, 0x020, 37, "6.67"}, {0x1b, 0x030, 43, "5.7"},  {0x1c, 0x040, 50, "5.0"},  {0x00, 0x050, 56, "4.4"},
    {0x00, 0x060, 62, "4.0"},  {0x00, 0x070, 68, "3.6"},  {0x00, 0x000, 0, nullptr},
};

namespace {

inline const char* ahc_name(struct ahc_adapter_state* ahc) { return ahc->name != nullptr ? ahc->name : "ahc"; }
inline bool ultra2(struct ahc_adapter_state* ahc) { return (ahc->features & AHC_ULTRA2) != 0; }
inline bool verbose() { return (boothowto & AB_VERBOSE) != 0; }

void print_path(struct ahc_adapter_state* ahc, const struct ahc_devinfo* d) {
    kern::printf("(%s:%c:%d:%d): ", ahc_name(ahc), d->channel, d->target, d->lun);
}

// Appends to the message-out buffer; the builders never need more than the
// buffer holds (identify, a tag and a PPR fill 11 of its 12 bytes).
void msgout_put(struct ahc_adapter_state* ahc, const uint8_t* bytes, unsigned n) {
    // The space check counts from msgout_index, since the builders append there. While a message
    // is being built, that field is the write position and moves together with msgout_len.
    if (ahc->msgout_index + n > AHC_MSG_BUFSIZE) panic("%s: message-out buffer overflow", ahc_name(ahc));
    memcpy(ahc->msgout_buf + ahc->msgout_index, bytes, n);
    ahc->msgout_index += n;
    ahc->msgout_len += n;
}

// A reply replaces whatever was in the buffer and is sent from its start.
void reply_begin(struct ahc_adapter_state* ahc) {
    ahc->msgout_index = 0;
    ahc->msgout_len = 0;
}
// The message loop uses msgout_index as its read position, so it goes back to 0 while msgout_len
// keeps the size. An index of 0 with a nonzero length is also how ahc_handle_message_phase
// recognises a reply that has not been started.
void reply_end(struct ahc_adapter_state* ahc) { ahc->msgout_index = 0; }

// Picks the settings that cap a negotiation: the user settings when we are the target, the goal
// when we are the initiator. The limit, offset and width checks below all go through it, so one
// message is measured against one set.
struct ahc_transinfo* reference(struct ahc_initiator_tinfo* tinfo, role_t role) {
    return role == ROLE_TARGET ? &tinfo->user : &tinfo->goal;
}

}  // namespace

// ---- Device records.

void ahc_compile_devinfo(struct ahc_devinfo* devinfo, unsigned our_id, unsigned target, unsigned lun, char channel,
                         role_t role) {
    devinfo->our_scsiid = (int)our_id;
    devinfo->target = (int)target;
    devinfo->lun = (int)lun;
    // Channel B's targets take the upper eight slots of the per-target masks. Target 3 on channel
    // B gets offset 11 and mask 0x0800; on channel A it gets offset 3 and mask 0x0008.
    devinfo->target_offset = (int)((target + (channel == 'B' ? 8 : 0)) & (AHC_NUM_TARGETS - 1));
    devinfo->channel = channel;
    devinfo->role = role;
    devinfo->target_mask = (uint16_t)(1u << devinfo->target_offset);
}

// Builds the record from the chip's registers for the connection in progress, so the sequencer
// must be paused and SAVED_SCSIID and SAVED_LUN must still describe that connection. Which
// register holds our own id depends on the role and on the chip's features.
void ahc_fetch_devinfo(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo) {
    role_t role = (ahc_inb(ahc, SSTAT0) & TARGET_MODE) != 0 ? ROLE_TARGET : ROLE_INITIATOR;
    unsigned our_id;
    if (role == ROLE_TARGET && (ahc->features & AHC_MULTI_TID) != 0 && (ahc_inb(ahc, SEQ_FLAGS) & 0x19) != 0)
        our_id = ahc_inb(ahc, TARGIDIN) & OID;
    else if (ultra2(ahc))
        our_id = ahc_inb(ahc, SCSIID_ULTRA2) & OID;
    else
        our_id = ahc_inb(ahc, SCSIID) & OID;
    uint8_t saved_scsiid = ahc_inb(ahc, SAVED_SCSIID);
    bool twin = (ahc->features & AHC_TWIN) != 0;
    ahc_compile_devinfo(devinfo, our_id, SCSIID_TARGET(twin, saved_scsiid), ahc_inb(ahc, SAVED_LUN),
                        SCSIID_CHANNEL(twin, saved_scsiid), role);
}

void ahc_print_devinfo(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo) {
    kern::printf("%s:%c:%d:%d: ", ahc_name(ahc), devinfo->channel, devinfo->target, devinfo->lun);
}

struct ahc_initiator_tinfo* ahc_fetch_transinfo(struct ahc_adapter_state* ahc, char channel, unsigned our_id,
                                                unsigned remote_id, struct ahc_tmode_tstate** tstate) {
    return ahc_transinfo_of(ahc, channel, our_id, remote_id, tstate);
}

// ---- Rates, offsets and widths.

const struct ahc_syncrate* ahc_find_syncrate(struct ahc_adapter_state* ahc, unsigned* period, unsigned* ppr_options,
                                             unsigned maxsync) {
    // The options are narrowed in place, so callers must use the value they get back and not the
    // one they passed.
    if ((ahc->features & AHC_DT) == 0) *ppr_options &= ~MSG_EXT_PPR_DT_REQ;
    // Only DT transfers reach the first row.
    if ((*ppr_options & MSG_EXT_PPR_DT_REQ) == 0 && maxsync < AHC_SYNCRATE_ULTRA2) maxsync = AHC_SYNCRATE_ULTRA2;
    const struct ahc_syncrate* found = nullptr;
    // A period of 0 means asynchronous and skips the search. Otherwise the search starts at the
    // ceiling row, so nothing faster than maxsync can be chosen.
    for (unsigned r = maxsync; *period != 0 && r < AHC_SYNCRATE_ROWS; r++) {
        const struct ahc_syncrate* row = &ahc_syncrates[r];
        // Ultra2 chips have no encoding from here on: a period of 51 finds no row on them, while
        // an older chip takes the 56 row.
        if (ultra2(ahc) && row->sxfr_u2 == 0) break;
        // The first row at least as slow as the request wins. A period of 20 is more than 18 and
        // so lands on the 25 row, provided the ceiling lies above it; the caller's period then
        // stays 20.
        if (*period <= row->period) {
            // A request faster than the ceiling gets the ceiling; a slower
            // one keeps its own period.
            if (r == maxsync) *period = row->period;
            // A row with ST_SXFR set does not carry DT, so the option is dropped even when both
            // sides asked for it.
            if ((row->sxfr_u2 & ST_SXFR) != 0) *ppr_options &= ~MSG_EXT_PPR_DT_REQ;
            found = row;
            break;
        }
    }
    // Both a zero period and one slower than the last usable row end here. Callers take the null
    // return as asynchronous, and the period and DT option are cleared to agree with it.
    if (*period == 0 || found == nullptr) {
        *period = 0;
        *ppr_options &= ~MSG_EXT_PPR_DT_REQ;
        return nullptr;
    }
    return found;
}

// The reverse lookup, from the rate bits of a transfer register to a period, with 0 when no row
// matches. maxsync must suit the adapter: on an older chip, zero rate bits belong to the 10.0 row,
// but a search started at row 0 would match the 80.0 row first, whose second column is zero too.
unsigned ahc_find_period(struct ahc_adapter_state* ahc, unsigned scsirate, unsigned maxsync) {
    scsirate &= ultra2(ahc) ? SXFR_ULTRA2 : SXFR;
    for (unsigned r = maxsync; r < AHC_SYNCRATE_ROWS; r++) {
        const struct ahc_syncrate* row = &ahc_syncrates[r];
        if (ultra2(ahc)) {
            if (row->sxfr_u2 == 0) break;
            if (scsirate == (row->sxfr_u2 & SXFR_ULTRA2)) return row->period;
        } else if (scsirate == (row->sxfr & SXFR)) {
            return row->period;
        }
    }
    return 0;
}

// Limits a wanted period and options in steps: first by what the chip and bus allow now, then by
// the reference settings, and last by the table. It reads chip registers on Ultra2 adapters, and
// it changes period and ppr_options in place, so callers pass copies.
const struct ahc_syncrate* ahc_devlimited_syncrate(struct ahc_adapter_state* ahc, struct ahc_initiator_tinfo* tinfo,
                                                   unsigned* period, unsigned* ppr_options, role_t role) {
    unsigned maxsync;
    if (ultra2(ahc)) {
        // The full speed needs ENAB40 set and EXP_ACTIVE clear. Otherwise the ceiling falls to the
        // Ultra row and DT is ruled out.
        if ((ahc_inb(ahc, SBLKCTL) & ENAB40) != 0 && (ahc_inb(ahc, SSTAT2) & EXP_ACTIVE) == 0) {
            maxsync = AHC_SYNCRATE_DT;
        } else {
            maxsync = AHC_SYNCRATE_ULTRA;
            *ppr_options &= ~MSG_EXT_PPR_DT_REQ;
        }
    } else {
        maxsync = (ahc->features & AHC_ULTRA) != 0 ? AHC_SYNCRATE_ULTRA : AHC_SYNCRATE_FAST;
    }
    // An option survives only if the reference has it as well. An SDTR passes 0 here, so it can
    // never switch DT on.
    struct ahc_transinfo* ref = reference(tinfo, role);
    *ppr_options &= ref->ppr_options;
    // DT is for wide transfers, so a narrow reference loses it. A smaller row number is a faster
    // rate, which is why raising maxsync lowers the ceiling.
    if (ref->width == MSG_EXT_WDTR_BUS_8_BIT) {
        if (maxsync < AHC_SYNCRATE_ULTRA2) maxsync = AHC_SYNCRATE_ULTRA2;
        *ppr_options &= ~MSG_EXT_PPR_DT_REQ;
    }
    // A reference period of 0 allows asynchronous transfers only. This has to be settled before
    // the comparison below, since no period is less than 0 and the request would pass unchanged.
    if (ref->period == 0) {
        *period = 0;
        *ppr_options = 0;
        return nullptr;
    }
    // A larger period is slower. With a reference of 12, a request for 10 becomes 12 and then
    // finds the 20.0 row, if the ceiling allows it.
    if (*period < ref->period) *period = ref->period;
    return ahc_find_syncrate(ahc, period, ppr_options, maxsync);
}

// Caps the offset by the chip's limit, then by the reference settings if there are any. The rate
// must have been found first: a null one forces the offset to 0, which callers read as
// asynchronous. On chips before Ultra2 the limit also depends on the width.
void ahc_validate_offset(struct ahc_adapter_state* ahc, struct ahc_initiator_tinfo* tinfo,
                         const struct ahc_syncrate* syncrate, unsigned* offset, int wide, role_t role) {
    unsigned maxoffset;
    if (syncrate == nullptr)
        maxoffset = 0;
    else if (ultra2(ahc))
        maxoffset = MAX_OFFSET_ULTRA2;
    else
        maxoffset = wide ? MAX_OFFSET_16BIT : MAX_OFFSET_8BIT;
    if (*offset > maxoffset) *offset = maxoffset;
    if (tinfo != nullptr) {
        unsigned ref = reference(tinfo, role)->offset;
        if (*offset > ref) *offset = ref;
    }
}

void ahc_validate_width(struct ahc_adapter_state* ahc, struct ahc_initiator_tinfo* tinfo, unsigned* bus_width,
                        role_t role) {
    // Any width other than 8 bit counts as a request for 16 bit on a wide adapter. A received
    // value of 2 therefore becomes 1 here, and callers compare it with the saved value to notice
    // the change.
    if (*bus_width != MSG_EXT_WDTR_BUS_8_BIT && (ahc->features & AHC_WIDE) != 0)
        *bus_width = MSG_EXT_WDTR_BUS_16_BIT;
    else
        *bus_width = MSG_EXT_WDTR_BUS_8_BIT;
    if (tinfo != nullptr) {
        unsigned ref = reference(tinfo, role)->width;
        if (*bus_width > ref) *bus_width = ref;
    }
}

// ---- Negotiation state.

int ahc_update_neg_request(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo,
                           struct ahc_tmode_tstate* tstate, struct ahc_initiator_tinfo* tinfo,
                           ahc_neg_type neg_type) {
    uint16_t before = tstate->auto_negotiate;
    if (neg_type == AHC_NEG_ALWAYS) {
        // Forget what was agreed, so that the next command negotiates.
        if ((ahc->features & AHC_WIDE) != 0) tinfo->curr.width = 0xff;
        // An impossible current period makes the comparison below fail to match even when the goal
        // is asynchronous and narrow, whose period and width are both 0.
        tinfo->curr.period = 0xff;
        tinfo->curr.offset = 0;
    }
    const struct ahc_transinfo& c = tinfo->curr;
    const struct ahc_transinfo& g = tinfo->goal;
    bool differ = c.period != g.period || c.width != g.width || c.offset != g.offset || c.ppr_options != g.ppr_options;
    // With AHC_NEG_IF_NON_ASYNC the bit is set even though current and goal agree, unless the goal
    // is plain asynchronous narrow, which needs no message.
    bool nonasync = g.offset != 0 || g.width != MSG_EXT_WDTR_BUS_8_BIT || g.ppr_options != 0;
    if (differ || (neg_type == AHC_NEG_IF_NON_ASYNC && nonasync))
        tstate->auto_negotiate |= devinfo->target_mask;
    else
        tstate->auto_negotiate &= (uint16_t)~devinfo->target_mask;
    return tstate->auto_negotiate != before;
}

// Has the target of the current connection negotiate again with its next command. The current
// settings stay as they are; an asynchronous narrow goal already in force asks for nothing.
void ahc_force_renegotiation(struct ahc_adapter_state* ahc) {
    struct ahc_devinfo devinfo;
    ahc_fetch_devinfo(ahc, &devinfo);
    struct ahc_tmode_tstate* tstate;
    struct ahc_initiator_tinfo* tinfo =
        ahc_fetch_transinfo(ahc, devinfo.channel, (unsigned)devinfo.our_scsiid, (unsigned)devinfo.target, &tstate);
    if (tinfo != nullptr) ahc_update_neg_request(ahc, &devinfo, tstate, tinfo, AHC_NEG_IF_NON_ASYNC);
}

// Carries changed settings into commands that were built before the change, first in the host's
// SCBs and then in the copies on the chip. The rate, offset and width come from the stored
// settings, so those must be up to date before this is called.
void ahc_update_pending_scbs(struct ahc_adapter_state* ahc) {
    bool twin = (ahc->features & AHC_TWIN) != 0;
    unsigned pending = 0;
    for (struct ahc_scb* scb = ahc->pending_scbs; scb != nullptr; scb = scb->pending_next) {
        struct ahc_hw_scb* hscb = scb->hscb;
        struct ahc_devinfo devinfo;
        ahc_compile_devinfo(&devinfo, SCSIID_OUR_ID(hscb->scsiid), SCSIID_TARGET(twin, hscb->scsiid), hscb->lun,
                            SCSIID_CHANNEL(twin, hscb->scsiid), ROLE_INITIATOR);
        struct ahc_tmode_tstate* tstate;
        struct ahc_initiator_tinfo* tinfo = ahc_fetch_transinfo(ahc, devinfo.channel, (unsigned)devinfo.our_scsiid,
                                                                (unsigned)devinfo.target, &tstate);
        if (tinfo == nullptr) continue;
        hscb->control &= (uint8_t)~ULTRAENB;
        if ((tstate->ultraenb & devinfo.target_mask) != 0) hscb->control |= ULTRAENB;
        hscb->scsirate = tinfo->scsirate;
        hscb->scsioffset = tinfo->curr.offset;
        // Negotiation is no longer wanted, so a command queued to carry it drops its message
        // request. The flag test leaves MK_MESSAGE alone on commands that have it for another
        // reason.
        if ((tstate->auto_negotiate & devinfo.target_mask) == 0 && (scb->flags & SCB_AUTO_NEGOTIATE) != 0) {
            scb->flags &= (uint16_t)~SCB_AUTO_NEGOTIATE;
            hscb->control &= (uint8_t)~MK_MESSAGE;
        }
        // The host copy has been changed and must be visible to the chip before it fetches this
        // SCB by DMA.
        ahc_sync_scb(ahc, scb, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        pending++;
    }
    // Without a pending command no chip copy can need a change, and the pause is avoided.
    if (pending == 0) return;

    // The copies the chip already holds.
    bool paused = ahc_is_paused(ahc);
    // SCBPTR is shared with the sequencer, so it must stand still while the loop moves the
    // pointer. The old state is remembered because an interrupt-time caller is already paused and
    // must still be so on return.
    if (!paused) ahc_pause(ahc);
    uint8_t saved_scbptr = ahc_inb(ahc, SCBPTR);
    for (unsigned i = 0; i < ahc->scb_data->maxhscbs; i++) {
        ahc_outb(ahc, SCBPTR, (uint8_t)i);
        struct ahc_scb* scb = ahc_lookup_scb(ahc, ahc_inb(ahc, SCB_TAG));
        // A slot whose tag matches no live command has nothing to update.
        if (scb == nullptr) continue;
        // Just these two bits are taken from the host copy. The others are kept as the chip has
        // them, because the sequencer may have changed them since it fetched the SCB.
        uint8_t control = ahc_inb(ahc, SCB_CONTROL) & (uint8_t)~(ULTRAENB | MK_MESSAGE);
        control |= scb->hscb->control & (ULTRAENB | MK_MESSAGE);
        ahc_outb(ahc, SCB_CONTROL, control);
        ahc_outb(ahc, SCB_SCSIRATE, scb->hscb->scsirate);
        ahc_outb(ahc, SCB_SCSIOFFSET, scb->hscb->scsioffset);
    }
    ahc_outb(ahc, SCBPTR, saved_scbptr);
    if (!paused) ahc_unpause(ahc);
}

// Stores a synchronous agreement in the sets that type names: user, goal, current or several at
// once. A change to the current set also yields new rate bits, which go to the chip at once for an
// active connection and to waiting commands through ahc_update_pending_scbs.
void ahc_set_syncrate(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo, const struct ahc_syncrate* syncrate,
                      unsigned period, unsigned offset, unsigned ppr_options, unsigned type, int paused) {
    (void)paused;
    // A null rate means asynchronous, whatever period and offset came with it. ppr_options is
    // stored as given, so callers pass 0 along with a null rate.
    if (syncrate == nullptr) {
        period = 0;
        offset = 0;
    }
    struct ahc_tmode_tstate* tstate;
    struct ahc_initiator_tinfo* tinfo = ahc_fetch_transinfo(ahc, devinfo->channel, (unsigned)devinfo->our_scsiid,
                                                            (unsigned)devinfo->target, &tstate);
    if (tinfo == nullptr) return;
    if ((type & AHC_TRANS_USER) != 0) {
        tinfo->user.period = (uint8_t)period;
        tinfo->user.offset = (uint8_t)offset;
        tinfo->user.ppr_options = (uint8_t)ppr_options;
    }
    if ((type & AHC_TRANS_GOAL) != 0) {
        tinfo->goal.period = (uint8_t)period;
        tinfo->goal.offset = (uint8_t)offset;
        tinfo->goal.ppr_options = (uint8_t)ppr_options;
    }
    // All of the mask's bits must be present: a type that names just the current set updates the
    // records without touching the live transfer registers.
    bool active = (type & AHC_TRANS_ACTIVE) == AHC_TRANS_ACTIVE;
    int update_needed = 0;
    // Settings that are already in force are not written or announced again.
    if ((type & AHC_TRANS_CUR) != 0 &&
        (tinfo->curr.period != period || tinfo->curr.offset != offset || tinfo->curr.ppr_options != ppr_options)) {
        update_needed++;
        uint8_t scsirate = tinfo->scsirate;
        if (ultra2(ahc)) {
            // The width bit is kept because ahc_set_width owns it. The rate bits are built afresh,
            // as OR-ing new ones onto the old would mix two rates.
            scsirate &= (uint8_t)(WIDEXFER | 0x20);
            if (syncrate != nullptr) {
                scsirate |= syncrate->sxfr_u2;
                scsirate |= (ppr_options & MSG_EXT_PPR_DT_REQ) != 0 ? ENABLE_CRC : SINGLE_EDGE;
            }
        } else {
            // On these chips width, rate and offset share one byte, so the offset is merged in
            // below. Ultra2 chips have a separate offset register.
            scsirate &= WIDEXFER;
            // The Ultra bit is cleared first, so a target that slows down or goes asynchronous
            // loses it. ahc_update_pending_scbs later copies the mask into each SCB's ULTRAENB.
            tstate->ultraenb &= (uint16_t)~devinfo->target_mask;
            if (syncrate != nullptr) {
                if ((syncrate->sxfr & SXFR_ULTRA_TIMING) != 0) tstate->ultraenb |= devinfo->target_mask;
                scsirate |= (uint8_t)(syncrate->sxfr & SXFR);
                scsirate |= (uint8_t)(offset & SOFS);
            }
            if (active) {
                // FAST20 must match the rate about to be written to SCSIRATE, as it applies to the
                // connection now on the bus.
                uint8_t sxfrctl0 = ahc_inb(ahc, SXFRCTL0) & (uint8_t)~FAST20;
                if ((tstate->ultraenb & devinfo->target_mask) != 0) sxfrctl0 |= FAST20;
                ahc_outb(ahc, SXFRCTL0, sxfrctl0);
            }
        }
        if (active) {
            ahc_outb(ahc, SCSIRATE, scsirate);
            if (ultra2(ahc)) ahc_outb(ahc, SCSIOFFSET, (uint8_t)offset);
        }
        // These must be stored before the calls that follow: the negotiation check compares curr
        // with goal, and the SCB update copies scsirate and curr.offset.
        tinfo->scsirate = scsirate;
        tinfo->curr.period = (uint8_t)period;
        tinfo->curr.offset = (uint8_t)offset;
        tinfo->curr.ppr_options = (uint8_t)ppr_options;
        ahc_send_async(ahc, devinfo->channel, (unsigned)devinfo->target, (unsigned)devinfo->lun, AC_TRANSFER_NEG);
        if (verbose()) {
            if (offset != 0 && syncrate != nullptr)
                kern::printf("%s: target %d synchronous at %sMHz%s, offset = 0x%x\n", ahc_name(ahc), devinfo->target,
                       syncrate->rate, (ppr_options & MSG_EXT_PPR_DT_REQ) != 0 ? " DT" : "", offset);
            else
                kern::printf("%s: target %d using asynchronous transfers\n", ahc_name(ahc), devinfo->target);
        }
    }
    // Done even if the current set did not change, because a new goal alone can start or end the
    // need to negotiate.
    update_needed += ahc_update_neg_request(ahc, devinfo, tstate, tinfo, AHC_NEG_TO_GOAL);
    if (update_needed) ahc_update_pending_scbs(ahc);
}

// The width counterpart of ahc_set_syncrate, with the same meaning of type. It does not reset the
// rate or offset, so a caller acting on a WDTR must make the transfer asynchronous itself.
void ahc_set_width(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo, unsigned width, unsigned type,
                   int paused) {
    (void)paused;
    struct ahc_tmode_tstate* tstate;
    struct ahc_initiator_tinfo* tinfo = ahc_fetch_transinfo(ahc, devinfo->channel, (unsigned)devinfo->our_scsiid,
                                                            (unsigned)devinfo->target, &tstate);
    if (tinfo == nullptr) return;
    if ((type & AHC_TRANS_USER) != 0) tinfo->user.width = (uint8_t)width;
    if ((type & AHC_TRANS_GOAL) != 0) tinfo->goal.width = (uint8_t)width;
    int update_needed = 0;
    if ((type & AHC_TRANS_CUR) != 0 && tinfo->curr.width != width) {
        update_needed++;
        // Only the width bit changes; the rate bits, and the offset on chips that keep it here,
        // are carried over.
        uint8_t scsirate = tinfo->scsirate & (uint8_t)~WIDEXFER;
        if (width == MSG_EXT_WDTR_BUS_16_BIT) scsirate |= WIDEXFER;
        tinfo->scsirate = scsirate;
        if ((type & AHC_TRANS_ACTIVE) == AHC_TRANS_ACTIVE) ahc_outb(ahc, SCSIRATE, scsirate);
        tinfo->curr.width = (uint8_t)width;
        ahc_send_async(ahc, devinfo->channel, (unsigned)devinfo->target, (unsigned)devinfo->lun, AC_TRANSFER_NEG);
        if (verbose())
            kern::printf("%s: target %d using %dbit transfers\n", ahc_name(ahc), devinfo->target, 8 * (1 << (width & 3)));
    }
    update_needed += ahc_update_neg_request(ahc, devinfo, tstate, tinfo, AHC_NEG_TO_GOAL);
    if (update_needed) ahc_update_pending_scbs(ahc);
}

// ---- Outgoing messages.

void ahc_construct_sdtr(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo, unsigned period, unsigned offset) {
    // Inside the driver a period of 0 stands for asynchronous. The message still needs a period
    // byte, and the zero offset is what tells the target.
    if (offset == 0) period = AHC_ASYNC_XFER_PERIOD;
    // The length byte counts what follows it, here the type, period and offset. ahc_sent_msg steps
    // over messages by this count, so it must agree with the array.
    const uint8_t m[5] = {MSG_EXTENDED, MSG_EXT_SDTR_LEN, MSG_EXT_SDTR, (uint8_t)period, (uint8_t)offset};
    msgout_put(ahc, m, sizeof m);
    if (verbose()) {
        print_path(ahc, devinfo);
        kern::printf("Sending SDTR period %x, offset %x\n", period, offset);
    }
}

void ahc_construct_wdtr(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo, unsigned bus_width) {
    const uint8_t m[4] = {MSG_EXTENDED, MSG_EXT_WDTR_LEN, MSG_EXT_WDTR, (uint8_t)bus_width};
    msgout_put(ahc, m, sizeof m);
    if (verbose()) {
        print_path(ahc, devinfo);
        kern::printf("Sending WDTR %x\n", bus_width);
    }
}

void ahc_construct_ppr(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo, unsigned period, unsigned offset,
                       unsigned bus_width, unsigned ppr_options) {
    if (offset == 0) period = AHC_ASYNC_XFER_PERIOD;
    // Byte 4 is reserved and sent as 0, which is why ahc_parse_msg reads the period from byte 3
    // and the offset from byte 5.
    const uint8_t m[8] = {MSG_EXTENDED,   MSG_EXT_PPR_LEN,     MSG_EXT_PPR,          (uint8_t)period, 0,
                          (uint8_t)offset, (uint8_t)bus_width, (uint8_t)ppr_options};
    msgout_put(ahc, m, sizeof m);
    if (verbose()) {
        print_path(ahc, devinfo);
        kern::printf("Sending PPR bus_width %x, period %x, offset %x, ppr_options %x\n", bus_width, period, offset,
               ppr_options);
    }
}

// Appends one negotiation message, chosen by how current and goal differ. A PPR settles everything
// at once; without it a WDTR goes first, and the SDTR follows once the width is answered or
// refused. The buffer is not emptied here, so the message can follow an identify; replies wrap the
// call in reply_begin and reply_end.
void ahc_build_transfer_msg(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo) {
    struct ahc_tmode_tstate* tstate;
    struct ahc_initiator_tinfo* tinfo = ahc_fetch_transinfo(ahc, devinfo->channel, (unsigned)devinfo->our_scsiid,
                                                            (unsigned)devinfo->target, &tstate);
    if (tinfo == nullptr) return;
    // The period and options are copies, so filtering them leaves the goal as it was. As target we
    // never start a PPR, so the options begin at 0.
    unsigned period = tinfo->goal.period;
    unsigned ppr_options = devinfo->role == ROLE_TARGET ? 0 : tinfo->goal.ppr_options;
    const struct ahc_syncrate* rate = ahc_devlimited_syncrate(ahc, tinfo, &period, &ppr_options, devinfo->role);
    bool dowide = tinfo->curr.width != tinfo->goal.width;
    bool dosync = tinfo->curr.period != period;
    bool doppr = ppr_options != 0;
    // Nothing differs, yet a message was asked for, so whatever the goal holds beyond asynchronous
    // narrow is stated again.
    if (!dowide && !dosync && !doppr) {
        dowide = tinfo->goal.width != MSG_EXT_WDTR_BUS_8_BIT;
        dosync = tinfo->goal.offset != 0;
    }
    if (!dowide && !dosync && !doppr) {
        // State asynchronous narrow transfers explicitly.
        if ((ahc->features & AHC_WIDE) != 0)
            dowide = true;
        else
            dosync = true;
        if (verbose()) {
            ahc_print_devinfo(ahc, devinfo);
            kern::printf("Ensuring async\n");
        }
    }
    if (devinfo->role == ROLE_TARGET) doppr = false;
    if (doppr || (dosync && !dowide)) {
        unsigned offset = tinfo->goal.offset;
        // The width decides the offset limit on older chips. A PPR brings its own width, while an
        // SDTR runs at the one in force.
        unsigned width = doppr ? tinfo->goal.width : tinfo->curr.width;
        ahc_validate_offset(ahc, tinfo, rate, &offset, width == MSG_EXT_WDTR_BUS_16_BIT, devinfo->role);
        if (doppr)
            ahc_construct_ppr(ahc, devinfo, period, offset, tinfo->goal.width, ppr_options);
        else
            ahc_construct_sdtr(ahc, devinfo, period, offset);
    } else {
        ahc_construct_wdtr(ahc, devinfo, tinfo->goal.width);
    }
}

// Tells whether a given message in the buffer has gone out: with full, all of it; otherwise at
// least its first byte. For an identify, a tag pair and an SDTR the walk visits 0, 1 and 3. The
// SDTR ends at 3 + 2 + 3 = 8, so full needs msgout_index to be 8 or more, and a partial match
// needs more than 3.
int ahc_sent_msg(struct ahc_adapter_state* ahc, int type, unsigned msgval, int full) {
    unsigned index = 0;
    unsigned len = ahc->msgout_len < AHC_MSG_BUFSIZE ? ahc->msgout_len : AHC_MSG_BUFSIZE;
    while (index < len) {
        uint8_t b = ahc->msgout_buf[index];
        if (b == MSG_EXTENDED) {
            // The type byte would lie past the end, so this cannot be identified. A length byte of
            // 0 still moves the walk on by two, so it cannot stall.
            if (index + 2 >= len) break;
            unsigned next = index + 2 + ahc->msgout_buf[index + 1];
            if (type == AHCMSG_EXT && ahc->msgout_buf[index + 2] == msgval) {
                if (full ? ahc->msgout_index >= next : ahc->msgout_index > index) return 1;
            }
            index = next;
        } else if (b >= 0x20 && b <= 0x23) {
            index += 2;  // the two-byte messages: a tag type and its tag
        } else {
            if (type == AHCMSG_1B && b == msgval && ahc->msgout_index > index) return 1;
            index++;
        }
    }
    return 0;
}

// Puts the message state back to idle at the end of a session. msgout_len must be 0 here, since a
// nonzero length means a message waits to be sent.
void ahc_clear_msg_state(struct ahc_adapter_state* ahc) {
    ahc->msgout_len = 0;
    ahc->msgin_index = 0;
    ahc->msgout_index = 0;
    ahc->msg_type = MSG_TYPE_NONE;
    if ((ahc_inb(ahc, SCSISIGI) & ATNO) != 0) {
        // The target may still be asking for the message we gave up.
        ahc_outb(ahc, CLRSINT1, CLRATNO);
    }
    // A no-op replaces the last message, so a later message-out does not repeat a stale one.
    ahc_outb(ahc, MSG_OUT, MSG_NOOP);
    ahc_outb(ahc, SEQ_FLAGS2, ahc_inb(ahc, SEQ_FLAGS2) & (uint8_t)~TARGET_MSG_PENDING);
}

void ahc_assert_atn(struct ahc_adapter_state* ahc) {
    uint8_t scsisigo = ATNO;
    // Chips without DT get the signals now on the bus written back along with ATN, since this
    // write would otherwise drop them.
    if ((ahc->features & AHC_DT) == 0) scsisigo |= ahc_inb(ahc, SCSISIGI);
    ahc_outb(ahc, SCSISIGO, scsisigo);
}

// ---- Incoming messages.

namespace {

// A message reject: which of our messages it refuses, and what follows.
// Returns whether a reply was prepared.
bool handle_msg_reject(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo) {
    struct ahc_scb* scb = ahc_lookup_scb(ahc, ahc_inb(ahc, SCB_TAG));
    struct ahc_tmode_tstate* tstate;
    struct ahc_initiator_tinfo* tinfo = ahc_fetch_transinfo(ahc, devinfo->channel, (unsigned)devinfo->our_scsiid,
                                                            (unsigned)devinfo->target, &tstate);
    uint8_t last_msg = ahc_inb(ahc, LAST_MSG);
    bool response = false;
    if (tinfo == nullptr) {
        kern::printf("%s:%c:%d: Message reject for %x -- ignored\n", ahc_name(ahc), devinfo->channel, devinfo->target,
               last_msg);
        return false;
    }
    // The buffer still holds our last message, which shows what is refused. One byte sent is
    // enough, because a target may reject an extended message before taking all of it. These tests
    // must come before reply_begin, which empties the buffer they look at.
    if (ahc_sent_msg(ahc, AHCMSG_EXT, MSG_EXT_PPR, 0)) {
        if (verbose()) {
            print_path(ahc, devinfo);
            kern::printf("PPR Rejected. Trying WDTR/SDTR\n");
        }
        // With no options in the goal, ahc_build_transfer_msg cannot choose a PPR again and falls
        // back to WDTR or SDTR.
        tinfo->goal.ppr_options = 0;
        tinfo->curr.transport_version = 2;
        tinfo->goal.transport_version = 2;
        reply_begin(ahc);
        ahc_build_transfer_msg(ahc, devinfo);
        reply_end(ahc);
        response = true;
    } else if (ahc_sent_msg(ahc, AHCMSG_EXT, MSG_EXT_WDTR, 0)) {
        if (verbose()) {
            print_path(ahc, devinfo);
            kern::printf("refuses WIDE negotiation. Using 8bit transfers\n");
        }
        // The goal becomes narrow too, so that later commands do not ask for wide again.
        ahc_set_width(ahc, devinfo, MSG_EXT_WDTR_BUS_8_BIT, AHC_TRANS_ACTIVE | AHC_TRANS_GOAL, 1);
        // The refusal settled just the width. If the wanted offset is not yet in force, the SDTR
        // that was waiting behind the WDTR goes out now.
        if (tinfo->goal.offset != tinfo->curr.offset) {
            reply_begin(ahc);
            ahc_build_transfer_msg(ahc, devinfo);
            reply_end(ahc);
            response = true;
        }
    } else if (ahc_sent_msg(ahc, AHCMSG_EXT, MSG_EXT_SDTR, 0)) {
        // Current and goal both become asynchronous, which clears the target's negotiation bit.
        // Nothing is left to say, so no reply is prepared.
        ahc_set_syncrate(ahc, devinfo, nullptr, 0, 0, 0, AHC_TRANS_ACTIVE | AHC_TRANS_GOAL, 1);
        if (verbose()) {
            print_path(ahc, devinfo);
            kern::printf("refuses synchronous negotiation. Using asynchronous transfers\n");
        }
    } else if (scb != nullptr && (scb->hscb->control & TAG_ENB) != 0) {
        if (verbose()) {
            print_path(ahc, devinfo);
            kern::printf("refuses tagged commands. Performing non-tagged I/O\n");
        }
        tstate->tagenable &= (uint16_t)~devinfo->target_mask;
        // The tag bits go from both copies of the SCB, the host's and the one the chip is working
        // from, or the two would disagree about the command.
        uint8_t mask = (uint8_t)~(TAG_ENB | SCB_TAG_TYPE);
        scb->hscb->control &= mask;
        ahc_outb(ahc, SCB_CONTROL, ahc_inb(ahc, SCB_CONTROL) & mask);
        // The command goes on untagged; so does any retry of it.
        if (scb->xs != nullptr) scb->xs->xs_tag_type = 0;
        // The target is to be identified again, this time without a tag, so ATN is raised here.
        // The function returns false for this case, and the message loop will not raise it.
        ahc_outb(ahc, MSG_OUT, MSG_IDENTIFYFLAG);
        ahc_assert_atn(ahc);
        if ((ahc->flags & AHC_SCB_BTT) == 0) {
            // This command is already on the bus, so it goes ahead of untagged commands that have
            // yet to start.
            ahc_untagged_insert_head(&ahc->untagged_queues[devinfo->target_offset], scb);
            scb->flags |= SCB_UNTAGGEDQ;
        }
        // Without a tag, a reselecting target gives only its id and lun, so the SCB is entered
        // under those.
        ahc_busy_tcl(ahc, BUILD_TCL(scb->hscb->scsiid, devinfo->lun), scb->hscb->tag);
        // Commands for this lun still waiting in the input queue were built with tags. They are
        // completed with XE_REQUEUE to be issued again, and the null tag matches all of them.
        ahc_search_qinfifo(ahc, ahc_scb_target(ahc, scb), ahc_scb_channel(ahc, scb), devinfo->lun, SCB_LIST_NULL_TAG,
                           ROLE_INITIATOR, XE_REQUEUE, SEARCH_COMPLETE);
        // The midlayer tags the commands it builds: told the mode without
        // tags, it stops, rather than have every later command refused.
        ahc_send_async(ahc, devinfo->channel, (unsigned)devinfo->target, (unsigned)devinfo->lun, AC_TRANSFER_NEG);
    } else {
        kern::printf("%s:%c:%d: Message reject for %x -- ignored\n", ahc_name(ahc), devinfo->channel, devinfo->target,
               last_msg);
    }
    return response;
}

}  // namespace

// Called after each byte, with msgin_index at the byte just stored. It changes no settings until a
// message is complete, and a known extended type with the wrong length is refused as soon as its
// type arrives. A nonzero msgout_len on return tells the caller that a reply waits.
int ahc_parse_msg(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo) {
    struct ahc_tmode_tstate* tstate;
    struct ahc_initiator_tinfo* tinfo = ahc_fetch_transinfo(ahc, devinfo->channel, (unsigned)devinfo->our_scsiid,
                                                            (unsigned)devinfo->target, &tstate);
    const uint8_t* in = ahc->msgin_buf;
    unsigned have = ahc->msgin_index + 1;  // bytes received so far
    int done = MSGLOOP_IN_PROG;
    bool response = false;
    bool reject = false;

    switch (in[0]) {
    // These are left to the sequencer. As initiator, the loop ends with the byte not yet
    // acknowledged, so the sequencer can still act on it.
    case MSG_CMDCOMPLETE:
    case MSG_SAVEDATAPOINTER:
    case MSG_RESTOREPOINTERS:
    case MSG_DISCONNECT:
    case MSG_IGN_WIDE_RESIDUE: done = MSGLOOP_TERMINATED; break;
    case MSG_NOOP: done = MSGLOOP_MSGCOMPLETE; break;
    case MSG_MESSAGE_REJECT:
        response = handle_msg_reject(ahc, devinfo);
        done = MSGLOOP_MSGCOMPLETE;
        break;
    case MSG_EXTENDED: {
        if (have < 3) break;  // the length and the type first
        if (tinfo == nullptr) {
            reject = true;
            break;
        }
        switch (in[2]) {
        case MSG_EXT_SDTR: {
            if (in[1] != MSG_EXT_SDTR_LEN) {
                reject = true;
                break;
            }
            if (have < 5) break;
            unsigned period = in[3], offset = in[4], saved_offset = offset, ppr_options = 0;
            const struct ahc_syncrate* rate =
                ahc_devlimited_syncrate(ahc, tinfo, &period, &ppr_options, devinfo->role);
            // An SDTR leaves the width alone, so the limit follows the width bit in force.
            ahc_validate_offset(ahc, tinfo, rate, &offset, (tinfo->scsirate & WIDEXFER) != 0, devinfo->role);
            if (offset == 0) {
                // No offset is asynchronous, whatever the period said.
                rate = nullptr;
                period = 0;
            }
            if (verbose()) {
                print_path(ahc, devinfo);
                kern::printf("Received SDTR period %x, offset %x\n\tFiltered to period %x, offset %x\n", in[3],
                       saved_offset, period, offset);
            }
            // If our own SDTR went out whole, this one answers it; otherwise the target began and
            // is owed a reply. This has to be read before reply_begin clears the buffer.
            bool answer = ahc_sent_msg(ahc, AHCMSG_EXT, MSG_EXT_SDTR, 1) != 0;
            // Having offered 8, we filter an answer of 15 to 8. The two differ, so the answer is
            // rejected. An answer of 8 or less passes, if the rate is usable.
            if (answer && saved_offset != offset) {
                // An answer whose offset we cannot take is refused, and a
                // refused agreement leaves both sides asynchronous.
                reject = true;
                rate = nullptr;
                period = 0;
                offset = 0;
            }
            ahc_set_syncrate(ahc, devinfo, rate, period, offset, ppr_options, AHC_TRANS_ACTIVE | AHC_TRANS_GOAL,
                             1);
            if (!answer) {
                if (verbose() && devinfo->role == ROLE_INITIATOR) {
                    print_path(ahc, devinfo);
                    kern::printf("Target Initiated SDTR\n");
                }
                reply_begin(ahc);
                ahc_construct_sdtr(ahc, devinfo, period, offset);
                reply_end(ahc);
                response = true;
            }
            done = MSGLOOP_MSGCOMPLETE;
            break;
        }
        case MSG_EXT_WDTR: {
            if (in[1] != MSG_EXT_WDTR_LEN) {
                reject = true;
                break;
            }
            if (have < 4) break;
            unsigned bus_width = in[3], saved_width = bus_width;
            bool sending_reply = false;
            ahc_validate_width(ahc, tinfo, &bus_width, devinfo->role);
            if (verbose()) {
                print_path(ahc, devinfo);
                kern::printf("Received WDTR %x filtered to %x\n", saved_width, bus_width);
            }
            if (ahc_sent_msg(ahc, AHCMSG_EXT, MSG_EXT_WDTR, 1)) {
                // Narrower than asked is an answer; wider is refused.
                if (saved_width > bus_width) {
                    reject = true;
                    print_path(ahc, devinfo);
                    kern::printf("requested %dBit transfers.  Rejecting...\n", 8 * (1 << (saved_width & 3)));
                    bus_width = MSG_EXT_WDTR_BUS_8_BIT;
                }
            } else {
                if (verbose() && devinfo->role == ROLE_INITIATOR) {
                    print_path(ahc, devinfo);
                    kern::printf("Target Initiated WDTR\n");
                }
                reply_begin(ahc);
                ahc_construct_wdtr(ahc, devinfo, bus_width);
                reply_end(ahc);
                response = true;
                sending_reply = true;
            }
            ahc_set_width(ahc, devinfo, bus_width, AHC_TRANS_ACTIVE | AHC_TRANS_GOAL, 1);
            // A width change leaves the transfer asynchronous.
            ahc_set_syncrate(ahc, devinfo, nullptr, 0, 0, 0, AHC_TRANS_ACTIVE, 1);
            // The buffer holds one reply. When it carries our WDTR or is about to carry a reject,
            // the SDTR has to wait; otherwise it follows at once.
            if (!sending_reply && !reject && tinfo->goal.offset != 0) {
                reply_begin(ahc);
                ahc_build_transfer_msg(ahc, devinfo);
                reply_end(ahc);
                response = true;
            }
            done = MSGLOOP_MSGCOMPLETE;
            break;
        }
        case MSG_EXT_PPR: {
            if (in[1] != MSG_EXT_PPR_LEN) {
                reject = true;
                break;
            }
            if (have < 8) break;
            unsigned period = in[3], offset = in[5], bus_width = in[6];
            unsigned ppr_options = in[7] & MSG_EXT_PPR_DT_REQ;
            // The fastest period is reached only with DT. Asked for without it, the request is
            // treated as asynchronous.
            if ((ppr_options & MSG_EXT_PPR_DT_REQ) == 0 && period == AHC_SYNCRATE_MIN_PERIOD) offset = 0;
            if (bus_width == MSG_EXT_WDTR_BUS_8_BIT) ppr_options = 0;
            // Saved after the two adjustments above, so that those do not count as a disagreement
            // when the answer is checked.
            unsigned saved_width = bus_width, saved_offset = offset, saved_ppr = ppr_options;
            ahc_validate_width(ahc, tinfo, &bus_width, devinfo->role);
            const struct ahc_syncrate* rate =
                ahc_devlimited_syncrate(ahc, tinfo, &period, &ppr_options, devinfo->role);
            ahc_validate_offset(ahc, tinfo, rate, &offset, bus_width != MSG_EXT_WDTR_BUS_8_BIT, devinfo->role);
            if (offset == 0) {
                rate = nullptr;
                period = 0;
                ppr_options = 0;
            }
            if (ahc_sent_msg(ahc, AHCMSG_EXT, MSG_EXT_PPR, 1)) {
                // A narrower width is accepted, but any change to the offset or options is not. A
                // refused answer resets everything to asynchronous narrow before it is stored.
                if (saved_width > bus_width || saved_offset != offset || saved_ppr != ppr_options) {
                    reject = true;
                    period = 0;
                    offset = 0;
                    bus_width = MSG_EXT_WDTR_BUS_8_BIT;
                    ppr_options = 0;
                    rate = nullptr;
                }
            } else {
                print_path(ahc, devinfo);
                kern::printf(devinfo->role == ROLE_INITIATOR ? "Target Initiated PPR\n" : "Initiator Initiated PPR\n");
                reply_begin(ahc);
                ahc_construct_ppr(ahc, devinfo, period, offset, bus_width, ppr_options);
                reply_end(ahc);
                response = true;
            }
            if (verbose()) {
                print_path(ahc, devinfo);
                kern::printf("Received PPR width %x, period %x, offset %x,options %x\n"
                       "\tFiltered to width %x, period %x, offset %x, options %x\n",
                       in[6], in[3], in[5], in[7], bus_width, period, offset, ppr_options);
            }
            ahc_set_width(ahc, devinfo, bus_width, AHC_TRANS_ACTIVE | AHC_TRANS_GOAL, 1);
            ahc_set_syncrate(ahc, devinfo, rate, period, offset, ppr_options, AHC_TRANS_ACTIVE | AHC_TRANS_GOAL, 1);
            done = MSGLOOP_MSGCOMPLETE;
            break;
        }
        default: reject = true; break;
        }
        break;
    }
    default: reject = true; break;
    }

    if (reject) {
        // A reject overwrites any reply prepared above, so the target gets one message back.
        ahc->msgout_index = 0;
        ahc->msgout_len = 1;
        ahc->msgout_buf[0] = MSG_MESSAGE_REJECT;
        done = MSGLOOP_MSGCOMPLETE;
        response = true;
    }
    // With no reply, the old message is dropped. A length left over would make the caller raise
    // ATN and send it again.
    if (done != MSGLOOP_IN_PROG && !response) ahc->msgout_len = 0;
    return done;
}

// Runs the host side of the message loop for one request from the sequencer, which in general
// moves one byte. msg_type and the buffer indexes carry the state from one call to the next, and
// RETURN_1 tells the sequencer whether to come back. The phase is read once; a change of direction
// goes round the loop again for the same request.
void ahc_handle_message_phase(struct ahc_adapter_state* ahc) {
    struct ahc_devinfo devinfo;
    ahc_fetch_devinfo(ahc, &devinfo);
    bool end_session = false;
    unsigned bus_phase = ahc_inb(ahc, SCSISIGI) & PHASE_MASK;

    for (bool again = true; again;) {
        again = false;
        switch (ahc->msg_type) {
        case MSG_TYPE_INITIATOR_MSGOUT: {
            if (ahc->msgout_len == 0) panic("HOST_MSG_LOOP interrupt with no active message");
            if (bus_phase == P_MESGIN) {
                // The target took over: it answers or refuses.
                ahc_outb(ahc, CLRSINT1, CLRATNO);
                ahc->send_msg_perror = 0;
                // msgout_index keeps its value, since ahc_sent_msg needs it to tell which of our
                // messages the target has seen.
                ahc->msg_type = MSG_TYPE_INITIATOR_MSGIN;
                ahc->msgin_index = 0;
                again = true;
                break;
            }
            if (bus_phase != P_MESGOUT) {
                end_session = true;
                break;
            }
            // An incoming message had a parity error, so the target is told that in place of the
            // buffered message. The flag is cleared once the target goes back to message-in.
            if (ahc->send_msg_perror) {
                ahc_outb(ahc, CLRSINT1, CLRATNO);
                ahc_outb(ahc, CLRSINT1, CLRREQINIT);
                ahc_outb(ahc, SCSIDATL, MSG_PARITY_ERROR);
                break;
            }
            if (ahc->msgout_index >= ahc->msgout_len) {
                // The target asks for the whole message again.
                ahc->msgout_index = 0;
                ahc_assert_atn(ahc);
            }
            // ATN must fall before the last byte is sent, as that is how the target knows that no
            // more follow. For a message of 5 bytes this happens at index 4.
            if (ahc->msgout_index == ahc->msgout_len - 1) ahc_outb(ahc, CLRSINT1, CLRATNO);
            // The request is cleared before the byte is written, so that the target's next request
            // is not cleared with it.
            ahc_outb(ahc, CLRSINT1, CLRREQINIT);
            ahc_outb(ahc, SCSIDATL, ahc->msgout_buf[ahc->msgout_index++ % AHC_MSG_BUFSIZE]);
            break;
        }
        case MSG_TYPE_INITIATOR_MSGIN: {
            if (bus_phase != P_MESGIN) {
                ahc->msgin_index = 0;
                // The target has come to fetch our reply. An index of 0 shows that the reply has
                // not been started, so the loop changes direction and sends its first byte now.
                if (bus_phase == P_MESGOUT &&
                    (ahc->send_msg_perror || (ahc->msgout_len != 0 && ahc->msgout_index == 0))) {
                    ahc->msg_type = MSG_TYPE_INITIATOR_MSGOUT;
                    again = true;
                    break;
                }
                end_session = true;
                break;
            }
            if (ahc->msgin_index >= AHC_MSG_BUFSIZE) ahc->msgin_index = 0;
            // SCSIBUSL shows the byte without acknowledging it; the read of SCSIDATL further down
            // does that. In between, the message can be judged and ATN raised.
            ahc->msgin_buf[ahc->msgin_index] = ahc_inb(ahc, SCSIBUSL);
            int done = ahc_parse_msg(ahc, &devinfo);
            if (done != MSGLOOP_IN_PROG) {
                ahc->msgin_index = 0;
                // ATN has to be up before the byte is acknowledged, so that the target sees it and
                // turns to message-out for the reply.
                if (ahc->msgout_len != 0) ahc_assert_atn(ahc);
            } else if (++ahc->msgin_index >= AHC_MSG_BUFSIZE) {
                // Longer than any message we know: refuse it.
                ahc->msgin_index = 0;
                ahc->msgout_index = 0;
                ahc->msgout_len = 1;
                ahc->msgout_buf[0] = MSG_MESSAGE_REJECT;
                ahc_assert_atn(ahc);
            }
            if (done == MSGLOOP_TERMINATED) {
                end_session = true;
            } else {
                // Acknowledge the byte.
                ahc_outb(ahc, CLRSINT1, CLRREQINIT);
                (void)ahc_inb(ahc, SCSIDATL);
            }
            break;
        }
        case MSG_TYPE_TARGET_MSGIN: {
            // We send; the initiator takes the bytes in message-in.
            if (ahc->msgout_len == 0) panic("Target MSGIN with no active message");
            ahc_outb(ahc, SCSISIGO, TARGET_SIGO_MESGIN);
            if (ahc->msgout_index >= ahc->msgout_len) {
                // All bytes are out. If the initiator holds ATN it has something to say, so the
                // buffers are reset and the direction turns; otherwise the session is over.
                if ((ahc_inb(ahc, SSTAT1) & ATNTARG) != 0) {
                    ahc->msg_type = MSG_TYPE_TARGET_MSGOUT;
                    ahc->msgin_index = 0;
                    ahc->msgout_len = 0;
                    again = true;
                    break;
                }
                end_session = true;
                break;
            }
            // The byte is loaded with SPIOEN off and offered when it is switched on again.
            ahc_outb(ahc, SXFRCTL0, ahc_inb(ahc, SXFRCTL0) & (uint8_t)~SPIOEN);
            ahc_outb(ahc, SCSIDATL, ahc->msgout_buf[ahc->msgout_index++ % AHC_MSG_BUFSIZE]);
            ahc_outb(ahc, SXFRCTL0, ahc_inb(ahc, SXFRCTL0) | SPIOEN);
            break;
        }
        case MSG_TYPE_TARGET_MSGOUT: {
            // The initiator sends; we request each byte.
            ahc_outb(ahc, SCSISIGO, TARGET_SIGO_MESGOUT);
            if (ahc->msgin_index >= AHC_MSG_BUFSIZE) ahc->msgin_index = 0;
            ahc->msgin_buf[ahc->msgin_index] = ahc_inb(ahc, SCSIDATL);
            int done = ahc_parse_msg(ahc, &devinfo);
            if (done == MSGLOOP_TERMINATED) {
                end_session = true;
                break;
            }
            if (done == MSGLOOP_MSGCOMPLETE) {
                ahc->msgin_index = 0;
                // A reply goes out before anything more is taken in. Without one, the session
                // lasts as long as the initiator holds ATN, since it may send several messages in
                // a row.
                if (ahc->msgout_len != 0) {
                    ahc->msg_type = MSG_TYPE_TARGET_MSGIN;
                    ahc->msgout_index = 0;
                    again = true;
                    break;
                }
                if ((ahc_inb(ahc, SSTAT1) & ATNTARG) == 0) {
                    end_session = true;
                    break;
                }
            } else if (++ahc->msgin_index >= AHC_MSG_BUFSIZE) {
                // An overlong message starts again at the front of the buffer, which keeps the
                // index in range.
                ahc->msgin_index = 0;
            }
            // Switching SPIOEN on asks the initiator for the next byte.
            ahc_outb(ahc, SXFRCTL0, ahc_inb(ahc, SXFRCTL0) | SPIOEN);
            break;
        }
        default: panic("Unknown REQINIT message type");
        }
    }

    if (end_session) {
        // The state is cleared before the sequencer is told to leave the loop, so the next message
        // phase finds no old type, index or length.
        ahc_clear_msg_state(ahc);
        ahc_outb(ahc, RETURN_1, EXIT_MSG_LOOP);
    } else {
        ahc_outb(ahc, RETURN_1, CONT_MSG_LOOP);
    }
}
