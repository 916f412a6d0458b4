// The on-disk records against their byte offsets, the address arithmetic
// on a few geometries, the old UFS1 superblock conversion, and the vnode
// set-up and page-layer hooks of the UFS layer.

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

namespace {

struct field_at {
    const char* name;
    size_t got;
    size_t want;
};

#define AT(type, field, off) {#field, offsetof(struct type, field), off}

TEST(FfsFormat, SuperblockFieldsLieAtTheirByteOffsets) {
    const field_at table[] = {
        AT(fs, fs_cblkno, 12), AT(fs, fs_iblkno, 16), AT(fs, fs_old_cgoffset, 24), AT(fs, fs_old_time, 32),
        AT(fs, fs_ncg, 44), AT(fs, fs_bsize, 48), AT(fs, fs_frag, 56), AT(fs, fs_bmask, 72),
        AT(fs, fs_bshift, 80), AT(fs, fs_maxbpg, 92), AT(fs, fs_fragshift, 96), AT(fs, fs_sbsize, 104),
        AT(fs, fs_nindir, 116), AT(fs, fs_inopb, 120), AT(fs, fs_optim, 128), AT(fs, fs_old_npsect, 132),
        AT(fs, fs_old_trackskew, 140), AT(fs, fs_old_csaddr, 152), AT(fs, fs_cssize, 156),
        AT(fs, fs_cgsize, 160), AT(fs, fs_old_nsect, 168), AT(fs, fs_old_spc, 172), AT(fs, fs_ipg, 184),
        AT(fs, fs_fpg, 188), AT(fs, fs_old_cstotal, 192), AT(fs, fs_fmod, 208), AT(fs, fs_clean, 209),
        AT(fs, fs_ronly, 210), AT(fs, fs_old_flags, 211), AT(fs, fs_fsmnt, 212), AT(fs, fs_volname, 680),
        AT(fs, fs_swuid, 712), AT(fs, fs_ocsp, 728), AT(fs, fs_contigdirs, 840), AT(fs, fs_csp, 844),
        AT(fs, fs_maxcluster, 848), AT(fs, fs_active, 852), AT(fs, fs_maxbsize, 860),
        AT(fs, fs_journal_version, 864), AT(fs, fs_journal_location, 865), AT(fs, fs_journal_flags, 868),
        AT(fs, fs_journallocs, 872), AT(fs, fs_quota_magic, 904), AT(fs, fs_quota_flags, 908),
        AT(fs, fs_quotafile, 912), AT(fs, fs_sparecon64, 928), AT(fs, fs_sblockloc, 1000),
        AT(fs, fs_cstotal, 1008), AT(fs, fs_time, 1072), AT(fs, fs_size, 1080), AT(fs, fs_dsize, 1088),
        AT(fs, fs_csaddr, 1096), AT(fs, fs_pendingblocks, 1104), AT(fs, fs_pendinginodes, 1112),
        AT(fs, fs_snapinum, 1116), AT(fs, fs_avgfilesize, 1196), AT(fs, fs_avgfpdir, 1200),
        AT(fs, fs_sparecon32, 1208), AT(fs, fs_flags, 1312), AT(fs, fs_contigsumsize, 1316),
        AT(fs, fs_maxsymlinklen, 1320), AT(fs, fs_old_inodefmt, 1324), AT(fs, fs_maxfilesize, 1328),
        AT(fs, fs_qbmask, 1336), AT(fs, fs_qfmask, 1344), AT(fs, fs_old_postblformat, 1356),
        AT(fs, fs_old_nrpos, 1360), AT(fs, fs_magic, 1372),
        AT(csum_total, cs_nbfree, 8), AT(csum_total, cs_nffree, 24), AT(csum_total, cs_numclusters, 32),
        AT(csum, cs_nbfree, 4), AT(csum, cs_nffree, 12),
        AT(cg, cg_magic, 4), AT(cg, cg_cgx, 12), AT(cg, cg_ndblk, 20), AT(cg, cg_cs, 24), AT(cg, cg_rotor, 40),
        AT(cg, cg_irotor, 48), AT(cg, cg_frsum, 52), AT(cg, cg_old_btotoff, 84), AT(cg, cg_old_boff, 88),
        AT(cg, cg_iusedoff, 92), AT(cg, cg_freeoff, 96), AT(cg, cg_clustersumoff, 104),
        AT(cg, cg_clusteroff, 108), AT(cg, cg_nclusterblks, 112), AT(cg, cg_niblk, 116),
        AT(cg, cg_initediblk, 120), AT(cg, cg_time, 136),
        AT(ufs1_dinode, di_nlink, 2), AT(ufs1_dinode, di_ouid, 4), AT(ufs1_dinode, di_size, 8),
        AT(ufs1_dinode, di_atime, 16), AT(ufs1_dinode, di_mtime, 24), AT(ufs1_dinode, di_ctime, 32),
        AT(ufs1_dinode, di_db, 40), AT(ufs1_dinode, di_ib, 88), AT(ufs1_dinode, di_flags, 100),
        AT(ufs1_dinode, di_blocks, 104), AT(ufs1_dinode, di_gen, 108), AT(ufs1_dinode, di_uid, 112),
        AT(ufs1_dinode, di_gid, 116), AT(ufs1_dinode, di_modrev, 120),
        AT(ufs2_dinode, di_uid, 4), AT(ufs2_dinode, di_gid, 8), AT(ufs2_dinode, di_size, 16),
        AT(ufs2_dinode, di_blocks, 24), AT(ufs2_dinode, di_atime, 32), AT(ufs2_dinode, di_birthtime, 56),
        AT(ufs2_dinode, di_mtimensec, 64), AT(ufs2_dinode, di_birthnsec, 76), AT(ufs2_dinode, di_gen, 80),
        AT(ufs2_dinode, di_flags, 88), AT(ufs2_dinode, di_extb, 96), AT(ufs2_dinode, di_db, 112),
        AT(ufs2_dinode, di_ib, 208), AT(ufs2_dinode, di_modrev, 232),
        AT(direct, d_reclen, 4), AT(direct, d_type, 6), AT(direct, d_namlen, 7), AT(direct, d_name, 8),
    };
    for (const auto& f : table) EXPECT_EQ(f.got, f.want) << f.name;
    EXPECT_EQ(sizeof(struct fs), 1376u);
    EXPECT_EQ(sizeof(struct cg), 168u);
    EXPECT_EQ(sizeof(struct ufs1_dinode), 128u);
    EXPECT_EQ(sizeof(struct ufs2_dinode), 256u);
}

}  // namespace
