// Version-2 quotas, kept in hidden files inside the file system and on
// from mount time.  Each file is a hash table of per-id entries read and
// written through the buffer cache; an in-core quota record only
// remembers where its id's entry lies.  The files are outside input: every
// offset, chain and header field is checked before use, and a damaged file
// answers EIO with a log line naming it.

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/quota.h"
#include "ufs/ufs/quota2.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "ufs/ufs/ufsmount.h"
#include "uvm/uvm_extern.h"

namespace {

// Keeps usage, limits and grace times per id in a hashed file, and serves charges, commands and
// listings from it. Block 0 holds the header with the default entry, the chain heads and the free
// list; entries are linked by file offset, 0 ending a list. dq2get walks an id's chain and notes
// the entry's place in the in-core record, so later charges read that block directly. An id
// without an entry gets one from quota2_q2ealloc at its first charge or put. dqlock guards header,
// chains and free list, and is taken inside dq_lock.
constexpr uint64_t kEntry = sizeof(struct quota2_entry);
// A walk callback's answer that ends the walk with success.
constexpr int Q2WL_ABORT = 0x10000000;
// The most ids one listing call returns (two keys each).
constexpr unsigned kMaxListIds = 64;

const char* mntname(const struct ufs_mount_state* ms) { return ms->ms_mount->mnt_stat.f_mntonname; }

// The table of chain heads directly follows the header in block 0, so the pointer is good just
// while that buffer is held. A head of 0 is an empty chain.
uint64_t* q2h_heads(struct quota2_header* q2h) {
    return reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(q2h) + Q2_HEADER_SIZE);
}

// Heads take 8 bytes each: with 256 chains, entries begin 2048 bytes past the header.
uint64_t first_entry_offset(const struct quota2_header* q2h) { return Q2_HEADER_SIZE + 8u * q2h->q2h_hash_size; }

// Gives the buffer up in both cases, so the caller must not touch it afterwards. A delayed write
// returns 0; a write error can be seen here just on a synchronous mount.
int quota2_bwrite(struct mount* mp, struct buf* bp) {
    if (mp->mnt_flag & MNT_SYNCHRONOUS) return bwrite(bp);
    bdwrite(bp);
    return 0;
}

uint64_t file_size(const struct ufs_mount_state* ms, int type) { return VTOI(ms->ms_quotavp[type])->i_size; }

// The format must hold exactly one %s, for the name of the quota type. Returns EIO so that callers
// can report and fail in one statement.
int corrupted(const char* fmt, int type) {
    kern::printf(fmt, quotatypes[type]);
    kern::printf("\n");
    return EIO;
}

// Reads block 0 of the type's file and checks its header.
int getq2h(struct ufs_mount_state* ms, int type, struct buf** bpp, struct quota2_header** q2hp, int flags) {
    *bpp = nullptr;
    // On success the caller owns the buffer and must release or write it; q2hp points into it. On
    // failure nothing is held.
    const uint64_t bsize = ms->ms_quota.q2_block_size;
    if (file_size(ms, type) < bsize) return corrupted("dq2get: %s quota file truncated", type);
    struct buf* bp = nullptr;
    const int error = bread(ms->ms_quotavp[type], 0, static_cast<int>(bsize), ms->ms_quotacred[type], flags, &bp);
    if (error != 0) return error;
    auto* q2h = static_cast<struct quota2_header*>(bp->b_data);
    // The shift is tested before it is used, as a shift beyond the width of the type is undefined.
    // The last test keeps the whole table of heads inside block 0, so a masked id is a valid index
    // into it.
    if (q2h->q2h_magic != Q2_HEAD_MAGIC || q2h->q2h_type != type || q2h->q2h_hash_shift >= 16 ||
        q2h->q2h_hash_size != (1u << q2h->q2h_hash_shift) || first_entry_offset(q2h) > bsize) {
        brelse(bp, 0);
        return corrupted("dq2get: corrupted %s quota header", type);
    }
    *bpp = bp;
    *q2hp = q2h;
    return 0;
}

// Whether an entry offset taken from the file may be used: inside the
// file, aligned, within one block and, in block 0, past the hash table.
bool entry_offset_ok(const struct ufs_mount_state* ms, int type, const struct quota2_header* q2h, uint64_t off) {
    const uint64_t bsize = ms->ms_quota.q2_block_size;
    const uint64_t inblk = off & ms->ms_quota.q2_block_mask;
    // Offset 0 is the end mark of a list, never an entry. An entry crossing a block boundary could
    // not be reached through one buffer.
    if (off == 0 || inblk % 8 != 0 || inblk + kEntry > bsize) return false;
    // The whole block must lie in the file. With 8192-byte blocks and a file of 16384 bytes,
    // offset 8200 belongs to the block ending at 16384 and passes; offset 16384 would need a block
    // ending at 24576 and is refused.
    if (off - inblk + bsize > file_size(ms, type)) return false;
    if (off < bsize && inblk < first_entry_offset(q2h)) return false;
    return true;
}

// Reads the block holding an entry; the offset was checked.
int getq2e(struct ufs_mount_state* ms, int type, uint64_t lblkno, int blkoffset, struct buf** bpp,
           struct quota2_entry** q2ep, int flags) {
    *bpp = nullptr;
    const uint64_t bsize = ms->ms_quota.q2_block_size;
    // The negative test has to come first: the sum with kEntry is unsigned, so a negative offset
    // would turn into a huge number or wrap round.
    if (blkoffset < 0 || blkoffset % 8 != 0 || blkoffset + kEntry > bsize ||
        (lblkno + 1) * bsize > file_size(ms, type))
        return corrupted("dq2get: %s quota file corrupted", type);
    struct buf* bp = nullptr;
    const int error = bread(ms->ms_quotavp[type], static_cast<int64_t>(lblkno), static_cast<int>(bsize),
                            ms->ms_quotacred[type], flags, &bp);
    if (error != 0) return error;
    *bpp = bp;
    *q2ep = reinterpret_cast<struct quota2_entry*>(static_cast<char*>(bp->b_data) + blkoffset);
    return 0;
}

using walk_callback = int (*)(struct ufs_mount_state* ms, uint64_t* slot, struct quota2_entry* q2e, uint64_t off,
                              void* arg);

// Gives a buffer of the walk back: written when the walk modifies.
int walk_release(struct ufs_mount_state* ms, struct buf* bp, int flags) {
    // A modifying walk writes back each block it read, whether or not the callback changed it.
    if (flags & B_MODIFY) return quota2_bwrite(ms->ms_mount, bp);
    brelse(bp, 0);
    return 0;
}

// dqlock held.  Walks the chain whose head is *headp (in block 0, held by
// the caller as hbp).  The slot that points at the current entry may lie
// in another block than the entry, so up to two blocks besides block 0 are
// held.  A chain longer than the file can hold entries loops: EIO.
int quota2_walk_list(struct ufs_mount_state* ms, struct buf* hbp, int type, uint64_t* headp, int flags, void* arg,
                     walk_callback func) {
    auto* q2h = static_cast<struct quota2_header*>(hbp->b_data);
    const uint64_t bsize = ms->ms_quota.q2_block_size;
    // Each step visits one entry, so a sound chain cannot have more steps than the file has room
    // for entries. If 200 fit, step 201 proves a loop.
    const uint64_t limit = file_size(ms, type) / kEntry;
    const int bshift = ms->ms_fs->fs_bshift;
    uint64_t* slot = headp;
    struct buf* slotbp = hbp;  // holds slot
    struct buf* bp = hbp;      // holds the current entry
    uint64_t steps = 0;
    int error = 0;
    // Ends a buffer once it has no role left. Callers first move slotbp or bp on and then pass the
    // old buffer, which stays held if the other role still uses it. The caller's hbp is never
    // ended here. The first error is the one kept.
    auto drop = [&](struct buf* b) {
        if (b != hbp && b != slotbp && b != bp) {
            const int e = walk_release(ms, b, flags);
            if (error == 0) error = e;
        }
    };
    while (*slot != 0) {
        const uint64_t off = *slot;
        if (++steps > limit || !entry_offset_ok(ms, type, q2h, off)) {
            error = corrupted("quota2_walk_list: %s quota file corrupted", type);
            break;
        }
        const uint64_t lblkno = off >> bshift;
        struct buf* old = bp;
        // An entry in block 0 is reached through hbp. Reading a block that this walk already holds
        // would wait for a buffer that the walk itself keeps busy.
        if (lblkno == 0) {
            bp = hbp;
        } else if (bp == hbp || static_cast<uint64_t>(bp->b_lblkno) != lblkno) {
            // For the same reason, a chain that returns to the block holding the slot uses that
            // buffer again.
            if (slotbp != hbp && static_cast<uint64_t>(slotbp->b_lblkno) == lblkno) {
                bp = slotbp;
            } else {
                struct buf* nbp = nullptr;
                error = bread(ms->ms_quotavp[type], static_cast<int64_t>(lblkno), static_cast<int>(bsize),
                              ms->ms_quotacred[type], flags, &nbp);
                // bp still names the previous buffer here, so the code after the loop releases it.
                if (error != 0) break;
                bp = nbp;
            }
        }
        drop(old);
        if (error != 0) break;
        auto* q2e = reinterpret_cast<struct quota2_entry*>(static_cast<char*>(bp->b_data) +
                                                          (off & ms->ms_quota.q2_block_mask));
        const int r = func(ms, slot, q2e, off, arg);
        // Q2WL_ABORT means the callback has what it wanted and is no error. Any other nonzero
        // answer ends the walk and is returned.
        if (r & Q2WL_ABORT) break;
        if (r != 0) {
            error = r;
            break;
        }
        // If the callback unlinked the entry, the slot already holds the next offset and is looked
        // at again. Otherwise the slot moves into this entry, and the block of the old slot may be
        // let go.
        if (*slot == off) {
            struct buf* oldslot = slotbp;
            slot = &q2e->q2e_next;
            slotbp = bp;
            drop(oldslot);
            if (error != 0) break;
        }
    }
    // Both roles are reset to hbp first, or drop would think the buffers still in use. When one
    // buffer had both roles it is ended once.
    struct buf* held[2] = {bp, slotbp};
    bp = slotbp = hbp;
    drop(held[0]);
    if (held[1] != held[0]) drop(held[1]);
    return error;
}

// The quota2_val of an entry as a command's value.
void q2val_to_quotaval(const struct quota2_val* v, struct quotaval* qv) {
    qv->qv_hard = v->q2v_hard;
    qv->qv_soft = v->q2v_soft;
    qv->qv_usage = v->q2v_cur;
    qv->qv_expire = v->q2v_time;
    qv->qv_grace = v->q2v_grace;
}

// Byte 0 of the file belongs to the header, so block 0 with offset 0 can stand for no entry.
bool has_entry(const struct dquot* dq) { return dq->dq_entry_block != 0 || dq->dq_entry_offset != 0; }

// Splits the file offset into block and remainder: with 8192-byte blocks, 24640 becomes block 3,
// offset 64. If no entry matches, the record keeps its place fields as they were.
int dq2get_callback(struct ufs_mount_state* ms, uint64_t*, struct quota2_entry* q2e, uint64_t off, void* arg) {
    auto* dq = static_cast<struct dquot*>(arg);
    if (q2e->q2e_uid != dq->dq_id) return 0;
    dq->dq_entry_block = off >> ms->ms_fs->fs_bshift;
    dq->dq_entry_offset = static_cast<int>(off & ms->ms_quota.q2_block_mask);
    return Q2WL_ABORT;
}

// The callback needs the header as well as the record, because the freed entry goes onto the
// header's free list.
struct clear_arg {
    struct dquot* dq;
    struct quota2_header* q2h;
};

// Moves the id's entry from its chain to the free list. The walk must run with B_MODIFY, so that
// the blocks of slot and entry are written; the header block is left for the caller to write.
int dq2clear_callback(struct ufs_mount_state*, uint64_t* slot, struct quota2_entry* q2e, uint64_t off, void* arg) {
    auto* c = static_cast<clear_arg*>(arg);
    if (q2e->q2e_uid != c->dq->dq_id) return 0;
    *slot = q2e->q2e_next;
    // The chain slot has already taken the old link above; after this store that link is gone.
    q2e->q2e_next = c->q2h->q2h_free;
    c->q2h->q2h_free = off;
    // The record must forget the place, since the entry may next be given to another id.
    c->dq->dq_entry_block = 0;
    c->dq->dq_entry_offset = 0;
    return Q2WL_ABORT;
}

// dqlock held.  Gives the id an entry copied from the defaults, growing
// the file by one block when the free list is empty.
int quota2_q2ealloc(struct ufs_mount_state* ms, int type, uint32_t id, struct dquot* dq) {
    // The callers also hold the record's dq_lock, because the new place is stored in dq at the
    // end.
    struct mount* mp = ms->ms_mount;
    const uint64_t bsize = ms->ms_quota.q2_block_size;
    struct buf* hbp = nullptr;
    struct quota2_header* q2h = nullptr;
    int error = getq2h(ms, type, &hbp, &q2h, B_MODIFY);
    if (error != 0) return error;
    if (q2h->q2h_free == 0) {
        struct vnode* qvp = ms->ms_quotavp[type];
        struct inode* ip = VTOI(qvp);
        const uint64_t size = ip->i_size;
        // The new block is added at the current end, so that end has to be a block boundary.
        if (size % bsize != 0) {
            brelse(hbp, 0);
            return corrupted("dq2get: %s quota file corrupted", type);
        }
        struct buf* bp = nullptr;
        error = UFS_BALLOC(qvp, static_cast<off_t>(size), static_cast<int>(bsize), ms->ms_quotacred[type],
                           B_CLRBUF | B_SYNC, &bp);
        if (error != 0) {
            brelse(hbp, 0);
            return error;
        }
        // The new size goes to the in-core inode, to the disk inode fields and to the VM system,
        // so that the three agree before the block is used.
        ip->i_size = size + bsize;
        DIP_ASSIGN(ip, size, ip->i_size);
        ip->i_flag |= IN_CHANGE | IN_UPDATE;
        uvm_vnp_setsize(qvp, static_cast<int64_t>(ip->i_size));
        // The block is new and empty; its entries are linked together and the header's free list
        // now begins in it.
        quota2_addfreeq2e(q2h, bp->b_data, size, bsize, 0);
        // The block and then the inode are written out before the header that refers to them, so
        // that the header on disk does not point past the end of the file.
        error = bwrite(bp);
        const int uerror = UFS_UPDATE(qvp, nullptr, nullptr, UPDATE_WAIT);
        if (error == 0) error = uerror;
        if (error != 0) {
            brelse(hbp, 0);
            return error;
        }
    }
    // The head of the free list comes from the file like any other link and gets the same check.
    const uint64_t off = q2h->q2h_free;
    if (!entry_offset_ok(ms, type, q2h, off)) {
        brelse(hbp, 0);
        return corrupted("dq2get: %s quota file corrupted", type);
    }
    const uint64_t lblkno = off >> ms->ms_fs->fs_bshift;
    const int blkoff = static_cast<int>(off & ms->ms_quota.q2_block_mask);
    struct buf* bp = hbp;
    struct quota2_entry* q2e = nullptr;
    // Entry and header can share block 0. That buffer is already held, so it must not be read a
    // second time.
    if (lblkno == 0) {
        q2e = reinterpret_cast<struct quota2_entry*>(static_cast<char*>(hbp->b_data) + blkoff);
    } else if ((error = getq2e(ms, type, lblkno, blkoff, &bp, &q2e, B_MODIFY)) != 0) {
        brelse(hbp, 0);
        return error;
    }
    // The link has to be read before the defaults are copied, since the copy overwrites the whole
    // entry, link and id included. Both are set again after it.
    q2h->q2h_free = q2e->q2e_next;
    quota2_ufs_rwq2e(&q2h->q2h_default, q2e, 0);
    q2e->q2e_uid = id;
    // The size is a power of two, so the mask picks the chain: id 1000 with 256 chains gives 232.
    // The new entry goes to the front.
    uint64_t* head = &q2h_heads(q2h)[id & (q2h->q2h_hash_size - 1u)];
    q2e->q2e_next = *head;
    *head = off;
    // The entry's block is handed over before the header. An entry in block 0 goes out with the
    // header's own write.
    if (bp != hbp) error = quota2_bwrite(mp, bp);
    const int herror = quota2_bwrite(mp, hbp);
    if (error == 0) error = herror;
    if (error != 0) return error;
    // The place is recorded after the writes were accepted; on an error the record still counts as
    // having no entry.
    dq->dq_entry_block = lblkno;
    dq->dq_entry_offset = blkoff;
    return 0;
}

// The quota locks are taken for the inode's quotas that exist, and let go by finish.
int quota2_check(struct inode* ip, int objtype, int64_t change, kauth_cred_t cred, int flags) NO_THREAD_SAFETY_ANALYSIS {
    // Works in stages: lock the records, find or create the entries, check the types, then change
    // the counts. A change of 0 stops after the second stage, and a release skips the check.
    struct ufs_mount_state* ms = ip->i_mstate;
    struct vnode* vp = ITOV(ip);
    int error = getinoquota(ip);
    if (error != 0) return error;
    // A copy of the inode's pointers, so that finish unlocks exactly what was locked here even
    // when an inode slot is cleared on the way.
    struct dquot* dqs[UFS_MAXQUOTAS] = {ip->i_dquot[0], ip->i_dquot[1]};
    for (struct dquot* dq : dqs)
        if (dq != nullptr) mutex_enter(&dq->dq_lock);
    struct buf* bufs[UFS_MAXQUOTAS] = {};
    struct quota2_entry* q2es[UFS_MAXQUOTAS] = {};
    // The exit for all returns once the locks are taken. It writes or releases the buffers held,
    // unlocks the records and returns the first error.
    auto finish = [&](bool write) NO_THREAD_SAFETY_ANALYSIS {
        for (int t = 0; t < UFS_MAXQUOTAS; t++) {
            if (bufs[t] != nullptr) {
                if (write) {
                    const int e = quota2_bwrite(ms->ms_mount, bufs[t]);
                    if (error == 0) error = e;
                } else {
                    brelse(bufs[t], 0);
                }
            }
            if (dqs[t] != nullptr) mutex_exit(&dqs[t]->dq_lock);
        }
        return error;
    };
    for (int t = 0; t < UFS_MAXQUOTAS; t++) {
        struct dquot* dq = dqs[t];
        if (dq == nullptr) continue;
        // The file of this type is gone, so the inode gives up its record. It is unlocked before
        // its reference is dropped, and its slot in dqs is cleared so that finish does not unlock
        // it again.
        if (ms->ms_quotavp[t] == nullptr) {
            mutex_exit(&dq->dq_lock);
            dqs[t] = nullptr;
            ip->i_dquot[t] = nullptr;
            dqrele(vp, dq);
            continue;
        }
        if (!has_entry(dq)) {
            // An id without an entry has no usage to take back or look at, so an entry is created
            // just for a real charge.
            if (change <= 0) continue;
            // dqlock is taken inside dq_lock here. Code that holds dqlock must therefore not go on
            // to take a record's lock.
            mutex_enter(&dqlock);
            error = quota2_q2ealloc(ms, t, dq->dq_id, dq);
            mutex_exit(&dqlock);
            if (error != 0) return finish(false);
        }
        // Both buffers may be held at once, since each type has its own file.
        error = getq2e(ms, t, dq->dq_entry_block, dq->dq_entry_offset, &bufs[t], &q2es[t], change != 0 ? B_MODIFY : 0);
        if (error != 0) return finish(false);
    }
    if (change == 0) return finish(false);
    if (change < 0) {
        // Negated as unsigned, which also works for the smallest int64_t: -5 becomes 5. The count
        // stops at 0 if more is released than was charged.
        const uint64_t release = 0 - static_cast<uint64_t>(change);
        for (struct quota2_entry* q2e : q2es) {
            if (q2e == nullptr) continue;
            struct quota2_val* v = &q2e->q2e_val[objtype];
            v->q2v_cur = v->q2v_cur < release ? 0 : v->q2v_cur - release;
        }
        return finish(true);
    }
    const time_t now = time_second;
    const uint64_t add = static_cast<uint64_t>(change);
    int64_t expire[UFS_MAXQUOTAS];
    bool cross[UFS_MAXQUOTAS] = {};
    for (int t = 0; t < UFS_MAXQUOTAS; t++) {
        if (q2es[t] == nullptr) continue;
        const struct quota2_val v = q2es[t]->q2e_val[objtype];
        const int ql = quota_check_limit(v.q2v_cur, add, v.q2v_soft, v.q2v_hard, v.q2v_time, now);
        // A forced charge or an exempt credential ignores the verdict. The crossing test further
        // down still applies, so the grace period starts for them too.
        if (!(flags & FORCE) && !quota_nolimit(cred, t, objtype)) {
            struct dquot* dq = dqs[t];
            const uint16_t warned = DQ_WARN(objtype);
            switch (QL_STATUS(ql)) {
            // Over the soft limit but still allowed: the message is given while the flag is clear,
            // and the charge goes on.
            case QL_S_ALLOW_SOFT:
                if (!(dq->dq_flags & warned)) {
                    uprintf("\n%s: warning, %s %s quota exceeded\n", mntname(ms), quotatypes[t], limnames[objtype]);
                    dq->dq_flags |= warned;
                }
                break;
            case QL_S_DENY_GRACE:
            case QL_S_DENY_HARD:
                if (!(dq->dq_flags & warned)) {
                    uprintf("\n%s: write failed, %s %s limit reached\n", mntname(ms), quotatypes[t],
                            limnames[objtype]);
                    dq->dq_flags |= warned;
                }
                // The loop carries on after a refusal, so the other type is still checked and can
                // give its own message.
                error = EDQUOT;
                break;
            default:
                break;
            }
        }
        // The new expiry time is kept aside until all types have agreed. An element of expire is
        // set together with its cross flag and must not be read without it.
        if (ql & QL_F_CROSS) {
            cross[t] = true;
            expire[t] = now + v.q2v_grace;
        }
    }
    if (error != 0) return finish(false);
    // The entries change only now, so that a refused charge leaves no
    // trace in the cached blocks either.
    for (int t = 0; t < UFS_MAXQUOTAS; t++) {
        if (q2es[t] == nullptr) continue;
        struct quota2_val* v = &q2es[t]->q2e_val[objtype];
        if (cross[t]) v->q2v_time = expire[t];
        // The sum is smaller than the old count just when it wrapped; the count then stays at the
        // highest value.
        v->q2v_cur = v->q2v_cur + add < v->q2v_cur ? UINT64_MAX : v->q2v_cur + add;
    }
    return finish(true);
}

bool has_file(const struct ufs_mount_state* ms, int type) { return ms->ms_quotavp[type] != nullptr; }

// The default entry of a type, read under dqlock.
int read_defaults(struct ufs_mount_state* ms, int type, struct quota2_entry* out) {
    // Copies the entry out, so the caller holds neither lock nor buffer afterwards. On an error
    // the output is not filled.
    mutex_enter(&dqlock);
    struct buf* hbp = nullptr;
    struct quota2_header* q2h = nullptr;
    const int error = getq2h(ms, type, &hbp, &q2h, 0);
    if (error == 0) {
        quota2_ufs_rwq2e(&q2h->q2h_default, out, 0);
        brelse(hbp, 0);
    }
    mutex_exit(&dqlock);
    return error;
}

// Both values of an id's entry: ENOENT when it has none.
int read_id(struct ufs_mount_state* ms, int type, uint32_t id, struct quota2_entry* out) {
    struct dquot* dq = nullptr;
    int error = dqget(nullptr, id, ms, type, &dq);
    if (error != 0) return error;
    // dq_lock is kept over the read because the delete command frees entries under the same lock;
    // the place noted in the record stays valid until the copy is made.
    mutex_enter(&dq->dq_lock);
    if (!has_entry(dq)) {
        error = ENOENT;
    } else {
        struct buf* bp = nullptr;
        struct quota2_entry* q2e = nullptr;
        error = getq2e(ms, type, dq->dq_entry_block, dq->dq_entry_offset, &bp, &q2e, 0);
        if (error == 0) {
            quota2_ufs_rwq2e(q2e, out, 0);
            brelse(bp, 0);
        }
    }
    mutex_exit(&dq->dq_lock);
    dqrele(nullptr, dq);
    return error;
}

// The cursor is kept in the caller's storage between calls, so each field is checked again on
// every load. Negative positions are refused here; the upper bound of q2c_hashpos is tested
// against the real table size in cursorget_type.
bool cursor_load(const struct quotakcursor* qkc, struct ufsq2_cursor* c) {
    memcpy(c, qkc->u.qkc_space, sizeof *c);
    auto flag = [](int32_t f) { return f == 0 || f == 1; };
    return c->q2c_magic == Q2_CURSOR_MAGIC && c->q2c_hashsize >= 0 && c->q2c_hashpos >= 0 && c->q2c_uidpos >= 0 &&
           flag(c->q2c_users_done) && flag(c->q2c_groups_done) && flag(c->q2c_defaults_done) &&
           flag(c->q2c_blocks_done);
}

void cursor_store(struct quotakcursor* qkc, const struct ufsq2_cursor* c) {
    memcpy(qkc->u.qkc_space, c, sizeof *c);
}

// The ids a listing call plans, in order.
struct q2cursor_plan {
    uint32_t* ids;
    unsigned max;    // ids wanted
    unsigned count;  // ids planned
    int skip;        // entries of the chain already returned
    int added;       // ids added from the current chain
    bool full;       // the walk stopped with more entries left
};

// Skips what earlier calls returned, then plans ids until the room is used up. For a chain A B C D
// with skip 2 and room for one id, A and B are passed, C is planned, and D sets full and ends the
// walk.
int q2cursor_getids_callback(struct ufs_mount_state*, uint64_t*, struct quota2_entry* q2e, uint64_t, void* arg) {
    auto* p = static_cast<q2cursor_plan*>(arg);
    if (p->skip > 0) {
        p->skip--;
        return 0;
    }
    if (p->count == p->max) {
        p->full = true;
        return Q2WL_ABORT;
    }
    p->ids[p->count++] = q2e->q2e_uid;
    p->added++;
    return 0;
}

// One type's share of a listing call; *nkeys = 0 when the type is done.
int cursorget_type(struct ufs_mount_state* ms, struct ufsq2_cursor* cursor, int type, struct quotakey* keys,
                   struct quotaval* vals, unsigned maxkeyvals, unsigned* nkeys) {
    *nkeys = 0;
    // Keeps the number of ids within the local array: at most 128 pairs, so at most 64 ids.
    if (maxkeyvals > 2 * kMaxListIds) maxkeyvals = 2 * kMaxListIds;
    // Changes go to a copy, and the caller's cursor is replaced at the very end. A failed call
    // therefore leaves the position where it was.
    struct ufsq2_cursor work = *cursor;
    // An id yields two pairs, blocks then files, so an odd request splits one id. Asking for 5
    // plans 3 ids and drops the files of the last; another call for 5 again plans 3 ids and drops
    // the blocks of the first, which were already returned.
    const unsigned m = (maxkeyvals + 1) / 2;
    const bool odd = maxkeyvals % 2 != 0;
    const bool drop_first = odd && work.q2c_blocks_done;
    const bool drop_last = odd && !work.q2c_blocks_done;

    // Plan the ids under dqlock; the values are fetched after it.
    uint32_t ids[kMaxListIds];
    q2cursor_plan plan{ids, m, 0, 0, 0, false};
    bool defaults_planned = false;
    bool last_cut = false;
    struct quota2_entry defaults;
    // Fetching a value takes a dq_lock, and charges take dqlock inside dq_lock. Doing both at once
    // here would reverse that order, so only the ids are gathered under dqlock.
    mutex_enter(&dqlock);
    struct buf* hbp = nullptr;
    struct quota2_header* q2h = nullptr;
    int error = getq2h(ms, type, &hbp, &q2h, 0);
    if (error != 0) {
        mutex_exit(&dqlock);
        return error;
    }
    const int hsize = q2h->q2h_hash_size;
    // Zero marks the start of a type, and the table size is noted then. Should it differ later,
    // the saved positions mean nothing any more and the caller gets EDEADLK.
    if (work.q2c_hashsize == 0) work.q2c_hashsize = hsize;
    if (work.q2c_hashsize != hsize) {
        brelse(hbp, 0);
        mutex_exit(&dqlock);
        return EDEADLK;
    }
    quota2_ufs_rwq2e(&q2h->q2h_default, &defaults, 0);
    if (!work.q2c_defaults_done && plan.max > 0) {
        ids[plan.count++] = QUOTA_DEFAULTID;
        defaults_planned = true;
        // With room for a single pair even the default entry is split. It is then not marked done,
        // so that the next call plans it again for its files value.
        last_cut = drop_last && plan.count == plan.max;
        if (!last_cut) work.q2c_defaults_done = 1;
    }
    while (plan.count < plan.max && work.q2c_hashpos < hsize) {
        // q2c_uidpos counts the entries of this chain that earlier calls have dealt with.
        plan.skip = work.q2c_uidpos;
        plan.added = 0;
        plan.full = false;
        error = quota2_walk_list(ms, hbp, type, &q2h_heads(q2h)[work.q2c_hashpos], 0, &plan,
                                 q2cursor_getids_callback);
        if (error != 0) break;
        // The last planned id comes from this chain, so this is where the cut has to be accounted
        // for.
        if (plan.count == plan.max && plan.added > 0) last_cut = drop_last;
        if (plan.full || last_cut) {
            // The position stays in this chain, and an id that was cut is not counted, so it comes
            // up again. Starting at 2 with 3 ids added, the new position is 5, or 4 when the last
            // one was cut.
            work.q2c_uidpos += plan.added - (last_cut ? 1 : 0);
        } else {
            work.q2c_hashpos++;
            work.q2c_uidpos = 0;
        }
        if (plan.full) break;
    }
    brelse(hbp, 0);
    mutex_exit(&dqlock);
    if (error != 0) return error;

    unsigned k = 0;
    struct quota2_entry fetched;
    for (unsigned i = 0; i < plan.count; i++) {
        const uint32_t id = ids[i];
        // Told by its place in the plan and not by its number, so an entry in the file that
        // carries the same number is still read as an ordinary id.
        const bool isdef = i == 0 && defaults_planned;
        const struct quota2_entry* src = &defaults;
        if (!isdef) {
            error = read_id(ms, type, id, &fetched);
            // The entry was deleted after the plan was made. The listing no longer matches the
            // file, so the call fails without moving the cursor.
            if (error == ENOENT) return EDEADLK;
            if (error != 0) return error;
            src = &fetched;
        }
        for (int o = 0; o < QUOTA_NOBJTYPES; o++) {
            if (i == 0 && drop_first && o == QUOTA_OBJTYPE_BLOCKS) continue;
            if (i + 1 == plan.count && last_cut && o == QUOTA_OBJTYPE_FILES) continue;
            keys[k].qk_idtype = type;
            keys[k].qk_id = isdef ? QUOTA_DEFAULTID : id;
            keys[k].qk_objtype = o;
            q2val_to_quotaval(&src->q2e_val[o], &vals[k]);
            k++;
        }
    }

    // All chains have been visited: the type is marked done and the position is reset, so that the
    // next type starts with its defaults and notes its own table size. This can happen in the same
    // call that returned the last keys.
    if (work.q2c_hashpos >= hsize) {
        if (type == QUOTA_IDTYPE_USER) work.q2c_users_done = 1;
        else work.q2c_groups_done = 1;
        work.q2c_hashsize = 0;
        work.q2c_defaults_done = 0;
        work.q2c_hashpos = 0;
        work.q2c_uidpos = 0;
        work.q2c_blocks_done = 0;
    } else {
        work.q2c_blocks_done = last_cut ? 1 : 0;
    }
    *cursor = work;
    *nkeys = k;
    return 0;
}

}  // namespace

extern "C" {

// The last argument is ignored: values are copied just as they are stored, with no change of byte
// order. memmove allows source and target to overlap.
void quota2_ufs_rwq2v(const struct quota2_val* s, struct quota2_val* d, int) { memmove(d, s, sizeof *d); }

void quota2_ufs_rwq2e(const struct quota2_entry* s, struct quota2_entry* d, int) { memmove(d, s, sizeof *d); }

// Puts the entries that fit between baseoff and the end of its block on the free list. Each goes
// to the front, so three entries added as A, B, C are later handed out as C, B, A. The caller
// writes both the block and the header.
void quota2_addfreeq2e(struct quota2_header* q2h, void* bp, uint64_t baseoff, uint64_t bsize, int) {
    const uint64_t start = baseoff % bsize;
    const uint64_t n = (bsize - start) / kEntry;
    for (uint64_t i = 0; i < n; i++) {
        auto* q2e = reinterpret_cast<struct quota2_entry*>(static_cast<char*>(bp) + start + i * kEntry);
        q2e->q2e_next = q2h->q2h_free;
        q2h->q2h_free = baseoff + i * kEntry;
    }
}

void quota2_create_blk0(uint64_t bsize, void* bp, int shift, int type, int ns) {
    // Zeroing also makes every chain head an empty chain and gives the free list its end mark,
    // which the last step builds on.
    memset(bp, 0, bsize);
    auto* q2h = static_cast<struct quota2_header*>(bp);
    q2h->q2h_magic = Q2_HEAD_MAGIC;
    q2h->q2h_type = static_cast<uint8_t>(type);
    q2h->q2h_hash_shift = static_cast<uint8_t>(shift);
    // The size has 16 bits, so the shift must stay below 16; getq2h refuses larger ones.
    q2h->q2h_hash_size = static_cast<uint16_t>(1u << shift);
    // New ids are copied from this default entry, so they start without limits until a put changes
    // the defaults.
    for (struct quota2_val& v : q2h->q2h_default.q2e_val) {
        v.q2v_hard = QUOTA_NOLIMIT;
        v.q2v_soft = QUOTA_NOLIMIT;
        v.q2v_grace = QUOTA_DEFAULT_GRACE;
    }
    quota2_addfreeq2e(q2h, bp, first_entry_offset(q2h), bsize, ns);
}

int ffs_quota2_mount(struct mount* mp) {
    struct ufs_mount_state* ms = VFSTOUFS(mp);
    struct fs* fs = ms->ms_fs;
    if (!(fs->fs_flags & FS_DOQUOTA2)) return 0;
    if (fs->fs_quota_magic != Q2_HEAD_MAGIC) {
        kern::printf("%s: Invalid quota magic number\n", mp->mnt_stat.f_mntonname);
        return EINVAL;
    }
    int error = 0;
    // Both types are looked at before the mount state is touched, so that each missing file is
    // reported and a failure leaves nothing to undo.
    for (int t = 0; t < UFS_MAXQUOTAS; t++) {
        if ((fs->fs_quota_flags & (1u << t)) && fs->fs_quotafile[t] == 0) {
            kern::printf("%s: no %s quota inode\n", mp->mnt_stat.f_mntonname, quotatypes[t]);
            error = EINVAL;
        }
    }
    if (error != 0) return error;
    ms->ms_flags |= MS_QUOTA_V2;
    // The checks on offsets and the reads in the other functions depend on these two values, so
    // they are set before a file is installed.
    ms->ms_quota.q2_block_size = static_cast<uint64_t>(fs->fs_bsize);
    ms->ms_quota.q2_block_mask = static_cast<uint64_t>(fs->fs_qbmask);
    struct lwp* l = curlwp;
    for (int t = 0; t < UFS_MAXQUOTAS; t++) {
        // A type whose file is already installed is passed over, so a repeated call does not take
        // a second reference.
        if (!(fs->fs_quota_flags & (1u << t)) || ms->ms_quotavp[t] != nullptr) continue;
        struct vnode* vp = nullptr;
        error = mp->mnt_op->vfs_vget(mp, fs->fs_quotafile[t], &vp);
        if (error == 0 && vp->v_type != VREG) {
            // The buffers of a directory or device are not a quota file's.
            vput(vp);
            error = EFTYPE;
        }
        if (error != 0) {
            kern::printf("%s: can't vget() %s quota inode: %d\n", mp->mnt_stat.f_mntonname, quotatypes[t], error);
            // The user file was installed in the first round and has to be given back, or a failed
            // mount would keep it open.
            if (t == UFS_GRPQUOTA && ms->ms_quotavp[UFS_USRQUOTA] != nullptr) (void)quota2_umount(mp, 0);
            return error;
        }
        ms->ms_quotavp[t] = vp;
        // The credential is kept for all later access to the file and needs its own reference,
        // which quota2_umount frees.
        ms->ms_quotacred[t] = l->l_cred;
        kauth_cred_hold(l->l_cred);
        mutex_enter(vp->v_interlock);
        // Counts the kernel as a writer. The vn_close with FWRITE in quota2_umount takes this
        // count back.
        vp->v_writecount++;
        mutex_exit(vp->v_interlock);
        if (t == UFS_GRPQUOTA) vp->v_vflag |= VV_SYSTEM;
        (void)VOP_UNLOCK(vp);
    }
    mp->mnt_flag |= MNT_QUOTA;
    return 0;
}

// The vnode is removed from the mount under dqlock before it is closed. A charge that comes later
// finds no file and gives up its record instead of using a closed vnode; see quota2_check.
int quota2_umount(struct mount* mp, int) {
    struct ufs_mount_state* ms = VFSTOUFS(mp);
    if (!(ms->ms_flags & MS_QUOTA_V2)) return 0;
    for (int t = 0; t < UFS_MAXQUOTAS; t++) {
        struct vnode* vp = ms->ms_quotavp[t];
        if (vp == nullptr) continue;
        kauth_cred_t cred = ms->ms_quotacred[t];
        mutex_enter(&dqlock);
        ms->ms_quotavp[t] = nullptr;
        ms->ms_quotacred[t] = nullptr;
        mutex_exit(&dqlock);
        const int error = vn_close(vp, FREAD | FWRITE, cred);
        if (cred != nullptr) kauth_cred_free(cred);
        if (error != 0) {
            kern::printf("quota2_umount failed: close(%p) %d\n", static_cast<void*>(vp), error);
            return error;
        }
    }
    return 0;
}

int chkdq2(struct inode* ip, int64_t change, kauth_cred_t cred, int flags) {
    return quota2_check(ip, QUOTA_OBJTYPE_BLOCKS, change, cred, flags);
}

int chkiq2(struct inode* ip, int32_t change, kauth_cred_t cred, int flags) {
    return quota2_check(ip, QUOTA_OBJTYPE_FILES, int64_t{change}, cred, flags);
}

// Finding no entry is a success: the record just keeps no place, and the first charge or put
// creates the entry.
int dq2get(struct vnode*, uint32_t id, struct ufs_mount_state* ms, int type, struct dquot* dq) {
    mutex_enter(&dqlock);
    struct buf* hbp = nullptr;
    struct quota2_header* q2h = nullptr;
    int error = getq2h(ms, type, &hbp, &q2h, 0);
    if (error == 0) {
        error = quota2_walk_list(ms, hbp, type, &q2h_heads(q2h)[id & (q2h->q2h_hash_size - 1u)], 0, dq,
                                 dq2get_callback);
        brelse(hbp, 0);
    }
    mutex_exit(&dqlock);
    return error;
}

// Nothing to write back: usage and limits live in the file's cached blocks, and the record holds
// no more than their place.
int dq2sync(struct vnode*, struct dquot*) { return 0; }

int q2sync(struct mount*) { return 0; }

int quota2_handle_cmd_get(struct ufs_mount_state* ms, const struct quotakey* qk, struct quotaval* qv) {
    const int type = qk->qk_idtype;
    if (type < 0 || type >= QUOTA_NIDTYPES || qk->qk_objtype < 0 || qk->qk_objtype >= QUOTA_NOBJTYPES)
        return EINVAL;
    if (!has_file(ms, type)) return ENODEV;
    struct quota2_entry e;
    const int error =
        qk->qk_id == QUOTA_DEFAULTID ? read_defaults(ms, type, &e) : read_id(ms, type, qk->qk_id, &e);
    if (error != 0) return error;
    q2val_to_quotaval(&e.q2e_val[qk->qk_objtype], qv);
    return 0;
}

int quota2_handle_cmd_put(struct ufs_mount_state* ms, const struct quotakey* qk, const struct quotaval* qv) {
    const int type = qk->qk_idtype;
    const int objtype = qk->qk_objtype;
    if (type < 0 || type >= QUOTA_NIDTYPES || objtype < 0 || objtype >= QUOTA_NOBJTYPES) return EINVAL;
    if (!has_file(ms, type)) return ENODEV;
    struct mount* mp = ms->ms_mount;
    // The transaction starts before any quota lock is taken, as in the delete command, and is
    // ended on every path below.
    int error = UFS_WAPBL_BEGIN(mp);
    if (error != 0) return error;
    if (qk->qk_id == QUOTA_DEFAULTID) {
        mutex_enter(&dqlock);
        struct buf* hbp = nullptr;
        struct quota2_header* q2h = nullptr;
        error = getq2h(ms, type, &hbp, &q2h, B_MODIFY);
        if (error == 0) {
            // Changes the pattern for entries created from now on. Entries that exist are copies
            // and keep their own limits.
            struct quota2_val* v = &q2h->q2h_default.q2e_val[objtype];
            v->q2v_hard = qv->qv_hard;
            v->q2v_soft = qv->qv_soft;
            v->q2v_grace = qv->qv_grace;
            error = quota2_bwrite(mp, hbp);
        }
        mutex_exit(&dqlock);
        UFS_WAPBL_END(mp);
        return error;
    }
    struct dquot* dq = nullptr;
    error = dqget(nullptr, qk->qk_id, ms, type, &dq);
    if (error != 0) {
        UFS_WAPBL_END(mp);
        return error;
    }
    mutex_enter(&dq->dq_lock);
    // An id may be given limits before it has used anything, so a missing entry is created first
    // and then filled in.
    if (!has_entry(dq)) {
        mutex_enter(&dqlock);
        error = quota2_q2ealloc(ms, type, qk->qk_id, dq);
        mutex_exit(&dqlock);
    }
    if (error == 0) {
        struct buf* bp = nullptr;
        struct quota2_entry* q2e = nullptr;
        error = getq2e(ms, type, dq->dq_entry_block, dq->dq_entry_offset, &bp, &q2e, B_MODIFY);
        if (error == 0) {
            struct quota2_val* v = &q2e->q2e_val[objtype];
            // Has to come before the new limits are stored, since it compares with the old one.
            // With 500 in use, lowering the soft limit from 1000 to 400 starts the grace period;
            // lowering it from 450 to 400 leaves the running one alone.
            if (qv->qv_soft != 0 && v->q2v_cur >= qv->qv_soft && (v->q2v_soft == 0 || v->q2v_soft > v->q2v_cur))
                v->q2v_time = time_second + qv->qv_grace;
            v->q2v_hard = qv->qv_hard;
            v->q2v_soft = qv->qv_soft;
            v->q2v_grace = qv->qv_grace;
            error = quota2_bwrite(mp, bp);
        }
    }
    mutex_exit(&dq->dq_lock);
    dqrele(nullptr, dq);
    UFS_WAPBL_END(mp);
    return error;
}

// Deleting puts the limits of one object type back to the defaults. The entry itself is freed just
// when nothing in it differs from a new one and no usage is left.
int quota2_handle_cmd_del(struct ufs_mount_state* ms, const struct quotakey* qk) {
    const int type = qk->qk_idtype;
    const int objtype = qk->qk_objtype;
    if (type < 0 || type >= QUOTA_NIDTYPES || objtype < 0 || objtype >= QUOTA_NOBJTYPES) return EINVAL;
    if (!has_file(ms, type)) return ENODEV;
    // The default entry is part of the header and cannot be unlinked.
    if (qk->qk_id == QUOTA_DEFAULTID) return EOPNOTSUPP;
    struct mount* mp = ms->ms_mount;
    struct quota2_entry def;
    // A copy made up front, so the comparison below needs neither dqlock nor the header's buffer.
    int error = read_defaults(ms, type, &def);
    if (error != 0) return error;
    struct dquot* dq = nullptr;
    if ((error = dqget(nullptr, qk->qk_id, ms, type, &dq)) != 0) return error;
    // The transaction comes before the record's lock, as for charges,
    // which hold the record's lock inside their callers' transactions.
    if ((error = UFS_WAPBL_BEGIN(mp)) != 0) {
        dqrele(nullptr, dq);
        return error;
    }
    mutex_enter(&dq->dq_lock);
    if (!has_entry(dq)) {
        error = ENOENT;
    } else {
        struct buf* bp = nullptr;
        struct quota2_entry* q2e = nullptr;
        error = getq2e(ms, type, dq->dq_entry_block, dq->dq_entry_offset, &bp, &q2e, B_MODIFY);
        if (error == 0) {
            struct quota2_val* v = &q2e->q2e_val[objtype];
            const struct quota2_val* d = &def.q2e_val[objtype];
            v->q2v_hard = d->q2v_hard;
            v->q2v_soft = d->q2v_soft;
            v->q2v_grace = d->q2v_grace;
            v->q2v_time = 0;
            bool unused = true;
            // Looks at both object types. If the block limits were just reset but the id still
            // owns 3 inodes, the entry stays, as freeing it would lose that count.
            for (int o = 0; o < QUOTA_NOBJTYPES; o++) {
                const struct quota2_val& e = q2e->q2e_val[o];
                const struct quota2_val& dv = def.q2e_val[o];
                if (e.q2v_cur != 0 || e.q2v_hard != dv.q2v_hard || e.q2v_soft != dv.q2v_soft ||
                    e.q2v_grace != dv.q2v_grace)
                    unused = false;
            }
            // The walk below reads the entry's block itself.
            error = quota2_bwrite(mp, bp);
            if (error == 0 && unused) {
                // dq_lock is still held, so the id cannot be charged between the test for unused
                // and the unlinking.
                mutex_enter(&dqlock);
                struct buf* hbp = nullptr;
                struct quota2_header* q2h = nullptr;
                error = getq2h(ms, type, &hbp, &q2h, B_MODIFY);
                if (error == 0) {
                    clear_arg c{dq, q2h};
                    error = quota2_walk_list(ms, hbp, type, &q2h_heads(q2h)[dq->dq_id & (q2h->q2h_hash_size - 1u)],
                                             B_MODIFY, &c, dq2clear_callback);
                    // The header carries the new head of the free list and perhaps the changed
                    // chain head. It is written even if the walk failed, which also gives the
                    // buffer up.
                    const int herror = quota2_bwrite(mp, hbp);
                    if (error == 0) error = herror;
                }
                mutex_exit(&dqlock);
            }
        }
    }
    mutex_exit(&dq->dq_lock);
    UFS_WAPBL_END(mp);
    dqrele(nullptr, dq);
    return error;
}

// The whole state of a listing lies in the caller's structure; the kernel keeps nothing for it. A
// zeroed cursor with its magic number stands at the first type, before its defaults.
int quota2_handle_cmd_cursoropen(struct ufs_mount_state*, struct quotakcursor* qkc) {
    memset(qkc, 0, sizeof *qkc);
    struct ufsq2_cursor c{};
    c.q2c_magic = Q2_CURSOR_MAGIC;
    cursor_store(qkc, &c);
    return 0;
}

// There is nothing to release, so closing just reports whether the cursor is a valid one.
int quota2_handle_cmd_cursorclose(struct ufs_mount_state*, struct quotakcursor* qkc) {
    struct ufsq2_cursor c;
    return cursor_load(qkc, &c) ? 0 : EINVAL;
}

// A skipped type is simply marked done, so the get call moves past it.
int quota2_handle_cmd_cursorskipidtype(struct ufs_mount_state*, struct quotakcursor* qkc, int idtype) {
    struct ufsq2_cursor c;
    if (!cursor_load(qkc, &c)) return EINVAL;
    if (idtype == QUOTA_IDTYPE_USER) c.q2c_users_done = 1;
    else if (idtype == QUOTA_IDTYPE_GROUP) c.q2c_groups_done = 1;
    else return EINVAL;
    cursor_store(qkc, &c);
    return 0;
}

// True once both types are done, whether they were listed, skipped or found by the get call to
// have no file.
int quota2_handle_cmd_cursoratend(struct ufs_mount_state*, struct quotakcursor* qkc, int* ret) {
    struct ufsq2_cursor c;
    if (!cursor_load(qkc, &c)) return EINVAL;
    *ret = c.q2c_users_done && c.q2c_groups_done;
    return 0;
}

// Starts over from the first type. Types that were skipped are listed again, as their marks are
// reset too.
int quota2_handle_cmd_cursorrewind(struct ufs_mount_state*, struct quotakcursor* qkc) {
    struct ufsq2_cursor c;
    if (!cursor_load(qkc, &c)) return EINVAL;
    c = ufsq2_cursor{};
    c.q2c_magic = Q2_CURSOR_MAGIC;
    cursor_store(qkc, &c);
    return 0;
}

int quota2_handle_cmd_cursorget(struct ufs_mount_state* ms, struct quotakcursor* qkc, struct quotakey* keys,
                                struct quotaval* vals, unsigned maxnum, unsigned* ret) {
    struct ufsq2_cursor c;
    if (!cursor_load(qkc, &c)) return EINVAL;
    *ret = 0;
    // A type without a quota file has nothing to list. Marking it done also lets the end of the
    // listing be reached.
    if (!has_file(ms, QUOTA_IDTYPE_USER)) c.q2c_users_done = 1;
    if (!has_file(ms, QUOTA_IDTYPE_GROUP)) c.q2c_groups_done = 1;
    int error = 0;
    // Each round either yields keys or finishes one type.
    while (maxnum > 0) {
        int type;
        if (!c.q2c_users_done) type = QUOTA_IDTYPE_USER;
        else if (!c.q2c_groups_done) type = QUOTA_IDTYPE_GROUP;
        else break;
        unsigned n = 0;
        error = cursorget_type(ms, &c, type, keys, vals, maxnum, &n);
        // Returns without storing the cursor, so the caller's position is still that of the last
        // successful call.
        if (error != 0) return error;
        // Stops at the first type that yields keys, so one answer never mixes users and groups. A
        // type that ends without keys lets the loop go on to the next.
        if (n > 0) {
            *ret = n;
            break;
        }
    }
    cursor_store(qkc, &c);
    return error;
}

}  // extern "C"
