// The AdvanSys narrow PCI SCSI chip (vendor 0x10cd, products 0x1100,
// 0x1200, 0x1300) as its host sees it: sixteen I/O registers at BAR 0x10
// with banks, a local RAM (LRAM) behind an address and an auto-incrementing
// data register, a program counter, halt, single step and reset, and a
// serial EEPROM behind a command and a data register.
//
// Registers (offset, width): 0x00/16 signature 0x00c1; 0x01/8 0x25;
// 0x02/16 configuration low word (0x20 host interrupt enable, bits 8-10 the
// chip's SCSI ID; bank 1: instruction hold); 0x03/8 chip version; 0x04/16
// configuration high word (0x0800 8-bit LRAM); 0x05/8 bank 1: SCSI ID
// (written as a number, read as a one-hot mask); 0x06/16 EEPROM data;
// 0x07/8 EEPROM command (reads back what was written; bank 1: DMA speed);
// 0x08/16 LRAM data; 0x0a/16 LRAM address; 0x0b/8 synchronous register;
// 0x0c/16 program counter; 0x0d/8 chip configuration; 0x0e/16 status
// (0x01 interrupt, 0x02 SCSI reset seen, 0x10 halted; writes 0x0100
// acknowledge); 0x0f/8 control (0x80 chip reset, 0x40 SCSI reset, 0x20
// halt, 0x10 single step, bits 0-1 bank).
//
// EEPROM commands: 0x80|w read word w into the data register, 0x30 write
// enable, 0x40|w write the data register into word w (when enabled), 0x00
// write disable.  With `rw` every write reaches the image file at once.
//
// The microcode is whatever the host loads: the chip keeps it and, once
// started at 0x80, runs the queue protocol itself.  A block becomes ready
// when its status word (+2) is written with bit 0 set and its control (+4)
// does not mark a continuation block; the chip then selects the target
// with IDENTIFY (disconnect privilege from LRAM 0x52), the tag (tag code
// 0x20/0x22, the block number as tag), the pending message-out buffer
// (control 0x40) and the CDB at +36, moves the data through the head's
// address and count and its continuation blocks by bus-master DMA, and
// appends the block (with its continuation blocks) to the done list: done
// status +32 (1 good, 4 error), host status +33 (0x11 selection time-out,
// 0x12 over/underrun, 0x13 unexpected bus free), SCSI status +34, remaining
// bytes +60, status |= 0x80; then it interrupts.  It halts for the host
// (control 0x30, halt code at LRAM 0x40, block at LRAM 0x4d) on the
// target's SDTR (0x8000, its message at LRAM 0x08), a rejected SDTR
// (0x4000), CHECK CONDITION (0x8100; after the host resumes it, control
// 0x80 fetches the sense into the block's sense address) and TASK SET
// FULL or BUSY (0x8200; the block runs again later).  LRAM 0x4000 + t
// counts each target's commands in the chip; stop code 0x10 posts the
// ready blocks the host marked aborted.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "dev/device.h"
#include "dev/pci.h"
#include "dev/scsi/bus.h"

namespace emu {

class AdvChip {
public:
    struct Options {
        uint16_t product = 0x1300;
        uint8_t revision = 3;
        uint8_t chip_version = 10;
        bool large_lram = true;
        std::string eeprom_path;  // empty: a valid built-in image
        bool eeprom_rw = false;
        uint64_t silent_from = 0, silent_count = 0;  // see silence()
        int64_t silent_lba = -1;                      // see silence_lba()
        bool bad_signature = false;                   // the signature byte reads 0
        int64_t bad_lram = -1;                        // this LRAM word reads 0
    };
    static constexpr uint32_t kLargeLram = 0x10000, kSmallLram = 0x6000;
    static constexpr unsigned kEepromWords = 64;

    AdvChip(Clock& clock, scsi::Bus& bus, DmaPort& dma, const Options& o);
    ~AdvChip();
    AdvChip(const AdvChip&) = delete;
    AdvChip& operator=(const AdvChip&) = delete;

    // Loads the EEPROM image (64 little-endian words; shorter files are
    // padded with 0xffff); false with a reason.
    bool load_eeprom(std::string& err);
    void reset();

    uint32_t read(unsigned off, unsigned size);
    void write(unsigned off, unsigned size, uint32_t v);

    // The interrupt line's level changes.
    void set_irq_listener(std::function<void(bool)> fn) { irq_ = std::move(fn); }

    // For tests.
    uint16_t lram_word(uint32_t addr) const;
    void set_lram_word(uint32_t addr, uint16_t v);
    const std::vector<uint16_t>& eeprom() const { return eep_; }
    unsigned eeprom_writes() const { return eep_writes_; }
    bool halted() const { return (ctrl_ & 0x20) != 0; }
    uint16_t pc() const { return pc_; }
    uint64_t commands() const { return commands_; }
    // Commands first .. first + count - 1 (counted from 1 since power-up)
    // are taken but never answered, as by a stuck microcode.
    void silence(uint64_t first, uint64_t count) {
        silent_from_ = first;
        silent_count_ = count;
    }
    // The next `count` READ/WRITE(6 or 10) commands starting at `lba` are
    // taken but never answered.
    void silence_lba(int64_t lba, uint64_t count) {
        silent_lba_ = lba;
        silent_lba_count_ = count;
    }
    // Bits of the LRAM word at `addr` that always read 0 (a bad RAM cell).
    void stick_lram(uint32_t addr, uint16_t mask) {
        stuck_addr_ = addr & 0xfffe;
        stuck_mask_ = mask;
    }

private:
    struct Task;
    uint8_t lb(uint32_t a) const;
    void sb(uint32_t a, uint8_t v);
    uint32_t ld(uint32_t a) const;
    void sd(uint32_t a, uint32_t v);
    void lram_written(uint32_t addr);
    void update_irq();
    void raise_int();
    void control(uint8_t v);
    void eep_command(uint8_t cmd);
    bool running() const;
    void kick(uint64_t delay_ns = 1000);
    static void run_ev(void* p);
    void run();
    void start(int q);
    void finish(Task& t, const scsi::Engine::Outcome& o);
    void post_done(int q, uint8_t d, uint8_t h, uint8_t s, uint32_t remain);
    void halt_for(uint16_t code, int q, std::function<void()> then);
    void auto_sense(int q, uint32_t remain);
    void resume_task(unsigned target, unsigned lun, int tag);
    void bus_reset_seen();
    void drop_tasks();
    scsi::Engine::Hooks hooks(Task& t);
    uint32_t qa(int q) const { return 0x4000 + 64u * q; }

    Clock& clock_;
    scsi::Bus& bus_;
    DmaPort& dma_;
    Options o_;
    scsi::Engine engine_;
    std::vector<uint16_t> lram_;
    std::vector<uint16_t> eep_;
    std::function<void(bool)> irq_;
    bool irq_level_ = false;
    uint16_t cfg_lw_ = 0, cfg_mw_ = 0, eep_data_ = 0, lram_addr_ = 0, pc_ = 0, status_ = 0, ih_ = 0;
    uint8_t eep_cmd_ = 0, ctrl_ = 0x20, sync_ = 0, chip_cfg_ = 0, dma_speed_ = 0, scsi_id_ = 7;
    bool eep_we_ = false;
    unsigned eep_writes_ = 0;
    std::deque<int> ready_;
    std::map<int, std::unique_ptr<Task>> tasks_;  // by block, once started
    std::function<void()> on_resume_;
    std::function<void()> after_bus_;  // an automatic REQUEST SENSE waiting for the bus
    Clock::Event run_event_{};
    bool connecting_ = false;
    std::deque<std::pair<unsigned, int>> reselect_;  // (target << 3 | lun, tag)
    uint64_t commands_ = 0, silent_from_ = 0, silent_count_ = 0, silent_lba_count_ = 0;
    int64_t silent_lba_ = -1;
    uint32_t stuck_addr_ = 0x1ffff;
    uint16_t stuck_mask_ = 0;
};

// The chip as a PCI function (the --scsi adv board model).
class AdvPci final : public PciFunction, public Device {
public:
    AdvPci(Clock& clock, std::unique_ptr<scsi::Bus> bus, std::vector<std::unique_ptr<scsi::Medium>> media,
           DmaPort& dma, const AdvChip::Options& o);
    bool init(std::string& err) { return chip_.load_eeprom(err); }
    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;
    AdvChip& chip() { return chip_; }

private:
    std::unique_ptr<scsi::Bus> bus_;
    std::vector<std::unique_ptr<scsi::Medium>> media_;
    AdvChip chip_;
};

}  // namespace emu
