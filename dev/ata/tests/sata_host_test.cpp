// The SATA PHY reset against a fake SControl/SStatus register pair whose
// link state follows the virtual clock, the speed names, and the drive
// types that device signatures name.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/ata/satavar.h"
#include "sys/clock_intr.h"
#include "sys/device.h"
#include "sys/systm.h"
#include "tests/host/host_autoconf.h"
#include "tests/host/host_kernel.h"

namespace {

// Drives sata_reset_interface, sata_speed and sata_interpret_sig with no hardware behind them. The
// fixture puts phy_read and phy_write into a bus tag, and both work on the fake_phy that the
// global phy points to. Writes are stored with their time, and the release write starts the
// countdown to link-up. The tests then compare results, read counts, elapsed virtual time and
// console text, so changing a delay in the reset changes the expected numbers.
constexpr bus_space_handle_t SCONTROL = 8, SSTATUS = 0;

struct fake_phy {
    bool sleeping = false;  // time from the tick counter, else from delay()
    // Start points of the two clocks, sampled by reset() just before the call, so now_ms() counts
    // from the start of that reset.
    unsigned long us0 = 0;
    int ticks0 = 0;
    // DET before the link comes up, the time it comes up (ms after the
    // interface reset is released, which is 50 ms before the first read;
    // < 0: never), and the SStatus then.
    uint32_t det_before = 0;
    int up_at_ms = -1;
    uint32_t sstatus_up = 0x113;  // DET 3, 1.5Gb/s
    int released_at = -1;          // ms when 0x300 was written
    std::vector<std::pair<uint32_t, int>> writes;  // value, ms
    int reads = 0;

    // Converts the elapsed part of the chosen clock to milliseconds. Reading the clock that the
    // reset does not advance would leave the time at 0, and a delayed link would never come up.
    int now_ms() const {
        return sleeping ? (hardclock_ticks - ticks0) * 1000 / hz
                        : static_cast<int>((host::delay_total_us - us0) / 1000);
    }
};

fake_phy* phy;

uint32_t phy_read(void*, bus_space_handle_t h, bus_size_t) {
    EXPECT_EQ(h, SSTATUS);
    phy->reads++;
    // Both times must be set before the link can rise. With release at 50 and up_at_ms 300, reads
    // return det_before until the clock shows 350.
    if (phy->released_at >= 0 && phy->up_at_ms >= 0 && phy->now_ms() - phy->released_at >= phy->up_at_ms)
        return phy->sstatus_up;
    return phy->det_before;
}

void phy_write(void*, bus_space_handle_t h, bus_size_t, uint32_t v) {
    EXPECT_EQ(h, SCONTROL);
    phy->writes.push_back({v, phy->now_ms()});
    // The reset value 0x301 does not match here, so the countdown starts at release and not when
    // the reset is asserted.
    if (v == SControl_IPM_NONE) phy->released_at = phy->now_ms();
}

class Sata : public ::testing::Test {
protected:
    void SetUp() override {
        phy = &p;
        tag.bs_cookie = &p;
        tag.bs_r_4 = phy_read;
        tag.bs_w_4 = phy_write;
        // The two names differ so that the expected text shows which device a message was printed
        // for: the controller in the reset test, the bus in the signature test.
        strcpy(ctl_dev.dv_xname, "fakesata0");
        strcpy(bus_dev.dv_xname, "atabus3");
        atac.dev = &ctl_dev;
        ch.atac = &atac;
        ch.channel = 1;
        boothowto |= AB_VERBOSE;
        host::console_take();
        host::delay_total_us = 0;
    }
    void TearDown() override {
        atabus_free_drives(&ch);
        phy = nullptr;
    }
    uint32_t reset(int flags) {
        // CMDF_WAIT, or the absence of CMDF_POLL, selects the tick clock; CMDF_POLL alone selects
        // the delay() total.
        p.sleeping = (flags & CMDF_WAIT) != 0 || (flags & CMDF_POLL) == 0;
        p.us0 = host::delay_total_us;
        p.ticks0 = hardclock_ticks;
        return sata_reset_interface(&ch, &tag, SCONTROL, SSTATUS, flags);
    }

    fake_phy p;
    struct bus_space tag = {};
    struct device ctl_dev = {}, bus_dev = {};
    struct ata_controller atac = {};
    struct ata_channel ch = {};
};

// The counts follow from a first read at 100 ms and 10 ms between reads. A link up at 350 is seen
// by read 26, since 100 + 25 * 10 = 350; with no device, 100 reads each followed by a wait end at
// 1100. The result is the low four bits of the last SStatus, so 0x122 gives 2.
TEST_F(Sata, InterfaceResetWritesThenWaitsForTheLink) {
    struct {
        const char* what;
        int flags;
        uint32_t det_before;
        int up_at_ms;
        uint32_t sstatus_up;
        uint32_t result;
        int reads;
        int elapsed_ms;
        std::string msg;
    } const cases[] = {
        {"link after 300 ms", CMDF_POLL, 0, 300, 0x123, 3, 26, 350,
         "fakesata0 port 1: device present, speed: 3.0Gb/s\n"},
        {"link after 300 ms, sleeping", CMDF_WAIT, 0, 300, 0x133, 3, 26, 350,
         "fakesata0 port 1: device present, speed: 6.0Gb/s\n"},
        {"no device", CMDF_POLL, 0, -1, 0, 0, 100, 1100, ""},
        {"device without communication", CMDF_POLL, 1, -1, 0, 1, 600, 6100,
         "fakesata0 port 1: device connected, but communication not established\n"},
        {"communication after 2 s", CMDF_POLL, 1, 2000, 0x113, 3, 195, 2050,
         "fakesata0 port 1: device present, speed: 1.5Gb/s\n"},
        {"PHY offline", CMDF_POLL, 4, -1, 0, 4, 100, 1100, "fakesata0 port 1: PHY offline\n"},
        {"unknown DET", CMDF_POLL, 0x122, -1, 0, 2, 100, 1100, "fakesata0 port 1: unknown SStatus: 0x00000122\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Assigning in place keeps the global pointer valid and clears the write log, read count
        // and release time of the previous case.
        p = fake_phy{};
        p.det_before = c.det_before;
        p.up_at_ms = c.up_at_ms;
        p.sstatus_up = c.sstatus_up;
        host::console_take();
        EXPECT_EQ(reset(c.flags), c.result);
        EXPECT_EQ(p.reads, c.reads);
        EXPECT_EQ(p.now_ms(), c.elapsed_ms);
        EXPECT_EQ(host::console_take(), c.msg);
        // 0, then 0x301 (reset), 50 ms later 0x300 (released).
        const std::vector<std::pair<uint32_t, int>> writes = {{0, 0}, {0x301, 0}, {0x300, 50}};
        EXPECT_EQ(p.writes, writes);
    }
}

// The speed is the second hex digit of SStatus: 0x153 gives 5 and 0x1f3 gives 15, both without a
// name.
TEST_F(Sata, SpeedNames) {
    struct {
        uint32_t sstatus;
        const char* name;
    } const cases[] = {{0x003, "no negotiated speed"}, {0x113, "1.5Gb/s"}, {0x123, "3.0Gb/s"},
                       {0x133, "6.0Gb/s"},             {0x153, "<unknown 5>"}, {0x1f3, "<unknown 15>"}};
    for (const auto& c : cases) EXPECT_STREQ(sata_speed(c.sstatus), c.name);
}

TEST_F(Sata, SignaturesNameDriveTypes) {
    struct {
        const char* what;
        // With 0 the call itself must allocate records up to the one it needs: port 3 gives 4
        // drives, a port multiplier 16. An existing array is never grown.
        int existing;  // drives already allocated (0: none)
        int port;
        uint32_t sig;
        int ndrives;
        int index;
        uint8_t type;
        std::string msg;
    } const cases[] = {
        {"disk", 0, 0, 0x00000101, 1, 0, DRVT_ATA, ""},
        {"packet device, any low half", 0, 0, 0xeb14ffff, 1, 0, DRVT_ATAPI, ""},
        {"packet device", 0, 0, 0xeb140101, 1, 0, DRVT_ATAPI, ""},
        {"port multiplier on drive 15", 0, 0, 0x96690101, 16, 15, DRVT_PM, ""},
        {"enclosure bridge ignored", 0, 0, 0xc33c0101, 1, 0, DRVT_NONE, "atabus3: port 0 is SEMB, ignored\n"},
        {"nothing attached", 0, 0, 0xffffffff, 1, 0, DRVT_NONE, ""},
        {"unknown: a disk", 0, 0, 0x12345678, 1, 0, DRVT_ATA,
         "atabus3: Unrecognized signature 0x12345678 on port 0. Assuming it's a disk.\n"},
        {"later port of a fresh channel", 0, 3, 0x00000101, 4, 3, DRVT_ATA, ""},
        {"port within the array", 2, 1, 0x00000101, 2, 1, DRVT_ATA, ""},
        // No record to write: refused, the array left as it is.
        {"port multiplier, short array", 2, 0, 0x96690101, 2, 0, DRVT_NONE,
         "atabus3: port 0: no drive record for signature 0x96690101\n"},
        {"port past a short array", 1, 3, 0x00000101, 1, 0, DRVT_NONE,
         "atabus3: port 3: no drive record for signature 0x00000101\n"},
    };
    ch.atabus = &bus_dev;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the array of the previous case, as its size would otherwise decide whether the
        // next signature is accepted.
        atabus_free_drives(&ch);
        if (c.existing > 0) { ASSERT_EQ(atabus_alloc_drives(&ch, c.existing), 0); }
        host::console_take();
        sata_interpret_sig(&ch, c.port, c.sig);
        // Must stop the test on a mismatch, because the next line indexes the array by a position
        // that relies on this size.
        ASSERT_EQ(ch.ndrives, c.ndrives);
        EXPECT_EQ(ch.drives[c.index].drive_type, c.type);
        for (int i = 0; i < ch.ndrives; i++)
            if (i != c.index) { EXPECT_EQ(ch.drives[i].drive_type, DRVT_NONE) << i; }
        EXPECT_EQ(host::console_take(), c.msg);
    }
}

}  // namespace
