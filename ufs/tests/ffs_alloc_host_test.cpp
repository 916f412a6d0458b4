// The allocator over a small file system laid out by hand on the RAM disk
// (vfs/tests/ramdev.h) behind the real buffer cache: run tables, map and
// cluster bookkeeping, the group search, block and fragment allocation and
// growth, freeing, the discard queue, and inode allocation.  After every
// test an independent check recounts each group header from its maps and
// compares the counts, free-run sums, cluster sums and summaries.

#include <gtest/gtest.h>

#include <string.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kern/kern_proc_internal.h"
#include "kern/kern_rnd_internal.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/sysctl_test_support.h"
#include "lib/libkern/random.h"
#include "sys/buf.h"
#include "sys/cprng.h"
#include "sys/early_cons.h"
#include "sys/errno.h"
#include "sys/percpu.h"
#include "sys/rnd.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/syncer.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/host/host_kernel.h"
#include "tests/host/host_kthread.h"
#include "tests/host/host_threads.h"
#include "ufs/ffs/ffs_alloc.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufsmount.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "vfs/tests/ramdev.h"

// Test-only stand-ins for the quota and snapshot layers, which these
// tests do not exercise: every charge is granted and no snapshot claims a
// block.  Weak and linked before the file system's sources, they win over
// the weak placeholders and lose to the mount code's own stand-ins.
extern "C" __attribute__((weak)) int chkdq(struct inode*, int64_t, kauth_cred_t, int) { return 0; }
extern "C" __attribute__((weak)) int ffs_snapblkfree(struct fs*, struct vnode*, ufs_daddr_t, long, ino_t) {
    return 0;
}

namespace {

// Layout of every group, in fragments from the group's base: the boot
// and superblock area, the header at 16, the inodes from 24, data from 40.
constexpr int kCblkno = 16, kIblkno = 24, kDblkno = 40, kSblkno = 8;
constexpr int kFpg = 1024;
constexpr int kContig = 4;
constexpr int kMaxCg = 4;

struct geometry {
    int ufs;    // 1 or 2
    int ncg;
    int fsize;
    int frag;
};

constexpr geometry kSmall2{2, 1, 1024, 8};
constexpr geometry kTwo2{2, 2, 1024, 8};
constexpr geometry kSmall1{1, 1, 1024, 8};

// ---------------------------------------------------------------------------
// The file system under test.

struct ffs_fixture;
ffs_fixture* current;

int (*dev_ops[VNODE_OPS_COUNT])(void*);
int (*file_ops[VNODE_OPS_COUNT])(void*);
using range = std::pair<int64_t, int64_t>;
range range_of(int64_t pos, int64_t len) { return {pos, len}; }

std::mutex discard_lock;
std::vector<std::pair<int64_t, int64_t>> discards;  // (byte offset, length) as the device saw them

int dev_fdiscard(void* v) {
    auto* ap = static_cast<struct vop_fdiscard_args*>(v);
    std::lock_guard<std::mutex> g(discard_lock);
    discards.emplace_back(ap->a_pos, ap->a_len);
    return 0;
}

struct ffs_fixture {
    geometry g{};
    int bsize = 0, ipg = 0, inopb = 0;
    struct vnode* devvp = nullptr;
    struct spec_devinfo si{};
    struct specnode sn{};
    struct mount mnt{};
    struct vfsops vfsops{};
    struct ufs_mount_state ump{};
    struct fs fs{};
    struct csum csp[kMaxCg]{};
    int32_t maxcluster[kMaxCg]{};
    uint8_t contigdirs[kMaxCg]{};

    // Inodes the tests allocate against (the "files"), with vnodes that
    // read and write their direct blocks straight from the disk.
    struct file {
        struct vnode vn{};
        struct inode in{};
        struct ufs1_dinode d1{};
        struct ufs2_dinode d2{};
    };
    std::vector<file*> files;

    size_t disk_bytes() const { return static_cast<size_t>(g.ncg) * kFpg * g.fsize; }
    uint8_t* disk() const { return ramdev::dev.data; }
    uint8_t* frag_at(int64_t f) const { return disk() + f * g.fsize; }

    void build(geometry geo) {
        g = geo;
        bsize = g.fsize * g.frag;
        inopb = bsize / (g.ufs == 1 ? 128 : 256);
        ipg = inopb > 64 ? inopb : 64;
        devvp = ramdev::open(disk_bytes());
        for (int i = 0; i < VNODE_OPS_COUNT; i++) dev_ops[i] = devvp->v_op[i];
        dev_ops[VOP_FDISCARD_OFFSET] = dev_fdiscard;
        devvp->v_op = dev_ops;
        devvp->v_type = VBLK;
        si.si_mountpoint = &mnt;
        si.si_rdev = 0x1234;
        sn.sp_devinfo = &si;
        sn.sp_rdev = 0x1234;
        devvp->v_specnode = &sn;
        vfsops.vfs_vget = fixture_vget;
        mnt.mnt_op = &vfsops;
        mnt.mnt_data = &ump;
        mnt.mnt_fs_bshift = 9;
        mnt.mnt_dev_bshift = 9;

        fs.fs_magic = g.ufs == 1 ? FS_UFS1_MAGIC : FS_UFS2_MAGIC;
        fs.fs_old_flags = FS_FLAGS_UPDATED;
        fs.fs_ncg = g.ncg;
        fs.fs_bsize = bsize;
        fs.fs_fsize = g.fsize;
        fs.fs_frag = g.frag;
        fs.fs_fragshift = __builtin_ctz(g.frag);
        fs.fs_bshift = __builtin_ctz(bsize);
        fs.fs_fshift = __builtin_ctz(g.fsize);
        fs.fs_bmask = ~(bsize - 1);
        fs.fs_fmask = ~(g.fsize - 1);
        fs.fs_qbmask = bsize - 1;
        fs.fs_qfmask = g.fsize - 1;
        fs.fs_fpg = kFpg;
        fs.fs_ipg = ipg;
        fs.fs_inopb = inopb;
        fs.fs_nindir = bsize / (g.ufs == 1 ? 4 : 8);
        fs.fs_sblkno = kSblkno;
        fs.fs_cblkno = kCblkno;
        fs.fs_iblkno = kIblkno;
        fs.fs_dblkno = kDblkno;
        fs.fs_cgsize = g.fsize;
        fs.fs_size = static_cast<int64_t>(g.ncg) * kFpg;
        fs.fs_dsize = static_cast<int64_t>(g.ncg) * (kFpg - kDblkno);
        fs.fs_minfree = 8;
        fs.fs_maxbpg = 16;
        fs.fs_optim = FS_OPTTIME;
        fs.fs_contigsumsize = kContig;
        fs.fs_avgfilesize = 16384;
        fs.fs_avgfpdir = 64;
        strcpy(fs.fs_fsmnt, "/mnt");
        fs.fs_csp = csp;
        fs.fs_maxcluster = maxcluster;
        fs.fs_contigdirs = contigdirs;
        fs.fs_active = nullptr;

        ump.ms_mount = &mnt;
        ump.ms_dev = 0x1234;
        ump.ms_devvp = devvp;
        ump.ms_fstype = g.ufs == 1 ? UFS1 : UFS2;
        ump.ms_fs = &fs;
        mutex_init(&ump.ms_lock, MUTEX_DEFAULT, SPL_NONE);

        for (int c = 0; c < g.ncg; c++) write_group(c);
    }

    // Offsets inside a header: inode map, free map, cluster sums, cluster map.
    uint32_t iusedoff() const { return 168; }
    uint32_t freeoff() const { return iusedoff() + ipg / 8; }
    uint32_t clustersumoff() const { return (freeoff() + kFpg / 8 + 3) & ~3u; }
    uint32_t clusteroff() const { return clustersumoff() + 4 * (kContig + 1); }
    // Old UFS1 rotational tables: 4 cylinders of 8 positions.
    uint32_t btotoff() const { return (clusteroff() + kFpg / 8 / 8 + 3) & ~3u; }
    uint32_t boff() const { return btotoff() + 4 * 4; }

    void write_group(int c) {
        auto* cgp = reinterpret_cast<struct cg*>(frag_at(static_cast<int64_t>(c) * kFpg + kCblkno));
        memset(cgp, 0, g.fsize);
        cgp->cg_magic = CG_MAGIC;
        cgp->cg_cgx = c;
        cgp->cg_niblk = ipg;
        // Group 0 starts with its first inode block initialised, the rest fresh.
        cgp->cg_initediblk = g.ufs == 2 && c == 0 ? inopb : 0;
        cgp->cg_iusedoff = iusedoff();
        cgp->cg_freeoff = freeoff();
        cgp->cg_clustersumoff = clustersumoff();
        cgp->cg_clusteroff = clusteroff();
        const int nblks = kFpg / g.frag;
        cgp->cg_nclusterblks = nblks;
        cgp->cg_old_btotoff = static_cast<int32_t>(btotoff());
        cgp->cg_old_boff = static_cast<int32_t>(boff());
        uint8_t* freemap = cg_blksfree(cgp);
        uint8_t* clmap = cg_clustersfree(cgp);
        const int firstfree = kDblkno / g.frag;
        for (int f = kDblkno; f < kFpg; f++) setbit(freemap, f);
        for (int b = firstfree; b < nblks; b++) setbit(clmap, b);
        cg_clustersum(cgp)[kContig] = 1;
        maxcluster[c] = kContig;
        cgp->cg_cs.cs_nbfree = nblks - firstfree;
        cgp->cg_cs.cs_nifree = ipg;
        if (c == 0) {
            for (int i = 0; i < 3; i++) setbit(cg_inosused(cgp), i);
            cgp->cg_cs.cs_nifree -= 3;
            cgp->cg_cs.cs_ndir = 1;
        }
        csp[c] = cgp->cg_cs;
        fs.fs_cstotal.cs_nbfree += cgp->cg_cs.cs_nbfree;
        fs.fs_cstotal.cs_nifree += cgp->cg_cs.cs_nifree;
        fs.fs_cstotal.cs_ndir += cgp->cg_cs.cs_ndir;
    }

    file* new_file(ino_t ino, int mode) {
        auto* f = new file;
        struct vnode* vp = &f->vn;
        uvm_obj_init(&vp->v_uobj, nullptr, true, 1);
        cv_init(&vp->v_cv, "vnode");
        vp->v_type = (mode & IFMT) == IFDIR ? VDIR : VREG;
        vp->v_op = file_ops;
        vp->v_mount = &mnt;
        vp->v_data = &f->in;
        f->in.i_vnode = vp;
        f->in.i_mstate = &ump;
        f->in.i_devvp = devvp;
        f->in.i_dev = ump.ms_dev;
        f->in.i_number = ino;
        f->in.i_fs = &fs;
        f->in.i_mode = static_cast<uint16_t>(mode);
        if (g.ufs == 1)
            f->in.i_din.ffs1_din = &f->d1;
        else
            f->in.i_din.ffs2_din = &f->d2;
        DIP_ASSIGN(&f->in, mode, static_cast<uint16_t>(mode));
        files.push_back(f);
        return f;
    }

    // The vget of the file-system table: the inode as the disk has it.
    int vget_error = 0;  // the next vget fails with this, once

    static int fixture_vget(struct mount*, uint64_t ino, struct vnode** vpp) {
        ffs_fixture& fx = *current;
        if (const int e = fx.vget_error; e != 0) {
            fx.vget_error = 0;
            return e;
        }
        struct buf* bp;
        const int error =
            bread(fx.devvp, fsbtodb(&fx.fs, ino_to_fsba(&fx.fs, ino)), fx.bsize, nullptr, 0, &bp);
        if (error != 0) return error;
        file* f = fx.new_file(ino, 0);
        ffs_load_inode(bp, &f->in, &fx.fs, ino);
        brelse(bp, 0);
        *vpp = &f->vn;
        return 0;
    }

    void teardown() {
        for (file* f : files) {
            EXPECT_EQ(vinvalbuf(&f->vn, 0, nullptr, curlwp, false, 0), 0);
            cv_destroy(&f->vn.v_cv);
            uvm_obj_destroy(&f->vn.v_uobj, true);
            delete f;
        }
        files.clear();
        if (ump.ms_discard != nullptr) {
            ffs_discard_finish(ump.ms_discard, 0);
            ump.ms_discard = nullptr;
        }
        (void)vinvalbuf(devvp, 0, nullptr, curlwp, false, 0);
        devvp->v_type = VREG;
        devvp->v_specnode = nullptr;
        ramdev::close(devvp);
        mutex_destroy(&ump.ms_lock);
    }

    // A group header through the cache, busy; the caller releases it.
    struct cg* get_cg(int c, struct buf** bpp) {
        EXPECT_EQ(bread(devvp, fsbtodb(&fs, cgtod(&fs, c)), fs.fs_cgsize, nullptr, 0, bpp), 0);
        return static_cast<struct cg*>((*bpp)->b_data);
    }

    // Recounts every group from its maps; "" when all agree.
    std::string check() {
        std::string err;
        auto fail = [&](int c, const std::string& what) {
            if (err.empty()) err = "cg " + std::to_string(c) + ": " + what;
        };
        struct csum_total tot{};
        for (int c = 0; c < g.ncg; c++) {
            struct buf* bp;
            struct cg* cgp = get_cg(c, &bp);
            const uint8_t* fm = cg_blksfree(cgp);
            int nbfree = 0, nffree = 0;
            uint32_t frsum[8] = {};
            const int nblks = kFpg / g.frag;
            std::vector<bool> blockfree(nblks);
            for (int b = 0; b < nblks; b++) {
                int nfree = 0;
                for (int i = 0; i < g.frag; i++) nfree += isset(fm, b * g.frag + i);
                if (nfree == g.frag) {
                    nbfree++;
                    blockfree[b] = true;
                    continue;
                }
                nffree += nfree;
                int run = 0;
                for (int i = 0; i <= g.frag; i++) {
                    if (i < g.frag && isset(fm, b * g.frag + i)) {
                        run++;
                    } else if (run != 0) {
                        frsum[run]++;
                        run = 0;
                    }
                }
            }
            int nifree = 0;
            for (int i = 0; i < ipg; i++) nifree += isclr(cg_inosused(cgp), i);
            if (cgp->cg_cs.cs_nbfree != nbfree) fail(c, "nbfree " + std::to_string(cgp->cg_cs.cs_nbfree) + " map " + std::to_string(nbfree));
            if (cgp->cg_cs.cs_nffree != nffree) fail(c, "nffree " + std::to_string(cgp->cg_cs.cs_nffree) + " map " + std::to_string(nffree));
            if (cgp->cg_cs.cs_nifree != nifree) fail(c, "nifree " + std::to_string(cgp->cg_cs.cs_nifree) + " map " + std::to_string(nifree));
            for (int n = 1; n < g.frag; n++)
                if (cgp->cg_frsum[n] != frsum[n])
                    fail(c, "frsum[" + std::to_string(n) + "] " + std::to_string(cgp->cg_frsum[n]) + " map " +
                                std::to_string(frsum[n]));
            // Cluster map mirrors whole free blocks; sums count maximal runs.
            int32_t clsum[kContig + 1] = {};
            int run = 0, longest = 0;
            for (int b = 0; b <= nblks; b++) {
                if (b < nblks) {
                    if (isset(cg_clustersfree(cgp), b) != blockfree[b]) fail(c, "cluster bit " + std::to_string(b));
                }
                if (b < nblks && blockfree[b]) {
                    run++;
                } else if (run != 0) {
                    clsum[run > kContig ? kContig : run]++;
                    if (run > longest) longest = run;
                    run = 0;
                }
            }
            for (int n = 1; n <= kContig; n++)
                if (cg_clustersum(cgp)[n] != clsum[n]) fail(c, "clustersum[" + std::to_string(n) + "]");
            if (maxcluster[c] != (longest > kContig ? kContig : longest)) fail(c, "maxcluster");
            if (memcmp(&csp[c], &cgp->cg_cs, sizeof csp[c]) != 0) fail(c, "summary differs from header");
            tot.cs_nbfree += csp[c].cs_nbfree;
            tot.cs_nffree += csp[c].cs_nffree;
            tot.cs_nifree += csp[c].cs_nifree;
            tot.cs_ndir += csp[c].cs_ndir;
            brelse(bp, 0);
        }
        if (tot.cs_nbfree != fs.fs_cstotal.cs_nbfree || tot.cs_nffree != fs.fs_cstotal.cs_nffree ||
            tot.cs_nifree != fs.fs_cstotal.cs_nifree || tot.cs_ndir != fs.fs_cstotal.cs_ndir)
            fail(-1, "totals differ from the summaries");
        return err;
    }

    // After a panic in the middle of an update: the header buffers it
    // left busy are released unwritten.
    void release_busy() {
        for (int c = 0; c < g.ncg; c++) {
            mutex_enter(&bufcache_lock);
            struct buf* bp = incore(devvp, fsbtodb(&fs, cgtod(&fs, c)));
            if (bp != nullptr && (bp->b_cflags & BC_BUSY))
                brelsel(bp, BC_INVAL);
            mutex_exit(&bufcache_lock);
        }
    }

    bool frag_free(int64_t f) {
        struct buf* bp;
        struct cg* cgp = get_cg(static_cast<int>(dtog(&fs, f)), &bp);
        const bool r = isset(cg_blksfree(cgp), dtogd(&fs, f));
        brelse(bp, 0);
        return r;
    }
};

// The file vnodes' I/O: logical block b is direct block b of the inode.
int file_strategy(void* v) {
    auto* ap = static_cast<struct vop_strategy_args*>(v);
    struct buf* bp = ap->a_bp;
    struct inode* ip = VTOI(ap->a_vp);
    const int64_t db = ufs_db(ip, static_cast<int>(bp->b_lblkno));
    bp->b_blkno = fsbtodb(ip->i_fs, db);
    uint8_t* at = ramdev::dev.data + bp->b_blkno * DEV_BSIZE;
    if (bp->b_flags & B_READ)
        memcpy(bp->b_data, at, bp->b_bcount);
    else
        memcpy(at, bp->b_data, bp->b_bcount);
    bp->b_resid = 0;
    biodone(bp);
    return 0;
}

// Entered with the interlock held, as the page layer's own; these files
// have no pages.
int file_putpages(void* v) {
    mutex_exit(static_cast<struct vop_putpages_args*>(v)->a_vp->v_interlock);
    return 0;
}

class FfsAlloc : public ::testing::Test {
protected:
    void SetUp() override {
        // New inode blocks draw their generations from the fast generator.
        rnd_reset_for_test();
        rnd_init();
        if (percpu_offset_arena == nullptr) percpu_init();
        if (curcpu()->ci_data.cpu_percpu == nullptr) percpu_init_cpu(curcpu());
        kern_cprng = cprng_strong_create("kernel", 5, CPRNG_INIT_ANY | CPRNG_REKEY_ANY);
        host::softints_enable(true);
        cprng_fast_init();
        saved_putc = v_putc;
        v_putc = early_putchar;  // messages land in the captured console
        if (pid_table == nullptr) pid_table_setup(nullptr);
        sysctl_basenode_init();
        vn_initialize_syncerd();
        kauth_test::models_up();
        for (auto& op : file_ops) op = vn_default_error;
        file_ops[VOP_STRATEGY_OFFSET] = file_strategy;
        file_ops[VOP_BWRITE_OFFSET] = vn_bwrite;
        file_ops[VOP_PUTPAGES_OFFSET] = file_putpages;
        root = kauth_test::cred_of(0);
        user = kauth_test::cred_of(1000);
        discards.clear();
        (void)host::console_take();
    }
    void TearDown() override {
        if (built) {
            EXPECT_EQ(fx.check(), "");
            fx.teardown();
        }
        current = nullptr;
        kauth_cred_free(root);
        kauth_cred_free(user);
        v_putc = saved_putc;
        percpu_free(cprng_fast_percpu, sizeof(cprng_fast_cpu));
        cprng_fast_percpu = nullptr;
        cprng_strong_destroy(kern_cprng);
        kern_cprng = nullptr;
        host::softints_reset();
        rnd_reset_for_test();
    }
    void build(geometry g) {
        fx.build(g);
        current = &fx;
        built = true;
        bufinit2();
    }
    ffs_fixture::file* file(ino_t ino = 5, int mode = IFREG | 0644) { return fx.new_file(ino, mode); }

    // ffs_alloc as its callers use it: ms_lock taken, always released.
    int alloc(struct inode* ip, int size, ufs_daddr_t bpref, ufs_daddr_t* bno, kauth_cred_t cred = nullptr, int flags = 0) {
        mutex_enter(&fx.ump.ms_lock);
        const int error = ffs_alloc(ip, 0, bpref, size, flags, cred != nullptr ? cred : root, bno);
        EXPECT_FALSE(mutex_owned(&fx.ump.ms_lock));
        return error;
    }
    int realloc(struct inode* ip, int osize, int nsize, struct buf** bpp, ufs_daddr_t* bno, ufs_daddr_t bpref = 0) {
        mutex_enter(&fx.ump.ms_lock);
        const int error = ffs_realloccg(ip, 0, bpref, osize, nsize, root, bpp, bno);
        EXPECT_FALSE(mutex_owned(&fx.ump.ms_lock));
        return error;
    }

    ffs_fixture fx;
    bool built = false;
    void (*saved_putc)(int) = nullptr;
    kauth_cred_t root = nullptr, user = nullptr;
};

// ---------------------------------------------------------------------------
// Tables and maps

TEST(FfsTables, RunTablesMatchTheirDefinition) {
    // fragtbl8: bit L-1 per maximal run of L; fragtbl124: per 4-, 2- and
    // 1-bit block, bit L+3, L+1 and 1.
    struct row {
        uint8_t map;
        uint8_t t8;
        uint8_t t124;
    } rows[] = {
        {0x00, 0x00, 0x00}, {0xff, 0x80, 0x8a}, {0x0e, 0x04, 0x4e},
        {0x01, 0x01, 0x16}, {0x05, 0x01, 0x16}, {0xf0, 0x08, 0x8a},
        {0x66, 0x02, 0x26}, {0x81, 0x01, 0x16},
    };
    for (const row& r : rows) {
        EXPECT_EQ(fragtbl8[r.map], r.t8) << std::hex << int(r.map);
        EXPECT_EQ(fragtbl124[r.map], r.t124) << std::hex << int(r.map);
    }
    EXPECT_EQ(fragtbl[1], fragtbl124);
    EXPECT_EQ(fragtbl[2], fragtbl124);
    EXPECT_EQ(fragtbl[4], fragtbl124);
    EXPECT_EQ(fragtbl[8], fragtbl8);
    EXPECT_EQ(fragtbl[3], nullptr);
    for (int n = 0; n <= 8; n++) {
        EXPECT_EQ(around[n], (1 << (n + 2)) - 1);
        EXPECT_EQ(inside[n], (1 << (n + 1)) - 2);
    }
}

TEST(FfsTables, FragacctCountsMaximalRunsShorterThanABlock) {
    struct row {
        int frag;
        int map;
        std::vector<std::pair<int, int>> runs;  // (length, count) expected
    } rows[] = {
        {4, 0x0e, {{3, 1}}},                // fragments 1-3 free
        {4, 0x0f, {}},                      // a whole free block is not a run
        {4, 0x05, {{1, 2}}},
        {8, 0xff, {}},
        {8, 0x7e, {{6, 1}}},
        {8, 0xb3, {{2, 2}, {1, 1}}},        // 1011 0011
        {8, 0x01, {{1, 1}}},
        {8, 0x80, {{1, 1}}},
        {2, 0x01, {{1, 1}}},
        {2, 0x03, {}},
    };
    for (const row& r : rows) {
        struct fs fs{};
        fs.fs_frag = r.frag;
        for (int cnt : {1, -1}) {
            uint32_t list[8] = {};
            ffs_fragacct(&fs, r.map, list, cnt);
            uint32_t want[8] = {};
            for (auto [len, n] : r.runs) want[len] = static_cast<uint32_t>(n * cnt);
            for (int i = 0; i < 8; i++)
                EXPECT_EQ(list[i], want[i]) << "frag " << r.frag << " map " << std::hex << r.map << " len " << i;
        }
    }
}

TEST(FfsTables, BlockTestsAtEveryShift) {
    struct row {
        int shift;
        int h;
        int byte;
        uint8_t bits;
    } rows[] = {{3, 2, 2, 0xff}, {2, 3, 1, 0xf0}, {2, 2, 1, 0x0f}, {1, 5, 1, 0x0c}, {0, 11, 1, 0x08}};
    for (const row& r : rows) {
        struct fs fs{};
        fs.fs_fragshift = r.shift;
        uint8_t map[4] = {};
        EXPECT_TRUE(ffs_isfreeblock(&fs, map, r.h));
        EXPECT_FALSE(ffs_isblock(&fs, map, r.h));
        ffs_setblock(&fs, map, r.h);
        EXPECT_EQ(map[r.byte], r.bits) << "shift " << r.shift;
        EXPECT_TRUE(ffs_isblock(&fs, map, r.h));
        EXPECT_FALSE(ffs_isfreeblock(&fs, map, r.h));
        map[r.byte] = static_cast<uint8_t>(map[r.byte] & (r.bits - 1 ? r.bits & (r.bits - 1) : 0));
        EXPECT_FALSE(ffs_isblock(&fs, map, r.h) && r.shift != 0);
        map[r.byte] = 0xff;
        ffs_clrblock(&fs, map, r.h);
        EXPECT_EQ(map[r.byte], static_cast<uint8_t>(~r.bits));
    }
    struct fs bad{};
    bad.fs_fragshift = 4;
    uint8_t map[4] = {};
    HOST_EXPECT_PANIC((void)ffs_isblock(&bad, map, 0), "ffs_isblock: unknown fs_fragshift 4");
    HOST_EXPECT_PANIC((void)ffs_isfreeblock(&bad, map, 0), "ffs_isfreeblock: unknown fs_fragshift 4");
    HOST_EXPECT_PANIC(ffs_setblock(&bad, map, 0), "ffs_setblock: unknown fs_fragshift 4");
    HOST_EXPECT_PANIC(ffs_clrblock(&bad, map, 0), "ffs_clrblock: unknown fs_fragshift 4");
}

TEST(FfsTables, ClusteracctJoinsAndSplitsRuns) {
    // A header with a 16-block cluster map and sums up to 4.
    alignas(8) uint8_t raw[512] = {};
    auto* cgp = reinterpret_cast<struct cg*>(raw);
    cgp->cg_clustersumoff = 200;
    cgp->cg_clusteroff = 240;
    cgp->cg_nclusterblks = 16;
    int32_t maxcl[1] = {};
    struct fs fs{};
    fs.fs_contigsumsize = 4;
    fs.fs_maxcluster = maxcl;
    int32_t* sum = cg_clustersum(cgp);
    auto free_run = [&](int from, int n) {
        for (int b = from; b < from + n; b++) setbit(cg_clustersfree(cgp), b);
    };
    struct row {
        const char* what;
        std::vector<std::pair<int, int>> runs;  // (start, length) free before
        int blkno, cnt;
        int32_t want[5];  // sums after
        int32_t wantmax;
    } rows[] = {
        // Between runs of 2 and 3: one run of 6, counted as 4.
        {"join 2+3", {{0, 2}, {3, 3}}, 2, 1, {0, 0, 0, 0, 1}, 4},
        {"join 1+1", {{4, 1}, {6, 1}}, 5, 1, {0, 0, 0, 1, 0}, 3},
        {"alone", {}, 9, 1, {0, 1, 0, 0, 0}, 1},
        {"split 5 in the middle", {{0, 5}}, 2, -1, {0, 0, 2, 0, 0}, 2},
        {"at the map's end", {{13, 2}}, 15, 1, {0, 0, 0, 1, 0}, 3},
        // The neighbours are looked at only as far as the summary reaches.
        {"long run after", {{1, 6}}, 0, 1, {0, 0, 0, 0, 1}, 4},
        {"last one taken", {{7, 1}}, 7, -1, {0, 0, 0, 0, 0}, 0},
    };
    for (const row& r : rows) {
        memset(raw, 0, sizeof raw);
        cgp->cg_clustersumoff = 200;
        cgp->cg_clusteroff = 240;
        cgp->cg_nclusterblks = 16;
        for (auto [s, n] : r.runs) {
            free_run(s, n);
            sum[n > 4 ? 4 : n]++;
        }
        ffs_clusteracct(&fs, cgp, r.blkno, r.cnt);
        for (int i = 1; i <= 4; i++) EXPECT_EQ(sum[i], r.want[i]) << r.what << " sum[" << i << "]";
        EXPECT_EQ(isset(cg_clustersfree(cgp), r.blkno), r.cnt > 0) << r.what;
        EXPECT_EQ(maxcl[0], r.wantmax) << r.what;
    }
}

TEST(FfsTables, RandomIsTheMinimalStandardSequence) {
    libkern::srandom(1);
    EXPECT_EQ(libkern::random(), 16807);
    for (int i = 2; i < 10000; i++) (void)libkern::random();
    EXPECT_EQ(libkern::random(), 1043618065);
    libkern::srandom(0);
    EXPECT_EQ(libkern::random(), 16807);
}

// ---------------------------------------------------------------------------
// The group search

struct visit {
    static inline std::vector<uint32_t> groups;
    static ufs_daddr_t none(struct inode*, uint32_t cg, ufs_daddr_t, int, int) {
        groups.push_back(cg);
        return 0;
    }
};

TEST(FfsHashalloc, TriesGroupsInTheFixedOrder) {
    struct row {
        int ncg;
        uint32_t start;
        int flags;
        std::vector<uint32_t> order;
    } rows[] = {
        {1, 0, 0, {0}},
        {2, 0, 0, {0, 1}},
        {2, 1, 0, {1, 0}},
        {5, 3, 0, {3, 4, 1, 0, 0, 1, 2}},  // rehash +1, +2 (wraps), +4; then 3 from start + 2
        {8, 6, 0, {6, 7, 1, 5, 0, 1, 2, 3, 4, 5}},
        {4, 2, B_CONTIG, {2}},
    };
    for (const row& r : rows) {
        struct fs fs{};
        fs.fs_ncg = r.ncg;
        struct inode ip{};
        ip.i_fs = &fs;
        visit::groups.clear();
        EXPECT_EQ(ffs_hashalloc(&ip, r.start, 0, 1024, r.flags, visit::none), 0);
        EXPECT_EQ(visit::groups, r.order) << "ncg " << r.ncg << " start " << r.start;
    }
}

// ---------------------------------------------------------------------------
// Blocks and fragments

TEST_F(FfsAlloc, WholeBlocksComeFromThePreferredGroupAndAreCharged) {
    build(kTwo2);
    auto* f = file(5);
    ufs_daddr_t bno;
    ASSERT_EQ(alloc(&f->in, fx.bsize, 0, &bno), 0);
    EXPECT_EQ(dtog(&fx.fs, bno), 0u);
    EXPECT_EQ(fragnum(&fx.fs, bno), 0);
    EXPECT_FALSE(fx.frag_free(bno));
    EXPECT_EQ(DIP(&f->in, blocks), fx.bsize / 512);
    EXPECT_TRUE(f->in.i_flag & IN_CHANGE);
    EXPECT_TRUE(f->in.i_flag & IN_UPDATE);
    // A preference in group 1 is honoured exactly when that block is free.
    const ufs_daddr_t pref = cgbase(&fx.fs, 1) + 10 * fx.g.frag;
    ASSERT_EQ(alloc(&f->in, fx.bsize, pref, &bno), 0);
    EXPECT_EQ(bno, pref);
    ASSERT_EQ(alloc(&f->in, fx.bsize, pref, &bno), 0);
    EXPECT_EQ(dtog(&fx.fs, bno), 1u);
    EXPECT_NE(bno, pref);
    // A preference beyond the file system is ignored, not followed.
    ASSERT_EQ(alloc(&f->in, fx.bsize, fx.fs.fs_size + 64, &bno), 0);
    EXPECT_EQ(dtog(&fx.fs, bno), 0u);
}

TEST_F(FfsAlloc, FragmentRequestsUseTheShortestFittingRun) {
    build(kSmall2);
    auto* f = file(5);
    const ufs_daddr_t base = kDblkno + 8;  // block 6 of group 0
    // Shape block 6 to hold one free run of 3 (fragments 5-7) and block
    // 7 to hold one run of 1, by freeing fragments of whole blocks taken.
    ASSERT_EQ(ffs_blkalloc_ump(&fx.ump, base, fx.bsize), 0);
    ASSERT_EQ(ffs_blkalloc_ump(&fx.ump, base + 8, fx.bsize), 0);
    ffs_blkfree(&fx.fs, fx.devvp, base + 5, 3 * 1024, 5);
    ffs_blkfree(&fx.fs, fx.devvp, base + 8 + 7, 1024, 5);
    ASSERT_EQ(fx.check(), "");
    struct buf* bp;
    struct cg* cgp = fx.get_cg(0, &bp);
    EXPECT_EQ(cgp->cg_frsum[3], 1u);
    EXPECT_EQ(cgp->cg_frsum[1], 1u);
    EXPECT_EQ(cgp->cg_frsum[2], 0u);
    brelse(bp, 0);

    ufs_daddr_t bno;
    // 2 fragments: no run of 2, so 2 of the run of 3, leaving a run of 1.
    ASSERT_EQ(alloc(&f->in, 2048, 0, &bno), 0);
    EXPECT_EQ(bno, base + 5);
    cgp = fx.get_cg(0, &bp);
    EXPECT_EQ(cgp->cg_frsum[3], 0u);
    EXPECT_EQ(cgp->cg_frsum[1], 2u);
    brelse(bp, 0);
    // 1 fragment: the first run of 1 found from the fragment rotor.
    ASSERT_EQ(alloc(&f->in, 1024, 0, &bno), 0);
    EXPECT_EQ(bno, base + 7);  // the fragment rotor stopped at block 6
    EXPECT_EQ(fx.check(), "");
    // 5 fragments: no partial run fits, a whole block is split.
    ASSERT_EQ(alloc(&f->in, 5 * 1024, 0, &bno), 0);
    EXPECT_EQ(fragnum(&fx.fs, bno), 0);
    for (int i = 0; i < 8; i++) EXPECT_EQ(fx.frag_free(bno + i), i >= 5) << i;
    cgp = fx.get_cg(0, &bp);
    EXPECT_EQ(cgp->cg_frsum[3], 1u);
    brelse(bp, 0);
}

TEST_F(FfsAlloc, MapsearchFindsRunsOfEveryLength) {
    build(kSmall2);
    struct buf* bp;
    struct cg* cgp = fx.get_cg(0, &bp);
    uint8_t* fm = cg_blksfree(cgp);
    // Hand-made map bytes for blocks 6..9: each holds one run.
    struct row {
        int block;
        uint8_t byte;
        int allocsiz;
        int want;  // group-relative fragment
    } rows[] = {
        {6, 0x0e, 3, 6 * 8 + 1},
        {7, 0x60, 2, 7 * 8 + 5},
        {8, 0x80, 1, 8 * 8 + 7},
        {9, 0x7f, 7, 9 * 8 + 0},
    };
    for (const row& r : rows) fm[r.block] = 0;
    for (const row& r : rows) {
        fm[r.block] = r.byte;
        // From a preference before the block, in a map where blocks
        // 5 and 10 on stay whole (they do not hold short runs).
        EXPECT_EQ(ffs_mapsearch(&fx.fs, cgp, cgbase(&fx.fs, 0) + 6 * 8, r.allocsiz), r.want) << r.block;
        EXPECT_EQ(cgp->cg_frotor, static_cast<uint32_t>(r.block * 8));
        fm[r.block] = 0;
    }
    // A rotor from a damaged header beyond the map starts over.
    cgp->cg_frotor = 0x7fffffff;
    EXPECT_EQ(ffs_mapsearch(&fx.fs, cgp, 0, 8), 5 * 8);
    // No run of the size anywhere: the map disagrees with the counts.
    HOST_EXPECT_PANIC((void)ffs_mapsearch(&fx.fs, cgp, 0, 3), "ffs_alloccg: map corrupted");
    brelse(bp, BC_INVAL);  // the header on the disk is as it was
}

TEST_F(FfsAlloc, ReallocGrowsInPlaceWhenTheNextFragmentsAreFree) {
    build(kSmall2);
    auto* f = file(5);
    ufs_daddr_t bno;
    ASSERT_EQ(alloc(&f->in, 1024, 0, &bno), 0);
    DIP_ASSIGN(&f->in, db[0], bno);
    memset(fx.frag_at(bno), 0xa5, 1024);
    struct buf* bp = nullptr;
    ufs_daddr_t nbno = 0;
    ASSERT_EQ(realloc(&f->in, 1024, 3072, &bp, &nbno), 0);
    EXPECT_EQ(nbno, bno);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bp->b_bcount, 3072);
    EXPECT_EQ(bp->b_blkno, fsbtodb(&fx.fs, bno));
    EXPECT_EQ(static_cast<uint8_t*>(bp->b_data)[1023], 0xa5);
    EXPECT_EQ(static_cast<uint8_t*>(bp->b_data)[1024], 0);
    EXPECT_EQ(static_cast<uint8_t*>(bp->b_data)[3071], 0);
    EXPECT_TRUE(bp->b_oflags & BO_DONE);
    brelse(bp, BC_INVAL);
    EXPECT_EQ(DIP(&f->in, blocks), 3072 / 512);
    for (int i = 0; i < 3; i++) EXPECT_FALSE(fx.frag_free(bno + i));
}

// Growth of a one-fragment file whose next fragment is taken: the data
// moves, the old fragment is freed.
void grow_blocked_file(ffs_fixture& fx, int optim, kauth_cred_t cred) {
    fx.fs.fs_optim = optim;
    auto* f = fx.new_file(5, IFREG | 0644);
    auto* g = fx.new_file(6, IFREG | 0644);
    ufs_daddr_t bno, other;
    mutex_enter(&fx.ump.ms_lock);
    ASSERT_EQ(ffs_alloc(&f->in, 0, 0, 1024, 0, cred, &bno), 0);
    mutex_enter(&fx.ump.ms_lock);
    ASSERT_EQ(ffs_alloc(&g->in, 0, bno + 1, 1024, 0, cred, &other), 0);
    ASSERT_EQ(other, bno + 1);
    DIP_ASSIGN(&f->in, db[0], bno);
    memset(fx.frag_at(bno), 0x5a, 1024);
    struct buf* bp = nullptr;
    ufs_daddr_t nbno = 0;
    mutex_enter(&fx.ump.ms_lock);
    ASSERT_EQ(ffs_realloccg(&f->in, 0, 0, 1024, 3072, cred, &bp, &nbno), 0);
    EXPECT_NE(nbno, bno);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bp->b_blkno, fsbtodb(&fx.fs, nbno));
    EXPECT_EQ(bp->b_bcount, 3072);
    EXPECT_EQ(static_cast<uint8_t*>(bp->b_data)[0], 0x5a);
    EXPECT_EQ(static_cast<uint8_t*>(bp->b_data)[1023], 0x5a);
    EXPECT_EQ(static_cast<uint8_t*>(bp->b_data)[1024], 0);
    brelse(bp, BC_INVAL);
    EXPECT_TRUE(fx.frag_free(bno)) << "old fragment freed";
    EXPECT_FALSE(fx.frag_free(bno + 1));
    for (int i = 0; i < 3; i++) EXPECT_FALSE(fx.frag_free(nbno + i));
    EXPECT_EQ(DIP(&f->in, blocks), 3072u / 512);
    if (optim == FS_OPTTIME) {
        // Given a whole block whose tail went back at once, so the next
        // growth extends in place.
        EXPECT_EQ(fragnum(&fx.fs, nbno), 0);
        for (int i = 3; i < 8; i++) EXPECT_TRUE(fx.frag_free(nbno + i)) << i;
        DIP_ASSIGN(&f->in, db[0], nbno);
        ufs_daddr_t again = 0;
        mutex_enter(&fx.ump.ms_lock);
        ASSERT_EQ(ffs_realloccg(&f->in, 0, 0, 3072, 6144, cred, nullptr, &again), 0);
        EXPECT_EQ(again, nbno);
    } else {
        // Exactly three fragments, from the run after the two files.
        EXPECT_EQ(nbno, bno + 2);
        EXPECT_TRUE(fx.frag_free(nbno + 3));
    }
}

TEST_F(FfsAlloc, ReallocInTimeModeMovesToAWholeBlock) {
    build(kSmall2);
    grow_blocked_file(fx, FS_OPTTIME, root);
}

TEST_F(FfsAlloc, ReallocInSpaceModeMovesToExactlyTheNewSize) {
    build(kSmall2);
    grow_blocked_file(fx, FS_OPTSPACE, root);
}

TEST_F(FfsAlloc, OptimisationSwitchesWithFragmentation) {
    struct row {
        int from;
        int64_t nffree;
        int to;
        const char* line;
    } rows[] = {
        // dsize 984, minfree 8: to space at nffree >= 59, to time at <= 39.
        {FS_OPTTIME, 58, FS_OPTTIME, nullptr},
        {FS_OPTTIME, 59, FS_OPTSPACE, "/mnt: optimization changed from TIME to SPACE\n"},
        {FS_OPTSPACE, 40, FS_OPTSPACE, nullptr},
        {FS_OPTSPACE, 39, FS_OPTTIME, "/mnt: optimization changed from SPACE to TIME\n"},
    };
    build(kSmall2);
    ffs_log_changeopt = 1;
    auto* f = file(5);
    int n = 0;
    for (const row& r : rows) {
        // The file's fragment and the one after it taken, in a block of
        // its own, so the growth below must move.
        const ufs_daddr_t bno = (10 + n++) * 8;
        ASSERT_EQ(ffs_blkalloc_ump(&fx.ump, bno, 2048), 0);
        DIP_ASSIGN(&f->in, db[0], bno);
        ufs_daddr_t nbno;
        fx.fs.fs_optim = r.from;
        // Only the decision reads the total; the summaries stay true and
        // give it back afterwards.
        const int64_t real = fx.fs.fs_cstotal.cs_nffree;
        fx.fs.fs_cstotal.cs_nffree = r.nffree;
        (void)host::console_take();
        ASSERT_EQ(realloc(&f->in, 1024, 2048, nullptr, &nbno), 0);
        EXPECT_EQ(fx.fs.fs_optim, r.to) << r.nffree;
        const std::string out = host::console_take();
        if (r.line != nullptr)
            EXPECT_NE(out.find(r.line), std::string::npos) << out;
        else
            EXPECT_EQ(out.find("optimization changed"), std::string::npos) << out;
        fx.fs.fs_cstotal.cs_nffree += real - r.nffree;
    }
    ffs_log_changeopt = 0;
}

TEST_F(FfsAlloc, ContigRequestsFailSilentlyWhenThePreferredBlockIsTaken) {
    build(kSmall2);
    auto* f = file(5);
    ufs_daddr_t bno;
    ASSERT_EQ(alloc(&f->in, fx.bsize, 0, &bno), 0);
    f->in.i_ext.i_ffs_first_data_blk = bno;  // logical block 0 wants exactly bno, now taken
    mutex_enter(&fx.ump.ms_lock);
    const ufs_daddr_t taken = ffs_blkpref_ufs2(&f->in, 0, 0, B_CONTIG, nullptr);
    mutex_exit(&fx.ump.ms_lock);
    EXPECT_EQ(taken, bno);
    (void)host::console_take();
    ufs_daddr_t got = 123;
    EXPECT_EQ(alloc(&f->in, fx.bsize, taken, &got, nullptr, B_CONTIG), ENOSPC);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(host::console_take().find("file system full"), std::string::npos);
    // The preferred block free: taken exactly.
    f->in.i_ext.i_ffs_first_data_blk = bno + 3 * fx.g.frag;
    mutex_enter(&fx.ump.ms_lock);
    const ufs_daddr_t pref = ffs_blkpref_ufs2(&f->in, 0, 0, B_CONTIG, nullptr);
    mutex_exit(&fx.ump.ms_lock);
    EXPECT_EQ(pref, bno + 3 * fx.g.frag);
    ASSERT_EQ(alloc(&f->in, fx.bsize, pref, &got, nullptr, B_CONTIG), 0);
    EXPECT_EQ(got, pref);
}

TEST_F(FfsAlloc, FullFileSystemIsEnospcWithItsLogLine) {
    build(kSmall2);
    auto* f = file(5);
    ufs_daddr_t bno;
    // Fill every block; ordinary users stop at the reserve first.
    int taken = 0;
    int user_refused_at = -1;
    for (;;) {
        const bool as_user = user_refused_at < 0;
        const int error = alloc(&f->in, fx.bsize, 0, &bno, as_user ? user : root);
        if (error == ENOSPC && as_user) {
            user_refused_at = taken;
            continue;
        }
        if (error != 0) break;
        taken++;
    }
    EXPECT_EQ(taken, kFpg / 8 - kDblkno / 8);
    // The reserve is 8% of 984 fragments (78): users stop with about ten
    // blocks left.
    EXPECT_EQ(user_refused_at, taken - 9);
    const std::string out = host::console_take();
    EXPECT_NE(out.find("uid 0, pid "), std::string::npos) << out;
    EXPECT_NE(out.find(", on /mnt: file system full\n"), std::string::npos) << out;
    EXPECT_NE(out.find("uid 1000, pid "), std::string::npos) << out;
    EXPECT_EQ(bno, 0);
    EXPECT_EQ(fx.fs.fs_cstotal.cs_nbfree, 0);
    // Fragments cannot come from a full group either; the kernel's own
    // requests carry no credential and are reported as the system's.
    (void)host::console_take();
    mutex_enter(&fx.ump.ms_lock);
    EXPECT_EQ(ffs_alloc(&f->in, 0, 0, 1024, 0, nullptr, &bno), ENOSPC);
    EXPECT_NE(host::console_take().find("uid 0, pid "), std::string::npos);
}

TEST_F(FfsAlloc, BlkprefFollowsThePreviousBlockAndSpreadsLargeFiles) {
    build(kTwo2);
    auto* f = file(fx.ipg + 3);  // an inode of group 1
    int64_t bap[16] = {};
    mutex_enter(&fx.ump.ms_lock);
    // First block of a small file: the start of the inode's group.
    EXPECT_EQ(ffs_blkpref_ufs2(&f->in, 0, 0, 0, bap), cgbase(&fx.fs, 1) + fx.g.frag);
    // Inside a run: right after the previous block.
    bap[4] = 1000;
    EXPECT_EQ(ffs_blkpref_ufs2(&f->in, 5, 5, 0, bap), 1000 + fx.g.frag);
    // Past the direct and first indirect blocks, at a run boundary: the
    // first group with at least average free blocks after the previous one's.
    const ufs_daddr_t lbn = UFS_NDADDR + fx.fs.fs_nindir;
    bap[15] = cgbase(&fx.fs, 1) + 64;
    EXPECT_EQ(ffs_blkpref_ufs2(&f->in, lbn, 16, 0, bap), cgbase(&fx.fs, 1) + fx.g.frag);
    const int32_t saved = fx.csp[1].cs_nbfree;
    fx.csp[1].cs_nbfree = 1;  // group 1 below average: the search wraps to 0
    EXPECT_EQ(ffs_blkpref_ufs2(&f->in, lbn, 16, 0, bap), cgbase(&fx.fs, 0) + fx.g.frag);
    fx.csp[1].cs_nbfree = saved;
    int32_t bap1[2] = {0, 0};
    EXPECT_EQ(ffs_blkpref_ufs1(&f->in, 1, 1, 0, bap1), cgbase(&fx.fs, 1) + fx.g.frag);
    mutex_exit(&fx.ump.ms_lock);
}

// ---------------------------------------------------------------------------
// Freeing

TEST_F(FfsAlloc, FreeingJoinsFragmentsIntoBlocks) {
    build(kSmall2);
    auto* f = file(5);
    ufs_daddr_t a, b;
    ASSERT_EQ(alloc(&f->in, 3072, 0, &a), 0);
    ASSERT_EQ(alloc(&f->in, 5120, a + 3, &b), 0);
    ASSERT_EQ(b, a + 3);
    const int64_t nbfree = fx.fs.fs_cstotal.cs_nbfree;
    ffs_blkfree(&fx.fs, fx.devvp, a, 3072, 5);
    EXPECT_EQ(fx.fs.fs_cstotal.cs_nbfree, nbfree);
    EXPECT_EQ(fx.fs.fs_cstotal.cs_nffree, 3);
    EXPECT_EQ(fx.check(), "");
    ffs_blkfree(&fx.fs, fx.devvp, b, 5120, 5);
    EXPECT_EQ(fx.fs.fs_cstotal.cs_nbfree, nbfree + 1);
    EXPECT_EQ(fx.fs.fs_cstotal.cs_nffree, 0);
}

TEST_F(FfsAlloc, FreeingWhatIsFreePanicsWithTheAddress) {
    build(kSmall2);
    const ufs_daddr_t blk = 10 * 8;
    (void)host::console_take();
    HOST_EXPECT_PANIC(ffs_blkfree(&fx.fs, fx.devvp, blk, fx.bsize, 5), "blkfree: freeing free block");
    EXPECT_NE(host::console_take().find("dev = 0x1234, block = 80, fs = /mnt\n"), std::string::npos);
    // The panic stopped with ms_lock held and the header busy, before any
    // change.
    mutex_exit(&fx.ump.ms_lock);
    fx.release_busy();
    EXPECT_EQ(fx.check(), "");
    ASSERT_EQ(ffs_blkalloc_ump(&fx.ump, blk, 2048), 0);
    HOST_EXPECT_PANIC(ffs_blkfree(&fx.fs, fx.devvp, blk, 3072, 5), "blkfree: freeing free frag");
    EXPECT_NE(host::console_take().find("dev = 0x1234, block = 82, fs = /mnt\n"), std::string::npos);
    mutex_exit(&fx.ump.ms_lock);
    // The half-made change goes with the buffer, and so does the earlier
    // delayed one: the summaries no longer match, so no final check.
    fx.release_busy();
    built = false;
    fx.teardown();
}

TEST_F(FfsAlloc, BadAddressesAndSizes) {
    build(kSmall2);
    (void)host::console_take();
    // Past the end (from a block pointer on the disk): reported, kept.
    ffs_blkfree(&fx.fs, fx.devvp, fx.fs.fs_size + 8, fx.bsize, 77);
    std::string out = host::console_take();
    EXPECT_NE(out.find("bad block 1032, ino 77\n"), std::string::npos) << out;
    EXPECT_NE(out.find("uid 77, pid "), std::string::npos) << out;
    EXPECT_NE(out.find("on /mnt: bad block\n"), std::string::npos) << out;
    EXPECT_EQ(ffs_check_bad_allocation("x", &fx.fs, fx.fs.fs_size, 1024, 0, 1), EINVAL);
    EXPECT_EQ(ffs_check_bad_allocation("x", &fx.fs, fx.fs.fs_size - 1, 1024, 0, 1), 0);
    struct row {
        ufs_daddr_t bno;
        long size;
    } bad[] = {{80, 8192 + 1024}, {80, 1000}, {86, 3072}, {80, -1024}};
    for (const row& r : bad)
        HOST_EXPECT_PANIC((void)ffs_check_bad_allocation("ffs_blkfree", &fx.fs, r.bno, r.size, 0, 1),
                          "ffs_blkfree: bad size");
    auto* f = file(5);
    EXPECT_EQ(ffs_blkalloc(&f->in, fx.fs.fs_size, 1024), EINVAL);
    // Growing a fragment whose pointer (from the disk) leads outside.
    DIP_ASSIGN(&f->in, db[0], fx.fs.fs_size + 16);
    ufs_daddr_t nbno = 0;
    EXPECT_EQ(realloc(&f->in, 1024, 2048, nullptr, &nbno), EIO);
    EXPECT_EQ(nbno, 0);
}

TEST_F(FfsAlloc, BlkallocUndoesAFreeOrRefusesWithoutChange) {
    build(kSmall2);
    const ufs_daddr_t blk = 20 * 8;
    struct row {
        const char* what;
        ufs_daddr_t bno;
        long size;
        int want;
    } rows[] = {
        {"fragments of a free block", blk + 2, 2048, 0},
        {"overlapping the taken ones", blk + 3, 2048, EBUSY},
        {"the whole block, partly taken", blk, 8192, EBUSY},
        {"the rest of the block", blk + 4, 4096, 0},
        {"a whole free block", blk + 8, 8192, 0},
        {"past the end", fx.fs.fs_size, 1024, EIO},
    };
    for (const row& r : rows) {
        const struct csum_total before = fx.fs.fs_cstotal;
        EXPECT_EQ(ffs_blkalloc_ump(&fx.ump, r.bno, r.size), r.want) << r.what;
        if (r.want != 0) {
            EXPECT_EQ(memcmp(&before, &fx.fs.fs_cstotal, sizeof before), 0) << r.what;
        }
        EXPECT_EQ(fx.check(), "") << r.what;
    }
    for (int i = 0; i < 8; i++) EXPECT_EQ(fx.frag_free(blk + i), i < 2) << i;
}

TEST_F(FfsAlloc, DamagedGroupHeadersCountAsFull) {
    build(kTwo2);
    auto* f = file(5);
    // Group 0's header names another group; its maps are not followed.
    struct buf* bp;
    struct cg* cgp = fx.get_cg(0, &bp);
    cgp->cg_cgx = 7;
    bdwrite(bp);
    ufs_daddr_t bno;
    ASSERT_EQ(alloc(&f->in, fx.bsize, 0, &bno), 0);
    EXPECT_EQ(dtog(&fx.fs, bno), 1u);
    // A free map running past the header block.
    cgp = fx.get_cg(1, &bp);
    const uint32_t saved = cgp->cg_freeoff;
    cgp->cg_freeoff = fx.fs.fs_cgsize - 8;
    bdwrite(bp);
    EXPECT_EQ(alloc(&f->in, fx.bsize, 0, &bno), ENOSPC);
    // Frees into a damaged group are dropped, not applied.
    ffs_blkfree(&fx.fs, fx.devvp, cgbase(&fx.fs, 1) + 8 * 8, fx.bsize, 5);
    cgp = fx.get_cg(1, &bp);
    cgp->cg_freeoff = saved;
    bdwrite(bp);
    cgp = fx.get_cg(0, &bp);
    cgp->cg_cgx = 0;
    bdwrite(bp);
}

// ---------------------------------------------------------------------------
// The discard queue

class FfsDiscard : public FfsAlloc {
protected:
    void up(geometry g) {
        build(g);
        fx.ump.ms_discard = ffs_discard_init(fx.devvp, &fx.fs);
        ASSERT_NE(fx.ump.ms_discard, nullptr);
    }
    struct ffs_discard_queue* q() { return fx.ump.ms_discard; }
    void take(ufs_daddr_t bno, long size) { ASSERT_EQ(ffs_blkalloc_ump(&fx.ump, bno, size), 0); }
    // Drains the queue (as unmount does) and gives the discards seen.
    std::vector<std::pair<int64_t, int64_t>> drain() {
        ffs_discard_finish(fx.ump.ms_discard, 0);
        fx.ump.ms_discard = nullptr;
        std::lock_guard<std::mutex> g(discard_lock);
        return discards;
    }
};

TEST_F(FfsDiscard, FragmentsOf96To103MergeIntoOneRequest) {
    up(kSmall2);
    take(96, 8192);
    ffs_blkfree(&fx.fs, fx.devvp, 100, 4096, 5);
    ffs_blkfree(&fx.fs, fx.devvp, 96, 4096, 5);
    ASSERT_NE(q()->dq_pending, nullptr);
    EXPECT_EQ(q()->dq_pending->dr_bno, 96);
    EXPECT_EQ(q()->dq_pending->dr_size, 8192);
    // Still allocated until the device has discarded it.
    EXPECT_FALSE(fx.frag_free(96));
    EXPECT_FALSE(fx.frag_free(103));
    // A range that does not end where the pending one begins sends it on.
    take(200, 2048);
    ffs_blkfree(&fx.fs, fx.devvp, 200, 2048, 5);
    EXPECT_EQ(q()->dq_pending->dr_bno, 200);
    // Unmount waits for the queued one and frees the pending one without
    // asking the device.
    const auto seen = drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], range_of(96 * 1024, 8192));
    EXPECT_TRUE(fx.frag_free(96) && fx.frag_free(103) && fx.frag_free(200) && fx.frag_free(201));
}

TEST_F(FfsDiscard, ReachingTheCapSendsAtOnce) {
    up(kSmall2);
    // Twelve whole blocks freed back to front make 96 KiB pending; four
    // fragments in front reach 102400 bytes exactly.
    const ufs_daddr_t start = 60 * 8;
    for (int i = 11; i >= 0; i--) take(start + i * 8, 8192);
    take(start - 4, 4096);
    for (int i = 11; i >= 0; i--) ffs_blkfree(&fx.fs, fx.devvp, start + i * 8, 8192, 5);
    ASSERT_NE(q()->dq_pending, nullptr);
    EXPECT_EQ(q()->dq_pending->dr_size, 96 * 1024);
    ffs_blkfree(&fx.fs, fx.devvp, start - 4, 4096, 5);
    EXPECT_EQ(q()->dq_pending, nullptr);
    const auto seen = drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], range_of((start - 4) * 1024, 102400));
}

TEST_F(FfsDiscard, LargeBlocksDoNotMergePastTheCap) {
    up(geometry{2, 1, 8192, 8});  // 64 KiB blocks
    const ufs_daddr_t b = 10 * 8;
    take(b, 65536);
    take(b + 8, 65536);
    ffs_blkfree(&fx.fs, fx.devvp, b + 8, 65536, 5);
    ffs_blkfree(&fx.fs, fx.devvp, b, 65536, 5);
    ASSERT_NE(q()->dq_pending, nullptr);
    EXPECT_EQ(q()->dq_pending->dr_bno, b);
    EXPECT_EQ(q()->dq_pending->dr_size, 65536);
    const auto seen = drain();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], range_of((b + 8) * 8192, 65536));
    EXPECT_TRUE(fx.frag_free(b) && fx.frag_free(b + 8));
}

// ---------------------------------------------------------------------------
// Inodes

class FfsInode : public FfsAlloc {
protected:
    struct vnode* valloc(ffs_fixture::file* parent, int mode, int* errorp = nullptr) {
        struct vnode* vp = nullptr;
        const int error = ffs_valloc(&parent->vn, mode, root, &vp);
        if (errorp != nullptr) *errorp = error;
        else EXPECT_EQ(error, 0);
        return vp;
    }
    ffs_fixture::file* root_dir() {
        auto* d = file(UFS_ROOTINO, IFDIR | 0755);
        d->vn.v_vflag |= VV_ROOT;
        return d;
    }
};

TEST_F(FfsInode, FilesGoNearTheirDirectoryWithFreshGenerations) {
    build(kTwo2);
    auto* dir = file(fx.ipg + 5, IFDIR | 0755);  // a directory of group 1
    struct vnode* vp = valloc(dir, IFREG | 0644);
    ASSERT_NE(vp, nullptr);
    struct inode* ip = VTOI(vp);
    EXPECT_EQ(ino_to_cg(&fx.fs, ip->i_number), 1u);
    EXPECT_EQ(ip->i_flags, 0u);
    EXPECT_NE(ip->i_gen, 0);
    EXPECT_EQ(DIP(ip, gen), ip->i_gen);
    EXPECT_FALSE(ffs_checkfreefile(&fx.fs, fx.devvp, ip->i_number));
    EXPECT_EQ(fx.csp[1].cs_nifree, fx.ipg - 1);
    // Given back: free again, rotor moved back, counts restored.
    ASSERT_EQ(ffs_vfree(vp, ip->i_number, IFREG | 0644), 0);
    EXPECT_TRUE(ffs_checkfreefile(&fx.fs, fx.devvp, ip->i_number));
    EXPECT_EQ(fx.csp[1].cs_nifree, fx.ipg);
}

TEST_F(FfsInode, LazyInodeBlocksAreInitialisedOneBlockAtATime) {
    build(kTwo2);
    auto* dir = file(fx.ipg + 0, IFDIR | 0755);
    struct buf* bp;
    struct cg* cgp = fx.get_cg(1, &bp);
    EXPECT_EQ(cgp->cg_initediblk, 0u);
    brelse(bp, 0);
    // Garbage where the group's inode blocks are, as on a disk never used.
    memset(fx.frag_at(cgimin(&fx.fs, 1)), 0xee, 2 * fx.bsize);
    // A block is initialised whenever fewer than a block's worth of
    // initialised inodes would be left free: 32 at the first inode, 64 at
    // the second, none after.
    const uint32_t want[] = {32, 64, 64};
    for (int n = 0; n < 3; n++) {
        struct vnode* vp = valloc(dir, IFREG | 0644);
        ASSERT_NE(vp, nullptr);
        EXPECT_EQ(VTOI(vp)->i_number, static_cast<ino_t>(fx.ipg + n));
        EXPECT_GT(VTOI(vp)->i_gen, 1);
        cgp = fx.get_cg(1, &bp);
        EXPECT_EQ(cgp->cg_initediblk, want[n]) << n;
        brelse(bp, 0);
    }
    // Every inode of the initialised blocks: zero but for a generation.
    for (int blk = 0; blk < 2; blk++) {
        struct buf* ibp;
        ASSERT_EQ(bread(fx.devvp, fsbtodb(&fx.fs, cgimin(&fx.fs, 1) + blk * fx.g.frag), fx.bsize, nullptr, 0, &ibp),
                  0);
        auto* d = static_cast<struct ufs2_dinode*>(ibp->b_data);
        for (int i = 0; i < fx.inopb; i++) {
            EXPECT_GT(d[i].di_gen, 0) << blk << "/" << i;
            EXPECT_LE(d[i].di_gen, 0x40000000);
            EXPECT_EQ(d[i].di_mode, 0);
            EXPECT_EQ(d[i].di_blocks, 0u);
            EXPECT_EQ(d[i].di_size, 0u);
        }
        brelse(ibp, 0);
    }
}

TEST_F(FfsInode, ContigdirsSaturatesAt255AndFilesLowerIt) {
    build(kSmall2);
    auto* d = file(3, IFDIR | 0755);
    for (int i = 0; i < 300; i++) {
        struct vnode* vp = valloc(d, IFDIR | 0755);
        ASSERT_NE(vp, nullptr);
        ASSERT_EQ(ffs_vfree(vp, VTOI(vp)->i_number, IFDIR | 0755), 0);
    }
    EXPECT_EQ(fx.contigdirs[0], 255);
    struct vnode* vp = valloc(d, IFREG | 0644);
    ASSERT_NE(vp, nullptr);
    EXPECT_EQ(fx.contigdirs[0], 254);
}

TEST_F(FfsInode, RootDirectoriesGoToTheEmptiestGroup) {
    build(geometry{2, 4, 1024, 8});
    auto* r = root_dir();
    fx.csp[0].cs_ndir = 5;
    fx.csp[1].cs_ndir = 2;
    fx.csp[2].cs_ndir = 2;
    fx.csp[3].cs_ndir = 3;
    fx.fs.fs_cstotal.cs_ndir = 12;
    // Whatever the random start, group 1 or 2 (both 2): the first met.
    for (unsigned long seed : {1ul, 2ul, 3ul, 7ul}) {
        libkern::srandom(seed);
        const long first = libkern::random();
        libkern::srandom(seed);
        struct vnode* vp = valloc(r, IFDIR | 0755);
        ASSERT_NE(vp, nullptr);
        const uint32_t cg = ino_to_cg(&fx.fs, VTOI(vp)->i_number);
        const uint32_t start = static_cast<uint32_t>(first % 4);
        const uint32_t want = start == 2 ? 2 : 1;
        EXPECT_EQ(cg, want) << "seed " << seed;
        ASSERT_EQ(ffs_vfree(vp, VTOI(vp)->i_number, IFDIR | 0755), 0);
    }
    fx.csp[0].cs_ndir = 1;
    fx.csp[1].cs_ndir = fx.csp[2].cs_ndir = fx.csp[3].cs_ndir = 0;
    fx.fs.fs_cstotal.cs_ndir = 1;
}

TEST_F(FfsInode, FreeingResetsTheRotorAndDoubleFreesAreCaught) {
    build(kSmall2);
    auto* d = file(UFS_ROOTINO, IFDIR | 0755);
    std::vector<struct vnode*> v;
    for (int i = 0; i < 4; i++) v.push_back(valloc(d, IFREG | 0644));
    const ino_t second = VTOI(v[1])->i_number;
    ASSERT_EQ(ffs_freefile(&fx.mnt, second, IFREG), 0);
    struct buf* bp;
    struct cg* cgp = fx.get_cg(0, &bp);
    EXPECT_EQ(cgp->cg_irotor, static_cast<uint32_t>(second));
    brelse(bp, 0);
    // Read-only: only reported, and nothing counted twice.
    fx.fs.fs_ronly = 1;
    const int64_t nifree = fx.fs.fs_cstotal.cs_nifree;
    (void)host::console_take();
    ASSERT_EQ(ffs_freefile(&fx.mnt, second, IFREG), 0);
    EXPECT_NE(host::console_take().find("ifree: dev = 0x1234, ino = " + std::to_string(second) + ", fs = /mnt\n"),
              std::string::npos);
    EXPECT_EQ(fx.fs.fs_cstotal.cs_nifree, nifree);
    fx.fs.fs_ronly = 0;
    HOST_EXPECT_PANIC((void)ffs_freefile(&fx.mnt, fx.ipg, IFREG), "ifree: range: dev = 0x1234, ino = 64, fs = /mnt");
    EXPECT_TRUE(ffs_checkfreefile(&fx.fs, fx.devvp, fx.ipg * 10));
    EXPECT_EQ(fx.check(), "");
    HOST_EXPECT_PANIC((void)ffs_freefile(&fx.mnt, second, IFREG), "ifree: freeing free inode");
    // The header went with the panic, delayed changes and all.
    fx.release_busy();
    built = false;
    fx.teardown();
}

TEST_F(FfsInode, OutOfInodesIsEnospcWithItsMessages) {
    build(kSmall2);
    auto* d = file(UFS_ROOTINO, IFDIR | 0755);
    int made = 0;
    int error = 0;
    for (;;) {
        struct vnode* vp = valloc(d, IFREG | 0644, &error);
        if (error != 0) {
            EXPECT_EQ(vp, nullptr);
            break;
        }
        made++;
    }
    EXPECT_EQ(error, ENOSPC);
    EXPECT_EQ(made, fx.ipg - 3);
    EXPECT_NE(host::console_take().find("on /mnt: out of inodes\n"), std::string::npos);
}

TEST_F(FfsInode, AnAllocatedInodeWithAModePanics) {
    build(kSmall1);
    auto* d = file(UFS_ROOTINO, IFDIR | 0755);
    // Inode 3 is free in the map but its dinode says it is a file.
    auto* din = reinterpret_cast<struct ufs1_dinode*>(fx.frag_at(cgimin(&fx.fs, 0))) + 3;
    din->di_mode = IFREG | 0600;
    HOST_EXPECT_PANIC((void)valloc(d, IFREG | 0644), "ffs_valloc: dup alloc");
    EXPECT_FALSE(mutex_owned(&fx.ump.ms_lock));
}

TEST_F(FfsInode, AMapThatFreesTheLockedParentPanicsBeforeLoadingIt) {
    build(kSmall1);
    auto* d = file(UFS_ROOTINO, IFDIR | 0755);
    // A damaged map says the directory's own inode is free, and a create
    // holds the directory locked: loading it would wait forever, which the
    // failing load stands for here.
    auto* cgp = reinterpret_cast<struct cg*>(fx.frag_at(cgtod(&fx.fs, 0)));
    clrbit(cg_inosused(cgp), UFS_ROOTINO);
    fx.vget_error = EDEADLK;
    rw_enter(&d->vn.v_lock, RW_WRITER);
    HOST_EXPECT_PANIC((void)valloc(d, IFREG | 0644), "ffs_valloc: dup alloc");
    rw_exit(&d->vn.v_lock);
    fx.vget_error = 0;
    EXPECT_FALSE(mutex_owned(&fx.ump.ms_lock));
    built = false;  // the map no longer matches the counts
    fx.teardown();
}

TEST_F(FfsAlloc, GetblkSetsTheAddressClearsAndRunsHooksOnlyForKnownAddresses) {
    build(kSmall2);
    struct row {
        int64_t lblkno;
        ufs_daddr_t blkno;
        bool clear;
        int64_t want_blkno;
        bool hooks_ran;
    } rows[] = {
        {100, FFS_NOBLK, false, 100, true},  // the address the cache gave it
        {200, 300, true, 300, true},
        {-8, FFS_NOBLK, false, -8, false},   // still unknown: nothing for a snapshot to save
    };
    for (const row& r : rows) {
        struct buf* bp = nullptr;
        ASSERT_EQ(ffs_getblk(fx.devvp, r.lblkno, r.blkno, fx.bsize, r.clear, &bp), 0);
        ASSERT_NE(bp, nullptr);
        EXPECT_EQ(bp->b_blkno, r.want_blkno);
        EXPECT_EQ((bp->b_flags & B_COWDONE) != 0, r.hooks_ran) << r.lblkno;
        if (r.clear) {
            for (int i = 0; i < fx.bsize; i++) ASSERT_EQ(static_cast<uint8_t*>(bp->b_data)[i], 0) << i;
            EXPECT_EQ(bp->b_resid, 0);
        }
        brelse(bp, BC_INVAL);
    }
}

TEST_F(FfsAlloc, OldUfs1GroupsKeepTheirRotationalCounts) {
    build(kSmall1);
    fx.fs.fs_old_flags = 0;  // the old layout: rotational tables kept, no 64-bit time
    fx.fs.fs_old_nsect = 32;
    fx.fs.fs_old_npsect = 32;
    fx.fs.fs_old_spc = 64;
    fx.fs.fs_old_nrpos = 8;
    fx.fs.fs_old_interleave = 1;
    fx.fs.fs_old_trackskew = 0;
    // Fragment 40 is sector 80: cylinder 1, position (16 % 32) * 8 / 32 = 4.
    struct buf* bp;
    struct cg* cgp = fx.get_cg(0, &bp);
    old_cg_blktot(cgp)[1] = 5;
    old_cg_blks(&fx.fs, cgp, 1)[4] = 3;
    bdwrite(bp);
    auto* f = file(5);
    ufs_daddr_t bno;
    ASSERT_EQ(alloc(&f->in, fx.bsize, 40, &bno), 0);
    ASSERT_EQ(bno, 40);
    cgp = fx.get_cg(0, &bp);
    EXPECT_EQ(old_cg_blktot(cgp)[1], 4);
    EXPECT_EQ(old_cg_blks(&fx.fs, cgp, 1)[4], 2);
    EXPECT_NE(cgp->cg_old_time, 0);
    EXPECT_EQ(cgp->cg_time, 0);
    brelse(bp, 0);
    ffs_blkfree(&fx.fs, fx.devvp, bno, fx.bsize, 5);
    cgp = fx.get_cg(0, &bp);
    EXPECT_EQ(old_cg_blktot(cgp)[1], 5);
    EXPECT_EQ(old_cg_blks(&fx.fs, cgp, 1)[4], 3);
    brelse(bp, 0);
}

TEST_F(FfsAlloc, ThroughASnapshotFileAFreeBlockIsLeftAlone) {
    build(kSmall2);
    // A snapshot file whose first blocks sit where the file system's own
    // do, so its copy of group 0's header is the header.
    auto* snap = file(7);
    for (int b = 0; b < UFS_NDADDR; b++) DIP_ASSIGN(&snap->in, db[b], b * fx.g.frag);
    const int64_t nbfree = fx.fs.fs_cstotal.cs_nbfree;
    ffs_blkfree_snap(&fx.fs, &snap->vn, 80, fx.bsize, 7);  // free already: no panic, no change
    EXPECT_EQ(fx.fs.fs_cstotal.cs_nbfree, nbfree);
    (void)host::console_take();
    ffs_blkfree_snap(&fx.fs, &snap->vn, fx.fs.fs_size + 8, fx.bsize, 7);
    EXPECT_NE(host::console_take().find("bad block 1032, ino 7\n"), std::string::npos);
    EXPECT_FALSE(ffs_checkfreefile(&fx.fs, &snap->vn, 2));
    EXPECT_TRUE(ffs_checkfreefile(&fx.fs, &snap->vn, 10));
    EXPECT_FALSE(ffs_checkfreefile(&fx.fs, fx.devvp, 2));
    EXPECT_TRUE(ffs_checkfreefile(&fx.fs, fx.devvp, 10));
}

TEST_F(FfsInode, AVnodeThatCannotBeMadeGivesTheInodeBack) {
    build(kSmall2);
    auto* d = file(UFS_ROOTINO, IFDIR | 0755);
    const int64_t nifree = fx.fs.fs_cstotal.cs_nifree;
    fx.vget_error = ENOMEM;
    int error = 0;
    EXPECT_EQ(valloc(d, IFDIR | 0755, &error), nullptr);
    EXPECT_EQ(error, ENOMEM);
    EXPECT_EQ(fx.fs.fs_cstotal.cs_nifree, nifree);
    EXPECT_EQ(fx.fs.fs_cstotal.cs_ndir, 1);
    EXPECT_TRUE(ffs_checkfreefile(&fx.fs, fx.devvp, 3));
}

}  // namespace
