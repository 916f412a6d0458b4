// System calls as a static Linux EABI program sees them: write results and
// errors, an unknown call, and the plain exit call with a status.
#include "rt/rt.h"

static const char msg[] = "to stderr\n";

int main(void) {
    rt_printf("write(1, 3 bytes) = ");
    rt_flush();
    long r = rt_syscall(1, (long)"ok\n", 3, SYS_write);
    rt_printf(" -> %d\n", (int)r);
    rt_printf("write(2) = %d\n", (int)rt_syscall(2, (long)msg, sizeof msg - 1, SYS_write));
    rt_printf("write(1, len 0) = %d\n", (int)rt_syscall(1, (long)msg, 0, SYS_write));
    rt_printf("write(1000) = %d\n", (int)rt_syscall(1000, (long)msg, 1, SYS_write));
    rt_printf("write(1, bad pointer) = %d\n", (int)rt_syscall(1, (long)0xe0000000, 4, SYS_write));
    rt_printf("syscall 9999 = %d\n", (int)rt_syscall(0, 0, 0, 9999));
    rt_flush();
    rt_syscall(3, 0, 0, SYS_exit);
    return 1;
}
