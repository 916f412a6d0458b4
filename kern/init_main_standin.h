// Declarations of process 1's start function and its release flag
// (kern/init_main_standin.cpp) until start-up's own code for them exists.
#pragma once

extern "C" {
// Set (under proc_lock, with lbolt broadcast) when process 1 may execute
// init.
extern int start_init_exec;
// Process 1's first kernel function (arg: its LWP).
void start_init(void* arg);
}
