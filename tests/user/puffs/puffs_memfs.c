// The memory file system (puffs_memfs.h).  Nodes are cookies (index + 1);
// file data lives in 4 KiB blocks of a fixed arena, directories are
// entries of a shared table, so nothing is allocated at run time.

#include "puffs_memfs.h"

#ifdef PS_HOST
#include <stdio.h>
#include <string.h>
// The host build uses a constant clock, so the times in replies do not change from run to run.
static int64_t now_sec(void) { return 1700000000; }
#else
#include "fs_user.h"
#include "sha256_user.h"
#include "sorvik_user.h"
// Set only outside the host build. It compiles in the backing-directory functions and the file
// listing, which need real system calls.
#define MF_BACKING 1
static int64_t now_sec(void) {
    struct timespec ts;
    return __clock_gettime50(CLOCK_REALTIME, &ts) == 0 ? ts.tv_sec : 0;
}
#endif

// These limits size the static tables below. A file in the arena can hold at most 512 blocks of
// 4096 bytes (2 MiB), and the whole arena holds 1024 blocks (4 MiB).
#define MF_NODES 1024
#define MF_ENTRIES 2048
#define MF_BLOCK 4096
#define MF_BLOCKS 1024
// Each arena file or link that holds data needs one block table, so the 65th such node gets
// PE_NOSPC even while blocks are free.
#define MF_TABLES 64
#define MF_FILEBLOCKS 512
#define MF_NAMELEN 255
// All bits set in an attribute field of a request means that the caller gave no value for it.
#define NOVAL32 0xffffffffu
// File flags: user and system immutable and append-only bits.
#define F_IMMUTABLE 0x00020002u
#define F_APPEND 0x00040004u
// The upper 16 flag bits belong to the superuser and the lower 16 to the owner. F_IMMUTABLE and
// F_APPEND each carry one bit from both halves, so testing against them catches either kind.
#define F_SYSTEM 0xffff0000u
#define NOVAL64 (~(uint64_t)0)

// A slot lives as long as it has a name (nlink) or a reference held by the kernel (nlookup).
// Lookup, creation and file-handle translation add references and reclaim takes them back. The
// generation tells successive users of one slot apart.
struct mf_node {
    uint8_t used, type;
    uint16_t table;  // block table + 1 of a regular file or link, 0 none
    uint32_t mode, uid, gid, nlink, nlookup, gen, flags;
    uint64_t size, rdev;
    int64_t atime, mtime, ctime, btime;
    uint32_t parent;  // a directory's
};
// The position of an entry in the table is also its directory offset (index + 2), so entries are
// never moved. Freeing one clears only dir, and the other fields keep stale values.
struct mf_entry {
    uint32_t dir, node;  // dir 0: free
    uint16_t len;
    char name[MF_NAMELEN + 1];
};

static struct mf_node nodes[MF_NODES];
static struct mf_entry entries[MF_ENTRIES];
static uint8_t arena[MF_BLOCKS][MF_BLOCK];
static uint8_t block_used[MF_BLOCKS];
// An element is an arena block index, or -1 for a hole. Since 0 is a real block, a table must be
// filled with -1 when it is taken; zeroing it would point every element at block 0.
static int32_t tables[MF_TABLES][MF_FILEBLOCKS];
static uint8_t table_used[MF_TABLES];
static struct mf_options opt;
// This is not reset by mf_setup, so nodes made after a second set-up still get new generation
// numbers.
static uint32_t generation = 1;

// Cookies come from requests, so zero, numbers above MF_NODES and free slots all give NULL. Every
// operation has to check for that before using the node.
static struct mf_node* node_of(uint32_t cookie) {
    if (cookie == 0 || cookie > MF_NODES || !nodes[cookie - 1].used) return NULL;
    return &nodes[cookie - 1];
}
// The pointer must point into nodes, because the cookie is its distance from the start plus one:
// nodes[0] is cookie 1.
static uint32_t cookie_of(const struct mf_node* n) { return (uint32_t)(n - nodes) + 1; }

// The cast matters where char is signed: a name byte 0xe9 would otherwise compare as -23 against
// 233 and never match.
static int bytes_eq(const char* a, const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; i++)
        if ((uint8_t)a[i] != b[i]) return 0;
    return 1;
}
// Copies forwards or backwards depending on which address is lower, so overlapping ranges come out
// right.
static void bytes_copy(uint8_t* d, const uint8_t* s, size_t n) {
    if (d < s)
        for (size_t i = 0; i < n; i++) d[i] = s[i];
    else
        for (size_t i = n; i-- > 0;) d[i] = s[i];
}
static void bytes_zero(uint8_t* d, size_t n) {
    for (size_t i = 0; i < n; i++) d[i] = 0;
}

// ---- storage ----

#ifdef MF_BACKING
// The pass-through server keeps a regular file's data in a file of the
// backing directory named by its cookie and generation.
static void backing_path(char* out, size_t n, const struct mf_node* node) {
    // Cookie 5 with generation 9 gives "f5.9" in the backing directory. The generation keeps a
    // reused slot from opening the data of the file that had the slot before.
    snprintf(out, n, "%s/f%u.%u", opt.backing, (unsigned)cookie_of(node), (unsigned)node->gen);
}
// Without O_CREAT in flags, this fails for a file that has never been written, since only
// backing_write creates the backing file.
static int backing_open(const struct mf_node* node, int flags) {
    char path[128];
    backing_path(path, sizeof path, node);
    return open(path, flags | O_RDWR, 0600);
}
static int backing_write(struct mf_node* n, uint64_t off, const uint8_t* d, uint32_t len) {
    const int fd = backing_open(n, O_CREAT);
    if (fd < 0) return errno;
    const int w = pwrite(fd, d, len, 0, (int64_t)off);
    // A short write counts as a full disk. The error is worked out before close, which could
    // change errno.
    const int e = w == (int)len ? 0 : w < 0 ? errno : PE_NOSPC;
    close(fd);
    // The node's size is the authority on the file's length; it grows only after the whole write
    // succeeded.
    if (e == 0 && off + len > n->size) n->size = off + len;
    return e;
}
// The length is cut to the node's size first. Whatever the backing file cannot supply, because it
// is missing, short or unreadable, is filled with zeros, so the result is the cut length and not
// the count that pread gave.
static uint32_t backing_read(struct mf_node* n, uint64_t off, uint8_t* d, uint32_t len) {
    if (off >= n->size) return 0;
    if (len > n->size - off) len = (uint32_t)(n->size - off);
    const int fd = backing_open(n, 0);
    const int r = fd < 0 ? 0 : pread(fd, d, len, 0, (int64_t)off);
    if (fd >= 0) close(fd);
    for (uint32_t i = r > 0 ? (uint32_t)r : 0; i < len; i++) d[i] = 0;
    return len;
}
static void backing_truncate(struct mf_node* n, uint64_t size) {
    char path[128];
    backing_path(path, sizeof path, n);
    // Both counts are zero only when node_maybe_free is giving up the node, and then the backing
    // file itself is removed. A live file cut to zero keeps its backing file.
    if (size == 0 && n->nlink == 0 && n->nlookup == 0)
        (void)unlink(path);
    else if (truncate(path, 0, (int64_t)size) != 0 && size != 0)
        (void)backing_write(n, size - 1, (const uint8_t*)"", 1);
    n->size = size;
}
// Only regular files go to the backing directory; the text of symbolic links stays in the arena
// even when one is set.
#define BACKED(n) (opt.backing != NULL && (n)->type == PW_VREG)
#else
// With this constant 0 the host build always takes the arena paths, and the three functions below
// exist only so that the callers compile.
#define BACKED(n) 0
static int backing_write(struct mf_node* n, uint64_t off, const uint8_t* d, uint32_t len) {
    (void)n, (void)off, (void)d, (void)len;
    return PE_IO;
}
static uint32_t backing_read(struct mf_node* n, uint64_t off, uint8_t* d, uint32_t len) {
    (void)n, (void)off, (void)d, (void)len;
    return 0;
}
static void backing_truncate(struct mf_node* n, uint64_t size) { n->size = size; }
#endif


// Gives the node's block table, taking a free one when make is set. NULL means that the node has
// no data yet or that all tables are in use.
static int32_t* table_of(struct mf_node* n, int make) {
    if (n->table == 0 && make)
        for (int t = 0; t < MF_TABLES; t++)
            if (!table_used[t]) {
                table_used[t] = 1;
                for (int b = 0; b < MF_FILEBLOCKS; b++) tables[t][b] = -1;
                n->table = (uint16_t)(t + 1);
                break;
            }
    return n->table ? tables[n->table - 1] : NULL;
}

// Returns the start of the block that holds byte off, so callers add off % MF_BLOCK themselves.
// NULL stands for a hole when make is 0; with make set it means no table, no free block or an
// offset past the last table element.
static uint8_t* block_at(struct mf_node* n, uint64_t off, int make) {
    int32_t* t = table_of(n, make);
    const uint64_t b = off / MF_BLOCK;
    if (t == NULL || b >= MF_FILEBLOCKS) return NULL;
    if (t[b] < 0 && make)
        for (int i = 0; i < MF_BLOCKS; i++)
            if (!block_used[i]) {
                block_used[i] = 1;
                // The block may hold data of a file since removed. Zeroing it also makes the parts
                // that the coming write does not cover read as zeros.
                bytes_zero(arena[i], MF_BLOCK);
                t[b] = i;
                break;
            }
    return t[b] >= 0 ? arena[t[b]] : NULL;
}

// Frees the blocks from byte size on (the tail of the last one zeroed).
static void truncate_to(struct mf_node* n, uint64_t size) {
    if (BACKED(n)) {
        backing_truncate(n, size);
        return;
    }
    int32_t* t = table_of(n, 0);
    if (t != NULL) {
        // The division rounds up so that a partly used last block is kept: size 10 starts freeing
        // at block 1, size 4096 also at 1, size 4097 at 2 and size 0 at 0.
        for (uint64_t b = (size + MF_BLOCK - 1) / MF_BLOCK; b < MF_FILEBLOCKS; b++)
            if (t[b] >= 0) {
                block_used[t[b]] = 0;
                t[b] = -1;
            }
        // The tail has to be cleared because the file may grow again later, and the bytes between
        // the old and the new end must then read as zeros.
        uint8_t* last = size % MF_BLOCK ? block_at(n, size, 0) : NULL;
        if (last != NULL) bytes_zero(last + size % MF_BLOCK, MF_BLOCK - size % MF_BLOCK);
        // All blocks are free by now, so the table goes back to the pool. The next write takes a
        // new one through table_of.
        if (size == 0) {
            table_used[n->table - 1] = 0;
            n->table = 0;
        }
    }
    n->size = size;
}

// Writes block by block, taking blocks as needed. The size is raised only after the last piece, so
// bytes past the old end stay invisible to data_read if the arena fills up midway.
static int data_write(struct mf_node* n, uint64_t off, const uint8_t* d, uint32_t len) {
    if (BACKED(n)) return backing_write(n, off, d, len);
    if (off + len > (uint64_t)MF_FILEBLOCKS * MF_BLOCK) return PE_FBIG;
    for (uint32_t done = 0; done < len;) {
        uint8_t* b = block_at(n, off + done, 1);
        if (b == NULL) return PE_NOSPC;
        // Each piece ends at a block boundary: 300 bytes at offset 4000 are split into 96 bytes in
        // block 0 and 204 in block 1.
        uint32_t in = MF_BLOCK - (uint32_t)((off + done) % MF_BLOCK);
        if (in > len - done) in = len - done;
        bytes_copy(b + (off + done) % MF_BLOCK, d + done, in);
        done += in;
    }
    if (off + len > n->size) n->size = off + len;
    return 0;
}

static uint32_t data_read(struct mf_node* n, uint64_t off, uint8_t* d, uint32_t len) {
    if (BACKED(n)) return backing_read(n, off, d, len);
    if (off >= n->size) return 0;
    // Reading 100 bytes at 250 from a 300-byte file gives 50. The subtraction cannot wrap, because
    // offsets at or past the end have already returned.
    if (len > n->size - off) len = (uint32_t)(n->size - off);
    for (uint32_t done = 0; done < len;) {
        uint8_t* b = block_at(n, off + done, 0);
        uint32_t in = MF_BLOCK - (uint32_t)((off + done) % MF_BLOCK);
        if (in > len - done) in = len - done;
        // A missing block below the file's size is a hole, left by a write past the end or by
        // growing the size, and reads as zeros.
        if (b != NULL)
            bytes_copy(d + done, b + (off + done) % MF_BLOCK, in);
        else
            bytes_zero(d + done, in);
        done += in;
    }
    return len;
}

// ---- nodes and names ----

static struct mf_node* node_new(int type, uint32_t mode, uint32_t uid, uint32_t gid) {
    // Takes the lowest free slot. The link count is set as if the name already existed, so a
    // caller that then fails to add the entry must set nlink to 0 and call node_maybe_free. The
    // reference count starts at 0.
    for (int i = 0; i < MF_NODES; i++)
        if (!nodes[i].used) {
            struct mf_node* n = &nodes[i];
            bytes_zero((uint8_t*)n, sizeof *n);
            n->used = 1;
            n->type = (uint8_t)type;
            // Only permission, set-id and sticky bits are stored; put_attr adds the file type bits
            // when it answers.
            n->mode = mode & 07777;
            n->uid = uid;
            n->gid = gid;
            // A new directory counts its name and its own "."; each subdirectory adds one more for
            // its "..".
            n->nlink = type == PW_VDIR ? 2 : 1;
            n->gen = generation++;
            n->atime = n->mtime = n->ctime = n->btime = now_sec();
            return n;
        }
    return NULL;
}

// A node goes when no name and no kernel reference is left.
static void node_maybe_free(struct mf_node* n) {
    // Both unlink_entry and op_reclaim call this, since either the last name or the last reference
    // may go first. A file removed while open therefore keeps its data until the kernel reclaims
    // it. The root is never freed.
    if (n->nlink != 0 || n->nlookup != 0 || cookie_of(n) == MF_ROOT) return;
    // The storage must be released while the node still has its type, table and generation, which
    // lead to its blocks or its backing file.
    truncate_to(n, 0);
    n->used = 0;
}

// Free slots have dir 0, so dir must be a real cookie or stale entries would match.
static struct mf_entry* entry_find(uint32_t dir, const uint8_t* name, uint32_t len) {
    for (int i = 0; i < MF_ENTRIES; i++)
        if (entries[i].dir == dir && entries[i].len == len && bytes_eq(entries[i].name, name, len))
            return &entries[i];
    return NULL;
}

// Does not look for an existing entry of the same name; make_node and op_link do that first with
// entry_find.
static int entry_add(uint32_t dir, const uint8_t* name, uint32_t len, uint32_t node) {
    if (len > MF_NAMELEN) return PE_NAMETOOLONG;
    for (int i = 0; i < MF_ENTRIES; i++)
        if (entries[i].dir == 0) {
            entries[i].dir = dir;
            entries[i].node = node;
            entries[i].len = (uint16_t)len;
            bytes_copy((uint8_t*)entries[i].name, name, len);
            // Names are compared by length, but list_dir copies this NUL along with the name to
            // end its path.
            entries[i].name[len] = 0;
            return 0;
        }
    return PE_NOSPC;
}

// "." and ".." are never stored as entries, so a directory is empty when no entry refers to it.
static int dir_empty(uint32_t dir) {
    for (int i = 0; i < MF_ENTRIES; i++)
        if (entries[i].dir == dir) return 0;
    return 1;
}

static void touch(struct mf_node* n, int m, int c) {
    const int64_t t = now_sec();
    if (m) n->mtime = t;
    if (c) n->ctime = t;
}

// ---- credentials and permissions ----

static int cred_in_group(const uint8_t* cr, uint32_t gid) {
    // The primary group is tried first, then the supplementary list. The count comes from the
    // request and is cut to 16 to keep the loop inside the credential record.
    if (pw_get32(cr, PW_CRED_GID) == gid) return 1;
    uint16_t ng = pw_get16(cr, PW_CRED_NGROUPS);
    if (ng > 16) ng = 16;
    for (int i = 0; i < ng; i++)
        if (pw_get32(cr, PW_CRED_GROUPS + 4 * (size_t)i) == gid) return 1;
    return 0;
}
// A credential record of any type but 1 carries no user and counts as the superuser.
static int cred_root(const uint8_t* cr) { return cr[PW_CRED_TYPE] != 1 || pw_get32(cr, PW_CRED_UID) == 0; }

// want: 4 read, 2 write, 1 execute or search.
static int may(const struct mf_node* n, const uint8_t* cr, uint32_t want) {
    // The superuser is refused only execution of a non-directory that has no execute bit at all.
    if (cred_root(cr)) return (want & 1) == 0 || n->type == PW_VDIR || (n->mode & 0111) ? 0 : PE_ACCES;
    // Exactly one class of bits applies, with no falling through. For a group member asking to
    // write (2) on mode 0640, bits is 4, so the answer is PE_ACCES; an owner without a permission
    // is refused even if others have it.
    uint32_t bits = n->mode & 7;
    if (pw_get32(cr, PW_CRED_UID) == n->uid)
        bits = n->mode >> 6 & 7;
    else if (cred_in_group(cr, n->gid))
        bits = n->mode >> 3 & 7;
    return (bits & want) == want ? 0 : PE_ACCES;
}

// The sticky rule: in a sticky directory only the owners of the
// directory or the entry may remove or rename it.
static int sticky_ok(const struct mf_node* d, const struct mf_node* n, const uint8_t* cr) {
    if (!(d->mode & 01000) || cred_root(cr)) return 1;
    const uint32_t uid = pw_get32(cr, PW_CRED_UID);
    return uid == d->uid || uid == n->uid;
}

// ---- attributes ----

static void put_time(uint8_t* va, size_t off, int64_t sec) {
    pw_put64(va, off, (uint64_t)sec);
    pw_put32(va, off + PW_TS_NSEC, 0);
    pw_put32(va, off + PW_TS_NSEC + 4, 0);
}

static void put_attr(uint8_t* va, const struct mf_node* n) {
    // Indexed by the node's type number and gives the file type part of st_mode: type 1 is a
    // regular file (0100000), type 2 a directory (0040000).
    static const uint32_t type_bits[] = {0, 0100000, 0040000, 0060000, 0020000, 0120000, 0140000, 0010000, 0};
    bytes_zero(va, PW_VA_SIZEOF);
    pw_put32(va, PW_VA_TYPE, n->type);
    pw_put32(va, PW_VA_MODE, n->mode | type_bits[n->type]);
    pw_put32(va, PW_VA_NLINK, n->nlink);
    pw_put32(va, PW_VA_UID, n->uid);
    pw_put32(va, PW_VA_GID, n->gid);
    pw_put64(va, PW_VA_FSID, 0x50);
    pw_put64(va, PW_VA_FILEID, cookie_of(n));
    // Directories have no data of their own here, so a fixed nominal size is reported.
    pw_put64(va, PW_VA_SIZE, n->type == PW_VDIR ? 512 : n->size);
    pw_put32(va, PW_VA_BLOCKSIZE, MF_BLOCK);
    put_time(va, PW_VA_ATIME, n->atime);
    put_time(va, PW_VA_MTIME, n->mtime);
    put_time(va, PW_VA_CTIME, n->ctime);
    put_time(va, PW_VA_BTIME, n->btime);
    pw_put32(va, PW_VA_GEN, n->gen);
    pw_put32(va, PW_VA_FLAGS, n->flags);
    pw_put64(va, PW_VA_RDEV, n->type == PW_VBLK || n->type == PW_VCHR ? n->rdev : NOVAL64);
    // Space used is derived from the size rounded up to whole blocks (10 bytes give 4096), so
    // holes count as used.
    pw_put64(va, PW_VA_BYTES, (n->size + MF_BLOCK - 1) / MF_BLOCK * MF_BLOCK);
}

static void put_ttl(uint8_t* m, size_t off) {
    // Written in the same layout as a timestamp: 64-bit seconds, then a zero nanosecond field in
    // two halves.
    pw_put64(m, off, (uint64_t)(int64_t)opt.ttl);
    pw_put32(m, off + 8, 0);
    pw_put32(m, off + 12, 0);
}

// Attributes in the old 112-byte layout (32-bit times and devices).
static void put_oattr(uint8_t* oa, const struct mf_node* n) {
    // The native record is built first and then narrowed, so both layouts report the same values.
    uint8_t va[PW_VA_SIZEOF];
    put_attr(va, n);
    bytes_zero(oa, PW_OVA_SIZEOF);
    for (int i = 0; i < 20; i += 4) pw_put32(oa, (size_t)i, pw_get32(va, (size_t)i));
    pw_put32(oa, 20, (uint32_t)pw_get64(va, PW_VA_FSID));
    pw_put64(oa, 24, pw_get64(va, PW_VA_FILEID));
    pw_put64(oa, 32, pw_get64(va, PW_VA_SIZE));
    pw_put32(oa, 40, pw_get32(va, PW_VA_BLOCKSIZE));
    // The four times lie 16 bytes apart in the native record and 8 apart in the old one, so the
    // seconds land at 44, 52, 60 and 68. This relies on both having the times in the same order.
    for (int t = 0; t < 4; t++) {
        pw_put32(oa, 44 + 8 * (size_t)t, (uint32_t)pw_get64(va, PW_VA_ATIME + 16 * (size_t)t));
        pw_put32(oa, 48 + 8 * (size_t)t, pw_get32(va, PW_VA_ATIME + 16 * (size_t)t + PW_TS_NSEC));
    }
    pw_put32(oa, 76, n->gen);
    pw_put32(oa, 80, n->flags);
    pw_put32(oa, 84, (uint32_t)pw_get64(va, PW_VA_RDEV));
    pw_put64(oa, 88, pw_get64(va, PW_VA_BYTES));
}

static void attr_out(struct ps_server* s, uint8_t* m, size_t newoff, size_t oldoff, const struct mf_node* n) {
    if (s->oldabi)
        put_oattr(m + oldoff, n);
    else
        put_attr(m + newoff, n);
}

static int set_times(struct mf_node* n, const uint8_t* va, const uint8_t* cr) {
    const uint64_t at = pw_get64(va, PW_VA_ATIME), mt = pw_get64(va, PW_VA_MTIME);
    // Must come before the flag and owner checks: a request that leaves the times alone, such as a
    // plain mode change, must not be refused on their account.
    if (at == NOVAL64 && mt == NOVAL64) return 0;
    if (n->flags & (F_IMMUTABLE | F_APPEND)) return PE_PERM;
    const int owner = cred_root(cr) || pw_get32(cr, PW_CRED_UID) == n->uid;
    // utimes(NULL) needs only write access; explicit times need the owner
    if (!owner && !((pw_get32(va, PW_VA_VAFLAGS) & 0x1) && may(n, cr, 2) == 0)) return PE_PERM;
    if (at != NOVAL64) n->atime = (int64_t)at;
    if (mt != NOVAL64) n->mtime = (int64_t)mt;
    return 0;
}

static int set_owner(struct mf_node* n, const uint8_t* va, const uint8_t* cr) {
    const uint32_t uid = pw_get32(va, PW_VA_UID), gid = pw_get32(va, PW_VA_GID);
    if (uid == NOVAL32 && gid == NOVAL32) return 0;
    if (n->flags & (F_IMMUTABLE | F_APPEND)) return PE_PERM;
    // An ordinary user must own the file, cannot give it to another user, and can move it only to
    // a group that the credentials include.
    if (!cred_root(cr)) {
        if (pw_get32(cr, PW_CRED_UID) != n->uid) return PE_PERM;
        if (uid != NOVAL32 && uid != n->uid) return PE_PERM;
        if (gid != NOVAL32 && gid != n->gid && !cred_in_group(cr, gid)) return PE_PERM;
    }
    if (uid != NOVAL32) n->uid = uid;
    if (gid != NOVAL32) n->gid = gid;
    // A change of owner or group by an ordinary user drops the set-user-id and set-group-id bits,
    // so the file cannot run with the rights of its new group.
    if (!cred_root(cr)) n->mode &= ~06000u;
    return 0;
}

// Flags as the owner may set them: the system's bits only by the superuser,
// and not at all by others once a system bit is set.
static int set_flags(struct mf_node* n, uint32_t flags, const uint8_t* cr) {
    if (cred_root(cr)) {
        n->flags = flags;
        return 0;
    }
    if (pw_get32(cr, PW_CRED_UID) != n->uid) return PE_PERM;
    // The request must repeat the system half unchanged. If that half has an immutable or
    // append-only bit, even the user half is locked: with flags 0x00020000 set, the owner's
    // request for 0x00020002 gets PE_PERM.
    if ((flags & F_SYSTEM) != (n->flags & F_SYSTEM) || (n->flags & F_SYSTEM & (F_IMMUTABLE | F_APPEND))) return PE_PERM;
    n->flags = (n->flags & F_SYSTEM) | (flags & ~F_SYSTEM);
    return 0;
}

static int set_mode(struct mf_node* n, uint32_t mode, const uint8_t* cr) {
    // This holds for the superuser too, who has to clear the flags first.
    if (n->flags & (F_IMMUTABLE | F_APPEND)) return PE_PERM;
    if (!cred_root(cr)) {
        if (pw_get32(cr, PW_CRED_UID) != n->uid) return PE_PERM;
        // Ordinary users may set the sticky bit only on directories, and set-group-id only on
        // files whose group they belong to.
        if (n->type != PW_VDIR && (mode & 01000)) return PE_FTYPE;
        if (!cred_in_group(cr, n->gid) && (mode & 02000)) return PE_PERM;
    }
    n->mode = mode & 07777;
    return 0;
}

// The order matters. Flags go first, so one request can clear the immutable flag and change the
// mode. The owner precedes the mode, because set_owner may drop set-id bits that the same request
// sets again.
static int apply_attr(struct mf_node* n, const uint8_t* va, const uint8_t* cr) {
    const uint32_t mode = pw_get32(va, PW_VA_MODE), flags = pw_get32(va, PW_VA_FLAGS);
    const uint64_t size = pw_get64(va, PW_VA_SIZE);
    int e = flags != NOVAL32 ? set_flags(n, flags, cr) : 0;
    if (e == 0) e = set_owner(n, va, cr);
    if (e == 0 && mode != NOVAL32) e = set_mode(n, mode, cr);
    if (e == 0) e = set_times(n, va, cr);
    if (e != 0) return e;
    if (size != NOVAL64) {
        if (n->type == PW_VDIR) return PE_ISDIR;
        // A size is accepted and ignored for fifos and devices, which have no stored length; links
        // and sockets refuse it.
        if (n->type != PW_VREG) return n->type == PW_VFIFO || n->type == PW_VCHR || n->type == PW_VBLK ? 0 : PE_OPNOTSUPP;
        if (n->flags & (F_IMMUTABLE | F_APPEND)) return PE_PERM;
        // Tested before the upper limit, since a negative size read as unsigned is huge and would
        // otherwise be answered with PE_FBIG.
        if ((int64_t)size < 0) return PE_INVAL;
        if (size > (uint64_t)MF_FILEBLOCKS * MF_BLOCK) return PE_FBIG;
        if (size != n->size) {
            truncate_to(n, size);
            touch(n, 1, 1);
        }
    }
    touch(n, 0, 1);
    return 0;
}

// ---- vnode operations ----

#define DIR_OF(m) node_of(pw_get32((m), PW_COOKIE))
// The name is used in place inside the message buffer, which also becomes the reply, so it has to
// be read before any reply field is written.
#define CN_NAME(m, cn) ((m) + (cn) + PW_CN_NAME)
#define CN_LEN(m, cn) pw_get32((m), (cn) + PW_CN_NAMELEN)

// Finds a name in a directory on which the caller has search permission. Each success hands the
// kernel one more reference to the node.
static int op_lookup(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    struct mf_node* d = DIR_OF(m);
    if (d == NULL) return PE_NOENT;
    if (d->type != PW_VDIR) return PE_NOTDIR;
    int e = may(d, m + PW_LOOKUP_CRED, 1);
    if (e != 0) return e;
    const uint32_t len = CN_LEN(m, PW_LOOKUP_CN);
    const uint8_t* name = CN_NAME(m, PW_LOOKUP_CN);
    struct mf_node* n = NULL;
    // "." and ".." are answered from the node itself, as they have no entries. The root is its own
    // parent, so ".." there stays at the root.
    if (len == 2 && name[0] == '.' && name[1] == '.')
        n = node_of(d->parent);
    else if (len == 1 && name[0] == '.')
        n = d;
    else {
        const struct mf_entry* en = entry_find(cookie_of(d), name, len);
        if (en != NULL) n = node_of(en->node);
    }
    if (n == NULL) return PE_NOENT;
    // op_reclaim later subtracts this reference; without the count, a removed file could lose its
    // slot while the kernel still uses the cookie.
    n->nlookup++;
    pw_put32(m, PW_LOOKUP_COOKIE, cookie_of(n));
    pw_put32(m, PW_LOOKUP_VTYPE, n->type);
    pw_put64(m, PW_LOOKUP_SIZE, n->size);
    // The old reply ends after a 32-bit device number and carries neither attributes nor
    // lifetimes.
    if (s->oldabi) {
        pw_put32(m, PW_OLOOKUP_RDEV, (uint32_t)n->rdev);
        *rlen = PW_OLOOKUP_LEN;
        return 0;
    }
    pw_put64(m, PW_LOOKUP_RDEV, n->rdev);
    put_attr(m + PW_LOOKUP_VA, n);
    put_ttl(m, PW_LOOKUP_VATTL);
    put_ttl(m, PW_LOOKUP_CNTTL);
    *rlen = PW_LOOKUP_LEN;
    return 0;
}

// Shared by create, mknod, mkdir and symlink. It leaves the message untouched, so op_symlink can
// still read its target afterwards, and sets out only when it returns 0.
static int make_node(struct ps_server* s, uint8_t* m, int type, struct mf_node** out) {
    struct mf_node* d = DIR_OF(m);
    if (d == NULL) return PE_NOENT;
    if (d->type != PW_VDIR) return PE_NOTDIR;
    const uint8_t* cr = m + PW_CREATE_CRED;
    // 3 is write plus search permission, which adding a name to a directory requires.
    int e = may(d, cr, 3);
    if (e != 0) return e;
    const uint32_t len = CN_LEN(m, PW_CREATE_CN);
    if (len > MF_NAMELEN) return PE_NAMETOOLONG;
    if (entry_find(cookie_of(d), CN_NAME(m, PW_CREATE_CN), len) != NULL) return PE_EXIST;
    const uint8_t* va = m + (s->oldabi ? PW_OCREATE_VA : PW_CREATE_VA);
    // PW_VNON means that the type comes from the request's attributes. Type and mode sit at the
    // same offsets in both layouts, so the native names work on an old record too.
    if (type == PW_VNON) type = (int)pw_get32(va, PW_VA_TYPE);
    if (type < PW_VREG || type > PW_VFIFO) return PE_INVAL;
    // The new node belongs to the caller but takes its group from the directory.
    struct mf_node* n = node_new(type, pw_get32(va, PW_VA_MODE), pw_get32(cr, PW_CRED_UID), d->gid);
    if (n == NULL) return PE_NOSPC;
    // A credential record without a user makes the node the superuser's.
    if (cr[PW_CRED_TYPE] != 1) n->uid = 0;
    n->rdev = s->oldabi ? pw_get32(va, 84) : pw_get64(va, PW_VA_RDEV);
    e = entry_add(cookie_of(d), CN_NAME(m, PW_CREATE_CN), len, cookie_of(n));
    // The entry table is full, so the new node goes again. It has no references yet, so clearing
    // nlink is enough for node_maybe_free to release it.
    if (e != 0) {
        n->nlink = 0;
        node_maybe_free(n);
        return e;
    }
    if (type == PW_VDIR) {
        n->parent = cookie_of(d);
        // The ".." of the new directory is a link to this one; unlink_entry takes it off again.
        d->nlink++;
    }
    // The cookie in the reply is a reference held by the kernel, just as after a lookup.
    n->nlookup++;
    touch(d, 1, 1);
    *out = n;
    return 0;
}

// A symlink message also holds the target text, so its lifetimes and its total length differ from
// those of a create reply.
static int answer_new(struct ps_server* s, uint8_t* m, uint32_t* rlen, struct mf_node* n, int symlink) {
    if (s->oldabi) {
        put_oattr(m + PW_OCREATE_VA, n);
        pw_put32(m, PW_OCREATE_COOKIE, cookie_of(n));
        *rlen = symlink ? PW_OSYMLINK_LEN : PW_OCREATE_LEN;
        return 0;
    }
    put_attr(m + PW_CREATE_VA, n);
    pw_put32(m, PW_CREATE_COOKIE, cookie_of(n));
    put_ttl(m, symlink ? PW_SYMLINK_VATTL : PW_CREATE_VATTL);
    put_ttl(m, symlink ? PW_SYMLINK_CNTTL : PW_CREATE_CNTTL);
    *rlen = symlink ? PW_SYMLINK_LEN : PW_CREATE_LEN;
    return 0;
}

static int op_create(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    struct mf_node* n;
    // Create and mknod both arrive here, and the attributes say which type of node to make.
    const int e = make_node(s, m, PW_VNON, &n);
    return e != 0 ? e : answer_new(s, m, rlen, n, 0);
}

static int op_mkdir(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    struct mf_node* n;
    const int e = make_node(s, m, PW_VDIR, &n);
    return e != 0 ? e : answer_new(s, m, rlen, n, 0);
}

static int op_symlink(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    const size_t toff = s->oldabi ? PW_OSYMLINK_TARGET : PW_SYMLINK_TARGET;
    uint32_t tlen = 0;
    while (tlen < PW_NAME_MAX && m[toff + tlen] != 0) tlen++;
    // The target must have its NUL within PW_NAME_MAX bytes; the scan stops at that limit.
    if (tlen >= PW_NAME_MAX) return PE_NAMETOOLONG;
    struct mf_node* n;
    int e = make_node(s, m, PW_VLNK, &n);
    if (e != 0) return e;
    n->mode = 0777;
    // The link's text is stored as file data without its NUL, so the node's size is the length of
    // the text.
    e = data_write(n, 0, m + toff, tlen);
    if (e != 0) return e;
    return answer_new(s, m, rlen, n, 1);
}

// The entry a remove-like request names, with its checks.
static int named(uint8_t* m, size_t cn, size_t cred, struct mf_node** dp, struct mf_entry** ep) {
    struct mf_node* d = DIR_OF(m);
    if (d == NULL) return PE_NOENT;
    if (d->type != PW_VDIR) return PE_NOTDIR;
    // Removing a name needs write and search permission on the directory; the node's own mode does
    // not count. The entry pointer handed back stays valid because entries are not moved.
    int e = may(d, m + cred, 3);
    if (e != 0) return e;
    struct mf_entry* en = entry_find(cookie_of(d), CN_NAME(m, cn), CN_LEN(m, cn));
    if (en == NULL) return PE_NOENT;
    if (!sticky_ok(d, node_of(en->node), m + cred)) return PE_PERM;
    *dp = d;
    *ep = en;
    return 0;
}

// Makes no checks; callers have done them. The node may be freed at the end, so it must not be
// used after this call unless something else still holds it.
static void unlink_entry(struct mf_node* d, struct mf_entry* en) {
    struct mf_node* n = node_of(en->node);
    en->dir = 0;
    if (n->type == PW_VDIR) {
        // An empty directory loses its name and its "." together, so the count goes straight to 0,
        // and the parent loses the link from "..".
        n->nlink = 0;
        d->nlink--;
    } else {
        n->nlink--;
    }
    touch(d, 1, 1);
    touch(n, 0, 1);
    node_maybe_free(n);
}

static int op_remove(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s, (void)rlen;
    struct mf_node* d;
    struct mf_entry* en;
    const int e = named(m, PW_REMOVE_CN, PW_REMOVE_CRED, &d, &en);
    if (e != 0) return e;
    if (node_of(en->node)->type == PW_VDIR) return PE_PERM;
    if ((node_of(en->node)->flags & (F_IMMUTABLE | F_APPEND)) || (d->flags & F_APPEND)) return PE_PERM;
    unlink_entry(d, en);
    return 0;
}

static int op_rmdir(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s, (void)rlen;
    struct mf_node* d;
    struct mf_entry* en;
    const int e = named(m, PW_REMOVE_CN, PW_REMOVE_CRED, &d, &en);
    if (e != 0) return e;
    if (node_of(en->node)->type != PW_VDIR) return PE_NOTDIR;
    // Must be checked before the entry goes, since the children's entries would otherwise refer to
    // a directory without a name.
    if (!dir_empty(en->node)) return PE_NOTEMPTY;
    if ((node_of(en->node)->flags & (F_IMMUTABLE | F_APPEND)) || (d->flags & F_APPEND)) return PE_PERM;
    unlink_entry(d, en);
    return 0;
}

static int op_link(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s, (void)rlen;
    struct mf_node* d = DIR_OF(m);
    // The request has the layout of a remove, with the cookie of the existing file in its target
    // field.
    struct mf_node* n = node_of(pw_get32(m, PW_REMOVE_TARGET));
    if (d == NULL || n == NULL) return PE_NOENT;
    if (n->type == PW_VDIR || (n->flags & (F_IMMUTABLE | F_APPEND))) return PE_PERM;
    int e = may(d, m + PW_REMOVE_CRED, 3);
    if (e != 0) return e;
    const uint32_t len = CN_LEN(m, PW_REMOVE_CN);
    if (entry_find(cookie_of(d), CN_NAME(m, PW_REMOVE_CN), len) != NULL) return PE_EXIST;
    e = entry_add(cookie_of(d), CN_NAME(m, PW_REMOVE_CN), len, cookie_of(n));
    if (e != 0) return e;
    // The count rises only after the entry is stored, so a full table leaves the node as it was.
    n->nlink++;
    touch(n, 0, 1);
    touch(d, 1, 1);
    return 0;
}

// Whether directory a is dir or lies below it.
static int below(uint32_t a, uint32_t dir) {
    // Walks up through the parents. The hop limit ends the walk even if the chain should loop, and
    // a parent that no longer exists ends it with 0.
    for (int hops = 0; a != 0 && hops < MF_NODES; hops++) {
        if (a == dir) return 1;
        if (a == MF_ROOT) return 0;
        a = node_of(a) != NULL ? node_of(a)->parent : 0;
    }
    return 0;
}

// Clears the way for a rename onto an existing name: 0 when the old entry is gone, a positive
// error, or -1 when both names are the same file.
static int rename_over(struct mf_node* td, struct mf_entry* old, struct mf_node* n, const uint8_t* cr) {
    struct mf_node* o = node_of(old->node);
    if (o == n) return -1;  // two names of one file: the source name goes (the caller)
    if (!sticky_ok(td, o, cr)) return PE_PERM;
    if ((td->flags & F_APPEND) || (o->flags & (F_IMMUTABLE | F_APPEND))) return PE_PERM;
    // A directory may replace only an empty directory, and a non-directory only a non-directory.
    if (n->type == PW_VDIR && o->type != PW_VDIR) return PE_NOTDIR;
    if (n->type != PW_VDIR && o->type == PW_VDIR) return PE_ISDIR;
    if (o->type == PW_VDIR && !dir_empty(old->node)) return PE_NOTEMPTY;
    unlink_entry(td, old);
    return 0;
}

static int op_rename(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s, (void)rlen;
    struct mf_node* sd;
    struct mf_entry* se;
    int e = named(m, PW_RENAME_SRCCN, PW_RENAME_SRCCRED, &sd, &se);
    if (e != 0) return e;
    struct mf_node* td = node_of(pw_get32(m, PW_RENAME_TGTDIR));
    struct mf_node* n = node_of(se->node);
    if (td == NULL || td->type != PW_VDIR) return PE_NOTDIR;
    if (((sd->flags | n->flags) & (F_IMMUTABLE | F_APPEND)) || (td != sd && (td->flags & F_IMMUTABLE)))
        return PE_PERM;
    const uint8_t* cr = m + PW_RENAME_TGTCRED;
    if ((e = may(td, cr, 3)) != 0) return e;
    // A directory moved below itself would be cut off from the root. Moving /a to /a/b/c makes
    // /a/b the target directory; the walk from b reaches a, so the answer is PE_INVAL.
    if (n->type == PW_VDIR && below(cookie_of(td), se->node)) return PE_INVAL;
    const uint8_t* tname = CN_NAME(m, PW_RENAME_TGTCN);
    const uint32_t tlen = CN_LEN(m, PW_RENAME_TGTCN);
    // The entry is rewritten below without entry_add, so its length check has to be repeated here
    // to keep the name inside its array.
    if (tlen > MF_NAMELEN) return PE_NAMETOOLONG;
    struct mf_entry* old = entry_find(cookie_of(td), tname, tlen);
    if (old != NULL && (e = rename_over(td, old, n, cr)) != 0) {
        if (e < 0) unlink_entry(sd, se);  // as the system's rename does; the POSIX form never gets here
        return e < 0 ? 0 : e;
    }
    // The source entry is changed in place, so the move needs no free slot and the node's link
    // count stays the same.
    se->dir = cookie_of(td);
    se->len = (uint16_t)tlen;
    bytes_copy((uint8_t*)se->name, tname, tlen);
    se->name[tlen] = 0;
    // Only a directory that changes its parent moves a ".." link from one to the other; a rename
    // within one directory leaves the counts alone.
    if (n->type == PW_VDIR && sd != td) {
        sd->nlink--;
        td->nlink++;
        n->parent = cookie_of(td);
    }
    touch(sd, 1, 1);
    touch(td, 1, 1);
    touch(n, 0, 1);
    return 0;
}

// One directory record in the system's format: d_fileno, reclen, namlen,
// type, the name and its NUL, rounded up to 8.
static uint32_t put_dirent(uint8_t* p, uint32_t room, uint32_t ino, const char* name, uint32_t len, int type) {
    static const uint8_t dt[] = {0, 8, 4, 6, 2, 10, 12, 1, 0};
    // The 13 bytes of header, the name and its NUL are rounded up to 8: "data" gives 13 + 4 + 1 =
    // 18, so 24, and "." gives 16. A result of 0 tells the caller that the record does not fit.
    const uint32_t reclen = (13 + len + 1 + 7) & ~7u;
    if (reclen > room) return 0;
    // The zeros supply the NUL after the name and the padding.
    bytes_zero(p, reclen);
    pw_put64(p, 0, ino);
    pw_put16(p, 8, (uint16_t)reclen);
    pw_put16(p, 10, (uint16_t)len);
    p[12] = dt[type];
    bytes_copy(p + 13, (const uint8_t*)name, len);
    return reclen;
}

static int op_readdir(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s;
    struct mf_node* d = DIR_OF(m);
    if (d == NULL) return PE_NOENT;
    if (d->type != PW_VDIR) return PE_NOTDIR;
    int e = may(d, m + PW_READDIR_CRED, 4);
    if (e != 0) return e;
    // Offset 0 is ".", 1 is ".." and i + 2 is entries[i]. Names added or removed between calls do
    // not shift the others, so a listing can resume at any offset.
    uint64_t off = pw_get64(m, PW_READDIR_OFF);
    uint32_t room = pw_get32(m, PW_READDIR_RESID);
    const uint32_t maxck = pw_get32(m, PW_READDIR_NCOOKIES), cksize = pw_get32(m, PW_READDIR_CKSIZE);
    const uint32_t base = PW_READDIR_COOKIES + cksize;
    // The records follow the cookie area, and the reply must fit the message buffer. The sum is
    // done in 64 bits because both numbers come from the request.
    if ((uint64_t)base + room > PS_BUFSIZE) room = PS_BUFSIZE > base ? PS_BUFSIZE - base : 0;
    uint32_t used = 0, nck = 0;
    int eof = 1;
    for (; off < (uint64_t)MF_ENTRIES + 2; off++) {
        const struct mf_entry* en = off >= 2 ? &entries[off - 2] : NULL;
        if (en != NULL && en->dir != cookie_of(d)) continue;
        const struct mf_node* n = en != NULL ? node_of(en->node) : off == 0 ? d : node_of(d->parent);
        if (n == NULL) n = d;
        const char* name = en != NULL ? en->name : off == 0 ? "." : "..";
        const uint32_t len = en != NULL ? en->len : (uint32_t)off + 1;
        // With cookies requested, the listing also stops once their number is reached; maxck 0
        // means no such limit. Both a full buffer and a used-up count give r = 0.
        const uint32_t r = (maxck == 0 || nck < maxck) ? put_dirent(m + base + used, room - used,
                                                                   cookie_of(n), name, len, n->type) : 0;
        if (r == 0) {
            eof = 0;
            break;
        }
        used += r;
        // The cookie of a record is the offset of the one after it, so reading from a cookie
        // continues past that record: "." gets 1 and ".." gets 2.
        if (maxck != 0 && 8 * (nck + 1) <= cksize) pw_put64(m, PW_READDIR_COOKIES + 8 * (size_t)nck++, off + 1);
    }
    // When the loop stopped early, this is the offset of the first record left out, where the next
    // call begins.
    pw_put64(m, PW_READDIR_OFF, off);
    pw_put32(m, PW_READDIR_RESID, room - used);
    pw_put32(m, PW_READDIR_NCOOKIES, nck);
    pw_put32(m, PW_READDIR_EOF, (uint32_t)eof);
    *rlen = base + used;
    return 0;
}

static int op_readlink(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s;
    struct mf_node* n = DIR_OF(m);
    if (n == NULL) return PE_NOENT;
    if (n->type != PW_VLNK) return PE_INVAL;
    // The text goes out without a NUL; its length is reported separately.
    const uint32_t got = data_read(n, 0, m + PW_READLINK_TEXT, PW_NAME_MAX);
    pw_put32(m, PW_READLINK_LEN, got);
    *rlen = PW_READLINK_SIZE;
    return 0;
}

static int op_access(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s, (void)rlen;
    struct mf_node* n = DIR_OF(m);
    if (n == NULL) return PE_NOENT;
    return may(n, m + PW_ACCESS_CRED, pw_get32(m, PW_ACCESS_MODE) & 7);
}

static int op_getattr(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    struct mf_node* n = DIR_OF(m);
    if (n == NULL) return PE_NOENT;
    attr_out(s, m, PW_ATTR_VA, PW_OATTR_VA, n);
    if (!s->oldabi) put_ttl(m, PW_ATTR_VATTL);
    *rlen = s->oldabi ? PW_OATTR_LEN : PW_ATTR_LEN;
    return 0;
}

// An old-layout attribute record widened to the native one.
static void oattr_in(uint8_t* va, const uint8_t* oa) {
    bytes_zero(va, PW_VA_SIZEOF);
    for (int i = 0; i < 20; i += 4) pw_put32(va, (size_t)i, pw_get32(oa, (size_t)i));
    pw_put64(va, PW_VA_SIZE, pw_get64(oa, 32));
    for (int t = 0; t < 4; t++) {
        // Going through a signed 32-bit value turns the old layout's unset time, 0xffffffff, into
        // all 64 bits set, which set_times recognises as not given.
        const int32_t sec = (int32_t)pw_get32(oa, 44 + 8 * (size_t)t);
        pw_put64(va, PW_VA_ATIME + 16 * (size_t)t, (uint64_t)(int64_t)sec);
    }
    pw_put32(va, PW_VA_FLAGS, pw_get32(oa, 80));
    pw_put32(va, PW_VA_VAFLAGS, pw_get32(oa, 104));
}

static int op_setattr(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    struct mf_node* n = DIR_OF(m);
    if (n == NULL) return PE_NOENT;
    uint8_t wide[PW_VA_SIZEOF];
    const uint8_t* va = m + PW_ATTR_VA;
    if (s->oldabi) {
        oattr_in(wide, m + PW_OATTR_VA);
        va = wide;
    }
    const int e = apply_attr(n, va, m + PW_ATTR_CRED);
    if (e != 0) return e;
    // The reply carries the attributes as they are after the change, in the layout of a getattr.
    return op_getattr(s, m, rlen);
}

static int op_open(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s, (void)rlen;
    const struct mf_node* n = DIR_OF(m);
    if (n == NULL) return PE_NOENT;
    const uint32_t mode = pw_get32(m, PW_OPEN_MODE);  // FWRITE 0x2, FAPPEND 0x8
    if ((n->flags & F_IMMUTABLE) && (mode & 0x2)) return PE_PERM;
    // An append-only file may be opened for writing only together with FAPPEND: mode 0x2 is
    // refused, 0xa is allowed.
    if ((n->flags & F_APPEND) && (mode & 0xa) == 0x2) return PE_PERM;
    pw_put32(m, PW_OPEN_OFLAGS, opt.direct ? PW_OPEN_DIRECT : 0);
    return 0;
}

// The server decides seeks: a negative offset is refused, as the system's
// own file systems refuse it.
static int op_seek(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s, (void)rlen;
    if (DIR_OF(m) == NULL) return PE_NOENT;
    return (int64_t)pw_get64(m, PW_SEEK_NEW) < 0 ? PE_INVAL : 0;
}

static int op_zero(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s, (void)rlen;
    // Serves operations that need no work here beyond checking that the cookie names a live node.
    return DIR_OF(m) != NULL ? 0 : PE_NOENT;
}

static int op_read(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s;
    struct mf_node* n = DIR_OF(m);
    if (n == NULL) return PE_NOENT;
    if (n->type == PW_VDIR) return PE_ISDIR;
    uint32_t want = pw_get32(m, PW_RW_RESID);
    // The data must fit in the message buffer behind the header, so a larger request is answered
    // in part.
    if (want > PS_BUFSIZE - PW_RW_DATA) want = PS_BUFSIZE - PW_RW_DATA;
    const uint32_t got = data_read(n, pw_get64(m, PW_RW_OFF), m + PW_RW_DATA, want);
    // The field returns what was not read: a request for 100 that finds 50 leaves 50.
    pw_put32(m, PW_RW_RESID, pw_get32(m, PW_RW_RESID) - got);
    *rlen = PW_RW_DATA + got;
    return 0;
}

static int op_write(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s;
    struct mf_node* n = DIR_OF(m);
    if (n == NULL) return PE_NOENT;
    if (n->type == PW_VDIR) return PE_ISDIR;
    uint32_t len = pw_get32(m, PW_RW_RESID);
    // The payload must lie inside the frame, or bytes that were not sent would be stored as file
    // data.
    if (pw_get64(m, PW_LEN) < (uint64_t)PW_RW_DATA + len) return PE_INVAL;
    uint64_t off = pw_get64(m, PW_RW_OFF);
    if (pw_get32(m, PW_RW_IOFLAG) & 0x2) off = n->size;  // IO_APPEND
    // With short_writes set, only half is taken and the rest reported as left over: 8192 bytes
    // store 4096 and return 4096. A single byte is written whole.
    const uint32_t take = opt.short_writes && len > 1 ? len / 2 : len;
    const int e = data_write(n, off, m + PW_RW_DATA, take);
    if (e != 0) return e;
    touch(n, 1, 1);
    pw_put32(m, PW_RW_RESID, len - take);
    *rlen = PW_RW_DATA;
    return 0;
}

static int op_poll(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s, (void)rlen;
    pw_put32(m, PW_POLL_EVENTS, pw_get32(m, PW_POLL_EVENTS) & 0x45);  // IN, OUT, RDNORM
    return 0;
}

static int op_pathconf(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s, (void)rlen;
    // Indexed by the number of the requested name; 0 and numbers past the end are refused.
    static const int32_t values[] = {0, 32767, 255, 255, 255, 1024, 512, 1, 1};
    const uint32_t name = pw_get32(m, PW_PATHCONF_NAME);
    if (name == 0 || name >= sizeof values / sizeof values[0]) return PE_INVAL;
    pw_put32(m, PW_PATHCONF_VALUE, (uint32_t)values[name]);
    return 0;
}

static int op_fallocate(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s, (void)rlen;
    struct mf_node* n = DIR_OF(m);
    if (n == NULL) return PE_NOENT;
    const uint64_t end = pw_get64(m, PW_FALLOC_POS) + pw_get64(m, PW_FALLOC_LEN);
    if (end > (uint64_t)MF_FILEBLOCKS * MF_BLOCK) return PE_FBIG;
    // Only the size grows. No blocks are taken, and data_read returns zeros for the new range
    // until it is written.
    if (end > n->size) n->size = end;
    return 0;
}

static int op_fdiscard(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s, (void)rlen;
    struct mf_node* n = DIR_OF(m);
    if (n == NULL) return PE_NOENT;
    const uint64_t pos = pw_get64(m, PW_FALLOC_POS), len = pw_get64(m, PW_FALLOC_LEN);
    for (uint64_t o = pos; o < pos + len && o < n->size; o++) {
        uint8_t* b = block_at(n, o, 0);
        if (b != NULL) b[o % MF_BLOCK] = 0;
    }
    return 0;
}

static int op_ok(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s, (void)m, (void)rlen;
    return 0;
}

static int op_reclaim(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s, (void)rlen;
    struct mf_node* n = DIR_OF(m);
    if (n == NULL) return PE_NOENT;
    const uint32_t k = pw_get32(m, PW_RECLAIM_NLOOKUP);
    // The kernel returns several references at once; a count larger than the one held gives 0
    // instead of wrapping.
    n->nlookup = k >= n->nlookup ? 0 : n->nlookup - k;
    node_maybe_free(n);
    return 0;
}

// ---- file-system operations ----

static int op_unmount(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)m, (void)rlen;
    s->unmounted = 1;
    return 0;
}

static int op_statvfs(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s;
    uint8_t* sv = m + PW_STATVFS_REC;
    bytes_zero(sv, PW_SVFS_SIZE);
    unsigned freeb = 0, freen = 0;
    // The free counts come from scanning the arena and the node table on each request, so no
    // running totals have to be kept in step.
    for (int i = 0; i < MF_BLOCKS; i++) freeb += !block_used[i];
    for (int i = 0; i < MF_NODES; i++) freen += !nodes[i].used;
    pw_put32(sv, PW_SVFS_BSIZE, MF_BLOCK);
    pw_put32(sv, PW_SVFS_FRSIZE, MF_BLOCK);
    pw_put32(sv, PW_SVFS_IOSIZE, MF_BLOCK);
    pw_put64(sv, PW_SVFS_BLOCKS, MF_BLOCKS);
    pw_put64(sv, PW_SVFS_BFREE, freeb);
    pw_put64(sv, PW_SVFS_BAVAIL, freeb);
    pw_put64(sv, PW_SVFS_FILES, MF_NODES);
    pw_put64(sv, PW_SVFS_FFREE, freen);
    pw_put64(sv, PW_SVFS_FAVAIL, freen);
    pw_put32(sv, PW_SVFS_NAMEMAX, MF_NAMELEN);
    *rlen = PW_STATVFS_SIZE;
    return 0;
}

static int op_vptofh(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    (void)s;
    const uint32_t room = pw_get32(m, PW_VPTOFH_FHLEN), need = (uint32_t)opt.fhsize;
    if (node_of(pw_get32(m, PW_VPTOFH_COOKIE)) == NULL) return PE_NOENT;
    // The needed size is stored before the room is compared, so the message holds it even when the
    // answer is PE_2BIG.
    pw_put32(m, PW_VPTOFH_FHLEN, need);
    if (room < need) return PE_2BIG;
    bytes_zero(m + PW_VPTOFH_DATA, need);
    // The handle is the node's cookie in its first four bytes, followed by zeros; op_fhtovp reads
    // it back from there.
    pw_put32(m, PW_VPTOFH_DATA, pw_get32(m, PW_VPTOFH_COOKIE));
    *rlen = PW_VPTOFH_DATA + need;
    return 0;
}

static int op_fhtovp(struct ps_server* s, uint8_t* m, uint32_t* rlen) {
    const size_t data = s->oldabi ? PW_OFHTOVP_DATA : PW_FHTOVP_DATA;
    const uint32_t fhlen = pw_get32(m, s->oldabi ? PW_OFHTOVP_FHLEN : PW_FHTOVP_FHLEN);
    struct mf_node* n = fhlen >= 4 ? node_of(pw_get32(m, data)) : NULL;
    if (n == NULL) return PE_INVAL;
    // Translating a handle gives the kernel a reference, as a lookup does.
    n->nlookup++;
    pw_put32(m, PW_FHTOVP_COOKIE, cookie_of(n));
    pw_put32(m, PW_FHTOVP_TYPE, n->type);
    pw_put64(m, PW_FHTOVP_SIZE, n->size);
    if (s->oldabi)
        pw_put32(m, PW_OFHTOVP_RDEV, (uint32_t)n->rdev);
    else
        pw_put64(m, PW_FHTOVP_RDEV, n->rdev);
    (void)rlen;
    return 0;
}

// ---- set-up ----

static void handle(struct ps_server* s, int type, ps_op op) {
    s->vn[type] = op;
    s->mask[type] = 1;
}

// Expects a server that ps_init has prepared. It discards all earlier nodes and names; block
// tables and arena blocks need no clearing, as they are initialised when taken.
void mf_setup(struct ps_server* s, const struct mf_options* o) {
    opt = *o;
    bytes_zero((uint8_t*)nodes, sizeof nodes);
    bytes_zero((uint8_t*)entries, sizeof entries);
    bytes_zero(block_used, sizeof block_used);
    bytes_zero(table_used, sizeof table_used);
    // Must be the first node made after the clearing, so that it gets slot 0 and with it the
    // root's cookie.
    struct mf_node* root = node_new(PW_VDIR, 0777, 0, 0);
    root->parent = MF_ROOT;
    handle(s, PW_LOOKUP, op_lookup);
    handle(s, PW_CREATE, op_create);
    handle(s, PW_MKNOD, op_create);
    handle(s, PW_OPEN, op_open);
    handle(s, PW_CLOSE, op_zero);
    handle(s, PW_ACCESS, op_access);
    handle(s, PW_GETATTR, op_getattr);
    handle(s, PW_SETATTR, op_setattr);
    handle(s, PW_READ, op_read);
    handle(s, PW_WRITE, op_write);
    handle(s, PW_POLL, op_poll);
    handle(s, PW_MMAP, op_zero);
    handle(s, PW_FSYNC, op_zero);
    handle(s, PW_SEEK, op_seek);
    handle(s, PW_REMOVE, op_remove);
    handle(s, PW_LINK, op_link);
    handle(s, PW_RENAME, op_rename);
    handle(s, PW_MKDIR, op_mkdir);
    handle(s, PW_RMDIR, op_rmdir);
    handle(s, PW_SYMLINK, op_symlink);
    handle(s, PW_READDIR, op_readdir);
    handle(s, PW_READLINK, op_readlink);
    handle(s, PW_ABORTOP, op_zero);
    handle(s, PW_INACTIVE, op_zero);
    handle(s, PW_RECLAIM, op_reclaim);
    handle(s, PW_PRINT, op_zero);
    handle(s, PW_PATHCONF, op_pathconf);
    handle(s, PW_FALLOCATE, op_fallocate);
    handle(s, PW_FDISCARD, op_fdiscard);
    s->vfs[PW_VFS_UNMOUNT] = op_unmount;
    s->vfs[PW_VFS_STATVFS] = op_statvfs;
    s->vfs[PW_VFS_SYNC] = op_ok;
    // File handles are optional: with size 0, neither of their operations is installed.
    if (opt.fhsize > 0) {
        s->vfs[PW_VFS_FHTOVP] = op_fhtovp;
        s->vfs[PW_VFS_VPTOFH] = op_vptofh;
    }
}

unsigned mf_nodes(void) {
    unsigned k = 0;
    for (int i = 0; i < MF_NODES; i++) k += nodes[i].used;
    return k;
}

// Counts arena blocks only; data in the backing directory is not included.
uint64_t mf_bytes(void) {
    uint64_t k = 0;
    for (int i = 0; i < MF_BLOCKS; i++) k += block_used[i];
    return k * MF_BLOCK;
}

// Looks a name up without a permission check and without adding a reference; 0 means that there is
// no such name.
uint32_t mf_find(uint32_t dir, const char* name) {
    uint32_t len = 0;
    while (name[len] != 0) len++;
    const struct mf_entry* en = entry_find(dir, (const uint8_t*)name, len);
    return en != NULL ? en->node : 0;
}

#ifdef MF_BACKING
static void hash_one(const char* tag, const char* path, struct mf_node* n) {
    static uint8_t chunk[4096];
    struct sha256 c;
    char hex[65], size[24], ino[24] = "-", bpath[128] = "-";
    sha256_init(&c);
    // Reads through data_read, so the digest covers what a client would see, with holes as zeros,
    // wherever the data is kept.
    for (uint64_t off = 0; off < n->size; off += sizeof chunk) {
        const uint32_t got = data_read(n, off, chunk, sizeof chunk);
        sha256_update(&c, chunk, got);
    }
    sha256_hex(&c, hex);
    // The backing path and inode number are printed for backed files; for others both stay "-".
    if (BACKED(n)) {
        struct user_stat st;
        backing_path(bpath, sizeof bpath, n);
        if (__stat50(bpath, &st) == 0) (void)user_dec64(ino, st.st_ino, 0);
    }
    printf("puffsfile %s %s %s %s %s %s\n", tag, path, bpath, ino, user_dec64(size, n->size, 0), hex);
}

// One path buffer is shared by the whole recursion, and at is the length of the directory's own
// path in it. From the root, "d" makes "/d", and its entries continue at position 2.
static void list_dir(const char* tag, uint32_t dir, char* path, size_t at) {
    for (int k = 0; k < MF_ENTRIES; k++) {
        const struct mf_entry* en = &entries[k];
        // The slash, the name and its NUL must fit in the 1024 bytes; an entry that would not fit
        // is left out.
        if (en->dir != dir || at + en->len + 2 >= 1024) continue;
        path[at] = '/';
        bytes_copy((uint8_t*)path + at + 1, (const uint8_t*)en->name, en->len + 1u);
        struct mf_node* n = node_of(en->node);
        if (n != NULL && n->type == PW_VREG) hash_one(tag, path, n);
        if (n != NULL && n->type == PW_VDIR && en->node != dir) list_dir(tag, en->node, path, at + 1 + en->len);
    }
    // Cuts the path back to this directory's own, since the names of its entries were written
    // behind it.
    path[at] = 0;
}

void mf_list_files(const char* tag) {
    static char path[1024];
    path[0] = 0;
    list_dir(tag, MF_ROOT, path, 0);
}
#else
void mf_list_files(const char* tag) { (void)tag; }
#endif

// Puts a file in place without a request, owned by the superuser with mode 0644. It starts with no
// kernel references, so only its name keeps it alive. Returns its cookie, or 0 on failure.
uint32_t mf_add_file(uint32_t dir, const char* name, const void* data, uint32_t len) {
    uint32_t nl = 0;
    while (name[nl] != 0) nl++;
    struct mf_node* n = node_new(PW_VREG, 0644, 0, 0);
    if (n == NULL) return 0;
    if (entry_add(dir, (const uint8_t*)name, nl, cookie_of(n)) != 0 || data_write(n, 0, data, len) != 0) return 0;
    return cookie_of(n);
}
