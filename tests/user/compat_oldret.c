// Handlers installed by the old calls 46 and 291 carry no trampoline: one
// that returns normally lands in the trampoline exec mapped for this
// native process while the compatibility module is in, whose 295 puts the
// interrupted context and mask back.  Run through exec_run (a fork and an
// execve): exit status 0 when every check held.  With the argument
// "unload" (as the superuser) it also asks for the module's removal while
// its old-frame handler is installed: refused with EBUSY, and the handler
// still comes back.

#include "compat_user.h"
#include "sorvik_user.h"

int modctl(int cmd, void* arg);
#define MODCTL_UNLOAD 1

// The 12-byte action of release 1.3.
struct action13 {
    uint32_t handler;
    uint32_t mask;
    int32_t flags;
};

static volatile int handled;
static volatile int last_sig;
static void plain_handler(int sig) {
    last_sig = sig;
    handled++;
}

static sigset_t mask_now(void) {
    sigset_t m;
    sigprocmask(SIG_BLOCK, NULL, &m);
    return m;
}

static int same_mask(const sigset_t* a, const sigset_t* b) {
    for (int i = 0; i < 4; i++)
        if (a->__bits[i] != b->__bits[i]) return 0;
    return 1;
}

// Two deliveries in a row: the first return must have unblocked the
// signal again and left the caller's registers, or the second would be
// held or the caller would not see kill's 0.
static void deliver_twice(const char* how) {
    sigset_t hold;
    sigemptyset(&hold);
    sigaddset(&hold, SIGINT);
    sigprocmask(SIG_SETMASK, &hold, NULL);
    handled = 0;
    last_sig = 0;
    volatile uint32_t canary = 0x5eed1234u;
    const int r1 = kill(getpid(), SIGUSR2);
    const int after_one = handled;
    const sigset_t after = mask_now();
    const int r2 = kill(getpid(), SIGUSR2);
    printf("compat_oldret: %s: kill %d %d, handled %d then %d\n", how, r1, r2, after_one, handled);
    CHECK(r1 == 0 && r2 == 0);
    CHECK(after_one == 1 && handled == 2 && last_sig == SIGUSR2);
    CHECK(same_mask(&after, &hold));
    CHECK(canary == 0x5eed1234u);
    sigemptyset(&hold);
    sigprocmask(SIG_SETMASK, &hold, NULL);
}

static int same_str(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

int main(int argc, char** argv) {
    const struct action13 a13 = {(uint32_t)(uintptr_t)plain_handler, 0, 0};
    CHECK(compat_13_sigaction(SIGUSR2, &a13, NULL) == 0);
    deliver_twice("46");

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = plain_handler;
    CHECK(compat_16___sigaction14(SIGUSR2, &sa, NULL) == 0);
    deliver_twice("291");

    if (argc > 1 && same_str(argv[1], "unload")) {
        char name[] = "compat";
        errno = 0;
        const int r = modctl(MODCTL_UNLOAD, name);
        printf("compat_oldret: unload with an old-frame handler: %d, errno %d\n", r, errno);
        CHECK(r == -1 && errno == EBUSY);
        deliver_twice("291, after the refused unload");
    }
    return failures;
}
