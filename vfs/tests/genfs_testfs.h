// A small file system for the generic-operation and vnode file-operation
// tests: up to 16 nodes in memory (512 bytes of data each), flat
// directories, the genfs lock and permission rules in its vector, and
// counters of what it was asked.
#pragma once

#include <stdint.h>

#include "sys/mount.h"
#include "sys/vnode.h"

namespace gtfs {

constexpr uint32_t kRoot = 1;
constexpr int kNodes = 16;
constexpr int kData = 512;
constexpr int kEntries = 16;

struct entry {
    char name[32];
    uint32_t id;
};

struct node {
    bool used;
    struct vattr va;  // type, mode, owner, size, times ... as getattr reports them
    char data[kData];
    entry ents[kEntries];
    int nents;
    struct vnode* vp;
};

struct state {
    node nodes[kNodes + 1];  // by id; 0 unused
    int creates;
    int opens;
    int closes;
    int aborts;
    int setattrs;
    int last_write_ioflag;
    int last_open_mode;
    bool deleteextattr_unsupported;  // VOP_DELETEEXTATTR answers EOPNOTSUPP
    int setextattr_calls;
    bool setextattr_without_data;   // the last set came without a transfer
};
extern state st;

extern struct vfsops vfsops;
extern int (**vnodeop_p)(void*);

// A fresh mount with only the root directory (owned by 0, mode 0755).
struct mount* mount();
// A new node named name in directory dir; its id.
uint32_t add(uint32_t dir, const char* name, enum vtype type, uint32_t mode, uid_t uid, gid_t gid);
// The vnode of node id, referenced and unlocked.
int get(struct mount* mp, uint32_t id, struct vnode** vpp);
node& of(struct vnode* vp);
// Reclaims every vnode of the mount that nobody holds, so that the next
// suite starts with only its own vnodes in the cache.
void release_all(struct mount* mp);

}  // namespace gtfs
