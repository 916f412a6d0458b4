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

// Words stored into a page just before a fork, by the kernel's copyout
// (pipe2's descriptors, a read from a pipe) or by the program's own
// stores, must reach both sides whichever of them writes the page first
// and so copies it.  They sit in the parent's dirty cache lines at the
// fork.  The child sends its view back through a pipe at fixed
// descriptors, so it takes nothing from memory it might see stale.
int pipe2(int* fildes, int flags);
int read(int fd, void* buf, size_t n);
int write(int fd, const void* buf, size_t n);
int close(int fd);
int dup2(int from, int to);
int vfork(void);

#define REPORT_RD 28
#define REPORT_WR 29
#define GATE_RD 30
#define GATE_WR 31
#define SEEN_WORDS 8

enum seen_fill { BY_PIPE2, BY_READ, BY_STORES };
enum seen_order { CHILD_FIRST, PARENT_FIRST, VFORK };

struct seen_case {
    enum seen_fill fill;
    bool on_stack;
    enum seen_order order;
};

static const char* const fill_names[] = {"pipe2", "read", "stores"};
static const char* const order_names[] = {"fork, child writes first", "fork, parent writes first", "vfork"};

// Fresh data pages, one a case: the fill is each page's first touch.
#define SEEN_CASES (3 * 2 * 3)
static uint32_t seen_pages[SEEN_CASES][PAGE / 4] __attribute__((aligned(4096)));

static void fixed_pipe(int rd, int wr) {
    int p[2];
    CHECK(pipe2(p, 0) == 0);
    CHECK(dup2(p[0], rd) == rd && dup2(p[1], wr) == wr);
    CHECK(close(p[0]) == 0 && close(p[1]) == 0);
}

// Fills words[0..SEEN_WORDS) and gives what they must read as.
static void seen_fill(enum seen_fill fill, volatile uint32_t* words, uint32_t* want, uint32_t salt) {
    switch (fill) {
    case BY_PIPE2:
        for (unsigned i = 0; i < SEEN_WORDS; i += 2) CHECK(pipe2((int*)words + i, 0) == 0);
        for (unsigned i = 0; i < SEEN_WORDS; i++) want[i] = words[i];
        break;
    case BY_READ: {
        for (unsigned i = 0; i < SEEN_WORDS; i++) want[i] = cow_pattern(i, salt);
        CHECK(write(GATE_WR, want, sizeof want[0] * SEEN_WORDS) == (int)(sizeof want[0] * SEEN_WORDS));
        CHECK(read(GATE_RD, (void*)words, sizeof want[0] * SEEN_WORDS) == (int)(sizeof want[0] * SEEN_WORDS));
        break;
    }
    case BY_STORES:
        for (unsigned i = 0; i < SEEN_WORDS; i++) want[i] = words[i] = cow_pattern(i, salt);
        break;
    }
}

static unsigned words_differ(const volatile uint32_t* got, const uint32_t* want) {
    unsigned bad = 0;
    for (unsigned i = 0; i < SEEN_WORDS; i++) bad += got[i] != want[i];
    return bad;
}

static void check_seen_case(unsigned n, const struct seen_case* c) {
    uint32_t stack_words[SEEN_WORDS + 1];
    volatile uint32_t* const words = c->on_stack ? stack_words : seen_pages[n];
    uint32_t want[SEEN_WORDS];
    seen_fill(c->fill, words, want, n + 1);
    const int pid = c->order == VFORK ? vfork() : fork();
    if (pid == 0) {
        char go;
        if (c->order == PARENT_FIRST && read(GATE_RD, &go, 1) != 1) raw_exit(2);
        raw_exit(write(REPORT_WR, (const void*)words, sizeof want[0] * SEEN_WORDS) ==
                         (int)(sizeof want[0] * SEEN_WORDS)
                     ? 0
                     : 3);
    }
    CHECK(pid > 0);
    if (c->order == PARENT_FIRST) {
        words[SEEN_WORDS] = 0;  // the parent's copy
        CHECK(write(GATE_WR, "g", 1) == 1);
    }
    int status = -1;
    CHECK(wait_for(pid, &status, 0) == pid && status == 0);
    uint32_t got[SEEN_WORDS];
    CHECK(read(REPORT_RD, got, sizeof got) == (int)sizeof got);
    const unsigned child_bad = words_differ(got, want), parent_bad = words_differ(words, want);
    CHECK(child_bad == 0 && parent_bad == 0);
    if (child_bad != 0 || parent_bad != 0)
        printf("%s into the %s, %s: child saw %x %x, parent %x %x, wanted %x %x\n", fill_names[c->fill],
               c->on_stack ? "stack" : "data", order_names[c->order], (unsigned)got[0], (unsigned)got[1],
               (unsigned)words[0], (unsigned)words[1], (unsigned)want[0], (unsigned)want[1]);
    if (c->fill == BY_PIPE2)
        for (unsigned i = 0; i < SEEN_WORDS; i++) close((int)want[i]);
}

static void check_fork_sees_last_stores(void) {
    fixed_pipe(REPORT_RD, REPORT_WR);
    fixed_pipe(GATE_RD, GATE_WR);
    unsigned n = 0;
    for (unsigned fill = BY_PIPE2; fill <= BY_STORES; fill++)
        for (unsigned stack = 0; stack < 2; stack++)
            for (unsigned order = CHILD_FIRST; order <= VFORK; order++) {
                const struct seen_case c = {(enum seen_fill)fill, stack != 0, (enum seen_order)order};
                check_seen_case(n++, &c);
            }
    for (int fd = REPORT_RD; fd <= GATE_WR; fd++) close(fd);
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
        check_fork_sees_last_stores();
    }
    return failures;
}
