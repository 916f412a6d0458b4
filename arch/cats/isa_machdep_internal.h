// What the board tests look at inside the ISA glue.
#pragma once

#include <stdint.h>

#include <machine/isa_machdep.h>

#include "arch/cats/footbridge_intr.h"

// The controllers' current mask: bit n masks IRQ n.
extern uint32_t imen;
extern struct intrq isa_intrq[16];
// The host bridge's interrupt-acknowledge window; the tests point it at a
// word of their own to play an unexpected vector.
extern volatile uint32_t* isa_iack_window;

extern "C" {
// Writes both controllers' initialisation and command words.
void isa_icu_program(void);
// The host bridge's source 10 handler: takes the vector from the
// interrupt-acknowledge window and runs the IRQ's handlers.
int isa_irqdispatch(void* frame);
}
