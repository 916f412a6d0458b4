// A block-mapped test file system over the RAM block device
// (vfs/tests/ramdev.h): a few regular files whose data lives in device
// blocks found through a block map with holes (-1), VOP_BMAP answering
// runs of contiguous blocks, gop_alloc taking free blocks (next to the
// previous block where it can), and the generic page I/O for getpages and
// putpages.  Its metadata (sizes, maps, the free map) stays in memory across
// an unmount, so that a remount finds the files again; the data is only on
// the device.  Its vfs_suspendctl (SUSPEND_SUSPEND, SUSPEND_RESUME) moves
// the mount through the transaction states, writing every dirty page while
// suspending.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/mount.h"
#include "sys/vnode.h"
#include "vfs/miscfs/genfs/genfs_node.h"

namespace blkfs {

constexpr int kFiles = 4;
constexpr int kMaxBlocks = 512;  // per file, and on the device

struct node {
    struct genfs_node gn;  // first: the generic page I/O's head
    int id;
};

struct file {
    int64_t size;
    int64_t map[kMaxBlocks];  // file system block -> device file system block, or -1
};

struct state {
    int bshift;            // file-system block shift (9..16)
    int nblocks;           // device blocks of 1 << bshift
    bool used[kMaxBlocks];
    file files[kFiles];
    int bmaps;             // VOP_BMAP calls
    int allocs;            // gop_alloc calls
    int64_t alloc_off, alloc_len;  // of the last one
    int markupdates;       // gop_markupdate calls, and the flags of the last
    int markupdate_flags;
    int writes;            // gop_write calls, the pages of the last and their total
    int write_pages_last;
    int write_pages_total;
    int bmap_fail_lbn;     // VOP_BMAP of this block fails with EIO (-1: none)
    int suspendctls;       // vfs_suspendctl calls
    bool mounted;
};
extern state st;

// Formats a device of `bytes` bytes (zeroed) with `bshift`-sized blocks and
// mounts it; every file empty.
void format(size_t bytes, int bshift);
// Writes every file's pages out (synchronously), frees them and takes the
// vnodes away; the device then holds every byte of every file.
void unmount();
// Fresh vnodes over the same metadata and device.
void mount();
// The mounted vnode of file id.
struct vnode* vnode_of(int id);
// The mount all files are on, and the device vnode under it.
struct mount* mountp();
struct vnode* device_vnode();

// Gives file id blocks at the given logical blocks from device block
// first on (contiguous), without touching the data.
void allocate(int id, int64_t lbn, int n, int64_t first);
// Sets the file's size (pages past it are freed; the device bytes of the
// last block past the size are zeroed, so that growing reads zeros).
void truncate(int id, int64_t size);
// Byte at off of file id as the device holds it (0 in a hole).
uint8_t disk_byte(int id, int64_t off);
// Device byte address of a device block.
uint8_t* disk_block(int64_t dblk);

}  // namespace blkfs
