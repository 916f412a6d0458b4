// The built-in module "compat": the old numbers of the native table with
// their handlers, the native trampoline for the frames of old signal
// actions, the old signal-frame hook, and kern.oboottime in the old layout.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/module.h"
#include "sys/syscallvar.h"

struct sysctllog;
struct uvm_object;

// The boot time as releases before 5.0 read it.
struct boottime50_rec {
    int32_t tv_sec;
    int32_t tv_usec;
};
static_assert(sizeof(struct boottime50_rec) == 8);
static_assert(offsetof(struct boottime50_rec, tv_usec) == 4);

// The slot a handler of a typed record is installed in: the record's
// words as the dispatcher gathered them, seen as the handler's record.
// One function per handler for the whole kernel (an inline template), so
// a slot can be compared with the handler it should hold.
template <typename F>
struct compat_record_of;
template <typename A>
struct compat_record_of<int (*)(struct lwp*, const A*, register_t*)> {
    using type = A;
    static constexpr size_t size = sizeof(A);
};
template <>
struct compat_record_of<int (*)(struct lwp*, const void*, register_t*)> {
    using type = void;
    static constexpr size_t size = 0;  // a call without arguments
};

template <auto F>
int compat_entry(struct lwp* l, const void* v, register_t* rv) {
    return F(l, static_cast<const typename compat_record_of<decltype(F)>::type*>(v), rv);
}

extern "C" {
// The 62 old numbers, ended by a pair with a null handler.
extern const struct syscall_package compat_syscalls[];
extern struct sysctllog* compat_clog;
extern struct boottime50_rec boottime50;
// The native trampoline's shared object, made by the first exec that maps
// it (emul_sorvik's e_sigobject while the module is in).
extern struct uvm_object* emul_sorvik_object;

// MODULE_CMD_INIT, MODULE_CMD_FINI; ENOTTY for the rest.
int compat_modcmd(modcmd_t cmd, void* arg);
// Takes boottime50 from the boot time and creates kern.oboottime in *log.
void compat_sysctl_time(struct sysctllog** log);
void compat_sysctl_init(void);
void compat_sysctl_fini(void);
}

extern const modinfo_t modinfo_compat;
