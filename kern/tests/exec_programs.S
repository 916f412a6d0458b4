// The programs the exec tests write into a file system and run, carried
// as data.
    .section .rodata
    .balign 4
    .global user_hello_elf
    .global user_hello_elf_end
user_hello_elf:
    .incbin USER_HELLO_ELF
user_hello_elf_end:
    .balign 4
    .global user_exec_run_elf
    .global user_exec_run_elf_end
user_exec_run_elf:
    .incbin USER_EXEC_RUN_ELF
user_exec_run_elf_end:
    .balign 4
    .global user_exec_layout_elf
    .global user_exec_layout_elf_end
user_exec_layout_elf:
    .incbin USER_EXEC_LAYOUT_ELF
user_exec_layout_elf_end:
    .balign 4
    .global user_exec_bench_elf
    .global user_exec_bench_elf_end
user_exec_bench_elf:
    .incbin USER_EXEC_BENCH_ELF
user_exec_bench_elf_end:
