// The old message layout (32-bit times, device numbers and file-system
// ids) for servers that ask for it in their mount arguments.  Included by
// fs/puffs/puffs_msgif.h.
#pragma once

// Lays out the attribute record and the messages that carry times, device numbers or file-system
// ids in 32-bit form, for mounts whose arguments set pa_time32. Header, name and credential
// records are shared with the current layout, so messages differ only after those. PUFFS_SIZE and
// PUFFS_AT come from puffs_msgif_vfs.h and PUFFS_LINKLEN from puffs_msgif_vn.h, so both must be
// included first.
struct puffs_timespec50 {
    // Signed 32-bit seconds end at 2147483647, in January 2038; a later time does not fit.
    int32_t tv_sec;
    int32_t tv_nsec;
};

struct vattr50 {
    int32_t va_type;
    uint32_t va_mode;
    uint32_t va_nlink;
    uint32_t va_uid;
    uint32_t va_gid;
    uint32_t va_fsid;
    uint64_t va_fileid;
    uint64_t va_size;
    int32_t va_blocksize;
    // With only 4-byte alignment the four times follow va_blocksize without a gap, at 44, 52, 60
    // and 68.
    struct puffs_timespec50 va_atime;
    struct puffs_timespec50 va_mtime;
    struct puffs_timespec50 va_ctime;
    struct puffs_timespec50 va_birthtime;
    uint32_t va_gen;
    uint32_t va_flags;
    uint32_t va_rdev;
    uint64_t va_bytes;
    uint64_t va_filerev;
    uint32_t va_vaflags;
    uint32_t va_pad;
};
PUFFS_SIZE(vattr50, 112);
PUFFS_AT(vattr50, va_fsid, 20);
PUFFS_AT(vattr50, va_fileid, 24);
PUFFS_AT(vattr50, va_size, 32);
PUFFS_AT(vattr50, va_blocksize, 40);
PUFFS_AT(vattr50, va_atime, 44);
PUFFS_AT(vattr50, va_mtime, 52);
PUFFS_AT(vattr50, va_ctime, 60);
PUFFS_AT(vattr50, va_birthtime, 68);
PUFFS_AT(vattr50, va_gen, 76);
PUFFS_AT(vattr50, va_flags, 80);
PUFFS_AT(vattr50, va_rdev, 84);
PUFFS_AT(vattr50, va_bytes, 88);
PUFFS_AT(vattr50, va_filerev, 96);
PUFFS_AT(vattr50, va_vaflags, 104);

// Followed by the handle data.
struct puffs50_vfsmsg_fhtonode {
    struct puffs_msghdr pvfsr_hdr;
    puffs_cookie_t pvfsr_fhcookie;
    int32_t pvfsr_vtype;
    int64_t pvfsr_size;
    uint32_t pvfsr_rdev;
    // The narrower device number puts this at 68, not 72, and shortens the fixed part from 80 to
    // 72 bytes.
    uint32_t pvfsr_dsize;
};
PUFFS_SIZE(puffs50_vfsmsg_fhtonode, 72);
PUFFS_AT(puffs50_vfsmsg_fhtonode, pvfsr_size, 56);
PUFFS_AT(puffs50_vfsmsg_fhtonode, pvfsr_rdev, 64);
PUFFS_AT(puffs50_vfsmsg_fhtonode, pvfsr_dsize, 68);

struct puffs50_vnmsg_lookup {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_namerec pvnr_cn;
    struct puffs_credrec pvnr_cn_cred;
    puffs_cookie_t pvnr_newnode;
    int32_t pvnr_vtype;
    uint32_t pvnr_pad;
    int64_t pvnr_size;
    // Same offset as in the current lookup but half as wide; no attributes or time limits follow.
    uint32_t pvnr_rdev;
    uint32_t pvnr_pad2;
};
PUFFS_SIZE(puffs50_vnmsg_lookup, 1200);
PUFFS_AT(puffs50_vnmsg_lookup, pvnr_newnode, 1172);
PUFFS_AT(puffs50_vnmsg_lookup, pvnr_vtype, 1176);
PUFFS_AT(puffs50_vnmsg_lookup, pvnr_size, 1184);
PUFFS_AT(puffs50_vnmsg_lookup, pvnr_rdev, 1192);

// create, mknod, mkdir
struct puffs50_vnmsg_create {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_namerec pvnr_cn;
    struct puffs_credrec pvnr_cn_cred;
    uint32_t pvnr_pad;
    struct vattr50 pvnr_va;
    // 1176 + 112 = 1288, which is 48 bytes earlier than in the current create with its 160-byte
    // attributes.
    puffs_cookie_t pvnr_newnode;
    uint32_t pvnr_pad2;
};
PUFFS_SIZE(puffs50_vnmsg_create, 1296);
PUFFS_AT(puffs50_vnmsg_create, pvnr_va, 1176);
PUFFS_AT(puffs50_vnmsg_create, pvnr_newnode, 1288);

struct puffs50_vnmsg_symlink {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_namerec pvnr_cn;
    struct puffs_credrec pvnr_cn_cred;
    uint32_t pvnr_pad;
    struct vattr50 pvnr_va;
    puffs_cookie_t pvnr_newnode;
    char pvnr_link[PUFFS_LINKLEN];
    uint32_t pvnr_pad2;
};
PUFFS_SIZE(puffs50_vnmsg_symlink, 2320);
PUFFS_AT(puffs50_vnmsg_symlink, pvnr_newnode, 1288);
PUFFS_AT(puffs50_vnmsg_symlink, pvnr_link, 1292);

// getattr and setattr
struct puffs50_vnmsg_getattr {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_credrec pvnr_cred;
    // Header and credentials end at 132; the 64-bit members of vattr50 need it to start at 136.
    uint32_t pvnr_pad;
    struct vattr50 pvnr_va;
};
PUFFS_SIZE(puffs50_vnmsg_getattr, 248);
PUFFS_AT(puffs50_vnmsg_getattr, pvnr_va, 136);
