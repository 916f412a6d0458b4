// The kernel information file system ("kernfs"): a fixed table of small
// files generated from kernel variables on every read, the root device's
// nodes, and entries, subdirectories and file types that other kernel
// components register at run time.
//
// kfs_lock guards every mount's node list and next cookie.  The run-time
// entry lists, their counts and the operation tree change without a lock:
// registration happens before the entries are used.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/ilist.h"
#include "sys/mutex.h"
#include "sys/vnode.h"

struct kernfs_subdir;
struct kernfs_node;

// Every mount's node list and next cookie.
extern "C" kmutex_t kfs_lock;

// How an entry is produced; from KFSlasttype on, types allocated at run time.
typedef uint32_t kfstype;
#define KFSkern 0      // the root directory
#define KFSroot 1      // the root's ".." row
#define KFSnull 2      // no type: what an exhausted type allocation gives
#define KFStime 3      // "%lld %ld\n" of microtime
#define KFSint 4       // "%d\n" of the int at the data pointer
#define KFSstring 5    // the text at the data pointer
#define KFShostname 6  // hostname and "\n"
#define KFSavenrun 7   // the load averages and their scale
#define KFSdevice 8    // no contents; the data pointer holds the device number
#define KFSmsgbuf 9    // the kernel message buffer
#define KFSsubdir 10   // a registered subdirectory
#define KFSlasttype 11  // the first run-time type

// One directory entry, static or added at run time.
struct kernfs_target {
    uint8_t kt_type;     // DT_* of listings
    uint8_t kt_namlen;   // without terminator
    const char* kt_name;
    void* kt_data;       // by kind; a subdirectory's struct kernfs_subdir
    kfstype kt_tag;      // the kind
    uint8_t kt_vtype;    // VDIR, VREG, VBLK or VCHR
    uint32_t kt_mode;
};

// A run-time entry: the target, then the next entry of its directory.
struct kernfs_entry {
    struct kernfs_target dkt_kt;
    struct kernfs_entry* dkt_next;
};
using kernfs_entry_queue = isimpleq<&kernfs_entry::dkt_next>;

// A subdirectory's contents; counts start at 2 for "." and "..".
struct kernfs_subdir {
    struct kernfs_entry* ks_first;
    struct kernfs_entry** ks_last;
    unsigned int ks_nentries;
    unsigned int ks_dirs;
    const struct kernfs_target* ks_parent;
};

// Per vnode; v_data points here.  kfs_kt is also the vnode-cache key.
struct kernfs_node {
    struct {
        struct kernfs_node* tqe_next;
        struct kernfs_node** tqe_prev;
    } kfs_list GUARDED_BY(kfs_lock);  // on its mount's list, in cookie order
    struct vnode* kfs_vnode;
    kfstype kfs_type;
    uint32_t kfs_mode;
    uint64_t kfs_fileno;
    const struct kernfs_target* kfs_kt;
    int32_t kfs_cookie GUARDED_BY(kfs_lock);
};
using kernfs_node_list = itailq<&kernfs_node::kfs_list>;

struct kernfs_mount {
    struct {
        struct kernfs_node* tqh_first;
        struct kernfs_node** tqh_last;
    } nodelist GUARDED_BY(kfs_lock);
    int32_t fileno_cookie GUARDED_BY(kfs_lock);  // the next cookie to try
};

// Operation numbers of a run-time type.
#define KERNFS_XREAD 0
#define KERNFS_XWRITE 1
#define KERNFS_FILEOP_CLOSE 2
#define KERNFS_FILEOP_GETATTR 3
#define KERNFS_FILEOP_IOCTL 4
#define KERNFS_FILEOP_OPEN 5
#define KERNFS_FILEOP_READ 6
#define KERNFS_FILEOP_WRITE 7
#define KERNFS_NFILEOPS 8

// An extended read fills the 256-byte buffer with a terminated text, or
// points *bufp at text of its own.
typedef int (*kernfs_xread_t)(const struct kernfs_node* kfs, char** bufp, size_t len);
typedef int (*kernfs_xwrite_t)(const struct kernfs_node* kfs, char* buf, size_t len);

// One registered operation of a type, in kfsfileoptree (by type, then
// operation number, both unsigned).
struct kernfs_fileop {
    kfstype kf_type;
    int kf_fileop;
    union {
        void* kf_genop;
        int (*kf_vop)(void*);
        kernfs_xread_t kf_xread;
        kernfs_xwrite_t kf_xwrite;
    };
    struct kernfs_fileop* kf_left;
    struct kernfs_fileop* kf_right;
};

#define VTOKERN(vp) (static_cast<struct kernfs_node*>((vp)->v_data))
#define KERNFSTOV(kfs) ((kfs)->kfs_vnode)
#define VFSTOKERNFS(mp) (static_cast<struct kernfs_mount*>((mp)->mnt_data))

// The root's static rows (file numbers are the row index + 2).
#define static_nkern_targets 14
extern "C" {
extern const struct kernfs_target kern_targets[static_nkern_targets];
extern const struct kernfs_target subdir_targets[2];
extern unsigned int nkern_targets;  // root entries, static and added
extern unsigned int nkern_dirs;     // the root's directories
extern struct kernfs_entry* dyn_kern_targets;
extern struct kernfs_entry** dyn_kern_targets_last;
extern uint64_t rrootdev;
extern int (**kernfs_vnodeop_p)(void*);
extern struct vfsops kernfs_vfsops;

// Registration (for loadable components; nothing built in calls these).
// A new type whose operations are the defaults overridden by the nkf
// records of kf (their kf_type is not read; numbers past 7 are ignored).
// KFSnull once the one-byte type counter is used up.
kfstype kernfs_alloctype(int nkf, const struct kernfs_fileop* kf);
// Appends dkt to pt's directory (the root when pt is null); a directory
// entry without data gets a fresh struct kernfs_subdir.  The caller owns
// dkt and gives a directory the kind KFSsubdir.  Returns 0.
int kernfs_addentry(const struct kernfs_target* pt, struct kernfs_entry* dkt);
// The registered function's result, or error when (type, fileop) has none.
int kernfs_try_fileop(kfstype type, int fileop, void* v, int error);
int kernfs_try_xread(kfstype type, const struct kernfs_node* kfs, char** bufp, size_t len, int error);
int kernfs_try_xwrite(kfstype type, const struct kernfs_node* kfs, char* buf, size_t len, int error);

// The defaults of a run-time type (vnode operations).
int kernfs_default_xread(void* v);
int kernfs_default_xwrite(void* v);
int kernfs_default_fileop_getattr(void* v);

// The contents of kfs from off on: *bufp (a 256-byte buffer, possibly
// replaced) and *wrlen.
int kernfs_xread(struct kernfs_node* kfs, int off, char** bufp, size_t len, size_t* wrlen);
// The raw root device, looked up on the first call.
uint64_t kernfs_get_rrootdev(void);

// Node loading (key: the target's address) and release.
int kernfs_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key);
void kernfs_release_node(struct mount* mp, struct kernfs_node* kfs);
// kern_targets row of kt, or -1 for a run-time target.
int kernfs_static_row(const struct kernfs_target* kt);

int kernfs_lookup(void* v);
int kernfs_open(void* v);
int kernfs_close(void* v);
int kernfs_getattr(void* v);
int kernfs_setattr(void* v);
int kernfs_read(void* v);
int kernfs_write(void* v);
int kernfs_ioctl(void* v);
int kernfs_link(void* v);
int kernfs_symlink(void* v);
int kernfs_readdir(void* v);
int kernfs_inactive(void* v);
int kernfs_reclaim(void* v);
int kernfs_print(void* v);
int kernfs_modcmd(int cmd, void* arg);
}
