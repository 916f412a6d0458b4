// Anonymous memory touched past the machine's RAM, with no swap to page
// it out to: the write fault that finds no page left ends the program
// (killed, out of swap), so it never gets to report.  Reaching the end
// is the failure.

#include "sorvik_user.h"

#ifndef MAP_FAILED
#define MAP_FAILED ((void*)-1)
#endif

#define PAGE 4096u
#define BYTES (64u << 20)  // well past the RAM of the run that launches it

int main(void) {
    volatile char* a = mmap(NULL, BYTES, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
    CHECK(a != MAP_FAILED);
    if (a == MAP_FAILED) return failures;
    for (uint32_t off = 0; off < BYTES; off += PAGE) a[off] = (char)(off >> 12);
    printf("%u MiB touched without running out\n", BYTES >> 20);
    return failures + 1;
}
