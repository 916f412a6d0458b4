// The restartable-sequence test program's ELF image, carried as data for
// the launcher.
    .section .rodata
    .balign 4
    .global user_ras_restart_elf
    .global user_ras_restart_elf_end
user_ras_restart_elf:
    .incbin USER_RAS_RESTART_ELF
user_ras_restart_elf_end:
    .balign 4
