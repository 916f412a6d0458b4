// The 53c8xx layer both SCRIPTS drivers share: attachment of the channel
// and the script memory, chip reset, the table block each command hands to
// the script, transfer negotiation, residuals after phase mismatches and
// the bus-level helpers.  Every routine runs at the controller's
// interrupt level, held by the caller.

#include <machine/cpu.h>  // delay
#include <machine/param.h>

#include "dev/ic/siopreg.h"
#include "dev/ic/siopvar_common.h"
#include "dev/scsipi/scsiconf.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/bus.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/systm.h"

// Turns a SCSI command into the table block that the chip's script reads, then folds what the chip
// reports back into target and command state. Attach must run before reset, since it picks the
// host id that reset programs. A target's status and selection word tie commands together: command
// setup opens a negotiation when the status is asynchronous, the reply handlers settle it, and
// later commands copy the resulting word. On the data side, a phase mismatch leaves a residual in
// the command, which saving the data pointers uses to trim and shift the entries so that the
// transfer resumes at the right byte.
const struct scf_period scf_period[13] = {
    {250, 25, 1}, {250, 37, 2}, {250, 50, 3}, {250, 75, 4}, {125, 12, 1}, {125, 18, 2}, {125, 25, 3},
    {125, 37, 4}, {125, 50, 5}, {62, 10, 1},  {62, 12, 3},  {62, 18, 4},  {62, 25, 5},
};

// The rows for DT transfers, which siop_ppr_neg searches. As in the table above, a row matches on
// the clock and the transfer period factor together and yields the divider code that goes into
// SCNTL3.
const struct scf_period dt_scf_period[5] = {
    {62, 9, 1}, {62, 10, 3}, {62, 12, 5}, {62, 18, 6}, {62, 25, 7},
};

namespace {

constexpr uint8_t kMsgExtended = 0x01;
constexpr uint8_t kMsgReject = 0x07;
constexpr uint8_t kExtSdtr = 0x01;
constexpr uint8_t kExtWdtr = 0x03;
constexpr uint8_t kExtPpr = 0x04;
constexpr uint8_t kPprDt = 0x02;

// The selection word's bytes.
constexpr uint32_t kIdScntl3(uint32_t bits) { return bits << 24; }
// The selection word holds SCNTL3 in bits 24 to 31, SXFER in bits 8 to 15 and SCNTL4 in the low
// byte. Code that changes one of them masks that byte alone and leaves bits 16 to 23 as they were.
constexpr uint32_t kIdSxfer(uint32_t bits) { return bits << 8; }

// Polls of the clock quadrupler's lock bit, 10 us apart.
constexpr int kQuadLockPolls = 1000;

uint8_t rd1(struct siop_common_state* sc, bus_size_t r) { return bus_space_read_1(sc->sc_rt, sc->sc_rh, r); }
void wr1(struct siop_common_state* sc, bus_size_t r, uint8_t v) { bus_space_write_1(sc->sc_rt, sc->sc_rh, r, v); }

bool data_xfer(const struct scsipi_xfer* xs) { return (xs->xs_control & (XC_DATA_IN | XC_DATA_OUT)) != 0; }

int min_int(int a, int b) { return a < b ? a : b; }

// Fills `n` message-out bytes at `offset`; the message count becomes
// offset + n.  Nothing past the 16-byte area is written.
void put_msg(struct siop_common_cmd* cmd, int offset, const uint8_t* m, int n) {
    struct siop_common_xfer* t = cmd->siop_tables;
    // A message that would not fit is dropped and the old count stays. The longest one built here
    // fits: three bytes of identify and tag plus an eight-byte PPR make 11 of 16.
    if (offset < 0 || offset + n > static_cast<int>(sizeof t->msg_out)) return;
    memcpy(&t->msg_out[offset], m, static_cast<size_t>(n));
    t->t_msgout.count = siop_htoc32(cmd->siop_sc, static_cast<uint32_t>(offset + n));
}

// Puts a lone MESSAGE REJECT at the start of message-out, replacing what was there, and returns
// the code that asks for it to be sent, so a handler can end with `return reject(cmd)`.
int reject(struct siop_common_cmd* cmd) {
    const uint8_t m = kMsgReject;
    put_msg(cmd, 0, &m, 1);
    return SIOP_NEG_MSGOUT;
}

// Needs an exact match on both clock and factor. A factor inside the supported range can still
// have no row: clock 62 covers 10 to 25 but lacks 11. Callers have to handle null.
const struct scf_period* st_row(const struct siop_common_state* sc, int factor) {
    for (const struct scf_period& r : scf_period)
        if (r.clock == sc->clock_period && r.period == factor) return &r;
    return nullptr;
}

// The selection word's synchronous settings: clock factor, Ultra bit,
// offset and SCNTL4 cleared.
void clear_sync(struct siop_common_tgt* t) {
    t->id &= ~kIdScntl3(SCNTL3_SCF_MASK | SCNTL3_ULTRA);
    t->id &= ~kIdSxfer(SXFER_MO_MASK);
    t->id &= ~0xffu;
    // siop_update_xfer_mode reads a zero period as asynchronous, so the record is cleared together
    // with the word.
    t->period = 0;
    t->offset = 0;
}

// `row` must not be null and must be the row for `factor`. Each field is masked out before the new
// value is ORed in, so an earlier agreement cannot mix with this one; the wide bit is kept.
void set_sync(const struct siop_common_state* sc, struct siop_common_tgt* t, const struct scf_period* row, int factor,
              int offset) {
    t->offset = offset;
    t->period = factor;
    t->id &= ~kIdScntl3(SCNTL3_SCF_MASK | SCNTL3_ULTRA);
    t->id |= kIdScntl3(static_cast<uint32_t>(row->scf) << SCNTL3_SCF_SHIFT);
    // Factors up to 24 are faster than the 100 ns of factor 25 and take the Ultra bit, except on
    // Ultra3 chips. With clock 125, factor 12 gives divider code 1 plus Ultra, while factor 25
    // gives code 3 without it.
    if (factor <= 24 && (sc->features & SF_BUS_ULTRA3) == 0) t->id |= kIdScntl3(SCNTL3_ULTRA);
    t->id &= ~kIdSxfer(SXFER_MO_MASK);
    t->id |= kIdSxfer(static_cast<uint32_t>(offset) & SXFER_MO_MASK);
    t->id &= ~0xffu;
}

// The target record of the command's periph: the selection word goes to
// the table block and its SCNTL3 byte to the chip.
void load_id(struct siop_common_cmd* cmd) {
    struct siop_common_state* sc = cmd->siop_sc;
    cmd->siop_tables->id = siop_htoc32(sc, cmd->siop_target->id);
    // The register write applies the new width and divider to the connection that is open now; the
    // table word alone would not change it.
    wr1(sc, SIOP_SCNTL3, static_cast<uint8_t>(SIOP_ID_SCNTL3(cmd->siop_target->id)));
}

int target_of(const struct siop_common_cmd* cmd) { return cmd->xs->xs_periph->periph_target; }

}  // namespace

// Returns 0, or the bus_dma error when the script page cannot be had, in which case the channel is
// left unset. A chip with its own RAM needs ram_size filled in by the caller, because only the
// host-memory case sets it here and siop_common_reset clears that many bytes.
int siop_common_attach(struct siop_common_state* sc) {
    if ((sc->features & SF_CHIP_RAM) == 0) {
        void* kva = nullptr;
        const int error = siop_dma_page_alloc(sc, "script", nullptr, &sc->sc_scriptseg, &kva, &sc->sc_scriptdma);
        if (error != 0) {
            // The allocator may have stored a map that it destroyed again on its way out, so the
            // stale handle is dropped.
            sc->sc_scriptdma = nullptr;
            return error;
        }
        sc->sc_scriptaddr = sc->sc_scriptdma->dm_segs[0].ds_addr;
        sc->sc_script = static_cast<uint32_t*>(kva);
        sc->ram_size = PAGE_SIZE;
    }

    struct scsipi_adapter* adapt = &sc->sc_adapt;
    adapt->adapt_dev = sc->sc_dev;
    adapt->adapt_nchannels = 1;
    adapt->adapt_openings = 0;
    adapt->adapt_ioctl = siop_ioctl;
    adapt->adapt_minphys = minphys;

    struct scsipi_channel* chan = &sc->sc_chan;
    memset(chan, 0, sizeof *chan);
    chan->chan_bustype = &scsi_bustype;
    chan->chan_adapter = adapt;
    // The adapter starts with zero openings; this flag lets the midlayer ask for more commands
    // when it runs short.
    chan->chan_flags = CF_CANGROW;
    chan->chan_ntargets = (sc->features & SF_BUS_WIDE) != 0 ? 16 : 8;
    chan->chan_nluns = 8;
    // Has to be read before siop_common_reset, which resets the chip and then writes this register
    // from chan_id.
    chan->chan_id = rd1(sc, SIOP_SCID);
    // Zero, or an id the bus cannot have, counts as not set and becomes 7. On a narrow bus with 8
    // targets, a register value of 9 ends up as 7.
    if (chan->chan_id == 0 || chan->chan_id >= chan->chan_ntargets) chan->chan_id = 7;

    for (struct siop_common_tgt*& t : sc->targets) t = nullptr;
    sc->sc_cdb_pages = nullptr;
    sc->sc_cdb_free = nullptr;
    sc->sc_cdb_left = 0;

    // The bounds start reversed so that the first matching row sets both. Clock 125 ends with 12
    // to 50; a clock without rows keeps 255 and 0, a range no factor falls in.
    sc->st_minsync = 255;
    sc->st_maxsync = 0;
    for (const struct scf_period& r : scf_period) {
        if (r.clock != sc->clock_period) continue;
        if (r.period < sc->st_minsync) sc->st_minsync = r.period;
        if (r.period > sc->st_maxsync) sc->st_maxsync = r.period;
    }
    // The DT rows all have clock 62, which gives 9 to 25. With another clock the range stays empty
    // and the check in siop_ppr_neg turns down whatever the target answers.
    sc->dt_minsync = 255;
    sc->dt_maxsync = 0;
    for (const struct scf_period& r : dt_scf_period) {
        if (r.clock != sc->clock_period) continue;
        if (r.period < sc->dt_minsync) sc->dt_minsync = r.period;
        if (r.period > sc->dt_maxsync) sc->dt_maxsync = r.period;
    }
    return 0;
}

// Allocates, maps, creates and loads in that order, and each failure undoes the earlier steps in
// reverse, so an error leaves nothing held. The output arguments may have been written by then and
// must not be used. `mapped` only replaces `name` in the message about a failed mapping; null
// means the same name serves.
int siop_dma_page_alloc(struct siop_common_state* sc, const char* name, const char* mapped, bus_dma_segment_t* seg,
                        void** kva, bus_dmamap_t* map) {
    bus_dma_tag_t dmat = sc->sc_dmat;
    int rseg = 0;
    // At most one segment is accepted, so the page is contiguous for the chip and
    // dm_segs[0].ds_addr reaches all of it.
    int error = bus_dmamem_alloc(dmat, PAGE_SIZE, PAGE_SIZE, 0, seg, 1, &rseg, BUS_DMA_NOWAIT);
    if (error != 0) {
        aprint_error_dev(sc->sc_dev, "unable to allocate %s DMA memory, error = %d\n", name, error);
        return error;
    }
    error = bus_dmamem_map(dmat, seg, rseg, PAGE_SIZE, kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT);
    if (error != 0) {
        aprint_error_dev(sc->sc_dev, "unable to map %s DMA memory, error = %d\n", mapped != nullptr ? mapped : name,
                         error);
        bus_dmamem_free(dmat, seg, 1);
        return error;
    }
    error = bus_dmamap_create(dmat, PAGE_SIZE, 1, PAGE_SIZE, 0, BUS_DMA_NOWAIT, map);
    if (error != 0) {
        aprint_error_dev(sc->sc_dev, "unable to create %s DMA map, error = %d\n", name, error);
        bus_dmamem_unmap(dmat, *kva, PAGE_SIZE);
        bus_dmamem_free(dmat, seg, 1);
        return error;
    }
    error = bus_dmamap_load(dmat, *map, *kva, PAGE_SIZE, nullptr, BUS_DMA_NOWAIT);
    if (error != 0) {
        aprint_error_dev(sc->sc_dev, "unable to load %s DMA map, error = %d\n", name, error);
        bus_dmamap_destroy(dmat, *map);
        bus_dmamem_unmap(dmat, *kva, PAGE_SIZE);
        bus_dmamem_free(dmat, seg, 1);
        return error;
    }
    return 0;
}

// Undoes siop_dma_page_alloc in reverse order: the map is unloaded and destroyed while the mapping
// it refers to still exists. The chip must have stopped using the page.
void siop_dma_page_free(struct siop_common_state* sc, bus_dma_segment_t* seg, void* kva, bus_dmamap_t map) {
    bus_dmamap_unload(sc->sc_dmat, map);
    bus_dmamap_destroy(sc->sc_dmat, map);
    bus_dmamem_unmap(sc->sc_dmat, kva, PAGE_SIZE);
    bus_dmamem_free(sc->sc_dmat, seg, 1);
}

// Gives a new command its data map and a command-block slot with a map of its own. Slots are cut
// from shared pages, and a new page is fetched only when the current one is used up. On error the
// command's maps are gone again and cmd->cdb is not set.
int siop_cmd_maps_create(struct siop_common_state* sc, struct siop_common_cmd* cmd, bus_size_t data_bytes) {
    bus_dma_tag_t dmat = sc->sc_dmat;
    if (sc->sc_cdb_left == 0) {
        // A command keeps its slot as long as it exists.
        auto* pg =
            static_cast<struct siop_cdb_page*>(kern_malloc(sizeof(struct siop_cdb_page), M_NONBLOCK | M_ZEROFILL));
        if (pg == nullptr) {
            aprint_error_dev(sc->sc_dev, "can't allocate memory for command blocks\n");
            return ENOMEM;
        }
        int rseg = 0;
        int error = bus_dmamem_alloc(dmat, PAGE_SIZE, PAGE_SIZE, 0, &pg->seg, 1, &rseg, BUS_DMA_NOWAIT);
        if (error != 0) {
            aprint_error_dev(sc->sc_dev, "unable to allocate cdb DMA memory, error = %d\n", error);
            kern_free(pg);
            return error;
        }
        error = bus_dmamem_map(dmat, &pg->seg, rseg, PAGE_SIZE, &pg->kva, BUS_DMA_NOWAIT | BUS_DMA_COHERENT);
        if (error != 0) {
            aprint_error_dev(sc->sc_dev, "unable to map cdb DMA memory, error = %d\n", error);
            bus_dmamem_free(dmat, &pg->seg, 1);
            kern_free(pg);
            return error;
        }
        // The page joins the list before the command's maps are made. If one of those fails, the
        // page stays with its slots unused and the next call starts from the same slot.
        pg->next = sc->sc_cdb_pages;
        sc->sc_cdb_pages = pg;
        sc->sc_cdb_free = static_cast<uint32_t*>(pg->kva);
        // A slot is 16 bytes, so a 4096-byte page yields 256 of them.
        sc->sc_cdb_left = PAGE_SIZE / SCSIPI_CMD_MAX;
    }
    // The segment limit equals the number of data entries in the table block, so a loaded transfer
    // fits the block.
    int error = bus_dmamap_create(dmat, data_bytes, SIOP_NSG, data_bytes, 0, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW,
                                  &cmd->dmamap_data);
    if (error != 0) {
        aprint_error_dev(sc->sc_dev, "unable to create data DMA map for cbd: error %d\n", error);
        return error;
    }
    error = bus_dmamap_create(dmat, SCSIPI_CMD_MAX, 1, SCSIPI_CMD_MAX, 0, BUS_DMA_NOWAIT | BUS_DMA_ALLOCNOW,
                              &cmd->dmamap_cmd);
    if (error != 0) {
        aprint_error_dev(sc->sc_dev, "unable to create cmd DMA map for cbd %d\n", error);
        bus_dmamap_destroy(dmat, cmd->dmamap_data);
        return error;
    }
    // The slot never moves, so its map is loaded once here; siop_cdb_load then only has to sync it
    // for each command.
    error = bus_dmamap_load(dmat, cmd->dmamap_cmd, sc->sc_cdb_free, SCSIPI_CMD_MAX, nullptr,
                            BUS_DMA_NOWAIT | BUS_DMA_WRITE);
    if (error != 0) {
        aprint_error_dev(sc->sc_dev, "unable to load cmd DMA map: %d\n", error);
        bus_dmamap_destroy(dmat, cmd->dmamap_cmd);
        bus_dmamap_destroy(dmat, cmd->dmamap_data);
        return error;
    }
    // The slot is consumed only now that nothing can fail. sc_cdb_free points to 32-bit words, so
    // one slot of 16 bytes is a step of 4.
    cmd->cdb = sc->sc_cdb_free;
    sc->sc_cdb_free += SCSIPI_CMD_MAX / 4;
    sc->sc_cdb_left--;
    return 0;
}

// Slots are not given back one by one, so the pages are released together. The commands' maps and
// cdb pointers refer to this memory and must be out of use first. With no slots left afterwards,
// the next siop_cmd_maps_create fetches a fresh page.
void siop_cdb_pages_free(struct siop_common_state* sc) {
    while (struct siop_cdb_page* pg = sc->sc_cdb_pages) {
        sc->sc_cdb_pages = pg->next;
        bus_dmamem_unmap(sc->sc_dmat, pg->kva, PAGE_SIZE);
        bus_dmamem_free(sc->sc_dmat, &pg->seg, 1);
        kern_free(pg);
    }
    sc->sc_cdb_free = nullptr;
    sc->sc_cdb_left = 0;
}

// Copies the command bytes into the command's slot. It returns false, with the slot untouched,
// when the length is negative or above 16.
bool siop_cdb_load(struct siop_common_cmd* cmd) {
    const struct scsipi_xfer* xs = cmd->xs;
    if (xs->cmdlen < 0 || xs->cmdlen > SCSIPI_CMD_MAX) return false;
    // The word copy below depends on these facts: the store is four words long and starts on a
    // word boundary.
    static_assert(SCSIPI_CMD_MAX == 4 * sizeof(uint32_t) && offsetof(struct scsipi_xfer, cmdstore) % 4 == 0 &&
                  alignof(struct scsipi_xfer) >= 4);
    if (xs->cmd == xs->cmdstore) {
        // The whole store in four words: the chip reads only cmdlen bytes.
        const auto* w = reinterpret_cast<const uint32_t*>(xs->cmdstore);
        uint32_t* d = cmd->cdb;
        d[0] = w[0];
        d[1] = w[1];
        d[2] = w[2];
        d[3] = w[3];
    } else {
        // Bytes past cmdlen may remain from an earlier command; siop_setuptables gives the chip
        // cmdlen as the count, so they are not fetched.
        memcpy(cmd->cdb, xs->cmd, static_cast<size_t>(xs->cmdlen));
    }
    // Has to come after the copy, so that the chip sees the new bytes when it reads the slot.
    bus_dmamap_sync(cmd->siop_sc->sc_dmat, cmd->dmamap_cmd, 0, SCSIPI_CMD_MAX, BUS_DMASYNC_PREWRITE);
    return true;
}

// Sets the entries that stay the same from command to command. `dsa` is the block's address as the
// chip sees it, and the fields are stored in the chip's byte order.
void siop_table_init(struct siop_common_state* sc, struct siop_common_xfer* t, uint32_t dsa) {
    t->t_msgout.count = siop_htoc32(sc, 1);
    t->t_msgout.addr = siop_htoc32(sc, dsa + SIOP_TABLE_MSGOUT);
    t->t_msgin.count = siop_htoc32(sc, 1);
    t->t_msgin.addr = siop_htoc32(sc, dsa + SIOP_TABLE_MSGIN);
    t->t_extmsgin.count = siop_htoc32(sc, 2);
    // An incoming message lands in three parts: byte 0 through t_msgin, the length and code of an
    // extended message through this entry, and its arguments from byte 3 on. That is why the
    // negotiation handlers find the first argument in msg_in[3].
    t->t_extmsgin.addr = siop_htoc32(sc, dsa + SIOP_TABLE_MSGIN + 1);
    t->t_extmsgdata.addr = siop_htoc32(sc, dsa + SIOP_TABLE_MSGIN + 3);
    t->t_status.count = siop_htoc32(sc, 1);
    // The status byte is the low-order byte of its chip word.
    t->t_status.addr = siop_htoc32(sc, dsa + SIOP_TABLE_STATUS + ((sc->features & SF_CHIP_BE) != 0 ? 3 : 0));
}

// Needs chan_id, clock_div and the feature bits to be set already. The soft reset wipes the
// registers, so everything the driver relies on is programmed again after it, and the sc_reset
// hook runs at the very end.
void siop_common_reset(struct siop_common_state* sc) {
    const int id = sc->sc_chan.chan_id;
    wr1(sc, SIOP_ISTAT, ISTAT_SRST);
    delay(1000);
    wr1(sc, SIOP_ISTAT, 0);

    wr1(sc, SIOP_SCNTL0, 0xca);
    wr1(sc, SIOP_SCNTL1, 0);
    wr1(sc, SIOP_SCNTL3, static_cast<uint8_t>(sc->clock_div));
    wr1(sc, SIOP_SXFER, 0);
    wr1(sc, SIOP_DIEN, 0xff);
    wr1(sc, SIOP_SIEN0, 0x8f);
    wr1(sc, SIOP_SIEN1, 0xfc);
    wr1(sc, SIOP_STEST2, 0);
    wr1(sc, SIOP_STEST3, STEST3_TE);
    wr1(sc, SIOP_STIME0, 0x0b);
    wr1(sc, SIOP_SCID, static_cast<uint8_t>(id | SCID_RRE));
    wr1(sc, SIOP_RESPID0, static_cast<uint8_t>(1u << id));
    wr1(sc, SIOP_DCNTL, (sc->features & SF_CHIP_PF) != 0 ? DCNTL_PFEN | DCNTL_COM : DCNTL_COM);
    if ((sc->features & SF_CHIP_AAIP) != 0) wr1(sc, SIOP_AIPCNTL1, 0x08);

    if ((sc->features & (SF_CHIP_DBLR | SF_CHIP_QUAD)) != 0) {
        // Read after the STEST3 write above, so the value put back at the end of the clock switch
        // keeps STEST3_TE and has the halt bit off.
        const uint8_t stest3 = rd1(sc, SIOP_STEST3);
        wr1(sc, SIOP_STEST1, STEST1_DBLEN);
        if ((sc->features & SF_CHIP_QUAD) != 0) {
            // The lock normally comes within a few polls; a chip that never
            // locks must not hold the machine at this level.
            int polls = 0;
            while ((rd1(sc, SIOP_STEST4) & STEST4_LOCK) == 0 && polls < kQuadLockPolls) {
                delay(10);
                polls++;
            }
            // A missing lock is reported and the setup goes on. With 1000 polls of 10 us the wait
            // ends after about 10 ms.
            if (polls == kQuadLockPolls) aprint_error_dev(sc->sc_dev, "clock quadrupler not locked\n");
        } else {
            delay(100);
        }
        // The SCSI clock is halted while STEST1 moves over to the multiplied clock, and restoring
        // STEST3 starts it again. The order of enable, wait, halt, select and restart has to be
        // kept, or the chip would run from a clock that is not yet stable.
        wr1(sc, SIOP_STEST3, stest3 | STEST3_HSC);
        wr1(sc, SIOP_STEST1, STEST1_DBLEN | STEST1_DBLSEL);
        wr1(sc, SIOP_STEST3, stest3);
    } else {
        wr1(sc, SIOP_STEST1, 0);
    }
    if ((sc->features & SF_CHIP_USEPCIC) != 0) wr1(sc, SIOP_STEST1, rd1(sc, SIOP_STEST1) | STEST1_SCLK);
    if ((sc->features & SF_CHIP_FIFO) != 0) wr1(sc, SIOP_CTEST5, rd1(sc, SIOP_CTEST5) | CTEST5_DFS);
    if ((sc->features & SF_CHIP_LED0) != 0) wr1(sc, SIOP_GPCNTL, rd1(sc, SIOP_GPCNTL) & 0xfe);
    if ((sc->features & SF_BUS_ULTRA3) != 0) wr1(sc, SIOP_SCNTL4, 0);
    // Kept because siop_setuptables offers DT transfers only when the bus is in LVD mode.
    sc->mode = rd1(sc, SIOP_STEST4) & STEST4_MODE_MASK;

    if ((sc->features & SF_CHIP_RAM) != 0)
        for (int i = 0; i < sc->ram_size / 4; i++) bus_space_write_4(sc->sc_ramt, sc->sc_ramh, 4 * i, 0);
    // Comes after the RAM has been zeroed, so whatever the hook stores there survives.
    if (sc->sc_reset != nullptr) sc->sc_reset(sc);
}

// For factor 12 and offset 31 the bytes are 01 03 01 0c 1f. The second byte counts those after it.
void siop_sdtr_msg(struct siop_common_cmd* cmd, int offset, int period, int sync_offset) {
    const uint8_t m[5] = {kMsgExtended, 3, kExtSdtr, static_cast<uint8_t>(period), static_cast<uint8_t>(sync_offset)};
    put_msg(cmd, offset, m, 5);
}

// `width` is the exponent the protocol uses: 0 for 8 bits, 1 for 16.
void siop_wdtr_msg(struct siop_common_cmd* cmd, int offset, int width) {
    const uint8_t m[4] = {kMsgExtended, 2, kExtWdtr, static_cast<uint8_t>(width)};
    put_msg(cmd, offset, m, 4);
}

// Width 1 and the DT option are fixed because siop_ppr_neg accepts no other answer. The reply has
// the same layout: factor in byte 3, offset in 5, width in 6, options in 7.
void siop_ppr_msg(struct siop_common_cmd* cmd, int offset, int period, int sync_offset) {
    const uint8_t m[8] = {
        kMsgExtended, 6, kExtPpr, static_cast<uint8_t>(period), 0, static_cast<uint8_t>(sync_offset), 1, kPprDt};
    put_msg(cmd, offset, m, 8);
}

void siop_minphys(struct buf* bp) { minphys(bp); }

// Fills the block for cmd->xs. The target's record must exist, and for a data command the data map
// must already be loaded. If the target has no agreement yet, this also opens the negotiation by
// adding its message after the identify and tag bytes.
void siop_setuptables(struct siop_common_cmd* cmd) {
    struct siop_common_state* sc = cmd->siop_sc;
    struct scsipi_xfer* xs = cmd->xs;
    struct scsipi_periph* periph = xs->xs_periph;
    const int target = periph->periph_target;
    const int lun = periph->periph_lun;
    struct siop_common_tgt* tgt = sc->targets[target];
    struct siop_common_xfer* t = cmd->siop_tables;

    t->id = siop_htoc32(sc, tgt->id);
    // Four word stores: the table block is word-aligned, msg_out its first field.
    static_assert(offsetof(struct siop_common_xfer, msg_out) == 0 && sizeof t->msg_out == 4 * sizeof(uint32_t));
    auto* msg_words = reinterpret_cast<uint32_t*>(t->msg_out);
    msg_words[0] = msg_words[1] = msg_words[2] = msg_words[3] = 0;
    // Disconnecting is withheld for a sense request, and on chips with SF_CHIP_GEBUG as long as
    // the target is not running wide.
    const bool no_disconnect =
        (xs->xs_control & XC_REQSENSE) != 0 || ((sc->features & SF_CHIP_GEBUG) != 0 && (tgt->flags & TARF_ISWIDE) == 0);
    // Bit 0x40 grants the target the right to disconnect. For lun 2 the byte is 0xc2 with it and
    // 0x82 without.
    t->msg_out[0] = static_cast<uint8_t>((no_disconnect ? 0x80 : 0xc0) | lun);
    int msgoffset = 1;
    if (xs->xs_tag_type != 0) {
        // A tagged command for a target not marked TARF_TAG is a broken promise higher up, so it
        // stops the system instead of going out on the bus.
        if ((tgt->flags & TARF_TAG) == 0) {
            scsi_print_addr(periph);
            kern::printf(": tagged command type %d id %d\n", xs->xs_tag_type, xs->xs_tag_id);
            panic("tagged command for non-tagging device");
        }
        cmd->flags |= CMDFL_TAG;
        t->msg_out[1] = xs->xs_tag_type;
        // The tag sent is the command's own number, not the midlayer's xs_tag_id.
        t->msg_out[2] = static_cast<uint8_t>(cmd->tag);
        msgoffset = 3;
    }
    t->t_msgout.count = siop_htoc32(sc, static_cast<uint32_t>(msgoffset));
    // The richest protocol the target allows is tried first: PPR, then wide, then sync. The status
    // changes as soon as the message is built, so a second command for the target does not open
    // another negotiation. The message helpers raise the count set above; a tagged command with
    // PPR sends 3 + 8 = 11 bytes.
    if (tgt->status == TARST_ASYNC) {
        if ((tgt->flags & TARF_DT) != 0 && sc->mode == STEST4_MODE_LVD) {
            tgt->status = TARST_PPR_NEG;
            siop_ppr_msg(cmd, msgoffset, sc->dt_minsync, sc->maxoff);
        } else if ((tgt->flags & TARF_WIDE) != 0) {
            tgt->status = TARST_WIDE_NEG;
            siop_wdtr_msg(cmd, msgoffset, 1);
        } else if ((tgt->flags & TARF_SYNC) != 0) {
            tgt->status = TARST_SYNC_NEG;
            // siop_sdtr_neg holds the answer to the same limit of 31; sc->maxoff may be larger and
            // is used in full only for PPR.
            siop_sdtr_msg(cmd, msgoffset, sc->st_minsync, min_int(sc->maxoff, 31));
        } else {
            tgt->status = TARST_OK;
            siop_update_xfer_mode(sc, target);
        }
    }
    // The byte order once: the stores below could otherwise alias it.
    const bool be = (sc->features & SF_CHIP_BE) != 0;
    auto c32 = [be](uint32_t v) { return be ? __builtin_bswap32(v) : v; };
    // Marks that no status has arrived. siop_lost_command looks for this value in the low byte.
    t->status = c32(0xff);
    t->cmd.count = c32(static_cast<uint32_t>(xs->cmdlen));
    t->cmd.addr = c32(static_cast<uint32_t>(cmd->dmamap_cmd->dm_segs[0].ds_addr));
    // Entries past this command's own are emptied: a target that moves more
    // than asked (or data on a command without any) must meet an empty move,
    // never a buffer an earlier command of this block left behind.  Only
    // those an earlier command set can be other than zero: the block starts
    // zeroed and the data entries change only here and, within them, when
    // a transfer's pointer moves on.
    int n = 0;
    struct siop_table_entry* e = t->data;
    if (data_xfer(xs)) {
        const bus_dmamap_t map = cmd->dmamap_data;
        n = min_int(map->dm_nsegs, SIOP_NSG);
        const bus_dma_segment_t* seg = map->dm_segs;
        for (int i = 0; i < n; i++) {
            const uint32_t len = static_cast<uint32_t>(seg[i].ds_len), addr = static_cast<uint32_t>(seg[i].ds_addr);
            e[i].count = c32(len);
            e[i].addr = c32(addr);
        }
    }
    // If the previous command used five entries and this one uses two, entries 2 to 4 are zeroed
    // here and data_used becomes 2.
    for (int i = n; i < cmd->data_used; i++) e[i].count = e[i].addr = 0;
    cmd->data_used = n;
}

// Handles a WDTR from the target, which is either the answer to ours or a request of its own; the
// target's status tells which. The return value says whether a message is waiting to go out or the
// target's message just needs an acknowledge.
int siop_wdtr_neg(struct siop_common_cmd* cmd) {
    struct siop_common_state* sc = cmd->siop_sc;
    struct siop_common_tgt* tgt = cmd->siop_target;
    const int target = target_of(cmd);
    const int exponent = cmd->siop_tables->msg_in[3];

    if (tgt->status == TARST_WIDE_NEG) {
        if (exponent == 0) {
            tgt->flags &= ~TARF_ISWIDE;
            // A target that answers with 8 bits is accepted as narrow, so the wide bit must leave
            // the selection word too.
            tgt->id &= ~kIdScntl3(SCNTL3_EWS);
        } else if (exponent == 1 && (tgt->flags & TARF_WIDE) != 0) {
            tgt->flags |= TARF_ISWIDE;
            tgt->id |= kIdScntl3(SCNTL3_EWS);
        } else {
            tgt->flags &= ~TARF_ISWIDE;
            tgt->status = TARST_OK;
            tgt->period = tgt->offset = 0;
            siop_update_xfer_mode(sc, target);
            kern::printf("%s: rejecting invalid wide negotiation from target %d (%d)\n", device_xname(sc->sc_dev),
                         target, exponent);
            return reject(cmd);
        }
        load_id(cmd);
        // With the width settled, sync is negotiated on the same connection. The SDTR is written
        // at offset 0 because the identify bytes have already gone out.
        if ((tgt->flags & TARF_SYNC) != 0) {
            tgt->status = TARST_SYNC_NEG;
            siop_sdtr_msg(cmd, 0, sc->st_minsync, min_int(sc->maxoff, 31));
            return SIOP_NEG_MSGOUT;
        }
        tgt->status = TARST_OK;
        siop_update_xfer_mode(sc, target);
        return SIOP_NEG_ACK;
    }

    // The target asked.
    if (exponent != 0 && (tgt->flags & TARF_WIDE) != 0) {
        tgt->flags |= TARF_ISWIDE;
        tgt->id |= kIdScntl3(SCNTL3_EWS);
    } else {
        tgt->flags &= ~TARF_ISWIDE;
        tgt->id &= ~kIdScntl3(SCNTL3_EWS);
    }
    load_id(cmd);
    tgt->status = TARST_OK;
    tgt->period = tgt->offset = 0;
    siop_update_xfer_mode(sc, target);
    siop_wdtr_msg(cmd, 0, (tgt->flags & TARF_ISWIDE) != 0 ? 1 : 0);
    return SIOP_NEG_MSGOUT;
}

// Handles an SDTR from the target. An answer to our own offer is taken as it stands or rejected,
// while a target's own request is trimmed to what the adapter can do and answered with the result.
int siop_sdtr_neg(struct siop_common_cmd* cmd) {
    struct siop_common_state* sc = cmd->siop_sc;
    struct siop_common_tgt* tgt = cmd->siop_target;
    const int target = target_of(cmd);
    int factor = cmd->siop_tables->msg_in[3];
    int offset = cmd->siop_tables->msg_in[4];
    const int maxoff = min_int(sc->maxoff, 31);
    bool send = false;

    if (tgt->status == TARST_SYNC_NEG) {
        tgt->status = TARST_OK;
        const struct scf_period* row = st_row(sc, factor);
        // The range check alone is not enough, since some factors inside the range have no
        // divider. With clock 62, an answer of factor 11 is rejected and the target runs
        // asynchronously.
        if (offset > maxoff || factor < sc->st_minsync || factor > sc->st_maxsync || row == nullptr) {
            (void)reject(cmd);
            send = true;
            clear_sync(tgt);
        } else {
            set_sync(sc, tgt, row, factor, offset);
        }
    } else {
        // The target asked: answer with what we take of its offer.
        const struct scf_period* row = nullptr;
        // With clock 125 and a maxoff of 31 or more, an offer of factor 10 and offset 40 becomes
        // factor 12 and offset 31. An offset of zero, a factor above the maximum or one without a
        // row is answered with 0 and 0, which means asynchronous.
        if (offset != 0 && factor <= sc->st_maxsync) {
            offset = min_int(offset, maxoff);
            if (factor < sc->st_minsync) factor = sc->st_minsync;
            row = st_row(sc, factor);
        }
        if (row != nullptr) {
            set_sync(sc, tgt, row, factor, offset);
            siop_sdtr_msg(cmd, 0, factor, offset);
        } else {
            clear_sync(tgt);
            siop_sdtr_msg(cmd, 0, 0, 0);
        }
        send = true;
    }
    // After an answer to our own offer the status is TARST_OK, so the midlayer hears of success
    // and refusal alike. A request made during another negotiation state is not reported from
    // here.
    if (tgt->status == TARST_OK) siop_update_xfer_mode(sc, target);
    load_id(cmd);
    // load_id covers only the SCNTL3 byte, so the offset needs its own write to count for the open
    // connection.
    wr1(sc, SIOP_SXFER, static_cast<uint8_t>(SIOP_ID_SXFER(tgt->id)));
    return send ? SIOP_NEG_MSGOUT : SIOP_NEG_ACK;
}

// Accepts a PPR message only as the answer to ours, and only with the DT option, a supported
// factor and offset, and 16-bit width. On success the selection word and the three chip registers
// change together; otherwise the target gets a reject.
int siop_ppr_neg(struct siop_common_cmd* cmd) {
    struct siop_common_state* sc = cmd->siop_sc;
    struct siop_common_tgt* tgt = cmd->siop_target;
    const int target = target_of(cmd);
    const uint8_t* m = cmd->siop_tables->msg_in;
    const int factor = m[3], offset = m[5], width = m[6], options = m[7];
    const char* name = device_xname(sc->sc_dev);

    if (tgt->status != TARST_PPR_NEG) {
        kern::printf("%s: rejecting invalid PPR negotiation from target %d\n", name, target);
        return reject(cmd);
    }
    // Dropping TARF_DT and going back to TARST_ASYNC makes the next command negotiate with WDTR or
    // SDTR instead.
    if (options != kPprDt) {
        kern::printf("%s: ppr negotiation for target %d: no DT option\n", name, target);
        tgt->status = TARST_ASYNC;
        tgt->flags &= ~(TARF_DT | TARF_ISDT);
        tgt->period = tgt->offset = 0;
        return reject(cmd);
    }
    if (offset > sc->maxoff || factor < sc->dt_minsync || factor > sc->dt_maxsync) {
        kern::printf(
            "%s: ppr negotiation for target %d: offset (%d) or sync (%d) "
            "out of range\n",
            name, target, offset, factor);
        tgt->period = tgt->offset = 0;
        return reject(cmd);
    }
    // -1 stands for no row found. With clock 62, factor 11 passes the range check of 9 to 25 but
    // matches nothing, and the target then loses DT as it does when the option is absent.
    int code = -1;
    for (const struct scf_period& r : dt_scf_period) {
        if (r.clock != sc->clock_period || r.period != factor) continue;
        tgt->offset = offset;
        tgt->period = factor;
        tgt->flags |= TARF_ISDT;
        code = r.scf;
    }
    if (code < 0) {
        kern::printf(
            "%s: ppr negotiation for target %d: sync (%d) incompatible "
            "with adapter\n",
            name, target, factor);
        tgt->status = TARST_ASYNC;
        tgt->flags &= ~(TARF_DT | TARF_ISDT);
        tgt->period = tgt->offset = 0;
        return reject(cmd);
    }
    if (width != 1) {
        kern::printf(
            "%s: ppr negotiation for target %d: transfer width (%d) "
            "incompatible with dt\n",
            name, target, width);
        tgt->status = TARST_ASYNC;
        return reject(cmd);
    }
    tgt->flags |= TARF_ISWIDE;
    tgt->id |= kIdScntl3(SCNTL3_EWS);
    tgt->id &= ~kIdScntl3(SCNTL3_SCF_MASK);
    tgt->id |= kIdScntl3(static_cast<uint32_t>(code) << SCNTL3_SCF_SHIFT);
    tgt->id &= ~kIdSxfer(SXFER_MO_MASK);
    tgt->id |= kIdSxfer(static_cast<uint32_t>(offset) & SXFER_MO_MASK);
    tgt->id &= ~0xffu;
    // The low byte of the word is SCNTL4. set_sync and clear_sync zero it, so a later SDTR
    // agreement takes the target out of this mode.
    tgt->id |= SCNTL4_ULTRA3;
    tgt->status = TARST_OK;
    siop_update_xfer_mode(sc, target);
    wr1(sc, SIOP_SCNTL3, static_cast<uint8_t>(SIOP_ID_SCNTL3(tgt->id)));
    wr1(sc, SIOP_SXFER, static_cast<uint8_t>(SIOP_ID_SXFER(tgt->id)));
    wr1(sc, SIOP_SCNTL4, static_cast<uint8_t>(SIOP_ID_SCNTL4(tgt->id)));
    return SIOP_NEG_ACK;
}

// Tells the midlayer what the target's record says now, so callers update flags, period and offset
// first.
void siop_update_xfer_mode(struct siop_common_state* sc, int target) {
    const struct siop_common_tgt* tgt = sc->targets[target];
    struct scsipi_xfer_mode xm = {};
    xm.xm_target = target;
    if ((tgt->flags & TARF_ISWIDE) != 0) xm.xm_mode |= PCAP_WIDE16;
    if (tgt->period != 0) {
        xm.xm_mode |= PCAP_SYNC;
        xm.xm_period = tgt->period;
        xm.xm_offset = tgt->offset;
    }
    // On chips with SF_CHIP_GEBUG tagging is announced only once the target runs wide, the same
    // condition under which siop_setuptables lets it disconnect.
    if ((tgt->flags & TARF_TAG) != 0 && ((sc->features & SF_CHIP_GEBUG) == 0 || (tgt->flags & TARF_ISWIDE) != 0))
        xm.xm_mode |= PCAP_TAGGED;
    scsipi_async_event(&sc->sc_chan, AEV_XFER_MODE, &xm);
}

// Works out how many bytes of the interrupted data entry were not transferred and leaves the
// number in cmd->resid, flagged with CMDFL_RESID. It changes neither xs->resid nor the table;
// siop_update_resid and siop_sdp do that.
void siop_ma(struct siop_common_cmd* cmd) {
    struct siop_common_state* sc = cmd->siop_sc;
    struct scsipi_xfer* xs = cmd->xs;
    if (!data_xfer(xs)) return;
    // The script keeps the index of the current data entry in this register. An index outside the
    // table is reported and no residual is recorded.
    const int offset = rd1(sc, SIOP_SCRATCHA1);
    if (offset >= SIOP_NSG) {
        aprint_error_dev(sc->sc_dev, "bad offset in siop_sdp (%d)\n", offset);
        return;
    }
    // DBC is a 24-bit count of bytes still to move. For data coming in it is the residual as it
    // stands.
    uint32_t dbc = bus_space_read_4(sc->sc_rt, sc->sc_rh, SIOP_DBC) & 0xffffff;
    if ((xs->xs_control & XC_DATA_OUT) != 0) {
        // Bytes the chip took from memory but never put on the bus.
        if ((sc->features & SF_CHIP_DFBC) != 0) {
            dbc += bus_space_read_2(sc->sc_rt, sc->sc_rh, SIOP_DFBC);
        } else {
            const uint32_t dfifo = rd1(sc, SIOP_DFIFO);
            if ((sc->features & SF_CHIP_FIFO) != 0) {
                const uint32_t hi = rd1(sc, SIOP_CTEST5) & CTEST5_BOMASK;
                dbc += ((hi << 8 | dfifo) - dbc) & 0x3ff;
            } else {
                // Only the low 7 bits of the FIFO counter exist, so the difference is taken modulo
                // 128. With DBC 0x100 and DFIFO 0x10 it is 0x10: 16 bytes sit in the FIFO and the
                // residual becomes 0x110. The larger FIFO above uses 10 bits in the same way.
                dbc += (dfifo - dbc) & 0x7f;
            }
        }
        const uint8_t sstat0 = rd1(sc, SIOP_SSTAT0);
        // A byte may also be waiting in the output latch or the output register. The register is
        // not counted on chips with DFBC.
        if ((sstat0 & SSTAT0_OLF) != 0) dbc++;
        if ((sstat0 & SSTAT0_ORF) != 0 && (sc->features & SF_CHIP_DFBC) == 0) dbc++;
        // On a wide connection SSTAT2 shows the same two flags for the upper half of the bus, so
        // each can add one more byte.
        if ((cmd->siop_target->flags & TARF_ISWIDE) != 0) {
            const uint8_t sstat2 = rd1(sc, SIOP_SSTAT2);
            if ((sstat2 & SSTAT0_OLF) != 0) dbc++;
            if ((sstat2 & SSTAT0_ORF) != 0 && (sc->features & SF_CHIP_DFBC) == 0) dbc++;
        }
        // The bytes just counted as unsent are still in the FIFO; they are discarded, since they
        // will be fetched from memory again.
        wr1(sc, SIOP_CTEST3, rd1(sc, SIOP_CTEST3) | CTEST3_CLF);
    }
    cmd->resid = static_cast<int>(dbc);
    cmd->flags |= CMDFL_RESID;
}

// Charges to xs->resid what has been moved since the table was last set or shifted. `offset` is
// the number of entries completed, and SIOP_NSG is allowed for a table used to its end.
void siop_update_resid(struct siop_common_cmd* cmd, int offset) {
    struct siop_common_state* sc = cmd->siop_sc;
    struct scsipi_xfer* xs = cmd->xs;
    struct siop_common_xfer* t = cmd->siop_tables;
    if (!data_xfer(xs) || offset < 0) return;
    const int whole = min_int(offset, SIOP_NSG);
    for (int i = 0; i < whole; i++) xs->resid -= static_cast<int>(siop_ctoh32(sc, t->data[i].count));
    // The entry at `offset` counts in part. With two entries of 4096, offset 1 and a residual of
    // 1000, xs->resid drops by 4096 + 3096 = 7192.
    if ((cmd->flags & CMDFL_RESID) != 0 && offset < SIOP_NSG)
        xs->resid -= static_cast<int>(siop_ctoh32(sc, t->data[offset].count)) - cmd->resid;
}

// Makes the table describe only the data still to come, so that a reconnected target carries on
// from entry 0.
void siop_sdp(struct siop_common_cmd* cmd, int offset) {
    struct siop_common_state* sc = cmd->siop_sc;
    struct siop_common_xfer* t = cmd->siop_tables;
    if (!data_xfer(cmd->xs) || offset < 0 || offset >= SIOP_NSG) return;
    // Must run first: it needs the original counts and the CMDFL_RESID flag, both of which change
    // below.
    siop_update_resid(cmd, offset);
    if ((cmd->flags & CMDFL_RESID) != 0) {
        cmd->flags &= ~CMDFL_RESID;
        const uint32_t count = siop_ctoh32(sc, t->data[offset].count);
        const uint32_t addr = siop_ctoh32(sc, t->data[offset].addr);
        // The entry now starts at its first unmoved byte. A count of 4096 at 0x10000 with a
        // residual of 1000 becomes 1000 bytes at 0x10c18.
        t->data[offset].addr = siop_htoc32(sc, addr + count - static_cast<uint32_t>(cmd->resid));
        t->data[offset].count = siop_htoc32(sc, static_cast<uint32_t>(cmd->resid));
    }
    // The finished entries drop off the front. They have already been charged to xs->resid, so a
    // later call counts only what moves from here on.
    memmove(&t->data[0], &t->data[offset], static_cast<size_t>(SIOP_NSG - offset) * sizeof t->data[0]);
}

// Handles IGNORE WIDE RESIDUE, by which the target says that the last byte of a 16-bit transfer
// was padding. The message makes no sense on a narrow connection and is rejected there.
int siop_iwr(struct siop_common_cmd* cmd) {
    struct siop_common_state* sc = cmd->siop_sc;
    struct siop_common_xfer* t = cmd->siop_tables;
    if ((cmd->siop_target->flags & TARF_ISWIDE) == 0) return reject(cmd);
    const int offset = rd1(sc, SIOP_SCRATCHA1);
    if ((cmd->flags & CMDFL_RESID) != 0) {
        // The pad byte was counted as moved: one more byte is left over.
        cmd->resid++;
        return SIOP_NEG_ACK;
    }
    if (offset < 1 || offset > SIOP_NSG) return SIOP_NEG_ACK;
    // With an odd count the padding fell outside the entry, so nothing has to be corrected.
    if ((siop_ctoh32(sc, t->data[offset - 1].count) & 1) != 0) return SIOP_NEG_ACK;
    cmd->flags |= CMDFL_RESID;
    cmd->resid = 1;
    // An even count means one byte of the finished entry was padding, so that entry becomes
    // current again with one byte left. After three entries with the last one 512 long, the index
    // goes from 3 back to 2 and the residual is 1.
    wr1(sc, SIOP_SCRATCHA1, static_cast<uint8_t>(offset - 1));
    return SIOP_NEG_ACK;
}

// Starts a FIFO flush and waits for the chip to drop the bit, for about 1 ms at most. If it does
// not, the bit is cleared by hand and a message is printed.
void siop_clearfifo(struct siop_common_state* sc) {
    const uint8_t ctest3 = rd1(sc, SIOP_CTEST3);
    wr1(sc, SIOP_CTEST3, ctest3 | CTEST3_CLF);
    for (int i = 0; i <= 1000; i++) {
        if ((rd1(sc, SIOP_CTEST3) & CTEST3_CLF) == 0) return;
        delay(1);
    }
    kern::printf("clear fifo failed\n");
    wr1(sc, SIOP_CTEST3, rd1(sc, SIOP_CTEST3) & ~CTEST3_CLF);
}

// Waits for the bus mode to settle after a change, then adjusts the chip to it. Returns 1 for a
// known mode and 0 for an invalid one or a timeout. The wait is busy and can take five rounds of
// 100 ms.
int siop_modechange(struct siop_common_state* sc) {
    const char* name = device_xname(sc->sc_dev);
    for (int retry = 0; retry < 5; retry++) {
        delay(100000);
        (void)rd1(sc, SIOP_SIST0);
        const uint8_t sist1 = rd1(sc, SIOP_SIST1);
        // Reading SIST1 clears it, so a bit found set means the mode changed again lately, and
        // another round is needed.
        if ((sist1 & SIST1_SBMC) != 0) continue;
        sc->mode = rd1(sc, SIOP_STEST4) & STEST4_MODE_MASK;
        switch (sc->mode) {
            case STEST4_MODE_DIF:
                kern::printf("%s: switching to differential mode\n", name);
                wr1(sc, SIOP_STEST2, rd1(sc, SIOP_STEST2) | STEST2_DIF);
                return 1;
            case STEST4_MODE_SE:
                kern::printf("%s: switching to single-ended mode\n", name);
                wr1(sc, SIOP_STEST2, rd1(sc, SIOP_STEST2) & ~STEST2_DIF);
                return 1;
            case STEST4_MODE_LVD:
                kern::printf("%s: switching to LVD mode\n", name);
                wr1(sc, SIOP_STEST2, rd1(sc, SIOP_STEST2) & ~STEST2_DIF);
                return 1;
            default:
                aprint_error_dev(sc->sc_dev, "invalid SCSI mode 0x%x\n", sc->mode);
                return 0;
        }
    }
    kern::printf("%s: timeout waiting for DIFFSENSE to stabilise\n", name);
    return 0;
}

// Holds the reset line for 100 us, above the 25 us minimum of SCSI, then puts SCNTL1 back as it
// was. The targets lose their agreements, but their records are not touched here.
void siop_resetbus(struct siop_common_state* sc) {
    const uint8_t scntl1 = rd1(sc, SIOP_SCNTL1);
    wr1(sc, SIOP_SCNTL1, scntl1 | SCNTL1_RST);
    delay(100);
    wr1(sc, SIOP_SCNTL1, scntl1);
}

// Recognises a command whose target left the bus without sending status: the 0xff stored by
// siop_setuptables is still there. Such a command fails with XE_TIMEOUT.
bool siop_lost_command(struct siop_common_state* sc, struct scsipi_xfer* xs, struct siop_common_xfer* t) {
    if ((siop_ctoh32(sc, t->status) & 0xff) != 0xff) return false;
    // Asking for sense would not help: the target posted none, and NO SENSE
    // would pass a command that moved nothing for one that completed.
    scsi_print_addr(xs->xs_periph);
    kern::printf("unexpected disconnect\n");
    // Replaces the marker, so a second call for the same command returns false and does not report
    // it again.
    t->status = siop_htoc32(sc, 0xfe);
    xs->error = XE_TIMEOUT;
    return true;
}

// Supports only the bus reset request and answers anything else with ENOTTY.
int siop_ioctl(struct scsipi_channel* chan, unsigned long cmd, void*, int, struct lwp*) {
    // The adapter structure is embedded in the controller's state, so stepping back by its offset
    // recovers the state. This holds because siop_common_attach points chan_adapter at sc_adapt.
    auto* sc = reinterpret_cast<struct siop_common_state*>(reinterpret_cast<char*>(chan->chan_adapter) -
                                                           offsetof(struct siop_common_state, sc_adapt));
    if (cmd != SCBUSIORESET) return ENOTTY;
    // The abort interrupt that follows resets the bus.
    wr1(sc, SIOP_ISTAT, ISTAT_ABRT);
    return 0;
}
