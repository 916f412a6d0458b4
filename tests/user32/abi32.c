// The sorvik32 table reached without the runtime's stubs: write, call
// 391 and exit by inline software interrupts, the call number in the
// instruction.  391 is accepted and ignored by the sorvik32 table and
// unassigned in the native one (SIGSYS): it tells which table took the
// program.

#include "user32.h"

static int swi_write(int fd, const void* buf, size_t len, int* carry) {
    register int r0 __asm__("r0") = fd;
    register const void* r1 __asm__("r1") = buf;
    register size_t r2 __asm__("r2") = len;
    register int c __asm__("r3");
    __asm__ volatile("swi 4\n\tmov r3, #0\n\tmovcs r3, #1" : "+r"(r0), "+r"(r1), "+r"(r2), "=r"(c) : : "ip", "lr", "memory", "cc");
    *carry = c;
    return r0;
}

int main(int argc, char** argv) {
    static const char line[] = "abi32: hello through the sorvik32 table\n";
    int carry = 0;
    const int n = swi_write(1, line, sizeof line - 1, &carry);
    // A descriptor that is not open: the error comes back with carry set.
    int bad_carry = 0;
    const int bad = swi_write(99, line, 1, &bad_carry);
    char buf[96];
    const int len = snprintf(buf, sizeof buf, "abi32: wrote %d carry %d; fd 99: %d carry %d\n", n, carry, bad, bad_carry);
    (void)swi_write(1, buf, (size_t)len, &carry);
    register int z __asm__("r0") = 5;
    __asm__ volatile("swi 391\n\tmovcs r0, #99" : "+r"(z) : : "r1", "r2", "r3", "ip", "lr", "memory", "cc");
    register int r0 __asm__("r0") = n == (int)(sizeof line - 1) && bad == EBADF && bad_carry == 1 && z == 0 ? 0 : 1;
    __asm__ volatile("swi 1" : : "r"(r0));
    for (;;) {
    }
}
