// Byte-range advisory locks (sys/lockf.h).
//
// One mutex, lockf_lock, serialises every lock list of every file; it is
// held from the first look at a list to the end of the operation and let
// go only while a blocked request sleeps.  A file's list holds the granted
// locks, sorted by start; one owner's locks never overlap.  A blocked
// request sits on the waiting queue of the lock that blocks it, with
// lf_next pointing at that lock, and retries from the start when woken.

#include "sys/lockf.h"

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uidinfo.h"
#include "sys/vnode_if.h"

extern "C" {
int maxlocksperuid = 1024;
int maxlockdepth = 50;
const char lockstr[] = "lockf";
}

namespace {

pool_cache_t lockf_cache;
kmutex_t* lockf_lock;

using waitq = itailq<&lockf::lf_block>;

// lf_findoverlap's "which".
constexpr int SELF = 1;
constexpr int OTHERS = 2;

int lf_ctor(void*, void* obj, int) {
    cv_init(&static_cast<struct lockf*>(obj)->lf_cv, lockstr);
    return 0;
}

void lf_dtor(void*, void* obj) { cv_destroy(&static_cast<struct lockf*>(obj)->lf_cv); }

// A record charged to the caller's effective user, or null when the user
// is over the limit allowfail names.  Root is never refused.  May sleep.
struct lockf* lf_alloc(int allowfail) {
    const uid_t uid = kauth_cred_geteuid(kauth_cred_get());
    struct uidinfo* uip = uid_find(uid);
    const u_int count = atomic_inc_32_nv(&uip->ui_lockcnt);
    const u_int limit = static_cast<u_int>(maxlocksperuid) * (allowfail == LF_ALLOC_SPLIT ? 2 : 1);
    if (uid != 0 && allowfail != LF_ALLOC_NOFAIL && count > limit) {
        atomic_dec_32(&uip->ui_lockcnt);
        return nullptr;
    }
    auto* lf = static_cast<struct lockf*>(pool_cache_get(lockf_cache, PR_SLEEPOK));
    waitq(lf->lf_blkhd).init();
    waitq::new_entry(lf);
    lf->lf_next = nullptr;
    lf->lf_uid = uid;
    return lf;
}

void lf_free(struct lockf* lf) {
    atomic_dec_32(&uid_find(lf->lf_uid)->ui_lockcnt);
    pool_cache_put(lockf_cache, lf);
}

// Wakes every request waiting on lock; each retries from the start.
void lf_wakelock(struct lockf* lock) {
    waitq q(lock->lf_blkhd);
    while (struct lockf* w = q.remove_head()) {
        w->lf_next = nullptr;
        cv_broadcast(&w->lf_cv);
    }
}

// The first lock from lf on that overlaps lock, skipping other owners'
// locks (SELF) or the same owner's (OTHERS).  Returns the kind of overlap
// (0 none, 1 equal, 2 the found lock contains lock, 3 lock contains it,
// 4 it starts before lock and reaches into it, 5 it starts inside lock
// and ends after); *overlap is the lock found and *prev the link pointing
// at it.  With 0, *prev is where lock would be linked for SELF.
int lf_findoverlap(struct lockf* lf, const struct lockf* lock, int which, struct lockf*** prev,
                   struct lockf** overlap) {
    *overlap = lf;
    const off_t start = lock->lf_start;
    const off_t end = lock->lf_end;
    while (lf != nullptr) {
        const bool skip = which == SELF ? lf->lf_id != lock->lf_id : lf->lf_id == lock->lf_id;
        const bool apart = (lf->lf_end != -1 && start > lf->lf_end) || (end != -1 && lf->lf_start > end);
        if (skip || apart) {
            // Sorted by start: nothing further on can overlap.
            if (!skip && which == SELF && end != -1 && lf->lf_start > end) return 0;
            *prev = &lf->lf_next;
            *overlap = lf = lf->lf_next;
            continue;
        }
        if (lf->lf_start == start && lf->lf_end == end) return 1;
        if (lf->lf_start <= start && end != -1 && (lf->lf_end == -1 || lf->lf_end >= end)) return 2;
        if (start <= lf->lf_start && (end == -1 || (lf->lf_end != -1 && end >= lf->lf_end))) return 3;
        if (lf->lf_start < start && (lf->lf_end == -1 || lf->lf_end >= start)) return 4;
        if (lf->lf_start > start && end != -1 && (lf->lf_end == -1 || lf->lf_end > end)) return 5;
        panic("lf_findoverlap: default");
    }
    return 0;
}

// The first lock of another owner that conflicts with lock.
struct lockf* lf_getblock(const struct lockf* lock) {
    struct lockf** prev = lock->lf_head;
    struct lockf* lf = *prev;
    struct lockf* overlap;
    while (lf_findoverlap(lf, lock, OTHERS, &prev, &overlap) != 0) {
        if (lock->lf_type == F_WRLCK || overlap->lf_type == F_WRLCK) return overlap;
        lf = overlap->lf_next;
    }
    return nullptr;
}

// Cuts piece out of lock1 (piece lies inside it), linking piece after the
// part before it; a part after it goes into *sparelock.
void lf_split(struct lockf* lock1, struct lockf* piece, struct lockf** sparelock) {
    if (lock1->lf_start == piece->lf_start) {
        lock1->lf_start = piece->lf_end + 1;
        piece->lf_next = lock1;
        return;
    }
    if (lock1->lf_end == piece->lf_end) {
        lock1->lf_end = piece->lf_start - 1;
        piece->lf_next = lock1->lf_next;
        lock1->lf_next = piece;
        return;
    }
    struct lockf* copy = *sparelock;
    if (copy == nullptr) panic("lf_split: no spare record");
    *sparelock = nullptr;
    // The copy stays charged to the user its record was allocated for.
    copy->lf_flags = lock1->lf_flags;
    copy->lf_type = lock1->lf_type;
    copy->lf_start = piece->lf_end + 1;
    copy->lf_end = lock1->lf_end;
    copy->lf_id = lock1->lf_id;
    copy->lf_head = lock1->lf_head;
    waitq(copy->lf_blkhd).init();
    lock1->lf_end = piece->lf_start - 1;
    copy->lf_next = lock1->lf_next;
    piece->lf_next = copy;
    lock1->lf_next = piece;
}

// Removes the caller's locks over unlock's range.  unlock is not consumed.
void lf_clearlock(struct lockf* unlock, struct lockf** sparelock) {
    struct lockf** prev = unlock->lf_head;
    struct lockf* lf = *prev;
    struct lockf* overlap;
    int ovcase;
    while ((ovcase = lf_findoverlap(lf, unlock, SELF, &prev, &overlap)) != 0) {
        lf_wakelock(overlap);
        switch (ovcase) {
        case 1:
            *prev = overlap->lf_next;
            lf_free(overlap);
            return;
        case 2:
            if (overlap->lf_start == unlock->lf_start) {
                overlap->lf_start = unlock->lf_end + 1;
                return;
            }
            lf_split(overlap, unlock, sparelock);
            overlap->lf_next = unlock->lf_next;  // the hole itself is no lock
            return;
        case 3:
            *prev = overlap->lf_next;
            lf = overlap->lf_next;
            lf_free(overlap);
            continue;
        case 4:
            overlap->lf_end = unlock->lf_start - 1;
            prev = &overlap->lf_next;
            lf = overlap->lf_next;
            continue;
        case 5:
            overlap->lf_start = unlock->lf_end + 1;
            return;
        }
    }
}

// True when putting the current process to sleep behind block would close
// a cycle of POSIX owners waiting on each other.  Walks the chain of
// sleeping owners, one process lock at a time.
bool lf_deadlock(const struct lockf* block) {
    struct proc* const self = curlwp->l_proc;
    auto* p = static_cast<struct proc*>(block->lf_id);
    for (int i = 0; i < maxlockdepth; i++) {
        mutex_enter(p->p_lock);
        if (p->p_nlwps > 1) {
            mutex_exit(p->p_lock);
            return false;
        }
        struct lwp* wl = p->p_lwps;
        const struct lockf* waiting = nullptr;
        if (wl != nullptr) {
            lwp_lock(wl);
            if (wl->l_wchan != nullptr && wl->l_wmesg == lockstr)
                waiting = reinterpret_cast<const struct lockf*>(
                    reinterpret_cast<const char*>(wl->l_wchan) - offsetof(struct lockf, lf_cv));
            lwp_unlock(wl);
        }
        mutex_exit(p->p_lock);
        // The record stays: it is freed only under lockf_lock, which we hold.
        if (waiting == nullptr) return false;
        const struct lockf* next = waiting->lf_next;
        if (next == nullptr || (next->lf_flags & F_POSIX) == 0) return false;
        p = static_cast<struct proc*>(next->lf_id);
        if (p == self) return true;
    }
    return true;  // a chain this long is taken for a cycle
}

// Grants lock, sleeping while it is blocked if it may.  Consumes lock.
int lf_setlock(struct lockf* lock, struct lockf** sparelock) {
    while (struct lockf* block = lf_getblock(lock)) {
        if ((lock->lf_flags & F_WAIT) == 0) {
            lf_free(lock);
            return EAGAIN;
        }
        if ((lock->lf_flags & F_POSIX) != 0 && (block->lf_flags & F_POSIX) != 0 && lf_deadlock(block)) {
            lf_free(lock);
            return EDEADLK;
        }
        // An flock upgrade gives up its shared lock while it waits, so two
        // upgraders do not wait on each other for ever.
        if ((lock->lf_flags & F_FLOCK) != 0 && lock->lf_type == F_WRLCK) {
            lock->lf_type = F_UNLCK;
            lf_clearlock(lock, nullptr);
            lock->lf_type = F_WRLCK;
        }
        lock->lf_next = block;
        waitq(block->lf_blkhd).insert_tail(lock);
        const int error = cv_wait_sig(&lock->lf_cv, lockf_lock);
        if (lock->lf_next != nullptr) {
            waitq(lock->lf_next->lf_blkhd).remove(lock);
            lock->lf_next = nullptr;
        }
        if (error != 0) {
            lf_free(lock);
            return error;
        }
    }

    // Not blocked: merge with the owner's own locks.
    struct lockf** prev = lock->lf_head;
    struct lockf* block = *prev;
    bool needtolink = true;
    for (;;) {
        struct lockf* overlap;
        const int ovcase = lf_findoverlap(block, lock, SELF, &prev, &overlap);
        if (ovcase != 0) block = overlap->lf_next;
        switch (ovcase) {
        case 0:
            if (needtolink) {
                *prev = lock;
                lock->lf_next = overlap;
            }
            return 0;
        case 1:
            if (lock->lf_type == F_RDLCK && overlap->lf_type == F_WRLCK) lf_wakelock(overlap);
            overlap->lf_type = lock->lf_type;
            lf_free(lock);
            return 0;
        case 2:
            if (overlap->lf_type == lock->lf_type) {
                lf_free(lock);
                return 0;
            }
            if (overlap->lf_start == lock->lf_start) {
                *prev = lock;
                lock->lf_next = overlap;
                overlap->lf_start = lock->lf_end + 1;
            } else {
                lf_split(overlap, lock, sparelock);
            }
            lf_wakelock(overlap);
            return 0;
        case 3:
            if (lock->lf_type == F_RDLCK && overlap->lf_type == F_WRLCK) {
                lf_wakelock(overlap);
            } else {
                waitq from(overlap->lf_blkhd);
                waitq to(lock->lf_blkhd);
                while (struct lockf* w = from.remove_head()) {
                    w->lf_next = lock;
                    to.insert_tail(w);
                }
            }
            if (needtolink) {
                *prev = lock;
                lock->lf_next = overlap->lf_next;
                prev = &lock->lf_next;
                needtolink = false;
            } else {
                *prev = overlap->lf_next;
            }
            lf_free(overlap);
            continue;
        case 4:
            lock->lf_next = overlap->lf_next;
            overlap->lf_next = lock;
            overlap->lf_end = lock->lf_start - 1;
            prev = &lock->lf_next;
            lf_wakelock(overlap);
            needtolink = false;
            continue;
        case 5:
            if (needtolink) {
                *prev = lock;
                lock->lf_next = overlap;
            }
            overlap->lf_start = lock->lf_end + 1;
            lf_wakelock(overlap);
            return 0;
        }
    }
}

void lf_getlock(const struct lockf* lock, struct flock* fl) {
    const struct lockf* block = lf_getblock(lock);
    if (block == nullptr) {
        fl->l_type = F_UNLCK;
        return;
    }
    fl->l_type = block->lf_type;
    fl->l_whence = SEEK_SET;
    fl->l_start = block->lf_start;
    fl->l_len = block->lf_end == -1 ? 0 : block->lf_end - block->lf_start + 1;
    fl->l_pid = (block->lf_flags & F_POSIX) != 0 ? static_cast<struct proc*>(block->lf_id)->p_pid : -1;
}

}  // namespace

extern "C" {

void lf_init(void) {
    if (lockf_cache != nullptr) return;  // test images may come here twice
    lockf_cache = pool_cache_init(sizeof(struct lockf), alignof(struct lockf), 0, 0, "lockf", nullptr, SPL_NONE,
                                  lf_ctor, lf_dtor, nullptr);
    lockf_lock = mutex_obj_alloc(MUTEX_DEFAULT, SPL_NONE);
}

int lf_advlock(void* v, struct lockf** head, off_t size) {
    auto* ap = static_cast<struct vop_advlock_args*>(v);
    struct flock* fl = ap->a_fl;

    // The range: [start, end], end -1 for "to end of file and beyond".  A
    // range that does not fit in 64 bits is refused like a negative start.
    off_t start;
    switch (fl->l_whence) {
    case SEEK_SET:
    case SEEK_CUR:  // the caller has added the offset
        start = fl->l_start;
        break;
    case SEEK_END:
        if (__builtin_add_overflow(size, fl->l_start, &start)) return EINVAL;
        break;
    default:
        return EINVAL;
    }
    off_t end;
    if (fl->l_len == 0) {
        end = -1;
    } else if (fl->l_len > 0) {
        if (__builtin_add_overflow(start, fl->l_len - 1, &end)) return EINVAL;
    } else {
        end = start - 1;
        if (__builtin_add_overflow(start, fl->l_len, &start)) return EINVAL;
    }
    if (start < 0) return EINVAL;

    const int op = ap->a_op;
    const bool posix = (ap->a_flags & F_FLOCK) == 0;
    int allowfail;
    switch (op) {
    case F_SETLK:
        if (fl->l_type != F_RDLCK && fl->l_type != F_WRLCK) return EINVAL;
        allowfail = LF_ALLOC_LIMIT;
        break;
    case F_UNLCK:
        allowfail = start == 0 || end == -1 ? LF_ALLOC_NOFAIL : LF_ALLOC_SPLIT;
        break;
    case F_GETLK:
        allowfail = LF_ALLOC_NOFAIL;
        break;
    default:
        return EINVAL;
    }
    // A POSIX set or unlock may split a lock in two: the second piece's
    // record is taken now, as the split must not fail.
    struct lockf* sparelock = nullptr;
    if (posix && op != F_GETLK) sparelock = lf_alloc(LF_ALLOC_NOFAIL);
    struct lockf* lock = lf_alloc(allowfail);
    if (lock == nullptr) {
        if (sparelock != nullptr) lf_free(sparelock);
        return ENOMEM;
    }

    mutex_enter(lockf_lock);
    int error = 0;
    if (*head == nullptr && op != F_SETLK) {
        fl->l_type = F_UNLCK;
    } else {
        lock->lf_start = start;
        lock->lf_end = end;
        lock->lf_head = head;
        lock->lf_type = fl->l_type;
        lock->lf_next = nullptr;
        lock->lf_flags = static_cast<short>(ap->a_flags);
        lock->lf_id = ap->a_id;
        switch (op) {
        case F_SETLK:
            error = lf_setlock(lock, &sparelock);
            lock = nullptr;  // consumed: linked, merged or freed
            break;
        case F_UNLCK:
            lf_clearlock(lock, &sparelock);
            break;
        case F_GETLK:
            lf_getlock(lock, fl);
            break;
        }
    }
    mutex_exit(lockf_lock);
    if (lock != nullptr) lf_free(lock);
    if (sparelock != nullptr) lf_free(sparelock);
    return error;
}

}  // extern "C"
