// The old file-status, statistics, handle, mount, mknod, utimes and quota
// calls: each calls the current implementation and narrows its record.
// Nothing is kept between calls.

#include <machine/cpu.h>

#include "compat/common/vfs_compat.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/stat.h"
#include "sys/syscallargs_descrip.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

// The largest value an int32_t holds, 2^31 - 1. statvfs_to_statfs12 also uses its negative as the
// lower bound for f_bavail.
constexpr uint64_t kClamp = 0x7FFFFFFF;

// Saturates instead of truncating, so a count too large for the old field reads as the maximum:
// 0x80000000 becomes 0x7FFFFFFF, where a plain cast would give a negative number.
int32_t clamp31(uint64_t v) { return static_cast<int32_t>(v > kClamp ? kClamp : v); }

// Seconds keep their low 32 bits.
struct timespec50 narrow(const struct timespec& ts) {
    // The casts go through unsigned types so that only the low 32 bits count. A time of -1 stays
    // -1, while 2^31 seconds comes out as -2^31. Nanoseconds are below 10^9 and fit as they are.
    return {static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec))),
            static_cast<int32_t>(ts.tv_nsec)};
}

// A fixed-size name field: as much of the name as fits, zero-filled.
void copy_name(char* dst, size_t n, const char* src, size_t srcmax) {
    // The zero fill comes from the caller: dst must already be cleared, as statvfs_to_statfs12
    // does with its memset. Copying "ffs" into a 16-byte field writes 3 bytes and leaves 13 zeros
    // behind it. The strnlen bound keeps the read inside the source array.
    const size_t len = strnlen(src, srcmax);
    memcpy(dst, src, len < n ? len : n);
}

// The statistics record lives in kmem: it is 2 KiB.
struct statvfs_buf {
    // Allocated as the object is constructed, so users must test sv for null before the first use;
    // they return ENOMEM then. The destructor frees the buffer on every return path, early errors
    // included.
    struct statvfs* sv = static_cast<struct statvfs*>(kmem_zalloc(sizeof(struct statvfs), KM_SLEEPOK));
    ~statvfs_buf() {
        if (sv != nullptr) kmem_free(sv, sizeof *sv);
    }
    // Has to be spelled out, because declaring the copy constructor below suppresses the implicit
    // default one.
    statvfs_buf() = default;
    // One object owns the buffer. A copy would hold the same pointer, and the second destructor
    // would free it again.
    statvfs_buf(const statvfs_buf&) = delete;
    statvfs_buf& operator=(const statvfs_buf&) = delete;
};

// Returns 0 or an error number. compat_30_sys_getfh and old_fhtovp call it first, so a refused
// caller gets that error before any of its pointers is read.
int authorize_fh(struct lwp* l) {
    return kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_FILEHANDLE, 0, nullptr, nullptr, nullptr);
}

// The record is built on the stack and copied out whole, spare words included. That relies on
// stat_to_stat30 zeroing it first; otherwise old stack contents would reach the user.
int copyout_stat30(const struct stat* st, void* ub) {
    struct stat30 o;
    stat_to_stat30(st, &o);
    return copyout(&o, ub, sizeof o);
}

int copyout_stat13(const struct stat* st, void* ub) {
    struct stat13 o;
    stat_to_stat13(st, &o);
    return copyout(&o, ub, sizeof o);
}

// The untyped source and the unused size are there because this function is also handed to
// do_sys_getvfsstat as a callback. The old record has one fixed size, so the size argument is
// ignored.
int copyout_statfs12(const void* sv, void* ub, size_t) {
    struct statfs12 o;
    statvfs_to_statfs12(static_cast<const struct statvfs*>(sv), &o);
    return copyout(&o, ub, sizeof o);
}

int fstat_into(int fd, struct stat* sb) { return do_sys_fstat(fd, sb); }

// The old utimes pairs widened, or none for "now".
int widen_times(const struct timeval50* utv, struct timeval* tv, const struct timeval** tp) {
    // A null user pointer is a valid request, not an error: it is passed on as a null *tp, and tv
    // stays unset.
    if (utv == nullptr) {
        *tp = nullptr;
        return 0;
    }
    // Both entries are copied in together before anything is written to tv. On success *tp points
    // into the caller's tv, which must therefore outlive the use of *tp; on a copyin error *tp is
    // left alone.
    struct timeval50 o[2];
    const int error = copyin(utv, o, sizeof o);
    if (error != 0) return error;
    for (int i = 0; i < 2; i++) {
        tv[i].tv_sec = o[i].tv_sec;
        tv[i].tv_usec = o[i].tv_usec;
    }
    *tp = tv;
    return 0;
}

}  // namespace

extern "C" {

// On success the caller owns the lock and the reference on *vpp and gives both up with vput, as
// the two callers here do.
int old_fhtovp(struct lwp* l, const void* ufhp, struct vnode** vpp) {
    int error = authorize_fh(l);
    if (error != 0) return error;
    fhandle_t fh;
    // The copyin below takes its length from the native type, while old programs supply exactly 28
    // bytes. If fhandle_t changed size, the build would stop here.
    static_assert(sizeof fh == COMPAT_FHANDLE_SIZE);
    error = copyin(ufhp, &fh, sizeof fh);
    if (error != 0) return error;
    return vfs_fhtovp(&fh, vpp);
}

// ---- converters ----

void stat_to_stat30(const struct stat* st, struct stat30* o) {
    // Clears st_spare and st_pad, which nothing below sets.
    memset(o, 0, sizeof *o);
    o->st_dev = static_cast<uint32_t>(st->st_dev);
    o->st_mode = st->st_mode;
    o->st_ino = st->st_ino;
    o->st_nlink = st->st_nlink;
    o->st_uid = st->st_uid;
    o->st_gid = st->st_gid;
    o->st_rdev = static_cast<uint32_t>(st->st_rdev);
    o->st_atimespec = narrow(st->st_atimespec);
    o->st_mtimespec = narrow(st->st_mtimespec);
    o->st_ctimespec = narrow(st->st_ctimespec);
    o->st_birthtimespec = narrow(st->st_birthtimespec);
    o->st_size = st->st_size;
    o->st_blocks = st->st_blocks;
    o->st_blksize = st->st_blksize;
    o->st_flags = st->st_flags;
    o->st_gen = st->st_gen;
}

void stat_to_stat13(const struct stat* st, struct stat13* o) {
    memset(o, 0, sizeof *o);
    o->st_dev = static_cast<uint32_t>(st->st_dev);
    // Only the low 32 bits of the inode number fit here: 0x100000005 is reported as 5.
    // stat_to_stat30 keeps all 64.
    o->st_ino = static_cast<uint32_t>(st->st_ino);
    o->st_mode = st->st_mode;
    o->st_nlink = st->st_nlink;
    o->st_uid = st->st_uid;
    o->st_gid = st->st_gid;
    o->st_rdev = static_cast<uint32_t>(st->st_rdev);
    o->st_atimespec = narrow(st->st_atimespec);
    o->st_mtimespec = narrow(st->st_mtimespec);
    o->st_ctimespec = narrow(st->st_ctimespec);
    o->st_size = st->st_size;
    o->st_blocks = st->st_blocks;
    o->st_blksize = st->st_blksize;
    o->st_flags = st->st_flags;
    o->st_gen = st->st_gen;
    o->st_birthtimespec = narrow(st->st_birthtimespec);
}

// Matches whole names, since the comparison includes the terminating NUL: "ffs" gives 1, but a
// longer name starting with "ffs" gives 0. The numbers are user ABI and have a gap at 8, so they
// can't be replaced by table positions.
int statfs12_type(const char* name) {
    static const struct {
        const char* name;
        int type;
    } types[] = {{"ffs", 1},    {"nfs", 2},   {"mfs", 3},    {"msdos", 4},
                 {"cd9660", 5}, {"fdesc", 6}, {"kernfs", 7}, {"afs", 9}};
    for (const auto& t : types)
        if (strncmp(name, t.name, _VFS_NAMELEN) == 0) return t.type;
    return 0;
}

void statvfs_to_statfs12(const struct statvfs* sv, struct statfs12* o) {
    memset(o, 0, sizeof *o);
    o->f_fstype = static_cast<int16_t>(statfs12_type(sv->f_fstypename));
    // The old record carries the flags twice: the low 16 bits here and the full word in f_flags
    // below.
    o->f_oflags = static_cast<uint16_t>(sv->f_flag & 0xffff);
    // The fragment size, not f_bsize, because statvfs counts its blocks in units of f_frsize. Old
    // programs multiply f_blocks by this field to get bytes.
    o->f_bsize = clamp31(sv->f_frsize);
    o->f_iosize = clamp31(sv->f_iosize);
    o->f_blocks = clamp31(sv->f_blocks);
    o->f_bfree = clamp31(sv->f_bfree);
    // Signed: more reserved than free is a negative count.
    const int64_t avail = static_cast<int64_t>(sv->f_bfree) - static_cast<int64_t>(sv->f_bresvd);
    const int64_t lim = static_cast<int64_t>(kClamp);
    // Limited on both sides. With 100 blocks free and 150 reserved the result is -50; anything
    // beyond 2^31 - 1 in either direction stops at that magnitude.
    o->f_bavail = static_cast<int32_t>(avail > lim ? lim : avail < -lim ? -lim : avail);
    o->f_files = clamp31(sv->f_files);
    o->f_ffree = clamp31(sv->f_ffree);
    o->f_fsid[0] = sv->f_fsidx[0];
    o->f_fsid[1] = sv->f_fsidx[1];
    o->f_owner = sv->f_owner;
    o->f_flags = static_cast<int32_t>(sv->f_flag);
    o->f_syncwrites = clamp31(sv->f_syncwrites);
    o->f_asyncwrites = clamp31(sv->f_asyncwrites);
    copy_name(o->f_fstypename, sizeof o->f_fstypename, sv->f_fstypename, sizeof sv->f_fstypename);
    copy_name(o->f_mntonname, sizeof o->f_mntonname, sv->f_mntonname, sizeof sv->f_mntonname);
    copy_name(o->f_mntfromname, sizeof o->f_mntfromname, sv->f_mntfromname, sizeof sv->f_mntfromname);
}

// ---- status ----

int compat_50_sys___stat30(struct lwp*, const struct compat_50_sys___stat30_args* uap, register_t*) {
    struct stat sb;
    // sb is filled only on success, so the copyout is skipped on error and the user's buffer stays
    // untouched.
    const int error = do_sys_stat(SCARG(uap, path), NL_FOLLOW, &sb);
    return error != 0 ? error : copyout_stat30(&sb, SCARG(uap, ub));
}

int compat_50_sys___lstat30(struct lwp*, const struct compat_50_sys___lstat30_args* uap, register_t*) {
    struct stat sb;
    // Without NL_FOLLOW a symbolic link at the end of the path is described itself, not its
    // target.
    const int error = do_sys_stat(SCARG(uap, path), 0, &sb);
    return error != 0 ? error : copyout_stat30(&sb, SCARG(uap, ub));
}

int compat_50_sys___fstat30(struct lwp*, const struct compat_50_sys___fstat30_args* uap, register_t*) {
    struct stat sb;
    const int error = fstat_into(SCARG(uap, fd), &sb);
    return error != 0 ? error : copyout_stat30(&sb, SCARG(uap, sb));
}

int compat_50_sys___fhstat40(struct lwp* l, const struct compat_50_sys___fhstat40_args* uap, register_t*) {
    struct stat sb;
    const int error = do_fhstat(l, SCARG(uap, fhp), SCARG(uap, fh_size), &sb);
    return error != 0 ? error : copyout_stat30(&sb, SCARG(uap, sb));
}

int compat_30_sys___stat13(struct lwp*, const struct compat_30_sys___stat13_args* uap, register_t*) {
    struct stat sb;
    const int error = do_sys_stat(SCARG(uap, path), NL_FOLLOW, &sb);
    return error != 0 ? error : copyout_stat13(&sb, SCARG(uap, ub));
}

int compat_30_sys___lstat13(struct lwp*, const struct compat_30_sys___lstat13_args* uap, register_t*) {
    struct stat sb;
    const int error = do_sys_stat(SCARG(uap, path), 0, &sb);
    return error != 0 ? error : copyout_stat13(&sb, SCARG(uap, ub));
}

int compat_30_sys___fstat13(struct lwp*, const struct compat_30_sys___fstat13_args* uap, register_t*) {
    struct stat sb;
    const int error = fstat_into(SCARG(uap, fd), &sb);
    return error != 0 ? error : copyout_stat13(&sb, SCARG(uap, sb));
}

int compat_30_sys___fhstat30(struct lwp* l, const struct compat_30_sys___fhstat30_args* uap, register_t*) {
    struct stat sb;
    // This call has no size argument, unlike compat_50_sys___fhstat40, so the fixed handle size is
    // supplied here.
    const int error = do_fhstat(l, SCARG(uap, fhp), COMPAT_FHANDLE_SIZE, &sb);
    return error != 0 ? error : copyout_stat13(&sb, SCARG(uap, sb));
}

int compat_30_sys_fhstat(struct lwp* l, const struct compat_30_sys_fhstat_args* uap, register_t*) {
    struct vnode* vp = nullptr;
    int error = old_fhtovp(l, SCARG(uap, fhp), &vp);
    if (error != 0) return error;
    struct stat sb;
    error = vn_stat(vp, &sb);
    // Releases the vnode on success and failure alike, and before the copyout, so that a fault on
    // the user's page is not taken with the vnode locked.
    vput(vp);
    return error != 0 ? error : copyout_stat13(&sb, SCARG(uap, sb));
}

// ---- handles ----

int compat_30_sys_fhopen(struct lwp* l, const struct compat_30_sys_fhopen_args* uap, register_t* retval) {
    return dofhopen(l, SCARG(uap, fhp), COMPAT_FHANDLE_SIZE, SCARG(uap, flags), retval);
}

int compat_30_sys_fhstatvfs1(struct lwp* l, const struct compat_30_sys_fhstatvfs1_args* uap, register_t*) {
    statvfs_buf b;
    if (b.sv == nullptr) return ENOMEM;
    const int error = do_fhstatvfs(l, SCARG(uap, fhp), COMPAT_FHANDLE_SIZE, b.sv, SCARG(uap, flags));
    // This call already used the current statvfs layout, so the record goes out without
    // conversion.
    return error != 0 ? error : copyout(b.sv, SCARG(uap, buf), sizeof *b.sv);
}

int compat_30_sys_getfh(struct lwp* l, const struct compat_30_sys_getfh_args* uap, register_t*) {
    int error = authorize_fh(l);
    if (error != 0) return error;
    struct pathbuf* pb = nullptr;
    error = pathbuf_copyin(SCARG(uap, fname), &pb);
    if (error != 0) return error;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.op = NL_OP_LOOKUP;
    // NL_LOCK_LEAF makes the lookup return the vnode locked, which is why it is released with vput
    // below.
    nd.comp.flags = NL_FOLLOW | NL_LOCK_LEAF | NL_TRY_EMULROOT;
    nd.comp.cred = l->l_cred;
    error = namei(&nd);
    // Done before the error test so that the path buffer is freed whether or not the lookup
    // succeeded.
    pathbuf_destroy(pb);
    if (error != 0) return error;

    fhandle_t fh;
    // Goes in as the room available in fh and comes back as the length of the composed handle,
    // which is compared with the old fixed size below.
    size_t size = sizeof fh;
    error = vfs_composefh(nd.result_vp, &fh, &size);
    vput(nd.result_vp);
    // The old handle has one size; a longer one cannot be given.
    if (error == E2BIG || (error == 0 && size != COMPAT_FHANDLE_SIZE)) return EINVAL;
    if (error != 0) return error;
    return copyout(&fh, SCARG(uap, fhp), COMPAT_FHANDLE_SIZE);
}

// ---- statistics ----

int compat_20_sys_statfs(struct lwp* l, const struct compat_20_sys_statfs_args* uap, register_t*) {
    statvfs_buf b;
    if (b.sv == nullptr) return ENOMEM;
    const int error = do_sys_pstatvfs(l, SCARG(uap, path), 0, b.sv);
    return error != 0 ? error : copyout_statfs12(b.sv, SCARG(uap, buf), sizeof(struct statfs12));
}

int compat_20_sys_fstatfs(struct lwp* l, const struct compat_20_sys_fstatfs_args* uap, register_t*) {
    statvfs_buf b;
    if (b.sv == nullptr) return ENOMEM;
    const int error = do_sys_fstatvfs(l, SCARG(uap, fd), 0, b.sv);
    return error != 0 ? error : copyout_statfs12(b.sv, SCARG(uap, buf), sizeof(struct statfs12));
}

int compat_20_sys_fhstatfs(struct lwp* l, const struct compat_20_sys_fhstatfs_args* uap, register_t*) {
    statvfs_buf b;
    if (b.sv == nullptr) return ENOMEM;
    struct vnode* vp = nullptr;
    int error = old_fhtovp(l, SCARG(uap, fhp), &vp);
    if (error != 0) return error;
    error = dostatvfs(vp->v_mount, b.sv, l, 0, 1);
    // The mount is reached through vp, so the vnode is held until the statistics have been taken.
    vput(vp);
    return error != 0 ? error : copyout_statfs12(b.sv, SCARG(uap, buf), sizeof(struct statfs12));
}

int compat_20_sys_getfsstat(struct lwp* l, const struct compat_20_sys_getfsstat_args* uap, register_t* retval) {
    // The old size is signed. Zero and negative values become 0; a direct cast would turn -1 into
    // an enormous buffer size.
    const long size = SCARG(uap, bufsize);
    return do_sys_getvfsstat(l, SCARG(uap, buf), size > 0 ? static_cast<size_t>(size) : 0, SCARG(uap, flags),
                             copyout_statfs12, sizeof(struct statfs12), retval);
}

// ---- mount, mknod, times ----

int compat_40_sys_mount(struct lwp* l, const struct compat_40_sys_mount_args* uap, register_t* retval) {
    // Length 0: the file system reads its own argument record's size.
    return do_sys_mount(l, nullptr, SCARG(uap, type), SCARG(uap, path), SCARG(uap, flags), SCARG(uap, data),
                        UIO_USERSPACE, 0, retval);
}

int compat_50_sys_mknod(struct lwp* l, const struct compat_50_sys_mknod_args* uap, register_t* retval) {
    // The old device number is an unsigned 32-bit value, so widening it never sign-extends.
    return do_sys_mknod(l, SCARG(uap, path), SCARG(uap, mode), static_cast<dev_t>(SCARG(uap, dev)), retval,
                        UIO_USERSPACE);
}

int compat_50_sys_utimes(struct lwp* l, const struct compat_50_sys_utimes_args* uap, register_t*) {
    struct timeval tv[2];
    const struct timeval* tp = nullptr;
    const int error = widen_times(SCARG(uap, tptr), tv, &tp);
    // UIO_SYSSPACE goes with tp: the times are already in kernel memory, in tv, and must not be
    // fetched as a user pointer again.
    return error != 0 ? error : do_sys_utimes(l, nullptr, SCARG(uap, path), 0, tp, UIO_SYSSPACE);
}

int compat_50_sys_lutimes(struct lwp* l, const struct compat_50_sys_lutimes_args* uap, register_t*) {
    struct timeval tv[2];
    const struct timeval* tp = nullptr;
    const int error = widen_times(SCARG(uap, tptr), tv, &tp);
    // AT_SYMLINK_NOFOLLOW is the one difference from compat_50_sys_utimes: the times of a link
    // itself are set.
    return error != 0 ? error : do_sys_utimes(l, nullptr, SCARG(uap, path), AT_SYMLINK_NOFOLLOW, tp, UIO_SYSSPACE);
}

int compat_50_sys_futimes(struct lwp* l, const struct compat_50_sys_futimes_args* uap, register_t*) {
    struct timeval tv[2];
    const struct timeval* tp = nullptr;
    // The times are fetched before the descriptor is looked up, so a bad pointer returns with no
    // file reference to drop.
    int error = widen_times(SCARG(uap, tptr), tv, &tp);
    if (error != 0) return error;
    const auto fd = static_cast<unsigned>(SCARG(uap, fd));
    struct file* fp = nullptr;
    error = fd_getvnode(fd, &fp);
    if (error != 0) return error;
    // The file is named by its vnode and the path is null. The reference from fd_getvnode keeps fp
    // valid during the call and is dropped afterwards whatever the result.
    error = do_sys_utimes(l, static_cast<struct vnode*>(fp->f_vnode), nullptr, 0, tp, UIO_SYSSPACE);
    fd_putfile(fd);
    return error;
}

// Fails the same way for every caller; neither argument is read.
int compat_50_sys_lfs_segwait(struct lwp*, const struct compat_50_sys_lfs_segwait_args*, register_t*) {
    return ENOSYS;
}

}  // extern "C"
