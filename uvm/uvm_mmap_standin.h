// Declarations of the memory calls' services that others use while their
// stand-ins in uvm/uvm_mmap_standin.cpp hold them.
#pragma once

#include <machine/types.h>

struct proc;

extern "C" {
// After a resolved user fault at sp: 1 when sp lies in p's stack area
// (its recorded size grown to cover it), 0 otherwise.
int uvm_grow(struct proc* p, vaddr_t sp);
}
