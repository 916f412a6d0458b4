// Declarations of the services CPU attachment and CPU control use, while
// their stand-ins in kern/cpu_standin.cpp hold them.
#pragma once

#include <stdint.h>

#include <machine/types.h>

struct cpu_info;
struct lwp;
struct kauth_cred;

extern "C" {
void callout_init_cpu(struct cpu_info* ci);
}
