// The test kernel's launcher of user programs: an embedded ELF image runs
// as a process of its own, in an address space of its own, with the start
// stack and registers a program gets from exec; the test package in two
// slots nothing else fills (console write, result report) is its only way
// out.  The process is forked from the caller's and reaped by it; the
// report ends the program.

#include "kern/tests/user_launch.h"

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "arch/arm/pmap_internal.h"
#include "arch/arm/syscall.h"
#include "arch/arm/tests/exception_test_env.h"
#include "kern/tests/kauth_test_support.h"
#include "kern/tests/ktest_cpu.h"
#include "kern/tests/running_clock.h"
#include "lib/libkern/libkern.h"
#include "sys/conf.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/exec_elf.h"
#include "sys/ktrace.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/ptrace.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/syscallargs_time.h"
#include "sys/syscallvar.h"
#include "sys/lockf.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/pool.h"
#include "sys/rwlock.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/vnode.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/uidinfo.h"
#include "vfs/miscfs/specfs/specdev.h"
#include "sys/wait.h"
#include "sys/msg.h"
#include "sys/systm.h"
#include "sys/timevar.h"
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
    const void* image;
    size_t size;
    const Elf32_Ehdr* eh;
    const Elf32_Phdr* ph;
    const char* const* argv;
    const char* const* envp;
    kauth_cred_t cred;
    bool mapped;
    int load_error;  // of the image or stack copy-out
    struct proc* proc;  // the launched process
};
launch_state state;

// A user pmap maps the vector page kernel read-only (AP 0), which only
// the system-protection bit makes readable: the CPU as start-up's set-up
// leaves it, for the run, since the test image runs before it.
struct system_protection {
    const u_int saved = cpu_control(0, 0) & CPU_CONTROL_SYST_ENABLE;
    system_protection() { (void)cpu_control(CPU_CONTROL_SYST_ENABLE, CPU_CONTROL_SYST_ENABLE); }
    ~system_protection() { (void)cpu_control(CPU_CONTROL_SYST_ENABLE, saved); }
};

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
    // The program ends here; the launcher reaps it.
    struct lwp* l = curlwp;
    mutex_enter(l->l_proc->p_lock);
    exit1(l, W_EXITCODE(r->failures & 0xff, 0));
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

// The launched process's emulation: the native one.
struct emul launch_emul;

// The new process's first LWP: it becomes the program as exec would make
// it, then returns to user mode through its trap frame.
// Pid 1 (see launch): the test image runs before start-up's steps make
// init, so this kernel process is init for the programs, reaping the
// children it is given (orphans, and those of parents that do not wait).
// Where there is an init already, it ends at once.
bool pid_one_is_init;
void take_pid_one(void*) {
    struct lwp* l = curlwp;
    struct proc* p = l->l_proc;
    if (!pid_one_is_init) {
        mutex_enter(p->p_lock);
        exit1(l, W_EXITCODE(0, 0));
    }
    // Not the forking test's current directory either: init outlives the
    // test, and would hold that directory's file system busy for good.
    struct cwdinfo* cwdi = p->p_cwdi;
    if (rootvnode != nullptr) vref(rootvnode);
    rw_enter(&cwdi->dirs_lock, RW_WRITER);
    struct vnode* const old = cwdi->cwd_dir;
    cwdi->cwd_dir = rootvnode;
    rw_exit(&cwdi->dirs_lock);
    if (old != nullptr) vrele(old);
    for (;;) {
        mutex_enter(proc_lock);
        while (p->p_children == nullptr) cv_wait(&p->p_waitcv, proc_lock);
        mutex_exit(proc_lock);
        int pid = -1;  // any child
        int status = 0;
        (void)do_sys_wait(&pid, &status, 0, nullptr);
    }
}

// Thread 0's process leaves its children to init; while one of these is
// alive the caller waits for its own children itself.
struct own_children_waited {
    struct proc* const self = curlwp->l_proc;
    int saved_flag;
    own_children_waited() {
        mutex_enter(self->p_lock);
        saved_flag = self->p_flag;
        self->p_flag &= ~(PK_NOCLDWAIT | PK_CLDSIGIGN);
        mutex_exit(self->p_lock);
    }
    ~own_children_waited() {
        mutex_enter(self->p_lock);
        self->p_flag = (self->p_flag & ~(PK_NOCLDWAIT | PK_CLDSIGIGN)) | (saved_flag & (PK_NOCLDWAIT | PK_CLDSIGIGN));
        mutex_exit(self->p_lock);
    }
};

// Pid 1 takes no default action on a signal, as init; the programs are
// ordinary processes that signals end, so the first child of the tests
// takes it: init when there is none yet.  Taken before any test forks, or
// a test's reaped child would leave no pid 1 for the programs that signal
// init.
}  // namespace

void user_pid_one_ready() {
    static bool pid_one_taken;
    if (pid_one_taken) return;
    pid_one_taken = true;
    own_children_waited waited;
    register_t rv1[2] = {};
    struct proc* one = nullptr;
    pid_one_is_init = initproc == nullptr;
    // A clean table: init must hold no reference to the forking test's files.
    if (fork1(curlwp, FORK_CLEANFILES, SIGCHLD_NUM, nullptr, 0, take_pid_one, nullptr, rv1, &one) == 0) {
        int pid = (int)rv1[0];
        int status = 0;
        if (pid_one_is_init)
            initproc = one;
        else
            (void)do_sys_wait(&pid, &status, 0, nullptr);
    }
}

namespace {

void launch_start(void* arg) {
    struct lwp* l = static_cast<struct lwp*>(arg);
    struct proc* p = l->l_proc;
    // An ordinary user's process: its credential and count, the native
    // emulation, and children it waits for.
    kauth_cred_t const old = p->p_cred;
    (void)chgproccnt(kauth_cred_getuid(old), -1);
    (void)chgproccnt(kauth_cred_getuid(state.cred), 1);
    kauth_cred_hold(state.cred);
    p->p_cred = state.cred;
    kauth_cred_hold(state.cred);
    kauth_cred_free(l->l_cred);
    l->l_cred = state.cred;
    kauth_cred_free(old);
    mutex_enter(p->p_lock);
    p->p_flag &= ~(PK_NOCLDWAIT | PK_CLDSIGIGN);
    // The programs probe calls without a handler and expect ENOSYS, as a
    // program that ignores SIGSYS sees them (the default ends it).
    SIGACTION(p, SIGSYS).sa_handler = SIG_IGN;
    sigaddset_k(&p_sigctx_of(p)->ps_sigignore, SIGSYS);
    mutex_exit(p->p_lock);
    p->p_emul = &launch_emul;
    // An ELF image, as exec would mark it: its core, when a signal dumps
    // one and a dumper is installed, is an ELF core.
    p->p_execsw = &exec_elf32_execsw;
    p->p_psstrp = kPsStrings;
    // Named after its program, as exec names a process.
    libkern::strlcpy(p->p_comm, state.argv[0], sizeof p->p_comm);
    launch_emul.e_syscall_intern(p);

    struct vm_map* const map = &p->p_vmspace->vm_map;
    vaddr_t mapped_end = 0;
    state.mapped = true;
    for (int i = 0; i < state.eh->e_phnum && state.mapped; i++)
        if (state.ph[i].p_type == PT_LOAD && state.ph[i].p_memsz != 0)
            state.mapped = state.ph[i].p_offset + state.ph[i].p_filesz <= state.size &&
                           map_range(map, state.ph[i].p_vaddr, state.ph[i].p_vaddr + state.ph[i].p_memsz, &mapped_end);
    // The break starts at the end of the writable segment, as exec leaves it.
    for (int i = 0; i < state.eh->e_phnum && state.mapped; i++)
        if (state.ph[i].p_type == PT_LOAD && (state.ph[i].p_flags & PF_W) != 0) {
            const vaddr_t start = state.ph[i].p_vaddr & ~(vaddr_t)PAGE_MASK;
            const vaddr_t end = (state.ph[i].p_vaddr + state.ph[i].p_memsz + PAGE_MASK) & ~(vaddr_t)PAGE_MASK;
            p->p_vmspace->vm_daddr = reinterpret_cast<char*>(start);
            p->p_vmspace->vm_dsize = (int32_t)((end - start) >> PAGE_SHIFT);
        }
    mapped_end = 0;
    if (state.mapped) state.mapped = map_range(map, kVmMax - kStackPages * PAGE_SIZE, kVmMax, &mapped_end);
    if (state.mapped) state.mapped = map_cow_window(map);
    if (!state.mapped) {
        mutex_enter(p->p_lock);
        exit1(l, W_EXITCODE(127, 0));
    }
    // The copies fault the program's pages in.
    int load_error = 0;
    for (int i = 0; i < state.eh->e_phnum && load_error == 0; i++)
        if (state.ph[i].p_type == PT_LOAD)
            load_error = copyout(static_cast<const char*>(state.image) + state.ph[i].p_offset,
                                 reinterpret_cast<void*>(state.ph[i].p_vaddr), state.ph[i].p_filesz);
    vaddr_t sp = 0;
    if (load_error == 0) load_error = build_stack(state.argv, state.envp, &sp);
    cpu_idcache_wbinv_all();
    if (load_error != 0) {
        state.load_error = load_error;
        mutex_enter(p->p_lock);
        exit1(l, W_EXITCODE(127, 0));
    }

    struct exec_package pack = {};
    pack.entry = state.eh->e_entry;
    launch_emul.e_setregs(l, &pack, sp);
    state.result->start = *l->l_md.md_tf;
}

}  // namespace

int user_launch(const void* image, size_t size, const char* const* argv, const char* const* envp,
                struct user_result* result) {
    return user_launch_as(image, size, argv, envp, kauth_test::kUser, result);
}

int user_launch_as(const void* image, size_t size, const char* const* argv, const char* const* envp, uid_t uid,
                   struct user_result* result) {
    *result = {};
    state = {};
    state.result = result;
    const auto* eh = static_cast<const Elf32_Ehdr*>(image);
    if (size < sizeof *eh || eh->e_phoff + (size_t)eh->e_phnum * sizeof(Elf32_Phdr) > size) return ENOEXEC;
    state.eh = eh;
    state.ph = reinterpret_cast<const Elf32_Phdr*>(static_cast<const char*>(image) + eh->e_phoff);
    state.image = image;
    state.size = size;
    state.argv = argv;
    state.envp = envp;

    exception_test_env_ready();
    // The parent sleeps in wait while its child runs: the CPU as start-up
    // leaves it for switching, at level 0 for the run.  The test image's
    // early point comes before initclocks, so the hard clock is started
    // here: without its ticks no callout runs and no timed sleep ends.
    ktest_cpu::fixture cpu;
    running_clock clock;
    if (!clock.ok()) return ENXIO;
    system_protection protection;
    user_fork_ready();
    user_dev_nodes();
    // The test credential, every id uid's, under the production security
    // models the test image has started.
    kauth_test::models_up();
    state.cred = kauth_test::cred_of(uid);
    launch_emul = emul_sorvik;

    int error = syscall_establish(nullptr, test_package);
    if (error != 0) {
        kauth_cred_free(state.cred);
        return error;
    }

    user_pid_one_ready();
    // The caller's process waits for this child itself.
    {
        own_children_waited waited;
        register_t rv[2] = {};
        struct proc* child = nullptr;
        error = fork1(curlwp, 0, SIGCHLD_NUM, nullptr, 0, launch_start, nullptr, rv, &child);
        if (error == 0) {
            state.proc = child;
            int pid = (int)rv[0];
            int status = 0;
            error = do_sys_wait(&pid, &status, 0, nullptr);
            result->status = status;
        }
    }

    const int derror = syscall_disestablish(nullptr, test_package);
    kauth_cred_free(state.cred);
    if (error != 0) return error;
    if (!state.mapped) return ENOMEM;
    if (state.load_error != 0) return state.load_error;
    return derror;
}

struct vnode* user_scratch_enter(const char* path) {
    const int error = do_sys_mkdir(path, 0777, UIO_SYSSPACE);
    if (error != 0 && error != EEXIST) return nullptr;
    struct vnode* vp = nullptr;
    if (namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp) != 0) return nullptr;
    if (change_mode(vp, 0777, curlwp) != 0) {
        vrele(vp);
        return nullptr;
    }
    struct cwdinfo* cwdi = curlwp->l_proc->p_cwdi;
    rw_enter(&cwdi->dirs_lock, RW_WRITER);
    struct vnode* old = cwdi->cwd_dir;
    cwdi->cwd_dir = vp;
    rw_exit(&cwdi->dirs_lock);
    return old != nullptr ? old : vp;  // vp: there was none
}

void user_scratch_leave(struct vnode* old) {
    struct cwdinfo* cwdi = curlwp->l_proc->p_cwdi;
    rw_enter(&cwdi->dirs_lock, RW_WRITER);
    struct vnode* vp = cwdi->cwd_dir;
    cwdi->cwd_dir = old == vp ? nullptr : old;
    rw_exit(&cwdi->dirs_lock);
    vrele(vp);
}

int user_write_program(const char* path, const char* start, const char* end) {
    register_t rv[2];
    int error = do_sys_mknod(curlwp, path, 0x8000 | 0755, 0, rv, UIO_SYSSPACE);
    if (error != 0) return error;
    struct vnode* vp = nullptr;
    if ((error = namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp)) != 0) return error;
    (void)vn_lock(vp, LK_EXCLUSIVE | LK_RETRY);
    error = vn_rdwr(UIO_WRITE, vp, const_cast<char*>(start), static_cast<int>(end - start), 0, UIO_SYSSPACE,
                    IO_NODELOCKED, curlwp->l_cred, nullptr, curlwp);
    (void)VOP_UNLOCK(vp);
    // Past the creation mask.
    if (error == 0) error = change_mode(vp, 0755, curlwp);
    vrele(vp);
    return error;
}

namespace {

// The device nodes of the test root: path, mode, major, minor, group.
// Rows are appended, one per node.
struct dev_node_row {
    const char* path;
    int mode;
    uint32_t major, minor;
    gid_t gid;
};
const struct dev_node_row dev_node_rows[] = {
    {"/dev/mem", 0600, 0, 0, 0},
    {"/dev/kmem", 0600, 0, 1, 0},
    {"/dev/null", 0666, 0, 2, 0},
    {"/dev/zero", 0666, 0, 12, 0},
    {"/dev/clockctl", 0660, 94, 0, USER_CLOCKCTL_GID},
    // The non-blocking random device (attached by the suites that open it).
    {"/dev/urandom", 0644, 52, 1, 0},
    // The pty multiplexer (the cloning node and the plain one for the pair
    // request) and the first pairs by their built-in names: masters
    // root's, slaves group tty (4), as a grant leaves them.
    {"/dev/ptm", 0666, 165, 0, 0},
    {"/dev/ptmctl", 0666, 165, 1, 0},
    {"/dev/ptyp0", 0600, 6, 0, 0},
    {"/dev/ttyp0", 0620, 7, 0, 4},
    {"/dev/ptyp1", 0600, 6, 1, 0},
    {"/dev/ttyp1", 0620, 7, 1, 4},
    {"/dev/ptyp2", 0600, 6, 2, 0},
    {"/dev/ttyp2", 0620, 7, 2, 4},
    {"/dev/ptyp3", 0600, 6, 3, 0},
    {"/dev/ttyp3", 0620, 7, 3, 4},
};

void make_dev_nodes_as_root();

}  // namespace

// Makes each node once per root, owned by root; a root that cannot take
// them leaves them out.  Suites of earlier points may launch on a root of
// their own that a later point replaces, so the nodes are looked for
// rather than remembered.
void user_dev_nodes() {
    static struct vnode* made_on;
    // Early suites run with no root file system.
    if (rootvnode == nullptr) return;
    if (made_on == rootvnode) {
        struct vnode* vp = nullptr;
        if (namei_simple_kernel("/dev/null", NSM_NOFOLLOW_NOEMULROOT, &vp) == 0) {
            vrele(vp);
            return;
        }
    }
    made_on = rootvnode;
    // Root hands a node to a group it is not in, as the superuser model
    // lets it.
    kauth_test::acting_as root(kauth_test::kRoot);
    make_dev_nodes_as_root();
}

namespace {

void make_dev_nodes_as_root() {
    const int error = do_sys_mkdir("/dev", 0755, UIO_SYSSPACE);
    if (error != 0 && error != EEXIST) return;
    for (const auto& n : dev_node_rows) {
        const dev_t dev = devsw_dev(n.major, n.minor);
        register_t rv[2];
        const int e = do_sys_mknod(curlwp, n.path, 0x2000 | n.mode, dev, rv, UIO_SYSSPACE);
        if (e != 0 && e != EEXIST) continue;
        struct vnode* vp = nullptr;
        if (namei_simple_kernel(n.path, NSM_NOFOLLOW_NOEMULROOT, &vp) != 0) continue;
        (void)change_owner(vp, 0, n.gid, curlwp, 0);
        (void)change_mode(vp, n.mode, curlwp);
        vrele(vp);
    }
}

}  // namespace

void user_fork_ready() {
    static bool ready;
    if (ready) return;
    signal_init();
    resource_init();
    if (proc0.p_sigacts == nullptr) siginit(&proc0);
    if (uihashtbl == nullptr) uid_init();
    lf_init();  // the programs' record and flock locks
    // Device nodes open by their file permissions, as start-up's
    // special-device step leaves the device scope.
    if (rawio_listener == nullptr) spec_init();
    // What main's exec step sets up, for programs that exec, and the
    // ELF format as its module's start adds it (the test image starts
    // no modules).
    // Once: a second pool_init of the argument pool would corrupt the
    // pool list.
    if (exec_pool.pr_wchan == nullptr) (void)exec_init(1);
    (void)exec_elf32_modcmd(MODULE_CMD_INIT, nullptr);
    // Tracing's lock, queue-entry cache and listener, and the listener
    // that lets a user trace its own processes (start-up's step 82).
    if (ktrace_lock == nullptr) ktrinit();
    ptrace_init();
    // The message queues' tables and lock (start-up's step 80).
    msginit();
    // The process timers: without their pools a program's first
    // setitimer or timer_create waits for ever in pool_get; without the
    // soft interrupt no expiry is signalled.
    user_timers_ready();
    if (timer_sih == nullptr) time_init2();
    ready = true;
}

void user_timers_ready() {
    static bool ready;
    if (ready) return;
    time_init();
    ready = true;
}

int user_make_file(const char* path, const void* data, size_t len, uint32_t mode, struct vnode** keep) {
    struct pathbuf* pb = pathbuf_create(path);
    if (pb == nullptr) return ENOMEM;
    struct namei_request nd{};
    nd.pathbuf = pb;
    nd.comp.cred = curlwp->l_cred;
    int error = vn_open(&nd, FREAD | FWRITE | O_CREAT | O_TRUNC, mode);
    pathbuf_destroy(pb);
    if (error != 0) return error;
    struct vnode* vp = nd.result_vp;
    if (len != 0)
        error = vn_rdwr(UIO_WRITE, vp, const_cast<void*>(data), static_cast<int>(len), 0, UIO_SYSSPACE,
                        IO_NODELOCKED | IO_UNIT, curlwp->l_cred, nullptr, curlwp);
    (void)VOP_UNLOCK(vp);
    if (keep != nullptr && error == 0) {
        *keep = vp;
        return 0;
    }
    (void)vn_close(vp, FREAD | FWRITE, curlwp->l_cred);
    return error;
}

int user_read_file(const char* path, void* buf, size_t len, struct vattr* va) {
    struct vnode* vp = nullptr;
    int error = namei_simple_kernel(path, NSM_NOFOLLOW_NOEMULROOT, &vp);
    if (error != 0) return error;
    error = vn_lock(vp, LK_SHARED);
    if (error == 0) {
        error = VOP_GETATTR(vp, va, kauth_cred_get());
        (void)VOP_UNLOCK(vp);
    }
    const size_t n = error == 0 && va->va_size < len ? va->va_size : len;
    size_t resid = 0;
    if (error == 0 && n > 0)
        error = vn_rdwr(UIO_READ, vp, buf, static_cast<int>(n), 0, UIO_SYSSPACE, 0, kauth_cred_get(), &resid,
                        curlwp);
    vrele(vp);
    return error;
}

off_t user_settled_size(const char* path) {
    // The writer runs while this thread naps, which needs the clock.
    ktest_cpu::fixture cpu;
    ktest_clock::running_clock clock;
    if (!clock.ok()) return -1;
    off_t last = -1;
    for (int i = 0; i < 50; i++) {
        struct vattr va;
        if (user_read_file(path, nullptr, 0, &va) != 0) return -1;
        const off_t size = static_cast<off_t>(va.va_size);
        if (size > 0 && size == last) return size;
        last = size;
        (void)kpause("ktrfile", false, hz / 10, nullptr);
    }
    return last;
}

void user_print_hex(const char* tag, const char* name, size_t size, const void* buf) {
    static const char digits[] = "0123456789abcdef";
    const uint8_t* const bytes = static_cast<const uint8_t*>(buf);
    kern::printf("# %s-begin %s %u\n", tag, name, static_cast<unsigned>(size));
    char line[2 * 64 + 1];
    for (size_t at = 0; at < size; at += 64) {
        const size_t n = size - at < 64 ? size - at : 64;
        for (size_t i = 0; i < n; i++) {
            line[2 * i] = digits[bytes[at + i] >> 4];
            line[2 * i + 1] = digits[bytes[at + i] & 15];
        }
        line[2 * n] = '\0';
        kern::printf("# %s %s\n", tag, line);
    }
    kern::printf("# %s-end %s\n", tag, name);
}

unsigned user_files_in_use() {
    unsigned n = 0;
    mutex_enter(&filelist_lock);
    for (struct file* fp = filehead.lh_first; fp != nullptr; fp = fp->f_all_link.le_next) n += fp->f_count != 0;
    mutex_exit(&filelist_lock);
    return n;
}
