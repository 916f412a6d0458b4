/*
 * Models a battery-backed clock chip whose time moves only when something looks at it. Register
 * reads and writes, reset, time setting and the scheduled event first call catch_up(), which runs
 * the once-a-second updates and periodic ticks due since the last call and latches their flags.
 * Most of those paths then end in update_irq(), which derives the interrupt line from flags and
 * enables and has schedule() book the next wake-up. Register access must keep that order: catch up
 * under the old settings, change state, then re-evaluate the line.
 */
#include "dev/chipset/ds1687.h"

namespace emu {

namespace {

constexpr uint64_t kSecond = Clock::kCpuHz;
constexpr uint64_t kUipWindow = Clock::us_to_cycles(244);
constexpr uint64_t kOscHz = 32768;

// Factory-programmed serial number (laser ROM) of this part.
constexpr uint8_t kSerialBytes[6] = {0x5e, 0x1d, 0x68, 0x7a, 0x03, 0x00};

// The 1-Wire CRC (x^8 + x^5 + x^4 + 1) the part stores over model and serial.
uint8_t dallas_crc8(const uint8_t* p, unsigned n) {
    uint8_t crc = 0;
    for (unsigned i = 0; i < n; ++i) {
        uint8_t b = p[i];
        for (unsigned j = 0; j < 8; ++j) {
            // Data goes in low bit first, so the register shifts right and 0x8c is the polynomial
            // 0x31 with its bits reversed.
            const bool mix = (crc ^ b) & 1;
            crc >>= 1;
            if (mix) crc ^= 0x8c;
            b >>= 1;
        }
    }
    return crc;
}

bool leap(unsigned year_in_century) { return year_in_century % 4 == 0; }

unsigned days_in_month(unsigned month, unsigned year) {
    // Entry 0 and the fallback for months above 12 give 31, because software can store any byte in
    // the month register and the carry still needs a limit.
    static constexpr uint8_t kDays[13] = {31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2) return leap(year) ? 29 : 28;
    return month <= 12 ? kDays[month] : 31;
}

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Shifts the epoch to 0000-03-01, so that the leap day falls at the end of the counted year.
    // Day 0 becomes 719468, which is era 4, day 135080 of that era, year 369 and day 306 of a
    // March-based year, and so 1970-01-01.
    z += 719468;
    // The adjustment makes the division round down for negative day numbers, which keeps doe
    // within 0 to 146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the previous March-based year, so the calendar year is one
    // higher.
    if (m <= 2) ++y;
}

// Periodic interrupt period in 32.768 kHz oscillator cycles (rate select 1
// and 2 repeat rates 8 and 9).
uint64_t periodic_osc_cycles(unsigned rs) {
    if (rs == 0) return 0;
    // Select 1 becomes 8, giving 128 oscillator cycles or 256 Hz; select 6 gives 32 cycles or 1024
    // Hz. Zero means no periodic interrupt.
    if (rs < 3) rs += 7;
    return uint64_t(1) << (rs - 1);
}

}  // namespace

Ds1687::Ds1687(Clock& clock, int64_t start_unix_time) : clock_(clock) {
    // The event and the format bits of control B must be in place before set_time() below, which
    // encodes through those bits and ends by scheduling.
    event_.fn = event_fired;
    event_.ctx = this;
    ram_[kRegA] = kADv1;
    ram_[kRegB] = kBBinary | kB24Hour;
    ext_[kModel - 0x40] = kModelNumber;
    for (unsigned i = 0; i < 6; ++i) ext_[kSerial - 0x40 + i] = kSerialBytes[i];
    // Covers the model byte and six serial bytes, so both have to be stored first.
    ext_[kCrc - 0x40] = dallas_crc8(&ext_[0], 7);
    // Running as if powered for a while: the next update is a second away.
    origin_ = static_cast<int64_t>(clock_.now());
    next_update_ = clock_.now() + kSecond;
    last_tick_ = periodic_tick_index(clock_.now());
    set_time(start_unix_time);
}

Ds1687::~Ds1687() { clock_.cancel(event_); }

bool Ds1687::attach(IoSpace& io) { return io.claim(kIndexPort, 2, this); }

void Ds1687::reset() {
    // Updates that are already due must still advance the time; the flags they raise are then
    // discarded with the rest.
    catch_up();
    ram_[kRegB] &= static_cast<uint8_t>(~(kBPie | kBAie | kBUie | kBSqwe));
    flags_ = 0;
    update_irq();
}

bool Ds1687::running() const { return (ram_[kRegA] & (kADv2 | kADv1)) == kADv1; }

uint8_t Ds1687::to_reg(unsigned v) const {
    if (ram_[kRegB] & kBBinary) return static_cast<uint8_t>(v);
    // BCD form: 59 is stored as 0x59. The format bit is consulted on each conversion, so changing
    // it reinterprets the stored bytes without rewriting them.
    return static_cast<uint8_t>(((v / 10) % 10) << 4 | (v % 10));
}

unsigned Ds1687::from_reg(uint8_t r) const {
    if (ram_[kRegB] & kBBinary) return r;
    return (r >> 4) * 10 + (r & 0x0f);
}

unsigned Ds1687::hour24() const {
    const uint8_t r = ram_[kHours];
    if (ram_[kRegB] & kB24Hour) return from_reg(r);
    // 12-hour: bit 7 is PM, 12 o'clock reads 12.
    return from_reg(r & 0x7f) % 12 + ((r & 0x80) ? 12 : 0);
}

uint8_t Ds1687::encode_hour(unsigned h) const {
    if (ram_[kRegB] & kB24Hour) return to_reg(h);
    // Hour 0 is written as 12 AM and hour 13 as 1 with bit 7 set, which is 0x81 in either data
    // format. hour24() undoes this with its modulo 12.
    const unsigned h12 = h % 12 == 0 ? 12 : h % 12;
    return static_cast<uint8_t>(to_reg(h12) | (h >= 12 ? 0x80 : 0));
}

void Ds1687::set_time(int64_t t) {
    // Runs the overdue updates against the old time; otherwise the next access would add them to
    // the new one.
    catch_up();
    // The registers can hold years 0000-9999.
    constexpr int64_t kMin = -62167219200;  // 0000-01-01
    constexpr int64_t kMax = 253402300799;  // 9999-12-31 23:59:59
    if (t < kMin) t = kMin;
    if (t > kMax) t = kMax;
    int64_t days = t / 86400;
    int64_t secs = t % 86400;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1,
    // second 86399, which is 1969-12-31 23:59:59.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    int64_t year;
    unsigned month, date;
    civil_from_days(days, year, month, date);
    const int64_t dow = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    ram_[kSeconds] = to_reg(static_cast<unsigned>(secs % 60));
    ram_[kMinutes] = to_reg(static_cast<unsigned>(secs / 60 % 60));
    set_hour24(static_cast<unsigned>(secs / 3600));
    ram_[kDayOfWeek] = to_reg(static_cast<unsigned>(dow) + 1);  // Sunday = 1
    ram_[kDate] = to_reg(date);
    ram_[kMonth] = to_reg(month);
    ram_[kYear] = to_reg(static_cast<unsigned>(year % 100));
    ext_[kCentury - 0x40] = to_reg(static_cast<unsigned>(year / 100));
    dse_fell_back_ = false;
    update_irq();
}

void Ds1687::set_battery_good(bool good) { battery_good_ = good; }

void Ds1687::restart_divider(uint64_t at) {
    // The first update comes half a second after the chain leaves reset.
    next_update_ = at + kSecond / 2;
    // Puts the origin half a second before the restart, so that the updates stay on whole seconds
    // from it. Ticks that fall before the restart are marked as already counted by the next line.
    origin_ = static_cast<int64_t>(next_update_) - static_cast<int64_t>(kSecond);
    last_tick_ = periodic_tick_index(at);
}

uint64_t Ds1687::periodic_tick_index(uint64_t t) const {
    const uint64_t period = periodic_osc_cycles(ram_[kRegA] & kARateMask);
    if (!period) return 0;
    // The count is floor(elapsed time / period) since origin_. The product needs 128 bits because
    // multiplying by 32768 overflows 64 bits once the distance reaches 2^49 cycles.
    const int64_t rel = static_cast<int64_t>(t) - origin_;
    if (rel <= 0) return 0;
    return static_cast<uint64_t>((unsigned __int128)rel * kOscHz / ((unsigned __int128)kSecond * period));
}

// One day on: day of week, date, month, year and century carry.
void Ds1687::next_calendar_day() {
    // Works only on the stored fields, so both the single-second and the whole-day path can use
    // it. With century 19, 99-12-31 becomes 00-01-01 and the century 20; century 99 wraps to 0.
    unsigned dow = from_reg(ram_[kDayOfWeek]);
    ram_[kDayOfWeek] = to_reg(dow >= 7 ? 1 : dow + 1);
    unsigned date = from_reg(ram_[kDate]) + 1;
    unsigned month = from_reg(ram_[kMonth]);
    unsigned year = from_reg(ram_[kYear]);
    if (date > days_in_month(month, year)) {
        date = 1;
        if (++month > 12) {
            month = 1;
            if (++year > 99) {
                year = 0;
                const unsigned century = from_reg(ext_[kCentury - 0x40]) + 1;
                ext_[kCentury - 0x40] = to_reg(century > 99 ? 0 : century);
            }
        }
    }
    ram_[kDate] = to_reg(date);
    ram_[kMonth] = to_reg(month);
    ram_[kYear] = to_reg(year);
    // A new day ends the repeated hour, so the October rule can apply again next year.
    dse_fell_back_ = false;
}

bool Ds1687::advance_day() {
    // A whole day at once, only where nothing inside the day is special.
    if (ram_[kRegB] & kBDse) return false;
    // A day's step leaves the time of day unchanged, which holds only if all three fields are in
    // range. An out-of-range field carries early, so the caller falls back to single seconds until
    // the fields are valid.
    if (from_reg(ram_[kSeconds]) >= 60 || from_reg(ram_[kMinutes]) >= 60 || hour24() >= 24) return false;
    next_calendar_day();
    return true;
}

void Ds1687::update_cycle() {
    unsigned sec = from_reg(ram_[kSeconds]);
    unsigned min = from_reg(ram_[kMinutes]);
    unsigned hour = hour24();
    const unsigned month = from_reg(ram_[kMonth]);
    const unsigned dow = from_reg(ram_[kDayOfWeek]);
    const unsigned date = from_reg(ram_[kDate]);
    bool next_day = false;
    // Checked before the normal carry, because it replaces the step out of 1:59:59. In October
    // dse_fell_back_ lets the second pass through 1:59:59 go on to 2:00:00 instead of looping.
    if ((ram_[kRegB] & kBDse) && hour == 1 && min == 59 && sec == 59 && dow == 1 &&
        ((month == 4 && date <= 7) || (month == 10 && date >= 25 && !dse_fell_back_))) {
        // Daylight saving: the first Sunday of April skips to 3:00, the last
        // Sunday of October repeats the hour from 1:00 once.
        if (month == 4) {
            hour = 3;
        } else {
            hour = 1;
            dse_fell_back_ = true;
        }
        sec = 0;
        // The comparisons use >=, so a field loaded beyond its range wraps at its next increment
        // and carries: 75 seconds go to 0 and add a minute.
        min = 0;
    } else if (++sec >= 60) {
        sec = 0;
        if (++min >= 60) {
            min = 0;
            if (++hour >= 24) {
                hour = 0;
                next_day = true;
            }
        }
    }
    ram_[kSeconds] = to_reg(sec);
    ram_[kMinutes] = to_reg(min);
    set_hour24(hour);
    if (next_day) {
        // Calendar carries; the fields need not be valid for this part.
        next_calendar_day();
    }
    // Flags latch whether or not their interrupt is enabled. The alarm is compared after the new
    // time is stored, so it matches the second just entered.
    flags_ |= kCUf;
    check_alarm();
}

bool Ds1687::alarm_matches_in_a_day() const {
    // Whether some second of a day has the encoding each alarm byte wants.
    auto possible = [](uint8_t alarm, unsigned count, auto encode) {
        // The three bytes can be tested separately because a full day passes through every
        // combination of hour, minute and second. A BCD seconds alarm of 0x61 is no wildcard and
        // matches no encoding, so it never fires.
        if ((alarm & 0xc0) == 0xc0) return true;
        for (unsigned v = 0; v < count; ++v)
            if (encode(v) == alarm) return true;
        return false;
    };
    auto plain = [this](unsigned v) { return to_reg(v); };
    auto hour = [this](unsigned v) { return encode_hour(v); };
    return possible(ram_[kSecondsAlarm], 60, plain) && possible(ram_[kMinutesAlarm], 60, plain) &&
           possible(ram_[kHoursAlarm], 24, hour);
}

void Ds1687::check_alarm() {
    // An alarm byte with both top bits set matches any value.
    auto match = [](uint8_t alarm, uint8_t value) { return (alarm & 0xc0) == 0xc0 || alarm == value; };
    if (match(ram_[kSecondsAlarm], ram_[kSeconds]) && match(ram_[kMinutesAlarm], ram_[kMinutes]) &&
        match(ram_[kHoursAlarm], ram_[kHours]))
        flags_ |= kCAf;
}

void Ds1687::check_periodic() {
    if (!running() || !(ram_[kRegA] & kARateMask)) return;
    const uint64_t idx = periodic_tick_index(clock_.now());
    // However many ticks have passed, they collapse into one flag, and last_tick_ moves on so that
    // none is counted twice.
    if (idx > last_tick_) flags_ |= kCPf;
    last_tick_ = idx;
}

void Ds1687::catch_up() {
    if (!running()) return;
    const uint64_t now = clock_.now();
    if (now >= next_update_) {
        // Counts the update at next_update_ itself: 2.5 seconds late gives 3, and next_update_
        // lands half a second ahead. It is therefore always later than now after this block.
        uint64_t due = (now - next_update_) / kSecond + 1;
        next_update_ += due * kSecond;
        // With SET on, the due updates are dropped rather than postponed, while next_update_ keeps
        // its phase.
        if (!(ram_[kRegB] & kBSet)) {
            // Long gaps (idle skipping) go a day at a time where nothing
            // inside the day needs the seconds one by one.
            while (due > 0) {
                // 200000 due updates become two whole days and 27200 single steps. The strict
                // comparison leaves at least one update for update_cycle().
                if (due > 86400 && advance_day()) {
                    due -= 86400;
                    flags_ |= kCUf;
                    // The skipped day ran no alarm comparison of its own, so this stands in for
                    // 86400 of them.
                    if (alarm_matches_in_a_day()) flags_ |= kCAf;
                } else {
                    update_cycle();
                    --due;
                }
            }
        }
    }
    check_periodic();
}

void Ds1687::update_irq() {
    const uint8_t b = ram_[kRegB];
    const bool irqf = ((flags_ & kCPf) && (b & kBPie)) || ((flags_ & kCAf) && (b & kBAie)) ||
                      ((flags_ & kCUf) && (b & kBUie));
    // The line is a pure function of flags and enables, so enabling a source whose flag is already
    // latched raises it at once.
    irq_.set(irqf);
    schedule();
}

void Ds1687::schedule() {
    // Wake up only for the next event that could raise the line; flags of
    // disabled sources are brought up to date lazily on access.
    clock_.cancel(event_);
    // While the line is high no event can raise it further. Reading control C or changing the
    // enables leads back here and books the next one.
    if (irq_.level() || !running()) return;
    const uint8_t b = ram_[kRegB];
    uint64_t when = UINT64_MAX;
    // An enabled alarm also wakes at each update, where the comparison is made, rather than at a
    // computed alarm time.
    if ((b & (kBUie | kBAie)) && !(b & kBSet)) when = next_update_;
    const uint64_t period = periodic_osc_cycles(ram_[kRegA] & kARateMask);
    if ((b & kBPie) && period) {
        // First time whose tick index exceeds last_tick_.
        const unsigned __int128 tick = (unsigned __int128)(last_tick_ + 1) * kSecond * period;
        // Rounds up, because waking a cycle early would find the tick index unchanged. With
        // last_tick_ 0 and rate select 6, this is 1/1024 second after origin_.
        const int64_t t = origin_ + static_cast<int64_t>((tick + kOscHz - 1) / kOscHz);
        if (t > 0 && static_cast<uint64_t>(t) < when) when = static_cast<uint64_t>(t);
    }
    if (when != UINT64_MAX) clock_.schedule(event_, when);
}

void Ds1687::event_fired(void* ctx) {
    Ds1687* d = static_cast<Ds1687*>(ctx);
    d->catch_up();
    d->update_irq();
}

uint8_t Ds1687::read_register(uint8_t index) {
    index &= 0x7f;
    catch_up();
    // Registers below 0x40 are the same in both banks, so control A stays reachable to switch
    // back.
    if (index >= 0x40 && (ram_[kRegA] & kABank1)) {
        switch (index) {
        case kExtCtrlA: return static_cast<uint8_t>((ext_[index - 0x40] & 0x3f) | (battery_good_ ? 0x80 : 0));
        // The data port goes through the address register, which does not advance after an access.
        case kExtRamData: return ext_ram_[ext_[kExtRamAddr - 0x40] & 0x7f];
        default: return ext_[index - 0x40];
        }
    }
    switch (index) {
    case kRegA: {
        // The subtraction cannot wrap, since catch_up() above has left next_update_ later than now
        // while the clock runs.
        const bool uip = running() && !(ram_[kRegB] & kBSet) && next_update_ - clock_.now() <= kUipWindow;
        return static_cast<uint8_t>((ram_[kRegA] & 0x7f) | (uip ? kAUip : 0));
    }
    case kRegC: {
        const uint8_t b = ram_[kRegB];
        uint8_t v = flags_;
        // The summary bit is computed from the flags before they are cleared; it is not stored in
        // flags_.
        if (((v & kCPf) && (b & kBPie)) || ((v & kCAf) && (b & kBAie)) || ((v & kCUf) && (b & kBUie)))
            v |= kCIrqf;
        flags_ = 0;  // reading C clears every flag and the interrupt
        update_irq();
        return v;
    }
    case kRegD: return battery_good_ ? kDVrt : 0;
    default: return ram_[index];
    }
}

void Ds1687::write_register(uint8_t index, uint8_t v) {
    index &= 0x7f;
    catch_up();
    if (index >= 0x40 && (ram_[kRegA] & kABank1)) {
        switch (index) {
        case kCentury:
        case kDateAlarm:
        case kExtCtrlB: ext_[index - 0x40] = v; break;
        case kExtCtrlA: ext_[index - 0x40] = v & 0x3f; break;  // VRT2, INCR read-only
        case kExtRamAddr: ext_[index - 0x40] = v & 0x7f; break;
        case kExtRamData: ext_ram_[ext_[kExtRamAddr - 0x40] & 0x7f] = v; break;
        default: break;  // ROM and reserved locations
        }
        update_irq();
        return;
    }
    switch (index) {
    case kRegA: {
        const bool was_running = running();
        const uint8_t old_rate = ram_[kRegA] & kARateMask;
        ram_[kRegA] = v & 0x7f;  // UIP is read-only
        // Leaving reset restarts the half-second phase. A rate change alone keeps the phase but
        // recounts last_tick_, since the index is measured in periods of the new length.
        if (running() && !was_running)
            restart_divider(clock_.now());
        else if ((v & kARateMask) != old_rate)
            last_tick_ = periodic_tick_index(clock_.now());
        break;
    }
    case kRegB:
        // SET and the update interrupt enable cannot be stored together; clearing SET later does
        // not bring the enable back.
        if (v & kBSet) v &= ~kBUie;  // setting SET clears UIE
        ram_[kRegB] = v;
        break;
    case kRegC:
    case kRegD: break;  // read-only
    default: ram_[index] = v; break;
    }
    update_irq();
}

uint32_t Ds1687::io_read(uint16_t port, unsigned size) {
    uint32_t v = 0;
    for (unsigned i = 0; i < size && i < 4; ++i) {
        const uint16_t p = static_cast<uint16_t>(port + i);
        // Only the data port reaches a register, so a 16-bit read at 0x72 returns 0xff in the low
        // byte and the selected register in the high byte. Reading control C this way also clears
        // its flags.
        const uint8_t b = p == kIndexPort + 1 ? read_register(index_) : 0xff;
        v |= uint32_t(b) << (8 * i);
    }
    return v;
}

void Ds1687::io_write(uint16_t port, unsigned size, uint32_t value) {
    // Bytes are handled in ascending port order, so one 16-bit write can select and store: 0x060b
    // at port 0x72 selects control B, then writes 0x06 to it.
    for (unsigned i = 0; i < size && i < 4; ++i) {
        const uint16_t p = static_cast<uint16_t>(port + i);
        const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
        if (p == kIndexPort)
            index_ = b & 0x7f;
        else if (p == kIndexPort + 1)
            write_register(index_, b);
    }
}

}  // namespace emu
