// How the union file system keeps its lower layer unchanged: copy-up of
// regular files, shadow directories, whiteouts, the emptiness check of
// rmdir, and the directory stack by which reading a union directory goes
// on into the layers below (fs/union/union.h).

#include "fs/union/union.h"

#include "lib/libkern/libkern.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/malloc.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/stat.h"
#include "sys/systm.h"
#include "vfs/miscfs/genfs/genfs.h"

namespace {

// Open flags of a copy-up's upper file: write, create, truncate, exclusive.
constexpr int kCreateOpenFlags = FWRITE | O_CREAT | O_TRUNC | O_EXCL;
// Bounds of the buffer the emptiness check reads a lower directory with.
constexpr int32_t kMinDirBuf = 512;
constexpr int32_t kMaxDirBuf = 65536;

uint32_t process_umask(struct lwp* l) {
    struct proc* p = l != nullptr ? l->l_proc : nullptr;
    return p != nullptr && p->p_cwdi != nullptr ? p->p_cwdi->file_mask : 0;
}

kauth_cred_t lwp_cred(struct lwp* l) { return l != nullptr ? l->l_cred : kauth_cred_get(); }

// Shadow directories and whiteouts are made with the caller's credential
// above, and with the mounter's below and in replace mode: they only
// mirror a directory or a name the caller could already look up.
kauth_cred_t maker_cred(const struct union_mount* um, const struct componentname* cnp) {
    return um->um_op == UNMNT_ABOVE ? cnp->cred : um->um_cred;
}

void kernel_uio(struct uio* uio, struct iovec* iov, void* buf, size_t len, off_t off, enum uio_rw rw) {
    iov->iov_base = buf;
    iov->iov_len = len;
    *uio = {};
    uio->uio_iov = iov;
    uio->uio_iovcnt = 1;
    uio->uio_offset = off;
    uio->uio_resid = len;
    uio->uio_rw = rw;
    uio_setup_sysspace(uio);
}

// Removes the upper file uvp (unlocked, one reference, consumed) that a
// failed copy-up left under name in dvp, if the name still holds it.
// The directory is locked before the file, as lookups lock them.
void remove_partial(struct vnode* dvp, struct vnode* uvp, const char* name, kauth_cred_t cred) {
    struct componentname cn = {NL_OP_DELETE, NL_LOCK_PARENT | NL_LAST, cred, name, strlen(name), 0};
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    struct vnode* xvp = nullptr;
    const int error = VOP_LOOKUP(dvp, &xvp, &cn);
    if (error == 0 && xvp == uvp) {
        vrele(xvp);
        (void)vn_lock(uvp, LK_EXCLUSIVE | LK_RETRY);
        vref(dvp);
        // Takes the directory's lock and the extra reference with it.
        (void)VOP_REMOVE(dvp, uvp, &cn);
        return;
    }
    if (error == 0) {
        (void)VOP_ABORTOP(dvp, &cn);
        vrele(xvp);
    }
    (void)VOP_UNLOCK(dvp);
    vrele(uvp);
}

// A failed copy-up: the partial upper file must not hide the complete
// lower one.  The union vnode (locked through uvp) takes back its own
// lock, the node loses uvp, and uvp is removed from the upper layer.
void copyup_undo(struct union_node* un, struct vnode* uvp, kauth_cred_t cred) {
    struct vnode* vp = UNIONTOV(un);
    struct vop_lock_args a{&vop_lock_desc, vp, LK_EXCLUSIVE};
    (void)genfs_lock(&a);
    vref(uvp);
    union_updatevp(un, nullptr, un->un_lowervp);
    (void)VOP_UNLOCK(uvp);
    remove_partial(un->un_dirvp, uvp, un->un_path, cred);
}

// The lower file's data (when docopy), mode and file flags onto uvp.
// lvp is locked by the caller.
int copy_lower(struct vnode* lvp, struct vnode* uvp, int docopy, kauth_cred_t cred, struct lwp* l) {
    struct vattr lva;
    int error = VOP_GETATTR(lvp, &lva, cred);
    if (error == 0 && docopy) {
        error = VOP_OPEN(lvp, FREAD, cred);
        if (error == 0) {
            error = union_copyfile(lvp, uvp, cred, l);
            (void)VOP_CLOSE(lvp, FREAD, cred);
        }
    }
    if (error != 0) return error;
    // Mode first: flags such as immutable would refuse the mode change.
    struct vattr va;
    vattr_null(&va);
    va.va_mode = lva.va_mode & ALLPERMS;
    error = VOP_SETATTR(uvp, &va, cred);
    if (error == 0 && lva.va_flags != 0) {
        vattr_null(&va);
        va.va_flags = lva.va_flags;
        error = VOP_SETATTR(uvp, &va, cred);
    }
    return error;
}

// A NUL-terminated copy of the component's name in a path buffer.
char* name_buffer(const struct componentname* cnp) {
    auto* path = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
    memcpy(path, cnp->name, cnp->namelen);
    path[cnp->namelen] = '\0';
    return path;
}

// Whether the upper directory udvp (locked) hides the lower name: only
// a whiteout does.  Any other answer keeps the directory from going.
bool whited_out(struct vnode* udvp, const struct dirent* dp, kauth_cred_t cred) {
    struct componentname cn = {NL_OP_LOOKUP, NL_LAST | NL_READONLY, cred, dp->d_name, dp->d_namlen, 0};
    struct vnode* vp = nullptr;
    const int error = VOP_LOOKUP(udvp, &vp, &cn);
    if (error == 0) {
        vrele(vp);
        return false;
    }
    return error == ENOENT && (cn.flags & NL_WHITEOUT_FOUND);
}

bool is_dot_or_dotdot(const struct dirent* dp) {
    return (dp->d_namlen == 1 && dp->d_name[0] == '.') ||
           (dp->d_namlen == 2 && dp->d_name[0] == '.' && dp->d_name[1] == '.');
}

// The entries of one read of the lower directory: ENOTEMPTY at the first
// name not whited out in udvp, or at a record that does not fit.
int check_entries(struct vnode* udvp, const char* buf, size_t len, kauth_cred_t cred) {
    size_t at = 0;
    while (at < len) {
        const auto* dp = reinterpret_cast<const struct dirent*>(buf + at);
        if (len - at < offsetof(struct dirent, d_name)) return ENOTEMPTY;
        if (dp->d_reclen == 0 || dp->d_reclen > len - at) return ENOTEMPTY;
        if (dp->d_namlen > dp->d_reclen - offsetof(struct dirent, d_name)) return ENOTEMPTY;
        at += dp->d_reclen;
        if (dp->d_type == DT_WHT || is_dot_or_dotdot(dp)) continue;
        if (!whited_out(udvp, dp, cred)) return ENOTEMPTY;
    }
    return 0;
}

int read_lower_dir(struct vnode* lvp, struct vnode* udvp, char* buf, size_t bufsize, kauth_cred_t cred) {
    off_t off = 0;
    int eof = 0;
    while (!eof) {
        struct iovec iov;
        struct uio uio;
        kernel_uio(&uio, &iov, buf, bufsize, off, UIO_READ);
        int error = VOP_READDIR(lvp, &uio, cred, &eof, nullptr, nullptr);
        if (error != 0) return error;
        const size_t got = bufsize - uio.uio_resid;
        // A read that brings nothing ends the listing even without eof.
        if (got == 0) break;
        off = uio.uio_offset;
        error = check_entries(udvp, buf, got, cred);
        if (error != 0) return error;
    }
    return 0;
}

// Counts (vppp NULL) or stores, with a reference each, the non-union
// vnodes under vp: a union vnode's upper vnode's, then its lower's.
void union_dircache_r(struct vnode* vp, struct vnode*** vppp, int* cntp) {
    if (vp->v_op != union_vnodeop_p) {
        if (vppp == nullptr) {
            (*cntp)++;
            return;
        }
        vref(vp);
        *(*vppp)++ = vp;
        if (--(*cntp) == 0) panic("union: dircache table too small");
        return;
    }
    struct union_node* un = VTOUNION(vp);
    if (un->un_uppervp != nullptr) union_dircache_r(un->un_uppervp, vppp, cntp);
    if (un->un_lowervp != nullptr) union_dircache_r(un->un_lowervp, vppp, cntp);
}

// The directory after the node's own upper one in its stack, built here
// at the first call.  A node without an upper directory has read nothing
// yet, so its next directory is the first of the stack.
struct vnode* next_in_stack(struct vnode* vp, struct union_node* un) {
    if (un->un_dircache == nullptr) {
        int cnt = 0;
        union_dircache_r(vp, nullptr, &cnt);
        auto* stack = static_cast<struct vnode**>(kern_malloc((cnt + 1) * sizeof(struct vnode*), 0));
        struct vnode** at = stack;
        int room = cnt + 1;
        union_dircache_r(vp, &at, &room);
        *at = nullptr;
        un->un_dircache = stack;
        return un->un_uppervp != nullptr ? stack[1] : stack[0];
    }
    if (un->un_uppervp == nullptr) return un->un_dircache[0];
    for (struct vnode** at = un->un_dircache; *at != nullptr; at++) {
        if (*at == un->un_uppervp) return at[1];
    }
    return nullptr;
}

}  // namespace

extern "C" {

int union_do_lookup(struct vnode* dvp, struct componentname* cnp, kauth_cred_t cred, const char* path) {
    *cnp = {NL_OP_CREATE, NL_LOCK_PARENT | NL_LAST, cred, path, strlen(path), 0};
    struct vnode* vp = nullptr;
    const int error = VOP_LOOKUP(dvp, &vp, cnp);
    if (error == 0) {
        (void)VOP_ABORTOP(dvp, cnp);
        vrele(vp);
        return EEXIST;
    }
    return error == EJUSTRETURN ? 0 : error;
}

int union_vn_create(struct vnode** vpp, struct union_node* un, struct lwp* l) {
    kauth_cred_t cred = lwp_cred(l);
    struct vnode* dvp = un->un_dirvp;
    *vpp = nullptr;
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    struct componentname cn;
    int error = union_do_lookup(dvp, &cn, cred, un->un_path);
    struct vnode* vp = nullptr;
    if (error == 0) {
        struct vattr va;
        vattr_null(&va);
        va.va_type = VREG;
        va.va_mode = UNION_FILEMODE & ~process_umask(l);
        error = VOP_CREATE(dvp, &vp, &cn, &va);
    }
    if (error != 0) {
        (void)VOP_UNLOCK(dvp);
        return error;
    }
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    (void)VOP_UNLOCK(dvp);
    error = VOP_OPEN(vp, kCreateOpenFlags, cred);
    if (error != 0) {
        // Nothing may stay in the upper layer over the lower file.
        (void)VOP_UNLOCK(vp);
        remove_partial(dvp, vp, un->un_path, cred);
        return error;
    }
    mutex_enter(vp->v_interlock);
    vp->v_writecount++;
    mutex_exit(vp->v_interlock);
    *vpp = vp;
    return 0;
}

int union_copyfile(struct vnode* fvp, struct vnode* tvp, kauth_cred_t cred, struct lwp*) {
    auto* buf = static_cast<char*>(kern_malloc(UNION_COPY_BUFSIZE, 0));
    off_t off = 0;
    int error = 0;
    for (;;) {
        struct iovec iov;
        struct uio uio;
        kernel_uio(&uio, &iov, buf, UNION_COPY_BUFSIZE, off, UIO_READ);
        error = VOP_READ(fvp, &uio, 0, cred);
        if (error != 0) break;
        const size_t got = UNION_COPY_BUFSIZE - uio.uio_resid;
        if (got == 0) break;
        kernel_uio(&uio, &iov, buf, got, off, UIO_WRITE);
        while (error == 0 && uio.uio_resid > 0) {
            const size_t before = uio.uio_resid;
            error = VOP_WRITE(tvp, &uio, 0, cred);
            // A write that takes nothing would never finish.
            if (error == 0 && uio.uio_resid == before) error = EIO;
        }
        if (error != 0) break;
        off += static_cast<off_t>(got);
    }
    kern_free(buf);
    return error;
}

int union_copyup(struct union_node* un, int docopy, kauth_cred_t cred, struct lwp* l) {
    struct vnode* lvp = un->un_lowervp;
    // Without a recorded name (a lower layer seen through no upper
    // directory) there is nowhere to copy to.
    if (lvp == nullptr || un->un_dirvp == nullptr || un->un_path == nullptr) return EROFS;
    struct vnode* uvp;
    int error = union_vn_create(&uvp, un, l);
    if (error != 0) return error;
    // uvp's lock is the union vnode's from here on, and is held.
    union_newupper(un, uvp);

    (void)vn_lock(lvp, LK_EXCLUSIVE | LK_RETRY);
    error = copy_lower(lvp, uvp, docopy, cred, l);
    (void)VOP_UNLOCK(lvp);
    if (error == 0) union_upper_size(UNIONTOV(un));
    (void)union_vn_close(uvp, FWRITE, cred, l);
    if (error != 0) {
        copyup_undo(un, uvp, cred);
        return error;
    }
    (void)vn_lock(lvp, LK_EXCLUSIVE | LK_RETRY);
    for (int32_t i = 0; i < un->un_openl; i++) {
        (void)VOP_CLOSE(lvp, FREAD, cred);
        (void)VOP_OPEN(uvp, FREAD, cred);
    }
    un->un_openl = 0;
    (void)VOP_UNLOCK(lvp);
    return 0;
}

int union_vn_close(struct vnode* vp, int fmode, kauth_cred_t cred, struct lwp*) {
    if (fmode & FWRITE) {
        mutex_enter(vp->v_interlock);
        vp->v_writecount--;
        mutex_exit(vp->v_interlock);
    }
    return VOP_CLOSE(vp, fmode, cred);
}

int union_mkshadow(struct union_mount* um, struct vnode* dvp, struct componentname* cnp, struct vnode** vpp) {
    if (cnp->namelen + 1 > UNION_MAXNAMELEN) return ENAMETOOLONG;
    char* path = name_buffer(cnp);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    struct componentname cn;
    int error = union_do_lookup(dvp, &cn, maker_cred(um, cnp), path);
    if (error == 0) {
        struct vattr va;
        vattr_null(&va);
        va.va_type = VDIR;
        va.va_mode = um->um_cmode;
        error = VOP_MKDIR(dvp, vpp, &cn, &va);
    }
    (void)VOP_UNLOCK(dvp);
    pool_cache_put(pnbuf_cache, path);
    return error;
}

int union_mkwhiteout(struct union_mount* um, struct vnode* dvp, struct componentname* cnp, struct union_node* un) {
    char* path = un->un_path != nullptr ? un->un_path : name_buffer(cnp);
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    struct componentname cn;
    int error = union_do_lookup(dvp, &cn, maker_cred(um, cnp), path);
    if (error == 0) error = VOP_WHITEOUT(dvp, &cn, NL_OP_CREATE);
    (void)VOP_UNLOCK(dvp);
    if (path != un->un_path) pool_cache_put(pnbuf_cache, path);
    return error;
}

int union_dowhiteout(struct union_node* un, kauth_cred_t cred) {
    if (un->un_lowervp != nullptr) return 1;
    struct vattr va;
    if (un->un_uppervp != nullptr && VOP_GETATTR(un->un_uppervp, &va, cred) == 0 && (va.va_flags & UF_OPAQUE))
        return 1;
    return 0;
}

int union_check_rmdir(struct union_node* un, kauth_cred_t cred) {
    struct vattr va;
    int error = VOP_GETATTR(un->un_uppervp, &va, cred);
    if (error != 0) return error;
    if (va.va_flags & UF_OPAQUE) return 0;
    struct vnode* lvp = un->un_lowervp;
    if (lvp == nullptr) return 0;

    (void)vn_lock(lvp, LK_SHARED | LK_RETRY);
    error = VOP_GETATTR(lvp, &va, cred);
    if (error != 0) {
        (void)VOP_UNLOCK(lvp);
        return error;
    }
    // The lower file system's block size sizes the buffer, within bounds
    // a wrong answer cannot break.
    const size_t bufsize = static_cast<size_t>(
        va.va_blocksize < kMinDirBuf ? kMinDirBuf : (va.va_blocksize > kMaxDirBuf ? kMaxDirBuf : va.va_blocksize));
    auto* buf = static_cast<char*>(kmem_alloc(bufsize, KM_SLEEPOK));
    if (buf == nullptr) {
        (void)VOP_UNLOCK(lvp);
        return ENOMEM;
    }
    error = read_lower_dir(lvp, un->un_uppervp, buf, bufsize, cred);
    kmem_free(buf, bufsize);
    (void)VOP_UNLOCK(lvp);
    return error;
}

struct vnode* union_dircache(struct vnode* vp, struct lwp*) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    struct union_node* un = VTOUNION(vp);
    struct vnode* next = next_in_stack(vp, un);
    struct vnode* nvp = nullptr;
    if (next != nullptr) {
        vref(next);
        if (union_allocvp(&nvp, vp->v_mount, nullptr, nullptr, nullptr, next, nullptr, 0) == 0) {
            (void)vn_lock(nvp, LK_EXCLUSIVE | LK_RETRY);
            VTOUNION(nvp)->un_dircache = un->un_dircache;
            un->un_dircache = nullptr;
        } else {
            nvp = nullptr;
        }
    }
    (void)VOP_UNLOCK(vp);
    return nvp;
}

void union_diruncache(struct union_node* un) {
    if (un->un_dircache == nullptr) return;
    for (struct vnode** vpp = un->un_dircache; *vpp != nullptr; vpp++) vrele(*vpp);
    kern_free(un->un_dircache);
    un->un_dircache = nullptr;
}

int union_readdirhook(struct vnode** vpp, struct file* fp, struct lwp* l) {
    struct vnode* vp = *vpp;
    if (vp->v_op != union_vnodeop_p) return 0;
    struct vattr va;
    (void)vn_lock(vp, LK_SHARED | LK_RETRY);
    int error = VOP_GETATTR(vp, &va, fp->f_cred);
    (void)VOP_UNLOCK(vp);
    if (error != 0) return error;
    if (va.va_flags & UF_OPAQUE) return 0;

    struct vnode* lvp = union_dircache(vp, l);
    if (lvp == nullptr) return 0;
    error = VOP_OPEN(lvp, FREAD, fp->f_cred);
    if (error != 0) {
        vput(lvp);
        return error;
    }
    (void)VOP_UNLOCK(lvp);
    mutex_enter(&fp->f_mutex);
    fp->f_offset = 0;
    fp->f_vnode = lvp;
    mutex_exit(&fp->f_mutex);
    error = vn_close(vp, FREAD, fp->f_cred);
    *vpp = lvp;
    return error;
}

}  // extern "C"
