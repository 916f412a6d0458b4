// The old directory read: native entries converted to the old 32-bit
// entry with names of at most 255 bytes and offsets of at most 32 bits.

#include <machine/cpu.h>

#include "compat/common/compat_util.h"
#include "compat/common/vfs_compat.h"

#include "lib/libkern/libkern.h"
#include "sys/dirent.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"

namespace {

constexpr off_t kOffsetMax = 0xFFFFFFFF;

struct cookies_guard {
    off_t* cookies = nullptr;
    int ncookies = 0;
    void release() {
        if (cookies != nullptr) kmem_free(cookies, static_cast<size_t>(ncookies) * sizeof(off_t));
        cookies = nullptr;
        ncookies = 0;
    }
    ~cookies_guard() { release(); }
};

struct kbuf_guard {
    char* p;
    size_t n;
    explicit kbuf_guard(size_t size) : p(static_cast<char*>(kmem_alloc(size, KM_SLEEPOK))), n(size) {}
    ~kbuf_guard() {
        if (p != nullptr) kmem_free(p, n);
    }
    kbuf_guard(const kbuf_guard&) = delete;
    kbuf_guard& operator=(const kbuf_guard&) = delete;
};

struct vnode_reader {
    struct vnode* vp;
    struct file* fp;
};

int read_vnode(void* arg, off_t offset, char* buf, size_t* len, off_t** cookies, int* ncookies) {
    auto* r = static_cast<vnode_reader*>(arg);
    struct iovec iov = {buf, *len};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_rw = UIO_READ;
    uio.uio_resid = *len;
    uio.uio_offset = offset;
    uio_setup_sysspace(&uio);
    int eof = 0;
    (void)vn_lock(r->vp, LK_SHARED | LK_RETRY);
    const int error = VOP_READDIR(r->vp, &uio, r->fp->f_cred, &eof, cookies, ncookies);
    (void)VOP_UNLOCK(r->vp);
    *len -= uio.uio_resid;
    return error;
}

}  // namespace

extern "C" {

int compat_getdents_walk(struct vnode* vp, off_t* offp, char* ubuf, size_t count, compat_readdir_fn rd, void* arg,
                         size_t* done) {
    *done = 0;
    const size_t bufsize = count < COMPAT_GETDENTS_MAX ? count : COMPAT_GETDENTS_MAX;
    kbuf_guard kb(bufsize == 0 ? 1 : bufsize);
    if (kb.p == nullptr) return ENOMEM;
    struct dirent12 old;
    size_t produced = 0;
    off_t off = *offp;
    int error = 0;

    for (;;) {
        size_t len = bufsize;
        cookies_guard ck;
        error = rd(arg, off, kb.p, &len, &ck.cookies, &ck.ncookies);
        if (error != 0 || len == 0) break;
        if (len > bufsize) len = bufsize;

        const off_t start = off;
        bool skipped = false;
        int ci = 0;
        for (size_t pos = 0; pos < len;) {
            const auto* d = reinterpret_cast<const struct dirent*>(kb.p + pos);
            // A record must hold its header and name and lie in the data read.
            if (len - pos < _DIRENT_MINSIZE(d)) break;
            const size_t reclen = d->d_reclen;
            if (reclen < _DIRENT_RECLEN(d, d->d_namlen) || reclen > len - pos) break;
            off_t next;
            if (ck.cookies != nullptr) {
                if (ci >= ck.ncookies) break;
                next = ck.cookies[ci++];
            } else {
                next = off + static_cast<off_t>(reclen);
            }
            if (next < 0 || next > kOffsetMax) {
                compat_offseterr(vp, "sorvik30_getdents");
                error = EINVAL;
                goto out;
            }
            if (d->d_fileno == 0) {
                // A slot without a file: old readers never see one.
                skipped = true;
                off = next;
                pos += reclen;
                continue;
            }
            const size_t namlen = d->d_namlen < DIRENT12_MAXNAMLEN ? d->d_namlen : DIRENT12_MAXNAMLEN;
            const size_t oreclen = DIRENT12_RECLEN(namlen);
            if (oreclen > count - produced) break;
            memset(&old, 0, sizeof old);
            old.d_fileno = static_cast<uint32_t>(d->d_fileno);
            old.d_reclen = static_cast<uint16_t>(oreclen);
            old.d_type = d->d_type;
            old.d_namlen = static_cast<uint8_t>(namlen);
            memcpy(old.d_name, d->d_name, namlen);
            error = copyout(&old, ubuf + produced, oreclen);
            if (error != 0) goto out;
            produced += oreclen;
            off = next;
            pos += reclen;
        }
        if (produced != 0) break;
        // Nothing taken from a nonempty read: read on only past skipped
        // slots; an entry that does not fit would be read again for ever.
        if (!skipped || off == start) {
            error = EINVAL;
            break;
        }
    }
out:
    *offp = off;
    *done = produced;
    return error;
}

int compat_30_sys_getdents(struct lwp*, const struct compat_30_sys_getdents_args* uap, register_t* retval) {
    const auto fd = static_cast<unsigned>(SCARG(uap, fd));
    struct file* fp = nullptr;
    int error = fd_getvnode(fd, &fp);
    if (error != 0) return error;
    if ((fp->f_flag & FREAD) == 0) {
        fd_putfile(fd);
        return EBADF;
    }
    vnode_reader r = {static_cast<struct vnode*>(fp->f_vnode), fp};
    if (r.vp->v_type != VDIR) {
        fd_putfile(fd);
        return EINVAL;
    }
    mutex_enter(&fp->f_mutex);
    off_t off = fp->f_offset;
    mutex_exit(&fp->f_mutex);
    size_t done = 0;
    error = compat_getdents_walk(r.vp, &off, SCARG(uap, buf), SCARG(uap, count), read_vnode, &r, &done);
    mutex_enter(&fp->f_mutex);
    fp->f_offset = off;
    mutex_exit(&fp->f_mutex);
    *retval = static_cast<register_t>(done);
    fd_putfile(fd);
    return error;
}

}  // extern "C"
