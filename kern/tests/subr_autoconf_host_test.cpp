// The device tree on the host: fixture drivers under a test bus, their
// rows in tables of their own (config_cfdata_attach), and what search,
// allocation, attach, detach, deferral, finalization and iteration make
// of them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/cpu.h>
#include <machine/mainbus.h>

#include "lib/libkern/libkern.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "arch/cats/fcomvar.h"
#include "sys/callout.h"
#include "sys/cons.h"
#include "sys/device.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "tests/host/host_autoconf.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "net/if.h"
#include "net/tests/net_host_setup.h"

namespace {

// The bus offers "tb" (a locator with a default and one without) and
// "plain" (none).
const struct cfiattrdata tb_iattr = {"tb", 2, {{"slot", "-1", -1}, {"port", nullptr, 0}}};
const struct cfiattrdata plain_iattr = {"plain", 0, {}};
// The null entry ends the list. Of the fixture drivers just tbus carries such a list, so the
// others name no attribute for children to attach through.
const struct cfiattrdata* const tbus_attrs[] = {&tb_iattr, &plain_iattr, nullptr};

// The device array starts null with a count of 0. Attaching the first unit allocates it and
// detaching the last one frees it, which UnitArrayGrowsByDoublingFromFour and
// TheLastUnitTakesTheArrayWithIt both watch through cd_devs and cd_ndevs.
struct cfdriver tbus_cd = {{}, {}, nullptr, "tbus", DEVCLASS_OTHER, 0, tbus_attrs};
struct cfdriver tdev_cd = {{}, {}, nullptr, "tdev", DEVCLASS_DISK, 0, nullptr};
struct cfdriver tnum_cd = {{}, {}, nullptr, "tnum", DEVCLASS_OTHER, 0, nullptr};
// Thirteen characters on purpose: with a two-digit unit and the terminating NUL the device name is
// exactly 16 bytes, with a three-digit unit it is 17.
struct cfdriver tlong_cd = {{}, {}, nullptr, "abcdefghijklm", DEVCLASS_OTHER, 0, nullptr};

// Per-row match priorities of the current search table, by row index.
struct cfdata* prio_rows;
// Valid just for rows prio_rows[0] to prio_rows[7]; a test that points prio_rows at a table must
// also set an entry for each row it wants scored, since values stay from one test to the next.
int prio[8];
// Returned by the detach routine the fixture attachments share. Nonzero makes a device refuse to
// go; SetUp and TearDown put it back to 0.
int detach_result;
std::vector<std::string> attached;
std::vector<std::string> activated;
// A device whose ca_activate fails.
device_t failing_activate;

int match_one(device_t, struct cfdata*, void*) { return 1; }
// Scores a row by its position in the table under test. Rows of other tables, or any row while
// prio_rows is null, score 1, so a test that sets no priorities still gets ordinary matches.
int match_by_row(device_t, struct cfdata* cf, void*) {
    if (prio_rows != nullptr && cf >= prio_rows && cf < prio_rows + 8) return prio[cf - prio_rows];
    return 1;
}
// The order of the names is the order of attachment. attach_and_defer appends to the same list,
// and its deferred callback reads the last entry to learn what had finished by then.
void attach_record(device_t, device_t self, void*) { attached.push_back(device_xname(self)); }
int detach_with_result(device_t, int) { return detach_result; }
// Records the device before deciding the result, so a device that fails still shows up in the
// visiting order. The one failing device answers EBUSY and the rest answer 0.
int activate_record(device_t self, int act) {
    EXPECT_EQ(act, DEVICE_DEACTIVATE);
    activated.push_back(device_xname(self));
    return self == failing_activate ? EBUSY : 0;
}

// Gives tbus a private area of nonzero size; the other fixture attachments ask for 0 bytes.
struct tbus_softc {
    int sc_value;
};

// Also the template for the tdefer and trescan attachments, which copy it and replace one routine.
// Its last two routines are null, so tbus0 itself takes no part in a rescan.
struct cfattach tbus_ca = {"tbus", {}, sizeof(struct tbus_softc), DEVF_PRIV_ALLOC, match_one, attach_record,
                           detach_with_result, activate_record, nullptr, nullptr};
// Matches through match_by_row, so the tests can set its score row by row; tbus and the long-named
// driver use match_one and have a fixed score.
struct cfattach tdev_ca = {"tdev", {}, 0, DEVF_PRIV_ALLOC, match_by_row, attach_record, detach_with_result,
                           activate_record, nullptr, nullptr};
// Allows detaching at shutdown.
struct cfattach tdev_sd_ca = {"tdev_sd", {}, 0, DEVF_PRIV_ALLOC | DEVF_DETACH_SHUTDOWN, match_by_row,
                              attach_record, detach_with_result, nullptr, nullptr, nullptr};
struct cfattach tnum_ca = {"tnum", {}, 0, DEVF_PRIV_ALLOC, match_by_row, attach_record, detach_with_result,
                           nullptr, nullptr, nullptr};
struct cfattach tlong_ca = {"abcdefghijklm", {}, 0, DEVF_PRIV_ALLOC, match_one, attach_record,
                            detach_with_result, nullptr, nullptr, nullptr};

const struct cfparent under_tbus = {"tb", "tbus", DEVUNIT_ANY};
// Ties a row to tbus0 alone. Rows under under_tbus fit a tbus of any unit, including one that a
// test attaches below the first.
const struct cfparent under_tbus0 = {"tb", "tbus", 0};
int row_locs[8][2];

// Builds a row without locators. For a star row the unit is the first one to try and the row can
// be used again; otherwise it is the exact unit, and the row is taken once a device attaches. So
// row("tdev", "tdev", 2, true) yields tdev2, then tdev3.
struct cfdata row(const char* name, const char* at, int unit, bool star, const struct cfparent* p = &under_tbus) {
    return {name, at, static_cast<int16_t>(unit), static_cast<int16_t>(star ? CFSTATE_STAR : CFSTATE_NOTFOUND),
            nullptr, 0, p};
}

// No parent specification: the bus is attached directly as a root, not found by a search. The row
// is shared by the whole fixture, so SetUp has to reset its state before each use.
struct cfdata bus_row = {"tbus", "tbus", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};

// Gives each test four drivers, five attachments and an attached tbus0, and afterwards takes
// everything apart in the reverse order. A test that unregisters one of its tables itself must
// also remove it from tables, or TearDown would unregister it a second time and fail.
class Autoconf : public ::testing::Test {
protected:
    void SetUp() override {
        prop_test_init();
        // Taken before any fixture device exists, so that the comparison at the end of TearDown
        // counts just the property objects the test left behind.
        props0 = prop_test_nout();
        config_init();
        // Drivers go in before attachments, because an attachment is registered under its driver's
        // name and an unknown name is refused with ESRCH.
        ASSERT_EQ(config_cfdriver_attach(&tbus_cd), 0);
        ASSERT_EQ(config_cfdriver_attach(&tdev_cd), 0);
        ASSERT_EQ(config_cfdriver_attach(&tnum_cd), 0);
        ASSERT_EQ(config_cfdriver_attach(&tlong_cd), 0);
        ASSERT_EQ(config_cfattach_attach("tbus", &tbus_ca), 0);
        ASSERT_EQ(config_cfattach_attach("tdev", &tdev_ca), 0);
        // A second attachment for the same driver. A row picks between them by its attachment
        // name, while both draw their unit numbers from the one tdev array.
        ASSERT_EQ(config_cfattach_attach("tdev", &tdev_sd_ca), 0);
        ASSERT_EQ(config_cfattach_attach("tnum", &tnum_ca), 0);
        ASSERT_EQ(config_cfattach_attach("abcdefghijklm", &tlong_ca), 0);
        prio_rows = nullptr;
        detach_result = 0;
        failing_activate = nullptr;
        attached.clear();
        activated.clear();
        // The previous test's attach changed this state; the row has to look unattached again
        // before it is reused.
        bus_row.cf_fstate = CFSTATE_NOTFOUND;
        bus = config_attach_pseudo(&bus_row);
        ASSERT_NE(bus, nullptr);
        for (auto& l : row_locs) l[0] = l[1] = -1;
        // Drops what attaching the bus printed, so a test that compares console text sees its own
        // output alone.
        host::console_take();
    }

    void TearDown() override {
        // A test may stop early with a refusal or detachall still set; both are cleared so that
        // the loop below starts from a known state.
        detach_result = 0;
        detachall = false;
        deviter_t di;
        // Leaves first, so children go before the bus they hang from. The walk takes just devices
        // of the four fixture drivers, because others, such as pseudo-devices attached by
        // config_finalize, may share the list and are not this fixture's to remove.
        for (device_t d = deviter_first(&di, DEVITER_WRITER | DEVITER_LEAVES_FIRST); d != nullptr;
             d = deviter_next(&di))
            if (device_cfdriver(d) == &tdev_cd || device_cfdriver(d) == &tnum_cd ||
                device_cfdriver(d) == &tbus_cd || device_cfdriver(d) == &tlong_cd) {
                EXPECT_EQ(config_detach(d, CFDETACH_FORCE | CFDETACH_QUIET), 0);
            }
        // Detached devices stay linked while a walk is open. The walk has to end before the
        // attachments and drivers are unregistered and the property objects are counted.
        deviter_release(&di);
        for (struct cfdata* t : tables) EXPECT_EQ(config_cfdata_detach(t), 0);
        tables.clear();
        // Attachments before drivers: a driver with an attachment still registered answers EBUSY,
        // just as an attachment with a live device does.
        EXPECT_EQ(config_cfattach_detach("tbus", &tbus_ca), 0);
        EXPECT_EQ(config_cfattach_detach("tdev", &tdev_ca), 0);
        EXPECT_EQ(config_cfattach_detach("tdev", &tdev_sd_ca), 0);
        EXPECT_EQ(config_cfattach_detach("tnum", &tnum_ca), 0);
        EXPECT_EQ(config_cfattach_detach("abcdefghijklm", &tlong_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&tbus_cd), 0);
        EXPECT_EQ(config_cfdriver_detach(&tdev_cd), 0);
        EXPECT_EQ(config_cfdriver_detach(&tnum_cd), 0);
        EXPECT_EQ(config_cfdriver_detach(&tlong_cd), 0);
        // Every device freed took its property dictionary with it.
        EXPECT_EQ(prop_test_nout(), props0);
        host::console_take();
    }

    // A table of rows (terminated here), registered without a scan.
    struct cfdata* table(std::vector<struct cfdata> rows) {
        // The row with a null name ends the table; code that walks a table stops there.
        rows.push_back({nullptr, nullptr, 0, 0, nullptr, 0, nullptr});
        // The registered table is this copy, not the caller's vector, so rows must be edited
        // before the call. When store grows, the inner vectors move but their buffers stay where
        // they are, so pointers to earlier tables remain good.
        store.push_back(rows);
        struct cfdata* t = store.back().data();
        EXPECT_EQ(config_cfdata_attach(t, 0), 0);
        tables.push_back(t);
        return t;
    }
    // Attaches the given row directly, with no search, so scores and parent specifications are not
    // what selects it. Without a parent the device goes under tbus0.
    device_t attach(struct cfdata* cf, device_t parent = nullptr) {
        return config_attach_loc(parent != nullptr ? parent : bus, cf, nullptr, nullptr, nullptr);
    }

    device_t bus = nullptr;
    unsigned props0 = 0;
    // Owns the memory of the registered tables and so must live until TearDown has unregistered
    // them.
    std::vector<std::vector<struct cfdata>> store;
    // Tables still registered, in the order they were added.
    std::vector<struct cfdata*> tables;
};

TEST_F(Autoconf, SearchTakesTheHighestScoreAndTheEarliestRowOnTies) {
    struct Case {
        std::vector<int> prios;
        int want;  // row index, -1: none
    };
    // A row needs a score above 0 to match, and a later row needs a strictly higher one to
    // displace it. For {0, 2, 2}, row 0 does not match, row 1 leads with 2 and row 2 only ties, so
    // the answer is 1. For {-5, 0, -2} nothing is above 0 and the search returns null.
    const Case kCases[] = {
        {{1, 1, 0}, 0}, {{0, 2, 2}, 1}, {{1, 3, 2}, 1}, {{-1}, -1}, {{-5, 0, -2}, -1}, {{0, 0, 1}, 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::PrintToString(c.prios));
        std::vector<struct cfdata> rows;
        for (size_t i = 0; i < c.prios.size(); i++) rows.push_back(row("tdev", "tdev", 0, true));
        struct cfdata* t = table(rows);
        // Must point at the registered copy, since match_by_row compares row addresses; the local
        // rows vector lies elsewhere.
        prio_rows = t;
        for (size_t i = 0; i < c.prios.size(); i++) prio[i] = c.prios[i];
        struct cfdata* got = config_search_ia(nullptr, bus, "tb", nullptr);
        EXPECT_EQ(got, c.want < 0 ? nullptr : &t[c.want]);
        // Unregistered at once, so the next case searches its own rows alone; pop_back keeps
        // TearDown from doing it again.
        ASSERT_EQ(config_cfdata_detach(t), 0);
        tables.pop_back();
    }
}

// The three rows that would score 5 are ruled out by their state, so the last row wins with a
// score of just 1.
TEST_F(Autoconf, SearchPassesOverFoundAndDisabledRows) {
    std::vector<struct cfdata> rows = {row("tdev", "tdev", 0, true), row("tdev", "tdev", 1, false),
                                       row("tdev", "tdev", 2, false), row("tdev", "tdev", 3, true)};
    rows[0].cf_fstate = CFSTATE_DISABLED_STAR;
    rows[1].cf_fstate = CFSTATE_DISABLED;
    rows[2].cf_fstate = CFSTATE_FOUND;
    struct cfdata* t = table(rows);
    prio_rows = t;
    prio[0] = prio[1] = prio[2] = 5;
    prio[3] = 1;
    EXPECT_EQ(config_search_ia(nullptr, bus, "tb", nullptr), &t[3]);
    // Another attribute's rows are not asked.
    EXPECT_EQ(config_search_ia(nullptr, bus, "plain", nullptr), nullptr);
}

// prio_rows is null here, so both rows score 1 and registration order decides.
TEST_F(Autoconf, OnATieTheEarlierTableWins) {
    struct cfdata* first = table({row("tdev", "tdev", 0, true)});
    struct cfdata* second = table({row("tdev", "tdev", 0, true)});
    EXPECT_EQ(config_search_ia(nullptr, bus, "tb", nullptr), first);
    (void)second;
}

// A star row with unit 2 does not fall back to the free units 0 and 1 that the numbered rows
// describe. It stays in the star state after two attaches, ready for more, and the numbered rows
// are untouched.
TEST_F(Autoconf, WildcardRowStartsAtItsFirstUnitLeavingLowerSlotsFree) {
    struct cfdata* t = table({row("tdev", "tdev", 0, false), row("tdev", "tdev", 1, false), row("tdev", "tdev", 2, true)});
    device_t a = attach(&t[2]);
    device_t b = attach(&t[2]);
    EXPECT_STREQ(device_xname(a), "tdev2");
    EXPECT_STREQ(device_xname(b), "tdev3");
    EXPECT_EQ(tdev_cd.cd_devs[0], nullptr);
    EXPECT_EQ(tdev_cd.cd_devs[1], nullptr);
    EXPECT_EQ(t[2].cf_fstate, CFSTATE_STAR);
    EXPECT_EQ(t[0].cf_fstate, CFSTATE_NOTFOUND);
}

TEST_F(Autoconf, ANameWithItsUnitMustFitSixteenBytes) {
    struct cfdata* t = table({row("abcdefghijklm", "abcdefghijklm", 99, false),
                              row("abcdefghijklm", "abcdefghijklm", 100, false)});
    EXPECT_STREQ(device_xname(attach(&t[0])), "abcdefghijklm99");
    // The panic comes after the device has been entered in the unit array, so the test must undo
    // that entry itself.
    HOST_EXPECT_PANIC(attach(&t[1]), "config_devalloc: device name too long");
    // The half-made device of the panic, by hand: it holds slot 100.
    device_t half = tlong_cd.cd_devs[100];
    ASSERT_NE(half, nullptr);
    // Cleared before the memory is freed, so the array keeps no pointer to a freed device for
    // TearDown to meet.
    tlong_cd.cd_devs[100] = nullptr;
    kmem_free(half, sizeof(struct device));
}

TEST_F(Autoconf, UnitArrayGrowsByDoublingFromFour) {
    struct cfdata* t = table({row("tdev", "tdev", 0, true), row("tnum", "tnum", 0, false), row("tnum", "tnum", 9, false)});
    struct Step {
        int unit;
        int ndevs;
    };
    // The array doubles just when a unit does not fit: units 0 to 3 fill the first four slots,
    // unit 4 takes it to 8 and unit 8 to 16.
    const Step kSteps[] = {{0, 4}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {5, 8}, {6, 8}, {7, 8}, {8, 16}};
    for (const Step& s : kSteps) {
        device_t d = attach(&t[0]);
        EXPECT_EQ(device_unit(d), s.unit);
        EXPECT_EQ(tdev_cd.cd_ndevs, s.ndevs) << "after unit " << s.unit;
    }
    // A numbered unit far beyond the array: one step to the size that holds it.
    attach(&t[1]);
    EXPECT_EQ(tnum_cd.cd_ndevs, 4);
    attach(&t[2]);
    // Unit 9 needs at least ten slots. Doubling from 4 gives 8, which is too small, then 16.
    EXPECT_EQ(tnum_cd.cd_ndevs, 16);
    EXPECT_EQ(tnum_cd.cd_devs[0]->dv_unit, 0);
    EXPECT_EQ(tnum_cd.cd_devs[9]->dv_unit, 9);
}

// Tables may describe the same numbered unit more than once. Attaching tnum5 through one table
// marks the matching row in both as found, and detaching it frees both; the row for unit 6 keeps
// its own state.
TEST_F(Autoconf, ANumberedAttachTakesItsUnitInEveryTable) {
    struct cfdata* a = table({row("tnum", "tnum", 5, false)});
    struct cfdata* b = table({row("tnum", "tnum", 5, false), row("tnum", "tnum", 6, false)});
    device_t d = attach(&a[0]);
    EXPECT_EQ(a[0].cf_fstate, CFSTATE_FOUND);
    EXPECT_EQ(b[0].cf_fstate, CFSTATE_FOUND);
    EXPECT_EQ(b[1].cf_fstate, CFSTATE_NOTFOUND);
    // The other table's row for the unit is not offered again.
    prio_rows = nullptr;
    // The rows for unit 5 in both tables are taken, which leaves the row for unit 6 as the one
    // candidate.
    EXPECT_EQ(config_search_ia(nullptr, bus, "tb", nullptr), &b[1]);
    ASSERT_EQ(config_detach(d, 0), 0);
    EXPECT_EQ(a[0].cf_fstate, CFSTATE_NOTFOUND);
    EXPECT_EQ(b[0].cf_fstate, CFSTATE_NOTFOUND);
}

int print_result;
// Print routine for a child nobody took. It is handed the bus's name in pnp, describes the child,
// and by its result chooses what the configuration code adds to the line.
int print_unmatched(void*, const char* pnp) {
    if (pnp != nullptr) aprint_normal("thing at %s", pnp);
    return print_result;
}

TEST_F(Autoconf, AnUnmatchedChildIsReportedAfterTheBusDescription) {
    struct Case {
        int result;
        const char* want;
    };
    // The result picks the ending: QUIET adds nothing, not even a newline, while UNCONF and UNSUPP
    // each add their own words and end the line.
    const Case kCases[] = {
        {QUIET, "thing at tbus0"},
        {UNCONF, "thing at tbus0 not configured\n"},
        {UNSUPP, "thing at tbus0 unsupported\n"},
    };
    for (const Case& c : kCases) {
        print_result = c.result;
        int locs[2] = {3, 4};
        // No tdev row is registered, so the search under "tb" comes up empty, the print routine
        // runs and the call returns null.
        EXPECT_EQ(config_found_sm_loc(bus, "tb", locs, nullptr, print_unmatched, config_stdsubmatch), nullptr);
        EXPECT_EQ(host::console_take(), c.want);
    }
}

TEST_F(Autoconf, StandardSubmatchComparesLocatorsAndDefaults) {
    struct Case {
        int row_slot, row_port;
        int slot, port;
        bool match;
    };
    // A row's locator is a wildcard when it equals the attribute's default. The slot has the
    // default -1, so a row with -1 accepts slot 5; the port has none, so a row with 0 does not
    // accept port 7.
    const Case kCases[] = {
        {2, 7, 2, 7, true},    // both given and equal
        {-1, 7, 5, 7, true},   // slot is the default: a wildcard
        {2, 7, 3, 7, false},   // slot differs
        {2, 0, 2, 7, false},   // port has no default: 0 is a value like any
    };
    for (const Case& c : kCases) {
        std::vector<struct cfdata> rows = {row("tdev", "tdev", 0, true)};
        int loc[2] = {c.row_slot, c.row_port};
        // Set before table() copies the row. The copy holds the same pointer, so loc has to
        // outlive the registration, which ends within this pass of the loop.
        rows[0].cf_loc = loc;
        struct cfdata* t = table(rows);
        int locs[2] = {c.slot, c.port};
        EXPECT_EQ(config_search_loc(config_stdsubmatch, bus, "tb", locs, nullptr) == t, c.match)
            << c.row_slot << "," << c.row_port;
        ASSERT_EQ(config_cfdata_detach(t), 0);
        tables.pop_back();
    }
}

TEST_F(Autoconf, LocatorsAreCopiedWithTheirAttribute) {
    struct cfdata* t = table({row("tdev", "tdev", 0, true)});
    int locs[2] = {6, 9};
    device_t d = config_attach_loc(bus, t, locs, nullptr, nullptr);
    // Changes the caller's array after the attach; the device still reports 6, so it holds values
    // of its own.
    locs[0] = 0;
    EXPECT_EQ(device_locator(d, 0), 6);
    EXPECT_EQ(device_locator(d, 1), 9);
    EXPECT_EQ(device_parent(d), bus);
    // The bus is a root, so its direct child is one level down.
    EXPECT_EQ(d->dv_depth, 1);
    EXPECT_EQ(device_class(d), DEVCLASS_DISK);
    EXPECT_TRUE(device_is_a(d, "tdev"));
    // No newline: the attach routine is left to finish the line, and attach_record prints nothing.
    EXPECT_EQ(host::console_take(), "tdev0 at tbus0");
}

TEST_F(Autoconf, DetachUnderAnIteratorHidesTheDeviceUntilRelease) {
    struct cfdata* t = table({row("tdev", "tdev", 0, true)});
    device_t d = attach(t);
    deviter_t walker;
    // An open walk, even one that has visited nothing, is enough to keep detached devices from
    // being freed.
    deviter_init(&walker, 0);
    ASSERT_EQ(config_detach(d, CFDETACH_QUIET), 0);
    // Still linked and holding its slot, but gone for lookups and for
    // walks begun after the detach.
    EXPECT_EQ(device_lookup(&tdev_cd, 0), nullptr);
    EXPECT_EQ(device_find_by_xname("tdev0"), nullptr);
    // A device already detached is refused with ENOENT, so its detach routine cannot be run a
    // second time while it waits to be freed.
    EXPECT_EQ(config_detach(d, 0), ENOENT);
    // Slot 0 is still held by the dead device, so the star row moves on to unit 1.
    EXPECT_STREQ(device_xname(attach(t)), "tdev1");
    deviter_release(&walker);
    // The next entry with no walker frees it: its slot is free again.
    EXPECT_STREQ(device_xname(attach(t)), "tdev0");
}

// With two units, detaching the first leaves the array at 4 slots; detaching the second removes it
// and sets the count to 0. The next attach starts again from 4, so code must not keep a pointer to
// the array across a detach.
TEST_F(Autoconf, TheLastUnitTakesTheArrayWithIt) {
    struct cfdata* t = table({row("tdev", "tdev", 0, true)});
    device_t a = attach(t);
    device_t b = attach(t);
    ASSERT_EQ(config_detach(a, CFDETACH_QUIET), 0);
    EXPECT_EQ(tdev_cd.cd_ndevs, 4);
    ASSERT_EQ(config_detach(b, CFDETACH_QUIET), 0);
    EXPECT_EQ(tdev_cd.cd_devs, nullptr);
    EXPECT_EQ(tdev_cd.cd_ndevs, 0);
    attach(t);
    EXPECT_EQ(tdev_cd.cd_ndevs, 4);
}

TEST_F(Autoconf, DetachTellsTheParentAndSaysSo) {
    struct cfdata* t = table({row("tdev", "tdev", 0, true)});
    device_t d = attach(t);
    host::console_take();
    ASSERT_EQ(config_detach(d, 0), 0);
    EXPECT_EQ(host::console_take(), "tdev0: detached\n");
    detach_result = EBUSY;
    device_t e = attach(t);
    host::console_take();
    // A refused detach leaves the device as it was: still enabled and still found under unit 0,
    // the slot that the first device gave up.
    EXPECT_EQ(config_detach(e, 0), EBUSY);
    EXPECT_TRUE(device_is_enabled(e));
    EXPECT_EQ(device_lookup(&tdev_cd, 0), e);
    detach_result = 0;
}

TEST_F(Autoconf, ShutdownDetachNeedsTheAttachmentsConsent) {
    struct cfdata* t = table({row("tdev", "tdev", 0, true), row("tdev", "tdev_sd", 0, true)});
    prio_rows = t;
    prio[0] = prio[1] = 1;
    device_t plain = attach(&t[0]);
    // tdev_ca lacks DEVF_DETACH_SHUTDOWN, so a shutdown detach is turned down with EOPNOTSUPP even
    // though the driver's own detach routine would return 0.
    EXPECT_EQ(config_detach(plain, CFDETACH_SHUTDOWN), EOPNOTSUPP);
    // Becomes tdev1, not tdev_sd0: the device name comes from the driver, and the two attachments
    // share its units.
    device_t willing = attach(&t[1]);
    // The progress text looked for below is debugging output, which needs this flag.
    boothowto = AB_DEBUG;
    host::console_take();
    // True because one device could be detached, although tdev0 refused in the same pass.
    EXPECT_TRUE(config_detach_all(0));
    const std::string out = host::console_take();
    EXPECT_NE(out.find(" detaching tdev1, tdev1: detached\nsuccess."), std::string::npos) << out;
    EXPECT_NE(out.find(" detaching tdev0, failed."), std::string::npos) << out;
    EXPECT_EQ(device_lookup(&tdev_cd, 1), nullptr);
    // The walk is over: nothing keeps the list busy, so the next detach
    // frees its device at once (the last unit takes the array).
    detachall = true;
    // The same call that gave EOPNOTSUPP above now succeeds, because detachall overrides the
    // missing flag. TearDown clears it again.
    ASSERT_EQ(config_detach(plain, CFDETACH_SHUTDOWN), 0);
    EXPECT_EQ(tdev_cd.cd_ndevs, 0);
    (void)willing;
    // Do not sync: no walk.
    EXPECT_FALSE(config_detach_all(0x4));
}

TEST_F(Autoconf, AFailingDeactivationKeepsOnlyItsDeviceActive) {
    struct cfdata* t = table({row("tdev", "tdev", 0, true)});
    struct Case {
        int failing;  // index of the child whose activate fails
        int want;
    };
    // In these two cases the result is that of the child visited last. If kids[0] fails, kids[1]
    // succeeds after it and the call returns 0; if kids[1] fails, nothing follows and EBUSY comes
    // back. A result of 0 is therefore no proof that every device went inactive.
    const Case kCases[] = {{0, 0}, {1, EBUSY}};
    for (const Case& c : kCases) {
        // Elements of a braced list are evaluated from left to right, so kids[0] attaches first
        // and comes first in the device list.
        device_t kids[2] = {attach(t), attach(t)};
        failing_activate = kids[c.failing];
        activated.clear();
        EXPECT_EQ(config_deactivate(bus), c.want);
        // Root first: the bus, then its children in list order.
        EXPECT_EQ(activated, (std::vector<std::string>{"tbus0", device_xname(kids[0]), device_xname(kids[1])}));
        EXPECT_FALSE(device_is_enabled(bus));
        EXPECT_TRUE(device_is_enabled(kids[c.failing]));
        EXPECT_FALSE(device_is_enabled(kids[1 - c.failing]));
        // Sets the bus active again by hand, so that the next case starts from an enabled parent.
        bus->dv_flags |= DEVF_ACTIVE;
        // Both children go, so the next case attaches a fresh pair, one of which may have been
        // left inactive here.
        for (device_t k : kids) ASSERT_EQ(config_detach(k, CFDETACH_QUIET), 0);
    }
}

TEST_F(Autoconf, IterationOrders) {
    struct cfdata* t = table({row("tbus", "tbus", 1, false, &under_tbus0), row("tdev", "tdev", 0, true, &under_tbus0)});
    device_t mid = attach(&t[0]);
    struct cfdata* leaf_t = table({{"tdev", "tdev", 0, CFSTATE_STAR, nullptr, 0, &under_tbus}});
    // Builds a chain three deep, tdev0 under tbus1 under tbus0, so that depth tells the orders
    // apart.
    device_t leaf = config_attach_loc(mid, leaf_t, nullptr, nullptr, nullptr);
    ASSERT_EQ(device_parent(leaf), mid);
    struct Case {
        int flags;
        std::vector<std::string> want;
    };
    // Without flags the walk follows the order of attachment, which here equals root first. A
    // writer alone gets the reverse, and asking for both orders at once visits nothing.
    const Case kCases[] = {
        {DEVITER_LEAVES_FIRST, {"tdev0", "tbus1", "tbus0"}},
        {DEVITER_ROOT_FIRST, {"tbus0", "tbus1", "tdev0"}},
        {0, {"tbus0", "tbus1", "tdev0"}},
        {DEVITER_WRITER, {"tdev0", "tbus1", "tbus0"}},
        {DEVITER_LEAVES_FIRST | DEVITER_ROOT_FIRST, {}},
    };
    for (const Case& c : kCases) {
        std::vector<std::string> got;
        deviter_t di;
        // Devices of other drivers are passed over, since tests that ran earlier in the same
        // process may have left some in the list.
        for (device_t d = deviter_first(&di, c.flags); d != nullptr; d = deviter_next(&di))
            if (device_cfdriver(d) == &tbus_cd || device_cfdriver(d) == &tdev_cd) got.push_back(device_xname(d));
        deviter_release(&di);
        EXPECT_EQ(got, c.want) << "flags " << c.flags;
    }
}

int hook_calls[2];
// Reports work on its first two calls and none from the third on.
int hook_busy_twice(device_t) { return ++hook_calls[0] <= 2 ? 1 : 0; }
// Has no work to report; it just counts how often it is asked.
int hook_idle(device_t) {
    ++hook_calls[1];
    return 0;
}

TEST_F(Autoconf, FinalizeHooksRunUntilNoneHasWork) {
    hook_calls[0] = hook_calls[1] = 0;
    ASSERT_EQ(config_finalize_register(bus, hook_busy_twice), 0);
    ASSERT_EQ(config_finalize_register(bus, hook_idle), 0);
    // The same device and function may be registered once; a repeat is refused and does not add a
    // second call per round.
    EXPECT_EQ(config_finalize_register(bus, hook_idle), EEXIST);
    // The pseudo-devices attach first, as at start-up: the loopback's
    // needs the interface layer.
    net_host_setup();
    ifinit1();
    config_finalize();
    // The rounds go on while any hook reports work. The busy hook returns 1, 1 and 0, so there are
    // three rounds, and the idle hook is called in all three even though it had nothing to do.
    EXPECT_EQ(hook_calls[0], 3);
    EXPECT_EQ(hook_calls[1], 3);
    // After finalization a hook runs at once, until it has no work.
    hook_calls[1] = 0;
    EXPECT_EQ(config_finalize_register(nullptr, hook_idle), 0);
    EXPECT_EQ(hook_calls[1], 1);
    // The pair was recorded although its hook had already run, so a repeat is still a duplicate.
    EXPECT_EQ(config_finalize_register(nullptr, hook_idle), EEXIST);
    // Put back so that hooks registered by later tests are queued again instead of running at
    // once.
    config_finalize_done = 0;
}

std::vector<std::string> deferred_ran;
// Notes the running thread as well as the device, so a test can tell a call made from a
// configuration thread from one made directly.
void note_deferred(device_t dev) {
    deferred_ran.push_back(std::string(device_xname(dev)) + " in " + host::thread_name(curlwp));
}

// Set by the test before the parent attaches, because attach_and_defer takes the child's row from
// here.
struct cfdata* defer_table;
void attach_and_defer(device_t, device_t self, void*) {
    // A child of this device defers its set-up until this attach is over.
    device_t child = config_attach_loc(self, defer_table, nullptr, nullptr, nullptr);
    // The callback reads attached when it runs, not when it is deferred. Run too early it would
    // give "tdev0 after tdev0", since the child's own attach was the last entry; run after the
    // parent it finds "tbus1 done".
    config_defer(child, [](device_t d) { deferred_ran.push_back(std::string(device_xname(d)) + " after " + attached.back()); });
    // Must stay the last step, since this entry marks the end of the parent's attach.
    attached.push_back(std::string(device_xname(self)) + " done");
}

TEST_F(Autoconf, DeferredSetUpRunsAfterTheParentsAttach) {
    deferred_ran.clear();
    defer_table = table({row("tdev", "tdev", 0, true, &under_tbus)});
    struct cfattach tdefer_ca = tbus_ca;
    // The copy brought along tbus_ca's list links, which belong to a registered record; they are
    // cleared before the copy is registered itself.
    tdefer_ca.ca_list = {};
    tdefer_ca.ca_name = "tdefer";
    tdefer_ca.ca_attach = attach_and_defer;
    ASSERT_EQ(config_cfattach_attach("tbus", &tdefer_ca), 0);
    struct cfdata* t = table({row("tbus", "tdefer", 1, false, &under_tbus0)});
    attach(t);
    EXPECT_EQ(deferred_ran, (std::vector<std::string>{"tdev0 after tbus1 done"}));
    EXPECT_EQ(config_pending, 0);
    // Deferral waits for the parent's attach to end, and a root device has no parent to wait for.
    HOST_EXPECT_PANIC(config_defer(bus, note_deferred), "config_defer: can't defer config of a root device");
    // Everything made by it goes before its attachment does.
    deviter_t di;
    // tdefer_ca is a local variable, so its devices and its registration must be gone before the
    // test returns; TearDown would come too late.
    for (device_t d = deviter_first(&di, DEVITER_WRITER | DEVITER_LEAVES_FIRST); d != nullptr; d = deviter_next(&di))
        if (device_cfattach(d) == &tdefer_ca || device_cfdriver(d) == &tdev_cd) {
            ASSERT_EQ(config_detach(d, CFDETACH_QUIET), 0);
        }
    deviter_release(&di);
    ASSERT_EQ(config_cfattach_detach("tbus", &tdefer_ca), 0);
}

std::vector<std::string> rescans;
// Records the first locator, which differs between the rows, so the list shows which of them led
// to the call.
int rescan_record(device_t self, const char* ifattr, const int* locs) {
    rescans.push_back(std::string(device_xname(self)) + " " + ifattr + " " + std::to_string(locs[0]));
    return 0;
}

TEST_F(Autoconf, ATableAttachedWithAScanIsOfferedToFittingDevices) {
    rescans.clear();
    struct cfattach trescan_ca = tbus_ca;
    trescan_ca.ca_list = {};
    trescan_ca.ca_name = "trescan";
    trescan_ca.ca_rescan = rescan_record;
    ASSERT_EQ(config_cfattach_attach("tbus", &trescan_ca), 0);
    struct cfdata* t = table({row("tbus", "trescan", 1, false, &under_tbus0)});
    device_t b1 = attach(t);
    // Rows for any tbus, for tbus0 only, and for another attribute.
    static int loc_a[2] = {11, 0}, loc_b[2] = {12, 0};
    // A local specification, like the rows below that point to it. They are unregistered before
    // the test ends, and they bypass table() because that registers without a scan.
    const struct cfparent under_tbus1 = {"tb", "tbus", 1};
    const struct cfparent other_attr = {"nosuch", nullptr, DEVUNIT_ANY};
    struct cfdata extra[] = {
        {"tdev", "tdev", 0, CFSTATE_STAR, loc_a, 0, &under_tbus},
        {"tdev", "tdev", 0, CFSTATE_STAR, loc_b, 0, &under_tbus1},
        {"tdev", "tdev", 0, CFSTATE_STAR, loc_b, 0, &other_attr},
        {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
    };
    ASSERT_EQ(config_cfdata_attach(extra, 1), 0);
    // Only tbus1's attachment rescans; of the rows, those that fit it.
    EXPECT_EQ(rescans, (std::vector<std::string>{"tbus1 tb 11", "tbus1 tb 12"}));
    ASSERT_EQ(config_cfdata_detach(extra), 0);
    // The device goes first: its attachment would answer EBUSY while it exists, and trescan_ca
    // does not outlive this function.
    ASSERT_EQ(config_detach(b1, CFDETACH_QUIET), 0);
    ASSERT_EQ(config_cfattach_detach("tbus", &trescan_ca), 0);
}

TEST_F(Autoconf, InterruptConfigurationWaitsForItsThreadsWhileCold) {
    deferred_ran.clear();
    struct cfdata* t = table({row("tdev", "tdev", 0, true)});
    device_t d = attach(t);
    const int saved_cold = cold;
    cold = 1;
    // While cold is set the function is queued and counted in config_pending instead of being
    // called.
    config_interrupts(d, note_deferred);
    EXPECT_TRUE(deferred_ran.empty());
    EXPECT_EQ(config_pending, 1);
    // Emptied so that the count below covers just the threads made by the next call.
    host::kthreads_created.clear();
    config_create_interruptthreads();
    // The number of threads does not depend on the length of the queue: eight are made for one
    // queued function.
    ASSERT_EQ(host::kthreads_created.size(), 8u);
    for (const auto& k : host::kthreads_created) EXPECT_EQ(k.name, "configintr");
    // The created threads get to run here; one of them takes the queued function, and the pending
    // count drops back to 0.
    host::run_all();
    EXPECT_EQ(deferred_ran, (std::vector<std::string>{"tdev0 in configintr"}));
    EXPECT_EQ(config_pending, 0);
    // Once interrupts work, at once.
    cold = 0;
    // Runs in the caller, with no thread and no wait, so the second entry is there as soon as the
    // call returns.
    config_interrupts(d, note_deferred);
    EXPECT_EQ(deferred_ran.size(), 2u);
    cold = saved_cold;
}

TEST_F(Autoconf, MountRootConfigurationRunsInJoinedThreads) {
    deferred_ran.clear();
    struct cfdata* t = table({row("tdev", "tdev", 0, true)});
    device_t d = attach(t);
    root_is_mounted = false;
    config_mountroot(d, note_deferred);
    // The same function for the same device is accepted twice and runs twice. Unlike
    // config_interrupts, this queue does not raise config_pending.
    config_mountroot(d, note_deferred);
    EXPECT_EQ(config_pending, 0);
    host::kthreads_created.clear();
    config_create_mountrootthreads();
    ASSERT_EQ(host::kthreads_created.size(), 2u);
    EXPECT_EQ(host::kthreads_created[0].name, "configroot");
    // Threads created with this flag have to be joined. config_finalize_mountroot does that, which
    // is why the results can be read right after it without host::run_all.
    EXPECT_EQ(host::kthreads_created[0].flags, KTHREAD_MUSTJOIN);
    config_finalize_mountroot();
    EXPECT_EQ(deferred_ran, (std::vector<std::string>{"tdev0 in configroot", "tdev0 in configroot"}));
    // Mounted: at once.
    config_mountroot(d, note_deferred);
    EXPECT_EQ(deferred_ran.size(), 3u);
    // Put back so that later calls to config_mountroot queue their function again.
    root_is_mounted = false;
}

TEST_F(Autoconf, RegistryRefusesDuplicatesAndBusyRecords) {
    // A copy under the same name but at another address: the name alone makes it a duplicate. Its
    // list links are cleared because they belong to the registered driver.
    struct cfdriver dup = tdev_cd;
    dup.cd_list = {};
    EXPECT_EQ(config_cfdriver_attach(&dup), EEXIST);
    struct cfattach other = tdev_ca;
    other.ca_list = {};
    EXPECT_EQ(config_cfattach_attach("tdev", &other), EEXIST);
    EXPECT_EQ(config_cfattach_attach("nosuch", &other), ESRCH);
    EXPECT_EQ(config_cfattach_detach("nosuch", &other), ESRCH);
    struct cfdata* t = table({row("tdev", "tdev", 0, true)});
    attach(t);
    // A live device keeps its attachment registered, and a registered attachment keeps its driver;
    // taking either away first would leave pointers to a record that is gone.
    EXPECT_EQ(config_cfattach_detach("tdev", &tdev_ca), EBUSY);
    EXPECT_EQ(config_cfdriver_detach(&tnum_cd), EBUSY);  // its attachment is still registered
    EXPECT_EQ(config_cfattach_lookup("tdev", "tdev_sd"), &tdev_sd_ca);
    EXPECT_EQ(config_cfattach_lookup("nosuch", "tdev"), nullptr);
    EXPECT_EQ(cfiattr_lookup("plain", &tbus_cd), &plain_iattr);
    // A table that was not registered is refused, whatever it holds.
    struct cfdata unknown[1] = {{nullptr, nullptr, 0, 0, nullptr, 0, nullptr}};
    EXPECT_EQ(config_cfdata_detach(unknown), EINVAL);
}

// The fixture does not register these two, so their presence in the registry is the work of
// config_init_component alone.
struct cfdriver tcomp_a_cd = {{}, {}, nullptr, "tcompa", DEVCLASS_OTHER, 0, nullptr};
struct cfdriver tcomp_b_cd = {{}, {}, nullptr, "tcompb", DEVCLASS_OTHER, 0, nullptr};
struct cfattach tcomp_a_ca = {"tcompa", {}, 0, DEVF_PRIV_ALLOC, match_one, attach_record, detach_with_result,
                              nullptr, nullptr, nullptr};

TEST_F(Autoconf, ComponentsRollBackWhatTheyRegistered) {
    // The second driver's name is taken: the first is registered and then
    // undone.
    struct cfdriver clash = tdev_cd;
    clash.cd_list = {};
    struct cfdriver* const drivers_clash[] = {&tcomp_a_cd, &clash, nullptr};
    struct cfattach* const no_attach[] = {nullptr};
    const struct cfattachinit none[] = {{nullptr, nullptr}};
    struct cfdata empty[1] = {{nullptr, nullptr, 0, 0, nullptr, 0, nullptr}};
    // tcompa goes in, then the second driver's name "tdev" gives EEXIST. The lookup that follows
    // shows the caller is left with nothing to clean up after a failure.
    EXPECT_EQ(config_init_component(drivers_clash, none, empty), EEXIST);
    EXPECT_EQ(config_cfdriver_lookup("tcompa"), nullptr);
    // An attachment for a driver nobody registers: the drivers go again.
    struct cfattach* const a_list[] = {&tcomp_a_ca, nullptr};
    const struct cfattachinit orphan[] = {{"tcompa", a_list}, {"nosuch", a_list}, {nullptr, nullptr}};
    struct cfdriver* const drivers[] = {&tcomp_a_cd, &tcomp_b_cd, nullptr};
    // The first entry is registered and the second fails with ESRCH for lack of its driver. Both
    // drivers and the attachment already made are withdrawn; the empty attachment list of tcompa
    // checks the latter.
    EXPECT_EQ(config_init_component(drivers, orphan, empty), ESRCH);
    EXPECT_EQ(config_cfdriver_lookup("tcompa"), nullptr);
    EXPECT_EQ(config_cfdriver_lookup("tcompb"), nullptr);
    EXPECT_EQ(tcomp_a_cd.cd_attach.lh_first, nullptr);
    // A whole component in and out.
    const struct cfattachinit good[] = {{"tcompa", a_list}, {nullptr, nullptr}};
    EXPECT_EQ(config_init_component(drivers, good, empty), 0);
    EXPECT_EQ(config_cfattach_lookup("tcompa", "tcompa"), &tcomp_a_ca);
    // Takes the same three lists as the call that registered them.
    EXPECT_EQ(config_fini_component(drivers, good, empty), 0);
    EXPECT_EQ(config_cfdriver_lookup("tcompa"), nullptr);
    (void)no_attach;
}

// The compiled configuration as the board has it.
TEST(AutoconfCompiled, TableCountsAndFixedRows) {
    prop_test_init();
    config_init();
    int rows = 0, star = 0;
    for (const struct cfdata* cf = cfdata; cf->cf_name != nullptr; cf++, rows++)
        if (cf->cf_fstate == CFSTATE_STAR) star++;
    // These totals pin the compiled tables. A row added or removed changes them, and may also
    // shift the row numbers used below.
    EXPECT_EQ(rows, 155);
    EXPECT_EQ(star, 139);
    int drivers = 0;
    while (cfdriver_list_initial[drivers] != nullptr) drivers++;
    EXPECT_EQ(drivers, 129);
    int pdevs = 0;
    while (pdevinit[pdevs].pdev_count != 0) pdevs++;
    EXPECT_EQ(pdevs, 33);
    // The list of roots holds row indexes and ends with a negative one. Index 64 is the mainbus
    // row checked in the table below.
    EXPECT_EQ(cfroots[0], 64);
    EXPECT_LT(cfroots[1], 0);
    struct Fixed {
        int row;
        const char* name;
        int unit;
        int state;
        const char* parent;
    };
    // A null parent means two things here: row 64 is a root and has no parent specification, while
    // acphy has one that names no parent driver.
    const Fixed kFixed[] = {
        {8, "lpt", 0, CFSTATE_NOTFOUND, "isa"},      {10, "acphy", 0, CFSTATE_STAR, nullptr},
        {45, "com", 0, CFSTATE_NOTFOUND, "isa"},     {46, "com", 1, CFSTATE_NOTFOUND, "isa"},
        {47, "com", 2, CFSTATE_STAR, "isapnp"},      {64, "mainbus", 0, CFSTATE_NOTFOUND, nullptr},
    };
    for (const Fixed& f : kFixed) {
        const struct cfdata& cf = cfdata[f.row];
        EXPECT_STREQ(cf.cf_name, f.name) << f.row;
        EXPECT_EQ(cf.cf_unit, f.unit) << f.row;
        EXPECT_EQ(cf.cf_fstate, f.state) << f.row;
        if (f.row == 64)
            EXPECT_EQ(cf.cf_pspec, nullptr);
        else if (f.parent == nullptr)
            EXPECT_EQ(cf.cf_pspec->cfp_parent, nullptr) << f.row;
        else
            EXPECT_STREQ(cf.cf_pspec->cfp_parent, f.parent) << f.row;
    }
    // The bridged PCI bus numbers after the host bridge's.
    bool ppb_pci = false;
    // The name is tested first, so a root row, whose parent specification is null, is not looked
    // into.
    for (const struct cfdata* cf = cfdata; cf->cf_name != nullptr; cf++)
        if (libkern::strcmp(cf->cf_name, "pci") == 0 && cf->cf_pspec->cfp_parent != nullptr &&
            libkern::strcmp(cf->cf_pspec->cfp_parent, "ppb") == 0) {
            ppb_pci = true;
            EXPECT_EQ(cf->cf_unit, 1);
        }
    // Without this flag the loop would pass silently if the table had no such row at all.
    EXPECT_TRUE(ppb_pci);
    // Size and window size of the ISA-style buses default to 0.
    const struct cfiattrdata* isa = cfiattr_lookup("isa", nullptr);
    ASSERT_NE(isa, nullptr);
    EXPECT_STREQ(isa->ci_locdesc[1].cld_name, "size");
    EXPECT_STREQ(isa->ci_locdesc[1].cld_defaultstr, "0");
    EXPECT_STREQ(isa->ci_locdesc[3].cld_name, "iosiz");
    EXPECT_EQ(isa->ci_locdesc[3].cld_default, 0);
    // No driver of a row is missing from the registry.
    for (const struct cfdata* cf = cfdata; cf->cf_name != nullptr; cf++)
        EXPECT_NE(config_cfdriver_lookup(cf->cf_name), nullptr) << cf->cf_name;
}

TEST(AutoconfCompiled, RootAndBoardChildrenOnTheHost) {
    // Of the board's drivers the host has the main bus and the CPU; the
    // bridge's attachment is not in the host build, so its row scores 0.
    prop_test_init();
    config_init();
    host::console_take();
    // Attaches the main bus and, as part of that, searches for its children, so the output already
    // holds the CPU's line.
    device_t root = config_rootfound("mainbus", nullptr);
    ASSERT_NE(root, nullptr);
    const std::string out = host::console_take();
    // With a start position of 0, rfind can match just at the beginning, so this is a prefix test;
    // the rest of the CPU's line is left open.
    EXPECT_EQ(out.rfind("mainbus0 (root)\ncpu0 at mainbus0 core 0: ", 0), 0u) << out;
    EXPECT_EQ(out.find("footbridge0"), std::string::npos);
    device_t cpu = device_find_by_xname("cpu0");
    ASSERT_NE(cpu, nullptr);
    // The CPU's private data is the static record, not memory allocated for the device, so the
    // record outlives the test and must be reset by hand.
    EXPECT_EQ(device_private(cpu), &cpu_info_store);
    EXPECT_EQ(cpu_info_store.ci_dev, cpu);
    // A second root search finds the row again but its unit is taken.
    HOST_EXPECT_PANIC(config_rootfound("mainbus", nullptr), "config_attach: allocation of device softc failed");
    EXPECT_EQ(config_rootfound("nosuch", nullptr), nullptr);
    EXPECT_EQ(host::console_take(), "root device nosuch not configured\n");
    // The board's devices have no detach routine: they stay, as on the
    // board; the CPU record is put back for the other tests.
    cpu_info_store.ci_dev = nullptr;
}

}  // namespace

namespace {

// The serial port below a stand-in host bridge (the bridge's own
// attachment is not in the host build): what its attach routine claims
// and reports.
// Matches only for the test of the port: the attachment stays registered
// (its device has no detach routine).
bool fake_bridge_matches;
int fake_bridge_match(device_t, struct cfdata*, void*) { return fake_bridge_matches ? 1 : 0; }
void fake_bridge_attach(device_t, device_t, void*) {}
struct cfattach fake_bridge_ca = {"footbridge", {}, 0, DEVF_PRIV_ALLOC, fake_bridge_match, fake_bridge_attach,
                                  nullptr, nullptr, nullptr, nullptr};
const struct cfparent under_bridge = {"footbridge", "footbridge", DEVUNIT_ANY};
// The bridge's print routine is board code; its rule for a child that
// was found is to add nothing.
int footbridge_print_for_test(void*, const char*) { return QUIET; }

}  // namespace

TEST(AutoconfBoard, SerialPortAttachClaimsItsReceiveSource) {
    prop_test_init();
    config_init();
    ASSERT_EQ(config_cfattach_attach("footbridge", &fake_bridge_ca), 0);
    fake_bridge_matches = true;
    // Static: the table stays registered with its devices.
    static struct cfdata rows[] = {
        {"footbridge", "footbridge", 7, CFSTATE_NOTFOUND, nullptr, 0, nullptr},
        {"fcom", "fcom", 5, CFSTATE_STAR, nullptr, 0, &under_bridge},
        {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
    };
    // Attached from its row before the table is registered. Unit 7 gives the name footbridge7 in
    // the output below.
    device_t bridge = config_attach_pseudo(&rows[0]);
    ASSERT_NE(bridge, nullptr);
    ASSERT_EQ(config_cfdata_attach(rows, 0), 0);

    // The test replaces both console variables; the saved values go back at the end.
    const bus_space_tag_t saved_tag = fcomconstag;
    struct consdev* const saved_tab = cn_tab;
    // The host console, under a device number of its own.
    struct consdev cd = *saved_tab;
    // The attach is expected to store the port's device number here. Starting from NODEV shows
    // that it did, and working on a copy leaves the host's own console record alone.
    cd.cn_dev = NODEV;
    cn_tab = &cd;
    // The same tag goes into the attach arguments, which lets the port be recognized as the
    // console.
    fcomconstag = &fcomcons_bs_tag;
    // The address is 0x1000, the receive interrupt 2 and the transmit interrupt 3.
    struct fcom_attach_args fca = {"fcom", &fcomcons_bs_tag, 0x1000, 2, 3};
    host::intr_claims.clear();
    host::console_take();
    device_t port = config_attach_loc(bridge, &rows[1], nullptr, &fca, footbridge_print_for_test);
    EXPECT_EQ(host::console_take(), "fcom5 at footbridge7: console\n");
    auto* sc = static_cast<struct fcom_softc*>(device_private(port));
    EXPECT_EQ(sc->sc_dev, port);
    EXPECT_EQ(sc->sc_ioh, 0x1000u);
    EXPECT_EQ(sc->sc_rx_irq, 2);
    EXPECT_EQ(sc->sc_tx_irq, 3);
    EXPECT_NE(sc->sc_hwflags & FCOM_HW_CONSOLE, 0);
    // The console's device: character major 54, this unit.
    EXPECT_EQ(cd.cn_dev, (static_cast<dev_t>(54) << 8) | 5);
    // Just the receive interrupt is claimed by the attach; the transmit interrupt 3 is merely
    // stored.
    ASSERT_EQ(host::intr_claims.size(), 1u);
    EXPECT_EQ(host::intr_claims[0].irq, 2);
    EXPECT_EQ(host::intr_claims[0].ipl, SPL_HIGH);
    EXPECT_EQ(host::intr_claims[0].name, "serial rx");
    EXPECT_EQ(host::intr_claims[0].func, fcom_rxintr);
    EXPECT_EQ(host::intr_claims[0].arg, sc);

    // Not the console: no mark, and no claim is fatal.
    fcomconstag = nullptr;
    host::intr_claim_fails = true;
    // The star row moves on to unit 6. Its line on the console is complete before the claim is
    // tried, so the text below is there despite the panic.
    HOST_EXPECT_PANIC(config_attach_loc(bridge, &rows[1], nullptr, &fca, nullptr),
                      "fcom6: Cannot install rx interrupt handler");
    host::intr_claim_fails = false;
    EXPECT_EQ(host::console_take(), "fcom6 at footbridge7\n");

    fcomconstag = saved_tag;
    // Has to happen before the test returns, since cn_tab points at a local variable.
    cn_tab = saved_tab;
    // Stops the port's callout, which lies in a softc that stays allocated, so that it cannot fire
    // during a later test.
    callout_halt(&sc->sc_softintr_ch, nullptr);
    fake_bridge_matches = false;
}

namespace {

struct cfdriver tmb_cd = {{}, {}, nullptr, "tmb", DEVCLASS_OTHER, 0, nullptr};
std::vector<struct mainbus_attach_args> mb_children;
int tmb_match(device_t, struct cfdata*, void*) { return 1; }
// Keeps a copy of the arguments so that the test can examine them after the bus has finished
// attaching.
void tmb_attach(device_t, device_t, void* aux) {
    mb_children.push_back(*static_cast<struct mainbus_attach_args*>(aux));
}
struct cfattach tmb_ca = {"tmb", {}, 0, DEVF_PRIV_ALLOC, tmb_match, tmb_attach, nullptr, nullptr, nullptr, nullptr};
const struct cfparent under_mainbus = {"mainbus", "mainbus", DEVUNIT_ANY};

}  // namespace

TEST(AutoconfBoard, MainBusChildrenGetTheirRowsLocators) {
    prop_test_init();
    config_init();
    ASSERT_EQ(config_cfdriver_attach(&tmb_cd), 0);
    ASSERT_EQ(config_cfattach_attach("tmb", &tmb_ca), 0);
    // base, size, dack, irq, intrbase, core.
    static int with_base[6] = {0x1000, 0x100, 2, 5, -1, -1};
    // Gives a size, dack and irq but no base, to show that those three are dropped while intrbase
    // and core are kept.
    static int without_base[6] = {-1, 0x100, 2, 5, 7, 3};
    static int defaults[6] = {-1, 0, -1, -1, -1, -1};
    static struct cfdata rows[] = {
        {"tmb", "tmb", 0, CFSTATE_STAR, with_base, 0, &under_mainbus},
        {"tmb", "tmb", 0, CFSTATE_STAR, without_base, 0, &under_mainbus},
        {"tmb", "tmb", 0, CFSTATE_STAR, defaults, 0, &under_mainbus},
        {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
    };
    // Registered without a scan and before the new bus exists, so the rows are first tried when
    // that bus looks for its children.
    ASSERT_EQ(config_cfdata_attach(rows, 0), 0);
    // A main bus of its own (the compiled root's children would attach
    // again under it otherwise only where they match: the CPU's row does
    // not, its CPU already has a device).
    cpu_info_store.ci_dev = reinterpret_cast<device_t>(&cpu_info_store);
    // Unit 1 avoids mainbus0, which the compiled-configuration test attaches and leaves in place.
    struct cfdata bus_row = {"mainbus", "mainbus", 1, CFSTATE_NOTFOUND, nullptr, 0, nullptr};
    host::console_take();
    ASSERT_NE(config_attach_pseudo(&bus_row), nullptr);
    // The window is printed with its last address: 0x1000 + 0x100 - 1 = 0x10ff. Locators left at
    // -1 are not printed, so the third child shows just its name and bus. The lines run together
    // because tmb_attach prints no newline.
    EXPECT_EQ(host::console_take(),
              "\n"
              "tmb0 at mainbus1 base 0x1000-0x10ff irq 5 drq 0x00000002"
              "tmb1 at mainbus1 core 3"
              "tmb2 at mainbus1");
    ASSERT_EQ(mb_children.size(), 3u);
    for (const auto& c : mb_children) EXPECT_EQ(c.mba_iot, &mainbus_bs_tag);
    EXPECT_EQ(mb_children[0].mba_base, 0x1000);
    EXPECT_EQ(mb_children[0].mba_size, 0x100);
    EXPECT_EQ(mb_children[0].mba_drq, 2);
    EXPECT_EQ(mb_children[0].mba_irq, 5);
    // No base: no window, no interrupt, no DMA, whatever the row says.
    EXPECT_EQ(mb_children[1].mba_base, -1);
    EXPECT_EQ(mb_children[1].mba_size, 0);
    EXPECT_EQ(mb_children[1].mba_irq, -1);
    EXPECT_EQ(mb_children[1].mba_drq, -1);
    EXPECT_EQ(mb_children[1].mba_loc4, 7);
    EXPECT_EQ(mb_children[1].mba_core, 3);
    // Takes away the placeholder that kept the CPU's row from matching, so that other tests find
    // the record without a device.
    cpu_info_store.ci_dev = nullptr;
}
