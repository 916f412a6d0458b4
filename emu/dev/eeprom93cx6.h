// A 93C46/93C56/93C66 MicroWire serial EEPROM of 16-bit words, driven by
// its pins: chip select (CS), serial clock (SK), data in (DI); data out
// (DO) is what the controller reads back.
//
// Commands are clocked in on rising SK edges while CS is high: a start
// bit 1 (leading zeros are ignored), two opcode bits, then the address
// (6 bits on a 93C46, 8 on a 93C66; the 93C56 answers 8 as well):
//   10 a..a         READ: after the last address bit DO drives the dummy
//                   zero, then each rising edge shifts out the next data
//                   bit, most significant first; words follow one another
//                   while CS stays high (sequential read).
//   01 a..a d16     WRITE (only after EWEN)
//   11 a..a         ERASE the word to 0xffff (only after EWEN)
//   00 11xxxx       EWEN: writes allowed until EWDS or power-off
//   00 00xxxx       EWDS
//   00 10xxxx       ERAL, 00 01xxxx d16 WRAL (only after EWEN)
// Dropping CS ends a command.  Writes complete at once (DO reads ready).
//
// The words live in a vector the owner keeps (the board's host backing),
// so they outlive a reset and any rewrite is seen by the next boot.  A
// `broken` part has its data line stuck high: every bit reads 1, the
// dummy zero included, as a board whose ROM is not wired answers.
#pragma once

#include <cstdint>
#include <vector>

namespace emu {

class Eeprom93cx6 {
public:
    // `words` must hold 1 << addr_bits words.
    Eeprom93cx6(std::vector<uint16_t>& words, unsigned addr_bits, bool broken = false)
        : words_(words), abits_(addr_bits), broken_(broken) {}

    unsigned addr_bits() const { return abits_; }
    bool write_enabled() const { return ewen_; }

    // Power-on: writes disabled, no command in progress.
    void reset() {
        ewen_ = false;
        idle();
    }

    // New pin levels from the controller.
    void set_pins(bool cs, bool sk, bool di) {
        if (!cs) {
            idle();
            cs_ = false;
            sk_ = sk;
            return;
        }
        if (!cs_) idle();
        cs_ = true;
        const bool rising = sk && !sk_;
        sk_ = sk;
        if (rising) clock(di);
    }

    // The DO line.  High (ready, or not driven and pulled up) outside a read.
    bool data_out() const { return broken_ ? true : do_; }

private:
    enum class Phase : uint8_t { Start, Opcode, Address, Reading, Data, Done };

    void idle() {
        phase_ = Phase::Start;
        do_ = true;
        shift_ = 0;
        count_ = 0;
    }

    uint16_t mask() const { return static_cast<uint16_t>((1u << abits_) - 1); }

    void clock(bool di) {
        switch (phase_) {
        case Phase::Start:
            if (di) {
                phase_ = Phase::Opcode;
                shift_ = 0;
                count_ = 0;
            }
            break;
        case Phase::Opcode:
            shift_ = (shift_ << 1) | di;
            if (++count_ == 2) {
                op_ = shift_ & 3;
                phase_ = Phase::Address;
                shift_ = 0;
                count_ = 0;
            }
            break;
        case Phase::Address:
            shift_ = (shift_ << 1) | di;
            if (++count_ == abits_) address_done();
            break;
        case Phase::Reading:
            // Each rising edge presents the next bit; after bit 0 the
            // next word follows.
            if (bit_ == 0) {
                addr_ = (addr_ + 1) & mask();
                bit_ = 16;
            }
            --bit_;
            do_ = (words_[addr_] >> bit_) & 1;
            break;
        case Phase::Data:
            data_ = static_cast<uint16_t>((data_ << 1) | di);
            if (++count_ == 16) {
                if (ewen_) {
                    if (op_ == 1) words_[addr_] = data_;
                    else
                        for (uint16_t& w : words_) w = data_;
                }
                phase_ = Phase::Done;
                do_ = true;
            }
            break;
        case Phase::Done: break;
        }
    }

    void address_done() {
        addr_ = static_cast<uint16_t>(shift_ & mask());
        count_ = 0;
        switch (op_) {
        case 2:  // READ: the dummy zero now, data from the next edge
            phase_ = Phase::Reading;
            bit_ = 16;
            do_ = false;
            return;
        case 1:  // WRITE
            phase_ = Phase::Data;
            data_ = 0;
            return;
        case 3:  // ERASE
            if (ewen_) words_[addr_] = 0xffff;
            phase_ = Phase::Done;
            return;
        default:  // the two top address bits select the command
            switch ((shift_ >> (abits_ - 2)) & 3) {
            case 3: ewen_ = true; break;
            case 0: ewen_ = false; break;
            case 2:
                if (ewen_)
                    for (uint16_t& w : words_) w = 0xffff;
                break;
            case 1:
                op_ = 0;
                phase_ = Phase::Data;
                data_ = 0;
                return;
            }
            phase_ = Phase::Done;
        }
    }

    std::vector<uint16_t>& words_;
    unsigned abits_;
    bool broken_;
    bool cs_ = false, sk_ = false, do_ = true, ewen_ = false;
    Phase phase_ = Phase::Start;
    unsigned shift_ = 0, count_ = 0, op_ = 0, bit_ = 16;
    uint16_t addr_ = 0, data_ = 0;
};

}  // namespace emu
