// Mounts: the mount object with its reference and busy counts, the mount
// list, iteration over a mount's vnodes, vflush, mounting over a directory,
// unmounting, the root mount and shutdown (sys/mount.h).
//
// mnt_busynest and IMNT_GONE change only under mnt_unmounting, mnt_refcnt
// only atomically.  mountlist_lock may be held when vfs_busy is called
// with a next pointer; mnt_unmounting is never held while taking it.

#include <machine/atomic.h>

#include "kern/subr_pmf_standin.h"
#include "sys/syscallargs_vfs1.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/clock_intr.h"
#include "sys/conf.h"
#include "sys/device.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/spl.h"
#include "sys/syncer.h"
#include "sys/systm.h"
#include "sys/vfs_hooks.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "vfs/vfs_internal.h"


namespace {

// Device classes of the root device.
constexpr int kClassDisk = 2;
constexpr int kClassIfnet = 3;
constexpr int kClassVirtual = 9;


// The wrong-file-system-type error.
constexpr int kEftype = 79;

// Pairs with the atomic decrement in vfs_destroy, which frees the mount when the count reaches
// zero.
void refcnt_inc(struct mount* mp) { atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt)); }

using mount_queue = itailq<&mount::mnt_list>;
using mount_vnodes = itailq<&vnode::v_mntvnodes>;
using vfs_types = ilist<&vfsops::vfs_list>;
using proc_list = ilist<&proc::p_list>;

struct mount* mountlist_next(struct mount* mp) { return mount_queue::next(mp); }

// A gone mount keeps null links: vfs_busy reads its next pointer.
void mountlist_remove_locked(struct mount* mp) {
    mount_queue(mountlist).remove(mp);
    mount_queue::init_entry(mp);
}

void mountlist_remove(struct mount* mp) {
    mutex_enter(&mountlist_lock);
    mountlist_remove_locked(mp);
    mutex_exit(&mountlist_lock);
}

// mntvnode_lock held.  The vnode's links read null off the list, as its
// record shows them.
void vnodelist_remove(struct mount* mp, struct vnode* vp) {
    mount_vnodes(mp->mnt_vnodelist).remove(vp);
    mount_vnodes::init_entry(vp);
}

void vnodelist_insert_tail(struct mount* mp, struct vnode* vp) { mount_vnodes(mp->mnt_vnodelist).insert_tail(vp); }

void vnodelist_insert_after(struct mount* mp, struct vnode* at, struct vnode* vp) {
    mount_vnodes(mp->mnt_vnodelist).insert_after(at, vp);
}

void vnodelist_insert_head(struct mount* mp, struct vnode* vp) { mount_vnodes(mp->mnt_vnodelist).insert_head(vp); }

struct mount* vnode_iterator_marker_mount(struct vnode* mvp) { return mvp->v_mount; }

// The mounted path of a freshly mounted file system, looked up again with
// the leaf locked.
int relookup_covered(const char* path, struct vnode** vpp) {
    // On success *vpp comes back referenced and locked, so the caller must end with vput. On
    // failure *vpp is NULL and there is nothing to release. The path buffer is destroyed either
    // way, once namei has finished with it.
    struct pathbuf* pb = nullptr;
    int error = pathbuf_copyin(path, &pb);
    if (error != 0) return error;
    struct namei_request req{};
    req.pathbuf = pb;
    req.comp.op = NL_OP_LOOKUP;
    req.comp.flags = NL_FOLLOW | NL_LOCK_LEAF;
    req.comp.cred = kauth_cred_get();
    error = namei(&req);
    pathbuf_destroy(pb);
    *vpp = error == 0 ? req.result_vp : nullptr;
    return error;
}

// Moves every process whose current or root directory is olddp to the new
// file system's root (mounting over a directory in use).
// proc_lock is taken only once it exists.
void mount_checkdirs(struct vnode* olddp) NO_THREAD_SAFETY_ANALYSIS {
    // Runs after v_mountedhere has been set, because the new root is found through it. A use count
    // of 1 means no process can have the directory as its current or root directory, so the scan
    // is skipped.
    if (olddp->v_usecount == 1) return;  // only the mount holds it
    struct vnode* newdp = nullptr;
    if (VFS_ROOT(olddp->v_mountedhere, &newdp) != 0) panic("mount: lost mount");
    for (;;) {
        // Each pass handles one cwdinfo and then scans the process list from the start, because
        // proc_lock is dropped in between and the list may have changed. The loop ends because a
        // converted cwdinfo no longer refers to olddp.
        struct cwdinfo* cwdi = nullptr;
        // Before the process layer's start-up there is no lock to take.
        if (proc_lock != nullptr) mutex_enter(proc_lock);
        for (struct proc* p : proc_list(allproc_head)) {
            if (p->p_flag & PK_MARKER) continue;
            struct cwdinfo* c = p->p_cwdi;
            if (c == nullptr) continue;
            if (c->cwd_dir == olddp || c->root_dir == olddp) {
                cwdi = c;
                // The extra share keeps the cwdinfo alive after proc_lock is dropped, even if its
                // process exits. The cwdfree below gives the share back.
                atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&cwdi->share_count));
                break;
            }
        }
        if (proc_lock != nullptr) mutex_exit(proc_lock);
        if (cwdi == nullptr) break;
        int replaced = 0;
        rw_enter(&cwdi->dirs_lock, RW_WRITER);
        if (cwdi->cwd_dir == olddp) {
            // The new reference is taken before the pointer is stored, so cwd_dir does not point
            // at an unreferenced vnode. The old references are only counted here and are released
            // after dirs_lock is dropped. A process with both directories on olddp gives replaced
            // = 2 and two vrele calls.
            vref(newdp);
            cwdi->cwd_dir = newdp;
            replaced++;
        }
        if (cwdi->root_dir == olddp) {
            vref(newdp);
            cwdi->root_dir = newdp;
            replaced++;
        }
        rw_exit(&cwdi->dirs_lock);
        cwdfree(cwdi);
        while (replaced-- > 0) vrele(olddp);
    }
    if (rootvnode == olddp) {
        vrele(rootvnode);
        vref(newdp);
        rootvnode = newdp;
    }
    // Gives back the lock and reference that came from VFS_ROOT. The directories converted above
    // hold references of their own.
    vput(newdp);
}

// The arguments of vflush, handed through the iterator's untyped pointer to vflush_selector.
struct vflush_ctx {
    struct vnode* skipvp;
    int flags;
};

// Called by the iterator with mntvnode_lock and the vnode's interlock held, so it must only look
// at fields. False leaves the vnode alone. With WRITECLOSE, a regular file with v_writecount 0 is
// passed over, while one with v_writecount 1 is selected, and so is a directory whatever its
// count.
bool vflush_selector(void* cl, struct vnode* vp) {
    auto* c = static_cast<const vflush_ctx*>(cl);
    if (vp == c->skipvp) return false;
    if ((c->flags & SKIPSYSTEM) && (vp->v_vflag & VV_SYSTEM)) return false;
    if ((c->flags & WRITECLOSE) && vp->v_type == VREG && vp->v_writecount == 0) return false;
    return true;
}

// The mount before mp on mountlist, or NULL.
struct mount* mountlist_prev(struct mount* mp) { return mount_queue(mountlist).prev(mp); }

}  // namespace

extern "C" {

// Empty before start-up too: shutdown may come first.
struct mntlist mountlist = {nullptr, &mountlist.tqh_first};
static bool mount_layer_up;  // vfs_mount_sysinit has run
kmutex_t mountlist_lock;
kmutex_t mntvnode_lock;
kmutex_t mountgen_lock;
// The number the next mount gets, guarded by mountgen_lock. A higher mnt_gen therefore means a
// later allocation, which is what vfs_unmount_forceone relies on.
uint64_t mountgen;
struct specificdata_domain* mount_specificdata_domain;
// The root directory of the running system, unlike rootvp below, which is the vnode of the device
// the root file system is read from. It holds a reference of its own, and mounting over the
// directory moves it to the new root.
struct vnode* rootvnode;
struct vnode* rootvp;
// The value "?" means that no type was chosen, and vfs_mountroot then tries the registered types
// in turn. Another value restricts it to that one type.
const char* rootfstype = "?";

// Highest bit first; the first byte is the base.
const char mount_flagbits[] =
    "\20"
    "\040MNT_SOFTDEP" "\037MNT_NODEVMTIME" "\036MNT_SYMPERM" "\035MNT_EXPUBLIC" "\034MNT_EXNORESPORT"
    "\033MNT_NOATIME" "\032MNT_LOG" "\031MNT_EXTATTR" "\030MNT_DISCARD" "\027MNT_GETARGS" "\026MNT_UNUSED"
    "\025MNT_IGNORE" "\024MNT_FORCE" "\023MNT_RELOAD" "\022MNT_RELATIME" "\021MNT_UPDATE" "\020MNT_NOCOREDUMP"
    "\017MNT_ROOTFS" "\016MNT_QUOTA" "\015MNT_LOCAL" "\014MNT_EXKERB" "\013MNT_EXPORTANON" "\012MNT_DEFEXPORTED"
    "\011MNT_EXPORTED" "\010MNT_EXRDONLY" "\007MNT_ASYNC" "\006MNT_UNION" "\005MNT_NODEV" "\004MNT_NOSUID"
    "\003MNT_NOEXEC" "\002MNT_SYNCHRONOUS" "\001MNT_RDONLY";
const char mount_iflagbits[] =
    "\20"
    "\012IMNT_CAN_RWTORO" "\011IMNT_MPSAFE" "\010IMNT_HAS_TRANS" "\007IMNT_DTYPE" "\003IMNT_WANTRDWR"
    "\002IMNT_UNMOUNT" "\001IMNT_GONE";

void vfs_mount_sysinit(void) {
    mount_queue(mountlist).init();
    mutex_init(&mountlist_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&mntvnode_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&vfs_list_lock, MUTEX_DEFAULT, SPL_NONE);
    // Once: mounts of an earlier start (host tests) keep their data.
    if (mount_specificdata_domain == nullptr) mount_specificdata_domain = specificdata_domain_create();
    mutex_init(&mntid_lock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&mountgen_lock, MUTEX_DEFAULT, SPL_NONE);
    mountgen = 0;
    // Set last, after the locks exist, because vfs_shutdown takes it as leave to sync and unmount.
    mount_layer_up = true;
}

// Returns the mount busy and with two references: the initial one and the one vfs_busy adds. The
// caller has to undo both or hand them on. The mount takes over the caller's reference on vfsops,
// which vfs_destroy later drops. If NULL is returned, that reference is still the caller's.
struct mount* vfs_mountalloc(struct vfsops* vfsops, struct vnode* vp) {
    auto* mp = static_cast<struct mount*>(kmem_zalloc(sizeof(struct mount), KM_SLEEPOK));
    if (mp == nullptr) return nullptr;
    mp->mnt_op = vfsops;
    mp->mnt_refcnt = 1;
    mount_vnodes(mp->mnt_vnodelist).init();
    mutex_init(&mp->mnt_unmounting, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&mp->mnt_renamelock, MUTEX_DEFAULT, SPL_NONE);
    mutex_init(&mp->mnt_updating, MUTEX_DEFAULT, SPL_NONE);
    (void)vfs_busy(mp, nullptr);
    // Stored without taking a reference. In mount_domount the caller's own reference on the
    // directory passes to the mount once mounting has succeeded, and dounmount releases it.
    mp->mnt_vnodecovered = vp;
    mount_initspecific(mp);
    mutex_enter(&mountgen_lock);
    mp->mnt_gen = mountgen++;
    mutex_exit(&mountgen_lock);
    return mp;
}

// Drops one reference, and only the call that brings the count to zero tears the mount down. Other
// callers return at once and must not touch mp afterwards, since another holder may free it.
void vfs_destroy(struct mount* mp) {
    if (atomic_dec_uint_nv(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt)) > 0) return;
    mount_finispecific(mp);
    mutex_destroy(&mp->mnt_unmounting);
    mutex_destroy(&mp->mnt_renamelock);
    mutex_destroy(&mp->mnt_updating);
    if (mp->mnt_op != nullptr) vfs_delref(mp->mnt_op);
    kmem_free(mp, sizeof(struct mount));
}

// mountlist_lock is let go (taken) only when the caller walks the list
// (both).
int vfs_busy(struct mount* mp, struct mount** nextp) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(&mp->mnt_unmounting);
    // The flag is tested under mnt_unmounting, which dounmount holds for the whole attempt. A
    // caller arriving during an unmount therefore waits here, then gets ENOENT if the unmount
    // succeeded or a busy mount if it failed.
    if (mp->mnt_iflag & IMNT_GONE) {
        mutex_exit(&mp->mnt_unmounting);
        // mountlist_lock stays held on this path, so a walker can go straight on to *nextp. If mp
        // has already left the list its links are null, and the walk ends here.
        if (nextp != nullptr) *nextp = mountlist_next(mp);
        return ENOENT;
    }
    mp->mnt_busynest++;
    mutex_exit(&mp->mnt_unmounting);
    // A walker gives up mountlist_lock only once the busy count is raised. From then on dounmount
    // answers EBUSY, which keeps mp on the list until vfs_unbusy.
    if (nextp != nullptr) mutex_exit(&mountlist_lock);
    refcnt_inc(mp);
    return 0;
}

void vfs_unbusy(struct mount* mp, bool keepref, struct mount** nextp) NO_THREAD_SAFETY_ANALYSIS {
    // Taken before mnt_unmounting to keep the lock order, and still held on return when nextp is
    // given. That is the state the next vfs_busy call of the walk expects.
    if (nextp != nullptr) mutex_enter(&mountlist_lock);
    mutex_enter(&mp->mnt_unmounting);
    if (mp->mnt_busynest == 0) panic("vfs_unbusy: not busy");
    mp->mnt_busynest--;
    mutex_exit(&mp->mnt_unmounting);
    // The list still holds mp: the mount after it is safe to read.
    if (nextp != nullptr) *nextp = mountlist_next(mp);
    // With keepref the reference added by vfs_busy stays with the caller, who must later pass it
    // to vfs_destroy or dounmount.
    if (!keepref) vfs_destroy(mp);
}

// Makes the mount for a root file system, read-only at first and named "/". On success *mpp is
// busy and holds two references, as vfs_mountalloc left it. An unknown type gives ENODEV, and *mpp
// is left untouched on failure.
int vfs_rootmountalloc(const char* fstypename, const char* devname, struct mount** mpp) {
    struct vfsops* vfsp = nullptr;
    mutex_enter(&vfs_list_lock);
    for (struct vfsops* v : vfs_types(vfs_list)) {
        if (strncmp(v->vfs_name, fstypename, _VFS_NAMELEN) == 0) {
            vfsp = v;
            break;
        }
    }
    if (vfsp == nullptr) {
        mutex_exit(&vfs_list_lock);
        return ENODEV;
    }
    // Counted before vfs_list_lock is dropped, so the type is in use while the mount is being
    // allocated. The mount then owns this count, and only a failed allocation gives it back here.
    vfsp->vfs_refcount++;
    mutex_exit(&vfs_list_lock);
    struct mount* mp = vfs_mountalloc(vfsp, nullptr);
    if (mp == nullptr) {
        vfs_delref(vfsp);
        return ENOMEM;
    }
    mp->mnt_flag = MNT_RDONLY;
    strlcpy(mp->mnt_stat.f_fstypename, vfsp->vfs_name, sizeof mp->mnt_stat.f_fstypename);
    mp->mnt_stat.f_mntonname[0] = '/';
    mp->mnt_stat.f_mntonname[1] = '\0';
    strlcpy(mp->mnt_stat.f_mntfromname, devname, sizeof mp->mnt_stat.f_mntfromname);
    *mpp = mp;
    return 0;
}

void mountlist_append(struct mount* mp) {
    mutex_enter(&mountlist_lock);
    mount_queue(mountlist).insert_tail(mp);
    mutex_exit(&mountlist_lock);
}

// Moves a vnode between mounts, and either side may be NULL. The vnode's reference on its old
// mount is dropped here, but none is taken on the new one, so the caller has to supply it.
void vfs_insmntque(struct vnode* vp, struct mount* mp) {
    struct mount* old = vp->v_mount;
    mutex_enter(&mntvnode_lock);
    if (old != nullptr) vnodelist_remove(old, vp);
    vp->v_mount = mp;
    if (mp != nullptr) vnodelist_insert_tail(mp, vp);
    mutex_exit(&mntvnode_lock);
    // Done after mntvnode_lock is dropped, since this may be the last reference and free the old
    // mount.
    if (old != nullptr) vfs_destroy(old);
}

// The iterator is the marker vnode itself.
void vfs_vnode_iterator_init(struct mount* mp, struct vnode_iterator** vnip) {
    // The marker goes to the head of the list, so the first step looks at the vnode behind it. Its
    // v_mount tells later calls which mount is being walked, and its v_usecount is 1 while it is
    // linked and 0 while it is not.
    struct vnode* mvp = vnalloc(mp);
    mutex_enter(&mntvnode_lock);
    vnodelist_insert_head(mp, mvp);
    mvp->v_usecount = 1;
    mutex_exit(&mntvnode_lock);
    *vnip = reinterpret_cast<struct vnode_iterator*>(mvp);
}

void vfs_vnode_iterator_destroy(struct vnode_iterator* vni) {
    auto* mvp = reinterpret_cast<struct vnode*>(vni);
    mutex_enter(&mntvnode_lock);
    // A walk that ran to its end has already taken the marker off the list, so only an abandoned
    // walk has to unlink it here.
    if (mvp->v_usecount != 0) {
        vnodelist_remove(vnode_iterator_marker_mount(mvp), mvp);
        mvp->v_usecount = 0;
    }
    mutex_exit(&mntvnode_lock);
    vnfree(mvp);
}

// The walk leaves its loop holding the interlock of the vnode it stops at,
// a lock the analysis cannot name: not analysed.
struct vnode* vfs_vnode_iterator_next(struct vnode_iterator* vni, bool (*f)(void*, struct vnode*), void* cl)
    NO_THREAD_SAFETY_ANALYSIS {
    // With vnodes A and B the list starts as M A B, where M is the marker. The first call returns
    // A and leaves A M B, the second returns B and leaves A B M, and the third takes M off and
    // returns NULL. The vnode returned carries a reference from vget, which the caller must
    // dispose of.
    auto* mvp = reinterpret_cast<struct vnode*>(vni);
    struct mount* mp = vnode_iterator_marker_mount(mvp);
    for (;;) {
        mutex_enter(&mntvnode_lock);
        struct vnode* vp;
        if (mvp->v_usecount != 0) {
            vp = mount_vnodes::next(mvp);
            vnodelist_remove(mp, mvp);
            mvp->v_usecount = 0;
        } else {
            // Already at the end.
            mutex_exit(&mntvnode_lock);
            return nullptr;
        }
        for (; vp != nullptr; vp = mount_vnodes::next(vp)) {
            mutex_enter(vp->v_interlock);
            // Markers of other walks over the same mount are on this list too and are no real
            // vnodes.
            if (vp->v_iflag & VI_MARKER) {
                mutex_exit(vp->v_interlock);
                continue;
            }
            // A vnode with VI_XLOCK set is not shown to f. It goes on to vget, and if that fails
            // the outer loop continues behind it. A NULL f selects every vnode that is not a
            // marker.
            if (f != nullptr && (vp->v_iflag & VI_XLOCK) == 0 && !f(cl, vp)) {
                mutex_exit(vp->v_interlock);
                continue;
            }
            break;
        }
        if (vp == nullptr) {
            mutex_exit(&mntvnode_lock);
            return nullptr;
        }
        // The marker is put back before mntvnode_lock is dropped. The next call then has its place
        // in the list even if vp has been removed or freed by that time.
        vnodelist_insert_after(mp, vp, mvp);
        mvp->v_usecount = 1;
        mutex_exit(&mntvnode_lock);
        if (vget(vp, 0) == 0) return vp;
        // Being reclaimed: go on from the marker.
    }
}

namespace {
// Limited to regular files, so a device or directory does not stop vflush_writers whatever its
// write count.
bool open_for_writing(void*, struct vnode* vp) { return vp->v_type == VREG && vp->v_writecount > 0; }
}  // namespace

// Without FORCECLOSE the files stay open and are only counted: two files open for writing give
// busy = 2 and EBUSY. With FORCECLOSE they are taken away by vgone, busy stays 0 and the result is
// 0.
int vflush_writers(struct mount* mp, int flags) {
    struct vnode_iterator* marker = nullptr;
    vfs_vnode_iterator_init(mp, &marker);
    int busy = 0;
    struct vnode* vp;
    while ((vp = vfs_vnode_iterator_next(marker, open_for_writing, nullptr)) != nullptr) {
        if (flags & FORCECLOSE) {
            vgone(vp);
        } else {
            vrele(vp);
            busy++;
        }
    }
    vfs_vnode_iterator_destroy(marker);
    return busy != 0 ? EBUSY : 0;
}

int vflush(struct mount* mp, struct vnode* skipvp, int flags) {
    vrele_flush();
    struct vnode_iterator* vni;
    vfs_vnode_iterator_init(mp, &vni);
    vflush_ctx sel{skipvp, flags};
    int busy = 0;
    // Bounds how long the walk runs without yielding. With hz = 100 and a start at tick 500 the
    // deadline is 510, so the first yield comes after a vnode handled at tick 511 or later, and a
    // new deadline is set then.
    int deadline = hardclock_ticks + hz / 10;
    struct vnode* vp;
    while ((vp = vfs_vnode_iterator_next(vni, vflush_selector, &sel)) != nullptr) {
        // vrecycle disposes of a vnode nobody else uses, together with the walk's reference. If it
        // declines, the vnode is in use and the reference is still held, so it has to go through
        // vgone or vrele.
        if (!vrecycle(vp)) {
            if (flags & FORCECLOSE) {
                vgone(vp);
            } else {
                vrele(vp);
                busy++;
            }
        }
        if (hardclock_ticks - deadline > 0) {
            yield();
            deadline = hardclock_ticks + hz / 10;
        }
    }
    vfs_vnode_iterator_destroy(vni);
    return busy != 0 ? EBUSY : 0;
}

int start_extattr(struct mount* mp) {
    const int error = VFS_EXTATTRCTL(mp, EXTATTR_CMD_START, nullptr, 0, nullptr);
    if (error != 0) kern::printf("%s: failed to start extattr: error = %d\n", mp->mnt_stat.f_mntonname, error);
    return error;
}

// On success the mount takes over the reference on the covered directory and *vpp becomes NULL.
// The same holds when VFS_START fails. On earlier failures *vpp stays with the caller, locked. The
// reference on vfsops is consumed in every case, which is why each early return drops it.
int mount_domount(struct lwp* l, struct vnode** vpp, struct vfsops* vfsops, const char* path, int flags,
                  void* data, size_t* data_len) {
    struct vnode* vp = *vpp;
    kauth_cred_t cred = l->l_cred;
    int error = kauth_authorize_system(cred, KAUTH_SYSTEM_MOUNT, KAUTH_REQ_SYSTEM_MOUNT_NEW, vp,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(flags)), data);
    if (error != 0) {
        vfs_delref(vfsops);
        return error;
    }
    if (vp->v_type != VDIR) {
        vfs_delref(vfsops);
        return ENOTDIR;
    }
    if (flags & MNT_EXPORTED) {
        vfs_delref(vfsops);
        return EINVAL;
    }
    struct mount* mp = vfs_mountalloc(vfsops, vp);
    if (mp == nullptr) {
        vfs_delref(vfsops);
        return ENOMEM;
    }
    mp->mnt_stat.f_owner = kauth_cred_geteuid(cred);
    // Only the flags allowed for a new mount are kept. Later tests of operation flags such as
    // MNT_EXTATTR therefore use the flags argument and not mnt_flag.
    mp->mnt_flag = static_cast<int>(static_cast<uint32_t>(flags) & MNT_NEWMOUNT_MASK);

    mutex_enter(&mp->mnt_updating);
    error = VFS_MOUNT(mp, path, data, data_len);
    // Operation flags describe this one request and are cleared whether or not VFS_MOUNT
    // succeeded.
    mp->mnt_flag &= ~MNT_OP_FLAGS;
    bool mounted = error == 0;
    if (mounted) {
        // The lookup locks the leaf itself: vp goes unlocked meanwhile and
        // is locked again on failure, left as the caller gave it.
        (void)VOP_UNLOCK(vp);
        struct vnode* lvp = nullptr;
        error = relookup_covered(path, &lvp);
        if (error == 0) {
            // A directory already covered is busy whatever the path now
            // leads to (the lookup crosses into the mount on it).
            if (vp->v_mountedhere != nullptr)
                error = EBUSY;
            else if (lvp != vp)
                error = EINVAL;
            else
                error = vinvalbuf(vp, V_SAVE, cred, l, 0, 0);
            // On success lvp is the same vnode as vp and stays locked until the mount is in place,
            // so the directory cannot be covered twice. On failure its lock and its extra
            // reference go at once.
            if (error != 0) vput(lvp);
        }
        if (error == 0) {
            // Cached names for the directory were entered before it was covered, so they are
            // dropped before lookups can cross into the new mount.
            cache_purge(vp);
            mp->mnt_iflag &= ~IMNT_WANTRDWR;
            mountlist_append(mp);
            // A mount that is read-only or asynchronous gets no syncer vnode. The directory is
            // marked as covered only if this step worked, so lookups do not enter a mount that is
            // about to be withdrawn.
            if ((mp->mnt_flag & (MNT_RDONLY | MNT_ASYNC)) == 0) error = vfs_allocate_syncvnode(mp);
            if (error == 0) vp->v_mountedhere = mp;
            vput(lvp);
            if (error != 0) {
                // The mount was already on the list, where a walker may have found it. Marking it
                // gone makes a later vfs_busy on it fail with ENOENT.
                mountlist_remove(mp);
                mutex_enter(&mp->mnt_unmounting);
                mp->mnt_iflag |= IMNT_GONE;
                mutex_exit(&mp->mnt_unmounting);
            }
        }
        if (error == 0) {
            mount_checkdirs(vp);
            // Both mnt_updating and the busy count must be given up before VFS_START. If the start
            // fails, dounmount takes mnt_updating itself and refuses a busy mount with EBUSY.
            mutex_exit(&mp->mnt_updating);
            vfs_unbusy(mp, true, nullptr);  // pinned across the start
            (void)VFS_STATVFS(mp, &mp->mnt_stat);
            error = VFS_START(mp, 0);
            if (error == 0) {
                // The result is ignored: a mount whose extended attributes did not start still
                // counts as mounted, and start_extattr has printed the error.
                if (flags & MNT_EXTATTR) (void)start_extattr(mp);
                vfs_destroy(mp);
                *vpp = nullptr;
                return 0;
            }
            // A failed start takes the mount down again: the covered
            // directory's reference, now the mount's, is released once
            // by the unmount, and the caller keeps nothing.
            refcnt_inc(mp);
            *vpp = nullptr;
            // Three references matter here: the one from mounting, the pin, and the one just taken
            // for dounmount. If dounmount succeeds it drops two, and the vfs_destroy at the end
            // drops the third. If it fails, the two vfs_destroy calls below leave the mounting
            // reference, and the mount stays on the list.
            const int uerror = dounmount(mp, MNT_FORCE, l);
            if (uerror != 0) {
                vfs_destroy(mp);  // the reference dounmount did not take
                kern::printf("mount: unmounting after a failed start gave error %d\n", uerror);
            }
            vfs_destroy(mp);  // the pinning reference
            return error;
        }
        // Failure A: the fresh file system goes again.
        if (VFS_UNMOUNT(mp, MNT_FORCE) != 0) panic("Unmounting fresh file system failed");
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    }
    // Failure B.  A mount already on vp (the EBUSY case) stays there.
    if (vp->v_mountedhere == mp) vp->v_mountedhere = nullptr;
    mutex_exit(&mp->mnt_updating);
    // Drops the reference from vfs_busy, and the next call drops the initial one. That last drop
    // also releases the file system type, so no vfs_delref is needed here.
    vfs_unbusy(mp, false, nullptr);
    vfs_destroy(mp);
    return error;
}

// syncer_mutex is kept only for a mount with a syncer vnode.
int dounmount(struct mount* mp, int flags, struct lwp* l) NO_THREAD_SAFETY_ANALYSIS {
    // Taken before mnt_unmounting to keep one order between the two. The caller must hold a
    // reference on mp: it is consumed on success and remains the caller's on any error return.
    mutex_enter(&syncer_mutex);
    mutex_enter(&mp->mnt_unmounting);
    if (mp->mnt_busynest != 0) {
        mutex_exit(&mp->mnt_unmounting);
        mutex_exit(&syncer_mutex);
        return EBUSY;
    }
    if (mp->mnt_iflag & IMNT_GONE) {
        mutex_exit(&mp->mnt_unmounting);
        mutex_exit(&syncer_mutex);
        return ENOENT;
    }
    // Remembered now because the syncer vnode and the flags change below, and the failure path
    // needs to know how the mount was set up.
    const bool used_syncer = mp->mnt_syncer != nullptr;
    const bool used_extattr = (mp->mnt_flag & MNT_EXTATTR) != 0;
    bool syncer_held = true;
    if (!used_syncer) {
        mutex_exit(&syncer_mutex);
        syncer_held = false;
    }
    mp->mnt_iflag |= IMNT_UNMOUNT;
    mutex_enter(&mp->mnt_updating);
    // MNT_ASYNC is off while the data is written out. A failed unmount puts the saved bit back.
    const int async = mp->mnt_flag & MNT_ASYNC;
    mp->mnt_flag &= ~MNT_ASYNC;
    cache_purgevfs(mp);
    if (used_syncer) vfs_deallocate_syncvnode(mp);
    int error = 0;
    // Dirty data goes out before VFS_UNMOUNT, and a write error stops an ordinary unmount. With
    // MNT_FORCE the error is discarded and the unmount goes on. A read-only mount has nothing to
    // write.
    if ((mp->mnt_flag & MNT_RDONLY) == 0) {
        error = VFS_SYNC(mp, MNT_WAIT, l->l_cred);
        if (flags & MNT_FORCE) error = 0;
    }
    if (error == 0) error = VFS_UNMOUNT(mp, flags);
    if (error != 0) {
        mp->mnt_iflag &= ~IMNT_UNMOUNT;
        // Released before the mount is put back to work, so callers waiting in vfs_busy can go on.
        // They find IMNT_GONE clear and get the mount.
        mutex_exit(&mp->mnt_unmounting);
        if ((mp->mnt_flag & MNT_RDONLY) == 0) (void)vfs_allocate_syncvnode(mp);
        mp->mnt_flag |= async;
        mutex_exit(&mp->mnt_updating);
        if (syncer_held) mutex_exit(&syncer_mutex);
        // Done after the locks are released. MNT_EXTATTR afterwards tells whether the restart
        // worked.
        if (used_extattr) {
            if (start_extattr(mp) != 0)
                mp->mnt_flag &= ~MNT_EXTATTR;
            else
                mp->mnt_flag |= MNT_EXTATTR;
        }
        return error;
    }
    mutex_exit(&mp->mnt_updating);
    // Set while mnt_unmounting is still held, so a waiting vfs_busy sees the flag as soon as it
    // gets the lock.
    mp->mnt_iflag |= IMNT_GONE;
    mutex_exit(&mp->mnt_unmounting);
    // Kept in a local variable because mp may be freed by the vfs_destroy calls below, before the
    // directory's reference is released.
    struct vnode* coveredvp = mp->mnt_vnodecovered;
    if (coveredvp != nullptr) {
        (void)vn_lock(coveredvp, LK_EXCLUSIVE | LK_RETRY);
        coveredvp->v_mountedhere = nullptr;
        (void)VOP_UNLOCK(coveredvp);
    }
    mountlist_remove(mp);
    // VFS_UNMOUNT must have emptied the list. A vnode left on it would still point to the mount
    // through v_mount.
    if (!mount_vnodes(mp->mnt_vnodelist).empty()) panic("unmount: dangling vnode");
    if (syncer_held) mutex_exit(&syncer_mutex);
    vfs_hooks_unmount(mp);
    vfs_destroy(mp);  // the reference from mounting
    vfs_destroy(mp);  // the caller's
    if (coveredvp != nullptr) vrele(coveredvp);
    return 0;
}

// Returns true if at least one file system came off, even when others failed, so a caller can tell
// whether another round may help. Mounts are appended at the tail, so going from last to first
// takes off a later mount before the one that holds its directory.
bool vfs_unmountall1(struct lwp* l, bool force, bool verbose) {
    bool progress = false;
    int allerror = 0;
    struct mount* nmp;
    struct mount* mp = nullptr;
    // Nothing mounted (possibly not even set up): no lock to take.
    if (!mount_queue(mountlist).empty()) {
        mutex_enter(&mountlist_lock);
        mp = mount_queue(mountlist).last();
        mutex_exit(&mountlist_lock);
    }
    for (; mp != nullptr; mp = nmp) {
        mutex_enter(&mountlist_lock);
        // Read before unmounting, because a successful dounmount takes mp off the list, clears its
        // links and may free it.
        nmp = mountlist_prev(mp);
        mutex_exit(&mountlist_lock);
        refcnt_inc(mp);
        char from[_VFS_MNAMELEN], on[_VFS_MNAMELEN], type[_VFS_NAMELEN];
        // The names are copied because the messages are printed after dounmount, when mp may no
        // longer exist.
        strlcpy(from, mp->mnt_stat.f_mntfromname, sizeof from);
        strlcpy(on, mp->mnt_stat.f_mntonname, sizeof on);
        strlcpy(type, mp->mnt_stat.f_fstypename, sizeof type);
        const int error = dounmount(mp, force ? MNT_FORCE : 0, l);
        if (error == 0) {
            aprint_verbose("%sunmounted %s on %s type %s\n", "", from, on, type);
            progress = true;
        } else {
            // A failed dounmount leaves the reference taken above, so it is dropped here.
            vfs_destroy(mp);
            allerror = error;
            if (verbose) kern::printf("unmount of %s failed with error %d\n", on, error);
        }
    }
    if (verbose) {
        kern::printf("unmounting done\n");
        if (allerror != 0) kern::printf("WARNING: some file systems would not unmount\n");
    }
    return progress;
}

void vfs_unmountall(struct lwp* l) {
    kern::printf("unmounting file systems...\n");
    (void)vfs_unmountall1(l, true, true);
}

bool vfs_unmount_forceone(struct lwp* l) {
    struct mount* mp = nullptr;
    mutex_enter(&mountlist_lock);
    // Picks the mount allocated last: with generations 0, 4 and 2 on the list it takes the one
    // with 4. Only that one is tried, and false means that the list was empty or that this mount
    // would not go.
    for (struct mount* m : mount_queue(mountlist))
        if (mp == nullptr || m->mnt_gen > mp->mnt_gen) mp = m;
    mutex_exit(&mountlist_lock);
    if (mp == nullptr) return false;
    refcnt_inc(mp);
    char from[_VFS_MNAMELEN], on[_VFS_MNAMELEN], type[_VFS_NAMELEN];
    strlcpy(from, mp->mnt_stat.f_mntfromname, sizeof from);
    strlcpy(on, mp->mnt_stat.f_mntonname, sizeof on);
    strlcpy(type, mp->mnt_stat.f_fstypename, sizeof type);
    if (dounmount(mp, MNT_FORCE, l) != 0) {
        vfs_destroy(mp);
        return false;
    }
    aprint_verbose("%sunmounted %s on %s type %s\n", "forcefully ", from, on, type);
    return true;
}

void vfs_sync_all(struct lwp* l) {
    kern::printf("syncing disks... ");
    // User processes are stopped before the sync, so they do not keep dirtying buffers while the
    // writes are being waited for.
    suspendsched();
    (void)spl0();
    doing_shutdown = 1;
    do_sys_sync(l);
    if (buf_syncwait() != 0)
        kern::printf("giving up\n");
    else
        kern::printf("done\n");
}

void vfs_shutdown(void) {
    // A reboot before the file-system layer's start-up has nothing mounted
    // and nothing dirty, and the services the sync stops may not exist yet.
    if (!mount_layer_up) return;
    vfs_sync_all(curlwp);
    // After a panic the disks are still synced, but nothing is unmounted.
    if (panicstr == nullptr) vfs_unmountall(curlwp);
}

int (*mountroot)(void);

namespace {

// The root mount made: it becomes the system's root directory.
int adopt_root() {
    // Expects the root file system to be at the head of the list, so the mount routine must
    // already have appended it.
    struct mount* mp = mount_queue(mountlist).first();
    mp->mnt_flag |= MNT_ROOTFS;
    mutex_enter(&vfs_list_lock);
    mp->mnt_op->vfs_refcount++;
    mutex_exit(&vfs_list_lock);
    const int error = VFS_ROOT(mp, &rootvnode);
    if (error != 0) panic("cannot find root vnode, error=%d", error);
    // VFS_ROOT's reference belongs to rootvnode, and this one to cwdi0.cwd_dir. The VOP_UNLOCK
    // below gives up the lock that VFS_ROOT left, while both references stay.
    vref(rootvnode);
    cwdi0.cwd_dir = rootvnode;
    cwdi0.root_dir = nullptr;
    (void)VOP_UNLOCK(rootvnode);
    // Needed only if initproc has a cwdinfo of its own. One that shares cwdi0 has just been
    // updated, and a second vref for it would never be released.
    if (initproc != nullptr && initproc->p_cwdi != nullptr && initproc->p_cwdi != &cwdi0) {
        vref(rootvnode);
        initproc->p_cwdi->cwd_dir = rootvnode;
        initproc->p_cwdi->root_dir = nullptr;
    }
    module_load_vfs_init();
    return 0;
}

// A root in memory: the board's hook mounts it on a vnode of rootdev,
// which no driver serves.
int mount_memory_root() {
    // Creates the vnode without opening it, so unlike the disk case there is nothing to close on
    // failure, only the reference to drop.
    if (bdevvp(rootdev, &rootvp) != 0 || rootvp == nullptr) panic("vfs_mountroot: can't get vnode for rootdev");
    const int error = (*mountroot)();
    if (error != 0) {
        if (rootvp != nullptr) vrele(rootvp);
        rootvp = nullptr;
        return error;
    }
    aprint_normal("root file system type: %s\n", rootfstype);
    return adopt_root();
}

}  // namespace

// A mountroot hook takes precedence over root_device. Otherwise the device class decides whether a
// device vnode must be opened first, then a file system type is tried, and adopt_root finishes the
// work. A missing or contradictory root device panics, while a failed open or mount returns an
// error.
int vfs_mountroot(void) {
    if (mountroot != nullptr) return mount_memory_root();
    if (root_device == nullptr) panic("vfs_mountroot: root device unknown");
    const int cls = device_class(root_device);
    int error;
    switch (cls) {
    case kClassIfnet:
        // The last number in the message is the minor number, joined from two parts of rootdev.
        // For 0x100003 the low byte gives 3 and the shifted, masked part gives 0x100, which makes
        // 0x103, printed as 259.
        if (rootdev != NODEV)
            panic("vfs_mountroot: rootdev set for DV_IFNET (0x%llx -> %llu,%llu)",
                  static_cast<unsigned long long>(rootdev), static_cast<unsigned long long>(devsw_major(rootdev)),
                  static_cast<unsigned long long>((rootdev & 0xff) | ((rootdev >> 12) & 0xfff00)));
        break;
    case kClassDisk:
        if (rootdev == NODEV) panic("vfs_mountroot: rootdev not set for DV_DISK");
        if (bdevvp(rootdev, &rootvp) != 0) panic("vfs_mountroot: can't get vnode for rootdev");
        if (rootvp == nullptr) panic("vfs_mountroot: can't get vnode for rootdev");
        (void)vn_lock(rootvp, LK_EXCLUSIVE | LK_RETRY);
        // Opened for reading only, to match the initial read-only root mount. The open stays in
        // force after success and is closed below if no file system mounts.
        error = VOP_OPEN(rootvp, FREAD, NOCRED);
        (void)VOP_UNLOCK(rootvp);
        if (error != 0) {
            kern::printf("vfs_mountroot: can't open root device\n");
            return error;
        }
        break;
    case kClassVirtual:
        break;
    default:
        kern::printf("%s: inappropriate for root file system\n", device_xname(root_device));
        return ENODEV;
    }

    if (strcmp(rootfstype, "?") != 0) {
        // A named type is the only one tried. If it is unknown or cannot mount a root, the result
        // is kEftype, with no fallback to other types.
        struct vfsops* v = vfs_getopsbyname(rootfstype);
        if (v == nullptr) {
            error = kEftype;
        } else {
            error = v->vfs_mountroot != nullptr ? (*v->vfs_mountroot)() : kEftype;
            vfs_delref(v);
        }
    } else {
        error = kEftype;
        bool found = false;
        mutex_enter(&vfs_list_lock);
        // Newest registration first: vfs_attach puts a type at the head.
        for (struct vfsops* v : vfs_types(vfs_list)) {
            if (v->vfs_mountroot == nullptr) continue;
            // The mount routine runs without vfs_list_lock. The raised count marks the type as in
            // use meanwhile, so the loop can go on from v once the lock is held again.
            v->vfs_refcount++;
            mutex_exit(&vfs_list_lock);
            error = (*v->vfs_mountroot)();
            mutex_enter(&vfs_list_lock);
            v->vfs_refcount--;
            if (error == 0) {
                aprint_normal("root file system type: %s\n", v->vfs_name);
                found = true;
                break;
            }
        }
        if (!found) {
            if (vfs_types(vfs_list).empty()) {
                kern::printf("WARNING: No file system modules have been loaded.\n");
            } else {
                kern::printf("Supported file systems:");
                for (struct vfsops* v : vfs_types(vfs_list))
                    kern::printf(" %s", v->vfs_name);
                kern::printf("\n");
            }
            kern::printf("no file system for %s", device_xname(root_device));
            if (cls == kClassDisk) kern::printf(" (dev 0x%llx)", static_cast<unsigned long long>(rootdev));
            kern::printf("\n");
            // The errors of the individual attempts are not kept, so a caller sees the same code
            // whichever types were tried.
            error = kEftype;
        }
        mutex_exit(&vfs_list_lock);
    }
    if (error != 0) {
        // Only the disk case opened a device, so only there is one closed and released. Clearing
        // rootvp keeps it from pointing at a released vnode.
        if (cls == kClassDisk) {
            (void)vn_lock(rootvp, LK_EXCLUSIVE | LK_RETRY);
            (void)VOP_CLOSE(rootvp, FREAD, NOCRED);
            (void)VOP_UNLOCK(rootvp);
            vrele(rootvp);
            rootvp = nullptr;
        }
        return error;
    }

    return adopt_root();
}

// This and the functions below bind the general specificdata calls to the domain for mounts. The
// domain is created in vfs_mount_sysinit, which must have run before them.
int mount_specific_key_create(specificdata_key_t* keyp, specificdata_dtor_t dtor) {
    return specificdata_key_create(mount_specificdata_domain, keyp, dtor);
}
void mount_specific_key_delete(specificdata_key_t key) {
    specificdata_key_delete(mount_specificdata_domain, key);
}
void mount_initspecific(struct mount* mp) {
    (void)specificdata_init(mount_specificdata_domain, &mp->mnt_specdataref);
}
// vfs_destroy calls this before freeing the mount, while mnt_specdataref is still valid.
void mount_finispecific(struct mount* mp) { specificdata_fini(mount_specificdata_domain, &mp->mnt_specdataref); }
void* mount_getspecific(struct mount* mp, specificdata_key_t key) {
    return specificdata_getspecific(mount_specificdata_domain, &mp->mnt_specdataref, key);
}
void mount_setspecific(struct mount* mp, specificdata_key_t key, void* data) {
    specificdata_setspecific(mount_specificdata_domain, &mp->mnt_specdataref, key, data);
}

// On success *devvpp carries a reference that the caller must release. On failure nothing is held
// and *devvpp is not written. The type is tested first because v_specnode is meaningful only for
// device vnodes.
int vfs_mount_blkdev(const char* fspec, struct vnode** devvpp) {
    struct vnode* devvp = nullptr;
    int error = namei_simple_user(fspec, NSM_FOLLOW_NOEMULROOT, &devvp);
    if (error != 0) return error;
    if (devvp->v_type != VBLK)
        error = ENOTBLK;
    else if (bdevsw_lookup(devvp->v_specnode->sp_rdev) == nullptr)
        error = ENXIO;
    if (error != 0) {
        vrele(devvp);
        return error;
    }
    *devvpp = devvp;
    return 0;
}

// A new mount needs a path and resolves it. An update keeps the device it has, and a path, if
// given, must lead to that same device. In both cases the caller gets one reference to release.
int vfs_mount_device(struct mount* mp, const char* fspec, struct vnode* mounted, struct vnode** devvpp) {
    if ((mp->mnt_flag & MNT_UPDATE) == 0) return fspec != nullptr ? vfs_mount_blkdev(fspec, devvpp) : EINVAL;
    if (mounted == nullptr) return EINVAL;
    if (fspec != nullptr) {
        struct vnode* devvp = nullptr;
        const int error = namei_simple_user(fspec, NSM_FOLLOW_NOEMULROOT, &devvp);
        if (error != 0) return error;
        // Compares device numbers and not vnodes, so a second device node with the same number is
        // accepted in an update.
        const bool same = devvp->v_type == VBLK && devvp->v_specnode->sp_rdev == mounted->v_specnode->sp_rdev;
        vrele(devvp);
        if (!same) return EINVAL;
    }
    vref(mounted);
    *devvpp = mounted;
    return 0;
}

int vfs_mountedon(struct vnode* vp) {
    if (vp->v_type != VBLK) return ENOTBLK;
    if (spec_node_getmountedfs(vp) != nullptr) return EBUSY;
    struct vnode* vq = nullptr;
    int error = 0;
    // Several vnodes can stand for one block device, and the file system may be mounted through
    // another one. The device number finds it, and the reference that comes with vq is dropped
    // after the test.
    if (spec_node_lookup_by_dev(vp->v_type, spec_node_getrdev(vp), &vq) == 0) {
        if (spec_node_getmountedfs(vq) != nullptr) error = EBUSY;
        vrele(vq);
    }
    return error;
}

int mount_listener_cb(kauth_cred_t cred, kauth_action_t action, void*, void* arg0, void*, void* arg2,
                      void* arg3) {
    // Deferring leaves the decision to the other listeners, so this function can grant a request
    // but does not deny one. A request for a new mount, as made by mount_domount, also ends in a
    // deferral.
    if (action != KAUTH_SYSTEM_MOUNT) return KAUTH_RESULT_DEFER;
    switch (static_cast<int>(reinterpret_cast<intptr_t>(arg0))) {
    case KAUTH_REQ_SYSTEM_MOUNT_GET:
        return KAUTH_RESULT_ALLOW;
    case KAUTH_REQ_SYSTEM_MOUNT_DEVICE: {
        auto* vp = static_cast<struct vnode*>(arg2);
        const int mode = static_cast<int>(reinterpret_cast<intptr_t>(arg3));
        // Whoever may open the device in the requested mode may use it for a mount. A refused
        // access is deferred, which lets a privileged caller still be allowed elsewhere.
        return VOP_ACCESS(vp, mode, cred) == 0 ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
    }
    default:
        return KAUTH_RESULT_DEFER;
    }
}

}  // extern "C"
