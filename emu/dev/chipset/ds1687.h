// The Dallas DS1687 real-time clock behind the board's index/data port pair
// (index 0x72, data 0x73).
//
// The index port takes a 7-bit register number (bit 7 is ignored: there is
// no NMI-mask latch on this port pair) and reads as a floating bus.  Bank 0
// holds the time and date, alarms, control registers A-D and user RAM
// 0x0e-0x7f; with control A's DV0 bit (0x10, the bank select) set, 0x40-0x7f
// are the extended registers instead: model number, serial number and CRC,
// century (0x48), date alarm, the extended controls and the extended-RAM
// address/data ports.
//
// Time advances with virtual time: an update cycle runs once a second while
// the oscillator is on, the countdown chain is not in reset (control A DV2-
// DV1 = 01) and SET is clear.  The update itself is instantaneous, so reads
// never see a half-updated time; UIP is reported in the 244 us before each
// update.  Values are kept in the format of control B's DM and 24/12 bits at
// the time they were written (the chip does not convert when they change).
// The century register follows DM like the other time registers and carries
// from the year.  The date alarm is stored but not matched.
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "dev/device.h"

namespace emu {

class Ds1687 : public IoDevice, public Device {
public:
    static constexpr uint16_t kIndexPort = 0x72;

    // Register numbers (bank 0).
    enum Reg : uint8_t {
        kSeconds = 0x00,
        kSecondsAlarm = 0x01,
        kMinutes = 0x02,
        kMinutesAlarm = 0x03,
        kHours = 0x04,
        kHoursAlarm = 0x05,
        kDayOfWeek = 0x06,
        kDate = 0x07,
        kMonth = 0x08,
        kYear = 0x09,
        kRegA = 0x0a,
        kRegB = 0x0b,
        kRegC = 0x0c,
        kRegD = 0x0d,
    };
    // Bank 1 extended registers.
    enum ExtReg : uint8_t {
        kModel = 0x40,
        kSerial = 0x41,  // 6 bytes
        kCrc = 0x47,
        kCentury = 0x48,
        kDateAlarm = 0x49,
        kExtCtrlA = 0x4a,
        kExtCtrlB = 0x4b,
        kExtRamAddr = 0x50,
        kExtRamData = 0x53,
    };
    // Control A.
    static constexpr uint8_t kAUip = 0x80;
    static constexpr uint8_t kADv2 = 0x40;  // countdown chain reset
    static constexpr uint8_t kADv1 = 0x20;  // oscillator enable
    static constexpr uint8_t kABank1 = 0x10;  // DV0
    static constexpr uint8_t kARateMask = 0x0f;
    // Control B.
    static constexpr uint8_t kBSet = 0x80;
    static constexpr uint8_t kBPie = 0x40;
    static constexpr uint8_t kBAie = 0x20;
    static constexpr uint8_t kBUie = 0x10;
    static constexpr uint8_t kBSqwe = 0x08;
    static constexpr uint8_t kBBinary = 0x04;  // DM
    static constexpr uint8_t kB24Hour = 0x02;
    static constexpr uint8_t kBDse = 0x01;
    // Control C.
    static constexpr uint8_t kCIrqf = 0x80;
    static constexpr uint8_t kCPf = 0x40;
    static constexpr uint8_t kCAf = 0x20;
    static constexpr uint8_t kCUf = 0x10;
    // Control D.
    static constexpr uint8_t kDVrt = 0x80;

    static constexpr uint8_t kModelNumber = 0x71;

    // The clock starts running, oscillator on, in binary 24-hour mode (the
    // format the kernel expects to find: it switches to it without
    // rewriting the time), showing `start_unix_time` (UTC) at clock.now().
    Ds1687(Clock& clock, int64_t start_unix_time);
    ~Ds1687() override;
    Ds1687(const Ds1687&) = delete;
    Ds1687& operator=(const Ds1687&) = delete;

    // Claims 0x72-0x73; false when they are taken.
    [[nodiscard]] bool attach(IoSpace& io);
    // The RESET pin: interrupt enables (PIE, AIE, UIE) and SQWE clear, the
    // flags and IRQF clear.  Time, alarms, the divider and RAM are kept: they
    // run on the backup cell.
    void reset() override;

    // Loads the time registers (and century) with `unix_time` in the current
    // data format; the sub-second phase is kept.
    void set_time(int64_t unix_time);
    // The backup cell: a dead one clears VRT.
    void set_battery_good(bool good);

    // IRQF as a line (active high here; the board wires it to ISA IRQ 8).
    IrqLine& irq() { return irq_; }

    // Register access without the index port, for tests and the debugger.
    // Bank selection follows control A as for the guest.
    uint8_t read_register(uint8_t index);
    void write_register(uint8_t index, uint8_t v);

    uint32_t io_read(uint16_t port, unsigned size) override;
    void io_write(uint16_t port, unsigned size, uint32_t value) override;

private:
    bool running() const;
    // Runs every update cycle (and periodic tick) due by clock.now().
    void catch_up();
    void update_cycle();
    bool advance_day();
    void next_calendar_day();
    bool alarm_matches_in_a_day() const;
    void check_alarm();
    void check_periodic();
    uint64_t periodic_tick_index(uint64_t t) const;
    void update_irq();
    void schedule();
    static void event_fired(void* ctx);
    void restart_divider(uint64_t at);

    uint8_t to_reg(unsigned v) const;
    unsigned from_reg(uint8_t r) const;
    unsigned hour24() const;
    uint8_t encode_hour(unsigned h24) const;
    void set_hour24(unsigned h) { ram_[kHours] = encode_hour(h); }

    Clock& clock_;
    uint8_t ram_[128] = {};     // bank 0 (time registers, A-D, user RAM)
    uint8_t ext_[64] = {};      // bank 1 registers 0x40-0x7f
    uint8_t ext_ram_[128] = {};
    uint8_t index_ = 0;
    uint8_t flags_ = 0;         // C: PF, AF, UF
    bool battery_good_ = true;
    bool dse_fell_back_ = false;
    // While the divider runs, update cycles fall on origin_ + k seconds and
    // periodic ticks on origin_ + j periods; origin_ precedes every time of
    // interest (it may be negative just after time 0).
    int64_t origin_ = 0;
    uint64_t next_update_ = 0;
    uint64_t last_tick_ = 0;    // periodic tick index already accounted
    Clock::Event event_;
    IrqLine irq_;
};

}  // namespace emu
