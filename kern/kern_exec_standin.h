// Declarations of the services exec calls before their owners exist
// (kern/kern_exec_standin.cpp).  Each owner's header replaces its entry.
#pragma once

struct proc;

extern "C" {
// Signals: resets p's signal state for the new image.
void execsigs(struct proc* p);
}
