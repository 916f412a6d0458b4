// What the board cases with a fast file system on a wd disk share: the
// start-up steps after the root point, nodes on the tmpfs root, and the
// mount call with its strings on a page lent to user mode.
#pragma once

#include "sys/mount.h"
#include "sys/vnode.h"

#include <stddef.h>
#include <stdint.h>

struct iostat_entry;
struct wd_softc;

namespace ffs_board {

// A word given on the boot command line ("ffs_bench" and so on).
bool boot_word(const char* w);

struct setup {
    int ndrives = 1;             // wd0 .. wd(ndrives-1) must answer
    bool serialize = false;      // suspension needs passive serialization
    void (*attach)() = nullptr;  // pseudo-devices, once the tree is up
};

// What start-up makes after the root point that a mounted disk needs: the
// statistics, the buffer cache with its completion soft interrupt, the
// wedges, the entropy pool's soft interrupt, the transactions' per-thread
// records, read-ahead, the page write-back queue and the device tree.
// True once the drives have answered.
bool configure(const setup& s);

// The attached wd unit's state, or null.
struct wd_softc* wd_unit(int unit);

// The fast file system's operations, loaded or referenced.
int load_ffs();

// A block device node or a directory in the root.
int make_node_error(const char* name, enum vtype type, dev_t rdev);
void make_node(const char* name, enum vtype type, dev_t rdev);

// Mounts the file system on fspec at path through the mount call; *mpp is
// its mount (null on failure). ENOENT if the call passed but no mount shows.
int mount_ffs(const char* fspec, const char* path, int flags, struct mount** mpp);
// The same for another file system of the UFS argument record (ext2fs).
int mount_fs(const char* type, const char* fspec, const char* path, int flags, struct mount** mpp);
// The same with the file system's own argument record of len bytes, its
// leading device path set here (msdos, cd9660, adosfs).
int mount_with(const char* type, const char* fspec, const char* path, int flags, void* args, size_t len,
               struct mount** mpp);

int unmount_ffs(struct mount* mp);

// A disk's transfer counts from its statistics record (what hw.iostats
// exports), and what happened between two samples.
struct io_counts {
    uint64_t rxfer, rbytes, wxfer, wbytes;
};
io_counts io_sample(const struct iostat_entry* st);
io_counts io_since(const io_counts& before, const io_counts& after);
// "# TAG: WHAT: N read transfers (B bytes), N write transfers (B bytes)",
// the line tools/bench-kernel.sh reads.
void io_show(const char* tag, const char* what, const io_counts& c);

// A program's write of len bytes in chunk-byte calls, then its waiting
// fsync; and its read of len bytes in chunk-byte calls (EIO when short).
int write_and_fsync(struct vnode* vp, const unsigned char* buf, int len, int chunk);
int read_whole(struct vnode* vp, unsigned char* buf, int len, int chunk);

// The benches' file: a new regular file in the root of mp, referenced;
// null on failure.
struct vnode* create_in_root(struct mount* mp, const char* name);
// The benches' bytes: no two 4 KiB blocks alike, so a block read from the
// wrong place shows.
void fill_pattern(unsigned char* buf, uint32_t len);

}  // namespace ffs_board
