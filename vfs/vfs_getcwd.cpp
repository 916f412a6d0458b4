// Directories back to paths (sys/filedesc.h): the walk up from a
// directory to a root, first through the name cache's reverse entries,
// else by looking ".." up and scanning the parent for the child's file
// number; __getcwd, vn_isunder, proc_isunder and vnode_to_path over it.
//
// The walk holds one vnode lock at a time: the lower vnode is unlocked
// before its parent is locked.

#include <stddef.h>
#include <stdint.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "sys/ktrace.h"
#include "vfs/vfs_internal.h"

namespace {

// Turns a directory vnode back into a path by climbing one parent at a time and writing names
// leftwards from the end of a buffer. getcwd_walk drives the climb: it steps off mount roots onto
// the directory they cover, asks cache_revlookup for the parent, and on a miss falls back to
// getcwd_scandir. Each name goes in before its slash, and bpp tracks where the path begins so far.
// With a null bpp the same climb writes nothing and only tells whether rvp was met, which is what
// vn_isunder and proc_isunder need.
constexpr int DIRBLKSIZ = 512;
constexpr int MAX_EINVAL_RETRIES = 3;
// The directory-entry record: file number, record length, name length,
// type, name.
constexpr size_t DIRENT_RECLEN_OFF = 8;
constexpr size_t DIRENT_NAMLEN_OFF = 10;
constexpr size_t DIRENT_TYPE_OFF = 12;
constexpr size_t DIRENT_NAME_OFF = 13;
constexpr size_t DIRENT_MINLEN = 16;
constexpr uint8_t DT_WHT = 14;

// Prepends a name before *bpp; ERANGE when it would start at or before
// bufp.
int prepend(char** bpp, char* bufp, const char* s, size_t n) {
    // Equality is refused too, since the byte at bufp is kept for the slash that follows. With 2
    // bytes free a 1-byte name fits and leaves 1 for its slash; with 1 byte free the same name
    // gets ERANGE.
    if (static_cast<size_t>(*bpp - bufp) <= n) return ERANGE;
    *bpp -= n;
    memcpy(*bpp, s, n);
    return 0;
}

// Prepends the separator, which may take the buffer's first byte.
int prepend_slash(char** bpp, char* bufp) {
    if (*bpp <= bufp) return ERANGE;
    *--*bpp = '/';
    return 0;
}

// lvp: a directory, locked and referenced, consumed.  *uvpp: its parent,
// locked and referenced, also after a scan error (null after a failed
// lookup of "..").  With bpp, the child's name is prepended.
int getcwd_scandir(struct vnode* lvp, struct vnode** uvpp, char** bpp, char* bufp, struct lwp* l) {
    kauth_cred_t cred = l->l_cred;
    struct vattr va;
    int dirbuflen = DIRBLKSIZ;
    *uvpp = nullptr;
    // The child's file number has to be read now, because lvp is released before the parent is
    // scanned. The buffer grows to the file system's block size when that exceeds DIRBLKSIZ.
    if (bpp != nullptr) {
        int error = VOP_GETATTR(lvp, &va, cred);
        if (error != 0) {
            vput(lvp);
            return error;
        }
        if (va.va_blocksize > dirbuflen) dirbuflen = va.va_blocksize;
    }
    const uint64_t fileno = bpp != nullptr ? va.va_fileid : 0;

    struct componentname cn = {};
    cn.op = NL_OP_LOOKUP;
    cn.flags = NL_LAST | NL_DOTDOT | NL_READONLY;
    cn.cred = cred;
    cn.name = "..";
    cn.namelen = 2;
    struct vnode* uvp = nullptr;
    int error = VOP_LOOKUP(lvp, &uvp, &cn);
    vput(lvp);
    if (error != 0) return error;
    error = vn_lock(uvp, LK_EXCLUSIVE);
    if (error != 0) {
        vrele(uvp);
        return error;
    }
    *uvpp = uvp;
    if (bpp == nullptr) return 0;

    auto* dirbuf = static_cast<char*>(kmem_alloc(static_cast<size_t>(dirbuflen), KM_SLEEPOK));
    int64_t off = 0;
    int tries = 0;
    for (;;) {
        struct iovec iov = {dirbuf, static_cast<size_t>(dirbuflen)};
        struct uio uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = off;
        uio.uio_resid = static_cast<size_t>(dirbuflen);
        uio.uio_rw = UIO_READ;
        uio_setup_sysspace(&uio);
        int eofflag = 0;
        error = VOP_READDIR(uvp, &uio, cred, &eofflag, nullptr, nullptr);
        off = uio.uio_offset;
        // Sends the scan back to the start of the directory. tries is cleared after each good
        // read, so three EINVALs in a row are retried and the fourth ends the loop with that
        // error.
        if (error == EINVAL && tries < MAX_EINVAL_RETRIES) {
            off = 0;
            tries++;
            continue;
        }
        if (error != 0) break;
        tries = 0;
        size_t len = static_cast<size_t>(dirbuflen) - uio.uio_resid;
        const char* cpos = dirbuf;
        error = ENOENT;
        bool matched = false;
        while (len > 0) {
            uint16_t reclen, namlen;
            memcpy(&reclen, cpos + DIRENT_RECLEN_OFF, sizeof reclen);
            // A record shorter than the minimum or longer than the data left would stall the loop
            // or run it past the end; a reclen of 0, for example, would never advance cpos.
            // Setting matched leaves the outer loop with EINVAL instead of reading on.
            if (len < DIRENT_MINLEN || reclen < DIRENT_MINLEN || reclen > len) {
                error = EINVAL;
                matched = true;
                break;
            }
            memcpy(&namlen, cpos + DIRENT_NAMLEN_OFF, sizeof namlen);
            uint64_t ino;
            memcpy(&ino, cpos, sizeof ino);
            const auto type = static_cast<uint8_t>(cpos[DIRENT_TYPE_OFF]);
            if (type != DT_WHT && ino == fileno) {
                // The name must end inside its own record: a reclen of 16 leaves room for 3 bytes
                // after offset 13. reclen is at least 16 here, so the subtraction cannot wrap.
                if (namlen > reclen - DIRENT_NAME_OFF)
                    error = EINVAL;
                else
                    error = prepend(bpp, bufp, cpos + DIRENT_NAME_OFF, namlen);
                matched = true;
                break;
            }
            cpos += reclen;
            len -= reclen;
        }
        if (matched) break;
        // Nothing read and no end reported would loop for ever.
        if (eofflag || uio.uio_resid == static_cast<size_t>(dirbuflen)) {
            error = ENOENT;
            break;
        }
    }
    kmem_free(dirbuf, static_cast<size_t>(dirbuflen));
    return error;
}

// The walk; *reached tells whether it ended at rvp.
int getcwd_walk(struct vnode* lvp, struct vnode* rvp, char** bpp, char* bufp, int limit, int flags, struct lwp* l,
                bool* reached) {
    *reached = false;
    if (rvp == nullptr) {
        struct cwdinfo* cwdi = l->l_proc->p_cwdi;
        rvp = cwdi != nullptr && cwdi->root_dir != nullptr ? cwdi->root_dir : rootvnode;
    }
    // The walk takes references of its own, so the caller keeps its own: lvp's is traded upwards
    // at each step, rvp's is dropped at the end.
    vref(rvp);
    vref(lvp);
    struct vnode* uvp = nullptr;
    char* bp = bpp != nullptr ? *bpp : nullptr;
    int error = vn_lock(lvp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0) {
        vrele(lvp);
        lvp = nullptr;
        goto out;
    }
    if (lvp == rvp) {
        if (bp != nullptr) error = prepend_slash(&bp, bufp);
        *reached = error == 0;
        goto out;
    }
    {
        // The starting directory needs search permission only; those checked after it need read as
        // well, as their entries supply the names.
        int perms = VEXEC;
        do {
            if (flags & GETCWD_CHECK_ACCESS) {
                error = VOP_ACCESS(lvp, perms, l->l_cred);
                if (error != 0) goto out;
                perms = VEXEC | VREAD;
            }
            // A mount's root has no name within its own file system, so the walk moves to the
            // directory it covers. This repeats because that directory may itself be the root of
            // another mount.
            while (lvp->v_vflag & VV_ROOT) {
                if (lvp == rvp) {
                    *reached = true;
                    goto out;
                }
                struct vnode* tvp = lvp->v_mount->mnt_vnodecovered;
                if (tvp == nullptr) {
                    error = ENOENT;
                    goto out;
                }
                vref(tvp);
                vput(lvp);
                lvp = tvp;
                error = vn_lock(lvp, LK_EXCLUSIVE | LK_RETRY);
                if (error != 0) {
                    vrele(lvp);
                    lvp = nullptr;
                    goto out;
                }
            }
            // 0 means the cache supplied the parent and prepended the name; -1 is a miss, which a
            // scan can make good for a directory only; any other value ends the walk.
            error = cache_revlookup(lvp, &uvp, bp != nullptr ? &bp : nullptr, bufp);
            if (error == 0) {
                VOP_UNLOCK(lvp);
                (void)vn_lock(uvp, LK_EXCLUSIVE | LK_RETRY);
                vrele(lvp);
                lvp = nullptr;
            } else if (error != -1) {
                goto out;
            } else {
                if (lvp->v_type != VDIR) {
                    error = ENOTDIR;
                    goto out;
                }
                error = getcwd_scandir(lvp, &uvp, bp != nullptr ? &bp : nullptr, bufp, l);
                // getcwd_scandir has released lvp whether or not it failed, so the exit path must
                // not see it.
                lvp = nullptr;
                if (error != 0) goto out;
            }
            if (bp != nullptr) {
                error = prepend_slash(&bp, bufp);
                if (error != 0) goto out;
            }
            lvp = uvp;
            uvp = nullptr;
            limit--;
        } while (lvp != rvp && limit > 0);
        *reached = lvp == rvp;
    }
// Each jump here leaves lvp and uvp either null or locked and referenced, so vput fits both, while
// rvp carries only a reference. *bpp is stored on failure too, which lets vnode_to_path use a
// partial path.
out:
    if (bpp != nullptr) *bpp = bp;
    if (uvp != nullptr) vput(uvp);
    if (lvp != nullptr) vput(lvp);
    vrele(rvp);
    return error;
}

}  // namespace

extern "C" {

int getcwd_common(struct vnode* lvp, struct vnode* rvp, char** bpp, char* bufp, int limit, int flags,
                  struct lwp* l) {
    bool reached;
    return getcwd_walk(lvp, rvp, bpp, bufp, limit, flags, l, &reached);
}

// Returns 1 when the climb from dvp meets rvp, also when they are the same vnode. Errors and a
// climb longer than MAX_ISUNDER_LEVELS count as 0, and no access checks are made.
int vn_isunder(struct vnode* dvp, struct vnode* rvp, struct lwp* l) {
    bool reached;
    const int error = getcwd_walk(dvp, rvp, nullptr, nullptr, MAX_ISUNDER_LEVELS, 0, l, &reached);
    return error == 0 && reached;
}

// A null root_dir means the process has no root of its own. So p1 without one is under the caller
// only if the caller has none either, and a caller without one has every process under it.
int proc_isunder(struct proc* p1, struct lwp* l) {
    struct vnode* r1 = p1->p_cwdi->root_dir;
    struct vnode* r2 = l->l_proc->p_cwdi->root_dir;
    if (r1 == nullptr) return r2 == nullptr;
    if (r2 == nullptr) return 1;
    return vn_isunder(r1, r2, l);
}

int vnode_to_path(char* path, size_t len, struct vnode* vp, struct lwp* curl, struct proc* p) {
    if (len == 0) return ERANGE;
    char* bend = &path[len - 1];
    char* bp = bend;
    *bp = '\0';
    int error = vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    if (error != 0) return error;
    struct vnode* dvp = nullptr;
    // vp may be a plain file, which has no ".." to climb, so its own name can come only from the
    // cache and a miss becomes ENOENT.
    error = cache_revlookup(vp, &dvp, &bp, path);
    VOP_UNLOCK(vp);
    if (error != 0) return error == -1 ? ENOENT : error;
    error = prepend_slash(&bp, path);
    if (error == 0) {
        // What the walk built is used even when it stopped short.
        (void)getcwd_common(dvp, nullptr, &bp, path, static_cast<int>(len / 2), GETCWD_CHECK_ACCESS, curl);
    }
    vrele(dvp);
    if (error != 0) return error;

    const struct emul* e = curl->l_proc->p_emul;
    // When both processes share an emulation, its path prefix is hidden: with an e_path of
    // "/emul/x", "/emul/x/bin/sh" becomes "/bin/sh".
    if (e != nullptr && e == p->p_emul && e->e_path != nullptr) {
        const size_t plen = strlen(e->e_path);
        if (plen > 0 && static_cast<size_t>(bend - bp) >= plen && strncmp(bp, e->e_path, plen) == 0) bp += plen;
    }
    memmove(path, bp, static_cast<size_t>(bend - bp) + 1);
    return 0;
}

int sys___getcwd(struct lwp* l, const struct sys___getcwd_args* uap, register_t* retval) {
    int len = static_cast<int>(SCARG(uap, length));
    if (len > MAX_GETCWD_BUF)
        len = MAX_GETCWD_BUF;
    else if (len < 2)
        return ERANGE;
    auto* path = static_cast<char*>(kmem_alloc(static_cast<size_t>(len), KM_SLEEPOK));
    char* bend = &path[len - 1];
    char* bp = bend;
    *bp = '\0';
    struct cwdinfo* cwdi = l->l_proc->p_cwdi;
    // Held for the whole walk, as getcwd_walk also reads root_dir from this cwdinfo. A limit of
    // len / 2 is enough because each level takes at least two bytes, a slash and one character.
    rw_enter(&cwdi->dirs_lock, RW_READER);
    // Process 0 has no current directory until the root is mounted.
    int error = cwdi->cwd_dir == nullptr
                    ? ENOENT
                    : getcwd_common(cwdi->cwd_dir, nullptr, &bp, path, len / 2, GETCWD_CHECK_ACCESS, l);
    rw_exit(&cwdi->dirs_lock);
    if (error == 0) {
        // The length counts the NUL, so "/usr" returns 5.
        const size_t used = static_cast<size_t>(bend - bp) + 1;
        error = copyout(bp, SCARG(uap, bufp), used);
        if (error == 0) *retval = static_cast<register_t>(used);
    }
    kmem_free(path, static_cast<size_t>(len));
    return error;
}

}  // extern "C"
