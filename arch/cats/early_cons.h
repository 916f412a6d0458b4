// The board side of the early console (sys/early_cons.h): the host
// bridge's serial port, written by polling.
#pragma once

#include <machine/types.h>

#include "sys/cons.h"

// Start using the serial port registers at virtual address `regs` (the
// host bridge's register base, mapped uncached).  Until then early output
// is dropped.  Also makes early_consdev the console when none is chosen
// yet, so that kernel printing is visible from here on.
void early_cons_attach(vaddr_t regs);

// The early serial port as a console until the console driver attaches:
// output only (getc always reports "no character"), no polling mode, no
// device number.  It writes exactly the characters it is given: cnputc
// sends a newline as CR LF already.
extern struct consdev early_consdev;
