/* Test programs: one text and one data segment from 1 MiB, clear of the
   vector page's first-level slot. */
ENTRY(_start)
PHDRS
{
    note PT_NOTE;
    text PT_LOAD FILEHDR PHDRS;
    data PT_LOAD;
}
SECTIONS
{
    . = 0x100000 + SIZEOF_HEADERS;
    .note.sorvik.ident : { KEEP(*(.note.sorvik.ident)) } :text :note
    .text : { *(.text .text.*) } :text
    .rodata : { *(.rodata .rodata.*) } :text
    . = ALIGN(4096);
    data_start = .;
    .data : { *(.data .data.*) } :data
    .bss : { *(.bss .bss.* COMMON) } :data
    end = .;
    /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) *(.note.GNU-stack) }
}
