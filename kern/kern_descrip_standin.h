// Declarations of the descriptor, IPC and terminal limits the kern nodes
// use (kern/kern_descrip_standin.cpp) until their owners exist.
#pragma once

extern "C" {
// The system-wide open-file limit (kern.maxfiles).
extern int maxfiles;
// The POSIX semaphore limit (kern.posix.semmax).
extern int ksem_max;
// With set false the pseudo-terminal limit; with set true tries to make n
// the limit and returns the limit that results.
int pty_maxptys(int n, bool set);
extern int pty_standin_maxptys;  // the stand-in's limit
}
