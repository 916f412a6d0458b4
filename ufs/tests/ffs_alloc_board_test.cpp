// The allocator's table-driven routines on the board, where int32_t is a
// long and the run tables are the ones the ARM build computed: free-run
// counts, cluster joins, the fragment search and the group search order.

#include "lib/libkern/libkern.h"
#include "sys/ktest.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"

namespace {

KTEST(ffsalloc, run_tables) {
    struct {
        uint8_t map, t8, t124;
    } rows[] = {{0x00, 0x00, 0x00}, {0xff, 0x80, 0x8a}, {0x0e, 0x04, 0x4e}, {0x66, 0x02, 0x26}, {0x81, 0x01, 0x16}};
    for (const auto& r : rows) {
        KT_EXPECT_EQ(fragtbl8[r.map], r.t8);
        KT_EXPECT_EQ(fragtbl124[r.map], r.t124);
    }
    for (int n = 0; n <= 8; n++) {
        KT_EXPECT_EQ(around[n], (1 << (n + 2)) - 1);
        KT_EXPECT_EQ(inside[n], (1 << (n + 1)) - 2);
    }
}

KTEST(ffsalloc, fragacct_counts_maximal_runs) {
    struct {
        int frag, map, len, n;
    } rows[] = {{4, 0x0e, 3, 1}, {4, 0x0f, 0, 0}, {8, 0x7e, 6, 1}, {8, 0xff, 0, 0}, {8, 0x81, 1, 2}};
    for (const auto& r : rows) {
        struct fs fs;
        libkern::memset(&fs, 0, sizeof fs);
        fs.fs_frag = r.frag;
        uint32_t list[8] = {};
        ffs_fragacct(&fs, r.map, list, -1);
        for (int i = 1; i < 8; i++) KT_EXPECT_EQ(list[i], i == r.len ? static_cast<uint32_t>(-r.n) : 0u);
    }
}

alignas(8) uint8_t header[2048];

KTEST(ffsalloc, cluster_join_and_fragment_search) {
    libkern::memset(header, 0, sizeof header);
    auto* cgp = reinterpret_cast<struct cg*>(header);
    cgp->cg_magic = CG_MAGIC;
    cgp->cg_freeoff = 168;
    cgp->cg_clustersumoff = 168 + 128;
    cgp->cg_clusteroff = 168 + 128 + 20;
    cgp->cg_nclusterblks = 16;
    int32_t maxcl[1] = {0};
    struct fs fs;
    libkern::memset(&fs, 0, sizeof fs);
    fs.fs_frag = 8;
    fs.fs_fragshift = 3;
    fs.fs_fpg = 1024;
    fs.fs_contigsumsize = 4;
    fs.fs_maxcluster = maxcl;
    // Free blocks 0-1 and 3-5, then block 2: one run of 6, counted as 4.
    int32_t* sum = cg_clustersum(cgp);
    const int freed[] = {0, 1, 3, 4, 5};
    for (int b : freed) setbit(cg_clustersfree(cgp), b);
    sum[2] = 1;
    sum[3] = 1;
    ffs_clusteracct(&fs, cgp, 2, 1);
    KT_EXPECT_EQ(sum[2], 0);
    KT_EXPECT_EQ(sum[3], 0);
    KT_EXPECT_EQ(sum[4], 1);
    KT_EXPECT_EQ(maxcl[0], 4);

    // Fragments 1-3 of block 6 free, block 9 whole: a run of 3 is found in
    // block 6, a whole block at 9.
    uint8_t* fm = cg_blksfree(cgp);
    fm[6] = 0x0e;
    fm[9] = 0xff;
    KT_EXPECT_EQ(ffs_mapsearch(&fs, cgp, 0, 3), 6 * 8 + 1);
    KT_EXPECT_EQ(ffs_mapsearch(&fs, cgp, 0, 8), 9 * 8);
    KT_EXPECT_EQ(cgp->cg_frotor, 9u * 8);
}

uint32_t tried[16];
int ntried;
ufs_daddr_t refuse(struct inode*, uint32_t cg, ufs_daddr_t, int, int) {
    if (ntried < 16) tried[ntried++] = cg;
    return 0;
}

KTEST(ffsalloc, group_search_order) {
    struct fs fs;
    libkern::memset(&fs, 0, sizeof fs);
    fs.fs_ncg = 8;
    struct inode ip;
    libkern::memset(&ip, 0, sizeof ip);
    ip.i_fs = &fs;
    ntried = 0;
    KT_EXPECT_EQ(ffs_hashalloc(&ip, 6, 0, 1024, 0, refuse), 0);
    const uint32_t want[] = {6, 7, 1, 5, 0, 1, 2, 3, 4, 5};
    KT_ASSERT_EQ(ntried, 10);
    for (int i = 0; i < 10; i++) KT_EXPECT_EQ(tried[i], want[i]);
}

}  // namespace
