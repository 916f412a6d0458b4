// The NFS server's user side for the host's clients (tests/net/nfsd_check.py):
// the exported file systems made and filled, their export lists handed to
// the kernel with the service call (0x200), the server daemon
// tests/user/nfs_serve.c started, and the MOUNT service (versions 1 to 3,
// handles from __getfh30) and a port mapper (version 2) served over UDP
// and TCP, so that clients find mountd and nfsd as on any server.
//
//   nfs_exports IFNAME COMMAND...
//
// (an argument may hold several words with commas between them)
// Commands, run in order:
//   a ADDR/LEN            the interface's address: "inaddr ADDR ok"
//   n PORT                "lfready cmds", then more commands from one UDP datagram on PORT
//   tmpfs DIR             a tmpfs mounted on DIR (made), its root 0777: "nstmpfs DIR ERRNO"
//   ffs DIR DEV           DEV's fast file system mounted on DIR (made): "nsffs DIR ERRNO"
//   mkdir PATH MODE       (octal, whatever the mask) "nsmkdir PATH ERRNO"
//   f PATH SIZE SEED      a file of SIZE bytes of the pattern of SEED: "nsfile PATH ERRNO"
//   sl TARGET PATH        a symbolic link: "nssl PATH ERRNO"
//   chown PATH UID GID    "nschown PATH ERRNO"
//   many DIR N            DIR (made) with N empty files of 60-byte names: "nsmany DIR ERRNO"
//   x TAG PATH NET/LEN FLAGS ANON
//                         PATH's file system exported to NET/LEN with export flags FLAGS
//                         (hexadecimal; exported is added), every user 0 as uid and gid ANON;
//                         MOUNT answers for PATH and the directories below it:
//                         "nsexport TAG ERRNO"
//   xraw TAG PATH N       the export-list call with N entries (none set up): "nsexport TAG ERRNO"
//   serve N               /bin/nfs_serve with N server threads, in a process of its own
//   run PORT              serves MOUNT and the port mapper until "stop"; "lfready srv" once
//                         nfs_serve has registered, then the host's commands, one datagram each,
//                         on PORT:
//                           stop              ends nfs_serve (SIGTERM), then this program
//                           hash TAG PATH     "nshash TAG ERRNO SIZE FNV1A32"
//                           st TAG PATH       "nsst TAG ERRNO MODE(hexadecimal) SIZE UID GID NLINK"
//                           ls TAG PATH       "nsent TAG NAME" each, then "nsls TAG ERRNO COUNT"
//                           mount TAG WORDS   /bin/nfs_mount on lo0 with WORDS (commas), its own
//                                             lines, then "nsmount TAG STATUS" when it ends
// Each call the services answer is counted: "nsrpc PROG VERS PROC TCP STAT" for the first
// 64, and at the end "nsdone".

#include "fs_user.h"
#include "ipc_user.h"
#include "peer_user.h"
#include "socket_user.h"
#include "sorvik_user.h"

#define NFSSVC_SETEXPORTSLIST 0x200
#define MNT_EXPORTED 0x100
#define PMAP_PROG 100000
#define MOUNT_PROG 100005
#define NFS_PROG 100003
#define PMAP_PORT 111
#define MOUNT_PORT 20048
#define LOOPBACK 0x0100007fu
#define SOCK_STREAM_T 1
#define SOCK_DGRAM_T 2

int nfssvc(int flag, void* argp);
int __getfh30(const char* path, void* fh, size_t* size);

static uint32_t be32(uint32_t v) { return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24); }

static uint32_t fnv1a(uint32_t h, const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 16777619u;
    return h;
}

// The pattern tests/user/nfs_mount.c and the host's checks make: byte i of seed s.
static uint8_t pattern_byte(unsigned seed, uint32_t i) { return (uint8_t)(seed * 31u + i * 7u + i / 251u); }

static unsigned octal(const char* s) {
    unsigned v = 0;
    for (; *s >= '0' && *s <= '7'; s++) v = v * 8 + (unsigned)(*s - '0');
    return v;
}

static unsigned hexnum(const char* s) {
    unsigned v = 0;
    for (;; s++) {
        const int d = *s >= '0' && *s <= '9' ? *s - '0' : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10 : -1;
        if (d < 0) return v;
        v = v * 16 + (unsigned)d;
    }
}

static const char* ifname;
static uint32_t own_addr;
static uint8_t io[65536];

// ---- the exported file systems ----

struct uucred_user {
    uint16_t cr_unused;
    uint32_t cr_uid;
    uint32_t cr_gid;
    int16_t cr_ngroups;
    uint32_t cr_groups[16];
};
struct export_request_user {
    int32_t ex_flags;
    uint32_t ex_root;
    struct uucred_user ex_anon;
    struct sockaddr_in* ex_addr;
    int32_t ex_addrlen;
    struct sockaddr_in* ex_mask;
    int32_t ex_masklen;
    char* ex_indexfile;
};
struct exports_list_user {
    const char* path;
    uint32_t count;
    struct export_request_user* entries;
};
_Static_assert(sizeof(struct uucred_user) == 80, "user credential is 80 bytes");
_Static_assert(sizeof(struct export_request_user) == 108, "export entry is 108 bytes");
_Static_assert(sizeof(struct exports_list_user) == 12, "export-list arguments are 12 bytes");

struct export_entry {
    char path[64];
    uint32_t net, mask;  // as the wire holds them
};
static struct export_entry exports[8];
static int nexports;

static uint32_t mask_of(unsigned len) {
    const uint32_t m = len == 0 ? 0 : 0xffffffffu << (32 - len);
    return be32(m);
}

static void do_export(const char* tag, const char* path, const char* net, unsigned flags, unsigned anon) {
    static struct sockaddr_in addr, mask;
    static struct export_request_user ex;
    uint32_t a = 0;
    CHECK(parse_addr(net, &a));
    const char* slash = find(net, '/');
    const uint32_t m = mask_of(slash ? num(slash + 1) : 32);
    addr = sin_of(a & m, 0);
    mask = sin_of(m, 0);
    memset(&ex, 0, sizeof ex);
    ex.ex_flags = (int32_t)(flags | MNT_EXPORTED);
    ex.ex_root = anon;
    ex.ex_anon.cr_uid = anon;
    ex.ex_anon.cr_gid = anon;
    ex.ex_anon.cr_ngroups = 1;
    ex.ex_anon.cr_groups[0] = anon;
    ex.ex_addr = &addr;
    ex.ex_addrlen = sizeof addr;
    ex.ex_mask = &mask;
    ex.ex_masklen = sizeof mask;
    struct exports_list_user list = {path, 1, &ex};
    const int rc = nfssvc(NFSSVC_SETEXPORTSLIST, &list) == 0 ? 0 : errno;
    printf("nsexport %s %d\n", tag, rc);
    if (rc == 0 && nexports < (int)(sizeof exports / sizeof exports[0])) {
        struct export_entry* e = &exports[nexports++];
        snprintf(e->path, sizeof e->path, "%s", path);
        e->net = a & m;
        e->mask = m;
    }
}

// The export-list call with a count the kernel must refuse before it
// reads any entry (the entries pointer leads nowhere).
static void do_export_raw(const char* tag, const char* path, unsigned count) {
    struct exports_list_user list = {path, count, (struct export_request_user*)4};
    const int rc = nfssvc(NFSSVC_SETEXPORTSLIST, &list) == 0 ? 0 : errno;
    printf("nsexport %s %d\n", tag, rc);
}

static void do_tmpfs(const char* dir) {
    struct {
        int32_t version, pad0;
        uint64_t nodes_max;
        int64_t size_max;
        uint32_t root_uid, root_gid, root_mode, pad1;
    } args = {1, 0, 0, 0, 0, 0, 0777, 0};
    _Static_assert(sizeof args == 40, "tmpfs arguments are 40 bytes");
    (void)mkdir(dir, 0755);
    const int rc = __mount50("tmpfs", dir, 0, &args, sizeof args) == 0 ? 0 : errno;
    printf("nstmpfs %s %d\n", dir, rc);
    CHECK(rc == 0);
}

static void do_ffs(const char* dir, const char* dev) {
    struct {
        const char* fspec;
    } args = {dev};
    (void)mkdir(dir, 0755);
    const int rc = __mount50("ffs", dir, 0, &args, sizeof args) == 0 ? 0 : errno;
    printf("nsffs %s %d\n", dir, rc);
    CHECK(rc == 0);
}

static int write_pattern(const char* path, uint32_t size, unsigned seed) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return errno;
    int error = 0;
    for (uint32_t done = 0; done < size && error == 0;) {
        const uint32_t n = size - done < 8192 ? size - done : 8192;
        for (uint32_t k = 0; k < n; k++) io[k] = pattern_byte(seed, done + k);
        const int r = write(fd, io, n);
        if (r <= 0) error = r < 0 ? errno : 5;
        else done += (uint32_t)r;
    }
    if (close(fd) != 0 && error == 0) error = errno;
    return error;
}

// ---- XDR in and out ----

struct xin {
    const uint8_t* p;
    uint32_t n, at;
    int bad;
};

static uint32_t x_u32(struct xin* x) {
    if (x->bad || x->n - x->at < 4) {
        x->bad = 1;
        return 0;
    }
    uint32_t v;
    memcpy(&v, x->p + x->at, 4);
    x->at += 4;
    return be32(v);
}

// An opaque or string of at most max bytes: its bytes (not copied).
static const uint8_t* x_opaque(struct xin* x, uint32_t max, uint32_t* len) {
    *len = x_u32(x);
    const uint32_t padded = (*len + 3) & ~3u;
    if (x->bad || *len > max || x->n - x->at < padded) {
        x->bad = 1;
        return 0;
    }
    const uint8_t* p = x->p + x->at;
    x->at += padded;
    return p;
}

struct xout {
    uint8_t* p;
    uint32_t n, cap;
};

static void o_u32(struct xout* o, uint32_t v) {
    if (o->cap - o->n < 4) return;
    v = be32(v);
    memcpy(o->p + o->n, &v, 4);
    o->n += 4;
}

static void o_opaque(struct xout* o, const void* b, uint32_t len) {
    o_u32(o, len);
    const uint32_t padded = (len + 3) & ~3u;
    if (o->cap - o->n < padded) return;
    memset(o->p + o->n, 0, padded);
    memcpy(o->p + o->n, b, len);
    o->n += padded;
}

static void o_string(struct xout* o, const char* s) { o_opaque(o, s, (uint32_t)strlen(s)); }

// ---- the port mapper ----

struct mapping {
    uint32_t prog, vers, prot, port;
};
static struct mapping maps[32];
static int nmaps;
static int nfsd_registered;

static int map_find(uint32_t prog, uint32_t vers, uint32_t prot) {
    for (int k = 0; k < nmaps; k++)
        if (maps[k].prog == prog && maps[k].vers == vers && maps[k].prot == prot) return k;
    return -1;
}

static int map_add(uint32_t prog, uint32_t vers, uint32_t prot, uint32_t port) {
    if (map_find(prog, vers, prot) >= 0 || nmaps >= (int)(sizeof maps / sizeof maps[0])) return 0;
    maps[nmaps++] = (struct mapping){prog, vers, prot, port};
    if (prog == NFS_PROG && vers == 3 && prot == 6) nfsd_registered = 1;
    return 1;
}

static int map_remove(uint32_t prog, uint32_t vers) {
    int removed = 0;
    for (int k = 0; k < nmaps;) {
        if (maps[k].prog == prog && maps[k].vers == vers) {
            maps[k] = maps[--nmaps];
            removed = 1;
        } else {
            k++;
        }
    }
    return removed;
}

// Only this machine changes the table: from lo0, or from its own address.
static int is_own(uint32_t peer) { return peer == LOOPBACK || (own_addr != 0 && peer == own_addr); }

enum { RPC_SUCCESS = 0, PROG_UNAVAIL = 1, PROG_MISMATCH = 2, PROC_UNAVAIL = 3, GARBAGE_ARGS = 4 };

struct call {
    uint32_t xid, prog, vers, proc;
    uint32_t peer;
    unsigned port;
    int tcp;
    struct xin args;
};

// The results of an accepted call (after its status) into o; the status.
static int pmap_proc(struct call* c, struct xout* o) {
    struct xin* a = &c->args;
    if (c->proc == 0) return RPC_SUCCESS;
    if (c->proc == 1 || c->proc == 2 || c->proc == 3) {
        const uint32_t prog = x_u32(a), vers = x_u32(a), prot = x_u32(a), port = x_u32(a);
        if (a->bad) return GARBAGE_ARGS;
        if (c->proc == 3) {
            const int k = map_find(prog, vers, prot);
            o_u32(o, k >= 0 ? maps[k].port : 0);
        } else if (!is_own(c->peer)) {
            o_u32(o, 0);
        } else {
            o_u32(o, c->proc == 1 ? (uint32_t)map_add(prog, vers, prot, port) : (uint32_t)map_remove(prog, vers));
        }
        return RPC_SUCCESS;
    }
    if (c->proc == 4) {
        for (int k = 0; k < nmaps; k++) {
            o_u32(o, 1);
            o_u32(o, maps[k].prog);
            o_u32(o, maps[k].vers);
            o_u32(o, maps[k].prot);
            o_u32(o, maps[k].port);
        }
        o_u32(o, 0);
        return RPC_SUCCESS;
    }
    return PROC_UNAVAIL;
}

// ---- MOUNT ----

struct mounted {
    uint32_t host;
    char path[64];
};
static struct mounted mounts[16];

static const struct export_entry* export_for(const char* path, uint32_t peer) {
    for (int k = 0; k < nexports; k++) {
        const struct export_entry* e = &exports[k];
        const size_t n = strlen(e->path);
        size_t k = 0;
        while (k < n && path[k] == e->path[k]) k++;
        if (k < n || (path[n] != '\0' && path[n] != '/')) continue;
        if ((peer & e->mask) == e->net) return e;
    }
    return 0;
}

static void note_mount(uint32_t host, const char* path, int on) {
    for (unsigned k = 0; k < sizeof mounts / sizeof mounts[0]; k++) {
        struct mounted* m = &mounts[k];
        if (on ? m->path[0] == '\0' : m->host == host && (path == 0 || same(m->path, path))) {
            if (on) {
                m->host = host;
                snprintf(m->path, sizeof m->path, "%s", path);
                return;
            }
            m->path[0] = '\0';
        }
    }
}

static int mnt_status(int error) {
    if (error == ENOENT || error == ENOTDIR || error == EACCES || error == ENAMETOOLONG) return error;
    return 5;
}

static void mount_mnt(struct call* c, const char* path, struct xout* o) {
    static uint8_t fh[128];
    size_t size = sizeof fh;
    int status = 0;
    if (export_for(path, c->peer) == 0) status = EACCES;
    else if (__getfh30(path, fh, &size) != 0) status = mnt_status(errno);
    else if (size > (c->vers == 3 ? 64u : 32u)) status = 5;
    o_u32(o, (uint32_t)status);
    if (status != 0) return;
    note_mount(c->peer, path, 1);
    if (c->vers == 3) {
        o_opaque(o, fh, (uint32_t)size);
        o_u32(o, 1);
        o_u32(o, 1);  // AUTH_UNIX
    } else {
        memset(fh + size, 0, 32 - size);
        memcpy(o->p + o->n, fh, 32);
        o->n += 32;
    }
}

static void mount_dump(struct xout* o) {
    for (unsigned k = 0; k < sizeof mounts / sizeof mounts[0]; k++) {
        if (mounts[k].path[0] == '\0') continue;
        char host[16];
        addr_text(mounts[k].host, host, sizeof host);
        o_u32(o, 1);
        o_string(o, host);
        o_string(o, mounts[k].path);
    }
    o_u32(o, 0);
}

static void mount_exports(struct xout* o) {
    for (int k = 0; k < nexports; k++) {
        char net[16], group[24];
        addr_text(exports[k].net, net, sizeof net);
        unsigned len = 0;
        for (uint32_t m = be32(exports[k].mask); m != 0; m <<= 1) len++;
        snprintf(group, sizeof group, "%s/%u", net, len);
        o_u32(o, 1);
        o_string(o, exports[k].path);
        o_u32(o, 1);
        o_string(o, group);
        o_u32(o, 0);
    }
    o_u32(o, 0);
}

static int mount_proc(struct call* c, struct xout* o) {
    struct xin* a = &c->args;
    if (c->proc == 1 || c->proc == 3) {
        uint32_t len;
        const uint8_t* p = x_opaque(a, 1024, &len);
        if (a->bad) return GARBAGE_ARGS;
        static char path[1025];
        memcpy(path, p, len);
        path[len] = '\0';
        if (c->proc == 1) mount_mnt(c, path, o);
        else note_mount(c->peer, path, 0);
        return RPC_SUCCESS;
    }
    if (c->proc == 0) return RPC_SUCCESS;
    if (c->proc == 2) mount_dump(o);
    else if (c->proc == 4) note_mount(c->peer, 0, 0);
    else if (c->proc == 5) mount_exports(o);
    else return PROC_UNAVAIL;
    return RPC_SUCCESS;
}

// ---- RPC ----

static unsigned rpc_logged;

// The reply to a call message into rep (its length), 0 for none.
static uint32_t rpc_answer(const uint8_t* msg, uint32_t len, uint32_t peer, unsigned port, int tcp, uint8_t* rep,
                           uint32_t cap) {
    struct call c;
    memset(&c, 0, sizeof c);
    struct xin x = {msg, len, 0, 0};
    c.xid = x_u32(&x);
    const uint32_t mtype = x_u32(&x), rpcvers = x_u32(&x);
    c.prog = x_u32(&x);
    c.vers = x_u32(&x);
    c.proc = x_u32(&x);
    uint32_t clen, vlen;
    (void)x_u32(&x);
    (void)x_opaque(&x, 400, &clen);
    (void)x_u32(&x);
    (void)x_opaque(&x, 400, &vlen);
    if (x.bad || mtype != 0) return 0;
    c.peer = peer;
    c.port = port;
    c.tcp = tcp;
    c.args = x;
    struct xout o = {rep, 0, cap};
    o_u32(&o, c.xid);
    o_u32(&o, 1);
    if (rpcvers != 2) {
        o_u32(&o, 1);  // denied: RPC version mismatch, 2 to 2
        o_u32(&o, 0);
        o_u32(&o, 2);
        o_u32(&o, 2);
        return o.n;
    }
    o_u32(&o, 0);
    o_u32(&o, 0);  // null verifier
    o_u32(&o, 0);
    const uint32_t stat_at = o.n;
    o_u32(&o, 0);
    int stat;
    uint32_t low = 0, high = 0;
    if (c.prog == PMAP_PROG) {
        stat = c.vers == 2 ? pmap_proc(&c, &o) : PROG_MISMATCH;
        low = high = 2;
    } else if (c.prog == MOUNT_PROG) {
        stat = c.vers >= 1 && c.vers <= 3 ? mount_proc(&c, &o) : PROG_MISMATCH;
        low = 1, high = 3;
    } else {
        stat = PROG_UNAVAIL;
    }
    if (stat != RPC_SUCCESS) o.n = stat_at + 4;
    const uint32_t s = be32((uint32_t)stat);
    memcpy(rep + stat_at, &s, 4);
    if (stat == PROG_MISMATCH) {
        o_u32(&o, low);
        o_u32(&o, high);
    }
    if (rpc_logged++ < 64) printf("nsrpc %u %u %u %d %d\n", (unsigned)c.prog, (unsigned)c.vers, (unsigned)c.proc, tcp, stat);
    return o.n;
}

static uint8_t reply_buf[8192];

static void serve_datagram(int s) {
    static uint8_t msg[8192];
    static struct sockaddr_in from;
    socklen_t flen = sizeof from;
    const int n = recvfrom(s, msg, sizeof msg, 0, &from, &flen);
    if (n <= 0) return;
    const uint32_t r =
        rpc_answer(msg, (uint32_t)n, from.sin_addr, be16(from.sin_port), 0, reply_buf, sizeof reply_buf);
    if (r > 0) (void)sendto(s, reply_buf, r, 0, &from, flen);
}

// A stream client: what has come in, and the record being put together
// from its fragments (RFC 1831 record marking).
struct conn {
    int fd;
    uint32_t peer;
    unsigned port;
    uint32_t have, reclen;
    uint8_t in[4096];
    uint8_t rec[4096];
};
static struct conn conns[8];

static void conn_close(struct conn* c) {
    close(c->fd);
    c->fd = -1;
}

static void conn_accept(int ls) {
    static struct sockaddr_in from;
    socklen_t flen = sizeof from;
    const int fd = accept(ls, &from, &flen);
    if (fd < 0) return;
    for (unsigned k = 0; k < sizeof conns / sizeof conns[0]; k++) {
        struct conn* c = &conns[k];
        if (c->fd >= 0) continue;
        c->fd = fd;
        c->peer = from.sin_addr;
        c->port = be16(from.sin_port);
        c->have = c->reclen = 0;
        return;
    }
    close(fd);
}

// Takes whole fragments off the input; answers each finished record.
// 0 when the connection must go.
static int conn_records(struct conn* c) {
    while (c->have >= 4) {
        uint32_t mark;
        memcpy(&mark, c->in, 4);
        mark = be32(mark);
        const uint32_t len = mark & 0x7fffffffu;
        if (len > sizeof c->in - 4 || len > sizeof c->rec - c->reclen) return 0;
        if (c->have < 4 + len) return 1;
        memcpy(c->rec + c->reclen, c->in + 4, len);
        c->reclen += len;
        c->have -= 4 + len;
        for (uint32_t k = 0; k < c->have; k++) c->in[k] = c->in[4 + len + k];
        if ((mark & 0x80000000u) == 0) continue;
        const uint32_t r = rpc_answer(c->rec, c->reclen, c->peer, c->port, 1, reply_buf + 4, sizeof reply_buf - 4);
        c->reclen = 0;
        if (r == 0) continue;
        const uint32_t m = be32(0x80000000u | r);
        memcpy(reply_buf, &m, 4);
        if (write(c->fd, reply_buf, r + 4) != (int)(r + 4)) return 0;
    }
    return 1;
}

static void conn_input(struct conn* c) {
    const int n = read(c->fd, c->in + c->have, sizeof c->in - c->have);
    if (n <= 0) {
        conn_close(c);
        return;
    }
    c->have += (uint32_t)n;
    if (!conn_records(c)) conn_close(c);
}

// ---- the host's commands while serving ----

static int serve_pid = -1;
static struct {
    int pid;
    char tag[16];
} runs[4];

static void do_hash(const char* tag, const char* path) {
    const int fd = open(path, O_RDONLY);
    int error = fd < 0 ? errno : 0;
    uint32_t h = 2166136261u, size = 0;
    int r;
    while (fd >= 0 && (r = read(fd, io, sizeof io)) > 0) {
        h = fnv1a(h, io, (size_t)r);
        size += (uint32_t)r;
    }
    if (fd >= 0 && r < 0) error = errno;
    if (fd >= 0) close(fd);
    printf("nshash %s %d %u %08x\n", tag, error, (unsigned)size, (unsigned)h);
}

static void do_lstat(const char* tag, const char* path) {
    static struct user_stat sb;
    memset(&sb, 0, sizeof sb);
    const int rc = __lstat50(path, &sb) == 0 ? 0 : errno;
    printf("nsst %s %d %x %u %u %u %u\n", tag, rc, (unsigned)sb.st_mode, (unsigned)sb.st_size, (unsigned)sb.st_uid,
           (unsigned)sb.st_gid, (unsigned)sb.st_nlink);
}

static void do_ls(const char* tag, const char* path) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY);
    int error = fd < 0 ? errno : 0, count = 0, n;
    while (fd >= 0 && (n = __getdents30(fd, (char*)io, 4096)) > 0)
        for (int off = 0; off < n;) {
            const struct user_dirent* d = (const struct user_dirent*)(io + off);
            if (d->d_reclen == 0) break;
            printf("nsent %s %s\n", tag, d->d_name);
            count++;
            off += d->d_reclen;
        }
    if (fd >= 0) close(fd);
    printf("nsls %s %d %d\n", tag, error, count);
}

static void start_mount_run(const char* tag, char** w, int nw) {
    static char joined[1024];
    size_t used = 0;
    for (int k = 0; k < nw && used < sizeof joined - 2; k++)
        used += (size_t)snprintf(joined + used, sizeof joined - used, "%s%s", k ? "," : "", w[k]);
    for (unsigned k = 0; k < sizeof runs / sizeof runs[0]; k++) {
        if (runs[k].tag[0] != '\0') continue;
        const int pid = fork();
        if (pid == 0) {
            char* const argv[] = {"nfs_mount", "lo0", joined, 0};
            char* const envp[] = {0};
            execve("/bin/nfs_mount", argv, envp);
            raw_exit(101);
        }
        runs[k].pid = pid;
        snprintf(runs[k].tag, sizeof runs[k].tag, "%s", tag);
        return;
    }
    printf("nsmount %s busy\n", tag);
}

#define WNOHANG 1

static void reap_runs(int wait) {
    for (unsigned k = 0; k < sizeof runs / sizeof runs[0]; k++) {
        if (runs[k].tag[0] == '\0') continue;
        int status = -1;
        if (runs[k].pid > 0 && __wait450(runs[k].pid, &status, wait ? 0 : WNOHANG, 0) != runs[k].pid) continue;
        printf("nsmount %s %d\n", runs[k].tag, status);
        runs[k].tag[0] = '\0';
    }
}

// One datagram of the host's: 1 once it said stop.
static int host_command(int s) {
    static char text[1024];
    const int n = recvfrom(s, text, sizeof text - 1, 0, 0, 0);
    if (n <= 0) return 0;
    text[n] = '\0';
    static char* w[64];
    int nw = 0;
    for (char* p = text; *p != '\0' && nw < 64;) {
        w[nw++] = p;
        while (*p != '\0' && *p != ',') p++;
        if (*p == ',') *p++ = '\0';
    }
    if (nw >= 1 && same(w[0], "stop")) return 1;
    if (nw >= 3 && same(w[0], "hash")) do_hash(w[1], w[2]);
    else if (nw >= 3 && same(w[0], "st")) do_lstat(w[1], w[2]);
    else if (nw >= 3 && same(w[0], "ls")) do_ls(w[1], w[2]);
    else if (nw >= 3 && same(w[0], "mount")) start_mount_run(w[1], w + 2, nw - 2);
    else printf("nfs_exports: bad host command %s\n", nw ? w[0] : "");
    return 0;
}

static int service_socket(int type, unsigned port) {
    const int s = socket(AF_INET, type, 0);
    const struct sockaddr_in me = sin_of(0, port);
    const int ok = s >= 0 && bind(s, &me, sizeof me) == 0 && (type != SOCK_STREAM_T || listen(s, 8) == 0);
    if (!ok) printf("nfs_exports: no socket on %u (%d)\n", port, errno);
    CHECK(ok);
    return ok ? s : -1;
}

static void stop_server(void) {
    if (serve_pid <= 0) return;
    (void)kill(serve_pid, SIGTERM);
    int status = -1;
    (void)__wait450(serve_pid, &status, 0, 0);
    printf("nsserve ended %d\n", status);
    CHECK(status == 0);
    serve_pid = -1;
}

// The listening sockets and connections polled in one set; returns when
// the host says stop.
static void do_run(unsigned ctl_port) {
    enum { PM_UDP, PM_TCP, MNT_UDP, MNT_TCP, CTL, FIXED };
    int fixed[FIXED] = {service_socket(SOCK_DGRAM_T, PMAP_PORT), service_socket(SOCK_STREAM_T, PMAP_PORT),
                        service_socket(SOCK_DGRAM_T, MOUNT_PORT), service_socket(SOCK_STREAM_T, MOUNT_PORT),
                        service_socket(SOCK_DGRAM_T, ctl_port)};
    for (unsigned k = 0; k < sizeof conns / sizeof conns[0]; k++) conns[k].fd = -1;
    for (unsigned vers = 1; vers <= 3; vers++) {
        (void)map_add(MOUNT_PROG, vers, 17, MOUNT_PORT);
        (void)map_add(MOUNT_PROG, vers, 6, MOUNT_PORT);
    }
    (void)map_add(PMAP_PROG, 2, 17, PMAP_PORT);
    (void)map_add(PMAP_PROG, 2, 6, PMAP_PORT);
    int announced = 0, stop = 0;
    while (!stop) {
        struct pollfd pfd[FIXED + 8];
        unsigned n = 0;
        for (int k = 0; k < FIXED; k++) pfd[n++] = (struct pollfd){fixed[k], POLLIN, 0};
        for (unsigned k = 0; k < sizeof conns / sizeof conns[0]; k++)
            pfd[n++] = (struct pollfd){conns[k].fd, POLLIN, 0};
        if (poll(pfd, n, 500) < 0) continue;
        if (pfd[PM_UDP].revents) serve_datagram(fixed[PM_UDP]);
        if (pfd[MNT_UDP].revents) serve_datagram(fixed[MNT_UDP]);
        if (pfd[PM_TCP].revents) conn_accept(fixed[PM_TCP]);
        if (pfd[MNT_TCP].revents) conn_accept(fixed[MNT_TCP]);
        for (unsigned k = 0; k < sizeof conns / sizeof conns[0]; k++)
            if (conns[k].fd >= 0 && pfd[FIXED + k].fd == conns[k].fd && pfd[FIXED + k].revents) conn_input(&conns[k]);
        if (pfd[CTL].revents) stop = host_command(fixed[CTL]);
        reap_runs(0);
        if (nfsd_registered && !announced) {
            announced = 1;
            printf("lfready srv\n");
        }
    }
    reap_runs(1);
    stop_server();
    for (unsigned k = 0; k < sizeof conns / sizeof conns[0]; k++)
        if (conns[k].fd >= 0) conn_close(&conns[k]);
    for (int k = 0; k < FIXED; k++)
        if (fixed[k] >= 0) close(fixed[k]);
}

static void do_serve(unsigned threads) {
    static char count[8];
    snprintf(count, sizeof count, "%u", threads);
    serve_pid = fork();
    if (serve_pid == 0) {
        char* const argv[] = {"nfs_serve", count, 0};
        char* const envp[] = {0};
        execve("/bin/nfs_serve", argv, envp);
        raw_exit(101);
    }
    CHECK(serve_pid > 0);
}

static void cmd_addr(char** w) { do_addr_on(ifname, w[0], 0, &own_addr); }
static void cmd_more(char** w) { do_more(num(w[0])); }
static void cmd_tmpfs(char** w) { do_tmpfs(w[0]); }
static void cmd_ffs(char** w) { do_ffs(w[0], w[1]); }
static void cmd_serve(char** w) { do_serve(num(w[0])); }
static void cmd_run(char** w) { do_run(num(w[0])); }
static void cmd_export(char** w) { do_export(w[0], w[1], w[2], hexnum(w[3]), num(w[4])); }
static void cmd_export_raw(char** w) { do_export_raw(w[0], w[1], num(w[2])); }
// The mode as given, whatever the process's mask.
static void cmd_mkdir(char** w) {
    const int rc = mkdir(w[0], 0700) == 0 && syscall(SYS_chmod, w[0], octal(w[1])) == 0 ? 0 : errno;
    printf("nsmkdir %s %d\n", w[0], rc);
}
static void cmd_file(char** w) { printf("nsfile %s %d\n", w[0], write_pattern(w[0], num(w[1]), num(w[2]))); }
static void cmd_symlink(char** w) { printf("nssl %s %d\n", w[1], symlink(w[0], w[1]) == 0 ? 0 : errno); }
// N empty files with long names in DIR (made): a directory whose listing
// is longer than any one reply may be.
static void cmd_many(char** w) {
    const unsigned n = num(w[1]);
    int error = mkdir(w[0], 0755) == 0 || errno == EEXIST ? 0 : errno;
    for (unsigned k = 0; k < n && error == 0; k++) {
        char path[160];
        snprintf(path, sizeof path, "%s/entry-%04u-with-a-name-long-enough-to-fill-the-reply-quickly", w[0], k);
        const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) error = errno;
        else close(fd);
    }
    printf("nsmany %s %d\n", w[0], error);
}

static void cmd_chown(char** w) {
    printf("nschown %s %d\n", w[0], chown(w[0], (int)num(w[1]), (int)num(w[2])) == 0 ? 0 : errno);
}

static const struct {
    const char* name;
    int words;
    void (*run)(char** w);
} commands[] = {
    {"a", 1, cmd_addr},         {"n", 1, cmd_more},    {"tmpfs", 1, cmd_tmpfs},     {"ffs", 2, cmd_ffs},
    {"serve", 1, cmd_serve},    {"run", 1, cmd_run},   {"x", 5, cmd_export},        {"xraw", 3, cmd_export_raw},
    {"mkdir", 2, cmd_mkdir},    {"f", 3, cmd_file},    {"sl", 2, cmd_symlink},      {"chown", 3, cmd_chown},
    {"many", 2, cmd_many},
};

int main(int ac, char** av) {
    if (ac < 3) {
        printf("usage: nfs_exports IFNAME COMMAND...\n");
        return 1;
    }
    ifname = av[1];
    for (int a = 2; a < ac; a++) add_words(av[a]);
    for (int i = 0; i < nwords;) {
        unsigned k = 0;
        while (k < sizeof commands / sizeof commands[0] &&
               !(same(words[i], commands[k].name) && nwords - i - 1 >= commands[k].words))
            k++;
        if (k == sizeof commands / sizeof commands[0]) {
            printf("nfs_exports: bad command %s\n", words[i]);
            CHECK(0);
            break;
        }
        commands[k].run(&words[i + 1]);
        i += 1 + commands[k].words;
    }
    stop_server();
    printf("nsdone\n");
    return 0;
}
