// The umap file system: a layer (fs/layerfs/layer.h) whose callers' user
// and group ids are mapped through two tables on the way down, and the
// owner and group reported by getattr mapped back on the way up.  Ids
// without a mapping become UMAP_NOBODY_UID and UMAP_NOBODY_GID.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fs/layerfs/layer.h"
#include "sys/kauth.h"

#define UMAPFILEENTRIES 64
#define GMAPFILEENTRIES 16
#define UMAP_NOBODY_UID 32767u
#define UMAP_NOBODY_GID 65534u
#define UMAP_NOMAP 0xffffffffu

// The mount record: target and export arguments as null's, then the two
// maps (entries of upper id, lower id) in user space.
struct umap_args {
    char* umap_target;
    char umap_export[108];
    uint32_t umap_nentries;
    uint32_t umap_gnentries;
    uint32_t (*umap_mapdata)[2];
    uint32_t (*umap_gmapdata)[2];
};
static_assert(sizeof(void*) != 4 || (sizeof(struct umap_args) == 128 && offsetof(struct umap_args, umap_nentries) == 112 &&
                                     offsetof(struct umap_args, umap_gmapdata) == 124),
              "umap mount arguments");

// mnt_data; the maps are written while the mount is set up and read
// without a lock afterwards.
struct umap_mount {
    struct layer_mount umapm_l;  // first: the framework reads it
    int32_t info_nentries;
    int32_t info_gnentries;
    uint32_t info_mapdata[UMAPFILEENTRIES][2];
    uint32_t info_gmapdata[GMAPFILEENTRIES][2];
};

#define MOUNTTOUMAPMOUNT(mp) (static_cast<struct umap_mount*>((mp)->mnt_data))

extern "C" {

// The lower (upper) id of the first entry whose upper (lower) id is id;
// UMAP_NOMAP when there is none or n < 1.
uint32_t umap_findid(uint32_t id, const uint32_t map[][2], int n);
uint32_t umap_reverse_findid(uint32_t id, const uint32_t map[][2], int n);
// Maps a private copy of a credential in place: effective ids and
// supplementary groups; the real and saved ids stay.
void umap_mapids(struct mount* v_mount, kauth_cred_t credp);
// Whether cred is one of the values no mapping applies to.
bool umap_cred_special(kauth_cred_t cred);

int umap_bypass(void* v);
int umap_lookup(void* v);
int umap_getattr(void* v);
int umap_print(void* v);
int umap_rename(void* v);

extern int (**umap_vnodeop_p)(void*);
extern const struct vnodeopv_entry_desc umap_vnodeop_entries[LAYER_VNODEOP_ENTRIES];
extern struct vfsops umapfs_vfsops;
int umapfs_mount(struct mount* mp, const char* path, void* data, size_t* data_len);
int umapfs_unmount(struct mount* mp, int mntflags);

}  // extern "C"
