// Generic vnode operations for file systems' vectors: the vnode lock over
// v_lock and the file-system transaction, the dead and no-op lock
// variants, trivial operations, poll and event filters, mount helpers and
// the UNIX permission rules (vfs/miscfs/genfs/genfs.h).

#include "sys/fstrans.h"
#include "vfs/miscfs/genfs/genfs.h"

#include "lib/libkern/kassert.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/ilist.h"
#include "sys/file.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/poll.h"
#include "sys/rwlock.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vfs/vfs_internal.h"
#include "dev/mm.h"

namespace {

// A request without LK_EXCLUSIVE counts as shared, so LK_NOWAIT alone asks for a read lock.
krw_t lock_op(int flags) { return (flags & LK_EXCLUSIVE) ? RW_WRITER : RW_READER; }

// The answer is the LK_ flag of the mode held rather than a plain 1, so a caller can tell the
// modes apart; zero means neither.
int islocked_state(struct vnode* vp) {
    if (rw_write_held(&vp->v_lock)) return LK_EXCLUSIVE;
    if (rw_read_held(&vp->v_lock)) return LK_SHARED;
    return 0;
}

struct vnode* hook_vnode(struct knote* kn) { return static_cast<struct vnode*>(kn->kn_hook); }

using note_list = islist<&knote::kn_selnext>;

// Matches by address, so a note that is not on the list changes nothing. The caller holds the
// interlock of the vnode that owns the list.
void klist_remove(struct klist* list, struct knote* kn) {
    (void)note_list(*list).remove_if([kn](struct knote* x) { return x == kn; });
}

int lower(int c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Only s is folded, so prefix must be given in lower case. If s is shorter, its terminating NUL
// differs from the prefix character and ends the loop before anything past it is read.
bool has_prefix_nocase(const char* s, const char* prefix) {
    for (; *prefix != '\0'; s++, prefix++)
        if (lower(static_cast<unsigned char>(*s)) != *prefix) return false;
    return true;
}

}  // namespace

extern "C" {

// The vnode lock is held from VOP_LOCK to VOP_UNLOCK, across calls, and
// kept or let go on the result (these four).
int genfs_lock(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_lock_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct mount* mp = vp->v_mount;
    const krw_t op = lock_op(ap->a_flags);

    // No step here may sleep: the transaction, v_lock and the interlock are each only tried, and a
    // failure undoes the earlier steps in reverse order.
    if (ap->a_flags & LK_NOWAIT) {
        if (_fstrans_start(mp, FSTRANS_SHARED, 0) != 0) return EBUSY;
        if (!rw_tryenter(&vp->v_lock, op)) {
            fstrans_done(mp);
            return EBUSY;
        }
        // EBUSY stands if the interlock is taken, because the dead state cannot be examined
        // without it.
        int error = EBUSY;
        if (mutex_tryenter(vp->v_interlock)) {
            error = vdead_check(vp, VDEAD_NOWAIT);
            mutex_exit(vp->v_interlock);
        }
        if (error != 0) {
            rw_exit(&vp->v_lock);
            fstrans_done(mp);
        }
        // On 0 both the transaction and v_lock stay held until genfs_unlock; on an error neither
        // is.
        return error;
    }

    (void)_fstrans_start(mp, FSTRANS_SHARED, 1);
    rw_enter(&vp->v_lock, op);
    mutex_enter(vp->v_interlock);
    int error = vdead_check(vp, VDEAD_NOWAIT);
    if (error != 0) {
        // Never wait for the cleaning with v_lock held: the cleaner needs it.
        rw_exit(&vp->v_lock);
        fstrans_done(mp);
        // The interlock is still held here, as vdead_check needs. Without VDEAD_NOWAIT it waits
        // for the cleaning to finish, so the vnode is dead by then and ENOENT is the one result
        // expected.
        error = vdead_check(vp, 0);
        KASSERT(error == ENOENT);
    }
    mutex_exit(vp->v_interlock);
    return error;
}

// Undoes a successful genfs_lock in reverse order. The mount is fetched first so that vp is not
// looked at again once v_lock is given up.
int genfs_unlock(void* v) NO_THREAD_SAFETY_ANALYSIS {
    struct vnode* vp = static_cast<struct vop_unlock_args*>(v)->a_vp;
    struct mount* mp = vp->v_mount;
    rw_exit(&vp->v_lock);
    fstrans_done(mp);
    return 0;
}

int genfs_islocked(void* v) { return islocked_state(static_cast<struct vop_islocked_args*>(v)->a_vp); }

// Takes v_lock but starts no transaction, so it pairs with genfs_deadunlock; genfs_unlock would
// end a transaction that was never begun.
int genfs_deadlock(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_lock_args*>(v);
    struct vnode* vp = ap->a_vp;
    const krw_t op = lock_op(ap->a_flags);

    if (ap->a_flags & LK_NOWAIT) {
        if (!rw_tryenter(&vp->v_lock, op)) return EBUSY;
        int error = EBUSY;
        if (mutex_tryenter(vp->v_interlock)) {
            error = vdead_check(vp, VDEAD_NOWAIT);
            // LK_RETRY accepts a vnode that is already dead (ENOENT), but not one still being
            // cleaned (EBUSY), since waiting for that is ruled out here.
            if (error == ENOENT && (ap->a_flags & LK_RETRY)) error = 0;
            mutex_exit(vp->v_interlock);
        }
        if (error != 0) rw_exit(&vp->v_lock);
        return error;
    }

    rw_enter(&vp->v_lock, op);
    mutex_enter(vp->v_interlock);
    // A cleaning is under way: v_lock is let go so the cleaner can get it, the wait runs under the
    // interlock, and the interlock is dropped before rw_enter, which may sleep. That keeps the
    // order v_lock first, interlock second.
    if (vdead_check(vp, VDEAD_NOWAIT) == EBUSY) {
        rw_exit(&vp->v_lock);
        (void)vdead_check(vp, 0);
        mutex_exit(vp->v_interlock);
        rw_enter(&vp->v_lock, op);
        mutex_enter(vp->v_interlock);
    }
    mutex_exit(vp->v_interlock);
    // With LK_RETRY the caller gets the dead vnode locked; otherwise the lock just taken is
    // released and ENOENT reported.
    if (ap->a_flags & LK_RETRY) return 0;
    rw_exit(&vp->v_lock);
    return ENOENT;
}

int genfs_deadunlock(void* v) NO_THREAD_SAFETY_ANALYSIS {
    rw_exit(&static_cast<struct vop_unlock_args*>(v)->a_vp->v_lock);
    return 0;
}

// These three keep no state: genfs_noislocked answers 0 even after a successful genfs_nolock.
int genfs_nolock(void*) { return 0; }
int genfs_nounlock(void*) { return 0; }
int genfs_noislocked(void*) { return 0; }

int genfs_nullop(void*) { return 0; }
int genfs_abortop(void*) { return 0; }
int genfs_mmap(void*) { return 0; }
int genfs_einval(void*) { return EINVAL; }
int genfs_ebadf(void*) { return EBADF; }
int genfs_enoioctl(void*) { return EPASSTHROUGH; }
int genfs_badop(void*) { panic("genfs: bad op"); }

// Only the sign is checked; an offset past the end of the file is accepted.
int genfs_seek(void* v) { return static_cast<struct vop_seek_args*>(v)->a_newoff < 0 ? EINVAL : 0; }

int genfs_fcntl(void* v) { return static_cast<struct vop_fcntl_args*>(v)->a_command == F_SETFL ? 0 : EOPNOTSUPP; }

// Files are always ready.
int genfs_poll(void* v) { return static_cast<struct vop_poll_args*>(v)->a_events & (POLLIN | POLLOUT | POLLRDNORM); }

int genfs_revoke(void* v) {
    vrevoke(static_cast<struct vop_revoke_args*>(v)->a_vp);
    return 0;
}

// The operation comes with the interlock held and lets it go.
int genfs_null_putpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    mutex_exit(static_cast<struct vop_putpages_args*>(v)->a_vp->v_interlock);
    return 0;
}

// An unsupported operation still keeps the operation's contract: the
// references and locks its descriptor says it consumes are released.
int genfs_eopnotsupp(void* v) {
    // An argument record begins with a pointer to its descriptor, which is how one function can
    // serve operations with different records. The vnodes are then found by byte offset from the
    // start of the record.
    const struct vnodeop_desc* desc = *static_cast<const struct vnodeop_desc**>(v);
    auto* base = static_cast<char*>(v);
    const int* offsets = desc->vdesc_vp_offsets;

    // The descriptor gives a single componentname offset while a rename's record carries two
    // names, so rename is left out.
    if (desc->vdesc_offset != VOP_RENAME_OFFSET && offsets != nullptr && offsets[0] != VDESC_NO_OFFSET &&
        desc->vdesc_componentname_offset != VDESC_NO_OFFSET) {
        struct vnode* dvp = *reinterpret_cast<struct vnode**>(base + offsets[0]);
        auto* cnp = *reinterpret_cast<struct componentname**>(base + desc->vdesc_componentname_offset);
        (void)VOP_ABORTOP(dvp, cnp);
    }

    int flags = desc->vdesc_flags;
    struct vnode* vp_last = nullptr;
    // The shift sits in the loop header so that a null vnode, skipped by continue, still moves the
    // flags on. At i = 2 they have been shifted twice, and the VDESC_VP0_ bits then test the third
    // vnode.
    for (int i = 0; offsets != nullptr && i < 8 && offsets[i] != VDESC_NO_OFFSET; i++, flags >>= 1) {
        struct vnode* vp = *reinterpret_cast<struct vnode**>(base + offsets[i]);
        if (vp == nullptr) continue;
        const bool rele = flags & VDESC_VP0_WILLRELE;
        const bool unlock = flags & VDESC_VP0_WILLUNLOCK;
        if (rele && unlock) {
            // The same vnode twice (a directory and itself) is locked once.
            if (vp == vp_last) {
                // With the directory and the target the same vnode, the first pass gave up the
                // lock and one reference; this drops the second reference only.
                vrele(vp);
            } else {
                vput(vp);
                vp_last = vp;
            }
        } else if (unlock) {
            (void)VOP_UNLOCK(vp);
        } else if (rele) {
            vrele(vp);
        }
    }
    return EOPNOTSUPP;
}

void filt_genfsdetach(struct knote* kn) {
    struct vnode* vp = hook_vnode(kn);
    mutex_enter(vp->v_interlock);
    // The interlock guards v_klist here as it does for the insertion in genfs_kqfilter.
    klist_remove(&vp->v_klist, kn);
    mutex_exit(vp->v_interlock);
}

// A hint comes from knote() with the interlock held; without one the
// filter takes it itself (both: the lock is taken on the hint).
int filt_genfsread(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    struct vnode* vp = hook_vnode(kn);
    if (hint & NOTE_REVOKE) {
        kn->kn_kevent.flags |= KEV_EOF | KEV_ONESHOT;
        return 1;
    }
    const auto* fp = static_cast<const struct file*>(kn->kn_obj);
    if (hint == 0) mutex_enter(vp->v_interlock);
    // A size of 100 with the offset at 40 gives 60, and at 100 gives 0, which is not ready. An
    // offset of 120 gives -20, which counts as ready because the test is for nonzero.
    kn->kn_kevent.data = vp->v_size - fp->f_offset;
    const int ready = kn->kn_kevent.data != 0;
    if (hint == 0) mutex_exit(vp->v_interlock);
    return ready;
}

int filt_genfsvnode(struct knote* kn, long hint) NO_THREAD_SAFETY_ANALYSIS {
    struct vnode* vp = hook_vnode(kn);
    if (hint & NOTE_REVOKE) {
        kn->kn_kevent.flags |= KEV_EOF;
        // The flag is recorded only if the note asked for it, yet the event fires either way.
        if (kn->kn_sfflags & NOTE_REVOKE) kn->kn_kevent.fflags |= NOTE_REVOKE;
        return 1;
    }
    if (hint == 0) mutex_enter(vp->v_interlock);
    else if (kn->kn_sfflags & static_cast<uint32_t>(hint)) kn->kn_kevent.fflags |= static_cast<uint32_t>(hint);
    // Bits gather in fflags across calls, so a call with hint 0 reports what earlier hints left.
    // With kn_sfflags 0x3, hint 0x2 is recorded and hint 0x10 is not.
    const int ready = kn->kn_kevent.fflags != 0;
    if (hint == 0) mutex_exit(vp->v_interlock);
    return ready;
}

// The attach slot is null because genfs_kqfilter does the attaching itself. Both filters share one
// detach, as both hang on v_klist.
const struct filterops genfsread_filtops = {1, nullptr, filt_genfsdetach, filt_genfsread};
const struct filterops genfsvnode_filtops = {1, nullptr, filt_genfsdetach, filt_genfsvnode};

int genfs_kqfilter(void* v) {
    auto* ap = static_cast<struct vop_kqfilter_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct knote* kn = ap->a_kn;
    switch (kn->kn_kevent.filter) {
    case EVFILT_READ:
        kn->kn_fop = &genfsread_filtops;
        break;
    case EVFILT_VNODE:
        kn->kn_fop = &genfsvnode_filtops;
        break;
    default:
        // Refused before the hook or the list is touched, so there is nothing to undo.
        return EINVAL;
    }
    // The hook and kn_fop must be set before the insertion: once on the list, the note can be
    // reached by knote(), and the filters find their vnode through the hook.
    kn->kn_hook = vp;
    mutex_enter(vp->v_interlock);
    note_list(vp->v_klist).insert_head(kn);
    mutex_exit(vp->v_interlock);
    return 0;
}

// Fixed figures for a file system without storage to count: 2 blocks of 512 bytes, 1024 in all,
// none of them free.
int genfs_statvfs(struct mount* mp, struct statvfs* sbp) {
    sbp->f_bsize = 512;
    sbp->f_frsize = 512;
    sbp->f_iosize = 512;
    sbp->f_blocks = 2;
    sbp->f_bfree = 0;
    sbp->f_bavail = 0;
    sbp->f_bresvd = 0;
    sbp->f_files = 0;
    sbp->f_ffree = 0;
    sbp->f_favail = 0;
    sbp->f_fresvd = 0;
    copy_statvfs_info(sbp, mp);
    return 0;
}

// The result is constantly 0; the lock stays held on return until genfs_renamelock_exit.
int genfs_renamelock_enter(struct mount* mp) ACQUIRE(mp->mnt_renamelock) {
    mutex_enter(&mp->mnt_renamelock);
    return 0;
}

void genfs_renamelock_exit(struct mount* mp) RELEASE(mp->mnt_renamelock) { mutex_exit(&mp->mnt_renamelock); }

// acc_mode comes in the lowest three bits and is shifted to the one class that applies. For mode
// 0640 and a read (04), the owner tests 0400 and a group member 040, and both pass; others test 04
// and get EACCES. Classes are not combined: an owner whose own bits refuse is not helped by the
// group's. A failed membership lookup is returned as it is.
int genfs_can_access(enum vtype, mode_t file_mode, uid_t uid, gid_t gid, mode_t acc_mode, kauth_cred_t cred) {
    mode_t mask;
    if (kauth_cred_geteuid(cred) == uid) {
        mask = acc_mode << 6;
    } else {
        int member = 0;
        if (kauth_cred_getegid(cred) == gid) {
            member = 1;
        } else {
            const int error = kauth_cred_ismember_gid(cred, gid, &member);
            if (error != 0) return error;
        }
        mask = member ? acc_mode << 3 : acc_mode;
    }
    return (file_mode & mask) == mask ? 0 : EACCES;
}

int genfs_can_chmod(enum vtype type, kauth_cred_t cred, uid_t cur_uid, gid_t cur_gid, mode_t new_mode) {
    if (kauth_cred_geteuid(cred) != cur_uid) return EPERM;
    if (type != VDIR && (new_mode & S_ISTXT)) return EFTYPE;
    if (new_mode & S_ISGID) {
        int member = 0;
        // A failed membership lookup counts as not being a member, unlike in genfs_can_access.
        if (kauth_cred_ismember_gid(cred, cur_gid, &member) != 0 || !member) return EPERM;
    }
    return 0;
}

// The owner may not give the file away: new_uid must equal the current one. The group may stay,
// become the effective group, or become another group the caller belongs to.
int genfs_can_chown(kauth_cred_t cred, uid_t cur_uid, gid_t cur_gid, uid_t new_uid, gid_t new_gid) {
    if (kauth_cred_geteuid(cred) != cur_uid || new_uid != cur_uid) return EPERM;
    if (new_gid == cur_gid || new_gid == kauth_cred_getegid(cred)) return 0;
    int member = 0;
    if (kauth_cred_ismember_gid(cred, new_gid, &member) != 0 || !member) return EPERM;
    return 0;
}

int genfs_can_chtimes(struct vnode* vp, unsigned int vaflags, uid_t owner_uid, kauth_cred_t cred) {
    if (kauth_cred_geteuid(cred) == owner_uid) return 0;
    // Setting the times to now needs only write access; explicit times are left to the owner.
    if (vaflags & VA_UTIMES_NULL) return VOP_ACCESS(vp, VWRITE, cred);
    return EPERM;
}

int genfs_can_chflags(kauth_cred_t cred, enum vtype type, uid_t owner_uid, bool changing_sysflags) {
    if (kauth_cred_geteuid(cred) != owner_uid || changing_sysflags || type == VBLK || type == VCHR) return EPERM;
    return 0;
}

// For entries in a sticky directory: the owner of either the directory or the entry passes. The
// rename check applies it to the source and, when one is replaced, to the target.
int genfs_can_sticky(kauth_cred_t cred, uid_t dir_uid, uid_t file_uid) {
    const uid_t euid = kauth_cred_geteuid(cred);
    return (euid == dir_uid || euid == file_uid) ? 0 : EPERM;
}

int genfs_can_extattr(kauth_cred_t cred, int access_mode, struct vnode* vp, const char* attr) {
    // No separator is required after the prefix, so "System.x" and "systemx" are both refused,
    // whatever the vnode's permissions say.
    if (has_prefix_nocase(attr, "system")) return EPERM;
    return VOP_ACCESS(vp, access_mode, cred);
}

}  // extern "C"
