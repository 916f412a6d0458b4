// The test kernel's launcher of user programs: an embedded ELF image runs
// as a process of its own, in an address space of its own, with the start
// stack and registers a program gets from exec; the test package in two
// slots nothing else fills (console write, result report) is its only way
// out.  The report parks the process: control comes back here.

#include "kern/tests/user_launch.h"

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "arch/arm/pmap_internal.h"
#include "arch/arm/pmap_standin.h"
#include "arch/arm/syscall.h"
#include "arch/arm/tests/exception_test_env.h"
#include "kern/tests/kauth_test_support.h"
#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/exec_elf.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/syscallargs_time.h"
#include "sys/syscallvar.h"
#include "sys/systm.h"
#include "uvm/uvm_aobj.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_page.h"

namespace {

constexpr vaddr_t kVmMin = 4096;
constexpr vaddr_t kVmMax = 0xeffff000;
constexpr vaddr_t kPsStrings = 0xefffeff0;
// Room for the deep recursion of the fault test program.
constexpr int kStackPages = 256;
constexpr int kWriteMax = 256;

struct launch_state {
    struct user_result* result;
};
launch_state state;

struct ktest_write_args {
    syscallarg(const char*) buf;
    syscallarg(size_t) len;
};
struct ktest_report_args {
    syscallarg(int) failures;
    syscallarg(const int*) enosys;
    syscallarg(int) n;
};

int ktest_write(struct lwp*, const void* v, register_t*) {
    const auto* uap = static_cast<const ktest_write_args*>(v);
    char buf[kWriteMax + 1];
    size_t len = SCARG(uap, len);
    if (len > kWriteMax) len = kWriteMax;
    if (int error = copyin(SCARG(uap, buf), buf, len); error != 0) return error;
    buf[len] = '\0';
    // One comment line of the test output per line of the program's.
    for (char* line = buf; *line != '\0';) {
        char* end = line;
        while (*end != '\0' && *end != '\n') end++;
        const bool more = *end == '\n';
        *end = '\0';
        printf("# user: %s\n", line);
        line = more ? end + 1 : end;
    }
    return 0;
}

int ktest_report(struct lwp*, const void* v, register_t*) {
    const auto* uap = static_cast<const ktest_report_args*>(v);
    user_result* r = state.result;
    r->reported = true;
    r->failures = SCARG(uap, failures);
    int n = SCARG(uap, n);
    if (n < 0 || n > USER_RESULT_MAX_ENOSYS) n = USER_RESULT_MAX_ENOSYS;
    if (copyin(SCARG(uap, enosys), r->enosys, (size_t)n * sizeof(int)) != 0) n = 0;
    r->nenosys = n;
    // The process is done: back to the launcher's own stack.
    exc_test_user_return();
}

const struct syscall_package test_package[] = {
    {USER_SYS_KTEST_WRITE, 0, ktest_write},
    {USER_SYS_KTEST_REPORT, 0, ktest_report},
    {0, 0, nullptr},
};

// The program's pages come in by faults: each range is private
// zero-fill memory that the loader's copies and the program's own
// accesses fault in.  Ranges are page-rounded; a page two segments share
// is mapped once.
bool map_range(struct vm_map* map, vaddr_t start, vaddr_t end, vaddr_t* mapped_end) {
    start &= ~(vaddr_t)PAGE_MASK;
    end = (end + PAGE_MASK) & ~(vaddr_t)PAGE_MASK;
    if (start < *mapped_end) start = *mapped_end;
    if (start >= end) return true;
    vaddr_t va = start;
    const int error = uvm_map(map, &va, end - start, nullptr, 0, 0,
                              UVM_MAPFLAG(VM_PROT_ALL, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                                          UMF_FIXED | UMF_COPYONW));
    if (error != 0) return false;
    *mapped_end = end;
    return true;
}

// A private mapping of an anonymous object at USER_COW_WINDOW: its pages
// are the object's (zero) until the program writes them, and each first
// write copies one.
bool map_cow_window(struct vm_map* map) {
    struct uvm_object* uobj = uao_create(USER_COW_PAGES * PAGE_SIZE, 0);
    if (uobj == nullptr) return false;
    vaddr_t va = USER_COW_WINDOW;
    if (uvm_map(map, &va, USER_COW_PAGES * PAGE_SIZE, uobj, 0, 0,
                UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_COPY, UVM_ADV_NORMAL,
                            UMF_FIXED | UMF_COPYONW)) != 0) {
        uao_detach(uobj);
        return false;
    }
    return true;
}

// The process strings and the start stack: from the top, the block
// {argv, argc, envp, envc} at kPsStrings, the strings, then argc, argv[],
// NULL, envp[], NULL and an empty auxiliary vector at the stack pointer.
// Built in a kernel buffer and copied out (the stack pages fault in);
// 0 or the copy's error.
int build_stack(const char* const* argv, const char* const* envp, vaddr_t* spp) {
    constexpr size_t kMax = 1024;
    alignas(8) static char buf[kMax];
    const vaddr_t top = kPsStrings + 16;  // the block's end
    int argc = 0, envc = 0;
    while (argv[argc] != nullptr && argc < 16) argc++;
    while (envp[envc] != nullptr && envc < 16) envc++;
    vaddr_t str = kPsStrings;
    uint32_t addrs[2][16];
    for (int kind = 0; kind < 2; kind++) {
        const char* const* v = kind == 0 ? argv : envp;
        const int n = kind == 0 ? argc : envc;
        for (int i = 0; i < n; i++) {
            const size_t len = libkern::strlen(v[i]) + 1;
            if (top - (str - len) > kMax / 2) return E2BIG;
            str -= len;
            libkern::memcpy(buf + kMax - (top - str), v[i], len);
            addrs[kind][i] = (uint32_t)str;
        }
    }
    const int words = 1 + argc + 1 + envc + 1 + 2;
    const vaddr_t sp = ((str & ~(vaddr_t)7) - 4 * words) & ~(vaddr_t)7;
    auto word_at = [&](vaddr_t va) { return reinterpret_cast<uint32_t*>(buf + kMax - (top - va)); };
    uint32_t* w = word_at(sp);
    *w++ = (uint32_t)argc;
    const uint32_t argv_at = (uint32_t)sp + 4;
    for (int i = 0; i < argc; i++) *w++ = addrs[0][i];
    *w++ = 0;
    const uint32_t envp_at = argv_at + 4 * (argc + 1);
    for (int i = 0; i < envc; i++) *w++ = addrs[1][i];
    *w++ = 0;
    *w++ = 0;  // AT_NULL
    *w++ = 0;
    uint32_t* ps = word_at(kPsStrings);
    ps[0] = argv_at;
    ps[1] = (uint32_t)argc;
    ps[2] = envp_at;
    ps[3] = (uint32_t)envc;
    *spp = sp;
    return copyout(buf + kMax - (top - sp), reinterpret_cast<void*>(sp), top - sp);
}

}  // namespace

// INTERIM SEAM: the LWP the program runs on.  Until proc_alloc and
// lwp_create exist it is the calling thread, lent to p for the run (its
// process switched, and switched back by user_launch_lwp_done).  At the
// merge with the process code this becomes proc_alloc's process and an
// lwp_create'd LWP that the launcher waits for.
struct lwp* user_launch_lwp(struct proc* p, struct proc** saved) {
    struct lwp* l = curlwp;
    *saved = l->l_proc;
    l->l_proc = p;
    return l;
}

void user_launch_lwp_done(struct lwp* l, struct proc* saved) { l->l_proc = saved; }

int user_launch(const void* image, size_t size, const char* const* argv, const char* const* envp,
                struct user_result* result) {
    *result = {};
    state = {};
    state.result = result;
    const auto* eh = static_cast<const Elf32_Ehdr*>(image);
    if (size < sizeof *eh || eh->e_phoff + (size_t)eh->e_phnum * sizeof(Elf32_Phdr) > size) return ENOEXEC;
    const auto* ph = reinterpret_cast<const Elf32_Phdr*>(static_cast<const char*>(image) + eh->e_phoff);

    exception_test_env_ready();
    static struct proc uproc;
    uproc = {};
    uproc.p_pid = 2;
    uproc.p_stat = SACTIVE;
    uproc.p_emul = &emul_sorvik;
    uproc.p_limit = proc0.p_limit;  // shared
    uproc.p_stats = proc0.p_stats;
    // The test credential: an ordinary user's, under the security models
    // (or the tests' own where start-up has registered none).
    kauth_test::models_up();
    kauth_cred_t const cred = kauth_test::cred_of(kauth_test::kUser);
    uproc.p_cred = cred;
    uproc.p_psstrp = kPsStrings;
    emul_sorvik.e_syscall_intern(&uproc);
    // The machine state the run changes, put back after it.
    struct cpu_info* ci = curcpu();
    struct pmap* const kpm = pmap_kernel();
    pd_entry_t* const kslot = kpm->pm_pl1vec;
    const pd_entry_t kslot_saved = kslot != nullptr ? *kslot : 0;
    struct lwp* const lastlwp = ci->ci_lastlwp;
    struct pmap* const lastuser = ci->ci_pmap_lastuser;
    struct pmap* const cur = ci->ci_pmap_cur;
    const bool kernel_activated = kpm->pm_activated;
    const uint32_t kernel_cstate = kpm->pm_cstate.cs_all;
    const auto put_back_vector_slot = [&] {
        if (kslot == nullptr) return;
        const u_int psr = SetCPSR(I32_bit | F32_bit, I32_bit | F32_bit);
        *kslot = kslot_saved;
        cpu_dcache_wb_range((vaddr_t)kslot, sizeof *kslot);
        cpu_tlb_flushID();
        SetCPSR(I32_bit | F32_bit, psr & (I32_bit | F32_bit));
    };

    struct vmspace* vm = uvmspace_alloc(kVmMin, kVmMax, false);
    // A new pmap that shares the running L1 table enters its vector page
    // there, in its own domain, which the running domains do not grant:
    // the next exception could not fetch its vector.  (A fault of the
    // pmap's, worked around here.)
    put_back_vector_slot();
    uproc.p_vmspace = vm;
    struct pmap* pm = vm->vm_map.pmap;

    int error = syscall_establish(nullptr, test_package);
    if (error != 0) {
        uvmspace_free(vm);
        kauth_cred_free(cred);
        return error;
    }

    vaddr_t mapped_end = 0;
    bool mapped = true;
    for (int i = 0; i < eh->e_phnum && mapped; i++)
        if (ph[i].p_type == PT_LOAD && ph[i].p_memsz != 0)
            mapped = ph[i].p_offset + ph[i].p_filesz <= size &&
                     map_range(&vm->vm_map, ph[i].p_vaddr, ph[i].p_vaddr + ph[i].p_memsz, &mapped_end);
    mapped_end = 0;
    if (mapped) mapped = map_range(&vm->vm_map, kVmMax - kStackPages * PAGE_SIZE, kVmMax, &mapped_end);
    if (mapped) mapped = map_cow_window(&vm->vm_map);

    struct proc* saved_proc;
    struct lwp* l = user_launch_lwp(&uproc, &saved_proc);
    struct trapframe* const saved_tf = l->l_md.md_tf;
    const int saved_flags = l->l_md.md_flags;
    kauth_cred_t const saved_cred = l->l_cred;
    l->l_cred = cred;
    const u_int cpsr = GetCPSR();
    int load_error = 0;

    if (mapped) {
        pmap_standin_give_lwp_pmap(l, pm);
        cpu_idcache_wbinv_all();
        // Nor does the vector page of the pmap's own L2 table answer the
        // processor's vector fetch: the kernel's table (domain 0, which the
        // pmap's domains grant) goes in the slot instead.
        pm->pm_l1vec = kpm->pm_l1vec;
        pmap_activate(l);
        // The copies fault the program's pages in.
        for (int i = 0; i < eh->e_phnum && load_error == 0; i++)
            if (ph[i].p_type == PT_LOAD)
                load_error = copyout(static_cast<const char*>(image) + ph[i].p_offset,
                                     reinterpret_cast<void*>(ph[i].p_vaddr), ph[i].p_filesz);
        vaddr_t sp = 0;
        if (load_error == 0) load_error = build_stack(argv, envp, &sp);
        cpu_idcache_wbinv_all();

        if (load_error == 0) {
            struct exec_package pack = {};
            pack.entry = eh->e_entry;
            struct trapframe tf;
            l->l_md.md_tf = &tf;
            emul_sorvik.e_setregs(l, &pack, sp);
            result->start = tf;
            (void)exc_test_run_user(&tf);
            SetCPSR(I32_bit | F32_bit, cpsr & (I32_bit | F32_bit));
            // The report never returned: its call is over.
            l->l_sysent = nullptr;
        }

        cpu_idcache_wbinv_all();
        pmap_deactivate(l);
        const u_int psr = SetCPSR(I32_bit | F32_bit, I32_bit | F32_bit);
        put_back_vector_slot();
        if (pm->pm_l1 != kpm->pm_l1) cpu_setttb(kpm->pm_l1->l1t_pa, false);
        cpu_domains(pmap_domain_value(kpm));
        cpu_tlb_flushID();
        pmap_standin_give_lwp_pmap(nullptr, nullptr);
        ci->ci_lastlwp = lastlwp;
        ci->ci_pmap_lastuser = lastuser;
        ci->ci_pmap_cur = cur;
        kpm->pm_activated = kernel_activated;
        kpm->pm_cstate.cs_all = kernel_cstate;
        SetCPSR(I32_bit | F32_bit, psr & (I32_bit | F32_bit));
    }
    l->l_cred = saved_cred;
    l->l_md.md_tf = saved_tf;
    l->l_md.md_flags = saved_flags;
    user_launch_lwp_done(l, saved_proc);

    error = syscall_disestablish(nullptr, test_package);
    uvmspace_free(vm);  // the pages the program faulted in go with it
    kauth_cred_free(cred);
    if (!mapped) return ENOMEM;
    return load_error != 0 ? load_error : error;
}
