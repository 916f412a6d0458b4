// Rows of execve that fail before anything of the caller is replaced, in
// the program's scratch directory: lookup and permission errors, a file
// no format takes, a bad path pointer.  Every row is portable.

#include "rows.h"

#ifdef ROWS_NATIVE
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#else
int open(const char* path, int flags, ...);
int close(int fd);
int write(int fd, const void* buf, size_t n);
int execve(const char* path, char* const* argv, char* const* envp);
#define O_WRONLY 0x1
#define O_CREAT 0x200
#define O_TRUNC 0x400
#endif

static char arg0[] = "x";
static char* const args[] = {arg0, NULL};
static char* const env[] = {NULL};

// A file holding bytes, with mode.
static int file(const char* name, const char* bytes, int mode) {
    int fd = open(name, O_CREAT | O_TRUNC | O_WRONLY, mode);
    if (fd < 0) return -1;
    int n = write(fd, bytes, strlen(bytes));
    close(fd);
    return n < 0 ? -1 : 0;
}

static long r_nonexistent(void) { return execve("exec-nonexistent", args, env); }
static long r_empty_path(void) { return execve("", args, env); }
static long r_directory(void) { return execve(".", args, env); }
static long r_not_executable(void) {
    if (file("exec-noexec", "JUNKJUNK\n", 0644) != 0) return -100;
    return execve("exec-noexec", args, env);
}
// The bytes of no format: looked at by every format (twice here) and
// refused.
static long r_no_format(void) {
    if (file("exec-junk", "JUNKJUNKJUNKJUNK\n", 0755) != 0) return -100;
    return execve("exec-junk", args, env);
}
static long r_empty_file(void) {
    if (file("exec-empty", "", 0755) != 0) return -100;
    return execve("exec-empty", args, env);
}
static long r_through_a_file(void) {
    if (file("exec-plain", "JUNK", 0755) != 0) return -100;
    return execve("exec-plain/x", args, env);
}
// GCC takes the deliberately bad path address for an overread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overread"
static long r_bad_path_pointer(void) { return execve((const char*)8, args, env); }
#pragma GCC diagnostic pop

static const struct row rows[] = {
    ROW("execve of a missing file", r_nonexistent, -1, ENOENT),
    ROW("execve of an empty path", r_empty_path, -1, ENOENT),
    ROW("execve of a directory", r_directory, -1, EACCES),
    ROW("execve of a file without execute permission", r_not_executable, -1, EACCES),
    ROW("execve of a file no format takes", r_no_format, -1, ENOEXEC),
    ROW("execve of an empty executable file", r_empty_file, -1, ENOEXEC),
    ROW("execve through a regular file", r_through_a_file, -1, ENOTDIR),
    ROW("execve with an unmapped path", r_bad_path_pointer, -1, EFAULT),
};

ROWS_MAIN(rows)
