// A small tree file system for the lookup, name-cache and getcwd tests:
// directories, files and symbolic links in a static node table, two
// mounts of it (the second mounted on a directory of the first), with
// VOP_LOOKUP going through the name cache as a disk file system's does.
#pragma once

#include <stdint.h>

#include "sys/mount.h"
#include "sys/vnode.h"

namespace lookupfs {

constexpr int kMaxNodes = 160;

struct node {
    bool used;
    bool removed;     // unlinked: its name is gone, its ".." still leads up
    bool noaccess;    // VOP_ACCESS refuses
    enum vtype type;
    int mnt;          // 0 or 1
    int parent;       // node index
    char name[260];
    const char* target;  // link text
};

struct counters {
    int lookups;   // VOP_LOOKUP calls that searched the table
    int readdirs;
    int readdir_einval;  // the next reads fail with EINVAL, this many
    bool readdir_stall;  // reads give nothing and never report the end
};

// kMaxNodes of them, allocated by the first reset and kept.
extern node* nodes;
extern counters st;
extern struct mount* mounts[2];

// A fresh tree: node 1 the root of mount 0, rootvnode set to it.
void reset();
// Adds a node under parent; its index.
int add(int parent, const char* name, enum vtype type, const char* target = nullptr);
// Mounts a fresh second file system on directory dir; its root's index.
int mount_on(int dir);
// The vnode of node i, referenced.
struct vnode* vnode_of(int i);
// Unlinks node i: gone from its directory and from the name cache.
void remove(int i);
// Drops everything: mounts undone, the vnodes reclaimed.
void teardown();

}  // namespace lookupfs
