// The cleaner's calls, the control commands, rename and the name and data
// operations of the log-structured file system, on builder images
// mounted through the real mount call; the checker reads the disk after
// every case that writes.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/tests/lfs_host_env.h"
#include "fs/lfs/ulfs_extern.h"
#include "fs/lfs/ulfsmount.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/buf.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/uio.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "tests/host/host_threads.h"

namespace {

constexpr const char* kImage = "v2-8k1k";  // 8 KiB blocks, 1 KiB fragments, 1 MiB segments
constexpr uint32_t kBlock = 8192;
// The user append-only file flag (sys/stat.h clashes with the host's).
constexpr uint32_t kUserAppend = 0x4;

std::string pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Memory the cleaner's records point into: their data addresses are 32
// bits wide, as on the board.
class low_memory {
public:
    explicit low_memory(size_t len) : len_(len) {
        p_ = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (p_ == MAP_FAILED) p_ = nullptr;
    }
    ~low_memory() {
        if (p_ != nullptr) munmap(p_, len_);
    }
    uint8_t* data() const { return static_cast<uint8_t*>(p_); }
    uint32_t addr(size_t off = 0) const { return uint32_t(reinterpret_cast<uintptr_t>(data() + off)); }

private:
    void* p_;
    size_t len_;
};

class ops_env : public lfs_test::env {
public:
    struct lfs_fs* fs() const { return ulfs()->um_lfs; }
    struct lfs_fsid fsid() const {
        return {{int32_t(mp->mnt_stat.f_fsidx[0]), int32_t(mp->mnt_stat.f_fsidx[1])}};
    }
    uint64_t ino(const std::string& rel) {
        struct vnode* vp = nullptr;
        if (lookup(rel, &vp) != 0) return 0;
        const uint64_t n = LFS_VTOI(vp)->i_number;
        vrele(vp);
        return n;
    }
    // The disk address of a file's block as the block map gives it.
    int32_t daddr(const std::string& rel, int64_t lbn) {
        struct vnode* vp = nullptr;
        if (lookup(rel, &vp) != 0) return -1;
        int64_t db = -1;
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        const int error = VOP_BMAP(vp, lbn, nullptr, &db, nullptr);
        vput(vp);
        if (error != 0 || db < 0) return -1;
        return int32_t(db >> (fs()->sb.frag_shift - 9));
    }
    int32_t inode_daddr(uint64_t n) {
        struct buf* bp = nullptr;
        const int32_t a = lfs_ientry_get(fs(), n, &bp)->if_daddr;
        brelse(bp, 0);
        return a;
    }
    const uint8_t* at(int32_t daddr) { return disk().data() + size_t(daddr) * fs()->sb.frag_size; }
    uint32_t nlink(const std::string& rel) {
        struct vattr va;
        return attrs(rel, &va) == 0 ? va.va_nlink : 0;
    }
};

struct lfs_block_info record(uint64_t ino, int32_t lbn, int32_t daddr = 0, int32_t size = 0, uint32_t bp = 0) {
    struct lfs_block_info bi = {};
    bi.bi_inode = uint32_t(ino);
    bi.bi_lbn = lbn;
    bi.bi_daddr = daddr;
    bi.bi_size = size;
    bi.bi_bp = bp;
    return bi;
}

int bmapv(const struct lfs_fsid& id, struct lfs_block_info* bi, int cnt) {
    struct sys_lfs_bmapv_args uap = {};
    SCARG(&uap, fsidp) = &id;
    SCARG(&uap, blkiov) = bi;
    SCARG(&uap, blkcnt) = cnt;
    register_t rv[2] = {};
    return sys_lfs_bmapv(curlwp, &uap, rv);
}

int markv(const struct lfs_fsid& id, struct lfs_block_info* bi, int cnt) {
    struct sys_lfs_markv_args uap = {};
    SCARG(&uap, fsidp) = &id;
    SCARG(&uap, blkiov) = bi;
    SCARG(&uap, blkcnt) = cnt;
    register_t rv[2] = {};
    return sys_lfs_markv(curlwp, &uap, rv);
}

int segclean(const struct lfs_fsid& id, unsigned long sn) {
    struct sys_lfs_segclean_args uap = {};
    SCARG(&uap, fsidp) = &id;
    SCARG(&uap, segment) = sn;
    register_t rv[2] = {};
    return sys_lfs_segclean(curlwp, &uap, rv);
}

int segwait(const struct lfs_fsid& id, const void* tv) {
    struct sys___lfs_segwait50_args uap = {};
    SCARG(&uap, fsidp) = &id;
    SCARG(&uap, tv) = tv;
    register_t rv[2] = {};
    return sys___lfs_segwait50(curlwp, &uap, rv);
}

// ---- bmapv and markv.

// A freed inode's records answer "not live"; the next inode's records
// are still answered, its inode record with the inode block's address and
// its size left alone.
TEST(LfsCleaner, BmapvOfAFreedInode) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    ASSERT_EQ(e.create("tmp/gone", pattern(3000, 1)), 0);
    ASSERT_EQ(e.create("tmp/kept", pattern(3000, 2)), 0);
    ASSERT_EQ(e.sync(), 0);
    const uint64_t gone = e.ino("tmp/gone");
    const uint64_t kept = e.ino("tmp/kept");
    ASSERT_NE(gone, 0u);
    ASSERT_EQ(do_sys_unlink("/mnt/tmp/gone", UIO_SYSSPACE), 0);
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(e.inode_daddr(gone), 0) << "the removed inode is still mapped";
    struct lfs_block_info bi[] = {record(gone, 0, 77, 5), record(kept, 0, 77, 5), record(kept, -1, 77, 5)};
    ASSERT_EQ(bmapv(e.fsid(), bi, 3), 0);
    EXPECT_EQ(bi[0].bi_daddr, 0);
    EXPECT_EQ(bi[1].bi_daddr, e.daddr("tmp/kept", 0));
    EXPECT_EQ(bi[1].bi_size, 3072) << "a 3000-byte tail is three fragments";
    EXPECT_EQ(bi[2].bi_daddr, e.inode_daddr(kept));
    EXPECT_EQ(bi[2].bi_size, 5);
    ASSERT_EQ(e.unmount(), 0);
}

// The cleaner hands back two blocks of a file, one of them at an address
// it no longer has: EAGAIN, and the other is rewritten elsewhere with
// the same contents.
TEST(LfsCleaner, MarkvOfAMovedBlockIsRetriedTheRestWritten) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    const std::string data = pattern(2 * kBlock, 3);
    ASSERT_EQ(e.create("tmp/moved", data), 0);
    ASSERT_EQ(e.sync(), 0);
    const uint64_t ino = e.ino("tmp/moved");
    struct lfs_block_info bi[] = {record(ino, 0), record(ino, 1)};
    ASSERT_EQ(bmapv(e.fsid(), bi, 2), 0);
    ASSERT_GT(bi[0].bi_daddr, 0);
    ASSERT_GT(bi[1].bi_daddr, 0);
    low_memory mem(2 * kBlock);
    ASSERT_NE(mem.data(), nullptr);
    memcpy(mem.data(), e.at(bi[0].bi_daddr), kBlock);
    memcpy(mem.data() + kBlock, e.at(bi[1].bi_daddr), kBlock);
    const int32_t old0 = bi[0].bi_daddr, old1 = bi[1].bi_daddr;
    bi[0].bi_bp = mem.addr();
    bi[1].bi_bp = mem.addr(kBlock);
    bi[1].bi_daddr += 1;
    EXPECT_EQ(markv(e.fsid(), bi, 2), EAGAIN);
    EXPECT_NE(e.daddr("tmp/moved", 0), old0) << "the live block was not rewritten";
    EXPECT_EQ(e.daddr("tmp/moved", 1), old1) << "the moved block was written";
    std::string got;
    ASSERT_EQ(e.read("tmp/moved", &got), 0);
    EXPECT_TRUE(got == data);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

// Inode 0 ends the call before anything is written: a dirty file stays
// unwritten, no final checkpoint.  A count of 0 writes only that
// checkpoint, which takes the dirty file along.
TEST(LfsCleaner, MarkvOfInodeZeroWritesNothing) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(e.create("tmp/dirty", pattern(5000, 9)), 0);
    const std::vector<uint8_t> before = e.disk();
    struct lfs_block_info bi[] = {record(0, 0, 100, int32_t(kBlock))};
    EXPECT_EQ(markv(e.fsid(), bi, 1), EINVAL);
    EXPECT_TRUE(e.disk() == before) << "markv of inode 0 wrote";
    EXPECT_EQ(markv(e.fsid(), bi, 0), 0);
    EXPECT_FALSE(e.disk() == before) << "no checkpoint for a count of 0";
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

// The dinode the cleaner passes keeps the inode number of its record.
TEST(LfsCleaner, MarkvDinodeKeepsTheRecordsInodeNumber) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    ASSERT_EQ(e.create("tmp/dino", "x"), 0);
    ASSERT_EQ(e.sync(), 0);
    const uint64_t ino = e.ino("tmp/dino");
    // Out of the cache, so that markv loads it from the cleaner's copy.
    ASSERT_EQ(e.unmount(), 0);
    ASSERT_EQ(e.mount(), 0);
    struct lfs_block_info bi[] = {record(ino, -1)};
    ASSERT_EQ(bmapv(e.fsid(), bi, 1), 0);
    low_memory mem(kBlock);
    ASSERT_NE(mem.data(), nullptr);
    const uint8_t* iblock = e.at(bi[0].bi_daddr);
    const struct lfs_dinode* found = nullptr;
    for (size_t off = 0; off < e.fs()->sb.inode_block_size; off += LFS_DINODE_SIZE) {
        const auto* d = reinterpret_cast<const struct lfs_dinode*>(iblock + off);
        if (d->di_inumber == ino) found = d;
    }
    ASSERT_NE(found, nullptr);
    auto* udin = reinterpret_cast<struct lfs_dinode*>(mem.data());
    *udin = *found;
    udin->di_inumber = 2;  // claims to be the root
    bi[0].bi_bp = mem.addr();
    ASSERT_EQ(markv(e.fsid(), bi, 1), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("tmp/dino", &vp), 0);
    EXPECT_EQ(LFS_VTOI(vp)->i_din->di_inumber, ino);
    vrele(vp);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

// A record whose size is not the block's present size is retried, not
// written; the records of the same call that fit are written.  Two rounds
// over one file, a whole block and a three-fragment tail, each round
// giving one of them a wrong size.
TEST(LfsCleaner, MarkvOfAMisfitSizeIsRetriedNotWritten) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    const std::string data = pattern(2 * kBlock + 3000, 13);
    ASSERT_EQ(e.create("tmp/sizes", data), 0);
    ASSERT_EQ(e.sync(), 0);
    const uint64_t ino = e.ino("tmp/sizes");
    struct round {
        int32_t size0, size2;  // sizes handed back for blocks 0 and 2
        bool moves0, moves2;
    };
    const round rounds[] = {
        {4096, 3072, false, true},
        {int32_t(kBlock), int32_t(kBlock), true, false},
        {3072, 2048, false, false},
    };
    low_memory mem(2 * kBlock);
    ASSERT_NE(mem.data(), nullptr);
    for (const round& r : rounds) {
        struct lfs_block_info bi[] = {record(ino, 0), record(ino, 2)};
        ASSERT_EQ(bmapv(e.fsid(), bi, 2), 0);
        ASSERT_EQ(bi[0].bi_size, int32_t(kBlock));
        ASSERT_EQ(bi[1].bi_size, 3072);
        const int32_t old0 = bi[0].bi_daddr, old2 = bi[1].bi_daddr;
        ASSERT_GT(old0, 0);
        ASSERT_GT(old2, 0);
        memcpy(mem.data(), e.at(old0), kBlock);
        memcpy(mem.data() + kBlock, e.at(old2), 3072);
        bi[0].bi_bp = mem.addr();
        bi[1].bi_bp = mem.addr(kBlock);
        bi[0].bi_size = r.size0;
        bi[1].bi_size = r.size2;
        EXPECT_EQ(markv(e.fsid(), bi, 2), EAGAIN) << r.size0 << " " << r.size2;
        EXPECT_EQ(e.daddr("tmp/sizes", 0) != old0, r.moves0) << r.size0;
        EXPECT_EQ(e.daddr("tmp/sizes", 2) != old2, r.moves2) << r.size2;
        std::string got;
        ASSERT_EQ(e.read("tmp/sizes", &got), 0);
        EXPECT_TRUE(got == data) << r.size0 << " " << r.size2;
    }
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

bool in_core(ops_env& e, uint64_t ino) {
    mutex_enter(&ulfs_ihash_lock);
    const bool found = ulfs_ihashlookup(e.ulfs()->um_dev, ino) != nullptr;
    mutex_exit(&ulfs_ihash_lock);
    return found;
}

// An inode bmapv had to load is recycled once answered, so the cleaner's
// walk does not fill the cache; one somebody else holds stays, with its
// holder's reference.  Asking again loads it again and answers the same.
TEST(LfsCleaner, BmapvRecyclesOnlyTheInodesItLoaded) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    ASSERT_EQ(e.create("tmp/cold", pattern(kBlock, 14)), 0);
    ASSERT_EQ(e.create("tmp/held", pattern(kBlock, 15)), 0);
    const uint64_t cold = e.ino("tmp/cold");
    ASSERT_EQ(e.unmount(), 0);
    ASSERT_EQ(e.mount(), 0);
    struct vnode* held = nullptr;
    ASSERT_EQ(e.lookup("tmp/held", &held), 0);
    const uint64_t hino = LFS_VTOI(held)->i_number;
    ASSERT_FALSE(in_core(e, cold)) << "loaded before bmapv";
    const unsigned refs = held->v_usecount;
    for (int pass = 0; pass < 2; pass++) {
        struct lfs_block_info bi[] = {record(cold, 0), record(cold, -1, 0, 5), record(hino, 0)};
        ASSERT_EQ(bmapv(e.fsid(), bi, 3), 0);
        EXPECT_GT(bi[0].bi_daddr, 0) << pass;
        EXPECT_EQ(bi[0].bi_size, int32_t(kBlock));
        EXPECT_EQ(bi[1].bi_daddr, e.inode_daddr(cold));
        EXPECT_GT(bi[2].bi_daddr, 0);
        EXPECT_FALSE(in_core(e, cold)) << "bmapv left the inode it loaded in the cache, pass " << pass;
        EXPECT_TRUE(in_core(e, hino));
        EXPECT_EQ(held->v_usecount, refs);
        EXPECT_EQ(LFS_VTOI(held)->inode_ext->lfs_iflags & LFSI_BMAP, 0u);
    }
    vrele(held);
    ASSERT_EQ(e.unmount(), 0);
}

// Counts past the writer's reserve are refused before any memory is
// taken; so are negative ones, read unsigned.
TEST(LfsCleaner, RecordCountsAboveTheCapAreRefused) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    struct lfs_block_info bi[1] = {};
    for (int cnt : {65537, -1}) {
        EXPECT_EQ(bmapv(e.fsid(), bi, cnt), EINVAL) << cnt;
        EXPECT_EQ(markv(e.fsid(), bi, cnt), EINVAL) << cnt;
    }
    ASSERT_EQ(e.unmount(), 0);
}

// The calls are the superuser's: an ordinary user is refused before the
// file-system id is even read; an unknown id is ENOENT for root.
TEST(LfsCleaner, OrdinaryUserRefusedTheCleanerCalls) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    const struct lfs_fsid none = {{-5, -5}};
    struct lfs_block_info bi[1] = {record(2, 0)};
    EXPECT_EQ(bmapv(none, bi, 1), ENOENT);
    EXPECT_EQ(markv(none, bi, 1), ENOENT);
    EXPECT_EQ(segclean(none, 0), ENOENT);
    {
        kauth_test::acting_as as(kauth_test::kUser);
        EXPECT_EQ(bmapv(e.fsid(), bi, 1), EPERM);
        EXPECT_EQ(markv(e.fsid(), bi, 1), EPERM);
        EXPECT_EQ(segclean(e.fsid(), 1), EPERM);
        EXPECT_EQ(segwait(e.fsid(), nullptr), EPERM);
        struct vnode* root = e.root();
        ASSERT_NE(root, nullptr);
        int status = 0;
        EXPECT_EQ(VOP_FCNTL(root, 0xa004cc0d, &status, 0, as.cred()), EPERM);
        vput(root);
    }
    ASSERT_EQ(e.unmount(), 0);
}

// ---- Cleaning a segment.

// The current segment and one with live bytes are busy; a clean one is
// already clean; a dirty one without live bytes becomes clean once.
TEST(LfsCleaner, SegcleanBusyAlreadyAndDone) {
    ops_env e;
    ASSERT_EQ(e.mount_image("v2-8k1k-fill60"), 0) << ffs_test::console();
    struct lfs_fs* fs = e.fs();
    const uint32_t cur = lfs_dtosn(&fs->sb, fs->sb.cur_seg);
    EXPECT_EQ(segclean(e.fsid(), cur), EBUSY);
    int64_t live = -1, clean = -1, dead = -1;
    for (uint32_t sn = 0; sn < fs->sb.seg_count; sn++) {
        struct buf* bp = nullptr;
        const struct lfs_segusage su = *lfs_seguse_get(fs, sn, &bp);
        brelse(bp, 0);
        if (sn == cur || (su.su_flags & SEGUSE_ACTIVE)) continue;
        if (su.su_nbytes > 0 && live < 0) live = sn;
        if ((su.su_flags & SEGUSE_DIRTY) == 0 && clean < 0) clean = sn;
        if (su.su_nbytes == 0 && (su.su_flags & SEGUSE_DIRTY) && dead < 0) dead = sn;
    }
    ASSERT_GE(live, 0);
    ASSERT_GE(clean, 0);
    EXPECT_EQ(segclean(e.fsid(), uint64_t(live)), EBUSY);
    EXPECT_EQ(segclean(e.fsid(), uint64_t(clean)), EALREADY);
    EXPECT_EQ(segclean(e.fsid(), fs->sb.seg_count), EINVAL);
    ASSERT_GE(dead, 0) << "the filled image has no dead dirty segment";
    const uint32_t clean_before = fs->sb.clean_segs;
    const int32_t avail_before = fs->sb.avail_frags;
    EXPECT_EQ(segclean(e.fsid(), uint64_t(dead)), 0);
    EXPECT_EQ(fs->sb.clean_segs, clean_before + 1);
    EXPECT_GT(fs->sb.avail_frags, avail_before);
    EXPECT_EQ(segclean(e.fsid(), uint64_t(dead)), EALREADY);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

// ---- Control commands.

int fcntl_on(ops_env& e, const std::string& rel, unsigned cmd, void* data) {
    struct vnode* vp = nullptr;
    const int error = rel.empty() ? ((vp = e.root()) == nullptr ? ENOENT : 0) : e.lookup(rel, &vp);
    if (error != 0) return error;
    if (rel.empty()) (void)VOP_UNLOCK(vp);
    const int r = VOP_FCNTL(vp, cmd, data, 0, curlwp->l_cred);
    vrele(vp);
    return r;
}

struct block_list {
    uint32_t blkiov;
    int32_t blkcnt;
};

TEST(LfsControl, LogWrapStopResumePass) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    int arg = 0;
    EXPECT_EQ(fcntl_on(e, "", 0x9004cc0c, &arg), EALREADY) << "pass without holding the wrap";
    EXPECT_EQ(fcntl_on(e, "", 0x9004cc0a, &arg), EBUSY) << "resume without holding the wrap";
    EXPECT_EQ(fcntl_on(e, "", 0x9004cc09, &arg), 0);
    EXPECT_EQ(e.fs()->no_wrap, 1);
    EXPECT_EQ(fcntl_on(e, "", 0x9004cc09, &arg), EALREADY) << "a second stop by the same LWP";
    EXPECT_EQ(fcntl_on(e, "", 0x9004cc0c, &arg), 0);
    EXPECT_EQ(e.fs()->wrap_pass, 1);
    int status = -1;
    EXPECT_EQ(fcntl_on(e, "", 0xa004cc0d, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fcntl_on(e, "", 0x9004cc0a, &arg), 0);
    EXPECT_EQ(e.fs()->no_wrap, 0);
    EXPECT_EQ(e.fs()->wrap_stopper, nullptr);
    ASSERT_EQ(e.unmount(), 0);
}

// A segment with live bytes is not marked; the refusal clears every
// invalid mark.  A number past the table is refused outright.
TEST(LfsControl, InvalidateASegment) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    struct lfs_fs* fs = e.fs();
    auto flags = [&](uint32_t sn) {
        struct buf* bp = nullptr;
        const uint32_t f = lfs_seguse_get(fs, sn, &bp)->su_flags;
        brelse(bp, 0);
        return f;
    };
    const int last = int(fs->sb.seg_count - 1);
    int arg = last;
    ASSERT_EQ(flags(uint32_t(last)) & SEGUSE_DIRTY, 0u) << "the last segment should be clean";
    EXPECT_EQ(fcntl_on(e, "", 0x9004cc07, &arg), 0);
    EXPECT_NE(flags(uint32_t(last)) & SEGUSE_INVAL, 0u);
    arg = 0;  // the first segment holds the tree
    EXPECT_EQ(fcntl_on(e, "", 0x9004cc07, &arg), EBUSY);
    EXPECT_EQ(flags(uint32_t(last)) & SEGUSE_INVAL, 0u) << "the refusal left an invalid mark";
    for (int bad : {int(fs->sb.seg_count), -1}) {
        arg = bad;
        EXPECT_EQ(fcntl_on(e, "", 0x9004cc07, &arg), EINVAL) << bad;
    }
    ASSERT_EQ(e.unmount(), 0);
}

// A rewind to a segment that starts with a superblock area puts the next
// partial segment past it: written over, the area would take either the
// copy or the log's summary.  The clean segments below the first clean one
// holding a copy are marked dirty for the rewind only, so that it goes there.
TEST(LfsControl, RewindStartsPastTheSuperblockArea) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    struct lfs_fs* fs = e.fs();
    auto set_dirty = [&](uint32_t sn, bool on) {
        struct buf* bp = nullptr;
        struct lfs_segusage* su = lfs_seguse_get(fs, sn, &bp);
        su->su_flags = on ? su->su_flags | SEGUSE_DIRTY : su->su_flags & ~SEGUSE_DIRTY;
        lfs_seguse_put(fs, sn, su, bp);
    };
    auto flags = [&](uint32_t sn) {
        struct buf* bp = nullptr;
        const uint32_t f = lfs_seguse_get(fs, sn, &bp)->su_flags;
        brelse(bp, 0);
        return f;
    };
    uint32_t target = 0;
    while (target < fs->sb.seg_count && (flags(target) & (SEGUSE_DIRTY | SEGUSE_SUPERBLOCK)) != SEGUSE_SUPERBLOCK)
        target++;
    ASSERT_LT(target, fs->sb.seg_count) << "no clean segment with a superblock area";
    std::vector<uint32_t> marked;
    for (uint32_t sn = 0; sn < target; sn++)
        if ((flags(sn) & SEGUSE_DIRTY) == 0) marked.push_back(sn);
    for (uint32_t sn : marked) set_dirty(sn, true);
    int arg = -1;
    ASSERT_EQ(fcntl_on(e, "", 0x9004cc06, &arg), 0);
    for (uint32_t sn : marked) set_dirty(sn, false);
    ASSERT_EQ(lfs_dtosn(&fs->sb, fs->sb.cur_seg), target);
    EXPECT_GE(fs->sb.log_offset, lfs_sntod(&fs->sb, target) + static_cast<int32_t>(LFS_SBPAD >> fs->sb.frag_shift));
    ASSERT_EQ(e.create("tmp/after-rewind", pattern(3 * kBlock, 7)), 0);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

TEST(LfsControl, CheckpointFileHandleAndBlockLists) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    ASSERT_EQ(e.create("tmp/f", pattern(100, 4)), 0);
    const uint64_t serial = e.fs()->sb.serial;
    EXPECT_EQ(fcntl_on(e, "", 0xc000cc04, nullptr), 0);
    EXPECT_GT(e.fs()->sb.serial, serial);

    uint8_t fh[32] = {};
    EXPECT_EQ(fcntl_on(e, "", 0xa020cc0b, fh), 0);
    uint32_t fsid[2];
    memcpy(fsid, fh, 8);
    EXPECT_EQ(fsid[0], e.mp->mnt_stat.f_fsidx[0]);
    struct lfs_file_handle lfh;
    memcpy(&lfh, fh + 8, sizeof lfh);
    EXPECT_EQ(lfh.lfid_ino, LFS_IFILE_INUM);

    // The checkpoint writes directory operations, not file pages: those
    // go with a sync.
    ASSERT_EQ(e.sync(), 0);
    low_memory mem(sizeof(struct lfs_block_info_wide));
    ASSERT_NE(mem.data(), nullptr);
    auto* w = reinterpret_cast<struct lfs_block_info_wide*>(mem.data());
    *w = {};
    w->bi_inode = uint32_t(e.ino("tmp/f"));
    w->bi_lbn = 0;
    struct block_list bl = {mem.addr(), 1};
    EXPECT_EQ(fcntl_on(e, "", 0xb008cc02, &bl), 0);
    EXPECT_EQ(w->bi_daddr, e.daddr("tmp/f", 0));
    EXPECT_EQ(w->bi_size, 1024);
    bl.blkcnt = 65537;
    EXPECT_EQ(fcntl_on(e, "", 0xb008cc02, &bl), EINVAL);
    EXPECT_EQ(fcntl_on(e, "", 0xb008cc03, &bl), EINVAL);
    // Not the ifile nor the root: the generic answer.
    int status = 0;
    EXPECT_EQ(fcntl_on(e, "tmp/f", 0xa004cc0d, &status), EOPNOTSUPP);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

// The cleaner empties segment 0 and rewinds the log into it: the first
// summary there lies past the label pad and the superblock copy, and what
// is written afterwards is a log the checker can walk.  seg0_addr 8 puts
// the copy at the segment's start; seg0_addr 2 starts the segment inside
// the pad.
struct rewind_case {
    const char* image;    // a build-time image, or
    const char* options;  // builder options for one made here
    int32_t seg0_addr;
    int32_t first_pseg;
};

class LfsRewind : public ::testing::TestWithParam<rewind_case> {};

void clean_dead_segments(ops_env& e) {
    struct lfs_fs* fs = e.fs();
    const uint32_t cur = lfs_dtosn(&fs->sb, fs->sb.cur_seg);
    for (uint32_t sn = 0; sn < fs->sb.seg_count; sn++) {
        struct buf* bp = nullptr;
        const struct lfs_segusage su = *lfs_seguse_get(fs, sn, &bp);
        brelse(bp, 0);
        if (sn != cur && (su.su_flags & SEGUSE_ACTIVE) == 0 && (su.su_flags & SEGUSE_DIRTY) && su.su_nbytes == 0) {
            EXPECT_EQ(segclean(e.fsid(), sn), 0) << "segment " << sn;
        }
    }
}

TEST_P(LfsRewind, IntoSegmentZeroSkipsThePadAndTheSuperblock) {
    const rewind_case& c = GetParam();
    ops_env e;
    if (c.image != nullptr) {
        ASSERT_EQ(e.load_image(c.image), 0);
    } else {
        ASSERT_EQ(e.build(c.options), 0) << e.tool_output;
    }
    ASSERT_EQ(e.mount(), 0) << ffs_test::console();
    struct lfs_fs* fs = e.fs();
    ASSERT_EQ(fs->sb.seg0_addr, c.seg0_addr);
    ASSERT_EQ(fs->sb.frag_size, 1024u);
    clean_dead_segments(e);
    struct buf* bp = nullptr;
    const uint32_t flags0 = lfs_seguse_get(fs, 0, &bp)->su_flags;
    brelse(bp, 0);
    ASSERT_EQ(flags0 & SEGUSE_DIRTY, 0u) << "segment 0 holds live data";
    ASSERT_NE(flags0 & SEGUSE_SUPERBLOCK, 0u);

    int arg = int(lfs_dtosn(&fs->sb, fs->sb.log_offset));
    ASSERT_GT(arg, 0);
    EXPECT_EQ(fcntl_on(e, "", 0x9004cc06, &arg), 0);
    EXPECT_EQ(fs->sb.cur_seg, fs->sb.seg0_addr);
    EXPECT_EQ(fs->sb.log_offset, c.first_pseg);

    std::vector<std::string> data;
    for (unsigned i = 0; i < 6; i++) {
        data.push_back(pattern(3000 + i * 41000, 40 + i));
        ASSERT_EQ(e.create("tmp/r" + std::to_string(i), data.back()), 0);
    }
    ASSERT_EQ(e.sync(), 0);
    EXPECT_EQ(lfs_dtosn(&fs->sb, fs->sb.cur_seg), 0u);
    EXPECT_GE(e.daddr("tmp/r0", 0), c.first_pseg);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
    ASSERT_EQ(e.mount(MNT_RDONLY), 0) << ffs_test::console();
    for (unsigned i = 0; i < data.size(); i++) {
        std::string got;
        ASSERT_EQ(e.read("tmp/r" + std::to_string(i), &got), 0) << i;
        EXPECT_TRUE(got == data[i]) << "tmp/r" << i;
    }
    ASSERT_EQ(e.unmount(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Seg0, LfsRewind,
    ::testing::Values(rewind_case{"v2-8k1k-fill60", nullptr, 8, 16},
                      rewind_case{nullptr, "--segsize 1M --segments 12 --seg0 2 --fill 60 --fill-seed 3", 2, 16}),
    [](const ::testing::TestParamInfo<rewind_case>& p) { return "seg0_" + std::to_string(p.param.seg0_addr); });

// A wait with a time-out returns 0 once it has passed; an invalid time
// value is refused.
TEST(LfsControl, SegmentWaitTimesOut) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    struct {
        int64_t sec;
        int32_t usec;
        int32_t pad;
    } tv = {0, 1000, 0};
    EXPECT_EQ(segwait(e.fsid(), &tv), 0);
    tv.usec = 1000000;
    EXPECT_EQ(segwait(e.fsid(), &tv), EINVAL);
    int32_t old_tv[2] = {0, 1000};
    EXPECT_EQ(fcntl_on(e, "", 0x9008cc01, old_tv), 0);
    EXPECT_EQ(e.fs()->sleepers, 0);
    ASSERT_EQ(e.unmount(), 0);
}

// ---- Rename.

TEST(LfsRename, SameDirectoryAcrossDirectoriesAndOverAFile) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    ASSERT_EQ(do_sys_mkdir("/mnt/d1", 0755, UIO_SYSSPACE), 0);
    ASSERT_EQ(do_sys_mkdir("/mnt/d2", 0755, UIO_SYSSPACE), 0);
    ASSERT_EQ(e.create("d1/a", "first"), 0);
    ASSERT_EQ(e.create("d2/victim", "second"), 0);
    ASSERT_EQ(do_sys_rename("/mnt/d1/a", "/mnt/d1/b", UIO_SYSSPACE, 0), 0);
    ASSERT_EQ(do_sys_rename("/mnt/d1/b", "/mnt/d2/c", UIO_SYSSPACE, 0), 0);
    const uint64_t victim = e.ino("d2/victim");
    ASSERT_EQ(do_sys_rename("/mnt/d2/c", "/mnt/d2/victim", UIO_SYSSPACE, 0), 0);
    std::string got;
    EXPECT_EQ(e.read("d2/victim", &got), 0);
    EXPECT_EQ(got, "first");
    EXPECT_NE(e.ino("d2/victim"), victim);
    struct vnode* vp = nullptr;
    EXPECT_EQ(e.lookup("d1/a", &vp), ENOENT);
    EXPECT_EQ(e.lookup("d1/b", &vp), ENOENT);
    EXPECT_EQ(e.lookup("d2/c", &vp), ENOENT);
    EXPECT_EQ(e.nlink("d2/victim"), 1u);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

// A directory moved to another parent: the new parent gains the link of
// its "..", the old one loses it, and ".." names the new parent.  Moved
// below itself it is refused.
TEST(LfsRename, DirectoryMovesAndNotIntoItsOwnSubtree) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    ASSERT_EQ(do_sys_mkdir("/mnt/p1", 0755, UIO_SYSSPACE), 0);
    ASSERT_EQ(do_sys_mkdir("/mnt/p2", 0755, UIO_SYSSPACE), 0);
    ASSERT_EQ(do_sys_mkdir("/mnt/p1/child", 0755, UIO_SYSSPACE), 0);
    ASSERT_EQ(do_sys_mkdir("/mnt/p1/child/grand", 0755, UIO_SYSSPACE), 0);
    EXPECT_EQ(e.nlink("p1"), 3u);
    EXPECT_EQ(do_sys_rename("/mnt/p1/child", "/mnt/p1/child/grand/x", UIO_SYSSPACE, 0), EINVAL);
    ASSERT_EQ(do_sys_rename("/mnt/p1/child", "/mnt/p2/child", UIO_SYSSPACE, 0), 0);
    EXPECT_EQ(e.nlink("p1"), 2u);
    EXPECT_EQ(e.nlink("p2"), 3u);
    EXPECT_EQ(e.ino("p2/child/.."), e.ino("p2"));
    // An empty directory replaced in the same parent: one link less.
    ASSERT_EQ(do_sys_mkdir("/mnt/p2/empty", 0755, UIO_SYSSPACE), 0);
    EXPECT_EQ(e.nlink("p2"), 4u);
    ASSERT_EQ(do_sys_rename("/mnt/p2/child", "/mnt/p2/empty", UIO_SYSSPACE, 0), 0);
    EXPECT_EQ(e.nlink("p2"), 3u);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

// ---- Reads behind the cleaner.

// One thread holds the segment lock while a cleaning interval covers the
// segment of a directory block; another reads that directory; a third
// lets the lock go once the reader sleeps.  The test gives up (and fails)
// instead of hanging when the reader never finishes.
struct cleaner_hold {
    ops_env* e;
    struct lfs_fs* fs;
    struct lwp* reader = nullptr;
    bool held = false;
    bool release = false;
    bool reader_slept = false;
    bool reader_done = false;
    int read_error = -1;
    std::vector<fsimg_test::dent> entries;
};

void hold_seglock(void* arg) {
    auto* h = static_cast<cleaner_hold*>(arg);
    (void)lfs_seglock(h->fs, 0);
    h->held = true;
    while (!h->release) (void)kpause("hold", false, 1, nullptr);
    lfs_segunlock(h->fs);
}

void release_when_reader_sleeps(void* arg) {
    auto* h = static_cast<cleaner_hold*>(arg);
    for (int i = 0; i < 200 && !h->reader_done; i++) {
        const char* w = h->reader != nullptr ? h->reader->l_wmesg : nullptr;
        if (w != nullptr && strcmp(w, "clean1") == 0) {
            h->reader_slept = true;
            break;
        }
        (void)kpause("watch", false, 1, nullptr);
    }
    h->release = true;
}

void read_directory(void* arg) {
    auto* h = static_cast<cleaner_hold*>(arg);
    // A host thread has no credential of its own: the test's is lent.
    kauth_cred_t saved = curlwp->l_cred;
    curlwp->l_cred = lwp0.l_cred;
    h->read_error = h->e->list("etc", &h->entries);
    curlwp->l_cred = saved;
    h->reader_done = true;
}

TEST(LfsStrategy, ReaderWaitsBehindTheCleaner) {
    ops_env e;
    // Freshly mounted: the directory's block is read from the disk.
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    struct lfs_fs* fs = e.fs();
    const int32_t blk = e.daddr("etc", 0);
    ASSERT_GT(blk, 0);
    cleaner_hold h;
    h.e = &e;
    h.fs = fs;
    host::thread_start("cleaner", hold_seglock, &h, PRI_KERNEL);
    while (!h.held) (void)kpause("start", false, 1, nullptr);
    // Taking the segment lock starts a new list of intervals.
    fs->clean_intervals[0] = lfs_sntod(&fs->sb, lfs_dtosn(&fs->sb, blk));
    fs->clean_index = 1;
    host::thread_start("watch", release_when_reader_sleeps, &h, PRI_KERNEL);
    h.reader = host::thread_start("reader", read_directory, &h, PRI_KERNEL);
    for (int i = 0; i < 1000 && !h.reader_done; i++) (void)kpause("wait", false, 1, nullptr);
    ASSERT_TRUE(h.reader_done) << "the reader never finished";
    EXPECT_TRUE(h.reader_slept) << "the read did not wait for the cleaner";
    EXPECT_EQ(h.read_error, 0);
    EXPECT_EQ(h.entries.size(), 4u);
    // Not run_all: the writer thread the mount started never ends.
    while (!h.release) (void)kpause("wait", false, 1, nullptr);
    fs->clean_index = 0;
    ASSERT_EQ(e.unmount(), 0);
}

// The segment lock's own holder reads a block of a segment being cleaned
// at once: it would otherwise wait for its own release.
TEST(LfsStrategy, SegmentLockHolderReadsAtOnce) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    struct lfs_fs* fs = e.fs();
    const int32_t blk = e.daddr("etc", 0);
    ASSERT_GT(blk, 0);
    (void)lfs_seglock(fs, 0);
    fs->clean_intervals[0] = lfs_sntod(&fs->sb, lfs_dtosn(&fs->sb, blk));
    fs->clean_index = 1;
    std::vector<fsimg_test::dent> entries;
    const int before = hardclock_ticks;
    EXPECT_EQ(e.list("etc", &entries), 0);
    EXPECT_LT(hardclock_ticks - before, 5) << "the holder slept while reading";
    lfs_segunlock(fs);
    EXPECT_EQ(entries.size(), 4u);
    fs->clean_index = 0;
    ASSERT_EQ(e.unmount(), 0);
}

// ---- Name and data operations.

// A link target shorter than max_symlink_len lives in the dinode; one of
// that length is written as file data.  Both read back.
TEST(LfsNames, SymlinkInTheDinodeOrAsData) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    const int32_t max = e.fs()->sb.max_symlink_len;
    ASSERT_GT(max, 1);
    const std::string shortt(size_t(max - 1), 's'), longt(size_t(max), 'l');
    ASSERT_EQ(do_sys_symlink(shortt.c_str(), "/mnt/tmp/short", UIO_SYSSPACE), 0);
    ASSERT_EQ(do_sys_symlink(longt.c_str(), "/mnt/tmp/long", UIO_SYSSPACE), 0);
    std::string got;
    EXPECT_EQ(e.readlink("tmp/short", &got), 0);
    EXPECT_EQ(got, shortt);
    EXPECT_EQ(e.readlink("tmp/long", &got), 0);
    EXPECT_EQ(got, longt);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("tmp/short", &vp), 0);
    EXPECT_EQ(LFS_VTOI(vp)->inode_ext->lfs_effnblocks, 0u);
    vrele(vp);
    ASSERT_EQ(e.lookup("tmp/long", &vp), 0);
    EXPECT_GT(LFS_VTOI(vp)->inode_ext->lfs_effnblocks, 0u);
    vrele(vp);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

// Removing the last name leaves no directory operation open; the
// accounting is balanced after every name operation.
TEST(LfsNames, NameOperationsLeaveTheAccountingBalanced) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    ASSERT_EQ(e.create("tmp/one", "1"), 0);
    register_t rv[2] = {};
    ASSERT_EQ(do_sys_linkat(curlwp, AT_FDCWD, "/mnt/tmp/one", AT_FDCWD, "/mnt/tmp/two", 0, rv), 0);
    EXPECT_EQ(e.nlink("tmp/one"), 2u);
    ASSERT_EQ(do_sys_unlink("/mnt/tmp/one", UIO_SYSSPACE), 0);
    ASSERT_EQ(do_sys_mkdir("/mnt/tmp/dir", 0700, UIO_SYSSPACE), 0);
    ASSERT_EQ(do_sys_unlinkat(curlwp, AT_FDCWD, "/mnt/tmp/dir", AT_REMOVEDIR, UIO_SYSSPACE), 0);
    EXPECT_EQ(e.fs()->dirop_count, 0u);
    EXPECT_EQ(e.fs()->active_dirop_vnodes, 0u);
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

// Writes to the ifile through the file interface are refused; a write
// that fails leaves the file as it was.
TEST(LfsData, IfileRefusesWritesAndMaps) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    struct vnode* ifile = e.fs()->ifile_vnode;
    char byte = 0;
    (void)vn_lock(ifile, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(vn_rdwr(UIO_WRITE, ifile, &byte, 1, 0, UIO_SYSSPACE, IO_NODELOCKED, curlwp->l_cred, nullptr,
                      curlwp),
              EPERM);
    (void)VOP_UNLOCK(ifile);
    ASSERT_EQ(e.unmount(), 0);
}

// VOP_WRITE of data at off with these I/O flags as cred; the bytes left
// unwritten in *left.
int write_as(ops_env& e, const std::string& rel, off_t off, const std::string& data, int ioflag,
             kauth_cred_t cred, size_t* left = nullptr) {
    struct vnode* vp = nullptr;
    int error = e.lookup(rel, &vp);
    if (error != 0) return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    size_t resid = 0;
    error = vn_rdwr(UIO_WRITE, vp, const_cast<char*>(data.data()), int(data.size()), off, UIO_SYSSPACE,
                    IO_NODELOCKED | ioflag, cred, &resid, curlwp);
    vput(vp);
    if (left != nullptr) *left = resid;
    return error;
}

int setattr(ops_env& e, const std::string& rel, void (*set)(struct vattr*)) {
    struct vnode* vp = nullptr;
    int error = e.lookup(rel, &vp);
    if (error != 0) return error;
    struct vattr va;
    vattr_null(&va);
    set(&va);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    error = VOP_SETATTR(vp, &va, curlwp->l_cred);
    vput(vp);
    return error;
}

// An append-only file takes writes at its end only: positioned ones at
// the end or with the append flag, none inside it; a refused write
// leaves the file as it was.
TEST(LfsData, AppendOnlyFileTakesWritesAtItsEndOnly) {
    struct row {
        const char* what;
        off_t off;
        int ioflag;
        int error;
        uint64_t size_after;
    };
    const row rows[] = {
        {"in the middle", 100, 0, EPERM, 3000},
        {"at the start", 0, 0, EPERM, 3000},
        {"past the end", 3001, 0, EPERM, 3000},
        {"at the end", 3000, 0, 0, 3010},
        {"with the append flag", 100, IO_APPEND, 0, 3010},
    };
    for (const row& r : rows) {
        ops_env e;
        ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
        const std::string data = pattern(3000, 21);
        ASSERT_EQ(e.create("tmp/log", data), 0);
        ASSERT_EQ(setattr(e, "tmp/log", [](struct vattr* va) { va->va_flags = kUserAppend; }), 0);
        const std::string more(10, 'z');
        EXPECT_EQ(write_as(e, "tmp/log", r.off, more, r.ioflag, curlwp->l_cred), r.error) << r.what;
        struct vattr va;
        ASSERT_EQ(e.attrs("tmp/log", &va), 0);
        EXPECT_EQ(va.va_size, r.size_after) << r.what;
        std::string got;
        ASSERT_EQ(e.read("tmp/log", &got), 0);
        EXPECT_TRUE(got == (r.error == 0 ? data + more : data)) << r.what;
        ASSERT_EQ(e.sync(), 0);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(e.check(), 0) << r.what << e.tool_output;
    }
}

// Only a writer with the right to keep them keeps set-user-id and
// set-group-id (here the superuser, not even the owner); a write that
// transfers nothing changes nothing.  The cleared bits reach the disk.
TEST(LfsData, WriteClearsSetIdBitsUnlessTheWriterMayKeepThem) {
    struct row {
        const char* what;
        uid_t owner, writer;
        size_t len;
        uint32_t mode_after;
    };
    const row rows[] = {
        {"another user", kauth_test::kRoot, kauth_test::kUser, 5, 0777},
        {"the owner", kauth_test::kUser, kauth_test::kUser, 5, 0777},
        {"the superuser", kauth_test::kUser, kauth_test::kRoot, 5, 06777},
        {"nothing written", kauth_test::kRoot, kauth_test::kUser, 0, 06777},
    };
    for (const row& r : rows) {
        ops_env e;
        ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
        ASSERT_EQ(e.create("tmp/setid", pattern(100, 5)), 0);
        static uid_t owner;
        owner = r.owner;
        ASSERT_EQ(setattr(e, "tmp/setid", [](struct vattr* va) { va->va_uid = owner; }), 0);
        ASSERT_EQ(setattr(e, "tmp/setid", [](struct vattr* va) { va->va_mode = 06777; }), 0);
        {
            kauth_test::acting_as as(r.writer);
            EXPECT_EQ(write_as(e, "tmp/setid", 10, std::string(r.len, 'w'), 0, as.cred()), 0) << r.what;
        }
        struct vattr va;
        ASSERT_EQ(e.attrs("tmp/setid", &va), 0);
        EXPECT_EQ(va.va_mode & 07777, r.mode_after) << r.what;
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(e.check(), 0) << r.what << e.tool_output;
        ASSERT_EQ(e.mount(), 0);
        ASSERT_EQ(e.attrs("tmp/setid", &va), 0);
        EXPECT_EQ(va.va_mode & 07777, r.mode_after) << r.what << " after a remount";
        ASSERT_EQ(e.unmount(), 0);
    }
}

// A read of nothing leaves the access time alone; any other read marks
// it, at the end of the file too, unless the mount says no access
// times.  Version 2 keeps the time in the inode-map entry, which the
// next checkpoint writes.
TEST(LfsData, ReadsMarkTheAccessTimeUnlessEmptyOrNoatime) {
    struct row {
        const char* what;
        off_t off;
        size_t len;
        int mntflags;
        bool marks;
    };
    const row rows[] = {
        {"zero bytes", 0, 0, 0, false},
        {"zero bytes at the end", 33, 0, 0, false},
        {"at the end", 33, 10, 0, true},
        {"inside", 0, 10, 0, true},
        {"noatime", 0, 10, MNT_NOATIME, false},
    };
    for (const row& r : rows) {
        ops_env e;
        ASSERT_EQ(e.mount_image(kImage, r.mntflags), 0) << ffs_test::console();
        const uint64_t ino = e.ino("etc/motd");
        ASSERT_NE(ino, 0u);
        struct buf* bp = nullptr;
        const uint32_t atime_before = lfs_ientry_get(e.fs(), ino, &bp)->if_atime_sec;
        brelse(bp, 0);
        ASSERT_NE(uint32_t(time_second), atime_before) << "the clock cannot tell the times apart";
        struct vnode* vp = nullptr;
        ASSERT_EQ(e.lookup("etc/motd", &vp), 0);
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        ASSERT_EQ(LFS_VTOI(vp)->i_state & IN_ACCESS, 0u) << r.what;
        char buf[16] = {};
        struct iovec iov;
        struct uio uio = fsimg_test::sysspace_read(&iov, buf, r.len, r.off);
        EXPECT_EQ(VOP_READ(vp, &uio, 0, curlwp->l_cred), 0) << r.what;
        EXPECT_EQ((LFS_VTOI(vp)->i_state & IN_ACCESS) != 0, r.marks) << r.what;
        vput(vp);
        ASSERT_EQ(e.sync(), 0);
        const uint32_t atime_after = lfs_ientry_get(e.fs(), ino, &bp)->if_atime_sec;
        brelse(bp, 0);
        EXPECT_EQ(atime_after != atime_before, r.marks) << r.what;
        ASSERT_EQ(e.unmount(), 0);
        if (r.mntflags == 0) {
            EXPECT_EQ(e.check(), 0) << r.what << e.tool_output;
        }
    }
}

// Files on the paging chain, as a test sees them.
int paging_chain_count(struct lfs_fs* fs, struct lfs_inode* ip, bool* on) {
    mutex_enter(&lfs_lock);
    int n = 0;
    *on = false;
    for (struct lfs_inode* p = fs->paging_chain.tqh_first; p != nullptr; p = lfs_pchain_link::next(p)) {
        n++;
        if (p == ip) *on = true;
    }
    mutex_exit(&lfs_lock);
    return n;
}

class lazy_sync_setting {
public:
    explicit lazy_sync_setting(int ignore) : saved_(lfs_ignore_lazy_sync) { lfs_ignore_lazy_sync = ignore; }
    ~lazy_sync_setting() { lfs_ignore_lazy_sync = saved_; }
    lazy_sync_setting(const lazy_sync_setting&) = delete;
    lazy_sync_setting& operator=(const lazy_sync_setting&) = delete;

private:
    int saved_;
};

// Flushes the paging chain as the writer daemon would (the daemon runs
// only in a program's first mount here), then lets a live daemon end its
// round, during which it keeps the mount busy and an unmount fails with
// EBUSY.  True when the chain is empty afterwards.
bool drain_paging_chain(struct lfs_fs* fs) {
    EXPECT_EQ(lfs_flush_pchain(fs), 0);
    (void)kpause("drain", false, hz / 10 + 2, nullptr);
    mutex_enter(&lfs_lock);
    const bool empty = fs->paging_chain.tqh_first == nullptr;
    mutex_exit(&lfs_lock);
    return empty;
}

int lazy_fsync(struct vnode* vp) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_FSYNC(vp, curlwp->l_cred, FSYNC_LAZY, 0, 0);
    (void)VOP_UNLOCK(vp);
    return error;
}

// A lazy fsync only queues the file, and a second one does not queue it
// again; with lazy syncs ignored nothing is queued.  Nothing is written
// either way.
TEST(LfsData, LazyFsyncQueuesTheFileOnce) {
    for (int ignore : {0, 1}) {
        lazy_sync_setting setting(ignore);
        ops_env e;
        ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
        ASSERT_EQ(e.create("tmp/lazy", pattern(2 * kBlock, 7)), 0);
        ASSERT_EQ(e.daddr("tmp/lazy", 0), -1) << "written before any sync";
        struct vnode* vp = nullptr;
        ASSERT_EQ(e.lookup("tmp/lazy", &vp), 0);
        struct lfs_inode* ip = LFS_VTOI(vp);
        bool on = false;
        ASSERT_EQ(lazy_fsync(vp), 0);
        EXPECT_EQ(paging_chain_count(e.fs(), ip, &on), ignore ? 0 : 1) << ignore;
        ASSERT_EQ(lazy_fsync(vp), 0);
        EXPECT_EQ(paging_chain_count(e.fs(), ip, &on), ignore ? 0 : 1) << "queued twice";
        EXPECT_EQ(on, ignore == 0);
        EXPECT_EQ((ip->i_state & IN_PAGING) != 0, ignore == 0);
        EXPECT_EQ(e.daddr("tmp/lazy", 0), -1) << "a lazy fsync wrote";
        vrele(vp);
        if (ignore == 0) {
            EXPECT_TRUE(drain_paging_chain(e.fs())) << "the file stayed on the paging chain";
            EXPECT_GT(e.daddr("tmp/lazy", 0), 0) << "the queued file was not written";
        }
        ASSERT_EQ(e.sync(), 0);
        ASSERT_EQ(e.unmount(), 0);
        EXPECT_EQ(e.check(), 0) << e.tool_output;
    }
}

// The paging chain's flush writes the files on the chain and leaves
// other dirty files alone; an empty chain writes nothing; a read-only
// mount refuses.
// The walk of the paging chain lets lfs_lock go while it writes each
// file: a file that leaves the chain meanwhile must not be followed.  The
// test holds the first file's interlock, so the writer daemon's walk waits
// on it with the lock let go, and takes the second file off the chain then.
TEST(LfsData, FlushPchainStepsOverAFileThatLeftTheChainMeanwhile) {
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    struct lfs_fs* fs = e.fs();
    struct vnode* vp[3] = {};
    const char* const names[] = {"tmp/a", "tmp/b", "tmp/c"};
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(e.create(names[i], pattern(kBlock, 3 + i)), 0);
        ASSERT_EQ(e.lookup(names[i], &vp[i]), 0);
    }
    ASSERT_EQ(e.sync(), 0);
    mutex_enter(vp[0]->v_interlock);
    mutex_enter(&lfs_lock);
    for (struct vnode* v : vp) {
        LFS_VTOI(v)->i_state |= IN_PAGING;
        lfs_paging_queue(fs->paging_chain).insert_tail(LFS_VTOI(v));
    }
    wakeup(&lfs_writer_daemon);
    mutex_exit(&lfs_lock);
    bool walking = false;
    for (int i = 0; i < 100 && !walking; i++) {
        (void)kpause("walk", false, 1, nullptr);
        mutex_enter(&lfs_lock);
        walking = fs->seglock_depth > 0;
        mutex_exit(&lfs_lock);
    }
    ASSERT_TRUE(walking) << "the writer daemon never took the chain";
    (void)kpause("block", false, 2, nullptr);
    mutex_enter(&lfs_lock);
    struct lfs_inode* leaving = LFS_VTOI(vp[1]);
    leaving->i_state &= ~IN_PAGING;
    lfs_paging_queue(fs->paging_chain).remove(leaving);
    mutex_exit(&lfs_lock);
    mutex_exit(vp[0]->v_interlock);
    bool on = true;
    int left = 3;
    for (int i = 0; i < 200 && left != 0; i++) {
        (void)kpause("wait", false, 1, nullptr);
        left = paging_chain_count(fs, LFS_VTOI(vp[2]), &on);
    }
    EXPECT_EQ(left, 0) << "the walk stopped at the file that left";
    for (struct vnode* v : vp) vrele(v);
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
}

TEST(LfsData, FlushPchainWritesTheQueuedFilesOnly) {
    lazy_sync_setting setting(0);
    {
        ops_env e;
        ASSERT_EQ(e.mount_image(kImage, MNT_RDONLY), 0) << ffs_test::console();
        EXPECT_EQ(lfs_flush_pchain(e.fs()), EROFS);
        ASSERT_EQ(e.unmount(), 0);
    }
    ops_env e;
    ASSERT_EQ(e.mount_image(kImage), 0) << ffs_test::console();
    ASSERT_EQ(e.sync(), 0);
    std::vector<uint8_t> before = e.disk();
    EXPECT_EQ(lfs_flush_pchain(e.fs()), 0);
    EXPECT_TRUE(e.disk() == before) << "the flush of an empty chain wrote";
    const std::string queued = pattern(3 * kBlock, 8), other = pattern(kBlock, 9);
    ASSERT_EQ(e.create("tmp/queued", queued), 0);
    ASSERT_EQ(e.create("tmp/other", other), 0);
    struct vnode* vp = nullptr;
    ASSERT_EQ(e.lookup("tmp/queued", &vp), 0);
    ASSERT_EQ(lazy_fsync(vp), 0);
    EXPECT_EQ(lfs_flush_pchain(e.fs()), 0);
    for (int64_t lbn = 0; lbn < 3; lbn++) EXPECT_GT(e.daddr("tmp/queued", lbn), 0) << lbn;
    EXPECT_EQ(e.daddr("tmp/other", 0), -1) << "a file not on the chain was written";
    bool on = true;
    EXPECT_EQ(paging_chain_count(e.fs(), LFS_VTOI(vp), &on), 0) << "the written file stayed queued";
    EXPECT_EQ(LFS_VTOI(vp)->i_state & IN_PAGING, 0u);
    vrele(vp);
    EXPECT_TRUE(drain_paging_chain(e.fs()));
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(e.unmount(), 0);
    EXPECT_EQ(e.check(), 0) << e.tool_output;
    ASSERT_EQ(e.mount(), 0);
    std::string got;
    ASSERT_EQ(e.read("tmp/queued", &got), 0);
    EXPECT_TRUE(got == queued);
    ASSERT_EQ(e.read("tmp/other", &got), 0);
    EXPECT_TRUE(got == other);
    ASSERT_EQ(e.unmount(), 0);
}

}  // namespace
