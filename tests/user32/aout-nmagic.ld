/* Old a.out images, pure: text from 4096, data read in on the next page boundary.
   tools/mkaout.py turns the link into the image. */
ENTRY(_start)
SECTIONS
{
    . = 0x1000;
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    . = ALIGN(4096);
    data_start = .;
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.* COMMON) }
    end = .;
    /DISCARD/ : { *(.note.sorvik.ident) *(.ARM.exidx*) *(.ARM.attributes) *(.comment) *(.note.GNU-stack) }
}
