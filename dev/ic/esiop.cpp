// The enhanced 53c8xx driver: a SCRIPTS program (dev/ic/esiop_script.ss)
// takes commands from a 256-slot scheduler ring, finds reconnecting
// commands through the target, LUN and tag tables and posts normal
// completions to a done ring; the host is interrupted only for what the
// script cannot do alone (negotiation, errors, selection time-outs,
// resets).  Everything runs at splbio.

#include <machine/bus_funcs.h>
#include <machine/cpu.h>  // delay
#include <machine/param.h>

#include "dev/ic/esiop_script.h"
#include "dev/ic/esiopvar.h"
#include "dev/ic/siopreg.h"
#include "dev/scsipi/scsiconf.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/malloc.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"

// Drives the chip by keeping two views of the outstanding commands in step: host pointers in each
// LUN record, and bus addresses in tables that the script reads. A request enters through
// esiop_scsipi_request, and run_xfer fills the command's tables, then the LUN or tag table, then a
// ring slot, and last signals the chip; that order lets the script find whatever it starts.
// esiop_intr drains the done ring, then passes an esiop_intr_state through the DMA, SCSI and
// script handlers, which restart the halted script at a suitable entry. Commands end in
// esiop_scsicmd_end, which frees the record before telling the midlayer. esiop_reset rebuilds the
// script side after a bus reset.
int esiop_stat_intr = 0;
int esiop_stat_intr_shortxfer = 0;
int esiop_stat_intr_xferdisc = 0;
int esiop_stat_intr_sdp = 0;
int esiop_stat_intr_done = 0;
int esiop_stat_intr_qfull = 0;

namespace {

namespace sp = esiop_prog;

// The words behind the program hold the driver's data. These constants are word indexes from the
// start of script memory, not byte offsets, and word_addr turns them into bus addresses.
constexpr uint32_t kScriptWords = sizeof sp::esiop_script / 4;
constexpr uint32_t kMsginWord = kScriptWords;
constexpr uint32_t kSemWord = kScriptWords + 1;
constexpr uint32_t kShedWord = kScriptWords + 2;
constexpr uint32_t kTargetTableWord = kShedWord + ESIOP_NSLOTS;
// Counts 16 target pointers and 15 LUN tables, as the adapter itself takes one of the 16 bus IDs.
// esiop_target_register hands out table space with no bound of its own, so this check is what
// keeps it within 1024 words.
static_assert(kTargetTableWord + 16 + 15 * ESIOP_LUNTBL_WORDS <= 1024, "the tables must fit 4 KiB of script memory");

constexpr uint32_t kLedOn = 0x7c07fe00;   // GPREG &= ~0x01
constexpr uint32_t kLedOff = 0x7a070100;  // GPREG |= 0x01

constexpr uint8_t kMsgCmdComplete = 0x00;
constexpr uint8_t kMsgExtended = 0x01;
constexpr uint8_t kMsgReject = 0x07;
constexpr uint8_t kMsgIgnWideResidue = 0x23;
constexpr uint8_t kExtSdtr = 0x01;
constexpr uint8_t kExtWdtr = 0x03;
constexpr uint8_t kExtPpr = 0x04;
constexpr int kExtMsgMax = 14;  // the message-in area holds 13 data bytes

constexpr bus_size_t kDataMapBytes = 65536;
// The distance between two commands' tables in a shared page, used both to place them and to sync
// one of them alone.
constexpr int kCbdTableBytes = sizeof(struct esiop_xfer);
constexpr int kTagTableBytes = ESIOP_NTAG * 4;
// After a polled command's own time-out and a bus reset, this long for
// the reset's interrupt before recovering by hand.
constexpr int kPollResetMs = 1000;

// Steps back from the adapter member to the start of siop_common_state. That is also the start of
// the softc only while sc_c stays its first member.
struct esiop_softc* sc_of(struct scsipi_channel* chan) {
    return reinterpret_cast<struct esiop_softc*>(reinterpret_cast<char*>(chan->chan_adapter) -
                                                 offsetof(struct siop_common_state, sc_adapt));
}

uint8_t rd1(struct esiop_softc* sc, bus_size_t r) { return bus_space_read_1(sc->sc_c.sc_rt, sc->sc_c.sc_rh, r); }
void wr1(struct esiop_softc* sc, bus_size_t r, uint8_t v) { bus_space_write_1(sc->sc_c.sc_rt, sc->sc_c.sc_rh, r, v); }
uint32_t rd4(struct esiop_softc* sc, bus_size_t r) { return bus_space_read_4(sc->sc_c.sc_rt, sc->sc_c.sc_rh, r); }
void wr4(struct esiop_softc* sc, bus_size_t r, uint32_t v) { bus_space_write_4(sc->sc_c.sc_rt, sc->sc_c.sc_rh, r, v); }

bool on_chip(const struct esiop_softc* sc) { return (sc->sc_c.features & SF_CHIP_RAM) != 0; }
// For words kept in host memory that the chip reads or writes by DMA. On-chip script RAM goes
// through bus_space instead and needs no such conversion.
uint32_t htoc(const struct esiop_softc* sc, uint32_t v) { return siop_htoc32(&sc->sc_c, v); }
uint32_t ctoh(const struct esiop_softc* sc, uint32_t v) { return siop_ctoh32(&sc->sc_c, v); }

bus_addr_t word_addr(const struct esiop_softc* sc, uint32_t word) { return sc->sc_c.sc_scriptaddr + 4 * word; }

// Script memory is either RAM on the chip, reached through bus_space, or a host page in the chip's
// byte order. Callers see a host-order value in both cases.
inline uint32_t sread(struct esiop_softc* sc, uint32_t word) {
    if (on_chip(sc)) return bus_space_read_4(sc->sc_c.sc_ramt, sc->sc_c.sc_ramh, 4 * word);
    return ctoh(sc, sc->sc_c.sc_script[word]);
}

// With the script in host memory the chip may not see the new word until script_sync has run, so a
// caller ends a batch of writes with one.
inline void swrite(struct esiop_softc* sc, uint32_t word, uint32_t value) {
    if (on_chip(sc))
        bus_space_write_4(sc->sc_c.sc_ramt, sc->sc_c.sc_ramh, 4 * word, value);
    else
        sc->sc_c.sc_script[word] = htoc(sc, value);
}

// Syncs the whole page, as the program and its tables share it. On-chip RAM has no DMA map and
// needs nothing.
void script_sync(struct esiop_softc* sc, int ops) {
    if (!on_chip(sc)) bus_dmamap_sync(sc->sc_c.sc_dmat, sc->sc_c.sc_scriptdma, 0, PAGE_SIZE, ops);
}

// Valid only while siop_tables is the first member of esiop_xfer, since the common code keeps a
// pointer to that member.
struct esiop_xfer* xfer_of(struct esiop_cmd* cmd) {
    return reinterpret_cast<struct esiop_xfer*>(cmd->cmd_c.siop_tables);
}

void table_sync(struct esiop_cmd* cmd, int ops) {
    struct esiop_softc* sc = reinterpret_cast<struct esiop_softc*>(cmd->cmd_c.siop_sc);
    // The command's place within its page, recovered from its bus address. For the third command
    // of a block this is 2 * kCbdTableBytes.
    const bus_addr_t off = cmd->cmd_c.dsa - cmd->esiop_cbdp->xferdma->dm_segs[0].ds_addr;
    bus_dmamap_sync(sc->sc_c.sc_dmat, cmd->esiop_cbdp->xferdma, off, kCbdTableBytes, ops);
}

void tagtbl_sync(struct esiop_softc* sc, struct esiop_dsatbl* t, int ops) {
    bus_dmamap_sync(sc->sc_c.sc_dmat, t->tblblk->blkmap, t->tbl_offset, kTagTableBytes, ops);
}

// Takes an offset within the done ring. The ring is one tag table out of a shared page, so its own
// start in that page is added here.
void done_sync(struct esiop_softc* sc, bus_addr_t off, bus_size_t len, int ops) {
    bus_dmamap_sync(sc->sc_c.sc_dmat, sc->sc_done_map, sc->sc_done_offset + off, len, ops);
}

// Writing DSP sets the halted script running at once, so tables and registers it will read must be
// in place and synced before this call. The entry is a byte offset into the script.
void restart(struct esiop_softc* sc, uint32_t entry) { wr4(sc, SIOP_DSP, static_cast<uint32_t>(sc->sc_c.sc_scriptaddr + entry)); }

// Relies on target_c being the first member of esiop_target. A target not met yet has a null
// pointer here, which callers test for.
struct esiop_target* target_of(struct esiop_softc* sc, int t) {
    return reinterpret_cast<struct esiop_target*>(sc->sc_c.targets[t]);
}

// The free commands and the free tag tables, each a one-way queue.
isimpleq<&esiop_cmd::next> free_cmds(struct esiop_softc* sc) { return {sc->free_head, sc->free_tail}; }
isimpleq<&esiop_dsatbl::next> free_tagtbls(struct esiop_softc* sc) {
    return {sc->free_tagtbl, sc->free_tagtbl_tail};
}

// Needs splbio, as the interrupt path uses the same list. The status is set to free so that
// esiop_timeout can recognize a command that is no longer in use.
void free_cmd(struct esiop_softc* sc, struct esiop_cmd* cmd) {
    cmd->cmd_c.status = CMDST_FREE;
    free_cmds(sc).insert_tail(cmd);
}

struct esiop_cmd* take_cmd(struct esiop_softc* sc) {
    struct esiop_cmd* cmd = free_cmds(sc).remove_head();
    if (cmd != nullptr) cmd->next = nullptr;
    return cmd;
}

unsigned pu(uint32_t v) { return static_cast<unsigned>(v); }

// The command of a T/L/Q word, or null with the reason printed.  Fields
// come from the chip or the done ring: each is checked against the tables.
struct esiop_cmd* lookup_tlq(struct esiop_softc* sc, uint32_t tlq, struct esiop_lun** lunp) {
    const int ntargets = sc->sc_c.sc_chan.chan_ntargets, nluns = sc->sc_c.sc_chan.chan_nluns;
    // A field whose valid bit is clear becomes -1. For the target and LUN that fails the range
    // test below, while for the tag it selects the untagged command.
    const int t = (tlq & ESIOP_TLQ_TARGET_VALID) != 0 ? static_cast<int>(ESIOP_TLQ_T(tlq)) : -1;
    const int l = (tlq & ESIOP_TLQ_LUN_VALID) != 0 ? static_cast<int>(ESIOP_TLQ_L(tlq)) : -1;
    const int q = (tlq & ESIOP_TLQ_TAG_VALID) != 0 ? static_cast<int>(ESIOP_TLQ_Q(tlq)) : -1;
    *lunp = nullptr;
    // Tests the LUN against both the channel's count and ESIOP_NLUN, because the second is the
    // size of the array indexed below.
    if (t < 0 || t >= ntargets || l < 0 || l >= nluns || l >= ESIOP_NLUN) return nullptr;
    struct esiop_target* et = target_of(sc, t);
    if (et == nullptr) {
        kern::printf("esiop_target (target %d) not valid\n", t);
        return nullptr;
    }
    struct esiop_lun* el = et->esiop_lun[l];
    if (el == nullptr) {
        kern::printf("esiop_lun (target %d lun %d) not valid\n", t, l);
        return nullptr;
    }
    *lunp = el;
    // The LUN has already been passed back, so a caller can receive a LUN together with a null
    // command.
    struct esiop_cmd* cmd = q >= 0 ? el->tactive[q] : el->active;
    if (cmd == nullptr) kern::printf("esiop_cmd (target %d lun %d tag %d) not valid\n", t, l, q);
    return cmd;
}

// Clears a pointer only if it still names this command. A command whose tag was refused has tag -1
// by now and is found in active instead of tactive.
void clear_lun_slot(struct esiop_lun* el, struct esiop_cmd* cmd) {
    if (el == nullptr) return;
    if (cmd->cmd_c.tag >= 0 && cmd->cmd_c.tag < ESIOP_NTAG && el->tactive[cmd->cmd_c.tag] == cmd)
        el->tactive[cmd->cmd_c.tag] = nullptr;
    else if (el->active == cmd)
        el->active = nullptr;
}

// Returns null for a command with no target or a LUN beyond the array. The command must still have
// its xs.
struct esiop_lun* lun_of(struct esiop_cmd* cmd) {
    struct scsipi_periph* p = cmd->cmd_c.xs->xs_periph;
    auto* et = reinterpret_cast<struct esiop_target*>(cmd->cmd_c.siop_target);
    if (et == nullptr || p->periph_lun < 0 || p->periph_lun >= ESIOP_NLUN) return nullptr;
    return et->esiop_lun[p->periph_lun];
}

void print_addr(struct esiop_softc* sc, struct scsipi_xfer* xs) {
    if (xs != nullptr)
        scsi_print_addr(xs->xs_periph);
    else
        kern::printf("%s: ", device_xname(sc->sc_c.sc_dev));
}

void run_xfer(struct esiop_softc* sc, struct scsipi_xfer* xs);
void set_xfer_mode(struct esiop_softc* sc, struct scsipi_xfer_mode* xm);

}  // namespace

uint32_t esiop_script_read(struct esiop_softc* sc, uint32_t word) { return sread(sc, word); }

void esiop_script_write(struct esiop_softc* sc, uint32_t word, uint32_t value) { swrite(sc, word, value); }

// ---- Set-up.

void esiop_attach(struct esiop_softc* sc) {
    if (siop_common_attach(&sc->sc_c) != 0) return;
    sc->cmds = nullptr;
    // Both lists must be set up before esiop_moretagtbl below, which appends to one of them. The
    // command list stays empty until a request to grow resources runs esiop_morecbd.
    free_cmds(sc).init();
    free_tagtbls(sc).init();
    sc->tag_tblblk = nullptr;
    sc->sc_currschedslot = 0;
    sc->sc_flags = 0;
    sc->sc_c.sc_adapt.adapt_request = esiop_scsipi_request;
    // A tag table has ESIOP_NTAG entries, so a LUN cannot have more tagged commands outstanding
    // than that.
    sc->sc_c.sc_adapt.adapt_max_periph = ESIOP_NTAG;

    esiop_moretagtbl(sc);
    // The done ring borrows a tag table, which is already DMA memory reachable by the chip. This
    // needs ESIOP_NDONE to be no larger than ESIOP_NTAG. The table is kept for good and does not
    // return to the free list.
    struct esiop_dsatbl* t = free_tagtbls(sc).remove_head();
    if (t == nullptr) {
        aprint_error_dev(sc->sc_c.sc_dev, "no memory for command done ring\n");
        return;
    }
    sc->sc_done_tbl = t;
    sc->sc_done_map = t->tblblk->blkmap;
    sc->sc_done_offset = t->tbl_offset;
    sc->sc_done_slots = t->tbl;

    siop_resetbus(&sc->sc_c);
    // Loads and starts the script. It has to come before config_found, since probing the bus sends
    // commands straight away.
    esiop_reset(sc);
    config_found(sc->sc_c.sc_dev, &sc->sc_c.sc_chan, scsiprint);
}

// Rebuilds the script side from nothing: chip registers, program, patches, both rings and the
// target table. It runs at attach and after a bus reset. Host records of outstanding commands are
// left alone, and esiop_handle_reset fails those afterwards.
void esiop_reset(struct esiop_softc* sc) {
    siop_common_reset(&sc->sc_c);
    const int ntargets = sc->sc_c.sc_chan.chan_ntargets;
    sc->sc_semoffset = kSemWord;
    sc->sc_shedoffset = kShedWord;
    sc->sc_target_table_offset = kTargetTableWord;
    // Rewinds the allocator for LUN tables, so the targets registered again below reuse the same
    // space instead of growing past it.
    sc->sc_free_offset = kTargetTableWord + static_cast<uint32_t>(ntargets);

    // The program must be copied afresh each time, because the patches below add to or OR into
    // what is there. Patching an already patched word would count the base address twice.
    for (uint32_t i = 0; i < kScriptWords; i++) esiop_script_write(sc, i, sp::esiop_script[i]);
    const bus_addr_t base = sc->sc_c.sc_scriptaddr;
    auto add = [sc](uint32_t w, uint32_t v) { esiop_script_write(sc, w, esiop_script_read(sc, w) + v); };
    // These words hold offsets within the script. A word of 0x40 becomes the script's bus address
    // plus 0x40.
    for (unsigned i = 0; i < sp::esiop_script_reloc_count; i++)
        add(sp::esiop_script_reloc[i], static_cast<uint32_t>(base));
    // The patch lists also add rather than store, so an offset the assembler left in the operand
    // is kept.
    for (unsigned i = 0; i < sp::esiop_script_patch_msgin_buf_count; i++)
        add(sp::esiop_script_patch_msgin_buf[i], static_cast<uint32_t>(word_addr(sc, kMsginWord)));
    for (unsigned i = 0; i < sp::esiop_script_patch_semaphore_count; i++)
        add(sp::esiop_script_patch_semaphore[i], static_cast<uint32_t>(word_addr(sc, kSemWord)));
    // Reselection sets SCNTL4 through the registers' memory window; a chip
    // without the register, or reached only by I/O ports, copies the byte
    // onto itself.
    const bus_addr_t scntl4 = (sc->sc_c.features & SF_BUS_ULTRA3) != 0 && sc->sc_c.sc_rmem
                                  ? sc->sc_c.sc_raddr + SIOP_SCNTL4
                                  : base + sp::esiop_script_entry_scntl4_byte;
    for (unsigned i = 0; i < sp::esiop_script_patch_scntl4_reg_count; i++)
        add(sp::esiop_script_patch_scntl4_reg[i], static_cast<uint32_t>(scntl4));
    // The second word of the instruction takes the field's offset within esiop_xfer. Taking it
    // from the struct keeps the script right when members move.
    esiop_script_write(sc, sp::esiop_script_entry_tlq_load / 4 + 1, offsetof(struct esiop_xfer, tlq));
    esiop_script_write(sc, sp::esiop_script_entry_saved_store / 4 + 1, offsetof(struct esiop_xfer, saved_offset));
    esiop_script_write(sc, kMsginWord, 0);
    esiop_script_write(sc, kSemWord, 0);
    // Boards with the activity LED get a register instruction at three entries, and its second
    // word is cleared. Without the feature the program's own words stay.
    if ((sc->sc_c.features & SF_CHIP_LED0) != 0) {
        esiop_script_write(sc, sp::esiop_script_entry_led_idle / 4, kLedOff);
        esiop_script_write(sc, sp::esiop_script_entry_led_sel / 4, kLedOn);
        esiop_script_write(sc, sp::esiop_script_entry_led_resel / 4, kLedOn);
        esiop_script_write(sc, sp::esiop_script_entry_led_idle / 4 + 1, 0);
        esiop_script_write(sc, sp::esiop_script_entry_led_sel / 4 + 1, 0);
        esiop_script_write(sc, sp::esiop_script_entry_led_resel / 4 + 1, 0);
    }
    // The four MOVE immediates at `entry` load the bytes of `addr`.
    auto or_bytes = [sc](uint32_t entry, bus_addr_t addr) {
        // Each instruction is two words long and carries its immediate in bits 8 to 15. For the
        // address 0x12345678 the first gets 0x78 and the fourth 0x12. The OR depends on zero
        // immediates in the fresh copy.
        for (uint32_t i = 0; i < 4; i++) {
            const uint32_t w = entry / 4 + 2 * i;
            esiop_script_write(sc, w, esiop_script_read(sc, w) | ((static_cast<uint32_t>(addr) >> (8 * i)) & 0xff) << 8);
        }
    };

    // The host index and the script's slot register both restart at 0. From here the two walk the
    // ring in the same order, so they must be reset together.
    for (uint32_t i = 0; i < ESIOP_NSLOTS; i++) esiop_script_write(sc, kShedWord + i, ESIOP_SLOT_FREE);
    sc->sc_currschedslot = 0;
    wr1(sc, ESIOP_REG_SLOTI, 0);
    wr4(sc, ESIOP_REG_SLOTA, static_cast<uint32_t>(word_addr(sc, kShedWord)));
    // The ring's start is also built into the reload code, beside the copy in the address
    // register, which moves on as slots are used.
    or_bytes(sp::esiop_script_entry_slot_reload, word_addr(sc, kShedWord));

    // Zero marks an empty done slot. A real entry has valid bits set and so cannot be zero.
    for (int i = 0; i < ESIOP_NDONE; i++) sc->sc_done_slots[i] = 0;
    done_sync(sc, 0, kTagTableBytes, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    sc->sc_done_slot = 0;
    const bus_addr_t done = sc->sc_done_tbl->tbl_dsa;
    wr1(sc, ESIOP_REG_DONEI, 0);
    wr4(sc, ESIOP_REG_DONEA, static_cast<uint32_t>(done));
    or_bytes(sp::esiop_script_entry_done_reload, done);

    // With no valid bits set, an interrupt before the first selection finds no command instead of
    // an old one.
    wr4(sc, ESIOP_REG_TLQ, 0);
    or_bytes(sp::esiop_script_entry_ttbl_load, word_addr(sc, kTargetTableWord));
    // Clears the whole target table first, then registers the targets already known. At attach
    // there are none, while after a bus reset this gives them new LUN tables.
    for (int t = 0; t < ntargets; t++) esiop_script_write(sc, kTargetTableWord + static_cast<uint32_t>(t), 0);
    for (int t = 0; t < ntargets; t++)
        if (sc->sc_c.targets[t] != nullptr) esiop_target_register(sc, static_cast<uint32_t>(t));

    script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    // The script starts last, once its memory has been synced, as it reads the rings and tables
    // right away.
    restart(sc, sp::esiop_script_entry_start);
}

// Takes the next ESIOP_LUNTBL_WORDS words of script memory for the target's LUN table. Word 0 is
// the target's id word and word 1 is zero, then each LUN has a pair: its untagged command and its
// tag table. LUN 3 thus uses words 8 and 9.
void esiop_target_register(struct esiop_softc* sc, uint32_t target) {
    struct esiop_target* et = target_of(sc, static_cast<int>(target));
    if (et == nullptr) return;
    et->lun_table_offset = sc->sc_free_offset;
    sc->sc_free_offset += ESIOP_LUNTBL_WORDS;
    const uint32_t lt = et->lun_table_offset;
    esiop_script_write(sc, lt, et->target_c.id);
    esiop_script_write(sc, lt + 1, 0);
    for (int l = 0; l < ESIOP_NLUN; l++) {
        struct esiop_lun* el = et->esiop_lun[l];
        esiop_script_write(sc, lt + 2 + 2 * static_cast<uint32_t>(l), 0);
        // Tag tables handed out earlier survive a reset, so their addresses are put back. A zero
        // stands for a LUN without one.
        esiop_script_write(sc, lt + 3 + 2 * static_cast<uint32_t>(l),
                           el != nullptr && el->lun_tagtbl != nullptr ? static_cast<uint32_t>(el->lun_tagtbl->tbl_dsa) : 0);
    }
    // The table is published after it has been filled, so the script cannot follow the pointer
    // into words not yet written.
    esiop_script_write(sc, sc->sc_target_table_offset + target, static_cast<uint32_t>(word_addr(sc, lt)));
    script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// Gives a LUN its tag table and may be called again without effect. The target must be registered
// already, because lun_table_offset locates the word to change. A LUN with no record is skipped,
// and run_xfer calls back here once it has made one.
void esiop_add_dev(struct esiop_softc* sc, int target, int lun) {
    struct esiop_target* et = target_of(sc, target);
    if (et == nullptr || lun < 0 || lun >= ESIOP_NLUN) return;
    struct esiop_lun* el = et->esiop_lun[lun];
    if (el == nullptr) return;
    if (el->lun_tagtbl != nullptr) return;
    if (sc->free_tagtbl == nullptr) esiop_moretagtbl(sc);
    struct esiop_dsatbl* t = free_tagtbls(sc).remove_head();
    if (t == nullptr) {
        // Without memory for a table the target loses tagging. Callers learn of it by finding
        // lun_tagtbl still null.
        et->target_c.flags &= ~TARF_TAG;
        return;
    }
    t->next = nullptr;
    el->lun_tagtbl = t;
    // The second word of the LUN's pair, the one esiop_target_register fills after a reset.
    esiop_script_write(sc, et->lun_table_offset + 3 + 2 * static_cast<uint32_t>(lun), static_cast<uint32_t>(t->tbl_dsa));
    script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// Frees the LUN record, so the caller must make sure that no command is still linked from it.
// intr_finish calls it after ending a failed probe.
void esiop_del_dev(struct esiop_softc* sc, int target, int lun) {
    struct esiop_target* et = target_of(sc, target);
    if (et == nullptr || lun < 0 || lun >= ESIOP_NLUN) return;
    // A tag table goes back to the free list rather than being lost.
    struct esiop_lun* el = et->esiop_lun[lun];
    if (el != nullptr && el->lun_tagtbl != nullptr) {
        free_tagtbls(sc).insert_tail(el->lun_tagtbl);
        // The table may soon serve another LUN, so the script must not be able to reach it through
        // this one.
        esiop_script_write(sc, et->lun_table_offset + 3 + 2 * static_cast<uint32_t>(lun), 0);
        script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
    kern_free(el);
    et->esiop_lun[lun] = nullptr;
}

// Writes the target's id word into its LUN table again. The script works from that copy, so a
// change made by a negotiation has no effect there until this has run.
void esiop_update_scntl3(struct esiop_softc* sc, struct siop_common_tgt* tgt) {
    auto* et = reinterpret_cast<struct esiop_target*>(tgt);
    esiop_script_write(sc, et->lun_table_offset, tgt->id);
    script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// Adds one block of commands: a header, an array of host records and one DMA page with their
// tables. On failure of an allocation everything taken so far is released and the pool stays as it
// was. The page must hold ESIOP_NCMDPB tables of kCbdTableBytes each.
void esiop_morecbd(struct esiop_softc* sc) {
    device_t dev = sc->sc_c.sc_dev;
    auto* cbd = static_cast<struct esiop_cbd*>(kern_malloc(sizeof(struct esiop_cbd), M_NONBLOCK | M_ZEROFILL));
    if (cbd == nullptr) {
        aprint_error_dev(dev, "can't allocate memory for command descriptors head\n");
        return;
    }
    cbd->cmds = static_cast<struct esiop_cmd*>(
        kern_malloc(sizeof(struct esiop_cmd) * ESIOP_NCMDPB, M_NONBLOCK | M_ZEROFILL));
    if (cbd->cmds == nullptr) {
        aprint_error_dev(dev, "can't allocate memory for command descriptors\n");
        kern_free(cbd);
        return;
    }
    void* kva = nullptr;
    int error = siop_dma_page_alloc(&sc->sc_c, "cbd", nullptr, &cbd->seg, &kva, &cbd->xferdma);
    if (error != 0) {
        kern_free(cbd->cmds);
        kern_free(cbd);
        return;
    }
    cbd->xfers = static_cast<struct esiop_xfer*>(kva);
    {
        int added = 0;
        for (int i = 0; i < ESIOP_NCMDPB; i++) {
            struct esiop_cmd* cmd = &cbd->cmds[i];
            // A command whose maps cannot be made ends the loop, and those before it remain
            // usable. If the fifth one fails, four have been added.
            if (siop_cmd_maps_create(&sc->sc_c, &cmd->cmd_c, kDataMapBytes) != 0) break;
            cmd->cmd_c.siop_sc = &sc->sc_c;
            cmd->esiop_cbdp = cbd;
            struct esiop_xfer* x = &cbd->xfers[i];
            memset(x, 0, sizeof *x);
            cmd->cmd_c.siop_tables = &x->siop_tables;
            // The same position seen from both sides: table i in the CPU's mapping and i *
            // kCbdTableBytes beyond the page's bus address.
            cmd->cmd_c.dsa = cbd->xferdma->dm_segs[0].ds_addr + static_cast<bus_addr_t>(kCbdTableBytes * i);
            const uint32_t dsa = static_cast<uint32_t>(cmd->cmd_c.dsa);
            siop_table_init(&sc->sc_c, &x->siop_tables, dsa);
            x->saved_offset = htoc(sc, ESIOP_NO_SAVED_OFFSET);
            table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            {
                // Interrupts are held off just for the list insertion. The command must be
                // complete by now, since it can be taken as soon as the scope ends.
                splbio_scope s;
                free_cmd(sc, cmd);
            }
            added++;
        }
        // The page can be freed only if no command was queued, because queued commands point into
        // it.
        if (added == 0) goto bad_unload;
        // Commands already on the free list stay there with their page.
        cbd->next = sc->cmds;
        sc->cmds = cbd;
        // Raises the midlayer's limit by the number of commands really added, so that it does not
        // count on the ones that failed.
        sc->sc_c.sc_adapt.adapt_openings += added;
        return;
    }
bad_unload:
    siop_dma_page_free(&sc->sc_c, &cbd->seg, kva, cbd->xferdma);
    kern_free(cbd->cmds);
    kern_free(cbd);
}

// Splits one DMA page into ESIOP_NTPB tag tables and puts them on the free list. It reports no
// result: callers look at the list afterwards, which is unchanged on failure.
void esiop_moretagtbl(struct esiop_softc* sc) {
    device_t dev = sc->sc_c.sc_dev;
    auto* blk =
        static_cast<struct esiop_dsatblblk*>(kern_malloc(sizeof(struct esiop_dsatblblk), M_NONBLOCK | M_ZEROFILL));
    if (blk == nullptr) {
        aprint_error_dev(dev, "can't allocate memory for tag DSA table block\n");
        return;
    }
    blk->tbls = static_cast<struct esiop_dsatbl*>(
        kern_malloc(sizeof(struct esiop_dsatbl) * ESIOP_NTPB, M_NONBLOCK | M_ZEROFILL));
    if (blk->tbls == nullptr) {
        aprint_error_dev(dev, "can't allocate memory for command descriptors\n");
        kern_free(blk);
        return;
    }
    void* kva = nullptr;
    int error = siop_dma_page_alloc(&sc->sc_c, "tbl", "tbls", &blk->seg, &kva, &blk->blkmap);
    if (error != 0) {
        kern_free(blk->tbls);
        kern_free(blk);
        return;
    }
    for (int i = 0; i < ESIOP_NTPB; i++) {
        struct esiop_dsatbl* t = &blk->tbls[i];
        t->tblblk = blk;
        // One offset places the table in the CPU mapping, in bus space and in the map that
        // tagtbl_sync uses, so the three cannot drift apart.
        t->tbl_offset = static_cast<bus_size_t>(kTagTableBytes * i);
        t->tbl = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(kva) + t->tbl_offset);
        t->tbl_dsa = blk->blkmap->dm_segs[0].ds_addr + t->tbl_offset;
        // An unused entry holds its own tag number, in the chip's byte order. run_xfer replaces it
        // with a command's bus address when the tag is used.
        for (int w = 0; w < ESIOP_NTAG; w++) t->tbl[w] = htoc(sc, static_cast<uint32_t>(w));
        tagtbl_sync(sc, t, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        splbio_scope s;
        free_tagtbls(sc).insert_tail(t);
    }
    {
        splbio_scope s;
        blk->next = sc->tag_tblblk;
        sc->tag_tblblk = blk;
    }
}

// ---- Requests.

void esiop_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg) {
    struct esiop_softc* sc = sc_of(chan);
    switch (req) {
        case AREQ_RUN_XFER:
            run_xfer(sc, static_cast<struct scsipi_xfer*>(arg));
            return;
        case AREQ_GROW_RESOURCES:
            esiop_morecbd(sc);
            return;
        case AREQ_SET_XFER_MODE:
            set_xfer_mode(sc, static_cast<struct scsipi_xfer_mode*>(arg));
            return;
        // Other requests are dropped without an answer.
        default:
            return;
    }
}

namespace {

// Records which features the target may use. Nothing is sent to the target here, and flags are
// added but not removed. Wide and DT also need support in the chip, so asking for them on a lesser
// chip changes no flag.
void set_xfer_mode(struct esiop_softc* sc, struct scsipi_xfer_mode* xm) {
    if (xm->xm_target < 0 || xm->xm_target >= sc->sc_c.sc_chan.chan_ntargets) return;
    struct esiop_target* et = target_of(sc, xm->xm_target);
    if (et == nullptr) return;
    splbio_scope s;
    struct siop_common_tgt* tgt = &et->target_c;
    if ((xm->xm_mode & PCAP_TAGGED) != 0) {
        tgt->flags |= TARF_TAG;
        // Prepares tables just for LUNs the midlayer knows. Those without a record here yet get
        // theirs with their first tagged command.
        for (int l = 0; l < sc->sc_c.sc_chan.chan_nluns && l < ESIOP_NLUN; l++)
            if (scsipi_lookup_periph(&sc->sc_c.sc_chan, xm->xm_target, l) != nullptr)
                esiop_add_dev(sc, xm->xm_target, l);
    }
    if ((xm->xm_mode & PCAP_WIDE16) != 0 && (sc->sc_c.features & SF_BUS_WIDE) != 0) tgt->flags |= TARF_WIDE;
    if ((xm->xm_mode & PCAP_SYNC) != 0) tgt->flags |= TARF_SYNC;
    if ((xm->xm_mode & PCAP_DT) != 0 && (sc->sc_c.features & SF_CHIP_DT) != 0) tgt->flags |= TARF_DT;
    // Leaves the target asynchronous with its negotiation still to come. It also ends the NEG_INIT
    // state, in which intr_finish takes a selection time-out for an absent device and removes the
    // LUN.
    if ((xm->xm_mode & (PCAP_SYNC | PCAP_WIDE16 | PCAP_DT)) != 0 || tgt->status == NEG_INIT)
        tgt->status = TARST_ASYNC;
}

// Ends a request that did not reach the ring. Callers free the command first, so it is available
// if the midlayer sends another request from within scsipi_done.
void fail_xfer(struct scsipi_xfer* xs, scsipi_xfer_result_t e) {
    xs->error = e;
    scsipi_done(xs);
}

// Carries a request from the midlayer to the ring, all at splbio. Up to the data map load an error
// frees the command and fails the request directly. After that, esiop_scsicmd_end has to do it, as
// there may be a data map to unload.
void run_xfer(struct esiop_softc* sc, struct scsipi_xfer* xs) {
    splbio_scope s;
    // Collecting finished commands first can free a record for this request. Ending one may lead
    // the midlayer back into run_xfer, and the flag keeps that nested call from draining the ring
    // again.
    if ((sc->sc_flags & SCF_CHAN_ADONE) == 0) {
        sc->sc_flags |= SCF_CHAN_ADONE;
        esiop_checkdone(sc);
        sc->sc_flags &= ~SCF_CHAN_ADONE;
    }
    struct scsipi_periph* periph = xs->xs_periph;
    const int target = periph->periph_target, lun = periph->periph_lun;
    struct esiop_cmd* cmd = take_cmd(sc);
    if (cmd == nullptr) {
        fail_xfer(xs, XE_RESOURCE_SHORTAGE);
        return;
    }
    // These numbers index the target and LUN arrays below, so they are tested before use.
    if (target < 0 || target >= sc->sc_c.sc_chan.chan_ntargets || lun < 0 || lun >= ESIOP_NLUN) {
        free_cmd(sc, cmd);
        fail_xfer(xs, XE_DRIVER_FAILURE);
        return;
    }
    struct esiop_target* et = target_of(sc, target);
    if (et == nullptr) {
        et = static_cast<struct esiop_target*>(kern_malloc(sizeof(struct esiop_target), M_NONBLOCK | M_ZEROFILL));
        if (et == nullptr) {
            aprint_error_dev(sc->sc_c.sc_dev, "can't malloc memory for target %d\n", target);
            free_cmd(sc, cmd);
            fail_xfer(xs, XE_RESOURCE_SHORTAGE);
            return;
        }
        sc->sc_c.targets[target] = &et->target_c;
        // NEG_INIT marks a target still being probed. A selection time-out in this state makes
        // intr_finish drop the LUN record again.
        et->target_c.status = NEG_INIT;
        et->target_c.flags = 0;
        // The clock divider goes in the top byte and the target number in the next. With a divider
        // of 5, target 3 gives 0x05030000.
        et->target_c.id = static_cast<uint32_t>(sc->sc_c.clock_div) << 24 | static_cast<uint32_t>(target) << 16;
        esiop_target_register(sc, static_cast<uint32_t>(target));
    }
    // The record stays in place if a later step fails, and the next request for this LUN finds it.
    if (et->esiop_lun[lun] == nullptr) {
        et->esiop_lun[lun] = static_cast<struct esiop_lun*>(kern_malloc(sizeof(struct esiop_lun), M_NONBLOCK | M_ZEROFILL));
        if (et->esiop_lun[lun] == nullptr) {
            aprint_error_dev(sc->sc_c.sc_dev, "can't alloc esiop_lun for target %d lun %d\n", target, lun);
            free_cmd(sc, cmd);
            fail_xfer(xs, XE_RESOURCE_SHORTAGE);
            return;
        }
    }
    struct esiop_lun* el = et->esiop_lun[lun];
    // A LUN met after tagging was switched on gets its tag table here.
    if (xs->xs_tag_type != 0 && el->lun_tagtbl == nullptr) esiop_add_dev(sc, target, lun);
    // Still no table means memory ran out. A tagged command cannot go out without one, because the
    // script would not find it on reconnection.
    if (xs->xs_tag_type != 0 && el->lun_tagtbl == nullptr) {
        free_cmd(sc, cmd);
        fail_xfer(xs, XE_RESOURCE_SHORTAGE);
        return;
    }
    cmd->cmd_c.siop_target = &et->target_c;
    cmd->cmd_c.xs = xs;
    cmd->cmd_c.flags = 0;
    cmd->cmd_c.resid = 0;
    cmd->cmd_c.status = CMDST_READY;
    bus_dma_tag_t dmat = sc->sc_c.sc_dmat;
    if (!siop_cdb_load(&cmd->cmd_c)) {
        aprint_error_dev(sc->sc_c.sc_dev, "unable to load cmd DMA map: %d\n", EINVAL);
        free_cmd(sc, cmd);
        fail_xfer(xs, XE_DRIVER_FAILURE);
        return;
    }
    const bool data = (xs->xs_control & (XC_DATA_IN | XC_DATA_OUT)) != 0;
    if (data) {
        // The load must not sleep at splbio, hence BUS_DMA_NOWAIT. EAGAIN is taken as a passing
        // shortage that the midlayer may retry, and other errors fail the request.
        const int error = bus_dmamap_load(dmat, cmd->cmd_c.dmamap_data, xs->data, static_cast<bus_size_t>(xs->datalen),
                                          nullptr,
                                          BUS_DMA_NOWAIT | BUS_DMA_STREAMING |
                                              ((xs->xs_control & XC_DATA_IN) != 0 ? BUS_DMA_READ : BUS_DMA_WRITE));
        if (error != 0) {
            aprint_error_dev(sc->sc_c.sc_dev, "unable to load data DMA map: %d\n", error);
            free_cmd(sc, cmd);
            fail_xfer(xs, error == EAGAIN ? XE_RESOURCE_SHORTAGE : XE_DRIVER_FAILURE);
            return;
        }
        bus_dmamap_sync(dmat, cmd->cmd_c.dmamap_data, 0, cmd->cmd_c.dmamap_data->dm_mapsize,
                        (xs->xs_control & XC_DATA_IN) != 0 ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
    }

    // The value -1 stands for untagged throughout the driver, since 0 is a valid tag.
    cmd->cmd_c.tag = xs->xs_tag_type != 0 ? xs->xs_tag_id : -1;
    siop_setuptables(&cmd->cmd_c);
    struct esiop_xfer* x = xfer_of(cmd);
    // Clears what the record's previous use may have left, which would otherwise be taken for this
    // command's residue offset.
    x->saved_offset = htoc(sc, ESIOP_NO_SAVED_OFFSET);
    // Target, LUN and tag take a byte each, above the flags. Target 3, LUN 1, tag 5 gives
    // 0x05010300 plus the flag bits. The same word later comes back through the done ring.
    uint32_t tlq = ESIOP_TLQ_TARGET_VALID | ESIOP_TLQ_LUN_VALID | static_cast<uint32_t>(target) << 8 |
                   static_cast<uint32_t>(lun) << 16;
    if (cmd->cmd_c.tag >= 0) tlq |= ESIOP_TLQ_TAG_VALID | static_cast<uint32_t>(cmd->cmd_c.tag) << 24;
    if ((xs->xs_control & XC_DATA_IN) != 0) tlq |= ESIOP_TLQ_IN;
    if ((xs->xs_control & XC_DATA_OUT) != 0) tlq |= ESIOP_TLQ_OUT;
    x->tlq = htoc(sc, tlq);
    table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);

    const uint32_t slot = kShedWord + static_cast<uint32_t>(sc->sc_currschedslot);
    script_sync(sc, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    if ((sread(sc, slot) & ESIOP_SLOT_FREE) == 0) {
        // Ring full: the midlayer retries once the script frees a slot.
        scsipi_channel_freeze(&sc->sc_c.sc_chan, 1);
        sc->sc_flags |= SCF_CHAN_NOSLOT;
        // Clears the slot bit so that its next appearance means a slot was freed after this point.
        // An old bit would thaw the channel while the ring is still full.
        esiop_script_write(sc, kSemWord, esiop_script_read(sc, kSemWord) & ~ESIOP_SEM_SLOT);
        script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        xs->error = XE_REQUEUE;
        // 0xfe is the driver's own status: it makes esiop_scsicmd_end keep the error set here.
        xs->status = 0xfe;
        esiop_scsicmd_end(cmd, 0);
        return;
    }
    // An untagged command has the LUN to itself, so nothing else may be started beside it.
    if (el->active != nullptr) panic("esiop_start: tagged cmd while untagged running");
    if (cmd->cmd_c.status != CMDST_READY) panic("esiop_start: bad status");
    // Set before the script can see the command, because intr_script refuses interrupts for one
    // that is not active.
    cmd->cmd_c.status = CMDST_ACTIVE;
    if (cmd->cmd_c.tag < 0) {
        el->active = cmd;
        // The lookup entry comes before the ring slot. Once started, the target may disconnect and
        // reconnect, and the script then has to find the command through this word.
        swrite(sc, et->lun_table_offset + 2 + 2 * static_cast<uint32_t>(lun), static_cast<uint32_t>(cmd->cmd_c.dsa));
    } else {
        el->tactive[cmd->cmd_c.tag] = cmd;
        el->lun_tagtbl->tbl[cmd->cmd_c.tag] = htoc(sc, static_cast<uint32_t>(cmd->cmd_c.dsa));
        tagtbl_sync(sc, el->lun_tagtbl, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
    // Hands the command over by replacing the free mark with its bus address. The flag bits of a
    // slot must be clear in that address, or the slot would read as free or skipped.
    swrite(sc, slot, static_cast<uint32_t>(cmd->cmd_c.dsa));
    script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    const bool poll = (xs->xs_control & XC_POLL) != 0;
    if (!poll) callout_reset(&xs->xs_callout, ms_to_ticks(xs->timeout), esiop_timeout, cmd);
    // SIGP wakes a script that is waiting for a reselection, so it looks at the ring again.
    wr1(sc, SIOP_ISTAT, ISTAT_SIGP);
    // The host moves on one slot per command and wraps to 0 after the last, as the script does.
    sc->sc_currschedslot = (sc->sc_currschedslot + 1) % ESIOP_NSLOTS;
    if (!poll) return;

    // Polled: the command's own time-out bounds the wait; then a bus reset
    // ends it, by the reset interrupt or, on a chip that no longer
    // interrupts, by the recovery run here.
    int waited = 0;
    // Each pass waits one millisecond, so a time-out of 10000 allows about ten seconds. A zero or
    // negative value still gets one pass.
    const int limit = xs->timeout > 0 ? xs->timeout : 1;
    while ((xs->xs_status & XST_DONE) == 0 && waited < limit) {
        delay(1000);
        esiop_intr(sc);
        waited++;
    }
    if ((xs->xs_status & XST_DONE) != 0) return;
    print_addr(sc, xs);
    kern::printf("polled command timeout\n");
    // Makes esiop_handle_reset report XE_TIMEOUT for this command, while the others it ends get
    // XE_RESET.
    cmd->cmd_c.flags |= CMDFL_TIMEOUT;
    siop_resetbus(&sc->sc_c);
    for (int i = 0; i < kPollResetMs && (xs->xs_status & XST_DONE) == 0; i++) {
        delay(1000);
        esiop_intr(sc);
    }
    if ((xs->xs_status & XST_DONE) == 0) esiop_handle_reset(sc);
}

}  // namespace

// ---- Completion.

void esiop_checkdone(struct esiop_softc* sc) {
    script_sync(sc, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    const uint32_t sem = sread(sc, kSemWord);
    // The script's semaphore update and ours are not atomic: a post that
    // lands between our read and write-back loses its bit, so the next
    // slot is looked at even without it.  Without the bit there is
    // nothing to write back.
    if ((sem & ESIOP_SEM_DONE) != 0) {
        swrite(sc, kSemWord, sem & ~ESIOP_SEM_DONE);
        script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    }
    // Undoes the freeze made in run_xfer when the ring was full. The flag ensures one thaw for one
    // freeze.
    if ((sc->sc_flags & SCF_CHAN_NOSLOT) != 0 && (sem & ESIOP_SEM_SLOT) != 0) {
        sc->sc_flags &= ~SCF_CHAN_NOSLOT;
        scsipi_channel_thaw(&sc->sc_c.sc_chan, 1);
    }
    if ((sem & ESIOP_SEM_DONE) == 0) {
        done_sync(sc, 4 * sc->sc_done_slot, 4, BUS_DMASYNC_POSTREAD);
        if (sc->sc_done_slots[sc->sc_done_slot] == 0) return;
    }
    done_sync(sc, 0, kTagTableBytes, BUS_DMASYNC_POSTREAD);
    bool consumed = false;
    // The bound limits a call to one trip round the ring, even if the script keeps posting
    // meanwhile. An empty slot ends it sooner.
    for (int n = 0; n < ESIOP_NDONE; n++) {
        const uint32_t tlq = ctoh(sc, sc->sc_done_slots[sc->sc_done_slot]);
        if (tlq == 0) break;
        // The slot is emptied and the index moved before the command ends. Ending it can re-enter
        // this function through scsipi_done and run_xfer, and the nested call must carry on at the
        // next slot.
        sc->sc_done_slots[sc->sc_done_slot] = 0;
        sc->sc_done_slot = (sc->sc_done_slot + 1) % ESIOP_NDONE;
        consumed = true;
        struct esiop_lun* el = nullptr;
        struct esiop_cmd* cmd = lookup_tlq(sc, tlq, &el);
        // An entry that names no known command is used up all the same, or it would block the
        // ring.
        if (cmd == nullptr) continue;
        table_sync(cmd, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
        struct esiop_xfer* x = xfer_of(cmd);
        cmd->cmd_c.xs->status = static_cast<uint8_t>(ctoh(sc, x->siop_tables.status));
        // Must come before the command is ended, since the record can be reused at once and the
        // LUN would then point to another request's command.
        clear_lun_slot(el, cmd);
        // The offset sits in the second byte: 0x0300 gives 3. The special value means nothing was
        // saved and counts as 0.
        const uint32_t saved = ctoh(sc, x->saved_offset);
        esiop_scsicmd_end(cmd, saved == ESIOP_NO_SAVED_OFFSET ? 0 : static_cast<int>((saved >> 8) & 0xff));
    }
    if (consumed) done_sync(sc, 0, kTagTableBytes, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// The common end of a command. It turns the status into a midlayer error, releases the data map,
// stops the time-out and frees the record. The caller must have cleared the LUN's pointer if the
// command was started, and must not touch the command afterwards.
void esiop_scsicmd_end(struct esiop_cmd* cmd, int offset) {
    struct esiop_softc* sc = reinterpret_cast<struct esiop_softc*>(cmd->cmd_c.siop_sc);
    struct scsipi_xfer* xs = cmd->cmd_c.xs;
    siop_update_resid(&cmd->cmd_c, offset);
    switch (xs->status) {
        case 0x00:
            xs->error = XE_NOERROR;
            break;
        // CHECK CONDITION. Commands for the same LUN that still wait in the ring are pulled back
        // too. They end through this function with 0xfe, so the recursion goes no deeper.
        case 0x02:
            xs->error = XE_BUSY;
            esiop_unqueue(sc, xs->xs_periph->periph_target, xs->xs_periph->periph_lun);
            break;
        case 0x08:
            xs->error = XE_BUSY;
            break;
        // QUEUE FULL (TASK SET FULL) is handled as busy and also counted.
        case 0x28:
            xs->error = XE_BUSY;
            esiop_stat_intr_qfull++;
            break;
        // The caller has already set the error, for example XE_REQUEUE or XE_RESET.
        case 0xfe:
            break;
        case 0xff:
            xs->error = XE_SELTIMEOUT;
            break;
        default:
            scsi_print_addr(xs->xs_periph);
            kern::printf("invalid status code %d\n", xs->status);
            xs->error = XE_DRIVER_FAILURE;
            break;
    }
    bus_dma_tag_t dmat = sc->sc_c.sc_dmat;
    if ((xs->xs_control & (XC_DATA_IN | XC_DATA_OUT)) != 0) {
        // The sync makes the data visible to the CPU and must come before the unload, which gives
        // up the mapping.
        bus_dmamap_sync(dmat, cmd->cmd_c.dmamap_data, 0, cmd->cmd_c.dmamap_data->dm_mapsize,
                        (xs->xs_control & XC_DATA_IN) != 0 ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
        bus_dmamap_unload(dmat, cmd->cmd_c.dmamap_data);
    }
    // Polled commands had no callout started.
    if ((xs->xs_control & XC_POLL) == 0) callout_stop(&xs->xs_callout);
    // A null xs tells a late esiop_timeout that there is nothing left to do. The record is freed
    // before scsipi_done, so a request made from there can take it.
    cmd->cmd_c.xs = nullptr;
    free_cmd(sc, cmd);
    scsipi_done(xs);
}

// Pulls back the LUN's tagged commands that the script has not started. Those are the ones whose
// bus address still stands in a ring slot. One that is running or disconnected has no such slot
// and is left to finish.
void esiop_unqueue(struct esiop_softc* sc, int target, int lun) {
    struct esiop_target* et = target_of(sc, target);
    if (et == nullptr || lun < 0 || lun >= ESIOP_NLUN) return;
    struct esiop_lun* el = et->esiop_lun[lun];
    if (el == nullptr) return;
    script_sync(sc, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    for (int tag = 0; tag < ESIOP_NTAG; tag++) {
        struct esiop_cmd* cmd = el->tactive[tag];
        if (cmd == nullptr) continue;
        const uint32_t dsa = static_cast<uint32_t>(cmd->cmd_c.dsa);
        for (uint32_t s = 0; s < ESIOP_NSLOTS; s++) {
            if (esiop_script_read(sc, kShedWord + s) != dsa) continue;
            // The slot keeps its place and gets a skip mark instead of turning free, so the script
            // can step over it in ring order.
            esiop_script_write(sc, kShedWord + s, dsa | ESIOP_SLOT_SKIP);
            cmd->cmd_c.xs->error = XE_REQUEUE;
            cmd->cmd_c.xs->status = 0xfe;
            el->tactive[tag] = nullptr;
            esiop_scsicmd_end(cmd, 0);
            break;
        }
    }
    script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
}

// Turns a tagged command into the LUN's untagged one after the target refused its tag message. It
// returns -1 if the LUN is unknown or already has an untagged command, and the caller then resets
// the bus.
int esiop_handle_qtag_reject(struct esiop_cmd* cmd) {
    struct esiop_softc* sc = reinterpret_cast<struct esiop_softc*>(cmd->cmd_c.siop_sc);
    struct scsipi_periph* p = cmd->cmd_c.xs->xs_periph;
    const int target = p->periph_target, lun = p->periph_lun;
    // The message went out as IDENTIFY, tag type, tag number, so the tag is the third byte.
    const int tag = cmd->cmd_c.siop_tables->msg_out[2];
    auto* et = reinterpret_cast<struct esiop_target*>(cmd->cmd_c.siop_target);
    struct esiop_lun* el = lun_of(cmd);
    if (el == nullptr) return -1;
    if (el->active != nullptr) {
        aprint_error_dev(sc->sc_c.sc_dev, "untagged command already running for target %d lun %d (status %d)\n",
                         target, lun, el->active->cmd_c.status);
        return -1;
    }
    if (el->tactive[tag] == cmd) el->tactive[tag] = nullptr;
    el->active = cmd;
    cmd->cmd_c.flags &= ~CMDFL_TAG;
    cmd->cmd_c.tag = -1;
    // The script looks in this word when the target reconnects without a tag.
    esiop_script_write(sc, et->lun_table_offset + 2 + 2 * static_cast<uint32_t>(lun),
                       static_cast<uint32_t>(cmd->cmd_c.dsa));
    script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    return 0;
}

// ---- Interrupts.

namespace {

// What the handlers of one interrupt share: the command the chip names in
// T/L/Q, and what the causes tested so far have found.
struct esiop_intr_state {
    struct esiop_softc* sc;
    const char* name;
    uint8_t istat;
    // -1 marks a field whose valid bit was clear in the chip's register.
    int t = -1, l = -1, q = -1;
    struct esiop_lun* el = nullptr;
    struct esiop_cmd* cmd = nullptr;
    struct esiop_target* et = nullptr;
    struct scsipi_xfer* xs = nullptr;
    struct esiop_xfer* x = nullptr;
    // Where the script stopped, as a byte offset from its start, for use in messages.
    unsigned dsp_rel = 0;
    uint8_t dstat = 0;
    // A fault has been seen but the SCSI causes are still to be tested. Those handlers then reset
    // the bus instead of resuming the script.
    bool need_reset = false;
    bool script_int = false;
};

// How a cause's handler leaves the interrupt: on to the next cause, done,
// or with the command finished.
enum class intr_step { next, done, finish };

void intr_find_cmd(esiop_intr_state& s) {
    struct esiop_softc* sc = s.sc;
    const uint32_t tlq = rd4(sc, ESIOP_REG_TLQ);
    s.t = (tlq & ESIOP_TLQ_TARGET_VALID) != 0 ? static_cast<int>(ESIOP_TLQ_T(tlq)) : -1;
    s.l = (tlq & ESIOP_TLQ_LUN_VALID) != 0 ? static_cast<int>(ESIOP_TLQ_L(tlq)) : -1;
    s.q = (tlq & ESIOP_TLQ_TAG_VALID) != 0 ? static_cast<int>(ESIOP_TLQ_Q(tlq)) : -1;
    if (s.t >= 0 && s.t < sc->sc_c.sc_chan.chan_ntargets && s.l >= 0 && s.l < sc->sc_c.sc_chan.chan_nluns) {
        // Set even when no command is found, so the error handlers can still change the target's
        // flags.
        s.et = target_of(sc, s.t);
        s.cmd = lookup_tlq(sc, tlq, &s.el);
    }
    if (s.cmd != nullptr) {
        s.xs = s.cmd->cmd_c.xs;
        s.x = xfer_of(s.cmd);
        // The chip may have written status and message bytes, so the tables are synced before a
        // handler reads them.
        table_sync(s.cmd, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    }
}

// The DMA interrupt: an abort, a single step, a DMA fault, or the script's
// own interrupt (handled after the SCSI causes).
intr_step intr_dma(esiop_intr_state& s) {
    struct esiop_softc* sc = s.sc;
    // Reading DSTAT clears the causes it reports, so the value is kept in the state for the
    // handlers that run later.
    const uint8_t dstat = s.dstat = rd1(sc, SIOP_DSTAT);
    if ((dstat & 0x10) != 0) {  // abort
        // Bit 0x80 means that the DMA FIFO is empty. If it is not, the leftover bytes are thrown
        // away before going on.
        if ((dstat & 0x80) == 0) siop_clearfifo(&sc->sc_c);
        siop_resetbus(&sc->sc_c);
        return intr_step::done;
    }
    if ((dstat & 0x08) != 0) {  // single step
        kern::printf("single step dsp 0x%08x dsa 0x08%x\n", s.dsp_rel, pu(rd4(sc, SIOP_DSA)));
        // Goes on to the next step only if nothing but the step and FIFO-empty bits are set and no
        // SCSI cause is pending.
        if ((dstat & ~0x88) == 0 && (s.istat & ISTAT_SIP) == 0) wr1(sc, SIOP_DCNTL, rd1(sc, SIOP_DCNTL) | 0x04);
        return intr_step::done;
    }
    if ((dstat & (0x01 | 0x02 | 0x20 | 0x40)) != 0) {
        kern::printf("%s: DMA IRQ:", s.name);
        if ((dstat & 0x01) != 0) kern::printf(" Illegal instruction");
        if ((dstat & 0x20) != 0) kern::printf(" bus fault");
        if ((dstat & 0x40) != 0) kern::printf(" parity");
        if ((dstat & 0x80) != 0)
            kern::printf(" DMA fifo empty");
        else
            siop_clearfifo(&sc->sc_c);
        kern::printf(", DSP=0x%x DSA=0x%x: ", s.dsp_rel, pu(rd4(sc, SIOP_DSA)));
        if (s.x != nullptr)
            kern::printf("T/L/Q=%d/%d/%d last msg_in=0x%x status=0x%x\n", s.t, s.l, s.q, s.x->siop_tables.msg_in[0],
                         pu(ctoh(sc, s.x->siop_tables.status)));
        else
            kern::printf(" current T/L/Q invalid\n");
        s.need_reset = true;
    }
    // With a SCSI cause pending as well, the reset is left to intr_scsi, which sees need_reset.
    // The wait leaves the chip time between reading DSTAT and the SCSI status registers.
    if ((s.istat & ISTAT_SIP) != 0) {
        delay(10);
    } else if (s.need_reset) {
        siop_resetbus(&sc->sc_c);
        return intr_step::done;
    } else if ((dstat & 0x04) != 0) {
        // The script's own interrupt is noted here and dealt with by intr_script.
        s.script_int = true;
    } else {
        kern::printf("esiop_intr: I shouldn't be there !\n");
        return intr_step::done;
    }
    return intr_step::next;
}

// A phase mismatch: a short transfer the script resumes after, or a reset.
intr_step intr_phase_mismatch(esiop_intr_state& s, uint8_t sstat1) {
    struct esiop_softc* sc = s.sc;
    struct esiop_cmd* cmd = s.cmd;
    if (cmd == nullptr) {
        aprint_error_dev(sc->sc_c.sc_dev, "phase mismatch without command\n");
        s.need_reset = true;
        return intr_step::next;
    }
    (void)rd1(sc, SIOP_DSTAT);
    // The resumed script reads its tables relative to DSA, so the register has to name this
    // command again.
    wr4(sc, SIOP_DSA, static_cast<uint32_t>(cmd->cmd_c.dsa));
    const uint8_t tlq0 = rd1(sc, ESIOP_REG_TLQ);
    // The low three bits give the phase the target changed to: 3 is status and 7 is message in. A
    // drive that ends a read early goes to 3, one that disconnects in mid-transfer goes to 7.
    const int phase = sstat1 & 0x07;
    if (phase == 3 || phase == 7) {
        if (phase == 3)
            esiop_stat_intr_shortxfer++;
        else
            esiop_stat_intr_xferdisc++;
        // The script sets this flag during a data transfer. With it set, siop_ma deals with the
        // part that did not move. Otherwise just the FIFO has to be emptied.
        if ((tlq0 & ESIOP_TLQ_DATA) != 0)
            siop_ma(&cmd->cmd_c);
        else if ((s.dstat & 0x80) == 0)
            siop_clearfifo(&sc->sc_c);
        // Cleared so that a later mismatch outside the data phase is not treated as a broken data
        // transfer.
        wr1(sc, ESIOP_REG_TLQ, tlq0 & ~ESIOP_TLQ_DATA);
        restart(sc, phase == 3 ? sp::esiop_script_entry_status_resume : sp::esiop_script_entry_msgin_resume);
        return intr_step::done;
    }
    aprint_error_dev(sc->sc_c.sc_dev, "unexpected phase mismatch %d\n", phase);
    s.need_reset = true;
    return intr_step::next;
}

// A selection timed out: the scheduler slot is freed and the command ends.
intr_step intr_selection_timeout(esiop_intr_state& s, uint16_t sist) {
    struct esiop_softc* sc = s.sc;
    // The script was still working on this slot, so the host has to move it on by hand. After slot
    // 5 the index becomes 6 and the address grows by 4, and after the last slot both go back to
    // the start.
    const uint32_t slot = rd1(sc, ESIOP_REG_SLOTI);
    esiop_script_write(sc, kShedWord + slot, ESIOP_SLOT_FREE);
    if (slot == ESIOP_NSLOTS - 1) {
        wr1(sc, ESIOP_REG_SLOTI, 0);
        wr4(sc, ESIOP_REG_SLOTA, static_cast<uint32_t>(word_addr(sc, kShedWord)));
    } else {
        wr1(sc, ESIOP_REG_SLOTI, static_cast<uint8_t>(slot + 1));
        wr4(sc, ESIOP_REG_SLOTA, rd4(sc, ESIOP_REG_SLOTA) + 4);
    }
    script_sync(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    if (s.cmd != nullptr) {
        // The command ends through intr_finish, which also restarts the script at the scheduler
        // with the slot registers set above.
        s.cmd->cmd_c.status = CMDST_DONE;
        s.xs->error = XE_SELTIMEOUT;
        return intr_step::finish;
    }
    kern::printf("%s: selection timeout without command, target %d (sdid 0x%x), slot %u\n", s.name, s.t,
                 rd1(sc, SIOP_SDID), pu(slot));
    if ((sist & 0x4) != 0) {
        kern::printf("unexpected disconnect without command\n");
        siop_resetbus(&sc->sc_c);
        return intr_step::done;
    }
    // The remaining handlers in intr_scsi see this flag and reset the bus.
    s.need_reset = true;
    return intr_step::next;
}

intr_step intr_unexpected_disconnect(esiop_intr_state& s) {
    struct esiop_softc* sc = s.sc;
    if (s.cmd == nullptr) {
        kern::printf("unexpected disconnect without command\n");
        siop_resetbus(&sc->sc_c);
        return intr_step::done;
    }
    // If the loss is not accounted for here, the status is set to CHECK CONDITION. intr_finish
    // reads it back from the table, and esiop_scsicmd_end then treats the command as busy and
    // pulls back the LUN's waiting ones.
    if (siop_lost_command(&sc->sc_c, s.xs, &s.x->siop_tables)) {
        s.cmd->cmd_c.status = CMDST_DONE;
    } else {
        s.x->siop_tables.status = htoc(sc, 0x02);
    }
    return intr_step::finish;
}

// The bus changed its mode: a reset, or on to the script's interrupt, or
// the instruction it broke runs again.
intr_step intr_mode_change(esiop_intr_state& s) {
    struct esiop_softc* sc = s.sc;
    if (siop_modechange(&sc->sc_c) == 0 || s.need_reset) {
        siop_resetbus(&sc->sc_c);
        return intr_step::done;
    }
    if ((s.istat & ISTAT_DIP) != 0 && (s.dstat & 0x04) != 0) {
        s.script_int = true;
        return intr_step::next;
    }
    // DSP already points past the interrupted instruction, which is two words long. Stopped at
    // 0x108, the script runs again from 0x100.
    wr4(sc, SIOP_DSP, rd4(sc, SIOP_DSP) - 8);
    return intr_step::done;
}

// A SCSI interrupt no cause above took.
intr_step intr_scsi_unhandled(esiop_intr_state& s, uint16_t sist, uint8_t sstat1) {
    struct esiop_softc* sc = s.sc;
    if (s.need_reset) {
        siop_resetbus(&sc->sc_c);
        return intr_step::done;
    }
    kern::printf("unhandled scsi interrupt, sist=0x%x sstat1=0x%x DSA=0x%x DSP=0x%x\n", sist, sstat1,
                 pu(rd4(sc, SIOP_DSA)), s.dsp_rel);
    // Without a command there is nothing to end, so a bus reset is the way back to a known state.
    if (s.cmd == nullptr) {
        siop_resetbus(&sc->sc_c);
        return intr_step::done;
    }
    s.cmd->cmd_c.status = CMDST_DONE;
    s.xs->error = XE_SELTIMEOUT;
    return intr_step::finish;
}

// The SCSI interrupt, its causes in the order they are tested.
intr_step intr_scsi(esiop_intr_state& s) {
    struct esiop_softc* sc = s.sc;
    // SIST1 forms the high byte, so 0x400 below is bit 2 of SIST1. Reading the registers clears
    // the causes, so later tests use this value.
    const uint16_t sist = static_cast<uint16_t>(rd1(sc, SIOP_SIST0) | rd1(sc, SIOP_SIST1) << 8);
    const uint8_t sstat1 = rd1(sc, SIOP_SSTAT1);
    // A bus reset comes first because it ends the outstanding commands, after which the state
    // gathered for this interrupt is stale.
    if ((sist & 0x2) != 0) {
        esiop_handle_reset(sc);
        return intr_step::done;
    }
    if ((sist & 0x8) != 0) {
        print_addr(sc, s.xs);
        kern::printf("scsi gross error\n");
        // After a gross or parity error the target is no longer offered DT transfers. The bus
        // reset that follows leaves it to negotiate again.
        if (s.et != nullptr) s.et->target_c.flags &= ~TARF_DT;
        siop_resetbus(&sc->sc_c);
        return intr_step::done;
    }
    // A mismatch that could be resumed ends the interrupt here. If not, need_reset is set and the
    // tests below go on.
    if ((sist & 0x80) != 0 && !s.need_reset && intr_phase_mismatch(s, sstat1) == intr_step::done)
        return intr_step::done;
    if ((sist & 0x1) != 0) {
        print_addr(sc, s.xs);
        kern::printf("parity error\n");
        if (s.et != nullptr) s.et->target_c.flags &= ~TARF_DT;
        siop_resetbus(&sc->sc_c);
        return intr_step::done;
    }
    if ((sist & 0x400) != 0 && !s.need_reset) {
        const intr_step step = intr_selection_timeout(s, sist);
        if (step != intr_step::next) return step;
    }
    if ((sist & 0x4) != 0) return intr_unexpected_disconnect(s);
    if ((sist & 0x1000) != 0) return intr_mode_change(s);
    return intr_scsi_unhandled(s, sist, sstat1);
}

// The target rejected a message of ours: the message after IDENTIFY, or,
// when a tag message and a negotiation went out together, the
// negotiation, the last one sent.
intr_step intr_msg_reject(esiop_intr_state& s) {
    struct esiop_softc* sc = s.sc;
    struct esiop_cmd* cmd = s.cmd;
    struct siop_common_xfer* tb = &s.x->siop_tables;
    const int sent = static_cast<int>(ctoh(sc, tb->t_msgout.count));
    // IDENTIFY has bit 7 set and is skipped. Example: IDENTIFY, 0x20, tag and a five-byte SDTR
    // make 8 bytes, so i goes from 1 to 3 and the refused message is the SDTR. With just IDENTIFY
    // and the tag, 3 bytes were sent and i stays at the tag message.
    int i = (tb->msg_out[0] & 0x80) != 0 ? 1 : 0;
    if (tb->msg_out[i] >= 0x20 && tb->msg_out[i] <= 0x22 && sent > i + 2) i += 2;
    const int m = tb->msg_out[i];
    const int e = i + 2 < static_cast<int>(sizeof tb->msg_out) ? tb->msg_out[i + 2] : 0;
    struct siop_common_tgt* tgt = cmd->cmd_c.siop_target;
    // Answering this with yet another reject could go on without end, so the bus is reset.
    if (m == kMsgReject) {
        kern::printf("our reject message was rejected\n");
        siop_resetbus(&sc->sc_c);
        return intr_step::done;
    }
    if (m == kMsgExtended && e == kExtWdtr) {
        // Refusing the wide message does not rule out synchronous transfers, so that negotiation
        // is started next if the target may use it. The offset is capped at 31, so a chip limit of
        // 62 is offered as 31.
        if ((tgt->flags & TARF_SYNC) != 0) {
            tgt->status = TARST_SYNC_NEG;
            siop_sdtr_msg(&cmd->cmd_c, 0, sc->sc_c.st_minsync, sc->sc_c.maxoff < 31 ? sc->sc_c.maxoff : 31);
            table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            restart(sc, sp::esiop_script_entry_send_msgout);
        } else {
            tgt->status = TARST_OK;
            siop_update_xfer_mode(&sc->sc_c, s.t);
            restart(sc, sp::esiop_script_entry_ack_cont);
        }
        return intr_step::done;
    }
    if (m == kMsgExtended && (e == kExtSdtr || e == kExtPpr)) {
        // A target that refuses PPR is not offered it again.
        if (e == kExtPpr) tgt->flags &= ~TARF_DT;
        // Zero period and offset mean asynchronous transfers. TARST_OK closes the negotiation, so
        // it is not repeated with the next command.
        tgt->period = tgt->offset = 0;
        tgt->status = TARST_OK;
        siop_update_xfer_mode(&sc->sc_c, s.t);
        restart(sc, sp::esiop_script_entry_ack_cont);
        return intr_step::done;
    }
    if (m >= 0x20 && m <= 0x22) {
        // The target takes the command without its tag, so it goes on as the LUN's untagged
        // command.
        if (esiop_handle_qtag_reject(cmd) == -1) {
            siop_resetbus(&sc->sc_c);
            return intr_step::done;
        }
        // From now on the script and the done ring name it without its tag.
        wr1(sc, ESIOP_REG_TLQ, rd1(sc, ESIOP_REG_TLQ) & ~ESIOP_TLQ_TAG_VALID);
        s.x->tlq = htoc(sc, ctoh(sc, s.x->tlq) & ~static_cast<uint32_t>(ESIOP_TLQ_TAG_VALID));
        table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        restart(sc, sp::esiop_script_entry_ack_cont);
        return intr_step::done;
    }
    print_addr(sc, s.xs);
    if (m == kMsgExtended)
        kern::printf("scsi message reject, extended message sent was 0x%x\n", e);
    else
        kern::printf("scsi message reject, message sent was 0x%x\n", m);
    // Refusing some other message does not harm the command, so the script carries on with it.
    restart(sc, sp::esiop_script_entry_ack_cont);
    return intr_step::done;
}

// A message of the target's that the host refuses: MESSAGE REJECT goes
// out in its place.
intr_step intr_send_reject(esiop_intr_state& s) {
    struct siop_common_xfer* tb = &s.x->siop_tables;
    tb->msg_out[0] = kMsgReject;
    tb->t_msgout.count = htoc(s.sc, 1);
    table_sync(s.cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    restart(s.sc, sp::esiop_script_entry_send_msgout);
    return intr_step::done;
}

// A message-in byte the script hands to the host.
intr_step intr_msgin(esiop_intr_state& s) {
    struct esiop_softc* sc = s.sc;
    struct esiop_cmd* cmd = s.cmd;
    struct siop_common_xfer* tb = &s.x->siop_tables;
    // The script leaves the message byte it has just received in SFBR.
    const uint8_t msg = rd1(sc, SIOP_SFBR);
    if (msg == kMsgReject) return intr_msg_reject(s);
    if (msg == kMsgIgnWideResidue) {
        // This message has one more byte, which the script fetches through the same entry as
        // extended data. It arrives in msg_in[3], where intr_extmsgdata looks for it.
        tb->t_extmsgdata.count = htoc(sc, 1);
        table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        restart(sc, sp::esiop_script_entry_ext_data);
        return intr_step::done;
    }
    print_addr(sc, s.xs);
    kern::printf("unhandled message 0x%x\n", msg);
    return intr_send_reject(s);
}

// An extended message's length has come in: fetch its data, or refuse it.
intr_step intr_extmsg(esiop_intr_state& s) {
    struct esiop_softc* sc = s.sc;
    struct esiop_cmd* cmd = s.cmd;
    struct siop_common_xfer* tb = &s.x->siop_tables;
    const int len = tb->msg_in[1];
    // A length below 2 leaves no data after the message code, and no message handled here is that
    // short.
    if (len > kExtMsgMax || len < 2) {
        // Its bytes would not fit the message-in area: refused before they
        // arrive.
        if (len > kExtMsgMax) aprint_error_dev(sc->sc_c.sc_dev, "extended message too big (%d)\n", len);
        return intr_send_reject(s);
    }
    // The length includes the message code, which is already in. For an SDTR it is 3, which leaves
    // 2 bytes to fetch: period and offset.
    tb->t_extmsgdata.count = htoc(sc, static_cast<uint32_t>(len - 1));
    table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    restart(sc, sp::esiop_script_entry_ext_data);
    return intr_step::done;
}

// A whole extended message is in: a negotiation or a wide residue.
intr_step intr_extmsgdata(esiop_intr_state& s) {
    struct esiop_softc* sc = s.sc;
    struct esiop_cmd* cmd = s.cmd;
    struct siop_common_xfer* tb = &s.x->siop_tables;
    // Each negotiation routine says how to go on: SIOP_NEG_MSGOUT sends the answer in msg_out,
    // SIOP_NEG_ACK just accepts the message.
    int res;
    if (tb->msg_in[0] == kMsgIgnWideResidue) {
        if (tb->msg_in[3] != 1) kern::printf("MSG_IGN_WIDE_RESIDUE: bad len %d\n", tb->msg_in[3]);
        res = siop_iwr(&cmd->cmd_c);
        if (res != SIOP_NEG_MSGOUT && res != SIOP_NEG_ACK) panic("invalid retval from siop_iwr()");
    } else if (tb->msg_in[2] == kExtPpr) {
        res = siop_ppr_neg(&cmd->cmd_c);
        if (res != SIOP_NEG_MSGOUT && res != SIOP_NEG_ACK) panic("invalid retval from siop_ppr_neg()");
        // The negotiation may have changed the target's id word, so the script's copy is refreshed
        // before the script runs again.
        esiop_update_scntl3(sc, cmd->cmd_c.siop_target);
    } else if (tb->msg_in[2] == kExtWdtr) {
        res = siop_wdtr_neg(&cmd->cmd_c);
        if (res != SIOP_NEG_MSGOUT && res != SIOP_NEG_ACK) panic("invalid retval from siop_wdtr_neg()");
        esiop_update_scntl3(sc, cmd->cmd_c.siop_target);
    } else if (tb->msg_in[2] == kExtSdtr) {
        res = siop_sdtr_neg(&cmd->cmd_c);
        if (res != SIOP_NEG_MSGOUT && res != SIOP_NEG_ACK) panic("invalid retval from siop_sdtr_neg()");
        esiop_update_scntl3(sc, cmd->cmd_c.siop_target);
    } else {
        // An extended message of another kind is refused with a one-byte MESSAGE REJECT.
        tb->msg_out[0] = kMsgReject;
        tb->t_msgout.count = htoc(sc, 1);
        res = SIOP_NEG_MSGOUT;
    }
    if (res == SIOP_NEG_MSGOUT) {
        // The answer was written to the command's tables, which the chip reads by DMA, so they are
        // synced before the restart.
        table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        restart(sc, sp::esiop_script_entry_send_msgout);
    } else {
        restart(sc, sp::esiop_script_entry_ack_cont);
    }
    return intr_step::done;
}

// The script ended a command.
intr_step intr_cmd_done(esiop_intr_state& s) {
    struct esiop_cmd* cmd = s.cmd;
    // This is so when no command was found, or when intr_script dropped xs because the command was
    // not active.
    if (s.xs == nullptr) {
        kern::printf("%s: done without command\n", s.name);
        // The command record still goes back to the free list.
        if (cmd != nullptr && cmd->cmd_c.status != CMDST_FREE && cmd->cmd_c.xs != nullptr) {
            s.xs = cmd->cmd_c.xs;
            cmd->cmd_c.status = CMDST_DONE;
            return intr_step::finish;
        }
        // Nothing can be ended, but the script is halted and must be sent back to the scheduler.
        restart(s.sc, sp::esiop_script_entry_sched);
        return intr_step::done;
    }
    esiop_stat_intr_done++;
    cmd->cmd_c.status = CMDST_DONE;
    return intr_step::finish;
}

// An error code of the script: the command ends, or without one the bus
// is reset.
intr_step intr_script_error(esiop_intr_state& s) {
    if (s.xs == nullptr) {
        siop_resetbus(&s.sc->sc_c);
        return intr_step::done;
    }
    s.xs->error = XE_SELTIMEOUT;
    return intr_step::finish;
}

// The script's own interrupt, by its code.
intr_step intr_script(esiop_intr_state& s) {
    struct esiop_softc* sc = s.sc;
    struct esiop_cmd* cmd = s.cmd;
    const uint32_t irqcode = rd4(sc, SIOP_DSPS);
    // Codes with bit 0x80 clear concern a command and need an active one. A code with the bit set
    // is let through without one.
    if ((irqcode & 0x80) == 0) {
        if (cmd == nullptr) {
            kern::printf("script interrupt (0x%x) with invalid DSA !!!\n", pu(irqcode));
            siop_resetbus(&sc->sc_c);
            return intr_step::done;
        }
        if (cmd->cmd_c.status != CMDST_ACTIVE) {
            kern::printf("command with invalid status (IRQ code 0x%x current status %d) !\n", pu(irqcode),
                         cmd->cmd_c.status);
            // Marks the command as unusable for the code below. A_int_done still passes the next
            // test, so that intr_cmd_done can free the record, and the other codes of this group
            // end in a bus reset.
            s.xs = nullptr;
        }
    }
    if (s.xs == nullptr && irqcode != A_int_done && (irqcode & 0x80) == 0) {
        // Nothing to answer the target for.
        siop_resetbus(&sc->sc_c);
        return intr_step::done;
    }
    switch (irqcode) {
        case A_int_done:
            return intr_cmd_done(s);
        case A_int_msgin:
            return intr_msgin(s);
        case A_int_extmsgin:
            return intr_extmsg(s);
        case A_int_extmsgdata:
            return intr_extmsgdata(s);
        case A_int_disc:
            esiop_stat_intr_sdp++;
            // The target disconnected partway through its data. The tables are moved up to the
            // offset the script reached, and the saved offset is then cleared so that it is not
            // applied a second time.
            siop_sdp(&cmd->cmd_c, rd1(sc, ESIOP_REG_OFFSET));
            s.x->saved_offset = htoc(sc, ESIOP_NO_SAVED_OFFSET);
            table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            restart(sc, sp::esiop_script_entry_sched);
            return intr_step::done;
        case A_int_resfail:
            kern::printf("reselect failed\n");
            // No command is tied to a failed reselection, so the script just goes back to the
            // scheduler.
            restart(sc, sp::esiop_script_entry_sched);
            return intr_step::done;
        case A_int_err:
            kern::printf("error, DSP=0x%x\n", s.dsp_rel);
            return intr_script_error(s);
        case 0xff06:
            // A data phase the other way from the command's (or on one
            // without data): nothing moves; the bus reset ends it.
            print_addr(sc, s.xs);
            kern::printf("data phase in the wrong direction\n");
            siop_resetbus(&sc->sc_c);
            return intr_step::done;
        default:
            kern::printf("unknown irqcode %x\n", pu(irqcode));
            return intr_script_error(s);
    }
}

// The command is over: its status and residue to the midlayer, the script
// back to the scheduler.
int intr_finish(esiop_intr_state& s) {
    struct esiop_softc* sc = s.sc;
    struct esiop_cmd* cmd = s.cmd;
    struct scsipi_xfer* xs = cmd->cmd_c.xs;
    // Worked out before the command ends, because esiop_scsicmd_end drops xs and frees the record.
    // The target and LUN numbers are copied for the same reason.
    const bool probing = cmd->cmd_c.siop_target->status == NEG_INIT && xs->error == XE_SELTIMEOUT;
    const int pt = xs->xs_periph->periph_target, pl = xs->xs_periph->periph_lun;
    xs->status = static_cast<uint8_t>(ctoh(sc, s.x->siop_tables.status));
    clear_lun_slot(s.el, cmd);
    int offset = rd1(sc, ESIOP_REG_OFFSET);
    const uint32_t saved = ctoh(sc, s.x->saved_offset);
    // The live register wins over the saved value, which is used if the register reads 0. A saved
    // word of 0x0200 gives 2.
    if (offset == 0 && saved != ESIOP_NO_SAVED_OFFSET) offset = static_cast<int>((saved >> 8) & 0xff);
    esiop_scsicmd_end(cmd, offset);
    // No device answered the probe, so the LUN record made for it goes away. The command has been
    // unlinked and ended by now.
    if (probing) esiop_del_dev(sc, pt, pl);
    // The script has been halted since the interrupt, and other commands wait until it runs again.
    restart(sc, sp::esiop_script_entry_sched);
    return 1;
}

}  // namespace

// Handles one halting cause per call, after any number of on-the-fly interrupts. It returns 0 if
// the chip reports nothing, so a shared interrupt line can be passed on. The polling loop in
// run_xfer calls it too.
int esiop_intr(void* arg) {
    auto* sc = static_cast<struct esiop_softc*>(arg);
    int handled = 0;
    uint8_t istat;
    for (;;) {
        istat = rd1(sc, SIOP_ISTAT);
        if ((istat & (ISTAT_DIP | ISTAT_SIP | ISTAT_INTF)) == 0) return handled;
        esiop_stat_intr++;
        // Normal completions are collected before an error is looked at, so commands that had
        // already finished are not caught up in a bus reset.
        esiop_checkdone(sc);
        // An on-the-fly interrupt does not stop the script. Writing the bit back clears it, and
        // the loop then reads the register again in case another cause came in.
        if ((istat & ISTAT_INTF) != 0) {
            wr1(sc, SIOP_ISTAT, ISTAT_INTF);
            handled = 1;
            continue;
        }
        if ((istat & (ISTAT_DIP | ISTAT_SIP)) != 0) break;
    }
    // Clears the abort request once the chip has reported it as a DMA interrupt, with no SCSI
    // cause beside it.
    if ((istat & (ISTAT_ABRT | ISTAT_DIP)) == (ISTAT_ABRT | ISTAT_DIP) && (istat & ISTAT_SIP) == 0)
        wr1(sc, SIOP_ISTAT, 0);

    esiop_intr_state s{sc, device_xname(sc->sc_c.sc_dev), istat};
    intr_find_cmd(s);
    s.dsp_rel = rd4(sc, SIOP_DSP) - static_cast<uint32_t>(sc->sc_c.sc_scriptaddr);
    // The DMA causes come first, since they can end the interrupt or set need_reset and script_int
    // for the steps below.
    if ((istat & ISTAT_DIP) != 0 && intr_dma(s) == intr_step::done) return 1;
    if ((istat & ISTAT_SIP) != 0) {
        const intr_step step = intr_scsi(s);
        if (step == intr_step::done) return 1;
        if (step == intr_step::finish) return intr_finish(s);
    }
    if (s.script_int && intr_script(s) == intr_step::finish) return intr_finish(s);
    return 1;
}

void esiop_timeout(void* arg) {
    auto* cmd = static_cast<struct esiop_cmd*>(arg);
    struct esiop_softc* sc = reinterpret_cast<struct esiop_softc*>(cmd->cmd_c.siop_sc);
    splbio_scope s;
    // The command may have finished just before the callout ran, in which case its record is free
    // or has no xs.
    if (cmd->cmd_c.xs == nullptr || cmd->cmd_c.status == CMDST_FREE) return;
    if ((cmd->cmd_c.flags & CMDFL_TIMEOUT) != 0) {
        // The reset's interrupt never came: the chip is gone, so recover
        // here rather than leave every command waiting for ever.
        aprint_error_dev(sc->sc_c.sc_dev, "no interrupt after the bus reset\n");
        esiop_handle_reset(sc);
        return;
    }
    table_sync(cmd, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    scsi_print_addr(cmd->cmd_c.xs->xs_periph);
    kern::printf("command timeout, CDB: ");
    scsipi_print_cdb(cmd->cmd_c.xs->cmd);
    kern::printf("\n");
    siop_resetbus(&sc->sc_c);
    // The flag has two readers: esiop_handle_reset reports XE_TIMEOUT for the command, and a
    // second run of this function knows that the reset has already been tried.
    cmd->cmd_c.flags |= CMDFL_TIMEOUT;
    // The bus-reset interrupt completes the command; this one second later
    // covers a chip that no longer interrupts.
    callout_reset(&cmd->cmd_c.xs->xs_callout, hz, esiop_timeout, cmd);
}

// Cleans up after a bus reset, which makes the targets forget their commands and transfer
// agreements. The script is reloaded first, then the commands still linked from the LUN records
// are ended, and last the midlayer is told.
void esiop_handle_reset(struct esiop_softc* sc) {
    kern::printf("%s: scsi bus reset\n", device_xname(sc->sc_c.sc_dev));
    esiop_reset(sc);
    // The reload emptied the scheduler ring, so there is room again and the frozen channel can go
    // on.
    if ((sc->sc_flags & SCF_CHAN_NOSLOT) != 0) {
        sc->sc_flags &= ~SCF_CHAN_NOSLOT;
        scsipi_channel_thaw(&sc->sc_c.sc_chan, 1);
    }
    esiop_checkdone(sc);
    auto fail = [](struct esiop_cmd* cmd, int tag) {
        struct scsipi_xfer* xs = cmd->cmd_c.xs;
        scsi_print_addr(xs->xs_periph);
        kern::printf("command with tag id %d reset\n", tag);
        xs->error = (cmd->cmd_c.flags & CMDFL_TIMEOUT) != 0 ? XE_TIMEOUT : XE_RESET;
        // 0xfe makes esiop_scsicmd_end keep the error chosen above.
        xs->status = 0xfe;
        cmd->cmd_c.status = CMDST_DONE;
        esiop_scsicmd_end(cmd, 0);
    };
    for (int t = 0; t < sc->sc_c.sc_chan.chan_ntargets; t++) {
        struct esiop_target* et = target_of(sc, t);
        if (et == nullptr) continue;
        for (int l = 0; l < ESIOP_NLUN; l++) {
            struct esiop_lun* el = et->esiop_lun[l];
            if (el == nullptr) continue;
            if (struct esiop_cmd* cmd = el->active; cmd != nullptr) {
                // The link is removed first, because ending the command frees its record for
                // reuse.
                el->active = nullptr;
                fail(cmd, -1);
            }
            if ((et->target_c.flags & TARF_TAG) == 0) continue;
            for (int tag = 0; tag < ESIOP_NTAG; tag++) {
                if (struct esiop_cmd* cmd = el->tactive[tag]; cmd != nullptr) {
                    el->tactive[tag] = nullptr;
                    fail(cmd, tag);
                }
            }
        }
        // Each known target goes back to narrow asynchronous transfers, with its negotiation still
        // to be done.
        et->target_c.status = TARST_ASYNC;
        et->target_c.flags &= ~(TARF_ISWIDE | TARF_ISDT);
        et->target_c.period = et->target_c.offset = 0;
        siop_update_xfer_mode(&sc->sc_c, t);
    }
    scsipi_async_event(&sc->sc_c.sc_chan, AEV_RESET, nullptr);
}

void esiop_dump_script(struct esiop_softc* sc) {
    for (uint32_t i = 0; i < PAGE_SIZE / 4;) {
        const uint32_t w0 = esiop_script_read(sc, i);
        kern::printf("0x%04x: 0x%08x 0x%08x", pu(i * 4), pu(w0), i + 1 < PAGE_SIZE / 4 ? pu(esiop_script_read(sc, i + 1)) : 0);
        // Most instructions take two words, but a memory move, with 110 in its top three bits,
        // takes three. The extra step keeps the listing aligned with the instructions after it.
        // The data tables behind the program are printed by the same rule.
        if ((w0 & 0xe0000000) == 0xc0000000 && i + 2 < PAGE_SIZE / 4) {
            kern::printf(" 0x%08x", pu(esiop_script_read(sc, i + 2)));
            i++;
        }
        kern::printf("\n");
        i += 2;
    }
}

void esiop_printstats() {
    kern::printf("esiop_stat_intr %d\n", esiop_stat_intr);
    kern::printf("esiop_stat_intr_shortxfer %d\n", esiop_stat_intr_shortxfer);
    kern::printf("esiop_stat_intr_xferdisc %d\n", esiop_stat_intr_xferdisc);
    kern::printf("esiop_stat_intr_sdp %d\n", esiop_stat_intr_sdp);
    kern::printf("esiop_stat_intr_done %d\n", esiop_stat_intr_done);
    kern::printf("esiop_stat_intr_lunresel %d\n", 0);
    kern::printf("esiop_stat_intr_qfull %d\n", esiop_stat_intr_qfull);
}
