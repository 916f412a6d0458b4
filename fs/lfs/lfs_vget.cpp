// Loading inodes: the inode map names the inode block, the block is
// searched for the newest copy of the dinode, and the vnode is completed
// from it.  Also the file handles, which name an inode by number,
// generation and the file system's ident.
#include <stddef.h>
#include <stdint.h>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/lfs_vfsops_int.h"
#include "fs/lfs/ulfs_extern.h"
#include "fs/lfs/ulfsmount.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "vfs/vfs_internal.h"

// Turns an inode number into a locked vnode and converts vnodes to file handles and back. lfs_vget
// looks in the inode hash first; on a miss it takes the disk address from the inode map, enters a
// blank inode in the hash, reads the dinode into it and finishes the vnode with lfs_vinit.
// ulfs_hashlock covers the step from the second hash lookup to the insertion, so two threads
// cannot both load the same inode. The file handle path checks a handle against the superblock and
// the map before passing it on.
extern kmutex_t ulfs_hashlock;

namespace {

// A write in flight may still be carrying the dinode the map already
// names; the loader gives it this many looks before calling it lost.
constexpr int kIfindTries = 17;

struct ulfs_mount* mount_of(struct mount* mp) { return static_cast<struct ulfs_mount*>(mp->mnt_data); }

// Only the mounting process loads inodes until the mount is complete.
void wait_rollforward(struct lfs_fs* fs) {
    // Without a current process the id is 0, which then counts as an ordinary caller unless
    // rollforward_pid is 0 as well.
    const pid_t_k me = curlwp != nullptr && curlwp->l_proc != nullptr ? curlwp->l_proc->p_pid : 0;
    mutex_enter(&lfs_lock);
    // The mounting process must pass, since it loads inodes itself while recovering the log; if it
    // waited here, the flag would never be cleared.
    while ((fs->state_flags & LFS_RFW_PENDING) != 0 && me != fs->rollforward_pid)
        (void)mtsleep(&fs->rollforward_pid, LFS_PRIBIO + 1, "lfs_notyet", 0, &lfs_lock);
    mutex_exit(&lfs_lock);
}

// What the inode map says of one inode. The times are filled from version 2 on and stay 0 for
// version 1 and for the ifile.
struct map_lookup {
    lfs_daddr_t daddr;
    uint32_t atime_sec;
    uint32_t atime_nsec;
};

struct map_lookup find_daddr(struct lfs_fs* fs, uint64_t ino) {
    struct map_lookup m = {0, 0, 0};
    // The map is stored in the ifile, so the ifile's own address has to come from the superblock;
    // looking it up in the map would need the ifile to be loaded already.
    if (ino == LFS_IFILE_INUM) {
        m.daddr = fs->sb.ifile_addr;
        return m;
    }
    struct buf* bp = nullptr;
    // The entry points into the buffer, so its fields are copied out before brelse gives the
    // buffer back.
    const struct lfs_ifile_entry* ife = lfs_ientry_get(fs, ino, &bp);
    m.daddr = ife->if_daddr;
    if (fs->sb.version >= 2) {
        m.atime_sec = ife->if_atime_sec;
        m.atime_nsec = ife->if_atime_nsec;
    }
    brelse(bp, 0);
    return m;
}

// Reads the inode block until the dinode turns up; a dinode the map names
// and the disk never shows is a broken log.
int read_dinode(struct lfs_fs* fs, struct lfs_inode* ip, lfs_daddr_t daddr) {
    // Version 1 keeps inodes in full file system blocks, later versions in inode blocks with a
    // size of their own.
    const int size = static_cast<int>(fs->sb.version == 1 ? fs->sb.block_size : fs->sb.inode_block_size);
    for (int tries = 0;;) {
        struct buf* bp = nullptr;
        int error = bread(ip->i_devvp, lfs_fsbtodb(&fs->sb, daddr), size, NOCRED, 0, &bp);
        if (error != 0) {
            if (bp != nullptr) brelse(bp, 0);
            return error;
        }
        const struct lfs_dinode* dip = lfs_ifind(fs, ip->i_number, bp);
        if (dip != nullptr) {
            // The dinode is copied because dip points into the buffer, which is released next.
            memcpy(ip->i_din, dip, sizeof *ip->i_din);
            brelse(bp, 0);
            return 0;
        }
        // BC_INVAL throws the cached block away. Otherwise the next bread would return the same
        // stale contents and the retries would be pointless.
        brelse(bp, BC_INVAL);
        if (++tries == kIfindTries) panic("lfs_vget: dinode not found");
        mutex_enter(&lfs_lock);
        // With no write in flight nothing can change any more, so the count jumps to 16: one more
        // read takes place, and if that misses too, the count reaches 17 and the panic follows.
        // With writes pending the sleep lasts at most one tick.
        if (fs->io_count == 0)
            tries = kIfindTries - 1;
        else
            (void)mtsleep(&fs->io_count, LFS_PRIBIO + 1, "lfs ifind", 1, &lfs_lock);
        mutex_exit(&lfs_lock);
    }
}

// Rounds a byte count up to whole fragments. With 1024-byte fragments the mask is 1023, so 1808
// becomes 2048 and 2048 stays as it is.
uint32_t frag_roundup(const struct lfs_superblock* sb, uint64_t n) {
    return static_cast<uint32_t>((n + sb->frag_mask) & ~sb->frag_mask);
}

// Records how many bytes each direct block takes on disk; holes keep 0. For a 10000-byte file with
// 8192-byte blocks and 1024-byte fragments, block 0 gets 8192 and block 1 gets 1808 rounded up to
// 2048.
void fill_fragsizes(struct lfs_fs* fs, struct lfs_inode* ip) {
    struct lfs_inode_ext* ext = ip->inode_ext;
    memset(ext->lfs_fragsize, 0, sizeof ext->lfs_fragsize);
    const uint64_t size = ip->i_size;
    // A short symbolic link keeps its target text where the block addresses would be, so di_db
    // must not be read as addresses.
    if ((ip->i_mode & S_IFMT) == S_IFLNK && size < static_cast<uint64_t>(fs->sb.max_symlink_len)) return;
    const uint64_t bsize = fs->sb.block_size;
    for (int i = 0; i < ULFS_NDADDR; i++) {
        if (ip->i_din->di_db[i] == 0) continue;
        if ((static_cast<uint64_t>(i) + 1) * bsize <= size)
            ext->lfs_fragsize[i] = fs->sb.block_size;
        else
            ext->lfs_fragsize[i] = frag_roundup(&fs->sb, size & fs->sb.block_mask);
    }
}

}  // namespace

int lfs_vget(struct mount* mp, uint64_t ino, struct vnode** vpp) {
    struct ulfs_mount* ump = mount_of(mp);
    struct lfs_fs* fs = ump->um_lfs;
    *vpp = nullptr;
    wait_rollforward(fs);
    for (;;) {
        struct vnode* vp = ulfs_ihashget(ump->um_dev, ino, LK_EXCLUSIVE);
        if (vp != nullptr) {
            *vpp = vp;
            return 0;
        }
        int error = getnewvnode(VT_LFS, mp, lfs_vnodeop_p, nullptr, &vp);
        if (error != 0) return error;
        mutex_enter(&ulfs_hashlock);
        // getnewvnode ran without ulfs_hashlock, so another thread may have entered this inode
        // meanwhile. The spare vnode is returned and the loop starts over to pick up the other
        // one.
        if (ulfs_ihashlookup(ump->um_dev, ino) != nullptr) {
            mutex_exit(&ulfs_hashlock);
            ungetnewvnode(vp);
            continue;
        }
        const struct map_lookup m = find_daddr(fs, ino);
        // The map has no address for this number, so no such inode exists on disk. Nothing has
        // been attached to the vnode yet, and it can simply be handed back.
        if (m.daddr == LFS_UNUSED_DADDR) {
            mutex_exit(&ulfs_hashlock);
            ungetnewvnode(vp);
            return ENOENT;
        }
        lfs_vcreate(mp, ino, vp);
        struct lfs_inode* ip = LFS_VTOI(vp);
        // Entered before the lock is dropped and before the dinode is read, so a second thread
        // asking for this inode finds it instead of loading it twice.
        ulfs_ihashins(ip);
        mutex_exit(&ulfs_hashlock);
        error = read_dinode(fs, ip, m.daddr);
        if (error != 0) {
            vput(vp);
            return error;
        }
        // The map's access time replaces the one in the dinode, so a change of access time alone
        // need not rewrite the inode.
        if (fs->sb.version >= 2) {
            ip->i_din->di_atime = static_cast<int32_t>(m.atime_sec);
            ip->i_din->di_atimensec = static_cast<int32_t>(m.atime_nsec);
        }
        lfs_vinit(mp, &vp);
        *vpp = vp;
        return 0;
    }
}

// Attaches a zeroed inode, dinode and extension to the vnode. Only identity and links are set
// here; mode, size and the rest stay 0 until lfs_vinit copies them from the dinode.
void lfs_vcreate(struct mount* mp, uint64_t ino, struct vnode* vp) {
    struct ulfs_mount* ump = mount_of(mp);
    auto* ip = static_cast<struct lfs_inode*>(pool_get(&lfs_inode_pool, PR_SLEEPOK));
    auto* din = static_cast<struct lfs_dinode*>(pool_get(&lfs_dinode_pool, PR_SLEEPOK));
    auto* ext = static_cast<struct lfs_inode_ext*>(pool_get(&lfs_inoext_pool, PR_SLEEPOK));
    // Pool memory can hold what its previous user left, so each piece is cleared before use.
    memset(ip, 0, sizeof *ip);
    memset(din, 0, sizeof *din);
    memset(ext, 0, sizeof *ext);
    vp->v_data = ip;
    ip->i_vnode = vp;
    ip->i_ump = ump;
    ip->i_devvp = ump->um_devvp;
    ip->i_dev = ump->um_dev;
    ip->i_number = ino;
    din->di_inumber = static_cast<uint32_t>(ino);
    ip->i_lfs = ump->um_lfs;
    ip->i_din = din;
    ip->inode_ext = ext;
    ext->lfs_effnblocks = 0;
    ext->lfs_lbtree = nullptr;
    ext->lfs_nbtree = 0;
}

void lfs_vinit(struct mount* mp, struct vnode** vpp) {
    struct lfs_inode* ip = LFS_VTOI(*vpp);
    struct lfs_fs* fs = ip->i_lfs;
    const struct lfs_dinode* din = ip->i_din;
    // The inode carries working copies of these dinode fields. They must be set before ulfs_vinit
    // and fill_fragsizes, the latter of which reads mode and size.
    ip->i_mode = din->di_mode;
    ip->i_nlink = din->di_nlink;
    ip->i_size = din->di_size;
    ip->i_flags = din->di_flags;
    ip->i_gen = din->di_gen;
    ip->i_uid = din->di_uid;
    ip->i_gid = din->di_gid;
    ip->inode_ext->lfs_osize = din->di_size;
    ip->inode_ext->lfs_effnblocks = din->di_blocks;
    ip->inode_ext->lfs_odnlink = static_cast<uint16_t>(din->di_nlink);
    (void)ulfs_vinit(mp, lfs_specop_p, lfs_fifoop_p, vpp);
    // ulfs_vinit receives the pointer's address and may put another vnode there, so vnode and
    // inode are fetched again.
    struct vnode* vp = *vpp;
    ip = LFS_VTOI(vp);
    fill_fragsizes(fs, ip);
    // Each loaded inode holds its own reference to the device vnode.
    vref(ip->i_devvp);
    genfs_node_init(vp, &lfs_genfsops);
    uvm_vnp_setsize(vp, static_cast<int64_t>(ip->i_size));
    // Number of the last block, or -1 for an empty file. With 8192-byte blocks, 8192 bytes give 0
    // and 8193 bytes give 1.
    ip->inode_ext->lfs_hiblk =
        static_cast<int64_t>((ip->i_size + fs->sb.block_size - 1) >> fs->sb.block_shift) - 1;
}

struct lfs_dinode* lfs_ifind(struct lfs_fs* fs, uint64_t ino, struct buf* bp) {
    auto* dip = static_cast<struct lfs_dinode*>(bp->b_data);
    const uint32_t n = fs->sb.inodes_per_block;
    // Runs from the last slot to the first, because a block can hold several copies of one inode
    // and the later slot is the newer.
    for (uint32_t i = n; i-- > 0;) {
        if (dip[i].di_inumber == ino) return &dip[i];
    }
    // Turns the buffer's disk block number back into a file system address for the message; the
    // test below avoids dividing by zero.
    const int64_t per_frag = lfs_fsbtodb(&fs->sb, 1);
    const int64_t addr = bp->b_blkno / (per_frag > 0 ? per_frag : 1);
    kern::printf("searched %d entries\n", static_cast<int>(n));
    kern::printf("offset is 0x%x (seg %d)\n", static_cast<unsigned>(fs->sb.log_offset),
                 static_cast<int>(lfs_dtosn(&fs->sb, fs->sb.log_offset)));
    kern::printf("block is 0x%llx (seg %lld)\n", static_cast<unsigned long long>(addr),
                 static_cast<long long>(lfs_dtosn(&fs->sb, static_cast<lfs_daddr_t>(addr))));
    return nullptr;
}

// Asks only whether both addresses are holes or both are not, after cutting them to 32 bits. Thus
// 0 and 0 match, 5 and 900 match, and 0 and 5 do not.
bool lfs_issequential_hole(const struct lfs_fs*, int64_t a, int64_t b) {
    const auto a32 = static_cast<int32_t>(a);
    const auto b32 = static_cast<int32_t>(b);
    return (a32 == 0) == (b32 == 0);
}

// ---- File handles.

int lfs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size) {
    // When the buffer is too small, the needed size is reported back, so the caller can allocate
    // that much and try again.
    if (*fh_size < sizeof(struct lfs_file_handle)) {
        *fh_size = sizeof(struct lfs_file_handle);
        return E2BIG;
    }
    const struct lfs_inode* ip = LFS_VTOI(vp);
    struct lfs_file_handle fh;
    // Clears padding as well, so two handles for the same inode are equal byte for byte.
    memset(&fh, 0, sizeof fh);
    fh.lfid_len = sizeof fh;
    fh.lfid_ino = static_cast<uint32_t>(ip->i_number);
    fh.lfid_gen = ip->i_gen;
    fh.lfid_ident = ip->i_lfs->sb.ident;
    memcpy(fhp, &fh, sizeof fh);
    *fh_size = sizeof fh;
    return 0;
}

int lfs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp) {
    *vpp = nullptr;
    struct lfs_file_handle fh;
    // Only the length is read at first; the rest is copied once it is known to be the size of this
    // structure.
    memcpy(&fh.lfid_len, fhp, sizeof fh.lfid_len);
    if (fh.lfid_len != sizeof fh) return EINVAL;
    memcpy(&fh, fhp, sizeof fh);
    struct ulfs_mount* ump = mount_of(mp);
    struct lfs_fs* fs = ump->um_lfs;
    // Rejects number 0-style unused inodes, handles of another file system, and numbers past the
    // end of the map, which find_daddr must not be asked for. The generation is not compared here.
    if (fh.lfid_ino == LFS_UNUSED_INUM || fh.lfid_ident != fs->sb.ident || fh.lfid_ino >= lfs_ifile_nentries(fs))
        return ESTALE;
    mutex_enter(&ulfs_ihash_lock);
    // An inode in memory is accepted without asking the map; one that is not cached needs an
    // address there, or the handle is stale.
    const bool cached = ulfs_ihashlookup(ump->um_dev, fh.lfid_ino) != nullptr;
    mutex_exit(&ulfs_ihash_lock);
    if (!cached && find_daddr(fs, fh.lfid_ino).daddr == LFS_UNUSED_DADDR) return ESTALE;
    return ulfs_fhtovp(mp, fhp, vpp);
}
