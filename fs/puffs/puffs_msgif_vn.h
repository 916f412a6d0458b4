// Vnode (class 2) message layouts of puffs.  Included by
// fs/puffs/puffs_msgif.h.  Attributes travel as the native 160-byte
// struct vattr, time limits as 16-byte struct timespec.
#pragma once

// Names
struct puffs_vnmsg_lookup {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_namerec pvnr_cn;
    struct puffs_credrec pvnr_cn_cred;
    puffs_cookie_t pvnr_newnode;  // out
    int32_t pvnr_vtype;           // out
    uint32_t pvnr_pad;
    int64_t pvnr_size;   // out
    uint64_t pvnr_rdev;  // out
    struct vattr pvnr_va;               // out
    struct timespec pvnr_va_ttl;        // out
    struct timespec pvnr_cn_ttl;        // out
};
PUFFS_SIZE(puffs_vnmsg_lookup, 1392);
PUFFS_AT(puffs_vnmsg_lookup, pvnr_cn, 48);
PUFFS_AT(puffs_vnmsg_lookup, pvnr_cn_cred, 1088);
PUFFS_AT(puffs_vnmsg_lookup, pvnr_newnode, 1172);
PUFFS_AT(puffs_vnmsg_lookup, pvnr_vtype, 1176);
PUFFS_AT(puffs_vnmsg_lookup, pvnr_size, 1184);
PUFFS_AT(puffs_vnmsg_lookup, pvnr_rdev, 1192);
PUFFS_AT(puffs_vnmsg_lookup, pvnr_va, 1200);
PUFFS_AT(puffs_vnmsg_lookup, pvnr_va_ttl, 1360);
PUFFS_AT(puffs_vnmsg_lookup, pvnr_cn_ttl, 1376);

// create, mknod, mkdir
struct puffs_vnmsg_create {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_namerec pvnr_cn;
    struct puffs_credrec pvnr_cn_cred;
    uint32_t pvnr_pad;
    struct vattr pvnr_va;          // in: requested; out: the new node's
    puffs_cookie_t pvnr_newnode;   // out
    uint32_t pvnr_pad2;
    struct timespec pvnr_va_ttl;   // out
    struct timespec pvnr_cn_ttl;   // out
};
PUFFS_SIZE(puffs_vnmsg_create, 1376);
PUFFS_AT(puffs_vnmsg_create, pvnr_cn_cred, 1088);
PUFFS_AT(puffs_vnmsg_create, pvnr_va, 1176);
PUFFS_AT(puffs_vnmsg_create, pvnr_newnode, 1336);
PUFFS_AT(puffs_vnmsg_create, pvnr_va_ttl, 1344);
PUFFS_AT(puffs_vnmsg_create, pvnr_cn_ttl, 1360);
#define puffs_vnmsg_mknod puffs_vnmsg_create
#define puffs_vnmsg_mkdir puffs_vnmsg_create

#define PUFFS_LINKLEN 1024
struct puffs_vnmsg_symlink {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_namerec pvnr_cn;
    struct puffs_credrec pvnr_cn_cred;
    uint32_t pvnr_pad;
    struct vattr pvnr_va;
    puffs_cookie_t pvnr_newnode;  // out
    char pvnr_link[PUFFS_LINKLEN];
    uint32_t pvnr_pad2;
    struct timespec pvnr_va_ttl;  // out
    struct timespec pvnr_cn_ttl;  // out
};
PUFFS_SIZE(puffs_vnmsg_symlink, 2400);
PUFFS_AT(puffs_vnmsg_symlink, pvnr_va, 1176);
PUFFS_AT(puffs_vnmsg_symlink, pvnr_newnode, 1336);
PUFFS_AT(puffs_vnmsg_symlink, pvnr_link, 1340);
PUFFS_AT(puffs_vnmsg_symlink, pvnr_va_ttl, 2368);
PUFFS_AT(puffs_vnmsg_symlink, pvnr_cn_ttl, 2384);

// remove, rmdir, link; abortop with the cookie 0
struct puffs_vnmsg_remove {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_namerec pvnr_cn;
    struct puffs_credrec pvnr_cn_cred;
    puffs_cookie_t pvnr_cookie_targ;  // the node removed, or linked to
};
PUFFS_SIZE(puffs_vnmsg_remove, 1176);
PUFFS_AT(puffs_vnmsg_remove, pvnr_cn_cred, 1088);
PUFFS_AT(puffs_vnmsg_remove, pvnr_cookie_targ, 1172);
#define puffs_vnmsg_rmdir puffs_vnmsg_remove
#define puffs_vnmsg_link puffs_vnmsg_remove
#define puffs_vnmsg_abortop puffs_vnmsg_remove

struct puffs_vnmsg_rename {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_namerec pvnr_cn_src;
    struct puffs_credrec pvnr_cn_src_cred;
    struct puffs_namerec pvnr_cn_targ;
    struct puffs_credrec pvnr_cn_targ_cred;
    puffs_cookie_t pvnr_cookie_src;
    puffs_cookie_t pvnr_cookie_targ;  // 0: the target does not exist
    puffs_cookie_t pvnr_cookie_targdir;
    uint32_t pvnr_pad;
};
PUFFS_SIZE(puffs_vnmsg_rename, 2312);
PUFFS_AT(puffs_vnmsg_rename, pvnr_cn_src_cred, 1088);
PUFFS_AT(puffs_vnmsg_rename, pvnr_cn_targ, 1172);
PUFFS_AT(puffs_vnmsg_rename, pvnr_cn_targ_cred, 2212);
PUFFS_AT(puffs_vnmsg_rename, pvnr_cookie_src, 2296);
PUFFS_AT(puffs_vnmsg_rename, pvnr_cookie_targ, 2300);
PUFFS_AT(puffs_vnmsg_rename, pvnr_cookie_targdir, 2304);

// Followed by the cookie area (c bytes of 64-bit offsets) and the entries;
// only these 160 bytes go to the server.
struct puffs_vnmsg_readdir {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_credrec pvnr_cred;
    uint32_t pvnr_pad;
    int64_t pvnr_offset;       // in and out
    uint32_t pvnr_resid;       // in: room; out: room left
    uint32_t pvnr_ncookies;    // in: most wanted; out: given
    int32_t pvnr_eofflag;      // out
    uint32_t pvnr_dentoff;     // cookie area size
};
PUFFS_SIZE(puffs_vnmsg_readdir, 160);
PUFFS_AT(puffs_vnmsg_readdir, pvnr_cred, 48);
PUFFS_AT(puffs_vnmsg_readdir, pvnr_offset, 136);
PUFFS_AT(puffs_vnmsg_readdir, pvnr_resid, 144);
PUFFS_AT(puffs_vnmsg_readdir, pvnr_ncookies, 148);
PUFFS_AT(puffs_vnmsg_readdir, pvnr_eofflag, 152);
PUFFS_AT(puffs_vnmsg_readdir, pvnr_dentoff, 156);

struct puffs_vnmsg_readlink {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_credrec pvnr_cred;
    uint32_t pvnr_linklen;  // in: 1024; out: the link's length
    char pvnr_link[PUFFS_LINKLEN];
};
PUFFS_SIZE(puffs_vnmsg_readlink, 1160);
PUFFS_AT(puffs_vnmsg_readlink, pvnr_linklen, 132);
PUFFS_AT(puffs_vnmsg_readlink, pvnr_link, 136);

// Node life
struct puffs_vnmsg_inactive {
    struct puffs_msghdr pvnr_hdr;
};
PUFFS_SIZE(puffs_vnmsg_inactive, 48);

struct puffs_vnmsg_reclaim {
    struct puffs_msghdr pvnr_hdr;
    int32_t pvnr_nlookup;
    uint32_t pvnr_pad;
};
PUFFS_SIZE(puffs_vnmsg_reclaim, 56);
PUFFS_AT(puffs_vnmsg_reclaim, pvnr_nlookup, 48);

// Attributes, open and close
struct puffs_vnmsg_access {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_credrec pvnr_cred;
    int32_t pvnr_mode;
};
PUFFS_SIZE(puffs_vnmsg_access, 136);
PUFFS_AT(puffs_vnmsg_access, pvnr_mode, 132);

// getattr and setattr
struct puffs_vnmsg_getattr {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_credrec pvnr_cred;
    uint32_t pvnr_pad;
    struct vattr pvnr_va;
    struct timespec pvnr_va_ttl;  // out
};
PUFFS_SIZE(puffs_vnmsg_getattr, 312);
PUFFS_AT(puffs_vnmsg_getattr, pvnr_cred, 48);
PUFFS_AT(puffs_vnmsg_getattr, pvnr_va, 136);
PUFFS_AT(puffs_vnmsg_getattr, pvnr_va_ttl, 296);
#define puffs_vnmsg_setattr puffs_vnmsg_getattr

inline constexpr int32_t PUFFS_OPEN_IO_DIRECT = 0x1;
struct puffs_vnmsg_open {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_credrec pvnr_cred;
    int32_t pvnr_mode;
    int32_t pvnr_oflags;  // out
    uint32_t pvnr_pad;
};
PUFFS_SIZE(puffs_vnmsg_open, 144);
PUFFS_AT(puffs_vnmsg_open, pvnr_mode, 132);
PUFFS_AT(puffs_vnmsg_open, pvnr_oflags, 136);

struct puffs_vnmsg_close {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_credrec pvnr_cred;
    int32_t pvnr_fflag;
};
PUFFS_SIZE(puffs_vnmsg_close, 136);
PUFFS_AT(puffs_vnmsg_close, pvnr_fflag, 132);

struct puffs_vnmsg_pathconf {
    struct puffs_msghdr pvnr_hdr;
    int32_t pvnr_name;
    int32_t pvnr_retval;  // out
};
PUFFS_SIZE(puffs_vnmsg_pathconf, 56);
PUFFS_AT(puffs_vnmsg_pathconf, pvnr_retval, 52);

struct puffs_vnmsg_seek {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_credrec pvnr_cred;
    uint32_t pvnr_pad;
    int64_t pvnr_oldoff;
    int64_t pvnr_newoff;
};
PUFFS_SIZE(puffs_vnmsg_seek, 152);
PUFFS_AT(puffs_vnmsg_seek, pvnr_oldoff, 136);
PUFFS_AT(puffs_vnmsg_seek, pvnr_newoff, 144);

struct puffs_vnmsg_print {
    struct puffs_msghdr pvnr_hdr;
};
PUFFS_SIZE(puffs_vnmsg_print, 48);

// File data.  read and write are followed by the data; a read sends only
// the fixed part.
struct puffs_vnmsg_rw {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_credrec pvnr_cred;
    uint32_t pvnr_pad;
    int64_t pvnr_offset;
    uint32_t pvnr_resid;  // in: bytes to move; out: bytes not moved
    int32_t pvnr_ioflag;
};
PUFFS_SIZE(puffs_vnmsg_rw, 152);
PUFFS_AT(puffs_vnmsg_rw, pvnr_cred, 48);
PUFFS_AT(puffs_vnmsg_rw, pvnr_offset, 136);
PUFFS_AT(puffs_vnmsg_rw, pvnr_resid, 144);
PUFFS_AT(puffs_vnmsg_rw, pvnr_ioflag, 148);
#define puffs_vnmsg_read puffs_vnmsg_rw
#define puffs_vnmsg_write puffs_vnmsg_rw

struct puffs_vnmsg_fsync {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_credrec pvnr_cred;
    uint32_t pvnr_pad;
    int64_t pvnr_offlo;
    int64_t pvnr_offhi;
    int32_t pvnr_flags;
    uint32_t pvnr_pad2;
};
PUFFS_SIZE(puffs_vnmsg_fsync, 160);
PUFFS_AT(puffs_vnmsg_fsync, pvnr_offlo, 136);
PUFFS_AT(puffs_vnmsg_fsync, pvnr_offhi, 144);
PUFFS_AT(puffs_vnmsg_fsync, pvnr_flags, 152);

struct puffs_vnmsg_mmap {
    struct puffs_msghdr pvnr_hdr;
    int32_t pvnr_prot;
    struct puffs_credrec pvnr_cred;
};
PUFFS_SIZE(puffs_vnmsg_mmap, 136);
PUFFS_AT(puffs_vnmsg_mmap, pvnr_cred, 52);

struct puffs_vnmsg_poll {
    struct puffs_msghdr pvnr_hdr;
    int32_t pvnr_events;  // in: wanted; out: ready
    uint32_t pvnr_pad;
};
PUFFS_SIZE(puffs_vnmsg_poll, 56);
PUFFS_AT(puffs_vnmsg_poll, pvnr_events, 48);

// The lock description as it travels (24 bytes).
struct puffs_flock {
    int64_t l_start;
    int64_t l_len;
    int32_t l_pid;
    int16_t l_type;
    int16_t l_whence;
};
PUFFS_SIZE(puffs_flock, 24);
struct puffs_vnmsg_advlock {
    struct puffs_msghdr pvnr_hdr;
    struct puffs_flock pvnr_fl;
    uint32_t pvnr_id;  // the lock owner's identity (a board pointer)
    int32_t pvnr_op;
    int32_t pvnr_flags;
    uint32_t pvnr_pad;
};
PUFFS_SIZE(puffs_vnmsg_advlock, 88);
PUFFS_AT(puffs_vnmsg_advlock, pvnr_fl, 48);
PUFFS_AT(puffs_vnmsg_advlock, pvnr_id, 72);
PUFFS_AT(puffs_vnmsg_advlock, pvnr_op, 76);
PUFFS_AT(puffs_vnmsg_advlock, pvnr_flags, 80);

// fallocate and fdiscard
struct puffs_vnmsg_fallocate {
    struct puffs_msghdr pvnr_hdr;
    int64_t pvnr_off;
    int64_t pvnr_len;
};
PUFFS_SIZE(puffs_vnmsg_fallocate, 64);
PUFFS_AT(puffs_vnmsg_fallocate, pvnr_off, 48);
PUFFS_AT(puffs_vnmsg_fallocate, pvnr_len, 56);
#define puffs_vnmsg_fdiscard puffs_vnmsg_fallocate

// Followed by the data; only the fixed part is sent.
struct puffs_vnmsg_getextattr {
    struct puffs_msghdr pvnr_hdr;
    int32_t pvnr_attrnamespace;
    char pvnr_attrname[PUFFS_EXTNAMELEN];
    uint8_t pvnr_pad;
    struct puffs_credrec pvnr_cred;
    uint32_t pvnr_datasize;  // in: 1 to want the size; out: the size
    uint32_t pvnr_resid;     // in: room; out: room left
};
PUFFS_SIZE(puffs_vnmsg_getextattr, 400);
PUFFS_AT(puffs_vnmsg_getextattr, pvnr_attrname, 52);
PUFFS_AT(puffs_vnmsg_getextattr, pvnr_cred, 308);
PUFFS_AT(puffs_vnmsg_getextattr, pvnr_datasize, 392);
PUFFS_AT(puffs_vnmsg_getextattr, pvnr_resid, 396);

// Followed by the data.
struct puffs_vnmsg_setextattr {
    struct puffs_msghdr pvnr_hdr;
    int32_t pvnr_attrnamespace;
    char pvnr_attrname[PUFFS_EXTNAMELEN];
    uint8_t pvnr_pad;
    struct puffs_credrec pvnr_cred;
    uint32_t pvnr_resid;  // in: bytes of data; out: bytes not taken
    uint32_t pvnr_pad2;
};
PUFFS_SIZE(puffs_vnmsg_setextattr, 400);
PUFFS_AT(puffs_vnmsg_setextattr, pvnr_cred, 308);
PUFFS_AT(puffs_vnmsg_setextattr, pvnr_resid, 392);

// Followed by the data; only the fixed part is sent.
struct puffs_vnmsg_listextattr {
    struct puffs_msghdr pvnr_hdr;
    int32_t pvnr_attrnamespace;
    struct puffs_credrec pvnr_cred;
    uint32_t pvnr_datasize;
    uint32_t pvnr_resid;
    int32_t pvnr_flag;
    uint32_t pvnr_pad;
};
PUFFS_SIZE(puffs_vnmsg_listextattr, 152);
PUFFS_AT(puffs_vnmsg_listextattr, pvnr_cred, 52);
PUFFS_AT(puffs_vnmsg_listextattr, pvnr_datasize, 136);
PUFFS_AT(puffs_vnmsg_listextattr, pvnr_resid, 140);
PUFFS_AT(puffs_vnmsg_listextattr, pvnr_flag, 144);

struct puffs_vnmsg_deleteextattr {
    struct puffs_msghdr pvnr_hdr;
    int32_t pvnr_attrnamespace;
    char pvnr_attrname[PUFFS_EXTNAMELEN];
    uint8_t pvnr_pad;
    struct puffs_credrec pvnr_cred;
};
PUFFS_SIZE(puffs_vnmsg_deleteextattr, 392);
PUFFS_AT(puffs_vnmsg_deleteextattr, pvnr_cred, 308);
