// Extended attributes of UFS1 file systems in backing files (ufs/ufs/extattr.h).
//
// Locking: ms_extattr.ea_lock, taken recursively by its owner, serialises all
// work on one mount's attributes and guards ea_list, ea_cred and ea_flags
// (ea_flags is also read without it by inactivation, which only needs a hint).
// Order: the target vnode, then ea_lock, then a backing vnode (shared for
// reads, exclusive for writes).  Only the on-the-fly creation of a backing
// file lets go of the target and ea_lock, and so looks the attribute up again.
// A target may itself be a backing file, so no vnode lock is waited for
// while ea_lock is held: a busy backing vnode is waited for with ea_lock
// let go, and the attribute looked up again (backing_lock); enabling opens
// a file and reads its header before ea_lock is taken; reading a namespace
// directory at start looks its files up without ea_lock.
//
// Backing files are outside input: the file header's slot size is bounded
// when the file is enabled and a slot's length before it is used.

#include "ufs/ufs/extattr.h"

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/extattr.h"
#include "sys/file.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "ufs/ffs/fs.h"
#include "ufs/ufs/inode.h"
#include "ufs/ufs/ufs_extern.h"
#include "ufs/ufs/ufsmount.h"

extern "C" {
int ufs_extattr_sync = 1;
}

namespace {

constexpr size_t kFileHeaderSize = sizeof(struct ufs_extattr_fileheader);
constexpr size_t kSlotHeaderSize = sizeof(struct ufs_extattr_header);
constexpr unsigned kDirChunk = 512;

// The kernel's own requests: every access check passes.
const kauth_cred_t kKernelCred = nullptr;

using uepm = struct ufs_extattr_per_mount;
using entry = struct ufs_extattr_entry;

uepm* per_mount(struct mount* mp) { return &VFSTOUFS(mp)->ms_extattr; }

const char* mount_name(struct mount* mp) { return mp->mnt_stat.f_mntonname; }

// Recursive (both): the mutex is taken on the first entry only, and let go on the last exit.
void uepm_lock(uepm* ea) NO_THREAD_SAFETY_ANALYSIS {
    if (mutex_owned(&ea->ea_lock)) {
        ea->ea_lockdepth++;
        return;
    }
    mutex_enter(&ea->ea_lock);
}

void uepm_unlock(uepm* ea) NO_THREAD_SAFETY_ANALYSIS {
    if (ea->ea_lockdepth != 0) {
        KASSERT(mutex_owned(&ea->ea_lock));
        ea->ea_lockdepth--;
        return;
    }
    mutex_exit(&ea->ea_lock);
}

// Scoped hold of ea_lock.
class uepm_guard {
public:
    explicit uepm_guard(uepm* ea) : ea_(ea) { uepm_lock(ea_); }
    ~uepm_guard() { uepm_unlock(ea_); }
    uepm_guard(const uepm_guard&) = delete;
    uepm_guard& operator=(const uepm_guard&) = delete;

private:
    uepm* ea_;
};

const char* namespace_prefix(int attrnamespace) {
    switch (attrnamespace) {
    case EXTATTR_NAMESPACE_USER:
        return "user";
    case EXTATTR_NAMESPACE_SYSTEM:
        return "system";
    default:
        return nullptr;
    }
}

const char* namespace_dir(int attrnamespace) {
    switch (attrnamespace) {
    case EXTATTR_NAMESPACE_USER:
        return UFS_EXTATTR_SUBDIR_USER;
    case EXTATTR_NAMESPACE_SYSTEM:
        return UFS_EXTATTR_SUBDIR_SYSTEM;
    default:
        return nullptr;
    }
}

// The permission check on the full name ("user.color"); the name space
// goes along so that the system one stays privileged whatever the name.
int internal_extattr_check_cred(struct vnode* vp, int attrnamespace, const char* name, kauth_cred_t cred,
                                int access) {
    const char* prefix = namespace_prefix(attrnamespace);
    if (prefix == nullptr) return EINVAL;
    char full[sizeof "system." + UFS_EXTATTR_MAXNAMELEN];
    const int n = kern::snprintf(full, sizeof full, "%s.%s", prefix, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof full) return EINVAL;
    return extattr_check_cred(vp, attrnamespace, full, cred, access);
}

// A name that can be both an entry's name and a file in a namespace
// directory: not empty, shorter than the entry's field, no '/', not "."
// or "..".  The on-the-fly creation builds a path from it.
bool usable_name(const char* name) {
    const size_t len = strlen(name);
    if (len == 0 || len >= UFS_EXTATTR_MAXNAMELEN) return false;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
    for (size_t i = 0; i < len; i++)
        if (name[i] == '/') return false;
    return true;
}

using attr_list = ilist<&entry::ee_entries>;

entry* ufs_extattr_find_attr(uepm* ea, int attrnamespace, const char* name) {
    for (entry* e : attr_list(ea->ea_list))
        if (e->ee_namespace == attrnamespace && strcmp(e->ee_name, name) == 0) return e;
    return nullptr;
}

void list_insert_head(uepm* ea, entry* e) { attr_list(ea->ea_list).insert_head(e); }

void list_remove(entry* e) { attr_list::remove(e); }

// Kernel-space transfer on a backing vnode the caller has locked.  Writes
// go straight to VOP_WRITE: the process's file-size limit is not the
// backing file's business.  *resid: bytes not moved.
int backing_io(enum uio_rw rw, struct vnode* bvp, void* buf, size_t len, uint64_t off, int ioflag,
               kauth_cred_t cred, size_t* resid) {
    struct iovec iov = {buf, len};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = static_cast<off_t>(off);
    uio.uio_resid = len;
    uio.uio_rw = rw;
    uio_setup_sysspace(&uio);
    const int error = rw == UIO_READ ? VOP_READ(bvp, &uio, ioflag | IO_NODELOCKED, cred)
                                     : VOP_WRITE(bvp, &uio, ioflag | IO_NODELOCKED, cred);
    *resid = uio.uio_resid;
    return error;
}

int sync_flag() { return ufs_extattr_sync ? IO_SYNC : 0; }

// Reads vp's slot header from the attribute's backing file (locked by the
// caller).  0 with *dataoff at the value, ENODATA when not set for this
// inode, ENXIO for a length beyond the slot.
int ufs_extattr_get_header(struct vnode* vp, entry* e, struct ufs_extattr_header* h, uint64_t* dataoff) {
    struct inode* ip = VTOI(vp);
    uepm* ea = per_mount(vp->v_mount);
    const uint64_t off = ufs_extattr_slot_offset(ip->i_number, e->ee_fileheader.fh_size);
    memset(h, 0, sizeof *h);
    size_t resid = 0;
    // Past the end of the file the slot was never written: zeros.
    const int error = backing_io(UIO_READ, e->ee_backing_vnode, h, sizeof *h, off, 0, ea->ea_cred, &resid);
    if (error != 0) return error;
    if (resid != 0) memset(reinterpret_cast<uint8_t*>(h) + (sizeof *h - resid), 0, resid);
    if ((h->sh_flags & UFS_EXTATTR_ATTR_FLAG_INUSE) == 0) return ENODATA;
    if (h->sh_gen != static_cast<uint32_t>(ip->i_gen)) {
        kern::printf("%s (%s): inode gen inconsistency (%u, %jd)\n", mount_name(vp->v_mount),
                     "ufs_extattr_get_header", static_cast<unsigned>(h->sh_gen), static_cast<intmax_t>(ip->i_gen));
        return ENODATA;
    }
    if (h->sh_len > e->ee_fileheader.fh_size) return ENXIO;
    *dataoff = off + kSlotHeaderSize;
    return 0;
}

// Writes a slot header; a short write is ENXIO.
int put_header(struct vnode* vp, entry* e, const struct ufs_extattr_header& h) {
    uepm* ea = per_mount(vp->v_mount);
    struct ufs_extattr_header copy = h;
    const uint64_t off = ufs_extattr_slot_offset(VTOI(vp)->i_number, e->ee_fileheader.fh_size);
    size_t resid = 0;
    const int error =
        backing_io(UIO_WRITE, e->ee_backing_vnode, &copy, sizeof copy, off, sync_flag(), ea->ea_cred, &resid);
    if (error != 0) return error;
    return resid != 0 ? ENXIO : 0;
}

// The backing vnode locked for the duration, unless it is the target
// itself, which the caller holds.  Its lock is not waited for under
// ea_lock: the thread holding it may be one whose target is that very
// backing file, waiting for ea_lock.  When the lock is busy, take() lets
// go of ea_lock until the lock could be had, takes ea_lock again and
// answers false: the entry may be gone and is to be looked up again.  A
// nested hold of ea_lock cannot be let go and waits as it is.
class backing_lock {
public:
    backing_lock() = default;
    ~backing_lock() {
        if (vp_ != nullptr) (void)VOP_UNLOCK(vp_);
    }
    backing_lock(const backing_lock&) = delete;
    backing_lock& operator=(const backing_lock&) = delete;

    bool take(uepm* ea, struct vnode* bvp, struct vnode* target, int flags) {
        KASSERT(vp_ == nullptr);
        if (bvp == target) return true;
        if (vn_lock(bvp, flags | LK_NOWAIT | LK_RETRY) != 0) {
            if (ea->ea_lockdepth == 0) return wait_unlocked(ea, bvp, flags);
            (void)vn_lock(bvp, flags | LK_RETRY);
        }
        vp_ = bvp;
        return true;
    }

private:
    static bool wait_unlocked(uepm* ea, struct vnode* bvp, int flags) {
        vref(bvp);
        uepm_unlock(ea);
        (void)vn_lock(bvp, flags | LK_RETRY);
        (void)VOP_UNLOCK(bvp);
        vrele(bvp);
        uepm_lock(ea);
        return false;
    }

    struct vnode* vp_ = nullptr;
};

// A backing file's header as read for enabling.  The read is made while
// the caller still holds the file's lock, before ea_lock, and judged only
// under ea_lock after the checks that come first: enabling then takes no
// vnode lock under ea_lock, so a thread that holds the file's lock and
// waits for ea_lock (an attribute call on that very file) cannot stall it.
struct header_read {
    struct ufs_extattr_fileheader fh{};
    int error = 0;
    size_t resid = 0;
};

// bvp locked by the caller.
void read_fileheader(struct vnode* bvp, kauth_cred_t cred, header_read* hr) {
    hr->error = backing_io(UIO_READ, bvp, &hr->fh, sizeof hr->fh, 0, 0, cred, &hr->resid);
}

// Enables an opened backing vnode (referenced, unlocked) under a name,
// with its header as read by read_fileheader; the caller closes it on
// failure.  ea_lock held.
int ufs_extattr_enable(struct ufs_mount_state* ump, int attrnamespace, const char* name, struct vnode* bvp,
                       const header_read& hr) {
    uepm* ea = &ump->ms_extattr;
    if ((ea->ea_flags & EA_STARTED) == 0) return EOPNOTSUPP;
    if (!usable_name(name)) return EINVAL;
    if (ufs_extattr_find_attr(ea, attrnamespace, name) != nullptr) return EEXIST;

    const struct ufs_extattr_fileheader& fh = hr.fh;
    if (hr.error != 0) return hr.error;
    if (hr.resid != 0) {
        kern::printf("ufs_extattr_enable: malformed attribute header\n");
        return EINVAL;
    }
    if (fh.fh_magic != UFS_EXTATTR_MAGIC) {
        kern::printf("ufs_extattr_enable: invalid attribute header magic\n");
        return EINVAL;
    }
    if (fh.fh_version != UFS_EXTATTR_VERSION) {
        kern::printf("ufs_extattr_enable: incorrect attribute header version\n");
        return EINVAL;
    }
    // Every inode number's slot must lie inside the largest file, or the
    // slot offsets would wrap.
    const struct fs* fs = ump->ms_fs;
    const uint64_t ninodes = uint64_t(fs->fs_ipg) * fs->fs_ncg;
    uint64_t span = 0;
    if (__builtin_mul_overflow(ninodes, kSlotHeaderSize + uint64_t(fh.fh_size), &span) ||
        span > ump->ms_maxfilesize - kFileHeaderSize) {
        kern::printf("ufs_extattr_enable: attribute header size %u too large\n", static_cast<unsigned>(fh.fh_size));
        return EINVAL;
    }

    auto* e = static_cast<entry*>(kmem_zalloc(sizeof(entry), KM_SLEEPOK));
    e->ee_fileheader = fh;
    e->ee_namespace = attrnamespace;
    strlcpy(e->ee_name, name, sizeof e->ee_name);
    e->ee_backing_vnode = bvp;
    list_insert_head(ea, e);
    return 0;
}

// ea_lock held.
int ufs_extattr_disable(uepm* ea, int attrnamespace, const char* name, kauth_cred_t cred) {
    entry* e = ufs_extattr_find_attr(ea, attrnamespace, name);
    if (e == nullptr) return ENODATA;
    list_remove(e);
    const int error = vn_close(e->ee_backing_vnode, FREAD | FWRITE, cred);
    kmem_free(e, sizeof *e);
    return error;
}

// vp locked on entry, unlocked on return; on success the entry holds its
// own reference and open.  ea_lock is taken here, only around the list and
// once vp's lock is let go: the enable command comes with vp locked, and a
// thread holding ea_lock may be waiting for vp (a value read through it).
int ufs_extattr_enable_with_open(struct ufs_mount_state* ump, struct vnode* vp, int attrnamespace,
                                 const char* name, struct lwp* l) {
    uepm* ea = &ump->ms_extattr;
    kauth_cred_t cred = l != nullptr ? l->l_cred : kauth_cred_get();
    int error = VOP_OPEN(vp, FREAD | FWRITE, cred);
    if (error != 0) {
        kern::printf("ufs_extattr_enable_with_open.VOP_OPEN(): failed with %d\n", error);
        (void)VOP_UNLOCK(vp);
        return error;
    }
    mutex_enter(vp->v_interlock);
    vp->v_writecount++;
    mutex_exit(vp->v_interlock);
    vref(vp);

    const bool usable = name != nullptr && name[0] != '\0' && vp->v_type == VREG;
    header_read hr;
    if (usable) read_fileheader(vp, cred, &hr);
    (void)VOP_UNLOCK(vp);

    if (!usable) {
        error = EINVAL;
    } else if ((ea->ea_flags & EA_INITIALIZED) == 0) {
        // Never started: no lock to take yet.
        error = EOPNOTSUPP;
    } else {
        uepm_guard g(ea);
        error = ufs_extattr_enable(ump, attrnamespace, name, vp, hr);
    }
    if (error != 0) (void)vn_close(vp, FREAD | FWRITE, cred);
    return error;
}

// One component looked up in dvp (locked) with the caller's credential:
// *vpp locked exclusively; dvp stays locked only with lockparent.
int ufs_extattr_lookup(struct vnode* dvp, bool lockparent, const char* name, struct vnode** vpp, struct lwp* l) {
    *vpp = nullptr;
    char* pn = static_cast<char*>(kmem_alloc(PNBUF_SIZE, KM_SLEEPOK));
    size_t len = strlen(name);
    if (len >= PNBUF_SIZE) {
        kern::printf("ufs_extattr_lookup: copystr failed\n");
        kmem_free(pn, PNBUF_SIZE);
        if (!lockparent) (void)VOP_UNLOCK(dvp);
        return ENAMETOOLONG;
    }
    memcpy(pn, name, len + 1);

    struct componentname cn{};
    cn.op = NL_OP_LOOKUP;
    cn.flags = NL_LAST;
    cn.cred = l != nullptr ? l->l_cred : kauth_cred_get();
    cn.name = pn;
    cn.namelen = len;
    struct vnode* vp = nullptr;
    int error = VOP_LOOKUP(dvp, &vp, &cn);
    kmem_free(pn, PNBUF_SIZE);
    if (error == 0 && vp != dvp) {
        error = vn_lock(vp, LK_EXCLUSIVE);
        if (error != 0) {
            vrele(vp);
            vp = nullptr;
        }
    }
    if (!lockparent) (void)VOP_UNLOCK(dvp);
    if (error != 0) return error;
    *vpp = vp;
    return 0;
}

// Enables every regular file of a namespace directory (locked) under its
// own name.  Runs without ea_lock: the lookups lock the directory's files,
// and a thread holding one of them may be waiting for ea_lock.
int ufs_extattr_iterate_directory(struct ufs_mount_state* ump, struct vnode* dvp, int attrnamespace,
                                  struct lwp* l) {
    if (dvp->v_type != VDIR) return ENOTDIR;
    kauth_cred_t cred = l != nullptr ? l->l_cred : kauth_cred_get();
    char* buf = static_cast<char*>(kmem_alloc(kDirChunk, KM_SLEEPOK));
    off_t offset = 0;
    int error = 0;
    for (;;) {
        struct iovec iov = {buf, kDirChunk};
        struct uio uio{};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = offset;
        uio.uio_resid = kDirChunk;
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        int eof = 0;
        error = VOP_READDIR(dvp, &uio, cred, &eof, nullptr, nullptr);
        if (error != 0) {
            kern::printf("ufs_extattr_iterate_directory: ufs_readdir %d\n", error);
            break;
        }
        const size_t got = kDirChunk - uio.uio_resid;
        // Nothing more, or no progress: the end.
        if (got == 0 || uio.uio_offset == offset) break;
        offset = uio.uio_offset;

        size_t pos = 0;
        while (pos + _DIRENT_MINSIZE(static_cast<struct dirent*>(nullptr)) <= got) {
            auto* dp = reinterpret_cast<struct dirent*>(buf + pos);
            const size_t reclen = dp->d_reclen;
            if (reclen == 0 || pos + reclen > got || _DIRENT_RECLEN(dp, dp->d_namlen) > reclen) break;
            pos += reclen;
            char name[MAXNAMLEN + 1];
            memcpy(name, dp->d_name, dp->d_namlen);
            name[dp->d_namlen] = '\0';
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;

            struct vnode* vp = nullptr;
            const int lerr = ufs_extattr_lookup(dvp, true, name, &vp, l);
            if (lerr == ENOENT) continue;
            if (lerr != 0) {
                kern::printf("ufs_extattr_iterate_directory: lookup %s %d\n", name, lerr);
                continue;
            }
            if (vp == dvp || vp->v_type != VREG) {
                if (vp == dvp)
                    vrele(vp);
                else
                    vput(vp);
                continue;
            }
            const int eerr = ufs_extattr_enable_with_open(ump, vp, attrnamespace, name, l);
            vrele(vp);
            if (eerr != 0)
                kern::printf("ufs_extattr_iterate_directory: enable %s %d\n", name, eerr);
            else if (boothowto & AB_VERBOSE)
                kern::printf("%s: EA %s loaded\n", mount_name(ump->ms_mount), name);
        }
        if (eof) break;
    }
    kmem_free(buf, kDirChunk);
    return error;
}

int ufs_extattr_start(struct mount* mp, struct lwp* l) {
    uepm* ea = per_mount(mp);
    if ((ea->ea_flags & EA_INITIALIZED) == 0) {
        // Two first starts at once must not both set up ea_lock.
        struct ufs_mount_state* ump = VFSTOUFS(mp);
        mutex_enter(&ump->ms_lock);
        if ((ea->ea_flags & EA_INITIALIZED) == 0) ufs_extattr_uepm_init(ea);
        mutex_exit(&ump->ms_lock);
    }
    uepm_guard g(ea);
    if (ea->ea_flags & EA_STARTED) return EBUSY;
    ea->ea_flags |= EA_STARTED;
    ea->ea_cred = l != nullptr ? l->l_cred : kauth_cred_get();
    kauth_cred_hold(ea->ea_cred);
    return 0;
}

// Creates the backing file of an attribute that has none, with the
// mount's stored credential (so it is the starter's, not the caller's, and
// readable by its owner only), and enables it.  Entered and left with the
// target vp locked and ea_lock held; both are let go meanwhile.  *ep: the
// entry, or null on failure.
void ufs_extattr_autocreate_attr(struct vnode* vp, int attrnamespace, const char* name, struct lwp* l,
                                 entry** ep) {
    *ep = nullptr;
    struct mount* mp = vp->v_mount;
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    uepm* ea = &ump->ms_extattr;
    const char* nsdir = namespace_dir(attrnamespace);
    if (nsdir == nullptr || !usable_name(name)) return;

    char* path = static_cast<char*>(kmem_alloc(PNBUF_SIZE, KM_SLEEPOK));
    // Looked up from the mount's own root, so that neither the caller's
    // root directory nor what is mounted on the way can place the file
    // elsewhere; the full path is for the messages.
    char* rel = static_cast<char*>(kmem_alloc(PNBUF_SIZE, KM_SLEEPOK));
    const int n = kern::snprintf(path, PNBUF_SIZE, "%s/%s/%s/%s", mount_name(mp), UFS_EXTATTR_FSROOTSUBDIR, nsdir,
                                 name);
    const int m = kern::snprintf(rel, PNBUF_SIZE, "%s/%s/%s", UFS_EXTATTR_FSROOTSUBDIR, nsdir, name);
    if (n < 0 || n >= PNBUF_SIZE || m < 0 || m >= PNBUF_SIZE) {
        kmem_free(rel, PNBUF_SIZE);
        kmem_free(path, PNBUF_SIZE);
        return;
    }

    kauth_cred_t cred = ea->ea_cred;
    kauth_cred_hold(cred);
    uepm_unlock(ea);
    (void)VOP_UNLOCK(vp);

    struct vnode* rvp = nullptr;
    int error = VFS_ROOT(mp, &rvp);
    struct vnode* bvp = nullptr;
    if (error == 0) {
        (void)VOP_UNLOCK(rvp);
        struct pathbuf* pb = pathbuf_create(rel);
        if (pb == nullptr) {
            error = ENOMEM;
        } else {
            struct namei_request nd{};
            nd.start_dir = rvp;
            nd.pathbuf = pb;
            nd.comp.cred = cred;
            error = vn_open(&nd, O_CREAT | O_EXCL | FREAD | FWRITE, 0600);
            if (error == 0) bvp = nd.result_vp;
            pathbuf_destroy(pb);
        }
        vrele(rvp);
    }

    // The new file's header is written and read back while it is still
    // locked from its creation, before the target and ea_lock are taken
    // again: no backing file's lock is waited for under ea_lock.
    int herror = 0;
    header_read hr;
    if (error == 0) {
        // A mount on the way would have put the file on another file system.
        if (bvp->v_mount != mp) herror = EXDEV;
        struct ufs_extattr_fileheader fh = {UFS_EXTATTR_MAGIC, UFS_EXTATTR_VERSION,
                                            static_cast<uint32_t>(ufs_extattr_autocreate)};
        size_t resid = 0;
        if (herror == 0) herror = backing_io(UIO_WRITE, bvp, &fh, sizeof fh, 0, sync_flag(), cred, &resid);
        if (herror == 0 && resid != 0) herror = EIO;
        if (herror == 0) read_fileheader(bvp, cred, &hr);
        (void)VOP_UNLOCK(bvp);
        if (herror != 0) (void)vn_close(bvp, FREAD | FWRITE, cred);
    }

    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    uepm_lock(ea);

    if (error == EEXIST) {
        *ep = ufs_extattr_find_attr(ea, attrnamespace, name);
    } else if (error == 0) {
        if (herror != 0) {
            kern::printf("%s: write uef header failed for %s, error = %d\n", mount_name(mp), path, herror);
        } else {
            error = ufs_extattr_enable(ump, attrnamespace, name, bvp, hr);
            if (error != 0) {
                kern::printf("%s: enable %s failed, error %d\n", mount_name(mp), path, error);
                // Closing locks the file: not under ea_lock.
                uepm_unlock(ea);
                (void)vn_close(bvp, FREAD | FWRITE, cred);
                uepm_lock(ea);
            } else {
                // The entry owns the vnode from here on.
                *ep = ufs_extattr_find_attr(ea, attrnamespace, name);
                if (*ep == nullptr)
                    kern::printf("%s: atttribute %s created but not found!\n", mount_name(mp), path);
                else
                    kern::printf("%s: EA backing store autocreated for %s\n", mount_name(mp), path);
            }
        }
    }
    kauth_cred_free(cred);
    kmem_free(rel, PNBUF_SIZE);
    kmem_free(path, PNBUF_SIZE);
}

// Clears vp's slot of one attribute.  ea_lock held; *let_go (if given)
// is set when it was let go meanwhile.
int ufs_extattr_rm(struct vnode* vp, int attrnamespace, const char* name, kauth_cred_t cred,
                   bool* let_go = nullptr) {
    uepm* ea = per_mount(vp->v_mount);
    if (vp->v_mount->mnt_flag & MNT_RDONLY) return EROFS;
    if (name == nullptr || name[0] == '\0') return EINVAL;
    int error = internal_extattr_check_cred(vp, attrnamespace, name, cred, VWRITE);
    if (error != 0) return error;
    entry* e;
    backing_lock bl;
    do {
        e = ufs_extattr_find_attr(ea, attrnamespace, name);
        if (e == nullptr) return ENODATA;
        if (bl.take(ea, e->ee_backing_vnode, vp, LK_EXCLUSIVE)) break;
        if (let_go != nullptr) *let_go = true;
    } while (true);
    struct ufs_extattr_header h;
    uint64_t dataoff = 0;
    error = ufs_extattr_get_header(vp, e, &h, &dataoff);
    if (error != 0) return error;
    h.sh_flags = 0;
    h.sh_len = 0;
    return put_header(vp, e, h);
}

}  // namespace

extern "C" {

void ufs_extattr_init(void) {}
void ufs_extattr_done(void) {}

void ufs_extattr_uepm_init(struct ufs_extattr_per_mount* ea) {
    attr_list(ea->ea_list).init();
    ea->ea_lockdepth = 0;
    ea->ea_cred = nullptr;
    mutex_init(&ea->ea_lock, MUTEX_DEFAULT, SPL_NONE);
    ea->ea_flags |= EA_INITIALIZED;
}

void ufs_extattr_uepm_destroy(struct ufs_extattr_per_mount* ea) {
    if ((ea->ea_flags & EA_INITIALIZED) == 0) panic("ufs_extattr_uepm_destroy: not initialized");
    if (ea->ea_flags & EA_STARTED) panic("ufs_extattr_uepm_destroy: called while still started");
    ea->ea_flags &= ~(EA_INITIALIZED | EA_STARTED);
    mutex_destroy(&ea->ea_lock);
}

int ufs_extattr_stop(struct mount* mp, struct lwp*) {
    uepm* ea = per_mount(mp);
    if ((ea->ea_flags & EA_INITIALIZED) == 0) return 0;
    uepm_guard g(ea);
    if ((ea->ea_flags & EA_STARTED) == 0) return 0;
    while (entry* e = attr_list(ea->ea_list).first()) {
        char name[UFS_EXTATTR_MAXNAMELEN];
        strlcpy(name, e->ee_name, sizeof name);
        (void)ufs_extattr_disable(ea, e->ee_namespace, name, ea->ea_cred);
    }
    ea->ea_flags &= ~EA_STARTED;
    kauth_cred_free(ea->ea_cred);
    ea->ea_cred = nullptr;
    return 0;
}

int ufs_extattr_autostart(struct mount* mp, struct lwp* l) {
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    struct vnode* rvp = nullptr;
    int error = VFS_ROOT(mp, &rvp);
    if (error != 0) {
        kern::printf("ufs_extattr_autostart.VFS_ROOT() returned %d\n", error);
        return error;
    }
    struct vnode* attr_dvp = nullptr;
    error = ufs_extattr_lookup(rvp, false, UFS_EXTATTR_FSROOTSUBDIR, &attr_dvp, l);
    if (error != 0) {
        vrele(rvp);
        return error;
    }
    if (attr_dvp == rvp) {
        vrele(attr_dvp);
        vrele(rvp);
        return EINVAL;
    }
    vrele(rvp);
    if (attr_dvp->v_type != VDIR) {
        kern::printf("ufs_extattr_autostart: %s != VDIR\n", UFS_EXTATTR_FSROOTSUBDIR);
        vput(attr_dvp);
        return 0;
    }
    error = ufs_extattr_start(mp, l);
    if (error != 0) {
        kern::printf("ufs_extattr_autostart: ufs_extattr_start failed (%d)\n", error);
        vput(attr_dvp);
        return error;
    }

    static const struct {
        const char* dir;
        int ns;
    } kDirs[] = {{UFS_EXTATTR_SUBDIR_SYSTEM, EXTATTR_NAMESPACE_SYSTEM}, {UFS_EXTATTR_SUBDIR_USER, EXTATTR_NAMESPACE_USER}};
    for (const auto& d : kDirs) {
        struct vnode* sub = nullptr;
        if (ufs_extattr_lookup(attr_dvp, true, d.dir, &sub, l) != 0) continue;
        if (sub == attr_dvp) {
            vrele(sub);
            continue;
        }
        const int ierr = ufs_extattr_iterate_directory(ump, sub, d.ns, l);
        if (ierr != 0) kern::printf("ufs_extattr_iterate_directory returned %d\n", ierr);
        vput(sub);
    }
    vput(attr_dvp);
    return 0;
}

int ufs_extattrctl(struct mount* mp, int cmd, struct vnode* vp, int attrnamespace, const char* name) {
    struct lwp* l = curlwp;
    struct ufs_mount_state* ump = VFSTOUFS(mp);
    int error = kauth_authorize_system(kauth_cred_get(), KAUTH_SYSTEM_FS_EXTATTR, 0, mp, nullptr, nullptr);
    if (error != 0) {
        if (vp != nullptr) (void)VOP_UNLOCK(vp);
        return error;
    }
    switch (cmd) {
    case UFS_EXTATTR_CMD_START:
    case UFS_EXTATTR_CMD_STOP:
        if (vp != nullptr || name != nullptr) {
            if (vp != nullptr) (void)VOP_UNLOCK(vp);
            return EINVAL;
        }
        if (cmd == UFS_EXTATTR_CMD_START) return ufs_extattr_autostart(mp, l);
        (void)ufs_extattr_stop(mp, l);
        return 0;
    case UFS_EXTATTR_CMD_ENABLE: {
        if (vp == nullptr || name == nullptr) {
            if (vp != nullptr) (void)VOP_UNLOCK(vp);
            return EINVAL;
        }
        return ufs_extattr_enable_with_open(ump, vp, attrnamespace, name, l);
    }
    case UFS_EXTATTR_CMD_DISABLE: {
        if (vp != nullptr || name == nullptr) {
            if (vp != nullptr) (void)VOP_UNLOCK(vp);
            return EINVAL;
        }
        if (name[0] == '\0') return EINVAL;
        uepm* ea = &ump->ms_extattr;
        if ((ea->ea_flags & EA_INITIALIZED) == 0) return ENODATA;
        uepm_guard g(ea);
        return ufs_extattr_disable(ea, attrnamespace, name, kauth_cred_get());
    }
    default:
        if (vp != nullptr) (void)VOP_UNLOCK(vp);
        return EINVAL;
    }
}

int ufs_getextattr(void* v) {
    auto* ap = static_cast<struct vop_getextattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    uepm* ea = per_mount(vp->v_mount);
    if ((ea->ea_flags & EA_STARTED) == 0) return EOPNOTSUPP;
    uepm_guard g(ea);
    if ((ea->ea_flags & EA_STARTED) == 0) return EOPNOTSUPP;

    const char* name = ap->a_name;
    struct uio* uio = ap->a_uio;
    if (name == nullptr || name[0] == '\0') return EINVAL;
    int error = internal_extattr_check_cred(vp, ap->a_attrnamespace, name, ap->a_cred, VREAD);
    if (error != 0) return error;
    entry* e;
    backing_lock bl;
    do {
        e = ufs_extattr_find_attr(ea, ap->a_attrnamespace, name);
        if (e == nullptr) return ENODATA;
        if (uio != nullptr && uio->uio_offset != 0) return ENXIO;
    } while (!bl.take(ea, e->ee_backing_vnode, vp, LK_SHARED));
    struct ufs_extattr_header h;
    uint64_t dataoff = 0;
    error = ufs_extattr_get_header(vp, e, &h, &dataoff);
    if (error != 0) return error;
    if (ap->a_size != nullptr) *ap->a_size = h.sh_len;
    if (uio != nullptr) {
        // Read at most the value; the residual then drops by the bytes read.
        const size_t extra = uio->uio_resid > h.sh_len ? uio->uio_resid - h.sh_len : 0;
        uio->uio_resid -= extra;
        uio->uio_offset = static_cast<off_t>(dataoff);
        error = VOP_READ(e->ee_backing_vnode, uio, IO_NODELOCKED, ea->ea_cred);
        uio->uio_offset = 0;
        uio->uio_resid += extra;
    }
    return error;
}

int ufs_setextattr(void* v) {
    auto* ap = static_cast<struct vop_setextattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct mount* mp = vp->v_mount;
    uepm* ea = per_mount(mp);
    if ((ea->ea_flags & EA_STARTED) == 0) return EOPNOTSUPP;
    uepm_guard g(ea);
    if ((ea->ea_flags & EA_STARTED) == 0) return EOPNOTSUPP;

    const char* name = ap->a_name;
    struct uio* uio = ap->a_uio;
    if (uio == nullptr) return EINVAL;
    if (mp->mnt_flag & MNT_RDONLY) return EROFS;
    if (name == nullptr || name[0] == '\0') return EINVAL;
    int error = internal_extattr_check_cred(vp, ap->a_attrnamespace, name, ap->a_cred, VWRITE);
    if (error != 0) return error;
    // Names that cannot be a file of a namespace directory never get one.
    if (!usable_name(name)) return EINVAL;

    entry* e = ufs_extattr_find_attr(ea, ap->a_attrnamespace, name);
    if (e == nullptr) {
        ufs_extattr_autocreate_attr(vp, ap->a_attrnamespace, name, curlwp, &e);
        if (e == nullptr) return ENODATA;
        // The target was let go meanwhile: it may have been reclaimed.
        if (vp->v_data == nullptr) return ENOENT;
    }
    backing_lock bl;
    for (;;) {
        if (uio->uio_offset != 0 || uio->uio_resid > e->ee_fileheader.fh_size) return ENXIO;
        if (bl.take(ea, e->ee_backing_vnode, vp, LK_EXCLUSIVE)) break;
        // Disabled meanwhile: as if it had never been enabled.
        e = ufs_extattr_find_attr(ea, ap->a_attrnamespace, name);
        if (e == nullptr) return ENODATA;
    }
    struct ufs_extattr_header h = {UFS_EXTATTR_ATTR_FLAG_INUSE, static_cast<uint32_t>(uio->uio_resid),
                                   static_cast<uint32_t>(VTOI(vp)->i_gen)};
    error = put_header(vp, e, h);
    if (error == 0) {
        uio->uio_offset =
            static_cast<off_t>(ufs_extattr_slot_offset(VTOI(vp)->i_number, e->ee_fileheader.fh_size) + kSlotHeaderSize);
        error = VOP_WRITE(e->ee_backing_vnode, uio, IO_NODELOCKED | sync_flag(), ea->ea_cred);
    }
    uio->uio_offset = 0;
    return error;
}

int ufs_listextattr(void* v) {
    auto* ap = static_cast<struct vop_listextattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    uepm* ea = per_mount(vp->v_mount);
    if ((ea->ea_flags & EA_STARTED) == 0) return EOPNOTSUPP;
    uepm_guard g(ea);
    if ((ea->ea_flags & EA_STARTED) == 0) return EOPNOTSUPP;

    struct uio* uio = ap->a_uio;
    int error = internal_extattr_check_cred(vp, ap->a_attrnamespace, "", ap->a_cred, VREAD);
    if (error != 0) return error;

    // First which attributes the inode has, then their names: the first
    // pass starts over whenever ea_lock had to be let go, the second does
    // not let go of it, so nothing is copied twice.
    entry** set = nullptr;
    size_t cap = 0;
    size_t nset = 0;
    for (;;) {
        size_t count = 0;
        for (entry* e : attr_list(ea->ea_list))
            if (e->ee_namespace == ap->a_attrnamespace) count++;
        if (count > cap) {
            if (set != nullptr) kmem_free(set, cap * sizeof(entry*));
            cap = count;
            set = static_cast<entry**>(kmem_alloc(cap * sizeof(entry*), KM_SLEEPOK));
        }
        nset = 0;
        bool again = false;
        for (entry* e : attr_list(ea->ea_list)) {
            if (e->ee_namespace != ap->a_attrnamespace) continue;
            backing_lock bl;
            if (!bl.take(ea, e->ee_backing_vnode, vp, LK_SHARED)) {
                again = true;
                break;
            }
            struct ufs_extattr_header h;
            uint64_t dataoff = 0;
            error = ufs_extattr_get_header(vp, e, &h, &dataoff);
            if (error == ENODATA) {
                error = 0;
                continue;
            }
            if (error != 0) break;
            set[nset++] = e;
        }
        if (!again || error != 0) break;
    }

    size_t total = 0;
    for (size_t i = 0; i < nset && error == 0; i++) {
        entry* e = set[i];
        const size_t len = strlen(e->ee_name);
        total += len + 1;
        if (uio == nullptr) continue;
        if (ap->a_flag & EXTATTR_LIST_LENPREFIX) {
            uint8_t n = static_cast<uint8_t>(len);
            error = uiomove(&n, 1, uio);
            if (error == 0) error = uiomove(e->ee_name, len, uio);
        } else {
            error = uiomove(e->ee_name, len + 1, uio);
        }
    }
    if (set != nullptr) kmem_free(set, cap * sizeof(entry*));
    if (uio != nullptr) uio->uio_offset = 0;
    if (error == 0 && ap->a_size != nullptr) *ap->a_size = total;
    return error;
}

int ufs_deleteextattr(void* v) {
    auto* ap = static_cast<struct vop_deleteextattr_args*>(v);
    struct vnode* vp = ap->a_vp;
    uepm* ea = per_mount(vp->v_mount);
    if ((ea->ea_flags & EA_STARTED) == 0) return EOPNOTSUPP;
    uepm_guard g(ea);
    if ((ea->ea_flags & EA_STARTED) == 0) return EOPNOTSUPP;
    return ufs_extattr_rm(vp, ap->a_attrnamespace, ap->a_name, ap->a_cred);
}

void ufs_extattr_vnode_inactive(struct vnode* vp, struct lwp*) {
    uepm* ea = per_mount(vp->v_mount);
    if ((ea->ea_flags & (EA_INITIALIZED | EA_STARTED)) != (EA_INITIALIZED | EA_STARTED)) return;
    uepm_guard g(ea);
    if ((ea->ea_flags & EA_STARTED) == 0) return;
    // Clearing may let go of ea_lock, and the list may change meanwhile:
    // then start over (slots already cleared answer ENODATA).
    char name[UFS_EXTATTR_MAXNAMELEN];
    for (entry* e = attr_list(ea->ea_list).first(); e != nullptr;) {
        const int ns = e->ee_namespace;
        strlcpy(name, e->ee_name, sizeof name);
        bool let_go = false;
        (void)ufs_extattr_rm(vp, ns, name, kKernelCred, &let_go);
        e = let_go ? attr_list(ea->ea_list).first() : attr_list::next(e);
    }
}

}  // extern "C"
