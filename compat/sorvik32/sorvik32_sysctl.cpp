// The system-control overlay of sorvik32 programs and their sysctl call:
// the machine names, the alignment rule, the boot time and the load
// average in their own terms, searched before the native tree.

#include "compat/sorvik32/sorvik32.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/ktrace.h"
#include "sys/lwp.h"
#include "sys/sched.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/timevar.h"

namespace {

// Answers the sysctl call of sorvik32 programs from a small private tree first and from the native
// tree otherwise. Initialisation hangs the nodes on sorvik32_sysctl_root and records them in
// sorvik32_clog, which teardown later needs to remove them. The call looks the name up in that
// tree under the sysctl lock and hands the root to sysctl_dispatch only if the name was found. The
// boot time and load average handlers build a 32-bit record on their own stack and let
// sysctl_lookup deliver it.
constexpr int kKern = 1, kKernBoottime = 83;
constexpr int kVm = 2, kVmLoadavg = 2;
constexpr int kHw = 6, kHwMachine = 1, kHwMachineArch = 10, kHwAlignbytes = 11;
// The alignment a program of the older convention assumes (native: 7).
constexpr int kAlignbytes32 = 3;

// The load averages and the scale as four 32-bit words.
struct sorvik32_loadavg {
    uint32_t ldavg[3];
    int32_t fscale;
};
static_assert(sizeof(struct sorvik32_loadavg) == 16);

}  // namespace

extern "C" {

struct sysctlnode sorvik32_sysctl_root = {
    .sysctl_flags = SYSCTL_VERSION | SYSCTL_T_NODE | SYSCTL_F_READWRITE | SYSCTL_F_ROOT,
    .sysctl_num = 0,
    .sysctl_name = "(sorvik32_root)",
    .sysctl_ver = 0,
    .__rsvd = 0,
    .sysctl_un = {},
    .sysctl_size = sizeof(struct sysctlnode),
    .sysctl_func = nullptr,
    .sysctl_parent = nullptr,
    .sysctl_desc = nullptr,
};
struct sysctllog* sorvik32_clog;

int sorvik32_sysctl_kern_boottime(SYSCTLFN_ARGS) {
    struct sorvik32_timespec bt;
    memset(&bt, 0, sizeof bt);
    bt.tv_sec = static_cast<int32_t>(static_cast<uint32_t>(boottime.tv_sec));
    bt.tv_nsec = static_cast<int32_t>(boottime.tv_nsec);
    // The shared node is copied, because its data pointer must name this call's stack record. That
    // pointer is good only until sysctl_lookup returns, so it must not be stored in rnode itself.
    struct sysctlnode node = *rnode;
    node.sysctl_data = &bt;
    node.sysctl_size = sizeof bt;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

int sorvik32_sysctl_vm_loadavg(SYSCTLFN_ARGS) {
    struct sorvik32_loadavg la;
    memset(&la, 0, sizeof la);
    for (int i = 0; i < 3; i++) la.ldavg[i] = static_cast<uint32_t>(averunnable.ldavg[i]);
    la.fscale = static_cast<int32_t>(averunnable.fscale);
    struct sysctlnode node = *rnode;
    node.sysctl_data = &la;
    node.sysctl_size = sizeof la;
    return sysctl_lookup(SYSCTLFN_CALL(&node));
}

// Creation failures only leave a name to the native tree.
void sorvik32_sysctl_init(void) {
    // Each node is named by its numeric path from this root, so a parent has to be created before
    // its children: kern before boottime, vm before loadavg.
    const struct sysctlnode* root = &sorvik32_sysctl_root;
    constexpr int perm = SYSCTL_F_PERMANENT;
    (void)sysctl_createv(&sorvik32_clog, 0, &root, nullptr, perm, SYSCTL_T_NODE, "kern", nullptr, nullptr, 0,
                         nullptr, 0, kKern, CTL_EOL);
    (void)sysctl_createv(&sorvik32_clog, 0, &root, nullptr, perm, SYSCTL_T_STRUCT, "boottime", nullptr,
                         sorvik32_sysctl_kern_boottime, 0, nullptr, sizeof(struct sorvik32_timespec), kKern,
                         kKernBoottime, CTL_EOL);
    (void)sysctl_createv(&sorvik32_clog, 0, &root, nullptr, perm, SYSCTL_T_NODE, "vm", nullptr, nullptr, 0,
                         nullptr, 0, kVm, CTL_EOL);
    (void)sysctl_createv(&sorvik32_clog, 0, &root, nullptr, perm, SYSCTL_T_STRUCT, "loadavg", nullptr,
                         sorvik32_sysctl_vm_loadavg, 0, nullptr, sizeof(struct sorvik32_loadavg), kVm, kVmLoadavg,
                         CTL_EOL);
    (void)sysctl_createv(&sorvik32_clog, 0, &root, nullptr, perm, SYSCTL_T_NODE, "hw", nullptr, nullptr, 0,
                         nullptr, 0, kHw, CTL_EOL);
    (void)sysctl_createv(&sorvik32_clog, 0, &root, nullptr, perm | SYSCTL_F_IMMEDIATE, SYSCTL_T_INT, "alignbytes",
                         nullptr, nullptr, kAlignbytes32, nullptr, 0, kHw, kHwAlignbytes, CTL_EOL);
    (void)sysctl_createv(&sorvik32_clog, 0, &root, nullptr, perm, SYSCTL_T_STRING, "machine", nullptr, nullptr, 0,
                         const_cast<char*>(machine32), sizeof SORVIK32_MACHINE, kHw, kHwMachine, CTL_EOL);
    (void)sysctl_createv(&sorvik32_clog, 0, &root, nullptr, perm, SYSCTL_T_STRING, "machine_arch", nullptr,
                         nullptr, 0, const_cast<char*>(machine_arch32), sizeof SORVIK32_MACHINE_ARCH, kHw,
                         kHwMachineArch, CTL_EOL);
}

// The logged nodes are undone first, while the tree they belong to still stands; then whatever
// remains below the root is released. The root itself is a static object.
void sorvik32_sysctl_fini(void) {
    sysctl_teardown(&sorvik32_clog);
    sysctl_free(&sorvik32_sysctl_root);
}

int sorvik32___sysctl(struct lwp* l, const struct sorvik32___sysctl_args* uap, register_t*) {
    const sorvik32_uptr_t uoldlenp = SCARG32(uap, oldlenp);
    uint32_t oldlen32 = 0;
    if (uoldlenp != 0) {
        if (int error = copyin(sorvik32_ptr<const void*>(uoldlenp), &oldlen32, sizeof oldlen32); error != 0)
            return error;
    }
    // The dispatch overwrites oldlen, so the program's own buffer size is kept for the last check.
    // If 4 bytes were offered and 12 are reported, 12 is written back and the call ends with
    // ENOMEM.
    const size_t savelen = oldlen32;
    size_t oldlen = oldlen32;
    const u_int namelen = SCARG32(uap, namelen);
    // The bound must come before the copy, since name is a fixed array of CTL_MAXNAME entries on
    // the stack.
    if (namelen < 1 || namelen > CTL_MAXNAME) return EINVAL;
    int name[CTL_MAXNAME];
    if (int error = copyin(sorvik32_ptr<const void*>(SCARG32(uap, name)), name, namelen * sizeof(int)); error != 0)
        return error;
    if (ktrace_on) ktr_mib(name, namelen);

    void* oldv = sorvik32_ptr<void*>(SCARG32(uap, oldv));
    const void* newv = sorvik32_ptr<const void*>(SCARG32(uap, newv));
    // Only a call that brings a new value asks for the lock as a writer. One hold covers both the
    // search and the dispatch, so the search result still applies when it is used.
    sysctl_lock(newv != nullptr);
    const struct sysctlnode* node = &sorvik32_sysctl_root;
    const bool in_overlay = sysctl_locate(l, name, namelen, &node, nullptr) == 0;
    const int error = sysctl_dispatch(name, namelen, oldv, &oldlen, newv, SCARG32(uap, newlen), name, l,
                                      in_overlay ? &sorvik32_sysctl_root : nullptr);
    sysctl_unlock();

    if (uoldlenp == 0) return error;
    const uint32_t out = static_cast<uint32_t>(oldlen);
    const int nerror = copyout(&out, sorvik32_ptr<void*>(uoldlenp), sizeof out);
    // The length is copied out even after a failed dispatch, but the dispatch error takes
    // precedence over a fault in that copy.
    if (error != 0) return error;
    if (nerror != 0) return nerror;
    if (oldv != nullptr && oldlen > savelen) return ENOMEM;
    return 0;
}

}  // extern "C"
