// Host stand-in: the kernel's non-local jump over the host C library's.
// setjmp has to run in its caller's frame, so it stays a macro; longjmp is
// an overload beside the library's.
#pragma once

#include <setjmp.h>

typedef struct kjmpbuf {
    jmp_buf kj_jb;
} kjmpbuf_t;

// 0 when called; 1 when longjmp(jb) returns through it.
#undef setjmp
#define setjmp(jb) _setjmp((jb)->kj_jb)
[[noreturn]] inline void longjmp(kjmpbuf_t* jb) { ::longjmp(jb->kj_jb, 1); }
