// Local-domain sockets on a fast file system root, as init: descriptors
// passed between two processes (a tmpfs file and a pipe end, both used by
// the receiver), a too-small control buffer (MSG_CTRUNC, the carried pipe
// end closed so that its reader sees end-of-file), an event queue refused,
// a directory refused to a process whose root does not hold it, the
// in-flight limit under a lowered kern.maxfiles, the collector closing
// what only unreadable messages hold within a second, credentials on every
// datagram and on a stream's first send only, a connect that waits for
// its accept, each end's peer identity, the pcb list, a closing listener
// aborting what it had queued; as uid 1000: listeners held only by their
// own queued connections collected, SO_SNDBUF floods bounded while root's
// datagrams go on, peeked rights, control lengths and reused message
// vectors; FIFOs on tmpfs and on the root, and a
// name bound on
// the root that outlives its socket ("unp: name PATH inode N" for the
// host's reader of the image).

#include "fs_user.h"
#include "ipc_user.h"
#include "socket_user.h"

#define EINPROGRESS 36
#define EALREADY 37

struct unpcbid {
    int32_t pid;
    uint32_t euid, egid;
};
struct unpcb_info {
    uint64_t pcb, ppcb, so;
    uint32_t family, type, protocol, pflags, sostate, pad[3];
    uint64_t rcvq, sndq;
    uint8_t local[264], peer[264];
    uint64_t inode, vnode, conn, refs, nextref;
};
_Static_assert(sizeof(struct unpcb_info) == 640, "unpcb_info");

int pipe2(int* fds, int flags);
int mkfifo(const char* path, unsigned mode);
int chroot(const char* path);
#define EPERM 1
int __nanosleep50(const struct timespec* req, struct timespec* rem);
#define O_NONBLOCK 0x4
#define ENXIO 6

static int fails;
#define EXPECT(c)                                                       \
    do {                                                                \
        if (!(c)) {                                                     \
            printf("unp: check failed: %s (line %d, errno %d)\n", #c, __LINE__, errno); \
            fails++;                                                    \
        }                                                               \
    } while (0)

static int streq(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return 0;
    return 1;
}

// Sends one byte with the n descriptors in fds (none: no control).
static int send_fds(int s, const int* fds, int n) {
    char byte = 'r';
    struct iovec iov = {&byte, 1};
    uint32_t cbuf[16];
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    if (n > 0) {
        struct cmsghdr* cm = (struct cmsghdr*)cbuf;
        memset(cbuf, 0, sizeof cbuf);
        cm->cmsg_len = CMSG_HDR + 4 * (uint32_t)n;
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        memcpy((char*)cbuf + CMSG_HDR, fds, 4 * (size_t)n);
        m.msg_control = cbuf;
        m.msg_controllen = (CMSG_HDR + 4 * (uint32_t)n + 7) & ~7u;
    }
    return sendmsg(s, &m, 0);
}

// Receives up to len bytes with a control buffer of clen bytes; the
// message flags in *flags, the first control message's type in *ctype (or
// -1) and its first descriptors in out.
static int recv_ctl(int s, char* buf, size_t len, size_t clen, int* flags, int* ctype, int* out, int nout) {
    uint32_t cbuf[32];
    memset(cbuf, 0, sizeof cbuf);
    struct iovec iov = {buf, len};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = clen > 0 ? cbuf : NULL;
    m.msg_controllen = (uint32_t)clen;
    const int n = recvmsg(s, &m, 0);
    *flags = m.msg_flags;
    *ctype = -1;
    if (n >= 0 && m.msg_controllen >= CMSG_HDR) {
        const struct cmsghdr* cm = (const struct cmsghdr*)cbuf;
        *ctype = cm->cmsg_type;
        for (int i = 0; i < nout && CMSG_HDR + 4 * (uint32_t)(i + 1) <= cm->cmsg_len; i++)
            memcpy(&out[i], (char*)cbuf + CMSG_HDR + 4 * i, 4);
    }
    return n;
}

static int wait_child(int pid) {
    int status = -1;
    if (__wait450(pid, &status, 0, NULL) != pid) return -1;
    return status;
}

static struct sockaddr_un name_of(const char* path) {
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_LOCAL;
    size_t n = strlen(path);
    memcpy(sun.sun_path, path, n);
    sun.sun_len = (uint8_t)(2 + n);
    return sun;
}

// A tmpfs file and a pipe's write end go to a child, which reads the file
// and writes into the pipe through what it received.
static void rights_between_processes(void) {
    int sv[2], p[2];
    EXPECT(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) == 0);
    EXPECT(pipe2(p, 0) == 0);
    int f = open("/tmp/passed", O_RDWR | O_CREAT | O_TRUNC, 0644);
    EXPECT(f >= 0);
    EXPECT(write(f, "tmpfs-data", 10) == 10);
    const int pid = fork();
    if (pid == 0) {
        char buf[16];
        int flags, ctype, got[2] = {-1, -1};
        int ok = recv_ctl(sv[1], buf, 1, 64, &flags, &ctype, got, 2) == 1 && ctype == SCM_RIGHTS;
        ok = ok && pread(got[0], buf, 10, 0, 0) == 10 && streq(buf, "tmpfs-data", 10);
        ok = ok && write(got[1], "pipe-data", 9) == 9;
        raw_exit(ok ? 0 : 1);
    }
    const int fds[2] = {f, p[1]};
    EXPECT(send_fds(sv[0], fds, 2) == 1);
    close(p[1]);
    close(f);
    char buf[16];
    EXPECT(read(p[0], buf, sizeof buf) == 9 && streq(buf, "pipe-data", 9));
    EXPECT(wait_child(pid) == 0);
    EXPECT(read(p[0], buf, sizeof buf) == 0);  // the child's copy went with it
    close(p[0]);
    close(sv[0]);
    close(sv[1]);
    printf("unp: rights passed between two processes\n");
}

// A control buffer with room for the header only: the message says
// MSG_CTRUNC and the descriptor it carried is closed, so the pipe's only
// writer is gone.
static void truncated_control(void) {
    int sv[2], p[2];
    EXPECT(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) == 0);
    EXPECT(pipe2(p, 0) == 0);
    EXPECT(send_fds(sv[0], &p[1], 1) == 1);
    close(p[1]);
    char buf[4];
    int flags, ctype, got = -1;
    EXPECT(recv_ctl(sv[1], buf, 1, CMSG_HDR, &flags, &ctype, &got, 0) == 1);
    EXPECT(flags & MSG_CTRUNC);
    EXPECT(read(p[0], buf, sizeof buf) == 0);
    close(p[0]);
    close(sv[0]);
    close(sv[1]);
}

// A directory outside a changed root cannot be received into it: the
// receive fails with EPERM and the descriptor is not installed.
static void chroot_rule(void) {
    int sv[2];
    EXPECT(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) == 0);
    const int root = open("/", O_RDONLY | O_DIRECTORY);
    EXPECT(root >= 0);
    EXPECT(send_fds(sv[0], &root, 1) == 1);
    close(root);
    const int pid = fork();
    if (pid == 0) {
        char b;
        int flags, ctype, got = -1;
        int ok = chroot("/tmp") == 0;
        errno = 0;
        ok = ok && recv_ctl(sv[1], &b, 1, 64, &flags, &ctype, &got, 1) == -1 && errno == EPERM;
        raw_exit(ok ? 0 : 1);
    }
    EXPECT(wait_child(pid) == 0);
    close(sv[0]);
    close(sv[1]);
}

// A socket's status: an inode number of its own, never 0, the same on
// every call.
static void status(void) {
    int sv[2];
    EXPECT(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) == 0);
    struct user_stat a, b, c;
    EXPECT(__fstat50(sv[0], &a) == 0 && __fstat50(sv[0], &b) == 0 && __fstat50(sv[1], &c) == 0);
    EXPECT(a.st_ino != 0 && a.st_ino == b.st_ino && c.st_ino != 0 && c.st_ino != a.st_ino);
    EXPECT((a.st_mode & 0170000) == 0140000);
    close(sv[0]);
    close(sv[1]);
}

static void refusals(void) {
    int sv[2];
    EXPECT(socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) == 0);
    const int kq = kqueue();
    EXPECT(kq >= 0);
    errno = 0;
    EXPECT(send_fds(sv[0], &kq, 1) == -1 && errno == EBADF);
    close(kq);
    // kern.maxfiles lowered: half of it may be in flight.
    const int mib[2] = {1, 7};
    int old = 0, low = 4;
    size_t len = sizeof old;
    EXPECT(__sysctl(mib, 2, &old, &len, NULL, 0) == 0);
    EXPECT(__sysctl(mib, 2, NULL, NULL, &low, sizeof low) == 0);
    const int three[3] = {sv[0], sv[1], sv[0]};
    errno = 0;
    EXPECT(send_fds(sv[0], three, 3) == -1 && errno == EAGAIN);
    EXPECT(__sysctl(mib, 2, NULL, NULL, &old, sizeof old) == 0);
    close(sv[0]);
    close(sv[1]);
}

// Two sockets that hold only each other in unread messages, one of them
// also the only holder of t[0]: the collector closes them all, and t[1]
// sees its peer go within its one-second pass.
static void collection(void) {
    int s[2], t[2];
    EXPECT(socketpair(AF_LOCAL, SOCK_STREAM, 0, s) == 0);
    EXPECT(socketpair(AF_LOCAL, SOCK_STREAM, 0, t) == 0);
    EXPECT(send_fds(s[0], &s[0], 1) == 1);
    EXPECT(send_fds(s[1], &s[1], 1) == 1);
    EXPECT(send_fds(s[0], &t[0], 1) == 1);
    close(s[0]);
    close(s[1]);
    close(t[0]);
    struct timespec t0, t1;
    __clock_gettime50(CLOCK_MONOTONIC, &t0);
    struct pollfd pfd = {t[1], POLLIN, 0};
    EXPECT(poll(&pfd, 1, 3000) == 1);
    __clock_gettime50(CLOCK_MONOTONIC, &t1);
    const int64_t ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    EXPECT(ms <= 1500);
    char c;
    EXPECT(read(t[1], &c, 1) == 0);
    close(t[1]);
    printf("unp: collected in %d ms\n", (int)ms);
}

static void credentials(void) {
    int d[2], s[2];
    const int on = 1;
    char buf[8];
    int flags, ctype, none;
    EXPECT(socketpair(AF_LOCAL, SOCK_DGRAM, 0, d) == 0);
    EXPECT(setsockopt(d[1], 0, LOCAL_CREDS, &on, sizeof on) == 0);
    EXPECT(write(d[0], "a", 1) == 1);
    EXPECT(write(d[0], "b", 1) == 1);
    EXPECT(recv_ctl(d[1], buf, 1, 128, &flags, &ctype, &none, 0) == 1 && ctype == SCM_CREDS);
    EXPECT(recv_ctl(d[1], buf, 1, 128, &flags, &ctype, &none, 0) == 1 && ctype == SCM_CREDS);
    close(d[0]);
    close(d[1]);
    EXPECT(socketpair(AF_LOCAL, SOCK_STREAM, 0, s) == 0);
    EXPECT(setsockopt(s[1], 0, LOCAL_CREDS, &on, sizeof on) == 0);
    EXPECT(write(s[0], "a", 1) == 1);
    EXPECT(write(s[0], "b", 1) == 1);
    EXPECT(recv_ctl(s[1], buf, 1, 128, &flags, &ctype, &none, 0) == 1 && ctype == SCM_CREDS);
    EXPECT(recv_ctl(s[1], buf, 1, 128, &flags, &ctype, &none, 0) == 1 && ctype == -1);
    close(s[0]);
    close(s[1]);
}

// A listener on tmpfs: a child connects and sees the listener's bind-time
// identity; the accepted end sees the child's.  With LOCAL_CONNWAIT a
// non-blocking connect is in progress until accepted.
static void identities_and_listing(void) {
    const struct sockaddr_un sun = name_of("/tmp/listener");
    const int l = socket(AF_LOCAL, SOCK_STREAM, 0);
    EXPECT(l >= 0);
    EXPECT(bind(l, &sun, sun.sun_len) == 0);
    EXPECT(listen(l, 4) == 0);
    const int me = getpid();
    const int pid = fork();
    if (pid == 0) {
        const int c = socket(AF_LOCAL, SOCK_STREAM, 0);
        struct unpcbid id;
        uint32_t len = sizeof id;
        int ok = c >= 0 && connect(c, &sun, sun.sun_len) == 0;
        ok = ok && getsockopt(c, 0, LOCAL_PEEREID, &id, &len) == 0 && len == sizeof id && id.pid == me;
        char b;
        ok = ok && read(c, &b, 1) == 1;
        raw_exit(ok ? 0 : 1);
    }
    const int a = accept(l, NULL, NULL);
    EXPECT(a >= 0);
    struct unpcbid id;
    uint32_t len = sizeof id;
    EXPECT(getsockopt(a, 0, LOCAL_PEEREID, &id, &len) == 0 && id.pid == pid);

    // The pcb list: the bound listener and the connected pair.
    int mib[5] = {4, 1, 1, -2, 0};
    static char nodes[96 * 8];
    static uint32_t query[24] = {0x01000000};  // a node record: the version
    size_t nlen = sizeof nodes;
    EXPECT(__sysctl(mib, 4, nodes, &nlen, query, sizeof query) == 0);
    int pcbnum = -1;
    for (size_t i = 0; i + 96 <= nlen; i += 96)
        if (streq(nodes + i + 8, "pcblist", 8)) memcpy(&pcbnum, nodes + i + 4, 4);
    EXPECT(pcbnum >= 0);
    const int list[8] = {4, 1, 1, pcbnum, 0, 0, 640, 16};
    static struct unpcb_info recs[16];
    size_t rlen = sizeof recs;
    EXPECT(__sysctl(list, 8, recs, &rlen, NULL, 0) == 0);
    int bound = 0, connected = 0;
    for (size_t i = 0; i < rlen / 640; i++) {
        if (streq((char*)recs[i].local + 2, "/tmp/listener", 13)) bound++;
        if (recs[i].sostate & 0x2) connected++;
    }
    EXPECT(bound >= 2);      // the listener and the accepted end carry its name
    EXPECT(connected >= 1);  // the accepted end (the child's end is its own)
    printf("unp: pcblist shows %d stream sockets, %d bound, %d connected\n", (int)(rlen / 640), bound, connected);
    EXPECT(rlen >= 640 && recs[0].pcb != 0 && recs[0].so != 0);
    // An ordinary user sees the same records without kernel addresses.
    const int lister = fork();
    if (lister == 0) {
        int ok = setuid(1000) == 0;
        size_t ulen = sizeof recs;
        ok = ok && __sysctl(list, 8, recs, &ulen, NULL, 0) == 0 && ulen == rlen;
        for (size_t i = 0; ok && i < ulen / 640; i++)
            ok = recs[i].pcb == 0 && recs[i].so == 0 && recs[i].vnode == 0 && recs[i].conn == 0 &&
                 recs[i].family == 1;
        raw_exit(ok ? 0 : 1);
    }
    EXPECT(wait_child(lister) == 0);
    EXPECT(write(a, "x", 1) == 1);
    EXPECT(wait_child(pid) == 0);
    close(a);

    const int on = 1;
    EXPECT(setsockopt(l, 0, LOCAL_CONNWAIT, &on, sizeof on) == 0);
    const int c = socket(AF_LOCAL, SOCK_STREAM | SOCK_NONBLOCK, 0);
    errno = 0;
    EXPECT(connect(c, &sun, sun.sun_len) == -1 && errno == EINPROGRESS);
    errno = 0;
    EXPECT(connect(c, &sun, sun.sun_len) == -1 && errno == EALREADY);
    const int a2 = accept(l, NULL, NULL);
    EXPECT(a2 >= 0);
    close(a2);
    close(c);
    // Connections still queued when the listener closes are aborted: the
    // connectors read end-of-file.
    int q[2];
    for (int i = 0; i < 2; i++) {
        q[i] = socket(AF_LOCAL, SOCK_STREAM | SOCK_NONBLOCK, 0);
        EXPECT(connect(q[i], &sun, sun.sun_len) == -1 && errno == EINPROGRESS);
    }
    close(l);
    for (int i = 0; i < 2; i++) {
        char b;
        EXPECT(read(q[i], &b, 1) == 0);
        close(q[i]);
    }
}

// A FIFO (a local-domain pair inside): a non-blocking writer without a
// reader is refused, a reader's open waits for the writer, data passes,
// poll sees it, and the writer's close is end-of-file.
static void fifo_on(const char* path) {
    EXPECT(mkfifo(path, 0644) == 0);
    errno = 0;
    EXPECT(open(path, O_WRONLY | O_NONBLOCK) == -1 && errno == ENXIO);
    const int pid = fork();
    if (pid == 0) {
        const struct timespec pause = {0, 200000000, 0};
        (void)__nanosleep50(&pause, NULL);
        const int w = open(path, O_WRONLY);
        const int ok = w >= 0 && write(w, "fifo-data", 9) == 9;
        raw_exit(ok ? 0 : 1);
    }
    struct timespec t0, t1;
    __clock_gettime50(CLOCK_MONOTONIC, &t0);
    const int r = open(path, O_RDONLY);
    __clock_gettime50(CLOCK_MONOTONIC, &t1);
    EXPECT(r >= 0);
    const int64_t ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
    EXPECT(ms >= 100);  // the open waited for the writer
    struct pollfd pfd = {r, POLLIN, 0};
    EXPECT(poll(&pfd, 1, 3000) == 1 && (pfd.revents & POLLIN));
    char buf[16];
    EXPECT(read(r, buf, sizeof buf) == 9 && streq(buf, "fifo-data", 9));
    EXPECT(wait_child(pid) == 0);
    EXPECT(read(r, buf, sizeof buf) == 0);
    close(r);
    printf("unp: fifo %s passed data\n", path);
}

// kern.maxfiles lowered to 2n lets n descriptors be in flight: true when a
// message with n of them passes now (it is then read back and closed).
static int rights_room(int n) {
    const int mib[2] = {1, 7};
    int old = 0, low = 2 * n;
    size_t len = sizeof old;
    int sv[2], p[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) != 0 || pipe2(p, 0) != 0) return 0;
    int fds[8];
    for (int i = 0; i < n && i < 8; i++) fds[i] = p[i & 1];
    EXPECT(__sysctl(mib, 2, &old, &len, NULL, 0) == 0);
    EXPECT(__sysctl(mib, 2, NULL, NULL, &low, sizeof low) == 0);
    const int ok = send_fds(sv[0], fds, n) == 1;
    EXPECT(__sysctl(mib, 2, NULL, NULL, &old, sizeof old) == 0);
    if (ok) {
        char b;
        int flags, ctype, got[8];
        EXPECT(recv_ctl(sv[1], &b, 1, 128, &flags, &ctype, got, n) == 1 && ctype == SCM_RIGHTS);
        for (int i = 0; i < n; i++) close(got[i]);
    }
    close(p[0]);
    close(p[1]);
    close(sv[0]);
    close(sv[1]);
    return ok;
}

static int64_t ms_since(const struct timespec* t0) {
    struct timespec t1;
    __clock_gettime50(CLOCK_MONOTONIC, &t1);
    return (t1.tv_sec - t0->tv_sec) * 1000 + (t1.tv_nsec - t0->tv_nsec) / 1000000;
}

// An ordinary user leaves five listeners held only by rights messages
// waiting in their own unaccepted connections, and exits: the collector
// frees them (one pass, within about a second), so five descriptors may
// be in flight again under kern.maxfiles 10.
static void listener_cycles(void) {
    const int pid = fork();
    if (pid == 0) {
        int ok = setuid(1000) == 0;
        for (int i = 0; i < 5 && ok; i++) {
            char path[16] = "/tmp/cycle0";
            path[10] = (char)('0' + i);
            const struct sockaddr_un sun = name_of(path);
            const int l = socket(AF_LOCAL, SOCK_STREAM, 0);
            const int c = socket(AF_LOCAL, SOCK_STREAM, 0);
            ok = l >= 0 && c >= 0 && bind(l, &sun, sun.sun_len) == 0 && listen(l, 2) == 0 &&
                 connect(c, &sun, sun.sun_len) == 0 && send_fds(c, &l, 1) == 1;
            close(l);
            close(c);
        }
        raw_exit(ok ? 0 : 1);
    }
    EXPECT(wait_child(pid) == 0);
    struct timespec t0;
    __clock_gettime50(CLOCK_MONOTONIC, &t0);
    int room = 0;
    while (!(room = rights_room(5)) && ms_since(&t0) < 3000) {
        const struct timespec pause = {0, 100000000, 0};
        (void)__nanosleep50(&pause, NULL);
    }
    const int64_t ms = ms_since(&t0);
    EXPECT(room);
    EXPECT(ms <= 1500);
    printf("unp: listener cycles collected in %d ms\n", (int)ms);
}

// An ordinary user sets SO_SNDBUF again and again on a full stream pair:
// the peer never holds more than the size, and with the user's
// socket-buffer limit at 160 KiB, what it queued counts against it, so a
// second pair cannot grow past the limit.  Most rounds send pieces below
// the page-loan size, which are copied into clusters: left unbounded, the
// flood would take the whole cluster pool (the host refuses the pool's
// limit warning).  Meanwhile root's 1000-byte datagrams keep going.
#define RLIMIT_SBSIZE 9
static void sndbuf_flood(void) {
    int hb[2], ready[2], go[2];
    EXPECT(socketpair(AF_LOCAL, SOCK_DGRAM, 0, hb) == 0);
    EXPECT(pipe2(ready, 0) == 0 && pipe2(go, 0) == 0);
    const int pid = fork();
    if (pid == 0) {
        const struct rlimit lim = {160 * 1024, 160 * 1024};
        int ok = setrlimit(RLIMIT_SBSIZE, &lim) == 0 && setuid(1000) == 0;
        int s[2], t[2];
        ok = ok && socketpair(AF_LOCAL, SOCK_STREAM, 0, s) == 0 && socketpair(AF_LOCAL, SOCK_STREAM, 0, t) == 0;
        static char chunk[4096];
        const int size = 100000;
        long queued = 0;
        for (int round = 0; ok && round < 64; round++) {
            ok = setsockopt(s[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size) == 0;
            const size_t piece = round % 8 == 7 ? sizeof chunk : sizeof chunk / 2;
            int n;
            while (ok && (n = sendto(s[0], chunk, piece, MSG_DONTWAIT, NULL, 0)) > 0) queued += n;
        }
        const int bigger = 60000;
        errno = 0;
        const int grown = setsockopt(t[0], SOL_SOCKET, SO_SNDBUF, &bigger, sizeof bigger);
        printf("unp: the flood queued %d bytes; a second buffer grew: %d (errno %d)\n", (int)queued, grown, errno);
        ok = ok && queued > 0 && queued <= size && grown == -1 && errno == ENOBUFS;
        (void)write(ready[1], ok ? "k" : "f", 1);
        char b;
        (void)read(go[0], &b, 1);
        raw_exit(ok ? 0 : 1);
    }
    // Each beat: a 1000-byte datagram there and back.
    static char beat[1000], back[1000];
    int beats = 0, lost = 0, after = 0;
    struct pollfd pfd = {ready[0], POLLIN, 0};
    while (after < 20 && beats < 2000) {
        if (after > 0 || poll(&pfd, 1, 10) == 1) after++;
        beats++;
        if (write(hb[0], beat, sizeof beat) != (int)sizeof beat || read(hb[1], back, sizeof back) != (int)sizeof back)
            lost++;
    }
    char verdict = 0;
    EXPECT(read(ready[0], &verdict, 1) == 1 && verdict == 'k');
    EXPECT(write(go[1], "g", 1) == 1);
    EXPECT(wait_child(pid) == 0);
    EXPECT(lost == 0);
    printf("unp: root's heartbeat: %d datagrams, %d lost\n", beats, lost);
    close(hb[0]);
    close(hb[1]);
    close(ready[0]);
    close(ready[1]);
    close(go[0]);
    close(go[1]);
}

// As an ordinary user: a peek at a rights message gives no word of a
// kernel address and says MSG_CTRUNC; the real receive then installs the
// three descriptors, and its control length is the message's own 28 bytes.
#define KERNEL_BASE 0xf0000000u
static int peek_and_control_length(void) {
    int sv[2], p[2];
    if (socketpair(AF_LOCAL, SOCK_STREAM, 0, sv) != 0 || pipe2(p, 0) != 0) return 0;
    const int three[3] = {p[0], p[1], p[1]};
    int ok = send_fds(sv[0], three, 3) == 1;
    uint32_t cbuf[16];
    memset(cbuf, 0, sizeof cbuf);
    char b;
    struct iovec iov = {&b, 1};
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cbuf;
    m.msg_controllen = sizeof cbuf;
    ok = ok && recvmsg(sv[1], &m, MSG_PEEK) == 1 && (m.msg_flags & MSG_CTRUNC);
    for (unsigned i = 0; i < sizeof cbuf / 4; i++)
        if (cbuf[i] >= KERNEL_BASE) ok = 0;
    int flags, ctype, got[3] = {-1, -1, -1};
    m.msg_controllen = sizeof cbuf;
    m.msg_flags = 0;
    ok = ok && recvmsg(sv[1], &m, 0) == 1 && m.msg_controllen == 28 && (m.msg_flags & MSG_CTRUNC) == 0;
    memcpy(got, (char*)cbuf + CMSG_HDR, sizeof got);
    ok = ok && write(got[1], "z", 1) == 1 && read(got[0], &b, 1) == 1 && b == 'z';
    (void)flags;
    (void)ctype;
    for (int i = 0; i < 3; i++) close(got[i]);
    close(p[0]);
    close(p[1]);
    close(sv[0]);
    close(sv[1]);
    return ok;
}

// As an ordinary user: the same multiple-message vectors serve two rounds
// of sendmmsg and recvmmsg, their pointers unchanged, and a third receive
// with nothing queued says EAGAIN.
static int mmsg_vectors(void) {
    int d[2];
    if (socketpair(AF_LOCAL, SOCK_DGRAM, 0, d) != 0) return 0;
    char out[2][4] = {{'m', 'm', 's', '0'}, {'m', 'm', 's', '1'}}, in[2][8];
    struct iovec siov[2] = {{out[0], 4}, {out[1], 4}}, riov[2] = {{in[0], 8}, {in[1], 8}};
    struct mmsghdr sv[2], rv[2];
    memset(sv, 0, sizeof sv);
    memset(rv, 0, sizeof rv);
    for (int i = 0; i < 2; i++) {
        sv[i].msg_hdr.msg_iov = &siov[i];
        sv[i].msg_hdr.msg_iovlen = 1;
        rv[i].msg_hdr.msg_iov = &riov[i];
        rv[i].msg_hdr.msg_iovlen = 1;
    }
    int ok = 1;
    for (int round = 0; round < 2 && ok; round++) {
        ok = sendmmsg(d[0], sv, 2, 0) == 2 && recvmmsg(d[1], rv, 2, MSG_DONTWAIT, NULL) == 2;
        for (int i = 0; i < 2; i++)
            ok = ok && sv[i].msg_hdr.msg_iov == &siov[i] && rv[i].msg_hdr.msg_iov == &riov[i] &&
                 rv[i].msg_len == 4 && streq(in[i], out[i], 4);
    }
    errno = 0;
    ok = ok && recvmmsg(d[1], rv, 2, MSG_DONTWAIT, NULL) == -1 && errno == EAGAIN;
    close(d[0]);
    close(d[1]);
    return ok;
}

static void user_messages(void) {
    const int pid = fork();
    if (pid == 0) {
        int ok = setuid(1000) == 0;
        const int peek = ok && peek_and_control_length();
        const int mmsg = ok && mmsg_vectors();
        printf("unp: as uid 1000: peek and control length %s, message vectors %s\n", peek ? "ok" : "BAD",
               mmsg ? "ok" : "BAD");
        raw_exit(peek && mmsg ? 0 : 1);
    }
    EXPECT(wait_child(pid) == 0);
}

// A datagram socket bound on the root: its name stays after the socket.
static void name_on_the_root(void) {
    const struct sockaddr_un sun = name_of("/unp.sock");
    const int s = socket(AF_LOCAL, SOCK_DGRAM, 0);
    EXPECT(s >= 0);
    EXPECT(bind(s, &sun, sun.sun_len) == 0);
    errno = 0;
    EXPECT(bind(socket(AF_LOCAL, SOCK_DGRAM, 0), &sun, sun.sun_len) == -1 && errno == EADDRINUSE);
    close(s);
    struct user_stat st;
    EXPECT(__stat50("/unp.sock", &st) == 0 && (st.st_mode & 0170000) == 0140000);
    char n[24];
    printf("unp: name /unp.sock inode %s\n", user_dec64(n, st.st_ino, 0));
}

int main(void) {
    user_console_open();
    user_console_ignore_input();
    EXPECT(fs_root_read_write() == 0);
    static struct {
        int32_t version, pad0;
        uint64_t nodes_max;
        int64_t size_max;
        uint32_t uid, gid, mode, pad1;
    } targs = {1, 0, 0, 1 << 20, 0, 0, 0777, 0};
    (void)mkdir("/tmp", 0777);
    EXPECT(__mount50("tmpfs", "/tmp", 0, &targs, sizeof targs) == 0);
    rights_between_processes();
    truncated_control();
    status();
    chroot_rule();
    refusals();
    collection();
    credentials();
    identities_and_listing();
    listener_cycles();
    sndbuf_flood();
    user_messages();
    fifo_on("/tmp/fifo");
    fifo_on("/fifo");
    name_on_the_root();
    sync();
    printf("unp: %s, %d failed checks\n", fails == 0 ? "passed" : "FAILED", fails);
    user_console_drain();
    reboot(RB_HALT, NULL);
    return 0;
}
