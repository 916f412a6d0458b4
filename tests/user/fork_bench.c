// The fork, exit and wait round trip, timed from outside: each pass calls
// __vfork14 at fork_bench_swi (with the argument "fork", fork itself at
// fork_copy_swi, whose child gets a copy of the space), the child exits at
// once, and the parent's wait returns at fork_bench_done (fork_copy_done);
// tools/bench-kernel.sh profiles from the one to the other.

#include "sorvik_user.h"

void fork_bench_pass(void);
void fork_copy_pass(void);

// A child sees r0 0; the parent waits for the pid in r0.
#define FORK_PASS(name, word)                                   \
    __asm(".text\n"                                             \
          ".global " #name "_pass\n"                            \
          ".global " #name "_swi\n"                             \
          ".global " #name "_done\n"                            \
          ".balign 4\n" #name "_pass:\n"                        \
          "  stmfd sp!, {r4, lr}\n" #name "_swi:\n"             \
          "  swi " #word "\n"                                   \
          "  teq r0, #0\n"                                      \
          "  moveq r0, #0\n"                                    \
          "  swieq 1\n"                                         \
          "  mov r4, r0\n"                                      \
          "  mov r1, #0\n"                                      \
          "  mov r2, #0\n"                                      \
          "  mov r3, #0\n"                                      \
          "  swi 449\n" #name "_done:\n"                        \
          "  ldmfd sp!, {r4, pc}\n")

FORK_PASS(fork_bench, 282);  // __vfork14
FORK_PASS(fork_copy, 2);     // fork

int main(int argc, char** argv) {
    const int copy = argc > 1 && argv[1][0] == 'f';
    for (int i = 0; i < 20; i++) copy ? fork_copy_pass() : fork_bench_pass();
    return 0;
}
