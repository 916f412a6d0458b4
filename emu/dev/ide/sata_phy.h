// The PHY of one Serial ATA port as a host controller exposes it: the
// SStatus, SError and SControl registers of the Serial ATA register layout,
// with the port's single drive on an IdeChannel (unit 0) behind it.  Chip
// models place the three registers wherever their window puts them and
// forward the 32-bit accesses here.
//
//   SStatus  (read-only)  bits 0-3 DET: 0 no device or link not yet up,
//            1 device present but no communication, 3 link up, 4 PHY
//            offline; bits 4-7 SPD: negotiated generation (0 none,
//            1 1.5 Gb/s, 2 3.0 Gb/s, 3 6.0 Gb/s); bits 8-11 IPM: 1 active
//            while the link is up, else 0.
//   SError   bits the PHY sets as the link changes: 0x00010000 (N, PhyRdy
//            changed) at every link up or down, 0x04000000 (X, device
//            exchanged) when a link comes up; writing ones clears them.
//   SControl bits 0-11 read back as written.  DET (bits 0-3) = 1 holds
//            COMRESET: the link drops and the drive is reset; writing DET
//            = 0 releases it and the link comes up `link_us` later when a
//            drive is there.  DET = 4 takes the PHY offline; leaving it
//            starts the link like a release.  SPD (bits 4-7), when not 0,
//            caps the negotiated generation.
//
// A drive placed with `det_stuck` answers the out-of-band signals but never
// finishes speed negotiation: DET stays at 1 after a release.  The task-file
// ports stay reachable whatever the link does: drivers look at DET before
// they touch them.  At power-up the link comes up as after a release.
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "dev/ide/ide_channel.h"

namespace emu {

class SataPhy {
public:
    enum class Reg : uint8_t { SStatus, SError, SControl };
    static constexpr uint32_t kErrPhyRdyChange = 0x00010000u;
    static constexpr uint32_t kErrExchanged = 0x04000000u;
    static constexpr uint64_t kDefaultLinkUs = 2000;

    struct Options {
        unsigned speed = 2;               // the generation drive and port agree on: 1, 2 or 3
        uint64_t link_us = kDefaultLinkUs;  // COMRESET release to link up
        bool det_stuck = false;           // the drive never finishes negotiation
    };

    // `ch` carries the port's drive as unit 0; both outlive the PHY.
    SataPhy(Clock& clock, IdeChannel& ch, const Options& opt);
    ~SataPhy();
    SataPhy(const SataPhy&) = delete;
    SataPhy& operator=(const SataPhy&) = delete;

    // Power-up: SControl 0, SError 0, the link coming up as after a release.
    void reset();

    uint32_t read(Reg r) const;
    void write(Reg r, uint32_t v);

    bool link_up() const { return up_; }
    const Options& options() const { return opt_; }

private:
    static void on_link(void* ctx);
    void start_link();
    void drop_link();
    bool drive_present() const { return ch_.drive(0) != nullptr; }
    unsigned det_control() const { return scontrol_ & 0xf; }

    Clock& clock_;
    IdeChannel& ch_;
    Options opt_;
    Clock::Event ev_;
    uint32_t scontrol_ = 0;
    uint32_t serror_ = 0;
    bool up_ = false;
    bool released_ = false;  // COMRESET released, PHY online
};

}  // namespace emu
