// arch/arm/syscall.cpp for the sorvik32 host tests, its global names
// changed so that it sits beside the host's own machine doubles (and the C
// library's syscall, declared first under its own name).

#include <unistd.h>

#define syscall sorvik32_test_syscall
#define swi_handler sorvik32_test_swi_handler
#define syscall_intern sorvik32_test_syscall_intern
#define userret sorvik32_test_userret
#define ast sorvik32_test_ast
#define cpu_need_resched sorvik32_test_cpu_need_resched
#define child_return sorvik32_test_child_return
#define cpu_spawn_return sorvik32_test_cpu_spawn_return
#define setregs sorvik32_test_setregs

#include "arch/arm/syscall.cpp"
