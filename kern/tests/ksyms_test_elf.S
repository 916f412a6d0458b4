// A small linked ARM program's ELF file (the board-hello test program),
// carried as data so the board tests can add a real symbol table.  In
// .data: adding a table compacts its symbols in place.
    .data
    .balign 4
    .global ksyms_test_elf
    .global ksyms_test_elf_end
ksyms_test_elf:
    .incbin KSYMS_TEST_ELF
ksyms_test_elf_end:
    .balign 4
