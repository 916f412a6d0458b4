// The memory-mapping system calls: their argument records and handlers
// (uvm/uvm_mmap.cpp).  A record holds one register-wide slot per argument
// word, in order, as the system-call entry gathers them; mmap's 64-bit
// offset follows a padding word.  A handler returns 0 or an error number
// and its result in retval[0].
#pragma once

#include <stdint.h>

#include <machine/types.h>

#include "sys/syscallargs_time.h"

// Most of these calls act on an address range given as addr and len, and differ in the property
// they change or report. The break and stack calls instead take a new end or an increment, and the
// lock-all pair takes no range. Record layout is fixed by the user calling convention, so a
// changed slot shifts those after it.
struct lwp;

// With four-byte registers the five slots before pad end at byte 20, and pad moves pos to byte 24,
// a multiple of eight. Without pad, pos would be read from the wrong words.
struct sys_mmap_args {
    syscallarg(void*) addr;
    syscallarg(size_t) len;
    syscallarg(int) prot;
    syscallarg(int) flags;
    syscallarg(int) fd;
    syscallarg(long) pad;
    syscallarg(int64_t) pos;
};
struct sys_munmap_args {
    syscallarg(void*) addr;
    syscallarg(size_t) len;
};
struct sys_mprotect_args {
    syscallarg(void*) addr;
    syscallarg(size_t) len;
    syscallarg(int) prot;
};
struct sys___msync13_args {
    syscallarg(void*) addr;
    syscallarg(size_t) len;
    syscallarg(int) flags;
};
struct sys_madvise_args {
    syscallarg(void*) addr;
    syscallarg(size_t) len;
    syscallarg(int) behav;
};
struct sys_minherit_args {
    syscallarg(void*) addr;
    syscallarg(size_t) len;
    syscallarg(int) inherit;
};
struct sys_mlock_args {
    syscallarg(const void*) addr;
    syscallarg(size_t) len;
};
struct sys_munlock_args {
    syscallarg(const void*) addr;
    syscallarg(size_t) len;
};
struct sys_mlockall_args {
    syscallarg(int) flags;
};
// vec receives one byte per page, and its size has no slot of its own: an aligned len of 8192 with
// 4096-byte pages needs two bytes.
struct sys_mincore_args {
    syscallarg(void*) addr;
    syscallarg(size_t) len;
    syscallarg(char*) vec;
};
// Each range has its own size, so one call can move a mapping and resize it.
struct sys_mremap_args {
    syscallarg(void*) old_address;
    syscallarg(size_t) old_size;
    syscallarg(void*) new_address;
    syscallarg(size_t) new_size;
    syscallarg(int) flags;
};
// Despite its name, nsize is an address, the requested new break, and not a byte count.
struct sys_obreak_args {
    syscallarg(char*) nsize;
};
// Signed, so a negative increment can be expressed; contrast the absolute address in the record
// above.
struct sys_sbrk_args {
    syscallarg(intptr_t) incr;
};
struct sys_sstk_args {
    syscallarg(int) incr;
};
struct sys_ovadvise_args {
    syscallarg(int) anom;
};

extern "C" {
[[nodiscard]] int sys_mmap(struct lwp* l, const struct sys_mmap_args* uap, register_t* retval);
[[nodiscard]] int sys_munmap(struct lwp* l, const struct sys_munmap_args* uap, register_t* retval);
[[nodiscard]] int sys_mprotect(struct lwp* l, const struct sys_mprotect_args* uap, register_t* retval);
[[nodiscard]] int sys___msync13(struct lwp* l, const struct sys___msync13_args* uap, register_t* retval);
[[nodiscard]] int sys_madvise(struct lwp* l, const struct sys_madvise_args* uap, register_t* retval);
[[nodiscard]] int sys_minherit(struct lwp* l, const struct sys_minherit_args* uap, register_t* retval);
[[nodiscard]] int sys_mlock(struct lwp* l, const struct sys_mlock_args* uap, register_t* retval);
[[nodiscard]] int sys_munlock(struct lwp* l, const struct sys_munlock_args* uap, register_t* retval);
[[nodiscard]] int sys_mlockall(struct lwp* l, const struct sys_mlockall_args* uap, register_t* retval);
[[nodiscard]] int sys_munlockall(struct lwp* l, const void* uap, register_t* retval);
[[nodiscard]] int sys_mincore(struct lwp* l, const struct sys_mincore_args* uap, register_t* retval);
[[nodiscard]] int sys_mremap(struct lwp* l, const struct sys_mremap_args* uap, register_t* retval);
[[nodiscard]] int sys_obreak(struct lwp* l, const struct sys_obreak_args* uap, register_t* retval);
[[nodiscard]] int sys_sbrk(struct lwp* l, const struct sys_sbrk_args* uap, register_t* retval);
[[nodiscard]] int sys_sstk(struct lwp* l, const struct sys_sstk_args* uap, register_t* retval);
[[nodiscard]] int sys_ovadvise(struct lwp* l, const struct sys_ovadvise_args* uap, register_t* retval);
}
