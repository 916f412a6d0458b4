// Container files: data operations of Coda vnodes redirected to the container venus names.
//
// Venus answers an open with the device and inode number of a file on a
// local FFS holding the whole file; reads, writes, paging, directory
// reading and fsync then go to that container vnode.  Every open holds a
// reference of its own on the one container of the cnode; the device and
// inode (and the inode's generation) stay remembered after the last close,
// so a closed file can be read without an upcall.

#include <machine/atomic.h>
#include <machine/cpu.h>

#include "coda/coda_venus.h"
#include "coda/coda_vnops.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_pager.h"

namespace {

bool is_ffs_on(const struct mount* mp, dev_t dev) {
    return mp->mnt_op != nullptr && strcmp(mp->mnt_op->vfs_name, "ffs") == 0 && mp->mnt_data != nullptr &&
           VFSTOUFS(mp)->ms_dev == dev;
}

// The FFS mounted from dev, busied (vfs_unbusy when done), or null.  Not
// analysed: a successful vfs_busy releases mountlist_lock.
struct mount* devtomp_busy(dev_t dev) NO_THREAD_SAFETY_ANALYSIS {
    mutex_enter(&mountlist_lock);
    struct mount* next = nullptr;
    for (struct mount* mp = mountlist.tqh_first; mp != nullptr; mp = next) {
        next = mp->mnt_list.tqe_next;
        if (!is_ffs_on(mp, dev)) continue;
        if (vfs_busy(mp, &next) == 0) return mp;  // the list lock is released
    }
    mutex_exit(&mountlist_lock);
    return nullptr;
}

// The Coda vnode's pages take the container's interlock, so that paging
// requests arriving with it held can be passed on unchanged.  The old lock
// is released only after the swap, under itself, so that a thread holding
// it at this moment finishes first.
void share_interlock(struct vnode* vp, struct vnode* cvp) NO_THREAD_SAFETY_ANALYSIS {
    kmutex_t* lk = cvp->v_interlock;
    kmutex_t* old = vp->v_interlock;
    if (old == lk) return;
    mutex_obj_hold(lk);
    mutex_enter(old);
    vp->v_uobj.vmobjlock = lk;
    mutex_exit(old);
    (void)mutex_obj_free(old);
}

// A container must be a regular file (a directory's may also be an FFS
// directory): venus naming a device node, FIFO or link would hand the
// Coda file's reads to something that is not file data.
bool container_fits(const struct vnode* vp, const struct vnode* cvp) {
    if (cvp->v_type == VREG) return true;
    return vp->v_type == VDIR && cvp->v_type == VDIR;
}

uint32_t container_gen(struct vnode* cvp) { return static_cast<uint32_t>(VTOI(cvp)->i_gen); }

bool other_container(struct cnode* cp, struct vnode* cvp) {
    mutex_guard g(&coda_lock);
    return cp->c_ovp != nullptr && cp->c_ovp != cvp;
}

// Makes cvp (referenced, locked) the container of an open; EIO, with cvp
// released, when the file is open already on another container: the open
// files keep theirs and this open does not happen.  The interlock is
// shared before the container is published, so that a pager finding it
// in the cnode also holds its lock.
int attach_container(struct vnode* vp, struct vnode* cvp, int mode, dev_t dev, uint64_t ino) {
    struct cnode* cp = VTOC(vp);
    const uint32_t gen = container_gen(cvp);
    if (!other_container(cp, cvp)) share_interlock(vp, cvp);
    mutex_enter(&coda_lock);
    if (cp->c_ovp != nullptr && cp->c_ovp != cvp) {
        mutex_exit(&coda_lock);
        coda_printf("coda_open: venus named another container (0x%llx, %llu) for an open file\n",
                    static_cast<unsigned long long>(dev), static_cast<unsigned long long>(ino));
        vput(cvp);
        return EIO;
    }
    cp->c_ovp = cvp;
    cp->c_ocount++;
    if (mode & FWRITE) {
        cp->c_owrite++;
        cp->c_flags &= ~C_VATTR;
    }
    cp->c_device = dev;
    cp->c_inode = ino;
    cp->c_cgen = gen;
    mutex_exit(&coda_lock);
    return 0;
}

// Ends one open's share of the container; the container (its reference
// now the caller's to drop), or null when the cnode had none.
struct vnode* detach_container(struct cnode* cp, int mode) {
    mutex_guard g(&coda_lock);
    struct vnode* cvp = cp->c_ovp;
    if (cvp == nullptr) return nullptr;
    if (mode & FWRITE) cp->c_owrite--;
    if (--cp->c_ocount == 0) cp->c_ovp = nullptr;
    return cvp;
}

// The open container with a reference for the caller, or null.
struct vnode* hold_container(struct cnode* cp) {
    mutex_guard g(&coda_lock);
    struct vnode* cvp = cp->c_ovp;
    if (cvp != nullptr) vref(cvp);
    return cvp;
}

uint16_t cnode_flags(struct cnode* cp) {
    mutex_guard g(&coda_lock);
    return cp->c_flags;
}

void clear_vattr(struct cnode* cp) {
    mutex_guard g(&coda_lock);
    cp->c_flags &= ~C_VATTR;
}

void open_failed(struct vnode* vp, int mode, kauth_cred_t cred) {
    const struct CodaFid fid = coda_fid_of(VTOC(vp));
    (void)venus_close(coda_vtomi(vp), &fid, mode, cred, curlwp);
}

}  // namespace

struct mount* devtomp(dev_t dev) {
    mutex_guard g(&mountlist_lock);
    for (struct mount* mp = mountlist.tqh_first; mp != nullptr; mp = mp->mnt_list.tqe_next)
        if (is_ffs_on(mp, dev)) return mp;
    return nullptr;
}

namespace {

// The inode as coda_grab_vnode finds it, before the interlock is shared:
// a container that is then refused must not lend its lock.
int grab_container(dev_t dev, uint64_t ino, struct vnode** vpp) {
    *vpp = nullptr;
    struct mount* mp = devtomp_busy(dev);
    if (mp == nullptr) {
        coda_printf("%s: devtomp(0x%llx) returns NULL\n", "coda_grab_vnode", static_cast<unsigned long long>(dev));
        return ENXIO;
    }
    const int error = mp->mnt_op->vfs_vget(mp, ino, vpp);
    vfs_unbusy(mp, false, nullptr);
    if (error != 0) {
        coda_printf("%s: iget/vget(0x%llx, %llu) returns %p, err %d\n", "coda_grab_vnode",
                    static_cast<unsigned long long>(dev), static_cast<unsigned long long>(ino),
                    static_cast<void*>(*vpp), error);
        *vpp = nullptr;
        return ENOENT;
    }
    return 0;
}

}  // namespace

int coda_grab_vnode(struct vnode* vp, dev_t dev, uint64_t ino, struct vnode** vpp) {
    const int error = grab_container(dev, ino, vpp);
    if (error == 0) share_interlock(vp, *vpp);
    return error;
}

int coda_open(void* v) {
    auto* ap = static_cast<struct vop_open_args*>(v);
    struct vnode* vp = ap->a_vp;
    const int mode = ap->a_mode;
    coda_count_entry(CODA_OPEN_STATS);
    if (coda_is_ctlvp(vp)) {
        if (mode & (FWRITE | O_TRUNC | O_CREAT)) return coda_count_result(CODA_OPEN_STATS, EACCES);
        return coda_count_result(CODA_OPEN_STATS, 0);
    }
    struct cnode* cp = VTOC(vp);
    uint64_t dev = 0;
    uint64_t ino = 0;
    const struct CodaFid fid = coda_fid_of(cp);
    int error = venus_open(coda_vtomi(vp), &fid, mode, ap->a_cred, curlwp, &dev, &ino);
    if (error != 0) return error;
    struct vnode* cvp = nullptr;
    error = grab_container(dev, ino, &cvp);
    if (error != 0) return error;
    if (!container_fits(vp, cvp)) {
        coda_printf("coda_open: container (0x%llx, %llu) has type %d\n", static_cast<unsigned long long>(dev),
                  static_cast<unsigned long long>(ino), static_cast<int>(cvp->v_type));
        vput(cvp);
        error = EIO;
    } else {
        error = attach_container(vp, cvp, mode, dev, ino);
    }
    if (error != 0) {
        open_failed(vp, mode, ap->a_cred);
        return error;
    }
    error = VOP_OPEN(cvp, mode & ~O_EXCL, ap->a_cred);
    (void)VOP_UNLOCK(cvp);
    if (error != 0) {
        // The file system never closes a failed open: undo its share.
        vrele(detach_container(cp, mode));
        open_failed(vp, mode, ap->a_cred);
    }
    return error;
}

int coda_close(void* v) {
    auto* ap = static_cast<struct vop_close_args*>(v);
    struct vnode* vp = ap->a_vp;
    coda_count_entry(CODA_CLOSE_STATS);
    if (coda_is_ctlvp(vp)) return coda_count_result(CODA_CLOSE_STATS, 0);
    struct cnode* cp = VTOC(vp);
    // Also once venus is gone the open's share ends, so that no container
    // pointer outlives the references that back it.
    struct vnode* cvp = detach_container(cp, ap->a_fflag);
    if (cvp != nullptr) {
        (void)vn_lock(cvp, LK_EXCLUSIVE | LK_RETRY);
        (void)VOP_CLOSE(cvp, ap->a_fflag, ap->a_cred);
        vput(cvp);
    }
    if (cnode_flags(cp) & C_UNMOUNTING) return ENODEV;
    const struct CodaFid fid = coda_fid_of(cp);
    const int error = venus_close(coda_vtomi(vp), &fid, ap->a_fflag, ap->a_cred, curlwp);
    if (coda_trace(CODA_CLOSE)) coda_printf("%s: result %d\n", __func__, error);
    return error;
}

namespace {

bool dumping_core(struct lwp* l) {
    return l != nullptr && l->l_proc != nullptr && (l->l_proc->p_acflag & ACORE) != 0;
}

// The remembered container of a closed file, referenced and unlocked; EIO
// (and forgotten) when it no longer is what venus named: a wrong type, or
// an inode the FFS has given to another file since.
int remembered_container(struct vnode* vp, dev_t dev, uint64_t ino, uint32_t gen, struct vnode** cvpp) {
    struct vnode* cvp = nullptr;
    const int error = grab_container(dev, ino, &cvp);
    if (error != 0) return error;
    if (!container_fits(vp, cvp) || container_gen(cvp) != gen) {
        vput(cvp);
        struct cnode* cp = VTOC(vp);
        mutex_guard g(&coda_lock);
        if (cp->c_inode == ino && cp->c_device == dev) cp->c_inode = 0;
        return EIO;
    }
    share_interlock(vp, cvp);
    (void)VOP_UNLOCK(cvp);
    *cvpp = cvp;
    return 0;
}

// The container for a transfer, referenced; *internal when an open was
// made for it (closed again by the caller).
int transfer_container(struct vnode* vp, int fmode, kauth_cred_t cred, struct lwp* l, struct vnode** cvpp,
                       bool* internal) {
    struct cnode* cp = VTOC(vp);
    *internal = false;
    mutex_enter(&coda_lock);
    struct vnode* cvp = cp->c_ovp;
    if (cvp != nullptr) vref(cvp);
    const dev_t dev = cp->c_device;
    const uint64_t ino = cp->c_inode;
    const uint32_t gen = cp->c_cgen;
    mutex_exit(&coda_lock);
    if (cvp != nullptr) {
        *cvpp = cvp;
        return 0;
    }
    if (ino != 0 && !dumping_core(l)) return remembered_container(vp, dev, ino, gen, cvpp);
    coda_count_gen(CODA_OPEN_STATS);
    const int error = VOP_OPEN(vp, fmode, cred);
    if (error != 0) return error;
    *internal = true;
    *cvpp = hold_container(cp);
    KASSERT(*cvpp != nullptr);
    return 0;
}

}  // namespace

int coda_rdwr(struct vnode* vp, struct uio* uiop, enum uio_rw rw, int ioflag, kauth_cred_t cred, struct lwp* l) {
    coda_count_entry(CODA_RDWR_STATS);
    if (coda_is_ctlvp(vp)) return coda_count_result(CODA_RDWR_STATS, EINVAL);
    const int fmode = rw == UIO_READ ? FREAD : FWRITE;
    struct vnode* cvp = nullptr;
    bool internal = false;
    int error = transfer_container(vp, fmode, cred, l, &cvp, &internal);
    if (error != 0) return coda_count_result(CODA_RDWR_STATS, error);
    (void)vn_lock(cvp, (rw == UIO_READ ? LK_SHARED : LK_EXCLUSIVE) | LK_RETRY);
    if (rw == UIO_READ) error = VOP_READ(cvp, uiop, ioflag, cred);
    else error = VOP_WRITE(cvp, uiop, ioflag, cred);
    (void)VOP_UNLOCK(cvp);
    vrele(cvp);
    if (internal) {
        coda_count_gen(CODA_CLOSE_STATS);
        (void)VOP_CLOSE(vp, fmode, cred);
    }
    if (rw == UIO_WRITE) clear_vattr(VTOC(vp));
    return coda_count_result(CODA_RDWR_STATS, error);
}

int coda_read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    if (coda_vnop_print_entry) coda_printf("Entered %s\n", __func__);
    return coda_rdwr(ap->a_vp, ap->a_uio, UIO_READ, ap->a_ioflag, ap->a_cred, curlwp);
}

int coda_write(void* v) {
    auto* ap = static_cast<struct vop_write_args*>(v);
    if (coda_vnop_print_entry) coda_printf("Entered %s\n", __func__);
    return coda_rdwr(ap->a_vp, ap->a_uio, UIO_WRITE, ap->a_ioflag, ap->a_cred, curlwp);
}

namespace {

// The open container, read with the shared interlock held: open and
// close change it under the vnode lock, which a pager may not hold.
struct vnode* paging_container(struct vnode* vp) {
    struct vnode* cvp = *static_cast<struct vnode* volatile*>(&VTOC(vp)->c_ovp);
    membar_consumer();
    return cvp;
}

int getpages_on(struct vop_getpages_args* ap, struct vnode* vp, struct vnode* cvp) {
    KASSERT(vp->v_interlock == cvp->v_interlock);
    ap->a_vp = cvp;
    return VCALL(cvp, VOP_GETPAGES_OFFSET, ap);
}

}  // namespace

// Entered with the interlock held; the pager releases it (the body is a
// dispatch the analysis cannot see through).
int coda_getpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_getpages_args*>(v);
    struct vnode* vp = ap->a_vp;
    if (ap->a_flags & PGO_LOCKED) return EBUSY;
    if (coda_is_ctlvp(vp)) {
        mutex_exit(vp->v_interlock);
        return EINVAL;
    }
    const bool locked = VOP_ISLOCKED(vp) != 0;
    struct vnode* cvp = paging_container(vp);
    if (cvp != nullptr) return getpages_on(ap, vp, cvp);

    // An open sleeps for an upcall: not with the interlock held.
    mutex_exit(vp->v_interlock);
    int error = 0;
    if (!locked && (error = vn_lock(vp, LK_EXCLUSIVE)) != 0) return error;
    kauth_cred_t cred = kauth_cred_get();
    error = VOP_OPEN(vp, FREAD, cred);
    if (error != 0) {
        if (!locked) (void)VOP_UNLOCK(vp);
        return error;
    }
    mutex_enter(vp->v_interlock);
    error = getpages_on(ap, vp, paging_container(vp));
    (void)VOP_CLOSE(vp, FREAD, cred);
    if (!locked) (void)VOP_UNLOCK(vp);
    return error;
}

int coda_putpages(void* v) NO_THREAD_SAFETY_ANALYSIS {
    auto* ap = static_cast<struct vop_putpages_args*>(v);
    struct vnode* vp = ap->a_vp;
    if (coda_is_ctlvp(vp)) {
        mutex_exit(vp->v_interlock);
        return EINVAL;
    }
    struct vnode* cvp = paging_container(vp);
    if (cvp == nullptr) {
        mutex_exit(vp->v_interlock);
        return 0;
    }
    KASSERT(vp->v_interlock == cvp->v_interlock);
    ap->a_vp = cvp;
    return VCALL(cvp, VOP_PUTPAGES_OFFSET, ap);
}

int coda_readdir(void* v) {
    auto* ap = static_cast<struct vop_readdir_args*>(v);
    struct vnode* vp = ap->a_vp;
    coda_count_entry(CODA_READDIR_STATS);
    if (coda_is_ctlvp(vp)) return coda_count_result(CODA_READDIR_STATS, ENOENT);
    struct cnode* cp = VTOC(vp);
    struct vnode* cvp = hold_container(cp);
    const bool internal = cvp == nullptr;
    if (internal) {
        coda_count_gen(CODA_OPEN_STATS);
        const int error = VOP_OPEN(vp, FREAD, ap->a_cred);
        if (error != 0) return coda_count_result(CODA_READDIR_STATS, error);
        cvp = hold_container(cp);
        KASSERT(cvp != nullptr);
    }
    (void)vn_lock(cvp, LK_SHARED | LK_RETRY);
    const int error = VOP_READDIR(cvp, ap->a_uio, ap->a_cred, ap->a_eofflag, ap->a_cookies, ap->a_ncookies);
    (void)VOP_UNLOCK(cvp);
    vrele(cvp);
    if (internal) {
        coda_count_gen(CODA_CLOSE_STATS);
        (void)VOP_CLOSE(vp, FREAD, ap->a_cred);
    }
    return coda_count_result(CODA_READDIR_STATS, error);
}

int coda_fsync(void* v) {
    auto* ap = static_cast<struct vop_fsync_args*>(v);
    struct vnode* vp = ap->a_vp;
    coda_count_entry(CODA_FSYNC_STATS);
    if (coda_is_ctlvp(vp)) return coda_count_result(CODA_FSYNC_STATS, 0);
    struct cnode* cp = VTOC(vp);
    if (cnode_flags(cp) & C_UNMOUNTING) return ENODEV;
    struct vnode* cvp = hold_container(cp);
    if (cvp != nullptr) {
        (void)vn_lock(cvp, LK_EXCLUSIVE | LK_RETRY);
        (void)VOP_FSYNC(cvp, ap->a_cred, FSYNC_WAIT, 0, 0);
        (void)VOP_UNLOCK(cvp);
        vrele(cvp);
    }
    if (cnode_flags(cp) & C_PURGING) return 0;
    const struct CodaFid fid = coda_fid_of(cp);
    const int error = venus_fsync(coda_vtomi(vp), &fid, ap->a_cred, curlwp);
    if (coda_trace(CODA_FSYNC)) coda_printf("in fsync result %d\n", error);
    return error;
}
