// aic7xxx: chip reset, initialisation, the sequencer download with its
// patches and critical sections, restart, stepping out of a critical
// section, shutdown, teardown and the one-line controller description.
//
// Runs at attach time, or inside the interrupt routine and recovery at the
// block-I/O level; every scratch and list access is made with the
// sequencer paused.

#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include "dev/ic/aic7xxx_init_seam.h"
#include "dev/ic/aic7xxx_seq.h"
#include "dev/ic/aic7xxxvar.h"

#include <machine/bus_funcs.h>
#include <machine/cpu.h>  // delay

#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/systm.h"

// Indexed by the chip ID bits of ahc->chip, so the order must follow the chip ID values.
// ahc_controller_info uses entry 0 for an ID past the end.
const char* const ahc_chip_names[AHC_NUM_CHIPS] = {
    "NONE",     "aic7770",   "aic7850",    "aic7855",    "aic7859", "aic7860", "aic7870",
    "aic7880",  "aic7895",   "aic7895C",   "aic7890/91", "aic7896/97", "aic7892", "aic7899",
};

// ---- Patch conditions: non-zero keeps the guarded instructions.
int ahc_patch0_func(struct ahc_adapter_state*) { return 0; }
// The download asks these conditions again for each jump it relocates, so their answers must not
// change while ahc_loadseq runs. The features, flags and bugs they read must be settled before it
// is called.
int ahc_patch1_func(struct ahc_adapter_state* ahc) { return (ahc->features & AHC_ULTRA2) != 0; }
int ahc_patch2_func(struct ahc_adapter_state* ahc) { return (ahc->features & AHC_TWIN) != 0; }
int ahc_patch3_func(struct ahc_adapter_state* ahc) { return (ahc->features & AHC_QUEUE_REGS) != 0; }
// ahc_init decides AHC_PAGESCBS from the number of hardware SCBs before it calls ahc_loadseq.
// Deciding it later would leave the wrong instructions in the chip.
int ahc_patch4_func(struct ahc_adapter_state* ahc) { return (ahc->flags & AHC_PAGESCBS) != 0; }
int ahc_patch5_func(struct ahc_adapter_state* ahc) { return (ahc->flags & AHC_SEQUENCER_DEBUG) != 0; }
// An inverted test: the guarded instructions stay on chips that lack DT.
int ahc_patch6_func(struct ahc_adapter_state* ahc) { return (ahc->features & AHC_DT) == 0; }
int ahc_patch7_func(struct ahc_adapter_state* ahc) { return (ahc->flags & AHC_TARGETROLE) != 0; }
int ahc_patch8_func(struct ahc_adapter_state* ahc) { return (ahc->flags & AHC_INITIATORROLE) != 0; }
int ahc_patch9_func(struct ahc_adapter_state* ahc) { return (ahc->features & AHC_CMD_CHAN) != 0; }
int ahc_patch10_func(struct ahc_adapter_state* ahc) { return (ahc->features & AHC_MULTI_TID) != 0; }
int ahc_patch11_func(struct ahc_adapter_state* ahc) { return (ahc->features & AHC_ULTRA) != 0; }
int ahc_patch12_func(struct ahc_adapter_state* ahc) { return (ahc->features & AHC_HS_MAILBOX) != 0; }
int ahc_patch13_func(struct ahc_adapter_state* ahc) { return (ahc->flags & AHC_39BIT_ADDRESSING) != 0; }
// Both halves are needed: the bug alone does not keep the instructions when no cache line size is
// set.
int ahc_patch14_func(struct ahc_adapter_state* ahc) {
    return (ahc->bugs & AHC_PCI_MWI_BUG) != 0 && ahc->pci_cachesize != 0;
}
// The exact opposite of ahc_patch1_func, so for a given chip one of the two keeps its range and
// the other drops it. Conditions 3 and 21, and 9 and 22, pair up the same way.
int ahc_patch15_func(struct ahc_adapter_state* ahc) { return (ahc->features & AHC_ULTRA2) == 0; }
int ahc_patch16_func(struct ahc_adapter_state* ahc) { return (ahc->bugs & AHC_AUTOFLUSH_BUG) != 0; }
int ahc_patch17_func(struct ahc_adapter_state* ahc) { return (ahc->flags & 0x1) != 0; }
int ahc_patch18_func(struct ahc_adapter_state* ahc) { return (ahc->bugs & AHC_PCI_2_1_RETRY_BUG) != 0; }
int ahc_patch19_func(struct ahc_adapter_state* ahc) { return (ahc->flags & AHC_SCB_BTT) != 0; }
int ahc_patch20_func(struct ahc_adapter_state* ahc) { return (ahc->features & AHC_WIDE) != 0; }
int ahc_patch21_func(struct ahc_adapter_state* ahc) { return (ahc->features & AHC_QUEUE_REGS) == 0; }
int ahc_patch22_func(struct ahc_adapter_state* ahc) { return (ahc->features & AHC_CMD_CHAN) == 0; }
int ahc_patch23_func(struct ahc_adapter_state* ahc) { return (ahc->bugs & AHC_SCBCHAN_UPLOAD_BUG) != 0; }

namespace {

// The program the kernel downloads.
const struct ahc_seq_image builtin_image = {seqprog, AHC_SEQ_INSTRUCTIONS, patches, AHC_SEQ_PATCHES,
                                            critical_sections, AHC_SEQ_CRITICAL_SECTIONS};
// What ahc_loadseq and ahc_check_patch work from. It is never null, because ahc_seq_image_set puts
// the built-in image back when given null.
const struct ahc_seq_image* active_image = &builtin_image;

// Lets messages be printed before ahc_set_name has been called.
inline const char* ahc_name(struct ahc_adapter_state* ahc) { return ahc->name != nullptr ? ahc->name : "ahc"; }

inline bool ultra2(struct ahc_adapter_state* ahc) { return (ahc->features & AHC_ULTRA2) != 0; }

// Opcodes of the stored and downloaded instruction words.
enum : unsigned {
    // The values are the four-bit opcode field itself. Everything from AIC_OP_JMP up is a jump,
    // and download_word relies on that order when it picks the word layout.
    AIC_OP_OR = 0,
    AIC_OP_AND = 1,
    AIC_OP_XOR = 2,
    AIC_OP_ADD = 3,
    AIC_OP_ADC = 4,
    AIC_OP_ROL = 5,
    AIC_OP_BMOV = 6,
    AIC_OP_JMP = 8,
    AIC_OP_JZ = 15,
};

// Instructions left out below `address` of the stored program: the same
// walk over the table as the download's.
unsigned skipped_below(struct ahc_adapter_state* ahc, const struct ahc_seq_image* img, unsigned address) {
    // Starts again from the first patch with its own cursor, so the caller's walk is not
    // disturbed. This is what lets a forward jump be relocated before the download has reached its
    // target. If instructions 4 to 6 are left out, address 10 gives 3 and the jump goes to 7.
    const struct ahc_patch* cur = img->patches;
    unsigned skip_addr = 0;
    unsigned skipped = 0;
    for (unsigned i = 0; i < address && i < img->ninstr; i++)
        if (!ahc_check_patch_in(ahc, img, &cur, i, &skip_addr)) skipped++;
    return skipped;
}

// Folds bits 0 to 30 down to one bit, which is 1 when the number of ones is odd. The result is bit
// 31, set when that number is even, so the full word ends up with an odd count. The value 3 has
// two ones and gets the bit; the value 1 does not.
uint32_t odd_parity_bit(uint32_t w) {
    uint32_t x = w & 0x7fffffffu;
    x ^= x >> 16;
    x ^= x >> 8;
    x ^= x >> 4;
    x ^= x >> 2;
    x ^= x >> 1;
    return (x & 1) ? 0 : 0x80000000u;
}

// An index past the table means that the program and the constants disagree, so it stops here and
// does not load a stray byte into the sequencer.
uint8_t download_constant(struct ahc_adapter_state* ahc, const uint8_t* consts, unsigned index) {
    if (index >= AHC_DOWNLOAD_CONSTS) panic("%s: download constant %u out of range", ahc_name(ahc), index);
    return consts[index];
}

// One stored instruction as this chip takes it.
uint32_t download_word(struct ahc_adapter_state* ahc, const struct ahc_seq_image* img, uint32_t w,
                       const uint8_t* consts) {
    // Stored layout: immediate in bits 0 to 7, source in 8 to 16, opcode in 27 to 30. Bits 17 to
    // 26 hold a jump's address, or else the destination with the return flag in bit 26. Bit 31
    // says that the immediate is an index into the download constants.
    unsigned op = (w >> 27) & 0xf;
    unsigned imm = w & 0xff;
    unsigned src = (w >> 8) & 0x1ff;
    unsigned field = 0;  // address of a jump, else destination
    unsigned ret = 0;
    switch (op) {
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: {
        // Stored jumps count every instruction, but the chip holds just the kept ones, so the
        // address drops by the number left out below it.
        unsigned addr = (w >> 17) & 0x3ff;
        field = addr - skipped_below(ahc, img, addr);
        if ((w & 0x80000000u) != 0) imm = download_constant(ahc, consts, imm);
        break;
    }
    case AIC_OP_OR:
    case AIC_OP_AND:
    case AIC_OP_XOR:
    case AIC_OP_ADD:
    case AIC_OP_ADC:
    case AIC_OP_BMOV:
        field = (w >> 17) & 0x1ff;
        ret = (w >> 26) & 1;
        if ((w & 0x80000000u) != 0) imm = download_constant(ahc, consts, imm);
        // Chips without AHC_CMD_CHAN get no block move. A move of one byte is the same as an AND
        // with 0xff, so count 1 is rewritten that way; a longer move has no such equal and panics.
        if (op == AIC_OP_BMOV && (ahc->features & AHC_CMD_CHAN) == 0) {
            if (imm != 1) panic("%s: BMOV not supported\n", ahc_name(ahc));
            op = AIC_OP_AND;
            imm = 0xff;
        }
        break;
    case AIC_OP_ROL:
        // The immediate passes through as stored: for a rotate, bit 31 is not looked at.
        field = (w >> 17) & 0x1ff;
        ret = (w >> 26) & 1;
        break;
    default:
        // Of the sixteen values of the field, 7 is the one that gets here.
        panic("Unknown opcode encountered in seq program");
    }
    if (ultra2(ahc)) {
        // Same field positions as the stored word, but bit 31 now carries parity. It is computed
        // last because it covers all the other bits.
        uint32_t out = imm | src << 8 | op << 27;
        out |= op >= AIC_OP_JMP ? field << 17 : (field << 17 | ret << 26);
        return out | odd_parity_bit(out);
    }
    // The older chips' compressed format: their sources, destinations and
    // addresses fit the bits left to them.
    uint32_t out = imm | (src & 0xff) << 8 | op << 25;
    // Opcode in bits 25 to 28, then a nine-bit jump address from bit 16, or an eight-bit
    // destination with the return flag in bit 24. No parity is added. A JMP to address 5 with no
    // source or immediate becomes 0x10050000. Relocated addresses must stay below 512 to fit.
    out |= op >= AIC_OP_JMP ? (field & 0x1ff) << 16 : ((field & 0xff) << 16 | ret << 24);
    return out;
}

}  // namespace

// ---- Test seam (aic7xxx_init_seam.h).
const struct ahc_seq_image* ahc_seq_image_set(const struct ahc_seq_image* img) {
    // The old image is returned so that the caller can put it back. Just the pointer is kept, so
    // the new image must outlive its use here.
    const struct ahc_seq_image* was = active_image;
    active_image = img != nullptr ? img : &builtin_image;
    return was;
}

// Fills the values that instructions with bit 31 set refer to by index. They depend on the PCI
// cache line size, so that must be known before the download.
void ahc_download_constants(struct ahc_adapter_state* ahc, uint8_t consts[AHC_DOWNLOAD_CONSTS]) {
    unsigned cacheline = (unsigned)ahc->pci_cachesize;
    // The prefetch size is at least 16 bytes, even when the cache line size is smaller or zero.
    unsigned prefetch = cacheline < 16 ? 16 : cacheline;
    // Target mode is never on (ahc_init clears it), so no target-command
    // area precedes the queue-out FIFO.
    consts[0] = 0;
    consts[1] = (uint8_t)(consts[0] + 1);
    // Size less one and negated size act as low and high masks when the size is a power of two. A
    // line of 32 gives 31 and 0xe0 here, and 32, 0xe0 and 31 for the three prefetch values below.
    consts[2] = (uint8_t)(cacheline - 1);
    consts[3] = (uint8_t)(0u - cacheline);
    consts[4] = (uint8_t)prefetch;
    consts[5] = (uint8_t)(0u - prefetch);
    consts[6] = (uint8_t)(prefetch - 1);
}

// Says whether instruction start_instr is kept. Entries match on equality with their first
// address, so a walk must begin at address 0 with the first patch and skip_addr 0, and then visit
// each address in turn. The cursor and skip_addr carry its state between calls. A failed entry at
// 4 that skips 3 sets skip_addr to 7: addresses 4, 5 and 6 give 0, and 7 gives 1.
int ahc_check_patch_in(struct ahc_adapter_state* ahc, const struct ahc_seq_image* img,
                       const struct ahc_patch** start_patch, unsigned start_instr, unsigned* skip_addr) {
    const struct ahc_patch* cur = *start_patch;
    const struct ahc_patch* end = img->patches + img->npatches;
    // Several entries may begin at the same address, so it goes on until the cursor points further
    // ahead.
    while (cur < end && start_instr == cur->begin) {
        if (cur->patch_func(ahc) == 0) {
            // Leave out this range and the entries nested in it.
            *skip_addr = start_instr + cur->skip_instr;
            // A skip count of 0 is taken as 1; otherwise the loop would stay on this entry for
            // ever.
            cur += cur->skip_patch != 0 ? cur->skip_patch : 1;
        } else {
            // The range is kept, but the next entry may be nested in it and still cut out a part,
            // so the cursor moves by just one.
            cur++;
        }
    }
    *start_patch = cur;
    // skip_addr is the first address after the dropped range. An older, lower value does no harm,
    // since addresses only rise.
    return start_instr >= *skip_addr;
}

int ahc_check_patch(struct ahc_adapter_state* ahc, const struct ahc_patch** start_patch, unsigned start_instr,
                    unsigned* skip_addr) {
    // The caller's cursor must point into the patch table of the active image.
    return ahc_check_patch_in(ahc, active_image, start_patch, start_instr, skip_addr);
}

// ---- Pause primitives.

void ahc_intr_enable(struct ahc_adapter_state* ahc, int enable) {
    uint8_t hcntrl = ahc_inb(ahc, HCNTRL);
    hcntrl &= (uint8_t)~INTEN;
    // The cached pause and unpause values are later written whole to HCNTRL. If they did not
    // change together with the register, the next pause or unpause would undo this setting.
    ahc->pause &= (uint8_t)~INTEN;
    ahc->unpause &= (uint8_t)~INTEN;
    if (enable) {
        hcntrl |= INTEN;
        ahc->pause |= INTEN;
        ahc->unpause |= INTEN;
    }
    ahc_outb(ahc, HCNTRL, hcntrl);
}

// ---- Set-up and reset.

int ahc_softc_init(struct ahc_adapter_state* ahc) {
    // IRQMS is kept from the register on chips that are not PCI, because later writes of the
    // cached values replace the whole of HCNTRL.
    if ((ahc->chip & AHC_PCI) == 0)
        ahc->unpause = ahc_inb(ahc, HCNTRL) & IRQMS;
    else
        ahc->unpause = 0;
    // Neither value has INTEN yet, so pausing and unpausing leave interrupts off until
    // ahc_intr_enable turns them on.
    ahc->pause = ahc->unpause | PAUSE;
    // An untagged queue's empty form names its own first pointer.
    for (auto& q : ahc->untagged_queues) ahc_untagged(&q).init();
    // A pool record that is already there is kept. A new one is zeroed, so its init_level says
    // that nothing has been allocated and ahc_free can be used at any later stage.
    if (ahc->scb_data == nullptr) {
        ahc->scb_data = static_cast<struct ahc_scb_data*>(kmem_zalloc(sizeof(struct ahc_scb_data), KM_NONBLOCK));
        if (ahc->scb_data == nullptr) return ENOMEM;
    }
    return 0;
}

// Keeps the pointer and not a copy, so the string must live as long as the adapter uses it.
void ahc_set_name(struct ahc_adapter_state* ahc, const char* name) { ahc->name = name; }

// On success the chip is left paused with channel A selected. Returns -1 for an unsupported bus
// arrangement; a reset that is not acknowledged gives a warning and goes on.
int ahc_reset(struct ahc_adapter_state* ahc) {
    ahc_pause(ahc);
    if ((ahc_inb(ahc, HCNTRL) & CHIPRST) != 0) {
        // Nothing has set the chip up since the bus reset: no BIOS ran.
        ahc->flags |= AHC_NO_BIOS_INIT;
    }
    // The reset clears the termination settings; keep them.
    uint8_t sxfrctl1_b = 0;
    if ((ahc->chip & AHC_CHIPID_MASK) == AHC_AIC7770) {
        // Both channels' SXFRCTL1 share one address, and SELBUSB chooses which is seen. B is read
        // first, then A is selected again for the read below.
        uint8_t sblkctl = ahc_inb(ahc, SBLKCTL);
        ahc_outb(ahc, SBLKCTL, sblkctl | SELBUSB);
        sxfrctl1_b = ahc_inb(ahc, SXFRCTL1);
        ahc_outb(ahc, SBLKCTL, sblkctl & (uint8_t)~SELBUSB);
    }
    uint8_t sxfrctl1_a = ahc_inb(ahc, SXFRCTL1);

    ahc_outb(ahc, HCNTRL, CHIPRST | ahc->pause);
    bool acked = false;
    // Waits a millisecond before each look, so about one second at most.
    for (int tries = 0; tries < 1000 && !acked; tries++) {
        delay(1000);
        acked = (ahc_inb(ahc, HCNTRL) & CHIPRSTACK) != 0;
    }
    if (!acked) kern::printf("%s: WARNING - Failed chip reset!  Trying to initialize anyway.\n", ahc_name(ahc));
    // Takes CHIPRST away but keeps the chip paused, so the sequencer does not run before a program
    // has been loaded.
    ahc_outb(ahc, HCNTRL, ahc->pause);

    // SELBUSB is masked off for PCI chips, so they are not taken for twin adapters. On the others
    // both bits at once is the unsupported case.
    uint8_t mask = (ahc->chip & AHC_PCI) != 0 ? SELWIDE : (SELBUSB | SELWIDE);
    uint8_t kind = ahc_inb(ahc, SBLKCTL) & mask;
    switch (kind) {
    case 0: break;
    case SELWIDE: ahc->features |= AHC_WIDE; break;
    case SELBUSB: ahc->features |= AHC_TWIN; break;
    default: kern::printf(" Unsupported adapter type (0x%x).  Ignoring\n", kind); return -1;
    }
    if ((ahc->features & AHC_TWIN) != 0) {
        uint8_t sblkctl = ahc_inb(ahc, SBLKCTL);
        ahc_outb(ahc, SBLKCTL, sblkctl | SELBUSB);
        ahc_outb(ahc, SXFRCTL1, sxfrctl1_b);
        ahc_outb(ahc, SBLKCTL, sblkctl & (uint8_t)~SELBUSB);
    }
    // A's value goes in last, after the twin branch has selected A again.
    ahc_outb(ahc, SXFRCTL1, sxfrctl1_a);
    return 0;
}

// ---- Target state.

struct ahc_tmode_tstate* ahc_alloc_tstate(struct ahc_adapter_state* ahc, unsigned scsi_id, char channel) {
    // Channel B shares the table by starting at slot 8: ID 3 on B uses slot 11. The mask keeps the
    // index inside the table.
    unsigned slot = (scsi_id & 0xf) + (channel == 'B' ? 8 : 0);
    slot &= AHC_NUM_TARGETS - 1;
    unsigned own = channel == 'B' ? (ahc->our_id_b & 0xf) + 8u : ahc->our_id & 0xf;
    // The state of our own ID on this channel, or null while that has not been made. ahc_init
    // makes it first, so that later states can copy it.
    struct ahc_tmode_tstate* master = ahc->enabled_targets[own & (AHC_NUM_TARGETS - 1)];
    if (ahc->enabled_targets[slot] != nullptr) {
        // Only our own ID may be asked for twice; a second request for another ID is a caller's
        // error.
        if (ahc->enabled_targets[slot] != master)
            panic("%s: ahc_alloc_tstate - Target already allocated", ahc_name(ahc));
        return master;  // our own ID's state exists once
    }
    auto* tstate =
        static_cast<struct ahc_tmode_tstate*>(kmem_zalloc(sizeof(struct ahc_tmode_tstate), KM_NONBLOCK));
    if (tstate == nullptr) return nullptr;
    // A new state takes over the user settings and the disconnect mask from our own. The enabled
    // LUNs, Ultra bits, and current and goal transfer settings are cleared, because they belong to
    // the other role and nothing has been agreed here yet.
    if (master != nullptr) {
        memcpy(tstate, master, sizeof(*tstate));
        memset(tstate->enabled_luns, 0, sizeof(tstate->enabled_luns));
        tstate->ultraenb = 0;
        for (auto& t : tstate->transinfo) {
            memset(&t.curr, 0, sizeof(t.curr));
            memset(&t.goal, 0, sizeof(t.goal));
        }
    }
    ahc->enabled_targets[slot] = tstate;
    return tstate;
}

void ahc_free_tstate(struct ahc_adapter_state* ahc, unsigned scsi_id, char channel, int force) {
    // Our own ID's state stays unless the adapter goes.
    unsigned own = channel == 'B' ? ahc->our_id_b : ahc->our_id;
    // With force set, our own ID's state goes too, and later states would then start zeroed with
    // no master to copy.
    if (!force && (scsi_id & 0xf) == own) return;
    unsigned slot = ((scsi_id & 0xf) + (channel == 'B' ? 8 : 0)) & (AHC_NUM_TARGETS - 1);
    if (ahc->enabled_targets[slot] != nullptr) kmem_free(ahc->enabled_targets[slot], sizeof(struct ahc_tmode_tstate));
    // Clearing the slot lets ahc_alloc_tstate fill it again. An empty slot is accepted and stays
    // empty.
    ahc->enabled_targets[slot] = nullptr;
}

// ---- Download.

namespace {

// Turns a critical section's stored bounds into downloaded addresses. It looks at one section at a
// time, so the table must be in rising order without overlaps, and it must be called for every
// stored address. With 3 instructions left out below 10 and one more before 14, a section from 10
// to 14 becomes 7 to 10.
bool section_lookup(const struct ahc_seq_image* img, unsigned i, unsigned* cur_cs, bool* in_cs, struct ahc_cs* out,
                    unsigned downloaded) {
    // One stored address may close one section and open the next.
    bool any = false;
    while (*cur_cs < img->ncritical) {
        const struct ahc_critical_section_range& r = img->critical[*cur_cs];
        if (!*in_cs && i == (unsigned)r.begin) {
            out[*cur_cs].begin = (uint16_t)downloaded;
            *in_cs = true;
            any = true;
        } else if (*in_cs && i == (unsigned)r.end) {
            // The index moves on just when a section closes, so at the end it is the number of
            // complete sections.
            out[*cur_cs].end = (uint16_t)downloaded;
            *in_cs = false;
            (*cur_cs)++;
            any = true;
        } else {
            break;
        }
    }
    return any;
}

}  // namespace

// Loads the active image and starts it: the sequencer is running on return, so all scratch values
// the program needs must be written before this call.
void ahc_loadseq(struct ahc_adapter_state* ahc) {
    const struct ahc_seq_image* img = active_image;
    uint8_t consts[AHC_DOWNLOAD_CONSTS];
    ahc_download_constants(ahc, consts);

    struct ahc_cs cs_table[AHC_MAX_CRITICAL_SECTIONS];
    memset(cs_table, 0, sizeof(cs_table));
    // The table on the stack has a fixed size. Sections beyond it are not tracked, and the bounded
    // copy keeps section_lookup inside it.
    unsigned ncs = img->ncritical < AHC_MAX_CRITICAL_SECTIONS ? img->ncritical : AHC_MAX_CRITICAL_SECTIONS;
    struct ahc_seq_image bounded = *img;
    bounded.ncritical = ncs;

    if ((boothowto & AB_VERBOSE) != 0) kern::printf("%s: Downloading Sequencer Program...", ahc_name(ahc));
    // LOADRAM turns SEQRAM into the loading port. The address is set once to 0 and not written
    // again in the loop, so the words must be sent in order without gaps.
    ahc_outb(ahc, SEQCTL, PERRORDIS | FAILDIS | FASTMODE | LOADRAM);
    ahc_outb(ahc, SEQADDR0, 0);
    ahc_outb(ahc, SEQADDR1, 0);

    const struct ahc_patch* cur = img->patches;
    unsigned skip_addr = 0;
    unsigned downloaded = 0;
    unsigned cur_cs = 0;
    bool in_cs = false;
    for (unsigned i = 0; i < img->ninstr; i++) {
        (void)section_lookup(&bounded, i, &cur_cs, &in_cs, cs_table, downloaded);
        // The section lookup comes before this test on purpose. A section may begin or end at an
        // instruction that is left out, and missing that address would stall the tracking of all
        // later sections.
        if (!ahc_check_patch_in(ahc, img, &cur, i, &skip_addr)) continue;
        const uint8_t* p = img->program + 4 * i;
        // The program is stored as bytes, lowest first, so the word is built the same way on any
        // host. It is sent to the chip in that order too.
        uint32_t w = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
        uint32_t out = download_word(ahc, img, w, consts);
        ahc_outb(ahc, SEQRAM, (uint8_t)out);
        ahc_outb(ahc, SEQRAM, (uint8_t)(out >> 8));
        ahc_outb(ahc, SEQRAM, (uint8_t)(out >> 16));
        ahc_outb(ahc, SEQRAM, (uint8_t)(out >> 24));
        downloaded++;
    }
    // A section that ends at the program's end.
    (void)section_lookup(&bounded, img->ninstr, &cur_cs, &in_cs, cs_table, downloaded);

    // Frees the table of an earlier download. This must come before the count changes, since the
    // size is worked out from it.
    if (ahc->critical_sections != nullptr)
        kmem_free(ahc->critical_sections, sizeof(struct ahc_cs) * ahc->num_critical_sections);
    ahc->critical_sections = nullptr;
    ahc->num_critical_sections = 0;
    // Counts closed sections, so one whose end was not reached is not copied.
    if (cur_cs != 0) {
        ahc->critical_sections = static_cast<struct ahc_cs*>(kmem_alloc(sizeof(struct ahc_cs) * cur_cs, KM_NONBLOCK));
        // Without this table ahc_clear_critical_section would return at once and let the sequencer
        // be stopped inside a section.
        if (ahc->critical_sections == nullptr) panic("ahc_loadseq: Could not malloc");
        memcpy(ahc->critical_sections, cs_table, sizeof(struct ahc_cs) * cur_cs);
        ahc->num_critical_sections = cur_cs;
    }
    ahc->instruction_count = downloaded;
    // Leaves loading mode before the restart.
    ahc_outb(ahc, SEQCTL, PERRORDIS | FAILDIS | FASTMODE);
    ahc_restart(ahc);
    if ((boothowto & AB_VERBOSE) != 0) {
        kern::printf(" %d instructions downloaded\n", downloaded);
        kern::printf("%s: Features 0x%x, Bugs 0x%x, Flags 0x%x\n", ahc_name(ahc), (unsigned)ahc->features, (unsigned)ahc->bugs, (unsigned)ahc->flags);
    }
}

// ---- Restart and critical sections.

void ahc_restart(struct ahc_adapter_state* ahc) {
    // Puts the chip back in the idle, bus-free state and starts the program from address 0. It may
    // be called with the sequencer paused or running, and leaves it running.
    ahc_pause(ahc);
    ahc_clear_msg_state(ahc);
    ahc_outb(ahc, SCSISIGO, 0);
    ahc_outb(ahc, MSG_OUT, MSG_NOOP);
    ahc_outb(ahc, SXFRCTL1, ahc_inb(ahc, SXFRCTL1) & (uint8_t)~BITBUCKET);
    // The phase, target and LUN of the last connection must not outlive it; 0xff marks the saved
    // ID and LUN as unset.
    ahc_outb(ahc, LASTPHASE, P_BUSFREE);
    ahc_outb(ahc, SAVED_SCSIID, 0xff);
    ahc_outb(ahc, SAVED_LUN, 0xff);
    ahc_outb(ahc, TQINPOS, ahc->tqinfifonext);
    // Selection settings come back from the template in scratch memory. ahc_init writes that
    // before the first download, which ends here.
    ahc_outb(ahc, SCSISEQ, ahc_inb(ahc, SCSISEQ_TEMPLATE) & SCSISEQ_TEMPLATE_MASK);
    if ((ahc->features & AHC_CMD_CHAN) != 0) {
        // Stops the command channel's SCB and scatter-gather engines, which just these chips have.
        ahc_outb(ahc, CCSCBCNT, 0);
        ahc_outb(ahc, CCSGCTL, 0);
        ahc_outb(ahc, CCSCBCTL, 0);
    }
    // An SCB DMA the sequencer did not finish leaves its slot taken.
    if ((ahc_inb(ahc, SEQ_FLAGS2) & SCB_DMA) != 0) {
        // The slot is returned to the free list before the flag is cleared; the flag is the sign
        // that there is one to return.
        ahc_add_curscb_to_free_list(ahc);
        ahc_outb(ahc, SEQ_FLAGS2, ahc_inb(ahc, SEQ_FLAGS2) & (uint8_t)~SCB_DMA);
    }
    ahc_outb(ahc, TARG_IMMEDIATE_SCB, 0);
    // Written whole, so loading and single-step bits are dropped as well.
    ahc_outb(ahc, SEQCTL, FASTMODE);
    ahc_outb(ahc, SEQADDR0, 0);
    ahc_outb(ahc, SEQADDR1, 0);
    // Must stay last: from here on the sequencer runs and uses the registers set above.
    ahc_unpause(ahc);
}

// Runs the paused sequencer one instruction at a time until it is outside every critical section,
// so that the caller sees consistent lists. Expects the chip paused and leaves it paused.
void ahc_clear_critical_section(struct ahc_adapter_state* ahc) {
    if (ahc->num_critical_sections == 0) return;
    bool stepping = false;
    unsigned steps = 0;
    uint8_t simode0 = 0, simode1 = 0;
    for (;;) {
        unsigned seqaddr = ahc_inb(ahc, SEQADDR0) | (unsigned)ahc_inb(ahc, SEQADDR1) << 8;
        // The address of the instruction being executed.
        if (seqaddr != 0) seqaddr--;
        bool inside = false;
        for (unsigned i = 0; i < ahc->num_critical_sections; i++) {
            const struct ahc_cs& cs = ahc->critical_sections[i];
            // For a section from 7 to 10, SEQADDR values 9 to 11 count as inside: less one they
            // are 8 to 10. A value of 8 gives 7, the begin address, which is still outside.
            if (cs.begin < seqaddr && seqaddr <= cs.end) {
                inside = true;
                break;
            }
        }
        if (!inside) break;
        // A section should end within a bounded number of steps. More than that means the program
        // or the table is wrong, and going on would hang the kernel.
        if (steps >= AHC_MAX_CS_STEPS) {
            kern::printf("%s: Infinite loop in critical section\n", ahc_name(ahc));
            ahc_dump_card_state(ahc);
            panic("critical section loop");
        }
        steps++;
        // Done once, on the first step, so that the saved masks are the original ones and not the
        // zeros written here.
        if (!stepping) {
            // No SCSI interrupt may stop a step half-way.
            simode0 = ahc_inb(ahc, SIMODE0);
            ahc_outb(ahc, SIMODE0, 0);
            simode1 = ahc_inb(ahc, SIMODE1);
            ahc_outb(ahc, SIMODE1, (ahc->features & AHC_DT) != 0 ? ENBUSFREE : 0);
            ahc_outb(ahc, CLRINT, CLRSCSIINT);
            ahc_outb(ahc, SEQCTL, ahc_inb(ahc, SEQCTL) | SEQ_STEP);
            stepping = true;
        }
        // ENBUSFREE stays on for DT chips, so a bus-free condition is cleared before each step;
        // otherwise it could stop the sequencer instead of the step.
        if ((ahc->features & AHC_DT) != 0) {
            ahc_outb(ahc, CLRSINT1, CLRBUSFREE);
            ahc_outb(ahc, CLRINT, CLRSCSIINT);
        }
        // With SEQ_STEP set, this runs one instruction and the chip pauses itself again. The wait
        // has no time limit.
        ahc_outb(ahc, HCNTRL, ahc->unpause);
        while (!ahc_is_paused(ahc)) delay(200);
    }
    // If nothing was stepped, the saved masks were never read, and writing their zeros would turn
    // the SCSI interrupts off.
    if (stepping) {
        ahc_outb(ahc, SIMODE0, simode0);
        ahc_outb(ahc, SIMODE1, simode1);
        ahc_outb(ahc, SEQCTL, ahc_inb(ahc, SEQCTL) & (uint8_t)~SEQ_STEP);
    }
}

// ---- Initialisation.

namespace {

// Builds the SCB pool step by step. On failure it returns with what it has so far; init_level and
// the pointers tell ahc_free what to release.
int init_scbdata(struct ahc_adapter_state* ahc) {
    struct ahc_scb_data* sd = ahc->scb_data;
    sd->free_scbs = nullptr;
    sd->sg_maps = nullptr;
    sd->scbarray =
        static_cast<struct ahc_scb*>(kmem_zalloc(sizeof(struct ahc_scb) * AHC_SCB_MAX_ALLOC, KM_NONBLOCK));
    if (sd->scbarray == nullptr) return ENOMEM;

    sd->maxhscbs = (uint8_t)ahc_probe_scbs(ahc);
    ahc_outb(ahc, FREE_SCBH, (ahc->flags & AHC_PAGESCBS) != 0 ? 0 : SCB_LIST_NULL);
    // With no SCBs in the chip there is nothing to run commands on. ahc_init passes this failure
    // on as ENOMEM, not ENXIO.
    if (sd->maxhscbs == 0) {
        kern::printf("%s: No SCB space found\n", ahc_name(ahc));
        return ENXIO;
    }
    ahc_build_free_scb_list(ahc);

    void* va = nullptr;
    if (ahc_createdmamem(ahc->parent_dmat, (int)(sizeof(struct ahc_hw_scb) * AHC_SCB_MAX), BUS_DMA_NOWAIT,
                         &sd->hscb_dmamap, &va, &sd->hscb_busaddr, &sd->hscb_seg, &sd->hscb_nseg,
                         ahc_name(ahc), "hardware SCB structures") < 0)
        return ENOMEM;
    sd->hscbs = static_cast<struct ahc_hw_scb*>(va);
    // Raised after the memory is in place and not before, because ahc_free releases whatever the
    // level claims. The sense buffers below follow the same rule.
    sd->init_level = AHC_POOL_HSCBS;

    va = nullptr;
    if (ahc_createdmamem(ahc->parent_dmat, AHC_SCB_MAX * AHC_SENSE_BUFSIZE, BUS_DMA_NOWAIT, &sd->sense_dmamap,
                         &va, &sd->sense_busaddr, &sd->sense_seg, &sd->sense_nseg, ahc_name(ahc),
                         "sense buffers") < 0)
        return ENOMEM;
    sd->sense = static_cast<uint8_t*>(va);
    sd->init_level = AHC_POOL_SENSE;

    memset(sd->hscbs, 0, sizeof(struct ahc_hw_scb) * AHC_SCB_MAX_ALLOC);
    ahc_alloc_scbs(ahc);
    // The result of ahc_alloc_scbs is not used; the pool's own count tells whether any SCB was
    // made.
    if (sd->numscbs == 0) {
        kern::printf("%s: ahc_init_scbdata - Unable to allocate initial scbs\n", ahc_name(ahc));
        return ENOMEM;
    }
    // The spare SCB: the sequencer is told its tag before any command.
    ahc->next_queued_scb = ahc_get_scb(ahc);
    if (ahc->next_queued_scb == nullptr) return ENOMEM;
    ahc_outb(ahc, NEXT_QUEUED_SCB, ahc->next_queued_scb->hscb->tag);
    if ((boothowto & AB_VERBOSE) != 0) kern::printf("%s: found %d SCBs\n", ahc_name(ahc), sd->maxhscbs);
    return 0;
}

// The SCSI block of one channel, as selected in SBLKCTL.
void init_channel(struct ahc_adapter_state* ahc, bool b) {
    // The caller must have selected the channel in SBLKCTL, since both channels answer at the same
    // register addresses.
    uint8_t id = b ? ahc->our_id_b : ahc->our_id;
    uint8_t conf = ahc_inb(ahc, b ? SCSICONF_B : SCSICONF);
    uint32_t term = b ? AHC_TERM_ENB_B : AHC_TERM_ENB_A;
    uint8_t seltime = b ? ahc->seltime_b : ahc->seltime;
    if (!b && ultra2(ahc))
        ahc_outb(ahc, SCSIID_ULTRA2, id);
    else
        ahc_outb(ahc, SCSIID, id);
    // Combines bus termination, selection timeout and the fixed bits with bits 3 to 5 of the
    // channel's stored configuration byte: 0x58 contributes 0x18.
    ahc_outb(ahc, SXFRCTL1, ((ahc->flags & term) != 0 ? STPWEN : 0) | seltime | SXFRCTL1_FIXED | (conf & 0x38));
    if (ultra2(ahc)) ahc_outb(ahc, SIMODE0, ahc_inb(ahc, SIMODE0) | ENIOERR);
    ahc_outb(ahc, SIMODE1, SIMODE1_INIT);
    ahc_outb(ahc, SXFRCTL0, DFON | SPIOEN);
    // The bus reset is not done here. The flag records that the channel wants one.
    if ((conf & RESET_SCSI) != 0 && (ahc->flags & AHC_INITIATORROLE) != 0)
        ahc->flags |= b ? AHC_RESET_BUS_B : AHC_RESET_BUS_A;
}

// A BIOS rate byte the Ultra2-class BIOS left in the older format (rate
// field in bits 4-6, wide in bit 7, the target's Ultra bit beside it), as
// the Ultra2 rate code of the same period: the field is read as an older
// chip reads it (the Ultra rows first for an Ultra target, 10 MHz for the
// Ultra field 0x40), and a period the Ultra2 rows lack gives code 0, which
// the caller turns into the slowest rate.
uint8_t convert_old_rate(uint8_t rate, bool ultra_target) {
    unsigned field = rate & SXFR;
    // 10 MHz is looked up among the slower rows as field 0, in the same way as ahc_init_targets
    // treats it on older chips.
    if (ultra_target && field == 0x40) {
        field = 0;
        ultra_target = false;
    }
    uint8_t code = 0;
    // The first match wins. The same field value can stand for different speeds in the Ultra and
    // the Fast rows, so the starting row decides which is meant.
    for (unsigned r = ultra_target ? AHC_SYNCRATE_ULTRA : AHC_SYNCRATE_FAST; r < AHC_SYNCRATE_ROWS; r++) {
        if ((ahc_syncrates[r].sxfr & SXFR) == field) {
            code = ahc_syncrates[r].sxfr_u2 & SXFR_ULTRA2;
            break;
        }
    }
    // The wide bit has the same place in both formats and is carried over. 0x90 keeps 0x80 and has
    // field 0x10 looked up.
    return (uint8_t)((rate & WIDEXFER) | code);
}

}  // namespace

// Fills the user settings of each target from the rate bytes in scratch memory, or with the
// fastest values when defaults are in force. Needs our own IDs' state, which ahc_init allocates
// first.
void ahc_init_targets(struct ahc_adapter_state* ahc, uint16_t discenable, uint16_t ultraenb) {
    bool defaults = (ahc->flags & (AHC_USEDEFAULTS | AHC_USETARGETDEFAULTS)) != 0;
    unsigned max_targ = (ahc->features & (AHC_WIDE | AHC_TWIN)) != 0 ? 16 : 8;
    for (unsigned i = 0; i < max_targ; i++) {
        char channel = 'A';
        unsigned our_id = ahc->our_id;
        unsigned target_id = i;
        // On a twin adapter indexes 8 to 15 are channel B: 11 is target 3 on B. The masks and
        // scratch offsets still use the full index.
        if (i > 7 && (ahc->features & AHC_TWIN) != 0) {
            channel = 'B';
            our_id = ahc->our_id_b;
            target_id = i % 8;
        }
        struct ahc_tmode_tstate* tstate = nullptr;
        struct ahc_initiator_tinfo* tinfo = ahc_fetch_transinfo(ahc, channel, our_id, target_id, &tstate);
        if (tinfo == nullptr || tstate == nullptr) continue;
        // Clears current, goal and user settings together, so fields not set below stay zero:
        // asynchronous and narrow.
        memset(tinfo, 0, sizeof(*tinfo));
        uint16_t mask = (uint16_t)(1u << i);
        if (!defaults) {
            uint8_t scsirate = ahc_inb(ahc, TARG_SCSIRATE + i);
            if (ultra2(ahc)) {
                unsigned offset;
                if ((scsirate & SXFR_ULTRA2) == SXFR_ULTRA2) {
                    // Not negotiated yet: the BIOS left the older format.
                    scsirate = convert_old_rate(scsirate, (ultraenb & mask) != 0);
                    offset = MAX_OFFSET_ULTRA2;
                } else {
                    offset = ahc_inb(ahc, TARG_OFFSET + i);
                }
                // A synchronous offset with an empty rate field would contradict itself. A wide
                // target with 0x80 becomes 0x9c.
                if ((scsirate & ~WIDEXFER) == 0 && offset != 0) scsirate |= 0x1c;  // the slowest rate
                unsigned maxsync = (ahc->features & AHC_DT) != 0 ? AHC_SYNCRATE_DT : AHC_SYNCRATE_ULTRA2;
                tinfo->user.period = (uint8_t)ahc_find_period(ahc, scsirate, maxsync);
                // The user offset just says whether synchronous transfer is wanted: 0 for no, 0xff
                // for as much as possible.
                tinfo->user.offset = offset == 0 ? 0 : 0xff;
                if (offset == 0) tinfo->user.period = 0;
                if ((scsirate & SXFR_ULTRA2) <= 8 && (ahc->features & AHC_DT) != 0)
                    tinfo->user.ppr_options = MSG_EXT_PPR_DT_REQ;
            } else if ((scsirate & SOFS) != 0) {
                // A rate byte of 0x4f on an Ultra target becomes 0x0f with its Ultra bit dropped,
                // so the lookup below starts at the Fast rows.
                if ((scsirate & SXFR) == 0x40 && (ultraenb & mask) != 0) {
                    // Treat 10 MHz as a non-Ultra speed.
                    scsirate &= (uint8_t)~SXFR;
                    ultraenb &= (uint16_t)~mask;
                }
                tinfo->user.period = (uint8_t)ahc_find_period(
                    ahc, scsirate, (ultraenb & mask) != 0 ? AHC_SYNCRATE_ULTRA : AHC_SYNCRATE_FAST);
                if (tinfo->user.period != 0) tinfo->user.offset = 0xff;
            }
            // Period and offset are zero together, which means asynchronous. This catches rates
            // for which no period was found.
            if (tinfo->user.period == 0) tinfo->user.offset = 0;
            if ((scsirate & WIDEXFER) != 0 && (ahc->features & AHC_WIDE) != 0)
                tinfo->user.width = MSG_EXT_WDTR_BUS_16_BIT;
            tinfo->user.protocol_version = 4;
            tinfo->user.transport_version = (ahc->features & AHC_DT) != 0 ? 3 : 2;
            // Goal and current start at version 2 whatever the user setting allows, since nothing
            // is known of the device yet.
            tinfo->goal.protocol_version = 2;
            tinfo->goal.transport_version = 2;
            tinfo->curr.protocol_version = 2;
            tinfo->curr.transport_version = 2;
        } else {
            if ((ahc->features & AHC_WIDE) != 0) tinfo->user.width = MSG_EXT_WDTR_BUS_16_BIT;
            // The first row of the rate table, with no scratch memory read.
            tinfo->user.period = ahc_syncrates[0].period;
            tinfo->user.offset = 0xff;
        }
        // Starts at zero whatever ultraenb held; the bits passed in just steer how the rate bytes
        // are read.
        tstate->ultraenb = 0;
        tstate->discenable = discenable;
    }
}

// Brings a reset chip to a running sequencer. The order matters: memory first, then registers and
// scratch, then the download, which starts the program. On failure it releases nothing itself;
// ahc_free handles a partial set-up.
int ahc_init(struct ahc_adapter_state* ahc) {
    if ((ahc->flags & AHC_USEDEFAULTS) != 0) ahc->our_id = ahc->our_id_b = 7;
    // Set before init_channel and the patch conditions, which both test it.
    ahc->flags |= AHC_INITIATORROLE;
    ahc->features &= ~AHC_TARGETMODE;

    // 2. The queue FIFOs shared with the sequencer.
    void* va = nullptr;
    if (ahc_createdmamem(ahc->parent_dmat, AHC_SHARED_DATA_SIZE, BUS_DMA_NOWAIT, &ahc->shared_data_dmamap, &va,
                         &ahc->shared_data_busaddr, &ahc->shared_data_seg, &ahc->shared_data_nseg, ahc_name(ahc),
                         "shared data") < 0)
        return ENOMEM;
    ahc->shared_data = static_cast<uint8_t*>(va);
    ahc->qoutfifo = ahc->shared_data + AHC_QOUTFIFO_OFFSET;
    ahc->qinfifo = ahc->shared_data + AHC_QINFIFO_OFFSET;
    // Tells ahc_free that the shared memory exists.
    ahc->init_level++;

    // 3. The SCB pool.
    if (ahc->scb_data->maxhscbs == 0 && init_scbdata(ahc) != 0) return ENOMEM;

    // 4. Our IDs' target state.
    if (ahc_alloc_tstate(ahc, ahc->our_id, 'A') == nullptr ||
        ((ahc->features & AHC_TWIN) != 0 && ahc_alloc_tstate(ahc, ahc->our_id_b, 'B') == nullptr)) {
        kern::printf("%s: unable to allocate ahc_tmode_tstate.  Failing attach\n", ahc_name(ahc));
        return ENOMEM;
    }

    // 5.
    ahc_outb(ahc, SEQ_FLAGS, 0);
    ahc_outb(ahc, SEQ_FLAGS2, 0);
    // With fewer hardware SCBs than the driver may allocate, SCBs must be paged in and out of the
    // chip.
    if (ahc->scb_data->maxhscbs < AHC_SCB_MAX_ALLOC)
        ahc->flags |= AHC_PAGESCBS;
    else
        ahc->flags &= ~AHC_PAGESCBS;

    // 6, 7. The SCSI blocks, B first on a twin adapter.
    if ((ahc->features & AHC_TWIN) != 0) {
        ahc_outb(ahc, SBLKCTL, ahc_inb(ahc, SBLKCTL) | SELBUSB);
        init_channel(ahc, true);
        // A is selected again before its own set-up, and stays selected.
        ahc_outb(ahc, SBLKCTL, ahc_inb(ahc, SBLKCTL) & (uint8_t)~SELBUSB);
    }
    init_channel(ahc, false);

    // 8. Per-target defaults.
    uint16_t discenable = 0, ultraenb = 0;
    if ((ahc->flags & AHC_USEDEFAULTS) != 0) {
        kern::printf("%s: Host Adapter BIOS disabled. Using default SCSI host and target device parameters\n",
               ahc_name(ahc));
        ahc->flags |= AHC_EXTENDED_TRANS_A | AHC_EXTENDED_TRANS_B | AHC_TERM_ENB_A | AHC_TERM_ENB_B;
        discenable = 0xffff;
        if ((ahc->features & AHC_ULTRA) != 0) ultraenb = 0xffff;
    } else if ((ahc->flags & AHC_USETARGETDEFAULTS) != 0) {
        kern::printf("%s: Host Adapter has no SEEPROM. Using default SCSI target parameters\n", ahc_name(ahc));
        ahc->flags |= AHC_EXTENDED_TRANS_A | AHC_EXTENDED_TRANS_B;
        discenable = 0xffff;
        if ((ahc->features & AHC_ULTRA) != 0) ultraenb = 0xffff;
    } else {
        // The stored bits mark targets that may not disconnect, so they are inverted. Bytes 0x04
        // and 0x00 give 0xfffb: all but target 2 may.
        discenable = (uint16_t)~(ahc_inb(ahc, DISC_DSB) | ahc_inb(ahc, DISC_DSB + 1) << 8);
        if ((ahc->features & (AHC_ULTRA | AHC_ULTRA2)) != 0)
            ultraenb = (uint16_t)(ahc_inb(ahc, ULTRA_ENB) | ahc_inb(ahc, ULTRA_ENB + 1) << 8);
    }

    // 9, 10.
    ahc_init_targets(ahc, discenable, ultraenb);
    ahc->user_discenable = discenable;
    ahc->user_tagenable = 0xffff;

    // 11. Nothing owns a target yet.
    if ((ahc->flags & AHC_SCB_BTT) != 0) {
        // Here the table has an entry per target and LUN, so each must be cleared: target 3, LUN 2
        // is 0x302. Otherwise one entry per target is enough.
        for (unsigned lun = 0; lun < AHC_NUM_LUNS; lun++)
            for (unsigned t = 0; t < AHC_NUM_TARGETS; t++) ahc_unbusy_tcl(ahc, t << 8 | lun);
    } else {
        for (unsigned t = 0; t < AHC_NUM_TARGETS; t++) ahc_unbusy_tcl(ahc, t << 8);
    }

    // 12. Empty queues.
    memset(ahc->qoutfifo, SCB_LIST_NULL, 256);
    // Follows the fill so that the device sees the empty entries. SCB_LIST_NULL in a slot means
    // that nothing has been completed there.
    ahc_sync_qoutfifo(ahc, BUS_DMASYNC_PREREAD);
    memset(ahc->qinfifo, SCB_LIST_NULL, 256);

    // 13.
    if ((ahc->features & AHC_MULTI_TID) != 0) {
        ahc_outb(ahc, TARGID, 0);
        ahc_outb(ahc, TARGID + 1, 0);
    }

    // 14. Where the sequencer finds the SCBs and the queues.
    uint32_t addr = ahc->scb_data->hscb_busaddr;
    // Lowest byte first: 0x12345678 is written as 0x78, 0x56, 0x34, 0x12.
    for (unsigned i = 0; i < 4; i++) ahc_outb(ahc, HSCB_ADDR + i, (uint8_t)(addr >> (8 * i)));
    addr = (uint32_t)ahc->shared_data_busaddr;
    for (unsigned i = 0; i < 4; i++) ahc_outb(ahc, SHARED_DATA_ADDR + i, (uint8_t)(addr >> (8 * i)));

    // 15. CDB length - 1 by command group.
    static const uint8_t cmdsize[8] = {5, 9, 9, 0, 15, 11, 0, 0};
    // The group is the top three bits of the SCSI opcode. READ(10), 0x28, is in group 1, so its
    // entry is 9 for a ten-byte CDB.
    for (unsigned i = 0; i < 8; i++) ahc_outb(ahc, CMDSIZE_TABLE + i, cmdsize[i]);

    // 16.
    ahc_outb(ahc, KERNEL_QINPOS, 0);
    ahc_outb(ahc, QINPOS, 0);
    ahc_outb(ahc, QOUTPOS, 0);
    if ((ahc->features & AHC_QUEUE_REGS) != 0) {
        ahc_outb(ahc, QOFF_CTLSTA, SCB_QSIZE_256);
        ahc_outb(ahc, SDSCB_QOFF, 0);
        ahc_outb(ahc, SNSCB_QOFF, 0);
        ahc_outb(ahc, HNSCB_QOFF, 0);
    }

    // 17.
    ahc_outb(ahc, WAITING_SCBH, SCB_LIST_NULL);
    ahc_outb(ahc, DISCONNECTED_SCBH, SCB_LIST_NULL);
    ahc_outb(ahc, MSG_OUT, MSG_NOOP);
    ahc_outb(ahc, SCSISEQ_TEMPLATE, (ahc->flags & AHC_INITIATORROLE) != 0 ? 0x5a : 0x4a);

    // 18.
    ahc_loadseq(ahc);

    // 19. Let the transceiver settle.
    if (ultra2(ahc)) {
        ahc_pause(ahc);
        // Up to 5000 waits of 100 microseconds, about half a second. Running out of time is not an
        // error.
        for (int wait = 5000; wait > 0 && (ahc_inb(ahc, SBLKCTL) & (ENAB40 | ENAB20)) == 0; wait--) delay(100);
        ahc_unpause(ahc);
    }
    return 0;
}

// ---- Shutdown and teardown.

void ahc_shutdown(void* arg) {
    auto* ahc = static_cast<struct ahc_adapter_state*>(arg);
    (void)ahc_reset(ahc);
    ahc_outb(ahc, SCSISEQ, 0);
    ahc_outb(ahc, SXFRCTL0, 0);
    ahc_outb(ahc, DFF_THRSH_OLD, 0);
    for (unsigned i = TARG_SCSIRATE; i < 0x5a; i++) ahc_outb(ahc, i, 0);
}

// Works after a failed attach as well as a full one, because each release is guarded by a pointer
// or level. Pointers are cleared so that a second call finds nothing to free. The adapter
// structure itself stays with the caller.
void ahc_free(struct ahc_adapter_state* ahc) {
    struct ahc_scb_data* sd = ahc->scb_data;
    if (sd != nullptr) {
        // Each node leaves the list before its memory is freed, so the list never points to freed
        // memory.
        while (struct ahc_sg_map_node* node = islist<&ahc_sg_map_node::next>(sd->sg_maps).remove_head()) {
            ahc_freedmamem(ahc->parent_dmat, AHC_SG_CHUNK_SIZE, node->sg_dmamap, node->sg_vaddr, &node->sg_dmasegs,
                           node->sg_nseg);
            kmem_free(node, sizeof(*node));
        }
        if (sd->init_level >= AHC_POOL_SENSE)
            ahc_freedmamem(ahc->parent_dmat, AHC_SCB_MAX * AHC_SENSE_BUFSIZE, sd->sense_dmamap, sd->sense,
                           &sd->sense_seg, sd->sense_nseg);
        if (sd->init_level >= AHC_POOL_HSCBS)
            ahc_freedmamem(ahc->parent_dmat, (int)(sizeof(struct ahc_hw_scb) * AHC_SCB_MAX), sd->hscb_dmamap,
                           sd->hscbs, &sd->hscb_seg, sd->hscb_nseg);
        if (sd->scbarray != nullptr) {
            // Covers just the SCBs that were set up; the rest of the zeroed array has no DMA maps.
            for (unsigned i = 0; i < sd->numscbs; i++)
                if (sd->scbarray[i].dmamap != nullptr) bus_dmamap_destroy(ahc->parent_dmat, sd->scbarray[i].dmamap);
            kmem_free(sd->scbarray, sizeof(struct ahc_scb) * AHC_SCB_MAX_ALLOC);
        }
        kmem_free(sd, sizeof(*sd));
        ahc->scb_data = nullptr;
    }
    if (ahc->init_level != 0) {
        // ahc_init raises the level by one, so a shutdown happens when later set-up has raised it
        // further. It comes before the queues shared with the chip are freed.
        if (ahc->init_level > 1) ahc_shutdown(ahc);
        ahc_freedmamem(ahc->parent_dmat, AHC_SHARED_DATA_SIZE, ahc->shared_data_dmamap, ahc->shared_data,
                       &ahc->shared_data_seg, ahc->shared_data_nseg);
        ahc->shared_data = nullptr;
        ahc->init_level = 0;
    }
    // The loop variable is a reference, so setting it to null clears the table slot itself.
    for (auto& t : ahc->enabled_targets) {
        if (t != nullptr) kmem_free(t, sizeof(*t));
        t = nullptr;
    }
    if (ahc->critical_sections != nullptr)
        kmem_free(ahc->critical_sections, sizeof(struct ahc_cs) * ahc->num_critical_sections);
    ahc->critical_sections = nullptr;
    ahc->num_critical_sections = 0;
    if (ahc->seep_config != nullptr) kmem_free(ahc->seep_config, AHC_SEEP_CONFIG_SIZE);
    ahc->seep_config = nullptr;
}

// ---- Controller description.

void ahc_controller_info(struct ahc_adapter_state* ahc, char* buf, size_t len) {
    // With no room even for the terminator, len - 1 below would wrap round.
    if (len == 0) return;
    buf[0] = '\0';
    size_t used = 0;
    auto put = [&](int n) {
        // Every field is cut to what is left of the buffer.
        if (n < 0) return;
        // snprintf returns the length it wanted, which may be more than it wrote. With 16 bytes, 9
        // used and 20 wanted, used becomes 15 and not 29, so len - used stays at least 1.
        used += (size_t)n;
        if (used >= len) used = len - 1;
    };
    unsigned chip = ahc->chip & AHC_CHIPID_MASK;
    put(snprintf(buf + used, len - used, "%s: ", ahc_chip_names[chip < AHC_NUM_CHIPS ? chip : 0]));
    if ((ahc->features & AHC_TWIN) != 0) {
        put(snprintf(buf + used, len - used, "Twin Channel, A SCSI Id=%d, B SCSI Id=%d, primary %c, ", ahc->our_id,
                     ahc->our_id_b, (char)('A' + (ahc->flags & AHC_PRIMARY_CHANNEL))));
    } else {
        // DT is tested before Ultra2, so a chip with both is called Ultra160.
        const char* speed = "";
        if ((ahc->features & AHC_ULTRA) != 0)
            speed = "Ultra ";
        else if ((ahc->features & AHC_DT) != 0)
            speed = "Ultra160 ";
        else if ((ahc->features & AHC_ULTRA2) != 0)
            speed = "Ultra2 ";
        const char* type = (ahc->features & AHC_WIDE) != 0 ? "Wide" : "Single";
        put(snprintf(buf + used, len - used, "%s%s Channel %c, SCSI Id=%d, ", speed, type, ahc->channel,
                     ahc->our_id));
    }
    if ((ahc->flags & AHC_PAGESCBS) != 0)
        put(snprintf(buf + used, len - used, "%d/%d SCBs", ahc->scb_data->maxhscbs, AHC_SCB_PAGED_MAX));
    else
        put(snprintf(buf + used, len - used, "%d SCBs", ahc->scb_data->maxhscbs));
}
