// Process 1's start in the kernel and the flag that releases it
// (kern/init_main.cpp).
#pragma once

extern "C" {
// Set (under proc_lock, with lbolt broadcast) when the root is mounted and
// process 1 may execute init.
extern int start_init_exec;
// Process 1's first kernel function (arg: its LWP): returns once an init
// program has been executed, into which the thread then returns.
void start_init(void* arg);
}

// The programs tried in order, ending with a null entry.
extern const char* const initpaths[5];
