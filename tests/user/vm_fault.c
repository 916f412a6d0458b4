// Memory that comes in by faults, seen from a program: a heap of several
// MiB in the zero-fill data segment, a deep stack and the launcher's
// copy-on-write window, each written with a pattern and read back.  Heap
// and stack pages start as zero-fill faults; the window's pages are read
// (mapped read-only, shared with the object) and then copied by the first
// write; the pmap's referenced/modified emulation sees first reads before
// writes.

#include "sorvik_user.h"

#define PAGE 4096u
#define HEAP_BYTES (6u << 20)
#define WORDS_PER_PAGE (PAGE / 4)

static uint32_t heap[HEAP_BYTES / 4] __attribute__((aligned(4096)));

// The launcher's window (kern/tests/user_launch.h).
#define COW_WINDOW 0x20000000u
#define COW_PAGES 16u

static uint32_t pattern(uint32_t i, uint32_t round) { return (i * 2654435761u) ^ (round << 28) ^ 0x5a5a0000u; }

static void check_heap(void) {
    const uint32_t npages = HEAP_BYTES / PAGE;
    // Fresh pages read as zero: the first touch of every other page is a read.
    uint32_t nonzero = 0;
    for (uint32_t p = 0; p < npages; p += 2)
        for (uint32_t w = 0; w < WORDS_PER_PAGE; w += 97) nonzero += heap[p * WORDS_PER_PAGE + w] != 0;
    CHECK(nonzero == 0);
    for (uint32_t round = 0; round < 2; round++) {
        for (uint32_t i = 0; i < HEAP_BYTES / 4; i += 13) heap[i] = pattern(i, round);
        uint32_t bad = 0;
        for (uint32_t i = 0; i < HEAP_BYTES / 4; i += 13) bad += heap[i] != pattern(i, round);
        CHECK(bad == 0);
    }
    // Words never written stay zero.
    uint32_t stray = 0;
    for (uint32_t i = 1; i < HEAP_BYTES / 4; i += 13 * 7) stray += (i % 13 != 0) && heap[i] != 0;
    CHECK(stray == 0);
}

// Each frame holds a page-sized buffer, so the stack runs down through
// hundreds of fresh pages; the checks run on the way back up.
static uint32_t deep(uint32_t depth, uint32_t seed) {
    volatile uint32_t frame[PAGE / 4];
    for (uint32_t i = 0; i < PAGE / 4; i += 64) frame[i] = seed ^ depth ^ i;
    uint32_t sum = depth == 0 ? 0 : deep(depth - 1, seed);
    uint32_t bad = 0;
    for (uint32_t i = 0; i < PAGE / 4; i += 64) bad += frame[i] != (seed ^ depth ^ i);
    return sum + bad;
}

static void check_cow_window(void) {
    volatile uint32_t* w = (volatile uint32_t*)COW_WINDOW;
    uint32_t nonzero = 0;
    for (uint32_t p = 0; p < COW_PAGES; p++) nonzero += w[p * WORDS_PER_PAGE + p] != 0;
    CHECK(nonzero == 0);
    for (uint32_t p = 0; p < COW_PAGES; p++)
        for (uint32_t i = 0; i < WORDS_PER_PAGE; i += 31) w[p * WORDS_PER_PAGE + i] = pattern(p * WORDS_PER_PAGE + i, 3);
    uint32_t bad = 0;
    for (uint32_t p = 0; p < COW_PAGES; p++)
        for (uint32_t i = 0; i < WORDS_PER_PAGE; i += 31) bad += w[p * WORDS_PER_PAGE + i] != pattern(p * WORDS_PER_PAGE + i, 3);
    CHECK(bad == 0);
}

int main(int argc, char** argv, char** envp) {
    (void)argc;
    (void)argv;
    (void)envp;
    check_heap();
    check_cow_window();
    CHECK(deep(200, 0x1234567u) == 0);
    printf("%d check(s) failed\n", failures);
    return failures;
}
