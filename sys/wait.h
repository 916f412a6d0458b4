// Process exit and wait: the fork flags, the wait options and status
// word, and the calls of fork, exit and wait (kern/kern_fork.cpp,
// kern/kern_exit.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>
#include <machine/types.h>

struct lwp;
struct proc;
struct rusage;
struct ksiginfo;

// fork1's flags.
#define FORK_PPWAIT 0x01    // the parent waits for the child's exec or exit
#define FORK_SHAREVM 0x02
#define FORK_SHARECWD 0x04
#define FORK_SHAREFILES 0x08
#define FORK_SHARESIGS 0x10
#define FORK_NOWAIT 0x20    // the child's parent is initproc
#define FORK_CLEANFILES 0x40
#define FORK_SYSTEM 0x80

// __clone's flags word; the low 8 bits are the exit signal.
#define CLONE_CSIGNAL 0x000000ff
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_PID 0x00001000
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000

// Wait options.  The first four are a user's; the others the kernel's own
// (the host test build's C library has its own values).
#undef WNOHANG
#undef WUNTRACED
#undef WNOWAIT
#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WALTSIG 0x00000004
#define WALLSIG 0x00000008
#define WNOWAIT 0x00010000
#define WNOZOMBIE 0x00020000
#define WOPTSCHECKED 0x00040000
#define WAIT_USER_OPTIONS (WNOHANG | WUNTRACED | WALTSIG | WALLSIG)

// The status word: an exit is the code << 8 | the signal (0x80: a core
// was written); a stop the signal << 8 | 0x7f.
#undef W_EXITCODE
#undef W_STOPCODE
#undef WCOREFLAG
#define W_EXITCODE(ret, sig) (((ret) << 8) | (sig))
#define W_STOPCODE(sig) (((sig) << 8) | 0x7f)
#define WCOREFLAG 0x80
#define WSTOPPED_K 0x7f

#define SIGCHLD_NUM 20
#define SIGTRAP_NUM 5
#define NSIG_K 64

extern "C" {
// See kern/kern_fork.cpp.  0, EAGAIN or ENOMEM.
[[nodiscard]] int fork1(struct lwp* l1, int flags, int exitsig, void* stack, size_t stacksize,
                        void (*func)(void*), void* arg, register_t* retval, struct proc** rnewprocp);
// How often the "proc" table-full line may be logged, and when it was.
extern struct timeval fork_tfmrate;
extern struct timeval lasttfm;

// Ends l's process with status rv (a wait status word); entered with
// p_lock held.
[[noreturn]] void exit1(struct lwp* l, int rv);
// p_lock held: every other LWP of l's process exits, and l waits for them.
void exit_lwps(struct lwp* l);
// proc_lock held.
void proc_reparent(struct proc* child, struct proc* parent);
// The exit-signal record of zombie p.
void exit_psignal(struct proc* p, struct proc* pp, struct ksiginfo* ksi);
// *pid in: which children (>0 one, 0 the caller's group, -1 any, < -1
// group -pid); out: the reported child or 0.
[[nodiscard]] int do_sys_wait(int* pid, int* status, int options, struct rusage* ru);
}
