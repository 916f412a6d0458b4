// The AdvanSys narrow chip library: registers and LRAM, request queues,
// interrupt service and recovery, bring-up, EEPROM and microcode load.
#include "dev/ic/advlib.h"

#include <machine/bus_funcs.h>
#include <machine/cpu.h>  // delay

#include "dev/ic/advmcode.h"
#include "lib/libkern/libkern.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

// Transfer periods in the unit of the SCSI SDTR message (4 ns), indexed by the high four bits of a
// synchronous data byte. The entries must stay in ascending order, because AscCalSDTRData takes
// the first one that is not shorter than the period asked for.
constexpr uint8_t kSdtrPeriods[8] = {25, 30, 35, 40, 50, 60, 70, 85};
// The table for chips that AscInitASC_SOFTC marks as ASC_IS_PCI_ULTRA. The same index means a
// different period here: index 3 is 32, against 40 in the shorter table, so a data byte has
// meaning only together with sc->sdtr_period_tbl.
constexpr uint8_t kSdtrPeriodsUltra[16] = {12, 19, 25, 32, 38, 44, 50, 57, 63, 69, 75, 82, 88, 94, 100, 107};

// The chip's registers through the tag, or through its window when the
// tag has one: a call through the tag per access costs several times the
// access itself.  The request and completion paths are built for each and
// choose once; the rest of the library chooses per access (AnyIo).
struct TagIo {
    bus_space_tag_t t;
    bus_space_handle_t h;
    uint8_t rd1(bus_size_t o) const { return bus_space_read_1(t, h, o); }
    uint16_t rd2(bus_size_t o) const { return bus_space_read_2(t, h, o); }
    void wr1(bus_size_t o, uint8_t v) const { bus_space_write_1(t, h, o, v); }
    void wr2(bus_size_t o, uint16_t v) const { bus_space_write_2(t, h, o, v); }
};
struct WinIo {
    // The pointer is volatile, so that each access reaches the chip, in program order, and
    // repeated reads of the data register are not folded into one.
    volatile uint8_t* w;
    uint8_t rd1(bus_size_t o) const { return w[o]; }
    // A 16-bit register must be reached in one 16-bit access, since two byte accesses to the data
    // register would not step the address a word at a time. The offset has to be even.
    uint16_t rd2(bus_size_t o) const { return *reinterpret_cast<volatile uint16_t*>(w + o); }
    void wr1(bus_size_t o, uint8_t v) const { w[o] = v; }
    void wr2(bus_size_t o, uint16_t v) const { *reinterpret_cast<volatile uint16_t*>(w + o) = v; }
};
struct AnyIo {
    // Keeps the unit and not a copy of its tag or window, so sc_win is tested anew on each access.
    struct asc_unit_state* sc;
    TagIo tag() const { return TagIo{sc->sc_iot, sc->sc_ioh}; }
    uint8_t rd1(bus_size_t o) const { return sc->sc_win ? WinIo{sc->sc_win}.rd1(o) : tag().rd1(o); }
    uint16_t rd2(bus_size_t o) const { return sc->sc_win ? WinIo{sc->sc_win}.rd2(o) : tag().rd2(o); }
    void wr1(bus_size_t o, uint8_t v) const { sc->sc_win ? WinIo{sc->sc_win}.wr1(o, v) : tag().wr1(o, v); }
    void wr2(bus_size_t o, uint16_t v) const { sc->sc_win ? WinIo{sc->sc_win}.wr2(o, v) : tag().wr2(o, v); }
};

inline uint8_t rd1(struct asc_unit_state* sc, bus_size_t o) { return AnyIo{sc}.rd1(o); }
inline uint16_t rd2(struct asc_unit_state* sc, bus_size_t o) { return AnyIo{sc}.rd2(o); }
inline void wr1(struct asc_unit_state* sc, bus_size_t o, uint8_t v) { AnyIo{sc}.wr1(o, v); }
inline void wr2(struct asc_unit_state* sc, bus_size_t o, uint16_t v) { AnyIo{sc}.wr2(o, v); }

inline uint8_t ctrl(struct asc_unit_state* sc) { return rd1(sc, ASC_REG_CTRL); }
inline void set_ctrl(struct asc_unit_state* sc, uint8_t v) { wr1(sc, ASC_REG_CTRL, v); }
inline uint16_t status(struct asc_unit_state* sc) { return rd2(sc, ASC_REG_STATUS); }
// Reading this offset gives the chip's state and writing it gives commands such as CIW_INT_ACK, so
// a value read here is not one to modify and write back.
inline void set_status(struct asc_unit_state* sc, uint16_t v) { wr2(sc, ASC_REG_STATUS, v); }
inline uint16_t cfg_lsw(struct asc_unit_state* sc) { return rd2(sc, ASC_REG_CFG_LW); }
inline uint16_t cfg_msw(struct asc_unit_state* sc) { return rd2(sc, ASC_REG_CFG_MW); }
inline void set_pc(struct asc_unit_state* sc, uint16_t v) { wr2(sc, ASC_REG_PC, v); }
inline uint16_t pc(struct asc_unit_state* sc) { return rd2(sc, ASC_REG_PC); }

// LRAM by the address and data registers (the address steps a word per
// data access), inline: a call per word cost more than the accesses.
template <class Io>
[[gnu::always_inline]] inline uint16_t lram_read(Io io, uint16_t addr) {
    // The address register is one piece of state shared by every LRAM access. Nothing else may
    // touch LRAM between this write and the data access that follows, which is why the interrupt
    // handler saves the register on entry and puts it back before it leaves.
    io.wr2(ASC_REG_LRAM_ADDR, addr);
    return io.rd2(ASC_REG_LRAM_DATA);
}
template <class Io>
[[gnu::always_inline]] inline void lram_write(Io io, uint16_t addr, uint16_t v) {
    io.wr2(ASC_REG_LRAM_ADDR, addr);
    io.wr2(ASC_REG_LRAM_DATA, v);
}
template <class Io>
[[gnu::always_inline]] inline void lram_copy_from(Io io, uint16_t addr, uint16_t* dst, int words) {
    io.wr2(ASC_REG_LRAM_ADDR, addr);
    for (int i = 0; i < words; ++i) dst[i] = io.rd2(ASC_REG_LRAM_DATA);
}
template <class Io>
[[gnu::always_inline]] inline uint32_t lram_read_dword(Io io, uint16_t addr) {
    io.wr2(ASC_REG_LRAM_ADDR, addr);
    // Two statements and not one expression, because the first read must return the low word and
    // the operands of | have no fixed order of evaluation.
    const uint32_t lo = io.rd2(ASC_REG_LRAM_DATA);
    const uint32_t hi = io.rd2(ASC_REG_LRAM_DATA);
    return lo | hi << 16;
}
template <class Io>
[[gnu::always_inline]] inline uint8_t lram_read_byte(Io io, uint16_t addr) {
    // LRAM is read a word at a time. The byte at an even address is the low half and the one at an
    // odd address the high half: address 0x41 reads the word at 0x40 and returns its bits 8 to 15.
    const uint16_t w = lram_read(io, static_cast<uint16_t>(addr & ~1u));
    return static_cast<uint8_t>((addr & 1) ? w >> 8 : w);
}
template <class Io>
[[gnu::always_inline]] inline void lram_write_byte(Io io, uint16_t addr, uint8_t v) {
    const uint16_t even = static_cast<uint16_t>(addr & ~1u);
    // A byte write is a read, a merge and a write of the whole word, so the neighbouring byte is
    // written back with the value just read. Where both bytes of a word are to change, a word
    // write saves the read.
    uint16_t w = lram_read(io, even);
    w = (addr & 1) ? static_cast<uint16_t>((w & 0x00ff) | v << 8) : static_cast<uint16_t>((w & 0xff00) | v);
    lram_write(io, even, w);
}
inline uint16_t lram_read(struct asc_unit_state* sc, uint16_t addr) { return lram_read(AnyIo{sc}, addr); }
inline void lram_write(struct asc_unit_state* sc, uint16_t addr, uint16_t v) { lram_write(AnyIo{sc}, addr, v); }

// Queue numbers start at 1. Block 0, at ASC_QADR_BEG itself, is no request block: the per-target
// counts that halt_queue_full and isr_qdone read live there.
inline uint16_t qaddr(int q) { return static_cast<uint16_t>(ASC_QADR_BEG + ASC_QBLK_SIZE * q); }
// Maps a target number to its bit in the per-target masks (init_sdtr, sdtr_done, use_tagged_qng
// and the like). The number is masked first, so the shift stays in range whatever is passed.
inline uint8_t tid_bit(int tid) { return static_cast<uint8_t>(1u << (tid & ASC_MAX_TID)); }
inline int tix_to_tid(uint8_t tix) { return tix & ASC_MAX_TID; }

// A queue number the chip handed us names a block of the layout.
inline bool valid_q(struct asc_unit_state* sc, int q) { return q >= 1 && q <= sc->max_total_qng + 3; }

// The synchronous register value for a target that has no synchronous agreement: 0, or the
// workaround value when the target is marked in pci_fix_asyn_xfer.
uint8_t async_sdtr(struct asc_unit_state* sc, int tid) {
    return (sc->pci_fix_asyn_xfer & tid_bit(tid)) ? ASYN_SDTR_DATA_FIX_PCI_REV_AB : 0;
}

// Turns a data byte back into a period. The mask works because the table sizes are powers of two,
// 8 and 16. For 0x3f the index is 3, which gives 40 from the 8-entry table and 32 from the
// 16-entry one.
uint8_t sdtr_period(struct asc_unit_state* sc, uint8_t data) {
    return sc->sdtr_period_tbl[(data >> 4) & (sc->sdtr_period_tbl_size - 1)];
}

// Record the library's error in LRAM and say what went wrong; the queues
// stay as they are until a bus reset rebuilds them.
void lram_fault(struct asc_unit_state* sc, uint16_t code, const char* what) {
    sc->err_code = code;
    AscWriteLramWord(sc, ASCV_ASCDVC_ERR_CODE_W, code);
    // The prefix falls back to "adv" when the unit has no device attached to it yet.
    printf("%s: %s\n", sc->sc_dev ? device_xname(sc->sc_dev) : "adv", what);
}

// Polls the stop code in LRAM, 21 times at 100 ms, so a failure takes about 2.1 seconds of busy
// waiting. With clear set it waits until no bit of the mask is left; without it, one bit of the
// mask is enough.
bool wait_stop_ack(struct asc_unit_state* sc, uint8_t mask, bool clear) {
    for (int i = 0; i <= 20; ++i) {
        const uint8_t v = AscReadLramByte(sc, ASCV_STOP_CODE_B);
        if (clear ? (v & mask) == 0 : (v & mask) != 0) return true;
        delay(100000);
    }
    return false;
}

}  // namespace

extern "C" {

// ---- Registers and LRAM.

void AscSetBank(struct asc_unit_state* sc, uint8_t bank) {
    // Registers at the same offset differ by bank, so the bank has to be chosen before the access.
    // The code in this library returns to bank 0 after each use of bank 1, and the rest of it
    // relies on that. The control bits outside the masks below are dropped by the switch: a
    // control value of 0xff becomes 0x28 for bank 0 and 0x2a for bank 1.
    uint8_t v = ctrl(sc);
    if (bank == 0)
        v &= 0x28;
    else if (bank == 1)
        v = static_cast<uint8_t>((v & 0x2a) | 0x02);
    else
        v = static_cast<uint8_t>((v & 0x2a) | 0x03);
    set_ctrl(sc, v);
}

uint16_t AscReadLramWord(struct asc_unit_state* sc, uint16_t addr) { return lram_read(sc, addr); }

uint8_t AscReadLramByte(struct asc_unit_state* sc, uint16_t addr) { return lram_read_byte(AnyIo{sc}, addr); }

uint32_t AscReadLramDWord(struct asc_unit_state* sc, uint16_t addr) { return lram_read_dword(AnyIo{sc}, addr); }

void AscWriteLramWord(struct asc_unit_state* sc, uint16_t addr, uint16_t v) { lram_write(sc, addr, v); }

void AscWriteLramByte(struct asc_unit_state* sc, uint16_t addr, uint8_t v) { lram_write_byte(AnyIo{sc}, addr, v); }

void AscWriteLramDWord(struct asc_unit_state* sc, uint16_t addr, uint32_t v) {
    // One address write serves both halves, since the address steps by itself. The low word goes
    // first, matching the order in which lram_read_dword takes them.
    wr2(sc, ASC_REG_LRAM_ADDR, addr);
    wr2(sc, ASC_REG_LRAM_DATA, static_cast<uint16_t>(v));
    wr2(sc, ASC_REG_LRAM_DATA, static_cast<uint16_t>(v >> 16));
}

// The length counts words, not bytes, here and in the copy and sum routines below; callers halve
// their byte sizes. A length of 0 only sets the address.
void AscMemWordSetLram(struct asc_unit_state* sc, uint16_t addr, uint16_t v, int words) {
    wr2(sc, ASC_REG_LRAM_ADDR, addr);
    for (int i = 0; i < words; ++i) wr2(sc, ASC_REG_LRAM_DATA, v);
}

void AscMemWordCopyToLram(struct asc_unit_state* sc, uint16_t addr, const uint16_t* src, int words) {
    wr2(sc, ASC_REG_LRAM_ADDR, addr);
    for (int i = 0; i < words; ++i) wr2(sc, ASC_REG_LRAM_DATA, src[i]);
}

void AscMemWordCopyFromLram(struct asc_unit_state* sc, uint16_t addr, uint16_t* dst, int words) {
    lram_copy_from(AnyIo{sc}, addr, dst, words);
}

// Reads LRAM back through the data register, so AscInitDriver can compare what the chip really
// holds with the checksum of the image. The sum is kept in 32 bits and not cut to a word.
uint32_t AscMemSumLramWord(struct asc_unit_state* sc, uint16_t addr, int words) {
    uint32_t sum = 0;
    wr2(sc, ASC_REG_LRAM_ADDR, addr);
    for (int i = 0; i < words; ++i) sum += rd2(sc, ASC_REG_LRAM_DATA);
    return sum;
}

// ---- Chip control.

int AscIsChipHalted(struct asc_unit_state* sc) {
    // Both the status bit and the control bit must agree. Either alone does not count as halted.
    return (status(sc) & CSW_HALTED) != 0 && (ctrl(sc) & CC_HALT) != 0;
}

int AscStartChip(struct asc_unit_state* sc) {
    // Writing 0 drops the halt and reset bits together and leaves bank 0 selected. The program
    // counter must already be set, as AscInitDriver and AscResetBus do just before the call.
    set_ctrl(sc, 0);
    return (status(sc) & CSW_HALTED) == 0;
}

// The IH register is in bank 1. Bank 0 is restored before returning, as the callers go on to use
// bank 0 registers.
void AscSetChipIH(struct asc_unit_state* sc, uint16_t value) {
    AscSetBank(sc, 1);
    wr2(sc, ASC_REG_IH, value);
    AscSetBank(sc, 0);
}

int AscStopChip(struct asc_unit_state* sc) {
    // Sets the halt bit while keeping the control bits in 0xca, then puts the two halt
    // instructions in the IH register. The result comes from the status register, so a chip that
    // ignores the request is reported as 0.
    set_ctrl(sc, static_cast<uint8_t>((ctrl(sc) & 0xca) | CC_HALT));
    AscSetChipIH(sc, ASC_INS_HALTINT);
    AscSetChipIH(sc, ASC_INS_HALT);
    return (status(sc) & CSW_HALTED) != 0;
}

void AscToggleIRQAct(struct asc_unit_state* sc) {
    // A pulse: the bit is set and then cleared, since it is not meant to stay set.
    set_status(sc, CIW_IRQ_ACT);
    set_status(sc, 0);
}

int AscResetChipAndScsiBus(struct asc_unit_state* sc) {
    // A stuck reset line is the bus's fault, not ours: wait a bounded time.
    for (int i = 0; i < 2000 && (status(sc) & CSW_SCSI_RESET_ACTIVE); ++i) delay(1000);
    // The reset runs in a fixed order: stop the chip, raise both resets, hold them, load the halt
    // instructions, drop the bus reset, then drop the chip reset. CC_HALT is part of each control
    // value written, so the chip does not run until AscStartChip is called.
    AscStopChip(sc);
    set_ctrl(sc, CC_CHIP_RESET | CC_SCSI_RESET | CC_HALT);
    // The bus reset must be held for a minimum time for the devices on the bus to see it.
    delay(ASC_SCSI_RESET_HOLD_TIME_US);
    AscSetChipIH(sc, ASC_INS_HALT);
    AscSetChipIH(sc, ASC_INS_HALTINT);
    set_ctrl(sc, CC_CHIP_RESET | CC_HALT);
    set_ctrl(sc, CC_HALT);
    delay(200000);
    // The reset itself raises an interrupt condition. It is cleared here, after the settling
    // delay, so that it is not taken for a new event later.
    set_status(sc, CIW_IRQ_ACT);
    set_status(sc, 0);
    delay(200000);
    // Nonzero means that the chip is halted as intended. LRAM queues are not rebuilt here; that is
    // left to the caller, as in AscResetBus.
    return AscIsChipHalted(sc);
}

// Decodes the interrupt line from the configuration word; AscInitFromASC_SOFTC encodes it the
// other way round. On EISA a three-bit field of 1, 2, 3, 5 or 6 gives 10, 11, 12, 14 or 15, and
// the values 0, 4 and 7 give 0, meaning no line.
uint8_t AscGetChipIRQ(struct asc_unit_state* sc, uint16_t bus_type) {
    const uint16_t lsw = cfg_lsw(sc);
    if (bus_type & ASC_IS_EISA) {
        const uint8_t f = static_cast<uint8_t>((lsw >> 2) & 7);
        if (f == 0 || f == 4 || f == 7) return 0;
        return static_cast<uint8_t>(f + 9);
    }
    // On the other buses the field has two bits: 0, 1 and 2 give 10, 11 and 12, and 3 gives 15 and
    // not 13.
    const uint8_t f = static_cast<uint8_t>((lsw >> 2) & 3);
    return f == 3 ? 15 : static_cast<uint8_t>(f + 10);
}

uint8_t AscGetIsaDmaChannel(struct asc_unit_state* sc) {
    // The code is not in channel order: 0 is channel 7, 1 is 5, 2 is 6, and 3 means no channel.
    // AscInitFromASC_SOFTC writes the inverse.
    static constexpr uint8_t kChan[4] = {7, 5, 6, 0};
    return kChan[cfg_lsw(sc) & 3];
}

// ---- LRAM layout.

void AscInitLram(struct asc_unit_state* sc) {
    const int n = sc->max_total_qng;
    AscMemWordSetLram(sc, ASC_QADR_BEG, 0, (n + 3) * ASC_QBLK_SIZE / 2);
    // Blocks 1 to n become one free list. The low byte of the link word is the next block and the
    // high byte the previous one. With n = 4, block 1 links to 2 and back to 4, and block 4 links
    // to ASC_QLINK_END and back to 3.
    for (int q = 1; q <= n; ++q) {
        const uint16_t a = qaddr(q);
        const uint8_t fwd = q == n ? ASC_QLINK_END : static_cast<uint8_t>(q + 1);
        const uint8_t bwd = q == 1 ? static_cast<uint8_t>(n) : static_cast<uint8_t>(q - 1);
        lram_write(sc, a, static_cast<uint16_t>(fwd | bwd << 8));
        // The low byte of this word is the status, here 0 for free, and the high byte is the
        // block's own number, which isr_qdone reads back as q_no.
        lram_write(sc, static_cast<uint16_t>(a + ASC_SCSIQ_B_STATUS), static_cast<uint16_t>(q << 8));
    }
    // The three blocks past the free list link to themselves in both directions. AscInitQLinkVar
    // names n + 1 and n + 2 as the busy and DISC1 list heads. They account for the + 3 that
    // valid_q allows.
    for (int q = n + 1; q <= n + 3; ++q) {
        const uint16_t a = qaddr(q);
        lram_write(sc, a, static_cast<uint16_t>(q | q << 8));
        lram_write(sc, static_cast<uint16_t>(a + ASC_SCSIQ_B_STATUS), static_cast<uint16_t>(q << 8));
    }
}

// Sets the list variables that go with the layout of AscInitLram and must run with the same
// max_total_qng.
void AscInitQLinkVar(struct asc_unit_state* sc) {
    const uint8_t n = sc->max_total_qng;
    AscWriteLramByte(sc, ASCV_NEXTRDY_B, 1);
    AscWriteLramByte(sc, ASCV_DONENEXT_B, n);
    lram_write(sc, ASCV_FREE_Q_HEAD_W, 1);
    // The done tail starts at block n, whose forward link is ASC_QLINK_END. isr_qdone follows that
    // link first, so right after set-up it finds nothing completed.
    lram_write(sc, ASCV_DONE_Q_TAIL_W, n);
    AscWriteLramByte(sc, ASCV_BUSY_QHEAD_B, static_cast<uint8_t>(n + 1));
    AscWriteLramByte(sc, ASCV_DISC1_QHEAD_B, static_cast<uint8_t>(n + 2));
    AscWriteLramByte(sc, ASCV_TOTAL_READY_Q_B, n);
    lram_write(sc, ASCV_ASCDVC_ERR_CODE_W, 0);
    lram_write(sc, ASCV_HALTCODE_W, 0);
    AscWriteLramByte(sc, ASCV_STOP_CODE_B, 0);
    AscWriteLramByte(sc, ASCV_SCSIBUSY_B, 0);
    AscWriteLramByte(sc, ASCV_VER_SERIAL_B, 0);
    AscWriteLramByte(sc, ASCV_Q_DONE_IN_PROGRESS_B, 0);
    // Clears block 0, and with it the per-target counts kept there.
    AscMemWordSetLram(sc, ASC_QADR_BEG, 0, ASC_QBLK_SIZE / 2);
}

void AscReInitLram(struct asc_unit_state* sc) {
    AscInitLram(sc);
    AscInitQLinkVar(sc);
}

// ---- Queue execution control.

int AscStopQueueExe(struct asc_unit_state* sc) {
    // A stop code that is already nonzero is left as it is, so a request made earlier is not
    // overwritten.
    if (AscReadLramByte(sc, ASCV_STOP_CODE_B) == 0) AscWriteLramByte(sc, ASCV_STOP_CODE_B, 1);
    return wait_stop_ack(sc, 0x03, false) ? 1 : 0;
}

void AscStartQueueExe(struct asc_unit_state* sc) {
    // Writes only when there is something to clear, which spares the chip a needless change of its
    // stop code.
    if (AscReadLramByte(sc, ASCV_STOP_CODE_B) != 0) AscWriteLramByte(sc, ASCV_STOP_CODE_B, 0);
}

int AscCleanUpBusyQueue(struct asc_unit_state* sc) {
    // Asks the microcode to clean up its busy list, where abort_ready may have marked blocks as
    // aborted. The bit is cleared from the chip's side when the work is done, hence the wait for
    // it to go away.
    AscWriteLramByte(sc, ASCV_STOP_CODE_B, 0x10);
    return wait_stop_ack(sc, 0x10, true) ? 1 : 0;
}

// Waits for the target's outstanding count to reach 0, relying on isr_qdone to lower it. It gives
// up after ten seconds, or as soon as one whole second passes without a change. With a count that
// goes from 3 to 2 and sticks, it returns after two seconds. There is no result, so a caller
// cannot take the target for idle.
void AscWaitTixISRDone(struct asc_unit_state* sc, int target) {
    const int tid = target & ASC_MAX_TID;
    for (int i = 0; i < 10 && sc->cur_dvc_qng[tid] != 0; ++i) {
        const uint8_t before = sc->cur_dvc_qng[tid];
        delay(1000000);
        if (sc->cur_dvc_qng[tid] == before) break;
    }
}

// ---- Synchronous transfers.

uint8_t AscCalSDTRData(struct asc_unit_state* sc, uint8_t period, uint8_t offset) {
    const uint8_t* tbl = sc->sdtr_period_tbl;
    if (period > tbl[sc->max_sdtr_index]) return 0xff;
    // The search starts at min_sdtr_index, the fastest rate allowed, and rounds towards the slower
    // entry, so the chip does not run faster than was asked. With the 8-entry table, period 45 and
    // offset 15 stop at index 4 (50) and give 0x4f.
    int i = sc->min_sdtr_index;
    for (; i < sc->max_sdtr_index; ++i)
        if (period <= tbl[i]) break;
    return static_cast<uint8_t>(i << 4 | (offset & 0x0f));
}

// Places an SDTR message in the one message-out buffer; nothing is sent yet. The request that is
// to carry it must have QC_MSG_OUT set, which the callers do.
uint8_t AscMsgOutSDTR(struct asc_unit_state* sc, uint8_t period, uint8_t offset) {
    uint8_t data = AscCalSDTRData(sc, period, offset);
    // An offset of 0 asks for asynchronous transfers, used when the period cannot be met.
    const uint8_t off = data == 0xff ? 0 : offset;
    // As little-endian words these are the bytes 01 03 01, period, offset: extended message,
    // length 3, code SDTR. The rest is padding to whole words.
    const uint16_t msg[4] = {static_cast<uint16_t>(0x01 | 0x03 << 8), static_cast<uint16_t>(0x01 | period << 8),
                             off, 0};
    AscMemWordCopyToLram(sc, ASCV_MSGOUT_BEG, msg, 4);
    return data;
}

// Sets the synchronous register of one target. The register applies to whichever ID the chip
// currently holds, so the chip's own ID is replaced by the target's for the write and restored
// afterwards. The chip must not be using the bus meanwhile.
int AscSetChipSynRegAtID(struct asc_unit_state* sc, int target, uint8_t data) {
    bool ok = true;
    AscSetBank(sc, 1);
    // The ID register is written as a number but reads back as a bit mask. The loop below turns
    // the mask back into a number to restore, and the check after the write compares with tid_bit.
    const uint8_t org = rd1(sc, ASC_REG_SCSI_ID);
    int org_id = 0;
    while (org_id <= ASC_MAX_TID && !(org & (1u << org_id))) ++org_id;
    wr1(sc, ASC_REG_SCSI_ID, static_cast<uint8_t>(target & ASC_MAX_TID));
    // A failed check is noted but does not end the function, because the chip's own ID still has
    // to be put back.
    if (rd1(sc, ASC_REG_SCSI_ID) != tid_bit(target)) ok = false;
    AscSetBank(sc, 0);
    wr1(sc, ASC_REG_SYN_OFFSET, data);
    if (rd1(sc, ASC_REG_SYN_OFFSET) != data) ok = false;
    AscSetBank(sc, 1);
    // If no bit was set in the mask read at the start, there is no old ID to restore and the
    // configured one is used.
    wr1(sc, ASC_REG_SCSI_ID, static_cast<uint8_t>(org_id > ASC_MAX_TID ? sc->chip_scsi_id : org_id));
    AscSetBank(sc, 0);
    return ok ? 1 : 0;
}

int AscSetChipSDTR(struct asc_unit_state* sc, uint8_t data, int target) {
    const int ok = AscSetChipSynRegAtID(sc, target, data);
    // Keeps a copy per target in LRAM alongside the register, so the two must be changed together.
    // The copy is written even when the register check failed; the result tells the caller.
    AscWriteLramByte(sc, static_cast<uint16_t>(ASCV_SDTR_DONE_BEG + (target & ASC_MAX_TID)), data);
    return ok;
}

int AscSetRunChipSynRegAtID(struct asc_unit_state* sc, int target, uint8_t data) {
    // A halted chip can be changed directly, and it stays halted. Whoever found it halted has to
    // restart it.
    if (AscIsChipHalted(sc)) return AscSetChipSDTR(sc, data, target);
    const uint8_t saved = AscReadLramByte(sc, ASCV_STOP_CODE_B);
    AscWriteLramByte(sc, ASCV_STOP_CODE_B, 0x41);
    int ok = 0;
    for (int i = 0; i <= 20; ++i) {
        if (AscIsChipHalted(sc) || (AscReadLramByte(sc, ASCV_STOP_CODE_B) & 0x03)) {
            ok = AscSetChipSDTR(sc, data, target);
            break;
        }
        delay(100000);
    }
    // The stop code found on entry is put back before the chip runs again, so a stop requested by
    // someone else is still in force afterwards.
    AscWriteLramByte(sc, ASCV_STOP_CODE_B, saved);
    AscStartChip(sc);
    return ok;
}

// ---- Requests.

}  // extern "C"

namespace {

// Fills one request's blocks and hands them to the chip. It runs in this order: find the blocks,
// write the list blocks, write the head block, mark the head ready, move the free list on. It
// returns 0 without changing anything if the blocks are not there, and 1 once the chip has the
// request.
template <class Io>
int send_queue(struct asc_unit_state* sc, Io io, struct asc_scsi_queue* scsiq, int n_q_required) {
    // Block numbers collected for the request: one head, as many list blocks as the longest list
    // needs, rounded up, and one spare.
    uint8_t taken[1 + (ASC_MAX_SG_LIST + ASC_SG_LIST_PER_Q - 1) / ASC_SG_LIST_PER_Q + 1];
    if (n_q_required < 1 || n_q_required > static_cast<int>(sizeof taken)) return 0;
    int q = lram_read(io, ASCV_FREE_Q_HEAD_W) & 0xff;
    // This pass only reads. The free list is not changed until the end, so each return 0 in here
    // leaves the queues as they were.
    for (int i = 0; i < n_q_required; ++i) {
        if (!valid_q(sc, q)) return 0;
        // The link word, then the status word, in one pass.
        io.wr2(ASC_REG_LRAM_ADDR, qaddr(q));
        const uint8_t fwd = static_cast<uint8_t>(io.rd2(ASC_REG_LRAM_DATA));
        const uint8_t st = static_cast<uint8_t>(io.rd2(ASC_REG_LRAM_DATA));
        // A block that links to ASC_QLINK_END is refused even when it would be the last one
        // needed, so the free list keeps one block and its head stays a real block number. With
        // four free blocks, a request for three succeeds and leaves block 4 as the head; a request
        // for four fails.
        if ((st & QS_READY) || fwd == ASC_QLINK_END) return 0;
        taken[i] = static_cast<uint8_t>(q);
        q = fwd;
    }
    const int next_free = q;
    const int tid = tix_to_tid(scsiq->target_ix);
    uint32_t data_addr = scsiq->data_addr, data_cnt = scsiq->data_cnt;
    if (n_q_required > 1) {
        // A request of several blocks has got through, so the room that AscExeScsiQueue held back
        // for it is no longer reserved.
        sc->last_q_shortage = 0;
        // The number of list blocks that follow the head. isr_qdone reads it back to know how many
        // blocks to free.
        scsiq->sg_queue_cnt = static_cast<uint8_t>(n_q_required - 1);
    }
    scsiq->q_no = taken[0];
    if (scsiq->cntl & QC_SG_HEAD) {
        const struct asc_sg_head* sg = scsiq->sg_head;
        // The first list entry travels in the head block itself, so the list blocks start with
        // entry 1.
        data_addr = sg->sg_list[0].addr;
        data_cnt = sg->sg_list[0].bytes;
        int e = 1;
        const int entries = sg->entry_to_copy;
        for (int j = 1; j < n_q_required; ++j) {
            // Each list block is filled before the next is used, and the last one takes the
            // remainder. If a block held 7 entries, a list of 9 would go as 1 in the head, 7 in
            // the first list block and 1 in the second.
            const int n = entries - e < ASC_SG_LIST_PER_Q ? entries - e : ASC_SG_LIST_PER_Q;
            const bool last = j == n_q_required - 1;
            const uint16_t a = qaddr(taken[j]);
            // The entries, address then count, in one pass.
            io.wr2(ASC_REG_LRAM_ADDR, static_cast<uint16_t>(a + ASC_SGQ_LIST_BEG));
            for (int k = 0; k < n; ++k) {
                const struct asc_sg_entry& en = sg->sg_list[e + k];
                io.wr2(ASC_REG_LRAM_DATA, static_cast<uint16_t>(en.addr));
                io.wr2(ASC_REG_LRAM_DATA, static_cast<uint16_t>(en.addr >> 16));
                io.wr2(ASC_REG_LRAM_DATA, static_cast<uint16_t>(en.bytes));
                io.wr2(ASC_REG_LRAM_DATA, static_cast<uint16_t>(en.bytes >> 16));
            }
            e += n;
            // The control word goes first: a block whose control says
            // "list" is never taken for a request's head.
            const uint8_t cntl = static_cast<uint8_t>(QCSG_SG_XFER_LIST | (last ? QCSG_SG_XFER_END : 0));
            lram_write(io, static_cast<uint16_t>(a + ASC_SGQ_B_CNTL), static_cast<uint16_t>(cntl | taken[0] << 8));
            // Both bytes hold the number of entries less one, so a block with a single entry
            // stores 0.
            lram_write(io, static_cast<uint16_t>(a + ASC_SGQ_B_SG_LIST_CNT), static_cast<uint16_t>((n - 1) | (n - 1) << 8));
            lram_write(io, static_cast<uint16_t>(a + ASC_SGQ_B_SEQ_NO), static_cast<uint16_t>(j << 1 | taken[j] << 8));
        }
    }
    // The target is to be asked for synchronous transfers and has not agreed yet, so this request
    // carries the message. The wanted rate comes from the table in LRAM that AscInitDriver fills,
    // one byte per target.
    if ((sc->init_sdtr & tid_bit(tid)) && !(sc->sdtr_done & tid_bit(tid))) {
        const uint8_t d = lram_read_byte(io, static_cast<uint16_t>(ASCV_SDTR_DATA_BEG + tid));
        AscMsgOutSDTR(sc, sdtr_period(sc, d), d & 0x0f);
        scsiq->cntl |= QC_MSG_OUT;
    }
    // Without tagged queueing for the target, bit 0x20, the simple queue tag, must not go out with
    // the request.
    if (!(sc->use_tagged_qng & tid_bit(tid))) scsiq->tag_code &= static_cast<uint8_t>(~0x20);
    scsiq->q_status = 0;

    const uint16_t a = qaddr(taken[0]);
    // The CDB as little-endian words, its odd last byte padded with 0.
    const int cdb_len = scsiq->cdb_len > 24 ? 24 : scsiq->cdb_len;
    const uint8_t* cdb = scsiq->cdbptr;
    // The address steps by itself through the CDB, so these writes must stay together and in
    // order.
    io.wr2(ASC_REG_LRAM_ADDR, static_cast<uint16_t>(a + ASC_SCSIQ_CDB_BEG));
    int i = 0;
    for (; i + 1 < cdb_len; i += 2) io.wr2(ASC_REG_LRAM_DATA, static_cast<uint16_t>(cdb[i] | cdb[i + 1] << 8));
    if (i < cdb_len) io.wr2(ASC_REG_LRAM_DATA, cdb[i]);
    // The block from +4 (control) to +31, little-endian words.
    auto pair = [](unsigned lo, unsigned hi) { return static_cast<uint16_t>((lo & 0xff) | (hi & 0xff) << 8); };
    io.wr2(ASC_REG_LRAM_ADDR, static_cast<uint16_t>(a + ASC_SCSIQ_B_CNTL));
    // The data register is written in the order of the block's layout. Adding, dropping or
    // swapping a word here shifts each field after it, and isr_qdone and abort_ready read the same
    // offsets back.
    io.wr2(ASC_REG_LRAM_DATA, pair(scsiq->cntl, scsiq->sg_queue_cnt));
    io.wr2(ASC_REG_LRAM_DATA, pair(scsiq->target_id, scsiq->target_lun));
    io.wr2(ASC_REG_LRAM_DATA, static_cast<uint16_t>(data_addr));
    io.wr2(ASC_REG_LRAM_DATA, static_cast<uint16_t>(data_addr >> 16));
    io.wr2(ASC_REG_LRAM_DATA, static_cast<uint16_t>(data_cnt));
    io.wr2(ASC_REG_LRAM_DATA, static_cast<uint16_t>(data_cnt >> 16));
    io.wr2(ASC_REG_LRAM_DATA, static_cast<uint16_t>(scsiq->sense_addr));
    io.wr2(ASC_REG_LRAM_DATA, static_cast<uint16_t>(scsiq->sense_addr >> 16));
    io.wr2(ASC_REG_LRAM_DATA, pair(scsiq->sense_len, scsiq->extra_bytes));
    // The caller's 32-bit key for the request. It comes back in the completion as d.ccb_ptr, and
    // abort_ready searches for it. Key 0 means that nobody is to be told of the completion.
    io.wr2(ASC_REG_LRAM_DATA, static_cast<uint16_t>(scsiq->ccb_ptr));
    io.wr2(ASC_REG_LRAM_DATA, static_cast<uint16_t>(scsiq->ccb_ptr >> 16));
    io.wr2(ASC_REG_LRAM_DATA, pair(scsiq->target_ix, scsiq->flag));
    io.wr2(ASC_REG_LRAM_DATA, pair(scsiq->cdb_len, scsiq->tag_code));
    io.wr2(ASC_REG_LRAM_DATA, scsiq->q_rfu);
    // The ready bit goes in after the rest of the head and all the list blocks, so the chip does
    // not find a ready request that is half written.
    lram_write(io, static_cast<uint16_t>(a + ASC_SCSIQ_B_STATUS), static_cast<uint16_t>(taken[0] << 8 | QS_READY));

    lram_write(io, ASCV_FREE_Q_HEAD_W, static_cast<uint16_t>(next_free));
    // The two counts use different units: cur_total_qng counts blocks and cur_dvc_qng counts
    // requests. A request with two list blocks adds 3 to the first and 1 to the second, and
    // isr_qdone takes off the same amounts.
    sc->cur_total_qng = static_cast<uint8_t>(sc->cur_total_qng + n_q_required);
    sc->cur_dvc_qng[tid]++;
    return 1;
}

}  // namespace

extern "C" {

// Sends without checking for reserve room, which is the work of AscExeScsiQueue. The way to the
// registers is chosen once here for the whole request.
int AscSendScsiQueue(struct asc_unit_state* sc, struct asc_scsi_queue* scsiq, int n_q_required) {
    if (sc->sc_win) return send_queue(sc, WinIo{sc->sc_win}, scsiq, n_q_required);
    return send_queue(sc, TagIo{sc->sc_iot, sc->sc_ioh}, scsiq, n_q_required);
}

// Prepares a request and decides whether it may go now. It returns 1 when the chip has it and 0
// when there is no room, in which case the caller keeps the request and tries again later. The
// request and its scatter list are altered in place, so both must be writable.
int AscExeScsiQueue(struct asc_unit_state* sc, struct asc_scsi_queue* scsiq) {
    const int tid = tix_to_tid(scsiq->target_ix);
    const uint8_t bit = tid_bit(tid);
    if (!(scsiq->tag_code & ASC_TAG_FLAG_EXTRA_BYTES)) scsiq->extra_bytes = 0;
    scsiq->q_no = 0;
    const uint8_t op = scsiq->cdbptr[0];
    // REQUEST SENSE (0x03) to a target that uses synchronous transfers negotiates again: the
    // agreement is marked as not done and the message is prepared. QC_URGENT lets the request pass
    // the room check below.
    if (op == 0x03 && (sc->init_sdtr & bit)) {
        sc->sdtr_done &= static_cast<uint8_t>(~bit);
        const uint8_t d = AscReadLramByte(sc, static_cast<uint16_t>(ASCV_SDTR_DATA_BEG + tid));
        AscMsgOutSDTR(sc, sdtr_period(sc, d), d & 0x0f);
        scsiq->cntl |= QC_MSG_OUT | QC_URGENT;
    }
    struct asc_sg_head* sg = scsiq->sg_head;
    int sg_entries = 0;
    if (scsiq->cntl & QC_SG_HEAD) {
        sg_entries = sg->entry_cnt;
        // An empty or oversized list is a fault in the caller that cannot be passed to the chip,
        // so it stops the system.
        if (sg_entries == 0) panic("AscExeScsiQueue: Queue with QC_SG_HEAD set but %d segs.", sg_entries);
        if (sg_entries > ASC_MAX_SG_LIST) panic("AscExeScsiQueue: Queue with too many segs.");
        // A list of one entry is turned into a plain request, which needs one block and no list.
        // From here on sg_entries is 0 for each request without a list.
        if (sg_entries == 1) {
            scsiq->data_addr = sg->sg_list[0].addr;
            scsiq->data_cnt = sg->sg_list[0].bytes;
            scsiq->cntl &= static_cast<uint8_t>(~QC_SG_HEAD);
            sg_entries = 0;
        }
    }
    uint32_t total = scsiq->data_cnt;
    if (sg_entries)
        for (int i = 0; i < sg_entries; ++i) total += sg->sg_list[i].bytes;
    // The commands INQUIRY, MODE SENSE, REQUEST SENSE, READ TOC, READ CAPACITY and MODE SELECT,
    // the mode commands in their 6- and 10-byte forms. On targets with the asynchronous workaround
    // they get the 0x0c tag bits whatever their length, as do other transfers below 512 bytes. A
    // 36-byte INQUIRY with tag code 0x20 goes out with 0x2c.
    const bool special = op == 0x12 || op == 0x1a || op == 0x03 || op == 0x43 || op == 0x25 || op == 0x15 ||
                         op == 0x55 || op == 0x5a;
    if ((sc->pci_fix_asyn_xfer & bit) && !(sc->pci_fix_asyn_xfer_always & bit) && total != 0 &&
        (total < 512 || special))
        scsiq->tag_code = static_cast<uint8_t>((scsiq->tag_code & 0xd3) | 0x0c);
    else
        scsiq->tag_code &= 0x23;

    // Masking with 0xdf makes READ(6), 0x08, and READ(10), 0x28, compare equal. For these the
    // transfer is shortened so that it ends on a four-byte boundary, and the bytes cut off travel
    // separately as extra_bytes.
    if ((sc->bug_fix_cntl & ASC_BUG_FIX_IF_NOT_DWB) && (op & 0xdf) == 0x08 &&
        !(scsiq->tag_code & ASC_TAG_FLAG_EXTRA_BYTES)) {
        if (sg_entries) {
            struct asc_sg_entry& last = sg->sg_list[sg_entries - 1];
            // The end address modulo 4 is the number of bytes past the last boundary. An entry at
            // 0x1002 of 512 bytes ends at 0x1202, so extra is 2 and the entry shrinks to 510
            // bytes.
            const uint8_t extra = static_cast<uint8_t>((last.addr + last.bytes) & 3);
            // The entry must stay longer than 0 after the cut, so an entry of three bytes or fewer
            // may be left whole.
            if (extra && last.bytes > extra) {
                last.bytes -= extra;
                scsiq->extra_bytes = extra;
                scsiq->tag_code |= ASC_TAG_FLAG_EXTRA_BYTES;
            }
        } else if (scsiq->data_cnt && (scsiq->data_cnt % 512) == 0) {
            const uint8_t extra = static_cast<uint8_t>((scsiq->data_addr + scsiq->data_cnt) & 3);
            if (extra) {
                scsiq->data_cnt -= extra;
                // isr_qdone adds this count back to the remaining bytes, so that the caller's
                // residue is in terms of the length it asked for.
                scsiq->extra_bytes = extra;
                scsiq->tag_code |= ASC_TAG_FLAG_EXTRA_BYTES;
            }
        }
    }

    const int max = sc->max_total_qng, cur = sc->cur_total_qng, shortage = sc->last_q_shortage;
    const bool urgent = (scsiq->cntl & QC_URGENT) != 0;
    if (!sg_entries) {
        // A single-block request must leave three blocks spare, and also the room that a larger
        // request was refused. With max 20 and shortage 3 it goes at cur = 14 and waits at cur =
        // 15. Without this, a stream of small requests could keep a large one out for good.
        if (urgent || max >= cur + shortage + 3) return AscSendScsiQueue(sc, scsiq, 1);
        return 0;
    }
    // One head plus the remaining entries divided over list blocks, rounded up. The first entry is
    // left out because the head carries it.
    const int needed = 1 + (sg_entries - 1 + ASC_SG_LIST_PER_Q - 1) / ASC_SG_LIST_PER_Q;
    // send_queue takes the number of entries from here and not from entry_cnt.
    sg->entry_to_copy = static_cast<uint16_t>(sg_entries);
    sg->queue_cnt = static_cast<uint16_t>(needed - 1);
    const bool room = needed == 1 ? max >= cur + shortage + 2 + needed : max >= cur + needed + 2;
    if (urgent || room) return AscSendScsiQueue(sc, scsiq, needed);
    // Remembers the largest need that was refused, until a request of several blocks gets through.
    // A need of max - 1 or more is not recorded, since holding room for it would block the small
    // requests.
    if (needed < max - 1 && needed > shortage) sc->last_q_shortage = static_cast<uint8_t>(needed);
    return 0;
}

// ---- Interrupt service.

}  // extern "C"

namespace {

// Answers an extended message from the target. The reply, if there is one, goes into the
// message-out buffer, and the QC_MSG_OUT bit in the block's control byte tells the microcode
// whether to send it.
void halt_extmsg(struct asc_unit_state* sc, int tid, uint16_t qa, uint8_t cntl) {
    uint16_t w[4];
    AscMemWordCopyFromLram(sc, ASCV_MSGIN_BEG, w, 4);
    uint8_t m[8];
    // LRAM gives words; the message is taken apart into bytes, low half first.
    for (int i = 0; i < 4; ++i) m[2 * i] = static_cast<uint8_t>(w[i]), m[2 * i + 1] = static_cast<uint8_t>(w[i] >> 8);
    const uint8_t bit = tid_bit(tid);
    // An SDTR message: 01 03 01, then period and offset. Values outside our limits are brought
    // inside them and accept is cleared, which leads to a reply. A period of 20 against a fastest
    // entry of 25 is answered with 25.
    if (m[0] == 0x01 && m[1] == 3 && m[2] == 0x01) {
        uint8_t period = m[3], offset = m[4];
        bool accept = true;
        if (offset > ASC_SYN_MAX_OFFSET) offset = ASC_SYN_MAX_OFFSET, accept = false;
        const uint8_t* tbl = sc->sdtr_period_tbl;
        if (period < tbl[sc->min_sdtr_index] || period > tbl[sc->max_sdtr_index]) {
            period = tbl[sc->min_sdtr_index];
            accept = false;
        }
        const uint8_t data = AscCalSDTRData(sc, period, offset);
        if (data == 0xff || offset == 0) {
            // Nothing synchronous can be agreed, so the target goes back to its asynchronous
            // setting and is not asked again by send_queue.
            sc->init_sdtr &= static_cast<uint8_t>(~bit);
            sc->sdtr_done &= static_cast<uint8_t>(~bit);
            AscSetChipSDTR(sc, async_sdtr(sc, tid), tid);
        }
        // QC_MSG_OUT in the control byte means that our own message was out, so this is the
        // target's answer. If nothing had to be changed, the agreement stands and no reply is due.
        if (data != 0xff && offset != 0 && accept && (cntl & QC_MSG_OUT)) {
            AscSetChipSDTR(sc, data, tid);
            sc->init_sdtr |= bit;
            sc->sdtr_done |= bit;
            cntl &= static_cast<uint8_t>(~QC_MSG_OUT);
        } else if (data != 0xff) {
            // Either the target began the exchange or its values had to be changed, so it is sent
            // the values we can use.
            AscMsgOutSDTR(sc, period, offset);
            if (offset != 0) {
                AscSetChipSDTR(sc, data, tid);
                sc->sdtr_done |= bit;
            }
            cntl |= QC_MSG_OUT;
        } else {
            cntl &= static_cast<uint8_t>(~QC_MSG_OUT);
        }
    } else if (m[0] == 0x01 && m[1] == 2 && m[2] == 0x03) {
        // A WDTR message is answered with width 0, which means 8-bit transfers.
        const uint16_t wdtr[4] = {static_cast<uint16_t>(0x01 | 0x02 << 8), 0x03, 0, 0};
        AscMemWordCopyToLram(sc, ASCV_MSGOUT_BEG, wdtr, 4);
        cntl |= QC_MSG_OUT;
    } else {
        // Any other extended message gets MESSAGE REJECT, 0x07.
        AscWriteLramByte(sc, ASCV_MSGOUT_BEG, 0x07);
        cntl |= QC_MSG_OUT;
    }
    AscWriteLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_CNTL), cntl);
}

// Turns the block of the failed command into a sense request and has it run again in place, so no
// further block is needed. The caller's key stays in the block and the completion arrives as for
// the first command.
void halt_check_condition(struct asc_unit_state* sc, int tid, uint16_t qa, uint8_t cntl) {
    const uint8_t bit = tid_bit(tid);
    if (sc->init_sdtr & bit) {
        // The sense request also negotiates the transfer rate again when the target uses
        // synchronous transfers.
        sc->sdtr_done &= static_cast<uint8_t>(~bit);
        const uint8_t d = AscReadLramByte(sc, static_cast<uint16_t>(ASCV_SDTR_DATA_BEG + tid));
        AscMsgOutSDTR(sc, sdtr_period(sc, d), d & 0x0f);
        cntl = static_cast<uint8_t>((cntl & 0x3f) | QC_REQ_SENSE | QC_MSG_OUT);
    } else {
        cntl = static_cast<uint8_t>((cntl & 0x7f) | QC_REQ_SENSE);
    }
    AscWriteLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_CNTL), cntl);
    // Clears bit 0x20, the simple queue tag, and the two lowest bits: sense has to be fetched
    // without a tag.
    uint8_t tag = static_cast<uint8_t>(AscReadLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_TAG_CODE)) & 0xdc);
    if ((sc->pci_fix_asyn_xfer & bit) && !(sc->pci_fix_asyn_xfer_always & bit)) tag |= 0x0c;
    AscWriteLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_TAG_CODE), tag);
    const uint8_t st = AscReadLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_STATUS));
    AscWriteLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_STATUS), static_cast<uint8_t>(st | 0x09));
    const uint8_t busy = AscReadLramByte(sc, ASCV_SCSIBUSY_B);
    // Clears the target's busy bit, so that the microcode may select it again for the sense
    // request.
    AscWriteLramByte(sc, ASCV_SCSIBUSY_B, static_cast<uint8_t>(busy & ~bit));
}

// The target answered that it can take no more. It is marked busy until isr_qdone sees its count
// fall below the limit.
void halt_queue_full(struct asc_unit_state* sc, int tid, uint16_t qa) {
    const uint8_t bit = tid_bit(tid);
    const uint8_t lram_cnt = AscReadLramByte(sc, static_cast<uint16_t>(ASC_QADR_BEG + tid));
    // With nothing outstanding there would be no completion to clear the busy mark, and the target
    // would stay blocked, so it is not set.
    if (lram_cnt == 0 || sc->cur_dvc_qng[tid] == 0) return;
    const uint8_t busy = AscReadLramByte(sc, ASCV_SCSIBUSY_B);
    AscWriteLramByte(sc, ASCV_SCSIBUSY_B, static_cast<uint8_t>(busy | bit));
    sc->queue_full_or_busy |= bit;
    const uint8_t s = AscReadLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_SCSI_STAT));
    // QUEUE FULL also lowers the target's limit to one less than what it just refused, as long as
    // that leaves a workable depth: 12 outstanding gives a limit of 11. Another status only pauses
    // the target.
    if (s == SCSI_QUEUE_FULL && sc->cur_dvc_qng[tid] > ASC_MIN_TAG_Q_PER_DVC + 3) {
        sc->max_dvc_qng[tid] = static_cast<uint8_t>(sc->cur_dvc_qng[tid] - 1);
        AscWriteLramByte(sc, static_cast<uint16_t>(ASCV_MAX_DVC_QNG_BEG + tid), sc->max_dvc_qng[tid]);
    }
}

// The halt the microcode asked for; false when it is not one we know.
bool serve_halt(struct asc_unit_state* sc) {
    const uint16_t code = lram_read(sc, ASCV_HALTCODE_W);
    const int q = AscReadLramByte(sc, ASCV_CURCDB_B);
    // The number comes from the chip's memory and is checked before it is turned into an address.
    if (!valid_q(sc, q)) return false;
    const uint16_t qa = qaddr(q);
    const int tid = tix_to_tid(AscReadLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_TARGET_IX)));
    const uint8_t cntl = AscReadLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_CNTL));
    const uint8_t bit = tid_bit(tid);
    switch (code) {
    case ASC_HALT_DISABLE_ASYN_USE_SYN_FIX:
    case ASC_HALT_ENABLE_ASYN_USE_SYN_FIX:
        if (sc->pci_fix_asyn_xfer & bit)
            AscSetChipSDTR(sc, code == ASC_HALT_DISABLE_ASYN_USE_SYN_FIX ? 0 : ASYN_SDTR_DATA_FIX_PCI_REV_AB, tid);
        break;
    case ASC_HALT_EXTMSG_IN: halt_extmsg(sc, tid, qa, cntl); break;
    case ASC_HALT_CHK_CONDITION: halt_check_condition(sc, tid, qa, cntl); break;
    case ASC_HALT_SDTR_REJECTED:
        // The message in the buffer is looked at first: 01 in byte 0 and 01 in byte 2 show that it
        // was our SDTR which the target rejected. The target then goes asynchronous.
        if (AscReadLramByte(sc, ASCV_MSGOUT_BEG) == 0x01 && AscReadLramByte(sc, ASCV_MSGOUT_BEG + 2) == 0x01) {
            sc->init_sdtr &= static_cast<uint8_t>(~bit);
            sc->sdtr_done &= static_cast<uint8_t>(~bit);
            AscSetChipSDTR(sc, async_sdtr(sc, tid), tid);
        }
        // Without this the rejected message would be sent again.
        AscWriteLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_CNTL), static_cast<uint8_t>(cntl & ~QC_MSG_OUT));
        break;
    case ASC_HALT_SS_QUEUE_FULL: halt_queue_full(sc, tid, qa); break;
    default: return false;
    }
    // The halt code is cleared once the request is served. The chip itself is restarted by isr,
    // through the control value it writes on exit.
    lram_write(sc, ASCV_HALTCODE_W, 0);
    return true;
}

// Takes one completed request off the done list. It returns 0 when there is none or the list is
// damaged, 1 when the callback had its turn, and 0x11 when a request was freed without a call.
// Both nonzero values are odd, which isr uses to drain the list.
template <class Io>
int isr_qdone(struct asc_unit_state* sc, Io io) {
    // The tail names the last block already taken. Its forward link is the next completed one, or
    // ASC_QLINK_END when the list is empty.
    const int tail = lram_read(io, ASCV_DONE_Q_TAIL_W) & 0xff;
    if (!valid_q(sc, tail)) return 0;
    const int q = lram_read_byte(io, qaddr(tail));
    if (q == ASC_QLINK_END) return 0;
    if (!valid_q(sc, q)) {
        lram_fault(sc, ASCQ_ERR_SG_Q_LINKS, "AscIsrQDone: Corrupted SG list encountered");
        return 0;
    }
    // The tail moves on before the request is worked through, so later failures in here do not
    // make the same block come up again.
    lram_write(io, ASCV_DONE_Q_TAIL_W, static_cast<uint16_t>(q));
    const uint16_t qa = qaddr(q);
    // The block's words the completion needs, a pass of the data register
    // for each run of them: +2 to +7, +20 to +35 and the remaining count.
    io.wr2(ASC_REG_LRAM_ADDR, static_cast<uint16_t>(qa + ASC_SCSIQ_B_STATUS));
    // These reads follow the layout of the block; a read left out would shift the ones behind it,
    // even where a value is hardly used.
    const uint16_t w_status = io.rd2(ASC_REG_LRAM_DATA);
    const uint16_t w_cntl = io.rd2(ASC_REG_LRAM_DATA);
    const uint16_t w_target = io.rd2(ASC_REG_LRAM_DATA);
    io.wr2(ASC_REG_LRAM_ADDR, static_cast<uint16_t>(qa + ASC_SCSIQ_B_SENSE_LEN));
    const uint16_t w_sense = io.rd2(ASC_REG_LRAM_DATA);
    const uint16_t w_key_lo = io.rd2(ASC_REG_LRAM_DATA);
    const uint16_t w_key_hi = io.rd2(ASC_REG_LRAM_DATA);
    const uint16_t w_tix = io.rd2(ASC_REG_LRAM_DATA);
    const uint16_t w_cdb = io.rd2(ASC_REG_LRAM_DATA);
    const uint16_t w_rfu = io.rd2(ASC_REG_LRAM_DATA);
    const uint16_t w_dstat = io.rd2(ASC_REG_LRAM_DATA);
    const uint16_t w_sstat = io.rd2(ASC_REG_LRAM_DATA);
    const uint32_t remain = lram_read_dword(io, static_cast<uint16_t>(qa + ASC_SCSIQ_D_REMAIN_BYTES));
    auto lo = [](uint16_t w) { return static_cast<uint8_t>(w); };
    auto hi = [](uint16_t w) { return static_cast<uint8_t>(w >> 8); };
    struct asc_done_info d = {};
    d.ccb_ptr = w_key_lo | uint32_t(w_key_hi) << 16;
    d.target_ix = lo(w_tix);
    d.target_id = lo(w_target);
    d.flag = hi(w_tix);
    d.cdb_len = lo(w_cdb);
    d.q_rfu = w_rfu;
    d.d_stat = lo(w_dstat);
    d.h_stat = hi(w_dstat);
    d.s_stat = lo(w_sstat);
    d.s_msg = hi(w_sstat);
    d.q_status = lo(w_status);
    d.q_no = hi(w_status);
    d.cntl = lo(w_cntl);
    const uint8_t sg_queue_cnt = hi(w_cntl);
    d.sense_len = lo(w_sense);
    d.extra_bytes = hi(w_sense);
    // Only as many bits as the bus can count are kept, for example 24 on ISA.
    d.remain_bytes = remain & sc->max_dma_count;
    // Dropping the ready bit gives the block back: send_queue refuses blocks that still have it,
    // and AscResetDevice waits for it to go. The block's number in the high byte is kept.
    lram_write(io, static_cast<uint16_t>(qa + ASC_SCSIQ_B_STATUS),
               static_cast<uint16_t>((d.q_status & ~(QS_READY | QS_ABORTED)) | d.q_no << 8));

    const int tid = tix_to_tid(d.target_ix);
    const uint8_t bit = tid_bit(tid);
    int freed = 1;
    if (d.cntl & QC_SG_HEAD) {
        int cur = q;
        // The list blocks follow the head on the done list. Each is marked free and the tail moves
        // past them, as they are not completions of their own. A request with two list blocks
        // frees 3.
        for (int i = 0; i < sg_queue_cnt; ++i) {
            const int next = lram_read_byte(io, qaddr(cur));
            if (next == ASC_QLINK_END || !valid_q(sc, next)) {
                lram_fault(sc, ASCQ_ERR_SG_Q_LINKS, "AscIsrQDone: Corrupted SG list encountered");
                return 0;
            }
            lram_write_byte(io, static_cast<uint16_t>(qaddr(next) + ASC_SCSIQ_B_STATUS), 0);
            cur = next;
        }
        lram_write(io, ASCV_DONE_Q_TAIL_W, static_cast<uint16_t>(cur));
        freed = sg_queue_cnt + 1;
    }
    // The target was paused by halt_queue_full. Once the chip's count for it is below the limit,
    // it may be selected again.
    if (sc->queue_full_or_busy & bit) {
        const uint8_t cnt = lram_read_byte(io, static_cast<uint16_t>(ASC_QADR_BEG + tid));
        if (cnt < sc->max_dvc_qng[tid]) {
            const uint8_t busy = lram_read_byte(io, ASCV_SCSIBUSY_B);
            lram_write_byte(io, ASCV_SCSIBUSY_B, static_cast<uint8_t>(busy & ~bit));
            sc->queue_full_or_busy &= static_cast<uint8_t>(~bit);
        }
    }
    // The block count is unsigned, so it is checked before the subtraction; going below 0 would
    // look like a full queue.
    if (freed > sc->cur_total_qng) {
        lram_fault(sc, ASCQ_ERR_CUR_QNG, "AscIsrQDone: Attempting to free more queues than are active");
        sc->cur_total_qng = 0;
    } else {
        sc->cur_total_qng = static_cast<uint8_t>(sc->cur_total_qng - freed);
    }
    if (sc->cur_dvc_qng[tid] > 0) sc->cur_dvc_qng[tid]--;

    // Aborted requests have been reported by abort_ready already, which also set their key to 0.
    // Calling back here would finish them twice. Requests sent without a key, such as the one in
    // AscResetDevice, end here too.
    if (d.ccb_ptr == 0 || (d.q_status & QS_ABORTED)) return 0x11;
    if ((d.q_status & ~(QS_READY | QS_ABORTED)) != QS_DONE) {
        lram_fault(sc, ASCQ_ERR_Q_STATUS, "AscIsrQDone: completed scsiq with unknown status");
        return 0x11;
    }
    // Bytes cut off by AscExeScsiQueue were not part of the chip's transfer, so they are added
    // here: remaining 0 with 2 extra bytes is reported as 2.
    d.remain_bytes += d.extra_bytes;
    if (d.d_stat == QD_WITH_ERROR) {
        if (d.h_stat == QHSTA_M_DATA_OVER_RUN) {
            if (!(d.cntl & (QC_URGENT | ASC_TAG_FLAG_DISABLE_DISCONNECT | 0x10))) {
                d.d_stat = QD_NO_ERROR;
                d.h_stat = 0;
            }
        } else if (d.h_stat == QHSTA_M_HUNG_REQ_SCSI_BUS_RESET) {
            // The request hung the bus: stop the chip, pulse the bus reset for 60 microseconds,
            // clear the interrupt it causes and let the chip run again. The request is still
            // reported below with its error.
            AscStopChip(sc);
            set_ctrl(sc, CC_SCSI_RESET | CC_HALT);
            delay(60);
            set_ctrl(sc, CC_HALT);
            set_status(sc, CIW_IRQ_ACT);
            set_status(sc, 0);
            set_ctrl(sc, 0);
        }
    }
    // The record is on the stack, so the callback must copy what it wants to keep.
    if (sc->isr_callback) sc->isr_callback(sc, &d);
    return 1;
}

// The interrupt handler proper. It notes the control register and the LRAM address, deals with a
// bus reset, acknowledges the interrupt, then serves either a microcode halt or the done list, and
// puts the saved state back.
template <class Io>
int isr(struct asc_unit_state* sc, Io io) {
    const uint8_t raw = io.rd1(ASC_REG_CTRL);
    const uint16_t st = io.rd2(ASC_REG_STATUS);
    // The control bits to restore on exit. The branches below change this value and not the
    // register, as the register is written once at the end.
    uint8_t exit_ctrl = static_cast<uint8_t>(raw & 0x2a);
    bool pending = (st & CSW_INT_PENDING) != 0;
    if ((st & CSW_SCSI_RESET_LATCH) && sc->bus_type != 0x42) {
        // A bus reset ends the synchronous agreements of all targets, so each of them has to be
        // negotiated again.
        sc->sdtr_done = 0;
        exit_ctrl = static_cast<uint8_t>(raw & 0x0a);
        // Waits at most about two seconds for the reset line to be released.
        for (int i = 0; i < 2000 && (io.rd2(ASC_REG_STATUS) & CSW_SCSI_RESET_ACTIVE); ++i) delay(1000);
        io.wr1(ASC_REG_CTRL, CC_CHIP_RESET | CC_HALT);
        io.wr1(ASC_REG_CTRL, CC_HALT);
        io.wr2(ASC_REG_STATUS, CIW_IRQ_ACT);
        io.wr2(ASC_REG_STATUS, st & CSW_SCSI_RESET_LATCH);
        // The rest of the handler has to run after a reset even if the interrupt bit was not set
        // when the status was read.
        pending = true;
    }
    // The handler may have interrupted code that had set the LRAM address and not yet used the
    // data register. That code would go on at a wrong address if the register were not restored.
    const uint16_t saved_addr = io.rd2(ASC_REG_LRAM_ADDR);
    const uint8_t host_flag = static_cast<uint8_t>(lram_read_byte(io, ASCV_HOST_FLAG_B) & ~ASC_HOST_FLAG_IN_ISR);
    // Tells the microcode that the host is in its handler.
    lram_write_byte(io, ASCV_HOST_FLAG_B, static_cast<uint8_t>(host_flag | ASC_HOST_FLAG_IN_ISR));
    if (pending) {
        // Lets the microcode finish raising the interrupt before it is acknowledged. The number of
        // reads is bounded, so a chip that has stopped cannot hold the system here.
        for (int i = 0; i < 32768 && (lram_read_byte(io, ASCV_RISC_FLAG_B) & ASC_RISC_FLAG_GEN_INT); ++i) {
        }
        // The acknowledge flag is up only around the acknowledgement itself.
        lram_write_byte(io, ASCV_HOST_FLAG_B, static_cast<uint8_t>(host_flag | ASC_HOST_FLAG_ACK_INT));
        io.wr2(ASC_REG_STATUS, CIW_INT_ACK);
        // Repeats the acknowledgement up to five times while the interrupt still shows as pending.
        for (int i = 0; i < 5 && (io.rd2(ASC_REG_STATUS) & CSW_INT_PENDING); ++i) io.wr2(ASC_REG_STATUS, CIW_INT_ACK);
        lram_write_byte(io, ASCV_HOST_FLAG_B, host_flag);
        if ((io.rd2(ASC_REG_STATUS) & CSW_HALTED) && (raw & CC_SINGLE_STEP)) {
            // A halt together with the single-step bit is the microcode asking for help. CC_HALT
            // is then left out of the exit value so that the chip goes on.
            serve_halt(sc);
            exit_ctrl = static_cast<uint8_t>(exit_ctrl & ~CC_HALT);
        } else if (sc->dvc_cntl & 0x80) {
            // Takes completions until the list is empty.
            while (isr_qdone(sc, io) & 1) {
            }
        } else {
            // Stops after the first request given to the callback, and passes over those freed
            // without one.
            while (isr_qdone(sc, io) == 0x11) {
            }
        }
    }
    lram_write_byte(io, ASCV_HOST_FLAG_B, host_flag);
    io.wr2(ASC_REG_LRAM_ADDR, saved_addr);
    // Written last, after the LRAM address is back, because this may set the chip running.
    io.wr1(ASC_REG_CTRL, exit_ctrl);
    return 1;
}

}  // namespace

extern "C" {

int AscIsrQDone(struct asc_unit_state* sc) {
    if (sc->sc_win) return isr_qdone(sc, WinIo{sc->sc_win});
    return isr_qdone(sc, TagIo{sc->sc_iot, sc->sc_ioh});
}

int AscISR(struct asc_unit_state* sc) {
    if (sc->sc_win) return isr(sc, WinIo{sc->sc_win});
    return isr(sc, TagIo{sc->sc_iot, sc->sc_ioh});
}

// ---- Abort and resets.

namespace {

// Marks every target not ready and waits for their queues to settle.
uint8_t quiesce(struct asc_unit_state* sc) {
    // Callers must put this value back on each way out, or the targets stay marked as not ready.
    const uint8_t saved = sc->unit_not_ready;
    sc->unit_not_ready = 0xff;
    for (int t = 0; t <= ASC_MAX_TID; ++t) AscWaitTixISRDone(sc, t);
    return saved;
}

// Aborts every ready block matching (key, or every block of target when
// key is 0); returns how many.
int abort_ready(struct asc_unit_state* sc, uint32_t key, int target) {
    // Keeps the interrupt handler out for the whole scan, since it frees and changes the same
    // blocks. The scope ends with the function.
    splbio_scope s;
    int n = 0;
    for (int q = 1; q <= sc->max_total_qng; ++q) {
        const uint16_t qa = qaddr(q);
        const uint8_t st = AscReadLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_STATUS));
        const uint8_t cntl = AscReadLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_CNTL));
        // Takes only blocks that are ready and not yet aborted. Blocks that carry a scatter list
        // have no key or target of their own and are passed over.
        if ((st & (QS_READY | QS_ABORTED)) != QS_READY || (cntl & QCSG_SG_XFER_LIST)) continue;
        const uint32_t k = AscReadLramDWord(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_D_CCB_KEY));
        const int tid = tix_to_tid(AscReadLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_TARGET_IX)));
        // AscAbortCCB passes target -1, so a key of 0 from there matches no block.
        if (key ? k != key : tid != target) continue;
        struct asc_done_info d = {};
        d.ccb_ptr = k;
        d.target_ix = AscReadLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_TARGET_IX));
        d.target_id = tid_bit(tid);
        d.cdb_len = AscReadLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_CDB_LEN));
        d.d_stat = QD_ABORTED_BY_HOST;
        d.q_status = st;
        d.q_no = static_cast<uint8_t>(q);
        d.cntl = cntl;
        AscWriteLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_DONE_STAT), QD_ABORTED_BY_HOST);
        // The key is cleared so that isr_qdone does not report the request again. The ready bit
        // stays set: the block is still in the chip's lists, and it and the counts are released
        // when it comes through the done list.
        AscWriteLramDWord(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_D_CCB_KEY), 0);
        AscWriteLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_STATUS), static_cast<uint8_t>(st | QS_ABORTED));
        if (sc->isr_callback) sc->isr_callback(sc, &d);
        ++n;
        // A key stands for one request, so the search ends with it; an abort by target goes on
        // through all the blocks.
        if (key) break;
    }
    return n;
}

}  // namespace

// Returns 1 when the request was found and aborted, 0 when it was not among the ready blocks, and
// -1 when the queues could not be stopped.
int AscAbortCCB(struct asc_unit_state* sc, uint32_t ccb) {
    const uint8_t saved = quiesce(sc);
    int rv = 0;
    if (!AscStopQueueExe(sc)) {
        rv = -1;
    } else if (abort_ready(sc, ccb, -1) > 0) {
        AscCleanUpBusyQueue(sc);
        AscStartQueueExe(sc);
        rv = 1;
    } else {
        AscStartQueueExe(sc);
    }
    sc->unit_not_ready = saved;
    return rv;
}

int AscResetDevice(struct asc_unit_state* sc, int target) {
    const int tid = target & ASC_MAX_TID;
    const uint8_t saved = quiesce(sc);
    if (!AscStopQueueExe(sc)) {
        sc->unit_not_ready = saved;
        return -1;
    }
    // The target's requests are reported as aborted before the device is reset, while the queues
    // are stopped.
    abort_ready(sc, 0, tid);
    AscStartQueueExe(sc);
    // BUS DEVICE RESET as an urgent TEST UNIT READY carrying the message.
    static uint8_t tur[6] = {0, 0, 0, 0, 0, 0};
    struct asc_scsi_queue q = {};
    // The request has no key, so isr_qdone frees it without calling back. It is watched through
    // the ready bit of its block instead.
    q.cntl = 0x61;
    q.target_id = tid_bit(tid);
    q.target_ix = static_cast<uint8_t>(tid);
    q.cdb_len = 6;
    q.cdbptr = tur;
    q.tag_code = MSG_SIMPLE_Q_TAG;
    // 0x0c is the BUS DEVICE RESET message. It has to be in the buffer before the request that
    // carries it is sent.
    AscWriteLramByte(sc, ASCV_MSGOUT_BEG, 0x0c);
    int rv = 0;
    if (AscSendScsiQueue(sc, &q, 1) == 1) {
        // send_queue has stored the number of the block it used in q_no.
        const uint16_t qa = qaddr(q.q_no);
        delay(1000000);
        // After one second, up to 31 more looks at 100 ms, so about four seconds in all. A result
        // of 0 means that the request did not finish in that time.
        for (int i = 0; i <= 30; ++i) {
            if (!(AscReadLramByte(sc, static_cast<uint16_t>(qa + ASC_SCSIQ_B_STATUS)) & QS_READY)) {
                rv = 1;
                break;
            }
            delay(100000);
        }
    }
    AscWriteLramByte(sc, ASCV_STOP_CODE_B, 0x20);
    wait_stop_ack(sc, 0x20, true);
    AscStartQueueExe(sc);
    // The workaround setting is written again after the reset for the targets that need it.
    if (sc->pci_fix_asyn_xfer & tid_bit(tid)) AscSetRunChipSynRegAtID(sc, tid, ASYN_SDTR_DATA_FIX_PCI_REV_AB);
    AscWaitTixISRDone(sc, tid);
    sc->unit_not_ready = saved;
    return rv;
}

// The last resort: resets chip and bus, rebuilds the queues and starts the microcode again. The
// microcode stays in LRAM and is not reloaded. Requests still outstanding disappear with the old
// queues, without a callback from here.
int AscResetBus(struct asc_unit_state* sc) {
    sc->unit_not_ready = 0xff;
    for (int t = 0; t <= ASC_MAX_TID; ++t) AscWaitTixISRDone(sc, t);
    AscStopQueueExe(sc);
    sc->sdtr_done = 0;
    AscResetChipAndScsiBus(sc);
    delay(static_cast<unsigned>(sc->scsi_reset_wait) * 1000000u);
    // Runs while the chip is halted by the reset, as the chip must not see half-built lists.
    AscReInitLram(sc);
    for (int t = 0; t <= ASC_MAX_TID; ++t) {
        sc->cur_dvc_qng[t] = 0;
        if (sc->pci_fix_asyn_xfer & tid_bit(t)) AscSetChipSynRegAtID(sc, t, ASYN_SDTR_DATA_FIX_PCI_REV_AB);
    }
    // The counts must match the fresh layout, in which each block is free.
    sc->cur_total_qng = 0;
    sc->last_q_shortage = 0;
    set_pc(sc, 0x80);
    // The start address is read back before the chip is started, which shows that the chip
    // responds. 1 means that it runs, -1 that it does not.
    int rv = (pc(sc) == 0x80 && AscStartChip(sc)) ? 1 : -1;
    AscStartQueueExe(sc);
    sc->unit_not_ready = 0;
    sc->queue_full_or_busy = 0;
    return rv;
}

void AscInquiryHandling(struct asc_unit_state* sc, int target, const uint8_t* inq, int len) {
    const int tid = target & ASC_MAX_TID;
    const uint8_t bit = tid_bit(tid);
    const uint8_t orig_sdtr = sc->init_sdtr, orig_tag = sc->use_tagged_qng;
    // The target starts with everything off, and features are granted below only on what it
    // reports. Data shorter than eight bytes grants nothing.
    sc->init_sdtr &= static_cast<uint8_t>(~bit);
    sc->can_tagged_qng &= static_cast<uint8_t>(~bit);
    sc->use_tagged_qng &= static_cast<uint8_t>(~bit);
    if (len < 8) return;
    // Compares only within the data received, so a short answer does not match instead of being
    // read past its end.
    auto has = [&](int off, const char* s, int n) { return len >= off + n && memcmp(inq + off, s, n) == 0; };
    // Asks for SCSI-2 or later, by response format or version, before the feature bits in byte 7
    // are believed: 0x10 is synchronous transfer and 0x02 command queueing.
    if ((inq[3] & 0x0f) > 1 || (inq[2] & 0x07) > 1) {
        if ((sc->sdtr_enable & bit) && (inq[7] & 0x10)) sc->init_sdtr |= bit;
        if ((sc->cmd_qng_enabled & bit) && (inq[7] & 0x02)) {
            // One product with one firmware revision says that it can queue commands but is kept
            // untagged. The revision is at offset 32, so the answer must be long enough to hold
            // it.
            const bool quirk = inq[4] >= 32 && has(8, "QUANTUM XP34301", 15) && has(32, "1071", 4);
            if (!quirk) {
                sc->use_tagged_qng |= bit;
                sc->can_tagged_qng |= bit;
            }
        }
    }
    // The microcode keeps its own copies of these masks in LRAM, so they and the target's limit
    // are written when the setting has changed.
    if (orig_tag != sc->use_tagged_qng) {
        AscWriteLramByte(sc, ASCV_DISC_ENABLE_B, sc->disc_enable);
        AscWriteLramByte(sc, ASCV_USE_TAGGED_QNG_B, sc->use_tagged_qng);
        AscWriteLramByte(sc, ASCV_CAN_TAGGED_QNG_B, sc->can_tagged_qng);
        sc->max_dvc_qng[tid] = sc->max_tag_qng[tid];
        AscWriteLramByte(sc, static_cast<uint16_t>(ASCV_MAX_DVC_QNG_BEG + tid), sc->max_dvc_qng[tid]);
    }
    // True when this target has just lost its synchronous setting, on chips that need the
    // workaround for asynchronous transfers. No other bit of init_sdtr can have changed here.
    if (orig_sdtr != sc->init_sdtr && (sc->bug_fix_cntl & ASC_BUG_FIX_ASYN_USE_SYN) && !(sc->init_sdtr & bit)) {
        const int type = inq[0] & 0x1f;
        bool fix = true;
        // Whether the workaround applies depends on the device type: 5 is CD-ROM, 3 processor, 6
        // scanner and 1 tape. It is on by default and turned off for processors, scanners and the
        // models matched below.
        if (type == 5) {
            // The "always" mark keeps the workaround on for each command: AscExeScsiQueue and
            // halt_check_condition then do not add the 0x0c tag bits.
            if (has(8, "HP ", 3)) sc->pci_fix_asyn_xfer_always |= bit;
            if ((has(8, "NEC\t ", 5) && has(13, "\0\0\0", 3) && has(16, "CD-ROM DRIVE\t", 13) &&
                 has(29, "\0\0\0", 3)) ||
                (has(8, "YAMAHA", 6) && has(16, "CDR400", 6)))
                fix = false;
        } else if (type == 3 || type == 6) {
            fix = false;
        } else if (type == 1) {
            if ((has(8, "TANDBERG", 8) && has(16, " TDC 36", 7)) || has(8, "WANGTEK ", 8)) fix = false;
        }
        if (fix)
            sc->pci_fix_asyn_xfer |= bit;
        else
            sc->pci_fix_asyn_xfer &= static_cast<uint8_t>(~bit);
        if (sc->pci_fix_asyn_xfer & bit) AscSetRunChipSynRegAtID(sc, tid, ASYN_SDTR_DATA_FIX_PCI_REV_AB);
    }
}

// ---- Bring-up.

int AscFindSignature(bus_space_tag_t iot, bus_space_handle_t ioh) {
    if (bus_space_read_1(iot, ioh, ASC_REG_SIG_BYTE) != ASC_SIG_BYTE) return 0;
    // Bit 0x400 may be set or clear, so it is left out of the comparison.
    return (bus_space_read_2(iot, ioh, ASC_REG_SIG_WORD) & ~0x400u) == ASC_SIG_WORD ? 1 : 0;
}

// Halts the chip and fills the unit with defaults. The caller must have set bus_type and
// chip_version, which decide the limits and the period table. AscInitFromEEP replaces many of
// these values afterwards.
int AscInitASC_SOFTC(struct asc_unit_state* sc) {
    set_ctrl(sc, CC_HALT);
    set_status(sc, 0);
    sc->bug_fix_cntl = 0;
    sc->pci_fix_asyn_xfer = sc->pci_fix_asyn_xfer_always = 0;
    sc->sdtr_done = sc->use_tagged_qng = sc->unit_not_ready = sc->queue_full_or_busy = sc->can_tagged_qng = 0;
    sc->init_sdtr = 0;
    sc->cmd_qng_enabled = 0;
    sc->disc_enable = 0xff;
    sc->sdtr_enable = 0xff;
    sc->start_motor = 0xff;
    sc->cur_total_qng = sc->last_q_shortage = 0;
    sc->max_total_qng = ASC_MAX_TOTAL_QNG;
    sc->dvc_cntl = 0xffff;
    sc->scsi_reset_wait = 3;
    // This value is used as a mask for the remaining byte count, so it must be of the form 2^n -
    // 1: 24 bits on ISA, 27 on VL and EISA, otherwise 32.
    if (sc->bus_type & ASC_IS_ISA)
        sc->max_dma_count = 0xffffff;
    else if (sc->bus_type & (ASC_IS_VL | ASC_IS_EISA))
        sc->max_dma_count = 0x7ffffff;
    else
        sc->max_dma_count = 0xffffffff;
    sc->chip_scsi_id = 7;
    sc->isa_dma_speed = 4;
    sc->min_sdtr_index = 0;
    // Newer PCI chips become ASC_IS_PCI_ULTRA here. Table, size and highest index must be changed
    // together, since the size serves as a mask and the index as a bound.
    if ((sc->bus_type & ASC_IS_PCI) && sc->chip_version > 9) {
        sc->bus_type = ASC_IS_PCI_ULTRA;
        sc->sdtr_period_tbl = kSdtrPeriodsUltra;
        sc->sdtr_period_tbl_size = 16;
        sc->max_sdtr_index = 15;
        wr1(sc, ASC_REG_CHIP_CFG, sc->chip_version == 10 ? 0x60 : 0x50);
    } else {
        sc->sdtr_period_tbl = kSdtrPeriods;
        sc->sdtr_period_tbl_size = 8;
        sc->max_sdtr_index = 7;
        if (sc->bus_type == ASC_IS_PCI) wr1(sc, ASC_REG_CHIP_CFG, 0x60);
    }
    if (sc->chip_version >= 0x21 && sc->chip_version <= 0x27) {
        wr1(sc, ASC_REG_CHIP_CFG, 0x49);
        sc->bus_type = ASC_IS_ISAPNP;
        sc->isa_dma_channel = AscGetIsaDmaChannel(sc);
    } else if (sc->bus_type & ASC_IS_ISA) {
        sc->isa_dma_channel = AscGetIsaDmaChannel(sc);
    }
    for (int t = 0; t <= ASC_MAX_TID; ++t) {
        sc->cur_dvc_qng[t] = 0;
        sc->max_dvc_qng[t] = ASC_MIN_TAG_Q_PER_DVC;
        sc->max_tag_qng[t] = 16;
        // Fastest allowed index with offset 15, which is 0x0f while the index is 0. AscInitFromEEP
        // works it out again when it raises min_sdtr_index.
        sc->sdtr_data[t] = static_cast<uint8_t>(sc->min_sdtr_index << 4 | 0x0f);
    }
    return 0;
}

// The command register is read back to see that the chip took the command, and the write is
// repeated otherwise. Returns 0 when the retries run out.
int AscWriteEEPCmdReg(struct asc_unit_state* sc, uint8_t cmd) {
    for (int i = 0; i <= ASC_EEP_MAX_RETRY + 1; ++i) {
        wr1(sc, ASC_REG_EEP_CMD, cmd);
        delay(1000);
        if (rd1(sc, ASC_REG_EEP_CMD) == cmd) return 1;
    }
    return 0;
}

uint16_t AscReadEEPWord(struct asc_unit_state* sc, uint8_t word) {
    // Writing is disabled before each read, so the EEPROM contents cannot be changed by it.
    AscWriteEEPCmdReg(sc, ASC_EEP_CMD_WRITE_DISABLE);
    delay(1000);
    // The command and the word number share one byte, with six bits for the number.
    AscWriteEEPCmdReg(sc, static_cast<uint8_t>(ASC_EEP_CMD_READ | (word & 0x3f)));
    delay(1000);
    return rd2(sc, ASC_REG_EEP_DATA);
}

uint16_t AscWriteEEPWord(struct asc_unit_state* sc, uint8_t word, uint16_t value) {
    const uint16_t have = AscReadEEPWord(sc, word);
    // A word that already holds the value is not written again, which saves both time and wear.
    if (have == value) return have;
    AscWriteEEPCmdReg(sc, ASC_EEP_CMD_WRITE_ABLE);
    delay(1000);
    for (int i = 0; i <= ASC_EEP_MAX_RETRY + 1; ++i) {
        // The value must be in the data register before the write command is given.
        wr2(sc, ASC_REG_EEP_DATA, value);
        delay(1000);
        if (rd2(sc, ASC_REG_EEP_DATA) == value) break;
    }
    AscWriteEEPCmdReg(sc, static_cast<uint8_t>(ASC_EEP_CMD_WRITE | (word & 0x3f)));
    // The EEPROM needs time to store the word before the next command.
    delay(20000);
    AscWriteEEPCmdReg(sc, ASC_EEP_CMD_WRITE_DISABLE);
    delay(1000);
    // Returns what is stored now, so a caller can see whether the write held by comparing it with
    // the value.
    return AscReadEEPWord(sc, word);
}

namespace {

// Fills in the settings used when a chip of version 11 has no valid image. The bytes not set here
// keep what was read.
void eep_defaults(struct asc_unit_state* sc) {
    uint8_t* b = sc->eep_cfg;
    b[0] = b[1] = b[3] = 0xff;
    b[2] = 0;
    b[4] = ASC_MAX_TOTAL_QNG;
    b[5] = 32;
    b[8] = 0;
    // The low half of this byte is the adapter's SCSI ID, set to 7; the high half is the ISA DMA
    // speed and is kept.
    b[9] = static_cast<uint8_t>((b[9] & 0xf0) | 7);
    for (int i = 18; i < 23; ++i) b[i] = 0;
    b[23] = 0xbb;
    // These two bytes make dvc_cntl 0xbfff. Bit 0x4000 is clear in it, so AscInitFromEEP holds
    // Ultra chips to the slower starting index, and bit 0x80 is set, so isr drains the whole done
    // list.
    b[24] = 0xff;
    b[25] = 0xbf;
}

int eep_block_start(struct asc_unit_state* sc) {
    return (sc->bus_type & ASC_IS_EISA) ? ASC_EEP_DVC_CFG_BEG_VL : ASC_EEP_DVC_CFG_BEG;
}

// The sum wraps at 16 bits. It covers the two configuration words and the settings, but not the
// checksum word itself.
uint16_t eep_sum(struct asc_unit_state* sc) {
    uint16_t s = static_cast<uint16_t>(sc->eep_cfg_lsw + sc->eep_cfg_msw);
    for (int i = 0; i < ASC_EEP_CFG_WORDS; ++i) s = static_cast<uint16_t>(s + (sc->eep_cfg[2 * i] | sc->eep_cfg[2 * i + 1] << 8));
    return s;
}

// Writes the image and reads it back; true when every word holds.
bool eep_write_image(struct asc_unit_state* sc) {
    const int start = eep_block_start(sc);
    // A sum of 0 is stored as 0xaa55, as the reader expects it.
    const uint16_t sum = eep_sum(sc) == 0 ? ASC_EEP_CHKSUM_SUM0 : eep_sum(sc);
    bool ok = true;
    AscWriteEEPWord(sc, 0, sc->eep_cfg_lsw);
    AscWriteEEPWord(sc, 1, sc->eep_cfg_msw);
    for (int i = 0; i < ASC_EEP_CFG_WORDS; ++i)
        AscWriteEEPWord(sc, static_cast<uint8_t>(start + i),
                        static_cast<uint16_t>(sc->eep_cfg[2 * i] | sc->eep_cfg[2 * i + 1] << 8));
    AscWriteEEPWord(sc, static_cast<uint8_t>(start + ASC_EEP_CFG_WORDS), sum);
    // The words are compared only after all of them have been written, and the comparison stops at
    // the first one that differs.
    ok = ok && AscReadEEPWord(sc, 0) == sc->eep_cfg_lsw && AscReadEEPWord(sc, 1) == sc->eep_cfg_msw;
    for (int i = 0; ok && i < ASC_EEP_CFG_WORDS; ++i)
        ok = AscReadEEPWord(sc, static_cast<uint8_t>(start + i)) ==
             static_cast<uint16_t>(sc->eep_cfg[2 * i] | sc->eep_cfg[2 * i + 1] << 8);
    return ok && AscReadEEPWord(sc, static_cast<uint8_t>(start + ASC_EEP_CFG_WORDS)) == sum;
}

}  // namespace

// Resets the chip and loads the unit's settings from the EEPROM. Returns -1 if the chip does not
// halt, -2 if its program counter cannot be set, and otherwise a set of ASC_WARN_ bits, with 0 for
// no remarks. AscInitASC_SOFTC must have run before.
int AscInitFromEEP(struct asc_unit_state* sc) {
    int warn = 0;
    lram_write(sc, ASCV_HALTCODE_W, 0x00fe);
    AscStopQueueExe(sc);
    bool halted = AscStopChip(sc) != 0;
    halted = AscResetChipAndScsiBus(sc) != 0;
    delay(static_cast<unsigned>(sc->scsi_reset_wait) * 1000000u);
    AscSetBank(sc, 1);
    const uint8_t b1_09 = rd1(sc, ASC_REG_BANK1_09);
    AscSetBank(sc, 0);
    // A second reset is tried if the chip did not halt or this bank 1 register is not 0.
    if (!halted || b1_09 != 0) {
        halted = AscResetChipAndScsiBus(sc) != 0;
        delay(static_cast<unsigned>(sc->scsi_reset_wait) * 1000000u);
    }
    if (!halted || !AscIsChipHalted(sc)) return -1;
    set_pc(sc, 0x80);
    if (pc(sc) != 0x80) return -2;

    uint16_t msw = cfg_msw(sc);
    const uint16_t lsw = cfg_lsw(sc);
    if (msw & ASC_CFG_MSW_CLR_MASK) {
        msw &= static_cast<uint16_t>(~ASC_CFG_MSW_CLR_MASK);
        warn |= ASC_WARN_CFG_MSW_RECOVER;
        wr2(sc, ASC_REG_CFG_MW, msw);
    }
    const int start = eep_block_start(sc);
    sc->eep_cfg_lsw = AscReadEEPWord(sc, 0);
    sc->eep_cfg_msw = AscReadEEPWord(sc, 1);
    // The sum is formed from the words as read, before the changes made below, so it can be
    // compared with the stored checksum.
    uint16_t sum = static_cast<uint16_t>(sc->eep_cfg_lsw + sc->eep_cfg_msw);
    for (int i = 0; i < ASC_EEP_CFG_WORDS; ++i) {
        const uint16_t w = AscReadEEPWord(sc, static_cast<uint8_t>(start + i));
        sc->eep_cfg[2 * i] = static_cast<uint8_t>(w);
        sc->eep_cfg[2 * i + 1] = static_cast<uint8_t>(w >> 8);
        sum = static_cast<uint16_t>(sum + w);
    }
    sc->eep_chksum = AscReadEEPWord(sc, static_cast<uint8_t>(start + ASC_EEP_CFG_WORDS));
    if (status(sc) & CSW_TEST1) {
        // On version 3 chips with this status bit set, the chip's configuration registers win over
        // the EEPROM's two words, and a difference is reported as recovered.
        if (sc->chip_version == 3) {
            if (sc->eep_cfg_lsw == lsw) {
                warn |= ASC_WARN_IO_PORT_ROTATE;
            } else {
                sc->eep_cfg_lsw = lsw;
                warn |= ASC_WARN_IO_PORT_ROTATE | ASC_WARN_EEPROM_RECOVER;
            }
            if (sc->eep_cfg_msw != msw) {
                sc->eep_cfg_msw = msw;
                warn |= ASC_WARN_EEPROM_RECOVER;
            }
        } else {
            warn |= ASC_WARN_IO_PORT_ROTATE;
        }
    }
    sc->eep_cfg_msw &= static_cast<uint16_t>(~ASC_CFG_MSW_CLR_MASK);
    sc->eep_cfg_lsw |= ASC_CFG0_HOST_INT_ON;
    bool write_back = false;
    const uint16_t expect = sum == 0 ? ASC_EEP_CHKSUM_SUM0 : sum;
    if (sc->eep_chksum != expect) {
        // With a bad checksum, version 11 chips take the defaults and nothing is written. Other
        // chips keep the settings as read, warn, and have the image written back at the end.
        if (sc->chip_version == 11) {
            eep_defaults(sc);
        } else {
            warn |= ASC_WARN_EEPROM_CHKSUM;
            write_back = true;
        }
    }
    uint8_t* b = sc->eep_cfg;
    sc->sdtr_enable = b[0];
    sc->disc_enable = b[1];
    sc->cmd_qng_enabled = b[2];
    sc->start_motor = b[3];
    sc->dvc_cntl = static_cast<uint16_t>(b[24] | b[25] << 8);
    memcpy(sc->adapter_info, b + 18, 6);
    for (int t = 0; t <= ASC_MAX_TID; ++t) sc->dos_int13_table[t] = b[10 + t];
    sc->isa_dma_speed = static_cast<uint8_t>(b[9] >> 4);

    int max_total = b[4], max_tag = b[5];
    // Tests for external LRAM by writing a pattern and reading it back. If the pattern holds, the
    // word found there is restored and the limits from the EEPROM are used within bounds;
    // otherwise the smaller limits for the chip's own memory apply.
    const uint16_t saved = lram_read(sc, ASC_LRAM_PROBE_ADDR);
    lram_write(sc, ASC_LRAM_PROBE_ADDR, 0x55aa);
    delay(10000);
    if (lram_read(sc, ASC_LRAM_PROBE_ADDR) == 0x55aa) {
        lram_write(sc, ASC_LRAM_PROBE_ADDR, saved);
        if (max_total < ASC_MIN_TOTAL_QNG) max_total = ASC_MIN_TOTAL_QNG;
        if (max_total > ASC_MAX_TOTAL_QNG) max_total = ASC_MAX_TOTAL_QNG;
    } else if (sc->bus_type != ASC_IS_PCI_ULTRA) {
        sc->eep_cfg_msw |= ASC_CFG1_LRAM_8BITS;
        wr2(sc, ASC_REG_CFG_MW, static_cast<uint16_t>(cfg_msw(sc) | ASC_CFG1_LRAM_8BITS));
        max_total = ASC_MAX_PCI_INRAM_TOTAL_QNG;
        max_tag = ASC_MAX_INRAM_TAG_QNG;
    } else {
        max_total = ASC_MAX_PCI_ULTRA_INRAM_TOTAL_QNG;
        max_tag = ASC_MAX_PCI_ULTRA_INRAM_TAG_QNG;
    }
    // The order matters: the limit per target is first cut to the total and then raised to the
    // minimum, so the minimum wins.
    if (max_tag > max_total) max_tag = max_total;
    if (max_tag < ASC_MIN_TAG_Q_PER_DVC) max_tag = ASC_MIN_TAG_Q_PER_DVC;
    sc->max_total_qng = static_cast<uint8_t>(max_total);
    b[4] = static_cast<uint8_t>(max_total);
    b[5] = static_cast<uint8_t>(max_tag);
    // Tagged queueing needs disconnection. If a target has tags without it, the tag mask becomes
    // the disconnect mask: tags 0x0f with disconnect 0xf0 makes both 0x0f.
    if ((sc->cmd_qng_enabled & sc->disc_enable) != sc->cmd_qng_enabled) {
        sc->disc_enable = sc->cmd_qng_enabled;
        b[1] = sc->cmd_qng_enabled;
        warn |= ASC_WARN_CMD_QNG_CONFLICT;
    }
    if (sc->bus_type & (ASC_IS_ISA | ASC_IS_VL | ASC_IS_EISA)) sc->irq_no = AscGetChipIRQ(sc, sc->bus_type);
    sc->chip_scsi_id = b[9] & 0x07;
    b[9] &= static_cast<uint8_t>(~0x08);
    // Raising the lowest index limits the speed, because AscCalSDTRData starts its search there.
    if (sc->bus_type == ASC_IS_PCI_ULTRA && !(sc->dvc_cntl & 0x4000)) sc->min_sdtr_index = ASC_SDTR_ULTRA_PCI_10MB_INDEX;
    for (int t = 0; t <= ASC_MAX_TID; ++t) {
        sc->sdtr_data[t] = static_cast<uint8_t>(sc->min_sdtr_index << 4 | 0x0f);
        sc->max_tag_qng[t] = static_cast<uint8_t>(max_tag);
    }
    // Read again from the chip, as the register may have been changed above and the image should
    // match it.
    sc->eep_cfg_msw = cfg_msw(sc);
    // Comes last, so that the image holds the adjusted settings. It is tried up to 21 times, and a
    // failure does not change the result.
    if (write_back)
        for (int i = 0; i < 21 && !eep_write_image(sc); ++i) {
        }
    return warn;
}

// Writes the settings in the unit to the chip, and so runs after AscInitFromEEP. The result is
// again a set of warning bits.
int AscInitFromASC_SOFTC(struct asc_unit_state* sc) {
    int warn = 0;
    uint16_t msw = cfg_msw(sc);
    if (msw & ASC_CFG_MSW_CLR_MASK) {
        msw &= static_cast<uint16_t>(~ASC_CFG_MSW_CLR_MASK);
        wr2(sc, ASC_REG_CFG_MW, msw);
        warn |= ASC_WARN_CFG_MSW_RECOVER;
    }
    if ((sc->cmd_qng_enabled & sc->disc_enable) != sc->cmd_qng_enabled) {
        sc->disc_enable = sc->cmd_qng_enabled;
        warn |= ASC_WARN_CMD_QNG_CONFLICT;
    }
    if (status(sc) & CSW_TEST1) warn |= ASC_WARN_IO_PORT_ROTATE;
    if (sc->bus_type & (ASC_IS_ISA | ASC_IS_EISA)) {
        uint16_t lsw = cfg_lsw(sc);
        if (sc->bus_type & ASC_IS_EISA) {
            // On EISA the line is changed in two steps, first to an intermediate setting and then
            // to the final one, with the interrupt pulsed after each.
            lsw = static_cast<uint16_t>((lsw & ~0x0c) | 0x10);
            wr2(sc, ASC_REG_CFG_LW, lsw);
            AscToggleIRQAct(sc);
            const uint16_t f = (sc->irq_no >= 10 && sc->irq_no <= 15) ? static_cast<uint16_t>((sc->irq_no - 9) << 2) : 0;
            wr2(sc, ASC_REG_CFG_LW, static_cast<uint16_t>((cfg_lsw(sc) & ~0x1f) | f));
            AscToggleIRQAct(sc);
        } else {
            const uint16_t f = sc->irq_no == 15 ? 3 : static_cast<uint16_t>((sc->irq_no - 10) & 3);
            wr2(sc, ASC_REG_CFG_LW, static_cast<uint16_t>((lsw & ~0x0c) | f << 2));
        }
    }
    if (sc->bus_type & ASC_IS_PCI) {
        wr2(sc, ASC_REG_CFG_MW, static_cast<uint16_t>(cfg_msw(sc) & 0xffc0));
        // Two older PCI devices need both workarounds: the shortened reads in AscExeScsiQueue and
        // the asynchronous setting in AscInquiryHandling.
        if (sc->bus_type != ASC_IS_PCI_ULTRA &&
            (sc->pci_device_id == ASC_PCI_ID_1100 || sc->pci_device_id == ASC_PCI_ID_1200))
            sc->bug_fix_cntl |= ASC_BUG_FIX_IF_NOT_DWB | ASC_BUG_FIX_ASYN_USE_SYN;
    } else if (sc->bus_type == ASC_IS_ISAPNP && sc->chip_version == 0x21) {
        sc->bug_fix_cntl |= ASC_BUG_FIX_ASYN_USE_SYN;
    }
    // An ID change: the new ID in bits 8-10 and the old one in bits 0-2; the
    // interrupt enable comes back when the microcode starts.
    const uint16_t lsw = cfg_lsw(sc);
    const uint8_t chip_id = static_cast<uint8_t>((lsw >> 8) & 7);
    if (chip_id != sc->chip_scsi_id)
        wr2(sc, ASC_REG_CFG_LW, static_cast<uint16_t>((sc->chip_scsi_id & 7) << 8 | chip_id));
    if (sc->bus_type & ASC_IS_ISA) {
        const uint8_t ch = sc->isa_dma_channel;
        if (ch >= 5 && ch <= 7) {
            // Channels 5, 6 and 7 are stored as 1, 2 and 0, the inverse of AscGetIsaDmaChannel.
            // Other channels leave the register alone.
            const uint16_t code = ch == 7 ? 0 : static_cast<uint16_t>(ch - 4);
            wr2(sc, ASC_REG_CFG_LW, static_cast<uint16_t>((cfg_lsw(sc) & ~3) | code));
        }
        AscSetBank(sc, 1);
        wr1(sc, ASC_REG_DMA_SPEED, static_cast<uint8_t>(sc->isa_dma_speed & 7));
        AscSetBank(sc, 0);
    }
    return warn;
}

// Loads the microcode, sets its variables and starts it. Returns 0 when it runs, 1 without the
// chip's signature, 2 when the image in LRAM does not add up, and 3 when the chip does not start.
// The chip must be halted and the unit's settings final.
int AscInitDriver(struct asc_unit_state* sc) {
    if (!AscFindSignature(sc->sc_iot, sc->sc_ioh)) return 1;
    // The chip's interrupt stays off while LRAM is in an unfinished state and is turned on again
    // as the last step.
    wr2(sc, ASC_REG_CFG_LW, static_cast<uint16_t>(cfg_lsw(sc) & ~ASC_CFG0_HOST_INT_ON));
    AscInitLram(sc);
    AscMemWordSetLram(sc, 0, 0, asc_mcode_size / 2);
    AscMemWordCopyToLram(sc, 0, asc_mcode, asc_mcode_size / 2);
    const uint32_t sum = AscMemSumLramWord(sc, 0, asc_mcode_size / 2);
    // A second sum that leaves out the first 0x80 bytes, which are 0x40 words. This one is stored
    // in LRAM, while the first, over the whole image, is compared with the known checksum.
    const uint32_t code_sum = AscMemSumLramWord(sc, 0x80, asc_mcode_size / 2 - 0x40);
    lram_write(sc, ASCV_MCODE_CHKSUM_W, static_cast<uint16_t>(code_sum));
    lram_write(sc, ASCV_MCODE_SIZE_W, asc_mcode_size);
    if (sum != asc_mcode_chksum) return 2;
    // Must come after the image is loaded. send_queue and the sense handling take each target's
    // wanted rate from this table.
    for (int t = 0; t <= ASC_MAX_TID; ++t)
        AscWriteLramByte(sc, static_cast<uint16_t>(ASCV_SDTR_DATA_BEG + t), sc->sdtr_data[t]);
    AscInitQLinkVar(sc);
    AscWriteLramByte(sc, ASCV_DISC_ENABLE_B, sc->disc_enable);
    // The microcode wants its own ID as a bit mask and not as a number: ID 7 is stored as 0x80.
    AscWriteLramByte(sc, ASCV_HOSTSCSI_ID_B, sc->chip_scsi_id > 7 ? 0 : tid_bit(sc->chip_scsi_id));
    // The next 8-byte boundary above the buffer's address: 0x1003 and 0x1000 both give 0x1008. As
    // up to eight bytes are skipped, the buffer must be at least 72 bytes for the 64 given here.
    AscWriteLramDWord(sc, ASCV_OVERRUN_PADDR_D, (sc->overrun_buf & ~7u) + 8);
    AscWriteLramDWord(sc, ASCV_OVERRUN_BSIZE_D, 64);
    // Date and version are read from the loaded image itself.
    sc->mcode_date = lram_read(sc, ASCV_MC_DATE_W);
    sc->mcode_version = lram_read(sc, ASCV_MC_VER_W);
    set_pc(sc, 0x80);
    // A program counter that does not read back ends the start before the chip is let go.
    if (pc(sc) != 0x80 || !AscStartChip(sc)) return 3;
    wr2(sc, ASC_REG_CFG_LW, static_cast<uint16_t>(cfg_lsw(sc) | ASC_CFG0_HOST_INT_ON));
    return 0;
}

}  // extern "C"
