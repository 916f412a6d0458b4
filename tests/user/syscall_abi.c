// The system-call convention seen from a program: the start-up stack and
// registers, SWI words, carry and errno, the indirect calls, numbers
// taken modulo 512, and the answers of calls that exist.

#include "sorvik_user.h"

// A call by its SWI word, r0-r1 in: the result registers and the carry.
struct raw {
    uint32_t r0;
    uint32_t carry;
};
#define RAW_CALL(word, a0, a1)                                                  \
    ({                                                                          \
        register uint32_t r0_ __asm("r0") = (a0);                               \
        register uint32_t r1_ __asm("r1") = (a1);                               \
        uint32_t psr_;                                                          \
        __asm volatile("swi " #word "\n\tmrs %2, cpsr"                          \
                       : "+r"(r0_), "+r"(r1_), "=r"(psr_)                       \
                       :                                                        \
                       : "r2", "r3", "r12", "lr", "memory", "cc");              \
        (struct raw){r0_, (psr_ >> 29) & 1};                                    \
    })

static void check_start(int argc, char** argv, char** envp) {
    CHECK(argc == 2);
    CHECK(argv[2] == NULL);
    CHECK(argv[1][0] == 'o' && argv[1][1] == 'n' && argv[1][2] == 'e' && argv[1][3] == '\0');
    CHECK(envp == environ);
    CHECK(envp[0] != NULL && envp[0][0] == 'K' && envp[1] == NULL);
    CHECK((uint32_t)(uintptr_t)__ps_strings == 0xefffeff0u);
    const uint32_t* ps = (const uint32_t*)__ps_strings;
    CHECK(ps[0] == (uint32_t)(uintptr_t)argv && ps[1] == 2);
    CHECK(ps[2] == (uint32_t)(uintptr_t)envp && ps[3] == 1);
}

static void check_unfilled_slots(void) {
    // Call 8 is a module's slot that nothing fills, in both conventions
    // and with bits 9-19 set.
    struct raw r = RAW_CALL(0x8, 1, 2);
    CHECK(r.carry == 1 && r.r0 == ENOSYS);
    r = RAW_CALL(0xa00008, 1, 2);
    CHECK(r.carry == 1 && r.r0 == ENOSYS);
    r = RAW_CALL(0x0ffe08, 1, 2);
    CHECK(r.carry == 1 && r.r0 == ENOSYS);
    errno = 0;
    CHECK(syscall(8) == -1 && errno == ENOSYS);
    errno = 0;
    CHECK(syscall(391) == -1 && errno == ENOSYS);
}

static void check_time_calls(void) {
    struct timespec a = {0, -1, 0}, b = {0, -1, 0}, c = {0, -1, 0};
    CHECK(__clock_gettime50(CLOCK_MONOTONIC, &a) == 0);
    CHECK(a.tv_nsec >= 0 && a.tv_nsec < 1000000000);
    // The number modulo 512, directly and through both indirect calls.
    struct raw r = RAW_CALL(0x3ab, CLOCK_MONOTONIC, (uint32_t)(uintptr_t)&b);
    CHECK(r.carry == 0 && r.r0 == 0);
    CHECK(b.tv_sec > a.tv_sec || (b.tv_sec == a.tv_sec && b.tv_nsec >= a.tv_nsec));
    CHECK(syscall(SYS___clock_gettime50 + 512, CLOCK_MONOTONIC, &c) == 0);
    CHECK(c.tv_sec > b.tv_sec || (c.tv_sec == b.tv_sec && c.tv_nsec >= b.tv_nsec));
    c.tv_nsec = -1;
    CHECK(__syscall((int64_t)SYS___clock_gettime50, CLOCK_MONOTONIC, &c) == 0);
    CHECK(c.tv_nsec >= 0);
    errno = 0;
    CHECK(__clock_gettime50(12345, &a) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(__clock_gettime50(CLOCK_MONOTONIC, (struct timespec*)0xf0000000) == -1 && errno == EFAULT);
}

static void check_indirect(void) {
    errno = 0;
    CHECK(syscall(SYS_syscall) == -1 && errno == ENOSYS);
    errno = 0;
    CHECK(syscall(SYS___syscall) == -1 && errno == ENOSYS);
    errno = 0;
    CHECK(__syscall((int64_t)SYS_syscall) == -1 && errno == ENOSYS);
}

static void check_refusals(void) {
    errno = 0;
    CHECK(pmc_get_info(0, 0, NULL) == -1 && errno == ENXIO);
    errno = 0;
    CHECK(pmc_control(0, 0, NULL) == -1 && errno == ENXIO);
    errno = 0;
    CHECK(reboot(0, NULL) == -1 && errno == EPERM);
}

// The limit, priority and usage calls from an ordinary user: results,
// errno and the carry through the stubs.
#define BAD_USER_ADDRESS ((void*)0xf0000000)

static void check_limits(void) {
    struct rlimit rl = {0, 0}, got;
    errno = 0;
    CHECK(getrlimit(RLIMIT_NOFILE, &rl) == 0 && errno == 0);
    CHECK(rl.rlim_cur > 0 && rl.rlim_cur <= rl.rlim_max);
    errno = 0;
    CHECK(getrlimit(12, &got) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(getrlimit(-1, &got) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(getrlimit(RLIMIT_NOFILE, BAD_USER_ADDRESS) == -1 && errno == EFAULT);
    errno = 0;
    CHECK(setrlimit(RLIMIT_NOFILE, BAD_USER_ADDRESS) == -1 && errno == EFAULT);

    // A soft limit above the hard one; a hard limit raised without privilege.
    struct rlimit bad = {rl.rlim_max + 1, rl.rlim_max};
    errno = 0;
    CHECK(setrlimit(RLIMIT_NOFILE, &bad) == -1 && errno == EINVAL);
    bad.rlim_cur = rl.rlim_cur;
    bad.rlim_max = rl.rlim_max + 1;
    errno = 0;
    CHECK(setrlimit(RLIMIT_NOFILE, &bad) == -1 && errno == EPERM);

    // Lowering the soft limit and raising it back to where it was.
    struct rlimit lower = {rl.rlim_cur - 1, rl.rlim_max};
    CHECK(setrlimit(RLIMIT_NOFILE, &lower) == 0);
    CHECK(getrlimit(RLIMIT_NOFILE, &got) == 0 && got.rlim_cur == rl.rlim_cur - 1 && got.rlim_max == rl.rlim_max);
    CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);
    CHECK(getrlimit(RLIMIT_NOFILE, &got) == 0 && got.rlim_cur == rl.rlim_cur);

    // Nice: an owner may make his process nicer, not less nice.
    errno = 0;
    CHECK(getpriority(PRIO_PROCESS, 0) == 0 && errno == 0);
    CHECK(setpriority(PRIO_PROCESS, 0, 5) == 0);
    CHECK(getpriority(PRIO_PROCESS, 0) == 5);
    errno = 0;
    CHECK(setpriority(PRIO_PROCESS, 0, 0) == -1 && errno == EACCES);
    CHECK(getpriority(PRIO_PROCESS, 0) == 5);
    errno = 0;
    CHECK(setpriority(PRIO_PROCESS, 0, 99) == 0);  // clamped to 20
    CHECK(getpriority(PRIO_PROCESS, 0) == 20);
    errno = 0;
    CHECK(getpriority(3, 0) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(getpriority(PRIO_PROCESS, 99999) == -1 && errno == ESRCH);
    errno = 0;
    CHECK(setpriority(PRIO_PROCESS, 99999, 1) == -1 && errno == ESRCH);

    struct rusage ru;
    memset(&ru, 0xa5, sizeof ru);
    CHECK(__getrusage50(RUSAGE_SELF, &ru) == 0);
    CHECK(ru.ru_words[3] == 0 && ru.ru_words[7] == 0);  // the timevals' padding words
    CHECK(__getrusage50(-1, &ru) == 0);
    errno = 0;
    CHECK(__getrusage50(5, &ru) == -1 && errno == EINVAL);
    errno = 0;
    CHECK(__getrusage50(RUSAGE_SELF, BAD_USER_ADDRESS) == -1 && errno == EFAULT);
}

int main(int argc, char** argv, char** envp) {
    check_start(argc, argv, envp);
    check_unfilled_slots();
    check_time_calls();
    check_indirect();
    check_refusals();
    check_limits();
    printf("%d check(s) failed\n", failures);
    return failures;
}
