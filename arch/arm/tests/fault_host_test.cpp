// Data and prefetch aborts on the host: the handlers run on hand-made
// frames, with the fault status and address, the VM fault handler, the
// restart of the user compare-and-swap and the signals recorded here.

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/pcb.h>
#include <machine/pmap.h>

#include "arch/arm/exception_standin.h"
#include "uvm/uvm_map.h"
#include "arch/arm/tests/trap_host_env.h"
#include "kern/tests/kauth_test_support.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "tests/host/host_kernel.h"

namespace {

struct uvm_call {
    struct vm_map* map;
    vaddr_t va;
    vm_prot_t access;
    void* onfault;  // the thread's recovery point during the call
};
std::vector<uvm_call> uvm_calls;
int uvm_result;
std::vector<struct trapframe*> ucas_checks;
u_int fault_status, fault_address;
int fake_maps[2];
struct vm_map* const proc_map = reinterpret_cast<struct vm_map*>(&fake_maps[0]);

u_int read_fault_status() { return fault_status; }
u_int read_fault_address() { return fault_address; }

}  // namespace

// The VM system and the machine pieces the handlers reach, as far as these
// tests need them.  Weak, so the owners' host definitions win once they
// exist.
extern "C" {
__attribute__((weak)) struct vm_map* kernel_map = reinterpret_cast<struct vm_map*>(&fake_maps[1]);
__attribute__((weak)) struct vm_map* fault_proc_map(struct proc*) { return proc_map; }
// No process pmap: nothing for the emulation fix-up of user addresses.
__attribute__((weak)) struct pmap* fault_proc_pmap(struct proc*) { return nullptr; }
__attribute__((weak)) int uvm_fault_internal(struct vm_map* map, vaddr_t va, vm_prot_t access, int) {
    uvm_calls.push_back({map, va, access, lwp_getpcb(curlwp)->pcb_onfault});
    return uvm_result;
}
__attribute__((weak)) void ucas_ras_check(struct trapframe* tf) { ucas_checks.push_back(tf); }
__attribute__((weak)) char fusubailout[4];
__attribute__((weak)) int badaddr_read_1(const uint8_t* src, uint8_t* dest) {
    *dest = *src;
    return 0;
}
__attribute__((weak)) int badaddr_read_2(const uint16_t* src, uint16_t* dest) {
    *dest = *src;
    return 0;
}
__attribute__((weak)) int badaddr_read_4(const uint32_t* src, uint32_t* dest) {
    *dest = *src;
    return 0;
}
}

namespace {

constexpr register_t kSvc = 0x13, kUsr = 0x10, kUnd = 0x1b;  // interrupts on
constexpr u_int kLdr = 0xe5921000u, kLdrt = 0xe4b21000u, kLdrbt = 0xe4f21001u, kStr = 0xe5821000u,
                kSwp = 0xe1021093u;
constexpr u_int kUserPc = 0x00008000u;
constexpr int kSIGBUS = 10;  // the kernel's number; the host's SIGBUS differs
void* const kRecovery = reinterpret_cast<void*>(0x00c0ffe0);

struct fault_fixture : ::testing::Test {
    struct lwp* saved_lwp = curlwp;
    struct cpu_functions saved_cf = cpufuncs;
    vaddr_t saved_vector_page = vector_page;
    struct lwp me {};
    struct pcb pcb {};
    struct proc pr {};
    struct vmspace vm {};  // no stack below any address: nothing to grow
    struct trapframe tf {};
    uint32_t kernel_text = 0;  // the faulting kernel instruction

    void SetUp() override {
        me.l_addr = &pcb;
        me.l_proc = &pr;
        vm.vm_maxsaddr = reinterpret_cast<decltype(vm.vm_maxsaddr)>(0xeffff000u);
        pr.p_vmspace = &vm;
        me.l_lid = 2;
        pr.p_pid = 5;
        strcpy(pr.p_comm, "prog");
        curcpu()->ci_curlwp = &me;
        curcpu()->ci_intr_depth = 0;
        cpufuncs.cf_faultstatus = read_fault_status;
        cpufuncs.cf_faultaddress = read_fault_address;
        vector_page = 0;
        cpu_printfataltraps = 0;
        trap_host::reset();
        uvm_calls.clear();
        uvm_result = 0;
        ucas_checks.clear();
        host::console_take();
    }
    void TearDown() override {
        cpufuncs = saved_cf;
        vector_page = saved_vector_page;
        cpu_printfataltraps = 0;
        curcpu()->ci_intr_depth = 0;
        curcpu()->ci_curlwp = saved_lwp;
    }

    void kernel_abort(u_int fsr, u_int far, u_int insn, void* onfault, register_t mode = kSvc) {
        kernel_text = insn;
        tf = {};
        tf.tf_spsr = mode;
        tf.tf_pc = (register_t)(uintptr_t)&kernel_text;
        pcb.pcb_onfault = onfault;
        fault_status = fsr;
        fault_address = far;
        data_abort_handler(&tf);
    }
    void user_abort(u_int fsr, u_int far, u_int insn, u_int pc = kUserPc) {
        trap_host::user_text[pc] = insn;
        tf = {};
        tf.tf_spsr = kUsr;
        tf.tf_pc = pc;
        pcb.pcb_onfault = nullptr;
        fault_status = fsr;
        fault_address = far;
        data_abort_handler(&tf);
    }
    void user_prefetch_abort(u_int pc) {
        tf = {};
        tf.tf_spsr = kUsr;
        tf.tf_pc = pc;
        prefetch_abort_handler(&tf);
    }
    const ksiginfo_t& only_signal() {
        EXPECT_EQ(trap_host::signals.size(), 1u);
        static const ksiginfo_t none{};
        return trap_host::signals.empty() ? none : trap_host::signals[0];
    }
};

// A kernel fault the VM system resolves sends the frame past ucas_ras_check,
// so a user compare-and-swap that slept redoes its compare; user faults and
// unresolved faults do not.
TEST_F(fault_fixture, resolved_kernel_fault_checks_the_ucas_sequence) {
    kernel_abort(7, 0x00020004, kLdrt, kRecovery);
    ASSERT_EQ(uvm_calls.size(), 1u);
    EXPECT_EQ(uvm_calls[0].map, proc_map);
    EXPECT_EQ(uvm_calls[0].va, 0x00020000u);
    EXPECT_EQ(uvm_calls[0].access, VM_PROT_READ);
    EXPECT_EQ(uvm_calls[0].onfault, nullptr);  // cleared while the VM system runs
    EXPECT_EQ(pcb.pcb_onfault, kRecovery);     // and back afterwards
    EXPECT_EQ(ucas_checks, std::vector<struct trapframe*>{&tf});
    EXPECT_EQ(tf.tf_pc, (register_t)(uintptr_t)&kernel_text);  // retried
    EXPECT_EQ(trap_host::userrets, 0);

    ucas_checks.clear();
    user_abort(7, 0x00020004, kLdr);
    EXPECT_TRUE(ucas_checks.empty());
    EXPECT_EQ(trap_host::userrets, 1);

    // Unresolved: the error at the recovery point, no restart.
    uvm_result = EFAULT;
    kernel_abort(7, 0x00020004, kLdrt, kRecovery);
    EXPECT_TRUE(ucas_checks.empty());
    EXPECT_EQ(tf.tf_r0, EFAULT);
    EXPECT_EQ(tf.tf_pc, (register_t)(uintptr_t)kRecovery);
}

// User faults the VM system sees: the access asked for, and the signal its
// error turns into.
TEST_F(fault_fixture, user_faults_reach_the_vm_system) {
    struct Case {
        const char* what;
        u_int fsr;
        u_int insn;
        int error;
        vm_prot_t access;
        int signo;  // 0: none
        int code;
    };
    static const Case kCases[] = {
        {"load from a read-only page: a write, from the status alone", 15, kLdr, 0, VM_PROT_WRITE, 0, 0},
        {"permission fault of a section", 13, kLdr, 0, VM_PROT_WRITE, 0, 0},
        {"swap on a translation fault", 7, kSwp, 0, VM_PROT_READ | VM_PROT_WRITE, 0, 0},
        {"store on a translation fault", 5, kStr, 0, VM_PROT_WRITE, 0, 0},
        {"no access", 5, kLdr, EACCES, VM_PROT_READ, SIGSEGV, SEGV_ACCERR},
        {"not mapped", 9, kLdr, EFAULT, VM_PROT_READ, SIGSEGV, SEGV_MAPERR},
        {"out of swap", 7, kStr, ENOMEM, VM_PROT_WRITE, SIGKILL, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        uvm_calls.clear();
        trap_host::reset();
        uvm_result = c.error;
        user_abort(c.fsr, 0x00031008, c.insn);
        ASSERT_EQ(uvm_calls.size(), 1u);
        EXPECT_EQ(uvm_calls[0].map, proc_map);
        EXPECT_EQ(uvm_calls[0].va, 0x00031000u);
        EXPECT_EQ(uvm_calls[0].access, c.access);
        EXPECT_EQ(me.l_md.md_tf, &tf);
        EXPECT_EQ(trap_host::userrets, 1);
        if (c.signo == 0) {
            EXPECT_TRUE(trap_host::signals.empty());
            continue;
        }
        const ksiginfo_t& s = only_signal();
        EXPECT_EQ(s.ksi_signo, c.signo);
        EXPECT_EQ(s.ksi_code, c.code);
        EXPECT_EQ(s.ksi_addr, (void*)0x00031008);
        EXPECT_EQ((u_int)s.ksi_trap, c.fsr);
    }
    // The out-of-swap report names the process; uid -1 without credentials.
    EXPECT_EQ(host::console_take(), "UVM: pid 5 (prog), uid -1 killed: out of swap\n");
    struct kauth_cred* cred = kauth_test::cred_of(1000);
    me.l_cred = cred;
    user_abort(7, 0x00031008, kStr);
    EXPECT_EQ(host::console_take(), "UVM: pid 5 (prog), uid 1000 killed: out of swap\n");
    me.l_cred = nullptr;
    kauth_cred_free(cred);
}

// Faults that never reach the VM system.
TEST_F(fault_fixture, faults_decided_without_the_vm_system) {
    // The interrupt-safe fetches fail at once.
    kernel_abort(7, 0x00020000, kLdrbt, fusubailout);
    EXPECT_EQ(tf.tf_r0, EFAULT);
    EXPECT_EQ(tf.tf_pc, (register_t)(uintptr_t)fusubailout);

    // In interrupt context a recovery point gets EINVAL.
    curcpu()->ci_intr_depth = 1;
    kernel_abort(5, 0x00020000, kLdrt, kRecovery);
    EXPECT_EQ(tf.tf_r0, EINVAL);
    EXPECT_EQ(tf.tf_pc, (register_t)(uintptr_t)kRecovery);
    HOST_EXPECT_PANIC(kernel_abort(5, 0x00020000, kLdr, nullptr), "Fatal abort");
    EXPECT_NE(host::console_take().find("\nNon-emulated page fault with intr_depth > 0\n"), std::string::npos);
    curcpu()->ci_intr_depth = 0;

    // A misaligned user pc.
    user_abort(5, 0x00020000, kLdr, kUserPc + 2);
    const ksiginfo_t& s = only_signal();
    EXPECT_EQ(s.ksi_signo, SIGILL);
    EXPECT_EQ(s.ksi_code, ILL_ILLOPC);
    EXPECT_EQ(s.ksi_addr, (void*)0x00020000);
    EXPECT_EQ(trap_host::userrets, 1);

    // A kernel-map fault in undefined-instruction mode.
    trap_host::reset();
    kernel_abort(7, 0xfe000000, kLdr, nullptr, kUnd);
    EXPECT_EQ(only_signal().ksi_signo, SIGSEGV);
    EXPECT_EQ(only_signal().ksi_code, SEGV_ACCERR);
    EXPECT_TRUE(uvm_calls.empty());
}

// Which map a kernel fault goes to: the kernel's for kernel addresses and
// the vector page, the process's for a copy routine's user-mode access.
TEST_F(fault_fixture, kernel_fault_map_choice) {
    struct Case {
        const char* what;
        u_int far;
        u_int insn;
        void* onfault;
        vaddr_t vectors;
        bool kernel;
    };
    static const Case kCases[] = {
        {"kernel address", 0xfe000010, kLdr, kRecovery, 0, true},
        {"kernel address, user-mode load of a copy", 0xfe000010, kLdrt, kRecovery, 0, false},
        {"user-mode load without a recovery point", 0xfe000010, kLdrt, nullptr, 0, true},
        {"page 0 with the vectors there", 0x00000800, kLdr, kRecovery, 0, true},
        {"page 0 with the vectors high", 0x00000800, kLdr, kRecovery, 0xffff0000, false},
        {"user address", 0x00400000, kLdr, kRecovery, 0, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        uvm_calls.clear();
        vector_page = c.vectors;
        kernel_abort(7, c.far, c.insn, c.onfault);
        ASSERT_EQ(uvm_calls.size(), 1u);
        EXPECT_EQ(uvm_calls[0].map, c.kernel ? kernel_map : proc_map);
    }
}

// The status table's handlers: alignment and bus errors.
TEST_F(fault_fixture, alignment_and_bus_errors) {
    const uint64_t align = curcpu()->ci_abt_evs[1].ev_count, bus = curcpu()->ci_abt_evs[8].ev_count;
    user_abort(1, 0x00020001, kLdr);
    EXPECT_EQ(only_signal().ksi_signo, kSIGBUS);
    EXPECT_EQ(only_signal().ksi_code, BUS_ADRALN);
    EXPECT_EQ(me.l_md.md_tf, &tf);
    EXPECT_EQ(trap_host::userrets, 1);
    EXPECT_EQ(curcpu()->ci_abt_evs[1].ev_count, align + 1);

    trap_host::reset();
    user_abort(10, 0x00020000, kLdr);
    EXPECT_EQ(only_signal().ksi_signo, kSIGBUS);
    EXPECT_EQ(only_signal().ksi_code, BUS_ADRERR);

    // A bus error under a recovery point (the probe reads) is EFAULT there.
    kernel_abort(8, 0xfd000000, kLdr, kRecovery);
    EXPECT_EQ(tf.tf_r0, EFAULT);
    EXPECT_EQ(tf.tf_pc, (register_t)(uintptr_t)kRecovery);
    EXPECT_EQ(curcpu()->ci_abt_evs[8].ev_count, bus + 1);
    EXPECT_TRUE(uvm_calls.empty());

    // So is an alignment fault there: a fetch or store of a misaligned user
    // address is the caller's error.
    const uint64_t align_k = curcpu()->ci_abt_evs[1].ev_count;
    kernel_abort(0x401, 0xfd000001, kLdr, kRecovery);
    EXPECT_EQ(tf.tf_r0, EFAULT);
    EXPECT_EQ(tf.tf_pc, (register_t)(uintptr_t)kRecovery);
    EXPECT_EQ(curcpu()->ci_abt_evs[1].ev_count, align_k + 1);

    // A kernel alignment fault without one: fatal, with the report.
    host::console_take();
    HOST_EXPECT_PANIC(kernel_abort(0x401, 0xfd000000, kLdr, nullptr), "Fatal abort");
    const std::string out = host::console_take();
    EXPECT_NE(out.find("Fatal kernel mode data abort: 'Alignment Fault 1'\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nFSR=00000401, FAR=Invalid,  spsr=00000013\n"), std::string::npos) << out;
    EXPECT_EQ(trap_host::kdb_traps, 1);
}

TEST_F(fault_fixture, unresolved_kernel_fault_is_fatal) {
    uvm_result = EFAULT;
    HOST_EXPECT_PANIC(kernel_abort(5, 0xfe000010, kLdr, nullptr), "Fatal abort");
    const std::string out = host::console_take();
    EXPECT_NE(out.find(") -> e\nFatal kernel mode data abort: 'Translation Fault (S)'\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find(", fe000000, 1) -> e\n"), std::string::npos) << out;
    EXPECT_NE(out.find("FSR=00000005, FAR=fe000010, spsr=00000013\n"), std::string::npos) << out;
}

// Trap signals are logged for process 1, and for every process when asked.
TEST_F(fault_fixture, trap_signals_logged_for_init_or_on_request) {
    uvm_result = EFAULT;
    user_abort(5, 0x00020000, kLdr);
    EXPECT_EQ(host::console_take(), "");

    cpu_printfataltraps = 1;
    user_abort(5, 0x00020000, kLdr);
    std::string out = host::console_take();
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), "5.2(prog): trap: signo=11 code=1 addr=0x20000 trap=0x5\n");

    cpu_printfataltraps = 0;
    pr.p_pid = 1;
    strcpy(pr.p_comm, "init");
    tf = {};
    trap_host::user_text[kUserPc] = kLdr;
    tf.tf_spsr = kUsr;
    tf.tf_pc = kUserPc;
    tf.tf_r10 = 0xa;
    tf.tf_r12 = 0xc;
    tf.tf_usr_sp = 0x7ffff000;
    fault_status = 7;
    fault_address = 0x00020000;
    data_abort_handler(&tf);
    EXPECT_EQ(host::console_take(),
              "1.2(init): trap: signo=11 code=1 addr=0x20000 trap=0x7\n"
              "r0=00000000 r1=00000000 r2=00000000 r3=00000000\n"
              "r4=00000000 r5=00000000 r6=00000000 r7=00000000\n"
              "r8=00000000 r9=00000000 rA=0000000a rB=00000000\n"
              "ip=0000000c sp=7ffff000 lr=00000000 pc=00008000 spsr=00000010\n");
    EXPECT_EQ(trap_host::signals.size(), 3u);  // logged or not, every one delivered
}

TEST_F(fault_fixture, user_prefetch_aborts) {
    // Outside user space: SIGSEGV, no VM.
    for (u_int pc : {0xeffff000u, 0xfffffff0u, 0x00000000u, 0x00000ffcu}) {
        SCOPED_TRACE(pc);
        trap_host::reset();
        user_prefetch_abort(pc);
        const ksiginfo_t& s = only_signal();
        EXPECT_EQ(s.ksi_signo, SIGSEGV);
        EXPECT_EQ(s.ksi_code, SEGV_ACCERR);
        EXPECT_EQ(s.ksi_addr, (void*)(uintptr_t)pc);
        EXPECT_EQ(trap_host::userrets, 1);
    }
    EXPECT_TRUE(uvm_calls.empty());

    // Page 0 is ordinary user space when the vectors are high.
    vector_page = 0xffff0000;
    user_prefetch_abort(0x00000ffcu);
    ASSERT_EQ(uvm_calls.size(), 1u);
    EXPECT_EQ(uvm_calls[0].va, 0u);
    EXPECT_EQ(uvm_calls[0].access, VM_PROT_READ | VM_PROT_EXECUTE);

    uvm_result = EFAULT;
    trap_host::reset();
    user_prefetch_abort(kUserPc + 0x10);
    EXPECT_EQ(only_signal().ksi_code, SEGV_MAPERR);
    EXPECT_EQ(only_signal().ksi_addr, (void*)(uintptr_t)(kUserPc + 0x10));

    // A kernel prefetch abort is fatal.
    tf = {};
    tf.tf_spsr = kSvc;
    tf.tf_pc = 0xf0001234;
    HOST_EXPECT_PANIC(prefetch_abort_handler(&tf), "Fatal abort");
    EXPECT_NE(host::console_take().find("Fatal kernel mode prefetch abort at 0xf0001234\n"), std::string::npos);
}

}  // namespace
