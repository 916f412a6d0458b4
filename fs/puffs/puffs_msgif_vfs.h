// File-system (class 1) message layouts of puffs.  Included by
// fs/puffs/puffs_msgif.h.
#pragma once

// Fixes the byte layout of the file-system requests and supplies the compile-time checks that the
// vnode and old layouts use too, so this header has to come before those. Each message starts with
// the common 48-byte header, and its own fields begin at offset 48. A changed field that moves a
// checked offset or size stops the build, with the record and field named in the error.
#define PUFFS_AT(rec, field, off) static_assert(offsetof(struct rec, field) == (off), #rec "." #field)
#define PUFFS_SIZE(rec, n) static_assert(sizeof(struct rec) == (n), #rec " size")

struct puffs_vfsmsg_unmount {
    struct puffs_msghdr pvfsr_hdr;
    int32_t pvfsr_flags;
    // Named padding: the header's 64-bit members round the record up to 56 bytes in any case.
    uint32_t pvfsr_pad;
};
PUFFS_SIZE(puffs_vfsmsg_unmount, 56);
PUFFS_AT(puffs_vfsmsg_unmount, pvfsr_flags, 48);

struct puffs_vfsmsg_statvfs {
    struct puffs_msghdr pvfsr_hdr;
    struct statvfs pvfsr_sb;
};
PUFFS_SIZE(puffs_vfsmsg_statvfs, 2280);
PUFFS_AT(puffs_vfsmsg_statvfs, pvfsr_sb, 48);

struct puffs_vfsmsg_sync {
    struct puffs_msghdr pvfsr_hdr;
    struct puffs_credrec pvfsr_cred;
    int32_t pvfsr_waitfor;  // 1 wait, 2 no wait, 3 lazy
};
PUFFS_SIZE(puffs_vfsmsg_sync, 136);
PUFFS_AT(puffs_vfsmsg_sync, pvfsr_cred, 48);
PUFFS_AT(puffs_vfsmsg_sync, pvfsr_waitfor, 132);

// Followed by the handle data.
struct puffs_vfsmsg_fhtonode {
    struct puffs_msghdr pvfsr_hdr;
    puffs_cookie_t pvfsr_fhcookie;  // out
    int32_t pvfsr_vtype;            // out
    int64_t pvfsr_size;             // out
    uint64_t pvfsr_rdev;            // out
    // Handle length in bytes; the handle itself lies outside this struct, so sizeof does not count
    // it.
    uint32_t pvfsr_dsize;           // in
    uint32_t pvfsr_pad;
};
PUFFS_SIZE(puffs_vfsmsg_fhtonode, 80);
PUFFS_AT(puffs_vfsmsg_fhtonode, pvfsr_fhcookie, 48);
PUFFS_AT(puffs_vfsmsg_fhtonode, pvfsr_vtype, 52);
PUFFS_AT(puffs_vfsmsg_fhtonode, pvfsr_size, 56);
PUFFS_AT(puffs_vfsmsg_fhtonode, pvfsr_rdev, 64);
PUFFS_AT(puffs_vfsmsg_fhtonode, pvfsr_dsize, 72);

// Followed by the handle data (room out).
struct puffs_vfsmsg_nodetofh {
    struct puffs_msghdr pvfsr_hdr;
    puffs_cookie_t pvfsr_fhcookie;  // in
    // One field serves both directions, so the response overwrites the room that was offered.
    uint32_t pvfsr_dsize;           // in: room; out: the handle's length
};
PUFFS_SIZE(puffs_vfsmsg_nodetofh, 56);
PUFFS_AT(puffs_vfsmsg_nodetofh, pvfsr_fhcookie, 48);
PUFFS_AT(puffs_vfsmsg_nodetofh, pvfsr_dsize, 52);

#define PUFFS_EXTNAMELEN 255
// Separate bits, so both can be set together as 0x3.
inline constexpr int32_t PUFFS_EXTATTRCTL_HASNODE = 0x1;
inline constexpr int32_t PUFFS_EXTATTRCTL_HASATTRNAME = 0x2;
struct puffs_vfsmsg_extattrctl {
    struct puffs_msghdr pvfsr_hdr;
    int32_t pvfsr_cmd;
    int32_t pvfsr_attrnamespace;
    int32_t pvfsr_flags;
    char pvfsr_attrname[PUFFS_EXTNAMELEN];
    // The name ends at 60 + 255 = 315; five bytes bring the record to 320, a multiple of 8.
    uint8_t pvfsr_pad[5];
};
PUFFS_SIZE(puffs_vfsmsg_extattrctl, 320);
PUFFS_AT(puffs_vfsmsg_extattrctl, pvfsr_cmd, 48);
PUFFS_AT(puffs_vfsmsg_extattrctl, pvfsr_attrnamespace, 52);
PUFFS_AT(puffs_vfsmsg_extattrctl, pvfsr_flags, 56);
PUFFS_AT(puffs_vfsmsg_extattrctl, pvfsr_attrname, 60);
