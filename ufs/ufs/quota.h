// Disk quotas of the UFS layer: the records exchanged with the quota
// commands, the in-core quota record and its cache, and the routines the
// two storage versions share.  Version 1 (one flat file per id type,
// switched on at run time) is in ufs/ufs/quota1.h, version 2 (hidden files
// described by the superblock) in ufs/ufs/quota2.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <machine/types.h>

#include "sys/kauth.h"
#include "sys/condvar.h"
#include "sys/mutex.h"
#include "ufs/ufs/quota1.h"

struct mount;
struct lwp;
struct vnode;
struct inode;
struct ufs_mount_state;
struct quotactl_args;

// Id types and object types.
#define QUOTA_IDTYPE_USER 0
#define QUOTA_IDTYPE_GROUP 1
#define QUOTA_NIDTYPES 2
#define QUOTA_OBJTYPE_BLOCKS 0
#define QUOTA_OBJTYPE_FILES 1
#define QUOTA_NOBJTYPES 2
// The id of the defaults in quota commands.
#define QUOTA_DEFAULTID ((uint32_t)-1)
// A limit of all ones is no limit; a time or grace of all ones is none.
#define QUOTA_NOLIMIT UINT64_MAX
#define QUOTA_NOTIME ((int64_t)-1)

// The value of one id and object type.
struct quotaval {
    uint64_t qv_hard;
    uint64_t qv_soft;
    uint64_t qv_usage;
    int64_t qv_expire;  // seconds at which the grace period ends
    int64_t qv_grace;   // grace period, seconds
};
static_assert(sizeof(struct quotaval) == 40);
static_assert(offsetof(struct quotaval, qv_usage) == 16 && offsetof(struct quotaval, qv_grace) == 32);

// The key of a quota command.
struct quotakey {
    int qk_idtype;
    uint32_t qk_id;  // QUOTA_DEFAULTID for the defaults
    int qk_objtype;
};
static_assert(sizeof(struct quotakey) == 12);

// Answers of the statistics commands.
#define QUOTA_NAMELEN 32
struct quotastat {
    char qs_implname[QUOTA_NAMELEN];
    int qs_numidtypes;
    int qs_numobjtypes;
    unsigned qs_restrictions;  // QUOTA_RESTRICT_*
};
static_assert(sizeof(struct quotastat) == 44);
// Usage must be recounted from outside after quotas were off; one grace
// period per id type; values are 32-bit.
#define QUOTA_RESTRICT_NEEDSQUOTACHECK 0x1
#define QUOTA_RESTRICT_UNIFORMGRACE 0x2
#define QUOTA_RESTRICT_32BIT 0x4

struct quotaidtypestat {
    char qis_name[QUOTA_NAMELEN];
};
static_assert(sizeof(struct quotaidtypestat) == 32);

struct quotaobjtypestat {
    char qos_name[QUOTA_NAMELEN];
    int qos_isbytes;
};
static_assert(sizeof(struct quotaobjtypestat) == 36);

// A listing cursor as the caller holds it; the file system keeps its own
// state in the first bytes.
struct quotakcursor {
    union {
        unsigned char qkc_space[64];
        uint64_t qkc_align;
    } u;
};
static_assert(sizeof(struct quotakcursor) == 64);

// Results of quota_check_limit: a status in the low four bits, plus
// QL_F_CROSS when this change crosses the soft limit.
#define QL_S_ALLOW_OK 0x00
#define QL_S_ALLOW_SOFT 0x01
#define QL_S_DENY_GRACE 0x02
#define QL_S_DENY_HARD 0x03
#define QL_F_CROSS 0x80
#define QL_STATUS(x) ((x) & 0x0f)

// In-core quota record: one per (quota file, id).  dqlock guards dq_link,
// dq_refcnt and the hash table; dq_lock guards the rest of the contents and
// serialises the record's file I/O.  Lock order: dq_lock, then dqlock.
struct dquot {
    struct {
        struct dquot* le_next;
        struct dquot** le_prev;
    } dq_link;
    uint16_t dq_flags;
    uint16_t dq_type;
    uint32_t dq_refcnt;
    uint32_t dq_id;
    struct ufs_mount_state* dq_mstate;
    kmutex_t dq_lock;
    union {
        struct dqblk dq1_blk;  // version 1: the file's record
        struct {
            uint64_t dq2_entry_block;  // logical block of the entry; 0: no entry yet
            int dq2_entry_offset;      // byte offset in that block
        } dq2;
    } dq_un;
};
#define dq_blk dq_un.dq1_blk
#define dq_entry_block dq_un.dq2.dq2_entry_block
#define dq_entry_offset dq_un.dq2.dq2_entry_offset

#define DQ_MODIFIED 0x04
#define DQ_NOLIMITS 0x08
#define DQ_WARNED_BLOCKS 0x10
#define DQ_WARNED_FILES 0x20
#define DQ_WARN(objtype) (0x10 << (objtype))

// The default grace period: 7 days.
#define QUOTA_DEFAULT_GRACE 604800

extern "C" {

extern const char* const quotatypes[QUOTA_NIDTYPES];  // "user", "group"
extern const char* const limnames[QUOTA_NOBJTYPES];   // "block", "file"

// The global lock and the condition broadcast when a version-1 file
// finishes opening or closing.
extern kmutex_t dqlock;
extern kcondvar_t dqcv;

// Records.  dqget may sleep; 0 with a referenced record, ENODEV when the
// type has no quotas, or the load error.
[[nodiscard]] int dqget(struct vnode* vp, uint32_t id, struct ufs_mount_state* ms, int type, struct dquot** dqp);
void dqref(struct dquot* dq);
void dqrele(struct vnode* vp, struct dquot* dq);
int qsync(struct mount* mp);

int quota_check_limit(uint64_t cur, uint64_t change, uint64_t soft, uint64_t hard, time_t expire, time_t now);

void dqblk_to_quotavals(const struct dqblk* dqb, struct quotaval* blocks, struct quotaval* files);
void quotavals_to_dqblk(const struct quotaval* blocks, const struct quotaval* files, struct dqblk* dqb);

// The system-scope check of quota requests (0 or the refusal).
int quota_authorize(kauth_cred_t cred, int req, struct mount* mp, uint32_t id);
// Whether the caller is exempt from the limits of this id and object type.
bool quota_nolimit(kauth_cred_t cred, int idtype, int objtype);

// Version 1 (ufs/ufs/ufs_quota1.cpp).
int quota1_handle_cmd_quotaon(struct lwp* l, struct ufs_mount_state* ms, int type, const char* fname);
int quota1_handle_cmd_quotaoff(struct lwp* l, struct ufs_mount_state* ms, int type);
int quota1_umount(struct mount* mp, int flags);
int quota1_handle_cmd_get(struct ufs_mount_state* ms, const struct quotakey* qk, struct quotaval* qv);
int quota1_handle_cmd_put(struct ufs_mount_state* ms, const struct quotakey* qk, const struct quotaval* qv);
int dq1get(struct vnode* vp, uint32_t id, struct ufs_mount_state* ms, int type, struct dquot* dq);
int dq1sync(struct vnode* vp, struct dquot* dq);
int q1sync(struct mount* mp);
int chkdq1(struct inode* ip, int64_t change, kauth_cred_t cred, int flags);
int chkiq1(struct inode* ip, int32_t change, kauth_cred_t cred, int flags);

// Version 2 (ufs/ufs/ufs_quota2.cpp).
int ffs_quota2_mount(struct mount* mp);
int quota2_umount(struct mount* mp, int flags);
int chkdq2(struct inode* ip, int64_t change, kauth_cred_t cred, int flags);
int chkiq2(struct inode* ip, int32_t change, kauth_cred_t cred, int flags);
int dq2get(struct vnode* vp, uint32_t id, struct ufs_mount_state* ms, int type, struct dquot* dq);
int dq2sync(struct vnode* vp, struct dquot* dq);
int q2sync(struct mount* mp);
int quota2_handle_cmd_get(struct ufs_mount_state* ms, const struct quotakey* qk, struct quotaval* qv);
int quota2_handle_cmd_put(struct ufs_mount_state* ms, const struct quotakey* qk, const struct quotaval* qv);
int quota2_handle_cmd_del(struct ufs_mount_state* ms, const struct quotakey* qk);
int quota2_handle_cmd_cursoropen(struct ufs_mount_state* ms, struct quotakcursor* qkc);
int quota2_handle_cmd_cursorclose(struct ufs_mount_state* ms, struct quotakcursor* qkc);
int quota2_handle_cmd_cursorskipidtype(struct ufs_mount_state* ms, struct quotakcursor* qkc, int idtype);
int quota2_handle_cmd_cursoratend(struct ufs_mount_state* ms, struct quotakcursor* qkc, int* ret);
int quota2_handle_cmd_cursorrewind(struct ufs_mount_state* ms, struct quotakcursor* qkc);
int quota2_handle_cmd_cursorget(struct ufs_mount_state* ms, struct quotakcursor* qkc, struct quotakey* keys,
                                struct quotaval* vals, unsigned maxnum, unsigned* ret);
}
