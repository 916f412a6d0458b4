// The debugger's view of processes: lookups that take no locks, for use
// while the system is stopped.
#pragma once

#include "sys/proc.h"

// The process with that id (any state), or null.
struct proc* db_proc_find(pid_t_k pid);
