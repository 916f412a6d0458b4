/* Old a.out images, paged: the header is the first 32 bytes of the first
   text page, so text starts after it; data on the next page.
   tools/mkaout.py turns the link into the image. */
ENTRY(_start)
SECTIONS
{
    . = 0x1000 + 32;
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    . = ALIGN(4096);
    data_start = .;
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.* COMMON) }
    end = .;
    /DISCARD/ : { *(.note.sorvik.ident) *(.ARM.exidx*) *(.ARM.attributes) *(.comment) *(.note.GNU-stack) }
}
