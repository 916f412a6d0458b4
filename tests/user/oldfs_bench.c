// The old status and directory calls beside their current forms, timed
// from outside: each pass makes one call between its _swi and _done
// labels (tools/bench-kernel.sh profiles from the one to the other).  The
// same file is stat'ed by the 1.3 call and by __stat50; the same
// 100-entry directory is read whole from its start by the old read and
// by __getdents30.

#include "fs_user.h"
#include "sys/syscall.h"

// (path, record) and (descriptor, buffer, size): the arguments in r0-r2
// as the caller leaves them.
long oldfs_bench_stat13(const char* path, void* sb);
long oldfs_bench_stat50(const char* path, void* sb);
long oldfs_bench_getdents12(int fd, void* buf, size_t n);
long oldfs_bench_getdents30(int fd, void* buf, size_t n);

#define PASS(name, code)                  \
    ".global " #name "\n"                 \
    ".global " #name "_swi\n"             \
    ".global " #name "_done\n"            \
    ".balign 4\n" #name ":\n"             \
    "  stmfd sp!, {r4, lr}\n" #name "_swi:\n" \
    "  swi " #code "\n" #name "_done:\n"  \
    "  ldmfd sp!, {r4, pc}\n"

#define XPASS(name, code) PASS(name, code)
__asm(".text\n" XPASS(oldfs_bench_stat13, SYS_compat_30___stat13) XPASS(oldfs_bench_stat50, SYS___stat50)
          XPASS(oldfs_bench_getdents12, SYS_compat_30_getdents) XPASS(oldfs_bench_getdents30, SYS___getdents30));

enum { kPasses = 21, kEntries = 100 };

int main(void) {
    CHECK(mkdir("d", 0755) == 0);
    static char path[32];
    for (int i = 0; i < kEntries - 2; i++) {
        memcpy(path, "d/entry-", 8);
        path[8] = (char)('0' + i / 10);
        path[9] = (char)('0' + i % 10);
        path[10] = '\0';
        const int fd = open(path, O_RDWR | O_CREAT, 0644);
        CHECK(fd >= 0);
        close(fd);
    }
    static unsigned char sb[152];
    static char buf[8192];
    for (int i = 0; i < kPasses; i++) {
        CHECK(oldfs_bench_stat13("d/entry-42", sb) == 0);
        CHECK(oldfs_bench_stat50("d/entry-42", sb) == 0);
    }
    const int fd = open("d", O_RDONLY | O_DIRECTORY);
    CHECK(fd >= 0);
    for (int i = 0; i < kPasses; i++) {
        CHECK(lseek(fd, 0, 0, 0) == 0);
        const long o = oldfs_bench_getdents12(fd, buf, sizeof buf);
        CHECK(lseek(fd, 0, 0, 0) == 0);
        const long c = oldfs_bench_getdents30(fd, buf, sizeof buf);
        // Every entry in one read, for both.
        CHECK(o > 0 && c > 0 && o < c);
    }
    close(fd);
    exit(failures);
}
