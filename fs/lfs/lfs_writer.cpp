// The one writer thread of all log-structured file systems: it pushes
// dirty data towards the log when the buffer cache, the page count or the
// directory operations of a file system run high, and when the page daemon
// asks for it.  It ends on a pass that finds no such file system.
#include <stddef.h>
#include <stdint.h>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/lfs_vfsops_int.h"
#include "fs/lfs/ulfsmount.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/kthread.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "vfs/vfs_internal.h"

int lfs_writer_daemon;
int lfs_writer_lid;
int lfs_do_flush;

namespace {

// Set from the creation of the thread until it ends.  The process and LWP
// ids are not enough to tell: kernel threads may carry id 0, and the ids
// are set only once the new thread first runs.
bool writer_alive GUARDED_BY(lfs_lock);
// Raised by every mount; a thread that saw no file system ends only when
// no mount came in during its walk.
uint32_t writer_mounts GUARDED_BY(lfs_lock);

constexpr pri_t kWriterPri = 127 - 4;  // the block-I/O thread priority

bool global_pressure() REQUIRES(lfs_lock) {
    if (lfs_do_flush != 0) return true;
    if (static_cast<uint32_t>(locked_queue_count) > lfs_writerd_max_bufs(nbuf)) return true;
    if (static_cast<uint64_t>(locked_queue_bytes) > lfs_writerd_max_bytes(bufmem_lowater)) return true;
    return lfs_subsys_pages > lfs_max_pages();
}

bool too_many_dirops(struct lfs_fs* fs) REQUIRES(lfs_lock) {
    const uint32_t all = static_cast<uint32_t>(desiredvnodes / 4 + desiredvnodes / 8);
    return fs->dirop_vnodes > lfs_writerd_max_dirops(&fs->sb) || static_cast<uint32_t>(lfs_dirvcount) > all;
}

// One file system's turn; true when its log moved.
bool serve_one(struct mount* mp) {
    struct lfs_fs* fs = static_cast<struct ulfs_mount*>(mp->mnt_data)->um_lfs;
    bool wake_cleaner = false;
    mutex_enter(&lfs_lock);
    const int32_t ooffset = fs->sb.log_offset;
    if (fs->no_wrap != 0 && fs->sb.next_seg < fs->sb.cur_seg) {
        // The log may not wrap: leave it alone.
    } else if (fs->sb.clean_segs < fs->sb.reserved_segs) {
        wake_cleaner = true;
    } else if (too_many_dirops(fs) && fs->dirop_count == 0) {
        lfs_flush_fs(fs, SEGW_CHECKPOINT);
    } else if (fs->pd_flush != 0) {
        lfs_flush_fs(fs, SEGW_SINGLE);
    } else if (fs->paging_chain.tqh_first != nullptr) {
        mutex_exit(&lfs_lock);
        (void)lfs_writer_enter(fs, "wrdirop");
        (void)lfs_flush_pchain(fs);
        lfs_writer_leave(fs);
        mutex_enter(&lfs_lock);
    }
    const bool moved = fs->sb.log_offset != ooffset;
    mutex_exit(&lfs_lock);
    if (wake_cleaner) lfs_wakeup_cleaner(fs);
    return moved;
}

struct walk_result {
    int found;
    int skipped;
    bool moved;
};

// Returns with mountlist_lock released.
struct walk_result walk_mounts() {
    struct walk_result r = {0, 0, false};
    mutex_enter(&mountlist_lock);
    struct mount* nmp = nullptr;
    for (struct mount* mp = mountlist.tqh_first; mp != nullptr; mp = nmp) {
        if (vfs_busy(mp, &nmp) != 0) {
            r.skipped++;
            continue;
        }
        if (strncmp(mp->mnt_stat.f_fstypename, "lfs", sizeof mp->mnt_stat.f_fstypename) == 0) {
            r.found++;
            if (serve_one(mp)) r.moved = true;
        }
        vfs_unbusy(mp, false, &nmp);
    }
    mutex_exit(&mountlist_lock);
    return r;
}

}  // namespace

uint32_t lfs_writerd_max_bufs(int nbufs) { return static_cast<uint32_t>(nbufs) / 4 - 10; }

uint64_t lfs_writerd_max_bytes(uint64_t lowater) { return lowater / 4 - 40960; }

uint32_t lfs_writerd_max_dirops(const struct lfs_superblock* sb) {
    if (sb->clean_segs <= sb->reserved_segs) return 0;
    return ((sb->clean_segs - sb->reserved_segs) * sb->seg_size) / (4 * (sb->block_size + 128));
}

void lfs_writerd(void*) {
    mutex_enter(&lfs_lock);
    lfs_writer_daemon = curlwp->l_proc->p_pid;
    lfs_writer_lid = curlwp->l_lid;
    mutex_exit(&lfs_lock);
    struct vfsops* vfs = vfs_getopsbyname("lfs");
    bool moved = false;
    mutex_enter(&lfs_lock);
    for (;;) {
        if (!moved) (void)mtsleep(&lfs_writer_daemon, LFS_PVM, "lfswriter", hz / 10 + 1, &lfs_lock);
        moved = false;
        if (global_pressure()) {
            lfs_flush(nullptr, SEGW_WRITERD, 0);
            lfs_do_flush = 0;
            continue;
        }
        const uint32_t mounts = writer_mounts;
        mutex_exit(&lfs_lock);
        const struct walk_result r = walk_mounts();
        mutex_enter(&lfs_lock);
        if (r.found == 0 && r.skipped == 0 && mounts == writer_mounts) break;
        moved = r.moved;
    }
    lfs_writer_daemon = 0;
    lfs_writer_lid = 0;
    writer_alive = false;
    mutex_exit(&lfs_lock);
    if (vfs != nullptr) vfs_delref(vfs);
    kthread_exit(0);
}

void lfs_writerd_start(void) {
    mutex_enter(&lfs_lock);
    writer_mounts++;
    const bool start = lfs_writer_daemon == 0 && lfs_writer_lid == 0 && !writer_alive;
    if (start) writer_alive = true;
    mutex_exit(&lfs_lock);
    if (!start) return;
    if (kthread_create(kWriterPri, KTHREAD_MPSAFE, nullptr, lfs_writerd, nullptr, nullptr, "lfs_writer") != 0)
        panic("fork lfs_writer");
}
