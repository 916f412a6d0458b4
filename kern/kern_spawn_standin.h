// Declarations of the exec and signal services posix_spawn calls before
// their owners exist (kern/kern_spawn_standin.cpp).  Each owner's header
// replaces its entry.  Include before sys/spawn.h.
#pragma once

#include <stddef.h>

#include "sys/exec.h"
#include "sys/signalvar.h"

struct lwp;

// Exec's record of one load, until exec declares it.
#ifndef EXEC_INDIRECT
struct exec_data {
    struct exec_package ed_pack;
};
#endif

typedef int (*execve_fetch_element_t)(char* const* array, size_t index, char** value);

extern "C" {
// Exec: the first half of an exec in the caller; on success the caller
// holds its p_reflock (writer) and exec_lock (reader).
[[nodiscard]] int execve_loadvm(struct lwp* l, const char* path, char* const* args, char* const* envs,
                                execve_fetch_element_t fetch, struct exec_data* data);
// The second half; is_spawn: errors are returned, not fatal.
[[nodiscard]] int execve_runproc(struct lwp* l, struct exec_data* data, bool no_local_exec_lock, bool is_spawn);
// Undoes a successful execve_loadvm that will not be run.
void execve_free_data(struct exec_data* data);
// The native fetcher: the index-th 4-byte user pointer of array.
int execve_fetch_element(char* const* array, size_t index, char** value);
// Signals: p_lock held.
[[nodiscard]] int sigprocmask1(struct lwp* l, int how, const sigset_t* nss, sigset_t* oss);
[[nodiscard]] int sigaction1(struct lwp* l, int signo, const struct sigaction* nsa, struct sigaction* osa,
                             const void* tramp, int vers);
}
