// tmpfs: a file system kept wholly in kernel memory.  Nodes sit on a
// per-mount list, directories hold unsorted entry lists, regular-file data
// lives in an anonymous memory object, and every allocation is charged
// against the mount's byte limit (which also respects the memory left in
// the machine).
//
// Locks, outermost first: a directory's vnode lock, a node's tn_nlock (the
// vnode binding only), the vnode interlock.  tm_acc_lock (tm_bytes_used,
// tm_mem_limit) is a leaf.  tm_lock guards tm_nodes and tm_nextid.  A
// regular file's vnode interlock is its anonymous object's lock.  Every
// other node and entry field is changed under the vnode lock of the node
// (or of its directory, for entries and directory fields).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/kauth.h"
#include "sys/mutex.h"
#include "sys/spl.h"
#include "sys/vmem.h"
#include "sys/vnode.h"

struct mount;
struct uio;
struct uvm_object;
struct componentname;
struct lockf;
struct dirent;
struct timespec;
typedef uint64_t dev_t;
typedef int64_t off_t;

// What each allocation is charged, whatever the structures' real sizes.
#define TMPFS_PAGE_SIZE 4096u
#define TMPFS_PAGE_SHIFT 12
#define TMPFS_DIRENT_CHARGE 24u
#define TMPFS_NODE_CHARGE 168u
#define TMPFS_NAME_QUANTUM 32u
#define TMPFS_LINK_MAX 32767u

// Sequence numbers: the directory cookies of a listing.
#define TMPFS_DIRSEQ_DOT 0u
#define TMPFS_DIRSEQ_DOTDOT 1u
#define TMPFS_DIRSEQ_EOF 2u
#define TMPFS_DIRSEQ_START 3u
#define TMPFS_DIRSEQ_END 0x3FFFFFFFu  // last number the counter hands out
#define TMPFS_DIRSEQ_ARENA 0x40000000u
#define TMPFS_DIRSEQ_NONE 0x80000000u
#define TMPFS_DIRSEQ_ARENA_SIZE 0x3FFFFFFFu

// tn_gen: generation in the low 30 bits, two flags above.
#define TMPFS_NODE_GEN_MASK 0x3FFFFFFFu
#define TMPFS_WHITEOUTS 0x40000000u
#define TMPFS_RECLAIMING 0x80000000u

// File flags tmpfs tests (user flags in the low half, system in the high).
#define TMPFS_IMMUTABLE 0x00020002u
#define TMPFS_APPEND 0x00040004u
#define TMPFS_IMMUTABLE_OR_APPEND 0x00060006u
#define TMPFS_UF_OPAQUE 0x00000008u
#define TMPFS_SF_MASK 0xFFFF0000u
#define TMPFS_SF_IMMUTABLE 0x00020000u
#define TMPFS_SF_APPEND 0x00040000u

// tmpfs_update flags.
#define TMPFS_UPDATE_ATIME 0x01
#define TMPFS_UPDATE_MTIME 0x02
#define TMPFS_UPDATE_CTIME 0x04

// Vnode event hints.
#define TMPFS_NOTE_DELETE 0x0001
#define TMPFS_NOTE_WRITE 0x0002
#define TMPFS_NOTE_EXTEND 0x0004
#define TMPFS_NOTE_ATTRIB 0x0008
#define TMPFS_NOTE_LINK 0x0010
#define TMPFS_NOTE_RENAME 0x0020

// The size anonymous objects of regular files are created with, and so
// the largest file: a size past it is EFBIG.
#define TMPFS_AOBJ_SIZE 0x7FFFEFFFu

struct tmpfs_node;

struct tmpfs_time {
    int64_t tv_sec;
    int32_t tv_nsec;
};

struct tmpfs_dirent {
    struct {
        struct tmpfs_dirent* tqe_next;
        struct tmpfs_dirent** tqe_prev;
    } td_entries;
    struct tmpfs_node* td_node;  // or TMPFS_NODE_WHITEOUT
    uint32_t td_seq;
    char* td_name;  // td_namelen bytes, no NUL; charged rounded to 32
    uint16_t td_namelen;
};

// Stands for a whiteout in td_node: never a node's address.
#define TMPFS_NODE_WHITEOUT ((struct tmpfs_node*)(uintptr_t)-1)

struct tmpfs_dir {
    struct tmpfs_node* tn_parent;  // NULL once removed
    struct {
        struct tmpfs_dirent* tqh_first;
        struct tmpfs_dirent** tqh_last;
    } tn_dir;
    uint32_t tn_next_seq;
    vmem_t* tn_seq_arena;
    struct tmpfs_dirent* tn_readdir_lastp;  // where the last listing stopped
};

struct tmpfs_node {
    struct {
        struct tmpfs_node* le_next;
        struct tmpfs_node** le_prev;
    } tn_entries;
    kmutex_t tn_nlock;  // tn_vnode and its binding
    struct vnode* tn_vnode;
    struct tmpfs_dirent* tn_dirent_hint;
    enum vtype tn_type;
    uint64_t tn_id;  // from the mount's counter: file id and handle key
    volatile unsigned int tn_gen;
    uint64_t tn_size;
    uid_t tn_uid;
    gid_t tn_gid;
    uint32_t tn_mode;  // permission bits only
    uint32_t tn_flags;
    uint32_t tn_links;
    struct tmpfs_time tn_atime;
    struct tmpfs_time tn_mtime;
    struct tmpfs_time tn_ctime;
    struct tmpfs_time tn_birthtime;
    struct lockf* tn_lockf;
    union {
        struct {
            struct uvm_object* tn_aobj;
            uint64_t tn_aobj_pages;  // pages charged
        } tn_reg;
        struct tmpfs_dir tn_dir;
        struct {
            char* tn_link;  // tn_size bytes, no NUL; NULL when empty
        } tn_lnk;
        struct {
            dev_t tn_rdev;
        } tn_dev;
    } tn_spec;
};

struct tmpfs_mount_state {
    uint64_t tm_mem_limit;  // all ones: no limit of its own
    uint64_t tm_bytes_used;
    kmutex_t tm_acc_lock;
    struct tmpfs_node* tm_root;
    uint32_t tm_nodes_max;
    volatile unsigned int tm_nodes_cnt;
    kmutex_t tm_lock;
    struct {
        struct tmpfs_node* lh_first;
    } tm_nodes;
    // File ids are handed out from here rather than derived from node
    // addresses, which would show kernel addresses to every user.
    uint64_t tm_nextid;
};

// The mount call's argument record (40 bytes on every build).
struct tmpfs_args {
    int32_t ta_version;
    int32_t ta_pad0;
    uint64_t ta_nodes_max;
    int64_t ta_size_max;
    uint32_t ta_root_uid;
    uint32_t ta_root_gid;
    uint32_t ta_root_mode;
    uint32_t ta_pad1;
};
static_assert(sizeof(struct tmpfs_args) == 40, "tmpfs mount arguments");
static_assert(offsetof(struct tmpfs_args, ta_nodes_max) == 8 && offsetof(struct tmpfs_args, ta_size_max) == 16 &&
                  offsetof(struct tmpfs_args, ta_root_uid) == 24 && offsetof(struct tmpfs_args, ta_root_mode) == 32,
              "tmpfs mount arguments");
#define TMPFS_ARGS_VERSION 1

// The file handle (16 bytes).
struct tmpfs_fid {
    uint16_t tf_len;
    uint16_t tf_pad;
    uint32_t tf_gen;
    uint64_t tf_id;
};
static_assert(sizeof(struct tmpfs_fid) == 16, "tmpfs file handle");

static inline struct tmpfs_mount_state* VFS_TO_TMPFS(struct mount* mp);
static inline struct tmpfs_node* VP_TO_TMPFS_NODE(struct vnode* vp) {
    return static_cast<struct tmpfs_node*>(vp->v_data);
}
static inline struct tmpfs_dir* VP_TO_TMPFS_DIR(struct vnode* vp) { return &VP_TO_TMPFS_NODE(vp)->tn_spec.tn_dir; }

extern "C" {
extern int (**tmpfs_vnodeop_p)(void*);
extern int (**tmpfs_specop_p)(void*);
extern int (**tmpfs_fifoop_p)(void*);
extern struct vfsops tmpfs_vfsops;

// Memory accounting.
void tmpfs_mntmem_init(struct tmpfs_mount_state* mp, uint64_t memlimit);
void tmpfs_mntmem_destroy(struct tmpfs_mount_state* mp);
[[nodiscard]] int tmpfs_mntmem_set(struct tmpfs_mount_state* mp, uint64_t memlimit);
size_t tmpfs_mem_info(bool total);
uint64_t tmpfs_bytes_max(struct tmpfs_mount_state* mp);
size_t tmpfs_pages_avail(struct tmpfs_mount_state* mp);
// Charges are 64-bit: a file's pages can pass what size_t counts.
[[nodiscard]] bool tmpfs_mem_incr(struct tmpfs_mount_state* mp, uint64_t sz);
void tmpfs_mem_decr(struct tmpfs_mount_state* mp, uint64_t sz);
struct tmpfs_dirent* tmpfs_dirent_get(struct tmpfs_mount_state* mp);
void tmpfs_dirent_put(struct tmpfs_mount_state* mp, struct tmpfs_dirent* de);
struct tmpfs_node* tmpfs_node_get(struct tmpfs_mount_state* mp);
void tmpfs_node_put(struct tmpfs_mount_state* mp, struct tmpfs_node* tn);
char* tmpfs_strname_alloc(struct tmpfs_mount_state* mp, size_t len);
void tmpfs_strname_free(struct tmpfs_mount_state* mp, char* str, size_t len);
bool tmpfs_strname_neqlen(const struct componentname* a, const struct componentname* b);

// Nodes and their vnodes.
[[nodiscard]] int tmpfs_alloc_node(struct tmpfs_mount_state* tmp, enum vtype type, uid_t uid, gid_t gid, uint32_t mode,
                                   const char* target, dev_t rdev, struct tmpfs_node** node);
void tmpfs_free_node(struct tmpfs_mount_state* tmp, struct tmpfs_node* node);
// node->tn_nlock held; always released.  The vnode comes back referenced
// and locked exclusively.
[[nodiscard]] int tmpfs_vnode_get(struct mount* mp, struct tmpfs_node* node, struct vnode** vpp)
    RELEASE(node->tn_nlock);
void tmpfs_update(struct vnode* vp, unsigned tflags);
[[nodiscard]] int tmpfs_reg_resize(struct vnode* vp, off_t newsize);
int tmpfs_chflags(struct vnode* vp, int flags, kauth_cred_t cred, struct lwp* l);
int tmpfs_chmod(struct vnode* vp, uint32_t mode, kauth_cred_t cred, struct lwp* l);
int tmpfs_chown(struct vnode* vp, uid_t uid, gid_t gid, kauth_cred_t cred, struct lwp* l);
int tmpfs_chsize(struct vnode* vp, uint64_t size, kauth_cred_t cred, struct lwp* l);
int tmpfs_chtimes(struct vnode* vp, const struct tmpfs_time* atime, const struct tmpfs_time* mtime,
                  const struct tmpfs_time* btime, int vaflags, kauth_cred_t cred, struct lwp* l);
int tmpfs_inactive(void* v);
// Directories (the directory's vnode locked exclusively).
[[nodiscard]] int tmpfs_alloc_dirent(struct tmpfs_mount_state* tmp, const char* name, uint16_t len,
                                     struct tmpfs_dirent** de);
void tmpfs_free_dirent(struct tmpfs_mount_state* tmp, struct tmpfs_dirent* de);
void tmpfs_dir_attach(struct tmpfs_node* dnode, struct tmpfs_dirent* de, struct tmpfs_node* node);
void tmpfs_dir_detach(struct tmpfs_node* dnode, struct tmpfs_dirent* de);
struct tmpfs_dirent* tmpfs_dir_lookup(struct tmpfs_node* dnode, const struct componentname* cnp);
struct tmpfs_dirent* tmpfs_dir_cached(struct tmpfs_node* node);
uint32_t tmpfs_dir_getseq(struct tmpfs_node* dnode, struct tmpfs_dirent* de);
struct tmpfs_dirent* tmpfs_dir_lookupbyseq(struct tmpfs_node* dnode, off_t seq);
[[nodiscard]] int tmpfs_dir_getdotents(struct tmpfs_node* dnode, struct dirent* dp, struct uio* uio);
[[nodiscard]] int tmpfs_dir_getdents(struct tmpfs_node* dnode, struct uio* uio, off_t* cntp);
int tmpfs_reclaim(void* v);
void tmpfs_init(void);
void tmpfs_done(void);
}
// The rename engine's call into tmpfs (both directories locked by it).
int tmpfs_sane_rename(struct vnode* fdvp, struct componentname* fcnp, struct vnode* tdvp,
                      struct componentname* tcnp, kauth_cred_t cred, bool posixly_correct);

#include "sys/mount.h"

static inline struct tmpfs_mount_state* VFS_TO_TMPFS(struct mount* mp) {
    return static_cast<struct tmpfs_mount_state*>(mp->mnt_data);
}

// Mount flags tmpfs reads, until the mount header has them all.
#ifndef MNT_UPDATE
#define MNT_UPDATE 0x00010000
#endif
#ifndef MNT_RELATIME
#define MNT_RELATIME 0x00020000
#endif
#ifndef MNT_FORCE
#define MNT_FORCE 0x00080000
#endif
#ifndef MNT_GETARGS
#define MNT_GETARGS 0x00400000
#endif
#ifndef MNT_NOATIME
#define MNT_NOATIME 0x04000000
#endif
