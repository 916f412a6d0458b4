// The fork, exit and wait round trip, timed from outside: each pass calls
// __vfork14 at fork_bench_swi, the child exits at once, and the parent's
// wait returns at fork_bench_done (tools/bench-kernel.sh profiles from the
// one to the other).

#include "sorvik_user.h"

void fork_bench_pass(void);

__asm(".text\n"
      ".global fork_bench_pass\n"
      ".global fork_bench_swi\n"
      ".global fork_bench_done\n"
      ".balign 4\n"
      "fork_bench_pass:\n"
      "  stmfd sp!, {r4, lr}\n"
      "fork_bench_swi:\n"
      "  swi 282\n"           // __vfork14
      "  teq r0, #0\n"
      "  moveq r0, #0\n"
      "  swieq 1\n"           // the child: exit(0)
      "  mov r4, r0\n"        // the parent: wait for that child
      "  mov r1, #0\n"
      "  mov r2, #0\n"
      "  mov r3, #0\n"
      "  swi 449\n"
      "fork_bench_done:\n"
      "  ldmfd sp!, {r4, pc}\n");

int main(void) {
    for (int i = 0; i < 20; i++) fork_bench_pass();
    return 0;
}
