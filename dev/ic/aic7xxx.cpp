// aic7xxx core: the SCB pool and the queues shared with the sequencer,
// interrupt dispatch and the sequencer's interrupt codes, SCSI interrupts,
// channel resets, the recovery searches and the card-state dump.
//
// Everything here runs at splbio or from the interrupt routine.  Values
// the chip hands back (tags, list links, slot and residual pointers) are
// outside input: each is checked before it indexes anything, and a state
// the driver cannot trust ends in a dump and a channel reset whose
// commands complete with a driver failure, not in a panic.
#include "dev/ic/aic7xxxvar.h"

#include <machine/cpu.h>  // delay
#include <machine/intr.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

namespace {

// le() below hands its argument back unchanged, which is right only where the host's byte order
// matches the chip's. On a big-endian build each shared SCB and S/G field would be swapped, so the
// build stops here instead.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "shared memory formats are little-endian");
constexpr uint32_t le(uint32_t v) { return v; }

// Put into MSG_OUT when the bytes to send are in msgout_buf rather than in the register itself. As
// it differs from MSG_IDENTIFYFLAG, ahc_setup_initiator_msgout then adds no IDENTIFY in front of
// the message.
constexpr uint8_t HOST_MSG = 0xff;
constexpr uint8_t STATUS_RCVD = 0x80;  // SCB_CONTROL in a chip slot: status byte received

inline bool is_twin(const ahc_adapter_state* ahc) { return (ahc->features & AHC_TWIN) != 0; }

// Builds a 32-bit value from four single-byte reads, lowest port least significant: bytes 78 56 34
// 12 give 0x12345678. The reads are separate bus accesses, so the result is coherent only while
// the sequencer is not changing the register, as in the handlers that run with it paused.
uint32_t inl(ahc_adapter_state* ahc, unsigned port) {
    return (uint32_t)ahc_inb(ahc, port) | (uint32_t)ahc_inb(ahc, port + 1) << 8 |
           (uint32_t)ahc_inb(ahc, port + 2) << 16 | (uint32_t)ahc_inb(ahc, port + 3) << 24;
}
// The mirror of inl: low byte first, four separate writes, so the chip holds a half-updated value
// until the last one lands.
void outl(ahc_adapter_state* ahc, unsigned port, uint32_t v) {
    for (unsigned i = 0; i < 4; i++) ahc_outb(ahc, port + i, (uint8_t)(v >> (8 * i)));
}
unsigned seqaddr(ahc_adapter_state* ahc) { return ahc_inb(ahc, SEQADDR0) | (unsigned)ahc_inb(ahc, SEQADDR1) << 8; }

// The S/G element a chip pointer designates, as an index into the SCB's
// list (element 0 at sg_list_phys - 8), or -1 when it lies outside.
int sg_index(const ahc_scb* scb, uint32_t busaddr) {
    // sg_list_phys designates element 1, so stepping back one 8-byte element gives the base. With
    // sg_list_phys 0x1008, address 0x1010 is 0x10 past base 0x1000 and yields 2, while 0x1014
    // fails the alignment test and yields -1.
    uint32_t base = (uint32_t)scb->sg_list_phys - (uint32_t)sizeof(struct ahc_dma_seg);
    if (busaddr < base || ((busaddr - base) & 7) != 0) return -1;
    uint32_t k = (busaddr - base) / (uint32_t)sizeof(struct ahc_dma_seg);
    // k equal to AHC_NSEG is let through although it is one past the last element. The chip's
    // pointer runs one element ahead of the data, so it ends there on a full list. Callers use k -
    // 1 and must reject k below 1 and above sg_count themselves.
    if (k > AHC_NSEG) return -1;
    return (int)k;
}

// Only a twin adapter flagged with AHC_PRIMARY_CHANNEL answers with channel B; the flag is ignored
// on the others.
scsipi_channel* primary_channel(ahc_adapter_state* ahc) {
    if (is_twin(ahc) && (ahc->flags & AHC_PRIMARY_CHANNEL) != 0) return &ahc->sc_channel_b;
    return &ahc->sc_channel;
}

// The chip's state cannot be trusted: everything on the channel ends with
// a driver failure and the bus is reset.  Leaves the sequencer running.
void ahc_recover_channel(ahc_adapter_state* ahc, char channel) {
    kern::printf("%s: resetting channel %c after an inconsistent sequencer state\n", ahc->name, channel);
    // This pass runs before the reset so that the commands get XE_DRIVER_FAILURE.
    // ahc_reset_channel aborts with XE_RESET, and complete_found never replaces an error already
    // set, so the first pass decides what the commands report.
    int found = ahc_abort_scbs(ahc, CAM_TARGET_WILDCARD, channel, CAM_LUN_WILDCARD, SCB_LIST_NULL_TAG,
                               ROLE_UNKNOWN, XE_DRIVER_FAILURE);
    found += ahc_reset_channel(ahc, channel, 1);
    kern::printf("%s: Issued Channel %c Bus Reset. %d SCBs aborted\n", ahc->name, channel, found);
}

// Finishes an SCB found by a search with `status` unless it already has
// an error; a failed one holds its periph frozen until ahc_done.
void complete_found(ahc_adapter_state* ahc, ahc_scb* scb, int status, const char* inactive) {
    scsipi_xfer* xs = scb->xs;
    // An earlier error wins over the search's status. The selection timeout path relies on this:
    // it sets XE_SELTIMEOUT, then calls ahc_freeze_devq, whose XE_REQUEUE search completes the
    // command with the timeout still in place.
    if (xs->error == XE_NOERROR) xs->error = (scsipi_xfer_result_t)status;
    if (xs->error != XE_NOERROR) ahc_freeze_scb(scb);
    // The text is a diagnostic only; an SCB without SCB_ACTIVE is still completed. `inactive`
    // names the list it was found on.
    if ((scb->flags & SCB_ACTIVE) == 0) kern::printf("%s", inactive);
    ahc_done(ahc, scb);
}

// Unlinks slot `scbpos` from the chip's waiting-for-selection list and returns its successor, so
// the caller goes on from there with `prev` unchanged. Slots are reached through the SCBPTR
// window, which is put back at the end. `prev` must be the true predecessor, or SCB_LIST_NULL for
// the head.
uint8_t rem_wscb(ahc_adapter_state* ahc, uint8_t scbpos, uint8_t prev) {
    uint8_t curscb = ahc_inb(ahc, SCBPTR);
    ahc_outb(ahc, SCBPTR, scbpos);
    // The link has to be read now: ahc_add_curscb_to_free_list reuses SCB_NEXT to chain the slot
    // into the free list.
    uint8_t next = ahc_inb(ahc, SCB_NEXT);
    ahc_outb(ahc, SCB_CONTROL, 0);
    ahc_add_curscb_to_free_list(ahc);
    if (prev != SCB_LIST_NULL) {
        ahc_outb(ahc, SCBPTR, prev);
        ahc_outb(ahc, SCB_NEXT, next);
    } else {
        ahc_outb(ahc, WAITING_SCBH, next);
        // The head is the slot a selection would be made for, so ENSELO is turned off when it
        // goes; otherwise the chip could go on selecting for a slot that is now free.
        ahc_outb(ahc, SCSISEQ, ahc_inb(ahc, SCSISEQ) & ~ENSELO);
    }
    ahc_outb(ahc, SCBPTR, curscb);
    return next;
}

// Does for the disconnected list what rem_wscb does for the waiting list, with two differences:
// selection is left alone, and SCBPTR is not restored. The caller has to save it, either through
// save_state in ahc_search_disc_list or on its own as ahc_abort_scbs does.
uint8_t rem_scb_from_disc_list(ahc_adapter_state* ahc, uint8_t prev, uint8_t scbptr) {
    ahc_outb(ahc, SCBPTR, scbptr);
    uint8_t next = ahc_inb(ahc, SCB_NEXT);
    ahc_outb(ahc, SCB_CONTROL, 0);
    ahc_add_curscb_to_free_list(ahc);
    if (prev != SCB_LIST_NULL) {
        ahc_outb(ahc, SCBPTR, prev);
        ahc_outb(ahc, SCB_NEXT, next);
    } else {
        ahc_outb(ahc, DISCONNECTED_SCBH, next);
    }
    return next;
}

// Returns the sequencer's position in the input queue. On chips with queue registers the value is
// written straight back, so that the register holds the position just read whatever the read did
// to it.
uint8_t read_qinpos(ahc_adapter_state* ahc) {
    if ((ahc->features & AHC_QUEUE_REGS) != 0) {
        uint8_t q = ahc_inb(ahc, SNSCB_QOFF);
        ahc_outb(ahc, SNSCB_QOFF, q);
        return q;
    }
    return ahc_inb(ahc, QINPOS);
}

// Publishes qinfifonext, the index one past the last valid entry. Entries placed in the ring mean
// nothing to the sequencer until this write, so the ring and the SCBs must be filled and synced
// before it.
void write_kernel_qinpos(ahc_adapter_state* ahc) {
    if ((ahc->features & AHC_QUEUE_REGS) != 0)
        ahc_outb(ahc, HNSCB_QOFF, ahc->qinfifonext);
    else
        ahc_outb(ahc, KERNEL_QINPOS, ahc->qinfifonext);
}

void sync_qinfifo_slot(ahc_adapter_state* ahc, uint8_t pos, int op) {
    bus_dmamap_sync(ahc->parent_dmat, ahc->shared_data_dmamap, AHC_QINFIFO_OFFSET + pos, 1, op);
}

}  // namespace

extern "C" {

// ---- Phase and hard-error tables.

const struct ahc_phase_table_entry ahc_phase_table[10] = {
    {P_DATAOUT, MSG_NOOP, "in Data-out phase"},
    {P_DATAIN, MSG_INITIATOR_DET_ERR, "in Data-in phase"},
    {P_DATAOUT_DT, MSG_NOOP, "in DT Data-out phase"},
    {P_DATAIN_DT, MSG_INITIATOR_DET_ERR, "in DT Data-in phase"},
    {P_COMMAND, MSG_NOOP, "in Command phase"},
    {P_MESGOUT, MSG_NOOP, "in Message-out phase"},
    {P_STATUS, MSG_INITIATOR_DET_ERR, "in Status phase"},
    {P_MESGIN, MSG_PARITY_ERROR, "in Message-in phase"},
    {P_BUSFREE, MSG_NOOP, "while idle"},
    {0, MSG_NOOP, "in unknown phase"},
};

// Order matters: ahc_handle_brkadrint uses a bit number of the error register as the index, so
// entry i has to describe bit i. The errno field is not consulted in that lookup.
const struct ahc_hard_error_entry ahc_hard_errors[8] = {
    {ILLHADDR, "Illegal Host Access"},
    {ILLSADDR, "Illegal Sequencer Address referrenced"},
    {ILLOPCODE, "Illegal Opcode in sequencer program"},
    {SQPARERR, "Sequencer Parity Error"},
    {DPARERR, "Data-path Parity Error"},
    {MPARERR, "Scratch or SCB Memory Parity Error"},
    {PCIERRSTAT, "PCI Error detected"},
    {CIOPARERR, "CIOBUS Parity Error"},
};

// Searches the first nine entries and falls back to the tenth, so the result is never null and
// callers can use phasemsg and mesg_out directly.
const struct ahc_phase_table_entry* ahc_lookup_phase_entry(int phase) {
    for (int i = 0; i < 9; i++)
        if (ahc_phase_table[i].phase == phase) return &ahc_phase_table[i];
    return &ahc_phase_table[9];
}

void ahc_print_path(struct ahc_adapter_state* ahc, struct ahc_scb*) { kern::printf("%s:", ahc->name); }

// ---- DMA memory.

int ahc_createdmamem(bus_dma_tag_t tag, int size, int flags, bus_dmamap_t* mapp, void** vaddr, bus_addr_t* baddr,
                     bus_dma_segment_t* seg, int* nseg, const char* myname, const char* what) {
    // One segment at most, aligned to 4096: the chip gets a single base address and works with
    // offsets from it, so the area must be contiguous on the bus. This is also why dm_segs[0]
    // alone gives the whole address below.
    int error = bus_dmamem_alloc(tag, (bus_size_t)size, 4096, 0, seg, 1, nseg, BUS_DMA_NOWAIT);
    if (error != 0) {
        kern::printf("%s: failed to allocate DMA mem for %s, error = %d\n", myname, what, error);
        goto out;
    }
    error = bus_dmamem_map(tag, seg, *nseg, (size_t)size, vaddr, BUS_DMA_NOWAIT | BUS_DMA_COHERENT);
    if (error != 0) {
        kern::printf("%s: failed to map DMA mem for %s, error = %d\n", myname, what, error);
        goto free;
    }
    // The map is made for one segment of the full size, matching the allocation, so the load that
    // follows has a single address to report.
    error = bus_dmamap_create(tag, (bus_size_t)size, 1, (bus_size_t)size, 0, BUS_DMA_NOWAIT | flags, mapp);
    if (error != 0) {
        kern::printf("%s: failed to create DMA map for %s, error = %d\n", myname, what, error);
        goto unmap;
    }
    error = bus_dmamap_load(tag, *mapp, *vaddr, (bus_size_t)size, nullptr, BUS_DMA_NOWAIT);
    if (error != 0) {
        kern::printf("%s: failed to load DMA map for %s, error = %d\n", myname, what, error);
        goto destroy;
    }
    *baddr = (*mapp)->dm_segs[0].ds_addr;
    return 0;
// The labels undo the steps in reverse and fall through into each other. Each failure jumps to the
// label that releases just what had succeeded before it: a failed load destroys the map, unmaps
// and frees, while a failed allocation has nothing to release.
destroy:
    bus_dmamap_destroy(tag, *mapp);
unmap:
    bus_dmamem_unmap(tag, *vaddr, (size_t)size);
free:
    bus_dmamem_free(tag, seg, *nseg);
out:
    kern::printf("ahc_createdmamem error (%d)\n", error);
    // Failure is reported as -1, not as the errno, which is only printed. *baddr is written on
    // success alone.
    return -1;
}

// Takes down what ahc_createdmamem built, in the opposite order: the map must be unloaded before
// it is destroyed, and the mapping removed before its memory is freed. `size` must be the size
// given at creation.
void ahc_freedmamem(bus_dma_tag_t tag, int size, bus_dmamap_t map, void* vaddr, bus_dma_segment_t* seg, int nseg) {
    bus_dmamap_unload(tag, map);
    bus_dmamap_destroy(tag, map);
    bus_dmamem_unmap(tag, vaddr, (size_t)size);
    bus_dmamem_free(tag, seg, nseg);
}

// ---- The pool.

int ahc_alloc_scbs(struct ahc_adapter_state* ahc) {
    // Grows the pool by one S/G chunk's worth of SCBs and returns how many were added. Zero means
    // the limit is reached or memory ran out, so the caller has to cope with a pool that does not
    // grow. Nothing here sleeps.
    ahc_scb_data* sd = ahc->scb_data;
    if (sd->numscbs >= AHC_SCB_MAX_ALLOC) return 0;
    auto* node = static_cast<ahc_sg_map_node*>(kmem_zalloc(sizeof(ahc_sg_map_node), KM_NONBLOCK));
    if (node == nullptr) return 0;
    void* vaddr = nullptr;
    if (ahc_createdmamem(ahc->parent_dmat, AHC_SG_CHUNK_SIZE, 0, &node->sg_dmamap, &vaddr, &node->sg_physaddr,
                         &node->sg_dmasegs, &node->sg_nseg, ahc->name, "SG space") < 0) {
        kmem_free(node, sizeof(*node));
        return 0;
    }
    node->sg_vaddr = static_cast<ahc_dma_seg*>(vaddr);
    // The chunk is put on sg_maps before any SCB is carved from it, so the pool owns its memory
    // even if the first dmamap creation below fails.
    islist<&ahc_sg_map_node::next>(sd->sg_maps).insert_head(node);

    // Takes a full chunk's worth, or just what is left below the limit; the index n therefore
    // stays within scbarray and hscbs.
    int newcount = AHC_SCB_MAX_ALLOC - sd->numscbs;
    if (newcount > AHC_SG_PER_CHUNK) newcount = AHC_SG_PER_CHUNK;
    int added = 0;
    for (int i = 0; i < newcount; i++) {
        unsigned n = sd->numscbs;
        ahc_scb* scb = &sd->scbarray[n];
        *scb = ahc_scb{};
        scb->hscb = &sd->hscbs[n];
        // The tag equals the record's index in hscbs and stays with that hardware record for good.
        // SCBs later trade hardware records, so a command's tag can change while a record's
        // cannot.
        scb->hscb->tag = (uint8_t)n;
        scb->ahc = ahc;
        scb->sg_map = node;
        scb->sg_list = node->sg_vaddr + AHC_NSEG * i;
        // The bus address skips element 0 while sg_list points at it. A chunk at 0x10000 gives the
        // first SCB the address 0x10008. The first element travels inside the hardware SCB as
        // dataptr and datacnt, so the chip needs the list only from element 1 on.
        scb->sg_list_phys = node->sg_physaddr + (bus_addr_t)(AHC_NSEG * sizeof(ahc_dma_seg) * (unsigned)i) +
                            sizeof(ahc_dma_seg);
        // On failure the loop ends before numscbs is raised or the SCB is chained. The half-made
        // entry is thus invisible, and the next call starts again at the same index.
        if (bus_dmamap_create(ahc->parent_dmat, AHC_MAXTRANSFER_SIZE, AHC_NSEG, AHC_MAXTRANSFER_SIZE, 0,
                              BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW, &scb->dmamap) != 0)
            break;
        ahc_scb_chain(sd->free_scbs).insert_head(scb);
        sd->numscbs++;
        added++;
    }
    return added;
}

struct ahc_scb* ahc_get_scb(struct ahc_adapter_state* ahc) { return ahc_scb_take(ahc); }

void ahc_free_scb(struct ahc_adapter_state* ahc, struct ahc_scb* scb) { ahc_scb_give(ahc, scb); }

// Turns a tag into its SCB, or null when the tag is out of range or has no command entered. Tags
// come from the chip, so callers must test the result. ahc_swap_with_next_hscb makes the entries,
// under the tag of the hardware SCB the command moves into.
struct ahc_scb* ahc_lookup_scb(struct ahc_adapter_state* ahc, unsigned tag) {
    if (tag >= 256) return nullptr;
    return ahc->scb_data->scbindex[tag];
}

char ahc_scb_channel(struct ahc_adapter_state* ahc, const struct ahc_scb* scb) {
    return SCSIID_CHANNEL(is_twin(ahc), scb->hscb->scsiid);
}

int ahc_scb_target(struct ahc_adapter_state* ahc, const struct ahc_scb* scb) {
    return SCSIID_TARGET(is_twin(ahc), scb->hscb->scsiid);
}

// The offset comes from the hardware record, not from the SCB's place in scbarray, because the two
// part ways once records are swapped. An SCB now holding hscbs[5] syncs at 5 times the record
// size.
void ahc_sync_scb(struct ahc_adapter_state* ahc, struct ahc_scb* scb, int op) {
    ahc_scb_data* sd = ahc->scb_data;
    bus_dmamap_sync(ahc->parent_dmat, sd->hscb_dmamap, (bus_addr_t)((scb->hscb - sd->hscbs) * sizeof(ahc_hw_scb)),
                    sizeof(ahc_hw_scb), op);
}

void ahc_sync_sglist(struct ahc_adapter_state* ahc, struct ahc_scb* scb, int op) { ahc_sg_sync(ahc, scb, op); }

// Covers the whole ring of 256 one-byte tags; ahc_intr and the drain loop sync smaller pieces
// where that is enough.
void ahc_sync_qoutfifo(struct ahc_adapter_state* ahc, int op) {
    bus_dmamap_sync(ahc->parent_dmat, ahc->shared_data_dmamap, AHC_QOUTFIFO_OFFSET, 256, op);
}

// The sequencer fetches the hardware SCB whose tag it was last told (0x39
// or the previous SCB's next field): the new command moves into that spare
// hardware SCB, and the command's own hardware SCB becomes the next spare.
void ahc_swap_with_next_hscb(struct ahc_adapter_state* ahc, struct ahc_scb* scb) {
    ahc_hw_scb* q_hscb = ahc->next_queued_scb->hscb;
    // Kept aside because the record copy overwrites the tag, and the tag must stay with the spare
    // record. Example: spare 7, command in record 3. Afterwards the command lives in record 7 with
    // next = 3, and record 3 is the new spare.
    uint8_t saved_tag = q_hscb->tag;
    // A record assignment: four load-multiple and store-multiple pairs.
    *q_hscb = *scb->hscb;
    // A 32-byte CDB is addressed by a bus pointer into the hardware record itself. The bytes have
    // just moved to the spare record, so the pointer has to follow or the chip would fetch the CDB
    // from the record being given up.
    if ((scb->flags & SCB_CDB32_PTR) != 0)
        q_hscb->shared_data.cdb_ptr = le(ahc_hscb_busaddr(ahc, saved_tag) + (uint32_t)offsetof(ahc_hw_scb, cdb32));
    q_hscb->tag = saved_tag;
    // Names the record that becomes the spare, so that the sequencer, after this command, already
    // knows where the next one will be. Both lines that follow depend on scb->hscb still being the
    // old record until it is replaced.
    q_hscb->next = scb->hscb->tag;
    ahc->next_queued_scb->hscb = scb->hscb;
    scb->hscb = q_hscb;
    // Only the new tag is entered. An SCB that is already indexed under its old tag must have that
    // entry cleared by the caller first, as ahc_search_qinfifo does.
    ahc->scb_data->scbindex[scb->hscb->tag] = scb;
}

// Hands a command to the sequencer. The order is fixed: move it into the spare record, put its tag
// in the ring, sync the record and the ring slot, and only then advance the producer index,
// because the sequencer may fetch the moment it sees the index move.
void ahc_queue_scb(struct ahc_adapter_state* ahc, struct ahc_scb* scb) {
    ahc_swap_with_next_hscb(ahc, scb);
    // SCB_LIST_NULL marks the end of lists and an empty ring slot, so it can never stand for a
    // command; queuing it would corrupt the chain the sequencer follows.
    if (scb->hscb->tag == SCB_LIST_NULL || scb->hscb->next == SCB_LIST_NULL)
        panic("Attempt to queue invalid SCB tag %x:%x\n", scb->hscb->tag, scb->hscb->next);
    // The index is eight bits wide and the ring has 256 slots, so the increment from 255 to 0 is
    // the wrap.
    uint8_t pos = ahc->qinfifonext++;
    ahc->qinfifo[pos] = scb->hscb->tag;
    ahc_sync_scb(ahc, scb, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sync_qinfifo_slot(ahc, pos, BUS_DMASYNC_PREWRITE);
    if ((ahc->features & AHC_QUEUE_REGS) != 0) {
        // With queue registers the producer index can be written while the sequencer runs. Without
        // them it lives in scratch memory, and the code below pauses the sequencer around the
        // write.
        ahc_outb(ahc, HNSCB_QOFF, ahc->qinfifonext);
        return;
    }
    // A caller that already holds the sequencer paused (recovery, an
    // interrupt handler completing work) keeps it paused.
    bool self_pausing = (ahc->features & AHC_AUTOPAUSE) != 0;
    // Chips with AHC_AUTOPAUSE count as paused already: no explicit pause is made and, just as
    // important, no unpause follows.
    bool was_paused = self_pausing || ahc_is_paused(ahc);
    if (!was_paused) ahc_pause(ahc);
    ahc_outb(ahc, KERNEL_QINPOS, ahc->qinfifonext);
    if (!was_paused) ahc_unpause(ahc);
}

// Appends an SCB at qinfifonext without trading hardware records, since it already owns a valid
// one. The link leading to it is set first: the chip's NEXT_QUEUED_SCB when it heads the queue,
// the predecessor's next field otherwise. The producer index is not published here; the caller
// does that with write_kernel_qinpos once the chain is complete.
void ahc_qinfifo_requeue(struct ahc_adapter_state* ahc, struct ahc_scb* prev_scb, struct ahc_scb* scb) {
    if (prev_scb == nullptr) {
        ahc_outb(ahc, NEXT_QUEUED_SCB, scb->hscb->tag);
    } else {
        prev_scb->hscb->next = scb->hscb->tag;
        ahc_sync_scb(ahc, prev_scb, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
    uint8_t pos = ahc->qinfifonext++;
    ahc->qinfifo[pos] = scb->hscb->tag;
    sync_qinfifo_slot(ahc, pos, BUS_DMASYNC_PREWRITE);
    // The last entry must point at the spare record, because ahc_queue_scb will place the next new
    // command there without touching this SCB again.
    scb->hscb->next = ahc->next_queued_scb->hscb->tag;
    ahc_sync_scb(ahc, scb, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// Puts a command that the chip has already had back at the end of the queue, as for a sense fetch
// or a failed negotiation. NEXT_QUEUED_SCB is rewritten if the queue is empty, so the callers do
// this with the sequencer stopped.
void ahc_qinfifo_requeue_tail(struct ahc_adapter_state* ahc, struct ahc_scb* scb) {
    ahc_scb* prev_scb = nullptr;
    uint8_t qpos = read_qinpos(ahc);
    // Equal positions mean an empty queue and no predecessor. Otherwise the last entry sits one
    // slot back, modulo 256: with qinfifonext at 0 the cast selects slot 255.
    if (qpos != ahc->qinfifonext) prev_scb = ahc_lookup_scb(ahc, ahc->qinfifo[(uint8_t)(ahc->qinfifonext - 1)]);
    ahc_qinfifo_requeue(ahc, prev_scb, scb);
    write_kernel_qinpos(ahc);
}

// Lets one command at a time through from a target's untagged queue: only the head is started, and
// not while it is already active. While untagged_queue_lock is held nothing starts, which is why
// whoever drops the lock to zero calls ahc_run_untagged_queues.
void ahc_run_untagged_queue(struct ahc_adapter_state* ahc, struct ahc_scb_queue* queue) {
    if (ahc->untagged_queue_lock != 0) return;
    ahc_scb* scb = queue->first;
    if (scb == nullptr || (scb->flags & SCB_ACTIVE) != 0) return;
    // Marked before queuing, so another run of this queue finds the head busy and does not queue
    // it twice.
    scb->flags |= SCB_ACTIVE;
    ahc_queue_scb(ahc, scb);
}

void ahc_run_untagged_queues(struct ahc_adapter_state* ahc) {
    for (auto& q : ahc->untagged_queues) ahc_run_untagged_queue(ahc, &q);
}

// Drains the ring of finished tags that the chip writes to host memory. The end is found by
// content, not by an index: a slot holding SCB_LIST_NULL has not been written since it was last
// cleared.
void ahc_run_qoutfifo(struct ahc_adapter_state* ahc) {
    ahc_sync_qoutfifo(ahc, BUS_DMASYNC_POSTREAD);
    // Every consumed group of four is overwritten with 0xff, so the loop
    // ends within one lap whatever the chip wrote.
    while (ahc->qoutfifo[ahc->qoutfifonext] != SCB_LIST_NULL) {
        unsigned scb_index = ahc->qoutfifo[ahc->qoutfifonext];
        // Slots are cleared a group at a time, when the last of the four is consumed. At position
        // 7 the group starts at 4 and bytes 4 to 7 become 0xff; the tag in slot 7 has already been
        // read into scb_index.
        if ((ahc->qoutfifonext & 0x03) == 0x03) {
            unsigned group = ahc->qoutfifonext & ~0x03u;
            // The ring starts the page-aligned shared area: one word store.
            *reinterpret_cast<uint32_t*>(&ahc->qoutfifo[group]) = 0x01010101u * SCB_LIST_NULL;
            bus_dmamap_sync(ahc->parent_dmat, ahc->shared_data_dmamap, AHC_QOUTFIFO_OFFSET + group, 4,
                            BUS_DMASYNC_PREREAD);
        }
        // Moved on before the command is completed, so that code reached from ahc_done finds this
        // entry already consumed. This is also why the warning below subtracts one.
        ahc->qoutfifonext++;
        ahc_scb* scb = ahc_lookup_scb(ahc, scb_index);
        if (scb == nullptr) {
            kern::printf("%s: WARNING no command for scb %d (cmdcmplt)\nQOUTPOS = %d\n", ahc->name, scb_index,
                         (uint8_t)(ahc->qoutfifonext - 1));
            continue;
        }
        // The chip may have written residual and status data into the record, so the sync has to
        // come before sgptr is read.
        ahc_sync_scb(ahc, scb, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        if ((le(scb->hscb->sgptr) & SG_RESID_VALID) != 0) ahc_calc_residual(ahc, scb);
        ahc_done(ahc, scb);
    }
}

// Works out how many bytes were not transferred from what the chip left in the hardware SCB, and
// stores it in xs->resid. Without a valid residual, or when the list was used up, xs->resid keeps
// its earlier value.
void ahc_calc_residual(struct ahc_adapter_state* ahc, struct ahc_scb* scb) {
    scsipi_xfer* xs = scb->xs;
    uint32_t sgptr = le(scb->hscb->sgptr);
    if ((sgptr & SG_RESID_VALID) == 0 || (sgptr & SG_LIST_NULL) != 0) return;
    uint32_t resid;
    if ((sgptr & SG_FULL_RESID) != 0) {
        resid = (uint32_t)xs->datalen;
    } else {
        // The status packet shares memory with the CDB in shared_data. It has to be read before
        // anything builds a new CDB there, as the sense fetch in ahc_handle_seqint does after
        // calling this.
        const status_pkt& spkt = scb->hscb->shared_data.status;
        uint32_t resid_sgptr = le(spkt.residual_sg_ptr);
        if ((resid_sgptr & SG_LIST_NULL) != 0) return;  // nothing left
        // The pointer names the element after the one in progress, so 1 to sg_count are the valid
        // results. Stray low bits, which SG_PTR_MASK would hide, are tested separately.
        int k = sg_index(scb, resid_sgptr & SG_PTR_MASK);
        if ((resid_sgptr & ~SG_PTR_MASK) != 0 || k < 1 || (unsigned)k > scb->sg_count) {
            // Not a pointer into this list: count nothing as moved.
            kern::printf("%s: bogus residual S/G pointer 0x%x, full residual taken\n", ahc->name, (unsigned)resid_sgptr);
            resid = (uint32_t)xs->datalen;
        } else {
            // The chip's count covers only the element that was cut short. With lengths 4096, 4096
            // and 1000 and the pointer at element 1, the loop starts at element 0 and adds 4096
            // and 1000, so a count of 100 becomes a residual of 5196.
            resid = le(spkt.residual_datacnt) & AHC_SG_LEN_MASK;
            // The element before the pointer is the one cut short; add
            // every element after it up to the last.
            for (unsigned i = (unsigned)k - 1; (le(scb->sg_list[i].len) & AHC_DMA_LAST_SEG) == 0;) {
                // A second limit besides the last-segment flag: the walk never leaves the elements
                // in use, even if the flag is not found.
                if (++i >= scb->sg_count) break;
                resid += le(scb->sg_list[i].len) & AHC_SG_LEN_MASK;
            }
        }
    }
    // During a sense fetch the count describes the sense data. xs->resid then keeps the figure of
    // the original command, which was worked out before SCB_SENSE was set.
    if ((scb->flags & SCB_SENSE) == 0) xs->resid = (int)resid;
}

// ---- Busy-target table and chip slots.

unsigned ahc_index_busy_tcl(struct ahc_adapter_state* ahc, unsigned tcl) {
    // Both layouts use this value as the byte offset for the target; only the base differs.
    unsigned target_offset = TCL_TARGET_OFFSET(tcl);
    if ((ahc->flags & AHC_SCB_BTT) != 0) {
        uint8_t saved = ahc_inb(ahc, SCBPTR);
        ahc_outb(ahc, SCBPTR, (uint8_t)TCL_LUN(tcl));
        unsigned v = ahc_inb(ahc, SCB_64_BTT + target_offset);
        ahc_outb(ahc, SCBPTR, saved);
        return v;
    }
    return ahc_inb(ahc, BUSY_TARGETS + target_offset);
}

// Stores a tag in the table that ahc_index_busy_tcl reads, using the same two layouts.
// SCB_LIST_NULL means not busy, which is all that ahc_unbusy_tcl writes.
void ahc_busy_tcl(struct ahc_adapter_state* ahc, unsigned tcl, unsigned scbid) {
    unsigned target_offset = TCL_TARGET_OFFSET(tcl);
    if ((ahc->flags & AHC_SCB_BTT) != 0) {
        // The sequencer's own current slot is in SCBPTR, so it must be put back before the
        // sequencer runs again.
        uint8_t saved = ahc_inb(ahc, SCBPTR);
        ahc_outb(ahc, SCBPTR, (uint8_t)TCL_LUN(tcl));
        ahc_outb(ahc, SCB_64_BTT + target_offset, (uint8_t)scbid);
        ahc_outb(ahc, SCBPTR, saved);
    } else {
        ahc_outb(ahc, BUSY_TARGETS + target_offset, (uint8_t)scbid);
    }
}

void ahc_unbusy_tcl(struct ahc_adapter_state* ahc, unsigned tcl) { ahc_busy_tcl(ahc, tcl, SCB_LIST_NULL); }

// Counts the chip's SCB slots by writing each slot's number into its first byte. This overwrites
// slot contents and leaves SCBPTR moved, so it fits only a time when no command is on the chip.
int ahc_probe_scbs(struct ahc_adapter_state* ahc) {
    int i;
    for (i = 0; i < AHC_SCB_MAX; i++) {
        ahc_outb(ahc, SCBPTR, (uint8_t)i);
        ahc_outb(ahc, SCB_BASE, (uint8_t)i);
        if (ahc_inb(ahc, SCB_BASE) != i) break;
        // Slot 0 is checked again to catch addresses that wrap. On a chip with 16 slots whose
        // number 16 lands on slot 0, the value 16 reads back correctly, but slot 0 now holds 16
        // instead of 0 and the count stops at 16.
        ahc_outb(ahc, SCBPTR, 0);
        if (ahc_inb(ahc, SCB_BASE) != 0) break;
    }
    return i;
}

// Wipes each chip slot and, when SCBs are paged, chains the slots in order 0, 1, 2 and so on.
// Without paging no slot has a successor. Like the probe, it destroys whatever the slots held.
void ahc_build_free_scb_list(struct ahc_adapter_state* ahc) {
    unsigned scbsize = (ahc->flags & AHC_LSCBS_ENABLED) != 0 ? 64 : 32;
    unsigned n = ahc->scb_data->maxhscbs;
    for (unsigned i = 0; i < n; i++) {
        ahc_outb(ahc, SCBPTR, (uint8_t)i);
        // The fill must come first: it covers the control, link, tag, SCSI ID and LUN bytes that
        // the lines below then set to their idle values.
        for (unsigned j = 0; j < scbsize; j++) ahc_outb(ahc, SCB_BASE + j, 0xff);
        ahc_outb(ahc, SCB_CONTROL, 0);
        ahc_outb(ahc, SCB_NEXT, (ahc->flags & AHC_PAGESCBS) != 0 ? (uint8_t)(i + 1) : SCB_LIST_NULL);
        ahc_outb(ahc, SCB_TAG, SCB_LIST_NULL);
        ahc_outb(ahc, SCB_SCSIID, 0xff);
        ahc_outb(ahc, SCB_LUN, 0xff);
    }
    // After the loop SCBPTR still selects the last slot, whose link names a slot that does not
    // exist. With 16 slots, slot 15 points to 16 until the final write ends the list. With no
    // slots there is nothing selected to write to.
    if (n == 0)
        ahc_outb(ahc, SCBPTR, SCB_LIST_NULL);
    else
        ahc_outb(ahc, SCB_NEXT, SCB_LIST_NULL);
}

// Retires the slot SCBPTR selects. Clearing the tag is what makes later scans skip it. With paging
// the slot is also pushed on the front of the free list, which overwrites SCB_NEXT: a caller still
// needing the old link must have read it.
void ahc_add_curscb_to_free_list(struct ahc_adapter_state* ahc) {
    ahc_outb(ahc, SCB_TAG, SCB_LIST_NULL);
    if ((ahc->flags & AHC_PAGESCBS) != 0) {
        ahc_outb(ahc, SCB_NEXT, ahc_inb(ahc, FREE_SCBH));
        ahc_outb(ahc, FREE_SCBH, ahc_inb(ahc, SCBPTR));
    }
}

// Decides whether a command falls within a search. Channel, target and LUN are tested in turn, and
// a wildcard passes any value, so ALL_CHANNELS with both wildcards matches each SCB. The SCB's
// address is taken from its hardware record.
int ahc_match_scb(struct ahc_adapter_state* ahc, struct ahc_scb* scb, int target, char channel, int lun, unsigned,
                  role_t) {
    int targ = ahc_scb_target(ahc, scb);
    char chan = ahc_scb_channel(ahc, scb);
    int slun = scb->hscb->lun;
    bool match = channel == ALL_CHANNELS || chan == channel;
    if (match) match = target == CAM_TARGET_WILDCARD || target == targ;
    if (match) match = lun == CAM_LUN_WILDCARD || lun == slun;
    return match;
}

// ---- Interrupts.

void ahc_freeze_scb(struct ahc_scb* scb) {
    // The flag makes this safe to repeat: however many error paths touch the command, its periph
    // is frozen once, so a single thaw undoes it. An SCB without a transfer has no periph to
    // freeze.
    if ((scb->flags & SCB_FREEZE_QUEUE) != 0 || scb->xs == nullptr) return;
    scsipi_periph_freeze(scb->xs->xs_periph, 1);
    scb->flags |= SCB_FREEZE_QUEUE;
}

// Answers 1 when the chip had a cause to serve, 0 otherwise: the line may
// be shared (the functions of a dual-channel chip are), and claiming
// another device's interrupt would leave it asserted forever.
int ahc_intr(struct ahc_adapter_state* ahc) {
    // `unpause` is the value that lets the sequencer run; without INTEN in it the driver has
    // interrupts turned off. In that state, or once the adapter is halted, the interrupt cannot be
    // one to serve here.
    if ((ahc->unpause & INTEN) == 0 || (ahc->flags & AHC_HALTED) != 0) return 0;
    unsigned intstat;
    bool queued = false;
    // A look at the next ring slot in host memory can save a slow register read. It sees only
    // completed commands, so it is skipped when either flag asks for the full status;
    // ahc_pause_and_flushwork sets AHC_ALL_INTERRUPTS for that reason.
    if ((ahc->flags & (AHC_ALL_INTERRUPTS | AHC_EDGE_INTERRUPT)) == 0) {
        bus_dmamap_sync(ahc->parent_dmat, ahc->shared_data_dmamap, AHC_QOUTFIFO_OFFSET + ahc->qoutfifonext, 1,
                        BUS_DMASYNC_POSTREAD);
        queued = ahc->qoutfifo[ahc->qoutfifonext] != SCB_LIST_NULL;
    }
    // When the ring has work, CMDCMPLT is assumed alone and the chip is not asked for other causes
    // in this call.
    intstat = queued ? CMDCMPLT : ahc_inb(ahc, INTSTAT);

    if ((intstat & CMDCMPLT) != 0) {
        // Acknowledged before the ring is drained. A command finishing during the drain raises the
        // interrupt again; clearing afterwards could wipe out that request and leave its tag
        // unnoticed. The read that follows pushes the write out to the chip.
        ahc_outb(ahc, CLRINT, CLRCMDINT);
        (void)ahc_inb(ahc, INTSTAT);
        scsipi_channel* chan = primary_channel(ahc);
        // Keeps the midlayer from starting new commands on this channel until the whole ring has
        // been worked through.
        scsipi_channel_freeze(chan, 1);
        ahc_run_qoutfifo(ahc);
        scsipi_channel_thaw(chan, 1);
    }
    // A removed card reads as all ones. This is tested after the completions are drained, since
    // those come from host memory, and before any handler acts on meaningless bits.
    if (intstat == 0xff && (ahc->features & AHC_REMOVABLE) != 0) return 1;  // the card is gone
    if ((intstat & INT_PEND) == 0) {
        ahc->unsolicited_ints++;
        return 0;
    }
    ahc->unsolicited_ints = 0;
    // Hard errors come first and end the call: after one, the sequencer and SCSI causes cannot be
    // served from a working chip.
    if ((intstat & BRKADRINT) != 0) {
        // A PCI error is the front end's to report and clear.
        if (intstat != 0xff && (ahc_inb(ahc, AHC_ERROR) & PCIERRSTAT) != 0 && ahc->bus_intr != nullptr)
            ahc->bus_intr(ahc);
        else
            ahc_handle_brkadrint(ahc);
        return 1;
    }
    if ((intstat & (SEQINT | SCSIINT)) != 0 && (ahc->features & AHC_ULTRA2) != 0) (void)ahc_inb(ahc, CCSCBCTL);
    // Both handlers may run, the sequencer's first, on the same status snapshot. The PERR_DETECTED
    // case checks for SCSIINT in it and leaves the parity error to the second handler.
    if ((intstat & SEQINT) != 0) ahc_handle_seqint(ahc, intstat);
    if ((intstat & SCSIINT) != 0) ahc_handle_scsiint(ahc, intstat);
    return 1;
}

// Treats any hard error as the end of the adapter: report it, fail all commands, shut the chip
// down. With AHC_HALTED set, ahc_intr serves nothing from here on.
void ahc_handle_brkadrint(struct ahc_adapter_state* ahc) {
    unsigned error = ahc_inb(ahc, AHC_ERROR);
    unsigned i = 0;
    // Shifts until only the top set bit is left, so i becomes its number: 0x10 takes four shifts
    // and selects entry 4, the data-path parity error. Zero never becomes 1, so i runs to 8 and
    // the fallback text is used.
    while (error != 1 && i < 8) {
        error >>= 1;
        i++;
    }
    // No bit set (or none the table knows) still says what happened.
    const char* what = i < 8 ? ahc_hard_errors[i].errmesg : "unknown hard error";
    kern::printf("%s: brkadrint, %s at seqaddr = 0x%x\n", ahc->name, what, seqaddr(ahc));
    // The dump reads the chip's registers and lists, so it must come before the abort and the
    // shutdown change them.
    ahc_dump_card_state(ahc);
    // Completions below may queue new commands at once: they must find the
    // adapter already out of service, not a chip about to be reset.
    ahc->flags |= AHC_HALTED;
    ahc_abort_scbs(ahc, CAM_TARGET_WILDCARD, ALL_CHANNELS, CAM_LUN_WILDCARD, SCB_LIST_NULL_TAG, ROLE_UNKNOWN,
                   XE_DRIVER_FAILURE);
    ahc_shutdown(ahc);
}

// Fills msgout_buf with what the command has to say when the target enters message-out, and
// returns 1, or 0 if there is nothing. A device reset takes precedence over an abort, and an abort
// over negotiation. ahc_handle_message_phase sends the bytes afterwards.
int ahc_setup_initiator_msgout(struct ahc_adapter_state* ahc, struct ahc_devinfo* devinfo, struct ahc_scb* scb) {
    ahc->msgout_index = 0;
    ahc->msgout_len = 0;
    ahc_hw_scb* hscb = scb->hscb;
    bool tagged = (hscb->control & TAG_ENB) != 0;
    // MSG_IDENTIFYFLAG in MSG_OUT means the connection still has to be identified, so IDENTIFY and
    // any tag go in front of the real message. A device reset concerns the whole target and needs
    // neither.
    if ((scb->flags & SCB_DEVICE_RESET) == 0 && ahc_inb(ahc, MSG_OUT) == MSG_IDENTIFYFLAG) {
        // For LUN 2 the byte is 0x82, or 0xc2 when the target may disconnect.
        uint8_t identify = MSG_IDENTIFYFLAG | (hscb->lun & LID);
        if ((hscb->control & DISCENB) != 0) identify |= MSG_IDENTIFY_DISCFLAG;
        ahc->msgout_buf[ahc->msgout_index++] = identify;
        ahc->msgout_len++;
        if (tagged) {
            // The queue tag message is two bytes, its type followed by the tag. The tag is the
            // hardware record's, which is what the target will present when it reconnects.
            ahc->msgout_buf[ahc->msgout_index++] = hscb->control & (TAG_ENB | SCB_TAG_TYPE);
            ahc->msgout_buf[ahc->msgout_index++] = hscb->tag;
            ahc->msgout_len += 2;
        }
    }
    if ((scb->flags & SCB_DEVICE_RESET) != 0) {
        ahc->msgout_buf[ahc->msgout_index++] = MSG_BUS_DEV_RESET;
        ahc->msgout_len++;
        ahc_print_path(ahc, scb);
        kern::printf("Bus Device Reset Message Sent\n");
        // The target answers this message by releasing the bus. With ENSELO off, the chip does not
        // start selecting for another waiting command while the bus free is still to be handled.
        // The abort branch does the same.
        ahc_outb(ahc, SCSISEQ, ahc_inb(ahc, SCSISEQ) & ~ENSELO);
    } else if ((scb->flags & SCB_ABORT) != 0) {
        // A tagged command is aborted alone by its tag; an untagged one needs the plain abort
        // message.
        ahc->msgout_buf[ahc->msgout_index++] = tagged ? MSG_ABORT_TAG : MSG_ABORT;
        ahc->msgout_len++;
        ahc_print_path(ahc, scb);
        kern::printf("Abort%s Message Sent\n", tagged ? " Tag" : "");
        ahc_outb(ahc, SCSISEQ, ahc_inb(ahc, SCSISEQ) & ~ENSELO);
    } else if ((scb->flags & (SCB_AUTO_NEGOTIATE | SCB_NEGOTIATE)) != 0) {
        ahc_build_transfer_msg(ahc, devinfo);
    } else {
        // The bus went to message-out for a command with nothing to say:
        // the target's doing, so the channel is reset rather than the
        // system stopped.
        kern::printf("ahc_intr: AWAITING_MSG for an SCB that does not have a waiting message\n");
        kern::printf("SCSIID = %x, target_mask = %x\n", hscb->scsiid, devinfo->target_mask);
        kern::printf("SCB = %d, SCB Control = %x, MSG_OUT = %x SCB flags = %x\n", hscb->tag, hscb->control,
                     ahc_inb(ahc, MSG_OUT), scb->flags);
        return 0;
    }
    // Cleared in the host's record and in the chip's slot alike. If either copy kept MK_MESSAGE,
    // the sequencer would ask for a message again for a command that has none left.
    hscb->control &= ~MK_MESSAGE;
    ahc_outb(ahc, SCB_CONTROL, ahc_inb(ahc, SCB_CONTROL) & ~MK_MESSAGE);
    // The index was the write position while the buffer was filled; it now becomes the send
    // position and starts at the first byte.
    ahc->msgout_index = 0;
    ahc->msg_type = MSG_TYPE_INITIATOR_MSGOUT;
    return 1;
}

// On a wide bus the last byte of an odd transfer may be padding, which the target reports
// afterwards. The chip has counted that byte as received, so the saved residual is raised by one.
// This applies only to a data-in command whose data phase was seen.
void ahc_handle_ign_wide_residue(struct ahc_adapter_state* ahc, struct ahc_devinfo*) {
    ahc_scb* scb = ahc_lookup_scb(ahc, ahc_inb(ahc, SCB_TAG));
    if ((ahc_inb(ahc, SEQ_FLAGS) & DPHASE) == 0 || scb == nullptr || scb->xs == nullptr ||
        (scb->xs->xs_control & XC_DATA_IN) == 0)
        return;
    uint32_t sgptr = inl(ahc, SCB_RESIDUAL_SGPTR);
    if ((sgptr & SG_LIST_NULL) != 0 && ahc_inb(ahc, DATA_COUNT_ODD) == 1) return;  // the odd byte was expected
    // One byte more is outstanding than the chip believed. Only the low bits are a count; the top
    // byte of the word travels along unchanged.
    uint32_t data_cnt = inl(ahc, SCB_RESIDUAL_DATACNT) + 1;
    // After the last element the pointer designates the end of the list.
    int k = (sgptr & SG_LIST_NULL) != 0 ? (int)scb->sg_count : sg_index(scb, sgptr & SG_PTR_MASK);
    if (k < 1 || (unsigned)k > scb->sg_count) return;
    // The pointer runs one element ahead, so the element in progress is the one before it.
    unsigned cur = (unsigned)k - 1;
    uint32_t new_sgptr = sgptr;
    // A count larger than the element means that no byte of it had been used. With a 512-byte
    // element untouched, the count becomes 513, so the padding byte must have ended the element
    // before it.
    if (cur != 0 && (le(scb->sg_list[cur].len) & AHC_SG_LEN_MASK) < (data_cnt & AHC_SG_LEN_MASK)) {
        // The residue belongs to the previous element: one byte of it.
        data_cnt = 1 | (le(scb->sg_list[cur - 1].len) & ~AHC_SG_LEN_MASK);
        // Points just past the previous element, following the run-ahead rule. With cur = 2 the
        // residue is in element 1 and the new pointer designates element 2, 16 bytes from the
        // list's start.
        new_sgptr = (uint32_t)scb->sg_list_phys - (uint32_t)sizeof(ahc_dma_seg) +
                    (uint32_t)(cur * sizeof(ahc_dma_seg));
    }
    if (new_sgptr != sgptr) outl(ahc, SCB_RESIDUAL_SGPTR, new_sgptr);
    outl(ahc, SCB_RESIDUAL_DATACNT, data_cnt);
}

// Reloads the chip's host address and counters from the residual saved in the SCB, so that a data
// phase goes on where the saved pointers say. If the SCB or its pointer is not usable, the
// registers are left as they are.
void ahc_reinitialize_dataptrs(struct ahc_adapter_state* ahc) {
    ahc_scb* scb = ahc_lookup_scb(ahc, ahc_inb(ahc, SCB_TAG));
    if (scb == nullptr) return;
    int k = sg_index(scb, inl(ahc, SCB_RESIDUAL_SGPTR) & SG_PTR_MASK);
    if (k < 1 || (unsigned)k > scb->sg_count) {
        kern::printf("%s: bogus S/G pointer on data pointer restore\n", ahc->name);
        return;
    }
    const ahc_dma_seg& sg = scb->sg_list[k - 1];
    // Three bytes only: the fourth byte of the saved word is not part of the count.
    uint32_t resid = ahc_inb(ahc, SCB_RESIDUAL_DATACNT) | (uint32_t)ahc_inb(ahc, SCB_RESIDUAL_DATACNT + 1) << 8 |
                     (uint32_t)ahc_inb(ahc, SCB_RESIDUAL_DATACNT + 2) << 16;
    // The position is the element's end less what remains. An element at 0x20000 of length 0x1000
    // with 0x400 left resumes at 0x20c00.
    uint32_t dataptr = le(sg.addr) + (le(sg.len) & AHC_SG_LEN_MASK) - resid;
    if ((ahc->flags & AHC_39BIT_ADDRESSING) != 0) {
        uint8_t dscommand1 = ahc_inb(ahc, DSCOMMAND1);
        // The high address byte is written through the same HADDR port as the low ones, selected
        // by HADDLDSEL0. The old DSCOMMAND1 value has to be back before the low 32 bits go in. The
        // high bits are kept in bits 24 to 30 of the element's length word.
        ahc_outb(ahc, DSCOMMAND1, dscommand1 | HADDLDSEL0);
        ahc_outb(ahc, HADDR, (uint8_t)((le(sg.len) >> 24) & 0x7f));
        ahc_outb(ahc, DSCOMMAND1, dscommand1);
    }
    outl(ahc, HADDR, dataptr);
    // The remaining count goes to the host-side counter on every chip, and to the SCSI-side
    // counter as well on chips without AHC_ULTRA2.
    for (unsigned i = 0; i < 3; i++) ahc_outb(ahc, HCNT + i, (uint8_t)(resid >> (8 * i)));
    if ((ahc->features & AHC_ULTRA2) == 0)
        for (unsigned i = 0; i < 3; i++) ahc_outb(ahc, STCNT + i, (uint8_t)(resid >> (8 * i)));
}

static void print_seqint_state(ahc_adapter_state* ahc, bool with_accum) {
    unsigned saved_scsiid = ahc_inb(ahc, SAVED_SCSIID), saved_lun = ahc_inb(ahc, SAVED_LUN);
    kern::printf("SAVED_SCSIID == 0x%x, SAVED_LUN == 0x%x, ARG_1 == 0x%x ACCUM = 0x%x\n", saved_scsiid, saved_lun,
                 ahc_inb(ahc, ARG_1), ahc_inb(ahc, ACCUM));
    // Looks up the busy entry for the nexus the sequencer recorded, not for the slot now selected,
    // so the two can be compared in the output.
    unsigned btt = ahc_index_busy_tcl(ahc, BUILD_TCL(saved_scsiid, saved_lun));
    if (with_accum)
        kern::printf("SEQ_FLAGS == 0x%x, SCBPTR == 0x%x, BTT == 0x%x, SINDEX == 0x%x\n, A == 0x%x\n",
                     ahc_inb(ahc, SEQ_FLAGS), ahc_inb(ahc, SCBPTR), btt, ahc_inb(ahc, SINDEX), ahc_inb(ahc, ACCUM));
    else
        kern::printf("SEQ_FLAGS == 0x%x, SCBPTR == 0x%x, BTT == 0x%x, SINDEX == 0x%x\n", ahc_inb(ahc, SEQ_FLAGS),
                     ahc_inb(ahc, SCBPTR), btt, ahc_inb(ahc, SINDEX));
    kern::printf("SCSIID == 0x%x, SCB_SCSIID == 0x%x, SCB_LUN == 0x%x, SCB_TAG == 0x%x, SCB_CONTROL == 0x%x\n",
                 ahc_inb(ahc, SCSIID), ahc_inb(ahc, SCB_SCSIID), ahc_inb(ahc, SCB_LUN), ahc_inb(ahc, SCB_TAG),
                 ahc_inb(ahc, SCB_CONTROL));
    kern::printf("SCSIBUSL == 0x%x, SCSISIGI == 0x%x\n", ahc_inb(ahc, SCSIBUSL), ahc_inb(ahc, SCSISIGI));
}

static void print_device(ahc_adapter_state* ahc, const ahc_devinfo& d) {
    kern::printf("%s:%c:%d:%d: ", ahc->name, d.channel, d.target, d.lun);
}

// Serves a request the sequencer raised before pausing itself. Cases that end in `break` reach the
// unpause at the bottom and let it continue. Cases that `return` have gone through a restart or a
// channel reset, which already leave it running from a known place, so they must not unpause
// again.
void ahc_handle_seqint(struct ahc_adapter_state* ahc, unsigned intstat) {
    struct ahc_devinfo devinfo;
    ahc_fetch_devinfo(ahc, &devinfo);
    // The request is cleared while the sequencer is still paused; cleared after the unpause, a new
    // request could be lost with the old one. The code is safe in `intstat`, read earlier.
    ahc_outb(ahc, CLRINT, CLRSEQINT);
    unsigned code = intstat & SEQINT_MASK;
    switch (code) {
    case BAD_STATUS: {
        // RETURN_1 carries the answer back to the sequencer. Zero is the default; only the sense
        // path below replaces it with SEND_SENSE.
        ahc_outb(ahc, RETURN_1, 0);
        unsigned scb_index = ahc_inb(ahc, SCB_TAG);
        ahc_scb* scb = ahc_lookup_scb(ahc, scb_index);
        if (scb == nullptr) {
            print_device(ahc, devinfo);
            kern::printf("ahc_intr - referenced scb not valid during seqint 0x%x scb(%d)\n", intstat, scb_index);
            ahc_dump_card_state(ahc);
            ahc_recover_channel(ahc, devinfo.channel);
            return;
        }
        ahc_sync_scb(ahc, scb, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        ahc_hw_scb* hscb = scb->hscb;
        scsipi_xfer* xs = scb->xs;
        // A bad status while SCB_SENSE is set belongs to the REQUEST SENSE itself. Leaving here
        // keeps the driver from asking for sense about sense without end.
        if ((scb->flags & SCB_SENSE) != 0) {
            // The sense fetch itself failed: the command keeps its status.
            scb->flags &= ~SCB_SENSE;
            break;
        }
        // Sends the device's other queued commands back to the midlayer before the sense request
        // is queued. Done later, the search would match the sense request too, as it is for the
        // same target and LUN.
        ahc_freeze_devq(ahc, scb);
        ahc_freeze_scb(scb);
        // The status byte shares memory with the CDB that is built below, so it is saved first.
        xs->status = hscb->shared_data.status.scsi_status;
        switch (xs->status) {
        case SCSI_OK: kern::printf("%s: Interrupted for status of 0 (?)\n", ahc->name); break;
        case SCSI_CHECK:
        case 0x22: {
            struct ahc_tmode_tstate* tstate;
            ahc_initiator_tinfo* tinfo =
                ahc_fetch_transinfo(ahc, devinfo.channel, (unsigned)devinfo.our_scsiid, (unsigned)devinfo.target,
                                    &tstate);
            // Must precede the memset: the residual is worked out from the status packet that the
            // new CDB overwrites.
            if ((le(hscb->sgptr) & SG_RESID_VALID) != 0) ahc_calc_residual(ahc, scb);
            // The command's own S/G list is reused, its first element now describing the sense
            // buffer as the one and last segment. The original data mapping is no longer described
            // by the list after this.
            ahc_dma_seg* sg = scb->sg_list;
            sg->addr = le(ahc_get_sense_bufaddr(ahc, scb));
            sg->len = le(AHC_SENSE_BUFSIZE | AHC_DMA_LAST_SEG);
            memset(hscb->shared_data.cdb, 0, sizeof(hscb->shared_data.cdb));
            hscb->shared_data.cdb[0] = SCSI_REQUEST_SENSE;
            // Our ID comes from the chip: without a tstate for it there is
            // no agreement to consult or renegotiate.
            unsigned version = tinfo != nullptr ? tinfo->curr.protocol_version : 2;
            // Devices before SCSI-3 take the LUN from the top three bits of CDB byte 1: LUN 3
            // gives 0x60. The field has no room for LUN 8 and above.
            if (version < 3 && hscb->lun < 8) hscb->shared_data.cdb[1] = (uint8_t)(hscb->lun << 5);
            hscb->shared_data.cdb[4] = AHC_SENSE_BUFSIZE;
            hscb->cdb_len = 6 | SCB_XFER_IN;
            // Dropping all control bits makes the request untagged and withholds the right to
            // disconnect, so sense is fetched in one connection before another command can disturb
            // it.
            hscb->control = 0;
            // No data moved: the agreement may be what failed.
            if (tinfo != nullptr && xs->resid == xs->datalen)
                ahc_update_neg_request(ahc, &devinfo, tstate, tinfo, AHC_NEG_IF_NON_ASYNC);
            // When the agreement is to be renegotiated, the sense command carries the message
            // itself. MK_MESSAGE makes the sequencer call for it, and SCB_AUTO_NEGOTIATE leads
            // ahc_setup_initiator_msgout to build it.
            if (tinfo != nullptr && (tstate->auto_negotiate & devinfo.target_mask) != 0) {
                hscb->control |= MK_MESSAGE;
                scb->flags &= ~SCB_NEGOTIATE;
                scb->flags |= SCB_AUTO_NEGOTIATE;
            }
            hscb->dataptr = sg->addr;
            hscb->datacnt = sg->len;
            // Element 0 is already in dataptr and datacnt, so the pointer starts at element 1.
            // SG_FULL_RESID says that nothing has moved yet.
            hscb->sgptr = le((uint32_t)scb->sg_list_phys | SG_FULL_RESID);
            scb->sg_count = 1;
            scb->flags |= SCB_SENSE;
            ahc_sync_sglist(ahc, scb, BUS_DMASYNC_PREWRITE);
            // The sense buffers form one array with a fixed size per SCB, so the SCB's index gives
            // the offset. The sync readies the buffer for the chip to write.
            bus_dmamap_sync(ahc->parent_dmat, ahc->scb_data->sense_dmamap,
                            (bus_addr_t)(AHC_SENSE_BUFSIZE * ahc_scb_index(ahc, scb)), AHC_SENSE_BUFSIZE,
                            BUS_DMASYNC_PREREAD);
            // The SCB keeps its hardware record and is queued behind whatever remains. The answer
            // in RETURN_1 then tells the sequencer that a sense command is coming.
            ahc_qinfifo_requeue_tail(ahc, scb);
            ahc_outb(ahc, RETURN_1, SEND_SENSE);
            // Sense gets its own five seconds, replacing what was left of the command's time. A
            // polled transfer has no callout to rearm.
            if ((xs->xs_control & XC_POLL) == 0) callout_reset(&xs->xs_callout, 5 * hz, ahc_timeout, scb);
            break;
        }
        default: break;
        }
        break;
    }
    case NO_FREE_SCB:
        kern::printf("%s: No free or disconnected SCBs\n", ahc->name);
        ahc_dump_card_state(ahc);
        ahc_recover_channel(ahc, devinfo.channel);
        return;
    case SCB_MISMATCH:
        kern::printf("Bogus TAG after DMA.  SCBPTR %d, tag %d, our tag %d\n", ahc_inb(ahc, SCBPTR),
                     ahc_inb(ahc, ARG_1), ahc_inb(ahc, SCB_TAG));
        ahc_dump_card_state(ahc);
        ahc_recover_channel(ahc, devinfo.channel);
        return;
    case OUT_OF_RANGE:
        kern::printf("%s: BTT calculation out of range\n", ahc->name);
        print_seqint_state(ahc, true);
        ahc_dump_card_state(ahc);
        ahc_recover_channel(ahc, devinfo.channel);
        return;
    case MISSED_BUSFREE: {
        unsigned lastphase = ahc_inb(ahc, LASTPHASE);
        kern::printf("%s:%c:%d: Missed busfree. Lastphase = 0x%x, Curphase = 0x%x\n", ahc->name, devinfo.channel,
                     devinfo.target, lastphase, ahc_inb(ahc, SCSISIGI));
        // Without an SCB to blame, a restart of the sequencer is enough; commands that are still
        // pending stay so.
        ahc_restart(ahc);
        return;
    }
    case NO_MATCH:
        // Keeps only the template bits of SCSISEQ, so no new selection begins while the unexpected
        // target is being reset.
        ahc_outb(ahc, SCSISEQ, ahc_inb(ahc, SCSISEQ) & SCSISEQ_TEMPLATE_MASK);
        kern::printf("%s:%c:%d: no active SCB for reconnecting target - issuing BUS DEVICE RESET\n", ahc->name,
                     devinfo.channel, devinfo.target);
        print_seqint_state(ahc, false);
        kern::printf("SXFRCTL0 == 0x%x\n", ahc_inb(ahc, SXFRCTL0));
        kern::printf("SEQCTL == 0x%x\n", ahc_inb(ahc, SEQCTL));
        ahc_dump_card_state(ahc);
        // There is no SCB to build a message from, so the buffer is filled by hand. Setting
        // msg_type now makes the later HOST_MSG_LOOP request skip its setup step and send this
        // byte. Asserting ATN is what asks the target to go to message-out.
        ahc->msgout_buf[0] = MSG_BUS_DEV_RESET;
        ahc->msgout_len = 1;
        ahc->msgout_index = 0;
        ahc->msg_type = MSG_TYPE_INITIATOR_MSGOUT;
        ahc_outb(ahc, MSG_OUT, HOST_MSG);
        ahc_assert_atn(ahc);
        break;
    case SEND_REJECT:
        kern::printf("%s:%c:%d: Warning - unknown message received from target (0x%x).  Rejecting\n", ahc->name,
                     devinfo.channel, devinfo.target, ahc_inb(ahc, ACCUM));
        break;
    case PROTO_VIOLATION: {
        ahc_scb* scb = ahc_lookup_scb(ahc, ahc_inb(ahc, SCB_TAG));
        unsigned seq_flags = ahc_inb(ahc, SEQ_FLAGS);
        unsigned curphase = ahc_inb(ahc, SCSISIGI) & PHASE_MASK;
        unsigned lastphase = ahc_inb(ahc, LASTPHASE);
        bool reset = false;
        // Before an IDENTIFY the chip's SCB_TAG is not known to belong to this target, so the SCB
        // found through it is dropped rather than blamed.
        if ((seq_flags & NOT_IDENTIFIED) != 0) {
            print_device(ahc, devinfo);
            kern::printf("Target did not send an IDENTIFY message. LASTPHASE = 0x%x.\n", lastphase);
            scb = nullptr;
        } else if (scb == nullptr) {
            print_device(ahc, devinfo);
            kern::printf("No SCB found during protocol violation\n");
            reset = true;
        } else {
            scb->xs->error = XE_DRIVER_FAILURE;
            ahc_print_path(ahc, scb);
            if ((seq_flags & NO_CDB_SENT) != 0) {
                kern::printf("No or incomplete CDB sent to device.\n");
            } else if ((ahc_inb(ahc, SCB_CONTROL) & STATUS_RCVD) == 0) {
                kern::printf("Completed command without status.\n");
            } else {
                kern::printf("Unknown protocol violation.\n");
                ahc_dump_card_state(ahc);
            }
        }
        // During a data or command phase the target cannot be counted on to take a message, so the
        // bus is reset. The mask test is true for the data phases. In other phases an abort
        // message is tried first.
        if (reset || (lastphase & ~P_DATAIN_DT) == 0 || lastphase == P_COMMAND) {
            int found = ahc_reset_channel(ahc, 'A', 1);
            kern::printf("%s: Issued Channel %c Bus Reset. %d SCBs aborted\n", ahc->name, 'A', found);
            return;
        }
        ahc_outb(ahc, SCSISEQ, ahc_inb(ahc, SCSISEQ) & ~ENSELO);
        ahc_assert_atn(ahc);
        ahc_outb(ahc, MSG_OUT, HOST_MSG);
        // Without an SCB a plain abort is loaded by hand, complete with msg_type. With one,
        // setting SCB_ABORT is enough: ahc_setup_initiator_msgout picks the tagged or untagged
        // form when the target asks for the message.
        if (scb == nullptr) {
            print_device(ahc, devinfo);
            ahc->msgout_buf[0] = MSG_ABORT;
            ahc->msgout_len = 1;
            ahc->msgout_index = 0;
            ahc->msg_type = MSG_TYPE_INITIATOR_MSGOUT;
        } else {
            ahc_print_path(ahc, scb);
            scb->flags |= SCB_ABORT;
        }
        kern::printf("Protocol violation %s.  Attempting to abort.\n", ahc_lookup_phase_entry((int)curphase)->phasemsg);
        break;
    }
    case IGN_WIDE_RES: ahc_handle_ign_wide_residue(ahc, &devinfo); break;
    case PDATA_REINIT: ahc_reinitialize_dataptrs(ahc); break;
    case HOST_MSG_LOOP: {
        // MSG_TYPE_NONE marks the first request of an exchange, when direction and buffer are set
        // up from the bus phase. Later requests find msg_type set and go straight to
        // ahc_handle_message_phase, which advances through the bytes.
        if (ahc->msg_type == MSG_TYPE_NONE) {
            unsigned bus_phase = ahc_inb(ahc, SCSISIGI) & PHASE_MASK;
            if (bus_phase != P_MESGIN && bus_phase != P_MESGOUT) {
                kern::printf("ahc_intr: HOST_MSG_LOOP bad phase 0x%x\n", bus_phase);
                ahc_clear_intstat(ahc);
                ahc_restart(ahc);
                return;
            }
            unsigned scb_index = ahc_inb(ahc, SCB_TAG);
            ahc_scb* scb = ahc_lookup_scb(ahc, scb_index);
            if (devinfo.role == ROLE_INITIATOR) {
                if (scb == nullptr) {
                    kern::printf("%s: HOST_MSG_LOOP with invalid SCB %x\n", ahc->name, scb_index);
                    ahc_dump_card_state(ahc);
                    ahc_recover_channel(ahc, devinfo.channel);
                    return;
                }
                if (bus_phase == P_MESGOUT) {
                    // Nothing to say is answered by recovering the channel: a target waiting in
                    // message-out would otherwise never be served.
                    if (!ahc_setup_initiator_msgout(ahc, &devinfo, scb)) {
                        ahc_dump_card_state(ahc);
                        ahc_recover_channel(ahc, devinfo.channel);
                        return;
                    }
                } else {
                    ahc->msg_type = MSG_TYPE_INITIATOR_MSGIN;
                    ahc->msgin_index = 0;
                }
            }
        }
        ahc_handle_message_phase(ahc);
        break;
    }
    case PERR_DETECTED: {
        // If the SCSI interrupt is raised too, ahc_handle_scsiint reports the error. If SCSIPERR
        // is already clear, nothing is left to do.
        if ((intstat & SCSIINT) != 0 || (ahc_inb(ahc, SSTAT1) & SCSIPERR) == 0) break;
        if ((ahc->features & AHC_DT) == 0) {
            uint8_t curphase = ahc_inb(ahc, SCSISIGI) & PHASE_MASK;
            ahc_outb(ahc, LASTPHASE, curphase);
            ahc_outb(ahc, SCSISIGO, curphase);
        }
        // Neither C/D nor MSG asserted means a data phase, where the target sends or takes data
        // and no message can pass.
        if ((ahc_inb(ahc, SCSISIGI) & (PHASE_CD | PHASE_MSG)) == 0) {
            // Drain the data phase into the bit bucket until the target
            // moves on to a phase that can carry our error message.
            ahc_outb(ahc, SXFRCTL1, ahc_inb(ahc, SXFRCTL1) | BITBUCKET);
            int i = 0;
            // Waits in steps of 100 microseconds, at most 4999 of them, so about half a second.
            // The phase is read once more afterwards, as the loop may have ended on either
            // condition.
            while ((ahc_inb(ahc, SCSISIGI) & (PHASE_CD | PHASE_MSG)) == 0 && i < 4999) {
                delay(100);
                i++;
            }
            bool stuck = (ahc_inb(ahc, SCSISIGI) & (PHASE_CD | PHASE_MSG)) == 0;
            // The bit bucket is turned off whether or not the wait succeeded; left on, it would
            // swallow the data of later commands.
            ahc_outb(ahc, SXFRCTL1, ahc_inb(ahc, SXFRCTL1) & ~BITBUCKET);
            if (stuck) {
                print_device(ahc, devinfo);
                kern::printf("Unable to clear parity error.  Resetting bus.\n");
                ahc_scb* scb = ahc_lookup_scb(ahc, ahc_inb(ahc, SCB_TAG));
                if (scb != nullptr && scb->xs != nullptr) scb->xs->error = XE_DRIVER_FAILURE;
                ahc_reset_channel(ahc, devinfo.channel, 1);
                return;
            }
        } else {
            (void)ahc_inb(ahc, SCSIDATL);
        }
        break;
    }
    case DATA_OVERRUN: {
        unsigned lastphase = ahc_inb(ahc, LASTPHASE);
        ahc_scb* scb = ahc_lookup_scb(ahc, ahc_inb(ahc, SCB_TAG));
        // The report and the error below need a live command. Without one the chip's idea of what
        // is running is wrong, and the channel is recovered instead.
        if (scb == nullptr || scb->xs == nullptr) {
            print_device(ahc, devinfo);
            kern::printf("data overrun with no SCB (tag %d)\n", ahc_inb(ahc, SCB_TAG));
            ahc_dump_card_state(ahc);
            ahc_recover_channel(ahc, devinfo.channel);
            return;
        }
        scsipi_xfer* xs = scb->xs;
        ahc_print_path(ahc, scb);
        kern::printf("data overrun detected %s.  Tag == 0x%x.\n", ahc_lookup_phase_entry((int)lastphase)->phasemsg,
                     scb->hscb->tag);
        ahc_print_path(ahc, scb);
        kern::printf("%s seen Data Phase.  Length = %ld.  NumSGs = %d.\n",
                     (ahc_inb(ahc, SEQ_FLAGS) & DPHASE) != 0 ? "Have" : "Haven't", (long)xs->datalen,
                     (int)scb->sg_count);
        for (unsigned i = 0; i < scb->sg_count; i++)
            kern::printf("sg[%d] - Addr 0x%x%x : Length %d\n", (int)i,
                         (unsigned)((le(scb->sg_list[i].len) >> 24) & 0x7f), (unsigned)le(scb->sg_list[i].addr), (int)(le(scb->sg_list[i].len) & AHC_SG_LEN_MASK));
        // The device's queued commands are returned first, then this one is marked failed and its
        // periph frozen. The command itself is not completed here; it ends when the chip posts it.
        ahc_freeze_devq(ahc, scb);
        scb->flags &= ~SCB_SENSE;
        xs->error = XE_DRIVER_FAILURE;
        ahc_freeze_scb(scb);
        // On these chips the transfer counter and the data channel are cleared, so leftovers of
        // the overrun do not run into the next transfer.
        if ((ahc->features & AHC_ULTRA2) != 0) {
            ahc_outb(ahc, SXFRCTL0, ahc_inb(ahc, SXFRCTL0) | CLRSTCNT | CLRCHN);
            ahc_outb(ahc, SXFRCTL0, ahc_inb(ahc, SXFRCTL0) | CLRSTCNT | CLRCHN);
        }
        if ((ahc->flags & AHC_39BIT_ADDRESSING) != 0) {
            uint8_t dscommand1 = ahc_inb(ahc, DSCOMMAND1);
            // The high address byte is zeroed through the HADDR window, so that the next transfer
            // does not inherit the upper bits of this one.
            ahc_outb(ahc, DSCOMMAND1, dscommand1 | HADDLDSEL0);
            ahc_outb(ahc, HADDR, 0);
            ahc_outb(ahc, DSCOMMAND1, dscommand1);
        }
        break;
    }
    case MKMSG_FAILED: {
        kern::printf("%s:%c:%d:%d: Attempt to issue message failed\n", ahc->name, devinfo.channel, devinfo.target,
                     devinfo.lun);
        ahc_scb* scb = ahc_lookup_scb(ahc, ahc_inb(ahc, SCB_TAG));
        // A recovery command may have been queued again to get its message out. The copy in the
        // input queue is taken out without completing the command; the zero status is not used by
        // SEARCH_REMOVE.
        if (scb != nullptr && (scb->flags & SCB_RECOVERY_SCB) != 0)
            ahc_search_qinfifo(ahc, ahc_scb_target(ahc, scb), ahc_scb_channel(ahc, scb), scb->hscb->lun,
                               scb->hscb->tag, ROLE_INITIATOR, 0, SEARCH_REMOVE);
        break;
    }
    case BAD_PHASE:
        kern::printf("%s:%c:%d: unknown scsi bus phase %x, lastphase = 0x%x.  Attempting to continue\n", ahc->name,
                     devinfo.channel, devinfo.target, ahc_inb(ahc, LASTPHASE), ahc_inb(ahc, SCSISIGI));
        break;
    default:
        kern::printf("ahc_intr: seqint, intstat == 0x%x, scsisigi = 0x%x\n", intstat, ahc_inb(ahc, SCSISIGI));
        break;
    }
    ahc_unpause(ahc);
}

// ---- SCSI interrupts.

void ahc_handle_scsiint(struct ahc_adapter_state* ahc, unsigned) {
    bool twin = is_twin(ahc);
    char cur_channel = (twin && (ahc_inb(ahc, SBLKCTL) & SELBUSB) != 0) ? 'B' : 'A';
    char intr_channel = cur_channel;
    unsigned status0 = (ahc->features & AHC_ULTRA2) != 0 ? (ahc_inb(ahc, SSTAT0) & IOERR) : 0;
    const unsigned mask1 = SELTO | SCSIRSTI | BUSFREE | SCSIPERR;
    unsigned status = ahc_inb(ahc, SSTAT1) & mask1;
    // A twin chip shows one channel's registers at a time, chosen by SELBUSB. If the visible
    // channel has no cause, the other one is switched in and asked.
    if (status == 0 && status0 == 0) {
        if (twin) {
            ahc_outb(ahc, SBLKCTL, ahc_inb(ahc, SBLKCTL) ^ SELBUSB);
            intr_channel = cur_channel == 'A' ? 'B' : 'A';
            status = ahc_inb(ahc, SSTAT1) & mask1;
        }
        if (status == 0) {
            kern::printf("%s: Spurious SCSI interrupt\n", ahc->name);
            ahc_outb(ahc, CLRINT, CLRSCSIINT);
            ahc_unpause(ahc);
            return;
        }
    }
    // The sequencer may have been stopped halfway through updating its lists. It is stepped out of
    // such a stretch before the code below reads or edits them.
    ahc_clear_critical_section(ahc);
    ahc_scb* scb = ahc_lookup_scb(ahc, ahc_inb(ahc, SCB_TAG));
    // Until the target is identified, SCB_TAG may be left over from an earlier command, which must
    // not be charged with this event.
    if (scb != nullptr && (ahc_inb(ahc, SEQ_FLAGS) & NOT_IDENTIFIED) != 0) scb = nullptr;

    if ((status0 & IOERR) != 0) {
        bool now_lvd = (ahc_inb(ahc, SBLKCTL) & ENAB40) != 0;
        kern::printf("%s: Transceiver State Has Changed to %s mode\n", ahc->name, now_lvd ? "LVD" : "SE");
        ahc_outb(ahc, CLRSINT0, CLRIOERR);
        // The bus is reset from here only when it has become single-ended. In both modes the
        // channel's commands are aborted and the current agreements dropped.
        ahc_reset_channel(ahc, intr_channel, !now_lvd);
    } else if ((status & SCSIRSTI) != 0) {
        kern::printf("%s: Someone reset channel %c\n", ahc->name, intr_channel);
        // ahc_reset_channel works out the current channel from SELBUSB itself, so the switch made
        // above to find the cause is undone first. The zero argument says that the reset has
        // already happened on the bus.
        if (intr_channel != cur_channel) ahc_outb(ahc, SBLKCTL, ahc_inb(ahc, SBLKCTL) ^ SELBUSB);
        ahc_reset_channel(ahc, intr_channel, 0);
    } else if ((status & SCSIPERR) != 0) {
        unsigned lastphase = ahc_inb(ahc, LASTPHASE);
        unsigned curphase = ahc_inb(ahc, SCSISIGI) & PHASE_MASK;
        unsigned sstat2 = ahc_inb(ahc, SSTAT2);
        ahc_outb(ahc, CLRSINT1, CLRSCSIPERR);
        unsigned errorphase;
        // The error was just cleared, so if it is set again it belongs to the phase now on the
        // bus. The same is assumed when that phase is data-in. Otherwise the target has moved on,
        // and the last recorded phase is the one that failed.
        if ((ahc_inb(ahc, SSTAT1) & SCSIPERR) != 0 || curphase == P_DATAIN || curphase == P_DATAIN_DT)
            errorphase = curphase;
        else
            errorphase = lastphase;
        const ahc_phase_table_entry* entry = ahc_lookup_phase_entry((int)errorphase);
        if (scb != nullptr)
            ahc_print_path(ahc, scb);
        else
            kern::printf("%s:%c:%d: ", ahc->name, intr_channel, SCSIID_TARGET(twin, ahc_inb(ahc, SAVED_SCSIID)));
        unsigned scsirate = ahc_inb(ahc, SCSIRATE);
        kern::printf("parity error detected %s. SEQADDR(0x%x) SCSIRATE(0x%x)\n", entry->phasemsg, seqaddr(ahc),
                     scsirate);
        bool dt = (ahc->features & AHC_DT) != 0;
        if (dt) {
            if ((sstat2 & CRCVALERR) != 0) kern::printf("\tCRC Value Mismatch\n");
            if ((sstat2 & CRCENDERR) != 0) kern::printf("\tNo terminal CRC packet recevied\n");
            if ((sstat2 & CRCREQERR) != 0) kern::printf("\tIllegal CRC packet request\n");
            if ((sstat2 & DUAL_EDGE_ERR) != 0)
                kern::printf("\tUnexpected %sDT Data Phase\n", (scsirate & SINGLE_EDGE) == 0 ? "non-" : "");
        }
        uint8_t mesg_out = (dt && (sstat2 & DUAL_EDGE_ERR) != 0) ? MSG_INITIATOR_DET_ERR : entry->mesg_out;
        // The table gives MSG_NOOP for phases where the data flows to the target, since the target
        // is the one to detect errors there.
        if (mesg_out != MSG_NOOP) {
            // With a message exchange already under way, MSG_OUT is in use, so the flag asks the
            // message code to send the report. Otherwise the message goes directly into the
            // register.
            if (ahc->msg_type != MSG_TYPE_NONE)
                ahc->send_msg_perror = 1;
            else
                ahc_outb(ahc, MSG_OUT, mesg_out);
        }
        ahc_force_renegotiation(ahc);
        ahc_outb(ahc, CLRINT, CLRSCSIINT);
        ahc_unpause(ahc);
    } else if ((status & SELTO) != 0) {
        // Selection is stopped first, then the bus-free interrupt is masked and the latched causes
        // are cleared, so the failed selection leaves nothing behind to interrupt again.
        ahc_outb(ahc, SCSISEQ, 0);
        ahc_clear_msg_state(ahc);
        ahc_outb(ahc, SIMODE1, ahc_inb(ahc, SIMODE1) & ~ENBUSFREE);
        ahc_outb(ahc, CLRSINT1, CLRSELTIMEO | CLRBUSFREE | CLRSCSIPERR);
        ahc_outb(ahc, CLRSINT0, CLRSELINGO);
        // The command being selected is the head of the waiting list. SCBPTR need not point there,
        // so the slot is selected explicitly before its tag is read.
        uint8_t scbptr = ahc_inb(ahc, WAITING_SCBH);
        ahc_outb(ahc, SCBPTR, scbptr);
        unsigned scb_index = ahc_inb(ahc, SCB_TAG);
        scb = ahc_lookup_scb(ahc, scb_index);
        if (scb == nullptr) {
            kern::printf("%s: ahc_intr - referenced scb not valid during SELTO scb(%d, %d)\n", ahc->name, scbptr,
                         scb_index);
            ahc_dump_card_state(ahc);
        } else {
            ahc_force_renegotiation(ahc);
            // Set before the call to ahc_freeze_devq, which finds this command on the waiting
            // list, unlinks its slot and completes it. The timeout survives there because an
            // existing error is kept.
            scb->xs->error = XE_SELTIMEOUT;
            ahc_freeze_devq(ahc, scb);
        }
        ahc_outb(ahc, CLRINT, CLRSCSIINT);
        ahc_restart(ahc);
    } else if ((status & BUSFREE) != 0 && (ahc_inb(ahc, SIMODE1) & ENBUSFREE) != 0) {
        // Selection is reduced to the template bits and the bus-free interrupt masked before the
        // event is examined; the restart at the end sets the sequencer going again.
        ahc_outb(ahc, SCSISEQ, ahc_inb(ahc, SCSISEQ) & SCSISEQ_TEMPLATE_MASK);
        ahc_outb(ahc, SIMODE1, ahc_inb(ahc, SIMODE1) & ~ENBUSFREE);
        ahc_outb(ahc, CLRSINT1, CLRBUSFREE | CLRSCSIPERR);
        unsigned lastphase = ahc_inb(ahc, LASTPHASE);
        unsigned saved_scsiid = ahc_inb(ahc, SAVED_SCSIID);
        unsigned saved_lun = ahc_inb(ahc, SAVED_LUN);
        int target = SCSIID_TARGET(twin, saved_scsiid);
        char channel = SCSIID_CHANNEL(twin, saved_scsiid);
        struct ahc_devinfo devinfo;
        // Built from the IDs the sequencer saved rather than from an SCB, since the bus may have
        // gone free with no identified command.
        ahc_compile_devinfo(&devinfo, SCSIID_OUR_ID(saved_scsiid), (unsigned)target, saved_lun, channel,
                            ROLE_INITIATOR);
        bool printerror = true;
        // A bus free right after message-out may be the expected answer. An abort or device reset
        // is meant to end this way, and a target may refuse negotiation like this. Each recognised
        // case clears printerror, which skips the unexpected-bus-free handling.
        if (lastphase == P_MESGOUT) {
            if (ahc_sent_msg(ahc, AHCMSG_1B, MSG_ABORT_TAG, 1) || ahc_sent_msg(ahc, AHCMSG_1B, MSG_ABORT, 1)) {
                unsigned tag = SCB_LIST_NULL_TAG;
                // msgout_index stands just past the last byte sent, so the byte before it tells
                // the two abort messages apart. The range check keeps the index within the buffer.
                if (ahc->msgout_index > 0 && ahc->msgout_index <= AHC_MSG_BUFSIZE &&
                    ahc->msgout_buf[ahc->msgout_index - 1] == MSG_ABORT_TAG && scb != nullptr)
                    tag = scb->hscb->tag;
                if (scb != nullptr) {
                    ahc_print_path(ahc, scb);
                    kern::printf("SCB %d - Abort%s Completed.\n", scb->hscb->tag,
                                 tag == SCB_LIST_NULL_TAG ? "" : " Tag");
                }
                ahc_abort_scbs(ahc, target, channel, (int)saved_lun, tag, ROLE_INITIATOR, XE_DRIVER_FAILURE);
                printerror = false;
            } else if (ahc_sent_msg(ahc, AHCMSG_1B, MSG_BUS_DEV_RESET, 1)) {
                // A device reset hits the whole target, so all LUNs are matched and the commands
                // report XE_RESET.
                int found = ahc_abort_scbs(ahc, target, channel, CAM_LUN_WILDCARD, SCB_LIST_NULL_TAG, ROLE_INITIATOR,
                                           XE_RESET);
                // The reset made the device forget its agreements, so the current and goal
                // settings both go back to 8-bit asynchronous, which needs no agreement.
                ahc_set_width(ahc, &devinfo, MSG_EXT_WDTR_BUS_8_BIT, AHC_TRANS_CUR | AHC_TRANS_GOAL, 1);
                ahc_set_syncrate(ahc, &devinfo, nullptr, 0, 0, 0, AHC_TRANS_CUR | AHC_TRANS_GOAL, 1);
                ahc_send_async(ahc, channel, (unsigned)target, (unsigned)CAM_LUN_WILDCARD, AC_SENT_BDR);
                kern::printf("%s: %s on %c:%d. %d SCBs aborted\n", ahc->name, "Bus Device Reset", channel, target,
                             found);
                printerror = false;
            } else if (ahc_sent_msg(ahc, AHCMSG_EXT, MSG_EXT_PPR, 0)) {
                struct ahc_tmode_tstate* tstate;
                ahc_initiator_tinfo* tinfo = ahc_fetch_transinfo(ahc, devinfo.channel, (unsigned)devinfo.our_scsiid,
                                                                 (unsigned)devinfo.target, &tstate);
                if (tinfo != nullptr) {
                    // The target dropped the bus on a PPR message, so it is treated as one that
                    // does not know it. With version 2 and no PPR options the next negotiation
                    // uses the older messages, and the command is queued again to carry it.
                    tinfo->curr.transport_version = 2;
                    tinfo->goal.transport_version = 2;
                    tinfo->goal.ppr_options = 0;
                }
                if (scb != nullptr) ahc_qinfifo_requeue_tail(ahc, scb);
                printerror = false;
            } else if (ahc_sent_msg(ahc, AHCMSG_EXT, MSG_EXT_WDTR, 0) ||
                       ahc_sent_msg(ahc, AHCMSG_EXT, MSG_EXT_SDTR, 0)) {
                // Here the older width or rate messages were refused as well. The goal is lowered
                // to 8-bit asynchronous, so the requeued command does not ask again for the same
                // terms.
                ahc_set_width(ahc, &devinfo, MSG_EXT_WDTR_BUS_8_BIT, AHC_TRANS_CUR | AHC_TRANS_GOAL, 1);
                ahc_set_syncrate(ahc, &devinfo, nullptr, 0, 0, 0, AHC_TRANS_CUR | AHC_TRANS_GOAL, 1);
                if (scb != nullptr) ahc_qinfifo_requeue_tail(ahc, scb);
                printerror = false;
            }
        }
        if (printerror) {
            if (scb != nullptr) {
                ahc_print_path(ahc, scb);
                unsigned tag = (scb->hscb->control & TAG_ENB) != 0 ? scb->hscb->tag : SCB_LIST_NULL_TAG;
                // The target let the bus go with the command unfinished:
                // lost like a timed-out one, so the midlayer retries it.
                ahc_abort_scbs(ahc, ahc_scb_target(ahc, scb), ahc_scb_channel(ahc, scb), scb->hscb->lun, tag,
                               ROLE_INITIATOR, XE_TIMEOUT);
            } else {
                kern::printf("%s: ", ahc->name);
            }
            ahc_force_renegotiation(ahc);
            kern::printf("Unexpected busfree %s\nSEQADDR == 0x%x\n", ahc_lookup_phase_entry((int)lastphase)->phasemsg,
                         seqaddr(ahc));
        }
        ahc_outb(ahc, CLRINT, CLRSCSIINT);
        ahc_restart(ahc);
    } else {
        kern::printf("%s: Missing case in ahc_handle_scsiint. status = %x\n", ahc->name, status);
        ahc_outb(ahc, CLRINT, CLRSCSIINT);
    }
}

// Clears the latched bus and selection causes before the summary bit in CLRINT; in the other order
// a cause still latched could raise the summary again. Each write is followed by a register read,
// which forces it out to the chip before the next one.
void ahc_clear_intstat(struct ahc_adapter_state* ahc) {
    ahc_outb(ahc, CLRSINT1, CLRSINT1_ALL);
    (void)ahc_inb(ahc, INTSTAT);
    ahc_outb(ahc, CLRSINT0, CLRSELSTATUS);
    (void)ahc_inb(ahc, INTSTAT);
    ahc_outb(ahc, CLRINT, CLRSCSIINT);
    (void)ahc_inb(ahc, INTSTAT);
}

// Pulses the reset line on the channel now selected. The reset interrupt is masked meanwhile, and
// its status cleared before it is enabled again, so the driver does not take its own reset for
// someone else's.
void ahc_reset_current_bus(struct ahc_adapter_state* ahc) {
    ahc_outb(ahc, SIMODE1, ahc_inb(ahc, SIMODE1) & ~ENSCSIRST);
    uint8_t scsiseq = ahc_inb(ahc, SCSISEQ);
    ahc_outb(ahc, SCSISEQ, scsiseq | SCSIRSTO);
    (void)ahc_inb(ahc, INTSTAT);
    // SCSI asks for the reset line to be held at least 25 microseconds. The register read above
    // makes sure the line is asserted before the time starts to run.
    delay(25);
    ahc_outb(ahc, SCSISEQ, scsiseq & ~SCSIRSTO);
    ahc_clear_intstat(ahc);
    ahc_outb(ahc, SIMODE1, ahc_inb(ahc, SIMODE1) | ENSCSIRST);
}

// Resets one channel, ends its commands with XE_RESET and returns how many were ended. With
// `initiate_reset` zero the bus is not touched, for a reset that came from outside. The sequencer
// is running when this returns, so callers must not unpause it.
int ahc_reset_channel(struct ahc_adapter_state* ahc, char channel, int initiate_reset) {
    ahc->pending_device = nullptr;
    ahc_pause(ahc);
    ahc_clear_critical_section(ahc);
    // Commands that finished before the reset are completed normally first; otherwise the abort
    // below would report them as reset.
    ahc_run_qoutfifo(ahc);
    uint8_t sblkctl = ahc_inb(ahc, SBLKCTL);
    char cur_channel = (is_twin(ahc) && (sblkctl & SELBUSB) != 0) ? 'B' : 'A';
    bool restart_needed;
    auto reset_here = [&]() {
        ahc_outb(ahc, SIMODE1, ahc_inb(ahc, SIMODE1) & ~(ENBUSFREE | ENSCSIRST));
        if (initiate_reset) ahc_reset_current_bus(ahc);
        ahc_clear_intstat(ahc);
        ahc_outb(ahc, SCSISEQ, ahc_inb(ahc, SCSISEQ_TEMPLATE) & SCSISEQ_TEMPLATE_MASK);
    };
    // For the channel not in use, its registers are switched in just for the reset. The sequencer
    // is then merely unpaused, since its work belongs to the other channel; it is restarted only
    // if its own bus was reset.
    if (cur_channel != channel) {
        ahc_outb(ahc, SBLKCTL, sblkctl ^ SELBUSB);
        reset_here();
        ahc_outb(ahc, SBLKCTL, sblkctl);
        restart_needed = false;
    } else {
        reset_here();
        restart_needed = true;
    }
    int found = ahc_abort_scbs(ahc, CAM_TARGET_WILDCARD, channel, CAM_LUN_WILDCARD, SCB_LIST_NULL_TAG, ROLE_UNKNOWN,
                               XE_RESET);
    unsigned max_scsiid = (ahc->features & AHC_WIDE) != 0 ? 15 : 7;
    for (unsigned initiator = 0; initiator <= max_scsiid; initiator++) {
        // Channel B's initiators occupy the slots from 8 up, so ID 3 on B is slot 11. The test
        // that follows skips slots beyond the table and IDs without state.
        unsigned slot = initiator + (channel == 'B' ? 8 : 0);
        if (slot >= AHC_NUM_TARGETS || ahc->enabled_targets[slot] == nullptr) continue;
        for (unsigned target = 0; target <= max_scsiid; target++) {
            struct ahc_devinfo devinfo;
            ahc_compile_devinfo(&devinfo, initiator, target, (unsigned)CAM_LUN_WILDCARD, channel, ROLE_UNKNOWN);
            // Only the current settings are dropped to 8-bit asynchronous. The goals stay, so the
            // faster agreement can be negotiated again after the reset.
            ahc_set_width(ahc, &devinfo, MSG_EXT_WDTR_BUS_8_BIT, AHC_TRANS_CUR, 1);
            ahc_set_syncrate(ahc, &devinfo, nullptr, 0, 0, 0, AHC_TRANS_CUR, 1);
        }
    }
    if (restart_needed)
        ahc_restart(ahc);
    else
        ahc_unpause(ahc);
    return found;
}

// ---- Searches.

int ahc_search_qinfifo(struct ahc_adapter_state* ahc, int target, char channel, int lun, unsigned tag, role_t role,
                       int status, ahc_search_action action) {
    int found = 0;
    uint8_t qinstart = read_qinpos(ahc);
    uint8_t qinpos = qinstart;
    uint8_t qintail = ahc->qinfifonext;
    // Completing an untagged command would let the next one for that target start and enter the
    // queue being rebuilt. The lock holds this back until the end of the search.
    bool locked = action == SEARCH_COMPLETE && (ahc->flags & AHC_SCB_BTT) == 0;
    if (locked) ahc->untagged_queue_lock++;

    // Rebuild the queue from the sequencer's position, dropping matches.
    // Matches to complete are finished once the queue is whole again:
    // their completions may queue new commands.
    ahc_scb* to_complete[256];
    int ncomplete = 0;
    // The queue is compacted in place. The write position starts with the read position and never
    // passes it, so unread entries survive. With A, B, C in slots 10 to 12 and B matching, C moves
    // to slot 11 and qinfifonext ends at 12.
    ahc->qinfifonext = qinpos;
    // Correct if nothing is kept: the sequencer then waits for the spare record. If something is
    // kept, the first ahc_qinfifo_requeue replaces this with that SCB's tag.
    ahc_outb(ahc, NEXT_QUEUED_SCB, ahc->next_queued_scb->hscb->tag);
    ahc_scb* prev_scb = nullptr;
    // Both positions are 8-bit and wrap; the guard ends the walk after one lap, which also bounds
    // to_complete.
    for (int guard = 0; qinpos != qintail && guard < 256; guard++, qinpos++) {
        ahc_scb* scb = ahc_lookup_scb(ahc, ahc->qinfifo[qinpos]);
        if (scb == nullptr) {
            // Only a bogus sequencer position reaches stale entries.
            kern::printf("qinpos = %d, SCB index = %d\n", qinpos, ahc->qinfifo[qinpos]);
            continue;
        }
        if (ahc_match_scb(ahc, scb, target, channel, lun, tag, role)) {
            found++;
            if (action == SEARCH_COMPLETE) {
                to_complete[ncomplete++] = scb;
                continue;
            }
            if (action == SEARCH_REMOVE) continue;
        }
        ahc_qinfifo_requeue(ahc, prev_scb, scb);
        prev_scb = scb;
    }
    write_kernel_qinpos(ahc);

    // Needed only if entries were taken out and some are left. An empty queue already points the
    // chip at the spare record.
    if (action != SEARCH_COUNT && found != 0 && qinstart != ahc->qinfifonext) {
        // The sequencer may be fetching the first SCB already: give it a
        // fresh hardware SCB and point the chain at the new spare.
        ahc_scb* scb = ahc_lookup_scb(ahc, ahc->qinfifo[qinstart]);
        if (scb == nullptr) {
            kern::printf("found = %d, qinstart = %d, qinfifionext = %d\n", found, qinstart, ahc->qinfifonext);
            panic("First/Second Qinfifo fixup\n");
        }
        // The first SCB is about to move to the spare record, so the entry for its old tag is
        // cleared; that tag will next belong to whichever command takes the new spare.
        ahc->scb_data->scbindex[scb->hscb->tag] = nullptr;
        // The swap sets the link to the new spare, which is right only for a last entry, so the
        // real successor is saved and put back.
        uint8_t next = scb->hscb->next;
        ahc_swap_with_next_hscb(ahc, scb);
        scb->hscb->next = next;
        ahc->qinfifo[qinstart] = scb->hscb->tag;
        sync_qinfifo_slot(ahc, qinstart, BUS_DMASYNC_PREWRITE);
        ahc_outb(ahc, NEXT_QUEUED_SCB, scb->hscb->tag);
        ahc_sync_scb(ahc, scb, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        ahc_scb* last = ahc_lookup_scb(ahc, ahc->qinfifo[(uint8_t)(ahc->qinfifonext - 1)]);
        if (last == nullptr) {
            kern::printf("found = %d, qinstart = %d, qinfifionext = %d\n", found, qinstart, ahc->qinfifonext);
            panic("First/Second Qinfifo fixup\n");
        }
        // The last entry still names the old spare, now occupied by the first command. With tags 3
        // and 5 queued and spare 7, the first becomes 7 with next 5, and 5 must now point to 3. If
        // only one entry is left, this line also corrects the link just restored.
        last->hscb->next = ahc->next_queued_scb->hscb->tag;
        ahc_sync_scb(ahc, last, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
    for (int i = 0; i < ncomplete; i++) complete_found(ahc, to_complete[i], status, "Inactive SCB in qinfifo\n");

    // The waiting-for-selection list.
    uint8_t curscbptr = ahc_inb(ahc, SCBPTR);
    uint8_t next = ahc_inb(ahc, WAITING_SCBH);
    uint8_t prev = SCB_LIST_NULL;
    for (int guard = 0; next != SCB_LIST_NULL; guard++) {
        if (guard == 256) {
            kern::printf("%s: Waiting List loop\n", ahc->name);
            ahc_dump_card_state(ahc);
            break;
        }
        ahc_outb(ahc, SCBPTR, next);
        unsigned scb_index = ahc_inb(ahc, SCB_TAG);
        // Tags read from the slots are compared with the number of SCBs made before use; a bad one
        // ends the walk, since the links after it cannot be relied on either.
        if (scb_index >= ahc->scb_data->numscbs) {
            kern::printf("Waiting List inconsistency. SCB index == %d, yet numscbs == %d.", scb_index,
                         ahc->scb_data->numscbs);
            ahc_dump_card_state(ahc);
            break;
        }
        ahc_scb* scb = ahc_lookup_scb(ahc, scb_index);
        if (scb == nullptr) {
            kern::printf("scb_index = %d, next = %d\n", scb_index, next);
            break;
        }
        if (ahc_match_scb(ahc, scb, target, channel, lun, SCB_LIST_NULL_TAG, role)) {
            found++;
            if (action == SEARCH_COMPLETE) complete_found(ahc, scb, status, "Inactive SCB in Waiting List\n");
            if (action == SEARCH_COMPLETE || action == SEARCH_REMOVE) {
                // The slot is unlinked after its command is completed. rem_wscb returns the
                // successor, and prev stays because the removed slot was never anyone's
                // predecessor.
                next = rem_wscb(ahc, next, prev);
                continue;
            }
        }
        // The slot is selected again before its link is read, so the walk does not depend on where
        // SCBPTR was left.
        ahc_outb(ahc, SCBPTR, next);
        prev = next;
        next = ahc_inb(ahc, SCB_NEXT);
    }
    ahc_outb(ahc, SCBPTR, curscbptr);

    found += ahc_search_untagged_queues(ahc, target, channel, lun, status, action);
    if (locked && --ahc->untagged_queue_lock == 0) ahc_run_untagged_queues(ahc);
    return found;
}

// Looks at untagged commands still held back by the host. With AHC_SCB_BTT these queues are not
// used and there is nothing to find.
int ahc_search_untagged_queues(struct ahc_adapter_state* ahc, int target, char channel, int lun, int status,
                               ahc_search_action action) {
    if ((ahc->flags & AHC_SCB_BTT) != 0) return 0;
    int found = 0;
    if (action == SEARCH_COMPLETE) ahc->untagged_queue_lock++;
    unsigned i = 0, maxtarget = AHC_NUM_TARGETS;
    if (target != CAM_TARGET_WILDCARD) {
        // A single target is one queue, with channel B's starting at 8: target 3 on B is queue 11.
        // The end is capped at the table's size.
        i = (unsigned)target + (channel == 'B' ? 8 : 0);
        maxtarget = i + 1 < AHC_NUM_TARGETS ? i + 1 : AHC_NUM_TARGETS;
    }
    for (; i < maxtarget; i++) {
        ahc_scb_queue* q = &ahc->untagged_queues[i];
        ahc_scb* next;
        for (ahc_scb* scb = q->first; scb != nullptr; scb = next) {
            // Taken before the command is handled, because completing or removing it changes its
            // links.
            next = scb->next;
            // An active command has already been handed to the chip; it is found through the input
            // queue, the waiting list or the pending list, and counting it here would count it
            // twice.
            if ((scb->flags & SCB_ACTIVE) != 0) continue;
            if (!ahc_match_scb(ahc, scb, target, channel, lun, SCB_LIST_NULL_TAG, ROLE_INITIATOR)) continue;
            found++;
            if (action == SEARCH_COMPLETE) {
                complete_found(ahc, scb, status, "Inactive SCB in untaggedQ\n");
            } else if (action == SEARCH_REMOVE) {
                ahc_untagged_remove(q, scb);
                scb->flags &= ~SCB_UNTAGGEDQ;
            }
        }
    }
    if (action == SEARCH_COMPLETE && --ahc->untagged_queue_lock == 0) ahc_run_untagged_queues(ahc);
    return found;
}

// Walks the chip's list of disconnected commands and counts, or with `remove` also unlinks, those
// that match. Removal frees only the chip's slot; the host's command stays pending and has to be
// completed by the caller. Without save_state SCBPTR is left wherever the walk ended.
int ahc_search_disc_list(struct ahc_adapter_state* ahc, int target, char channel, int lun, unsigned tag,
                         int stop_on_first, int remove, int save_state) {
    uint8_t active = save_state ? ahc_inb(ahc, SCBPTR) : 0;
    int found = 0;
    uint8_t next = ahc_inb(ahc, DISCONNECTED_SCBH);
    uint8_t prev = SCB_LIST_NULL;
    for (int guard = 0; next != SCB_LIST_NULL; guard++) {
        // Besides the lap limit, a slot linked to itself is caught at once.
        if (guard == 256 || next == prev) {
            kern::printf("Disconnected List Loop. cur SCBPTR == %x, prev SCBPTR == %x.\n", next, prev);
            ahc_dump_card_state(ahc);
            break;
        }
        ahc_outb(ahc, SCBPTR, next);
        unsigned scb_index = ahc_inb(ahc, SCB_TAG);
        if (scb_index >= ahc->scb_data->numscbs) {
            kern::printf("Disconnected List inconsistency. SCB index == %d, yet numscbs == %d.", scb_index,
                         ahc->scb_data->numscbs);
            ahc_dump_card_state(ahc);
            break;
        }
        ahc_scb* scb = ahc_lookup_scb(ahc, scb_index);
        if (scb != nullptr && ahc_match_scb(ahc, scb, target, channel, lun, tag, ROLE_INITIATOR)) {
            found++;
            if (remove)
                next = rem_scb_from_disc_list(ahc, prev, next);
            else {
                prev = next;
                next = ahc_inb(ahc, SCB_NEXT);
            }
            if (stop_on_first) break;
            continue;
        }
        prev = next;
        next = ahc_inb(ahc, SCB_NEXT);
    }
    if (save_state) ahc_outb(ahc, SCBPTR, active);
    return found;
}

// Ends all matching commands wherever they are, and returns the count. The order is from the chip
// outwards: queues first, then the busy table and the disconnected list, then the chip slots, and
// the pending list last, so a completed command is no longer referenced by the chip. The sequencer
// must be paused.
int ahc_abort_scbs(struct ahc_adapter_state* ahc, int target, char channel, int lun, unsigned tag, role_t role,
                   int status) {
    bool btt = (ahc->flags & AHC_SCB_BTT) != 0;
    // Held across all the steps, so that no completion starts an untagged command which a later
    // step would then abort.
    if (!btt) ahc->untagged_queue_lock++;
    uint8_t active_scb = ahc_inb(ahc, SCBPTR);
    // Commands found here have not reached their target, so they go back with XE_REQUEUE to be
    // tried again; `status` is kept for those that had been started.
    int found = ahc_search_qinfifo(ahc, target, channel, lun, SCB_LIST_NULL_TAG, role, XE_REQUEUE, SEARCH_COMPLETE);

    if (role != ROLE_TARGET) {
        unsigned i = 0, maxtarget = AHC_NUM_TARGETS;
        if (target != CAM_TARGET_WILDCARD) {
            i = (unsigned)target + (channel == 'B' ? 8 : 0);
            maxtarget = i + 1 < AHC_NUM_TARGETS ? i + 1 : AHC_NUM_TARGETS;
        }
        unsigned minlun, maxlun;
        if (lun == CAM_LUN_WILDCARD) {
            minlun = 0;
            // Without AHC_SCB_BTT the table has one byte per target, so a single pass covers all
            // LUNs.
            maxlun = btt ? AHC_NUM_LUNS : 1;
        } else if (lun < 0 || lun >= AHC_NUM_LUNS) {
            // A LUN outside the table gives an empty range: no entry is looked up, and the steps
            // that follow still run.
            minlun = maxlun = 0;
        } else {
            minlun = (unsigned)lun;
            maxlun = (unsigned)lun + 1;
        }
        for (; i < maxtarget; i++) {
            for (unsigned j = minlun; j < maxlun; j++) {
                // The target goes into the upper four bits, the form of a SCSI ID byte: target 5
                // on LUN 2 is built from 0x50 and 2.
                unsigned tcl = BUILD_TCL(i << 4, j);
                ahc_scb* scbp = ahc_lookup_scb(ahc, ahc_index_busy_tcl(ahc, tcl));
                if (scbp == nullptr || !ahc_match_scb(ahc, scbp, target, channel, lun, tag, role)) continue;
                // Were the entry left in place, the target would count as busy with a command that
                // no longer exists.
                ahc_unbusy_tcl(ahc, tcl);
            }
        }
        ahc_search_disc_list(ahc, target, channel, lun, tag, 0, 1, 0);
    }

    // Chip slots of matching or unknown SCBs go back to the free list.
    for (unsigned i = 0; i < ahc->scb_data->maxhscbs; i++) {
        ahc_outb(ahc, SCBPTR, (uint8_t)i);
        unsigned scbid = ahc_inb(ahc, SCB_TAG);
        ahc_scb* scbp = ahc_lookup_scb(ahc, scbid);
        if ((scbp == nullptr && scbid != SCB_LIST_NULL) ||
            (scbp != nullptr && ahc_match_scb(ahc, scbp, target, channel, lun, tag, role)))
            ahc_add_curscb_to_free_list(ahc);
    }

    ahc_scb* next;
    for (ahc_scb* scbp = ahc->pending_scbs; scbp != nullptr; scbp = next) {
        // Saved first, because completing a command takes it off the pending list.
        next = scbp->pending_next;
        if (!ahc_match_scb(ahc, scbp, target, channel, lun, tag, role)) continue;
        complete_found(ahc, scbp, status, "Inactive SCB on pending list\n");
        found++;
    }
    // The steps above moved the slot window freely and the disconnected-list search was told not
    // to save it, so the value from the start is restored here.
    ahc_outb(ahc, SCBPTR, active_scb);
    if (!btt && --ahc->untagged_queue_lock == 0) ahc_run_untagged_queues(ahc);
    return found;
}

// Takes back all commands for the SCB's target and LUN that have not started yet. The freeze comes
// about indirectly: complete_found gives each one XE_REQUEUE and freezes its periph because of
// that error. With none found, nothing is frozen.
void ahc_freeze_devq(struct ahc_adapter_state* ahc, struct ahc_scb* scb) {
    ahc_search_qinfifo(ahc, ahc_scb_target(ahc, scb), ahc_scb_channel(ahc, scb), scb->hscb->lun, SCB_LIST_NULL_TAG,
                       ROLE_UNKNOWN, XE_REQUEUE, SEARCH_COMPLETE);
}

// Brings the chip to rest with all finished work served, and returns with the sequencer paused.
// Each round lets it run, serves the interrupts, pauses it and forbids new selections, until no
// interrupt is pending and no selection is in progress.
void ahc_pause_and_flushwork(struct ahc_adapter_state* ahc) {
    // Forces ahc_intr to read the chip's full status. With the shortcut through the completion
    // ring, other pending causes could be left unseen.
    ahc->flags |= AHC_ALL_INTERRUPTS;
    bool paused = false;
    unsigned intstat = 0;
    int maxloops = 1000;
    for (;;) {
        // The first round enters without a pause made here; each later one must let the sequencer
        // go on, or the outstanding work would never finish.
        if (paused) ahc_unpause(ahc);
        ahc_intr(ahc);
        ahc_pause(ahc);
        paused = true;
        ahc_outb(ahc, SCSISEQ, ahc_inb(ahc, SCSISEQ) & ~ENSELO);
        ahc_clear_critical_section(ahc);
        intstat = ahc_inb(ahc, INTSTAT);
        if (intstat == 0xff && (ahc->features & AHC_REMOVABLE) != 0) break;
        if ((intstat & INT_PEND) == 0 && (ahc_inb(ahc, SSTAT0) & (SELDO | SELINGO)) == 0) break;
        // At most 1000 rounds, so a chip whose interrupt does not clear delays the caller but
        // cannot hang it.
        if (--maxloops == 0) {
            kern::printf("Infinite interrupt loop, INTSTAT = %x", intstat);
            break;
        }
    }
    ahc->flags &= ~AHC_ALL_INTERRUPTS;
}

// ---- Diagnostics.

int ahc_print_register(const struct ahc_reg_parse_entry* table, unsigned num_entries, const char* name, unsigned,
                       unsigned value, unsigned* cur_column, unsigned wrap_point) {
    if (cur_column != nullptr && *cur_column >= wrap_point) {
        kern::printf("\n");
        *cur_column = 0;
    }
    int printed = kern::printf("%s[0x%x]", name, value);
    if (table == nullptr) {
        printed += kern::printf(" ");
    } else {
        unsigned printed_mask = 0;
        // Each pass prints the first entry that matches the value and still has unprinted mask
        // bits. With entries 0x80 "A" and 0x01 "B", the value 0x81 prints ":(A|B)". It ends when
        // all eight bits are covered or no entry adds anything.
        while (printed_mask != 0xff) {
            unsigned entry;
            for (entry = 0; entry < num_entries; entry++) {
                if ((value & table[entry].mask) != table[entry].value ||
                    (printed_mask & table[entry].mask) == table[entry].mask)
                    continue;
                printed += kern::printf("%s%s", printed_mask == 0 ? ":(" : "|", table[entry].name);
                printed_mask |= table[entry].mask;
                break;
            }
            if (entry >= num_entries) break;
        }
        printed += kern::printf(printed_mask != 0 ? ") " : " ");
    }
    if (cur_column != nullptr) *cur_column += (unsigned)printed;
    return printed;
}

// Prints the state of the chip and of the host's queues for diagnosis. It may be called with the
// sequencer running or paused, and puts back both that state and SCBPTR. Each list walk is limited
// to 256 steps, because the dump is used just when links may be damaged.
void ahc_dump_card_state(struct ahc_adapter_state* ahc) {
    bool paused = ahc_is_paused(ahc);
    if (paused)
        kern::printf("Card was paused\n");
    else
        ahc_pause(ahc);
    uint8_t saved_scbptr = ahc_inb(ahc, SCBPTR);
    unsigned last_phase = ahc_inb(ahc, LASTPHASE);
    kern::printf(">>>>>>>>>>>>>>>>>> Dump Card State Begins <<<<<<<<<<<<<<<<<\n"
                 "%s: Dumping Card State %s, at SEQADDR 0x%x\n",
                 ahc->name, ahc_lookup_phase_entry((int)last_phase)->phasemsg, seqaddr(ahc));
    kern::printf("ACCUM = 0x%x, SINDEX = 0x%x, DINDEX = 0x%x, ARG_2 = 0x%x\n", ahc_inb(ahc, ACCUM),
                 ahc_inb(ahc, SINDEX), ahc_inb(ahc, DINDEX), ahc_inb(ahc, ARG_2));
    kern::printf("HCNT = 0x%x SCBPTR = 0x%x\n",
                 ahc_inb(ahc, HCNT) | ahc_inb(ahc, HCNT + 1) << 8 | ahc_inb(ahc, HCNT + 2) << 16, saved_scbptr);
    static const struct {
        const char* name;
        unsigned reg;
    } regs[] = {{"SCSISIGI", SCSISIGI}, {"ERROR", AHC_ERROR}, {"SCSIBUSL", SCSIBUSL}, {"LASTPHASE", LASTPHASE},
                {"SCSISEQ", SCSISEQ},   {"SBLKCTL", SBLKCTL}, {"SCSIRATE", SCSIRATE}, {"SEQCTL", SEQCTL},
                {"SEQ_FLAGS", SEQ_FLAGS}, {"SSTAT0", SSTAT0}, {"SSTAT1", SSTAT1},     {"SSTAT2", SSTAT2},
                {"SSTAT3", SSTAT3},     {"SIMODE0", SIMODE0}, {"SIMODE1", SIMODE1},   {"SXFRCTL0", SXFRCTL0},
                {"DFCNTRL", DFCNTRL},   {"DFSTATUS", DFSTATUS}};
    unsigned cur_col = 0;
    for (const auto& r : regs) ahc_print_register(nullptr, 0, r.name, r.reg, ahc_inb(ahc, r.reg), &cur_col, 50);
    kern::printf("\nSTACK:");
    for (int i = 0; i < 4; i++) kern::printf(" 0x%x", ahc_inb(ahc, SEQ_STACK));
    kern::printf("\nSCB count = %d\n", ahc->scb_data->numscbs);
    kern::printf("Kernel NEXTQSCB = %d\n", ahc->next_queued_scb != nullptr ? ahc->next_queued_scb->hscb->tag : -1);
    kern::printf("Card NEXTQSCB = %d\n", ahc_inb(ahc, NEXT_QUEUED_SCB));

    kern::printf("QINFIFO entries: ");
    // Goes through read_qinpos, so the sequencer's position is the same after the dump as before.
    uint8_t qinpos = read_qinpos(ahc);
    for (int i = 0; qinpos != ahc->qinfifonext && i < 256; i++, qinpos++) kern::printf("%d ", ahc->qinfifo[qinpos]);
    kern::printf("\n");

    // Follows a chip list from its head register and prints slot and tag as a pair. It moves
    // SCBPTR, which is restored once at the end of the dump.
    auto print_list = [&](const char* title, unsigned head) {
        kern::printf("%s", title);
        uint8_t idx = ahc_inb(ahc, head);
        for (int i = 0; idx != SCB_LIST_NULL && i < 256; i++) {
            ahc_outb(ahc, SCBPTR, idx);
            kern::printf("%d:%d ", idx, ahc_inb(ahc, SCB_TAG));
            idx = ahc_inb(ahc, SCB_NEXT);
        }
        kern::printf("\n");
    };
    print_list("Waiting Queue entries: ", WAITING_SCBH);
    print_list("Disconnected Queue entries: ", DISCONNECTED_SCBH);

    ahc_sync_qoutfifo(ahc, BUS_DMASYNC_POSTREAD);
    kern::printf("QOUTFIFO entries: ");
    uint8_t qoutpos = ahc->qoutfifonext;
    for (int i = 0; ahc->qoutfifo[qoutpos] != SCB_LIST_NULL && i < 256; i++, qoutpos++)
        kern::printf("%d ", ahc->qoutfifo[qoutpos]);
    kern::printf("\n");

    kern::printf("Sequencer Free SCB List: ");
    uint8_t idx = ahc_inb(ahc, FREE_SCBH);
    for (int i = 0; idx != SCB_LIST_NULL && i < 256; i++) {
        ahc_outb(ahc, SCBPTR, idx);
        kern::printf("%d ", idx);
        idx = ahc_inb(ahc, SCB_NEXT);
    }
    kern::printf("\n");

    kern::printf("Sequencer SCB Info: ");
    for (unsigned i = 0; i < ahc->scb_data->maxhscbs; i++) {
        ahc_outb(ahc, SCBPTR, (uint8_t)i);
        cur_col = (unsigned)kern::printf("\n%3d ", i);
        ahc_print_register(nullptr, 0, "SCB_CONTROL", SCB_CONTROL, ahc_inb(ahc, SCB_CONTROL), &cur_col, 60);
        ahc_print_register(nullptr, 0, "SCB_SCSIID", SCB_SCSIID, ahc_inb(ahc, SCB_SCSIID), &cur_col, 60);
        ahc_print_register(nullptr, 0, "SCB_LUN", SCB_LUN, ahc_inb(ahc, SCB_LUN), &cur_col, 60);
        ahc_print_register(nullptr, 0, "SCB_TAG", SCB_TAG, ahc_inb(ahc, SCB_TAG), &cur_col, 60);
    }
    kern::printf("\n");

    kern::printf("Pending list: ");
    int n = 0;
    for (ahc_scb* scb = ahc->pending_scbs; scb != nullptr && n < 256; scb = scb->pending_next, n++) {
        cur_col = (unsigned)kern::printf("\n%3d ", scb->hscb->tag);
        ahc_print_register(nullptr, 0, "SCB_CONTROL", SCB_CONTROL, scb->hscb->control, &cur_col, 60);
        ahc_print_register(nullptr, 0, "SCB_SCSIID", SCB_SCSIID, scb->hscb->scsiid, &cur_col, 60);
        ahc_print_register(nullptr, 0, "SCB_LUN", SCB_LUN, scb->hscb->lun, &cur_col, 60);
        // Without paging a command's chip slot has the number of its tag, so the chip's copy can
        // be printed in brackets next to the host's for comparison.
        if ((ahc->flags & AHC_PAGESCBS) == 0) {
            ahc_outb(ahc, SCBPTR, scb->hscb->tag);
            kern::printf("(");
            ahc_print_register(nullptr, 0, "SCB_CONTROL", SCB_CONTROL, ahc_inb(ahc, SCB_CONTROL), &cur_col, 60);
            ahc_print_register(nullptr, 0, "SCB_TAG", SCB_TAG, ahc_inb(ahc, SCB_TAG), &cur_col, 60);
            kern::printf(")");
        }
    }
    kern::printf("\n");

    kern::printf("Kernel Free SCB list: ");
    n = 0;
    for (ahc_scb* scb = ahc->scb_data->free_scbs; scb != nullptr && n < 256; scb = scb->next, n++)
        kern::printf("%d ", scb->hscb->tag);
    kern::printf("\n");

    unsigned maxtarget = (ahc->features & (AHC_WIDE | AHC_TWIN)) != 0 ? 15 : 7;
    for (unsigned t = 0; t <= maxtarget; t++) {
        ahc_scb_queue* q = &ahc->untagged_queues[t];
        if (q->first == nullptr) continue;
        kern::printf("Untagged Q(%d): ", t);
        n = 0;
        for (ahc_scb* scb = q->first; scb != nullptr && n < 256; scb = scb->next, n++)
            kern::printf("%d ", scb->hscb->tag);
        kern::printf("\n");
    }
    kern::printf("\n<<<<<<<<<<<<<<<<< Dump Card State Ends >>>>>>>>>>>>>>>>>>\n");
    ahc_outb(ahc, SCBPTR, saved_scbptr);
    // The sequencer is released only if this function paused it; a handler that called the dump
    // still needs it stopped.
    if (!paused) ahc_unpause(ahc);
}

}  // extern "C"
