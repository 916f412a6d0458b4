// The program the spawn tests start (from a file the test kernel wrote):
// it checks what its first argument names about the state it was started
// in and ends with the result as its exit code, through the exit call
// itself (the runtime's exit would report for the spawning program).

#include "sorvik_user.h"

int open(const char* path, int flags, ...);
int read(int fd, void* buf, size_t n);
int fcntl(int fd, int cmd, ...);
int getpid_with_ppid(void);
int getpgrp(void);
int geteuid(void);
int getuid_with_euid(void);

#define F_GETFD 1
#define SIGINT 2
#define SYS_exit_call 1
#define SYS_sigaction_call 340

static int streq(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) a++, b++;
    return *a == *b;
}

__attribute__((noreturn)) static void leave(int code) {
    syscall(SYS_exit_call, code);
    for (;;) {
    }
}

// 0: fd 5 holds the data file from its start and fd 3 is closed.
static int check_fd5(void) {
    char buf[16] = {0};
    if (read(5, buf, 10) != 10) return 1;
    if (!streq(buf, "spawn-data")) return 2;
    if (fcntl(3, F_GETFD) != -1 || errno != EBADF) return 3;
    return 0;
}

// 0: SIGINT at its default action; 1: ignored; 2: anything else.
static int sigint_action(void) {
    uint32_t old[6] = {0xffffffffu};
    if (syscall(SYS_sigaction_call, SIGINT, (void*)0, old, (void*)0, 0) != 0) return 2;
    return old[0] == 0 ? 0 : old[0] == 1 ? 1 : 2;
}

int main(int argc, char** argv) {
    if (argc < 2) leave(90);
    const char* what = argv[1];
    if (streq(what, "exit")) leave(argc > 2 ? argv[2][0] - '0' : 0);
    if (streq(what, "args"))
        leave(argc == 3 && streq(argv[2], "two") && environ[0] != 0 && streq(environ[0], "SPAWN=1") &&
                      environ[1] == 0
                  ? 0
                  : 1);
    if (streq(what, "fd5")) leave(check_fd5());
    if (streq(what, "pgrp")) leave(getpgrp() == getpid_with_ppid() ? 0 : 1);
    if (streq(what, "sigint")) leave(sigint_action());
    if (streq(what, "ids")) leave(geteuid() == getuid_with_euid() ? 10 : 11);
    leave(91);
}
