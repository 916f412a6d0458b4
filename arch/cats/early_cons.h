// The board side of the early console (sys/early_cons.h): the host
// bridge's serial port, written by polling.
#pragma once

#include <machine/types.h>

// Start using the serial port registers at virtual address `regs` (the
// host bridge's register base, mapped uncached).  Until then early output
// is dropped.
void early_cons_attach(vaddr_t regs);
