// The cascaded pair of i8259A programmable interrupt controllers of the ISA
// bus, with the chipset's edge/level control registers (ELCR).
//
// Ports: master 0x20 (command) / 0x21 (data), slave 0xa0 / 0xa1, ELCR 0x4d0
// (IRQ 0-7) and 0x4d1 (IRQ 8-15).  The slave's INT output is wired to master
// input 2.  The master's INT output is intr(); the host bridge's interrupt-
// acknowledge cycle calls iack(), which plays both INTA pulses and returns
// the vector byte.
//
// Trigger mode per input: level when its ELCR bit is set or the controller
// was initialised with ICW1.LTIM, otherwise edge.  Edge inputs latch a
// request in the IRR on a rising edge and keep it until it is acknowledged
// (or the controller is re-initialised); level inputs show the line in the
// IRR.  The ELCR bits of IRQ 0, 1, 2, 8 and 13 are hard-wired to 0 (edge) on
// the chipset: writes to them are ignored and they read 0.
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "dev/device.h"

namespace emu {

class I8259Pair : public IoDevice, public Device {
public:
    static constexpr uint16_t kMasterPort = 0x20;
    static constexpr uint16_t kSlavePort = 0xa0;
    static constexpr uint16_t kElcrPort = 0x4d0;
    static constexpr unsigned kCascadeInput = 2;
    // ELCR bits that can be set (IRQ 0, 1, 2, 8, 13 are fixed edge).
    static constexpr uint16_t kElcrWritable = 0xdef8;

    explicit I8259Pair(Clock& clock);
    I8259Pair(const I8259Pair&) = delete;
    I8259Pair& operator=(const I8259Pair&) = delete;

    // Claims 0x20-0x21, 0xa0-0xa1 and 0x4d0-0x4d1; false when any is taken.
    [[nodiscard]] bool attach(IoSpace& io);
    // Both controllers uninitialised, requests and ELCR clear.  Connected
    // sources stay connected and their current levels are kept.
    void reset() override;

    // ISA IRQ input lines 0-15.  IRQ 2 is the internal cascade and is not an
    // input (a bus device on the pin called IRQ2 drives IRQ 9); it and
    // numbers above 15 are ignored.
    void set_irq(unsigned irq, bool level);
    bool irq_level(unsigned irq) const;

    // Wires an interrupt output to input `irq`; its current level is taken
    // over at once.  Up to one source per input.
    void connect(IrqLine& source, unsigned irq);

    // The master's INT output (host-bridge source 10 on this board).
    IrqLine& intr() { return intr_; }

    // The interrupt-acknowledge cycle.  Returns the vector (ICW2 base +
    // input) of the highest-priority request and does what INTA does: sets
    // the in-service bit (unless automatic EOI), clears the request of an
    // edge input, asks the slave for the vector of a cascaded request.  With
    // nothing pending at INTA the controller answers with its IRQ 7 vector
    // and sets no in-service bit (the spurious interrupt).
    uint8_t iack();
    // Adapter for the host bridge's acknowledge hook (ctx = the pair).
    static uint8_t iack_hook(void* ctx) { return static_cast<I8259Pair*>(ctx)->iack(); }

    uint32_t io_read(uint16_t port, unsigned size) override;
    void io_write(uint16_t port, unsigned size, uint32_t value) override;

    // Inspection for tests and the debugger (index 0 master, 1 slave).
    uint8_t irr(unsigned chip) const { return chip_[chip & 1].irr; }
    uint8_t isr(unsigned chip) const { return chip_[chip & 1].isr; }
    uint8_t imr(unsigned chip) const { return chip_[chip & 1].imr; }
    uint16_t elcr() const { return elcr_; }

private:
    struct Chip {
        // Init sequence: 0 = operational, else the ICW number expected next.
        unsigned init_step = 0;
        bool need_icw3 = false;
        bool single = false;        // ICW1 SNGL: no cascade
        bool need_icw4 = false;
        bool ltim = false;          // ICW1: all inputs level-triggered
        uint8_t icw2 = 0;           // vector base (bits 7-3 used in 8086 mode)
        uint8_t icw3 = 0;           // master: slave inputs; slave: its id
        bool x86_mode = false;      // ICW4 uPM
        bool aeoi = false;          // ICW4 automatic end of interrupt
        bool sfnm = false;          // ICW4 special fully nested mode
        bool rotate_on_aeoi = false;
        bool special_mask = false;  // OCW3 SMM
        bool read_isr = false;      // OCW3 RIS: command-port reads give ISR
        bool poll = false;          // OCW3 P: next command-port read polls
        uint8_t lowest = 7;         // input with the lowest priority
        uint8_t irr = 0;
        uint8_t isr = 0;
        uint8_t imr = 0;
        uint8_t lines = 0;          // current input levels
    };

    uint8_t read8(uint16_t port);
    void write8(uint16_t port, uint8_t v);
    void write_command(Chip& c, uint8_t v);
    void write_data(Chip& c, uint8_t v);
    void eoi(Chip& c, int level, bool rotate);
    uint8_t poll(unsigned chip);
    uint8_t level_mask(unsigned chip) const;
    void set_input(unsigned chip, unsigned pin, bool level);
    // Priority resolution: the input that INT would be raised for, or -1.
    int pending(unsigned chip) const;
    // Takes the request of `pin` into service as INTA does.
    void acknowledge(unsigned chip, unsigned pin);
    // The one place the outputs are recomputed: slave INT into master input
    // 2, master INT onto intr().
    void update_irq();

    struct Pin {
        I8259Pair* pair;
        unsigned irq;
    };
    static void pin_changed(void* ctx, bool level);

    Clock& clock_;
    Chip chip_[2];
    uint16_t elcr_ = 0;
    Pin pins_[16];
    IrqLine intr_;
};

}  // namespace emu
