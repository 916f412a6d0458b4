/* Board test programs: linked where the kernel is, entered by the loader. */
ENTRY(start)
SECTIONS
{
    . = 0xf0000000;
    .text : { KEEP(*(.vectors)) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss (NOLOAD) : {
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        . += 0x2000;
        svc_stack_top = .;
        . += 0x1000;
        irq_stack_top = .;
        . += 0x1000;
        abt_stack_top = .;
    }
    end = .;
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
