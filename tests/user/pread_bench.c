// A 1-byte pread of a cached tmpfs file, timed from outside: each pass
// calls pread at pread_bench_swi and returns at pread_bench_done
// (tools/bench-kernel.sh profiles from the one to the other).  The file is
// made and read once first, so its page is cached.

#include "sorvik_user.h"

int open(const char* path, int flags, ...);
long write(int fd, const void* buf, size_t len);
int close(int fd);

#define O_RDWR 2
#define O_CREAT 0x200

// (fd, buf): one byte at offset 0; the offset's two words go on the stack,
// after the padding word in r3.
long pread_bench_pass(int fd, void* buf);

__asm(".text\n"
      ".global pread_bench_pass\n"
      ".global pread_bench_swi\n"
      ".global pread_bench_done\n"
      ".balign 4\n"
      "pread_bench_pass:\n"
      "  stmfd sp!, {r4, lr}\n"
      "  sub sp, sp, #8\n"
      "  mov r2, #0\n"
      "  str r2, [sp]\n"
      "  str r2, [sp, #4]\n"
      "  mov r2, #1\n"
      "  mov r3, #0\n"
      "pread_bench_swi:\n"
      "  swi 173\n"
      "pread_bench_done:\n"
      "  add sp, sp, #8\n"
      "  ldmfd sp!, {r4, pc}\n");

int main(void) {
    int fd = open("pread", O_RDWR | O_CREAT, 0644);
    CHECK(fd >= 0);
    CHECK(write(fd, "x", 1) == 1);
    char c = 0;
    for (int i = 0; i < 21; i++) CHECK(pread_bench_pass(fd, &c) == 1);
    CHECK(c == 'x');
    CHECK(close(fd) == 0);
    exit(failures);
}
