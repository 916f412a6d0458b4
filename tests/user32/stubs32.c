// The stubs' argument layout on a call with a 64-bit argument: lseek(fd,
// off, whence) comes in r0, r1:r2, r3 and must reach the kernel as fd,
// pad, off, whence with the fifth slot on the stack; its 64-bit result
// comes back in r0:r1.  Descriptor 0 is a 100-byte file of bytes i
// (tests/user/exec32.c -i).

#include "user32.h"

static int failures32;

static void expect64(const char* what, int64_t got, int64_t want) {
    if (got == want) return;
    char buf[128];
    const int n = snprintf(buf, sizeof buf, "stubs32: %s: %lld, want %lld (errno %d)\n", what, (long long)got,
                           (long long)want, errno);
    (void)write(1, buf, (size_t)n);
    failures32++;
}

int main(int argc, char** argv) {
    expect64("lseek 5 from the start", lseek(0, 5, 0), 5);
    expect64("lseek 0 from the current", lseek(0, 0, 1), 5);
    expect64("lseek past 4 GiB", lseek(0, 0x100000007ll, 0), 0x100000007ll);
    expect64("lseek back 2 from there", lseek(0, -2, 1), 0x100000005ll);
    expect64("lseek 3 past the end", lseek(0, 3, 2), 103);
    expect64("lseek with an unknown whence", lseek(0, 0, 7), -1);
    expect64("its error", errno, EINVAL);
    expect64("lseek 10 from the start", lseek(0, 10, 0), 10);
    unsigned char c = 0;
    expect64("read there", read(0, &c, 1), 1);
    expect64("the byte read", c, 10);
    if (failures32 == 0) (void)write(1, "stubs32: ok\n", 12);
    _exit32(failures32);
}
