/* tests/user/user.ld with a program interpreter: the kernel loads the
   interpreter named in .interp and starts it instead of the program. */
ENTRY(_start)
PHDRS
{
    interp PT_INTERP;
    note PT_NOTE;
    text PT_LOAD FILEHDR PHDRS;
    data PT_LOAD;
}
SECTIONS
{
    . = 0x100000 + SIZEOF_HEADERS;
    .interp : { BYTE(0x2f) KEEP(*(.interp)) } :text :interp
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
