// The calls of earlier releases under their table names (kern/syscalls.master),
// for programs that compare an old number with its current call.  Their
// records differ from the current ones, so every record is passed as an
// untyped pointer: the caller lays out the old record itself.  The stubs
// come from sorvik_user_compat (compat_stubs.S, generated from the table);
// the generator's test holds each prototype to its row's argument words.

#ifndef SORVIK_COMPAT_USER_H
#define SORVIK_COMPAT_USER_H

#include "sorvik_user.h"

// File status, statistics, directories, handles, mounts and times.
int compat_50_mknod(const char* path, uint32_t mode, uint32_t dev);
int compat_20_getfsstat(void* buf, long size, int flags);
int compat_40_mount(const char* type, const char* path, int flags, void* data);
int compat_50_utimes(const char* path, const void* tv);
int compat_50_quotactl(const char* path, int cmd, int id, void* arg);
int compat_20_statfs(const char* path, void* buf);
int compat_20_fstatfs(int fd, void* buf);
int compat_30_getfh(const char* path, void* fh);
int compat_50_futimes(int fd, const void* tv);
int compat_30_getdents(int fd, void* buf, size_t count);
int compat_50_lutimes(const char* path, const void* tv);
int compat_30___stat13(const char* path, void* sb);
int compat_30___fstat13(int fd, void* sb);
int compat_30___lstat13(const char* path, void* sb);
int compat_30_fhopen(const void* fh, int flags);
int compat_30_fhstat(const void* fh, void* sb);
int compat_20_fhstatfs(const void* fh, void* buf);
int compat_30_fhstatvfs1(const void* fh, void* buf, int flags);
int compat_50___stat30(const char* path, void* sb);
int compat_50___fstat30(int fd, void* sb);
int compat_50___lstat30(const char* path, void* sb);
int compat_30___fhstat30(const void* fh, void* sb);
int compat_50___fhstat40(const void* fh, size_t fh_size, void* sb);

// Time, timers, waits, readiness, event queues and parks.
int compat_50_wait4(int pid, int* status, int options, void* rusage);
int compat_50_setitimer(int which, const void* itv, void* oitv);
int compat_50_getitimer(int which, void* itv);
int compat_50_select(int nd, void* in, void* ou, void* ex, const void* tv);
int compat_50_gettimeofday(void* tp, void* tzp);
int compat_50_getrusage(int who, void* rusage);
int compat_50_settimeofday(const void* tp, const void* tzp);
int compat_50_adjtime(const void* delta, void* olddelta);
int compat_50_clock_gettime(int clock_id, void* tp);
int compat_50_clock_settime(int clock_id, const void* tp);
int compat_50_clock_getres(int clock_id, void* tp);
int compat_50_timer_settime(int timerid, int flags, const void* value, void* ovalue);
int compat_50_timer_gettime(int timerid, void* value);
int compat_50_nanosleep(const void* rqtp, void* rmtp);
int compat_50___sigtimedwait(const void* set, void* info, const void* timeout);
int compat_50_mq_timedsend(int mqdes, const char* msg, size_t len, unsigned prio, const void* abs_timeout);
int compat_50_mq_timedreceive(int mqdes, char* msg, size_t len, unsigned* prio, const void* abs_timeout);
int compat_50__lwp_park(const void* ts, int unpark, const void* hint, const void* unparkhint);
int compat_50_kevent(int fd, const void* changes, size_t nchanges, void* events, size_t nevents,
                     const void* timeout);
int compat_50_pselect(int nd, void* in, void* ou, void* ex, const void* ts, const void* mask);
int compat_50_pollts(void* fds, unsigned nfds, const void* ts, const void* mask);
int compat_50___ntp_gettime30(void* ntvp);
int compat_50_aio_suspend(const void* const* list, int nent, const void* timeout);
int compat_60__lwp_park(const void* ts, int unpark, const void* hint, const void* unparkhint);

// Signals (the masks of 1.3 are one word, passed by value).
int compat_13_sigaction(int signum, const void* nsa, void* osa);
int compat_13_sigprocmask(int how, int mask);
int compat_13_sigpending(void);
int compat_13_sigaltstack(const void* nss, void* oss);
int compat_13_sigreturn(const void* sigcntxp);
int compat_13_sigsuspend(int mask);
int compat_16___sigaction14(int signum, const void* nsa, void* osa);
int compat_16___sigreturn14(const void* sigcntxp);

// System V IPC control.
int compat_14___semctl(int semid, int semnum, int cmd, void* arg);
int compat_14_msgctl(int msqid, int cmd, void* buf);
int compat_14_shmctl(int shmid, int cmd, void* buf);
int compat_50_____semctl13(int semid, int semnum, int cmd, void* arg);
int compat_50___msgctl13(int msqid, int cmd, void* buf);
int compat_50___shmctl13(int shmid, int cmd, void* buf);

// Sockets.
int compat_30_socket(int domain, int type, int protocol);

#endif
