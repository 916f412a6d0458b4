// The descriptor file system ("fdesc"): every process sees its own open
// descriptors as files.  The root holds "fd", the links "stdin", "stdout"
// and "stderr" and the controlling-terminal node "tty"; "fd" holds one
// entry per open descriptor.  Opening fd/N duplicates descriptor N.
//
// What a lookup, listing or attribute request shows depends on the calling
// thread's process, never on the one that made the vnode.  Nodes are
// found through the vnode cache (key: the 32-bit index); nothing here is
// shared between vnodes, so no lock of its own is needed.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/vnode.h"

typedef enum {
    Froot = 0,  // the root
    Fdevfd = 1,  // "fd"
    Fdesc = 2,  // descriptor n
    Flink = 3,  // "stdin", "stdout", "stderr"
    Fctty = 4,  // the controlling terminal
} fdntype;

// Indexes, which are also the vnode-cache keys and the file ids.
#define FD_ROOT 2
#define FD_DEVFD 3
#define FD_STDIN 4
#define FD_STDOUT 5
#define FD_STDERR 6
#define FD_CTTY 7
#define FD_DESC 8  // descriptor n: FD_DESC + n

struct fdesc_node {
    struct vnode* fd_vnode;
    fdntype fd_type;
    int fd_fd;            // the descriptor (Fdesc), else -1
    const char* fd_link;  // the link text (Flink), else null
    uint32_t fd_ix;
};

#define VTOFDESC(vp) (static_cast<struct fdesc_node*>((vp)->v_data))

extern "C" {
extern int (**fdesc_vnodeop_p)(void*);
extern struct vfsops fdesc_vfsops;
// The controlling-terminal device, NODEV when no driver "ctty" exists.
extern uint64_t devctty;

int fdesc_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len, const void** new_key);
// The vnode of index ix, referenced and unlocked.
int fdesc_allocvp(struct mount* mp, uint32_t ix, struct vnode** vpp);
int fdesc_modcmd(int cmd, void* arg);

int fdesc_lookup(void* v);
int fdesc_open(void* v);
int fdesc_getattr(void* v);
int fdesc_setattr(void* v);
int fdesc_read(void* v);
int fdesc_write(void* v);
int fdesc_ioctl(void* v);
int fdesc_poll(void* v);
int fdesc_kqfilter(void* v);
int fdesc_link(void* v);
int fdesc_symlink(void* v);
int fdesc_readdir(void* v);
int fdesc_readlink(void* v);
int fdesc_inactive(void* v);
int fdesc_reclaim(void* v);
int fdesc_print(void* v);
}
