// Program execution: the registry of executable formats, the argument
// buffers, the two halves of an exec (execve_loadvm finds, checks and
// describes the new image and copies the arguments in; execve_runproc
// replaces the address space and everything else the image changes),
// the exec calls and the format modules.
//
// Locks: exec_lock as writer changes the registry; every exec holds it
// as reader from check_exec to the end of execve_runproc, with
// p_reflock as writer taken first.

#include "sys/signalvar.h"
#include "sys/wait.h"
#include "sys/exec.h"

#include <machine/cpu.h>
#include <machine/param.h>

#include "kern/kern_sig_standin.h"
#include "sys/ktrace.h"
#include "lib/libkern/kassert.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/hook.h"
#include "sys/ilist.h"
#include "sys/kauth.h"
#include "sys/kmem.h"
#include "sys/lwp.h"
#include "sys/module.h"
#include "sys/mount.h"
#include "sys/mutex.h"
#include "sys/namei.h"
#include "sys/pcu.h"
#include "sys/pool.h"
#include "sys/proc.h"
#include "sys/ras.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/rwlock.h"
#include "sys/sched.h"
#include "sys/signalvar.h"
#include "sys/syscallargs_exec.h"
#include "sys/systm.h"
#include "sys/timevar.h"
#include "sys/uidinfo.h"
#include "sys/vnode.h"
#include "sys/wait.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_km.h"
#include "uvm/uvm_map.h"

namespace {

// The accounting flag of a process that forked and did not exec.
constexpr uint16_t AFORK = 0x1;
// Mode bits of the image file.
constexpr uint32_t S_ISUID_BIT = 0004000;
constexpr uint32_t S_ISGID_BIT = 0002000;

void* exec_pool_alloc(struct pool*, int) {
    return reinterpret_cast<void*>(
        uvm_km_alloc(kernel_map, NCARGS, 0, UVM_KMF_PAGEABLE | UVM_KMF_WAITVA));
}

void exec_pool_free(struct pool*, void* addr) {
    uvm_km_free(kernel_map, reinterpret_cast<vaddr_t>(addr), NCARGS, UVM_KMF_PAGEABLE);
}

struct pool_allocator exec_palloc = {
    .pa_alloc = exec_pool_alloc,
    .pa_free = exec_pool_free,
    .pa_pagesz = NCARGS,
    .pa_lock = {},
    .pa_list = {},
    .pa_refcnt = 0,
    .pa_pagemask = 0,
    .pa_pageshift = 0,
};

int32_t pages_of(vsize_t size) { return static_cast<int32_t>((size + PAGE_MASK) >> PAGE_SHIFT); }

size_t execsw_array_size(int n) { return static_cast<size_t>(n) * sizeof(struct execsw*) + 1; }

bool same_format(const struct execsw* a, const struct execsw* b) {
    return a->makecmds == b->makecmds && a->probe == b->probe && a->emul == b->emul;
}

void release_vnodes(struct exec_package* pack) {
    if (pack->emul_root != nullptr) {
        vrele(pack->emul_root);
        pack->emul_root = nullptr;
    }
    if (pack->interp != nullptr) {
        vrele(pack->interp);
        pack->interp = nullptr;
    }
}

// The image file: locked, closed for reading, released.
void close_image(struct lwp* l, struct exec_package* pack) {
    struct vnode* vp = pack->vnode;
    if (vp == nullptr) return;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    (void)VOP_CLOSE(vp, FREAD, l->l_cred);
    vput(vp);
    pack->vnode = nullptr;
}

void release_held_fd(struct exec_package* pack) {
    if (pack->flags & EXEC_HOLDS_FD) {
        pack->flags &= ~EXEC_HOLDS_FD;
        (void)fd_close(static_cast<unsigned>(pack->fd));
    }
}

void free_fake_args(struct exec_package* pack, int from) {
    struct exec_fake_arg* fa = pack->fake_args;
    for (int i = from; fa[i].fa_arg != nullptr; i++) kmem_free(fa[i].fa_arg, fa[i].fa_len);
    kmem_free(fa, static_cast<size_t>(pack->fake_args_size));
    pack->fake_args = nullptr;
    pack->flags &= ~EXEC_FAKE_ARGS;
}

// Copies the strings of a user vector into the argument buffer at *dpp,
// bounded by the buffer's end, each traced (without its NUL) by ktr when
// tracing is on.  E2BIG when one does not fit.
int copyinargstrs(char* const* strs, execve_fetch_element_t fetch, char** dpp, const char* end, long* count,
                  void (*ktr)(const void*, size_t)) {
    char* dp = *dpp;
    for (size_t i = 0;; i++) {
        char* sp = nullptr;
        if (int error = fetch(strs, i, &sp); error != 0) return error;
        if (sp == nullptr) break;
        size_t len = 0;
        int error = copyinstr(sp, dp, static_cast<size_t>(end - dp), &len);
        if (error == ENAMETOOLONG) error = E2BIG;
        if (error != 0) return error;
        if (ktrace_on) ktr(dp, len - 1);
        dp += len;
        (*count)++;
    }
    *dpp = dp;
    return 0;
}

void path_release(struct exec_data* data) {
    if (data->ed_pathstring != nullptr) pathbuf_stringcopy_put(data->ed_pathbuf, data->ed_pathstring);
    data->ed_pathstring = nullptr;
    if (data->ed_pathbuf != nullptr) pathbuf_destroy(data->ed_pathbuf);
    data->ed_pathbuf = nullptr;
    if (data->ed_resolvedpathbuf != nullptr) pool_cache_put(pnbuf_cache, data->ed_resolvedpathbuf);
    data->ed_resolvedpathbuf = nullptr;
}

void free_header(struct exec_package* pack) {
    if (pack->header != nullptr) kmem_free(pack->header, pack->header_len);
    pack->header = nullptr;
}

void free_argbuf(struct exec_data* data) {
    if (data->ed_argp != nullptr) pool_put(&exec_pool, data->ed_argp);
    data->ed_argp = nullptr;
}

// The part of the path after its last "/", at most 16 characters.
void set_comm(struct proc* p, const char* resolved) {
    const char* base = resolved;
    for (const char* s = resolved; *s != '\0'; s++)
        if (*s == '/') base = s + 1;
    strlcpy(p->p_comm, base, sizeof p->p_comm);
}

}  // namespace

extern "C" {

struct execsw_entry* ex_head;
const struct execsw** execsw;
int nexecs;
// Never below 4, even before the first format registers.
u_int exec_maxhdrsz = 4;
kmutex_t sigobject_lock;
struct pool exec_pool;
u_int maxexec = EXEC_MAXEXEC;

int exec_init(int init_boot) {
    if (init_boot) {
        // exec_lock is the process layer's (sys/proc.h), shared with the
        // exit hooks.
        rw_init(&exec_lock);
        mutex_init(&sigobject_lock, MUTEX_DEFAULT, SPL_NONE);
        pool_init(&exec_pool, NCARGS, 0, 0, PR_NOTOUCH | PR_UNALIGNED, "execargs", &exec_palloc, SPL_NONE);
        pool_sethardlimit(&exec_pool, static_cast<int>(maxexec), "should not happen", 0);
    } else {
        KASSERT(rw_write_held(&exec_lock));
    }

    // Three lists by priority, each built at its head: since exec_add puts
    // new entries at the head of ex_head, equal priorities keep their
    // registration order.
    struct execsw_entry* first = nullptr;
    struct execsw_entry* any = nullptr;
    struct execsw_entry* last = nullptr;
    int n = 0;
    for (struct execsw_entry* e = ex_head; e != nullptr; e = e->ex_next) {
        struct execsw_entry** list = nullptr;
        switch (e->sw->prio) {
        case EXECSW_PRIO_FIRST: list = &first; break;
        case EXECSW_PRIO_ANY: list = &any; break;
        case EXECSW_PRIO_LAST: list = &last; break;
        default: panic("exec_init");
        }
        e->sort_next = *list;
        *list = e;
        n++;
    }
    const struct execsw** arr = nullptr;
    if (n != 0) {
        arr = static_cast<const struct execsw**>(kmem_alloc(execsw_array_size(n), KM_SLEEPOK));
        int i = 0;
        struct execsw_entry* const lists[3] = {first, any, last};
        for (struct execsw_entry* list : lists)
            for (struct execsw_entry* e = list; e != nullptr; e = e->sort_next) arr[i++] = e->sw;
    }
    if (execsw != nullptr) kmem_free(execsw, execsw_array_size(nexecs));
    execsw = arr;
    nexecs = n;

    u_int maxhdr = 4;
    for (int i = 0; i < n; i++)
        if (arr[i]->hdrsz > maxhdr) maxhdr = arr[i]->hdrsz;
    exec_maxhdrsz = maxhdr;
    return 0;
}

int exec_add(struct execsw* esp, int count) {
    if (count == 0) return 0;
    rw_enter(&exec_lock, RW_WRITER);
    for (int i = 0; i < count; i++)
        for (struct execsw_entry* e = ex_head; e != nullptr; e = e->ex_next)
            if (same_format(e->sw, &esp[i])) {
                rw_exit(&exec_lock);
                return EEXIST;
            }
    for (int i = 0; i < count; i++) {
        auto* e = static_cast<struct execsw_entry*>(kmem_zalloc(sizeof(struct execsw_entry), KM_SLEEPOK));
        e->sw = &esp[i];
        ilist<&execsw_entry::ex_next, &execsw_entry::ex_prevp>(ex_head).insert_head(e);
    }
    (void)exec_init(0);
    rw_exit(&exec_lock);
    return 0;
}

int exec_remove(struct execsw* esp, int count) {
    if (count == 0) return 0;
    rw_enter(&exec_lock, RW_WRITER);
    mutex_enter(proc_lock);
    for (int i = 0; i < count; i++)
        for (struct proc** const* lp = proclists; *lp != nullptr; lp++)
            for (struct proc* p = **lp; p != nullptr; p = p->p_list.le_next) {
                if (p->p_flag & PK_MARKER) continue;
                if (p->p_execsw == &esp[i]) {
                    mutex_exit(proc_lock);
                    rw_exit(&exec_lock);
                    return EBUSY;
                }
            }
    mutex_exit(proc_lock);
    for (int i = 0; i < count; i++) {
        struct execsw_entry* e = ex_head;
        while (e != nullptr && e->sw != &esp[i]) e = e->ex_next;
        if (e == nullptr) continue;
        ilist<&execsw_entry::ex_next, &execsw_entry::ex_prevp>::remove(e);
        kmem_free(e, sizeof *e);
    }
    (void)exec_init(0);
    rw_exit(&exec_lock);
    return 0;
}

void exec_free_emul_arg(struct exec_package* pack) {
    if (pack->emul_arg_free != nullptr) {
        KASSERT(pack->emul_arg != nullptr);
        pack->emul_arg_free(pack->emul_arg);
        pack->emul_arg_free = nullptr;
        pack->emul_arg = nullptr;
    } else {
        KASSERT(pack->emul_arg == nullptr);
    }
}

int check_exec(struct lwp* l, struct exec_package* pack, struct pathbuf* pb) {
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.op = NL_OP_LOOKUP;
    nd.comp.flags = NL_FOLLOW | NL_LOCK_LEAF | NL_TRY_EMULROOT;
    nd.comp.cred = l->l_cred;
    if (int error = namei(&nd); error != 0) return error;
    struct vnode* vp = nd.result_vp;
    pack->vnode = vp;
    if (pack->resolved_name != nullptr) strlcpy(pack->resolved_name, pb->buffer, EXEC_MAXPATHLEN);

    int error = 0;
    if (vp->v_type != VREG)
        error = EACCES;
    else if ((error = VOP_ACCESS(vp, 1, l->l_cred)) != 0)
        ;
    else if ((error = VOP_GETATTR(vp, pack->attr, l->l_cred)) != 0)
        ;
    else if (vp->v_mount->mnt_flag & MNT_NOEXEC)
        error = EACCES;
    if (error == 0 && (vp->v_mount->mnt_flag & MNT_NOSUID)) pack->attr->va_mode &= ~(S_ISUID_BIT | S_ISGID_BIT);
    if (error == 0) error = VOP_OPEN(vp, FREAD, l->l_cred);
    if (error != 0) {
        vput(vp);
        pack->vnode = nullptr;
        return error;
    }
    (void)VOP_UNLOCK(vp);

    size_t resid = 0;
    error = vn_rdwr(UIO_READ, vp, pack->header, static_cast<int>(pack->header_len), 0, UIO_SYSSPACE, 0, l->l_cred,
                    &resid, nullptr);
    if (error != 0) {
        close_image(l, pack);
        return error;
    }
    pack->header_valid = pack->header_len - static_cast<u_int>(resid);

    pack->vm_min = EXEC_VM_MIN;
    pack->vm_max = EXEC_VM_MAX;

    error = ENOEXEC;
    for (int i = 0; i < nexecs; i++) {
        pack->execsw = execsw[i];
        const int newerror = execsw[i]->makecmds(l, pack);
        if (newerror == 0) {
            if (pack->entry > pack->vm_max || pack->entry < pack->vm_min)
                error = ENOEXEC;
            else if (pack->text_size > EXEC_MAXTEXT ||
                     static_cast<uint64_t>(pack->data_size) >
                         static_cast<uint64_t>(l->l_proc->p_limit->pl_rlimit[RLIMIT_DATA].rlim_cur))
                error = ENOMEM;
            else
                return 0;
            break;
        }
        release_vnodes(pack);
        if (error == ENOEXEC) error = newerror;
        // A nested exec took the vnode and header over and cleaned up.
        if (pack->flags & EXEC_HEADER_GONE) return error;
    }
    kill_vmcmds(&pack->vmcmds);
    close_image(l, pack);
    return error;
}

// The locks a success leaves held are named here, where struct proc is
// complete; sys/exec.h comes before it.
int execve_loadvm(struct lwp* l, const char* path, char* const* args, char* const* envs,
                  execve_fetch_element_t fetch, struct exec_data* data)
    TRY_ACQUIRE(0, l->l_proc->p_reflock, exec_lock) {
    struct proc* p = l->l_proc;
    int error;
    // The module generation at this exec's last ENOEXEC: a first ENOEXEC
    // always tries once more.
    u_int last_gen = 0;
    for (;;) {
        *data = {};
        // 1. A set-id process does not get past its process-count limit.
        if (p->p_flag & PK_SUGID) {
            if (kauth_authorize_process(l->l_cred, KAUTH_PROCESS_RLIMIT, p,
                                        reinterpret_cast<void*>(static_cast<uintptr_t>(KAUTH_REQ_PROCESS_RLIMIT_BYPASS)),
                                        &p->p_limit->pl_rlimit[RLIMIT_NPROC],
                                        reinterpret_cast<void*>(static_cast<uintptr_t>(RLIMIT_NPROC))) != 0 &&
                static_cast<uint64_t>(chgproccnt(kauth_cred_getuid(l->l_cred), 0)) >
                    static_cast<uint64_t>(p->p_limit->pl_rlimit[RLIMIT_NPROC].rlim_cur))
                return EAGAIN;
        }
        // 2-3.
        rw_enter(&p->p_reflock, RW_WRITER);
        if ((error = pathbuf_copyin(path, &data->ed_pathbuf)) != 0) {
            rw_exit(&p->p_reflock);
            return error;
        }
        data->ed_pathstring = pathbuf_stringcopy_get(data->ed_pathbuf);
        data->ed_resolvedpathbuf = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));

        // 4.
        struct exec_package* const pack = &data->ed_pack;
        pack->user_path = path;
        pack->kname = data->ed_pathstring;
        pack->resolved_name = data->ed_resolvedpathbuf;
        pack->header_len = exec_maxhdrsz;
        pack->header = kmem_alloc(pack->header_len, KM_SLEEPOK);
        pack->attr = &data->ed_attr;
        pack->flags = (p->p_flag & PK_32) ? EXEC_FROM_ABI32 : 0;
        data->ed_ps_strings_sz = sizeof(struct proc_strings);

        // 5.
        rw_enter(&exec_lock, RW_READER);
        if ((error = check_exec(l, pack, data->ed_pathbuf)) != 0) goto header_stage;

        {
            // 6-8. One budget for arguments and environment.
            data->ed_argp = static_cast<char*>(pool_get(&exec_pool, PR_SLEEPOK));
            char* dp = data->ed_argp;
            const char* const end = data->ed_argp + NCARGS;
            if (pack->flags & EXEC_FAKE_ARGS) {
                struct exec_fake_arg* fa = pack->fake_args;
                for (int i = 0; fa[i].fa_arg != nullptr; i++) {
                    const size_t need = strlen(fa[i].fa_arg) + 1;
                    if (need > static_cast<size_t>(end - dp)) {
                        free_fake_args(pack, i);
                        error = E2BIG;
                        goto bad;
                    }
                    memcpy(dp, fa[i].fa_arg, need);
                    if (ktrace_on) ktr_execarg(dp, need - 1);
                    dp += need;
                    kmem_free(fa[i].fa_arg, fa[i].fa_len);
                    data->ed_argc++;
                }
                kmem_free(fa, static_cast<size_t>(pack->fake_args_size));
                pack->fake_args = nullptr;
                pack->flags &= ~EXEC_FAKE_ARGS;
            }
            if (args == nullptr) {
                error = EINVAL;
                goto bad;
            }
            char* const* argv = args;
            if (pack->flags & EXEC_SKIP_ARG0) argv++;
            if ((error = copyinargstrs(argv, fetch, &dp, end, &data->ed_argc, ktr_execarg)) != 0) goto bad;
            if (envs != nullptr && (error = copyinargstrs(envs, fetch, &dp, end, &data->ed_envc, ktr_execenv)) != 0)
                goto bad;

            // 9-11.
            const size_t used = ((static_cast<size_t>(dp - data->ed_argp)) + 7) & ~static_cast<size_t>(7);
            data->ed_argslen = used + 4 * static_cast<size_t>(1 + data->ed_argc + 1 + data->ed_envc + 1 +
                                                              pack->execsw->arglen);
            const struct emul* em = pack->execsw->emul;
            data->ed_szsigcode =
                em != nullptr && em->e_sigcode != nullptr ? static_cast<int>(em->e_esigcode - em->e_sigcode) : 0;
            const size_t need = (data->ed_argslen + static_cast<size_t>(data->ed_szsigcode) +
                                 data->ed_ps_strings_sz + 7) & ~static_cast<size_t>(7);
            if (need > pack->stack_size) {
                error = ENOMEM;
                goto bad;
            }
            pack->stack_size = need;
            return 0;
        }

    bad:
        // 12.
        kill_vmcmds(&pack->vmcmds);
        release_held_fd(pack);
        close_image(l, pack);
        free_argbuf(data);
        exec_free_emul_arg(pack);
    header_stage:
        free_header(pack);
        release_vnodes(pack);
        rw_exit(&exec_lock);
        path_release(data);
        rw_exit(&p->p_reflock);

        // 13. A format module may have come meanwhile: once more.
        if (error == ENOEXEC && module_gen != last_gen) {
            last_gen = module_gen;
            continue;
        }
        return error;
    }
}

void execve_free_data(struct exec_data* data) {
    struct exec_package* pack = &data->ed_pack;
    struct lwp* l = curlwp;
    kill_vmcmds(&pack->vmcmds);
    release_held_fd(pack);
    close_image(l, pack);
    free_argbuf(data);
    exec_free_emul_arg(pack);
    free_header(pack);
    release_vnodes(pack);
    path_release(data);
}

int copyargs(struct lwp*, struct exec_package* pack, struct proc_strings* arginfo, char** stackp, void* argp) {
    char** cpp = reinterpret_cast<char**>(*stackp);
    const int argc = arginfo->nargv;
    const int envc = arginfo->nenvv;
    // The words are 32-bit user addresses.
    auto* wp = reinterpret_cast<uint32_t*>(cpp);
    char* dp = reinterpret_cast<char*>(wp) + 4 * (argc + envc + 3 + pack->execsw->arglen);
    const char* sp = static_cast<const char*>(argp);
    size_t len = 0;

    uint32_t word = static_cast<uint32_t>(argc);
    if (int error = copyout(&word, wp++, 4); error != 0) return error;

    arginfo->argv_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(wp));
    for (int i = 0; i < argc; i++, wp++, dp += len, sp += len) {
        word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dp));
        if (int error = copyout(&word, wp, 4); error != 0) return error;
        if (int error = copyoutstr(sp, dp, NCARGS, &len); error != 0) return error;
    }
    word = 0;
    if (int error = copyout(&word, wp++, 4); error != 0) return error;

    arginfo->envv_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(wp));
    for (int i = 0; i < envc; i++, wp++, dp += len, sp += len) {
        word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(dp));
        if (int error = copyout(&word, wp, 4); error != 0) return error;
        if (int error = copyoutstr(sp, dp, NCARGS, &len); error != 0) return error;
    }
    word = 0;
    if (int error = copyout(&word, wp++, 4); error != 0) return error;

    *stackp = reinterpret_cast<char*>(wp);
    return 0;
}

// The emulation's trampoline, if it has one: made once into an anonymous
// object shared by all its processes, then mapped read+execute into p.
static int map_sigcode(struct proc* p, struct exec_package* pack, int szsigcode) {
    struct emul* const e = pack->execsw->emul;
    if (e->e_sigobject == nullptr || szsigcode == 0) {
        // The old image's trampoline is gone with its space.
        proc_sigctx(p)->ps_sigcode = 0;
        return 0;
    }
    const vsize_t sz = (static_cast<vsize_t>(szsigcode) + PAGE_MASK) & ~static_cast<vsize_t>(PAGE_MASK);
    struct uvm_object* uobj = *e->e_sigobject;
    if (uobj == nullptr) {
        mutex_enter(&sigobject_lock);
        if ((uobj = *e->e_sigobject) == nullptr) {
            uobj = uao_create(sz, 0);
            uao_reference(uobj);  // the kernel window's
            vaddr_t kva = vm_map_min(kernel_map);
            int error = uvm_map(kernel_map, &kva, sz, uobj, 0, 0,
                                UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_READ | VM_PROT_WRITE,
                                            UVM_INH_NONE, UVM_ADV_RANDOM, 0));
            if (error == 0) {
                error = uvm_map_pageable(kernel_map, kva, kva + sz, false, 0);
                if (error != 0) uvm_unmap(kernel_map, kva, kva + sz);
            } else {
                uao_detach(uobj);
            }
            if (error != 0) {
                printf("kernel mapping failed %d\n", error);
                uao_detach(uobj);
                mutex_exit(&sigobject_lock);
                return error;
            }
            memcpy(reinterpret_cast<void*>(kva), e->e_sigcode, static_cast<size_t>(szsigcode));
            // Written through the data cache, fetched as instructions.
            pmap_procwr(&proc0, kva, sz);
            uvm_unmap(kernel_map, kva, kva + sz);
            *e->e_sigobject = uobj;
        }
        mutex_exit(&sigobject_lock);
    }
    const bool topdown = (p->p_vmspace->vm_map.flags & VMMF_TOPDOWN) != 0;
    vaddr_t va = e->e_vm_default_addr != nullptr ? e->e_vm_default_addr(p, pack->data_addr, sz, topdown)
                                                 : uvm_default_mapaddr(p, pack->data_addr, sz, topdown);
    uao_reference(uobj);
    const int error = uvm_map(&p->p_vmspace->vm_map, &va, sz, uobj, 0, 0,
                              UVM_MAPFLAG(VM_PROT_READ | VM_PROT_EXECUTE, VM_PROT_READ | VM_PROT_EXECUTE,
                                          UVM_INH_SHARE, UVM_ADV_RANDOM, 0));
    if (error != 0) {
        uao_detach(uobj);
        return error;
    }
    proc_sigctx(p)->ps_sigcode = static_cast<uint32_t>(va);
    return 0;
}

// Lets exec_lock go only when it took it itself (not no_local_exec_lock):
// a run-time condition.
int execve_runproc(struct lwp* l, struct exec_data* data, bool no_local_exec_lock, bool is_spawn)
    NO_THREAD_SAFETY_ANALYSIS {
    struct proc* p = l->l_proc;
    struct exec_package* pack = &data->ed_pack;
    int error = 0;
    KASSERT(rw_lock_held(&exec_lock));
    KASSERT(rw_write_held(&p->p_reflock));

    // 1.
    if (p->p_nlwps > 1) {
        mutex_enter(p->p_lock);
        exit_lwps(l);
        mutex_exit(p->p_lock);
    }
    if (p->p_lwpctl != nullptr) lwp_ctl_exit();
    timers_free(p, TIMERS_POSIX);

    // 2. No way back from here.
    if (is_spawn)
        uvmspace_spawn(l, pack->vm_min, pack->vm_max, (pack->flags & EXEC_TOP_DOWN) != 0);
    else
        uvmspace_exec(l, pack->vm_min, pack->vm_max, (pack->flags & EXEC_TOP_DOWN) != 0);

    // 3.
    struct vmspace* vm = p->p_vmspace;
    vm->vm_taddr = reinterpret_cast<char*>(pack->text_addr);
    vm->vm_tsize = pages_of(pack->text_size);
    vm->vm_daddr = reinterpret_cast<char*>(pack->data_addr);
    vm->vm_dsize = pages_of(pack->data_size);
    vm->vm_ssize = pages_of(pack->stack_size);
    vm->vm_issize = 0;
    vm->vm_maxsaddr = reinterpret_cast<char*>(pack->max_stack_addr);
    vm->vm_minsaddr = reinterpret_cast<char*>(pack->min_stack_addr);

    // 4.
    if (p->p_textvp != nullptr) vrele(p->p_textvp);
    vref(pack->vnode);
    p->p_textvp = pack->vnode;

    // 5. The commands, in order.
    {
        struct vmcmd* base = nullptr;
        for (u_int i = 0; i < pack->vmcmds.cmd_used && error == 0; i++) {
            struct vmcmd* cmd = &pack->vmcmds.cmds[i];
            if (cmd->cmd_flags & VMCMD_RELATIVE) {
                KASSERT(base != nullptr);
                cmd->cmd_addr += base->cmd_addr;
            }
            error = cmd->cmd_proc(l, cmd);
            if (cmd->cmd_flags & VMCMD_BASE) base = cmd;
        }
        kill_vmcmds(&pack->vmcmds);
        close_image(l, pack);
        if (error != 0) goto exec_abort;
    }

    // 6-7.
    set_comm(p, pack->resolved_name);
    if (data->ed_pathstring[0] == '/') {
        pack->full_path = static_cast<char*>(pool_cache_get(pnbuf_cache, PR_SLEEPOK));
        strlcpy(pack->full_path, data->ed_pathstring, EXEC_MAXPATHLEN);
    }

    // 8-9. The arguments and the process strings.
    {
        // The program starts with sp at its argument count; copyargs
        // advances its own pointer past what it wrote.
        char* const sp = reinterpret_cast<char*>(vm->vm_minsaddr) - pack->stack_size;
        char* stack = sp;
        data->ed_arginfo.nargv = static_cast<int32_t>(data->ed_argc);
        data->ed_arginfo.nenvv = static_cast<int32_t>(data->ed_envc);
        error = pack->execsw->copyargs(l, pack, &data->ed_arginfo, &stack, data->ed_argp);
        if (pack->full_path != nullptr) pool_cache_put(pnbuf_cache, pack->full_path);
        pack->full_path = nullptr;
        if (error != 0) goto exec_abort;

        p->p_psstrp = pack->min_stack_addr - sizeof(struct proc_strings);
        error = copyout(&data->ed_arginfo, reinterpret_cast<void*>(p->p_psstrp), sizeof(struct proc_strings));
        if (error != 0) goto exec_abort;

        // 10.
        cwdexec(p);
        fd_closeexec();
        if (ktrace_on) fd_ktrexecfd();
        execsigs(p);

        // 11.
        mutex_enter(p->p_lock);
        l->l_ctxlink = nullptr;
        p->p_acflag &= static_cast<uint16_t>(~AFORK);
        p->p_flag |= PK_EXEC;
        mutex_exit(p->p_lock);
        if (p->p_stflag & PST_PROFIL) {
            mutex_spin_enter(&p->p_stmutex);
            p->p_stflag &= ~PST_PROFIL;
            mutex_spin_exit(&p->p_stmutex);
        }
        if (p->p_lflag & PL_PPWAIT) {
            mutex_enter(proc_lock);
            l->l_lwpctl = nullptr;
            p->p_lflag &= ~PL_PPWAIT;
            cv_broadcast(&p->p_pptr->p_waitcv);
            mutex_exit(proc_lock);
        }

        // 12. Set-id images; a traced process keeps its ids.
        const struct vattr* va = pack->attr;
        if ((p->p_slflag & PSL_TRACED) == 0 &&
            (((va->va_mode & S_ISUID_BIT) && kauth_cred_geteuid(l->l_cred) != va->va_uid) ||
             ((va->va_mode & S_ISGID_BIT) && kauth_cred_getegid(l->l_cred) != va->va_gid))) {
            proc_crmod_enter();
            proc_crmod_leave(nullptr, nullptr, true);
            if ((error = fd_checkstd()) != 0) goto exec_abort;
            l->l_cred = [](kauth_cred_t c) {
                kauth_cred_t n = kauth_cred_dup(c);
                kauth_cred_free(c);
                return n;
            }(l->l_cred);
            // A trace set up by the old ids must not watch the new ones,
            // unless it was granted as persistent.
            if (p->p_tracep != nullptr && (p->p_traceflag & KTRFAC_PERSISTENT) == 0) ktrderef(p);
            if (va->va_mode & S_ISUID_BIT) kauth_cred_seteuid(l->l_cred, va->va_uid);
            if (va->va_mode & S_ISGID_BIT) kauth_cred_setegid(l->l_cred, va->va_gid);
        } else if (kauth_cred_geteuid(l->l_cred) == kauth_cred_getuid(l->l_cred) &&
                   kauth_cred_getegid(l->l_cred) == kauth_cred_getgid(l->l_cred)) {
            mutex_enter(p->p_lock);
            p->p_flag &= ~PK_SUGID;
            mutex_exit(p->p_lock);
        }

        // 13. Saved ids follow the effective ones.
        if (kauth_cred_geteuid(l->l_cred) != kauth_cred_getsvuid(l->l_cred) ||
            kauth_cred_getegid(l->l_cred) != kauth_cred_getsvgid(l->l_cred)) {
            if (kauth_cred_getrefcnt(l->l_cred) > 1 || l->l_cred == p->p_cred) {
                kauth_cred_t n = kauth_cred_dup(l->l_cred);
                kauth_cred_free(l->l_cred);
                l->l_cred = n;
            }
            kauth_cred_setsvuid(l->l_cred, kauth_cred_geteuid(l->l_cred));
            kauth_cred_setsvgid(l->l_cred, kauth_cred_getegid(l->l_cred));
        }
        if (l->l_cred != p->p_cred) {
            kauth_cred_hold(l->l_cred);
            mutex_enter(p->p_lock);
            kauth_cred_t old = p->p_cred;
            p->p_cred = l->l_cred;
            mutex_exit(p->p_lock);
            kauth_cred_free(old);
        }

        // 14.
        (void)ras_purgeall();
        doexechooks(p);
        pack->execsw->emul->e_setregs(l, pack, reinterpret_cast<vaddr_t>(sp));
        if (pack->execsw->setregs != nullptr) pack->execsw->setregs(l, pack, reinterpret_cast<vaddr_t>(sp));
        (void)lwp_setprivate(l, nullptr);
        pcu_discard_all(l);
    }

    // 15. Native emulations map no trampoline (e_sigobject is NULL).
    if ((error = map_sigcode(p, pack, data->ed_szsigcode)) != 0) goto exec_abort;

    // 16.
    free_argbuf(data);
    if (p->p_klist != nullptr && p->p_klist->slh_first != nullptr) knote(p->p_klist, static_cast<long>(NOTE_EXEC));
    free_header(pack);

    // 17.
    {
        struct emul* const em = pack->execsw->emul;
        if (em->e_path != nullptr && pack->emul_root == nullptr) (void)emul_find_root(l, pack);
        struct cwdinfo* cwdi = p->p_cwdi;
        rw_enter(&cwdi->dirs_lock, RW_WRITER);
        struct vnode* oldroot = cwdi->emul_dir;
        cwdi->emul_dir = pack->emul_root;
        rw_exit(&cwdi->dirs_lock);
        pack->emul_root = nullptr;
        if (oldroot != nullptr) vrele(oldroot);
        if (pack->interp != nullptr) vrele(pack->interp);
        pack->interp = nullptr;
        if (p->p_emul != nullptr && p->p_emul->e_proc_exit != nullptr && p->p_emul != em) p->p_emul->e_proc_exit(p);
        mutex_enter(p->p_lock);
        p->p_nlwpid = 1;
        l->l_lid = 1;
        mutex_exit(p->p_lock);
        if (em->e_proc_exec != nullptr) em->e_proc_exec(p, pack);
        p->p_emul = em;
        p->p_execsw = pack->execsw;
        if (em->e_syscall_intern != nullptr) em->e_syscall_intern(p);
        if (ktrace_on) ktr_emul();
    }
    exec_free_emul_arg(pack);

    // 18.
    rw_exit(&p->p_reflock);
    if (!no_local_exec_lock) rw_exit(&exec_lock);
    mutex_enter(proc_lock);
    if ((p->p_slflag & (PSL_TRACED | PSL_SYSCALL)) == PSL_TRACED) {
        ksiginfo_t ksi = {};
        ksi.ksi_signo = SIGTRAP_NUM;
        ksi.ksi_lid = l->l_lid;
        kpsignal(p, &ksi, nullptr);
    }
    if (p->p_sflag & PS_STOPEXEC) {
        struct ksiginfoq kq;
        ksiginfo_queue_init(&kq);
        p->p_pptr->p_nstopchild++;
        p->p_waited = 0;
        mutex_enter(p->p_lock);
        sigclearall(p, &contsigmask, &kq);
        lwp_lock(l);
        l->l_stat = LSSTOP;
        p->p_stat = SSTOP;
        p->p_nrlwps--;
        mutex_exit(p->p_lock);
        mutex_exit(proc_lock);
        mi_switch(l);
        ksiginfo_queue_drain(&kq);
    } else {
        mutex_exit(proc_lock);
    }
    path_release(data);
    return EJUSTRETURN;

exec_abort:
    // 19. The old image is gone: the process ends (a spawn reports).
    rw_exit(&p->p_reflock);
    if (!no_local_exec_lock) rw_exit(&exec_lock);
    path_release(data);
    uvm_unmap(&p->p_vmspace->vm_map, EXEC_VM_MIN, EXEC_VM_MIN + 0xefffe000u);
    kill_vmcmds(&pack->vmcmds);
    close_image(l, pack);
    exec_free_emul_arg(pack);
    free_argbuf(data);
    free_header(pack);
    release_vnodes(pack);
    if (is_spawn) return error;
    mutex_enter(p->p_lock);
    exit1(l, EXEC_ABORT_STATUS(error));
}

int execve_fetch_element(char* const* array, size_t index, char** value) {
    uint32_t word = 0;
    const int error = copyin(array + index, &word, sizeof word);
    *value = reinterpret_cast<char*>(static_cast<uintptr_t>(word));
    return error;
}

// execve_runproc consumes the locks execve_loadvm left held, as its
// argument says, which its declaration cannot.
int execve1(struct lwp* l, const char* path, char* const* args, char* const* envs, execve_fetch_element_t fetch)
    NO_THREAD_SAFETY_ANALYSIS {
    struct exec_data data;
    int error = execve_loadvm(l, path, args, envs, fetch, &data);
    if (error != 0) return error;
    error = execve_runproc(l, &data, false, false);
    return error;
}

int sys_execve(struct lwp* l, const struct sys_execve_args* uap, register_t*) {
    return execve1(l, SCARG(uap, path), SCARG(uap, argp), SCARG(uap, envp), execve_fetch_element);
}

int sys_fexecve(struct lwp*, const struct sys_fexecve_args*, register_t*) { return ENOSYS; }

}  // extern "C"

// The format modules: built in, each adding its own table.
extern const modinfo_t modinfo_exec_elf32 = {MODULE_API_VERSION, MODULE_CLASS_EXEC, exec_elf32_modcmd, "exec_elf32",
                                             nullptr};
extern const modinfo_t modinfo_exec_aout = {MODULE_API_VERSION, MODULE_CLASS_EXEC, exec_aout_modcmd, "exec_aout",
                                            "coredump"};
extern const modinfo_t modinfo_exec_script = {MODULE_API_VERSION, MODULE_CLASS_EXEC, exec_script_modcmd,
                                              "exec_script", nullptr};
