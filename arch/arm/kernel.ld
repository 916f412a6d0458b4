/*
 * Kernel image layout: linked at KERNEL_BASE (0xf0000000, given with
 * --defsym by the build), loaded at the start of physical RAM.  Text, then
 * read-only data and link sets, then data and the image's symbol table,
 * then the zero-initialised data,
 * whose first 2 KiB are the boot stack, then the 16 KiB-aligned L1 table
 * of the reset path.
 */
OUTPUT_FORMAT("elf32-littlearm")
OUTPUT_ARCH(arm)
ENTRY(start)

SECTIONS
{
	. = KERNEL_BASE;

	.text : {
		*(.text.start)
		*(.text .text.* .gnu.linkonce.t.*)
		*(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
	}
	PROVIDE(etext = .);

	.rodata : ALIGN(4) {
		*(.rodata .rodata.* .gnu.linkonce.r.*)
	}

	/* Link sets: arrays of pointers between __start_<set> and __stop_<set>. */
	link_set_ktests : ALIGN(4) {
		PROVIDE(__start_link_set_ktests = .);
		KEEP(*(link_set_ktests))
		PROVIDE(__stop_link_set_ktests = .);
	}

	/*
	 * The kernel has no global constructors or destructors: nothing would
	 * run them.  An object that needs one is a build error, not a silent
	 * uninitialised global.
	 */
	.init_array : {
		__ctors_start = .;
		KEEP(*(.preinit_array .init_array .init_array.* .ctors .ctors.*))
		KEEP(*(.fini_array .fini_array.* .dtors .dtors.*))
		__ctors_end = .;
	}
	ASSERT(__ctors_end == __ctors_start,
	       "global constructors or destructors in the kernel: make the object constant-initialised")

	/* The end of what the kernel maps read-only: the debugger's text writes. */
	PROVIDE(erodata = .);

	.data : ALIGN(4) {
		*(.data .data.* .gnu.linkonce.d.*)
	}

	/*
	 * The image's own symbol table, which tools/kernel-symtab.py writes
	 * after the link as a small ELF image (the loader passes none).  Its
	 * room is reserved here, KERNEL_SYMTAB_SIZE bytes per image (given by
	 * cmake/kernel.cmake), so the write moves no address.  Writable: the
	 * symbol service sorts the table in place.  The word makes it file
	 * contents rather than zero-filled memory.
	 */
	.kernel_symtab : ALIGN(4) {
		kernel_symtab_image = .;
		LONG(0)
		. = kernel_symtab_image + KERNEL_SYMTAB_SIZE;
		kernel_symtab_image_end = .;
	}
	. = ALIGN(4);
	PROVIDE(edata = .);

	.bss : ALIGN(8) {
		__bss_start = .;
		*(.bss.bootstack)
		*(.bss .bss.* .gnu.linkonce.b.*)
		*(COMMON)
		. = ALIGN(4);
		__bss_end = .;
	}

	.l1pt : ALIGN(0x4000) {
		*(.l1pt)
	}
	. = ALIGN(4);
	PROVIDE(end = .);
	PROVIDE(_end = .);

	/* No unwinding without exceptions. */
	/DISCARD/ : {
		*(.ARM.exidx*) *(.ARM.extab*) *(.eh_frame*) *(.gnu.linkonce.armexidx.*)
		*(.note.GNU-stack) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash)
	}
}
