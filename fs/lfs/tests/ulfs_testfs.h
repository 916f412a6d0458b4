// A file system for the inode layer's host tests: in-core inodes over
// in-memory files, the inode layer's own operations in its vector, and
// doubles of the log-structured layer beneath it (block allocation,
// inode update, truncation, inode allocation) that count their calls and
// fail on request.  File data lives in memory and reaches the buffer cache
// through the vector's strategy; indirect blocks are read from a sparse
// "device" keyed by sector, so the block map's reads can be counted.
//
// Geometry: 4096-byte blocks and fragments, 1024 pointers per indirect
// block, the directory entries' type format unless `old_format`.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "fs/lfs/lfs_extern.h"
#include "fs/lfs/ulfs_extern.h"
#include "sys/kauth.h"
#include "sys/mount.h"
#include "sys/namei.h"
#include "sys/vnode.h"

namespace ulfs_test {

constexpr int kNodes = 32;
constexpr int kBsize = 4096;
constexpr uint32_t kRoot = ULFS_ROOTINO;
constexpr uint64_t kDev = 0x0503;

struct node {
    bool used;
    struct lfs_inode ino;
    struct lfs_dinode din;
    std::vector<uint8_t> data;
    struct vnode* vp;
};

struct state {
    node nodes[kNodes + 1];  // by inode number
    struct lfs_fs fs;
    struct ulfs_mount ump;
    std::map<int64_t, std::vector<uint8_t>> disk;  // sector -> one block
    int disk_reads;
    int file_reads;     // strategy reads of file blocks
    int bwrites;        // successful VOP_BWRITE calls
    int bwrite_fail;    // this many next VOP_BWRITEs fail with EIO
    int updates;
    int last_update_flags;
    int update_fail;    // the next lfs_update fails with it
    int truncates;
    off_t last_truncate;
    int last_truncate_ioflag;
    int ballocs;
    int valloc_fail;
    int unmarks;
    uint32_t next_ino;
};
state& st();

// A fresh mount with the root directory ("." and ".." only).  old_format:
// entries without types (the mount lacks IMNT_DTYPE, max_symlink_len 0).
struct mount* mount(bool old_format = false);
void unmount(struct mount* mp);

// A new inode with the given mode, owner and link count; its number.
uint32_t make_inode(uint32_t mode, uid_t uid, gid_t gid, int nlink);
// The vnode of inode ino, referenced and locked.
struct vnode* get(struct mount* mp, uint32_t ino);
node& of(uint32_t ino);
inline struct lfs_inode* ip_of(struct vnode* vp) { return LFS_VTOI(vp); }

// Directory contents: raw bytes of a directory block built from entries.
struct dent {
    uint32_t ino;
    const char* name;
    uint16_t reclen;  // 0: the entry's needed size
    uint8_t type;
};
// Writes the entries from offset off of directory ino (a 512-byte block
// each time the records reach its end), sets the size to cover them.
void put_entries(uint32_t dir, int64_t off, std::initializer_list<dent> ents, bool old_format = false);
// Drops the cached blocks and names of vp, after a test changed its data
// behind the buffer cache.
void forget(struct vnode* vp);
// The entries of directory ino as the disk holds them: (offset, ino, reclen,
// name) of each record, stopping at a record length of 0.
struct raw_entry {
    int64_t off;
    uint32_t ino;
    int reclen;
    int type;
    std::string name;
};
std::vector<raw_entry> entries_of(uint32_t dir, bool old_format = false);

// A credential; scopes and the tests' model up.
kauth_cred_t cred(uid_t euid, gid_t egid, std::initializer_list<gid_t> groups = {});

// A component for name with op and flags (NL_LAST added).
struct componentname component(const char* name, uint32_t op, uint32_t flags, kauth_cred_t cred);

}  // namespace ulfs_test
