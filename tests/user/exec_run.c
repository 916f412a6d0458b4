// Runs a program through fork and execve: exec_run PATH ARG0 ARG1 ...
// execs PATH with the arguments ARG0 ... and a two-entry environment in a
// child, waits for it and reports failure unless it ended with status 0.
// Before that, the calls that must fail without replacing anything.

#include "sorvik_user.h"

int execve(const char* path, char* const* argv, char* const* envp);

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    static char* const envp[] = {"GREETING=hi", "EMPTY=", NULL};
    static const struct {
        const char* path;
        int argv_null;
        int error;
    } refused[] = {{"/exec-nonexistent", 0, ENOENT}, {"/", 0, EACCES}, {NULL, 1, EINVAL}};
    for (unsigned i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        errno = 0;
        const char* path = refused[i].path != NULL ? refused[i].path : argv[1];
        CHECK(execve(path, refused[i].argv_null ? NULL : argv + 2, envp) == -1);
        CHECK(errno == refused[i].error);
    }
    const int pid = fork();
    if (pid == 0) {
        execve(argv[1], argv + 2, envp);
        printf("exec_run: execve %s: error %d\n", argv[1], errno);
        exit(127);
    }
    int status = -1;
    CHECK(pid > 0);
    CHECK(__wait450(pid, &status, 0, NULL) == pid);
    printf("exec_run: %s ended with status 0x%x\n", argv[1], status);
    CHECK(status == 0);
    return failures;
}
