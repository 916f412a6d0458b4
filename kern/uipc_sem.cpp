// POSIX semaphores behind descriptors: named ones on ksem_head, unnamed
// ones reachable only through their descriptor.  The user-level handle is
// the descriptor number.
//
// Lock order: ksem_lock, then a semaphore's ksm_lock.  ksem_lock guards
// the list and nsems; nsems_total changes atomically.

#include "sys/ksem.h"

#include <machine/atomic.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/syscallargs_mqueue.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"

extern "C" {
// Upper limit that do_ksem_init and do_ksem_open compare nsems against. At the limit both answer
// ENFILE, though opening a name that already exists still works.
int ksem_max = 128;
// Semaphores in existence, named or not: ksem_create adds one and ksem_free takes it off. The
// module refuses to unload while it is above zero.
unsigned int nsems_total;
// Names on ksem_head, not semaphores. With one named and one unnamed semaphore open, nsems_total
// is 2 and nsems is 1; unlinking the named one while it is open leaves 2 and 0.
unsigned int nsems;
}

namespace {

kmutex_t ksem_lock;
// A named semaphore stays here until it is unlinked, even with ksm_refs at 0, so its value
// outlives the last close.
struct ksem_list ksem_head;
kauth_listener_t ksem_listener;
// Between the module's start and its finalisation.  The older ARM
// convention's table reaches the calls without the module's entries, so
// the ones that need the lock and the names answer ENOSYS while it is out.
bool ksem_running;

using ksem_named = ilist<&ksem::ksm_link>;

int ksem_read_fop(struct file* fp, off_t* offset, struct uio* uio, kauth_cred_t cred, int flags);
int ksem_stat_fop(struct file* fp, struct stat* sb);
int ksem_close_fop(struct file* fp);

const struct fileops semops = {
    ksem_read_fop, fbadop_write,     fbadop_ioctl,     fnullop_fcntl, fnullop_poll,
    ksem_stat_fop, ksem_close_fop,   fnullop_kqfilter, fnullop_restart, nullptr,
};

// Only the write bits count. Mode 0620 allows the owner by effective uid and the group by
// effective gid, and nobody else. The three tests are joined by "or", so an owner without the 0200
// bit can still pass on the group or other bit. This callback never denies: it allows or defers.
int ksem_listener_cb(kauth_cred_t cred, kauth_action_t action, void*, void*, void* arg1, void*, void*) {
    if (action != KAUTH_SYSTEM_SEMAPHORE) return KAUTH_RESULT_DEFER;
    const struct ksem* ks = static_cast<const struct ksem*>(arg1);
    if (ks == nullptr) return KAUTH_RESULT_DEFER;
    if ((kauth_cred_geteuid(cred) == ks->ksm_uid && (ks->ksm_mode & 0200) != 0) ||
        (kauth_cred_getegid(cred) == ks->ksm_gid && (ks->ksm_mode & 020) != 0) || (ks->ksm_mode & 02) != 0)
        return KAUTH_RESULT_ALLOW;
    return KAUTH_RESULT_DEFER;
}

// Hands the semaphore to the system scope as the first argument, which is where ksem_listener_cb
// picks it up. Whatever the refusal was, the caller sees EACCES.
int ksem_perm(struct lwp* l, struct ksem* ks) {
    return kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_SEMAPHORE, 0, ks, nullptr, nullptr) == 0 ? 0 : EACCES;
}

// Locked lookup; ksem_lock held.  Returns the semaphore locked, a lock
// the declaration cannot name.
struct ksem* ksem_lookup(const char* name) REQUIRES(ksem_lock) NO_THREAD_SAFETY_ANALYSIS {
    for (struct ksem* ks : ksem_named(ksem_head)) {
        if (libkern::strcmp(ks->ksm_name, name) == 0) {
            mutex_enter(&ks->ksm_lock);
            return ks;
        }
    }
    return nullptr;
}

// The semaphore must be off the list, without references, and its ksm_lock released, since the
// lock is destroyed here. The total drops last, so a zero nsems_total means that no semaphore
// memory is still in use.
void ksem_free(struct ksem* ks) {
    if (ks->ksm_name != nullptr) kmem_free(ks->ksm_name, ks->ksm_namesize);
    mutex_destroy(&ks->ksm_lock);
    cv_destroy(&ks->ksm_cv);
    kmem_free(ks, sizeof *ks);
    atomic_dec_uint(&nsems_total);
}

bool has_slash(const char* s) {
    for (; *s != '\0'; ++s)
        if (*s == '/') return true;
    return false;
}

// A name is one slash followed by at least one character that is not a slash: "/a" passes, while
// "/", "a" and "/a/b" give EINVAL. Length is tested first, so an over-long name gives ENAMETOOLONG
// whatever its form.
int ksem_checkname(const char* name) {
    const size_t len = libkern::strlen(name);
    if (len > KSEM_MAX_NAME) return ENAMETOOLONG;
    if (len < 2 || name[0] != '/' || has_slash(name + 1)) return EINVAL;
    return 0;
}

// Fills in a semaphore no other thread can reach yet, without its lock.
int ksem_create(struct lwp* l, const char* name, struct ksem** ksret, mode_t mode, unsigned int value)
    NO_THREAD_SAFETY_ANALYSIS {
    size_t len = 0;
    if (name != nullptr) {
        // The name is checked before anything is allocated, so the error return has nothing to
        // undo and *ksret stays untouched.
        if (const int error = ksem_checkname(name); error != 0) return error;
        len = libkern::strlen(name);
    }
    auto* ks = static_cast<struct ksem*>(kmem_zalloc(sizeof(struct ksem), KM_SLEEPOK));
    mutex_init(&ks->ksm_lock, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&ks->ksm_cv, "psem");
    ks->ksm_value = value;
    // This one reference belongs to the descriptor the caller is about to attach; ksem_close_fop
    // drops it.
    ks->ksm_refs = 1;
    if (name != nullptr) {
        // The size includes the terminating NUL, and ksem_free hands the same size back to
        // kmem_free.
        ks->ksm_namesize = len + 1;
        ks->ksm_name = static_cast<char*>(kmem_alloc(ks->ksm_namesize, KM_SLEEPOK));
        libkern::memcpy(ks->ksm_name, name, ks->ksm_namesize);
    }
    ks->ksm_mode = mode;
    ks->ksm_uid = kauth_cred_geteuid(l->l_cred);
    ks->ksm_gid = kauth_cred_getegid(l->l_cred);
    atomic_inc_uint(&nsems_total);
    *ksret = ks;
    return 0;
}

// One byte more than the longest name, so that ksem_create sees an
// over-long name as such (or the copy reports ENAMETOOLONG).
int ksem_copyname(const char* uname, char* buf) {
    size_t done = 0;
    return copyinstr(uname, buf, KSEM_NAMEBUF, &done);
}

int ksem_read_fop(struct file* fp, off_t*, struct uio* uio, kauth_cred_t, int) {
    struct ksem* ks = static_cast<struct ksem*>(fp->f_object);
    mutex_enter(&ks->ksm_lock);
    // The name is owned and fixed for the semaphore's life; copy it out
    // of the lock so a fault does not sleep with ksm_lock held.
    char name[KSEM_NAMEBUF];
    // The terminator is part of what is read, so "/a" yields 3 bytes. An unnamed semaphore reads
    // as end of file.
    const size_t n = ks->ksm_name != nullptr ? ks->ksm_namesize : 0;
    if (n != 0) libkern::memcpy(name, ks->ksm_name, n);
    mutex_exit(&ks->ksm_lock);
    return n == 0 ? 0 : uiomove(name, n, uio);
}

int ksem_stat_fop(struct file* fp, struct stat* sb) {
    struct ksem* ks = static_cast<struct ksem*>(fp->f_object);
    struct timespec now;
    getnanotime(&now);
    libkern::memset(sb, 0, sizeof *sb);
    mutex_enter(&ks->ksm_lock);
    // Named and unnamed semaphores are told apart by file type: a link for a named one, a regular
    // file otherwise. The current value appears as the size, so a value of 3 gives st_size 3 and
    // st_blocks 1.
    const bool named = ks->ksm_name != nullptr && ks->ksm_name[0] != '\0';
    sb->st_mode = ks->ksm_mode | (named ? S_IFLNK : S_IFREG);
    sb->st_uid = ks->ksm_uid;
    sb->st_gid = ks->ksm_gid;
    sb->st_size = ks->ksm_value;
    sb->st_blocks = ks->ksm_value != 0 ? 1 : 0;
    sb->st_nlink = ks->ksm_refs;
    sb->st_blksize = 4096;
    sb->st_atimespec = sb->st_mtimespec = sb->st_ctimespec = sb->st_birthtimespec = now;
    mutex_exit(&ks->ksm_lock);
    return 0;
}

int ksem_close_fop(struct file* fp) {
    struct ksem* ks = static_cast<struct ksem*>(fp->f_object);
    // A named semaphore still on the list is reachable by name, so the
    // list lock decides with its reference count whether it may go.
    mutex_enter(&ksem_lock);
    mutex_enter(&ks->ksm_lock);
    if (ks->ksm_refs == 0) panic("ksem_close_fop: semaphore %p without references", ks);
    const bool last = --ks->ksm_refs == 0;
    // An unnamed semaphore goes with its last descriptor. A named one goes here only if it was
    // unlinked before; otherwise it stays on the list with no references, for a later open to
    // revive or for sys__ksem_unlink to free.
    const bool free = last && (ks->ksm_name == nullptr || (ks->ksm_flags & KSM_UNLINKED) != 0);
    mutex_exit(&ks->ksm_lock);
    mutex_exit(&ksem_lock);
    if (free) ksem_free(ks);
    fp->f_object = nullptr;
    return 0;
}

// Leaves a descriptor that is reserved but not yet in use. On success the caller must either set
// f_object and call fd_affix, or call fd_abort; on failure there is nothing left to release.
[[nodiscard]] int ksem_setup_file(struct lwp* l, ksem_id_t* idp, ksem_copyout_t docopyout, struct file** fpp,
                                  int* fdp) {
    int error = fd_allocfile(fpp, fdp);
    if (error != 0) return error;
    (*fpp)->f_openflags = FREAD | FWRITE;
    (*fpp)->f_filetype = FTYPE_SEM;
    (*fpp)->f_fileops = &semops;
    // The library treats id 0 specially, so the id is out before anything
    // can succeed with it.
    const ksem_id_t id = *fdp;
    error = docopyout(&id, idp, sizeof id);
    if (error != 0) fd_abort(l->l_proc, *fpp, static_cast<unsigned>(*fdp));
    return error;
}

// Declared without a body because it is only named inside decltype: it deduces a handler's
// argument structure from the handler's type.
template <class A>
A args_of(int (*)(struct lwp*, const A*, register_t*));

// Gives each handler the untyped signature the table wants, one instance per handler, with the
// cast to its own argument type done here.
template <auto F>
int sy_entry(struct lwp* l, const void* v, register_t* rv) {
    using A = decltype(args_of(F));
    static_assert(sizeof(register_t) != 4 || sizeof(A) % 4 == 0);
    return F(l, static_cast<const A*>(v), rv);
}
// Five arguments of 4 bytes each make the 20 bytes that ksem_shape sets for this call.
static_assert(sizeof(register_t) != 4 || sizeof(struct sys__ksem_open_args) == 20);

// The calls' table.  _ksem_open has a fifth argument on the user stack.
const struct syscall_package ksem_syscalls[] = {
    {247, 0, sy_entry<sys__ksem_init>},
    {248, 0, sy_entry<sys__ksem_open>},
    {249, 0, sy_entry<sys__ksem_unlink>},
    {250, 0, sy_entry<sys__ksem_close>},
    {251, 0, sy_entry<sys__ksem_post>},
    {252, 0, sy_entry<sys__ksem_wait>},
    {253, 0, sy_entry<sys__ksem_trywait>},
    {254, 0, sy_entry<sys__ksem_getvalue>},
    {255, 0, sy_entry<sys__ksem_destroy>},
    {256, 0, sy_entry<sys__ksem_timedwait>},
    {0, 0, nullptr},
};

// The table's module slots carry no argument count, so the dispatcher
// would fetch only the four register arguments: a call with more gets
// its count while the handler is installed.
void ksem_shape(bool on) {
    // The index must match the sys__ksem_open entry in ksem_syscalls.
    struct sysent* sy = &sysent[248];
    sy->sy_narg = on ? 5 : 0;
    sy->sy_argsize = on ? 20 : 0;
}

}  // namespace

extern "C" {

// On success the semaphore comes back with ksm_lock held and a hold on the descriptor. The caller
// must release both, the lock first and then fd_putfile or fd_close. On failure neither is held.
int ksem_get(ksem_id_t id, struct ksem** ksret) {
    if (id < 0) return EINVAL;
    struct file* fp = fd_getfile(static_cast<unsigned>(id));
    if (fp == nullptr) return EINVAL;
    if (fp->f_filetype != FTYPE_SEM) {
        fd_putfile(static_cast<unsigned>(id));
        return EINVAL;
    }
    struct ksem* ks = static_cast<struct ksem*>(fp->f_object);
    mutex_enter(&ks->ksm_lock);
    *ksret = ks;
    return 0;
}

int do_ksem_init(struct lwp* l, unsigned int value, ksem_id_t* idp, ksem_copyout_t docopyout) {
    if (!ksem_running) return ENOSYS;
    struct file* fp;
    int fd;
    int error = ksem_setup_file(l, idp, docopyout, &fp, &fd);
    if (error != 0) return error;
    if (nsems >= static_cast<unsigned>(ksem_max)) {
        fd_abort(l->l_proc, fp, static_cast<unsigned>(fd));
        return ENFILE;
    }
    struct ksem* ks;
    error = ksem_create(l, nullptr, &ks, 0, value);
    if (error != 0) {
        fd_abort(l->l_proc, fp, static_cast<unsigned>(fd));
        return error;
    }
    // The object is set before fd_affix makes the descriptor usable, so no other thread can find
    // it with an empty f_object.
    fp->f_object = ks;
    fd_affix(l->l_proc, fp, static_cast<unsigned>(fd));
    return 0;
}

// The semaphore ksem_lookup returns is locked, a lock its declaration cannot name.
int do_ksem_open(struct lwp* l, const char* semname, int oflag, mode_t mode, unsigned int value, ksem_id_t* idp,
                 ksem_copyout_t docopyout) NO_THREAD_SAFETY_ANALYSIS {
    if (!ksem_running) return ENOSYS;
    char name[KSEM_NAMEBUF];
    int error = ksem_copyname(semname, name);
    if (error != 0) return error;
    struct file* fp;
    int fd;
    error = ksem_setup_file(l, idp, docopyout, &fp, &fd);
    if (error != 0) return error;

    struct ksem* ks = nullptr;
    // A candidate built before ksem_lock is taken, so that the sleeping allocations happen outside
    // it. If the name turns out to exist, the candidate is freed unused.
    struct ksem* fresh = nullptr;
    // At the limit an existing name still opens; only a new one is refused.
    bool full = false;
    if ((oflag & O_CREAT) != 0) {
        // Read without ksem_lock, so it is only an early answer. With nsems at 127 and a limit of
        // 128, two openers can both pass here; the first to insert makes it 128 and the other gets
        // ENFILE from the second test below.
        full = nsems >= static_cast<unsigned>(ksem_max);
        // Even at the limit the name is checked, so a malformed name gets the same error as it
        // would below the limit.
        error = full ? ksem_checkname(name) : ksem_create(l, name, &fresh, mode, value);
        if (error != 0) goto fail;
    }
    mutex_enter(&ksem_lock);
    ks = ksem_lookup(name);
    if (ks != nullptr) {
        if ((oflag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
            error = EEXIST;
        } else {
            error = ksem_perm(l, ks);
            // Counted while ksem_lock and ksm_lock are both held, so an unlink or a last close
            // cannot free the semaphore between lookup and use. The mode and value passed in are
            // ignored for an existing name.
            if (error == 0) ks->ksm_refs++;
        }
        mutex_exit(&ks->ksm_lock);
        mutex_exit(&ksem_lock);
        if (error != 0) goto fail;
    } else if (fresh == nullptr) {
        mutex_exit(&ksem_lock);
        error = full ? ENFILE : ENOENT;
        goto fail;
    } else if (nsems >= static_cast<unsigned>(ksem_max)) {
        mutex_exit(&ksem_lock);
        error = ENFILE;
        goto fail;
    } else {
        ksem_named(ksem_head).insert_head(fresh);
        nsems++;
        mutex_exit(&ksem_lock);
        ks = fresh;
        // The list and the descriptor have it now; clearing the pointer keeps the cleanup below
        // from freeing it.
        fresh = nullptr;
    }
    fp->f_object = ks;
    fd_affix(l->l_proc, fp, static_cast<unsigned>(fd));
    if (fresh != nullptr) ksem_free(fresh);
    return 0;
fail:
    fd_abort(l->l_proc, fp, static_cast<unsigned>(fd));
    if (fresh != nullptr) ksem_free(fresh);
    return error;
}

int do_ksem_wait(struct lwp*, ksem_id_t id, bool try_p, struct timespec* abstime) {
    struct ksem* ks;
    int error = ksem_get(id, &ks);
    if (error != 0) return error;
    // A wakeup is no promise of a unit, because another thread may take it first, so the value is
    // tested again after each sleep.
    while (ks->ksm_value == 0) {
        ks->ksm_waiters++;
        if (try_p) {
            error = EAGAIN;
        } else {
            // A timeout of 0 makes the wait unbounded, which is what a null abstime asks for. With
            // a deadline the ticks are worked out anew each round, so repeated wakeups do not
            // stretch the wait.
            int timo = 0;
            if (abstime != nullptr) {
                struct timespec ts = *abstime;
                error = ts2timo(CLOCK_REALTIME, TIMER_ABSTIME, &ts, &timo, nullptr);
            }
            if (error == 0) error = cv_timedwait_sig(&ks->ksm_cv, &ks->ksm_lock, timo);
        }
        ks->ksm_waiters--;
        if (error != 0) break;
    }
    if (error == 0) ks->ksm_value--;
    mutex_exit(&ks->ksm_lock);
    fd_putfile(static_cast<unsigned>(id));
    return error;
}

int sys__ksem_init(struct lwp* l, const struct sys__ksem_init_args* uap, register_t*) {
    return do_ksem_init(l, SCARG(uap, value), SCARG(uap, idp), copyout);
}

int sys__ksem_open(struct lwp* l, const struct sys__ksem_open_args* uap, register_t*) {
    return do_ksem_open(l, SCARG(uap, name), SCARG(uap, oflag), SCARG(uap, mode), SCARG(uap, value),
                        SCARG(uap, idp), copyout);
}

// The semaphore ksem_lookup returns is locked, a lock its declaration cannot name.
int sys__ksem_unlink(struct lwp* l, const struct sys__ksem_unlink_args* uap, register_t*) NO_THREAD_SAFETY_ANALYSIS {
    if (!ksem_running) return ENOSYS;
    char name[KSEM_NAMEBUF];
    int error = ksem_copyname(SCARG(uap, name), name);
    if (error != 0) return error;
    mutex_enter(&ksem_lock);
    struct ksem* ks = ksem_lookup(name);
    if (ks == nullptr) {
        mutex_exit(&ksem_lock);
        return ENOENT;
    }
    error = ksem_perm(l, ks);
    if (error != 0) {
        mutex_exit(&ks->ksm_lock);
        mutex_exit(&ksem_lock);
        return error;
    }
    // The name is free at once: a later open with O_CREAT makes a separate semaphore, while
    // present holders keep using the old one.
    ksem_named(ksem_head).remove(ks);
    nsems--;
    // With no references there is no later close to free it, so it is done here. Otherwise the
    // flag leaves that to the last close.
    const bool free = ks->ksm_refs == 0;
    if (!free) ks->ksm_flags |= KSM_UNLINKED;
    mutex_exit(&ks->ksm_lock);
    mutex_exit(&ksem_lock);
    if (free) ksem_free(ks);
    return 0;
}

int sys__ksem_close(struct lwp*, const struct sys__ksem_close_args* uap, register_t*) {
    const ksem_id_t id = SCARG(uap, id);
    // The hold taken by fd_getfile is not dropped here; fd_close consumes it.
    if (id < 0 || fd_getfile(static_cast<unsigned>(id)) == nullptr) return EBADF;
    return fd_close(static_cast<unsigned>(id));
}

int sys__ksem_post(struct lwp*, const struct sys__ksem_post_args* uap, register_t*) {
    struct ksem* ks;
    int error = ksem_get(SCARG(uap, id), &ks);
    if (error != 0) return error;
    if (ks->ksm_value == KSEM_VALUE_MAX) {
        error = EOVERFLOW;
    } else {
        ks->ksm_value++;
        // Wakes every waiter, not one. With two waiters and the value going from 0 to 1, the first
        // to regain the lock takes it back to 0 and the other sleeps again.
        if (ks->ksm_waiters != 0) cv_broadcast(&ks->ksm_cv);
    }
    mutex_exit(&ks->ksm_lock);
    fd_putfile(static_cast<unsigned>(SCARG(uap, id)));
    return error;
}

int sys__ksem_wait(struct lwp* l, const struct sys__ksem_wait_args* uap, register_t*) {
    return do_ksem_wait(l, SCARG(uap, id), false, nullptr);
}

int sys__ksem_trywait(struct lwp* l, const struct sys__ksem_trywait_args* uap, register_t*) {
    return do_ksem_wait(l, SCARG(uap, id), true, nullptr);
}

int sys__ksem_timedwait(struct lwp* l, const struct sys__ksem_timedwait_args* uap, register_t*) {
    struct timespec ts;
    static_assert(sizeof(struct timespec) == 16, "the call's deadline is 16 bytes");
    int error = copyin(SCARG(uap, abstime), &ts, sizeof ts);
    if (error != 0) return error;
    if (ts.tv_nsec < 0 || ts.tv_nsec > 999999999) return EINVAL;
    error = do_ksem_wait(l, SCARG(uap, id), false, &ts);
    // Only a timed wait renames the error; sys__ksem_trywait passes its EAGAIN through unchanged.
    return error == EWOULDBLOCK ? ETIMEDOUT : error;
}

int sys__ksem_getvalue(struct lwp*, const struct sys__ksem_getvalue_args* uap, register_t*) {
    struct ksem* ks;
    const int error = ksem_get(SCARG(uap, id), &ks);
    if (error != 0) return error;
    // A snapshot taken under the lock and copied out after it is released, so a fault on the user
    // address does not sleep with ksm_lock held. The value may have changed by the time the caller
    // sees it.
    const uint32_t value = ks->ksm_value;
    mutex_exit(&ks->ksm_lock);
    fd_putfile(static_cast<unsigned>(SCARG(uap, id)));
    return copyout(&value, SCARG(uap, value), sizeof value);
}

int sys__ksem_destroy(struct lwp*, const struct sys__ksem_destroy_args* uap, register_t*) {
    const ksem_id_t id = SCARG(uap, id);
    struct ksem* ks;
    int error = ksem_get(id, &ks);
    if (error != 0) return error;
    // Named semaphores end through unlink, not here, and one with sleepers is refused as busy.
    if (ks->ksm_name != nullptr)
        error = EINVAL;
    else if (ks->ksm_waiters != 0)
        error = EBUSY;
    mutex_exit(&ks->ksm_lock);
    if (error != 0) {
        fd_putfile(static_cast<unsigned>(id));
        return error;
    }
    // fd_close consumes the hold ksem_get took.
    return fd_close(static_cast<unsigned>(id));
}

int ksem_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT: {
        // The lock, list and counters must be ready before the calls are installed. A call
        // arriving before ksem_running is set gets ENOSYS from the functions that test it.
        mutex_init(&ksem_lock, MUTEX_DEFAULT, SPL_NONE);
        ksem_named(ksem_head).init();
        nsems_total = 0;
        nsems = 0;
        ksem_shape(true);
        const int error = syscall_establish(nullptr, ksem_syscalls);
        if (error != 0) {
            ksem_shape(false);
            mutex_destroy(&ksem_lock);
            return error;
        }
        ksem_listener = kauth_listen_scope(KAUTH_SCOPE_SYSTEM, ksem_listener_cb, nullptr);
        ksem_running = true;
        return 0;
    }
    case MODULE_CMD_FINI: {
        // The calls are withdrawn before the count is read, so that no new semaphore can arrive
        // through them after the test. If any remain, the calls go back and the module carries on,
        // with its lock, listener and ksem_running untouched.
        int error = syscall_disestablish(nullptr, ksem_syscalls);
        if (error != 0) return error;
        if (nsems_total != 0) {
            error = syscall_establish(nullptr, ksem_syscalls);
            if (error != 0) panic("ksem_modcmd: calls not re-established (%d)", error);
            return EBUSY;
        }
        ksem_running = false;
        ksem_shape(false);
        kauth_unlisten_scope(ksem_listener);
        ksem_listener = nullptr;
        mutex_destroy(&ksem_lock);
        return 0;
    }
    default:
        return ENOTTY;
    }
}

extern const modinfo_t modinfo_ksem = {MODULE_API_VERSION, MODULE_CLASS_MISC, ksem_modcmd, "ksem", nullptr};

}  // extern "C"
