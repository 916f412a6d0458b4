// The usual signal names of the old-convention runtime, over the current
// calls as the board's own runtime has them: sigaction installs every
// handler with this runtime's trampoline (340), the others are the 14/50
// forms.  Calls the sorvik32 table has no entry for (sigqueueinfo, the
// message queues) are made all the same, with SIGSYS ignored for the
// moment, so that a program sees the table's ENOSYS and goes on.

#define SORVIK_SIG_CALLS 1
#include "ipc_user.h"
#include "sorvik_user.h"

int __sigaction14(int sig, const struct sigaction* act, struct sigaction* oact);

int sigaction(int sig, const struct sigaction* act, struct sigaction* oact) {
    return __sigaction_sigtramp(sig, act, oact, __sigtramp_siginfo, SIGTRAMP_VERSION);
}

int sigprocmask(int how, const sigset_t* set, sigset_t* oset) { return __sigprocmask14(how, set, oset); }

int sigpending(sigset_t* set) { return __sigpending14(set); }

int sigsuspend(const sigset_t* set) { return __sigsuspend14(set); }

int sigaltstack(const stack_t* ss, stack_t* oss) { return __sigaltstack14(ss, oss); }

// The kernel may write the time left back; the caller's record stays.
int sigtimedwait(const sigset_t* set, siginfo_t* info, const struct timespec* timeout) {
    if (timeout == NULL) return ____sigtimedwait50(set, info, NULL);
    struct timespec ts = *timeout;
    return ____sigtimedwait50(set, info, &ts);
}

int sigwaitinfo(const sigset_t* set, siginfo_t* info) { return ____sigtimedwait50(set, info, NULL); }

int raise(int sig) { return kill(getpid(), sig); }

// The table's empty entries (sys32.S), each a bare trap of its number.
int __sys32_absent245(int, const void*);
int __sys32_absent257(const char*, int, int, const void*);
int __sys32_absent258(int);
int __sys32_absent259(const char*);
int __sys32_absent260(int, void*);
int __sys32_absent261(int, const void*, void*);
int __sys32_absent262(int, const void*);
int __sys32_absent263(int, const char*, size_t, unsigned);
int __sys32_absent264(int, char*, size_t, unsigned*);
int __sys32_absent432(int, const char*, size_t, unsigned, const void*);
int __sys32_absent433(int, char*, size_t, unsigned*, const void*);

// SIGSYS ignored around one trap into an empty entry, then put back.
static struct sigaction sigsys_ignore(void) {
    struct sigaction ign, old;
    memset(&ign, 0, sizeof ign);
    memset(&old, 0, sizeof old);
    ign.sa_handler = SIG_IGN;
    __sigaction14(12 /* SIGSYS */, &ign, &old);
    return old;
}
static int sigsys_restore(const struct sigaction* old, int r) {
    const int e = errno;
    __sigaction14(12, old, NULL);
    errno = e;
    return r;
}
// A function's whole body: the trap with SIGSYS ignored.
#define ABSENT(call)                                 \
    const struct sigaction saved_ = sigsys_ignore(); \
    return sigsys_restore(&saved_, (call))

int sigqueueinfo(int pid, const siginfo_t* info) { ABSENT(__sys32_absent245(pid, info)); }
int mq_open(const char* name, int oflag, ...) {
    va_list ap;
    va_start(ap, oflag);
    const int mode = va_arg(ap, int);
    const void* attr = va_arg(ap, const void*);
    va_end(ap);
    ABSENT(__sys32_absent257(name, oflag, mode, attr));
}
int mq_close(int q) { ABSENT(__sys32_absent258(q)); }
int mq_unlink(const char* name) { ABSENT(__sys32_absent259(name)); }
int mq_getattr(int q, struct mq_attr* attr) { ABSENT(__sys32_absent260(q, attr)); }
int mq_setattr(int q, const struct mq_attr* attr, struct mq_attr* old) { ABSENT(__sys32_absent261(q, attr, old)); }
int mq_notify(int q, const struct sigevent* ev) { ABSENT(__sys32_absent262(q, ev)); }
int mq_send(int q, const char* msg, size_t len, unsigned prio) { ABSENT(__sys32_absent263(q, msg, len, prio)); }
int mq_receive(int q, char* msg, size_t len, unsigned* prio) { ABSENT(__sys32_absent264(q, msg, len, prio)); }
int __mq_timedsend50(int q, const char* msg, size_t len, unsigned prio, const struct timespec* ts) {
    ABSENT(__sys32_absent432(q, msg, len, prio, ts));
}
int __mq_timedreceive50(int q, char* msg, size_t len, unsigned* prio, const struct timespec* ts) {
    ABSENT(__sys32_absent433(q, msg, len, prio, ts));
}
