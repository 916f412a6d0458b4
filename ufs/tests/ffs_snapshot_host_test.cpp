// Snapshots of a mounted builder image on the RAM disk, taken through the
// mount's snapshot operation: the slot limit, what the frozen view hides,
// copy-on-write, block take-over between two snapshots, and rebuilding
// the list at mount.  After each, the live image passes the checker, and
// where a snapshot remains, so does the frozen image rebuilt from it.

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

// GCC 12 takes the copies inside std::regex's automaton for reads of
// uninitialised members.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include <machine/timespec.h>

#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"
#include "ufs/tests/ffs_host_env.h"
#include "tests/host/host_kthread.h"

namespace {

constexpr uint32_t SF_SNAPSHOT = 0x00200000;   // file flag of a snapshot

#if defined(FFS_CHECKER) && defined(PYTHON3)
// Runs cmd in the shell: its output and wait status; false when it could
// not be started.
bool run_shell(const std::string& cmd, std::string& out, int& status) {
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = pclose(p);
    return true;
}
#endif

std::string pattern(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + (i * 7) % 23);
    return s;
}

class FfsSnapshot : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (ffs_test::image(GetParam()).empty()) GTEST_SKIP() << GetParam() << " image not built";
        // Suspending the file system waits for a cross-call on every CPU:
        // soft interrupts run at once rather than waiting to be pumped.
        host::softints_enable(false);
        ASSERT_EQ(e.mount_image(GetParam()), 0);
        bsize = e.fs()->fs_bsize;
    }
    void TearDown() override { host::softints_enable(true); }

    // Takes a snapshot into a new file; its inode number in *ino.
    int take(const std::string& name, ino_t* ino = nullptr, struct timespec* ts = nullptr) {
        int error = e.create(name, "");
        if (error != 0) return error;
        struct vnode* vp;
        error = e.lookup(name, &vp);
        if (error != 0) return error;
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        struct timespec t{};
        error = VFS_SNAPSHOT(e.mp, vp, ts != nullptr ? ts : &t);
        if (ino != nullptr) *ino = VTOI(vp)->i_number;
        VOP_UNLOCK(vp);
        vrele(vp);
        return error;
    }

    // The snapshot's own pointer for logical block lbn.
    int64_t snap_ptr(const std::string& name, int64_t lbn) {
        struct vnode* vp;
        EXPECT_EQ(e.lookup(name, &vp), 0);
        struct inode* ip = VTOI(vp);
        int64_t v;
        if (lbn < UFS_NDADDR) {
            v = ufs_db(ip, static_cast<int>(lbn));
        } else {
            struct indir in[UFS_NIADDR + 2];
            int num = 0;
            EXPECT_EQ(ufs_getlbns(vp, lbn, in, &num), 0);
            struct buf* bp;
            EXPECT_EQ(bread(vp, in[num - 1].in_lbn, bsize, nullptr, 0, &bp), 0);
            v = I_IS_UFS1(ip) ? static_cast<int32_t*>(bp->b_data)[in[num - 1].in_off]
                              : static_cast<int64_t*>(bp->b_data)[in[num - 1].in_off];
            brelse(bp, 0);
        }
        vrele(vp);
        return v;
    }

    // Block lbn of the frozen file system, read through the snapshot file.
    std::string snap_block(const std::string& name, int64_t lbn) {
        struct vnode* vp;
        EXPECT_EQ(e.lookup(name, &vp), 0);
        std::string out(static_cast<size_t>(bsize), '\0');
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        EXPECT_EQ(vn_rdwr(UIO_READ, vp, out.data(), bsize, static_cast<off_t>(lbn) * bsize, UIO_SYSSPACE,
                          IO_NODELOCKED | IO_UNIT, curlwp->l_cred, nullptr, curlwp),
                  0);
        VOP_UNLOCK(vp);
        vrele(vp);
        return out;
    }

    // The file system block holding a file's logical block 0.
    int64_t first_block(const std::string& name) {
        struct vnode* vp;
        EXPECT_EQ(e.lookup(name, &vp), 0);
        const int64_t b = fragstoblks(e.fs(), ufs_db(VTOI(vp), 0));
        vrele(vp);
        return b;
    }

    ino_t inum(const std::string& name) {
        struct vnode* vp;
        EXPECT_EQ(e.lookup(name, &vp), 0);
        const ino_t i = VTOI(vp)->i_number;
        vrele(vp);
        return i;
    }

    int unlink(const std::string& name) { return do_sys_unlink(("/mnt/" + name).c_str(), UIO_SYSSPACE); }

    // Unmounts, runs the checker on the live image and, when a snapshot
    // is named, on the frozen image rebuilt from it.
    void finish(const std::string& snapshot = "", const char* also_allowed = nullptr) {
        ASSERT_EQ(e.unmount(), 0);
        const int rc = e.check();
        if (rc < 0) GTEST_SKIP() << "no checker";
        EXPECT_EQ(rc, 0) << e.check_output;
        if (snapshot.empty()) return;
#if defined(FFS_CHECKER) && defined(PYTHON3)
        const std::string dir = std::string(FFS_CHECKER).substr(0, std::string(FFS_CHECKER).rfind('/'));
        const std::string live = "/tmp/ffs-snap-live-" + std::to_string(getpid());
        const std::string frozen = "/tmp/ffs-snap-frozen-" + std::to_string(getpid());
        ASSERT_TRUE(e.save(live));
        const std::string cmd = std::string(PYTHON3) + " " + dir + "/snapshot_decode.py " + live + " --snapshot /" +
                                snapshot + " -o " + frozen + " >/dev/null 2>&1 && " + PYTHON3 + " " +
                                FFS_CHECKER + " " + frozen + " 2>&1";
        std::string out;
        int status = 0;
        ASSERT_TRUE(run_shell(cmd, out, status)) << cmd;
        if (getenv("SNAP_KEEP") == nullptr) {
            ::unlink(live.c_str());
            ::unlink(frozen.c_str());
        }
        // In the frozen view every snapshot file is invalidated and empty
        // (it held nothing at that instant); the checker still counts it as
        // a snapshot, so only those findings are let through.
        bool ok = WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
        const std::regex unlisted("SNAP_UNLISTED snapshot file [0-9]+ is not in fs_snapinum");
        const std::regex empty("SNAP_LIST snapshot [0-9]+ size 0 leaves no block list after [0-9]+");
        size_t pos = 0;
        while (ok && pos < out.size()) {
            const size_t nl = out.find('\n', pos);
            const std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            pos = nl == std::string::npos ? out.size() : nl + 1;
            if (line.empty()) continue;
            const bool allowed = std::regex_match(line, unlisted) || std::regex_match(line, empty) ||
                                 (also_allowed != nullptr && std::regex_match(line, std::regex(also_allowed)));
            ok = allowed;
        }
        EXPECT_TRUE(ok) << "frozen image: " << out;
#endif
    }

    ffs_test::env e;
    int bsize = 0;
};

TEST_P(FfsSnapshot, TakenSnapshotIsListedFlaggedAndReadsTheFrozenBlocks) {
    const std::string a = pattern(3 * static_cast<size_t>(bsize), 'a');
    ASSERT_EQ(e.create("data", a), 0);
    ASSERT_EQ(e.sync(), 0);
    ino_t ino = 0;
    struct timespec ts{};
    ASSERT_EQ(take("snap", &ino, &ts), 0);
    EXPECT_EQ(e.fs()->fs_snapinum[0], ino);
    EXPECT_EQ(e.fs()->fs_snapinum[1], 0u);

    struct vnode* vp;
    ASSERT_EQ(e.lookup("snap", &vp), 0);
    struct inode* ip = VTOI(vp);
    EXPECT_EQ(ip->i_flags & (SF_SNAPSHOT | SF_SNAPINVAL), static_cast<uint32_t>(SF_SNAPSHOT));
    const int64_t numblks = howmany64(e.fs()->fs_size, e.fs()->fs_frag);
    EXPECT_GT(ip->i_size, static_cast<uint64_t>(numblks * bsize));
    ASSERT_NE(ip->i_ext.i_snapblocks, nullptr);
    EXPECT_GT(ip->i_ext.i_snapblocks[0], 1);  // the group headers at least
    // Taking it again only reports its time.
    struct timespec again{};
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(VFS_SNAPSHOT(e.mp, vp, &again), 0);
    VOP_UNLOCK(vp);
    vrele(vp);
    EXPECT_EQ(again.tv_sec, ts.tv_sec);
    EXPECT_EQ(DIP(VTOI(vp), mtime), ts.tv_sec);
    EXPECT_EQ(again.tv_nsec, ts.tv_nsec);

    const int64_t b = first_block("data");
    EXPECT_EQ(snap_ptr("snap", b), 0) << "unchanged blocks are holes";
    EXPECT_EQ(snap_block("snap", b), a.substr(0, static_cast<size_t>(bsize)));
    // Blocks free at snapshot time carry the marker and read as zeros.
    int64_t free_lbn = -1;
    for (int64_t l = numblks - 2; l > UFS_NDADDR && free_lbn < 0; l--)
        if (snap_ptr("snap", l) == BLK_NOCOPY) free_lbn = l;
    ASSERT_GT(free_lbn, 0);
    EXPECT_EQ(snap_block("snap", free_lbn), std::string(static_cast<size_t>(bsize), '\0'));

    // A file with contents is emptied first; its old blocks are not part
    // of the snapshot.
    ASSERT_EQ(e.create("full", pattern(5 * static_cast<size_t>(bsize), 'q')), 0);
    ASSERT_EQ(e.sync(), 0);
    const int64_t old_first = first_block("full");
    ASSERT_EQ(e.lookup("full", &vp), 0);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(VFS_SNAPSHOT(e.mp, vp, nullptr), 0);
    VOP_UNLOCK(vp);
    vrele(vp);
    EXPECT_EQ(e.fs()->fs_snapinum[1], inum("full"));
    {
        // Free in the snapshot's own map (the block may since hold the
        // snapshot's metadata).
        struct fs* fs = e.fs();
        const int64_t frag = blkstofrags(fs, old_first);
        const std::string cgblk = snap_block("full", fragstoblks(fs, cgtod(fs, dtog(fs, frag))));
        const auto* cgp = reinterpret_cast<const struct cg*>(cgblk.data());
        for (int f = 0; f < fs->fs_frag; f++)
            EXPECT_TRUE(isset(cg_blksfree(cgp), dtogd(fs, frag) + f)) << "fragment " << f;
    }
    finish("full");
}

TEST_P(FfsSnapshot, TwentyFirstSnapshotIsRefusedWithNothingChanged) {
    for (int i = 0; i < FSMAXSNAP; i++) e.fs()->fs_snapinum[i] = 1000 + i;
    ASSERT_EQ(e.create("snap21", ""), 0);
    struct vnode* vp;
    ASSERT_EQ(e.lookup("snap21", &vp), 0);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(VFS_SNAPSHOT(e.mp, vp, nullptr), ENOSPC);
    struct inode* ip = VTOI(vp);
    EXPECT_EQ(ip->i_flags, 0u);
    EXPECT_EQ(ip->i_size, 0u);
    EXPECT_EQ(DIP(ip, blocks), 0u);
    EXPECT_EQ(ip->i_ext.i_snapblocks, nullptr);
    VOP_UNLOCK(vp);
    vrele(vp);
    for (int i = 0; i < FSMAXSNAP; i++) EXPECT_EQ(e.fs()->fs_snapinum[i], static_cast<uint32_t>(1000 + i));
    EXPECT_EQ(e.fs()->fs_active, nullptr);
    for (int i = 0; i < FSMAXSNAP; i++) e.fs()->fs_snapinum[i] = 0;
    finish();
}

TEST_P(FfsSnapshot, UnlinkedOpenFileIsInvisibleInTheSnapshot) {
    // Two whole blocks and a fragment tail.
    ASSERT_EQ(e.create("gone", pattern(2 * static_cast<size_t>(bsize) + 100, 'g')), 0);
    ASSERT_EQ(e.sync(), 0);
    struct vnode* open_vp;
    ASSERT_EQ(e.lookup("gone", &open_vp), 0);  // kept referenced: unlinked but open
    struct inode* gip = VTOI(open_vp);
    const ino_t gino = gip->i_number;
    std::vector<int64_t> frags;
    for (int i = 0; i < 3; i++) frags.push_back(ufs_db(gip, i));
    ASSERT_EQ(unlink("gone"), 0);
    ASSERT_EQ(gip->i_nlink, 0);
    ASSERT_EQ(take("snap"), 0);

    struct fs* fs = e.fs();
    const int dsize = I_IS_UFS1(gip) ? 128 : 256;
    const std::string iblk = snap_block("snap", fragstoblks(fs, ino_to_fsba(fs, gino)));
    const uint8_t* d = reinterpret_cast<const uint8_t*>(iblk.data()) + ino_to_fsbo(fs, gino) * dsize;
    uint16_t mode;
    memcpy(&mode, d, sizeof mode);
    EXPECT_EQ(mode, 0) << "the snapshot's copy of the inode is empty";
    const uint32_t cg = ino_to_cg(fs, gino);
    const std::string cgblk = snap_block("snap", fragstoblks(fs, cgtod(fs, cg)));
    const auto* cgp = reinterpret_cast<const struct cg*>(cgblk.data());
    EXPECT_TRUE(isclr(cg_inosused(cgp), gino % fs->fs_ipg)) << "inode free in the snapshot's map";
    for (size_t i = 0; i < frags.size(); i++) {
        const std::string bm = snap_block("snap", fragstoblks(fs, cgtod(fs, dtog(fs, frags[i]))));
        const auto* bcg = reinterpret_cast<const struct cg*>(bm.data());
        const int n = i < 2 ? fs->fs_frag : 1;
        for (int f = 0; f < n; f++)
            EXPECT_TRUE(isset(cg_blksfree(bcg), dtogd(fs, frags[i]) + f)) << "block " << i << " fragment " << f;
    }
    // The live file system still holds it until the last reference goes.
    EXPECT_FALSE(ffs_checkfreefile(fs, e.ump()->ms_devvp, gino));
    vrele(open_vp);
    finish("snap");
}

TEST_P(FfsSnapshot, FirstOverwriteCopiesTheBlockAndTheSecondDoesNot) {
    const std::string a = pattern(2 * static_cast<size_t>(bsize), 'a');
    ASSERT_EQ(e.create("data", a), 0);
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(take("snap"), 0);
    const int64_t b = first_block("data");
    ASSERT_EQ(snap_ptr("snap", b), 0);

    const std::string v2 = pattern(static_cast<size_t>(bsize), 'B');
    ASSERT_EQ(e.write("data", 0, v2), 0);
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(first_block("data"), b) << "overwritten in place";
    const int64_t copy = snap_ptr("snap", b);
    EXPECT_GT(copy, BLK_SNAP) << "the first overwrite saved the old block";
    EXPECT_NE(copy, blkstofrags(e.fs(), b));
    EXPECT_EQ(snap_block("snap", b), a.substr(0, static_cast<size_t>(bsize)));

    // The second overwrite finds the copy: nothing is read from the block
    // and the copy keeps the contents of snapshot time.
    const int64_t sec = fsbtodb(e.fs(), blkstofrags(e.fs(), b));
    const int64_t nsec = bsize / 512;
    e.log_io(true);
    ASSERT_EQ(e.write("data", 0, pattern(static_cast<size_t>(bsize), 'C')), 0);
    ASSERT_EQ(e.sync(), 0);
    e.dev().logging = false;  // the log stays for reading
    ASSERT_FALSE(e.dev().log.empty());
    for (const auto& io : e.dev().log)
        if (!io.write) {
            EXPECT_FALSE(io.blkno < sec + nsec && io.blkno + io.bcount / 512 > sec) << "read of the block";
        }
    EXPECT_EQ(snap_ptr("snap", b), copy);
    EXPECT_EQ(snap_block("snap", b), a.substr(0, static_cast<size_t>(bsize)));
    std::string live;
    ASSERT_EQ(e.read("data", &live), 0);
    EXPECT_EQ(live.substr(0, static_cast<size_t>(bsize)), pattern(static_cast<size_t>(bsize), 'C'));
    finish("snap");
}

TEST_P(FfsSnapshot, OneWriteOverSeveralBlocksSavesEachOfThem) {
    const size_t n = 4 * static_cast<size_t>(bsize);
    const std::string a = pattern(n, 'm');
    ASSERT_EQ(e.create("data", a), 0);
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(take("snap"), 0);
    std::vector<int64_t> blocks;
    {
        struct vnode* vp;
        ASSERT_EQ(e.lookup("data", &vp), 0);
        for (int i = 0; i < 4; i++) blocks.push_back(fragstoblks(e.fs(), ufs_db(VTOI(vp), i)));
        vrele(vp);
    }
    ASSERT_EQ(e.write("data", 0, pattern(n, 'N')), 0);
    ASSERT_EQ(e.sync(), 0);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(snap_block("snap", blocks[i]), a.substr(i * static_cast<size_t>(bsize), static_cast<size_t>(bsize)))
            << "block " << i;
    finish("snap");
}

TEST_P(FfsSnapshot, FailureWhilePreallocatingLeavesAnEmptyPlainFile) {
    // Fill the file system so that the snapshot's metadata cannot fit.
    ASSERT_EQ(e.create("fill", ""), 0);
    const std::string chunk = pattern(16 * static_cast<size_t>(bsize), 'z');
    off_t off = 0;
    while (e.write("fill", off, chunk) == 0) off += static_cast<off_t>(chunk.size());
    for (int i = 0; i < 16 && e.write("fill", off, pattern(static_cast<size_t>(bsize), 'y')) == 0; i++) off += bsize;
    ASSERT_EQ(e.sync(), 0);
    ASSERT_EQ(e.create("snap", ""), 0);
    struct vnode* vp;
    ASSERT_EQ(e.lookup("snap", &vp), 0);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(VFS_SNAPSHOT(e.mp, vp, nullptr), ENOSPC);
    struct inode* ip = VTOI(vp);
    EXPECT_EQ(ip->i_flags, 0u);
    EXPECT_EQ(ip->i_size, 0u);
    EXPECT_EQ(DIP(ip, blocks), 0u);
    EXPECT_EQ(ip->i_ext.i_snapblocks, nullptr);
    EXPECT_EQ(vp->v_vflag & VV_SYSTEM, 0);
    VOP_UNLOCK(vp);
    vrele(vp);
    EXPECT_EQ(e.fs()->fs_snapinum[0], 0u);
    EXPECT_EQ(e.fs()->fs_active, nullptr);
    finish();
}

TEST_P(FfsSnapshot, PlainReadsStopAtTheImageAndTheListNeedsAlternateSemantics) {
    ASSERT_EQ(take("snap"), 0);
    struct vnode* vp;
    ASSERT_EQ(e.lookup("snap", &vp), 0);
    const off_t end = static_cast<off_t>(howmany64(e.fs()->fs_size, e.fs()->fs_frag)) * bsize;
    int64_t word = -1;
    size_t resid = 0;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    EXPECT_EQ(vn_rdwr(UIO_READ, vp, &word, sizeof word, end, UIO_SYSSPACE, IO_NODELOCKED, curlwp->l_cred, &resid,
                      curlwp),
              0);
    EXPECT_EQ(resid, sizeof word) << "nothing past the image";
    EXPECT_EQ(vn_rdwr(UIO_READ, vp, &word, sizeof word, end, UIO_SYSSPACE, IO_NODELOCKED | IO_ALTSEMANTICS,
                      curlwp->l_cred, &resid, curlwp),
              0);
    EXPECT_EQ(resid, 0u);
    EXPECT_EQ(word, VTOI(vp)->i_ext.i_snapblocks[0]) << "the list's word count";
    VOP_UNLOCK(vp);
    vrele(vp);
    finish("snap");
}

TEST_P(FfsSnapshot, MountEmptiesAnUnreadableBlockList) {
    ino_t snap = 0;
    ASSERT_EQ(take("snap", &snap), 0);
    struct vnode* vp;
    ASSERT_EQ(e.lookup("snap", &vp), 0);
    // The block holding the list, on the disk.
    const int64_t numblks = howmany64(e.fs()->fs_size, e.fs()->fs_frag);
    const int64_t lp = snap_ptr("snap", numblks);
    vrele(vp);
    ASSERT_GT(lp, BLK_SNAP);
    const int64_t at = lp * e.fs()->fs_fsize;
    ASSERT_EQ(e.unmount(), 0);
    const int64_t words[] = {int64_t{1} << 40, -3};  // beyond the file; negative
    for (int64_t w : words) {
        SCOPED_TRACE(w);
        memcpy(e.disk().data() + at, &w, sizeof w);
        (void)ffs_test::console();
        ASSERT_EQ(e.mount(), 0);
        EXPECT_NE(ffs_test::console().find("ffs_snapshot_mount: read_1 failed"), std::string::npos);
        ASSERT_EQ(e.lookup("snap", &vp), 0);
        ASSERT_NE(VTOI(vp)->i_ext.i_snapblocks, nullptr);
        EXPECT_EQ(VTOI(vp)->i_ext.i_snapblocks[0], 1);
        vrele(vp);
        EXPECT_EQ(e.fs()->fs_snapinum[0], snap);
        ASSERT_EQ(e.unmount(), 0);
    }
}

TEST_P(FfsSnapshot, OwningTheFileIsNotEnoughToTakeASnapshot) {
    ASSERT_EQ(e.create("snap", ""), 0);
    struct vnode* vp;
    ASSERT_EQ(e.lookup("snap", &vp), 0);
    struct inode* ip = VTOI(vp);
    ip->i_uid = 1000;
    DIP_ASSIGN(ip, uid, 1000);
    kauth_cred_t user = kauth_cred_alloc();
    kauth_cred_setuid(user, 1000);
    kauth_cred_seteuid(user, 1000);
    kauth_cred_t saved = curlwp->l_cred;
    curlwp->l_cred = user;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VFS_SNAPSHOT(e.mp, vp, nullptr);
    VOP_UNLOCK(vp);
    curlwp->l_cred = saved;
    kauth_cred_free(user);
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(ip->i_flags, 0u);
    EXPECT_EQ(ip->i_size, 0u);
    EXPECT_EQ(e.fs()->fs_snapinum[0], 0u);
    vrele(vp);
    finish();
}

TEST_P(FfsSnapshot, UnchangedGroupIsCopiedOnce) {
    e.log_io(true);
    ino_t ino = 0;
    ASSERT_EQ(take("snap", &ino), 0);
    e.dev().logging = false;  // the log stays for reading
    struct fs* fs = e.fs();
    // Groups in which the snapshot holds blocks are touched again when its
    // own blocks are freed in its copy of the maps; the others are not.
    struct vnode* vp;
    ASSERT_EQ(e.lookup("snap", &vp), 0);
    std::vector<bool> touched(fs->fs_ncg, false);
    for (int i = 0; i < UFS_NDADDR; i++)
        if (ufs_db(VTOI(vp), i) > BLK_SNAP) touched[dtog(fs, ufs_db(VTOI(vp), i))] = true;
    for (int i = 0; i < UFS_NIADDR; i++)
        if (ufs_ib(VTOI(vp), i) > BLK_SNAP) touched[dtog(fs, ufs_ib(VTOI(vp), i))] = true;
    vrele(vp);
    const int64_t numblks = howmany64(fs->fs_size, fs->fs_frag);
    for (int64_t l = UFS_NDADDR; l < numblks; l++) {
        const int64_t p = snap_ptr("snap", l);
        if (p > BLK_SNAP) touched[dtog(fs, p)] = true;
    }
    int checked = 0;
    for (uint32_t cg = 0; cg < fs->fs_ncg; cg++) {
        if (touched[cg]) continue;
        const int64_t copy = snap_ptr("snap", fragstoblks(fs, cgtod(fs, cg)));
        ASSERT_GT(copy, BLK_SNAP);
        const int64_t sec = fsbtodb(fs, copy);
        // The block is first written when preallocated; copies of the
        // header are the writes that carry its magic.
        int copies = 0;
        for (const auto& io : e.dev().log) {
            if (!io.write || io.blkno > sec || io.blkno + io.bcount / 512 <= sec) continue;
            const size_t at = static_cast<size_t>(sec - io.blkno) * 512;
            ASSERT_GE(io.data.size(), at + sizeof(struct cg));
            struct cg hdr;
            memcpy(&hdr, io.data.data() + at, sizeof hdr);
            if (hdr.cg_magic == CG_MAGIC && hdr.cg_cgx == cg) copies++;
        }
        EXPECT_EQ(copies, 1) << "group " << cg;
        checked++;
    }
    EXPECT_GT(checked, 0) << "every group holds snapshot blocks";
    finish("snap");
}

TEST_P(FfsSnapshot, FreedBlockGoesToTheOlderSnapshotAndThenToTheNewer) {
    const std::string a = pattern(2 * static_cast<size_t>(bsize), 'f');
    ASSERT_EQ(e.create("a", a), 0);
    ASSERT_EQ(e.sync(), 0);
    const int64_t b = first_block("a");
    ASSERT_EQ(take("snap1"), 0);
    ino_t ino2 = 0;
    ASSERT_EQ(take("snap2", &ino2), 0);
    ASSERT_EQ(snap_ptr("snap1", b), 0);
    ASSERT_EQ(snap_ptr("snap2", b), 0);

    ASSERT_EQ(unlink("a"), 0);
    ASSERT_EQ(e.sync(), 0);
    EXPECT_EQ(snap_ptr("snap1", b), blkstofrags(e.fs(), b)) << "the older took the block over";
    EXPECT_EQ(snap_ptr("snap2", b), 0) << "the newer still reads it in place";
    EXPECT_EQ(snap_block("snap2", b), a.substr(0, static_cast<size_t>(bsize)));

    ASSERT_EQ(unlink("snap1"), 0);
    ASSERT_EQ(e.sync(), 0);
    EXPECT_EQ(e.fs()->fs_snapinum[0], ino2);
    EXPECT_EQ(e.fs()->fs_snapinum[1], 0u);
    EXPECT_EQ(snap_ptr("snap2", b), blkstofrags(e.fs(), b)) << "offered to the newer at the older's removal";
    EXPECT_EQ(snap_block("snap2", b), a.substr(0, static_cast<size_t>(bsize)));
    finish("snap2");
}

TEST_P(FfsSnapshot, MountDropsListedInodesThatAreNoSnapshots) {
    ASSERT_EQ(e.create("data", pattern(static_cast<size_t>(bsize), 'd')), 0);
    ino_t snap = 0;
    ASSERT_EQ(take("snap", &snap), 0);
    const ino_t plain = inum("data");
    const int64_t b = first_block("data");
    const int64_t sbloc = e.fs()->fs_sblockloc;
    ASSERT_EQ(e.unmount(), 0);

    std::vector<uint8_t>& disk = e.disk();
    const uint32_t list[3] = {static_cast<uint32_t>(snap), static_cast<uint32_t>(plain), 0};
    memcpy(disk.data() + sbloc + offsetof(struct fs, fs_snapinum), list, sizeof list);
    (void)ffs_test::console();
    ASSERT_EQ(e.mount(), 0);
    EXPECT_EQ(e.fs()->fs_snapinum[0], snap);
    EXPECT_EQ(e.fs()->fs_snapinum[1], 0u);
    EXPECT_EQ(e.fs()->fs_snapinum[2], 0u);
    EXPECT_NE(ffs_test::console().find("ffs_snapshot_mount: non-snapshot inode " + std::to_string(plain)),
              std::string::npos);
    // The remaining snapshot is active: an overwrite is copied into it.
    ASSERT_EQ(snap_ptr("snap", b), 0);
    ASSERT_EQ(e.write("data", 0, pattern(static_cast<size_t>(bsize), 'D')), 0);
    ASSERT_EQ(e.sync(), 0);
    EXPECT_GT(snap_ptr("snap", b), BLK_SNAP);
    EXPECT_EQ(snap_block("snap", b), pattern(static_cast<size_t>(bsize), 'd'));
    finish("snap");
}

TEST_P(FfsSnapshot, MountKeepsAListNamingTheListsOwnBlock) {
    ASSERT_EQ(take("snap"), 0);
    const int64_t numblks = howmany64(e.fs()->fs_size, e.fs()->fs_frag);
    const int64_t lp = snap_ptr("snap", numblks);
    ASSERT_GT(lp, BLK_SNAP);
    const int64_t at = lp * e.fs()->fs_fsize;
    ASSERT_EQ(e.unmount(), 0);
    // Lists may name the snapshot's data blocks past the image, the block
    // holding the list among them: the last entry becomes that block.
    int64_t words = 0;
    memcpy(&words, e.disk().data() + at, sizeof words);
    ASSERT_GT(words, 1);
    int64_t old_last = 0;
    memcpy(&old_last, e.disk().data() + at + (words - 1) * 8, sizeof old_last);
    memcpy(e.disk().data() + at + (words - 1) * 8, &numblks, sizeof numblks);
    (void)ffs_test::console();
    ASSERT_EQ(e.mount(), 0);
    EXPECT_EQ(ffs_test::console().find("ffs_snapshot_mount: read_"), std::string::npos) << ffs_test::console();
    struct vnode* vp;
    ASSERT_EQ(e.lookup("snap", &vp), 0);
    ASSERT_NE(VTOI(vp)->i_ext.i_snapblocks, nullptr);
    EXPECT_EQ(VTOI(vp)->i_ext.i_snapblocks[0], words);
    const int64_t kept = VTOI(vp)->i_ext.i_snapblocks[words - 1];
    EXPECT_EQ(kept, numblks);
    vrele(vp);
    // The checker knows lists of image blocks only: the entry goes back.
    ASSERT_EQ(e.unmount(), 0);
    memcpy(e.disk().data() + at + (words - 1) * 8, &old_last, sizeof old_last);
    ASSERT_EQ(e.mount(), 0);
    finish();
}

TEST_P(FfsSnapshot, ListedSnapshotWithoutLinksDoesNotPinTheMount) {
    ino_t snap = 0;
    ASSERT_EQ(take("snap", &snap), 0);
    struct fs* fs = e.fs();
    const int64_t at = ino_to_fsba(fs, snap) * fs->fs_fsize +
                       ino_to_fsbo(fs, snap) * (fs->fs_magic == FS_UFS2_MAGIC ? 256 : 128);
    ASSERT_EQ(e.unmount(), 0);
    // A crash between removing the last link and updating the superblock.
    const int16_t nlink = 0;
    memcpy(e.disk().data() + at + 2, &nlink, sizeof nlink);
    (void)ffs_test::console();
    ASSERT_EQ(e.mount(), 0);
    EXPECT_NE(ffs_test::console().find("ffs_snapshot_mount: non-snapshot inode " + std::to_string(snap)),
              std::string::npos);
    EXPECT_EQ(e.fs()->fs_snapinum[0], 0u);
    EXPECT_EQ(e.unmount(), 0);
    // (The directory entry this fixture leaves behind keeps the checker
    // out of it.)
    ASSERT_EQ(e.mount(), 0);
    EXPECT_EQ(e.unmount(), 0);
}

// Forty files of every size class (empty, fragments, whole blocks, the
// single indirect range), then after the snapshot each overwritten,
// shortened, grown, removed or left alone, and new ones made: sleuthkit
// reads every file of the frozen image rebuilt from the snapshot back as
// it was at the snapshot.
TEST_P(FfsSnapshot, ManyChangedFilesReadBackFrozenThroughSleuthkit) {
#if defined(FFS_CHECKER) && defined(PYTHON3)
    const size_t b = static_cast<size_t>(bsize);
    const size_t sizes[] = {0, 1, 700, b - 1, b, b + 1, 3 * b + 100, 14 * b + 5};
    constexpr int kFiles = 40;
    ASSERT_EQ(do_sys_mkdir("/mnt/m", 0755, UIO_SYSSPACE), 0);
    auto name = [](int i) { return "m/f" + std::to_string(i); };
    for (int i = 0; i < kFiles; i++)
        ASSERT_EQ(e.create(name(i), pattern(sizes[i % 8], static_cast<char>('a' + i % 26))), 0) << i;
    ASSERT_EQ(e.sync(), 0);
    const std::string pid = std::to_string(getpid());
    const std::string before = "/tmp/ffs-snap-before-" + pid, live = "/tmp/ffs-snap-many-" + pid,
                      frozen = "/tmp/ffs-snap-many-frozen-" + pid;
    ASSERT_TRUE(e.save(before));
    ASSERT_EQ(take("snap"), 0);

    for (int i = 0; i < kFiles; i++) {
        const size_t size = sizes[i % 8];
        switch (i % 5) {
        case 0: ASSERT_EQ(e.write(name(i), 0, pattern(size / 2 + 1, 'Z')), 0); break;
        case 1: {
            struct vnode* vp = nullptr;
            ASSERT_EQ(e.lookup(name(i), &vp), 0);
            ASSERT_EQ(vn_lock(vp, LK_EXCLUSIVE), 0);
            struct vattr va;
            vattr_null(&va);
            va.va_size = size / 3;
            EXPECT_EQ(VOP_SETATTR(vp, &va, kauth_cred_get()), 0);
            (void)VOP_UNLOCK(vp);
            vrele(vp);
            break;
        }
        case 2: ASSERT_EQ(unlink(name(i)), 0); break;
        case 3: ASSERT_EQ(e.write(name(i), static_cast<off_t>(size), pattern(2 * b, 'Y')), 0); break;
        default: break;
        }
    }
    for (int i = 0; i < 10; i++) ASSERT_EQ(e.create("m/new" + std::to_string(i), pattern(2 * b + 9, 'N')), 0);
    ASSERT_EQ(e.sync(), 0);
    finish("snap");
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(e.save(live));
    const std::string dir = std::string(FFS_CHECKER).substr(0, std::string(FFS_CHECKER).rfind('/'));
    const std::string cmd = std::string(PYTHON3) + " " + dir + "/snapshot_decode.py " + live + " --snapshot /snap -o " +
                            frozen + " 2>&1 && " + PYTHON3 + " " + dir + "/frozen_files_check.py " + before + " " +
                            frozen + " --under /m 2>&1";
    std::string out;
    int status = 0;
    ASSERT_TRUE(run_shell(cmd, out, status)) << cmd;
    for (const std::string& f : {before, live, frozen}) ::unlink(f.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_NE(out.find(std::to_string(kFiles) + " files, 0 differences"), std::string::npos) << out;
#else
    FAIL() << "built without the checker";
#endif
}

// Both pointer widths: 64-bit (UFS2) and 32-bit (UFS1) block pointers.
INSTANTIATE_TEST_SUITE_P(Layouts, FfsSnapshot, ::testing::Values("ufs2", "ufs1"));

// The same on a mount journaled into a file of the file system.
class FfsSnapshotJournal : public FfsSnapshot {
protected:
    int saved_bufpages = 0;
    void SetUp() override {
        const std::string path = ffs_test::image(GetParam());
        if (path.empty()) GTEST_SKIP() << GetParam() << " image not built";
        ffs_test::env_up();
        // The journal sizes its limits by the buffer cache's target.
        saved_bufpages = bufpages;
        bufpages = 256;
        host::softints_enable(false);
        std::vector<uint8_t> img;
        ASSERT_TRUE(ffs_test::read_file(path, &img));
        e.load_bytes(img);
        const int merr = e.mount(MNT_LOG);
        if (merr == EOPNOTSUPP) GTEST_SKIP() << "no journal engine in this build";
        ASSERT_EQ(merr, 0) << ffs_test::console();
        ASSERT_EQ(e.fs()->fs_journal_location, 2) << "the journal lives in a file";
        bsize = e.fs()->fs_bsize;
    }
    void TearDown() override {
        bufpages = saved_bufpages;
        FfsSnapshot::TearDown();
    }

    // A snapshot of files a (changed afterwards) and c (removed
    // afterwards), checked for what the journal must not cost it.
    void take_and_change() {
        const std::string a = pattern(3 * static_cast<size_t>(bsize), 'a');
        const std::string c = pattern(2 * static_cast<size_t>(bsize), 'c');
        ASSERT_EQ(e.create("a", a), 0);
        ASSERT_EQ(e.create("c", c), 0);
        ASSERT_EQ(e.sync(), 0);
        const int64_t ba = first_block("a");
        const int64_t bc = first_block("c");
        ASSERT_EQ(take("snap"), 0);

        // The journal's file is not in the view: its blocks never need a
        // copy and its inode reads as free.
        struct fs* fs = e.fs();
        const uint64_t start = fs->fs_journallocs[0] * fs->fs_journallocs[2];
        const uint64_t end = start + fs->fs_journallocs[1] * fs->fs_journallocs[2];
        ASSERT_LT(start, end);
        for (uint64_t off = start; off < end; off += static_cast<uint64_t>(bsize))
            ASSERT_EQ(snap_ptr("snap", static_cast<int64_t>(off) / bsize), BLK_NOCOPY) << "journal byte " << off;
        const ino_t jino = static_cast<ino_t>(fs->fs_journallocs[3]);
        const std::string iblk = snap_block("snap", fragstoblks(fs, ino_to_fsba(fs, jino)));
        const size_t at = ino_to_fsbo(fs, jino) * (fs->fs_magic == FS_UFS2_MAGIC ? 256u : 128u);
        uint16_t mode = 0xffff;
        memcpy(&mode, iblk.data() + at, sizeof mode);
        EXPECT_EQ(mode, 0) << "the journal's inode in the frozen view";

        // Copy-on-write and take-over go through the journal.
        ASSERT_EQ(e.write("a", 0, pattern(static_cast<size_t>(bsize), 'A')), 0);
        ASSERT_EQ(unlink("c"), 0);
        ASSERT_EQ(e.sync(), 0);
        EXPECT_GT(snap_ptr("snap", ba), BLK_SNAP);
        EXPECT_EQ(snap_block("snap", ba), a.substr(0, static_cast<size_t>(bsize)));
        EXPECT_EQ(snap_ptr("snap", bc), blkstofrags(fs, bc)) << "the freed block went to the snapshot";
        EXPECT_EQ(snap_block("snap", bc), c.substr(0, static_cast<size_t>(bsize)));
    }
};

TEST_P(FfsSnapshotJournal, SnapshotSkipsTheJournalAndTheFrozenImageChecks) {
    take_and_change();
    // The frozen superblock still names the journal's file, which is not
    // in the view (the journal is off in that copy).
    finish("snap", "JOURNAL_FILE journal inode [0-9]+ is not in use");
}

TEST_P(FfsSnapshotJournal, RemovingTheSnapshotLeavesACleanImage) {
    take_and_change();
    ASSERT_EQ(unlink("snap"), 0);
    ASSERT_EQ(e.sync(), 0);
    EXPECT_EQ(e.fs()->fs_snapinum[0], 0u);
    finish();
}

INSTANTIATE_TEST_SUITE_P(Layouts, FfsSnapshotJournal, ::testing::Values("ufs2", "ufs1"));

}  // namespace
