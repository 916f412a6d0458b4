// What the vnd and fss host tests share: files and device nodes on the
// tmpfs root, made and read through the kernel's own vnode calls, and one
// transfer through a unit's strategy routine.
#pragma once

#include <string.h>

#include <vector>

#include "sys/buf.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vattr.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"

namespace tmpfs_root {

// A character-device node on the tmpfs root.
inline int make_chr(const char* name, dev_t rdev) {
    struct componentname cn{};
    cn.op = NL_OP_CREATE;
    cn.flags = NL_LAST;
    cn.cred = curlwp->l_cred;
    cn.name = name;
    cn.namelen = strlen(name);
    struct vattr va;
    vattr_null(&va);
    va.va_type = VCHR;
    va.va_mode = 0600;
    va.va_rdev = rdev;
    (void)vn_lock(rootvnode, LK_EXCLUSIVE | LK_RETRY);
    struct vnode* vp = nullptr;
    const int error = VOP_MKNOD(rootvnode, &vp, &cn, &va);
    (void)VOP_UNLOCK(rootvnode);
    if (error == 0) vrele(vp);
    return error;
}

// The whole contents of a file (empty when it cannot be read).
inline std::vector<uint8_t> read_file(const char* path) {
    struct vnode* vp = nullptr;
    if (namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp) != 0) return {};
    struct vattr va;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    std::vector<uint8_t> out;
    if (VOP_GETATTR(vp, &va, curlwp->l_cred) == 0) {
        out.resize(static_cast<size_t>(va.va_size));
        if (!out.empty() &&
            vn_rdwr(UIO_READ, vp, out.data(), static_cast<int>(out.size()), 0, UIO_SYSSPACE, IO_NODELOCKED,
                    curlwp->l_cred, nullptr, curlwp) != 0)
            out.clear();
    }
    vput(vp);
    return out;
}

// One transfer through strategy, as the kernel's own block I/O sends it;
// the buffer's error and the bytes it moved in *done.
inline int strategy_io(void (*strategy)(struct buf*), dev_t dev, bool read, int64_t blkno, void* data, int len,
                       int* done) {
    struct buf* bp = getiobuf(nullptr, true);
    bp->b_flags = read ? B_READ : B_WRITE;
    bp->b_cflags = BC_BUSY;
    bp->b_dev = dev;
    bp->b_blkno = blkno;
    bp->b_data = data;
    bp->b_bcount = len;
    bp->b_resid = len;
    strategy(bp);
    const int error = biowait(bp);
    if (done != nullptr) *done = bp->b_bcount - bp->b_resid;
    putiobuf(bp);
    return error;
}

}  // namespace tmpfs_root
