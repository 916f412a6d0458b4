// Working-directory records (sys/filedesc.h): made, shared, unshared and
// freed with the processes that use them.  The count changes atomically;
// the directories under the record's lock.

#include <machine/atomic.h>

#include "sys/filedesc.h"
#include "sys/lwp.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/rwlock.h"
#include "sys/spl.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

// Hands out directory records that processes can share. cwdshare adds a holder to the current
// process's record, cwdinit copies that record with vnode references of its own, and cwdfree drops
// one holder and frees the record with the last. cwdunshare makes its copy before it lets go of
// the old record, and cwdexec goes through it before changing a directory.
pool_cache_t cwdi_cache;

// Run when the cache constructs an object, not at each get, so cwdinit receives a record whose
// lock is ready.
int cwdi_ctor(void*, void* obj, int) {
    rw_init(&static_cast<struct cwdinfo*>(obj)->dirs_lock);
    return 0;
}

void cwdi_dtor(void*, void* obj) { rw_destroy(&static_cast<struct cwdinfo*>(obj)->dirs_lock); }

void ref_if_set(struct vnode* vp) {
    if (vp != nullptr) vref(vp);
}

void rele_if_set(struct vnode* vp) {
    if (vp != nullptr) vrele(vp);
}

}  // namespace

extern "C" {

struct cwdinfo cwdi0 = {nullptr, nullptr, nullptr, {0}, 022, 1};

void cwd_sys_init(void) {
    cwdi_cache = pool_cache_init(sizeof(struct cwdinfo), COHERENCY_UNIT, 0, 0, "cwdi", nullptr, SPL_NONE, cwdi_ctor,
                                 cwdi_dtor, nullptr);
}

struct cwdinfo* cwdinit(void) {
    auto* copy = static_cast<struct cwdinfo*>(pool_cache_get(cwdi_cache, PR_SLEEPOK));
    struct cwdinfo* cwdi = curlwp->l_proc->p_cwdi;
    rw_enter(&cwdi->dirs_lock, RW_READER);
    copy->cwd_dir = cwdi->cwd_dir;
    copy->root_dir = cwdi->root_dir;
    copy->emul_dir = cwdi->emul_dir;
    // References are taken before the lock is dropped, else a sharer could replace a directory and
    // release its vnode between copy and vref.
    ref_if_set(copy->cwd_dir);
    ref_if_set(copy->root_dir);
    ref_if_set(copy->emul_dir);
    copy->file_mask = cwdi->file_mask;
    rw_exit(&cwdi->dirs_lock);
    copy->share_count = 1;
    return copy;
}

void cwdshare(struct proc* p2) {
    struct cwdinfo* cwdi = curlwp->l_proc->p_cwdi;
    atomic_inc_32(&cwdi->share_count);
    p2->p_cwdi = cwdi;
}

void cwdunshare(struct proc* p) {
    if (p != curlwp->l_proc) panic("cwdunshare: not the current process");
    struct cwdinfo* cwdi = p->p_cwdi;
    // With a count of 1 the process is the sole holder and may change the record in place.
    if (cwdi->share_count < 2) return;
    struct cwdinfo* copy = cwdinit();
    p->p_cwdi = copy;
    cwdfree(cwdi);
}

void cwdfree(struct cwdinfo* cwdi) {
    if (atomic_dec_32_nv(&cwdi->share_count) > 0) return;
    if (cwdi == &cwdi0) panic("cwdfree: process 0's record");
    rele_if_set(cwdi->cwd_dir);
    rele_if_set(cwdi->root_dir);
    rele_if_set(cwdi->emul_dir);
    pool_cache_put(cwdi_cache, cwdi);
}

void cwdexec(struct proc* p) {
    cwdunshare(p);
    struct cwdinfo* cwdi = p->p_cwdi;
    rw_enter(&cwdi->dirs_lock, RW_WRITER);
    // Detached under the lock but released after it, so vrele does not run with dirs_lock held.
    struct vnode* emul = cwdi->emul_dir;
    cwdi->emul_dir = nullptr;
    rw_exit(&cwdi->dirs_lock);
    rele_if_set(emul);
}

}  // extern "C"
