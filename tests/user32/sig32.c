// The usual signal names of the old-convention runtime, over the current
// calls as the board's own runtime has them: sigaction installs every
// handler with this runtime's trampoline (340), the others are the 14/50
// forms.  Calls the sorvik32 table has no entry for (sigqueueinfo, the
// message queues) are made all the same, with SIGSYS ignored for the
// moment, so that a program sees the table's ENOSYS and goes on.

#define SORVIK_SIG_CALLS 1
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

// The table's empty entries (sys32.S), each a bare trap.
int __sys32_absent245(int, const void*);
int __sys32_absent257(const char*, int, int, const void*);
int __sys32_absent258(int);
int __sys32_absent259(const char*);
int __sys32_absent263(int, const char*, size_t, unsigned);
int __sys32_absent265(int, const char*, size_t, unsigned, const void*);
int __sys32_absent266(int, char*, size_t, unsigned*, const void*);

// SIGSYS ignored around one trap into an empty entry.
struct sigsys_off {
    struct sigaction old;
};
static void sigsys_ignore(struct sigsys_off* s) {
    struct sigaction ign;
    memset(&ign, 0, sizeof ign);
    ign.sa_handler = SIG_IGN;
    __sigaction14(12 /* SIGSYS */, &ign, &s->old);
}
static int sigsys_restore(struct sigsys_off* s, int r) {
    const int e = errno;
    __sigaction14(12, &s->old, NULL);
    errno = e;
    return r;
}

int sigqueueinfo(int pid, const siginfo_t* info) {
    struct sigsys_off s;
    sigsys_ignore(&s);
    return sigsys_restore(&s, __sys32_absent245(pid, info));
}

int mq_open(const char* name, int oflag, ...) {
    va_list ap;
    va_start(ap, oflag);
    const int mode = va_arg(ap, int);
    const void* attr = va_arg(ap, const void*);
    va_end(ap);
    struct sigsys_off s;
    sigsys_ignore(&s);
    return sigsys_restore(&s, __sys32_absent257(name, oflag, mode, attr));
}
int mq_close(int q) {
    struct sigsys_off s;
    sigsys_ignore(&s);
    return sigsys_restore(&s, __sys32_absent258(q));
}
int mq_unlink(const char* name) {
    struct sigsys_off s;
    sigsys_ignore(&s);
    return sigsys_restore(&s, __sys32_absent259(name));
}
int mq_send(int q, const char* msg, size_t len, unsigned prio) {
    struct sigsys_off s;
    sigsys_ignore(&s);
    return sigsys_restore(&s, __sys32_absent263(q, msg, len, prio));
}
int __mq_timedsend50(int q, const char* msg, size_t len, unsigned prio, const struct timespec* ts) {
    struct sigsys_off s;
    sigsys_ignore(&s);
    return sigsys_restore(&s, __sys32_absent265(q, msg, len, prio, ts));
}
int __mq_timedreceive50(int q, char* msg, size_t len, unsigned* prio, const struct timespec* ts) {
    struct sigsys_off s;
    sigsys_ignore(&s);
    return sigsys_restore(&s, __sys32_absent266(q, msg, len, prio, ts));
}
