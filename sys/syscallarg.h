// One system-call argument slot: a register-wide word holding the
// argument, as the system-call entry copies it from the registers and the
// user stack; SCARG names the argument in a record.
#pragma once

#include <machine/types.h>

#define syscallarg(x)  \
    union {            \
        register_t pad; \
        x datum;       \
    }
#define SCARG(p, k) ((p)->k.datum)
