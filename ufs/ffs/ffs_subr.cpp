// On-disk format helpers: where superblocks may lie, the geometry a
// superblock must have before anything is computed from it, and the
// conversion of old-layout UFS1 superblocks.

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"

namespace {

constexpr bool is_pow2(int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

constexpr int log2_of(int64_t v) {
    int n = 0;
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}

}  // namespace

extern "C" {

const int sblock_try[] = SBLOCKSEARCH;

// Every field a later computation shifts by, divides by or sizes an
// allocation with is checked here, so that a damaged or hostile image
// fails the mount instead of crashing it.  Runs on the in-core copy after
// the old-layout conversion.
int ffs_sbvalidate(const struct fs* fs) {
    const bool ufs2 = fs->fs_magic == FS_UFS2_MAGIC;
    if (!ufs2 && fs->fs_magic != FS_UFS1_MAGIC) return EINVAL;
    if (fs->fs_sbsize < SBLOCKSIZE_MIN || fs->fs_sbsize > SBLOCKSIZE) return EINVAL;

    // Block and fragment geometry.
    if (!is_pow2(fs->fs_bsize) || fs->fs_bsize > MAXBSIZE || fs->fs_bsize < SBLOCKSIZE_MIN) return EINVAL;
    if (!is_pow2(fs->fs_fsize) || fs->fs_fsize < 512 || fs->fs_fsize > fs->fs_bsize) return EINVAL;
    if (fs->fs_bshift != log2_of(fs->fs_bsize) || fs->fs_fshift != log2_of(fs->fs_fsize)) return EINVAL;
    const int64_t frag = fs->fs_bsize / fs->fs_fsize;
    if (frag > 8 || fs->fs_frag != frag || fs->fs_fragshift != log2_of(frag)) return EINVAL;
    if (fs->fs_bmask != ~(fs->fs_bsize - 1) || fs->fs_fmask != ~(fs->fs_fsize - 1)) return EINVAL;
    if (fs->fs_qbmask != (int64_t)(fs->fs_bsize - 1) || fs->fs_qfmask != (int64_t)(fs->fs_fsize - 1)) return EINVAL;
    const int ptrsize = ufs2 ? 8 : 4;
    const int dinsize = ufs2 ? 256 : 128;
    if (fs->fs_nindir != fs->fs_bsize / ptrsize) return EINVAL;
    if (fs->fs_inopb != (uint32_t)(fs->fs_bsize / dinsize)) return EINVAL;

    // Groups.
    if (fs->fs_ncg < 1 || fs->fs_fpg <= 0 || fs->fs_fpg % fs->fs_frag != 0) return EINVAL;
    if (fs->fs_ipg < fs->fs_inopb || fs->fs_ipg % fs->fs_inopb != 0) return EINVAL;
    if ((uint64_t)fs->fs_ipg * fs->fs_ncg > 0xffffffffull) return EINVAL;
    if (fs->fs_size <= 0 || (int64_t)(fs->fs_ncg - 1) * fs->fs_fpg >= fs->fs_size ||
        fs->fs_size > (int64_t)fs->fs_ncg * fs->fs_fpg)
        return EINVAL;
    if (fs->fs_cgsize < (int32_t)sizeof(struct cg) || fs->fs_cgsize > fs->fs_bsize) return EINVAL;
    if (fs->fs_cblkno < 0 || fs->fs_iblkno < 0 || fs->fs_cblkno + numfrags(fs, fs->fs_cgsize) > fs->fs_fpg)
        return EINVAL;
    const int64_t inofrags = (int64_t)(fs->fs_ipg / fs->fs_inopb) << fs->fs_fragshift;
    if (fs->fs_iblkno + inofrags > fs->fs_fpg) return EINVAL;
    // UFS1 staggers each group's metadata; the largest stagger must still
    // leave the inode blocks inside the group.
    if (!ufs2) {
        if (fs->fs_old_cgoffset < 0 || fs->fs_old_cgoffset > fs->fs_fpg) return EINVAL;
        const uint32_t mask = ~(uint32_t)fs->fs_old_cgmask;
        const int64_t steps = (int64_t)(mask < fs->fs_ncg - 1 ? mask : fs->fs_ncg - 1);
        if ((int64_t)fs->fs_old_cgoffset * steps + fs->fs_iblkno + inofrags > fs->fs_fpg) return EINVAL;
    }
    // The last group, however short, holds its header and inodes.
    const uint32_t last = fs->fs_ncg - 1;
    if (cgtod(fs, last) + numfrags(fs, fs->fs_cgsize) > fs->fs_size || cgimin(fs, last) + inofrags > fs->fs_size)
        return EINVAL;

    // Summary area: one record per group, read in whole fragments.
    const int64_t cssize_min = (int64_t)fs->fs_ncg * (int64_t)sizeof(struct csum);
    if (fs->fs_cssize < cssize_min || fs->fs_cssize > cssize_min + fs->fs_bsize) return EINVAL;
    // The in-core cluster and directory arrays are laid out right behind
    // the records: keep them word-aligned.
    if (fs->fs_cssize % (int32_t)sizeof(int32_t) != 0) return EINVAL;
    if (fs->fs_csaddr < 0 || fs->fs_csaddr + howmany64(fs->fs_cssize, fs->fs_fsize) > fs->fs_size) return EINVAL;

    if (fs->fs_contigsumsize < 0 || fs->fs_contigsumsize > FS_MAXCONTIG) return EINVAL;
    if (fs->fs_maxsymlinklen < 0 || fs->fs_maxsymlinklen > (ufs2 ? UFS2_MAXSYMLINKLEN : UFS1_MAXSYMLINKLEN))
        return EINVAL;
    if (fs->fs_minfree < 0 || fs->fs_minfree > 99) return EINVAL;
    // The block preference divides by the run length; the free-space
    // figures multiply the data size and add the totals in 64 bits.
    if (fs->fs_maxbpg <= 0) return EINVAL;
    // Fragment moves switch on it; any other value is a panic there.
    if (fs->fs_optim != FS_OPTTIME && fs->fs_optim != FS_OPTSPACE) return EINVAL;
    if (fs->fs_dsize < 0 || fs->fs_dsize > fs->fs_size) return EINVAL;
    // Every layout addresses at least its direct blocks; below that even
    // the root directory can be out of reach (the mount's root lookup
    // fails, at boot a panic).
    if (fs->fs_maxfilesize < (uint64_t)UFS_NDADDR * (uint64_t)fs->fs_bsize) return EINVAL;
    const int64_t ninodes = (int64_t)fs->fs_ipg * fs->fs_ncg;
    if (fs->fs_cstotal.cs_nbfree < 0 || fs->fs_cstotal.cs_nbfree > fs->fs_size || fs->fs_cstotal.cs_nffree < 0 ||
        fs->fs_cstotal.cs_nffree > fs->fs_size || fs->fs_cstotal.cs_nifree < 0 || fs->fs_cstotal.cs_nifree > ninodes ||
        fs->fs_cstotal.cs_ndir < 0 || fs->fs_cstotal.cs_ndir > ninodes)
        return EINVAL;

    // Rotational tables divide by these.
    if (fs_is_old_ufs1(fs) && (fs->fs_old_spc <= 0 || fs->fs_old_nsect <= 0 || fs->fs_old_npsect <= 0 ||
                               fs->fs_old_nrpos < 0 || fs->fs_old_nrpos > OCG_NRPOS))
        return EINVAL;
    return 0;
}

void ffs_oldfscompat_read(struct fs* fs, uint8_t* save, int64_t sblockloc) {
    auto* raw = reinterpret_cast<uint8_t*>(fs);
    if (save != nullptr) {
        memcpy(save, raw + FS_OLDFSCOMPAT_OFF, FS_OLDFSCOMPAT_LEN);
        memcpy(save + FS_OLDFSCOMPAT_LEN, &fs->fs_old_npsect, 3 * sizeof(int32_t));
    }

    fs->fs_sblockloc = sblockloc;
    fs->fs_cstotal.cs_ndir = fs->fs_old_cstotal.cs_ndir;
    fs->fs_cstotal.cs_nbfree = fs->fs_old_cstotal.cs_nbfree;
    fs->fs_cstotal.cs_nifree = fs->fs_old_cstotal.cs_nifree;
    fs->fs_cstotal.cs_nffree = fs->fs_old_cstotal.cs_nffree;
    fs->fs_time = fs->fs_old_time;
    fs->fs_size = fs->fs_old_size;
    fs->fs_dsize = fs->fs_old_dsize;
    fs->fs_csaddr = fs->fs_old_csaddr;
    fs->fs_flags = (fs->fs_flags & FS_INTERNAL) | fs->fs_old_flags;
    fs->fs_maxbsize = fs->fs_bsize;

    if (fs->fs_old_postblformat == FS_42POSTBLFMT) {
        fs->fs_old_npsect = fs->fs_old_nsect;
        fs->fs_old_nrpos = 8;
        fs->fs_old_interleave = 1;
        fs->fs_old_trackskew = 0;
    }
    if (fs->fs_old_inodefmt < FS_44INODEFMT) {
        fs->fs_qbmask = ~(int64_t)fs->fs_bmask;
        fs->fs_qfmask = ~(int64_t)fs->fs_fmask;
        fs->fs_maxfilesize = (uint64_t)1 << 39;
    }
    const uint64_t cap = ((uint64_t)(uint32_t)fs->fs_bsize << 31) - 1;
    if (fs->fs_maxfilesize > cap) fs->fs_maxfilesize = cap;
    if ((int32_t)fs->fs_avgfilesize <= 0) fs->fs_avgfilesize = 16384;
    if ((int32_t)fs->fs_avgfpdir <= 0) fs->fs_avgfpdir = 64;
}

void ffs_oldfscompat_write(struct fs* bp_fs, const struct fs* fs, const uint8_t* save) {
    bp_fs->fs_old_cstotal.cs_nbfree = (int32_t)fs->fs_cstotal.cs_nbfree;
    bp_fs->fs_old_cstotal.cs_nffree = (int32_t)fs->fs_cstotal.cs_nffree;
    bp_fs->fs_old_cstotal.cs_ndir = (int32_t)fs->fs_cstotal.cs_ndir;
    bp_fs->fs_old_cstotal.cs_nifree = (int32_t)fs->fs_cstotal.cs_nifree;
    bp_fs->fs_old_flags = (uint8_t)(fs->fs_flags & 0xff);
    bp_fs->fs_old_time = (int32_t)fs->fs_time;
    if (save != nullptr) {
        auto* raw = reinterpret_cast<uint8_t*>(bp_fs);
        memcpy(raw + FS_OLDFSCOMPAT_OFF, save, FS_OLDFSCOMPAT_LEN);
        memcpy(&bp_fs->fs_old_npsect, save + FS_OLDFSCOMPAT_LEN, 3 * sizeof(int32_t));
    }
}

bool ffs_cg_sound(const struct fs* fs, const struct cg* cgp, uint32_t cgx) {
    if (!cg_chkmagic(cgp) || cgp->cg_cgx != cgx) return false;
    const uint64_t size = (uint64_t)fs->fs_cgsize;
    const uint64_t imap = ((uint64_t)fs->fs_ipg + 7) / 8;
    const uint64_t fmap = ((uint64_t)fs->fs_fpg + 7) / 8;
    auto fits = [size](uint64_t off, uint64_t len) { return off >= sizeof(struct cg) && off <= size && len <= size - off; };

    if (cgp->cg_rotor >= (uint32_t)fs->fs_fpg || cgp->cg_frotor >= (uint32_t)fs->fs_fpg ||
        cgp->cg_irotor >= fs->fs_ipg)
        return false;

    if (cg_oldformat(cgp)) {
        // Fixed areas: the inode map ends before the magic word, the free
        // map inside the block.
        if (OCG_IUSED_OFF + imap > OCG_MAGIC_OFF || OCG_FREE_OFF + fmap > size) return false;
    } else {
        if (cgp->cg_niblk > fs->fs_ipg || cgp->cg_initediblk > fs->fs_ipg) return false;
        if (!fits(cgp->cg_iusedoff, imap) || !fits(cgp->cg_freeoff, fmap)) return false;
        if (fs_is_old_ufs1(fs) && fs->fs_old_cpg > 0) {
            const uint64_t cpg = (uint64_t)fs->fs_old_cpg;
            if (cgp->cg_old_btotoff < 0 || cgp->cg_old_btotoff % 4 != 0 ||
                !fits((uint64_t)cgp->cg_old_btotoff, 4 * cpg))
                return false;
            if (cgp->cg_old_boff < 0 || cgp->cg_old_boff % 2 != 0 ||
                !fits((uint64_t)cgp->cg_old_boff, 2 * cpg * (uint64_t)fs->fs_old_nrpos))
                return false;
        }
    }
    // The cluster maps are followed whenever the superblock counts
    // clusters, whatever the header's layout.
    if (fs->fs_contigsumsize > 0) {
        const uint64_t blocks = (uint64_t)fs->fs_fpg >> fs->fs_fragshift;
        if (cgp->cg_nclusterblks > blocks) return false;
        if (cgp->cg_clustersumoff % 4 != 0 ||
            !fits(cgp->cg_clustersumoff, 4 * ((uint64_t)fs->fs_contigsumsize + 1)))
            return false;
        if (!fits(cgp->cg_clusteroff, ((uint64_t)cgp->cg_nclusterblks + 7) / 8)) return false;
    }
    return true;
}

void ffs_old_rotblk_adjust(const struct fs* fs, struct cg* cgp, ufs_daddr_t bno, int delta) {
    if (!fs_is_old_ufs1(fs) || fs->fs_old_spc <= 0 || fs->fs_old_nsect <= 0 || fs->fs_old_npsect <= 0) return;
    const bool old = cg_oldformat(cgp);
    const int32_t ncyl = old ? OCG_NCYL : fs->fs_old_cpg;
    const int32_t nrpos = old ? OCG_NRPOS : fs->fs_old_nrpos;
    const int32_t cyl = old_cbtocylno(fs, bno);
    const int32_t pos = old_cbtorpos(fs, bno);
    // Without a cylinder count (cpg) only the header's size bounds the tables.
    if (cyl < 0 || (ncyl > 0 && cyl >= ncyl) || nrpos <= 0 || pos < 0 || pos >= nrpos) return;
    // A geometry the header was not laid out for would put the counts
    // over its other maps or past its end: they are skipped, not written.
    const uint64_t totoff = (old ? (uint64_t)OCG_BTOT_OFF : (uint64_t)cgp->cg_old_btotoff) + 4ull * (uint64_t)cyl;
    const uint64_t posoff = (old ? (uint64_t)OCG_B_OFF : (uint64_t)cgp->cg_old_boff) +
                            2ull * ((uint64_t)cyl * (uint64_t)nrpos + (uint64_t)pos);
    if (totoff + 4 > (uint64_t)fs->fs_cgsize || posoff + 2 > (uint64_t)fs->fs_cgsize) return;
    old_cg_blktot(cgp)[cyl] += delta;
    old_cg_blks(fs, cgp, cyl)[pos] = (int16_t)(old_cg_blks(fs, cgp, cyl)[pos] + delta);
}
}
