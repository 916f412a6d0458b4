// The trampoline of version-0 signal actions, copied into a process that
// runs them: the handler returns here with sp at its old signal context.
// The sigreturn does not come back on success; if it fails the process
// exits, and should exit return, the sigreturn is tried again.

	.section .rodata
	.balign 4
	.global sigcode
	.global esigcode
sigcode:
	mov	r0, sp
1:	swi	0x127		// the old sigreturn (295), with the context
	swi	1		// exit
	b	1b
esigcode:
	.size	sigcode, esigcode - sigcode
