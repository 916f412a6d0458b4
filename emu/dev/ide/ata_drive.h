// An ATA disk on an IDE channel: its task-file registers (two-deep for the
// 48-bit commands), IDENTIFY data, the command set a PC disk answers, an
// optional volatile write cache and injected faults.
//
// Every delay is virtual time on the board's clock: a command holds BSY for
// a fixed overhead plus a per-sector cost, then raises its interrupt.  Data
// moves through the channel: PIO through a one-block buffer, DMA through
// whatever bus-master engine the channel has (AtaDriveHost).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace emu {

// Where the drive's sectors live (the board adapts its host image files).
class BlockBacking {
public:
    virtual ~BlockBacking() = default;
    virtual uint64_t size() const = 0;
    [[nodiscard]] virtual bool read(uint64_t offset, void* buf, size_t n) = 0;
    [[nodiscard]] virtual bool write(uint64_t offset, const void* buf, size_t n) = 0;
    // The drive accepted a write command of `sectors` from `lba` (for the
    // run's statistics and write log).
    virtual void write_command_taken(uint64_t lba, uint32_t sectors) {}
    // A tape image grows and shrinks as it is written; false where the
    // backing cannot change its size.
    [[nodiscard]] virtual bool resize(uint64_t bytes) { return false; }
};

// The board's power, as a drive that cuts it sees it: the call ends the
// whole run after the instruction that caused it, with `why` as the
// closing line.
class PowerSwitch {
public:
    virtual ~PowerSwitch() = default;
    virtual void power_cut(const std::string& why) = 0;
};

// A fault planted in the drive.  By LBA: any media command touching that
// sector; by command: the N-th command written since power-up (from 1),
// or with `onward` that one and every later one.
struct AtaFault {
    enum class Kind : uint8_t {
        Media,      // uncorrectable read (error 0x40)
        Idnf,       // ID not found (error 0x10), reads and writes
        Abort,      // command aborted (error 0x04)
        Crc,        // interface CRC during an Ultra-DMA transfer (error 0x84)
        StuckBusy,  // BSY never clears until a reset
        LostIrq,    // the command completes without raising INTRQ
    };
    Kind kind = Kind::Media;
    bool by_command = false;
    bool onward = false;
    uint64_t at = 0;
    bool once = false;
    bool spent = false;
};

// The cycle time of each PIO mode, 0-4, in ns: what IDENTIFY words 67 and
// 68 give for a drive's fastest mode.
constexpr uint16_t kAtaPioCycleNs[5] = {600, 383, 240, 180, 120};

// The PIO words of a drive whose fastest PIO mode is `pio_max`: word 51
// names mode 0, 1 or 2 (3 and 4 are bits of word 64), word 67 the cycle
// without flow control (a mode-3 drive needs IORDY beyond mode 2) and
// word 68 the cycle with IORDY.
inline void ata_pio_mode_words(int pio_max, uint16_t w[256]) {
    w[51] = static_cast<uint16_t>((pio_max < 2 ? pio_max : 2) << 8);
    w[64] = static_cast<uint16_t>((pio_max >= 3 ? 0x0001 : 0) | (pio_max >= 4 ? 0x0002 : 0));
    w[67] = kAtaPioCycleNs[pio_max == 3 ? 2 : pio_max];
    w[68] = kAtaPioCycleNs[pio_max];
}

struct AtaDriveConfig {
    std::string model = "SORVIK EMULATED DISK";
    std::string serial = "EMU00000001";
    std::string firmware = "1.0";
    bool lba48 = true;
    bool chs_only = false;                 // no LBA at all (word 49 bit 9 clear)
    std::optional<uint64_t> lba28;         // words 60-61 (default min(capacity, 0x0fffffff))
    unsigned multiple = 16;                // word 47: sectors per DRQ block, 0 = no multiple mode
    int pio_max = 4;                       // 0-4
    int mwdma_max = 2;                     // -1 none, 0-2
    int udma_max = 5;                      // -1 none, 0-6
    bool cap32 = true;                     // 32-bit data port accesses
    bool write_cache = true;               // write cache enabled at power-up
    bool volatile_cache = false;           // cached writes are lost unless flushed
    bool trim = true;                      // DATA SET MANAGEMENT / TRIM (word 169)
    std::optional<uint64_t> power_cut_after;  // write commands kept; later ones and the cache lost
    // The N-th write command cuts the power of the whole board: it is not
    // done, and with a volatile cache a seeded subset of the writes cached
    // since the last flush is lost (the others reached the media).
    std::optional<uint64_t> stop_after_writes;
    uint64_t cut_seed = 0;
    uint64_t reset_us = 1000;              // BSY after power-up and after a software reset
    std::vector<AtaFault> faults;
    std::string cmd_log;                   // non-empty: a line "N OPCODE" per command to this file
};

// One KEY=VALUE drive option of --disk; false with a reason (unknown key,
// bad value).  `known` is false when the key is not a drive option.
bool parse_ata_drive_option(const std::string& key, const std::string& value, AtaDriveConfig& cfg,
                            bool& known, std::string& err);
// The --help lines for the drive options.
const char* ata_drive_options_help();

// What a drive needs from its channel.
class AtaDriveHost {
public:
    virtual ~AtaDriveHost() = default;
    // The drive's interrupt request changed.
    virtual void drive_irq_changed() = 0;
    // The bus-master engine runs (start bit set); a DMA command waits for it.
    virtual bool dma_running() = 0;
    struct DmaResult {
        size_t moved = 0;
        bool error = false;  // the engine failed the transfer
    };
    // Moves up to `len` bytes between `buf` and memory.
    virtual DmaResult dma_move(bool to_memory, uint8_t* buf, size_t len) = 0;
};

class AtaDrive {
public:
    static constexpr unsigned kSector = 512;
    // Status bits.
    static constexpr uint8_t kBsy = 0x80, kDrdy = 0x40, kDf = 0x20, kDsc = 0x10, kDrq = 0x08, kErr = 0x01;
    // Error bits.
    static constexpr uint8_t kIcrc = 0x80, kUnc = 0x40, kIdnf = 0x10, kAbrt = 0x04;
    // Device control bits.
    static constexpr uint8_t kNien = 0x02, kSrst = 0x04, kHob = 0x80;
    // Virtual time of the drive's work.
    static constexpr uint64_t kCommandUs = 20;
    static constexpr uint64_t kSectorNs = 1000;
    static constexpr uint64_t kResetUs = 1000;  // the default reset time

    // `unit` is 0 or 1 (the drive's position on the cable).
    AtaDrive(Clock& clock, BlockBacking& disk, const AtaDriveConfig& cfg, unsigned unit);
    ~AtaDrive();
    AtaDrive(const AtaDrive&) = delete;
    AtaDrive& operator=(const AtaDrive&) = delete;

    void set_host(AtaDriveHost* host) { host_ = host; }
    // Where stop-after-writes cuts the power; without one the drive alone
    // goes dead (busy for good).
    void set_power(PowerSwitch* power) { power_ = power; }
    // Power-up: signature, BSY for the reset time, the cache kept (the drive was
    // not powered down).
    void reset();

    // Task-file access for offsets 1-7 of the command block; every write
    // reaches both drives of a cable (each latches it), the command only
    // runs on the selected one.
    uint8_t read_reg(unsigned off, bool hob);
    void write_reg(unsigned off, uint8_t v);
    void write_command(uint8_t cmd);
    uint8_t status() const { return status_; }
    uint8_t error() const { return error_; }
    // Device control written: SRST edges, nIEN.
    void device_control(uint8_t v);
    // Data port; `size` 2 or 4.
    uint32_t read_data(unsigned size);
    void write_data(unsigned size, uint32_t v);
    // The pending interrupt (before nIEN); a status read clears it.
    bool irq_pending() const { return irq_; }
    void clear_irq();
    // The engine was started: a DMA command waiting for it proceeds.
    void dma_started();

    // IDENTIFY DEVICE data as the drive answers it now.
    void identify(uint16_t out[256]) const;
    uint64_t capacity() const { return capacity_; }
    bool write_cache_enabled() const { return wcache_; }
    // Writes the cache to the backing store (FLUSH CACHE does this).
    [[nodiscard]] bool flush();
    size_t cached_sectors() const { return cache_.size(); }
    uint64_t commands() const { return commands_; }
    // Write commands since the drive was built (warm reboots included).
    uint64_t write_commands() const { return writes_; }
    bool standby() const { return standby_; }
    unsigned multiple_setting() const { return mult_; }
    uint8_t udma_selected() const { return udma_sel_; }  // 0xff none

private:
    enum class Phase : uint8_t { Idle, Busy, PioIn, PioOut, DmaWait, Stuck };
    enum class Op : uint8_t { None, Reset, Read, Write, Identify, Smart, Trim };
    struct Reg2 {
        uint8_t cur = 0, prev = 0;
        void write(uint8_t v) {
            prev = cur;
            cur = v;
        }
    };

    static void on_event(void* ctx);
    void event();
    void schedule_us(uint64_t us, uint64_t sectors = 0);
    void set_irq();
    void finish_ok();
    void finish_error(uint8_t err, std::optional<uint64_t> lba = std::nullopt);
    void abort_command() { finish_error(kAbrt); }
    bool decode_lba(bool ext, uint64_t& lba, uint32_t& count);
    void set_lba_regs(uint64_t lba);
    std::optional<AtaFault::Kind> lba_fault(uint64_t lba, uint32_t count, bool write, uint64_t& where);
    bool command_fault(AtaFault::Kind& kind);
    // The faults planted at a sector of the media command about to run
    // that strike the whole command: a lost interrupt, an Ultra-DMA CRC
    // error; true when the drive hangs busy.
    bool lba_command_faults(uint64_t lba, uint32_t count);
    void start_media(bool ext, bool write, bool dma, bool multiple);
    void load_block();
    void store_block();
    void run_dma();
    void set_features();
    void smart();
    bool read_sectors(uint64_t lba, uint8_t* buf, uint32_t n);
    bool write_sectors(uint64_t lba, const uint8_t* buf, uint32_t n);
    void do_trim();
    void signature();
    void cut_power();

    Clock& clock_;
    BlockBacking& disk_;
    AtaDriveConfig cfg_;
    unsigned unit_;
    AtaDriveHost* host_ = nullptr;
    PowerSwitch* power_ = nullptr;
    uint64_t capacity_;
    Clock::Event ev_;

    // Task file.
    Reg2 feature_, count_, lba_low_, lba_mid_, lba_high_;
    uint8_t device_ = 0, status_ = 0, error_ = 0, cmd_ = 0;
    uint8_t devctl_ = 0;
    bool irq_ = false;

    // Command in progress.
    Phase phase_ = Phase::Idle;
    Op op_ = Op::None;
    bool dma_ = false, ext_ = false;
    uint64_t lba_ = 0;       // next sector
    uint32_t left_ = 0;      // sectors still to move
    uint32_t block_ = 1;     // sectors per DRQ block
    std::vector<uint8_t> buf_;
    size_t pos_ = 0;
    bool irq_at_end_ = true;
    bool lost_irq_ = false;
    std::optional<uint8_t> pending_error_;  // error to report once the data before it moved
    uint64_t error_lba_ = 0;
    bool error_lba_set_ = false;

    // Settings.
    unsigned mult_ = 0;
    uint16_t heads_, spt_;  // current logical geometry
    uint16_t def_heads_ = 16, def_spt_ = 63;  // the power-up geometry (words 3, 6)
    bool wcache_;
    bool standby_ = false;
    uint8_t pio_sel_ = 0xff, mwdma_sel_ = 0xff, udma_sel_ = 0xff;
    bool smart_on_ = true;

    uint64_t commands_ = 0;
    std::FILE* cmd_log_ = nullptr;
    uint64_t writes_ = 0;
    bool powered_ = true;  // false once power-cut-after has struck
    // Sectors written but not yet on the media, each with the write command
    // (its number in writes_) that put it there.
    struct Cached {
        std::vector<uint8_t> data;
        uint64_t write = 0;
    };
    std::map<uint64_t, Cached> cache_;
};

}  // namespace emu
