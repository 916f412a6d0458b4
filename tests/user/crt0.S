// Program entry and the test kernel's two calls.
//
// At _start: sp -> argc, argv[0..argc-1], NULL, envp[...], NULL, auxv;
// r0 = the process-strings block; lr = pc = the entry point.
	.text
	.arm
	.global	_start
	.type	_start, %function
_start:
	ldr	r3, =__ps_strings
	str	r0, [r3]
	ldr	r0, [sp]		// argc
	add	r1, sp, #4		// argv
	add	r2, r1, r0, lsl #2
	add	r2, r2, #4		// envp: after argv's NULL
	ldr	r3, =environ
	str	r2, [r3]
	bl	main
	bl	exit
1:	b	1b
	.size	_start, . - _start

// __ktest_write(buf, len): the test kernel's console write.
// __ktest_report(failures, enosys, n): the test kernel takes the result
// and ends the program there.
	.global	__ktest_write
	.type	__ktest_write, %function
	.balign	4
__ktest_write:
	swi	210
	movcc	pc, lr
	b	__cerror
	.size	__ktest_write, . - __ktest_write

	.global	__ktest_report
	.type	__ktest_report, %function
	.balign	4
__ktest_report:
	swi	422
	movcc	pc, lr
	b	__cerror
	.size	__ktest_report, . - __ktest_report

// Carry was set: r0 is the error.  errno = r0; return -1 (both words, for
// the calls with a 64-bit result).
	.global	__cerror
	.type	__cerror, %function
	.balign	4
__cerror:
	ldr	r1, =errno
	str	r0, [r1]
	mvn	r0, #0
	mvn	r1, #0
	mov	pc, lr
	.size	__cerror, . - __cerror

	.bss
	.balign	4
	.global	__ps_strings
__ps_strings:
	.space	4
	.global	environ
environ:
	.space	4
	.global	errno
errno:
	.space	4
