// The ISO 9660 operation vectors (files and directories, device nodes,
// named pipes) and the operations on a node other than lookup and
// listing: access, attributes, reading, link targets, block mapping.
//
// Everything is read-only: modifying requests that reach the file system
// give EROFS or EOPNOTSUPP.  A file's extent is outside input: a block it
// maps past the volume is refused with EIO rather than read from
// whatever the device holds there.

#include "fs/cd9660/cd9660_node.h"

#include "fs/cd9660/iso.h"
#include "fs/cd9660/iso_rrip.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"

extern "C" {
// Each vector is filled from the entry table that the cd9660_*_opv_desc objects below pair it
// with, so operations can be dispatched through it only after the kernel has processed those
// descriptors.
int (**cd9660_vnodeop_p)(void*);
int (**cd9660_specop_p)(void*);
int (**cd9660_fifoop_p)(void*);
}

namespace {

// Regular files, directories and links use this table. An operation without a row falls to the
// vop_default_desc entry, here vn_default_error, and the pair of null pointers ends the table, so
// it has to stay last.
const struct vnodeopv_entry_desc cd9660_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, cd9660_lookup},
    {&vop_create_desc, genfs_eopnotsupp},
    {&vop_mknod_desc, genfs_eopnotsupp},
    {&vop_open_desc, genfs_nullop},
    {&vop_close_desc, genfs_nullop},
    {&vop_access_desc, cd9660_access},
    {&vop_getattr_desc, cd9660_getattr},
    {&vop_setattr_desc, cd9660_setattr},
    {&vop_read_desc, cd9660_read},
    {&vop_write_desc, genfs_eopnotsupp},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_ioctl_desc, genfs_enoioctl},
    {&vop_poll_desc, genfs_poll},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_mmap},
    {&vop_fsync_desc, genfs_nullop},
    {&vop_seek_desc, genfs_seek},
    {&vop_remove_desc, genfs_eopnotsupp},
    {&vop_link_desc, cd9660_link},
    {&vop_rename_desc, genfs_eopnotsupp},
    {&vop_mkdir_desc, genfs_eopnotsupp},
    {&vop_rmdir_desc, genfs_eopnotsupp},
    {&vop_symlink_desc, cd9660_symlink},
    {&vop_readdir_desc, cd9660_readdir},
    {&vop_readlink_desc, cd9660_readlink},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_inactive_desc, cd9660_inactive},
    {&vop_reclaim_desc, cd9660_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, cd9660_bmap},
    {&vop_strategy_desc, cd9660_strategy},
    {&vop_print_desc, cd9660_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, cd9660_pathconf},
    {&vop_advlock_desc, genfs_einval},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {nullptr, nullptr},
};

// For device nodes the medium supplies only identity and attributes: access, getattr, setattr,
// inactive, reclaim and print stay with this file system, while reading, writing and ioctl go to
// specfs and act on the device itself. Name operations such as lookup's siblings create and remove
// make no sense on a device, so they are wired to genfs_badop, which panics.
const struct vnodeopv_entry_desc cd9660_specop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_lookup_desc, spec_lookup},
    {&vop_create_desc, genfs_badop},
    {&vop_mknod_desc, genfs_badop},
    {&vop_open_desc, spec_open},
    {&vop_close_desc, spec_close},
    {&vop_access_desc, cd9660_access},
    {&vop_getattr_desc, cd9660_getattr},
    {&vop_setattr_desc, cd9660_setattr},
    {&vop_read_desc, spec_read},
    {&vop_write_desc, spec_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, spec_fdiscard},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_ioctl_desc, spec_ioctl},
    {&vop_poll_desc, spec_poll},
    {&vop_kqfilter_desc, spec_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, spec_mmap},
    {&vop_fsync_desc, spec_fsync},
    {&vop_seek_desc, genfs_nullop},
    {&vop_remove_desc, genfs_badop},
    {&vop_link_desc, genfs_badop},
    {&vop_rename_desc, genfs_badop},
    {&vop_mkdir_desc, genfs_badop},
    {&vop_rmdir_desc, genfs_badop},
    {&vop_symlink_desc, genfs_badop},
    {&vop_readdir_desc, genfs_badop},
    {&vop_readlink_desc, genfs_badop},
    {&vop_abortop_desc, genfs_badop},
    {&vop_inactive_desc, cd9660_inactive},
    {&vop_reclaim_desc, cd9660_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, spec_bmap},
    {&vop_strategy_desc, spec_strategy},
    {&vop_print_desc, cd9660_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, spec_pathconf},
    {&vop_advlock_desc, spec_advlock},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {nullptr, nullptr},
};

// Every operation goes to the fifo layer but the node's own six and the
// generic locking, fcntl and bwrite.
const struct vnodeopv_entry_desc cd9660_fifoop_entries[] = {
    {&vop_default_desc, vn_fifo_bypass},
    {&vop_access_desc, cd9660_access},
    {&vop_getattr_desc, cd9660_getattr},
    {&vop_setattr_desc, cd9660_setattr},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_inactive_desc, cd9660_inactive},
    {&vop_reclaim_desc, cd9660_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_print_desc, cd9660_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_bwrite_desc, vn_bwrite},
    {nullptr, nullptr},
};

// Keeps the permission, set-id and sticky bits and drops the file type bits: 0100644 becomes 0644.
constexpr uint32_t kPerms = 07777;
// Upper bound in bytes on one contiguous transfer reported by cd9660_bmap; with 2048-byte blocks
// that is 32 blocks.
constexpr int kRunBytes = 64 * 1024;

// VNOVAL is -1, and vattr_null stores it in fields of differing width and signedness. Casting it
// to the field's own type makes the comparison hold for each of them; a 32-bit unsigned field, for
// instance, is compared with 0xffffffff.
template <class T>
bool given(T field) {
    return field != static_cast<T>(VNOVAL);
}

// True when a setattr request carries a field that cd9660_setattr refuses for every vnode type.
// The size is left out because its answer depends on the type. For the times, the seconds alone
// decide whether they were given.
bool names_other_than_size(const struct vattr* vap) {
    return vap->va_type != VNON || given(vap->va_nlink) || given(vap->va_fsid) || given(vap->va_fileid) ||
           given(vap->va_blocksize) || given(vap->va_rdev) || given(vap->va_bytes) || given(vap->va_gen) ||
           given(vap->va_flags) || given(vap->va_uid) || given(vap->va_gid) || given(vap->va_atime.tv_sec) ||
           given(vap->va_mtime.tv_sec) || given(vap->va_mode);
}

// The length of a link's target (0 when it cannot be assembled).
uint64_t link_length(struct vnode* vp) {
    char* buf = static_cast<char*>(kmem_alloc(RRIP_SYMLINK_MAX, KM_SLEEPOK));
    struct iovec iov = {buf, RRIP_SYMLINK_MAX};
    struct uio uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = 0;
    uio.uio_resid = RRIP_SYMLINK_MAX;
    uio.uio_rw = UIO_READ;
    uio_setup_sysspace(&uio);
    struct vop_readlink_args ra = {};
    ra.a_desc = &vop_readlink_desc;
    ra.a_vp = vp;
    ra.a_uio = &uio;
    ra.a_cred = NOCRED;
    const int error = cd9660_readlink(&ra);
    kmem_free(buf, RRIP_SYMLINK_MAX);
    return error == 0 ? RRIP_SYMLINK_MAX - uio.uio_resid : 0;
}

// A snapshot of VI_TEXT: the one word reads whole.  Not analysed: v_iflag
// is read without its lock.
inline int text_unmap(struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS { return (vp->v_iflag & VI_TEXT) ? UBC_UNMAP : 0; }

// Copies file data through the page cache. Each round clips the request to the end of the file:
// with i_size 5000, offset 4096 and 8192 bytes wanted, len is 904, and the next round sees offset
// 5000 and stops. ubc_uiomove advances the uio, which is what moves the loop on.
int read_paged(struct vnode* vp, struct cd9660_inode* ip, struct uio* uio, int ioflag) {
    const int ubc = UBC_READ | UBC_PARTIALOK | text_unmap(vp);
    while (uio->uio_resid > 0) {
        const uint64_t off = static_cast<uint64_t>(uio->uio_offset);
        if (off >= ip->i_size) break;
        uint64_t len = ip->i_size - off;
        if (len > uio->uio_resid) len = uio->uio_resid;
        const int error = ubc_uiomove(&vp->v_uobj, uio, static_cast<vsize_t>(len), IO_ADV_DECODE(ioflag), ubc);
        if (error != 0) return error;
    }
    return 0;
}

// One logical block per round, with one block of read-ahead while the
// next one still starts inside the file.
int read_blocks(struct vnode* vp, struct cd9660_inode* ip, struct uio* uio) {
    const struct cd9660_mnt* imp = ip->i_mnt;
    const int bsize = imp->logical_block_size;
    while (uio->uio_resid > 0) {
        const int64_t off = uio->uio_offset;
        // Splits the offset into block and position inside it: with 2048-byte blocks, offset 5000
        // is block 2, byte 904, and at most 1144 bytes come from this round.
        const int64_t lbn = off >> imp->im_bshift;
        const int on = static_cast<int>(off & imp->im_bmask);
        int64_t n = bsize - on;
        if (n > static_cast<int64_t>(uio->uio_resid)) n = static_cast<int64_t>(uio->uio_resid);
        const int64_t left = static_cast<int64_t>(ip->i_size) - off;
        if (left <= 0) return 0;
        if (n > left) n = left;
        struct buf* bp = nullptr;
        int error;
        // Read-ahead is asked for only if the next block begins before the end of the file. For a
        // 5000-byte file, block 1 brings in block 2 (4096 < 5000), but block 2 does not ask for
        // block 3 (6144).
        if (((lbn + 1) << imp->im_bshift) < static_cast<int64_t>(ip->i_size)) {
            int64_t ra = lbn + 1;
            int rasize = bsize;
            error = breadn(vp, lbn, bsize, &ra, &rasize, 1, NOCRED, 0, &bp);
        } else {
            error = bread(vp, lbn, bsize, NOCRED, 0, &bp);
        }
        if (error != 0) return error;
        // A short device read leaves b_resid nonzero, so only the bytes really in the buffer past
        // the starting position may be copied. If none are left, n is zero or negative and the
        // loop ends below, since another round would make no progress.
        const int64_t held = static_cast<int64_t>(bsize) - bp->b_resid - on;
        if (n > held) n = held;
        if (n > 0) error = uiomove(static_cast<char*>(bp->b_data) + on, static_cast<size_t>(n), uio);
        // The buffer is released before the error is looked at, so a failed uiomove does not leave
        // it held.
        brelse(bp, 0);
        if (error != 0 || n <= 0) return error;
    }
    return 0;
}

// The caller's buffer when the target can be assembled straight into it.
char* direct_target(struct uio* uio) {
    // The link parser stores through a plain pointer, so the destination must be kernel memory; a
    // user address has to go through uiomove instead.
    if (uio->uio_vmspace != proc0.p_vmspace || uio->uio_iovcnt < 1) return nullptr;
    // The target's length is unknown until it is assembled, so the first iovec must have room for
    // the longest one. A shorter iovec takes the temporary buffer path in cd9660_readlink.
    if (uio->uio_iov->iov_len < RRIP_SYMLINK_MAX) return nullptr;
    return static_cast<char*>(uio->uio_iov->iov_base);
}

}  // namespace

extern "C" {

extern const struct vnodeopv_desc cd9660_vnodeop_opv_desc = {&cd9660_vnodeop_p, cd9660_vnodeop_entries};
extern const struct vnodeopv_desc cd9660_specop_opv_desc = {&cd9660_specop_p, cd9660_specop_entries};
extern const struct vnodeopv_desc cd9660_fifoop_opv_desc = {&cd9660_fifoop_p, cd9660_fifoop_entries};

// Null-terminated list through which all three descriptors are reached; a new vector has to be
// added before the null.
extern const struct vnodeopv_desc* const cd9660_vnodeopv_descs[] = {
    &cd9660_vnodeop_opv_desc,
    &cd9660_specop_opv_desc,
    &cd9660_fifoop_opv_desc,
    nullptr,
};

int cd9660_access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    struct vnode* vp = ap->a_vp;
    const struct cd9660_inode* ip = VTOI(vp);
    // Only objects whose contents live on the medium refuse writing. Device nodes and fifos go on
    // to the permission check, because writing to them changes nothing on the volume.
    if ((ap->a_mode & VWRITE) != 0 && (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK)) return EROFS;
    kauth_action_t action = kauth_mode_to_action(static_cast<uint32_t>(ap->a_mode));
    // Set for directories and for files with at least one execute bit: mode 0755 gets it, 0644
    // does not.
    if (vp->v_type == VDIR || (ip->inode_mode & 0111) != 0) action |= KAUTH_VNODE_IS_EXEC;
    // The mode-bit result from genfs_can_access is passed in as the file system's own opinion;
    // kauth makes the final decision, so its return value is the one to hand back.
    return kauth_authorize_vnode(ap->a_cred, action, vp, nullptr,
                                 genfs_can_access(vp->v_type, ip->inode_mode & kPerms, ip->inode_uid, ip->inode_gid,
                                                  static_cast<mode_t>(ap->a_mode), ap->a_cred));
}

int cd9660_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    const struct cd9660_inode* ip = VTOI(vp);
    struct vattr* vap = ap->a_vap;
    // Every field starts as not given, so one that is not filled in below reads as VNOVAL instead
    // of stale caller memory.
    vattr_null(vap);
    vap->va_fsid = ip->i_dev;
    vap->va_fileid = ip->i_number;
    vap->va_mode = ip->inode_mode & kPerms;
    vap->va_nlink = ip->inode_links;
    vap->va_uid = ip->inode_uid;
    vap->va_gid = ip->inode_gid;
    vap->va_atime = {ip->inode_atime.tv_sec, static_cast<int32_t>(ip->inode_atime.tv_nsec)};
    vap->va_mtime = {ip->inode_mtime.tv_sec, static_cast<int32_t>(ip->inode_mtime.tv_nsec)};
    vap->va_ctime = {ip->inode_ctime.tv_sec, static_cast<int32_t>(ip->inode_ctime.tv_nsec)};
    vap->va_rdev = ip->inode_dev;
    vap->va_size = ip->i_size;
    // A link recorded with size 0 has its real length worked out by assembling the target, so this
    // getattr may sleep and read from the device. If the target cannot be assembled, the size
    // stays 0 and getattr still succeeds.
    if (ip->i_size == 0 && vp->v_type == VLNK) vap->va_size = link_length(vp);
    vap->va_flags = 0;
    vap->va_gen = 1;
    vap->va_blocksize = ip->i_mnt->logical_block_size;
    vap->va_bytes = ip->i_size;
    vap->va_type = vp->v_type;
    return 0;
}

// A request with nothing set succeeds. A size is accepted and ignored for devices and fifos, which
// lets an open with O_TRUNC on such a node work; for other types it is refused.
int cd9660_setattr(void* v) {
    auto* ap = static_cast<struct vop_setattr_args*>(v);
    const struct vattr* vap = ap->a_vap;
    if (names_other_than_size(vap)) return EOPNOTSUPP;
    if (!given(vap->va_size)) return 0;
    switch (ap->a_vp->v_type) {
    case VBLK:
    case VCHR:
    case VFIFO:
        return 0;
    default:
        return EOPNOTSUPP;
    }
}

int cd9660_read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct uio* uio = ap->a_uio;
    struct cd9660_inode* ip = VTOI(vp);
    // Tested before the offset, so a zero-length read succeeds even at a negative offset.
    if (uio->uio_resid == 0) return 0;
    if (uio->uio_offset < 0) return EINVAL;
    // Reading at or past the end is a normal end of file, not an error. The offset is known to be
    // non-negative here, which the unsigned cast relies on.
    if (static_cast<uint64_t>(uio->uio_offset) >= ip->i_size) return 0;
    ip->i_flag |= IN_ACCESS;
    // Regular files share the page cache with mappings of the same file; other types, such as
    // directories, go through the buffer cache.
    if (vp->v_type == VREG) return read_paged(vp, ip, uio, ap->a_ioflag);
    return read_blocks(vp, ip, uio);
}

int cd9660_readlink(void* v) {
    auto* ap = static_cast<struct vop_readlink_args*>(v);
    struct cd9660_inode* ip = VTOI(ap->a_vp);
    struct cd9660_mnt* imp = ip->i_mnt;
    struct uio* uio = ap->a_uio;
    if (imp->iso_ftype != CDNAMES_ROCKRIDGE) return EINVAL;
    // The inode number is used as the byte position of the link's directory record on the volume.
    // With 2048-byte blocks, 51320 is block 25, offset 120, and the shift below turns block 25
    // into 512-byte device block 100. The read goes to the device vnode since the target is held
    // in that record, not in the link's own extent.
    const int64_t lbn = static_cast<int64_t>(ip->i_number >> imp->im_bshift);
    const int off = static_cast<int>(ip->i_number & static_cast<uint64_t>(imp->im_bmask));
    struct buf* bp = nullptr;
    if (bread(imp->im_devvp, lbn << (imp->im_bshift - ISO_DEVBSHIFT), imp->logical_block_size, NOCRED, 0, &bp) != 0)
        return EINVAL;
    const uint8_t* isodir = static_cast<const uint8_t*>(bp->b_data) + off;
    // The record's length byte comes from the medium. A record at offset 2000 claiming 60 bytes
    // would end at 2060, past a 2048-byte block, and the parser would run off the buffer.
    if (off + static_cast<int>(isonum_711(isodir + ISO_DR_LENGTH)) > imp->logical_block_size) {
        brelse(bp, 0);
        return EINVAL;
    }
    char* direct = direct_target(uio);
    char* symname = direct != nullptr ? direct : static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
    uint16_t symlen = 0;
    if (!cd9660_rrip_getsymname(isodir, reinterpret_cast<uint8_t*>(symname), &symlen, imp)) {
        if (direct == nullptr) pool_cache_put(pnbuf_cache, symname);
        brelse(bp, 0);
        return EINVAL;
    }
    // isodir points into this buffer, so it can be released only once the target has been
    // assembled.
    brelse(bp, 0);
    if (direct == nullptr) {
        const int error = uiomove(symname, symlen, uio);
        pool_cache_put(pnbuf_cache, symname);
        return error;
    }
    // No uiomove ran on the direct path, so the uio is advanced by hand. link_length depends on
    // uio_resid being reduced here.
    uio->uio_iov->iov_base = direct + symlen;
    uio->uio_iov->iov_len -= symlen;
    uio->uio_resid -= symlen;
    uio->uio_offset += symlen;
    return 0;
}

int cd9660_link(void* v) {
    auto* ap = static_cast<struct vop_link_args*>(v);
    // The prepared name operation is called off first, while the directory is still locked and
    // referenced; vput then gives up both.
    VOP_ABORTOP(ap->a_dvp, ap->a_cnp);
    vput(ap->a_dvp);
    return EROFS;
}

int cd9660_symlink(void* v) {
    auto* ap = static_cast<struct vop_symlink_args*>(v);
    VOP_ABORTOP(ap->a_dvp, ap->a_cnp);
    return EROFS;
}

// Clears the node's flags, including the IN_ACCESS mark set by reads, and asks for immediate
// recycling when the mode is 0. The vnode arrives locked and is unlocked here.
int cd9660_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct cd9660_inode* ip = VTOI(vp);
    ip->i_flag = 0;
    *ap->a_recycle = ip->inode_mode == 0;
    (void)VOP_UNLOCK(vp);
    return 0;
}

int cd9660_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct cd9660_inode* ip = VTOI(vp);
    if (prtactive && vp->v_usecount > 1) vprint("cd9660_reclaim: pushing active", vp);
    // The cache key is the inode number inside the node itself, so the entry has to go while the
    // node is still allocated.
    vcache_remove(vp->v_mount, &ip->i_number, sizeof(ip->i_number));
    // The genfs state is found through v_data, so it is torn down before that pointer is cleared.
    // The node returns to its pool last, when the vnode no longer points to it.
    genfs_node_destroy(vp);
    mutex_enter(vp->v_interlock);
    vp->v_data = nullptr;
    mutex_exit(vp->v_interlock);
    pool_cache_put(cd9660_node_pool, ip);
    return 0;
}

// Translates a logical block of the file into a 512-byte device block. For instance, volume block
// 100 with 2048-byte blocks gives device block 400. The sum is done in 64 bits: extent 0xffffffff
// with 2 blocks of extended attributes has a wrapped start of 1, yet yields 0x100000001 and fails
// the volume check instead of pointing at block 1.
int cd9660_bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    const struct cd9660_inode* ip = VTOI(ap->a_vp);
    const struct cd9660_mnt* imp = ip->i_mnt;
    // The start taken apart again: extent + EA length may have wrapped.
    const int64_t lblk = static_cast<int64_t>(ip->iso_extent) + static_cast<uint32_t>(ip->iso_start - ip->iso_extent) +
                         ap->a_bn;
    if (ap->a_vpp != nullptr) *ap->a_vpp = ip->i_devvp;
    // A caller that wants only the device vnode gets it without any range check.
    if (ap->a_bnp == nullptr) return 0;
    if (lblk < 0 || lblk >= imp->volume_space_size) return EIO;
    *ap->a_bnp = lblk << (imp->im_bshift - ISO_DEVBSHIFT);
    if (ap->a_runp != nullptr) {
        // The run counts the blocks that follow this one contiguously. A 10000-byte file has 5
        // blocks of 2048, so block 1 has a run of 3. It is capped at 31 for that block size, then
        // at the end of the volume, and a block past the end of the file gives 0.
        const int64_t blocks = (static_cast<int64_t>(ip->i_size) + imp->im_bmask) >> imp->im_bshift;
        int64_t run = blocks - ap->a_bn - 1;
        const int64_t cap = (kRunBytes >> imp->im_bshift) - 1;
        if (run > cap) run = cap;
        if (run > imp->volume_space_size - lblk - 1) run = imp->volume_space_size - lblk - 1;
        *ap->a_runp = run < 0 ? 0 : static_cast<int>(run);
    }
    return 0;
}

int cd9660_strategy(void* v) {
    auto* ap = static_cast<struct vop_strategy_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct buf* bp = ap->a_bp;
    if (vp->v_type == VBLK || vp->v_type == VCHR) panic("cd9660_strategy: spec");
    // Equal numbers mean the buffer has not been mapped yet. A buffer whose device block was
    // already filled in skips the translation.
    if (bp->b_blkno == bp->b_lblkno) {
        const int error = VOP_BMAP(vp, bp->b_lblkno, nullptr, &bp->b_blkno, nullptr);
        if (error != 0) {
            // A buffer that never reaches the device must be completed here, or whoever waits for
            // it would sleep forever. The error is stored before biodone wakes the waiter.
            bp->b_error = error;
            biodone(bp);
            return error;
        }
        if (bp->b_blkno == -1) {
            memset(bp->b_data, 0, static_cast<size_t>(bp->b_bcount));
            bp->b_resid = 0;
            biodone(bp);
            return 0;
        }
    }
    // b_blkno now counts device blocks, as the underlying device vnode expects, and that device's
    // strategy routine takes over completing the buffer.
    return VOP_STRATEGY(VTOI(vp)->i_devvp, bp);
}

int cd9660_print(void* v) {
    (void)v;
    kern::printf("tag VT_ISOFS, isofs vnode\n");
    return 0;
}

int cd9660_pathconf(void* v) {
    auto* ap = static_cast<struct vop_pathconf_args*>(v);
    register_t value;
    switch (ap->a_name) {
    case 1: value = 1; break;  // links
    case 4:                    // name length
        // The limit follows the name mode settled at mount: 255 with Rock Ridge names, 37 in the
        // other modes.
        value = VTOI(ap->a_vp)->i_mnt->iso_ftype == CDNAMES_ROCKRIDGE ? ISO_MAXNAMLEN : 37;
        break;
    case 5: value = 1024; break;  // path length
    case 6: value = 512; break;   // pipe buffer
    case 7: value = 1; break;     // ownership change restricted
    case 8: value = 1; break;     // no truncation
    case 10: value = 1; break;    // synchronous I/O
    case 11: value = 32; break;   // file size bits
    // An unknown name returns before a_retval is written, so the caller's value stays as it was.
    default: return EINVAL;
    }
    *ap->a_retval = value;
    return 0;
}

}  // extern "C"
