// The kernel's non-local jump (arch/arm/setjmp.S), and abort.  Kernel
// only: the names are the C library's too, with other types.
#pragma once

#include <machine/types.h>

// r4-r12, sp and lr, in that order.
typedef struct kjmpbuf {
    register_t kj_regs[11];
} kjmpbuf_t;

extern "C" {
// 0 when called; 1 when longjmp(jb) returns through it.  The function that
// called setjmp must not have returned before the longjmp.
int setjmp(kjmpbuf_t* jb) __attribute__((returns_twice));
[[noreturn]] void longjmp(kjmpbuf_t* jb);
// Loops forever.
[[noreturn]] void abort(void);
}
