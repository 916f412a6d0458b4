// The CPU frequency framework.  No back end exists on this board, so every
// query reports none; the framework itself is complete.

#include "sys/cpufreq.h"

#include "kern/subr_cpufreq_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mutex.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/xcall.h"

namespace {

kmutex_t cpufreq_lock;
// Guarded by cpufreq_lock.  Allocated by cpufreq_init; until then (and on
// a failed allocation) there is no back end.
struct cpufreq_rec* cf_backend;

void xcall_run(xcfunc_t func, void* a1, void* a2, struct cpu_info* ci) {
    const uint64_t where = ci != nullptr ? xc_unicast(0, func, a1, a2, ci) : xc_broadcast(0, func, a1, a2);
    xc_wait(where);
}

bool registered() { return cf_backend != nullptr && cf_backend->cfr_init != 0; }

bool valid_mhz(uint32_t mhz) {
    return (mhz >= 1 && mhz <= 9999) || mhz == CPUFREQ_STATE_ENABLED || mhz == CPUFREQ_STATE_DISABLED;
}

// The three raw routines run the back end on the target CPUs; lock held.
uint32_t cpufreq_get_raw(struct cpu_info* ci) {
    uint32_t mhz = 0;
    cpufreq_xcall(cf_backend->cfr_get_freq, cf_backend->cfr_cookie, &mhz, ci);
    return mhz;
}

void cpufreq_set_raw(struct cpu_info* ci, uint32_t mhz) {
    cpufreq_xcall(cf_backend->cfr_set_freq, cf_backend->cfr_cookie, &mhz, ci);
}

void cpufreq_set_all_raw(uint32_t mhz) {
    cpufreq_xcall(cf_backend->cfr_set_freq, cf_backend->cfr_cookie, &mhz, nullptr);
}

// Mean time of ten switches to state k, from the far end of the table.
// Zero when no try could be timed.
uint32_t measure_latency(uint32_t k) {
    const struct cpufreq_rec* cf = cf_backend;
    const uint32_t from = k == 0 ? cf->cfr_states[cf->cfr_nstates - 1].cfs_mhz : cf->cfr_states[0].cfs_mhz;
    uint64_t sum = 0;
    for (int i = 0; i < 10; i++) {
        cpufreq_set_all_raw(from);
        struct timespec a, b;
        cpufreq_clock(&a);
        cpufreq_set_all_raw(cf->cfr_states[k].cfs_mhz);
        cpufreq_clock(&b);
        const int64_t sec = b.tv_sec - a.tv_sec;
        const long nsec = b.tv_nsec - a.tv_nsec;
        // One second or more, or a clock that went back: not a try.
        if (sec == 0 && nsec >= 0) sum += static_cast<uint64_t>(nsec) / 1000;
        if (sum > 0xfffffffeffffffffull) break;
    }
    return static_cast<uint32_t>(sum / 10);
}

}  // namespace

extern "C" {

void (*cpufreq_clock)(struct timespec*) = nanotime;
void (*cpufreq_xcall)(xcfunc_t, void*, void*, struct cpu_info*) = xcall_run;

void cpufreq_init(void) {
    mutex_init(&cpufreq_lock, MUTEX_DEFAULT, SPL_NONE);
    cf_backend = static_cast<struct cpufreq_rec*>(kmem_zalloc(sizeof(struct cpufreq_rec), KM_SLEEPOK));
}

int cpufreq_register(struct cpufreq_rec* cf) {
    if (cold) return EBUSY;
    mutex_enter(&cpufreq_lock);
    if (cf_backend == nullptr || registered()) {
        mutex_exit(&cpufreq_lock);
        return cf_backend == nullptr ? ENODEV : EALREADY;
    }
    struct cpufreq_rec* const be = cf_backend;
    be->cfr_init = 1;
    be->cfr_mp = cf->cfr_mp;
    be->cfr_cookie = cf->cfr_cookie;
    be->cfr_get_freq = cf->cfr_get_freq;
    be->cfr_set_freq = cf->cfr_set_freq;
    // At most 15 characters, whether or not the caller's name ends in time.
    size_t i = 0;
    for (; i < sizeof be->cfr_name - 1 && cf->cfr_name[i] != '\0'; i++) be->cfr_name[i] = cf->cfr_name[i];
    be->cfr_name[i] = '\0';

    // Strictly falling frequencies only: an entry at or above any earlier
    // one (an earlier zero included) is dropped.
    const uint32_t n = cf->cfr_nstates < CPUFREQ_STATE_MAX ? cf->cfr_nstates : CPUFREQ_STATE_MAX;
    uint32_t c = 0;
    for (uint32_t j = 0; j < n; j++) {
        const uint32_t mhz = cf->cfr_states[j].cfs_mhz;
        bool take = mhz != 0 && valid_mhz(mhz);
        for (uint32_t i = 0; take && i < j; i++)
            if (cf->cfr_states[i].cfs_mhz <= mhz) take = false;
        if (!take) continue;
        be->cfr_states[c].cfs_index = c;
        be->cfr_states[c].cfs_mhz = mhz;
        be->cfr_states[c].cfs_power = cf->cfr_states[j].cfs_power;
        c++;
    }
    be->cfr_nstates = c;
    if (c == 0) {
        mutex_exit(&cpufreq_lock);
        cpufreq_deregister();
        return EINVAL;
    }
    for (uint32_t k = 0; k < c; k++) {
        be->cfr_states[k].cfs_latency = measure_latency(k);
        if (be->cfr_states[k].cfs_latency == 0) {
            mutex_exit(&cpufreq_lock);
            cpufreq_deregister();
            return EMSGSIZE;
        }
    }
    cpufreq_set_all_raw(be->cfr_states[0].cfs_mhz);
    mutex_exit(&cpufreq_lock);
    return 0;
}

void cpufreq_deregister(void) {
    mutex_enter(&cpufreq_lock);
    if (cf_backend != nullptr) memset(cf_backend, 0, sizeof *cf_backend);
    mutex_exit(&cpufreq_lock);
}

void cpufreq_suspend(struct cpu_info* ci) {
    mutex_enter(&cpufreq_lock);
    if (registered()) {
        const uint32_t mhz = cpufreq_get_raw(ci);
        cpufreq_set_raw(ci, cf_backend->cfr_states[cf_backend->cfr_nstates - 1].cfs_mhz);
        cf_backend->cfr_saved = mhz;
    }
    mutex_exit(&cpufreq_lock);
}

void cpufreq_resume(struct cpu_info* ci) {
    mutex_enter(&cpufreq_lock);
    if (registered() && cf_backend->cfr_saved != 0) cpufreq_set_raw(ci, cf_backend->cfr_saved);
    mutex_exit(&cpufreq_lock);
}

uint32_t cpufreq_get(struct cpu_info* ci) {
    mutex_enter(&cpufreq_lock);
    const uint32_t mhz = registered() ? cpufreq_get_raw(ci) : 0;
    mutex_exit(&cpufreq_lock);
    return mhz;
}

int cpufreq_get_backend(struct cpufreq_rec* dst) {
    mutex_guard g(&cpufreq_lock);
    if (!registered() || dst == nullptr) {
        return ENODEV;
    }
    memcpy(dst, cf_backend, sizeof *dst);
    return 0;
}

int cpufreq_get_state(uint32_t mhz, struct cpufreq_state_rec* cfs) {
    mutex_guard g(&cpufreq_lock);
    if (!registered() || cfs == nullptr) {
        return ENODEV;
    }
    // The table falls: a state below the wanted frequency sends the search
    // to the lower indices (faster states).
    const struct cpufreq_state_rec* st = cf_backend->cfr_states;
    uint32_t lo = 0, hi = cf_backend->cfr_nstates, mid = hi / 2;
    while (lo < hi) {
        mid = lo + (hi - lo) / 2;
        if (st[mid].cfs_mhz == mhz) break;
        if (st[mid].cfs_mhz < mhz)
            hi = mid;
        else
            lo = mid + 1;
    }
    *cfs = st[mid];
    return 0;
}

int cpufreq_get_state_index(uint32_t index, struct cpufreq_state_rec* cfs) {
    mutex_enter(&cpufreq_lock);
    int error = 0;
    if (!registered() || cfs == nullptr)
        error = ENODEV;
    else if (index >= cf_backend->cfr_nstates)
        error = EINVAL;
    else
        *cfs = cf_backend->cfr_states[index];
    mutex_exit(&cpufreq_lock);
    return error;
}

void cpufreq_set(struct cpu_info* ci, uint32_t mhz) {
    mutex_enter(&cpufreq_lock);
    if (registered()) cpufreq_set_raw(ci, mhz);
    mutex_exit(&cpufreq_lock);
}

void cpufreq_set_all(uint32_t mhz) {
    mutex_enter(&cpufreq_lock);
    if (registered()) cpufreq_set_all_raw(mhz);
    mutex_exit(&cpufreq_lock);
}

}  // extern "C"
