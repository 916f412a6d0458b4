// fork, vfork, __vfork14 and wait from a program: the parent's and the
// child's results, who runs first, which stores the parent sees, and the
// wait status words and options.  The children end at once, in a few
// instructions of their own.

#include <stdbool.h>

#include "sorvik_user.h"

struct forked {
    uint32_t r0, r1, carry;
};

// Call `word` (fork, vfork or __vfork14).  The child stores `value` to
// *where (unless where is NULL), then exits with `code`, or with a store
// to address 0 when code is negative (with 99 when its carry was set: a
// child sees r0 0, carry clear); the parent gets the registers back.
#define FORK_CHILD(word, where, value, code)                                             \
    ({                                                                                   \
        register uint32_t r0_ __asm("r0");                                               \
        register uint32_t r1_ __asm("r1");                                               \
        register uint32_t r4_ __asm("r4") = (uint32_t)(uintptr_t)(where);                \
        register uint32_t r5_ __asm("r5") = (uint32_t)(value);                           \
        register int32_t r6_ __asm("r6") = (int32_t)(code);                              \
        uint32_t psr_;                                                                   \
        __asm volatile("swi " #word "\n\t"                                               \
                       "mrs %2, cpsr\n\t"                                                \
                       "teq r0, #0\n\t"                                                  \
                       "bne 2f\n\t"                                                      \
                       "tst %2, #0x20000000\n\t"                                        \
                       "movne r6, #99\n\t"                                                \
                       "teq r4, #0\n\t"                                                  \
                       "strne r5, [r4]\n\t"                                              \
                       "cmp r6, #0\n\t"                                                  \
                       "movlt r6, #0\n\t"                                                \
                       "strlt r6, [r6]\n\t"                                              \
                       "mov r0, r6\n\t"                                                  \
                       "swi 1\n"                                                         \
                       "2:"                                                              \
                       : "=r"(r0_), "=r"(r1_), "=&r"(psr_)                              \
                       : "r"(r4_), "r"(r5_), "r"(r6_)                                    \
                       : "r2", "r3", "r12", "lr", "memory", "cc");                       \
        (struct forked){r0_, r1_, (psr_ >> 29) & 1};                                     \
    })

// A word the forked child overwrites in its copy only.
static volatile uint32_t child_view = 0xdeadbeef;

static int wait_for(int pid, int* status, int options) { return __wait450(pid, status, options, NULL); }

static void check_status_table(void) {
    static const struct {
        int code;
        int status;
    } cases[] = {{0, 0}, {3, 0x300}, {255, 0xff00}, {-1, 0x0b}};
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        struct forked f = FORK_CHILD(282, NULL, 0, cases[i].code);
        CHECK(f.carry == 0 && (int)f.r0 > 0 && f.r1 == 0);
        int status = -1;
        CHECK(wait_for((int)f.r0, &status, 0) == (int)f.r0);
        CHECK(status == cases[i].status);
        if (status != cases[i].status) printf("exit %d: status %x\n", cases[i].code, status);
    }
}

static void check_wait_answers(void) {
    int status = -1;
    // pid 1 exists but is not this program's child.
    errno = 0;
    CHECK(wait_for(1, &status, 1) == -1 && errno == ECHILD);
    errno = 0;
    CHECK(wait_for(-1, &status, 0x10000) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(wait_for(-1, &status, 0x40000) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(wait_for(-1, &status, 0) == -1 && errno == ECHILD);
}

// vfork: the parent runs only after its child exited; __vfork14's child
// stores into the parent's memory, vfork's into its own copy.
static void check_vfork14(void) {
    static volatile uint32_t shared_word;
    shared_word = 1;
    struct forked f = FORK_CHILD(282, &shared_word, 2, 0);
    CHECK(shared_word == 2);
    int status = -1;
    // Already a zombie: the parent did not run before the child exited.
    CHECK(wait_for((int)f.r0, &status, 1) == (int)f.r0 && status == 0);
}

static void check_vfork(void) {
    static volatile uint32_t shared_word;
    shared_word = 1;
    struct forked f = FORK_CHILD(66, &shared_word, 2, 0);
    int status = -1;
    CHECK(f.carry == 0 && (int)f.r0 > 0 && f.r1 == 0);
    CHECK(shared_word == 1);
    CHECK(wait_for((int)f.r0, &status, 1) == (int)f.r0 && status == 0);
}

static void check_fork(void) {
    child_view = 0xdeadbeef;
    struct forked f = FORK_CHILD(2, &child_view, 0, 0);
    CHECK(f.carry == 0 && (int)f.r0 > 0 && f.r1 == 0);
    CHECK(child_view == 0xdeadbeef);
    int status = -1;
    CHECK(wait_for((int)f.r0, &status, 0) == (int)f.r0 && status == 0);
}

// Copy-on-write across fork: a heap grown with break and a deep stack,
// both faulted in with a base pattern before the fork.  Each side checks
// that it sees the base pattern, writes its own over every page and reads
// it back; the parent once more after its child has gone.  Whichever runs
// first, a page the two still share must not show the other's pattern.
#define PAGE 4096u
#define HEAP_BYTES (4u << 20)
#define STACK_FRAMES 100u
#define STRIDE 61u  // words apart: every page, not every word

extern char end[];

static uint32_t cow_pattern(uint32_t i, uint32_t who) { return (i * 2654435761u) ^ (who << 24) ^ 0x3c3c0000u; }

// Each word at `STRIDE` of `words` words: checked against `check` (the
// count of mismatches) and then, unless `put` is 0, given `put`'s pattern.
static uint32_t cow_pass(volatile uint32_t* w, uint32_t words, uint32_t check, uint32_t put) {
    uint32_t bad = 0;
    for (uint32_t i = 0; i < words; i += STRIDE) {
        bad += w[i] != cow_pattern(i, check);
        if (put != 0) w[i] = cow_pattern(i, put);
    }
    return bad;
}

static volatile uint32_t* cow_heap;

// One side after the fork (who: 1 child, 2 parent): the base pattern
// (0) everywhere, its own written and read back.  The stack's frames are
// the callers', from `frames` (the deepest) up.
static uint32_t cow_side(volatile uint32_t* const* frames, uint32_t who) {
    uint32_t bad = cow_pass(cow_heap, HEAP_BYTES / 4, 0, who) + cow_pass(cow_heap, HEAP_BYTES / 4, who, 0);
    for (uint32_t d = 0; d < STACK_FRAMES; d++)
        bad += cow_pass(frames[d], PAGE / 4, 0, who) + cow_pass(frames[d], PAGE / 4, who, 0);
    return bad;
}

static void cow_exit(uint32_t code) {
    register uint32_t r0 __asm("r0") = code > 255 ? 255 : code;
    __asm volatile("swi 1" : : "r"(r0) : "memory");
    for (;;) {
    }
}

// Down through STACK_FRAMES page-sized frames, each given the base
// pattern; the fork happens at the bottom.
static uint32_t cow_descend(volatile uint32_t** frames, uint32_t depth) {
    volatile uint32_t frame[PAGE / 4];
    frames[depth] = frame;
    for (uint32_t i = 0; i < PAGE / 4; i += STRIDE) frame[i] = cow_pattern(i, 0);
    // Not a tail call: the frame stays while the deeper ones are made.
    if (depth + 1 < STACK_FRAMES) return cow_descend(frames, depth + 1) + (frame[0] != cow_pattern(0, 2));
    int pid = fork();
    if (pid == 0) cow_exit(cow_side((volatile uint32_t* const*)frames, 1));
    CHECK(pid > 0);
    uint32_t bad = cow_side((volatile uint32_t* const*)frames, 2);
    int status = -1;
    CHECK(wait_for(pid, &status, 0) == pid);
    CHECK(status == 0);
    if (status != 0) printf("child: status %x\n", status);
    for (uint32_t d = 0; d < STACK_FRAMES; d++) bad += cow_pass(frames[d], PAGE / 4, 2, 0);
    bad += cow_pass(cow_heap, HEAP_BYTES / 4, 2, 0);
    return bad;
}

static void check_fork_copies(void) {
    const uintptr_t base = ((uintptr_t)end + PAGE - 1) & ~(uintptr_t)(PAGE - 1);
    CHECK(obreak((char*)(base + HEAP_BYTES)) == 0);
    cow_heap = (volatile uint32_t*)base;
    for (uint32_t i = 0; i < HEAP_BYTES / 4; i += STRIDE) cow_heap[i] = cow_pattern(i, 0);
    static volatile uint32_t* frames[STACK_FRAMES];
    const uint32_t bad = cow_descend(frames, 0);
    CHECK(bad == 0);
    if (bad != 0) printf("parent: %u word(s) wrong\n", (unsigned)bad);
}

// "shared": the calls whose children borrow this address space;
// "copied": those whose children write copies of it (copy-on-write).
int main(int argc, char** argv) {
    const bool copied = argc > 1 && argv[1][0] == 'c';
    if (!copied) {
        check_status_table();
        check_wait_answers();
        check_vfork14();
    } else {
        check_vfork();
        check_fork();
        check_fork_copies();
    }
    return failures;
}
