// The Amiga file system as a mountable type: mount (always read-only),
// the device's geometry, the free count, node loading, handles,
// statistics and the module with its control node.
//
// The disk is outside input: every block number met on it is checked
// against the partition before it is read.

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/disk.h"
#include "sys/disklabel.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/fcntl.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "kern/kern_module_standin.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"
#include "fs/adosfs/adosfs.h"

#ifndef FSCRED
#define FSCRED NOCRED
#endif

namespace {

constexpr int kSysctlVfs = 3;
constexpr int kSysctlAdosfs = 16;
constexpr uint16_t kFloppyType = 10;  // d_drive_type of a floppy label

struct sysctllog* adosfs_sysctl_log;

// Falls back to NOCRED when there is no current lwp to take credentials from.
kauth_cred_t caller_cred() { return curlwp != nullptr ? curlwp->l_cred : NOCRED; }

// bsize is in bytes; reserved counts file-system blocks at the start of the partition, which the
// root position and the free count both allow for.
struct geometry {
    uint32_t bsize;
    uint32_t secsperblk;
    uint32_t reserved;
};

// Block size, sectors per block and reserved blocks from the device label.
int label_geometry(struct vnode* devvp, unsigned int secsize, struct geometry* g) {
    auto* dl = static_cast<struct disklabel*>(kmem_zalloc(sizeof(struct disklabel), KM_SLEEPOK));
    int error = VOP_IOCTL(devvp, DIOCGDINFO, dl, FREAD, NOCRED);
    if (error == 0) {
        // A floppy has no usable partition entry here: its block is one sector and the reserved
        // count is fixed at two.
        if (dl->d_drive_type == kFloppyType) {
            *g = {secsize, 1, ADOS_FLOPPY_RESERVED};
        } else {
            const unsigned part = DISKPART(devvp->v_specnode->sp_rdev);
            const struct partition* pp = part < MAXPARTITIONS ? &dl->d_partitions[part] : nullptr;
            // Zero fragments per block must be refused here, since adosfs_state divides by that
            // number. The block size is the product of the two fields, so 512-byte fragments, two
            // to a block, give 1024, and p_cyls_per_group is read as the reserved count.
            if (pp == nullptr || pp->p_frag_size == 0 || pp->p_frags_per_block == 0)
                error = EINVAL;
            else
                *g = {pp->p_frag_size * pp->p_frags_per_block, pp->p_frags_per_block, pp->p_cyls_per_group};
        }
    }
    kmem_free(dl, sizeof(struct disklabel));
    return error;
}

int read_dostype(struct vnode* devvp, uint32_t bsize, uint32_t* dostype) {
    struct buf* bp = nullptr;
    const int error = bread(devvp, 0, static_cast<int>(bsize), NOCRED, 0, &bp);
    if (error != 0) return error;
    *dostype = adoswordn(bp->b_data, 0);
    brelse(bp, 0);
    // Six variants pass, 0x444F5300 to 0x444F5305; any other first word means this is not a volume
    // the code can read.
    return (*dostype < ADOS_DOSTYPE_MIN || *dostype > ADOS_DOSTYPE_MAX) ? EINVAL : 0;
}

// Stores and counts one bitmap block's words; false ends the count.
bool count_bitmap_block(struct adosfs_mnt* amp, uint32_t bn, uint32_t* nwords, int* error) {
    // A zero pointer marks the end of the list, not an error, so *error keeps its value.
    if (bn == 0) return false;
    struct buf* bp = nullptr;
    *error = adosfs_bread(amp, bn, &bp);
    if (*error != 0) return false;
    // Rounds up to whole words: 1758 blocks need 55 words, the last of them only partly used.
    const uint32_t total = (amp->numblks + 31) / 32;
    const bool sound = adoscksum(bp->b_data, amp->nwords) == 0;
    // Word 0 is the block's checksum, so the map starts at word 1. A block with a bad sum adds
    // nothing and ends the count.
    for (uint32_t i = 1; sound && i < amp->nwords && *nwords < total; i++) {
        uint32_t w = adoswordn(bp->b_data, i);
        // Bits past the last block are cleared so that they are not counted as free. With 1758
        // blocks, the last word keeps its low 30 bits.
        if (*nwords == total - 1 && (amp->numblks & 31) != 0) w &= (1u << (amp->numblks & 31)) - 1;
        amp->bitmap[(*nwords)++] = w;
        amp->freeblks += static_cast<uint32_t>(__builtin_popcount(w));
    }
    brelse(bp, 0);
    // Stops once every covered block has its bit, whatever further pointers the disk still holds.
    return sound && *nwords < total;
}

// Walks the bitmap pointers in order, first those in the root header and then the chain of
// extension blocks, adding set bits to freeblks. Needs amp->bitmap allocated for numblks bits.
// What was counted before a failure stays in freeblks.
int adosfs_loadbitmap(struct adosfs_mnt* amp) {
    struct buf* rbp = nullptr;
    int error = adosfs_bread(amp, amp->rootb, &rbp);
    if (error != 0) return error;
    const uint32_t W = amp->nwords;
    uint32_t nwords = 0;
    bool more = true;
    // k runs from 49 down to 25, which is 25 pointers. With 512-byte blocks each bitmap block
    // covers 127 * 32 = 4064 blocks, so the root alone reaches 101600.
    for (uint32_t k = ADOS_HW_BITMAPS; more && k > ADOS_HW_BITMAPS - ADOS_NBITMAP_ROOT; k--)
        more = count_bitmap_block(amp, adoswordn(rbp->b_data, W - k), &nwords, &error);
    uint32_t ext = more ? adoswordn(rbp->b_data, W - ADOS_HW_BMEXT) : 0;
    brelse(rbp, 0);
    // An extension loop would otherwise never end: no chain is longer than
    // the partition has blocks.
    for (uint32_t steps = 0; more && ext != 0 && steps < amp->numblks; steps++) {
        struct buf* ebp = nullptr;
        error = adosfs_bread(amp, ext, &ebp);
        if (error != 0) break;
        // An extension block is all pointers except its last word, which names the next extension:
        // 127 pointers and one link in a 512-byte block.
        for (uint32_t i = 0; more && i < W - 1; i++)
            more = count_bitmap_block(amp, adoswordn(ebp->b_data, i), &nwords, &error);
        ext = adoswordn(ebp->b_data, W - 1);
        brelse(ebp, 0);
    }
    return error;
}

// Runs before the root is loaded, because loading any node finds the per-mount state through
// mnt_data.
void fill_mount(struct mount* mp, struct vnode* devvp, struct adosfs_mnt* amp) {
    mp->mnt_data = amp;
    mp->mnt_stat.f_fsidx[0] = static_cast<uint32_t>(devvp->v_specnode->sp_rdev);
    mp->mnt_stat.f_fsidx[1] = static_cast<uint32_t>(makefstype(adosfs_vfsops.vfs_name));
    mp->mnt_stat.f_fsid = mp->mnt_stat.f_fsidx[0];
    mp->mnt_stat.f_namemax = ADOS_MAXNAMELEN;
    // Counting trailing zeros gives the exact shift only because adosfs_state has accepted nothing
    // but powers of two: 1024 gives 10.
    mp->mnt_fs_bshift = static_cast<int>(__builtin_ctz(amp->bsize));
    mp->mnt_dev_bshift = 9;
    mp->mnt_flag |= MNT_LOCAL;
}

// The bitmap's size is worked out again from numblks, so numblks must not change while the bitmap
// is allocated.
void free_state(struct adosfs_mnt* amp) {
    if (amp->bitmap != nullptr) kmem_free(amp->bitmap, ((amp->numblks + 31) / 32) * sizeof(uint32_t));
    kmem_free(amp, sizeof *amp);
}

// Takes devvp locked and unlocks it on every path, before block 0 is read. On success the caller
// owns *ampp and frees it with free_state; on failure *ampp is not set.
int adosfs_state(struct vnode* devvp, struct adosfs_mnt** ampp) {
    uint64_t nsecs = 0;
    unsigned int secsize = 0;
    struct geometry g {};
    int error = getdisksize(devvp, &nsecs, &secsize);
    if (error == 0) error = label_geometry(devvp, secsize, &g);
    (void)VOP_UNLOCK(devvp);
    // A block of at least 512 bytes that is a power of two keeps the header word positions inside
    // the block and makes the division by DEV_BSIZE exact.
    if (error != 0 || g.bsize < 512 || (g.bsize & (g.bsize - 1)) != 0) return error != 0 ? error : EINVAL;
    const uint64_t blocks = nsecs / g.secsperblk;
    // At least one block must remain after the reserved ones, and every block number has to fit
    // the 32-bit words used on disk.
    if (blocks <= g.reserved || blocks > UINT32_MAX) return EINVAL;
    auto* amp = static_cast<struct adosfs_mnt*>(kmem_zalloc(sizeof(struct adosfs_mnt), KM_SLEEPOK));
    amp->bsize = g.bsize;
    amp->nwords = g.bsize / 4;
    // The root header sits in the middle of the partition. A floppy with 1760 sectors and 2
    // reserved blocks gives (1759 + 2) / 2 = 880.
    amp->rootb = static_cast<uint32_t>((blocks - 1 + g.reserved) / 2);
    amp->numblks = static_cast<uint32_t>(blocks - g.reserved);
    amp->nblocks = static_cast<uint32_t>(blocks);
    amp->devvp = devvp;
    error = read_dostype(devvp, g.bsize, &amp->dostype);
    if (error != 0) {
        free_state(amp);
        return error;
    }
    // An old-variant data block spends 24 bytes on its own header, so 512-byte blocks carry 488
    // bytes of file data.
    amp->dbsize = ADOS_IS_FFS(amp->dostype) ? g.bsize : g.bsize - ADOS_OFS_HDRLEN;
    *ampp = amp;
    return 0;
}

int adosfs_mountfs(struct vnode* devvp, struct mount* mp) {
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    // Buffers cached for the device before the mount are dropped, with dirty ones written out
    // first, so that the reads below see the disk's present contents.
    int error = vinvalbuf(devvp, V_SAVE, caller_cred(), curlwp, false, 0);
    if (error == 0) error = VOP_OPEN(devvp, FREAD, FSCRED);
    if (error != 0) {
        (void)VOP_UNLOCK(devvp);
        return error;
    }
    struct adosfs_mnt* amp = nullptr;
    error = adosfs_state(devvp, &amp);  // unlocks devvp
    struct vnode* rvp = nullptr;
    if (error == 0) {
        amp->mp = mp;
        fill_mount(mp, devvp, amp);
        // Loading the root checks its header, so a volume without a sound root block fails to
        // mount. The vnode comes back locked and referenced, and vput gives up both.
        error = VFS_ROOT(mp, &rvp);
    }
    if (error == 0) {
        amp->bitmap = static_cast<uint32_t*>(kmem_zalloc(((amp->numblks + 31) / 32) * sizeof(uint32_t), KM_SLEEPOK));
        (void)adosfs_loadbitmap(amp);  // a damaged bitmap only shortens the count
        kmem_free(amp->bitmap, ((amp->numblks + 31) / 32) * sizeof(uint32_t));
        amp->bitmap = nullptr;
        vput(rvp);
        return 0;
    }
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    (void)VOP_CLOSE(devvp, FREAD, NOCRED);
    (void)VOP_UNLOCK(devvp);
    // amp is null when adosfs_state failed, as it frees its own allocation. The caller keeps its
    // reference to devvp in either case.
    if (amp != nullptr) free_state(amp);
    mp->mnt_data = nullptr;
    return error;
}

// On success the caller receives devvp unlocked and with a reference, which it must drop if the
// mount fails later. On failure nothing is held.
int lookup_device(struct mount* mp, const struct adosfs_mount_args* args, struct vnode** devvpp) {
    struct vnode* devvp = nullptr;
    int error = vfs_mount_blkdev(args->fspec, &devvp);
    if (error != 0) return error;
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    // Read access is all that is asked for, matching the read-only open of the device.
    error = kauth_authorize_system(caller_cred(), KAUTH_SYSTEM_MOUNT, KAUTH_REQ_SYSTEM_MOUNT_DEVICE, mp, devvp,
                                   reinterpret_cast<void*>(static_cast<intptr_t>(VREAD)));
    (void)VOP_UNLOCK(devvp);
    if (error != 0) {
        vrele(devvp);
        return error;
    }
    *devvpp = devvp;
    return 0;
}

// Names and fields of one loaded header.
int load_name(struct adosfs_node* ap, const void* blk) {
    // The name field starts 20 words before the end: byte 432 of a 512-byte block.
    const auto* name = static_cast<const uint8_t*>(blk) + 4 * (ap->nwords - ADOS_HW_NAME);
    // The length byte comes from the disk and must fit name, which holds 30 characters and a NUL;
    // a longer one would overrun it.
    if (name[0] > ADOS_MAXNAMELEN) return EINVAL;
    memcpy(ap->name, name + 1, name[0]);
    ap->name[name[0]] = '\0';
    return 0;
}

// Sets the vnode type and reads what depends on the kind. Memory allocated here hangs on ap at
// once, so a later failure is cleaned up by adosfs_free_node.
int load_kind(struct vnode* vp, struct adosfs_node* ap, const void* blk) {
    const uint32_t W = ap->nwords;
    switch (ap->type) {
    case AROOT:
        vp->v_vflag |= VV_ROOT;
        ap->mvdays = adoswordn(blk, W - 10), ap->mvmins = adoswordn(blk, W - 9), ap->mvticks = adoswordn(blk, W - 8);
        ap->cdays = adoswordn(blk, W - 7), ap->cmins = adoswordn(blk, W - 6), ap->cticks = adoswordn(blk, W - 5);
        [[fallthrough]];
    case ADIR:
    case ALDIR:
        vp->v_type = VDIR;
        // The table fills what the 56 fixed words leave: 72 slots in a 512-byte block. ntabent is
        // set before the allocations because both are freed by it.
        ap->ntabent = W - ADOS_HDR_WORDS;
        ap->tab = static_cast<uint32_t*>(kmem_alloc(ap->ntabent * sizeof(uint32_t), KM_SLEEPOK));
        // Zeroed because 0 stands for a chain whose length is not yet known.
        ap->tabi = static_cast<int32_t*>(kmem_zalloc(ap->ntabent * sizeof(int32_t), KM_SLEEPOK));
        // For a directory link these words are only provisional; link_table replaces them with the
        // target's.
        for (uint32_t i = 0; i < ap->ntabent; i++) ap->tab[i] = adoswordn(blk, ADOS_HASHT_WORD + i);
        return 0;
    case ASLINK: {
        vp->v_type = VLNK;
        const auto* target = static_cast<const char*>(blk) + ADOS_SLINK_OFF;
        // The target is bounded by the block even without its NUL.
        const size_t len = strnlen(target, ap->amp->bsize - ADOS_SLINK_OFF);
        // Conversion can add one leading slash, and the NUL takes another byte: "Work:a" has 6
        // characters and becomes "/Work/a", 8 bytes with its end.
        auto* conv = static_cast<char*>(kmem_alloc(len + 2, KM_SLEEPOK));
        const size_t n = adosfs_slink_convert(target, len, conv);
        // Kept at its exact size: reclaim frees strlen + 1 bytes.
        ap->slinkto = static_cast<char*>(kmem_alloc(n + 1, KM_SLEEPOK));
        memcpy(ap->slinkto, conv, n + 1);
        kmem_free(conv, len + 2);
        ap->fsize = static_cast<uint32_t>(n);
        return 0;
    }
    // Files and hard links to files end here; for a link, load_header later replaces the size with
    // the target's.
    default:
        vp->v_type = VREG;
        ap->fsize = adoswordn(blk, W - ADOS_HW_SIZE);
        return 0;
    }
}

// For a hard link, blk is the target's header, so protection, owner and dates are those of the
// target.
void load_prot(struct adosfs_node* ap, const void* blk) {
    const uint32_t W = ap->nwords;
    struct adosfs_mnt* amp = ap->amp;
    if (ap->type == AROOT) {
        ap->adprot = ADOS_PROT_OWNER_MASK;
        ap->uid = amp->uid, ap->gid = amp->gid;
    } else {
        // The flip turns "set forbids" into "set grants" for the four owner bits: a stored 0
        // becomes 0xF, everything allowed.
        ap->adprot = adoswordn(blk, W - ADOS_HW_PROT) ^ ADOS_PROT_OWNER_MASK;
        // On a directory, search permission follows read permission: without read, the execute bit
        // is taken away too.
        if ((ap->type == ADIR || ap->type == ALDIR) && (ap->adprot & ADOS_PROT_READ) == 0)
            ap->adprot &= ~ADOS_PROT_EXEC;
        // Owner is the upper half, group the lower: 0x00640014 is uid 100, gid 20. Both zero means
        // none was recorded and the mount's defaults apply, while 0xFFFF in either half stands for
        // id 0.
        const uint32_t ug = adoswordn(blk, W - ADOS_HW_OWNER);
        ap->uid = ug >> 16, ap->gid = ug & 0xFFFF;
        if (ap->uid == 0 && ap->gid == 0) {
            ap->uid = amp->uid, ap->gid = amp->gid;
        } else {
            if (ap->uid == 0xFFFF) ap->uid = 0;
            if (ap->gid == 0xFFFF) ap->gid = 0;
            // Makes adunixprot report separate owner, group and other bits instead of repeating
            // the owner's three times.
            ap->adprot |= ADOS_PROT_RECORDED;
        }
    }
    ap->mdays = adoswordn(blk, W - 23), ap->mmins = adoswordn(blk, W - 22), ap->mticks = adoswordn(blk, W - 21);
}


// A hard link to a directory holds no table of its own: the entries are
// the target's, whose header is left in *bpp.  A target that is no
// directory is EINVAL.
int link_table(struct adosfs_node* ap, struct buf** bpp) {
    // Needs ap->tab already allocated by load_kind. On success the caller must release *bpp; on
    // error there is nothing to release.
    int error = adosfs_bread(ap->amp, ap->linkto, bpp);
    if (error != 0) return error;
    const int kind = adosfs_getblktype((*bpp)->b_data, ap->nwords);
    // Another directory link is refused as well, so links are followed for one step only and
    // cannot form a loop.
    if (kind != ADIR && kind != AROOT) {
        brelse(*bpp, 0);
        *bpp = nullptr;
        return EINVAL;
    }
    for (uint32_t i = 0; i < ap->ntabent; i++) ap->tab[i] = adoswordn((*bpp)->b_data, ADOS_HASHT_WORD + i);
    return 0;
}

// Fills ap from its header in bp (released here).
int load_header(struct vnode* vp, struct adosfs_node* ap, struct buf* bp) {
    // The block's checksum and types are verified before any field is used. bp always refers to
    // the one buffer still held, and after the link branches it is the target's header that
    // load_prot reads.
    const uint32_t W = ap->nwords;
    const int kind = adosfs_getblktype(bp->b_data, W);
    int error = kind < 0 ? EINVAL : 0;
    if (error == 0) {
        ap->type = static_cast<enum anode_type>(kind);
        error = load_name(ap, bp->b_data);
    }
    if (error == 0) error = load_kind(vp, ap, bp->b_data);
    if (error != 0) {
        brelse(bp, 0);
        return error;
    }
    ap->pblock = adoswordn(bp->b_data, W - ADOS_HW_PARENT);
    ap->hashf = adoswordn(bp->b_data, W - ADOS_HW_HASHNEXT);
    ap->linknext = adoswordn(bp->b_data, W - ADOS_HW_NEXTLINK);
    ap->linkto = adoswordn(bp->b_data, W - ADOS_HW_LINKTO);
    ap->lastlindblk = 0;
    if (ap->type == AFILE) {
        // Pointer block 0 is the header itself, so the cached pair starts out valid without a
        // read.
        ap->lastindblk = ap->block;
        // A file that has hard links names itself as their target, so it and its links carry the
        // same linkto.
        if (ap->linknext != 0) ap->linkto = ap->block;
    } else if (ap->type == ALFILE) {
        // A link has no data pointers of its own; the search for its data starts at the target's
        // header.
        ap->lastindblk = ap->linkto;
        brelse(bp, 0);
        bp = nullptr;
        error = adosfs_bread(ap->amp, ap->linkto, &bp);
        // adosfs_bread leaves bp null on failure and the link's own header is already released, so
        // nothing is held here.
        if (error != 0) return error;
        ap->fsize = adoswordn(bp->b_data, W - ADOS_HW_SIZE);
    } else if (ap->type == ALDIR) {
        brelse(bp, 0);
        bp = nullptr;
        error = link_table(ap, &bp);
        if (error != 0) return error;
    }
    load_prot(ap, bp->b_data);
    brelse(bp, 0);
    return 0;
}

}  // namespace

extern "C" {

pool_cache_t adosfs_node_pool;

// Reads file-system block blk of the partition; numbers from the disk are
// refused before any read when they fall outside it.
int adosfs_bread(struct adosfs_mnt* amp, uint32_t blk, struct buf** bpp) {
    *bpp = nullptr;
    // The first block past the end is already refused: with 1760 blocks the highest number
    // accepted is 1759.
    if (blk >= amp->nblocks) return EINVAL;
    // bread counts in DEV_BSIZE units, so block 880 of 1024 bytes is device block 1760. The
    // product is taken in 64 bits because it can exceed 32 on a large partition.
    const int64_t dblk = static_cast<int64_t>(blk) * (amp->bsize / DEV_BSIZE);
    const int error = bread(amp->devvp, dblk, static_cast<int>(amp->bsize), NOCRED, 0, bpp);
    // A buffer that comes with an error is released here, so callers that see an error have
    // nothing to free.
    if (error != 0 && *bpp != nullptr) {
        brelse(*bpp, 0);
        *bpp = nullptr;
    }
    return error;
}

// Called by the vnode cache to build the node for a key, which is the header's block number as
// adosfs_vget passes it.
int adosfs_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    (void)key_len;
    struct adosfs_mnt* amp = VFSTOADOSFS(mp);
    uint32_t blk;
    memcpy(&blk, key, sizeof blk);
    struct buf* bp = nullptr;
    int error = adosfs_bread(amp, blk, &bp);
    if (error != 0) return error;
    auto* ap = static_cast<struct adosfs_node*>(pool_cache_get(adosfs_node_pool, PR_SLEEPOK));
    // Pool memory may hold an earlier node's contents. The null pointers set here let
    // adosfs_free_node clean up a node that was only partly loaded.
    memset(ap, 0, sizeof *ap);
    ap->vp = vp;
    ap->amp = amp;
    ap->block = blk;
    ap->nwords = amp->nwords;
    error = load_header(vp, ap, bp);
    if (error != 0) {
        adosfs_free_node(ap);
        return error;
    }
    // The vnode is tied to the node only after everything has loaded, so a failure never leaves
    // v_data pointing at freed memory. The key handed back lies inside the node and so lives as
    // long as it does.
    vp->v_tag = VT_ADOSFS;
    vp->v_op = adosfs_vnodeop_p;
    vp->v_data = ap;
    genfs_node_init(vp, &adosfs_genfsops);
    uvm_vnp_setsize(vp, ap->fsize);
    *new_key = &ap->block;
    return 0;
}

// Returns the tables and the node to the pool; the vnode is no longer its.
void adosfs_free_node(struct adosfs_node* ap) {
    if (ap->tab != nullptr) kmem_free(ap->tab, ap->ntabent * sizeof(uint32_t));
    if (ap->tabi != nullptr) kmem_free(ap->tabi, ap->ntabent * sizeof(int32_t));
    // The length is a true measure of the allocation because the converted target has no NUL
    // before its end.
    if (ap->slinkto != nullptr) kmem_free(ap->slinkto, strlen(ap->slinkto) + 1);
    pool_cache_put(adosfs_node_pool, ap);
}

int adosfs_vget(struct mount* mp, uint32_t block, struct vnode** vpp) {
    // The cache returns one vnode per block number, referenced but not locked. The caller gets it
    // with both, or null and an error with the reference already dropped.
    int error = vcache_get(mp, &block, sizeof block, vpp);
    if (error != 0) return error;
    error = vn_lock(*vpp, LK_EXCLUSIVE);
    if (error != 0) {
        vrele(*vpp);
        *vpp = nullptr;
    }
    return error;
}

int adosfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len) {
    auto* args = static_cast<struct adosfs_mount_args*>(data);
    // The length is checked before any field is read, also for MNT_GETARGS, which writes its
    // answer into the same block.
    if (args == nullptr || *data_len < ADOSFS_MOUNT_ARGS_SIZE) return EINVAL;
    struct adosfs_mnt* amp = VFSTOADOSFS(mp);
    if (mp->mnt_flag & MNT_GETARGS) {
        if (amp == nullptr) return EIO;
        args->uid = amp->uid, args->gid = amp->gid, args->mask = amp->mask;
        args->fspec = nullptr;
        *data_len = ADOSFS_MOUNT_ARGS_SIZE;
        return 0;
    }
    // A mount that does not ask for read-only is refused, not quietly turned into one.
    if ((mp->mnt_flag & MNT_RDONLY) == 0) return EROFS;
    if ((mp->mnt_flag & MNT_UPDATE) != 0) {
        // The device mount is never run again over a mounted volume: the
        // nodes in use point into the state it would replace.
        if (args->fspec == nullptr) return EOPNOTSUPP;
        return amp == nullptr ? EIO : 0;
    }
    struct vnode* devvp = nullptr;
    int error = lookup_device(mp, args, &devvp);
    if (error != 0) return error;
    error = adosfs_mountfs(devvp, mp);
    // The reference taken by lookup_device is dropped here on failure; on success it stays with
    // the mount until adosfs_unmount.
    if (error != 0) {
        vrele(devvp);
        return error;
    }
    amp = VFSTOADOSFS(mp);
    amp->uid = args->uid, amp->gid = args->gid, amp->mask = args->mask;
    spec_node_setmountedfs(devvp, mp);
    return set_statvfs_info(path, UIO_USERSPACE, args->fspec, UIO_USERSPACE, mp->mnt_op->vfs_name, mp, curlwp);
}

int adosfs_start(struct mount*, int) { return 0; }

int adosfs_unmount(struct mount* mp, int mntflags) {
    const int flags = (mntflags & MNT_FORCE) ? FORCECLOSE : 0;
    // Nodes point into the mount state, so they must all be gone before it is freed. If one is
    // still busy and the unmount is not forced, the error leaves the mount as it was.
    int error = vflush(mp, nullptr, flags);
    if (error != 0) return error;
    struct adosfs_mnt* amp = VFSTOADOSFS(mp);
    struct vnode* devvp = amp->devvp;
    // A device vnode that has been revoked is VBAD and no longer has the device data that this
    // call would update.
    if (devvp->v_type != VBAD) spec_node_setmountedfs(devvp, nullptr);
    (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
    // An error from the close is returned, but the teardown still runs to its end.
    error = VOP_CLOSE(devvp, FREAD, NOCRED);
    vput(devvp);
    free_state(amp);
    mp->mnt_data = nullptr;
    mp->mnt_flag &= ~MNT_LOCAL;
    return error;
}

int adosfs_root(struct mount* mp, struct vnode** vpp) {
    return adosfs_vget(mp, VFSTOADOSFS(mp)->rootb, vpp);
}

int adosfs_statvfs(struct mount* mp, struct statvfs* sbp) {
    const struct adosfs_mnt* amp = VFSTOADOSFS(mp);
    sbp->f_bsize = sbp->f_frsize = amp->bsize;
    sbp->f_iosize = amp->dbsize;
    // Reserved blocks are left out of the total, just as the bitmap leaves them out of the free
    // count.
    sbp->f_blocks = amp->numblks;
    sbp->f_bfree = sbp->f_bavail = amp->freeblks;
    sbp->f_bresvd = 0;
    sbp->f_files = sbp->f_ffree = sbp->f_favail = sbp->f_fresvd = 0;
    copy_statvfs_info(sbp, mp);
    return 0;
}

int adosfs_sync(struct mount*, int, kauth_cred_t) { return 0; }

int adosfs_vget_ino(struct mount* mp, uint64_t ino, struct vnode** vpp) {
    // Checked before the cast, which would otherwise cut 0x100000370 down to 0x370 and return
    // block 880.
    if (ino > UINT32_MAX) return EINVAL;
    return adosfs_vget(mp, static_cast<uint32_t>(ino), vpp);
}

int adosfs_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp) {
    struct ifid ifh;
    // The length is copied out alone first; the full 12 bytes are read only once the handle says
    // it has them. memcpy also avoids any demand on the alignment of fhp.
    memcpy(&ifh.ifid_len, fhp, sizeof ifh.ifid_len);
    if (ifh.ifid_len != sizeof ifh) return EINVAL;
    memcpy(&ifh, fhp, sizeof ifh);
    const int error = adosfs_vget(mp, ifh.ifid_ino, vpp);
    if (error != 0) *vpp = nullptr;
    return error;
}

int adosfs_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size) {
    const size_t have = *fh_size;
    *fh_size = sizeof(struct ifid);
    // The needed size has already been stored in *fh_size, so a caller with too small a buffer
    // learns how much to provide.
    if (have < sizeof(struct ifid)) return E2BIG;
    const struct adosfs_node* ap = VTOA(vp);
    const struct ifid ifh = {sizeof(struct ifid), 0, ap->block, ap->block};
    memcpy(fhp, &ifh, sizeof ifh);
    return 0;
}

// The pool must exist before the first node is loaded, and adosfs_done may destroy it only when
// every node has been returned.
void adosfs_init(void) {
    adosfs_node_pool = pool_cache_init(sizeof(struct adosfs_node), 0, 0, 0, "adosndpl", &pool_allocator_nointr,
                                       SPL_NONE, nullptr, nullptr, nullptr);
}

void adosfs_done(void) { pool_cache_destroy(adosfs_node_pool); }

// Allocation and writing have no hook because files here never grow or change.
const struct genfsops adosfs_genfsops = {
    .gop_size = genfs_size,
    .gop_alloc = nullptr,
    .gop_write = nullptr,
    .gop_markupdate = nullptr,
};

struct vfsops adosfs_vfsops = {
    .vfs_name = "adosfs",
    .vfs_min_mount_data = ADOSFS_MOUNT_ARGS_SIZE,
    .vfs_mount = adosfs_mount,
    .vfs_start = adosfs_start,
    .vfs_unmount = adosfs_unmount,
    .vfs_root = adosfs_root,
    .vfs_quotactl = eopnotsupp<int, struct mount*, struct quotactl_args*>,
    .vfs_statvfs = adosfs_statvfs,
    .vfs_sync = adosfs_sync,
    .vfs_vget = adosfs_vget_ino,
    .vfs_loadvnode = adosfs_loadvnode,
    .vfs_fhtovp = adosfs_fhtovp,
    .vfs_vptofh = adosfs_vptofh,
    .vfs_init = adosfs_init,
    .vfs_reinit = nullptr,
    .vfs_done = adosfs_done,
    .vfs_mountroot = nullptr,
    .vfs_snapshot = eopnotsupp<int, struct mount*, struct vnode*, struct timespec*>,
    .vfs_extattrctl = vfs_stdextattrctl,
    .vfs_suspendctl = eopnotsupp<int, struct mount*, int>,
    .vfs_renamelock_enter = genfs_renamelock_enter,
    .vfs_renamelock_exit = genfs_renamelock_exit,
    .vfs_fsync = eopnotsupp<int, struct vnode*, int>,
    .vfs_opv_descs = adosfs_vnodeopv_descs,
    .vfs_refcount = 0,
    .vfs_list = {nullptr, nullptr},
};

static void adosfs_sysctl_setup(struct sysctllog** log) {
    (void)sysctl_createv(log, 0, nullptr, nullptr, SYSCTL_F_PERMANENT, SYSCTL_T_NODE, "adosfs", "AmigaDOS file system",
                         nullptr, 0, nullptr, 0, kSysctlVfs, kSysctlAdosfs, SYSCTL_PATH_END);
}

int adosfs_modcmd(int cmd, void*) {
    return vfs_modcmd(cmd, &adosfs_vfsops, &adosfs_sysctl_log, adosfs_sysctl_setup);
}

}  // extern "C"

// Adapts the module system's command type to the int that adosfs_modcmd takes.
static int adosfs_modcmd_entry(modcmd_t cmd, void* arg) { return adosfs_modcmd(static_cast<int>(cmd), arg); }

extern const modinfo_t modinfo_adosfs = {MODULE_API_VERSION, MODULE_CLASS_VFS, adosfs_modcmd_entry, "adosfs", nullptr};
