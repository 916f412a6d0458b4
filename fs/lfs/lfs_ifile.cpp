// Ifile records: the cleaner information, the segment-usage table and the
// inode map.  The block is read with ifile_lock shared, so that resize
// cannot move the tables underneath; the record is used after the lock is
// dropped, the buffer still held.  An unreadable ifile leaves nothing the
// file system could trust, hence the stops.
#include <stddef.h>
#include <stdint.h>

#include "fs/lfs/lfs_extern.h"
#include "sys/buf.h"
#include "sys/rwlock.h"
#include "sys/systm.h"

int lfs_ifile_bread(struct lfs_fs* fs, int64_t lbn, struct buf** bpp) {
    rw_enter(&fs->ifile_lock, RW_READER);
    int error = bread(fs->ifile_vnode, lbn, static_cast<int>(fs->sb.block_size), nullptr, 0, bpp);
    LFS_VTOI(fs->ifile_vnode)->i_state |= IN_ACCESS;
    rw_exit(&fs->ifile_lock);
    return error;
}

struct lfs_cleaner_info* lfs_cleaner_info_get(struct lfs_fs* fs, struct buf** bpp) {
    int error = lfs_ifile_bread(fs, 0, bpp);
    if (error)
        panic("lfs: ifile read: %d", error);
    return static_cast<struct lfs_cleaner_info*>((*bpp)->b_data);
}

void lfs_cleaner_info_put(struct lfs_fs* fs, struct buf* bp) {
    mutex_enter(&lfs_lock);
    fs->state_flags |= LFS_IFILE_DIRTY;
    mutex_exit(&lfs_lock);
    lfs_bwrite_ext(bp, 0);
}

// Version 1 records are 16 bytes, so they are addressed by byte offset.
struct lfs_segusage* lfs_seguse_get(struct lfs_fs* fs, uint32_t sn, struct buf** bpp) {
    int64_t lbn;
    uint32_t idx;
    lfs_segusage_where(&fs->sb, sn, &lbn, &idx);
    int error = lfs_ifile_bread(fs, lbn, bpp);
    if (error)
        panic("lfs: ifile read: %d", error);
    uint8_t* base = static_cast<uint8_t*>((*bpp)->b_data);
    return reinterpret_cast<struct lfs_segusage*>(base + idx * lfs_segusage_size(&fs->sb));
}

void lfs_seguse_put(struct lfs_fs* fs, uint32_t sn, struct lfs_segusage* su, struct buf* bp) {
    if (su->su_nbytes == 0)
        su->su_flags |= SEGUSE_EMPTY;
    else
        su->su_flags &= ~SEGUSE_EMPTY;
    if (fs->seg_flags[fs->active_sb] != nullptr)
        fs->seg_flags[fs->active_sb][sn] = su->su_flags;
    lfs_bwrite_ext(bp, 0);
}

struct lfs_ifile_entry* lfs_ientry_get(struct lfs_fs* fs, uint64_t ino, struct buf** bpp) {
    int64_t lbn;
    uint32_t idx;
    lfs_ifile_where(&fs->sb, ino, &lbn, &idx);
    int error = lfs_ifile_bread(fs, lbn, bpp);
    if (error)
        panic("lfs: ifile ino %d read %d", static_cast<int>(ino), error);
    uint8_t* base = static_cast<uint8_t*>((*bpp)->b_data);
    return reinterpret_cast<struct lfs_ifile_entry*>(base + idx * lfs_ifile_entry_size(&fs->sb));
}

void lfs_ientry_put(struct lfs_fs* fs, struct buf* bp) { lfs_bwrite_ext(bp, 0); }
