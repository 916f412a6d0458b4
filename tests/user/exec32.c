// The launcher of the old-convention tests: runs a program image in a
// child, its descriptors 1 and 2 on a pipe, and judges the run.
//
//   exec32 [-s STATUS] [-e ERRNO] [-o LINE]... [-i FILE] PATH ARG0 ARG1 ...
//
// Every line the child writes is printed ("exec32: | LINE").  The run
// passes when execve failed with ERRNO (-e), or else when the child ended
// with wait status STATUS (-s, default 0; a value under 0x80 with -k is a
// killing signal, core flag ignored) and wrote each -o LINE as a line.
// -i FILE opens FILE for reading as the child's descriptor 0.

#include "fs_user.h"
#include "sorvik_user.h"

int pipe2(int* fds, int flags);
int dup2(int from, int to);

static int number(const char* s) {
    int base = 10, v = 0;
    if (s[0] == '0' && s[1] == 'x') base = 16, s += 2;
    for (; *s != '\0'; s++) {
        const int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
        if (d < 0 || d >= base) return -1;
        v = v * base + d;
    }
    return v;
}

static int same(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return b[n] == '\0';
}

// The launched program's output, relayed line by line as it comes (a
// long run prints more than any buffer here holds).
static char out[4096];
static const char* lines[8];
static int nlines, exec_error, seen[8];

static void one_line(char* line, size_t n) {
    const char save = line[n];
    line[n] = '\0';
    printf("exec32: | %s\n", line);
    if (n > 20 && same(line, "exec32-execve-error ", 20)) exec_error = number(line + 20);
    for (int k = 0; k < nlines; k++)
        if (same(line, lines[k], n)) seen[k] = 1;
    line[n] = save;
}

// Relays the complete lines of out[0, len) and keeps the rest at its
// start (all of it when it is the last, or a line that fills the buffer);
// the length kept.
static size_t relay(size_t len, int all) {
    size_t start = 0;
    for (size_t i = 0; i < len; i++) {
        if (out[i] != '\n') continue;
        one_line(out + start, i - start);
        start = i + 1;
    }
    if (start < len && (all || (start == 0 && len == sizeof out - 1))) {
        one_line(out + start, len - start);
        start = len;
    }
    for (size_t i = start; i < len; i++) out[i - start] = out[i];
    return len - start;
}

int main(int argc, char** argv) {
    int status_want = 0, errno_want = 0, killed = 0;
    const char* input = NULL;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (argv[i][1] == 's') status_want = number(argv[i + 1]);
        else if (argv[i][1] == 'k') status_want = number(argv[i + 1]), killed = 1;
        else if (argv[i][1] == 'e') errno_want = number(argv[i + 1]);
        else if (argv[i][1] == 'o' && nlines < 8) lines[nlines++] = argv[i + 1];
        else if (argv[i][1] == 'i') input = argv[i + 1];
        else return 2;
    }
    if (i + 1 >= argc) return 2;
    const char* path = argv[i];
    // USER_OUT=1: the runtimes print to descriptor 1, the pipe.
    static char* const envp[] = {"GREETING=hi", "USER_OUT=1", NULL};
    int fds[2];
    CHECK(pipe2(fds, 0) == 0);
    const int pid = fork();
    if (pid == 0) {
        if (dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0) raw_exit(125);
        // The launched process starts with no descriptors: the pipe may
        // be 0 and 1 itself.
        if (fds[0] > 2) (void)close(fds[0]);
        if (fds[1] > 2) (void)close(fds[1]);
        if (input != NULL) {
            const int fd = open(input, 0);
            if (fd < 0 || (fd != 0 && dup2(fd, 0) < 0)) raw_exit(124);
            if (fd > 2) (void)close(fd);
        }
        execve(path, argv + i + 1, envp);
        char msg[48];
        const int n = snprintf(msg, sizeof msg, "exec32-execve-error %d\n", errno);
        (void)write(1, msg, (size_t)n);
        raw_exit(127);
    }
    CHECK(pid > 0);
    (void)close(fds[1]);
    size_t len = 0;
    for (;;) {
        const int n = read(fds[0], out + len, sizeof out - 1 - len);
        if (n < 0) printf("exec32: read: error %d\n", errno);
        if (n <= 0) break;
        len = relay(len + (size_t)n, 0);
    }
    (void)relay(len, 1);
    (void)close(fds[0]);
    int status = -1;
    CHECK(__wait450(pid, &status, 0, NULL) == pid);

    printf("exec32: %s: status 0x%x, execve error %d\n", path, status, exec_error);
    if (errno_want != 0) {
        CHECK(exec_error == errno_want);
    } else {
        CHECK(exec_error == 0);
        if (killed)
            CHECK((status & 0x7f) == status_want);
        else
            CHECK(status == status_want);
        for (int k = 0; k < nlines; k++) {
            if (!seen[k]) printf("exec32: no line \"%s\"\n", lines[k]);
            CHECK(seen[k]);
        }
    }
    return failures;
}
