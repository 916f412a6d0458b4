// The ISO 9660 records read from the medium (volume descriptors, directory
// and extended attribute records), the per-mount state and the name and
// date routines shared by mount, lookup, listing and Rock Ridge.
//
// Numbers recorded twice (little- then big-endian) are read through their
// little-endian half only, with unaligned copies.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include "lib/libkern/libkern.h"

#include <machine/timespec.h>

#include "fs/cd9660/cd9660_mount.h"
#include "sys/kauth.h"
#include "sys/mount.h"

struct lwp;
struct mount;
struct statvfs;
struct vfsops;
struct vnode;

#define ISO_SECSIZE 2048          // a volume descriptor sector
#define ISO_DEVBSHIFT 9           // device blocks of 512 bytes
#define ISO_SECTOR_TO_DEVBLK 4    // descriptor sector n is device block n * 4
#define ISO_VD_FIRST 16           // first descriptor sector of a session
#define ISO_VD_END 100            // the scan stops before this sector
#define ISO_STANDARD_ID "CD001"
#define ISO_MAXNAMLEN 255

// Volume descriptor types.
#define ISO_VD_PRIMARY 1
#define ISO_VD_SUPPLEMENTARY 2
#define ISO_VD_END_TYPE 255

// Volume descriptor field offsets.
#define ISO_VD_TYPE 0
#define ISO_VD_ID 1
#define ISO_VD_ID_LEN 5
#define ISO_VD_FLAGS 7            // supplementary: bit 0 = unregistered escapes, not Joliet
#define ISO_VD_VOLUME_SPACE 80    // both-endian 32
#define ISO_VD_ESCAPE 88          // supplementary: 3 bytes
#define ISO_VD_LOGICAL_BLOCK 128  // both-endian 16
#define ISO_VD_ROOT_RECORD 156
#define ISO_ROOT_RECORD_LEN 34

// Directory record field offsets.
#define ISO_DR_LENGTH 0
#define ISO_DR_EXT_ATTR_LEN 1
#define ISO_DR_EXTENT 2           // both-endian 32
#define ISO_DR_SIZE 10            // both-endian 32
#define ISO_DR_DATE 18            // 7-byte form
#define ISO_DR_FLAGS 25
#define ISO_DR_NAME_LEN 32
#define ISO_DR_NAME 33
#define ISO_DR_MINLEN 33

#define ISO_FILE_DIRECTORY 0x02
#define ISO_FILE_ASSOCIATED 0x04

// Extended attribute record field offsets.
#define ISO_EA_OWNER 0
#define ISO_EA_GROUP 4
#define ISO_EA_PERM 8             // 2 bytes; a clear bit grants
#define ISO_EA_CTIME 10           // 17-byte forms from here on
#define ISO_EA_MTIME 27
#define ISO_EA_XTIME 44
#define ISO_EA_FTIME 61
#define ISO_EA_VERSION 180

// Permission bits, a clear bit grants: byte 9 owner, byte 8 group/other.
#define ISO_EA_UREAD 0x10         // byte 9
#define ISO_EA_UEXEC 0x40         // byte 9
#define ISO_EA_GREAD 0x01         // byte 8
#define ISO_EA_GEXEC 0x04
#define ISO_EA_OREAD 0x10
#define ISO_EA_OEXEC 0x40

inline uint32_t isonum_711(const uint8_t* p) { return p[0]; }
inline int isonum_712(const uint8_t* p) { return static_cast<int8_t>(p[0]); }
inline uint32_t isonum_723(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
inline uint32_t isonum_733(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Name modes of a mount.
enum cd9660_name_mode : int32_t {
    CDNAMES_DEFAULT = 0,    // ISO names lower-cased, versions dropped and merged
    CDNAMES_ISO9660 = 1,    // lower-cased with the version suffix, every version
    CDNAMES_ROCKRIDGE = 2,  // names, attributes and links from Rock Ridge
};

// Per-mount state, in the mount's private-data slot; read-only after mount.
struct cd9660_mnt {
    int32_t im_flags;        // settled option flags (CDMNT_*)
    int32_t im_joliet_level;  // 0 none, 1-3
    struct mount* im_mountp;
    uint64_t im_dev;
    struct vnode* im_devvp;   // referenced and open for reading
    int32_t logical_block_size;
    int32_t im_bshift;
    int32_t im_bmask;
    int32_t volume_space_size;
    uint8_t root[ISO_ROOT_RECORD_LEN];
    uint32_t root_extent;
    uint32_t root_size;
    enum cd9660_name_mode iso_ftype;
    int32_t rr_skip;          // bytes skipped at the start of every system use area
    int32_t rr_skip0;         // the same for the root "." record: 0 or 15
};

inline struct cd9660_mnt* VFSTOISOFS(struct mount* mp) { return static_cast<struct cd9660_mnt*>(mp->mnt_data); }

// Both date forms; 1 when the date converted, 0 (time 0) for years before 1970.
int cd9660_tstamp_conv7(const uint8_t* pi, struct timespec* pu);
int cd9660_tstamp_conv17(const uint8_t* pi, struct timespec* pu);

extern "C" {
extern struct vfsops cd9660_vfsops;
extern int cd9660_utf8_joliet;  // vfs.cd9660.utf8_joliet

// Names (cd9660_util.cpp).
int isochar(const uint8_t* isofn, const uint8_t* isoend, int joliet_level, uint16_t* c);
int isofncmp(const uint8_t* fn, size_t fnlen, const uint8_t* isofn, size_t isolen, int joliet_level);
// outfn holds ISO_MAXNAMLEN + 1 bytes (an associated file's '=' and a 255-byte name).
void isofntrans(const uint8_t* infn, int infnlen, uint8_t* outfn, uint16_t* outfnlen, int original,
                int casetrans, int assoc, int joliet_level);

// Mount (cd9660_vfsops.cpp).
int iso_mountfs(struct vnode* devvp, struct mount* mp, struct lwp* l, struct cd9660_args* argp);
int cd9660_mount(struct mount* mp, const char* path, void* data, size_t* data_len);
int cd9660_start(struct mount* mp, int flags);
int cd9660_unmount(struct mount* mp, int mntflags);
int cd9660_statvfs(struct mount* mp, struct statvfs* sbp);
int cd9660_sync(struct mount* mp, int waitfor, kauth_cred_t cred);
int cd9660_mountroot(void);
void cd9660_init(void);
void cd9660_reinit(void);
void cd9660_done(void);
int cd9660_modcmd(int cmd, void* arg);
}
