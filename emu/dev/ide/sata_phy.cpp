/*
 * Models a SATA port's link as a small state machine driven by SControl writes and one clock
 * event. Releasing DET schedules on_link(), which raises the link if a drive is present by then;
 * asserting reset or offline cancels that event and drops the link. SStatus is computed on each
 * read from this state, while SError accumulates changes until the host clears them.
 */
#include "dev/ide/sata_phy.h"

namespace emu {

namespace {
constexpr unsigned kDetReset = 1, kDetOffline = 4;
constexpr uint32_t kControlBits = 0xfff;
}  // namespace

SataPhy::SataPhy(Clock& clock, IdeChannel& ch, const Options& opt) : clock_(clock), ch_(ch), opt_(opt) {
    if (opt_.speed < 1) opt_.speed = 1;
    if (opt_.speed > 3) opt_.speed = 3;
    ev_.fn = on_link;
    ev_.ctx = this;
    reset();
}

// The event holds a raw pointer to this object, so it must not fire after destruction.
SataPhy::~SataPhy() { clock_.cancel(ev_); }

void SataPhy::reset() {
    scontrol_ = 0;
    serror_ = 0;
    up_ = false;
    start_link();
}

void SataPhy::start_link() {
    released_ = true;
    clock_.schedule(ev_, clock_.now() + Clock::us_to_cycles(opt_.link_us));
}

void SataPhy::drop_link() {
    clock_.cancel(ev_);
    released_ = false;
    // Cancelling a link that never came up records no change.
    if (up_) serror_ |= kErrPhyRdyChange;
    up_ = false;
}

void SataPhy::on_link(void* ctx) {
    auto* p = static_cast<SataPhy*>(ctx);
    // The drive may have been placed after the release.
    if (!p->released_ || !p->drive_present() || p->opt_.det_stuck) return;
    p->up_ = true;
    p->serror_ |= kErrPhyRdyChange | kErrExchanged;
}

uint32_t SataPhy::read(Reg r) const {
    switch (r) {
    case Reg::SStatus: {
        if (det_control() == kDetOffline) return kDetOffline;
        if (up_) {
            unsigned spd = opt_.speed;
            const unsigned cap = (scontrol_ >> 4) & 0xf;
            // A cap can only lower the speed: speed 3 with SControl 0x10 reads as 0x113.
            if (cap != 0 && cap < spd) spd = cap;
            return 0x100u | spd << 4 | 3u;
        }
        return released_ && drive_present() && opt_.det_stuck ? 1u : 0u;
    }
    case Reg::SError: return serror_;
    case Reg::SControl: return scontrol_;
    }
    return 0;
}

void SataPhy::write(Reg r, uint32_t v) {
    switch (r) {
    case Reg::SStatus: return;
    case Reg::SError: serror_ &= ~v; return;
    case Reg::SControl: {
        const unsigned before = det_control();
        scontrol_ = v & kControlBits;
        const unsigned det = det_control();
        if (det == kDetReset || det == kDetOffline) {
            // Repeating the same DET value neither drops the link nor resets the drive again.
            if (before != det) {
                drop_link();
                // COMRESET is the drive's hardware reset (and the shadow
                // registers the host keeps for it).
                if (det == kDetReset) ch_.reset();
            }
        } else if (before == kDetReset || before == kDetOffline) {
            start_link();
        }
        return;
    }
    }
}

}  // namespace emu
