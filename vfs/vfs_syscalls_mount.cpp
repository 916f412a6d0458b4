// The calls on whole file systems: mounting and updating, unmounting,
// sync, quota control, and the statistics records, with the engines the
// compatibility layer shares (do_sys_mount, do_sys_sync, dostatvfs,
// do_sys_pstatvfs, do_sys_fstatvfs, do_sys_getvfsstat).

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/syncer.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/filedesc.h"
#include "sys/quotactl.h"
#include "sys/rwlock.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "uvm/uvm_extern.h"
#include "sys/filedesc.h"
#include "sys/quotactl.h"
#include "sys/syscallargs_descrip.h"
#include "sys/vfs_hooks.h"

namespace {

// Flags a statistics record shows.
constexpr uint32_t MNT_VISFLAGMASK = 0xff90ffffu;
// The largest mount data a caller may pass; the smallest an update reads.
constexpr size_t MOUNT_DATA_MAX = 8192;
constexpr size_t MOUNT_UPDATE_DATA_MIN = 112;
// Stops extended attributes (VFS_EXTATTRCTL).
constexpr int EXTATTR_CMD_STOP = 2;

// Old numeric file-system types.
const char* const mountcompatnames[] = {
    "", "ffs", "nfs", "mfs", "msdos", "cd9660", "fdesc", "kernfs", "", "afs",
};
// The index in the table is the old type number, so the order of the entries is fixed and an empty
// string marks a number that has no name.
constexpr unsigned nmountcompatnames = sizeof mountcompatnames / sizeof mountcompatnames[0];
// Adding or dropping a name stops the build here, since either would change which numbers are
// accepted.
static_assert(nmountcompatnames == 10);

// The type's operations, referenced: by name from user space, or by an old
// type number when the argument is no readable string.
int mount_get_vfsops(const char* utype, struct vfsops** vfsops) {
    // The name is copied into a local buffer, so the alias below can be rewritten in place and the
    // same string serves both lookups.
    char name[_VFS_NAMELEN];
    int error = copyinstr(utype, name, sizeof name, nullptr);
    if (error != 0) {
        const uintptr_t n = reinterpret_cast<uintptr_t>(utype);
        // The pointer value itself is the number here: 1 selects "ffs", while 0, 8 and anything
        // from 10 up give ENODEV. An ordinary bad pointer is far above 10 and ends the same way.
        if (n >= nmountcompatnames || mountcompatnames[n][0] == '\0') return ENODEV;
        strlcpy(name, mountcompatnames[n], sizeof name);
    }
    if (strcmp(name, "ufs") == 0) strlcpy(name, "ffs", sizeof name);
    *vfsops = vfs_getopsbyname(name);
    // The type may live in a module that is not loaded yet. The result of the load is ignored,
    // because the second lookup shows whether the type is now there.
    if (*vfsops == nullptr) {
        (void)module_autoload(name, MODULE_CLASS_VFS);
        *vfsops = vfs_getopsbyname(name);
    }
    return *vfsops == nullptr ? ENODEV : 0;
}

// Reads back the mount arguments by calling the file system's own mount routine with MNT_GETARGS
// set. The data buffer must be present with a nonzero length, and data_len is passed on by pointer
// so that the routine can report its own length.
int mount_getargs(struct lwp* l, struct vnode* vp, const char* path, int flags, void* data, size_t* data_len) {
    struct mount* mp = vp->v_mount;
    if (*data_len == 0) return EINVAL;
    // An exact comparison: MNT_GETARGS combined with any other flag is refused.
    if (flags != MNT_GETARGS) return EINVAL;
    int error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_MOUNT, KAUTH_REQ_SYSTEM_MOUNT_GET, mp, data,
                                       nullptr);
    if (error != 0) return error;
    // The path must name the root of the mounted file system, not some file inside it.
    if ((vp->v_vflag & VV_ROOT) == 0) return EINVAL;
    if (vfs_busy(mp, nullptr) != 0) return EPERM;
    // Holds off other changes to the mount flags, which carry the request to VFS_MOUNT and have to
    // be put back before anyone else uses them.
    mutex_enter(&mp->mnt_updating);
    mp->mnt_flag &= ~MNT_OP_FLAGS;
    mp->mnt_flag |= MNT_GETARGS;
    error = VFS_MOUNT(mp, path, data, data_len);
    mp->mnt_flag &= ~MNT_OP_FLAGS;
    mutex_exit(&mp->mnt_updating);
    vfs_unbusy(mp, false, nullptr);
    return error;
}

// Changes a live mount by editing mnt_flag first, letting VFS_MOUNT act on the new flags, and then
// either settling them or restoring the saved ones. The syncer and extended attributes are brought
// into line afterwards.
int mount_update(struct lwp* l, struct vnode* vp, const char* path, int flags, void* data, size_t* data_len) {
    struct mount* mp = vp->v_mount;
    if ((vp->v_vflag & VV_ROOT) == 0) return EINVAL;
    // Refused before anything is touched: a writable mount can be reloaded or turned read-only
    // only if its file system declares that it can do so.
    if ((flags & (MNT_RELOAD | MNT_RDONLY)) && (mp->mnt_flag & MNT_RDONLY) == 0 &&
        (mp->mnt_iflag & IMNT_CAN_RWTORO) == 0)
        return EOPNOTSUPP;
    int error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_MOUNT, KAUTH_REQ_SYSTEM_MOUNT_UPDATE, mp,
                                       reinterpret_cast<void*>(static_cast<uintptr_t>(flags)), data);
    if (error != 0) return error;
    if (vfs_busy(mp, nullptr) != 0) return EPERM;

    mutex_enter(&mp->mnt_updating);
    // Taken under the lock and before the first edit, so that a failure can restore the flags
    // exactly; it also tells later whether extended attributes were on before.
    const int saved_flags = mp->mnt_flag;
    mp->mnt_flag &= ~MNT_OP_FLAGS;
    mp->mnt_flag |= flags & MNT_OP_FLAGS;
    // Going read-only takes effect before the file system is called. Going writable is only noted
    // as a wish, and MNT_RDONLY is cleared further down, after the file system has been asked.
    if (flags & MNT_RDONLY)
        mp->mnt_flag |= MNT_RDONLY;
    else if (mp->mnt_flag & MNT_RDONLY)
        mp->mnt_iflag |= IMNT_WANTRDWR;
    mp->mnt_flag &= ~static_cast<int>(MNT_BASIC_FLAGS);
    mp->mnt_flag |= flags & static_cast<int>(MNT_BASIC_FLAGS);
    error = VFS_MOUNT(mp, path, data, data_len);
    if (error != 0 && data != nullptr && *data_len >= MOUNT_UPDATE_DATA_MIN) {
        // Old-style export requests ride on a failed update; a shorter
        // record cannot hold one, and the hooks would read past it.
        const int error2 = vfs_hooks_reexport(mp, path, data);
        // EJUSTRETURN leaves the original error standing. Any other result replaces it, so a 0
        // from the hook turns the failed update into a success.
        if (error2 != EJUSTRETURN) error = error2;
    }
    if (mp->mnt_iflag & IMNT_WANTRDWR) mp->mnt_flag &= ~MNT_RDONLY;
    // This must follow the read-only clearing above, so that a failed upgrade to writable ends up
    // read-only again.
    if (error != 0) mp->mnt_flag = saved_flags;
    mp->mnt_flag &= ~MNT_OP_FLAGS;
    mp->mnt_iflag &= ~IMNT_WANTRDWR;
    // A mount has a syncer vnode exactly when it is neither read-only nor asynchronous. This runs
    // after failed updates too, working from the restored flags, and a failure to allocate is
    // reported only if no earlier error exists.
    if ((mp->mnt_flag & (MNT_RDONLY | MNT_ASYNC)) == 0) {
        if (mp->mnt_syncer == nullptr) {
            const int error2 = vfs_allocate_syncvnode(mp);
            if (error == 0) error = error2;
        }
    } else if (mp->mnt_syncer != nullptr) {
        vfs_deallocate_syncvnode(mp);
    }
    mutex_exit(&mp->mnt_updating);
    vfs_unbusy(mp, false, nullptr);

    if (error == 0) {
        // Compares the flags before the update with those requested, so extended attributes are
        // started only on a change from off to on.
        if ((saved_flags & MNT_EXTATTR) == 0 && (flags & MNT_EXTATTR)) {
            const int e = VFS_EXTATTRCTL(mp, EXTATTR_CMD_START, nullptr, 0, nullptr);
            if (e != 0) {
                kern::printf("%s: failed to start extattr, error = %d\n", mp->mnt_stat.f_mntonname, e);
                // The update itself still succeeds; the flag is cleared so that it does not claim
                // a service which failed to start.
                mp->mnt_flag &= ~MNT_EXTATTR;
            }
        }
        if ((saved_flags & MNT_EXTATTR) && (flags & MNT_EXTATTR) == 0) {
            const int e = VFS_EXTATTRCTL(mp, EXTATTR_CMD_STOP, nullptr, 0, nullptr);
            if (e != 0) {
                kern::printf("%s: failed to stop extattr, error = %d\n", mp->mnt_stat.f_mntonname, e);
                mp->mnt_flag |= MNT_RDONLY;
            }
        }
    }
    return error;
}

// The path of the process's root relative to the system root, at *bpp in
// buf; 0 or the walk's error.
int root_path(struct lwp* l, struct cwdinfo* cwdi, char* buf, size_t len, char** bpp) {
    // The path is built backwards from the end of the buffer, so the terminator goes in first and
    // the result starts somewhere inside buf. The caller must keep buf until it has finished with
    // *bpp.
    char* bp = buf + len - 1;
    *bp = '\0';
    // Keeps root_dir from being replaced while the walk up to the system root uses it.
    rw_enter(&cwdi->dirs_lock, RW_READER);
    const int error = getcwd_common(cwdi->root_dir, rootvnode, &bp, buf, MAX_ISUNDER_LEVELS, 0, l);
    rw_exit(&cwdi->dirs_lock);
    *bpp = bp;
    return error;
}

// A quota record in kernel memory: zeroed, as big as the largest.
struct quota_rec {
    // Aligned because as() reinterprets these bytes as a quota structure.
    alignas(8) unsigned char b[QUOTA_CURSOR_SIZE];
    // Zeroing matters because whole records are copied out: bytes the file system leaves unset
    // reach the user as zeros, not as old stack contents.
    quota_rec() { memset(b, 0, sizeof b); }
    template <typename T>
    T* as() {
        return reinterpret_cast<T*>(b);
    }
};

// Turns a system-call argument word into a user address. The result is only for copyin, copyinstr
// and copyout, and must not be dereferenced.
void* uptr(register_t w) { return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<u_long>(w))); }

// Cursor get: up to 128 entries, the first 8 on the stack.
int quotactl_cursorget(struct mount* mp, const struct quotactl_user_args* args) {
    void* ucursor = uptr(args->qc_arg[0]);
    void* ukeys = uptr(args->qc_arg[1]);
    void* uvals = uptr(args->qc_arg[2]);
    unsigned maxnum = static_cast<unsigned>(args->qc_arg[3]);
    void* uret = uptr(args->qc_arg[4]);
    // The clamp comes before the size products, so they stay small: a request for 200 is cut to
    // 128, and a negative count, huge once unsigned, is cut the same way.
    if (maxnum > QUOTA_CURSORGET_MAX) maxnum = QUOTA_CURSORGET_MAX;

    unsigned char stack_keys[QUOTA_CURSORGET_STACK * QUOTA_KEY_SIZE];
    unsigned char stack_vals[QUOTA_CURSORGET_STACK * QUOTA_VAL_SIZE];
    const size_t klen = maxnum * QUOTA_KEY_SIZE, vlen = maxnum * QUOTA_VAL_SIZE;
    // Eight entries or fewer use the stack arrays; from nine up both arrays come from kmem, and
    // klen and vlen are kept because kmem_free needs the same sizes.
    const bool on_stack = maxnum <= QUOTA_CURSORGET_STACK;
    unsigned char* keys = stack_keys;
    unsigned char* vals = stack_vals;
    if (on_stack) {
        memset(stack_keys, 0, sizeof stack_keys);
        memset(stack_vals, 0, sizeof stack_vals);
    } else {
        keys = static_cast<unsigned char*>(kmem_zalloc(klen, KM_SLEEPOK));
        vals = static_cast<unsigned char*>(kmem_zalloc(vlen, KM_SLEEPOK));
        // Either allocation may have failed alone, so whichever one succeeded is given back.
        if (keys == nullptr || vals == nullptr) {
            if (keys != nullptr) kmem_free(keys, klen);
            if (vals != nullptr) kmem_free(vals, vlen);
            return ENOMEM;
        }
    }
    quota_rec cursor;
    int error = copyin(ucursor, cursor.b, QUOTA_CURSOR_SIZE);
    unsigned ret = 0;
    if (error == 0)
        error = vfs_quotactl_cursorget(mp, cursor.as<struct quotakcursor>(), reinterpret_cast<struct quotakey*>(keys),
                                       reinterpret_cast<struct quotaval*>(vals), maxnum, &ret);
    if (error == 0) {
        // A count above maxnum would mean the arrays have been overrun already, and the copies
        // below would read past their end.
        if (ret > maxnum) panic("quotactl_cursorget: %u entries for %u", ret, maxnum);
        // Only the entries actually returned are copied. The cursor goes last, so if an earlier
        // copy fails the user's cursor still has its old position.
        error = copyout(keys, ukeys, ret * QUOTA_KEY_SIZE);
        if (error == 0) error = copyout(vals, uvals, ret * QUOTA_VAL_SIZE);
        if (error == 0) error = copyout(&ret, uret, sizeof ret);
        if (error == 0) error = copyout(cursor.b, ucursor, QUOTA_CURSOR_SIZE);
    }
    if (!on_stack) {
        kmem_free(keys, klen);
        kmem_free(vals, vlen);
    }
    return error;
}

int quotactl_dispatch(struct mount* mp, const struct quotactl_user_args* args) {
    // The meaning of each argument word depends on the operation: a[0] may be a plain number, such
    // as an id type, or a user address.
    const register_t* a = args->qc_arg;
    // One pair of records serves every case. The first holds the key, cursor or statistics, the
    // second the value, and the result is copied out only when the file system call succeeded.
    quota_rec r1, r2;
    int error;
    switch (args->qc_op) {
    case QUOTACTL_STAT:
        error = vfs_quotactl_stat(mp, r1.as<struct quotastat>());
        return error != 0 ? error : copyout(r1.b, uptr(a[0]), QUOTA_STAT_SIZE);
    case QUOTACTL_IDTYPESTAT:
        error = vfs_quotactl_idtypestat(mp, static_cast<int>(a[0]), r1.as<struct quotaidtypestat>());
        return error != 0 ? error : copyout(r1.b, uptr(a[1]), QUOTA_IDTYPESTAT_SIZE);
    case QUOTACTL_OBJTYPESTAT:
        error = vfs_quotactl_objtypestat(mp, static_cast<int>(a[0]), r1.as<struct quotaobjtypestat>());
        return error != 0 ? error : copyout(r1.b, uptr(a[1]), QUOTA_OBJTYPESTAT_SIZE);
    case QUOTACTL_GET:
        if ((error = copyin(uptr(a[0]), r1.b, QUOTA_KEY_SIZE)) != 0) return error;
        error = vfs_quotactl_get(mp, r1.as<struct quotakey>(), r2.as<struct quotaval>());
        return error != 0 ? error : copyout(r2.b, uptr(a[1]), QUOTA_VAL_SIZE);
    case QUOTACTL_PUT:
        if ((error = copyin(uptr(a[0]), r1.b, QUOTA_KEY_SIZE)) != 0) return error;
        if ((error = copyin(uptr(a[1]), r2.b, QUOTA_VAL_SIZE)) != 0) return error;
        return vfs_quotactl_put(mp, r1.as<struct quotakey>(), r2.as<struct quotaval>());
    case QUOTACTL_DEL:
        if ((error = copyin(uptr(a[0]), r1.b, QUOTA_KEY_SIZE)) != 0) return error;
        return vfs_quotactl_del(mp, r1.as<struct quotakey>());
    case QUOTACTL_CURSOROPEN:
        error = vfs_quotactl_cursoropen(mp, r1.as<struct quotakcursor>());
        return error != 0 ? error : copyout(r1.b, uptr(a[0]), QUOTA_CURSOR_SIZE);
    case QUOTACTL_CURSORCLOSE:
        if ((error = copyin(uptr(a[0]), r1.b, QUOTA_CURSOR_SIZE)) != 0) return error;
        // The closed cursor is not copied back, unlike in the operations that move it.
        return vfs_quotactl_cursorclose(mp, r1.as<struct quotakcursor>());
    case QUOTACTL_CURSORSKIPIDTYPE:
        if ((error = copyin(uptr(a[0]), r1.b, QUOTA_CURSOR_SIZE)) != 0) return error;
        error = vfs_quotactl_cursorskipidtype(mp, r1.as<struct quotakcursor>(), static_cast<int>(a[1]));
        return error != 0 ? error : copyout(r1.b, uptr(a[0]), QUOTA_CURSOR_SIZE);
    case QUOTACTL_CURSORGET:
        return quotactl_cursorget(mp, args);
    case QUOTACTL_CURSORATEND: {
        if ((error = copyin(uptr(a[0]), r1.b, QUOTA_CURSOR_SIZE)) != 0) return error;
        int atend = 0;
        error = vfs_quotactl_cursoratend(mp, r1.as<struct quotakcursor>(), &atend);
        // Two results go back: the answer first, then the cursor, which the call may have changed.
        if (error == 0) error = copyout(&atend, uptr(a[1]), sizeof atend);
        return error != 0 ? error : copyout(r1.b, uptr(a[0]), QUOTA_CURSOR_SIZE);
    }
    case QUOTACTL_CURSORREWIND:
        if ((error = copyin(uptr(a[0]), r1.b, QUOTA_CURSOR_SIZE)) != 0) return error;
        error = vfs_quotactl_cursorrewind(mp, r1.as<struct quotakcursor>());
        return error != 0 ? error : copyout(r1.b, uptr(a[0]), QUOTA_CURSOR_SIZE);
    case QUOTACTL_QUOTAON: {
        // The path as a string of at most 1024 bytes: a short path near the
        // end of a mapping is as good as any.
        char* path = static_cast<char*>(kmem_alloc(MAXPATHLEN, KM_SLEEPOK));
        if (path == nullptr) return ENOMEM;
        error = copyinstr(uptr(a[1]), path, MAXPATHLEN, nullptr);
        if (error == 0) error = vfs_quotactl_quotaon(mp, static_cast<int>(a[0]), path);
        kmem_free(path, MAXPATHLEN);
        return error;
    }
    case QUOTACTL_QUOTAOFF:
        return vfs_quotactl_quotaoff(mp, static_cast<int>(a[0]));
    default:
        return EINVAL;
    }
}

}  // namespace

extern "C" {

int do_sys_quotactl(const char* path, const struct quotactl_user_args* args) {
    struct vnode* vp = nullptr;
    int error = namei_simple_user(path, NSM_FOLLOW_TRYEMULROOT, &vp);
    if (error != 0) return error;
    // The reference on vp is held across the whole operation, since the mount is reached through
    // that vnode.
    error = quotactl_dispatch(vp->v_mount, args);
    vrele(vp);
    return error;
}

int sys___quotactl(struct lwp*, const struct sys___quotactl_args* uap, register_t*) {
    struct quotactl_user_args args;
    // The operation code and its words are fetched once, so the dispatch works on a fixed copy
    // whatever the process does to its own memory meanwhile.
    const int error = copyin(SCARG(uap, args), &args, sizeof args);
    if (error != 0) return error;
    return do_sys_quotactl(SCARG(uap, path), &args);
}


// Serves three requests: reading arguments, updating, and mounting anew. A caller that passes
// vfsops gives up its reference on every path, failures included; with a null vfsops the type is
// found here.
int do_sys_mount(struct lwp* l, struct vfsops* vfsops, const char* type, const char* path, int flags, void* data,
                 enum uio_seg data_seg, size_t data_len, register_t* retval) {
    struct vnode* vp = nullptr;
    void* data_buf = data;
    bool data_allocated = false;
    bool type_ref = vfsops != nullptr;  // the caller's reference, consumed here

    int error = namei_simple_user(path, NSM_FOLLOW_TRYEMULROOT, &vp);
    if (error != 0) {
        if (type_ref) vfs_delref(vfsops);
        return error;
    }

    if (vfsops == nullptr) {
        if (flags & (MNT_GETARGS | MNT_UPDATE)) {
            // These operations are borrowed from the mounted file system without a reference, so
            // type_ref stays false and nothing is dropped at the end.
            vfsops = vp->v_mount->mnt_op;
        } else {
            error = mount_get_vfsops(type, &vfsops);
            if (error != 0) goto done;
            type_ref = true;
        }
    }

    if (data != nullptr && data_seg == UIO_USERSPACE) {
        if (data_len == 0) {
            // A length of 0 means the caller did not say, so the file system's minimum is used. An
            // update raises it to at least 112, so a minimum of 40 becomes 112 and an export
            // request is not cut short.
            data_len = vfsops->vfs_min_mount_data;
            if ((flags & MNT_UPDATE) && data_len < MOUNT_UPDATE_DATA_MIN) data_len = MOUNT_UPDATE_DATA_MIN;
        }
        // Bounds the allocation below. A length still 0 here means that the file system names no
        // minimum either.
        if (data_len == 0 || data_len > MOUNT_DATA_MAX) {
            error = EINVAL;
            goto done;
        }
        data_buf = kmem_alloc(data_len, KM_SLEEPOK);
        if (data_buf == nullptr) {
            error = ENOMEM;
            goto done;
        }
        // Set only once the buffer exists, so that the exit path frees this buffer and never one
        // supplied by the caller.
        data_allocated = true;
        error = copyin(data, data_buf, data_len);
        if (error != 0) goto done;
    }

    if (flags & MNT_GETARGS) {
        error = mount_getargs(l, vp, path, flags, data_buf, &data_len);
        if (error == 0) {
            if (data_seg == UIO_USERSPACE) error = copyout(data_buf, data, data_len);
            if (error == 0) *retval = static_cast<register_t>(data_len);
        }
    } else if (flags & MNT_UPDATE) {
        error = mount_update(l, vp, path, flags, data_buf, &data_len);
    } else {
        // The new mount wants the covered directory locked; it takes over
        // the type reference, and the vnode when it succeeds.
        (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
        error = mount_domount(l, &vp, vfsops, path, flags, data_buf, &data_len);
        // Cleared even if the mount failed, because mount_domount has taken over the reference and
        // dropping it again would release it twice.
        type_ref = false;
        // A vnode still present means the mount did not take it. It is locked, so it needs vput,
        // and clearing vp keeps the exit path from releasing it again.
        if (vp != nullptr) {
            vput(vp);
            vp = nullptr;
        }
    }

done:
    if (type_ref) vfs_delref(vfsops);
    if (vp != nullptr) vrele(vp);
    if (data_allocated) kmem_free(data_buf, data_len);
    return error;
}

int sys___mount50(struct lwp* l, const struct sys___mount50_args* uap, register_t* retval) {
    // The null vfsops leaves the type to be looked up from the user's string, and UIO_USERSPACE
    // makes do_sys_mount copy the data in.
    return do_sys_mount(l, nullptr, SCARG(uap, type), SCARG(uap, path), SCARG(uap, flags), SCARG(uap, data),
                        UIO_USERSPACE, SCARG(uap, data_len), retval);
}

int sys_unmount(struct lwp* l, const struct sys_unmount_args* uap, register_t*) {
    struct pathbuf* pb = nullptr;
    int error = pathbuf_copyin(SCARG(uap, path), &pb);
    if (error != 0) return error;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.op = NL_OP_LOOKUP;
    // The leaf comes back locked, which is why it is unlocked below once the mount has its own
    // reference.
    nd.comp.flags = NL_LOCK_LEAF | NL_TRY_EMULROOT;
    nd.comp.cred = l->l_cred;
    error = namei(&nd);
    pathbuf_destroy(pb);
    if (error != 0) return error;
    struct vnode* vp = nd.result_vp;
    struct mount* mp = vp->v_mount;
    // The mount was reached through vp, and vp is released before the unmount, so mp needs a
    // reference of its own to remain valid until then.
    atomic_inc_uint(reinterpret_cast<volatile unsigned*>(&mp->mnt_refcnt));
    (void)VOP_UNLOCK(vp);

    error = kauth_authorize_system(l->l_cred, KAUTH_SYSTEM_MOUNT, KAUTH_REQ_SYSTEM_MOUNT_UNMOUNT, mp, nullptr,
                                   nullptr);
    // The root file system cannot be unmounted here, and for others the path must name the root of
    // the mount; a file inside it gives EINVAL.
    if (error == 0 && ((mp->mnt_flag & MNT_ROOTFS) || (vp->v_vflag & VV_ROOT) == 0)) error = EINVAL;
    // Released before dounmount, so that this lookup does not itself keep the file system in use.
    vrele(vp);
    if (error != 0) {
        // Drops the reference taken above; it does not tear down a mount that others still hold.
        vfs_destroy(mp);
        return error;
    }
    // dounmount consumes a reference only when it succeeds.
    error = dounmount(mp, SCARG(uap, flags), l);
    if (error != 0) vfs_destroy(mp);
    return error;
}

int do_sys_sync(struct lwp* l) {
    mutex_enter(&mountlist_lock);
    struct mount* nmp;
    for (struct mount* mp = mountlist.tqh_first; mp != nullptr; mp = nmp) {
        // A mount that cannot be held is skipped. The loop advances only through nmp, so both
        // vfs_busy and vfs_unbusy are given its address to set the next mount.
        if (vfs_busy(mp, &nmp) != 0) continue;
        mutex_enter(&mp->mnt_updating);
        if ((mp->mnt_flag & MNT_RDONLY) == 0) {
            const int asyncflag = mp->mnt_flag & MNT_ASYNC;
            // The asynchronous flag is off for the duration of the sync and restored only if it
            // was set. The mnt_updating lock keeps mount_update from changing the flags in
            // between.
            mp->mnt_flag &= ~MNT_ASYNC;
            (void)VFS_SYNC(mp, MNT_NOWAIT, l->l_cred);
            if (asyncflag) mp->mnt_flag |= MNT_ASYNC;
        }
        mutex_exit(&mp->mnt_updating);
        vfs_unbusy(mp, false, &nmp);
    }
    mutex_exit(&mountlist_lock);
    return 0;
}

int sys_sync(struct lwp* l, const void*, register_t*) {
    (void)do_sys_sync(l);
    return 0;
}

// Fills *sp for one mount as the calling process should see it, with the mount point rewritten
// relative to the process's root. For a mount outside that root, a nonzero root argument shows "/"
// and a zero one gives EPERM.
int dostatvfs(struct mount* mp, struct statvfs* sp, struct lwp* l, int flags, int root) {
    struct cwdinfo* cwdi = l->l_proc->p_cwdi;
    int error = 0;

    // These two flag values ask the file system for fresh figures; any other value gets the record
    // stored in the mount.
    if (flags == 0 || flags == ST_WAIT) {
        memset(sp, 0, sizeof *sp);
        error = VFS_STATVFS(mp, sp);
        if (error != 0) return error;
        // Only a process without a root of its own refreshes the stored record.
        if (cwdi->root_dir == nullptr) mp->mnt_stat = *sp;
    } else {
        *sp = mp->mnt_stat;
    }

    if (cwdi->root_dir != nullptr) {
        const size_t len = MAXPATHLEN;
        char* path = static_cast<char*>(kmem_alloc(len, KM_SLEEPOK));
        if (path == nullptr) return ENOMEM;
        char* bp = nullptr;
        error = root_path(l, cwdi, path, len, &bp);
        if (error == 0 && strcmp(bp, "/") != 0) {
            const size_t rlen = strlen(bp);
            char* on = sp->f_mntonname;
            // The character after the prefix must end a path component. With a root of /jail,
            // /jail/usr becomes /usr and /jail itself becomes "/", but /jailhouse does not match,
            // since the next character is "h".
            if (strncmp(bp, on, rlen) == 0 && (on[rlen] == '/' || on[rlen] == '\0')) {
                if (on[rlen] == '\0')
                    strlcpy(on, "/", sizeof sp->f_mntonname);
                else
                    memmove(on, on + rlen, strlen(on + rlen) + 1);
            } else if (root) {
                strlcpy(on, "/", sizeof sp->f_mntonname);
            } else {
                error = EPERM;
            }
        }
        kmem_free(path, len);
    }
    // Taken from the mount at this moment, so the flags are current even when the rest of the
    // record is a stored one.
    sp->f_flag = static_cast<uint32_t>(mp->mnt_flag) & MNT_VISFLAGMASK;
    return error;
}

int do_sys_pstatvfs(struct lwp* l, const char* path, int flags, struct statvfs* sp) {
    struct vnode* vp = nullptr;
    int error = namei_simple_user(path, NSM_FOLLOW_TRYEMULROOT, &vp);
    if (error != 0) return error;
    // Passing 1 for root lets a process inside a changed root query the file system it stands on,
    // although the mount point lies above that root.
    error = dostatvfs(vp->v_mount, sp, l, flags, 1);
    vrele(vp);
    return error;
}

int do_sys_fstatvfs(struct lwp* l, int fd, int flags, struct statvfs* sp) {
    struct file* fp = nullptr;
    int error = fd_getvnode(static_cast<unsigned>(fd), &fp);
    if (error != 0) return error;
    struct vnode* vp = static_cast<struct vnode*>(fp->f_vnode);
    error = dostatvfs(vp->v_mount, sp, l, flags, 1);
    fd_putfile(static_cast<unsigned>(fd));
    return error;
}

int sys_statvfs1(struct lwp* l, const struct sys_statvfs1_args* uap, register_t*) {
    // The record is kept on the heap rather than the kernel stack, and it is copied out only when
    // it was filled without error.
    auto* sb = static_cast<struct statvfs*>(kmem_alloc(sizeof(struct statvfs), KM_SLEEPOK));
    if (sb == nullptr) return ENOMEM;
    int error = do_sys_pstatvfs(l, SCARG(uap, path), SCARG(uap, flags), sb);
    if (error == 0) error = copyout(sb, SCARG(uap, buf), sizeof *sb);
    kmem_free(sb, sizeof *sb);
    return error;
}

int sys_fstatvfs1(struct lwp* l, const struct sys_fstatvfs1_args* uap, register_t*) {
    auto* sb = static_cast<struct statvfs*>(kmem_alloc(sizeof(struct statvfs), KM_SLEEPOK));
    if (sb == nullptr) return ENOMEM;
    int error = do_sys_fstatvfs(l, SCARG(uap, fd), SCARG(uap, flags), sb);
    if (error == 0) error = copyout(sb, SCARG(uap, buf), sizeof *sb);
    kmem_free(sb, sizeof *sb);
    return error;
}

// vfs_busy and vfs_unbusy drop and retake mountlist_lock as their arguments say.
int do_sys_getvfsstat(struct lwp* l, void* sfsp, size_t bufsize, int flags,
                      int (*copyfn)(const void*, void*, size_t), size_t entry_sz,
                      register_t* retval) NO_THREAD_SAFETY_ANALYSIS {
    // Only whole records fit: a buffer of two and a half entries gives 2.
    const size_t maxcount = bufsize / entry_sz;
    auto* sb = static_cast<struct statvfs*>(kmem_alloc(sizeof(struct statvfs), KM_SLEEPOK));
    if (sb == nullptr) return ENOMEM;
    char* where = static_cast<char*>(sfsp);
    size_t count = 0;
    bool have_root = false;
    int error = 0;

    mutex_enter(&mountlist_lock);
    struct mount* nmp;
    for (struct mount* mp = mountlist.tqh_first; mp != nullptr; mp = nmp) {
        if (vfs_busy(mp, &nmp) != 0) continue;
        // With a null buffer, or once it is full, mounts are only counted and no statistics are
        // fetched.
        if (where != nullptr && count < maxcount) {
            if (dostatvfs(mp, sb, l, flags, 0) != 0) {
                // Outside the process's root, or statistics unavailable.
                vfs_unbusy(mp, false, &nmp);
                continue;
            }
            error = copyfn(sb, where, entry_sz);
            if (error != 0) {
                // The null argument leaves mountlist_lock released, which this early return needs;
                // the other vfs_unbusy calls retake it for the next step of the loop.
                vfs_unbusy(mp, false, nullptr);
                kmem_free(sb, sizeof *sb);
                return error;
            }
            where += entry_sz;
            if (strcmp(sb->f_mntonname, "/") == 0) have_root = true;
        }
        count++;
        vfs_unbusy(mp, false, &nmp);
    }
    mutex_exit(&mountlist_lock);

    struct cwdinfo* cwdi = l->l_proc->p_cwdi;
    // Without a buffer no record is examined and have_root stays false, so a process with its own
    // root has this entry included in its count.
    if (!have_root && cwdi->root_dir != nullptr) {
        // A chroot whose root is no mount point still shows "/".
        struct mount* mp = cwdi->root_dir->v_mount;
        // Passing 1 for root turns a mount point outside the process's root into "/" instead of
        // the EPERM that made the loop skip it.
        error = dostatvfs(mp, sb, l, flags, 1);
        if (error == 0 && where != nullptr && count < maxcount) error = copyfn(sb, where, entry_sz);
        if (error != 0) {
            kmem_free(sb, sizeof *sb);
            return error;
        }
        count++;
    }
    kmem_free(sb, sizeof *sb);
    // Counting went on past the end of the buffer: with 5 mounts and room for 2, a caller with a
    // buffer is told 2 and one without is told 5.
    if (where != nullptr && count > maxcount) count = maxcount;
    *retval = static_cast<register_t>(count);
    return 0;
}

int sys_getvfsstat(struct lwp* l, const struct sys_getvfsstat_args* uap, register_t* retval) {
    // Native records are copied out unchanged, so the entry size is that of the kernel structure;
    // other callers may pass their own copy function and size.
    return do_sys_getvfsstat(l, SCARG(uap, buf), SCARG(uap, bufsize), SCARG(uap, flags), copyout,
                             sizeof(struct statvfs), retval);
}

}  // extern "C"
