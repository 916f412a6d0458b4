// The FAT operation vector and the operations on existing files and
// directories: attributes, access, reading and writing (files through the
// page cache, directories through the device's buffers), listing, block
// mapping, fsync and path configuration.
//
// A FAT volume has no owners, link counts or device nodes: owner, group
// and permissions come from the mount, and the read-only and archive
// attribute bits stand for the owner-write bit and the archived flag.
// Callers hold the vnode lock; every operation runs inside the mount's
// transaction state so that a suspension waits for it.

#include <machine/param.h>

#include "fs/msdosfs/bpb.h"
#include "fs/msdosfs/denode.h"
#include "fs/msdosfs/direntry.h"
#include "fs/msdosfs/fat.h"
#include "fs/msdosfs/msdosfs_ops_int.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "lib/libkern/libkern.h"
#include "sys/buf.h"
#include "sys/conf.h"
#include "sys/cons.h"
#include "sys/dirent.h"
#include "sys/dkio.h"
#include "sys/errno.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/fstrans.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lockf.h"
#include "sys/mount.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pager.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "vfs/vfs_internal.h"

using namespace msdosfs_ops;

extern "C" {
// Filled from msdosfs_vnodeop_entries when the file system type is attached, and used as the
// operations of its vnodes.
int (**msdosfs_vnodeop_p)(void*);
}

namespace {

// Pairs each operation with its handler, ended by the null pair. An operation that is not listed
// goes to the default entry and fails with an error, so a new handler takes effect only once it is
// listed here.
const struct vnodeopv_entry_desc msdosfs_vnodeop_entries[] = {
    {&vop_default_desc, vn_default_error},
    {&vop_bwrite_desc, vn_bwrite},
    {&vop_lookup_desc, msdosfs_lookup},
    {&vop_create_desc, msdosfs_create},
    {&vop_mknod_desc, genfs_eopnotsupp},
    {&vop_open_desc, genfs_nullop},
    {&vop_close_desc, msdosfs_close},
    {&vop_access_desc, msdosfs_access},
    {&vop_getattr_desc, msdosfs_getattr},
    {&vop_setattr_desc, msdosfs_setattr},
    {&vop_read_desc, msdosfs_read},
    {&vop_write_desc, msdosfs_write},
    {&vop_fallocate_desc, genfs_eopnotsupp},
    {&vop_fdiscard_desc, genfs_eopnotsupp},
    {&vop_ioctl_desc, genfs_enoioctl},
    {&vop_fcntl_desc, genfs_fcntl},
    {&vop_poll_desc, genfs_poll},
    {&vop_kqfilter_desc, genfs_kqfilter},
    {&vop_revoke_desc, genfs_revoke},
    {&vop_mmap_desc, genfs_mmap},
    {&vop_fsync_desc, msdosfs_fsync},
    {&vop_seek_desc, genfs_seek},
    {&vop_remove_desc, msdosfs_remove},
    {&vop_link_desc, genfs_eopnotsupp},
    {&vop_rename_desc, msdosfs_rename},
    {&vop_mkdir_desc, msdosfs_mkdir},
    {&vop_rmdir_desc, msdosfs_rmdir},
    {&vop_symlink_desc, genfs_eopnotsupp},
    {&vop_readdir_desc, msdosfs_readdir},
    {&vop_readlink_desc, genfs_einval},
    {&vop_abortop_desc, genfs_abortop},
    {&vop_inactive_desc, msdosfs_inactive},
    {&vop_reclaim_desc, msdosfs_reclaim},
    {&vop_lock_desc, genfs_lock},
    {&vop_unlock_desc, genfs_unlock},
    {&vop_bmap_desc, msdosfs_bmap},
    {&vop_strategy_desc, msdosfs_strategy},
    {&vop_print_desc, msdosfs_print},
    {&vop_islocked_desc, genfs_islocked},
    {&vop_pathconf_desc, msdosfs_pathconf},
    {&vop_advlock_desc, msdosfs_advlock},
    {&vop_getpages_desc, genfs_getpages},
    {&vop_putpages_desc, genfs_putpages},
    {nullptr, nullptr},
};

// Sequential writes are pushed out in steps of this many bytes; see copy_in.
constexpr int64_t kWindow = 64 * 1024;
constexpr int64_t kPageMask = PAGE_SIZE - 1;
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;
// The root of a FAT volume stores no dot entries, so listing offsets 0 to 63 stand for two made-up
// ones of 32 bytes each, and real entries follow from 64 on.
constexpr uint32_t kRootBias = 64;
constexpr size_t kDirentHeader = offsetof(struct dirent, d_name);
static_assert(kDirentHeader == 13);

// Header, name and terminating null, rounded up to 8 bytes. For a name of 12 characters: 12 + 13 +
// 1 = 26, which rounds up to 32.
constexpr size_t dirent_size(size_t namlen) { return (namlen + kDirentHeader + 1 + 7) & ~size_t(7); }
static_assert(dirent_size(1) == 16 && dirent_size(12) == 32 && dirent_size(255) == 272);

inline bool rdonly(const struct vnode* vp) { return (vp->v_mount->mnt_flag & MNT_RDONLY) != 0; }

// VNOVAL, which is -1, marks a field the caller left alone. It is cast to the field's own type
// first, so that an unsigned 32-bit field is compared with 0xFFFFFFFF and not with a wider -1.
template <class T>
bool given(T field) {
    return field != static_cast<T>(VNOVAL);
}

// Not analysed: a one-word snapshot of v_iflag.
inline int text_unmap(struct vnode* vp) NO_THREAD_SAFETY_ANALYSIS { return (vp->v_iflag & VI_TEXT) ? UBC_UNMAP : 0; }

int put_range(struct vnode* vp, int64_t lo, int64_t hi, int flags) {
    // VOP_PUTPAGES expects the interlock held and releases it itself, so there is no mutex_exit
    // here.
    mutex_enter(vp->v_interlock);
    return VOP_PUTPAGES(vp, static_cast<uint64_t>(lo), static_cast<uint64_t>(hi), flags);
}

// With a file mask of 0755 a normal file shows 0755 and a read-only one 0555 & 0755 = 0555; with
// 0700 they show 0700 and 0500. Directories go through their own mask.
uint32_t mode_of(const struct denode* dep) {
    const struct msdosfs_volume* vol = dep->volume;
    const uint32_t mode = (dep->attributes & ATTR_READONLY) ? 0555 : 0777;
    return mode & (is_dir(dep) ? vol->dir_mask : vol->file_mask);
}

// Data clusters are numbered from CLUST_FIRST, which is 2. With data_start 100, 4096-byte clusters
// and 512-byte sectors, cluster 5 begins at sector 100 + (3 << 3) = 124. The caller must not pass
// a number below CLUST_FIRST, because the subtraction is unsigned.
uint64_t cluster_sector(const struct msdosfs_volume* vol, uint32_t cn) {
    return vol->data_start + (static_cast<uint64_t>(cn - CLUST_FIRST) << (vol->cluster_shift - vol->sector_shift));
}

// The number a directory starting at cn is known by: its first sector's
// entries, or 1 for the fixed root.
uint64_t dir_fileno(const struct msdosfs_volume* vol, uint32_t cn) {
    // With 512-byte sectors there are 16 entries to a sector, so a directory whose first cluster
    // begins at sector 124 gets number 1984. Cluster 0 means the root, which on FAT32 is an
    // ordinary cluster chain and is numbered by its real start.
    const uint64_t per_sector = vol->bpb_bytes_per_sec / kDirEntry;
    if (cn == 0) return FAT32(vol) ? cluster_sector(vol, vol->root_start) * per_sector : 1;
    return cluster_sector(vol, cn) * per_sector;
}

uint64_t fileid_of(const struct denode* dep) {
    const struct msdosfs_volume* vol = dep->volume;
    // A directory is numbered by where its contents begin, which its own entry and the dot entries
    // pointing to it agree on. A file, which may be empty and own no cluster, is numbered by the
    // place of its directory entry.
    if (is_dir(dep)) return dep->start_cluster == 0 ? 1 : dir_fileno(vol, dep->start_cluster);
    const uint64_t per_sector = vol->bpb_bytes_per_sec / kDirEntry;
    const uint32_t dc = dep->key.dk_dirclust;
    const uint64_t sector = dc == 0 ? vol->root_start : cluster_sector(vol, dc);
    // An entry at offset 96 of a directory cluster that begins at sector 124 gives 124 * 16 + 3 =
    // 1987.
    return sector * per_sector + dep->key.dk_diroffset / kDirEntry;
}

void set_time(struct vattr_timespec* out, unsigned dd, unsigned dt, unsigned dh, int gmtoff) {
    struct timespec ts;
    dos2unixtime(dd, dt, dh, gmtoff, &ts);
    out->tv_sec = ts.tv_sec;
    out->tv_nsec = static_cast<int32_t>(ts.tv_nsec);
}

// True when the request would change something a FAT volume cannot store. Naming the owner or
// group the mount already shows is let through, so a chown to the same ids is not an error.
bool names_fixed_fields(const struct vattr* vap, const struct msdosfs_volume* vol) {
    return vap->va_type != VNON || given(vap->va_nlink) || given(vap->va_fsid) || given(vap->va_fileid) ||
           given(vap->va_blocksize) || given(vap->va_rdev) || given(vap->va_bytes) || given(vap->va_gen) ||
           (given(vap->va_uid) && vap->va_uid != vol->uid) || (given(vap->va_gid) && vap->va_gid != vol->gid);
}

// Also used for mode changes, since on FAT both end up as attribute bits. The volume's uid counts
// as the owner of every file.
int check_flags_change(struct vnode* vp, kauth_cred_t cred) {
    if (rdonly(vp)) return EROFS;
    const struct msdosfs_volume* vol = VTODE(vp)->volume;
    return kauth_authorize_vnode(cred, KAUTH_VNODE_WRITE_FLAGS, vp, nullptr,
                                 genfs_can_chflags(cred, vp->v_type, vol->uid, false));
}

int set_times(struct vnode* vp, const struct vattr* vap, kauth_cred_t cred) {
    struct denode* dep = VTODE(vp);
    const struct msdosfs_volume* vol = dep->volume;
    if (rdonly(vp)) return EROFS;
    const int error = kauth_authorize_vnode(cred, KAUTH_VNODE_WRITE_TIMES, vp, nullptr,
                                            genfs_can_chtimes(vp, vap->va_vaflags, vol->uid, cred));
    if (error != 0) return error;
    // Volumes limited to the older entry format have no access date, so the request is skipped
    // there without an error. Where it exists it is a date only, and the time of day converted
    // along with it is thrown away.
    if ((vol->flags & FATMNT_NOWIN95) == 0 && given(vap->va_atime.tv_sec)) {
        const struct timespec ts = {vap->va_atime.tv_sec, vap->va_atime.tv_nsec};
        uint16_t time = 0;
        unix2dostime(&ts, vol->gmt_offset, &dep->access_date, &time, nullptr);
    }
    if (given(vap->va_mtime.tv_sec)) {
        const struct timespec ts = {vap->va_mtime.tv_sec, vap->va_mtime.tv_nsec};
        unix2dostime(&ts, vol->gmt_offset, &dep->modify_date, &dep->modify_time, nullptr);
    }
    // Changing the times counts as a change to be archived. DN_MODIFIED marks the entry as needing
    // to be written; the caller does that with deupdat.
    dep->attributes |= ATTR_ARCHIVE;
    dep->flags |= DN_MODIFIED;
    return 0;
}

// Size, times, mode and flags in that order; *changed when any was set.
int apply_attributes(struct vnode* vp, const struct vattr* vap, kauth_cred_t cred, bool* changed) {
    struct denode* dep = VTODE(vp);
    int error = 0;
    if (given(vap->va_size)) {
        // The later steps make the same test inside set_times and check_flags_change; the size
        // needs its own.
        if (rdonly(vp)) return EROFS;
        error = detrunc(dep, static_cast<uint32_t>(vap->va_size), 0, cred);
        if (error != 0) return error;
        *changed = true;
    }
    if (given(vap->va_atime.tv_sec) || given(vap->va_mtime.tv_sec)) {
        error = set_times(vp, vap, cred);
        if (error != 0) return error;
        *changed = true;
    }
    if (given(vap->va_mode)) {
        error = check_flags_change(vp, cred);
        if (error != 0) return error;
        // Only the owner-write bit can be stored: mode 0644 clears the read-only attribute, 0444
        // sets it, and the remaining bits are dropped without an error.
        if (vap->va_mode & 0200) dep->attributes &= static_cast<uint8_t>(~ATTR_READONLY);
        else dep->attributes |= ATTR_READONLY;
        dep->flags |= DN_MODIFIED;
        *changed = true;
    }
    if (given(vap->va_flags)) {
        error = check_flags_change(vp, cred);
        if (error != 0) return error;
        // The two flags have opposite senses. ATTR_ARCHIVE says the file still has to be archived,
        // SF_ARCHIVED says it has been, so setting one clears the other.
        if (vap->va_flags & SF_ARCHIVED) dep->attributes &= static_cast<uint8_t>(~ATTR_ARCHIVE);
        else dep->attributes |= ATTR_ARCHIVE;
        dep->flags |= DN_MODIFIED;
        *changed = true;
    }
    return 0;
}

int read_dir(struct denode* dep, struct uio* uio) {
    const struct msdosfs_volume* vol = dep->volume;
    while (uio->uio_resid > 0 && static_cast<uint64_t>(uio->uio_offset) < dep->file_size) {
        const auto off = static_cast<uint32_t>(uio->uio_offset);
        struct buf* bp = nullptr;
        int error = dir_block(dep, off, 0, &bp, nullptr);
        // The cluster chain has ended before file_size, which is treated as the end of the
        // directory and not as an error.
        if (error == E2BIG) return 0;
        if (error != 0) return error;
        const uint32_t in = off & vol->cluster_mask;
        // Three limits apply: what the block still holds past this offset, what the caller has
        // room for, and what the directory has left. A block that ends at or before the offset
        // gives 0, which leaves the loop instead of going round for ever.
        uint64_t n = bp->b_bcount > static_cast<int>(in) ? static_cast<uint64_t>(bp->b_bcount) - in : 0;
        if (n > uio->uio_resid) n = uio->uio_resid;
        if (n > dep->file_size - off) n = dep->file_size - off;
        error = n == 0 ? 0 : uiomove(static_cast<uint8_t*>(bp->b_data) + in, static_cast<size_t>(n), uio);
        // The buffer is released whether or not the copy worked, and before either result is
        // looked at.
        brelse(bp, 0);
        if (error != 0 || n == 0) return error;
    }
    return 0;
}

int read_file(struct vnode* vp, struct denode* dep, struct uio* uio, int ioflag) {
    // UBC_PARTIALOK allows a call to move less than asked, so the loop works out the remaining
    // length again each time from the offset and residual that the copy has advanced.
    const int ubc = UBC_READ | UBC_PARTIALOK | text_unmap(vp);
    int error = 0;
    while (uio->uio_resid > 0 && static_cast<uint64_t>(uio->uio_offset) < dep->file_size) {
        uint64_t len = dep->file_size - static_cast<uint64_t>(uio->uio_offset);
        if (len > uio->uio_resid) len = uio->uio_resid;
        error = ubc_uiomove(&vp->v_uobj, uio, static_cast<vsize_t>(len), IO_ADV_DECODE(ioflag), ubc);
        if (error != 0) break;
    }
    // Set even when the copy failed, as part of the data may have been read.
    dep->flags |= DN_ACCESS;
    return error;
}

// Allocates every cluster a write ending at end needs, before any byte is
// copied.
int grow_file(struct vnode* vp, struct denode* dep, uint64_t end) {
    const struct msdosfs_volume* vol = dep->volume;
    const uint64_t old = dep->file_size;
    const uint64_t mask = vol->cluster_bytes - 1;
    // The difference between the clusters needed for the new size and those for the old one, both
    // rounded up. With 4096-byte clusters, growing from 5000 to 9000 bytes gives 3 - 2 = 1 new
    // cluster; growing from 5000 to 8000 gives none.
    const auto count = static_cast<uint32_t>(((end + mask) >> vol->cluster_shift) - ((old + mask) >> vol->cluster_shift));
    if (count > 0) {
        const int error = extendfile(dep, count, nullptr, nullptr, 0);
        if (error != 0) return error;
    }
    // The new size is set before the data is copied, so the pages past the old end can be written.
    // If the copy fails, write_file cuts the file back.
    dep->file_size = static_cast<uint32_t>(end);
    uvm_vnp_setwritesize(vp, static_cast<int64_t>(end));
    // Clears the rest of the last page, so that a mapping of it shows no stale bytes beyond the
    // end. With 4096-byte pages and an end of 9000, zend is 12288 and 3288 bytes are cleared.
    const int64_t zend = (static_cast<int64_t>(end) + kPageMask) & ~kPageMask;
    if (zend > static_cast<int64_t>(end))
        ubc_zerorange(&vp->v_uobj, static_cast<int64_t>(end), static_cast<size_t>(zend - static_cast<int64_t>(end)), 0);
    return 0;
}

int copy_in(struct vnode* vp, struct uio* uio, int ioflag, int64_t* lastp) {
    const bool async = (vp->v_mount->mnt_flag & MNT_ASYNC) != 0;
    int error = 0;
    while (uio->uio_resid > 0) {
        // Recorded before the copy moves the offset: write_file uses it as the start of its
        // synchronous flush.
        const int64_t oldoff = uio->uio_offset;
        *lastp = oldoff;
        error = ubc_uiomove(&vp->v_uobj, uio, static_cast<vsize_t>(uio->uio_resid), IO_ADV_DECODE(ioflag),
                            UBC_WRITE | text_unmap(vp));
        if (error != 0) break;
        // Once a copy crosses into another 64 KB window, the windows left behind are queued for
        // writing, so a long write does not pile up dirty pages. Going from 60000 to 70000 cleans
        // the range 0 to 65536. Asynchronous mounts skip this.
        if (!async && oldoff / kWindow != uio->uio_offset / kWindow)
            error = put_range(vp, (oldoff / kWindow) * kWindow, (uio->uio_offset / kWindow) * kWindow,
                              PGO_CLEANIT | PGO_LAZY);
        if (error != 0) break;
    }
    return error;
}

int write_file(struct vnode* vp, struct denode* dep, struct uio* uio, int ioflag, kauth_cred_t cred) {
    int error = 0;
    // A write that starts beyond the end first extends the file up to its offset, so the code
    // below only has to deal with writes that begin within the file or at its end.
    if (static_cast<uint64_t>(uio->uio_offset) > dep->file_size) {
        error = deextend(dep, static_cast<uint32_t>(uio->uio_offset), cred);
        if (error != 0) return error;
    }
    // Taken after any such extension, so a failed write goes back to the size the file had when
    // the copying began.
    const uint32_t osize = dep->file_size;
    const size_t resid = uio->uio_resid;
    const uint64_t end = static_cast<uint64_t>(uio->uio_offset) + resid;
    if (end > osize) error = grow_file(vp, dep, end);
    int64_t last = uio->uio_offset;
    if (error == 0) error = copy_in(vp, uio, ioflag, &last);
    // Runs on failure too, so that the page cache agrees with file_size whether or not grow_file
    // managed to raise it.
    uvm_vnp_setsize(vp, dep->file_size);
    if (error == 0 && (ioflag & IO_SYNC))
        error = put_range(vp, last & ~kPageMask, (uio->uio_offset + kPageMask) & ~kPageMask, PGO_CLEANIT | PGO_SYNCIO);
    dep->flags |= DN_UPDATE;
    // The residual shows whether any byte arrived; watchers are told of an extension only if the
    // size really went up.
    if (uio->uio_resid < resid) VN_KNOTE(vp, NOTE_WRITE | (dep->file_size > osize ? NOTE_EXTEND : 0));
    // A failed write is undone as a whole: the file is cut back to osize and the request's offset
    // and residual are put back, so the caller sees that nothing was transferred.
    if (error != 0) {
        (void)detrunc(dep, osize, ioflag & IO_SYNC, NOCRED);
        uio->uio_offset -= static_cast<off_t>(resid - uio->uio_resid);
        uio->uio_resid = resid;
        return error;
    }
    if ((ioflag & IO_SYNC) == IO_SYNC) return deupdat(dep, 1);
    return 0;
}

// One listing pass over the directory's entries.
struct listing {
    struct denode* dep;
    struct uio* uio;
    // Bytes the made-up dot entries take up in listing offsets: kRootBias for the root, 0 for
    // other directories, which store their own.
    uint32_t bias;
    int64_t* cookies;
    size_t maxcookies;
    size_t ncookies;
    // Set when a record does not fit or the cookie array is used up; the loops stop on it without
    // an error.
    bool full;
};

int emit(struct listing* l, const struct dirent* d, int64_t next) {
    // A record that does not fit leaves uio_offset where the last accepted one put it, so the next
    // call begins there and reads the refused entry again, along with any long-name slots in front
    // of it.
    if (d->d_reclen > l->uio->uio_resid) {
        l->full = true;
        return 0;
    }
    const int error = uiomove(const_cast<struct dirent*>(d), d->d_reclen, l->uio);
    if (error != 0) return error;
    // uiomove has moved the offset by the record's length; it is replaced by the directory
    // position where the next call must resume. The same value serves as the cookie.
    l->uio->uio_offset = next;
    if (l->cookies != nullptr) {
        l->cookies[l->ncookies++] = next;
        if (l->ncookies == l->maxcookies) l->full = true;
    }
    return 0;
}

// Resumes by offset: below 32 it produces the single dot and goes on to 32, from 32 it produces
// the double dot and goes on to 64. Each record takes 16 bytes, so the 32 bytes msdosfs_readdir
// insists on have room for both.
int emit_dots(struct listing* l) {
    const struct msdosfs_volume* vol = l->dep->volume;
    struct dirent d;
    while (!l->full && l->uio->uio_offset < kRootBias) {
        memset(&d, 0, sizeof d);
        const bool dotdot = l->uio->uio_offset >= static_cast<off_t>(kDirEntry);
        // The root is its own parent, so both entries carry its number.
        d.d_fileno = dir_fileno(vol, 0);
        d.d_namlen = dotdot ? 2 : 1;
        d.d_name[0] = d.d_name[1] = '.';
        d.d_name[d.d_namlen] = 0;
        d.d_type = DT_DIR;
        d.d_reclen = static_cast<uint16_t>(dirent_size(d.d_namlen));
        const int error = emit(l, &d, dotdot ? kRootBias : kDirEntry);
        if (error != 0) return error;
    }
    return 0;
}

// One on-disk entry: 0 to go on, 1 at the end of the directory, -errno.
int list_entry(struct listing* l, const struct direntry* ep, uint32_t diroff, int* chk, struct dirent* d) {
    const struct msdosfs_volume* vol = l->dep->volume;
    // An entry starting with SLOT_EMPTY marks the end: nothing behind it has been used.
    if (ep->DIR_Name[0] == SLOT_EMPTY) return 1;
    if (ep->DIR_Name[0] == SLOT_DELETED) {
        *chk = -1;
        return 0;
    }
    // Must come before the volume label test, because the attribute value of a long-name slot
    // includes the volume bit. The slots stand ahead of their short entry, and win2unixfn adds
    // each piece to d and returns the checksum to carry on with, or -1 if the run is broken.
    if (ep->DIR_Attr == ATTR_WIN95) {
        if ((vol->flags & FATMNT_SHORTNAME) == 0) {
            if (*chk < 0) memset(d, 0, sizeof *d);
            *chk = win2unixfn(reinterpret_cast<const struct winentry*>(ep), d, *chk);
        }
        return 0;
    }
    if (ep->DIR_Attr & ATTR_VOLUME) {
        *chk = -1;
        return 0;
    }
    const bool dir = (ep->DIR_Attr & ATTR_DIRECTORY) != 0;
    // The long name gathered in d counts only if its checksum matches this short name. After
    // software that knows no long names has renamed or replaced the entry they differ, and the
    // short name is converted instead.
    if (*chk < 0 || *chk != winChksum(ep->DIR_Name)) {
        memset(d, 0, sizeof *d);
        d->d_namlen = static_cast<uint16_t>(
            dos2unixfn(ep->DIR_Name, reinterpret_cast<uint8_t*>(d->d_name), (vol->flags & FATMNT_SHORTNAME) != 0));
    }
    *chk = -1;
    d->d_name[d->d_namlen] = 0;
    uint32_t cn = entry_cluster(vol, ep);
    // Either way of naming the FAT32 root, cluster 0 or its real start, leads to the same file
    // number.
    if (FAT32(vol) && cn == vol->root_start) cn = 0;
    d->d_fileno = dir ? dir_fileno(vol, cn) : (diroff + l->bias) / kDirEntry;
    d->d_type = dir ? DT_DIR : DT_REG;
    d->d_reclen = static_cast<uint16_t>(dirent_size(d->d_namlen));
    // The resume offset is the position after this entry, with the bias: an entry at offset 96 of
    // the root gives 96 + 32 + 64 = 192.
    const int error = emit(l, d, static_cast<int64_t>(diroff + kDirEntry + l->bias));
    return error != 0 ? -error : 0;
}

// Lists from the request's offset on; *eof at the directory's end.
int list_dir(struct listing* l, bool* eof) {
    struct denode* dep = l->dep;
    const struct msdosfs_volume* vol = dep->volume;
    // Both chk and d live outside the block loop, so a long name whose slots end one block and
    // whose short entry begins the next is still put together.
    int chk = -1;
    auto* d = static_cast<struct dirent*>(kmem_alloc(sizeof(struct dirent), KM_SLEEPOK));
    memset(d, 0, sizeof *d);
    int error = 0;
    // In the root, emit_dots has brought the offset to at least 64 by now, so taking off the bias
    // cannot go below zero.
    auto off = static_cast<uint32_t>(l->uio->uio_offset - l->bias);
    while (!l->full && off < dep->file_size) {
        struct buf* bp = nullptr;
        error = dir_block(dep, off, 0, &bp, nullptr);
        if (error != 0) break;
        // The end of this block as a directory offset. It uses the buffer's real length, since a
        // block may be shorter than a cluster.
        const uint32_t end = (off & ~vol->cluster_mask) + static_cast<uint32_t>(bp->b_bcount);
        int r = 0;
        for (; r == 0 && !l->full && off < end; off += kDirEntry) r = list_entry(l, entry_at(bp, vol, off), off, &chk, d);
        brelse(bp, 0);
        if (r < 0) error = -r;
        if (r != 0) break;
    }
    kmem_free(d, sizeof(struct dirent));
    // A chain that ends before file_size is a normal end. The end is then reported if the offset
    // has reached file_size, or if the scan stopped for a reason other than a full buffer or an
    // error.
    if (error == E2BIG) error = 0;
    *eof = static_cast<uint64_t>(l->uio->uio_offset - l->bias) >= dep->file_size || (error == 0 && !l->full);
    return error;
}

// The working array was sized for the worst case; the caller is told only the number of cookies,
// so it gets a copy of exactly that size and owns it. After an error or an empty pass the null and
// 0 set by msdosfs_readdir stand. A caller that passes a_cookies must pass a_ncookies too.
void hand_cookies(struct listing* l, struct vop_readdir_args* ap, int error) {
    if (l->cookies == nullptr) return;
    if (error == 0 && l->ncookies > 0) {
        auto* exact = static_cast<int64_t*>(kmem_alloc(l->ncookies * sizeof(int64_t), KM_SLEEPOK));
        memcpy(exact, l->cookies, l->ncookies * sizeof(int64_t));
        *ap->a_cookies = exact;
        *ap->a_ncookies = static_cast<int>(l->ncookies);
    }
    kmem_free(l->cookies, l->maxcookies * sizeof(int64_t));
}

// Counts how many clusters after cn follow it directly on disk, so a transfer can take them in one
// go. The cap keeps the whole transfer within 64 KB: with 4096-byte clusters it is 16 - 1 = 15
// further ones. The end of the file makes pcbmap fail, which just ends the run.
int bmap_run(struct denode* dep, uint32_t cn, uint32_t first) {
    const struct msdosfs_volume* vol = dep->volume;
    uint32_t limit = 65536 / vol->cluster_bytes;
    limit = limit > 0 ? limit - 1 : 0;
    if (limit > vol->max_cluster - cn) limit = vol->max_cluster - cn;
    uint32_t run = 0;
    for (uint32_t prev = first; run < limit; run++) {
        uint32_t next = 0;
        if (pcbmap(dep, cn + run + 1, nullptr, &next, nullptr) != 0 || next != prev + 1) break;
        prev = next;
    }
    return static_cast<int>(run);
}

}  // namespace

extern "C" {

extern const struct vnodeopv_desc msdosfs_vnodeop_opv_desc = {&msdosfs_vnodeop_p, msdosfs_vnodeop_entries};
extern const struct vnodeopv_desc* const msdosfs_vnodeopv_descs[] = {&msdosfs_vnodeop_opv_desc, nullptr};

int msdosfs_close(void* v) {
    struct vnode* vp = static_cast<struct vop_close_args*>(v)->a_vp;
    struct denode* dep = VTODE(vp);
    fstrans_start(vp->v_mount, FSTRANS_SHARED);
    // The interlock is held while v_usecount is read. More than one reference means the vnode
    // stays in use after this close, so its pending times are brought up to date now.
    mutex_enter(vp->v_interlock);
    if (vp->v_usecount > 1) msdosfs_detimes(dep, nullptr, nullptr, nullptr, dep->volume->gmt_offset);
    mutex_exit(vp->v_interlock);
    fstrans_done(vp->v_mount);
    return 0;
}

int msdosfs_access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    struct vnode* vp = ap->a_vp;
    const struct denode* dep = VTODE(vp);
    const struct msdosfs_volume* vol = dep->volume;
    const int mode = ap->a_mode;
    // Only types whose contents live on this volume are refused on a read-only mount.
    if ((mode & VWRITE) && (vp->v_type == VREG || vp->v_type == VDIR || vp->v_type == VLNK) && rdonly(vp))
        return EROFS;
    const uint32_t fmode = mode_of(dep);
    kauth_action_t action = kauth_mode_to_action(static_cast<uint32_t>(mode));
    // Directories can always be searched as far as this flag goes; a file counts as executable if
    // its mode has any execute bit left after the mask.
    if (vp->v_type == VDIR || (fmode & 0111)) action |= KAUTH_VNODE_IS_EXEC;
    return kauth_authorize_vnode(ap->a_cred, action, vp, nullptr,
                                 genfs_can_access(vp->v_type, fmode, vol->uid, vol->gid, static_cast<mode_t>(mode),
                                                  ap->a_cred));
}

int msdosfs_getattr(void* v) {
    auto* ap = static_cast<struct vop_getattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct denode* dep = VTODE(vp);
    const struct msdosfs_volume* vol = dep->volume;
    struct vattr* vap = ap->a_vap;
    fstrans_start(vp->v_mount, FSTRANS_SHARED);
    // Turns pending access and change marks into real times first, so the values read below are
    // current.
    msdosfs_detimes(dep, nullptr, nullptr, nullptr, vol->gmt_offset);
    vattr_null(vap);
    vap->va_fsid = dep->dev;
    vap->va_fileid = fileid_of(dep);
    vap->va_mode = mode_of(dep);
    vap->va_uid = vol->uid;
    vap->va_gid = vol->gid;
    vap->va_nlink = 1;
    vap->va_rdev = 0;
    vap->va_size = static_cast<uint64_t>(vp->v_size);
    set_time(&vap->va_mtime, dep->modify_date, dep->modify_time, 0, vol->gmt_offset);
    // Access and creation times are reported only when long names are in use; otherwise the
    // modification time stands for all three. The access field has no time of day, so it is
    // converted with a time of 0.
    if (vol->flags & FATMNT_LONGNAME) {
        set_time(&vap->va_atime, dep->access_date, 0, 0, vol->gmt_offset);
        set_time(&vap->va_ctime, dep->create_date, dep->create_time, dep->create_hundredths, vol->gmt_offset);
    } else {
        vap->va_atime = vap->va_mtime;
        vap->va_ctime = vap->va_mtime;
    }
    vap->va_flags = 0;
    if ((dep->attributes & ATTR_ARCHIVE) == 0) {
        vap->va_mode |= SF_ARCHIVED;
        vap->va_flags |= SF_ARCHIVED;
    }
    vap->va_gen = 0;
    vap->va_blocksize = static_cast<int32_t>(vol->cluster_bytes);
    // Space is counted in whole clusters: 5000 bytes on 4096-byte clusters are reported as 8192.
    vap->va_bytes = (static_cast<uint64_t>(dep->file_size) + vol->cluster_mask) & ~static_cast<uint64_t>(vol->cluster_mask);
    vap->va_type = vp->v_type;
    fstrans_done(vp->v_mount);
    return 0;
}

// Directory attributes live nowhere a FAT volume keeps them: a request on
// a directory succeeds and changes nothing.
int msdosfs_setattr(void* v) {
    auto* ap = static_cast<struct vop_setattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct denode* dep = VTODE(vp);
    if (names_fixed_fields(ap->a_vap, dep->volume)) return EINVAL;
    if (is_dir(dep)) return 0;
    fstrans_start(vp->v_mount, FSTRANS_SHARED);
    bool changed = false;
    int error = apply_attributes(vp, ap->a_vap, ap->a_cred, &changed);
    if (error == 0 && changed) {
        VN_KNOTE(vp, NOTE_ATTRIB);
        // The entry is written synchronously, and only if something was set, so a request that
        // names no field costs no write.
        error = deupdat(dep, 1);
    }
    fstrans_done(vp->v_mount);
    return error;
}

int msdosfs_read(void* v) {
    auto* ap = static_cast<struct vop_read_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct denode* dep = VTODE(vp);
    struct uio* uio = ap->a_uio;
    if (uio->uio_resid == 0) return 0;
    if (uio->uio_offset < 0) return EINVAL;
    if (static_cast<uint64_t>(uio->uio_offset) >= dep->file_size) return 0;
    fstrans_start(vp->v_mount, FSTRANS_SHARED);
    int error = vp->v_type == VREG ? read_file(vp, dep, uio, ap->a_ioflag) : read_dir(dep, uio);
    if ((ap->a_ioflag & IO_SYNC) == IO_SYNC) error = deupdat(dep, 1);
    fstrans_done(vp->v_mount);
    return error;
}

int msdosfs_write(void* v) {
    auto* ap = static_cast<struct vop_write_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct denode* dep = VTODE(vp);
    struct uio* uio = ap->a_uio;
    if (vp->v_type == VDIR) return EISDIR;
    if (vp->v_type != VREG) panic("msdosfs_write(): bad file type");
    // The append position is taken here, under the vnode lock, and before the checks, so these
    // judge the real offset.
    if (ap->a_ioflag & IO_APPEND) uio->uio_offset = dep->file_size;
    if (uio->uio_offset < 0) return EINVAL;
    if (uio->uio_resid == 0) return 0;
    // Keeps the end of the write at or below 0xFFFFFFFF, the largest size the 32-bit field can
    // hold, which the casts in write_file and grow_file rely on. The first test keeps the
    // subtraction in the second from wrapping.
    if (uio->uio_resid > kMaxFileSize || static_cast<uint64_t>(uio->uio_offset) > kMaxFileSize - uio->uio_resid)
        return EFBIG;
    fstrans_start(vp->v_mount, FSTRANS_SHARED);
    const int error = write_file(vp, dep, uio, ap->a_ioflag, ap->a_cred);
    fstrans_done(vp->v_mount);
    return error;
}

int msdosfs_readdir(void* v) {
    auto* ap = static_cast<struct vop_readdir_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct denode* dep = VTODE(vp);
    struct uio* uio = ap->a_uio;
    if (ap->a_ncookies != nullptr) *ap->a_ncookies = 0;
    if (ap->a_cookies != nullptr) *ap->a_cookies = nullptr;
    if (vp->v_type != VDIR) return ENOTDIR;
    // Works on a multiple of the 32-byte entry size: a request for 100 bytes is treated as 96, and
    // the other 4 are added back to the residual before returning. Offsets must lie on an entry
    // boundary, since list_dir reads the entry found right there.
    const size_t count = uio->uio_resid & ~static_cast<size_t>(kDirEntry - 1);
    if (count < kDirEntry || uio->uio_offset < 0 || (uio->uio_offset & (kDirEntry - 1)) != 0) return EINVAL;
    const size_t lost = uio->uio_resid - count;
    uio->uio_resid = count;
    fstrans_start(vp->v_mount, FSTRANS_SHARED);
    struct listing l = {dep, uio, de_isroot(dep) ? kRootBias : 0, nullptr, 0, 0, false};
    if (ap->a_cookies != nullptr) {
        // The smallest record is 16 bytes, so count / 16 cookies are enough for any mix of names,
        // and a count of at least 32 makes the array hold two or more.
        l.maxcookies = count / 16;
        l.cookies = static_cast<int64_t*>(kmem_alloc(l.maxcookies * sizeof(int64_t), KM_SLEEPOK));
    }
    int error = l.bias != 0 ? emit_dots(&l) : 0;
    bool eof = false;
    if (error == 0) error = list_dir(&l, &eof);
    hand_cookies(&l, ap, error);
    uio->uio_resid += lost;
    if (ap->a_eofflag != nullptr) *ap->a_eofflag = eof ? 1 : 0;
    fstrans_done(vp->v_mount);
    return error;
}

int msdosfs_bmap(void* v) {
    auto* ap = static_cast<struct vop_bmap_args*>(v);
    struct denode* dep = VTODE(ap->a_vp);
    const struct msdosfs_volume* vol = dep->volume;
    if (ap->a_vpp != nullptr) *ap->a_vpp = vol->devvp;
    // A caller may want only the device vnode.
    if (ap->a_bnp == nullptr) return 0;
    if (ap->a_bn < 0 || ap->a_bn > 0xFFFFFFFFll) return EFBIG;
    const auto cn = static_cast<uint32_t>(ap->a_bn);
    int64_t sector = 0;
    uint32_t vcn = 0;
    // The block number is a cluster index within the file. The sector found is converted to
    // 512-byte units for the caller: with 4096-byte sectors the shift is 3, so sector 10 becomes
    // block 80.
    const int error = pcbmap(dep, cn, &sector, &vcn, nullptr);
    if (error != 0) return error;
    *ap->a_bnp = sector << (vol->sector_shift - 9);
    if (ap->a_runp != nullptr) *ap->a_runp = bmap_run(dep, cn, vcn);
    return 0;
}

int msdosfs_strategy(void* v) {
    auto* ap = static_cast<struct vop_strategy_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct buf* bp = ap->a_bp;
    struct denode* dep = VTODE(vp);
    if (vp->v_type == VBLK || vp->v_type == VCHR) panic("msdosfs_strategy: spec");
    // Equal numbers mean that the buffer has not been mapped to the device yet; one already mapped
    // goes straight down.
    if (bp->b_blkno == bp->b_lblkno) {
        int64_t sector = -1;
        int error = bp->b_lblkno < 0 ? EFBIG
                                     : pcbmap(dep, static_cast<uint32_t>(bp->b_lblkno), &sector, nullptr, nullptr);
        if (error == 0 && sector < 0) error = EIO;
        // A block that cannot be mapped is finished here with its error. The data is cleared so
        // that stale memory is not taken for file contents, and biodone wakes whoever waits for
        // the buffer, who would otherwise sleep on.
        if (error != 0) {
            bp->b_error = error;
            memset(bp->b_data, 0, static_cast<size_t>(bp->b_bcount));
            bp->b_resid = 0;
            biodone(bp);
            return error;
        }
        bp->b_blkno = sector << (dep->volume->sector_shift - 9);
    }
    return VOP_STRATEGY(dep->volume->devvp, bp);
}

// A waiting fsync also writes the FAT blocks (every copy) and FSInfo the
// file's clusters changed, left as delayed writes on the device: a power
// cut after it returns must not find the file's clusters free on disk.
int msdosfs_fsync(void* v) {
    auto* ap = static_cast<struct vop_fsync_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct denode* dep = VTODE(vp);
    const int flags = ap->a_flags;
    // The lazy form is still admitted while the mount is being suspended, when new shared entries
    // have to wait.
    fstrans_start(vp->v_mount, FSTRANS_LAZY);
    int error = vflushbuf(vp, flags);
    // The directory entry follows the data it describes and is left out if the data could not be
    // written. FSYNC_DATAONLY skips it.
    if (error == 0 && (flags & FSYNC_DATAONLY) == 0) error = deupdat(dep, (flags & FSYNC_WAIT) ? 1 : 0);
    if (error == 0 && (flags & FSYNC_WAIT) && !rdonly(vp)) {
        struct vnode* devvp = dep->volume->devvp;
        (void)vn_lock(devvp, LK_EXCLUSIVE | LK_RETRY);
        error = vflushbuf(devvp, FSYNC_WAIT);
        (void)VOP_UNLOCK(devvp);
    }
    // Comes last, so that the drive's cache is flushed with all the writes above already in it.
    if (error == 0 && (flags & FSYNC_CACHE)) {
        int value = 0;
        error = VOP_IOCTL(dep->devvp, DIOCCACHESYNC, &value, FWRITE, kauth_cred_get());
    }
    fstrans_done(vp->v_mount);
    return error;
}

int msdosfs_print(void* v) {
    const struct denode* dep = VTODE(static_cast<struct vop_print_args*>(v)->a_vp);
    const auto dev = static_cast<uint32_t>(dep->dev);
    printf("tag VT_MSDOSFS, startcluster %ld, dircluster %ld, diroffset %ld ", static_cast<long>(dep->start_cluster),
           static_cast<long>(dep->key.dk_dirclust), static_cast<long>(dep->key.dk_diroffset));
    printf(" dev %llu, %llu ", static_cast<unsigned long long>(devsw_major(dev)),
           static_cast<unsigned long long>(cn_minor(dev)));
    printf("\n");
    return 0;
}

int msdosfs_pathconf(void* v) {
    auto* ap = static_cast<struct vop_pathconf_args*>(v);
    const struct msdosfs_volume* vol = VTODE(ap->a_vp)->volume;
    register_t value;
    switch (ap->a_name) {
    case 1: value = 1; break;  // links
    // 12 is an 8.3 name with its dot.
    case 4: value = (vol->flags & FATMNT_SHORTNAME) ? 12 : WIN_MAXLEN; break;  // name length
    case 5: value = 1024; break;  // path length
    case 7: value = 1; break;     // ownership change restricted
    case 8: value = 1; break;     // no truncation
    case 10: value = 1; break;    // synchronous I/O
    // File sizes are stored in 32 bits.
    case 11: value = 32; break;   // file size bits
    default: return EINVAL;
    }
    *ap->a_retval = value;
    return 0;
}

int msdosfs_advlock(void* v) {
    struct denode* dep = VTODE(static_cast<struct vop_advlock_args*>(v)->a_vp);
    // Locks hang from the denode, so every open of the file shares one list; the size is needed
    // for ranges given relative to the end.
    return lf_advlock(v, &dep->lock_list, static_cast<off_t>(dep->file_size));
}

}  // extern "C"
