// The mount call of sorvik32 programs: the argument records of the file
// systems it knows, by type name, into kernel copies of the native ones
// (export blocks are never taken from the program) and, for a
// get-arguments request, back out.  Other types pass through untouched.

#include "compat/sorvik32/sorvik32_fs.h"

#include <machine/cpu.h>

#include "compat/common/vfs_compat.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "fs/cd9660/cd9660_mount.h"
#include "fs/msdosfs/msdosfsmount.h"
#include "lib/libkern/libkern.h"
#include "nfs/nfsmount.h"
#include "sys/errno.h"
#include "sys/mount.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "ufs/mfs/mfs_extern.h"
#include "ufs/ufs/ufs_mountargs.h"

namespace {

// Translates mount argument records between the 32-bit and native layouts. The type name selects a
// kind, and that kind then drives the length check, the record sizes and the field copies in both
// directions. For a known kind do_sys_mount works on a native record on the kernel stack: filled
// from the program beforehand for a mount, or left zero for a get-arguments request and converted
// back afterwards. No state is kept between calls.
enum class kind { other, mfs, ufs, iso, msdos, nfs };

// Names must match exactly; anything else becomes kind::other. Three names share kind::ufs because
// one record layout serves them all. A new kind also needs a member in both unions and a case in
// size32, native_size, to_native and from_native.
kind kind_of(const char* name) {
    if (strcmp(name, "mfs") == 0) return kind::mfs;
    if (strcmp(name, "ffs") == 0 || strcmp(name, "ext2fs") == 0 || strcmp(name, "lfs") == 0) return kind::ufs;
    if (strcmp(name, "cd9660") == 0) return kind::iso;
    if (strcmp(name, "msdos") == 0) return kind::msdos;
    if (strcmp(name, "nfs") == 0) return kind::nfs;
    return kind::other;
}

// The 32-bit record's size of each known kind (ufs: at most).
size_t size32(kind k) {
    // The 0 for kind::other is never used as a length, since the mount call branches off before
    // asking for it.
    switch (k) {
    case kind::mfs: return sizeof(struct sorvik32_mfs_args);
    case kind::ufs: return sizeof(struct sorvik32_ufs_args);
    case kind::iso: return sizeof(struct sorvik32_iso_args);
    case kind::msdos: return sizeof(struct sorvik32_msdosfs_args);
    case kind::nfs: return sizeof(struct sorvik32_nfs_args);
    case kind::other: break;
    }
    return 0;
}

// A ufs length may be anything from 0 up to the full record; the other known kinds must match
// exactly, so an nfs length one byte short is refused.
bool length_ok(kind k, size_t len) { return k == kind::ufs ? len <= size32(k) : len == size32(k); }

// One member is live at a time, and the kind held beside the union is the only thing that tells
// which.
union native_args {
    struct mfs_args mfs;
    struct ufs_args ufs;
    struct cd9660_args iso;
    struct msdosfs_args msdos;
    struct nfs_args nfs;
};

union user_args {
    struct sorvik32_mfs_args mfs;
    struct sorvik32_ufs_args ufs;
    struct sorvik32_iso_args iso;
    struct sorvik32_msdosfs_args msdos;
    struct sorvik32_nfs_args nfs;
};

// Only the width of the address changes and nothing is read through it. Pointers inside a
// converted record therefore still refer to the program's memory, though the record itself lies in
// the kernel.
template <typename T>
T* uptr(sorvik32_uptr_t a) {
    return sorvik32_ptr<T*>(a);
}
// Keeps the low 32 bits. An address that came from a 32-bit program survives the round trip:
// 0x0000000008049000 goes back as 0x08049000.
template <typename T>
sorvik32_uptr_t uaddr(T* p) {
    return static_cast<sorvik32_uptr_t>(reinterpret_cast<uintptr_t>(p));
}

// Serves twice: as the length given to do_sys_mount with the native record, and as the length a
// get-arguments answer must have to be converted.
size_t native_size(kind k) {
    switch (k) {
    case kind::mfs: return sizeof(struct mfs_args);
    case kind::ufs: return sizeof(struct ufs_args);
    case kind::iso: return sizeof(struct cd9660_args);
    case kind::msdos: return sizeof(struct msdosfs_args);
    case kind::nfs: return sizeof(struct nfs_args);
    case kind::other: break;
    }
    return 0;
}

// The native record of u (export blocks left zero in n).
void to_native(kind k, const user_args& u, native_args* n) {
    // Fields with no counterpart here are not written, so the caller must clear n first; for ufs
    // that is everything but fspec.
    switch (k) {
    case kind::mfs:
        n->mfs.fspec = uptr<char>(u.mfs.fspec);
        n->mfs.base = uptr<void>(u.mfs.base);
        n->mfs.size = u.mfs.size;
        break;
    case kind::ufs:
        n->ufs.fspec = uptr<char>(u.ufs.fspec);
        break;
    case kind::iso:
        n->iso.fspec = uptr<char>(u.iso.fspec);
        n->iso.flags = u.iso.flags;
        break;
    case kind::msdos:
        n->msdos.fspec = uptr<char>(u.msdos.fspec);
        n->msdos.uid = u.msdos.uid;
        n->msdos.gid = u.msdos.gid;
        n->msdos.mask = u.msdos.mask;
        n->msdos.flags = u.msdos.flags;
        n->msdos.version = u.msdos.version;
        n->msdos.dirmask = u.msdos.dirmask;
        n->msdos.gmtoff = u.msdos.gmtoff;
        break;
    case kind::nfs: {
        const struct sorvik32_nfs_args& a = u.nfs;
        struct nfs_args& b = n->nfs;
        b.version = a.version;
        b.addr = uptr<struct sockaddr>(a.addr);
        b.addrlen = a.addrlen;
        b.sotype = a.sotype;
        b.proto = a.proto;
        b.fh = uptr<uint8_t>(a.fh);
        b.fhsize = a.fhsize;
        b.flags = a.flags;
        b.wsize = a.wsize;
        b.rsize = a.rsize;
        b.readdirsize = a.readdirsize;
        b.timeo = a.timeo;
        b.retrans = a.retrans;
        b.maxgrouplist = a.maxgrouplist;
        b.readahead = a.readahead;
        b.leaseterm = a.leaseterm;
        b.deadthresh = a.deadthresh;
        b.hostname = uptr<char>(a.hostname);
        break;
    }
    case kind::other:
        break;
    }
}

// The 32-bit record of n (export blocks zero in u).
void from_native(kind k, const native_args& n, user_args* u) {
    // The caller must clear u first, because the whole record goes out to the program and any byte
    // not set here would otherwise carry old kernel stack contents.
    switch (k) {
    case kind::mfs:
        u->mfs.fspec = uaddr(n.mfs.fspec);
        u->mfs.base = uaddr(n.mfs.base);
        u->mfs.size = n.mfs.size;
        break;
    case kind::ufs:
        u->ufs.fspec = uaddr(n.ufs.fspec);
        break;
    case kind::iso:
        u->iso.fspec = uaddr(n.iso.fspec);
        u->iso.flags = n.iso.flags;
        break;
    case kind::msdos:
        u->msdos.fspec = uaddr(n.msdos.fspec);
        u->msdos.uid = n.msdos.uid;
        u->msdos.gid = n.msdos.gid;
        u->msdos.mask = n.msdos.mask;
        u->msdos.flags = n.msdos.flags;
        u->msdos.version = n.msdos.version;
        u->msdos.dirmask = n.msdos.dirmask;
        u->msdos.gmtoff = n.msdos.gmtoff;
        break;
    case kind::nfs: {
        const struct nfs_args& b = n.nfs;
        struct sorvik32_nfs_args& a = u->nfs;
        a.version = b.version;
        a.addr = uaddr(b.addr);
        a.addrlen = b.addrlen;
        a.sotype = b.sotype;
        a.proto = b.proto;
        a.fh = uaddr(b.fh);
        a.fhsize = b.fhsize;
        a.flags = b.flags;
        a.wsize = b.wsize;
        a.rsize = b.rsize;
        a.readdirsize = b.readdirsize;
        a.timeo = b.timeo;
        a.retrans = b.retrans;
        a.maxgrouplist = b.maxgrouplist;
        a.readahead = b.readahead;
        a.leaseterm = b.leaseterm;
        a.deadthresh = b.deadthresh;
        a.hostname = uaddr(b.hostname);
        break;
    }
    case kind::other:
        break;
    }
}

}  // namespace

extern "C" {

int sorvik32___mount50(struct lwp* l, const struct sorvik32___mount50_args* uap, register_t* retval) {
    const sorvik32_uptr_t utype = SCARG32(uap, type);
    char name[SORVIK32_FSTYPE_MAX];
    // The name is copied into the kernel for the comparison alone; do_sys_mount is still given the
    // program's own pointer. A name that does not fit in SORVIK32_FSTYPE_MAX bytes with its
    // terminator fails here.
    int error = copyinstr(sorvik32_ptr<const char*>(utype), name, sizeof name, nullptr);
    if (error != 0) return error;
    const int flags = SCARG32(uap, flags);
    void* const udata = sorvik32_ptr<void*>(SCARG32(uap, data));
    const size_t len = SCARG32(uap, data_len);
    const kind k = kind_of(name);
    // The program's data address and length go on unchanged, marked UIO_USERSPACE because the
    // record is still in its memory.
    if (k == kind::other)
        return do_sys_mount(l, nullptr, sorvik32_ptr<const char*>(utype), sorvik32_ptr<const char*>(SCARG32(uap, path)),
                            flags, udata, UIO_USERSPACE, len, retval);
    // Checked before any of the record is read or a mount is attempted.
    if (!length_ok(k, len)) return EINVAL;

    native_args n;
    memset(&n, 0, sizeof n);
    user_args u;
    memset(&u, 0, sizeof u);
    const bool getargs = (flags & MNT_GETARGS) != 0;
    // A get-arguments request reads nothing from the program's record, so n goes down all zero and
    // is filled by the call.
    if (!getargs) {
        // A ufs record is read whole whatever length came with it.
        error = copyin(udata, &u, size32(k));
        if (error != 0) return error;
        to_native(k, u, &n);
    }
    // UIO_SYSSPACE marks &n as a kernel address, and the length is that of the native record, not
    // the one the program passed.
    error = do_sys_mount(l, nullptr, sorvik32_ptr<const char*>(utype), sorvik32_ptr<const char*>(SCARG32(uap, path)),
                         flags, &n, UIO_SYSSPACE, native_size(k), retval);
    // A plain mount is finished here. For get-arguments, retval[0] holds the length of the answer,
    // and an answer of any other size than the native record is not converted.
    if (error != 0 || !getargs) return error;

    // The mount stays as it is whatever happens to the answer.
    if (static_cast<size_t>(retval[0]) != native_size(k)) return EINVAL;
    memset(&u, 0, sizeof u);
    from_native(k, n, &u);
    // The program is told the length of its own 32-bit record, replacing the native length that
    // do_sys_mount left there.
    retval[0] = static_cast<register_t>(size32(k));
    return copyout(&u, udata, size32(k));
}

// The old call's record is all 32-bit words: it goes on as it came.
int sorvik32_mount(struct lwp* l, const struct sorvik32_mount_args* uap, register_t* retval) {
    // Only the argument slots are rebuilt here. The record behind data is not opened, so the kinds
    // and the length check play no part in this call.
    struct compat_40_sys_mount_args na = {};
    sorvik32_put(na.type, uap->type);
    sorvik32_put(na.path, uap->path);
    sorvik32_put(na.flags, uap->flags);
    sorvik32_put(na.data, uap->data);
    return compat_40_sys_mount(l, &na, retval);
}

}  // extern "C"
