// The fast file system's on-disk format: superblock, summaries, group
// headers and the arithmetic between fragments, blocks, groups, inodes and
// sectors.  Every integer is stored in the machine's (little-endian) order.
//
// Disk addresses are fragment numbers (int64_t); I/O addresses are 512-byte
// sectors.  The conversions below take the superblock as their first
// argument and use 64-bit arithmetic wherever a fragment or byte address is
// involved.  Callers validate the superblock at mount (shifts, divisors and
// sizes bounded) before any of them runs on it.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef int64_t ufs_daddr_t;  // fragment or sector number (the host C library has its own, narrower daddr_t)
typedef uint64_t ino_t;   // inode number

#define FS_UFS1_MAGIC 0x00011954
#define FS_UFS2_MAGIC 0x19540119
#define CG_MAGIC 0x00090255
#define SBLOCKSIZE 8192
#define SBLOCKSIZE_MIN 1376  // the defined fields of struct fs
#ifndef MAXBSIZE
#define MAXBSIZE 65536
#endif
#define FSMAXSNAP 20
#define FS_FLAGS_UPDATED 0x80
#define FS_44INODEFMT 2
#define FS_42POSTBLFMT (-1)
#define FS_OPTTIME 0
#define FS_OPTSPACE 1
#define FS_MAXCONTIG 16  // longest cluster summary a file system may ask for
#define MAXMNTLEN 468
#define MAXVOLLEN 32
#define FFS_NOBLK ((ufs_daddr_t)-1)

// Block pointers of a snapshot that stand for "no copy needed".
#define BLK_NOCOPY ((ufs_daddr_t)1)  // free when taken: reads as zeros
#define BLK_SNAP ((ufs_daddr_t)2)    // belonged to a snapshot file: reads as zeros

// Superblock search offsets (bytes), ended by -1.
#define SBLOCK_UFS2 65536
#define SBLOCK_UFS1 8192
#define SBLOCK_FLOPPY 0
#define SBLOCK_PIGGY 262144
#define SBLOCKSEARCH {SBLOCK_UFS2, SBLOCK_UFS1, SBLOCK_FLOPPY, SBLOCK_PIGGY, -1}
extern "C" const int sblock_try[];

// fs_flags
#define FS_UNCLEAN_ACCEPTED 0x00000002  // accepted; a successful mount clears it
#define FS_DOWAPBL 0x00000100
#define FS_DOQUOTA2 0x00000200
#define FS_INTERNAL 0x80000000
#define FS_KNOWN_FLAGS (FS_UNCLEAN_ACCEPTED | FS_DOWAPBL | FS_DOQUOTA2 | FS_INTERNAL)

// fs_clean
#define FS_ISCLEAN 0x01
#define FS_WASCLEAN 0x02

// Size of the save area for old-format UFS1 superblocks: the 512 bytes
// from 860 and the three rotational words at 132, 136, 140.
#define FS_OLDFSCOMPAT_SIZE 524
#define FS_OLDFSCOMPAT_OFF 860
#define FS_OLDFSCOMPAT_LEN 512

// Per-group counters; one per group in the summary area, in the UFS1
// superblock and in each group header.
struct csum {
    int32_t cs_ndir;
    int32_t cs_nbfree;
    int32_t cs_nifree;
    int32_t cs_nffree;
};
static_assert(sizeof(struct csum) == 16);

struct csum_total {
    int64_t cs_ndir;
    int64_t cs_nbfree;
    int64_t cs_nifree;
    int64_t cs_nffree;
    int64_t cs_numclusters;
    int64_t cs_spare[3];
};
static_assert(sizeof(struct csum_total) == 64);

// An in-core pointer that lives in a 32-bit word of the superblock.  On
// the 32-bit target the word is the pointer.  On a 64-bit host (the host
// test build) it is a handle into a process-wide table, so the superblock
// keeps its byte layout on both.  Trivially copyable: a superblock copy
// carries the pointers with it.
#if UINTPTR_MAX > 0xffffffffu
inline void* fs_incore_slots[65536];
inline uint32_t fs_incore_handle(void* p) {
    if (p == nullptr) return 0;
    for (uint32_t i = 1; i < 65536; i++)
        if (__atomic_load_n(&fs_incore_slots[i], __ATOMIC_ACQUIRE) == p) return i;
    for (uint32_t i = 1; i < 65536; i++) {
        void* expected = nullptr;
        if (__atomic_compare_exchange_n(&fs_incore_slots[i], &expected, p, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE) ||
            expected == p)
            return i;
    }
    __builtin_trap();
}
inline void* fs_incore_pointer(uint32_t h) {
    return h < 65536 ? __atomic_load_n(&fs_incore_slots[h], __ATOMIC_ACQUIRE) : nullptr;
}
#else
inline uint32_t fs_incore_handle(void* p) { return (uint32_t)(uintptr_t)p; }
inline void* fs_incore_pointer(uint32_t h) { return (void*)(uintptr_t)h; }
#endif

template <typename T>
struct fs_incore_ptr {
    uint32_t fp_word;

    T* get() const { return static_cast<T*>(fs_incore_pointer(fp_word)); }
    operator T*() const { return get(); }
    T* operator->() const { return get(); }
    fs_incore_ptr& operator=(T* p) {
        fp_word = fs_incore_handle(static_cast<void*>(p));
        return *this;
    }
    fs_incore_ptr& operator=(decltype(nullptr)) {
        fp_word = 0;
        return *this;
    }
};
static_assert(sizeof(fs_incore_ptr<int>) == 4);

// The superblock.  Fields marked in-core mean nothing on disk and are
// overwritten after reading; the rest are kept exactly as found.
struct fs {
    int32_t fs_firstfield;
    int32_t fs_unused_1;
    int32_t fs_sblkno;
    int32_t fs_cblkno;  // group-relative fragment of the group header
    int32_t fs_iblkno;  // group-relative fragment of the first inode block
    int32_t fs_dblkno;
    int32_t fs_old_cgoffset;
    int32_t fs_old_cgmask;
    int32_t fs_old_time;
    int32_t fs_old_size;
    int32_t fs_old_dsize;
    uint32_t fs_ncg;
    int32_t fs_bsize;
    int32_t fs_fsize;
    int32_t fs_frag;
    int32_t fs_minfree;
    int32_t fs_old_rotdelay;
    int32_t fs_old_rps;
    int32_t fs_bmask;
    int32_t fs_fmask;
    int32_t fs_bshift;
    int32_t fs_fshift;
    int32_t fs_maxcontig;
    int32_t fs_maxbpg;
    int32_t fs_fragshift;
    int32_t fs_fsbtodb;
    int32_t fs_sbsize;
    int32_t fs_spare1[2];
    int32_t fs_nindir;
    uint32_t fs_inopb;
    int32_t fs_old_nspf;
    int32_t fs_optim;
    int32_t fs_old_npsect;
    int32_t fs_old_interleave;
    int32_t fs_old_trackskew;
    int32_t fs_id[2];
    int32_t fs_old_csaddr;
    int32_t fs_cssize;
    int32_t fs_cgsize;
    int32_t fs_spare2;
    int32_t fs_old_nsect;
    int32_t fs_old_spc;
    int32_t fs_old_ncyl;
    int32_t fs_old_cpg;
    uint32_t fs_ipg;
    int32_t fs_fpg;
    struct csum fs_old_cstotal;
    int8_t fs_fmod;  // in-core
    uint8_t fs_clean;
    int8_t fs_ronly;  // in-core
    uint8_t fs_old_flags;
    char fs_fsmnt[MAXMNTLEN];
    uint8_t fs_volname[MAXVOLLEN];
    uint64_t fs_swuid;
    int32_t fs_pad;
    int32_t fs_cgrotor;
    int32_t fs_ocsp[28];
    fs_incore_ptr<uint8_t> fs_contigdirs;     // in-core: directories made in a row, per group
    fs_incore_ptr<struct csum> fs_csp;        // in-core: the summary area
    fs_incore_ptr<int32_t> fs_maxcluster;     // in-core: largest free cluster, per group
    fs_incore_ptr<uint8_t> fs_active;         // in-core: groups a snapshot has copied
    int32_t fs_old_cpc;
    int32_t fs_maxbsize;
    uint8_t fs_journal_version;
    uint8_t fs_journal_location;
    uint8_t fs_journal_reserved[2];
    uint32_t fs_journal_flags;
    uint64_t fs_journallocs[4];
    uint32_t fs_quota_magic;
    uint8_t fs_quota_flags;
    uint8_t fs_quota_reserved[3];
    uint64_t fs_quotafile[2];
    int64_t fs_sparecon64[9];
    int64_t fs_sblockloc;
    struct csum_total fs_cstotal;
    int64_t fs_time;
    int64_t fs_size;
    int64_t fs_dsize;
    int64_t fs_csaddr;
    int64_t fs_pendingblocks;
    uint32_t fs_pendinginodes;
    uint32_t fs_snapinum[FSMAXSNAP];
    uint32_t fs_avgfilesize;
    uint32_t fs_avgfpdir;
    int32_t fs_save_cgsize;
    int32_t fs_sparecon32[26];
    uint32_t fs_flags;
    int32_t fs_contigsumsize;
    int32_t fs_maxsymlinklen;
    int32_t fs_old_inodefmt;
    uint64_t fs_maxfilesize;
    int64_t fs_qbmask;
    int64_t fs_qfmask;
    int32_t fs_state;
    int32_t fs_old_postblformat;
    int32_t fs_old_nrpos;
    int32_t fs_old_postbloff;
    int32_t fs_old_rotbloff;
    uint32_t fs_magic;
};

static_assert(sizeof(struct fs) == 1376, "superblock");
static_assert(offsetof(struct fs, fs_cblkno) == 12 && offsetof(struct fs, fs_iblkno) == 16);
static_assert(offsetof(struct fs, fs_old_cgoffset) == 24 && offsetof(struct fs, fs_old_cgmask) == 28);
static_assert(offsetof(struct fs, fs_old_time) == 32 && offsetof(struct fs, fs_old_size) == 36);
static_assert(offsetof(struct fs, fs_old_dsize) == 40 && offsetof(struct fs, fs_ncg) == 44);
static_assert(offsetof(struct fs, fs_bsize) == 48 && offsetof(struct fs, fs_fsize) == 52);
static_assert(offsetof(struct fs, fs_frag) == 56 && offsetof(struct fs, fs_minfree) == 60);
static_assert(offsetof(struct fs, fs_bmask) == 72 && offsetof(struct fs, fs_fmask) == 76);
static_assert(offsetof(struct fs, fs_bshift) == 80 && offsetof(struct fs, fs_fshift) == 84);
static_assert(offsetof(struct fs, fs_maxcontig) == 88 && offsetof(struct fs, fs_maxbpg) == 92);
static_assert(offsetof(struct fs, fs_fragshift) == 96 && offsetof(struct fs, fs_fsbtodb) == 100);
static_assert(offsetof(struct fs, fs_sbsize) == 104 && offsetof(struct fs, fs_spare1) == 108);
static_assert(offsetof(struct fs, fs_nindir) == 116 && offsetof(struct fs, fs_inopb) == 120);
static_assert(offsetof(struct fs, fs_old_nspf) == 124 && offsetof(struct fs, fs_optim) == 128);
static_assert(offsetof(struct fs, fs_old_npsect) == 132 && offsetof(struct fs, fs_old_interleave) == 136);
static_assert(offsetof(struct fs, fs_old_trackskew) == 140 && offsetof(struct fs, fs_id) == 144);
static_assert(offsetof(struct fs, fs_old_csaddr) == 152 && offsetof(struct fs, fs_cssize) == 156);
static_assert(offsetof(struct fs, fs_cgsize) == 160 && offsetof(struct fs, fs_spare2) == 164);
static_assert(offsetof(struct fs, fs_old_nsect) == 168 && offsetof(struct fs, fs_old_spc) == 172);
static_assert(offsetof(struct fs, fs_old_ncyl) == 176 && offsetof(struct fs, fs_old_cpg) == 180);
static_assert(offsetof(struct fs, fs_ipg) == 184 && offsetof(struct fs, fs_fpg) == 188);
static_assert(offsetof(struct fs, fs_old_cstotal) == 192 && offsetof(struct fs, fs_fmod) == 208);
static_assert(offsetof(struct fs, fs_clean) == 209 && offsetof(struct fs, fs_ronly) == 210);
static_assert(offsetof(struct fs, fs_old_flags) == 211 && offsetof(struct fs, fs_fsmnt) == 212);
static_assert(offsetof(struct fs, fs_volname) == 680 && offsetof(struct fs, fs_swuid) == 712);
static_assert(offsetof(struct fs, fs_pad) == 720 && offsetof(struct fs, fs_cgrotor) == 724);
static_assert(offsetof(struct fs, fs_ocsp) == 728 && offsetof(struct fs, fs_contigdirs) == 840);
static_assert(offsetof(struct fs, fs_csp) == 844 && offsetof(struct fs, fs_maxcluster) == 848);
static_assert(offsetof(struct fs, fs_active) == 852 && offsetof(struct fs, fs_old_cpc) == 856);
static_assert(offsetof(struct fs, fs_maxbsize) == 860 && offsetof(struct fs, fs_journal_version) == 864);
static_assert(offsetof(struct fs, fs_journal_location) == 865 && offsetof(struct fs, fs_journal_reserved) == 866);
static_assert(offsetof(struct fs, fs_journal_flags) == 868 && offsetof(struct fs, fs_journallocs) == 872);
static_assert(offsetof(struct fs, fs_quota_magic) == 904 && offsetof(struct fs, fs_quota_flags) == 908);
static_assert(offsetof(struct fs, fs_quota_reserved) == 909 && offsetof(struct fs, fs_quotafile) == 912);
static_assert(offsetof(struct fs, fs_sparecon64) == 928 && offsetof(struct fs, fs_sblockloc) == 1000);
static_assert(offsetof(struct fs, fs_cstotal) == 1008 && offsetof(struct fs, fs_time) == 1072);
static_assert(offsetof(struct fs, fs_size) == 1080 && offsetof(struct fs, fs_dsize) == 1088);
static_assert(offsetof(struct fs, fs_csaddr) == 1096 && offsetof(struct fs, fs_pendingblocks) == 1104);
static_assert(offsetof(struct fs, fs_pendinginodes) == 1112 && offsetof(struct fs, fs_snapinum) == 1116);
static_assert(offsetof(struct fs, fs_avgfilesize) == 1196 && offsetof(struct fs, fs_avgfpdir) == 1200);
static_assert(offsetof(struct fs, fs_save_cgsize) == 1204 && offsetof(struct fs, fs_sparecon32) == 1208);
static_assert(offsetof(struct fs, fs_flags) == 1312 && offsetof(struct fs, fs_contigsumsize) == 1316);
static_assert(offsetof(struct fs, fs_maxsymlinklen) == 1320 && offsetof(struct fs, fs_old_inodefmt) == 1324);
static_assert(offsetof(struct fs, fs_maxfilesize) == 1328 && offsetof(struct fs, fs_qbmask) == 1336);
static_assert(offsetof(struct fs, fs_qfmask) == 1344 && offsetof(struct fs, fs_state) == 1352);
static_assert(offsetof(struct fs, fs_old_postblformat) == 1356 && offsetof(struct fs, fs_old_nrpos) == 1360);
static_assert(offsetof(struct fs, fs_old_postbloff) == 1364 && offsetof(struct fs, fs_old_rotbloff) == 1368);
static_assert(offsetof(struct fs, fs_magic) == 1372);

// The cylinder-group header; the maps follow at the offsets it names.
struct cg {
    int32_t cg_firstfield;
    int32_t cg_magic;
    int32_t cg_old_time;
    uint32_t cg_cgx;
    int16_t cg_old_ncyl;
    int16_t cg_old_niblk;
    uint32_t cg_ndblk;
    struct csum cg_cs;
    uint32_t cg_rotor;
    uint32_t cg_frotor;
    uint32_t cg_irotor;
    uint32_t cg_frsum[8];
    int32_t cg_old_btotoff;
    int32_t cg_old_boff;
    uint32_t cg_iusedoff;
    uint32_t cg_freeoff;
    uint32_t cg_nextfreeoff;
    uint32_t cg_clustersumoff;
    uint32_t cg_clusteroff;
    uint32_t cg_nclusterblks;
    uint32_t cg_niblk;
    uint32_t cg_initediblk;
    int32_t cg_sparecon32[3];
    int64_t cg_time;
    int64_t cg_sparecon64[3];
};
static_assert(sizeof(struct cg) == 168, "group header");
static_assert(offsetof(struct cg, cg_magic) == 4 && offsetof(struct cg, cg_old_time) == 8);
static_assert(offsetof(struct cg, cg_cgx) == 12 && offsetof(struct cg, cg_old_ncyl) == 16);
static_assert(offsetof(struct cg, cg_old_niblk) == 18 && offsetof(struct cg, cg_ndblk) == 20);
static_assert(offsetof(struct cg, cg_cs) == 24 && offsetof(struct cg, cg_rotor) == 40);
static_assert(offsetof(struct cg, cg_frotor) == 44 && offsetof(struct cg, cg_irotor) == 48);
static_assert(offsetof(struct cg, cg_frsum) == 52 && offsetof(struct cg, cg_old_btotoff) == 84);
static_assert(offsetof(struct cg, cg_old_boff) == 88 && offsetof(struct cg, cg_iusedoff) == 92);
static_assert(offsetof(struct cg, cg_freeoff) == 96 && offsetof(struct cg, cg_nextfreeoff) == 100);
static_assert(offsetof(struct cg, cg_clustersumoff) == 104 && offsetof(struct cg, cg_clusteroff) == 108);
static_assert(offsetof(struct cg, cg_nclusterblks) == 112 && offsetof(struct cg, cg_niblk) == 116);
static_assert(offsetof(struct cg, cg_initediblk) == 120 && offsetof(struct cg, cg_sparecon32) == 124);
static_assert(offsetof(struct cg, cg_time) == 136 && offsetof(struct cg, cg_sparecon64) == 144);

// The old group-header layout: magic at 980 and the areas at fixed places.
#define OCG_MAGIC_OFF 980
#define OCG_BTOT_OFF 84
#define OCG_B_OFF 212
#define OCG_IUSED_OFF 724
#define OCG_FREE_OFF 984
#define OCG_NCYL 32
#define OCG_NRPOS 8

// Group headers handed to these accessors are at least as long as the
// header block (fs_cgsize bytes, validated at mount).
inline int32_t cg_word_at(const struct cg* cgp, size_t off) {
    int32_t w;
    __builtin_memcpy(&w, reinterpret_cast<const uint8_t*>(cgp) + off, sizeof w);
    return w;
}
// The header is in the old layout (its magic only at 980).
inline bool cg_oldformat(const struct cg* cgp) {
    return cgp->cg_magic != CG_MAGIC && cg_word_at(cgp, OCG_MAGIC_OFF) == CG_MAGIC;
}
// Either magic: new at 4, old at 980.
inline bool cg_chkmagic(const struct cg* cgp) {
    return cgp->cg_magic == CG_MAGIC || cg_word_at(cgp, OCG_MAGIC_OFF) == CG_MAGIC;
}
inline uint8_t* cg_area(struct cg* cgp, size_t off) { return reinterpret_cast<uint8_t*>(cgp) + off; }
inline const uint8_t* cg_area(const struct cg* cgp, size_t off) {
    return reinterpret_cast<const uint8_t*>(cgp) + off;
}
// Inode map: bit i set = inode i of the group in use.
inline uint8_t* cg_inosused(struct cg* cgp) {
    return cg_area(cgp, cg_oldformat(cgp) ? OCG_IUSED_OFF : cgp->cg_iusedoff);
}
inline const uint8_t* cg_inosused(const struct cg* cgp) {
    return cg_area(cgp, cg_oldformat(cgp) ? OCG_IUSED_OFF : cgp->cg_iusedoff);
}
// Free-fragment map: bit f set = fragment f of the group free.
inline uint8_t* cg_blksfree(struct cg* cgp) {
    return cg_area(cgp, cg_oldformat(cgp) ? OCG_FREE_OFF : cgp->cg_freeoff);
}
inline const uint8_t* cg_blksfree(const struct cg* cgp) {
    return cg_area(cgp, cg_oldformat(cgp) ? OCG_FREE_OFF : cgp->cg_freeoff);
}
// Free-cluster map (one bit per block) and cluster summary (32-bit counts,
// index 0 unused); new layout only.
inline uint8_t* cg_clustersfree(struct cg* cgp) { return cg_area(cgp, cgp->cg_clusteroff); }
inline int32_t* cg_clustersum(struct cg* cgp) {
    return reinterpret_cast<int32_t*>(cg_area(cgp, cgp->cg_clustersumoff));
}
// UFS1 rotational tables: per-cylinder 32-bit totals and, per cylinder,
// fs_old_nrpos 16-bit counts.
inline int32_t* old_cg_blktot(struct cg* cgp) {
    return reinterpret_cast<int32_t*>(cg_area(cgp, cg_oldformat(cgp) ? OCG_BTOT_OFF : (size_t)cgp->cg_old_btotoff));
}
inline int16_t* old_cg_blks(const struct fs* fs, struct cg* cgp, int cylno) {
    auto* base = reinterpret_cast<int16_t*>(cg_area(cgp, cg_oldformat(cgp) ? OCG_B_OFF : (size_t)cgp->cg_old_boff));
    return base + (size_t)cylno * (size_t)(cg_oldformat(cgp) ? OCG_NRPOS : fs->fs_old_nrpos);
}

// A UFS1 superblock still in the old layout (no 64-bit fields).
inline bool fs_is_old_ufs1(const struct fs* fs) {
    return fs->fs_magic == FS_UFS1_MAGIC && (fs->fs_old_flags & FS_FLAGS_UPDATED) == 0;
}

// ---- address arithmetic ----
inline ufs_daddr_t fsbtodb(const struct fs* fs, ufs_daddr_t f) { return f << (fs->fs_fshift - 9); }
inline ufs_daddr_t dbtofsb(const struct fs* fs, ufs_daddr_t d) { return d >> (fs->fs_fshift - 9); }
inline uint32_t dtog(const struct fs* fs, ufs_daddr_t f) { return (uint32_t)(f / fs->fs_fpg); }
inline ufs_daddr_t dtogd(const struct fs* fs, ufs_daddr_t f) { return f % fs->fs_fpg; }
inline ufs_daddr_t cgbase(const struct fs* fs, uint32_t c) { return (ufs_daddr_t)fs->fs_fpg * c; }
inline ufs_daddr_t cgstart(const struct fs* fs, uint32_t c) {
    if (fs->fs_magic == FS_UFS2_MAGIC) return cgbase(fs, c);
    return cgbase(fs, c) + (ufs_daddr_t)fs->fs_old_cgoffset * (ufs_daddr_t)(c & ~(uint32_t)fs->fs_old_cgmask);
}
inline ufs_daddr_t cgtod(const struct fs* fs, uint32_t c) { return cgstart(fs, c) + fs->fs_cblkno; }
inline ufs_daddr_t cgimin(const struct fs* fs, uint32_t c) { return cgstart(fs, c) + fs->fs_iblkno; }
inline ufs_daddr_t cgsblock(const struct fs* fs, uint32_t c) { return cgstart(fs, c) + fs->fs_sblkno; }
inline ufs_daddr_t cgdmin(const struct fs* fs, uint32_t c) { return cgstart(fs, c) + fs->fs_dblkno; }
inline uint32_t ino_to_cg(const struct fs* fs, ino_t i) { return (uint32_t)(i / fs->fs_ipg); }
inline ufs_daddr_t ino_to_fsba(const struct fs* fs, ino_t i) {
    return cgimin(fs, ino_to_cg(fs, i)) + ((ufs_daddr_t)((i % fs->fs_ipg) / fs->fs_inopb) << fs->fs_fragshift);
}
inline uint32_t ino_to_fsbo(const struct fs* fs, ino_t i) { return (uint32_t)(i % fs->fs_inopb); }
inline ufs_daddr_t blkstofrags(const struct fs* fs, ufs_daddr_t b) { return b << fs->fs_fragshift; }
inline ufs_daddr_t fragstoblks(const struct fs* fs, ufs_daddr_t f) { return f >> fs->fs_fragshift; }
inline ufs_daddr_t fragnum(const struct fs* fs, ufs_daddr_t f) { return f & (fs->fs_frag - 1); }
inline ufs_daddr_t blknum(const struct fs* fs, ufs_daddr_t f) { return f & ~(ufs_daddr_t)(fs->fs_frag - 1); }
inline int64_t numfrags(const struct fs* fs, int64_t n) { return n >> fs->fs_fshift; }
inline int64_t lblkno(const struct fs* fs, int64_t off) { return off >> fs->fs_bshift; }
inline int64_t lblktosize(const struct fs* fs, int64_t b) { return (int64_t)((uint64_t)b << fs->fs_bshift); }
inline int64_t blkoff(const struct fs* fs, int64_t off) { return off & fs->fs_qbmask; }
inline int64_t fragoff(const struct fs* fs, int64_t off) { return off & fs->fs_qfmask; }
inline int64_t fragroundup(const struct fs* fs, int64_t n) { return (n + fs->fs_qfmask) & ~fs->fs_qfmask; }
inline int64_t blkroundup(const struct fs* fs, int64_t n) { return (n + fs->fs_qbmask) & ~fs->fs_qbmask; }
inline int64_t smalllblktosize(const struct fs* fs, int64_t b) { return lblktosize(fs, b); }
// Pointers per indirect block and inodes per block.
inline uint32_t NINDIR(const struct fs* fs) { return (uint32_t)fs->fs_nindir; }
inline uint32_t INOPB(const struct fs* fs) { return fs->fs_inopb; }
inline uint32_t INOPF(const struct fs* fs) { return fs->fs_inopb >> fs->fs_fragshift; }
// Bytes of logical block b of a file of size s: a whole block except for
// the last direct block of a small file, which is a run of fragments.
inline int64_t blksize(const struct fs* fs, uint64_t s, int64_t b) {
    if (b >= 12 || s >= ((uint64_t)(b + 1) << fs->fs_bshift)) return fs->fs_bsize;
    return fragroundup(fs, blkoff(fs, (int64_t)s));
}
inline int64_t sblksize(const struct fs* fs, uint64_t s, int64_t b) { return blksize(fs, s, b); }
// Fragments free beyond a reserve of p percent of the data space.
inline int64_t freespace(const struct fs* fs, int p) {
    return blkstofrags(fs, fs->fs_cstotal.cs_nbfree) + fs->fs_cstotal.cs_nffree - fs->fs_dsize * p / 100;
}
// Group-relative fragment f of the group header: its bit in a free map.
inline int64_t howmany64(int64_t x, int64_t y) { return (x + y - 1) / y; }

// ---- UFS1 rotational tables ----
// Only maintained for UFS1 superblocks in the old layout.
inline int32_t old_cbtocylno(const struct fs* fs, ufs_daddr_t f) {
    ufs_daddr_t s = f << (fs->fs_fshift - 9);
    return (int32_t)(s / fs->fs_old_spc);
}
inline int32_t old_cbtorpos(const struct fs* fs, ufs_daddr_t f) {
    if (fs->fs_old_nrpos <= 1) return 0;
    ufs_daddr_t s = f << (fs->fs_fshift - 9);
    ufs_daddr_t r = s % fs->fs_old_spc;
    ufs_daddr_t p = (r / fs->fs_old_nsect * fs->fs_old_trackskew + r % fs->fs_old_nsect * fs->fs_old_interleave) %
                fs->fs_old_nsect * fs->fs_old_nrpos / fs->fs_old_npsect;
    return (int32_t)p;
}

// ---- the per-block map byte ----
// Bits of the block starting at group-relative fragment f, low bit first.
inline uint32_t ffs_mapbyte(const struct fs* fs, const uint8_t* map, uint32_t f) {
    return ((uint32_t)map[f / 8] >> (f % 8)) & (0xffu >> (8 - fs->fs_frag));
}
inline bool isset(const uint8_t* map, uint64_t i) { return (map[i / 8] >> (i % 8)) & 1; }
inline bool isclr(const uint8_t* map, uint64_t i) { return !isset(map, i); }
inline void setbit(uint8_t* map, uint64_t i) { map[i / 8] = (uint8_t)(map[i / 8] | (1u << (i % 8))); }
inline void clrbit(uint8_t* map, uint64_t i) { map[i / 8] = (uint8_t)(map[i / 8] & ~(1u << (i % 8))); }
