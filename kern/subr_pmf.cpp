// The power-management framework: suspensor sets, device and subtree
// transitions, system suspend, resume and shutdown, platform strings,
// power events through the "pmfevent" work queue, and the network, input
// and display class layers with the display idle timer.
//
// A device may be suspended on behalf of several suspensors at once; each
// layer's set records them, and the layers resume only once all three sets
// are empty.  The sets change only under the device's lock.

#include "sys/pmf.h"

#include "kern/subr_pmf_internal.h"
#include "kern/subr_pmf_standin.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/buf.h"
#include "lib/libkern/libkern.h"
#include "sys/callout.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/proplib.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/workqueue.h"

extern "C" {

// Suspends and resumes devices through three layers, class, driver and bus, and keeps in each
// layer a set of the suspensors that hold the device down. Single-device calls take the device
// lock and do the work; the recursive, subtree and system calls walk the device tree and are built
// on them, children going down before parents and parents coming up before children. Events travel
// separately: an inject queues an item, and a worker later runs the matching handlers. The display
// idle timer feeds that same queue. pmf_init must run before events are injected or displays
// registered, as it makes the pool, the queues and the timer.
const device_suspensor_t _device_suspensor_self = {nullptr, "self"};
const device_suspensor_t _device_suspensor_system = {nullptr, "system"};
const device_suspensor_t _device_suspensor_drvctl = {nullptr, "drvctl"};
const pmf_qual_t _pmf_qual_self = {&_device_suspensor_self, DEVACT_LEVEL_DRIVER};
const pmf_qual_t _pmf_qual_system = {&_device_suspensor_system, DEVACT_LEVEL_CLASS};
const pmf_qual_t _pmf_qual_drvctl = {&_device_suspensor_drvctl, DEVACT_LEVEL_CLASS};
const pmf_qual_t* const PMF_Q_SELF = &_pmf_qual_self;
// PMF_Q_NONE is the system qualifier, so a caller passing it acts for the "system" suspensor and
// shares its slot in the sets.
const pmf_qual_t* const PMF_Q_NONE = &_pmf_qual_system;
const pmf_qual_t* const PMF_Q_DRVCTL = &_pmf_qual_drvctl;

int pmf_debug_suspensor;
int pmf_debug_transition;
int pmf_debug_event;
int pmf_debug_idle;
int pmf_debug_suspend;

struct pool pew_pl;
callout_t global_idle_counter;
struct workqueue* pmf_event_workqueue;

}  // extern "C"

namespace {

struct pmf_event_workitem {
    struct work pew_work;  // first: the worker gets this address
    int pew_event;
    device_t pew_dev;
};

struct pmf_event_rec {
    struct pmf_event_rec* peh_next;  // pmf_all_events, in registration order
    int peh_event;
    void (*peh_handler)(device_t);
    device_t peh_dev;
    // A global record runs for its event whatever device the event names.
    bool peh_global;
};

struct pmf_display_rec {
    struct pmf_display_rec* pdr_next;
    device_t pdr_dev;
};

struct pmf_suspend_work {
    // Must stay first: pmf_suspend_worker casts the work pointer straight back to this struct.
    struct work psw_work;
    device_t psw_dev;
    pmf_qual_t psw_qual;
};

struct pmf_event_rec* pmf_all_events;
struct pmf_display_rec* all_displays;  // changed at SPL_SOFTCLOCK
struct workqueue* pmf_suspend_workqueue;
prop_dictionary_t pmf_platform;

const char* dname(const device_suspensor_t* ds) { return ds != nullptr ? ds->dsp_name : "<none>"; }

// Follows the chain of delegators upwards from ds, not counting ds itself, so a suspensor does not
// delegate to itself. The chain has to end in null. A suspensor set up by pmf_self_suspensor_init
// delegates to "self".
bool delegates_to(const device_suspensor_t* ds, const device_suspensor_t* s) {
    for (const device_suspensor_t* d = ds->dsp_delegator; d != nullptr; d = d->dsp_delegator)
        if (d == s) return true;
    return false;
}

// ---- Suspensor sets.

using suspensor_set = const device_suspensor_t* [DEVICE_SUSPENSORS_MAX];

// Records s in one layer's set, in three passes whose order matters. A slot already holding s is
// enough, which keeps s from being entered twice. Next, a slot whose suspensor delegates to s is
// taken over by s: if the set holds "wd0-self" and "self" is added, "self" replaces it and no new
// slot is used. Only then is an empty slot filled. False means that all DEVICE_SUSPENSORS_MAX
// slots are taken by others.
bool set_add(device_t dev, const char* kind, suspensor_set& set, const device_suspensor_t* s) {
    for (auto& slot : set) {
        if (slot == s) {
            if (pmf_debug_suspensor)
                kern::printf("%s: %s-suspended by %s (delegator %s) already\n", device_xname(dev), kind, s->dsp_name,
                       dname(s->dsp_delegator));
            return true;
        }
    }
    for (auto& slot : set) {
        if (slot != nullptr && delegates_to(slot, s)) {
            if (pmf_debug_suspensor)
                kern::printf("%s: %s assumes %s-suspension by %s (delegator %s)\n", device_xname(dev), s->dsp_name, kind,
                       slot->dsp_name, dname(slot->dsp_delegator));
            slot = s;
            return true;
        }
    }
    for (auto& slot : set) {
        if (slot == nullptr) {
            slot = s;
            if (pmf_debug_suspensor)
                kern::printf("%s: newly %s-suspended by %s (delegator %s)\n", device_xname(dev), kind, s->dsp_name,
                       dname(s->dsp_delegator));
            return true;
        }
    }
    return false;
}

// Clears the first slot that holds s or a suspensor delegating to s, so removing "self" also lifts
// a "wd0-self" suspension. At most one slot is cleared per call; false means that none matched.
bool set_remove(device_t dev, const char* kind, suspensor_set& set, const device_suspensor_t* s) {
    for (auto& slot : set) {
        if (slot != nullptr && (slot == s || delegates_to(slot, s))) {
            if (pmf_debug_suspensor)
                kern::printf("%s: %s suspension %s (delegator %s) removed by %s\n", device_xname(dev), kind,
                       slot->dsp_name, dname(slot->dsp_delegator), s->dsp_name);
            slot = nullptr;
            return true;
        }
    }
    return false;
}

bool set_any(device_t dev, const char* kind, const suspensor_set& set) {
    bool any = false;
    // Goes on after the first hit so that the debug output names every holder in this set.
    for (const auto* slot : set) {
        if (slot == nullptr) continue;
        any = true;
        if (pmf_debug_suspensor)
            kern::printf("%s: %s is suspended by %s (delegator %s)\n", device_xname(dev), kind, slot->dsp_name,
                   dname(slot->dsp_delegator));
    }
    return any;
}

bool set_holds(const suspensor_set& set, const device_suspensor_t* s) {
    for (const auto* slot : set)
        if (slot == s) return true;
    return false;
}

bool device_pmf_any_suspensor(device_t dev) {
    return set_any(dev, "class", dev->dv_class_suspensors) || set_any(dev, "driver", dev->dv_driver_suspensors) ||
           set_any(dev, "bus", dev->dv_bus_suspensors);
}

// Fills the sets in the order class, driver, bus and stops at the first full one, without taking
// back what it has already entered. A device whose suspension failed halfway therefore still has
// the suspensor in its class set.
bool device_pmf_add_suspensor(device_t dev, const pmf_qual_t* pq) {
    const device_suspensor_t* s = pq->pq_suspensor;
    return set_add(dev, "class", dev->dv_class_suspensors, s) && set_add(dev, "driver", dev->dv_driver_suspensors, s) &&
           set_add(dev, "bus", dev->dv_bus_suspensors, s);
}

// Works in the same order as the add and stops at the first set without a match. After an add that
// got only as far as the class set, this clears that slot, finds nothing in the driver set and
// leaves the bus set alone.
bool device_pmf_remove_suspensor(device_t dev, const pmf_qual_t* pq) {
    const device_suspensor_t* s = pq->pq_suspensor;
    return set_remove(dev, "class", dev->dv_class_suspensors, s) &&
           set_remove(dev, "driver", dev->dv_driver_suspensors, s) &&
           set_remove(dev, "bus", dev->dv_bus_suspensors, s);
}

// Level 1 shows entry to and exit from a transition; level 2 adds the step of each layer.
void trace(device_t dev, int level, const char* what) {
    if (pmf_debug_transition >= level) kern::printf("%s: %s\n", device_xname(dev), what);
}

// ---- One device, its lock held.

bool suspend_locked(device_t dev, const pmf_qual_t* qual) {
    // The suspensor goes in before any layer is stopped and stays in when a layer refuses. Undoing
    // a failed suspension is left to the caller, through a resume with the same qualifier.
    if (!device_pmf_add_suspensor(dev, qual)) return false;
    trace(dev, 2, "class suspend");
    if (!device_pmf_class_suspend(dev, qual)) return false;
    trace(dev, 2, "driver suspend");
    if (!device_pmf_driver_suspend(dev, qual)) return false;
    trace(dev, 2, "bus suspend");
    return device_pmf_bus_suspend(dev, qual);
}

bool resume_locked(device_t dev, const pmf_qual_t* qual) {
    device_pmf_remove_suspensor(dev, qual);
    // Another suspensor still holds the device: the caller's claim is gone, the device stays down,
    // and that counts as success. So true from a resume does not mean that the device is running.
    if (device_pmf_any_suspensor(dev)) return true;
    // The reverse of the order in suspend_locked, since the driver needs its bus powered and the
    // class layer needs a working driver.
    trace(dev, 2, "bus resume");
    if (!device_pmf_bus_resume(dev, qual)) return false;
    trace(dev, 2, "driver resume");
    if (!device_pmf_driver_resume(dev, qual)) return false;
    trace(dev, 2, "class resume");
    return device_pmf_class_resume(dev, qual);
}

// Calls fn(child) for each child of dev until one fails.
template <typename Fn>
bool for_children(device_t dev, Fn fn) {
    deviter_t di;
    bool ok = true;
    for (device_t c = deviter_first(&di, 0); c != nullptr; c = deviter_next(&di)) {
        // The iterator walks every device in the system, so the children are picked out by their
        // parent.
        if (device_parent(c) != dev) continue;
        if (!fn(c)) {
            ok = false;
            // Leaves the loop rather than returning, because the iterator must be released on this
            // path too.
            break;
        }
    }
    deviter_release(&di);
    return ok;
}

// Where the set holds s, suspends dev again on behalf of the delegator of s, which then takes over
// the slot of s through set_add. The worker calls this with the device lock held and
// pmf_device_suspend takes it again, so the lock has to admit its holder a second time.
bool complete_in_set(device_t dev, suspensor_set& set, const device_suspensor_t* s) {
    for (const auto* slot : set) {
        if (slot != s) continue;
        const pmf_qual_t q = {s->dsp_delegator, DEVACT_LEVEL_CLASS};
        if (!pmf_device_suspend(dev, &q)) return false;
    }
    return true;
}

void pmf_suspend_worker(struct work* wk, void*) {
    auto* psw = reinterpret_cast<struct pmf_suspend_work*>(wk);
    device_t dev = psw->psw_dev;
    deviter_t di;
    device_t found = nullptr;
    // The device may have gone away while the item was queued. The pointer is only compared with
    // the live devices here and is not followed until it has been found.
    for (device_t d = deviter_first(&di, 0); d != nullptr; d = deviter_next(&di))
        if (d == dev) found = d;
    deviter_release(&di);
    if (found != nullptr && device_pmf_lock(dev)) {
        const device_suspensor_t* s = psw->psw_qual.pq_suspensor;
        const int depth = psw->psw_qual.pq_depth;
        // The depth selects the sets: up to DEVACT_LEVEL_CLASS all three are completed, up to
        // DEVACT_LEVEL_DRIVER the driver and bus sets, and beyond that the bus set alone. The
        // first failure ends the work.
        bool ok = depth > DEVACT_LEVEL_CLASS || complete_in_set(dev, dev->dv_class_suspensors, s);
        ok = ok && (depth > DEVACT_LEVEL_DRIVER || complete_in_set(dev, dev->dv_driver_suspensors, s));
        ok = ok && complete_in_set(dev, dev->dv_bus_suspensors, s);
        (void)ok;
        device_pmf_unlock(dev);
    }
    // The worker owns the item and frees it whether or not the device was found.
    kmem_free(psw, sizeof *psw);
}

// Runs when 30 seconds have passed without input. The event names no device, so it reaches global
// handlers and those registered with a null device.
void input_idle(void*) {
    if (pmf_debug_idle) kern::printf("Input idle handler called\n");
    (void)pmf_event_inject(nullptr, PMFE_DISPLAY_OFF);
}

void input_activity_handler(device_t, int) {
    // Pushes the idle deadline out to 30 seconds from now. Without a display there is nothing to
    // turn off, and the timer stays stopped.
    if (all_displays != nullptr) callout_schedule(&global_idle_counter, 30 * hz);
}

bool pmf_class_network_suspend(device_t dev, const pmf_qual_t*) {
    auto* ifp = static_cast<struct ifnet*>(device_pmf_class_private(dev));
    const int s = _splraise(SPL_VM);
    ifp->if_stop(ifp, 0);
    splx(s);
    return true;
}

bool pmf_class_network_resume(device_t dev, const pmf_qual_t*) {
    auto* ifp = static_cast<struct ifnet*>(device_pmf_class_private(dev));
    const int s = _splraise(SPL_VM);
    // An interface that was administratively down stays down. IFF_RUNNING is cleared first so that
    // if_init sees an interface that needs a full start.
    if ((ifp->if_flags & IFF_UP) != 0) {
        ifp->if_flags &= ~IFF_RUNNING;
        // A failed if_init is only reported; the resume still counts as done, so one interface
        // does not fail a system resume.
        if (ifp->if_init(ifp) != 0) aprint_normal_ifnet(ifp, "resume failed\n");
        ifp->if_start(ifp);
    }
    splx(s);
    return true;
}

}  // namespace

extern "C" {

// Runs every handler of the event registered for its device or globally.
void pmf_event_worker(struct work* wk, void*) {
    auto* pew = reinterpret_cast<struct pmf_event_workitem*>(wk);
    for (struct pmf_event_rec* e = pmf_all_events; e != nullptr; e = e->peh_next) {
        if (e->peh_event != pew->pew_event) continue;
        // The handler gets the device it was registered with, not the one in the event. For a
        // global handler the two can differ.
        if (e->peh_dev == pew->pew_dev || e->peh_global) e->peh_handler(e->peh_dev);
    }
    pool_put(&pew_pl, pew);
}

void pmf_init(void) {
    pool_init(&pew_pl, sizeof(struct pmf_event_workitem), 0, 0, 0, "pewpl", nullptr, SPL_HIGH);
    // pmf_event_inject takes items without sleeping, so the pool is asked to keep one in reserve.
    pool_setlowat(&pew_pl, 1);
    pool_sethiwat(&pew_pl, 8);
    if (workqueue_create(&pmf_event_workqueue, "pmfevent", pmf_event_worker, nullptr, PRI_NONE, SPL_VM, 0) != 0)
        panic("couldn't create pmfevent workqueue");
    if (workqueue_create(&pmf_suspend_workqueue, "pmfsuspend", pmf_suspend_worker, nullptr, PRI_NONE, SPL_VM, 0) != 0)
        panic("couldn't create pmfsuspend workqueue");
    callout_init(&global_idle_counter, 0);
    callout_setfunc(&global_idle_counter, input_idle, nullptr);
}

bool pmf_device_register1(device_t dev, bool (*suspend)(device_t, const pmf_qual_t*),
                          bool (*resume)(device_t, const pmf_qual_t*), bool (*shutdown)(device_t, int)) {
    device_pmf_driver_register(dev, suspend, resume, shutdown);
    // The driver registration is taken back when the children cannot be registered, so a false
    // return leaves no half-registered device.
    if (!device_pmf_driver_child_register(dev)) {
        device_pmf_driver_deregister(dev);
        return false;
    }
    return true;
}

void pmf_device_deregister(device_t dev) {
    device_pmf_class_deregister(dev);
    device_pmf_bus_deregister(dev);
    device_pmf_driver_deregister(dev);
}

// The device lock is released on every path out once taken.
bool pmf_device_suspend(device_t dev, const pmf_qual_t* qual) {
    trace(dev, 1, "suspend enter");
    // An unregistered device cannot be suspended, and no suspensor is recorded for it.
    if (!device_pmf_is_registered(dev) || !device_pmf_lock(dev)) return false;
    const bool ok = suspend_locked(dev, qual);
    device_pmf_unlock(dev);
    trace(dev, 1, "suspend exit");
    return ok;
}

bool pmf_device_resume(device_t dev, const pmf_qual_t* qual) {
    trace(dev, 1, "resume enter");
    if (!device_pmf_is_registered(dev) || !device_pmf_lock(dev)) return false;
    const bool ok = resume_locked(dev, qual);
    device_pmf_unlock(dev);
    trace(dev, 1, "resume exit");
    return ok;
}

// Keeps the suspensor but sets class depth: a caller may address a device at driver depth, while
// the relatives reached from it are handled through all their layers.
void pmf_qual_recursive_copy(pmf_qual_t* dst, const pmf_qual_t* src) {
    *dst = *src;
    dst->pq_depth = DEVACT_LEVEL_CLASS;
}

bool pmf_device_recursive_suspend(device_t dev, const pmf_qual_t* qual) {
    pmf_qual_t q;
    pmf_qual_recursive_copy(&q, qual);
    // Children go down first, each with its own subtree, as they depend on dev. When one refuses,
    // dev is not touched, and the children already suspended stay that way.
    if (!for_children(dev, [&](device_t c) { return pmf_device_recursive_suspend(c, &q); })) return false;
    return pmf_device_suspend(dev, qual);
}

bool pmf_device_recursive_resume(device_t dev, const pmf_qual_t* qual) {
    // An active device ends the climb, since the code takes everything above it as usable.
    if (device_is_active(dev)) return true;
    pmf_qual_t q;
    pmf_qual_recursive_copy(&q, qual);
    device_t parent = device_parent(dev);
    // Climbs to the nearest active ancestor and resumes on the way back. With a above b above c
    // and all of them down, resuming c brings up a, then b, then c; if a fails, b and c are not
    // tried.
    if (parent != nullptr && !pmf_device_recursive_resume(parent, &q)) return false;
    return pmf_device_resume(dev, qual);
}

// Only drops the suspensor from everything below dev; no layer is resumed.
// pmf_device_descendants_resume does that part.
bool pmf_device_descendants_release(device_t dev, const pmf_qual_t* qual) {
    return for_children(dev, [&](device_t c) {
        device_pmf_remove_suspensor(c, qual);
        return pmf_device_descendants_release(c, qual);
    });
}

bool pmf_device_descendants_resume(device_t dev, const pmf_qual_t* qual) {
    return for_children(dev, [&](device_t c) {
        // Each child comes up before its own children, and a failure stops the whole walk.
        return pmf_device_resume(c, qual) && pmf_device_descendants_resume(c, qual);
    });
}

bool pmf_device_subtree_release(device_t dev, const pmf_qual_t* qual) {
    device_pmf_remove_suspensor(dev, qual);
    pmf_qual_t q;
    pmf_qual_recursive_copy(&q, qual);
    return pmf_device_descendants_release(dev, &q);
}

bool pmf_device_subtree_resume(device_t dev, const pmf_qual_t* qual) {
    // The claims of the suspensor are dropped over the whole subtree first. Then dev is brought up
    // together with any inactive ancestors, and last its descendants from the top down.
    if (!pmf_device_subtree_release(dev, qual)) return false;
    if (!pmf_device_recursive_resume(dev, qual)) return false;
    pmf_qual_t q;
    pmf_qual_recursive_copy(&q, qual);
    return pmf_device_descendants_resume(dev, &q);
}

// Makes a private suspensor for a device that suspends itself; "wd0" gives "wd0-self". The sets
// store the address of ds, so ds must live as long as any set may hold it. Its delegator lets a
// removal of "self" clear it as well.
void pmf_self_suspensor_init(device_t dev, device_suspensor_t* ds, pmf_qual_t* pq) {
    ds->dsp_delegator = &_device_suspensor_self;
    kern::snprintf(ds->dsp_name, sizeof ds->dsp_name, "%s-self", device_xname(dev));
    pq->pq_suspensor = ds;
    pq->pq_depth = DEVACT_LEVEL_DRIVER;
}

bool pmf_check_system_drivers(void) {
    bool ok = true;
    deviter_t di;
    for (device_t d = deviter_first(&di, 0); d != nullptr; d = deviter_next(&di)) {
        if (device_pmf_is_registered(d)) continue;
        // The heading is printed once, before the first name; ok also serves as the mark that
        // nothing has been listed yet.
        if (ok) kern::printf("Devices without power management support:");
        kern::printf(" %s", device_xname(d));
        ok = false;
    }
    deviter_release(&di);
    if (!ok) kern::printf("\n");
    return ok;
}

bool pmf_system_suspend(const pmf_qual_t* qual) {
    // A single device without power management support prevents the suspend, before anything has
    // been changed.
    if (!pmf_check_system_drivers()) return false;
    if (wsdisplay_handlex(0) != 0) return false;
    // The disk caches are written while the disks still run. During a shutdown or after a panic
    // this step is left out.
    if (!doing_shutdown && panicstr == nullptr) {
        kern::printf("Flushing disk caches: ");
        (void)do_sys_sync(&lwp0);
        kern::printf(buf_syncwait() != 0 ? "giving up\n" : "done\n");
    }
    aprint_debug("Suspending devices:");
    bool ok = true;
    deviter_t di;
    // Leaves first, so that no parent goes down under a working child. A refusal does not end the
    // loop; the remaining devices are still tried, and the rollback below deals with them all.
    for (device_t d = deviter_first(&di, DEVITER_LEAVES_FIRST); d != nullptr; d = deviter_next(&di)) {
        if (!device_is_active(d)) continue;
        aprint_debug(" %s", device_xname(d));
        if (!pmf_device_suspend(d, qual)) {
            aprint_debug("(failed)");
            ok = false;
        }
    }
    deviter_release(&di);
    aprint_debug(".\n");
    if (ok) return true;
    // A device refused: the system is not suspended.  Resume, root first,
    // every device this suspension holds, and give the displays back.
    for (device_t d = deviter_first(&di, DEVITER_ROOT_FIRST); d != nullptr; d = deviter_next(&di)) {
        // The class set is the first one device_pmf_add_suspensor fills, so it also reveals a
        // device that took the suspensor and then refused in a later layer.
        if (device_pmf_is_registered(d) && set_holds(d->dv_class_suspensors, qual->pq_suspensor))
            (void)pmf_device_resume(d, qual);
    }
    deviter_release(&di);
    (void)wsdisplay_handlex(1);
    return false;
}

bool pmf_system_resume(const pmf_qual_t* qual) {
    if (!pmf_check_system_drivers()) return false;
    aprint_debug("Resuming devices:");
    bool ok = true;
    deviter_t di;
    for (device_t d = deviter_first(&di, DEVITER_ROOT_FIRST); d != nullptr; d = deviter_next(&di)) {
        if (device_is_active(d) || !device_is_enabled(d)) continue;
        device_t parent = device_parent(d);
        // A device below a parent that did not come up is passed over without counting as a
        // failure; the failure of the parent has already cleared ok.
        if (parent != nullptr && !device_is_active(parent)) continue;
        aprint_debug(" %s", device_xname(d));
        if (!pmf_device_resume(d, qual)) {
            aprint_debug("(failed)");
            ok = false;
        }
    }
    deviter_release(&di);
    aprint_debug(".\n");
    // The displays are handed back only when every attempted device resumed.
    if (ok) (void)wsdisplay_handlex(1);
    return ok;
}

// Powers up the bus layer alone, parents first. The suspensor sets are not changed, so the devices
// still count as suspended and need pmf_system_resume for the rest.
bool pmf_system_bus_resume(const pmf_qual_t* qual) {
    aprint_debug("Powering devices:");
    bool ok = true;
    deviter_t di;
    for (device_t d = deviter_first(&di, DEVITER_ROOT_FIRST); d != nullptr; d = deviter_next(&di)) {
        if (!device_pmf_is_registered(d) || device_is_active(d) || !device_is_enabled(d)) continue;
        aprint_debug(" %s", device_xname(d));
        if (!device_pmf_bus_resume(d, qual)) {
            aprint_debug("(failed)");
            ok = false;
        }
    }
    deviter_release(&di);
    aprint_debug("\n");
    return ok;
}

void pmf_system_shutdown(int how) {
    // After a panic the drivers are left alone, as their state can no longer be relied on.
    if (panicstr != nullptr) return;
    aprint_debug("Shutting down devices:");
    deviter_t di;
    for (device_t d = shutdown_first(&di); d != nullptr; d = shutdown_next(&di)) {
        aprint_debug(" shutting down %s, ", device_xname(d));
        if (!device_pmf_is_registered(d))
            aprint_debug("skipped.");
        else if (!device_pmf_driver_shutdown(d, how) || !device_pmf_bus_shutdown(d, how))
            aprint_debug("failed.");
        else
            aprint_debug("success.");
    }
    deviter_release(&di);
}

bool pmf_set_platform(const char* key, const char* value) {
    // The dictionary is made on first use. False means that it could not be created or the entry
    // could not be stored.
    if (pmf_platform == nullptr) pmf_platform = prop_dictionary_create();
    if (pmf_platform == nullptr) return false;
    return prop_dictionary_set_cstring(pmf_platform, key, value);
}

const char* pmf_get_platform(const char* key) {
    const char* value = nullptr;
    // The string is not copied: it belongs to the dictionary, so the caller must not free it. An
    // unknown key gives null.
    if (pmf_platform == nullptr || !prop_dictionary_get_cstring_nocopy(pmf_platform, key, &value)) return nullptr;
    return value;
}

// Appends at the tail, so handlers run in the order of registration. Duplicates are not looked
// for: registering the same handler twice makes it run twice per event. The allocation may sleep.
bool pmf_event_register(device_t dev, int event, void (*handler)(device_t), bool global) {
    auto* e = static_cast<struct pmf_event_rec*>(kmem_alloc(sizeof(struct pmf_event_rec), KM_SLEEPOK));
    *e = {nullptr, event, handler, dev, global};
    struct pmf_event_rec** tail = &pmf_all_events;
    while (*tail != nullptr) tail = &(*tail)->peh_next;
    *tail = e;
    return true;
}

void pmf_event_deregister(device_t dev, int event, void (*handler)(device_t), bool global) {
    for (struct pmf_event_rec** p = &pmf_all_events; *p != nullptr; p = &(*p)->peh_next) {
        struct pmf_event_rec* e = *p;
        // All four values must match those given at registration, and one call removes one record,
        // the oldest match.
        if (e->peh_event == event && e->peh_handler == handler && e->peh_dev == dev && e->peh_global == global) {
            *p = e->peh_next;
            kmem_free(e, sizeof *e);
            return;
        }
    }
}

// Queues the event and returns without waiting for the handlers. True means queued, not handled;
// false means that the event was dropped for want of an item.
bool pmf_event_inject(device_t dev, int event) {
    const char* name = dev != nullptr ? device_xname(dev) : "<anonymous>";
    auto* pew = static_cast<struct pmf_event_workitem*>(pool_get(&pew_pl, PR_NONBLOCK));
    if (pew == nullptr) {
        if (pmf_debug_event) kern::printf("%s: PMF event %d dropped (no memory)\n", name, event);
        return false;
    }
    pew->pew_event = event;
    pew->pew_dev = dev;
    // From here the worker owns pew and may already have returned it to the pool, so the message
    // below uses only the local copies.
    workqueue_enqueue(pmf_event_workqueue, &pew->pew_work, nullptr);
    if (pmf_debug_event) kern::printf("%s: PMF event %d injected\n", name, event);
    return true;
}

void pmf_class_network_register(device_t dev, struct ifnet* ifp) {
    device_pmf_class_register(dev, ifp, pmf_class_network_suspend, pmf_class_network_resume, nullptr);
}

bool pmf_class_input_register(device_t dev) {
    if (!device_active_register(dev, input_activity_handler)) return false;
    // The deregister function goes in as the hook of the class layer, to undo the activity
    // registration made above.
    device_pmf_class_register(dev, nullptr, nullptr, nullptr, pmf_class_input_deregister);
    return true;
}

void pmf_class_input_deregister(device_t dev) { device_active_deregister(dev, input_activity_handler); }

bool pmf_class_display_register(device_t dev) {
    // Allocated before the level is raised, as the allocation may sleep.
    auto* rec = static_cast<struct pmf_display_rec*>(kmem_alloc(sizeof(struct pmf_display_rec), KM_SLEEPOK));
    rec->pdr_dev = dev;
    const int s = splsoftclock();
    // The first display starts the idle timer; further ones leave the running deadline as it is.
    if (all_displays == nullptr) callout_schedule(&global_idle_counter, 30 * hz);
    rec->pdr_next = all_displays;
    all_displays = rec;
    splx(s);
    // The record is also the class private data, which is how pmf_class_display_deregister finds
    // it again.
    device_pmf_class_register(dev, rec, nullptr, nullptr, pmf_class_display_deregister);
    return true;
}

void pmf_class_display_deregister(device_t dev) {
    auto* rec = static_cast<struct pmf_display_rec*>(device_pmf_class_private(dev));
    const int s = splsoftclock();
    for (struct pmf_display_rec** p = &all_displays; *p != nullptr; p = &(*p)->pdr_next) {
        if (*p == rec) {
            *p = rec->pdr_next;
            break;
        }
    }
    // With the last display gone the timer is stopped, and the empty list keeps
    // input_activity_handler from starting it again.
    if (all_displays == nullptr) callout_stop(&global_idle_counter);
    splx(s);
    kmem_free(rec, sizeof *rec);
}

}  // extern "C"
