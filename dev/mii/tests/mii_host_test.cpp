// The MII layer through the real autoconfiguration: a test controller
// offering "mii" over fake PHY register files, a test PHY driver built the
// way PHY drivers are, the support routines on those PHYs, the media
// callbacks of an Ethernet record, the bit-banged frames against a small
// MDIO slave, and the description module.

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/intr.h>

#include "dev/mii/mii.h"
#include "dev/mii/mii_bitbang.h"
#include "dev/mii/miivar.h"
#include "kern/tests/kauth_test_support.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "net/if.h"
#include "net/if_ether.h"
#include "net/if_media.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/module.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "tests/host/host_autoconf.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

// ---- Fake PHYs: a register file per management address.

struct fake_phy {
    // An absent PHY still has registers here, but they cannot be read or written through the fakes
    // below.
    bool present = false;
    std::array<uint16_t, 32> reg{};
    int reset_reads = 0;  // reads of the control register before reset clears
};

struct access {
    char op;  // 'r' or 'w'
    int phy, reg, val;
    bool operator==(const access&) const = default;
};

std::array<fake_phy, 32> phys;
std::vector<access> log;

// Every read is logged, including those of empty addresses, so tests can count probes. A pending
// reset is also advanced here: with reset_reads at 2, two reads of the control register still show
// the reset bit and the third clears it. A negative count keeps the bit set for good.
int fake_read(device_t, int phy, int reg) {
    fake_phy& p = phys[phy];
    // All ones is what a pulled-up management line gives when no PHY answers, and the probe must
    // take it as an empty address.
    int v = 0xffff;  // nobody drives the bus
    if (p.present) {
        if (reg == MII_BMCR && (p.reg[MII_BMCR] & BMCR_RESET) != 0 && p.reset_reads >= 0) {
            if (p.reset_reads == 0)
                p.reg[MII_BMCR] &= ~BMCR_RESET;
            else
                p.reset_reads--;
        }
        v = p.reg[reg];
    }
    log.push_back({'r', phy, reg, v});
    return v;
}

// The write is logged with the full value before it is cut to 16 bits. A reset bit written here
// stays set until reads of the control register clear it, while the other bits written with it
// remain.
void fake_write(device_t, int phy, int reg, int val) {
    log.push_back({'w', phy, reg, val});
    if (phys[phy].present) phys[phy].reg[reg] = static_cast<uint16_t>(val);
}

// Filters the log down to writes in their order, so a test can compare a programming sequence
// without listing the reads in between.
std::vector<access> writes() {
    std::vector<access> w;
    for (const access& a : log)
        if (a.op == 'w') w.push_back(a);
    return w;
}

// Only these four registers are set; the others keep their contents when an address is added
// again. The default identifiers decode to OUI 0x0010a9, model 0x21, revision 1.
void add_phy(int addr, int bmsr, int id1 = 0x0022, int id2 = 0x5611, int extsr = 0) {
    phys[addr].present = true;
    phys[addr].reg[MII_BMSR] = static_cast<uint16_t>(bmsr);
    phys[addr].reg[MII_PHYIDR1] = static_cast<uint16_t>(id1);
    phys[addr].reg[MII_PHYIDR2] = static_cast<uint16_t>(id2);
    phys[addr].reg[MII_EXTSR] = static_cast<uint16_t>(extsr);
}

int statchg_calls;
void count_statchg(struct ifnet*) { statchg_calls++; }

// ---- The test PHY driver: the usual attach sequence, a service routine of
// ---- the usual shape that records its commands, and a status routine
// ---- that reports what the test sets.

struct service_call {
    int phy, cmd;
    bool operator==(const service_call&) const = default;
};
std::vector<service_call> services;
// These two words are what the test PHY claims to see. They are independent of the fake registers,
// so a test can report any medium without setting up a negotiation.
int status_active = IFM_ETHER | IFM_NONE;
int status_status = IFM_AVALID;
int service_error;

void tphy_status(struct mii_phy_state* sc) {
    sc->bus->media_status = status_status;
    sc->bus->active_media = status_active;
}

// The command is recorded before the injected error is returned, so a failing call still counts as
// a visit. Commands that break out of the switch go on to read the status and report changes;
// those that return have nothing to report.
int tphy_service(struct mii_phy_state* sc, struct mii_bus_state* mii, int cmd) {
    services.push_back({sc->phy, cmd});
    if (service_error != 0) return service_error;
    switch (cmd) {
    case MII_CMD_TICK:
        if (!mii_phy_selected(sc)) return 0;
        // The tick routine asks for an early return when status should not be looked at in this
        // second.
        if (mii_phy_tick(sc) == MII_JUSTRETURN) return 0;
        break;
    case MII_CMD_MEDIA_CHANGE:
        if (!mii_phy_selected(sc)) {
            // A PHY that is not the selected instance is isolated rather than left alone, so that
            // two PHYs do not drive the same bus. The other control bits are kept.
            PHY_WRITE(sc, MII_BMCR, PHY_READ(sc, MII_BMCR) | BMCR_ISO);
            return 0;
        }
        if (mii_ifp_up(mii)) mii_phy_setmedia(sc);
        break;
    case MII_CMD_POLL_STATUS:
        if (!mii_phy_selected(sc)) return 0;
        break;
    case MII_CMD_DOWN:
        mii_phy_down(sc);
        return 0;
    }
    mii_phy_status(sc);
    // This must follow the status call, since it compares the bus words just filled in with the
    // ones last reported.
    mii_phy_update(sc, cmd);
    return 0;
}

const struct mii_phy_ops tphy_ops = {tphy_service, tphy_status, mii_phy_reset};

int tphy_match(device_t, struct cfdata*, void*) { return 100; }

// The PHY is filled in and reset before its capabilities are read, and the media are added last
// because they are derived from those capabilities. The layer reads inst, flags and ops through sc
// during these steps, so they must be set first.
void tphy_attach(device_t, device_t self, void* aux) {
    auto* ma = static_cast<struct mii_attach_info*>(aux);
    auto* sc = static_cast<struct mii_phy_state*>(device_private(self));
    struct mii_bus_state* mii = ma->mii;
    aprint_normal(": test PHY\n");
    sc->dev = self;
    // The number is taken from the count of PHYs attached so far: the first gets 0, the next 1. It
    // ends up in the instance field of each media word.
    sc->inst = mii->instance_count;
    sc->phy = ma->phy;
    sc->bus = mii;
    sc->ops = &tphy_ops;
    sc->flags = ma->flags;
    sc->aneg_ticks = 5;
    mii_phy_reset(sc);
    sc->capabilities = PHY_READ(sc, MII_BMSR) & ma->capability_mask;
    // The extended register is read only if the status register announces it and the caller's mask
    // lets that bit through; otherwise the extended capabilities stay as they were.
    if ((sc->capabilities & BMSR_EXTSTAT) != 0) sc->ext_capabilities = PHY_READ(sc, MII_EXTSR);
    // Prints just the device name and colon, which the media list then follows on the same line.
    aprint_normal_dev(self, "%s", "");
    mii_phy_add_media(sc);
    aprint_normal("\n");
}

struct cfdriver tphy_cd = {{}, {}, nullptr, "tphy", DEVCLASS_OTHER, 0, nullptr};
struct cfattach tphy_ca = {"tphy",      {},           sizeof(struct mii_phy_state), DEVF_PRIV_ALLOC, tphy_match,
                           tphy_attach, mii_phy_detach, mii_phy_activate,           nullptr,         nullptr};

// The controller: offers "mii" with its "phy" locator.
const struct cfiattrdata tmii_mii_iattr = {"mii", 1, {{"phy", "-1", -1}}};
const struct cfiattrdata* const tmii_attrs[] = {&tmii_mii_iattr, nullptr};
struct cfdriver tmii_cd = {{}, {}, nullptr, "tmii", DEVCLASS_IFNET, 0, tmii_attrs};
int tmii_match(device_t, struct cfdata*, void*) { return 1; }
// The controller attaches nothing by itself. Each test calls mii_attach with its own selectors,
// flags and PHYs.
void tmii_attach(device_t, device_t, void*) {}
int tmii_detach(device_t, int) { return 0; }
struct cfattach tmii_ca = {"tmii", {}, 0, DEVF_PRIV_ALLOC, tmii_match, tmii_attach, tmii_detach, nullptr, nullptr, nullptr};

const struct cfparent under_mii = {"mii", "tmii", DEVUNIT_ANY};
int tphy_locs[] = {-1};
// The starred row can be used for more than one PHY, so a single entry yields tphy0, tphy1 and so
// on. The empty row ends the table.
struct cfdata tphy_rows[] = {
    {"tphy", "tphy", 0, CFSTATE_STAR, tphy_locs, 0, &under_mii},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};
struct cfdata tmii_row = {"tmii", "tmii", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};

class mii_test : public ::testing::Test {
protected:
    // Drivers and their attachments are registered before the configuration rows that name them,
    // and the controller is attached last. The shared logs and counters are cleared because they
    // are globals that outlive one test.
    void SetUp() override {
        phys = {};
        log.clear();
        services.clear();
        statchg_calls = 0;
        service_error = 0;
        status_active = IFM_ETHER | IFM_NONE;
        status_status = IFM_AVALID;
        prop_test_init();
        config_init();
        ASSERT_EQ(config_cfdriver_attach(&tmii_cd), 0);
        ASSERT_EQ(config_cfdriver_attach(&tphy_cd), 0);
        ASSERT_EQ(config_cfattach_attach("tmii", &tmii_ca), 0);
        ASSERT_EQ(config_cfattach_attach("tphy", &tphy_ca), 0);
        ASSERT_EQ(config_cfdata_attach(tphy_rows, 0), 0);
        // Restored for every test, because the row is static and attaching the controller in an
        // earlier test changes its state.
        tmii_row.cf_fstate = CFSTATE_NOTFOUND;
        parent = config_attach_pseudo(&tmii_row);
        ASSERT_NE(parent, nullptr);

        if_initname(ifp, "tmii", 0);
        ifp->if_flags = IFF_UP;
        ec.ec_mii = &mii;
        mii.ifp = ifp;
        mii.read_register = fake_read;
        mii.write_register = fake_write;
        mii.status_changed = count_statchg;
        // The list starts empty and is connected to the real Ethernet callbacks, which find the
        // bus record through ec_mii.
        ifmedia_init(&mii.media, 0, ether_mediachange, ether_mediastatus);
        // Time and output produced by the setup are dropped, so tests measure only what they
        // cause.
        host::delay_total_us = 0;
        (void)host::console_take();
    }
    // PHYs go before the controller they hang from, and the registrations are undone in the
    // reverse order of SetUp. Detaching also works when a test has already removed its PHYs or
    // attached none.
    void TearDown() override {
        mii_detach(&mii, MII_PHY_ANY, MII_OFFSET_ANY);
        ifmedia_removeall(&mii.media);
        EXPECT_EQ(config_detach(parent, CFDETACH_FORCE), 0);
        EXPECT_EQ(config_cfdata_detach(tphy_rows), 0);
        EXPECT_EQ(config_cfattach_detach("tphy", &tphy_ca), 0);
        EXPECT_EQ(config_cfattach_detach("tmii", &tmii_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&tphy_cd), 0);
        EXPECT_EQ(config_cfdriver_detach(&tmii_cd), 0);
    }

    // Walks the list as it is linked, which is newest first: after attaching addresses 1 and 24
    // the result starts with 24.
    std::vector<struct mii_phy_state*> list() {
        std::vector<struct mii_phy_state*> v;
        for (struct mii_phy_state* sc = mii.phys.lh_first; sc != nullptr; sc = sc->list.le_next) v.push_back(sc);
        return v;
    }
    // Returns null when the address has no attached PHY, so the tests use it to check for absence
    // too.
    struct mii_phy_state* at(int addr) {
        for (struct mii_phy_state* sc : list())
            if (sc->phy == addr) return sc;
        return nullptr;
    }
    std::vector<int> words() {
        std::vector<int> v;
        for (struct ifmedia_entry* e = mii.media.ifm_list.tqh_first; e != nullptr; e = e->ifm_list.tqe_next)
            v.push_back(e->ifm_media);
        return v;
    }
    // Sets both the current entry and the requested word without running the change callback, so
    // that the test decides when the PHY is programmed. The entry has to be in the list already.
    void select(int word) {
        ifmedia_set(&mii.media, word);
        mii.media.ifm_media = word;
    }

    device_t parent = nullptr;
    struct ethercom ec {};
    // Points into ec, as the callbacks get from the interface back to the Ethernet record around
    // it.
    struct ifnet* ifp = &ec.ec_if;
    struct mii_bus_state mii {};
};

// ---- Identity.

TEST(mii_oui, IdentifierRegistersGiveTheWrittenOuiModelAndRevision) {
    // The expected OUI has the bits of each octet reversed from register order. For 0x0022 and
    // 0x5611, (id1 << 6) | (id2 >> 10) is 0x000895, and reversing 0x08 and 0x95 gives 0x10 and
    // 0xa9. Model and revision are the low ten bits of id2: six for 0x21 and four for 1.
    struct {
        int id1, id2;
        int oui, model, rev;
    } const cases[] = {
        {0x0022, 0x5611, 0x0010a9, 0x21, 1},  // the layer's own example
        {0x001c, 0xc912, 0x00e04c, 0x11, 2},  // a Realtek gigabit PHY's data-sheet identifiers
        {0x0007, 0xc0f0, 0x00800f, 0x0f, 0},  // an SMSC PHY
        {0x0141, 0x0cc2, 0x000ac2, 0x0c, 2},  // a Marvell 88E1111
        {0x2000, 0x5c90, 0x1000e8, 0x09, 0},  // a National PHY
        {0x0000, 0x0000, 0x000000, 0x00, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mii_oui(c.id1, c.id2), c.oui) << std::hex << c.id1 << "/" << c.id2;
        EXPECT_EQ(MII_MODEL(c.id2), c.model);
        EXPECT_EQ(MII_REV(c.id2), c.rev);
    }
}

TEST(mii_phy_match, FirstRowOfEqualKeysWinsAndTheNullRowEndsTheTable) {
    const struct mii_phy_desc table[] = {
        {0x0010a9, 0x12, "first model"},
        {0x0010a9, 0x21, "wanted"},
        {0x0010a9, 0x21, "shadowed"},
        {0x00e04c, 0x11, nullptr},  // past the end
    };
    struct mii_attach_info ma = {};
    ma.id1 = 0x0022;
    ma.id2 = 0x5611;
    ASSERT_NE(mii_phy_match(&ma, table), nullptr);
    EXPECT_STREQ(mii_phy_match(&ma, table)->descr, "wanted");
    // These identifiers decode to 0x00e04c and model 0x11, the very key of the last row. Its null
    // description must end the search before the key is compared.
    ma.id1 = 0x001c;
    ma.id2 = 0xc912;
    EXPECT_EQ(mii_phy_match(&ma, table), nullptr);
}

TEST(mii_print, NamesAnUnmatchedPhyAndAlwaysTheAddress) {
    struct mii_attach_info ma = {};
    ma.phy = 3;
    ma.id1 = 0x0022;
    ma.id2 = 0x5611;
    (void)host::console_take();
    // With a parent name the PHY found no driver, so the line needs its identifiers and parent.
    // With a null name only the locator is added to a line the caller has begun.
    EXPECT_EQ(mii_print(&ma, "tlp0"), UNCONF);
    EXPECT_EQ(host::console_take(), "OUI 0x0010a9 model 0x0021 rev 1 at tlp0 phy 3");
    EXPECT_EQ(mii_print(&ma, nullptr), UNCONF);
    EXPECT_EQ(host::console_take(), " phy 3");
}

// ---- Probe and attach.

TEST_F(mii_test, StatusAnswersDecideWhetherAnAddressHoldsAPhy) {
    // An address holds a PHY when its status word names at least one medium or the extended
    // register, and is not all ones. 0x7809 has four 10/100 bits and 0x0100 only the extended one,
    // and both count. 0x0009 and 0x00ff have nothing in the media bits and do not.
    struct {
        int bmsr;
        bool found;
    } const cases[] = {
        {0xffff, false}, {0x0000, false}, {0x7809, true}, {0x0009, false}, {0x0100, true}, {0x00ff, false},
    };
    int instances = 0;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        // Each case gets an address of its own, from 2 to 7, so PHYs found earlier stay attached
        // and the instance count must grow by one per hit.
        const int addr = static_cast<int>(i) + 2;
        add_phy(addr, cases[i].bmsr, 0, 0);  // identifiers of 0 do not hide a PHY
        mii_attach(parent, &mii, -1, addr, MII_OFFSET_ANY, 0);
        EXPECT_EQ(at(addr) != nullptr, cases[i].found) << std::hex << cases[i].bmsr;
        if (cases[i].found) instances++;
        EXPECT_EQ(mii.instance_count, instances);
    }
}

TEST_F(mii_test, EmptyBusLeavesNoPhysAndTheFanOutsDoNothing) {
    mii_attach(parent, &mii, -1, MII_PHY_ANY, MII_OFFSET_ANY, 0);
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(mii.instance_count, 0);
    EXPECT_EQ(log.size(), 32u);  // one status read per address
    log.clear();
    mii_tick(&mii);
    mii_pollstat(&mii);
    mii_down(&mii);
    // Values that are plainly not a result, so the checks below prove that a media change clears
    // them even when there is no PHY to ask.
    mii.media_status = 7;
    mii.active_media = 7;
    EXPECT_EQ(mii_mediachg(&mii), 0);
    EXPECT_EQ(mii.media_status, 0);
    EXPECT_EQ(mii.active_media, IFM_NONE);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(services.empty());
}

// The scan goes up through the addresses, so address 1 becomes instance 0 and address 24 instance
// 1. Detaching by ordinal 1 must take the second PHY and its media entries, and leave those of
// instance 0.
TEST_F(mii_test, TwoPhysGetInstancesAndOrdinalsAndDetachByOrdinal) {
    add_phy(1, 0x7809);
    add_phy(24, 0x7809);
    mii_attach(parent, &mii, -1, MII_PHY_ANY, MII_OFFSET_ANY, 0);
    const std::string out = host::console_take();
    EXPECT_NE(out.find("tphy0 at tmii0 phy 1: test PHY"), std::string::npos) << out;
    EXPECT_NE(out.find("tphy1 at tmii0 phy 24: test PHY"), std::string::npos) << out;
    ASSERT_EQ(list().size(), 2u);
    EXPECT_EQ(list()[0]->phy, 24);  // newest first
    EXPECT_EQ(at(1)->inst, 0);
    EXPECT_EQ(at(1)->ordinal, 0);
    EXPECT_EQ(at(24)->inst, 1);
    EXPECT_EQ(at(24)->ordinal, 1);
    EXPECT_EQ(mii.instance_count, 2);

    mii_detach(&mii, MII_PHY_ANY, 1);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0]->phy, 1);
    for (int w : words()) {
        EXPECT_EQ(IFM_INST(w), 0u) << std::hex << w;
    }
    // Instance numbers are not reused.
    mii_attach(parent, &mii, -1, 24, MII_OFFSET_ANY, 0);
    ASSERT_NE(at(24), nullptr);
    EXPECT_EQ(at(24)->inst, 2);
}

// An offset counts the PHYs present, not addresses: offset 1 among 1, 5 and 9 is the one at 5. Its
// ordinal is 1 because one PHY was passed over, but its instance is 0 because it is the first
// attached.
TEST_F(mii_test, OffsetSelectsOnePhyByItsOrdinal) {
    for (int addr : {1, 5, 9}) add_phy(addr, 0x7809);
    mii_attach(parent, &mii, -1, MII_PHY_ANY, 1, 0);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0]->phy, 5);
    EXPECT_EQ(list()[0]->inst, 0);
    EXPECT_EQ(list()[0]->ordinal, 1);
    // The PHYs passed over were not asked for their identifiers.
    for (const access& a : log) {
        if (a.phy != 5) {
            EXPECT_EQ(a.reg, MII_BMSR) << a.phy;
        }
    }
}

// Ordinals count PHYs in address order within one scan, whereas instances count attachments. The
// PHY at 5 is first alone with ordinal 0 and keeps it. In the second scan it still takes up a
// place, so 9 gets ordinal 2, and instances run 0 for 5, 1 for 1 and 2 for 9.
TEST_F(mii_test, SecondAttachCountsAttachedPhysAndAttachesNoDriverTwice) {
    for (int addr : {1, 5, 9}) add_phy(addr, 0x7809);
    mii_attach(parent, &mii, -1, 5, MII_OFFSET_ANY, 0);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(at(5)->ordinal, 0);
    log.clear();
    mii_attach(parent, &mii, -1, MII_PHY_ANY, MII_OFFSET_ANY, 0);
    ASSERT_EQ(list().size(), 3u);
    EXPECT_EQ(at(1)->ordinal, 0);
    EXPECT_EQ(at(5)->ordinal, 0);  // kept
    EXPECT_EQ(at(9)->ordinal, 2);  // counts the PHY at 5
    EXPECT_EQ(at(5)->inst, 0);
    EXPECT_EQ(at(1)->inst, 1);
    EXPECT_EQ(at(9)->inst, 2);
    for (const access& a : log) EXPECT_NE(a.phy, 5) << "an attached PHY was probed again";
}

TEST_F(mii_test, FlagsAndCapabilityMaskReachThePhy) {
    add_phy(1, 0x7809);
    mii.flags = MII_FLAG_NO_LOOPBACK | MII_FLAG_AUTONEG_SLEEP | MII_FLAG_HAS_GTCR;  // the last is not inherited
    // The mask removes 0x4000 from 0x7809, so the PHY must end up with 0x3809. Its flags are those
    // passed here together with the inheritable ones of the bus.
    mii_attach(parent, &mii, ~BMSR_100TXFDX, 1, MII_OFFSET_ANY, MII_FLAG_PAUSE);
    ASSERT_NE(at(1), nullptr);
    EXPECT_EQ(at(1)->flags, MII_FLAG_PAUSE | MII_FLAG_NO_LOOPBACK | MII_FLAG_AUTONEG_SLEEP);
    EXPECT_EQ(at(1)->capabilities, 0x7809 & ~BMSR_100TXFDX);
}

TEST_F(mii_test, BothSelectorsPanic) {
    // Address and offset exclude each other. An offset of 0 already counts as given, since it
    // means the first PHY.
    HOST_EXPECT_PANIC(mii_attach(parent, &mii, -1, 1, 0, 0), "mii_attach: phyloc and offloc specified");
    HOST_EXPECT_PANIC(mii_detach(&mii, 1, 0), "mii_detach: phyloc and offloc specified");
}

TEST_F(mii_test, DetachBeforeAnyAttachDoesNothing) {
    // The list head has not been set up yet, so detach has to return before walking it, and must
    // not mark it ready.
    mii_detach(&mii, MII_PHY_ANY, MII_OFFSET_ANY);
    EXPECT_EQ(mii.flags & MII_FLAG_LIST_READY, 0);
}

// ---- Fan-outs and the Ethernet media callbacks.

TEST_F(mii_test, FanOutsVisitPhysInListOrderAndSkipInactiveOnes) {
    add_phy(1, 0x7809);
    add_phy(2, 0x7809);
    mii_attach(parent, &mii, -1, MII_PHY_ANY, MII_OFFSET_ANY, 0);
    services.clear();
    mii_down(&mii);
    // Newest first, so the PHY at 2 is asked before the one at 1.
    EXPECT_EQ(services, (std::vector<service_call>{{2, MII_CMD_DOWN}, {1, MII_CMD_DOWN}}));

    service_error = EIO;
    services.clear();
    EXPECT_EQ(mii_mediachg(&mii), EIO);
    EXPECT_EQ(services.size(), 1u);  // the first error stops the walk
    service_error = 0;

    // Deactivation keeps the PHY at the head of the list. Ticks and polls pass over it, while a
    // media change stops there with ENXIO before any service routine runs.
    ASSERT_EQ(config_deactivate(at(2)->dev), 0);
    services.clear();
    mii_tick(&mii);
    mii_pollstat(&mii);
    EXPECT_EQ(services, (std::vector<service_call>{{1, MII_CMD_TICK}, {1, MII_CMD_POLL_STATUS}}));
    services.clear();
    EXPECT_EQ(mii_mediachg(&mii), ENXIO);
    EXPECT_TRUE(services.empty());  // the inactive PHY is first
    // Through the media callback the inactive PHY is no error.
    EXPECT_EQ(ether_mediachange(ifp), 0);
}

// A selection made while the interface is down is accepted but programs nothing; the registers are
// written once the interface is up and the callback runs again.
TEST_F(mii_test, MediaChangeOnADownInterfaceTouchesNoPhy) {
    add_phy(1, 0x7809);
    mii_attach(parent, &mii, -1, MII_PHY_ANY, MII_OFFSET_ANY, 0);
    select(IFM_ETHER | IFM_100_TX);
    ifp->if_flags = 0;
    log.clear();
    services.clear();
    EXPECT_EQ(ether_mediachange(ifp), 0);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(services.empty());

    ifp->if_flags = IFF_UP;
    EXPECT_EQ(ether_mediachange(ifp), 0);
    // 100baseTX by hand: advertisement, then the control register.
    EXPECT_EQ(writes(), (std::vector<access>{{'w', 1, MII_ANAR, 0x0081}, {'w', 1, MII_BMCR, 0x2000}}));
}

TEST_F(mii_test, MediaStatusCopiesThePolledWords) {
    add_phy(1, 0x7809);
    mii_attach(parent, &mii, -1, MII_PHY_ANY, MII_OFFSET_ANY, 0);
    select(IFM_ETHER | IFM_AUTO);
    status_active = IFM_ETHER | IFM_100_TX | IFM_FDX;
    status_status = IFM_AVALID | IFM_ACTIVE;
    struct ifmediareq req = {};
    // The callback polls the PHYs first, so the request gets the words tphy_status puts on the
    // bus, not the AUTO that was selected.
    ether_mediastatus(ifp, &req);
    EXPECT_EQ(req.ifm_active, IFM_ETHER | IFM_100_TX | IFM_FDX);
    EXPECT_EQ(req.ifm_status, IFM_AVALID | IFM_ACTIVE);
}

// Master is a gigabit copper option: asked for on other media it is
// refused through the set-media request and reaches no register, even
// while the interface is down.
TEST_F(mii_test, MasterOffGigabitCopperIsRefused) {
    add_phy(1, 0x7909, 0x0022, 0x5611, EXTSR_1000TFDX | EXTSR_1000THDX);
    mii_attach(parent, &mii, -1, MII_PHY_ANY, MII_OFFSET_ANY, 0);
    select(IFM_ETHER | IFM_AUTO);
    // The refusal must not depend on the interface being up, as a down interface skips the PHYs
    // and could otherwise hide the error.
    for (short flags : {short(IFF_UP), short(0)}) {
        ifp->if_flags = flags;
        log.clear();
        struct ifreq ifr = {};
        int word = IFM_ETHER | IFM_100_TX | IFM_ETH_MASTER;
        // In the request the value follows the 16-byte interface name, so the media word is copied
        // to offset 16.
        std::memcpy(reinterpret_cast<char*>(&ifr) + 16, &word, sizeof word);
        EXPECT_EQ(ifmedia_ioctl(ifp, &ifr, &mii.media, SIOCSIFMEDIA), EINVAL) << flags;
        EXPECT_TRUE(writes().empty());
        EXPECT_EQ(IFM_SUBTYPE(mii.media.ifm_cur->ifm_media), IFM_AUTO);  // the old selection stays
    }
    // On 1000baseT it is taken: manual master in the 1000BASE-T control.
    ifp->if_flags = IFF_UP;
    log.clear();
    struct ifreq ifr = {};
    int word = IFM_ETHER | IFM_1000_T | IFM_FDX | IFM_ETH_MASTER;
    std::memcpy(reinterpret_cast<char*>(&ifr) + 16, &word, sizeof word);
    EXPECT_EQ(ifmedia_ioctl(ifp, &ifr, &mii.media, SIOCSIFMEDIA), 0);
    ASSERT_GE(writes().size(), 2u);
    // 0x1a00 is manual configuration (0x1000), master (0x0800) and 1000baseT full duplex (0x0200).
    // It is the second write, after the advertisement.
    EXPECT_EQ(writes()[1], (access{'w', 1, MII_GTCR, 0x1a00}));
}

// ---- Media lists.

TEST_F(mii_test, StatusCapabilitiesGiveTheMediaListInOrder) {
    add_phy(1, 0x7809);
    mii_attach(parent, &mii, -1, 1, MII_OFFSET_ANY, 0);
    const std::string out = host::console_take();
    EXPECT_NE(out.find("tphy0: 10baseT, 10baseT-FDX, 100baseTX, 100baseTX-FDX, auto\n"), std::string::npos) << out;
    const int E = IFM_ETHER;
    EXPECT_EQ(words(), (std::vector<int>{E | IFM_NONE, E | IFM_10_T, E | IFM_10_T | IFM_FDX, E | IFM_100_TX,
                                         E | IFM_100_TX | IFM_FDX, E | IFM_AUTO}));
    std::vector<int> data;
    for (struct ifmedia_entry* e = mii.media.ifm_list.tqh_first; e != nullptr; e = e->ifm_list.tqe_next)
        data.push_back(e->ifm_data);
    // The data word of an entry is the index of its row in the media table, which is how setting a
    // medium finds its register values.
    EXPECT_EQ(data, (std::vector<int>{MII_MIDX_NONE, MII_MIDX_10T, MII_MIDX_10T_FDX, MII_MIDX_100TX,
                                      MII_MIDX_100TX_FDX, MII_MIDX_AUTO}));
    EXPECT_EQ(mii.media.ifm_mask, 0);
}

TEST_F(mii_test, NoIsolateOffersNoNoneEntryAndSecondInstanceWordsCarryIt) {
    add_phy(1, 0x7809);
    add_phy(2, 0x0809);
    mii_attach(parent, &mii, -1, 1, MII_OFFSET_ANY, MII_FLAG_NO_ISOLATE);
    mii_attach(parent, &mii, -1, 2, MII_OFFSET_ANY, 0);
    const int E = IFM_ETHER, I1 = 1 << IFM_ISHIFT;
    // The second PHY's 0x0809 offers only 10baseT half duplex and negotiation. Its words carry
    // instance 1 in the instance field, which keeps them apart from the same media of the first
    // PHY.
    EXPECT_EQ(words(), (std::vector<int>{E | IFM_10_T, E | IFM_10_T | IFM_FDX, E | IFM_100_TX, E | IFM_100_TX | IFM_FDX,
                                         E | IFM_AUTO, E | IFM_NONE | I1, E | IFM_10_T | I1, E | IFM_AUTO | I1}));
}

TEST_F(mii_test, RefusedPowerHookIsReportedAndThePhyStays) {
    // The hook refuses every child, which makes registering the power handler fail after the media
    // are already listed. It is put back at the end of the test, before TearDown detaches the
    // devices.
    parent->dv_driver_child_register = [](device_t) { return false; };
    add_phy(1, 0x7809);
    mii_attach(parent, &mii, -1, 1, MII_OFFSET_ANY, 0);
    const std::string out = host::console_take();
    EXPECT_NE(out.find("auto\ntphy0: couldn't establish power handler\n"), std::string::npos) << out;
    EXPECT_NE(at(1), nullptr);
    EXPECT_EQ(words().size(), 6u);
    parent->dv_driver_child_register = nullptr;
}

TEST_F(mii_test, GigabitExtendedStatusAddsTheGigabitEntries) {
    // 0x7909 is 0x7809 with the extended-status bit 0x0100, without which the gigabit register
    // would not be read.
    add_phy(1, 0x7909, 0x0022, 0x5611, EXTSR_1000TFDX | EXTSR_1000THDX);
    mii_attach(parent, &mii, -1, 1, MII_OFFSET_ANY, MII_FLAG_PAUSE);
    const std::string out = host::console_take();
    EXPECT_NE(out.find("100baseTX-FDX, 1000baseT, 1000baseT-FDX, auto\n"), std::string::npos) << out;
    struct mii_phy_state* sc = at(1);
    ASSERT_NE(sc, nullptr);
    EXPECT_NE(sc->flags & MII_FLAG_HAS_GTCR, 0);
    EXPECT_EQ(sc->flags & MII_FLAG_1000X, 0);
    // The driver set 5; a gigabit PHY is given twice as long before negotiation is restarted.
    EXPECT_EQ(sc->aneg_ticks, 10);
    // These option bits are ignored when a word is matched to an entry, so one entry serves
    // requests with and without master or flow control. The pause bits are there because the PHY
    // has the pause flag.
    EXPECT_EQ(mii.media.ifm_mask, IFM_ETH_MASTER | IFM_FLOW | IFM_ETH_TXPAUSE | IFM_ETH_RXPAUSE);
}

TEST_F(mii_test, FibreAndHomePnaPhys) {
    // 0x0109 has no 10/100 bits, so the list consists of the fibre entries and auto.
    add_phy(1, 0x0109, 0x0022, 0x5611, EXTSR_1000XFDX | EXTSR_1000XHDX);
    mii_attach(parent, &mii, -1, 1, MII_OFFSET_ANY, 0);
    EXPECT_NE(host::console_take().find("tphy0: 1000baseSX, 1000baseSX-FDX, auto\n"), std::string::npos);
    EXPECT_NE(at(1)->flags & MII_FLAG_1000X, 0);
    EXPECT_EQ(mii.media.ifm_mask, 0);

    add_phy(2, 0x7809);
    // The PHY reports the full 10/100 capabilities, yet the flag must reduce its list to "none"
    // and HomePNA.
    mii_attach(parent, &mii, -1, 2, MII_OFFSET_ANY, MII_FLAG_HPNA);
    EXPECT_NE(host::console_take().find("tphy1: HomePNA1\n"), std::string::npos);
    const int I1 = 1 << IFM_ISHIFT;
    std::vector<int> w = words();
    EXPECT_EQ(std::vector<int>(w.end() - 2, w.end()),
              (std::vector<int>{IFM_ETHER | IFM_NONE | I1, IFM_ETHER | IFM_HPNA_1 | I1}));
}

// ---- Programming media and negotiating.

struct mii_phy : mii_test {
    struct mii_phy_state* sc = nullptr;
    // Attaches one PHY at address 1 and then empties the logs, so a test sees only its own
    // register traffic. The assertion leaves just this helper, not the test that called it.
    void attach_one(int bmsr, int extsr = 0, int flags = 0) {
        add_phy(1, bmsr, 0x0022, 0x5611, extsr);
        mii_attach(parent, &mii, -1, 1, MII_OFFSET_ANY, flags);
        sc = at(1);
        ASSERT_NE(sc, nullptr);
        log.clear();
        services.clear();
        (void)host::console_take();
    }
};

// 1000baseT settles master and slave by negotiation, so even a fixed choice is not forced. The
// last write, 0x1200, enables (0x1000) and restarts (0x0200) negotiation, while the advertisement
// 0x0001 offers no 10/100 mode to fall back to.
TEST_F(mii_phy, GigabitCopperByHandNegotiatesWithoutTenHundred) {
    attach_one(0x7909, EXTSR_1000TFDX | EXTSR_1000THDX);
    select(IFM_ETHER | IFM_1000_T | IFM_FDX);
    mii_phy_setmedia(sc);
    EXPECT_EQ(writes(), (std::vector<access>{
                            {'w', 1, MII_ANAR, 0x0001},    // the table's row
                            {'w', 1, MII_GTCR, 0x0200},
                            {'w', 1, MII_ANAR, 0x0001},    // rewritten from the capabilities, no 10/100 bit
                            {'w', 1, MII_GTCR, 0x0300},
                            {'w', 1, MII_BMCR, 0x1200},
                        }));
    EXPECT_NE(sc->flags & MII_FLAG_AUTONEG_BUSY, 0);
}

TEST_F(mii_phy, FixedMediaRowsWithFlowAndLoopback) {
    attach_one(0x7809, 0, MII_FLAG_PAUSE);
    // Each row pairs an advertisement with a control value. For 10baseT full duplex with flow
    // control, 0x0441 is 0x0040 for the mode, 0x0400 for pause and 0x0001 for the selector, and
    // 0x0100 sets full duplex. Selecting "none" writes the isolate bit, 0x0400.
    struct {
        int word, anar, bmcr;
    } const cases[] = {
        {IFM_ETHER | IFM_10_T, 0x0021, 0x0000},
        {IFM_ETHER | IFM_10_T | IFM_FDX | IFM_FLOW, 0x0441, 0x0100},
        {IFM_ETHER | IFM_100_TX | IFM_FDX, 0x0101, 0x2100},
        {IFM_ETHER | IFM_NONE, 0x0001, 0x0400},
    };
    for (const auto& c : cases) {
        log.clear();
        select(c.word);
        mii_phy_setmedia(sc);
        EXPECT_EQ(writes(), (std::vector<access>{{'w', 1, MII_ANAR, c.anar}, {'w', 1, MII_BMCR, c.bmcr}}))
            << std::hex << c.word;
    }
    // Loopback comes from the entry's word.
    ifmedia_add(&mii.media, IFM_ETHER | IFM_100_TX | IFM_LOOP, MII_MIDX_100TX, nullptr);
    log.clear();
    select(IFM_ETHER | IFM_100_TX | IFM_LOOP);
    mii_phy_setmedia(sc);
    // 0x6000 is loopback (0x4000) added to 100 Mb/s (0x2000).
    EXPECT_EQ(writes(), (std::vector<access>{{'w', 1, MII_ANAR, 0x0081}, {'w', 1, MII_BMCR, 0x6000}}));
    // An entry whose data word is no media index programs nothing.
    ifmedia_add(&mii.media, IFM_ETHER | IFM_10_5, 42, nullptr);
    log.clear();
    select(IFM_ETHER | IFM_10_5);
    mii_phy_setmedia(sc);
    EXPECT_TRUE(writes().empty());
}

TEST_F(mii_phy, AutoOnANegotiatingPhyIsLeftAloneUnlessForced) {
    struct {
        int flags;
        bool renegotiates;
    } const cases[] = {{0, false}, {MII_FLAG_PAUSE, true}, {MII_FLAG_FORCE_AUTONEG, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // 0x7829 is 0x7809 with the negotiation-complete bit 0x0020. A PHY that has finished and
        // still has negotiation enabled should keep its link, unless pause or the force flag
        // demands a new round.
        attach_one(0x7829, 0, c.flags);  // negotiation complete
        phys[1].reg[MII_BMCR] = BMCR_AUTOEN;
        select(IFM_ETHER | IFM_AUTO);
        mii_phy_setmedia(sc);
        const std::vector<access> w = writes();
        EXPECT_EQ(!w.empty(), c.renegotiates);
        if (c.renegotiates) {
            EXPECT_EQ(w.back(), (access{'w', 1, MII_BMCR, 0x1200}));
            // 0x01e1 advertises the four 10/100 modes and the selector; pause adds 0x0400.
            EXPECT_EQ(w.front(), (access{'w', 1, MII_ANAR, (c.flags == MII_FLAG_PAUSE ? 0x0400 : 0) | 0x01e1}));
        }
        // A fresh controller for the next case: its PHY is instance 0 again.
        mii_detach(&mii, MII_PHY_ANY, MII_OFFSET_ANY);
        ifmedia_removeall(&mii.media);
        // Detaching does not lower the count, and the next PHY would otherwise be instance 1,
        // which the selected word does not address.
        mii.instance_count = 0;
    }
}

// The waiting form polls once a millisecond and gives up with EIO after half a second. Once the
// completion bit is set it returns 0 and leaves no negotiation marked as pending.
TEST_F(mii_phy, WaitedNegotiationPollsFiveHundredTimes) {
    attach_one(0x7809);
    EXPECT_EQ(mii_phy_auto(sc, 1), EIO);
    int polls = 0;
    for (const access& a : log) polls += a.op == 'r' && a.reg == MII_BMSR;
    EXPECT_EQ(polls, 500);
    EXPECT_EQ(host::delay_total_us, 500u * 1000u);
    phys[1].reg[MII_BMSR] |= BMSR_ACOMP;
    EXPECT_EQ(mii_phy_auto(sc, 1), 0);
    EXPECT_EQ(sc->flags & MII_FLAG_AUTONEG_BUSY, 0);
}

TEST_F(mii_phy, NegotiationTimeoutPollsStatusHalfASecondLater) {
    attach_one(0x7809);
    select(IFM_ETHER | IFM_AUTO);
    EXPECT_EQ(mii_phy_auto(sc, 0), MII_JUSTRETURN);
    EXPECT_NE(sc->flags & MII_FLAG_AUTONEG_BUSY, 0);
    EXPECT_EQ(writes().size(), 2u);
    // While busy nothing is reprogrammed and the timer is not moved.
    host::clock_advance(hz / 2 - 2);
    log.clear();
    // Called two clock ticks before the deadline. If this call restarted the timer, the poll
    // expected after two more ticks would come half a second late.
    EXPECT_EQ(mii_phy_auto(sc, 0), MII_JUSTRETURN);
    EXPECT_TRUE(writes().empty());
    host::clock_advance(1);
    EXPECT_TRUE(services.empty());
    host::clock_advance(1);
    EXPECT_EQ(services, (std::vector<service_call>{{1, MII_CMD_POLL_STATUS}}));
    EXPECT_EQ(sc->flags & MII_FLAG_AUTONEG_BUSY, 0);
}

TEST_F(mii_phy, DownCancelsThePendingTimeout) {
    attach_one(0x7809);
    select(IFM_ETHER | IFM_AUTO);
    (void)mii_phy_auto(sc, 0);
    mii_down(&mii);
    EXPECT_EQ(sc->flags & MII_FLAG_AUTONEG_BUSY, 0);
    // The down command has itself been recorded, so the list is emptied before waiting for a poll
    // that must not come.
    services.clear();
    host::clock_advance(hz);
    EXPECT_TRUE(services.empty());
}

TEST_F(mii_phy, TimeoutOfAnInactivePhyDoesNothing) {
    attach_one(0x7809);
    select(IFM_ETHER | IFM_AUTO);
    (void)mii_phy_auto(sc, 0);
    ASSERT_EQ(config_deactivate(sc->dev), 0);
    host::clock_advance(hz);
    EXPECT_TRUE(services.empty());
    // The flag is still set because the timeout returns at once for an inactive PHY, before it
    // clears anything.
    EXPECT_NE(sc->flags & MII_FLAG_AUTONEG_BUSY, 0);
}

TEST_F(mii_phy, DetachWhileNegotiatingStopsTheTimeout) {
    attach_one(0x7809);
    select(IFM_ETHER | IFM_AUTO);
    (void)mii_phy_auto(sc, 0);
    // The PHY's record belongs to the device that goes away here, so the checks below look at the
    // lists and not at sc.
    mii_detach(&mii, MII_PHY_ANY, MII_OFFSET_ANY);
    EXPECT_TRUE(list().empty());
    EXPECT_TRUE(words().empty());
    host::clock_advance(hz);
    EXPECT_TRUE(services.empty());
}

// A thread-context controller sleeps half a second on the PHY's flags
// ("miiaut") and then polls status itself.
struct sleeper_arg {
    struct mii_phy_state* sc;
    int result;
};
std::string seen_wmesg;
void sleeper(void* p) {
    auto* a = static_cast<sleeper_arg*>(p);
    // Runs in a thread of its own because with the sleep flag this call blocks.
    a->result = mii_phy_auto(a->sc, 0);
}

TEST_F(mii_phy, SleepingNegotiationWaitsHalfASecond) {
    attach_one(0x7809, 0, MII_FLAG_AUTONEG_SLEEP);
    select(IFM_ETHER | IFM_AUTO);
    // The result starts as 0, a value the call does not return here, so the later check shows that
    // it came back.
    sleeper_arg a = {sc, 0};
    struct lwp* l = host::thread_start("usbtask", sleeper, &a, 50);
    // Lets the thread run until it blocks. It must now be asleep on the PHY's flags with the
    // negotiation marked busy; running everything then takes the clock past the timeout.
    host::run_ready();
    ASSERT_FALSE(host::thread_done(l));
    EXPECT_STREQ(l->l_wmesg, "miiaut");
    EXPECT_EQ(l->l_wchan, &sc->flags);
    EXPECT_NE(sc->flags & MII_FLAG_AUTONEG_BUSY, 0);
    host::run_all();
    EXPECT_EQ(a.result, MII_JUSTRETURN);
    EXPECT_EQ(services, (std::vector<service_call>{{1, MII_CMD_POLL_STATUS}}));
    EXPECT_EQ(sc->flags & MII_FLAG_AUTONEG_BUSY, 0);
}

// One tick a second without link: reported at once, negotiation restarted
// on the sixth tick and every sixth after.
TEST_F(mii_phy, TickScheduleWithoutLink) {
    attach_one(0x7809);
    select(IFM_ETHER | IFM_AUTO);
    std::vector<int> reported, restarted;
    for (int t = 1; t <= 13; t++) {
        log.clear();
        // With a limit of 5 ticks, the first tick without link reports the loss and ticks 2 to 5
        // stay quiet. The sixth exceeds the limit and restarts negotiation, which starts the count
        // over, so tick 7 reports again.
        if (mii_phy_tick(sc) == 0) reported.push_back(t);
        // A restart is recognised by the reset bit, since the tick routine resets the PHY before
        // negotiating.
        for (const access& a : writes())
            if (a.reg == MII_BMCR && (a.val & BMCR_RESET) != 0) restarted.push_back(t);
        // A full second passes the half-second negotiation timeout, so the busy flag is clear
        // again by the next tick.
        host::clock_advance(hz);
    }
    EXPECT_EQ(reported, (std::vector<int>{1, 7, 13}));
    EXPECT_EQ(restarted, (std::vector<int>{6, 12}));

    // Link back: counting starts over.
    phys[1].reg[MII_BMSR] |= BMSR_LINK;
    EXPECT_EQ(mii_phy_tick(sc), 0);
    EXPECT_EQ(sc->ticks, 0);
}

TEST_F(mii_phy, TickOnFixedMediaOrADownInterface) {
    attach_one(0x7809);
    select(IFM_ETHER | IFM_100_TX);
    // A leftover count must be dropped: fixed media have nothing to renegotiate, so the tick reads
    // no register and goes straight to the status. On a down interface it returns early instead.
    sc->ticks = 3;
    EXPECT_EQ(mii_phy_tick(sc), 0);
    EXPECT_EQ(sc->ticks, 0);
    EXPECT_TRUE(log.empty());
    ifp->if_flags = 0;
    EXPECT_EQ(mii_phy_tick(sc), MII_JUSTRETURN);
}

TEST_F(mii_phy, ResetIsolatesEveryInstanceButTheFirst) {
    attach_one(0x7809);
    add_phy(2, 0x7809);
    add_phy(3, 0x7809);
    mii_attach(parent, &mii, -1, 2, MII_OFFSET_ANY, 0);
    mii_attach(parent, &mii, -1, 3, MII_OFFSET_ANY, MII_FLAG_NO_ISOLATE);
    // All three are asked to reset with 0x8000, and those that may be isolated have 0x0400 added.
    // Only the PHY at 2 is both isolatable and not instance 0, so it alone gets a second write
    // that keeps it isolated.
    struct {
        int addr;
        std::vector<access> writes;
    } const cases[] = {
        {1, {{'w', 1, MII_BMCR, 0x8400}}},
        {2, {{'w', 2, MII_BMCR, 0x8400}, {'w', 2, MII_BMCR, 0x0400}}},
        {3, {{'w', 3, MII_BMCR, 0x8000}}},
    };
    for (const auto& c : cases) {
        log.clear();
        mii_phy_reset(at(c.addr));
        EXPECT_EQ(writes(), c.writes) << c.addr;
    }
    // A reset that never finishes is polled 100 times and not reported.
    phys[2].reset_reads = 1000;
    log.clear();
    host::delay_total_us = 0;
    mii_phy_reset(at(2));
    // One hundred polls of 1 ms each; the 1000 reads the fake needs are never reached.
    EXPECT_EQ(host::delay_total_us, 100u * 1000u);
    EXPECT_EQ(writes().back(), (access{'w', 2, MII_BMCR, 0x8400}));
}

TEST_F(mii_phy, UpdateReportsChangesAndEveryMediaChange) {
    attach_one(0x7809);
    select(IFM_ETHER | IFM_AUTO);
    // The rows build on each other, as each is compared with the words the one before left behind.
    // The second repeats the first and is silent, while the third repeats it as a media change and
    // is reported all the same. Without the valid bit the link state is unknown, not down.
    struct {
        int cmd, status, active;
        bool reported;
        int link;
        uint64_t baud;
    } const cases[] = {
        {MII_CMD_POLL_STATUS, IFM_AVALID | IFM_ACTIVE, IFM_ETHER | IFM_100_TX | IFM_FDX, true, LINK_STATE_UP,
         100000000},
        {MII_CMD_TICK, IFM_AVALID | IFM_ACTIVE, IFM_ETHER | IFM_100_TX | IFM_FDX, false, LINK_STATE_UP, 100000000},
        {MII_CMD_MEDIA_CHANGE, IFM_AVALID | IFM_ACTIVE, IFM_ETHER | IFM_100_TX | IFM_FDX, true, LINK_STATE_UP,
         100000000},
        {MII_CMD_TICK, IFM_AVALID, IFM_ETHER | IFM_NONE, true, LINK_STATE_DOWN, 0},
        {MII_CMD_TICK, 0, IFM_ETHER | IFM_10_T, true, LINK_STATE_UNKNOWN, 10000000},
    };
    for (const auto& c : cases) {
        statchg_calls = 0;
        mii.media_status = c.status;
        mii.active_media = c.active;
        mii_phy_update(sc, c.cmd);
        EXPECT_EQ(statchg_calls, c.reported ? 1 : 0) << c.cmd;
        EXPECT_EQ(ifp->if_link_state, c.link);
        EXPECT_EQ(ifp->if_baudrate, c.baud);
        EXPECT_EQ(sc->last_active, c.active);
        EXPECT_EQ(sc->last_status, c.status);
    }
}

TEST_F(mii_phy, FlowControlResolution) {
    attach_one(0x7809, 0, MII_FLAG_PAUSE);
    // On copper 0x0400 is symmetric and 0x0800 asymmetric pause; on 1000BASE-X they are 0x0080 and
    // 0x0100. In the results 0x00400000 means flow control, 0x0200 receive pause and 0x0400
    // transmit pause. Offering both bits to a partner with only the asymmetric one gives
    // 0x00400200: this side obeys pause frames but sends none.
    struct {
        int flags, anar, anlpar, result;
    } const cases[] = {
        {MII_FLAG_PAUSE, 0x0c00, 0x0800, 0x00400200},
        {MII_FLAG_PAUSE, 0x0800, 0x0c00, 0x00400400},
        {MII_FLAG_PAUSE, 0x0400, 0x0800, 0},
        {MII_FLAG_PAUSE, 0x0400, 0x0c00, 0x00400600},
        {MII_FLAG_PAUSE, 0x0c00, 0x0c00, 0x00400600},
        {MII_FLAG_PAUSE, 0x0800, 0x0800, 0},
        {0, 0x0400, 0x0400, 0},
        {MII_FLAG_PAUSE | MII_FLAG_1000X, 0x0180, 0x0100, 0x00400200},
        {MII_FLAG_PAUSE | MII_FLAG_1000X, 0x0080, 0x0080, 0x00400600},
        {MII_FLAG_PAUSE | MII_FLAG_1000X, 0x0c00, 0x0c00, 0},  // copper bits mean nothing here
    };
    for (const auto& c : cases) {
        sc->flags = c.flags;
        phys[1].reg[MII_ANAR] = static_cast<uint16_t>(c.anar);
        phys[1].reg[MII_ANLPAR] = static_cast<uint16_t>(c.anlpar);
        EXPECT_EQ(mii_phy_flowstatus(sc), c.result) << std::hex << c.flags << " " << c.anar << " " << c.anlpar;
    }
}

TEST_F(mii_phy, ResumeResetsAndReprogramsTheMedia) {
    attach_one(0x7809);
    select(IFM_ETHER | IFM_100_TX);
    EXPECT_TRUE(mii_phy_resume(sc->dev, nullptr));
    // The reset loses the old settings, so the medium has to be programmed again after it; hence
    // 0x8400 first and 0x2000 last.
    EXPECT_EQ(writes().front(), (access{'w', 1, MII_BMCR, 0x8400}));
    EXPECT_EQ(writes().back(), (access{'w', 1, MII_BMCR, 0x2000}));
    service_error = EIO;
    EXPECT_FALSE(mii_phy_resume(sc->dev, nullptr));
    EXPECT_EQ(mii_phy_activate(sc->dev, DEVICE_DEACTIVATE), 0);
    EXPECT_EQ(mii_phy_activate(sc->dev, 1), EOPNOTSUPP);
}

TEST(mii_media_table, AdvertisementByIndexAndNothingPastTheTable) {
    // Index 0 is "none" and indexes 1 to 5 are the 10/100 modes. The rest hold only the selector
    // 0x0001, since gigabit modes are not advertised in this register. Indexes outside the table
    // give 0.
    const int anar[] = {0x0001, 0x0021, 0x0041, 0x0201, 0x0081, 0x0101, 0x0001, 0x0001, 0x0001, 0x0001};
    for (int i = 0; i < MII_NMEDIA; i++) EXPECT_EQ(mii_anar(i), anar[i]) << i;
    EXPECT_EQ(mii_anar(MII_MIDX_AUTO), 0);
    EXPECT_EQ(mii_anar(-1), 0);
}

// ---- Bit-banged management frames, against an MDIO slave that follows
// ---- the pins.

struct mdio_slave {
    // Pins as the host left them.
    uint32_t last = 0;
    bool host_drives = true;
    // The frame being received.
    int ones = 0;
    // A write passes through all the states but READ. A read leaves HEADER for READ, and an
    // unanswered one goes back to IDLE.
    enum { IDLE, START, HEADER, TURN_W, DATA_W, READ } state = IDLE;
    uint32_t bits = 0;
    int nbits = 0;
    int phy = 0, reg = 0;
    bool is_read = false;
    // What the slave drives in a read: turnaround bit 2 and 16 data bits.
    std::vector<int> out;
    size_t out_at = 0;
    bool present = true;
    int my_addr = 1;
    uint16_t regs[32] = {};
    // Every data bit the host presented at a rising clock edge.
    std::string host_bits;
};
mdio_slave slave;
const struct mii_bitbang_table* slave_table;

// The level on the shared data line: the host's bit while it drives, the slave's during its
// answer, and otherwise high.
bool line(const mdio_slave& s) {
    if (s.host_drives) return (s.last & slave_table->data_out) != 0;
    if (s.state == mdio_slave::READ && s.out_at < s.out.size()) return s.out[s.out_at] != 0;
    return true;  // pulled up
}

uint32_t slave_read(device_t) { return line(slave) ? slave_table->data_in : 0; }

// Compares the new pins with the last ones to find clock edges. The slave takes in host bits on
// rising edges and moves to its next answer bit on falling ones, so data is stable while the clock
// is high.
void slave_write(device_t, uint32_t v) {
    mdio_slave& s = slave;
    const struct mii_bitbang_table* t = slave_table;
    const bool rising = (v & t->clock) != 0 && (s.last & t->clock) == 0;
    const bool falling = (v & t->clock) == 0 && (s.last & t->clock) != 0;
    // Some controllers have a bit that means the host drives, others only one that means the PHY
    // does. In the second kind the host drives while that bit is clear.
    s.host_drives = t->dir_host_to_phy != 0 ? (v & t->dir_host_to_phy) != 0 : (v & t->dir_phy_to_host) == 0;
    s.last = v;
    if (falling && s.state == mdio_slave::READ) {
        if (++s.out_at >= s.out.size()) s.state = mdio_slave::IDLE;
        return;
    }
    if (!rising || !s.host_drives) return;
    const int b = (v & t->data_out) != 0;
    s.host_bits.push_back(b ? '1' : '0');
    switch (s.state) {
    case mdio_slave::IDLE:
        if (b) {
            s.ones++;
        } else if (s.ones >= 32) {
            s.state = mdio_slave::START;
        } else {
            s.ones = 0;
        }
        break;
    case mdio_slave::START:
        // Cleared so that the next frame needs a full preamble of its own.
        s.ones = 0;
        s.state = b ? mdio_slave::HEADER : mdio_slave::IDLE;
        s.bits = 0;
        s.nbits = 0;
        break;
    case mdio_slave::HEADER:
        s.bits = (s.bits << 1) | b;
        // Twelve bits: two of operation, five of address and five of register. Reading register 3
        // of PHY 1 arrives as 10 00001 00011, or 0x823, which splits into 2, 1 and 3.
        if (++s.nbits == 12) {
            s.is_read = ((s.bits >> 10) & 3) == 2;
            s.phy = (s.bits >> 5) & 31;
            s.reg = s.bits & 31;
            s.bits = 0;
            s.nbits = 0;
            if (s.is_read) {
                s.out.clear();
                s.out_at = 0;
                if (s.present && s.phy == s.my_addr) {
                    // Indexed by falling edges since the last address bit:
                    // released through the first turnaround bit, then 0.
                    s.out.push_back(1);
                    s.out.push_back(1);
                    s.out.push_back(0);
                    for (int i = 15; i >= 0; i--) s.out.push_back((s.regs[s.reg] >> i) & 1);
                    s.state = mdio_slave::READ;
                } else {
                    // Nobody answers, so the line stays pulled up and the host sees a one where a
                    // PHY would drive the turnaround zero.
                    s.state = mdio_slave::IDLE;
                }
            } else {
                s.state = mdio_slave::TURN_W;
            }
        }
        break;
    case mdio_slave::TURN_W:
        // The two turnaround bits are counted but not checked.
        if (++s.nbits == 2) {
            s.nbits = 0;
            s.state = mdio_slave::DATA_W;
        }
        break;
    case mdio_slave::DATA_W:
        s.bits = (s.bits << 1) | b;
        if (++s.nbits == 16) {
            // A reset completes at once.
            if (s.present && s.phy == s.my_addr)
                s.regs[s.reg] = static_cast<uint16_t>(s.reg == MII_BMCR ? s.bits & ~BMCR_RESET : s.bits);
            s.state = mdio_slave::IDLE;
            s.ones = 0;
        }
        break;
    case mdio_slave::READ:
        break;
    }
}

// The masks of the controllers that bang their management lines: one data
// bit for both directions (EtherLink III and XL, SiS 900), separate bits
// with a host direction bit (VIA Rhine), and only a PHY direction bit (the
// tulip serial interface).
const struct mii_bitbang_table ep_table = {slave_read, slave_write, 0x2, 0x2, 0x1, 0x4, 0x0};
const struct mii_bitbang_table ex_table = {slave_read, slave_write, 0x2, 0x2, 0x1, 0x4, 0x0};
const struct mii_bitbang_table sipcom_table = {slave_read, slave_write, 0x10, 0x10, 0x40, 0x20, 0x0};
const struct mii_bitbang_table vr_table = {slave_read, slave_write, 0x4, 0x2, 0x1, 0x8, 0x0};
// With no host direction bit, the idle value after a frame is 0; the PHY direction bit 0x40000 is
// set only to release the line.
const struct mii_bitbang_table tlp_sio_table = {slave_read, slave_write, 0x20000, 0x80000, 0x10000, 0x0, 0x40000};

class mii_bitbang : public ::testing::TestWithParam<const struct mii_bitbang_table*> {
protected:
    void SetUp() override {
        slave = mdio_slave{};
        // Must be set before any pin moves, since both slave routines decode pins through it.
        slave_table = GetParam();
        host::delay_total_us = 0;
    }
};

TEST_P(mii_bitbang, WriteClocksTheGoldenFrame) {
    mii_bitbang_writereg(nullptr, slave_table, 1, 0, 0x1200);
    // The pieces are preamble, start, write operation, PHY address, register, turnaround and
    // sixteen data bits, highest first. 0x1200 is 0001 0010 0000 0000.
    const std::string golden = std::string(32, '1') + "01" "01" "00001" "00000" "10" "0001001000000000";
    EXPECT_EQ(slave.host_bits, golden);
    EXPECT_EQ(slave.regs[0], 0x1200);
    // The host ends driving, the clock low.
    EXPECT_EQ(slave.last, slave_table->dir_host_to_phy);
}

TEST_P(mii_bitbang, ReadReturnsThePhysAnswerAndZeroWithoutAPhy) {
    slave.regs[2] = 0x0022;
    slave.regs[3] = 0x5611;
    EXPECT_EQ(mii_bitbang_readreg(nullptr, slave_table, 1, 2), 0x0022);
    EXPECT_EQ(mii_bitbang_readreg(nullptr, slave_table, 1, 3), 0x5611);
    // Start, read operation, address and register make 14 bits. They are the last the host drives,
    // because it releases the line for the turnaround and the answer.
    EXPECT_EQ(slave.host_bits.substr(slave.host_bits.size() - 14), "01" "10" "00001" "00011");
    // A register of all ones must come back as such. Whether a PHY is there is told by the
    // turnaround bit, not by the data.
    slave.regs[1] = 0xffff;
    EXPECT_EQ(mii_bitbang_readreg(nullptr, slave_table, 1, 1), 0xffff);
    // Nobody at address 7: the line stays high at turnaround.
    EXPECT_EQ(mii_bitbang_readreg(nullptr, slave_table, 7, 1), 0);
    slave.present = false;
    EXPECT_EQ(mii_bitbang_readreg(nullptr, slave_table, 1, 2), 0);
}

INSTANTIATE_TEST_SUITE_P(mii_tables, mii_bitbang,
                         ::testing::Values(&ep_table, &ex_table, &sipcom_table, &vr_table, &tlp_sio_table));

// The probe over banged frames: only the address that answers holds a PHY.
int banged_read(device_t dev, int phy, int reg) { return mii_bitbang_readreg(dev, &vr_table, phy, reg); }
void banged_write(device_t dev, int phy, int reg, int val) { mii_bitbang_writereg(dev, &vr_table, phy, reg, val); }

TEST_F(mii_test, ProbeOverBangedFramesFindsTheOnePhy) {
    slave = mdio_slave{};
    slave_table = &vr_table;
    slave.my_addr = 3;
    slave.regs[MII_BMSR] = 0x7809;
    slave.regs[MII_PHYIDR1] = 0x0022;
    slave.regs[MII_PHYIDR2] = 0x5611;
    // Replaces the fake register files from SetUp before the first probe, so the whole attachment,
    // reset included, goes through clocked frames.
    mii.read_register = banged_read;
    mii.write_register = banged_write;
    mii_attach(parent, &mii, -1, MII_PHY_ANY, MII_OFFSET_ANY, 0);
    ASSERT_EQ(list().size(), 1u);
    EXPECT_EQ(list()[0]->phy, 3);
    EXPECT_EQ(list()[0]->capabilities, 0x7809);
}

// The register values written, for a table whose PHY direction is 0: the
// host releases the line by writing 0, so turnaround and data clock as
// 0/clock/0.
std::vector<uint32_t> raw;
uint32_t raw_read(device_t) { return 0; }
void raw_write(device_t, uint32_t v) { raw.push_back(v); }

TEST(mii_bitbang_raw, ReleaseWithNoDirectionBitsWritesZero) {
    const struct mii_bitbang_table t = {raw_read, raw_write, 0x4, 0x2, 0x1, 0x8, 0x0};
    raw.clear();
    host::delay_total_us = 0;
    (void)mii_bitbang_readreg(nullptr, &t, 1, 1);
    // Preamble: 1 + 64 writes; four fields: (1 + 3n) each for 2, 2, 5, 5 bits.
    const size_t header = 1 + 64 + (1 + 6) + (1 + 6) + (1 + 15) + (1 + 15);
    // Then come the release, two turnaround bits and sixteen data bits at two writes each, and a
    // last write: 111 + 1 + 4 + 32 + 1 = 149.
    ASSERT_EQ(raw.size(), header + 1 + 2 + 2 + 16 * 2 + 1);
    const std::vector<uint32_t> rest(raw.begin() + header, raw.end() - 1);
    for (size_t i = 0; i < rest.size(); i++) EXPECT_EQ(rest[i], (i % 2 == 1) ? 0x1u : 0x0u) << i;
    // The final write takes the line back with the direction bit alone, clock low.
    EXPECT_EQ(raw.back(), 0x8u);
    // Every write waits a microsecond.
    EXPECT_EQ(host::delay_total_us, raw.size());
    // The preamble drives the data line with the direction bit.
    EXPECT_EQ(raw[0], 0xcu);
    EXPECT_EQ(raw[1], 0xdu);
}

// ---- Descriptions.

TEST(mii_verbose, TableRowsAndLookups) {
    EXPECT_EQ(mii_nknowndevs, 161u);
    EXPECT_EQ(mii_knowndevs[0].oui, 0x00053du);
    EXPECT_EQ(mii_knowndevs[0].model, 4u);
    EXPECT_STREQ(mii_knowndevs[0].descr, "Agere ET1011 10/100/1000baseT PHY");
    EXPECT_STREQ(mii_knowndevs[160].descr, "XaQti Corp. XMAC II gigabit interface");
    EXPECT_EQ(mii_knowndevs[160].oui, 0xace000u);
    // The row after the counted ones is empty and ends the table for lookups that stop at a null
    // description.
    EXPECT_EQ(mii_knowndevs[161].descr, nullptr);
    EXPECT_EQ(mii_knowndevs[161].oui, 0u);
    // AC101 and Am79C874 share a key: the first row answers.
    EXPECT_STREQ(mii_get_descr_real(0x0010a9, 0x21), "AC101 10/100 media interface");
    // The key is built from the identifier registers, so this also checks that mii_oui and the
    // table use the same octet order.
    EXPECT_STREQ(mii_get_descr_real(mii_oui(0x2000, 0x5c00), 0), "DP83840 10/100 media interface");
    EXPECT_EQ(mii_get_descr_real(0x0010a9, 0x3f), nullptr);
    EXPECT_EQ(mii_get_descr_real(0, 1), nullptr);
}

TEST(mii_verbose, ModuleSwapsTheHookAndPutsItBack) {
    EXPECT_STREQ(modinfo_miiverbose.mi_name, "miiverbose");
    EXPECT_EQ(modinfo_miiverbose.mi_class, MODULE_CLASS_MISC);
    // Saved rather than assumed, because unloading has to restore whatever hook was in place.
    const auto before = mii_get_descr;
    ASSERT_EQ(miiverbose_modcmd(MODULE_CMD_INIT, nullptr), 0);
    EXPECT_EQ(mii_verbose_loaded, 1);
    EXPECT_EQ(mii_get_descr, mii_get_descr_real);
    ASSERT_EQ(miiverbose_modcmd(MODULE_CMD_FINI, nullptr), 0);
    EXPECT_EQ(mii_verbose_loaded, 0);
    EXPECT_EQ(mii_get_descr, before);
    EXPECT_EQ(miiverbose_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
}

// The hook starts as a stub that loads the module on demand and then passes the request on, so
// even the first caller gets a description. Removing the module brings the stub back, and with
// autoloading off the stub answers null.
TEST(mii_verbose, FirstRequestLoadsTheModuleAndGetsTheAnswer) {
    kauth_test::actor who;
    who.set(kauth_test::kRoot);
    // The switch is global, so its old value is kept and restored at the end for the tests that
    // follow.
    const bool autoload = module_autoload_on;
    module_autoload_on = true;
    const modinfo_t* const list[] = {&modinfo_miiverbose};
    ASSERT_EQ(module_builtin_add(list, 1, false), 0);
    ASSERT_EQ(mii_verbose_loaded, 0);
    EXPECT_STREQ(mii_get_descr(0x00053d, 4), "Agere ET1011 10/100/1000baseT PHY");
    EXPECT_EQ(mii_verbose_loaded, 1);
    EXPECT_EQ(module_builtin_remove(&modinfo_miiverbose, true), 0);
    EXPECT_EQ(mii_verbose_loaded, 0);
    EXPECT_EQ(mii_get_descr, mii_get_descr_stub);
    // Refused, as early in boot: no description, and no harm.
    module_autoload_on = false;
    EXPECT_EQ(mii_get_descr(0x00053d, 4), nullptr);
    module_autoload_on = autoload;
}

}  // namespace
