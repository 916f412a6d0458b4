/*
 * Emulates an OHCI host controller: its registers, its root hub ports and the walk over the
 * endpoint (ED) and transfer (TD) descriptors that the driver keeps in memory. Entering the
 * operational state starts frame(), which reschedules itself and serves control and bulk work,
 * then the periodic list, then control and bulk again, all out of the bit budget left_. Finished
 * TDs are chained on done_ and handed to the driver through the HCCA once the delay di_ has run
 * out. A failed DMA access sets halted_, which makes the walks unwind and ends the frames until a
 * reset. Ohci puts the core behind a PCI function.
 */
#include "dev/usb/ohci.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace emu::usb {

namespace {

// TD word 0.
constexpr uint32_t kRounding = 0x40000;
// Condition codes go into bits 28-31 of TD word 0. For a general TD, finish() halts the ED on any
// code but kCcNoError.
constexpr unsigned kCcNoError = 0, kCcToggle = 3, kCcStall = 4, kCcNoResponse = 5, kCcOverrun = 8,
                   kCcUnderrun = 9;
// ED word 0.
constexpr uint32_t kEdLowSpeed = 0x2000, kEdSkip = 0x4000, kEdIso = 0x8000;
// The lists are built by the driver and may form a ring, so both walks need a bound to let the
// frame end.
constexpr unsigned kMaxPeriodicEds = 256, kMaxIdleVisits = 256;
// Port status writes.
constexpr uint32_t kClearEnable = 0x1, kSetEnable = 0x2, kSetSuspend = 0x4, kClearSuspend = 0x8, kSetReset = 0x10,
                   kSetPower = 0x100, kClearPower = 0x200;

// Address of byte `off` of a general TD's buffer: past the first page it
// continues on the page of the buffer's last byte.
uint32_t buffer_at(uint32_t cbp, uint32_t be, uint32_t off) {
    // With cbp 0x1ff0, be 0x500f and off 0x18 the sum is 0x1008, past the first page, so the byte
    // is at 0x5008.
    const uint32_t in_page = (cbp & 0xfff) + off;
    if (in_page < 0x1000 || ((cbp ^ be) & ~0xfffu) == 0) return cbp + off;
    return (be & ~0xfffu) + (in_page - 0x1000);
}

uint32_t bytes_left(uint32_t cbp, uint32_t be) {
    // A null buffer pointer is a zero-length packet, as in a status stage.
    if (!cbp) return 0;
    if (((cbp ^ be) & ~0xfffu) == 0) return be >= cbp ? be - cbp + 1 : 0;
    // What is left of the first page plus the used part of the last: 0x1ff0 to 0x500f is 0x10 +
    // 0xf + 1 = 32 bytes.
    return (0x1000 - (cbp & 0xfff)) + (be & 0xfff) + 1;
}

int capture_status(unsigned cc) {
    switch (cc) {
    case kCcNoError: return PcapWriter::kOk;
    case kCcStall: return PcapWriter::kStall;
    case kCcOverrun: return PcapWriter::kOverflow;
    case kCcUnderrun: return PcapWriter::kShort;
    default: return PcapWriter::kNoResponse;
    }
}

}  // namespace

OhciCore::OhciCore(Clock& clock, DmaPort& dma, const OhciOptions& o)
    : clock_(clock),
      dma_(dma),
      o_(o),
      smm_(clock,
           [this] {
               // The firmware's answer to an ownership request: interrupts now go to the driver,
               // so the line may rise at once.
               control_ &= ~kIr;
               command_ &= ~kOcr;
               update_irq();
           }),
      reset_done_(clock, [this] { command_ &= ~kHcr; }) {
    for (unsigned p = 1; p <= std::clamp(o.ports, 1u, 15u); ++p)
        ports_.push_back(std::make_unique<DownstreamPort>(clock, *this, p));
    for (unsigned p : o.port_reset_stuck)
        if (p >= 1 && p <= ports_.size()) ports_[p - 1]->set_reset_stuck(true);
    frame_ev_.fn = frame_cb;
    frame_ev_.ctx = this;
    power_on();
}

OhciCore::~OhciCore() {
    // The event's context is this object, so it must not stay scheduled once the object is gone.
    clock_.cancel(frame_ev_);
    for (auto& p : ports_) p->unplug();
}

void OhciCore::power_on() {
    clock_.cancel(frame_ev_);
    smm_.cancel();
    reset_done_.cancel();
    // With a firmware model present the controller starts out owned by it, and the driver has to
    // ask for it through kOcr.
    control_ = o_.smm != OhciOptions::Smm::None ? kIr : 0;
    command_ = status_ = enable_ = hcca_ = 0;
    period_cur_ = ctrl_head_ = ctrl_cur_ = bulk_head_ = bulk_cur_ = done_ = 0;
    // 0x2edf is 11999; a frame lasts one more bit time than that, 12000 at 12 MHz, which is 1 ms.
    fm_interval_ = 0x2edf;
    periodic_start_ = 0;
    ls_threshold_ = 0x628;
    rh_a_ = static_cast<uint32_t>(ports_.size()) | kPsm | kOcpm | (10u << 24);
    // Bit 17 + n marks port n as switched on its own: two ports give 3 << 17 = 0x60000.
    rh_b_ = ((1u << ports_.size()) - 1) << 17;
    rh_status_ = 0;
    frame_ = 0;
    // 7 means that no delay is running; smaller values count frames until the done queue goes out.
    di_ = 7;
    halted_ = running_ = frt_ = false;
    traced_.clear();
    pending_.clear();
    iso_traced_.clear();
    for (auto& p : ports_) p->power_cycle();
    update_irq();
}

bool OhciCore::irq() const {
    // While kIr routes interrupts to the firmware, the line stays low whatever is pending.
    return !(control_ & kIr) && (enable_ & kMie) && (status_ & enable_ & (0x7f | kOc));
}

void OhciCore::update_irq() {
    const bool l = irq();
    // The listener hears of level changes alone, so this may be called after any change of state.
    if (l == irq_level_) return;
    irq_level_ = l;
    if (irq_fn_) irq_fn_(l);
}

uint64_t OhciCore::frame_cycles() const {
    // Bit times at 12 MHz converted to clock cycles; the floor of 1 keeps a frame from being
    // rescheduled at its own start.
    return std::max<uint64_t>(1, uint64_t((fm_interval_ & 0x3fff) + 1) * Clock::kCpuHz / 12'000'000);
}

uint32_t OhciCore::read(uint32_t off) {
    switch (off) {
    case kRevision: return o_.revision;
    case kControl: return control_;
    case kCommandStatus: return command_;
    case kInterruptStatus: return status_;
    case kInterruptEnable:
    case kInterruptDisable: return enable_;
    case kHcca: return hcca_;
    case kPeriodCurrentEd: return period_cur_;
    case kControlHeadEd: return ctrl_head_;
    case kControlCurrentEd: return ctrl_cur_;
    case kBulkHeadEd: return bulk_head_;
    case kBulkCurrentEd: return bulk_cur_;
    case kDoneHead: return done_;
    case kFmInterval: return fm_interval_;
    case kFmRemaining: {
        // With no frames running the count reads 0, along with the last toggle bit.
        if (!running_) return frt_ ? 0x80000000u : 0;
        // The counter is worked out from the time since the frame began: after 6000 bit times of a
        // default frame it reads 11999 - 6000 = 5999.
        const uint64_t bits = (clock_.now() - frame_start_) * 12'000'000 / Clock::kCpuHz;
        const uint32_t fi = fm_interval_ & 0x3fff;
        return (frt_ ? 0x80000000u : 0) | (bits >= fi ? 0 : static_cast<uint32_t>(fi - bits));
    }
    case kFmNumber: return frame_ & 0xffff;
    case kPeriodicStart: return periodic_start_;
    case kLsThreshold: return ls_threshold_;
    case kRhDescriptorA: return rh_a_;
    case kRhDescriptorB: return rh_b_;
    case kRhStatus: return rh_status_;
    default:
        if (off >= kRhPortStatus && off < kRhPortStatus + 4 * ports_.size() && !(off & 3)) {
            const DownstreamPort& p = *ports_[(off - kRhPortStatus) / 4];
            return p.status() | uint32_t(p.change()) << 16;
        }
        return 0;
    }
}

void OhciCore::write(uint32_t off, uint32_t v) {
    switch (off) {
    case kControl: set_state(v); break;
    case kCommandStatus:
        // The reset comes first because it rewrites command_; list-filled bits in the same write
        // are then added and survive.
        if (v & kHcr) software_reset();
        command_ |= v & (kClf | kBlf | kOcr);
        if (v & kOcr) {
            // If firmware owns the controller and is not set to answer, kOcr stays set after this.
            status_ |= kOc;
            // Nobody to hand over from: done at once.
            if (!(control_ & kIr)) command_ &= ~kOcr;
            else if (o_.smm == OhciOptions::Smm::Ok) smm_.in_us(kSmmAnswerUs);
        }
        break;
    // Writing 1 clears a status bit; bits written as 0 stay pending.
    case kInterruptStatus: status_ &= ~(v & (0x7f | kOc)); break;
    case kInterruptEnable: enable_ |= v & (0x7f | kOc | kMie); break;
    case kInterruptDisable: enable_ &= ~(v & (0x7f | kOc | kMie)); break;
    // The HCCA is aligned to 256 bytes, so the low byte reads back as 0.
    case kHcca: hcca_ = v & 0xffffff00; break;
    case kControlHeadEd: ctrl_head_ = v & ~0xfu; break;
    case kControlCurrentEd: ctrl_cur_ = v & ~0xfu; break;
    case kBulkHeadEd: bulk_head_ = v & ~0xfu; break;
    case kBulkCurrentEd: bulk_cur_ = v & ~0xfu; break;
    case kFmInterval: fm_interval_ = v & 0xffff3fff; break;
    case kPeriodicStart: periodic_start_ = v & 0x3fff; break;
    case kLsThreshold: ls_threshold_ = v & 0xfff; break;
    case kRhDescriptorA:
        // The port count in the low byte is read-only.
        rh_a_ = (rh_a_ & 0xff) | (v & (kPsm | kNps | kOcpm | kNocp | 0xff000000));
        apply_no_power_switching();
        break;
    case kRhDescriptorB: rh_b_ = v & 0xfffefffe; break;
    case kRhStatus:
        // Bit 0 switches power off and bit 16 on; a write with both ends with the power on.
        if (v & 0x1) global_power(false);
        if (v & 0x10000) global_power(true);
        if (v & 0x8000) rh_status_ |= 0x8000;
        if (v & 0x80000000) rh_status_ &= ~0x8000u;
        if (v & 0x20000) rh_status_ &= ~0x20000u;
        break;
    default:
        if (off >= kRhPortStatus && off < kRhPortStatus + 4 * ports_.size() && !(off & 3))
            write_port((off - kRhPortStatus) / 4, v);
        break;
    }
    // Status, enables and kIr can each move the interrupt line, so it is worked out again after
    // every write.
    update_irq();
}

bool OhciCore::port_power_switchable(unsigned n) const {
    // A port has its own switch when switching exists, is per port, and the port's mask bit is
    // set; otherwise global_power() controls it.
    if ((rh_a_ & kNps) || !(rh_a_ & kPsm)) return false;
    return rh_b_ & (1u << (17 + n));
}

void OhciCore::global_power(bool on) {
    if (rh_a_ & kNps) return;
    // Covers the ports that port_power_switchable() turns down, so each port answers to one kind
    // of power write.
    for (unsigned n = 0; n < ports_.size(); ++n)
        if (!(rh_a_ & kPsm) || !(rh_b_ & (1u << (17 + n)))) ports_[n]->set_power(on);
}

void OhciCore::apply_no_power_switching() {
    if (rh_a_ & kNps)
        for (auto& p : ports_) p->set_power(true);
}

void OhciCore::write_port(unsigned n, uint32_t v) {
    DownstreamPort& p = *ports_[n];
    const bool connected = p.status() & DownstreamPort::kConnection;
    // Disable comes before enable, so a write with both bits leaves a connected port to the later
    // enable.
    if (v & kClearEnable) p.disable();
    if (v & (kSetEnable | kSetSuspend | kSetReset)) {
        // On an empty port these only tell the driver there is no device.
        if (!connected) p.set_change(DownstreamPort::kCConnection);
        else {
            if (v & kSetEnable) p.enable();
            if (v & kSetSuspend) p.suspend();
            if (v & kSetReset) p.start_reset();
        }
    }
    if (v & kClearSuspend) p.resume();
    // Power bits for a port without its own switch are ignored.
    if ((v & kSetPower) && port_power_switchable(n)) p.set_power(true);
    if ((v & kClearPower) && port_power_switchable(n)) p.set_power(false);
    // The upper half clears change bits: 0x00100000 clears bit 4.
    p.clear_change(static_cast<uint16_t>((v >> 16) & 0x1f));
}

void OhciCore::port_changed(DownstreamPort&) {
    status_ |= kRhsc;
    update_irq();
}

void OhciCore::port_wakeup(DownstreamPort&) {
    // A wakeup matters in the suspended state alone; in the others the bus is not asleep.
    if ((control_ & kHcfs) != kStateSuspend) return;
    status_ |= kRd;
    // Without kRwe the state stays suspended, and the driver learns of the wakeup from kRd and
    // resumes the bus itself.
    if (control_ & kRwe) set_state((control_ & ~kHcfs) | kStateResume);
    update_irq();
}

void OhciCore::set_state(uint32_t v) {
    const uint32_t old = control_ & kHcfs;
    control_ = v & 0x7ff;
    const uint32_t now = control_ & kHcfs;
    // Drivers rewrite this register to switch lists on and off; going on from here would restart
    // the running frame.
    if (now == old) return;
    auto bus_suspend = [&](bool s) {
        for (auto& p : ports_)
            if (Device* d = p->reachable()) d->set_suspended(s);
    };
    switch (now) {
    case kStateReset:
        clock_.cancel(frame_ev_);
        // Entering the reset state is one of the ways out of a halt after a failed DMA access.
        running_ = halted_ = false;
        // Reset signalling on every port.
        for (auto& p : ports_) {
            p->disable();
            if (p->device() && (p->status() & DownstreamPort::kConnection)) p->device()->bus_reset();
        }
        break;
    case kStateOperational:
        // Devices are woken before the first frame can address them.
        bus_suspend(false);
        start_frames();
        break;
    case kStateResume:
        clock_.cancel(frame_ev_);
        // Resume signalling carries no frames; they start when the driver goes on to the
        // operational state.
        running_ = false;
        bus_suspend(false);
        break;
    case kStateSuspend:
        clock_.cancel(frame_ev_);
        running_ = false;
        bus_suspend(true);
        break;
    }
}

void OhciCore::software_reset() {
    clock_.cancel(frame_ev_);
    running_ = halted_ = false;
    // A software reset ends in suspend, not in the reset state, and leaves interrupt routing and
    // kRwc as they were.
    control_ = (control_ & (kIr | kRwc)) | kStateSuspend;
    status_ = enable_ = hcca_ = 0;
    period_cur_ = ctrl_head_ = ctrl_cur_ = bulk_head_ = bulk_cur_ = done_ = 0;
    // kHcr reads as 1 until reset_done_ fires; an ownership request under way is kept.
    command_ = (command_ & kOcr) | kHcr;
    fm_interval_ = 0x2edf;
    periodic_start_ = 0;
    ls_threshold_ = 0x628;
    frame_ = 0;
    di_ = 7;
    traced_.clear();
    pending_.clear();
    iso_traced_.clear();
    // control_ was set directly, without set_state(), so the devices have to be suspended here.
    for (auto& p : ports_)
        if (Device* d = p->reachable()) d->set_suspended(true);
    // With reset_stuck set nothing clears kHcr, and the driver sees a reset that does not finish.
    if (!o_.reset_stuck) reset_done_.in_us(kResetUs);
}

void OhciCore::start_frames() {
    running_ = true;
    frame_start_ = clock_.now();
    clock_.schedule(frame_ev_, clock_.now());
}

bool OhciCore::rd(uint32_t addr, void* out, size_t n) {
    // Once halted, accesses fail without touching memory, so callers up the chain just return.
    if (halted_) return false;
    if (dma_.dma_read(addr, out, n)) return true;
    unrecoverable();
    return false;
}

bool OhciCore::wr(uint32_t addr, const void* in, size_t n) {
    if (halted_) return false;
    if (dma_.dma_write(addr, in, n)) return true;
    unrecoverable();
    return false;
}

void OhciCore::unrecoverable() {
    halted_ = true;
    status_ |= kUe;
    update_irq();
}

bool OhciCore::fits(uint32_t bits) {
    if (left_ >= static_cast<int32_t>(bits)) return true;
    // Tells callers that a Visit::None comes from the bit budget and not from an empty list.
    out_of_time_ = true;
    return false;
}

void OhciCore::frame() {
    if (!running_ || halted_) return;
    frame_start_ = clock_.now();
    ++frames_;
    // The done queue goes back to the driver when its delay has run out
    // and the driver took the last one.
    if (di_ == 0) {
        // The driver clears kWdh when it has taken the last queue; writing sooner would overwrite
        // a head it has not read.
        if (done_ && !(status_ & kWdh)) {
            // TD addresses are 16-byte aligned, so bit 0 is free to say that other enabled
            // interrupts are pending too.
            const uint32_t other = (status_ & enable_ & ~kWdh & (0x7f | kOc)) ? 1 : 0;
            if (!wr32(hcca_ + 0x84, done_ | other)) return;
            done_ = 0;
            status_ |= kWdh;
            di_ = 7;
        }
    } else if (di_ != 7) {
        // A delay of 2 drops to 1 and then 0 in the next two frames, and the queue goes out in the
        // third.
        --di_;
    }
    const uint32_t old = frame_;
    frame_ = (frame_ + 1) & 0xffff;
    // Bit 15 flips twice per cycle, at 0x8000 and at 0, which lets the driver extend the 16-bit
    // frame number.
    if ((old ^ frame_) & 0x8000) status_ |= kFno;
    // The number is in memory before kSf is set, so a driver that reacts to kSf finds the new one.
    if (!wr32(hcca_ + 0x80, frame_)) return;
    status_ |= kSf;
    // Copying the toggle from the interval register shows the driver which interval this frame
    // uses.
    frt_ = fm_interval_ >> 31;
    left_ = static_cast<int32_t>((fm_interval_ & 0x3fff) + 1);
    out_of_time_ = false;

    // Control and bulk run until the remaining time falls to the periodic start; a start of 0 lets
    // them use the whole frame.
    nonperiodic(static_cast<int32_t>(periodic_start_ & 0x3fff));
    // Running out of time in the first part says nothing about the periodic list, which needs a
    // fresh flag.
    out_of_time_ = false;
    bool overrun = !halted_ && !periodic();
    if (std::find(o_.overrun_frames.begin(), o_.overrun_frames.end(), frame_) != o_.overrun_frames.end())
        overrun = true;
    if (overrun) {
        status_ |= kSo;
        // The overrun count is the two bits 16 and 17 and wraps from 3 to 0.
        command_ = (command_ & ~0x30000u) | ((((command_ >> 16) + 1) & 3) << 16);
    }
    out_of_time_ = false;
    // Whatever the periodic list left over goes to control and bulk.
    nonperiodic(0);
    // Counting from the frame's start keeps the frames evenly spaced.
    if (!halted_) clock_.schedule(frame_ev_, frame_start_ + frame_cycles());
    update_irq();
}

void OhciCore::nonperiodic(int32_t until) {
    // A ratio field of 0 to 3 gives one to four control visits for each bulk visit.
    const unsigned ratio = (control_ & kCbsr) + 1;
    unsigned idle = 0;
    // NAKs count as idle, so a frame in which every endpoint answers NAK ends after kMaxIdleVisits
    // visits in a row.
    auto note = [&](Visit v) { idle = v == Visit::Moved ? 0 : idle + 1; };
    while (left_ > until && !halted_ && !out_of_time_ && idle < kMaxIdleVisits) {
        bool any = false;
        for (unsigned i = 0; i < ratio && (control_ & kCle) && left_ > until && !out_of_time_; ++i) {
            const Visit v = visit_list(List::Control);
            if (v == Visit::None) break;
            any = true;
            note(v);
        }
        if ((control_ & kBle) && left_ > until && !halted_ && !out_of_time_) {
            const Visit v = visit_list(List::Bulk);
            if (v != Visit::None) {
                any = true;
                note(v);
            }
        }
        // Neither list had an ED to visit, so another round would find the same.
        if (!any) break;
    }
}

OhciCore::Visit OhciCore::visit_list(List l) {
    const bool control = l == List::Control;
    uint32_t& cur = control ? ctrl_cur_ : bulk_cur_;
    const uint32_t filled = control ? kClf : kBlf;
    if (cur == 0) {
        // A pass starts at the head only while the driver says the list
        // has work; finding a TD on the way keeps it going.
        if (!(command_ & filled)) return Visit::None;
        // Cleared at the start of a pass and set again by any visit that finds a TD; a pass
        // without one lets the list rest.
        command_ &= ~filled;
        cur = control ? ctrl_head_ : bulk_head_;
        if (cur == 0) return Visit::None;
    }
    const uint32_t at = cur;
    uint32_t ed[4];
    if (!rd(at, ed, 16)) return Visit::None;
    // The list moves on before the ED is served, so one busy endpoint cannot hold up those behind
    // it.
    cur = ed[3] & ~0xfu;
    const Visit v = general(at, ed, l);
    if (v == Visit::Nak || v == Visit::Moved) command_ |= filled;
    if (v == Visit::None && out_of_time_ && !halted_) {
        // The frame ended before this ED's next packet: the list still has
        // work, and the next frame goes on at this ED.
        cur = at;
        command_ |= filled;
    }
    // Visit::None tells nonperiodic() to stop, so it is kept for a halt or a spent frame;
    // otherwise the ED counts as idle.
    return v == Visit::None ? (halted_ || out_of_time_ ? Visit::None : Visit::Idle) : v;
}

bool OhciCore::periodic() {
    if (!(control_ & kPle)) return true;
    uint32_t head;
    // The HCCA begins with 32 list heads, one per frame in turn: frame 33 uses entry 1. A failed
    // read halts the controller and is not an overrun.
    if (!rd32(hcca_ + 4 * (frame_ & 31), head)) return true;
    uint32_t at = head & ~0xfu;
    for (unsigned n = 0; at && n < kMaxPeriodicEds && !halted_; ++n) {
        uint32_t ed[4];
        if (!rd(at, ed, 16)) return true;
        period_cur_ = at;
        bool overrun = false;
        if (ed[0] & kEdIso) {
            // Isochronous EDs stand at the end of the periodic list, so with them disabled the
            // walk can stop at the first.
            if (!(control_ & kIe)) break;
            isochronous(at, ed, overrun);
        } else if (general(at, ed, List::Periodic) == Visit::None && out_of_time_) {
            overrun = true;
        }
        // period_cur_ keeps the ED at which time ran out; it goes back to 0 when the walk ends
        // normally.
        if (overrun) return false;
        at = ed[3] & ~0xfu;
    }
    period_cur_ = 0;
    return true;
}

Device* OhciCore::find_device(uint8_t addr, bool low) {
    for (auto& p : ports_)
        if (Device* d = p->reachable())
            if (Device* r = d->route(addr)) return (r->speed() == Speed::Low) == low ? r : nullptr;
    return nullptr;
}

OhciCore::Visit OhciCore::general(uint32_t ed_at, uint32_t ed[4], List l) {
    // Bit 0 of the head pointer is the halt bit that finish() sets on an error; the driver has to
    // clear it.
    if ((ed[0] & (kEdSkip | kEdIso)) || (ed[2] & 1)) return Visit::Idle;
    Td td;
    td.at = ed[2] & ~0xfu;
    // Head equal to tail means an empty queue; the tail TD is a placeholder and is not read.
    if (td.at == (ed[1] & ~0xfu)) return Visit::Idle;
    uint32_t w[4];
    if (!rd(td.at, w, 16)) return Visit::None;
    td.w0 = w[0];
    td.cbp = w[1];
    td.next = w[2];
    td.be = w[3];
    const uint8_t fa = ed[0] & 0x7f, en = (ed[0] >> 7) & 0xf;
    const bool low = ed[0] & kEdLowSpeed;
    const uint32_t mps = (ed[0] >> 16) & 0x7ff;
    Pid pid;
    switch ((ed[0] >> 11) & 3) {
    case 1: pid = Pid::Out; break;
    case 2: pid = Pid::In; break;
    default: {
        // An ED direction of 0 or 3 leaves the choice to the TD, as control endpoints need for
        // their SETUP, data and status stages.
        const unsigned dp = (td.w0 >> 19) & 3;
        pid = dp == 0 ? Pid::Setup : dp == 1 ? Pid::Out : Pid::In;
        break;
    }
    }
    const unsigned t = (td.w0 >> 24) & 3;
    // Bit 1 of the TD's field says that bit 0 is the toggle: 2 forces DATA0, 3 forces DATA1.
    // Otherwise the toggle carried in the ED counts.
    bool toggle = (t & 2) ? (t & 1) : ((ed[2] >> 1) & 1);
    const uint32_t left = bytes_left(td.cbp, td.be);
    const uint32_t pkt = std::min(left, mps);
    // Checked before the device or the TD is touched, so the next frame can start this packet
    // afresh.
    if (!fits(cost(pkt, low))) return Visit::None;
    ++transactions_;
    // A TD may take many packets; the entry made at the first one keeps the full length and the
    // start time.
    if (pcap_ && !traced_.count(td.at)) traced_[td.at] = {left, clock_.now(), {}};

    // The packet size field has 11 bits, so a packet is at most 2047 bytes and fits.
    uint8_t buf[2048];
    auto move = [&](bool to_memory, uint32_t n) {
        // A packet may straddle the page end: 64 bytes from 0x1ff0 are 16 there and 48 on the
        // buffer's last page.
        const uint32_t first = std::min(n, 0x1000 - (td.cbp & 0xfff));
        if (to_memory)
            return wr(td.cbp, buf, first) && (first == n || wr(buffer_at(td.cbp, td.be, first), buf + first, n - first));
        return rd(td.cbp, buf, first) && (first == n || rd(buffer_at(td.cbp, td.be, first), buf + first, n - first));
    };
    Transaction x;
    x.pid = pid;
    x.ep = en;
    x.toggle = toggle;
    x.data = buf;
    x.len = pkt;
    // OUT and SETUP data must be in buf before the device sees the transaction.
    if (pid != Pid::In && pkt && !move(false, pkt)) return Visit::None;
    Device* dev = find_device(fa, low);
    const Reply r = dev ? dev->transact(x) : Reply::Silent;
    // An IN that brings no data costs the token and the handshake.
    spend(cost(pid != Pid::In ? pkt : r == Reply::Ack ? std::min<size_t>(x.len, 1023) : 0, low));

    unsigned ec = (td.w0 >> 26) & 3;
    auto word0 = [&](unsigned cc) {
        // Setting bit 25 makes the TD carry its own toggle from here on, so its next packet does
        // not fall back to the ED's.
        return (td.w0 & 0x00ffffffu) | cc << 28 | ec << 26 | (2u | (toggle ? 1u : 0u)) << 24;
    };
    auto finish = [&](unsigned cc, uint32_t cbp) {
        // The next pointer is replaced by the old done_, which chains the queue with the latest TD
        // first.
        const uint32_t back[3] = {word0(cc), cbp, done_};
        if (!wr(td.at, back, 12)) return Visit::None;
        done_ = td.at;
        // The ED moves on to the next TD, with the halt bit if this one failed and the toggle for
        // the packet that follows.
        const uint32_t head = (td.next & ~0xfu) | (cc ? 1u : 0u) | (toggle ? 2u : 0u);
        if (!wr32(ed_at + 8, head)) return Visit::None;
        ed[2] = head;
        const unsigned di = (td.w0 >> 21) & 7;
        // An error sends the queue back at the next chance; otherwise the shortest delay asked for
        // wins, and 7 asks for none.
        if (cc) di_ = 0;
        else if (di != 7 && di < di_) di_ = di;
        trace_done(l, td, ed[0], cc);
        return Visit::Moved;
    };
    auto progress = [&](uint32_t cbp) {
        // A good packet clears the error count, so just errors in a row add up to three.
        ec = 0;
        const uint32_t back[2] = {word0(kCcNoError), cbp};
        return wr(td.at, back, 8) ? Visit::Moved : Visit::None;
    };
    auto error = [&](unsigned cc) {
        // Three strikes retire the TD; until then the count shows.
        if (++ec >= 3) return finish(cc, td.cbp);
        return wr32(td.at, word0(cc)) ? Visit::Nak : Visit::None;
    };
    switch (r) {
    // A NAK leaves the TD as it was, to be tried again on a later visit.
    case Reply::Nak: return Visit::Nak;
    case Reply::Stall: return finish(kCcStall, td.cbp);
    case Reply::Silent: return error(kCcNoResponse);
    case Reply::Ack: break;
    }
    uint32_t n = pkt;
    if (pid == Pid::In) {
        n = static_cast<uint32_t>(x.len);
        // Checked before the copy, so a device that sends too much writes nothing to memory.
        if (n > pkt) return finish(kCcOverrun, td.cbp);
        // Data with the wrong toggle is dropped and the toggle kept, so the TD still waits for the
        // packet it expects.
        if (x.toggle != toggle) return error(kCcToggle);
        if (n && !move(true, n)) return Visit::None;
    }
    if (pcap_) {
        Traced& tr = traced_[td.at];
        tr.data.insert(tr.data.end(), buf, buf + n);
    }
    // Flipped after a good packet; finish() and progress() capture it by reference and write the
    // new value back.
    toggle = !toggle;
    const uint32_t rest = left - n;
    const uint32_t cbp = rest ? buffer_at(td.cbp, td.be, n) : 0;
    if (rest == 0) return finish(kCcNoError, 0);
    // A short IN packet ends the TD early, with cbp at the first unfilled byte. Without kRounding
    // that is an underrun and halts the ED.
    if (pid == Pid::In && n < mps) return finish((td.w0 & kRounding) ? kCcNoError : kCcUnderrun, cbp);
    return progress(cbp);
}

OhciCore::Visit OhciCore::isochronous(uint32_t ed_at, uint32_t ed[4], bool& overrun) {
    if ((ed[0] & kEdSkip) || (ed[2] & 1)) return Visit::Idle;
    const uint8_t fa = ed[0] & 0x7f, en = (ed[0] >> 7) & 0xf;
    const bool low = ed[0] & kEdLowSpeed, in = ((ed[0] >> 11) & 3) == 2;
    const uint32_t mps = (ed[0] >> 16) & 0x7ff;
    auto retire = [&](uint32_t at, uint32_t w0, unsigned cc, uint32_t next) {
        const uint32_t back[3] = {(w0 & 0x0fffffffu) | cc << 28, 0, done_};
        if (!wr32(at, back[0]) || !wr32(at + 8, back[2])) return false;
        done_ = at;
        // An isochronous ED keeps its toggle bit and is not halted, even when the TD ends with an
        // error.
        const uint32_t head = (next & ~0x1fu) | (ed[2] & 2);
        if (!wr32(ed_at + 8, head)) return false;
        ed[2] = head;
        const unsigned di = (w0 >> 21) & 7;
        if (cc) di_ = 0;
        else if (di != 7 && di < di_) di_ = di;
        iso_trace_done(at, ed[0]);
        return true;
    };
    // Wholly late ITDs go back at once; then at most one packet this frame.
    for (unsigned guard = 0; guard < 64; ++guard) {
        const uint32_t at = ed[2] & ~0x1fu;
        if (at == (ed[1] & ~0x1fu)) return Visit::Idle;
        uint32_t w[8];
        if (!rd(at, w, 32)) return Visit::None;
        uint16_t psw[8];
        // Words 4 to 7 hold eight 16-bit entries, one per packet: the start offset going in, the
        // status coming back.
        std::memcpy(psw, &w[4], 16);
        const uint16_t sf = w[0] & 0xffff;
        const unsigned fc = (w[0] >> 24) & 7;
        // The signed 16-bit difference survives the wrap: frame 2 less start frame 0xfffe is 4. A
        // negative result means the TD is not due yet.
        const int rel = static_cast<int16_t>(static_cast<uint16_t>(frame_ - sf));
        if (rel < 0) return Visit::Idle;
        const uint32_t page0 = w[1] & ~0xfffu, be = w[3];
        if (pcap_ && !iso_traced_.count(at)) {
            IsoTraced tr;
            tr.start_frame = sf;
            tr.first = clock_.now();
            for (unsigned k = 0; k <= fc; ++k) {
                const uint32_t s = psw[k] & 0x1fff;
                // A packet ends where the next begins, the last one at be. With be 0x50ff on a
                // second page the end is 0x10ff + 1 = 0x1100.
                const uint32_t e = k == fc ? ((((be ^ w[1]) & ~0xfffu) ? 0x1000u : 0u) | (be & 0xfff)) + 1
                                           : (psw[k + 1] & 0x1fffu);
                tr.requested.push_back(e > s ? e - s : 0);
                tr.packets.push_back({-18, 0, 0});  // not accessed
            }
            iso_traced_[at] = std::move(tr);
        }
        if (rel > static_cast<int>(fc)) {
            if (!retire(at, w[0], kCcOverrun, w[2])) return Visit::None;
            // The next TD may be due in this very frame, so it is looked at now.
            continue;
        }
        const unsigned k = static_cast<unsigned>(rel);
        const uint32_t s13 = psw[k] & 0x1fff;
        const uint32_t end13 = k == fc ? ((((be ^ w[1]) & ~0xfffu) ? 0x1000u : 0u) | (be & 0xfff)) + 1
                                       : (psw[k + 1] & 0x1fffu);
        // 1023 bytes is the largest isochronous packet at full speed; offsets that run backwards
        // give an empty one.
        const uint32_t size = end13 > s13 ? std::min<uint32_t>(end13 - s13, 1023) : 0;
        if (!fits(cost(size, low))) {
            overrun = true;
            return Visit::None;
        }
        ++transactions_;
        // Bit 12 of an offset picks the page: clear is the first page, set is the page of be.
        auto addr = [&](uint32_t o13) { return ((o13 & 0x1000) ? (be & ~0xfffu) : page0) | (o13 & 0xfff); };
        uint8_t buf[2048];
        auto move = [&](bool to_memory, uint32_t n) {
            // A packet that starts on the second page cannot cross again.
            const uint32_t first = (s13 & 0x1000) ? n : std::min(n, 0x1000 - s13);
            if (to_memory)
                return wr(addr(s13), buf, first) && (first == n || wr(addr(0x1000), buf + first, n - first));
            return rd(addr(s13), buf, first) && (first == n || rd(addr(0x1000), buf + first, n - first));
        };
        Transaction x;
        x.pid = in ? Pid::In : Pid::Out;
        x.ep = en;
        x.iso = true;
        x.data = buf;
        x.len = size;
        if (!in && size && !move(false, size)) return Visit::None;
        Device* dev = find_device(fa, low);
        unsigned cc = kCcNoError;
        uint32_t n = 0;
        // Isochronous packets are not retried; any answer but Ack is noted for this packet and the
        // TD goes on.
        if (!dev || dev->transact(x) != Reply::Ack) {
            cc = kCcNoResponse;
        } else if (in) {
            n = static_cast<uint32_t>(x.len);
            if (n > size || n > mps) cc = kCcOverrun, n = size;
            if (n && !move(true, n)) return Visit::None;
        }
        spend(cost(in ? n : size, low));
        // The code is in the top four bits and the IN length below: 192 good bytes give 0x00c0, no
        // answer gives 0x5000.
        const uint16_t status = static_cast<uint16_t>(cc << 12 | (in ? n : 0));
        if (!wr(at + 16 + 2 * k, &status, 2)) return Visit::None;
        if (pcap_) {
            IsoTraced& tr = iso_traced_[at];
            uint32_t off = 0;
            // The data of all packets is stored end to end, so a packet's offset is the sum of the
            // lengths before it.
            for (const auto& p : tr.packets) off += p.length;
            tr.packets[k] = {cc ? -71 : 0, off, in ? n : size};
            if (in) tr.data.insert(tr.data.end(), buf, buf + n);
            else tr.data.insert(tr.data.end(), buf, buf + size);
        }
        // The TD goes to the done queue after its last packet; until then it stays at the head for
        // the following frames.
        if (k == fc && !retire(at, w[0], kCcNoError, w[2])) return Visit::None;
        return Visit::Moved;
    }
    return Visit::Idle;
}

// Reads through dma_ and not rd(), so a failure here does not halt the controller for the sake of
// a capture.
bool OhciCore::pcap_setup_bytes(const Td& td, uint8_t* out) {
    // The request the SETUP TD carries, read again from its buffer.
    return td.cbp && bytes_left(td.cbp, td.be) == 8 && dma_.dma_read(td.cbp, out, 8);
}

void OhciCore::trace_done(List l, const Td& td, uint32_t ed0, unsigned cc) {
    if (!pcap_) return;
    auto it = traced_.find(td.at);
    if (it == traced_.end()) return;
    Traced tr = std::move(it->second);
    // The driver reuses TD addresses, so a stale entry would mix the next transfer's bytes with
    // these.
    traced_.erase(it);
    const uint8_t fa = ed0 & 0x7f, en = (ed0 >> 7) & 0xf;
    unsigned dir = (ed0 >> 11) & 3;
    if (dir == 0 || dir == 3) dir = (td.w0 >> 19) & 3;  // 0 SETUP, 1 OUT, 2 IN
    const uint64_t now = clock_.now();
    if (l == List::Control || en == 0) {
        // SETUP, data and status TDs of a control transfer meet under this key: address 5,
        // endpoint 0 is 0x50.
        const uint16_t key = static_cast<uint16_t>(fa << 4 | en);
        if (dir == 0) {
            uint8_t setup[8] = {};
            if (pcap_setup_bytes(td, setup) && cc != 0) {
                // The SETUP itself failed: the transfer ends here.
                pcap_->control(o_.bus, fa, setup, {}, capture_status(cc), tr.first, now);
                pending_.erase(key);
            } else if (cc == 0 && tr.data.size() == 8) {
                Pending p;
                std::memcpy(p.setup, tr.data.data(), 8);
                p.t = tr.first;
                pending_[key] = std::move(p);
            }
            return;
        }
        auto p = pending_.find(key);
        // Without a recorded SETUP there is no request to attach this TD to.
        if (p == pending_.end()) return;
        const bool dir_in = p->second.setup[0] & 0x80;
        const uint16_t wlength = static_cast<uint16_t>(p->second.setup[6] | p->second.setup[7] << 8);
        // A TD in the request's own direction is data; the opposite direction, or a request
        // without data, is the status stage.
        const bool data_stage = wlength > 0 && (dir == 2) == dir_in;
        // Good data is collected and the record waits for the status stage; a failed data TD ends
        // the transfer and is written below.
        if (data_stage && cc == 0) {
            p->second.data.insert(p->second.data.end(), tr.data.begin(), tr.data.end());
            return;
        }
        if (data_stage && cc != 0) p->second.data.insert(p->second.data.end(), tr.data.begin(), tr.data.end());
        pcap_->control(o_.bus, fa, p->second.setup, p->second.data, capture_status(cc), p->second.t, now);
        pending_.erase(p);
        return;
    }
    const PcapWriter::Type type = l == List::Bulk ? PcapWriter::kBulk : PcapWriter::kInterrupt;
    // Bulk and interrupt transfers get one record per TD, with the length asked for beside the
    // bytes moved.
    pcap_->transfer(type, o_.bus, fa, static_cast<uint8_t>(en | (dir == 2 ? 0x80 : 0)), tr.requested, tr.data,
                    capture_status(cc), tr.first, now);
}

void OhciCore::iso_trace_done(uint32_t at, uint32_t ed0) {
    if (!pcap_) return;
    auto it = iso_traced_.find(at);
    if (it == iso_traced_.end()) return;
    const IsoTraced& tr = it->second;
    const bool in = ((ed0 >> 11) & 3) == 2;
    pcap_->iso(o_.bus, ed0 & 0x7f, static_cast<uint8_t>(((ed0 >> 7) & 0xf) | (in ? 0x80 : 0)), tr.start_frame,
               tr.requested, tr.packets, tr.data, tr.first, clock_.now());
    // Erased last, because tr refers into the map.
    iso_traced_.erase(it);
}

PciFunction::Ids Ohci::ids(const OhciOptions& o) {
    Ids i;
    i.vendor = o.vendor;
    i.device = o.product;
    i.revision = o.pci_revision;
    i.class_code = 0x0c0310;  // serial bus, USB, OHCI
    i.int_pin = 1;
    return i;
}

Ohci::Ohci(DeviceContext& ctx, const OhciOptions& o)
    : PciFunction(ids(o)), dma_(*this, ctx.pci_dma), core_(ctx.clock, dma_, o) {
    define_bar(0, BarKind::Mem32, 0x1000);
    core_.set_irq_listener([this](bool level) { set_intx(level); });
}

Ohci::~Ohci() = default;

void Ohci::reset() {
    core_.power_on();
    PciFunction::reset();
}

uint32_t Ohci::bar_read(unsigned bar, uint32_t off, unsigned size) {
    // The core knows whole words, so a narrower read shifts its bytes down: offset 2 shifts by 16.
    const uint32_t v = core_.read(off & ~3u) >> (8 * (off & 3));
    // A 4-byte read skips the mask, whose shift by 32 would be undefined.
    return size == 4 ? v : v & ((1u << (8 * size)) - 1);
}

void Ohci::bar_write(unsigned bar, uint32_t off, unsigned size, uint32_t v) {
    // The registers take whole words only.
    if (size == 4 && !(off & 3)) core_.write(off, v);
}

std::string Ohci::stats_line() const {
    char b[160];
    std::snprintf(b, sizeof b, "ohci%u: %" PRIu64 " frames, %" PRIu64 " transactions, %" PRIu64 " capture records",
                  index, core_.frames(), core_.transactions(),
                  pcap_ ? pcap_->records() : uint64_t{0});
    return b;
}

}  // namespace emu::usb
