// Rows of the socket system calls.  ROW rows are portable and compared
// with the native run; ROW_BOARD rows check where this system deliberately
// differs from the native host (the reason is on each).

#include "rows.h"

#ifdef ROWS_NATIVE
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#else
#include "ipc_user.h"
#include "socket_user.h"
// The branch for this system includes no standard headers, so the calls and constants that the
// rows use are declared by hand. The values are this system's own and can differ from the native
// host's, which is why they stay inside this branch.
int pipe2(int* fildes, int flags);
int close(int fd);
int read(int fd, void* buf, size_t n);
int write(int fd, const void* buf, size_t n);
int fcntl(int fd, int cmd, ...);
int unlink(const char* path);
#define O_NONBLOCK 0x4
#define F_GETFD 1
#define F_GETFL 3
#define F_SETFL 4
#define FD_CLOEXEC 1
#define SIGPIPE 13
// NetBSD numbers its read filter 0, unlike the BSDs where EVFILT_READ is -1.
#define EVFILT_READ 0u
#define KEV_ADD 0x1u
#ifndef __ARM_EABI__
// The older convention's table has no multiple-message entries: their
// numbers reach its empty entry, which answers ENOSYS and sends SIGSYS
// (ignored here, so that the rows go on).
static int no_entry(int number, int s, void* m) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    // The default action of SIGSYS ends the process, so the signal has to be ignored before the
    // call is made. The setting is not undone, so it holds for the rows that follow as well.
    sa.sa_handler = SIG_IGN;
    sigaction(SIGSYS, &sa, NULL);
    // The result and errno go back to the row unchanged, where the older convention's expectation
    // of -1 with ENOSYS is compared.
    return syscall(number, s, m);
}
// The unused arguments are dropped because the call is answered by its number alone. The wrapper
// keeps the real call's signature, so the rows below compile the same under both conventions.
int recvmmsg(int s, struct mmsghdr* mmsg, unsigned vlen, unsigned flags, struct timespec* timeout) {
    (void)vlen, (void)flags, (void)timeout;
    return no_entry(SYS_recvmmsg, s, mmsg);
}
int sendmmsg(int s, struct mmsghdr* mmsg, unsigned vlen, unsigned flags) {
    (void)vlen, (void)flags;
    return no_entry(SYS_sendmmsg, s, mmsg);
}
#endif
#endif

// The runtime has no string routines beyond memset and memcpy.
static size_t str_len(const char* s) {
    // The count leaves out the terminator, so callers that copy or send a whole C string add 1.
    // The pointer must not be null.
    size_t n = 0;
    while (s[n] != 0) n++;
    return n;
}
// Returns 1 for equal and 0 for different, the opposite sense of memcmp. With n = 0 the answer is
// 1.
static int same_bytes(const void* a, const void* b, size_t n) {
    const unsigned char *p = a, *q = b;
    for (size_t i = 0; i < n; i++)
        if (p[i] != q[i]) return 0;
    return 1;
}
// The lengths are compared first, so the byte comparison stays inside both strings. Both must be
// terminated, which is why callers clear an address structure before a call fills it.
static int same_str(const char* a, const char* b) { return str_len(a) == str_len(b) && same_bytes(a, b, str_len(a)); }

// A descriptor that is not open, hidden from the compiler's checks.
static volatile int bad_fd = 999;

// f[0] is the read end and f[1] the write end, both blocking and without close-on-exec.
static int a_pipe(int* f) { return pipe2(f, 0); }

// ---- a descriptor that is not open ----

static long r_recvmsg_badf(void) {
    struct msghdr m;
    // A cleared header has no name, no iovecs and no control data, so nothing in it can fail
    // before or instead of the descriptor. The other message rows of this group clear their
    // headers for the same reason.
    memset(&m, 0, sizeof m);
    return recvmsg(bad_fd, &m, 0);
}
static long r_sendmsg_badf(void) {
    struct msghdr m;
    memset(&m, 0, sizeof m);
    return sendmsg(bad_fd, &m, 0);
}
static long r_recvfrom_badf(void) {
    char c;
    return recvfrom(bad_fd, &c, 1, 0, NULL, NULL);
}
static long r_sendto_badf(void) { return sendto(bad_fd, "x", 1, 0, NULL, 0); }
static long r_accept_badf(void) { return accept(bad_fd, NULL, NULL); }
static long r_getpeername_badf(void) {
    struct sockaddr sa;
    // The length is read as well as written by the call, so it must start as the size of the
    // buffer.
    socklen_t len = sizeof sa;
    return getpeername(bad_fd, &sa, &len);
}
static long r_getsockname_badf(void) {
    struct sockaddr sa;
    socklen_t len = sizeof sa;
    return getsockname(bad_fd, &sa, &len);
}
static long r_connect_badf(void) {
    struct sockaddr sa;
    // The address is complete and readable and has a sensible length, which leaves the descriptor
    // as the one thing wrong. Compare r_connect_256, where the length is refused before the
    // descriptor is looked at.
    memset(&sa, 0, sizeof sa);
    sa.sa_family = 1;
    return connect(bad_fd, &sa, sizeof sa);
}
static long r_bind_badf(void) {
    struct sockaddr sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_family = 1;
    return bind(bad_fd, &sa, sizeof sa);
}
static long r_setsockopt_badf(void) {
    // Value and size are both acceptable here, so the expected error is EBADF. r_setsockopt_2049
    // uses the same descriptor with an oversized value and expects EINVAL, and the two together
    // fix the order of the checks.
    int v = 4096;
    return setsockopt(bad_fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
}
static long r_getsockopt_badf(void) {
    int v;
    socklen_t len = sizeof v;
    return getsockopt(bad_fd, SOL_SOCKET, SO_TYPE, &v, &len);
}
static long r_listen_badf(void) { return listen(bad_fd, 5); }
static long r_shutdown_badf(void) { return shutdown(bad_fd, SHUT_RDWR); }
static long r_sendmmsg_badf(void) {
    struct mmsghdr m;
    memset(&m, 0, sizeof m);
    // One message is offered. In the older convention this goes through no_entry, so the row
    // carries a second expected errno, ENOSYS instead of EBADF.
    return sendmmsg(bad_fd, &m, 1, 0);
}
static long r_recvmmsg_badf(void) {
    struct mmsghdr m;
    memset(&m, 0, sizeof m);
    // The null time-out matters: with an unreadable one the expected error changes to EFAULT, as
    // r_recvmmsg_bad_timeout checks.
    return recvmmsg(bad_fd, &m, 1, 0, NULL);
}

// ---- a descriptor that is not a socket ----

// The call on the read end of a fresh pipe.
static long on_pipe(long (*call)(int fd)) {
    int f[2];
    // -2 marks a failed setup and cannot be mistaken for the -1 of the call being tested. The
    // other rows use distinct negative numbers in the same way, so a failing row tells which step
    // stopped it.
    if (a_pipe(f) != 0) return -2;
    const long r = call(f[0]);
    // Both closes can change errno, and the row compares it, so it is saved straight after the
    // call and put back last.
    const int e = errno;
    close(f[0]);
    close(f[1]);
    errno = e;
    return r;
}
// The c_ functions take the descriptor as an argument so that on_pipe can pass them its pipe.
// Their other arguments are valid, so ENOTSOCK can come from nothing but the kind of descriptor.
static long c_listen(int fd) { return listen(fd, 1); }
static long c_accept(int fd) { return accept(fd, NULL, NULL); }
static long c_shutdown(int fd) { return shutdown(fd, SHUT_RDWR); }
static long c_getsockname(int fd) {
    struct sockaddr sa;
    socklen_t len = sizeof sa;
    return getsockname(fd, &sa, &len);
}
static long c_getpeername(int fd) {
    struct sockaddr sa;
    socklen_t len = sizeof sa;
    return getpeername(fd, &sa, &len);
}
static long c_bind(int fd) {
    struct sockaddr sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_family = 1;
    return bind(fd, &sa, sizeof sa);
}
static long c_connect(int fd) {
    struct sockaddr sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_family = 1;
    return connect(fd, &sa, sizeof sa);
}
static long c_getsockopt(int fd) {
    int v;
    socklen_t len = sizeof v;
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &len);
}
static long c_setsockopt(int fd) {
    int v = 4096;
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
}
// The descriptor is the read end of the pipe, which could not be written either. Expecting
// ENOTSOCK means that the socket check has to come before any check of the access mode.
static long c_sendto(int fd) { return sendto(fd, "x", 1, 0, NULL, 0); }
static long c_recvfrom(int fd) {
    char c;
    // The pipe is empty and its write end is still open, so a system that treated this as an
    // ordinary read would wait here instead of answering ENOTSOCK.
    return recvfrom(fd, &c, 1, 0, NULL, NULL);
}
static long c_sendmsg(int fd) {
    struct msghdr m;
    memset(&m, 0, sizeof m);
    return sendmsg(fd, &m, 0);
}
static long c_recvmsg(int fd) {
    struct msghdr m;
    memset(&m, 0, sizeof m);
    return recvmsg(fd, &m, 0);
}
static long r_listen_pipe(void) { return on_pipe(c_listen); }
static long r_accept_pipe(void) { return on_pipe(c_accept); }
static long r_shutdown_pipe(void) { return on_pipe(c_shutdown); }
static long r_getsockname_pipe(void) { return on_pipe(c_getsockname); }
static long r_getpeername_pipe(void) { return on_pipe(c_getpeername); }
static long r_bind_pipe(void) { return on_pipe(c_bind); }
static long r_connect_pipe(void) { return on_pipe(c_connect); }
static long r_getsockopt_pipe(void) { return on_pipe(c_getsockopt); }
static long r_setsockopt_pipe(void) { return on_pipe(c_setsockopt); }
static long r_sendto_pipe(void) { return on_pipe(c_sendto); }
static long r_recvfrom_pipe(void) { return on_pipe(c_recvfrom); }
static long r_sendmsg_pipe(void) { return on_pipe(c_sendmsg); }
static long r_recvmsg_pipe(void) { return on_pipe(c_recvmsg); }

// ---- local-domain sockets ----

// Close-on-exec (100), non-blocking (10) and a working pair (1) of a
// socketpair of the type and flags, for each end: two three-digit groups.
static long pair_flags(int type, int flags) {
    // Each turn of the loop moves the earlier end up by three decimal digits and adds its own
    // group. With SOCK_CLOEXEC each group is 100 + 1, giving 101 and then 101 * 1000 + 101 =
    // 101101. Without flags the result is 1001, since the leading zeros of the first group vanish.
    int sv[2];
    // The flags travel in the type argument, so they are set as the two descriptors are created
    // and no fcntl is needed.
    if (socketpair(AF_LOCAL, type | flags, 0, sv) != 0) return -1;
    long r = 0;
    char c = 0;
    // The byte is queued before the read starts, so the read finds it even when the pair is
    // non-blocking and would otherwise answer EAGAIN.
    if (write(sv[0], "p", 1) != 1 || read(sv[1], &c, 1) != 1 || c != 'p') r = -1000000;
    for (int i = 0; i < 2; i++)
        r = r * 1000 + ((fcntl(sv[i], F_GETFD) & FD_CLOEXEC) != 0) * 100 +
            ((fcntl(sv[i], F_GETFL) & O_NONBLOCK) != 0) * 10 + 1;
    close(sv[0]);
    close(sv[1]);
    return r;
}
static long r_pair_stream(void) { return pair_flags(SOCK_STREAM, 0); }
static long r_pair_dgram(void) { return pair_flags(SOCK_DGRAM, 0); }
static long r_pair_seqpacket(void) { return pair_flags(SOCK_SEQPACKET, 0); }
static long r_pair_stream_cloexec(void) { return pair_flags(SOCK_STREAM, SOCK_CLOEXEC); }
static long r_pair_dgram_nonblock(void) { return pair_flags(SOCK_DGRAM, SOCK_NONBLOCK); }
static long r_pair_seqpacket_both(void) { return pair_flags(SOCK_SEQPACKET, SOCK_CLOEXEC | SOCK_NONBLOCK); }
static long r_pair_bad_array(void) {
    // The volatile pointer keeps the compiler from seeing a constant bad address. The array is
    // where the call writes the two new descriptor numbers, so the fault happens on the way out
    // and must be reported as EFAULT.
    int* volatile bad = (int*)8;
    return socketpair(AF_LOCAL, SOCK_STREAM, 0, bad);
}

// A count and not a flag, so that a signal sent twice would show as 12 where the row expects 11.
// The tests set it to 0 just before the write that they watch.
static int sigpipes;
// Catching the signal lets the interrupted send return with EPIPE. The default action would end
// the whole test program.
static void on_sigpipe(int sig) {
    (void)sig;
    sigpipes++;
}
// A write on a stream whose peer closed: the result, then the SIGPIPEs
// seen (caught), as r * 10 + signals with r = 1 for EPIPE.
static long epipe(int pairflags, int sendflags) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigpipe;
    // The handler is in place before the pair exists, and the earlier action is kept in old so
    // that it can be restored at the end.
    if (sigaction(SIGPIPE, &sa, &old) != 0) return -2;
    int sv[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM | pairflags, 0, sv) != 0) return -3;
    // With its peer gone, sv[0] has nobody to deliver to, which is what produces both the EPIPE
    // and the signal.
    close(sv[1]);
    sigpipes = 0;
    const long r = sendto(sv[0], "x", 1, sendflags, NULL, 0);
    // Saved before close and sigaction, either of which may change errno.
    const int e = errno;
    close(sv[0]);
    sigaction(SIGPIPE, &old, NULL);
    // EPIPE with one signal gives 11, and EPIPE without a signal gives 10. A send that succeeded,
    // or failed with another error, loses the 10 and leaves the signal count alone.
    return (r == -1 && e == EPIPE) * 10 + sigpipes;
}
static long r_epipe_sigpipe(void) { return epipe(0, 0); }
static long r_epipe_nosignal(void) { return epipe(0, MSG_NOSIGNAL); }
#ifndef ROWS_NATIVE
static long r_epipe_nosigpipe_flag(void) { return epipe(SOCK_NOSIGPIPE, 0); }
// This repeats the steps of epipe because the option has to be set between creating the pair and
// closing the peer. It uses write, which has no flags argument, so the missing signal can be due
// to the option alone.
static long r_epipe_nosigpipe_option(void) {
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_sigpipe;
    if (sigaction(SIGPIPE, &sa, &old) != 0) return -2;
    int sv[2], on = 1;
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) != 0) return -3;
    // The option is set on the end that will write, since that is the end whose owner would get
    // the signal.
    if (setsockopt(sv[0], SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return -4;
    close(sv[1]);
    sigpipes = 0;
    const long r = write(sv[0], "x", 1);
    const int e = errno;
    close(sv[0]);
    sigaction(SIGPIPE, &old, NULL);
    return (r == -1 && e == EPIPE) * 10 + sigpipes;
}
// The flag must not disturb the others: the expected 1001 is the same as for a pair made with no
// flags.
static long r_pair_nosigpipe_flag(void) { return pair_flags(SOCK_STREAM, SOCK_NOSIGPIPE); }
#endif

static long r_shutdown_write_reads_eof(void) {
    int sv[2];
    char buf[4];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) != 0) return -2;
    if (write(sv[0], "ab", 2) != 2) return -3;
    // Only the sending side of sv[0] is shut. The two bytes already queued must still reach the
    // peer.
    if (shutdown(sv[0], SHUT_WR) != 0) return -4;
    const long first = read(sv[1], buf, sizeof buf);
    // The second read must return 0. Without the shutdown it would wait, because sv[0] is still
    // open. The result is 2 * 10 + 0 = 20, and a failing second read would give 19.
    const long second = read(sv[1], buf, sizeof buf);
    close(sv[0]);
    close(sv[1]);
    return first * 10 + second;
}
static long r_shutdown_bad_how(void) {
    int sv[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) != 0) return -2;
    // 7 is none of the three directions SHUT_RD, SHUT_WR and SHUT_RDWR. The pair is connected, so
    // the direction is the one thing to refuse.
    const long r = shutdown(sv[0], 7);
    const int e = errno;
    close(sv[0]);
    close(sv[1]);
    errno = e;
    return r;
}
static long r_write_after_shutdown(void) {
    int sv[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) != 0) return -2;
    if (shutdown(sv[0], SHUT_WR) != 0) return -3;
    // The peer is still open, so the EPIPE comes from the shutdown and not from a closed
    // connection. MSG_NOSIGNAL is needed because no SIGPIPE handler is installed in this row.
    const long r = sendto(sv[0], "x", 1, MSG_NOSIGNAL, NULL, 0);
    const int e = errno;
    close(sv[0]);
    close(sv[1]);
    errno = e;
    return r;
}

// A datagram of 10 bytes read 3 at a time: the count, and MSG_TRUNC.
static long r_dgram_trunc(void) {
    int sv[2];
    char buf[3];
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) != 0) return -2;
    // A datagram keeps its boundary: the 10 bytes are one message, and the receive below takes 3
    // of them and discards the other 7.
    if (write(sv[0], "0123456789", 10) != 10) return -3;
    struct iovec iov = {buf, sizeof buf};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    // recvmsg is used because it reports the truncation in msg_flags, where read could return the
    // count alone. The result is 3 * 10 + 1 = 31.
    const long n = recvmsg(sv[1], &m, 0);
    close(sv[0]);
    close(sv[1]);
    return n * 10 + ((m.msg_flags & MSG_TRUNC) != 0);
}
// Peeked, then read: the same datagram both times, then nothing left.
static long r_dgram_peek(void) {
    int sv[2];
    char a[8], b[8];
    // The pair is non-blocking so that the last receive, on an empty queue, answers EAGAIN instead
    // of waiting.
    if (socketpair(AF_LOCAL, SOCK_DGRAM | SOCK_NONBLOCK, 0, sv) != 0) return -2;
    if (write(sv[0], "abc", 3) != 3 || write(sv[0], "de", 2) != 2) return -3;
    // The peek must leave the datagram in the queue. The four receives then return 3, 3, 2 and -1.
    // Had the peek taken the first datagram, the second receive would return 2. The result is 3 *
    // 10 + 3 = 33.
    const long p = recvfrom(sv[1], a, sizeof a, MSG_PEEK, NULL, NULL);
    const long r = recvfrom(sv[1], b, sizeof b, 0, NULL, NULL);
    const long r2 = recvfrom(sv[1], b, sizeof b, 0, NULL, NULL);
    const long r3 = recvfrom(sv[1], b, sizeof b, 0, NULL, NULL);
    const int e = errno;
    close(sv[0]);
    close(sv[1]);
    if (!same_bytes(a, "abc", 3) || r2 != 2 || r3 != -1 || e != EAGAIN) return -4;
    return p * 10 + r;
}

// Both datagrams queued before the call: it waits for none after the first.
static long r_recvmmsg_waitforone(void) {
    int sv[2];
    char bufs[4][8];
    struct iovec iov[4];
    struct mmsghdr mm[4];
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) != 0) return -2;
    if (write(sv[0], "one", 3) != 3 || write(sv[0], "three", 5) != 5) return -3;
    // Clearing the headers also sets the msg_len fields to 0. When the call is refused in the
    // older convention, the result is therefore -1 * 100 + 0 + 0 = -100, which that row expects.
    memset(mm, 0, sizeof mm);
    for (int i = 0; i < 4; i++) {
        iov[i].iov_base = bufs[i];
        iov[i].iov_len = sizeof bufs[i];
        // Each message gets an iovec and a buffer of its own, so the two datagrams do not
        // overwrite each other.
        mm[i].msg_hdr.msg_iov = &iov[i];
        mm[i].msg_hdr.msg_iovlen = 1;
    }
    // There is room for four messages but two are queued, and the socket is blocking with its peer
    // still open. Without MSG_WAITFORONE the call would wait for a third. The result is 2 * 100 +
    // 3 * 10 + 5 = 235.
    const long n = recvmmsg(sv[1], mm, 4, MSG_WAITFORONE, NULL);
    close(sv[0]);
    close(sv[1]);
    return n * 100 + mm[0].msg_len * 10 + mm[1].msg_len;
}

// 1025 empty messages on a stream: the count is capped at 1024.
static long r_sendmmsg_1025(void) {
    int sv[2];
    // The array is static because 1025 headers are a lot to put on a stack. It is cleared on
    // entry, so the row does not depend on earlier contents.
    static struct mmsghdr mm[1025];
    static char byte;
    // A length of 0 puts no bytes in the stream, so the send buffer cannot fill up and make the
    // blocking send wait, although nobody reads. One iovec can serve all the messages because
    // sending does not change it.
    struct iovec iov = {&byte, 0};
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) != 0) return -2;
    memset(mm, 0, sizeof mm);
    for (int i = 0; i < 1025; i++) {
        mm[i].msg_hdr.msg_iov = &iov;
        mm[i].msg_hdr.msg_iovlen = 1;
    }
    // The count above the cap is cut and not refused: 1024 is returned, and the caller would have
    // to send the last message itself.
    const long n = sendmmsg(sv[0], mm, 1025, 0);
    close(sv[0]);
    close(sv[1]);
    return n;
}
static long r_sendmsg_1025_iovecs(void) {
    int sv[2];
    static struct iovec iov[1025];
    static char byte;
    // Each iovec holds one byte, so the whole message is just 1025 bytes. The EMSGSIZE is then due
    // to the number of iovecs, one above 1024, and not to the amount of data.
    for (int i = 0; i < 1025; i++) {
        iov[i].iov_base = &byte;
        iov[i].iov_len = 1;
    }
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) != 0) return -2;
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = iov;
    m.msg_iovlen = 1025;
    const long r = sendmsg(sv[0], &m, 0);
    const int e = errno;
    close(sv[0]);
    close(sv[1]);
    errno = e;
    return r;
}
static long r_sendto_256_address(void) {
    int sv[2];
    static char addr[256];
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) != 0) return -2;
    addr[1] = AF_LOCAL;
    // 256 is one more than a one-byte address length can hold, such as the sun_len that local_addr
    // fills in. The whole array is readable, so the length is what gets refused, with EINVAL and
    // not EFAULT.
    const long r = sendto(sv[0], "x", 1, 0, (const struct sockaddr*)addr, 256);
    const int e = errno;
    close(sv[0]);
    close(sv[1]);
    errno = e;
    return r;
}
#ifndef ROWS_NATIVE
// Picks one of three sizes that must be refused: 0 sends a 15-byte control buffer, 1 sends one of
// 4097 bytes, and 2 sets an option with a 2049-byte value. These run on a working pair, so the
// descriptor cannot be the cause of the error.
static long limit_on_pair(int what) {
    int sv[2];
    // Larger than the biggest size tried, 4097, so a refusal comes from the size and not from
    // unreadable memory.
    static unsigned char buf[4200];
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) != 0) return -2;
    struct iovec iov = {buf, 1};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    long r;
    if (what == 0) {
        m.msg_control = buf;
        m.msg_controllen = 15;
        r = sendmsg(sv[0], &m, 0);
    } else if (what == 1) {
        m.msg_control = buf;
        m.msg_controllen = 4097;
        r = sendmsg(sv[0], &m, 0);
    } else {
        r = setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, buf, 2049);
    }
    const int e = errno;
    close(sv[0]);
    close(sv[1]);
    errno = e;
    return r;
}
static long r_control_15(void) { return limit_on_pair(0); }
static long r_control_4097(void) { return limit_on_pair(1); }
static long r_option_2049(void) { return limit_on_pair(2); }
// Rights for two descriptors into room for the header only: nothing
// copied, MSG_CTRUNC, and the descriptors closed in the receiver (the
// next pipe gets the lowest numbers again).
static long r_rights_truncated_are_closed(void) {
    int sv[2], p[2], q[2];
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) != 0) return -2;
    if (pipe2(p, 0) != 0) return -3;
    // Room for two descriptors of 4 bytes each, with the padding that CMSG_SPACE adds after the
    // data.
    unsigned char ctl[CMSG_SPACE(8)];
    memset(ctl, 0, sizeof ctl);
    struct cmsghdr* c = (struct cmsghdr*)ctl;
    c->cmsg_len = CMSG_LEN(8);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(c), p, 8);
    char byte = 'r';
    struct iovec iov = {&byte, 1};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    if (sendmsg(sv[0], &m, 0) != 1) return -4;
    // The message in the queue keeps the pipe's ends alive, so the sender's copies can go. Closing
    // them frees the two numbers in p, and the check with the second pipe depends on those being
    // the lowest free ones.
    close(p[0]);
    close(p[1]);
    // Room for the header and one descriptor, whichever the header's size.
    unsigned char room[CMSG_LEN(4)];
    // The fill pattern shows whether anything was copied out: the first byte must still be 0xee
    // after the receive.
    memset(room, 0xee, sizeof room);
    m.msg_control = room;
    m.msg_controllen = sizeof room;
    // The header is the one used for sending. Its control fields are set again for the receive,
    // and the flags cleared, so that what is read afterwards was put there by recvmsg.
    m.msg_flags = 0;
    if (recvmsg(sv[1], &m, 0) != 1) return -5;
    // A new pipe takes the lowest free numbers. If the receive had left a descriptor of the cut
    // message open, q would not match p and the last digit would be 0. All three conditions
    // together give 100 + 10 + 1 = 111.
    if (pipe2(q, 0) != 0) return -6;
    const long r = (m.msg_controllen == 0) * 100 + ((m.msg_flags & MSG_CTRUNC) != 0) * 10 +
                   (room[0] == 0xee && q[0] == p[0] && q[1] == p[1]);
    close(q[0]);
    close(q[1]);
    close(sv[0]);
    close(sv[1]);
    return r;
}
#endif

// ---- control messages and rights ----

// A datagram of one byte with a rights message for n descriptors (at most
// 64), and its control length set to len when that is not 0: sendmsg's
// result.
static long send_rights(int s, const int* fds, int n, socklen_t len) {
    // The alignment lets a cmsghdr be laid over the bytes. The array is static and shared by the
    // calls, and it is cleared each time so that no descriptor number of an earlier message stays
    // behind.
    static unsigned char ctl[CMSG_SPACE(64 * sizeof(int))] __attribute__((aligned(8)));
    memset(ctl, 0, sizeof ctl);
    struct cmsghdr* c = (struct cmsghdr*)ctl;
    // cmsg_len counts the header and the data without the padding after it, while the control
    // length of the whole message, set below, uses CMSG_SPACE and includes that padding.
    c->cmsg_len = CMSG_LEN(n * sizeof(int));
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(c), fds, n * sizeof(int));
    // One byte of ordinary data goes with the rights, so a result of 1 means success to the
    // callers.
    char byte = 'r';
    struct iovec iov = {&byte, 1};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    // A len other than 0 overrides the true size while the message itself stays well formed.
    // r_control_len_8 uses this to announce 8 bytes. The descriptors in fds remain open in the
    // sender, and callers close them.
    m.msg_controllen = len != 0 ? len : CMSG_SPACE(n * sizeof(int));
    return sendmsg(s, &m, 0);
}
// One byte and the control data into room of len bytes: recvmsg's result,
// the header's control length and flags in *m.
static long recv_control(int s, struct msghdr* m, void* room, socklen_t len) {
    // The byte and the iovec are static because *m still points at them after the return. A later
    // call reuses both, so the data byte of one receive does not outlast the next.
    static char byte;
    static struct iovec iov;
    iov.iov_base = &byte;
    iov.iov_len = 1;
    // The caller's header is wiped first, so its fields need no setup. The control length goes in
    // as the size of the room and comes back as the length used.
    memset(m, 0, sizeof *m);
    m->msg_iov = &iov;
    m->msg_iovlen = 1;
    m->msg_control = room;
    m->msg_controllen = len;
    return recvmsg(s, m, 0);
}
// A pipe's read end r and a descriptor w that should write into it: 1
// when a byte written to w is read from r.
static int writes_into(int w, int r) {
    char c = 0;
    // The conditions stop at the first failure, so a failed write does not lead to a read that
    // would wait on an empty pipe. The byte is taken out again, which leaves the pipe empty for
    // the next call.
    return write(w, "w", 1) == 1 && read(r, &c, 1) == 1 && c == 'w';
}
// The ends of a pipe passed as rights arrive whole: the control length and
// the message's are one header and two descriptors, the level and type
// kept, no MSG_CTRUNC, and the received ends are a working pipe (11111).
static long r_rights_whole(void) {
    int sv[2], p[2];
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) != 0) return -2;
    if (a_pipe(p) != 0) return -3;
    if (send_rights(sv[0], p, 2, 0) != 1) return -4;
    // After this the pipe lives on in the queued message alone, so the final check passes only if
    // the received descriptors really refer to it.
    close(p[0]);
    close(p[1]);
    unsigned char room[CMSG_SPACE(2 * sizeof(int))] __attribute__((aligned(8)));
    memset(room, 0, sizeof room);
    struct msghdr m;
    if (recv_control(sv[1], &m, room, sizeof room) != 1) return -5;
    const struct cmsghdr* c = (const struct cmsghdr*)room;
    int got[2];
    // The numbers are copied out of the byte buffer and not read through an int pointer. They are
    // new descriptors of the receiver, in the order sent: the read end, then the write end.
    memcpy(got, CMSG_DATA(c), sizeof got);
    // The control length is compared with CMSG_LEN and not CMSG_SPACE: the padding after the last
    // message is not counted. Each condition has its own decimal digit, so a result such as 11101
    // would point at MSG_CTRUNC.
    const long r = (m.msg_controllen == CMSG_LEN(2 * sizeof(int))) * 10000 +
                   (c->cmsg_len == CMSG_LEN(2 * sizeof(int))) * 1000 +
                   (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) * 100 +
                   ((m.msg_flags & MSG_CTRUNC) == 0) * 10 + writes_into(got[1], got[0]);
    close(got[0]);
    close(got[1]);
    close(sv[0]);
    close(sv[1]);
    return r;
}
// Rights for 56 descriptors (more than a control mbuf holds inline once
// laid out as the kernel's messages): how many arrive and write into the
// pipe, and 1000 more when the control length is the whole message.
static long r_rights_56(void) {
    int sv[2], p[2], fds[56];
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) != 0) return -2;
    if (a_pipe(p) != 0) return -3;
    // All 56 rights are for the same write end, so one read end is enough to test each received
    // copy.
    for (int i = 0; i < 56; i++) fds[i] = p[1];
    if (send_rights(sv[0], fds, 56, 0) != 1) return -4;
    close(p[1]);
    static unsigned char room[CMSG_SPACE(56 * sizeof(int))] __attribute__((aligned(8)));
    memset(room, 0, sizeof room);
    struct msghdr m;
    if (recv_control(sv[1], &m, room, sizeof room) != 1) return -5;
    const struct cmsghdr* c = (const struct cmsghdr*)room;
    long r = (m.msg_controllen == CMSG_LEN(56 * sizeof(int))) * 1000;
    // The number of descriptors follows from the message length: 224 bytes of data divided by 4 is
    // 56. The comparison first keeps the unsigned subtraction from wrapping when no message was
    // written and the cleared cmsg_len is still 0.
    const int n = c->cmsg_len >= CMSG_LEN(0) ? (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int)) : 0;
    for (int i = 0; i < n && i < 56; i++) {
        int fd;
        memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        // Each copy is tested and closed before the next. With all 56 working and the control
        // length exact, the result is 1000 + 56 = 1056.
        r += writes_into(fd, p[0]);
        close(fd);
    }
    close(p[0]);
    close(sv[0]);
    close(sv[1]);
    return r;
}
// A control message whose length is one byte short of its own header.
static long r_control_len_short(void) {
    int sv[2], p[2];
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) != 0) return -2;
    if (a_pipe(p) != 0) return -3;
    static unsigned char ctl[CMSG_SPACE(sizeof(int))] __attribute__((aligned(8)));
    memset(ctl, 0, sizeof ctl);
    struct cmsghdr* c = (struct cmsghdr*)ctl;
    // Only the inner length is wrong. The control length of the whole message below is the true
    // size of the buffer, and the descriptor is valid, so EINVAL must come from the check of
    // cmsg_len against the header.
    c->cmsg_len = CMSG_LEN(0) - 1;
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(c), p, sizeof(int));
    char byte = 'r';
    struct iovec iov = {&byte, 1};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof ctl;
    const long r = sendmsg(sv[0], &m, 0);
    const int e = errno;
    close(p[0]);
    close(p[1]);
    close(sv[0]);
    close(sv[1]);
    errno = e;
    return r;
}
#ifndef ROWS_NATIVE
int geteuid(void);
// With LOCAL_CREDS on the receiver, one descriptor's rights and the
// sender's credentials arrive as two messages, the second where the
// first's space ends: rights of one descriptor that works (10), then the
// credentials message with the caller's effective user (1); 1000 more when the
// control length ends after the credentials.
static long r_rights_then_creds(void) {
    int sv[2], p[2], on = 1;
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) != 0) return -2;
    // The option goes on the receiving end and is set before the send, so that the queued datagram
    // already carries the sender's credentials.
    if (setsockopt(sv[1], 0, LOCAL_CREDS, &on, sizeof on) != 0) return -3;
    if (a_pipe(p) != 0) return -4;
    // Only the write end is passed. The read end stays here to test the received copy.
    if (send_rights(sv[0], &p[1], 1, 0) != 1) return -5;
    close(p[1]);
    unsigned char room[256] __attribute__((aligned(8)));
    memset(room, 0, sizeof room);
    struct msghdr m;
    if (recv_control(sv[1], &m, room, sizeof room) != 1) return -6;
    const struct cmsghdr* c = (const struct cmsghdr*)room;
    long r = 0;
    // fd is filled in only when the first message is exactly one descriptor's rights. Otherwise
    // the tens digit stays 0 and nothing is closed.
    int fd = -1;
    if (c->cmsg_len == CMSG_LEN(sizeof(int)) && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        memcpy(&fd, CMSG_DATA(c), sizeof fd);
        r += 10 * writes_into(fd, p[0]);
        close(fd);
    }
    // The second header starts at the padded end of the first message, CMSG_SPACE, not at
    // CMSG_LEN. The room was cleared, so if no second message arrived its level and type are 0 and
    // the check below fails.
    const struct cmsghdr* d = (const struct cmsghdr*)(room + CMSG_SPACE(sizeof(int)));
    uint32_t cred[6];
    // Six words reach as far as the first group: word 1 is the effective user and word 4 the group
    // count. The data is 20 bytes and 4 for each group, with space for at least one: 24 bytes for
    // no groups or one, 32 for three.
    memcpy(cred, CMSG_DATA(d), sizeof cred);
    // uid, euid, gid, egid, group count, groups
    const uint32_t clen = CMSG_LEN(20 + 4 * (cred[4] > 0 ? cred[4] : 1));
    if (d->cmsg_level == SOL_SOCKET && d->cmsg_type == SCM_CREDS && d->cmsg_len == clen && cred[1] == (uint32_t)geteuid())
        r += 1;
    // The total is the padded first message and the unpadded second one. With everything in place
    // the result is 1000 + 10 + 1 = 1011.
    if (m.msg_controllen == CMSG_SPACE(sizeof(int)) + clen && (m.msg_flags & MSG_CTRUNC) == 0) r += 1000;
    close(p[0]);
    close(sv[0]);
    close(sv[1]);
    return r;
}
// The same with room for the rights and only the credentials' header:
// the rights delivered and their descriptor kept open (10), the
// credentials' header there (1), MSG_CTRUNC (100), and the control length
// all the room (1000).
static long r_rights_then_cut_creds(void) {
    int sv[2], p[2], on = 1;
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) != 0) return -2;
    if (setsockopt(sv[1], 0, LOCAL_CREDS, &on, sizeof on) != 0) return -3;
    if (a_pipe(p) != 0) return -4;
    if (send_rights(sv[0], &p[1], 1, 0) != 1) return -5;
    close(p[1]);
    // The room ends exactly after the second header, so the credentials have no space at all,
    // while the rights before them fit whole.
    unsigned char room[CMSG_SPACE(sizeof(int)) + CMSG_LEN(0)] __attribute__((aligned(8)));
    memset(room, 0, sizeof room);
    struct msghdr m;
    if (recv_control(sv[1], &m, room, sizeof room) != 1) return -6;
    const struct cmsghdr* c = (const struct cmsghdr*)room;
    long r = 0;
    if (c->cmsg_len == CMSG_LEN(sizeof(int)) && c->cmsg_type == SCM_RIGHTS) {
        int fd;
        memcpy(&fd, CMSG_DATA(c), sizeof fd);
        // The descriptor was delivered before the cut, so it has to stay open and usable. Compare
        // r_rights_truncated_are_closed, where the cut falls inside the rights and the descriptors
        // are closed.
        r += 10 * writes_into(fd, p[0]);
        close(fd);
    }
    const struct cmsghdr* d = (const struct cmsghdr*)(room + CMSG_SPACE(sizeof(int)));
    // Only the header's fields are read here. The credentials' data would lie beyond the end of
    // room.
    r += d->cmsg_level == SOL_SOCKET && d->cmsg_type == SCM_CREDS;
    // Here the control length must equal the whole room, since the cut message fills what is left
    // of it. The digits add up to 1000 + 100 + 10 + 1 = 1111.
    r += ((m.msg_flags & MSG_CTRUNC) != 0) * 100 + (m.msg_controllen == sizeof room) * 1000;
    close(p[0]);
    close(sv[0]);
    close(sv[1]);
    return r;
}
// A control length below the older convention's 12-byte header: that
// convention sends no control data at all (the byte arrives, 10, with no
// control data, 1), the kernel's own refuses it.
static long r_control_len_8(void) {
    int sv[2], p[2];
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) != 0) return -2;
    if (a_pipe(p) != 0) return -3;
    // The message is correct for one descriptor, but its announced length is 8, too short for a
    // header in either convention.
    long r = send_rights(sv[0], p, 1, 8);
    // The receive is tried only when the send succeeded. After a refused send nothing is queued,
    // and the blocking receive would wait. The refused case keeps r = -1 and returns the errno of
    // the send or of the last call that set it.
    if (r == 1) {
        unsigned char room[CMSG_SPACE(sizeof(int))] __attribute__((aligned(8)));
        struct msghdr m;
        r = (recv_control(sv[1], &m, room, sizeof room) == 1) * 10 + (m.msg_controllen == 0);
    }
    const int e = errno;
    close(p[0]);
    close(p[1]);
    close(sv[0]);
    close(sv[1]);
    errno = e;
    return r;
}
#endif

static void local_addr(struct sockaddr_un* sun, socklen_t* len, const char* path) {
    // Clearing the structure keeps the bytes after the path at 0. The path and its terminator must
    // fit in sun_path.
    memset(sun, 0, sizeof *sun);
    sun->sun_family = AF_LOCAL;
    memcpy(sun->sun_path, path, str_len(path) + 1);
    *len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + str_len(path) + 1);
#ifndef ROWS_NATIVE
    // On this system the address carries its own length in one byte. Its value matches *len: for
    // "sock.a" that is the offset of sun_path plus 6 characters and the terminator.
    sun->sun_len = (uint8_t)*len;
#endif
}
// A listener at path; -1 on failure.
static int listener(const char* path, int nonblock) {
    struct sockaddr_un sun;
    socklen_t len;
    local_addr(&sun, &len, path);
    // A name left by an earlier run would make bind fail, since binding creates the name and does
    // not replace it. The result is ignored because the name is normally absent.
    unlink(path);
    const int s = socket(AF_LOCAL, SOCK_STREAM | (nonblock ? SOCK_NONBLOCK : 0), 0);
    if (s < 0) return -1;
    // The queue of 4 is enough for the rows, which have at most two connections waiting. On
    // success the caller owns the descriptor and also has to unlink the path, because close leaves
    // the name behind.
    if (bind(s, (struct sockaddr*)&sun, len) != 0 || listen(s, 4) != 0) {
        close(s);
        return -1;
    }
    return s;
}
static int client_of(const char* path) {
    struct sockaddr_un sun;
    socklen_t len;
    local_addr(&sun, &len, path);
    const int c = socket(AF_LOCAL, SOCK_STREAM, 0);
    if (c < 0) return -1;
    // A local stream connect completes once the connection is in the listener's queue, without
    // waiting for an accept. That lets one thread connect first and accept afterwards, as the rows
    // below do.
    if (connect(c, (struct sockaddr*)&sun, len) != 0) {
        close(c);
        return -1;
    }
    return c;
}
static long r_accept_empty_nonblocking(void) {
    const int s = listener("sock.a", 1);
    if (s < 0) return -2;
    // Nothing has connected, so a blocking listener would wait here for good. The non-blocking one
    // must answer EAGAIN.
    const long r = accept(s, NULL, NULL);
    const int e = errno;
    close(s);
    unlink("sock.a");
    errno = e;
    return r;
}
// The peer's and the socket's own names, compared by path (1 each).
static long r_names_of_a_connection(void) {
    const int s = listener("sock.b", 0);
    if (s < 0) return -2;
    const int c = client_of("sock.b");
    if (c < 0) return -3;
    const int a = accept(s, NULL, NULL);
    if (a < 0) return -4;
    struct sockaddr_un sun;
    socklen_t len = sizeof sun;
    long r = 0;
    memset(&sun, 0, sizeof sun);
    // The client was not bound, and its peer is the listener's name, so the path must be the one
    // the listener was bound to.
    if (getpeername(c, (struct sockaddr*)&sun, &len) == 0 && same_str(sun.sun_path, "sock.b")) r += 10;
    // The previous call stored the real address length in len, so it is set back to the full size
    // before the next one.
    len = sizeof sun;
    memset(&sun, 0, sizeof sun);
    // The accepted socket takes its own name from the listener, so both checks look for the same
    // path and add up to 11.
    if (getsockname(a, (struct sockaddr*)&sun, &len) == 0 && same_str(sun.sun_path, "sock.b")) r += 1;
    close(a);
    close(c);
    close(s);
    unlink("sock.b");
    return r;
}
// A datagram sent by sendto from a socket bound at "sock.f1" to one bound
// at "sock.f2", received with its sender's address by recvfrom (0) or
// recvmsg (1): the byte (100), the sender's path (10) and the address
// length as bound (1).
static long sender_named(int by_msg) {
    struct sockaddr_un a, b, from;
    socklen_t alen, blen, fromlen = sizeof from;
    local_addr(&a, &alen, "sock.f1");
    local_addr(&b, &blen, "sock.f2");
    unlink("sock.f1");
    unlink("sock.f2");
    const int s1 = socket(AF_LOCAL, SOCK_DGRAM, 0), s2 = socket(AF_LOCAL, SOCK_DGRAM, 0);
    if (s1 < 0 || s2 < 0) return -2;
    // The sender is bound too, because an unbound socket would have no path to report to the
    // receiver.
    if (bind(s1, (struct sockaddr*)&a, alen) != 0 || bind(s2, (struct sockaddr*)&b, blen) != 0) return -3;
    if (sendto(s1, "n", 1, 0, (struct sockaddr*)&b, blen) != 1) return -4;
    // Cleared so that the path is terminated whatever length the kernel stores, as same_str needs.
    memset(&from, 0, sizeof from);
    char c = 0;
    long n;
    if (by_msg) {
        struct iovec iov = {&c, 1};
        struct msghdr m;
        memset(&m, 0, sizeof m);
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        n = recvmsg(s2, &m, 0);
        // recvmsg returns the address length in the header. Copying it to fromlen lets both ways
        // of receiving be judged by the same expression at the end.
        fromlen = m.msg_namelen;
    } else {
        n = recvfrom(s2, &c, 1, 0, (struct sockaddr*)&from, &fromlen);
    }
    close(s1);
    close(s2);
    unlink("sock.f1");
    unlink("sock.f2");
    // The length must be the one given to bind, including the terminator, and not the size of the
    // whole structure. All three conditions give 111.
    return (n == 1 && c == 'n') * 100 + same_str(from.sun_path, "sock.f1") * 10 + (fromlen == alen);
}
static long r_recvfrom_sender(void) { return sender_named(0); }
static long r_recvmsg_sender(void) { return sender_named(1); }
static long r_getpeername_unconnected(void) {
    const int s = socket(AF_LOCAL, SOCK_STREAM, 0);
    if (s < 0) return -2;
    struct sockaddr_un sun;
    socklen_t len = sizeof sun;
    // The socket is valid and the buffer large enough, so the missing connection is the one reason
    // to fail, with ENOTCONN.
    const long r = getpeername(s, (struct sockaddr*)&sun, &len);
    const int e = errno;
    close(s);
    errno = e;
    return r;
}
#ifndef ROWS_NATIVE
// The accepted descriptor's non-blocking flag after accept (1) and after
// paccept without SOCK_NONBLOCK (0), on a non-blocking listener: 10.
static long r_accept_inherits_nonblock(void) {
    const int s = listener("sock.c", 1);
    if (s < 0) return -2;
    // Two connections are queued up front, one for each way of accepting, so that neither call
    // finds an empty queue.
    const int c1 = client_of("sock.c"), c2 = client_of("sock.c");
    if (c1 < 0 || c2 < 0) return -3;
    const int a1 = accept(s, NULL, NULL);
    // The flags argument is 0, so the new descriptor must be blocking although its listener is
    // not. The first digit comes from accept and the second from paccept, giving 1 * 10 + 0 = 10.
    const int a2 = paccept(s, NULL, NULL, NULL, 0);
    if (a1 < 0 || a2 < 0) return -4;
    const long r = ((fcntl(a1, F_GETFL) & O_NONBLOCK) != 0) * 10 + ((fcntl(a2, F_GETFL) & O_NONBLOCK) != 0);
    close(a1);
    close(a2);
    close(c1);
    close(c2);
    close(s);
    unlink("sock.c");
    return r;
}
static long r_paccept_flags(void) {
    const int s = listener("sock.d", 0);
    if (s < 0) return -2;
    const int c = client_of("sock.d");
    if (c < 0) return -3;
    // The listener is a blocking one here, so both flags on the new descriptor must come from this
    // argument and cannot have been inherited.
    const int a = paccept(s, NULL, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (a < 0) return -4;
    const long r = ((fcntl(a, F_GETFD) & FD_CLOEXEC) != 0) * 10 + ((fcntl(a, F_GETFL) & O_NONBLOCK) != 0);
    close(a);
    close(c);
    close(s);
    unlink("sock.d");
    return r;
}
static long r_paccept_empty_nonblocking(void) {
    const int s = listener("sock.e", 1);
    if (s < 0) return -2;
    // The flags argument describes the new descriptor, not the waiting. The call must return
    // EAGAIN because the listener is non-blocking, even though 0 is passed.
    const long r = paccept(s, NULL, NULL, NULL, 0);
    const int e = errno;
    close(s);
    unlink("sock.e");
    errno = e;
    return r;
}
// The read filter's count on a stream with 5 bytes queued.
static long r_kevent_read_count(void) {
    int sv[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) != 0) return -2;
    if (write(sv[0], "hello", 5) != 5) return -3;
    const int kq = kqueue();
    if (kq < 0) return -4;
    struct kevent ch, ev;
    memset(&ch, 0, sizeof ch);
    ch.ident = (uint32_t)sv[1];
    ch.filter = EVFILT_READ;
    ch.flags = KEV_ADD;
    // A time-out of zero makes the call look once and return, so a filter that is not ready yields
    // 0 events instead of a wait.
    struct timespec zero = {0};
    // One call both registers the filter and collects its event. The bytes were written before, so
    // the filter is ready as soon as it is added.
    const int n = __kevent50(kq, &ch, 1, &ev, 1, &zero);
    close(kq);
    close(sv[0]);
    close(sv[1]);
    if (n != 1) return -5;
    return (long)ev.data;
}
// The read filter on a listener reports the complete queue: ready with one
// connection waiting, its count as the data.
static long r_kevent_listener(void) {
    const int s = listener("sock.k", 1);
    if (s < 0) return -2;
    const int kq = kqueue();
    struct kevent ch, ev;
    memset(&ch, 0, sizeof ch);
    ch.ident = (uint32_t)s;
    ch.filter = EVFILT_READ;
    ch.flags = KEV_ADD;
    struct timespec zero = {0};
    const int before = __kevent50(kq, &ch, 1, &ev, 1, &zero);
    const int c = client_of("sock.k");
    // No change list is passed: the filter registered by the first call is still in the queue and
    // must notice the new connection by itself. Expected are before = 0, after = 1 and a count of
    // 1, giving 0 + 10 + 1 = 11.
    const int after = __kevent50(kq, NULL, 0, &ev, 1, &zero);
    close(c);
    close(kq);
    close(s);
    unlink("sock.k");
    return before * 100 + after * 10 + (after == 1 ? (long)ev.data : 0);
}
// With NOTE_LOWAT the read filter waits for that many bytes.
static long r_kevent_lowat(void) {
    int sv[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) != 0) return -2;
    const int kq = kqueue();
    struct kevent ch, ev;
    memset(&ch, 0, sizeof ch);
    ch.ident = (uint32_t)sv[1];
    ch.filter = EVFILT_READ;
    ch.flags = KEV_ADD;
    ch.fflags = 0x1;  // NOTE_LOWAT
    // The threshold is passed in the data field when the filter is added. The same field of a
    // returned event holds the number of bytes ready.
    ch.data = 4;
    struct timespec zero = {0};
    long r = 0;
    // The first look sees 2 bytes, below the threshold, and must give 0. The second sees 4 and
    // must give 1. A filter that ignored the threshold would make the result 11 instead of 1.
    if (write(sv[0], "ab", 2) == 2) r += 10 * __kevent50(kq, &ch, 1, &ev, 1, &zero);
    if (write(sv[0], "cd", 2) == 2) r += __kevent50(kq, NULL, 0, &ev, 1, &zero);
    close(kq);
    close(sv[0]);
    close(sv[1]);
    return r;
}
// kern.mbuf as a user program reads it: the mbuf and cluster sizes, and
// the 540-byte statistics record.
static long r_kern_mbuf(void) {
    int name[3] = {1 /* CTL_KERN */, 39 /* KERN_MBUF */, 1 /* MBUF_MSIZE */};
    int v = 0;
    size_t len = sizeof v;
    long r = 0;
    if (__sysctl(name, 3, &v, &len, NULL, 0) == 0 && v == 256) r += 100;
    name[2] = 2;  // MBUF_MCLBYTES
    // __sysctl stores the size it returned in len, so len is set again before each request.
    len = sizeof v;
    if (__sysctl(name, 3, &v, &len, NULL, 0) == 0 && v == 2048) r += 10;
    name[2] = 6;  // MBUF_STATS
    static char stats[1024];
    // The buffer is larger than the record, so the returned len shows the record's real size and
    // not a size cut to fit.
    len = sizeof stats;
    if (__sysctl(name, 3, stats, &len, NULL, 0) == 0 && len == 540) r += 1;
    return r;
}
// A linger time above 65535 seconds.
static long r_linger_65536(void) {
    const int s = socket(AF_LOCAL, SOCK_STREAM, 0);
    // The two words are the switch and the time in seconds. 65536 is the first value that does not
    // fit in 16 bits, and the refusal is EDOM, not EINVAL.
    const int32_t lg[2] = {1, 65536};
    const long r = setsockopt(s, SOL_SOCKET, 0x0080 /* SO_LINGER */, lg, sizeof lg);
    const int e = errno;
    close(s);
    errno = e;
    return r;
}
// A receive buffer of 0 bytes.
static long r_rcvbuf_0(void) {
    const int s = socket(AF_LOCAL, SOCK_STREAM, 0);
    const int zero = 0;
    const long r = setsockopt(s, SOL_SOCKET, 0x1002 /* SO_RCVBUF */, &zero, sizeof zero);
    const int e = errno;
    close(s);
    errno = e;
    return r;
}
// A datagram with an address on a connected datagram socket.
static long r_sendto_connected_dgram(void) {
    int sv[2];
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, sv) != 0) return -2;
    struct sockaddr_un sun;
    socklen_t len;
    local_addr(&sun, &len, "sock.d");
    // socketpair has already connected sv[0]. No socket is bound to the name at this point, so
    // EISCONN also shows that the connection is checked before the name is looked up.
    const long r = sendto(sv[0], "x", 1, 0, &sun, len);
    const int e = errno;
    close(sv[0]);
    close(sv[1]);
    errno = e;
    return r;
}
#endif
// Nothing to read: writable only; after the peer writes: readable too.
static long r_poll_pair(void) {
    int sv[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) != 0) return -2;
    struct pollfd p = {sv[1], POLLIN | POLLOUT, 0};
    // The time-out of 0 makes poll report the present state without waiting.
    const int n1 = poll(&p, 1, 0);
    const long first = p.revents;
    if (write(sv[0], "x", 1) != 1) return -3;
    p.revents = 0;
    const int n2 = poll(&p, 1, 0);
    close(sv[0]);
    close(sv[1]);
    // The first poll returns 1 with POLLOUT, whose value is 4, giving 1000 + 400. The second
    // returns 1 with both events, giving 10 + 1, so the row expects 1411.
    return n1 * 1000 + first * 100 + n2 * 10 + (p.revents == (POLLIN | POLLOUT));
}

// ---- accept filters and lent send pages ----

#ifndef ROWS_NATIVE
#define SO_ACCEPT_FILTER 0x1000
#define SO_RCVBUF 0x1002
// The layout the kernel reads for SO_ACCEPT_FILTER: 16 bytes of name and 240 of argument. The size
// is asserted below because set_filter passes it as the option's length.
struct accept_filter_arg {
    char af_name[16];
    char af_arg[240];
};
_Static_assert(sizeof(struct accept_filter_arg) == 256, "accept filter option");
static int set_filter(int s, const char* name) {
    struct accept_filter_arg afa;
    memset(&afa, 0, sizeof afa);
    // The name and its terminator must fit in 16 bytes. The argument stays zero, since the filters
    // used here are set without one.
    memcpy(afa.af_name, name, str_len(name) + 1);
    return setsockopt(s, SOL_SOCKET, SO_ACCEPT_FILTER, &afa, sizeof afa);
}
static long r_accf_not_listening(void) {
    const int s = socket(AF_LOCAL, SOCK_STREAM, 0);
    if (s < 0) return -2;
    // The filter's name is one that other rows set successfully, so the refusal is due to the
    // missing listen.
    const long r = set_filter(s, "dataready");
    const int e = errno;
    close(s);
    errno = e;
    return r;
}
// A second filter is refused while one is set; removing it with an empty
// option makes room again.
static long r_accf_second_filter(void) {
    const int s = listener("sock.f", 0);
    if (s < 0) return -2;
    // -3 stays as the result if the first filter could not be set, in which case the refusal of a
    // second one would prove nothing.
    long r = -3;
    if (set_filter(s, "dataready") == 0) {
        const int second = set_filter(s, "httpready");
        // Kept before the next calls, because the refusal must be EINVAL and they may change
        // errno.
        const int e = errno;
        r = (second == -1 && e == EINVAL) * 100 + (setsockopt(s, SOL_SOCKET, SO_ACCEPT_FILTER, NULL, 0) == 0) * 10 +
            (set_filter(s, "httpready") == 0);
    }
    close(s);
    unlink("sock.f");
    return r;
}
static long r_accf_unknown(void) {
    const int s = listener("sock.g", 0);
    if (s < 0) return -2;
    // The socket is listening and has no filter yet, so ENOENT can be about nothing but the name.
    const long r = set_filter(s, "nope");
    const int e = errno;
    close(s);
    unlink("sock.g");
    errno = e;
    return r;
}
// Whether the listener has a connection to accept now: 1 if accepted (its
// descriptor in *a), 0 if it is still held (EAGAIN), -1 otherwise.
static int released(int s, int* a) {
    *a = accept(s, NULL, NULL);
    if (*a >= 0) return 1;
    // The listener has to be non-blocking: a held connection then shows as EAGAIN, where a
    // blocking accept would wait until the filter let go.
    return errno == EAGAIN ? 0 : -1;
}
// A connection to a non-blocking listener with the filter, held before it
// sends anything, then sent first (and, when still held, second, or a
// shutdown for writing when second is NULL): held after first (100),
// released at the end (10), every byte sent read from the accepted
// socket (1).
static long filtered(const char* filter, const char* first, const char* second) {
    const int s = listener("sock.h", 1);
    if (s < 0) return -2;
    // The filter is set before the client connects, so the connection is under its control from
    // the start.
    if (set_filter(s, filter) != 0) return -3;
    const int c = client_of("sock.h");
    if (c < 0) return -4;
    int a = -1;
    long r = 0;
    size_t sent = str_len(first);
    // The client is connected by now, yet accept must not hand the connection out. This is what
    // tells a working filter from none at all.
    if (released(s, &a) != 0) return -5;  // nothing sent yet
    if (write(c, first, sent) != (long)sent) return -6;
    int got = released(s, &a);
    // The second step is taken only when the connection is still held. If first already released
    // it, the hundreds digit stays 0 and second is not sent, so the best result is 11 instead of
    // 111.
    if (got == 0) {
        r += 100;
        if (second != NULL) {
            if (write(c, second, str_len(second)) != (long)str_len(second)) return -7;
            sent += str_len(second);
        } else if (shutdown(c, SHUT_WR) != 0) {
            return -8;
        }
        got = released(s, &a);
    }
    if (got == 1) {
        r += 10;
        // Larger than what any of the rows sends. The accepted socket is non-blocking like its
        // listener, so the read loop ends with EAGAIN once the queue is empty, although the client
        // is still open.
        char in[128];
        size_t n = 0;
        long k;
        while (n < sizeof in && (k = read(a, in + n, sizeof in - n)) > 0) n += (size_t)k;
        r += n == sent;
        close(a);
    }
    close(c);
    close(s);
    unlink("sock.h");
    return r;
}
static long r_dataready(void) { return filtered("dataready", "x", NULL); }
// Writing an empty string sends nothing, so the connection is still held (100). The shutdown
// releases it (10), and 0 bytes read match 0 bytes sent (1), giving 111.
static long r_dataready_on_close(void) { return filtered("dataready", "", NULL); }
// The request line alone is held, and the empty line then ends the header. Both parts, 16 + 2
// bytes, must be readable from the accepted socket, since the filter looks at the data without
// consuming it.
static long r_http_get(void) { return filtered("httpready", "GET / HTTP/1.1\r\n", "\r\n"); }
// The cut falls inside the method's name, so the filter has to keep waiting on a beginning that
// could still become GET.
static long r_http_get_in_pieces(void) { return filtered("httpready", "GE", "T / HTTP/1.1\r\nHost: b\r\n\r\n"); }
static long r_http_post(void) { return filtered("httpready", "POST / HTTP/1.1\r\n", NULL); }
// The header's end is found with a second request already behind it.
static long r_http_header_then_more(void) {
    return filtered("httpready", "GET / HTTP/1.1\r\nHost: b\r\n\r\nGET /x HTTP/1.1\r\n", NULL);
}
static long r_http_version_2(void) { return filtered("httpready", "GET / HTTP/2.0\r\n", NULL); }

// Lent send pages: a 64 KiB send from a page-aligned buffer on a stream
// pair with room for all of it, the buffer then overwritten before the
// peer reads.
#define LOAN_LEN 65536
// Both directions of both ends get twice the size of one send, 131072 bytes. One thread writes all
// 64 KiB before it reads any, so with less room the blocking write could wait for a reader that
// never comes.
static int loan_pair(int* sv) {
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) != 0) return -1;
    const int room = 2 * LOAN_LEN;
    for (int i = 0; i < 2; i++)
        if (setsockopt(sv[i], SOL_SOCKET, SO_SNDBUF, &room, sizeof room) != 0 ||
            setsockopt(sv[i], SOL_SOCKET, SO_RCVBUF, &room, sizeof room) != 0)
            return -1;
    return 0;
}
// The round sits in the top byte, so the same position differs from round to round, and the odd
// multiplier gives each index a different word. Data that is stale or in the wrong place therefore
// does not compare equal.
static uint32_t loan_word(unsigned round, unsigned i) { return (round << 24) ^ (i * 2654435761u); }
static long read_full(int fd, uint32_t* in, size_t len) {
    // A stream read may return less than asked, so reading goes on until len bytes are in, the
    // stream ends or a read fails. A short count tells the caller that something went wrong.
    size_t n = 0;
    long k;
    while (n < len && (k = read(fd, (char*)in + n, len - n)) > 0) n += (size_t)k;
    return (long)n;
}
// Rounds (of 50) in which the reader got the bytes sent.
static long r_loan_overwritten(void) {
    int sv[2];
    if (loan_pair(sv) != 0) return -2;
    // The mapping starts on a page boundary and covers whole pages, which is the form of buffer a
    // send can lend instead of copy.
    uint32_t* buf = (uint32_t*)mmap(NULL, LOAN_LEN, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
    uint32_t* in = (uint32_t*)mmap(NULL, LOAN_LEN, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
    if (buf == (void*)-1 || in == (void*)-1) return -3;
    long good = 0;
    for (unsigned round = 1; round <= 50; round++) {
        for (unsigned i = 0; i < LOAN_LEN / 4; i++) buf[i] = loan_word(round, i);
        if (write(sv[0], buf, LOAN_LEN) != LOAN_LEN) return -4;
        // The write has returned, so the sender may reuse its buffer. If the queued data still
        // shared these pages without protection, the reader would find 0xa5a5a5a5 in place of the
        // round's words.
        for (unsigned i = 0; i < LOAN_LEN / 4; i++) buf[i] = 0xa5a5a5a5u;
        if (read_full(sv[1], in, LOAN_LEN) != LOAN_LEN) return -5;
        unsigned i = 0;
        while (i < LOAN_LEN / 4 && in[i] == loan_word(round, i)) i++;
        // A round counts only when all 16384 words match, so 50 means that no round was disturbed.
        good += i == LOAN_LEN / 4;
    }
    close(sv[0]);
    close(sv[1]);
    return good;
}
// Lent sends of more than twice the loan budget (kern.somaxkva) still
// complete, so every lent page's share came back: 1.
static long r_loan_budget_returns(void) {
    int sv[2];
    if (loan_pair(sv) != 0) return -2;
    const int mib[2] = {1, 73};
    int maxkva = 0;
    size_t len = sizeof maxkva;
    // The budget is read from the running system, so the number of rounds below follows its
    // setting.
    if (__sysctl(mib, 2, &maxkva, &len, NULL, 0) != 0 || maxkva <= 0) return -3;
    uint32_t* buf = (uint32_t*)mmap(NULL, LOAN_LEN, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
    uint32_t* in = (uint32_t*)mmap(NULL, LOAN_LEN, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
    if (buf == (void*)-1 || in == (void*)-1) return -4;
    // For a budget of 16 MiB this is 2 * 256 + 16 = 528 rounds, or 33 MiB sent in all. If lent
    // pages were not given back, the budget would run out long before the end.
    const unsigned rounds = (unsigned)(2 * (maxkva / LOAN_LEN) + 16);
    for (unsigned round = 0; round < rounds; round++) {
        // Stamping the first and last words with the round and its complement shows that the whole
        // buffer belongs to this round, without filling 64 KiB each time.
        buf[0] = round;
        buf[LOAN_LEN / 4 - 1] = ~round;
        if (write(sv[0], buf, LOAN_LEN) != LOAN_LEN) return -5;
        // Each round is read out completely before the next send, so at most one send is
        // outstanding and the budget has to be free again each time.
        if (read_full(sv[1], in, LOAN_LEN) != LOAN_LEN) return -6;
        if (in[0] != round || in[LOAN_LEN / 4 - 1] != ~round) return -7;
    }
    close(sv[0]);
    close(sv[1]);
    return 1;
}
#endif

// ---- arguments checked before the descriptor ----

#ifndef ROWS_NATIVE
// An address on the unmapped first page.
static void* volatile bad_ptr = (void*)8;
// Readable memory, larger than the sizes used with it, so an oversized length fails as a length
// and not as a fault. In these rows the descriptor is bad as well, and the errno shows which check
// comes first.
static char big[4200];
static long r_setsockopt_2049(void) { return setsockopt(bad_fd, SOL_SOCKET, SO_SNDBUF, big, 2049); }
// A size of 4 promises a value that is not there. The expected EINVAL differs from the EFAULT of
// an unreadable pointer in the rows below.
static long r_setsockopt_null_value(void) { return setsockopt(bad_fd, SOL_SOCKET, SO_SNDBUF, NULL, 4); }
static long r_bind_256(void) { return bind(bad_fd, (const struct sockaddr*)big, 256); }
static long r_connect_256(void) { return connect(bad_fd, (const struct sockaddr*)big, 256); }
static long r_sendmsg_bad_header(void) { return sendmsg(bad_fd, (const struct msghdr*)bad_ptr, 0); }
static long r_recvmsg_bad_header(void) { return recvmsg(bad_fd, (struct msghdr*)bad_ptr, 0); }
// The mask is the one unreadable argument. With a null mask the same call reaches the descriptor
// and gives EBADF, as r_paccept_badf checks.
static long r_paccept_bad_mask(void) { return paccept(bad_fd, NULL, NULL, bad_ptr, 0); }
static long r_recvmmsg_bad_timeout(void) {
    struct mmsghdr m;
    memset(&m, 0, sizeof m);
    // The message header is valid, so the time-out is the only pointer that can fault. In the
    // older convention the wrapper does not look at it and the row expects ENOSYS.
    return recvmmsg(bad_fd, &m, 1, 0, (struct timespec*)bad_ptr);
}
static long r_getsockopt_bad_size(void) {
    int v;
    return getsockopt(bad_fd, SOL_SOCKET, SO_TYPE, &v, (socklen_t*)bad_ptr);
}
static long r_paccept_badf(void) { return paccept(bad_fd, NULL, NULL, NULL, 0); }
#endif

#ifndef ROWS_NATIVE
int ioctl(int fd, unsigned long cmd, ...);
// Interface requests on any socket reach the interface layer.
static long r_ifflags_no_interface(void) {
    int sv[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) != 0) return -2;
    char req[144];
    memset(req, 0, sizeof req);
    // Eight bytes are the seven characters of the name and the terminator. The request's size, 144
    // bytes, is also encoded in the command as 0x90.
    memcpy(req, "nosuch0", 8);
    const long r = ioctl(sv[0], 0xc0906911UL /* SIOCGIFFLAGS */, req);
    close(sv[0]);
    close(sv[1]);
    return r;
}
static long r_ifconf_counts_records(void) {
    int sv[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) != 0) return -2;
    // The length starts at -1, so a request that succeeds without storing a count is noticed: the
    // value stays negative and the row gets -3. The null buffer asks for the size alone.
    struct {
        int len;
        char* buf;
    } ifl = {-1, NULL};
    long r = ioctl(sv[0], 0xc0086926UL /* SIOCGIFCONF */, &ifl);
    close(sv[0]);
    close(sv[1]);
    // Counting only: a whole number of 144-byte records.
    if (r == 0 && (ifl.len < 0 || ifl.len % 144 != 0)) r = -3;
    return r;
}
#endif

// An entry gives a label, the function, its expected result and its expected errno. The ABI forms
// add a second pair for the older convention. Board entries name functions that exist only without
// ROWS_NATIVE, so the native build relies on their macros not using the function name. The
// composed numbers are explained at the functions, and both places have to change together.
static const struct row rows[] = {
    // The multiple-message calls have no entries in the older convention's
    // table: its build expects ENOSYS of them.
    ROW("recvmsg on a descriptor that is not open", r_recvmsg_badf, -1, EBADF),
    ROW("sendmsg on a descriptor that is not open", r_sendmsg_badf, -1, EBADF),
    ROW("recvfrom on a descriptor that is not open", r_recvfrom_badf, -1, EBADF),
    ROW("sendto on a descriptor that is not open", r_sendto_badf, -1, EBADF),
    ROW("accept on a descriptor that is not open", r_accept_badf, -1, EBADF),
    ROW("getpeername on a descriptor that is not open", r_getpeername_badf, -1, EBADF),
    ROW("getsockname on a descriptor that is not open", r_getsockname_badf, -1, EBADF),
    ROW("connect on a descriptor that is not open", r_connect_badf, -1, EBADF),
    ROW("bind on a descriptor that is not open", r_bind_badf, -1, EBADF),
    ROW("setsockopt on a descriptor that is not open", r_setsockopt_badf, -1, EBADF),
    ROW("getsockopt on a descriptor that is not open", r_getsockopt_badf, -1, EBADF),
    ROW("listen on a descriptor that is not open", r_listen_badf, -1, EBADF),
    ROW("shutdown on a descriptor that is not open", r_shutdown_badf, -1, EBADF),
    ROW_ABI_CMP("sendmmsg on a descriptor that is not open", r_sendmmsg_badf, -1, EBADF, -1, ENOSYS),
    ROW_ABI_CMP("recvmmsg on a descriptor that is not open", r_recvmmsg_badf, -1, EBADF, -1, ENOSYS),
    ROW("listen on a pipe", r_listen_pipe, -1, ENOTSOCK),
    ROW("accept on a pipe", r_accept_pipe, -1, ENOTSOCK),
    ROW("shutdown on a pipe", r_shutdown_pipe, -1, ENOTSOCK),
    ROW("getsockname on a pipe", r_getsockname_pipe, -1, ENOTSOCK),
    ROW("getpeername on a pipe", r_getpeername_pipe, -1, ENOTSOCK),
    ROW("bind on a pipe", r_bind_pipe, -1, ENOTSOCK),
    ROW("connect on a pipe", r_connect_pipe, -1, ENOTSOCK),
    ROW("getsockopt on a pipe", r_getsockopt_pipe, -1, ENOTSOCK),
    ROW("setsockopt on a pipe", r_setsockopt_pipe, -1, ENOTSOCK),
    ROW("sendto on a pipe", r_sendto_pipe, -1, ENOTSOCK),
    ROW("recvfrom on a pipe", r_recvfrom_pipe, -1, ENOTSOCK),
    ROW("sendmsg on a pipe", r_sendmsg_pipe, -1, ENOTSOCK),
    ROW("recvmsg on a pipe", r_recvmsg_pipe, -1, ENOTSOCK),
    ROW("socketpair stream: a working pair, neither close-on-exec nor non-blocking", r_pair_stream, 1001, 0),
    ROW("socketpair datagram", r_pair_dgram, 1001, 0),
    ROW("socketpair sequenced packets", r_pair_seqpacket, 1001, 0),
    ROW("socketpair stream with SOCK_CLOEXEC: close-on-exec on both", r_pair_stream_cloexec, 101101, 0),
    ROW("socketpair datagram with SOCK_NONBLOCK: non-blocking on both", r_pair_dgram_nonblock, 11011, 0),
    ROW("socketpair sequenced packets with both flags", r_pair_seqpacket_both, 111111, 0),
    ROW("socketpair with its array on an unmapped page", r_pair_bad_array, -1, EFAULT),
    ROW("write on a stream whose peer closed: EPIPE and one SIGPIPE", r_epipe_sigpipe, 11, 0),
    ROW("the same with MSG_NOSIGNAL: EPIPE and no signal", r_epipe_nosignal, 10, 0),
    ROW("shutdown for writing: the peer reads the bytes, then end of file", r_shutdown_write_reads_eof, 20, 0),
    ROW("shutdown with an unknown direction", r_shutdown_bad_how, -1, EINVAL),
    ROW("a send after shutdown for writing", r_write_after_shutdown, -1, EPIPE),
    ROW("a 10-byte datagram read into 3 bytes: 3 and MSG_TRUNC", r_dgram_trunc, 31, 0),
    ROW("a peeked datagram is read again whole", r_dgram_peek, 33, 0),
    ROW_ABI_CMP("recvmmsg with MSG_WAITFORONE takes the two queued and does not wait", r_recvmmsg_waitforone, 235,
                0, -100, 0),
    ROW_ABI_CMP("sendmmsg of 1025 messages sends 1024", r_sendmmsg_1025, 1024, 0, -1, ENOSYS),
    ROW("sendmsg with 1025 iovecs", r_sendmsg_1025_iovecs, -1, EMSGSIZE),
    ROW("sendto with a 256-byte address", r_sendto_256_address, -1, EINVAL),
    ROW("accept on an empty non-blocking listener", r_accept_empty_nonblocking, -1, EAGAIN),
    ROW("getpeername and getsockname of a connection give the bound path", r_names_of_a_connection, 11, 0),
    ROW("getpeername of an unconnected socket", r_getpeername_unconnected, -1, ENOTCONN),
    ROW("recvfrom gives a datagram's sender by its bound path", r_recvfrom_sender, 111, 0),
    ROW("recvmsg gives a datagram's sender by its bound path", r_recvmsg_sender, 111, 0),
    ROW("poll on a pair: writable, then readable and writable", r_poll_pair, 1400 + 11, 0),
    ROW("rights for a pipe's two ends arrive whole and work", r_rights_whole, 11111, 0),
    ROW("rights for 56 descriptors arrive whole and work", r_rights_56, 1056, 0),
    ROW("a control message one byte shorter than its header", r_control_len_short, -1, EINVAL),
    ROW_BOARD("socketpair with SOCK_NOSIGPIPE (a flag the native host has not)", r_pair_nosigpipe_flag, 1001, 0),
    ROW_BOARD("interface flags of an interface that does not exist (the native host answers ENODEV)",
              r_ifflags_no_interface, -1, ENXIO),
    ROW_BOARD("interface list count on a local socket (the native host's request has another layout)",
              r_ifconf_counts_records, 0, 0),
    ROW_BOARD("EPIPE without SIGPIPE on a SOCK_NOSIGPIPE pair (native: no such flag)", r_epipe_nosigpipe_flag, 10,
              0),
    ROW_BOARD("EPIPE without SIGPIPE with SO_NOSIGPIPE (native: no such option)", r_epipe_nosigpipe_option, 10, 0),
    ROW_BOARD("sendmsg with a 15-byte control buffer (the native host has other control-buffer rules)", r_control_15, -1,
              EINVAL),
    ROW_BOARD("sendmsg with a 4097-byte control buffer (the native host's limit is larger)", r_control_4097, -1,
              EINVAL),
    ROW_BOARD("setsockopt with a 2049-byte value (the native host has no such limit)",
              r_option_2049, -1, EINVAL),
    ROW_BOARD("rights into room for a header only: none copied, MSG_CTRUNC, descriptors closed (native: other rights "
              "truncation rules)",
              r_rights_truncated_are_closed, 111, 0),
    ROW_BOARD("rights, then the credentials of LOCAL_CREDS, as two messages in one receive (native: no "
              "LOCAL_CREDS)",
              r_rights_then_creds, 1011, 0),
    ROW_BOARD("rights, then credentials cut to their header: the rights kept, MSG_CTRUNC (native: no LOCAL_CREDS)",
              r_rights_then_cut_creds, 1111, 0),
    ROW_ABI_BOARD("sendmsg with a control length of 8: refused, but sent without control data in the older "
                  "convention (its header is 12 bytes)",
                  r_control_len_8, -1, EINVAL, 11, 0),
    ROW_BOARD("accept inherits a non-blocking listener's flag, paccept without SOCK_NONBLOCK does not (native "
              "accept never inherits it)",
              r_accept_inherits_nonblock, 10, 0),
    ROW_BOARD("paccept with SOCK_NONBLOCK and SOCK_CLOEXEC (the native host has no paccept)", r_paccept_flags, 11,
              0),
    ROW_BOARD("paccept on an empty non-blocking listener (the native host has no paccept)",
              r_paccept_empty_nonblocking, -1, EAGAIN),
    ROW_BOARD("kevent's read filter on a socket counts the bytes queued (the native host has no kevent)",
              r_kevent_read_count, 5, 0),
    ROW_BOARD("kevent's read filter on a listener: not ready, then ready with one connection (no native kevent)",
              r_kevent_listener, 11, 0),
    ROW_BOARD("kevent's read filter with NOTE_LOWAT 4: not ready at 2 bytes, ready at 4 (no native kevent)",
              r_kevent_lowat, 1, 0),
    ROW_BOARD("kern.mbuf: 256-byte mbufs, 2048-byte clusters, the 540-byte statistics (no such native node)",
              r_kern_mbuf, 111, 0),
    ROW_BOARD("SO_LINGER of 65536 seconds (the native host accepts it)", r_linger_65536, -1, EDOM),
    ROW_BOARD("SO_RCVBUF of 0 (the native host rounds it up)", r_rcvbuf_0, -1, EINVAL),
    ROW_BOARD("sendto with an address on a connected datagram socket (the native host sends it)",
              r_sendto_connected_dgram, -1, EISCONN),
    ROW_BOARD("paccept on a descriptor that is not open (the native host has no paccept)", r_paccept_badf, -1,
              EBADF),
    ROW_BOARD("setsockopt with a 2049-byte value: EINVAL before the descriptor (the native host looks it up first)",
              r_setsockopt_2049, -1, EINVAL),
    ROW_BOARD("setsockopt with a size and no value: EINVAL before the descriptor (native: descriptor first)",
              r_setsockopt_null_value, -1, EINVAL),
    ROW_BOARD("bind with a 256-byte address: EINVAL before the descriptor (native: descriptor first)", r_bind_256,
              -1, EINVAL),
    ROW_BOARD("connect with a 256-byte address: EINVAL before the descriptor (native: descriptor first)",
              r_connect_256, -1, EINVAL),
    ROW_BOARD("sendmsg with its header on an unmapped page: EFAULT before the descriptor (native: descriptor first)",
              r_sendmsg_bad_header, -1, EFAULT),
    ROW_BOARD("recvmsg with its header on an unmapped page: EFAULT before the descriptor (native: descriptor first)",
              r_recvmsg_bad_header, -1, EFAULT),
    ROW_BOARD("paccept with its signal mask on an unmapped page: EFAULT (the native host has no paccept)",
              r_paccept_bad_mask, -1, EFAULT),
    ROW_ABI_BOARD("recvmmsg with its time-out on an unmapped page: EFAULT before the descriptor (native: "
                  "descriptor first)",
                  r_recvmmsg_bad_timeout, -1, EFAULT, -1, ENOSYS),
    ROW_BOARD("getsockopt with its size on an unmapped page: EFAULT before the descriptor (native: descriptor first)",
              r_getsockopt_bad_size, -1, EFAULT),
    ROW_BOARD("SO_ACCEPT_FILTER on a socket that is not listening (the native host has no accept filters)",
              r_accf_not_listening, -1, EINVAL),
    ROW_BOARD("a second accept filter is refused until the first is removed (native: no accept filters)",
              r_accf_second_filter, 111, 0),
    ROW_BOARD("an accept filter that no module provides (native: no accept filters)", r_accf_unknown, -1, ENOENT),
    ROW_BOARD("dataready holds a connection until its first byte, then releases it (native: no accept filters)",
              r_dataready, 11, 0),
    ROW_BOARD("dataready releases a connection whose peer stops sending (native: no accept filters)",
              r_dataready_on_close, 111, 0),
    ROW_BOARD("httpready holds a GET request line until the empty line (native: no accept filters)", r_http_get, 111,
              0),
    ROW_BOARD("httpready holds a GET that arrives in pieces until its header ends (native: no accept filters)",
              r_http_get_in_pieces, 111, 0),
    ROW_BOARD("httpready releases a POST at once (native: no accept filters)", r_http_post, 11, 0),
    ROW_BOARD("httpready releases a whole header with a second request behind it at once (native: no accept "
              "filters)",
              r_http_header_then_more, 11, 0),
    ROW_BOARD("httpready releases a GET of version 2.0 at the version (native: no accept filters)", r_http_version_2,
              11, 0),
    ROW_BOARD("a lent 64 KiB send reads as sent after the sender overwrote its buffer, 50 times (native: no mmap "
              "of this form)",
              r_loan_overwritten, 50, 0),
    ROW_BOARD("lent sends of twice the loan budget complete, so the budget comes back (native: no kern.somaxkva)",
              r_loan_budget_returns, 1, 0),
};

ROWS_MAIN(rows)
