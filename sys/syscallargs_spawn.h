// posix_spawn's number, argument record and handler (kern/kern_spawn.cpp).
// The handler returns 0 to the system-call layer and the call's result,
// an error number or 0, in retval[0].
#pragma once

#include <machine/types.h>

#include "sys/syscallarg.h"

struct lwp;
struct posix_spawn_file_actions_uhdr;
struct posix_spawnattr;

// The host's own number gives way (host tests only).
#undef SYS_posix_spawn
#define SYS_posix_spawn 474

struct sys_posix_spawn_args {
    syscallarg(int32_t*) pid;
    syscallarg(const char*) path;
    syscallarg(const struct posix_spawn_file_actions_uhdr*) file_actions;
    syscallarg(const struct posix_spawnattr*) attrp;
    syscallarg(char* const*) argv;
    syscallarg(char* const*) envp;
};

extern "C" [[nodiscard]] int sys_posix_spawn(struct lwp* l, const struct sys_posix_spawn_args* uap,
                                             register_t* retval);
