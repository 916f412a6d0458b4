// Files and device nodes on the tmpfs root of the host disk tests, made
// and read through the kernel's own vnode calls.
#pragma once

#include <string.h>

#include <vector>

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

}  // namespace tmpfs_root
