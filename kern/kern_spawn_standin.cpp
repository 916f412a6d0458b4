// Stand-ins for the exec and signal services posix_spawn calls before
// their owners exist (declared in sys/exec.h and sys/signalvar.h).  Each
// is weak, so the real one replaces it.  Until exec exists no image
// loads, so a spawn fails in the parent before any child is made.

#include "sys/signalvar.h"

#include "sys/errno.h"
#include "sys/exec.h"
#include "sys/systm.h"

extern "C" {

// stand-in: program execution
// The path is copied in as the real load would, then nothing loads it.
__attribute__((weak)) int execve_loadvm(struct lwp*, const char* path, char* const*, char* const*,
                                        execve_fetch_element_t, struct exec_data*) {
    char buf[64];
    size_t len = 0;
    const int error = copyinstr(path, buf, sizeof buf, &len);
    return error == EFAULT ? EFAULT : ENOSYS;
}
__attribute__((weak)) int execve_runproc(struct lwp*, struct exec_data*, bool, bool) {
    panic("execve_runproc: no image was loaded");
}
__attribute__((weak)) void execve_free_data(struct exec_data*) { panic("execve_free_data: no image was loaded"); }
__attribute__((weak)) int execve_fetch_element(char* const* array, size_t index, char** value) {
    uint32_t word = 0;
    const int error = copyin(reinterpret_cast<const char*>(array) + index * 4, &word, sizeof word);
    *value = reinterpret_cast<char*>(static_cast<uintptr_t>(word));
    return error;
}

// stand-in: signal system calls
__attribute__((weak)) int sigprocmask1(struct lwp*, int, const sigset_t*, sigset_t*) { return ENOSYS; }
__attribute__((weak)) int sigaction1(struct lwp*, int, const struct sigaction*, struct sigaction*, const void*,
                                     int) {
    return ENOSYS;
}

}  // extern "C"
