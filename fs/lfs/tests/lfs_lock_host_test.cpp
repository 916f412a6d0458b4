// The segment lock, the writer gate, reservations, flushing and the
// writer's memory, over doubles of the segment writer: each double records
// its call (and the superblock writes stay in flight until a test completes
// them), so the order and the waiting of the lock's release can be seen.
// Threads are the host's kernel threads; time moves only when all of them
// sleep.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"
#include "host_kernel.h"
#include "host_threads.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/syncer.h"
#include "sys/vnode_if.h"
#include "tests/host/host_uvm.h"
#include "uvm/uvm_page.h"
#include "uvm/uvm_pager.h"
#include "uvm/uvm_pmap_ops.h"
#include "vfs/miscfs/genfs/genfs.h"

#include <algorithm>
#include <functional>

#include "sys/workqueue.h"
#include "ufs/tests/ffs_host_env.h"
#include "uvm/uvm_map.h"

namespace host {
void uvm_km_set_page_limit(size_t pages);
size_t uvm_km_pages_in_use();
}  // namespace host

// ---- Doubles of the neighbouring layers.
kmutex_t lfs_lock;
kcondvar_t locked_queue_cv;
kcondvar_t lfs_writing_cv;
struct lfs_stats_counters lfs_stats;
int lfs_dostats = 1;
int lfs_writer_daemon;
int lfs_allclean_wakeup;

namespace {
std::vector<std::string> calls;
std::vector<int32_t> superblocks;  // addresses written
std::vector<uint32_t> cleaned;
int segwrites;
int sb_in_flight;
struct lfs_cleaner_info cleaner_info;
std::vector<uint32_t> must_clean_seen;  // cleaner flags at each forced sync
int (*segwrite_hook)(struct mount*, int);
}  // namespace

namespace {
union {
    struct lfs_summary sum;
    uint8_t bytes[1024];
} summary;
union {
    struct lfs_finfo fi;
    uint8_t bytes[512];
} finfo;
int32_t seg_room = 1 << 20;  // bytes the next partial segment holds
struct gathered {
    struct buf* bp;
    int64_t lbn;
    int bytes;
};
std::vector<gathered> gathered_bufs;
std::vector<int64_t> holes;  // logical blocks the map answers -1 for
int map_run_max = 15;        // where the map's runs end regardless (the direct pointers' end)
}  // namespace

int lfs_initseg(struct lfs_fs* fs) {
    fs->seg_state->bpp[0] = nullptr;
    fs->seg_state->cbpp = fs->seg_state->bpp + 1;
    fs->seg_state->segsum = &summary.sum;
    fs->seg_state->fip = &finfo.fi;
    fs->seg_state->seg_bytes_left = seg_room;
    fs->seg_state->sum_bytes_left = 900;
    fs->seg_state->prev_pseg = fs->sb.last_pseg;
    fs->sb.last_pseg = fs->sb.log_offset;
    fs->sb.log_offset += static_cast<int32_t>(fs->sb.summary_size >> fs->sb.frag_shift);
    return 0;
}
void lfs_freebuf(struct lfs_fs*, struct buf*) {}
void (*writeseg_hook)(struct lfs_segment_state*);
int lfs_writeseg(struct lfs_fs*, struct lfs_segment_state* sp) {
    calls.push_back("writeseg");
    if (writeseg_hook != nullptr) writeseg_hook(sp);
    sp->seg_bytes_left = 1 << 20;  // the next partial segment
    sp->sum_bytes_left = 900;
    return 0;
}
// Like the writer's: the write counts in io_count until it completes.
void lfs_writesuper(struct lfs_fs* fs, lfs_daddr_t daddr) {
    superblocks.push_back(daddr);
    mutex_enter(&lfs_lock);
    fs->io_count++;
    sb_in_flight++;
    mutex_exit(&lfs_lock);
}
void lfs_flush_disk_cache(struct lfs_fs*) {}
int lfs_do_segclean(struct lfs_fs*, unsigned long segnum) {
    cleaned.push_back(static_cast<uint32_t>(segnum));
    return 0;
}
void lfs_sync_cleaner_info(struct lfs_fs*, bool force) {
    if (force) must_clean_seen.push_back(cleaner_info.flags);
}
struct lfs_cleaner_info* lfs_cleaner_info_get(struct lfs_fs*, struct buf** bpp) {
    *bpp = nullptr;
    return &cleaner_info;
}
void lfs_cleaner_info_put(struct lfs_fs*, struct buf*) {}
int lfs_segwrite(struct mount* mp, int flags) {
    segwrites++;
    calls.push_back("segwrite");
    return segwrite_hook != nullptr ? segwrite_hook(mp, flags) : 0;
}
int lfs_flush_dirops(struct lfs_fs*) {
    calls.push_back("flush_dirops");
    return 0;
}

// The page writer's neighbours: block mapping, the gathering and the
// finfo records, all recorded and otherwise empty.
void lfs_updatemeta(struct lfs_segment_state*) { calls.push_back("updatemeta"); }
void lfs_acquire_finfo(struct lfs_fs*, uint32_t, int32_t) { calls.push_back("acquire_finfo"); }
void lfs_release_finfo(struct lfs_fs*) { calls.push_back("release_finfo"); }
int lfs_gather(struct lfs_fs*, struct lfs_segment_state*, struct vnode*, bool (*)(struct lfs_fs*, struct buf*)) {
    calls.push_back("gather");
    return 0;
}
// Takes the buffer into the partial segment and counts its write in
// flight, as the writer does.
int lfs_gatherblock(struct lfs_segment_state* sp, struct buf* bp, kmutex_t*) {
    calls.push_back("gather " + std::to_string(bp->b_lblkno) + " " + std::to_string(bp->b_bcount));
    gathered_bufs.push_back({bp, bp->b_lblkno, bp->b_bcount});
    sp->seg_bytes_left -= bp->b_bcount;
    mutex_enter(bp->b_vp->v_interlock);
    bp->b_vp->v_numoutput++;
    mutex_exit(bp->b_vp->v_interlock);
    return 0;
}
bool lfs_match_indir(struct lfs_fs*, struct buf*) { return false; }
bool lfs_match_dindir(struct lfs_fs*, struct buf*) { return false; }
bool lfs_match_tindir(struct lfs_fs*, struct buf*) { return false; }
bool lfs_issequential_hole(const struct lfs_fs*, int64_t, int64_t) { return true; }
// Every block is mapped, contiguous up to the next hole.
int ulfs_bmaparray(struct vnode*, int64_t bn, int64_t* bnp, struct ulfs_indir*, int*, int* runp,
                   ulfs_issequential_fn) {
    for (int64_t h : holes)
        if (h == bn) {
            *bnp = LFS_UNASSIGNED;
            *runp = 0;
            return 0;
        }
    *bnp = 1000 + bn;
    int run = 0;
    while (run < map_run_max && std::find(holes.begin(), holes.end(), bn + run + 1) == holes.end()) run++;
    *runp = run;
    return 0;
}
void lfs_gop_size(struct vnode* vp, off_t size, off_t* eobp, int) {
    const off_t bs = off_t{1} << vp->v_mount->mnt_fs_bshift;
    *eobp = (size + bs - 1) & ~(bs - 1);
}

namespace {

void lfs_callback_double(struct buf*) {}

// Completes one superblock write as its completion would.
void complete_superblock(struct lfs_fs* fs) {
    mutex_enter(&lfs_lock);
    ASSERT_GT(sb_in_flight, 0);
    sb_in_flight--;
    fs->io_count--;
    wakeup(&fs->io_count);
    mutex_exit(&lfs_lock);
}

struct LfsLock : ::testing::Test {
    struct lfs_fs* fs = nullptr;
    struct mount mnt {};
    struct vnode ifile {};
    struct vnode file {};  // a file being written
    kmutex_t file_interlock;
    struct lfs_inode file_inode {};
    uint32_t flags0[8] = {};
    uint32_t flags1[8] = {};
    u_long saved_lowater = 0;

    static void SetUpTestSuite() {
        static bool once;
        if (once) return;
        once = true;
        mutex_init(&lfs_lock, MUTEX_DEFAULT, SPL_NONE);
        cv_init(&locked_queue_cv, "lfsbuf");
        cv_init(&lfs_writing_cv, "lfsflush");
    }
    void SetUp() override {
        calls.clear();
        superblocks.clear();
        cleaned.clear();
        must_clean_seen.clear();
        segwrites = 0;
        sb_in_flight = 0;
        segwrite_hook = nullptr;
        memset(&cleaner_info, 0, sizeof cleaner_info);
        host::trace.clear();
        fs = static_cast<struct lfs_fs*>(kmem_zalloc(sizeof *fs, KM_SLEEPOK));
        struct lfs_superblock* sb = &fs->sb;
        sb->version = 2;
        sb->block_size = 8192;
        sb->block_shift = 13;
        sb->frag_size = 1024;
        sb->frag_shift = 10;
        sb->summary_size = 1024;
        sb->seg_size = 1u << 20;
        sb->seg_count = 8;
        sb->inodes_per_block = 64;
        sb->seg_table_blocks = 1;
        sb->clean_segs = 6;
        sb->reserved_segs = 2;
        sb->avail_frags = 4000;
        sb->sb_addrs[0] = 16;
        sb->sb_addrs[1] = 9000;
        fs->seg_flags[0] = flags0;
        fs->seg_flags[1] = flags1;
        ifile.v_mount = &mnt;
        fs->ifile_vnode = &ifile;
        saved_lowater = bufmem_lowater;
        bufmem_lowater = 8u << 20;  // wait limit 3 MiB - 40 KiB: the buffer counts decide
        lfs_paging_queue(fs->paging_chain).init();
        lfs_dirop_queue(fs->dirop_chain).init();
        rw_init(&fs->frag_lock);
        lfs_setup_resblks(fs);
        mutex_init(&file_interlock, MUTEX_DEFAULT, SPL_NONE);
        file.v_uobj.vmobjlock = &file_interlock;
        file.v_mount = &mnt;
        file_inode.i_lfs = fs;
        file_inode.i_vnode = &file;
        file.v_data = &file_inode;
    }
    void TearDown() override {
        bufmem_lowater = saved_lowater;
        lfs_free_resblks(fs);
        kmem_free(fs, sizeof *fs);
        fs = nullptr;
    }
    uint32_t depth() {
        mutex_enter(&lfs_lock);
        const uint32_t d = fs->seglock_depth;
        mutex_exit(&lfs_lock);
        return d;
    }
};

// A kernel thread that runs a body as LWP `lid` of the process.
struct worker {
    std::function<void()> body;
    int lid;
    bool done = false;
    static void run(void* v) {
        auto* w = static_cast<worker*>(v);
        curlwp->l_lid = w->lid;
        w->body();
        w->done = true;
    }
    void start(const char* name) { (void)host::thread_start(name, run, this, 100); }
};

TEST_F(LfsLock, HolderNestsAndAnotherLwpOfTheProcessWaits) {
    worker a{[&] {
        ASSERT_EQ(lfs_seglock(fs, 0), 0);
        ASSERT_EQ(lfs_seglock(fs, SEGW_PROTECT), 0);  // the same LWP nests
        host::trace.push_back("a holds " + std::to_string(fs->seglock_depth));
        mutex_enter(&lfs_lock);
        (void)mtsleep(&flags0, 17, "test", 0, &lfs_lock);  // hold it until told
        mutex_exit(&lfs_lock);
        lfs_segunlock(fs);
        host::trace.push_back("a depth 1");
        lfs_segunlock(fs);
    }, 7};
    worker b{[&] {
        EXPECT_EQ(lfs_seglock(fs, SEGW_PAGEDAEMON), EWOULDBLOCK);  // the page daemon never waits
        host::trace.push_back("b waits");
        ASSERT_EQ(lfs_seglock(fs, 0), 0);
        host::trace.push_back("b holds");
        lfs_segunlock(fs);
    }, 8};
    a.start("a");
    host::run_ready();
    b.start("b");
    host::run_ready();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"a holds 2", "b waits"}));
    EXPECT_FALSE(b.done);
    wakeup(&flags0);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"a holds 2", "b waits", "a depth 1", "b holds"}));
    EXPECT_EQ(depth(), 0u);
    EXPECT_EQ(fs->io_count, 0u) << "each holder's own count is dropped at its release";
}

TEST_F(LfsLock, UnlockingAFreeLockStops) {
    HOST_EXPECT_PANIC(lfs_segunlock(fs), "Seglock not held");
}

// A nested SEGW_SYNC makes the outermost release wait for the synchronous
// writes, although the first acquisition was asynchronous.
TEST_F(LfsLock, NestedSyncMakesTheOutermostReleaseWait) {
    struct lfs_segment_state* sp = nullptr;
    worker w{[&] {
        ASSERT_EQ(lfs_seglock(fs, 0), 0);
        ASSERT_EQ(lfs_seglock(fs, SEGW_SYNC), 0);
        sp = fs->seg_state;
        EXPECT_EQ(sp->seg_flags, SEGW_SYNC);
        mutex_enter(&lfs_lock);
        sp->seg_iocount = 1;  // one synchronous cluster still on its way
        mutex_exit(&lfs_lock);
        lfs_segunlock(fs);
        host::trace.push_back("inner released");
        lfs_segunlock(fs);
        host::trace.push_back("outer released");
    }, 3};
    w.start("w");
    host::run_ready();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"inner released"}));
    EXPECT_EQ(depth(), 0u) << "the lock itself is free while the holder waits for its writes";
    mutex_enter(&lfs_lock);
    sp->seg_iocount = 0;
    wakeup(&sp->seg_iocount);
    mutex_exit(&lfs_lock);
    host::run_all();
    EXPECT_TRUE(w.done);
    EXPECT_TRUE(superblocks.empty()) << "no checkpoint, no superblock";
}

// A checkpoint without sync writes only the copy that becomes active and
// flips active_sb; a synchronous one writes both, the active one first.
TEST_F(LfsLock, CheckpointsAlternateTheSuperblocks) {
    fs->active_sb = 0;
    fs->sb.log_offset = 500;
    fs->sb.last_pseg = 480;  // the last partial segment written
    ASSERT_EQ(lfs_seglock(fs, SEGW_CHECKPOINT), 0);
    lfs_segunlock(fs);
    EXPECT_EQ(superblocks, (std::vector<int32_t>{9000}));
    EXPECT_EQ(fs->active_sb, 1);
    // The summary-only partial segment the release drops is not named.
    EXPECT_EQ(fs->sb.log_offset, 500);
    EXPECT_EQ(fs->sb.last_pseg, 480);
    complete_superblock(fs);
    ASSERT_EQ(lfs_seglock(fs, SEGW_CHECKPOINT), 0);
    lfs_segunlock(fs);
    EXPECT_EQ(superblocks, (std::vector<int32_t>{9000, 16}));
    EXPECT_EQ(fs->active_sb, 0);
    complete_superblock(fs);

    superblocks.clear();
    worker w{[&] {
        ASSERT_EQ(lfs_seglock(fs, SEGW_CHECKPOINT | SEGW_SYNC), 0);
        lfs_segunlock(fs);
    }, 2};
    w.start("sync");
    host::run_ready();
    EXPECT_EQ(superblocks, (std::vector<int32_t>{16, 9000}));
    complete_superblock(fs);
    complete_superblock(fs);
    host::run_all();
    EXPECT_TRUE(w.done);
}

// The mount does not roll the log forward, so a synchronous checkpoint
// (fsync, sync) may return only once both superblocks are on disk.
TEST_F(LfsLock, SyncCheckpointReturnsOnlyAfterBothSuperblocks) {
    worker w{[&] {
        ASSERT_EQ(lfs_seglock(fs, SEGW_CHECKPOINT | SEGW_SYNC), 0);
        lfs_segunlock(fs);
        host::trace.push_back("returned");
    }, 2};
    w.start("fsync");
    host::run_ready();
    ASSERT_EQ(superblocks.size(), 2u);
    EXPECT_TRUE(host::trace.empty());
    complete_superblock(fs);
    host::run_ready();
    EXPECT_TRUE(host::trace.empty()) << "one superblock on disk is not enough";
    EXPECT_NE(depth(), 0u) << "no other writer starts meanwhile";
    complete_superblock(fs);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"returned"}));
    EXPECT_EQ(depth(), 0u);
}

TEST_F(LfsLock, CheckpointCleansSegmentsEmptyInBothArrays) {
    struct Case {
        uint32_t f0, f1;
        bool cleaned;
    } cases[] = {
        {SEGUSE_DIRTY | SEGUSE_EMPTY, SEGUSE_DIRTY | SEGUSE_EMPTY, true},
        {SEGUSE_DIRTY | SEGUSE_EMPTY | SEGUSE_SUPERBLOCK, SEGUSE_DIRTY | SEGUSE_EMPTY, true},
        {SEGUSE_DIRTY | SEGUSE_EMPTY, SEGUSE_DIRTY | SEGUSE_EMPTY | SEGUSE_ACTIVE, false},
        {SEGUSE_DIRTY | SEGUSE_EMPTY | SEGUSE_ACTIVE, SEGUSE_DIRTY | SEGUSE_EMPTY, false},
        {SEGUSE_DIRTY, SEGUSE_DIRTY | SEGUSE_EMPTY, false},
        {SEGUSE_EMPTY, SEGUSE_EMPTY, false},
    };
    for (uint32_t i = 0; i < 6; i++) {
        flags0[i] = cases[i].f0;
        flags1[i] = cases[i].f1;
    }
    fs->active_sb = 0;
    ASSERT_EQ(lfs_seglock(fs, SEGW_CHECKPOINT), 0);
    lfs_segunlock(fs);
    complete_superblock(fs);
    std::vector<uint32_t> want;
    for (uint32_t i = 0; i < 6; i++)
        if (cases[i].cleaned) want.push_back(i);
    EXPECT_EQ(cleaned, want);
    for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(flags1[i], cases[i].f0) << i << ": the arrays agree afterwards";

    // While the file system is being unmounted nothing is cleaned.
    cleaned.clear();
    for (uint32_t i = 0; i < 6; i++) flags0[i] = flags1[i] = SEGUSE_DIRTY | SEGUSE_EMPTY;
    mnt.mnt_iflag = IMNT_UNMOUNT;
    ASSERT_EQ(lfs_seglock(fs, SEGW_CHECKPOINT), 0);
    lfs_segunlock(fs);
    complete_superblock(fs);
    EXPECT_TRUE(cleaned.empty());
    EXPECT_EQ(superblocks.size(), 2u) << "the superblocks are still written";
}

// The outermost release ends the directory-operation status of inodes
// written since their operation finished (and only those), dropping the
// operation's reference; a protected release ends none.
TEST_F(LfsLock, ReleaseEndsFinishedDirectoryOperations) {
    struct vnode other {};
    kmutex_t other_interlock;
    mutex_init(&other_interlock, MUTEX_DEFAULT, SPL_NONE);
    other.v_uobj.vmobjlock = &other_interlock;
    struct lfs_inode other_inode {};
    struct lfs_inode_ext ext1 {}, ext2 {};
    other_inode.i_vnode = &other;
    other_inode.i_lfs = fs;
    other.v_data = &other_inode;
    file_inode.inode_ext = &ext1;
    other_inode.inode_ext = &ext2;
    struct vnode* vps[] = {&file, &other};
    for (bool protect : {true, false}) {
        mutex_enter(&lfs_lock);
        file_inode.i_state = IN_CDIROP;               // written, operation over
        other_inode.i_state = IN_CDIROP | IN_ADIROP;  // an operation still runs
        for (struct vnode* vp : vps) {
            vp->v_uflag |= VU_DIROP;
            vp->v_usecount = 2;  // the operation's reference and one more
            lfs_dirop_queue(fs->dirop_chain).insert_tail(LFS_VTOI(vp));
        }
        fs->dirop_vnodes = 2;
        lfs_dirvcount = 2;
        mutex_exit(&lfs_lock);
        ASSERT_EQ(lfs_seglock(fs, protect ? SEGW_PROTECT : 0), 0);
        lfs_segunlock(fs);
        mutex_enter(&lfs_lock);
        std::vector<struct lfs_inode*> left;
        for (struct lfs_inode* ip : lfs_dirop_queue(fs->dirop_chain)) left.push_back(ip);
        if (protect) {
            EXPECT_EQ(left.size(), 2u);
            EXPECT_EQ(file.v_usecount, 2u);
        } else {
            EXPECT_EQ(left, (std::vector<struct lfs_inode*>{&other_inode}));
            EXPECT_EQ(file.v_usecount, 1u) << "the operation's reference dropped";
            EXPECT_EQ(file.v_uflag & VU_DIROP, 0);
            EXPECT_EQ(file_inode.i_state & IN_CDIROP, 0u);
            EXPECT_EQ(fs->dirop_vnodes, 1u);
            EXPECT_EQ(lfs_dirvcount, 1u);
            EXPECT_NE(other.v_uflag & VU_DIROP, 0);
        }
        EXPECT_EQ(fs->state_flags & LFS_FINISHING_DIROPS, 0);
        for (struct lfs_inode* ip : left) lfs_dirop_queue(fs->dirop_chain).remove(ip);
        mutex_exit(&lfs_lock);
    }
    lfs_dirvcount = 0;
    file_inode.inode_ext = nullptr;
}

// relock gives the lock up entirely until the cleaner has made segments,
// showing must-clean to the cleaner only meanwhile.
TEST_F(LfsLock, RelockReleasesAndRetakesEveryLevel) {
    fs->sb.clean_segs = 1;  // below the 2 reserved
    worker w{[&] {
        for (int i = 0; i < 3; i++) ASSERT_EQ(lfs_seglock(fs, i == 0 ? SEGW_CLEAN : 0), 0);
        lfs_segunlock_relock(fs);
        host::trace.push_back("depth " + std::to_string(fs->seglock_depth));
        EXPECT_EQ(fs->seg_state->seg_flags, SEGW_CLEAN) << "the kept flags, without the added protection";
        for (int i = 0; i < 3; i++) lfs_segunlock(fs);
    }, 4};
    w.start("relock");
    host::run_ready();
    EXPECT_EQ(depth(), 0u);
    EXPECT_EQ(cleaner_info.flags & 1u, 1u);
    EXPECT_TRUE(host::trace.empty());
    mutex_enter(&lfs_lock);
    fs->sb.clean_segs = 2;
    wakeup(&fs->sb.avail_frags);
    mutex_exit(&lfs_lock);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"depth 3"}));
    EXPECT_EQ(must_clean_seen, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(calls.front(), "writeseg");
}

TEST_F(LfsLock, WriterGateWaitsForDirectoryOperations) {
    mutex_enter(&lfs_lock);
    fs->dirop_count = 1;
    mutex_exit(&lfs_lock);
    worker w{[&] {
        (void)lfs_writer_enter(fs, "lfs writer");
        host::trace.push_back("in");
        lfs_writer_leave(fs);
    }, 2};
    w.start("writer");
    host::run_ready();
    EXPECT_TRUE(host::trace.empty());
    EXPECT_EQ(fs->dirop_waiters, 1u);
    mutex_enter(&lfs_lock);
    fs->dirop_count = 0;
    wakeup(&fs->writer_count);
    mutex_exit(&lfs_lock);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"in"}));
    EXPECT_EQ(fs->writer_count, 0u);
}

TEST_F(LfsLock, CleanerIsNotWokenWhileWrapIsHeld) {
    for (int no_wrap : {0, 1}) {
        host::trace.clear();
        mutex_enter(&lfs_lock);
        fs->no_wrap = no_wrap;
        mutex_exit(&lfs_lock);
        worker w{[&] {
            const int error = tsleep(&fs->sb.next_seg, 17, "segwait", 100);
            host::trace.push_back(error == 0 ? "woken" : "timed out");
        }, 2};
        w.start("cleaner");
        host::run_ready();
        lfs_wakeup_cleaner(fs);
        host::run_all();
        EXPECT_EQ(host::trace, (std::vector<std::string>{no_wrap ? "timed out" : "woken"})) << no_wrap;
    }
}

// ---- Reservations and thresholds.

TEST_F(LfsLock, ThresholdsOfAThousandBuffers) {
    const int saved = nbuf;
    nbuf = 1000;
    EXPECT_EQ(lfs_flush_bufs(), 240u);
    EXPECT_EQ(lfs_wait_bufs(), 365u);  // 500 - 10 - 125
    nbuf = saved;
}

TEST_F(LfsLock, FitsCountsTheWritersOverhead) {
    // 1 summary fragment + (ceil((0 + 1) / 64) + 1 table block + 1) blocks
    // of 8 fragments = 25 fragments beyond the request.
    fs->sb.avail_frags = 100;
    EXPECT_TRUE(lfs_fits(fs, 74));
    EXPECT_FALSE(lfs_fits(fs, 75));
    fs->sb.uncommitted_inodes = 64;  // one more inode block
    EXPECT_FALSE(lfs_fits(fs, 74));
    EXPECT_TRUE(lfs_fits(fs, 66));
}

// Space for the writer's own blocks: the cleaner's writes always pass,
// anyone else waits (waking the cleaner) until the space is there.
TEST_F(LfsLock, AvailwaitLetsCleanerWritesThroughAndHoldsOthers) {
    fs->sb.avail_frags = 30;  // 25 of overhead: 4 fragments fit, 10 do not
    EXPECT_EQ(lfs_availwait(fs, 4), 0);
    worker cleaner{[&] {
        ASSERT_EQ(lfs_seglock(fs, SEGW_CLEAN), 0);
        EXPECT_EQ(lfs_availwait(fs, 10), 0);
        host::trace.push_back("cleaner passed");
        lfs_segunlock(fs);
    }, 2};
    cleaner.start("cleaner");
    host::run_ready();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"cleaner passed"}));
    worker writer{[&] {
        EXPECT_EQ(lfs_availwait(fs, 10), 0);
        host::trace.push_back("writer passed");
    }, 3};
    worker woken{[&] {
        (void)tsleep(&fs->sb.next_seg, 17, "segwait", 0);
        host::trace.push_back("cleaner woken");
    }, 4};
    woken.start("segwait");
    host::run_ready();
    writer.start("writer");
    host::run_ready();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"cleaner passed", "cleaner woken"}));
    mutex_enter(&lfs_lock);
    fs->sb.avail_frags = 100;  // the cleaner freed a segment
    wakeup(&fs->sb.avail_frags);
    mutex_exit(&lfs_lock);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"cleaner passed", "cleaner woken", "writer passed"}));
}

TEST_F(LfsLock, ReturningAReservationNeverWaitsAndWakesWaiters) {
    const int saved = nbuf;
    nbuf = 1000;  // wait limit 365 buffers
    ASSERT_EQ(lfs_reserve(fs, &file, nullptr, 0), 0);
    mutex_enter(&lfs_lock);
    locked_queue_rcount = 360;
    locked_queue_rbytes = 360 << 10;
    mutex_exit(&lfs_lock);
    worker w{[&] {
        EXPECT_EQ(lfs_reserve(fs, &file, nullptr, 10), 0);
        host::trace.push_back("reserved");
    }, 2};
    w.start("writer");
    host::run_ready();
    EXPECT_TRUE(host::trace.empty());
    EXPECT_EQ(locked_queue_waiters, 1);
    EXPECT_EQ(lfs_reserve(fs, &file, nullptr, -20), 0);  // the test thread never waits
    host::run_ready();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"reserved"})) << "woken at once, not by its time-out";
    host::run_all();
    EXPECT_EQ(locked_queue_rcount, 350);
    EXPECT_EQ(locked_queue_rbytes, 350 << 10);
    EXPECT_EQ(fs->reserved_avail, -10);
    mutex_enter(&lfs_lock);
    locked_queue_rcount = 0;
    locked_queue_rbytes = 0;
    mutex_exit(&lfs_lock);
    nbuf = saved;
}

// One operation's reservation above the wait limit can never fit beside
// others, and the locked blocks of the ifile leave only at a checkpoint,
// which the reservation's flush does not ask for: it waits only while
// another reservation is out.
TEST_F(LfsLock, ReservationLargerThanTheLimitWaitsOnlyForOtherReservations) {
    const int saved = nbuf;
    nbuf = 100;  // wait limit (50 - 10 - 12) = 28 buffers
    struct buf b {};
    b.b_bufsize = 1024;
    lfs_locked_queue_join(&b);  // a dirty ifile block, say
    for (bool other_reservation : {false, true}) {
        host::trace.clear();
        if (other_reservation) {
            EXPECT_EQ(lfs_reserve(fs, &file, nullptr, 10), 0);
        }
        worker w{[&] {
            EXPECT_EQ(lfs_reserve(fs, &file, nullptr, 40), 0);
            host::trace.push_back("reserved");
        }, 2};
        w.start("big");
        host::run_ready();
        if (other_reservation) {
            EXPECT_TRUE(host::trace.empty());
            EXPECT_EQ(lfs_reserve(fs, &file, nullptr, -10), 0);
            host::run_ready();
        }
        EXPECT_EQ(host::trace, (std::vector<std::string>{"reserved"})) << other_reservation;
        if (!w.done) {
            nbuf = 1000;  // lets a writer held forever through at its next time-out
            host::clock_advance(2 * hz + 1);
            host::run_ready();
            nbuf = 100;
        }
        ASSERT_TRUE(w.done);
        EXPECT_EQ(lfs_reserve(fs, &file, nullptr, -40), 0);
    }
    lfs_locked_queue_leave(&b);
    EXPECT_EQ(locked_queue_rcount, 0);
    nbuf = saved;
}

// A flood of writers over the wait limit: each blocks in timed waits
// (starting flushes) until room is returned, and a thread that reserves
// nothing keeps running meanwhile.
TEST_F(LfsLock, FloodOfWritersWaitsWhileAHeartbeatRuns) {
    const int saved = nbuf;
    nbuf = 200;  // wait limit (100 - 10 - 25) = 65 buffers
    constexpr int kWriters = 8;
    const uint32_t flushes0 = lfs_stats.write_exceeded;
    int beats = 0;
    bool stop = false;
    int reserved = 0;
    worker heart{[&] {
        while (!stop) {
            beats++;
            (void)kpause("beat", false, hz / 10, nullptr);
        }
    }, 99};
    heart.start("heartbeat");
    std::vector<worker> writers;
    writers.reserve(kWriters);
    for (int i = 0; i < kWriters; i++) {
        writers.push_back(worker{[&] {
            ASSERT_EQ(lfs_reserve(fs, &file, nullptr, 20), 0);
            reserved++;
        }, 10 + i});
    }
    for (worker& w : writers) w.start("writer");
    // Give the blocked writers a few of their 2-second time-outs.
    for (int t = 0; t < 5 * hz && reserved < 3; t++) host::clock_advance(1), host::run_ready();
    EXPECT_EQ(reserved, 3) << "three fit under 65, the rest wait";
    const int beats_blocked = beats;
    for (int t = 0; t < 5 * hz; t++) host::clock_advance(1), host::run_ready();
    EXPECT_GT(beats, beats_blocked + 20) << "the heartbeat is not starved by the waiting writers";
    EXPECT_GT(lfs_stats.write_exceeded, flushes0) << "waiting writers start flushes";
    while (reserved < kWriters) {
        EXPECT_EQ(lfs_reserve(fs, &file, nullptr, -20), 0);
        host::run_ready();
    }
    stop = true;
    host::run_all();
    EXPECT_EQ(reserved, kWriters);
    mutex_enter(&lfs_lock);
    locked_queue_rcount = 0;
    locked_queue_rbytes = 0;
    fs->reserved_avail = 0;
    mutex_exit(&lfs_lock);
    nbuf = saved;
}

// While a flush runs, an asynchronous caller gives up at once and a
// synchronous one waits for it to end, then flushes itself.
TEST_F(LfsLock, OnlyOneFlushRunsAndSyncCallersWaitForIt) {
    mutex_enter(&lfs_lock);
    lfs_writing = 1;  // somebody's flush
    mutex_exit(&lfs_lock);
    worker async{[&] {
        mutex_enter(&lfs_lock);
        lfs_flush(fs, 0, false);
        mutex_exit(&lfs_lock);
        host::trace.push_back("async returned");
    }, 3};
    worker sync{[&] {
        mutex_enter(&lfs_lock);
        lfs_flush(fs, SEGW_SYNC, false);
        host::trace.push_back(lfs_writing == 0 ? "sync returned" : "sync returned with the flag set");
        mutex_exit(&lfs_lock);
    }, 4};
    async.start("async");
    sync.start("sync");
    host::run_ready();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"async returned"}));
    EXPECT_FALSE(sync.done);
    mutex_enter(&lfs_lock);
    lfs_writing = 0;
    cv_broadcast(&lfs_writing_cv);
    mutex_exit(&lfs_lock);
    host::run_all();
    EXPECT_EQ(host::trace, (std::vector<std::string>{"async returned", "sync returned"}));
    EXPECT_EQ(lfs_stats.write_exceeded >= 2, true);
}

// The ifile and a thread inside a directory operation never wait in
// lfs_check, whatever the queue holds, and take no lock for it.
TEST_F(LfsLock, CheckPassesTheIfileAndDirectoryOperationsAtOnce) {
    struct lfs_inode ifile_inode {};
    ifile_inode.i_lfs = fs;
    ifile.v_data = &ifile_inode;
    file_inode.i_state = IN_ADIROP;
    const int saved = nbuf;
    nbuf = 100;
    mutex_enter(&lfs_lock);
    locked_queue_count = 1000;  // far over every limit
    fs->dirop_count = 1;
    for (struct vnode* vp : {&ifile, &file}) EXPECT_EQ(lfs_check(vp, 0, 0), 0);  // taking the lock would stop
    locked_queue_count = 0;
    fs->dirop_count = 0;
    mutex_exit(&lfs_lock);
    EXPECT_EQ(segwrites, 0);
    nbuf = saved;
    file_inode.i_state = 0;
    ifile.v_data = nullptr;
}

// Only cached blocks count on the locked queue; the writer's own buffers
// (with a completion routine) carry the flag without counting.
TEST_F(LfsLock, LockedQueueCountsCachedBlocksOnce) {
    struct Case {
        bool writer_owned, already_locked;
        int joined;  // the count's change on joining
    } cases[] = {{false, false, 1}, {false, true, 0}, {true, false, 0}, {true, true, 0}};
    for (const Case& c : cases) {
        struct buf b {};
        b.b_bufsize = 8192;
        b.b_iodone = c.writer_owned ? lfs_callback_double : nullptr;
        b.b_flags = c.already_locked ? B_LOCKED : 0;
        const int n0 = locked_queue_count;
        const long bytes0 = locked_queue_bytes;
        lfs_locked_queue_join(&b);
        EXPECT_NE(b.b_flags & B_LOCKED, 0u);
        EXPECT_EQ(locked_queue_count - n0, c.joined) << c.writer_owned << c.already_locked;
        EXPECT_EQ(locked_queue_bytes - bytes0, c.joined * 8192L);
        lfs_locked_queue_leave(&b);
        EXPECT_EQ(b.b_flags & B_LOCKED, 0u);
        EXPECT_EQ(locked_queue_count, n0 - (c.already_locked && !c.writer_owned ? 1 : 0));
        mutex_enter(&lfs_lock);
        locked_queue_count = n0;
        locked_queue_bytes = bytes0;
        mutex_exit(&lfs_lock);
    }
}

// Writes to a read-only (or cleanly unmounted) file system are dropped.
TEST_F(LfsLock, ReadOnlyDropsWritesWithEROFS) {
    for (bool read_only : {true, false}) {
        fs->read_only = read_only;
        fs->sb.persistent_flags = read_only ? 0 : LFS_PF_CLEAN;
        struct buf b {};
        struct buf* bp = &b;
        buf_init(bp);
        bp->b_vp = &file;
        bp->b_objlock = file.v_interlock;
        bp->b_iodone = lfs_callback_double;  // writer-owned: only unbusied
        bp->b_cflags = BC_BUSY;
        bp->b_oflags = BO_DELWRI;
        bp->b_bcount = bp->b_bufsize = 8192;
        const int32_t avail = fs->sb.avail_frags;
        EXPECT_EQ(lfs_bwrite_ext(bp, 0), read_only ? EROFS : 0);
        EXPECT_EQ(bp->b_oflags & BO_DELWRI, 0u);
        EXPECT_NE(bp->b_flags & B_READ, 0u);
        EXPECT_EQ(bp->b_cflags & BC_BUSY, 0u);
        EXPECT_EQ(fs->sb.avail_frags, avail) << "nothing charged";
        EXPECT_EQ(file_inode.i_state & IN_MODIFIED, 0u);
        buf_destroy(bp);
    }
    fs->read_only = 0;
    fs->sb.persistent_flags = 0;
}

// ---- Writer memory.

TEST_F(LfsLock, ReserveBlocksOfEachKind) {
    struct Kind {
        int kind, count, size;
    } kinds[] = {
        {LFS_BUF_SUMMARY, 2, 1024}, {LFS_BUF_SUPERBLOCK, 1, 8192}, {LFS_BUF_IBLOCK, 16, 8192},
        {LFS_BUF_CLUSTER, 16, 65536}, {LFS_BUF_CLEAN, 0, 0},     {LFS_BUF_BLKIOV, 1, 2621440},
    };
    int first = 0;
    for (const Kind& k : kinds) {
        EXPECT_EQ(lfs_res_qty[k.kind], k.count);
        for (int i = 0; i < k.count; i++) EXPECT_EQ(fs->reserve_blocks[first + i].size, k.size) << k.kind;
        first += k.count;
    }
    EXPECT_EQ(first, LFS_N_RESBLKS);
}

TEST_F(LfsLock, ExhaustedHeapLendsReserveBlocksAndWaitsForThem) {
    // Memory the heap cannot give without waiting: the cluster kind's 16
    // reserve blocks, then a wait until one is returned.
    host::uvm_km_set_page_limit(host::uvm_km_pages_in_use());
    void* got[16];
    for (void*& p : got) {
        p = lfs_malloc(fs, 65536, LFS_BUF_CLUSTER);
        ASSERT_NE(p, nullptr);
    }
    for (int i = 0; i < 16; i++) EXPECT_EQ(got[i], fs->reserve_blocks[2 + 1 + 16 + i].p);
    void* late = nullptr;
    worker w{[&] { late = lfs_malloc(fs, 65536, LFS_BUF_CLUSTER); }, 2};
    w.start("cluster");
    host::run_ready();
    EXPECT_EQ(late, nullptr) << "sleeps: every cluster reserve is in use";
    lfs_free(fs, got[5], LFS_BUF_CLUSTER);
    host::run_all();
    EXPECT_EQ(late, got[5]);
    host::uvm_km_set_page_limit(SIZE_MAX);
    for (int i = 0; i < 16; i++) lfs_free(fs, i == 5 ? late : got[i], LFS_BUF_UNKNOWN);
    for (int i = 0; i < LFS_N_RESBLKS; i++) EXPECT_FALSE(fs->reserve_blocks[i].inuse);
    // Heap memory goes back to the heap.
    void* heap = lfs_malloc(fs, 100, LFS_BUF_SUMMARY);
    for (int i = 0; i < LFS_N_RESBLKS; i++) EXPECT_NE(heap, fs->reserve_blocks[i].p);
    lfs_free(fs, heap, LFS_BUF_SUMMARY);
}

TEST_F(LfsLock, LargeKindsLendTheirReserveBeforeTheHeap) {
    // The heap has room, yet a superblock image and a cluster come from
    // their reserve blocks; the one superblock block out, the heap's next.
    void* sb1 = lfs_malloc(fs, LFS_SBPAD, LFS_BUF_SUPERBLOCK);
    void* sb2 = lfs_malloc(fs, LFS_SBPAD, LFS_BUF_SUPERBLOCK);
    void* cl = lfs_malloc(fs, 65536, LFS_BUF_CLUSTER);
    EXPECT_EQ(sb1, fs->reserve_blocks[2].p);
    EXPECT_EQ(cl, fs->reserve_blocks[2 + 1 + 16].p);
    ASSERT_NE(sb2, nullptr);
    for (int i = 0; i < LFS_N_RESBLKS; i++) EXPECT_NE(sb2, fs->reserve_blocks[i].p);
    for (void* p : {sb1, sb2, cl}) lfs_free(fs, p, LFS_BUF_UNKNOWN);
    for (int i = 0; i < LFS_N_RESBLKS; i++) EXPECT_FALSE(fs->reserve_blocks[i].inuse);
    EXPECT_EQ(lfs_malloc(fs, LFS_SBPAD, LFS_BUF_SUPERBLOCK), sb1) << "given back, lent again";
    lfs_free(fs, sb1, LFS_BUF_SUPERBLOCK);
}

TEST_F(LfsLock, CleanerCopiesReuseKeptBlocksAndOverflowToTheHeap) {
    // 1 MiB segments of 8 KiB blocks: a segment's worth kept.
    ASSERT_EQ(fs->clean_nblocks, 128);
    std::vector<void*> kept;
    for (int i = 0; i < fs->clean_nblocks; i++) kept.push_back(lfs_malloc(fs, 8192, LFS_BUF_CLEAN));
    for (size_t i = 0; i < kept.size(); i++) {
        ASSERT_NE(kept[i], nullptr);
        for (size_t j = 0; j < i; j++) ASSERT_NE(kept[i], kept[j]) << "handed out twice";
    }
    auto is_kept = [&](void* p) { return std::find(kept.begin(), kept.end(), p) != kept.end(); };
    void* extra = lfs_malloc(fs, 8192, LFS_BUF_CLEAN);  // every kept block is out
    EXPECT_FALSE(is_kept(extra));
    lfs_free(fs, kept[7], LFS_BUF_UNKNOWN);
    lfs_free(fs, extra, LFS_BUF_UNKNOWN);
    void* big = lfs_malloc(fs, 16384, LFS_BUF_CLEAN);  // more than a block: never a kept one
    EXPECT_FALSE(is_kept(big));
    lfs_free(fs, big, LFS_BUF_UNKNOWN);
    EXPECT_EQ(lfs_malloc(fs, 3072, LFS_BUF_CLEAN), kept[7]) << "a fragment takes the block given back";
    const size_t pages = host::uvm_km_pages_in_use();
    for (void* p : kept) lfs_free(fs, p, LFS_BUF_UNKNOWN);
    EXPECT_EQ(host::uvm_km_pages_in_use(), pages) << "kept blocks stay with the mount";
    for (int i = 0; i < fs->clean_nblocks; i++) EXPECT_FALSE(fs->clean_blocks[i].inuse);
    void* again = lfs_malloc(fs, 8192, LFS_BUF_CLEAN);
    EXPECT_TRUE(is_kept(again));
    lfs_free(fs, again, LFS_BUF_CLEAN);
}

// ---- Page writing, over the real page layer and the generic page
// cleaner; the page-write callback records the runs it is handed and
// cleans them as a finished write would.

struct run {
    off_t off;
    int npages;
};
std::vector<run> runs;

int record_write(struct vnode*, struct vm_page** pgs, int npages, int) {
    runs.push_back({static_cast<off_t>(pgs[0]->offset), npages});
    for (int i = 0; i < npages; i++) pgs[i]->flags |= PG_CLEAN;
    mutex_enter(&uvm_pageqlock);
    uvm_page_unbusy(pgs, npages);
    mutex_exit(&uvm_pageqlock);
    return 0;
}

const struct genfsops record_genfsops = {lfs_gop_size, nullptr, record_write, nullptr};

// As the log writer does, the pages of a run stay busy, taken into the
// partial segment, until that partial segment is written.
std::vector<struct vm_page*> held;

int hold_write(struct vnode* vp, struct vm_page** pgs, int npages, int) {
    runs.push_back({static_cast<off_t>(pgs[0]->offset), npages});
    for (int i = 0; i < npages; i++) held.push_back(pgs[i]);
    struct lfs_segment_state* sp = LFS_VTOI(vp)->i_lfs->seg_state;
    *sp->cbpp++ = nullptr;
    return 0;
}

void write_held(struct lfs_segment_state* sp) {
    sp->cbpp = sp->bpp + 1;
    mutex_enter(&uvm_pageqlock);
    for (struct vm_page* pg : held) {
        pg->flags |= PG_CLEAN;
        uvm_page_unbusy(&pg, 1);
    }
    mutex_exit(&uvm_pageqlock);
    held.clear();
}

const struct genfsops hold_genfsops = {lfs_gop_size, nullptr, hold_write, nullptr};

struct LfsPages : LfsLock {
    struct workqueue* wq = nullptr;
    struct lfs_inode_ext ext {};
    struct vm_page* pages[32] = {};
    int npages = 0;

    void SetUp() override {
        LfsLock::SetUp();
        runs.clear();
        host::uvm_reset();
        host::uvm_pmap_standin(true);
        uvm = {};
        uvmexp = {};
        memset(vm_physmem, 0, sizeof vm_physmem);
        vm_nphysseg = 0;
        virtual_space_start = virtual_space_end = 0;
        uvm_maxkaddr = 0;
        uvm_setpagesize();
        uvm_page_physload(0x1000, 0x1100, 0x1000, 0x1100, 0);
        vaddr_t s = 0, e = 0;
        uvm_page_init(&s, &e);
        vn_initialize_syncerd();  // the wheel dirty vnodes join
        emergva = 0;
        emerg_ncolors = 0;
        emerginuse = false;
        if (uvm_map_entry_cache == nullptr) uvm_map_init_caches();
        ffs_test::pager_init();
        ffs_test::pager_windows_up();
        static bool bufs_up;
        if (!bufs_up) {
            bufs_up = true;
            bufinit();  // the I/O buffers of page runs
        }
        ASSERT_EQ(workqueue_create(&wq, "aiodoned", uvm_aiodone_worker, nullptr, 125, SPL_NONE, WQ_MPSAFE), 0);
        uvm.aiodone_queue = wq;
        gathered_bufs.clear();
        holes.clear();
        held.clear();
        writeseg_hook = nullptr;
        map_run_max = 15;
        seg_room = 1 << 20;
        // A regular file of 16 KiB blocks, one block long.
        fs->sb.block_size = 16384;
        fs->sb.block_shift = 14;
        fs->sb.block_mask = 16383;
        mnt.mnt_fs_bshift = 14;
        uvm_obj_init(&file.v_uobj, nullptr, true, 1);
        cv_init(&file.v_cv, "vnode");
        file.v_type = VREG;
        file.v_size = file.v_writesize = 16384;
        file_inode.i_size = 16384;
        file_inode.i_number = 5;
        file_inode.inode_ext = &ext;
        genfs_node_init(&file, &record_genfsops);
    }
    void TearDown() override {
        mutex_enter(file.v_interlock);
        for (int i = 0; i < npages; i++) uvm_pagefree(pages[i]);
        mutex_exit(file.v_interlock);
        workqueue_destroy(wq);
        uvm.aiodone_queue = nullptr;
        ffs_test::pager_down();
        host::uvm_reset();
        host::uvm_pmap_standin(false);
        LfsLock::TearDown();
    }
    // Resident pages at these page indexes, clean unless named dirty.
    void populate(std::initializer_list<int> at, std::initializer_list<int> dirty) {
        mutex_enter(file.v_interlock);
        for (int i : at) {
            struct vm_page* pg = uvm_pagealloc(&file.v_uobj, static_cast<voff_t>(i) * PAGE_SIZE, nullptr, 0);
            ASSERT_NE(pg, nullptr);
            pg->flags |= PG_CLEAN;
            for (int d : dirty)
                if (d == i) pg->flags &= ~PG_CLEAN;
            pg->flags &= ~(PG_BUSY | PG_FAKE);
            pages[npages++] = pg;
        }
        if (dirty.size() > 0) genfs_markdirty(&file);  // as a store through a mapping would
        mutex_exit(file.v_interlock);
    }
    int put(off_t lo, off_t hi, int flags) {
        struct vop_putpages_args a {};
        a.a_vp = &file;
        a.a_offlo = static_cast<uint64_t>(lo);
        a.a_offhi = static_cast<uint64_t>(hi);
        a.a_flags = flags;
        mutex_enter(file.v_interlock);
        return lfs_putpages(&a);
    }
};

// A block is written whole: one dirty page of four makes all four go.
TEST_F(LfsPages, OneDirtyPageOfABlockWritesTheWholeBlock) {
    populate({0, 1, 2, 3}, {2});
    ASSERT_EQ(put(0, 0, PGO_CLEANIT), 0);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].off, 0);
    EXPECT_EQ(runs[0].npages, 4) << "the generic cleaner alone would write the one dirty page";
    EXPECT_EQ(depth(), 0u) << "the segment lock was taken and given back";
    EXPECT_NE(std::find(calls.begin(), calls.end(), "writeseg"), calls.end());
}

TEST_F(LfsPages, CleanPagesAreNotWritten) {
    populate({0, 1, 2, 3}, {});
    ASSERT_EQ(put(0, 0, PGO_CLEANIT), 0);
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(depth(), 0u);
}

// The page daemon never writes LFS pages: it queues the inode, once, for
// the writer daemon and hears EWOULDBLOCK.
TEST_F(LfsPages, PageDaemonIsSentAwayAndTheInodeQueuedOnce) {
    populate({0, 1, 2, 3}, {0});
    uvm.pagedaemon_lwp = curlwp;
    EXPECT_EQ(put(0, 0, PGO_CLEANIT | PGO_FREE), EWOULDBLOCK);
    EXPECT_EQ(put(0, 0, PGO_CLEANIT | PGO_FREE), EWOULDBLOCK);
    uvm.pagedaemon_lwp = nullptr;
    EXPECT_TRUE(runs.empty());
    EXPECT_NE(file_inode.i_state & IN_PAGING, 0u);
    int queued = 0;
    mutex_enter(&lfs_lock);
    for (struct lfs_inode* ip : lfs_paging_queue(fs->paging_chain)) queued += ip == &file_inode;
    mutex_exit(&lfs_lock);
    EXPECT_EQ(queued, 1);
    // A file with no pages leaves the chain.
    mutex_enter(file.v_interlock);
    for (int i = 0; i < npages; i++) uvm_pagefree(pages[i]);
    mutex_exit(file.v_interlock);
    npages = 0;
    EXPECT_EQ(put(0, 0, PGO_CLEANIT), 0);
    EXPECT_EQ(file_inode.i_state & IN_PAGING, 0u);
    EXPECT_TRUE(lfs_paging_queue(fs->paging_chain).empty());
}

// From the segment writer (the locked flag) the lock is the caller's and
// so is the file's finfo record: neither is taken nor let go here.
TEST_F(LfsPages, LockedRequestLeavesTheLockAndTheRecordToTheCaller) {
    populate({0, 1, 2, 3}, {1});
    ASSERT_EQ(lfs_seglock(fs, 0), 0);
    calls.clear();
    ASSERT_EQ(put(0, 0, PGO_CLEANIT | PGO_ALLPAGES | PGO_LOCKED), 0);
    EXPECT_EQ(depth(), 1u);
    EXPECT_EQ(calls, (std::vector<std::string>{"updatemeta"})) << "no finfo, no partial-segment write";
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].npages, 4);
    lfs_segunlock(fs);
}

// Blocks smaller than a page: each page is a block of its own.
TEST_F(LfsPages, PagesOfSmallBlocksAreWrittenOneByOne) {
    fs->sb.block_size = 2048;
    fs->sb.block_shift = 11;
    fs->sb.block_mask = 2047;
    mnt.mnt_fs_bshift = 11;
    populate({0, 1, 2, 3}, {2});
    ASSERT_EQ(put(0, 0, PGO_CLEANIT), 0);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].off, 2 * PAGE_SIZE);
    EXPECT_EQ(runs[0].npages, 1);
}

// Without the segment lock the page-write callback refuses: every page
// stays dirty and active.
TEST_F(LfsPages, WriteCallbackRefusesWithoutTheSegmentLock) {
    populate({0, 1}, {0, 1});
    mutex_enter(file.v_interlock);
    for (int i = 0; i < 2; i++) pages[i]->flags |= PG_BUSY;
    mutex_exit(file.v_interlock);
    EXPECT_EQ(lfs_gop_write(&file, pages, 2, 0), EAGAIN);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(pages[i]->flags & (PG_BUSY | PG_CLEAN), 0) << i;
    }
}

// Runs the writer holds busy are its own: the walk goes on past them, and
// a file of two 16-page runs goes out in one partial segment.
TEST_F(LfsPages, RunsTheWriterHoldsBusyShareOnePartialSegment) {
    file.v_size = file.v_writesize = 32 * PAGE_SIZE;
    file_inode.i_size = 32 * PAGE_SIZE;
    populate({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
              28, 29, 30, 31},
             {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
              28, 29, 30, 31});
    VTOG(&file)->g_op = &hold_genfsops;
    writeseg_hook = write_held;
    ASSERT_EQ(put(0, 0, PGO_CLEANIT | PGO_ALLPAGES), 0);
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].off, 0);
    EXPECT_EQ(runs[0].npages, 16);
    EXPECT_EQ(runs[1].off, 16 * PAGE_SIZE);
    EXPECT_EQ(runs[1].npages, 16);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "writeseg"), 1) << "a partial segment per run";
    for (int i = 0; i < 32; i++) EXPECT_EQ(pages[i]->flags & (PG_BUSY | PG_CLEAN), PG_CLEAN) << i;
    EXPECT_EQ(depth(), 0u);
}

// Completes what the writer was given as its cluster writes would: each
// piece done, the pages' completion run on "aiodoned".
void complete_gathered(struct vnode* vp) {
    for (const gathered& g : gathered_bufs) {
        mutex_enter(vp->v_interlock);
        brelvp(g.bp);
        mutex_exit(vp->v_interlock);
        g.bp->b_vp = vp;
        g.bp->b_objlock = vp->v_interlock;
        g.bp->b_oflags &= ~(BO_DONE | BO_DELWRI);
        biodone(g.bp);
    }
    gathered_bufs.clear();
    host::run_ready();  // "aiodoned" runs the pages' completion
}

// A run longer than the room left in the partial segment is cut: the
// segment is written and the rest goes into the next one; holes give no
// segment data; once the writes end every page is released and the
// vnode's writes in flight are back at 0.
TEST_F(LfsPages, PageRunIsCutAtTheSegmentEndAndHolesSkipped) {
    struct Case {
        int32_t room;  // bytes left in the first partial segment
        std::vector<int64_t> holes;
        std::vector<std::string> want;  // the writer's calls
        int run_max = 15;
    } cases[] = {
        {1 << 20, {}, {"gather 0 32768"}},
        // The map's run ends after each block: still one buffer, one transfer.
        {1 << 20, {}, {"gather 0 32768"}, 0},
        {1 << 20, {1}, {"gather 0 16384"}, 0},
        {16384,
         {},
         {"gather 0 16384", "updatemeta", "release_finfo", "writeseg", "acquire_finfo", "gather 1 16384"}},
        {1 << 20, {0}, {"gather 1 16384"}},
        {1 << 20, {1}, {"gather 0 16384"}},
        {1 << 20, {0, 1}, {}},
    };
    file.v_size = file.v_writesize = 32768;  // two 16 KiB blocks
    file_inode.i_size = 32768;
    populate({0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7});
    for (const Case& c : cases) {
        seg_room = c.room;
        holes = c.holes;
        map_run_max = c.run_max;
        ASSERT_EQ(lfs_seglock(fs, 0), 0);
        mutex_enter(file.v_interlock);
        for (int i = 0; i < 8; i++) pages[i]->flags |= PG_BUSY;
        mutex_exit(file.v_interlock);
        calls.clear();
        EXPECT_EQ(lfs_gop_write(&file, pages, 8, 0), 0);
        EXPECT_EQ(calls, c.want) << c.room << " " << c.holes.size() << " " << c.run_max;
        lfs_segunlock(fs);
        complete_gathered(&file);
        EXPECT_EQ(file.v_numoutput, 0) << c.room << " " << c.holes.size() << ": every write in flight counted down";
        for (int i = 0; i < 8; i++) EXPECT_EQ(pages[i]->flags & PG_BUSY, 0) << i;
    }
}

}  // namespace
