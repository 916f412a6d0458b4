// The system-call entry and return, timed from outside: each pass makes a
// call that fails at once (pmc_get_info, ENXIO) at syscall_bench_swi and
// is back at syscall_bench_done, the instruction after it
// (tools/bench-kernel.sh profiles from the one to the other).  Nothing
// traces the process.

#include "sorvik_user.h"

// (): pmc_get_info(0, 0, NULL); the error.
int syscall_bench_pass(void);

__asm(".text\n"
      ".global syscall_bench_pass\n"
      ".global syscall_bench_swi\n"
      ".global syscall_bench_done\n"
      ".balign 4\n"
      "syscall_bench_pass:\n"
      "  mov r0, #0\n"
      "  mov r1, #0\n"
      "  mov r2, #0\n"
      "syscall_bench_swi:\n"
      "  swi 341\n"
      "syscall_bench_done:\n"
      "  mov pc, lr\n");

int main(void) {
    for (int i = 0; i < 50; i++) CHECK(syscall_bench_pass() == ENXIO);
    exit(failures);
}
