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
