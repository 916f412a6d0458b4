// Power management on the host: the layer order rules, the per-device
// lock against a second thread, activity handlers, suspensor sets, system
// suspend and resume over a small device tree, events and the display idle
// timer in virtual time (host-only: threads, work queue and clock).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kern/subr_pmf_internal.h"
#include "kern/subr_pmf_standin.h"
#include "lib/libprop/tests/prop_test_support.h"
#include "sys/condvar.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pmf.h"
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "tests/host/host_devices.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

// Drives device power management over hand-built device records, checking both the order of
// callbacks and the state left in each record. The stub handlers append "device:action" strings to
// this shared log, which SetUp empties, so a test can compare a whole transition with one expected
// list. Tests over a tree also put their records in host::devices. Other threads and queued events
// are stepped with host::run_ready, and timers with host::clock_advance, which makes each
// interleaving repeatable.
std::vector<std::string> calls;

// A device record as autoconfiguration leaves it: active, lock set up.
struct test_device {
    struct device d = {};
    explicit test_device(const char* name, struct device* parent = nullptr) {
        // At most 15 characters are copied; the terminator comes from the zeroed record.
        for (int i = 0; name[i] != '\0' && i < 15; i++) d.dv_xname[i] = name[i];
        d.dv_parent = parent;
        d.dv_flags = DEVF_ACTIVE;
        mutex_init(&d.dv_lock.dvl_mtx, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&d.dv_lock.dvl_cv, "pmfsusp");
    }
    // The record holds a live mutex and condition variable, and other records and lists point at
    // it, so it must stay at one address.
    test_device(const test_device&) = delete;
    test_device& operator=(const test_device&) = delete;
    // Taking the address of a test_device gives the device inside it, so &dev can go straight to
    // the power calls and into lists of device_t.
    device_t operator&() { return &d; }
};

std::string who(device_t dev, const char* what) { return std::string(device_xname(dev)) + ":" + what; }

bool drv_suspend(device_t dev, const pmf_qual_t*) {
    calls.push_back(who(dev, "drv-suspend"));
    return true;
}
bool drv_resume(device_t dev, const pmf_qual_t*) {
    calls.push_back(who(dev, "drv-resume"));
    return true;
}
// Logs before refusing, so a test can tell a handler that said no from one that was not called.
bool drv_refuse(device_t dev, const pmf_qual_t*) {
    calls.push_back(who(dev, "drv-refuse"));
    return false;
}
bool cls_suspend(device_t dev, const pmf_qual_t*) {
    calls.push_back(who(dev, "cls-suspend"));
    return true;
}
bool bus_suspend(device_t dev, const pmf_qual_t*) {
    calls.push_back(who(dev, "bus-suspend"));
    return true;
}
bool bus_resume(device_t dev, const pmf_qual_t*) {
    calls.push_back(who(dev, "bus-resume"));
    return true;
}

class Pmf : public ::testing::Test {
  protected:
    // Each test starts with fresh threads (the machine reset between
    // tests), so the event queue gets a fresh worker.
    void SetUp() override {
        static bool first = true;
        // pmf_init runs once per process; later tests replace just the work queue, whose worker
        // belonged to the previous machine.
        if (first)
            pmf_init();
        else
            ASSERT_EQ(workqueue_create(&pmf_event_workqueue, "pmfevent", pmf_event_worker, nullptr, PRI_NONE, SPL_VM, 0),
                      0);
        first = false;
        calls.clear();
        host::devices.clear();
    }
    // The records are locals of the test bodies, so their pointers must not stay in the list for
    // the next test.
    void TearDown() override { host::devices.clear(); }
};

// Counts matches over the whole fixed-size set, so a party entered twice shows up as 2 and an
// absent one as 0.
int count_of(const struct device_suspensor* const (&set)[DEVICE_SUSPENSORS_MAX], const device_suspensor_t* s) {
    int n = 0;
    for (const auto* p : set) n += p == s;
    return n;
}

// ---- Layers.

TEST_F(Pmf, LayersSuspendClassDriverBusAndResumeTheOtherWay) {
    test_device dev("wd0");
    device_pmf_driver_register(&dev, drv_suspend, drv_resume, nullptr);
    device_pmf_bus_register(&dev, nullptr, bus_suspend, bus_resume, nullptr, nullptr);
    device_pmf_class_register(&dev, nullptr, cls_suspend, nullptr, nullptr);
    const pmf_qual_t q0 = {&_device_suspensor_system, 0};
    // The driver layer before the class layer: refused, nothing changes.
    EXPECT_FALSE(device_pmf_driver_suspend(&dev, &q0));
    EXPECT_FALSE(device_pmf_bus_suspend(&dev, &q0));
    // The refused calls must leave no suspended bit behind; the handlers bit comes from the
    // registration.
    EXPECT_EQ(dev.d.dv_flags, DEVF_ACTIVE | DEVF_POWER_HANDLERS);
    EXPECT_TRUE(calls.empty());
    ASSERT_TRUE(pmf_device_suspend(&dev, &q0));
    EXPECT_EQ(calls, (std::vector<std::string>{"wd0:cls-suspend", "wd0:drv-suspend", "wd0:bus-suspend"}));
    EXPECT_FALSE(device_is_active(&dev));
    EXPECT_FALSE(device_has_power(&dev));
    // The class layer cannot resume while the others are suspended.
    EXPECT_FALSE(device_pmf_class_resume(&dev, &q0));
    // The driver layer has to wait as well, because the bus layer beneath it is still suspended.
    EXPECT_FALSE(device_pmf_driver_resume(&dev, &q0));
    calls.clear();
    ASSERT_TRUE(pmf_device_resume(&dev, &q0));
    // No class resume handler was registered, so that layer comes back without leaving an entry in
    // the log.
    EXPECT_EQ(calls, (std::vector<std::string>{"wd0:bus-resume", "wd0:drv-resume"}));
    EXPECT_TRUE(device_is_active(&dev));
}

TEST_F(Pmf, DepthDecidesWhichHandlersRunAndFlagsChangeAnyway) {
    struct {
        // The depth is how many layers are passed over from the class end: 1 skips the class
        // handler, 2 skips the driver handler too.
        int depth;
        std::vector<std::string> calls;
    } const cases[] = {
        {0, {"d:cls-suspend", "d:drv-suspend", "d:bus-suspend"}},
        {1, {"d:drv-suspend", "d:bus-suspend"}},
        {2, {"d:bus-suspend"}},
    };
    for (const auto& k : cases) {
        test_device dev("d");
        device_pmf_driver_register(&dev, drv_suspend, drv_resume, nullptr);
        device_pmf_bus_register(&dev, nullptr, bus_suspend, bus_resume, nullptr, nullptr);
        device_pmf_class_register(&dev, nullptr, cls_suspend, nullptr, nullptr);
        calls.clear();
        const pmf_qual_t q = {&_device_suspensor_system, k.depth};
        ASSERT_TRUE(pmf_device_suspend(&dev, &q)) << k.depth;
        EXPECT_EQ(calls, k.calls) << k.depth;
        // 0x38 joins the three suspended bits 0x08, 0x10 and 0x20. All are set even at depth 2,
        // where just the bus handler ran.
        EXPECT_EQ(dev.d.dv_flags & 0x38, 0x38) << k.depth;
        for (int level = 0; level < 3; level++) EXPECT_FALSE(device_activation(&dev, level)) << k.depth;
        EXPECT_TRUE(device_activation(&dev, 3));  // any other level: the active bit only
    }
}

TEST_F(Pmf, ActivationMasksPerLevel) {
    // Bit 0x01 is needed at any level tried here. Level 0 is blocked by 0x08, level 1 by 0x10 and
    // level 2 by 0x20; level 1 ignores 0x08, and level 2 ignores 0x10.
    struct {
        int flags, level;
        bool active;
    } const cases[] = {
        {0x01 | 0x08, 0, false}, {0x01 | 0x08, 1, true},  {0x01 | 0x10, 1, false}, {0x01 | 0x10, 2, true},
        {0x01 | 0x20, 2, false}, {0x01 | 0x20, 7, true},  {0x00, 7, false},         {0x01 | 0x04, 0, true},
    };
    for (const auto& k : cases) {
        // A bare record without lock or handlers is enough, as the answer depends on the flags and
        // the level.
        struct device d = {};
        d.dv_flags = k.flags;
        EXPECT_EQ(device_activation(&d, k.level), k.active) << k.flags << " " << k.level;
    }
}

// ---- The device lock.

struct waiter_arg {
    device_t dev;
    // Stays -1 while the thread has not returned from the lock call; then 1 means it got the lock
    // and 0 that it gave up.
    int result = -1;
};
void lock_waiter(void* p) {
    auto* a = static_cast<waiter_arg*>(p);
    a->result = device_pmf_lock(a->dev) ? 1 : 0;
    // A failed attempt holds nothing, so the unlock must depend on success.
    if (a->result == 1) device_pmf_unlock(a->dev);
}

TEST_F(Pmf, LockRecursesForItsHolderAndMakesOthersWait) {
    test_device dev("lk0");
    // Registration comes first, even without handlers, because a waiter gives up on a device that
    // is no longer registered.
    device_pmf_driver_register(&dev, nullptr, nullptr, nullptr);
    ASSERT_TRUE(device_pmf_lock(&dev));
    ASSERT_TRUE(device_pmf_lock(&dev));
    EXPECT_EQ(dev.d.dv_lock.dvl_nlock, 2);
    waiter_arg a{&dev};
    struct lwp* t = host::thread_start("waiter", lock_waiter, &a, 40);
    host::run_ready();
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(dev.d.dv_lock.dvl_nwait, 1);
    device_pmf_unlock(&dev);
    host::run_ready();
    // The first unlock brings the count from 2 to 1, so the holder still owns the lock and the
    // waiter must stay blocked.
    EXPECT_EQ(a.result, -1);
    device_pmf_unlock(&dev);
    host::run_ready();
    EXPECT_EQ(a.result, 1);
    EXPECT_TRUE(host::thread_done(t));
    EXPECT_EQ(dev.d.dv_lock.dvl_nlock, 0);
    // The waiter took the lock and released it within its own run, so neither count nor holder may
    // remain.
    EXPECT_EQ(dev.d.dv_lock.dvl_holder, nullptr);
}

TEST_F(Pmf, DeregisterWakesTheWaiterWhichGivesUp) {
    test_device dev("lk1");
    device_pmf_driver_register(&dev, drv_suspend, drv_resume, nullptr);
    ASSERT_TRUE(device_pmf_lock(&dev));
    waiter_arg a{&dev};
    host::thread_start("waiter", lock_waiter, &a, 40);
    host::run_ready();
    ASSERT_EQ(dev.d.dv_lock.dvl_nwait, 1);
    device_pmf_unlock(&dev);  // the waiter is woken but has not run yet
    // Deregistering falls between the wakeup and the waiter's turn to run. The waiter therefore
    // has to look at the registration again after waking, and its result becomes 0 instead of 1.
    device_pmf_driver_deregister(&dev);
    host::run_ready();
    EXPECT_EQ(a.result, 0);
    EXPECT_FALSE(device_pmf_is_registered(&dev));
    EXPECT_EQ(dev.d.dv_driver_suspend, nullptr);
    EXPECT_EQ(dev.d.dv_lock.dvl_nwait, 0);
}

// A refusing layer makes the transition fail; the lock is free afterwards
// on every such path.
TEST_F(Pmf, FailedTransitionsReleaseTheDeviceLock) {
    test_device dev("bad0");
    device_pmf_driver_register(&dev, drv_refuse, drv_refuse, nullptr);
    EXPECT_FALSE(pmf_device_suspend(&dev, PMF_Q_NONE));
    EXPECT_EQ(dev.d.dv_lock.dvl_nlock, 0);
    EXPECT_EQ(dev.d.dv_lock.dvl_holder, nullptr);
    // Sixteen other suspensors fill the sets: adding fails.
    test_device full("full0");
    device_pmf_driver_register(&full, nullptr, nullptr, nullptr);
    // Sixteen distinct objects are needed, since a repeated suspend by the same party takes no
    // further place in the sets.
    static device_suspensor_t others[16];
    for (auto& s : others) {
        const pmf_qual_t q = {&s, 0};
        ASSERT_TRUE(pmf_device_suspend(&full, &q));
    }
    // PMF_Q_NONE acts for the system suspensor, a seventeenth party for which no place is left.
    EXPECT_FALSE(pmf_device_suspend(&full, PMF_Q_NONE));
    EXPECT_EQ(full.d.dv_lock.dvl_nlock, 0);
    // A failing resume.
    test_device r("bad1");
    // This driver agrees to suspend but refuses to resume, which reaches the failure path on the
    // way back up.
    device_pmf_driver_register(&r, drv_suspend, drv_refuse, nullptr);
    ASSERT_TRUE(pmf_device_suspend(&r, PMF_Q_NONE));
    EXPECT_FALSE(pmf_device_resume(&r, PMF_Q_NONE));
    EXPECT_EQ(r.d.dv_lock.dvl_nlock, 0);
}

// ---- Activity handlers.

std::vector<int> activity;
// Each handler adds its own hundred to the activity type, so 302 means act_c was called with type
// 2.
void act_a(device_t, int t) { activity.push_back(100 + t); }
void act_b(device_t, int t) { activity.push_back(200 + t); }
void act_c(device_t, int t) { activity.push_back(300 + t); }
void act_d(device_t, int t) { activity.push_back(400 + t); }
void act_e(device_t, int t) { activity.push_back(500 + t); }

TEST_F(Pmf, ActivityHandlersGrowByFourAndCloseUp) {
    test_device dev("kbd0");
    // With no handler registered there is nobody to tell, and the call reports false.
    EXPECT_FALSE(device_active(&dev, 1));
    for (auto* h : {act_a, act_b, act_c, act_d, act_e}) EXPECT_TRUE(device_active_register(&dev, h));
    // The count is the capacity of the array, not the number of handlers: the fifth one outgrows
    // four places and makes it 8.
    EXPECT_EQ(dev.d.dv_activity_count, 8);
    device_active_deregister(&dev, act_a);
    // Removing the first handler moves the other four down one place, keeping their order and
    // leaving no gap before the null entry.
    EXPECT_EQ(dev.d.dv_activity_handlers[0], act_b);
    EXPECT_EQ(dev.d.dv_activity_handlers[3], act_e);
    EXPECT_EQ(dev.d.dv_activity_handlers[4], nullptr);
    activity.clear();
    EXPECT_TRUE(device_active(&dev, 2));
    EXPECT_EQ(activity, (std::vector<int>{202, 302, 402, 502}));
    device_active_deregister(&dev, act_a);  // not there: nothing changes
    // Removal in mixed order covers the middle, the end and the front; after the last one the
    // array itself is gone.
    for (auto* h : {act_c, act_e, act_b, act_d}) device_active_deregister(&dev, h);
    EXPECT_EQ(dev.d.dv_activity_count, 0);
    EXPECT_EQ(dev.d.dv_activity_handlers, nullptr);
}

// ---- Suspensors.

TEST_F(Pmf, SuspensorsCountOncePerPartyAndResumeWhenAllAreGone) {
    test_device dev("sd0");
    device_pmf_driver_register(&dev, drv_suspend, drv_resume, nullptr);
    ASSERT_TRUE(pmf_device_suspend(&dev, PMF_Q_NONE));
    ASSERT_TRUE(pmf_device_suspend(&dev, PMF_Q_NONE));
    // The second suspend by the same party adds no entry, which is why a single resume below is
    // enough to wake the device.
    EXPECT_EQ(count_of(dev.d.dv_class_suspensors, &_device_suspensor_system), 1);
    EXPECT_EQ(count_of(dev.d.dv_bus_suspensors, &_device_suspensor_system), 1);
    ASSERT_TRUE(pmf_device_resume(&dev, PMF_Q_NONE));
    EXPECT_TRUE(device_is_active(&dev));

    ASSERT_TRUE(pmf_device_suspend(&dev, PMF_Q_DRVCTL));
    ASSERT_TRUE(pmf_device_suspend(&dev, PMF_Q_NONE));
    // The call succeeds because the system's entry was removed, even though the device stays
    // suspended; success here does not mean awake.
    EXPECT_TRUE(pmf_device_resume(&dev, PMF_Q_NONE));
    EXPECT_FALSE(device_is_active(&dev));  // drvctl still holds it
    EXPECT_EQ(count_of(dev.d.dv_driver_suspensors, &_device_suspensor_drvctl), 1);
    EXPECT_TRUE(pmf_device_resume(&dev, PMF_Q_DRVCTL));
    EXPECT_TRUE(device_is_active(&dev));
}

TEST_F(Pmf, SelfTakesOverWhatItDelegated) {
    test_device dev("ex0");
    device_pmf_driver_register(&dev, drv_suspend, drv_resume, nullptr);
    device_suspensor_t ds;
    pmf_qual_t pq;
    pmf_self_suspensor_init(&dev, &ds, &pq);
    EXPECT_STREQ(ds.dsp_name, "ex0-self");
    EXPECT_EQ(ds.dsp_delegator, &_device_suspensor_self);
    // Depth 1 leaves out the class handler, so a delegated suspension starts at the driver layer.
    EXPECT_EQ(pq.pq_depth, 1);
    ASSERT_TRUE(pmf_device_suspend(&dev, &pq));
    EXPECT_EQ(count_of(dev.d.dv_class_suspensors, &ds), 1);
    // Suspending as self replaces the delegated entry instead of joining it. If ds stayed in the
    // sets, the one resume by self below would leave the device asleep.
    ASSERT_TRUE(pmf_device_suspend(&dev, PMF_Q_SELF));
    EXPECT_EQ(count_of(dev.d.dv_class_suspensors, &ds), 0);
    EXPECT_EQ(count_of(dev.d.dv_class_suspensors, &_device_suspensor_self), 1);
    EXPECT_TRUE(pmf_device_resume(&dev, PMF_Q_SELF));
    EXPECT_TRUE(device_is_active(&dev));
}

TEST_F(Pmf, RegistrationNeedsTheParentsConsent) {
    test_device bus("pci0"), dev("ex2", &bus);
    // The parent's callback is asked about the child and refuses. It logs the child's name, which
    // shows which device it was given.
    device_pmf_driver_set_child_register(&bus, [](device_t child) {
        calls.push_back(who(child, "child"));
        return false;
    });
    EXPECT_FALSE(pmf_device_register1(&dev, drv_suspend, drv_resume, nullptr));
    EXPECT_EQ(calls, (std::vector<std::string>{"ex2:child"}));
    EXPECT_FALSE(device_pmf_is_registered(&dev));
    // A refused registration must not leave handlers behind in the record.
    EXPECT_EQ(dev.d.dv_driver_suspend, nullptr);
    device_pmf_driver_set_child_register(&bus, nullptr);
    // With the callback removed the parent has no say, and the same registration goes through.
    EXPECT_TRUE(pmf_device_register1(&dev, drv_suspend, drv_resume, nullptr));
}

TEST_F(Pmf, SubtreesSuspendChildrenFirstAndResumeAncestorsFirst) {
    test_device root("mainbus0"), bus("pci0", &root), a("wd0", &bus), b("wd1", &bus);
    host::devices = {&root, &bus, &a, &b};
    for (device_t d : {&root, &bus, &a, &b}) device_pmf_driver_register(d, drv_suspend, drv_resume, nullptr);
    ASSERT_TRUE(pmf_device_recursive_suspend(&bus, PMF_Q_DRVCTL));
    EXPECT_EQ(calls, (std::vector<std::string>{"wd0:drv-suspend", "wd1:drv-suspend", "pci0:drv-suspend"}));
    EXPECT_TRUE(device_is_active(&root));
    calls.clear();
    // A leaf brings its parent back first.
    ASSERT_TRUE(pmf_device_recursive_resume(&a, PMF_Q_DRVCTL));
    EXPECT_EQ(calls, (std::vector<std::string>{"pci0:drv-resume", "wd0:drv-resume"}));
    // Waking wd0 needs its parent but not its sibling, so wd1 stays asleep.
    EXPECT_FALSE(device_is_active(&b));
    calls.clear();
    ASSERT_TRUE(pmf_device_subtree_resume(&bus, PMF_Q_DRVCTL));
    // pci0 and wd0 are already awake and their handlers do not run again; wd1 is the one device
    // left to resume.
    EXPECT_EQ(calls, (std::vector<std::string>{"wd1:drv-resume"}));
    for (device_t d : {&root, &bus, &a, &b}) EXPECT_TRUE(device_is_active(d)) << device_xname(d);
}

// ---- The system.

TEST_F(Pmf, SystemSuspendNeedsEveryDriverRegistered) {
    test_device root("mainbus0"), a("cpu0", &root);
    host::devices = {&root, &a};
    // cpu0 is left unregistered on purpose, and that alone must stop the suspend before the root
    // is touched.
    device_pmf_driver_register(&root, nullptr, nullptr, nullptr);
    host::console_take();
    EXPECT_FALSE(pmf_check_system_drivers());
    EXPECT_FALSE(pmf_system_suspend(PMF_Q_NONE));
    EXPECT_TRUE(device_is_active(&root));
    device_pmf_driver_register(&a, nullptr, nullptr, nullptr);
    EXPECT_TRUE(pmf_check_system_drivers());
}

TEST_F(Pmf, SystemSuspendGoesLeavesFirstAndResumeRootFirst) {
    test_device root("mainbus0"), bus("pci0", &root), leaf("wd0", &bus);
    host::devices = {&root, &bus, &leaf};
    for (device_t d : {&root, &bus, &leaf}) device_pmf_driver_register(d, drv_suspend, drv_resume, nullptr);
    ASSERT_TRUE(pmf_system_suspend(PMF_Q_NONE));
    // The order follows the tree: a parent has to keep working until its children are suspended.
    EXPECT_EQ(calls, (std::vector<std::string>{"wd0:drv-suspend", "pci0:drv-suspend", "mainbus0:drv-suspend"}));
    calls.clear();
    ASSERT_TRUE(pmf_system_resume(PMF_Q_NONE));
    EXPECT_EQ(calls, (std::vector<std::string>{"mainbus0:drv-resume", "pci0:drv-resume", "wd0:drv-resume"}));
    for (device_t d : {&root, &bus, &leaf}) EXPECT_TRUE(device_is_active(d));
}

// A device that refuses makes the whole suspension fail, and the devices
// already suspended are resumed, not left asleep behind a "success".
TEST_F(Pmf, SystemSuspendWithARefusingDeviceFailsAndResumesTheOthers) {
    test_device root("mainbus0"), bus("pci0", &root), leaf("wd0", &bus), other("com0", &root);
    host::devices = {&root, &bus, &leaf, &other};
    for (device_t d : {&root, &leaf, &other}) device_pmf_driver_register(d, drv_suspend, drv_resume, nullptr);
    // pci0 sits between the root and wd0, so the refusal comes in the middle of the walk, with a
    // device suspended before it and others after it.
    device_pmf_driver_register(&bus, drv_refuse, drv_resume, nullptr);
    EXPECT_FALSE(pmf_system_suspend(PMF_Q_NONE));
    for (device_t d : {&root, &bus, &leaf, &other}) {
        EXPECT_TRUE(device_is_active(d)) << device_xname(d);
        // The system's entry must leave the set of the refusing device too, or a later resume
        // would find it still held.
        EXPECT_EQ(count_of(d->dv_class_suspensors, &_device_suspensor_system), 0) << device_xname(d);
        EXPECT_EQ(d->dv_lock.dvl_nlock, 0) << device_xname(d);
    }
    // The walk goes on past pci0, so wd0, com0 and mainbus0 were suspended;
    // they come back root first.
    EXPECT_EQ(calls, (std::vector<std::string>{"wd0:drv-suspend", "pci0:drv-refuse", "com0:drv-suspend",
                                               "mainbus0:drv-suspend", "mainbus0:drv-resume", "com0:drv-resume",
                                               "wd0:drv-resume"}));
}

// The three devices give the three outcomes: a0 has no registration and is skipped, b0 has a
// handler that returns false, and c0 succeeds.
TEST_F(Pmf, ShutdownReportsEachDevice) {
    test_device a("a0"), b("b0"), c("c0");
    host::devices = {&a, &b, &c};
    device_pmf_driver_register(&b, nullptr, nullptr, [](device_t, int) { return false; });
    // Succeeds just for 4, so the success reported for c0 shows that the shutdown argument reaches
    // the driver handler unchanged.
    device_pmf_driver_register(&c, nullptr, nullptr, [](device_t, int how) { return how == 4; });
    device_pmf_bus_register(&c, nullptr, nullptr, nullptr, [](device_t, int) { return true; }, nullptr);
    const int saved = boothowto;
    boothowto |= AB_DEBUG;  // debug messages shown
    // Drops earlier console output, so the text taken later comes from this shutdown.
    host::console_take();
    pmf_system_shutdown(4);
    // The flags are restored before the checks, so a failing one does not leave debug output on
    // for later tests.
    boothowto = saved;
    const std::string out = host::console_take();
    // Shutdown order walks the list from its tail: the newest device first.
    EXPECT_NE(out.find("Shutting down devices: shutting down c0, success. shutting down b0, failed. shutting down "
                       "a0, skipped."),
              std::string::npos)
        << out;
}

// ---- Platform strings and events.

TEST_F(Pmf, PlatformStrings) {
    prop_test_init();
    EXPECT_EQ(pmf_get_platform("system-vendor"), nullptr);
    EXPECT_TRUE(pmf_set_platform("system-vendor", "Sorvik"));
    EXPECT_STREQ(pmf_get_platform("system-vendor"), "Sorvik");
}

std::vector<std::string> events;
// A handler registered without a device gets a null pointer, logged as "null" so that it can still
// be compared.
void on_event(device_t dev) { events.push_back(dev != nullptr ? device_xname(dev) : "null"); }

TEST_F(Pmf, EventsReachTheirDeviceAndGlobalHandlers) {
    test_device a("a0"), b("b0");
    ASSERT_TRUE(pmf_event_register(&a, 7, on_event, false));
    // The last argument makes this handler global: an event sent to a0 reaches it as well, and it
    // is called with b0, the device it was registered for, not the one the event was sent to.
    ASSERT_TRUE(pmf_event_register(&b, 7, on_event, true));
    // Same device but another event number, so it must stay silent when 7 is injected.
    ASSERT_TRUE(pmf_event_register(&b, 8, on_event, false));
    events.clear();
    ASSERT_TRUE(pmf_event_inject(&a, 7));
    // Injecting just queues the event; the handlers run when the worker gets its turn.
    host::run_ready();
    EXPECT_EQ(events, (std::vector<std::string>{"a0", "b0"}));
    pmf_event_deregister(&b, 7, on_event, true);
    events.clear();
    ASSERT_TRUE(pmf_event_inject(&a, 7));
    host::run_ready();
    EXPECT_EQ(events, (std::vector<std::string>{"a0"}));
    pmf_event_deregister(&a, 7, on_event, false);
    pmf_event_deregister(&b, 8, on_event, false);

    // With the record pool exhausted the event is dropped.
    pool_sethardlimit(&pew_pl, 0, nullptr, 0);
    EXPECT_FALSE(pmf_event_inject(&a, 7));
    // The pool is shared by the whole process, so its limit is raised again for the tests that
    // follow.
    pool_sethardlimit(&pew_pl, 1000, nullptr, 0);
}

TEST_F(Pmf, DisplayIdleDeliversEventFourAfterThirtySecondsWithoutInput) {
    test_device disp("wsdisplay0"), kbd("wskbd0");
    ASSERT_TRUE(pmf_event_register(nullptr, PMFE_DISPLAY_OFF, on_event, true));
    events.clear();
    ASSERT_TRUE(pmf_class_display_register(&disp));
    EXPECT_TRUE(callout_pending(&global_idle_counter));
    ASSERT_TRUE(pmf_class_input_register(&kbd));
    host::clock_advance(20 * hz);
    EXPECT_TRUE(device_active(&kbd, 0));  // input restarts the 30 seconds
    host::clock_advance(20 * hz);
    host::run_ready();
    EXPECT_TRUE(events.empty());
    // Input came at 20 seconds, so at 40 just 20 have passed and nothing is due. Ten more seconds
    // and one tick bring it past 30.
    host::clock_advance(10 * hz + 1);
    host::run_ready();
    EXPECT_EQ(events, (std::vector<std::string>{"null"}));
    // The last display gone, the timer stops.
    device_pmf_class_deregister(&disp);
    EXPECT_FALSE(callout_pending(&global_idle_counter));
    device_pmf_class_deregister(&kbd);
    // Class registration had added an activity handler to the keyboard; deregistering must take it
    // away and release the array.
    EXPECT_EQ(kbd.d.dv_activity_handlers, nullptr);
    pmf_event_deregister(nullptr, PMFE_DISPLAY_OFF, on_event, true);
}

// ---- Network class layer.

int stops, inits, starts;
struct ifnet test_if;
TEST_F(Pmf, NetworkClassStopsAndRestartsAnInterfaceThatIsUp) {
    test_device dev("ex1");
    // Adds 1 for a stop with disable 0 and 2 for one with disable 1, so a total of 1 means a
    // single call that did not ask to disable.
    test_if.if_stop = [](struct ifnet*, int disable) { stops += 1 + disable; };
    test_if.if_init = [](struct ifnet*) {
        inits++;
        return 0;
    };
    test_if.if_start = [](struct ifnet*) { starts++; };
    test_if.if_flags = IFF_UP | IFF_RUNNING;
    device_pmf_driver_register(&dev, nullptr, nullptr, nullptr);
    pmf_class_network_register(&dev, &test_if);
    ASSERT_TRUE(pmf_device_suspend(&dev, PMF_Q_NONE));
    EXPECT_EQ(stops, 1);
    ASSERT_TRUE(pmf_device_resume(&dev, PMF_Q_NONE));
    EXPECT_EQ(inits, 1);
    EXPECT_EQ(starts, 1);
    // The stub if_init does not set IFF_RUNNING, so the bit set at the start must have been
    // cleared along the way.
    EXPECT_EQ(test_if.if_flags & IFF_RUNNING, 0);
    test_if.if_flags = 0;  // down: resume leaves it alone
    ASSERT_TRUE(pmf_device_suspend(&dev, PMF_Q_NONE));
    ASSERT_TRUE(pmf_device_resume(&dev, PMF_Q_NONE));
    // Still 1 from the first round: an interface without IFF_UP must not be started by a resume.
    EXPECT_EQ(inits, 1);
}

}  // namespace
