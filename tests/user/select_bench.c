// poll of one ready descriptor with a zero time-out, timed from outside:
// each pass makes the call at select_bench_swi and returns at
// select_bench_done (tools/bench-kernel.sh profiles from the one to the
// other).  The descriptor is the read end of a pipe holding one byte.

#include "ipc_user.h"

int pipe2(int* fildes, int flags);
long write(int fd, const void* buf, size_t len);
int close(int fd);

// (fds, 1, 0): poll's three arguments in r0-r2.
long select_bench_pass(struct pollfd* fds);

__asm(".text\n"
      ".global select_bench_pass\n"
      ".global select_bench_swi\n"
      ".global select_bench_done\n"
      ".balign 4\n"
      "select_bench_pass:\n"
      "  stmfd sp!, {r4, lr}\n"
      "  mov r1, #1\n"
      "  mov r2, #0\n"
      "select_bench_swi:\n"
      "  swi 209\n"
      "select_bench_done:\n"
      "  ldmfd sp!, {r4, pc}\n");

int main(void) {
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    CHECK(write(p[1], "x", 1) == 1);
    struct pollfd pfd = {p[0], POLLIN, 0};
    for (int i = 0; i < 21; i++) {
        pfd.revents = 0;
        CHECK(select_bench_pass(&pfd) == 1);
        CHECK(pfd.revents == POLLIN);
    }
    CHECK(close(p[0]) == 0);
    CHECK(close(p[1]) == 0);
    exit(failures);
}
