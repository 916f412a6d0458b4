// A program for the accounting tests (kern/tests/kern_acct_board_test.cpp):
// each mode leaves a known trace in the accounting file as it exits, or
// checks what acct answers this process.  argv[1]:
//   "charged" forks a child that has the test charge it with run time,
//             block I/O and memory use (the board's clock barely moves
//             while a test runs, so burning time would show nothing) and
//             exits with status 3; waits for it (two records: the child's,
//             then this one's)
//   "fsize0"  exits with a file-size limit of 0
//   "quick"   exits at once
//   "denied"  acct(argv[2]) and acct(NULL) are EPERM (an ordinary user)
//   "errno"   acct(argv[2]) fails with the error number argv[3]
//   "on"      acct(argv[2]) succeeds;  "off": acct(NULL) succeeds

#include "sorvik_user.h"

int acct(const char* path);

#define RLIMIT_FSIZE 1
// The test's call (kern/tests/kern_acct_board_test.cpp).
#define CHARGE_CALL 8

static int number(const char* s) {
    int n = 0;
    while (*s >= '0' && *s <= '9') n = n * 10 + (*s++ - '0');
    return n;
}

static int streq(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

// The child has the test charge it with CHARGE_CALL (200 s of user
// time, 1 s of system time and some block I/O) and exits with status 3.
static void charged(void) {
    const int pid = fork();
    CHECK(pid >= 0);
    if (pid == 0) raw_exit(syscall(CHARGE_CALL) == 0 ? 3 : 4);
    int status = -1;
    CHECK(__wait450(pid, &status, 0, NULL) == pid);
    CHECK(status == 0x300);
}

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    const char* mode = argv[1];
    if (streq(mode, "charged")) {
        charged();
    } else if (streq(mode, "fsize0")) {
        const struct rlimit none = {0, 0};
        CHECK(setrlimit(RLIMIT_FSIZE, &none) == 0);
    } else if (streq(mode, "quick")) {
    } else if (streq(mode, "denied") && argc > 2) {
        errno = 0;
        CHECK(acct(argv[2]) == -1 && errno == EPERM);
        errno = 0;
        CHECK(acct(NULL) == -1 && errno == EPERM);
    } else if (streq(mode, "errno") && argc > 3) {
        errno = 0;
        const int r = acct(argv[2]);
        if (r != -1 || errno != number(argv[3])) printf("acct(%s): %d, errno %d\n", argv[2], r, errno);
        CHECK(r == -1 && errno == number(argv[3]));
    } else if (streq(mode, "on") && argc > 2) {
        CHECK(acct(argv[2]) == 0);
    } else if (streq(mode, "off")) {
        CHECK(acct(NULL) == 0);
    } else {
        return 1;
    }
    return failures;
}
