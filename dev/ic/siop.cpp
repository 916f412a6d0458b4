// The 53c8xx SCRIPTS driver: the program runs on the chip, selecting
// targets from a 40-slot scheduler and reconnecting them through per-target
// LUN switches and per-LUN tag switches the host builds in script memory;
// the host feeds commands into slots, decodes the chip's interrupts and
// completes commands.  Everything runs at the block-I/O level.
#include "dev/ic/siopvar.h"

#include <machine/bus_funcs.h>
#include <machine/cpu.h>  // delay
#include <machine/param.h>

#include "dev/ic/siop_script.h"
#include "dev/ic/siopreg.h"
#include "dev/scsipi/scsiconf.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/callout.h"
#include "sys/errno.h"
#include "sys/malloc.h"
#include "sys/spl.h"
#include "sys/systm.h"

// Turns midlayer requests into table blocks and script slots, and follows the commands through the
// chip's interrupts until their transfers are handed back. run_xfer binds a transfer to a free
// command, loads its maps and calls siop_start, which arms a slot and signals the chip. siop_intr
// finds the command from DSA, tests the DMA, SCSI and script causes in that order, and ends a
// command through intr_finish and siop_scsicmd_end. The free list, the slots and the switches are
// shared with the interrupt side, so they are worked on at splbio. siop_reset must have written
// the script before a command can start.
uint32_t siop_stat_intr, siop_stat_intr_shortxfer, siop_stat_intr_xferdisc, siop_stat_intr_sdp,
    siop_stat_intr_saveoffset, siop_stat_intr_done, siop_stat_intr_lunresel, siop_stat_intr_qfull;

namespace {

namespace ss = siopscript;

// Positions in the script are counted here in 32-bit words, while the chip and the entry constants
// of siopscript count bytes. That is why entries are divided by 4 and word offsets are multiplied
// by 4 before saddr; the patch arrays already hold word indexes.
constexpr uint32_t kScriptWords = sizeof ss::siop_script / 4;
static_assert(sizeof ss::load_dsa / 4 <= SIOP_STUB_WORDS);
// siop_get_lunsw and siop_add_dev hand out script memory by these two constants, so a switch of
// another size would overlap its neighbour or leave a gap.
static_assert(sizeof ss::lun_switch / 4 == SIOP_LUNSW_WORDS);
static_assert(sizeof ss::tag_switch / 4 == SIOP_TAGSW_WORDS);
// siop_add_dev relies on this: it writes a new LUN compare over the last two words and puts a new
// trap right behind them.
static_assert(ss::lun_switch_entry_trap / 4 == SIOP_LUNSW_WORDS - 2, "a LUN switch ends with its trap");
// The arrays are copied as they stand and only their patch words are filled in. A relocation entry
// would need the load address added to a word, which copy_words does not do.
static_assert(ss::siop_script_reloc_count == 0 && ss::load_dsa_reloc_count == 0 && ss::lun_switch_reloc_count == 0 &&
              ss::tag_switch_reloc_count == 0);
static_assert(kScriptWords * 4 <= SIOP_SCRIPT_PAGE / 2, "room for the switches");

// A slot is two words, a jump and its address, so slot s starts at word kSlotsWord + 2 * s, which
// is byte entry_slots + 8 * s.
constexpr uint32_t kSlotsWord = ss::siop_script_entry_slots / 4;
// Laid out like the slots: two words per target, a compare on the target's id and the address of
// its LUN switch.
constexpr uint32_t kReselWord = ss::siop_script_entry_resel_slots / 4;
// Added to a command's DSA, this gives the bus address of the stub that travels with its tables.
constexpr uint32_t kStubOff = offsetof(struct siop_xfer, resel);  // 232

// Instruction words the host writes.
constexpr uint32_t kJumpNever = 0x80000000;
// Differs from kJumpNever in one bit, so arming or freeing a slot takes a single word write and
// the address word can stay as it is.
constexpr uint32_t kJumpAlways = 0x80080000;
// The low byte is the value compared with, so the compare for LUN 3 is 0x800c0003.
constexpr uint32_t kJumpIfData = 0x800c0000;
// 0xff in the compare byte marks a free entry of the reselection switch. Entries in use hold 0x80
// | target there, 0x83 for target 3, so the two do not meet.
constexpr uint32_t kSlotFree = kJumpIfData | 0xff;
constexpr uint32_t kIntAlways = 0x98080000;
// The code that intr_script passes to intr_reselect: the trap behind the LUN compares raises it
// when none of them led to a command.
constexpr uint32_t kIntLunResel = 0x0000ff81;
// Builds the first word of a move of an immediate byte into a chip register: the register number
// goes to bits 16 and up, the byte to bits 8 to 15. Register 0x10 with byte 0x40 gives 0x78104000.
// Only the low 8 bits of the byte argument count.
constexpr uint32_t move_to_reg(int reg, int byte) {
    return 0x78000000u | uint32_t(reg) << 16 | uint32_t(byte & 0xff) << 8;
}

// Polled commands: how long to wait, and how long for the bus reset that
// recovers one that never ends.
constexpr int kPollDefaultMs = 10000;
constexpr int kPollResetMs = 2000;

constexpr bus_size_t kDataMapBytes = 65536;

// Steps back from the adapter to the structure it is embedded in. This holds only while
// chan_adapter points at sc_adapt and sc_c is the first member of siop_softc, since the result is
// cast without a further offset.
struct siop_softc* sc_of(struct scsipi_channel* chan) {
    return reinterpret_cast<struct siop_softc*>(reinterpret_cast<char*>(chan->chan_adapter) -
                                                offsetof(struct siop_common_state, sc_adapt));
}

uint8_t rd1(struct siop_softc* sc, bus_size_t r) { return bus_space_read_1(sc->sc_c.sc_rt, sc->sc_c.sc_rh, r); }
void wr1(struct siop_softc* sc, bus_size_t r, uint8_t v) { bus_space_write_1(sc->sc_c.sc_rt, sc->sc_c.sc_rh, r, v); }
uint32_t rd4(struct siop_softc* sc, bus_size_t r) { return bus_space_read_4(sc->sc_c.sc_rt, sc->sc_c.sc_rh, r); }
void wr4(struct siop_softc* sc, bus_size_t r, uint32_t v) { bus_space_write_4(sc->sc_c.sc_rt, sc->sc_c.sc_rh, r, v); }

// Decides where the script lives: in the chip's own RAM, reached through bus_space, or in host
// memory that the chip reads by DMA. sread, swrite and script_sync hide the difference from the
// rest of the code.
bool on_chip(const struct siop_softc* sc) { return (sc->sc_c.features & SF_CHIP_RAM) != 0; }

// Returns the word in the host's byte order, so that it can be compared with the constants above.
// For a script in host memory the caller syncs first if the chip may have written the word.
inline uint32_t sread(struct siop_softc* sc, uint32_t word) {
    if (on_chip(sc)) return bus_space_read_4(sc->sc_c.sc_ramt, sc->sc_c.sc_ramh, word * 4);
    return siop_ctoh32(&sc->sc_c, sc->sc_c.sc_script[word]);
}

// Takes a value in the host's byte order. With a script in host memory the chip is sure to see it
// only after a script_sync with PREWRITE, which is left to the caller so that several writes can
// share one sync.
inline void swrite(struct siop_softc* sc, uint32_t word, uint32_t v) {
    if (on_chip(sc))
        bus_space_write_4(sc->sc_c.sc_ramt, sc->sc_c.sc_ramh, word * 4, v);
    else
        sc->sc_c.sc_script[word] = siop_htoc32(&sc->sc_c, v);
}

// Host-memory scripts only: the words [word, word + n).
void script_sync(struct siop_softc* sc, uint32_t word, uint32_t n, int ops) {
    if (on_chip(sc)) return;
    bus_dmamap_sync(sc->sc_c.sc_dmat, sc->sc_c.sc_scriptdma, word * 4, n * 4, ops);
}
void script_sync_all(struct siop_softc* sc, int ops) { script_sync(sc, 0, uint32_t(sc->sc_c.ram_size) / 4, ops); }

// Takes a byte offset, so a word offset has to be multiplied by 4 first. The sum is cut to the 32
// bits that the script's jumps and DSP hold.
uint32_t saddr(struct siop_softc* sc, uint32_t byte_off) { return uint32_t(sc->sc_c.sc_scriptaddr) + byte_off; }

// A write to DSP sets the chip running from that address at once. Tables and script words that the
// code there depends on have to be written and synced before this call.
void restart(struct siop_softc* sc, uint32_t byte_off) { wr4(sc, SIOP_DSP, saddr(sc, byte_off)); }

// Copies without a sync; patch words are filled in afterwards and the caller then syncs the whole
// range.
void copy_words(struct siop_softc* sc, uint32_t at, const uint32_t* w, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) swrite(sc, at + i, w[i]);
}

// The cast holds because siop_tables is the first member of siop_xfer: the pointer kept in the
// command is also the start of its block.
struct siop_xfer* xfer_of(struct siop_cmd* cmd) {
    return reinterpret_cast<struct siop_xfer*>(cmd->cmd_c.siop_tables);
}

// Changes one word of the command's own stub, counted in words from its start. It does not sync;
// siop_table_sync covers tables and stub together and has to follow before the chip runs the stub.
void stub_write(struct siop_cmd* cmd, int word, uint32_t v) {
    xfer_of(cmd)->resel[word] = siop_htoc32(cmd->cmd_c.siop_sc, v);
}

// The entry is a byte offset into the stub. With DSA 0x1000 and entry 0x10 the result is 0x1000 +
// 232 + 16 = 0x10f8.
uint32_t stub_addr(const struct siop_cmd* cmd, uint32_t entry) { return uint32_t(cmd->cmd_c.dsa) + kStubOff + entry; }

// Appends at the tail, so commands are reused in the order they were given back. The cleared xs is
// what tells siop_timeout and intr_find_cmd that no transfer is attached. The command must not be
// on the list already, or the links would form a loop.
void free_cmd(struct siop_softc* sc, struct siop_cmd* cmd) {
    cmd->cmd_c.status = CMDST_FREE;
    cmd->cmd_c.xs = nullptr;
    cmd->slot = -1;
    cmd->next = nullptr;
    if (sc->free_tail != nullptr)
        sc->free_tail->next = cmd;
    else
        sc->free_head = cmd;
    sc->free_tail = cmd;
}

struct siop_cmd* take_cmd(struct siop_softc* sc) {
    struct siop_cmd* cmd = sc->free_head;
    if (cmd == nullptr) return nullptr;
    sc->free_head = cmd->next;
    // The tail has to go with the last command, or free_cmd would append behind one that is in
    // use.
    if (sc->free_head == nullptr) sc->free_tail = nullptr;
    cmd->next = nullptr;
    return cmd;
}

// Yields nullptr for an id out of range as well as for an unknown target, so ids read from the
// chip can be passed in directly. The cast relies on target_c being the first member of
// siop_target.
struct siop_target* tgt_of(struct siop_softc* sc, int target) {
    if (target < 0 || target >= SIOP_MAX_TARGET) return nullptr;
    return reinterpret_cast<struct siop_target*>(sc->sc_c.targets[target]);
}

// The command whose table block DSA points into, or NULL.
struct siop_cmd* cmd_at(struct siop_softc* sc, uint32_t dsa) {
    for (struct siop_cbd* cbd = sc->cmds; cbd != nullptr; cbd = cbd->next) {
        const uint32_t base = uint32_t(cbd->xferdma->dm_segs[0].ds_addr);
        // The subtraction below is unsigned: an address under the base would wrap to a huge
        // offset.
        if (dsa < base) continue;
        // The division drops the remainder, so DSA may point anywhere inside a block: halfway
        // through the third one still gives index 2. An index past the last command means that the
        // address belongs to another page, or to none.
        const uint32_t i = (dsa - base) / sizeof(struct siop_xfer);
        if (i < SIOP_NCMDCB) return &cbd->cmds[i];
    }
    return nullptr;
}

// Only the jump word changes. The old address stays in the second word, which is why slot_done and
// siop_unqueue look at both words before they take a slot for a command's own.
void free_slot(struct siop_softc* sc, int s) {
    swrite(sc, kSlotsWord + 2 * s, kJumpNever);
    script_sync(sc, kSlotsWord + 2 * s, 1, BUS_DMASYNC_PREWRITE);
    sc->sc_slot[s] = nullptr;
}

// The command no longer needs its slot.  Once its target was selected the
// chip has freed it; otherwise (a selection time-out, or an end that does
// not say) the slot is looked at and freed if it still holds the command.
void slot_done(struct siop_softc* sc, struct siop_cmd* cmd, bool selected) {
    const int s = cmd->slot;
    // The record may have moved on: after reclaim_slot the same slot can hold another command,
    // which must not lose it here.
    if (s < 0 || s >= SIOP_NSLOTS || sc->sc_slot[s] != cmd) return;
    cmd->slot = -1;
    if (selected) {
        sc->sc_slot[s] = nullptr;
        return;
    }
    // The chip writes to slots itself, so a copy in host memory is fetched afresh before it is
    // read.
    script_sync(sc, kSlotsWord + 2 * s, 2, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    // Both tests are needed: an armed jump shows that the slot is still pending, and the address
    // shows that it is this command's select entry and not that of a later one.
    if (sread(sc, kSlotsWord + 2 * s) != kJumpNever &&
        sread(sc, kSlotsWord + 2 * s + 1) == stub_addr(cmd, ss::load_dsa_entry_select))
        free_slot(sc, s);
    sc->sc_slot[s] = nullptr;
}

// Every slot is recorded armed: a command that disconnected before any
// data keeps its record though the chip freed the slot at its selection
// (the script lets it go without an interrupt).  The first slot the chip
// has freed is taken back; SIOP_NSLOTS when none is.
int reclaim_slot(struct siop_softc* sc) {
    script_sync(sc, kSlotsWord, 2 * SIOP_NSLOTS, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    for (int s = 0; s < SIOP_NSLOTS; s++) {
        if (sread(sc, kSlotsWord + 2 * s) != kJumpNever) continue;
        // The old command is still running on its target and merely gives up its claim. With slot
        // -1 a later slot_done returns at once and leaves the new owner alone.
        if (struct siop_cmd* old = sc->sc_slot[s]; old != nullptr) old->slot = -1;
        sc->sc_slot[s] = nullptr;
        return s;
    }
    return SIOP_NSLOTS;
}

// Tells whether the command has a loaded data map. Loading in run_xfer and unloading in
// siop_scsicmd_end both go by this test, so they stay paired.
bool data_xfer(const struct scsipi_xfer* xs) { return (xs->xs_control & (XC_DATA_IN | XC_DATA_OUT)) != 0; }

void siop_start(struct siop_softc* sc, struct siop_cmd* cmd);

}  // namespace

// Syncs one command's tables and stub out of the page they share with others. The offset is the
// distance of its DSA from the start of the page's segment, so the third command of a page begins
// at 2 * sizeof(struct siop_xfer).
void siop_table_sync(struct siop_cmd* cmd, int ops) {
    struct siop_softc* sc = reinterpret_cast<struct siop_softc*>(cmd->cmd_c.siop_sc);
    const bus_addr_t off = cmd->cmd_c.dsa - cmd->siop_cbdp->xferdma->dm_segs[0].ds_addr;
    bus_dmamap_sync(sc->sc_c.sc_dmat, cmd->siop_cbdp->xferdma, off, sizeof(struct siop_xfer), ops);
}

void siop_attach(struct siop_softc* sc) {
    if (siop_common_attach(&sc->sc_c) != 0) return;
    sc->cmds = nullptr;
    sc->free_head = sc->free_tail = nullptr;
    sc->lunsw_list = nullptr;
    sc->sc_currschedslot = 0;
    sc->sc_flags = 0;
    // One entry fewer than the tag table has, because entry 0 is kept for untagged commands and
    // tagged ones use xs_tag_id + 1.
    sc->sc_c.sc_adapt.adapt_max_periph = SIOP_NTAG - 1;
    sc->sc_c.sc_adapt.adapt_request = siop_scsipi_request;
    siop_resetbus(&sc->sc_c);
    siop_reset(sc);
    // Comes last, since the bus found here may send requests at once and these need the script
    // loaded and running.
    config_found(sc->sc_c.sc_dev, &sc->sc_c.sc_chan, scsiprint);
}

// Resets the chip, writes the script anew and rebuilds the switches of the known targets at new
// places. Offsets into script memory from before the call are void afterwards. Commands that were
// active stay recorded under their tags and are not ended here; siop_handle_reset does that after
// calling this.
void siop_reset(struct siop_softc* sc) {
    siop_common_reset(&sc->sc_c);

    copy_words(sc, 0, ss::siop_script, kScriptWords);
    for (uint32_t w : ss::siop_script_patch_msgin_space_addr)
        swrite(sc, w, saddr(sc, ss::siop_script_entry_msgin_space));
    // On chips with this feature the LED instructions replace two words at each of three places in
    // the script. This has to follow the copy above, which would overwrite them.
    if ((sc->sc_c.features & SF_CHIP_LED0) != 0) {
        copy_words(sc, ss::siop_script_entry_led_on1 / 4, &ss::siop_led[ss::siop_led_entry_on / 4], 2);
        copy_words(sc, ss::siop_script_entry_led_on2 / 4, &ss::siop_led[ss::siop_led_entry_on / 4], 2);
        copy_words(sc, ss::siop_script_entry_led_off / 4, &ss::siop_led[ss::siop_led_entry_off / 4], 2);
    }

    // The space behind the script is used from both ends: LUN switches grow upward from
    // script_free_lo, tag switches downward from script_free_hi. Both are word offsets, and the
    // area is full when they would meet.
    sc->script_free_lo = kScriptWords;
    sc->script_free_hi = uint32_t(sc->sc_c.ram_size) / 4;
    sc->sc_ntargets = 0;
    sc->sc_currschedslot = 0;
    for (struct siop_cmd*& sl : sc->sc_slot) sl = nullptr;
    // The unused switches on this list name places in the old layout, so they are dropped and not
    // handed out again.
    while (struct siop_lunsw* l = sc->lunsw_list) {
        sc->lunsw_list = l->next;
        kern_free(l);
    }

    for (int i = 0; i < SIOP_MAX_TARGET; i++) {
        struct siop_target* t = tgt_of(sc, i);
        if (t == nullptr) continue;
        if (t->lunsw != nullptr) kern_free(t->lunsw);
        // The target's old switch is gone with the old script, so a new one is taken from the
        // fresh area before siop_add_reselsw enters the target and its LUNs again.
        t->lunsw = siop_get_lunsw(sc);
        if (t->lunsw == nullptr) {
            aprint_error_dev(sc->sc_c.sc_dev, "can't alloc lunsw for target %d\n", i);
            break;
        }
        siop_add_reselsw(sc, i);
    }

    // The whole script has to be in memory before DSP is written, as the chip starts fetching
    // right away.
    script_sync_all(sc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    restart(sc, ss::siop_script_entry_idle);
}

// Adds one page of table blocks and the SIOP_NCMDCB commands that go with them, then raises the
// adapter's openings by that number. When an allocation fails it undoes its own work and leaves
// the openings as they were, so the driver goes on with the commands it has.
void siop_morecbd(struct siop_softc* sc) {
    struct siop_common_state* c = &sc->sc_c;
    auto* cbd = static_cast<struct siop_cbd*>(kern_malloc(sizeof(struct siop_cbd), M_NONBLOCK | M_ZEROFILL));
    if (cbd == nullptr) {
        aprint_error_dev(c->sc_dev, "can't allocate memory for command descriptors head\n");
        return;
    }
    cbd->cmds =
        static_cast<struct siop_cmd*>(kern_malloc(sizeof(struct siop_cmd) * SIOP_NCMDCB, M_NONBLOCK | M_ZEROFILL));
    if (cbd->cmds == nullptr) {
        aprint_error_dev(c->sc_dev, "can't allocate memory for command descriptors\n");
        kern_free(cbd);
        return;
    }
    void* kva = nullptr;
    int error = siop_dma_page_alloc(c, "cbd", nullptr, &cbd->seg, &kva, &cbd->xferdma);
    if (error != 0) {
        kern_free(cbd->cmds);
        kern_free(cbd);
        return;
    }
    cbd->xfers = static_cast<struct siop_xfer*>(kva);
    memset(kva, 0, PAGE_SIZE);

    for (int i = 0; i < SIOP_NCMDCB; i++) {
        struct siop_cmd* cmd = &cbd->cmds[i];
        if (siop_cmd_maps_create(c, &cmd->cmd_c, kDataMapBytes) != 0) goto bad_maps;
        cmd->cmd_c.siop_sc = c;
        cmd->siop_cbdp = cbd;
        struct siop_xfer* x = &cbd->xfers[i];
        cmd->cmd_c.siop_tables = &x->siop_tables;
        // The blocks lie one after another in the page, so a command's DSA is fixed for its whole
        // life and cmd_at can reverse the sum.
        const uint32_t dsa = uint32_t(cbd->xferdma->dm_segs[0].ds_addr) + uint32_t(i * sizeof(struct siop_xfer));
        cmd->cmd_c.dsa = dsa;
        cmd->cmd_c.status = CMDST_FREE;
        cmd->slot = -1;
        siop_table_init(c, &x->siop_tables, dsa);
        for (uint32_t w = 0; w < sizeof ss::load_dsa / 4; w++) x->resel[w] = siop_htoc32(c, ss::load_dsa[w]);
        // The stub loads the command's own address into DSA byte by byte, with four moves at words
        // 0, 2, 4 and 6. For DSA 0x12345678 they carry 0x78, 0x56, 0x34 and 0x12, lowest register
        // first.
        for (int b = 0; b < 4; b++) x->resel[2 * b] = siop_htoc32(c, move_to_reg(SIOP_DSA + b, int(dsa >> (8 * b))));
        stub_write(cmd, ss::load_dsa_patch_resel_resume_addr[0], saddr(sc, ss::siop_script_entry_resel_resume));
        stub_write(cmd, ss::load_dsa_patch_reselected_addr[0], saddr(sc, ss::siop_script_entry_reselected));
        stub_write(cmd, ss::load_dsa_patch_selected_addr[0], saddr(sc, ss::siop_script_entry_selected));
        stub_write(cmd, ss::load_dsa_patch_data_word_addr[0], stub_addr(cmd, ss::load_dsa_entry_data_word));
        stub_write(cmd, ss::load_dsa_entry_data_word / 4, kJumpNever);
        {
            splbio_scope s;
            free_cmd(sc, cmd);
        }
    }
    bus_dmamap_sync(c->sc_dmat, cbd->xferdma, 0, PAGE_SIZE, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    {
        splbio_scope s;
        cbd->next = sc->cmds;
        // The block is linked before the openings rise, because cmd_at can only find commands of
        // blocks on this list.
        sc->cmds = cbd;
        c->sc_adapt.adapt_openings += SIOP_NCMDCB;
    }
    return;

bad_maps:
    // The commands already on the free list belong to a block that is not
    // kept: take them back off and release their maps.
    {
        splbio_scope s;
        // Walking by the address of the link lets a command be cut out without remembering the one
        // before it. Commands of other blocks stay, and the last of them becomes the new tail;
        // with none left the tail remains nullptr.
        struct siop_cmd** pp = &sc->free_head;
        sc->free_tail = nullptr;
        while (*pp != nullptr) {
            if ((*pp)->siop_cbdp == cbd) {
                struct siop_cmd* d = *pp;
                *pp = d->next;
                bus_dmamap_destroy(c->sc_dmat, d->cmd_c.dmamap_data);
                bus_dmamap_destroy(c->sc_dmat, d->cmd_c.dmamap_cmd);
            } else {
                sc->free_tail = *pp;
                pp = &(*pp)->next;
            }
        }
    }
    siop_dma_page_free(c, &cbd->seg, kva, cbd->xferdma);
    kern_free(cbd->cmds);
    kern_free(cbd);
}

// Hands out a LUN switch without any LUN compares, either one that a removed target gave up or a
// new one at script_free_lo. A new switch ends where the free area begins and can grow at first;
// one from the list can grow only if nothing lies behind it. Returns nullptr when script memory or
// host memory runs out.
struct siop_lunsw* siop_get_lunsw(struct siop_softc* sc) {
    if (sc->script_free_lo + SIOP_LUNSW_WORDS >= sc->script_free_hi) return nullptr;
    struct siop_lunsw* l = sc->lunsw_list;
    if (l != nullptr) {
        sc->lunsw_list = l->next;
        l->next = nullptr;
        // A switch given up by another target: its LUN compares go, so that
        // a stale reselection ends at the trap and not in a freed command.
        copy_words(sc, l->lunsw_off, ss::lun_switch, SIOP_LUNSW_WORDS);
        swrite(sc, l->lunsw_off + ss::lun_switch_patch_lunsw_return_addr[0],
               saddr(sc, ss::siop_script_entry_lunsw_return));
        // Forgets the compares the switch had grown by, matching the two or more words of them
        // that the copy above no longer counts as part of it.
        l->lunsw_size = SIOP_LUNSW_WORDS;
        script_sync(sc, l->lunsw_off, SIOP_LUNSW_WORDS, BUS_DMASYNC_PREWRITE);
        return l;
    }
    l = static_cast<struct siop_lunsw*>(kern_malloc(sizeof *l, M_NONBLOCK | M_ZEROFILL));
    if (l == nullptr) return nullptr;
    l->lunsw_off = sc->script_free_lo;
    l->lunsw_size = SIOP_LUNSW_WORDS;
    copy_words(sc, l->lunsw_off, ss::lun_switch, SIOP_LUNSW_WORDS);
    swrite(sc, l->lunsw_off + ss::lun_switch_patch_lunsw_return_addr[0], saddr(sc, ss::siop_script_entry_lunsw_return));
    sc->script_free_lo += SIOP_LUNSW_WORDS;
    script_sync(sc, l->lunsw_off, SIOP_LUNSW_WORDS, BUS_DMASYNC_PREWRITE);
    return l;
}

// Enters a target in the script's reselection switch and leads its entry to the target's LUN
// switch. The target must already be in the targets array and own a lunsw. After a reset this also
// puts back the LUN and tag entries that the target had before.
void siop_add_reselsw(struct siop_softc* sc, int target) {
    struct siop_target* t = tgt_of(sc, target);
    script_sync(sc, kReselWord, 2 * SIOP_NRESELSW, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    int i = 0;
    for (; i < SIOP_NRESELSW; i++)
        if ((sread(sc, kReselWord + 2 * i) & 0xff) == 0xff) break;
    if (i == SIOP_NRESELSW) panic("siop: resel switch full");
    t->reseloff = kReselWord + 2 * i;
    // For target 3 the compare word is 0x800c0083.
    swrite(sc, t->reseloff, kJumpIfData | 0x80 | uint32_t(target));
    swrite(sc, t->reseloff + 1, saddr(sc, t->lunsw->lunsw_off * 4 + ss::lun_switch_entry_entry));
    sc->sc_ntargets++;
    for (int lun = 0; lun < 8; lun++) {
        struct siop_lun* l = t->siop_lun[lun];
        if (l == nullptr || l->reseloff == 0) continue;
        // A nonzero offset would make siop_add_dev return at once, so the stale ones are cleared
        // first. A LUN that never had an entry was skipped above and stays without one.
        l->reseloff = 0;
        for (struct siop_tag& tg : l->siop_tag) tg.reseloff = 0;
        siop_add_dev(sc, target, lun);
    }
    siop_update_scntl3(sc, &t->target_c);
    script_sync(sc, t->reseloff, 2, BUS_DMASYNC_PREWRITE);
}

// Keeps the target's transfer settings in its LUN switch, as register moves in words 0 and 2, so
// they follow the target when it reselects. It has to be called again after a negotiation changes
// the id word, as intr_extmsgdata does.
void siop_update_scntl3(struct siop_softc* sc, struct siop_common_tgt* tgt) {
    struct siop_target* t = reinterpret_cast<struct siop_target*>(tgt);
    if (t->lunsw == nullptr) return;
    const uint32_t at = t->lunsw->lunsw_off;
    swrite(sc, at, move_to_reg(SIOP_SCNTL3, int(SIOP_ID_SCNTL3(tgt->id))));
    swrite(sc, at + 2, move_to_reg(SIOP_SXFER, int(SIOP_ID_SXFER(tgt->id))));
    script_sync(sc, at, 4, BUS_DMASYNC_PREWRITE);
}

// Gives a LUN its compare in the target's switch, and a tag switch too if the target uses tags, so
// that the script can resume its commands without the host. When there is no room it just returns:
// reseloff stays 0, siop_start then writes no reselection address, and the trap leaves the lookup
// to intr_reselect.
void siop_add_dev(struct siop_softc* sc, int target, int lun) {
    struct siop_target* t = tgt_of(sc, target);
    if (t == nullptr || lun < 0 || lun >= 8 || t->siop_lun[lun] == nullptr || t->lunsw == nullptr) return;
    struct siop_lun* l = t->siop_lun[lun];
    if (l->reseloff > 0) return;
    // Only the switch at the end of the area can grow.
    if (t->lunsw->lunsw_off + t->lunsw->lunsw_size < sc->script_free_lo) return;
    // Targets that have not shown up yet each keep room for a LUN switch; the 1 taken off is the
    // adapter's own id. With 16 ids and 3 known targets, 12 switches' worth of words stays
    // reserved.
    int remaining = sc->sc_c.sc_chan.chan_ntargets - 1 - sc->sc_ntargets;
    if (remaining < 0) remaining = 0;
    const bool tags = (t->target_c.flags & TARF_TAG) != 0;
    const uint32_t limit = sc->script_free_hi - (tags ? SIOP_TAGSW_WORDS : 0);
    if (!(sc->script_free_lo + 2 + uint32_t(remaining) * SIOP_LUNSW_WORDS < limit)) return;

    const uint32_t lo = sc->script_free_lo;
    // The new trap is written behind the old one before the old one is overwritten, so the chain
    // of compares still ends in a trap afterwards.
    swrite(sc, lo, kIntAlways);
    swrite(sc, lo + 1, kIntLunResel);
    swrite(sc, lo - 2, kJumpIfData | uint32_t(lun));
    // Until a command is started the compare leads to the trap.
    swrite(sc, lo - 1, saddr(sc, lo * 4));
    // The compare now sits where the trap was. For a switch ending at word 500 it takes words 498
    // and 499, and the trap moves to 500 and 501.
    l->reseloff = lo - 2;
    t->lunsw->lunsw_size += 2;
    sc->script_free_lo += 2;
    if (tags) {
        sc->script_free_hi -= SIOP_TAGSW_WORDS;
        const uint32_t hi = sc->script_free_hi;
        copy_words(sc, hi, ss::tag_switch, SIOP_TAGSW_WORDS);
        for (uint32_t w : ss::tag_switch_patch_get_tag_addr)
            swrite(sc, hi + w, saddr(sc, ss::siop_script_entry_get_tag));
        for (uint32_t w : ss::tag_switch_patch_bad_tag_addr)
            swrite(sc, hi + w, saddr(sc, hi * 4 + ss::tag_switch_entry_trap));
        // With tags the LUN compare leads to the tag switch, which picks the command; its address
        // is not touched again when commands start.
        swrite(sc, l->reseloff + 1, saddr(sc, hi * 4 + ss::tag_switch_entry_entry));
        for (int i = 0; i < SIOP_NTAG; i++)
            l->siop_tag[i].reseloff = hi + ss::tag_switch_entry_tags / 4 + 2 * uint32_t(i);
        script_sync(sc, hi, SIOP_TAGSW_WORDS, BUS_DMASYNC_PREWRITE);
    } else {
        // Without tags the LUN compare is the entry of tag 0 itself, so siop_start writes the
        // running command's address straight into it.
        l->siop_tag[0].reseloff = l->reseloff;
    }
    script_sync(sc, lo - 2, 4, BUS_DMASYNC_PREWRITE);
}

// Forgets a LUN and, if it was the target's last one, the target too. No command may still be
// active on the LUN, as its tag table is freed here; intr_finish therefore calls this only after
// the command has ended.
void siop_del_dev(struct siop_softc* sc, int target, int lun) {
    struct siop_target* t = tgt_of(sc, target);
    if (t == nullptr || lun < 0 || lun >= 8) return;
    kern_free(t->siop_lun[lun]);
    t->siop_lun[lun] = nullptr;
    for (struct siop_lun* l : t->siop_lun)
        if (l != nullptr) return;
    if (t->reseloff != 0) {
        // The 0xff in the compare byte makes the entry available to siop_add_reselsw again.
        swrite(sc, t->reseloff, kSlotFree);
        swrite(sc, t->reseloff + 1, 0);
        script_sync(sc, t->reseloff, 2, BUS_DMASYNC_PREWRITE);
    }
    if (t->lunsw != nullptr) {
        // Space in the middle of the script area cannot go back to script_free_lo, so the switch
        // is kept for the next new target.
        t->lunsw->next = sc->lunsw_list;
        sc->lunsw_list = t->lunsw;
    }
    kern_free(t);
    sc->sc_c.targets[target] = nullptr;
    sc->sc_ntargets--;
}

namespace {

// Ends a command that was never started: there is no slot, callout or tag entry to clear. A data
// map that is already loaded has to be unloaded by the caller. xs is read first because free_cmd
// clears it.
void complete_now(struct siop_softc* sc, struct siop_cmd* cmd, scsipi_xfer_result_t err) {
    struct scsipi_xfer* xs = cmd->cmd_c.xs;
    xs->error = err;
    free_cmd(sc, cmd);
    scsipi_done(xs);
}

// Prepares one transfer from beginning to end: takes a command, creates the target and LUN records
// on first use, loads the CDB and the data, builds the tables and starts it. A failure on the way
// completes the transfer with an error, so the midlayer gets its answer in each case. For a polled
// transfer it also waits for the end.
void run_xfer(struct siop_softc* sc, struct scsipi_xfer* xs) {
    struct siop_common_state* c = &sc->sc_c;
    struct scsipi_periph* periph = xs->xs_periph;
    const int target = periph->periph_target;
    const int lun = periph->periph_lun;

    splbio_scope s;
    struct siop_cmd* cmd = take_cmd(sc);
    if (cmd == nullptr) {
        xs->error = XE_RESOURCE_SHORTAGE;
        scsipi_done(xs);
        return;
    }
    cmd->cmd_c.xs = xs;
    // Checked before the ids index the targets array or the LUN table.
    if (target < 0 || target >= SIOP_MAX_TARGET || lun < 0 || lun >= 8) {
        complete_now(sc, cmd, XE_DRIVER_FAILURE);
        return;
    }
    struct siop_target* t = tgt_of(sc, target);
    if (t == nullptr) {
        t = static_cast<struct siop_target*>(kern_malloc(sizeof *t, M_NONBLOCK | M_ZEROFILL));
        if (t == nullptr) {
            aprint_error_dev(c->sc_dev, "can't malloc memory for target %d\n", target);
            complete_now(sc, cmd, XE_RESOURCE_SHORTAGE);
            return;
        }
        t->target_c.status = NEG_INIT;
        t->target_c.flags = 0;
        // The clock divider goes in the top byte and the target in the one below: divider 3 and
        // target 5 give 0x03050000.
        t->target_c.id = uint32_t(c->clock_div) << 24 | uint32_t(target) << 16;
        t->lunsw = siop_get_lunsw(sc);
        if (t->lunsw == nullptr) {
            aprint_error_dev(c->sc_dev, "can't alloc lunsw for target %d\n", target);
            kern_free(t);
            complete_now(sc, cmd, XE_RESOURCE_SHORTAGE);
            return;
        }
        // Stored only once the switch is there, and before siop_add_reselsw, which looks the
        // target up in this array.
        c->targets[target] = &t->target_c;
        siop_add_reselsw(sc, target);
    }
    if (t->siop_lun[lun] == nullptr) {
        t->siop_lun[lun] = static_cast<struct siop_lun*>(kern_malloc(sizeof(struct siop_lun), M_NONBLOCK | M_ZEROFILL));
        if (t->siop_lun[lun] == nullptr) {
            aprint_error_dev(c->sc_dev, "can't alloc siop_lun for target %d lun %d\n", target, lun);
            complete_now(sc, cmd, XE_RESOURCE_SHORTAGE);
            return;
        }
    }
    cmd->cmd_c.siop_target = &t->target_c;
    cmd->cmd_c.status = CMDST_READY;
    cmd->cmd_c.flags = 0;
    cmd->cmd_c.resid = 0;

    if (!siop_cdb_load(&cmd->cmd_c)) {
        aprint_error_dev(c->sc_dev, "unable to load cmd DMA map: %d\n", EINVAL);
        complete_now(sc, cmd, XE_DRIVER_FAILURE);
        return;
    }
    if (data_xfer(xs)) {
        const int error = bus_dmamap_load(c->sc_dmat, cmd->cmd_c.dmamap_data, xs->data,
                                          static_cast<bus_size_t>(xs->datalen), nullptr,
                                          BUS_DMA_NOWAIT | BUS_DMA_STREAMING |
                                              ((xs->xs_control & XC_DATA_IN) != 0 ? BUS_DMA_READ : BUS_DMA_WRITE));
        if (error != 0) {
            aprint_error_dev(c->sc_dev, "unable to load data DMA map: %d\n", error);
            // EAGAIN is a passing lack of resources, so the midlayer hears of a shortage; other
            // errors count as a failure of the request.
            complete_now(sc, cmd, error == EAGAIN ? XE_RESOURCE_SHORTAGE : XE_DRIVER_FAILURE);
            return;
        }
        bus_dmamap_sync(c->sc_dmat, cmd->cmd_c.dmamap_data, 0, cmd->cmd_c.dmamap_data->dm_mapsize,
                        (xs->xs_control & XC_DATA_IN) != 0 ? BUS_DMASYNC_PREREAD : BUS_DMASYNC_PREWRITE);
    }

    // A tag the LUN's table cannot hold would index past it.
    cmd->cmd_c.tag = xs->xs_tag_type != 0 ? xs->xs_tag_id + 1 : 0;
    if (cmd->cmd_c.tag >= SIOP_NTAG) {
        scsi_print_addr(periph);
        kern::printf("tag id %d out of range\n", xs->xs_tag_id);
        // complete_now does not touch the data map, which was loaded above.
        if (data_xfer(xs)) bus_dmamap_unload(c->sc_dmat, cmd->cmd_c.dmamap_data);
        complete_now(sc, cmd, XE_DRIVER_FAILURE);
        return;
    }
    siop_setuptables(&cmd->cmd_c);
    // The one way its data may move (the script's SCRATCHB0: 1 in, 2 out).
    const int direction = (xs->xs_control & XC_DATA_IN) != 0 ? 1 : (xs->xs_control & XC_DATA_OUT) != 0 ? 2 : 0;
    stub_write(cmd, ss::load_dsa_entry_direction / 4, move_to_reg(SIOP_SCRATCHB, direction));
    // -1 means that no offset has been saved; 0 is a valid offset and could not serve for that.
    cmd->saved_offset = -1;
    siop_start(sc, cmd);

    if ((xs->xs_control & XC_POLL) == 0) return;
    // The transfer's own time-out is not armed for a polled command: wait
    // that long, then reset the bus and wait for the reset to end it.
    const int wait_ms = xs->timeout > 0 ? xs->timeout : kPollDefaultMs;
    // Interrupts are held off by the splbio scope, so the handler is called by hand once a
    // millisecond. XST_DONE, and not the command, is tested, because the command may be back on
    // the free list by then.
    for (int ms = 0; (xs->xs_status & XST_DONE) == 0 && ms < wait_ms; ms++) {
        delay(1000);
        siop_intr(sc);
    }
    if ((xs->xs_status & XST_DONE) != 0) return;
    scsi_print_addr(periph);
    kern::printf("polled command timeout\n");
    // Set before the reset is handled, so that siop_handle_reset reports XE_TIMEOUT for this
    // command and XE_RESET for the others.
    cmd->cmd_c.flags |= CMDFL_TIMEOUT;
    siop_resetbus(c);
    for (int ms = 0; (xs->xs_status & XST_DONE) == 0 && ms < kPollResetMs; ms++) {
        delay(1000);
        siop_intr(sc);
    }
    // A chip that reports not even the reset: recover as if it had.
    if ((xs->xs_status & XST_DONE) == 0) siop_handle_reset(sc);
}

}  // namespace

// The midlayer's way in: start a transfer, add commands, or set what a target may use. A mode for
// a target that has had no command yet is ignored, because its record is created by run_xfer.
void siop_scsipi_request(struct scsipi_channel* chan, scsipi_adapter_req_t req, void* arg) {
    struct siop_softc* sc = sc_of(chan);
    switch (req) {
        case AREQ_RUN_XFER:
            run_xfer(sc, static_cast<struct scsipi_xfer*>(arg));
            return;
        case AREQ_GROW_RESOURCES:
            siop_morecbd(sc);
            return;
        case AREQ_SET_XFER_MODE: {
            auto* xm = static_cast<struct scsipi_xfer_mode*>(arg);
            struct siop_target* t = tgt_of(sc, xm->xm_target);
            if (t == nullptr) return;
            splbio_scope s;
            if ((xm->xm_mode & PCAP_TAGGED) != 0) t->target_c.flags |= TARF_TAG;
            if ((xm->xm_mode & PCAP_WIDE16) != 0 && (sc->sc_c.features & SF_BUS_WIDE) != 0)
                t->target_c.flags |= TARF_WIDE;
            if ((xm->xm_mode & PCAP_SYNC) != 0) t->target_c.flags |= TARF_SYNC;
            // A target still in NEG_INIT leaves that state here even if no mode was asked for.
            // From then on a selection time-out no longer makes intr_finish remove it.
            if ((xm->xm_mode & (PCAP_SYNC | PCAP_WIDE16)) != 0 || t->target_c.status == NEG_INIT)
                t->target_c.status = TARST_ASYNC;
            // Follows the setting of TARF_TAG, since siop_add_dev builds a tag switch or not by
            // that flag, and a LUN that has its entry is not changed later.
            for (int lun = 0; lun < sc->sc_c.sc_chan.chan_nluns && lun < 8; lun++)
                if (scsipi_lookup_periph(chan, xm->xm_target, lun) != nullptr) siop_add_dev(sc, xm->xm_target, lun);
            return;
        }
    }
}

namespace {

// Puts a prepared command before the chip: finds a slot, records the command under its tag,
// completes its stub, arms the slot and signals the script. Runs at splbio with the command in
// CMDST_READY. If there is no slot, the transfer goes back to the midlayer to be queued again.
void siop_start(struct siop_softc* sc, struct siop_cmd* cmd) {
    struct scsipi_xfer* xs = cmd->cmd_c.xs;
    struct siop_target* t = reinterpret_cast<struct siop_target*>(cmd->cmd_c.siop_target);
    struct siop_lun* l = t->siop_lun[xs->xs_periph->periph_lun];
    const int tag = cmd->cmd_c.tag;

    // Which slots are armed comes from the host's own record: a slot the
    // chip has freed is known free once its command has interrupted.
    int slot = sc->sc_currschedslot;
    // If the slot used last is still recorded as taken, the search goes on behind it: from 6 when
    // it was 5. Otherwise it begins again at 0.
    if (sc->sc_slot[slot] == nullptr)
        slot = sc->sc_currschedslot = 0;
    else
        slot++;
    // An untagged command has the LUN to itself, so nothing may be started beside it.
    if (l->siop_tag[0].active != nullptr) panic("siop_start: tagged cmd while untagged running");
    for (; slot < SIOP_NSLOTS; slot++)
        if (sc->sc_slot[slot] == nullptr) break;
    if (slot >= SIOP_NSLOTS) slot = reclaim_slot(sc);
    if (slot >= SIOP_NSLOTS) {
        // The flag makes sure that the channel is frozen once, however many commands find no slot;
        // intr_finish and siop_handle_reset thaw it once in return.
        if ((sc->sc_flags & SCF_CHAN_NOSLOT) == 0) {
            scsipi_channel_freeze(&sc->sc_c.sc_chan, 1);
            sc->sc_flags |= SCF_CHAN_NOSLOT;
        }
        xs->error = XE_REQUEUE;
        // Tells siop_scsicmd_end to keep the error set here and not to work one out from a SCSI
        // status.
        xs->status = 0xfe;
        siop_scsicmd_end(cmd);
        return;
    }
    if (cmd->cmd_c.status != CMDST_READY) panic("siop_start: bad status");
    cmd->cmd_c.status = CMDST_ACTIVE;
    // The record by tag is how a reselection, a rejected tag message and a bus reset find the
    // command later.
    l->siop_tag[tag].active = cmd;
    if (l->siop_tag[tag].reseloff > 0) {
        // The compare for this LUN or tag now leads to the command's stub, which loads its DSA
        // again when the target comes back.
        swrite(sc, l->siop_tag[tag].reseloff + 1, stub_addr(cmd, ss::load_dsa_entry_reload_dsa));
        script_sync(sc, l->siop_tag[tag].reseloff + 1, 1, BUS_DMASYNC_PREWRITE);
    }
    // The stub needs the address of its own slot to free it once the target is selected. Slot 5
    // lies 5 * 8 = 40 bytes into the table.
    stub_write(cmd, ss::load_dsa_patch_slot_addr[0], saddr(sc, ss::siop_script_entry_slots + 8 * uint32_t(slot)));
    // Tables and stub reach memory before the slot is armed, since the chip may pick the slot up
    // as soon as it sees the jump.
    siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    if ((xs->xs_control & XC_POLL) == 0) callout_reset(&xs->xs_callout, ms_to_ticks(xs->timeout), siop_timeout, cmd);
    // Both words of the slot share a cache line and reach memory together;
    // on chip RAM the jump goes last.  The line is fetched afresh first: the
    // chip frees neighbouring slots behind the host's back.
    script_sync(sc, kSlotsWord + 2 * slot, 2, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    swrite(sc, kSlotsWord + 2 * slot + 1, stub_addr(cmd, ss::load_dsa_entry_select));
    swrite(sc, kSlotsWord + 2 * slot, kJumpAlways);
    sc->sc_slot[slot] = cmd;
    cmd->slot = slot;
    sc->sc_currschedslot = slot;
    script_sync(sc, kSlotsWord + 2 * slot, 2, BUS_DMASYNC_PREWRITE);
    // Wakes a script that is waiting for a reselection, so that it looks through the slots again.
    wr1(sc, SIOP_ISTAT, ISTAT_SIGP);
}

const char* xname(struct siop_softc* sc) { return device_xname(sc->sc_c.sc_dev); }

void print_addr(struct siop_softc* sc, struct scsipi_xfer* xs) {
    if (xs != nullptr)
        scsi_print_addr(xs->xs_periph);
    else
        kern::printf("%s: ", xname(sc));
}

}  // namespace

namespace {

// What the handlers of one interrupt share: the command the chip was
// working for, and what the causes tested so far have found.
struct siop_intr_state {
    struct siop_softc* sc;
    struct siop_common_state* c;
    uint8_t istat;
    // DSA as it stood when the interrupt was taken; the command is derived from it.
    uint32_t dsa;
    // Set only together with xs: a command without a transfer is treated as none.
    struct siop_cmd* cmd = nullptr;
    struct scsipi_xfer* xs = nullptr;
    struct siop_lun* lunp = nullptr;
    struct siop_target* tgtp = nullptr;
    int target = 0, lun = 0, tag = 0;
    // Asks siop_intr for a bus reset once the SCSI causes have been looked at, and keeps handlers
    // from trying a recovery in the meantime.
    bool need_reset = false;
    // Set by a selection time-out: intr_finish may then forget the LUN if the target has not got
    // beyond NEG_INIT.
    bool freetarget = false;
    // The script raised an interrupt of its own, which is handled only if no SCSI cause has
    // settled the matter first.
    bool script_int = false;
};

// How a cause's handler leaves the interrupt: on to the next cause, done,
// or with the command finished.
enum class intr_step { next, done, finish };

// Fills in the command, transfer, target and LUN for the DSA of this interrupt. If DSA lies in no
// block, or its command has no transfer, cmd stays nullptr, and the handlers fall back to
// resetting the bus or report it.
void intr_find_cmd(siop_intr_state& s) {
    struct siop_softc* sc = s.sc;
    s.cmd = cmd_at(sc, s.dsa);
    if (s.cmd == nullptr) return;
    struct siop_cmd* cmd = s.cmd;
    // The chip writes only the message-in bytes and the status word.
    const bus_addr_t off = cmd->cmd_c.dsa - cmd->siop_cbdp->xferdma->dm_segs[0].ds_addr;
    bus_dmamap_sync(s.c->sc_dmat, cmd->siop_cbdp->xferdma, off + SIOP_TABLE_MSGIN,
                    SIOP_TABLE_STATUS + 4 - SIOP_TABLE_MSGIN, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    s.xs = cmd->cmd_c.xs;
    if (s.xs != nullptr) {
        s.target = s.xs->xs_periph->periph_target;
        s.lun = s.xs->xs_periph->periph_lun;
        s.tag = cmd->cmd_c.tag;
        s.tgtp = tgt_of(sc, s.target);
        s.lunp = s.tgtp != nullptr && s.lun < 8 ? s.tgtp->siop_lun[s.lun] : nullptr;
    } else {
        s.cmd = nullptr;
    }
}

// The DMA interrupt: an abort, a single step, a DMA fault, or the script's
// own interrupt (handled after the SCSI causes).
intr_step intr_dma(siop_intr_state& s) {
    struct siop_softc* sc = s.sc;
    struct siop_common_state* c = s.c;
    // Reading DSTAT clears its causes, so it is read once and the value kept for the tests below.
    const uint8_t dstat = rd1(sc, SIOP_DSTAT);
    if ((dstat & 0x10) != 0) {  // abort
        if ((dstat & 0x80) == 0) siop_clearfifo(c);
        siop_resetbus(c);
        return intr_step::done;
    }
    if ((dstat & 0x08) != 0) {  // single step
        kern::printf("%s: single step dsp 0x%08x dsa 0x%08x\n", xname(sc),
                     unsigned(rd4(sc, SIOP_DSP) - uint32_t(c->sc_scriptaddr)), unsigned(s.dsa));
        // Steps on only if nothing else is pending: no other DMA cause apart from the FIFO-empty
        // bit, and no SCSI interrupt.
        if ((dstat & ~(0x08 | 0x80)) == 0 && (s.istat & ISTAT_SIP) == 0)
            wr1(sc, SIOP_DCNTL, rd1(sc, SIOP_DCNTL) | 0x04);
        return intr_step::done;
    }
    // What remains after the script's interrupt, the single step and the FIFO-empty bit is a
    // fault. It only asks for a reset, so that a SCSI interrupt that came with it is still read.
    if ((dstat & ~(0x04 | 0x08 | 0x80)) != 0) {
        aprint_error_dev(c->sc_dev, "DMA IRQ:");
        if ((dstat & 0x01) != 0) kern::printf(" Illegal instruction");
        if ((dstat & 0x20) != 0) kern::printf(" bus fault");
        if ((dstat & 0x40) != 0) kern::printf(" parity");
        if ((dstat & 0x80) != 0)
            kern::printf(" DMA fifo empty");
        else
            siop_clearfifo(c);
        kern::printf(", DSP=0x%x DSA=0x%x: ", unsigned(rd4(sc, SIOP_DSP) - uint32_t(c->sc_scriptaddr)),
                     unsigned(s.dsa));
        if (s.cmd != nullptr)
            kern::printf("last msg_in=0x%x status=0x%x\n", s.cmd->cmd_c.siop_tables->msg_in[0],
                         unsigned(siop_ctoh32(c, s.cmd->cmd_c.siop_tables->status)));
        else
            kern::printf("current DSA invalid\n");
        s.need_reset = true;
    }
    s.script_int = (dstat & 0x04) != 0;
    return intr_step::next;
}

// A phase mismatch: a short transfer the script goes on after, or a reset.
intr_step intr_phase_mismatch(siop_intr_state& s, uint8_t sstat1) {
    struct siop_softc* sc = s.sc;
    struct siop_common_state* c = s.c;
    struct siop_cmd* cmd = s.cmd;
    if (cmd != nullptr) {
        (void)rd1(sc, SIOP_DSTAT);
        // The script and siop_ma work from the command's table, so DSA is put back to its start,
        // whatever place inside the block it was at.
        wr4(sc, SIOP_DSA, uint32_t(cmd->cmd_c.dsa));
        const uint8_t scratcha0 = rd1(sc, SIOP_SCRATCHA);
        const int phase = sstat1 & 7;
        // Phase 3 is status and 7 is message in, as the restart entries below show: the target has
        // left the data phase early, which is allowed. Other phases end in a reset.
        if (phase == 3 || phase == 7) {
            siop_stat_intr_shortxfer++;
            // Bit 0x02 of SCRATCHA decides whether siop_ma works out what was moved or only
            // leftover bytes in the FIFO are cleared. Before the message-in entry runs, the bit is
            // taken away.
            if ((scratcha0 & 0x02) != 0)
                siop_ma(&cmd->cmd_c);
            else if ((rd1(sc, SIOP_DSTAT) & 0x80) == 0)
                siop_clearfifo(c);
            if (phase == 7) {
                wr1(sc, SIOP_SCRATCHA, scratcha0 & ~0x02);
                restart(sc, ss::siop_script_entry_msgin);
            } else {
                restart(sc, ss::siop_script_entry_status);
            }
            return intr_step::done;
        }
        aprint_error_dev(c->sc_dev, "unexpected phase mismatch %d\n", phase);
    } else {
        aprint_error_dev(c->sc_dev, "phase mismatch without command\n");
    }
    s.need_reset = true;
    return intr_step::next;
}

intr_step intr_selection_timeout(siop_intr_state& s) {
    if (s.cmd != nullptr) {
        s.cmd->cmd_c.status = CMDST_DONE;
        s.xs->error = XE_SELTIMEOUT;
        s.freetarget = true;
        // The slot was not taken: the stub frees it only once the target
        // answers.
        slot_done(s.sc, s.cmd, false);
        return intr_step::finish;
    }
    aprint_error_dev(s.c->sc_dev, "selection timeout without command\n");
    s.need_reset = true;
    return intr_step::next;
}

intr_step intr_unexpected_disconnect(siop_intr_state& s) {
    if (s.cmd != nullptr) {
        // If this does not count as a lost command, the status is made SCSI_CHECK, which
        // siop_scsicmd_end reports as XE_BUSY while it takes back the LUN's waiting commands.
        if (siop_lost_command(s.c, s.xs, s.cmd->cmd_c.siop_tables))
            s.cmd->cmd_c.status = CMDST_DONE;
        else
            s.cmd->cmd_c.siop_tables->status = siop_htoc32(s.c, SCSI_CHECK);
        return intr_step::finish;
    }
    aprint_error_dev(s.c->sc_dev, "unexpected disconnect without command\n");
    siop_resetbus(s.c);
    return intr_step::done;
}

// The last SCSI causes: a change of the bus's mode, or one not handled.
intr_step intr_mode_change_or_other(siop_intr_state& s, uint16_t sist, uint8_t sstat1) {
    struct siop_softc* sc = s.sc;
    struct siop_common_state* c = s.c;
    if ((sist & 0x1000) != 0) {
        if (siop_modechange(c) == 0 || s.need_reset) {
            siop_resetbus(c);
            return intr_step::done;
        }
        // With a script interrupt pending as well, that one restarts the script; a restart here
        // would lose it.
        if (!s.script_int) {
            // DSP already points behind the 8-byte instruction that was interrupted, so it is run
            // again. The script's base comes off because restart adds it: with base 0x8000 and DSP
            // 0x8108, the offset is 0x100.
            restart(sc, rd4(sc, SIOP_DSP) - 8 - uint32_t(c->sc_scriptaddr));
            return intr_step::done;
        }
    } else if (!s.need_reset) {
        aprint_error_dev(c->sc_dev, "unhandled scsi interrupt, sist=0x%x sstat1=0x%x DSA=0x%x DSP=0x%x\n", sist,
                         sstat1, unsigned(s.dsa), unsigned(rd4(sc, SIOP_DSP) - uint32_t(c->sc_scriptaddr)));
        if (s.cmd != nullptr) {
            s.cmd->cmd_c.status = CMDST_DONE;
            s.xs->error = XE_SELTIMEOUT;
            return intr_step::finish;
        }
        s.need_reset = true;
    }
    return intr_step::next;
}

// The SCSI interrupt, its causes in the order they are tested.
intr_step intr_scsi(siop_intr_state& s) {
    struct siop_softc* sc = s.sc;
    // intr_dma has just read DSTAT; the chip wants a pause before SIST0 and SIST1 are read when
    // both kinds of interrupt are pending.
    if ((s.istat & ISTAT_DIP) != 0) delay(10);
    // SIST1 makes up the high byte, so the test for 0x0400 below looks at its bit 0x04. Reading
    // clears the causes, hence one read for all the tests.
    const uint16_t sist = uint16_t(rd1(sc, SIOP_SIST0) | rd1(sc, SIOP_SIST1) << 8);
    const uint8_t sstat1 = rd1(sc, SIOP_SSTAT1);
    // A bus reset comes first, because it ends the active commands and leaves nothing for the
    // other causes to work on.
    if ((sist & 0x2) != 0) {
        siop_handle_reset(sc);
        return intr_step::done;
    }
    if ((sist & 0x8) != 0) {
        print_addr(sc, s.xs);
        kern::printf("scsi gross error\n");
        siop_resetbus(s.c);
        return intr_step::done;
    }
    if ((sist & 0x80) != 0 && !s.need_reset) {
        if (intr_phase_mismatch(s, sstat1) == intr_step::done) return intr_step::done;
    }
    if ((sist & 0x1) != 0) {
        print_addr(sc, s.xs);
        kern::printf("parity error\n");
        siop_resetbus(s.c);
        return intr_step::done;
    }
    if ((sist & 0x0400) != 0 && !s.need_reset) {
        if (intr_selection_timeout(s) == intr_step::finish) return intr_step::finish;
    }
    // This handler either finishes the command or resets the bus, so the later causes are not
    // looked at.
    if ((sist & 0x4) != 0) return intr_unexpected_disconnect(s);
    return intr_mode_change_or_other(s, sist, sstat1);
}

// The target rejected a message of ours: which one says what to fall
// back to.
intr_step intr_msg_reject(siop_intr_state& s) {
    struct siop_softc* sc = s.sc;
    struct siop_common_state* c = s.c;
    struct siop_cmd* cmd = s.cmd;
    struct siop_common_xfer* tb = cmd->cmd_c.siop_tables;
    int msg, extmsg;
    // A first byte with bit 0x80 is the IDENTIFY message, and the rejected one follows it. For
    // 0xc0 0x01 0x03 0x01 that gives msg 1 and extmsg 1, a synchronous negotiation; without
    // IDENTIFY both sit one byte earlier.
    if ((tb->msg_out[0] & 0x80) != 0) {
        msg = tb->msg_out[1];
        extmsg = tb->msg_out[3];
    } else {
        msg = tb->msg_out[0];
        extmsg = tb->msg_out[2];
    }
    struct siop_common_tgt* ct = cmd->cmd_c.siop_target;
    // Answering this with another reject could go on forever, so the bus is reset.
    if (msg == 0x07) {
        print_addr(sc, s.xs);
        kern::printf("our reject message was rejected\n");
        siop_resetbus(c);
        return intr_step::done;
    }
    // The target refused wide transfers. Synchronous negotiation is still open and is tried next
    // if it is wanted; otherwise the target is settled as it is.
    if (msg == 0x01 && extmsg == 0x03) {
        if ((ct->flags & TARF_SYNC) != 0) {
            ct->status = TARST_SYNC_NEG;
            siop_sdtr_msg(&cmd->cmd_c, 0, c->st_minsync, c->maxoff);
            siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            restart(sc, ss::siop_script_entry_send_msgout);
        } else {
            ct->status = TARST_OK;
            siop_update_xfer_mode(c, s.target);
            restart(sc, ss::siop_script_entry_msgin_ack);
        }
        return intr_step::done;
    }
    if (msg == 0x01 && extmsg == 0x01) {
        // Refusing synchronous transfers means asynchronous ones, which an offset of 0 stands for.
        ct->period = ct->offset = 0;
        ct->status = TARST_OK;
        siop_update_xfer_mode(c, s.target);
        restart(sc, ss::siop_script_entry_msgin_ack);
        return intr_step::done;
    }
    if (msg == 0x20 || msg == 0x21 || msg == 0x22) {
        // The target does not take tags, so the command goes on as the LUN's untagged one. That
        // fails if there already is one, and the reset then clears both.
        if (siop_handle_qtag_reject(cmd) == -1) {
            siop_resetbus(c);
            return intr_step::done;
        }
        restart(sc, ss::siop_script_entry_msgin_ack);
        return intr_step::done;
    }
    print_addr(sc, s.xs);
    if (msg == 0x01)
        kern::printf("scsi message reject, extended message sent was 0x%x\n", extmsg);
    else
        kern::printf("scsi message reject, message sent was 0x%x\n", msg);
    restart(sc, ss::siop_script_entry_msgin_ack);
    return intr_step::done;
}

// A message of the target's that the host refuses: MESSAGE REJECT goes
// out in its place.
intr_step intr_send_reject(siop_intr_state& s) {
    struct siop_common_xfer* tb = s.cmd->cmd_c.siop_tables;
    tb->msg_out[0] = 0x07;
    tb->t_msgout.count = siop_htoc32(s.c, 1);
    siop_table_sync(s.cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    restart(s.sc, ss::siop_script_entry_send_msgout);
    return intr_step::done;
}

// A message-in byte the script hands to the host.
intr_step intr_msgin(siop_intr_state& s) {
    struct siop_softc* sc = s.sc;
    struct siop_common_state* c = s.c;
    struct siop_cmd* cmd = s.cmd;
    struct siop_common_xfer* tb = cmd->cmd_c.siop_tables;
    const uint8_t sfbr = rd1(sc, SIOP_SFBR);
    if (sfbr == 0x07) return intr_msg_reject(s);
    // An IGNORE WIDE RESIDUE message has one more byte. It is fetched through the extended-message
    // path and comes back to intr_extmsgdata, which knows it by its first byte.
    if (sfbr == 0x23) {
        tb->t_extmsgdata.count = siop_htoc32(c, 1);
        siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        restart(sc, ss::siop_script_entry_get_extmsgdata);
        return intr_step::done;
    }
    print_addr(sc, s.xs);
    kern::printf("unhandled message 0x%x\n", sfbr);
    return intr_send_reject(s);
}

// An extended message's length has come in: fetch its data, or refuse it.
intr_step intr_extmsg(siop_intr_state& s) {
    struct siop_softc* sc = s.sc;
    struct siop_common_state* c = s.c;
    struct siop_cmd* cmd = s.cmd;
    struct siop_common_xfer* tb = cmd->cmd_c.siop_tables;
    const int len = tb->msg_in[1];
    // The data lands from message-in byte 3 on: 13 bytes fit before the
    // status word, so a longer message is refused.
    if (len >= 1 && len <= 14) {
        // The length counts the message code, which is already in, so one byte fewer is fetched: 2
        // for a synchronous negotiation of length 3. A length of 0 would wrap the count and is
        // refused above.
        tb->t_extmsgdata.count = siop_htoc32(c, uint32_t(len - 1));
        siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        restart(sc, ss::siop_script_entry_get_extmsgdata);
        return intr_step::done;
    }
    aprint_error_dev(c->sc_dev, "extended message too big (%d)\n", len);
    return intr_send_reject(s);
}

// A whole extended message is in: a negotiation or a wide residue.
intr_step intr_extmsgdata(siop_intr_state& s) {
    struct siop_softc* sc = s.sc;
    struct siop_common_state* c = s.c;
    struct siop_cmd* cmd = s.cmd;
    struct siop_common_xfer* tb = cmd->cmd_c.siop_tables;
    int res;
    if (tb->msg_in[0] == 0x23) {
        if (tb->msg_in[3] != 1) kern::printf("MSG_IGN_WIDE_RESIDUE: bad len %d\n", tb->msg_in[3]);
        res = siop_iwr(&cmd->cmd_c);
        if (res != SIOP_NEG_MSGOUT && res != SIOP_NEG_ACK) panic("invalid retval from siop_iwr()");
    } else if (tb->msg_in[2] == 0x03) {
        res = siop_wdtr_neg(&cmd->cmd_c);
        // The negotiation may have changed the transfer settings, and the LUN switch has to carry
        // the new ones before the next reselection. The synchronous case below does the same.
        siop_update_scntl3(sc, cmd->cmd_c.siop_target);
        if (res != SIOP_NEG_MSGOUT && res != SIOP_NEG_ACK) panic("invalid retval from siop_wdtr_neg()");
    } else if (tb->msg_in[2] == 0x01) {
        res = siop_sdtr_neg(&cmd->cmd_c);
        siop_update_scntl3(sc, cmd->cmd_c.siop_target);
        if (res != SIOP_NEG_MSGOUT && res != SIOP_NEG_ACK) panic("invalid retval from siop_sdtr_neg()");
    } else {
        tb->msg_out[0] = 0x07;
        tb->t_msgout.count = siop_htoc32(c, 1);
        res = SIOP_NEG_MSGOUT;
    }
    // SIOP_NEG_MSGOUT means that a reply lies in msg_out, so the table is synced and sent;
    // SIOP_NEG_ACK only lets the script accept the message.
    if (res == SIOP_NEG_MSGOUT) {
        siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
        restart(sc, ss::siop_script_entry_send_msgout);
    } else {
        restart(sc, ss::siop_script_entry_msgin_ack);
    }
    return intr_step::done;
}

// A target reselected: the script goes on with the command it names.
intr_step intr_reselect(siop_intr_state& s) {
    struct siop_softc* sc = s.sc;
    struct siop_common_state* c = s.c;
    siop_stat_intr_lunresel++;
    // The script leaves its findings in three bytes of SCRATCHA: the target in the low four bits,
    // then the LUN, then the tag. They come from the bus, so each is checked before it is used as
    // an index, and one that names nothing known ends in a bus reset.
    const int rt = rd1(sc, SIOP_SCRATCHA) & 0xf;
    const int rl = rd1(sc, SIOP_SCRATCHA + 1);
    const int rtag = rd1(sc, SIOP_SCRATCHA + 2);
    struct siop_target* t = tgt_of(sc, rt);
    if (t == nullptr) {
        kern::printf("%s: reselect with invalid target %d\n", xname(sc), rt);
        siop_resetbus(c);
        return intr_step::done;
    }
    struct siop_lun* l = rl < 8 ? t->siop_lun[rl] : nullptr;
    if (l == nullptr) {
        kern::printf("%s: target %d reselect with invalid lun %d\n", xname(sc), rt, rl);
        siop_resetbus(c);
        return intr_step::done;
    }
    struct siop_cmd* rc = rtag < SIOP_NTAG ? l->siop_tag[rtag].active : nullptr;
    if (rc == nullptr) {
        kern::printf("%s: target %d lun %d tag %d reselect without command\n", xname(sc), rt, rl, rtag);
        siop_resetbus(c);
        return intr_step::done;
    }
    // Written to DSP directly, because the stub lies in the command's table block and restart
    // would add the script's base.
    wr4(sc, SIOP_DSP, stub_addr(rc, ss::load_dsa_entry_reload_dsa));
    siop_table_sync(rc, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
    return intr_step::done;
}

// The script ended a command (or ran with a DSA no command holds).
intr_step intr_cmd_done(siop_intr_state& s) {
    struct siop_softc* sc = s.sc;
    struct siop_cmd* cmd = s.cmd;
    if (s.xs == nullptr) {
        kern::printf("%s: done without command, DSA=0x%lx\n", xname(sc), static_cast<unsigned long>(s.dsa));
        // Back on the free list, or the block loses a command for good (a
        // command with a transfer is never on the list).
        if (s.lunp != nullptr && s.tag < SIOP_NTAG && s.lunp->siop_tag[s.tag].active == cmd)
            s.lunp->siop_tag[s.tag].active = nullptr;
        slot_done(sc, cmd, true);
        free_cmd(sc, cmd);
        restart(sc, ss::siop_script_entry_sched);
        return intr_step::done;
    }
    siop_stat_intr_done++;
    // The offset tells siop_update_resid how far the data table was used. If the chip reports 0
    // but an earlier interrupt saved an offset, the saved one counts: with 0 read and 3 saved, 3
    // is used.
    int offset = rd1(sc, SIOP_SCRATCHA1);
    if (offset == 0 && cmd->saved_offset != -1) offset = cmd->saved_offset;
    siop_update_resid(&cmd->cmd_c, offset);
    cmd->cmd_c.status = CMDST_DONE;
    return intr_step::finish;
}

// An error code of the script: the command ends, or without one the bus
// is reset.
intr_step intr_script_error(siop_intr_state& s) {
    if (s.xs != nullptr) {
        s.xs->error = XE_SELTIMEOUT;
        return intr_step::finish;
    }
    siop_resetbus(s.c);
    return intr_step::done;
}

// The script's own interrupt, by its code.
intr_step intr_script(siop_intr_state& s) {
    struct siop_softc* sc = s.sc;
    struct siop_common_state* c = s.c;
    struct siop_cmd* cmd = s.cmd;
    const uint32_t irqcode = rd4(sc, SIOP_DSPS);
    // Codes with bit 0x80 clear, 0xff00 to 0xff06 among them, speak of a command, so one has to be
    // there before the switch uses it. The reselection codes 0xff80 to 0xff83 and the error 0xffff
    // have the bit set and skip this.
    if ((irqcode & 0x80) == 0) {
        if (cmd == nullptr) {
            aprint_error_dev(c->sc_dev, "script interrupt (0x%x) with invalid DSA !!!\n", unsigned(irqcode));
            siop_resetbus(c);
            return intr_step::done;
        }
        if (cmd->cmd_c.status != CMDST_ACTIVE) {
            aprint_error_dev(c->sc_dev, "command with invalid status (IRQ code 0x%x current status %d) !\n",
                             unsigned(irqcode), cmd->cmd_c.status);
            // Without xs the handlers for the end of a command and for script errors take the path
            // for an interrupt without a transfer, so nothing is completed twice.
            s.xs = nullptr;
        } else {
            // The command has reached its target, so the chip has freed the slot and only the
            // host's record is left to clear.
            slot_done(sc, cmd, true);
        }
    }
    switch (irqcode) {
        case 0xffff:
            aprint_error_dev(c->sc_dev, "error, DSP=0x%x\n", unsigned(rd4(sc, SIOP_DSP) - uint32_t(c->sc_scriptaddr)));
            return intr_script_error(s);
        case 0xff80:
            aprint_error_dev(c->sc_dev, "reselect with invalid target\n");
            siop_resetbus(c);
            return intr_step::done;
        case 0xff82:
            kern::printf("%s: reselect with invalid tag\n", xname(sc));
            siop_resetbus(c);
            return intr_step::done;
        case 0xff83:
            aprint_error_dev(c->sc_dev, "reselect failed\n");
            restart(sc, ss::siop_script_entry_sched);
            return intr_step::done;
        case 0xff81:
            return intr_reselect(s);
        case 0xff01:
            return intr_msgin(s);
        case 0xff02:
            return intr_extmsg(s);
        case 0xff03:
            return intr_extmsgdata(s);
        case 0xff04:
            siop_stat_intr_sdp++;
            // The target saved its data pointer: siop_sdp moves the table on to that point. An
            // offset saved earlier is then out of date, so it is dropped, and the changed table is
            // synced before the scheduler runs.
            siop_sdp(&cmd->cmd_c, rd1(sc, SIOP_SCRATCHA1));
            cmd->saved_offset = -1;
            siop_table_sync(cmd, BUS_DMASYNC_PREREAD | BUS_DMASYNC_PREWRITE);
            restart(sc, ss::siop_script_entry_sched);
            return intr_step::done;
        case 0xff05:
            siop_stat_intr_saveoffset++;
            // Kept for intr_cmd_done, which needs it if the chip reports 0 at the end. Unlike the
            // case above, the script goes on with the same command's phases.
            cmd->saved_offset = rd1(sc, SIOP_SCRATCHA1);
            restart(sc, ss::siop_script_entry_phases);
            return intr_step::done;
        case 0xff00:
            return intr_cmd_done(s);
        case 0xff06:
            // A data phase the other way from the command's (or on one
            // without data): nothing moves; the bus reset ends it.
            print_addr(sc, s.xs);
            kern::printf("data phase in the wrong direction\n");
            siop_resetbus(c);
            return intr_step::done;
        default:
            aprint_error_dev(c->sc_dev, "unknown irqcode %x\n", unsigned(irqcode));
            return intr_script_error(s);
    }
}

// The command is over: its status to the midlayer, the script back to the
// scheduler.  Inlined: a call here costs every read on the bench.
[[gnu::always_inline]] inline int intr_finish(siop_intr_state& s) {
    struct siop_softc* sc = s.sc;
    struct siop_cmd* cmd = s.cmd;
    struct scsipi_xfer* xs = s.xs;
    // cmd and xs are set on every path here.
    xs->status = uint8_t(siop_ctoh32(s.c, cmd->cmd_c.siop_tables->status));
    const bool restart_now = xs->status == SCSI_OK;
    // After a good status the chip may go on while the host still completes the command. After any
    // other it stays stopped until below, because siop_unqueue may take slots back and
    // siop_del_dev may change the switches in that time.
    if (restart_now) restart(sc, ss::siop_script_entry_sched);
    // Cleared before the completion, since scsipi_done may lead to a new command under the same
    // tag.
    if (s.lunp != nullptr && s.tag < SIOP_NTAG) s.lunp->siop_tag[s.tag].active = nullptr;
    // Has to come before siop_scsicmd_end, whose free_cmd sets the command's slot to -1.
    slot_done(sc, cmd, false);
    siop_scsicmd_end(cmd);
    if (s.freetarget && s.tgtp != nullptr && s.tgtp->target_c.status == NEG_INIT) siop_del_dev(sc, s.target, s.lun);
    if (!restart_now) restart(sc, ss::siop_script_entry_sched);
    // The finished command may have left a slot free, so a channel frozen for want of one is let
    // go.
    if ((sc->sc_flags & SCF_CHAN_NOSLOT) != 0) {
        sc->sc_flags &= ~SCF_CHAN_NOSLOT;
        scsipi_channel_thaw(&sc->sc_c.sc_chan, 1);
    }
    return 1;
}

}  // namespace

int siop_intr(void* arg) {
    auto* sc = static_cast<struct siop_softc*>(arg);
    const uint8_t istat = rd1(sc, SIOP_ISTAT);
    // 0 tells the caller that the chip did not raise this interrupt, which matters on a shared
    // line.
    if ((istat & (ISTAT_INTF | ISTAT_DIP | ISTAT_SIP)) == 0) return 0;
    siop_stat_intr++;
    if ((istat & ISTAT_INTF) != 0) {
        kern::printf("INTRF\n");
        wr1(sc, SIOP_ISTAT, ISTAT_INTF);
    }
    // An abort that stands alone is withdrawn by clearing ISTAT before intr_dma reads DSTAT.
    if ((istat & (ISTAT_DIP | ISTAT_SIP | ISTAT_ABRT)) == (ISTAT_DIP | ISTAT_ABRT)) wr1(sc, SIOP_ISTAT, 0);

    siop_intr_state s{sc, &sc->sc_c, istat, rd4(sc, SIOP_DSA)};
    intr_find_cmd(s);
    if ((istat & ISTAT_DIP) != 0 && intr_dma(s) == intr_step::done) return 1;
    if ((istat & ISTAT_SIP) != 0) {
        const intr_step step = intr_scsi(s);
        if (step == intr_step::done) return 1;
        if (step == intr_step::finish) return intr_finish(s);
    }
    // A wanted reset goes before the script's interrupt: continuing a command after a fault would
    // work on a state that is about to be thrown away.
    if (s.need_reset) {
        siop_resetbus(s.c);
        return 1;
    }
    if (s.script_int) {
        const intr_step step = intr_script(s);
        return step == intr_step::finish ? intr_finish(s) : 1;
    }
    aprint_error_dev(s.c->sc_dev, "siop_intr: I shouldn't be there !\n");
    return 1;
}

// Turns the SCSI status into the midlayer's error, releases the data map and the callout, and
// gives back command and transfer. The caller has already cleared the tag and slot records if the
// command had any. The command must not be used afterwards.
void siop_scsicmd_end(struct siop_cmd* cmd) {
    struct siop_softc* sc = reinterpret_cast<struct siop_softc*>(cmd->cmd_c.siop_sc);
    struct siop_common_state* c = &sc->sc_c;
    struct scsipi_xfer* xs = cmd->cmd_c.xs;
    switch (xs->status) {
        case SCSI_OK:
            xs->error = XE_NOERROR;
            break;
        case SCSI_CHECK:
            xs->error = XE_BUSY;
            // Commands of this LUN that still wait in slots are taken back, so that they do not
            // run ahead of the handling of this status. They end with 0xfe, so this call does not
            // nest any deeper.
            siop_unqueue(sc, xs->xs_periph->periph_target, xs->xs_periph->periph_lun);
            break;
        case SCSI_BUSY:
            xs->error = XE_BUSY;
            break;
        case SCSI_QUEUE_FULL:
            siop_stat_intr_qfull++;
            xs->error = XE_BUSY;
            break;
        // A status from the driver itself: the caller has set xs->error, and it is kept.
        case 0xfe:
            break;
        case 0xff:
            xs->error = XE_SELTIMEOUT;
            break;
        default:
            scsi_print_addr(xs->xs_periph);
            kern::printf("invalid status code %d\n", xs->status);
            xs->error = XE_DRIVER_FAILURE;
    }
    if (data_xfer(xs)) {
        bus_dmamap_sync(c->sc_dmat, cmd->cmd_c.dmamap_data, 0, cmd->cmd_c.dmamap_data->dm_mapsize,
                        (xs->xs_control & XC_DATA_IN) != 0 ? BUS_DMASYNC_POSTREAD : BUS_DMASYNC_POSTWRITE);
        bus_dmamap_unload(c->sc_dmat, cmd->cmd_c.dmamap_data);
    }
    if ((xs->xs_control & XC_POLL) == 0) callout_stop(&xs->xs_callout);
    // Freed before scsipi_done, so that a request made from within it can already use this
    // command; xs lives on in the local variable.
    free_cmd(sc, cmd);
    scsipi_done(xs);
}

// Takes back the LUN's tagged commands that the chip has not started and ends them with
// XE_REQUEUE. The script has to be stopped, or it could start a command between the check and the
// freeing of its slot; intr_finish sees to that by restarting it afterwards.
void siop_unqueue(struct siop_softc* sc, int target, int lun) {
    struct siop_target* t = tgt_of(sc, target);
    if (t == nullptr || lun < 0 || lun >= 8 || t->siop_lun[lun] == nullptr) return;
    struct siop_lun* l = t->siop_lun[lun];
    script_sync(sc, kSlotsWord, 2 * SIOP_NSLOTS, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    for (int tag = 1; tag < SIOP_NTAG; tag++) {
        struct siop_cmd* cmd = l->siop_tag[tag].active;
        if (cmd == nullptr) continue;
        const uint32_t want = stub_addr(cmd, ss::load_dsa_entry_select);
        for (int s = 0; s <= sc->sc_currschedslot && s < SIOP_NSLOTS; s++) {
            if (sread(sc, kSlotsWord + 2 * s + 1) != want) continue;
            // The address still matches but the jump is off: the chip has selected the target, and
            // the command stays active.
            if (sread(sc, kSlotsWord + 2 * s) == kJumpNever) break;  // already started
            free_slot(sc, s);
            cmd->slot = -1;
            cmd->cmd_c.xs->error = XE_REQUEUE;
            cmd->cmd_c.xs->status = 0xfe;
            l->siop_tag[tag].active = nullptr;
            siop_scsicmd_end(cmd);
            break;
        }
    }
    // The mark is set anew to the highest slot that is still armed, or to 0 if there is none, so
    // siop_start continues from there.
    sc->sc_currschedslot = 0;
    for (int s = SIOP_NSLOTS - 1; s >= 0; s--)
        if (sread(sc, kSlotsWord + 2 * s) != kJumpNever) {
            sc->sc_currschedslot = s;
            break;
        }
}

// Moves a command from its tag to the LUN's untagged entry after the target refused the tag
// message. Returns -1 if an untagged command is already there, because entry 0 can hold only one;
// the caller then resets the bus.
int siop_handle_qtag_reject(struct siop_cmd* cmd) {
    struct siop_softc* sc = reinterpret_cast<struct siop_softc*>(cmd->cmd_c.siop_sc);
    struct scsipi_xfer* xs = cmd->cmd_c.xs;
    const int target = xs->xs_periph->periph_target;
    const int lun = xs->xs_periph->periph_lun;
    // The messages sent were IDENTIFY, the tag type and the tag, in that order, so the tag is the
    // third byte.
    const int tag = cmd->cmd_c.siop_tables->msg_out[2];
    struct siop_lun* l = tgt_of(sc, target)->siop_lun[lun];
    if (l->siop_tag[0].active != nullptr) {
        kern::printf("%s: untagged command already running for target %d lun %d (status %d)\n",
                     device_xname(sc->sc_c.sc_dev), target, lun, l->siop_tag[0].active->cmd_c.status);
        return -1;
    }
    if (tag < SIOP_NTAG && l->siop_tag[tag].active == cmd) l->siop_tag[tag].active = nullptr;
    l->siop_tag[0].active = cmd;
    cmd->cmd_c.tag = 0;
    if (l->siop_tag[0].reseloff > 0) {
        // A reselection will now arrive without a tag, so the untagged entry has to lead to this
        // command's stub.
        swrite(sc, l->siop_tag[0].reseloff + 1, stub_addr(cmd, ss::load_dsa_entry_reload_dsa));
        script_sync(sc, l->siop_tag[0].reseloff + 1, 1, BUS_DMASYNC_PREWRITE);
    }
    return 0;
}

void siop_timeout(void* arg) {
    auto* cmd = static_cast<struct siop_cmd*>(arg);
    struct siop_softc* sc = reinterpret_cast<struct siop_softc*>(cmd->cmd_c.siop_sc);
    struct scsipi_xfer* xs = cmd->cmd_c.xs;
    // The command may have ended just as the callout fired; free_cmd has then cleared xs and there
    // is nothing to recover.
    if (xs == nullptr) return;
    scsi_print_addr(xs->xs_periph);
    kern::printf("command timeout, CDB: ");
    scsipi_print_cdb(xs->cmd);
    kern::printf("\n");
    splbio_scope s;
    // Nothing is completed here: the reset interrupt ends the command in siop_handle_reset. splbio
    // holds that interrupt off until the time-out flag below is set, so the order of the two does
    // not matter.
    siop_resetbus(&sc->sc_c);
    callout_stop(&xs->xs_callout);
    cmd->cmd_c.flags |= CMDFL_TIMEOUT;
}

// Cleans up after a bus reset: reloads the chip, ends the commands recorded as active, returns the
// targets to asynchronous narrow transfers and tells the midlayer. Commands that timed out end
// with XE_TIMEOUT, the others with XE_RESET.
void siop_handle_reset(struct siop_softc* sc) {
    struct siop_common_state* c = &sc->sc_c;
    kern::printf("%s: scsi bus reset\n", device_xname(c->sc_dev));
    // The script is rebuilt first, so the slots are empty and the switches are valid again before
    // the completions below can bring in new work.
    siop_reset(sc);
    if ((sc->sc_flags & SCF_CHAN_NOSLOT) != 0) {
        sc->sc_flags &= ~SCF_CHAN_NOSLOT;
        scsipi_channel_thaw(&c->sc_chan, 1);
    }
    for (int target = 0; target < SIOP_MAX_TARGET; target++) {
        struct siop_target* t = tgt_of(sc, target);
        if (t == nullptr) continue;
        for (int lun = 0; lun < 8; lun++) {
            struct siop_lun* l = t->siop_lun[lun];
            if (l == nullptr) continue;
            // Without tags only entry 0 can hold a command.
            const int ntags = (t->target_c.flags & TARF_TAG) != 0 ? SIOP_NTAG : 1;
            for (int tag = 0; tag < ntags; tag++) {
                struct siop_cmd* cmd = l->siop_tag[tag].active;
                if (cmd == nullptr) continue;
                scsi_print_addr(cmd->cmd_c.xs->xs_periph);
                kern::printf("command with tag id %d reset\n", tag);
                cmd->cmd_c.xs->error = (cmd->cmd_c.flags & CMDFL_TIMEOUT) != 0 ? XE_TIMEOUT : XE_RESET;
                cmd->cmd_c.xs->status = 0xfe;
                cmd->cmd_c.status = CMDST_DONE;
                l->siop_tag[tag].active = nullptr;
                siop_scsicmd_end(cmd);
            }
        }
        // Targets forget what was negotiated when the bus is reset, so both sides must start from
        // asynchronous narrow transfers again.
        t->target_c.status = TARST_ASYNC;
        t->target_c.flags &= ~TARF_ISWIDE;
        t->target_c.period = t->target_c.offset = 0;
        siop_update_xfer_mode(c, target);
    }
    scsipi_async_event(&c->sc_chan, AEV_RESET, nullptr);
}

void siop_printstats(void) {
    kern::printf("siop_stat_intr %d\n", int(siop_stat_intr));
    kern::printf("siop_stat_intr_shortxfer %d\n", int(siop_stat_intr_shortxfer));
    kern::printf("siop_stat_intr_xferdisc %d\n", int(siop_stat_intr_xferdisc));
    kern::printf("siop_stat_intr_sdp %d\n", int(siop_stat_intr_sdp));
    kern::printf("siop_stat_intr_saveoffset %d\n", int(siop_stat_intr_saveoffset));
    kern::printf("siop_stat_intr_done %d\n", int(siop_stat_intr_done));
    kern::printf("siop_stat_intr_lunresel %d\n", int(siop_stat_intr_lunresel));
    kern::printf("siop_stat_intr_qfull %d\n", int(siop_stat_intr_qfull));
}

void siop_dump_script(struct siop_softc* sc) {
    script_sync_all(sc, BUS_DMASYNC_POSTREAD | BUS_DMASYNC_POSTWRITE);
    // Prints at most 1024 words, which is 4 KB, even if the script area is larger.
    const uint32_t n = uint32_t(sc->sc_c.ram_size) / 4 < 1024 ? uint32_t(sc->sc_c.ram_size) / 4 : 1024;
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        const uint32_t w0 = sread(sc, i);
        kern::printf("0x%04x: 0x%08x 0x%08x", unsigned(i * 4), unsigned(w0), unsigned(sread(sc, i + 1)));
        // Instructions whose top three bits are 110 are memory moves and take three words. The
        // extra step keeps the listing aligned: one at word 10 prints words 10 to 12, and the next
        // line starts at 13.
        if ((w0 & 0xe0000000) == 0xc0000000 && i + 2 < n) {
            kern::printf(" 0x%08x", unsigned(sread(sc, i + 2)));
            i++;
        }
        kern::printf("\n");
    }
}
