// posix_spawn from a program: the errors the parent gets (a missing file
// with the process counts given back, the descriptor limit, a failing
// file action with the return-error flag) and, through the spawned
// program's exit code, what the file actions and attributes did in the
// child.  argv[1]: the spawned program's path; "priv" as argv[2]: only
// the set-id checks, run as the superuser.

#include "spawn_user.h"

int open(const char* path, int flags, ...);
int close(int fd);
int write(int fd, const void* buf, size_t n);
int seteuid(int uid);
int geteuid(void);

#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_CREAT 0x200
#define O_TRUNC 0x400
#define RLIMIT_NPROC 7
#define SIGINT 2
#define SYS_sigaction_call 340
#define EXITED(code) ((code) << 8)

static const char* child;
static char* envp[] = {"SPAWN=1", 0};

// Spawns the child with what; its wait status, or -1000 - the error.
static int run(const char* what, const char* arg, const posix_spawn_file_actions_t* fa,
               const posix_spawnattr_t* attr) {
    char* argv[] = {"spawn-child", (char*)what, (char*)arg, 0};
    int32_t pid = -7;
    const int error = SPAWN(&pid, child, fa, attr, argv, envp);
    if (error != 0) {
        CHECK(pid == -7);
        return -1000 - error;
    }
    CHECK(pid > 0);
    int status = -1;
    CHECK(__wait450(pid, &status, 0, NULL) == pid);
    return status;
}

// The least process-count limit under which a fork still works: the
// user's count + 1.
static int proc_count_bound(void) {
    struct rlimit saved, rl;
    CHECK(getrlimit(RLIMIT_NPROC, &saved) == 0);
    int bound = -1;
    for (int n = 1; n <= 64 && bound < 0; n++) {
        rl.rlim_cur = (uint64_t)n;
        rl.rlim_max = saved.rlim_max;
        CHECK(setrlimit(RLIMIT_NPROC, &rl) == 0);
        const int pid = fork();
        if (pid == 0) syscall(1, 0);
        if (pid > 0) {
            int status;
            CHECK(__wait450(pid, &status, 0, NULL) == pid);
            bound = n;
        }
    }
    CHECK(setrlimit(RLIMIT_NPROC, &saved) == 0);
    return bound;
}

static void check_missing_file(void) {
    const int bound = proc_count_bound();
    CHECK(bound > 0);
    char* argv[] = {"nothing", 0};
    for (int i = 0; i < 8; i++) {
        int32_t pid = -7;
        CHECK(SPAWN(&pid, "/no/such/program", (posix_spawn_file_actions_t*)0, 0, argv, envp) == ENOENT);
        CHECK(pid == -7);
        CHECK(posix_spawn(0, "/no/such/program", 0, 0, argv, envp) == ENOENT);
    }
    // No process was made, and both counts came back.
    CHECK(__wait450(-1, NULL, 0x1, NULL) == -1 && errno == ECHILD);
    CHECK(proc_count_bound() == bound);
}

static void check_results_and_arguments(void) {
    CHECK(run("exit", "0", 0, 0) == EXITED(0));
    CHECK(run("exit", "3", 0, 0) == EXITED(3));
    CHECK(run("args", "two", 0, 0) == EXITED(0));
    // No pid asked for: the child still runs.
    char* argv[] = {"spawn-child", "exit", "4", 0};
    CHECK(posix_spawn(0, child, 0, 0, argv, envp) == 0);
    int status = -1;
    CHECK(__wait450(-1, &status, 0, NULL) > 0 && status == EXITED(4));
}

static void check_close_of_a_closed_descriptor(void) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addclose(&fa, 20);
    // The parent was let go before the action: the child exits 127.
    CHECK(run("exit", "0", &fa, 0) == EXITED(127));
    // With the return-error flag it waits and gets the action's error;
    // the child it never learnt the pid of has exited 127.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_RETURNERROR);
    CHECK(run("exit", "0", &fa, &attr) == -1000 - EBADF);
    int status = -1;
    CHECK(__wait450(-1, &status, 0, NULL) > 0 && status == EXITED(127));
    // The flag alone changes nothing for a spawn that works.
    CHECK(run("exit", "0", 0, &attr) == EXITED(0));
}

static void check_open_moves_to_its_descriptor(void) {
    int fd = open("spawn-data", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CHECK(fd >= 0);
    CHECK(write(fd, "spawn-data", 10) == 10);
    CHECK(close(fd) == 0);
    // 0-2 taken, 3 the lowest free: the open yields 3.
    int held[3], nheld = 0;
    for (;;) {
        fd = open("spawn-data", O_RDONLY);
        if (fd < 0 || fd >= 3) break;
        held[nheld++] = fd;
    }
    if (fd >= 0) CHECK(close(fd) == 0);
    CHECK(fd == 3);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 5, "spawn-data", O_RDONLY, 0);
    CHECK(run("fd5", 0, &fa, 0) == EXITED(0));
    // dup2 of the parent's descriptor does the same.
    fd = open("spawn-data", O_RDONLY);
    CHECK(fd == 3);
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, 3, 5);
    posix_spawn_file_actions_addclose(&fa, 3);
    CHECK(run("fd5", 0, &fa, 0) == EXITED(0));
    CHECK(close(fd) == 0);
    for (int i = 0; i < nheld; i++) CHECK(close(held[i]) == 0);
}

static void check_attributes(void) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    CHECK(run("pgrp", 0, 0, &attr) == EXITED(1));
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    CHECK(run("pgrp", 0, 0, &attr) == EXITED(0));

    // An ignored SIGINT stays ignored across the exec unless reset.
    uint32_t ign[6] = {1, 0, 0, 0, 0, 0}, old[6];
    CHECK(syscall(SYS_sigaction_call, SIGINT, ign, old, (void*)0, 0) == 0);
    posix_spawnattr_init(&attr);
    CHECK(run("sigint", 0, 0, &attr) == EXITED(1));
    struct spawn_sigset set;
    spawn_sigemptyset(&set);
    spawn_sigaddset(&set, SIGINT);
    posix_spawnattr_setsigdefault(&attr, &set);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    CHECK(run("sigint", 0, 0, &attr) == EXITED(0));
    CHECK(syscall(SYS_sigaction_call, SIGINT, old, (void*)0, (void*)0, 0) == 0);
}

static void check_action_count_limit(void) {
    struct rlimit saved, rl;
    CHECK(getrlimit(RLIMIT_NOFILE, &saved) == 0);
    rl.rlim_cur = 4;
    rl.rlim_max = saved.rlim_max;
    CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int i = 0; i < 9; i++) posix_spawn_file_actions_addclose(&fa, 30 + i);
    CHECK(run("exit", "0", &fa, 0) == -1000 - EINVAL);
    CHECK(setrlimit(RLIMIT_NOFILE, &saved) == 0);
}

// As the superuser acting as user 1000: the child keeps the effective id
// unless the ids are reset.
static void check_reset_ids(void) {
    // The superuser may take another effective id; when it cannot, the
    // check cannot run, which is a failure.
    if (seteuid(1000) != 0) {
        printf("reset ids: seteuid(1000) refused, errno %d\n", errno);
        CHECK(0);
        return;
    }
    CHECK(run("ids", 0, 0, 0) == EXITED(11));
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_RESETIDS);
    CHECK(run("ids", 0, 0, &attr) == EXITED(10));
    CHECK(seteuid(0) == 0);
}

int main(int argc, char** argv) {
    if (argc < 2) return 1;
    child = argv[1];
    if (argc > 2 && argv[2][0] == 'p') {
        check_reset_ids();
        return failures;
    }
    check_missing_file();
    check_results_and_arguments();
    check_close_of_a_closed_descriptor();
    check_open_moves_to_its_descriptor();
    check_attributes();
    check_action_count_limit();
    return failures;
}
