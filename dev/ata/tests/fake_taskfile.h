// A recording fake of one ATA channel's task file for host tests: a
// bus-space tag whose accesses reach a small model of two drives, a log
// of every register access for order checks, and scripted behaviour
// (absent channel, signatures, busy times after a reset, status
// sequences, DRQ data blocks, errors, dropped interrupts) on a virtual
// clock.  The clock is the host machine's delay() total
// (host::delay_total_us): every delay() the code under test makes moves
// it, and advance() moves it too.
//
// Use: FakeTaskfile tf; tf.fill_regs(&wdc->regs[0]); tf.install_dma(wdc)
// when DMA hooks are wanted; then script tf.drive(n) and run the code.
// irq_line() tells whether INTRQ is raised; tests call wdcintr
// themselves when it is.
//
// The drive model: writes to the command block reach both drives (each
// keeps the two layers of the 48-bit registers); the selected drive
// answers reads, an absent one with 0xFF.  A software reset leaves the
// signature (count 1, sector 1, cylinders 0/0 or 0x14/0xEB for ATAPI) and
// BSY for reset_busy_us.  A command runs its command_plan: BSY for
// busy_us, then PIO data blocks with DRQ (an interrupt before each data-in
// block and after each data-out block but the first), or a DMA burst once
// the engine is started, then the final status with an interrupt.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dev/ic/wdcvar.h"

namespace fake_ata {

// Register names of the log: the command block's wd_* indexes (wdcreg.h)
// as they are addressed, with status and features folded onto command and
// error, plus these.
constexpr int kCtl = 16;     // control block: alternate status / device control
constexpr int kData32 = 17;  // the 32-bit data port
constexpr int kSControl = 18;  // SATA PHY registers (32 bits)
constexpr int kSStatus = 19;
constexpr int kSError = 20;

struct access {
    bool write;
    int reg;         // wd_data .. wd_command, kCtl, kData32
    uint32_t value;  // the value written or read
    int width;       // 1, 2 or 4 bytes
    uint64_t at_us;  // virtual time
};

// The registers a command was written with, both layers of the 48-bit
// pairs (hob = the earlier write).
struct command_regs {
    uint8_t command = 0;
    uint8_t features = 0, features_hob = 0;
    uint8_t count = 0, count_hob = 0;
    uint8_t sector = 0, sector_hob = 0;
    uint8_t cyl_lo = 0, cyl_lo_hob = 0;
    uint8_t cyl_hi = 0, cyl_hi_hob = 0;
    uint8_t sdh = 0;
    uint64_t at_us = 0;
    uint64_t lba28() const { return sector | cyl_lo << 8 | cyl_hi << 16 | uint64_t(sdh & 0x0f) << 24; }
    uint64_t lba48() const {
        return uint64_t(sector) | uint64_t(cyl_lo) << 8 | uint64_t(cyl_hi) << 16 | uint64_t(sector_hob) << 24 |
               uint64_t(cyl_lo_hob) << 32 | uint64_t(cyl_hi_hob) << 40;
    }
    uint32_t count16() const { return count | count_hob << 8; }
};

// What a drive does with one command.
struct command_plan {
    uint8_t status = WDCS_DRDY | WDCS_DSC;  // final status (with ERR or DWF for failures)
    uint8_t error = 0;                      // error register with ERR
    uint32_t busy_us = 0;                   // BSY before the first block or the completion
    enum class data { none, in, out } dir = data::none;
    bool dma = false;                               // the data moves through install_dma's hooks
    uint32_t block_bytes = 512;                     // bytes per DRQ block
    uint32_t total_bytes = 0;                       // the whole data phase
    uint32_t good_blocks = UINT32_MAX;              // with ERR/DWF: blocks moved before the failure
    std::vector<uint8_t> in;                        // data-in bytes
    int64_t lba = -1;                               // data-out bytes go to the disk from here
};

struct fake_drive {
    bool present = true;
    bool atapi = false;          // signature 0x14/0xEB instead of 0/0
    uint32_t reset_busy_us = 0;  // BSY after a software reset
    bool ready = true;           // DRDY once not busy (an ATAPI device never shows it after a reset)
    bool latches = true;         // cylinder low and sector keep what is written
    // Status values returned by the next status reads, ahead of the
    // model's own (each read takes one).
    std::deque<uint8_t> status_script;
    // Likewise for error-register reads.
    std::deque<uint8_t> error_script;
    // Interrupts the drive will not raise (each one it would raise takes one).
    int drop_irqs = 0;
    // Command handler; default_plan serves the identify, setup, read,
    // write, multiple and DMA commands from `disk`.
    std::function<command_plan(fake_drive&, const command_regs&)> on_command;
    // Sectors of 512 bytes, created zero-filled on first use.
    std::map<uint64_t, std::vector<uint8_t>> disk;
    // Sectors whose read or write fails: the error register value.
    std::map<uint64_t, uint8_t> bad;
    // CHS translation for commands without the LBA bit.
    uint32_t heads = 16, sectors = 63;
    uint8_t multi = 0;                   // SET MULTIPLE count (0 = not set)
    std::vector<command_regs> commands;  // every command written, in order
    std::vector<uint8_t> identify;       // 512 bytes for IDENTIFY; empty: a small default

    std::vector<uint8_t>& sector(uint64_t lba);
};

class FakeTaskfile {
public:
    FakeTaskfile();
    ~FakeTaskfile();
    FakeTaskfile(const FakeTaskfile&) = delete;
    FakeTaskfile& operator=(const FakeTaskfile&) = delete;

    // Points every handle of the register record at this fake (command
    // block with its shadows, control block, 32-bit data).
    void fill_regs(struct wdc_channel_regs* regs);
    // Installs fake bus-master DMA hooks (dma_arg = this).
    void install_dma(struct wdc_controller* wdc);

    // Nothing answers: every read returns 0xFF, writes are lost.
    bool absent = false;
    // SStatus of a SATA port (DET in bits 0-3, speed in 4-7); taking
    // SControl's DET from 1 back to 0 resets the drives as a software
    // reset does.
    uint32_t sstatus = 0;
    fake_drive& drive(int n) { return drives_[n & 1]; }

    // INTRQ of the selected drive, unless interrupts are disabled.
    bool irq_line();
    int irqs_raised = 0;

    // Every access in order; clear it freely.
    std::vector<access> log;
    bool log_reads = true;
    bool log_data = false;  // data-port accesses too
    // The writes of the log as "reg=value" (two hex digits, four for a
    // 16-bit write), for order checks; names: data err cnt sec cyl_lo
    // cyl_hi sdh cmd ctl data32.
    std::vector<std::string> writes() const;

    // The virtual clock (microseconds).
    static uint64_t now();
    static void advance(uint64_t us);

    // DMA hooks' record and behaviour.
    struct dma_record {
        int inits = 0, starts = 0, finishes = 0;
        int last_flags = -1, last_how = -1;
        void* buf = nullptr;
        size_t len = 0;
    } dma;
    int dma_init_result = 0;    // e.g. EINVAL: the transfer falls back to PIO
    int dma_finish_status = 0;  // DMAST_* bits reported once the burst is over

    // For the tag's access functions.
    uint32_t read(int reg, int width);
    void write(int reg, uint32_t value, int width);
    void data_in(uint8_t* p, size_t n);
    void data_out(const uint8_t* p, size_t n);

private:
    struct state;
    void tick();
    uint8_t status_of(int d);
    void start_command(int d);
    void end_block(int d);
    void finish(int d);
    void raise_irq(int d);
    void software_reset();
    static int dma_init_hook(void* arg, int channel, int drive, void* buf, size_t len, int flags);
    static void dma_start_hook(void* arg, int channel, int drive);
    static int dma_finish_hook(void* arg, int channel, int drive, int how);

    struct bus_space tag_;
    fake_drive drives_[2];
    state* st_;
};

// The default command handler, the one fake_drive::on_command falls back to.
command_plan default_plan(fake_drive& d, const command_regs& r);

}  // namespace fake_ata
