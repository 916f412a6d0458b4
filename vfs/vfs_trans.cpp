// File-system transactions and copy-on-write hooks (sys/fstrans.h).
//
// The common path (normal state, a record the LWP already has) touches only
// the calling LWP's records and reads the mount's state word inside a
// passive-serialization read section.  Whoever changes the state or the
// handler list does so under fstrans_lock, calls pserialize_perform so no
// reader still acts on the old value, and then waits on fstrans_count_cv
// for the transactions the new value refuses to end.

#include "sys/fstrans.h"

#include <machine/atomic.h>

#include "sys/buf.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/specificdata.h"
#include "sys/proc.h"
#include "sys/pserialize.h"
#include "sys/syncer.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vfs/vfs_internal.h"

namespace {

using fli_list = ilist<&fstrans_lwp_record::list>;
using cow_list = ilist<&fscow_handler::ch_list>;

unsigned int lwp_data_key;
struct fstrans_lwp_record* fstrans_fli_head;  // every record ever made (fstrans_lock)
kmutex_t vfs_suspend_lock;
kmutex_t fstrans_lock;
kcondvar_t fstrans_state_cv;
kcondvar_t fstrans_count_cv;
pserialize_t fstrans_psz;

struct fstrans_mount_record* mount_record(struct mount* mp) {
    return static_cast<struct fstrans_mount_record*>(mp->mnt_transinfo);
}

bool has_trans(const struct mount* mp) { return mp != nullptr && (mp->mnt_iflag & IMNT_HAS_TRANS) != 0; }

// May a transaction of this type start in this state?
bool grant_ok(int state, int lock_type) {
    return state == FSTRANS_NORMAL || lock_type == FSTRANS_EXCL ||
           (state == FSTRANS_SUSPENDING && lock_type == FSTRANS_LAZY);
}

// Drops one reference on mp's record; the last one frees it and lets the
// mount go.
void fstrans_mount_dtor(struct mount* mp) {
    struct fstrans_mount_record* fmi = mount_record(mp);
    if (atomic_dec_uint_nv(&fmi->references) > 0) return;
    kmem_free(fmi, sizeof(*fmi));
    mp->mnt_iflag &= ~IMNT_HAS_TRANS;
    mp->mnt_transinfo = nullptr;
    vfs_destroy(mp);
}

// An exiting LWP's chain: its mounts are released, then (after the
// barrier, so no store of the old owner follows) the records are free.
void fstrans_lwp_dtor(void* arg) {
    for (auto* fli = static_cast<struct fstrans_lwp_record*>(arg); fli != nullptr; fli = fli->next) {
        if (fli->depth != 0 || fli->cow_depth != 0) panic("fstrans_lwp_dtor: %p exits inside a transaction", fli);
        if (fli->mount != nullptr) fstrans_mount_dtor(fli->mount);
        fli->mount = nullptr;
        membar_sync();
        fli->owner = nullptr;
    }
}

// lwp_getspecific's read, inline: every vnode lock and unlock looks here.
struct fstrans_lwp_record* chain_head() {
    return static_cast<struct fstrans_lwp_record*>(specificdata_peek(lwp_specref(curlwp), lwp_data_key));
}

void attach(struct fstrans_lwp_record* fli, struct mount* mp) {
    fli->mount = mp;
    atomic_inc_uint(&mount_record(mp)->references);
}

// The calling LWP's record for mp (which has transactions), or with
// allocate a new or recycled one.  Records of gone mounts that hold no
// transaction let their mount go on the way.
__attribute__((noinline)) struct fstrans_lwp_record* lwp_info_walk(struct mount* mp, bool allocate) {
    for (struct fstrans_lwp_record* fli = chain_head(); fli != nullptr; fli = fli->next) {
        if (fli->mount == mp) return fli;
        if (fli->mount != nullptr && (fli->mount->mnt_iflag & IMNT_GONE) && fli->depth == 0 &&
            fli->cow_depth == 0) {
            fstrans_mount_dtor(fli->mount);
            fli->mount = nullptr;
        }
    }
    if (!allocate) return nullptr;

    for (struct fstrans_lwp_record* fli = chain_head(); fli != nullptr; fli = fli->next) {
        if (fli->mount == nullptr) {
            attach(fli, mp);
            return fli;
        }
    }

    struct fstrans_lwp_record* fli = nullptr;
    mutex_enter(&fstrans_lock);
    for (struct fstrans_lwp_record* f : fli_list(fstrans_fli_head)) {
        if (f->owner == nullptr) {
            f->owner = curlwp;
            fli = f;
            break;
        }
    }
    mutex_exit(&fstrans_lock);
    if (fli == nullptr) {
        fli = static_cast<struct fstrans_lwp_record*>(kmem_zalloc(sizeof(*fli), KM_SLEEPOK));
        mutex_enter(&fstrans_lock);
        fli->owner = curlwp;
        fli_list(fstrans_fli_head).insert_head(fli);
        mutex_exit(&fstrans_lock);
    }
    fli->depth = 0;
    fli->cow_depth = 0;
    fli->lock_type = 0;
    fli->next = chain_head();
    lwp_setspecific(lwp_data_key, fli);
    attach(fli, mp);
    return fli;
}

// Mostly the chain's first record is mp's: the walk would stop there too.
inline struct fstrans_lwp_record* fstrans_get_lwp_info(struct mount* mp, bool allocate) {
    struct fstrans_lwp_record* const fli = chain_head();
    if (__predict_true(fli != nullptr && fli->mount == mp)) return fli;
    return lwp_info_walk(mp, allocate);
}

// fstrans_lock held: does a transaction on mp still run that state refuses?
bool state_draining(struct mount* mp, int state) {
    for (struct fstrans_lwp_record* fli : fli_list(fstrans_fli_head))
        if (fli->mount == mp && fli->depth > 0 && !grant_ok(state, fli->lock_type)) return true;
    return false;
}

// fstrans_lock held: is a copy-on-write pass on mp still running?
bool cow_draining(struct mount* mp) {
    for (struct fstrans_lwp_record* fli : fli_list(fstrans_fli_head))
        if (fli->mount == mp && fli->cow_depth > 0) return true;
    return false;
}

// Enter a change of mp's handler list: no other change, no pass running.
// Returns with fstrans_lock held.
void cow_change_enter(struct mount* mp) ACQUIRE(fstrans_lock) {
    struct fstrans_mount_record* fmi = mount_record(mp);
    mutex_enter(&fstrans_lock);
    while (fmi->cow_changing) cv_wait(&fstrans_state_cv, &fstrans_lock);
    fmi->cow_changing = true;
    pserialize_perform(fstrans_psz);
    while (cow_draining(mp)) cv_wait(&fstrans_count_cv, &fstrans_lock);
}

void cow_change_done(struct mount* mp) RELEASE(fstrans_lock) {
    struct fstrans_mount_record* fmi = mount_record(mp);
    fmi->cow_changing = false;
    pserialize_perform(fstrans_psz);
    cv_broadcast(&fstrans_state_cv);
    mutex_exit(&fstrans_lock);
}

}  // namespace

extern "C" {

void fstrans_init(void) {
    if (lwp_specific_key_create(&lwp_data_key, fstrans_lwp_dtor) != 0) panic("fstrans_init: no LWP key");
    mutex_init(&vfs_suspend_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&fstrans_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&fstrans_state_cv, "fstchg");
    cv_init(&fstrans_count_cv, "fstcnt");
    fstrans_psz = pserialize_create();
    fstrans_fli_head = nullptr;
}

int fstrans_mount(struct mount* mp) {
    const int error = vfs_busy(mp, nullptr);
    if (error != 0) return error;
    auto* fmi = static_cast<struct fstrans_mount_record*>(kmem_alloc(sizeof(struct fstrans_mount_record), KM_SLEEPOK));
    if (fmi == nullptr) {
        vfs_unbusy(mp, false, nullptr);
        return ENOMEM;
    }
    fmi->state = FSTRANS_NORMAL;
    fmi->references = 1;
    fmi->cow_changing = false;
    cow_list(fmi->handlers).init();
    mp->mnt_transinfo = fmi;
    mp->mnt_iflag |= IMNT_HAS_TRANS;
    // The record keeps the mount reference vfs_busy took.
    vfs_unbusy(mp, true, nullptr);
    return 0;
}

void fstrans_unmount(struct mount* mp) {
    if (!has_trans(mp)) panic("fstrans_unmount: %p has no transactions", mp);
    fstrans_mount_dtor(mp);
}

int _fstrans_start(struct mount* mp, int lock_type, int wait) {
    if (!has_trans(mp)) return 0;
    struct fstrans_lwp_record* fli = fstrans_get_lwp_info(mp, true);
    if (fli->depth > 0) {
        // Nested: the outer one already holds the mount in this state.
        fli->depth++;
        return 0;
    }
    struct fstrans_mount_record* fmi = mount_record(mp);
    const int s = pserialize_read_enter();
    if (grant_ok(fmi->state, lock_type)) {
        fli->depth = 1;
        fli->lock_type = lock_type;
        pserialize_read_exit(s);
        return 0;
    }
    pserialize_read_exit(s);
    if (!wait) return EBUSY;

    mutex_enter(&fstrans_lock);
    while (!grant_ok(fmi->state, lock_type)) cv_wait(&fstrans_state_cv, &fstrans_lock);
    fli->depth = 1;
    fli->lock_type = lock_type;
    mutex_exit(&fstrans_lock);
    return 0;
}

void fstrans_done(struct mount* mp) {
    if (!has_trans(mp)) return;
    struct fstrans_lwp_record* fli = fstrans_get_lwp_info(mp, false);
    if (fli == nullptr || fli->depth <= 0) panic("fstrans_done: %p not in a transaction", mp);
    if (fli->depth > 1) {
        fli->depth--;
        return;
    }
    struct fstrans_mount_record* fmi = mount_record(mp);
    const int s = pserialize_read_enter();
    if (fmi->state == FSTRANS_NORMAL) {
        fli->depth = 0;
        pserialize_read_exit(s);
        return;
    }
    pserialize_read_exit(s);
    mutex_enter(&fstrans_lock);
    fli->depth = 0;
    // Changers of several mounts may wait here: wake them all, each checks
    // its own mount.
    cv_broadcast(&fstrans_count_cv);
    mutex_exit(&fstrans_lock);
}

int fstrans_is_owner(struct mount* mp) {
    if (!has_trans(mp)) return 0;
    struct fstrans_lwp_record* fli = fstrans_get_lwp_info(mp, false);
    return fli != nullptr && fli->depth > 0 && fli->lock_type == FSTRANS_EXCL;
}

int fstrans_getstate(struct mount* mp) {
    if (!has_trans(mp)) return FSTRANS_NORMAL;
    return mount_record(mp)->state;
}

int fstrans_setstate(struct mount* mp, int new_state) {
    struct fstrans_mount_record* fmi = mount_record(mp);
    const int old_state = fmi->state;
    if (old_state == new_state) return 0;

    mutex_enter(&fstrans_lock);
    fmi->state = new_state;
    pserialize_perform(fstrans_psz);
    int error = 0;
    while (state_draining(mp, new_state)) {
        error = cv_wait_sig(&fstrans_count_cv, &fstrans_lock);
        if (error != 0) {
            new_state = fmi->state = FSTRANS_NORMAL;
            break;
        }
    }
    cv_broadcast(&fstrans_state_cv);
    mutex_exit(&fstrans_lock);

    // The suspender holds an exclusive transaction from leaving normal
    // until coming back, so its own operations proceed meanwhile.
    if (old_state != new_state) {
        if (old_state == FSTRANS_NORMAL) (void)_fstrans_start(mp, FSTRANS_EXCL, 1);
        if (new_state == FSTRANS_NORMAL) fstrans_done(mp);
    }
    return error;
}

// 0 with the suspension locks held until vfs_resume.
int vfs_suspend(struct mount* mp, int nowait) TRY_ACQUIRE(0, vfs_suspend_lock, syncer_mutex) {
    if (nowait) {
        if (!mutex_tryenter(&vfs_suspend_lock)) return EWOULDBLOCK;
    } else {
        mutex_enter(&vfs_suspend_lock);
    }
    mutex_enter(&syncer_mutex);
    const int error = VFS_SUSPENDCTL(mp, SUSPEND_SUSPEND);
    if (error != 0) {
        mutex_exit(&syncer_mutex);
        mutex_exit(&vfs_suspend_lock);
    }
    return error;
}

void vfs_resume(struct mount* mp) RELEASE(syncer_mutex, vfs_suspend_lock) {
    (void)VFS_SUSPENDCTL(mp, SUSPEND_RESUME);
    mutex_exit(&syncer_mutex);
    mutex_exit(&vfs_suspend_lock);
}

int fscow_establish(struct mount* mp, fscow_func_t func, void* arg) {
    if (!has_trans(mp)) return EINVAL;
    auto* hp = static_cast<struct fscow_handler*>(kmem_zalloc(sizeof(struct fscow_handler), KM_SLEEPOK));
    if (hp == nullptr) return ENOMEM;
    hp->ch_func = func;
    hp->ch_arg = arg;
    cow_change_enter(mp);
    cow_list(mount_record(mp)->handlers).insert_head(hp);
    cow_change_done(mp);
    return 0;
}

int fscow_disestablish(struct mount* mp, fscow_func_t func, void* arg) {
    if (!has_trans(mp)) return EINVAL;
    cow_change_enter(mp);
    cow_list handlers(mount_record(mp)->handlers);
    for (struct fscow_handler* hp : handlers) {
        if (hp->ch_func == func && hp->ch_arg == arg) {
            handlers.remove(hp);
            cow_change_done(mp);
            kmem_free(hp, sizeof(*hp));
            return 0;
        }
    }
    cow_change_done(mp);
    return EINVAL;
}

int fscow_run(struct buf* bp, bool data_valid) {
    if (bp->b_flags & B_COWDONE) return 0;
    struct vnode* vp = bp->b_vp;
    struct mount* mp = nullptr;
    if (vp != nullptr) mp = vp->v_type == VBLK ? spec_node_getmountedfs(vp) : vp->v_mount;
    if (!has_trans(mp)) {
        bp->b_flags |= B_COWDONE;
        return 0;
    }

    struct fstrans_mount_record* fmi = mount_record(mp);
    struct fstrans_lwp_record* fli = fstrans_get_lwp_info(mp, true);
    if (fli->cow_depth > 0) {
        fli->cow_depth++;
    } else {
        const int s = pserialize_read_enter();
        if (fmi->cow_changing) {
            pserialize_read_exit(s);
            mutex_enter(&fstrans_lock);
            while (fmi->cow_changing) cv_wait(&fstrans_state_cv, &fstrans_lock);
            fli->cow_depth = 1;
            mutex_exit(&fstrans_lock);
        } else {
            fli->cow_depth = 1;
            pserialize_read_exit(s);
        }
    }

    int error = 0;
    for (struct fscow_handler* hp : cow_list(fmi->handlers)) {
        error = (*hp->ch_func)(hp->ch_arg, bp, data_valid);
        if (error != 0) break;
    }
    // On an error the handlers run again at the next attempt.
    if (error == 0) bp->b_flags |= B_COWDONE;

    if (fli->cow_depth > 1) {
        fli->cow_depth--;
    } else {
        const int s = pserialize_read_enter();
        if (fmi->cow_changing) {
            pserialize_read_exit(s);
            mutex_enter(&fstrans_lock);
            fli->cow_depth = 0;
            cv_broadcast(&fstrans_count_cv);
            mutex_exit(&fstrans_lock);
        } else {
            fli->cow_depth = 0;
            pserialize_read_exit(s);
        }
    }
    return error;
}

void fstrans_dump(int full) {
    printf("Fstrans locks by lwp:\n");
    for (struct proc* p = allproc_head; p != nullptr; p = p->p_list.le_next) {
        if (p->p_flag & PK_MARKER) continue;
        for (struct lwp* l = p->p_lwps; l != nullptr; l = l->l_sibling.le_next) {
            char name[32];
            snprintf(name, sizeof name, "%d.%d", static_cast<int>(p->p_pid), static_cast<int>(l->l_lid));
            bool first = true;
            auto* fli = static_cast<struct fstrans_lwp_record*>(_lwp_getspecific_by_lwp(l, lwp_data_key));
            for (; fli != nullptr; fli = fli->next) {
                if (!full && fli->depth <= 0 && fli->cow_depth <= 0) continue;
                printf("%-8s", first ? name : "");
                first = false;
                if (full) printf(" @%p", fli);
                if (fli->mount != nullptr)
                    printf(" (%s)", fli->mount->mnt_stat.f_mntonname);
                else
                    printf(" NULL");
                if (fli->depth > 0) {
                    switch (fli->lock_type) {
                        case FSTRANS_LAZY: printf(" lazy"); break;
                        case FSTRANS_SHARED: printf(" shared"); break;
                        case FSTRANS_EXCL: printf(" excl"); break;
                        default: printf(" %#x", fli->lock_type); break;
                    }
                } else {
                    printf(" -");
                }
                printf(" %d cow %d\n", fli->depth, fli->cow_depth);
            }
        }
    }
    printf("Fstrans state by mount:\n");
    for (struct mount* mp = mountlist.tqh_first; mp != nullptr; mp = mp->mnt_list.tqe_next) {
        struct fstrans_mount_record* fmi = has_trans(mp) ? mount_record(mp) : nullptr;
        if (!full && (fmi == nullptr || fmi->state == FSTRANS_NORMAL)) continue;
        printf("%-16s ", mp->mnt_stat.f_mntonname);
        if (fmi == nullptr) {
            printf("(null)\n");
            continue;
        }
        switch (fmi->state) {
            case FSTRANS_NORMAL: printf("state normal\n"); break;
            case FSTRANS_SUSPENDING: printf("state suspending\n"); break;
            case FSTRANS_SUSPENDED: printf("state suspended\n"); break;
            default: printf("state %#x\n", fmi->state); break;
        }
    }
}

}  // extern "C"
