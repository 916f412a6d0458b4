// FAT directories: looking a name up by its long or short name (with the
// free-slot search a following create or rename needs), writing an entry
// with its long-name slots, removing one, the emptiness and ancestry tests
// and reading one entry.
//
// Directories are read a cluster at a time (the fixed FAT12/FAT16 root in
// cluster-sized blocks) through the device's buffers, the sizes pcbmap
// gives, so every reader of a block asks for it with the same size.  The
// caller holds the directory's vnode lock; found_offset and found_slots
// of a directory node carry a lookup's result to the change that uses it
// under that lock.

#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/fat.h"
#include "fs/msdosfs/msdosfs_ops_int.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"

using namespace msdosfs_ops;

namespace msdosfs_ops {

// Maps a byte offset in the directory to a device block and reads it. On any failure *bpp is
// nullptr, so the caller has nothing to release. E2BIG from pcbmap is passed through unchanged,
// because callers take it to mean that the cluster chain ended. dirclust may be nullptr when the
// cluster number is not needed.
int dir_block(struct denode* dep, uint32_t diroff, int flags, struct buf** bpp, uint32_t* dirclust) {
    struct msdosfs_volume* vol = dep->volume;
    int64_t bn = 0;
    int size = 0;
    uint32_t cn = 0;
    *bpp = nullptr;
    int error = pcbmap(dep, diroff >> vol->cluster_shift, &bn, &cn, &size);
    if (error != 0) return error;
    // bread counts in 512-byte blocks while bn counts volume sectors. With 2048-byte sectors the
    // shift is 11 - 9 = 2, so sector 10 becomes block 40.
    error = bread(vol->devvp, bn << (vol->sector_shift - 9), size, NOCRED, flags, bpp);
    if (error != 0) {
        *bpp = nullptr;
        return error;
    }
    if (dirclust != nullptr) *dirclust = cn;
    return 0;
}

}  // namespace msdosfs_ops

namespace {

// State of one lookup, filled by classify, advanced by walk and visit, and read by not_found when
// the name is absent.
struct search {
    struct denode* dp;
    struct componentname* cnp;
    const uint8_t* un;
    int unlen;
    uint8_t dosname[12];
    bool shortok;
    // Directory entries the name needs: its long-name slots plus one for the short entry.
    int wincnt;
    // Length of the current run of free entries. Once it reaches wincnt the run is kept and the
    // search for space stops.
    int slotcount;
    // Offset of the last entry in that run, not the first, because the short entry goes behind its
    // long-name slots.
    uint32_t slotoffset;
    uint32_t diroff;     // of the entry looked at; the walk's end when not found
    uint32_t dirclust;   // of the block holding diroff
    uint32_t found_start;
    bool found_dir;
};

// Tests the operation on the final path component only; directories passed on the way to it count
// as plain lookups whatever the operation is.
bool last_of(const struct componentname* cnp, uint32_t op) {
    return (cnp->flags & NL_LAST) != 0 && (cnp->op & NL_OP_MASK) == op;
}

bool wants_slot(const struct componentname* cnp) {
    return last_of(cnp, NL_OP_CREATE) || last_of(cnp, NL_OP_RENAME);
}

// The name classes: 0 and a refusal, or the slots a new entry needs and
// whether a short-name match counts.
int classify(struct search* s) {
    const struct msdosfs_volume* vol = s->dp->volume;
    const int r = unix2dosfn(s->un, s->dosname, s->unlen, 0);
    if (r == 0) return EINVAL;
    // With result 3 the generated short name must not be taken for a match, so only the long name
    // can find the entry.
    s->shortok = r != 3;
    s->wincnt = 1;
    if (r != 1 && (vol->flags & FATMNT_SHORTNAME) == 0) s->wincnt = winSlotCnt(s->un, s->unlen) + 1;
    return 0;
}

// Verdict on one entry. end means that a never-used entry was met, behind which the directory
// holds nothing more.
enum class step { next, found, end };

// Judges one entry and updates both searches, for the name and for free space. *chk is the
// checksum carried by the long-name slots that have matched so far, or -1 when there is no such
// match; it must survive from one call to the next.
step visit(struct search* s, const struct direntry* ep, int* chk) {
    const struct msdosfs_volume* vol = s->dp->volume;
    if (ep->DIR_Name[0] == SLOT_EMPTY || ep->DIR_Name[0] == SLOT_DELETED) {
        *chk = -1;
        if (s->slotcount < s->wincnt) {
            s->slotcount++;
            s->slotoffset = s->diroff;
        }
        return ep->DIR_Name[0] == SLOT_EMPTY ? step::end : step::next;
    }
    // An entry in use breaks a run that is still too short, since the slots of a name must be
    // adjacent. A run already long enough is left alone.
    if (s->slotcount < s->wincnt) s->slotcount = 0;
    // This test must come before the volume-label test, because the long-name attribute value
    // includes the volume bit.
    if (ep->DIR_Attr == ATTR_WIN95) {
        if ((vol->flags & FATMNT_SHORTNAME) == 0)
            *chk = winChkName(s->un, s->unlen, reinterpret_cast<const struct winentry*>(ep), *chk);
        return step::next;
    }
    if (ep->DIR_Attr & ATTR_VOLUME) {
        *chk = -1;
        return step::next;
    }
    // The checksum ties the long-name slots to the short entry behind them. Slots left over from
    // another short name give a different sum and do not count.
    const bool by_long = *chk >= 0 && *chk == winChksum(ep->DIR_Name);
    if (by_long || (s->shortok && memcmp(ep->DIR_Name, s->dosname, 11) == 0)) {
        // A rename needs to know how many long-name slots the matched entry has. A match by short
        // name alone records 0.
        s->dp->found_slots = by_long && last_of(s->cnp, NL_OP_RENAME) ? static_cast<uint32_t>(s->wincnt - 1) : 0;
        s->found_start = entry_cluster(vol, ep);
        // The FAT32 root has a real start cluster, but is represented by 0 here, the value a ".."
        // entry uses for the root.
        if (FAT32(vol) && s->found_start == vol->root_start) s->found_start = 0;
        s->found_dir = (ep->DIR_Attr & ATTR_DIRECTORY) != 0;
        return step::found;
    }
    *chk = -1;
    return step::next;
}

// Walks the directory: 1 found (s->diroff at the entry), 0 not, -errno.
int walk(struct search* s) {
    struct denode* dp = s->dp;
    const struct msdosfs_volume* vol = dp->volume;
    // Declared outside the block loop so that a long name whose slots cross a cluster boundary
    // still matches its short entry.
    int chk = -1;
    s->diroff = 0;
    while (s->diroff < dp->file_size) {
        struct buf* bp = nullptr;
        const int error = dir_block(dp, s->diroff, 0, &bp, &s->dirclust);
        // The chain ended before file_size did. That is the end of the directory, not a failure,
        // and diroff stays at the first offset without a block.
        if (error == E2BIG) return 0;
        if (error != 0) return -error;
        // Uses the buffer's real length, because the last block of a fixed root can be shorter
        // than a cluster.
        const uint32_t end = (s->diroff & ~vol->cluster_mask) + static_cast<uint32_t>(bp->b_bcount);
        for (; s->diroff < end && s->diroff < dp->file_size; s->diroff += kDirEntry) {
            const step st = visit(s, entry_at(bp, vol, s->diroff), &chk);
            if (st == step::next) continue;
            // The buffer can go now: visit has copied what it needs from the entry into the search
            // state.
            brelse(bp, 0);
            return st == step::found ? 1 : 0;
        }
        brelse(bp, 0);
    }
    return 0;
}

// Turns a failed search into ENOENT, or into EJUSTRETURN when a create or rename may go on to
// write the name. In the second case the place for the entry is left in the directory node. A
// directory with no links left takes no new names.
int not_found(struct search* s, struct vnode* vdp) {
    struct denode* dp = s->dp;
    struct componentname* cnp = s->cnp;
    if (!wants_slot(cnp) || dp->refcount == 0) return ENOENT;
    const int error = VOP_ACCESS(vdp, VWRITE, cnp->cred);
    if (error != 0) return error;
    // No free entry was seen, so the new ones begin where the walk stopped.
    if (s->slotcount == 0) {
        s->slotcount = 1;
        s->slotoffset = s->diroff;
    }
    // A run that is still too short reaches the directory's end and can be continued past it. With
    // wincnt 3 and a single free entry at 96, the short entry moves to 96 + 2 * 32 = 160 and the
    // slots take 128 and 96. The result may lie beyond file_size; grow_for_entry deals with that.
    if (s->slotcount < s->wincnt) s->slotoffset += static_cast<uint32_t>(s->wincnt - s->slotcount) * kDirEntry;
    dp->found_slots = static_cast<uint32_t>(s->wincnt - 1);
    dp->found_offset = s->slotoffset;
    return EJUSTRETURN;
}

bool is_self(const struct vnode* vdp, const struct key& k) {
    const struct denode* dp = VTODE(vdp);
    return k.cluster == dp->key.dk_dirclust && k.offset == dp->key.dk_diroffset;
}

// Returns a referenced vnode in either case. When the entry names the directory itself, as "."
// does, another reference to the vnode in hand is enough.
int node_of(struct vnode* vdp, const struct key& k, struct vnode** vpp) {
    if (is_self(vdp, k)) {
        vref(vdp);
        *vpp = vdp;
        return 0;
    }
    return deget(VTODE(vdp)->volume, k.cluster, k.offset, vpp);
}

// Finishes a successful search. Deletes and renames need write access to the directory and do not
// enter the name in the cache; other lookups do. The root can be neither deleted nor renamed.
int found(struct vnode* vdp, struct componentname* cnp, const struct key& k, struct vnode** vpp) {
    const bool rootkey = k.offset == MSDOSFSROOT_OFS;
    if (last_of(cnp, NL_OP_DELETE) || last_of(cnp, NL_OP_RENAME)) {
        const bool rename = last_of(cnp, NL_OP_RENAME);
        if (rename && (vdp->v_mount->mnt_flag & MNT_RDONLY)) return EROFS;
        if (rootkey) return EINVAL;
        const int error = VOP_ACCESS(vdp, VWRITE, cnp->cred);
        if (error != 0) return error;
        if (rename && is_self(vdp, k)) return EISDIR;
        return node_of(vdp, k, vpp);
    }
    const int error = node_of(vdp, k, vpp);
    if (error == 0) cache_enter(vdp, *vpp, cnp->name, cnp->namelen, cnp->flags);
    return error;
}

bool dot_or_dotdot(const struct componentname* cnp) {
    return (cnp->namelen == 1 && cnp->name[0] == '.') ||
           (cnp->namelen == 2 && cnp->name[0] == '.' && cnp->name[1] == '.');
}

// Entries written for one new name: the short entry at found_offset and
// the long-name slots in front of it.
struct placing {
    struct denode* ddep;
    uint32_t off;       // of the block being changed
    struct buf* bp;     // that block, held for changing
    uint32_t written;   // long-name slots stored so far
};

// Moves p back one entry, writing the block it leaves when the move
// crosses into the previous block.
int step_back(struct placing* p) {
    const struct msdosfs_volume* vol = p->ddep->volume;
    // With 4096-byte clusters, 8224 only steps down to 8192 in the same buffer. From 8192 the
    // block is written and the one holding 8160 is read.
    if ((p->off & vol->cluster_mask) != 0) {
        p->off -= kDirEntry;
        return 0;
    }
    struct buf* bp = p->bp;
    // Cleared before the write so that after any failure p->bp is nullptr and the caller does not
    // use or write the old buffer again.
    p->bp = nullptr;
    int error = write_dirblock(vol, bp);
    if (error != 0) return error;
    p->off -= kDirEntry;
    return dir_block(p->ddep, p->off, B_MODIFY, &p->bp, nullptr);
}

// Marks the short entry and the slots stored for it deleted again.
void roll_back(struct denode* ddep, uint32_t slots) {
    const struct msdosfs_volume* vol = ddep->volume;
    struct placing p = {ddep, ddep->found_offset, nullptr, 0};
    if (dir_block(ddep, p.off, B_MODIFY, &p.bp, nullptr) != 0) return;
    for (uint32_t i = 0;; i++) {
        entry_at(p.bp, vol, p.off)->DIR_Name[0] = SLOT_DELETED;
        if (i == slots || step_back(&p) != 0) break;
    }
    if (p.bp != nullptr) (void)write_dirblock(vol, p.bp);
}

// Stores the long name backwards: its first piece goes directly in front of the short entry and
// later pieces at lower offsets. With found_offset 160 and two slots, piece 1 lands at 128 and
// piece 2 at 96.
int write_slots(struct placing* p, struct componentname* cnp, uint8_t chksum) {
    const struct msdosfs_volume* vol = p->ddep->volume;
    const auto* un = reinterpret_cast<const uint8_t*>(cnp->name);
    const int unlen = static_cast<int>(cnp->namelen);
    while (p->written < p->ddep->found_slots) {
        const int error = step_back(p);
        if (error != 0) return error;
        auto* wep = reinterpret_cast<struct winentry*>(entry_at(p->bp, vol, p->off));
        // Counted before it is filled, so that roll_back covers this slot too.
        p->written++;
        if (unix2winfn(un, unlen, wep, static_cast<int>(p->written), chksum) == 0) break;
    }
    return 0;
}

void externalize(const struct denode* dep, struct direntry* ep) {
    const struct msdosfs_volume* vol = dep->volume;
    memcpy(ep->DIR_Name, dep->name, 11);
    ep->DIR_Attr = dep->attributes;
    ep->DIR_CrtTimeTenth = dep->create_hundredths;
    putushort(ep->DIR_CrtTime, dep->create_time);
    putushort(ep->DIR_CrtDate, dep->create_date);
    putushort(ep->DIR_LstAccDate, dep->access_date);
    putushort(ep->DIR_WrtTime, dep->modify_time);
    putushort(ep->DIR_WrtDate, dep->modify_date);
    set_entry_cluster(vol, ep, dep->start_cluster);
    // FAT keeps the size field of a directory at 0; its length follows from the cluster chain.
    putulong(ep->DIR_FileSize, is_dir(dep) ? 0 : dep->file_size);
}

// Makes sure that the whole run up to found_offset lies inside the directory, adding whole
// clusters if it does not.
int grow_for_entry(struct denode* ddep) {
    const struct msdosfs_volume* vol = ddep->volume;
    if (ddep->found_offset < ddep->file_size) return 0;
    // The fixed root cannot grow (a rename into it gets here unchecked).
    if (ddep->start_cluster == 0) return ENOSPC;
    // With 4096-byte clusters, file_size 4096 and found_offset 4160, need is 96 bytes and count
    // rounds up to 1 cluster.
    const uint32_t need = ddep->found_offset + kDirEntry - ddep->file_size;
    const uint32_t count = (need + vol->cluster_bytes - 1) >> vol->cluster_shift;
    // The new clusters must be zeroed: a zero first name byte marks the end of the directory, and
    // stale data would be read as entries.
    const int error = extendfile(ddep, count, nullptr, nullptr, DE_CLEAR);
    if (error != 0) {
        (void)detrunc(ddep, ddep->file_size, 0, NOCRED);
        return error;
    }
    ddep->file_size += count << vol->cluster_shift;
    uvm_vnp_setsize(DETOV(ddep), ddep->file_size);
    return 0;
}

// Climbs one step from target: its parent's start cluster in *parent.
int parent_of(struct denode* target, uint32_t* parent) {
    const struct msdosfs_volume* vol = target->volume;
    struct buf* bp = nullptr;
    const int error = dir_block(target, 0, 0, &bp, nullptr);
    if (error != 0) return error == E2BIG ? ENOTDIR : error;
    // ".." is the second entry of a directory. Its length, attribute and name are checked before
    // its cluster is used, and a mismatch gives ENOTDIR.
    const auto* ep = reinterpret_cast<const struct direntry*>(bp->b_data) + 1;
    const bool ok = bp->b_bcount >= 2 * static_cast<int>(kDirEntry) && (ep->DIR_Attr & ATTR_DIRECTORY) &&
                    memcmp(ep->DIR_Name, kDotDotName, 11) == 0;
    *parent = ok ? entry_cluster(vol, ep) : 0;
    brelse(bp, 0);
    return ok ? 0 : ENOTDIR;
}

// Follows ".." from *targetp towards the root and fails with EINVAL on meeting source. *targetp
// comes in locked and referenced. On return it is either the locked node reached last or nullptr,
// so the caller knows whether there is one to release.
int climb(struct denode* source, struct denode** targetp) {
    struct msdosfs_volume* vol = source->volume;
    // A ".." chain longer than the volume has clusters loops on the disk.
    for (uint32_t steps = 0; steps <= vol->cluster_count; steps++) {
        uint32_t parent = 0;
        int error = parent_of(*targetp, &parent);
        if (error != 0) return error;
        if (parent == source->start_cluster) return EINVAL;
        if (root_cluster(vol, parent)) return 0;
        if (parent < CLUST_FIRST || parent > vol->max_cluster) return EIO;
        // The child is released before its parent is locked, so the climb holds one lock at a
        // time. The pointer is cleared because the steps below can fail.
        vput(DETOV(*targetp));
        *targetp = nullptr;
        struct vnode* vp = nullptr;
        error = deget(vol, parent, 0, &vp);
        if (error != 0) return error;
        error = vn_lock(vp, LK_EXCLUSIVE);
        if (error != 0) {
            vrele(vp);
            return error;
        }
        *targetp = VTODE(vp);
        if (!is_dir(*targetp)) return ENOTDIR;
    }
    return EIO;
}

}  // namespace

extern "C" {

// Reads the block holding one entry, given the cluster of that block and the entry's offset.
// dirclust 0 selects the fixed root. The caller releases *bpp, and *epp points into that buffer,
// so it is good only until then.
int readep(struct msdosfs_volume* vol, uint32_t dirclust, uint32_t dirofs, struct buf** bpp,
           struct direntry** epp) {
    int64_t bn;
    uint32_t size = vol->cluster_bytes;
    if (dirclust == 0) {
        const uint32_t start = dirofs & ~vol->cluster_mask;
        const uint32_t area = vol->root_sectors << vol->sector_shift;
        bn = vol->root_start + (start >> vol->sector_shift);
        // The last root block is cut to the area. For 7168 bytes of root and 4096-byte clusters,
        // the block at 4096 would end at 8192, so its size becomes 7168 & 4095 = 3072.
        if (start + size > area) size = area & vol->cluster_mask;
    } else {
        // A start cluster read from an entry heads a chain: outside the
        // data clusters it is damage, not a block to read.
        if (dirclust < CLUST_FIRST || dirclust > vol->max_cluster) {
            *bpp = nullptr;
            return EIO;
        }
        // Data clusters are numbered from CLUST_FIRST, which is 2. With 8 sectors to a cluster,
        // cluster 5 begins at data_start + 24. The widening cast keeps the shift from overflowing
        // 32 bits.
        bn = vol->data_start + (static_cast<int64_t>(dirclust - CLUST_FIRST) << (vol->cluster_shift - vol->sector_shift));
    }
    const int error = bread(vol->devvp, bn << (vol->sector_shift - 9), static_cast<int>(size), NOCRED, 0, bpp);
    if (error != 0) {
        *bpp = nullptr;
        return error;
    }
    if (epp != nullptr) *epp = entry_at(*bpp, vol, dirofs);
    return 0;
}

int readde(struct denode* dep, struct buf** bpp, struct direntry** epp) {
    return readep(dep->volume, dep->key.dk_dirclust, dep->key.dk_diroffset, bpp, epp);
}

int msdosfs_lookup(void* v) {
    auto* ap = static_cast<struct vop_lookup_args*>(v);
    struct vnode* vdp = ap->a_dvp;
    struct componentname* cnp = ap->a_cnp;
    struct denode* dp = VTODE(vdp);
    struct msdosfs_volume* vol = dp->volume;
    *ap->a_vpp = nullptr;

    int error = VOP_ACCESS(vdp, VEXEC, cnp->cred);
    if (error != 0) return error;
    if ((vdp->v_mount->mnt_flag & MNT_RDONLY) && (last_of(cnp, NL_OP_DELETE) || last_of(cnp, NL_OP_RENAME)))
        return EROFS;
    int iswhiteout = 0;
    // A cache hit with a null vnode records that the name does not exist.
    if (cache_lookup(vdp, cnp->name, cnp->namelen, cnp->op & NL_OP_MASK, cnp->flags, &iswhiteout, ap->a_vpp))
        return *ap->a_vpp == nullptr ? ENOENT : 0;
    // A FAT root stores no "." or ".." entries, so both are answered here. Other directories have
    // them on disk and the walk finds them.
    if (de_isroot(dp) && dot_or_dotdot(cnp)) return found(vdp, cnp, root_key(vol), ap->a_vpp);

    struct search s = {};
    s.dp = dp;
    s.cnp = cnp;
    s.un = reinterpret_cast<const uint8_t*>(cnp->name);
    s.unlen = static_cast<int>(cnp->namelen);
    error = classify(&s);
    if (error != 0) return error;
    // A lookup that will not add a name starts with the run already complete, which turns the
    // free-space search off. classify must have set wincnt first.
    s.slotcount = wants_slot(cnp) ? 0 : s.wincnt;
    const int r = walk(&s);
    if (r < 0) return -r;
    if (r == 0) return not_found(&s, vdp);
    dp->found_offset = s.diroff;
    return found(vdp, cnp, node_key(vol, s.found_dir, s.found_start, s.dirclust, s.diroff), ap->a_vpp);
}

// Writes dep's entry and cnp's long name at the place the preceding lookup left in ddep. If a step
// of the writing fails, the entries stored so far are marked deleted again. depp may be nullptr
// when the caller wants no node for the new entry.
int createde(struct denode* dep, struct denode* ddep, struct denode** depp, struct componentname* cnp) {
    struct msdosfs_volume* vol = ddep->volume;
    if (depp != nullptr) *depp = nullptr;
    int error = grow_for_entry(ddep);
    if (error != 0) return error;
    struct placing p = {ddep, ddep->found_offset, nullptr, 0};
    uint32_t dirclust = 0;
    error = dir_block(ddep, p.off, B_MODIFY, &p.bp, &dirclust);
    if (error != 0) return error;
    struct direntry* ep = entry_at(p.bp, vol, p.off);
    externalize(dep, ep);
    // The checksum is taken from ep before write_slots runs, since stepping back may give up the
    // buffer ep points into.
    if (ddep->found_slots > 0) error = write_slots(&p, cnp, winChksum(ep->DIR_Name));
    // This may be an earlier block than the one with the short entry. It is nullptr if stepping
    // back failed, and then nothing is left to write.
    if (p.bp != nullptr) {
        struct buf* bp = p.bp;
        p.bp = nullptr;
        const int werror = write_dirblock(vol, bp);
        if (error == 0) error = werror;
    }
    if (error != 0) {
        roll_back(ddep, p.written);
        return error;
    }
    if (depp == nullptr) return 0;
    const struct key k = node_key(vol, is_dir(dep), dep->start_cluster, dirclust, ddep->found_offset);
    struct vnode* vp = nullptr;
    error = deget(vol, k.cluster, k.offset, &vp);
    if (error == 0) *depp = VTODE(vp);
    return error;
}

// Drops a link of dep and deletes the entry at pdep's found_offset together with the long-name
// slots in front of it.
int removede(struct denode* pdep, struct denode* dep) {
    struct msdosfs_volume* vol = pdep->volume;
    dep->refcount--;
    if (dep->refcount == 0) {
        // A handle of the removed file must not reach a later file in
        // the same slot.
        (void)msdosfs_fh_remove(vol, dep->key.dk_dirclust, dep->key.dk_diroffset);
        const struct denode_key old = dep->key;
        struct denode_key unlinked = old;
        // The node can outlive its entry while still in use. Its own address makes the key differ
        // from that of a new file in the same slot.
        unlinked.dk_dirgen = reinterpret_cast<uintptr_t>(dep);
        struct mount* mp = DETOV(dep)->v_mount;
        if (vcache_rekey_enter(mp, DETOV(dep), &old, sizeof old, &unlinked, sizeof unlinked) == 0) {
            dep->key = unlinked;
            vcache_rekey_exit(mp, DETOV(dep), &old, sizeof old, &dep->key, sizeof dep->key);
        }
    }
    uint32_t off = pdep->found_offset;
    for (bool first = true;; first = false) {
        struct buf* bp = nullptr;
        int error = dir_block(pdep, off, B_MODIFY, &bp, nullptr);
        if (error != 0) return error;
        // After crossing into the previous block, its last entry may belong to another file. It is
        // then left untouched.
        if (!first && entry_at(bp, vol, off)->DIR_Attr != ATTR_WIN95) {
            brelse(bp, 0);
            return 0;
        }
        bool inside = false;
        // Deletes backwards within one block. With 4096-byte clusters, a short entry at 4128 and
        // slots at 4096 and 4064, the first pass marks 4128 and 4096, and the second pass marks
        // 4064.
        for (;;) {
            entry_at(bp, vol, off)->DIR_Name[0] = SLOT_DELETED;
            if (vol->flags & FATMNT_NOWIN95) break;
            if ((off & vol->cluster_mask) == 0) break;
            if (entry_at(bp, vol, off - kDirEntry)->DIR_Attr != ATTR_WIN95) {
                inside = true;
                break;
            }
            off -= kDirEntry;
        }
        error = write_dirblock(vol, bp);
        if (error != 0) return error;
        if ((vol->flags & FATMNT_NOWIN95) || inside || off == 0) return 0;
        off -= kDirEntry;
    }
}

// Returns 1 for empty and 0 for not empty. A read error counts as not empty, so a directory that
// cannot be checked is not reported as removable.
int dosdirempty(struct denode* dep) {
    const struct msdosfs_volume* vol = dep->volume;
    for (uint32_t off = 0; off < dep->file_size;) {
        struct buf* bp = nullptr;
        const int error = dir_block(dep, off, 0, &bp, nullptr);
        if (error != 0) return error == E2BIG ? 1 : 0;
        const uint32_t end = (off & ~vol->cluster_mask) + static_cast<uint32_t>(bp->b_bcount);
        for (; off < end; off += kDirEntry) {
            const struct direntry* ep = entry_at(bp, vol, off);
            // The volume bit is also set in long-name slots, so this skips them along with labels;
            // the short entry behind them decides.
            if (ep->DIR_Name[0] == SLOT_DELETED || (ep->DIR_Attr & ATTR_VOLUME)) continue;
            if (ep->DIR_Name[0] == SLOT_EMPTY) {
                brelse(bp, 0);
                return 1;
            }
            if (memcmp(ep->DIR_Name, kDotName, 11) != 0 && memcmp(ep->DIR_Name, kDotDotName, 11) != 0) {
                brelse(bp, 0);
                return 0;
            }
        }
        brelse(bp, 0);
    }
    return 1;
}

// Checks that target does not lie inside source, where moving source there would cut the subtree
// off in a loop. The caller's lock and reference on target are used up on every return, whether or
// not there is an error. A target that is the root passes at once.
int doscheckpath(struct denode* source, struct denode* target) {
    int error = 0;
    if (!is_dir(source) || !is_dir(target)) error = ENOTDIR;
    else if (source->start_cluster == target->start_cluster) error = EEXIST;
    else if (!root_cluster(source->volume, target->start_cluster)) error = climb(source, &target);
    if (error == ENOTDIR) printf("doscheckpath(): .. not a directory?\n");
    // climb may have moved target to an ancestor, or cleared it after releasing it.
    if (target != nullptr) vput(DETOV(target));
    return error;
}

}  // extern "C"
