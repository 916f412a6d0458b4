// The user test programs' ELF images, carried as data for the launcher.
    .section .rodata
    .balign 4
    .global user_syscall_abi_elf
    .global user_syscall_abi_elf_end
user_syscall_abi_elf:
    .incbin USER_SYSCALL_ABI_ELF
user_syscall_abi_elf_end:
    .balign 4
    .global user_vm_fault_elf
    .global user_vm_fault_elf_end
user_vm_fault_elf:
    .incbin USER_VM_FAULT_ELF
user_vm_fault_elf_end:
    .balign 4
