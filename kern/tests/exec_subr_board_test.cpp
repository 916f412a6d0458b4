// The exec commands, the header reader, the a.out demand-paged layout and
// the set-id descriptor check on the board, over files of the tmpfs root.
// Commands run in a forked child, on its own address space with its pmap
// active as exec's would be; what the child saw is checked by the parent
// after the wait.  Run also with the caches modelled, where code read in
// without the instruction-cache synchronisation runs stale.

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/param.h>
#include <machine/pmap.h>

#include "arch/arm/tests/exception_test_env.h"
#include "kern/tests/ktest_cpu.h"
#include "lib/libkern/libkern.h"
#include "kern/tests/msgbuf_capture.h"
#include "kern/tests/user_launch.h"
#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/exec_aout.h"
#include "sys/fcntl.h"
#include "sys/file.h"
#include "sys/filedesc.h"
#include "sys/kmem.h"
#include "sys/ktest.h"
#include "sys/lockf.h"
#include "sys/lwp.h"
#include "sys/msgbuf.h"
#include "sys/namei.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/signalvar.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/syscallargs_vfs2.h"
#include "sys/systm.h"
#include "sys/uidinfo.h"
#include "sys/vnode.h"
#include "sys/wait.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_prot.h"
#include "vfs/miscfs/specfs/specdev.h"

namespace {

constexpr const char* kDir = "/exec_subr";
constexpr vaddr_t kUser = 0x10000000;  // where the children's commands map

// ---- Files.

uint8_t pattern(size_t i, int salt) { return static_cast<uint8_t>(i * 7 + salt * 31 + (i >> 9)); }

void make_dir(const char* path) {
    const int error = do_sys_mkdir(path, 0777, UIO_SYSSPACE);
    KT_EXPECT_TRUE(error == 0 || error == EEXIST);
}

// The file's vnode, referenced and unlocked, or NULL.
struct vnode* file_vnode(const char* path) {
    struct vnode* vp = nullptr;
    return namei_simple_kernel(path, NSM_FOLLOW_NOEMULROOT, &vp) == 0 ? vp : nullptr;
}

// A file of n bytes of pattern salt, and its vnode.
struct vnode* pattern_file(const char* path, size_t n, int salt) {
    auto* buf = static_cast<uint8_t*>(kmem_alloc(n, KM_SLEEPOK));
    for (size_t i = 0; i < n; i++) buf[i] = pattern(i, salt);
    const int error = user_make_file(path, buf, n, 0755);
    kmem_free(buf, n);
    return error == 0 ? file_vnode(path) : nullptr;
}

// ---- A child process to run commands in.

// A user pmap maps the vector page kernel read-only (AP 0), which only
// the system-protection bit makes readable: the CPU as start-up's set-up
// leaves it, for the run.
struct system_protection {
    const u_int saved = cpu_control(0, 0) & CPU_CONTROL_SYST_ENABLE;
    system_protection() { (void)cpu_control(CPU_CONTROL_SYST_ENABLE, CPU_CONTROL_SYST_ENABLE); }
    ~system_protection() { (void)cpu_control(CPU_CONTROL_SYST_ENABLE, saved); }
};

void (*child_body)();
int child_pid;

void child_start(void*) {
    child_body();
    struct lwp* l = curlwp;
    mutex_enter(l->l_proc->p_lock);
    exit1(l, W_EXITCODE(0, 0));
}

// Runs body in a child forked from the caller's process (its address
// space a copy of the caller's, which maps no user pages), and reaps it:
// the child's wait status, or -1 when it could not be run.
int run_in_child(void (*body)()) {
    exception_test_env_ready();
    ktest_cpu::fixture cpu;
    system_protection protection;
    user_fork_ready();
    struct proc* const self = curlwp->l_proc;
    mutex_enter(self->p_lock);
    const int saved_flag = self->p_flag;
    self->p_flag &= ~(PK_NOCLDWAIT | PK_CLDSIGIGN);
    mutex_exit(self->p_lock);
    child_body = body;
    register_t rv[2] = {};
    int status = -1;
    user_pid_one_ready();
    if (fork1(curlwp, 0, SIGCHLD_NUM, nullptr, 0, child_start, nullptr, rv, nullptr) == 0) {
        int pid = static_cast<int>(rv[0]);
        child_pid = pid;
        if (do_sys_wait(&pid, &status, 0, nullptr) != 0) status = -1;
    }
    mutex_enter(self->p_lock);
    self->p_flag = (self->p_flag & ~(PK_NOCLDWAIT | PK_CLDSIGIGN)) | (saved_flag & (PK_NOCLDWAIT | PK_CLDSIGIGN));
    mutex_exit(self->p_lock);
    return status;
}

struct vm_map* my_map() { return &curlwp->l_proc->p_vmspace->vm_map; }

// The entry mapping va in the current process, copied, or false.
bool entry_at(vaddr_t va, struct vm_map_entry* out) {
    struct vm_map* map = my_map();
    vm_map_lock_read(map);
    struct vm_map_entry* e = nullptr;
    const bool found = uvm_map_lookup_entry(map, va, &e);
    if (found) *out = *e;
    vm_map_unlock_read(map);
    return found;
}

struct vmcmd command(int (*proc)(struct lwp*, struct vmcmd*), uint32_t len, uint32_t addr, struct vnode* vp,
                     uint32_t offset, uint32_t prot, uint32_t flags = 0) {
    return {proc, len, addr, vp, offset, prot, flags};
}

// ---- What the children did (checked by the parent).

struct vnode* shared_vp;
struct paged_seen {
    int error;
    bool mapped;
    struct vm_map_entry e;
    int copy_error;
    uint8_t first[64];
    int refs_gained;
    bool marked;
    int bad[4];  // the refused commands' errors
    bool bad_mapped;
    int taken_error;  // onto the range just mapped
    int taken_refs;   // references gained by it
} paged;

void paged_child() {
    struct vnode* vp = shared_vp;
    const int refs = static_cast<int>(vp->v_usecount);
    struct vmcmd c = command(vmcmd_map_pagedvn, 2 * PAGE_SIZE, kUser, vp, PAGE_SIZE, VM_PROT_READ | VM_PROT_EXECUTE);
    paged.error = vmcmd_map_pagedvn(curlwp, &c);
    paged.refs_gained = static_cast<int>(vp->v_usecount) - refs;
    paged.marked = (vp->v_vflag & VV_MAPPED) != 0;
    paged.mapped = entry_at(kUser + PAGE_SIZE, &paged.e);
    paged.copy_error = copyin(reinterpret_cast<void*>(kUser + PAGE_SIZE - 32), paged.first, sizeof paged.first);
    // Refused: a file offset, an address or a length off a page boundary.
    struct vmcmd bad[] = {
        command(vmcmd_map_pagedvn, PAGE_SIZE, kUser + 0x100000, vp, 100, VM_PROT_READ),
        command(vmcmd_map_pagedvn, PAGE_SIZE, kUser + 0x100000 + 100, vp, 0, VM_PROT_READ),
        command(vmcmd_map_pagedvn, 100, kUser + 0x100000, vp, 0, VM_PROT_READ),
        command(vmcmd_map_pagedvn, 0, kUser + 0x100000, vp, 100, VM_PROT_READ),  // nothing to do
    };
    for (int i = 0; i < 4; i++) paged.bad[i] = vmcmd_map_pagedvn(curlwp, &bad[i]);
    struct vm_map_entry e;
    paged.bad_mapped = entry_at(kUser + 0x100000, &e);
    // A range already mapped: the map refuses, the mapping's reference
    // goes again.
    const int before = static_cast<int>(vp->v_usecount);
    paged.taken_error = vmcmd_map_pagedvn(curlwp, &c);
    paged.taken_refs = static_cast<int>(vp->v_usecount) - before;
}

}  // namespace

// File pages mapped copy-on-write at exactly the command's address: one
// entry of the vnode's object at the file offset, read + execute with
// every protection allowed, the vnode marked as mapped and referenced by
// the mapping, and the user sees the file's bytes.  A file offset of 100
// (or an address or length off a page) is EINVAL and maps nothing; a
// refused mapping leaves the vnode's references as they were.
KTEST_AT(exec_subr, paged_vnode_command, KTEST_POINT_ROOT) {
    make_dir(kDir);
    struct vnode* vp = pattern_file("/exec_subr/paged", 3 * PAGE_SIZE, 1);
    KT_ASSERT_TRUE(vp != nullptr);
    vp->v_vflag &= ~VV_MAPPED;
    shared_vp = vp;
    paged = {};
    KT_EXPECT_EQ(run_in_child(paged_child), 0);
    KT_EXPECT_EQ(paged.error, 0);
    KT_EXPECT_EQ(paged.refs_gained, 1);
    KT_EXPECT_TRUE(paged.marked);
    KT_ASSERT_TRUE(paged.mapped);
    KT_EXPECT_EQ(paged.e.start, kUser);
    KT_EXPECT_EQ(paged.e.end, kUser + 2 * PAGE_SIZE);
    KT_EXPECT_TRUE(paged.e.object.uvm_obj == &vp->v_uobj);
    KT_EXPECT_EQ(paged.e.offset, voff_t{PAGE_SIZE});
    KT_EXPECT_EQ(paged.e.protection, VM_PROT_READ | VM_PROT_EXECUTE);
    KT_EXPECT_EQ(paged.e.max_protection, VM_PROT_ALL);
    KT_EXPECT_EQ(paged.e.inheritance, UVM_INH_COPY);
    KT_EXPECT_NE(paged.e.etype & VMET_COPYONWRITE, 0);
    KT_EXPECT_EQ(paged.copy_error, 0);
    bool same = true;
    for (size_t i = 0; i < sizeof paged.first; i++) same = same && paged.first[i] == pattern(2 * PAGE_SIZE - 32 + i, 1);
    KT_EXPECT_TRUE(same);
    KT_EXPECT_EQ(paged.bad[0], EINVAL);
    KT_EXPECT_EQ(paged.bad[1], EINVAL);
    KT_EXPECT_EQ(paged.bad[2], EINVAL);
    KT_EXPECT_EQ(paged.bad[3], 0);
    KT_EXPECT_FALSE(paged.bad_mapped);
    KT_EXPECT_NE(paged.taken_error, 0);
    KT_EXPECT_EQ(paged.taken_refs, 0);
    // The child's exit dropped the mapping's reference.
    vrele(vp);
}

namespace {

struct read_seen {
    int error;
    struct vm_map_entry e;
    bool mapped;
    int copy_error;
    uint8_t bytes[PAGE_SIZE + 200];
    int write_error;   // writing the read-only result
    int short_error;   // a misaligned address with too small an offset
} readin;

void readvn_child() {
    // 100 bytes into a page, from file offset 4196: the page's start is
    // read from 4096 too.
    struct vmcmd c = command(vmcmd_map_readvn, PAGE_SIZE + 100, kUser + 100, shared_vp, PAGE_SIZE + 100,
                             VM_PROT_READ);
    readin.error = vmcmd_map_readvn(curlwp, &c);
    readin.mapped = entry_at(kUser, &readin.e);
    readin.copy_error = copyin(reinterpret_cast<void*>(kUser), readin.bytes, sizeof readin.bytes);
    const uint8_t b = 0;
    readin.write_error = copyout(&b, reinterpret_cast<void*>(kUser + 100), 1);  // faults
    struct vmcmd s = command(vmcmd_map_readvn, 100, kUser + 0x100000 + 200, shared_vp, 100, VM_PROT_ALL);
    readin.short_error = vmcmd_map_readvn(curlwp, &s);
}

}  // namespace

// Read-in: anonymous memory from the page below the command's address,
// the file's bytes from the offset moved down as far, then the range set
// to the command's protection (read only here: a write faults).  An
// address further into its page than the file offset goes is refused.
KTEST_AT(exec_subr, read_in_command, KTEST_POINT_ROOT) {
    make_dir(kDir);
    struct vnode* vp = pattern_file("/exec_subr/readin", 3 * PAGE_SIZE, 2);
    KT_ASSERT_TRUE(vp != nullptr);
    shared_vp = vp;
    readin = {};
    KT_EXPECT_EQ(run_in_child(readvn_child), 0);
    KT_EXPECT_EQ(readin.error, 0);
    KT_ASSERT_TRUE(readin.mapped);
    KT_EXPECT_EQ(readin.e.start, kUser);
    KT_EXPECT_EQ(readin.e.end, kUser + 2 * PAGE_SIZE);
    KT_EXPECT_TRUE(readin.e.object.uvm_obj == nullptr);
    KT_EXPECT_EQ(readin.e.protection, VM_PROT_READ);
    KT_EXPECT_EQ(readin.copy_error, 0);
    bool same = true;
    for (size_t i = 0; i < sizeof readin.bytes; i++) same = same && readin.bytes[i] == pattern(PAGE_SIZE + i, 2);
    KT_EXPECT_TRUE(same);
    KT_EXPECT_NE(readin.write_error, 0);
    KT_EXPECT_EQ(readin.short_error, EINVAL);
    vrele(vp);
}

namespace {

// ARM code: "mov r0, #42; mov pc, lr", read by the command into a page
// whose (zero) lines the data cache holds from a read before, so that the
// bytes stay in the data cache until something cleans it.  The page after
// holds "mov r0, #1; mov pc, lr" in memory: code fetched from the stale
// page (zeros, which run on as no-ops) reaches it and returns 1.
constexpr uint32_t kReturn42[] = {0xe3a0002a, 0xe1a0f00e};
constexpr uint32_t kReturn1[] = {0xe3a00001, 0xe1a0f00e};
struct exec_seen {
    int error;
    int setup_error;
    int result;
} ran;

void exec_child() {
    struct vmcmd zero = command(vmcmd_map_zero, 2 * PAGE_SIZE, kUser, nullptr, 0, VM_PROT_ALL);
    ran.setup_error = vmcmd_map_zero(curlwp, &zero);
    if (ran.setup_error == 0)
        ran.setup_error = copyout(kReturn1, reinterpret_cast<void*>(kUser + PAGE_SIZE), sizeof kReturn1);
    // Written once, so that the later writes need no fault (whose mapping
    // change would clean the lines).
    uint8_t before[64] = {};
    if (ran.setup_error == 0) ran.setup_error = copyout(before, reinterpret_cast<void*>(kUser), sizeof before);
    if (ran.setup_error != 0) return;
    cpu_idcache_wbinv_all();
    (void)copyin(reinterpret_cast<void*>(kUser), before, sizeof before);  // the lines back in
    struct vmcmd c = command(vmcmd_readvn, sizeof kReturn42, kUser, shared_vp, 0, VM_PROT_ALL);
    ran.error = vmcmd_readvn(curlwp, &c);
    if (ran.error != 0) return;
    ran.result = reinterpret_cast<int (*)()>(kUser)();
}

}  // namespace

// Code read in by a command with execute permission runs as read: the
// instruction cache is synchronised with the bytes written through the
// data cache (only the caches modelled show a missing synchronisation).
KTEST_AT(exec_subr, read_in_code_runs, KTEST_POINT_ROOT) {
    make_dir(kDir);
    KT_ASSERT_EQ(user_make_file("/exec_subr/code", kReturn42, sizeof kReturn42, 0755), 0);
    struct vnode* vp = file_vnode("/exec_subr/code");
    KT_ASSERT_TRUE(vp != nullptr);
    shared_vp = vp;
    ran = {};
    KT_EXPECT_EQ(run_in_child(exec_child), 0);
    KT_EXPECT_EQ(ran.setup_error, 0);
    KT_EXPECT_EQ(ran.error, 0);
    KT_EXPECT_EQ(ran.result, 42);
    vrele(vp);
}

namespace {

struct zero_seen {
    int error[3];
    int32_t issize[4];
    struct vm_map_entry e[3];
    bool mapped[3];
} zero;

void zero_child() {
    struct vmspace* vm = curlwp->l_proc->p_vmspace;
    zero.issize[0] = vm->vm_issize;
    struct vmcmd cmds[] = {
        // Moved down to its page: two pages.
        command(vmcmd_map_zero, PAGE_SIZE, kUser + 0x100, nullptr, 0, VM_PROT_READ | VM_PROT_WRITE, VMCMD_STACK),
        command(vmcmd_map_zero, 3 * PAGE_SIZE, kUser + 0x10000, nullptr, 0, VM_PROT_NONE, VMCMD_STACK),
        command(vmcmd_map_zero, PAGE_SIZE, kUser + 0x20000, nullptr, 0, VM_PROT_READ),
    };
    const vaddr_t at[] = {kUser, kUser + 0x10000, kUser + 0x20000};
    for (int i = 0; i < 3; i++) {
        zero.error[i] = vmcmd_map_zero(curlwp, &cmds[i]);
        zero.issize[i + 1] = vm->vm_issize;
        zero.mapped[i] = entry_at(at[i], &zero.e[i]);
    }
}

}  // namespace

// Zero-fill commands: moved down to their page, mapped with their own
// protection, every protection allowed; stack commands count their pages
// into the initial stack, others do not.
KTEST_AT(exec_subr, zero_commands_and_the_initial_stack, KTEST_POINT_ROOT) {
    zero = {};
    KT_EXPECT_EQ(run_in_child(zero_child), 0);
    for (int i = 0; i < 3; i++) {
        KT_EXPECT_EQ(zero.error[i], 0);
        KT_EXPECT_TRUE(zero.mapped[i]);
        KT_EXPECT_EQ(zero.e[i].max_protection, VM_PROT_ALL);
    }
    KT_EXPECT_EQ(zero.e[0].start, kUser);
    KT_EXPECT_EQ(zero.e[0].end, kUser + 2 * PAGE_SIZE);
    KT_EXPECT_EQ(zero.e[0].protection, VM_PROT_READ | VM_PROT_WRITE);
    KT_EXPECT_EQ(zero.e[1].end - zero.e[1].start, vaddr_t{3 * PAGE_SIZE});
    KT_EXPECT_EQ(zero.e[1].protection, VM_PROT_NONE);
    KT_EXPECT_EQ(zero.e[2].protection, VM_PROT_READ);
    KT_EXPECT_EQ(zero.issize[1] - zero.issize[0], 2);
    KT_EXPECT_EQ(zero.issize[2] - zero.issize[1], 3);
    KT_EXPECT_EQ(zero.issize[3] - zero.issize[2], 0);
}

// The header reader: a read past the file's end is ENOEXEC, one within it
// fills the buffer.
KTEST_AT(exec_subr, header_reads, KTEST_POINT_ROOT) {
    make_dir(kDir);
    struct vnode* vp = pattern_file("/exec_subr/short", 20, 3);
    KT_ASSERT_TRUE(vp != nullptr);
    struct tcase {
        u_long off;
        size_t size;
        int error;
    };
    const tcase cases[] = {{0, 32, ENOEXEC}, {0, 21, ENOEXEC}, {16, 8, ENOEXEC}, {40, 4, ENOEXEC},
                           {0, 20, 0},       {16, 4, 0},       {19, 1, 0}};
    for (const tcase& c : cases) {
        uint8_t buf[32];
        libkern::memset(buf, 0xee, sizeof buf);
        KT_EXPECT_EQ(exec_read_from(curlwp, vp, c.off, buf, c.size), c.error);
        if (c.error == 0) {
            bool same = true;
            for (size_t i = 0; i < c.size; i++) same = same && buf[i] == pattern(c.off + i, 3);
            KT_EXPECT_TRUE(same);
        }
    }
    vrele(vp);
}

namespace {

// A demand-paged a.out: the header at the start of two text pages, a
// data page, bss over one and a half pages.
constexpr uint32_t kZText = 2 * PAGE_SIZE, kZData = PAGE_SIZE, kZBss = PAGE_SIZE + PAGE_SIZE / 2;
constexpr uint32_t kZEntry = 4096 + 0x20;
void zmagic_image(uint8_t* img) {
    for (size_t i = 0; i < kZText + kZData; i++) img[i] = pattern(i, 4);
    const uint32_t midmag = (AOUT_MID_SORVIK << 16) | AOUT_ZMAGIC | (0x15u << 26);  // flag bits: ignored
    img[0] = static_cast<uint8_t>(midmag >> 24);
    img[1] = static_cast<uint8_t>(midmag >> 16);
    img[2] = static_cast<uint8_t>(midmag >> 8);
    img[3] = static_cast<uint8_t>(midmag);
    const uint32_t words[] = {kZText, kZData, kZBss, 0, kZEntry, 0, 0};
    libkern::memcpy(img + 4, words, sizeof words);
}

struct zmagic_seen {
    int error;
    vaddr_t text_addr, data_addr;
    vsize_t text_size, data_size;
    vaddr_t entry;
    uint32_t ncmds;
    struct vmcmd cmds[3];
    bool text_marked;
    int run_error;
    uint8_t text[64], data[64], bss[64];
    int copy_error;
    int busy_error;       // the same image open for writing
    uint32_t busy_ncmds;
} zm;
struct vnode* busy_vp;

void zmagic_child() {
    struct vnode* vp = shared_vp;
    static uint8_t header[AOUT_HDR_SIZE];
    struct exec_package pack{};
    pack.header = header;
    pack.header_len = sizeof header;
    pack.vnode = vp;
    pack.execsw = &exec_aout_execsw;
    zm.error = exec_read_from(curlwp, vp, 0, header, sizeof header);
    if (zm.error != 0) return;
    pack.header_valid = sizeof header;
    zm.error = exec_aout_makecmds(curlwp, &pack);
    if (zm.error != 0) return;
    zm.text_addr = pack.text_addr;
    zm.text_size = pack.text_size;
    zm.data_addr = pack.data_addr;
    zm.data_size = pack.data_size;
    zm.entry = pack.entry;
    zm.ncmds = pack.vmcmds.cmd_used;
    for (uint32_t i = 0; i < 3 && i < zm.ncmds; i++) zm.cmds[i] = pack.vmcmds.cmds[i];
    zm.text_marked = (vp->v_iflag & VI_TEXT) != 0;
    // As exec runs them, the stack's too.
    for (uint32_t i = 0; i < pack.vmcmds.cmd_used && zm.run_error == 0; i++)
        zm.run_error = pack.vmcmds.cmds[i].cmd_proc(curlwp, &pack.vmcmds.cmds[i]);
    kill_vmcmds(&pack.vmcmds);
    if (zm.run_error != 0) return;
    zm.copy_error = copyin(reinterpret_cast<void*>(4096 + kZText - 64), zm.text, sizeof zm.text);
    if (zm.copy_error == 0)
        zm.copy_error = copyin(reinterpret_cast<void*>(4096 + kZText + kZData - 64), zm.data, sizeof zm.data);
    if (zm.copy_error == 0)
        zm.copy_error = copyin(reinterpret_cast<void*>(4096 + kZText + kZData + kZBss - 64), zm.bss, sizeof zm.bss);

    struct exec_package busy{};
    busy.header = header;
    busy.header_len = sizeof header;
    busy.header_valid = sizeof header;
    busy.vnode = busy_vp;
    busy.execsw = &exec_aout_execsw;
    zm.busy_error = exec_aout_makecmds(curlwp, &busy);
    zm.busy_ncmds = busy.vmcmds.cmd_used;
}

}  // namespace

// ZMAGIC: text from file offset 0 (the header within it) and data after
// it are paged from the file at 4096 and 4096 + text, bss zero-filled
// after the data; the vnode becomes program text.  The same image open
// for writing is refused with ETXTBSY and leaves no commands.
KTEST_AT(exec_aout, demand_paged_layout, KTEST_POINT_ROOT) {
    make_dir(kDir);
    static uint8_t img[kZText + kZData];
    zmagic_image(img);
    KT_ASSERT_EQ(user_make_file("/exec_subr/zmagic", img, sizeof img, 0755), 0);
    struct vnode* writer = nullptr;
    KT_ASSERT_EQ(user_make_file("/exec_subr/zmagic_open", img, sizeof img, 0755, &writer), 0);
    struct vnode* vp = file_vnode("/exec_subr/zmagic");
    KT_ASSERT_TRUE(vp != nullptr);
    shared_vp = vp;
    busy_vp = writer;
    zm = {};
    KT_EXPECT_EQ(run_in_child(zmagic_child), 0);
    (void)vn_close(writer, FREAD | FWRITE, curlwp->l_cred);
    KT_ASSERT_EQ(zm.error, 0);
    KT_EXPECT_EQ(zm.text_addr, vaddr_t{4096});
    KT_EXPECT_EQ(zm.text_size, vsize_t{kZText});
    KT_EXPECT_EQ(zm.data_addr, vaddr_t{4096 + kZText});
    KT_EXPECT_EQ(zm.data_size, vsize_t{kZData + kZBss});
    KT_EXPECT_EQ(zm.entry, vaddr_t{kZEntry});
    KT_EXPECT_TRUE(zm.text_marked);
    KT_ASSERT_GE(zm.ncmds, 3u);
    const struct vmcmd want[] = {
        command(vmcmd_map_pagedvn, kZText, 4096, vp, 0, VM_PROT_READ | VM_PROT_EXECUTE),
        command(vmcmd_map_pagedvn, kZData, 4096 + kZText, vp, kZText, VM_PROT_ALL),
        command(vmcmd_map_zero, kZBss, 4096 + kZText + kZData, nullptr, 0, VM_PROT_ALL),
    };
    for (int i = 0; i < 3; i++) {
        KT_EXPECT_TRUE(zm.cmds[i].cmd_proc == want[i].cmd_proc);
        KT_EXPECT_EQ(zm.cmds[i].cmd_len, want[i].cmd_len);
        KT_EXPECT_EQ(zm.cmds[i].cmd_addr, want[i].cmd_addr);
        KT_EXPECT_TRUE(zm.cmds[i].cmd_vp == want[i].cmd_vp);
        KT_EXPECT_EQ(zm.cmds[i].cmd_offset, want[i].cmd_offset);
        KT_EXPECT_EQ(zm.cmds[i].cmd_prot, want[i].cmd_prot);
    }
    KT_EXPECT_EQ(zm.run_error, 0);
    KT_EXPECT_EQ(zm.copy_error, 0);
    bool text = true, data = true, bss = true;
    for (size_t i = 0; i < 64; i++) {
        text = text && zm.text[i] == pattern(kZText - 64 + i, 4);
        data = data && zm.data[i] == pattern(kZText + kZData - 64 + i, 4);
        bss = bss && zm.bss[i] == 0;
    }
    KT_EXPECT_TRUE(text);
    KT_EXPECT_TRUE(data);
    KT_EXPECT_TRUE(bss);
    KT_EXPECT_EQ(zm.busy_error, ETXTBSY);
    KT_EXPECT_EQ(zm.busy_ncmds, 0u);
    vrele(vp);
}

namespace {

struct std_seen {
    int setup_error;
    int error;
    struct {
        bool open;
        uint32_t type, flag;
        void* data;
    } fds[3];
    int again_error;
    int maxused_after_again;
    int maxused_before_again;
} stdfd;

void checkstd_child() {
    for (unsigned fd = 0; fd <= 2; fd++)
        if (fd_getfile(fd) != nullptr) (void)fd_close(fd);
    int a = -1, b = -1;
    stdfd.setup_error = fd_open("/exec_subr/stdin", O_RDONLY, 0, &a);
    if (stdfd.setup_error == 0) stdfd.setup_error = fd_open("/exec_subr/stdin", O_RDONLY, 0, &b);
    if (stdfd.setup_error == 0 && (a != 0 || b != 1)) stdfd.setup_error = -1;
    if (stdfd.setup_error != 0) return;
    (void)fd_getfile(0);
    (void)fd_close(0);  // 0 and 2 closed, 1 open
    stdfd.error = fd_checkstd();
    for (unsigned fd = 0; fd <= 2; fd++) {
        struct file* fp = fd_getfile(fd);
        stdfd.fds[fd].open = fp != nullptr;
        if (fp == nullptr) continue;
        stdfd.fds[fd].type = fp->f_type;
        stdfd.fds[fd].flag = fp->f_flag;
        stdfd.fds[fd].data = fp->f_data;
        fd_putfile(fd);
    }
    stdfd.maxused_before_again = curlwp->l_proc->p_fd->fd_maxused;
    stdfd.again_error = fd_checkstd();
    stdfd.maxused_after_again = curlwp->l_proc->p_fd->fd_maxused;
}

using ktest_log::own_msgbuf;

}  // namespace

// A set-id program started with descriptors 0 and 2 closed finds
// "/dev/null" open for reading and writing on both, 1 as it was, and the
// log names the closed descriptors as 0,2.  With all three open, nothing
// is opened or logged.
KTEST_AT(exec_subr, closed_standard_descriptors_get_dev_null, KTEST_POINT_ROOT) {
    make_dir(kDir);
    const bool made_dev = do_sys_mkdir("/dev", 0755, UIO_SYSSPACE) == 0;
    struct vnode* null_vp = file_vnode("/dev/null");
    const bool made_null = null_vp == nullptr;
    if (made_null) {
        // No memory device here: a file of that name stands in for it
        // (removed again after the test).
        KT_ASSERT_EQ(user_make_file("/dev/null", nullptr, 0, 0666), 0);
        null_vp = file_vnode("/dev/null");
    }
    KT_ASSERT_TRUE(null_vp != nullptr);
    KT_ASSERT_EQ(user_make_file("/exec_subr/stdin", "in", 2, 0644), 0);
    struct vnode* in_vp = file_vnode("/exec_subr/stdin");
    KT_ASSERT_TRUE(in_vp != nullptr);

    struct proc* self = curlwp->l_proc;
    char line[160];
    stdfd = {};
    int status = -1;
    own_msgbuf log;
    status = run_in_child(checkstd_child);
    KT_EXPECT_EQ(status, 0);
    KT_ASSERT_EQ(stdfd.setup_error, 0);
    KT_EXPECT_EQ(stdfd.error, 0);
    for (int fd = 0; fd <= 2; fd++) {
        KT_EXPECT_TRUE(stdfd.fds[fd].open);
        KT_EXPECT_EQ(stdfd.fds[fd].type, uint32_t{FTYPE_VNODE});
    }
    KT_EXPECT_TRUE(stdfd.fds[0].data == null_vp);
    KT_EXPECT_TRUE(stdfd.fds[2].data == null_vp);
    KT_EXPECT_TRUE(stdfd.fds[1].data == in_vp);
    KT_EXPECT_EQ(stdfd.fds[0].flag & (FREAD | FWRITE), uint32_t{FREAD | FWRITE});
    KT_EXPECT_EQ(stdfd.fds[2].flag & (FREAD | FWRITE), uint32_t{FREAD | FWRITE});
    KT_EXPECT_EQ(stdfd.fds[1].flag & (FREAD | FWRITE), uint32_t{FREAD});
    KT_EXPECT_EQ(stdfd.again_error, 0);
    KT_EXPECT_EQ(stdfd.maxused_after_again, stdfd.maxused_before_again);

    (void)kern::snprintf(line, sizeof line,
                         "set{u,g}id pid %d (%s) was invoked by uid %d ppid %d (%s) with fd 0,2 closed\n",
                         static_cast<int>(child_pid), self->p_comm, static_cast<int>(kauth_cred_geteuid(self->p_cred)),
                         static_cast<int>(self->p_pid), self->p_comm);
    KT_EXPECT_EQ(log.count(line), 1);
    KT_EXPECT_EQ(log.count("closed\n"), 1);  // the second check logged nothing
    vrele(in_vp);
    vrele(null_vp);
    if (made_null) KT_EXPECT_EQ(do_sys_unlink("/dev/null", UIO_SYSSPACE), 0);
    if (made_dev) KT_EXPECT_EQ(do_sys_unlinkat(curlwp, AT_FDCWD, "/dev", AT_REMOVEDIR, UIO_SYSSPACE), 0);
}
