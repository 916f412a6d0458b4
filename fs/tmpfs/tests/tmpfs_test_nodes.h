// Nodes made on a tmpfs directory, and transfers to and from a file, for
// the tmpfs tests and the benchmarks that walk paths over the tmpfs root.
#pragma once

#include "lib/libkern/libkern.h"
#include "sys/namei.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace tmpfs_test {

// Makes name in dvp (unlocked; locked for the call): a directory, a
// regular file, or a symbolic link to target.  The new vnode comes back
// referenced and unlocked, or null on an error.
inline struct vnode* make(struct vnode* dvp, const char* name, enum vtype type, const char* target = nullptr) {
    struct componentname cn{};
    cn.op = NL_OP_CREATE;
    cn.flags = NL_LAST;
    cn.cred = kauth_cred_get();
    cn.name = name;
    cn.namelen = strlen(name);
    struct vattr va;
    vattr_null(&va);
    va.va_type = type;
    va.va_mode = type == VDIR ? 0755 : type == VLNK ? 0777 : 0644;
    struct vnode* vp = nullptr;
    (void)vn_lock(dvp, LK_EXCLUSIVE | LK_RETRY);
    int error;
    if (type == VDIR)
        error = VOP_MKDIR(dvp, &vp, &cn, &va);
    else if (type == VLNK)
        error = VOP_SYMLINK(dvp, &vp, &cn, &va, const_cast<char*>(target));
    else
        error = VOP_CREATE(dvp, &vp, &cn, &va);
    (void)VOP_UNLOCK(dvp);
    return error == 0 ? vp : nullptr;
}

// One kernel-space transfer straight through the file system (no
// file-size limit check), vp locked for it; the bytes not moved in *resid.
inline int io(struct vnode* vp, enum uio_rw dir, off_t off, void* buf, size_t len, int ioflag, kauth_cred_t cred,
              size_t* resid = nullptr) {
    struct iovec iov = {buf, len};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = off;
    uio.uio_resid = len;
    uio.uio_rw = dir;
    uio_setup_sysspace(&uio);
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    const int error = dir == UIO_WRITE ? VOP_WRITE(vp, &uio, ioflag, cred) : VOP_READ(vp, &uio, ioflag, cred);
    (void)VOP_UNLOCK(vp);
    if (resid != nullptr) *resid = uio.uio_resid;
    return error;
}

}  // namespace tmpfs_test
