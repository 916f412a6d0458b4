// The System V semaphore and shared-memory program, carried as data for
// the launcher.
    .section .rodata
    .balign 4
    .global user_sysvshm_calls_elf
    .global user_sysvshm_calls_elf_end
user_sysvshm_calls_elf:
    .incbin USER_SYSVSHM_CALLS_ELF
user_sysvshm_calls_elf_end:
