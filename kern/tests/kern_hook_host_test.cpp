// Hook lists and the configuration lock on the host: the order each list
// runs in, the run-once shutdown walk, the power hooks' two directions and
// their trace, and the recursive lock against a second thread (host-only:
// the lock test needs that thread).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/hook.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_threads.h"

namespace {

// Shared by the tests that use note, so each clears it before the run it wants to check.
std::vector<std::string> order;

void note(void* arg) { order.push_back(static_cast<const char*>(arg)); }

void* late_hook;
// A shutdown hook that adds another: the new one still runs, once.
void adds_another(void* arg) {
    // Notes itself before adding the new hook, so "second" comes ahead of "late" in the order.
    note(arg);
    late_hook = shutdownhook_establish(note, const_cast<char*>("late"));
}

TEST(Hooks, ShutdownHooksRunNewestFirstEachOnce) {
    order.clear();
    ASSERT_NE(shutdownhook_establish(note, const_cast<char*>("first")), nullptr);
    ASSERT_NE(shutdownhook_establish(adds_another, const_cast<char*>("second")), nullptr);
    doshutdownhooks();
    // The list holds second, then first. While second runs it puts late at the head, and the walk
    // takes late before going on to first. The empty second walk shows that hooks leave the list
    // as they run, so nothing is left for later tests.
    EXPECT_EQ(order, (std::vector<std::string>{"second", "late", "first"}));
    order.clear();
    doshutdownhooks();
    EXPECT_TRUE(order.empty());
}

TEST(Hooks, DisestablishUnlinksFromAnyPosition) {
    order.clear();
    void* a = critpollhook_establish(note, const_cast<char*>("a"));
    void* b = critpollhook_establish(note, const_cast<char*>("b"));
    void* c = critpollhook_establish(note, const_cast<char*>("c"));
    // b is taken from the middle, then c from the head, and last a, when it is alone on the list.
    critpollhook_disestablish(b);
    docritpollhooks();
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a"}));
    critpollhook_disestablish(c);
    critpollhook_disestablish(a);
    order.clear();
    docritpollhooks();
    EXPECT_TRUE(order.empty());
}

struct device* mounted;
void mountroot_fn(struct device* dev) { mounted = dev; }

TEST(Hooks, MountRootHookRunsOnlyForItsDevice) {
    // The integers only provide distinct addresses. The hook stores the device pointer without
    // following it, so no real device is needed.
    int d1, d2, d3;
    auto* dev1 = reinterpret_cast<struct device*>(&d1);
    auto* dev2 = reinterpret_cast<struct device*>(&d2);
    ASSERT_NE(mountroothook_establish(mountroot_fn, dev1), nullptr);
    ASSERT_NE(mountroothook_establish(mountroot_fn, dev2), nullptr);
    mounted = nullptr;
    domountroothook(reinterpret_cast<struct device*>(&d3));
    EXPECT_EQ(mounted, nullptr);
    domountroothook(dev1);
    EXPECT_EQ(mounted, dev1);
    // Drops the remaining hooks, including the one for dev2 that has not run yet.
    mountroothook_destroy();
    mounted = nullptr;
    domountroothook(dev2);
    EXPECT_EQ(mounted, nullptr);
}

struct proc* seen_p;
void* seen_arg;
struct proc* seen_parent;
// Serves as both an exit hook and an exec hook, as the two take the same arguments.
void exit_fn(struct proc* p, void* arg) {
    seen_p = p;
    seen_arg = arg;
}
void fork_fn(struct proc* child, struct proc* parent) {
    seen_p = child;
    seen_parent = parent;
}

TEST(Hooks, ProcessHooksGetTheirArguments) {
    int p1, p2, arg;
    auto* a = reinterpret_cast<struct proc*>(&p1);
    auto* b = reinterpret_cast<struct proc*>(&p2);
    void* eh = exithook_establish(exit_fn, &arg);
    ASSERT_NE(eh, nullptr);
    doexithooks(a);
    EXPECT_EQ(seen_p, a);
    EXPECT_EQ(seen_arg, &arg);
    exithook_disestablish(eh);
    // Cleared so that a null afterwards proves the hook did not run; the old value would be a
    // again.
    seen_p = nullptr;
    doexithooks(a);
    EXPECT_EQ(seen_p, nullptr);
    // The argument is b this time, so a value left over from the exit hook cannot pass the check.
    void* xh = exechook_establish(exit_fn, b);
    doexechooks(a);
    EXPECT_EQ(seen_arg, b);
    exechook_disestablish(xh);
    void* fh = forkhook_establish(fork_fn);
    doforkhooks(a, b);
    EXPECT_EQ(seen_p, a);
    EXPECT_EQ(seen_parent, b);
    forkhook_disestablish(fh);
}

std::vector<std::string> power_order;
// Joins the reason and the hook's label, so reason 0 for hook a is recorded as "0a".
void power_fn(int why, void* arg) { power_order.push_back(std::to_string(why) + static_cast<const char*>(arg)); }

TEST(Hooks, PowerHooksResumeOldestFirstAndSuspendNewestFirst) {
    host::console_take();
    void* a = powerhook_establish("alpha", power_fn, const_cast<char*>("a"));
    void* b = powerhook_establish("a-name-longer-than-15", power_fn, const_cast<char*>("b"));
    void* c = powerhook_establish("gamma", power_fn, const_cast<char*>("c"));
    ASSERT_NE(c, nullptr);
    EXPECT_NE(host::console_take().find("alpha: WARNING: powerhook_establish is deprecated\n"), std::string::npos);
    // The record keeps 15 characters of the name and a terminator; longer names are cut, not
    // refused.
    EXPECT_STREQ(static_cast<struct powerhook_rec*>(b)->ph_name, "a-name-longer-t");
    // The two resume reasons run in the order the hooks were added and the others in reverse, so
    // what was suspended last wakes first. The unknown reason 7 is treated like a suspend.
    struct {
        int why;
        std::vector<std::string> order;
    } const cases[] = {
        {PWR_RESUME, {"0a", "0b", "0c"}},
        {PWR_SOFTRESUME, {"3a", "3b", "3c"}},
        {PWR_SUSPEND, {"1c", "1b", "1a"}},
        {PWR_SOFTSTANDBY, {"5c", "5b", "5a"}},
        {7, {"7c", "7b", "7a"}},
    };
    for (const auto& k : cases) {
        power_order.clear();
        dopowerhooks(k.why);
        EXPECT_EQ(power_order, k.order) << k.why;
    }
    // Taking out the newest and the oldest keeps both directions whole.
    powerhook_disestablish(c);
    powerhook_disestablish(a);
    power_order.clear();
    dopowerhooks(PWR_RESUME);
    dopowerhooks(PWR_SUSPEND);
    // b is now both the oldest and the newest, so a broken link in either direction would lose it
    // or bring back a removed hook.
    EXPECT_EQ(power_order, (std::vector<std::string>{"0b", "1b"}));

    host::console_take();
    powerhook_debug = 1;
    dopowerhooks(7);
    powerhook_debug = 0;
    const std::string out = host::console_take();
    EXPECT_NE(out.find("dopowerhooks ???: a-name-longer-t ("), std::string::npos) << out;
    EXPECT_NE(out.find("dopowerhooks: ??? done\n"), std::string::npos) << out;
    powerhook_disestablish(b);
    power_order.clear();
    dopowerhooks(PWR_RESUME);
    EXPECT_TRUE(power_order.empty());
}

bool other_has_lock;
// Runs on the second thread and sets the flag while holding the lock, so the flag tells the test
// that the lock was really obtained.
void take_config_lock(void*) {
    kernconfig_lock();
    other_has_lock = true;
    EXPECT_TRUE(kernconfig_is_held());
    kernconfig_unlock();
}

TEST(Hooks, ConfigLockRecursesForItsOwnerAndBlocksOthers) {
    kernconfig_lock_init();
    EXPECT_FALSE(kernconfig_is_held());
    // Three locks need three unlocks. The loop below does two, taking the depth from 3 to 1, and
    // the lock is still held after each.
    for (int i = 0; i < 3; i++) kernconfig_lock();
    EXPECT_TRUE(kernconfig_is_held());
    other_has_lock = false;
    struct lwp* t = host::thread_start("other", take_config_lock, nullptr, 40);
    host::run_ready();
    for (int i = 0; i < 2; i++) {
        EXPECT_FALSE(other_has_lock);
        kernconfig_unlock();
        // Gives the other thread a chance to run after each unlock; without it, a flag still false
        // would prove nothing.
        host::run_ready();
        EXPECT_TRUE(kernconfig_is_held());
    }
    EXPECT_FALSE(other_has_lock);
    kernconfig_unlock();
    EXPECT_FALSE(kernconfig_is_held());
    // The last unlock frees the lock, but the waiting thread takes it only when it is run here.
    host::run_all();
    EXPECT_TRUE(other_has_lock);
    EXPECT_TRUE(host::thread_done(t));
}

}  // namespace
