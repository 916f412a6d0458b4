// Rows of posix_spawn's errors, run in the program's scratch directory.
// The call reports its error as its value (rows_err turns it into the
// rows' -1 with errno).  ROW rows are portable and compared with the
// native run; ROW_BOARD rows check where this system deliberately differs
// from the native host (the reason is on each).

#include "rows.h"

#ifdef ROWS_NATIVE
#include <spawn.h>
#include <sys/resource.h>
extern char** environ;
typedef posix_spawn_file_actions_t rows_actions;
typedef pid_t rows_pid;
#define SPAWN_CALL(pid, path, fa, attr) posix_spawn((pid), (path), (fa), (attr), spawn_argv, environ)
#else
#include "spawn_user.h"
int open(const char* path, int flags, ...);
int close(int fd);
int write(int fd, const void* buf, size_t n);
typedef posix_spawn_file_actions_t rows_actions;
typedef int32_t rows_pid;
#define SPAWN_CALL(pid, path, fa, attr) SPAWN((pid), (path), (fa), (attr), spawn_argv, environ)
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_CREAT 0x200
#define O_TRUNC 0x400
#endif

static char* spawn_argv[] = {"spawned", 0};

// A file of the scratch directory with the given bytes and mode.
static int make_file(const char* name, const char* bytes, size_t n, unsigned mode) {
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return -1;
    const int ok = write(fd, bytes, n) == (int)n;
    close(fd);
    return ok ? 0 : -1;
}

static long r_missing(void) {
    rows_pid pid = -7;
    const int error = SPAWN_CALL(&pid, "no-such-program", (rows_actions*)0, 0);
    return pid == -7 ? rows_err(error) : 99;
}
static long r_missing_no_pid(void) { return rows_err(SPAWN_CALL(0, "no-such-program", (rows_actions*)0, 0)); }
static long r_empty_path(void) { return rows_err(SPAWN_CALL(0, "", (rows_actions*)0, 0)); }
static long r_missing_directory(void) {
    return rows_err(SPAWN_CALL(0, "no-such-dir/program", (rows_actions*)0, 0));
}
static long r_directory(void) { return rows_err(SPAWN_CALL(0, ".", (rows_actions*)0, 0)); }
static long r_not_executable(void) {
    if (make_file("plain", "plain\n", 6, 0644) != 0) return 98;
    return rows_err(SPAWN_CALL(0, "plain", (rows_actions*)0, 0));
}
static long r_unknown_format(void) {
    static const char junk[64] = {1, 2, 3, 4, 'j', 'u', 'n', 'k'};
    if (make_file("junk", junk, sizeof junk, 0755) != 0) return 98;
    return rows_err(SPAWN_CALL(0, "junk", (rows_actions*)0, 0));
}
// An open action's path longer than any path: refused before the program
// is looked for (here in the copy-in, natively by the child's open).
static long r_open_path_too_long(void) {
    static char path[5000];
    memset(path, 'a', sizeof path - 1);
    rows_actions fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 5, path, O_RDONLY, 0);
    const long r = rows_err(SPAWN_CALL(0, "no-such-program", &fa, 0));
    posix_spawn_file_actions_destroy(&fa);
    return r;
}

#ifndef ROWS_NATIVE
// A spawn with n close actions while the descriptor limit is 4.
static long spawn_with_closes(int n) {
    struct rlimit saved, rl;
    if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return 98;
    rl.rlim_cur = 4;
    rl.rlim_max = saved.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 98;
    rows_actions fa;
    posix_spawn_file_actions_init(&fa);
    for (int i = 0; i < n; i++) posix_spawn_file_actions_addclose(&fa, 30 + i);
    const long r = rows_err(SPAWN_CALL(0, "no-such-program", &fa, 0));
    (void)setrlimit(RLIMIT_NOFILE, &saved);
    return r;
}
// More file actions than twice the descriptor limit: the native host has
// no such bound.
static long r_too_many_actions(void) { return spawn_with_closes(9); }
// Exactly twice the limit passes that check and reaches the lookup.
static long r_twice_the_limit(void) { return spawn_with_closes(8); }
// Records the native library builds in the caller's own memory.
static long r_actions_fault(void) {
    return rows_err(posix_spawn(0, "no-such-program", (const struct posix_spawn_file_actions_uhdr*)16, 0,
                                spawn_argv, environ));
}
static long r_attributes_fault(void) {
    return rows_err(posix_spawn(0, "no-such-program", 0, (const posix_spawnattr_t*)16, spawn_argv, environ));
}
// The return-error flag (this system's own) changes nothing for an error
// found before any child exists.
static long r_return_error_missing(void) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_RETURNERROR);
    return rows_err(SPAWN_CALL(0, "no-such-program", (rows_actions*)0, &attr));
}
#endif

static const struct row rows[] = {
    ROW("a missing program, no pid written", r_missing, -1, ENOENT),
    ROW("a missing program without a pid pointer", r_missing_no_pid, -1, ENOENT),
    ROW("an empty path", r_empty_path, -1, ENOENT),
    ROW("a missing directory", r_missing_directory, -1, ENOENT),
    ROW("a directory", r_directory, -1, EACCES),
    ROW("a file without execute permission", r_not_executable, -1, EACCES),
    ROW("an executable of no known format", r_unknown_format, -1, ENOEXEC),
    ROW("an open action's path over any limit", r_open_path_too_long, -1, ENAMETOOLONG),
    // Board only: see each function.
    ROW_BOARD("more file actions than twice the descriptor limit", r_too_many_actions, -1, EINVAL),
    ROW_BOARD("twice the descriptor limit of file actions", r_twice_the_limit, -1, ENOENT),
    ROW_BOARD("a faulting file-action list", r_actions_fault, -1, EFAULT),
    ROW_BOARD("a faulting attribute record", r_attributes_fault, -1, EFAULT),
    ROW_BOARD("the return-error flag and a missing program", r_return_error_missing, -1, ENOENT),
};
ROWS_MAIN(rows)
