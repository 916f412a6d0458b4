// Open-file objects and per-process descriptor tables: the slot
// allocator with its two-level bitmap, growth of the slot array, the
// lock-free lookup with per-slot use counts, close with its drain of
// users, duplication, fork copy, sharing, freeing and close-on-exec, the
// hand-over of cloning devices and the descriptor device, the owner of
// I/O signals, the stub operations, and the kern.file listings.
//
// Lock order: sysctl_file_marker_lock -> proc_lock; proc_lock is dropped
// before a table's fd_mutex is taken; fd_mutex -> f_mutex.  fd_mutex is
// never held across the close slot, VOP_ADVLOCK, knote_fdclose or a sleep
// other than the fdf_closecv wait.

#include <stddef.h>
#include <stdint.h>

#include <machine/atomic.h>

#include "kern/kern_descrip_standin.h"
#include "kern/kern_sig_standin.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

extern "C" {
extern kmutex_t sysctl_file_marker_lock;

struct filelist filehead;
// Counts constructed file objects, free ones in the cache included, because file_ctor raises it
// and file_dtor lowers it.
unsigned int nfiles;
// Used twice: as the ceiling on constructed file objects in file_ctor, and as an upper bound on a
// process's descriptor limit in fd_alloc.
int maxfiles = 1772;
kmutex_t filelist_lock;
struct pool_cache* file_cache;
// Static storage, so fd_free resets it but does not hand it to filedesc_cache.
struct filedesc filedesc0;
}

namespace {

using file_list = ilist<&file::f_all_link>;
using proc_list = ilist<&proc::p_list>;
using pgrp_members = ilist<&proc::p_pglist>;

pool_cache_t fdfile_cache;
pool_cache_t filedesc_cache;
// The mark of the marking listings: a file already listed in this walk
// carries it.  Never 0, so a fresh file is listed.  The sysctl code
// makes its lock.
uint32_t sysctl_file_marker = 1;

// ---- Helpers.

struct fdfile* builtin_record(struct filedesc* fdp, unsigned i) { return &fdp->fd_builtin_records[i].fc_record; }

// The table is held by this LWP alone (every LWP of a process holds its
// table, fd_hold): nobody else looks descriptors up in it, so use counts
// change with plain stores and a replaced slot array can be freed at once.
bool fd_private(const struct filedesc* fdp) { return fdp->fd_refs == 1; }

// Bitmap words of a table of n slots: the lower map, and the upper map
// over it.
unsigned lower_words(unsigned n) { return (n + FD_MAP_BITS - 1) >> FD_MAP_SHIFT; }
// One bit here stands for one word of the lower map. For 100 slots the lower map takes 4 words and
// the upper map 1, so map_size gives 20 bytes.
unsigned upper_words(unsigned n) { return (lower_words(n) + FD_MAP_BITS - 1) >> FD_MAP_SHIFT; }
// Decides both whether maps are allocated and whether they are freed, so both sides must ask with
// the slot count the maps were made for.
bool builtin_maps(unsigned n) { return n <= FD_BUILTIN_DESCRIPTORS; }

size_t slot_array_size(unsigned n) { return offsetof(struct fdslot_array, sa_slot) + n * sizeof(struct fdfile*); }
size_t map_size(unsigned n) { return (lower_words(n) + upper_words(n)) * sizeof(uint32_t); }

// The zeroed block gives null slots and a null sa_previous. sa_count must not change afterwards,
// because slot_array_free works out the size of the block from it.
struct fdslot_array* slot_array_alloc(unsigned n) {
    auto* sa = static_cast<struct fdslot_array*>(kmem_zalloc(slot_array_size(n), KM_SLEEPOK));
    sa->sa_count = n;
    return sa;
}
void slot_array_free(struct fdslot_array* sa) { kmem_free(sa, slot_array_size(sa->sa_count)); }

// Both bitmaps for n slots in one zeroed block: the lower map, then the
// upper.
uint32_t* fd_map_alloc(unsigned n) { return static_cast<uint32_t*>(kmem_zalloc(map_size(n), KM_SLEEPOK)); }

// The lowest zero bit at or after start among the first bits bits of
// bitmap, or -1.
int fd_next_zero(const uint32_t* bitmap, unsigned start, unsigned bits) {
    if (start > bits) return -1;
    const unsigned words = (bits + FD_MAP_BITS - 1) >> FD_MAP_SHIFT;
    unsigned w = start >> FD_MAP_SHIFT;
    if (w >= words) return -1;
    // Bits below start are forced to 1 in the first word so that they are passed over. With start
    // 5 and a word of 0x3f the result is bit 6; a word that becomes all ones sends the search to
    // the next one.
    uint32_t v = bitmap[w] | ((1u << (start & (FD_MAP_BITS - 1))) - 1);
    for (;;) {
        if (v != ~0u) return static_cast<int>(w * FD_MAP_BITS + __builtin_ctz(~v));
        if (++w >= words) return -1;
        v = bitmap[w];
    }
}

// Reads the lower map alone, where a descriptor is marked from its reservation on, even while its
// record has no file yet.
bool fd_isused(const struct filedesc* fdp, unsigned fd) {
    return (fdp->fd_usedmap[fd >> FD_MAP_SHIFT] & (1u << (fd & (FD_MAP_BITS - 1)))) != 0;
}

// Marks fd allocated in its record and both maps; fd_mutex held.
void fd_used(struct filedesc* fdp, unsigned fd) {
    const unsigned w = fd >> FD_MAP_SHIFT;
    struct fdfile* ff = fdp->fd_slots->sa_slot[fd];
    KASSERT(ff != nullptr && !ff->fdf_allocated);
    KASSERT(!fd_isused(fdp, fd));
    ff->fdf_allocated = true;
    fdp->fd_usedmap[w] |= 1u << (fd & (FD_MAP_BITS - 1));
    // An upper bit means that its lower word is full, so it is set at the moment the last zero bit
    // of that word goes. fd_alloc relies on this to skip full words without reading them.
    if (fdp->fd_usedmap[w] == ~0u) fdp->fd_wordmap[w >> FD_MAP_SHIFT] |= 1u << (w & (FD_MAP_BITS - 1));
    if (static_cast<int>(fd) > fdp->fd_maxused) fdp->fd_maxused = static_cast<int>(fd);
}

// The highest allocated descriptor below fd, or -1; fd_mutex held.
int highest_below(const struct filedesc* fdp, unsigned fd) REQUIRES(fdp->fd_mutex) {
    if (fd == 0) return -1;
    const unsigned top = fd - 1;
    for (int w = static_cast<int>(top >> FD_MAP_SHIFT); w >= 0; w--) {
        uint32_t v = fdp->fd_usedmap[w];
        // In the first word looked at, bits above top are masked off. For fd 38, top is 37, bit 5
        // of word 1, and the mask 0x3f keeps descriptors 32 to 37. A top on the last bit of its
        // word needs no mask.
        if (static_cast<unsigned>(w) == top >> FD_MAP_SHIFT && (top & (FD_MAP_BITS - 1)) != FD_MAP_BITS - 1)
            v &= (2u << (top & (FD_MAP_BITS - 1))) - 1;
        if (v != 0) return w * FD_MAP_BITS + (FD_MAP_BITS - 1 - __builtin_clz(v));
    }
    return -1;
}

// Releases the reservation of fd (its record stays in the slot); fd_mutex
// held.
void fd_unused(struct filedesc* fdp, unsigned fd) REQUIRES(fdp->fd_mutex) {
    const unsigned w = fd >> FD_MAP_SHIFT;
    struct fdfile* ff = fdp->fd_slots->sa_slot[fd];
    // The file must be out of the record first; fd_close clears fdf_file and fd_abort is used
    // before fd_affix has set it.
    KASSERT(ff != nullptr && ff->fdf_allocated && ff->fdf_file == nullptr);
    KASSERT(fd_isused(fdp, fd));
    // fd_lowfree is where fd_alloc begins, so it has to come down when a lower number becomes
    // free.
    if (static_cast<int>(fd) < fdp->fd_lowfree) fdp->fd_lowfree = static_cast<int>(fd);
    // Tested before the lower bit is cleared, since afterwards the word no longer shows that it
    // was full and the upper bit would stay set.
    if (fdp->fd_usedmap[w] == ~0u) fdp->fd_wordmap[w >> FD_MAP_SHIFT] &= ~(1u << (w & (FD_MAP_BITS - 1)));
    fdp->fd_usedmap[w] &= ~(1u << (fd & (FD_MAP_BITS - 1)));
    ff->fdf_allocated = false;
    // Only the release of the highest descriptor can change fd_maxused; the scan downward is
    // needed in that case alone.
    if (static_cast<int>(fd) == fdp->fd_maxused) fdp->fd_maxused = highest_below(fdp, fd);
}

// A use taken on behalf of a close (exec, the last table holder).
void use_inc(struct fdfile* ff, bool priv) {
    if (priv)
        ff->fdf_users = ff->fdf_users + 1;
    else
        atomic_inc_32(&ff->fdf_users);
}

void use_dec(struct fdfile* ff, bool priv) {
    if (priv) {
        ff->fdf_users = ff->fdf_users - 1;
    } else {
        // What this user did to the file must be visible before the count drops, because a closer
        // may go on as soon as it reads zero.
        membar_exit();
        atomic_dec_32(&ff->fdf_users);
    }
}

// A start and length of 0 cover the file from its beginning to whatever its end is. Used to drop
// record locks in fd_close and whole-file locks in closef.
void flock_whole_file(struct flock* lf) {
    lf->l_start = 0;
    lf->l_len = 0;
    lf->l_pid = 0;
    lf->l_type = F_UNLCK;
    lf->l_whence = SEEK_SET;
}

// ---- Cache constructors.

int file_ctor(void*, void* obj, int) {
    auto* fp = static_cast<struct file*>(obj);
    memset(fp, 0, sizeof *fp);
    // The test against maxfiles and the increment share one hold of filelist_lock, so two
    // constructors cannot both take the last place. The lock is released before the message is
    // issued.
    mutex_enter(&filelist_lock);
    if (nfiles >= static_cast<unsigned>(maxfiles)) {
        mutex_exit(&filelist_lock);
        tablefull("file", "increase kern.maxfiles or MAXFILES");
        return ENFILE;
    }
    nfiles++;
    file_list(filehead).insert_head(fp);
    mutex_exit(&filelist_lock);
    mutex_init(&fp->f_mutex, MUTEX_DEFAULT, SPL_NONE);
    // The object keeps a credential reference of its own through its stays in the cache.
    // fd_allocfile exchanges it when the next opener has a different credential, and file_dtor
    // drops the last one.
    fp->f_credential = curlwp->l_cred;
    if (fp->f_credential != nullptr) kauth_cred_hold(fp->f_credential);
    return 0;
}

void file_dtor(void*, void* obj) {
    auto* fp = static_cast<struct file*>(obj);
    mutex_enter(&filelist_lock);
    nfiles--;
    file_list::remove(fp);
    mutex_exit(&filelist_lock);
    mutex_destroy(&fp->f_mutex);
    if (fp->f_credential != nullptr) kauth_cred_free(fp->f_credential);
}

int fdfile_ctor(void*, void* obj, int) {
    // The condition variable lives as long as the record, across returns to the cache. Nothing
    // clears a record on reuse, so one handed back must have no file, no users and no flags left.
    auto* ff = static_cast<struct fdfile*>(obj);
    memset(ff, 0, sizeof *ff);
    cv_init(&ff->fdf_closecv, "fdclose");
    return 0;
}

void fdfile_dtor(void*, void* obj) { cv_destroy(&static_cast<struct fdfile*>(obj)->fdf_closecv); }

int filedesc_ctor(void*, void* obj, int) {
    auto* fdp = static_cast<struct filedesc*>(obj);
    memset(fdp, 0, sizeof *fdp);
    mutex_init(&fdp->fd_mutex, MUTEX_DEFAULT, SPL_NONE);
    // The first FD_BUILTIN_RECORDS slots point at records inside the table itself. Those slots are
    // never null, so fd_alloc allocates nothing for them, and such a record must not be put into
    // fdfile_cache.
    for (unsigned i = 0; i < FD_BUILTIN_RECORDS; i++) {
        cv_init(&builtin_record(fdp, i)->fdf_closecv, "fdclose");
        fdp->fd_builtin_array.sa_slot[i] = builtin_record(fdp, i);
    }
    fdp->fd_builtin_array.sa_count = FD_BUILTIN_SLOTS;
    fdp->fd_slots = &fdp->fd_builtin_array;
    fdp->fd_wordmap = fdp->fd_builtin_wordmap;
    fdp->fd_usedmap = fdp->fd_builtin_usedmap;
    // -1 stands for no descriptor, so loops that run from 0 to fd_maxused do nothing on an empty
    // table.
    fdp->fd_kq_maxfd = -1;
    fdp->fd_maxused = -1;
    return 0;
}

// Takes down just what filedesc_ctor made. Larger arrays, separate maps and other records must be
// gone by then, which fd_free sees to.
void filedesc_dtor(void*, void* obj) {
    auto* fdp = static_cast<struct filedesc*>(obj);
    for (unsigned i = 0; i < FD_BUILTIN_RECORDS; i++) cv_destroy(&builtin_record(fdp, i)->fdf_closecv);
    mutex_destroy(&fdp->fd_mutex);
}

int sysctl_kern_file(SYSCTLFN_ARGS);
int sysctl_kern_file2(SYSCTLFN_ARGS);

}  // namespace

extern "C" {

// ---- Lookup.

// The table may be reached by other LWPs: the count changes atomically,
// and a close may be waiting for it.
struct file* fd_getfile_slow(unsigned fd) {
    struct filedesc* const fdp = curlwp->l_fd;
    // The array pointer is read once, so that the bound and the slot come from the same array even
    // if fd_tryexpand installs a new one in between. Outgrown arrays of a shared table stay
    // allocated for this reason.
    const struct fdslot_array* const sa = fdp->fd_slots;
    if (fd >= sa->sa_count) return nullptr;
    struct fdfile* const ff = sa->sa_slot[fd];
    if (ff == nullptr) return nullptr;
    // The count is raised before fdf_file is read, so a closer that
    // clears fdf_file afterwards sees this user and waits for it.
    atomic_inc_32(&ff->fdf_users);
    membar_enter();
    struct file* const fp = ff->fdf_file;
    // The slot is half open or being closed. The use just taken has to be given back through
    // fd_putfile rather than by a bare decrement, because a closer may be asleep waiting for it.
    if (fp == nullptr) {
        fd_putfile(fd);
        return nullptr;
    }
    return fp;
}

void fd_putfile_slow(unsigned fd) {
    struct filedesc* const fdp = curlwp->l_fd;
    struct fdfile* const ff = fdp->fd_slots->sa_slot[fd];
    KASSERT(ff != nullptr && (ff->fdf_users & FDF_USERS_MASK) != 0);
    if (!fd_private(fdp)) {
        membar_exit();
        uint32_t v = ff->fdf_users;
        for (;;) {
            if ((v & FDF_CLOSING) != 0) break;
            // Compare and swap instead of a plain decrement: if a closer sets FDF_CLOSING after
            // the test above, the exchange fails, v takes the new value and the loop leaves for
            // fd_close, which wakes the closer.
            const uint32_t seen = atomic_cas_32(&ff->fdf_users, v, v - 1);
            if (seen == v) return;
            v = seen;
        }
    }
    // A close waits for this user: join it, which drops the count and
    // wakes the closer.
    (void)fd_close(fd);
}

// On success the use on fd stays with the caller, who ends it with fd_putfile; the error returns
// have already given it back.
int fd_getvnode(unsigned fd, struct file** fpp) {
    struct file* fp = fd_getfile(fd);
    if (fp == nullptr) return EBADF;
    if (fp->f_filetype != FTYPE_VNODE) {
        fd_putfile(fd);
        return EINVAL;
    }
    if (static_cast<struct vnode*>(fp->f_object)->v_type == VBAD) {
        fd_putfile(fd);
        return EBADF;
    }
    *fpp = fp;
    return 0;
}

int fd_getsock1(unsigned fd, struct socket** sop, struct file** fpp) {
    struct file* fp = fd_getfile(fd);
    *fpp = fp;
    // *fpp has been written by now, whatever the outcome. After ENOTSOCK it names a file whose use
    // has been given back, so the pointer means something only when the result is 0.
    if (fp == nullptr) return EBADF;
    if (fp->f_filetype != FTYPE_SOCKET) {
        fd_putfile(fd);
        return ENOTSOCK;
    }
    *sop = static_cast<struct socket*>(fp->f_object);
    return 0;
}

// The file pointer is dropped but the use is still held after success, to be released by
// descriptor number.
int fd_getsock(unsigned fd, struct socket** sop) {
    struct file* fp;
    return fd_getsock1(fd, sop, &fp);
}

struct file* fd_getfile2(struct proc* p, unsigned fd) {
    struct filedesc* fdp = p->p_fd;
    if (fdp == nullptr) return nullptr;
    // Looks into a table that need not be the caller's, so it takes the lock and a reference on
    // the file instead of a use on the slot. Holding fd_mutex keeps fd_close from clearing the
    // slot between the read and f_refs++. The caller ends the reference with closef.
    mutex_enter(&fdp->fd_mutex);
    const struct fdslot_array* sa = fdp->fd_slots;
    struct file* fp = nullptr;
    if (fd < sa->sa_count && sa->sa_slot[fd] != nullptr) fp = sa->sa_slot[fd]->fdf_file;
    if (fp != nullptr) {
        mutex_enter(&fp->f_mutex);
        fp->f_refs++;
        mutex_exit(&fp->f_mutex);
    }
    mutex_exit(&fdp->fd_mutex);
    return fp;
}

// ---- Allocation.

int fd_alloc(struct proc* p, int minfd, int* fdp_out) {
    // Reserves the lowest free number not below minfd. The descriptor is then half open: marked in
    // the maps, with no file, until fd_affix fills it or fd_abort gives it back.
    struct filedesc* const fdp = p->p_fd;
    KASSERT(minfd >= 0);
    rlim_t soft = p->p_limit != nullptr ? p->p_limit->pl_rlimit[RLIMIT_NOFILE].rlim_cur : RLIM_INFINITY;
    const unsigned limit = soft < static_cast<rlim_t>(maxfiles) ? static_cast<unsigned>(soft)
                                                                  : static_cast<unsigned>(maxfiles);
    unsigned umin = static_cast<unsigned>(minfd);
    mutex_enter(&fdp->fd_mutex);
    struct fdslot_array* sa = fdp->fd_slots;
    // The search stops at the limit or at the size of the array, whichever is lower; which of the
    // two it was decides the error at the end.
    const unsigned last = limit < sa->sa_count ? limit : sa->sa_count;
    const unsigned lowfree = static_cast<unsigned>(fdp->fd_lowfree);
    for (;;) {
        // No free descriptor of this table is expected below fd_lowfree, so the search begins
        // there or at the wanted minimum if that is higher.
        const unsigned start = lowfree > umin ? lowfree : umin;
        const int w = fd_next_zero(fdp->fd_wordmap, start >> FD_MAP_SHIFT, lower_words(last));
        if (w < 0) break;
        // The offset matters in the word holding start and nowhere else. Start 37 is bit 5 of word
        // 1; if the upper map leads on to word 2, that word is searched from bit 0.
        const unsigned from = static_cast<unsigned>(w) == start >> FD_MAP_SHIFT ? (start & (FD_MAP_BITS - 1)) : 0;
        const int bit = fd_next_zero(&fdp->fd_usedmap[w], from, FD_MAP_BITS);
        // The word has room, but below the starting bit. With a minimum of 40 and 33 the one free
        // number in word 1, umin becomes 64 and the search goes on in word 2.
        if (bit < 0) {
            umin = static_cast<unsigned>(w + 1) * FD_MAP_BITS;
            continue;
        }
        const unsigned d = static_cast<unsigned>(w) * FD_MAP_BITS + static_cast<unsigned>(bit);
        // The lower search covers a whole word and can run past the end: with 40 slots, all in
        // use, it finds bit 8 of word 1, which is 40, and the loop ends.
        if (d >= last) break;
        if (sa->sa_slot[d] == nullptr) {
            // Sleeping for memory with the table lock held: only this
            // table's users wait meanwhile.
            sa->sa_slot[d] = static_cast<struct fdfile*>(pool_cache_get(fdfile_cache, PR_SLEEPOK));
        }
        fd_used(fdp, d);
        // The hint moves only when the search started at or below it. With fd_lowfree 3 and a
        // minimum of 10, descriptor 10 is handed out and the hint stays 3, as numbers 3 to 9 may
        // still be free.
        if (umin <= static_cast<unsigned>(fdp->fd_lowfree)) fdp->fd_lowfree = static_cast<int>(d);
        *fdp_out = static_cast<int>(d);
        mutex_exit(&fdp->fd_mutex);
        return 0;
    }
    const unsigned count = sa->sa_count;
    mutex_exit(&fdp->fd_mutex);
    // ENOSPC asks the caller to run fd_tryexpand and try again; EMFILE is final. A full array of
    // 64 slots gives ENOSPC under a limit of 128 and EMFILE under a limit of 64.
    return count < limit ? ENOSPC : EMFILE;
}

void fd_tryexpand(struct proc* p) {
    struct filedesc* const fdp = p->p_fd;
    // The size is read and the new memory is allocated without the lock, since the allocation may
    // sleep. The size is therefore compared again once the lock is held.
    const unsigned old = fdp->fd_slots->sa_count;
    const unsigned numfiles = old < FD_FIRST_GROWTH ? FD_FIRST_GROWTH : 2 * old;
    struct fdslot_array* const newsa = slot_array_alloc(numfiles);
    uint32_t* newmap = builtin_maps(numfiles) ? nullptr : fd_map_alloc(numfiles);

    mutex_enter(&fdp->fd_mutex);
    struct fdslot_array* const oldsa = fdp->fd_slots;
    if (oldsa->sa_count != old) {
        // Another LWP grew it meanwhile.
        mutex_exit(&fdp->fd_mutex);
        slot_array_free(newsa);
        if (newmap != nullptr) kmem_free(newmap, map_size(numfiles));
        return;
    }
    // Pointers are copied, not records. A use count taken through the old array and one taken
    // through the new are therefore the same counter, and fd_close sees both.
    memcpy(newsa->sa_slot, oldsa->sa_slot, old * sizeof(struct fdfile*));
    // The built-in array is part of the table, so it is neither freed nor put on the chain of
    // outgrown arrays. Chained arrays wait for fd_free.
    if (oldsa != &fdp->fd_builtin_array) {
        // A reader that fetched the old array may still index it unless
        // this LWP is the table's only user.
        if (fd_private(fdp))
            slot_array_free(oldsa);
        else
            newsa->sa_previous = oldsa;
    }
    // The maps are used under fd_mutex, unlike the slot array, so the old pair can be freed at
    // once even when the table is shared.
    if (newmap != nullptr) {
        // The upper map sits behind the lower one and moves when that grows: from 128 to 256 slots
        // the lower map goes from 4 words to 8. This is why the two halves are copied separately.
        uint32_t* const newupper = newmap + lower_words(numfiles);
        memcpy(newmap, fdp->fd_usedmap, lower_words(old) * sizeof(uint32_t));
        memcpy(newupper, fdp->fd_wordmap, upper_words(old) * sizeof(uint32_t));
        if (!builtin_maps(old)) kmem_free(fdp->fd_usedmap, map_size(old));
        fdp->fd_usedmap = newmap;
        fdp->fd_wordmap = newupper;
    }
    // The copied slots must be visible before the pointer to them is, because fd_getfile_slow
    // follows fd_slots without a lock.
    membar_producer();
    fdp->fd_slots = newsa;
    mutex_exit(&fdp->fd_mutex);
}

// Returns a reserved descriptor and a file with f_refs 0, not yet joined. The caller fills in the
// file and calls fd_affix, or undoes both with fd_abort.
int fd_allocfile(struct file** fpp, int* fdp_out) {
    struct lwp* const l = curlwp;
    struct proc* const p = l->l_proc;
    int fd;
    // Repeated because other LWPs of a shared table may use up the new slots before this one gets
    // back to fd_alloc.
    for (;;) {
        const int error = fd_alloc(p, 0, &fd);
        if (error == 0) break;
        if (error != ENOSPC) return error;
        fd_tryexpand(p);
    }
    auto* fp = static_cast<struct file*>(pool_cache_get(file_cache, PR_SLEEPOK));
    // file_ctor refuses when maxfiles objects exist. The number reserved above has to be released,
    // or it would stay in use with no file.
    if (fp == nullptr) {
        fd_abort(p, nullptr, static_cast<unsigned>(fd));
        return ENFILE;
    }
    KASSERT(fp->f_refs == 0);
    // A file from the cache still carries the credential of its previous opener. References change
    // hands only when the two differ.
    if (fp->f_credential != l->l_cred) {
        if (fp->f_credential != nullptr) kauth_cred_free(fp->f_credential);
        fp->f_credential = l->l_cred;
        if (fp->f_credential != nullptr) kauth_cred_hold(fp->f_credential);
    }
    // The object is not cleared between uses, so a mark left on its previous life is removed here,
    // along with the old position and access hint below.
    if ((fp->f_openflags & FILE_GC_SCAN) != 0) {
        mutex_enter(&fp->f_mutex);
        atomic_and_32(&fp->f_openflags, ~static_cast<uint32_t>(FILE_GC_SCAN));
        mutex_exit(&fp->f_mutex);
    }
    fp->f_access_hint = 0;
    fp->f_position = 0;
    *fpp = fp;
    *fdp_out = fd;
    return 0;
}

// Gives the slot its own reference on fp. No table lock is taken: the reservation made by fd_alloc
// keeps other LWPs from putting a file into this slot.
void fd_affix(struct proc* p, struct file* fp, unsigned fd) {
    struct filedesc* const fdp = p->p_fd;
    struct fdfile* const ff = fdp->fd_slots->sa_slot[fd];
    KASSERT(ff != nullptr && ff->fdf_allocated && ff->fdf_file == nullptr);
    mutex_enter(&fp->f_mutex);
    fp->f_refs++;
    mutex_exit(&fp->f_mutex);
    // The file's contents are visible before the file is.
    membar_producer();
    // From this store on, lookups by other LWPs succeed. Whatever they must not see half done, the
    // close-on-exec flag included, has to be set before.
    ff->fdf_file = fp;
}

// Undoes fd_alloc, and with a non-null fp also the taking of the file. It is not for a file that
// fd_affix has already joined: f_refs must still be 0.
void fd_abort(struct proc* p, struct file* fp, unsigned fd) {
    struct filedesc* const fdp = p->p_fd;
    if (fp != nullptr) {
        KASSERT(fp->f_refs == 0);
        pool_cache_put(file_cache, fp);
    }
    mutex_enter(&fdp->fd_mutex);
    fd_unused(fdp, fd);
    mutex_exit(&fdp->fd_mutex);
}

// ---- Close.

int fd_close(unsigned fd) {
    // The caller must hold a use on fd, from fd_getfile or use_inc, and this call consumes it. The
    // number stays reserved until users, notes and record locks are gone, and only then can
    // fd_alloc hand it out again.
    struct lwp* const l = curlwp;
    struct proc* const p = l->l_proc;
    struct filedesc* const fdp = l->l_fd;
    struct fdfile* const ff = fdp->fd_slots->sa_slot[fd];
    KASSERT(ff != nullptr && (ff->fdf_users & FDF_USERS_MASK) != 0);

    mutex_enter(&fdp->fd_mutex);
    struct file* const fp = ff->fdf_file;
    if (fp == nullptr) {
        // Another close got here first and waits for its users: leave,
        // and tell it.
        atomic_dec_32(&ff->fdf_users);
        cv_broadcast(&ff->fdf_closecv);
        mutex_exit(&fdp->fd_mutex);
        return EBADF;
    }
    // Later lookups now find no file. Those that raised the count earlier are seen in the test
    // below.
    ff->fdf_file = nullptr;
    ff->fdf_cloexec = false;
    use_dec(ff, fd_private(fdp));

    // With two other users the count goes from 3 to 2 here. FDF_CLOSING then sends each of them
    // from fd_putfile_slow into fd_close, where they find no file, lower the count and wake this
    // LWP.
    if ((ff->fdf_users & FDF_USERS_MASK) != 0) {
        atomic_or_32(&ff->fdf_users, FDF_CLOSING);
        mutex_exit(&fdp->fd_mutex);
        // Called with the lock down, as are fo_restart and VOP_ADVLOCK. The cleared fdf_file and
        // the reserved number keep the slot from being closed twice or reused meanwhile.
        if (ff->fdf_knotes.slh_first != nullptr) knote_fdclose(static_cast<int>(fd));
        // Long sleeps on the object end, so their LWPs come back through
        // fd_putfile.
        fp->f_fileops->fo_restart(fp);
        mutex_enter(&fdp->fd_mutex);
        while ((ff->fdf_users & FDF_USERS_MASK) != 0) cv_wait(&ff->fdf_closecv, &fdp->fd_mutex);
        // The record stays in the slot for the next descriptor of this number, which must not
        // start out as closing.
        atomic_and_32(&ff->fdf_users, ~FDF_CLOSING);
    } else if (ff->fdf_knotes.slh_first != nullptr) {
        // Notes on a descriptor go with it even when nobody else uses it.
        mutex_exit(&fdp->fd_mutex);
        knote_fdclose(static_cast<int>(fd));
        mutex_enter(&fdp->fd_mutex);
    }

    // POSIX record locks belong to the process and go when it closes any descriptor of the file,
    // even if others remain open. The whole range is therefore unlocked on this close, not on the
    // last one.
    if ((p->p_flag & PK_ADVLOCK) != 0 && fp->f_filetype == FTYPE_VNODE) {
        mutex_exit(&fdp->fd_mutex);
        struct flock lf;
        flock_whole_file(&lf);
        (void)VOP_ADVLOCK(static_cast<struct vnode*>(fp->f_object), p, F_UNLCK, &lf, F_POSIX);
        mutex_enter(&fdp->fd_mutex);
    }

    fd_unused(fdp, fd);
    mutex_exit(&fdp->fd_mutex);
    // The reference that fd_affix took for the slot is handed to closef, after the table lock is
    // released, since closing the object may sleep.
    return closef(fp);
}

// Drops one reference; the last one closes the object. The result is 0 for an earlier reference
// and that of fo_close for the last, and the file goes back to its cache even if fo_close fails.
int closef(struct file* fp) {
    mutex_enter(&fp->f_mutex);
    KASSERT(fp->f_refs > 0);
    if (--fp->f_refs > 0) {
        mutex_exit(&fp->f_mutex);
        return 0;
    }
    mutex_exit(&fp->f_mutex);
    // Locks of the flock kind are owned by the file object, as the fp argument shows, so they last
    // until its final reference. Those of fd_close are owned by the process.
    if ((fp->f_openflags & FILE_FLOCKED) != 0 && fp->f_filetype == FTYPE_VNODE) {
        struct flock lf;
        flock_whole_file(&lf);
        (void)VOP_ADVLOCK(static_cast<struct vnode*>(fp->f_object), fp, F_UNLCK, &lf, F_FLOCK);
    }
    int error = 0;
    if (fp->f_fileops != nullptr) error = fp->f_fileops->fo_close(fp);
    pool_cache_put(file_cache, fp);
    return error;
}

void fd_set_exclose(struct lwp* l, int fd, bool exclose) {
    struct filedesc* const fdp = l->l_fd;
    struct fdfile* const ff = fdp->fd_slots->sa_slot[fd];
    ff->fdf_cloexec = exclose;
    // A hint for the whole table: it is raised here and not lowered when the flag of one
    // descriptor is cleared. fd_closeexec uses it to skip its walk when no descriptor was ever
    // marked.
    if (exclose) fdp->fd_any_cloexec = true;
}

// ---- Duplication.

int fd_dup(struct file* fp, int minfd, int* newp, bool exclose) {
    // The new descriptor refers to the same file object, so position and open flags are shared
    // with the old one. The caller must keep fp referenced throughout.
    struct lwp* const l = curlwp;
    struct proc* const p = l->l_proc;
    for (;;) {
        const int error = fd_alloc(p, minfd, newp);
        if (error == 0) break;
        if (error != ENOSPC) return error;
        fd_tryexpand(p);
    }
    // Set while the descriptor is still half open, so that no other LWP can find the file under
    // this number with a stale flag.
    fd_set_exclose(l, *newp, exclose);
    fd_affix(p, fp, static_cast<unsigned>(*newp));
    return 0;
}

int fd_dup2(struct file* fp, unsigned newfd, int flags) {
    if ((flags & ~(O_CLOEXEC | O_NONBLOCK)) != 0) return EINVAL;
    struct lwp* const l = curlwp;
    struct proc* const p = l->l_proc;
    // Puts fp at exactly newfd, closing what is there. The array is grown until it has that slot;
    // the limit on open files is not consulted here.
    struct filedesc* const fdp = l->l_fd;
    while (newfd >= fdp->fd_slots->sa_count) fd_tryexpand(p);
    // A spare record taken before the lock: nothing is allocated under it.
    auto* spare = static_cast<struct fdfile*>(pool_cache_get(fdfile_cache, PR_SLEEPOK));

    mutex_enter(&fdp->fd_mutex);
    // fd_close has to run unlocked, and another LWP may reserve the number before the lock is
    // back, so the test is repeated. The use returned by fd_getfile is the one that fd_close
    // consumes.
    while (fd_isused(fdp, newfd)) {
        mutex_exit(&fdp->fd_mutex);
        if (fd_getfile(newfd) != nullptr) {
            (void)fd_close(newfd);
        } else {
            // Half open by another LWP: wait until it is open or released.
            (void)kpause("dup2", false, 1, nullptr);
        }
        mutex_enter(&fdp->fd_mutex);
    }
    // The array is fetched under the lock, because it may have been replaced while the loop above
    // had let go of it.
    struct fdslot_array* const sa = fdp->fd_slots;
    if (sa->sa_slot[newfd] == nullptr) {
        sa->sa_slot[newfd] = spare;
        spare = nullptr;
    }
    fd_used(fdp, newfd);
    mutex_exit(&fdp->fd_mutex);

    fd_set_exclose(l, static_cast<int>(newfd), (flags & O_CLOEXEC) != 0);
    // The flag is on the file object, so every descriptor of it sees it.
    if ((flags & O_NONBLOCK) != 0) atomic_or_32(&fp->f_openflags, FNONBLOCK);
    fd_affix(p, fp, newfd);
    // The slot already had a record, left by an earlier descriptor or built into the table, so the
    // spare was not needed.
    if (spare != nullptr) pool_cache_put(fdfile_cache, spare);
    return 0;
}

// ---- Tables: creation, fork copy, sharing, freeing, exec.

struct filedesc* fd_init(struct filedesc* fdp) {
    if (fdp == nullptr) {
        fdp = static_cast<struct filedesc*>(pool_cache_get(filedesc_cache, PR_SLEEPOK));
    } else {
        // Process 0's, before the caches exist.
        (void)filedesc_ctor(nullptr, fdp, 0);
    }
    // A table from the cache is not constructed again. This checks that fd_free, or filedesc_ctor
    // for process 0, left it empty and on its built-in array.
    KASSERT(fdp->fd_slots == &fdp->fd_builtin_array && fdp->fd_maxused == -1);
    fdp->fd_refs = 1;
    return fdp;
}

// Makes a new table for the current process's files: the records are new, the file objects are
// shared through f_refs. Close-on-exec flags are carried over, and descriptors for kernel event
// queues are left out.
struct filedesc* fd_copy(void) {
    struct lwp* const l = curlwp;
    struct filedesc* const fdp = l->l_fd;
    struct filedesc* const newfdp = fd_init(nullptr);

    mutex_enter(&fdp->fd_mutex);
    const struct fdslot_array* const sa = fdp->fd_slots;
    struct fdslot_array* newsa = &newfdp->fd_builtin_array;
    if (fdp->fd_maxused >= FD_BUILTIN_SLOTS) {
        // A table that was once large is not copied at full size. With 400 slots and 60 the
        // highest descriptor, n goes to 200 and then to 100, where it is no longer more than twice
        // 60.
        unsigned n = sa->sa_count;
        while (n >= 100 && n > 2 * static_cast<unsigned>(fdp->fd_maxused)) n /= 2;
        // Sleeping for memory with the parent's table lock held.
        newsa = slot_array_alloc(n);
        // A fresh array is all null, but the slots of the built-in records must point at the new
        // table's own records, as filedesc_ctor arranges for the built-in array.
        for (unsigned i = 0; i < FD_BUILTIN_RECORDS; i++) newsa->sa_slot[i] = builtin_record(newfdp, i);
        if (!builtin_maps(n)) {
            newfdp->fd_usedmap = fd_map_alloc(n);
            newfdp->fd_wordmap = newfdp->fd_usedmap + lower_words(n);
        }
        newfdp->fd_slots = newsa;
    }
    newfdp->fd_lowfree = fdp->fd_lowfree;
    newfdp->fd_any_cloexec = fdp->fd_any_cloexec;

    int maxused = -1;
    for (int d = 0; d <= fdp->fd_maxused; d++) {
        const struct fdfile* const ff = sa->sa_slot[d];
        struct file* const fp = ff != nullptr ? ff->fdf_file : nullptr;
        if (fp == nullptr) continue;
        if (fp->f_filetype == FTYPE_KQUEUE) {
            // A queue belongs to its process: the child's slot is free.
            if (d < newfdp->fd_lowfree) newfdp->fd_lowfree = d;
            continue;
        }
        mutex_enter(&fp->f_mutex);
        fp->f_refs++;
        mutex_exit(&fp->f_mutex);
        struct fdfile* nff = d < FD_BUILTIN_RECORDS ? builtin_record(newfdp, static_cast<unsigned>(d))
                                                     : static_cast<struct fdfile*>(pool_cache_get(fdfile_cache, PR_SLEEPOK));
        newsa->sa_slot[d] = nff;
        nff->fdf_file = fp;
        nff->fdf_cloexec = ff->fdf_cloexec;
        // fd_used expects the table lock, but nobody else can reach the new table yet. Marking the
        // descriptors one by one also builds both of its maps.
        fd_used(newfdp, static_cast<unsigned>(d));
        maxused = d;
    }
    newfdp->fd_maxused = maxused;
    mutex_exit(&fdp->fd_mutex);
    return newfdp;
}

// The two processes use one table from here on, so a descriptor opened or closed by one changes
// for the other too. The raised count also ends the plain-store treatment of fd_private.
void fd_share(struct proc* p2) {
    struct filedesc* const fdp = curlwp->l_fd;
    p2->p_fd = fdp;
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&fdp->fd_refs));
}

void fd_hold(struct lwp* l) {
    if (l->l_fd != nullptr) atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&l->l_fd->fd_refs));
}

// Drops this LWP's hold. The last holder closes the files and brings the table back to its
// constructed state, ready for the cache.
void fd_free(void) {
    struct lwp* const l = curlwp;
    struct proc* const p = l->l_proc;
    struct filedesc* const fdp = l->l_fd;
    if (fdp == nullptr) return;
    // This barrier and the one after the decrement pair up between holders: what an earlier holder
    // wrote to the table is visible to the one that takes it apart.
    membar_exit();
    if (atomic_dec_uint_nv(reinterpret_cast<volatile unsigned*>(&fdp->fd_refs)) != 0) {
        // An LWP leaves a table its process keeps; an exiting process
        // leaves one it shares with others.
        l->l_fd = nullptr;
        if (p->p_stat == SDYING) p->p_fd = nullptr;
        return;
    }
    membar_enter();

    struct fdslot_array* sa = fdp->fd_slots;
    for (unsigned d = 0; d < sa->sa_count; d++) {
        struct fdfile* const ff = sa->sa_slot[d];
        if (ff == nullptr) continue;
        struct file* const fp = ff->fdf_file;
        if (fp != nullptr) {
            // With no users and no record locks to drop, the file is closed directly. Otherwise
            // the full fd_close is needed, and since that consumes a use, one is taken for it
            // first.
            if (ff->fdf_users == 0 && !((p->p_flag & PK_ADVLOCK) != 0 && fp->f_filetype == FTYPE_VNODE)) {
                ff->fdf_file = nullptr;
                ff->fdf_cloexec = false;
                ff->fdf_allocated = false;
                (void)closef(fp);
            } else {
                use_inc(ff, fd_private(fdp));
                (void)fd_close(d);
            }
            sa = fdp->fd_slots;
        }
        KASSERT(ff->fdf_knotes.slh_first == nullptr);
        // Records beyond the built-in ones go back to their cache. The built-in ones remain in
        // their slots, as the constructed state requires.
        if (d >= FD_BUILTIN_RECORDS) {
            pool_cache_put(fdfile_cache, ff);
            sa->sa_slot[d] = nullptr;
        }
    }

    // Saved now because the array is freed below, while the size is still needed to tell whether
    // the maps were allocated and how large they are.
    const unsigned count = sa->sa_count;
    if (sa != &fdp->fd_builtin_array) {
        // Frees the current array and those that fd_tryexpand kept for lock-free readers. With the
        // count at zero there are no such readers left.
        for (struct fdslot_array* s = sa; s != nullptr;) {
            struct fdslot_array* const prev = s->sa_previous;
            slot_array_free(s);
            s = prev;
        }
        // fd_tryexpand copied these pointers out and left them in place. The records they name
        // have just gone back to the cache, so the stale copies must not survive into the table's
        // next use.
        for (unsigned i = FD_BUILTIN_RECORDS; i < FD_BUILTIN_SLOTS; i++) fdp->fd_builtin_array.sa_slot[i] = nullptr;
        fdp->fd_slots = &fdp->fd_builtin_array;
    }
    if (!builtin_maps(count)) kmem_free(fdp->fd_usedmap, map_size(count));
    if (fdp->fd_khash != nullptr) {
        kmem_free(fdp->fd_khash, (fdp->fd_khashmask + 1) * sizeof(struct fdknote_list));
        fdp->fd_khash = nullptr;
        fdp->fd_khashmask = 0;
    }
    // From here the fields get the values filedesc_ctor gives them, because the cache will not run
    // the constructor again.
    fdp->fd_kq_maxfd = -1;
    fdp->fd_maxused = -1;
    fdp->fd_lowfree = 0;
    fdp->fd_any_cloexec = false;
    memset(fdp->fd_builtin_wordmap, 0, sizeof fdp->fd_builtin_wordmap);
    memset(fdp->fd_builtin_usedmap, 0, sizeof fdp->fd_builtin_usedmap);
    fdp->fd_wordmap = fdp->fd_builtin_wordmap;
    fdp->fd_usedmap = fdp->fd_builtin_usedmap;
    for (unsigned i = 0; i < FD_BUILTIN_RECORDS; i++) {
        struct fdfile* const ff = builtin_record(fdp, i);
        KASSERT(ff->fdf_file == nullptr && ff->fdf_users == 0);
        ff->fdf_allocated = false;
        ff->fdf_cloexec = false;
    }
    l->l_fd = nullptr;
    p->p_fd = nullptr;
    if (fdp != &filedesc0) pool_cache_put(filedesc_cache, fdp);
}

void fd_closeexec(void) {
    struct lwp* const l = curlwp;
    struct proc* const p = l->l_proc;
    struct filedesc* fdp = l->l_fd;
    // An exec must not close files under others who share the table, so this process moves to a
    // copy. The copy is made before fd_free, which clears l_fd and drops the hold that fd_copy
    // reads through.
    if (fdp->fd_refs > 1) {
        struct filedesc* const copy = fd_copy();
        fd_free();
        p->p_fd = copy;
        l->l_fd = copy;
        fdp = copy;
    }
    if (!fdp->fd_any_cloexec) return;
    // Lowered before the walk, as the descriptors that carry the flag are about to be closed.
    fdp->fd_any_cloexec = false;
    for (int d = 0; d <= fdp->fd_maxused; d++) {
        struct fdfile* const ff = fdp->fd_slots->sa_slot[d];
        if (ff == nullptr || ff->fdf_file == nullptr || !ff->fdf_cloexec) continue;
        use_inc(ff, fd_private(fdp));
        (void)fd_close(static_cast<unsigned>(d));
    }
}

// ---- Cloning devices and the descriptor device.

int fd_clone(struct file* fp, unsigned fd, int flag, const struct fileops* fops, void* data) {
    // Turns the file and descriptor from fd_allocfile into an open device. E_MOVE_OPEN is no
    // failure: with the number left in l_dupfd it tells the opener to have fd_dupopen move the
    // file to its final descriptor.
    struct lwp* const l = curlwp;
    // A cached file keeps its last opener's flags: replace them, or a
    // clone could start non-blocking or append-only.
    fp->f_openflags = (fp->f_openflags & ~static_cast<uint32_t>(FMASK)) | (static_cast<uint32_t>(flag) & FMASK);
    fd_set_exclose(l, static_cast<int>(fd), (flag & O_CLOEXEC) != 0);
    fp->f_filetype = FTYPE_DEVICE;
    fp->f_object = data;
    fp->f_fileops = fops;
    l->l_dupfd = static_cast<int>(fd);
    // Last, because it makes the file visible: type, object and operations must be in place before
    // another LWP can look it up.
    fd_affix(l->l_proc, fp, fd);
    return E_MOVE_OPEN;
}

int fd_dupopen(int old, int* newp, int mode, int error) {
    // Finishes an open that ended in one of the two special codes; any other code is handed back
    // as it came. The new descriptor takes over the close-on-exec flag of the old.
    if (old < 0) return EBADF;
    const unsigned ofd = static_cast<unsigned>(old);
    struct file* const fp = fd_getfile(ofd);
    if (fp == nullptr) return EBADF;
    const bool cloexec = curlwp->l_fd->fd_slots->sa_slot[ofd]->fdf_cloexec;
    switch (error) {
    case E_DUP_OPEN:
        // The access asked for must be part of what the file was opened with. Reading and writing
        // asked of a file opened for reading leaves FWRITE over, hence EACCES.
        if ((static_cast<uint32_t>(mode) & (FREAD | FWRITE) & ~fp->f_openflags) != 0)
            error = EACCES;
        else
            error = fd_dup(fp, 0, newp, cloexec);
        break;
    case E_MOVE_OPEN:
        error = fd_dup(fp, 0, newp, cloexec);
        // The move is a duplication followed by a close. fd_close consumes the use taken by
        // fd_getfile, so this path returns without fd_putfile.
        if (error == 0) {
            (void)fd_close(ofd);
            return 0;
        }
        break;
    default: break;
    }
    fd_putfile(ofd);
    return error;
}

// Opens nothing itself: it leaves the descriptor number in l_dupfd for fd_dupopen to duplicate.
// The number is the device's minor, kept in two pieces: a dev of 0x100005 gives 0x5 and 0x100, so
// 0x105 or 261.
int filedescopen(dev_t dev, int, int, struct lwp* l) {
    l->l_dupfd = static_cast<int>((dev & 0xff) | ((dev >> 12) & 0xfff00));
    return E_DUP_OPEN;
}

// ---- Owner of I/O signals.

int fsetown(int* owner, unsigned long cmd, const void* data) {
    // An owner above 0 is a process, below 0 a process group with its sign changed, and 0 is
    // nobody. *owner is written only after the checks have passed.
    int v = *static_cast<const int*>(data);
    // This command passes the group as a positive number, so 42 is stored as -42, and a negative
    // argument is refused.
    if (cmd == FOWN_TIOCSPGRP) {
        if (v < 0) return EINVAL;
        v = -v;
    } else if (v > 0) {
        // Checks that the process exists now; it is not pinned and may exit later. fownsignal
        // therefore looks the number up again.
        mutex_enter(proc_lock);
        struct proc* const p = proc_find(v);
        mutex_exit(proc_lock);
        if (p == nullptr) return ESRCH;
    }
    // Reached by groups in either notation: the group has to belong to the caller's session.
    if (v < 0) {
        const int error = pgid_in_session(curlwp->l_proc, -v);
        if (error != 0) return error;
    }
    *owner = v;
    return 0;
}

// The reverse of fsetown: a stored -42 is reported as 42 to the terminal command and as -42 to the
// others.
int fgetown(int owner, unsigned long cmd, void* data) {
    *static_cast<int*>(data) = cmd == FOWN_TIOCGPGRP ? -owner : owner;
    return 0;
}

void fownsignal(int owner, int signo, int code, int band, void* fdescdata) {
    if (owner == 0) return;
    ksiginfo_t ksi;
    memset(&ksi, 0, sizeof ksi);
    ksi.ksi_signo = signo;
    ksi.ksi_code = code;
    ksi.ksi_band = band;
    // Held from the lookup to the delivery, so that the process or the group's member list cannot
    // go away in between. An owner that no longer exists is passed over quietly.
    mutex_enter(proc_lock);
    if (owner > 0) {
        struct proc* const p = proc_find(owner);
        if (p != nullptr) kpsignal(p, &ksi, fdescdata);
    } else {
        struct pgrp* const pg = pgrp_find(-owner);
        if (pg != nullptr) {
            for (struct proc* p : pgrp_members(pg->pg_members))
                kpsignal(p, &ksi, fdescdata);
        }
    }
    mutex_exit(proc_lock);
}

// ---- Stub operations.

int fbadop_read(struct file*, off_t*, struct uio*, kauth_cred_t, int) { return EOPNOTSUPP; }
int fbadop_write(struct file*, off_t*, struct uio*, kauth_cred_t, int) { return EOPNOTSUPP; }
int fbadop_ioctl(struct file*, unsigned long, void*) { return EOPNOTSUPP; }
int fbadop_stat(struct file*, struct stat*) { return EOPNOTSUPP; }
int fbadop_close(struct file*) { return EOPNOTSUPP; }
// F_SETFL succeeds with nothing to do, so changing the flags of such a file does not fail; other
// commands are refused.
int fnullop_fcntl(struct file*, unsigned int com, void*) { return com == F_SETFL ? 0 : EOPNOTSUPP; }
int fnullop_poll(struct file*, int) { return 0; }
int fnullop_kqfilter(struct file*, struct knote*) { return EOPNOTSUPP; }
// fd_close calls fo_restart without testing for null, so a file type with no sleepers to wake
// still needs an entry in its table.
void fnullop_restart(struct file*) {}

int fd_file_mmap(struct file* fp, int64_t* offp, vsize_t size, vm_prot_t prot, int* flagsp, int* advicep,
                 struct uvm_object** uobjp, vm_prot_t* maxprotp) {
    // The one slot besides f_fileops itself that is tested here: a file type may leave fo_mmap
    // empty, and mapping it then gives ENODEV.
    if (fp->f_fileops->fo_mmap == nullptr) return ENODEV;
    return fp->f_fileops->fo_mmap(fp, offp, size, prot, flagsp, advicep, uobjp, maxprotp);
}

// ---- Placeholders for the socket layer.

struct file* fgetdummy(void) {
    // Bypasses file_cache, so the object is neither counted in nfiles nor on the list of files.
    // The allocation does not wait, and the result can be null.
    auto* fp = static_cast<struct file*>(kmem_zalloc(sizeof(struct file), KM_NONBLOCK));
    if (fp != nullptr) mutex_init(&fp->f_mutex, MUTEX_DEFAULT, SPL_NONE);
    return fp;
}

// Takes only what fgetdummy returned: a file from file_cache would have to go back through closef
// or fd_abort instead.
void fputdummy(struct file* fp) {
    mutex_destroy(&fp->f_mutex);
    kmem_free(fp, sizeof(struct file));
}

// ---- Start-up.

void fd_sys_init(void) {
    // The lock comes before the caches, because file_ctor takes it. Until the caches exist,
    // fd_init can serve only a table passed in by its caller.
    mutex_init(&filelist_lock, MUTEX_DEFAULT, SPL_NONE);
    file_cache = pool_cache_init(sizeof(struct file), COHERENCY_UNIT, 0, 0, "file", nullptr, SPL_NONE, file_ctor,
                                 file_dtor, nullptr);
    fdfile_cache = pool_cache_init(sizeof(struct fdfile), COHERENCY_UNIT, 0, 0, "fdfile", nullptr, SPL_NONE,
                                   fdfile_ctor, fdfile_dtor, nullptr);
    filedesc_cache = pool_cache_init(sizeof(struct filedesc), COHERENCY_UNIT, 0, 0, "filedesc", nullptr, SPL_NONE,
                                     filedesc_ctor, filedesc_dtor, nullptr);
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "file",
                         "System open file table", sysctl_kern_file, 0, nullptr, 0, 1, 15, SYSCTL_PATH_END);
    (void)sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_STRUCT, "file2",
                         "System open file table", sysctl_kern_file2, 0, nullptr, 0, 1, 77, SYSCTL_PATH_END);
}

}  // extern "C"

// ---- The kern.file and kern.file2 listings.

namespace {

// Kernel addresses go only to callers allowed to read the private nodes.
bool addresses_for(struct lwp* l) {
    // A null l is accepted without a check and gets the addresses.
    return l == nullptr || kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_SYSCTL, KAUTH_REQ_SYSTEM_SYSCTL_PRVT,
                                                  nullptr, nullptr, nullptr) == 0;
}

uint64_t addr(const void* a, bool addresses) {
    return addresses ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a)) : 0;
}

// Clears every file's mark (the counter wrapped).
void sysctl_file_marker_reset(void) {
    // The mark 0 belongs to a file not yet listed. filelist_lock keeps the list steady while the
    // marks are cleared.
    mutex_enter(&filelist_lock);
    for (struct file* fp : file_list(filehead)) fp->f_sysctl_mark = 0;
    mutex_exit(&filelist_lock);
}

void sysctl_file_marker_next(void) {
    // A new value makes the marks of the last walk stale in one step, without visiting the files.
    // After 0xffffffff the counter becomes 0, so the marks are cleared and it moves on to 1;
    // otherwise marks from long ago would match again and hide files. Both callers hold
    // sysctl_file_marker_lock.
    if (++sysctl_file_marker == 0) {
        sysctl_file_marker_reset();
        ++sysctl_file_marker;
    }
}

// Calls fn (p, fdp) for every process the caller may see the open files
// of (all, or only pid when pid > 0), with fd_mutex of its table held and
// proc_lock dropped; fn's non-zero result ends the walk and is returned.
template <typename Fn>
int walk_tables(struct lwp* l, int pid, Fn fn) {
    int error = 0;
    mutex_enter(proc_lock);
    struct proc* next;
    for (struct proc* p = allproc_head; p != nullptr && error == 0; p = next) {
        next = proc_list::next(p);
        // Marker entries are not real processes, and one in state SIDL is still being created.
        if ((p->p_flag & PK_MARKER) != 0 || p->p_stat == SIDL) continue;
        if (pid > 0 && p->p_pid != pid) continue;
        mutex_enter(p->p_lock);
        const bool visible =
            kauth_authorize_process(l != nullptr ? l->l_cred : nullptr, KAUTH_PROCESS_CANSEE, p,
                                    reinterpret_cast<void*>(KAUTH_REQ_PROCESS_CANSEE_OPENFILES), nullptr, nullptr) == 0;
        mutex_exit(p->p_lock);
        // Only tried, not waited for, because proc_lock is held. A process whose p_reflock is not
        // to be had at once is left out of the listing.
        if (!visible || !rw_tryenter(&p->p_reflock, RW_READER)) continue;
        mutex_exit(proc_lock);
        struct filedesc* const fdp = p->p_fd;
        if (fdp != nullptr) {
            mutex_enter(&fdp->fd_mutex);
            error = fn(p, fdp);
            mutex_exit(&fdp->fd_mutex);
        }
        mutex_enter(proc_lock);
        // The list may have changed while proc_lock was down, so the successor found earlier
        // cannot be used. p itself is still held by p_reflock, which is released only after its
        // successor has been read.
        next = proc_list::next(p);
        rw_exit(&p->p_reflock);
    }
    mutex_exit(proc_lock);
    return error;
}

int sysctl_kern_file_impl(SYSCTLFN_ARGS) {
    if (oldlenp == nullptr) return EINVAL;
    // With no buffer the answer is an estimate of the size, with room for ten more files than now
    // exist, since files may be opened before the real call.
    if (oldp == nullptr) {
        *oldlenp = sizeof(uint32_t) + (nfiles + 10) * sizeof(struct file);
        return 0;
    }
    if (*oldlenp < sizeof(uint32_t)) {
        *oldlenp = 0;
        return 0;
    }
    const bool addresses = addresses_for(l);
    char* where = static_cast<char*>(oldp);
    size_t left = *oldlenp;

    // The sysctl lock is let go for the walk and its copying, and taken again before the return,
    // as the caller expects to hold it still.
    sysctl_unlock();
    const auto head = static_cast<uint32_t>(addr(file_list(filehead).first(), addresses));
    int error = sysctl_copyout(l, &head, where, sizeof head);
    if (error == 0) {
        where += sizeof head;
        left -= sizeof head;
        // The marks are kept in the files themselves, so two listings at once would hide files
        // from each other.
        mutex_enter(&sysctl_file_marker_lock);
        error = walk_tables(l, 0, [&](struct proc*, struct filedesc* fdp) -> int {
            for (int d = 0; d <= fdp->fd_maxused; d++) {
                const struct fdfile* const ff = fdp->fd_slots->sa_slot[d];
                struct file* const fp = ff != nullptr ? ff->fdf_file : nullptr;
                // A file open under several descriptors or in several processes is met repeatedly;
                // the mark lets it through once.
                if (fp == nullptr || fp->f_refs == 0 || fp->f_sysctl_mark == sysctl_file_marker) continue;
                // A full buffer ends the walk with ENOMEM, yet the records already copied stand
                // and *oldlenp reports their length.
                if (left < sizeof(struct file)) return ENOMEM;
                struct file copy;
                // The copy is taken under f_mutex for a consistent picture, and the lock is
                // released before the data goes out.
                mutex_enter(&fp->f_mutex);
                memcpy(&copy, fp, sizeof copy);
                mutex_exit(&fp->f_mutex);
                // The walk's own mark changes with every listing: it is
                // bookkeeping of this walk, not state of the file.
                copy.f_sysctl_mark = 0;
                // Kernel pointers are blanked in the copy, not in the file: credential,
                // operations, object, list links, the lock's contents and the collector's link.
                if (!addresses) {
                    copy.f_credential = nullptr;
                    copy.f_fileops = nullptr;
                    copy.f_object = nullptr;
                    file_list::init_entry(&copy);
                    memset(&copy.f_mutex, 0, sizeof copy.f_mutex);
                    copy.f_gc_link = nullptr;
                }
                const int e = sysctl_copyout(l, &copy, where, sizeof copy);
                if (e != 0) return e;
                where += sizeof copy;
                left -= sizeof copy;
                fp->f_sysctl_mark = sysctl_file_marker;
            }
            return 0;
        });
        // Runs after a failed walk as well, so files marked before the error show up again in the
        // next listing.
        sysctl_file_marker_next();
        mutex_exit(&sysctl_file_marker_lock);
    }
    sysctl_relock();
    *oldlenp = static_cast<size_t>(where - static_cast<char*>(oldp));
    return error;
}

// A kern.file2 record: little-endian, fixed widths, an external format.
struct file_info_record {
    uint64_t ki_fileaddr;
    uint32_t ki_flag;
    uint32_t ki_iflags;
    uint32_t ki_ftype;
    uint32_t ki_count;
    uint32_t ki_msgcount;
    uint32_t ki_usecount;
    uint64_t ki_fucred;
    uint32_t ki_fuid;
    uint32_t ki_fgid;
    uint64_t ki_fops;
    uint64_t ki_foffset;
    uint64_t ki_fdata;
    uint64_t ki_vun;
    uint64_t ki_vsize;
    uint32_t ki_vtype;
    uint32_t ki_vtag;
    uint64_t ki_vdata;
    uint32_t ki_pid;
    uint32_t ki_fd;
    uint32_t ki_ofileflags;
    uint32_t ki_pad;
};
// Readers depend on these offsets, so a field may not move. The members are ordered to leave no
// gaps, and ki_pad fills the last 4 bytes from 116 to 120.
static_assert(sizeof(struct file_info_record) == 120, "kern.file2 record");
static_assert(offsetof(struct file_info_record, ki_usecount) == 28 && offsetof(struct file_info_record, ki_fucred) == 32);
static_assert(offsetof(struct file_info_record, ki_fops) == 48 && offsetof(struct file_info_record, ki_vun) == 72);
static_assert(offsetof(struct file_info_record, ki_vtype) == 88 && offsetof(struct file_info_record, ki_vdata) == 96);
static_assert(offsetof(struct file_info_record, ki_pid) == 104 && offsetof(struct file_info_record, ki_ofileflags) == 112);

// Lists each file once, by means of the mark.
constexpr int KERN_FILE_BYFILE = 1;
// Lists each descriptor, so a shared file appears repeatedly. The argument is a process id; 0 and
// -1 both mean all visible processes.
constexpr int KERN_FILE_BYPID = 2;

void fill_file2(struct file_info_record* r, struct file* fp, const struct fdfile* ff, struct proc* p, int d,
                bool addresses) {
    // Clears the padding and the fields not filled below, which would otherwise carry old stack
    // contents out to the caller.
    memset(r, 0, sizeof *r);
    r->ki_fileaddr = addr(fp, addresses);
    r->ki_flag = fp->f_openflags;
    r->ki_ftype = fp->f_filetype;
    r->ki_count = fp->f_refs;
    r->ki_msgcount = fp->f_inflight;
    r->ki_usecount = ff->fdf_users;
    r->ki_fucred = addr(fp->f_credential, addresses);
    if (fp->f_credential != nullptr) {
        r->ki_fuid = kauth_cred_geteuid(fp->f_credential);
        r->ki_fgid = kauth_cred_getegid(fp->f_credential);
    }
    r->ki_fops = addr(fp->f_fileops, addresses);
    r->ki_foffset = static_cast<uint64_t>(fp->f_position);
    r->ki_fdata = addr(fp->f_object, addresses);
    // The vnode fields stay 0 for other kinds of file.
    if (fp->f_filetype == FTYPE_VNODE && fp->f_object != nullptr) {
        const auto* vp = static_cast<const struct vnode*>(fp->f_object);
        r->ki_vun = addr(vp->v_un.vu_socket, addresses);
        r->ki_vsize = static_cast<uint64_t>(vp->v_size);
        r->ki_vtype = static_cast<uint32_t>(vp->v_type);
        r->ki_vtag = static_cast<uint32_t>(vp->v_tag);
        r->ki_vdata = addr(vp->v_data, addresses);
    }
    r->ki_pid = static_cast<uint32_t>(p->p_pid);
    r->ki_fd = static_cast<uint32_t>(d);
    r->ki_ofileflags = ff->fdf_cloexec ? 1 : 0;
}

int sysctl_kern_file2_impl(SYSCTLFN_ARGS) {
    if (namelen == 1 && name[0] == CTL_QUERY) return sysctl_query(SYSCTLFN_CALL(rnode));
    // The four name parts are the operation, its argument, the element size and the greatest
    // number of elements.
    if (namelen != 4 || oldlenp == nullptr) return EINVAL;
    const int op = name[0], arg = name[1], elem_size = name[2];
    int elem_count = name[3];
    if (op == KERN_FILE_BYFILE) {
        if (arg != 0) return EINVAL;
    } else if (op == KERN_FILE_BYPID) {
        if (arg < -1) return EINVAL;
    } else {
        return EINVAL;
    }
    if (elem_size < 1 || elem_count < 0) return EINVAL;

    const bool addresses = addresses_for(l);
    char* where = static_cast<char*>(oldp);
    size_t left = where != nullptr ? *oldlenp : 0;
    size_t needed = 0;
    const auto esize = static_cast<size_t>(elem_size);
    // The caller's element size is the stride, whatever the record's own size. With 80 just the
    // first 80 bytes are copied; with 128 the 120 bytes of the record are, and the last 8 are left
    // untouched.
    const size_t copylen = esize < sizeof(struct file_info_record) ? esize : sizeof(struct file_info_record);

    sysctl_unlock();
    mutex_enter(&sysctl_file_marker_lock);
    // Called with fdp->fd_mutex held, which it drops around each copy; a
    // lambda's REQUIRES is matched to the wrong argument, so not analysed.
    const int error = walk_tables(l, op == KERN_FILE_BYPID ? arg : 0,
                                  [&](struct proc* p, struct filedesc* fdp) NO_THREAD_SAFETY_ANALYSIS -> int {
        for (int d = 0; d <= fdp->fd_maxused; d++) {
            const struct fdfile* const ff = fdp->fd_slots->sa_slot[d];
            struct file* const fp = ff != nullptr ? ff->fdf_file : nullptr;
            if (fp == nullptr) continue;
            if (op == KERN_FILE_BYFILE) {
                // Marked before it is known whether the record fits, so that the file adds to
                // needed just once.
                if (fp->f_refs == 0 || fp->f_sysctl_mark == sysctl_file_marker) continue;
                fp->f_sysctl_mark = sysctl_file_marker;
            }
            needed += esize;
            // An element that does not fit is skipped, not an error: the walk goes on, and the
            // call returns what was copied.
            if (where == nullptr || left < esize || elem_count <= 0) continue;
            struct file_info_record r;
            mutex_enter(&fp->f_mutex);
            fill_file2(&r, fp, ff, p, d, addresses);
            mutex_exit(&fp->f_mutex);
            // The table may change while the lock is down; the walk goes
            // on from the next number in the array then current.
            mutex_exit(&fdp->fd_mutex);
            const int e = sysctl_copyout(l, &r, where, copylen);
            // Taken again before the error is looked at, because walk_tables unlocks it after
            // either result.
            mutex_enter(&fdp->fd_mutex);
            if (e != 0) return e;
            where += esize;
            left -= esize;
            // The largest int means no limit on the count, so it is not used up.
            if (elem_count != 0x7fffffff) elem_count--;
        }
        return 0;
    });
    if (op == KERN_FILE_BYFILE) sysctl_file_marker_next();
    mutex_exit(&sysctl_file_marker_lock);
    sysctl_relock();
    if (error != 0) return error;
    // A call without a buffer reports the space needed plus ten spare elements; a call with one
    // reports the bytes stepped over, in whole elements.
    if (oldp == nullptr)
        *oldlenp = needed + 10 * esize;
    else
        *oldlenp = static_cast<size_t>(where - static_cast<char*>(oldp));
    return 0;
}

int sysctl_kern_file(SYSCTLFN_ARGS) { return sysctl_kern_file_impl(SYSCTLFN_CALL(rnode)); }
int sysctl_kern_file2(SYSCTLFN_ARGS) { return sysctl_kern_file2_impl(SYSCTLFN_CALL(rnode)); }

}  // namespace

extern "C" {
int fd_sysctl_file(SYSCTLFN_ARGS) { return sysctl_kern_file(SYSCTLFN_CALL(rnode)); }
int fd_sysctl_file2(SYSCTLFN_ARGS) { return sysctl_kern_file2(SYSCTLFN_CALL(rnode)); }
}
