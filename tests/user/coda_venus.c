// A test cache manager for the Coda client: opens the Coda device, mounts,
// and answers the kernel's upcalls from a name space of its own whose file
// data lives in container files it makes on the FFS root.  The message
// layouts are written here from the protocol's tables, not taken from the
// kernel, so that a slip on either side shows.
//   coda-venus [options] DIR
// Options: -b serves in a child once mounted (the program itself ends);
// -d PATH the device (default /dev/cfs0, made if missing); -c DIR the
// containers' directory on the FFS root (default /venus); -z SEED answers
// with seeded, bounded mutations; -q TAG names the lines; -P FILE writes
// the serving process's id there once mounted.
// Scripted downcalls: a lookup in the root of "@down.OP.NAME" is answered
// ENOENT, then the downcall OP is written for the fid of NAME in the root
// (for 25 none, for 26 NAME is a user id): "venusdown TAG OP NAME RESULT".
// "@hold" is never answered ("venushold TAG UNIQUE"); a signal message
// for it prints "venussignal TAG UNIQUE".  "@quit" ends the service.
// The exit status is 0 only when every downcall was answered as it must
// (29 refused with EINVAL, the others taken) and every held request was
// given up with a signal message ("venuscheck TAG ..." says what was not).
// At the end, per opcode "venuscount TAG OP N", for every regular file
// "venusfile TAG PATH CONTAINER INODE SIZE SHA256", then "venusend TAG R".

#include "fs_user.h"
#include "ipc_user.h"
#include "puffs/puffs_wire.h"
#include "sha256_user.h"
#include "sorvik_user.h"

int pipe2(int* fds, int flags);
int __mknod50(const char* path, unsigned mode, uint64_t dev);  // the 64-bit word in r2-r3

// ---- the wire (byte offsets) ----
#define RQ_OPCODE 0
#define RQ_UNIQUE 4
#define RQ_PID 8
#define RQ_PGID 12
#define RQ_UID 16
#define RQ_FID 20
#define RP_RESULT 8
#define RP_HDR 12
#define CA_TYPE 0
#define CA_MODE 4
#define CA_NLINK 6
#define CA_UID 8
#define CA_GID 12
#define CA_FILEID 16
#define CA_SIZE 24
#define CA_BLOCKSIZE 32
#define CA_ATIME 40
#define CA_MTIME 56
#define CA_CTIME 72
#define CA_GEN 88
#define CA_FLAGS 92
#define CA_RDEV 96
#define CA_BYTES 104
#define CA_FILEREV 112
#define CA_SIZEOF 120
#define OPEN_FLAGS 36
#define OPEN_DEV 16
#define OPEN_INO 24
#define OPEN_REPLY 32
#define IOCTL_CMD 36
#define IOCTL_LEN 40
#define IOCTL_RWFLAG 44
#define IOCTL_DATAOFF 48
#define IOCTL_DATA 52
#define IOCTL_RLEN 12
#define IOCTL_ROFF 16
#define IOCTL_RDATA 20
#define GETATTR_ATTR 16
#define GETATTR_REPLY 136
#define SETATTR_ATTR 40
#define ACCESS_MODE 36
#define LOOKUP_NAME 36
#define LOOKUP_FLAGS 40
#define LOOKUP_RFID 12
#define LOOKUP_RTYPE 28
#define LOOKUP_REPLY 32
#define CREATE_ATTR 40
#define CREATE_EXCL 160
#define CREATE_MODE 164
#define CREATE_NAME 168
#define CREATE_RFID 12
#define CREATE_RATTR 32
#define CREATE_REPLY 152
#define REMOVE_NAME 36
#define LINK_TDIR 36
#define LINK_NAME 52
#define RENAME_SNAME 36
#define RENAME_TDIR 40
#define RENAME_TNAME 56
#define MKDIR_ATTR 40
#define MKDIR_NAME 160
#define SYMLINK_TARGET 36
#define SYMLINK_ATTR 40
#define SYMLINK_NAME 160
#define READLINK_COUNT 12
#define READLINK_OFF 16
#define READLINK_DATA 20
#define STATFS_BLOCKS 12
#define DOWN_FID 12
#define DOWN_NEWFID 12
#define DOWN_OLDFID 28
#define DOWN_UID 12

enum { OP_ROOT = 2, OP_OPEN = 4, OP_CLOSE = 5, OP_IOCTL = 6, OP_GETATTR = 7, OP_SETATTR = 8, OP_ACCESS = 9,
       OP_LOOKUP = 10, OP_CREATE = 11, OP_REMOVE = 12, OP_LINK = 13, OP_RENAME = 14, OP_MKDIR = 15,
       OP_RMDIR = 16, OP_SYMLINK = 18, OP_READLINK = 19, OP_FSYNC = 20, OP_SIGNAL = 23, OP_REPLACE = 24,
       OP_FLUSH = 25, OP_PURGEUSER = 26, OP_ZAPFILE = 27, OP_ZAPDIR = 28, OP_PURGEFID = 30, OP_STATFS = 34,
       NOPS = 35 };
#define C_READ 0x1
#define C_WRITE 0x2
#define C_TRUNC 0x10

// ---- the name space ----
#define V_NODES 512
#define V_ENTRIES 1024
#define V_NAMELEN 255
#define NOVAL32 0xffffffffu
#define NOVAL16 0xffffu
#define NOVAL64 (~(uint64_t)0)

#define F_IMMUTABLE 0x00020002u
#define F_APPEND 0x00040004u
#define F_SYSTEM 0xffff0000u
#define F_LOCKED (F_IMMUTABLE | F_APPEND)

struct vnode_rec {
    uint8_t used, type;
    uint16_t mode;
    uint32_t uid, gid, nlink, gen, parent, flags;
    int64_t mtime, ctime, atime;
    uint64_t rdev;
    uint16_t linklen;
    char link[1024];
};
struct ventry {
    uint16_t dir, node;  // dir 0: free (node indexes start at 1)
    uint16_t len;
    char name[V_NAMELEN + 1];
};

static struct vnode_rec nodes[V_NODES + 1];
static struct ventry entries[V_ENTRIES];
static unsigned counts[NOPS + 1];
static const char* tag = "venus";
static const char* cdir = "/venus";
static int dev_fd = -1;
static uint32_t seed;
static int fuzzing;
static unsigned mutations;
static uint32_t hold_unique;
static unsigned held, signalled, down_wrong;
static volatile int quit;
static const char* pidfile;

static void write_pid(void) {
    if (pidfile == NULL) return;
    const int fd = open(pidfile, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    const int pid = getpid();
    if (fd >= 0) {
        (void)write(fd, &pid, sizeof pid);
        close(fd);
    }
}
static uint8_t req[8800];
static uint8_t rep[8800];

static int64_t now(void) {
    struct timespec ts;
    return __clock_gettime50(CLOCK_REALTIME, &ts) == 0 ? ts.tv_sec : 0;
}
static int same(const char* a, const char* b) {
    while (*a && *a == *b) a++, b++;
    return *a == *b;
}
static int num(const char* s) {
    int v = 0;
    while (*s >= '0' && *s <= '9') v = v * 10 + (*s++ - '0');
    return v;
}
static void zero(void* p, size_t n) { memset(p, 0, n); }
static int bytes_eq(const char* a, const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if ((uint8_t)a[i] != b[i]) return 0;
    return 1;
}

// A fid: {1, index, vnode, generation}; the vnode word is odd for a
// directory, as the protocol says.
static void put_fid(uint8_t* p, size_t off, unsigned i) {
    pw_put32(p, off, 1);
    pw_put32(p, off + 4, i);
    pw_put32(p, off + 8, 2 * i + (nodes[i].type == PW_VDIR ? 1 : 2));
    pw_put32(p, off + 12, nodes[i].gen);
}
static unsigned fid_node(const uint8_t* p, size_t off) {
    const uint32_t i = pw_get32(p, off + 4);
    if (pw_get32(p, off) != 1 || i == 0 || i > V_NODES || !nodes[i].used) return 0;
    if (pw_get32(p, off + 8) != 2 * i + (nodes[i].type == PW_VDIR ? 1u : 2u)) return 0;
    return pw_get32(p, off + 12) == nodes[i].gen ? i : 0;
}

static void container_path(char* out, size_t n, unsigned i) { snprintf(out, n, "%s/c%u", cdir, i); }

static unsigned node_new(int type, uint32_t mode, uint32_t uid, uint32_t gid) {
    static uint32_t gen = 1;
    for (unsigned i = 1; i <= V_NODES; i++)
        if (!nodes[i].used) {
            struct vnode_rec* n = &nodes[i];
            zero(n, sizeof *n);
            n->used = 1;
            n->type = (uint8_t)type;
            n->mode = (uint16_t)(mode & 07777);
            n->uid = uid;
            n->gid = gid;
            n->nlink = type == PW_VDIR ? 2 : 1;
            n->gen = gen++;
            n->atime = n->mtime = n->ctime = now();
            char path[64];
            container_path(path, sizeof path, i);
            const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
            if (fd < 0) {
                n->used = 0;
                return 0;
            }
            close(fd);
            return i;
        }
    return 0;
}

static void node_drop(unsigned i) {
    if (nodes[i].nlink != 0 || i == 1) return;
    char path[64];
    container_path(path, sizeof path, i);
    (void)unlink(path);
    nodes[i].used = 0;
}

static struct ventry* entry_find(unsigned dir, const uint8_t* name, size_t len) {
    for (int i = 0; i < V_ENTRIES; i++)
        if (entries[i].dir == dir && entries[i].len == len && bytes_eq(entries[i].name, name, len))
            return &entries[i];
    return NULL;
}
static int entry_add(unsigned dir, const uint8_t* name, size_t len, unsigned node) {
    if (len > V_NAMELEN) return ENAMETOOLONG;
    for (int i = 0; i < V_ENTRIES; i++)
        if (entries[i].dir == 0) {
            entries[i].dir = (uint16_t)dir;
            entries[i].node = (uint16_t)node;
            entries[i].len = (uint16_t)len;
            memcpy(entries[i].name, name, len);
            entries[i].name[len] = 0;
            return 0;
        }
    return ENOSPC;
}
static int dir_empty(unsigned dir) {
    for (int i = 0; i < V_ENTRIES; i++)
        if (entries[i].dir == dir) return 0;
    return 1;
}

// The request's string whose offset is at word off: NULL when it does not
// lie inside the request.
static const uint8_t* name_at(const uint8_t* m, uint32_t len, size_t off, size_t* nlen) {
    const uint32_t at = pw_get32(m, off);
    if (at < 20 || at >= len) return NULL;
    size_t n = 0;
    while (at + n < len && m[at + n] != 0) n++;
    if (at + n >= len) return NULL;
    *nlen = n;
    return m + at;
}

// ---- permissions (the request carries the effective user id alone) ----
static int may(const struct vnode_rec* n, uint32_t uid, uint32_t want) {
    if (uid == 0) return (want & 1) == 0 || n->type == PW_VDIR || (n->mode & 0111) ? 0 : EACCES;
    const uint32_t bits = uid == n->uid ? n->mode >> 6 & 7 : n->mode & 7;
    return (bits & want) == want ? 0 : EACCES;
}
static int sticky_ok(const struct vnode_rec* d, const struct vnode_rec* n, uint32_t uid) {
    return !(d->mode & 01000) || uid == 0 || uid == d->uid || uid == n->uid;
}

// ---- attributes ----
static void put_time(uint8_t* a, size_t off, int64_t sec) {
    pw_put64(a, off, (uint64_t)sec);
    pw_put32(a, off + 8, 0);
}

static uint64_t container_size(unsigned i, int64_t* mtime) {
    char path[64];
    struct user_stat st;
    container_path(path, sizeof path, i);
    if (__stat50(path, &st) != 0) return 0;
    if (mtime != NULL && st.st_times[1].tv_sec > *mtime) *mtime = st.st_times[1].tv_sec;
    return (uint64_t)st.st_size;
}

static void put_attr(uint8_t* a, unsigned i) {
    struct vnode_rec* n = &nodes[i];
    uint64_t size = n->type == PW_VDIR ? 512 : n->type == PW_VLNK ? n->linklen : 0;
    if (n->type == PW_VREG) size = container_size(i, &n->mtime);
    zero(a, CA_SIZEOF);
    pw_put32(a, CA_TYPE, n->type);
    pw_put16(a, CA_MODE, n->mode);
    pw_put16(a, CA_NLINK, (uint16_t)n->nlink);
    pw_put32(a, CA_UID, n->uid);
    pw_put32(a, CA_GID, n->gid);
    pw_put32(a, CA_FILEID, 2 * i + (n->type == PW_VDIR ? 1 : 2));
    pw_put64(a, CA_SIZE, size);
    pw_put32(a, CA_BLOCKSIZE, 8192);
    put_time(a, CA_ATIME, n->atime);
    put_time(a, CA_MTIME, n->mtime);
    put_time(a, CA_CTIME, n->ctime);
    pw_put32(a, CA_GEN, n->gen);
    pw_put32(a, CA_FLAGS, n->flags);
    pw_put64(a, CA_RDEV, n->rdev);
    pw_put64(a, CA_BYTES, (size + 511) / 512 * 512);
    pw_put64(a, CA_FILEREV, 1);
}

static int set_flags(struct vnode_rec* n, uint32_t flags, uint32_t uid) {
    if (uid == 0) {
        n->flags = flags;
        return 0;
    }
    if (uid != n->uid || (flags & F_SYSTEM) != (n->flags & F_SYSTEM) || (n->flags & F_SYSTEM & F_LOCKED)) return EPERM;
    n->flags = (n->flags & F_SYSTEM) | (flags & ~F_SYSTEM);
    return 0;
}

static int set_attr(unsigned i, const uint8_t* a, uint32_t uid) {
    struct vnode_rec* n = &nodes[i];
    const uint16_t mode = pw_get16(a, CA_MODE);
    const uint32_t ouid = pw_get32(a, CA_UID), ogid = pw_get32(a, CA_GID), flags = pw_get32(a, CA_FLAGS);
    const uint64_t size = pw_get64(a, CA_SIZE), at = pw_get64(a, CA_ATIME), mt = pw_get64(a, CA_MTIME);
    const int owner = uid == 0 || uid == n->uid;
    if (flags != NOVAL32) {
        const int e = set_flags(n, flags, uid);
        if (e != 0) return e;
    }
    const int changes = mode != NOVAL16 || ouid != NOVAL32 || ogid != NOVAL32 || at != NOVAL64 || mt != NOVAL64;
    if ((changes || (size != NOVAL64 && n->type == PW_VREG)) && (n->flags & F_LOCKED)) return EPERM;
    if ((mode != NOVAL16 || ouid != NOVAL32 || ogid != NOVAL32) && !owner) return EPERM;
    if (ouid != NOVAL32 && ouid != n->uid && uid != 0) return EPERM;
    if (mode != NOVAL16 && uid != 0 && n->type != PW_VDIR && (mode & 01000)) return EFTYPE;
    if ((at != NOVAL64 || mt != NOVAL64) && !owner && may(n, uid, 2) != 0) return EPERM;
    if (size != NOVAL64) {
        if (n->type == PW_VDIR) return EISDIR;
        if (n->type == PW_VREG) {
            if ((int64_t)size < 0) return EINVAL;
            char path[64];
            container_path(path, sizeof path, i);
            if (truncate(path, 0, (int64_t)size) != 0) return errno;
            n->mtime = now();
        }
    }
    if (mode != NOVAL16) n->mode = mode & 07777;
    if (ouid != NOVAL32) n->uid = ouid;
    if (ogid != NOVAL32) n->gid = ogid;
    if (at != NOVAL64) n->atime = (int64_t)at;
    if (mt != NOVAL64) n->mtime = (int64_t)mt;
    n->ctime = now();
    return 0;
}

// ---- directory containers in the FFS directory format ----
static int dir_record(uint8_t* blk, uint32_t* used, uint32_t* last, uint32_t ino, const char* name, size_t len,
                      int type) {
    static const uint8_t dt[] = {0, 8, 4, 6, 2, 10, 12, 1, 0};
    const uint32_t need = (uint32_t)((8 + len + 1 + 3) & ~(size_t)3);
    if (*used + need > 512) return 0;
    uint8_t* p = blk + *used;
    zero(p, need);
    pw_put32(p, 0, ino);
    pw_put16(p, 4, (uint16_t)need);
    p[6] = dt[type];
    p[7] = (uint8_t)len;
    memcpy(p + 8, name, len);
    *last = *used;
    *used += need;
    return 1;
}

// Writes the directory's entries into its container, 512-byte blocks whose
// last record takes the rest of its block.
static int write_dir(unsigned d) {
    char path[64];
    container_path(path, sizeof path, d);
    const int fd = open(path, O_RDWR | O_TRUNC);
    if (fd < 0) return errno;
    uint8_t blk[512];
    uint32_t used = 0, last = 0;
    int e = 0;
    for (int k = -2; k < V_ENTRIES && e == 0; k++) {
        if (k >= 0 && entries[k].dir != d) continue;
        const unsigned n = k == -2 ? d : k == -1 ? nodes[d].parent : entries[k].node;
        const char* name = k == -2 ? "." : k == -1 ? ".." : entries[k].name;
        const size_t len = k == -2 ? 1 : k == -1 ? 2 : entries[k].len;
        const uint32_t ino = 2 * n + (nodes[n].type == PW_VDIR ? 1 : 2);
        if (!dir_record(blk, &used, &last, ino, name, len, nodes[n].type)) {
            pw_put16(blk, last + 4, (uint16_t)(512 - last));
            if (write(fd, blk, 512) != 512) e = EIO;
            used = 0;
            (void)dir_record(blk, &used, &last, ino, name, len, nodes[n].type);
        }
    }
    if (e == 0 && used != 0) {
        pw_put16(blk, last + 4, (uint16_t)(512 - last));
        if (write(fd, blk, 512) != 512) e = EIO;
    }
    close(fd);
    return e;
}

// ---- upcalls: each fills rep (header included) and gives its length ----
#define UID(m) pw_get32((m), RQ_UID)

static int up_root(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    (void)m, (void)len;
    put_fid(rep, 12, 1);
    *rlen = 28;
    return 0;
}

static int container_reply(unsigned i, uint32_t* rlen) {
    char path[64];
    struct user_stat st;
    container_path(path, sizeof path, i);
    if (__stat50(path, &st) != 0) return errno;
    pw_put64(rep, OPEN_DEV, st.st_dev);
    pw_put64(rep, OPEN_INO, st.st_ino);
    *rlen = OPEN_REPLY;
    return 0;
}

static int up_open(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    (void)len;
    const unsigned i = fid_node(m, RQ_FID);
    if (i == 0) return ENOENT;
    // the system checked access before opening; the kernel's own opens
    // (reads of closed files, directory reads) must not be refused here
    if (nodes[i].type == PW_VDIR) {
        const int w = write_dir(i);
        if (w != 0) return w;
    }
    return container_reply(i, rlen);
}

static int up_close(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    (void)len, (void)rlen;
    const unsigned i = fid_node(m, RQ_FID);
    if (i == 0) return ENOENT;
    if (pw_get32(m, OPEN_FLAGS) & C_WRITE) nodes[i].mtime = nodes[i].ctime = now();
    return 0;
}

// The control file's ioctl: the data comes back reversed.
static int up_ioctl(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    const uint32_t n = pw_get32(m, IOCTL_LEN), off = pw_get32(m, IOCTL_DATAOFF);
    if (fid_node(m, RQ_FID) == 0) return ENOENT;
    if (off < IOCTL_DATA || off + n > len || n > 8192) return EINVAL;
    for (uint32_t k = 0; k < n; k++) rep[IOCTL_RDATA + k] = m[off + n - 1 - k];
    pw_put32(rep, IOCTL_RLEN, n);
    pw_put32(rep, IOCTL_ROFF, IOCTL_RDATA);
    *rlen = IOCTL_RDATA + n;
    return 0;
}

static int up_getattr(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    (void)len;
    const unsigned i = fid_node(m, RQ_FID);
    if (i == 0) return ENOENT;
    put_attr(rep + GETATTR_ATTR, i);
    *rlen = GETATTR_REPLY;
    return 0;
}

static int up_setattr(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    (void)len, (void)rlen;
    const unsigned i = fid_node(m, RQ_FID);
    return i == 0 ? ENOENT : set_attr(i, m + SETATTR_ATTR, UID(m));
}

static int up_access(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    (void)len, (void)rlen;
    const unsigned i = fid_node(m, RQ_FID);
    return i == 0 ? ENOENT : may(&nodes[i], UID(m), pw_get32(m, ACCESS_MODE) & 7);
}

static void downcall(int op, const char* name);

static int up_lookup(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    const unsigned d = fid_node(m, RQ_FID);
    size_t nl;
    const uint8_t* name = name_at(m, len, LOOKUP_NAME, &nl);
    if (d == 0 || name == NULL) return d == 0 ? ENOENT : EINVAL;
    if (nodes[d].type != PW_VDIR) return ENOTDIR;
    const int e = may(&nodes[d], UID(m), 1);
    if (e != 0) return e;
    unsigned i = 0;
    if (nl == 2 && name[0] == '.' && name[1] == '.') i = nodes[d].parent;
    else if (nl == 1 && name[0] == '.') i = d;
    else {
        const struct ventry* en = entry_find(d, name, nl);
        if (en != NULL) i = en->node;
    }
    if (i == 0) {
        if (d == 1 && nl > 6 && bytes_eq("@down.", name, 6)) downcall(num((const char*)name + 6), (const char*)name);
        if (d == 1 && nl == 5 && bytes_eq("@quit", name, 5)) quit = 1;
        return ENOENT;
    }
    put_fid(rep, LOOKUP_RFID, i);
    // names beginning "nc." are not to be cached by the kernel
    const uint32_t nocache = nl > 3 && bytes_eq("nc.", name, 3) ? 0x80000000u : 0;
    pw_put32(rep, LOOKUP_RTYPE, nodes[i].type | nocache);
    *rlen = LOOKUP_REPLY;
    return 0;
}

static int make(const uint8_t* m, uint32_t len, size_t attr, size_t nameword, int type, unsigned* out) {
    const unsigned d = fid_node(m, RQ_FID);
    size_t nl;
    const uint8_t* name = name_at(m, len, nameword, &nl);
    if (d == 0 || name == NULL) return d == 0 ? ENOENT : EINVAL;
    if (nodes[d].type != PW_VDIR) return ENOTDIR;
    int e = may(&nodes[d], UID(m), 3);
    if (e != 0) return e;
    if (entry_find(d, name, nl) != NULL) return EEXIST;
    if (type == 0) type = (int)pw_get32(m, attr + CA_TYPE);
    if (type == 0 || type == 0xffff || type == (int)NOVAL32) type = PW_VREG;
    uint16_t mode = pw_get16(m, attr + CA_MODE);
    if (mode == NOVAL16) mode = type == PW_VDIR ? 0755 : 0644;
    const unsigned i = node_new(type, mode, UID(m), nodes[d].gid);
    if (i == 0) return ENOSPC;
    if ((e = entry_add(d, name, nl, i)) != 0) {
        nodes[i].nlink = 0;
        node_drop(i);
        return e;
    }
    if (type == PW_VDIR) {
        nodes[i].parent = d;
        nodes[d].nlink++;
    }
    nodes[d].mtime = nodes[d].ctime = now();
    *out = i;
    return 0;
}

static int up_create(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    unsigned i;
    const int e = make(m, len, CREATE_ATTR, CREATE_NAME, 0, &i);
    if (e != 0) return e;
    put_fid(rep, CREATE_RFID, i);
    put_attr(rep + CREATE_RATTR, i);
    *rlen = CREATE_REPLY;
    return 0;
}

static int up_mkdir(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    unsigned i;
    const int e = make(m, len, MKDIR_ATTR, MKDIR_NAME, PW_VDIR, &i);
    if (e != 0) return e;
    put_fid(rep, CREATE_RFID, i);
    put_attr(rep + CREATE_RATTR, i);
    *rlen = CREATE_REPLY;
    return 0;
}

static int up_symlink(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    (void)rlen;
    size_t tl;
    const uint8_t* target = name_at(m, len, SYMLINK_TARGET, &tl);
    if (target == NULL || tl >= 1024) return EINVAL;
    unsigned i;
    const int e = make(m, len, SYMLINK_ATTR, SYMLINK_NAME, PW_VLNK, &i);
    if (e != 0) return e;
    nodes[i].mode = 0777;
    memcpy(nodes[i].link, target, tl);
    nodes[i].linklen = (uint16_t)tl;
    return 0;
}

static int named(const uint8_t* m, uint32_t len, size_t dirfid, size_t nameword, unsigned* dp, struct ventry** ep) {
    const unsigned d = fid_node(m, dirfid);
    size_t nl;
    const uint8_t* name = name_at(m, len, nameword, &nl);
    if (d == 0 || name == NULL) return d == 0 ? ENOENT : EINVAL;
    const int e = may(&nodes[d], UID(m), 3);
    if (e != 0) return e;
    struct ventry* en = entry_find(d, name, nl);
    if (en == NULL) return ENOENT;
    if (!sticky_ok(&nodes[d], &nodes[en->node], UID(m))) return EPERM;
    *dp = d;
    *ep = en;
    return 0;
}

static void unlink_entry(unsigned d, struct ventry* en) {
    const unsigned i = en->node;
    en->dir = 0;
    if (nodes[i].type == PW_VDIR) {
        nodes[i].nlink = 0;
        nodes[d].nlink--;
    } else {
        nodes[i].nlink--;
    }
    nodes[d].mtime = nodes[d].ctime = nodes[i].ctime = now();
    node_drop(i);
}

static int up_remove(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    (void)rlen;
    unsigned d;
    struct ventry* en;
    const int e = named(m, len, RQ_FID, REMOVE_NAME, &d, &en);
    if (e != 0) return e;
    if (nodes[en->node].type == PW_VDIR) return EPERM;
    if ((nodes[en->node].flags & F_LOCKED) || (nodes[d].flags & F_APPEND)) return EPERM;
    unlink_entry(d, en);
    return 0;
}

static int up_rmdir(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    (void)rlen;
    unsigned d;
    struct ventry* en;
    const int e = named(m, len, RQ_FID, REMOVE_NAME, &d, &en);
    if (e != 0) return e;
    if (nodes[en->node].type != PW_VDIR) return ENOTDIR;
    if (!dir_empty(en->node)) return ENOTEMPTY;
    if ((nodes[en->node].flags & F_LOCKED) || (nodes[d].flags & F_APPEND)) return EPERM;
    unlink_entry(d, en);
    return 0;
}

static int up_link(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    (void)rlen;
    const unsigned i = fid_node(m, RQ_FID), d = fid_node(m, LINK_TDIR);
    size_t nl;
    const uint8_t* name = name_at(m, len, LINK_NAME, &nl);
    if (i == 0 || d == 0 || name == NULL) return ENOENT;
    if (nodes[i].type == PW_VDIR || (nodes[i].flags & F_LOCKED)) return EPERM;
    int e = may(&nodes[d], UID(m), 3);
    if (e != 0) return e;
    if (entry_find(d, name, nl) != NULL) return EEXIST;
    if ((e = entry_add(d, name, nl, i)) != 0) return e;
    nodes[i].nlink++;
    nodes[i].ctime = nodes[d].mtime = nodes[d].ctime = now();
    return 0;
}

static int below(unsigned a, unsigned dir) {
    for (int hops = 0; a != 0 && hops <= V_NODES; hops++) {
        if (a == dir) return 1;
        if (a == 1) return 0;
        a = nodes[a].parent;
    }
    return 0;
}

static int up_rename(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    (void)rlen;
    unsigned sd;
    struct ventry* se;
    int e = named(m, len, RQ_FID, RENAME_SNAME, &sd, &se);
    if (e != 0) return e;
    const unsigned td = fid_node(m, RENAME_TDIR), i = se->node;
    size_t tl;
    const uint8_t* tname = name_at(m, len, RENAME_TNAME, &tl);
    if (td == 0 || tname == NULL) return ENOENT;
    if (tl > V_NAMELEN) return ENAMETOOLONG;
    if ((e = may(&nodes[td], UID(m), 3)) != 0) return e;
    if (nodes[i].type == PW_VDIR && below(td, i)) return EINVAL;
    if (((nodes[sd].flags | nodes[i].flags) & F_LOCKED) || (td != sd && (nodes[td].flags & F_IMMUTABLE))) return EPERM;
    struct ventry* old = entry_find(td, tname, tl);
    if (old != NULL) {
        const unsigned o = old->node;
        if (o == i) {  // two names of one file: the source name goes, as the system's rename does
            unlink_entry(sd, se);
            return 0;
        }
        if (!sticky_ok(&nodes[td], &nodes[o], UID(m))) return EPERM;
        if ((nodes[td].flags & F_APPEND) || (nodes[o].flags & F_LOCKED)) return EPERM;
        if (nodes[i].type == PW_VDIR && nodes[o].type != PW_VDIR) return ENOTDIR;
        if (nodes[i].type != PW_VDIR && nodes[o].type == PW_VDIR) return EISDIR;
        if (nodes[o].type == PW_VDIR && !dir_empty(o)) return ENOTEMPTY;
        unlink_entry(td, old);
    }
    se->dir = (uint16_t)td;
    se->len = (uint16_t)tl;
    memcpy(se->name, tname, tl);
    se->name[tl] = 0;
    if (nodes[i].type == PW_VDIR && sd != td) {
        nodes[sd].nlink--;
        nodes[td].nlink++;
        nodes[i].parent = td;
    }
    nodes[sd].mtime = nodes[sd].ctime = nodes[td].mtime = nodes[td].ctime = nodes[i].ctime = now();
    return 0;
}

static int up_readlink(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    (void)len;
    const unsigned i = fid_node(m, RQ_FID);
    if (i == 0) return ENOENT;
    if (nodes[i].type != PW_VLNK) return EINVAL;
    pw_put32(rep, READLINK_COUNT, nodes[i].linklen);
    pw_put32(rep, READLINK_OFF, READLINK_DATA);
    memcpy(rep + READLINK_DATA, nodes[i].link, nodes[i].linklen);
    *rlen = READLINK_DATA + nodes[i].linklen;
    return 0;
}

static int up_fsync(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    (void)len, (void)rlen;
    return fid_node(m, RQ_FID) != 0 ? 0 : ENOENT;
}

static int up_statfs(const uint8_t* m, uint32_t len, uint32_t* rlen) {
    (void)m, (void)len;
    unsigned freen = 0;
    for (unsigned i = 1; i <= V_NODES; i++) freen += !nodes[i].used;
    const int32_t v[5] = {4096, 2048, 2048, V_NODES, (int32_t)freen};
    for (int k = 0; k < 5; k++) pw_put32(rep, STATFS_BLOCKS + 4 * (size_t)k, (uint32_t)v[k]);
    *rlen = 32;
    return 0;
}

// ---- downcalls ----

// "@down.OP.NAME": OP for the fid of NAME in the root.
static void downcall(int op, const char* name) {
    static uint8_t d[44];
    const char* n = name + 6;
    while (*n >= '0' && *n <= '9') n++;
    if (*n == '.') n++;
    size_t nl = 0;
    while (n[nl] != 0 && n[nl] != '/') nl++;
    const struct ventry* en = entry_find(1, (const uint8_t*)n, nl);
    zero(d, sizeof d);
    pw_put32(d, 0, (uint32_t)op);
    uint32_t len = 28;
    if (op == OP_FLUSH) {
        len = 12;
    } else if (op == OP_PURGEUSER) {
        pw_put32(d, DOWN_UID, (uint32_t)num(n));
        len = 16;
    } else if (op == OP_REPLACE && en != NULL) {
        // a new identity for the node: the kernel must find it under both
        // the new fid (by its table) and later lookups (by ours)
        put_fid(d, DOWN_OLDFID, en->node);
        nodes[en->node].gen += 1000;
        put_fid(d, DOWN_NEWFID, en->node);
        len = 44;
    } else if (en != NULL) {
        put_fid(d, DOWN_FID, en->node);
    } else {
        pw_put32(d, DOWN_FID, 0x7ffffff1);  // a fid no cnode has
    }
    const int r = (int)write(dev_fd, d, len);
    const int got = r < 0 ? -errno : 0, want = op == 24 || (op >= 25 && op <= 28) || op == 30 ? 0 : -EINVAL;
    char shown[64];
    snprintf(shown, sizeof shown, "%s", n);
    shown[nl < sizeof shown ? nl : sizeof shown - 1] = 0;
    printf("venusdown %s %d %s %d\n", tag, op, shown, got);
    if (got != want) {
        down_wrong++;
        printf("venuscheck %s downcall %d answered %d, want %d\n", tag, op, got, want);
    }
}

// ---- the loop ----

typedef int (*upcall)(const uint8_t* m, uint32_t len, uint32_t* rlen);
static const upcall upcalls[NOPS] = {
    [OP_ROOT] = up_root,         [OP_OPEN] = up_open,       [OP_CLOSE] = up_close,   [OP_IOCTL] = up_ioctl,
    [OP_GETATTR] = up_getattr,   [OP_SETATTR] = up_setattr, [OP_ACCESS] = up_access, [OP_LOOKUP] = up_lookup,
    [OP_CREATE] = up_create,     [OP_REMOVE] = up_remove,   [OP_LINK] = up_link,     [OP_RENAME] = up_rename,
    [OP_MKDIR] = up_mkdir,       [OP_RMDIR] = up_rmdir,     [OP_SYMLINK] = up_symlink,
    [OP_READLINK] = up_readlink, [OP_FSYNC] = up_fsync};

static uint32_t rnd(void) {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
}

// One bounded mutation of a reply: its length, opcode, unique, result,
// or the sizes, offsets and types it carries.
static void mutate(uint32_t* rlen) {
    if (mutations >= 300 || rnd() % 4 != 0) return;
    mutations++;
    switch (rnd() % 9) {
    case 0: *rlen += 1 + rnd() % 8; break;                          // 1-8 bytes too long
    case 1: *rlen = 8 + rnd() % 4; break;                           // cut short
    case 2: pw_put32(rep, 0, 24 + rnd() % 8); break;                // a downcall's opcode
    case 3: pw_put32(rep, 4, pw_get32(rep, 4) + 1 + rnd() % 4); break;  // another unique
    case 4: pw_put32(rep, RP_RESULT, rnd() % 200); break;
    case 5: pw_put32(rep, READLINK_COUNT, rnd() % 2 ? 0 : 1025 + rnd() % 100); break;
    case 6: pw_put32(rep, READLINK_OFF, rnd() % 2 ? 19 : 1024 + rnd() % 100); break;
    case 7: pw_put32(rep, LOOKUP_RTYPE, rnd() % 10); break;         // node types 0..9
    default: pw_put32(rep, 12 + 4 * (rnd() % 8), rnd()); break;     // any word
    }
}

static void answer(uint32_t len) {
    const uint32_t op = pw_get32(req, RQ_OPCODE), unique = pw_get32(req, RQ_UNIQUE);
    counts[op < NOPS ? op : NOPS]++;
    if (op == OP_SIGNAL) {
        printf("venussignal %s %u\n", tag, (unsigned)unique);
        if (held != 0 && unique == hold_unique) signalled++;
        return;
    }
    if (op == OP_LOOKUP && len > 44 && bytes_eq("@hold", req + 44, 6)) {
        hold_unique = unique;
        held++;
        printf("venushold %s %u\n", tag, (unsigned)unique);
        return;
    }
    zero(rep, 64);
    uint32_t rlen = RP_HDR;
    const int r = op < NOPS && upcalls[op] != NULL ? upcalls[op](req, len, &rlen) : (op == OP_STATFS ? up_statfs(req, len, &rlen) : EOPNOTSUPP);
    if (r != 0) rlen = RP_HDR;
    pw_put32(rep, 0, op);
    pw_put32(rep, 4, unique);
    pw_put32(rep, RP_RESULT, (uint32_t)r);
    if (fuzzing) mutate(&rlen);
    const int w = (int)write(dev_fd, rep, rlen);
    if (w < 0 && !fuzzing) printf("venuswrite %s op %u error %d\n", tag, (unsigned)op, errno);
}

static void on_term(int sig) {
    (void)sig;
    quit = 1;
}

static int serve(int mounter) {
    int mounted = mounter < 0 ? 0 : -1;
    while (!quit) {
        struct pollfd p = {dev_fd, POLLIN, 0};
        const int r = poll(&p, 1, mounted < 0 ? 50 : 1000);
        if (mounted < 0) {
            int st = 0;
            if (__wait450(mounter, &st, 1 /* WNOHANG */, 0) == mounter) {
                mounted = (st >> 8) & 0xff;
                printf("venusmount %s %d\n", tag, mounted);
                if (mounted != 0) return mounted;
            }
        }
        if (r <= 0) continue;
        const int n = (int)read(dev_fd, req, sizeof req);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n >= 20) answer((uint32_t)n);
    }
    // what the kernel queued before the end (a signal message for a call
    // it gave up) is still read
    for (int n; (n = (int)read(dev_fd, req, sizeof req)) >= 20;) answer((uint32_t)n);
    return 0;
}

static void hash_file(unsigned i, const char* path) {
    char cpath[64], hex[65];
    container_path(cpath, sizeof cpath, i);
    struct user_stat st;
    const int fd = open(cpath, O_RDONLY);
    if (fd < 0 || __fstat50(fd, &st) != 0) {
        printf("venusfile %s %s %s error %d\n", tag, path, cpath, errno);
        if (fd >= 0) close(fd);
        return;
    }
    struct sha256 c;
    sha256_init(&c);
    int n;
    while ((n = read(fd, rep, sizeof rep)) > 0) sha256_update(&c, rep, (size_t)n);
    close(fd);
    sha256_hex(&c, hex);
    char ino[24], size[24];
    printf("venusfile %s %s %s %s %s %s\n", tag, path, cpath, user_dec64(ino, st.st_ino, 0),
           user_dec64(size, (uint64_t)st.st_size, 0), hex);
}

// Every regular file of the tree with the path it has under the mount.
static void list_files(unsigned d, char* path, size_t at) {
    for (int k = 0; k < V_ENTRIES; k++) {
        if (entries[k].dir != d || at + entries[k].len + 2 >= 1024) continue;
        path[at] = '/';
        memcpy(path + at + 1, entries[k].name, entries[k].len + 1u);
        const unsigned i = entries[k].node;
        if (nodes[i].type == PW_VREG) hash_file(i, path);
        if (nodes[i].type == PW_VDIR && i != d) list_files(i, path, at + 1 + entries[k].len);
    }
    path[at] = 0;
}

static void finish(int r) {
    static char path[1024];
    for (int op = 0; op <= NOPS; op++)
        if (counts[op] != 0) printf("venuscount %s %d %u\n", tag, op, counts[op]);
    path[0] = 0;
    list_files(1, path, 0);
    sync();
    printf("venusend %s %d %u\n", tag, r, mutations);
}

// The Coda device, made when missing; a node naming another device is
// refused (its bytes are not upcalls, and replies written to it could do
// harm).
static int open_device(const char* path) {
    int fd = open(path, O_RDWR);
    if (fd < 0 && errno == ENOENT) {
        (void)__mknod50(path, S_IFCHR | 0600, (uint64_t)59 << 8);  // major 59, minor 0
        fd = open(path, O_RDWR);
    }
    struct user_stat st;
    if (fd >= 0 && (__fstat50(fd, &st) != 0 || (st.st_mode & S_IFMT) != S_IFCHR || ((st.st_rdev >> 8) & 0xfff) != 59)) {
        close(fd);
        errno = ENXIO;
        return -1;
    }
    return fd;
}

static int mount_child(const char* dev, const char* dir) {
    const int pid = fork();
    if (pid != 0) return pid;
    static char data[256];
    snprintf(data, sizeof data, "%s", dev);
    (void)mkdir(dir, 0777);
    raw_exit(__mount50("coda", dir, 0, data, sizeof data) == 0 ? 0 : errno);
}

int main(int argc, char** argv) {
    const char* dev = "/dev/cfs0";
    int background = 0, i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i++) {
        if (same(argv[i], "-b")) background = 1;
        else if (same(argv[i], "-d")) dev = argv[++i];
        else if (same(argv[i], "-c")) cdir = argv[++i];
        else if (same(argv[i], "-q")) tag = argv[++i];
        else if (same(argv[i], "-z")) fuzzing = 1, seed = (uint32_t)num(argv[++i]);
        else if (same(argv[i], "-P")) pidfile = argv[++i];
    }
    if (i >= argc) {
        printf("usage: coda-venus [options] DIR\n");
        return 2;
    }
    const char* dir = argv[i];
    int fds[2] = {-1, -1};
    if (background) {
        if (pipe2(fds, 0) != 0) return 1;
        const int pid = fork();
        if (pid > 0) {  // ends once the mount is there, reporting it
            int r = -1;
            close(fds[1]);
            if (read(fds[0], &r, sizeof r) != sizeof r) r = -1;
            printf("venusmounted %s %d\n", tag, r);
            exit(r == 0 ? 0 : 1);
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    (void)sigaction(SIGTERM, &sa, 0);
    (void)mkdir(cdir, 0755);
    const unsigned root = node_new(PW_VDIR, 0777, 0, 0);
    nodes[root].parent = root;
    dev_fd = open_device(dev);
    if (dev_fd < 0 || root != 1) {
        printf("venusmount %s %d\n", tag, dev_fd < 0 ? errno : ENOSPC);
        if (background) (void)write(fds[1], &errno, sizeof errno);
        return 1;
    }
    const int mounter = mount_child(dev, dir);
    if (background) {
        // the mount is reported once the child has ended; the first poll
        // round sees it
        int st = 0, r;
        while ((r = __wait450(mounter, &st, 1, 0)) == 0) {
            struct pollfd p = {dev_fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                const int n = (int)read(dev_fd, req, sizeof req);
                if (n >= 20) answer((uint32_t)n);
            }
        }
        const int mres = r == mounter ? (st >> 8) & 0xff : -1;
        if (mres == 0) write_pid();
        (void)write(fds[1], &mres, sizeof mres);
        close(fds[1]);
        printf("venusmount %s %d\n", tag, mres);
        if (mres != 0) raw_exit(1);
        const int end = serve(-1);
        finish(end);
        close(dev_fd);
        raw_exit(end != 0 || down_wrong != 0 ? 1 : 0);
    }
    const int end = serve(mounter);
    finish(end);
    close(dev_fd);
    if (signalled != held) printf("venuscheck %s %u held requests, %u signals\n", tag, held, signalled);
    // started by a cases program, whose report the test reads: no report here
    raw_exit(end != 0 ? 2 : down_wrong != 0 || signalled != held ? 1 : 0);
}
