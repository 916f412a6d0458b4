// execve of a small image, timed from outside: exec_bench PATH N execs
// PATH (this program's own file) with N - 1 from exec_bench_swi, down to
// 0; every new image calls exec_bench_entered first, where
// tools/bench-kernel.sh ends each measured call.

#include "sorvik_user.h"

int execve(const char* path, char* const* argv, char* const* envp);
void exec_bench_exec(const char* path, char* const* argv, char* const* envp);
void exec_bench_entered(void);

__asm(".text\n"
      ".global exec_bench_exec\n"
      ".global exec_bench_swi\n"
      ".global exec_bench_entered\n"
      ".balign 4\n"
      "exec_bench_exec:\n"
      "exec_bench_swi:\n"
      "  swi 59\n"  // execve: returns only when it failed
      "  mov pc, lr\n"
      "exec_bench_entered:\n"
      "  mov pc, lr\n");

int main(int argc, char** argv) {
    exec_bench_entered();
    if (argc < 3) return 2;
    int n = 0;
    for (const char* c = argv[2]; *c >= '0' && *c <= '9'; c++) n = n * 10 + (*c - '0');
    if (n == 0) return 0;
    char count[12];
    snprintf(count, sizeof count, "%d", n - 1);
    char* const next[] = {"exec_bench", argv[1], count, NULL};
    static char* const envp[] = {NULL};
    exec_bench_exec(argv[1], next, envp);
    printf("exec_bench: execve %s: error %d\n", argv[1], errno);
    return 1;
}
