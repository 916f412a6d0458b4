// ISO 9660 nodes: loading a node from the directory record its inode
// number addresses, the attributes of plain records and of extended
// attribute records, and the file handles given out for export.
//
// An inode number is outside input (it comes from a handle as well as
// from a directory walk): it is judged against the volume and its block
// before the record it names is trusted.  Nodes never change after
// loading except the accessed flag and the lookup fields.

#include "fs/cd9660/cd9660_node.h"

#include "fs/cd9660/iso.h"
#include "fs/cd9660/iso_rrip.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"

namespace {

// Vnode type of each value of the mode's type nibble.
constexpr enum vtype mode_vtype[16] = {
    VNON, VFIFO, VCHR, VNON, VDIR, VNON, VBLK, VNON, VREG, VNON, VLNK, VNON, VSOCK, VNON, VNON, VBAD,
};

// The directory walk's rule: a record shorter than its fixed fields, or
// whose name runs past it, is not a record.
bool record_malformed(const uint8_t* isodir) {
    // Looks at the record alone. read_record() has already checked that the fixed fields and the
    // recorded length stay inside the block.
    const uint32_t reclen = isonum_711(isodir + ISO_DR_LENGTH);
    return reclen < ISO_DR_MINLEN || ISO_DR_MINLEN + isonum_711(isodir + ISO_DR_NAME_LEN) > reclen;
}

struct cd9660_inode* new_node(struct mount* mp, struct vnode* vp, uint64_t ino) {
    struct cd9660_mnt* imp = VFSTOISOFS(mp);
    auto* ip = static_cast<struct cd9660_inode*>(pool_cache_get(cd9660_node_pool, PR_SLEEPOK));
    // Zeroing matters beyond tidiness: i_diroff of zero tells the lookup that there is no hint
    // yet.
    memset(ip, 0, sizeof *ip);
    ip->i_dev = imp->im_dev;
    ip->i_number = ino;
    ip->i_mnt = imp;
    ip->i_devvp = imp->im_devvp;
    ip->i_vnode = vp;
    return ip;
}

// The record at the inode number's place, in its block; ESTALE (with the
// console line) when the number addresses no whole record.
int read_record(struct cd9660_mnt* imp, uint64_t ino, struct buf** bpp) {
    // Both kinds of inode number lead to a record: a file's is the address of its own, and a
    // directory's is the start of its data, where its "." record lies. With 2048-byte blocks,
    // 41080 gives block 20 and offset 120.
    const uint64_t lbn = ino >> imp->im_bshift;
    const int off = static_cast<int>(ino & static_cast<uint64_t>(imp->im_bmask));
    const int bsize = imp->logical_block_size;
    *bpp = nullptr;
    if (lbn >= static_cast<uint64_t>(imp->volume_space_size)) {
        kern::printf("fhtovp: lbn exceed volume space %d\n", static_cast<int>(lbn));
        return ESTALE;
    }
    // Checked before the read, so that the length and name length bytes are known to be inside the
    // buffer.
    if (off + ISO_DR_MINLEN > bsize) {
        kern::printf("fhtovp: crosses block boundary %d\n", off + ISO_DR_MINLEN);
        return ESTALE;
    }
    struct buf* bp = nullptr;
    // bread() counts in 512-byte units: with 2048-byte blocks, block 20 becomes 20 << 2 = 80.
    int error = bread(imp->im_devvp, static_cast<int64_t>(lbn << (imp->im_bshift - ISO_DEVBSHIFT)), bsize, NOCRED,
                      0, &bp);
    if (error != 0) {
        kern::printf("fhtovp: bread error %d\n", error);
        return error;
    }
    const uint8_t* isodir = static_cast<const uint8_t*>(bp->b_data) + off;
    const int reclen = static_cast<int>(isonum_711(isodir + ISO_DR_LENGTH));
    // The buffer is held from here on, so each failure below releases it. On success it passes to
    // the caller, which must release it.
    if (off + reclen > bsize) {
        brelse(bp, 0);
        kern::printf("fhtovp: directory crosses block boundary %d[off=%d/len=%d]\n", off + reclen, off, reclen);
        return ESTALE;
    }
    if (record_malformed(isodir)) {
        brelse(bp, 0);
        return ESTALE;
    }
    *bpp = bp;
    return 0;
}

// Attributes and time stamps of a record outside Rock Ridge, with its
// extended attribute record when the mount honours them.
void plain_attributes(struct cd9660_inode* ip, const uint8_t* isodir) {
    // Read once here and lent to both calls below, which then leave the release to this function.
    struct buf* bp = nullptr;
    const uint32_t ealen = isonum_711(isodir + ISO_DR_EXT_ATTR_LEN);
    // The extended attribute blocks lie between iso_extent and iso_start, ahead of the data, hence
    // the negative offset. One such block of 2048 bytes gives -2048, which is logical block -1.
    if ((ip->i_mnt->im_flags & CDMNT_EXTATTR) != 0 && ealen != 0)
        (void)cd9660_blkatoff(ITOV(ip), -(static_cast<int64_t>(ealen) << ip->i_mnt->im_bshift), nullptr, &bp);
    cd9660_defattr(isodir, ip, bp);
    cd9660_deftstamp(isodir, ip, bp);
    if (bp != nullptr) brelse(bp, 0);
}

void set_vnode_type(struct vnode* vp, struct cd9660_inode* ip) {
    // The top four bits of the mode pick the type: 0040000 >> 12 is 4, VDIR, and 0100000 >> 12 is
    // 8, VREG.
    vp->v_type = mode_vtype[(ip->inode_mode & S_IFMT) >> 12];
    switch (vp->v_type) {
    case VREG:
        // Only regular files get their length here and return early; the other types, directories
        // included, end with a size of zero. A directory's length for the walks stays in i_size.
        uvm_vnp_setsize(vp, static_cast<int64_t>(ip->i_size));
        return;
    case VCHR:
    case VBLK:
        vp->v_op = cd9660_specop_p;
        spec_node_init(vp, static_cast<dev_t>(ip->inode_dev));
        break;
    case VFIFO:
        vp->v_op = cd9660_fifoop_p;
        break;
    default:
        break;
    }
    uvm_vnp_setsize(vp, 0);
}

// The extended attribute record in bp (or read here), when it is one of
// version 1; *own tells the caller to release it.
const uint8_t* ea_record(const uint8_t* isodir, struct cd9660_inode* ip, struct buf** bpp, bool* own) {
    *own = false;
    // A buffer passed in is used as it is. Otherwise the record is read here, if the mount asks
    // for it and the file has one.
    if (*bpp == nullptr && (ip->i_mnt->im_flags & CDMNT_EXTATTR) != 0) {
        const uint32_t ealen = isonum_711(isodir + ISO_DR_EXT_ATTR_LEN);
        if (ealen != 0 &&
            cd9660_blkatoff(ITOV(ip), -(static_cast<int64_t>(ealen) << ip->i_mnt->im_bshift), nullptr, bpp) == 0)
            *own = true;
    }
    if (*bpp == nullptr) return nullptr;
    const auto* ap = static_cast<const uint8_t*>((*bpp)->b_data);
    // *own may be true even when this returns null for another version, so callers must call
    // ea_release() in both cases.
    return isonum_711(ap + ISO_EA_VERSION) == 1 ? ap : nullptr;
}

void ea_release(struct buf* bp, bool own) {
    if (own) brelse(bp, 0);
}

// A clear bit grants; write is never granted.
uint16_t ea_permissions(const uint8_t* ap) {
    // The first byte carries the group and other bits, the second the owner's. With both bytes
    // zero the result is 0555, the same as the default for a record without extended attributes.
    const uint8_t grp = ap[ISO_EA_PERM];
    const uint8_t own = ap[ISO_EA_PERM + 1];
    uint16_t mode = 0;
    if ((own & ISO_EA_UREAD) == 0) mode |= S_IRUSR;
    if ((own & ISO_EA_UEXEC) == 0) mode |= S_IXUSR;
    if ((grp & ISO_EA_GREAD) == 0) mode |= S_IRGRP;
    if ((grp & ISO_EA_GEXEC) == 0) mode |= S_IXGRP;
    if ((grp & ISO_EA_OREAD) == 0) mode |= S_IROTH;
    if ((grp & ISO_EA_OEXEC) == 0) mode |= S_IXOTH;
    return mode;
}

}  // namespace

extern "C" {

const struct genfsops cd9660_genfsops = {
    .gop_size = genfs_size,
    .gop_alloc = nullptr,
    .gop_write = genfs_compat_gop_write,
    .gop_markupdate = nullptr,
};

int cd9660_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    if (key_len != sizeof(uint64_t)) return EINVAL;
    uint64_t ino;
    // Copied out because the key is untyped memory that need not be aligned.
    memcpy(&ino, key, sizeof ino);
    struct cd9660_mnt* imp = VFSTOISOFS(mp);
    struct buf* bp = nullptr;
    const int error = read_record(imp, ino, &bp);
    // Nothing has been allocated or attached to the vnode yet, so a bad number needs no cleanup.
    // No step after this one returns an error.
    if (error != 0) return error;
    const uint8_t* isodir = static_cast<const uint8_t*>(bp->b_data) + (ino & static_cast<uint64_t>(imp->im_bmask));

    struct cd9660_inode* ip = new_node(mp, vp, ino);
    ip->iso_extent = isonum_733(isodir + ISO_DR_EXTENT);
    ip->i_size = isonum_733(isodir + ISO_DR_SIZE);
    // Data begins after the extended attribute blocks: extent 30 with a length of 1 gives 31.
    ip->iso_start = ip->iso_extent + isonum_711(isodir + ISO_DR_EXT_ATTR_LEN);
    // The vnode must be wired up before the attributes are loaded, because plain_attributes() may
    // call cd9660_blkatoff(), which uses v_data, and VOP_BMAP, which uses v_op.
    vp->v_tag = VT_ISOFS;
    vp->v_op = cd9660_vnodeop_p;
    vp->v_data = ip;
    genfs_node_init(vp, &cd9660_genfsops);

    if (imp->iso_ftype == CDNAMES_ROCKRIDGE) (void)cd9660_rrip_analyze(isodir, ip, imp);
    else plain_attributes(ip, isodir);
    // isodir points into this buffer, so it is released only after the attributes have been taken.
    // The type is set last because it depends on the mode they supply.
    brelse(bp, 0);
    set_vnode_type(vp, ip);
    if (ip->iso_extent == imp->root_extent) vp->v_vflag |= VV_ROOT;
    *new_key = &ip->i_number;
    return 0;
}

// Returns the vnode referenced and exclusively locked. If the lock fails, the reference is dropped
// and *vpp is null.
int cd9660_vget(struct mount* mp, uint64_t ino, struct vnode** vpp) {
    int error = vcache_get(mp, &ino, sizeof ino, vpp);
    if (error != 0) return error;
    error = vn_lock(*vpp, LK_EXCLUSIVE);
    if (error != 0) {
        vrele(*vpp);
        *vpp = nullptr;
        return error;
    }
    return 0;
}

int cd9660_root(struct mount* mp, struct vnode** vpp) {
    const struct cd9660_mnt* imp = VFSTOISOFS(mp);
    return cd9660_vget(mp, isodirino(imp->root, imp), vpp);
}

int cd9660_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp) {
    struct ifid ifh;
    // The length field is copied and checked first, so that a handle of another size is refused
    // before a full 16 bytes are read from it.
    memcpy(&ifh, fhp, sizeof ifh.ifid_len);
    *vpp = nullptr;
    if (ifh.ifid_len != sizeof(struct ifid)) return EINVAL;
    memcpy(&ifh, fhp, sizeof ifh);
    struct vnode* nvp = nullptr;
    // The number from the handle is checked by read_record() when the node has to be loaded. The
    // vnode comes back locked, so the refusal below uses vput() to unlock and release it.
    const int error = mp->mnt_op->vfs_vget(mp, ifh.ifid_ino, &nvp);
    if (error != 0) return error;
    if (VTOI(nvp)->inode_mode == 0) {
        vput(nvp);
        return ESTALE;
    }
    *vpp = nvp;
    return 0;
}

int cd9660_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size) {
    // Too small a buffer fails with the needed size stored in *fh_size, so the caller can try
    // again.
    if (*fh_size < sizeof(struct ifid)) {
        *fh_size = sizeof(struct ifid);
        return E2BIG;
    }
    struct ifid ifh;
    // Clears the reserved and padding fields, so handles for the same file are byte for byte equal
    // and carry no stale memory.
    memset(&ifh, 0, sizeof ifh);
    ifh.ifid_len = sizeof(struct ifid);
    ifh.ifid_ino = VTOI(vp)->i_number;
    memcpy(fhp, &ifh, sizeof ifh);
    *fh_size = sizeof(struct ifid);
    return 0;
}

// Sets type, permissions and owner from the record. bp may be null; ea_record() then fills this
// function's own copy of the pointer, so the caller never sees that buffer, and it is released
// before returning.
void cd9660_defattr(const uint8_t* isodir, struct cd9660_inode* inop, struct buf* bp) {
    inop->inode_mode = (isonum_711(isodir + ISO_DR_FLAGS) & ISO_FILE_DIRECTORY) ? S_IFDIR : S_IFREG;
    inop->inode_links = 1;
    bool own = false;
    const uint8_t* ap = ea_record(isodir, inop, &bp, &own);
    if (ap != nullptr) {
        inop->inode_mode = static_cast<uint16_t>(inop->inode_mode | ea_permissions(ap));
        inop->inode_uid = isonum_723(ap + ISO_EA_OWNER);
        inop->inode_gid = isonum_723(ap + ISO_EA_GROUP);
    } else {
        inop->inode_mode = static_cast<uint16_t>(inop->inode_mode | 0555);
        inop->inode_uid = 0;
        inop->inode_gid = 0;
    }
    ea_release(bp, own);
}

void cd9660_deftstamp(const uint8_t* isodir, struct cd9660_inode* inop, struct buf* bp) {
    bool own = false;
    const uint8_t* ap = ea_record(isodir, inop, &bp, &own);
    if (ap != nullptr) {
        // The order matters, since each missing stamp falls back on one already set: the change
        // time on the access time, and the modification time on the change time.
        if (!cd9660_tstamp_conv17(ap + ISO_EA_FTIME, &inop->inode_atime))
            (void)cd9660_tstamp_conv17(ap + ISO_EA_CTIME, &inop->inode_atime);
        if (!cd9660_tstamp_conv17(ap + ISO_EA_CTIME, &inop->inode_ctime)) inop->inode_ctime = inop->inode_atime;
        if (!cd9660_tstamp_conv17(ap + ISO_EA_MTIME, &inop->inode_mtime)) inop->inode_mtime = inop->inode_ctime;
    } else {
        (void)cd9660_tstamp_conv7(isodir + ISO_DR_DATE, &inop->inode_atime);
        // A plain record has a single date, which serves for all three stamps.
        inop->inode_ctime = inop->inode_atime;
        inop->inode_mtime = inop->inode_atime;
    }
    ea_release(bp, own);
}

// Reads the logical block holding offset and, if res is given, points it at that byte. On success
// the caller owns *bpp and must release it; on failure it is null, which the directory walks and
// ea_record() rely on.
int cd9660_blkatoff(struct vnode* vp, int64_t offset, char** res, struct buf** bpp) {
    struct cd9660_inode* ip = VTOI(vp);
    const struct cd9660_mnt* imp = ip->i_mnt;
    *bpp = nullptr;
    // The shift keeps the sign, so -2048 with 2048-byte blocks is block -1, as the extended
    // attribute reads need.
    const int64_t lbn = offset >> imp->im_bshift;
    int64_t bn = 0;
    int error = VOP_BMAP(vp, lbn, nullptr, &bn, nullptr);
    if (error != 0) return error;
    struct buf* bp = nullptr;
    error = bread(ip->i_devvp, bn, imp->logical_block_size, NOCRED, 0, &bp);
    if (error != 0) return error;
    if (res != nullptr) *res = static_cast<char*>(bp->b_data) + (offset & imp->im_bmask);
    *bpp = bp;
    return 0;
}

}  // extern "C"
