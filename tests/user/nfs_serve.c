// The NFS server's daemon for the host's clients (tests/net/nfsd_check.py),
// started by tests/user/nfs_exports.c: a UDP socket on 2049 handed to the
// kernel, a TCP socket on 2049 whose accepted connections are handed in
// with their clients' addresses, and N server threads, one process each,
// looping in the service call.  The port mapper of nfs_exports on lo0
// learns the program's versions.
//
//   nfs_serve N
//
// Lines: "nfsd addsock udp ERRNO", "nfsd pmap set ERRNO", "nfsd thread K
// started", "nfsd accept COUNT ERRNO" for each connection, "nfsd auth K"
// when a thread's call answered 81 (and was called again with 0x80),
// "nfsd end THREADS STATUS..." on SIGTERM, which ends every thread.  The
// process ends without a report of its own: the launched program's is the
// one that counts, and it waits for this one.

#include "fs_user.h"
#include "ipc_user.h"
#include "peer_user.h"
#include "socket_user.h"
#include "sorvik_user.h"

#define NFSSVC_ADDSOCK 0x008
#define NFSSVC_NFSD 0x004
#define NFSSVC_AUTHINFAIL 0x080
#define NFSSVC_NEEDAUTH 81
#define NFS_PORT 2049
#define MAX_THREADS 8
#define LOOPBACK 0x0100007fu  // 127.0.0.1 as the wire holds it

int nfssvc(int flag, void* argp);

// The add-socket record: a descriptor and the client's address (streams).
struct nfsd_args {
    int sock;
    void* name;
    int namelen;
};
_Static_assert(sizeof(struct nfsd_args) == 12, "add-socket arguments are 12 bytes");

// The server-thread record the kernel reads and writes on every call: the
// first word is its own, kept between calls.
struct nfsd_srvargs {
    uint32_t words[34];
};
_Static_assert(sizeof(struct nfsd_srvargs) == 136, "server-thread arguments are 136 bytes");

static uint32_t be32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24); }

static volatile int stopping;
static void on_term(int sig) {
    (void)sig;
    stopping = 1;
}

// The port mapper's SET (1) or UNSET (2) of version vers over prot:
// 0, or an errno-like failure (5 for a refusal).
static int pmap_change(unsigned proc, unsigned vers, unsigned prot) {
    static uint32_t msg[16], rep[16];
    static uint32_t xid = 0x5e0d0000;
    unsigned n = 0;
    msg[n++] = be32(++xid);
    msg[n++] = 0;
    msg[n++] = be32(2);
    msg[n++] = be32(100000);
    msg[n++] = be32(2);
    msg[n++] = be32(proc);
    msg[n++] = 0;  // AUTH_NONE
    msg[n++] = 0;
    msg[n++] = 0;
    msg[n++] = 0;
    msg[n++] = be32(100003);
    msg[n++] = be32(vers);
    msg[n++] = be32(prot);
    msg[n++] = be32(NFS_PORT);
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return errno;
    const struct sockaddr_in to = sin_of(LOOPBACK, 111);
    int error = 60;
    for (int t = 0; t < 5 && error == 60; t++) {
        if (sendto(s, msg, n * 4, 0, &to, sizeof to) != (int)(n * 4)) {
            error = errno;
            break;
        }
        struct pollfd pfd = {s, POLLIN, 0};
        while (error == 60 && poll(&pfd, 1, 1000) > 0) {
            const int r = recvfrom(s, rep, sizeof rep, 0, 0, 0);
            // xid, reply, accepted, null verifier, success, TRUE.
            if (r == 28 && rep[0] == msg[0]) error = rep[1] == be32(1) && rep[2] == 0 && rep[6] == be32(1) ? 0 : 5;
        }
    }
    close(s);
    return error;
}

static int pmap_all(unsigned proc) {
    int error = 0;
    for (unsigned vers = 2; vers <= 3; vers++)
        for (unsigned k = 0; k < 2; k++) {
            const int e = pmap_change(proc, vers, k == 0 ? 17 : 6);
            if (error == 0) error = e;
        }
    return error;
}

// One server thread: the call again after each answer of 81, told that
// the ticket check failed (no tickets are checked here).
__attribute__((noreturn)) static void thread_main(int k) {
    static struct nfsd_srvargs args;
    memset(&args, 0, sizeof args);
    printf("nfsd thread %d started\n", k);
    int flag = NFSSVC_NFSD;
    for (;;) {
        const int rc = nfssvc(flag, &args);
        if (rc == 0) break;
        if (errno != NFSSVC_NEEDAUTH) {
            printf("nfsd thread %d error %d\n", k, errno);
            raw_exit(1);
        }
        printf("nfsd auth %d\n", k);
        flag = NFSSVC_NFSD | NFSSVC_AUTHINFAIL;
    }
    raw_exit(0);
}

static int bound_socket(int type) {
    const int s = socket(AF_INET, type, 0);
    const struct sockaddr_in me = sin_of(0, NFS_PORT);
    if (s < 0 || bind(s, &me, sizeof me) != 0) {
        printf("nfsd bind %d error %d\n", type, errno);
        failures++;
        return -1;
    }
    return s;
}

static void accept_until_stopped(int tcp) {
    unsigned count = 0;
    while (!stopping) {
        struct pollfd pfd = {tcp, POLLIN, 0};
        if (poll(&pfd, 1, 500) <= 0) continue;
        static struct sockaddr_in peer;
        socklen_t len = sizeof peer;
        const int fd = accept(tcp, &peer, &len);
        if (fd < 0) continue;
        struct nfsd_args a = {fd, &peer, (int)len};
        const int rc = nfssvc(NFSSVC_ADDSOCK, &a);
        printf("nfsd accept %u %d\n", ++count, rc == 0 ? 0 : errno);
        if (rc != 0) failures++;
        // The kernel holds the socket's file now.
        close(fd);
    }
}

int main(int ac, char** av) {
    int n = ac > 1 ? (int)num(av[1]) : 4;
    if (n < 1 || n > MAX_THREADS) n = 4;
    const int udp = bound_socket(SOCK_DGRAM), tcp = bound_socket(SOCK_STREAM);
    if (udp < 0 || tcp < 0 || listen(tcp, 8) != 0) raw_exit(1);
    struct nfsd_args a = {udp, 0, 0};
    const int added = nfssvc(NFSSVC_ADDSOCK, &a) == 0 ? 0 : errno;
    printf("nfsd addsock udp %d\n", added);
    if (added != 0) raw_exit(1);
    close(udp);
    int pids[MAX_THREADS];
    for (int k = 0; k < n; k++) {
        pids[k] = fork();
        if (pids[k] == 0) thread_main(k);
        if (pids[k] < 0) failures++;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    CHECK(sigaction(SIGTERM, &sa, 0) == 0);
    const int set = pmap_all(1);
    printf("nfsd pmap set %d\n", set);
    if (set != 0) failures++;
    accept_until_stopped(tcp);
    (void)pmap_all(2);
    char line[128];
    int used = snprintf(line, sizeof line, "nfsd end %d", n);
    for (int k = 0; k < n; k++) {
        int status = -1;
        if (pids[k] > 0) {
            (void)kill(pids[k], SIGTERM);
            (void)__wait450(pids[k], &status, 0, 0);
        }
        if (status != 0 && status != SIGTERM) failures++;
        if (used < (int)sizeof line) used += snprintf(line + used, sizeof line - (size_t)used, " %d", status);
    }
    printf("%s\n", line);
    close(tcp);
    raw_exit(failures != 0);
}
