// FAT nodes: building a node from its directory entry, its times, writing
// the entry back, growing and truncating the cluster chain, the last
// release and reclaim, and the registry that gives file handles their
// generation numbers.
//
// A FAT volume has no inode numbers: a node is found by where its entry
// lies, and a directory by its own first cluster (its "." entry), so that
// renames do not change the key of an open directory.

#include "lib/libkern/libkern.h"
#include "lib/libkern/rb.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fstrans.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include <machine/param.h>
#include "sys/pool.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "vfs/vfs_internal.h"
#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/fat.h"
#include "fs/msdosfs/msdosfsmount.h"

namespace {

// 1980-01-01, the date the root directory shows.
constexpr uint16_t kRootDate = (1 << DD_MONTH_SHIFT) | 1;

// Nodes leave this pool in msdosfs_loadvnode and come back in msdosfs_reclaim, or at once when the
// load fails.
struct pool_cache* denode_pool;
struct pool_cache* fh_pool;

// One file handle given out: the file's entry and its generation.
struct fh_node {
    struct rb_node fh_rbnode;
    struct msdosfs_volume* fh_vol;
    uint32_t fh_dirclust;
    uint32_t fh_diroff;
    // Copied from fh_generation when the record enters the tree and fixed from then on. A slot
    // removed and entered again gets a later number, which tells its old handles from its new
    // ones.
    uint32_t fh_gen;
};

// The lookup form of a record: the same three fields that order the tree, so a search needs no
// fh_node.
struct fh_key {
    const struct msdosfs_volume* vol;
    uint32_t dirclust;
    uint32_t diroff;
};

kmutex_t fh_lock;
struct rb_tree fh_rbtree GUARDED_BY(fh_lock);
// The next generation to hand out, one counter for all volumes. It advances when a record is
// really inserted.
uint32_t fh_generation GUARDED_BY(fh_lock);

// The volume is compared first, so the records of one volume lie next to each other in the tree;
// msdosfs_fh_destroy depends on that. The fields are compared, not subtracted, because an unsigned
// difference would wrap and give the wrong sign.
int fh_compare(const struct fh_key& a, const struct fh_node* b) {
    if (a.vol != b->fh_vol) return reinterpret_cast<uintptr_t>(a.vol) < reinterpret_cast<uintptr_t>(b->fh_vol) ? -1 : 1;
    if (a.dirclust != b->fh_dirclust) return a.dirclust < b->fh_dirclust ? -1 : 1;
    if (a.diroff != b->fh_diroff) return a.diroff < b->fh_diroff ? -1 : 1;
    return 0;
}

int fh_compare_nodes(void*, const void* a, const void* b) {
    const auto* na = static_cast<const struct fh_node*>(a);
    return fh_compare(fh_key{na->fh_vol, na->fh_dirclust, na->fh_diroff}, static_cast<const struct fh_node*>(b));
}

// The tree passes the node first and the key second, the reverse of fh_compare, hence the minus
// sign. With equal volume and dirclust, a node at diroff 64 against a key at 32 gives -1 from
// fh_compare and 1 here: the node is the larger.
int fh_compare_node_fh(void*, const void* node, const void* key) {
    return -fh_compare(*static_cast<const struct fh_key*>(key), static_cast<const struct fh_node*>(node));
}

const rb_tree_ops_t fh_rbtree_ops = {
    .rbto_compare_nodes = fh_compare_nodes,
    .rbto_compare_key = fh_compare_node_fh,
    .rbto_node_offset = offsetof(struct fh_node, fh_rbnode),
    .rbto_context = nullptr,
};

// Rounds up to whole clusters. With 4096-byte clusters 0 bytes need 0, 1 and 4096 need 1, and 4097
// need 2. The argument is 64 bits wide so that a length just under 4 GiB does not wrap when the
// rounding is added.
inline uint64_t clusters_for(const struct msdosfs_volume* vol, uint64_t bytes) {
    return (bytes + vol->cluster_bytes - 1) >> vol->cluster_shift;
}

// A volume sector as a block number of the device's buffers, which count
// DEV_BSIZE (512-byte) units.
constexpr uint32_t kDevBlockShift = 9;
// With 2048-byte sectors the shift is 11 - 9 = 2, so sector 10 is block 40. The sector size must
// be at least 512 bytes, or the shift count would be negative.
inline int64_t sector_blkno(const struct msdosfs_volume* vol, int64_t sector) {
    return sector << (vol->sector_shift - kDevBlockShift);
}

// The FAT12/FAT16 root is a fixed area outside the cluster chains, so deextend and detrunc refuse
// it. The FAT32 root is an ordinary chain and passes.
inline bool fixed_root(const struct denode* dep) {
    return (DETOV(dep)->v_vflag & VV_ROOT) != 0 && !FAT32(dep->volume);
}

// An end-of-chain, reserved or bad value: nothing follows it to free.
inline bool ends_chain(const struct msdosfs_volume* vol, uint32_t cn) {
    return cn >= (CLUST_RSRVD & vol->fat_mask);
}

// Accepts cluster 0 on FAT32 too, although deget has already turned that into root_start for the
// keys it builds.
bool is_root_key(const struct msdosfs_volume* vol, const struct denode_key& k) {
    return k.dk_diroffset == MSDOSFSROOT_OFS && (k.dk_dirclust == 0 || (FAT32(vol) && k.dk_dirclust == vol->root_start));
}

// The root has no entry of its own to read, so its fields are made up here. On FAT32 file_size
// stays 0 until size_directory counts the chain. The fixed root has start cluster 0, which skips
// that step, so its size is set now: 32 sectors of 512 bytes give 16384.
void load_root(struct denode* dep) {
    const struct msdosfs_volume* vol = dep->volume;
    dep->attributes = ATTR_DIRECTORY;
    if (FAT32(vol)) {
        dep->start_cluster = vol->root_start;
    } else {
        dep->start_cluster = 0;
        dep->file_size = vol->root_sectors << vol->sector_shift;
    }
    // The time fields keep the zero from the caller's memset, which is midnight.
    dep->create_date = dep->access_date = dep->modify_date = kRootDate;
}

void copy_entry_in(struct denode* dep, const struct direntry* ep) {
    memcpy(dep->name, ep->DIR_Name, sizeof dep->name);
    dep->attributes = ep->DIR_Attr;
    dep->create_hundredths = ep->DIR_CrtTimeTenth;
    dep->create_time = getushort(ep->DIR_CrtTime);
    dep->create_date = getushort(ep->DIR_CrtDate);
    dep->access_date = getushort(ep->DIR_LstAccDate);
    dep->modify_time = getushort(ep->DIR_WrtTime);
    dep->modify_date = getushort(ep->DIR_WrtDate);
    dep->start_cluster = getushort(ep->DIR_FstClusLO);
    // The high half counts on FAT32 alone: high 0x0001 and low 0x2345 make cluster 0x12345. On
    // FAT12 and FAT16 it is ignored, so whatever those bytes hold cannot spoil the number.
    if (FAT32(dep->volume)) dep->start_cluster |= static_cast<uint32_t>(getushort(ep->DIR_FstClusHI)) << 16;
    dep->file_size = getulong(ep->DIR_FileSize);
}

// The reverse of copy_entry_in. It fills an entry already in a buffer, and the caller writes that
// buffer.
void copy_entry_out(const struct denode* dep, struct direntry* ep) {
    memcpy(ep->DIR_Name, dep->name, sizeof dep->name);
    ep->DIR_Attr = dep->attributes;
    ep->DIR_CrtTimeTenth = dep->create_hundredths;
    putushort(ep->DIR_CrtTime, dep->create_time);
    putushort(ep->DIR_CrtDate, dep->create_date);
    putushort(ep->DIR_LstAccDate, dep->access_date);
    putushort(ep->DIR_WrtTime, dep->modify_time);
    putushort(ep->DIR_WrtDate, dep->modify_date);
    putushort(ep->DIR_FstClusLO, static_cast<uint16_t>(dep->start_cluster));
    // A directory's file_size is a count made in memory by size_directory and must not reach the
    // disk.
    putulong(ep->DIR_FileSize, (dep->attributes & ATTR_DIRECTORY) ? 0 : dep->file_size);
    putushort(ep->DIR_FstClusHI, FAT32(dep->volume) ? static_cast<uint16_t>(dep->start_cluster >> 16) : 0);
}

// A directory's stored size is 0: its size is the length of its chain.
// A damaged chain refuses the node: every later walk would meet it.
int size_directory(struct denode* dep) {
    uint32_t count = 0;
    // No chain reaches this file cluster, so pcbmap walks to the end and reports E2BIG with the
    // number of clusters in count. That is the good outcome here. The node has no vnode yet, so
    // pcbmap takes no interlock for its cache.
    const int error = pcbmap(dep, 0xFFFFFFFFu, nullptr, &count, nullptr);
    if (error != E2BIG) {
        kern::printf("loadvnode(): pcbmap returned %d\n", error);
        // A return of 0 would mean the impossible cluster was mapped, so it becomes EIO, not
        // success.
        return error != 0 ? error : EIO;
    }
    const uint64_t bytes = static_cast<uint64_t>(count) << dep->volume->cluster_shift;
    // The shift is done in 64 bits so that this test can see the overflow: 131072 clusters of 32
    // KiB are 4 GiB, one byte more than file_size can hold.
    if (bytes > UINT32_MAX) return EIO;
    dep->file_size = static_cast<uint32_t>(bytes);
    return 0;
}

// Runs last in msdosfs_loadvnode, after the steps that can fail, so the error path there has no
// vnode state to undo.
void attach_vnode(struct vnode* vp, struct denode* dep, bool root) {
    // This reference on the device vnode is given back in msdosfs_reclaim.
    vref(dep->devvp);
    vp->v_tag = VT_MSDOSFS;
    vp->v_op = msdosfs_vnodeop_p;
    vp->v_vflag |= VV_LOCKSWORK;
    vp->v_type = (dep->attributes & ATTR_DIRECTORY) ? VDIR : VREG;
    if (root) vp->v_vflag |= VV_ROOT;
    vp->v_data = dep;
    dep->vnode = vp;
    genfs_node_init(vp, &msdosfs_genfsops);
    // Needs the final file_size, so a directory must have been through size_directory before this.
    uvm_vnp_setsize(vp, dep->file_size);
}

// Zeroes the rest of the cluster that now ends the file, from length on,
// so that a later extension does not show the old bytes.
int zero_tail(struct denode* dep, uint32_t length, int64_t sector, uint32_t osize, int ioflags) {
    struct msdosfs_volume* vol = dep->volume;
    struct vnode* vp = DETOV(dep);
    // Not 0 here: detrunc calls this when length is not a multiple of the cluster size.
    const uint32_t boff = length & vol->cluster_mask;
    // Directory contents are cached as device buffers, file contents as pages of the file's own
    // vnode, so the two are zeroed by different means.
    if (dep->attributes & ATTR_DIRECTORY) {
        struct buf* bp = nullptr;
        const int error =
            bread(dep->devvp, sector_blkno(vol, sector), static_cast<int>(vol->cluster_bytes), NOCRED, B_MODIFY, &bp);
        if (error != 0) return error;
        memset(static_cast<uint8_t*>(bp->b_data) + boff, 0, vol->cluster_bytes - boff);
        if (ioflags & IO_SYNC) return bwrite(bp);
        bdwrite(bp);
        return 0;
    }
    // Within the page that keeps length: pages past it go with the size.
    uint64_t end = static_cast<uint64_t>(length) - boff + vol->cluster_bytes;
    const uint64_t page_end = (static_cast<uint64_t>(length) | PAGE_MASK) + 1;
    // Take 16384-byte clusters, 4096-byte pages, length 5000 and old size 6000. The cluster ends
    // at 16384, the page at 8192 and the old file at 6000, so bytes 5000 to 5999 are zeroed.
    if (end > page_end) end = page_end;
    if (end > osize) end = osize;
    if (end > length) ubc_zerorange(&vp->v_uobj, length, static_cast<size_t>(end - length), UBC_UNMAP);
    return 0;
}

// Carries what plan_truncate found across the steps detrunc does before cut_chain frees anything.
struct trunc_plan {
    // Set by plan_truncate when the whole file goes, otherwise by cut_chain from the old FAT entry
    // of the last kept cluster. 0 means nothing to free.
    uint32_t chain_to_free = 0;
    uint32_t last_kept_fc = 0;         // file cluster ending the chain
    uint32_t last_kept_cn = FCE_EMPTY;  // its volume cluster; FCE_EMPTY: none kept
    int64_t last_kept_sector = 0;
};

int plan_truncate(struct denode* dep, uint32_t length, trunc_plan* p) {
    if (length == 0) {
        p->chain_to_free = dep->start_cluster;
        // The node lets go of its chain now, so the entry detrunc writes later no longer names
        // clusters about to be freed.
        dep->start_cluster = 0;
        return 0;
    }
    // Length 10000 with 4096-byte clusters needs 3 clusters, so the last kept is file cluster 2.
    // If the chain is shorter than that, pcbmap fails and detrunc stops with the node unchanged.
    p->last_kept_fc = static_cast<uint32_t>(clusters_for(dep->volume, length) - 1);
    return pcbmap(dep, p->last_kept_fc, &p->last_kept_sector, &p->last_kept_cn, nullptr);
}

// Ends the chain at the last kept cluster and frees what followed it.
int cut_chain(struct denode* dep, trunc_plan* p) {
    struct msdosfs_volume* vol = dep->volume;
    if (p->last_kept_cn != FCE_EMPTY) {
        // The old successor is read and the end mark written in one hold of the allocation lock.
        // The successor is the head of what is to be freed.
        const int error = fatentry(FAT_GET_AND_SET, vol, p->last_kept_cn, &p->chain_to_free, CLUST_EOFE);
        if (error != 0) return error;
        // The new end is known, so remembering it spares extendfile a walk of the chain.
        dep->cluster_cache[FC_LASTFC].fc_frcn = p->last_kept_fc;
        dep->cluster_cache[FC_LASTFC].fc_fsrcn = p->last_kept_cn;
    }
    // 0 comes from a file that had no chain. An end mark comes from a cut inside the last cluster,
    // where nothing followed.
    if (p->chain_to_free == 0 || ends_chain(vol, p->chain_to_free)) return 0;
    return freeclusterchain(vol, p->chain_to_free);
}

}  // namespace

extern "C" {

const struct genfsops msdosfs_genfsops = {
    .gop_size = genfs_size,
    .gop_alloc = msdosfs_gop_alloc,
    .gop_write = genfs_gop_write,
    .gop_markupdate = msdosfs_gop_markupdate,
};

// ---- Module-wide set-up.

void msdosfs_init(void) {
    denode_pool = pool_cache_init(sizeof(struct denode), 0, 0, 0, "msdosnopl", &pool_allocator_nointr, SPL_NONE,
                                  nullptr, nullptr, nullptr);
    fh_pool = pool_cache_init(sizeof(struct fh_node), 0, 0, 0, "msdosfhpl", &pool_allocator_nointr, SPL_NONE,
                              nullptr, nullptr, nullptr);
    mutex_init(&fh_lock, MUTEX_DEFAULT, SPL_NONE);
    // The tree and the counter are declared as guarded by this lock, so it is held even for their
    // set-up.
    mutex_enter(&fh_lock);
    rb_tree_init(&fh_rbtree, &fh_rbtree_ops);
    fh_generation = 0;
    mutex_exit(&fh_lock);
}

void msdosfs_reinit(void) {}

// The pools must have all their items back by now: nodes through msdosfs_reclaim, handle records
// through msdosfs_fh_remove or msdosfs_fh_destroy.
void msdosfs_done(void) {
    pool_cache_destroy(fh_pool);
    pool_cache_destroy(denode_pool);
    mutex_destroy(&fh_lock);
}

// ---- Nodes.

int deget(struct msdosfs_volume* vol, uint32_t dirclust, uint32_t diroffset, struct vnode** vpp) {
    // A FAT32 directory whose parent is the root names it as cluster 0. Turning that into the real
    // cluster gives the root a single key, and so a single vnode.
    if (FAT32(vol) && dirclust == 0) dirclust = vol->root_start;
    struct denode_key key;
    // The vnode cache compares keys byte by byte, so padding and the fields not set below must be
    // zero, or one file could get two vnodes.
    memset(&key, 0, sizeof key);
    key.dk_dirclust = dirclust;
    key.dk_diroffset = diroffset;
    const int error = vcache_get(vol->mount, &key, sizeof key, vpp);
    if (error != 0) *vpp = nullptr;
    return error;
}

// Called by the vnode cache when a key has no vnode yet. It builds the node fully, then attaches
// it. The key handed back points into the node, so it lives until msdosfs_reclaim.
int msdosfs_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key) {
    if (key_len != sizeof(struct denode_key)) return EINVAL;
    auto* vol = static_cast<struct msdosfs_volume*>(mp->mnt_data);
    auto* dep = static_cast<struct denode*>(pool_cache_get(denode_pool, PR_SLEEPOK));
    memset(dep, 0, sizeof *dep);
    memcpy(&dep->key, key, sizeof dep->key);
    dep->dev = vol->dev;
    dep->volume = vol;
    dep->devvp = vol->devvp;
    dep->refcount = 1;
    // After the memset a slot would read as file cluster 0, which is a valid cache entry, so the
    // slots must be marked empty.
    for (struct fatcache& fc : dep->cluster_cache) fc.fc_frcn = FCE_EMPTY;

    const bool root = is_root_key(vol, dep->key);
    int error = 0;
    if (root) {
        load_root(dep);
    } else {
        struct buf* bp = nullptr;
        struct direntry* ep = nullptr;
        error = readep(vol, dep->key.dk_dirclust, dep->key.dk_diroffset, &bp, &ep);
        if (error == 0) copy_entry_in(dep, ep);
        // The fields have been copied by now, so the buffer is not needed. It is released on
        // failure too if readep left one.
        if (bp != nullptr) brelse(bp, 0);
    }
    // A start cluster of 0 means no chain to count, as for the fixed root, whose size load_root
    // has set.
    if (error == 0 && (dep->attributes & ATTR_DIRECTORY) && dep->start_cluster != 0) error = size_directory(dep);
    if (error != 0) {
        pool_cache_put(denode_pool, dep);
        return error;
    }
    attach_vnode(vp, dep, root);
    *new_key = &dep->key;
    return 0;
}

// Nothing is allocated here: deextend links the clusters before it raises the file size.
int msdosfs_gop_alloc(struct vnode*, off_t, off_t, int, kauth_cred_t) { return 0; }

// Leaves marks alone; msdosfs_update turns them into timestamps later, through msdosfs_detimes.
void msdosfs_gop_markupdate(struct vnode* vp, int flags) {
    struct denode* dep = VTODE(vp);
    if (flags & GOP_UPDATE_ACCESSED) dep->flags |= DN_ACCESS;
    if (flags & GOP_UPDATE_MODIFIED) dep->flags |= DN_UPDATE;
}

// Turns the pending marks into DOS dates and times, with a null time meaning now. DOS stamps are
// local time, hence gmtoff.
void msdosfs_detimes(struct denode* dep, const struct timespec* acc, const struct timespec* mod,
                     const struct timespec* cre, int gmtoff) {
    struct timespec now;
    vfs_timestamp(&now);
    // Set whatever marks are pending, so that msdosfs_update goes on to write the entry.
    dep->flags |= DN_MODIFIED;
    if (dep->flags & DN_UPDATE) {
        unix2dostime(mod != nullptr ? mod : &now, gmtoff, &dep->modify_date, &dep->modify_time, nullptr);
        dep->attributes |= ATTR_ARCHIVE;
    }
    // With this mount flag the access and creation stamps stay as they are, yet their marks are
    // still cleared below.
    if ((dep->volume->flags & FATMNT_NOWIN95) == 0) {
        if (dep->flags & DN_ACCESS) unix2dostime(acc != nullptr ? acc : &now, gmtoff, &dep->access_date, nullptr, nullptr);
        if (dep->flags & DN_CREATE)
            unix2dostime(cre != nullptr ? cre : &now, gmtoff, &dep->create_date, &dep->create_time,
                         &dep->create_hundredths);
    }
    dep->flags &= ~(DN_UPDATE | DN_CREATE | DN_ACCESS);
}

int msdosfs_update(struct vnode* vp, const struct timespec* acc, const struct timespec* mod, int flags) {
    struct denode* dep = VTODE(vp);
    struct msdosfs_volume* vol = dep->volume;
    if (vol->flags & FATMNT_RONLY) return 0;
    // Must come before the test of DN_MODIFIED, which msdosfs_detimes sets: otherwise a node with
    // just an access mark would not be written.
    if (dep->flags & (DN_UPDATE | DN_CREATE | DN_ACCESS)) msdosfs_detimes(dep, acc, mod, nullptr, vol->gmt_offset);
    if ((dep->flags & DN_MODIFIED) == 0) return 0;
    dep->flags &= ~DN_MODIFIED;
    // A node with no references left has lost its entry, and the slot may already belong to
    // another file, so it must not be overwritten.
    if ((dep->attributes & ATTR_DIRECTORY) || dep->refcount <= 0) return 0;
    struct buf* bp = nullptr;
    struct direntry* ep = nullptr;
    const int error = readde(dep, &bp, &ep);
    if (error != 0) {
        if (bp != nullptr) brelse(bp, 0);
        return error;
    }
    copy_entry_out(dep, ep);
    // A waiting write returns its error to the caller. The delayed one below reports success
    // before the data is on disk.
    if (flags & (UPDATE_WAIT | UPDATE_DIROP)) return bwrite(bp);
    bdwrite(bp);
    return 0;
}

int deupdat(struct denode* dep, int waitfor) {
    return msdosfs_update(DETOV(dep), nullptr, nullptr, waitfor ? UPDATE_WAIT : 0);
}

int deextend(struct denode* dep, uint32_t length, kauth_cred_t cred) {
    struct msdosfs_volume* vol = dep->volume;
    struct vnode* vp = DETOV(dep);
    if (fixed_root(dep)) return EINVAL;
    if (dep->attributes & ATTR_DIRECTORY) return EISDIR;
    // Equal or smaller lengths are the caller's mistake; detrunc comes here when the length really
    // grows.
    if (length <= dep->file_size) panic("deextend: file too large");

    const uint32_t osize = dep->file_size;
    // With 4096-byte clusters, growing from 5000 to 8000 needs 2 - 2 = 0 new clusters, and growing
    // to 9000 needs 3 - 2 = 1.
    const uint64_t count = clusters_for(vol, length) - clusters_for(vol, osize);
    if (count > 0) {
        mutex_enter(&vol->alloc_lock);
        // An early refusal, not a reservation: the lock is dropped again, so other files may take
        // the space before extendfile runs.
        const bool room = count <= vol->free_clusters;
        mutex_exit(&vol->alloc_lock);
        if (!room) return ENOSPC;
        const int error = extendfile(dep, static_cast<uint32_t>(count), nullptr, nullptr, DE_CLEAR);
        // extendfile may have linked some runs before it failed. file_size is still osize, so
        // detrunc takes its shrinking path and cuts them off again.
        if (error != 0) {
            (void)detrunc(dep, osize, 0, cred);
            return error;
        }
    }
    dep->file_size = length;
    uvm_vnp_setwritesize(vp, length);
    dep->flags |= DN_UPDATE | DN_MODIFIED;
    // Rounds up to a page end. With 4096-byte pages, growing from 5000 to 9000 gives 12288, so
    // 7288 bytes are zeroed from 5000 on.
    const uint64_t zero_end = (static_cast<uint64_t>(length) + PAGE_MASK) & ~static_cast<uint64_t>(PAGE_MASK);
    ubc_zerorange(&vp->v_uobj, osize, static_cast<size_t>(zero_end - osize), UBC_UNMAP);
    // Follows the zeroing, so the new size is not announced while the added range could still hold
    // old bytes.
    uvm_vnp_setsize(vp, length);
    return deupdat(dep, 1);
}

// The order matters: find the cut, zero the tail, shrink the size, write the entry, and free the
// clusters last. Failures in the first two steps return before the size changes.
int detrunc(struct denode* dep, uint32_t length, int flags, kauth_cred_t cred) {
    struct msdosfs_volume* vol = dep->volume;
    struct vnode* vp = DETOV(dep);
    if (fixed_root(dep)) {
        kern::printf("detrunc(): can't truncate root directory, clust %ld, offset %ld\n",
                     static_cast<long>(dep->key.dk_dirclust), static_cast<long>(dep->key.dk_diroffset));
        return EINVAL;
    }
    // Growing sets the page cache's size itself once the clusters are
    // there: a refused extension leaves the size it had.
    if (length > dep->file_size) return deextend(dep, length, cred);
    const uint32_t osize = dep->file_size;
    trunc_plan plan;
    int error = plan_truncate(dep, length, &plan);
    if (error != 0) return error;
    if ((length & vol->cluster_mask) != 0) {
        error = zero_tail(dep, length, plan.last_kept_sector, osize, flags);
        if (error != 0) return error;
    }
    uvm_vnp_setsize(vp, length);

    dep->file_size = length;
    if ((dep->attributes & ATTR_DIRECTORY) == 0) dep->flags |= DN_UPDATE | DN_MODIFIED;
    // The first file cluster that no longer belongs to the file: with last kept cluster 2 it is 3,
    // and for an empty file it is 0.
    const uint32_t first_gone = length == 0 ? 0 : plan.last_kept_fc + 1;
    (void)vtruncbuf(vp, first_gone, false, 0);
    // The shorter entry is written before the chain is freed. A crash in between then leaves
    // clusters lost, not an entry naming clusters that another file may have been given.
    const int allerror = deupdat(dep, 1);
    // Without this pcbmap could still answer from the cache with freed clusters. A cached run of 5
    // from file cluster 1 is cut to 2 when first_gone is 3.
    fc_purge(dep, first_gone);
    error = cut_chain(dep, &plan);
    // A chain that could not be freed is damage the caller must hear of.
    return allerror != 0 ? allerror : error;
}

// A first name byte of SLOT_DELETED marks a node as finished: its clusters are dealt with and the
// vnode can be recycled at once.
int msdosfs_inactive(void* v) {
    auto* ap = static_cast<struct vop_inactive_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct denode* dep = VTODE(vp);
    struct mount* mp = vp->v_mount;
    int error = 0;
    (void)fstrans_start(mp, FSTRANS_LAZY);
    if (dep->name[0] != SLOT_DELETED) {
        if (dep->refcount <= 0 && (dep->volume->flags & FATMNT_RONLY) == 0) {
            // Skipped for an empty file with no chain, which has nothing to free.
            if (dep->file_size != 0 || dep->start_cluster != 0) error = detrunc(dep, 0, 0, NOCRED);
            // Set even if detrunc failed, so the freeing is not tried again and the vnode is
            // recycled.
            dep->name[0] = SLOT_DELETED;
            // A re-keyed node's record went with its slot at the removal:
            // one there now is a later file's.
            if (dep->key.dk_dirgen == 0)
                (void)msdosfs_fh_remove(dep->volume, dep->key.dk_dirclust, dep->key.dk_diroffset);
        }
        (void)deupdat(dep, 0);
    }
    *ap->a_recycle = dep->name[0] == SLOT_DELETED;
    (void)VOP_UNLOCK(vp);
    // Uses the mount saved at the top, because vp is not to be touched once it is unlocked.
    fstrans_done(mp);
    return error;
}

int msdosfs_reclaim(void* v) {
    struct vnode* vp = static_cast<struct vop_reclaim_args*>(v)->a_vp;
    struct denode* dep = VTODE(vp);
    struct mount* mp = vp->v_mount;
    (void)fstrans_start(mp, FSTRANS_LAZY);
    if (prtactive && vp->v_usecount > 1) vprint("msdosfs_reclaim(): pushing active", vp);
    // The cache's key lies inside the node, so it must leave the cache before the node goes back
    // to its pool.
    vcache_remove(mp, &dep->key, sizeof dep->key);
    if (dep->devvp != nullptr) {
        vrele(dep->devvp);
        dep->devvp = nullptr;
    }
    genfs_node_destroy(vp);
    // The pointer is cleared under the interlock and before the node is freed, so code that reads
    // v_data under that lock does not find a freed node.
    mutex_enter(vp->v_interlock);
    vp->v_data = nullptr;
    mutex_exit(vp->v_interlock);
    pool_cache_put(denode_pool, dep);
    fstrans_done(mp);
    return 0;
}

// ---- File-handle registry.

int msdosfs_fh_enter(struct msdosfs_volume* vol, uint32_t dirclust, uint32_t diroff, uint32_t* genp) {
    const fh_key key{vol, dirclust, diroff};
    mutex_enter(&fh_lock);
    auto* fhn = static_cast<struct fh_node*>(rb_tree_find_node(&fh_rbtree, &key));
    if (fhn == nullptr) {
        // The allocation may sleep, so the lock is dropped for it. Another thread may enter the
        // same slot meanwhile.
        mutex_exit(&fh_lock);
        auto* fresh = static_cast<struct fh_node*>(pool_cache_get(fh_pool, PR_SLEEPOK));
        memset(fresh, 0, sizeof *fresh);
        fresh->fh_vol = vol;
        fresh->fh_dirclust = dirclust;
        fresh->fh_diroff = diroff;
        mutex_enter(&fh_lock);
        fresh->fh_gen = fh_generation;
        // Returns the record already there if another thread was first. With the counter at 7, the
        // winner keeps 7 and the counter becomes 8; the loser's record goes back to the pool and
        // its caller also gets 7.
        fhn = static_cast<struct fh_node*>(rb_tree_insert_node(&fh_rbtree, fresh));
        if (fhn == fresh)
            fh_generation++;
        else
            pool_cache_put(fh_pool, fresh);
    }
    *genp = fhn->fh_gen;
    // Held until the generation has been copied, since a removal could free the record right
    // after.
    mutex_exit(&fh_lock);
    return 0;
}

// Unlike msdosfs_fh_enter this makes no record: a slot without one is ESTALE.
int msdosfs_fh_lookup(struct msdosfs_volume* vol, uint32_t dirclust, uint32_t diroff, uint32_t* genp) {
    const fh_key key{vol, dirclust, diroff};
    mutex_guard g(&fh_lock);
    const auto* fhn = static_cast<const struct fh_node*>(rb_tree_find_node(&fh_rbtree, &key));
    if (fhn == nullptr) return ESTALE;
    *genp = fhn->fh_gen;
    return 0;
}

int msdosfs_fh_remove(struct msdosfs_volume* vol, uint32_t dirclust, uint32_t diroff) {
    const fh_key key{vol, dirclust, diroff};
    mutex_enter(&fh_lock);
    auto* fhn = static_cast<struct fh_node*>(rb_tree_find_node(&fh_rbtree, &key));
    if (fhn != nullptr) rb_tree_remove_node(&fh_rbtree, fhn);
    mutex_exit(&fh_lock);
    if (fhn == nullptr) return ENOENT;
    // Once out of the tree the record can be found by no other thread, so it is freed without the
    // lock.
    pool_cache_put(fh_pool, fhn);
    return 0;
}

void msdosfs_fh_destroy(struct msdosfs_volume* vol) {
    // The smallest key the volume can have, so the search below lands on its first record, or on a
    // later volume's if it has none.
    const fh_key key{vol, 0, 0};
    mutex_enter(&fh_lock);
    auto* fhn = static_cast<struct fh_node*>(rb_tree_find_node_geq(&fh_rbtree, &key));
    while (fhn != nullptr && fhn->fh_vol == vol) {
        // The successor is fetched first, because the record's links are no longer usable once it
        // is removed and freed.
        auto* next = static_cast<struct fh_node*>(rb_tree_iterate(&fh_rbtree, fhn, RB_DIR_LARGER));
        rb_tree_remove_node(&fh_rbtree, fhn);
        pool_cache_put(fh_pool, fhn);
        fhn = next;
    }
    mutex_exit(&fh_lock);
}

}  // extern "C"
