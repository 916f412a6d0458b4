// The plain exit, under a name the C library's exit does not take.
	.text
	.arm
	.global	_exit32
	.type	_exit32, %function
	.balign	4
_exit32:
	swi	0x1
1:	b	1b
	.size	_exit32, . - _exit32

// The 1.3 signal action (46) under a name of its own: the usual name is
// the runtime's, with the current record (sig32.c).
	.global	__sigaction13
	.type	__sigaction13, %function
	.balign	4
__sigaction13:
	swi	46
	movcc	pc, lr
	b	__cerror
	.size	__sigaction13, . - __sigaction13

// Traps into numbers the table leaves empty (sig32.c).
	.macro	absent num
	.global	__sys32_absent\num
	.type	__sys32_absent\num, %function
	.balign	4
__sys32_absent\num:
	swi	\num
	movcc	pc, lr
	b	__cerror
	.size	__sys32_absent\num, . - __sys32_absent\num
	.endm
	absent	245
	absent	257
	absent	258
	absent	259
	absent	260
	absent	261
	absent	262
	absent	263
	absent	264
	absent	432
	absent	433
