// Extended attributes for programs: the calls that name the name space
// (extattr_*), the calls that take it from a prefix of the name (*xattr),
// the engines both share, the file-system control call, and the checks and
// defaults file systems use.

#include "sys/extattr.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/ktrace.h"
#include "sys/lwp.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs.h"
#include "sys/filedesc.h"
#include "sys/syscallargs_vfs1.h"

namespace {

// A one-segment transfer between the caller's space and the file system.
struct user_transfer {
    // The descriptor lives in the same object as the uio because the uio holds a pointer to it, so
    // both last exactly as long as the transfer.
    struct iovec iov;
    struct uio uio;
    // The object must stay where it was built: uio_iov is set to the address of this object's own
    // iov, and a copy would still point into the original. The engines therefore build it as a
    // local and pass only the address of its uio to the file system.
    user_transfer(struct lwp* l, void* base, size_t len, enum uio_rw rw) {
        iov = {base, len};
        uio = {};
        uio.uio_iov = &iov;
        uio.uio_iovcnt = 1;
        uio.uio_offset = 0;
        // The residual starts at the full length and falls as bytes move, so the engines get the
        // transferred count by subtraction: a 100-byte buffer left with a residual of 70 took 30
        // bytes.
        uio.uio_resid = len;
        // The direction is seen from the file: UIO_WRITE takes bytes from the caller for a set,
        // UIO_READ delivers them to the caller for a get or a list.
        uio.uio_rw = rw;
        // The calling process's address space makes the copy treat the base as a user address, so
        // a bad pointer ends in an error from the copy rather than a kernel access.
        uio.uio_vmspace = l->l_proc->p_vmspace;
    }
};

// User-data trace records of the attribute traffic, for a process that
// traces them: the name (kernel memory) and the bytes (user memory; more
// than a record holds are not recorded).
void trace_name(const char* attrname) {
    if (ktrace_on && ktr_point(KTRFAC_USER)) ktr_kuser("xattr-name", attrname, strlen(attrname));
}

void trace_bytes(const char* id, const void* udata, size_t len) {
    if (ktrace_on && ktr_point(KTRFAC_USER)) (void)ktruser(id, udata, len, 0);
}

// The attribute name from user space: at most EXTATTR_MAXNAMELEN bytes,
// its NUL counted.
int copyin_name(const char* uname, char* buf) { return copyinstr(uname, buf, EXTATTR_MAXNAMELEN, nullptr); }

// On success the vnode comes back referenced but not locked. The engines take the lock themselves,
// and on_path drops the reference. With follow false, a symbolic link at the end of the path is
// itself the object worked on.
int file_vnode(const char* path, bool follow, struct vnode** vpp) {
    return namei_simple_user(path, follow ? NSM_FOLLOW_NOEMULROOT : NSM_NOFOLLOW_NOEMULROOT, vpp);
}

// On success the descriptor's file stays held, and that hold is what keeps the vnode in place. No
// separate vnode reference is taken, so the matching release is fd_done and not vrele.
int fd_vnode(int fd, struct vnode** vpp) {
    struct file* fp = nullptr;
    const int error = fd_getvnode(static_cast<unsigned>(fd), &fp);
    if (error == 0) *vpp = static_cast<struct vnode*>(fp->f_object);
    return error;
}

// Pairs with a successful fd_vnode only; after a failed one there is no hold to give back.
void fd_done(int fd) { fd_putfile(static_cast<unsigned>(fd)); }

// The prefix family reports a file system without attributes as ENOTSUP.
int notsup(int error) { return error == EOPNOTSUPP ? ENOTSUP : error; }

// The name is copied before the vnode is looked up, so that a bad name
// costs no lookup.
template <typename Op>
int with_name(const char* uname, Op op) {
    // The buffer belongs to this frame and op runs before the return, so the name pointer is good
    // throughout the operation but must not be kept beyond it.
    char name[EXTATTR_MAXNAMELEN];
    const int error = copyin_name(uname, name);
    if (error != 0) return error;
    return op(static_cast<const char*>(name));
}

// Looks up the path, runs op on the vnode and drops the reference whether op succeeded or not. A
// failed lookup returns early, since there is no vnode to release then.
template <typename Op>
int on_path(const char* path, bool follow, Op op) {
    struct vnode* vp = nullptr;
    int error = file_vnode(path, follow, &vp);
    if (error != 0) return error;
    error = op(vp);
    vrele(vp);
    return error;
}

// The descriptor counterpart of on_path: op sees the same kind of unlocked vnode, but the hold
// given back afterwards is the one on the open file.
template <typename Op>
int on_fd(int fd, Op op) {
    struct vnode* vp = nullptr;
    int error = fd_vnode(fd, &vp);
    if (error != 0) return error;
    error = op(vp);
    fd_done(fd);
    return error;
}

// ---- the *xattr calls ----

int xattr_set(struct lwp* l, struct vnode* vp, const char* name, const void* value, size_t size, int flags,
              register_t* retval) {
    // The engine reports the number of bytes written, but this family answers 0 on success. The
    // count goes into a local that is dropped: storing 5 bytes gives 5 from extattr_set_file and 0
    // from setxattr.
    register_t moved = 0;
    // The name goes down whole, prefix included; the prefix only selects the name space and is not
    // stripped.
    const int error = extattr_set_vp(vp, xattr_native(name), name, value, size, l, &moved, flags);
    *retval = 0;
    return notsup(error);
}

// Joins the names of both name spaces into one result, user names first. With a 100-byte buffer,
// 12 bytes of user names and 20 of system names, the second pass starts at offset 12 with 88 bytes
// left and the result is 32. With a null list nothing is copied and the sum is the size needed.
int xattr_list(struct lwp* l, struct vnode* vp, char* list, size_t size, register_t* retval) {
    register_t user_len = 0;
    // Flag 0 is passed here, where the extattr_list calls pass EXTATTR_LIST_LENPREFIX, so the two
    // families ask the file system for different list formats.
    int error = extattr_list_vp(vp, EXTATTR_NAMESPACE_USER, list, size, 0, l, &user_len);
    if (error != 0) return notsup(error);
    // A null list must stay null, because that is how extattr_list_vp recognises a size query;
    // advancing it would turn the second pass into a copy. The subtraction cannot wrap, as the
    // first pass reports no more than the size it was given.
    if (list != nullptr) {
        list += user_len;
        size -= static_cast<size_t>(user_len);
    }
    register_t system_len = 0;
    error = extattr_list_vp(vp, EXTATTR_NAMESPACE_SYSTEM, list, size, 0, l, &system_len);
    if (error == EPERM) {
        // Not allowed to see the system names: the list is the user's.
        error = 0;
        system_len = 0;
    }
    // Errors other than EPERM fail the whole call, even though the user names may already be in
    // the caller's buffer. The result is left unset in that case.
    if (error != 0) return notsup(error);
    *retval = user_len + system_len;
    return 0;
}


}  // namespace

extern "C" {

// ---- name spaces and checks ----

int xattr_native(const char* key) {
    // Compares only as many characters as the prefix has. A key shorter than the prefix does not
    // match, because its terminating NUL differs from the prefix character at that place.
    auto has = [key](const char* prefix) { return strncmp(key, prefix, strlen(prefix)) == 0; };
    if (has(XATTR_SYSTEM_PREFIX)) return EXTATTR_NAMESPACE_SYSTEM;
    if (has(XATTR_USER_PREFIX)) return EXTATTR_NAMESPACE_USER;
    if (has(XATTR_SECURITY_PREFIX)) return EXTATTR_NAMESPACE_SYSTEM;
    if (has(XATTR_TRUSTED_PREFIX)) return EXTATTR_NAMESPACE_SYSTEM;
    // A name with none of the four prefixes is treated as a user attribute and not refused, so a
    // plain "color" lands in the user name space.
    return EXTATTR_NAMESPACE_USER;
}

// Returns 0 when access is allowed and an error number otherwise. File systems call it with the
// name space already resolved, so the check rests on that and not on the spelling of the name.
int extattr_check_cred(struct vnode* vp, int attrnamespace, const char* attrname, kauth_cred_t cred,
                       int access_mode) {
    // The kernel's own requests (no credential, or a reserved one).
    if (cred == nullptr || cred == KAUTH_CRED_NONE || cred == KAUTH_CRED_INTERNAL) return 0;
    // The system name space is the privileged callers' whatever the name
    // says: a "security." or "trusted." name lands there too.
    const int decision = attrnamespace == EXTATTR_NAMESPACE_SYSTEM
                             ? EPERM
                             : genfs_can_extattr(cred, access_mode, vp, attrname);
    // The value computed above is the file system's own opinion, handed to kauth as an input.
    // EPERM for the system name space is thus not final: a kauth listener that grants the action
    // to a privileged caller can still allow it.
    return kauth_authorize_vnode(cred, kauth_extattr_action(static_cast<uint32_t>(access_mode)), vp, nullptr,
                                 decision);
}

// Default for file systems without a control operation. It must still unlock a vnode it is given,
// because sys_extattrctl passes it locked and afterwards only drops the reference; returning
// without the unlock would leave the vnode locked.
int vfs_stdextattrctl(struct mount*, int, struct vnode* vp, int, const char*) {
    if (vp != nullptr) (void)VOP_UNLOCK(vp);
    return EOPNOTSUPP;
}

// ---- engines ----

int extattr_set_vp(struct vnode* vp, int attrnamespace, const char* attrname, const void* data, size_t nbytes,
                   struct lwp* l, register_t* retval, int flag) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    // The existence test and the write below run under one exclusive lock, so no other holder of
    // the vnode lock can create or remove the attribute between them.
    int error = 0;
    if (flag != 0) {
        // Passing no uio and a size pointer asks only whether the attribute exists. The length
        // itself is not used.
        size_t attrlen = 0;
        error = VOP_GETEXTATTR(vp, attrnamespace, attrname, nullptr, &attrlen, l->l_cred);
        // A missing attribute fails with ENODATA under XATTR_REPLACE and otherwise clears the
        // error so that the set goes on; an existing one fails with EEXIST under XATTR_CREATE.
        // With both flags set, either case fails. Other errors of the lookup stay in place and
        // stop the set.
        if (error == ENODATA) error = (flag & XATTR_REPLACE) ? ENODATA : 0;
        else if (error == 0 && (flag & XATTR_CREATE)) error = EEXIST;
    }
    // The size is tested only when no error is pending, so EEXIST or ENODATA takes precedence over
    // EINVAL for an oversized value.
    if (error == 0 && nbytes > EXTATTR_MAXSIZE) error = EINVAL;
    if (error == 0) {
        trace_name(attrname);
        trace_bytes("xattr-val", data, nbytes);
        // The const is cast away only because an iovec has a plain pointer; UIO_WRITE reads from
        // the buffer. A zero-length value still passes a uio, which keeps it distinct from the
        // null uio that extattr_delete_vp uses to ask for removal.
        user_transfer t(l, const_cast<void*>(data), nbytes, UIO_WRITE);
        error = VOP_SETEXTATTR(vp, attrnamespace, attrname, &t.uio, l->l_cred);
        // The result is written on success only; on failure the caller's value stays as it was.
        if (error == 0) *retval = static_cast<register_t>(nbytes - t.uio.uio_resid);
    }
    (void)VOP_UNLOCK(vp);
    return error;
}

// Has two modes chosen by the data pointer, not by the length. A non-null buffer receives the
// value and the result is the bytes copied; a null one makes nbytes irrelevant and the result is
// the size of the attribute.
int extattr_get_vp(struct vnode* vp, int attrnamespace, const char* attrname, void* data, size_t nbytes,
                   struct lwp* l, register_t* retval) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error;
    if (data != nullptr) {
        if (nbytes > EXTATTR_MAXSIZE) {
            error = EINVAL;
        } else {
            user_transfer t(l, data, nbytes, UIO_READ);
            trace_name(attrname);
            error = VOP_GETEXTATTR(vp, attrnamespace, attrname, &t.uio, nullptr, l->l_cred);
            if (error == 0) {
                *retval = static_cast<register_t>(nbytes - t.uio.uio_resid);
                // Traced after the call, since the bytes are in the user's buffer only then, and
                // only for the part that was filled. The set engine can trace its data beforehand
                // because the caller supplied it.
                trace_bytes("xattr-val", data, nbytes - t.uio.uio_resid);
            }
        }
    } else {
        size_t size = 0;
        trace_name(attrname);
        error = VOP_GETEXTATTR(vp, attrnamespace, attrname, nullptr, &size, l->l_cred);
        if (error == 0) *retval = static_cast<register_t>(size);
    }
    (void)VOP_UNLOCK(vp);
    return error;
}

// The fallback runs under the same lock as the first attempt and only for EOPNOTSUPP. Other
// errors, such as a missing attribute or a refusal, are returned as they are.
int extattr_delete_vp(struct vnode* vp, int attrnamespace, const char* attrname, struct lwp* l) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    trace_name(attrname);
    int error = VOP_DELETEEXTATTR(vp, attrnamespace, attrname, l->l_cred);
    // The older way to delete: a set without data.
    if (error == EOPNOTSUPP) error = VOP_SETEXTATTR(vp, attrnamespace, attrname, nullptr, l->l_cred);
    (void)VOP_UNLOCK(vp);
    return error;
}

// Follows the two modes of extattr_get_vp, a copy or a size query, for the names of a single name
// space. The flag passes unchanged to the file system, which lays out the list.
int extattr_list_vp(struct vnode* vp, int attrnamespace, void* data, size_t nbytes, int flag, struct lwp* l,
                    register_t* retval) {
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    int error;
    if (data != nullptr) {
        if (nbytes > EXTATTR_MAXSIZE) {
            error = EINVAL;
        } else {
            user_transfer t(l, data, nbytes, UIO_READ);
            error = VOP_LISTEXTATTR(vp, attrnamespace, &t.uio, nullptr, flag, l->l_cred);
            if (error == 0) {
                *retval = static_cast<register_t>(nbytes - t.uio.uio_resid);
                trace_bytes("xattr-list", data, nbytes - t.uio.uio_resid);
            }
        }
    } else {
        // In this mode the file system fills in the total size, so a caller can ask for it,
        // allocate a buffer and call again.
        size_t size = 0;
        error = VOP_LISTEXTATTR(vp, attrnamespace, nullptr, &size, flag, l->l_cred);
        if (error == 0) *retval = static_cast<register_t>(size);
    }
    (void)VOP_UNLOCK(vp);
    return error;
}

// ---- extattrctl ----

int sys_extattrctl(struct lwp*, const struct sys_extattrctl_args* uap, register_t*) {
    char attrname[EXTATTR_MAXNAMELEN];
    int error;
    // The name is optional. It is copied before any vnode is held, so this early return has
    // nothing to release.
    if (SCARG(uap, attrname) != nullptr) {
        error = copyin_name(SCARG(uap, attrname), attrname);
        if (error != 0) return error;
    }
    // This vnode only serves to find the mount. Its reference is kept until the operation has
    // returned.
    struct vnode* path_vp = nullptr;
    error = namei_simple_user(SCARG(uap, path), NSM_FOLLOW_NOEMULROOT, &path_vp);
    if (error != 0) return error;

    struct vnode* file_vp = nullptr;
    if (SCARG(uap, filename) != nullptr) {
        struct pathbuf* pb = nullptr;
        error = pathbuf_copyin(SCARG(uap, filename), &pb);
        if (error == 0) {
            struct namei_request req = {};
            req.pathbuf = pb;
            req.comp.op = NL_OP_LOOKUP;
            // The leaf is asked for locked because the control operation expects to receive it
            // that way and to unlock it. That is why the full namei request is used here and not
            // the simple lookup, which returns an unlocked vnode.
            req.comp.flags = NL_FOLLOW | NL_LOCK_LEAF;
            req.comp.cred = kauth_cred_get();
            error = namei(&req);
            if (error == 0) file_vp = req.result_vp;
            // The path buffer is freed whether or not the lookup succeeded; the resulting vnode
            // does not depend on it.
            pathbuf_destroy(pb);
        }
        // Covers a failed copy of the file name as well as a failed lookup. In both cases file_vp
        // is still null and only the first vnode has to be released.
        if (error != 0) {
            vrele(path_vp);
            return error;
        }
    }
    // The operation unlocks file_vp.
    error = VFS_EXTATTRCTL(path_vp->v_mount, SCARG(uap, cmd), file_vp, SCARG(uap, attrnamespace),
                           SCARG(uap, attrname) != nullptr ? attrname : nullptr);
    // Only the reference is left to drop here; a vput would unlock a second time.
    if (file_vp != nullptr) vrele(file_vp);
    vrele(path_vp);
    return error;
}

// ---- the extattr_* calls ----

int sys_extattr_set_file(struct lwp* l, const struct sys_extattr_set_file_args* uap, register_t* retval) {
    // The helpers nest so that the name is copied first, then the vnode is found, then the engine
    // runs; release happens in the helpers on the way out. Capturing by reference is sound because
    // each lambda is called before its helper returns.
    return with_name(SCARG(uap, attrname), [&](const char* name) {
        return on_path(SCARG(uap, path), true, [&](struct vnode* vp) {
            return extattr_set_vp(vp, SCARG(uap, attrnamespace), name, SCARG(uap, data), SCARG(uap, nbytes), l,
                                  retval, 0);
        });
    });
}

int sys_extattr_set_link(struct lwp* l, const struct sys_extattr_set_link_args* uap, register_t* retval) {
    return with_name(SCARG(uap, attrname), [&](const char* name) {
        // The false argument is the sole difference from the file variant: the attribute is set on
        // the symbolic link itself.
        return on_path(SCARG(uap, path), false, [&](struct vnode* vp) {
            return extattr_set_vp(vp, SCARG(uap, attrnamespace), name, SCARG(uap, data), SCARG(uap, nbytes), l,
                                  retval, 0);
        });
    });
}

int sys_extattr_set_fd(struct lwp* l, const struct sys_extattr_set_fd_args* uap, register_t* retval) {
    return with_name(SCARG(uap, attrname), [&](const char* name) {
        // Flag 0 goes to the engine in all three extattr_set calls, so they create or overwrite
        // without testing for existence first.
        return on_fd(SCARG(uap, fd), [&](struct vnode* vp) {
            return extattr_set_vp(vp, SCARG(uap, attrnamespace), name, SCARG(uap, data), SCARG(uap, nbytes), l,
                                  retval, 0);
        });
    });
}

// A null data pointer turns the call into a size query, as the engine decides.
int sys_extattr_get_file(struct lwp* l, const struct sys_extattr_get_file_args* uap, register_t* retval) {
    return with_name(SCARG(uap, attrname), [&](const char* name) {
        return on_path(SCARG(uap, path), true, [&](struct vnode* vp) {
            return extattr_get_vp(vp, SCARG(uap, attrnamespace), name, SCARG(uap, data), SCARG(uap, nbytes), l,
                                  retval);
        });
    });
}

int sys_extattr_get_link(struct lwp* l, const struct sys_extattr_get_link_args* uap, register_t* retval) {
    return with_name(SCARG(uap, attrname), [&](const char* name) {
        return on_path(SCARG(uap, path), false, [&](struct vnode* vp) {
            return extattr_get_vp(vp, SCARG(uap, attrnamespace), name, SCARG(uap, data), SCARG(uap, nbytes), l,
                                  retval);
        });
    });
}

int sys_extattr_get_fd(struct lwp* l, const struct sys_extattr_get_fd_args* uap, register_t* retval) {
    return with_name(SCARG(uap, attrname), [&](const char* name) {
        return on_fd(SCARG(uap, fd), [&](struct vnode* vp) {
            return extattr_get_vp(vp, SCARG(uap, attrnamespace), name, SCARG(uap, data), SCARG(uap, nbytes), l,
                                  retval);
        });
    });
}

// Deletion yields no count, so the result pointer is unnamed and left untouched.
int sys_extattr_delete_file(struct lwp* l, const struct sys_extattr_delete_file_args* uap, register_t*) {
    return with_name(SCARG(uap, attrname), [&](const char* name) {
        return on_path(SCARG(uap, path), true,
            [&](struct vnode* vp) { return extattr_delete_vp(vp, SCARG(uap, attrnamespace), name, l); });
    });
}

int sys_extattr_delete_link(struct lwp* l, const struct sys_extattr_delete_link_args* uap, register_t*) {
    return with_name(SCARG(uap, attrname), [&](const char* name) {
        return on_path(SCARG(uap, path), false,
            [&](struct vnode* vp) { return extattr_delete_vp(vp, SCARG(uap, attrnamespace), name, l); });
    });
}

int sys_extattr_delete_fd(struct lwp* l, const struct sys_extattr_delete_fd_args* uap, register_t*) {
    return with_name(SCARG(uap, attrname), [&](const char* name) {
        return on_fd(SCARG(uap, fd),
            [&](struct vnode* vp) { return extattr_delete_vp(vp, SCARG(uap, attrnamespace), name, l); });
    });
}

// No attribute name is involved, so with_name is left out. The caller names one name space and
// gets only that one, unlike the listxattr calls, which merge two.
int sys_extattr_list_file(struct lwp* l, const struct sys_extattr_list_file_args* uap, register_t* retval) {
    return on_path(SCARG(uap, path), true, [&](struct vnode* vp) {
        return extattr_list_vp(vp, SCARG(uap, attrnamespace), SCARG(uap, data), SCARG(uap, nbytes),
                               EXTATTR_LIST_LENPREFIX, l, retval);
    });
}

int sys_extattr_list_link(struct lwp* l, const struct sys_extattr_list_link_args* uap, register_t* retval) {
    return on_path(SCARG(uap, path), false, [&](struct vnode* vp) {
        return extattr_list_vp(vp, SCARG(uap, attrnamespace), SCARG(uap, data), SCARG(uap, nbytes),
                               EXTATTR_LIST_LENPREFIX, l, retval);
    });
}

int sys_extattr_list_fd(struct lwp* l, const struct sys_extattr_list_fd_args* uap, register_t* retval) {
    return on_fd(SCARG(uap, fd), [&](struct vnode* vp) {
        return extattr_list_vp(vp, SCARG(uap, attrnamespace), SCARG(uap, data), SCARG(uap, nbytes),
                               EXTATTR_LIST_LENPREFIX, l, retval);
    });
}

// ---- the *xattr calls ----

int sys_setxattr(struct lwp* l, const struct sys_setxattr_args* uap, register_t* retval) {
    return with_name(SCARG(uap, name), [&](const char* name) {
        return on_path(SCARG(uap, path), true, [&](struct vnode* vp) {
            // The caller's flags reach the engine through xattr_set, so create-only and
            // replace-only requests are possible in this family.
            return xattr_set(l, vp, name, SCARG(uap, value), SCARG(uap, size), SCARG(uap, flags), retval);
        });
    });
}

int sys_lsetxattr(struct lwp* l, const struct sys_lsetxattr_args* uap, register_t* retval) {
    return with_name(SCARG(uap, name), [&](const char* name) {
        return on_path(SCARG(uap, path), false, [&](struct vnode* vp) {
            return xattr_set(l, vp, name, SCARG(uap, value), SCARG(uap, size), SCARG(uap, flags), retval);
        });
    });
}

int sys_fsetxattr(struct lwp* l, const struct sys_fsetxattr_args* uap, register_t* retval) {
    return with_name(SCARG(uap, name), [&](const char* name) {
        return on_fd(SCARG(uap, fd), [&](struct vnode* vp) {
            return xattr_set(l, vp, name, SCARG(uap, value), SCARG(uap, size), SCARG(uap, flags), retval);
        });
    });
}

int sys_getxattr(struct lwp* l, const struct sys_getxattr_args* uap, register_t* retval) {
    return with_name(SCARG(uap, name), [&](const char* name) {
        return on_path(SCARG(uap, path), true, [&](struct vnode* vp) {
            // The name space comes from the name, and the file system's error passes through
            // notsup, so an unsupported file system answers ENOTSUP here but EOPNOTSUPP through
            // extattr_get_file. The result on success is the byte count, as there.
            return notsup(extattr_get_vp(vp, xattr_native(name), name, SCARG(uap, value), SCARG(uap, size), l,
                                         retval));
        });
    });
}

int sys_lgetxattr(struct lwp* l, const struct sys_lgetxattr_args* uap, register_t* retval) {
    return with_name(SCARG(uap, name), [&](const char* name) {
        return on_path(SCARG(uap, path), false, [&](struct vnode* vp) {
            return notsup(extattr_get_vp(vp, xattr_native(name), name, SCARG(uap, value), SCARG(uap, size), l,
                                         retval));
        });
    });
}

int sys_fgetxattr(struct lwp* l, const struct sys_fgetxattr_args* uap, register_t* retval) {
    return with_name(SCARG(uap, name), [&](const char* name) {
        return on_fd(SCARG(uap, fd), [&](struct vnode* vp) {
            return notsup(extattr_get_vp(vp, xattr_native(name), name, SCARG(uap, value), SCARG(uap, size), l,
                                         retval));
        });
    });
}

// Error translation happens inside xattr_list, so it is not wrapped in notsup again here or in the
// two variants below.
int sys_listxattr(struct lwp* l, const struct sys_listxattr_args* uap, register_t* retval) {
    return on_path(SCARG(uap, path), true,
                   [&](struct vnode* vp) { return xattr_list(l, vp, SCARG(uap, list), SCARG(uap, size), retval); });
}

int sys_llistxattr(struct lwp* l, const struct sys_llistxattr_args* uap, register_t* retval) {
    return on_path(SCARG(uap, path), false,
                   [&](struct vnode* vp) { return xattr_list(l, vp, SCARG(uap, list), SCARG(uap, size), retval); });
}

int sys_flistxattr(struct lwp* l, const struct sys_flistxattr_args* uap, register_t* retval) {
    return on_fd(SCARG(uap, fd),
                 [&](struct vnode* vp) { return xattr_list(l, vp, SCARG(uap, list), SCARG(uap, size), retval); });
}

// Removal needs no helper like xattr_set, as there is no count to hide; the engine's error is only
// translated.
int sys_removexattr(struct lwp* l, const struct sys_removexattr_args* uap, register_t*) {
    return with_name(SCARG(uap, name), [&](const char* name) {
        return on_path(SCARG(uap, path), true,
                       [&](struct vnode* vp) { return notsup(extattr_delete_vp(vp, xattr_native(name), name, l)); });
    });
}

int sys_lremovexattr(struct lwp* l, const struct sys_lremovexattr_args* uap, register_t*) {
    return with_name(SCARG(uap, name), [&](const char* name) {
        return on_path(SCARG(uap, path), false,
                       [&](struct vnode* vp) { return notsup(extattr_delete_vp(vp, xattr_native(name), name, l)); });
    });
}

// Works on the open file's vnode, so no path is resolved and the question of following links does
// not arise.
int sys_fremovexattr(struct lwp* l, const struct sys_fremovexattr_args* uap, register_t*) {
    return with_name(SCARG(uap, name), [&](const char* name) {
        return on_fd(SCARG(uap, fd),
                     [&](struct vnode* vp) { return notsup(extattr_delete_vp(vp, xattr_native(name), name, l)); });
    });
}

}  // extern "C"
