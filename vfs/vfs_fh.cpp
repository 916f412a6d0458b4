// File handles: a file named by its mount's file-system id and the file
// system's own identifier, independent of any path.  Building handles from
// vnodes and back, copying them in from user space, and the four calls
// that take them (privileged: the file-handle system right).

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/filedesc.h"
#include "sys/quotactl.h"
#include "sys/syscallargs_descrip.h"
#include "sys/vfs_hooks.h"

namespace {

// The bytes before the file identifier.
constexpr size_t FHANDLE_FSID_SIZE = offsetof(struct fhandle, fh_fid);

// Short identifiers are padded up to the minimum, so a handle can be longer than its identifier
// needs.
size_t handle_size_for(size_t fid_size) {
    const size_t n = fid_size + FHANDLE_FSID_SIZE;
    return n < FHANDLE_SIZE_MIN ? FHANDLE_SIZE_MIN : n;
}

// Each of the four calls checks this before reading a path or handle from user space. A handle
// reaches its file without the directory permission checks of a path lookup.
int authorize(struct lwp* l) {
    return kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_FILEHANDLE, 0, nullptr, nullptr, nullptr);
}

// The vnode of a user handle, referenced and locked.
int user_fhtovp(const void* ufhp, size_t fh_size, struct vnode** vpp) {
    fhandle_t* fh = nullptr;
    int error = vfs_copyinfh_alloc(ufhp, fh_size, &fh);
    if (error != 0) return error;
    error = vfs_fhtovp(fh, vpp);
    vfs_copyinfh_free(fh);
    return error;
}

}  // namespace

extern "C" {

// Derived from the length stored in the handle itself. The free routines depend on it to match the
// allocation, so fid_len must not change while a handle is allocated.
size_t fhandle_size(const fhandle_t* fhp) { return handle_size_for(fhp->fh_fid.fid_len); }

// fh_size is the room available on entry and the size required on return, also on error. A NULL
// fhp or a size below the minimum asks for the size only.
int vfs_composefh(struct vnode* vp, fhandle_t* fhp, size_t* fh_size) {
    const size_t given = *fh_size;
    size_t fidsize;
    struct fid* fidp;
    if (given < FHANDLE_SIZE_MIN) {
        fidp = nullptr;
        fidsize = 0;
    } else {
        // Room left for the identifier once the file-system id is taken off.
        fidsize = given - FHANDLE_FSID_SIZE;
        if (fhp != nullptr) {
            memset(fhp, 0, given);
            memcpy(fhp->fh_fsid, vp->v_mount->mnt_stat.f_fsidx, sizeof fhp->fh_fsid);
            fidp = &fhp->fh_fid;
        } else {
            fidp = nullptr;
            fidsize = 0;
        }
    }
    int error = VFS_VPTOFH(vp, fidp, &fidsize);
    const size_t needed = handle_size_for(fidsize);
    // The file system judges only its own identifier; this also catches a buffer too small for the
    // padded whole.
    if (error == 0 && given < needed) error = E2BIG;
    *fh_size = needed;
    return error;
}

int vfs_composefh_alloc(struct vnode* vp, fhandle_t** fhpp) {
    size_t fidsize = 0;
    int error = VFS_VPTOFH(vp, nullptr, &fidsize);
    // The probe offers no room, so E2BIG is the answer that brings back the size; any other result
    // goes to the caller.
    if (error != E2BIG) return error;
    const size_t size = handle_size_for(fidsize);
    auto* fhp = static_cast<fhandle_t*>(kmem_zalloc(size, KM_SLEEPOK));
    if (fhp == nullptr) return ENOMEM;
    memcpy(fhp->fh_fsid, vp->v_mount->mnt_stat.f_fsidx, sizeof fhp->fh_fsid);
    error = VFS_VPTOFH(vp, &fhp->fh_fid, &fidsize);
    if (error != 0) {
        // Freed by the computed size, because after a failure fid_len may not be set and
        // vfs_composefh_free could not be used.
        kmem_free(fhp, size);
        return error;
    }
    *fhpp = fhp;
    return 0;
}

void vfs_composefh_free(fhandle_t* fhp) { kmem_free(fhp, fhandle_size(fhp)); }

int vfs_fhtovp(fhandle_t* fhp, struct vnode** vpp) {
    struct mount* mp = vfs_getvfs(fhp->fh_fsid);
    // The file system named by the handle is not mounted now, so the handle is stale.
    if (mp == nullptr) return ESTALE;
    if (mp->mnt_op->vfs_fhtovp == nullptr) return EOPNOTSUPP;
    return VFS_FHTOVP(mp, &fhp->fh_fid, vpp);
}

// Accepts a handle only if the length passed equals the size it claims for itself. This keeps the
// identifier within the copied bytes and lets vfs_copyinfh_free recompute the allocated size. The
// upper bound limits how much kernel memory a caller can ask for.
int vfs_copyinfh_alloc(const void* ufhp, size_t fhlen, fhandle_t** fhpp) {
    if (fhlen < FHANDLE_SIZE_MIN || fhlen > FHANDLE_SIZE_MAX) return EINVAL;
    for (;;) {
        auto* fhp = static_cast<fhandle_t*>(kmem_alloc(fhlen, KM_SLEEPOK));
        if (fhp == nullptr) return ENOMEM;
        const int error = copyin(ufhp, fhp, fhlen);
        if (error != 0) {
            kmem_free(fhp, fhlen);
            return error;
        }
        const size_t own = fhandle_size(fhp);
        if (own == fhlen) {
            *fhpp = fhp;
            return 0;
        }
        kmem_free(fhp, fhlen);
        // A version-2 network handle padded to 32 bytes: read it again at
        // its own size.
        if (fhlen != FHANDLE_SIZE_COMPAT || own > fhlen) return EINVAL;
        // A handle of 28 bytes passed as 32 comes round again with fhlen 28. That pass must match
        // exactly, as 28 is no longer the padded size, so the loop runs at most twice even if user
        // memory changes in between.
        fhlen = own;
    }
}

void vfs_copyinfh_free(fhandle_t* fhp) { vfs_composefh_free(fhp); }

int sys___getfh30(struct lwp* l, const struct sys___getfh30_args* uap, register_t*) {
    int error = authorize(l);
    if (error != 0) return error;

    struct pathbuf* pb = nullptr;
    error = pathbuf_copyin(SCARG(uap, fname), &pb);
    if (error != 0) return error;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.op = NL_OP_LOOKUP;
    nd.comp.flags = NL_FOLLOW | NL_LOCK_LEAF | NL_TRY_EMULROOT;
    nd.comp.cred = l->l_cred;
    error = namei(&nd);
    pathbuf_destroy(pb);
    if (error != 0) return error;
    struct vnode* vp = nd.result_vp;

    fhandle_t* fh = nullptr;
    error = vfs_composefh_alloc(vp, &fh);
    // The lookup returned the vnode locked, so vput drops both lock and reference; the handle does
    // not need the vnode any more.
    vput(vp);
    if (error != 0) return error;

    const size_t needed = fhandle_size(fh);
    size_t usz = 0;
    error = copyin(SCARG(uap, fh_size), &usz, sizeof usz);
    // The size is written back before the room is checked, so a caller that passes 0 gets E2BIG
    // along with the size to retry with.
    if (error == 0) error = copyout(&needed, SCARG(uap, fh_size), sizeof needed);
    if (error == 0) error = usz >= needed ? copyout(fh, SCARG(uap, fhp), needed) : E2BIG;
    vfs_composefh_free(fh);
    return error;
}

// Reserves a descriptor, turns the handle into a locked vnode, opens it, and publishes the
// descriptor last. Until open_setfp is called, each failure must give back the slot and, once
// obtained, the vnode.
int dofhopen(struct lwp* l, const void* ufhp, size_t fh_size, int oflags, register_t* retval) {
    int error = authorize(l);
    if (error != 0) return error;

    oflags &= ~O_SEARCH;
    // Read-only 0 becomes 1 (FREAD), write-only 1 becomes 2 (FWRITE), and read-write 2 becomes 3
    // (both). Mode 3 becomes 4, which has neither bit and is refused below.
    const int flags = oflags + 1;  // access mode to FREAD/FWRITE
    if ((flags & (FREAD | FWRITE)) == 0) return EINVAL;
    // A handle names an existing file and gives no directory or name to create one in.
    if (oflags & O_CREAT) return EINVAL;

    struct file* fp = nullptr;
    int indx = -1;
    error = fd_allocfile(&fp, &indx);
    if (error != 0) return error;

    struct vnode* vp = nullptr;
    error = user_fhtovp(ufhp, fh_size, &vp);
    if (error != 0) {
        fd_abort(l->l_proc, fp, static_cast<unsigned>(indx));
        return error;
    }
    if (vp->v_type == VSOCK) {
        error = EOPNOTSUPP;
        goto bad;
    }
    error = vn_openchk(vp, l->l_cred, flags);
    if (error != 0) goto bad;
    if (flags & O_TRUNC) {
        (void)VOP_UNLOCK(vp);
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        struct vattr va;
        // Marks all attributes as not to be changed, so that VOP_SETATTR acts on the size alone.
        vattr_null(&va);
        va.va_size = 0;
        error = VOP_SETATTR(vp, &va, l->l_cred);
        if (error != 0) goto bad;
    }
    error = VOP_OPEN(vp, flags, l->l_cred);
    if (error != 0) goto bad;
    // Counted only after VOP_OPEN succeeds, so the bad path has no write count to undo.
    if (flags & FWRITE) {
        mutex_enter(vp->v_interlock);
        vp->v_writecount++;
        mutex_exit(vp->v_interlock);
    }
    // On failure open_setfp has closed the vnode and given the slot back.
    error = open_setfp(l, fp, vp, indx, flags);
    // Returns directly, since going to bad would release the slot and the vnode a second time.
    if (error != 0) return error;
    (void)VOP_UNLOCK(vp);
    *retval = indx;
    // From here other threads can use the descriptor, so the file must be fully set up and the
    // vnode unlocked.
    fd_affix(l->l_proc, fp, static_cast<unsigned>(indx));
    return 0;

bad:
    fd_abort(l->l_proc, fp, static_cast<unsigned>(indx));
    vput(vp);
    return error;
}

int sys___fhopen40(struct lwp* l, const struct sys___fhopen40_args* uap, register_t* retval) {
    return dofhopen(l, SCARG(uap, fhp), SCARG(uap, fh_size), SCARG(uap, flags), retval);
}

// Fills a kernel buffer and leaves the copy to user space to its caller.
int do_fhstat(struct lwp* l, const void* ufhp, size_t fh_size, struct stat* sb) {
    int error = authorize(l);
    if (error != 0) return error;
    struct vnode* vp = nullptr;
    error = user_fhtovp(ufhp, fh_size, &vp);
    if (error != 0) return error;
    error = vn_stat(vp, sb);
    vput(vp);
    return error;
}

int sys___fhstat50(struct lwp* l, const struct sys___fhstat50_args* uap, register_t*) {
    struct stat sb;
    int error = do_fhstat(l, SCARG(uap, fhp), SCARG(uap, fh_size), &sb);
    if (error == 0) error = copyout(&sb, SCARG(uap, sb), sizeof sb);
    return error;
}

int do_fhstatvfs(struct lwp* l, const void* ufhp, size_t fh_size, struct statvfs* sb, int flags) {
    int error = authorize(l);
    if (error != 0) return error;
    struct vnode* vp = nullptr;
    error = user_fhtovp(ufhp, fh_size, &vp);
    if (error != 0) return error;
    // The vnode serves only to reach its mount, and stays referenced until the statistics have
    // been read.
    error = dostatvfs(vp->v_mount, sb, l, flags, 1);
    vput(vp);
    return error;
}

int sys___fhstatvfs140(struct lwp* l, const struct sys___fhstatvfs140_args* uap, register_t*) {
    // The structure holds long path buffers, too much for a small kernel stack. After this
    // allocation every outcome passes through the one kmem_free below.
    auto* sb = static_cast<struct statvfs*>(kmem_alloc(sizeof(struct statvfs), KM_SLEEPOK));
    if (sb == nullptr) return ENOMEM;
    int error = do_fhstatvfs(l, SCARG(uap, fhp), SCARG(uap, fh_size), sb, SCARG(uap, flags));
    if (error == 0) error = copyout(sb, SCARG(uap, buf), sizeof *sb);
    kmem_free(sb, sizeof *sb);
    return error;
}

}  // extern "C"
