// Declarations of the signal services posix_spawn calls before their
// owner exists (kern/kern_spawn_standin.cpp; exec's stand-ins there are
// declared in sys/exec.h).  The owner's header replaces them.
#pragma once

#include "sys/signalvar.h"

struct lwp;

extern "C" {
// p_lock held.
[[nodiscard]] int sigprocmask1(struct lwp* l, int how, const sigset_t* nss, sigset_t* oss);
[[nodiscard]] int sigaction1(struct lwp* l, int signo, const struct sigaction* nsa, struct sigaction* osa,
                             const void* tramp, int vers);
}
