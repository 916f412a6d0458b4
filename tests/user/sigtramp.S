// The runtime's signal trampoline: a handler returns here (its lr), with
// r5 still holding the address of the interrupted context that the kernel
// put there.  setcontext does not return on success; on failure the
// program ends with its error.
	.text
	.arm
	.globl	__sigtramp_siginfo
	.type	__sigtramp_siginfo, %function
	.balign	4
__sigtramp_siginfo:
	mov	r0, r5
	swi	0x134		// setcontext (308)
	swi	0x1		// exit (1)
	.size	__sigtramp_siginfo, . - __sigtramp_siginfo
