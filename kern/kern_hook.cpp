// Hook lists and the kernel-configuration lock.
//
// The plain lists share one record and one pair of routines; the records
// come from kern_malloc without waiting, so establishing fails (NULL) when
// memory is short instead of sleeping in a caller that may not.

#include "sys/hook.h"

#include "lib/libkern/libkern.h"
#include "sys/ilist.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

namespace {

using hook_list = struct hook_rec*;

hook_list shutdownhook_list;
hook_list mountroothook_list;
hook_list exechook_list;
hook_list exithook_list;
hook_list forkhook_list;
hook_list critpollhook_list;

struct powerhook_rec* powerhook_head;
// The last record's ph_next (or the head when empty): the walk backwards
// starts here.
struct powerhook_rec** powerhook_tailp = &powerhook_head;

using hook_view = ilist<&hook_rec::hr_next, &hook_rec::hr_prevp>;
using powerhook_view = itailq<&powerhook_rec::ph_next, &powerhook_rec::ph_prevp>;

// Guards the configuration lock's owner and depth.
kmutex_t kernconfig_mutex;
struct lwp* kernconfig_lwp;
int kernconfig_recurse;

// The record, filled by set(h), at the head of list; NULL when short of
// memory.
template <typename Set>
struct hook_rec* hook_establish(hook_list* list, void* arg, Set set) {
    auto* h = static_cast<struct hook_rec*>(kern_malloc(sizeof(struct hook_rec), M_NONBLOCK));
    if (h == nullptr) return nullptr;
    set(h);
    h->hr_arg = arg;
    hook_view::new_entry(h);
    hook_view(*list).insert_head(h);
    return h;
}

void hook_disestablish(void* hook) {
    auto* h = static_cast<struct hook_rec*>(hook);
    hook_view::remove(h);
    kern_free(h);
}

const char* const pwr_names[] = {"resume", "suspend", "standby", "softresume", "softsuspend", "softstandby"};

const char* pwr_name(int why) {
    return why >= 0 && why < static_cast<int>(sizeof pwr_names / sizeof pwr_names[0]) ? pwr_names[why] : "???";
}

}  // namespace

extern "C" {

int powerhook_debug;

void* shutdownhook_establish(void (*fn)(void*), void* arg) { return hook_establish(&shutdownhook_list, arg, [=](struct hook_rec* h) { h->hr_fn = fn; }); }
void shutdownhook_disestablish(void* hook) { hook_disestablish(hook); }

// Each hook runs once: it is unlinked before it is called (and not freed),
// so a hook that establishes another still leaves a consistent list.
void doshutdownhooks(void) {
    while (struct hook_rec* h = hook_view(shutdownhook_list).remove_head()) h->hr_fn(h->hr_arg);
}

void* mountroothook_establish(void (*fn)(struct device*), struct device* dev) {
    return hook_establish(&mountroothook_list, dev, [=](struct hook_rec* h) { h->hr_devfn = fn; });
}
void mountroothook_disestablish(void* hook) { hook_disestablish(hook); }

void domountroothook(struct device* dev) {
    for (struct hook_rec* h : hook_view(mountroothook_list)) {
        if (h->hr_arg == dev) {
            h->hr_devfn(dev);
            return;
        }
    }
}

void mountroothook_destroy(void) {
    while (struct hook_rec* h = mountroothook_list) hook_disestablish(h);
}

void* exechook_establish(void (*fn)(struct proc*, void*), void* arg) {
    return hook_establish(&exechook_list, arg, [=](struct hook_rec* h) { h->hr_procfn = fn; });
}
void exechook_disestablish(void* hook) { hook_disestablish(hook); }
void doexechooks(struct proc* p) {
    for (struct hook_rec* h : hook_view(exechook_list)) h->hr_procfn(p, h->hr_arg);
}

void* exithook_establish(void (*fn)(struct proc*, void*), void* arg) {
    rw_enter(&exec_lock, RW_WRITER);
    void* h = hook_establish(&exithook_list, arg, [=](struct hook_rec* r) { r->hr_procfn = fn; });
    rw_exit(&exec_lock);
    return h;
}
void exithook_disestablish(void* hook) {
    rw_enter(&exec_lock, RW_WRITER);
    hook_disestablish(hook);
    rw_exit(&exec_lock);
}
void doexithooks(struct proc* p) {
    for (struct hook_rec* h : hook_view(exithook_list)) h->hr_procfn(p, h->hr_arg);
}

void* forkhook_establish(void (*fn)(struct proc*, struct proc*)) {
    return hook_establish(&forkhook_list, nullptr, [=](struct hook_rec* h) { h->hr_forkfn = fn; });
}
void forkhook_disestablish(void* hook) { hook_disestablish(hook); }
void doforkhooks(struct proc* child, struct proc* parent) {
    for (struct hook_rec* h : hook_view(forkhook_list)) h->hr_forkfn(child, parent);
}

void* critpollhook_establish(void (*fn)(void*), void* arg) { return hook_establish(&critpollhook_list, arg, [=](struct hook_rec* h) { h->hr_fn = fn; }); }
void critpollhook_disestablish(void* hook) { hook_disestablish(hook); }

void* powerhook_establish(const char* name, void (*fn)(int, void*), void* arg) {
    auto* ph = static_cast<struct powerhook_rec*>(kern_malloc(sizeof(struct powerhook_rec), M_NONBLOCK));
    if (ph == nullptr) return nullptr;
    ph->ph_fn = fn;
    ph->ph_arg = arg;
    strlcpy(ph->ph_name, name, sizeof ph->ph_name);
    powerhook_view::new_entry(ph);
    powerhook_view(powerhook_head, powerhook_tailp).insert_head(ph);
    aprint_error("%s: WARNING: powerhook_establish is deprecated\n", name);
    return ph;
}

void powerhook_disestablish(void* hook) {
    auto* ph = static_cast<struct powerhook_rec*>(hook);
    powerhook_view(powerhook_head, powerhook_tailp).remove(ph);
    kern_free(ph);
}

namespace {
void run_powerhook(struct powerhook_rec* ph, int why) {
    if (powerhook_debug) kern::printf("dopowerhooks %s: %s (%p)\n", pwr_name(why), ph->ph_name, static_cast<void*>(ph));
    ph->ph_fn(why, ph->ph_arg);
}
}  // namespace

void dopowerhooks(int why) {
    powerhook_view q(powerhook_head, powerhook_tailp);
    if (why == PWR_RESUME || why == PWR_SOFTRESUME) {
        // From the tail.
        for (struct powerhook_rec* ph = q.last(); ph != nullptr;) {
            struct powerhook_rec* prev = q.prev(ph);
            run_powerhook(ph, why);
            ph = prev;
        }
    } else {
        for (struct powerhook_rec* ph : q) run_powerhook(ph, why);
    }
    if (powerhook_debug) kern::printf("dopowerhooks: %s done\n", pwr_name(why));
}

void kernconfig_lock_init(void) {
    mutex_init(&kernconfig_mutex, MUTEX_DEFAULT, SPL_NONE);
    kernconfig_lwp = nullptr;
    kernconfig_recurse = 0;
}

// Recursive (both): the mutex is taken on the first entry only, and let go on the last exit.
void kernconfig_lock(void) NO_THREAD_SAFETY_ANALYSIS {
    struct lwp* const l = curlwp;
    if (mutex_owned(&kernconfig_mutex) && kernconfig_lwp == l) {
        kernconfig_recurse++;
        return;
    }
    mutex_enter(&kernconfig_mutex);
    kernconfig_lwp = l;
    kernconfig_recurse = 1;
}

void kernconfig_unlock(void) NO_THREAD_SAFETY_ANALYSIS {
    if (--kernconfig_recurse == 0) {
        kernconfig_lwp = nullptr;
        mutex_exit(&kernconfig_mutex);
    }
}

bool kernconfig_is_held(void) { return mutex_owned(&kernconfig_mutex); }

}  // extern "C"

void docritpollhooks(void) {
    for (struct hook_rec* h : hook_view(critpollhook_list)) h->hr_fn(h->hr_arg);
}
