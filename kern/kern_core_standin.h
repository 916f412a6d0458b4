// Declarations of the services the core writers call (kern/kern_core_standin.cpp)
// until their owners' headers have them.
#pragma once

struct lwp;

extern "C" {
// The core writer that sigexit calls (the signal code's hook).
extern int (*coredump_vec)(struct lwp* l, const char* pattern);
}
