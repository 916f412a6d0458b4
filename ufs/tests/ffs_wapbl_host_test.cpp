// The file system's side of the journal on the host RAM disk
// (ufs/tests/ffs_host_env.h): where the log is placed and how that place
// is recorded, starting and stopping, the clean-up after a replay, the
// commit callbacks and truncation in steps.  This program has a journal
// engine of its own (below) that records what the file system asks of it
// and fails on request; metadata goes to the disk directly, as without a
// journal, and so does file data (the page cache's transactions are the
// engine's).

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "sys/wapbl.h"
#include "vfs/vfs_internal.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/tests/ffs_host_env.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

namespace {

struct begin_record {
    std::string tag;
    int depth;  // transactions already open
};

struct fake_engine {
    struct wapbl wl {};
    bool running = false;
    int64_t off = 0;
    size_t count = 0, blksize = 0;
    wapbl_flush_fn_t commit = nullptr, abort = nullptr;
    int start_error = 0, flush_error = 0, begin_error = 0, stop_error = 0;
    int flushes = 0, stops = 0, last_force = -1;
    int open = 0;
    std::vector<begin_record> begins;
    std::vector<int64_t> freed_blks;
    std::vector<int> freed_lens;
    // Replay.
    int replay_error = 0, replay_writes = 0;
    bool replay_stopped = false;
    std::vector<wapbl_replay_inode> replay_inodes;
    // Journaled contents a replay can read over the device: one block of
    // data at a device block, and the error its reads give.
    int64_t replay_blk = -1;
    std::vector<uint8_t> replay_data;
    int replay_read_error = 0;
} fe;

int fake_replay_isopen(struct wapbl_replay*) { return !fe.replay_stopped; }
int fake_replay_can_read(struct wapbl_replay*, int64_t blk, long len) {
    return blk == fe.replay_blk && static_cast<size_t>(len) <= fe.replay_data.size();
}
int fake_replay_read(struct wapbl_replay*, void* data, int64_t, long len) {
    if (fe.replay_read_error != 0) return fe.replay_read_error;
    memcpy(data, fe.replay_data.data(), static_cast<size_t>(len));
    return 0;
}

}  // namespace

extern "C" {

int wapbl_begin(struct wapbl*, const char* tag, int);
void wapbl_end(struct wapbl*);

}  // extern "C"

namespace {

// The buffer cache's side: buffers stay plain delayed writes, and no
// replay is ever open for reading.
void fake_discard(struct wapbl*) {}
int fake_replay_isopen(struct wapbl_replay*);
int fake_replay_can_read(struct wapbl_replay*, int64_t blk, long len);
int fake_replay_read(struct wapbl_replay*, void* data, int64_t blk, long len);
void fake_add_buf(struct wapbl*, struct buf*) {}
void fake_remove_buf(struct wapbl*, struct buf*) {}
void fake_resize_buf(struct wapbl*, struct buf*, long, long) {}
void fake_junlock_assert(struct wapbl*) {}
void fake_biodone(struct buf*) {}

}  // namespace

extern "C" {

const struct wapbl_ops wapbl_ops = {
    fake_discard, fake_replay_isopen, fake_replay_can_read, fake_replay_read, fake_add_buf, fake_remove_buf,
    fake_resize_buf, wapbl_begin, wapbl_end, fake_junlock_assert, fake_biodone,
};

int wapbl_start(struct wapbl** wlp, struct mount* mp, struct vnode* vp, int64_t off, size_t count, size_t blksize,
                struct wapbl_replay*, wapbl_flush_fn_t commit, wapbl_flush_fn_t abort) {
    if (fe.start_error != 0) return fe.start_error;
    fe.wl = {};
    fe.wl.wl_mount = mp;
    fe.wl.wl_devvp = vp;
    fe.running = true;
    fe.off = off;
    fe.count = count;
    fe.blksize = blksize;
    fe.commit = commit;
    fe.abort = abort;
    *wlp = &fe.wl;
    return 0;
}

int wapbl_stop(struct wapbl*, int force) {
    fe.stops++;
    fe.last_force = force;
    if (fe.stop_error != 0) return fe.stop_error;
    fe.running = false;
    return 0;
}

// Commits like the engine: the deferred frees go to the file system's
// callback, which applies them.
int wapbl_flush(struct wapbl* wl, int) {
    fe.flushes++;
    if (fe.flush_error != 0) return fe.flush_error;
    if (fe.commit == nullptr || fe.freed_blks.empty()) return 0;
    std::vector<int64_t> blks = fe.freed_blks;
    std::vector<int> lens = fe.freed_lens;
    fe.freed_blks.clear();
    fe.freed_lens.clear();
    return fe.commit(wl->wl_mount, blks.data(), lens.data(), static_cast<int>(blks.size()));
}

int wapbl_begin(struct wapbl*, const char* tag, int) {
    if (fe.begin_error != 0) return fe.begin_error;
    fe.begins.push_back({tag, fe.open});
    fe.open++;
    return 0;
}

void wapbl_end(struct wapbl*) { fe.open--; }

int wapbl_register_deallocation(struct wapbl*, int64_t blk, int len) {
    fe.freed_blks.push_back(blk);
    fe.freed_lens.push_back(len);
    return 0;
}

void wapbl_register_inode(struct wapbl*, uint64_t, int) {}
void wapbl_unregister_inode(struct wapbl*, uint64_t, int) {}
void wapbl_fail(struct wapbl* wl, int error) { wl->wl_failed = error; }

int wapbl_replay_start(struct wapbl_replay** wrp, struct vnode* vp, int64_t off, size_t count, size_t blksize) {
    if (fe.replay_error != 0) return fe.replay_error;
    auto* wr = new wapbl_replay{};
    wr->wr_devvp = vp;
    wr->wr_logpbn = off;
    wr->wr_circ_size = static_cast<int64_t>(count * blksize);
    wr->wr_inodescnt = static_cast<int>(fe.replay_inodes.size());
    wr->wr_inodes = new wapbl_replay_inode[fe.replay_inodes.size() + 1];
    std::copy(fe.replay_inodes.begin(), fe.replay_inodes.end(), wr->wr_inodes);
    fe.replay_stopped = false;
    *wrp = wr;
    return 0;
}

int wapbl_replay_write(struct wapbl_replay*, struct vnode*) {
    fe.replay_writes++;
    return 0;
}

void wapbl_replay_stop(struct wapbl_replay*) { fe.replay_stopped = true; }

void wapbl_replay_free(struct wapbl_replay* wr) {
    delete[] wr->wr_inodes;
    delete wr;
}

}  // extern "C"

namespace {

constexpr size_t kSbLoc = 65536;
constexpr uint64_t MiB = 1024 * 1024;

// The superblock of an image: at 65536 for the 64-bit layout, else at 8192.
struct fs* disk_fs(std::vector<uint8_t>& disk) {
    auto* fs = reinterpret_cast<struct fs*>(disk.data() + kSbLoc);
    return fs->fs_magic == FS_UFS2_MAGIC ? fs : reinterpret_cast<struct fs*>(disk.data() + 8192);
}

struct cg* disk_cg(std::vector<uint8_t>& disk, uint32_t c) {
    struct fs* fs = disk_fs(disk);
    return reinterpret_cast<struct cg*>(disk.data() + static_cast<size_t>(cgtod(fs, c)) * fs->fs_fsize);
}

// Leaves no run of free whole blocks longer than stride - 1 in group c:
// every stride-th block is taken (counts kept in step, so that only the
// maps' shape changes).
void fragment_group(std::vector<uint8_t>& disk, uint32_t c, int stride) {
    struct fs* fs = disk_fs(disk);
    struct cg* cgp = disk_cg(disk, c);
    uint8_t* map = cg_blksfree(cgp);
    const int32_t blocks = static_cast<int32_t>(cgp->cg_ndblk) / fs->fs_frag;
    auto* csp = reinterpret_cast<struct csum*>(disk.data() + static_cast<size_t>(fs->fs_csaddr) * fs->fs_fsize);
    for (int32_t h = 0; h < blocks; h += stride) {
        if (!ffs_isblock(fs, map, h)) continue;
        ffs_clrblock(fs, map, h);
        cgp->cg_cs.cs_nbfree--;
        csp[c].cs_nbfree--;
        fs->fs_cstotal.cs_nbfree--;
    }
}

std::vector<uint8_t> image_bytes(const std::string& flavour) {
    std::vector<uint8_t> bytes;
    const std::string path = ffs_test::image(flavour);
    if (!path.empty()) (void)ffs_test::read_file(path, &bytes);
    return bytes;
}

void reset_engine() { fe = fake_engine{}; }

// The fragment of logical block lbn of vp (0: a hole).
int64_t block_of(struct vnode* vp, int64_t lbn) {
    int64_t bn = 0;
    if (VOP_BMAP(vp, lbn, nullptr, &bn, nullptr) != 0 || bn < 0) return 0;
    return dbtofsb(VTOI(vp)->i_fs, bn);
}

class FfsWapbl : public ::testing::Test {
protected:
    ffs_test::env e;
    std::vector<uint8_t> img;

    void SetUp() override {
        ffs_test::env_up();
        reset_engine();
        (void)ffs_test::console();
    }
    // The image of a flavour with room bytes of zeros after it.
    bool take(const std::string& flavour, size_t room = 0) {
        img = image_bytes(flavour);
        if (img.empty()) return false;
        img.resize(img.size() + room, 0);
        return true;
    }
    void put_disk() { e.load_bytes(img); }

    // The journal file the superblock names, referenced (vrele it).
    struct vnode* journal_file() {
        struct vnode* vp = nullptr;
        if (ufs_vget(e.mp, e.fs()->fs_journallocs[3], &vp) != 0) return nullptr;
        VOP_UNLOCK(vp);
        return vp;
    }
};

#define TAKE(...)                                                             \
    do {                                                                      \
        if (!take(__VA_ARGS__)) GTEST_SKIP() << "test image not built";       \
    } while (0)

// ---- Where the log goes.

TEST_F(FfsWapbl, EndOfPartitionWhenTheRoomFitsElseAFileInside) {
    struct placement_case {
        const char* what;
        const char* flavour;
        size_t room;
        uint8_t location;
    };
    // The 4 MiB images ask for the smallest log, 1 MiB.
    const placement_case cases[] = {
        {"exactly the log's size after the file system", "ufs2", MiB, 1},
        {"one sector short", "ufs2", MiB - 512, 2},
        {"no room at all", "ufs2", 0, 2},
        {"32-bit layout, no room", "ufs1", 0, 2},
        {"32-bit layout, room", "ufs1", MiB, 1},
    };
    for (const placement_case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_engine();
        TAKE(c.flavour, c.room);
        put_disk();
        ASSERT_EQ(e.mount(MNT_LOG), 0) << ffs_test::console();
        struct fs* fs = e.fs();
        EXPECT_EQ(fs->fs_journal_version, 1);
        EXPECT_EQ(fs->fs_journal_location, c.location);
        EXPECT_NE(fs->fs_flags & FS_DOWAPBL, 0u);
        EXPECT_EQ(fs->fs_journallocs[2], 512u);
        EXPECT_EQ(fe.off, static_cast<int64_t>(fs->fs_journallocs[0]));
        EXPECT_EQ(fe.count, fs->fs_journallocs[1]);
        EXPECT_EQ(fe.blksize, 512u);
        if (c.location == 1) {
            EXPECT_EQ(fs->fs_journallocs[0], static_cast<uint64_t>(fsbtodb(fs, fs->fs_size)));
            EXPECT_EQ(fs->fs_journallocs[1], MiB / 512);
            EXPECT_EQ(fs->fs_journallocs[3], 0u);
        } else {
            // One contiguous run of whole blocks, at the place recorded.
            struct vnode* vp = journal_file();
            ASSERT_NE(vp, nullptr);
            struct inode* ip = VTOI(vp);
            EXPECT_EQ(ip->i_mode, 0x8000);
            EXPECT_EQ(ip->i_nlink, 1);
            EXPECT_NE(ip->i_flags & SF_LOG, 0u);
            EXPECT_EQ(ip->i_size, fs->fs_journallocs[1] * 512);
            EXPECT_GE(ip->i_size, MiB / 4);
            EXPECT_LE(ip->i_size, MiB);
            const int64_t first = dbtofsb(fs, static_cast<int64_t>(fs->fs_journallocs[0]));
            const int64_t nblocks = static_cast<int64_t>(ip->i_size) / fs->fs_bsize;
            for (int64_t lbn = 0; lbn < nblocks; lbn++)
                ASSERT_EQ(block_of(vp, lbn), first + lbn * fs->fs_frag) << "block " << lbn;
            vrele(vp);
        }
        const std::vector<uint64_t> words(fs->fs_journallocs, fs->fs_journallocs + 4);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(disk_fs(e.disk())->fs_flags & FS_DOWAPBL, 0u) << "a clean stop clears the flag on disk";
        EXPECT_EQ(e.check(), 0) << e.check_output;

        // The recorded place is used again.
        reset_engine();
        ASSERT_EQ(e.mount(MNT_LOG), 0);
        EXPECT_EQ(std::vector<uint64_t>(e.fs()->fs_journallocs, e.fs()->fs_journallocs + 4), words);
        EXPECT_EQ(fe.off, static_cast<int64_t>(words[0]));
        ASSERT_EQ(e.unmount(), 0);
    }
}

TEST_F(FfsWapbl, LogSizeFollowsTheFileSystemSize) {
    struct size_case {
        const char* what;
        uint64_t fsbytes;
        uint64_t log;
    };
    const size_case cases[] = {
        {"100 GiB: the largest log", 100 * 1024 * MiB, 64 * MiB},
        {"512 MiB: the smallest log", 512 * MiB, MiB},
        {"3 GiB: a thousandth and a bit", 3 * 1024 * MiB, 3 * MiB},
    };
    TAKE("ufs2");
    put_disk();
    ASSERT_EQ(e.mount(), 0);
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A superblock of that size on a partition that holds exactly it
        // and its log: only the log's size decides the end-of-partition
        // place.
        struct fs copy = *e.fs();
        copy.fs_journal_version = 0;
        copy.fs_size = static_cast<int64_t>(c.fsbytes / static_cast<uint64_t>(copy.fs_fsize));
        e.dev().label.d_partitions[0].p_size = static_cast<uint32_t>((c.fsbytes + c.log) / 512);
        int64_t start = 0;
        size_t count = 0, blksize = 0;
        uint64_t ino = 99;
        ASSERT_EQ(wapbl_log_position(e.mp, &copy, e.ump()->ms_devvp, &start, &count, &blksize, &ino), 0);
        EXPECT_EQ(copy.fs_journal_location, 1);
        EXPECT_EQ(start, static_cast<int64_t>(c.fsbytes / 512));
        EXPECT_EQ(count * blksize, c.log);
        EXPECT_EQ(ino, 0u);
    }
    e.dev().label.d_partitions[0].p_size = static_cast<uint32_t>(e.disk().size() / 512);
}

// With five groups the middle one is searched first, then outwards; the
// first group with a run of the full size takes the log.
TEST_F(FfsWapbl, GroupsAreSearchedFromTheMiddleOutwards) {
    struct order_case {
        std::vector<uint32_t> short_runs;  // groups without a run of the full size
        uint32_t chosen;
    };
    const order_case cases[] = {
        {{}, 2}, {{2}, 1}, {{2, 1}, 3}, {{2, 1, 3}, 0}, {{2, 1, 3, 0}, 4},
    };
    for (const order_case& c : cases) {
        SCOPED_TRACE("first with a full run: group " + std::to_string(c.chosen));
        reset_engine();
        TAKE("wapbl5");
        ASSERT_EQ(disk_fs(img)->fs_ncg, 5u);
        for (uint32_t g : c.short_runs) fragment_group(img, g, 100);
        put_disk();
        ASSERT_EQ(e.mount(MNT_LOG), 0) << ffs_test::console();
        struct fs* fs = e.fs();
        ASSERT_EQ(fs->fs_journal_location, 2);
        EXPECT_EQ(fs->fs_journallocs[1] * 512, MiB) << "the full size was found";
        EXPECT_EQ(dtog(fs, dbtofsb(fs, static_cast<int64_t>(fs->fs_journallocs[0]))), c.chosen);
        ASSERT_EQ(e.unmount(), 0);
    }
}

TEST_F(FfsWapbl, ShortOfSpaceTheLogShrinksToAQuarterThenFails) {
    // Runs of 99 blocks: the longest is taken (from the middle group);
    // runs of 19 blocks are less than a quarter of the 129 wanted.
    TAKE("wapbl5");
    for (uint32_t g = 0; g < 5; g++) fragment_group(img, g, 100);
    put_disk();
    ASSERT_EQ(e.mount(MNT_LOG), 0) << ffs_test::console();
    struct fs* fs = e.fs();
    EXPECT_EQ(fs->fs_journallocs[1] * 512, 98u * static_cast<uint64_t>(fs->fs_bsize)) << "99 blocks less the indirect";
    EXPECT_EQ(dtog(fs, dbtofsb(fs, static_cast<int64_t>(fs->fs_journallocs[0]))), 2u);
    ASSERT_EQ(e.unmount(), 0);

    reset_engine();
    TAKE("wapbl5");
    for (uint32_t g = 0; g < 5; g++) fragment_group(img, g, 20);
    put_disk();
    (void)ffs_test::console();
    EXPECT_EQ(e.mount(MNT_LOG), ENOSPC);
    EXPECT_NE(ffs_test::console().find("wapbl_allocate_log_file: log not allocated, largest extent is 0MB\n"),
              std::string::npos);
    EXPECT_FALSE(fe.running);
    // The half-made journal file is gone again and nothing names it.
    struct fs* after = disk_fs(e.disk());
    EXPECT_EQ(after->fs_cstotal.cs_nifree, disk_fs(img)->fs_cstotal.cs_nifree);
    EXPECT_EQ(after->fs_journal_version, 0);
    for (uint32_t g = 0; g < 5; g++) {
        const struct cg* was = disk_cg(img, g);
        const struct cg* now = disk_cg(e.disk(), g);
        EXPECT_EQ(0, memcmp(cg_inosused(was), cg_inosused(now), (disk_fs(img)->fs_ipg + 7) / 8)) << "group " << g;
        EXPECT_EQ(now->cg_cs.cs_nifree, was->cg_cs.cs_nifree) << "group " << g;
    }
}

// The tools may ask for an in-file-system log of a given size: exactly
// that much or nothing.
TEST_F(FfsWapbl, RequestedSizeIsTakenWholeOrNotAtAll) {
    struct request_case {
        const char* what;
        const char* flavour;
        int stride;  // 0: the image as built
        uint64_t bytes;
        int error;
    };
    const request_case cases[] = {
        {"512 KiB asked", "ufs2", 0, 512 * 1024, 0},
        {"2 MiB asked, more than the computed size", "wapbl5", 0, 2 * MiB, 0},
        {"1 MiB asked, runs of 99 blocks only", "wapbl5", 100, MiB, ENOSPC},
    };
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_engine();
        TAKE(c.flavour);
        if (c.stride != 0)
            for (uint32_t g = 0; g < disk_fs(img)->fs_ncg; g++) fragment_group(img, g, c.stride);
        struct fs* dfs = disk_fs(img);
        dfs->fs_journal_flags = 0x1;
        dfs->fs_journal_location = 2;
        dfs->fs_journallocs[1] = c.bytes;
        put_disk();
        ASSERT_EQ(e.mount(MNT_LOG), c.error) << ffs_test::console();
        if (c.error != 0) continue;
        EXPECT_EQ(e.fs()->fs_journallocs[1] * 512, c.bytes);
        EXPECT_EQ(e.fs()->fs_journal_flags, 0u) << "the request is answered";
        ASSERT_EQ(e.unmount(), 0);
        if (c.stride == 0) { EXPECT_EQ(e.check(), 0) << e.check_output; }
    }
}

TEST_F(FfsWapbl, RecordedPlacesOutsideTheDeviceAreRefused) {
    struct bad_case {
        const char* what;
        uint8_t location;
        uint64_t start, count, secsize;
        int error;
    };
    TAKE("ufs2", MiB);
    const uint64_t secs = img.size() / 512;
    const bad_case cases[] = {
        {"the end of the partition", 1, secs - 2048, 2048, 512, 0},
        {"past the end", 1, secs - 2047, 2048, 512, EINVAL},
        {"a huge count", 1, 0, uint64_t{1} << 62, 512, EINVAL},
        {"a sector size of 0", 1, secs - 2048, 2048, 0, EINVAL},
        {"a sector size of 768", 1, secs - 2048, 2048, 768, EINVAL},
        {"an unknown location", 3, secs - 2048, 2048, 512, EINVAL},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_engine();
        struct fs* dfs = disk_fs(img);
        dfs->fs_journal_version = 1;
        dfs->fs_journal_location = c.location;
        dfs->fs_journallocs[0] = c.start;
        dfs->fs_journallocs[1] = c.count;
        dfs->fs_journallocs[2] = c.secsize;
        put_disk();
        EXPECT_EQ(e.mount(MNT_LOG), c.error);
        if (c.error == 0) {
            EXPECT_EQ(fe.off, static_cast<int64_t>(c.start));
            ASSERT_EQ(e.unmount(), 0);
        } else {
            EXPECT_FALSE(fe.running);
        }
    }
}

// ---- Start and stop.

TEST_F(FfsWapbl, StopReportsAFailedFinalFlushUnlessForced) {
    struct stop_case {
        const char* what;
        int flush_error, begin_error, stop_error, force;
        int result;
        bool flag_after, attached_after, engine_stopped;
    };
    const stop_case cases[] = {
        {"clean stop", 0, 0, 0, 0, 0, false, false, true},
        {"final flush fails", EIO, 0, 0, 0, EIO, true, true, false},
        {"final flush fails, forced", EIO, 0, 0, 1, 0, false, false, true},
        {"no transaction for the superblock", 0, ENOSPC, 0, 0, ENOSPC, true, true, false},
        {"no transaction, forced", 0, ENOSPC, 0, 1, 0, false, false, true},
        {"the engine refuses to stop", 0, 0, EBUSY, 0, EBUSY, true, true, false},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_engine();
        TAKE("ufs2", MiB);
        put_disk();
        ASSERT_EQ(e.mount(MNT_LOG), 0);
        fe.flush_error = c.flush_error;
        fe.begin_error = c.begin_error;
        fe.stop_error = c.stop_error;
        EXPECT_EQ(ffs_wapbl_stop(e.mp, c.force), c.result);
        EXPECT_EQ((e.fs()->fs_flags & FS_DOWAPBL) != 0, c.flag_after);
        EXPECT_EQ(e.mp->mnt_wapbl != nullptr, c.attached_after);
        EXPECT_EQ(!fe.running, c.engine_stopped);
        fe.flush_error = fe.begin_error = fe.stop_error = 0;
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(disk_fs(e.disk())->fs_flags & FS_DOWAPBL, 0u);
    }
}

TEST_F(FfsWapbl, AFailedStartLeavesNoJournal) {
    TAKE("ufs2", MiB);
    put_disk();
    fe.start_error = ENOSPC;
    EXPECT_EQ(e.mount(MNT_LOG), ENOSPC);
    EXPECT_EQ(e.mp, nullptr);
    EXPECT_EQ(disk_fs(e.disk())->fs_flags & FS_DOWAPBL, 0u);

    // The superblock's first write inside the new journal fails: the
    // journal is stopped with force.
    reset_engine();
    fe.begin_error = EIO;
    EXPECT_EQ(e.mount(MNT_LOG), EIO);
    EXPECT_FALSE(fe.running);
    EXPECT_EQ(fe.last_force, 1);
}

TEST_F(FfsWapbl, RemovalRequestFreesTheJournalFile) {
    TAKE("ufs2");
    put_disk();
    ASSERT_EQ(e.mount(MNT_LOG), 0);
    const uint64_t ino = e.fs()->fs_journallocs[3];
    ASSERT_NE(ino, 0u);
    const int64_t nifree = e.fs()->fs_cstotal.cs_nifree;
    ASSERT_EQ(e.unmount(), 0);

    disk_fs(e.disk())->fs_journal_flags = 0x2;  // the tools' request
    reset_engine();
    ASSERT_EQ(e.mount(), 0);
    struct fs* fs = e.fs();
    EXPECT_EQ(fs->fs_journal_version, 0);
    EXPECT_EQ(fs->fs_journal_location, 0);
    EXPECT_EQ(fs->fs_journal_flags, 0u);
    for (uint64_t w : fs->fs_journallocs) EXPECT_EQ(w, 0u);
    EXPECT_EQ(fs->fs_cstotal.cs_nifree, nifree + 1) << "the journal file was freed";
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.check_output;
}

TEST_F(FfsWapbl, OldFormatSuperblocksAreNotJournaled) {
    TAKE("ufs1old");
    put_disk();
    EXPECT_EQ(e.mount(MNT_LOG), EINVAL);
    EXPECT_NE(ffs_test::console().find("fs superblock in old format, not journaling\n"), std::string::npos);
    EXPECT_FALSE(fe.running);
}

// ---- Replay.

class FfsWapblReplay : public FfsWapbl {
protected:
    uint64_t half_made = 0, kept = 0;

    // An image whose superblock asks for replay of an end-of-partition
    // log, with one inode allocated in the maps but of mode 0 (a file the
    // log saw allocated but never finished) and one ordinary file.
    bool make() {
        if (!take("ufs2", MiB)) return false;
        put_disk();
        if (e.mount() != 0 || e.create("half", "") != 0 || e.create("kept", "") != 0) return false;
        struct vnode* vp = nullptr;
        if (e.lookup("half", &vp) != 0) return false;
        half_made = VTOI(vp)->i_number;
        vrele(vp);
        if (e.lookup("kept", &vp) != 0) return false;
        kept = VTOI(vp)->i_number;
        vrele(vp);
        if (do_sys_unlink("/mnt/half", UIO_SYSSPACE) != 0 || e.unmount() != 0) return false;
        img = e.disk();
        // The removed file's inode taken again in the maps, its dinode
        // never written: what a crash after the allocation leaves.
        struct fs* fs = disk_fs(img);
        const uint32_t c = ino_to_cg(fs, half_made);
        struct cg* cgp = disk_cg(img, c);
        setbit(cg_inosused(cgp), half_made % fs->fs_ipg);
        cgp->cg_cs.cs_nifree--;
        reinterpret_cast<struct csum*>(img.data() + static_cast<size_t>(fs->fs_csaddr) * fs->fs_fsize)[c].cs_nifree--;
        fs->fs_cstotal.cs_nifree--;
        fs->fs_flags |= FS_DOWAPBL;
        fs->fs_journal_version = 1;
        fs->fs_journal_location = 1;
        fs->fs_journallocs[0] = static_cast<uint64_t>(fsbtodb(fs, fs->fs_size));
        fs->fs_journallocs[1] = MiB / 512;
        fs->fs_journallocs[2] = 512;
        const uint32_t fsino = static_cast<uint32_t>(fs->fs_ncg * fs->fs_ipg);
        fe.replay_inodes = {{static_cast<uint32_t>(half_made), 0x8000},
                            {static_cast<uint32_t>(kept), 0x8000},
                            {fsino, 0x8000},  // past the last inode
                            {fsino - 1, 0x8000}};  // free in the maps
        return true;
    }
    bool allocated(uint64_t ino) { return !ffs_checkfreefile(e.fs(), e.ump()->ms_devvp, ino); }
};

TEST_F(FfsWapblReplay, ReadOnlyKeepsTheReplayUntilTheUpgrade) {
    if (!make()) GTEST_SKIP() << "test image not built";
    const auto inodes = fe.replay_inodes;
    reset_engine();
    fe.replay_inodes = inodes;
    put_disk();
    (void)ffs_test::console();
    ASSERT_EQ(e.mount(MNT_RDONLY), 0);
    EXPECT_NE(ffs_test::console().find("replaying log to memory\n"), std::string::npos);
    EXPECT_NE(e.mp->mnt_wapbl_replay, nullptr);
    EXPECT_EQ(fe.replay_writes, 0);
    EXPECT_TRUE(e.disk() == img) << "a read-only mount wrote";
    // A read-only update keeps both: nothing of the superblock may change.
    ASSERT_EQ(e.update(MNT_RDONLY), 0);
    EXPECT_NE(e.fs()->fs_flags & FS_DOWAPBL, 0u);
    EXPECT_EQ(e.fs()->fs_fmod, 0);
    ASSERT_EQ(e.sync(), 0);
    EXPECT_NE(e.mp->mnt_wapbl_replay, nullptr);

    ASSERT_EQ(e.remount_rw(), 0) << ffs_test::console();
    const std::string out = ffs_test::console();
    EXPECT_NE(out.find("/mnt: replaying log to disk\n"), std::string::npos) << out;
    EXPECT_EQ(fe.replay_writes, 1);
    EXPECT_EQ(e.fs()->fs_clean, 0x02) << "clean while mounted, as the replay made it";
    EXPECT_EQ(e.mp->mnt_wapbl_replay, nullptr);
    EXPECT_TRUE(fe.replay_stopped);
    EXPECT_EQ(e.fs()->fs_flags & FS_DOWAPBL, 0u) << "no journal asked for: the flag goes";
    EXPECT_FALSE(allocated(half_made)) << "the half-made inode was freed";
    EXPECT_TRUE(allocated(kept));
    const uint32_t fsino = static_cast<uint32_t>(e.fs()->fs_ncg * e.fs()->fs_ipg);
    for (uint32_t bad : {fsino, fsino - 1})
        EXPECT_NE(out.find("ffs_wapbl_replay_finish: unable to cleanup inode " + std::to_string(bad) + "\n"),
                  std::string::npos)
            << bad;
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.check_output;
}

TEST_F(FfsWapblReplay, ReadWriteMountReplaysAndCleansUpAtOnce) {
    if (!make()) GTEST_SKIP() << "test image not built";
    const auto inodes = fe.replay_inodes;
    reset_engine();
    fe.replay_inodes = inodes;
    put_disk();
    ASSERT_EQ(e.mount(MNT_LOG), 0) << ffs_test::console();
    EXPECT_EQ(fe.replay_writes, 1);
    EXPECT_EQ(e.mp->mnt_wapbl_replay, nullptr);
    EXPECT_FALSE(allocated(half_made));
    EXPECT_TRUE(allocated(kept));
    EXPECT_TRUE(fe.running);
    EXPECT_EQ(fe.off, static_cast<int64_t>(e.fs()->fs_journallocs[0])) << "the recorded place";
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.check_output;
}

TEST_F(FfsWapblReplay, WithoutAReplayAnUpgradeIsRefused) {
    if (!make()) GTEST_SKIP() << "test image not built";
    reset_engine();
    fe.replay_error = EIO;
    put_disk();
    EXPECT_EQ(e.mount(MNT_RDONLY), EIO);
    ASSERT_EQ(e.mount(MNT_RDONLY | MNT_FORCE), 0);
    EXPECT_EQ(e.mp->mnt_wapbl_replay, nullptr);
    (void)ffs_test::console();
    EXPECT_EQ(e.remount_rw(), EFTYPE);
    EXPECT_NE(ffs_test::console().find("/mnt: log corrupted; replay cancelled\n"), std::string::npos);
    EXPECT_EQ(e.fs()->fs_ronly, 1);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_TRUE(e.disk() == img);
}

// A read-only mount holding a replay reads directories as the log has
// them, not as the device does.
TEST_F(FfsWapblReplay, ReadOnlyReadsSeeTheJournaledBlocks) {
    if (!make()) GTEST_SKIP() << "test image not built";
    const auto inodes = fe.replay_inodes;
    // The root directory's first block, with "kept" renamed "KEPT" in the log.
    put_disk();
    ASSERT_EQ(e.mount(MNT_RDONLY | MNT_FORCE), 0);
    struct vnode* root = e.root();
    ASSERT_NE(root, nullptr);
    int64_t bn = -1;
    ASSERT_EQ(VOP_BMAP(root, 0, nullptr, &bn, nullptr), 0);
    vput(root);
    ASSERT_EQ(e.unmount(), 0);
    ASSERT_GE(bn, 0);
    std::vector<uint8_t> block(img.begin() + bn * 512, img.begin() + bn * 512 + disk_fs(img)->fs_bsize);
    const std::string name = "kept";
    auto at = std::search(block.begin(), block.end(), name.begin(), name.end());
    ASSERT_NE(at, block.end());
    const std::string upper = "KEPT";
    std::copy(upper.begin(), upper.end(), at);

    struct read_case {
        int read_error;
        int upper, lower;  // lookups of "KEPT" and "kept"
    };
    const read_case cases[] = {{0, 0, ENOENT}, {EIO, EIO, EIO}};
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.read_error);
        reset_engine();
        fe.replay_inodes = inodes;
        fe.replay_blk = bn;
        fe.replay_data = block;
        fe.replay_read_error = c.read_error;
        put_disk();
        ASSERT_EQ(e.mount(MNT_RDONLY), 0);
        struct vnode* vp = nullptr;
        EXPECT_EQ(e.lookup("KEPT", &vp), c.upper);
        if (vp != nullptr) vrele(vp);
        vp = nullptr;
        EXPECT_EQ(e.lookup("kept", &vp), c.lower);
        if (vp != nullptr) vrele(vp);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_TRUE(e.disk() == img) << "read-only";
    }
}

// ---- Commit and abort.

TEST_F(FfsWapbl, CommitAppliesDeferredFreesAndAbortUndoesThem) {
    TAKE("ufs2", MiB);
    put_disk();
    ASSERT_EQ(e.mount(MNT_LOG), 0);
    // A directory's blocks are freed at the commit, not at the removal.
    ASSERT_EQ(do_sys_mkdir("/mnt/d", 0755, UIO_SYSSPACE), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("d", &vp), 0);
    struct fs* fs = e.fs();
    const int64_t bno = block_of(vp, 0);
    vrele(vp);
    ASSERT_NE(bno, 0);
    auto free_frags = [fs] { return fs->fs_cstotal.cs_nbfree * fs->fs_frag + fs->fs_cstotal.cs_nffree; };
    const int64_t nffree = free_frags();
    // The removal's own syncs flush the journal: held back here, so the
    // frees stay pending until the commit below.
    const auto commit = fe.commit;
    fe.commit = nullptr;
    ASSERT_EQ(do_sys_unlinkat(curlwp, AT_FDCWD, "/mnt/d", AT_REMOVEDIR, UIO_SYSSPACE), 0);
    fe.commit = commit;
    ASSERT_FALSE(fe.freed_blks.empty());
    EXPECT_EQ(fe.freed_blks[0], fsbtodb(fs, bno));
    EXPECT_EQ(free_frags(), nffree) << "nothing freed before the commit";

    std::vector<int64_t> blks = fe.freed_blks;
    std::vector<int> lens = fe.freed_lens;
    const int64_t freed_frags = numfrags(fs, lens[0]);
    fe.freed_blks.clear();
    fe.freed_lens.clear();
    ASSERT_EQ(fe.commit(e.mp, blks.data(), lens.data(), static_cast<int>(blks.size())), 0);
    EXPECT_EQ(fs->fs_fmod, 0);
    EXPECT_EQ(free_frags(), nffree + freed_frags);
    ASSERT_EQ(fe.abort(e.mp, blks.data(), lens.data(), static_cast<int>(blks.size())), 0);
    EXPECT_EQ(free_frags(), nffree) << "the free that was not committed is undone";
    // Committed for good this time.
    ASSERT_EQ(fe.commit(e.mp, blks.data(), lens.data(), static_cast<int>(blks.size())), 0);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.check_output;
}

// A journal that takes no transaction cannot stop the system at a
// reclaim: the unlinked file's inode stays allocated for fsck instead.
TEST_F(FfsWapbl, ReclaimWithoutATransactionKeepsTheInode) {
    TAKE("ufs2", MiB);
    put_disk();
    ASSERT_EQ(e.mount(MNT_LOG), 0);
    ASSERT_EQ(e.create("f", ""), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("f", &vp), 0);
    const uint64_t ino = VTOI(vp)->i_number;
    ASSERT_EQ(do_sys_unlink("/mnt/f", UIO_SYSSPACE), 0);
    fe.begin_error = EIO;
    vrele(vp);
    EXPECT_FALSE(ffs_checkfreefile(e.fs(), e.ump()->ms_devvp, ino));
    fe.begin_error = 0;
    ASSERT_EQ(e.create("g", ""), 0) << "the mount goes on";
    ASSERT_EQ(e.unmount(), 0);
}

// ---- Truncation in steps.

TEST_F(FfsWapbl, UnlinkedGigabyteFileTruncatesInSteps) {
    TAKE("ufs2", MiB);
    put_disk();
    // A sparse 1 GiB file, its last block under the double indirect, made
    // before the journal: filling holes through the page cache is the
    // journal engine's business.
    ASSERT_EQ(e.mount(), 0);
    const int64_t nbfree = e.fs()->fs_cstotal.cs_nbfree;
    ASSERT_EQ(e.create("big", ""), 0);
    ASSERT_EQ(e.write("big", 1024 * MiB - 1, "x"), 0);
    ASSERT_EQ(e.unmount(), 0);
    ASSERT_EQ(e.mount(MNT_LOG), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("big", &vp), 0);
    ASSERT_EQ(VTOI(vp)->i_size, 1024 * MiB);
    fe.begins.clear();
    // Removed while still referenced: the truncation runs at the last release.
    ASSERT_EQ(do_sys_unlink("/mnt/big", UIO_SYSSPACE), 0);
    fe.begins.clear();
    vrele(vp);
    int steps = 0, first = 0;
    for (const begin_record& b : fe.begins) {
        if (b.tag == "ufs_wapbl_truncate") steps++;
        if (b.tag == "ufs_truncate") first++;
        if (b.tag == "ufs_truncate" || b.tag == "ufs_wapbl_truncate") {
            EXPECT_EQ(b.depth, 0) << b.tag << ": each step is a transaction of its own";
        }
    }
    // 8 MiB per step (1024 pointers of 8 KiB blocks) from the end down to
    // the first indirect range, then the rest at once.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(steps, 127);
    EXPECT_EQ(fe.open, 0);
    ASSERT_EQ(wapbl_flush(e.mp->mnt_wapbl, 1), 0);
    EXPECT_EQ(e.fs()->fs_cstotal.cs_nbfree, nbfree) << "every block came back";
    ASSERT_EQ(e.unmount(), 0);
}

}  // namespace
