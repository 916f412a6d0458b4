// The vm sysctl tree: the memory totals, load averages and counter records
// user programs read, the VM's constants, and the percentage settings
// through which the page-replacement policy publishes its tunables.
//
// Every record handed out is built here field by field in its fixed
// layout (sys/vmmeter.h), never copied from a kernel object, except the
// raw counter record, whose 78-word layout the kernel keeps as its own.

#include <machine/cpu.h>

#include "lib/libkern/libkern.h"
#include "sys/cpu.h"
#include "sys/errno.h"
#include "sys/lwp.h"
#include "sys/mutex.h"
#include "sys/proc.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/vmmeter.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_pdpolicy.h"

// Answers reads by building a record on the handler's stack and passing it to lookup_record, which
// points a private copy of the sysctl node at it and lets sysctl_lookup do the transfer; the raw
// counters alone are handed over in place. Page counts come from uvmexp, event counts are summed
// from per-CPU data, and the active and inactive figures are asked of the replacement policy at
// each read. A write to a percentage goes into a local int, then through a range test and the
// owner's check, and only then reaches the setting.
static_assert(sizeof(struct uvmexp) == 312, "the raw counter record is 78 words");

// Bounds which interruptible sleepers sysctl_vm_meter counts; the node that shows it is made
// without the read-write flag.
int maxslp = 20;

namespace {

constexpr int kMinAddress = 4096;
// Too large for a signed 32-bit int, so the setup table casts it to int32_t (-268439552) before
// widening it. The int node then carries the same 32 bits, which read as unsigned give 0xeffff000
// again.
constexpr uint32_t kMaxAddress = 0xeffff000;

// A handler's answer for a record it built in rec (size bytes): the full
// record, or as much of it as the caller's buffer holds.
int lookup_record(SYSCTLFN_ARGS, void* rec, size_t size) {
    // The shared tree node must stay as it is, so the data pointer and size are redirected in a
    // copy that lasts for this request.
    struct sysctlnode node = *rnode;
    node.sysctl_data = rec;
    node.sysctl_size = size;
    // A short buffer gets a prefix: for a 40-byte record and an *oldlenp of 16, the node is
    // presented as 16 bytes long. With a null oldp the full size stays, so that a caller can ask
    // how much room it needs.
    if (oldp != nullptr && oldlenp != nullptr && *oldlenp < size) node.sysctl_size = *oldlenp;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

uint64_t cpu_counter(uint64_t cpu_data::*field) {
    uint64_t sum = 0;
    // The i == 0 term makes the body run once even while ncpu is still zero.
    for (u_int i = 0; i < ncpu || i == 0; i++) {
        struct cpu_info* ci = i == 0 ? curcpu() : cpu_lookup(i);
        if (ci != nullptr) sum += ci->ci_data.*field;
    }
    return sum;
}

// With 1000 pages, 300 of them free, and 50 swap pages in use, total_rm is 700 and total_vm 750;
// if the policy estimates 200 active pages, active_rm is 200 and active_vm 250.
int sysctl_vm_meter(SYSCTLFN_ARGS) {
    struct vm_totals t;
    // Cleared whole, so that padding and fields not set below reach the user as zero and not as
    // old stack bytes.
    libkern::memset(&t, 0, sizeof t);
    // Keeps the lwp list steady during the walk; it is let go before the policy is asked for its
    // estimate, which needs no lwp.
    mutex_enter(proc_lock);
    for (struct lwp* l = alllwp_head; l != nullptr; l = l->l_list.le_next) {
        if (l->l_proc != nullptr && (l->l_proc->p_flag & PK_SYSTEM) != 0) continue;
        switch (l->l_stat) {
            case LSIDL:
            case LSRUN:
            case LSONPROC:
                t.runnable++;
                break;
            case LSSLEEP:
            case LSSTOP:
                // An interruptible sleeper counts only while l_slptime is under maxslp: at 20, a
                // value of 19 counts and 20 drops out of the totals. One without LW_SINTR counts
                // as disk wait however long it has slept.
                if ((l->l_flag & LW_SINTR) != 0) {
                    if (l->l_slptime < static_cast<u_int>(maxslp)) t.sleeping++;
                } else {
                    t.disk_wait++;
                }
                break;
            default:
                break;
        }
    }
    mutex_exit(proc_lock);
    int active = 0;
    int inactive = 0;
    uvmpdpol_estimatepageable(&active, &inactive);
    const int32_t inuse = uvmexp.npages - uvmexp.free;
    t.total_vm = inuse + uvmexp.swpginuse;
    t.active_vm = active + uvmexp.swpginuse;
    t.total_rm = inuse;
    t.active_rm = active;
    t.free_pages = uvmexp.free;
    return lookup_record(SYSCTLFN_CALL(rnode), &t, sizeof t);
}

// The averages are fixed-point numbers, so the scale goes with them: 1024 with an fscale of 2048
// means a load of 0.5.
int sysctl_vm_loadavg(SYSCTLFN_ARGS) {
    struct vm_loadavg_record r;
    for (int i = 0; i < 3; i++) r.ldavg[i] = static_cast<uint32_t>(averunnable.ldavg[i]);
    r.fscale = static_cast<int32_t>(averunnable.fscale);
    return lookup_record(SYSCTLFN_CALL(rnode), &r, sizeof r);
}

// The size assertion at the top guards the layout given out here: a field added to the struct
// stops the build.
int sysctl_vm_uvmexp(SYSCTLFN_ARGS) { return lookup_record(SYSCTLFN_CALL(rnode), &uvmexp, sizeof uvmexp); }

// Copying by name lets struct uvmexp change without moving what readers see. Some fields take a
// longer name on the way, such as flt_relck, which becomes flt_relocks.
int sysctl_vm_uvmexp2(SYSCTLFN_ARGS) {
    int active = 0, inactive = 0;
    uvmpdpol_estimatepageable(&active, &inactive);
    struct uvmexp_record r;
    libkern::memset(&r, 0, sizeof r);
    const struct uvmexp& u = uvmexp;
    r.pagesize = u.pagesize;
    r.pagemask = u.pagemask;
    r.pageshift = u.pageshift;
    r.npages = u.npages;
    r.free = u.free;
    r.active = active;
    r.inactive = inactive;
    r.paging = u.paging;
    r.wired = u.wired;
    r.zeroed_free = u.zeroed_free;
    r.reserve_daemon = u.reserve_daemon;
    r.reserve_kernel = u.reserve_kernel;
    r.freemin = u.freemin;
    r.free_target = u.free_target;
    r.wired_max = u.wired_max;
    r.nswapdev = u.nswapdev;
    r.swpages = u.swpages;
    r.swpginuse = u.swpginuse;
    r.swpgonly = u.swpgonly;
    r.nswget = u.nswget;
    r.cpu_hits = u.cpu_hits;
    r.cpu_misses = u.cpu_misses;
    r.faults = static_cast<int64_t>(cpu_counter(&cpu_data::cpu_nfault));
    r.traps = static_cast<int64_t>(cpu_counter(&cpu_data::cpu_ntrap));
    r.intrs = static_cast<int64_t>(cpu_counter(&cpu_data::cpu_nintr));
    r.swtch = static_cast<int64_t>(cpu_counter(&cpu_data::cpu_nswtch));
    r.softs = static_cast<int64_t>(cpu_counter(&cpu_data::cpu_nsoft));
    r.syscalls = static_cast<int64_t>(cpu_counter(&cpu_data::cpu_nsyscall));
    r.page_ins = u.page_ins;
    r.swap_ins = u.swap_ins;
    r.swap_outs = u.swap_outs;
    r.forks = u.forks;
    r.forks_waited = u.forks_waited;
    r.forks_shared = u.forks_shared;
    r.zero_hits = u.zero_hits;
    r.zero_misses = u.zero_misses;
    r.zero_aborts = u.zero_aborts;
    r.flt_noram = u.flt_noram;
    r.flt_noanon = u.flt_noanon;
    r.flt_pgwait = u.flt_pgwait;
    r.flt_pgrele = u.flt_pgrele;
    r.flt_relocks = u.flt_relck;
    r.flt_relocks_ok = u.flt_relckok;
    r.flt_anget = u.flt_anget;
    r.flt_anget_retries = u.flt_anretry;
    r.flt_amapcopy = u.flt_amcopy;
    r.flt_neighbour_anon = u.flt_namap;
    r.flt_neighbour_obj = u.flt_nomap;
    r.flt_gets_locked = u.flt_lget;
    r.flt_gets_unlocked = u.flt_get;
    r.flt_anon = u.flt_anon;
    r.flt_anoncow = u.flt_acow;
    r.flt_obj = u.flt_obj;
    r.flt_prcopy = u.flt_prcopy;
    r.flt_przero = u.flt_przero;
    r.woke = u.woke;
    r.revs = u.revs;
    r.freed = u.freed;
    r.scans = u.scans;
    r.anscans = u.anscans;
    r.obscans = u.obscans;
    r.reactivate = u.reactivate;
    r.busy = u.busy;
    r.pageouts = u.pageouts;
    r.pending = u.pending;
    r.deactivate = u.deactivate;
    r.anon_pages = static_cast<int64_t>(static_cast<uint64_t>(u.anon_pages));
    r.file_pages = static_cast<int64_t>(static_cast<uint64_t>(u.file_pages));
    r.exec_pages = static_cast<int64_t>(static_cast<uint64_t>(u.exec_pages));
    r.color_hits = u.color_hits;
    r.color_misses = u.color_misses;
    r.ncolors = u.ncolors;
    return lookup_record(SYSCTLFN_CALL(rnode), &r, sizeof r);
}

// The node's data is the whole vm_pct_setting and not a bare int, so the transfer works on a local
// value; a refused write leaves the setting as it was.
int uvm_sysctlpctparam(SYSCTLFN_ARGS) {
    struct vm_pct_setting* pct = static_cast<struct vm_pct_setting*>(rnode->sysctl_data);
    int t = pct->pct;
    struct sysctlnode node = *rnode;
    node.sysctl_data = &t;
    const int error = sysctl_lookup(SYSCTLFN_CALL(&node));
    if (error != 0 || newp == nullptr) return error;
    // The unsigned cast folds both bounds into one test: -1 becomes 4294967295 and is refused just
    // as 101 is.
    if (static_cast<unsigned>(t) > 100) return EINVAL;
    if (int refused = uvm_pctparam_check(pct, t); refused != 0) return refused;
    uvm_pctparam_set(pct, t);
    return 0;
}

}  // namespace

extern "C" {

// The first value is stored without being put to the check, so the caller must pass one that is
// already acceptable.
void uvm_pctparam_init(struct vm_pct_setting* pct, int value, int (*check)(struct vm_pct_setting*, int)) {
    pct->check = check;
    uvm_pctparam_set(pct, value);
}

// Both fields change together, since scaled is derived from pct. The division truncates: 50 gives
// 128 and 100 gives exactly 256, but 95 gives 243, or about 94.9 percent. Range and check are left
// to the caller.
void uvm_pctparam_set(struct vm_pct_setting* pct, int value) {
    pct->pct = value;
    pct->scaled = value * 256 / 100;
}

int uvm_pctparam_get(const struct vm_pct_setting* pct) { return pct->pct; }

// A setting without a check accepts whatever value it is given, and the range is not looked at
// here.
int uvm_pctparam_check(struct vm_pct_setting* pct, int value) {
    return pct->check != nullptr ? pct->check(pct, value) : 0;
}

// The handler reads pct through the node at each access, so the setting must live as long as the
// permanent node does.
int uvm_pctparam_createsysctlnode(struct vm_pct_setting* pct, const char* name, const char* desc) {
    return sysctl_createv(nullptr, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | SYSCTL_F_READWRITE, SYSCTL_T_INT, name,
                          desc, uvm_sysctlpctparam, 0, pct, sizeof pct->pct, CTL_VM, SYSCTL_OP_CREATE,
                          SYSCTL_PATH_END);
}

}  // extern "C"

SYSCTL_SETUP(sysctl_vm_setup, "vm") {
    struct node {
        int num;
        int type;
        uint32_t flags;
        const char* name;
        const char* desc;
        sysctlfn func;
        uint64_t qv;
        void* data;
        size_t size;
    };
    // A row with a func has its value produced by that handler; without one the value is the
    // variable behind data or, with SYSCTL_F_IMMEDIATE, the number in qv.
    const node nodes[] = {
        {VM_METER, SYSCTL_T_STRUCT, 0, "vmmeter", "Simple system-wide virtual memory statistics", sysctl_vm_meter,
         0, nullptr, sizeof(struct vm_totals)},
        {VM_LOADAVG, SYSCTL_T_STRUCT, 0, "loadavg", "System load average history", sysctl_vm_loadavg, 0, nullptr,
         sizeof(struct vm_loadavg_record)},
        {VM_UVMEXP, SYSCTL_T_STRUCT, 0, "uvmexp", "Detailed system-wide virtual memory statistics",
         sysctl_vm_uvmexp, 0, &uvmexp, sizeof uvmexp},
        {VM_UVMEXP2, SYSCTL_T_STRUCT, 0, "uvmexp2", "Detailed system-wide virtual memory statistics (MI)",
         sysctl_vm_uvmexp2, 0, nullptr, sizeof(struct uvmexp_record)},
        {VM_MAXSLP, SYSCTL_T_INT, 0, "maxslp", "Maximum process sleep time before being swapped", nullptr, 0,
         &maxslp, sizeof maxslp},
        {VM_USPACE, SYSCTL_T_INT, SYSCTL_F_IMMEDIATE, "uspace", "Number of bytes allocated for a kernel stack",
         nullptr, USPACE, nullptr, sizeof(int)},
        {SYSCTL_OP_CREATE, SYSCTL_T_BOOL, SYSCTL_F_READWRITE, "idlezero", "Whether try to zero pages in idle loop",
         nullptr, 0, &vm_page_zero_enable, sizeof vm_page_zero_enable},
        {VM_MINADDRESS, SYSCTL_T_INT, SYSCTL_F_IMMEDIATE, "minaddress", "Minimum user address", nullptr,
         kMinAddress, nullptr, sizeof(int)},
        {VM_MAXADDRESS, SYSCTL_T_INT, SYSCTL_F_IMMEDIATE, "maxaddress", "Maximum user address", nullptr,
         static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(kMaxAddress))), nullptr, sizeof(int)},
    };
    for (const node& n : nodes) {
        // A node without a fixed number has one assigned at creation, so users find it by name.
        if (n.num == SYSCTL_OP_CREATE)
            (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | n.flags, n.type, n.name, n.desc,
                                 n.func, n.qv, n.data, n.size, CTL_VM, SYSCTL_OP_CREATE, SYSCTL_PATH_END);
        else
            (void)sysctl_createv(clog, 0, nullptr, nullptr, SYSCTL_F_PERMANENT | n.flags, n.type, n.name, n.desc,
                                 n.func, n.qv, n.data, n.size, CTL_VM, n.num, SYSCTL_PATH_END);
    }
    uvmpdpol_sysctlsetup();
}
