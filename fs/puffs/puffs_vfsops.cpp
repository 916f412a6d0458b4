// puffs mounts: the argument record and its checks, binding the server's
// putter channel, start, polite and forced unmount, the root, statistics,
// sync, file handles, extended-attribute control and the module.

#include <machine/atomic.h>

#include "fs/puffs/puffs_sys.h"
#include "kern/kern_module_standin.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/ilist.h"
#include "sys/kmem.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_vnode.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace {

constexpr size_t FID_HDR = 4;  // struct fid's length word and reserved word
constexpr size_t FHANDLE_MAX = 1024;
// Both limits count the server's bytes alone, without the four-byte header, so check_fhsize adds
// FID_HDR back before comparing them with the full length.
constexpr size_t NFSV2_FHMAX = 28, NFSV3_FHMAX = 60;
// Sizes and blocks in 512-byte units, as the server reports them.
constexpr int PUFFS_BSHIFT = 9;
constexpr uint32_t PUFFS_IOSIZE = 512;

// A server's result the caller may see: anything outside the error
// numbers is a protocol fault, reported to the server under the
// routine's name.
int checkerr(struct puffs_mountinfo* pmp, int error, const char* who) {
    // Results inside the accepted range, 0 included, pass through unchanged. Anything else becomes
    // EPROTO, so a caller up the stack can't be handed a number it would not recognise as an
    // errno.
    if (PUFFS_ERRNO_OK(error)) return error;
    puffs_senderr(pmp, ERRKIND_GENERIC, error, who, 0);
    return EPROTO;
}

// Steps of the record that refuse it, each with its console line.
int check_args(struct puffs_mountargs* args) {
    // The version comes first because the later fields mean what this code takes them to mean only
    // when both sides agree on the record's layout.
    if (args->pa_vers != PUFFSDEVELVERS) {
        kern::printf("puffs_mount: development version mismatch: kernel %d, lib %d\n", PUFFSDEVELVERS,
                     static_cast<int>(args->pa_vers));
        return EINVAL;
    }
    // Unknown bits refuse the mount instead of being dropped, so a server learns at once that a
    // flag it relies on is not supported here.
    if ((args->pa_flags & ~PUFFS_MNT_MASK) != 0) {
        kern::printf("puffs_mount: invalid KFLAGs 0x%x\n", static_cast<unsigned>(args->pa_flags));
        return EINVAL;
    }
    if ((args->pa_fhflags & ~PUFFS_FH_MASK) != 0) {
        kern::printf("puffs_mount: invalid FHFLAGs 0x%x\n", static_cast<unsigned>(args->pa_fhflags));
        return EINVAL;
    }
    // Spare words have to be zero. A record with stray data in them is refused, and the console
    // line names the first offending index.
    for (int i = 0; i < PUFFS_SPARE_WORDS; i++) {
        if (args->pa_spare[i] != 0) {
            kern::printf("puffs_mount: pa_spare[%d] = 0x%x\n", i, static_cast<unsigned>(args->pa_spare[i]));
            return EINVAL;
        }
    }
    return 0;
}

// The handle size as the kernel keeps it, checked against the protocols
// the server promises its handles fit.
int check_fhsize(struct puffs_mountargs* args) {
    // A passthrough mount has no size of its own, but the handle routines treat a pa_fhsize of 0
    // as "no handles". Storing 4 keeps them enabled, and the size limits below are not applied.
    if (args->pa_fhflags & PUFFS_FH_PASSTHROUGH) {
        args->pa_fhsize = FID_HDR;
        return 0;
    }
    // Zero is valid and means that the mount offers no file handles: puffs_vfsop_fhtovp and
    // puffs_vfsop_vptofh then answer EOPNOTSUPP.
    if (args->pa_fhsize == 0) return 0;
    // The header counts towards the limit: a pa_fhsize of 1020 gives 1024 and is accepted, while
    // 1021 gives 1025 and is refused.
    const size_t full = static_cast<size_t>(args->pa_fhsize) + FID_HDR;
    if (full > FHANDLE_MAX) {
        kern::printf("puffs_mount: handle size %zu too large\n", static_cast<size_t>(args->pa_fhsize));
        return EINVAL;
    }
    // With the header on both sides this compares pa_fhsize with 28: a size of 28 gives 32 and
    // passes, 29 gives 33 and fails. The NFSv3 test works the same way with 60. A server that sets
    // both flags has to meet both limits.
    if ((args->pa_fhflags & PUFFS_FH_NFSV2) && full > NFSV2_FHMAX + FID_HDR) {
        kern::printf("puffs_mount: fhsize larger than NFSv2 max %d\n", static_cast<int>(NFSV2_FHMAX));
        return EINVAL;
    }
    if ((args->pa_fhflags & PUFFS_FH_NFSV3) && full > NFSV3_FHMAX + FID_HDR) {
        kern::printf("puffs_mount: fhsize larger than NFSv3 max %d\n", static_cast<int>(NFSV3_FHMAX));
        return EINVAL;
    }
    return 0;
}

// Makes a fixed-size name fit to print. The buffer may arrive without a terminator, so the last
// byte is forced to NUL before the scan; len must be at least 1. Bytes outside 0x20 to 0x7e become
// dots, and those from 0x80 up are caught whether char is signed (they are below 0x20) or unsigned
// (they are above 0x7e).
void sanitise(char* s, size_t len) {
    s[len - 1] = '\0';
    for (size_t i = 0; i < len && s[i] != '\0'; i++)
        if (s[i] < 0x20 || s[i] > 0x7e) s[i] = '.';
}

// Names made printable, the type prefixed, the message limit clamped.
void adjust_args(struct puffs_mountargs* args) {
    // Both names are cleaned before use: the type is read as a string by the snprintf below, and
    // the two go into the mount's statistics through set_statvfs_info.
    sanitise(args->pa_typename, sizeof args->pa_typename);
    sanitise(args->pa_mntfromname, sizeof args->pa_mntfromname);
    // The prefixed name is built in a second buffer because snprintf may not read from the array
    // it writes. "foo" becomes "puffs|foo"; a name that no longer fits behind the prefix is cut at
    // PUFFS_TYPELEN - 1 characters.
    char type[PUFFS_TYPELEN];
    kern::snprintf(type, sizeof type, "puffs|%s", args->pa_typename);
    memcpy(args->pa_typename, type, sizeof type);
    // Zero asks for the default, which is the maximum. Without its own test it would fall into the
    // branch below and be raised to the minimum instead.
    if (args->pa_maxmsglen == 0 || args->pa_maxmsglen > PUFFS_MSG_MAXSIZE) args->pa_maxmsglen = PUFFS_MSG_MAXSIZE;
    else if (args->pa_maxmsglen < PUFFS_MSG_MINSIZE) args->pa_maxmsglen = PUFFS_MSG_MINSIZE;
}

// Hangs a zeroed puffs_mountinfo on the mount and keeps a private copy of the arguments. It has to
// run after check_args, check_fhsize and adjust_args, since getargs and the file handle routines
// later trust the sizes and flags in pmp_args without checking them again.
struct puffs_mountinfo* mountinfo_alloc(struct mount* mp, const struct puffs_mountargs* args) {
    auto* pmp = static_cast<struct puffs_mountinfo*>(kmem_zalloc(sizeof(struct puffs_mountinfo), KM_SLEEPOK));
    mp->mnt_data = pmp;
    mp->mnt_flag &= ~MNT_LOCAL;
    mp->mnt_fs_bshift = PUFFS_BSHIFT;
    mp->mnt_dev_bshift = PUFFS_BSHIFT;
    pmp->pmp_mp = mp;
    pmp->pmp_msg_maxsize = args->pa_maxmsglen;
    memcpy(&pmp->pmp_args, args, sizeof *args);
    return pmp;
}

// Fills in what the server said about its root and creates the locks, condition variables and
// queues. pmp_lock goes with the status, the unmounting flag and the reference count; pmp_sopmtx
// goes with the count of the sop thread.
void mountinfo_setup(struct puffs_mountinfo* pmp, const struct puffs_mountargs* args) NO_THREAD_SAFETY_ANALYSIS {
    // Not yet seen by any other thread: no lock needed for its fields.
    pmp->pmp_status = PUFFS_MOUNTING;
    pmp->pmp_root_cookie = args->pa_root_cookie;
    pmp->pmp_root_vtype = args->pa_root_vtype;
    pmp->pmp_root_vsize = static_cast<uint32_t>(args->pa_root_vsize);
    pmp->pmp_root_rdev = args->pa_root_rdev;
    // Remembers that the server gave its arguments with pa_time32 set, reduced to a plain yes or
    // no.
    pmp->pmp_docompat = args->pa_time32 != 0;
    mutex_init(&pmp->pmp_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&pmp->pmp_sopmtx, MUTEX_DEFAULT, SPL_NONE);
    cv_init(&pmp->pmp_msg_waiter_cv, "puffsget");
    cv_init(&pmp->pmp_refcount_cv, "puffsref");
    cv_init(&pmp->pmp_unmounting_cv, "puffsum");
    cv_init(&pmp->pmp_sopcv, "puffsop");
    itailq<&puffs_msgpark::park_entries>(pmp->pmp_msg_touser).init();
    itailq<&puffs_msgpark::park_entries>(pmp->pmp_msg_replywait).init();
    itailq<&puffs_sopreq::psopr_entries>(pmp->pmp_sopfastreqs).init();
    itailq<&puffs_sopreq::psopr_entries>(pmp->pmp_sopnodereqs).init();
}

// Undoes mountinfo_setup and mountinfo_alloc. Nobody may hold or wait on these locks any more: the
// channel has to be detached (or never attached) and the sop thread gone (or never started).
// Clearing mnt_data makes a later getargs on this mount answer EIO instead of reading freed
// memory.
void mountinfo_free(struct mount* mp, struct puffs_mountinfo* pmp) {
    cv_destroy(&pmp->pmp_sopcv);
    cv_destroy(&pmp->pmp_unmounting_cv);
    cv_destroy(&pmp->pmp_refcount_cv);
    cv_destroy(&pmp->pmp_msg_waiter_cv);
    mutex_destroy(&pmp->pmp_sopmtx);
    mutex_destroy(&pmp->pmp_lock);
    kmem_free(pmp, sizeof *pmp);
    mp->mnt_data = nullptr;
}

// Sets the number of sop threads, 0 or 1, under the mutex that sop_thread_stop holds while it
// waits for the count to reach zero.
void sop_count(struct puffs_mountinfo* pmp, int n) {
    mutex_guard g(&pmp->pmp_sopmtx);
    pmp->pmp_sopthrcount = n;
}

// Returns the arguments as the mount keeps them, so the caller sees the prefixed type name and the
// clamped message limit, not what the server first passed. The caller has already checked that
// data has room for the whole record.
int getargs(struct mount* mp, void* data, size_t* data_len) {
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(mp);
    if (pmp == nullptr) return EIO;
    memcpy(data, &pmp->pmp_args, sizeof pmp->pmp_args);
    *data_len = sizeof pmp->pmp_args;
    return 0;
}

// The server's statistics with the mount's own identity over them; the
// name-length limit is the server's.
void mount_statistics(struct mount* mp, struct puffs_mountargs* args) {
    // The order matters. The server's name limit goes into mnt_stat first so that
    // copy_statvfs_info carries it back along with the names that set_statvfs_info stored there.
    // Only then may the whole record replace mnt_stat; copying it earlier would wipe out those
    // names.
    mp->mnt_stat.f_namemax = args->pa_svfsb.f_namemax;
    copy_statvfs_info(&args->pa_svfsb, mp);
    memcpy(&mp->mnt_stat, &args->pa_svfsb, sizeof mp->mnt_stat);
}

}  // namespace

extern "C" {

// Mounts in three stages: check and adjust the record, build the mount's state, then bind the
// channel and start the sop thread. Failures in the first stage leave mnt_data untouched; later
// ones undo what was set up, newest first, so a failed mount leaves no puffs_mountinfo behind.
int puffs_vfsop_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    // The length is tested before anything reads or writes data, and that covers the MNT_GETARGS
    // path as well, which writes a full record into it.
    if (data == nullptr || *data_len < sizeof(struct puffs_mountargs)) return EINVAL;
    if (mp->mnt_flag & MNT_GETARGS) return getargs(mp, data, data_len);
    // The parameters of a live mount can't be changed; an update is refused before the record is
    // even looked at.
    if (mp->mnt_flag & MNT_UPDATE) return EOPNOTSUPP;
    auto* args = static_cast<struct puffs_mountargs*>(data);
    int error = check_args(args);
    if (error == 0) error = check_fhsize(args);
    if (error != 0) return error;
    adjust_args(args);
    error = set_statvfs_info(path, UIO_USERSPACE, args->pa_mntfromname, UIO_SYSSPACE, args->pa_typename, mp,
                             curlwp);
    if (error != 0) return error;
    mount_statistics(mp, args);

    struct puffs_mountinfo* pmp = mountinfo_alloc(mp, args);
    // Locks and queues before the channel is bound: from then on the
    // server's reads and writes reach them.
    mountinfo_setup(pmp, args);
    // The channel is named by the mounting process's pid and the descriptor from the arguments, so
    // the server itself has to make the mount call. If no channel comes back, nothing but the
    // mount's own state needs undoing.
    pmp->pmp_pi = putter_attach(curlwp->l_proc->p_pid, args->pa_fd, pmp, &puffs_putter);
    if (pmp->pmp_pi == nullptr) {
        mountinfo_free(mp, pmp);
        return ENOENT;
    }
    // The count is raised before the thread exists. Raised afterwards, it could still read 0 while
    // the new thread was already running, or overwrite the thread's own update on its way out.
    sop_count(pmp, 1);
    error = kthread_create(PRI_NONE, KTHREAD_MPSAFE, nullptr, puffs_sop_thread, pmp, nullptr, "puffsop");
    if (error != 0) {
        // No thread was started, so the count goes back to 0 and there is nothing to stop or wait
        // for on this path.
        sop_count(pmp, 0);
        {
            // A server thread may already be waiting to read.
            mutex_guard g(&pmp->pmp_lock);
            puffs_userdead(pmp);
        }
        // The detach comes before the free because the channel was given pmp at attach time;
        // freeing first would leave it pointing at released memory.
        putter_detach(pmp->pmp_pi);
        mountinfo_free(mp, pmp);
        return error;
    }
    // Left until after mount_statistics, which replaces the whole of mnt_stat and would overwrite
    // an fsid assigned earlier.
    vfs_getnewfsid(mp);
    return 0;
}

// Moves the mount from PUFFS_MOUNTING to PUFFS_RUNNING. Until then puffs_vfsop_statvfs answers
// EINPROGRESS without asking the server.
int puffs_vfsop_start(struct mount* mp, int) {
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(mp);
    mutex_guard g(&pmp->pmp_lock);
    pmp->pmp_status = PUFFS_RUNNING;
    return 0;
}

}  // extern "C"

namespace {

// Sends one unmount request and sleeps for the answer. This is the pattern of the other requests
// too: allocate a message and its park, fill it in, set its operation, enqueue, wait, release. The
// park owns the message memory, so answers have to be read before the release. It has to be called
// without pmp_lock, which the server's side needs to fetch and answer the message.
int unmount_call(struct puffs_mountinfo* pmp, int mntflags) {
    struct puffs_msgpark* park = nullptr;
    void* mem = nullptr;
    int error = puffs_msgmem_alloc(sizeof(struct puffs_vfsmsg_unmount), &park, &mem, 1);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vfsmsg_unmount*>(mem);
    msg->pvfsr_flags = mntflags;
    puffs_msg_setinfo(park, PUFFSOP_VFS, PUFFS_VFS_UNMOUNT, 0);
    puffs_msg_enqueue(pmp, park);
    error = checkerr(pmp, puffs_msg_wait(pmp, park), "puffs_vfsop_unmount");
    puffs_msgmem_release(park);
    return error;
}

// Asks the server unless it is gone; false when it refused a polite
// unmount (*error its answer), with the mount lock released.
bool server_agrees(struct puffs_mountinfo* pmp, int mntflags, int* error) REQUIRES(pmp->pmp_lock) {
    *error = 0;
    // A dead server can't answer, so its consent is taken as given. Otherwise a mount whose server
    // had exited could not be removed.
    if (pmp->pmp_status == PUFFS_DYING) return true;
    // pmp_unmounting is set only while the lock is dropped for the call. Threads that wait on
    // pmp_unmounting_cv are woken once the answer is in, whichever way it went.
    pmp->pmp_unmounting = 1;
    mutex_exit(&pmp->pmp_lock);
    *error = unmount_call(pmp, mntflags);
    mutex_enter(&pmp->pmp_lock);
    pmp->pmp_unmounting = 0;
    cv_broadcast(&pmp->pmp_unmounting_cv);
    // If the server answers EBUSY, a polite unmount gets false and stops, while one with MNT_FORCE
    // gets true and goes on. *error keeps the EBUSY in both cases, but the forced path does not
    // use it. The lock is held again on return.
    return *error == 0 || (mntflags & MNT_FORCE) != 0;
}

// Ends the sop thread by queueing an exit request behind any work it already has, then waits for
// the count to drop to zero. This must finish before mountinfo_free, since the thread works on pmp
// and its mutex.
void sop_thread_stop(struct puffs_mountinfo* pmp) {
    auto* psopr = static_cast<struct puffs_sopreq*>(kmem_zalloc(sizeof(struct puffs_sopreq), KM_SLEEPOK));
    psopr->psopr_sopreq = SOP_EXIT;
    (void)puffs_sopreq_queue(pmp, psopr);
    mutex_guard g(&pmp->pmp_sopmtx);
    while (pmp->pmp_sopthrcount != 0) cv_wait(&pmp->pmp_sopcv, &pmp->pmp_sopmtx);
}

// Counts a vnode and declines it. Because it returns false each time, a single call to the
// iterator walks the mount's whole list and returns no vnode, so there is no reference to drop
// afterwards.
bool count_vnode(void* arg, struct vnode*) {
    ++*static_cast<size_t*>(arg);
    return false;
}

size_t vnode_count(struct mount* mp) {
    size_t n = 0;
    struct vnode_iterator* marker = nullptr;
    vfs_vnode_iterator_init(mp, &marker);
    (void)vfs_vnode_iterator_next(marker, count_vnode, &n);
    vfs_vnode_iterator_destroy(marker);
    return n;
}

// With parent references (DOTDOT_CACHE) a directory stays in use for as
// long as an idle child holds it, and one pass meets the directory first:
// the pass is repeated as long as each one frees vnodes.
int flush_vnodes(struct puffs_mountinfo* pmp, struct mount* mp, int flags) {
    // Without the parent cache the count is not needed: the first result of vflush is final.
    size_t before = PUFFS_USE_DOTDOTCACHE(pmp) ? vnode_count(mp) : 0;
    for (;;) {
        const int error = vflush(mp, nullptr, flags);
        if (error != EBUSY || !PUFFS_USE_DOTDOTCACHE(pmp)) return error;
        const size_t now = vnode_count(mp);
        // Progress is a falling count. Starting from 3 vnodes, a busy pass that leaves 2 is
        // followed by another; if that one also leaves 2, the rest are really in use and EBUSY
        // goes back. As the count has to drop each time, the loop ends.
        if (now >= before) return error;
        before = now;
    }
}

}  // namespace

extern "C" {

// Takes a mount down in a fixed order: flush the vnodes while the server can still be asked about
// them, get its consent, mark it dead, detach the channel, wait for the remaining references, stop
// the sop thread, free the state. Up to the server's consent a failure leaves the mount in place;
// after it there is no way back and the result is 0.
int puffs_vfsop_unmount(struct mount* mp, int mntflags) {
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(mp);
    // A polite unmount fails here with EBUSY if a vnode is in use, before the server hears of it.
    // FORCECLOSE closes vnodes that are still in use.
    int error = flush_vnodes(pmp, mp, (mntflags & MNT_FORCE) ? FORCECLOSE : 0);
    if (error != 0) return error;
    mutex_enter(&pmp->pmp_lock);
    if (!server_agrees(pmp, mntflags, &error)) {
        mutex_exit(&pmp->pmp_lock);
        return error;
    }
    puffs_userdead(pmp);
    // A channel closed under a mount that stayed went with its file.
    struct putter_channel* const pi = pmp->pmp_pi;
    // Cleared under the lock, with the old value kept in pi, so the channel is detached from here
    // only once.
    pmp->pmp_pi = nullptr;
    if (pi != nullptr) {
        // The detach waits out the calls in progress, which take this lock.
        mutex_exit(&pmp->pmp_lock);
        putter_detach(pi);
        mutex_enter(&pmp->pmp_lock);
    }
    while (pmp->pmp_refcount > 0) cv_wait(&pmp->pmp_refcount_cv, &pmp->pmp_lock);
    mutex_exit(&pmp->pmp_lock);
    // The references are gone by now, so the exit request is the last work given to the sop thread
    // before its queue is torn down.
    sop_thread_stop(pmp);
    mountinfo_free(mp, pmp);
    return 0;
}

// Finds the root vnode by the cookie given at mount time and returns it referenced and locked.
// *vpp is written on success alone.
int puffs_vfsop_root(struct mount* mp, struct vnode** vpp) {
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(mp);
    struct vnode* vp = nullptr;
    int error = puffs_cookie2vnode(pmp, pmp->pmp_root_cookie, &vp);
    // The lookup uses -1, which is no errno, for a cookie without a vnode; it must not leak out to
    // the caller.
    if (error != 0) return error == -1 ? ENOENT : error;
    error = vn_lock(vp, LK_EXCLUSIVE);
    if (error != 0) {
        // The lookup left a reference on the vnode, which has to be dropped when the lock can't be
        // had.
        vrele(vp);
        return error;
    }
    *vpp = vp;
    return 0;
}

// Asks the server for its figures. The status is read in a block of its own so that pmp_lock is
// free again before the message is sent and waited for.
int puffs_vfsop_statvfs(struct mount* mp, struct statvfs* sbp) {
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(mp);
    {
        mutex_guard g(&pmp->pmp_lock);
        if (pmp->pmp_status == PUFFS_MOUNTING) return EINPROGRESS;
    }
    struct puffs_msgpark* park = nullptr;
    void* mem = nullptr;
    int error = puffs_msgmem_alloc(sizeof(struct puffs_vfsmsg_statvfs), &park, &mem, 1);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vfsmsg_statvfs*>(mem);
    puffs_msg_setinfo(park, PUFFSOP_VFS, PUFFS_VFS_STATVFS, 0);
    puffs_msg_enqueue(pmp, park);
    error = checkerr(pmp, puffs_msg_wait(pmp, park), "puffs_vfsop_statvfs");
    // The transfer size is the kernel's 512, whatever the server reported. The figures reach the
    // caller only on success, and the mount's own names and identity are then laid over them.
    msg->pvfsr_sb.f_iosize = PUFFS_IOSIZE;
    if (error == 0) memcpy(sbp, &msg->pvfsr_sb, sizeof *sbp);
    copy_statvfs_info(sbp, mp);
    puffs_msgmem_release(park);
    return error;
}

}  // extern "C"

namespace {

// Regular files that may hold data the server has not seen.
bool pageflush_selector(void*, struct vnode* vp) REQUIRES(*vp->v_interlock) {
    if (vp->v_type != VREG) return false;
    // Dirty buffers settle it at once. Otherwise the pages are asked, and uvn_clean_p is called
    // only for an object that really is a vnode's; a vnode whose object is not one is selected to
    // be on the safe side.
    if (vp->v_dirtyblkhd.lh_first != nullptr) return true;
    return !UVM_OBJ_IS_VNODE(&vp->v_uobj) || !uvn_clean_p(&vp->v_uobj);
}

// Marks or clears a lazy flush on the node. The vnode must still have its puffs node, which
// sync_vnodes checks through v_data.
void set_lazysync(struct vnode* vp, bool on) {
    mutex_guard g(vp->v_interlock);
    if (on) VPTOPP(vp)->pn_stat |= PN_LAZYSYNC;
    else VPTOPP(vp)->pn_stat &= ~PN_LAZYSYNC;
}

// The flush pass: the result of the last vnode handled, or 0.
int sync_vnodes(struct mount* mp, int waitfor, kauth_cred_t cred) {
    int last = 0;
    struct vnode_iterator* marker = nullptr;
    vfs_vnode_iterator_init(mp, &marker);
    struct vnode* vp;
    while ((vp = vfs_vnode_iterator_next(marker, pageflush_selector, nullptr)) != nullptr) {
        // LK_NOWAIT keeps the pass from stalling behind a busy file: such a vnode is skipped, and
        // only the iterator's reference is dropped.
        last = vn_lock(vp, LK_EXCLUSIVE | LK_NOWAIT);
        if (last != 0) {
            vrele(vp);
            continue;
        }
        // A vnode may have lost its data by the time the lock is obtained, and then there is no
        // node to carry the flag. The flag lasts just for the fsync below, while the vnode lock is
        // held.
        const bool lazy = waitfor == MNT_LAZY && vp->v_data != nullptr;
        if (lazy) set_lazysync(vp, true);
        last = VOP_FSYNC(vp, cred, waitfor == MNT_WAIT ? FSYNC_WAIT : 0, 0, 0);
        if (lazy) set_lazysync(vp, false);
        // Drops both the lock and the iterator's reference, where the skipped case above had only
        // the reference to give back.
        vput(vp);
    }
    vfs_vnode_iterator_destroy(marker);
    return last;
}

}  // namespace

extern "C" {

int puffs_vfsop_sync(struct mount* mp, int waitfor, kauth_cred_t cred) {
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(mp);
    {
        // Nothing reaches a server that is gone; failing here would make
        // every later unmount fail in its sync.
        mutex_guard g(&pmp->pmp_lock);
        if (pmp->pmp_status == PUFFS_DYING) return 0;
    }
    // The pass result is kept aside, not returned at once, so the server still gets its sync
    // request when a vnode was busy or failed to flush. By then the flushed data has been passed
    // on.
    const int pass = sync_vnodes(mp, waitfor, cred);
    struct puffs_msgpark* park = nullptr;
    void* mem = nullptr;
    int error = puffs_msgmem_alloc(sizeof(struct puffs_vfsmsg_sync), &park, &mem, 1);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vfsmsg_sync*>(mem);
    puffs_credcvt(&msg->pvfsr_cred, cred);
    msg->pvfsr_waitfor = waitfor;
    puffs_msg_setinfo(park, PUFFSOP_VFS, PUFFS_VFS_SYNC, 0);
    puffs_msg_enqueue(pmp, park);
    error = checkerr(pmp, puffs_msg_wait(pmp, park), "puffs_vfsop_sync");
    puffs_msgmem_release(park);
    // The server's own error takes precedence; the result of the vnode pass shows only when the
    // server reported success.
    return error != 0 ? error : pass;
}

}  // extern "C"

namespace {

// The server's part of a handle: its data and length, or EINVAL when the
// length does not fit the mount's handle size.
int fh_data(const struct puffs_mountargs* args, struct fid* fhp, const void** data, size_t* len) {
    // In passthrough mode the whole fid belongs to the server, so the data starts at the fid
    // itself and no header is taken off.
    if (args->pa_fhflags & PUFFS_FH_PASSTHROUGH) {
        *data = fhp;
        *len = fhp->fid_len;
        return 0;
    }
    *data = fhp->fid_data;
    // Lengths 1 to 3 can't hold the header, and subtracting 4 from them would wrap to a huge size.
    if (fhp->fid_len != 0 && fhp->fid_len < FID_HDR) return EINVAL;
    *len = fhp->fid_len == 0 ? 0 : fhp->fid_len - FID_HDR;
    // With a pa_fhsize of 16, a fid_len of 20 leaves 16 bytes and is accepted in both modes; 12
    // leaves 8, which a dynamic mount takes and a fixed-size one refuses.
    if (args->pa_fhflags & PUFFS_FH_DYNAMIC) return *len <= args->pa_fhsize ? 0 : EINVAL;
    return *len == args->pa_fhsize ? 0 : EINVAL;
}

// Takes off the header without going below zero: 20 gives 16, while 4 or less gives 0.
size_t less_hdr(size_t n) { return n > FID_HDR ? n - FID_HDR : 0; }

// The handle's full length as the server's answer gives it.
size_t fh_length(const struct puffs_mountargs* args, size_t server_len) {
    // The length covers the header except in passthrough mode, where the server's length is
    // already the full one. A fixed-size mount ignores server_len: with a pa_fhsize of 16 the
    // result is 20.
    if (args->pa_fhflags & PUFFS_FH_PASSTHROUGH) return server_len;
    if (args->pa_fhflags & PUFFS_FH_DYNAMIC) return server_len == 0 ? 0 : server_len + FID_HDR;
    return args->pa_fhsize + FID_HDR;
}

}  // namespace

extern "C" {

// Turns a file handle back into a vnode: the handle's data goes to the server, which answers with
// a cookie and the node's type, size and device, and puffs_getvnode finds or makes the vnode for
// them. The vnode comes back referenced and exclusively locked.
int puffs_vfsop_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp) {
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(mp);
    if (pmp->pmp_args.pa_fhsize == 0) return EOPNOTSUPP;
    const void* data = nullptr;
    size_t len = 0;
    int error = fh_data(&pmp->pmp_args, fhp, &data, &len);
    if (error != 0) return error;
    struct puffs_msgpark* park = nullptr;
    void* mem = nullptr;
    // The handle's bytes travel directly behind the fixed part of the message, so the allocation
    // is larger by len and msg + 1 is their first byte.
    error = puffs_msgmem_alloc(sizeof(struct puffs_vfsmsg_fhtonode) + len, &park, &mem, 1);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vfsmsg_fhtonode*>(mem);
    msg->pvfsr_dsize = static_cast<uint32_t>(len);
    memcpy(msg + 1, data, len);
    puffs_msg_setinfo(park, PUFFSOP_VFS, PUFFS_VFS_FHTOVP, 0);
    puffs_msg_enqueue(pmp, park);
    error = checkerr(pmp, puffs_msg_wait(pmp, park), "puffs_vfsop_fhtovp");
    struct vnode* vp = nullptr;
    if (error == 0)
        error = puffs_getvnode(mp, msg->pvfsr_fhcookie, msg->pvfsr_vtype, static_cast<uint64_t>(msg->pvfsr_size),
                               msg->pvfsr_rdev, &vp);
    // The answer lies in the same message memory as the request, so the release has to wait until
    // puffs_getvnode has been given its values.
    puffs_msgmem_release(park);
    if (error != 0) return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    *vpp = vp;
    return 0;
}

}  // extern "C"

namespace {

// The server's successful answer into the caller's handle.
int vptofh_store(struct puffs_mountinfo* pmp, struct vnode* vp, const struct puffs_vfsmsg_nodetofh* msg,
                 struct fid* fhp, size_t* fh_size) {
    const struct puffs_mountargs* args = &pmp->pmp_args;
    const size_t hlen = fh_length(args, msg->pvfsr_dsize);
    // The length is checked before it is used or shown to the caller. An oversized one is the
    // server's fault, so it is reported to the server and the caller sees EPROTO.
    if (hlen > FHANDLE_MAX) {
        puffs_senderr(pmp, ERRKIND_FILEHANDLE, E2BIG, "file handle too big", VPTOPNC(vp));
        return EPROTO;
    }
    // The needed size is stored before the comparison, so a caller that gets E2BIG can retry with
    // the right buffer: a 20-byte handle offered 12 bytes gives E2BIG and leaves 20 in *fh_size.
    const size_t given = *fh_size;
    *fh_size = hlen;
    if (hlen > given) return E2BIG;
    // A caller without a buffer wanted only the size, which is already stored.
    if (fhp == nullptr) return 0;
    if (args->pa_fhflags & PUFFS_FH_PASSTHROUGH) {
        memcpy(fhp, msg + 1, hlen);
    } else {
        fhp->fid_len = static_cast<uint16_t>(hlen);
        fhp->fid_reserved = 0;
        memcpy(fhp->fid_data, msg + 1, hlen - FID_HDR);
    }
    return 0;
}

}  // namespace

extern "C" {

// Asks the server for a handle that names vp. *fh_size is the caller's buffer size on entry and
// the handle's full length on success or E2BIG. The check of the answer and the copy into the
// caller's handle are left to vptofh_store.
int puffs_vfsop_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size) {
    struct puffs_mountinfo* pmp = VPTOPUFFSMP(vp);
    const struct puffs_mountargs* args = &pmp->pmp_args;
    if (args->pa_fhsize == 0) return EOPNOTSUPP;
    const bool pass = (args->pa_fhflags & PUFFS_FH_PASSTHROUGH) != 0;
    const bool fixed = !pass && (args->pa_fhflags & PUFFS_FH_DYNAMIC) == 0;
    // A fixed size is known without the server, so a short buffer is answered here. With a
    // pa_fhsize of 16 and 8 bytes offered, 4 remain after the header, so the caller gets E2BIG and
    // 20.
    if (fixed && less_hdr(*fh_size) < args->pa_fhsize) {
        *fh_size = args->pa_fhsize + FID_HDR;
        return E2BIG;
    }
    // The space the server may fill, allocated behind the message and told to it in pvfsr_dsize.
    // The header is left out unless the server supplies the whole fid itself.
    const size_t room = pass ? *fh_size : less_hdr(*fh_size);
    struct puffs_msgpark* park = nullptr;
    void* mem = nullptr;
    int error = puffs_msgmem_alloc(sizeof(struct puffs_vfsmsg_nodetofh) + room, &park, &mem, 1);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vfsmsg_nodetofh*>(mem);
    msg->pvfsr_fhcookie = VPTOPNC(vp);
    msg->pvfsr_dsize = static_cast<uint32_t>(room);
    puffs_msg_setinfo(park, PUFFSOP_VFS, PUFFS_VFS_VPTOFH, 0);
    puffs_msg_enqueue(pmp, park);
    error = checkerr(pmp, puffs_msg_wait(pmp, park), "puffs_vfsop_vptofh");
    if (error == 0) error = vptofh_store(pmp, vp, msg, fhp, fh_size);
    else if (error == E2BIG) *fh_size = fh_length(args, msg->pvfsr_dsize);
    puffs_msgmem_release(park);
    return error;
}

int puffs_vfsop_extattrctl(struct mount* mp, int cmd, struct vnode* vp, int attrnamespace, const char* attrname) {
    struct puffs_mountinfo* pmp = MPTOPUFFSMP(mp);
    // The node's cookie means something only to the server that issued it, so a vnode of another
    // mount is refused.
    if (vp != nullptr && vp->v_mount != mp) return EXDEV;
    struct puffs_msgpark* park = nullptr;
    void* mem = nullptr;
    int error = puffs_msgmem_alloc(sizeof(struct puffs_vfsmsg_extattrctl), &park, &mem, 1);
    if (error != 0) return error;
    auto* msg = static_cast<struct puffs_vfsmsg_extattrctl*>(mem);
    msg->pvfsr_cmd = cmd;
    msg->pvfsr_attrnamespace = attrnamespace;
    // A cookie of 0 alone does not tell the server whether a node was given;
    // PUFFS_EXTATTRCTL_HASNODE does. The attribute name has a flag of its own in the same way, and
    // a name too long for the message is cut.
    puffs_cookie_t ck = 0;
    if (vp != nullptr) {
        msg->pvfsr_flags |= PUFFS_EXTATTRCTL_HASNODE;
        ck = VPTOPNC(vp);
    }
    if (attrname != nullptr) {
        msg->pvfsr_flags |= PUFFS_EXTATTRCTL_HASATTRNAME;
        strlcpy(msg->pvfsr_attrname, attrname, sizeof msg->pvfsr_attrname);
    }
    puffs_msg_setinfo(park, PUFFSOP_VFS, PUFFS_VFS_EXTATTRCTL, ck);
    puffs_msg_enqueue(pmp, park);
    struct puffs_pnode* pn = nullptr;
    if (vp != nullptr) {
        // The caller's lock goes here; the node outlives a reclaim meanwhile.
        pn = VPTOPP(vp);
        mutex_enter(&pn->pn_mtx);
        // The reference is taken before the unlock, while the vnode still leads to its node. From
        // here on the code uses pn and not vp, and gives the reference back once the wait is over.
        puffs_referencenode(pn);
        mutex_exit(&pn->pn_mtx);
        (void)VOP_UNLOCK(vp);
    }
    error = checkerr(pmp, puffs_msg_wait2(pmp, park, pn, nullptr), "puffs_vfsop_extattrctl");
    if (pn != nullptr) puffs_releasenode(pn);
    puffs_msgmem_release(park);
    return error;
}

int puffs_vfsop_snapshot(struct mount*, struct vnode*, struct timespec*) { return EOPNOTSUPP; }

// These stubs fill slots of the operations table below, so a caller gets EOPNOTSUPP instead of
// jumping through a null pointer.
static int puffs_eopnotsupp_quotactl(struct mount*, struct quotactl_args*) { return EOPNOTSUPP; }
static int puffs_eopnotsupp_vget(struct mount*, uint64_t, struct vnode**) { return EOPNOTSUPP; }
static int puffs_eopnotsupp_suspendctl(struct mount*, int) { return EOPNOTSUPP; }
static int puffs_eopnotsupp_fsync(struct vnode*, int) { return EOPNOTSUPP; }

// The pools for nodes and attributes are ready before the message interface starts;
// puffs_vfsop_done takes the three down in the opposite order.
void puffs_vfsop_init(void) {
    pool_init(&puffs_pnpool, sizeof(struct puffs_pnode), 0, 0, 0, "puffpnpl", &pool_allocator_nointr, SPL_NONE);
    pool_init(&puffs_vapool, sizeof(struct vattr), 0, 0, 0, "puffvapl", &pool_allocator_nointr, SPL_NONE);
    puffs_msgif_init();
}

void puffs_vfsop_done(void) {
    puffs_msgif_destroy();
    pool_destroy(&puffs_vapool);
    pool_destroy(&puffs_pnpool);
}

// The table through which the VFS layer reaches puffs. vfs_min_mount_data states the same record
// size that puffs_vfsop_mount tests for itself. The rename lock comes from genfs, and puffs can't
// serve as the root file system, as vfs_mountroot is null.
struct vfsops puffs_vfsops = {
    .vfs_name = "puffs",
    .vfs_min_mount_data = sizeof(struct puffs_mountargs),
    .vfs_mount = puffs_vfsop_mount,
    .vfs_start = puffs_vfsop_start,
    .vfs_unmount = puffs_vfsop_unmount,
    .vfs_root = puffs_vfsop_root,
    .vfs_quotactl = puffs_eopnotsupp_quotactl,
    .vfs_statvfs = puffs_vfsop_statvfs,
    .vfs_sync = puffs_vfsop_sync,
    .vfs_vget = puffs_eopnotsupp_vget,
    .vfs_loadvnode = puffs_vfsop_loadvnode,
    .vfs_fhtovp = puffs_vfsop_fhtovp,
    .vfs_vptofh = puffs_vfsop_vptofh,
    .vfs_init = puffs_vfsop_init,
    .vfs_reinit = nullptr,
    .vfs_done = puffs_vfsop_done,
    .vfs_mountroot = nullptr,
    .vfs_snapshot = puffs_vfsop_snapshot,
    .vfs_extattrctl = puffs_vfsop_extattrctl,
    .vfs_suspendctl = puffs_eopnotsupp_suspendctl,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = puffs_eopnotsupp_fsync,
    .vfs_opv_descs = puffs_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

// Loading and unloading come down to attaching and detaching the table. The result is passed on,
// so a detach that fails also fails the unload. Other commands get ENOTTY.
static int puffs_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        return vfs_attach(&puffs_vfsops);
    case MODULE_CMD_FINI:
        return vfs_detach(&puffs_vfsops);
    default:
        return ENOTTY;
    }
}

}  // extern "C"

// The last field names the module this one requires: the mount path binds its channel through
// putter, so putter has to be present first.
extern const modinfo_t modinfo_puffs = {MODULE_API_VERSION, MODULE_CLASS_VFS, puffs_modcmd, "puffs", "putter"};
