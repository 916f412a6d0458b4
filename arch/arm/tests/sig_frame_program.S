// The signal-frame test program's ELF image, carried as data for the
// launcher.
    .section .rodata
    .balign 4
    .global user_sig_frame_elf
    .global user_sig_frame_elf_end
user_sig_frame_elf:
    .incbin USER_SIG_FRAME_ELF
user_sig_frame_elf_end:
    .balign 4
