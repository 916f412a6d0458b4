// Machine constants of the ARM kernel.  Usable from assembly.
#pragma once

#define PAGE_SHIFT 12
#define PAGE_SIZE (1 << PAGE_SHIFT)
#define PAGE_MASK (PAGE_SIZE - 1)

// Virtual address of the start of physical RAM, where the kernel image
// begins (virtual = KERNEL_BASE + physical - start of RAM).
#define KERNEL_BASE 0xf0000000

// The kernel's address space begins with its text.
#define VM_MIN_KERNEL_ADDRESS KERNEL_BASE
