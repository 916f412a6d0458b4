// The signal round trip, timed from outside: each pass sends itself
// SIGUSR1 at sig_bench_swi; the handler runs, returns into the runtime's
// trampoline, whose setcontext resumes at sig_bench_done, the instruction
// after the send (tools/bench-kernel.sh profiles from the one to the
// other).

#include "sorvik_user.h"

// (pid): kill(pid, SIGUSR1).
long sig_bench_pass(int pid);

__asm(".text\n"
      ".global sig_bench_pass\n"
      ".global sig_bench_swi\n"
      ".global sig_bench_done\n"
      ".balign 4\n"
      "sig_bench_pass:\n"
      "  stmfd sp!, {r4, lr}\n"
      "  mov r1, #30\n"
      "sig_bench_swi:\n"
      "  swi 37\n"
      "sig_bench_done:\n"
      "  ldmfd sp!, {r4, pc}\n");

static volatile int caught;

static void on_usr1(int sig) {
    if (sig == SIGUSR1) caught++;
}

int main(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    CHECK(sigaction(SIGUSR1, &sa, NULL) == 0);
    const int pid = getpid();
    for (int i = 0; i < 21; i++) CHECK(sig_bench_pass(pid) == 0);
    CHECK(caught == 21);
    exit(failures);
}
