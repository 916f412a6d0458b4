// The per-device side of power management: the three layers' handler
// slots and flags with their ordering rules (class, driver, bus to
// suspend; bus, driver, class to resume), the per-device recursive lock,
// and the activity handlers input drivers poke.

#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pmf.h"
#include "sys/proc.h"
#include "sys/spl.h"
#include "sys/systm.h"

namespace {

// Steps a device through suspend and resume one layer at a time and records the progress in
// dv_flags. A layer's function checks the flags of the layers that must go first, calls its
// handler if the requested depth asks for it, and changes its own flag only when the handler
// agrees. DEVF_POWER_HANDLERS ties the driver layer to the device lock: the lock can be taken only
// while it is set, and clearing it makes waiters give up. The activity handlers are separate, a
// packed array that ends at its first null slot.
constexpr int ACTIVITY_GROW = 4;

bool layer_set(device_t dev, int bit) { return (dev->dv_flags & bit) != 0; }

// Callers hold dvl_mtx, so the counts printed belong together. The thread's own name is preferred,
// then its process's, then an empty string when there is no current thread.
void pmflock_debug(device_t dev, const char* func, int line) {
    struct lwp* l = curlwp;
    const char* who = l != nullptr && l->l_name != nullptr ? l->l_name
                      : l != nullptr && l->l_proc != nullptr ? l->l_proc->p_comm
                                                             : "";
    aprint_debug_dev(dev, "%s.%d, %s dvl_nlock %d dvl_nwait %d dv_flags %x\n", func, line, who,
                     dev->dv_lock.dvl_nlock, dev->dv_lock.dvl_nwait, dev->dv_flags);
}

}  // namespace

extern "C" {

// True when the masked bits are exactly DEVF_ACTIVE; a further masked bit that is set gives false.
// The masks nest: 0x39 covers 0x31, which covers 0x21, so the class level asks the most.
bool device_activation(device_t dev, int level) {
    int mask;
    switch (level) {
        case DEVACT_LEVEL_CLASS: mask = 0x39; break;
        case DEVACT_LEVEL_DRIVER: mask = 0x31; break;
        case DEVACT_LEVEL_BUS: mask = 0x21; break;
        default: mask = 0x01; break;
    }
    return (dev->dv_flags & mask) == DEVF_ACTIVE;
}

bool device_has_power(device_t dev) { return (dev->dv_flags & 0x21) == DEVF_ACTIVE; }
bool device_pmf_is_registered(device_t dev) { return layer_set(dev, DEVF_POWER_HANDLERS); }
device_lock_t device_getlock(device_t dev) { return &dev->dv_lock; }

// ---- Driver layer.

bool device_pmf_driver_register(device_t dev, bool (*suspend)(device_t, const pmf_qual_t*),
                                bool (*resume)(device_t, const pmf_qual_t*), bool (*shutdown)(device_t, int)) {
    dev->dv_driver_suspend = suspend;
    dev->dv_driver_resume = resume;
    dev->dv_driver_shutdown = shutdown;
    // Lets device_pmf_lock succeed, so it follows the slots. Null handlers are allowed and count
    // as success later.
    dev->dv_flags |= DEVF_POWER_HANDLERS;
    return true;
}

// Waits until nobody holds or waits for the device lock: the waiters see
// the handlers gone and give up (device_pmf_lock returns false).
void device_pmf_driver_deregister(device_t dev) {
    device_lock_t dvl = device_getlock(dev);
    dev->dv_driver_suspend = nullptr;
    dev->dv_driver_resume = nullptr;
    mutex_enter(&dvl->dvl_mtx);
    // Cleared under the mutex that device_pmf_lock holds for its test: a locker either sees the
    // flag gone or is already counted when the loop looks.
    dev->dv_flags &= ~DEVF_POWER_HANDLERS;
    while (dvl->dvl_nlock > 0 || dvl->dvl_nwait > 0) {
        // Wakes one waiter, which gives up and signals the next, until a signal reaches this
        // thread. The caller must not hold the device lock, or dvl_nlock would not reach 0.
        cv_signal(&dvl->dvl_cv);
        pmflock_debug(dev, __func__, __LINE__);
        cv_wait(&dvl->dvl_cv, &dvl->dvl_mtx);
        pmflock_debug(dev, __func__, __LINE__);
    }
    mutex_exit(&dvl->dvl_mtx);
}

bool device_pmf_driver_suspend(device_t dev, const pmf_qual_t* qual) {
    if (layer_set(dev, DEVF_DRIVER_SUSPENDED)) return true;
    if (!layer_set(dev, DEVF_CLASS_SUSPENDED)) return false;
    // A pq_depth beyond the driver level skips the handler but still sets the flag, so the bus
    // layer's order check passes. A refusal leaves the flag clear.
    if (qual->pq_depth <= DEVACT_LEVEL_DRIVER && dev->dv_driver_suspend != nullptr &&
        !dev->dv_driver_suspend(dev, qual))
        return false;
    dev->dv_flags |= DEVF_DRIVER_SUSPENDED;
    return true;
}

bool device_pmf_driver_resume(device_t dev, const pmf_qual_t* qual) {
    if (!layer_set(dev, DEVF_DRIVER_SUSPENDED)) return true;
    // Keeps the driver's handler from running while its bus is still suspended.
    if (layer_set(dev, DEVF_BUS_SUSPENDED)) return false;
    if (qual->pq_depth <= DEVACT_LEVEL_DRIVER && dev->dv_driver_resume != nullptr &&
        !dev->dv_driver_resume(dev, qual))
        return false;
    dev->dv_flags &= ~DEVF_DRIVER_SUSPENDED;
    return true;
}

bool device_pmf_driver_shutdown(device_t dev, int how) {
    return dev->dv_driver_shutdown != nullptr ? dev->dv_driver_shutdown(dev, how) : true;
}

bool device_pmf_driver_child_register(device_t dev) {
    device_t parent = dev->dv_parent;
    // The slot asked is the parent's, not the device's own; no parent or no slot counts as
    // success.
    if (parent == nullptr || parent->dv_driver_child_register == nullptr) return true;
    return parent->dv_driver_child_register(dev);
}

void device_pmf_driver_set_child_register(device_t dev, bool (*child_register)(device_t)) {
    dev->dv_driver_child_register = child_register;
}

// ---- Bus layer.

void device_pmf_bus_register(device_t dev, void* priv, bool (*suspend)(device_t, const pmf_qual_t*),
                             bool (*resume)(device_t, const pmf_qual_t*), bool (*shutdown)(device_t, int),
                             void (*deregister)(device_t)) {
    dev->dv_bus_private = priv;
    dev->dv_bus_resume = resume;
    dev->dv_bus_suspend = suspend;
    dev->dv_bus_shutdown = shutdown;
    dev->dv_bus_deregister = deregister;
}

void* device_pmf_bus_private(device_t dev) { return dev->dv_bus_private; }

void device_pmf_bus_deregister(device_t dev) {
    // A null callback makes this a no-op, so a second call does nothing. The callback runs first,
    // while dv_bus_private can still be read.
    if (dev->dv_bus_deregister == nullptr) return;
    dev->dv_bus_deregister(dev);
    dev->dv_bus_private = nullptr;
    dev->dv_bus_suspend = nullptr;
    dev->dv_bus_resume = nullptr;
    dev->dv_bus_deregister = nullptr;
}

bool device_pmf_bus_suspend(device_t dev, const pmf_qual_t* qual) {
    if (layer_set(dev, DEVF_BUS_SUSPENDED)) return true;
    // The bus goes down last, so both other flags must be set; it comes back first, so its resume
    // checks no other layer.
    if (!layer_set(dev, DEVF_CLASS_SUSPENDED) || !layer_set(dev, DEVF_DRIVER_SUSPENDED)) return false;
    if (qual->pq_depth <= DEVACT_LEVEL_BUS && dev->dv_bus_suspend != nullptr && !dev->dv_bus_suspend(dev, qual))
        return false;
    dev->dv_flags |= DEVF_BUS_SUSPENDED;
    return true;
}

bool device_pmf_bus_resume(device_t dev, const pmf_qual_t* qual) {
    if (!layer_set(dev, DEVF_BUS_SUSPENDED)) return true;
    if (qual->pq_depth <= DEVACT_LEVEL_BUS && dev->dv_bus_resume != nullptr && !dev->dv_bus_resume(dev, qual))
        return false;
    dev->dv_flags &= ~DEVF_BUS_SUSPENDED;
    return true;
}

bool device_pmf_bus_shutdown(device_t dev, int how) {
    return dev->dv_bus_shutdown != nullptr ? dev->dv_bus_shutdown(dev, how) : true;
}

// ---- Class layer.

void device_pmf_class_register(device_t dev, void* priv, bool (*suspend)(device_t, const pmf_qual_t*),
                               bool (*resume)(device_t, const pmf_qual_t*), void (*deregister)(device_t)) {
    dev->dv_class_private = priv;
    dev->dv_class_suspend = suspend;
    dev->dv_class_resume = resume;
    dev->dv_class_deregister = deregister;
}

void* device_pmf_class_private(device_t dev) { return dev->dv_class_private; }

void device_pmf_class_deregister(device_t dev) {
    if (dev->dv_class_deregister == nullptr) return;
    dev->dv_class_deregister(dev);
    dev->dv_class_private = nullptr;
    dev->dv_class_suspend = nullptr;
    dev->dv_class_resume = nullptr;
    dev->dv_class_deregister = nullptr;
}

bool device_pmf_class_suspend(device_t dev, const pmf_qual_t* qual) {
    if (layer_set(dev, DEVF_CLASS_SUSPENDED)) return true;
    // The class handler runs only at exactly this depth; otherwise the layer is just flagged,
    // which lets the driver layer go on.
    if (qual->pq_depth == DEVACT_LEVEL_CLASS && dev->dv_class_suspend != nullptr &&
        !dev->dv_class_suspend(dev, qual))
        return false;
    dev->dv_flags |= DEVF_CLASS_SUSPENDED;
    return true;
}

bool device_pmf_class_resume(device_t dev, const pmf_qual_t* qual) {
    if (!layer_set(dev, DEVF_CLASS_SUSPENDED)) return true;
    if (layer_set(dev, DEVF_BUS_SUSPENDED) || layer_set(dev, DEVF_DRIVER_SUSPENDED)) return false;
    if (qual->pq_depth == DEVACT_LEVEL_CLASS && dev->dv_class_resume != nullptr &&
        !dev->dv_class_resume(dev, qual))
        return false;
    dev->dv_flags &= ~DEVF_CLASS_SUSPENDED;
    return true;
}

// ---- The device lock.

bool device_pmf_lock(device_t dev) {
    device_lock_t dvl = device_getlock(dev);
    struct lwp* const l = curlwp;
    mutex_enter(&dvl->dvl_mtx);
    for (;;) {
        // Tested again after each wake-up, because the driver may deregister while this thread
        // sleeps.
        if (!device_pmf_is_registered(dev)) {
            cv_signal(&dvl->dvl_cv);  // pass the wake-up on
            pmflock_debug(dev, __func__, __LINE__);
            mutex_exit(&dvl->dvl_mtx);
            return false;
        }
        // The holder may lock again: two locks leave dvl_nlock at 2, and two unlocks are needed to
        // free the device.
        if (dvl->dvl_nlock == 0 || dvl->dvl_holder == l) {
            dvl->dvl_nlock++;
            dvl->dvl_holder = l;
            pmflock_debug(dev, __func__, __LINE__);
            mutex_exit(&dvl->dvl_mtx);
            return true;
        }
        // Counted before sleeping, so that device_pmf_driver_deregister waits for this thread too.
        dvl->dvl_nwait++;
        pmflock_debug(dev, __func__, __LINE__);
        cv_wait(&dvl->dvl_cv, &dvl->dvl_mtx);
        pmflock_debug(dev, __func__, __LINE__);
        dvl->dvl_nwait--;
    }
}

void device_pmf_unlock(device_t dev) {
    device_lock_t dvl = device_getlock(dev);
    mutex_enter(&dvl->dvl_mtx);
    // The caller must hold the lock. An inner unlock of a nested pair keeps dvl_holder; a waiter
    // woken by it goes back to sleep.
    if (--dvl->dvl_nlock == 0) dvl->dvl_holder = nullptr;
    cv_signal(&dvl->dvl_cv);
    pmflock_debug(dev, __func__, __LINE__);
    mutex_exit(&dvl->dvl_mtx);
}

// ---- Activity handlers.

bool device_active(device_t dev, int type) {
    device_activity_fn* h = dev->dv_activity_handlers;
    if (h == nullptr) return false;
    // The first null slot ends the walk, so the array must stay packed.
    for (int i = 0; i < dev->dv_activity_count && h[i] != nullptr; i++) h[i](dev, type);
    return true;
}

bool device_active_register(device_t dev, device_activity_fn handler) {
    const int old_count = dev->dv_activity_count;
    device_activity_fn* const old = dev->dv_activity_handlers;
    for (int i = 0; i < old_count; i++) {
        if (old[i] == nullptr) {
            old[i] = handler;
            return true;
        }
    }
    const int new_count = old_count + ACTIVITY_GROW;
    auto* grown = static_cast<device_activity_fn*>(kmem_zalloc(new_count * sizeof(device_activity_fn), KM_SLEEPOK));
    for (int i = 0; i < old_count; i++) grown[i] = old[i];
    // Growing from 4 to 8 puts the handler in slot 4; slots 5 to 7 are zero from kmem_zalloc.
    grown[old_count] = handler;
    // Count and array change together with interrupts held off, so a handler walk on this CPU
    // cannot pair the new count with the old array. The old one is freed only afterwards.
    const int s = splhigh();
    dev->dv_activity_count = new_count;
    dev->dv_activity_handlers = grown;
    splx(s);
    if (old != nullptr) kmem_free(old, old_count * sizeof(device_activity_fn));
    return true;
}

void device_active_deregister(device_t dev, device_activity_fn handler) {
    device_activity_fn* const h = dev->dv_activity_handlers;
    const int n = dev->dv_activity_count;
    int i = 0;
    while (i < n && h[i] != nullptr && h[i] != handler) i++;
    // The index is tested first, since h[n] lies past the array.
    if (i == n || h[i] == nullptr) return;
    // Closes the gap: removing A from A, B, C, null gives B, C, null, null.
    for (; i + 1 < n && h[i + 1] != nullptr; i++) h[i] = h[i + 1];
    h[i] = nullptr;
    if (h[0] != nullptr) return;
    // The last handler is gone: the array is unhooked before it is freed, and device_active
    // returns false again.
    const int s = splhigh();
    dev->dv_activity_count = 0;
    dev->dv_activity_handlers = nullptr;
    splx(s);
    kmem_free(h, n * sizeof(device_activity_fn));
}

}  // extern "C"

// Declared with the device record (sys/device.h), outside the C names.
bool device_is_active(device_t dev) { return device_activation(dev, DEVACT_LEVEL_CLASS); }
