// Host stand-in: the kernel's page geometry.  Page-sized memory for tests
// comes from host_page_alloc (tests/host/host_kernel.h).
#pragma once

#define PAGE_SHIFT 12
#define PAGE_SIZE (1 << PAGE_SHIFT)
#define PAGE_MASK (PAGE_SIZE - 1)

// The kernel's address space as on the board: from its text at 0xf0000000.
#define VM_MIN_KERNEL_ADDRESS 0xf0000000UL
