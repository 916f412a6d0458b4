// The SCSI and ATAPI buses over the emulator's target core: printable
// identification, the quirk-table matcher and the type names; the ATAPI
// bus's attach lines and quirks; the SCSI bus's settle, probe (qualifiers,
// versions, LUN scan, capabilities, transfer-mode reports) and control
// device.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dev/scsipi/atapiconf.h"
#include "dev/scsipi/scsiconf.h"
#include "dev/scsipi/scsipi_ioctl.h"
#include "kern/kern_physio_internal.h"
#include "dev/scsipi/scsipiconf.h"
#include "sys/buf.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/clock_intr.h"
#include "sys/conf.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/poll.h"
#include "sys/uio.h"
#include "sys/workqueue.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"
#include "tests/host/scsi_target_adapter.h"

// The buses are tested with no peripheral driver but the tests' own: the
// drivers that take periphs of every kind (st, uk) are left out.
extern "C" {
// The weak reference makes the address null when the driver is not linked in, so buses_alone() can
// test it and the program links either way.
extern struct cfattach st_scsibus_ca __attribute__((weak));
extern struct cfattach uk_ca __attribute__((weak));
}

namespace {

// Once, from the fixtures (the host threads exist by then).
void buses_alone() {
    // Both detaches are expected to return 0, which holds just once per process, so later fixtures
    // must return early here. The attachments have to be gone before an adapter attaches, or st
    // and uk could claim periphs that the tests expect to go unclaimed or to reach tkeep.
    static bool done;
    if (done) return;
    done = true;
    prop_test_init();
    config_init();
    if (&st_scsibus_ca != nullptr) { EXPECT_EQ(config_cfattach_detach("st", &st_scsibus_ca), 0); }
    if (&uk_ca != nullptr) { EXPECT_EQ(config_cfattach_detach("uk", &uk_ca), 0); }
}

}  // namespace

namespace {

using emu::scsi::LunConfig;
using scsi_test::Bus;
using scsi_test::TargetAdapter;
using Type = emu::scsi::LunConfig::Type;

// The buffer is filled with 'X' and not zeroed, so a result that was not terminated, or was cut in
// the wrong place, shows up as stray characters. The field length is passed explicitly because
// INQUIRY fields are not terminated and some cases hold NUL bytes.
std::string strvis(const std::string& field, int dlen = 33) {
    std::vector<char> out(static_cast<size_t>(dlen) + 1, 'X');
    scsipi_strvis(out.data(), dlen, field.data(), static_cast<int>(field.size()));
    return std::string(out.data());
}

TEST(ScsipiStrvis, TrimsEscapesAndNeverOverflows) {
    struct Case {
        std::string field;
        int dlen;
        std::string want;
    };
    // dlen counts the terminator. For "AB\x01CD" the escape turns one byte into four: "AB\001" is
    // 6 characters plus the NUL, so 7 is the smallest dlen that shows it. With 6 the output stops
    // at "AB", and the following "CD" is not pulled forward. Literals such as "A\x07" "B" are
    // split because a hex escape would otherwise swallow the B.
    const Case cases[] = {
        {std::string("  ABC\xff  ", 8), 33, "ABC"},
        {std::string("A\\B     ", 8), 33, "A\\\\B"},
        {std::string("A\x07" "B     ", 8), 33, "A\\007B"},
        {std::string("\0\0  X Y \xff\0", 10), 33, "X Y"},  // inner blanks stay
        {std::string("        ", 8), 33, ""},
        {"ABCDEFGH", 5, "ABCD"},          // the terminator always fits
        {"AB\x01" "CD", 6, "AB"},         // an escape that does not fit whole is left out
        {"AB\x01" "CD", 7, "AB\\001"},
        {"A\\BC", 3, "A"},                // so is a doubled backslash
        {"\x80\x7f", 33, "\\200\x7f"},
    };
    for (const Case& c : cases) EXPECT_EQ(strvis(c.field, c.dlen), c.want) << c.field;
    // With room for one byte, only the terminator may be written.
    char one[1] = {'X'};
    scsipi_strvis(one, 1, "ABC", 3);
    EXPECT_EQ(one[0], '\0');
}

// The pattern has to be the first member: scsipi_inqmatch is given just the table's base, the row
// count and the row size, and so finds a pattern at the start of every row. The caller casts the
// result back to Row to reach the quirks.
struct Row {
    struct scsipi_inqpattern pattern;
    uint32_t quirks;
};

TEST(ScsipiInqmatch, LongestPrefixWinsAndTiesKeepTheFirst) {
    // Priorities follow from 2 plus the lengths of the matched strings. Row 5 would score 2 + 8 +
    // 8 = 18 and beat the rest, but its removable flag is 1 and the device's is 0, so it drops
    // out.
    const Row rows[] = {
        {{0, 0, "ACME    ", "", ""}, 1},
        {{0, 0, "ACME    ", "WIDGET", ""}, 2},   // longer: wins
        {{0, 0, "ACME    ", "WIDGEX", ""}, 3},
        {{0, 0, "ACME    ", "WIDGET", ""}, 4},   // a tie with row 2
        {{0, 1, "ACME    ", "WIDGET  ", ""}, 5}, // removable only
        {{5, 0, "", "", ""}, 6},
    };
    // As in INQUIRY data: fixed fields, not terminated.
    const char inq[] = "ACME    WIDGET          1.00";
    // The three pointers lead into one buffer at the INQUIRY field offsets: vendor 8 bytes,
    // product 16, revision 4. The matcher must therefore stop at the row string's length and not
    // look for a NUL in the device's.
    struct scsipi_inqpattern dev = {0, 0, inq, inq + 8, inq + 24};
    int pri = -1;
    auto* best = static_cast<const Row*>(scsipi_inqmatch(&dev, rows, 6, sizeof(Row), &pri));
    ASSERT_NE(best, nullptr);
    // Rows 2 and 4 both score 16. A later row has to be strictly better to replace the best so
    // far, so table order decides between equal patterns.
    EXPECT_EQ(best->quirks, 2u);
    EXPECT_EQ(pri, 2 + 8 + 6);
    dev.type = 5;
    best = static_cast<const Row*>(scsipi_inqmatch(&dev, rows, 6, sizeof(Row), &pri));
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best->quirks, 6u);
    EXPECT_EQ(pri, 2);  // empty strings match anything
    dev.type = 1;
    // With type 1 no row fits. The priority is expected to be written back as 0, and not left at
    // the 2 of the call before.
    EXPECT_EQ(scsipi_inqmatch(&dev, rows, 6, sizeof(Row), &pri), nullptr);
    EXPECT_EQ(pri, 0);
    // A row's vendor string may run on into the product field.
    const Row tape_rows[] = {{{1, 1, "TANDBERG TDC 36", "", ""}, 7}};
    // The row's vendor string is 15 characters, longer than the 8-byte vendor field. It matches
    // because the device's vendor pointer runs straight on into "TDC 3600", so the comparison
    // crosses the field border; the score is 2 + 15 = 17.
    const char tape[] = "TANDBERG TDC 3600       -06:";
    struct scsipi_inqpattern tape_dev = {1, 1, tape, tape + 8, tape + 24};
    best = static_cast<const Row*>(scsipi_inqmatch(&tape_dev, tape_rows, 1, sizeof(Row), &pri));
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(pri, 2 + 15);
    // A terminated device string shorter than the row's is no match (and
    // no read past its end).
    const struct scsipi_inqpattern shortdev = {0, 0, "ACME", "", ""};
    // Only the first row is offered. Its vendor is "ACME" padded with blanks to 8, while the
    // device string ends after 4 characters, so the comparison must end at that NUL.
    EXPECT_EQ(scsipi_inqmatch(&shortdev, rows, 1, sizeof(Row), &pri), nullptr);
}

TEST(ScsipiDtype, NamesEveryType) {
    // The unnamed numbers are taken from beside the named ones: 16 and 18 surround 17, and 30
    // stands just before 31, which has a name of its own. An index that is off by one would
    // therefore show.
    const std::pair<int, const char*> want[] = {
        {0, "disk"}, {1, "tape"}, {5, "cdrom"}, {10, "graphic arts pre-press"}, {11, "graphic arts pre-press"},
        {13, "enclosure services"}, {15, "optical card r/w"}, {16, "unknown"}, {17, "object-based storage"},
        {18, "unknown"}, {30, "unknown"}, {31, "no device"},
    };
    for (auto [type, name] : want) EXPECT_STREQ(scsipi_dtype(type), name) << type;
}

// ---- The ATAPI bus.

struct AtapiBus : ::testing::Test {
    // The console is emptied last, so that output from the detaches or from an earlier test cannot
    // satisfy or spoil a text check in this one.
    void SetUp() override {
        buses_alone();
        (void)host::console_take();
    }
};

// The serial is fixed because the ATAPI attach line prints it between the model and the revision;
// the tests vary only the three fields that the quirk rows look at.
LunConfig cd_config(const std::string& vendor, const std::string& product, const std::string& revision) {
    LunConfig cfg = scsi_test::lun_config(Type::Cd);
    cfg.vendor = vendor;
    cfg.product = product;
    cfg.revision = revision;
    cfg.serial = "EMUCD0000001";
    return cfg;
}

// Without a KeepDriver in scope nothing matches the drive. The bus still prints the
// identification, with "not configured" at its end, and then gives the periph up, so looking it up
// yields null even while the bus stays attached.
TEST_F(AtapiBus, ADriveWithoutADriverIsNotConfiguredAndForgotten) {
    TargetAdapter a(Bus::Atapi, 2);
    scsi_test::MemMedium medium(64 * 2048);
    a.add(0, 0, cd_config("SORVIK", "EMULATED CD-ROM", "1.0"), &medium);
    ASSERT_NE(a.attach(), nullptr);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("atapibus0 at tscsi0: 2 targets\n"), std::string::npos) << text;
    EXPECT_NE(text.find("atapibus0 drive 0: <SORVIK EMULATED CD-ROM, EMUCD0000001, 1.0> cdrom removable"
                        " not configured\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(a.periph(0), nullptr);
    EXPECT_EQ(a.detach(), 0);
}

// A driver of the test's own at "atapibus", keeping what it was offered.
uint32_t offered_quirks;
// Takes whatever the bus offers, so whether a unit attaches depends on the bus code alone.
int keep_match(device_t, struct cfdata*, void*) { return 1; }
// Storing self in periph_dev ties the periph to its driver instance. The newline ends the attach
// line that autoconfiguration began, as this driver has nothing to add to it.
void keep_attach(device_t, device_t self, void* aux) {
    auto* sa = static_cast<struct scsipibus_attach_args*>(aux);
    sa->sa_periph->periph_dev = self;
    offered_quirks = sa->sa_periph->periph_quirks;
    aprint_normal("\n");
}
int keep_detach(device_t, int) { return 0; }
struct cfdriver keep_cd = {{}, {}, nullptr, "tkeep", DEVCLASS_OTHER, 0, nullptr};
struct cfattach keep_ca = {"tkeep", {}, 0, DEVF_PRIV_ALLOC, keep_match, keep_attach, keep_detach, nullptr, nullptr, nullptr};
const struct cfparent under_atapibus = {"atapibus", "atapibus", DEVUNIT_ANY};
const struct cfparent under_scsibus = {"scsibus", "scsibus", DEVUNIT_ANY};
// Locators of -1 are wildcards. The atapibus row needs one for the drive, the scsibus row two for
// target and LUN, which is why the rows cannot share an array.
int keep_atapi_loc[1] = {-1};
int keep_scsi_loc[2] = {-1, -1};
// CFSTATE_STAR lets one row be used for any number of units, numbered from 0 as they attach; that
// gives tkeep0 and tkeep1 in the tests with two devices. The row of nulls ends the table.
struct cfdata keep_rows[] = {
    {"tkeep", "tkeep", 0, CFSTATE_STAR, keep_atapi_loc, 0, &under_atapibus},
    {"tkeep", "tkeep", 0, CFSTATE_STAR, keep_scsi_loc, 0, &under_scsibus},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};

// Registers the test driver for the length of a scope. The attachment needs its driver and the
// config rows need both, so the destructor undoes the three steps in reverse. Declare it ahead of
// the TargetAdapter: the adapter is then destroyed first, while the driver its children use is
// still registered.
struct KeepDriver {
    KeepDriver() {
        EXPECT_EQ(config_cfdriver_attach(&keep_cd), 0);
        EXPECT_EQ(config_cfattach_attach("tkeep", &keep_ca), 0);
        EXPECT_EQ(config_cfdata_attach(keep_rows, 0), 0);
    }
    ~KeepDriver() {
        EXPECT_EQ(config_cfdata_detach(keep_rows), 0);
        EXPECT_EQ(config_cfattach_detach("tkeep", &keep_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&keep_cd), 0);
    }
};

TEST_F(AtapiBus, QuirkRowsMatchModelAndRevision) {
    struct Case {
        const char* vendor;
        const char* product;
        const char* revision;
        uint32_t quirks;
    };
    // The revision decides for the CR-574: 1.02 and 1.06 have the quirk, 1.05 does not. The last
    // row is in no quirk entry and shows the base value that every ATAPI drive here gets,
    // PQ_ONLYBIG alone.
    const Case cases[] = {
        {"MATSHITA", "CR-574", "1.06", PQ_NOCAPACITY},
        {"MATSHITA", "CR-574", "1.05", 0},
        {"MATSHITA", "CR-574", "1.02", PQ_NOCAPACITY},
        {"NEC", "                CD-ROM DRIVE:273", "4.21", PQ_NOTUR},  // blanks inside the model count
        {"GCD-R580B", "", "1.00", PQ_LITTLETOC},
        {"HITACHI", "CDR-7730", "0008a", PQ_NOSENSE},
        {"SORVIK", "EMULATED CD-ROM", "1.0", 0},
    };
    KeepDriver keep;
    for (const Case& c : cases) {
        TargetAdapter a(Bus::Atapi, 2);
        scsi_test::MemMedium medium(16 * 2048);
        a.add(1, 0, cd_config(c.vendor, c.product, c.revision), &medium);
        // A sentinel. If keep_attach did not run in this round, the comparison below fails instead
        // of passing on the previous round's quirks.
        offered_quirks = 0xdeadbeef;
        ASSERT_NE(a.attach(), nullptr);
        struct scsipi_periph* p = a.periph(1);
        ASSERT_NE(p, nullptr) << c.vendor;
        EXPECT_EQ(offered_quirks, PQ_ONLYBIG | c.quirks) << c.vendor << " " << c.product << " " << c.revision;
        const std::string text = host::console_take();
        // The unit is 0 although the drive is 1: units are numbered by attachment, and each round
        // detaches its drive before the next one attaches.
        EXPECT_NE(text.find("tkeep0 at atapibus0 drive 1: <"), std::string::npos) << text;
        EXPECT_EQ(a.detach(), 0);
        EXPECT_EQ(a.periph(1), nullptr);  // the child's going freed it
    }
}

TEST_F(AtapiBus, TypeNoDeviceStillPrintsItsAttachLine) {
    TargetAdapter a(Bus::Atapi, 2);
    // Device type 31 with the default qualifier. The ATAPI bus announces it, whereas the SCSI bus
    // drops the same kind of unit without a line.
    LunConfig cfg = scsi_test::lun_config(Type::Unknown, {{"dtype", "31"}});
    scsi_test::MemMedium medium;
    a.add(0, 0, cfg, &medium);
    ASSERT_NE(a.attach(), nullptr);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("> no device fixed not configured\n"), std::string::npos) << text;
}

// ---- The SCSI bus.

struct ScsiBus : ::testing::Test {
    void SetUp() override {
        buses_alone();
        (void)host::console_take();
    }
};

TEST_F(ScsiBus, SettlesThenProbesAndReportsWhatNoDriverTakes) {
    TargetAdapter a(Bus::Scsi, 8, 8);
    a.add(0, 0, Type::Disk);
    a.add(2, 0, Type::Tape);
    // The settle time is measured with the clock ticks the kernel itself counts. Two seconds are 2
    // * hz ticks, and the scan can only add to that, hence the lower bound.
    const int ticks_before = hardclock_ticks;
    ASSERT_NE(a.attach(), nullptr);
    EXPECT_GE(hardclock_ticks - ticks_before, 2 * hz);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("scsibus0 at tscsi0: 8 targets, 8 luns per target\n"), std::string::npos) << text;
    EXPECT_NE(text.find("scsibus0: waiting 2 seconds for devices to settle...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("scsibus0 target 0 lun 0: <SORVIK, EMULATED DISK, 1.0> disk fixed not configured\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("scsibus0 target 2 lun 0: <SORVIK, EMULATED TAPE, 1.0> tape removable not configured\n"),
              std::string::npos)
        << text;
    // LUN 1 of target 0 answered qualifier 3 and ended the target's scan.
    std::vector<int> luns_asked;
    // 0x12 is INQUIRY. Only that opcode is counted, because the probe may send a LUN other
    // commands too.
    for (const auto& r : a.requests)
        if (r.target == 0 && r.cdb[0] == 0x12) luns_asked.push_back(r.lun);
    EXPECT_EQ(luns_asked, (std::vector<int>{0, 1}));
    // The adapter's own ID is never probed.
    for (const auto& r : a.requests) EXPECT_NE(r.target, 7);
}

}  // namespace

namespace {

// INQUIRY allocation lengths a unit was asked with.
std::vector<int> inquiry_lengths(TargetAdapter& a, int target, int lun = 0) {
    // Byte 4 of a six-byte INQUIRY is its allocation length. The log of the unit itself is read,
    // in order, so a short request followed by a long one comes out as {36, 74}.
    std::vector<int> out;
    for (const auto& e : a.log(target, lun))
        if (!e.cdb.empty() && e.cdb[0] == 0x12) out.push_back(e.cdb[4]);
    return out;
}
// Gives the LUNs in the order they were asked. Consecutive INQUIRYs to one LUN, such as the short
// and the long form, collapse into one entry, so the result shows the path of the scan and not the
// number of commands.
std::vector<int> luns_asked(TargetAdapter& a, int target) {
    std::vector<int> out;
    for (const auto& r : a.requests)
        if (r.target == target && r.cdb[0] == 0x12 && (out.empty() || out.back() != r.lun)) out.push_back(r.lun);
    return out;
}

TEST_F(ScsiBus, TheLongInquiryIsAskedForWhenThereIsMoreExceptFromOneDevice) {
    struct Case {
        const char* inquiry;
        const char* vendor;
        std::vector<int> lengths;
    };
    // The key sets how many bytes the unit has to give, and the additional length counts those
    // after byte 4: 37 bytes give 32, 38 give 33. Above 32 the probe asks again with 74 bytes.
    // ES-6600 returns 38 as well, yet must be asked just once.
    const Case cases[] = {
        {"37", "SORVIK", {36}},           // additional length 32
        {"38", "SORVIK", {36, 74}},       // 33
        {"38", "ES-6600", {36}},          // the device that answers it badly
        {"96", "SORVIK", {36, 74}},
    };
    for (const Case& c : cases) {
        TargetAdapter a(Bus::Scsi);
        // Skips the two-second settle delay, which would otherwise be spent in each round.
        a.set_nosettle(true);
        a.add(0, 0, Type::Disk, {{"inquiry", c.inquiry}, {"vendor", c.vendor}});
        ASSERT_NE(a.attach(), nullptr);
        EXPECT_EQ(inquiry_lengths(a, 0), c.lengths) << c.inquiry << " " << c.vendor;
    }
}

TEST_F(ScsiBus, QualifiersAndVersionsDecideTheLunScan) {
    struct Case {
        const char* what;
        emu::scsi::LunKeys keys;
        const char* vendor;
        const char* product;
        const char* revision;
        std::vector<int> luns;  // asked at target 0
        bool attached;          // an attach line for LUN 0
    };
    // {0, 1} means the scan went on past LUN 0 and ended at LUN 1, which does not exist.
    // Qualifiers 1 and 3 end it at LUN 0 with no attach line. Version 0 also ends it there, but
    // the unit is still announced; only a quirk row that matches the full model and revision lets
    // the scan go on, as A00 against B00 shows.
    const Case cases[] = {
        {"SCSI-5 device", {}, "SORVIK", "EMULATED DISK", "1.0", {0, 1}, true},
        {"qualifier 1", {{"qualifier", "1"}}, "SORVIK", "EMULATED DISK", "1.0", {0}, false},
        {"qualifier 3", {{"qualifier", "3"}}, "SORVIK", "EMULATED DISK", "1.0", {0}, false},
        {"vendor qualifier", {{"qualifier", "4"}}, "SORVIK", "EMULATED DISK", "1.0", {0, 1}, true},
        {"version 0", {{"version", "0"}}, "SORVIK", "EMULATED DISK", "1.0", {0}, true},
        {"version 0, row 44", {{"version", "0"}}, "EMULEX  ", "MD21/S2     ESDI", "A00", {0, 1}, true},
        {"version 0, row 42", {{"version", "0"}}, "ADAPTEC ", "ACB-4000", "", {0, 1}, true},
        {"version 0, row 44's model, other revision", {{"version", "0"}}, "EMULEX  ", "MD21/S2     ESDI", "B00",
         {0}, true},
    };
    for (const Case& c : cases) {
        TargetAdapter a(Bus::Scsi, 8, 8);
        a.set_nosettle(true);
        LunConfig cfg = scsi_test::lun_config(Type::Disk, c.keys);
        cfg.vendor = c.vendor;
        cfg.product = c.product;
        cfg.revision = c.revision;
        scsi_test::MemMedium m(64 * 512);
        a.add(0, 0, cfg, &m);
        ASSERT_NE(a.attach(), nullptr);
        EXPECT_EQ(luns_asked(a, 0), c.luns) << c.what;
        const std::string text = host::console_take();
        // No driver is registered, so the line looked for is the "not configured" one. It is
        // evidence that the unit got as far as being offered to drivers.
        EXPECT_EQ(text.find("scsibus0 target 0 lun 0: <") != std::string::npos, c.attached) << c.what << "\n" << text;
    }
}

TEST_F(ScsiBus, AVendorQualifiedTypeNoDeviceIsNamed) {
    TargetAdapter a(Bus::Scsi);
    a.set_nosettle(true);
    // The first INQUIRY byte holds the qualifier in its top three bits and the type in the low
    // five. This unit answers 4 << 5 | 31 = 0x9f, the next one plain 0x1f, and only the second is
    // taken to mean that nothing is there.
    a.add(0, 0, Type::Unknown, {{"dtype", "31"}, {"qualifier", "4"}, {"version", "2"}});
    a.add(1, 0, Type::Unknown, {{"dtype", "31"}});  // qualifier 0: dropped
    ASSERT_NE(a.attach(), nullptr);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("scsibus0 target 0 lun 0: <SORVIK, EMULATED DEVICE, 1.0> no device fixed not configured\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("target 1 lun 0"), std::string::npos) << text;
}

TEST_F(ScsiBus, CapabilitiesFromInquiryAndQuirks) {
    struct Case {
        const char* what;
        const char* version;
        int inq7, inq56;
        const char* vendor;
        const char* product;
        uint32_t cap;
    };
    // Every capability bit of INQUIRY byte 7 used here, paired with the PCAP_ flags they turn
    // into. The SCSI-1 row sets all of them and still expects 0, because that version's byte 7 is
    // not believed.
    const int all7 = SID_RelAdr | SID_WBus32 | SID_WBus16 | SID_Sync | SID_Linked | SID_CmdQue | SID_SftRe;
    const uint32_t all_caps =
        PCAP_RELADR | PCAP_WIDE32 | PCAP_WIDE16 | PCAP_SYNC | PCAP_LINKCMDS | PCAP_TAGGED | PCAP_SOFTRESET;
    // The clocking bits count from version 3 on: the SCSI-2 row sets them and gets no DT, IUS or
    // QAS. With double transition only, DT replaces sync and wide even though byte 7 offers both;
    // the last row's quirk cancels that, and plain sync comes back. Forced capabilities appear
    // although both INQUIRY values are 0.
    const Case cases[] = {
        {"SCSI-1 claims nothing", "1", all7, 0, "SORVIK", "EMULATED DISK", 0},
        {"SCSI-2", "2", all7, SID_CLOCKING_SD_DT | SID_IUS | SID_QAS, "SORVIK", "EMULATED DISK", all_caps},
        {"SCSI-3 both clockings", "3", SID_Sync | SID_WBus16, SID_CLOCKING_SD_DT | SID_IUS | SID_QAS, "SORVIK",
         "EMULATED DISK", PCAP_SYNC | PCAP_WIDE16 | PCAP_DT | PCAP_IUS | PCAP_QAS},
        {"SCSI-3 double transition only", "3", SID_Sync | SID_WBus16 | SID_CmdQue, SID_CLOCKING_DT_ONLY, "SORVIK",
         "EMULATED DISK", PCAP_DT | PCAP_TAGGED},
        {"no tags (row 45)", "2", SID_CmdQue | SID_Sync, 0, "MICROP", "1548-15MZ1077801", PCAP_SYNC},
        {"forced sync (row 83)", "2", 0, 0, "SEAGATE ", "ST32430N", PCAP_SYNC},
        {"forced sync and wide (row 50)", "2", 0, 0, "IBM     ", "DXHS36D", PCAP_SYNC | PCAP_WIDE16},
        {"DT ignored (row 74)", "3", SID_Sync, SID_CLOCKING_DT_ONLY, "QUANTUM ", "ATLAS IV 9 WLS", PCAP_SYNC},
    };
    // A unit that no driver takes is forgotten, so periph_cap can only be read while tkeep holds
    // the periph.
    KeepDriver keep;
    for (const Case& c : cases) {
        TargetAdapter a(Bus::Scsi);
        a.set_nosettle(true);
        // The clocking bits lie beyond the first 36 bytes. Making the unit return 74 gives an
        // additional length of 69, above the limit of 32, so the probe sends the long INQUIRY that
        // fetches them.
        LunConfig cfg = scsi_test::lun_config(
            Type::Disk, {{"version", c.version}, {"inq7", std::to_string(c.inq7)}, {"inq56", std::to_string(c.inq56)},
                         {"inquiry", "74"}});
        cfg.vendor = c.vendor;
        cfg.product = c.product;
        // Quirk rows can match on the revision as well. "ATLAS IV 9 WLS" is the only product here
        // that starts with 'A' and gets "0A0A"; the other cases get "HZ2P".
        cfg.revision = c.product[0] == 'A' ? "0A0A" : "HZ2P";
        scsi_test::MemMedium m(64 * 512);
        a.add(0, 0, cfg, &m);
        ASSERT_NE(a.attach(), nullptr);
        struct scsipi_periph* p = a.periph(0);
        ASSERT_NE(p, nullptr) << c.what;
        EXPECT_EQ(p->periph_cap, c.cap) << c.what;
    }
}

TEST_F(ScsiBus, TheNegotiatedModeIsReportedOnceAfterTheScan) {
    KeepDriver keep;
    TargetAdapter a(Bus::Scsi);
    a.set_nosettle(true);
    a.report_modes = true;
    // Period factor 0x0a stands for 25 ns, which is 40 million transfers a second. At 16 bits, or
    // two bytes, each, that makes the 80.000MB/s in the expected line.
    a.report_period = 0x0a;
    a.report_offset = 15;
    a.add(0, 0, Type::Disk,
          {{"version", "3"}, {"inq7", std::to_string(SID_Sync | SID_WBus16 | SID_CmdQue)}, {"inquiry", "74"}});
    a.add(1, 0, Type::Disk, {{"version", "2"}});
    ASSERT_NE(a.attach(), nullptr);
    const std::string text = host::console_take();
    EXPECT_NE(text.find("tkeep0: sync (25.00ns offset 15), 16-bit (80.000MB/s) transfers, tagged queueing\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("tkeep1: async, 8-bit transfers\n"), std::string::npos) << text;
    // One entry per target, not per command: a second request to set the mode for either target
    // would make the count larger than 2.
    ASSERT_EQ(a.modes.size(), 2u);
    EXPECT_EQ(a.modes[0].xm_target, 0);
    EXPECT_EQ(a.modes[0].xm_mode, PCAP_SYNC | PCAP_WIDE16 | PCAP_TAGGED);
    // The mode is set with a command that makes the target renegotiate.
    EXPECT_EQ(a.log(0).back().cdb[0], 0x00);
}

// Both buses are attached without waiting, so their scans are pending at the same time and could
// mix. The hooks note which bus issued each command and return false, which lets the command go on
// to the target.
TEST_F(ScsiBus, BusesProbeOneAtATimeInAttachOrder) {
    std::vector<std::string> order;
    TargetAdapter a(Bus::Scsi), b(Bus::Scsi);
    a.add(0, 0, Type::Disk);
    a.add(3, 0, Type::Disk);
    b.add(0, 0, Type::Disk);
    a.intercept = [&](struct scsipi_xfer*) { return order.push_back("a"), false; };
    b.intercept = [&](struct scsipi_xfer*) { return order.push_back("b"), false; };
    // Sampled before either attach, so that the wait ends when both scans have been taken off the
    // count again, whatever else was pending.
    const int before = config_pending;
    ASSERT_NE(a.attach(false), nullptr);
    ASSERT_NE(b.attach(false), nullptr);
    a.wait_until([&] { return config_pending <= before; });
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "a");
    // The order must be a run of "a" followed by a run of "b". The checks on the first and last
    // entries are needed too, since a list with just one bus's letters would also count as
    // partitioned.
    EXPECT_TRUE(std::is_partitioned(order.begin(), order.end(), [](const std::string& s) { return s == "a"; }));
    EXPECT_EQ(order.back(), "b");
}

}  // namespace

namespace {

std::vector<unsigned long> adapter_ioctls;
// Accepts a reset and refuses the rest with ENOTTY, so the test can tell an error the bus hands
// back from one it ignores.
int record_ioctl(struct scsipi_channel*, unsigned long cmd, void*, int, struct lwp*) {
    adapter_ioctls.push_back(cmd);
    return cmd == SCBUSIORESET ? 0 : ENOTTY;
}

TEST_F(ScsiBus, ControlDeviceScansDetachesAndPassesTheRest) {
    KeepDriver keep;
    TargetAdapter a(Bus::Scsi);
    a.set_nosettle(true);
    a.add(0, 0, Type::Disk);
    ASSERT_NE(a.attach(), nullptr);
    (void)host::console_take();
    // The minor number is the bus's unit, taken from the device and not assumed to be 0. The
    // lookup then confirms that major 70 leads to the SCSI bus's switch.
    const dev_t dev = devsw_dev(70, static_cast<uint32_t>(device_unit(a.bus_device())));
    const struct cdevsw* sw = cdevsw_lookup(dev);
    ASSERT_EQ(sw, &scsibus_cdevsw);

    // No bus has unit 9, so the open fails with ENXIO. The device is exclusive: while one open
    // lasts, a second gets EBUSY even if it only wants to read.
    EXPECT_EQ(sw->d_open(devsw_dev(70, 9), FREAD, 0, curlwp), ENXIO);
    ASSERT_EQ(sw->d_open(dev, FREAD | FWRITE, 0, curlwp), 0);
    EXPECT_EQ(sw->d_open(dev, FREAD, 0, curlwp), EBUSY);
    EXPECT_EQ(a.adapter()->adapt_refcnt, 1);  // the open holds the adapter

    // The adapter has 8 targets, so 8 is the first number past the end; the same goes for LUN 8
    // below. -1 is the wildcard for either field.
    struct scbusioscan_args scan = {8, -1};
    EXPECT_EQ(sw->d_ioctl(dev, SCBUSIOSCAN, &scan, FREAD | FWRITE, curlwp), EINVAL);
    scan = {0, 8};
    EXPECT_EQ(sw->d_ioctl(dev, SCBUSIOSCAN, &scan, FREAD | FWRITE, curlwp), EINVAL);
    scan = {-1, -1};
    // Scanning changes the bus and needs a descriptor open for writing; the arguments are valid
    // here, so EBADF comes from the mode alone.
    EXPECT_EQ(sw->d_ioctl(dev, SCBUSIOSCAN, &scan, FREAD, curlwp), EBADF);
    a.requests.clear();
    scan = {7, -1};  // the adapter's own ID
    EXPECT_EQ(sw->d_ioctl(dev, SCBUSIOSCAN, &scan, FREAD | FWRITE, curlwp), 0);
    EXPECT_TRUE(a.requests.empty());

    // A device that came later is found by a scan of its target.
    a.add(4, 0, Type::Tape);
    scan = {4, -1};
    EXPECT_EQ(sw->d_ioctl(dev, SCBUSIOSCAN, &scan, FREAD | FWRITE, curlwp), 0);
    EXPECT_NE(host::console_take().find("tkeep1 at scsibus0 target 4 lun 0: <SORVIK, EMULATED TAPE, 1.0> tape removable"),
              std::string::npos);
    ASSERT_NE(a.periph(4), nullptr);
    // A scan of a target that has its periph asks nothing again.
    a.requests.clear();
    EXPECT_EQ(sw->d_ioctl(dev, SCBUSIOSCAN, &scan, FREAD | FWRITE, curlwp), 0);
    // Only INQUIRY is ruled out. The scan may still send other commands to a unit it already
    // knows.
    for (const auto& r : a.requests) EXPECT_NE(r.cdb[0], 0x12);

    struct scbusiodetach_args det = {4, -1};
    EXPECT_EQ(sw->d_ioctl(dev, SCBUSIODETACH, &det, FREAD, curlwp), EBADF);
    EXPECT_EQ(sw->d_ioctl(dev, SCBUSIODETACH, &det, FREAD | FWRITE, curlwp), 0);
    EXPECT_EQ(a.periph(4), nullptr);
    EXPECT_EQ(TargetAdapter::find("tkeep1"), nullptr);
    // Naming the adapter's own ID is an error for a detach, whereas the scan above accepts it and
    // does nothing.
    det = {7, 0};
    EXPECT_EQ(sw->d_ioctl(dev, SCBUSIODETACH, &det, FREAD | FWRITE, curlwp), EINVAL);

    // Reset and anything else go to the adapter.
    EXPECT_EQ(sw->d_ioctl(dev, SCBUSIORESET, nullptr, FREAD, curlwp), EBADF);
    // Without an adapt_ioctl hook there is nobody to carry out the reset, so the caller sees
    // ENOTTY. With the hook installed below, the hook's own result is returned.
    EXPECT_EQ(sw->d_ioctl(dev, SCBUSIORESET, nullptr, FREAD | FWRITE, curlwp), ENOTTY);
    adapter_ioctls.clear();
    a.adapter()->adapt_ioctl = record_ioctl;
    EXPECT_EQ(sw->d_ioctl(dev, SCBUSIORESET, nullptr, FREAD | FWRITE, curlwp), 0);
    EXPECT_EQ(sw->d_ioctl(dev, 0x40045599UL, nullptr, FREAD, curlwp), ENOTTY);
    // Before the bus is scanned, the adapter is told through SCBUSIOLLSCAN. The hook answers that
    // with ENOTTY, yet the scan returns 0: an adapter that has no low-level scan does not stop the
    // ordinary one. Target 5 is empty, so nothing attaches.
    scan = {5, -1};
    EXPECT_EQ(sw->d_ioctl(dev, SCBUSIOSCAN, &scan, FREAD | FWRITE, curlwp), 0);
    EXPECT_EQ(adapter_ioctls, (std::vector<unsigned long>{SCBUSIORESET, 0x40045599UL, SCBUSIOLLSCAN}));
    a.adapter()->adapt_ioctl = nullptr;

    // The uio is set up for kernel space because the buffer is on this stack and d_read is called
    // directly. The device has no read and reports ENODEV, while poll calls both directions ready
    // at once.
    char byte;
    struct iovec iov = {&byte, 1};
    struct uio uio {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = 1;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    EXPECT_EQ(sw->d_read(dev, &uio, 0), ENODEV);
    EXPECT_EQ(sw->d_poll(dev, POLLIN | POLLOUT, curlwp), POLLIN | POLLOUT);

    EXPECT_EQ(sw->d_close(dev, FREAD | FWRITE, 0, curlwp), 0);
    // The close gives back the reference that the open took. Opening once more shows that the
    // exclusive flag was cleared with it.
    EXPECT_EQ(a.adapter()->adapt_refcnt, 0);
    ASSERT_EQ(sw->d_open(dev, FREAD, 0, curlwp), 0);
    EXPECT_EQ(sw->d_close(dev, FREAD, 0, curlwp), 0);
}

TEST_F(ScsiBus, AnAdapterThatCannotBeReferencedIsAttachedButNeverProbed) {
    TargetAdapter a(Bus::Scsi);
    a.add(0, 0, Type::Disk);
    // Refuses to be enabled but lets itself be disabled. The first reference to the adapter
    // enables it, so the probe cannot get one; the bus then stays attached, with neither the
    // settle message nor a single command sent.
    a.adapter()->adapt_enable = [](device_t, int on) { return on ? EIO : 0; };
    ASSERT_NE(a.attach(), nullptr);
    EXPECT_TRUE(a.requests.empty());
    const std::string text = host::console_take();
    EXPECT_NE(text.find("scsibus0 at tscsi0: 8 targets, 1 lun per target\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("waiting"), std::string::npos) << text;
}

TEST_F(ScsiBus, DetachingTheBusDetachesItsDrivers) {
    KeepDriver keep;
    TargetAdapter a(Bus::Scsi);
    a.set_nosettle(true);
    a.add(0, 0, Type::Disk);
    a.add(1, 0, Type::Disk);
    ASSERT_NE(a.attach(), nullptr);
    ASSERT_NE(TargetAdapter::find("tkeep1"), nullptr);
    EXPECT_EQ(a.detach(), 0);
    EXPECT_EQ(TargetAdapter::find("tkeep0"), nullptr);
    EXPECT_EQ(TargetAdapter::find("tkeep1"), nullptr);
    EXPECT_EQ(a.channel()->chan_thread, nullptr);  // the completion thread is gone
}

}  // namespace

// ---- The user pass-through.

namespace {

struct PassThrough : ::testing::Test {
    void SetUp() override {
        // The once-control has to go back along with the pointer. If it still counted as done, the
        // next raw transfer would skip the set-up and find no workqueue, as TearDown has destroyed
        // the old one.
        physio_initialized = {ONCE_VIRGIN, 0};  // each test has threads of its own
        physio_workqueue = nullptr;
        buses_alone();
        (void)host::console_take();
    }
    void TearDown() override {
        // A test whose commands carried no data leaves the pointer null, so there may be nothing
        // to destroy. SetUp clears the pointer without destroying anything, so the queue has to go
        // here.
        if (physio_workqueue != nullptr) workqueue_destroy(physio_workqueue);
        physio_workqueue = nullptr;
    }
};

// Builds a record with full sense space and a ten-second time-out. The command length comes from
// the list, which must fit r.cmd; the longest in these tests has 16 bytes. With no buffer given
// the record carries no data, whatever the direction flags say.
struct scsireq command(std::initializer_list<uint8_t> cdb, uint32_t flags, void* buf = nullptr, uint32_t len = 0) {
    struct scsireq r = {};
    r.flags = flags;
    r.timeout = 10000;
    size_t i = 0;
    for (uint8_t b : cdb) r.cmd[i++] = b;
    r.cmdlen = static_cast<uint8_t>(cdb.size());
    r.databuf = buf;
    r.datalen = len;
    r.senselen = SENSEBUFLEN;
    r.datalen_used = 0xeeeeeeee;  // what the caller left there
    return r;
}

// A SCSI disk at target 2, 64 blocks of 512 bytes, held by tkeep. The order of the members
// matters: keep is built before the adapter attaches anything and is destroyed after the adapter.
struct Disk {
    KeepDriver keep;
    TargetAdapter a{Bus::Scsi};
    struct scsipi_periph* p = nullptr;
    dev_t dev = devsw_dev(24, 0);
    Disk() {
        a.set_nosettle(true);
        a.add(2, 0, Type::Disk, {{"blocks", "64"}}, 64 * 512);
        // EXPECT is used because ASSERT returns from the function, which a constructor does not
        // allow. A failed attach is reported here and the test goes on.
        EXPECT_NE(a.attach(), nullptr);
        p = a.periph(2);
        EXPECT_NE(p, nullptr);
        (void)host::console_take();
    }
    // Calls the midlayer's ioctl entry directly, as a peripheral driver would. The flag plays the
    // part of the mode the descriptor was opened with.
    int ioctl(unsigned long cmd, void* data, int flag) { return scsipi_do_ioctl(p, dev, cmd, data, flag, curlwp); }
};

TEST_F(PassThrough, ReadsWritesAndReportsTheOutcome) {
    Disk d;
    // A read command without data runs without raw I/O.
    struct scsireq tur = command({0x00, 0, 0, 0, 0, 0}, SCCMD_READ);
    EXPECT_EQ(d.ioctl(SCIOCCOMMAND, &tur, FREAD), 0);
    EXPECT_EQ(tur.retsts, SCCMD_OK);
    EXPECT_EQ(tur.status, SCSI_OK);
    EXPECT_EQ(tur.datalen_used, 0u);
    // The workqueue is created on the first raw transfer, so a null pointer proves that a command
    // without data went another way. The INQUIRY that follows does have data.
    EXPECT_EQ(physio_workqueue, nullptr);

    uint8_t inq[36] = {};
    struct scsireq r = command({0x12, 0, 0, 0, 36, 0}, SCCMD_READ, inq, sizeof inq);
    EXPECT_EQ(d.ioctl(SCIOCCOMMAND, &r, FREAD), 0);
    EXPECT_EQ(r.retsts, SCCMD_OK);
    EXPECT_EQ(r.datalen_used, 36u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 8), 6), "SORVIK");
    ASSERT_FALSE(d.a.requests.empty());
    EXPECT_EQ(d.a.requests.back().retries, 0);  // the user does the retries

    // A write lands on the medium (a descriptor open for writing).
    uint8_t block[512];
    for (int i = 0; i < 512; i++) block[i] = static_cast<uint8_t>(i * 3);
    // WRITE(10) of one block at LBA 5, which must land at byte 5 * 512 = 2560 of the medium. The
    // same record is sent twice: the refusal with EBADF must leave it fit for the second call.
    struct scsireq w = command({0x2a, 0, 0, 0, 0, 5, 0, 0, 1, 0}, SCCMD_WRITE, block, sizeof block);
    EXPECT_EQ(d.ioctl(SCIOCCOMMAND, &w, FREAD), EBADF);
    EXPECT_EQ(d.ioctl(SCIOCCOMMAND, &w, FREAD | FWRITE), 0);
    EXPECT_EQ(w.retsts, SCCMD_OK);
    EXPECT_EQ(w.datalen_used, 512u);
    EXPECT_EQ(memcmp(d.a.memory(2)->data.data() + 5 * 512, block, 512), 0);

    // CHECK CONDITION: error 0, the sense in the record.
    uint8_t buf[512];
    // The LBA bytes 0, 0, 0x10, 0 make block 4096, far past the disk's 64. The ioctl still returns
    // 0, because the command was carried out and answered; the failure is told in retsts, status
    // and sense.
    struct scsireq bad = command({0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0}, SCCMD_READ, buf, sizeof buf);
    EXPECT_EQ(d.ioctl(SCIOCCOMMAND, &bad, FREAD), 0);
    EXPECT_EQ(bad.retsts, SCCMD_SENSE);
    EXPECT_EQ(bad.status, SCSI_CHECK);
    EXPECT_EQ(bad.senselen_used, 32);
    // The top bit of the first sense byte only says whether the information field is valid, so it
    // is masked off before comparing with 0x70, a current error in fixed format.
    EXPECT_EQ(bad.sense[0] & 0x7f, 0x70);
    EXPECT_EQ(bad.sense[2] & 0x0f, SKEY_ILLEGAL_REQUEST);
    EXPECT_EQ(bad.sense[12], 0x21);  // LBA out of range
    EXPECT_EQ(bad.datalen_used, 0u);  // the caller's value is not handed back
}

TEST_F(PassThrough, TheSenseCopyIsBoundedByWhatWasAskedAndWhatThereIs) {
    Disk d;
    // senselen_used gives the 32 bytes the device had, even if fewer were copied. With 8 wanted,
    // bytes 0 to 7 are written and 8 onwards must keep the 0xa5 fill; with 255 wanted the copy
    // still ends at 32.
    for (int wanted : {0, 8, 32, 48, 255}) {
        uint8_t buf[512];
        struct scsireq bad = command({0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0}, SCCMD_READ, buf, sizeof buf);
        memset(bad.sense, 0xa5, sizeof bad.sense);
        bad.senselen = static_cast<uint8_t>(wanted);
        EXPECT_EQ(d.ioctl(SCIOCCOMMAND, &bad, FREAD), 0);
        EXPECT_EQ(bad.senselen_used, 32) << wanted;
        const int copied = std::min(wanted, 32);
        for (int i = 0; i < SENSEBUFLEN; i++) {
            if (i < copied) continue;
            EXPECT_EQ(bad.sense[i], 0xa5) << "byte " << i << " with " << wanted << " wanted";
        }
        // The additional sense code is at byte 12, so it can be checked only when at least 13
        // bytes were copied.
        if (copied > 12) { EXPECT_EQ(bad.sense[12], 0x21); }
    }
}

// Sends the record through a descriptor of `fflag`: its error must be
// `want`, and only a command not refused reaches the adapter.
bool reaches(Disk& d, struct scsireq r, int fflag, int want, const char* what) {
    // The record is passed by value, so the caller's copy keeps its fields. Comparing the
    // adapter's request count before and after shows whether the command got through,
    // independently of the error returned.
    const size_t before = d.a.requests.size();
    EXPECT_EQ(d.ioctl(SCIOCCOMMAND, &r, fflag), want) << what;
    const bool reached = d.a.requests.size() > before;
    EXPECT_EQ(reached, want == 0) << what;
    return reached;
}

TEST_F(PassThrough, AReadOnlyDescriptorSendsOnlyCommandsThatChangeNothing) {
    Disk d;
    uint8_t buf[512];
    struct Case {
        const char* what;
        std::initializer_list<uint8_t> cdb;
        uint32_t flags;
        int error;
    };
    // The opcode decides and not the direction the caller claims: writes marked as reads are
    // refused. For 0x9e the service action counts as well, with 0x10 let through and 0x11 not.
    // Data out or the escape flag bars even a READ(10).
    const Case cases[] = {
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 0, 0},
        {"INQUIRY", {0x12, 0, 0, 0, 36, 0}, SCCMD_READ, 0},
        {"MODE SENSE(6)", {0x1a, 0, 0x3f, 0, 64, 0}, SCCMD_READ, 0},
        {"READ CAPACITY(10)", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SCCMD_READ, 0},
        {"READ CAPACITY(16)", {0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, SCCMD_READ, 0},
        {"READ(10)", {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, SCCMD_READ, 0},
        {"WRITE(10) dressed as a read", {0x2a, 0, 0, 0, 0, 1, 0, 0, 1, 0}, SCCMD_READ, EBADF},
        {"MODE SELECT(6) dressed as a read", {0x15, 0x10, 0, 0, 12, 0}, SCCMD_READ, EBADF},
        {"FORMAT UNIT", {0x04, 0, 0, 0, 0, 0}, SCCMD_READ, EBADF},
        {"START STOP UNIT", {0x1b, 0, 0, 0, 0, 0}, 0, EBADF},
        {"SERVICE ACTION IN, not READ CAPACITY", {0x9e, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, SCCMD_READ,
         EBADF},
        {"READ with data out", {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, SCCMD_WRITE, EBADF},
        {"READ as the adapter's own", {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, SCCMD_READ | SCCMD_ESCAPE, EBADF},
    };
    for (const Case& c : cases) {
        // Commands with a direction flag get 36 bytes, the rest no buffer. READ(10) and WRITE(10)
        // name one block in the command, so their length is raised to 512 to agree with it.
        const bool data = c.flags & (SCCMD_READ | SCCMD_WRITE);
        struct scsireq r = command(c.cdb, c.flags, data ? buf : nullptr, data ? 36 : 0);
        if (c.cdb.begin()[0] == 0x28 || c.cdb.begin()[0] == 0x2a) r.datalen = 512;
        (void)reaches(d, r, FREAD, c.error, c.what);
    }
    // Everything goes with a descriptor open for writing.
    struct scsireq stop = command({0x1b, 0, 0, 0, 1, 0}, 0);
    EXPECT_EQ(d.ioctl(SCIOCCOMMAND, &stop, FREAD | FWRITE), 0);
    EXPECT_EQ(stop.retsts, SCCMD_OK);
}

// The direction flag decides how raw I/O locks the buffer (data in needs
// write access), so data takes exactly one, and the command's own where the
// midlayer knows it; nothing refused reaches the adapter.
TEST_F(PassThrough, DataTakesExactlyOneDirectionFlagAndTheCommandsOwn) {
    Disk d;
    uint8_t buf[512];
    struct Case {
        const char* what;
        std::initializer_list<uint8_t> cdb;
        uint32_t flags;
        int fflag;
        int error;
        uint32_t control;  // XC_DATA_* the adapter sees
    };
    constexpr int kRW = FREAD | FWRITE;
    // The descriptor is checked before the flags: READ(10) with no flag fails with EBADF when
    // read-only and with EINVAL once writing is allowed. The control column matters only where the
    // error is 0, since a refused command leaves no request to look at.
    const Case cases[] = {
        {"READ(10) with no flag, read-only", {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 0, FREAD, EBADF, 0},
        {"INQUIRY with no flag, read-only", {0x12, 0, 0, 0, 36, 0}, 0, FREAD, EBADF, 0},
        {"READ(10) with no flag", {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 0, kRW, EINVAL, 0},
        {"READ(10) with both flags", {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, SCCMD_READ | SCCMD_WRITE, kRW, EINVAL, 0},
        {"READ(10) flagged as a write", {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, SCCMD_WRITE, kRW, EINVAL, 0},
        {"INQUIRY flagged as a write", {0x12, 0, 0, 0, 36, 0}, SCCMD_WRITE, kRW, EINVAL, 0},
        {"WRITE(10) flagged as a read", {0x2a, 0, 0, 0, 0, 1, 0, 0, 1, 0}, SCCMD_READ, kRW, EINVAL, 0},
        {"TEST UNIT READY with data", {0x00, 0, 0, 0, 0, 0}, SCCMD_READ, kRW, EINVAL, 0},
        {"READ(10)", {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, SCCMD_READ, kRW, 0, XC_DATA_IN},
        {"WRITE(10)", {0x2a, 0, 0, 0, 0, 1, 0, 0, 1, 0}, SCCMD_WRITE, kRW, 0, XC_DATA_OUT},
        // Not known here: the flag is taken, the adapter holds the device to it.
        {"READ BUFFER flagged as a write", {0x3c, 2, 0, 0, 0, 0, 0, 2, 0, 0}, SCCMD_WRITE, kRW, 0, XC_DATA_OUT},
        {"vendor command, data in", {0xc1, 0, 0, 0, 0, 0}, SCCMD_READ, kRW, 0, XC_DATA_IN},
    };
    for (const Case& c : cases) {
        // Each case carries the same 512 bytes, even TEST UNIT READY, which moves no data and is
        // refused for that reason.
        if (reaches(d, command(c.cdb, c.flags, buf, sizeof buf), c.fflag, c.error, c.what)) {
            EXPECT_EQ(d.a.requests.back().control & (XC_DATA_IN | XC_DATA_OUT), c.control) << c.what;
        }
    }
    // No data: the flags say nothing and any command goes.
    struct scsireq stop = command({0x1b, 0, 0, 0, 1, 0}, SCCMD_READ | SCCMD_WRITE);
    EXPECT_EQ(d.ioctl(SCIOCCOMMAND, &stop, kRW), 0);
}

// A time-out past the signed range stays the longest there is.
TEST_F(PassThrough, AHugeTimeOutStaysPositive) {
    Disk d;
    // The record's time-out is unsigned, the transfer's is signed. 0x7fffffff is the largest that
    // fits; 0x80000000 would turn negative if merely converted, so it and larger values are cut to
    // that limit.
    for (uint32_t ms : {0x7fffffffu, 0x80000000u, 0xffffffffu}) {
        struct scsireq r = command({0x00, 0, 0, 0, 0, 0}, 0);
        r.timeout = ms;
        EXPECT_EQ(d.ioctl(SCIOCCOMMAND, &r, FREAD), 0) << ms;
        ASSERT_FALSE(d.a.requests.empty());
        EXPECT_EQ(d.a.requests.back().timeout, 0x7fffffff) << ms;
    }
}

TEST_F(PassThrough, RefusedRecordsAndAdapterOutcomes) {
    Disk d;
    struct scsireq r = command({0x00, 0, 0, 0, 0, 0}, SCCMD_READ);
    // A time-out of 0 is refused with EINVAL and does not mean waiting for ever.
    r.timeout = 0;
    EXPECT_EQ(d.ioctl(SCIOCCOMMAND, &r, FREAD), EINVAL);
    r = command({0x00, 0, 0, 0, 0, 0}, 0);
    // One byte more than the 16 a command block can hold. The refusal also prints a message, which
    // starts with the driver instance and the adapter, channel, target and LUN.
    r.cmdlen = 17;
    EXPECT_EQ(d.ioctl(SCIOCCOMMAND, &r, FREAD | FWRITE), EFAULT);
    EXPECT_NE(host::console_take().find("tkeep0(tscsi0:0:2:0): cmdlen too big\n"), std::string::npos);
    EXPECT_EQ(d.ioctl(SCIOCCOMMAND, nullptr, FREAD | FWRITE), EINVAL);

    struct Case {
        scsipi_xfer_result_t error;
        uint8_t status;
        uint8_t retsts;
        const char* message;
    };
    // For these adapter failures the ioctl itself returns 0 and the cause is in retsts. The two
    // errors the pass-through has no code for become SCCMD_UNKNOWN and print a line; the others
    // must print nothing, which the comparison with the whole console text checks.
    const Case cases[] = {
        {XE_SELTIMEOUT, 0, SCCMD_TIMEOUT, ""},
        {XE_TIMEOUT, 0, SCCMD_TIMEOUT, ""},
        {XE_BUSY, SCSI_BUSY, SCCMD_BUSY, ""},
        {XE_DRIVER_FAILURE, 0, SCCMD_UNKNOWN, "tkeep0(tscsi0:0:2:0): passthrough: adapter inconsistency\n"},
        {XE_RESET, 0, SCCMD_UNKNOWN, "tkeep0(tscsi0:0:2:0): unknown error category 8 from adapter\n"},
    };
    for (const Case& c : cases) {
        // One fault is armed for target 2 and used up by the next command, so the rounds do not
        // affect each other.
        d.a.fail_next(2, c.error, 1, c.status);
        struct scsireq t = command({0x00, 0, 0, 0, 0, 0}, 0);
        EXPECT_EQ(d.ioctl(SCIOCCOMMAND, &t, FREAD | FWRITE), 0) << c.error;
        EXPECT_EQ(t.retsts, c.retsts) << c.error;
        EXPECT_EQ(t.status, c.status) << c.error;
        EXPECT_EQ(host::console_take(), c.message) << c.error;
    }
    // The periph runs again after each (no freeze is left behind).
    EXPECT_EQ(d.p->periph_qfreeze, 0);
}

TEST_F(PassThrough, IdentifyDebugAndTheOtherRequests) {
    Disk d;
    struct scsi_addr addr = {};
    EXPECT_EQ(d.ioctl(SCIOCIDENTIFY, &addr, FREAD), 0);
    EXPECT_EQ(addr.type, TYPE_SCSI);
    EXPECT_EQ(addr.addr.scsi.scbus, 0);
    EXPECT_EQ(addr.addr.scsi.target, 2);
    EXPECT_EQ(addr.addr.scsi.lun, 0);
    uint8_t old[12];
    EXPECT_EQ(d.ioctl(SCIOCIDENTIFY_OLD, old, FREAD), ENOTTY);
    // Five bits are set, and only the low four are kept: 0x1f becomes 0xf.
    int level = 0x1f;
    EXPECT_EQ(d.ioctl(SCIOCDEBUG, &level, FREAD), EBADF);
    EXPECT_EQ(d.ioctl(SCIOCDEBUG, &level, FREAD | FWRITE), 0);
    EXPECT_EQ(d.p->periph_dbflags, 0xfu);
    EXPECT_EQ(d.ioctl(SCIOCDECONFIG, &level, FREAD | FWRITE), EINVAL);
    EXPECT_EQ(d.ioctl(SCIOCRECONFIG, &level, FREAD | FWRITE), EINVAL);
    EXPECT_EQ(d.ioctl(SCIOCRECONFIG, &level, FREAD), EBADF);
    EXPECT_EQ(d.ioctl(0xc0045199UL, &level, FREAD | FWRITE), ENOTTY);
}

TEST_F(PassThrough, AtapiIdentifyAndShortSense) {
    KeepDriver keep;
    TargetAdapter a(Bus::Atapi, 2);
    scsi_test::MemMedium m(16 * 2048);
    // The quirk test above shows that this model and revision get PQ_NOSENSE, which is what leads
    // to the short form of sense below.
    a.add(1, 0, cd_config("HITACHI", "CDR-7730", "0008a"), &m);  // a drive that gives short sense
    ASSERT_NE(a.attach(), nullptr);
    struct scsipi_periph* p = a.periph(1);
    ASSERT_NE(p, nullptr);
    struct scsi_addr addr = {};
    EXPECT_EQ(scsipi_do_ioctl(p, 0, SCIOCIDENTIFY, &addr, FREAD, curlwp), 0);
    EXPECT_EQ(addr.type, TYPE_ATAPI);
    EXPECT_EQ(addr.addr.atapi.atbus, 0);
    EXPECT_EQ(addr.addr.atapi.drive, 1);

    uint8_t buf[2048];
    // The ten-byte read is padded to the 12 bytes of an ATAPI packet. Block 4096 lies past the 16
    // blocks of the medium, so the drive reports an error.
    struct scsireq bad = command({0x28, 0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0}, SCCMD_READ, buf, sizeof buf);
    EXPECT_EQ(scsipi_do_ioctl(p, 0, SCIOCCOMMAND, &bad, FREAD, curlwp), 0);
    EXPECT_EQ(bad.retsts, SCCMD_UNKNOWN);
    EXPECT_EQ(bad.senselen_used, 4);
    // The sense here is a 4-byte register value, not a sense record, with the sense key above the
    // low four bits. ILLEGAL REQUEST is 5, so the value lies between 0x50 and 0x5f. It is copied
    // out because the sense field is a plain byte array.
    uint32_t reg;
    memcpy(&reg, bad.sense, 4);
    EXPECT_EQ(reg >> 4, static_cast<uint32_t>(SKEY_ILLEGAL_REQUEST));
}

}  // namespace

// ---- The target adapter's own hooks, as the drivers' tests will use them.

namespace {

// Takes over PassThrough's set-up because its tests send data through raw I/O too and need a fresh
// workqueue.
struct Harness : PassThrough {};

TEST_F(Harness, CompletionFromTheAdaptersThread) {
    KeepDriver keep;
    TargetAdapter a(Bus::Scsi);
    // Set before attach(), so the commands of the probe are completed from the thread as well, not
    // only those of the test.
    a.set_completion(scsi_test::Completion::Thread);
    a.set_nosettle(true);
    a.add(1, 0, Type::Disk);
    ASSERT_NE(a.attach(), nullptr);
    struct scsipi_periph* p = a.periph(1);
    ASSERT_NE(p, nullptr);
    uint8_t inq[36] = {};
    struct scsireq r = command({0x12, 0, 0, 0, 36, 0}, SCCMD_READ, inq, sizeof inq);
    EXPECT_EQ(scsipi_do_ioctl(p, 0, SCIOCCOMMAND, &r, FREAD, curlwp), 0);
    EXPECT_EQ(r.datalen_used, 36u);
    // A polled command still ends inside the request routine.
    const uint8_t tur[6] = {};
    EXPECT_EQ(scsipi_command(p, tur, 6, nullptr, 0, 0, 1000, nullptr, XC_POLL), 0);
}

TEST_F(Harness, HeldTransfersFaultsAndBusResets) {
    KeepDriver keep;
    TargetAdapter a(Bus::Scsi);
    a.set_nosettle(true);
    a.add(0, 0, Type::Disk, {{"reset-attention", ""}});
    ASSERT_NE(a.attach(), nullptr);
    struct scsipi_periph* p = a.periph(0);
    ASSERT_NE(p, nullptr);
    const uint8_t tur[6] = {};
    // An asynchronous command held by the adapter ends when released.
    a.hold_next(1);
    EXPECT_EQ(scsipi_command(p, tur, 6, nullptr, 0, 0, 1000, nullptr, XC_ASYNC), 0);
    ASSERT_EQ(a.held.size(), 1u);
    EXPECT_EQ(p->periph_active, 1);
    a.release_held();
    a.settle();
    EXPECT_EQ(p->periph_active, 0);
    // The adapter's own faults reach the issuer.
    a.fail_next(0, XE_SELTIMEOUT);
    EXPECT_EQ(scsipi_command(p, tur, 6, nullptr, 0, 0, 1000, nullptr, 0), EIO);
    // A bus reset leaves the unit's UNIT ATTENTION 29/00 for the next command.
    EXPECT_EQ(scsipi_command(p, tur, 6, nullptr, 0, 0, 1000, nullptr, 0), 0);  // the power-up one is spent
    // Remembers where the log ends, so that entry is the first command after the reset, no matter
    // what follows it. The command's own result is ignored, as the attention condition is looked
    // up in the log.
    const size_t before = a.log(0).size();
    a.bus_reset();
    a.settle();
    (void)scsipi_command(p, tur, 6, nullptr, 0, 0, 1000, nullptr, XC_SILENT);
    ASSERT_GT(a.log(0).size(), before);
    const auto& e = a.log(0)[before];
    EXPECT_EQ(e.cdb[0], 0x00);
    EXPECT_EQ(e.sense.key, 6);
    EXPECT_EQ(e.sense.asc, 0x29);
}

}  // namespace

namespace {

TEST_F(ScsiBus, AttachLinesChannelsAndOpeningLimits) {
    {
        // The block ends this adapter's life before the next one is made, so both buses are
        // scsibus0. The channel is printed only because the adapter claims two channels; the 512
        // asked for is cut to 256.
        TargetAdapter a(Bus::Scsi, 16, 8, 512);
        a.adapter()->adapt_nchannels = 2;
        a.channel()->chan_channel = 1;
        a.set_nosettle(true);
        ASSERT_NE(a.attach(), nullptr);
        EXPECT_NE(host::console_take().find("scsibus0 at tscsi0 channel 1: 16 targets, 8 luns per target\n"),
                  std::string::npos);
        EXPECT_EQ(a.adapter()->adapt_max_periph, 256);  // tags are a byte
    }
    {
        TargetAdapter a(Bus::Scsi, 1, 1);
        // With a single target, an own ID among the valid numbers would hide it from the scan, so
        // none is set. CF_OPENINGS gives the channel limits of its own, and its 1000 is cut to 256
        // just like the adapter's.
        a.set_own_id(-1);
        a.channel()->chan_flags |= CF_OPENINGS;
        a.channel()->chan_openings = 4;
        a.channel()->chan_max_periph = 1000;
        a.set_nosettle(true);
        ASSERT_NE(a.attach(), nullptr);
        EXPECT_NE(host::console_take().find("scsibus0 at tscsi0: 1 target, 1 lun per target\n"), std::string::npos);
        EXPECT_EQ(a.channel()->chan_max_periph, 256);
        auto* sc = static_cast<struct scsibus_softc*>(device_private(a.bus_device()));
        // The probe is called directly to test its range check: -1 is the wildcard, so -2 is the
        // first invalid value below, and target 1 is the first past a one-target bus. Probing the
        // empty but valid 0, 0 succeeds.
        EXPECT_EQ(scsi_probe_bus(sc, -2, -1), EINVAL);
        EXPECT_EQ(scsi_probe_bus(sc, 0, -2), EINVAL);
        EXPECT_EQ(scsi_probe_bus(sc, 1, 0), EINVAL);
        EXPECT_EQ(scsi_probe_bus(sc, 0, 0), 0);
    }
}

}  // namespace

namespace {

// Limits a single raw transfer to 512 bytes, one block.
void half_phys(struct buf* bp) {
    if (bp->b_bcount > 512) bp->b_bcount = 512;
}

TEST_F(PassThrough, ARequestRawIOWouldSplitOrThatIsNotOursIsRefused) {
    Disk d;
    d.a.adapter()->adapt_minphys = half_phys;
    uint8_t buf[1024];
    // Two blocks are 1024 bytes, which half_phys would cut into two transfers. One command cannot
    // be split across them, so the request fails with EIO. rfind with position 0 tests only how
    // the console text begins, as more may follow.
    struct scsireq r = command({0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, SCCMD_READ, buf, sizeof buf);
    const size_t before = d.a.requests.size();
    EXPECT_EQ(d.ioctl(SCIOCCOMMAND, &r, FREAD), EIO);
    EXPECT_EQ(host::console_take().rfind("tkeep0(tscsi0:0:2:0): physio split the request.. cannot proceed\n", 0), 0u);
    EXPECT_EQ(d.a.requests.size(), before);  // nothing reached the device
    d.a.adapter()->adapt_minphys = nullptr;

    // This buffer belongs to no pass-through record. The strategy routine looks up the record by
    // its buffer, finds none and reports EINVAL in the buffer itself, since it returns no value.
    struct buf stray {};
    stray.b_bcount = 0;
    scsistrategy(&stray);
    EXPECT_EQ(stray.b_error, EINVAL);
    EXPECT_EQ(host::console_take(), "scsistrategy: No matching ioctl request found in queue\n");
}

}  // namespace
