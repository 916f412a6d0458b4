// The in-memory node of a file on a mounted ISO 9660 volume, its file
// handle and the node, vnode, lookup and listing routines.
//
// Inode numbers are byte addresses on the medium: a directory's is the
// address of its first data block, any other file's the address of its
// directory record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/timespec.h>

#include "fs/cd9660/iso.h"
#include "vfs/miscfs/genfs/genfs_node.h"

struct buf;
struct fid;
struct genfsops;
struct pool_cache;
struct vnodeopv_desc;

#define IN_ACCESS 0x0020  // read since it became active

struct cd9660_inode {
    struct genfs_node i_gnode;
    struct vnode* i_vnode;
    struct vnode* i_devvp;
    uint32_t i_flag;
    uint64_t i_dev;
    uint64_t i_number;  // the vnode-cache key (8 bytes)
    struct cd9660_mnt* i_mnt;
    uint32_t i_diroff;  // where the last successful lookup here ended
    uint32_t i_offset;  // current search offset
    uint64_t i_ino;     // inode number the last lookup found
    uint32_t iso_extent;
    uint32_t i_size;
    uint32_t iso_start;  // extent + extended attribute length
    struct timespec inode_atime;
    struct timespec inode_mtime;
    struct timespec inode_ctime;
    uint16_t inode_mode;
    uint32_t inode_uid;
    uint32_t inode_gid;
    uint16_t inode_links;
    uint64_t inode_dev;  // of a device node
};

#define VTOI(vp) (static_cast<struct cd9660_inode*>((vp)->v_data))
#define ITOV(ip) ((ip)->i_vnode)

// The exported file handle.
struct ifid {
    uint16_t ifid_len;  // 16
    uint16_t ifid_reserved;
    int32_t ifid_pad;
    uint64_t ifid_ino;
};
static_assert(sizeof(struct ifid) == 16 && offsetof(struct ifid, ifid_ino) == 8);

// A directory's inode number: the byte address of its first data block.
inline uint64_t isodirino(const uint8_t* isodir, const struct cd9660_mnt* imp) {
    return static_cast<uint64_t>(isonum_733(isodir + ISO_DR_EXTENT) + isonum_711(isodir + ISO_DR_EXT_ATTR_LEN))
           << imp->im_bshift;
}

extern "C" {
extern const struct genfsops cd9660_genfsops;
extern const struct vnodeopv_desc* const cd9660_vnodeopv_descs[];
extern const struct vnodeopv_desc cd9660_vnodeop_opv_desc;
extern const struct vnodeopv_desc cd9660_specop_opv_desc;
extern const struct vnodeopv_desc cd9660_fifoop_opv_desc;
extern int (**cd9660_vnodeop_p)(void*);
extern int (**cd9660_specop_p)(void*);
extern int (**cd9660_fifoop_p)(void*);
extern struct pool_cache* cd9660_node_pool;  // "cd9660nopl"

// Nodes (cd9660_node.cpp).
int cd9660_loadvnode(struct mount* mp, struct vnode* vp, const void* key, size_t key_len,
                     const void** new_key);
int cd9660_vget(struct mount* mp, uint64_t ino, struct vnode** vpp);
int cd9660_root(struct mount* mp, struct vnode** vpp);
int cd9660_fhtovp(struct mount* mp, struct fid* fhp, struct vnode** vpp);
int cd9660_vptofh(struct vnode* vp, struct fid* fhp, size_t* fh_size);
void cd9660_defattr(const uint8_t* isodir, struct cd9660_inode* inop, struct buf* bp);
void cd9660_deftstamp(const uint8_t* isodir, struct cd9660_inode* inop, struct buf* bp);
int cd9660_blkatoff(struct vnode* vp, int64_t offset, char** res, struct buf** bpp);

// Vnode operations (cd9660_vnops.cpp, cd9660_lookup.cpp): the argument
// record of each operation.
int cd9660_lookup(void* v);
int cd9660_access(void* v);
int cd9660_getattr(void* v);
int cd9660_setattr(void* v);
int cd9660_read(void* v);
int cd9660_readdir(void* v);
int cd9660_readlink(void* v);
int cd9660_link(void* v);
int cd9660_symlink(void* v);
int cd9660_inactive(void* v);
int cd9660_reclaim(void* v);
int cd9660_bmap(void* v);
int cd9660_strategy(void* v);
int cd9660_print(void* v);
int cd9660_pathconf(void* v);
}
