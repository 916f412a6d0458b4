// The interpreter path of the old-convention programs (after the '/' the
// linker script puts first): "/libexec/ld.elf_so".
	.section .interp, "a"
	.asciz	"libexec/ld.elf_so"
