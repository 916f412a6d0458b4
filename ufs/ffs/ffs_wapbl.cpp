// The fast file system's side of the metadata journal: where the log
// lives (after the file system inside its partition, or in a hidden
// contiguous file), starting and stopping the engine at mount, update and
// unmount, replay set-up and the clean-up of inodes a replay left
// half-made, and the engine's commit and abort callbacks, which apply or
// undo the block frees deferred to the commit.
//
// The journal fields of the superblock and the inode list of a replay are
// outside input: a recorded place must fit the device and a sector size
// the engine can use, and an inode number must name an inode of the file
// system before it is loaded or freed.

#include <machine/param.h>

#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/disk.h"
#include "sys/errno.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vnode.h"
#include "sys/wapbl.h"
#include "vfs/vfs_internal.h"
#include "ufs/ffs/ffs_extern.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/dinode.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufs_wapbl.h"
#include "ufs/ufs/ufsmount.h"

#ifndef FSCRED
#define FSCRED NOCRED
#endif

namespace {

constexpr uint8_t kJournalVersion = 1;
constexpr uint8_t kAtEndOfPartition = 1;
constexpr uint8_t kInFilesystem = 2;
constexpr uint32_t kToolsSizeRequest = 0x1;
constexpr uint32_t kToolsRemoveRequest = 0x2;
constexpr int kRegularNoPerms = 0x8000;
constexpr uint64_t kMinLog = 0x100000;   // 1 MiB
constexpr uint64_t kMaxLog = 0x4000000;  // 64 MiB
// A recorded log larger than this is not one this system made or the
// tools would ask for; a count that large would also overflow the
// engine's sizes.
constexpr uint64_t kLargestRecordedLog = uint64_t{1} << 30;

enum : int { kStart = 0, kCount = 1, kSecSize = 2, kInode = 3 };

uint64_t desired_log_bytes(uint64_t fsbytes) {
    uint64_t size = fsbytes / 1024;
    if (size < kMinLog) size = kMinLog;
    if (size > kMaxLog) size = kMaxLog;
    return size;
}

bool valid_ino(const struct fs* fs, uint64_t ino) {
    return ino > UFS_ROOTINO && ino < static_cast<uint64_t>(fs->fs_ncg) * static_cast<uint64_t>(fs->fs_ipg);
}

void set_nlink(struct inode* ip, int16_t n) {
    ip->i_nlink = n;
    DIP_ASSIGN(ip, nlink, n);
}

// A recorded place the engine could use: a sector size it can shift by,
// a nonzero length and an extent inside the device.
int check_recorded(const struct fs* fs, struct vnode* devvp) {
    const uint64_t start = fs->fs_journallocs[kStart];
    const uint64_t count = fs->fs_journallocs[kCount];
    const uint64_t secsize = fs->fs_journallocs[kSecSize];
    if (secsize < DEV_BSIZE || secsize > MAXBSIZE || (secsize & (secsize - 1)) != 0) return EINVAL;
    if (count == 0 || count > kLargestRecordedLog / secsize) return EINVAL;
    uint64_t devsecs = 0;
    unsigned int devsecsize = 0;
    if (getdisksize(devvp, &devsecs, &devsecsize) != 0 || devsecsize == 0) return 0;  // nothing to hold it against
    const uint64_t devbytes = devsecs * devsecsize;
    if (start > devbytes / secsize || count > devbytes / secsize - start) return EINVAL;
    return 0;
}

// Allocates the hidden journal file of an in-file-system log.  0 with the
// place in 512-byte units and the inode number, or an error; on every
// failure after the inode was had it is unlinked again so that its release
// frees it.
int wapbl_allocate_log_file(struct mount* mp, struct fs* fs, int64_t* startp, uint64_t* countp, uint64_t* inop) {
    struct vnode* rvp = nullptr;
    int error = VFS_ROOT(mp, &rvp);
    if (error != 0) return error;
    struct vnode* vp = nullptr;
    error = UFS_VALLOC(rvp, kRegularNoPerms, NOCRED, &vp);
    vput(rvp);
    if (error != 0) return error;

    struct inode* ip = VTOI(vp);
    vp->v_type = VREG;
    ip->i_flag |= IN_ACCESS | IN_CHANGE | IN_UPDATE;
    ip->i_mode = kRegularNoPerms;
    DIP_ASSIGN(ip, mode, kRegularNoPerms);
    ip->i_flags = SF_LOG;
    DIP_ASSIGN(ip, flags, SF_LOG);
    set_nlink(ip, 1);
    (void)UFS_UPDATE(vp, nullptr, nullptr, UPDATE_WAIT);

    const bool requested = (fs->fs_journal_flags & kToolsSizeRequest) && fs->fs_journal_location == kInFilesystem;
    const uint64_t desired_bytes = requested ? fs->fs_journallocs[kCount]
                                             : desired_log_bytes(static_cast<uint64_t>(fs->fs_dsize) << fs->fs_fshift);
    const int64_t bsize = fs->fs_bsize;
    const int64_t bpg = fs->fs_fpg / fs->fs_frag;
    int64_t desired = 0, minimum = 0, indirects = 0, best = 0;
    ufs_daddr_t beststart = 0;
    bool searchable = true;

    if (ip->i_size != 0) {
        kern::printf("%s: file size (%lld) non zero\n", "wapbl_allocate_log_file", static_cast<long long>(ip->i_size));
        error = EEXIST;
        goto fail;
    }
    // A request larger than any log this system accepts back is refused
    // here rather than allocated and then never usable.
    if (desired_bytes > kLargestRecordedLog) {
        error = EINVAL;
        goto fail;
    }
    desired = static_cast<int64_t>(desired_bytes) / bsize;
    if (desired >= UFS_NDADDR) {
        struct indir indirs[UFS_NIADDR + 2];
        int levels = 0;
        error = ufs_getlbns(vp, desired, indirs, &levels);
        if (error != 0) {
            kern::printf("%s: ufs_getlbns failed, error %d!\n", "wapbl_find_log_start", error);
            searchable = false;
        } else if (levels == 2) {
            indirects = 1;
        } else if (levels == 3) {
            indirects = 2 + indirs[1].in_off + 1;
        } else {
            kern::printf("%s: unexpected numlevels %d from ufs_getlbns\n", "wapbl_find_log_start", levels);
            searchable = false;
        }
        error = 0;
    }
    desired += indirects;
    minimum = requested ? desired : desired / 4;

    if (searchable && minimum > bpg) {
        kern::printf("ffs_wapbl: cylinder group size of %lld MB  is not big enough for journal\n",
                     static_cast<long long>((static_cast<int64_t>(fs->fs_fpg) << fs->fs_fshift) >> 20));
        searchable = false;
    }
    if (searchable) {
        const int64_t middle = fs->fs_ncg / 2;
        for (int64_t i = 0; best < desired; i++) {
            const int64_t cg = (i & 1) ? middle - (i + 1) / 2 : middle + i / 2;
            if (cg < 0 || cg >= static_cast<int64_t>(fs->fs_ncg)) break;
            struct buf* bp = nullptr;
            if (bread(VFSTOUFS(mp)->ms_devvp, fsbtodb(fs, cgtod(fs, static_cast<uint32_t>(cg))), fs->fs_cgsize,
                      FSCRED, 0, &bp) != 0) {
                if (bp != nullptr) brelse(bp, 0);
                continue;
            }
            const struct cg* cgp = static_cast<const struct cg*>(bp->b_data);
            if (!ffs_cg_sound(fs, cgp, static_cast<uint32_t>(cg))) {
                brelse(bp, 0);
                continue;
            }
            const uint8_t* map = cg_blksfree(cgp);
            // A damaged header may call blocks past the group's end free.
            int64_t limit = static_cast<int64_t>(cgp->cg_ndblk) / fs->fs_frag;
            if (limit > bpg) limit = bpg;
            for (int64_t blk = 0; blk < bpg - minimum && blk < limit && best < desired;) {
                if (!ffs_isblock(fs, map, static_cast<int32_t>(blk))) {
                    blk++;
                    continue;
                }
                int64_t len = 1;
                while (len < desired && blk + len < limit && ffs_isblock(fs, map, static_cast<int32_t>(blk + len)))
                    len++;
                if (len > best) {
                    best = len;
                    beststart = cgbase(fs, static_cast<uint32_t>(cg)) + blkstofrags(fs, blk);
                }
                blk += len;
            }
            brelse(bp, 0);
        }
    }

    {
        const int64_t blocks = (best < desired ? best : desired) - indirects;
        const ufs_daddr_t firstdata = beststart + blkstofrags(fs, indirects);
        if (best < minimum || !searchable || blocks <= 0 || firstdata == 0) {
            kern::printf("%s: log not allocated, largest extent is %lldMB\n", "wapbl_allocate_log_file",
                         static_cast<long long>(((blocks > 0 ? blocks : 0) * bsize) >> 20));
            error = ENOSPC;
            goto fail;
        }
        ip->i_ext.i_ffs_first_data_blk = firstdata;
        ip->i_ext.i_ffs_first_indir_blk = beststart;
        error = ufs_gop_alloc(vp, 0, blocks * bsize, B_CONTIG, FSCRED);
        if (error != 0) {
            kern::printf("%s: GOP_ALLOC error %d\n", "wapbl_allocate_log_file", error);
            goto fail;
        }
        *startp = fsbtodb(fs, firstdata);
        *countp = static_cast<uint64_t>(blocks * bsize) / DEV_BSIZE;
        *inop = ip->i_number;
        vput(vp);
        return 0;
    }

fail:
    // The last release of an unlinked inode frees it with its blocks.
    set_nlink(ip, 0);
    vput(vp);
    return error;
}

}  // namespace

extern "C" {

int wapbl_log_position(struct mount* mp, struct fs* fs, struct vnode* devvp, int64_t* startp, size_t* countp,
                       size_t* blksizep, uint64_t* extradatap) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    if (fs->fs_journal_version == kJournalVersion) {
        if (fs->fs_journal_location != kAtEndOfPartition && fs->fs_journal_location != kInFilesystem) {
            kern::printf("ffs_wapbl: unknown journal type %d\n", fs->fs_journal_location);
            return EINVAL;
        }
        if (check_recorded(fs, devvp) != 0) return EINVAL;
        *startp = static_cast<int64_t>(fs->fs_journallocs[kStart]);
        *countp = static_cast<size_t>(fs->fs_journallocs[kCount]);
        *blksizep = static_cast<size_t>(fs->fs_journallocs[kSecSize]);
        return 0;
    }

    const uint64_t desired = desired_log_bytes(static_cast<uint64_t>(fs->fs_size) << fs->fs_fshift);
    uint64_t devsecs = 0;
    unsigned int secsize = 0;
    int error = getdisksize(devvp, &devsecs, &secsize);
    if (error != 0) return error;
    if (secsize < DEV_BSIZE || secsize > MAXBSIZE || (secsize & (secsize - 1)) != 0) return EINVAL;

    const uint64_t fsend = static_cast<uint64_t>(fsbtodb(fs, fs->fs_size));
    const uint64_t devend = devsecs * (secsize / DEV_BSIZE);
    uint8_t location;
    uint64_t start512, count512, ino = 0;
    if (devend > fsend && (devend - fsend) * DEV_BSIZE >= desired) {
        location = kAtEndOfPartition;
        start512 = fsend;
        count512 = desired / DEV_BSIZE;
    } else {
        location = kInFilesystem;
        int64_t s = 0;
        uint64_t c = 0;
        error = wapbl_allocate_log_file(mp, fs, &s, &c, &ino);
        start512 = static_cast<uint64_t>(s);
        count512 = c;
        // Whatever the allocation did is on disk before the superblock
        // names it.
        const int serror = ffs_sync(mp, MNT_WAIT, FSCRED);
        if (error == 0) error = serror;
        if (error != 0) return error;
    }
    const uint64_t start = start512 * DEV_BSIZE / secsize;
    const uint64_t count = count512 * DEV_BSIZE / secsize;
    fs->fs_journallocs[kStart] = start;
    fs->fs_journallocs[kCount] = count;
    fs->fs_journallocs[kSecSize] = secsize;
    fs->fs_journallocs[kInode] = ino;
    fs->fs_journal_location = location;
    fs->fs_journal_version = kJournalVersion;
    fs->fs_journal_flags = 0;
    *startp = static_cast<int64_t>(start);
    *countp = static_cast<size_t>(count);
    *blksizep = secsize;
    *extradatap = ino;
    return ffs_sbupdate(ump, MNT_WAIT);
}

int ffs_wapbl_start(struct mount* mp) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct fs* fs = ump->ms_fs;
    struct vnode* devvp = ump->ms_devvp;
    int error;

    if (mp->mnt_wapbl == nullptr) {
        if ((fs->fs_journal_flags & kToolsRemoveRequest) && !fs_is_old_ufs1(fs)) {
            bool any = false;
            for (uint64_t w : fs->fs_journallocs) any = any || w != 0;
            if (any && fs->fs_journal_location > kAtEndOfPartition) {
                if (fs->fs_journal_location == kInFilesystem) {
                    const uint64_t ino = fs->fs_journallocs[kInode];
                    if (ino != 0) {
                        struct vnode* vp = nullptr;
                        error = valid_ino(fs, ino) ? ufs_vget(mp, ino, &vp) : EINVAL;
                        if (error != 0) {
                            kern::printf("ffs_wapbl: vget failed %d\n", error);
                        } else {
                            struct inode* ip = VTOI(vp);
                            if (ip->i_flags & SF_LOG) set_nlink(ip, 0);
                            else
                                kern::printf("ffs_wapbl: try to clear non-log inode %lld\n",
                                             static_cast<long long>(ino));
                            vput(vp);
                        }
                    }
                } else {
                    kern::printf("ffs_wapbl: unknown journal type %d\n", fs->fs_journal_location);
                }
            }
            fs->fs_journal_version = 0;
            fs->fs_journal_location = 0;
            fs->fs_journal_flags = 0;
            for (uint64_t& w : fs->fs_journallocs) w = 0;
            (void)ffs_sbupdate(ump, MNT_WAIT);
        }

        if ((mp->mnt_flag & MNT_LOG) == 0) {
            // A read-only mount keeps the flag: its superblock is not
            // written, and its upgrade must still find the replay wanted.
            if ((fs->fs_flags & FS_DOWAPBL) && fs->fs_ronly == 0) {
                fs->fs_flags &= ~FS_DOWAPBL;
                fs->fs_fmod = 1;
            }
        } else {
            if (fs_is_old_ufs1(fs)) {
                kern::printf("%s fs superblock in old format, not journaling\n", fs->fs_fsmnt);
                mp->mnt_flag &= ~MNT_LOG;
                return EINVAL;
            }
            int64_t off = 0;
            size_t count = 0, blksize = 0;
            uint64_t extradata = 0;
            error = wapbl_log_position(mp, fs, devvp, &off, &count, &blksize, &extradata);
            if (error != 0) return error;
            error = wapbl_start(&mp->mnt_wapbl, mp, devvp, off, count, blksize, mp->mnt_wapbl_replay,
                                ffs_wapbl_sync_metadata, ffs_wapbl_abort_sync_metadata);
            if (error != 0) return error;
            mp->mnt_wapbl_op = &wapbl_ops;
            if ((fs->fs_flags & FS_DOWAPBL) == 0) {
                fs->fs_flags |= FS_DOWAPBL;
                error = UFS_WAPBL_BEGIN(mp);
                if (error == 0) {
                    error = ffs_sbupdate(ump, MNT_WAIT);
                    UFS_WAPBL_END(mp);
                }
                if (error == 0) error = wapbl_flush(mp->mnt_wapbl, 1);
                if (error != 0) {
                    (void)ffs_wapbl_stop(mp, 1);
                    return error;
                }
            }
        }
    }

    if (fs->fs_ronly == 0 && mp->mnt_wapbl_replay != nullptr) {
        const uint64_t saved = mp->mnt_flag & MNT_RDONLY;
        mp->mnt_flag &= ~MNT_RDONLY;
        ffs_wapbl_replay_finish(mp);
        mp->mnt_flag |= saved;
    }
    return 0;
}

int ffs_wapbl_stop(struct mount* mp, int force) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct fs* fs = ump->ms_fs;
    if (mp->mnt_wapbl == nullptr) return 0;

    if (mp->mnt_wapbl->wl_failed != 0) {
        // Nothing of a failed journal is written any more: the disk keeps
        // its last commit and the flag that has the next mount replay it.
        (void)wapbl_stop(mp->mnt_wapbl, 1);
        mp->mnt_wapbl = nullptr;
        return 0;
    }
    int error = wapbl_flush(mp->mnt_wapbl, 1);
    if (error != 0 && !force) return error;
    if (error == 0) {
        error = UFS_WAPBL_BEGIN(mp);
        if (error != 0 && !force) return error;
        if (error == 0) {
            fs->fs_flags &= ~FS_DOWAPBL;
            (void)ffs_sbupdate(ump, MNT_WAIT);
            UFS_WAPBL_END(mp);
        }
    }
    error = wapbl_stop(mp->mnt_wapbl, force);
    if (error != 0) {
        fs->fs_flags |= FS_DOWAPBL;
        return error;
    }
    fs->fs_flags &= ~FS_DOWAPBL;
    mp->mnt_wapbl = nullptr;
    return 0;
}

int ffs_wapbl_replay_start(struct mount* mp, struct fs* fs, struct vnode* devvp) {
    if (fs_is_old_ufs1(fs)) return EINVAL;
    // A log to replay must have a recorded place: finding a new one would
    // allocate and write during a mount that may be read-only.
    if (fs->fs_journal_version != kJournalVersion) return EINVAL;
    int64_t off = 0;
    size_t count = 0, blksize = 0;
    uint64_t extradata = 0;
    int error = wapbl_log_position(mp, fs, devvp, &off, &count, &blksize, &extradata);
    if (error != 0) return error;
    error = wapbl_replay_start(&mp->mnt_wapbl_replay, devvp, off, count, blksize);
    if (error != 0) return error;
    mp->mnt_wapbl_op = &wapbl_ops;
    return 0;
}

void ffs_wapbl_replay_finish(struct mount* mp) {
    struct wapbl_replay* wr = mp->mnt_wapbl_replay;
    if (wr == nullptr) return;
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct fs* fs = ump->ms_fs;
    const int n = wr->wr_inodes != nullptr ? wr->wr_inodescnt : 0;
    for (int i = 0; i < n; i++) {
        const uint32_t ino = wr->wr_inodes[i].wr_inumber;
        const int mode = static_cast<int>(wr->wr_inodes[i].wr_imode);
        // The list comes from the log: an inode outside the file system,
        // or one the maps already call free, is not freed again.  The
        // journal took the list over at its start: an inode not freed here
        // must leave it too, or it would hold off every unmount.
        struct vnode* vp = nullptr;
        if (!valid_ino(fs, ino) || ffs_checkfreefile(fs, ump->ms_devvp, ino) || ufs_vget(mp, ino, &vp) != 0) {
            kern::printf("ffs_wapbl_replay_finish: unable to cleanup inode %u\n", static_cast<u_int>(ino));
            if (mp->mnt_wapbl != nullptr) wapbl_unregister_inode(mp->mnt_wapbl, ino, mode);
            continue;
        }
        if (VTOI(vp)->i_mode == 0) {
            if (UFS_WAPBL_BEGIN(mp) == 0) {
                (void)ffs_vfree(vp, ino, mode);
                UFS_WAPBL_END(mp);
            } else {
                kern::printf("ffs_wapbl_replay_finish: unable to cleanup inode %u\n", static_cast<u_int>(ino));
            }
        }
        // An unlinked file leaves the list when its inactivation frees it;
        // any other inode (in use, or not freed above) leaves it now.
        const bool unlinked = VTOI(vp)->i_mode != 0 && VTOI(vp)->i_nlink <= 0;
        vput(vp);
        if (!unlinked && mp->mnt_wapbl != nullptr) wapbl_unregister_inode(mp->mnt_wapbl, ino, mode);
    }
    wapbl_replay_stop(wr);
    wapbl_replay_free(wr);
    mp->mnt_wapbl_replay = nullptr;
}

int ffs_wapbl_sync_metadata(struct mount* mp, int64_t* deallocblks, int* dealloclens, int dealloccnt) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct fs* fs = ump->ms_fs;
    for (int i = 0; i < dealloccnt; i++)
        ffs_blkfree(fs, ump->ms_devvp, dbtofsb(fs, deallocblks[i]), dealloclens[i], 0);
    fs->fs_fmod = 0;
    fs->fs_time = time_second;
    return ffs_cgupdate(ump, 0);
}

int ffs_wapbl_abort_sync_metadata(struct mount* mp, int64_t* deallocblks, int* dealloclens, int dealloccnt) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct fs* fs = ump->ms_fs;
    for (int i = 0; i < dealloccnt; i++)
        (void)ffs_blkalloc_ump(ump, dbtofsb(fs, deallocblks[i]), dealloclens[i]);
    // A journal the flush failed for good takes the mount with it.
    if (mp->mnt_wapbl != nullptr && mp->mnt_wapbl->wl_failed != 0) ffs_wapbl_fail(mp, mp->mnt_wapbl->wl_failed);
    return 0;
}

// A journal that cannot commit holds changes that are not on the disk and
// never will be: the mount stops taking changes rather than going on from
// a state the disk does not have.  Every transaction and flush fails from
// now on; the disk keeps its last commit, which the next mount replays.
void ffs_wapbl_fail(struct mount* mp, int error) {
    struct wapbl* wl = mp->mnt_wapbl;
    if (wl == nullptr) return;
    wapbl_fail(wl, error);
    if (mp->mnt_flag & MNT_RDONLY) return;
    mp->mnt_flag |= MNT_RDONLY;
    kern::printf("%s: journal failed (error %d): file system is read-only\n", mp->mnt_stat.f_mntonname, error);
}

}
