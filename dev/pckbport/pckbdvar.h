// The PC keyboard driver's interfaces for the port layer and the PC
// speaker.
#pragma once

#include "dev/pckbport/pckbportvar.h"

// Makes the keyboard at slot the console keyboard; the result of enabling
// its scanning.
[[nodiscard]] int pckbd_cnattach(pckbport_tag_t tag, int slot);

typedef void (*pckbd_bell_fn_t)(void* arg, unsigned int pitch, unsigned int period, unsigned int volume, int poll);
void pckbd_hookup_bell(pckbd_bell_fn_t fn, void* arg);
void pckbd_unhook_bell(pckbd_bell_fn_t fn, void* arg);
void pckbd_bell(unsigned int pitch, unsigned int period, unsigned int volume, int poll);
