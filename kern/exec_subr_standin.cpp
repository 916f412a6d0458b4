// Stand-ins for the services the loaders and the exec-time descriptor
// routines call (kern/exec_subr_standin.h, sys/exec.h).  Weak, so the
// owners' definitions replace them.

#include "kern/exec_subr_standin.h"

#include "sys/errno.h"
#include "sys/exec.h"

extern "C" {

// stand-in: ktrace (nothing is traced)
__attribute__((weak)) void ktr_execfd(int, unsigned) {}

// stand-in: program execution (no format registry: nothing is found)
__attribute__((weak)) int check_exec(struct lwp*, struct exec_package*, struct pathbuf*) { return ENOEXEC; }
__attribute__((weak)) int exec_add(struct execsw*, int) { return 0; }
__attribute__((weak)) int exec_remove(struct execsw*, int) { return 0; }
__attribute__((weak)) int copyargs(struct lwp*, struct exec_package*, struct proc_strings*, char**, void*) {
    return ENOEXEC;
}

// stand-in: core dumps (no core is written)
__attribute__((weak)) int coredump_sorvik(struct lwp*, struct core_output*) { return ENOSYS; }

}  // extern "C"
