/* Old a.out images, impure: text from 4096, data straight after it, all writable.
   tools/mkaout.py turns the link into the image. */
ENTRY(_start)
SECTIONS
{
    . = 0x1000;
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    . = ALIGN(4);
    data_start = .;
    .data : { *(.data .data.*) }
    .bss : { *(.bss .bss.* COMMON) }
    end = .;
    /DISCARD/ : { *(.note.sorvik.ident) *(.ARM.exidx*) *(.ARM.attributes) *(.comment) *(.note.GNU-stack) }
}
