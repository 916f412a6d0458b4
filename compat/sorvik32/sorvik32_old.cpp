// Older-release call forms of sorvik32 programs: the file-status records
// of releases 1.3 and 3.0, the file-system record of release 2.0, and the
// forms whose records need no change on this processor, handed to the
// older-release handlers.

#include "compat/sorvik32/sorvik32_old.h"

#include "compat/sorvik32/sorvik32_fs.h"

#include "compat/common/vfs_compat.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/stat.h"
#include "sys/syscallargs_descrip.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/vnode.h"

namespace {

// Serves older file-status and file-system calls: each handler decodes its 32-bit arguments, has a
// native worker fill a native record, then converts that and copies it out. Status calls end in
// put_stat, whose template arguments pick the record layout. The release-2.0 calls fill a
// statvfs_buf and end in put_statfs20, except getfsstat, which hands copyout_statfs20 to the
// native worker instead. Both put helpers take the worker's error first and return it before
// looking at the record or at user memory. The converters zero their destination first, because it
// starts as uninitialised kernel stack.
constexpr size_t kOldHandle = 28;

void* uptr_w(sorvik32_uptr_t a) { return sorvik32_ptr<void*>(a); }
const char* upath(sorvik32_uptr_t a) { return sorvik32_ptr<const char*>(a); }

// Nanoseconds below 1000000000 fit in 32 bits, but seconds keep just their low half: 2147483648
// comes out as -2147483648, with no error reported.
struct sorvik32_timespec32 narrow(const struct timespec& ts) {
    return {static_cast<int32_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

// The first n bytes of a name; the record is zero already.
void copy_name(char* to, size_t n, const char* from, size_t max) {
    // Stops at the smaller of the two array sizes or at the NUL, which is not copied. A shorter
    // name is ended by the zeros already there: "ffs" in a 16-byte field writes 3 bytes and leaves
    // 13 zero, so the caller's memset has to come first.
    for (size_t i = 0; i < n && i < max && from[i] != '\0'; i++) to[i] = from[i];
}

// R and conv must belong together: conv has to fill every byte of o, since o is not initialised
// here and goes to the program whole.
template <typename R, void (*conv)(const struct stat*, R*)>
int put_stat(int error, const struct stat& sb, sorvik32_uptr_t ub) {
    // Handlers pass sb even when their worker failed and may have left it unset; returning here
    // keeps it from being read.
    if (error != 0) return error;
    R o;
    conv(&sb, &o);
    return copyout(&o, uptr_w(ub), sizeof o);
}

// Owns one native record for the length of a handler. The record is over 2 KB, so it lives in
// kernel memory and not on the stack, and the destructor frees it on every return path.
struct statvfs_buf {
    struct statvfs* sv = static_cast<struct statvfs*>(kmem_zalloc(sizeof(struct statvfs), KM_SLEEPOK));
    statvfs_buf() = default;
    ~statvfs_buf() { kmem_free(sv, sizeof *sv); }
    // A copy would hold the same pointer, and the two destructors would free it twice.
    statvfs_buf(const statvfs_buf&) = delete;
    statvfs_buf& operator=(const statvfs_buf&) = delete;
};

// Same contract as put_stat: a non-zero error comes straight back, and sv is read only on success.
int put_statfs20(int error, const struct statvfs* sv, sorvik32_uptr_t ub) {
    if (error != 0) return error;
    struct sorvik32_statfs20 o;
    sorvik32_from_statfs20(sv, &o);
    return copyout(&o, uptr_w(ub), sizeof o);
}

// Has the shape of a copy callback, so the record arrives as void* and ub is already a native
// pointer. The length argument is ignored because this record has one fixed size.
int copyout_statfs20(const void* sv, void* ub, size_t) {
    struct sorvik32_statfs20 o;
    sorvik32_from_statfs20(static_cast<const struct statvfs*>(sv), &o);
    return copyout(&o, ub, sizeof o);
}

}  // namespace

extern "C" {

void sorvik32_from_stat13(const struct stat* sb, struct sorvik32_stat13* o) {
    // Clears the spare words too. No assignment below sets them, so without this they would carry
    // old kernel stack bytes out to the program.
    memset(o, 0, sizeof *o);
    o->st_dev = static_cast<uint32_t>(sb->st_dev);
    // This layout has 32 bits for the inode number, so 0x100000001 is reported as 1 and two files
    // can show the same number.
    o->st_ino = static_cast<uint32_t>(sb->st_ino);
    o->st_mode = sb->st_mode;
    o->st_nlink = sb->st_nlink;
    o->st_uid = sb->st_uid;
    o->st_gid = sb->st_gid;
    o->st_rdev = static_cast<uint32_t>(sb->st_rdev);
    o->st_atimespec = narrow(sb->st_atimespec);
    o->st_mtimespec = narrow(sb->st_mtimespec);
    o->st_ctimespec = narrow(sb->st_ctimespec);
    o->st_size = sb->st_size;
    o->st_blocks = sb->st_blocks;
    o->st_blksize = sb->st_blksize;
    o->st_flags = sb->st_flags;
    o->st_gen = sb->st_gen;
    o->st_birthtimespec = narrow(sb->st_birthtimespec);
}

void sorvik32_from_stat30(const struct stat* sb, struct sorvik32_stat30* o) {
    memset(o, 0, sizeof *o);
    o->st_dev = static_cast<uint32_t>(sb->st_dev);
    o->st_mode = sb->st_mode;
    // Unlike the 1.3 record, the inode number keeps its full 64 bits here; the device numbers are
    // still cut to 32.
    o->st_ino = sb->st_ino;
    o->st_nlink = sb->st_nlink;
    o->st_uid = sb->st_uid;
    o->st_gid = sb->st_gid;
    o->st_rdev = static_cast<uint32_t>(sb->st_rdev);
    o->st_atimespec = narrow(sb->st_atimespec);
    o->st_mtimespec = narrow(sb->st_mtimespec);
    o->st_ctimespec = narrow(sb->st_ctimespec);
    o->st_birthtimespec = narrow(sb->st_birthtimespec);
    o->st_size = sb->st_size;
    o->st_blocks = sb->st_blocks;
    o->st_blksize = sb->st_blksize;
    o->st_flags = sb->st_flags;
    o->st_gen = sb->st_gen;
}

// Counts keep their low 32 bits (no clamping); the type word is 0.
void sorvik32_from_statfs20(const struct statvfs* sv, struct sorvik32_statfs20* o) {
    memset(o, 0, sizeof *o);
    // The old field is 16 bits wide, so flags from bit 16 up are dropped: 0x10001000 becomes
    // 0x1000.
    o->f_flags = static_cast<uint16_t>(sv->f_flag & 0xffff);
    o->f_bsize = sv->f_bsize;
    o->f_iosize = sv->f_iosize;
    // For example, 0x100000005 blocks are reported as 5.
    o->f_blocks = static_cast<uint32_t>(sv->f_blocks);
    o->f_bfree = static_cast<uint32_t>(sv->f_bfree);
    o->f_bavail = static_cast<uint32_t>(sv->f_bavail);
    o->f_files = static_cast<uint32_t>(sv->f_files);
    o->f_ffree = static_cast<uint32_t>(sv->f_ffree);
    o->f_fsid[0] = sv->f_fsidx[0];
    o->f_fsid[1] = sv->f_fsidx[1];
    o->f_owner = sv->f_owner;
    copy_name(o->f_fstypename, sizeof o->f_fstypename, sv->f_fstypename, sizeof sv->f_fstypename);
    copy_name(o->f_mntonname, sizeof o->f_mntonname, sv->f_mntonname, sizeof sv->f_mntonname);
    copy_name(o->f_mntfromname, sizeof o->f_mntfromname, sv->f_mntfromname, sizeof sv->f_mntfromname);
}

// ---- File status.
int compat_30_sorvik32___stat13(struct lwp*, const struct compat_30_sorvik32___stat13_args* uap, register_t*) {
    struct stat sb;
    // NL_FOLLOW makes a final symbolic link resolve to its target; the lstat forms pass 0 and so
    // describe the link itself.
    const int error = do_sys_stat(upath(SCARG32(uap, path)), NL_FOLLOW, &sb);
    return put_stat<struct sorvik32_stat13, sorvik32_from_stat13>(error, sb, SCARG32(uap, ub));
}
int compat_30_sorvik32___lstat13(struct lwp*, const struct compat_30_sorvik32___lstat13_args* uap, register_t*) {
    struct stat sb;
    const int error = do_sys_stat(upath(SCARG32(uap, path)), 0, &sb);
    return put_stat<struct sorvik32_stat13, sorvik32_from_stat13>(error, sb, SCARG32(uap, ub));
}
int compat_30_sorvik32___fstat13(struct lwp*, const struct compat_30_sorvik32___fstat13_args* uap, register_t*) {
    struct stat sb;
    const int error = do_sys_fstat(SCARG32(uap, fd), &sb);
    return put_stat<struct sorvik32_stat13, sorvik32_from_stat13>(error, sb, SCARG32(uap, sb));
}
// The 28-byte handle: the file-handle right, ESTALE and EOPNOTSUPP come
// from the handle lookup.
int compat_30_sorvik32_fhstat(struct lwp* l, const struct compat_30_sorvik32_fhstat_args* uap, register_t*) {
    struct vnode* vp = nullptr;
    // On success vp comes back held, and each path from here on has to release it exactly once.
    int error = old_fhtovp(l, sorvik32_ptr<const void*>(SCARG32(uap, fhp)), &vp);
    if (error != 0) return error;
    struct stat sb;
    error = vn_stat(vp, &sb);
    // Released before the error is looked at, so a failed vn_stat does not leak the vnode, and
    // before put_stat, so the vnode is not held while user memory is written.
    vput(vp);
    return put_stat<struct sorvik32_stat13, sorvik32_from_stat13>(error, sb, SCARG32(uap, sb));
}
int compat_30_sorvik32___fhstat30(struct lwp* l, const struct compat_30_sorvik32___fhstat30_args* uap, register_t*) {
    struct stat sb;
    // This call has no handle-size argument, so the fixed 28 bytes are passed; the fhstat40 form
    // below passes the program's own fh_size.
    const int error = do_fhstat(l, sorvik32_ptr<const void*>(SCARG32(uap, fhp)), kOldHandle, &sb);
    return put_stat<struct sorvik32_stat13, sorvik32_from_stat13>(error, sb, SCARG32(uap, sb));
}
int compat_50_sorvik32___stat30(struct lwp*, const struct compat_50_sorvik32___stat30_args* uap, register_t*) {
    struct stat sb;
    const int error = do_sys_stat(upath(SCARG32(uap, path)), NL_FOLLOW, &sb);
    return put_stat<struct sorvik32_stat30, sorvik32_from_stat30>(error, sb, SCARG32(uap, ub));
}
int compat_50_sorvik32___lstat30(struct lwp*, const struct compat_50_sorvik32___lstat30_args* uap, register_t*) {
    struct stat sb;
    const int error = do_sys_stat(upath(SCARG32(uap, path)), 0, &sb);
    return put_stat<struct sorvik32_stat30, sorvik32_from_stat30>(error, sb, SCARG32(uap, ub));
}
int compat_50_sorvik32___fstat30(struct lwp*, const struct compat_50_sorvik32___fstat30_args* uap, register_t*) {
    struct stat sb;
    const int error = do_sys_fstat(SCARG32(uap, fd), &sb);
    return put_stat<struct sorvik32_stat30, sorvik32_from_stat30>(error, sb, SCARG32(uap, sb));
}
int compat_50_sorvik32___fhstat40(struct lwp* l, const struct compat_50_sorvik32___fhstat40_args* uap, register_t*) {
    struct stat sb;
    const int error = do_fhstat(l, sorvik32_ptr<const void*>(SCARG32(uap, fhp)), SCARG32(uap, fh_size), &sb);
    return put_stat<struct sorvik32_stat30, sorvik32_from_stat30>(error, sb, SCARG32(uap, sb));
}

// ---- File-system statistics (release 2.0).
int compat_20_sorvik32_statfs(struct lwp* l, const struct compat_20_sorvik32_statfs_args* uap, register_t*) {
    // Freed by its destructor after put_statfs20 has finished reading it, or at once when the
    // worker fails.
    statvfs_buf b;
    const int error = do_sys_pstatvfs(l, upath(SCARG32(uap, path)), 0, b.sv);
    return put_statfs20(error, b.sv, SCARG32(uap, buf));
}
int compat_20_sorvik32_fstatfs(struct lwp* l, const struct compat_20_sorvik32_fstatfs_args* uap, register_t*) {
    statvfs_buf b;
    const int error = do_sys_fstatvfs(l, SCARG32(uap, fd), 0, b.sv);
    return put_statfs20(error, b.sv, SCARG32(uap, buf));
}
// The 256-byte record of the handle's file system, as statfs gives it.
int compat_20_sorvik32_fhstatfs(struct lwp* l, const struct compat_20_sorvik32_fhstatfs_args* uap, register_t*) {
    statvfs_buf b;
    if (b.sv == nullptr) return ENOMEM;
    struct vnode* vp = nullptr;
    int error = old_fhtovp(l, sorvik32_ptr<const void*>(SCARG32(uap, fhp)), &vp);
    if (error != 0) return error;
    // Must run before vput: the mount is reached through vp, and the reference on vp is what makes
    // that read valid.
    error = dostatvfs(vp->v_mount, b.sv, l, 0, 1);
    vput(vp);
    return put_statfs20(error, b.sv, SCARG32(uap, buf));
}
int compat_20_sorvik32_getfsstat(struct lwp* l, const struct compat_20_sorvik32_getfsstat_args* uap,
                                 register_t* retval) {
    // Read as signed so that a negative size becomes 0. Cast directly, -1 would turn into the
    // largest size_t and pass for an enormous buffer.
    const int32_t size = SCARG32(uap, bufsize);
    return do_sys_getvfsstat(l, uptr_w(SCARG32(uap, buf)), size > 0 ? static_cast<size_t>(size) : 0,
                             SCARG32(uap, flags), copyout_statfs20, sizeof(struct sorvik32_statfs20), retval);
}

// Release 3.0's handle statistics: a 28-byte handle, the 2228-byte
// record of the current call.
int compat_30_sorvik32_fhstatvfs1(struct lwp* l, const struct compat_30_sorvik32_fhstatvfs1_args* uap,
                                  register_t*) {
    statvfs_buf b;
    const int error =
        do_fhstatvfs(l, sorvik32_ptr<const void*>(SCARG32(uap, fhp)), kOldHandle, b.sv, SCARG32(uap, flags));
    if (error != 0) return error;
    // No conversion to an old record here: the current call's copy routine writes the result, and
    // only the handle is in the old form.
    return sorvik32_copyout_statvfs(b.sv, uptr_w(SCARG32(uap, buf)), sizeof(struct sorvik32_statvfs));
}

}  // extern "C"
