// Accept filters: the registry of filters by name, the listener's
// SO_ACCEPT_FILTER option that selects one, and its removal, which hands
// on every connection the filter still holds.
//
// Locking: accept_filter_lock guards the registry list (readers look up,
// writers add and delete); a filter's reference count changes atomically
// so a lookup can take a reference under the read lock.  A listener's
// so_accf and its SO_ACCEPT_FILTER bit are guarded by the socket lock.

#include <machine/atomic.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/hook.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/module.h"
#include "sys/once.h"
#include "sys/rwlock.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

namespace {

constexpr int kCtlNet = 4;
constexpr int kNetInet = 2;
constexpr int kInetAccf = 4096;
constexpr size_t kSavedStr = 16;

using filter_list = ilist<&accept_filter::accf_next>;
using soq = itailq<&socket::so_qe>;

krwlock_t accept_filter_lock;
struct accept_filter* accept_filters;  // the registry's first filter

int accept_filter_setup() {
    rw_init(&accept_filter_lock);
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "inet", nullptr,
                         nullptr, 0, nullptr, 0, kCtlNet, kNetInet, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "accf",
                         "Accept filters", nullptr, 0, nullptr, 0, kCtlNet, kNetInet, kInetAccf, SYSCTL_PATH_END);
    return 0;
}

ONCE_DECL(accept_filter_once)

// Read lock held.
struct accept_filter* find_locked(const char* name) {
    for (struct accept_filter* p : filter_list(accept_filters))
        if (strcmp(p->accf_name, name) == 0) return p;
    return nullptr;
}

// Only a plain filter name is turned into a module name: the option's
// name comes from any user, and the module system must not be asked for
// anything else on its behalf.
bool loadable_name(const char* name) {
    if (*name == '\0') return false;
    for (const char* p = name; *p != '\0'; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_')) return false;
    return true;
}

u_int module_generation() {
    kernconfig_lock();
    const u_int gen = module_gen;
    kernconfig_unlock();
    return gen;
}

void free_record(struct so_accf* af) {
    if (af->so_accept_filter_str != nullptr) kmem_free(af->so_accept_filter_str, kSavedStr);
    kmem_free(af, sizeof *af);
}

}  // namespace

void accept_filter_init(void) { (void)RUN_ONCE(&accept_filter_once, accept_filter_setup); }

int accept_filt_add(struct accept_filter* filt) {
    accept_filter_init();
    rw_enter(&accept_filter_lock, RW_WRITER);
    if (find_locked(filt->accf_name) != nullptr) {
        rw_exit(&accept_filter_lock);
        return EEXIST;
    }
    filter_list(accept_filters).insert_head(filt);
    rw_exit(&accept_filter_lock);
    return 0;
}

int accept_filt_del(struct accept_filter* filt) {
    accept_filter_init();
    rw_enter(&accept_filter_lock, RW_WRITER);
    if (find_locked(filt->accf_name) != filt) {
        rw_exit(&accept_filter_lock);
        return ENOENT;
    }
    if (filt->accf_refcnt != 0) {
        rw_exit(&accept_filter_lock);
        return EBUSY;
    }
    filter_list::remove(filt);
    rw_exit(&accept_filter_lock);
    return 0;
}

struct accept_filter* accept_filt_get(const char* name) {
    accept_filter_init();
    for (;;) {
        const u_int gen = module_generation();
        rw_enter(&accept_filter_lock, RW_READER);
        struct accept_filter* p = find_locked(name);
        if (p != nullptr) atomic_inc_uint(&p->accf_refcnt);
        rw_exit(&accept_filter_lock);
        if (p != nullptr || !loadable_name(name)) return p;
        char buf[MAXMODNAME];
        (void)kern::snprintf(buf, sizeof buf, "accf_%s", name);
        (void)module_autoload(buf, MODULE_CLASS_MISC);
        // Loading anything may have brought the filter; nothing loaded
        // means it is not to be had.
        if (module_generation() == gen) return nullptr;
    }
}

int accept_filt_setopt(struct socket* so, const struct sockopt* sopt) {
    accept_filter_init();
    if (sopt == nullptr || sopt->sopt_size == 0) {
        solock(so);
        return accept_filt_clear(so);
    }
    struct accept_filter_arg afa;
    if (sockopt_get(sopt, &afa, sizeof afa) != 0) {
        solock(so);
        return EINVAL;
    }
    afa.af_name[sizeof afa.af_name - 1] = '\0';
    afa.af_arg[sizeof afa.af_arg - 1] = '\0';  // create reads it as a string
    struct accept_filter* filt = accept_filt_get(afa.af_name);
    if (filt == nullptr) {
        solock(so);
        return ENOENT;
    }
    auto* af = static_cast<struct so_accf*>(kmem_zalloc(sizeof(struct so_accf), KM_SLEEPOK));
    if (filt->accf_create != nullptr && afa.af_name[0] != '\0') {
        af->so_accept_filter_str = static_cast<char*>(kmem_alloc(kSavedStr, KM_SLEEPOK));
        (void)strlcpy(af->so_accept_filter_str, afa.af_name, kSavedStr);
    }
    solock(so);
    int error = 0;
    if ((so->so_options & SO_ACCEPTCONN) == 0 || so->so_accf != nullptr) {
        error = EINVAL;
    } else if (filt->accf_create != nullptr) {
        af->so_accept_filter_arg = filt->accf_create(so, afa.af_arg);
        if (af->so_accept_filter_arg == nullptr) error = EINVAL;
    }
    if (error != 0) {
        free_record(af);
        atomic_dec_uint(&filt->accf_refcnt);
        return error;
    }
    af->so_accept_filter = filt;
    so->so_accf = af;
    so->so_options |= SO_ACCEPT_FILTER;
    return 0;
}

int accept_filt_getopt(struct socket* so, struct sockopt* sopt) {
    if ((so->so_options & SO_ACCEPTCONN) == 0 || so->so_accf == nullptr) return EINVAL;
    struct accept_filter_arg afa;
    memset(&afa, 0, sizeof afa);
    (void)strlcpy(afa.af_name, so->so_accf->so_accept_filter->accf_name, sizeof afa.af_name);
    if (so->so_accf->so_accept_filter_str != nullptr)
        (void)strlcpy(afa.af_arg, so->so_accf->so_accept_filter_str, sizeof afa.af_arg);
    return sockopt_set(sopt, &afa, sizeof afa);
}

// The connections waiting on a listener share its lock, under their own names.
int accept_filt_clear(struct socket* so) NO_THREAD_SAFETY_ANALYSIS {
    if ((so->so_options & SO_ACCEPTCONN) == 0) return EINVAL;
    struct so_accf* af = so->so_accf;
    if (af != nullptr) {
        // A connection with an upcall is waiting for the filter; the
        // others are not connected yet, and go straight to the complete
        // queue when they are (soisconnected finds no filter).
        for (struct socket* so2 : soq(so->so_q0).safe()) {
            if (so2->so_upcall == nullptr) continue;
            so2->so_upcall = nullptr;
            so2->so_upcallarg = nullptr;
            so2->so_options &= ~SO_ACCEPT_FILTER;
            so2->so_rcv.sb_flags &= ~SB_UPCALL;
            soisconnected(so2);
        }
        struct accept_filter* filt = af->so_accept_filter;
        if (filt->accf_destroy != nullptr) filt->accf_destroy(so);
        so->so_accf = nullptr;
        free_record(af);
        atomic_dec_uint(&filt->accf_refcnt);
    }
    so->so_options &= ~SO_ACCEPT_FILTER;
    return 0;
}
