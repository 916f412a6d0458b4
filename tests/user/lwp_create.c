// New LWPs from user contexts: one on a stack of its own runs its start
// function with its argument and thread pointer and is waited for; one
// made suspended runs only when continued; a detached one cannot be
// waited for; contexts that are refused, and one that cannot be read.

#include "lwp_user.h"

int sched_yield(void);

#define STACK_SIZE 8192
static uint8_t stacks[3][STACK_SIZE] __attribute__((aligned(8)));

// Lets every other runnable LWP run, n times over.  (Yields, not timed
// sleeps: the programs need no clock.)
static void let_others_run(int n) {
    for (int i = 0; i < n; i++) sched_yield();
}

// What a thread saw, written by it.
struct seen {
    volatile int ran;
    volatile int32_t self;
    volatile uintptr_t private_ptr;
    volatile uintptr_t stack_at;
    volatile int value;
    volatile int release;  // the creator lets it end
};

static void record(void* arg) {
    struct seen* s = arg;
    int local = 0;
    s->self = _lwp_self();
    s->private_ptr = (uintptr_t)_lwp_getprivate();
    s->stack_at = (uintptr_t)&local;
    s->value = 0x5eed;
    s->ran = 1;
    while (!s->release) let_others_run(1);
    // Returns into the landing, which ends the LWP.
}

static int on_stack(uintptr_t at, int which) {
    return at >= (uintptr_t)stacks[which] && at < (uintptr_t)stacks[which] + STACK_SIZE;
}

// A new LWP on a stack of its own runs with the context's argument and
// thread pointer; its creator waits for it by id and gets that id.
static void runs_and_is_waited_for(void) {
    static struct seen s;
    s.release = 1;
    ucontext_t uc;
    _lwp_makecontext(&uc, record, &s, (void*)0x1234560, stacks[0], STACK_SIZE);
    int32_t lid = -1;
    CHECK(_lwp_create(&uc, 0, &lid) == 0);
    CHECK(lid > 1 && lid != _lwp_self());
    int32_t departed = -1;
    CHECK(_lwp_wait(lid, &departed) == 0);
    CHECK(departed == lid);
    CHECK(s.ran == 1);
    CHECK(s.value == 0x5eed);
    CHECK(s.self == lid);
    CHECK(s.private_ptr == 0x1234560);
    CHECK(on_stack(s.stack_at, 0));
    // The creator's own thread pointer is its own.
    CHECK(_lwp_getprivate() != (void*)0x1234560);
    // Gone: a second wait finds nothing.
    CHECK(_lwp_wait(lid, NULL) == -1 && errno == ESRCH);
}

// Created suspended, it does not run until continued.
static void suspended_until_continued(void) {
    static struct seen s;
    s.release = 1;
    ucontext_t uc;
    _lwp_makecontext(&uc, record, &s, NULL, stacks[1], STACK_SIZE);
    int32_t lid = -1;
    CHECK(_lwp_create(&uc, LWP_SUSPENDED, &lid) == 0);
    let_others_run(5);
    CHECK(s.ran == 0);
    CHECK(_lwp_continue(lid) == 0);
    int32_t departed = -1;
    CHECK(_lwp_wait(lid, &departed) == 0);
    CHECK(departed == lid);
    CHECK(s.ran == 1 && s.self == lid);
}

// A detached LWP runs, but nobody may wait for it.
static void detached_cannot_be_waited_for(void) {
    static struct seen s;
    s.release = 0;
    ucontext_t uc;
    _lwp_makecontext(&uc, record, &s, NULL, stacks[2], STACK_SIZE);
    int32_t lid = -1;
    CHECK(_lwp_create(&uc, LWP_DETACHED, &lid) == 0);
    for (int i = 0; i < 50 && !s.ran; i++) let_others_run(1);
    CHECK(s.ran == 1);
    CHECK(_lwp_detach(lid) == -1 && errno == EINVAL);
    // Let it end: waiting for it finds nothing, whether it has gone yet
    // or not.
    s.release = 1;
    CHECK(_lwp_wait(lid, NULL) == -1 && errno == ESRCH);
    for (int i = 0; i < 50 && _lwp_kill(lid, 0) == 0; i++) let_others_run(1);
    CHECK(_lwp_kill(lid, 0) == -1 && errno == ESRCH);
}

// Contexts the kernel refuses, and one it cannot read: no LWP is made,
// and no id is written.
static void refused_contexts(void) {
    static struct seen s;
    static const struct {
        const char* what;
        uint32_t clear_flags;
        uint32_t cpsr;
    } cases[] = {
        {"no CPU state", _UC_CPU, 0x10},
        {"a privileged mode", 0, 0x13},
        {"system mode", 0, 0x1f},
        {"a 26-bit mode", 0, 0x00},
        {"interrupts masked", 0, 0x90},
    };
    for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        ucontext_t uc;
        _lwp_makecontext(&uc, record, &s, NULL, stacks[0], STACK_SIZE);
        uc.uc_flags &= ~cases[i].clear_flags;
        uc.uc_mcontext.__gregs[_REG_CPSR] = cases[i].cpsr;
        int32_t lid = -7;
        const int r = _lwp_create(&uc, 0, &lid);
        if (r != -1 || errno != EINVAL || lid != -7) {
            printf("%s: %d errno %d lid %d\n", cases[i].what, r, errno, (int)lid);
            failures++;
        }
    }
    int32_t lid = -7;
    CHECK(_lwp_create((const ucontext_t*)8, 0, &lid) == -1 && errno == EFAULT);
    CHECK(_lwp_create((const ucontext_t*)0xf0000000u, 0, &lid) == -1 && errno == EFAULT);
    CHECK(lid == -7);
    CHECK(s.ran == 0);
    // Nothing was made to wait for.
    CHECK(_lwp_wait(0, NULL) == -1 && errno == ESRCH);
}

// An id that cannot be written: the LWP exists all the same and runs
// from its context.
static void id_not_written(void) {
    static struct seen s;
    s.release = 1;
    ucontext_t uc;
    _lwp_makecontext(&uc, record, &s, NULL, stacks[0], STACK_SIZE);
    CHECK(_lwp_create(&uc, 0, (int32_t*)8) == -1 && errno == EFAULT);
    int32_t departed = -1;
    CHECK(_lwp_wait(0, &departed) == 0);
    CHECK(s.ran == 1 && s.self == departed && s.value == 0x5eed);
}

int main(void) {
    runs_and_is_waited_for();
    suspended_until_continued();
    detached_cannot_be_waited_for();
    refused_contexts();
    id_not_written();
    exit(failures);
}
