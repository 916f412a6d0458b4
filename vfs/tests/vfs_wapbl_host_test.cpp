// The metadata journal over the RAM disk: transactions go through the real
// buffer cache (the device vnode carries a stand-in mount whose journal is
// the one under test), and the log is checked byte for byte on the disk,
// replayed, damaged and replayed again.

#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "sys/wapbl.h"
#include "kern/kern_module_standin.h"
#include "kern/tests/sysctl_test_support.h"
#include "sys/sysctl.h"
#include "ufs/tests/ffs_host_env.h"
#include "ufs/tests/ramdisk.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/vfs_internal.h"

extern "C" {
size_t wapbl_transaction_len(struct wapbl* wl);
}

namespace {

constexpr size_t kBlk = 512;
constexpr int64_t kLogStart = 2048 + 100;  // device block of the log: not 64 KiB aligned
constexpr size_t kLogBlocks = 256;         // a 128 KiB log
constexpr int64_t kCircOff = 2 * kBlk;
constexpr int64_t kCircSize = kLogBlocks * kBlk - 2 * kBlk;
constexpr size_t kDisk = 4u << 20;

template <typename T>
T get(const std::vector<uint8_t>& d, size_t off) {
    T v;
    memcpy(&v, d.data() + off, sizeof v);
    return v;
}
template <typename T>
void put(std::vector<uint8_t>& d, size_t off, T v) {
    memcpy(d.data() + off, &v, sizeof v);
}

// Byte offset on the disk of log offset p.
size_t log_byte(int64_t p) { return static_cast<size_t>(kLogStart) * 512 + static_cast<size_t>(p); }

std::string printed;
void record_pr(const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    printed += line;
}

int flush_calls, abort_calls;
int count_flush(struct mount*, int64_t*, int*, int) { return flush_calls++, 0; }
int count_abort(struct mount*, int64_t*, int*, int) { return abort_calls++, 0; }

class Journal : public ::testing::Test {
public:
    ffs_test::env e;
    struct vnode* devvp = nullptr;
    struct mount mnt {};
    struct wapbl* wl = nullptr;
    int saved_verbose = 0, saved_cache = 1, saved_lazy = 0, saved_bufpages = 0;

    void SetUp() override {
        ramdisk::load_size(0, kDisk);
        ASSERT_EQ(bdevvp(e.devno(), &devvp), 0);
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
        ASSERT_EQ(VOP_OPEN(devvp, FREAD | FWRITE, NOCRED), 0);
        (void)VOP_UNLOCK(devvp);
        ASSERT_EQ(wapbl_modcmd(MODULE_CMD_INIT, nullptr), 0);
        saved_verbose = wapbl_verbose_commit;
        saved_cache = wapbl_flush_disk_cache;
        saved_lazy = wapbl_lazy_truncate;
        // The host's memory gives the cache no target size: a 1 MiB cache
        // sizes the transactions as on a small board.
        saved_bufpages = bufpages;
        bufpages = 256;
        flush_calls = abort_calls = 0;
        (void)ffs_test::console();
    }
    void TearDown() override {
        if (wl != nullptr) { EXPECT_EQ(wapbl_stop(wl, 1), 0); }
        spec_node_setmountedfs(devvp, nullptr);
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
        (void)VOP_CLOSE(devvp, FREAD | FWRITE, NOCRED);
        vput(devvp);
        wapbl_verbose_commit = saved_verbose;
        wapbl_flush_disk_cache = saved_cache;
        wapbl_lazy_truncate = saved_lazy;
        bufpages = saved_bufpages;
    }

    std::vector<uint8_t>& disk() { return e.disk(); }

    int start(struct wapbl_replay* wr = nullptr) {
        int error = wapbl_start(&wl, &mnt, devvp, kLogStart, kLogBlocks, kBlk, wr, count_flush, count_abort);
        if (error == 0) {
            mnt.mnt_wapbl = wl;
            mnt.mnt_wapbl_op = &wapbl_ops;
            spec_node_setmountedfs(devvp, &mnt);
        }
        return error;
    }
    void stop() {
        ASSERT_EQ(wapbl_stop(wl, 0), 0);
        wl = nullptr;
        mnt.mnt_wapbl = nullptr;
        spec_node_setmountedfs(devvp, nullptr);
    }

    // One metadata block written through the buffer cache inside a
    // transaction: the delayed write joins the journal.
    void log_block(int64_t blkno, int size, uint8_t fill) {
        ASSERT_EQ(wapbl_begin(wl, __FILE__, __LINE__), 0);
        struct buf* bp = getblk(devvp, blkno, size, 0, 0);
        ASSERT_NE(bp, nullptr);
        memset(bp->b_data, fill, static_cast<size_t>(size));
        bdwrite(bp);
        wapbl_end(wl);
    }
    void commit(int wait = 0) { ASSERT_EQ(wapbl_flush(wl, wait), 0); }

    struct wapbl_wc_header slot(int n) {
        struct wapbl_wc_header wc;
        memcpy(&wc, disk().data() + log_byte(static_cast<int64_t>(n) * kBlk), sizeof wc);
        return wc;
    }
    int replay(struct wapbl_replay** wrp) {
        // The buffer cache must not hide what the replay reads and writes.
        EXPECT_EQ(vinvalbuf(devvp, 0, NOCRED, curlwp, false, 0), 0);
        return wapbl_replay_start(wrp, devvp, kLogStart, kLogBlocks, kBlk);
    }
    bool home_is(int64_t blkno, size_t len, uint8_t fill) {
        for (size_t i = 0; i < len; i++)
            if (disk()[static_cast<size_t>(blkno) * 512 + i] != fill) return false;
        return true;
    }
    void scribble(int64_t blkno, size_t len) { memset(disk().data() + blkno * 512, 0xEE, len); }
    // Replays the log as a crash after its last commit would leave it.
    void replay_home() {
        struct wapbl_replay* wr = nullptr;
        ASSERT_EQ(replay(&wr), 0) << ffs_test::console();
        EXPECT_EQ(wapbl_replay_write(wr, devvp), 0);
        wapbl_replay_free(wr);
    }
};

// A scripted transaction: two blocks (the newer first), a freed extent and
// an unlinked inode, decoded from the log's bytes.
TEST_F(Journal, TransactionRecordsOnDisk) {
    ASSERT_EQ(start(), 0);
    log_block(100, 1024, 0xA1);
    log_block(200, 512, 0xB2);
    ASSERT_EQ(wapbl_begin(wl, __FILE__, __LINE__), 0);
    ASSERT_EQ(wapbl_register_deallocation(wl, 300, 2048), 0);
    wapbl_register_inode(wl, 5, 0100644);
    wapbl_register_inode(wl, 5, 0100644);  // once only
    wapbl_end(wl);
    EXPECT_EQ(wapbl_transaction_len(wl), 1536u + 512 + 512 + 512);
    e.log_io(true);
    commit();
    auto& d = disk();

    const size_t bl = log_byte(kCircOff);
    EXPECT_EQ(get<uint32_t>(d, bl + 0), WAPBL_WC_BLOCKS);
    EXPECT_EQ(get<int32_t>(d, bl + 4), 512 + 1536);
    EXPECT_EQ(get<int32_t>(d, bl + 8), 2);
    EXPECT_EQ(get<int64_t>(d, bl + 16), 200);
    EXPECT_EQ(get<int32_t>(d, bl + 28), 512);
    EXPECT_EQ(get<int64_t>(d, bl + 32), 100);
    EXPECT_EQ(get<int32_t>(d, bl + 44), 1024);
    EXPECT_EQ(d[bl + 512], 0xB2);
    EXPECT_EQ(d[bl + 1023], 0xB2);
    EXPECT_EQ(d[bl + 1024], 0xA1);
    EXPECT_EQ(d[bl + 2047], 0xA1);

    const size_t rv = bl + 2048;
    EXPECT_EQ(get<uint32_t>(d, rv + 0), WAPBL_WC_REVOCATIONS);
    EXPECT_EQ(get<int32_t>(d, rv + 4), 512);
    EXPECT_EQ(get<int32_t>(d, rv + 8), 1);
    EXPECT_EQ(get<int64_t>(d, rv + 16), 300);
    EXPECT_EQ(get<int32_t>(d, rv + 28), 2048);

    const size_t in = rv + 512;
    EXPECT_EQ(get<uint32_t>(d, in + 0), WAPBL_WC_INODES);
    EXPECT_EQ(get<int32_t>(d, in + 4), 512);
    EXPECT_EQ(get<int32_t>(d, in + 8), 1);
    EXPECT_EQ(get<int32_t>(d, in + 12), 1);
    EXPECT_EQ(get<uint32_t>(d, in + 16), 5u);
    EXPECT_EQ(get<uint32_t>(d, in + 20), 0100644u);

    const struct wapbl_wc_header wc = slot(0);
    EXPECT_EQ(wc.wc_type, WAPBL_WC_HEADER);
    EXPECT_EQ(wc.wc_len, 512);
    EXPECT_EQ(wc.wc_checksum, 0u);
    EXPECT_EQ(wc.wc_generation, 2u);
    EXPECT_EQ(wc.wc_version, 1u);
    EXPECT_EQ(wc.wc_log_dev_bshift, 9u);
    EXPECT_EQ(wc.wc_fs_dev_bshift, 9u);
    EXPECT_EQ(wc.wc_tail, kCircOff);
    EXPECT_EQ(wc.wc_head, kCircOff + 3072);
    EXPECT_EQ(wc.wc_circ_off, kCircOff);
    EXPECT_EQ(wc.wc_circ_size, kCircSize);
    for (size_t i = 80; i < 512; i++) ASSERT_EQ(d[log_byte(0) + i], 0) << i;

    // The records, then the header, then the homes.
    const auto& log = e.dev().log;
    int header_at = -1, first_home = -1;
    for (size_t i = 0; i < log.size(); i++) {
        if (!log[i].write) continue;
        if (log[i].blkno == kLogStart && header_at < 0) header_at = static_cast<int>(i);
        if ((log[i].blkno == 100 || log[i].blkno == 200) && first_home < 0) first_home = static_cast<int>(i);
    }
    ASSERT_GE(header_at, 0);
    EXPECT_EQ(log[0].blkno, kLogStart + 2);
    EXPECT_LT(header_at, first_home);
    EXPECT_TRUE(home_is(100, 1024, 0xA1));
    EXPECT_TRUE(home_is(200, 512, 0xB2));
    EXPECT_EQ(flush_calls, 1);
}

// The first commit writes both slots; a failure of either write fails the
// start with its error.
TEST_F(Journal, FirstCommitFillsBothSlots) {
    ASSERT_EQ(start(), 0);
    EXPECT_EQ(slot(0).wc_generation, 0u);
    EXPECT_EQ(slot(1).wc_generation, 1u);
    for (int n : {0, 1}) {
        EXPECT_EQ(slot(n).wc_type, WAPBL_WC_HEADER);
        EXPECT_EQ(slot(n).wc_head, 0);
        EXPECT_EQ(slot(n).wc_tail, 0);
    }
    stop();
    for (int failing : {1, 2}) {
        ramdisk::fail_write(0, failing, EIO);
        EXPECT_EQ(start(), EIO) << failing;
        EXPECT_EQ(wl, nullptr);
    }
}

TEST_F(Journal, StartRefusesBadGeometry) {
    struct {
        int64_t off;
        size_t count, blksize;
        int error;
    } rows[] = {
        {-1, 256, 512, EINVAL}, {0, 256, 0, EINVAL},  {0, 256, 256, EINVAL},
        {0, 256, 768, EINVAL},  {0, 127, 512, ENOSPC}, {0, 4, 65536, EINVAL},
    };
    for (const auto& r : rows) {
        struct wapbl* w = nullptr;
        EXPECT_EQ(wapbl_start(&w, &mnt, devvp, r.off, r.count, r.blksize, nullptr, nullptr, nullptr), r.error)
            << r.off << " " << r.count << " " << r.blksize;
        EXPECT_EQ(w, nullptr);
        if (r.error != EINVAL) continue;
        struct wapbl_replay* wr = nullptr;
        EXPECT_EQ(wapbl_replay_start(&wr, devvp, r.off, r.count, r.blksize), EINVAL);
        EXPECT_EQ(wr, nullptr);
    }
}

// A flush without buffers and without waiting writes nothing.
TEST_F(Journal, EmptyFlushWritesNothing) {
    ASSERT_EQ(start(), 0);
    const int writes = e.dev().writes;
    commit(0);
    EXPECT_EQ(e.dev().writes, writes);
    EXPECT_EQ(wl->wl_head, 0);
    EXPECT_EQ(flush_calls, 0);
}

// The buffer cache's journal branches: a synchronous write on a journaled
// mount joins the transaction instead of reaching the disk, a resize keeps
// the transaction's counts, an invalidated buffer leaves the transaction.
TEST_F(Journal, BufferCacheRoutesToTheJournal) {
    ASSERT_EQ(start(), 0);
    ASSERT_EQ(wapbl_begin(wl, __FILE__, __LINE__), 0);
    struct buf* bp = getblk(devvp, 100, 1024, 0, 0);
    ASSERT_NE(bp, nullptr);
    memset(bp->b_data, 0x5A, 1024);
    const int writes = e.dev().writes;
    EXPECT_EQ(bwrite(bp), 0);
    EXPECT_EQ(e.dev().writes, writes);
    EXPECT_EQ(wl->wl_bufcount, 1u);
    EXPECT_EQ(wl->wl_bcount, 1024u);
    EXPECT_EQ(wl->wl_bufbytes, 1024u);

    bp = getblk(devvp, 100, 2048, 0, 0);  // a locked buffer keeps its size
    ASSERT_NE(bp, nullptr);
    EXPECT_NE(bp->b_flags & B_LOCKED, 0u);
    EXPECT_EQ(allocbuf(bp, 1536, 1), 0);
    EXPECT_EQ(wl->wl_bcount, 1536u);
    EXPECT_EQ(wl->wl_bufbytes, static_cast<size_t>(bp->b_bufsize));
    brelse(bp, BC_INVAL);
    EXPECT_EQ(wl->wl_bufcount, 0u);
    EXPECT_EQ(wl->wl_bcount, 0u);
    EXPECT_EQ(wl->wl_bufbytes, 0u);
    EXPECT_EQ(wl->wl_bufs.lh_first, nullptr);
    wapbl_end(wl);
    EXPECT_EQ(e.dev().writes, writes);
}

TEST_F(Journal, EmptyLogReplaysNothing) {
    ASSERT_EQ(start(), 0);
    log_block(100, 512, 0x11);
    commit(1);
    stop();
    struct wapbl_replay* wr = nullptr;
    ASSERT_EQ(replay(&wr), 0);
    EXPECT_TRUE(wapbl_replay_isopen1(wr));
    EXPECT_EQ(wr->wr_inodescnt, 0);
    EXPECT_EQ(wapbl_replay_can_read(wr, 100, 512), 0);
    const int writes = e.dev().writes;
    EXPECT_EQ(wapbl_replay_write(wr, devvp), 0);
    EXPECT_EQ(e.dev().writes, writes);
    wapbl_replay_stop(wr);
    EXPECT_FALSE(wapbl_replay_isopen1(wr));
    EXPECT_EQ(wr->wr_logvp, nullptr);
    wapbl_replay_free(wr);
}

// Within one log window a block logged twice goes home once with the
// newer copy; a revoked block does not go home unless logged again.
TEST_F(Journal, ReplayWritesTheNewestUnrevokedCopies) {
    struct row {
        const char* name;
        std::function<void(Journal&)> script;
        bool home;
        uint8_t fill;
    } rows[] = {
        {"twice", [](Journal& j) { j.log_block(100, 512, 0x11), j.commit(), j.log_block(100, 512, 0x22), j.commit(); },
         true, 0x22},
        {"revoked",
         [](Journal& j) {
             j.log_block(100, 512, 0x11), j.commit();
             ASSERT_EQ(wapbl_register_deallocation(j.wl, 100, 512), 0);
             j.log_block(300, 512, 0x30), j.commit();
         },
         false, 0},
        {"relogged",
         [](Journal& j) {
             j.log_block(100, 512, 0x11), j.commit();
             ASSERT_EQ(wapbl_register_deallocation(j.wl, 100, 512), 0);
             j.log_block(300, 512, 0x30), j.commit();
             j.log_block(100, 512, 0x33), j.commit();
         },
         true, 0x33},
    };
    wapbl_lazy_truncate = 1;  // keep every transaction in the window
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        ramdisk::load_size(0, kDisk);
        ASSERT_EQ(start(), 0);
        r.script(*this);
        // The crash: the commit is on disk, the homes are not.
        scribble(100, 512);
        struct wapbl_replay* wr = nullptr;
        ASSERT_EQ(replay(&wr), 0) << ffs_test::console();
        EXPECT_EQ(wapbl_replay_can_read(wr, 100, 512), r.home ? 1 : 0);
        e.log_io(true);
        EXPECT_EQ(wapbl_replay_write(wr, devvp), 0);
        int home_writes = 0;
        for (const auto& io : e.dev().log) home_writes += io.write && io.blkno == 100;
        EXPECT_EQ(home_writes, r.home ? 1 : 0);
        if (r.home) EXPECT_TRUE(home_is(100, 512, r.fill));
        else EXPECT_TRUE(home_is(100, 512, 0xEE));
        EXPECT_TRUE(home_is(300, 512, r.home && r.fill == 0x22 ? 0 : 0x30));
        wapbl_replay_free(wr);
        e.log_io(false);
        // The live journal holds its buffers: let them go home and stop.
        EXPECT_EQ(wapbl_stop(wl, 1), 0);
        wl = nullptr;
        spec_node_setmountedfs(devvp, nullptr);
    }
}

// A crash after any write of a flush replays to all of the transaction or
// none of it: the commit header is the only write that decides.
TEST_F(Journal, CrashAtAnyWriteReplaysAllOrNothing) {
    memset(disk().data() + 100 * 512, 0xAA, 512);
    memset(disk().data() + 200 * 512, 0xBB, 1024);
    ASSERT_EQ(start(), 0);
    log_block(100, 512, 0x11);
    log_block(200, 1024, 0x22);
    const std::vector<uint8_t> base = disk();
    e.log_io(true);
    commit();
    const std::vector<ramdisk::io> log = e.dev().log;
    e.log_io(false);
    EXPECT_EQ(wapbl_stop(wl, 1), 0);
    wl = nullptr;
    spec_node_setmountedfs(devvp, nullptr);
    size_t writes = 0;
    for (const auto& io : log) writes += io.write;
    ASSERT_GE(writes, 4u);  // records, header, two homes
    for (size_t n = 0; n <= writes; n++) {
        SCOPED_TRACE(n);
        disk() = ramdisk::crash_image(base, log, n);
        replay_home();
        const bool old_state = home_is(100, 512, 0xAA) && home_is(200, 1024, 0xBB);
        const bool new_state = home_is(100, 512, 0x11) && home_is(200, 1024, 0x22);
        EXPECT_TRUE(old_state || new_state);
        EXPECT_EQ(new_state, n >= 2);  // from the header on
    }
}

// A replay view overlays logged copies on a read; blocks without a copy
// stay as read.
TEST_F(Journal, ReplayReadOverlaysLoggedBlocks) {
    ASSERT_EQ(start(), 0);
    log_block(100, 512, 0x11);
    log_block(102, 512, 0x22);
    commit();
    scribble(100, 1536);
    struct wapbl_replay* wr = nullptr;
    ASSERT_EQ(replay(&wr), 0);
    std::vector<uint8_t> b(1536, 0x55);
    EXPECT_EQ(wapbl_replay_can_read(wr, 100, 1536), 1);
    EXPECT_EQ(wapbl_replay_can_read(wr, 101, 512), 0);
    ASSERT_EQ(wapbl_replay_read(wr, b.data(), 100, 1536), 0);
    EXPECT_EQ(b[0], 0x11);
    EXPECT_EQ(b[511], 0x11);
    EXPECT_EQ(b[512], 0x55);
    EXPECT_EQ(b[1024], 0x22);
    wapbl_replay_free(wr);
}

// With log blocks of four device blocks, a logged block is found at its
// own device block number and the next one four device blocks on.
TEST_F(Journal, LargerLogBlocks) {
    constexpr size_t kBig = 2048;
    constexpr int64_t kBigStart = 1000;  // in log blocks: device block 4000
    ASSERT_EQ(wapbl_start(&wl, &mnt, devvp, kBigStart, 64, kBig, nullptr, count_flush, count_abort), 0);
    mnt.mnt_wapbl = wl;
    mnt.mnt_wapbl_op = &wapbl_ops;
    spec_node_setmountedfs(devvp, &mnt);
    log_block(100, kBig, 0x11);
    log_block(104, kBig, 0x22);
    commit();
    scribble(100, 2 * kBig);
    EXPECT_EQ(vinvalbuf(devvp, 0, NOCRED, curlwp, false, 0), 0);
    struct wapbl_replay* wr = nullptr;
    ASSERT_EQ(wapbl_replay_start(&wr, devvp, kBigStart, 64, kBig), 0) << ffs_test::console();
    EXPECT_EQ(wapbl_replay_can_read(wr, 104, kBig), 1);
    EXPECT_EQ(wapbl_replay_can_read(wr, 108, kBig), 0);
    std::vector<uint8_t> b(3 * kBig, 0x55);
    ASSERT_EQ(wapbl_replay_read(wr, b.data(), 100, 3 * kBig), 0);
    EXPECT_EQ(b[0], 0x11);
    EXPECT_EQ(b[kBig - 1], 0x11);
    EXPECT_EQ(b[kBig], 0x22);
    EXPECT_EQ(b[2 * kBig - 1], 0x22);
    EXPECT_EQ(b[2 * kBig], 0x55);
    EXPECT_EQ(wapbl_replay_write(wr, devvp), 0);
    wapbl_replay_free(wr);
    EXPECT_TRUE(home_is(100, kBig, 0x11));
    EXPECT_TRUE(home_is(104, kBig, 0x22));
}

// A record whose data runs past the end of the circular area continues at
// its start, in the writer and in the replay.
TEST_F(Journal, WrappedRecord) {
    ASSERT_EQ(start(), 0);
    for (int i = 0; i < 200 && wl->wl_head != kCircOff + kCircSize - 1024; i++) {
        log_block(100, 512, static_cast<uint8_t>(i));
        commit();
    }
    ASSERT_EQ(wl->wl_head, kCircOff + kCircSize - 1024);
    std::vector<uint8_t> data(1024);
    ASSERT_EQ(wapbl_begin(wl, __FILE__, __LINE__), 0);
    struct buf* bp = getblk(devvp, 400, 1024, 0, 0);
    for (size_t i = 0; i < 1024; i++) data[i] = static_cast<uint8_t>(i * 7 + 3);
    memcpy(bp->b_data, data.data(), 1024);
    bdwrite(bp);
    wapbl_end(wl);
    commit();
    // The list header in the second-to-last block, the data's first half in
    // the last, its second half at the start of the area.
    auto& d = disk();
    EXPECT_EQ(get<uint32_t>(d, log_byte(kCircOff + kCircSize - 1024)), WAPBL_WC_BLOCKS);
    EXPECT_EQ(memcmp(d.data() + log_byte(kCircOff + kCircSize - 512), data.data(), 512), 0);
    EXPECT_EQ(memcmp(d.data() + log_byte(kCircOff), data.data() + 512, 512), 0);
    EXPECT_EQ(wl->wl_head, kCircOff + 1024);
    EXPECT_EQ(wl->wl_tail, kCircOff + kCircSize - 1024);

    scribble(400, 1024);
    struct wapbl_replay* wr = nullptr;
    ASSERT_EQ(replay(&wr), 0) << ffs_test::console();
    std::vector<uint8_t> b(1024);
    ASSERT_EQ(wapbl_replay_read(wr, b.data(), 400, 1024), 0);
    EXPECT_EQ(b, data);
    ASSERT_EQ(wapbl_replay_write(wr, devvp), 0);
    EXPECT_EQ(memcmp(d.data() + 400 * 512, data.data(), 1024), 0);
    wapbl_replay_free(wr);
}

// Damaged logs: every count, length and home is bounded; each violation
// refuses the replay with EFTYPE and a message, never an access outside
// the record or the disk.
TEST_F(Journal, DamagedRecordsAreRefused) {
    const size_t bl = log_byte(kCircOff);  // the block list of the one transaction
    const size_t in = bl + 1024;           // its inode list
    const char* const kCorrupt = "wapbl_replay: corrupted records\n";
    struct row {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* message;
    } rows[] = {
        {"length not whole blocks", [&](auto& d) { put<int32_t>(d, bl + 4, 1025); }, kCorrupt},
        {"length zero", [&](auto& d) { put<int32_t>(d, bl + 4, 0); }, kCorrupt},
        {"length negative", [&](auto& d) { put<int32_t>(d, bl + 4, -512); }, kCorrupt},
        {"length past the head", [&](auto& d) { put<int32_t>(d, bl + 4, 1 << 20); }, kCorrupt},
        {"length against contents", [&](auto& d) { put<int32_t>(d, bl + 4, 1536); }, kCorrupt},
        {"too many entries", [&](auto& d) { put<int32_t>(d, bl + 8, 32); }, kCorrupt},
        {"negative entries", [&](auto& d) { put<int32_t>(d, bl + 8, -1); }, kCorrupt},
        {"data length not whole blocks", [&](auto& d) { put<int32_t>(d, bl + 28, 300); },
         kCorrupt},
        {"data length past the record", [&](auto& d) { put<int32_t>(d, bl + 28, 1024); },
         kCorrupt},
        {"home past the partition",
         [&](auto& d) { put<int64_t>(d, bl + 16, static_cast<int64_t>(kDisk / 512)); },
         kCorrupt},
        {"home negative", [&](auto& d) { put<int64_t>(d, bl + 16, -8); }, kCorrupt},
        {"home inside the log", [&](auto& d) { put<int64_t>(d, bl + 16, kLogStart + 10); },
         kCorrupt},
        {"too many inodes", [&](auto& d) { put<int32_t>(d, in + 8, 63); }, kCorrupt},
        {"unknown record", [&](auto& d) { put<uint32_t>(d, in, 0x12345678); },
         "Unrecognized wapbl type: 0x12345678\n"},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        ramdisk::load_size(0, kDisk);
        ASSERT_EQ(start(), 0);
        log_block(100, 512, 0x11);
        commit();
        EXPECT_EQ(wl->wl_head, kCircOff + 1536);
        EXPECT_EQ(wapbl_stop(wl, 1), 0);
        wl = nullptr;
        spec_node_setmountedfs(devvp, nullptr);
        // The stop emptied the log; bring the commit of the transaction back.
        auto& d = disk();
        struct wapbl_wc_header wc = slot(0);
        wc.wc_head = kCircOff + 1536;
        wc.wc_tail = kCircOff;
        wc.wc_generation = 100;
        memcpy(d.data() + log_byte(0), &wc, sizeof wc);
        r.damage(d);
        (void)ffs_test::console();
        struct wapbl_replay* wr = reinterpret_cast<struct wapbl_replay*>(1);
        EXPECT_EQ(replay(&wr), EFTYPE);
        EXPECT_EQ(wr, nullptr);
        EXPECT_EQ(ffs_test::console(), r.message);
    }
}

// Both header slots are checked; the newest valid one is used, so a torn
// write of either leaves the last complete commit.
TEST_F(Journal, HeaderSlots) {
    using damage_fn = std::function<void(struct wapbl_wc_header&)>;
    struct row {
        const char* name;
        int commits;  // 3: slot 0 is the newer (generation 4), 4: slot 1 (generation 5)
        damage_fn damage0, damage1;
        int error;
        uint32_t generation;  // of the commit replayed
        const char* message;
    } rows[] = {
        {"slot 0 newer", 3, nullptr, nullptr, 0, 4, ""},
        {"slot 1 newer", 4, nullptr, nullptr, 0, 5, ""},
        {"slot 0 type", 3, [](auto& wc) { wc.wc_type = 0xdeadbeef; }, nullptr, 0, 3, ""},
        {"slot 0 version", 3, [](auto& wc) { wc.wc_version = 2; }, nullptr, 0, 3, ""},
        {"slot 0 shift", 3, [](auto& wc) { wc.wc_fs_dev_bshift = 10; }, nullptr, 0, 3, ""},
        {"slot 0 head outside", 3, [](auto& wc) { wc.wc_head = kCircOff + kCircSize; }, nullptr, 0, 3, ""},
        {"slot 0 circular size", 3, [](auto& wc) { wc.wc_circ_size += 512; }, nullptr, 0, 3, ""},
        {"slot 1 length", 4, nullptr, [](auto& wc) { wc.wc_len = 1024; }, 0, 4, ""},
        {"slot 1 tail off a block", 4, nullptr, [](auto& wc) { wc.wc_tail += 8; }, 0, 4, ""},
        {"neither, bad magic", 3, [](auto& wc) { wc.wc_type = 0xdeadbeef; }, [](auto& wc) { wc.wc_type = 0; },
         EFTYPE, 0, "Unrecognized wapbl magic: 0xdeadbeef\n"},
        {"neither, bad fields", 3, [](auto& wc) { wc.wc_tail = 7; }, [](auto& wc) { wc.wc_circ_off = 0; }, EFTYPE,
         0, "wapbl_replay: corrupted records\n"},
    };
    // Commit g + 2 logs block blocks[g]; lazy truncation keeps them all.
    const int64_t blocks[] = {300, 100, 200, 400};
    wapbl_lazy_truncate = 1;
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        ramdisk::load_size(0, kDisk);
        ASSERT_EQ(start(), 0);
        for (int c = 0; c < r.commits; c++) {
            log_block(blocks[c], 512, 0x30);
            commit();
        }
        ASSERT_EQ(slot((r.commits + 1) % 2).wc_generation, static_cast<uint32_t>(r.commits) + 1);
        auto& d = disk();
        for (int n : {0, 1}) {
            const auto& fn = n == 0 ? r.damage0 : r.damage1;
            if (!fn) continue;
            struct wapbl_wc_header wc = slot(n);
            fn(wc);
            memcpy(d.data() + log_byte(n * static_cast<int64_t>(kBlk)), &wc, sizeof wc);
        }
        (void)ffs_test::console();
        struct wapbl_replay* wr = nullptr;
        EXPECT_EQ(replay(&wr), r.error);
        EXPECT_EQ(ffs_test::console(), r.message);
        if (wr != nullptr) {
            EXPECT_EQ(wr->wr_generation, r.generation);
            // The commit of generation g holds the blocks of the first g - 1 commits.
            for (int c = 0; c < 4; c++)
                EXPECT_EQ(wapbl_replay_can_read(wr, blocks[c], 512), c + 2 <= static_cast<int>(r.generation) ? 1 : 0)
                    << blocks[c];
            wapbl_replay_free(wr);
        }
        EXPECT_EQ(wapbl_stop(wl, 1), 0);
        wl = nullptr;
        spec_node_setmountedfs(devvp, nullptr);
    }
}

// An unlinked inode is listed in every commit until unregistered, and a
// replay hands the list to the next journal, which logs it again.
TEST_F(Journal, InodeListsSurviveReplay) {
    ASSERT_EQ(start(), 0);
    wapbl_register_inode(wl, 7, 0100600);
    wapbl_register_inode(wl, 9, 040755);
    log_block(100, 512, 0x11);
    commit();
    log_block(101, 512, 0x12);
    commit();
    const size_t last_inodes = log_byte(wl->wl_head - 512);
    EXPECT_EQ(get<uint32_t>(disk(), last_inodes), WAPBL_WC_INODES);
    EXPECT_EQ(get<int32_t>(disk(), last_inodes + 8), 2);
    EXPECT_EQ(wl->wl_reserved_bytes, 512u);
    EXPECT_EQ(wapbl_stop(wl, 0), EBUSY);

    struct wapbl_replay* wr = nullptr;
    ASSERT_EQ(replay(&wr), 0);
    ASSERT_EQ(wr->wr_inodescnt, 2);
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (int i = 0; i < 2; i++) got.emplace_back(wr->wr_inodes[i].wr_inumber, wr->wr_inodes[i].wr_imode);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::pair<uint32_t, uint32_t>>{{7, 0100600}, {9, 040755}}));
    EXPECT_EQ(wr->wr_inodeshead, wl->wl_head);
    const uint32_t gen = wr->wr_generation;
    wapbl_replay_stop(wr);
    EXPECT_EQ(wr->wr_inodescnt, 2);  // kept for the next journal

    // The old journal goes (forced: its inodes are still registered).
    EXPECT_EQ(wapbl_stop(wl, 1), 0);
    wl = nullptr;
    ASSERT_EQ(start(wr), 0);
    wapbl_replay_free(wr);
    EXPECT_EQ(wl->wl_inohashcnt, 2);
    EXPECT_EQ(wl->wl_wc_header->wc_generation, gen + 2);
    EXPECT_EQ(wl->wl_tail, wl->wl_head - 512);
    EXPECT_EQ(get<int32_t>(disk(), log_byte(wl->wl_tail) + 8), 2);
    wapbl_unregister_inode(wl, 7, 0100600);
    wapbl_unregister_inode(wl, 9, 040755);
    log_block(100, 512, 0x13);
    commit();
    EXPECT_EQ(get<int32_t>(disk(), log_byte(wl->wl_head - 512) + 8), 0);
    EXPECT_EQ(wl->wl_reserved_bytes, 0u);
}

// A failed home write errors the journal: a flush that needs log space
// fails with EIO (and the abort callback runs); one that fits still
// commits.
TEST_F(Journal, FailedHomeWriteErrorsTheLog) {
    ASSERT_EQ(start(), 0);
    log_block(100, 512, 0x11);
    // Writes of the flush: the staged records, the header, the home.
    ramdisk::fail_write(0, 3, EIO);
    commit();
    EXPECT_EQ(wl->wl_error_count, 1);
    log_block(101, 512, 0x12);
    commit();  // fits in the free space
    EXPECT_EQ(abort_calls, 0);
    EXPECT_EQ(wapbl_flush(wl, 1), EIO);
    EXPECT_EQ(abort_calls, 1);
    // Later transactions fill the log without moving its tail over the
    // failed one's records, until one finds no room.
    int error = 0;
    for (int i = 0; i < 200 && error == 0; i++) {
        log_block(102, 512, 0x13);
        error = wapbl_flush(wl, 0);
        EXPECT_EQ(wl->wl_tail, kCircOff);
    }
    EXPECT_EQ(error, EIO);
    // A healthy journal empties the log on a waiting flush.
    EXPECT_EQ(wapbl_stop(wl, 1), 0);
    wl = nullptr;
    ASSERT_EQ(start(), 0);
    log_block(100, 512, 0x11);
    commit(1);
    EXPECT_EQ(wl->wl_head, 0);
    EXPECT_EQ(wl->wl_tail, 0);
}

// A cache flush the device fails is asked again; a device that keeps
// failing the flush, or a record write, fails the journal for good: the
// disk keeps the last commit, nothing is written any more, and every
// later transaction and flush fails, even once the device works again.
TEST_F(Journal, DeviceErrorsOfAFlushAreRetriedOrFailTheJournal) {
    struct fault_case {
        const char* what;
        int failed_syncs;  // cache flushes failing in a row
        int failed_write;  // the n-th write of the flush fails
        bool committed;
    };
    const fault_case cases[] = {
        {"one failed cache flush", 1, 0, true},
        {"two failed cache flushes", 2, 0, true},
        {"a cache flush failing every time", 3, 0, false},
        {"a failed record write", 0, 1, false},
        {"a failed header write", 0, 2, false},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(start(), 0);
        abort_calls = 0;
        const int64_t head = wl->wl_head;
        log_block(100, 512, 0x21);
        if (c.failed_syncs != 0) ramdisk::fail_cache_syncs(0, c.failed_syncs, EIO);
        if (c.failed_write != 0) ramdisk::fail_write(0, c.failed_write, EIO);
        const int error = wapbl_flush(wl, 0);
        ramdisk::fail_cache_syncs(0, 0);
        ramdisk::fail_write(0, 0);
        const struct wapbl_wc_header newest =
            slot(0).wc_generation > slot(1).wc_generation ? slot(0) : slot(1);
        if (c.committed) {
            EXPECT_EQ(error, 0);
            EXPECT_EQ(wl->wl_failed, 0);
            EXPECT_NE(newest.wc_head, head) << "the commit reached the disk";
            EXPECT_EQ(abort_calls, 0);
            stop();
            continue;
        }
        EXPECT_EQ(error, EIO);
        // A journal that went on would wait below for space it never gets.
        ASSERT_EQ(wl->wl_failed, EIO);
        EXPECT_EQ(abort_calls, 1);
        EXPECT_EQ(newest.wc_head, head) << "the disk keeps the last commit";
        const int writes = e.dev().writes;
        EXPECT_EQ(wapbl_begin(wl, __FILE__, __LINE__), EIO);
        EXPECT_EQ(wapbl_flush(wl, 0), EIO);
        EXPECT_EQ(wapbl_flush(wl, 1), EIO);
        EXPECT_EQ(e.dev().writes, writes) << "nothing written after the failure";
        EXPECT_EQ(wapbl_stop(wl, 0), EIO);
        EXPECT_EQ(wapbl_stop(wl, 1), 0);
        wl = nullptr;
        mnt.mnt_wapbl = nullptr;
        spec_node_setmountedfs(devvp, nullptr);
    }
}

// Log writes are staged into transfers that never cross a 64 KiB boundary
// of the device, and what they carry replays intact.
TEST_F(Journal, StagedWritesStayInside64KiB) {
    ASSERT_EQ(start(), 0);
    wl->wl_bufbytes_max = 1u << 30;  // keep the begin policy out of the way
    for (int i = 0; i < 14; i++) log_block(1000 + 8 * i, 4096, static_cast<uint8_t>(0x40 + i));
    e.log_io(true);
    commit();
    int log_writes = 0;
    for (const auto& io : e.dev().log) {
        if (!io.write || io.blkno < kLogStart || io.blkno >= kLogStart + static_cast<int64_t>(kLogBlocks)) continue;
        log_writes++;
        EXPECT_LE((io.blkno % 128) * 512 + io.bcount, 65536) << io.blkno << " " << io.bcount;
    }
    EXPECT_GE(log_writes, 3);  // the records cross one boundary, then the header
    for (int i = 0; i < 14; i++) scribble(1000 + 8 * i, 4096);
    replay_home();
    for (int i = 0; i < 14; i++) EXPECT_TRUE(home_is(1000 + 8 * i, 4096, static_cast<uint8_t>(0x40 + i))) << i;
}

// wapbl_begin commits the open transaction first when any limit is near.
TEST_F(Journal, BeginFlushesNearEachLimit) {
    struct row {
        const char* name;
        std::function<void(Journal&)> setup;
        bool flushes;
    } rows[] = {
        {"below every limit", [](Journal& j) { j.log_block(100, 512, 1); }, false},
        {"buffer bytes at half the limit",
         [](Journal& j) {
             j.wl->wl_bufbytes_max = 2048;
             j.log_block(100, 512, 1), j.log_block(101, 512, 1);
         },
         false},
        {"buffer bytes over half the limit",
         [](Journal& j) {
             j.wl->wl_bufbytes_max = 2048;
             j.log_block(100, 512, 1), j.log_block(101, 512, 1), j.log_block(102, 512, 1);
         },
         true},
        {"buffer count",
         [](Journal& j) {
             j.wl->wl_bufcount_max = 2;
             j.log_block(100, 512, 1), j.log_block(101, 512, 1);
         },
         true},
        {"log length",
         [](Journal& j) {
             j.wl->wl_bufbytes_max = 1u << 30;
             for (int i = 0; i < 16; i++) j.log_block(1000 + 8 * i, 4096, 1);
         },
         true},
        {"freed extents",
         [](Journal& j) {
             j.log_block(100, 512, 1);
             ASSERT_EQ(wapbl_begin(j.wl, __FILE__, __LINE__), 0);
             for (int i = 0; i < j.wl->wl_dealloclim / 2; i++) (void)wapbl_register_deallocation(j.wl, 2000 + i, 512);
             wapbl_end(j.wl);
         },
         true},
    };
    for (auto& r : rows) {
        SCOPED_TRACE(r.name);
        ramdisk::load_size(0, kDisk);
        ASSERT_EQ(start(), 0);
        wl->wl_bufbytes_max = 1u << 20;
        r.setup(*this);
        const uint32_t gen = wl->wl_wc_header->wc_generation;
        const size_t before = wl->wl_bufcount;
        ASSERT_GT(before, 0u);
        ASSERT_EQ(wapbl_begin(wl, __FILE__, __LINE__), 0);
        wapbl_end(wl);
        EXPECT_EQ(wl->wl_bufcount, r.flushes ? 0u : before);
        EXPECT_EQ(wl->wl_wc_header->wc_generation, r.flushes ? gen + 1 : gen);
        EXPECT_EQ(wapbl_stop(wl, 1), 0);
        wl = nullptr;
        spec_node_setmountedfs(devvp, nullptr);
    }
}

TEST_F(Journal, VerboseCommit) {
    ASSERT_EQ(start(), 0);
    struct {
        int verbose, cache;
        bool transaction_line, sync_lines;
        int syncs;
    } rows[] = {{0, 1, false, false, 2}, {1, 1, true, false, 2}, {2, 1, true, true, 2}, {2, 0, true, false, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.verbose * 10 + r.cache);
        wapbl_verbose_commit = r.verbose;
        wapbl_flush_disk_cache = r.cache;
        log_block(100, 512, 1);
        (void)ffs_test::console();
        const int syncs = e.dev().cache_syncs;
        commit();
        const std::string out = ffs_test::console();
        EXPECT_EQ(out.find("wapbl_flush: ") == 0 && out.find(" this transaction = 1536 bytes\n") != std::string::npos,
                  r.transaction_line)
            << out;
        EXPECT_EQ(out.find("wapbl_cache_sync: 1: dev 0x") != std::string::npos, r.sync_lines) << out;
        EXPECT_EQ(out.find("wapbl_cache_sync: 2: dev 0x") != std::string::npos, r.sync_lines) << out;
        EXPECT_EQ(e.dev().cache_syncs - syncs, r.syncs);
    }
}

TEST_F(Journal, PrintFormats) {
    ASSERT_EQ(start(), 0);
    std::vector<struct buf*> bufs;
    for (int i = 0; i < 7; i++) log_block(100 + i, 512, 1);
    for (struct buf* bp = wl->wl_bufs.lh_first; bp != nullptr; bp = bp->b_wapbllist.le_next) bufs.push_back(bp);
    ASSERT_EQ(bufs.size(), 7u);
    for (int i = 0; i < 5; i++) ASSERT_EQ(wapbl_register_deallocation(wl, 500 + i, 1024), 0);
    wapbl_register_inode(wl, 12, 0100644);
    wapbl_register_inode(wl, 0, 0100644);  // number 0 is not listed
    char buf[4096];
    std::string want;
    auto add = [&](const char* fmt, auto... a) {
        snprintf(buf, sizeof buf, fmt, a...);
        want += buf;
    };
    add("wapbl %p", static_cast<void*>(wl));
    add("\nlogvp = %p, devvp = %p, logpbn = %lld\n", static_cast<void*>(devvp), static_cast<void*>(devvp),
        static_cast<long long>(kLogStart));
    add("circ = %zu, header = %zu, head = %lld tail = %lld\n", static_cast<size_t>(kCircSize), size_t{1024}, 0LL, 0LL);
    add("fs_dev_bshift = %d, log_dev_bshift = %d\n", 9, 9);
    add("bufcount = %zu, bufbytes = %zu bcount = %zu reclaimable = %zu reserved = %zu errcnt = %d\n", size_t{7},
        size_t{3584}, size_t{3584}, size_t{0}, size_t{0}, 0);
    add("\tdealloccnt = %d, dealloclim = %d\n", 5, wl->wl_dealloclim);
    add("\tinohashcnt = %d, inohashmask = 0x%08x\n", 2, static_cast<unsigned>(wl->wl_inohashmask));
    add("entries:\n");
    const std::string brief = want;
    add("bufs =");
    for (int i = 0; i < 6; i++) add(" %p,", static_cast<void*>(bufs[static_cast<size_t>(i)]));
    add("\n\t");
    add(" %p", static_cast<void*>(bufs[6]));
    add("\n");
    add("dealloced blks = ");
    for (int i = 0; i < 5; i++) {
        add(" %lld:%d,", 500LL + i, 1024);
        if (i == 3) add("\n");
    }
    add("\n");
    add("registered inodes = ");
    add(" %llu/0%06o,", 12ULL, 0100644u);
    add("\n");
    printed.clear();
    wapbl_print(wl, 0, record_pr);
    EXPECT_EQ(printed, brief);
    printed.clear();
    wapbl_print(wl, 1, record_pr);
    EXPECT_EQ(printed, want);

    wapbl_unregister_inode(wl, 12, 0);
    wapbl_unregister_inode(wl, 0, 0);
}

TEST_F(Journal, DiscardDropsTheTransaction) {
    ASSERT_EQ(start(), 0);
    log_block(100, 512, 0x11);
    wapbl_register_inode(wl, 4, 0100644);
    ASSERT_EQ(wapbl_register_deallocation(wl, 900, 512), 0);
    const int writes = e.dev().writes;
    mnt.mnt_wapbl_op->wo_wapbl_discard(wl);
    EXPECT_EQ(wl->wl_bufcount, 0u);
    EXPECT_EQ(wl->wl_bufbytes, 0u);
    EXPECT_EQ(wl->wl_inohashcnt, 0);
    EXPECT_EQ(wl->wl_dealloccnt, 0);
    EXPECT_EQ(e.dev().writes, writes);
    mutex_enter(&bufcache_lock);
    EXPECT_EQ(incore(devvp, 100), nullptr);  // thrown away, not written
    mutex_exit(&bufcache_lock);
    EXPECT_EQ(flush_calls, 1);
    stop();
}

TEST_F(Journal, ModuleControl) {
    EXPECT_EQ(wapbl_modcmd(MODULE_CMD_INIT, nullptr), 0);
    EXPECT_EQ(wapbl_modcmd(MODULE_CMD_FINI, nullptr), EOPNOTSUPP);
    EXPECT_EQ(wapbl_modcmd(MODULE_CMD_STAT, nullptr), ENOTTY);
    EXPECT_STREQ(modinfo_wapbl.mi_name, "wapbl");
    EXPECT_EQ(modinfo_wapbl.mi_class, MODULE_CLASS_VFS);

    // vfs.wapbl.flush_disk_cache and verbose_commit read and set the tunables.
    const int vfs = 3;
    const int node = sysctl_test::child_number(&vfs, 1, "wapbl");
    ASSERT_GE(node, 0);
    const int parent[2] = {vfs, node};
    for (const auto& t : {std::make_pair("flush_disk_cache", &wapbl_flush_disk_cache),
                          std::make_pair("verbose_commit", &wapbl_verbose_commit)}) {
        SCOPED_TRACE(t.first);
        const int num = sysctl_test::child_number(parent, 2, t.first);
        ASSERT_GE(num, 0);
        int name[3] = {vfs, node, num};
        *t.second = 1;
        int v = -1;
        size_t len = sizeof v;
        ASSERT_EQ(old_sysctl(name, 3, &v, &len, nullptr, 0, nullptr), 0);
        EXPECT_EQ(v, 1);
        int nv = 0;
        ASSERT_EQ(old_sysctl(name, 3, nullptr, nullptr, &nv, sizeof nv, nullptr), 0);
        EXPECT_EQ(*t.second, 0);
    }
}

}  // namespace
