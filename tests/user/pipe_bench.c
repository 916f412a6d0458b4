// 64 KiB through a pipe in 4 KiB steps, each step a write and the read of
// it back, timed from outside: tools/bench-kernel.sh profiles each pass
// from pipe_bench_start to pipe_bench_done.  Then the same through a
// local-domain stream pair, from sock_bench_start to sock_bench_done.

#include "sorvik_user.h"

int pipe2(int* fildes, int flags);
int read(int fd, void* buf, size_t n);
int write(int fd, const void* buf, size_t n);
int close(int fd);
int socketpair(int domain, int type, int protocol, int* sv);

#define TOTAL 65536
#define STEP 4096

static char src[TOTAL];
static char dst[TOTAL];

// The bytes moved, or -1.
__attribute__((noinline, used)) int pipe_bench_64k(int wfd, int rfd) {
    int moved = 0;
    for (int off = 0; off < TOTAL; off += STEP) {
        if (write(wfd, src + off, STEP) != STEP) return -1;
        if (read(rfd, dst + off, STEP) != STEP) return -1;
        moved += STEP;
    }
    return moved;
}

int pipe_bench_pass(int wfd, int rfd);

__asm(".text\n"
      ".global pipe_bench_pass\n"
      ".global pipe_bench_start\n"
      ".global pipe_bench_done\n"
      ".balign 4\n"
      "pipe_bench_pass:\n"
      "  stmfd sp!, {r4, lr}\n"
      "pipe_bench_start:\n"
      "  bl pipe_bench_64k\n"
      "pipe_bench_done:\n"
      "  ldmfd sp!, {r4, pc}\n");

int sock_bench_pass(int wfd, int rfd);

__asm(".text\n"
      ".global sock_bench_pass\n"
      ".global sock_bench_start\n"
      ".global sock_bench_done\n"
      ".balign 4\n"
      "sock_bench_pass:\n"
      "  stmfd sp!, {r4, lr}\n"
      "sock_bench_start:\n"
      "  bl pipe_bench_64k\n"
      "sock_bench_done:\n"
      "  ldmfd sp!, {r4, pc}\n");

static int same(const char* a, const char* b, int n) {
    for (int i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

int main(void) {
    int f[2];
    CHECK(pipe2(f, 0) == 0);
    for (int i = 0; i < TOTAL; i++) src[i] = (char)(i * 31 + 7);
    for (int pass = 0; pass < 20; pass++) CHECK(pipe_bench_pass(f[1], f[0]) == TOTAL);
    CHECK(same(src, dst, TOTAL));
    close(f[0]);
    close(f[1]);
    // AF_LOCAL, SOCK_STREAM.
    int sv[2];
    CHECK(socketpair(1, 1, 0, sv) == 0);
    for (int i = 0; i < TOTAL; i++) dst[i] = 0;
    for (int pass = 0; pass < 20; pass++) CHECK(sock_bench_pass(sv[0], sv[1]) == TOTAL);
    CHECK(same(src, dst, TOTAL));
    close(sv[0]);
    close(sv[1]);
    exit(failures);
}
