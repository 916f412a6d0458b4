// Virtual time for the board.  Time is counted in CPU cycles; the CPU core
// charges one cycle per executed instruction (plus whatever extra cost the
// bus charges for device accesses).  Device models derive every timing from
// now() and schedule events for the moments their state changes; nothing in
// the emulator reads the host clock except the optional real-time pacing of
// the run loop.  Single-threaded: only the emulation thread touches it.
#pragma once

#include <cstdint>

namespace emu {

class Clock {
public:
    // Nominal SA-110 core clock.  The DC21285 fclk (50 MHz by default) is
    // derived from it by the host-bridge model.
    static constexpr uint64_t kCpuHz = 200'000'000;

    struct Event {
        uint64_t when = 0;
        void (*fn)(void* ctx) = nullptr;
        void* ctx = nullptr;
        // Managed by the clock.
        Event* next = nullptr;
        bool queued = false;
    };

    uint64_t now() const { return now_; }

    // The CPU charges executed cycles; the run loop may also jump ahead
    // (idle skipping).  Time never goes backwards.
    void advance(uint64_t cycles) { now_ += cycles; }
    void advance_to(uint64_t t) {
        if (t > now_) now_ = t;
    }

    // (Re)schedules e at absolute time `when`; an event already queued is
    // moved.  Events at equal times fire in the order they were scheduled.
    void schedule(Event& e, uint64_t when);
    void cancel(Event& e);

    // Earliest queued event time, or UINT64_MAX.
    uint64_t next_deadline() const { return head_ ? head_->when : UINT64_MAX; }

    // Fires every event whose time has come, in time order.  A callback may
    // schedule further events (including at the current time).
    void run_due();
    // Lets `us` microseconds pass, each event firing at its own time.
    void run_for_us(uint64_t us) {
        const uint64_t end = now_ + us_to_cycles(us);
        while (next_deadline() <= end) {
            advance_to(next_deadline());
            run_due();
        }
        advance_to(end);
    }

    static constexpr uint64_t ns_to_cycles(uint64_t ns) { return ns * (kCpuHz / 1'000'000) / 1000; }
    static constexpr uint64_t us_to_cycles(uint64_t us) { return us * (kCpuHz / 1'000'000); }

private:
    uint64_t now_ = 0;
    Event* head_ = nullptr;
};

}  // namespace emu
