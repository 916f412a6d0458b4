// A stand-in program interpreter: says which file the kernel chose
// (INTERP32_NAME) on descriptor 1 and ends with status 0, without running
// the program.  Position-independent: it runs wherever it is loaded.
	.text
	.arm
	.global	_start
	.type	_start, %function
_start:
	mov	r0, #1
	adr	r1, 1f
	mov	r2, #(2f - 1f)
	swi	0x4
	mov	r0, #0
	swi	0x1
3:	b	3b
1:	.ascii	"interp32: "
	.ascii	INTERP32_NAME
	.ascii	"\n"
2:
	.balign	4
	.size	_start, . - _start
