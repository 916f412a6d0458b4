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
// The largest size the small allocator serves from its caches.
constexpr size_t kChunk = 1024;
static_assert(_DIRENT_RECLEN(nullptr, MAXNAMLEN) <= kChunk);
// A directory whose reads go on without end gives what it gave so far.
constexpr int kMaxReads = 4096;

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

int read_vnode(void* arg, off_t offset, char* buf, size_t* len, off_t** cookies, int* ncookies, int* eof) {
    auto* r = static_cast<vnode_reader*>(arg);
    struct iovec iov = {buf, *len};
    struct uio uio{};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_rw = UIO_READ;
    uio.uio_resid = *len;
    uio.uio_offset = offset;
    uio_setup_sysspace(&uio);
    *eof = 0;
    (void)vn_lock(r->vp, LK_SHARED | LK_RETRY);
    const int error = VOP_READDIR(r->vp, &uio, r->fp->f_cred, eof, cookies, ncookies);
    (void)VOP_UNLOCK(r->vp);
    *len -= uio.uio_resid;
    return error;
}

}  // namespace

extern "C" {

int compat_getdents_walk(struct vnode* vp, off_t* offp, char* ubuf, size_t count, compat_readdir_fn rd, void* arg,
                         size_t* done) {
    *done = 0;
    if (count == 0) return 0;
    if (count > COMPAT_GETDENTS_MAX) count = COMPAT_GETDENTS_MAX;
    // Native reads go through a buffer of the small allocator's sizes, as
    // many as the caller's room takes; a native record always fits one,
    // and the old one is shorter.
    const size_t bufsize = kChunk;
    kbuf_guard kb(bufsize);
    if (kb.p == nullptr) return ENOMEM;
    size_t produced = 0;
    off_t off = *offp;
    int error = 0;

    for (int reads = 0; reads < kMaxReads && produced < count; reads++) {
        size_t len = bufsize;
        int eof = 0;
        cookies_guard ck;
        error = rd(arg, off, kb.p, &len, &ck.cookies, &ck.ncookies, &eof);
        if (error != 0 || len == 0) break;
        if (len > bufsize) len = bufsize;

        // The old entries are built in place, each over the native one it
        // comes from or those before it: an old record is always shorter.
        const off_t start = off;
        off_t next_off = off;
        bool skipped = false, full = false;
        size_t taken = 0;
        int ci = 0;
        size_t pos = 0;
        while (pos < len) {
            const auto* d = reinterpret_cast<const struct dirent*>(kb.p + pos);
            // A record must hold its header and name and lie in the data read.
            if (len - pos < _DIRENT_MINSIZE(d)) break;
            const size_t reclen = d->d_reclen;
            const size_t nlen = d->d_namlen;
            if (reclen < _DIRENT_RECLEN(d, nlen) || reclen > len - pos) break;
            off_t next;
            if (ck.cookies != nullptr) {
                if (ci >= ck.ncookies) break;
                next = ck.cookies[ci++];
            } else {
                next = next_off + static_cast<off_t>(reclen);
            }
            if (next < 0 || next > kOffsetMax) {
                // The entries before it go back first; the next call, with
                // nothing to give before it, fails.
                if (produced + taken != 0) {
                    full = true;
                    break;
                }
                compat_offseterr(vp, "sorvik30_getdents");
                error = EINVAL;
                break;
            }
            const uint64_t fileno = d->d_fileno;
            if (fileno == 0) {
                // A slot without a file: old readers never see one.
                skipped = true;
                next_off = next;
                pos += reclen;
                continue;
            }
            const size_t namlen = nlen < DIRENT12_MAXNAMLEN ? nlen : DIRENT12_MAXNAMLEN;
            const size_t oreclen = DIRENT12_RECLEN(namlen);
            if (oreclen > count - produced - taken) {
                full = true;
                break;
            }
            const uint32_t word1 = static_cast<uint32_t>(oreclen) | static_cast<uint32_t>(d->d_type) << 16 |
                                   static_cast<uint32_t>(namlen) << 24;
            // Old records are 4-aligned in the 8-aligned buffer.
            auto* o = reinterpret_cast<unsigned char*>(kb.p + taken);
            // Forward byte moves: the old name starts before the native one.
            const auto* name = reinterpret_cast<const unsigned char*>(d->d_name);
            unsigned char* to = o + 8;
            for (const unsigned char* e = name + namlen; name < e;) *to++ = *name++;
            while (to < o + oreclen) *to++ = 0;
            // Little-endian words: number; length, type, name length.
            reinterpret_cast<uint32_t*>(o)[0] = static_cast<uint32_t>(fileno);
            reinterpret_cast<uint32_t*>(o)[1] = word1;
            taken += oreclen;
            next_off = next;
            pos += reclen;
        }
        if (taken != 0) {
            const int cerr = copyout(kb.p, ubuf + produced, taken);
            if (cerr != 0) {
                error = cerr;
                break;
            }
            produced += taken;
        }
        off = next_off;
        if (error != 0) break;
        if (produced == 0) {
            // Nothing taken from a nonempty read: read on only past skipped
            // slots; an entry that does not fit would be read again for ever.
            if (!skipped || off == start || full || pos < len) {
                error = EINVAL;
                break;
            }
            if (eof) break;
            continue;
        }
        if (full || pos < len || eof) break;
    }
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
