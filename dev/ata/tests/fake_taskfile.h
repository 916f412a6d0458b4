// A recording fake of one ATA channel's task file for host tests: a
// bus-space tag whose accesses reach a small model of two drives, a log
// of every register access for order checks, and scripted behaviour
// (absent channel, signatures, busy times after a reset, status
// sequences, DRQ data blocks, errors, dropped interrupts) on a virtual
// clock.  The clock is the host machine's delay() total
// (host::delay_total_us): every delay() the code under test makes moves
// it, and nothing else does unless a test calls advance().
//
// Use: FakeTaskfile tf; tf.fill_regs(&wdc->regs[0]); tf.install_dma(wdc)
// when DMA hooks are wanted; then script tf.drive(n) and run the code.
// irq_line() tells whether INTRQ is raised; tests call wdcintr
// themselves when it is.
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

struct access {
    bool write;
    int reg;          // wd_data .. wd_command, kCtl, kData32
    uint32_t value;   // the value written or read
    int width;        // 1, 2 or 4 bytes
    uint64_t at_us;   // virtual time
    bool operator==(const access&) const = default;
};

// What a drive does with one command.  A handler returns it; the fake
// then runs the data phase and the completion.
struct command_plan {
    uint8_t status = WDCS_DRDY | WDCS_DSC;  // final status (ERR or DWF for failures)
    uint8_t error = 0;                      // error register when status has ERR
    uint32_t busy_us = 0;                   // BSY time before the (first) DRQ or completion
    bool data_in = false, data_out = false;
    bool dma = false;                       // data moves through install_dma's hooks
    uint32_t block_bytes = 512;             // bytes per DRQ block (multiple mode: multi x 512)
    std::vector<uint8_t> data;              // data-in bytes (whole transfer)
    uint32_t out_bytes = 0;                 // data-out bytes expected
    // Status shown after block n of the data phase has been moved when
    // the transfer stops early with an error (-1: none).
    int fail_after_block = -1;
};

// The registers a command was written with, both layers of the 48-bit
// pairs (hob = the previous write).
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

struct fake_drive {
    bool present = true;
    bool atapi = false;               // reset signature 0x14/0xEB instead of 0/0
    uint32_t reset_busy_us = 0;       // BSY after a software reset
    bool ready = true;                // DRDY once not busy
    // Status values returned by the next status reads, before the model's
    // own (each read takes one).
    std::deque<uint8_t> status_script;
    // Interrupts the drive will not raise (each raise takes one).
    int drop_irqs = 0;
    // Command handler; the default one (default_plan) serves the read,
    // write, multiple, DMA, setup and identify commands from `disk`.
    std::function<command_plan(fake_drive&, const command_regs&)> on_command;
    // Sectors of 512 bytes, created zero-filled on first use.
    std::map<uint64_t, std::vector<uint8_t>> disk;
    // Sectors whose read or write fails: error register value.
    std::map<uint64_t, uint8_t> bad;
    uint8_t multi = 0;                // SET MULTIPLE count (0 = not set)
    std::vector<command_regs> commands;  // every command written, in order
    std::vector<uint8_t> identify;    // 512 bytes for IDENTIFY; empty: a small default

    std::vector<uint8_t>& sector(uint64_t lba);
};

class FakeTaskfile {
public:
    FakeTaskfile();
    ~FakeTaskfile();
    FakeTaskfile(const FakeTaskfile&) = delete;
    FakeTaskfile& operator=(const FakeTaskfile&) = delete;

    // Points every handle of the register record at this fake (command
    // block, shadows, control block, 32-bit data).
    void fill_regs(struct wdc_channel_regs* regs);
    // Installs fake bus-master DMA hooks (dma_arg = this).
    void install_dma(struct wdc_controller* wdc);

    // Nothing answers: every read returns 0xFF, writes are lost.
    bool absent = false;
    fake_drive& drive(int n) { return drives_[n & 1]; }

    // Interrupt request line (INTRQ of the selected drive, unless nIEN).
    bool irq_line() const;
    int irqs_raised = 0;

    // Every access in order; clear it freely.
    std::vector<access> log;
    bool log_reads = true;
    // Just the writes of the log, as "reg=value" for order checks
    // (register names: data err cnt sec cyl_lo cyl_hi sdh cmd ctl data32).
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
    int dma_init_result = 0;      // e.g. EINVAL: the transfer falls back to PIO
    int dma_finish_status = 0;    // extra DMAST_* bits reported when the transfer is over

    // Internal, for the tag's access functions.
    uint32_t read(int reg, int width);
    void write(int reg, uint32_t value, int width);
    void data_read(void* buf, size_t n, int width);
    void data_write(const void* buf, size_t n, int width);

private:
    struct drive_state;
    uint8_t model_status(int d);
    void start_command(int d);
    void finish_reset();
    void raise_irq(int d);
    void dma_go();
    static int dma_init_hook(void* arg, int channel, int drive, void* buf, size_t len, int flags);
    static void dma_start_hook(void* arg, int channel, int drive);
    static int dma_finish_hook(void* arg, int channel, int drive, int how);

    struct bus_space tag_;
    fake_drive drives_[2];
    drive_state* st_;
};

// The default command handler: the one fake_drive::on_command falls back to.
command_plan default_plan(fake_drive& d, const command_regs& r);

}  // namespace fake_ata
