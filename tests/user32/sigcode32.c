// Looks at the signal trampoline exec maps for the environment, on the
// page the emulation's placement names for a bottom-up program (the test
// image's layout): the data address plus the largest data area (1 GiB),
// rounded up to a page.  "read" prints its first four words; "write"
// stores into it, which must fault: it is read+execute.

#include "user32.h"

extern char data_start[];  // the linker script's: the data segment's address

int main(int argc, char** argv) {
    const uint32_t at = ((uint32_t)data_start + 0x40000000u + 0xfffu) & ~0xfffu;
    volatile uint32_t* page = (volatile uint32_t*)at;
    char buf[96];
    if (argc > 1 && strcmp(argv[1], "write") == 0) {
        page[0] = 0;
        (void)write(1, "sigcode32: written\n", 19);
        _exit32(3);
    }
    const int n = snprintf(buf, sizeof buf, "sigcode32: %08x %08x %08x %08x\n", (unsigned)page[0], (unsigned)page[1],
                           (unsigned)page[2], (unsigned)page[3]);
    (void)write(1, buf, (size_t)n);
    _exit32(0);
}
