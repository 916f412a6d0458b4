/*
 * Surrounds the ahc core with small versions of the SCSI midlayer, the negotiation code and the
 * bring-up, and with a rig that builds an adapter on an emulated chip. The small functions note
 * their calls in the one global record, calls, and some also change the adapter or the chip as far
 * as the core depends on it. A test makes a transfer with xfer() and hands it to the core with
 * run(); qin() and fetch_chain() show what the core queued. The test then plays the chip with
 * take_all(), fill_slot() and post_done(), and done() tells whether the transfer came back. The
 * Rig constructor clears the record and redirects the console, so one Rig should live at a time.
 */
#include "dev/ic/tests/ahc_core_doubles.h"

#include <stdlib.h>
#include <string.h>

#include "dev/scsipi/scsiconf.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/kmem.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"

namespace ahc_test {
// Holds bare pointers to transfers the Rig owns, so entries in done are good only while that Rig
// lives.
Calls calls;
}

using ahc_test::calls;

// ---- The midlayer, recorded.
extern "C" {
// Appends on each call, so a transfer completed twice appears twice in the list.
void scsipi_done(struct scsipi_xfer* xs) {
    xs->xs_status = xs->xs_status | XST_DONE;
    calls.done.push_back(xs);
}
void scsipi_channel_freeze(struct scsipi_channel* chan, int count) {
    chan->chan_qfreeze += count;
    calls.chan_freezes++;
}
void scsipi_channel_thaw(struct scsipi_channel* chan, int count) {
    chan->chan_qfreeze -= count;
    // The count stops at 0: a freeze of 1 and a thaw of 2 leave 0, not -1. The extra thaw still
    // shows in chan_thaws.
    if (chan->chan_qfreeze < 0) chan->chan_qfreeze = 0;
    calls.chan_thaws++;
}
// Unlike the channel's, these counts are not clamped; a thaw too many leaves a negative value that
// a test can see.
void scsipi_periph_freeze(struct scsipi_periph* periph, int count) { periph->periph_qfreeze += count; }
void scsipi_periph_thaw(struct scsipi_periph* periph, int count) { periph->periph_qfreeze -= count; }
void scsipi_async_event(struct scsipi_channel*, scsipi_async_event_t event, void* arg) {
    // The mode is copied because arg may point to the caller's local variable. Other events are
    // dropped without a trace.
    if (event == AEV_XFER_MODE) calls.modes.push_back(*static_cast<scsipi_xfer_mode*>(arg));
}
void scsi_print_addr(struct scsipi_periph* periph) {
    kern::printf("sd(%d:%d): ", periph->periph_target, periph->periph_lun);
}
}
const struct scsipi_bustype scsi_bustype = {};
int scsiprint(void*, const char*) { return 0; }

// ---- Initialisation and negotiation, small.
extern "C" {
void ahc_restart(struct ahc_adapter_state* ahc) {
    calls.restarts++;
    // The one effect on the chip is to let it run again with the current unpause value; queues and
    // SCBs are left alone.
    ahc_outb(ahc, HCNTRL, ahc->unpause);
}
void ahc_clear_critical_section(struct ahc_adapter_state*) {}
void ahc_shutdown(void*) { calls.shutdowns++; }
void ahc_controller_info(struct ahc_adapter_state*, char* buf, size_t len) {
    kern::snprintf(buf, len, "aic7880: Ultra Wide Channel A, SCSI Id=7, 16/253 SCBs");
}
void ahc_intr_enable(struct ahc_adapter_state* ahc, int enable) {
    // Changes the two stored HCNTRL values and not the register, so the new setting reaches the
    // chip with the next pause or unpause. Both must change together, or a pause would undo the
    // setting.
    ahc->unpause = (uint8_t)(enable ? ahc->unpause | INTEN : ahc->unpause & ~INTEN);
    ahc->pause = (uint8_t)(enable ? ahc->pause | INTEN : ahc->pause & ~INTEN);
}
void ahc_compile_devinfo(struct ahc_devinfo* d, unsigned our_id, unsigned target, unsigned lun, char channel,
                         role_t role) {
    d->our_scsiid = (int)our_id;
    d->target = (int)target;
    d->lun = (int)lun;
    // Channel B follows A in the 16 target positions: target 3 on B has offset 11 and mask 0x0800.
    d->target_offset = (int)target + (channel == 'B' ? 8 : 0);
    d->target_mask = (uint16_t)(1u << (d->target_offset & 15));
    d->channel = channel;
    d->role = role;
}
// Builds the description from the chip's registers, so a test must set SAVED_SCSIID and SAVED_LUN
// to the nexus it means before the core gets here. Our own ID is in a different register on Ultra2
// chips.
void ahc_fetch_devinfo(struct ahc_adapter_state* ahc, struct ahc_devinfo* d) {
    role_t role = (ahc_inb(ahc, SSTAT0) & TARGET_MODE) != 0 ? ROLE_TARGET : ROLE_INITIATOR;
    unsigned our_id = ahc_inb(ahc, (ahc->features & AHC_ULTRA2) != 0 ? SCSIID_ULTRA2 : SCSIID) & OID;
    unsigned saved = ahc_inb(ahc, SAVED_SCSIID);
    bool twin = (ahc->features & AHC_TWIN) != 0;
    ahc_compile_devinfo(d, our_id, SCSIID_TARGET(twin, saved), ahc_inb(ahc, SAVED_LUN), SCSIID_CHANNEL(twin, saved),
                        role);
}
struct ahc_initiator_tinfo* ahc_fetch_transinfo(struct ahc_adapter_state* ahc, char channel, unsigned our_id,
                                                unsigned remote_id, struct ahc_tmode_tstate** tstate) {
    // Channel B uses the upper half of both tables: our ID 7 on B is entry 15. The constructor
    // fills that entry only with AHC_TWIN, so without it a lookup on B returns null, with *tstate
    // null as well.
    unsigned b = channel == 'B' ? 8 : 0;
    *tstate = ahc->enabled_targets[(our_id + b) & 15];
    if (*tstate == nullptr) return nullptr;
    return &(*tstate)->transinfo[(remote_id + b) & 15];
}
void ahc_handle_message_phase(struct ahc_adapter_state*) { calls.message_phases++; }
// Empties both message buffers by their counters and leaves a no-op in MSG_OUT, so no old message
// byte remains there.
void ahc_clear_msg_state(struct ahc_adapter_state* ahc) {
    ahc->msgout_len = 0;
    ahc->msgout_index = 0;
    ahc->msgin_index = 0;
    ahc->msg_type = MSG_TYPE_NONE;
    ahc_outb(ahc, MSG_OUT, MSG_NOOP);
}
void ahc_assert_atn(struct ahc_adapter_state* ahc) { ahc_outb(ahc, SCSISIGO, ATNO); }
void ahc_build_transfer_msg(struct ahc_adapter_state* ahc, struct ahc_devinfo*) {
    // A fixed request, period 12 and offset 15, whatever the goal is. It is appended at
    // msgout_index, which is left just past the message.
    const uint8_t sdtr[] = {MSG_EXTENDED, MSG_EXT_SDTR_LEN, MSG_EXT_SDTR, 12, 15};
    for (uint8_t b : sdtr) ahc->msgout_buf[ahc->msgout_index++] = b;
    ahc->msgout_len += 5;
}
// Sets the target's auto_negotiate bit when current and goal settings differ, and clears it
// otherwise. With AHC_NEG_IF_NON_ASYNC a goal that is not plain narrow asynchronous is enough:
// with both offsets at 15 this type sets the bit, another clears it. The result tells whether the
// mask changed; the chip is not touched.
int ahc_update_neg_request(struct ahc_adapter_state*, struct ahc_devinfo* d, struct ahc_tmode_tstate* tstate,
                           struct ahc_initiator_tinfo* tinfo, ahc_neg_type neg_type) {
    calls.update_neg++;
    uint16_t old = tstate->auto_negotiate;
    const ahc_transinfo &c = tinfo->curr, &g = tinfo->goal;
    bool differ = c.period != g.period || c.width != g.width || c.offset != g.offset || c.ppr_options != g.ppr_options;
    if (differ || (neg_type == AHC_NEG_IF_NON_ASYNC && (g.offset != 0 || g.width != 0 || g.ppr_options != 0)))
        tstate->auto_negotiate |= d->target_mask;
    else
        tstate->auto_negotiate &= (uint16_t)~d->target_mask;
    return old != tstate->auto_negotiate;
}
void ahc_force_renegotiation(struct ahc_adapter_state*) { calls.renegotiations++; }
void ahc_set_width(struct ahc_adapter_state* ahc, struct ahc_devinfo* d, unsigned width, unsigned type, int) {
    // Recorded before the lookup, so the call is seen even when there is no entry to update.
    calls.widths.push_back({d->target, d->channel, width, type});
    struct ahc_tmode_tstate* ts;
    auto* ti = ahc_fetch_transinfo(ahc, d->channel, (unsigned)d->our_scsiid, (unsigned)d->target, &ts);
    if (ti == nullptr) return;
    if (type & AHC_TRANS_CUR) ti->curr.width = (uint8_t)width;
    if (type & AHC_TRANS_GOAL) ti->goal.width = (uint8_t)width;
}
void ahc_set_syncrate(struct ahc_adapter_state* ahc, struct ahc_devinfo* d, const struct ahc_syncrate* row,
                      unsigned period, unsigned offset, unsigned ppr, unsigned type, int) {
    // No row means asynchronous, so period and offset become 0 in the record and in the tables.
    // The ppr value is kept as passed.
    if (row == nullptr) period = offset = 0;
    calls.rates.push_back({d->target, d->channel, row != nullptr, period, offset, ppr, type});
    struct ahc_tmode_tstate* ts;
    auto* ti = ahc_fetch_transinfo(ahc, d->channel, (unsigned)d->our_scsiid, (unsigned)d->target, &ts);
    if (ti == nullptr) return;
    // A null pointer marks a set that type did not select, so one call can update the current
    // settings, the goal, both or neither.
    for (ahc_transinfo* t : {(type & AHC_TRANS_CUR) ? &ti->curr : nullptr, (type & AHC_TRANS_GOAL) ? &ti->goal : nullptr})
        if (t != nullptr) {
            t->period = (uint8_t)period;
            t->offset = (uint8_t)offset;
            t->ppr_options = (uint8_t)ppr;
        }
}
// Walks the outgoing buffer message by message, so a parameter byte is not mistaken for a message
// code. An SDTR message of five bytes at index 0 ends at 0 + 2 + 3 = 5. With full set it counts as
// sent when msgout_index is above 4, without full as soon as its first byte is out.
int ahc_sent_msg(struct ahc_adapter_state* ahc, int type, unsigned msgval, int full) {
    unsigned index = 0;
    while (index < ahc->msgout_len) {
        uint8_t b = ahc->msgout_buf[index];
        unsigned end;
        if (b == MSG_EXTENDED) {
            // The length byte is read only if it lies inside the buffer. Either way end is beyond
            // index, so the loop always advances.
            end = index + 1 < AHC_MSG_BUFSIZE ? index + 2 + ahc->msgout_buf[index + 1] : index + 2;
            if (type == AHCMSG_EXT && index + 2 < AHC_MSG_BUFSIZE && ahc->msgout_buf[index + 2] == msgval &&
                ahc->msgout_index > (full ? end - 1 : index))
                return 1;
        } else {
            // Codes 0x20 to 0x23 are followed by one byte of their own, the others taken here
            // stand alone.
            end = index + ((b >= 0x20 && b <= 0x23) ? 2 : 1);
            if (type == AHCMSG_1B && b == msgval && ahc->msgout_index > index) return 1;
        }
        index = end;
    }
    return 0;
}
// Knows a single rate. Period 0 asks for asynchronous and gives null with the options cleared; a
// period below 12 is raised to 12; a slower one, such as 25, is kept and gets the same row.
const struct ahc_syncrate* ahc_find_syncrate(struct ahc_adapter_state*, unsigned* period, unsigned* ppr, unsigned) {
    static const struct ahc_syncrate row = {0x05, 0x100, 12, "20.0"};
    if (*period == 0) {
        *ppr = 0;
        return nullptr;
    }
    if (*period < 12) *period = 12;
    return &row;
}
void ahc_validate_width(struct ahc_adapter_state* ahc, struct ahc_initiator_tinfo*, unsigned* width, role_t) {
    if ((ahc->features & AHC_WIDE) == 0) *width = MSG_EXT_WDTR_BUS_8_BIT;
}
void ahc_validate_offset(struct ahc_adapter_state*, struct ahc_initiator_tinfo*, const struct ahc_syncrate* row,
                         unsigned* offset, int wide, role_t) {
    // Without a rate the limit is 0, in keeping with ahc_find_syncrate returning null for
    // asynchronous.
    unsigned max = row == nullptr ? 0 : wide ? MAX_OFFSET_16BIT : MAX_OFFSET_8BIT;
    if (*offset > max) *offset = max;
}
}

// ---- The rig.
namespace ahc_test {

namespace {
int bus_intr_double(struct ahc_adapter_state*) {
    calls.bus_intr++;
    return 1;
}
}  // namespace

// Brings the adapter to the state the core expects after initialisation: memory allocated, queues
// empty, one SCB held for the chip.
Rig::Rig(unsigned slots, uint32_t features, uint32_t flags) : chip(slots) {
    calls.clear();
    saved_cn_tab_ = cn_tab;
    cn_tab = &host::capture_cons;
    // calloc leaves the fields that are not set below at zero or null, among them the queue
    // positions and the target tables. The destructor gives the memory back with free.
    ahc = static_cast<ahc_adapter_state*>(calloc(1, sizeof(ahc_adapter_state)));
    strcpy(dev.dv_xname, "ahc0");
    dev.dv_private = ahc;
    ahc->sc_dev = &dev;
    ahc->name = "ahc0";
    ahc->features = features;
    // With fewer chip slots than SCBs the driver may allocate, SCBs have to be paged in and out,
    // so the flag follows from slots.
    ahc->flags = flags | AHC_INITIATORROLE | (slots < AHC_SCB_MAX_ALLOC ? AHC_PAGESCBS : 0);
    ahc->parent_dmat = dma.tag();
    ahc->unpause = INTEN;
    ahc->pause = INTEN | PAUSE;
    ahc->our_id = 7;
    ahc->our_id_b = 7;
    ahc->channel = 'A';
    ahc->bus_intr = bus_intr_double;
    for (auto& q : ahc->untagged_queues) ahc_untagged(&q).init();  // as ahc_softc_init leaves them
    // Comes before the first ahc_outb below, which needs the chip behind the adapter's registers.
    chip.attach(ahc);

    ahc->scb_data = static_cast<ahc_scb_data*>(calloc(1, sizeof(ahc_scb_data)));
    ahc_scb_data* sd = ahc->scb_data;
    sd->maxhscbs = (uint8_t)(slots > AHC_SCB_MAX ? AHC_SCB_MAX : slots);
    sd->scbarray = static_cast<ahc_scb*>(calloc(AHC_SCB_MAX_ALLOC, sizeof(ahc_scb)));
    void* v;
    (void)ahc_createdmamem(ahc->parent_dmat, AHC_SHARED_DATA_SIZE, 0, &ahc->shared_data_dmamap, &v,
                           &ahc->shared_data_busaddr, &ahc->shared_data_seg, &ahc->shared_data_nseg, "ahc0",
                           "shared data");
    ahc->shared_data = static_cast<uint8_t*>(v);
    // Both queues share one DMA area, the done queue first, so they are allocated and freed
    // together.
    ahc->qoutfifo = ahc->shared_data;
    ahc->qinfifo = ahc->shared_data + AHC_QINFIFO_OFFSET;
    // Marks the done queue's slots as empty. post_done() looks for an empty slot and would never
    // stop if there were none.
    memset(ahc->shared_data, 0xff, AHC_SHARED_DATA_SIZE);
    (void)ahc_createdmamem(ahc->parent_dmat, AHC_SCB_MAX * sizeof(ahc_hw_scb), 0, &sd->hscb_dmamap, &v,
                           &sd->hscb_busaddr, &sd->hscb_seg, &sd->hscb_nseg, "ahc0", "hardware SCB structures");
    sd->hscbs = static_cast<ahc_hw_scb*>(v);
    (void)ahc_createdmamem(ahc->parent_dmat, AHC_SCB_MAX * AHC_SENSE_BUFSIZE, 0, &sd->sense_dmamap, &v,
                           &sd->sense_busaddr, &sd->sense_seg, &sd->sense_nseg, "ahc0", "sense buffers");
    sd->sense = static_cast<uint8_t*>(v);
    (void)ahc_alloc_scbs(ahc);
    // One SCB is taken out of the free pool in advance. The chip is told its tag now and will
    // fetch that block for the next request, which is why fetch_chain() starts at NEXT_QUEUED_SCB.
    ahc->next_queued_scb = ahc_get_scb(ahc);
    ahc_outb(ahc, NEXT_QUEUED_SCB, ahc->next_queued_scb->hscb->tag);
    // No target is busy and the chip's three lists are empty. A 0 here would be read as SCB 0, so
    // the null tag has to be written.
    for (unsigned i = 0; i < 16; i++) ahc_outb(ahc, BUSY_TARGETS + i, SCB_LIST_NULL);
    ahc_outb(ahc, WAITING_SCBH, SCB_LIST_NULL);
    ahc_outb(ahc, DISCONNECTED_SCBH, SCB_LIST_NULL);
    ahc_outb(ahc, FREE_SCBH, SCB_LIST_NULL);
    // Register addresses count from SCB_BASE, the slot array from 0, hence the subtraction.
    for (unsigned i = 0; i < chip.nslots; i++) chip.slot(i)[SCB_TAG - SCB_BASE] = SCB_LIST_NULL;

    // Entry 7 is our ID on channel A, entry 15 the same ID on channel B, matching the index in
    // ahc_fetch_transinfo.
    ahc->enabled_targets[7] = static_cast<ahc_tmode_tstate*>(calloc(1, sizeof(ahc_tmode_tstate)));
    if (features & AHC_TWIN)
        ahc->enabled_targets[15] = static_cast<ahc_tmode_tstate*>(calloc(1, sizeof(ahc_tmode_tstate)));

    scsipi_adapter* adapt = &ahc->sc_adapter;
    adapt->adapt_dev = &dev;
    adapt->adapt_request = ahc_action;
    // Both channels are filled in, even for a chip without AHC_TWIN; they differ in the channel
    // number set below.
    for (scsipi_channel* c : {&ahc->sc_channel, &ahc->sc_channel_b}) {
        c->chan_adapter = adapt;
        c->chan_id = 7;
        c->chan_flags = CF_CANGROW;
    }
    ahc->sc_channel_b.chan_channel = 1;
    // Throws away the log and console text of the set-up, so that a test sees just what it caused
    // itself.
    chip.clear_log();
    (void)host::console_take();
}

// Maps are unloaded and destroyed while the SCB array that holds them still exists, and DMA areas
// go before the adapter whose fields describe them.
Rig::~Rig() {
    ahc_scb_data* sd = ahc->scb_data;
    for (unsigned i = 0; i < sd->numscbs; i++) {
        ahc_scb* scb = &sd->scbarray[i];
        // A transfer the test left unfinished still has its map loaded, and it has to be unloaded
        // before it is destroyed.
        if (scb->dmamap->dm_nsegs != 0) bus_dmamap_unload(ahc->parent_dmat, scb->dmamap);
        bus_dmamap_destroy(ahc->parent_dmat, scb->dmamap);
    }
    while (ahc_sg_map_node* n = sd->sg_maps) {
        // The list moves on before the node is freed, since its next pointer is gone afterwards.
        sd->sg_maps = n->next;
        ahc_freedmamem(ahc->parent_dmat, AHC_SG_CHUNK_SIZE, n->sg_dmamap, n->sg_vaddr, &n->sg_dmasegs, n->sg_nseg);
        kmem_free(n, sizeof(*n));
    }
    ahc_freedmamem(ahc->parent_dmat, AHC_SCB_MAX * AHC_SENSE_BUFSIZE, sd->sense_dmamap, sd->sense, &sd->sense_seg,
                   sd->sense_nseg);
    ahc_freedmamem(ahc->parent_dmat, AHC_SCB_MAX * sizeof(ahc_hw_scb), sd->hscb_dmamap, sd->hscbs, &sd->hscb_seg,
                   sd->hscb_nseg);
    ahc_freedmamem(ahc->parent_dmat, AHC_SHARED_DATA_SIZE, ahc->shared_data_dmamap, ahc->shared_data,
                   &ahc->shared_data_seg, ahc->shared_data_nseg);
    // The callouts live inside the transfers, which are destroyed after this body. One left
    // running would fire into freed memory.
    for (auto& x : xfers) callout_stop(&x->xs_callout);
    cn_tab = saved_cn_tab_;
    // Entries that were not allocated are null, which free accepts.
    for (auto& t : ahc->enabled_targets) free(t);
    free(ahc->scb_data->scbarray);
    free(ahc->scb_data);
    free(ahc);
}

scsipi_periph* Rig::periph(int target, int lun, int channel) {
    // The same target, unit and channel give the same periph, so freeze counts from several
    // transfers add up in one place. The pointer stays good as the vector grows, because the
    // vector holds owners and not the objects.
    for (auto& p : periphs)
        if (p->periph_target == target && p->periph_lun == lun && p->periph_channel == chan(channel)) return p.get();
    auto p = std::make_unique<scsipi_periph>();
    p->periph_target = target;
    p->periph_lun = lun;
    p->periph_channel = chan(channel);
    periphs.push_back(std::move(p));
    return periphs.back().get();
}

scsipi_xfer* Rig::xfer(int target, int cmdlen, int datalen, int lun, uint32_t control, int channel) {
    auto xs = std::make_unique<scsipi_xfer>();
    xs->xs_periph = periph(target, lun, channel);
    // A transfer without data must not claim a direction, so both data flags are dropped when
    // datalen is 0.
    xs->xs_control = datalen > 0 ? control : (control & ~(XC_DATA_IN | XC_DATA_OUT));
    xs->timeout = 10000;
    auto cdb = std::make_unique<uint8_t[]>(64);
    // Each byte after the opcode holds its own index, so a test can see how much of a command was
    // copied and from where. There are 64 bytes, the upper limit for cmdlen.
    for (int i = 0; i < 64; i++) cdb[i] = (uint8_t)(i == 0 ? 0x28 : i);
    xs->cmd = cdb.get();
    xs->cmdlen = cmdlen;
    // The bytes do not move when ownership passes to buffers, so xs->cmd stays good for as long as
    // the Rig lives. The data buffer below works the same way.
    buffers.push_back(std::move(cdb));
    if (datalen > 0) {
        auto data = std::make_unique<uint8_t[]>((size_t)datalen);
        xs->data = data.get();
        xs->datalen = datalen;
        buffers.push_back(std::move(data));
    }
    // Needed even if no timeout is ever set, since the destructor stops the callout of each
    // transfer.
    callout_init(&xs->xs_callout, 0);
    xfers.push_back(std::move(xs));
    return xfers.back().get();
}

void Rig::run(scsipi_xfer* xs) { ahc_action(xs->xs_periph->periph_channel, AREQ_RUN_XFER, xs); }

ahc_scb* Rig::scb_of(scsipi_xfer* xs) {
    // Returns null if no SCB carries the transfer, for instance before it is started.
    for (unsigned i = 0; i < ahc->scb_data->numscbs; i++)
        if (ahc->scb_data->scbarray[i].xs == xs) return &ahc->scb_data->scbarray[i];
    return nullptr;
}

// Plays the chip finishing commands: tags go into the done queue from the driver's read position
// on, then the completion interrupt is raised. The read position is left for the driver to move,
// and the test must still call the driver's interrupt handler.
void Rig::post_done(std::initializer_list<unsigned> tags) {
    uint8_t pos = ahc->qoutfifonext;
    for (unsigned t : tags) {
        // Skip slots a previous lap left unconsumed.
        while (ahc->qoutfifo[pos] != SCB_LIST_NULL) pos++;
        // The position is eight bits wide and wraps by itself: from 254, three tags go to slots
        // 254, 255 and 0.
        ahc->qoutfifo[pos++] = (uint8_t)t;
    }
    chip.intstat |= CMDCMPLT;
}

std::vector<unsigned> Rig::qin() const {
    std::vector<unsigned> out;
    // The queued tags are those between the chip's position and the driver's, and the features
    // decide which register holds the chip's. From 254 up to 1 these are slots 254, 255 and 0;
    // equal positions mean empty.
    uint8_t pos = (ahc->features & AHC_QUEUE_REGS) ? chip.regs[SNSCB_QOFF] : chip.regs[QINPOS];
    for (; pos != ahc->qinfifonext; pos++) out.push_back(ahc->qinfifo[pos]);
    return out;
}

// Plays the chip fetching what is queued: its position catches up, so qin() is empty, and its next
// tag becomes that of the SCB the driver now holds back. Without the second step fetch_chain()
// would start from a block already used.
void Rig::take_all() {
    chip.regs[(ahc->features & AHC_QUEUE_REGS) ? SNSCB_QOFF : QINPOS] = ahc->qinfifonext;
    chip.regs[NEXT_QUEUED_SCB] = ahc->next_queued_scb->hscb->tag;
}

// Goes through the bus address, as the chip would, so a wrong address shows up here and is not
// hidden by the driver's own pointer.
ahc_hw_scb* Rig::hscb(unsigned tag) { return dma.at<ahc_hw_scb>(ahc_hscb_busaddr(ahc, tag)); }

std::vector<unsigned> Rig::fetch_chain() {
    std::vector<unsigned> out;
    // Follows the blocks the way the chip does, by their next links and not by the tags in the
    // queue. A test can compare this with qin(); the two should agree.
    unsigned tag = chip.regs[NEXT_QUEUED_SCB];
    size_t n = qin().size();
    // Bounded by the queue's length, because the last block links to the one held back, which is
    // not filled in yet.
    for (size_t i = 0; i < n && tag != SCB_LIST_NULL; i++) {
        out.push_back(tag);
        tag = hscb(tag)->next;
    }
    return out;
}

void Rig::fill_slot(unsigned slot, unsigned tag, unsigned next) {
    ahc_scb* scb = ahc_lookup_scb(ahc, tag);
    auto& s = chip.slot(slot);
    // Copies the hardware block as the chip's own fetch would. If the tag has no SCB the slot
    // keeps its other bytes. Tag and next are written after the copy, so the caller's link wins
    // over the one in the block.
    if (scb != nullptr) memcpy(s.data(), scb->hscb, 32);
    s[SCB_TAG - SCB_BASE] = (uint8_t)tag;
    s[SCB_NEXT - SCB_BASE] = (uint8_t)next;
}

bool Rig::done(scsipi_xfer* xs) const {
    // Compares pointers, so it answers for this very transfer, whatever its status.
    for (auto* d : calls.done)
        if (d == xs) return true;
    return false;
}

// Taking the text also empties the capture, so a second call returns just what was printed since.
std::string Rig::take_printed() { return host::console_take(); }

}  // namespace ahc_test
