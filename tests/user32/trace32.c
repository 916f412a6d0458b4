// An old-convention program under the kernel tracer: "trace32 FILE" traces
// itself (calls, returns, emulation) into FILE, then makes a failing read
// through the indirect call 0 and a failing write through the indirect
// call 198 (64-bit code), and prints where its buffer is.  "trace32 hold"
// waits forever, until it is killed.  One line per failed check; the
// status is the failure count.

#include "user32.h"

int ktrace(const char* fname, int ops, int facs, int pid);
int syscall(int code, ...);
int64_t __syscall(int64_t code, ...);
int poll(void* fds, unsigned nfds, int timeout);

#define KTROP_SET 0
#define KTRFAC_SYSCALL 0x2
#define KTRFAC_SYSRET 0x4
#define KTRFAC_EMUL 0x80

static void check(const char* what, int ok) {
    if (!ok) {
        printf("trace32: failed: %s\n", what);
        failures++;
    }
}

static char buf[16];

int main(int argc, char** argv) {
    if (argc < 2) {
        printf("trace32: no file\n");
        exit(1);
    }
    if (strcmp(argv[1], "hold") == 0) {
        printf("trace32: holding\n");
        for (;;) (void)poll(NULL, 0, -1);
    }
    check("ktrace", ktrace(argv[1], KTROP_SET, KTRFAC_SYSCALL | KTRFAC_SYSRET | KTRFAC_EMUL, getpid()) == 0);
    errno = 0;
    check("read(99, buf, 7) through 0", syscall(3, 99, buf, 7) == -1 && errno == EBADF);
    errno = 0;
    check("write(99, buf, 5) through 198", __syscall((int64_t)4, 99, buf, 5) == -1 && errno == EBADF);
    printf("trace32: buffer 0x%x\n", (unsigned)(uintptr_t)buf);
    printf("trace32: failures %d\n", failures);
    exit(failures);
}
