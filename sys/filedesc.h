// A process's descriptor table (`struct filedesc`) with its slot records
// and slot arrays, and the routines every descriptor user goes through.
// Also the process's working directories: current, root (chroot) and
// emulation root, with its file-creation mask; shared between processes
// that fork with shared directories, and the upward walk that turns a
// directory back into a path.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/cpu.h>
#include <machine/types.h>

#include "sys/condvar.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/rwlock.h"
#include "sys/syscallarg.h"

struct file;
struct fileops;
struct knote;
struct lwp;
struct proc;
struct socket;
struct vnode;
typedef uint64_t dev_t;  // as sys/conf.h

// Sizes of the table: records 0-5 live inside it, the first slot array
// has 20 slots, the first growth makes 50, later ones double.  The
// built-in bitmaps cover 1024 descriptors (32 words of 32 bits).
#define FD_BUILTIN_RECORDS 6
#define FD_BUILTIN_SLOTS 20
#define FD_FIRST_GROWTH 50
#define FD_MAP_SHIFT 5  // descriptors per bitmap word: 1 << FD_MAP_SHIFT
#define FD_MAP_BITS 32
#define FD_BUILTIN_MAPWORDS 32
#define FD_BUILTIN_DESCRIPTORS (FD_BUILTIN_MAPWORDS * FD_MAP_BITS)

// fdf_users: the count of LWPs between fd_getfile and fd_putfile in the
// low 31 bits; FDF_CLOSING while a close waits for them to leave.
#define FDF_CLOSING 0x80000000u
#define FDF_USERS_MASK 0x7fffffffu

// Results of a device open asking the open path to duplicate (filedescopen)
// or move (fd_clone) the descriptor in the LWP's l_dupfd.  Never reach
// user programs.
#define E_DUP_OPEN (-5)
#define E_MOVE_OPEN (-6)

// Head of a list of knotes chained through kn_link (a descriptor's own
// list, or a bucket of fd_khash).
struct fdknote_list {
    struct knote* slh_first;
};

// One descriptor's slot record.  fdf_file and fdf_users are read without
// the table lock; fdf_file, fdf_allocated and fdf_cloexec change under
// fd_mutex (fdf_cloexec also by its own LWP through fd_set_exclose).
struct fdfile {
    bool fdf_cloexec;
    bool fdf_allocated;          // reserved: from allocation to close, also half open
    volatile uint32_t fdf_users;  // FDF_CLOSING | count
    struct file* volatile fdf_file;
    struct fdknote_list fdf_knotes;
    kcondvar_t fdf_closecv;  // "fdclose": a closer waits for the users to drain
};

// A slot array: sa_count slots, each null or a record.  The built-in one
// has exactly FD_BUILTIN_SLOTS; a grown one is a single kmem block of
// sa_count + 2 words whose slots run on past the declared bound.
// sa_previous keeps a replaced array alive for lock-free readers while
// the table is shared (freed by fd_free).
struct fdslot_array {
    uint32_t sa_count;
    struct fdslot_array* sa_previous;
    struct fdfile* sa_slot[FD_BUILTIN_SLOTS];
};

// A built-in record alone in its 64-byte cell, so users of different
// descriptors do not share a cache line.
struct fdfile_cell {
    struct fdfile fc_record;
    char fc_pad[64 - sizeof(struct fdfile)];
};
static_assert(sizeof(struct fdfile_cell) == 64, "built-in record cell");

// The per-process descriptor table.  fd_mutex guards the bitmaps,
// fd_maxused, fd_lowfree, fd_any_cloexec, the knote fields and writes of
// fd_slots and of its slots; fd_slots and the slots are read without it.
// fd_refs changes atomically.
struct filedesc {
    struct fdfile_cell fd_builtin_records[FD_BUILTIN_RECORDS];
    kmutex_t fd_mutex;
    struct fdslot_array* fd_slots;
    uint32_t* fd_wordmap;  // bit w: lower word w is all ones
    uint32_t* fd_usedmap;  // bit d: descriptor d allocated
    struct fdknote_list* fd_khash;
    int fd_kq_maxfd;
    int fd_maxused;
    int fd_refs;  // one per LWP using the table, plus sharers and scans
    uint32_t fd_khashmask;
    int fd_lowfree;
    bool fd_any_cloexec;
    struct fdslot_array fd_builtin_array;
    uint32_t fd_builtin_wordmap[1];
    uint32_t fd_builtin_usedmap[FD_BUILTIN_MAPWORDS];
};

// dirs_lock guards the three pointers and file_mask: shared while they are
// read or copied, exclusive while they are replaced.  share_count changes
// only atomically.
struct cwdinfo {
    struct vnode* cwd_dir;   // referenced
    struct vnode* root_dir;  // referenced, or null for the system root
    struct vnode* emul_dir;  // referenced, or null
    krwlock_t dirs_lock;
    uint16_t file_mask;
    uint32_t share_count;
};

// getcwd_common flags: check search (and read) permission on the way up.
#define GETCWD_CHECK_ACCESS 0x0001

// __getcwd's largest buffer; vn_isunder's level limit.
#define MAX_GETCWD_BUF 4096
#define MAX_ISUNDER_LEVELS 512

struct sys___getcwd_args {
    syscallarg(char*) bufp;
    syscallarg(size_t) length;
};

extern "C" {
// ---- Descriptor tables.  "Current" is the calling LWP's table (l_fd)
// and process; descriptor numbers are unsigned.

// The open file at fd with its use count raised, or NULL (out of range, no
// record, free, half open or closing).  Pair with exactly one fd_putfile
// (fd), or with fd_close (fd), which consumes it.  Never sleeps.
//
// Inline for a table that only the calling LWP holds (fd_refs 1): nobody
// else can look up or close, so the count changes with plain stores.  The
// rest is in kern/kern_descrip.cpp.
struct file* fd_getfile_slow(unsigned fd);
void fd_putfile_slow(unsigned fd);
inline struct file* fd_getfile(unsigned fd) {
    struct filedesc* const fdp = curlwp->l_fd;
    const struct fdslot_array* const sa = fdp->fd_slots;
    if (__builtin_expect(fdp->fd_refs != 1, 0)) return fd_getfile_slow(fd);
    if (fd >= sa->sa_count) return nullptr;
    struct fdfile* const ff = sa->sa_slot[fd];
    if (ff == nullptr) return nullptr;
    struct file* const fp = ff->fdf_file;
    if (fp != nullptr) ff->fdf_users = ff->fdf_users + 1;
    return fp;
}
inline void fd_putfile(unsigned fd) {
    struct filedesc* const fdp = curlwp->l_fd;
    struct fdfile* const ff = fdp->fd_slots->sa_slot[fd];
    const uint32_t users = ff->fdf_users;
    if (__builtin_expect(fdp->fd_refs != 1 || (users & FDF_CLOSING) != 0, 0)) {
        fd_putfile_slow(fd);
        return;
    }
    ff->fdf_users = users - 1;
}
static inline void fd_putvnode(unsigned fd) { fd_putfile(fd); }
static inline void fd_putsock(unsigned fd) { fd_putfile(fd); }
// 0 with *fpp and the use count held; EBADF (not open, or a revoked
// vnode), EINVAL (not a vnode file).
[[nodiscard]] int fd_getvnode(unsigned fd, struct file** fpp);
// 0, EBADF or ENOTSOCK; *fpp is written even on failure.
[[nodiscard]] int fd_getsock1(unsigned fd, struct socket** sop, struct file** fpp);
[[nodiscard]] int fd_getsock(unsigned fd, struct socket** sop);
// The file at fd in p's table with f_refs raised (drop with closef), or
// NULL.  Takes p's table lock.
struct file* fd_getfile2(struct proc* p, unsigned fd);

// Reserves the lowest free descriptor of the current process and a fresh
// file object (offset 0, caller's credential); finish with fd_affix or
// fd_abort.  0, EMFILE or ENFILE.  May sleep.
[[nodiscard]] int fd_allocfile(struct file** fpp, int* fdp);
// Reserves the lowest free descriptor >= minfd of p: 0, ENOSPC (grow with
// fd_tryexpand and retry) or EMFILE.  May sleep.
[[nodiscard]] int fd_alloc(struct proc* p, int minfd, int* fdp);
// Grows p's slot array one step (20 -> 50 -> 100 -> ...).  May sleep.
void fd_tryexpand(struct proc* p);
// Installs fp at reserved descriptor fd (one more f_refs): now visible.
void fd_affix(struct proc* p, struct file* fp, unsigned fd);
// Undoes a reservation; fp, when given, is an unused object from
// fd_allocfile and goes back to the cache.
void fd_abort(struct proc* p, struct file* fp, unsigned fd);
// fp also at the lowest free descriptor >= minfd (growing as needed).
[[nodiscard]] int fd_dup(struct file* fp, int minfd, int* newp, bool exclose);
// fp at exactly newfd, closing what is there; flags O_CLOEXEC and
// O_NONBLOCK only (else EINVAL).  newfd is bounded by the caller.
[[nodiscard]] int fd_dup2(struct file* fp, unsigned newfd, int flags);
// Closes fd; the caller holds its use count from fd_getfile.  Waits for
// other users to leave.  The close slot's result, or EBADF when another
// close got there first.
int fd_close(unsigned fd);
// Drops one f_refs reference; the last calls the close slot (its result)
// and returns the object to the cache.
int closef(struct file* fp);
void fd_set_exclose(struct lwp* l, int fd, bool exclose);

// A table with fd_refs 1: fdp initialised in place (process 0's), or a
// new one.
struct filedesc* fd_init(struct filedesc* fdp);
// A copy of the current table (fork); kqueue descriptors are left out.
struct filedesc* fd_copy(void);
// p2 shares the current LWP's table; fd_hold adds a holder of l's table.
void fd_share(struct proc* p2);
void fd_hold(struct lwp* l);
// Drops the current LWP's hold; the last closes everything and frees it.
void fd_free(void);
// At exec: a private table, then every close-on-exec descriptor closed.
void fd_closeexec(void);

// A cloning device's open hands its instance out through fd: returns
// E_MOVE_OPEN for the open path.
int fd_clone(struct file* fp, unsigned fd, int flag, const struct fileops* fops, void* data);
// The open path's follow-up to E_DUP_OPEN / E_MOVE_OPEN (error) for the
// descriptor old: the new descriptor in *newp.
[[nodiscard]] int fd_dupopen(int old, int* newp, int mode, int error);
// The descriptor device's open: E_DUP_OPEN with l_dupfd = the minor.
int filedescopen(dev_t dev, int mode, int type, struct lwp* l);

// Start-up: pool caches "file", "fdfile", "filedesc", kern.file and
// kern.file2.
void fd_sys_init(void);
// Process 0's table.
extern struct filedesc filedesc0;

// ---- Working directories.
// Process 0's record: no directories, mask 022.
extern struct cwdinfo cwdi0;

// Creates the record cache (start-up).
void cwd_sys_init(void);
// A private copy of the current process's record (fork without sharing).
struct cwdinfo* cwdinit(void);
// p2 shares the current process's record.
void cwdshare(struct proc* p2);
// p (the current process) gets a private record if its own is shared.
void cwdunshare(struct proc* p);
// Drops a reference; the last releases the directories and the record.
void cwdfree(struct cwdinfo* cwdi);
// At exec: private record, emulation root released.
void cwdexec(struct proc* p);

// The walk up from lvp to rvp (null: l's process root, else rootvnode).
// With bpp, the path is prepended before *bpp, which is left at its first
// byte; bufp is the buffer's start.  May sleep; holds one vnode lock at a
// time.
[[nodiscard]] int getcwd_common(struct vnode* lvp, struct vnode* rvp, char** bpp, char* bufp, int limit,
                                int flags, struct lwp* l);
// 1 when dvp lies at or under rvp.
int vn_isunder(struct vnode* dvp, struct vnode* rvp, struct lwp* l);
// 1 when p1's root lies at or under l's process's root.
int proc_isunder(struct proc* p1, struct lwp* l);
// A path for vp at the start of path (len bytes).
[[nodiscard]] int vnode_to_path(char* path, size_t len, struct vnode* vp, struct lwp* curl, struct proc* p);
// The current directory's path; its length, NUL included, in *retval.
[[nodiscard]] int sys___getcwd(struct lwp* l, const struct sys___getcwd_args* uap, register_t* retval);
}
