// The sorvik32 wrappers that forward with a twist: lseek's 64-bit result,
// ptrace through whatever handler the native table holds, and the swap
// statistics in the 32-bit entry layout.

#include "compat/sorvik32/sorvik32.h"
#include "compat/sorvik32/sorvik32_conv.h"
#include "compat/sorvik32/sorvik32_syscallargs.h"

#include "lib/libkern/libkern.h"
#include "sys/errno.h"
#include "sys/kmem.h"
#include "sys/ptrace.h"
#include "sys/swap.h"
#include "sys/syscallargs_vfs1.h"
#include "sys/systm.h"
#include "uvm/uvm_extern.h"
#include "uvm/uvm_swap.h"

// The 32-bit swap entry: the device aligned to 4 and a 1025-byte path.
struct sorvik32_swapent {
    sorvik32_uint64_t se_dev;
    int32_t se_flags;
    int32_t se_nblks;
    int32_t se_inuse;
    int32_t se_priority;
    char se_path[1025];
    char se_pad[3];
};
static_assert(sizeof(struct sorvik32_swapent) == 1052);
static_assert(offsetof(struct sorvik32_swapent, se_flags) == 8);
static_assert(offsetof(struct sorvik32_swapent, se_priority) == 20);
static_assert(offsetof(struct sorvik32_swapent, se_path) == 24);
static_assert(offsetof(struct sorvik32_swapent, se_pad) == 1049);

extern "C" {

int sorvik32_lseek(struct lwp* l, const struct sorvik32_lseek_args* uap, register_t* retval) {
    struct sys_lseek_args na = {};
    sorvik32_put(na.fd, uap->fd);
    sorvik32_put(na.pad, uap->pad);
    sorvik32_put(na.offset, uap->offset);
    sorvik32_put(na.whence, uap->whence);
    // The native handler leaves the offset as its own table returns one.
    register_t pair[2] = {0, 0};
    const int error = sys_lseek(l, &na, pair);
    if (error != 0) return error;
    int64_t off;
    if constexpr (sizeof(register_t) == 4)
        off = (int64_t)(((uint64_t)(uint32_t)pair[1] << 32) | (uint32_t)pair[0]);
    else
        off = (int64_t)pair[0];
    sorvik32_retval64(retval, off);
    return 0;
}

int sorvik32_ptrace(struct lwp* l, const struct sorvik32_ptrace_args* uap, register_t* retval) {
    struct sys_ptrace_args na = {};
    sorvik32_put(na.req, uap->req);
    sorvik32_put(na.pid, uap->pid);
    sorvik32_put(na.addr, uap->addr);
    sorvik32_put(na.data, uap->data);
    // Read at each call: tracing follows whatever the native table holds.
    const sy_call_t call = __atomic_load_n(&sysent[SYS_ptrace].sy_call, __ATOMIC_RELAXED);
    return call(l, &na, retval);
}

int sorvik32_swapctl_stats(struct lwp* l, const struct sorvik32_swapctl_args* uap, register_t* retval);

int sorvik32_swapctl(struct lwp* l, const struct sorvik32_swapctl_args* uap, register_t* retval) {
    if (SCARG32(uap, cmd) == SWAP_STATS) return sorvik32_swapctl_stats(l, uap, retval);
    struct sys_swapctl_args na = {};
    sorvik32_put(na.cmd, uap->cmd);
    sorvik32_put(na.arg, uap->arg);
    sorvik32_put(na.misc, uap->misc);
    return sys_swapctl(l, &na, retval);
}

int sorvik32_swapctl_stats(struct lwp*, const struct sorvik32_swapctl_args* uap, register_t* retval) {
    int count = SCARG32(uap, misc);
    if (count < 0) return EINVAL;
    retval[0] = 0;
    rw_enter(&swap_syscall_lock, RW_READER);
    if (count > uvmexp.nswapdev) count = uvmexp.nswapdev;
    if (count == 0) {
        rw_exit(&swap_syscall_lock);
        return 0;
    }
    const size_t bytes = (size_t)count * sizeof(struct swapent);
    auto* ent = static_cast<struct swapent*>(kmem_zalloc(bytes, KM_SLEEPOK));
    register_t filled = 0;
    mutex_enter(&uvm_swap_data_lock);
    uvm_swap_stats(SWAP_STATS, ent, count, &filled);
    mutex_exit(&uvm_swap_data_lock);
    rw_exit(&swap_syscall_lock);

    int error = 0;
    sorvik32_uptr_t to = SCARG32(uap, arg);
    struct sorvik32_swapent s;
    for (int i = 0; i < (int)filled && error == 0; i++, to += sizeof s) {
        libkern::memset(&s, 0, sizeof s);
        s.se_dev = ent[i].se_dev;
        s.se_flags = ent[i].se_flags;
        s.se_nblks = ent[i].se_nblks;
        s.se_inuse = ent[i].se_inuse;
        s.se_priority = ent[i].se_priority;
        // The native path's first 1025 bytes (a path and its terminator fit).
        libkern::memcpy(s.se_path, ent[i].se_path, sizeof s.se_path);
        error = copyout(&s, sorvik32_ptr<void*>(to), sizeof s);
    }
    kmem_free(ent, bytes);
    if (error == 0) retval[0] = filled;
    return error;
}

}  // extern "C"
