// The program the compatibility module's board case writes into a file
// and runs through exec, carried as data.
    .section .rodata
    .balign 4
    .global user_compat_oldret_elf
    .global user_compat_oldret_elf_end
user_compat_oldret_elf:
    .incbin USER_COMPAT_OLDRET_ELF
user_compat_oldret_elf_end:
    .balign 4
