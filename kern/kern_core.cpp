// Core dumps: choosing and creating the core file, the sequential writer
// the formats share, and the "coredump" module that installs the dumper.
// The formats themselves are kern/core_elf32.cpp and kern/core_sorvik.cpp.

#include "sys/core.h"

#include <machine/param.h>

#include "kern/kern_core_internal.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kauth.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/stat.h"
#include "sys/signalvar.h"
#include "sys/systm.h"
#include "sys/vnode.h"
#include "sys/vnode_if.h"
#include "uvm/uvm_map.h"

namespace {

constexpr int kCoreOpenFlags = O_CREAT | O_NOFOLLOW | FWRITE;
static_assert(kCoreOpenFlags == 0x302);
constexpr int kCoreWriteFlags = IO_UNIT | IO_NODELOCKED;
static_assert(kCoreWriteFlags == 0x90);
// vn_rdwr takes an int length: longer writes go in steps of this.
constexpr size_t kWriteStep = 0x40000000;

// The last "/" of name, or NULL.
char* last_slash(char* name) {
    char* slash = nullptr;
    for (char* c = name; *c != '\0'; c++)
        if (*c == '/') slash = c;
    return slash;
}

// A directory where a core may be written: on a mounted file system that
// allows cores.
bool core_dir_allowed(struct vnode* dvp) {
    return dvp != nullptr && dvp->v_mount != nullptr && (dvp->v_mount->mnt_flag & MNT_NOCOREDUMP) == 0;
}

// The parent directory of name (which holds a "/" whose position is
// below 1022) is one that allows cores; the name is restored.
int check_core_parent(char* name) {
    char* slash = last_slash(name);
    const char c1 = slash[1], c2 = slash[2];
    slash[1] = '.';
    slash[2] = '\0';
    struct vnode* dvp = nullptr;
    int error = namei_simple_kernel(name, NSM_FOLLOW_NOEMULROOT, &dvp);
    slash[1] = c1;
    slash[2] = c2;
    if (error != 0) return error;
    if (!core_dir_allowed(dvp)) error = EPERM;
    vrele(dvp);
    return error;
}

}  // namespace

int coredump_buildname(struct proc* p, char* dst, const char* src, size_t len) {
    if (len == 0) return ENAMETOOLONG;
    char* d = dst;
    char* const end = dst + len;
    for (const char* s = src; *s != '\0'; s++) {
        if (*s == '%' && s[1] != '\0') {
            int n = -1;
            switch (s[1]) {
            case 'n':
                n = kern::snprintf(d, static_cast<size_t>(end - d), "%s", p->p_comm);
                break;
            case 'p':
                n = kern::snprintf(d, static_cast<size_t>(end - d), "%d", static_cast<int>(p->p_pid));
                break;
            case 'u': {
                const struct session* s_ = p->p_pgrp->pg_session;
                n = kern::snprintf(d, static_cast<size_t>(end - d), "%.*s", static_cast<int>(sizeof s_->s_login),
                                   s_->s_login);
                break;
            }
            case 't':
                n = kern::snprintf(d, static_cast<size_t>(end - d), "%lld",
                                   static_cast<long long>(p->p_stats->p_start.tv_sec));
                break;
            default:
                break;
            }
            if (n >= 0) {
                // The escape's whole text counts, even where it was cut.
                if (static_cast<size_t>(n) >= static_cast<size_t>(end - d)) return ENAMETOOLONG;
                d += n;
                s++;
                continue;
            }
            // Not an escape: a plain percent sign, the next character read
            // as pattern again.
        }
        if (end - d <= 1) return ENAMETOOLONG;
        *d++ = *s;
    }
    *d = '\0';
    return 0;
}

int coredump(struct lwp* l, const char* pattern) {
    struct proc* p = l->l_proc;
    // A process that never ran a program of a known format (a kernel
    // process, say) has no writer: no core, and no file left behind.
    if (p->p_execsw == nullptr || p->p_execsw->coredump == nullptr) return ENOEXEC;
    char* name = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
    if (name == nullptr) return ENOMEM;

    mutex_enter(proc_lock);
    mutex_enter(p->p_lock);

    struct vmspace* vm = p->p_vmspace;
    const uint64_t need = 8192 + (static_cast<uint64_t>(static_cast<uint32_t>(vm->vm_dsize)) +
                                  static_cast<uint32_t>(vm->vm_ssize)) * PAGE_SIZE;
    const uint64_t limit = static_cast<uint64_t>(p->p_limit->pl_rlimit[RLIMIT_CORE].rlim_cur);
    if (need >= limit) {
        mutex_exit(p->p_lock);
        mutex_exit(proc_lock);
        pool_cache_put(pnbuf_cache, name);
        return EFBIG;
    }

    kauth_cred_t cred = p->p_cred;
    kauth_cred_hold(cred);

    int error = 0;
    const bool setid = (p->p_flag & PK_SUGID) != 0;
    struct plimit* lim = p->p_limit;
    if (setid) {
        if (!security_setidcore_dump) error = EPERM;
        else pattern = security_setidcore_path;
    }
    if (error == 0) {
        mutex_enter(&lim->pl_lock);
        error = coredump_buildname(p, name, pattern != nullptr ? pattern : lim->pl_corename, PNBUF_SIZE);
        mutex_exit(&lim->pl_lock);
    }
    const bool in_cwd = error == 0 && last_slash(name) == nullptr;
    if (in_cwd && !core_dir_allowed(p->p_cwdi->cwd_dir)) error = EPERM;
    mutex_exit(p->p_lock);
    mutex_exit(proc_lock);

    if (error == 0 && !in_cwd) {
        if (last_slash(name) - name >= PNBUF_SIZE - 2) error = EPERM;
        else error = check_core_parent(name);
    }

    struct vnode* vp = nullptr;
    if (error == 0) {
        struct pathbuf* pb = pathbuf_create(name);
        if (pb == nullptr) {
            error = ENOMEM;
        } else {
            struct namei_request nd = {};
            nd.pathbuf = pb;
            nd.comp.cred = cred;
            error = vn_open(&nd, kCoreOpenFlags, S_IRUSR | S_IWUSR);
            pathbuf_destroy(pb);
            if (error == 0) vp = nd.result_vp;
        }
    }

    if (error == 0) {
        // Never a file that is not wholly this process's to replace: no
        // special file, no other name for it, no other owner.
        struct vattr va;
        error = VOP_GETATTR(vp, &va, cred);
        if (error == 0 &&
            (vp->v_type != VREG || va.va_nlink != 1 || va.va_uid != kauth_cred_geteuid(cred)))
            error = EACCES;
        if (error != 0) {
            (void)VOP_UNLOCK(vp);
            (void)vn_close(vp, FWRITE, cred);
            vp = nullptr;
        }
    }

    if (error == 0) {
        struct vattr va;
        vattr_null(&va);
        va.va_size = 0;
        if (setid) {
            va.va_uid = static_cast<uint32_t>(security_setidcore_owner);
            va.va_gid = static_cast<uint32_t>(security_setidcore_group);
            va.va_mode = static_cast<uint32_t>(security_setidcore_mode);
        }
        (void)VOP_SETATTR(vp, &va, cred);
        p->p_acflag |= ACORE;

        struct core_output io = {l, vp, cred, 0};
        error = p->p_execsw->coredump(l, &io);
        (void)VOP_UNLOCK(vp);
        const int cerror = vn_close(vp, FWRITE, cred);
        if (error == 0) error = cerror;
    }

    pool_cache_put(pnbuf_cache, name);
    kauth_cred_free(cred);
    return error;
}

int coredump_write(struct core_output* io, enum uio_seg seg, const void* data, size_t len) {
    const char* base = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        const size_t n = len - done < kWriteStep ? len - done : kWriteStep;
        // The dumping LWP goes with kernel data too: the file-size check
        // of the write reads its process's limits.
        const int error = vn_rdwr(UIO_WRITE, io->co_vp, const_cast<char*>(base + done), static_cast<int>(n),
                                  io->co_off, seg, kCoreWriteFlags, io->co_cred, nullptr, io->co_lwp);
        if (error != 0) {
            struct proc* p = io->co_lwp->l_proc;
            kern::printf("pid %d (%s): %s write of %zu@%p at %lld failed: %d\n", static_cast<int>(p->p_pid),
                         p->p_comm, seg == UIO_USERSPACE ? "user" : "system", n, base + done,
                         static_cast<long long>(io->co_off), error);
            return error;
        }
        io->co_off += static_cast<off_t>(n);
        done += n;
    }
    return 0;
}

off_t coredump_offset(struct core_output* io) { return io->co_off; }

namespace {

// What the hook holds while the module is out.
int coredump_nosys(struct lwp*, const char*) { return ENOSYS; }

int coredump_modcmd(modcmd_t cmd, void*) {
    switch (cmd) {
    case MODULE_CMD_INIT:
        coredump_vec = coredump;
        return 0;
    case MODULE_CMD_FINI:
        coredump_vec = coredump_nosys;
        return 0;
    default:
        return ENOTTY;
    }
}

}  // namespace

extern const modinfo_t modinfo_coredump = {MODULE_API_VERSION, MODULE_CLASS_MISC, coredump_modcmd, "coredump",
                                           nullptr};
