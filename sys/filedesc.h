// A process's working directories: current, root (chroot) and emulation
// root, with its file-creation mask; shared between processes that fork
// with shared directories.  Also the upward walk that turns a directory
// back into a path.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/rwlock.h"
#include "sys/syscallarg.h"

struct lwp;
struct proc;
struct vnode;

// dirs_lock guards the three pointers and file_mask: shared while they are
// read or copied, exclusive while they are replaced.  share_count changes
// only atomically.
struct cwdinfo {
    struct vnode* cwd_dir;   // referenced
    struct vnode* root_dir;  // referenced, or null for the system root
    struct vnode* emul_dir;  // referenced, or null
    krwlock_t dirs_lock;
    uint16_t file_mask;
    uint32_t share_count;
};

// getcwd_common flags: check search (and read) permission on the way up.
#define GETCWD_CHECK_ACCESS 0x0001

// __getcwd's largest buffer; vn_isunder's level limit.
#define MAX_GETCWD_BUF 4096
#define MAX_ISUNDER_LEVELS 512

struct sys___getcwd_args {
    syscallarg(char*) bufp;
    syscallarg(size_t) length;
};

extern "C" {
// Process 0's record: no directories, mask 022.
extern struct cwdinfo cwdi0;

// Creates the record cache (start-up).
void cwd_sys_init(void);
// A private copy of the current process's record (fork without sharing).
struct cwdinfo* cwdinit(void);
// p2 shares the current process's record.
void cwdshare(struct proc* p2);
// p (the current process) gets a private record if its own is shared.
void cwdunshare(struct proc* p);
// Drops a reference; the last releases the directories and the record.
void cwdfree(struct cwdinfo* cwdi);
// At exec: private record, emulation root released.
void cwdexec(struct proc* p);

// The walk up from lvp to rvp (null: l's process root, else rootvnode).
// With bpp, the path is prepended before *bpp, which is left at its first
// byte; bufp is the buffer's start.  May sleep; holds one vnode lock at a
// time.
[[nodiscard]] int getcwd_common(struct vnode* lvp, struct vnode* rvp, char** bpp, char* bufp, int limit,
                                int flags, struct lwp* l);
// 1 when dvp lies at or under rvp.
int vn_isunder(struct vnode* dvp, struct vnode* rvp, struct lwp* l);
// 1 when p1's root lies at or under l's process's root.
int proc_isunder(struct proc* p1, struct lwp* l);
// A path for vp at the start of path (len bytes).
[[nodiscard]] int vnode_to_path(char* path, size_t len, struct vnode* vp, struct lwp* curl, struct proc* p);
// The current directory's path; its length, NUL included, in *retval.
[[nodiscard]] int sys___getcwd(struct lwp* l, const struct sys___getcwd_args* uap, register_t* retval);
}
