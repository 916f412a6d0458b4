// The SATA PHY port model: link bring-up after COMRESET, what SStatus
// shows for each kind of port, SError's write-one-to-clear bits.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dev/ide/ata_drive.h"
#include "dev/ide/ide_channel.h"
#include "dev/ide/sata_phy.h"
#include "dev/tests/model_buses.h"

namespace emu {
namespace {

// One emulated port per test. Members are destroyed in reverse order, so the PHY goes before the
// drive and channel it was built on, and the clock they share goes last.
struct Port {
    Clock clock;
    BlankDisk disk;
    IdeChannel ch{nullptr};
    std::unique_ptr<AtaDrive> drive;
    std::unique_ptr<SataPhy> phy;

    // The drive is on the channel before the PHY is built, so the power-up link sequence starts
    // with the device already present. Without a drive the channel stays empty and drive stays
    // null.
    Port(bool with_drive, const SataPhy::Options& o) {
        if (with_drive) {
            drive = std::make_unique<AtaDrive>(clock, disk, AtaDriveConfig{}, 0);
            ch.attach_drive(0, drive.get());
        }
        phy = std::make_unique<SataPhy>(clock, ch, o);
    }
    // Moves time forward and then runs whatever has come due, so a register read straight after
    // the call sees the result of those events.
    void wait_us(uint64_t us) {
        clock.advance(Clock::us_to_cycles(us));
        clock.run_due();
    }
    uint32_t sstatus() const { return phy->read(SataPhy::Reg::SStatus); }
    uint32_t serror() const { return phy->read(SataPhy::Reg::SError); }
    // The driver's interface reset: DET = 1, then released.
    void comreset() {
        // 0x301 is DET = 1 (COMRESET) in the low nibble, no speed limit in bits 4-7, and 3 in bits
        // 8-11, which bars the low-power states.
        phy->write(SataPhy::Reg::SControl, 0x301);
        wait_us(50);
        phy->write(SataPhy::Reg::SControl, 0x300);
    }
};

TEST(SataPhy, StatusAfterResetByKindOfPort) {
    struct Case {
        const char* what;
        bool drive;
        unsigned speed;
        bool stuck;
        uint32_t scontrol_spd;  // SControl SPD cap written with the reset
        // Expected value by nibble: DET lowest, then negotiated speed, then power state. 0x123 is
        // a device with the link up (3), generation 2, interface active (1).
        uint32_t sstatus;
    };
    // The link speed is the lower of the drive's speed and the SPD cap, with 0 for no cap: speed 3
    // capped at 1 shows 0x113, speed 2 capped at 3 still shows 0x123. A stuck port stays at DET 1
    // but shows 0 when no drive is there to be detected.
    const Case cases[] = {
        {"no drive", false, 2, false, 0, 0x000},
        {"gen 1", true, 1, false, 0, 0x113},
        {"gen 2", true, 2, false, 0, 0x123},
        {"gen 3", true, 3, false, 0, 0x133},
        {"gen 3 capped at gen 1", true, 3, false, 1, 0x113},
        {"cap above the drive's speed", true, 2, false, 3, 0x123},
        {"stuck at DET 1", true, 3, true, 0, 0x001},
        {"stuck without a drive", false, 3, true, 0, 0x000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SataPhy::Options o;
        o.speed = c.speed;
        o.det_stuck = c.stuck;
        Port p(c.drive, o);
        // The shift binds tighter than the OR, so a cap of 1 writes 0x311 here and 0x310 for the
        // release.
        p.phy->write(SataPhy::Reg::SControl, 0x301 | c.scontrol_spd << 4);
        p.wait_us(50);
        p.phy->write(SataPhy::Reg::SControl, 0x300 | c.scontrol_spd << 4);
        p.wait_us(o.link_us);
        EXPECT_EQ(p.sstatus(), c.sstatus);
        // Only DET = 3 counts as up. The stuck port's DET = 1, device seen but no link, must
        // report false.
        EXPECT_EQ(p.phy->link_up(), (c.sstatus & 0xf) == 3);
    }
}

TEST(SataPhy, LinkComesUpTheConfiguredTimeAfterRelease) {
    SataPhy::Options o;
    o.link_us = 300000;
    Port p(true, o);
    p.wait_us(300000);
    EXPECT_EQ(p.sstatus() & 0xf, 3u) << "the link comes up at power-up as after a release";

    p.phy->write(SataPhy::Reg::SControl, 0x301);
    EXPECT_EQ(p.sstatus(), 0u) << "COMRESET held drops the link";
    // Longer than link_us on purpose: a timer started when COMRESET was asserted, and not at its
    // release, would have brought the link up by now.
    p.wait_us(400000);
    EXPECT_EQ(p.sstatus(), 0u) << "no link while COMRESET is held, however long";
    p.phy->write(SataPhy::Reg::SControl, 0x300);
    // One microsecond short of the 300000 configured, then the last one, which pins the exact
    // moment of the change.
    p.wait_us(299999);
    EXPECT_EQ(p.sstatus() & 0xf, 0u);
    p.wait_us(1);
    EXPECT_EQ(p.sstatus() & 0xf, 3u);
    // Writes that leave DET at 0 do not disturb a link that is up.
    p.phy->write(SataPhy::Reg::SControl, 0x000);
    // Neither write goes from DET = 1 to 0, so no new link sequence may start.
    p.phy->write(SataPhy::Reg::SControl, 0x300);
    EXPECT_EQ(p.sstatus() & 0xf, 3u);
}

TEST(SataPhy, ComresetResetsTheDriveWhichPostsItsSignature) {
    Port p(true, SataPhy::Options{});
    // The first link-up has to finish, so that what follows is caused by the COMRESET and not by
    // power-up.
    p.wait_us(SataPhy::kDefaultLinkUs);
    // Leave something in the task file that only a reset clears.
    p.ch.write_cmd(2, 1, 0x55);
    p.ch.write_cmd(4, 1, 0xaa);
    p.comreset();
    // Offset 7 is the status register. No link time has passed since the release, so the reset is
    // still under way.
    EXPECT_TRUE(p.ch.read_cmd(7, 1) & AtaDrive::kBsy) << "the drive is busy resetting";
    p.wait_us(SataPhy::kDefaultLinkUs);
    EXPECT_FALSE(p.ch.read_cmd(7, 1) & AtaDrive::kBsy);
    // The ATA signature: sector count 1, LBA 1, cylinder 0.
    EXPECT_EQ(p.ch.read_cmd(2, 1), 0x01u);
    EXPECT_EQ(p.ch.read_cmd(3, 1), 0x01u);
    EXPECT_EQ(p.ch.read_cmd(4, 1), 0x00u);
    EXPECT_EQ(p.ch.read_cmd(5, 1), 0x00u);
}

TEST(SataPhy, OfflineAndBack) {
    Port p(true, SataPhy::Options{});
    p.wait_us(SataPhy::kDefaultLinkUs);
    p.phy->write(SataPhy::Reg::SControl, 0x304);
    EXPECT_EQ(p.sstatus(), 4u);
    // Offline has no timeout: ten link times later DET still reads 4.
    p.wait_us(10 * SataPhy::kDefaultLinkUs);
    EXPECT_EQ(p.sstatus(), 4u);
    p.phy->write(SataPhy::Reg::SControl, 0x300);
    // Leaving offline goes through the no-link state and the full link time, just as a COMRESET
    // release does.
    EXPECT_EQ(p.sstatus(), 0u);
    p.wait_us(SataPhy::kDefaultLinkUs);
    EXPECT_EQ(p.sstatus(), 0x123u);
}

TEST(SataPhy, SErrorBitsFollowTheLinkAndClearByWritingOnes) {
    Port p(true, SataPhy::Options{});
    // No time has passed since construction, so the link has not come up and nothing has been
    // recorded.
    EXPECT_EQ(p.serror(), 0u);
    p.wait_us(SataPhy::kDefaultLinkUs);
    const uint32_t up = SataPhy::kErrPhyRdyChange | SataPhy::kErrExchanged;
    EXPECT_EQ(p.serror(), up);
    p.phy->write(SataPhy::Reg::SError, SataPhy::kErrExchanged);
    EXPECT_EQ(p.serror(), SataPhy::kErrPhyRdyChange) << "only the bits written as ones clear";
    p.phy->write(SataPhy::Reg::SError, 0);
    EXPECT_EQ(p.serror(), SataPhy::kErrPhyRdyChange);
    p.phy->write(SataPhy::Reg::SError, 0xffffffff);
    EXPECT_EQ(p.serror(), 0u);
    // Asserting COMRESET drops the link within the write itself, without the clock moving.
    // kErrExchanged stays clear, because going down sets the PhyRdy bit alone.
    p.phy->write(SataPhy::Reg::SControl, 0x301);
    EXPECT_EQ(p.serror(), SataPhy::kErrPhyRdyChange) << "the link going down is a PhyRdy change";
    p.phy->write(SataPhy::Reg::SStatus, 0xffffffff);
    EXPECT_EQ(p.sstatus(), 0u) << "SStatus is read-only";
}

TEST(SataPhy, ControlReadsBackItsTwelveBitsAndPowerUpClearsIt) {
    Port p(true, SataPhy::Options{});
    // Only the low twelve bits are kept: 0xfffff320 reads back as 0x320. DET is 0 in that value,
    // so the write starts no interface reset.
    p.phy->write(SataPhy::Reg::SControl, 0xfffff320);
    EXPECT_EQ(p.phy->read(SataPhy::Reg::SControl), 0x320u);
    p.phy->reset();
    EXPECT_EQ(p.phy->read(SataPhy::Reg::SControl), 0u);
    EXPECT_EQ(p.serror(), 0u);
}

TEST(SataPhy, SpeedOutsideOneToThreeIsClamped) {
    SataPhy::Options o;
    o.speed = 9;
    Port p(true, o);
    // The clamp shows in the PHY's own options; the local o still holds 9.
    EXPECT_EQ(p.phy->options().speed, 3u);
    p.wait_us(o.link_us);
    EXPECT_EQ(p.sstatus(), 0x133u);
}

}  // namespace
}  // namespace emu
