// Attributes, access, the control file's ioctls, the vnode life cycle and the operation vector.
//
// Attributes venus gave are kept in the cnode while nobody has the file
// open for writing; a cached "." lets a directory-search check pass
// without an upcall.  The control file ".CONTROL" carries path ioctls to
// venus.  An inactive Coda vnode is reclaimed at once, so the next use of
// its fid asks venus again.

#include "coda/coda_venus.h"
#include "coda/coda_vnops.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kmem.h"
#include "sys/lockf.h"
#include "sys/lwp.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs.h"

#include <machine/cpu.h>

// Answers attribute, access and ioctl calls on Coda vnodes, from the cnode or name cache where
// possible and otherwise by an upcall to venus. C_VATTR says whether the attributes kept in the
// cnode may be used: coda_getattr sets it, and setting attributes, writing or opening for writing
// takes it away. Cached cnode fields are handled under coda_lock, which is let go before venus is
// asked. When a vnode falls out of use, coda_inactive drops its cached data first and coda_reclaim
// then frees the cnode itself. The table at the end binds these functions and those of the other
// vnode sources to the kernel's operation descriptors.
extern int coda_vfsop_print_entry;

extern "C" {
// Nothing here assigns this pointer; its address goes into coda_vnodeop_opv_desc, through which
// the VFS layer installs the vector it builds from the table.
int (**coda_vnodeop_p)(void*);
}

// Nonzero lets coda_access answer a pure directory search from the name cache; zero sends that
// check to venus too.
int coda_access_cache = 1;
int coda_vnop_print_entry = 0;
struct coda_vnop_stats coda_vnodeopstats[CODA_VNODEOPS_SIZE];

void coda_vnodeopstats_init(void) {
    for (int i = 0; i < CODA_VNODEOPS_SIZE; i++) {
        // This clears opcode as well, so the index has to be stored again afterwards.
        coda_vnodeopstats[i] = {};
        coda_vnodeopstats[i].opcode = i;
    }
}

// A vnode without a mount, such as the control node, is not a root. mi_rootvp is set and cleared
// under coda_lock by mount and unmount, so the comparison takes the lock too; the answer may be
// out of date once it is released.
bool coda_is_root(struct vnode* vp) {
    if (vp->v_mount == nullptr || vp->v_mount->mnt_data == nullptr) return false;
    struct coda_mntrec* mi = coda_vtomi(vp);
    mutex_guard g(&coda_lock);
    return vp == mi->mi_rootvp;
}

namespace {

void print_entry(const char* name) {
    if (coda_vnop_print_entry) coda_printf("Entered %s\n", name);
}

}  // namespace

int coda_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    coda_count_entry(CODA_GETATTR_STATS);
    if (coda_is_ctlvp(vp)) return coda_count_result(CODA_GETATTR_STATS, ENOENT);
    struct cnode* cp = VTOC(vp);
    {
        mutex_guard g(&coda_lock);
        // The copy is made with the lock held because another getattr may be storing a new
        // c_vattr; without it the caller could receive a mixture of two answers.
        if (cp->c_flags & C_VATTR) {
            *ap->a_vap = cp->c_vattr;
            coda_count_sat(CODA_GETATTR_STATS);
            return 0;
        }
    }
    const struct CodaFid fid = coda_fid_of(cp);
    const int error = venus_getattr(coda_vtomi(vp), &fid, ap->a_cred, curlwp, ap->a_vap);
    if (error == 0 && coda_attr_cache) {
        // A writer changes the file under venus's answer: never cached then.
        mutex_guard g(&coda_lock);
        // Tested after the upcall, not before it: a file may have been opened for writing while
        // venus was answering. If c_owrite went from 0 to 1 meanwhile, the caller still gets the
        // answer but the cnode does not keep it.
        if (cp->c_owrite == 0) {
            cp->c_vattr = *ap->a_vap;
            cp->c_flags |= C_VATTR;
        }
    }
    return error;
}

// After a success the cached attributes are invalidated rather than patched with the new values,
// so the next coda_getattr asks venus for the result. A failed upcall leaves the cache as it was.
int coda_setattr(void* v) {
    auto* ap = static_cast<struct vop_setattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    coda_count_entry(CODA_SETATTR_STATS);
    if (coda_is_ctlvp(vp)) return coda_count_result(CODA_SETATTR_STATS, ENOENT);
    struct cnode* cp = VTOC(vp);
    if (coda_trace(CODA_SETATTR)) coda_print_vattr(ap->a_vap);
    const struct CodaFid fid = coda_fid_of(cp);
    const int error = venus_setattr(coda_vtomi(vp), &fid, ap->a_vap, ap->a_cred, curlwp);
    if (error == 0) coda_setflags(cp, 0, C_VATTR);
    if (coda_trace(CODA_SETATTR)) coda_printf("setattr %d\n", error);
    return error;
}

int coda_access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    struct vnode* vp = ap->a_vp;
    const int mode = ap->a_mode & (VREAD | VWRITE | VEXEC);
    coda_count_entry(CODA_ACCESS_STATS);
    // The control file can be read and nothing else: VREAD alone gives 0, while VREAD with VWRITE
    // gives EACCES.
    if (coda_is_ctlvp(vp)) return coda_count_result(CODA_ACCESS_STATS, mode == VREAD ? 0 : EACCES);
    struct cnode* cp = VTOC(vp);
    // The shortcut answers a search check only: a request that also asks
    // for reading or writing goes to venus.
    if (coda_access_cache && vp->v_type == VDIR && mode == VEXEC) {
        // Only the existence of the entry for this credential matters, so the reference that comes
        // with it is dropped at once. A miss is no refusal; it merely leads on to the upcall.
        struct cnode* dot = coda_nc_lookup(cp, ".", 1, ap->a_cred);
        if (dot != nullptr) {
            vrele(CTOV(dot));
            coda_count_sat(CODA_ACCESS_STATS);
            return 0;
        }
    }
    const struct CodaFid fid = coda_fid_of(cp);
    return venus_access(coda_vtomi(vp), &fid, ap->a_mode, ap->a_cred, curlwp);
}

namespace {

// The Coda object a path ioctl names, referenced; EINVAL for anything
// else, the control file included (it belongs to no mount).
int ioctl_target(const struct PioctlData* iap, struct vnode** tvpp) {
    *tvpp = nullptr;
    struct vnode* tvp = nullptr;
    // The path is a user-space pointer, hence the user variant of the lookup. The follow field
    // decides whether a symbolic link at the end of the path is itself the target or leads to it.
    int error = namei_simple_user(iap->path, iap->follow ? NSM_FOLLOW_NOEMULROOT : NSM_NOFOLLOW_NOEMULROOT, &tvp);
    if (error != 0) {
        if (coda_trace(CODA_IOCTL)) coda_printf("%s error: lookup returns %d\n", "coda_ioctl", error);
        return error;
    }
    // The tag must be checked before the caller applies VTOC, since the private data of another
    // file system's vnode is not a cnode. Each rejection from here on has to drop the reference
    // the lookup gave.
    if (tvp->v_tag != VT_CODA || coda_is_ctlvp(tvp) || tvp->v_mount == nullptr) {
        if (coda_trace(CODA_IOCTL)) coda_printf("%s error: %s not a coda object\n", "coda_ioctl", "path");
        vrele(tvp);
        return EINVAL;
    }
    // Bounds both transfer sizes before venus_ioctl sees them; a size of exactly CODA_MAXIOCDATA
    // still passes.
    if (iap->in_size > CODA_MAXIOCDATA || iap->out_size > CODA_MAXIOCDATA) {
        vrele(tvp);
        return EINVAL;
    }
    *tvpp = tvp;
    return 0;
}

}  // namespace

// The vnode the ioctl is issued on is only the entrance: fid and mount entry come from the object
// the path names. The reference taken by ioctl_target is kept across the upcall, so that vnode
// cannot be reclaimed while venus works on it.
int coda_ioctl(void* v) {
    auto* ap = static_cast<struct vop_ioctl_args*>(v);
    coda_count_entry(CODA_IOCTL_STATS);
    if (!coda_is_ctlvp(ap->a_vp)) {
        if (coda_trace(CODA_IOCTL)) coda_printf("%s error: vp != ctlvp", "coda_ioctl");
        return coda_count_result(CODA_IOCTL_STATS, EOPNOTSUPP);
    }
    auto* iap = static_cast<struct PioctlData*>(ap->a_data);
    struct vnode* tvp = nullptr;
    int error = ioctl_target(iap, &tvp);
    if (error != 0) return coda_count_result(CODA_IOCTL_STATS, error);
    const struct CodaFid fid = coda_fid_of(VTOC(tvp));
    error = venus_ioctl(coda_vtomi(tvp), &fid, ap->a_command, ap->a_fflag, iap, ap->a_cred, curlwp);
    vrele(tvp);
    if (coda_trace(CODA_IOCTL)) coda_printf("Ioctl returns %d \n", error);
    return coda_count_result(CODA_IOCTL_STATS, error);
}

// Entered with the vnode locked and returns with it unlocked. Setting a_recycle asks the VFS layer
// to reclaim the vnode now; during an unmount it is left alone, as coda_unmount flushes the
// mount's vnodes itself.
int coda_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct cnode* cp = VTOC(vp);
    coda_count_entry(CODA_INACTIVE_STATS);
    char* text = nullptr;
    size_t len = 0;
    bool unmounting = false;
    {
        mutex_guard g(&coda_lock);
        // C_SYMLINK promises a non-null c_symlink. Pointer, length and flag change together under
        // the lock, so another holder of it sees either the whole text or none. The length is
        // saved because kmem_free must be given the allocated size.
        if (cp->c_flags & C_SYMLINK) {
            if (cp->c_symlink == nullptr) panic("%s: null symlink pointer in cnode", __func__);
            text = cp->c_symlink;
            len = cp->c_symlen;
            cp->c_symlink = nullptr;
            cp->c_symlen = 0;
            cp->c_flags &= ~C_SYMLINK;
        }
        unmounting = (cp->c_flags & C_UNMOUNTING) != 0;
    }
    if (text != nullptr) kmem_free(text, len);
    coda_unsave(cp);
    // A vnode with no mount passes this test, but one whose mount has lost its mnt_data panics.
    // This is why undo_mount releases the root before it clears mnt_data.
    if (vp->v_mount != nullptr && vp->v_mount->mnt_data == nullptr) {
        coda_printf("Help! vfsp->vfs_data was NULL, but vnode %p wasn't dying\n", static_cast<void*>(vp));
        panic("badness in coda_inactive");
    }
    (void)VOP_UNLOCK(vp);
    if (!unmounting) *ap->a_recycle = true;
    coda_count_sat(CODA_INACTIVE_STATS);
    return 0;
}

int coda_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct cnode* cp = VTOC(vp);
    print_entry(__func__);
    // A vnode torn down while still open (a forced unmount) gives back
    // the references its opens held on the container.
    struct vnode* cvp = nullptr;
    int refs = 0;
    {
        // Taking the pointer and zeroing the counts in one locked step means these references can
        // be claimed only once; a later detach_container would find no container.
        mutex_guard g(&coda_lock);
        cvp = cp->c_ovp;
        refs = cp->c_ocount;
        cp->c_ovp = nullptr;
        cp->c_ocount = 0;
        cp->c_owrite = 0;
    }
    // attach_container keeps one reference per open, so three remaining opens need three vrele
    // calls. They run outside coda_lock because releasing a vnode may sleep.
    for (; cvp != nullptr && refs > 0; refs--) vrele(cvp);
    // Cleared before the cnode is freed, so that the vnode does not point at freed memory.
    vp->v_data = nullptr;
    coda_free(cp);
    return 0;
}

// The name printed is "coda_lock", which is also the name of the mutex; only the vnode's own lock
// is taken here.
int coda_vop_lock(void* v) {
    print_entry("coda_lock");
    return genfs_lock(v);
}

int coda_vop_unlock(void* v) {
    print_entry("coda_unlock");
    return genfs_unlock(v);
}

int coda_islocked(void* v) {
    print_entry(__func__);
    return genfs_islocked(v);
}

int coda_abortop(void*) { return 0; }

// Coda vnodes have no disk blocks of their own to map; paging is passed to the container vnode
// instead. The output pointer is cleared so that it holds no stale vnode beside the error.
int coda_bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    if (ap->a_vpp != nullptr) *ap->a_vpp = nullptr;
    coda_printf("coda_bmap called!\n");
    return EINVAL;
}

int coda_strategy(void*) {
    coda_printf("coda_strategy called!  ");
    return EINVAL;
}

// Local byte-range locks: venus knows nothing of them, so they hold
// among the processes of this machine only.
int coda_advlock(void* v) {
    auto* ap = static_cast<struct vop_advlock_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct cnode* cp = VTOC(vp);
    // Stays 0 for the control file, for which coda_getattr would return ENOENT, and when the
    // attributes cannot be had for a range not relative to the end. With SEEK_END the size is the
    // base: a start of -10 in a 100-byte file means offset 90.
    off_t size = 0;
    if (!coda_is_ctlvp(vp)) {
        struct vattr va;
        const int error = VOP_GETATTR(vp, &va, kauth_cred_get());
        if (error == 0) size = static_cast<off_t>(va.va_size);
        else if (ap->a_fl->l_whence == SEEK_END) return error;  // only an end-relative range needs the size
    }
    return lf_advlock(v, &cp->c_lockf, size);
}

namespace {

// Works for any operation because every vnode operation's argument structure begins with a pointer
// to its descriptor.
const char* op_name(void* v) { return (*static_cast<const struct vnodeop_desc**>(v))->vdesc_name; }

}  // namespace

// Also the default entry of the table, so an operation not listed there fails with EIO.
int coda_vop_error(void* v) {
    if (codadebug) coda_printf("%s: Vnode operation %s called (error).\n", __func__, op_name(v));
    return EIO;
}

int coda_vop_nop(void* v) {
    if (codadebug) coda_printf("Vnode operation %s called, but unsupported\n", op_name(v));
    return 0;
}

void coda_print_vattr(const struct vattr* attr) {
    static const char* const types[] = {"VNON", "VREG", "VDIR", "VBLK", "VCHR", "VLNK", "VSCK", "VFFO", "VBAD"};
    const unsigned t = static_cast<unsigned>(attr->va_type);
    const char* type = t < 9 ? types[t] : "????";
    // The mode is printed in decimal, so 0644 appears as 420.
    coda_printf("attr: type %s mode %d uid %d gid %d fsid %d rdev %d\n", type, static_cast<int>(attr->va_mode),
                static_cast<int>(attr->va_uid), static_cast<int>(attr->va_gid), static_cast<int>(attr->va_fsid),
                static_cast<int>(attr->va_rdev));
    coda_printf("      fileid %d nlink %d size %d blocksize %d bytes %d\n", static_cast<int>(attr->va_fileid),
                static_cast<int>(attr->va_nlink), static_cast<int>(attr->va_size),
                static_cast<int>(attr->va_blocksize), static_cast<int>(attr->va_bytes));
    coda_printf("      gen %ld flags %ld vaflags %d\n", static_cast<long>(attr->va_gen), static_cast<long>(attr->va_flags),
                static_cast<int>(attr->va_vaflags));
    coda_printf("      atime sec %d nsec %d\n", static_cast<int>(attr->va_atime.tv_sec),
                static_cast<int>(attr->va_atime.tv_nsec));
    coda_printf("      mtime sec %d nsec %d\n", static_cast<int>(attr->va_mtime.tv_sec),
                static_cast<int>(attr->va_mtime.tv_nsec));
    coda_printf("      ctime sec %d nsec %d\n", static_cast<int>(attr->va_ctime.tv_sec),
                static_cast<int>(attr->va_ctime.tv_nsec));
}

// For the kernel debugger; the kernel never calls these.
void coda_debugon(void) {
    // All bits set, so every test of a single trace bit succeeds.
    codadebug = -1;
    coda_nc_debug = -1;
    coda_vnop_print_entry = 1;
    coda_psdev_print_entry = 1;
    coda_vfsop_print_entry = 1;
}

// Switches everything to zero; values set before coda_debugon are not restored.
void coda_debugoff(void) {
    codadebug = 0;
    coda_nc_debug = 0;
    coda_vnop_print_entry = 0;
    coda_psdev_print_entry = 0;
    coda_vfsop_print_entry = 0;
}

// Each row pairs an operation's descriptor with its handler. The null row ends the table and must
// stay last, since the code that walks it has no count.
const struct vnodeopv_entry_desc coda_vnodeop_entries[] = {
    {&vop_default_desc, coda_vop_error},
    {&vop_lookup_desc, coda_lookup},
    {&vop_create_desc, coda_create},
    {&vop_mknod_desc, coda_vop_error},
    {&vop_open_desc, coda_open},
    {&vop_close_desc, coda_close},
    {&vop_access_desc, coda_access},
    {&vop_getattr_desc, coda_getattr},
    {&vop_setattr_desc, coda_setattr},
    {&vop_read_desc, coda_read},
    {&vop_write_desc, coda_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_ioctl_desc, coda_ioctl},
    {&vop_mmap_desc, genfs_mmap},
    {&vop_fsync_desc, coda_fsync},
    {&vop_remove_desc, coda_remove},
    {&vop_link_desc, coda_link},
    {&vop_rename_desc, coda_rename},
    {&vop_mkdir_desc, coda_mkdir},
    {&vop_rmdir_desc, coda_rmdir},
    {&vop_symlink_desc, coda_symlink},
    {&vop_readdir_desc, coda_readdir},
    {&vop_readlink_desc, coda_readlink},
    {&vop_abortop_desc, coda_abortop},
    {&vop_inactive_desc, coda_inactive},
    {&vop_reclaim_desc, coda_reclaim},
    {&vop_lock_desc, coda_vop_lock},
    {&vop_unlock_desc, coda_vop_unlock},
    {&vop_bmap_desc, coda_bmap},
    {&vop_strategy_desc, coda_strategy},
    {&vop_print_desc, coda_vop_error},
    {&vop_islocked_desc, coda_islocked},
    {&vop_pathconf_desc, coda_vop_error},
    {&vop_advlock_desc, coda_advlock},
    {&vop_bwrite_desc, coda_vop_error},
    {&vop_seek_desc, genfs_seek},
    {&vop_poll_desc, genfs_poll},
    {&vop_getpages_desc, coda_getpages},
    {&vop_putpages_desc, coda_putpages},
    {nullptr, nullptr},
};

const struct vnodeopv_desc coda_vnodeop_opv_desc = {&coda_vnodeop_p, coda_vnodeop_entries};
