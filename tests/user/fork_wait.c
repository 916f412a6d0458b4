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
    }
    return failures;
}
