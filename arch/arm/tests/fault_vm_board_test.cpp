// The abort handlers in front of the VM fault handler, in-kernel on the
// real MMU: which access a user fault asks the VM system for, what a
// kernel copy under a recovery address gets back, and the faults that
// never reach the VM system.  The current process is lent an address
// space whose object's pager records the access it is asked for and then
// fails, so no fault here ever enters a page.

#include <machine/armreg.h>
#include <machine/cpu.h>
#include <machine/cpufunc.h>
#include <machine/frame.h>
#include <machine/pcb.h>
#include <machine/pmap.h>

#include "arch/arm/exception_standin.h"
#include "arch/arm/tests/exception_test_env.h"
#include "arch/arm/tests/user_window.h"
#include "kern/kern_sig_seam.h"
#include "sys/errno.h"
#include "sys/ktest.h"
#include "sys/lwp.h"
#include "sys/proc.h"
#include "sys/systm.h"
#include "uvm/uvm_map.h"
#include "uvm/uvm_object.h"
#include "uvm/uvm_pager.h"

namespace {

constexpr uint32_t kStrR1R0 = 0xe5801000u;     // str r1, [r0]
constexpr uint32_t kSwpR1R2R0 = 0xe1001092u;   // swp r1, r2, [r0]
constexpr uint32_t kMovPcR0 = 0xe1a0f000u;     // mov pc, r0
constexpr vaddr_t kHole = 0x20000000;          // nothing maps it
constexpr vaddr_t kReadOnly = 0x20100000;      // a read-only entry
constexpr vaddr_t kSwapAt = 0x20200000;        // a read-write entry

struct alignas(4096) user_page {
    uint32_t code[16];
    uint32_t data[16];
};
user_page upage;

// The pager: records what it is asked for, has no page and fails.
struct recording_obj {
    struct uvm_object o;
    kmutex_t lock;
    int calls;
    vm_prot_t access;
};
recording_obj robj;

int recording_get(struct uvm_object* uobj, voff_t, struct vm_page**, int* npagesp, int, vm_prot_t access, int,
                  int flags) {
    robj.calls++;
    robj.access = access;
    *npagesp = 0;
    if (flags & PGO_LOCKED) return EBUSY;
    mutex_exit(uobj->vmobjlock);
    return EIO;
}
void recording_ref(struct uvm_object* uobj) { uobj->uo_refs++; }
void recording_detach(struct uvm_object* uobj) { uobj->uo_refs--; }
const struct uvm_pagerops recording_ops = {nullptr, recording_ref, recording_detach, nullptr, recording_get, nullptr};

// The signal a user fault ended in; back to the test from there.
struct taken_signal {
    int count;
    ksiginfo_t ksi;
};
taken_signal taken;
void take_signal(struct lwp*, ksiginfo_t* ksi) {
    taken.count++;
    taken.ksi = *ksi;
    exc_test_user_return();
}

// A new address space enters its vector page into the running L1 table
// in its own domain: the kernel's slot goes back at once.
struct vector_slot_keeper {
    pd_entry_t* slot = pmap_kernel()->pm_pl1vec;
    pd_entry_t saved = slot != nullptr ? *slot : 0;
    void put_back() const {
        if (slot == nullptr) return;
        const u_int psr = SetCPSR(I32_bit | F32_bit, I32_bit | F32_bit);
        *slot = saved;
        cpu_dcache_wb_range((vaddr_t)slot, sizeof *slot);
        cpu_tlb_flushID();
        SetCPSR(I32_bit | F32_bit, psr & (I32_bit | F32_bit));
    }
};

// The current process with a test address space lent: the object mapped
// shared read-write over the user page's data (a kernel address, which
// the map covers too) and read-only at kReadOnly.
class lent_space {
public:
    lent_space() {
        exception_test_env_ready();
        robj = {};
        mutex_init(&robj.lock, MUTEX_DEFAULT, SPL_NONE);
        uvm_obj_init(&robj.o, &recording_ops, false, 1);
        robj.o.vmobjlock = &robj.lock;
        vector_slot_keeper keeper;
        const u_int psr = SetCPSR(I32_bit | F32_bit, I32_bit | F32_bit);
        vm_ = uvmspace_alloc(0x1000, 0xfffff000, false);
        keeper.put_back();
        SetCPSR(I32_bit | F32_bit, psr & (I32_bit | F32_bit));
        vaddr_t va = (vaddr_t)&upage;
        robj.o.uo_refs++;
        ok_ = uvm_map(&vm_->vm_map, &va, PAGE_SIZE, &robj.o, 0, 0,
                      UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_SHARE, UVM_ADV_NORMAL,
                                  UMF_FIXED)) == 0;
        va = kReadOnly;
        robj.o.uo_refs++;
        ok_ = ok_ && uvm_map(&vm_->vm_map, &va, PAGE_SIZE, &robj.o, 0, 0,
                             UVM_MAPFLAG(VM_PROT_READ, VM_PROT_READ, UVM_INH_SHARE, UVM_ADV_NORMAL, UMF_FIXED)) == 0;
        va = kSwapAt;
        robj.o.uo_refs++;
        ok_ = ok_ && uvm_map(&vm_->vm_map, &va, PAGE_SIZE, &robj.o, 0, 0,
                             UVM_MAPFLAG(VM_PROT_READ | VM_PROT_WRITE, VM_PROT_ALL, UVM_INH_SHARE, UVM_ADV_NORMAL,
                                         UMF_FIXED)) == 0;
        p_ = curlwp->l_proc;
        saved_vm_ = p_->p_vmspace;
        p_->p_vmspace = vm_;
        saved_tf_ = curlwp->l_md.md_tf;
        trapsignal_test_hook = take_signal;
    }
    ~lent_space() {
        trapsignal_test_hook = nullptr;
        curlwp->l_md.md_tf = saved_tf_;
        p_->p_vmspace = saved_vm_;
        uvmspace_free(vm_);
    }
    bool ok() const { return ok_; }

    // Runs one instruction in user mode from the user page (read-only to
    // user mode) with r0 = a0, until the signal it ends in.
    void run(uint32_t insn, uint32_t a0) {
        upage.code[0] = insn;
        cpu_idcache_wbinv_all();
        taken = {};
        robj.calls = 0;
        robj.access = 0;
        struct trapframe tf = {};
        tf.tf_spsr = PSR_USR32_MODE;
        tf.tf_r0 = a0;
        tf.tf_r1 = 0x11;
        tf.tf_r2 = 0x22;
        tf.tf_pc = (register_t)(uintptr_t)upage.code;
        const u_int cpsr = GetCPSR();
        (void)exc_test_run_user(&tf);
        SetCPSR(I32_bit | F32_bit, cpsr & (I32_bit | F32_bit));
    }

private:
    struct vmspace* vm_ = nullptr;
    struct vmspace* saved_vm_ = nullptr;
    struct proc* p_ = nullptr;
    struct trapframe* saved_tf_ = nullptr;
    bool ok_ = false;
};

}  // namespace

// A store to a page user mode may only read takes a permission fault; the
// VM system is asked for a write from the status alone.  A swap on a
// translation fault asks for read and write.  Both end in the pager's
// error, so in SIGSEGV with SEGV_MAPERR at the address.
KTEST(exception, user_fault_access_reaches_the_vm_system) {
    lent_space s;
    KT_ASSERT_TRUE(s.ok());
    ktest_user::user_window w(&upage, true);
    KT_ASSERT_TRUE(w.ok());
    struct Case {
        const char* what;
        uint32_t insn;
        uint32_t addr;
        vm_prot_t access;
        bool permission;  // else a translation fault
    };
    const Case cases[] = {
        {"store to a user read-only page", kStrR1R0, (uint32_t)(uintptr_t)&upage.data[2], VM_PROT_WRITE, true},
        {"swap on a translation fault", kSwpR1R2R0, (uint32_t)kSwapAt + 8, VM_PROT_READ | VM_PROT_WRITE, false},
        {"store on a translation fault", kStrR1R0, (uint32_t)kSwapAt + 12, VM_PROT_WRITE, false},
    };
    for (const Case& c : cases) {
        s.run(c.insn, c.addr);
        KT_EXPECT_EQ(taken.count, 1);
        KT_EXPECT_EQ(taken.ksi.ksi_signo, SIGSEGV);
        KT_EXPECT_EQ(taken.ksi.ksi_code, SEGV_MAPERR);
        KT_EXPECT_EQ((uint32_t)(uintptr_t)taken.ksi.ksi_addr, c.addr);
        const int status = taken.ksi.ksi_trap & 0xf;
        if (c.permission)
            KT_EXPECT_TRUE(status == 13 || status == 15);
        else
            KT_EXPECT_TRUE(status == 5 || status == 7);
        KT_EXPECT_GT(robj.calls, 0);
        KT_EXPECT_EQ(robj.access, c.access);
        if (robj.access != c.access) printf("# case: %s\n", c.what);
    }
}

// A user jump to the top of user space or, with the vectors at 0, to page
// 0 is SIGSEGV with SEGV_ACCERR; the VM system is never asked.
KTEST(exception, user_jump_out_of_user_space_is_refused_without_the_vm_system) {
    lent_space s;
    KT_ASSERT_TRUE(s.ok());
    ktest_user::user_window w(&upage, true);
    KT_ASSERT_TRUE(w.ok());
    uint32_t targets[] = {0xeffff000u, 0xf0000000u, 0x00000010u};
    const int n = vector_page == 0 ? 3 : 2;
    for (int i = 0; i < n; i++) {
        const uint64_t faults = curcpu()->ci_data.cpu_nfault;
        s.run(kMovPcR0, targets[i]);
        KT_EXPECT_EQ(taken.count, 1);
        KT_EXPECT_EQ(taken.ksi.ksi_signo, SIGSEGV);
        KT_EXPECT_EQ(taken.ksi.ksi_code, SEGV_ACCERR);
        KT_EXPECT_EQ((uint32_t)(uintptr_t)taken.ksi.ksi_addr, targets[i]);
        KT_EXPECT_EQ(curcpu()->ci_data.cpu_nfault, faults);
        KT_EXPECT_EQ(robj.calls, 0);
    }
}

// A kernel copy under a recovery address gets the VM system's own error
// in r0 there: EFAULT from a hole, EACCES writing a read-only entry; at
// interrupt depth > 0 the VM system is not asked and the answer is EINVAL.
KTEST(exception, copy_faults_return_the_vm_error_at_the_recovery_point) {
    lent_space s;
    KT_ASSERT_TRUE(s.ok());
    char buf[8] = {};
    KT_EXPECT_EQ(copyin((const void*)(kHole + 4), buf, sizeof buf), EFAULT);
    KT_EXPECT_EQ(copyout(buf, (void*)(kReadOnly + 4), sizeof buf), EACCES);
    // Read-only but readable: the pager's failure comes back.
    KT_EXPECT_EQ(copyin((const void*)(kReadOnly + 4), buf, sizeof buf), EIO);
    KT_EXPECT_EQ(robj.access, VM_PROT_READ);

    struct cpu_info* ci = curcpu();
    const uint64_t faults = ci->ci_data.cpu_nfault;
    robj.calls = 0;
    ci->ci_intr_depth = ci->ci_intr_depth + 1;
    const int rv = copyin((const void*)(kReadOnly + 4), buf, sizeof buf);
    ci->ci_intr_depth = ci->ci_intr_depth - 1;
    KT_EXPECT_EQ(rv, EINVAL);
    KT_EXPECT_EQ(ci->ci_data.cpu_nfault, faults);
    KT_EXPECT_EQ(robj.calls, 0);
    KT_EXPECT_TRUE(lwp_getpcb(curlwp)->pcb_onfault == nullptr);
}
