// The file-system calls that make, remove and rename names, change
// attributes and reach extended attributes: their argument records, the
// handlers (vfs/vfs_syscalls_names.cpp, vfs/vfs_syscalls_attr.cpp,
// vfs/vfs_xattr.cpp) and the kernel entry points other code shares.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/time.h"
#include <machine/types.h>

#include "sys/kauth.h"
#include "sys/syscallarg.h"
#include "sys/uio.h"

struct lwp;
struct vnode;

typedef uint32_t mode_t;  // as sys/stat.h
typedef uint64_t dev_t;   // as sys/conf.h

// Directory descriptor meaning the current directory, and the *at flags
// (the open calls' header may have them already).
#ifndef AT_FDCWD
#define AT_FDCWD (-100)
#endif
#ifndef AT_SYMLINK_NOFOLLOW
#define AT_SYMLINK_NOFOLLOW 0x200
#endif
#ifndef AT_SYMLINK_FOLLOW
#define AT_SYMLINK_FOLLOW 0x400
#endif
#ifndef AT_REMOVEDIR
#define AT_REMOVEDIR 0x800
#endif

// Sub-second values of the time records (either kind of record); in the
// host tests they replace the C library's.
#undef UTIME_NOW
#undef UTIME_OMIT
#define UTIME_NOW 0x3fffffff
#define UTIME_OMIT 0x3ffffffe

// ---- names (6 calls without a descriptor, their *at forms) ----

struct sys_link_args {
    syscallarg(const char*) path;
    syscallarg(const char*) link;
};
struct sys_unlink_args {
    syscallarg(const char*) path;
};
struct sys_symlink_args {
    syscallarg(const char*) path;
    syscallarg(const char*) link;
};
struct sys_mkfifo_args {
    syscallarg(const char*) path;
    syscallarg(mode_t) mode;
};
struct sys_mkdir_args {
    syscallarg(const char*) path;
    syscallarg(mode_t) mode;
};
struct sys_rmdir_args {
    syscallarg(const char*) path;
};
struct sys_undelete_args {
    syscallarg(const char*) path;
};
struct sys___mknod50_args {
    syscallarg(const char*) path;
    syscallarg(mode_t) mode;
    syscallarg(dev_t) dev;
};
struct sys_linkat_args {
    syscallarg(int) fd1;
    syscallarg(const char*) name1;
    syscallarg(int) fd2;
    syscallarg(const char*) name2;
    syscallarg(int) flags;
};
struct sys_mkfifoat_args {
    syscallarg(int) fd;
    syscallarg(const char*) path;
    syscallarg(mode_t) mode;
};
struct sys_mknodat_args {
    syscallarg(int) fd;
    syscallarg(const char*) path;
    syscallarg(mode_t) mode;
    syscallarg(int) pad;
    syscallarg(dev_t) dev;
};
struct sys_mkdirat_args {
    syscallarg(int) fd;
    syscallarg(const char*) path;
    syscallarg(mode_t) mode;
};
struct sys_symlinkat_args {
    syscallarg(const char*) path1;
    syscallarg(int) fd;
    syscallarg(const char*) path2;
};
struct sys_unlinkat_args {
    syscallarg(int) fd;
    syscallarg(const char*) path;
    syscallarg(int) flag;
};

// ---- rename ----

struct sys_rename_args {
    syscallarg(const char*) from;
    syscallarg(const char*) to;
};
struct sys___posix_rename_args {
    syscallarg(const char*) from;
    syscallarg(const char*) to;
};
struct sys_renameat_args {
    syscallarg(int) fromfd;
    syscallarg(const char*) from;
    syscallarg(int) tofd;
    syscallarg(const char*) to;
};

// ---- attributes ----

struct sys_chmod_args {
    syscallarg(const char*) path;
    syscallarg(mode_t) mode;
};
struct sys_chown_args {
    syscallarg(const char*) path;
    syscallarg(uid_t) uid;
    syscallarg(gid_t) gid;
};
struct sys_chflags_args {
    syscallarg(const char*) path;
    syscallarg(unsigned long) flags;
};
struct sys_fchflags_args {
    syscallarg(int) fd;
    syscallarg(unsigned long) flags;
};
struct sys_fchown_args {
    syscallarg(int) fd;
    syscallarg(uid_t) uid;
    syscallarg(gid_t) gid;
};
struct sys_fchmod_args {
    syscallarg(int) fd;
    syscallarg(mode_t) mode;
};
struct sys_truncate_args {
    syscallarg(const char*) path;
    syscallarg(int) pad;
    syscallarg(off_t) length;
};
struct sys_ftruncate_args {
    syscallarg(int) fd;
    syscallarg(int) pad;
    syscallarg(off_t) length;
};
struct sys_lchmod_args {
    syscallarg(const char*) path;
    syscallarg(mode_t) mode;
};
struct sys_lchown_args {
    syscallarg(const char*) path;
    syscallarg(uid_t) uid;
    syscallarg(gid_t) gid;
};
struct sys___posix_chown_args {
    syscallarg(const char*) path;
    syscallarg(uid_t) uid;
    syscallarg(gid_t) gid;
};
struct sys___posix_fchown_args {
    syscallarg(int) fd;
    syscallarg(uid_t) uid;
    syscallarg(gid_t) gid;
};
struct sys___posix_lchown_args {
    syscallarg(const char*) path;
    syscallarg(uid_t) uid;
    syscallarg(gid_t) gid;
};
struct sys_lchflags_args {
    syscallarg(const char*) path;
    syscallarg(unsigned long) flags;
};
struct sys___utimes50_args {
    syscallarg(const char*) path;
    syscallarg(const struct timeval*) tptr;
};
struct sys___futimes50_args {
    syscallarg(int) fd;
    syscallarg(const struct timeval*) tptr;
};
struct sys___lutimes50_args {
    syscallarg(const char*) path;
    syscallarg(const struct timeval*) tptr;
};
struct sys_fchmodat_args {
    syscallarg(int) fd;
    syscallarg(const char*) path;
    syscallarg(mode_t) mode;
    syscallarg(int) flag;
};
struct sys_fchownat_args {
    syscallarg(int) fd;
    syscallarg(const char*) path;
    syscallarg(uid_t) owner;
    syscallarg(gid_t) group;
    syscallarg(int) flag;
};
struct sys_utimensat_args {
    syscallarg(int) fd;
    syscallarg(const char*) path;
    syscallarg(const struct timespec*) tptr;
    syscallarg(int) flag;
};
struct sys_futimens_args {
    syscallarg(int) fd;
    syscallarg(const struct timespec*) tptr;
};

// ---- extended attributes ----

struct sys_extattrctl_args {
    syscallarg(const char*) path;
    syscallarg(int) cmd;
    syscallarg(const char*) filename;
    syscallarg(int) attrnamespace;
    syscallarg(const char*) attrname;
};
struct sys_extattr_set_file_args {
    syscallarg(const char*) path;
    syscallarg(int) attrnamespace;
    syscallarg(const char*) attrname;
    syscallarg(const void*) data;
    syscallarg(size_t) nbytes;
};
struct sys_extattr_get_file_args {
    syscallarg(const char*) path;
    syscallarg(int) attrnamespace;
    syscallarg(const char*) attrname;
    syscallarg(void*) data;
    syscallarg(size_t) nbytes;
};
struct sys_extattr_delete_file_args {
    syscallarg(const char*) path;
    syscallarg(int) attrnamespace;
    syscallarg(const char*) attrname;
};
struct sys_extattr_set_fd_args {
    syscallarg(int) fd;
    syscallarg(int) attrnamespace;
    syscallarg(const char*) attrname;
    syscallarg(const void*) data;
    syscallarg(size_t) nbytes;
};
struct sys_extattr_get_fd_args {
    syscallarg(int) fd;
    syscallarg(int) attrnamespace;
    syscallarg(const char*) attrname;
    syscallarg(void*) data;
    syscallarg(size_t) nbytes;
};
struct sys_extattr_delete_fd_args {
    syscallarg(int) fd;
    syscallarg(int) attrnamespace;
    syscallarg(const char*) attrname;
};
// The _link forms take the _file records.
#define sys_extattr_set_link_args sys_extattr_set_file_args
#define sys_extattr_get_link_args sys_extattr_get_file_args
#define sys_extattr_delete_link_args sys_extattr_delete_file_args
struct sys_extattr_list_fd_args {
    syscallarg(int) fd;
    syscallarg(int) attrnamespace;
    syscallarg(void*) data;
    syscallarg(size_t) nbytes;
};
struct sys_extattr_list_file_args {
    syscallarg(const char*) path;
    syscallarg(int) attrnamespace;
    syscallarg(void*) data;
    syscallarg(size_t) nbytes;
};
#define sys_extattr_list_link_args sys_extattr_list_file_args
struct sys_setxattr_args {
    syscallarg(const char*) path;
    syscallarg(const char*) name;
    syscallarg(const void*) value;
    syscallarg(size_t) size;
    syscallarg(int) flags;
};
#define sys_lsetxattr_args sys_setxattr_args
struct sys_fsetxattr_args {
    syscallarg(int) fd;
    syscallarg(const char*) name;
    syscallarg(const void*) value;
    syscallarg(size_t) size;
    syscallarg(int) flags;
};
struct sys_getxattr_args {
    syscallarg(const char*) path;
    syscallarg(const char*) name;
    syscallarg(void*) value;
    syscallarg(size_t) size;
};
#define sys_lgetxattr_args sys_getxattr_args
struct sys_fgetxattr_args {
    syscallarg(int) fd;
    syscallarg(const char*) name;
    syscallarg(void*) value;
    syscallarg(size_t) size;
};
struct sys_listxattr_args {
    syscallarg(const char*) path;
    syscallarg(char*) list;
    syscallarg(size_t) size;
};
#define sys_llistxattr_args sys_listxattr_args
struct sys_flistxattr_args {
    syscallarg(int) fd;
    syscallarg(char*) list;
    syscallarg(size_t) size;
};
struct sys_removexattr_args {
    syscallarg(const char*) path;
    syscallarg(const char*) name;
};
#define sys_lremovexattr_args sys_removexattr_args
struct sys_fremovexattr_args {
    syscallarg(int) fd;
    syscallarg(const char*) name;
};

extern "C" {
#define SYS_VFS2_HANDLER(name) [[nodiscard]] int sys_##name(struct lwp* l, const struct sys_##name##_args* uap, \
                                                            register_t* retval)
SYS_VFS2_HANDLER(link);
SYS_VFS2_HANDLER(unlink);
SYS_VFS2_HANDLER(symlink);
SYS_VFS2_HANDLER(mkfifo);
SYS_VFS2_HANDLER(mkdir);
SYS_VFS2_HANDLER(rmdir);
SYS_VFS2_HANDLER(undelete);
SYS_VFS2_HANDLER(__mknod50);
SYS_VFS2_HANDLER(linkat);
SYS_VFS2_HANDLER(mkfifoat);
SYS_VFS2_HANDLER(mknodat);
SYS_VFS2_HANDLER(mkdirat);
SYS_VFS2_HANDLER(symlinkat);
SYS_VFS2_HANDLER(unlinkat);
SYS_VFS2_HANDLER(rename);
SYS_VFS2_HANDLER(__posix_rename);
SYS_VFS2_HANDLER(renameat);
SYS_VFS2_HANDLER(chmod);
SYS_VFS2_HANDLER(chown);
SYS_VFS2_HANDLER(chflags);
SYS_VFS2_HANDLER(fchflags);
SYS_VFS2_HANDLER(fchown);
SYS_VFS2_HANDLER(fchmod);
SYS_VFS2_HANDLER(truncate);
SYS_VFS2_HANDLER(ftruncate);
SYS_VFS2_HANDLER(lchmod);
SYS_VFS2_HANDLER(lchown);
SYS_VFS2_HANDLER(__posix_chown);
SYS_VFS2_HANDLER(__posix_fchown);
SYS_VFS2_HANDLER(__posix_lchown);
SYS_VFS2_HANDLER(lchflags);
SYS_VFS2_HANDLER(__utimes50);
SYS_VFS2_HANDLER(__futimes50);
SYS_VFS2_HANDLER(__lutimes50);
SYS_VFS2_HANDLER(fchmodat);
SYS_VFS2_HANDLER(fchownat);
SYS_VFS2_HANDLER(utimensat);
SYS_VFS2_HANDLER(futimens);
SYS_VFS2_HANDLER(extattrctl);
SYS_VFS2_HANDLER(extattr_set_file);
SYS_VFS2_HANDLER(extattr_get_file);
SYS_VFS2_HANDLER(extattr_delete_file);
SYS_VFS2_HANDLER(extattr_set_fd);
SYS_VFS2_HANDLER(extattr_get_fd);
SYS_VFS2_HANDLER(extattr_delete_fd);
SYS_VFS2_HANDLER(extattr_set_link);
SYS_VFS2_HANDLER(extattr_get_link);
SYS_VFS2_HANDLER(extattr_delete_link);
SYS_VFS2_HANDLER(extattr_list_fd);
SYS_VFS2_HANDLER(extattr_list_file);
SYS_VFS2_HANDLER(extattr_list_link);
SYS_VFS2_HANDLER(setxattr);
SYS_VFS2_HANDLER(lsetxattr);
SYS_VFS2_HANDLER(fsetxattr);
SYS_VFS2_HANDLER(getxattr);
SYS_VFS2_HANDLER(lgetxattr);
SYS_VFS2_HANDLER(fgetxattr);
SYS_VFS2_HANDLER(listxattr);
SYS_VFS2_HANDLER(llistxattr);
SYS_VFS2_HANDLER(flistxattr);
SYS_VFS2_HANDLER(removexattr);
SYS_VFS2_HANDLER(lremovexattr);
SYS_VFS2_HANDLER(fremovexattr);
#undef SYS_VFS2_HANDLER

// Kernel entry points: seg names the address space of the paths (and of
// the times); thread context, may sleep.
[[nodiscard]] int do_sys_mknodat(struct lwp* l, int fdat, const char* pathname, mode_t mode, dev_t dev,
                                 register_t* retval, enum uio_seg seg);
[[nodiscard]] int do_sys_mknod(struct lwp* l, const char* pathname, mode_t mode, dev_t dev, register_t* retval,
                               enum uio_seg seg);
[[nodiscard]] int do_sys_mkfifoat(struct lwp* l, int fdat, const char* path, mode_t mode);
[[nodiscard]] int do_sys_linkat(struct lwp* l, int fdpath, const char* path, int fdlink, const char* link,
                                int follow, register_t* retval);
[[nodiscard]] int do_sys_symlinkat(struct lwp* l, const char* patharg, int fdat, const char* link,
                                   enum uio_seg seg);
[[nodiscard]] int do_sys_symlink(const char* patharg, const char* link, enum uio_seg seg);
[[nodiscard]] int do_sys_mkdirat(struct lwp* l, int fdat, const char* path, mode_t mode, enum uio_seg seg);
[[nodiscard]] int do_sys_mkdir(const char* path, mode_t mode, enum uio_seg seg);
[[nodiscard]] int do_sys_unlinkat(struct lwp* l, int fdat, const char* arg, int flags, enum uio_seg seg);
[[nodiscard]] int do_sys_unlink(const char* path, enum uio_seg seg);
// retain: the keep-both switch of __posix_rename.
[[nodiscard]] int do_sys_renameat(struct lwp* l, int fromfd, const char* from, int tofd, const char* to,
                                  enum uio_seg seg, int retain);
[[nodiscard]] int do_sys_rename(const char* from, const char* to, enum uio_seg seg, int retain);

// Attribute changes on a referenced vnode.  change_flags leaves vp locked
// for the caller; the others lock and unlock it.
[[nodiscard]] int change_flags(struct vnode* vp, unsigned long flags, struct lwp* l);
[[nodiscard]] int change_mode(struct vnode* vp, int mode, struct lwp* l);
// posix_semantics: the set-id bits survive only where the vnode scope
// allows (the __posix_ calls); otherwise a changed id clears its bit.
[[nodiscard]] int change_owner(struct vnode* vp, uid_t uid, gid_t gid, struct lwp* l, int posix_semantics);
[[nodiscard]] int do_sys_chmodat(struct lwp* l, int fdat, const char* path, int mode, int flags);
[[nodiscard]] int do_sys_chownat(struct lwp* l, int fdat, const char* path, uid_t uid, gid_t gid, int flags);
// vp: the file itself, or null to look path up from fdat.
[[nodiscard]] int do_sys_utimensat(struct lwp* l, int fdat, struct vnode* vp, const char* path, int flag,
                                   const struct timespec* tptr, enum uio_seg seg);
[[nodiscard]] int do_sys_utimens(struct lwp* l, struct vnode* vp, const char* path, int flag,
                                 const struct timespec* tptr, enum uio_seg seg);
[[nodiscard]] int do_sys_utimes(struct lwp* l, struct vnode* vp, const char* path, int flag,
                                const struct timeval* tptr, enum uio_seg seg);
}
