// The test kernel's launcher of embedded user programs
// (kern/tests/user_launch.cpp).
#pragma once

#include <stddef.h>

#include <machine/frame.h>

#include "sys/kauth.h"
#include "sys/uio.h"

struct lwp;
struct proc;

// The test package's slots: reserved numbers no module fills.
#define USER_SYS_KTEST_WRITE 210
#define USER_SYS_KTEST_REPORT 422
#define USER_RESULT_MAX_ENOSYS 16
// Every program gets a private copy-on-write window onto an anonymous
// object's zero pages here.
#define USER_COW_WINDOW 0x20000000u
#define USER_COW_PAGES 16
// The group of /dev/clockctl (0660) in the test root.
#define USER_CLOCKCTL_GID 65

struct user_result {
    bool reported;            // the program reached its report
    int failures;             // what it reported
    int enosys[USER_RESULT_MAX_ENOSYS];  // the calls it found without a handler
    int nenosys;
    struct trapframe start;   // the registers it started with
    int status;               // its wait status
};

// Runs the ELF image as a process of its own (forked from the caller's)
// with arguments argv and environment envp (NULL-ended), until it exits;
// reaps it.  The hard clock runs meanwhile, at hz.  0, or an error when it
// could not be set up.  Board only.
int user_launch(const void* image, size_t size, const char* const* argv, const char* const* envp,
                struct user_result* result);
// The same with every user and group id of the process uid's (0: the
// superuser) in place of the ordinary test user's.
int user_launch_as(const void* image, size_t size, const char* const* argv, const char* const* envp, uid_t uid,
                   struct user_result* result);

// What fork needs of start-up beyond the test image's early steps (the
// signal, limit and lock caches, process 0's actions, the per-user counts,
// device-node permissions, exec and the ELF format, tracing); once.  Board
// only.
void user_fork_ready();
// Pid 1, init for the programs when the test image has none, taken once by
// the first child: a test that forks calls this first, after
// user_fork_ready and with the CPU and clock set up for switching, so
// that no test's reaped child takes pid 1.
void user_pid_one_ready();
// The device nodes of the test root (/dev/mem, /dev/null, ...), once there
// is a root; user_launch makes them.  Board only.
void user_dev_nodes();
// The process timers' pools (start-up's time_init), once: a second
// pool_init would corrupt the pool list.  Board only.
void user_timers_ready();

struct vnode;
// Creates (or truncates) path with len bytes of data.  With keep, the
// vnode stays open for writing, referenced and unlocked, in *keep (close
// with vn_close(vp, FREAD | FWRITE, ...)).  Board only.
int user_make_file(const char* path, const void* data, size_t len, uint32_t mode, struct vnode** keep = nullptr);

// A file's attributes and its first len bytes (at most its size) into buf.
struct vattr;
int user_read_file(const char* path, void* buf, size_t len, struct vattr* va);
// A file's size once its writer (a tracer's, say) has stopped adding to
// it: the same at two looks a tenth of a second apart; -1 when it cannot
// be read.  Board only.
off_t user_settled_size(const char* path);
// Prints size bytes of buf for the host's checks to take off the console:
// "# <tag>-begin <name> <size>", lines "# <tag> <hex>" of 64 bytes each,
// "# <tag>-end <name>".
void user_print_hex(const char* tag, const char* name, size_t size, const void* buf);

// A regular file at path holding the image [start, end), mode 0755, for
// programs to exec.
int user_write_program(const char* path, const char* start, const char* end);

// A scratch directory, open to everyone, made if need be, as the caller's
// current directory, which launched programs copy at fork; the old one
// (or the directory itself when there was none) for user_scratch_leave,
// which puts it back.  NULL when the directory cannot be had.
struct vnode* user_scratch_enter(const char* path);
void user_scratch_leave(struct vnode* old);

// Open-file objects with references (idle ones the file cache keeps are
// on the list too), to see that a run leaked none.
unsigned user_files_in_use();
