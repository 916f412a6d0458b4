// The process file system: one directory per process, generated from
// kernel state on every lookup, listing, read and write; nothing is
// stored.  Nodes are found through the vnode cache by a 12-byte key
// (kind, pid, fd); a node outlives its process, and every operation that
// needs the process locks it again with procfs_proc_lock.
//
// Locks: a node's fields are fixed once loaded, except pfs_flags (the mem
// node's open bits), written under the vnode lock by open and close;
// v_data is cleared under the vnode interlock at reclaim.  proc_lock is
// taken before a process's p_lock; the process's p_reflock, taken shared
// without waiting, keeps it from being torn down while procfs uses it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/dirent.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/vnode.h"

struct lwp;
struct proc;
struct uio;
struct sysctllog;

// Node kinds.  The numbers take part in the cache key and in the file
// numbers users see, so they are fixed.
enum pfstype : uint32_t {
    PFSroot = 0,      // the root directory
    PFScurproc = 1,   // link to the caller's process directory
    PFSself = 2,      // link to "curproc"
    PFSproc = 3,      // a process directory
    PFSfile = 4,      // the executable (lookup returns its own vnode)
    PFSexe = 5,       // link to the executable's path
    PFSmem = 6,       // the address space
    PFSregs = 7,      // registers of the first thread
    PFSfpregs = 8,    // floating-point registers
    PFSctl = 9,       // the control file
    PFSstat = 10,     // process status, Linux layout
    PFSstatus = 11,   // process status
    PFSnote = 12,     // the note file
    PFSnotepg = 13,   // the process-group note file
    PFSmap = 14,      // the memory map
    PFScmdline = 15,  // the argument vector
    PFSmeminfo = 16,  // memory summary, Linux layout
    PFScpuinfo = 17,  // processor description, Linux layout
    PFSmaps = 18,     // the memory map, Linux layout
    PFSfd = 19,       // the descriptor directory (fd -1) or one descriptor
    PFSuptime = 20,   // time since boot, Linux layout
    PFSmounts = 21,   // mounted file systems, Linux layout
    PFScwd = 22,      // link to the current directory
    PFSchroot = 23,   // link to the root directory ("root")
    PFSemul = 24,     // the emulation's name
    PFSdevices = 25,  // device majors, Linux layout
    PFScpustat = 26,  // system statistics, Linux layout (root level "stat")
    PFSloadavg = 27,  // load averages, Linux layout
    PFSstatm = 28,    // process memory sizes, Linux layout
    PFSversion = 29,  // kernel version, Linux layout
    PFStask = 30,     // the task directory (fd -1) or its entry (fd 0)
};
#define PFS_KIND_MAX 30

// Mount arguments.  A record shorter than 8 bytes is accepted as flags 0.
#define PROCFS_ARGSVERSION 1
#define PROCFSMNT_LINUXCOMPAT 0x01  // root-level Linux files, stat, statm, task
struct procfs_args {
    int32_t version;
    int32_t flags;
};
static_assert(sizeof(struct procfs_args) == 8);

// Sizes of the register files (the sets process_doregs and
// process_dofpregs move).
#define PROCFS_REGS_SIZE 68
#define PROCFS_FPREGS_SIZE 280

// Bits of the open mode the mem node remembers (FWRITE, O_EXCL).
#define PFS_OPEN_WRITE 0x002
#define PFS_OPEN_EXCL 0x800

// The vnode-cache key: three 32-bit words in this order.
struct procfs_key {
    enum pfstype pk_type;
    int32_t pk_pid;
    int32_t pk_fd;
};
static_assert(sizeof(struct procfs_key) == 12);

// v_data of a procfs vnode: kmem, allocated at load, freed at reclaim.
// pfs_key is the cache key's storage.
struct procfs_node {
    struct vnode* pfs_vnode;  // back pointer
    struct procfs_key pfs_key;
    uint32_t pfs_mode;        // permission bits
    uint32_t pfs_flags;       // PFS_OPEN_* of the mem node's open (vnode lock)
    uint32_t pfs_fileno;      // file id and directory-entry number
};
#define pfs_type pfs_key.pk_type
#define pfs_pid pfs_key.pk_pid
#define pfs_fd pfs_key.pk_fd

#define VTOPFS(vp) (static_cast<struct procfs_node*>((vp)->v_data))
#define PFSTOV(pfs) ((pfs)->pfs_vnode)

// mnt_data of a procfs mount: kmem (zeroed), freed at unmount.
struct procfs_mount {
    void* pmnt_exechook;  // handle of procfs_revoke_vnodes for this mount
    int pmnt_flags;       // procfs_args flags
};
#define VFSTOPROC(mp) (static_cast<struct procfs_mount*>((mp)->mnt_data))
#define procfs_use_linux_compat(mp) ((VFSTOPROC(mp)->pmnt_flags & PROCFSMNT_LINUXCOMPAT) != 0)

// File numbers follow from the key.  Descriptor numbers of 2048 and more
// overlap the pid bits; the result is truncated to 32 bits like the node's
// field.
constexpr uint32_t PROCFS_FILENO(int32_t pid, uint32_t type, int32_t fd) {
    if (type <= PFSself) return type + 2;
    if (fd == -1) return type + (static_cast<uint32_t>(pid) + 1) * 32;
    return type | (static_cast<uint32_t>(fd) << 5) | ((static_cast<uint32_t>(pid) + 1) << 16);
}
static_assert(PROCFS_FILENO(0, PFSroot, -1) == 2 && PROCFS_FILENO(0, PFScurproc, -1) == 3 &&
              PROCFS_FILENO(0, PFSself, -1) == 4);
static_assert(PROCFS_FILENO(7, PFSproc, -1) == 259 && PROCFS_FILENO(7, PFSfd, 5) == 524467);

// One row of a target table.  pt_valid (may be null: always valid) says
// whether the entry exists for a thread (which may be absent) on a mount.
struct procfs_target {
    uint8_t pt_type;    // DT_DIR, DT_REG or DT_LNK
    uint8_t pt_namlen;
    const char* pt_name;
    enum pfstype pt_pfstype;
    bool (*pt_valid)(struct lwp*, struct mount*);
};

extern "C" {

extern const struct procfs_target proc_targets[];  // a process directory
extern const int nproc_targets;                    // 21
extern const struct procfs_target proc_root_targets[];  // root-level Linux files
extern const int nproc_root_targets;                    // 8

extern int (**procfs_vnodeop_p)(void*);
extern const struct vnodeopv_desc procfs_vnodeop_opv_desc;
extern struct vfsops procfs_vfsops;

// Validity checks (the thread may be null).
bool procfs_validfile(struct lwp* l, struct mount* mp);
bool procfs_validfile_linux(struct lwp* l, struct mount* mp);
bool procfs_validregs(struct lwp* l, struct mount* mp);
bool procfs_validfpregs(struct lwp* l, struct mount* mp);
bool procfs_validmap(struct lwp* l, struct mount* mp);

// The cached or newly loaded node (pid, type, fd) of mp, referenced and
// unlocked.  May sleep.
[[nodiscard]] int procfs_allocvp(struct mount* mp, struct vnode** vpp, int32_t pid, enum pfstype type, int32_t fd);

// Find pid (0 is proc0) under proc_lock and take its p_reflock shared
// without waiting.  notfound when there is no such process (*pp null),
// EBUSY when the reference lock is held for writing, else 0 with *pp set.
[[nodiscard]] int procfs_proc_lock(int pid, struct proc** pp, int notfound);
void procfs_proc_unlock(struct proc* p);

// The first thread of p that is not a zombie, or null.  Caller holds
// p->p_lock.
struct lwp* procfs_first_lwp(struct proc* p);

// The read and write operation of every procfs vnode (dispatch by kind).
int procfs_rw(void* v);

// Exec hook: revokes every node of p on mp when p has just become set-id.
void procfs_revoke_vnodes(struct proc* p, void* mp);
#define PROCFS_REVOKEALL 1

// The procfs listener of the process scope (arguments: process, node,
// request), registered by the module.
int procfs_listener_cb(kauth_cred_t cred, kauth_action_t action, void* cookie, void* arg0, void* arg1, void* arg2,
                       void* arg3);
void procfs_listener_attach(void);
void procfs_listener_detach(void);

// Loads the node of a cache key into a fresh vnode (procfs_vfsops.cpp).
int procfs_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key);

// Vnode operations shared with kernfs and ptyfs.
int procfs_access(void* v);
int procfs_pathconf(void* v);

// The cookies of a synthetic directory's listing (kernfs, fdesc): room for
// the records that fit, each written record's cookie its index + 1, handed
// back sized to the records written, as the caller frees the array by that
// count.
struct procfs_cookies {
    int64_t* cookies;
    int ncookies;  // allocated
    int written;
};
void procfs_cookies_alloc(struct procfs_cookies* c, struct vop_readdir_args* a, int64_t left, size_t reclen);
void procfs_cookie_note(struct procfs_cookies* c, int64_t i);
void procfs_cookies_hand(struct procfs_cookies* c, struct vop_readdir_args* a, int error);

// Name space (procfs_vnops.cpp).
int procfs_lookup(void* v);
int procfs_readdir(void* v);
int procfs_getattr(void* v);
int procfs_setattr(void* v);
int procfs_readlink(void* v);

// The path of p's current directory (PFScwd), root (PFSchroot) or
// executable (PFSexe) relative to the caller's root, built backwards in
// bf (len bytes, len + 4 allocated); *bpp is its start.  "/" when there is
// no vnode or no path.
void procfs_dir(enum pfstype t, struct lwp* caller, struct proc* p, char** bpp, char* bf, size_t len);

// Per-kind generators.  curl is the caller; the target is the first live
// thread (held with lwp_addref) or its process; the process's reference
// lock is held.  Each returns an error number.
[[nodiscard]] int procfs_domem(struct lwp* curl, struct lwp* l, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_doregs(struct lwp* curl, struct lwp* l, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_dofpregs(struct lwp* curl, struct lwp* l, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_doctl(struct lwp* curl, struct lwp* l, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_dostatus(struct lwp* curl, struct lwp* l, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_do_pid_stat(struct lwp* curl, struct lwp* l, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_do_pid_statm(struct lwp* curl, struct lwp* l, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_donote(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_domap(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio,
                               int linuxmode);
[[nodiscard]] int procfs_docmdline(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_dofd(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_doemul(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_domeminfo(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_docpuinfo(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_douptime(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_domounts(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_dodevices(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_docpustat(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_doloadavg(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio);
[[nodiscard]] int procfs_doversion(struct lwp* curl, struct proc* p, struct procfs_node* pfs, struct uio* uio);

// Carries out a ctl command word (PROCFS_CTL_*) with an optional signal.
[[nodiscard]] int procfs_control(struct lwp* curl, struct lwp* l, int op, int sig, struct procfs_node* pfs);

// The machine-dependent processor description: fills bf (*len bytes) and
// returns 0, or returns a negative value with the length it needs in *len.
int procfs_getcpuinfstr(char* bf, size_t* len);

}  // extern "C"

#define PROCFS_CTL_ATTACH 1
#define PROCFS_CTL_DETACH 2
#define PROCFS_CTL_STEP 3
#define PROCFS_CTL_RUN 4
#define PROCFS_CTL_WAIT 5

// A name table searched by vfs_findname: ends with a null name.
struct vfs_namemap {
    const char* nm_name;
    int nm_val;
};

extern "C" {
// The first row whose name is exactly bf[0..buflen), or null.
const struct vfs_namemap* vfs_findname(const struct vfs_namemap* nm, const char* bf, int buflen);
// Reads a whole short command written at offset 0 into bf (*len bytes of
// capacity, one more for the NUL), drops one trailing newline and puts the
// offset back to 0.  EINVAL at another offset, EMSGSIZE when too long.
[[nodiscard]] int vfs_getuserstr(struct uio* uio, char* bf, int* len);
}
