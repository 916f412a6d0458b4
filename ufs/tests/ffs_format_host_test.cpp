// The on-disk records against their byte offsets, the address arithmetic
// on a few geometries, the old UFS1 superblock conversion, and the vnode
// set-up and page-layer hooks of the UFS layer.

#include <gtest/gtest.h>

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/dir.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ufs/ufsmount.h"
#include "vfs/miscfs/genfs/genfs_node.h"
#include "sys/buf.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace {

// One row of the offset table: got is what the compiler laid out for the struct, want is the byte
// offset the disk format demands.
struct field_at {
    const char* name;
    size_t got;
    size_t want;
};

// Only the field name is turned into text, not the struct's. A failure on cs_nbfree can therefore
// come from csum_total (offset 8) or csum (offset 4), and the expected offset in the message tells
// them apart.
#define AT(type, field, off) {#field, offsetof(struct type, field), off}

TEST(FfsFormat, SuperblockFieldsLieAtTheirByteOffsets) {
    // These offsets are a contract with disks already written, so a field may not be moved to make
    // a failing row pass. The pointer words fs_csp, fs_maxcluster and fs_active sit at 844, 848
    // and 852, four bytes apart, even when the host's own pointers are eight bytes wide. A plain
    // pointer member there would shift everything after it.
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
    // The sizes catch what offsets miss, such as padding or a member added at the end. fs_magic at
    // 1372 is the last 4-byte word, which gives 1376. The dinode sizes also set how many inodes
    // fit in a block, 8192 / 128 = 64 for UFS1.
    EXPECT_EQ(sizeof(struct fs), 1376u);
    EXPECT_EQ(sizeof(struct cg), 168u);
    EXPECT_EQ(sizeof(struct ufs1_dinode), 128u);
    EXPECT_EQ(sizeof(struct ufs2_dinode), 256u);
}


// ---- geometries ----

// UFS1, 1 KiB fragments, 8 KiB blocks, staggered groups.
struct fs ufs1_8k() {
    // The derived values have to agree with each other, because ffs_sbvalidate compares them and
    // the tests below start from this record and change one thing at a time. With 8192-byte
    // blocks, 4-byte block pointers give fs_nindir 2048 and 128-byte inodes give fs_inopb 64.
    // Changing fs_bsize here means changing the shift, the masks and both of these as well.
    struct fs fs;
    memset(&fs, 0, sizeof fs);
    fs.fs_magic = FS_UFS1_MAGIC;
    fs.fs_old_flags = FS_FLAGS_UPDATED;
    fs.fs_sbsize = 2048;
    fs.fs_bsize = 8192;
    fs.fs_fsize = 1024;
    fs.fs_frag = 8;
    fs.fs_fragshift = 3;
    fs.fs_bshift = 13;
    fs.fs_fshift = 10;
    fs.fs_bmask = ~8191;
    fs.fs_fmask = ~1023;
    fs.fs_qbmask = 8191;
    fs.fs_qfmask = 1023;
    fs.fs_nindir = 2048;
    fs.fs_inopb = 64;
    fs.fs_ncg = 4;
    fs.fs_fpg = 16384;
    fs.fs_ipg = 2048;
    fs.fs_size = 4 * 16384;
    fs.fs_dsize = 48000;  // below the shortest size the table tries
    fs.fs_maxbpg = 2048;
    fs.fs_sblkno = 8;
    fs.fs_cblkno = 16;
    fs.fs_iblkno = 24;
    // A group's 2048 inodes fill 2048 / 64 = 32 blocks of 8 fragments, so they take 256 fragments
    // from fs_iblkno and the data starts at 280.
    fs.fs_dblkno = 24 + 2048 / 64 * 8;
    fs.fs_old_cgoffset = 32;
    // The mask's clear bits choose which part of the group number is staggered. Here the low four
    // bits count, so group 17 is shifted like group 1, by 32 fragments.
    fs.fs_old_cgmask = (int32_t)0xfffffff0;
    fs.fs_cgsize = 4096;
    fs.fs_cssize = 1024;
    fs.fs_csaddr = 600;
    fs.fs_contigsumsize = 4;
    fs.fs_maxsymlinklen = UFS1_MAXSYMLINKLEN;
    fs.fs_minfree = 8;
    // 8192 x 2^31 - 1 is also the ceiling to which the conversion of an old superblock cuts a
    // larger stored size, as a later test shows.
    fs.fs_maxfilesize = (uint64_t{8192} << 31) - 1;
    return fs;
}

// UFS2, 8 KiB fragments, 64 KiB blocks.
struct fs ufs2_64k() {
    // Unlike ufs1_8k, this record carries stagger fields that must have no effect: cgstart(3) has
    // to be plain 3 x 32768 = 98304. Pointers are 8 bytes and inodes 256, so a 65536-byte block
    // holds 8192 pointers or 256 inodes.
    struct fs fs;
    memset(&fs, 0, sizeof fs);
    fs.fs_magic = FS_UFS2_MAGIC;
    fs.fs_sbsize = 4096;
    fs.fs_bsize = 65536;
    fs.fs_fsize = 8192;
    fs.fs_frag = 8;
    fs.fs_fragshift = 3;
    fs.fs_bshift = 16;
    fs.fs_fshift = 13;
    fs.fs_bmask = ~65535;
    fs.fs_fmask = ~8191;
    fs.fs_qbmask = 65535;
    fs.fs_qfmask = 8191;
    fs.fs_nindir = 8192;
    fs.fs_inopb = 256;
    fs.fs_ncg = 3;
    fs.fs_fpg = 32768;
    fs.fs_ipg = 4096;
    fs.fs_size = 3 * 32768 - 100;
    fs.fs_dsize = 90000;
    fs.fs_maxbpg = 8192;
    fs.fs_cblkno = 24;
    fs.fs_iblkno = 32;
    fs.fs_old_cgoffset = 32;  // ignored by UFS2
    fs.fs_old_cgmask = (int32_t)0xfffffff0;
    fs.fs_cgsize = 8192;
    fs.fs_cssize = 8192;
    fs.fs_csaddr = 1000;
    fs.fs_maxsymlinklen = UFS2_MAXSYMLINKLEN;
    fs.fs_maxfilesize = INT64_MAX;
    return fs;
}

// Both values are 64 bits wide, so results of 32-bit and 64-bit helpers go through the same
// comparison.
struct arith_case {
    const char* what;
    int64_t got;
    int64_t want;
};

TEST(FfsFormat, AddressArithmeticOnUfs1With8kBlocks) {
    const struct fs g = ufs1_8k();
    const struct fs* fs = &g;
    // Inode 5000 shows how the helpers build on each other. 5000 / 2048 is group 2, whose start is
    // 32768 plus a stagger of 64. The 904 inodes left over are 14 whole blocks of 64 and 8 more,
    // so the address is 32768 + 64 + 24 + 14 x 8 and the offset in the block is 8.
    const arith_case table[] = {
        {"cgbase(3)", cgbase(fs, 3), 49152},
        {"cgstart(3): staggered by 32 x (3 & 15)", cgstart(fs, 3), 49152 + 96},
        {"cgstart(17): the stagger wraps with the mask", cgstart(fs, 17), 17 * 16384 + 32},
        {"cgtod(3)", cgtod(fs, 3), 49248 + 16},
        {"cgimin(3)", cgimin(fs, 3), 49248 + 24},
        {"ino_to_cg(5000)", ino_to_cg(fs, 5000), 2},
        {"ino_to_fsba(5000)", ino_to_fsba(fs, 5000), 32768 + 64 + 24 + (904 / 64) * 8},
        {"ino_to_fsbo(5000)", ino_to_fsbo(fs, 5000), 8},
        {"fsbtodb(100)", fsbtodb(fs, 100), 200},
        {"dbtofsb(201)", dbtofsb(fs, 201), 100},
        {"dtog(40000)", dtog(fs, 40000), 2},
        {"dtogd(40000)", dtogd(fs, 40000), 7232},
        {"lblkno(20000)", lblkno(fs, 20000), 2},
        {"lblktosize(3)", lblktosize(fs, 3), 24576},
        {"blkoff(20000)", blkoff(fs, 20000), 3616},
        {"fragoff(20000)", fragoff(fs, 20000), 544},
        {"fragroundup(3616)", fragroundup(fs, 3616), 4096},
        {"fragroundup(4096) stays", fragroundup(fs, 4096), 4096},
        {"blkroundup(20000)", blkroundup(fs, 20000), 24576},
        {"numfrags(5000)", numfrags(fs, 5000), 4},
        {"fragnum(1234)", fragnum(fs, 1234), 2},
        {"blknum(1234)", blknum(fs, 1234), 1232},
        {"blkstofrags(5)", blkstofrags(fs, 5), 40},
        {"fragstoblks(47)", fragstoblks(fs, 47), 5},
        {"blksize: last direct block of a small file is fragments", blksize(fs, 20000, 2), 4096},
        {"blksize: a full direct block", blksize(fs, 20000, 1), 8192},
        {"blksize: block 12 is always whole", blksize(fs, 12 * 8192 + 1, 12), 8192},
        {"blksize: size ending on the block", blksize(fs, 24576, 2), 8192},
        {"NINDIR", NINDIR(fs), 2048},
        {"INOPB", INOPB(fs), 64},
    };
    // The blksize rows mark where fragments may be used. A 20000-byte file has 3616 bytes in block
    // 2, rounded up to 4096. Block 12 is the first one beyond the 12 direct blocks, so it is a
    // full 8192 even when the file has a single byte in it.
    for (const auto& c : table) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(FfsFormat, AddressArithmeticOnUfs2With64kBlocksStaysIn64Bits) {
    const struct fs g = ufs2_64k();
    const struct fs* fs = &g;
    // The rows with large inputs fail if a step is done in 32 bits. 2^35 fragments of 16 sectors
    // are sector 2^39, and group 70000 starts at 2293760000, above the signed 32-bit limit. For
    // inode 10000 the group is 2, and the 1808 inodes left over are 7 blocks of 256 and 16 more.
    const arith_case table[] = {
        {"cgstart(3) ignores the UFS1 stagger", cgstart(fs, 3), 98304},
        {"cgtod(3)", cgtod(fs, 3), 98304 + 24},
        {"cgimin(3)", cgimin(fs, 3), 98304 + 32},
        {"ino_to_fsba(10000)", ino_to_fsba(fs, 10000), 65536 + 32 + 7 * 8},
        {"ino_to_fsbo(10000)", ino_to_fsbo(fs, 10000), 16},
        {"fsbtodb(100)", fsbtodb(fs, 100), 1600},
        {"fsbtodb beyond 32 bits", fsbtodb(fs, (int64_t)1 << 35), (int64_t)1 << 39},
        {"cgbase(70000) beyond 31 bits", cgbase(fs, 70000), 2293760000LL},
        {"ino_to_fsba of a five-billionth inode", ino_to_fsba(fs, 5000000000ULL), 39999995904LL + 32 + 16},
        {"lblkno(200000)", lblkno(fs, 200000), 3},
        {"blkoff(200000)", blkoff(fs, 200000), 3392},
        {"fragroundup(3392)", fragroundup(fs, 3392), 8192},
        {"blkroundup(200000)", blkroundup(fs, 200000), 262144},
        {"blksize(200000, 3)", blksize(fs, 200000, 3), 8192},
        {"lblkno of a 2^40 offset", lblkno(fs, (int64_t)1 << 40), (int64_t)1 << 24},
        {"NINDIR", NINDIR(fs), 8192},
        {"INOPB", INOPB(fs), 256},
    };
    for (const auto& c : table) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(FfsFormat, FreeSpaceLeavesTheReserveOut) {
    struct fs fs = ufs1_8k();
    fs.fs_cstotal.cs_nbfree = 100;
    fs.fs_cstotal.cs_nffree = 7;
    // A round data size makes the reserve easy to see. Free space is 100 blocks of 8 fragments
    // plus 7 single ones, 807 in all, and a reserve of 10 percent takes 100 fragments off, which
    // leaves 707.
    fs.fs_dsize = 1000;
    EXPECT_EQ(freespace(&fs, 0), 807);
    EXPECT_EQ(freespace(&fs, 10), 707);
    // With the blocks gone, 7 free fragments stand against a reserve of 100. The result must be
    // negative, not clamped to 0 or wrapped to a huge unsigned number, so callers have to compare
    // it as signed.
    fs.fs_cstotal.cs_nbfree = 0;
    EXPECT_LT(freespace(&fs, 10), 0);
}

TEST(FfsFormat, RotationalPositionFollowsTheTrackLayout) {
    struct fs fs = ufs1_8k();
    fs.fs_old_flags = 0;
    // A fragment is two 512-byte sectors here, a cylinder is 64 sectors and a track 16. Fragment
    // 50 is sector 100, which is 36 sectors into cylinder 1: track 2, sector 4. Two tracks of skew
    // 2 add 4, and sector 8 of 16 falls into position 4 of the 8 kept.
    fs.fs_old_spc = 64;
    fs.fs_old_nsect = 16;
    fs.fs_old_npsect = 16;
    fs.fs_old_trackskew = 2;
    fs.fs_old_interleave = 1;
    fs.fs_old_nrpos = 8;
    struct {
        int64_t frag;
        int32_t cyl;
        int32_t pos;
    } const table[] = {
        {0, 0, 0},
        {7, 0, 7},    // sector 14 of track 0
        {50, 1, 4},   // sector 100: cylinder 1, track 2 skewed by 4
        {32, 1, 0},   // first sector of cylinder 1
        {24, 0, 3},   // sector 48: track 3 skewed by 6, sector 0
    };
    for (const auto& c : table) {
        EXPECT_EQ(old_cbtocylno(&fs, c.frag), c.cyl) << c.frag;
        EXPECT_EQ(old_cbtorpos(&fs, c.frag), c.pos) << c.frag;
    }
    // With one rotational position there is nothing to tell apart, so the sector that gave
    // position 4 above must now give 0.
    fs.fs_old_nrpos = 1;
    EXPECT_EQ(old_cbtorpos(&fs, 50), 0);
}

// ---- group headers ----

TEST(FfsFormat, GroupHeaderMapsFollowTheMagicFound) {
    // The header contains 64-bit fields, so the byte buffer needs 8-byte alignment before it can
    // be viewed as a struct cg.
    alignas(8) uint8_t buf[4096];
    memset(buf, 0, sizeof buf);
    auto* cgp = reinterpret_cast<struct cg*>(buf);
    struct fs fs = ufs1_8k();
    // old_cg_blks uses this as its row length: each cylinder has 8 counters of 2 bytes, so row 2
    // starts 32 bytes into the table.
    fs.fs_old_nrpos = 8;

    EXPECT_FALSE(cg_chkmagic(cgp)) << "no magic anywhere";

    // The new layout is known by cg_magic in its own field, and each map is then found through its
    // offset field. The offsets are all different, so an accessor that reads the wrong field
    // returns a visibly wrong address.
    cgp->cg_magic = CG_MAGIC;
    cgp->cg_iusedoff = 168;
    cgp->cg_freeoff = 424;
    cgp->cg_clustersumoff = 2476;
    cgp->cg_clusteroff = 2500;
    cgp->cg_old_btotoff = 200;
    cgp->cg_old_boff = 300;
    EXPECT_TRUE(cg_chkmagic(cgp));
    EXPECT_FALSE(cg_oldformat(cgp));
    EXPECT_EQ(cg_inosused(cgp), buf + 168);
    EXPECT_EQ(cg_blksfree(cgp), buf + 424);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(cg_clustersum(cgp)), buf + 2476);
    EXPECT_EQ(cg_clustersfree(cgp), buf + 2500);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(old_cg_blktot(cgp)), buf + 200);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(old_cg_blks(&fs, cgp, 2)), buf + 300 + 2 * 8 * 2);

    // Old layout: magic only at 980, areas at fixed places whatever the
    // offset fields hold.
    cgp->cg_magic = 0;
    // The old magic is written as raw bytes because its place, 980, is not the cg_magic field. The
    // areas around it are fixed: the inode map from 724, the free map from 984, the cylinder
    // totals from 84 and the position counts from 212. The offset fields keep their earlier
    // values, so using one of them would show.
    const uint32_t magic = CG_MAGIC;
    memcpy(buf + 980, &magic, 4);
    EXPECT_TRUE(cg_chkmagic(cgp));
    EXPECT_TRUE(cg_oldformat(cgp));
    EXPECT_EQ(cg_inosused(cgp), buf + 724);
    EXPECT_EQ(cg_blksfree(cgp), buf + 984);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(old_cg_blktot(cgp)), buf + 84);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(old_cg_blks(&fs, cgp, 3)), buf + 212 + 3 * 8 * 2);

    // Both magics: the header is read in the new layout.
    cgp->cg_magic = CG_MAGIC;
    // The word at 980 is still there. In a new-layout header that byte may simply belong to the
    // free map, which runs from 424 here, so the cg_magic field has to be tested first.
    EXPECT_FALSE(cg_oldformat(cgp));
    EXPECT_EQ(cg_blksfree(cgp), buf + 424);
}

TEST(FfsFormat, MapByteOfABlockTakesItsFragmentBits) {
    // ffs_mapbyte takes a fragment number, not a block number, and returns that block's bits moved
    // down to bit 0.
    struct fs fs = ufs1_8k();
    const uint8_t map[2] = {0x0e, 0xf1};
    EXPECT_EQ(ffs_mapbyte(&fs, map, 0), 0x0eu);
    EXPECT_EQ(ffs_mapbyte(&fs, map, 8), 0xf1u);
    // With 4 fragments per block two blocks share a byte, the lower one in the low half. Fragment
    // 0 reads 0xe and fragment 4 reads 0x0 from the first byte 0x0e, and fragment 12 reads the
    // high half of 0xf1.
    fs.fs_frag = 4;
    EXPECT_EQ(ffs_mapbyte(&fs, map, 0), 0xeu);
    EXPECT_EQ(ffs_mapbyte(&fs, map, 4), 0x0u);
    EXPECT_EQ(ffs_mapbyte(&fs, map, 12), 0xfu);
    // Four blocks now share a byte. Fragment 2 is the second pair of bits in 0x0e, binary 11.
    fs.fs_frag = 2;
    EXPECT_EQ(ffs_mapbyte(&fs, map, 2), 0x3u);
}

// A sound new-layout header of group 1 of ufs1_8k().
void make_cg(uint8_t* buf) {
    // The areas follow each other without gaps, so any offset can be checked by adding up. The
    // inode map at 168 has 2048 / 8 = 256 bytes, the free map at 424 has 16384 / 8 = 2048, the
    // cluster summary at 2472 has 5 words, and the cluster map at 2492 has 256 bytes up to 2748.
    // Clearing the buffer first also sets the three rotors to 0, which is in range.
    memset(buf, 0, 4096);
    auto* cgp = reinterpret_cast<struct cg*>(buf);
    cgp->cg_magic = CG_MAGIC;
    cgp->cg_cgx = 1;
    cgp->cg_niblk = 2048;
    cgp->cg_iusedoff = 168;
    cgp->cg_freeoff = 424;
    cgp->cg_clustersumoff = 2472;
    cgp->cg_clusteroff = 2492;
    cgp->cg_nclusterblks = 2048;
    cgp->cg_old_btotoff = 2748;
    // Sixteen cylinder totals of 4 bytes end at 2812, where the position counts begin.
    cgp->cg_old_boff = 2748 + 4 * 16;
}

TEST(FfsFormat, GroupHeaderWithMapsOutsideItsBlockIsUnreadable) {
    // Each row spoils a header that make_cg built. apply gets the struct and the raw buffer, since
    // the old layout's magic lies outside the named fields.
    struct hcase {
        const char* what;
        void (*apply)(struct cg*, uint8_t*);
        bool sound;
    } const table[] = {
        {"sound", [](struct cg*, uint8_t*) {}, true},
        {"another group's header", [](struct cg* c, uint8_t*) { c->cg_cgx = 2; }, false},
        {"no magic", [](struct cg* c, uint8_t*) { c->cg_magic = 0; }, false},
        {"inode map over the end", [](struct cg* c, uint8_t*) { c->cg_iusedoff = 4096 - 255; }, false},
        {"inode map inside the fixed fields", [](struct cg* c, uint8_t*) { c->cg_iusedoff = 100; }, false},
        {"free map over the end", [](struct cg* c, uint8_t*) { c->cg_freeoff = 4096 - 2047; }, false},
        {"free map offset wraps", [](struct cg* c, uint8_t*) { c->cg_freeoff = 0xfffffff0u; }, false},
        {"cluster summary misaligned", [](struct cg* c, uint8_t*) { c->cg_clustersumoff = 2473; }, false},
        {"cluster map over the end", [](struct cg* c, uint8_t*) { c->cg_clusteroff = 4000; }, false},
        {"more cluster blocks than the group", [](struct cg* c, uint8_t*) { c->cg_nclusterblks = 2049; }, false},
        {"block rotor beyond the group", [](struct cg* c, uint8_t*) { c->cg_rotor = 16384; }, false},
        {"fragment rotor beyond the group", [](struct cg* c, uint8_t*) { c->cg_frotor = 99999; }, false},
        {"inode rotor beyond the group", [](struct cg* c, uint8_t*) { c->cg_irotor = 2048; }, false},
        {"more initialised inodes than the group", [](struct cg* c, uint8_t*) { c->cg_initediblk = 2049; }, false},
        {"old layout, sound",
         [](struct cg* c, uint8_t* b) {
             // cg_magic has to go, or the header would still be read in the new layout and the
             // magic at 980 would be ignored.
             c->cg_magic = 0;
             const uint32_t m = CG_MAGIC;
             memcpy(b + 980, &m, 4);
             c->cg_iusedoff = 0xffffff00u;  // ignored in the old layout
         },
         true},
        {"old layout, cluster map over the end",
         [](struct cg* c, uint8_t* b) {
             c->cg_magic = 0;
             const uint32_t m = CG_MAGIC;
             memcpy(b + 980, &m, 4);
             // Unlike the inode and free maps, the cluster map is found through its offset field
             // in the old layout too. 4000 + 256 bytes runs past 4096, so the header must be
             // refused.
             c->cg_clusteroff = 4000;
         },
         false},
    };
    const struct fs fs = ufs1_8k();
    for (const auto& c : table) {
        alignas(8) uint8_t buf[4096];
        // The header is rebuilt for each row, so one row's damage can't reach the next.
        make_cg(buf);
        auto* cgp = reinterpret_cast<struct cg*>(buf);
        c.apply(cgp, buf);
        // The last argument is the group the caller meant to read. A header that is well formed
        // but carries another cg_cgx is refused, which the row with cg_cgx 2 relies on.
        EXPECT_EQ(ffs_cg_sound(&fs, cgp, 1), c.sound) << c.what;
    }

    // The old layout's inode map has 260 bytes before the free map.
    struct fs big = ufs1_8k();
    // 2112 inodes need 264 bytes, more than the 984 - 724 = 260 that lie before the free map.
    big.fs_ipg = 2048 + 64;
    alignas(8) uint8_t buf[4096];
    make_cg(buf);
    reinterpret_cast<struct cg*>(buf)->cg_magic = 0;
    const uint32_t m = CG_MAGIC;
    memcpy(buf + 980, &m, 4);
    EXPECT_FALSE(ffs_cg_sound(&big, reinterpret_cast<struct cg*>(buf), 1));
    // ... and must end before the magic word, 4 bytes earlier.
    big.fs_ipg = 2048 + 32;
    EXPECT_FALSE(ffs_cg_sound(&big, reinterpret_cast<struct cg*>(buf), 1));

    // Old UFS1 rotational tables must fit as well.
    struct fs old = ufs1_8k();
    // Clearing the flags makes this an old superblock, for which the rotational tables count. Its
    // 16 cylinders with 8 positions need 16 x 8 x 2 = 256 bytes, and from 2812 they end at 3068,
    // inside the block.
    old.fs_old_flags = 0;
    old.fs_old_cpg = 16;
    old.fs_old_nrpos = 8;
    make_cg(buf);
    EXPECT_TRUE(ffs_cg_sound(&old, reinterpret_cast<struct cg*>(buf), 1));
    // From 3996 the same 256 bytes would end at 4252, past the 4096-byte header.
    reinterpret_cast<struct cg*>(buf)->cg_old_boff = 4096 - 100;
    EXPECT_FALSE(ffs_cg_sound(&old, reinterpret_cast<struct cg*>(buf), 1));
}

TEST(FfsFormat, RotationalCountsMoveForTheBlockOnlyInsideTheTables) {
    // The track layout is the one from the rotational position test, so fragment 50 is again
    // cylinder 1, position 4. fs_old_cpg adds the number of cylinders the tables have room for.
    struct fs fs = ufs1_8k();
    fs.fs_old_flags = 0;
    fs.fs_old_cpg = 16;
    fs.fs_old_spc = 64;
    fs.fs_old_nsect = 16;
    fs.fs_old_npsect = 16;
    fs.fs_old_trackskew = 2;
    fs.fs_old_interleave = 1;
    fs.fs_old_nrpos = 8;
    alignas(8) uint8_t buf[4096];
    make_cg(buf);
    auto* cgp = reinterpret_cast<struct cg*>(buf);
    uint8_t before[4096];
    // Comparing the whole buffer with this snapshot shows that no byte outside the two counters
    // was touched.
    memcpy(before, buf, sizeof buf);

    ffs_old_rotblk_adjust(&fs, cgp, 50, -1);  // cylinder 1, position 4
    // One call moves two counters by the same amount: the cylinder's total and the count for the
    // position in that cylinder. They start at 0 here, so taking a block away leaves -1 in both.
    EXPECT_EQ(old_cg_blktot(cgp)[1], -1);
    EXPECT_EQ(old_cg_blks(&fs, cgp, 1)[4], -1);
    // The opposite adjustment has to bring back the exact bytes, which is what keeps the tables
    // right when a block is allocated and later freed.
    ffs_old_rotblk_adjust(&fs, cgp, 50, +1);
    EXPECT_EQ(memcmp(buf, before, sizeof buf), 0);

    // Fragment 512 is sector 1024, and 1024 / 64 is cylinder 16. The tables have entries 0 to 15,
    // so the call must leave them alone and not write into the row after the last.
    ffs_old_rotblk_adjust(&fs, cgp, 16 * 32, -1);  // cylinder 16: past the group's 16 cylinders
    EXPECT_EQ(memcmp(buf, before, sizeof buf), 0);

    // Tables placed past the end of the header block are not written.
    cgp->cg_old_boff = 4096 - 4;
    // The snapshot is taken again because cg_old_boff itself has just changed. The cylinder totals
    // still lie inside the block, yet they must stay as they are too: either both counters move or
    // neither does.
    memcpy(before, buf, sizeof buf);
    ffs_old_rotblk_adjust(&fs, cgp, 50, -1);
    EXPECT_EQ(memcmp(buf, before, sizeof buf), 0);
    // This undoes the bad offset, so the next check depends on the flag alone.
    make_cg(buf);
    memcpy(before, buf, sizeof buf);

    // With this flag set the same call that worked at the start must do nothing, although the
    // tables are still inside the block.
    fs.fs_old_flags = FS_FLAGS_UPDATED;  // tables no longer kept
    ffs_old_rotblk_adjust(&fs, cgp, 50, -1);
    EXPECT_EQ(memcmp(buf, before, sizeof buf), 0);
}

// ---- in-core pointers ----

TEST(FfsFormat, InCorePointersSurviveASuperblockCopy) {
    // The superblock has room for a 4-byte word per pointer, which can't hold every address of a
    // 64-bit host. The test checks that get() and indexing still return the full address that was
    // stored.
    struct csum sums[4] = {};
    int32_t clusters[4] = {};
    struct fs a = ufs1_8k();
    a.fs_csp = sums;
    a.fs_maxcluster = clusters;
    a.fs_active = nullptr;
    a.fs_csp[2].cs_nbfree = 77;

    struct fs b;
    // A byte copy takes the words along without running any assignment, and the copy must resolve
    // to the same arrays. Code that copies a superblock before writing it depends on this.
    memcpy(&b, &a, sizeof b);
    EXPECT_EQ(b.fs_csp.get(), sums);
    EXPECT_EQ(b.fs_csp[2].cs_nbfree, 77);
    EXPECT_EQ(b.fs_maxcluster.get(), clusters);
    EXPECT_TRUE(b.fs_active == nullptr);
    // Null is stored as the word 0, so a record cleared with memset starts out with null pointers.
    EXPECT_EQ(b.fs_active.fp_word, 0u);
    // Clearing one record's pointer must not make the word in the other record invalid.
    a.fs_csp = nullptr;
    EXPECT_EQ(a.fs_csp.get(), nullptr);
    EXPECT_EQ(b.fs_csp.get(), sums) << "the copy keeps its own word";
}

// ---- superblock geometry checks ----

TEST(FfsFormat, SuperblockGeometryOutOfRangeIsRefused) {
    // Each row changes a sound UFS1 record and names the result, 0 or EINVAL. Rows that return 0
    // matter as much as the others, because they hold the limits in place: a superblock size of
    // 1376 or 8192, a data size equal to fs_size, a summary area of exactly 4 x 16 bytes, or a
    // largest file of exactly 12 x 8192 bytes must be accepted.
    struct mutation {
        const char* what;
        void (*apply)(struct fs*);
        int want;
    } const table[] = {
        {"sound UFS1", [](struct fs*) {}, 0},
        {"sbsize 1376 accepted", [](struct fs* f) { f->fs_sbsize = 1376; }, 0},
        {"sbsize 8192 accepted", [](struct fs* f) { f->fs_sbsize = 8192; }, 0},
        {"sbsize 1375", [](struct fs* f) { f->fs_sbsize = 1375; }, EINVAL},
        {"sbsize 8193", [](struct fs* f) { f->fs_sbsize = 8193; }, EINVAL},
        {"unknown magic", [](struct fs* f) { f->fs_magic = 0x12345678; }, EINVAL},
        {"block size not a power of two", [](struct fs* f) { f->fs_bsize = 12288; }, EINVAL},
        {"block size above 64 KiB", [](struct fs* f) { f->fs_bsize = 131072; f->fs_bshift = 17; }, EINVAL},
        {"block shift disagrees", [](struct fs* f) { f->fs_bshift = 40; }, EINVAL},
        {"fragment shift below a sector", [](struct fs* f) { f->fs_fshift = 8; }, EINVAL},
        {"fragment larger than block", [](struct fs* f) { f->fs_fsize = 16384; f->fs_fshift = 14; }, EINVAL},
        {"16 fragments per block", [](struct fs* f) { f->fs_fsize = 512; f->fs_fshift = 9; f->fs_frag = 16; f->fs_fragshift = 4; }, EINVAL},
        {"fs_frag disagrees", [](struct fs* f) { f->fs_frag = 4; }, EINVAL},
        {"fragshift disagrees", [](struct fs* f) { f->fs_fragshift = 7; }, EINVAL},
        {"offset mask disagrees", [](struct fs* f) { f->fs_qbmask = 0xffff; }, EINVAL},
        {"nindir disagrees", [](struct fs* f) { f->fs_nindir = 0; }, EINVAL},
        {"inopb disagrees", [](struct fs* f) { f->fs_inopb = 0; }, EINVAL},
        {"no groups", [](struct fs* f) { f->fs_ncg = 0; }, EINVAL},
        {"no fragments per group", [](struct fs* f) { f->fs_fpg = 0; }, EINVAL},
        {"no inodes per group", [](struct fs* f) { f->fs_ipg = 0; }, EINVAL},
        {"inodes per group not whole blocks", [](struct fs* f) { f->fs_ipg = 2050; }, EINVAL},
        {"size beyond the groups", [](struct fs* f) { f->fs_size = 4 * 16384 + 1; }, EINVAL},
        {"a group beyond the size", [](struct fs* f) { f->fs_size = 3 * 16384; }, EINVAL},
        {"group header larger than a block", [](struct fs* f) { f->fs_cgsize = 16384; }, EINVAL},
        {"group header smaller than its fields", [](struct fs* f) { f->fs_cgsize = 100; }, EINVAL},
        {"inode blocks run past the group", [](struct fs* f) { f->fs_iblkno = 16384 - 8; }, EINVAL},
        {"block size below the superblock", [](struct fs* f) { f->fs_bsize = 1024; f->fs_bshift = 10; f->fs_frag = 1; f->fs_fragshift = 0; f->fs_bmask = ~1023; f->fs_qbmask = 1023; f->fs_nindir = 256; f->fs_inopb = 8; }, EINVAL},
        {"stagger pushes the inodes out of the group", [](struct fs* f) { f->fs_old_cgoffset = 16384 / 3; }, EINVAL},
        {"stagger masked to the groups that exist", [](struct fs* f) { f->fs_old_cgmask = 0; f->fs_old_cgoffset = 1000; }, 0},
        {"last group too short for its inodes", [](struct fs* f) { f->fs_size = 3 * 16384 + 100; }, EINVAL},
        {"last group short but whole", [](struct fs* f) { f->fs_size = 3 * 16384 + 24 + 32 * 8 + 96; }, 0},
        {"summary area too small for the groups", [](struct fs* f) { f->fs_cssize = 32; }, EINVAL},
        {"summary area huge", [](struct fs* f) { f->fs_cssize = 0x7fffffff; }, EINVAL},
        {"summary area past the end", [](struct fs* f) { f->fs_csaddr = 4 * 16384; }, EINVAL},
        {"cluster summary too long", [](struct fs* f) { f->fs_contigsumsize = 17; }, EINVAL},
        {"symlink length beyond the inode", [](struct fs* f) { f->fs_maxsymlinklen = 61; }, EINVAL},
        {"old layout without sectors per cylinder", [](struct fs* f) { f->fs_old_flags = 0; f->fs_old_nsect = 16; f->fs_old_npsect = 16; f->fs_old_nrpos = 8; }, EINVAL},
        {"old layout with track geometry", [](struct fs* f) { f->fs_old_flags = 0; f->fs_old_spc = 64; f->fs_old_nsect = 16; f->fs_old_npsect = 16; f->fs_old_nrpos = 8; }, 0},
        // Divisor and factors of the allocator's and statistics' arithmetic.
        {"no blocks per group run", [](struct fs* f) { f->fs_maxbpg = 0; }, EINVAL},
        {"data size beyond the size", [](struct fs* f) { f->fs_dsize = f->fs_size + 1; }, EINVAL},
        {"data size equal to the size", [](struct fs* f) { f->fs_dsize = f->fs_size; }, 0},
        {"free blocks beyond the size", [](struct fs* f) { f->fs_cstotal.cs_nbfree = int64_t{1} << 62; }, EINVAL},
        {"negative free fragments", [](struct fs* f) { f->fs_cstotal.cs_nffree = -1; }, EINVAL},
        {"free inodes beyond the groups' inodes", [](struct fs* f) { f->fs_cstotal.cs_nifree = 4 * 2048 + 1; }, EINVAL},
        {"every inode free", [](struct fs* f) { f->fs_cstotal.cs_nifree = 4 * 2048; }, 0},
        // The cluster array follows the summary area in memory.
        {"summary size not whole words", [](struct fs* f) { f->fs_cssize = 1025; }, EINVAL},
        {"summary size of the groups alone", [](struct fs* f) { f->fs_cssize = 4 * 16; }, 0},
        {"optimising for space", [](struct fs* f) { f->fs_optim = 1; }, 0},
        {"optimisation 2", [](struct fs* f) { f->fs_optim = 2; }, EINVAL},
        // Every file up to the direct blocks' reach must be possible.
        {"largest file size 0", [](struct fs* f) { f->fs_maxfilesize = 0; }, EINVAL},
        {"largest file one byte short of the direct blocks", [](struct fs* f) { f->fs_maxfilesize = 12 * 8192 - 1; }, EINVAL},
        {"largest file the direct blocks", [](struct fs* f) { f->fs_maxfilesize = 12 * 8192; }, 0},
    };
    // The short last group shows how the limits combine. Group 3 is staggered by 96 fragments, its
    // inodes start 24 further on and take 32 x 8 = 256, so it needs 376 fragments. A size of 3 x
    // 16384 + 376 passes and one of 3 x 16384 + 100 fails. With a stagger of 16384 / 3 = 5461,
    // group 3 would start at 16383, and its inodes would lie outside the group.
    for (const auto& m : table) {
        // A fresh record per row keeps the changes from adding up. A new check in ffs_sbvalidate
        // may need another field set in ufs1_8k, or the rows that expect 0 will fail.
        struct fs fs = ufs1_8k();
        m.apply(&fs);
        EXPECT_EQ(ffs_sbvalidate(&fs), m.want) << m.what;
    }
    // The symlink limit depends on the format, since the target is kept in the inode's block
    // pointer area and UFS2 pointers are wider. The UFS2 record is therefore tried with its own
    // limit and then one byte above it.
    struct fs u2 = ufs2_64k();
    EXPECT_EQ(ffs_sbvalidate(&u2), 0);
    u2.fs_maxsymlinklen = UFS2_MAXSYMLINKLEN + 1;
    EXPECT_EQ(ffs_sbvalidate(&u2), EINVAL);
}

// ---- old UFS1 superblocks ----

// An old-layout superblock as the tools of its time wrote it.
void make_old_ufs1(uint8_t* raw) {
    memset(raw, 0, SBLOCKSIZE);
    // The save area gets a pattern in which neighbouring bytes differ, so bytes that are shifted,
    // skipped or left cleared on the way back show up in a comparison. It also puts meaningless
    // values where the newer fields lie, which the conversion must replace and not trust.
    for (int i = FS_OLDFSCOMPAT_OFF; i < FS_OLDFSCOMPAT_OFF + FS_OLDFSCOMPAT_LEN; i++) raw[i] = (uint8_t)(i * 7 + 3);
    auto* fs = reinterpret_cast<struct fs*>(raw);
    struct fs g = ufs1_8k();
    // The copy stops where the save area begins, or it would wipe out the pattern. The old fields
    // are set after it, because they lie in the range it overwrites.
    memcpy(raw, &g, FS_OLDFSCOMPAT_OFF);  // geometry below the save area
    fs->fs_magic = FS_UFS1_MAGIC;
    fs->fs_old_flags = 0x01;
    fs->fs_old_time = 123456;
    fs->fs_old_size = 65536;
    fs->fs_old_dsize = 60000;
    fs->fs_old_csaddr = 600;
    // The order is directories, free blocks, free inodes, free fragments. Four different values
    // make a swap between any two of them visible after the conversion.
    fs->fs_old_cstotal = {5, 6, 7, 8};
    // The values 17, 2 and 3 differ from the defaults 32, 1 and 0 that the oldest table format
    // gets, so a test can tell kept from replaced.
    fs->fs_old_npsect = 17;
    fs->fs_old_interleave = 2;
    fs->fs_old_trackskew = 3;
    fs->fs_old_nsect = 32;
}

TEST(FfsFormat, OldUfs1SuperblockGetsItsWideFields) {
    alignas(8) uint8_t raw[SBLOCKSIZE];
    make_old_ufs1(raw);
    auto* fs = reinterpret_cast<struct fs*>(raw);
    // 0x400 stands for leftover bits in a field that the old format did not keep. It must
    // disappear while FS_INTERNAL stays, and the old flags byte 0x01 takes the place of the rest.
    fs->fs_flags = FS_INTERNAL | 0x400;
    // A table format other than FS_42POSTBLFMT leaves the rotational words alone, and the current
    // inode format leaves a file size limit below the cap alone. That is why 17 and 1000 come
    // through unchanged.
    fs->fs_old_postblformat = 0;
    fs->fs_old_inodefmt = FS_44INODEFMT;
    fs->fs_maxfilesize = 1000;
    uint8_t save[FS_OLDFSCOMPAT_SIZE];
    // The conversion works in place. It puts the bytes it is about to overwrite into save, and
    // ffs_oldfscompat_write needs them later. The last argument is where the superblock was found,
    // and it ends up in fs_sblockloc.
    ffs_oldfscompat_read(fs, save, 8192);

    EXPECT_EQ(fs->fs_sblockloc, 8192);
    EXPECT_EQ(fs->fs_cstotal.cs_ndir, 5);
    EXPECT_EQ(fs->fs_cstotal.cs_nbfree, 6);
    EXPECT_EQ(fs->fs_cstotal.cs_nifree, 7);
    EXPECT_EQ(fs->fs_cstotal.cs_nffree, 8);
    EXPECT_EQ(fs->fs_time, 123456);
    EXPECT_EQ(fs->fs_size, 65536);
    EXPECT_EQ(fs->fs_dsize, 60000);
    EXPECT_EQ(fs->fs_csaddr, 600);
    EXPECT_EQ(fs->fs_flags, FS_INTERNAL | 0x01u) << "old flags replace all but the in-core bit";
    EXPECT_EQ(fs->fs_maxbsize, 8192);
    EXPECT_EQ(fs->fs_old_npsect, 17) << "kept unless the oldest table format";
    EXPECT_EQ(fs->fs_maxfilesize, 1000u);
}

TEST(FfsFormat, OldUfs1RotationalAndFileSizeDefaults) {
    // Two independent choices are covered: the inode format decides the file size limit and the
    // offset masks, the table format decides the rotational words. In the first row the stored 77
    // is dropped for 2^39, which is below the cap of 2^44 - 1. In the second the stored size is
    // above the cap and is cut to it.
    struct fscase {
        const char* what;
        int32_t postblformat;
        int32_t inodefmt;
        uint64_t stored_max;
        uint64_t want_max;
    } const table[] = {
        {"old inode format with 8 KiB blocks: 2^39 under the cap", 0, 1, 77, (uint64_t)1 << 39},
        {"current inode format: a huge stored size is cut", 0, 2, 0x7fffffffffffffffULL,
         ((uint64_t)8192 << 31) - 1},
        {"oldest table format", FS_42POSTBLFMT, 2, 4096, 4096},
    };
    for (const auto& c : table) {
        alignas(8) uint8_t raw[SBLOCKSIZE];
        make_old_ufs1(raw);
        auto* fs = reinterpret_cast<struct fs*>(raw);
        fs->fs_old_postblformat = c.postblformat;
        fs->fs_old_inodefmt = c.inodefmt;
        fs->fs_maxfilesize = c.stored_max;
        // The masks are cleared so that correct values afterwards can come from nowhere but the
        // conversion. They follow from the block and fragment sizes, 8192 - 1 and 1024 - 1.
        fs->fs_qbmask = 0;
        fs->fs_qfmask = 0;
        // A null save buffer is allowed. The fields are still converted, but there is nothing from
        // which the old layout could be written back.
        ffs_oldfscompat_read(fs, nullptr, 0);
        EXPECT_EQ(fs->fs_maxfilesize, c.want_max) << c.what;
        if (c.inodefmt < 2) {
            EXPECT_EQ(fs->fs_qbmask, 8191) << c.what;
            EXPECT_EQ(fs->fs_qfmask, 1023) << c.what;
        }
        if (c.postblformat == FS_42POSTBLFMT) {
            // fs_old_npsect takes over the value of fs_old_nsect, 32, in place of the stored 17.
            // The other three words get fixed defaults.
            EXPECT_EQ(fs->fs_old_npsect, 32) << c.what;
            EXPECT_EQ(fs->fs_old_nrpos, 8) << c.what;
            EXPECT_EQ(fs->fs_old_interleave, 1) << c.what;
            EXPECT_EQ(fs->fs_old_trackskew, 0) << c.what;
        }
        // These two defaults are expected in each row, whatever the inode and table formats are.
        EXPECT_EQ(fs->fs_avgfilesize, 16384u) << c.what;
        EXPECT_EQ(fs->fs_avgfpdir, 64u) << c.what;
    }
}

TEST(FfsFormat, WritingAnOldUfs1SuperblockRestoresItsLayoutByteForByte) {
    alignas(8) uint8_t raw[SBLOCKSIZE];
    make_old_ufs1(raw);
    auto* fs = reinterpret_cast<struct fs*>(raw);
    // This table format is chosen because the conversion then changes the three rotational words
    // as well, and writing has to bring them back along with the save area.
    fs->fs_old_postblformat = FS_42POSTBLFMT;
    uint8_t original[SBLOCKSIZE];
    // The reference copy has to be taken before the conversion, which changes raw in place.
    memcpy(original, raw, sizeof raw);
    uint8_t save[FS_OLDFSCOMPAT_SIZE];
    ffs_oldfscompat_read(fs, save, 0);

    // Running the file system changes the wide fields in the save area.
    fs->fs_cstotal.cs_nbfree = 40;
    fs->fs_cstotal.cs_nffree = 41;
    fs->fs_cstotal.cs_ndir = 42;
    fs->fs_cstotal.cs_nifree = 43;
    // The old time field has 32 bits, so the low half of 0x100000005, which is 5, is what must
    // reach the disk.
    fs->fs_time = 0x100000005LL;
    // The flags are 0x01 from the old byte and 0x02 from here, and the old byte must end up as
    // 0x03.
    fs->fs_flags |= 0x02;
    fs->fs_maxfilesize = 999;
    fs->fs_contigsumsize = 3;
    // These 104 bytes are the spare words from 1208 up to fs_flags at 1312. Filling them shows
    // that writing restores the save area from save and not from the in-core record.
    memset(raw + 1208, 0xee, 104);

    alignas(8) uint8_t out[SBLOCKSIZE];
    // The written form is made in a separate buffer. ffs_oldfscompat_write takes the current
    // counts, time and flags from fs and changes out, so the running file system keeps its wide
    // fields.
    memcpy(out, raw, sizeof out);
    auto* ofs = reinterpret_cast<struct fs*>(out);
    ffs_oldfscompat_write(ofs, fs, save);

    // The save area must match the bytes from before the conversion, although several fields in it
    // were changed since. The counts, time and flags are different: they go back through the old
    // narrow fields and have to carry the new values.
    EXPECT_EQ(memcmp(out + FS_OLDFSCOMPAT_OFF, original + FS_OLDFSCOMPAT_OFF, FS_OLDFSCOMPAT_LEN), 0);
    EXPECT_EQ(memcmp(out + 132, original + 132, 12), 0) << "the three rotational words";
    EXPECT_EQ(ofs->fs_old_cstotal.cs_nbfree, 40);
    EXPECT_EQ(ofs->fs_old_cstotal.cs_nffree, 41);
    EXPECT_EQ(ofs->fs_old_cstotal.cs_ndir, 42);
    EXPECT_EQ(ofs->fs_old_cstotal.cs_nifree, 43);
    EXPECT_EQ(ofs->fs_old_time, 5);
    EXPECT_EQ(ofs->fs_old_flags, 0x03);
    EXPECT_EQ(fs->fs_maxfilesize, 999u) << "the in-core copy is left alone";
}

// ---- directory entries ----

TEST(FfsFormat, DirectoryEntrySizeAndTemplate) {
    // An entry is 8 bytes of header plus the name and its ending zero, rounded up to 4. Three
    // characters give exactly 12, and a fourth makes 13 and so 16. The longest name, 255, gives
    // 264.
    const struct {
        uint32_t namlen;
        uint32_t size;
    } table[] = {{1, 12}, {3, 12}, {4, 16}, {7, 16}, {8, 20}, {255, 264}};
    for (const auto& c : table) EXPECT_EQ(UFS_DIRECTSIZ(c.namlen), c.size) << c.namlen;

    struct direct d = {};
    // The same entry is read in both ways. Read as old format the length is 5, so 8 + 6 rounds up
    // to 16. Read as new format the length is 0, and 9 rounds up to 12. The old format has no type
    // field, hence DT_UNKNOWN.
    d.d_type = 5;  // byte 6: the name length on old-format disks
    d.d_namlen = 0;
    EXPECT_EQ(DIRSIZ(true, &d), 16u);
    EXPECT_EQ(DIRSIZ(false, &d), 12u);
    EXPECT_EQ(ufs_dir_type(&d, true), DT_UNKNOWN);

    const auto* t = reinterpret_cast<const uint8_t*>(&mastertemplate);
    // The template is compared byte by byte because a new directory starts with it on disk. The
    // second entry's length is 244 + 256 = 500, so together with the first 12 bytes it fills a
    // block of 512. The inode numbers are 0 here and have to be filled in for each directory.
    const uint8_t want[24] = {0, 0, 0, 0, 12, 0, DT_DIR, 1, '.', 0, 0, 0,
                              0, 0, 0, 0, 244, 1, DT_DIR, 2, '.', '.', 0, 0};
    EXPECT_EQ(memcmp(t, want, sizeof want), 0);
    // Only the file type bits count, so the permissions 0755 make no difference.
    EXPECT_EQ(IFTODT(IFDIR | 0755), DT_DIR);
    EXPECT_EQ(DTTOIF(DT_LNK), (uint32_t)IFLNK);
}

// ---- vnode set-up and page-layer hooks ----

struct balloc_call {
    // One allocation request: the file offset where it starts and the number of bytes from there
    // that must be backed.
    off_t off;
    int size;
};

// A vnode, inode, mount and superblock tied together the way a mounted file system would have
// them, without a disk. The objects point at each other inside the fixture, so it must not be
// copied or moved.
struct ufs_fixture {
    alignas(16) uint8_t vnode_space[sizeof(struct vnode)];
    struct vnode* vp;
    struct mount mnt;
    struct ufs_mount_state ums;
    struct inode ino;
    struct ufs1_dinode d1;
    struct ufs2_dinode d2;
    struct fs fs;

    ufs_fixture(unsigned long fstype, uint16_t mode, ino_t number) {
        // The vnode is raw memory cleared to zero, with no constructor run. A test has to set the
        // fields it needs, such as v_op or v_type, itself.
        memset(vnode_space, 0, sizeof vnode_space);
        vp = reinterpret_cast<struct vnode*>(vnode_space);
        memset(&mnt, 0, sizeof mnt);
        memset(&ums, 0, sizeof ums);
        memset(&ino, 0, sizeof ino);
        memset(&d1, 0, sizeof d1);
        memset(&d2, 0, sizeof d2);
        // The geometry is the 8 KiB UFS1 one even when fstype is UFS2. What fstype changes is
        // ms_fstype and which of the two dinodes the inode uses, so the block numbers in the tests
        // below hold for both.
        fs = ufs1_8k();
        ums.ms_fstype = fstype;
        ums.ms_fs = &fs;
        ums.ms_mount = &mnt;
        mnt.mnt_data = &ums;
        mnt.mnt_fs_bshift = fs.fs_bshift;
        ino.i_mstate = &ums;
        ino.i_fs = &fs;
        ino.i_vnode = vp;
        ino.i_number = number;
        // The mode goes into the in-core inode and the dinode's stays 0. A function that took the
        // type from the dinode would see a free inode.
        ino.i_mode = mode;
        if (fstype == UFS1) ino.i_din.ffs1_din = &d1;
        else ino.i_din.ffs2_din = &d2;
        vp->v_data = &ino;
        vp->v_mount = &mnt;
    }
};

int file_vec_slot(void*) { return 0; }
int spec_vec_slot(void*) { return 0; }
int fifo_vec_slot(void*) { return 0; }
// The vectors have a single slot and serve as markers: the tests look at which of the three ended
// up in v_op.
int (*file_vec[1])(void*) = {file_vec_slot};
int (*spec_vec[1])(void*) = {spec_vec_slot};
int (*fifo_vec[1])(void*) = {fifo_vec_slot};

TEST(UfsVinit, TypeVectorAndRootFlagComeFromTheInode) {
    // The root flag has to follow the inode number and not the file type, so an ordinary directory
    // and inode 1 are tried as well. Inode 0's mode row gives VNON, which shows that a free inode
    // is set up without an error.
    struct vcase {
        const char* what;
        uint16_t mode;
        ino_t number;
        enum vtype type;
        int (**vec)(void*);
        bool root;
    } const table[] = {
        {"root directory", IFDIR | 0755, UFS_ROOTINO, VDIR, file_vec, true},
        {"another directory", IFDIR | 0755, 3, VDIR, file_vec, false},
        {"regular file", IFREG | 0644, 4, VREG, file_vec, false},
        {"inode 1 is no root", IFDIR | 0755, 1, VDIR, file_vec, false},
        {"symbolic link", IFLNK | 0777, 5, VLNK, file_vec, false},
        {"socket", IFSOCK | 0600, 6, VSOCK, file_vec, false},
        {"named pipe", IFIFO | 0600, 7, VFIFO, fifo_vec, false},
        {"free inode", 0, 8, VNON, file_vec, false},
    };
    for (const auto& c : table) {
        ufs_fixture f(UFS2, c.mode, c.number);
        // The file vector is in place before the call, as it would be after the vnode was made.
        // ufs_vinit has to replace it for a pipe and leave it alone for the other types in this
        // table.
        f.vp->v_op = file_vec;
        struct vnode* vp = f.vp;
        // The vnode is passed by address, so the function could hand back another one. The next
        // check makes sure that it does not.
        EXPECT_EQ(ufs_vinit(&f.mnt, spec_vec, fifo_vec, &vp), 0) << c.what;
        EXPECT_EQ(vp, f.vp) << c.what;
        EXPECT_EQ(vp->v_type, c.type) << c.what;
        EXPECT_EQ(vp->v_op, c.vec) << c.what;
        EXPECT_EQ((vp->v_vflag & VV_ROOT) != 0, c.root) << c.what;
    }
}

TEST(UfsVinit, DeviceNodesTakeTheirNumberFromTheFirstDirectSlot) {
    // A device inode has no data blocks, and its first direct slot holds the device number
    // instead. UFS1 slots are 32 bits and signed: 0x80000001 is stored as a negative number and
    // must come out as 0x80000001, not widened to 0xffffffff80000001. UFS2 slots are 64 bits, and
    // the upper half must survive.
    struct dcase {
        unsigned long fstype;
        uint16_t mode;
        int64_t slot;
        enum vtype type;
        uint64_t rdev;
    } const table[] = {
        {UFS1, IFCHR | 0600, 0x00c80003, VCHR, 0x00c80003},
        {UFS1, IFBLK | 0600, (int32_t)0x80000001, VBLK, 0x80000001u},
        {UFS2, IFCHR | 0600, 0x0000123400000005LL, VCHR, 0x0000123400000005ULL},
        {UFS2, IFBLK | 0600, 7, VBLK, 7},
    };
    for (const auto& c : table) {
        ufs_fixture f(c.fstype, c.mode, 9);
        // The number goes into the dinode that belongs to fstype. The other one stays 0, so
        // reading the wrong record would give device 0.
        if (c.fstype == UFS1) f.d1.di_db[0] = (int32_t)c.slot;
        else f.d2.di_db[0] = c.slot;
        f.vp->v_op = file_vec;
        struct vnode* vp = f.vp;
        ASSERT_EQ(ufs_vinit(&f.mnt, spec_vec, fifo_vec, &vp), 0);
        EXPECT_EQ(vp->v_type, c.type);
        EXPECT_EQ(vp->v_op, spec_vec);
        // A device vnode must have received its specnode here. The test stops if it is null,
        // because the next line reads through it.
        ASSERT_NE(vp->v_specnode, nullptr);
        EXPECT_EQ(vp->v_specnode->sp_rdev, c.rdev);
        // ufs_vinit attached this node, and the fixture has no destructor to release it, so it has
        // to be destroyed before the vnode's memory goes away.
        spec_node_destroy(vp);
    }
}

TEST(UfsGop, MarkupdateDependsOnTheFileType) {
    // A write through the page layer marks a regular file with IN_CHANGE and IN_UPDATE, while
    // directories and links get IN_MODIFY. An access adds IN_ACCESS, and both can come from one
    // call.
    struct mcase {
        const char* what;
        enum vtype type;
        int flags;
        uint32_t want;
    } const table[] = {
        {"modified regular file", VREG, GOP_UPDATE_MODIFIED, IN_MODIFIED | IN_CHANGE | IN_UPDATE},
        {"modified directory", VDIR, GOP_UPDATE_MODIFIED, IN_MODIFIED | IN_MODIFY},
        {"modified link", VLNK, GOP_UPDATE_MODIFIED, IN_MODIFIED | IN_MODIFY},
        {"accessed", VREG, GOP_UPDATE_ACCESSED, IN_MODIFIED | IN_ACCESS},
        {"both", VREG, GOP_UPDATE_ACCESSED | GOP_UPDATE_MODIFIED,
         IN_MODIFIED | IN_ACCESS | IN_CHANGE | IN_UPDATE},
        {"neither", VREG, 0, IN_MODIFIED},
    };
    for (const auto& c : table) {
        ufs_fixture f(UFS2, IFREG | 0644, 10);
        f.vp->v_type = c.type;
        // A flag that is already set shows that the function adds to i_flag and does not overwrite
        // it.
        f.ino.i_flag = IN_MODIFIED;
        ufs_gop_markupdate(f.vp, c.flags);
        EXPECT_EQ(f.ino.i_flag, c.want) << c.what;
    }
}

TEST(UfsGop, SizeEndsAtAFragmentOnlyForGrowingDirectBlocks) {
    // The hook answers how far the allocated space reaches for a given file size. A last direct
    // block may end at a fragment if the file is not shrinking below its current last block. 3000
    // bytes then give 3072. For a file of 20000 bytes, whose last block is 2, a size of 3000 falls
    // in block 0 and gives the whole 8192. Block 12 and later are whole in any case.
    struct scase {
        const char* what;
        uint64_t cur;
        off_t size;
        off_t want;
    } const table[] = {
        {"grows within block 0", 0, 3000, 3072},
        {"same block as now", 5000, 5000, 5120},
        {"grows to a later direct block", 3000, 11 * 8192 + 1, 11 * 8192 + 1024},
        {"shrinks below the current block", 20000, 3000, 8192},
        {"reaches block 12", 0, 12 * 8192 + 5, 13 * 8192},
        {"empty", 0, 0, 0},
    };
    for (const auto& c : table) {
        ufs_fixture f(UFS2, IFREG | 0644, 10);
        f.ino.i_size = c.cur;
        // The start value is impossible as a result, so a function that returns without storing
        // anything fails even in the empty row.
        off_t eob = -1;
        ffs_gop_size(f.vp, c.size, &eob, 0);
        EXPECT_EQ(eob, c.want) << c.what;
    }
}

// A balloc that records its calls and fails on a chosen one.
struct balloc_log {
    balloc_call calls[16];
    // The count goes on after the array is full, so a walk that does not stop shows up as a wrong
    // number of calls.
    int n;
    int fail_at;  // call index that fails, or -1
    int updates;
};
balloc_log g_log;

int record_balloc(struct vnode*, off_t off, int size, kauth_cred_t, int, struct buf** bpp) {
    // ufs_gop_alloc wants the space and no buffer. A non-null pointer here would mean that someone
    // has to release a buffer afterwards.
    EXPECT_EQ(bpp, nullptr);
    if (g_log.n < 16) g_log.calls[g_log.n] = {off, size};
    // The number is compared before it is increased, so the failing call is counted too. With
    // fail_at 1 the first call succeeds, the second returns ENOSPC and n ends at 2.
    return g_log.n++ == g_log.fail_at ? ENOSPC : 0;
}
int record_update(struct vnode*, const struct timespec*, const struct timespec*, int flags) {
    EXPECT_EQ(flags, 0);
    // Counting is enough here, since the test asks whether the inode was written back and how
    // often.
    g_log.updates++;
    return 0;
}
// The hooks the walk should not need are null, so a change that starts calling one of them fails
// at once.
const struct ufs_ops recording_ops = {
    .uo_itimes = nullptr,
    .uo_update = record_update,
    .uo_truncate = nullptr,
    .uo_valloc = nullptr,
    .uo_vfree = nullptr,
    .uo_balloc = record_balloc,
    .uo_snapgone = nullptr,
};

TEST(UfsGop, AllocWalksWholeBlocksFromTheBlockStartAndNeverShrinks) {
    // Each row gives the range asked for, the calls it must turn into and the state afterwards.
    // For 100 bytes at 10000 the walk goes back to the block start at 8192 and asks for 10100 -
    // 8192 = 1908 bytes. The range 4096 to 16384 becomes two whole blocks from 0. In a file of
    // 50000 bytes, filling the first 20000 must leave the size at 50000.
    struct acase {
        const char* what;
        unsigned long fstype;
        uint64_t cur;
        off_t off;
        off_t len;
        int fail_at;
        bool journaled;
        int want_error;
        int ncalls;
        balloc_call calls[4];
        uint64_t want_size;
        int want_updates;
    } const table[] = {
        {"mid-block start", UFS2, 0, 10000, 100, -1, false, 0, 1, {{8192, 1908}}, 10100, 0},
        {"inside a larger file", UFS1, 50000, 0, 20000, -1, false, 0, 3,
         {{0, 8192}, {8192, 8192}, {16384, 3616}}, 50000, 0},
        {"grows the file step by step", UFS2, 100, 4096, 12288, -1, false, 0, 2, {{0, 8192}, {8192, 8192}}, 16384,
         0},
        {"first error stops the walk", UFS1, 0, 0, 24576, 1, false, ENOSPC, 2, {{0, 8192}, {8192, 8192}}, 8192, 0},
        {"journaled: update after an error too", UFS2, 0, 0, 16384, 0, true, ENOSPC, 1, {{0, 8192}}, 0, 1},
        {"journaled: update after success", UFS2, 0, 0, 100, -1, true, 0, 1, {{0, 100}}, 100, 1},
        {"empty range", UFS2, 7, 8192, 0, -1, false, 0, 0, {}, 7, 0},
    };
    for (const auto& c : table) {
        ufs_fixture f(c.fstype, IFREG | 0644, 10);
        f.ums.ms_ops = &recording_ops;
        f.ino.i_size = c.cur;
        // The dinode starts with the same size as the inode. In the rows where the file does not
        // grow, neither copy is written, and the later comparison still expects them to agree.
        if (c.fstype == UFS1) f.d1.di_size = c.cur;
        else f.d2.di_size = c.cur;
        static int fake_journal;
        f.mnt.mnt_wapbl = c.journaled ? reinterpret_cast<struct wapbl*>(&fake_journal) : nullptr;
        g_log = {};
        // This must come after the reset, which leaves fail_at at 0 and would make the first call
        // fail.
        g_log.fail_at = c.fail_at;

        EXPECT_EQ(ufs_gop_alloc(f.vp, c.off, c.len, 0, nullptr), c.want_error) << c.what;
        // The test stops on a wrong count, because the loop below would otherwise compare entries
        // that were never recorded or expected.
        ASSERT_EQ(g_log.n, c.ncalls) << c.what;
        for (int i = 0; i < c.ncalls; i++) {
            EXPECT_EQ(g_log.calls[i].off, c.calls[i].off) << c.what << " call " << i;
            EXPECT_EQ(g_log.calls[i].size, c.calls[i].size) << c.what << " call " << i;
        }
        // The size grows after each successful step and not once at the end. When the second of
        // three blocks fails, it stays at 8192, so it covers what was allocated and nothing more.
        // The in-core and the on-disk copy have to move together.
        EXPECT_EQ(f.ino.i_size, c.want_size) << c.what;
        EXPECT_EQ((uint64_t)DIP(&f.ino, size), c.want_size) << c.what;
        EXPECT_EQ(g_log.updates, c.want_updates) << c.what;
    }
}

// ---- operation vectors ----

TEST(FfsVectors, BuiltVectorsRouteEachOperationAndDefaultTheMissingOnes) {
    // A program that has attached the file system already has the vectors.
    const bool built_here = ffs_vnodeop_p == nullptr;
    // The vectors are global, so building them again would replace ones that may be in use. The
    // same flag decides at the end whether they are freed here.
    if (built_here) vfs_opv_init(ffs_vnodeopv_descs);
    // An operation's descriptor holds its index in the vector, the same index that a call through
    // the vnode would use.
    auto slot = [](int (**vec)(void*), const struct vnodeop_desc& d) { return vec[d.vdesc_offset]; };
    // The rows pick operations where the three vectors differ. A device reads through ufsspec_read
    // but answers getattr like a file. A pipe sends lookup to the pipe layer but does fsync as a
    // file. An operation that a vector does not list must lead to vn_default_error and not to an
    // empty slot.
    struct route {
        const char* what;
        int (**vec)(void*);
        const struct vnodeop_desc* op;
        int (*want)(void*);
    } const table[] = {
        {"file whiteout", ffs_vnodeop_p, &vop_whiteout_desc, ufs_whiteout},
        {"file read", ffs_vnodeop_p, &vop_read_desc, ffs_read},
        {"file bwrite", ffs_vnodeop_p, &vop_bwrite_desc, vn_bwrite},
        {"device: no whiteout", ffs_specop_p, &vop_whiteout_desc, vn_default_error},
        {"device read", ffs_specop_p, &vop_read_desc, ufsspec_read},
        {"device fsync", ffs_specop_p, &vop_fsync_desc, ffs_spec_fsync},
        {"device strategy", ffs_specop_p, &vop_strategy_desc, spec_strategy},
        {"device getattr as a file", ffs_specop_p, &vop_getattr_desc, ufs_getattr},
        {"device seek", ffs_specop_p, &vop_seek_desc, genfs_nullop},
        {"pipe: no whiteout", ffs_fifoop_p, &vop_whiteout_desc, vn_default_error},
        {"pipe: no getpages", ffs_fifoop_p, &vop_getpages_desc, vn_default_error},
        {"pipe putpages to the pipe layer", ffs_fifoop_p, &vop_putpages_desc, vn_fifo_bypass},
        {"pipe lookup to the pipe layer", ffs_fifoop_p, &vop_lookup_desc, vn_fifo_bypass},
        {"pipe write", ffs_fifoop_p, &vop_write_desc, ufsfifo_write},
        {"pipe fsync as a file", ffs_fifoop_p, &vop_fsync_desc, ffs_fsync},
        {"pipe extended attributes", ffs_fifoop_p, &vop_listextattr_desc, ffs_listextattr},
    };
    for (const auto& r : table) EXPECT_EQ(slot(r.vec, *r.op), r.want) << r.what;
    if (built_here) vfs_opv_free(ffs_vnodeopv_descs);
}

// ---- images made by the independent host builder ----

std::vector<uint8_t> read_image(const char* name) {
    // A file that can't be opened gives an empty vector and no error, so callers have to check the
    // size before they read from it.
    std::ifstream in(std::string(FFS_IMAGE_DIR) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first superblock candidate by the search rules, or -1.
int64_t find_superblock(const std::vector<uint8_t>& img) {
    // The list of places ends with -1, and the first place that passes the checks wins, so its
    // order matters.
    for (int i = 0; sblock_try[i] != -1; i++) {
        const int64_t off = sblock_try[i];
        // A short image is no error. The place is skipped, since copying from it would read past
        // the end of the vector.
        if (off + SBLOCKSIZE > (int64_t)img.size()) continue;
        struct fs fs;
        // Copying into a local record avoids viewing the image bytes as a struct at an address
        // whose alignment is not guaranteed.
        memcpy(&fs, img.data() + off, sizeof fs);
        if (fs.fs_magic != FS_UFS1_MAGIC && fs.fs_magic != FS_UFS2_MAGIC) continue;
        if (fs_is_old_ufs1(&fs)) {
            // An old superblock has no record of its own location to compare. It is therefore not
            // accepted at the place that belongs to UFS2, where it could be a backup copy and not
            // the main one.
            if (off == SBLOCK_UFS2) continue;
        } else if (fs.fs_sblockloc != off) {
            // A newer superblock names its own location. One found elsewhere is a copy or a
            // leftover, and the search goes on.
            continue;
        }
        // The sizes are checked before the offset is returned, because the caller uses them for
        // lengths. This is a first filter, and ffs_sbvalidate does the full check later.
        if (fs.fs_sbsize < SBLOCKSIZE_MIN || fs.fs_sbsize > SBLOCKSIZE || fs.fs_bsize > MAXBSIZE) continue;
        return off;
    }
    return -1;
}

TEST(FfsFormat, BuilderImagesMeetTheChecksAndTheArithmeticFindsTheirRoot) {
    // Three images cover both formats and both UFS1 layouts. The two UFS1 images have the same
    // magic and place, so the old flag is the one thing in the row that separates them.
    struct icase {
        const char* name;
        int64_t sbloc;
        uint32_t magic;
        bool old;
    } const table[] = {
        {"ufs2.img", 65536, FS_UFS2_MAGIC, false},
        {"ufs1.img", 8192, FS_UFS1_MAGIC, false},
        {"ufs1old.img", 8192, FS_UFS1_MAGIC, true},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> img = read_image(c.name);
        // This catches a missing image as well as one that is too short to hold a superblock at
        // offset 262144.
        ASSERT_GT(img.size(), 262144u + SBLOCKSIZE);
        const int64_t off = find_superblock(img);
        ASSERT_EQ(off, c.sbloc);

        alignas(8) uint8_t sb[SBLOCKSIZE];
        memcpy(sb, img.data() + off, SBLOCKSIZE);
        auto* fs = reinterpret_cast<struct fs*>(sb);
        EXPECT_EQ(fs->fs_magic, c.magic);
        EXPECT_EQ(fs_is_old_ufs1(fs), c.old);
        uint8_t save[FS_OLDFSCOMPAT_SIZE];
        // The conversion has to run before ffs_sbvalidate, which looks at the wide fields such as
        // fs_size. In an old superblock those are not filled in yet.
        if (c.old) ffs_oldfscompat_read(fs, save, off);
        ASSERT_EQ(ffs_sbvalidate(fs), 0);
        // The image must hold the whole file system. From here on, a fragment number below fs_size
        // can be turned into an offset inside the vector.
        ASSERT_LE((uint64_t)fs->fs_size * (uint64_t)fs->fs_fsize, img.size());

        if (c.old) {
            // Written back, the converted superblock is the one on disk.
            alignas(8) uint8_t out[SBLOCKSIZE];
            memcpy(out, sb, sizeof out);
            // Nothing was changed since the conversion, so reading and writing back must cancel
            // out over all fs_sbsize bytes, and not just in the save area.
            ffs_oldfscompat_write(reinterpret_cast<struct fs*>(out), fs, save);
            EXPECT_EQ(memcmp(out, img.data() + off, fs->fs_sbsize), 0);
        }

        for (uint32_t cg = 0; cg < fs->fs_ncg; cg++) {
            // cgtod gives a fragment number, and the shift by fs_fshift turns it into a byte
            // offset. It is widened to 64 bits first so that the shift can't lose high bits.
            const uint64_t at = (uint64_t)cgtod(fs, cg) << fs->fs_fshift;
            ASSERT_LE(at + fs->fs_cgsize, img.size());
            // The header is copied out with its exact length, so a tool that watches memory would
            // notice a map access beyond fs_cgsize.
            std::vector<uint8_t> hdr(img.begin() + at, img.begin() + at + fs->fs_cgsize);
            const auto* cgp = reinterpret_cast<const struct cg*>(hdr.data());
            EXPECT_TRUE(ffs_cg_sound(fs, cgp, cg)) << "group " << cg;
            // Inodes 0, 1 and 2 of group 0 are taken.
            if (cg == 0) {
                // One bit per inode, lowest first, so 0x7 covers the three. Inode 2 is the root,
                // and 0 and 1 are never handed out as files.
                EXPECT_EQ(cg_inosused(cgp)[0] & 0x7, 0x7);
            }
        }

        // The root inode and its first directory block.
        const bool ufs2 = fs->fs_magic == FS_UFS2_MAGIC;
        // An inode's place is the byte address of its block plus its index in that block times the
        // inode size. The index from ino_to_fsbo counts inodes, not bytes, and the inode size is
        // 256 for UFS2 and 128 for UFS1.
        const uint64_t iat = ((uint64_t)ino_to_fsba(fs, UFS_ROOTINO) << fs->fs_fshift) +
                             ino_to_fsbo(fs, UFS_ROOTINO) * (ufs2 ? 256u : 128u);
        // 256 is the larger of the two inode sizes, so the one check covers both copies below.
        ASSERT_LE(iat + 256, img.size());
        uint16_t mode;
        // The block number is kept in 64 bits for both formats, so the code after the branch does
        // not depend on which one it was.
        int64_t db0;
        uint64_t size;
        if (ufs2) {
            struct ufs2_dinode d;
            memcpy(&d, img.data() + iat, sizeof d);
            mode = d.di_mode, db0 = d.di_db[0], size = d.di_size;
        } else {
            struct ufs1_dinode d;
            memcpy(&d, img.data() + iat, sizeof d);
            mode = d.di_mode, db0 = d.di_db[0], size = d.di_size;
        }
        EXPECT_EQ(mode & IFMT, IFDIR);
        EXPECT_EQ(size % DIRBLKSIZ, 0u);
        // Block number 0 would mean a hole, and a root directory can't start with one. Together
        // with the upper limit this keeps the read below inside the image.
        ASSERT_GT(db0, 0);
        ASSERT_LT(db0, fs->fs_size);
        const uint8_t* blk = img.data() + ((uint64_t)db0 << fs->fs_fshift);
        // A symlink length of 0 marks the old inode format, whose directory entries have no type
        // and keep the name length in another byte. The helpers below need to be told which form
        // to read.
        const bool oldfmt = fs->fs_maxsymlinklen == 0;
        struct direct dot, dotdot;
        // 8 bytes of header and 4 of name are enough for "." and ".." with their ending zeros. The
        // rest of d_name is not set, so nothing after it may be read.
        memcpy(&dot, blk, 8 + 4);
        // The second entry is found by the first one's record length, the way a directory is
        // walked. The last check then confirms that this length was the smallest one possible, 12.
        memcpy(&dotdot, blk + dot.d_reclen, 8 + 4);
        EXPECT_EQ(dot.d_ino, UFS_ROOTINO);
        EXPECT_EQ(ufs_dir_namlen(&dot, oldfmt), 1);
        EXPECT_EQ(dot.d_name[0], '.');
        // The root is its own parent, so ".." must name the same inode as ".".
        EXPECT_EQ(dotdot.d_ino, UFS_ROOTINO);
        EXPECT_EQ(ufs_dir_namlen(&dotdot, oldfmt), 2);
        EXPECT_EQ(ufs_dir_type(&dot, oldfmt), oldfmt ? DT_UNKNOWN : DT_DIR);
        EXPECT_EQ(dot.d_reclen, UFS_DIRECTSIZ(1));
    }
}

}  // namespace
