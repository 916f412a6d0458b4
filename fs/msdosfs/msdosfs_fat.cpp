// The file allocation table of a mounted FAT volume: chain walks with a
// per-node cache, single entries, the FAT copies and FSInfo kept in step,
// the in-use map and cluster allocation.  The FAT is outside input: every
// walk is bounded by max_cluster steps and a chain value of 0, 1 or above
// max_cluster (below the reserved range) is EIO.
//
// Chains of one node change under that node's vnode lock; the FAT blocks,
// the map, free_clusters and the FSInfo hint are shared by every file of
// the volume and change under vol->alloc_lock.  FAT blocks come from the
// buffer cache and are busy while held.

#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/fat.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/errno.h"
#include "sys/mutex.h"
#include "sys/time.h"
#include "vfs/vfs_internal.h"

uint32_t fc_bmapcalls;
uint32_t fc_lmdistance[FC_DISTANCES];
uint32_t fc_largedistance;
uint32_t fc_wherefrom, fc_whereto, fc_lastclust;
uint32_t fc_lfcempty;
uint32_t fc_fileextends;
uint32_t pm_fatblocksize;

namespace {

inline int64_t de_bn2kb(const struct msdosfs_volume* vol, uint32_t sector) {
    return static_cast<int64_t>(sector) << (vol->sector_shift - 9);
}

// Every walk step computes these: the board has no divide instruction, and
// fat_div is 1 or 2, a FAT16/FAT32 block 64 KiB.  The mount checked that
// every entry lies inside a FAT of at most 2^32 bytes, so the product fits.
inline uint32_t fat_offset(const struct msdosfs_volume* vol, uint32_t cn) {
    return (cn * vol->fat_mult) >> (vol->fat_div >> 1);
}

inline uint32_t entry_width(const struct msdosfs_volume* vol) { return FAT32(vol) ? 4 : 2; }

inline bool ends_walk(const struct msdosfs_volume* vol, uint32_t cn) { return cn >= (vol->fat_mask & CLUST_RSRVD); }

inline bool valid_cluster(const struct msdosfs_volume* vol, uint32_t cn) {
    return cn >= CLUST_FIRST && cn <= vol->max_cluster;
}

uint32_t get_entry(const struct msdosfs_volume* vol, const uint8_t* p, uint32_t cn) {
    uint32_t v = FAT32(vol) ? getulong(p) : getushort(p);
    if (FAT12(vol) && (cn & 1)) v >>= 4;
    return v & vol->fat_mask;
}

// FAT12 keeps the neighbour's nibble, FAT32 the top four bits.
void put_entry(const struct msdosfs_volume* vol, uint8_t* p, uint32_t cn, uint32_t value) {
    if (FAT12(vol)) {
        const uint16_t w = getushort(p);
        putushort(p, static_cast<uint16_t>((cn & 1) ? (w & 0x000F) | (value << 4) : (w & 0xF000) | (value & 0xFFF)));
    } else if (FAT16(vol)) {
        putushort(p, static_cast<uint16_t>(value));
    } else {
        putulong(p, (getulong(p) & 0xF0000000u) | (value & FAT32_MASK));
    }
}

inline uint8_t* buf_bytes(struct buf* bp) { return static_cast<uint8_t*>(bp->b_data); }

inline void write_fat_buf(const struct msdosfs_volume* vol, struct buf* bp) {
    if (vol->flags & FATMNT_WAITONFAT)
        (void)bwrite(bp);
    else
        bdwrite(bp);
}

// The FAT block holding cluster cn's entry, read (for modification when
// modify is set) unless *bpp already is that block; *bop is the entry's
// offset in it.  EIO when the entry does not lie inside the block.
int fat_block_for(struct msdosfs_volume* vol, uint32_t cn, bool modify, struct buf** bpp, uint32_t* bnp,
                  uint32_t* bop) {
    uint32_t bn, bsize, bo;
    fatblock(vol, fat_offset(vol, cn), &bn, &bsize, &bo);
    if (bo + entry_width(vol) > bsize) return EIO;
    if (*bpp != nullptr && *bnp == bn) {
        *bop = bo;
        return 0;
    }
    struct buf* bp = nullptr;
    const int error = bread(vol->devvp, de_bn2kb(vol, bn), static_cast<int>(bsize), NOCRED, modify ? B_MODIFY : 0, &bp);
    if (error != 0) return error;
    *bpp = bp;
    *bnp = bn;
    *bop = bo;
    return 0;
}

inline void map_set(struct msdosfs_volume* vol, uint32_t cn) REQUIRES(vol->alloc_lock) {
    vol->inuse_map[cn / 32] |= 1u << (cn % 32);
}
inline void map_clear(struct msdosfs_volume* vol, uint32_t cn) REQUIRES(vol->alloc_lock) {
    vol->inuse_map[cn / 32] &= ~(1u << (cn % 32));
}
inline bool map_isset(const struct msdosfs_volume* vol, uint32_t cn) REQUIRES(vol->alloc_lock) {
    return (vol->inuse_map[cn / 32] >> (cn % 32)) & 1;
}

void usemap_alloc(struct msdosfs_volume* vol, uint32_t cn) REQUIRES(vol->alloc_lock) {
    map_set(vol, cn);
    vol->free_clusters--;
}

void usemap_free(struct msdosfs_volume* vol, uint32_t cn) REQUIRES(vol->alloc_lock) {
    map_clear(vol, cn);
    vol->free_clusters++;
}

void record_distance(const struct denode* dep, uint32_t from, uint32_t to) {
    const uint32_t d = to - from;
    if (d < FC_DISTANCES) {
        fc_lmdistance[d]++;
        return;
    }
    fc_largedistance++;
    fc_wherefrom = from;
    fc_whereto = to;
    fc_lastclust = dep->cluster_cache[FC_LASTFC].fc_frcn;
}

inline void fc_set(struct denode* dep, int slot, uint32_t frcn, uint32_t fsrcn) {
    dep->cluster_cache[slot].fc_frcn = frcn;
    dep->cluster_cache[slot].fc_fsrcn = fsrcn;
}

inline int64_t cluster_sector(const struct msdosfs_volume* vol, uint32_t cn) {
    return vol->data_start + (static_cast<int64_t>(cn - CLUST_FIRST) << (vol->cluster_shift - vol->sector_shift));
}

// How far a chain runs in a row from cn, by the entries of the FAT block
// bp (sector bn) already held, at most kRunAhead clusters.
constexpr uint32_t kRunAhead = 256;
uint32_t run_ahead(struct msdosfs_volume* vol, struct buf* bp, uint32_t bn, uint32_t cn) {
    uint32_t len = 1;
    for (; len < kRunAhead && cn + len <= vol->max_cluster; len++) {
        uint32_t ebn, bsize, bo;
        const uint32_t c = cn + len - 1;
        fatblock(vol, fat_offset(vol, c), &ebn, &bsize, &bo);
        if (ebn != bn || bo + entry_width(vol) > bsize) break;
        if (get_entry(vol, buf_bytes(bp) + bo, c) != c + 1) break;
    }
    return len;
}

// Readers share the vnode lock, so two of them may map one node at once:
// its cache entries and run are read and written under the vnode's
// interlock, never seen half written.  A node without a vnode is its
// caller's alone.
inline kmutex_t* cache_lock(const struct denode* dep) {
    return dep->vnode != nullptr ? dep->vnode->v_interlock : nullptr;
}
inline void cache_enter(const struct denode* dep) NO_THREAD_SAFETY_ANALYSIS {
    if (kmutex_t* m = cache_lock(dep)) mutex_enter(m);
}
inline void cache_exit(const struct denode* dep) NO_THREAD_SAFETY_ANALYSIS {
    if (kmutex_t* m = cache_lock(dep)) mutex_exit(m);
}

// Walks from file cluster *ip (volume cluster *cnp) towards findcn; on
// return *ip and *cnp are where the walk stopped, *prevp the cluster
// before, *runp the clusters in a row from a cluster found through a FAT
// block (0: none known).
int walk_chain(struct msdosfs_volume* vol, uint32_t findcn, uint32_t* ip, uint32_t* cnp, uint32_t* prevp,
               uint32_t* runp) {
    uint32_t i = *ip, cn = *cnp;
    struct buf* bp = nullptr;
    uint32_t bp_bn = 0;
    int error = 0;
    for (uint32_t steps = 0; i < findcn; i++, steps++) {
        if (ends_walk(vol, cn)) break;
        uint32_t bo;
        if (!valid_cluster(vol, cn) || steps >= vol->max_cluster) {
            error = EIO;
        } else {
            struct buf* held = bp;
            error = fat_block_for(vol, cn, false, &bp, &bp_bn, &bo);
            if (held != nullptr && bp != held) brelse(held, 0);
        }
        if (error != 0) break;
        *prevp = cn;
        cn = get_entry(vol, buf_bytes(bp) + bo, cn);
    }
    if (error == 0 && bp != nullptr && !ends_walk(vol, cn) && valid_cluster(vol, cn))
        *runp = run_ahead(vol, bp, bp_bn, cn);
    if (bp != nullptr) brelse(bp, 0);
    *ip = i;
    *cnp = cn;
    return error;
}

// The fixed root of FAT12/FAT16 and empty files: no chain.
int pcbmap_nochain(struct denode* dep, uint32_t findcn, int64_t* bnp, uint32_t* cnp, int* sp) {
    const struct msdosfs_volume* vol = dep->volume;
    if (!(dep->attributes & ATTR_DIRECTORY)) {
        if (cnp != nullptr) *cnp = 0;
        return E2BIG;
    }
    const uint64_t at = static_cast<uint64_t>(findcn) << vol->cluster_shift;
    if (at >= dep->file_size) {
        if (cnp != nullptr) *cnp = vol->root_sectors >> (vol->cluster_shift - vol->sector_shift);
        return E2BIG;
    }
    if (bnp != nullptr) *bnp = vol->root_start + (static_cast<int64_t>(findcn) << (vol->cluster_shift - vol->sector_shift));
    if (cnp != nullptr) *cnp = 0;
    if (sp != nullptr) {
        const uint64_t left = dep->file_size - at;
        *sp = static_cast<int>(left < vol->cluster_bytes ? left : vol->cluster_bytes);
    }
    return 0;
}


// Points next_free at the first free cluster when the hinted one is taken.
void fsinfo_move_hint(struct msdosfs_volume* vol) REQUIRES(vol->alloc_lock) {
    if (vol->free_clusters == 0 || !map_isset(vol, vol->next_free)) return;
    const uint32_t words = (vol->max_cluster + 32) / 32;
    for (uint32_t w = 0; w < words; w++) {
        if (vol->inuse_map[w] == 0xFFFFFFFFu) continue;
        vol->next_free = w * 32 + static_cast<uint32_t>(__builtin_ctz(~vol->inuse_map[w]));
        return;
    }
}

void fsinfo_update(struct msdosfs_volume* vol) REQUIRES(vol->alloc_lock) {
    fsinfo_move_hint(vol);
    struct buf* bp = nullptr;
    if (bread(vol->devvp, de_bn2kb(vol, vol->fsinfo_sector), vol->bpb_bytes_per_sec, NOCRED, B_MODIFY, &bp) != 0) {
        vol->fsinfo_sector = 0;
        return;
    }
    auto* fp = reinterpret_cast<struct fsinfo*>(bp->b_data);
    putulong(fp->FSI_Free_Count, vol->free_clusters);
    putulong(fp->FSI_Nxt_Free, vol->next_free);
    write_fat_buf(vol, bp);
}

int fatentry_locked(int function, struct msdosfs_volume* vol, uint32_t cn, uint32_t* oldcontents,
                    uint32_t newcontents) REQUIRES(vol->alloc_lock) {
    if (!valid_cluster(vol, cn)) return EINVAL;
    struct buf* bp = nullptr;
    uint32_t bn = 0, bo = 0;
    const int error = fat_block_for(vol, cn, (function & FAT_SET) != 0, &bp, &bn, &bo);
    if (error != 0) return error;
    if (function & FAT_GET) *oldcontents = get_entry(vol, buf_bytes(bp) + bo, cn);
    if (!(function & FAT_SET)) {
        brelse(bp, 0);
        return 0;
    }
    put_entry(vol, buf_bytes(bp) + bo, cn, newcontents);
    updatefats(vol, bp, bn);
    vol->modified = 1;
    return 0;
}

int clusteralloc_locked(struct msdosfs_volume* vol, uint32_t start, uint32_t count, uint32_t* retcluster,
                        uint32_t* got) REQUIRES(vol->alloc_lock);
int freeclusterchain_locked(struct msdosfs_volume* vol, uint32_t cluster) REQUIRES(vol->alloc_lock);

// The first free cluster at or after from and before end, or end.
uint32_t next_free_from(const struct msdosfs_volume* vol, uint32_t from, uint32_t end) REQUIRES(vol->alloc_lock) {
    while (from < end) {
        const uint32_t w = vol->inuse_map[from / 32] | ((1u << (from % 32)) - 1);
        if (w == 0xFFFFFFFFu) {
            from = (from / 32 + 1) * 32;
            continue;
        }
        const uint32_t c = from / 32 * 32 + static_cast<uint32_t>(__builtin_ctz(~w));
        return c < end ? c : end;
    }
    return end;
}

struct RunSearch {
    uint32_t longest = 0;
    uint32_t longest_at = 0;
};

// Scans [from, end) for a free run of count; true with *at when found,
// else the longest run seen is kept in rs.
bool scan_runs(struct msdosfs_volume* vol, uint32_t from, uint32_t end, uint32_t count, RunSearch& rs,
               uint32_t* at) REQUIRES(vol->alloc_lock) {
    for (uint32_t c = next_free_from(vol, from, end); c < end; c = next_free_from(vol, c, end)) {
        const uint32_t len = chainlength(vol, c, count);
        if (len >= count) {
            *at = c;
            return true;
        }
        if (len > rs.longest) {
            rs.longest = len;
            rs.longest_at = c;
        }
        c += len;
    }
    return false;
}

int clusteralloc_locked(struct msdosfs_volume* vol, uint32_t start, uint32_t count, uint32_t* retcluster,
                        uint32_t* got) REQUIRES(vol->alloc_lock) {
    const uint32_t hint_len = start != 0 && start <= vol->max_cluster ? chainlength(vol, start, count) : 0;
    if (hint_len != 0 && hint_len == count) return chainalloc(vol, start, count, CLUST_EOFE, retcluster, got);
    uint32_t h = start;
    if (h == 0) {
        struct timeval tv;
        getmicrotime(&tv);
        const uint32_t u = static_cast<uint32_t>(tv.tv_usec);
        h = (u >> 10) | u;
    }
    const uint32_t s = (h * 1103515245u + 12345u) % (vol->max_cluster + 1);
    RunSearch rs;
    uint32_t at = 0;
    if (scan_runs(vol, s, vol->max_cluster + 1, count, rs, &at) || scan_runs(vol, 0, s, count, rs, &at))
        return chainalloc(vol, at, count, CLUST_EOFE, retcluster, got);
    if (rs.longest == 0 && hint_len == 0) return ENOSPC;
    if (hint_len != 0) return chainalloc(vol, start, hint_len, CLUST_EOFE, retcluster, got);
    return chainalloc(vol, rs.longest_at, rs.longest, CLUST_EOFE, retcluster, got);
}

int freeclusterchain_locked(struct msdosfs_volume* vol, uint32_t cluster) REQUIRES(vol->alloc_lock) {
    struct buf* bp = nullptr;
    uint32_t bn = 0;
    int error = 0;
    uint32_t steps = 0;
    for (; valid_cluster(vol, cluster); steps++) {
        // A cluster the map holds free is one this walk freed already (a
        // loop) or one the FAT marks free: counting it again would make
        // free_clusters exceed what the volume has.
        if (steps >= vol->max_cluster || !map_isset(vol, cluster)) {
            error = EIO;
            break;
        }
        struct buf* held = bp;
        const uint32_t held_bn = bn;
        uint32_t bo;
        error = fat_block_for(vol, cluster, true, &bp, &bn, &bo);
        if (error != 0) break;
        if (held != nullptr && held != bp) updatefats(vol, held, held_bn);
        usemap_free(vol, cluster);
        uint8_t* p = buf_bytes(bp) + bo;
        const uint32_t next = get_entry(vol, p, cluster);
        put_entry(vol, p, cluster, CLUST_FREE);
        cluster = next;
    }
    if (bp != nullptr) updatefats(vol, bp, bn);
    // 0, 1 or past max_cluster inside the chain; 0 alone is an empty chain.
    if (error == 0 && !ends_walk(vol, cluster) && (steps != 0 || cluster != CLUST_FREE)) error = EIO;
    vol->modified = 1;
    return error;
}

// Zeroes the new directory clusters cn .. cn + got - 1; the first buffer
// goes to *bpp when the caller wants it and has none yet.
int zero_dir_clusters(struct msdosfs_volume* vol, uint32_t cn, uint32_t got, struct buf** bpp) {
    for (uint32_t i = 0; i < got; i++) {
        const uint32_t sector = vol->data_start + ((cn + i - CLUST_FIRST) << (vol->cluster_shift - vol->sector_shift));
        struct buf* bp = getblk(vol->devvp, de_bn2kb(vol, sector), static_cast<int>(vol->cluster_bytes), 0, 0);
        if (bp == nullptr) return ENOMEM;
        memset(bp->b_data, 0, vol->cluster_bytes);
        if (bpp != nullptr && *bpp == nullptr)
            *bpp = bp;
        else
            bdwrite(bp);
    }
    return 0;
}

// Links a new run to the end of dep's chain (or makes it the chain).
int link_run(struct denode* dep, uint32_t cn, uint32_t got) {
    struct msdosfs_volume* vol = dep->volume;
    uint32_t frcn = 0;
    if (dep->start_cluster == 0) {
        dep->start_cluster = cn;
    } else {
        const struct fatcache last = dep->cluster_cache[FC_LASTFC];
        const int error = fatentry(FAT_SET, vol, last.fc_fsrcn, nullptr, cn);
        if (error != 0) {
            (void)freeclusterchain(vol, cn);
            return error;
        }
        frcn = last.fc_frcn + 1;
    }
    fc_set(dep, FC_LASTFC, frcn + got - 1, cn + got - 1);
    return 0;
}

}  // namespace

extern "C" {

void fatblock(struct msdosfs_volume* vol, uint32_t ofs, uint32_t* bnp, uint32_t* sizep, uint32_t* bop) {
    pm_fatblocksize = vol->fat_block_bytes;
    const bool big = vol->fat_block_bytes == 65536;
    const uint32_t first = (big ? ofs >> 16 : ofs / vol->fat_block_bytes) * vol->fat_block_sectors;
    const uint32_t left = first < vol->fat_sectors ? vol->fat_sectors - first : 0;
    const uint32_t n = left < vol->fat_block_sectors ? left : vol->fat_block_sectors;
    *bnp = vol->fat_start + vol->active_fat * vol->fat_sectors + first;
    *sizep = n * vol->bpb_bytes_per_sec;
    if (bop != nullptr) *bop = big ? ofs & 0xFFFF : ofs % vol->fat_block_bytes;
}

void fc_lookup(struct denode* dep, uint32_t findcn, uint32_t* frcnp, uint32_t* fsrcnp) {
    for (const struct fatcache& fc : dep->cluster_cache) {
        if (fc.fc_frcn != FCE_EMPTY && fc.fc_frcn <= findcn && fc.fc_frcn > *frcnp) {
            *frcnp = fc.fc_frcn;
            *fsrcnp = fc.fc_fsrcn;
        }
    }
}

void fc_purge(struct denode* dep, uint32_t frcn) {
    for (struct fatcache& fc : dep->cluster_cache)
        if (fc.fc_frcn != FCE_EMPTY && fc.fc_frcn >= frcn) fc.fc_frcn = FCE_EMPTY;
    if (frcn <= dep->run_frcn)
        dep->run_len = 0;
    else if (frcn - dep->run_frcn < dep->run_len)
        dep->run_len = frcn - dep->run_frcn;
}

int pcbmap(struct denode* dep, uint32_t findcn, int64_t* bnp, uint32_t* cnp, int* sp) {
    struct msdosfs_volume* vol = dep->volume;
    fc_bmapcalls++;
    if (bnp == nullptr && cnp == nullptr && sp == nullptr) return 0;
    if (dep->start_cluster == 0) return pcbmap_nochain(dep, findcn, bnp, cnp, sp);
    if (sp != nullptr) *sp = static_cast<int>(vol->cluster_bytes);

    uint32_t i = 0;
    uint32_t cn = dep->start_cluster;
    cache_enter(dep);
    const bool hit = findcn - dep->run_frcn < dep->run_len;
    if (hit) {
        cn = dep->run_fsrcn + (findcn - dep->run_frcn);
        fc_set(dep, FC_LASTMAP, findcn, cn);
    } else {
        fc_lookup(dep, findcn, &i, &cn);
        record_distance(dep, i, findcn);
    }
    cache_exit(dep);
    uint32_t prevcn = 0, run = 0;
    const int error = hit ? 0 : walk_chain(vol, findcn, &i, &cn, &prevcn, &run);
    if (error != 0) return error;
    if (!ends_walk(vol, cn)) {
        if (!valid_cluster(vol, cn)) return EIO;
        if (bnp != nullptr) *bnp = cluster_sector(vol, cn);
        if (cnp != nullptr) *cnp = cn;
        if (hit) return 0;
        cache_enter(dep);
        fc_set(dep, FC_LASTMAP, findcn, cn);
        if (run != 0) {
            dep->run_frcn = findcn;
            dep->run_fsrcn = cn;
            dep->run_len = run;
        }
        cache_exit(dep);
        return 0;
    }
    if (cnp != nullptr) *cnp = i;
    cache_enter(dep);
    if (i != 0) fc_set(dep, FC_LASTFC, i - 1, prevcn);
    cache_exit(dep);
    return E2BIG;
}

int fatentry(int function, struct msdosfs_volume* vol, uint32_t cluster, uint32_t* oldcontents, uint32_t newcontents) {
    mutex_enter(&vol->alloc_lock);
    const int error = fatentry_locked(function, vol, cluster, oldcontents, newcontents);
    mutex_exit(&vol->alloc_lock);
    return error;
}

void updatefats(struct msdosfs_volume* vol, struct buf* bp, uint32_t fatbn) {
    if (vol->fsinfo_sector != 0) fsinfo_update(vol);
    if (vol->flags & FATMNT_FATMIRROR) {
        for (uint32_t k = 1; k < vol->fat_count; k++) {
            struct buf* mbp = getblk(vol->devvp, de_bn2kb(vol, fatbn + k * vol->fat_sectors), bp->b_bcount, 0, 0);
            if (mbp == nullptr) continue;
            memcpy(mbp->b_data, bp->b_data, static_cast<size_t>(bp->b_bcount));
            write_fat_buf(vol, mbp);
        }
    }
    write_fat_buf(vol, bp);
}

uint32_t chainlength(struct msdosfs_volume* vol, uint32_t start, uint32_t count) {
    uint32_t n = 0;
    for (uint32_t c = start; c <= vol->max_cluster && n < count;) {
        if (c % 32 == 0 && vol->inuse_map[c / 32] == 0 && count - n >= 32 && c + 31 <= vol->max_cluster) {
            n += 32;
            c += 32;
            continue;
        }
        if (map_isset(vol, c)) break;
        n++;
        c++;
    }
    return n;
}

int chainalloc(struct msdosfs_volume* vol, uint32_t start, uint32_t count, uint32_t fillwith, uint32_t* retcluster,
               uint32_t* got) {
    if (start < CLUST_FIRST || count == 0 || start > vol->max_cluster || count > vol->max_cluster - start + 1)
        return EINVAL;
    for (uint32_t c = start; c < start + count; c++) usemap_alloc(vol, c);
    // A read error leaves the run marked in use: some of its entries may
    // already be on their way to disk, and a cluster the FAT still links
    // must not be handed out again.
    struct buf* bp = nullptr;
    uint32_t bn = 0;
    for (uint32_t c = start; c < start + count; c++) {
        struct buf* held = bp;
        const uint32_t held_bn = bn;
        uint32_t bo;
        const int error = fat_block_for(vol, c, true, &bp, &bn, &bo);
        if (error != 0) {
            if (held != nullptr) updatefats(vol, held, held_bn);
            return error;
        }
        if (held != nullptr && held != bp) updatefats(vol, held, held_bn);
        put_entry(vol, buf_bytes(bp) + bo, c, c + 1 == start + count ? fillwith : c + 1);
    }
    updatefats(vol, bp, bn);
    vol->modified = 1;
    *retcluster = start;
    if (got != nullptr) *got = count;
    return 0;
}

int clusteralloc(struct msdosfs_volume* vol, uint32_t start, uint32_t count, uint32_t* retcluster, uint32_t* got) {
    mutex_enter(&vol->alloc_lock);
    const int error = clusteralloc_locked(vol, start, count, retcluster, got);
    mutex_exit(&vol->alloc_lock);
    return error;
}

int freeclusterchain(struct msdosfs_volume* vol, uint32_t cluster) {
    mutex_enter(&vol->alloc_lock);
    const int error = freeclusterchain_locked(vol, cluster);
    mutex_exit(&vol->alloc_lock);
    return error;
}

int clusterfree(struct msdosfs_volume* vol, uint32_t cluster, uint32_t* oldcnp) {
    mutex_enter(&vol->alloc_lock);
    int error = EINVAL;
    if (valid_cluster(vol, cluster)) {
        usemap_free(vol, cluster);
        uint32_t old = 0;
        error = fatentry_locked(FAT_GET_AND_SET, vol, cluster, &old, CLUST_FREE);
        if (error != 0)
            usemap_alloc(vol, cluster);
        else if (oldcnp != nullptr)
            *oldcnp = old;
    }
    mutex_exit(&vol->alloc_lock);
    return error;
}

int fillinusemap(struct msdosfs_volume* vol) {
    mutex_enter(&vol->alloc_lock);
    const uint32_t words = (vol->max_cluster + 32) / 32;
    for (uint32_t w = 0; w < words; w++) vol->inuse_map[w] = 0xFFFFFFFFu;
    vol->free_clusters = 0;
    struct buf* bp = nullptr;
    uint32_t bn = 0;
    int error = 0;
    for (uint32_t cn = CLUST_FIRST; cn <= vol->max_cluster; cn++) {
        struct buf* held = bp;
        uint32_t bo;
        error = fat_block_for(vol, cn, false, &bp, &bn, &bo);
        if (error != 0) break;
        if (held != nullptr && held != bp) brelse(held, 0);
        if (get_entry(vol, buf_bytes(bp) + bo, cn) == CLUST_FREE) usemap_free(vol, cn);
    }
    if (bp != nullptr) brelse(bp, 0);
    mutex_exit(&vol->alloc_lock);
    return error;
}

int extendfile(struct denode* dep, uint32_t count, struct buf** bpp, uint32_t* ncp, int flags) {
    struct msdosfs_volume* vol = dep->volume;
    if (dep->start_cluster == 0 && (dep->attributes & ATTR_DIRECTORY)) return ENOSPC;  // the fixed root
    if (dep->start_cluster != 0 && dep->cluster_cache[FC_LASTFC].fc_frcn == FCE_EMPTY) {
        fc_lfcempty++;
        uint32_t cn = 0;
        const int error = pcbmap(dep, 0xFFFFFFFFu, nullptr, &cn, nullptr);
        if (error != E2BIG) return error != 0 ? error : EIO;
    }
    fc_fileextends++;
    dep->cluster_cache[FC_NEXTTOLASTFC] = dep->cluster_cache[FC_LASTFC];
    if (bpp != nullptr) *bpp = nullptr;
    bool first = true;
    while (count > 0) {
        const uint32_t hint = dep->start_cluster == 0 ? 0 : dep->cluster_cache[FC_LASTFC].fc_fsrcn + 1;
        uint32_t cn = 0, got = 0;
        int error = clusteralloc(vol, hint, count, &cn, &got);
        if (error != 0) return error;
        if (first && ncp != nullptr) *ncp = cn;
        first = false;
        error = link_run(dep, cn, got);
        if (error != 0) return error;
        count -= got;
        if ((flags & DE_CLEAR) && (dep->attributes & ATTR_DIRECTORY)) {
            error = zero_dir_clusters(vol, cn, got, bpp);
            if (error != 0) return error;
        }
    }
    return 0;
}

}  // extern "C"
