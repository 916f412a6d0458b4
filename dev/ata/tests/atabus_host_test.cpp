// The atabus device through the real autoconfiguration: attach under a
// fake controller, the channel thread's probe, configuration one channel
// at a time in attach order, disk children at "ata_hl", thread resets and
// restarts, suspend/resume, re-scan, the control device and detach.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <machine/intr.h>

#include "dev/ata/atabus_ioctl.h"
#include "dev/ata/atabusvar.h"
#include "dev/ata/atavar.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"

namespace {

// ---- A controller offering "ata", and a disk driver at "ata_hl".

const struct cfiattrdata tide_ata_iattr = {"ata", 1, {{"channel", "-1", -1}}};
const struct cfiattrdata* const tide_attrs[] = {&tide_ata_iattr, nullptr};
// The attribute list is what offers "ata" to children. twd_cd below passes nullptr there, so
// nothing can attach beneath a disk.
struct cfdriver tide_cd = {{}, {}, nullptr, "tide", DEVCLASS_OTHER, 0, tide_attrs};
struct cfdriver twd_cd = {{}, {}, nullptr, "twd", DEVCLASS_DISK, 0, nullptr};

// Shared log that the hooks append to in the order they run. Tests mostly compare the whole
// vector, so a missing, extra or reordered event fails them. Many clear it after attach() to judge
// only what follows.
std::vector<std::string> events;

int tide_match(device_t, struct cfdata*, void*) { return 1; }
void tide_attach(device_t, device_t, void*) {}
int tide_detach(device_t, int) { return 0; }
struct test_ctl;
extern test_ctl* ctl;

void tide_childdetached(device_t, device_t child);
struct cfattach tide_ca = {"tide", {}, 0, DEVF_PRIV_ALLOC, tide_match, tide_attach, tide_detach, nullptr, nullptr,
                           tide_childdetached};

// Nonzero makes twd_detach refuse with that error. It outlives a test, so SetUp clears it.
int twd_detach_error;
// Above any other disk driver's match, so these tests keep their child.
int twd_match(device_t, struct cfdata*, void* aux) {
    auto* adev = static_cast<struct ata_device*>(aux);
    return adev->bustype->type == SCSIPI_BUSTYPE_ATA && adev->openings == 1 ? 100 : 0;
}
void twd_attach(device_t, device_t self, void* aux) {
    auto* adev = static_cast<struct ata_device*>(aux);
    // Records the unit autoconfiguration picked next to the channel and drive it was given, so a
    // test can tell which drive became twd0.
    events.push_back(std::string("attach ") + device_xname(self) + " channel " + std::to_string(adev->channel) +
                     " drive " + std::to_string(adev->drv_data->drive));
    aprint_normal("\n");
}
int twd_detach(device_t self, int) {
    // The refusal comes before the logging, so a "detach" event means that the detach succeeded.
    if (twd_detach_error != 0) return twd_detach_error;
    events.push_back(std::string("detach ") + device_xname(self));
    return 0;
}
struct cfattach twd_ca = {"twd", {}, 0, DEVF_PRIV_ALLOC, twd_match, twd_attach, twd_detach, nullptr, nullptr, nullptr};

const struct cfparent under_atabus = {"ata_hl", "atabus", DEVUNIT_ANY};
// Wildcard locator: the single starred row serves any drive number, and each match becomes a new
// unit, as with twd0, twd1 and twd2 in the ordering test.
int twd_locs[] = {-1};
struct cfdata twd_rows[] = {
    {"twd", "twd", 0, CFSTATE_STAR, twd_locs, 0, &under_atabus},
    {nullptr, nullptr, 0, 0, nullptr, 0, nullptr},
};
struct cfdata tide_row = {"tide", "tide", 0, CFSTATE_NOTFOUND, nullptr, 0, nullptr};

// ---- The controller's hooks.

struct test_channel {
    struct ata_channel ch = {};
    struct ata_queue q = {};
    // One entry per drive, indexed by drive number. The size is also the number of drives that
    // fake_probe allocates.
    std::vector<uint8_t> types;  // what the probe finds
    int probe_pause = 0;         // ticks the probe sleeps first
    // Counted apart from the event log, so a test can show that no second probe took place.
    int probes = 0;
};

// One controller with two channels. The bare pointers in channels lead to the ata_channel inside
// each chans entry, so the object must not move once SetUp has wired it.
struct test_ctl {
    struct ata_controller atac = {};
    struct ata_bustype bus = {};
    struct ata_channel* channels[2] = {};
    test_channel chans[2];
    int set_modes = 0;
};

// The hooks receive only a channel or a device, so they reach the running test's state through
// this. It is valid from the start of SetUp to the end of TearDown.
test_ctl* ctl;

// As the task-file core does: the channel forgets its atabus.
void tide_childdetached(device_t, device_t child) {
    // TearDown depends on this clearing: a null atabus tells it that the channel has nothing left
    // to detach.
    for (auto& tc : ctl->chans)
        if (tc.ch.atabus == child) tc.ch.atabus = nullptr;
}

// Uses the channel number as an index into chans, so it must equal the channel's position there;
// SetUp assigns it that way.
test_channel* of(struct ata_channel* chp) { return &ctl->chans[chp->channel]; }

// The event is logged after the sleep, so the log shows the order in which probes finish, not the
// order in which they start. A paused channel 0 therefore appears after channel 1.
void fake_probe(struct ata_channel* chp) {
    test_channel* tc = of(chp);
    tc->probes++;
    if (tc->probe_pause > 0) (void)kpause("tprobe", false, tc->probe_pause, nullptr);
    events.push_back("probe " + std::to_string(chp->channel));
    // The types can be stored only once the drive array exists; if allocation fails, the probe
    // ends with no types set.
    if (atabus_alloc_drives(chp, static_cast<int>(tc->types.size())) != 0) return;
    for (size_t i = 0; i < tc->types.size(); i++) chp->drives[i].drive_type = tc->types[i];
}

// Finishes each command on the spot: CMDF_DONE is set before returning, so no interrupt or timeout
// is needed for the caller to go on.
int fake_exec(struct ata_drive*, struct ata_command* cmd) {
    if (cmd->r_command == WDCC_IDENTIFY) {
        auto* id = static_cast<struct ataparams*>(cmd->data);
        // Bit 1 of the validity word declares the PIO modes word meaningful. Bits 0 and 1 of that
        // word then announce modes 3 and 4, which is why the drives come up with pio_mode 4.
        id->atap_word[ATA_ID_FIELD_VALID] = 0x0002;
        id->atap_word[ATA_ID_PIO_MODES] = 0x0003;
        cmd->flags |= CMDF_XFDONE;
    }
    cmd->flags |= CMDF_DONE;
    return EXEC_COMPLETE;
}

// Logs the flags and the name of the running thread, so tests can tell a reset done by the bus
// thread ("atabus0") from one done in the caller's context ("lwp0").
void fake_reset_channel(struct ata_channel* chp, int flags) {
    events.push_back("reset " + std::to_string(chp->channel) + " flags " + std::to_string(flags) + " in " +
                     host::thread_name(curlwp));
    // RST_NOCMD leaves the active transfer alone. Otherwise it is taken off the queue before its
    // kill hook runs, since that hook may free it, as restart_kill does, and the queue would be
    // left pointing at freed memory.
    if (struct ata_xfer* act = chp->queue->queue_active; act != nullptr && (flags & RST_NOCMD) == 0) {
        chp->queue->queue_active = nullptr;
        act->c_kill_xfer(chp, act, KILL_RESET);
    }
}

void fake_set_modes(struct ata_channel*) { ctl->set_modes++; }

// The ATAPI bus and its periph as the packet-device side would leave them.
struct device fake_atapibus, fake_periph;
void fake_atapibus_attach(struct atabus_softc* sc) {
    events.push_back(std::string("atapibus for ") + device_xname(sc->dev));
    // Only the addresses matter: the test later passes the same &fake_atapibus to
    // atabus_childdetached and checks that both pointers set here are cleared.
    sc->chan->atapibus = &fake_atapibus;
    sc->chan->drives[0].drv_softc = &fake_periph;
}

// Only logs, leaving the transfer active on the queue, so the same transfer can be handed off
// again later in the test.
void restart_start(struct ata_channel*, struct ata_xfer* xfer) {
    events.push_back(std::string("start in ") + host::thread_name(curlwp));
    (void)xfer;
}
void restart_kill(struct ata_channel* chp, struct ata_xfer* xfer, int) {
    events.push_back("killed");
    ata_free_xfer(chp, xfer);
}

class Atabus : public ::testing::Test {
protected:
    void SetUp() override {
        // The pointer, log and error value are globals that outlive a test, so they are set afresh
        // before anything can call a hook.
        ctl = &c;
        events.clear();
        twd_detach_error = 0;
        prop_test_init();
        config_init();
        // Drivers go in before their attachments, and both before the parent is attached, since
        // attaching tide0 looks them up. TearDown undoes this in reverse.
        ASSERT_EQ(config_cfdriver_attach(&tide_cd), 0);
        ASSERT_EQ(config_cfdriver_attach(&twd_cd), 0);
        ASSERT_EQ(config_cfattach_attach("tide", &tide_ca), 0);
        ASSERT_EQ(config_cfattach_attach("twd", &twd_ca), 0);
        ASSERT_EQ(config_cfdata_attach(twd_rows, 0), 0);
        // The row is a global reused by each test, so its state is put back before it is attached
        // again.
        tide_row.cf_fstate = CFSTATE_NOTFOUND;
        parent = config_attach_pseudo(&tide_row);
        ASSERT_NE(parent, nullptr);

        c.bus.type = SCSIPI_BUSTYPE_ATA;
        c.bus.exec_command = fake_exec;
        c.bus.reset_channel = fake_reset_channel;
        c.atac.dev = parent;
        c.atac.bustype_ata = &c.bus;
        c.atac.probe = fake_probe;
        c.atac.set_modes = fake_set_modes;
        // Upper limit for the PIO mode. It equals the best mode fake_exec reports, so mode 4 is
        // not cut down.
        c.atac.pio_cap = 4;
        c.atac.channels = c.channels;
        c.atac.nchannels = 2;
        for (int i = 0; i < 2; i++) {
            c.channels[i] = &c.chans[i].ch;
            // This number does three jobs: it selects the entry in of(), is matched against the
            // "channel" locator, and shows up in the logged events.
            c.chans[i].ch.channel = i;
            c.chans[i].ch.atac = &c.atac;
            c.chans[i].ch.queue = &c.chans[i].q;
        }
        boothowto |= AB_VERBOSE;
        // Discards what setup printed, so a test that takes the console text later sees only its
        // own messages.
        host::console_take();
    }

    void TearDown() override {
        // Buses go before their parent and before the tables they were configured from. Channels
        // never attached, or already detached by the test, have a null atabus and are skipped.
        for (auto& tc : c.chans)
            if (tc.ch.atabus != nullptr) { EXPECT_EQ(config_detach(tc.ch.atabus, CFDETACH_FORCE), 0); }
        EXPECT_EQ(config_detach(parent, CFDETACH_FORCE), 0);
        EXPECT_EQ(config_cfdata_detach(twd_rows), 0);
        EXPECT_EQ(config_cfattach_detach("twd", &twd_ca), 0);
        EXPECT_EQ(config_cfattach_detach("tide", &tide_ca), 0);
        EXPECT_EQ(config_cfdriver_detach(&twd_cd), 0);
        EXPECT_EQ(config_cfdriver_detach(&tide_cd), 0);
        // Must come last: tide_childdetached still dereferences ctl while the buses are being
        // detached.
        ctl = nullptr;
    }

    // Attaches the channels' atabus devices and lets their configuration run.
    void attach(int n) {
        for (int i = 0; i < n; i++) ata_channel_attach(&c.chans[i].ch);
        settle();
    }
    // Runs the threads for a few rounds, then moves the clock one tick at a time while
    // configuration is pending, which gets a probe sleeping 10 ticks past its pause. The limit of
    // 1000 ticks turns a stuck configuration into a failed expectation rather than a hang.
    void settle() {
        for (int i = 0; i < 4; i++) host::run_ready();
        for (int t = 0; config_pending != 0 && t < 1000; t++) {
            host::clock_advance(1);
            host::run_ready();
        }
    }
    // The device number is simply the bus unit, so it can be computed only while the channel's
    // atabus is attached.
    dev_t ctldev(int i) { return static_cast<dev_t>(device_unit(c.chans[i].ch.atabus)); }

    // A member, so each test starts with fresh, zeroed channels and queues.
    test_ctl c;
    device_t parent = nullptr;
};

TEST_F(Atabus, MatchesItsChannelOrAnyWithTheWildcard) {
    struct ata_channel ch1 = {};
    ch1.channel = 1;
    // Wildcard and exact locators match channel 1, and locator 0 does not. The last row shows that
    // even the wildcard needs a channel to be passed.
    struct {
        int loc;
        struct ata_channel* chp;
        int result;
    } const cases[] = {{-1, &ch1, 1}, {1, &ch1, 1}, {0, &ch1, 0}, {-1, nullptr, 0}};
    for (const auto& k : cases) {
        int locs[] = {k.loc};
        struct cfdata cf = {"atabus", "atabus", 0, CFSTATE_STAR, locs, 0, nullptr};
        EXPECT_EQ(atabus_match(parent, &cf, k.chp), k.result) << k.loc;
    }
}

TEST_F(Atabus, ChannelsConfiguredOneAtATimeInAttachOrder) {
    // Channel 0 probes slowly: channel 1 must still wait for it.
    c.chans[0].types = {DRVT_ATA, DRVT_ATA};
    c.chans[0].probe_pause = 10;
    c.chans[1].types = {DRVT_ATA, DRVT_NONE};
    attach(2);
    // Probing may overlap, so channel 1 reports first while channel 0 sleeps. Attaching may not:
    // had channel 1 gone ahead, its disk would have taken the name twd0 instead of twd2.
    const std::vector<std::string> expect = {
        "probe 1", "probe 0", "attach twd0 channel 0 drive 0", "attach twd1 channel 0 drive 1",
        "attach twd2 channel 1 drive 0",
    };
    EXPECT_EQ(events, expect);
    EXPECT_EQ(config_pending, 0);
    EXPECT_EQ(c.set_modes, 2);
    // The threads: one per bus, named after it; one configuration thread per channel.
    std::vector<std::string> names;
    for (const auto& k : host::kthreads_created) names.push_back(k.name);
    // The bus threads carry the bus name, while the configuration threads are named after the
    // controller, hence the same name twice.
    EXPECT_EQ(names, (std::vector<std::string>{"atabus0", "atabus1", "tide0cnf", "tide0cnf"}));
    // Probed modes, and every reference of the configuration passes given back.
    const struct ata_drive& d = c.chans[0].ch.drives[1];
    EXPECT_EQ(d.pio_mode, 4);
    EXPECT_NE(d.drive_flags & DRVF_MODE, 0);
    EXPECT_EQ(d.state, 0);
    EXPECT_EQ(c.atac.atapi_adapter._generic.adapt_refcnt, 0);
    // Drive 1 of channel 1 had nothing.
    EXPECT_EQ(c.chans[1].ch.drives[1].drive_type, DRVT_NONE);
    const std::string out = host::console_take();
    EXPECT_NE(out.find("atabus0 at tide0 channel 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("twd1 at atabus0 drive 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("twd1: drive supports PIO mode 4\n"), std::string::npos) << out;
    // The numbers in parentheses are controller, channel and drive.
    EXPECT_NE(out.find("twd1(tide0:0:1): using PIO mode 4\n"), std::string::npos) << out;
}

TEST_F(Atabus, ChannelWithoutDrivesFinishesItsPassAndLetsTheNextGo) {
    c.chans[0].types = {DRVT_NONE, DRVT_NONE};
    c.chans[1].types = {DRVT_ATA};
    attach(2);
    // The empty channel is first in line, so if its pass did not give up its turn, twd0 would
    // never appear on channel 1.
    EXPECT_EQ(events, (std::vector<std::string>{"probe 0", "probe 1", "attach twd0 channel 1 drive 0"}));
    EXPECT_EQ(config_pending, 0);
    EXPECT_EQ(c.atac.atapi_adapter._generic.adapt_refcnt, 0);
}

TEST_F(Atabus, PacketDrivesGoToTheAtapiBusAndPortMultipliersAreRefused) {
    c.atac.atapibus_attach = fake_atapibus_attach;
    c.chans[0].types = {DRVT_ATAPI, DRVT_ATA};
    c.chans[1].types.assign(16, DRVT_NONE);
    c.chans[1].types[15] = DRVT_PM;
    attach(2);
    EXPECT_EQ(events, (std::vector<std::string>{"probe 0", "probe 1", "atapibus for atabus0",
                                                "attach twd0 channel 0 drive 1"}));
    EXPECT_EQ(c.chans[0].ch.drives[0].drive_type, DRVT_ATAPI);  // left to the ATAPI bus
    EXPECT_EQ(c.chans[1].ch.drives[15].drive_type, DRVT_PM);
    // The ATAPI bus going away takes its drives with it.
    atabus_childdetached(c.chans[0].ch.atabus, &fake_atapibus);
    EXPECT_EQ(c.chans[0].ch.atapibus, nullptr);
    EXPECT_EQ(c.chans[0].ch.drives[0].drv_softc, nullptr);
    EXPECT_EQ(c.chans[0].ch.drives[0].drive_type, DRVT_NONE);
    EXPECT_NE(c.chans[0].ch.drives[1].drv_softc, nullptr);
    EXPECT_NE(host::console_take().find("atabus1: SATA port multiplier not supported\n"), std::string::npos);
    EXPECT_EQ(config_pending, 0);
}

TEST_F(Atabus, ThreadCarriesOutResetsRequestedFromInterrupts) {
    c.chans[0].types = {DRVT_ATA};
    attach(1);
    events.clear();
    struct ata_channel* chp = &c.chans[0].ch;
    // Raising the level stands in for interrupt context. The reset is only requested here, and the
    // log stays empty until the thread runs.
    const int s = splvm();
    ata_reset_channel(chp, RST_NOCMD);
    splx(s);
    EXPECT_EQ(events, std::vector<std::string>{});
    host::run_ready();
    // RST_NOCMD from the request survives the hand-off, and CMDF_WAIT is added, as the thread is
    // able to sleep.
    EXPECT_EQ(events, (std::vector<std::string>{"reset 0 flags " + std::to_string(CMDF_WAIT | RST_NOCMD) +
                                                " in atabus0"}));
    EXPECT_EQ(chp->flags & CHF_TH_RESET, 0);
    EXPECT_EQ(c.chans[0].q.queue_freeze, 0);
}

TEST_F(Atabus, HandedOffTransferRestartsInTheThreadUnlessSuspendHoldsIt) {
    c.chans[0].types = {DRVT_ATA};
    attach(1);
    events.clear();
    struct ata_channel* chp = &c.chans[0].ch;
    struct ata_queue* chq = &c.chans[0].q;
    struct ata_xfer* xfer = ata_get_xfer(ATAXF_NOSLEEP);
    ASSERT_NE(xfer, nullptr);
    xfer->c_chp = chp;
    xfer->c_start = restart_start;
    xfer->c_kill_xfer = restart_kill;

    // Interrupt code that has to sleep freezes once and wakes the thread.
    int s = splvm();
    chq->queue_active = xfer;
    // The freeze count is the message to the thread: exactly one freeze with a transfer active
    // means a restart was handed to it. The thread drops that freeze itself, so the count ends at
    // 0.
    chq->queue_freeze++;
    wakeup(&chp->thread);
    splx(s);
    host::run_ready();
    EXPECT_EQ(events, (std::vector<std::string>{"start in atabus0"}));
    EXPECT_EQ(chq->queue_freeze, 0);

    // The same hand-off with a suspend on top: nothing until resume.
    events.clear();
    s = splvm();
    chq->queue_freeze++;
    wakeup(&chp->thread);
    chq->queue_freeze++;  // what the suspend hook's idling does first (it then waits for the transfer)
    splx(s);
    host::run_ready();
    EXPECT_EQ(events, std::vector<std::string>{});
    // One freeze belongs to the hand-off and one to the suspend. At 2 the thread leaves the
    // transfer alone; resume takes off the suspend's share, and the thread's restart takes off the
    // other, giving 0.
    EXPECT_EQ(chq->queue_freeze, 2);
    EXPECT_TRUE(atabus_resume(chp->atabus, nullptr));
    host::run_ready();
    EXPECT_EQ(events, (std::vector<std::string>{"start in atabus0"}));
    EXPECT_EQ(chq->queue_freeze, 0);
    EXPECT_EQ(chp->drives[0].state, 0);  // set up again first

    // A transfer with its command outstanding, frozen under by a suspend:
    // a wake-up of the thread for anything else restarts nothing.
    events.clear();
    s = splvm();
    // With one freeze and an active transfer this looks just like a hand-off. Only CHF_IRQ_WAIT
    // shows that the command is still outstanding and must not be started twice.
    chp->flags |= CHF_IRQ_WAIT;
    chq->queue_freeze++;
    wakeup(&chp->thread);
    splx(s);
    host::run_ready();
    EXPECT_EQ(events, std::vector<std::string>{});
    EXPECT_EQ(chq->queue_freeze, 1);
    // The freeze was raised by hand with no resume to follow, so it is also undone by hand.
    chp->flags &= ~CHF_IRQ_WAIT;
    chq->queue_freeze = 0;

    s = splvm();
    // Unhooked before it is freed, so that the detach in TearDown does not find a stale transfer
    // on the queue.
    chq->queue_active = nullptr;
    splx(s);
    ata_free_xfer(chp, xfer);
}

TEST_F(Atabus, ResumeOfAnIdleQueueResetsTheChannel) {
    c.chans[0].types = {DRVT_ATA};
    attach(1);
    events.clear();
    struct ata_channel* chp = &c.chans[0].ch;
    EXPECT_TRUE(atabus_suspend(chp->atabus, nullptr));
    EXPECT_EQ(c.chans[0].q.queue_freeze, 1);
    EXPECT_TRUE(atabus_resume(chp->atabus, nullptr));
    // With no transfer to restart, resume does the reset itself in the calling thread, so the
    // event is there without running the bus thread.
    EXPECT_EQ(events, (std::vector<std::string>{"reset 0 flags " + std::to_string(CMDF_WAIT) + " in lwp0"}));
    EXPECT_EQ(c.chans[0].q.queue_freeze, 0);
}

TEST_F(Atabus, RescanRefusedWhileChildrenExist) {
    c.chans[0].types = {DRVT_ATA};
    attach(1);
    device_t bus = c.chans[0].ch.atabus;
    EXPECT_EQ(atabus_rescan(bus, "ata_hl", nullptr), EBUSY);
    // Still the one probe from attaching: the refusal came before the hardware was touched.
    EXPECT_EQ(c.chans[0].probes, 1);
}

TEST_F(Atabus, RescanProbesAgainAndKeepsReferencesBalanced) {
    // An empty first pass leaves the bus without children, which is what permits the re-scan.
    c.chans[0].types = {DRVT_NONE};
    attach(1);
    c.chans[0].types = {DRVT_ATA};
    events.clear();
    EXPECT_EQ(atabus_rescan(c.chans[0].ch.atabus, "ata_hl", nullptr), 0);
    // The re-scan returns before its configuration pass is done, so the threads must run before
    // the log is checked.
    settle();
    EXPECT_EQ(events, (std::vector<std::string>{"probe 0", "attach twd0 channel 0 drive 0"}));
    EXPECT_EQ(config_pending, 0);
    EXPECT_EQ(c.atac.atapi_adapter._generic.adapt_refcnt, 0);
}

TEST_F(Atabus, ControlDeviceRequests) {
    c.chans[0].types = {DRVT_ATA};
    attach(1);
    const dev_t dev = ctldev(0);
    EXPECT_EQ(atabusopen(dev + 5, FREAD | FWRITE, 0, nullptr), ENXIO);
    ASSERT_EQ(atabusopen(dev, FREAD | FWRITE, 0, nullptr), 0);
    EXPECT_EQ(atabusopen(dev, FREAD | FWRITE, 0, nullptr), EBUSY);
    // The count is 1 after two attempts: the successful open holds a reference, and the refused
    // one left none behind.
    EXPECT_EQ(c.atac.atapi_adapter._generic.adapt_refcnt, 1);

    // A request that changes something needs FWRITE, so read-only callers get EBADF. For
    // detaching, -1, 0 and 1 are accepted arguments, while 2 and -2 fall just outside the range.
    struct {
        unsigned long cmd;
        int arg;
        int flag;
        int result;
    } const cases[] = {
        {ATABUS_IOC_SCAN, 0, FREAD, EBADF},       {ATABUS_IOC_RESET, 0, FREAD, EBADF},
        {ATABUS_IOC_DETACH, 0, FREAD, EBADF},     {0x20004199, 0, FREAD | FWRITE, ENOTTY},
        {ATABUS_IOC_SCAN, 0, FREAD | FWRITE, EOPNOTSUPP}, {ATABUS_IOC_DETACH, 2, FREAD | FWRITE, EINVAL},
        {ATABUS_IOC_DETACH, -2, FREAD | FWRITE, EINVAL},
        // The channel has one drive: drive 1 is absent, nothing to detach.
        {ATABUS_IOC_DETACH, 1, FREAD | FWRITE, 0},
    };
    for (const auto& k : cases) {
        // The ioctl takes a writable pointer, and the table is const.
        int arg = k.arg;
        EXPECT_EQ(atabusioctl(dev, k.cmd, &arg, k.flag, nullptr), k.result) << std::hex << k.cmd << " " << k.arg;
    }
    EXPECT_EQ(events.size(), 2u);  // probe, attach: nothing detached or reset yet

    events.clear();
    EXPECT_EQ(atabusioctl(dev, ATABUS_IOC_RESET, nullptr, FREAD | FWRITE, nullptr), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"reset 0 flags " + std::to_string(CMDF_WAIT | CMDF_POLL) +
                                                " in lwp0"}));

    events.clear();
    // -1 asks for every drive on the channel rather than a single one.
    int drive = -1;
    EXPECT_EQ(atabusioctl(dev, ATABUS_IOC_DETACH, &drive, FREAD | FWRITE, nullptr), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"detach twd0"}));
    EXPECT_EQ(c.chans[0].ch.drives[0].drv_softc, nullptr);
    EXPECT_EQ(c.chans[0].ch.drives[0].drive_type, DRVT_NONE);

    EXPECT_EQ(atabusclose(dev, FREAD | FWRITE, 0, nullptr), 0);
    EXPECT_EQ(c.atac.atapi_adapter._generic.adapt_refcnt, 0);
}

TEST_F(Atabus, DetachRequestRefusedWithAPreAtaDrive) {
    c.chans[0].types = {DRVT_ATA, DRVT_OLD};
    attach(1);
    int drive = 0;
    // Drive 0 is an ordinary ATA disk, yet the request is refused because of the old drive beside
    // it, and the disk stays attached.
    EXPECT_EQ(atabusioctl(ctldev(0), ATABUS_IOC_DETACH, &drive, FWRITE, nullptr), EOPNOTSUPP);
    EXPECT_NE(c.chans[0].ch.drives[0].drv_softc, nullptr);
}

TEST_F(Atabus, DetachStopsTheThreadThenDetachesTheDisks) {
    c.chans[0].types = {DRVT_ATA, DRVT_ATA};
    attach(1);
    struct ata_channel* chp = &c.chans[0].ch;
    events.clear();
    // The first attempt fails at the disk, but the thread has already been stopped by then. The
    // second attempt must therefore cope with a null thread and still finish the job.
    twd_detach_error = EBUSY;
    EXPECT_EQ(config_detach(chp->atabus, 0), EBUSY);
    EXPECT_EQ(chp->thread, nullptr);
    twd_detach_error = 0;
    EXPECT_EQ(config_detach(chp->atabus, 0), 0);
    EXPECT_EQ(events, (std::vector<std::string>{"detach twd0", "detach twd1"}));
    EXPECT_EQ(chp->drives, nullptr);
    // Cleared through tide_childdetached, so TearDown does not try to detach this bus again.
    EXPECT_EQ(chp->atabus, nullptr);
}

TEST_F(Atabus, UnknownChildPanics) {
    c.chans[0].types = {DRVT_ATA};
    attach(1);
    // Neither a disk of this channel nor its ATAPI bus, so there is no drive entry to clear for
    // it.
    struct device stranger = {};
    HOST_EXPECT_PANIC(atabus_childdetached(c.chans[0].ch.atabus, &stranger), "atabus0: unknown child");
}

}  // namespace
