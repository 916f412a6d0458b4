// Vnode file operations: opening a path into a locked vnode, the fileops
// of descriptors that name vnodes, and the kernel's own vnode I/O,
// directory reading, locking with retry, exec-time marking and
// extended-attribute access (sys/vnode.h, sys/file.h).

#include <machine/atomic.h>

#include "kern/kern_sig_standin.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/lwp.h"
#include "sys/mman.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "uvm/uvm_device.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_readahead.h"
#include "uvm/uvm_vnode.h"
#include "vfs/vfs_internal.h"
#include "dev/mm.h"

namespace {

constexpr int kSIGXFSZ = 25;
// Upper bound on the buffer of one directory read; vn_readdir cuts larger requests down to this
// instead of refusing them.
constexpr unsigned int kReaddirMax = 65536;

int vn_read(struct file* fp, off_t* offset, struct uio* uio, kauth_cred_t cred, int flags);
int vn_write(struct file* fp, off_t* offset, struct uio* uio, kauth_cred_t cred, int flags);
int vn_ioctl(struct file* fp, unsigned long com, void* data);
int vn_fcntl(struct file* fp, unsigned int com, void* data);
int vn_poll(struct file* fp, int events);
int vn_statfile(struct file* fp, struct stat* sb);
int vn_closefile(struct file* fp);
int vn_kqfilter(struct file* fp, struct knote* kn);
int vn_mmap(struct file* fp, off_t* offp, size_t size, vm_prot_t prot, int* flagsp, int* advicep,
            struct uvm_object** uobjp, vm_prot_t* maxprotp);

struct vnode* file_vnode(struct file* fp) { return static_cast<struct vnode*>(fp->f_vnode); }

// A write to a regular file must end within the process's file-size
// limit; past it the process gets SIGXFSZ and nothing is written.
int vn_fsizechk(struct vnode* vp, const struct uio* uio, int ioflag, struct proc* p) {
    // Only regular files have a size limit to respect; devices, fifos and processes without limits
    // pass at once.
    if (vp->v_type != VREG || p == nullptr || p->p_limit == nullptr) return 0;
    const uint64_t start = static_cast<uint64_t>((ioflag & IO_APPEND) ? vp->v_size : uio->uio_offset);
    const rlim_t limit = p->p_limit->pl_rlimit[RLIMIT_FSIZE].rlim_cur;
    // Testing the length first keeps the subtraction from wrapping. With a limit of 1000 and an
    // offset of 900, 100 bytes pass (900 <= 900), while 101 fail (900 <= 899 is false).
    if (uio->uio_resid <= limit && start <= limit - uio->uio_resid) return 0;
    // psignal needs proc_lock held.
    mutex_enter(proc_lock);
    psignal(p, kSIGXFSZ);
    mutex_exit(proc_lock);
    return EFBIG;
}

// Page accounting moves a vnode's pages from file to executable once.
void vn_account_exec(struct vnode* vp) REQUIRES(*vp->v_interlock) {
    const auto npages = static_cast<unsigned int>(vp->v_uobj.uo_npages);
    // Negating an unsigned count relies on modular arithmetic: adding -3 wraps around and lowers
    // the counter by 3.
    atomic_add_uint(&uvmexp.file_pages, -npages);
    atomic_add_uint(&uvmexp.exec_pages, npages);
}

int vn_read(struct file* fp, off_t* offset, struct uio* uio, kauth_cred_t cred, int flags) {
    struct vnode* vp = file_vnode(fp);
    int ioflag = IO_ADV_ENCODE(static_cast<int>(fp->f_advice));
    if (fp->f_flag & FNONBLOCK) ioflag |= IO_NDELAY;
    // Reads become synchronous only when both flags are set; either one alone leaves the read as
    // it is.
    if ((fp->f_flag & (FFSYNC | FRSYNC)) == (FFSYNC | FRSYNC)) ioflag |= IO_SYNC;
    if (fp->f_flag & FALTIO) ioflag |= IO_ALTSEMANTICS;
    if (fp->f_flag & FDIRECT) ioflag |= IO_DIRECT;

    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    uio->uio_offset = *offset;
    // Saved because VOP_READ lowers uio_resid as it copies; the difference afterwards is the
    // number of bytes moved.
    const size_t count = uio->uio_resid;
    const int error = VOP_READ(vp, uio, ioflag, cred);
    // Runs even when the read failed, so bytes transferred before an error still advance the
    // offset. Without the flag the caller's offset stays untouched, as a positioned read needs.
    if (flags & FILEIO_ADVANCE_OFFSET) *offset += static_cast<off_t>(count - uio->uio_resid);
    (void)VOP_UNLOCK(vp);
    return error;
}

int vn_write(struct file* fp, off_t* offset, struct uio* uio, kauth_cred_t cred, int flags) {
    struct vnode* vp = file_vnode(fp);
    int ioflag = IO_ADV_ENCODE(static_cast<int>(fp->f_advice)) | IO_UNIT;
    // Append mode matters only for regular files; for other types the flag is ignored and the
    // normal offset rule below applies.
    if (vp->v_type == VREG && (fp->f_flag & FAPPEND)) ioflag |= IO_APPEND;
    if (fp->f_flag & FNONBLOCK) ioflag |= IO_NDELAY;
    // Full synchrony, from the descriptor or from the mount, wins over FDSYNC, so at most one of
    // the two sync flags is passed down.
    if ((fp->f_flag & FFSYNC) || (vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_SYNCHRONOUS)))
        ioflag |= IO_SYNC;
    else if (fp->f_flag & FDSYNC)
        ioflag |= IO_DSYNC;
    if (fp->f_flag & FALTIO) ioflag |= IO_ALTSEMANTICS;
    if (fp->f_flag & FDIRECT) ioflag |= IO_DIRECT;

    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    uio->uio_offset = *offset;
    const size_t count = uio->uio_resid;
    // Must follow vn_lock and the setting of uio_offset, as the check reads both the file size and
    // the offset. On failure VOP_WRITE is skipped and uio_resid still equals count, so the offset
    // does not advance.
    int error = vn_fsizechk(vp, uio, ioflag, curlwp->l_proc);
    if (error == 0) error = VOP_WRITE(vp, uio, ioflag, cred);
    if (flags & FILEIO_ADVANCE_OFFSET) {
        // An append moved the transfer to the end of the file; an empty
        // one wrote nothing there and must not move the offset.
        if (ioflag & IO_APPEND) {
            if (count != 0) *offset = uio->uio_offset;
        } else {
            *offset += static_cast<off_t>(count - uio->uio_resid);
        }
    }
    (void)VOP_UNLOCK(vp);
    return error;
}

int vn_statfile(struct file* fp, struct stat* sb) {
    struct vnode* vp = file_vnode(fp);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = vn_stat(vp, sb);
    (void)VOP_UNLOCK(vp);
    return error;
}

// The descriptor's open flags go along so that vn_close can undo the write count taken at open.
int vn_closefile(struct file* fp) {
    return vn_close(file_vnode(fp), static_cast<int>(fp->f_flag), fp->f_cred);
}

int vn_ioctl(struct file* fp, unsigned long com, void* data) {
    struct vnode* vp = file_vnode(fp);
    switch (vp->v_type) {
    case VREG:
    case VDIR:
        // Bytes left between the descriptor's offset and the end of the file: size 100 at offset
        // 40 gives 60.
        if (com == FIONREAD) {
            struct vattr va;
            (void)vn_lock(vp, LK_SHARED | LK_RETRY);
            const int error = VOP_GETATTR(vp, &va, kauth_cred_get());
            (void)VOP_UNLOCK(vp);
            if (error != 0) return error;
            *static_cast<int*>(data) = static_cast<int>(static_cast<off_t>(va.va_size) - fp->f_offset);
            return 0;
        }
        if (com == FIONWRITE || com == FIONSPACE) {
            *static_cast<int*>(data) = 0;
            return 0;
        }
        if (com == FIOGETBMAP) {
            auto* block = static_cast<int64_t*>(data);
            // The caller's integer is both input (logical block) and output (the block VOP_BMAP
            // finds), so a negative request is rejected before it is overwritten.
            if (*block < 0) return EINVAL;
            return VOP_BMAP(vp, *block, nullptr, block, nullptr);
        }
        if (com == OFIOGETBMAP) {
            auto* block = static_cast<int32_t*>(data);
            if (*block < 0) return EINVAL;
            // The older command carries a 32-bit block number, so the lookup runs on a 64-bit
            // local and the result is narrowed on the way back.
            int64_t bn = *block;
            const int error = VOP_BMAP(vp, bn, nullptr, &bn, nullptr);
            *block = static_cast<int32_t>(bn);
            return error;
        }
        // Accepted with no work here: vn_read and vn_write take non-blocking mode from f_flag on
        // each call. Other commands on files and directories go on to the file system.
        if (com == FIONBIO || com == FIOASYNC) return 0;
        [[fallthrough]];
    case VFIFO:
    case VCHR:
    case VBLK: {
        const int error = VOP_IOCTL(vp, com, data, static_cast<int>(fp->f_flag), kauth_cred_get());
        if (error == 0 && com == TIOCSCTTY) {
            // The session keeps its own reference to its terminal's vnode, taken before the
            // pointer is published under proc_lock.
            vref(vp);
            mutex_enter(proc_lock);
            struct session* sess = curlwp->l_proc->p_pgrp->pg_session;
            struct vnode* ovp = sess->s_ttyvp;
            sess->s_ttyvp = vp;
            mutex_exit(proc_lock);
            // The old terminal's reference is dropped only after proc_lock is released, because
            // vrele may sleep. If the same terminal is set again, this balances the extra vref
            // above.
            if (ovp != nullptr) vrele(ovp);
        }
        return error;
    }
    default:
        return EPASSTHROUGH;
    }
}

int vn_fcntl(struct file* fp, unsigned int com, void* data) {
    return VOP_FCNTL(file_vnode(fp), com, data, static_cast<int>(fp->f_flag), kauth_cred_get());
}

int vn_poll(struct file* fp, int events) { return VOP_POLL(file_vnode(fp), events); }

int vn_kqfilter(struct file* fp, struct knote* kn) { return VOP_KQFILTER(file_vnode(fp), kn); }

// Turns a descriptor into the object to map and the highest protection the mapping may ever have.
// The output arguments uobjp, maxprotp and flagsp are the caller's results; an error return leaves
// no reference behind.
int vn_mmap(struct file* fp, off_t* offp, size_t size, vm_prot_t prot, int* flagsp, int* advicep,
            struct uvm_object** uobjp, vm_prot_t* maxprotp) {
    struct vnode* vp = file_vnode(fp);
    const off_t off = *offp;
    int flags = *flagsp;

    if (vp->v_type != VREG && vp->v_type != VCHR && vp->v_type != VBLK) return ENODEV;
    if (vp->v_type != VCHR) {
        if (off < 0) return EINVAL;
        // The first test catches wraparound, the second an end beyond what off_t can hold. With
        // 64-bit sizes, offset 4096 plus size 2^64 - 4096 wraps to 0, which is below 4096, so
        // EOVERFLOW.
        if (static_cast<uint64_t>(off) + size < static_cast<uint64_t>(off) ||
            static_cast<uint64_t>(off) + size > static_cast<uint64_t>(INT64_MAX))
            return EOVERFLOW;
    }
    // The zero device has no object of its own: a null object tells the caller to use anonymous
    // memory, and no vnode reference is taken.
    if (vp->v_type == VCHR && spec_node_getrdev(vp) == zerodev) {
        *uobjp = nullptr;
        *maxprotp = VM_PROT_ALL;
        return 0;
    }

    // A request naming neither kind gets a default by type: shared for character devices, private
    // for the rest.
    if ((flags & (MAP_SHARED | MAP_PRIVATE)) == 0) flags |= (vp->v_type == VCHR) ? MAP_SHARED : MAP_PRIVATE;
    // A private mapping of a character device is turned into a shared one, so it must also pass
    // the write checks for shared mappings below.
    if (vp->v_type == VCHR && (flags & MAP_PRIVATE)) flags = (flags & ~MAP_PRIVATE) | MAP_SHARED;

    vm_prot_t maxprot = VM_PROT_EXECUTE;
    if (fp->f_flag & FREAD)
        maxprot |= VM_PROT_READ;
    else if (prot & VM_PROT_READ)
        return EACCES;

    if (flags & MAP_SHARED) {
        // A shared mapping writes to the file itself, so write permission depends on how the
        // descriptor was opened and on the file's flags.
        if (fp->f_flag & FWRITE) {
            struct vattr va;
            (void)vn_lock(vp, LK_SHARED | LK_RETRY);
            const int error = VOP_GETATTR(vp, &va, kauth_cred_get());
            (void)VOP_UNLOCK(vp);
            if (error != 0) return error;
            // Writes through the mapping would bypass these flags.
            if (va.va_flags & (SF_SNAPSHOT | SF_IMMUTABLE | SF_APPEND | UF_IMMUTABLE | UF_APPEND)) {
                // A read-only request on such a file still succeeds, but maxprot stays without
                // write, so the mapping cannot be made writable later.
                if (prot & VM_PROT_WRITE) return EPERM;
            } else {
                maxprot |= VM_PROT_WRITE;
            }
        } else if (prot & VM_PROT_WRITE) {
            return EACCES;
        }
    } else {
        // Private writes go to copies of the pages and never reach the file, so a descriptor
        // opened only for reading is enough.
        maxprot |= VM_PROT_WRITE;
    }

    if ((prot & VM_PROT_EXECUTE) && vp->v_mount != nullptr && (vp->v_mount->mnt_flag & MNT_NOEXEC)) return EACCES;

    struct uvm_object* uobj;
    if (vp->v_type != VCHR) {
        const int error = VOP_MMAP(vp, prot, kauth_cred_get());
        if (error != 0) return error;
        // This reference belongs to the mapping. It is taken after the last check that can fail on
        // this path, so no error return has to release it.
        vref(vp);
        uobj = &vp->v_uobj;
        if (prot & VM_PROT_EXECUTE) vn_markexec(vp);
    } else {
        vm_prot_t p = maxprot;
        if (flags & MAP_PRIVATE) p &= ~VM_PROT_WRITE;
        const dev_t dev = spec_node_getrdev(vp);
        while ((uobj = udv_attach(dev, p, off, size)) == nullptr) {
            if (p == 0) return EINVAL;
            p--;
        }
        maxprot = p;
        *advicep = UVM_ADV_RANDOM;
    }

    const bool needwritemap = (flags & MAP_SHARED) && (maxprot & VM_PROT_WRITE);
    // Taking the exclusive lock only when a flag is missing keeps repeated mappings of one file
    // cheap. A first read-only mapping sets VV_MAPPED; a later writable shared one comes back to
    // add VI_WRMAP.
    if (!(vp->v_vflag & VV_MAPPED) || (needwritemap && !vn_iflag_isset(vp, VI_WRMAP))) {
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        vp->v_vflag |= VV_MAPPED;
        if (needwritemap) {
            // Two locks are in play: v_vflag changes under the vnode lock, v_iflag under the
            // interlock.
            mutex_enter(vp->v_interlock);
            vp->v_iflag |= VI_WRMAP;
            mutex_exit(vp->v_interlock);
        }
        (void)VOP_UNLOCK(vp);
    }

    *uobjp = uobj;
    *maxprotp = maxprot;
    *flagsp = flags;
    return 0;
}

}  // namespace

extern "C" {

// Entries are matched by position, so their order must follow the member order of struct fileops.
const struct fileops vnops = {
    vn_read, vn_write, vn_ioctl, vn_fcntl, vn_poll, vn_statfile, vn_closefile, vn_kqfilter, fnullop_restart, vn_mmap,
};

// Optional; vn_readdir calls it when a directory read returns nothing. A hook that has a further
// layer to read stores another vnode through vpp, which makes vn_readdir read again.
int (*vn_union_readdir_hook)(struct vnode** vpp, struct file* fp, struct lwp* l);

int vn_lock(struct vnode* vp, int flags) {
    int error = VOP_LOCK(vp, flags);
    // Reclaimed meanwhile: the vnode now has the dead operations, whose
    // lock with LK_RETRY succeeds.
    if (error == ENOENT && (flags & LK_RETRY)) error = VOP_LOCK(vp, flags);
    return error;
}

// Refuses writing while the file is running as program text. VI_EXECMAP alone, as left by an
// executable mapping, does not block writers.
int vn_writechk(struct vnode* vp) { return vn_iflag_isset(vp, VI_TEXT) ? ETXTBSY : 0; }

// True if at least one of the given flags is set. Takes the interlock itself, so it must not be
// called with the interlock held.
bool vn_iflag_isset(struct vnode* vp, int flags) {
    mutex_guard g(vp->v_interlock);
    return (vp->v_iflag & flags) != 0;
}

int vn_openchk(struct vnode* vp, kauth_cred_t cred, int fflags) {
    if ((fflags & O_DIRECTORY) && vp->v_type != VDIR) return ENOTDIR;
    int mode = 0;
    if (fflags & FREAD) mode |= VREAD;
    // Truncation changes the file, so O_TRUNC asks for write permission even when the descriptor
    // itself is opened only for reading.
    if (fflags & (FWRITE | O_TRUNC)) {
        mode |= VWRITE;
        if (vp->v_type == VDIR) return EISDIR;
        const int error = vn_writechk(vp);
        if (error != 0) return error;
    }
    return VOP_ACCESS(vp, mode, cred);
}

// On success ndp->result_vp is referenced and locked, and with FWRITE the write count has been
// raised; vn_close later undoes both the count and the reference. Once namei has succeeded, a
// failure releases the vnode and leaves result_vp null.
int vn_open(struct namei_request* ndp, int fmode, int cmode) {
    kauth_cred_t cred = kauth_cred_get();
    if ((fmode & (O_CREAT | O_DIRECTORY)) == (O_CREAT | O_DIRECTORY)) return EINVAL;

    // Only these two flags survive from the caller; the rest are rebuilt from the open mode.
    uint32_t flags = ndp->comp.flags & (NL_TRY_EMULROOT | NL_NO_CHROOT);
    if (fmode & O_CREAT) {
        ndp->comp.op = NL_OP_CREATE;
        flags |= NL_LOCK_PARENT | NL_LOCK_LEAF;
        // With O_EXCL a final symbolic link is not followed, so the link itself counts as existing
        // and the open ends in EEXIST.
        if ((fmode & (O_EXCL | O_NOFOLLOW)) == 0) flags |= NL_FOLLOW;
    } else {
        ndp->comp.op = NL_OP_LOOKUP;
        flags |= NL_LOCK_LEAF;
        if ((fmode & O_NOFOLLOW) == 0) flags |= NL_FOLLOW;
    }
    ndp->comp.flags = flags;

    // Held across the whole lookup and open; every exit after this point passes through out, which
    // gives it back.
    const char* pathstring = pathbuf_stringcopy_get(ndp->pathbuf);
    if (pathstring == nullptr) return ENOMEM;

    bool created = false;
    struct vnode* vp = nullptr;
    int error = namei(ndp);
    if (error != 0) goto out;
    vp = ndp->result_vp;

    if (fmode & O_CREAT) {
        struct vnode* dvp = ndp->parent_vp;
        // The parent's lock and reference are now handled here, so the request must not keep a
        // pointer to it.
        ndp->parent_vp = nullptr;
        if (vp == nullptr) {
            struct vattr va;
            vattr_null(&va);
            va.va_type = VREG;
            va.va_mode = static_cast<uint32_t>(cmode);
            if (fmode & O_EXCL) va.va_vaflags |= VA_EXCLUSIVE;
            error = VOP_CREATE(dvp, &ndp->result_vp, &ndp->comp, &va);
            vput(dvp);
            if (error != 0) goto out;
            // A new file is already empty, so the truncation step is skipped.
            fmode &= ~O_TRUNC;
            vp = ndp->result_vp;
            (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
            created = true;
        } else {
            if (dvp != nullptr) {
                (void)VOP_ABORTOP(dvp, &ndp->comp);
                // Parent and result can be the same directory, for example when the path names the
                // root. It is then locked once but referenced twice, so only the reference goes
                // and the lock stays with vp.
                if (dvp == vp)
                    vrele(dvp);
                else
                    vput(dvp);
            }
            if (fmode & O_EXCL) {
                error = EEXIST;
                goto bad;
            }
            // The file already existed, so VOP_OPEN must see a plain open.
            fmode &= ~O_CREAT;
        }
    }

    if (vp->v_type == VSOCK) {
        error = EOPNOTSUPP;
        goto bad;
    }
    if (vp->v_type == VLNK) {
        error = EFTYPE;
        goto bad;
    }
    // A file just created skips the permission check: creating with mode 0444 and opening for
    // writing must work, although the mode would forbid a later open for writing.
    if (!created) {
        error = vn_openchk(vp, cred, fmode);
        if (error != 0) goto bad;
    }
    if (fmode & O_TRUNC) {
        struct vattr va;
        vattr_null(&va);
        va.va_size = 0;
        error = VOP_SETATTR(vp, &va, cred);
        if (error != 0) goto bad;
    }
    error = VOP_OPEN(vp, fmode, cred);
    if (error != 0) goto bad;
    if (fmode & FWRITE) {
        mutex_enter(vp->v_interlock);
        // Counted only after VOP_OPEN succeeded, so failed opens need no undo. While the count is
        // above zero, vn_marktext refuses to mark the file as running text.
        vp->v_writecount++;
        mutex_exit(vp->v_interlock);
    }

// Success falls through here too; only a nonzero error gives up the vnode.
bad:
    if (error != 0) {
        vput(vp);
        ndp->result_vp = nullptr;
    }
out:
    pathbuf_stringcopy_put(ndp->pathbuf, pathstring);
    return error;
}

// Takes the vnode referenced but unlocked and consumes the reference, whatever VOP_CLOSE returns.
// FWRITE in flags must match the open, or the write count goes out of balance.
int vn_close(struct vnode* vp, int flags, kauth_cred_t cred) {
    if (flags & FWRITE) {
        mutex_enter(vp->v_interlock);
        KASSERT(vp->v_writecount > 0);
        vp->v_writecount--;
        mutex_exit(vp->v_interlock);
    }
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_CLOSE(vp, flags, cred);
    vput(vp);
    return error;
}

int vn_rdwr(enum uio_rw rw, struct vnode* vp, void* base, int len, off_t offset, enum uio_seg segflg, int ioflg,
            kauth_cred_t cred, size_t* aresid, struct lwp* l) {
    // IO_NODELOCKED means the caller already holds the lock, which must be exclusive for a write;
    // the unlock at the end follows the same test.
    if ((ioflg & IO_NODELOCKED) == 0) (void)vn_lock(vp, (rw == UIO_READ ? LK_SHARED : LK_EXCLUSIVE) | LK_RETRY);

    struct iovec aiov = {base, static_cast<size_t>(len)};
    struct uio auio{};
    auio.uio_iov = &aiov;
    auio.uio_iovcnt = 1;
    auio.uio_resid = static_cast<size_t>(len);
    auio.uio_offset = offset;
    auio.uio_rw = rw;
    if (segflg == UIO_SYSSPACE)
        uio_setup_sysspace(&auio);
    else
        auio.uio_vmspace = l->l_proc->p_vmspace;

    int error = 0;
    if (rw == UIO_WRITE) error = vn_fsizechk(vp, &auio, ioflg, l->l_proc);
    if (error == 0) error = (rw == UIO_READ) ? VOP_READ(vp, &auio, ioflg, cred) : VOP_WRITE(vp, &auio, ioflg, cred);

    // A short transfer is reported through aresid when the caller asks for it, and otherwise
    // becomes an error. Reading 60 of 100 bytes stores 40, or returns EIO if aresid is null.
    if (aresid != nullptr)
        *aresid = auio.uio_resid;
    else if (auio.uio_resid != 0 && error == 0)
        error = EIO;

    if ((ioflg & IO_NODELOCKED) == 0) (void)VOP_UNLOCK(vp);
    return error;
}

int vn_readdir(struct file* fp, char* bf, enum uio_seg segflg, unsigned int count, int* done, struct lwp* l,
               off_t** cookies, int* ncookies) {
    if (count > kReaddirMax) count = kReaddirMax;
    struct vnode* vp = file_vnode(fp);
    // Each pass reads one directory layer. The loop repeats only when a layer returned nothing and
    // another lies below it, so a zero *done means the end of the last layer.
    for (;;) {
        if (vp->v_type != VDIR) return EINVAL;
        struct iovec aiov = {bf, count};
        struct uio auio{};
        auio.uio_iov = &aiov;
        auio.uio_iovcnt = 1;
        auio.uio_rw = UIO_READ;
        auio.uio_resid = count;
        if (segflg == UIO_SYSSPACE)
            uio_setup_sysspace(&auio);
        else
            auio.uio_vmspace = l->l_proc->p_vmspace;

        int eofflag = 0;
        (void)vn_lock(vp, LK_SHARED | LK_RETRY);
        // f_mutex covers only the copying of the offset, not the directory read, which may sleep.
        mutex_enter(&fp->f_mutex);
        auio.uio_offset = fp->f_offset;
        mutex_exit(&fp->f_mutex);
        int error = VOP_READDIR(vp, &auio, fp->f_cred, &eofflag, cookies, ncookies);
        mutex_enter(&fp->f_mutex);
        fp->f_offset = auio.uio_offset;
        mutex_exit(&fp->f_mutex);
        (void)VOP_UNLOCK(vp);
        if (error != 0) return error;

        // An untouched residual means no entries came back, which is how the end of this layer is
        // recognised.
        if (auio.uio_resid == count && vn_union_readdir_hook != nullptr) {
            struct vnode* ovp = vp;
            error = (*vn_union_readdir_hook)(&vp, fp, l);
            if (error != 0) return error;
            if (vp != ovp) continue;
        }
        if (auio.uio_resid == count && (vp->v_vflag & VV_ROOT) && vp->v_mount != nullptr &&
            (vp->v_mount->mnt_flag & MNT_UNION)) {
            // The end of a union mount's top layer: go on in the directory
            // it covers.
            struct vnode* tvp = vp;
            // The file takes a reference to the covered directory before it is published, and the
            // reference to the old layer goes only after the switch. The offset restarts at 0
            // because the old one had meaning only in the upper directory.
            vp = vp->v_mount->mnt_vnodecovered;
            vref(vp);
            mutex_enter(&fp->f_mutex);
            fp->f_vnode = vp;
            fp->f_offset = 0;
            mutex_exit(&fp->f_mutex);
            vrele(tvp);
            continue;
        }
        *done = static_cast<int>(count - auio.uio_resid);
        return 0;
    }
}

// Does no locking itself; vn_statfile holds the vnode lock around it. The stat buffer is untouched
// on error.
int vn_stat(struct vnode* vp, struct stat* sb) {
    struct vattr va;
    const int error = VOP_GETATTR(vp, &va, kauth_cred_get());
    if (error != 0) return error;

    uint32_t type;
    switch (vp->v_type) {
    case VREG: type = S_IFREG; break;
    case VDIR: type = S_IFDIR; break;
    case VBLK: type = S_IFBLK; break;
    case VCHR: type = S_IFCHR; break;
    case VLNK: type = S_IFLNK; break;
    case VSOCK: type = S_IFSOCK; break;
    case VFIFO: type = S_IFIFO; break;
    default: return EBADF;
    }

    // Clears padding and fields not set below, so no stale memory reaches whoever gets the
    // structure.
    memset(sb, 0, sizeof *sb);
    sb->st_dev = va.va_fsid;
    sb->st_mode = va.va_mode | type;
    sb->st_ino = va.va_fileid;
    sb->st_nlink = va.va_nlink;
    sb->st_uid = va.va_uid;
    sb->st_gid = va.va_gid;
    sb->st_rdev = va.va_rdev;
    sb->st_atimespec.tv_sec = va.va_atime.tv_sec;
    sb->st_atimespec.tv_nsec = va.va_atime.tv_nsec;
    sb->st_mtimespec.tv_sec = va.va_mtime.tv_sec;
    sb->st_mtimespec.tv_nsec = va.va_mtime.tv_nsec;
    sb->st_ctimespec.tv_sec = va.va_ctime.tv_sec;
    sb->st_ctimespec.tv_nsec = va.va_ctime.tv_nsec;
    sb->st_birthtimespec.tv_sec = va.va_birthtime.tv_sec;
    sb->st_birthtimespec.tv_nsec = va.va_birthtime.tv_nsec;
    sb->st_size = static_cast<int64_t>(va.va_size);
    // Counted in 512-byte units whatever the file system's block size: 4096 bytes in use give 8.
    sb->st_blocks = static_cast<int64_t>(va.va_bytes / 512);
    sb->st_blksize = static_cast<uint32_t>(va.va_blocksize);
    sb->st_flags = va.va_flags;
    sb->st_gen = 0;
    return 0;
}

// Marks a file as running program text, or fails with ETXTBSY while someone has it open for
// writing. The check and the marking share one interlock hold, so a writer cannot be counted
// between them.
int vn_marktext(struct vnode* vp) {
    mutex_guard g(vp->v_interlock);
    if ((vp->v_iflag & (VI_TEXT | VI_EXECMAP)) == (VI_TEXT | VI_EXECMAP)) {
        return 0;
    }
    if (vp->v_writecount != 0) {
        return ETXTBSY;
    }
    // An earlier executable mapping may have moved the pages already; then only VI_TEXT is new.
    if ((vp->v_iflag & VI_EXECMAP) == 0) vn_account_exec(vp);
    vp->v_iflag |= VI_TEXT | VI_EXECMAP;
    return 0;
}

// Unlike vn_marktext this cannot fail and ignores writers, since mapping a file executable does
// not make it busy text.
void vn_markexec(struct vnode* vp) {
    mutex_enter(vp->v_interlock);
    if ((vp->v_iflag & VI_EXECMAP) == 0) {
        vn_account_exec(vp);
        vp->v_iflag |= VI_EXECMAP;
    }
    mutex_exit(vp->v_interlock);
}

// On entry *buflen is the buffer size, on success the number of bytes stored: 64 with a residual
// of 54 becomes 10. It keeps its old value on error.
int vn_extattr_get(struct vnode* vp, int ioflg, int attrnamespace, const char* attrname, size_t* buflen, void* bf,
                   struct lwp*) {
    struct iovec aiov = {bf, *buflen};
    struct uio auio{};
    auio.uio_iov = &aiov;
    auio.uio_iovcnt = 1;
    auio.uio_rw = UIO_READ;
    auio.uio_offset = 0;
    auio.uio_resid = *buflen;
    uio_setup_sysspace(&auio);
    if ((ioflg & IO_NODELOCKED) == 0) (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_GETEXTATTR(vp, attrnamespace, attrname, &auio, nullptr, NOCRED);
    if ((ioflg & IO_NODELOCKED) == 0) (void)VOP_UNLOCK(vp);
    if (error == 0) *buflen -= auio.uio_resid;
    return error;
}

int vn_extattr_set(struct vnode* vp, int ioflg, int attrnamespace, const char* attrname, size_t buflen,
                   const void* bf, struct lwp*) {
    // The cast only satisfies iovec; with UIO_WRITE the data is read from the buffer, not stored
    // into it.
    struct iovec aiov = {const_cast<void*>(bf), buflen};
    struct uio auio{};
    auio.uio_iov = &aiov;
    auio.uio_iovcnt = 1;
    auio.uio_rw = UIO_WRITE;
    auio.uio_offset = 0;
    auio.uio_resid = buflen;
    uio_setup_sysspace(&auio);
    if ((ioflg & IO_NODELOCKED) == 0) (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = VOP_SETEXTATTR(vp, attrnamespace, attrname, &auio, NOCRED);
    if ((ioflg & IO_NODELOCKED) == 0) (void)VOP_UNLOCK(vp);
    return error;
}

int vn_extattr_rm(struct vnode* vp, int ioflg, int attrnamespace, const char* attrname, struct lwp*) {
    if ((ioflg & IO_NODELOCKED) == 0) (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // The lock is held over both attempts, so no other thread can change the attribute between
    // them. Errors other than EOPNOTSUPP are returned without a second try.
    int error = VOP_DELETEEXTATTR(vp, attrnamespace, attrname, NOCRED);
    // The older way to delete: a set without data.
    if (error == EOPNOTSUPP) error = VOP_SETEXTATTR(vp, attrnamespace, attrname, nullptr, NOCRED);
    if ((ioflg & IO_NODELOCKED) == 0) (void)VOP_UNLOCK(vp);
    return error;
}

// Interlock held; dropped around the allocation.
void vn_ra_allocctx(struct vnode* vp) {
    if (vp->v_type != VREG || vp->v_ractx != nullptr) return;
    mutex_exit(vp->v_interlock);
    struct uvm_ractx* ra = uvm_ra_allocctx();
    mutex_enter(vp->v_interlock);
    if (ra == nullptr) return;
    // Another thread may have installed a context while the interlock was dropped. If two threads
    // both allocate, the first one back stores its context and the second frees its own.
    if (vp->v_ractx == nullptr)
        vp->v_ractx = ra;
    else
        uvm_ra_freectx(ra);
}

// Forwards an operation to the fifo implementation. Every vnode operation's argument structure
// starts with a pointer to its descriptor, whose offset selects the matching entry in the fifo
// table; the arguments pass through unchanged.
int vn_fifo_bypass(void* v) {
    const struct vnodeop_desc* desc = *static_cast<const struct vnodeop_desc**>(v);
    return (*fifo_vnodeop_p[desc->vdesc_offset])(v);
}

}  // extern "C"
