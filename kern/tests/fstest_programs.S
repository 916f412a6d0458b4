// The file-system test init, carried as data for its run on the test
// images' root.
    .section .rodata
    .balign 4
    .global user_fstest_init_elf
    .global user_fstest_init_elf_end
user_fstest_init_elf:
    .incbin USER_FSTEST_INIT_ELF
user_fstest_init_elf_end:
