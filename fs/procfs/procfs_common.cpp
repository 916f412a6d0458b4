// The access rule, the pathconf table and the listing cookies the
// synthetic file systems share (procfs, kernfs, fdesc, ptyfs): kept apart
// so that their host programs link these and nothing else of procfs.

#include "fs/procfs/procfs.h"

#include "sys/errno.h"
#include "sys/fcntl.h"
#include "lib/libkern/libkern.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "vfs/miscfs/genfs/genfs.h"

extern "C" {

int procfs_access(void* v) {
    auto* ap = static_cast<struct vop_access_args*>(v);
    struct vnode* vp = ap->a_vp;
    struct vattr va;
    const int error = VOP_GETATTR(vp, &va, ap->a_cred);
    if (error != 0) return error;
    kauth_action_t action = kauth_mode_to_action(static_cast<uint32_t>(ap->a_mode));
    if (vp->v_type == VDIR || (va.va_mode & 0111)) action |= KAUTH_VNODE_IS_EXEC;
    return kauth_authorize_vnode(ap->a_cred, action, vp, nullptr,
                                 genfs_can_access(va.va_type, va.va_mode, va.va_uid, va.va_gid,
                                                  static_cast<mode_t>(ap->a_mode), ap->a_cred));
}

int procfs_pathconf(void* v) {
    auto* ap = static_cast<struct vop_pathconf_args*>(v);
    switch (ap->a_name) {
    case _PC_LINK_MAX:
        *ap->a_retval = 32767;
        return 0;
    case _PC_MAX_CANON:
    case _PC_MAX_INPUT:
    case _PC_VDISABLE:
        *ap->a_retval = 255;
        return 0;
    case _PC_PIPE_BUF:
        *ap->a_retval = 512;
        return 0;
    case _PC_CHOWN_RESTRICTED:
    case _PC_SYNC_IO:
        *ap->a_retval = 1;
        return 0;
    default:
        return EINVAL;
    }
}

void procfs_cookies_alloc(struct procfs_cookies* c, struct vop_readdir_args* a, int64_t left, size_t reclen) {
    if (a->a_ncookies == nullptr || left <= 0) return;
    const int64_t fit = static_cast<int64_t>(a->a_uio->uio_resid / reclen);
    c->ncookies = static_cast<int>(left < fit ? left : fit);
    if (c->ncookies <= 0) return;
    c->cookies = static_cast<int64_t*>(kmem_zalloc(static_cast<size_t>(c->ncookies) * sizeof(int64_t), KM_SLEEPOK));
}

void procfs_cookie_note(struct procfs_cookies* c, int64_t i) {
    if (c->cookies != nullptr && c->written < c->ncookies) c->cookies[c->written] = i + 1;
    c->written++;
}

void procfs_cookies_hand(struct procfs_cookies* c, struct vop_readdir_args* a, int error) {
    if (a->a_ncookies == nullptr) return;
    *a->a_cookies = nullptr;
    *a->a_ncookies = 0;
    if (c->cookies == nullptr) return;
    if (error == 0 && c->written > 0) {
        const size_t n = static_cast<size_t>(c->written < c->ncookies ? c->written : c->ncookies);
        auto* exact = static_cast<int64_t*>(kmem_alloc(n * sizeof(int64_t), KM_SLEEPOK));
        memcpy(exact, c->cookies, n * sizeof(int64_t));
        *a->a_cookies = exact;
        *a->a_ncookies = static_cast<int>(n);
    }
    kmem_free(c->cookies, static_cast<size_t>(c->ncookies) * sizeof(int64_t));
    c->cookies = nullptr;
}

}  // extern "C"
