// The Adaptec aic7xxx PCI SCSI host adapters (aic7850/7860/7870/7880/7895,
// aic7890/7892/7896/7899) on one parallel SCSI bus.
//
// PCI: vendor 0x9004 (older chips) or 0x9005 (Ultra2 class) with the
// product as given; BAR 0x10 I/O and BAR 0x14 memory, each 256 byte
// registers; INTA; the dual-channel chips' header says multi-function (a
// function per channel, each its own model).  Configuration 0x40 is the device configuration:
// 0x1000 external resistor valid (Ultra chips), 0x400 single-user port and
// 0x200 external SCB RAM present (with external SCB RAM), 0x80 internal SCB
// RAM selected, 0x20 slow external SCB timing, 0x10 external SCB parity
// check, 0x10000 32-byte SCBs; the rest is stored.
//
// Registers (bytes): the SCSI block 0x00-0x1f (SCSISEQ 0x00, SXFRCTL0/1
// 0x01/0x02, SCSISIGI/SCSISIGO 0x03, SCSIRATE 0x04, SCSIID or, on Ultra2,
// SCSIOFFSET 0x05, data latch 0x06, SSTAT0-3 0x0b-0x0e with the clear
// registers at 0x0b/0x0c, SCSIID on Ultra2 0x0f, SIMODE0/1 0x10/0x11,
// SCSIBUSL 0x12, board control 0x1d, SEEPROM 0x1e, SBLKCTL 0x1f; a second
// bank for channel B on a twin chip), scratch 0x20-0x5f and 0x70-0x7f,
// SEQCTL 0x60, program RAM port 0x61, program address 0x62/0x63,
// 0x64-0x6e sequencer registers (stored), DSCOMMAND0 0x84, HCNTRL 0x87,
// HADDR 0x88-0x8b, HCNT 0x8c-0x8e, SCBPTR 0x90, INTSTAT 0x91, ERROR/CLRINT
// 0x92, DFCNTRL 0x93, DFSTATUS 0x94, the SCB window 0xa0-0xdf, queue
// registers 0xf4/0xf6/0xf8/0xfa on Ultra2-class chips.
//
// The sequencer.  Program RAM (1024 words) is kept exactly: SEQCTL 0x01
// (load RAM) makes 0x61 write and read it four bytes an instruction with
// the address counting up; on Ultra2-class chips every loaded word must
// have odd parity (else a break-address interrupt, "Sequencer Parity
// Error", when it next runs, unless SEQCTL 0x80).  The program itself is
// not executed: when unpaused with load RAM clear the model runs the
// contract the driver sees in C++: the queue-in FIFO (host position 0x4c
// or 0xf4, its own 0x4d or 0xf6, next SCB 0x39) and SCB DMA into a slot
// (slot = tag, or with fewer than 254 slots a page from the free list at
// 0x42, paging a disconnected SCB out when none is free), the waiting list
// 0x40, selection with IDENTIFY and tag (or, for an SCB with control 0x10
// or MSG_OUT 0xff, the host message loop, code 0x61, byte by byte over
// SCSISIGI, SCSIBUSL, the data latch and ATN; ARG_1 0x04 goes on, 0x08
// leaves; MSG_OUT 0x80 outside the loop sends IDENTIFY again), the command, S/G data with the residual written back, status
// (GOOD: tag into the queue-out FIFO and command complete; else code 0x71,
// then ARG_1 0x40 drops the command for its requeued sense fetch and any
// other value completes it), busy targets, the disconnected list 0x41 and
// reselection (code 0x31 when no SCB matches), codes 0x41 (IGNORE WIDE
// RESIDUE), 0x51 (RESTORE POINTERS), 0x81 (parity with the SCSI parity
// interrupt off), 0x91 (overrun), 0xa1 (a host message with no message-out
// phase), 0xc1 (queue-in entry and SCB tag differ), 0xd1 (no slot), SCSI
// interrupts (selection time-out, bus free, reset, parity, transceiver)
// and break-address interrupts (PCI error, sequencer parity, SCB RAM
// parity).  A pause that comes while an SCB fetch or a completion is under
// way leaves the program address inside one of the critical sections the
// options name until that many single steps (SEQCTL 0x04) have run.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dev/context.h"
#include "dev/device.h"
#include "dev/eeprom93cx6.h"
#include "dev/net/vcd_writer.h"
#include "dev/pci.h"
#include "dev/scsi/bus.h"

namespace emu {

class Ahc : public PciFunction, public Device {
public:
    enum class Chip : uint8_t { A7850, A7860, A7870, A7880, A7895, A7890, A7892, A7896, A7899 };

    struct Options {
        uint16_t product = 0x8178;
        uint32_t subsys = 0;  // subsystem vendor in the low half, id in the high half
        uint8_t revision = 0;
        unsigned scbs = 0;  // internal SCB slots (0: the chip's, 16 or 32)
        // External SCB RAM: slots, whether it holds parity, takes fast
        // timing and 64-byte SCBs.
        unsigned ext_scbs = 0;
        bool ext_parity = true, ext_fast = true, ext_64 = true;
        bool twin = false;
        int wide = -1;  // -1: the chip's (Ultra2 class wide)
        bool lvd = true;
        std::vector<uint64_t> transceiver_change_ms;
        uint64_t pci_error_cmd = 0;  // the N-th SCB fetch meets a PCI error (0: none)
        uint64_t seq_parity_cmd = 0;  // the N-th SCB fetch stops on a program parity error (0: none)
        std::vector<std::pair<uint16_t, uint16_t>> critical;
        unsigned crit_steps = 1;
        std::vector<uint16_t> seeprom;  // 64, 128 or 256 words; empty: none
        std::vector<uint8_t> bios_copy;  // SCB slot 2's bytes
        std::string prog_dump;
        std::unique_ptr<VcdWriter> vcd;
        bool cable50 = false, cable68 = true, cable_ext = false;
    };

    // The chip a product (PCI device ID) is built on; false when none.
    static bool chip_of(uint16_t product, Chip& chip, uint16_t& vendor);

    Ahc(DeviceContext& ctx, Options o, std::unique_ptr<scsi::Bus> bus,
        std::vector<std::unique_ptr<scsi::Medium>> media);
    ~Ahc() override;

    void reset() override;
    uint32_t bar_read(unsigned bar, uint32_t off, unsigned size) override;
    void bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) override;

    uint8_t read8(uint8_t reg);
    void write8(uint8_t reg, uint8_t v);

    scsi::Bus& bus() { return *bus_; }
    Chip chip() const { return chip_; }
    bool ultra2() const;
    // The program RAM word at `addr`.
    uint32_t program_word(unsigned addr) const;
    unsigned program_words() const { return prog_len_; }
    // Slots the SCB memory holds as configured now.
    unsigned slot_count() const;
    bool sequencer_paused() const { return paused_; }
    // The board's termination latch (what write_brdctl left).
    uint8_t board_latch() const { return brd_latch_; }
    uint64_t commands_fetched() const { return fetched_; }

private:
    struct Xfer {  // the data pointers of the connection's SCB
        uint32_t addr = 0, left = 0, next_sg = 0;
        bool last = true, none = true, moved = false;
    };
    enum class Op : uint8_t { None, Fetch, Post };

    static Ids ids(const Options& o);
    void power_on(bool cold);
    void chip_reset();
    uint8_t& bank(uint8_t reg);
    uint8_t& slot_byte(unsigned slot, unsigned off);
    uint8_t slot_read(unsigned slot, unsigned off);
    bool ext_selected() const;
    bool large() const;
    bool paging() const { return slot_count() < 254; }
    bool per_lun() const { return large() && slot_count() >= 64; }
    uint8_t sblkctl() const;
    uint8_t scsisigi() const;
    bool scsi_interrupt() const;
    uint8_t intstat() const;
    void update_irq();
    void seqint(uint8_t code, std::function<void()> then = nullptr);
    void hard_error(uint8_t bit);
    void pause_now();
    void unpause();
    void restart();
    void kick(uint64_t ns = 1000);
    static void tick_cb(void* c) { static_cast<Ahc*>(c)->tick(); }
    void tick();
    // Queue operations.
    bool qin_pending() const;
    void start_op(Op op, std::function<void()> fn, uint64_t ns);
    void finish_op();
    static void op_cb(void* c) { static_cast<Ahc*>(c)->finish_op(); }
    void fetch();
    void post(uint8_t tag);
    // Lists linked through byte 31 of the slots.
    void list_append(uint8_t head_reg, unsigned slot);
    void list_push(uint8_t head_reg, unsigned slot);
    bool list_remove(uint8_t head_reg, unsigned slot);
    int take_free_slot();
    void free_slot(unsigned slot);
    uint8_t& btt(unsigned target, unsigned lun);
    // Connections.
    void select();
    void reselect();
    void found_reselection(int slot, bool tagged);
    void connect(unsigned slot);
    scsi::Engine::Hooks hooks();
    void outcome(const scsi::Engine::Outcome& o);
    static void bus_cb(void* c) { static_cast<Ahc*>(c)->bus_event(); }
    void bus_event();
    void complete(unsigned slot);
    void finish_status(unsigned slot);
    void hand(uint8_t phase);
    void hand_continue();
    void unexpected_busfree();
    size_t dma_in(const uint8_t* p, size_t n);
    size_t dma_out(uint8_t* p, size_t n);
    bool next_segment();
    void save_pointers(unsigned slot);
    void load_pointers(unsigned slot);
    bool dma_read(uint32_t a, void* p, size_t n);
    bool dma_write(uint32_t a, const void* p, size_t n);
    uint32_t le32_scratch(uint8_t reg) const;
    // SEEPROM and board logic.
    void seeprom_write(uint8_t v);
    uint8_t brdctl_read();
    void brdctl_write(uint8_t v);
    void load_end();
    void transceiver_change();
    void bus_reset_seen();
    void ack(bool atn);
    void after_codes();
    void drain_connection();
    uint32_t devconfig() const { return get32(0x40); }
    static void xcvr_cb(void* c) { static_cast<Ahc*>(c)->transceiver_change(); }

    DeviceContext& ctx_;
    Options o_;
    Chip chip_;
    std::unique_ptr<scsi::Bus> bus_;
    std::vector<std::unique_ptr<scsi::Medium>> media_;
    scsi::Engine engine_;

    uint8_t regs_[256] = {};
    uint8_t bank_b_[0x20] = {};
    std::vector<uint8_t> int_ram_, ext_ram_;
    std::array<uint8_t, 4096> prog_{};
    unsigned pc_ = 0, pbyte_ = 0, prog_len_ = 0;
    bool loading_ = false, parity_check_due_ = false;
    uint8_t alt08_ = 0;
    bool lvd_ = true;

    // Interrupts and pausing.
    uint8_t intstat_ = 0, error_ = 0;
    bool paused_ = true, chiprst_ack_ = true, inten_ = false;
    std::function<void()> cont_;  // what the sequencer does when unpaused
    Clock::Event tick_ev_, op_ev_, bus_ev_, xcvr_ev_;
    size_t xcvr_next_ = 0;

    // Sequencer state.
    Op op_ = Op::None;
    std::function<void()> op_fn_;
    bool in_crit_ = false;
    unsigned crit_left_ = 0;
    scsi::Engine::Outcome pending_;
    bool outcome_due_ = false, selecting_ = false;
    int cur_ = -1;          // slot on the bus
    bool by_hand_ = false;  // the host carries the message phase
    bool hand_ = false;     // a connection waits on the lines for the host
    bool resel_id_ = false; // a reselection's IDENTIFY is being read
    bool hung_ = false;     // the target holds the bus and asks for nothing: only a bus reset helps
    bool atn_ = false;
    uint8_t last_phase_ = 0x01;
    bool iwr_ = false, restore_ = false, overrun_ = false, wanted_msg_ = false, msg_out_seen_ = false;
    bool sel_b_ = false;
    std::vector<uint8_t> codes_;  // sequencer interrupts still to raise for the connection's end
    scsi::Engine::Hooks h_;
    Xfer x_;
    uint64_t fetched_ = 0;
    std::vector<uint8_t> paged_out_;  // tags paged out of the slots while disconnected

    // SEEPROM and board control.
    std::vector<uint16_t> ee_words_;
    std::unique_ptr<Eeprom93cx6> eeprom_;
    uint8_t see_ = 0, brd_last_ = 0, brd_latch_ = 0, brd_pending_ = 0;
    bool brd_strobed_ = false;
};

}  // namespace emu
