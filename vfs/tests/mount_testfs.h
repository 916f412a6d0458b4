// A small file system for the mount tests: every mount has a root
// directory holding the directories "a", "b" and "c" and the regular file
// "f"; nodes come from vcache_get.  Counters record what the mount code
// asked of it, switches make a step fail or sleep.
#pragma once

#include <stdint.h>

#include "sys/mount.h"
#include "sys/vnode.h"

namespace mnttest {

// Node keys.
constexpr uint32_t kRoot = 1;
constexpr uint32_t kDirA = 2;
constexpr uint32_t kDirB = 3;
constexpr uint32_t kDirC = 4;
constexpr uint32_t kFile = 5;

struct state {
    int mounts, starts, unmounts, syncs, roots, mountroots;
    int mount_error;     // vfs_mount fails with this
    int start_error;     // vfs_start fails with this
    int unmount_error;   // vfs_unmount fails with this (after flushing)
    int sync_error;      // vfs_sync fails with this
    int mountroot_error; // vfs_mountroot fails with this
    int mount_ticks;     // vfs_mount sleeps this long first
    int unmount_ticks;   // vfs_unmount sleeps this long first
    int unmount_flags;   // the flags of the last vfs_unmount
    int access_error;    // VOP_ACCESS answers this
    int flush_result;    // what the last vflush of vfs_unmount returned
    struct mount* unmounted[4];  // the first vfs_unmount calls' mounts, in order
    uint32_t owner;      // the owner VOP_GETATTR gives every node
    int getattrs;        // VOP_GETATTR calls
    int getattrs_unlocked;  // ... of them on a vnode nobody had locked
};
extern state st;

extern struct vfsops vfsops;

// Registers the type once and clears the counters.
void attach();
// While the gate is closed, vfs_mount and vfs_unmount sleep on it.
void gate_close();
void gate_open();
// Threads asleep at the gate.
int gate_sleepers();

// A mount of the type made as a type's vfs_mountroot makes it, on
// mountlist, not busy, with rootvnode its root (referenced, unlocked).
struct mount* mount_root();
// The vnode of key on mp, referenced and unlocked.
int get(struct mount* mp, uint32_t key, struct vnode** vpp);

}  // namespace mnttest
