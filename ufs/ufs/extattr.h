// Extended attributes of UFS1 file systems, kept in backing files: one
// regular file per attribute name under "/.attribute/<namespace>/<name>",
// holding a fixed-size slot for every inode number.  The records below are
// the files' on-disk layout (little-endian words); the per-mount state is
// ms_extattr in struct ufs_mount_state (ufs/ufs/ufsmount.h).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "sys/extattr.h"

struct vnode;

#define UFS_EXTATTR_MAGIC 0x00b5d5ecu
#define UFS_EXTATTR_VERSION 3u

// Control commands of VFS_EXTATTRCTL.
#define UFS_EXTATTR_CMD_START 1
#define UFS_EXTATTR_CMD_STOP 2
#define UFS_EXTATTR_CMD_ENABLE 3
#define UFS_EXTATTR_CMD_DISABLE 4

// Directory at the file system's root, and its two namespace directories.
#define UFS_EXTATTR_FSROOTSUBDIR ".attribute"
#define UFS_EXTATTR_SUBDIR_SYSTEM "system"
#define UFS_EXTATTR_SUBDIR_USER "user"

// Longest attribute name an enabled entry keeps, its NUL included.
#define UFS_EXTATTR_MAXNAMELEN 256

// At offset 0 of a backing file.
struct ufs_extattr_fileheader {
    uint32_t fh_magic;
    uint32_t fh_version;
    uint32_t fh_size;  // bytes of value a slot holds
};
static_assert(sizeof(struct ufs_extattr_fileheader) == 12);
static_assert(offsetof(struct ufs_extattr_fileheader, fh_magic) == 0);
static_assert(offsetof(struct ufs_extattr_fileheader, fh_version) == 4);
static_assert(offsetof(struct ufs_extattr_fileheader, fh_size) == 8);

// Heads the slot of one inode number; the value follows it.  A slot that
// was never written reads as zeros: not set.
struct ufs_extattr_header {
    uint32_t sh_flags;  // UFS_EXTATTR_ATTR_FLAG_*
    uint32_t sh_len;    // value bytes, at most fh_size
    uint32_t sh_gen;    // the inode's generation when written
};
static_assert(sizeof(struct ufs_extattr_header) == 12);
static_assert(offsetof(struct ufs_extattr_header, sh_flags) == 0);
static_assert(offsetof(struct ufs_extattr_header, sh_len) == 4);
static_assert(offsetof(struct ufs_extattr_header, sh_gen) == 8);

#define UFS_EXTATTR_ATTR_FLAG_INUSE 0x1u

// Offset of inode ino's slot in a file of that slot size.  64-bit: the
// slot size is bounded when the file is enabled (ufs_extattr_enable), so
// that the last inode's slot ends below the largest file size.
inline uint64_t ufs_extattr_slot_offset(uint64_t ino, uint32_t size) {
    return sizeof(struct ufs_extattr_fileheader) + ino * (sizeof(struct ufs_extattr_header) + uint64_t(size));
}

// An enabled attribute; on ms_extattr.ea_list under ea_lock.
struct ufs_extattr_entry {
    struct {
        struct ufs_extattr_entry* le_next;
        struct ufs_extattr_entry** le_prev;
    } ee_entries;
    struct ufs_extattr_fileheader ee_fileheader;  // as read at enable
    int ee_namespace;
    char ee_name[UFS_EXTATTR_MAXNAMELEN];  // NUL-padded
    // Open for reading and writing, counted as a writer, one reference.
    struct vnode* ee_backing_vnode;
    int ee_flags;  // 0 while enabled
};

extern "C" {
// Non-zero: every write to a backing file is synchronous.
extern int ufs_extattr_sync;
}
