// The NFS client on a real Ethernet interface for the host's peers
// (tests/net/nfs_check.py): the interface given an address, the export's
// root handle taken by MOUNT (from a reserved port, the ports asked of the
// server's port mapper), the client mounted on /nfs with the mount call's
// argument record, then file calls on the mount whose results Linux's side
// compares with the export.
//
//   nfs_mount IFNAME COMMAND...
//
// (an argument may hold several words with commas between them)
// Commands, run in order:
//   a ADDR/LEN               adds the address to the interface: "inaddr ADDR ok"
//   n PORT                   "lfready cmds", then more commands from one UDP datagram on PORT
//   m TAG SERVER MODE OPT..  mounts SERVER's /export on /nfs.  MODE: soft, hard, intr (hard and
//                            interruptible), tcp (hard), v2 (version 2, MOUNT 1, UDP).  OPTs
//                            until the next word without '=': rsize= wsize= readdirsize= timeo=
//                            retrans= flags= (hexadecimal, or'd in), fh=HEX (this handle, no
//                            MOUNT call; the ports 2049), port= (the NFS port, no port mapper):
//                            "nfsmount TAG ERRNO FHLEN"
//   w TAG PATH SIZE SEED     writes SIZE bytes of the pattern of SEED, created or truncated:
//                            "nfsw TAG ERRNO BYTES"
//   ws TAG PATH SIZE SEED    the same, then fsync: "nfsw TAG ERRNO BYTES"
//   r TAG PATH OFF LEN       reads LEN bytes at OFF: "nfsr TAG ERRNO BYTES FNV1A32"
//   st TAG PATH              lstat: "nfsst TAG ERRNO MODE(hexadecimal) SIZE NLINK UID GID"
//   op TAG CALL ARG [ARG2]   CALL: create (O_CREAT|O_EXCL), rm, rmdir, mkdir, ln (ARG to ARG2),
//                            mv, sl (link ARG2 to target ARG), trunc (ARG to size ARG2), chmod
//                            (ARG2 octal), open (O_RDONLY, kept open: "nfsfd TAG FD"), close
//                            (descriptor ARG, or the one of the open tagged ARG): "nfsop TAG ERRNO"
//   ls TAG PATH              the directory's entries: "nfsls TAG ERRNO COUNT FNV1A32-OF-SORTED-NAMES"
//                            and "nfsent TAG NAME" for each
//   u UID GID                the process's identity from now on (groups: GID alone)
//   intr TAG MS              the remaining commands run in a child, SIGINT to it every MS
//                            until it ends: the parent then prints "nfsintr TAG STATUS" and ends
//   log TAG MS               the remaining commands run in a child; after MS the parent prints
//                            the kernel log's NFS lines, "nfslog TAG TEXT", then waits for it
//   rows TAG NAME DIR        runs /bin/rows-NAME in DIR (made) as uid 1000, then its privileged
//                            rows as root: "nfsrows TAG STATUS PRIV-STATUS"
//   stress TAG SEED OPS      two processes, each OPS seeded calls in a directory of its own
//                            under the mount: "nfsstress TAG PID-INDEX ERRORS CALLS"
//   sysctl NAME VALUE        "insysctl NAME OLD NEW ERRNO"
//   tree TAG DIR             every entry under DIR: "nfsfile TAG PATH MODE SIZE FNV1A32", then
//                            "nfstree TAG done"
//   kq TAG PATH PORT N       watches PATH's vnode events over N changes of the host's, each after
//                            "lfready TAGk" and released by a datagram on PORT: "nfskqadd TAG
//                            ERRNO", then "nfskq TAGk FFLAGS" each
//   umount TAG               "nfsumount TAG ERRNO"
//   hold TAG PORT            "lfready TAG", then waits for one UDP datagram on PORT (the host's
//                            look at the export done)
//   sleep MS

#include "fs_user.h"
#include "if_user.h"
#include "ipc_user.h"
#include "socket_user.h"
#include "sorvik_user.h"
#include "peer_user.h"
#include "sys/syscall.h"

static const char* ifname;
static uint8_t buf[65536];

// The mount call's argument record, as the board's 32-bit words lay it out.
struct nfs_args_user {
    int32_t version;
    uint32_t addr;  // struct sockaddr_in *
    int32_t addrlen;
    int32_t sotype;
    int32_t proto;
    uint32_t fh;  // uint8_t *
    int32_t fhsize;
    int32_t flags;
    int32_t wsize;
    int32_t rsize;
    int32_t readdirsize;
    int32_t timeo;
    int32_t retrans;
    int32_t maxgrouplist;
    int32_t readahead;
    int32_t leaseterm;
    int32_t deadthresh;
    uint32_t hostname;  // char *
};
_Static_assert(sizeof(struct nfs_args_user) == 72, "the NFS mount record is 72 bytes");

#define NFSMNT_SOFT 0x1
#define NFSMNT_WSIZE 0x2
#define NFSMNT_RSIZE 0x4
#define NFSMNT_TIMEO 0x8
#define NFSMNT_RETRANS 0x10
#define NFSMNT_INT 0x40
#define NFSMNT_NFSV3 0x200
#define NFSMNT_RESVPORT 0x8000
#define NFSMNT_READDIRSIZE 0x20000
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SIGINT 2
#define MOUNT_POINT "/nfs"

static uint32_t fnv1a(uint32_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

// The pattern tests/net/nfs_check.py makes too: byte i of seed s.
static uint8_t pattern_byte(unsigned seed, uint32_t i) { return (uint8_t)(seed * 31u + i * 7u + i / 251u); }

static uint32_t be32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24); }

// --- RPC calls of MOUNT and the port mapper, from a reserved port ---

static uint32_t rpc_xid = 0x5e0e1000;

// The call's words: header, AUTH_UNIX as root, no verifier; returns words.
static unsigned rpc_head(uint32_t* w, unsigned prog, unsigned vers, unsigned proc) {
    unsigned n = 0;
    w[n++] = be32(++rpc_xid);
    w[n++] = 0;  // call
    w[n++] = be32(2);
    w[n++] = be32(prog);
    w[n++] = be32(vers);
    w[n++] = be32(proc);
    w[n++] = be32(1);  // AUTH_UNIX
    w[n++] = be32(28);  // stamp, name, uid, gid, one group
    w[n++] = 0;                    // stamp
    w[n++] = be32(4);              // machine name
    memcpy(&w[n++], "svik", 4);
    w[n++] = 0;  // uid
    w[n++] = 0;  // gid
    w[n++] = be32(1);
    w[n++] = 0;  // groups {0}
    w[n++] = 0;
    w[n++] = 0;  // no verifier
    return n;
}

static int bind_reserved(int s) {
    for (unsigned port = 1023; port >= 600; port--) {
        struct sockaddr_in me = sin_of(0, port);
        if (bind(s, &me, sizeof me) == 0) return 0;
    }
    return -1;
}

static int read_full(int s, uint8_t* p, size_t n) {
    while (n > 0) {
        struct pollfd pfd = {s, POLLIN, 0};
        if (poll(&pfd, 1, 5000) <= 0) return -1;
        const int r = read(s, p, n);
        if (r <= 0) return -1;
        p += r;
        n -= (size_t)r;
    }
    return 0;
}

// One call over UDP (three tries) or TCP; the reply's results (past the
// accepted header) in buf, their length, or -1.
static int rpc_call(uint32_t server, unsigned port, int tcp, const uint32_t* msg, unsigned words, uint8_t** res) {
    const int s = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (s < 0 || bind_reserved(s) != 0) {
        if (s >= 0) close(s);
        return -1;
    }
    struct sockaddr_in to = sin_of(server, port);
    int n = -1;
    if (tcp) {
        static uint32_t rec[64];
        rec[0] = be32(0x80000000u | words * 4);
        memcpy(&rec[1], msg, words * 4);
        uint32_t mark = 0;
        if (connect(s, &to, sizeof to) == 0 && write(s, rec, (words + 1) * 4) == (int)((words + 1) * 4) &&
            read_full(s, (uint8_t*)&mark, 4) == 0 && (be32(mark) & 0x7fffffff) <= sizeof buf &&
            read_full(s, buf, be32(mark) & 0x7fffffff) == 0)
            n = (int)(be32(mark) & 0x7fffffff);
    } else {
        for (int t = 0; t < 3 && n < 0; t++) {
            if (sendto(s, msg, words * 4, 0, &to, sizeof to) != (int)(words * 4)) break;
            struct pollfd pfd = {s, POLLIN, 0};
            while (poll(&pfd, 1, 2000) > 0) {
                const int r = recvfrom(s, buf, sizeof buf, 0, 0, 0);
                if (r >= 24 && ((const uint32_t*)buf)[0] == msg[0]) {
                    n = r;
                    break;
                }
            }
        }
    }
    close(s);
    // xid, reply, accepted, verifier (flavor, empty body), success.
    const uint32_t* w = (const uint32_t*)buf;
    if (n < 24 || w[0] != msg[0] || w[1] != be32(1) || w[2] != 0 || w[4] != 0 || w[5] != 0) return -1;
    *res = buf + 24;
    return n - 24;
}

static unsigned pmap_getport(uint32_t server, unsigned prog, unsigned vers, int tcp) {
    static uint32_t msg[32];
    unsigned n = rpc_head(msg, 100000, 2, 3);
    msg[n++] = be32(prog);
    msg[n++] = be32(vers);
    msg[n++] = be32(tcp ? 6 : 17);
    msg[n++] = 0;
    uint8_t* res;
    if (rpc_call(server, 111, 0, msg, n, &res) != 4) return 0;
    uint32_t port;
    memcpy(&port, res, 4);
    return be32(port);
}

// MOUNT's MNT of /export (version 3, or 1 for NFS version 2): the handle's
// length, or -1 (errno-like status in *status).
static int mount_mnt(uint32_t server, int v2, int tcp, uint8_t* fh, int* status) {
    const unsigned vers = v2 ? 1 : 3;
    const unsigned port = pmap_getport(server, 100005, vers, tcp);
    *status = 61;  // ECONNREFUSED: no MOUNT server listed
    if (port == 0) return -1;
    static uint32_t msg[32];
    unsigned n = rpc_head(msg, 100005, vers, 1);
    msg[n++] = be32(7);
    memcpy(&msg[n], "/export\0", 8);
    n += 2;
    uint8_t* res;
    const int len = rpc_call(server, port, tcp, msg, n, &res);
    *status = 60;  // ETIMEDOUT
    if (len < 4) return -1;
    uint32_t w;
    memcpy(&w, res, 4);
    *status = (int)be32(w);
    if (*status != 0) return -1;
    if (v2) {
        if (len < 4 + 32) return -1;
        memcpy(fh, res + 4, 32);
        return 32;
    }
    memcpy(&w, res + 4, 4);
    const unsigned fhlen = be32(w);
    if (fhlen > 64 || len < (int)(8 + fhlen)) return -1;
    memcpy(fh, res + 8, fhlen);
    return (int)fhlen;
}

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

static unsigned hexnum(const char* s) {
    unsigned v = 0;
    for (int d; (d = hexval(*s)) >= 0; s++) v = v * 16 + (unsigned)d;
    return v;
}

static int is_option(const char* w) { return w != 0 && find(w, '=') != 0; }

static void do_mount(char** w, int* i) {
    const char* tag = w[*i + 1];
    const char* mode = w[*i + 3];
    uint32_t server = 0;
    (void)parse_addr(w[*i + 2], &server);
    *i += 3;
    static struct nfs_args_user args;
    static struct sockaddr_in sa;
    static uint8_t fh[64];
    static char host[] = "nfs-server";
    memset(&args, 0, sizeof args);
    const int v2 = same(mode, "v2"), tcp = same(mode, "tcp");
    args.version = 3;
    args.sotype = tcp ? SOCK_STREAM : SOCK_DGRAM;
    args.proto = tcp ? 6 : 17;
    args.flags = NFSMNT_RESVPORT | (v2 ? 0 : NFSMNT_NFSV3) | (same(mode, "soft") ? NFSMNT_SOFT : 0) |
                 (same(mode, "intr") ? NFSMNT_INT : 0);
    int fhlen = -1, status = 0;
    unsigned port = 0;
    while (is_option(w[*i + 1])) {
        const char* o = w[++*i];
        const char* v = find(o, '=') + 1;
        if (o[0] == 'r' && o[1] == 's') args.rsize = (int)num(v), args.flags |= NFSMNT_RSIZE;
        else if (o[0] == 'w') args.wsize = (int)num(v), args.flags |= NFSMNT_WSIZE;
        else if (o[0] == 'r' && o[1] == 'e' && o[2] == 'a') args.readdirsize = (int)num(v), args.flags |= NFSMNT_READDIRSIZE;
        else if (o[0] == 't') args.timeo = (int)num(v), args.flags |= NFSMNT_TIMEO;
        else if (o[0] == 'r' && o[1] == 'e' && o[2] == 't') args.retrans = (int)num(v), args.flags |= NFSMNT_RETRANS;
        else if (o[0] == 'f' && o[1] == 'l') args.flags |= (int32_t)hexnum(v);
        else if (o[0] == 'p') port = num(v);
        else if (o[0] == 'f' && o[1] == 'h') {
            for (fhlen = 0; hexval(v[2 * fhlen]) >= 0 && hexval(v[2 * fhlen + 1]) >= 0 && fhlen < 64; fhlen++)
                fh[fhlen] = (uint8_t)(hexval(v[2 * fhlen]) << 4 | hexval(v[2 * fhlen + 1]));
            if (port == 0) port = 2049;
        }
    }
    if (fhlen < 0) fhlen = mount_mnt(server, v2, tcp, fh, &status);
    if (fhlen < 0) {
        printf("nfsmount %s %d -1\n", tag, status != 0 ? status : 5);
        return;
    }
    if (port == 0) port = pmap_getport(server, 100003, v2 ? 2 : 3, tcp);
    sa = sin_of(server, port != 0 ? port : 2049);
    args.addr = (uint32_t)(uintptr_t)&sa;
    args.addrlen = sizeof sa;
    args.fh = (uint32_t)(uintptr_t)fh;
    args.fhsize = fhlen;
    args.hostname = (uint32_t)(uintptr_t)host;
    (void)mkdir(MOUNT_POINT, 0755);
    const int rc = __mount50("nfs", MOUNT_POINT, 0, &args, sizeof args);
    printf("nfsmount %s %d %d\n", tag, rc == 0 ? 0 : errno, fhlen);
}

// A path under the mount point.
static const char* at(const char* path) {
    static char full[2][512];
    static int which;
    which ^= 1;
    snprintf(full[which], sizeof full[which], "%s/%s", MOUNT_POINT, path);
    return full[which];
}

static int write_pattern(const char* path, uint32_t size, unsigned seed, int sync, uint32_t* done) {
    *done = 0;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return errno;
    int error = 0;
    while (*done < size && error == 0) {
        const uint32_t n = size - *done < 8192 ? size - *done : 8192;
        for (uint32_t k = 0; k < n; k++) buf[k] = pattern_byte(seed, *done + k);
        const int r = write(fd, buf, n);
        if (r <= 0) error = r < 0 ? errno : 5;
        else *done += (uint32_t)r;
    }
    if (error == 0 && sync && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && error == 0) error = errno;
    return error;
}

static void do_write(const char* tag, const char* path, uint32_t size, unsigned seed, int sync) {
    uint32_t done;
    const int error = write_pattern(at(path), size, seed, sync, &done);
    printf("nfsw %s %d %u\n", tag, error, (unsigned)done);
}

static void do_read(const char* tag, const char* path, uint32_t off, uint32_t len) {
    const int fd = open(at(path), O_RDONLY);
    uint32_t h = 2166136261u, got = 0;
    int error = fd < 0 ? errno : 0;
    while (error == 0 && got < len) {
        const uint32_t want = len - got < sizeof buf ? len - got : sizeof buf;
        const int r = pread(fd, buf, want, 0, (int64_t)(off + got));
        if (r < 0) error = errno;
        if (r <= 0) break;
        h = fnv1a(h, buf, (size_t)r);
        got += (uint32_t)r;
    }
    if (fd >= 0) close(fd);
    printf("nfsr %s %d %u %08x\n", tag, error, (unsigned)got, (unsigned)h);
}

static void do_lstat(const char* tag, const char* path) {
    static struct user_stat sb;
    memset(&sb, 0, sizeof sb);
    const int rc = __lstat50(at(path), &sb);
    printf("nfsst %s %d %x %u %u %u %u\n", tag, rc == 0 ? 0 : errno, (unsigned)sb.st_mode, (unsigned)sb.st_size,
           (unsigned)sb.st_nlink, (unsigned)sb.st_uid, (unsigned)sb.st_gid);
}

static unsigned octal(const char* s) {
    unsigned v = 0;
    for (; *s >= '0' && *s <= '7'; s++) v = v * 8 + (unsigned)(*s - '0');
    return v;
}

// The descriptors "open" kept, by the tag of their open: the commands
// are written before the board picks the numbers.
static struct {
    char tag[16];
    int fd;
} opened[8];

static void remember_fd(const char* tag, int fd) {
    for (unsigned k = 0; k < sizeof opened / sizeof opened[0]; k++) {
        if (opened[k].tag[0] != '\0') continue;
        snprintf(opened[k].tag, sizeof opened[k].tag, "%s", tag);
        opened[k].fd = fd;
        return;
    }
}

// A tag's descriptor, else the number written.
static int opened_fd(const char* a) {
    for (unsigned k = 0; k < sizeof opened / sizeof opened[0]; k++)
        if (opened[k].tag[0] != '\0' && same(opened[k].tag, a)) return opened[k].fd;
    return (int)num(a);
}

static int one_call(const char* call, const char* a, const char* b, const char* tag) {
    if (same(call, "create")) {
        const int fd = open(at(a), O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd < 0 ? -1 : close(fd);
    }
    if (same(call, "rm")) return unlink(at(a));
    if (same(call, "rmdir")) return rmdir(at(a));
    if (same(call, "mkdir")) return mkdir(at(a), 0755);
    if (same(call, "ln")) return link(at(a), at(b));
    if (same(call, "mv")) return rename(at(a), at(b));
    if (same(call, "sl")) return symlink(a, at(b));
    if (same(call, "trunc")) return truncate(at(a), 0, (int64_t)num(b));
    if (same(call, "chmod")) return syscall(SYS_chmod, at(a), octal(b));
    if (same(call, "open")) {
        const int fd = open(at(a), O_RDONLY);
        if (fd >= 0) printf("nfsfd %s %d\n", tag, fd);
        if (fd >= 0) remember_fd(tag, fd);
        return fd < 0 ? -1 : 0;
    }
    if (same(call, "close")) return close(opened_fd(a));
    errno = 22;
    return -1;
}

static int takes_two(const char* call) {
    return same(call, "ln") || same(call, "mv") || same(call, "sl") || same(call, "trunc") || same(call, "chmod");
}

static void do_op(char** w, int* i) {
    const char* tag = w[*i + 1];
    const char* call = w[*i + 2];
    const char* a = w[*i + 3];
    const char* b = takes_two(call) ? w[*i + 4] : "";
    *i += takes_two(call) ? 4 : 3;
    const int rc = one_call(call, a, b, tag);
    printf("nfsop %s %d\n", tag, rc == 0 ? 0 : errno);
}

static int name_after(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return (uint8_t)*a > (uint8_t)*b;
}

static void do_ls(const char* tag, const char* path) {
    static char names[128][64];
    int count = 0, error = 0;
    const int fd = open(at(path), O_RDONLY | O_DIRECTORY);
    if (fd < 0) error = errno;
    while (fd >= 0) {
        const int n = __getdents30(fd, (char*)buf, 4096);
        if (n < 0) error = errno;
        if (n <= 0) break;
        for (int off = 0; off < n;) {
            const struct user_dirent* d = (const struct user_dirent*)(buf + off);
            if (d->d_reclen == 0) break;
            if (count < 128) snprintf(names[count++], sizeof names[0], "%s", d->d_name);
            off += d->d_reclen;
        }
    }
    if (fd >= 0) close(fd);
    // Sorted, so the hash is the listing's and not the server's order.
    for (int a = 1; a < count; a++)
        for (int b = a; b > 0 && name_after(names[b - 1], names[b]); b--) {
            char t[64];
            memcpy(t, names[b], 64);
            memcpy(names[b], names[b - 1], 64);
            memcpy(names[b - 1], t, 64);
        }
    uint32_t h = 2166136261u;
    for (int k = 0; k < count; k++) h = fnv1a(h, (const uint8_t*)names[k], strlen(names[k]) + 1);
    for (int k = 0; k < count; k++) printf("nfsent %s %s\n", tag, names[k]);
    printf("nfsls %s %d %d %08x\n", tag, error, count, (unsigned)h);
}

static void do_identity(unsigned uid, unsigned gid) {
    const uint32_t groups[1] = {gid};
    (void)syscall(SYS_setgroups, 1, groups);
    (void)syscall(SYS_setgid, gid);
    const int rc = setuid(uid);
    printf("nfsid %u %u %d\n", uid, gid, rc == 0 ? 0 : errno);
}

// The commands after "intr TAG MS" run in a child, which gets SIGINT
// every MS until it ends (a call whose result is not looked at, as the
// mount's first look at the root is not, takes one of them); the child's
// own lines say what each call met.
static int in_child;

static void on_sigint(int sig) { (void)sig; }

#define WNOHANG 1

static int intr_child(const char* tag, int ms) {
    const int pid = fork();
    if (pid == 0) {
        // Caught, so that the interrupted call returns to say so; the
        // default action would end the child first.
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_sigint;
        CHECK(sigaction(SIGINT, &sa, 0) == 0);
        return in_child = 1;
    }
    int status = -1;
    for (int round = 0; pid > 0 && round < 8; round++) {
        msleep(ms);
        (void)kill(pid, SIGINT);
        if (__wait450(pid, &status, WNOHANG, 0) == pid) break;
    }
    printf("nfsintr %s %d\n", tag, status);
    return 0;
}

static int has_text(const char* s, const char* t) {
    for (; *s != '\0'; s++) {
        size_t k = 0;
        while (t[k] != '\0' && s[k] == t[k]) k++;
        if (t[k] == '\0') return 1;
    }
    return 0;
}

// The client's messages go to the kernel log only, never to a terminal:
// a process the stuck call does not hold reads them from the buffer.
static int log_child(const char* tag, int ms) {
    const int pid = fork();
    if (pid == 0) return in_child = 1;
    msleep(ms);
    // kern.msgbuf by number: kern has more children than a query by name
    // takes in here.
    int mib[2] = {1, 53};
    memset(buf, 0, sizeof buf);
    size_t len = sizeof buf - 1;
    const int rc = __sysctl(mib, 2, buf, &len, 0, 0);
    if (rc != 0) printf("nfslog %s unreadable %d\n", tag, errno);
    CHECK(rc == 0);
    if (rc != 0) len = 0;
    // The ring comes whole: its unwritten part is zeros, which end lines
    // as newlines do.
    size_t start = 0;
    for (size_t k = 0; k <= len; k++) {
        if (k < len && buf[k] != '\n' && buf[k] != '\0') continue;
        if (k < sizeof buf) buf[k] = '\0';
        if (has_text((const char*)buf + start, "nfs server ")) printf("nfslog %s %s\n", tag, (const char*)buf + start);
        start = k + 1;
    }
    int status = -1;
    if (pid > 0) (void)__wait450(pid, &status, 0, 0);
    return 0;
}

// As the launcher runs them: as the ordinary test user (every id 1000),
// then the privileged rows ("priv") as the superuser, in a directory open
// to everyone.
static int run_rows_once(const char* prog, const char* dir, int priv) {
    const int pid = fork();
    if (pid == 0) {
        if (!priv) {
            const uint32_t groups[1] = {1000};
            if (syscall(SYS_setgroups, 1, groups) != 0 || syscall(SYS_setgid, 1000) != 0 || setuid(1000) != 0)
                raw_exit(102);
        }
        if (chdir(at(dir)) != 0) raw_exit(100);
        char* const argv[] = {(char*)prog, priv ? "priv" : 0, 0};
        char* const envp[] = {0};
        execve(prog, argv, envp);
        raw_exit(101);
    }
    int status = -1;
    if (pid > 0) (void)__wait450(pid, &status, 0, 0);
    return pid > 0 ? status : -1;
}

static void do_rows(const char* tag, const char* name, const char* dir) {
    char prog[64];
    snprintf(prog, sizeof prog, "/bin/rows-%s", name);
    (void)mkdir(at(dir), 0777);
    (void)syscall(SYS_chmod, at(dir), 0777);
    const int user = run_rows_once(prog, dir, 0);
    const int priv = run_rows_once(prog, dir, 1);
    printf("nfsrows %s %d %d\n", tag, user, priv);
}

// --- the seeded stress: a model of one directory's files and subdirectories ---

struct xs {
    uint32_t x;
};
static uint32_t xs_next(struct xs* r) {
    uint32_t x = r->x;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return r->x = x;
}

#define STRESS_NAMES 8

static int stress_one(struct xs* r, const char* base, int* sizes, int* kinds) {
    char p[160], q[160];
    const int k = (int)(xs_next(r) % STRESS_NAMES), k2 = (int)(xs_next(r) % STRESS_NAMES);
    snprintf(p, sizeof p, "%s/n%d", base, k);
    snprintf(q, sizeof q, "%s/n%d", base, k2);
    const unsigned op = xs_next(r) % 10;
    int rc = 0, want_ok = 1;
    uint32_t done;
    switch (op) {
        case 0:  // create or rewrite
        case 1:
            if (kinds[k] == 2 || kinds[k] == 4) return 0;
            rc = write_pattern(p, xs_next(r) % 20000, (unsigned)k, op == 1, &done) == 0 ? 0 : -1;
            if (rc == 0) kinds[k] = 1, sizes[k] = (int)done;
            break;
        case 2:  // truncate
            if (kinds[k] != 1) return 0;
            sizes[k] = (int)(xs_next(r) % 12000);
            rc = truncate(p, 0, sizes[k]);
            break;
        case 3:  // rename over a file or onto a free name
            if (kinds[k] != 1 || kinds[k2] == 2 || k == k2) return 0;
            rc = rename(p, q);
            if (rc == 0) kinds[k2] = 1, sizes[k2] = sizes[k], kinds[k] = 0;
            break;
        case 4:  // link onto a free name: one more name of the file, which the model keeps as a copy
            if (kinds[k] != 1 || kinds[k2] != 0) return 0;
            rc = link(p, q);
            if (rc == 0) kinds[k2] = 3, sizes[k2] = sizes[k];
            break;
        case 5:  // symlink
            if (kinds[k] != 0) return 0;
            rc = symlink("target", p);
            if (rc == 0) kinds[k] = 4;
            break;
        case 6:  // mkdir
            if (kinds[k] != 0) return 0;
            rc = mkdir(p, 0755);
            if (rc == 0) kinds[k] = 2;
            break;
        case 7:  // rmdir
            if (kinds[k] != 2) return 0;
            rc = rmdir(p);
            if (rc == 0) kinds[k] = 0;
            break;
        case 8:  // remove
            if (kinds[k] == 0 || kinds[k] == 2) return 0;
            rc = unlink(p);
            if (rc == 0) {
                // A linked name's other name keeps the file.
                kinds[k] = 0;
            }
            break;
        default: {  // the listing holds what the model does
            const int fd = open(base, O_RDONLY | O_DIRECTORY);
            if (fd < 0) return 1;
            int n, names = 0;
            while ((n = __getdents30(fd, (char*)buf, 4096)) > 0)
                for (int off = 0; off < n;) {
                    const struct user_dirent* d = (const struct user_dirent*)(buf + off);
                    if (d->d_reclen == 0) break;
                    if (d->d_name[0] == 'n') names++;
                    off += d->d_reclen;
                }
            close(fd);
            int model = 0;
            for (int j = 0; j < STRESS_NAMES; j++) model += kinds[j] != 0;
            return names != model;
        }
    }
    return want_ok && rc != 0;
}

static void do_stress(const char* tag, unsigned seed, unsigned ops) {
    int pids[2];
    for (int w = 0; w < 2; w++) {
        pids[w] = fork();
        if (pids[w] != 0) continue;
        char base[64];
        snprintf(base, sizeof base, "%s/stress-%u-%d", MOUNT_POINT, seed, w);
        int errors = mkdir(base, 0755) == 0 ? 0 : 1;
        static int sizes[STRESS_NAMES], kinds[STRESS_NAMES];
        struct xs r = {seed * 2654435761u + (unsigned)w + 1};
        unsigned calls = 0;
        for (unsigned c = 0; c < ops; c++, calls++) errors += stress_one(&r, base, sizes, kinds);
        printf("nfsstress %s %d %d %u\n", tag, w, errors, calls);
        raw_exit(errors != 0);
    }
    for (int w = 0; w < 2; w++) {
        int status;
        if (pids[w] > 0) (void)__wait450(pids[w], &status, 0, 0);
    }
}

// Every entry under dir (the mount's path), depth first, as the client
// reads it: "nfsfile TAG PATH MODE(hexadecimal) SIZE FNV1A32" (a symbolic link's
// hash is its target's).
static void tree_walk(const char* tag, const char* rel, int depth) {
    static struct user_stat sb;
    static uint8_t dents[4096];
    const int fd = open(at(rel), O_RDONLY | O_DIRECTORY);
    if (fd < 0) {
        printf("nfsfile %s %s error %d\n", tag, rel, errno);
        return;
    }
    char names[48][64];
    int count = 0, n;
    while ((n = __getdents30(fd, (char*)dents, sizeof dents)) > 0)
        for (int off = 0; off < n;) {
            const struct user_dirent* d = (const struct user_dirent*)(dents + off);
            if (d->d_reclen == 0) break;
            if (!same(d->d_name, ".") && !same(d->d_name, "..") && count < 48)
                snprintf(names[count++], sizeof names[0], "%s", d->d_name);
            off += d->d_reclen;
        }
    close(fd);
    for (int k = 0; k < count; k++) {
        char path[256];
        snprintf(path, sizeof path, "%s/%s", rel, names[k]);
        if (__lstat50(at(path), &sb) != 0) {
            printf("nfsfile %s %s error %d\n", tag, path, errno);
            continue;
        }
        uint32_t h = 2166136261u;
        const unsigned type = sb.st_mode & S_IFMT;
        if (type == S_IFLNK) {
            const int len = readlink(at(path), (char*)buf, sizeof buf);
            if (len > 0) h = fnv1a(h, buf, (size_t)len);
        } else if (type == S_IFREG) {
            const int f = open(at(path), O_RDONLY);
            int r;
            while (f >= 0 && (r = read(f, buf, sizeof buf)) > 0) h = fnv1a(h, buf, (size_t)r);
            if (f >= 0) close(f);
        }
        printf("nfsfile %s %s %x %u %08x\n", tag, path, (unsigned)sb.st_mode, (unsigned)sb.st_size, (unsigned)h);
        if (type == S_IFDIR && depth < 4) tree_walk(tag, path, depth + 1);
    }
}

static void do_hold(const char* tag, unsigned port) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in me = sin_of(0, port);
    CHECK(s >= 0 && bind(s, &me, sizeof me) == 0);
    printf("lfready %s\n", tag);
    struct pollfd pfd = {s, POLLIN, 0};
    const int got = poll(&pfd, 1, 120000) > 0 && recvfrom(s, buf, sizeof buf, 0, 0, 0) >= 0;
    printf("nfshold %s %d\n", tag, got);
    close(s);
}

// Watches PATH's vnode events: for each of N changes the host makes to the
// export's file (after "lfready TAGk", released by a datagram on PORT),
// the events that come within 20 s, merged over a quiet half second:
// "nfskq TAGk FFLAGS(hexadecimal)".  The watch ends with the close.
#define EVFILT_VNODE 3u
#define KEV_ADD 0x1u
#define KEV_CLEAR 0x20u

static void do_kq(const char* tag, const char* path, unsigned port, int n) {
    const int fd = open(at(path), O_RDONLY);
    const int kq = kqueue();
    CHECK(fd >= 0 && kq >= 0);
    struct kevent ch;
    memset(&ch, 0, sizeof ch);
    ch.ident = (uint32_t)fd;
    ch.filter = EVFILT_VNODE;
    ch.flags = KEV_ADD | KEV_CLEAR;
    ch.fflags = 0x1f;  // delete, write, extend, attrib, link
    const int added = __kevent50(kq, &ch, 1, 0, 0, 0);
    printf("nfskqadd %s %d\n", tag, added == 0 ? 0 : errno);
    for (int k = 1; k <= n && added == 0; k++) {
        char step[24];
        snprintf(step, sizeof step, "%s%d", tag, k);
        do_hold(step, port);
        uint32_t got = 0;
        for (int waited = 0; waited < 20000;) {
            struct kevent ev;
            const struct timespec ts = {0, 500000000, 0};
            const int r = __kevent50(kq, 0, 0, &ev, 1, &ts);
            waited += 500;
            if (r > 0) got |= ev.fflags;
            else if (got != 0) break;
        }
        printf("nfskq %s %x\n", step, (unsigned)got);
    }
    close(kq);
    close(fd);
}

static void do_umount(const char* tag) {
    const int rc = unmount(MOUNT_POINT, 0);
    printf("nfsumount %s %d\n", tag, rc == 0 ? 0 : errno);
}

static int run_nfs(char** w, int* i, int left) {
    const char* c = w[*i];
    if (same(c, "m") && left >= 3) {
        do_mount(w, i);
    } else if ((same(c, "w") || same(c, "ws")) && left >= 4) {
        do_write(w[*i + 1], w[*i + 2], num(w[*i + 3]), num(w[*i + 4]), same(c, "ws"));
        *i += 4;
    } else if (same(c, "r") && left >= 4) {
        do_read(w[*i + 1], w[*i + 2], num(w[*i + 3]), num(w[*i + 4]));
        *i += 4;
    } else if (same(c, "st") && left >= 2) {
        do_lstat(w[*i + 1], w[*i + 2]);
        *i += 2;
    } else if (same(c, "op") && left >= 3) {
        do_op(w, i);
    } else if (same(c, "ls") && left >= 2) {
        do_ls(w[*i + 1], w[*i + 2]);
        *i += 2;
    } else if (same(c, "u") && left >= 2) {
        do_identity(num(w[*i + 1]), num(w[*i + 2]));
        *i += 2;
    } else if (same(c, "intr") && left >= 2) {
        const int child = intr_child(w[*i + 1], (int)num(w[*i + 2]));
        *i += 2;
        if (!child) *i = nwords;
    } else if (same(c, "log") && left >= 2) {
        const int child = log_child(w[*i + 1], (int)num(w[*i + 2]));
        *i += 2;
        if (!child) *i = nwords;
    } else if (same(c, "rows") && left >= 3) {
        do_rows(w[*i + 1], w[*i + 2], w[*i + 3]);
        *i += 3;
    } else if (same(c, "stress") && left >= 3) {
        do_stress(w[*i + 1], num(w[*i + 2]), num(w[*i + 3]));
        *i += 3;
    } else if (same(c, "tree") && left >= 2) {
        tree_walk(w[*i + 1], w[*i + 2], 0);
        printf("nfstree %s done\n", w[*i + 1]);
        *i += 2;
    } else if (same(c, "hold") && left >= 2) {
        do_hold(w[*i + 1], num(w[*i + 2]));
        *i += 2;
    } else if (same(c, "kq") && left >= 4) {
        do_kq(w[*i + 1], w[*i + 2], num(w[*i + 3]), (int)num(w[*i + 4]));
        *i += 4;
    } else if (same(c, "umount") && left >= 1) {
        do_umount(w[++*i]);
    } else {
        return 0;
    }
    return 1;
}

int main(int ac, char** av) {
    if (ac < 3) {
        printf("usage: nfs_mount IFNAME COMMAND...\n");
        return 1;
    }
    ifname = av[1];
    for (int a = 2; a < ac; a++) add_words(av[a]);
    for (int i = 0; i < nwords; i++) {
        const char* c = words[i];
        const int left = nwords - i - 1;
        if (same(c, "a") && left >= 1) {
            uint32_t addr;
            do_addr_on(ifname, words[++i], 0, &addr);
        } else if (same(c, "n") && left >= 1) {
            do_more(num(words[++i]));
        } else if (same(c, "sysctl") && left >= 2) {
            do_sysctl(words[i + 1], words[i + 2]);
            i += 2;
        } else if (same(c, "sleep") && left >= 1) {
            msleep((int)num(words[++i]));
        } else if (!run_nfs(words, &i, left)) {
            printf("nfs_mount: bad command %s\n", c);
            CHECK(0);
            break;
        }
    }
    printf("nfsdone\n");
    // The launcher's report is the parent's.
    if (in_child) raw_exit(0);
    return 0;
}
